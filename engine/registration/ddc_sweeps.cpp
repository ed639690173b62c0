/*
 * Looks for a displacement grid that, added to a homography, lowers the residuals of the selection
 * records, while the fits themselves are given just the estimation records. selectDdcModel runs
 * the boosted fits in parallel, drops results that do not beat the uncorrected baseline, ranks the
 * rest and sends the winner through the fine and then the compact stage. The boosted fits and the
 * stages share one scheme: fit an increment to what the current model leaves over, try it at
 * several steps, discard unsafe or unhelpful trials, continue from the best. Parallel tasks write
 * to their own slot and the slots are read in index order, so ranking does not depend on which
 * task finishes first.
 */
#include "registration/ddc_sweeps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "runtime/parallel.h"

namespace velmora::registration {

namespace {

// One lattice with its kernel width, a fraction of the image diagonal. The finer the lattice in
// the table below, the narrower the kernel: 3 x 3 goes with 0.12, 15 x 11 with 0.022.
struct GridShape {
    std::uint64_t cols;
    std::uint64_t rows;
    double weight;
};
constexpr std::array<GridShape, 8> kBoostedGridShapes{{
    {3, 3, 0.12}, {4, 3, 0.09}, {5, 4, 0.07}, {7, 5, 0.05}, {9, 7, 0.04}, {11, 8, 0.032}, {13, 9, 0.026}, {15, 11, 0.022},
}};
constexpr std::array<std::uint64_t, 3> kBoostedDegrees{2, 3, 4};
// Fractions of an increment to try. They must be finite and positive, because combineDdcModels
// answers any other scale with the empty model.
constexpr std::array<double, 3> kGridSteps{1.0, 0.5, 0.25};
// Also used by the polishing stages, there for local-grid increments as well as polynomials.
constexpr std::array<double, 4> kPolynomialSteps{1.0, 0.75, 0.5, 0.25};
// The three caps are upper limits; a loop ends earlier in the first round that yields no
// acceptable trial.
constexpr std::uint64_t kGridIterationCap = 12;
constexpr std::uint64_t kPolynomialIterationCap = 8;
constexpr std::uint64_t kStageIterationCap = 6;

// Guards the tie-break in pickDdcCandidate, where a NaN or an infinity would make the tolerance
// comparisons meaningless.
bool allFinite(const ResidualStatistics& s) noexcept {
    return std::isfinite(s.rms) && std::isfinite(s.p50) && std::isfinite(s.p95) && std::isfinite(s.p99) &&
           std::isfinite(s.max);
}

// Tells whether the corrected selection residuals stay within the bound. False does not reject a
// trial: it can still become the current model, but it stays out of the bounded list that is
// preferred at the end.
bool boundedAfter(const std::vector<MatchResidual>& selection, const DdcModel& model, double bound) {
    // Without a usable bound nothing is bounded; skip the correction then.
    if (!std::isfinite(bound) || !(bound > 0.0)) return false;
    return residualsWithinBound(applyResidualModel(selection, model), bound);
}

// One boosted fit: the variant's base fit of the training records, tried at
// decreasing steps on top of the current model.
struct BoostedVariant {
    std::uint64_t cols;
    std::uint64_t rows;
    const char* kind;
    std::uint64_t degree;
    // Not owned: points into one of the constant step tables above, which outlive the call.
    const double* steps;
    std::size_t stepCount;
    std::uint64_t iterationCap;
    // The callers' lambdas capture their arguments by reference, so a variant must not outlive the
    // function that builds it.
    std::function<DdcModel(const std::vector<MatchResidual>&)> baseFit;
};

// Builds a model by repeated small fits. Two results are tracked: bounded trials that qualify
// against the baseline, picked in a round or not, and as a fallback the latest picked model that
// qualifies whatever its bound. The empty model comes back when neither exists.
DdcModel runBoostedFit(const Homography& h, const std::vector<MatchResidual>& estimation,
                       const std::vector<MatchResidual>& selection, std::uint64_t width, std::uint64_t height,
                       const BoostedVariant& variant, double anisotropyLimit, double bound) {
    // Node positions divide by cols - 1 and rows - 1, and a grid with any size below 2 is not
    // valid.
    if (width < 2 || height < 2 || variant.cols < 2 || variant.rows < 2) return {};
    DdcModel current;
    // An enabled grid of zeros stands for no displacement yet has the lattice of the increments,
    // so the first round can use combineDdcModels like the later ones.
    current.grid = {width, height, variant.cols, variant.rows,
                    std::vector<double>(static_cast<std::size_t>(variant.cols * variant.rows), 0.0),
                    std::vector<double>(static_cast<std::size_t>(variant.cols * variant.rows), 0.0), true};
    current.kind = variant.kind;
    current.degree = variant.degree;
    const ResidualStatistics baseline = summarizeMatchResiduals(selection);
    ResidualStatistics curStats = baseline;
    std::vector<MatchResidual> training = estimation;
    std::vector<DdcCandidate> qualified;
    DdcModel best;
    double bestRms = 0.0;

    for (std::uint64_t iteration = 1; iteration <= variant.iterationCap; ++iteration) {
        const DdcModel increment = variant.baseFit(training);
        // A disabled increment means the fit failed; whatever earlier rounds found is still
        // returned below.
        if (!increment.grid.enabled) break;
        std::vector<DdcCandidate> trials;
        for (std::size_t s = 0; s < variant.stepCount; ++s) {
            DdcModel trial = combineDdcModels(current, increment, variant.steps[s]);
            if (!trial.grid.enabled) continue;
            trial.kind = variant.kind;
            trial.degree = variant.degree;
            // Besides filtering, this writes the Jacobian figures into the trial, so it has to run
            // before the trial is copied or moved into a list.
            if (!checkDdcWarpSafety(h, trial, anisotropyLimit)) continue;
            const ResidualStatistics stats = ddcModelStatistics(selection, trial);
            // Progress is measured against the current model, whereas qualification two lines down
            // is measured against the uncorrected baseline. A first step may thus be accepted
            // before it is good enough to return.
            if (!improvesResidualStatistics(stats, curStats)) continue;
            const bool bounded = boundedAfter(selection, trial, bound);
            trial.iterations = iteration;
            // Copies the trial, so it must stay ahead of the move into trials.
            if (bounded && qualifiesAgainstBaseline(stats, baseline)) qualified.push_back({trial, stats, true});
            trials.push_back({std::move(trial), stats, bounded});
        }
        if (trials.empty()) break;
        const DdcCandidate& pick = trials[pickDdcCandidate(trials, false)];
        current = pick.model;
        current.iterations = iteration;
        curStats = pick.stats;
        // Starts again from the original estimation records because current already contains the
        // earlier increments; applying it to training would count those twice.
        training = applyResidualModel(estimation, current);
        if (qualifiesAgainstBaseline(pick.stats, baseline)) {
            best = current;
            bestRms = pick.stats.rms;
        }
    }
    // Bounded qualifying trials from any round take precedence over the fallback, even when the
    // fallback has a lower p95.
    if (!qualified.empty()) {
        const DdcCandidate& chosen = qualified[pickDdcCandidate(qualified, true)];
        best = chosen.model;
        bestRms = chosen.stats.rms;
    }
    if (!best.grid.enabled) return {};
    best.baselineRms = baseline.rms;
    best.modelRms = bestRms;
    return best;
}

// One fit of a polishing round with its labels. The key is searched for in the model's kind, and
// the suffix is appended when it is absent.
struct StageIncrement {
    DdcModel model;
    const char* suffix = "";
    const char* key = "";
    // When false, the trial keeps the degree it got from combineDdcModels.
    bool setsDegree = false;
    std::uint64_t degree = 0;
};

enum class Stage { fine, compact };

// Refines base on a denser lattice. The base itself is returned when its resampled form is
// unusable or unsafe, or when no round accepts a trial; otherwise the best bounded candidate, or
// failing that the last accepted model.
DdcModel runPolishingStage(Stage stage, const Homography& h, const std::vector<MatchResidual>& estimation,
                           const std::vector<MatchResidual>& selection, const DdcModel& base, double anisotropyLimit,
                           std::uint64_t threadCount, double bound) {
    const std::uint64_t cols = stage == Stage::fine ? 31 : 41;
    const std::uint64_t rows = stage == Stage::fine ? 25 : 33;
    // combineDdcModels needs identical lattices, so the base moves to the stage's lattice first.
    // Interpolation between the new nodes can differ from the base, hence the new safety check.
    DdcModel start = resampleDdcModel(base, cols, rows);
    if (!start.grid.enabled || !checkDdcWarpSafety(h, start, anisotropyLimit)) return base;

    const double baselineRms = summarizeMatchResiduals(selection).rms;
    DdcModel current = start;
    // Kept for the whole stage as a fixed reference, while curStats moves with each accepted
    // round.
    const ResidualStatistics startStats = ddcModelStatistics(selection, start);
    ResidualStatistics curStats = startStats;
    std::vector<DdcCandidate> qualified;
    // The base competes on its original lattice, so polishing cannot replace a bounded base merely
    // because some trial was accepted.
    if (boundedAfter(selection, base, bound)) qualified.push_back({base, ddcModelStatistics(selection, base), true});
    std::vector<MatchResidual> training = applyResidualModel(estimation, current);
    std::uint64_t accepted = 0;

    const std::uint64_t tasks = stage == Stage::fine ? 7 : 3;
    for (std::uint64_t r = 0; r < kStageIterationCap; ++r) {
        std::vector<StageIncrement> increments(static_cast<std::size_t>(tasks));
        const std::uint64_t width = current.grid.width;
        const std::uint64_t height = current.grid.height;
        // Tasks read the shared training records and write one slot each, so no lock is needed;
        // training changes only after the loop has returned.
        runtime::parallelFor(tasks, threadCount, [&](std::uint64_t task) {
            StageIncrement& slot = increments[static_cast<std::size_t>(task)];
            // Tasks 0 to 4 fit degrees 2 to 6; tasks 5 and 6 are the two local grids.
            if (stage == Stage::fine && task < 5) {
                slot = {fitRobustPolynomial(training, width, height, 2 + task, cols, rows), "+robust-polynomial",
                        "robust-polynomial", true, 2 + task};
            } else if (stage == Stage::fine) {
                const double weight = task == 5 ? 0.012 : 0.007;
                slot = {fitLocallyWeightedGrid(training, width, height, cols, rows, weight), "+fine-local-grid",
                        "fine-local-grid", true, 0};
            } else {
                const double weight = task == 0 ? 0.05 : task == 1 ? 0.035 : 0.025;
                slot = {fitCompactLocalGrid(training, width, height, weight), "+compact-local-grid",
                        "compact-local-grid", false, 0};
            }
        });

        std::vector<DdcCandidate> trials;
        for (const StageIncrement& increment : increments) {
            if (!increment.model.grid.enabled) continue;
            for (double step : kPolynomialSteps) {
                DdcModel trial = combineDdcModels(current, increment.model, step);
                if (!trial.grid.enabled) continue;
                // Names each kind of increment once: "locally-weighted-grid" becomes
                // "locally-weighted-grid+robust-polynomial", and another polynomial round adds no
                // second suffix.
                if (current.kind.find(increment.key) == std::string::npos) trial.kind = current.kind + increment.suffix;
                // The degree describes the latest increment, so a fine local grid resets it to 0.
                if (increment.setsDegree) trial.degree = increment.degree;
                if (!checkDdcWarpSafety(h, trial, anisotropyLimit)) continue;
                const ResidualStatistics stats = ddcModelStatistics(selection, trial);
                // improvesResidualStatistics lets rms rise by up to 0.01 per round if p95 falls,
                // which could add up to 0.06 over six rounds. Comparing with the stage's start
                // caps the total drift at 0.01, or 0.02 for p99.
                if (stage == Stage::compact &&
                    !(stats.count == startStats.count && stats.rms <= startStats.rms + 0.01 &&
                      stats.p50 <= startStats.p50 + 0.01 && stats.p95 <= startStats.p95 + 0.01 &&
                      stats.p99 <= startStats.p99 + 0.02)) {
                    continue;
                }
                if (!improvesResidualStatistics(stats, curStats)) continue;
                const bool bounded = boundedAfter(selection, trial, bound);
                // Continues the base's count: a base with 5 iterations gives 6 in the first round,
                // where r is 0.
                trial.iterations = base.iterations + r + 1;
                if (bounded) qualified.push_back({trial, stats, true});
                trials.push_back({std::move(trial), stats, bounded});
            }
        }
        if (trials.empty()) break;
        const DdcCandidate& pick = trials[pickDdcCandidate(trials, false)];
        current = pick.model;
        curStats = pick.stats;
        training = applyResidualModel(estimation, current);
        ++accepted;
    }
    if (accepted == 0) return base;

    DdcModel result;
    ResidualStatistics resultStats;
    // The choice may be the base itself or a trial that was not picked in its round; either keeps
    // its own iteration count.
    if (!qualified.empty()) {
        const DdcCandidate& chosen = qualified[pickDdcCandidate(qualified, true)];
        result = chosen.model;
        resultStats = chosen.stats;
    } else {
        result = current;
        result.iterations = base.iterations + accepted;
        resultStats = curStats;
    }
    result.baselineRms = baselineRms;
    result.modelRms = resultStats.rms;
    return result;
}

}  // namespace

// A record the model cannot be evaluated at is copied uncorrected, so it still weighs in the
// figures instead of dropping out.
ResidualStatistics ddcModelStatistics(const std::vector<MatchResidual>& selection, const DdcModel& model) {
    return summarizeMatchResiduals(applyResidualModel(selection, model));
}

// Equal counts are required so that a model cannot look better by being judged on fewer records.
// With a baseline of rms 1.0, p95 2.0 and p99 3.0 the candidate needs at most 0.985, 1.99 and
// 3.03. A NaN in any of the compared figures fails the test.
bool qualifiesAgainstBaseline(const ResidualStatistics& n, const ResidualStatistics& b) noexcept {
    return n.count == b.count && n.count != 0 && n.rms <= 0.985 * b.rms && n.p50 <= b.p50 &&
           n.p95 <= 0.995 * b.p95 && n.p99 <= 1.01 * b.p99;
}

// Accepts a lower p99 or maximum if the other figures hardly rise. The drop must exceed 0.1 % or a
// fixed floor, whichever is larger: a p99 of 4.0 has to fall below 3.996, a maximum of 3.0 below
// 2.995. Counts are not compared here; improvesResidualStatistics does that first.
bool improvesResidualTail(const ResidualStatistics& n, const ResidualStatistics& c) noexcept {
    if (!std::isfinite(n.max) || !std::isfinite(c.max)) return false;
    const bool tailDrops = c.p99 > n.p99 + std::max(0.001 * c.p99, 0.002) || c.max > n.max + std::max(0.001 * c.max, 0.005);
    return tailDrops && n.rms <= c.rms + 0.01 && n.p50 <= c.p50 + 0.01 && n.p95 <= c.p95 + 0.01 &&
           n.p99 <= c.p99 + 0.02;
}

bool improvesResidualStatistics(const ResidualStatistics& n, const ResidualStatistics& c) noexcept {
    if (n.count != c.count || n.count == 0) return false;
    // The floor of 0.002 governs up to an rms of 2.0, above which the relative part takes over.
    // The margin keeps rounding-sized gains from prolonging the loops.
    const bool rmsDrops = c.rms > n.rms + std::max(0.001 * c.rms, 0.002) && n.p95 <= c.p95 + 0.01;
    const bool p95Drops = c.p95 > n.p95 + std::max(0.001 * c.p95, 0.002) && n.rms <= c.rms + 0.01;
    const bool body = (rmsDrops || p95Drops) && n.p50 <= c.p50 + 0.01 && n.p99 <= 1.01 * c.p99 + 0.02;
    return body || improvesResidualTail(n, c);
}

// An empty list counts as not within the bound, so a lack of evidence never passes.
bool residualsWithinBound(const std::vector<MatchResidual>& records, double bound) noexcept {
    if (records.empty() || !std::isfinite(bound) || !(bound > 0.0)) return false;
    // Length of a residual with both components at the bound, about 2.828 for a bound of 2. The
    // 1e-9 absorbs rounding.
    const double diagonal = std::sqrt(2.0) * bound + 1e-9;
    return std::all_of(records.begin(), records.end(), [&](const MatchResidual& r) {
        return std::isfinite(r.dx) && std::isfinite(r.dy) && std::isfinite(r.distance) &&
               std::fabs(r.dx) <= bound + 1e-9 && std::fabs(r.dy) <= bound + 1e-9 && r.distance <= diagonal;
    });
}

// Samples the corrected map and takes its Jacobian by one-pixel differences. maxNodeShift must
// already be set in the model. The two figures are complete only when the result is true; after a
// failure part-way they cover just the samples visited so far.
bool checkDdcWarpSafety(const Homography& h, DdcModel& model, double anisotropyLimit) {
    if (!model.grid.enabled) return false;
    const DdcGrid& g = model.grid;
    const double width = static_cast<double>(g.width);
    const double height = static_cast<double>(g.height);
    // 2 % of the diagonal, but at least 12: a 4000 x 3000 image allows 100, while 400 x 300 would
    // give 10 and is raised to 12.
    const double largestShift = std::max(0.02 * std::hypot(width, height), 12.0);
    if (!std::isfinite(model.maxNodeShift) || model.maxNodeShift > largestShift) return false;
    model.minJacobianDet = std::numeric_limits<double>::infinity();
    model.maxAnisotropy = 0.0;
    const double ratioLimit = 1.5 * anisotropyLimit;
    // 2n - 1 samples hit every node and the middle of every cell, so 21 columns give 41. The
    // limits keep coarse lattices adequately sampled (3 columns give 9, not 5) and cap the cost of
    // dense ones.
    const std::uint64_t nx = std::clamp<std::uint64_t>(2 * g.cols - 1, 9, 129);
    const std::uint64_t ny = std::clamp<std::uint64_t>(2 * g.rows - 1, 7, 97);

    const auto mapped = [&](double x, double y, PointD& out) {
        PointD p;
        if (!applyHomography(h, {x, y}, p)) return false;
        double dx = 0.0;
        double dy = 0.0;
        if (!evaluateResidualGrid(model, x, y, dx, dy)) return false;
        out = {p.x + dx, p.y + dy};
        return std::isfinite(out.x) && std::isfinite(out.y);
    };
    int firstSign = 0;
    for (std::uint64_t j = 0; j < ny; ++j) {
        const double y = (height - 1.0) * static_cast<double>(j) / static_cast<double>(ny - 1);
        for (std::uint64_t i = 0; i < nx; ++i) {
            const double x = (width - 1.0) * static_cast<double>(i) / static_cast<double>(nx - 1);
            // Steps backwards at the last column and row, since the displacement is clamped
            // outside the image and a forward difference would miss its slope. At width 100, x =
            // 99 is compared with 98.
            const double sx = x + 1.0 < width ? 1.0 : -1.0;
            const double sy = y + 1.0 < height ? 1.0 : -1.0;
            PointD p0, p1, p2;
            if (!mapped(x, y, p0) || !mapped(x + sx, y, p1) || !mapped(x, y + sy, p2)) return false;
            // Dividing by the signed step gives the derivative the same direction whether the step
            // went forwards or backwards.
            const double j11 = (p1.x - p0.x) / sx;
            const double j12 = (p2.x - p0.x) / sy;
            const double j21 = (p1.y - p0.y) / sx;
            const double j22 = (p2.y - p0.y) / sy;
            const double det = j11 * j22 - j12 * j21;
            if (!std::isfinite(det) || std::fabs(det) < 1e-8) return false;
            const int sign = det > 0.0 ? 1 : -1;
            // The first sample fixes the expected orientation. A homography that mirrors
            // everywhere is accepted; a change of sign between samples means the map folds over
            // itself.
            if (firstSign == 0) firstSign = sign;
            if (sign != firstSign) return false;
            // Singular values in closed form: s is the sum of their squares and det their product
            // up to sign. For a stretch of 2 by 1, s = 5, det = 2 and root = 3, giving 1 and 2 and
            // a ratio of 2. The clamps to 0 catch rounding when both values are nearly equal.
            const double s = j11 * j11 + j12 * j12 + j21 * j21 + j22 * j22;
            const double root = std::sqrt(std::max(s * s - 4.0 * det * det, 0.0));
            const double sigmaMin = std::sqrt(std::max((s - root) / 2.0, 0.0));
            const double sigmaMax = std::sqrt(std::max((s + root) / 2.0, 0.0));
            const double ratio = sigmaMax / std::max(sigmaMin, 1e-12);
            if (!std::isfinite(ratio) || ratio >= ratioLimit) return false;
            model.minJacobianDet = std::min(model.minJacobianDet, std::fabs(det));
            model.maxAnisotropy = std::max(model.maxAnisotropy, ratio);
        }
    }
    return true;
}

// Ranks in two passes, first by p95 and rms, then by the worst residual among near-equals. The
// callers here index with the result directly, so they must pass a non-empty list.
std::size_t pickDdcCandidate(const std::vector<DdcCandidate>& candidates, bool preferBounded) {
    std::vector<std::size_t> pool;
    if (preferBounded) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (candidates[i].bounded) pool.push_back(i);
        }
    }
    // With no bounded candidate, or no preference for one, the whole list competes.
    if (pool.empty()) {
        for (std::size_t i = 0; i < candidates.size(); ++i) pool.push_back(i);
    }
    if (pool.empty()) return candidates.size();

    std::size_t best = pool.front();
    for (std::size_t i : pool) {
        const ResidualStatistics& k = candidates[i].stats;
        const ResidualStatistics& b = candidates[best].stats;
        // Strict comparisons keep the earlier candidate on a full tie, which makes the list order
        // part of the result.
        if (k.p95 < b.p95 || (k.p95 == b.p95 && k.rms < b.rms)) best = i;
    }
    // A candidate within the tolerances of the best may replace it by having a smaller maximum:
    // p95 1.008 with maximum 5 beats p95 1.000 with maximum 9 if the other figures are close. The
    // comparison is with the best so far, which can change during the pass.
    for (std::size_t i : pool) {
        const ResidualStatistics& k = candidates[i].stats;
        const ResidualStatistics& b = candidates[best].stats;
        if (k.count != b.count || k.count == 0 || !allFinite(k) || !allFinite(b)) continue;
        if (!(k.rms <= b.rms + 0.01 && k.p50 <= b.p50 + 0.01 && k.p95 <= b.p95 + 0.01 && k.p99 <= b.p99 + 0.02)) {
            continue;
        }
        bool smaller = false;
        // The first figure that differs decides, in the order maximum, p99, p95, rms.
        if (k.max != b.max) {
            smaller = k.max < b.max;
        } else if (k.p99 != b.p99) {
            smaller = k.p99 < b.p99;
        } else if (k.p95 != b.p95) {
            smaller = k.p95 < b.p95;
        } else {
            smaller = k.rms < b.rms;
        }
        if (smaller) best = i;
    }
    return best;
}

