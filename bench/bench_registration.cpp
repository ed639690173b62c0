#include <benchmark/benchmark.h>

#include <vector>

#include "fixtures/star_catalog.h"
#include "registration/pattern_cascade.h"

namespace {

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;

// Two 1500-star catalogs of a 4000 x 3000 field with 0.2 px noise and 10 %
// of the stars missing and extra in each.
fx::StarPair benchPair(double angleDeg, fx::StarPoint shift) {
    fx::StarPairSetup setup;
    setup.seed = 2024;
    setup.referenceDensityStars = 1500;
    setup.frameToReference = fx::similarityAbout(angleDeg, 1.0, {2000, 1500}, {2000, 1500}, shift);
    setup.noiseSigma = 0.2;
    setup.missingFraction = 0.1;
    setup.extraFraction = 0.1;
    return fx::makeStarPair(setup);
}

void runRegistration(benchmark::State& state, const fx::StarPair& pair, std::uint32_t mode) {
    const reg::RegistrationProfile profile = reg::makeRegistrationProfile(mode, {4000, 3000, 0.0, false});
    reg::Solution solution;
    for (auto _ : state) {
        solution = reg::registerStarPatterns(pair.reference, pair.frame, profile);
        benchmark::DoNotOptimize(solution);
    }
    state.counters["referenceStars"] = static_cast<double>(pair.reference.size());
    state.counters["frameStars"] = static_cast<double>(pair.frame.size());
    state.counters["matches"] = static_cast<double>(solution.matches);
    state.counters["valid"] = solution.valid ? 1.0 : 0.0;
    state.SetLabel(solution.method);
}

// A frame of another setup, turned by 30 degrees: any-rotation profile.
void BM_RegisterRotated30(benchmark::State& state) {
    static const fx::StarPair pair = benchPair(30.0, {120.0, -80.0});
    runRegistration(state, pair, 1);
}

// A frame of the same setup, moved by a pure shift.
void BM_RegisterShifted(benchmark::State& state) {
    static const fx::StarPair pair = benchPair(0.0, {230.5, -140.25});
    runRegistration(state, pair, 0);
}

// The same shift with identical catalogs: the shift stage accepts at once.
void BM_RegisterShiftedNoiseless(benchmark::State& state) {
    static const fx::StarPair pair = [] {
        fx::StarPairSetup setup;
        setup.seed = 2024;
        setup.referenceDensityStars = 1500;
        setup.frameToReference = {1.0, 0.0, 0.0, 1.0, 230.5, -140.25};
        return fx::makeStarPair(setup);
    }();
    runRegistration(state, pair, 0);
}

}  // namespace

BENCHMARK(BM_RegisterRotated30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterShifted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterShiftedNoiseless)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
