// Whole Landscape run on 10 RGB frames of 6000 x 4000: a sky rotating about a
// pole above the frame over a fixed foreground, with a sky gradient, noise and
// hot pixels, and a wavy horizon mask; expand 8 px and feather 24 px, sigma
// clipping, all hardware threads. Reports the run's seconds and the process's
// peak resident memory (which includes the 2.7 GiB of input frames).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "landscape_frames.h"
#include "fixtures/landscape_sequence.h"
#include "fixtures/random.h"
#include "landscape/landscape_stack.h"
#include "resident_memory.h"

namespace {

namespace fx = velmora::fixtures;
namespace ls = velmora::landscape;

const fx::LandscapeSequence& benchSequence() {
    static const fx::LandscapeSequence sequence = [] {
        fx::LandscapeSequenceOptions options;
        options.width = 6000;
        options.height = 4000;
        options.channels = 3;
        options.anglesDeg = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
        options.poleX = 3000.0;
        options.poleY = -6000.0;
        options.starCount = 6000;
        options.horizonAmplitude = 150.0;
        options.noiseSigma = 0.006;
        fx::LandscapeSequence seq = fx::makeLandscapeSequence(options);
        for (std::size_t k = 0; k < seq.frames.size(); ++k) {
            auto& frame = seq.frames[k];
            addSkyGlowAndHotPixels(frame, 900 + k);
        }
        return seq;
    }();
    return sequence;
}

void BM_LandscapeStack(benchmark::State& state) {
    const fx::LandscapeSequence& seq = benchSequence();
    ls::LandscapeSettings settings;
    settings.sigmaClipping = 1;
    settings.sigmaLow = 3.0f;
    settings.sigmaHigh = 3.0f;
    settings.detectionStarBudget = 3000;
    settings.registrationStarBudget = 3000;
    settings.catalogMaximumDimension = 6144;
    settings.workerLimit = 0;
    settings.maskExpandPx = 8;
    settings.maskFeatherPx = 24;
    const double before = velmora::bench::lifetimePeakMiB();
    ls::LandscapeResult result;
    for (auto _ : state) {
        ls::runLandscapeStack(result, seq.frames, {}, seq.mask, 0, settings, {}, {});
        benchmark::DoNotOptimize(result);
    }
    std::uint64_t accepted = 0;
    for (const auto& f : result.frames) accepted += f.accepted ? 1 : 0;
    state.counters["ok"] = result.error.empty() ? 1.0 : 0.0;
    state.counters["accepted"] = static_cast<double>(accepted);
    state.counters["peakMiBBeforeRun"] = before;
    state.counters["peakMiB"] = velmora::bench::lifetimePeakMiB();
    // The report's stage timings, in seconds.
    std::istringstream report(result.report);
    for (std::string line; std::getline(report, line);) {
        const std::string prefix = "timing.";
        const std::size_t equals = line.find(" = ");
        if (line.rfind(prefix, 0) != 0 || equals == std::string::npos) continue;
        const std::string key = line.substr(prefix.size(), equals - prefix.size());
        state.counters[key.substr(0, key.size() - 2) + "S"] = std::stod(line.substr(equals + 3)) / 1000.0;
    }
    if (!result.error.empty()) state.SkipWithError(result.error.c_str());
}
BENCHMARK(BM_LandscapeStack)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