DdcModel fitBoostedLocalGrid(const Homography& h, const std::vector<MatchResidual>& estimation,
                             const std::vector<MatchResidual>& selection, std::uint64_t width, std::uint64_t height,
                             std::uint64_t cols, std::uint64_t rows, double weight, double anisotropyLimit,
                             double bound) {
    // Degree 0 marks a model without a polynomial. The same cols and rows go to the variant and to
    // the fit, as combining needs matching lattices.
    const BoostedVariant variant{cols, rows, kKindLocallyWeightedGrid, 0, kGridSteps.data(), kGridSteps.size(),
                                 kGridIterationCap, [&](const std::vector<MatchResidual>& training) {
                                     return fitLocallyWeightedGrid(training, width, height, cols, rows, weight);
                                 }};
    return runBoostedFit(h, estimation, selection, width, height, variant, anisotropyLimit, bound);
}

DdcModel fitBoostedPolynomial(const Homography& h, const std::vector<MatchResidual>& estimation,
                              const std::vector<MatchResidual>& selection, std::uint64_t width, std::uint64_t height,
                              std::uint64_t degree, double anisotropyLimit, double bound) {
    // The polynomial is sampled on a fixed 21 x 17 lattice; these sizes must agree with those in
    // the lambda, or combineDdcModels returns the empty model and no trial survives.
    const BoostedVariant variant{21, 17, kKindRobustPolynomial, degree, kPolynomialSteps.data(),
                                 kPolynomialSteps.size(), kPolynomialIterationCap,
                                 [&](const std::vector<MatchResidual>& training) {
                                     return fitRobustPolynomial(training, width, height, degree, 21, 17);
                                 }};
    return runBoostedFit(h, estimation, selection, width, height, variant, anisotropyLimit, bound);
}

