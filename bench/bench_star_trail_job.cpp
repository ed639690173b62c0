// The Star Trail job end to end on 6000 x 4000 RGB 16-bit TIFF frames of a
// sky turning about the pole (gradient, noise, hot pixels, 2000 stars, two
// satellite streaks): wall time of the whole job at all threads and peak
// resident memory (reset before each run with clear_refs), on the shared
// engine road and on the host road alone (engine made to decline). The
// 120-frame rows read the 30 files forward, backward, forward, backward, so
// that neighbours in time stay neighbours on the sky; their memory against
// the 30-frame rows shows whether it grows with the sequence.
// VELMORA_BENCH_TRAIL_SIZE=WxH picks another frame size for a quick run; the
// frames stay in the temporary folder for the next run. The host road sizes
// its workers by the free memory; VELMORA_BENCH_TRAIL_FREE_MB=N makes it see N
// MiB instead (on a machine shared with other work the system's figure can
// start more workers than stay in memory).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "jobs/star_trail_job.h"
#include "resident_memory.h"

namespace {

constexpr int kFiles = 30;

void frameSize(int& width, int& height) {
    width = 6000;
    height = 4000;
    if (const char* text = std::getenv("VELMORA_BENCH_TRAIL_SIZE")) {
        int w = 0;
        int h = 0;
        if (std::sscanf(text, "%dx%d", &w, &h) == 2 && w >= 200 && h >= 200) {
            width = w;
            height = h;
        }
    }
}

struct Star {
    double x, y, amplitude;
};

cv::Mat renderFrame(const std::vector<Star>& stars, int f, int width, int height) {
    cv::Mat frame(height, width, CV_16UC3);
    std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(f + 1);
    for (int y = 0; y < height; ++y) {
        auto* row = frame.ptr<cv::Vec3w>(y);
        for (int x = 0; x < width; ++x) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const double noise = static_cast<double>(state >> 40) / 16777216.0 * 600.0;
            const double sky = 3000.0 + 2000.0 * x / width;
            const auto v = static_cast<std::uint16_t>(sky + noise);
            row[x] = (state & 0xFFFFF) == 7 ? cv::Vec3w(65535, 65535, 65535) : cv::Vec3w(v, v, v);  // hot pixels
        }
    }
    const double angle = 0.05 * f * 3.14159265358979 / 180.0;
    const double cx = width / 2.0, cy = -height;
    for (const Star& s : stars) {
        const double sx = cx + std::cos(angle) * (s.x - cx) - std::sin(angle) * (s.y - cy);
        const double sy = cy + std::sin(angle) * (s.x - cx) + std::cos(angle) * (s.y - cy);
        for (long y = std::lround(sy) - 5; y <= std::lround(sy) + 5; ++y)
            for (long x = std::lround(sx) - 5; x <= std::lround(sx) + 5; ++x) {
                if (x < 0 || y < 0 || x >= width || y >= height) continue;
                const double dx = static_cast<double>(x) - sx, dy = static_cast<double>(y) - sy;
                const double add = s.amplitude * std::exp(-(dx * dx + dy * dy) / 3.6);
                cv::Vec3w& p = frame.at<cv::Vec3w>(static_cast<int>(y), static_cast<int>(x));
                for (int c = 0; c < 3; ++c) p[c] = cv::saturate_cast<std::uint16_t>(p[c] + add);
            }
    }
    if (f == 10 || f == 20) {  // satellite streaks
        for (int x = width / 30; x < width - width / 30; ++x) {
            const int y = height / 8 + (x * (f == 10 ? 1 : 2)) / 3;
            for (int w = 0; w < 3 && y + w < height; ++w) frame.at<cv::Vec3w>(y + w, x) = cv::Vec3w(60000, 60000, 60000);
        }
    }
    return frame;
}

const std::vector<std::string>& framePaths() {
    static const std::vector<std::string> paths = [] {
        int width = 0;
        int height = 0;
        frameSize(width, height);
        const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                          ("velmora-bench-trail-" + std::to_string(width) + "x" + std::to_string(height));
        std::filesystem::create_directories(dir);
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> ux(-500.0, width + 500.0), uy(-500.0, height + 500.0);
        std::exponential_distribution<double> ua(1.0 / 4000.0);
        std::vector<Star> stars;
        for (int i = 0; i < 2000; ++i) stars.push_back({ux(rng), uy(rng), 1500.0 + ua(rng)});
        std::vector<std::string> out;
        for (int f = 0; f < kFiles; ++f) {
            const std::string path = (dir / ("frame" + std::to_string(f) + ".tif")).string();
            if (!std::filesystem::exists(path)) cv::imwrite(path, renderFrame(stars, f, width, height));
            out.push_back(path);
        }
        return out;
    }();
    return paths;
}

std::string writeJob(int frames) {
    const std::vector<std::string>& files = framePaths();
    const std::filesystem::path dir = std::filesystem::path(files.front()).parent_path();
    std::string inputs;
    for (int k = 0; k < frames; ++k) {
        const int lap = k / kFiles;
        const int at = k % kFiles;
        inputs += (k ? ",\"" : "\"") + files[static_cast<std::size_t>(lap % 2 == 0 ? at : kFiles - 1 - at)] + "\"";
    }
    const std::string output = (dir / "trail.tif").string();
    std::filesystem::remove(output);
    const std::string job = (dir / "startrail_job_native.json").string();
    std::ofstream(job) << "{\"type\":\"startrail-native-job\",\"inputs\":[" << inputs << "],\"output\":\"" << output
                       << "\",\"progress\":\"" << (dir / "progress.txt").string() << "\",\"rejectionMode\":\"medium\"}";
    return job;
}

std::string logValue(const std::string& log, const std::string& key) {
    const std::size_t at = log.find("\n" + key);
    if (at == std::string::npos) return {};
    return log.substr(at + 1, log.find('\n', at + 1) - at - 1);
}

// range(0): 0 the shared engine road, 1 the host road alone; range(1): frames.
void StarTrailJob(benchmark::State& state) {
    const std::string job = writeJob(static_cast<int>(state.range(1)));
    VL_StarTrailJobServices services;
    if (state.range(0) == 1) {
        services.engine = [](const VLStarTrailNativeJob&, const cv::Mat&, std::string& text, const VL_CancelPredicate&) {
            text = "declined for the benchmark";
            return false;
        };
    }
    if (const char* text = std::getenv("VELMORA_BENCH_TRAIL_FREE_MB")) {
        const std::uint64_t free = std::strtoull(text, nullptr, 10) << 20;
        services.freeMemory = [free] { return std::optional<std::uint64_t>(free); };
    }
    std::string log;
    double peak = 0.0;
    for (auto _ : state) {
        velmora::bench::resetResidentPeak();
        log = VL_runStarTrailNativeJobWith(job, services);
        peak = velmora::bench::residentPeakMiB();
        benchmark::DoNotOptimize(log);
    }
    if (log.find("status=success") == std::string::npos) {
        state.SkipWithError(log.c_str());
        return;
    }
    state.counters["peak_MB"] = peak;
    std::string label;
    for (const char* key : {"rejectedPixels = ", "registrationPairs=", "workers=", "rejectedMaskPixels="}) {
        const std::string line = logValue(log, key);
        if (!line.empty()) label += line + " ";
    }
    state.SetLabel(label);
}

}  // namespace

BENCHMARK(StarTrailJob)
    ->ArgsProduct({{0, 1}, {30, 120}})
    ->ArgNames({"hostRoad", "frames"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
