// The whole Star Trail run on 6000 x 4000 RGB frames of a sky turning about
// the pole (sky gradient, noise, hot pixels, 2000 stars), with two satellite
// streaks, at all threads; streak_px_left counts the streak pixels that still
// reach the trail. Frames are rendered by the loader on each call, as
// a streaming caller reads them from disk, so the figures show the run's own
// memory: peak resident memory is reset before each run (clear_refs) and
// reported as peak_MB. Compare the 30- and 120-frame rows: the growth must be
// bounded by the temporal window, not by the frame count.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "startrail/streaming_run.h"
#include "resident_memory.h"

namespace {

using namespace velmora;

constexpr std::uint64_t kWidth = 6000, kHeight = 4000;

struct Star {
    double x, y, amplitude;
};

std::vector<Star> makeStars() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> ux(-500.0, kWidth + 500.0), uy(-500.0, kHeight + 500.0);
    std::exponential_distribution<double> ua(8.0);
    std::vector<Star> stars;
    for (int i = 0; i < 2000; ++i) stars.push_back({ux(rng), uy(rng), 0.02 + ua(rng)});
    return stars;
}

constexpr float kStreak = 0.9f;

// Satellite streaks, 3 px wide, across frames 10 and 20; `visit` gets pixel indices.
template <typename Visit>
void forEachStreakPixel(std::uint64_t f, const Visit& visit) {
    if (f != 10 && f != 20) return;
    for (std::uint64_t x = 200; x < 5800; ++x) {
        const std::uint64_t y = 500 + (x * (f == 10 ? 1 : 2)) / 3;
        for (std::uint64_t w = 0; w < 3 && y + w < kHeight; ++w) visit((y + w) * kWidth + x);
    }
}

void renderFrame(const std::vector<Star>& stars, std::uint64_t f, imaging::ImageBuffer& out) {
    out.width = kWidth;
    out.height = kHeight;
    out.channels = 3;
    velmora::imaging::resizeForOverwrite(out.pixels, kWidth * kHeight * 3);
    std::uint64_t state = 0x9E3779B97F4A7C15ull * (f + 1);
    for (std::uint64_t y = 0; y < kHeight; ++y)
        for (std::uint64_t x = 0; x < kWidth; ++x) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const float noise = static_cast<float>(state >> 40) / 16777216.0f * 0.01f;
            const float sky = 0.05f + 0.03f * static_cast<float>(x) / kWidth;
            float* p = &out.pixels[(y * kWidth + x) * 3];
            p[0] = p[1] = p[2] = sky + noise;
            if ((state & 0xFFFFF) == 7) p[0] = p[1] = p[2] = 1.0f;  // hot pixel
        }
    const double angle = 0.05 * static_cast<double>(f) * 3.14159265358979 / 180.0;
    const double cx = 3000.0, cy = -4000.0;
    for (const Star& s : stars) {
        const double sx = cx + std::cos(angle) * (s.x - cx) - std::sin(angle) * (s.y - cy);
        const double sy = cy + std::sin(angle) * (s.x - cx) + std::cos(angle) * (s.y - cy);
        for (long y = std::lround(sy) - 5; y <= std::lround(sy) + 5; ++y)
            for (long x = std::lround(sx) - 5; x <= std::lround(sx) + 5; ++x) {
                if (x < 0 || y < 0 || x >= static_cast<long>(kWidth) || y >= static_cast<long>(kHeight)) continue;
                const double dx = static_cast<double>(x) - sx, dy = static_cast<double>(y) - sy;
                const auto v = static_cast<float>(s.amplitude * std::exp(-(dx * dx + dy * dy) / 3.6));
                float* p = &out.pixels[(static_cast<std::uint64_t>(y) * kWidth + static_cast<std::uint64_t>(x)) * 3];
                p[0] += v;
                p[1] += v;
                p[2] += v;
            }
    }
    forEachStreakPixel(f, [&](std::uint64_t p) { out.pixels[p * 3] = out.pixels[p * 3 + 1] = out.pixels[p * 3 + 2] = kStreak; });
}

void BM_StarTrailRun(benchmark::State& state) {
    const auto frames = static_cast<std::uint64_t>(state.range(0));
    const std::vector<Star> stars = makeStars();
    double peak = 0.0;
    for (auto _ : state) {
        velmora::bench::resetResidentPeak();
        startrail::StreamingInput input;
        input.frameCount = frames;
        input.loadFrame = [&](std::uint64_t index, imaging::ImageBuffer& out, std::string&) {
            renderFrame(stars, index, out);
            return true;
        };
        const startrail::StarTrailResult result =
            startrail::runStreamingStarTrail(input, {}, startrail::Settings{}, nullptr, nullptr);
        if (!result.error.empty()) state.SkipWithError(result.error.c_str());
        benchmark::DoNotOptimize(result.trail.pixels.data());
        peak = velmora::bench::residentPeakMiB();
        std::uint64_t rejected = 0;
        for (const auto c : result.rejectedPixelsPerFrame) rejected += c;
        state.counters["rejected_px"] = static_cast<double>(rejected);
        // Streak pixels whose streak value reached the trail.
        std::uint64_t streak = 0, left = 0;
        for (const std::uint64_t f : {10u, 20u})
            if (f < frames)
                forEachStreakPixel(f, [&](std::uint64_t p) {
                    ++streak;
                    if (result.trail.pixels.size() == kWidth * kHeight * 3 && result.trail.pixels[p * 3] == kStreak)
                        ++left;
                });
        state.counters["streak_px"] = static_cast<double>(streak);
        state.counters["streak_px_left"] = static_cast<double>(left);
        // The registration outcome explains the rejection figures.
        std::string label;
        for (const char* key : {"registrationPairs=", "windowNeighbors=", "detectedFrames="}) {
            const std::size_t at = result.log.find(key);
            if (at != std::string::npos) label += result.log.substr(at, result.log.find('\n', at) - at) + " ";
        }
        state.SetLabel(label);
    }
    state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_StarTrailRun)->Arg(30)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
