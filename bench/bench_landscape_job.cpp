// The landscape job end to end on 10 RGB frames of 6000 x 4000, 16-bit TIFF
// files: a sky turning about a pole above the frame (sky glow gradient,
// noise, hot pixels, a satellite trail in one frame) over a fixed foreground
// below a wavy horizon, with its sky mask. Wall time of the whole job at all
// threads on the shared engine's road and on the OpenCV road alone (engine
// made to decline), and the process's peak resident memory after each; run
// one road per process (--benchmark_filter) for a peak of that road alone.
// VELMORA_BENCH_LANDSCAPE_SIZE=WxH picks another frame size for a quick run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "landscape_frames.h"
#include "fixtures/landscape_sequence.h"
#include "fixtures/random.h"
#include "images/image_adapters.h"
#include "jobs/sky_blend_job.h"
#include "text/text_files.h"
#include "resident_memory.h"

namespace {

namespace fx = velmora::fixtures;

struct JobSet {
    std::string dir;
    std::string job;
};

const JobSet& jobSet() {
    static const JobSet set = [] {
        std::uint64_t width = 6000;
        std::uint64_t height = 4000;
        if (const char* text = std::getenv("VELMORA_BENCH_LANDSCAPE_SIZE")) {
            unsigned long w = 0;
            unsigned long h = 0;
            if (std::sscanf(text, "%lux%lu", &w, &h) == 2 && w >= 300 && h >= 200) {
                width = w;
                height = h;
            }
        }
        JobSet s;
        s.dir = (std::filesystem::temp_directory_path() / "velmora-bench-landscape-job").string();
        std::filesystem::create_directories(s.dir);
        fx::LandscapeSequenceOptions options;
        options.width = width;
        options.height = height;
        options.channels = 3;
        options.anglesDeg = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
        options.poleX = static_cast<double>(width) / 2.0;
        options.poleY = -static_cast<double>(height) * 1.5;
        options.starCount = width * height / 1500;
        options.horizonAmplitude = static_cast<double>(height) / 27.0;
        options.noiseSigma = 0.006;
        fx::LandscapeSequence sequence = fx::makeLandscapeSequence(options);
        std::string inputs;
        for (std::size_t k = 0; k < sequence.frames.size(); ++k) {
            auto& frame = sequence.frames[k];
            addSkyGlowAndHotPixels(frame, 900 + k);
            if (k == 4) {  // a satellite trail across the sky
                for (std::uint64_t x = 0; x < frame.width; ++x) {
                    const std::uint64_t y = frame.height / 10 + x / 8;
                    if (y < frame.height / 2) {
                        for (std::uint64_t c = 0; c < 3; ++c) frame.pixels[(y * frame.width + x) * 3 + c] = 0.6f;
                    }
                }
            }
            const std::string path = s.dir + "/frame_" + std::to_string(k + 1) + ".tif";
            std::string error;
            if (!VL_writeImageFile(path, VL_engineImageToMat(frame, CV_16U), error)) std::abort();
            frame = {};
            inputs += std::string(inputs.empty() ? "" : ", ") + "\"" + path + "\"";
        }
        cv::Mat mask(static_cast<int>(height), static_cast<int>(width), CV_8UC1);
        std::memcpy(mask.data, sequence.mask.data(), sequence.mask.size());
        std::string error;
        if (!VL_writeImageFile(s.dir + "/sky_mask.png", mask, error)) std::abort();
        s.job = s.dir + "/skyblend_job_native.json";
        std::ofstream job(s.job);
        job << "{\"type\": \"skyblend-native-job\", \"inputs\": [" << inputs << "], \"referencePath\": \"" << s.dir
            << "/frame_1.tif\", \"skyMaskPath\": \"" << s.dir << "/sky_mask.png\", \"outputs\": {\"sky\": \"" << s.dir
            << "/sky.tif\", \"foreground\": \"" << s.dir << "/foreground.tif\", \"blend\": \"" << s.dir
            << "/blend.tif\"}, \"progress\": \"" << s.dir << "/progress.txt\", \"resultLog\": \"" << s.dir
            << "/result.log\", \"stackMethod\": \"auto\"}";
        return s;
    }();
    return set;
}

void runRoad(benchmark::State& state, const VL_SkyBlendServices& services, const char* expectedStart) {
    const JobSet& set = jobSet();
    const double before = velmora::bench::lifetimePeakMiB();
    std::string text;
    for (auto _ : state) {
        text = VL_runSkyBlendNativeJobWith(set.job, services);
        benchmark::DoNotOptimize(text);
    }
    state.counters["peakMiBBeforeRun"] = before;
    state.counters["peakMiB"] = velmora::bench::lifetimePeakMiB();
    if (text.rfind(expectedStart, 0) != 0) state.SkipWithError(text.substr(0, 400).c_str());
}

void BM_LandscapeJobEngineRoad(benchmark::State& state) {
    runRoad(state, {}, "Zav Overe shared Standalone core completed.");
}

void BM_LandscapeJobOpenCvRoad(benchmark::State& state) {
    VL_SkyBlendServices services;
    services.landscape = [](velmora::landscape::LandscapeResult& result, const auto&, const auto&, const auto&,
                            const auto&, const auto&) { result.error = "engine declined for the benchmark"; };
    runRoad(state, services, "sharedCoreFallback = engine declined for the benchmark\nZav Overe Native completed.");
}

BENCHMARK(BM_LandscapeJobEngineRoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LandscapeJobOpenCvRoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
