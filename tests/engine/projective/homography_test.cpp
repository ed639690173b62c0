/*
 * Tests the homography algebra, the least-squares and robust model fits, and the summaries of
 * residuals and hull coverage. Exact cases come first: targets are produced by mapping points
 * through a known matrix, and the fits must return that matrix. The robust fits then run on seeded
 * pairs with outliers, where repeatability, the stop callback and refused inputs are checked as
 * well. An optional block compares the results with OpenCV. Matrices are nine row-major values,
 * and mostly a false return or an ok flag reports input that cannot be solved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#ifdef VELMORA_OPENCV_REFERENCE
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#endif

#include "fixtures/random.h"
#include "registration/homography.h"
#include "fixtures/numbers.h"

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;

namespace {

using velmora::fixtures::kNaN;
// Over the 1000 x 800 area used here, w stays between 0.984 at (0, 800) and 1.015 at (1000, 0), so
// all these points can be mapped. The last entry is 1, which lets fitted coefficients be compared
// one by one.
const reg::Homography kKnown{1.02, -0.05, 12.5, 0.04, 0.98, -7.25, 1.5e-5, -2.0e-5, 1.0};

// Compares where points land rather than the coefficients, since a homography is defined only up
// to scale and small entries such as 1e-5 matter through their effect at large coordinates. A
// failed ASSERT leaves this helper only; the calling test goes on.
void expectSameMapping(const reg::Homography& a, const reg::Homography& b, double tolerance) {
    for (double x : {0.0, 500.0, 1000.0}) {
        for (double y : {0.0, 400.0, 800.0}) {
            reg::PointD pa, pb;
            ASSERT_TRUE(reg::applyHomography(a, {x, y}, pa));
            ASSERT_TRUE(reg::applyHomography(b, {x, y}, pb));
            EXPECT_NEAR(pa.x, pb.x, tolerance) << x << "," << y;
            EXPECT_NEAR(pa.y, pb.y, tolerance) << x << "," << y;
        }
    }
}

TEST(HomographyMath, InverseProductAndMapping) {
    reg::Homography inverse{};
    ASSERT_TRUE(reg::invertHomography(reg::kIdentityHomography, inverse));
    EXPECT_EQ(inverse, reg::kIdentityHomography);
    ASSERT_TRUE(reg::invertHomography(kKnown, inverse));
    const reg::Homography product = reg::multiplyHomography(kKnown, inverse);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(product[i], reg::kIdentityHomography[i], 1e-12) << i;

    // The determinant is 1e-19, not exactly zero: the inverse is refused below a small threshold,
    // before a division could blow up. A NaN entry must be refused too.
    EXPECT_FALSE(reg::invertHomography({1e-19, 0, 0, 0, 1, 0, 0, 0, 1}, inverse));
    EXPECT_FALSE(reg::invertHomography({kNaN, 0, 0, 0, 1, 0, 0, 0, 1}, inverse));

    reg::PointD out;
    // A w of 1e-13 counts as zero. A negative w is allowed: with w = -1 the point (3, -4) is
    // divided through to (-3, 4).
    EXPECT_FALSE(reg::applyHomography({1, 0, 0, 0, 1, 0, 0, 0, 1e-13}, {0, 0}, out));
    EXPECT_FALSE(reg::applyHomography({1, 0, 0, 0, 1, 0, 0, 0, 1}, {kNaN, 0}, out));
    ASSERT_TRUE(reg::applyHomography({1, 0, 0, 0, 1, 0, 0, 0, -1}, {3, -4}, out));
    EXPECT_EQ(out.x, -3.0);
    EXPECT_EQ(out.y, 4.0);
}

TEST(HomographyMath, HartleyNormalisation) {
    EXPECT_EQ(reg::normalizePointsHartley({}), reg::kIdentityHomography);
    const reg::Homography t = reg::normalizePointsHartley({{1, 1}, {3, 1}, {3, 3}, {1, 3}});
    // Centroid (2, 2), mean distance sqrt(2): unit scale, centred.
    EXPECT_NEAR(t[0], 1.0, 1e-15);
    EXPECT_NEAR(t[2], -2.0, 1e-15);
    EXPECT_NEAR(t[5], -2.0, 1e-15);
    // Coincident points have a mean distance of 0, so there is no scale to derive. It stays 1,
    // which avoids a division by zero.
    const reg::Homography same = reg::normalizePointsHartley({{5, 5}, {5, 5}});
    EXPECT_EQ(same[0], 1.0);
}

TEST(HomographyFits, ExactFitsReproduceTheirModel) {
    // Rotation by 90 degrees and scale 2 from two pairs.
    reg::Homography h{};
    // The step (1, 0) between the sources becomes (0, 2) between the targets, which gives the
    // first column (0, 2), and the origin maps to (5, 5). Two pairs supply four equations for the
    // four unknowns of a similarity.
    ASSERT_TRUE(reg::fitSimilarityLeastSquares({{0, 0}, {1, 0}}, {{5, 5}, {5, 7}}, h));
    const reg::Homography expected{0, -2, 5, 2, 0, 5, 0, 0, 1};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(h[i], expected[i], 1e-12) << i;
    // Two equal source points have no spread, so neither rotation nor scale can be determined; a
    // single pair fails in the same way.
    EXPECT_FALSE(reg::fitSimilarityLeastSquares({{1, 1}, {1, 1}}, {{0, 0}, {1, 0}}, h));
    EXPECT_FALSE(reg::fitSimilarityLeastSquares({{1, 1}}, {{0, 0}}, h));

    const reg::Homography affine{1.1, 0.2, 30, -0.15, 0.9, -12, 0, 0, 1};
    std::vector<reg::PointD> source{{10, 20}, {900, 40}, {450, 700}, {60, 650}, {800, 800}};
    std::vector<reg::PointD> affineTarget, projectiveTarget;
    // Both target lists are exact images of the same five sources, so a correct fit leaves only
    // rounding error and the tolerances can be tight.
    for (const auto& p : source) {
        reg::PointD q;
        ASSERT_TRUE(reg::applyHomography(affine, p, q));
        affineTarget.push_back(q);
        ASSERT_TRUE(reg::applyHomography(kKnown, p, q));
        projectiveTarget.push_back(q);
    }
    ASSERT_TRUE(reg::fitAffineNormalized(source, affineTarget, h));
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(h[i], affine[i], 1e-9) << i;
    // Four pairs are the minimum, giving eight equations for eight degrees of freedom; three pairs
    // are refused below. The tolerance grows with the entry, so 12.5 may differ by 1.25e-8 while
    // 1.5e-5 gets a flat 1e-9.
    ASSERT_TRUE(reg::fitProjectiveDlt({source.begin(), source.begin() + 4}, {projectiveTarget.begin(), projectiveTarget.begin() + 4}, h));
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(h[i], kKnown[i], 1e-9 * std::max(1.0, std::fabs(kKnown[i]))) << i;
    EXPECT_FALSE(reg::fitProjectiveDlt({source.begin(), source.begin() + 3}, {projectiveTarget.begin(), projectiveTarget.begin() + 3}, h));
    EXPECT_FALSE(reg::fitAffineNormalized({{0, 0}, {1, 1}, {2, 2}}, {{0, 0}, {1, 1}, {2, 2}}, h));  // collinear
}

TEST(HomographyFits, LinearSolversPivotAndRefuseSingularSystems) {
    // Each row holds three coefficients and then the right-hand side: y = 2, x = 3 and 2z = 8. The
    // first pivot is 0, so elimination without a swap would divide by zero.
    std::array<std::array<double, 4>, 3> m{{{0, 1, 0, 2}, {1, 0, 0, 3}, {0, 0, 2, 8}}};
    std::array<double, 3> x{};
    ASSERT_TRUE(reg::solveLinear3x3(m, x));  // needs a row swap
    EXPECT_EQ(x, (std::array<double, 3>{3, 2, 4}));
    // The second row is twice the first, right-hand side included. The system has infinitely many
    // solutions rather than none, and is still refused.
    std::array<std::array<double, 4>, 3> singular{{{1, 2, 3, 1}, {2, 4, 6, 2}, {0, 0, 1, 1}}};
    EXPECT_FALSE(reg::solveLinear3x3(singular, x));
}

// Pairs of a known homography with a share of gross outliers.
struct Pairs {
    std::vector<reg::PointD> source, target;
};
Pairs noisyPairs(std::uint64_t seed, std::size_t n, double outlierShare, double noise) {
    // Each pair draws its position, then one number that decides whether it is an outlier, then
    // two more for the random target or the noise. Outliers are spread over the same 1000 x 800
    // area, so one may fall near its true place by chance.
    fx::Random random(seed);
    Pairs pairs;
    for (std::size_t i = 0; i < n; ++i) {
        const reg::PointD s{random.uniform() * 1000.0, random.uniform() * 800.0};
        reg::PointD t{};
        reg::applyHomography(kKnown, s, t);
        if (random.uniform() < outlierShare) {
            t = {random.uniform() * 1000.0, random.uniform() * 800.0};
        } else {
            t.x += noise * random.normal();
            t.y += noise * random.normal();
        }
        pairs.source.push_back(s);
        pairs.target.push_back(t);
    }
    return pairs;
}

TEST(RobustFit, RecoversAHomographyFromFortyPercentOutliers) {
    const Pairs pairs = noisyPairs(5, 300, 0.4, 0.0);
    // The last three arguments are the inlier tolerance in pixels, the iteration budget and the
    // seed.
    const reg::ProjectiveFit fit =
        reg::fitProjectiveModel(reg::ModelType::projective, pairs.source, pairs.target, 1.0, 25000, 77);
    ASSERT_TRUE(fit.ok);
    expectSameMapping(fit.homography, kKnown, 1e-6);
    // The mask and the count are reported separately and must agree. With 300 pairs and 40 %
    // outliers about 180 inliers are expected, and the bounds allow 20 either way.
    std::uint64_t bits = 0;
    for (bool b : fit.inliers) bits += b ? 1 : 0;
    EXPECT_EQ(bits, fit.inlierCount);
    EXPECT_GT(fit.inlierCount, 160u);
    EXPECT_LT(fit.inlierCount, 200u);
    // The pairs carry no noise, so what remains in the inlier errors is rounding.
    EXPECT_LT(fit.inlierErrorSum, 1e-12);

    const reg::ProjectiveFit again =
        reg::fitProjectiveModel(reg::ModelType::projective, pairs.source, pairs.target, 1.0, 25000, 77);
    // The same seed has to reproduce the fit bit for bit, hence exact comparison of the doubles
    // and of the mask.
    EXPECT_EQ(again.homography, fit.homography);
    EXPECT_EQ(again.inliers, fit.inliers);
}

// A stop that never says yes leaves the fit as it was; one that says yes
// ends the draws at the next ask, long before a budget of pure outliers (which
// never shrinks) is spent.
TEST(RobustFit, HearsItsStopBetweenDraws) {
    const Pairs pairs = noisyPairs(5, 300, 0.4, 0.0);
    const reg::ProjectiveFit plain =
        reg::fitProjectiveModel(reg::ModelType::projective, pairs.source, pairs.target, 1.0, 25000, 77);
    const std::function<bool()> never = [] { return false; };
    const reg::ProjectiveFit heard =
        reg::fitProjectiveModel(reg::ModelType::projective, pairs.source, pairs.target, 1.0, 25000, 77, &never);
    // Asking must not use up random draws or alter the search, otherwise the homography would
    // differ from the plain one.
    ASSERT_TRUE(heard.ok);
    EXPECT_EQ(heard.homography, plain.homography);
    EXPECT_EQ(heard.inliers, plain.inliers);

    const Pairs noise = noisyPairs(6, 300, 1.0, 0.0);
    for (const std::uint64_t yesAt : {1u, 3u}) {
        std::uint64_t asked = 0;
        // The counter rises before the comparison, so yesAt = 3 answers no, no, yes. Since asked
        // must end equal to yesAt, the fit may not ask again after a yes, and a stopped fit
        // reports ok as false.
        const std::function<bool()> stop = [&] { return ++asked >= yesAt; };
        const reg::ProjectiveFit stopped =
            reg::fitProjectiveModel(reg::ModelType::projective, noise.source, noise.target, 1.0, 25000, 77, &stop);
        EXPECT_FALSE(stopped.ok) << yesAt;
        EXPECT_EQ(asked, yesAt);
    }
}

TEST(RobustFit, SeedZeroAndRefusedInputs) {
    const Pairs pairs = noisyPairs(6, 80, 0.3, 0.3);
    // Few iterations, so the draws decide the result.
    const auto fitWith = [&](std::uint64_t seed) {
        return reg::fitProjectiveModel(reg::ModelType::affine, pairs.source, pairs.target, 1.0, 3, seed);
    };
    // Seed 0 selects the same sequence as this constant, so zero is a usable seed but not a
    // distinct one.
    EXPECT_EQ(fitWith(0).homography, fitWith(0x9E3779B97F4A7C15ULL).homography);
    // Refused in turn: a tolerance of zero, a NaN tolerance, no iterations, three pairs where a
    // projective model needs four, and lists of unequal length.
    EXPECT_FALSE(reg::fitProjectiveModel(reg::ModelType::affine, pairs.source, pairs.target, 0.0, 100, 1).ok);
    EXPECT_FALSE(reg::fitProjectiveModel(reg::ModelType::affine, pairs.source, pairs.target, kNaN, 100, 1).ok);
    EXPECT_FALSE(reg::fitProjectiveModel(reg::ModelType::affine, pairs.source, pairs.target, 1.0, 0, 1).ok);
    EXPECT_FALSE(reg::fitProjectiveModel(reg::ModelType::projective, {pairs.source.begin(), pairs.source.begin() + 3},
                                         {pairs.target.begin(), pairs.target.begin() + 3}, 1.0, 100, 1)
                     .ok);
    EXPECT_FALSE(reg::fitProjectiveModel(reg::ModelType::similarity, pairs.source, {}, 1.0, 100, 1).ok);
}

#ifdef VELMORA_OPENCV_REFERENCE
cv::Mat toMat(const std::vector<reg::PointD>& points) {
    // One column of two-channel doubles is a layout OpenCV reads as a list of 2-D points, and it
    // keeps full precision.
    cv::Mat m(static_cast<int>(points.size()), 1, CV_64FC2);
    for (std::size_t i = 0; i < points.size(); ++i) m.at<cv::Vec2d>(static_cast<int>(i)) = {points[i].x, points[i].y};
    return m;
}

// OpenCV as an outside reference: on clean matches with small noise, all
// least-squares estimates coincide to well within the noise.
TEST(RobustFit, AgreesWithOpenCvOnTheSameMatches) {
    const Pairs pairs = noisyPairs(8, 200, 0.0, 0.05);
    const reg::ProjectiveFit ours =
        reg::fitProjectiveModel(reg::ModelType::projective, pairs.source, pairs.target, 1.0, 25000, 3);
    ASSERT_TRUE(ours.ok);
    // Method 0 is least squares over all the points, with no outlier rejection. That suits these
    // pairs, which were drawn with an outlier share of 0.
    const cv::Mat theirs = cv::findHomography(toMat(pairs.source), toMat(pairs.target), 0);
    ASSERT_FALSE(theirs.empty());
    reg::Homography reference{};
    for (int i = 0; i < 9; ++i) reference[static_cast<std::size_t>(i)] = theirs.at<double>(i / 3, i % 3);
    expectSameMapping(ours.homography, reference, 0.02);

    const reg::Homography affine{1.1, 0.2, 30, -0.15, 0.9, -12, 0, 0, 1};
    Pairs affinePairs;
    fx::Random random(9);
    for (std::size_t i = 0; i < 200; ++i) {
        const reg::PointD s{random.uniform() * 1000.0, random.uniform() * 800.0};
        reg::PointD t{};
        reg::applyHomography(affine, s, t);
        affinePairs.source.push_back(s);
        affinePairs.target.push_back({t.x + 0.05 * random.normal(), t.y + 0.05 * random.normal()});
    }
    reg::Homography ourAffine{};
    ASSERT_TRUE(reg::fitAffineNormalized(affinePairs.source, affinePairs.target, ourAffine));
    std::vector<uchar> mask;
    // The threshold of 1.0 px is 20 times the noise per axis, so RANSAC should keep practically
    // every pair and then refine on the same data as our fit.
    const cv::Mat theirAffine = cv::estimateAffine2D(toMat(affinePairs.source), toMat(affinePairs.target), mask,
                                                     cv::RANSAC, 1.0, 2000, 0.999, 10);
    ASSERT_FALSE(theirAffine.empty());
    reg::Homography referenceAffine{};
    // OpenCV returns a 2 x 3 matrix. It fills the first six entries; the next two stay zero from
    // the initialisation, and the last is set to 1 to complete the homography.
    for (int i = 0; i < 6; ++i) referenceAffine[static_cast<std::size_t>(i)] = theirAffine.at<double>(i / 3, i % 3);
    referenceAffine[8] = 1.0;
    expectSameMapping(ourAffine, referenceAffine, 0.02);
}
#endif

TEST(Summaries, ResidualStatistics) {
    // The input is unsorted on purpose. The rms is sqrt((16 + 9) / 2), and percentiles interpolate
    // linearly between the sorted values: p90 is 3 + 0.9 * 1 = 3.9.
    const reg::ResidualStatistics two = reg::computeResidualStatistics({4.0, 3.0});
    EXPECT_EQ(two.count, 2u);
    EXPECT_DOUBLE_EQ(two.rms, std::sqrt(12.5));
    EXPECT_DOUBLE_EQ(two.p50, 3.5);
    EXPECT_DOUBLE_EQ(two.p90, 3.9);
    EXPECT_DOUBLE_EQ(two.max, 4.0);
    // Non-finite values are dropped before counting, so a list without a finite value gives zeros
    // instead of NaN.
    const reg::ResidualStatistics none = reg::computeResidualStatistics({kNaN, std::numeric_limits<double>::infinity()});
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.rms, 0.0);
    EXPECT_EQ(none.max, 0.0);
    const reg::ResidualStatistics mixed = reg::computeResidualStatistics({kNaN, 2.0});
    EXPECT_EQ(mixed.count, 1u);
    EXPECT_EQ(mixed.p99, 2.0);
    EXPECT_EQ(reg::percentileOfSorted({}, 0.5), 0.0);
    // A fraction above 1 is clamped and returns the last value, not an element past the end.
    EXPECT_EQ(reg::percentileOfSorted({1.0, 2.0}, 7.0), 2.0);
}

TEST(Summaries, ConvexHullCoverage) {
    // Coverage is hull area over image area, here 100 / 10000. Point sets without area and an
    // image of zero width give 0.
    EXPECT_DOUBLE_EQ(reg::convexHullCoverage({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 100, 100), 0.01);
    // Interior, repeated and collinear points do not change the hull.
    EXPECT_DOUBLE_EQ(reg::convexHullCoverage({{5, 5}, {0, 0}, {10, 0}, {5, 0}, {10, 10}, {0, 10}, {0, 0}}, 100, 100),
                     0.01);
    EXPECT_EQ(reg::convexHullCoverage({{0, 0}, {1, 1}, {2, 2}}, 100, 100), 0.0);
    EXPECT_EQ(reg::convexHullCoverage({{3, 3}, {3, 3}, {3, 3}, {3, 3}}, 100, 100), 0.0);
    EXPECT_EQ(reg::convexHullCoverage({{0, 0}, {10, 0}, {10, 10}}, 0, 100), 0.0);
    // The triangle has an area of 200 on an image of 100, so callers must expect values above 1.
    EXPECT_DOUBLE_EQ(reg::convexHullCoverage({{0, 0}, {20, 0}, {0, 20}}, 10, 10), 2.0);  // not clamped
}

}  // namespace