DdcModel runPolynomialGridStage(const Homography& h, const std::vector<MatchResidual>& estimation,
                                const std::vector<MatchResidual>& selection, const DdcModel& base,
                                double anisotropyLimit, std::uint64_t threadCount, double bound) {
    return runPolishingStage(Stage::fine, h, estimation, selection, base, anisotropyLimit, threadCount, bound);
}

// The stage's drift limits are relative to the base passed in, which in selectDdcModel is the
// outcome of the fine stage.
DdcModel runCompactGridStage(const Homography& h, const std::vector<MatchResidual>& estimation,
                             const std::vector<MatchResidual>& selection, const DdcModel& base,
                             double anisotropyLimit, std::uint64_t threadCount, double bound) {
    return runPolishingStage(Stage::compact, h, estimation, selection, base, anisotropyLimit, threadCount, bound);
}

DdcModel selectDdcModel(const Homography& h, const std::vector<MatchResidual>& estimation,
                        const std::vector<MatchResidual>& selection, std::uint64_t width, std::uint64_t height,
                        double anisotropyLimit, std::uint64_t threadCount, double bound) {
    const ResidualStatistics baseline = summarizeMatchResiduals(selection);
    // Too few records to fit or to judge, or residuals already so small that a correction is not
    // worth trying.
    if (estimation.size() < 24 || selection.size() < 8 || baseline.count == 0 || baseline.rms < 0.05) return {};

    constexpr std::uint64_t kTasks = kBoostedGridShapes.size() + kBoostedDegrees.size();
    // Sized before the loop so that tasks assign to separate existing elements and nothing
    // reallocates.
    std::vector<DdcModel> slots(kTasks);
    runtime::parallelFor(kTasks, threadCount, [&](std::uint64_t task) {
        if (task < kBoostedGridShapes.size()) {
            const GridShape& shape = kBoostedGridShapes[task];
            slots[task] = fitBoostedLocalGrid(h, estimation, selection, width, height, shape.cols, shape.rows,
                                              shape.weight, anisotropyLimit, bound);
        } else {
            // Tasks 8 to 10 map to degrees 2 to 4; task 9, for example, reads index 1 and fits
            // degree 3.
            slots[task] = fitBoostedPolynomial(h, estimation, selection, width, height,
                                               kBoostedDegrees[task - kBoostedGridShapes.size()], anisotropyLimit,
                                               bound);
        }
    });
    std::vector<DdcCandidate> candidates;
    for (DdcModel& model : slots) {
        if (!model.grid.enabled) continue;
        // The model carries just its rms, so the full statistics needed for ranking are computed
        // again. This and the bound check must precede the move of the model below.
        const ResidualStatistics stats = ddcModelStatistics(selection, model);
        if (!qualifiesAgainstBaseline(stats, baseline)) continue;
        const bool bounded = boundedAfter(selection, model, bound);
        candidates.push_back({std::move(model), stats, bounded});
    }
    if (candidates.empty()) return {};
    DdcModel chosen = candidates[pickDdcCandidate(candidates, true)].model;
    // Either stage hands its input back when it accepts nothing, so a qualifying boosted model is
    // never lost by polishing.
    chosen = runPolynomialGridStage(h, estimation, selection, chosen, anisotropyLimit, threadCount, bound);
    return runCompactGridStage(h, estimation, selection, chosen, anisotropyLimit, threadCount, bound);
}

}  // namespace velmora::registration
