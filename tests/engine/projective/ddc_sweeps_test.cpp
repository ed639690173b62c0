/*
 * Checks the fitting of a smooth distortion grid on top of a homography, using synthetic match
 * residuals with a known answer. The fixture draws points, adds a radial field and noise, and
 * packs them as records. One set estimates candidate grids and a second, drawn from another seed,
 * selects among them, so the two sets in a test stay independent. Full runs cover recovery and
 * refusal, while hand-made models and statistics pin the fold check, the acceptance thresholds,
 * the candidate ranking and the fallback to a base model.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/random.h"
#include "registration/ddc_sweeps.h"

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;

namespace {

constexpr std::uint64_t kWidth = 3000;
constexpr std::uint64_t kHeight = 2000;

// Radial distortion about the centre, up to about 1.5 px in the corners.
void radialField(double x, double y, double& dx, double& dy) {
    // The centre is ((3000 - 1) / 2, (2000 - 1) / 2). At the corner (2999, 1999) u is about 0.833
    // and v about 0.555, so k is about 1.20, dx about 1.50 and dy about 1.00.
    const double u = (x - 1499.5) / 1800.0;
    const double v = (y - 999.5) / 1800.0;
    const double k = 1.2 * (u * u + v * v);
    dx = k * u * 1.5;
    dy = k * v * 1.5;
}

// Records under the identity homography: residual = field + noise.
std::vector<reg::MatchResidual> records(std::uint64_t seed, std::size_t count, bool distorted, double noise) {
    fx::Random random(seed);
    std::vector<reg::MatchResidual> out;
    for (std::size_t i = 0; i < count; ++i) {
        reg::MatchResidual r;
        // Each record takes two uniform draws and then two normal draws, whether or not the field
        // is added. One seed therefore gives the same star positions for any setting of distorted
        // and noise; changing the order of the draws changes the data of every test here.
        r.sourceX = random.uniform() * (kWidth - 1);
        r.sourceY = random.uniform() * (kHeight - 1);
        double fxv = 0.0, fyv = 0.0;
        if (distorted) radialField(r.sourceX, r.sourceY, fxv, fyv);
        r.predictedX = r.sourceX;
        r.predictedY = r.sourceY;
        r.referenceX = r.sourceX + fxv + noise * random.normal();
        r.referenceY = r.sourceY + fyv + noise * random.normal();
        r.dx = r.referenceX - r.predictedX;
        r.dy = r.referenceY - r.predictedY;
        r.distance = std::hypot(r.dx, r.dy);
        out.push_back(r);
    }
    return out;
}

// Largest model error over the nodes inside the outer ring of the lattice (the
// corners see few stars and extrapolate).
double worstNodeError(const reg::DdcModel& model) {
    const reg::DdcGrid& g = model.grid;
    double worst = 0.0;
    // Writing j + 1 < rows keeps the unsigned bound from wrapping when rows is 0. A lattice with
    // fewer than 3 rows or columns has no inner node and yields 0.
    for (std::uint64_t j = 1; j + 1 < g.rows; ++j) {
        for (std::uint64_t i = 1; i + 1 < g.cols; ++i) {
            // Nodes span pixel centres 0 to width - 1, so the last column lies exactly on the last
            // pixel. The shift arrays are row-major, hence j * cols + i below.
            const double x = (static_cast<double>(g.width) - 1.0) * static_cast<double>(i) / static_cast<double>(g.cols - 1);
            const double y = (static_cast<double>(g.height) - 1.0) * static_cast<double>(j) / static_cast<double>(g.rows - 1);
            double dx = 0.0, dy = 0.0;
            radialField(x, y, dx, dy);
            const std::size_t k = j * g.cols + i;
            worst = std::max(worst, std::hypot(g.dx[k] - dx, g.dy[k] - dy));
        }
    }
    return worst;
}

TEST(DdcSweeps, FindsAKnownDistortionAtAnyThreadCount) {
    const auto estimation = records(1, 700, true, 0.05);
    const auto selection = records(2, 300, true, 0.05);
    const reg::DdcModel one =
        reg::selectDdcModel(reg::kIdentityHomography, estimation, selection, kWidth, kHeight, 12.0, 1, 0.0);
    ASSERT_TRUE(one.grid.enabled);
    EXPECT_LT(worstNodeError(one), 0.05) << one.kind;
    // Noise of 0.05 px per axis gives residual lengths an rms near 0.05 * sqrt(2) = 0.071, so the
    // limit of 0.1 leaves little room for unmodelled distortion.
    EXPECT_LT(one.modelRms, 0.1);
    EXPECT_GT(one.baselineRms, 0.5);
    EXPECT_GT(one.iterations, 0u);
    EXPECT_GT(one.minJacobianDet, 0.0);
    const reg::DdcModel eight =
        reg::selectDdcModel(reg::kIdentityHomography, estimation, selection, kWidth, kHeight, 12.0, 8, 0.0);
    EXPECT_EQ(eight.kind, one.kind);
    // Exact equality of the doubles, not closeness: the fit must not let the order in which
    // threads finish change any sum.
    EXPECT_EQ(eight.grid.dx, one.grid.dx);
    EXPECT_EQ(eight.grid.dy, one.grid.dy);
    EXPECT_EQ(eight.iterations, one.iterations);
}

TEST(DdcSweeps, NoDistortionOrTooLittleDataGivesTheEmptyModel) {
    const auto flatEstimation = records(3, 700, false, 0.3);
    const auto flatSelection = records(4, 300, false, 0.3);
    EXPECT_FALSE(reg::selectDdcModel(reg::kIdentityHomography, flatEstimation, flatSelection, kWidth, kHeight, 12.0, 1, 0.0)
                     .grid.enabled);

    const auto estimation = records(5, 100, true, 0.05);
    const auto selection = records(6, 50, true, 0.05);
    // Each shortened list is paired with a full one, so that 7 selection records and 23 estimation
    // records are each shown to be enough for a refusal on their own.
    const std::vector<reg::MatchResidual> seven(selection.begin(), selection.begin() + 7);
    const std::vector<reg::MatchResidual> few(estimation.begin(), estimation.begin() + 23);
    EXPECT_FALSE(reg::selectDdcModel(reg::kIdentityHomography, estimation, seven, kWidth, kHeight, 12.0, 1, 0.0).grid.enabled);
    EXPECT_FALSE(reg::selectDdcModel(reg::kIdentityHomography, few, selection, kWidth, kHeight, 12.0, 1, 0.0).grid.enabled);
    // The estimation set still carries the full distortion. Only the selection residuals shrink to
    // 0.049 px, so the refusal has to come from the selection side.
    std::vector<reg::MatchResidual> tiny = selection;
    for (auto& r : tiny) {
        r.dx = 0.049;
        r.dy = 0.0;
        r.distance = 0.049;
    }
    EXPECT_FALSE(reg::selectDdcModel(reg::kIdentityHomography, estimation, tiny, kWidth, kHeight, 12.0, 1, 0.0).grid.enabled);
}

TEST(DdcSweeps, WarpSafetyRefusesFoldsAndLargeShifts) {
    // 20 x 20 image, 3 x 3 nodes 9.5 px apart: a middle column pulled 11 px left folds the map.
    reg::DdcModel fold;
    // The middle node at 9.5 lands at 9.5 - 11 = -1.5, left of the node at 0. The shift of 11 is
    // still under the limit of 12, so the fold alone causes the refusal.
    fold.grid = {20, 20, 3, 3, {0, -11, 0, 0, -11, 0, 0, -11, 0}, std::vector<double>(9, 0.0), true};
    fold.maxNodeShift = 11.0;
    EXPECT_FALSE(reg::checkDdcWarpSafety(reg::kIdentityHomography, fold, 12.0));
    reg::DdcModel mild = fold;
    // The shift becomes 11 * 0.3 = 3.3, which squeezes the left cells to (9.5 - 3.3) / 9.5, about
    // 0.65, and stretches the right ones to about 1.35. The smallest determinant therefore lies
    // between 0 and 1.
    for (double& v : mild.grid.dx) v *= 0.3;
    mild.maxNodeShift = 3.3;
    EXPECT_TRUE(reg::checkDdcWarpSafety(reg::kIdentityHomography, mild, 12.0));
    EXPECT_GT(mild.minJacobianDet, 0.0);
    EXPECT_LT(mild.minJacobianDet, 1.0);
    EXPECT_GE(mild.maxAnisotropy, 1.0);
    reg::DdcModel far = mild;
    // The grid keeps its shifts of 3.3 px, so the verdict follows the stored maxNodeShift. Code
    // that edits a grid has to update that field as well.
    far.maxNodeShift = 12.5;  // beyond max(0.02 x diagonal, 12)
    EXPECT_FALSE(reg::checkDdcWarpSafety(reg::kIdentityHomography, far, 12.0));
    reg::DdcModel none;
    EXPECT_FALSE(reg::checkDdcWarpSafety(reg::kIdentityHomography, none, 12.0));
}

reg::ResidualStatistics stats(double rms, double p50, double p95, double p99, double max, std::uint64_t count = 100) {
    // The fourth field stays 0.0 in every instance, so no comparison below can turn on it.
    return {count, rms, p50, 0.0, p95, p99, max};
}

TEST(DdcSweeps, AcceptanceTestsAndTheRankingRule) {
    const reg::ResidualStatistics current = stats(1.0, 0.8, 2.0, 3.0, 4.0);
    // A drop in rms of 0.15 % is too small to count, while one of 0.3 % is accepted with all other
    // values equal.
    EXPECT_FALSE(reg::improvesResidualStatistics(stats(0.9985, 0.8, 2.0, 3.0, 4.0), current));
    EXPECT_TRUE(reg::improvesResidualStatistics(stats(0.997, 0.8, 2.0, 3.0, 4.0), current));
    EXPECT_FALSE(reg::improvesResidualStatistics(stats(0.9, 0.8, 2.0, 3.0, 4.0, 99), current));  // other count
    EXPECT_TRUE(reg::improvesResidualTail(stats(1.0, 0.8, 2.0, 3.0, 3.9), current));
    EXPECT_TRUE(reg::improvesResidualStatistics(stats(1.0, 0.8, 2.0, 3.0, 3.9), current));
    // The better maximum of 3.9 does not pay for an rms that is 2 % worse.
    EXPECT_FALSE(reg::improvesResidualTail(stats(1.02, 0.8, 2.0, 3.0, 3.9), current));

    // The rms must fall by 1.5 %, with 0.985 just passing, and the median may not rise. The
    // maximum of 9 against 4 shows that the worst residual plays no part here.
    EXPECT_TRUE(reg::qualifiesAgainstBaseline(stats(0.985, 0.8, 1.99, 3.0, 9), current));
    EXPECT_FALSE(reg::qualifiesAgainstBaseline(stats(0.986, 0.8, 1.99, 3.0, 9), current));
    EXPECT_FALSE(reg::qualifiesAgainstBaseline(stats(0.9, 0.81, 1.99, 3.0, 9), current));

    std::vector<reg::DdcCandidate> list(2);
    list[0].stats = stats(0.30, 0.2, 0.6, 0.8, 1.2);
    list[1].stats = stats(0.31, 0.2, 0.6, 0.8, 1.0);
    EXPECT_EQ(reg::pickDdcCandidate(list, true), 1u);  // equal within tolerances, smaller worst residual
    list[1].stats.rms = 0.32;  // beyond the rms tolerance: the first pass stands
    EXPECT_EQ(reg::pickDdcCandidate(list, true), 0u);
    // With the flag argument true, a bounded candidate beats an unbounded one even though its rms
    // of 0.32 lost just before. With false, the ranking by rms applies again.
    list[1].bounded = true;
    EXPECT_EQ(reg::pickDdcCandidate(list, true), 1u);
    EXPECT_EQ(reg::pickDdcCandidate(list, false), 0u);
    // An empty list also gives 0, so a caller must rule that case out before using the result as
    // an index.
    EXPECT_EQ(reg::pickDdcCandidate({}, true), 0u);

    std::vector<reg::MatchResidual> bounded(1);
    bounded[0].dx = 0.5;
    bounded[0].dy = -0.5;
    bounded[0].distance = std::hypot(0.5, 0.5);
    // The bound is inclusive and applies to each axis: the distance here is about 0.707, yet a
    // bound of 0.5 holds.
    EXPECT_TRUE(reg::residualsWithinBound(bounded, 0.5));
    EXPECT_FALSE(reg::residualsWithinBound(bounded, 0.49));
    EXPECT_FALSE(reg::residualsWithinBound(bounded, 0.0));
    EXPECT_FALSE(reg::residualsWithinBound({}, 1.0));
}

TEST(DdcSweeps, PolishingThatAcceptsNothingKeepsTheBase) {
    const auto estimation = records(7, 300, false, 0.3);
    const auto selection = records(8, 100, false, 0.3);
    reg::DdcModel base;
    base.grid = {kWidth, kHeight, 3, 3, std::vector<double>(9, 0.0), std::vector<double>(9, 0.0), true};
    base.kind = "locally-weighted-grid";
    base.iterations = 4;
    // These values are deliberately unlike the data, whose noise of 0.3 per axis gives an rms near
    // 0.42. A stage that recomputed them instead of returning the base would be noticed.
    base.baselineRms = 0.7;
    base.modelRms = 0.6;
    const reg::DdcModel kept =
        reg::runCompactGridStage(reg::kIdentityHomography, estimation, selection, base, 12.0, 1, 0.0);
    EXPECT_EQ(kept.kind, base.kind);
    EXPECT_EQ(kept.iterations, 4u);
    EXPECT_EQ(kept.baselineRms, 0.7);
    EXPECT_EQ(kept.modelRms, 0.6);
    EXPECT_EQ(kept.grid.cols, 3u);
}

}  // namespace
