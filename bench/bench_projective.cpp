/*
 * Times projective star registration at three depths on synthetic catalogs: building the index of
 * one catalog, solving a homography between two ready indexes, and the whole wide-field solve from
 * plain catalogs. A fourth case times the inverse warp of single points. Inputs come from fixed
 * seeds and are made before the timed loops, so the loops measure the library calls. Counters are
 * read from the last result, so a quick run that failed to solve shows as success 0.
 */
#include <benchmark/benchmark.h>

#include "fixtures/projective_catalogs.h"
#include "registration/projective_proposal.h"
#include "registration/warp_field.h"
#include "registration/wide_field.h"
#include "runtime/parallel.h"

namespace {

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;

// Two catalogs of about 2000 stars on a 2400 x 1800 analysis frame under a
// known homography, with 0.15 px noise and 20 % of the stars missing (mostly
// faint ones, as a detector loses them) and 20 % spurious faint stars in each.
struct Bench {
    // Used through -> like pointers. The order matters: benchPair() fills this pair by position,
    // reference first.
    reg::UniversalProjectiveIndex reference, source;
};

// Built on the first call and then shared by both thread-count runs, so index building never falls
// inside their timed loops.
const Bench& benchPair() {
    static const Bench bench = [] {
        fx::ProjectivePairSetup setup;
        setup.seed = 2026;
        setup.stars = 2250;
        setup.analysisWidth = 2400;
        setup.analysisHeight = 1800;
        // Row by row, with the perspective terms last. At the corner (2400, 1800) the divisor is 1
        // + 0.0144 - 0.0072 = 1.0072, which pulls x from 2147 to about 2131.7.
        setup.sourceToReference = {0.97, -0.12, 35.0, 0.11, 0.99, -20.0, 6e-6, -4e-6, 1.0};
        setup.noiseSigma = 0.15;
        setup.missingFraction = 0.2;
        setup.extraFraction = 0.2;
        const fx::ProjectivePair pair = fx::makeProjectivePair(setup);
        const reg::RegistrationOptions options;
        return Bench{reg::buildUniversalProjectiveIndex(pair.reference, options),
                     reg::buildUniversalProjectiveIndex(pair.source, options)};
    }();
    return bench;
}

void BM_PentagonProposal(benchmark::State& state) {
    const Bench& bench = benchPair();
    reg::RegistrationOptions options;
    // Only the solve gets this count; the indexes were built with default options, so both runs
    // solve identical input.
    options.threadCount = static_cast<std::uint64_t>(state.range(0));
    reg::ProjectiveProposal proposal;
    for (auto _ : state) {
        proposal = reg::solveUniversalPentagonProjective(bench.reference, bench.source, options);
        benchmark::DoNotOptimize(proposal);
    }
    state.counters["referenceStars"] = static_cast<double>(bench.reference->stars.size());
    state.counters["sourceStars"] = static_cast<double>(bench.source->stars.size());
    state.counters["success"] = proposal.success ? 1.0 : 0.0;
    state.counters["inliers"] = static_cast<double>(proposal.inlierCount);
    state.counters["rmsPx"] = proposal.residuals.rms;
    state.counters["p95Px"] = proposal.residuals.p95;
}
BENCHMARK(BM_PentagonProposal)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// Uses the reference catalog alone, with noise and missing stars left at the setup's defaults. The
// index is local to the loop body, so its destruction is timed too.
void BM_BuildProjectiveIndex(benchmark::State& state) {
    fx::ProjectivePairSetup setup;
    setup.seed = 2026;
    setup.stars = 2500;
    setup.analysisWidth = 2400;
    setup.analysisHeight = 1800;
    const fx::ProjectivePair pair = fx::makeProjectivePair(setup);
    const reg::RegistrationOptions options;
    for (auto _ : state) {
        reg::UniversalProjectiveIndex index = reg::buildUniversalProjectiveIndex(pair.reference, options);
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(BM_BuildProjectiveIndex)->Unit(benchmark::kMillisecond);

// The resampling pattern: one inverse warp per output pixel of a 1000 x 1000
// block, through a 21 x 21 mesh.
void BM_WarpPointInverse(benchmark::State& state) {
    reg::WarpField field;
    field.sourceWidth = field.referenceWidth = 6000;
    field.sourceHeight = field.referenceHeight = 4000;
    field.homography = {1.0012, -0.0231, 41.3, 0.0229, 0.9987, -17.9, 2.1e-7, -1.3e-7, 1.0};
    // 441 = 21 x 21 nodes, so dx and dy must each hold that many values. The offset is the same at
    // each node.
    field.mesh = {6000, 4000, 21, 21, std::vector<double>(441, 0.5), std::vector<double>(441, -0.25), true};
    reg::Homography inverse{};
    // Inverted once here because warpPointInverse() takes the ready inverse; inside the loop it
    // would distort the cost per point.
    reg::invertHomography(field.homography, inverse);
    for (auto _ : state) {
        double sum = 0.0;
        for (int y = 0; y < 1000; ++y) {
            for (int x = 0; x < 1000; ++x) {
                double sx = 0.0, sy = 0.0;
                // Steps of 6 and 4 spread the samples over the whole field: x reaches 5994 and y
                // 3996. Summing the results keeps the calls from being optimized away.
                if (reg::warpPointInverse(field, inverse, x * 6.0, y * 4.0, sx, sy)) sum += sx + sy;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    // Counts 1000 x 1000 calls per iteration, including points for which the warp returns false.
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_WarpPointInverse)->Unit(benchmark::kMillisecond);

// Two pointings of a distorted wide field (gnomonic, 2 x 1.5 degrees apart,
// a 4 degree roll, a 2 % focal change, radial distortion of about 3.6 px in
// the corners), about 4000 stars per catalog, 0.1 px noise, faint stars
// missing. Argument: thread count (0 = all hardware threads).
void BM_RegisterWideField(benchmark::State& state) {
    static const velmora::fixtures::WideFieldPair pair = [] {
        fx::WideFieldSetup setup;
        setup.seed = 2026;
        setup.skyStars = 12000;
        setup.radialDistortion = 0.002;
        setup.reference = {0.0, 0.0, 0.0, 3000.0};
        // The last value is the focal length: 3060 / 3000 = 1.02 gives the 2 % change.
        setup.source = {2.0, 1.5, 4.0, 3060.0};
        return fx::makeWideFieldPair(setup);
    }();
    reg::RegistrationOptions options;
    // Zero is resolved here, so the threads counter reports the real number instead of 0.
    options.threadCount = state.range(0) == 0 ? velmora::runtime::hardwareThreads()
                                               : static_cast<std::uint64_t>(state.range(0));
    reg::WideFieldResult result;
    for (auto _ : state) {
        result = reg::registerWideField(pair.reference, pair.source, options);
        benchmark::DoNotOptimize(result);
    }
    state.counters["threads"] = static_cast<double>(options.threadCount);
    state.counters["referenceStars"] = static_cast<double>(pair.reference.stars.size());
    state.counters["sourceStars"] = static_cast<double>(pair.source.stars.size());
    state.counters["success"] = result.success ? 1.0 : 0.0;
    state.counters["auditP95Px"] = result.auditFinal.p95;
    state.SetLabel(result.method);
}
BENCHMARK(BM_RegisterWideField)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
