/*
 * Exercises three ways of fitting a distortion grid to match residuals, and the operations that
 * combine, resample and apply such grids. Synthetic matches are drawn from a known quadratic
 * field, optionally spoiled by outliers; the fitted nodes are then compared with that same field,
 * so the error is known exactly. Further tests probe the limits at which a fit is refused, which
 * shows as a grid that is not enabled, and the small algebra helpers beneath the polynomial fit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "fixtures/random.h"
#include "registration/ddc_model.h"
#include "fixtures/numbers.h"

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;

namespace {

using velmora::fixtures::kNaN;
constexpr std::uint64_t kWidth = 3000;
constexpr std::uint64_t kHeight = 2000;

// A smooth distortion: a quadratic in coordinates normalised to [-1, 1].
void smoothField(double x, double y, double& dx, double& dy) {
    // Dividing by the size minus one puts the first and last pixel centres exactly at -1 and 1.
    const double u = 2.0 * x / (kWidth - 1) - 1.0;
    const double v = 2.0 * y / (kHeight - 1) - 1.0;
    dx = 0.8 * u * u - 0.3 * v + 0.2 * u * v;
    dy = -0.5 * v * v + 0.4 * u + 0.1;
}

std::vector<reg::MatchResidual> residualRecords(std::uint64_t seed, std::size_t count, double outlierShare) {
    // A fixed seed makes the records repeatable. An outlier consumes one extra draw, so lists with
    // different outlier shares stop sharing positions after the first outlier.
    fx::Random random(seed);
    std::vector<reg::MatchResidual> records;
    for (std::size_t i = 0; i < count; ++i) {
        reg::MatchResidual r;
        r.role = reg::kRoleEstimation;
        r.sourceX = random.uniform() * (kWidth - 1);
        r.sourceY = random.uniform() * (kHeight - 1);
        smoothField(r.sourceX, r.sourceY, r.dx, r.dy);
        if (random.uniform() < outlierShare) {
            // The shift is lopsided: with draws from 0 to 1 it adds -10 to 30 px in x and always
            // -15 px in y, so outliers cannot cancel each other in a plain average.
            r.dx += 20.0 * (2.0 * random.uniform() - 1.0) + 10.0;
            r.dy -= 15.0;
        }
        r.predictedX = r.sourceX;  // H = identity, so reference = source + residual
        r.predictedY = r.sourceY;
        r.referenceX = r.predictedX + r.dx;
        r.referenceY = r.predictedY + r.dy;
        // Taken after the outlier shift so that the length agrees with dx and dy.
        r.distance = std::hypot(r.dx, r.dy);
        records.push_back(r);
    }
    return records;
}

// Distances between model and field at the nodes at least `margin` of the
// lattice away from the border, ascending.
std::vector<double> nodeErrors(const reg::DdcModel& model, std::uint64_t margin) {
    const reg::DdcGrid& g = model.grid;
    std::vector<double> errors;
    // Adding the margin on the left avoids the wrap-around that rows - margin would suffer in
    // unsigned arithmetic when the margin is larger.
    for (std::uint64_t j = margin; j + margin < g.rows; ++j) {
        for (std::uint64_t i = margin; i + margin < g.cols; ++i) {
            // The outer nodes sit on the border pixel centres: index 0 maps to 0 and cols - 1 to
            // width - 1. At least two columns and two rows are needed, or this divides by zero.
            const double x = (static_cast<double>(g.width) - 1.0) * static_cast<double>(i) / static_cast<double>(g.cols - 1);
            const double y = (static_cast<double>(g.height) - 1.0) * static_cast<double>(j) / static_cast<double>(g.rows - 1);
            double dx = 0.0, dy = 0.0;
            smoothField(x, y, dx, dy);
            const std::size_t k = j * g.cols + i;
            errors.push_back(std::hypot(g.dx[k] - dx, g.dy[k] - dy));
        }
    }
    std::sort(errors.begin(), errors.end());
    return errors;
}

// Worst error, the last of the ascending list. The margin must leave at least one node, since
// back() on an empty vector is undefined; a 15 x 11 grid with margin 2 leaves 11 x 7.
double nodeError(const reg::DdcModel& model, std::uint64_t margin) { return nodeErrors(model, margin).back(); }
double medianNodeError(const reg::DdcModel& model, std::uint64_t margin) {
    const std::vector<double> errors = nodeErrors(model, margin);
    return errors[errors.size() / 2];
}

TEST(DdcFitters, ReproduceASmoothFieldAlsoWithOutliers) {
    for (double outliers : {0.0, 0.1}) {
        const auto records = residualRecords(3, 3000, outliers);
        const reg::DdcModel polynomial = reg::fitRobustPolynomial(records, kWidth, kHeight, 2, 21, 17);
        ASSERT_TRUE(polynomial.grid.enabled) << outliers;
        EXPECT_EQ(polynomial.kind, "robust-polynomial");
        EXPECT_EQ(polynomial.degree, 2u);
        // The field is itself of degree 2, so without outliers only rounding remains; with a tenth
        // of the matches spoiled, 0.05 px is allowed.
        EXPECT_LT(nodeError(polynomial, 0), outliers == 0.0 ? 1e-6 : 0.05) << outliers;

        const reg::DdcModel compact = reg::fitCompactLocalGrid(records, kWidth, kHeight, 0.05);
        ASSERT_TRUE(compact.grid.enabled) << outliers;
        EXPECT_EQ(compact.kind, "compact-local-grid");
        EXPECT_EQ(compact.grid.cols, 41u);
        EXPECT_EQ(compact.grid.rows, 33u);
        // One reweighting pass only damps gross outliers (25 px here) and one
        // right next to a node can still pull it: with outliers the typical node
        // keeps within a quarter pixel.
        if (outliers == 0.0) {
            // Two rings of nodes are left out, because nodes at the border have matches on one
            // side only.
            EXPECT_LT(nodeError(compact, 2), 0.05);
        } else {
            EXPECT_LT(medianNodeError(compact, 2), 0.25);
        }

        const reg::DdcModel weighted = reg::fitLocallyWeightedGrid(records, kWidth, kHeight, 15, 11, 0.007);
        ASSERT_TRUE(weighted.grid.enabled) << outliers;
        EXPECT_EQ(weighted.kind, "locally-weighted-grid");
        // A single inverse-distance pass is biased towards the mean by its long
        // kernel tail (about 0.09 px here on a field of up to 1.3 px); the boosted
        // fit removes that bias.
        EXPECT_LT(nodeError(weighted, 2), 0.15) << outliers;
        // A tolerance of 0 demands that the stored maximum equals the longest node shift
        // recomputed here.
        EXPECT_NEAR(weighted.maxNodeShift, [&] {
            double m = 0.0;
            for (std::size_t k = 0; k < weighted.grid.dx.size(); ++k) m = std::max(m, std::hypot(weighted.grid.dx[k], weighted.grid.dy[k]));
            return m;
        }(), 0.0);
    }
}

TEST(DdcFitters, RefuseTooLittleOrOutOfRangeInput) {
    const auto records = residualRecords(4, 200, 0.0);
    // The locally weighted fit needs 24 records: 23 are refused and 24 accepted.
    const std::vector<reg::MatchResidual> few(records.begin(), records.begin() + 23);
    EXPECT_FALSE(reg::fitLocallyWeightedGrid(few, kWidth, kHeight, 5, 4, 0.05).grid.enabled);
    std::vector<reg::MatchResidual> twentyFour(records.begin(), records.begin() + 24);
    EXPECT_TRUE(reg::fitLocallyWeightedGrid(twentyFour, kWidth, kHeight, 5, 4, 0.05).grid.enabled);
    // One infinite distance leaves only 23 finite records, and the fit is refused again.
    twentyFour[5].distance = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(reg::fitLocallyWeightedGrid(twentyFour, kWidth, kHeight, 5, 4, 0.05).grid.enabled);

    // These fractions lie just outside 0.01 and 0.15.
    EXPECT_FALSE(reg::fitCompactLocalGrid(records, kWidth, kHeight, 0.0099).grid.enabled);
    EXPECT_FALSE(reg::fitCompactLocalGrid(records, kWidth, kHeight, 0.1501).grid.enabled);
    // The 2.5 px match 0.05 of the 50 px diagonal of a 40 x 30 image.
    EXPECT_FALSE(reg::fitCompactLocalGrid(records, 40, 30, 0.05).grid.enabled);  // R = 2.5 px
    std::vector<reg::MatchResidual> corner = residualRecords(5, 200, 0.0);
    // Squeezes all matches into a corner of about 150 x 100 px, leaving most of the lattice
    // without data.
    for (auto& r : corner) {
        r.sourceX *= 0.05;
        r.sourceY *= 0.05;
    }
    EXPECT_FALSE(reg::fitCompactLocalGrid(corner, kWidth, kHeight, 0.02).grid.enabled);  // too few filled nodes

    // Degrees 1 and 7 are refused, while 2 and 6 are accepted below.
    EXPECT_FALSE(reg::fitRobustPolynomial(records, kWidth, kHeight, 1, 21, 17).grid.enabled);
    EXPECT_FALSE(reg::fitRobustPolynomial(records, kWidth, kHeight, 7, 21, 17).grid.enabled);
    // The least number of records is three per polynomial term. Degree d has (d + 1)(d + 2) / 2
    // terms: 6 for degree 2, hence 18 records, and 28 for degree 6, hence 84.
    const std::vector<reg::MatchResidual> r17(records.begin(), records.begin() + 17);
    const std::vector<reg::MatchResidual> r18(records.begin(), records.begin() + 18);
    EXPECT_FALSE(reg::fitRobustPolynomial(r17, kWidth, kHeight, 2, 21, 17).grid.enabled);
    EXPECT_TRUE(reg::fitRobustPolynomial(r18, kWidth, kHeight, 2, 21, 17).grid.enabled);
    const std::vector<reg::MatchResidual> r83(records.begin(), records.begin() + 83);
    const std::vector<reg::MatchResidual> r84(records.begin(), records.begin() + 84);
    EXPECT_FALSE(reg::fitRobustPolynomial(r83, kWidth, kHeight, 6, 21, 17).grid.enabled);
    EXPECT_TRUE(reg::fitRobustPolynomial(r84, kWidth, kHeight, 6, 21, 17).grid.enabled);
}

TEST(DdcModelOps, CombineResampleApply) {
    const auto records = residualRecords(6, 500, 0.0);
    const reg::DdcModel base = reg::fitRobustPolynomial(records, kWidth, kHeight, 2, 21, 17);
    ASSERT_TRUE(base.grid.enabled);

    // The copy keeps the base's maxNodeShift, so the 0 expected after combining can only come from
    // a fresh computation over the summed nodes.
    reg::DdcModel negated = base;
    for (double& v : negated.grid.dx) v = -v;
    for (double& v : negated.grid.dy) v = -v;
    const reg::DdcModel zero = reg::combineDdcModels(base, negated, 1.0);
    ASSERT_TRUE(zero.grid.enabled);
    EXPECT_EQ(zero.maxNodeShift, 0.0);
    EXPECT_EQ(zero.kind, base.kind);
    // The weight of the second model must be above zero and not NaN, and both grids must have the
    // same number of nodes, which 21 x 17 and 31 x 25 do not.
    EXPECT_FALSE(reg::combineDdcModels(base, negated, 0.0).grid.enabled);
    EXPECT_FALSE(reg::combineDdcModels(base, negated, -1.0).grid.enabled);
    EXPECT_FALSE(reg::combineDdcModels(base, negated, kNaN).grid.enabled);
    EXPECT_FALSE(reg::combineDdcModels(base, reg::resampleDdcModel(base, 31, 25), 1.0).grid.enabled);

    const reg::DdcModel fine = reg::resampleDdcModel(base, 31, 25);
    ASSERT_TRUE(fine.grid.enabled);
    EXPECT_EQ(fine.kind, base.kind);
    EXPECT_EQ(fine.minJacobianDet, 0.0);
    // The bound leaves room: nodes are 0.1 apart in u, so the 0.8 u² term is off by at most 0.8 *
    // 0.01 / 4 = 0.002 px, and the v² term by about as much.
    EXPECT_LT(nodeError(fine, 0), 0.01);  // bilinear between 21 x 17 nodes of a quadratic
    EXPECT_FALSE(reg::resampleDdcModel(reg::DdcModel{}, 31, 25).grid.enabled);

    // Applying the model removes the residuals it describes; the input stays as it was.
    const auto corrected = reg::applyResidualModel(records, base);
    ASSERT_EQ(corrected.size(), records.size());
    double worst = 0.0;
    for (const auto& r : corrected) worst = std::max(worst, r.distance);
    EXPECT_LT(worst, 0.02);
    EXPECT_GT(records[0].distance, 0.02);
    // A default model has no enabled grid, and applying it leaves the distances alone.
    const auto unchanged = reg::applyResidualModel(records, reg::DdcModel{});
    EXPECT_EQ(unchanged[3].distance, records[3].distance);
}

TEST(DdcModelOps, NormalEquationsAndTerms) {
    std::vector<double> terms;
    // Terms come by rising total degree and, within one degree, from the pure power of the second
    // coordinate to that of the first: for 2 and 3 the second degree reads 9, 6, 4. Degree 3 gives
    // 4 * 5 / 2 = 10 terms.
    EXPECT_EQ(reg::polynomialTerms(2.0, 3.0, 3, terms), 10u);
    EXPECT_EQ(terms, (std::vector<double>{1, 3, 2, 9, 6, 4, 27, 18, 12, 8}));
    std::vector<double> x, y;
    // The matrix is stored row by row and solved for two right-hand sides at once. The rows say 2b
    // = 4 and a + b = 3, so x is {1, 2}; the zero in the first pivot position is what forces the
    // swap.
    ASSERT_TRUE(reg::solveNormalEquations({0, 2, 1, 1}, {4, 3}, {2, 2}, x, y));  // needs a row swap
    EXPECT_EQ(x, (std::vector<double>{1, 2}));
    EXPECT_EQ(y, (std::vector<double>{1, 1}));
    // The second row is twice the first, so the matrix is singular and refused although the
    // right-hand sides are consistent.
    EXPECT_FALSE(reg::solveNormalEquations({1, 2, 2, 4}, {1, 2}, {1, 2}, x, y));
    // Right-hand sides that do not match the matrix size are refused as well.
    EXPECT_FALSE(reg::solveNormalEquations({1}, {}, {}, x, y));
    reg::MatchResidual r;
    r.sourceX = 2999.9;
    r.sourceY = 0.0;
    // The results fit cells numbered row by row, twelve to a row: 2999.9 * 12 / 3000 is just under
    // 12, so the cell is 11, the last of the first row.
    EXPECT_EQ(reg::polynomialBalanceCell(r, kWidth, kHeight), 11u);
    // Converting NaN or 1e300 straight to an integer is undefined in C++, so such input needs a
    // defined cell. 108 = 9 * 12 + 0 puts NaN in the first column and the huge value in row 9.
    r.sourceX = kNaN;
    r.sourceY = 1e300;
    EXPECT_EQ(reg::polynomialBalanceCell(r, kWidth, kHeight), 108u);
}

}  // namespace
