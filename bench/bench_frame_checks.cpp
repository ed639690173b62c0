// What the jobs' check of their frames' bytes costs before any frame is
// decoded, beside what decoding the same frames costs: every frame sound, so
// the check reads them all (the cost a job that goes on to stack pays), as
// TIFF and as 16-bit PNG copies. The frames are the TIFF Lights in the folder
// named by VELMORA_BENCH_REAL_LIGHTS (kept outside the project); without it,
// 11 generated 1920 x 1080 16-bit RGB frames with noise, and the program says so.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "images/image_integrity.h"
#include "images/opencv_loader.h"
#include "images/temp_images.h"

namespace {

namespace fs = std::filesystem;

// The copies made here go when the program ends; the real Lights stay.
struct ScratchFolder {
    fs::path path = fs::temp_directory_path() / "velmora-bench-frame-checks";
    ScratchFolder() { fs::create_directories(path); }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

struct FrameSets {
    std::vector<std::string> tiff;
    std::vector<std::string> png;
    std::uint64_t tiffBytes = 0;
    std::uint64_t pngBytes = 0;
};

std::uint64_t bytesOf(const std::vector<std::string>& paths) {
    std::uint64_t total = 0;
    for (const std::string& path : paths) total += fs::file_size(path);
    return total;
}

const FrameSets& frameSets() {
    static const FrameSets sets = [] {
        std::string error;
        if (!VL_ensureOpenCvLoaded(error)) std::abort();
        FrameSets s;
        static const ScratchFolder copies;
        const fs::path& scratch = copies.path;
        const char* folder = std::getenv("VELMORA_BENCH_REAL_LIGHTS");
        if (folder != nullptr && fs::is_directory(folder)) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string ext = entry.path().extension().string();
                if (ext == ".tif" || ext == ".tiff") s.tiff.push_back(entry.path().string());
            }
            std::sort(s.tiff.begin(), s.tiff.end());
        }
        if (s.tiff.empty()) {
            std::printf("VELMORA_BENCH_REAL_LIGHTS names no folder of TIFF Lights: 11 generated frames instead\n");
            for (int k = 0; k < 11; ++k) {
                cv::Mat frame(1080, 1920, CV_16UC3);
                cv::RNG(static_cast<std::uint64_t>(k + 1)).fill(frame, cv::RNG::NORMAL, 3000, 400);
                const std::string path = (scratch / ("frame_" + std::to_string(k) + ".tif")).string();
                if (!cv::imwrite(path, frame, {cv::IMWRITE_TIFF_COMPRESSION, 1})) std::abort();
                s.tiff.push_back(path);
            }
        }
        for (std::size_t k = 0; k < s.tiff.size(); ++k) {
            const std::string path = (scratch / ("frame_" + std::to_string(k) + ".png")).string();
            if (!cv::imwrite(path, cv::imread(s.tiff[k], cv::IMREAD_UNCHANGED))) std::abort();
            s.png.push_back(path);
        }
        s.tiffBytes = bytesOf(s.tiff);
        s.pngBytes = bytesOf(s.png);
        std::printf("%zu frames: TIFF %.1f MB, PNG %.1f MB in all\n", s.tiff.size(),
                    static_cast<double>(s.tiffBytes) / 1e6, static_cast<double>(s.pngBytes) / 1e6);
        return s;
    }();
    return sets;
}

void checkFrames(benchmark::State& state, const std::vector<std::string>& frames, std::uint64_t bytes) {
    for (auto _ : state) {
        const std::optional<std::size_t> named = VL_firstDamagedFrame(frames, VL_kStackFloatCopies, {});
        if (named) state.SkipWithError("a sound frame was called damaged");
        benchmark::DoNotOptimize(named);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["frames"] = static_cast<double>(frames.size());
}

// Frame by frame, as the Zav Overe job loads them.
void decodeFrames(benchmark::State& state, const std::vector<std::string>& frames, std::uint64_t bytes) {
    for (auto _ : state) {
        for (const std::string& frame : frames) {
            cv::Mat image = VL_loadImageWithRetry(frame, cv::IMREAD_UNCHANGED, VL_kStackFloatCopies);
            if (image.empty()) state.SkipWithError("a frame did not load");
            benchmark::DoNotOptimize(image.data);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["frames"] = static_cast<double>(frames.size());
}

void BM_CheckTiffFrames(benchmark::State& state) { checkFrames(state, frameSets().tiff, frameSets().tiffBytes); }
void BM_CheckPngFrames(benchmark::State& state) { checkFrames(state, frameSets().png, frameSets().pngBytes); }
void BM_DecodeTiffFrames(benchmark::State& state) { decodeFrames(state, frameSets().tiff, frameSets().tiffBytes); }
void BM_DecodePngFrames(benchmark::State& state) { decodeFrames(state, frameSets().png, frameSets().pngBytes); }

BENCHMARK(BM_CheckTiffFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckPngFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeTiffFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodePngFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
