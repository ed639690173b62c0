/*
 * Checks the residual grid, a lattice of dx and dy offsets that corrects what an affine leaves
 * over, from its text form to its fitting. Early tests cover writing, parsing, sampling, adding
 * and remapping. Matching then pairs predicted source stars with reference stars, and a plain full
 * scan serves as the yardstick. The last tests feed matched stars or ready-made residual samples
 * to the fitting functions and compare the grid with the field that produced the data. A grid that
 * fails isResidualGridValid is the common answer for bad text, bad sizes, too few samples or
 * nothing worth modelling.
 */
#include "stacking/residual_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/random.h"

namespace {

using velmora::fixtures::Random;
using velmora::registration::ResidualSample;
using velmora::registration::Solution;
using velmora::stacking::addResidualGrids;
using velmora::stacking::Affine;
using velmora::stacking::fitResidualGridFromMatches;
using velmora::stacking::fitResidualPolynomial;
using velmora::stacking::isResidualGridValid;
using velmora::stacking::matchStarsUnderTransform;
using velmora::stacking::parseResidualGrid;
using velmora::stacking::remapResidualGrid;
using velmora::stacking::ResidualGrid;
using velmora::stacking::sampleResidualGrid;
using velmora::stacking::selectResidualModel;
using velmora::stacking::serializeResidualGrid;
using velmora::stardetection::StarRecord;

constexpr Affine kIdentity{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};

// The reference is 20 wider and 10 higher than the source, so a mix-up of the two sizes cannot go
// unnoticed. Nodes are stored row by row: column i of row j is at j * columns + i.
ResidualGrid makeGrid(std::uint64_t width, std::uint64_t height, std::uint64_t columns, std::uint64_t rows,
                      std::uint64_t seed) {
    ResidualGrid grid;
    grid.sourceWidth = width;
    grid.sourceHeight = height;
    grid.referenceWidth = width + 20;
    grid.referenceHeight = height + 10;
    grid.columns = columns;
    grid.rows = rows;
    Random random(seed);
    for (std::uint64_t k = 0; k < columns * rows; ++k) {
        grid.dx.push_back(3.0 * random.normal());
        grid.dy.push_back(3.0 * random.normal());
    }
    return grid;
}

StarRecord star(double x, double y) {
    StarRecord s;
    s.x = x;
    s.y = y;
    return s;
}

// A smooth field of a few pixels, like lens distortion plus refraction.
std::pair<double, double> distortion(double x, double y) {
    // u and v run from -0.5 to 0.5 over a 2000 x 1500 frame. In the far corner both are 0.5 and r2
    // is 0.5, which gives offsets of 2.7 in x and 2.425 in y. That stays well inside the matching
    // tolerance of 8 used by the fits below.
    const double u = x / 1999.0 - 0.5;
    const double v = y / 1499.0 - 0.5;
    const double r2 = u * u + v * v;
    return {2.5 * u * r2 * 4.0 + 0.4 * v, 2.5 * v * r2 * 4.0 - 0.3 * u * u};
}

TEST(ResidualGridText, WritesTheDocumentedLineAndReadsItBack) {
    ResidualGrid grid;
    grid.sourceWidth = 100;
    grid.sourceHeight = 80;
    grid.referenceWidth = 120;
    grid.referenceHeight = 90;
    grid.columns = 2;
    grid.rows = 2;
    // Values that binary floating point holds exactly, so the expected text can be compared letter
    // by letter. The text lists source size, reference size, columns and rows, then one dx,dy pair
    // per node.
    grid.dx = {0.0, 0.5, -1.25, 2.0};
    grid.dy = {0.0, 0.0, 0.0, 0.0};
    EXPECT_EQ(serializeResidualGrid(grid), "DDC1;100;80;120;90;2;2;0,0;0.5,0;-1.25,0;2,0");

    const ResidualGrid random = makeGrid(6000, 4000, 17, 13, 4);
    const ResidualGrid back = parseResidualGrid(serializeResidualGrid(random));
    ASSERT_TRUE(isResidualGridValid(back));
    EXPECT_EQ(back.sourceWidth, 6000U);
    EXPECT_EQ(back.referenceHeight, 4010U);
    EXPECT_EQ(back.columns, 17U);
    EXPECT_EQ(back.rows, 13U);
    for (std::size_t k = 0; k < random.dx.size(); ++k) {
        // The text carries a limited number of digits, so a random value comes back close but not
        // identical. The bound is relative to the value itself: an offset of 3 px may be off by
        // 3e-8.
        EXPECT_NEAR(back.dx[k], random.dx[k], 1e-8 * std::fabs(random.dx[k]));
        EXPECT_NEAR(back.dy[k], random.dy[k], 1e-8 * std::fabs(random.dy[k]));
    }
    // An empty grid is written as an empty text, which materializeRegistration in turn reads as
    // having no grid.
    EXPECT_EQ(serializeResidualGrid(ResidualGrid{}), "");
}

TEST(ResidualGridText, RefusesMalformedTexts) {
    const std::string good = "DDC1;100;80;120;90;2;2;0,0;0.5,0;-1.25,0;2,0";
    // The cases below are mostly this text with one thing changed. It must parse first, otherwise
    // their refusal would prove nothing.
    ASSERT_TRUE(isResidualGridValid(parseResidualGrid(good)));
    // Some cases are built so that only one check can catch them. A 1 x 4 grid has the right
    // number of nodes, four, so only the lower limit on columns refuses it. 4294967296 is 2^32,
    // and its square wraps to 0 in 64 bits, so a node count taken without an overflow check would
    // come out as 0.
    const struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"no semicolon", "DDC1"},
        {"another version", "DDC2;100;80;120;90;2;2;0,0;0.5,0;-1.25,0;2,0"},
        {"leading blank", " " + good},
        {"one node too many", good + ";1,1"},
        {"one node too few", "DDC1;100;80;120;90;2;2;0,0;0.5,0;-1.25,0"},
        {"node without comma", "DDC1;100;80;120;90;2;2;0,0;0.5;-1.25,0;2,0"},
        {"empty dx", "DDC1;100;80;120;90;2;2;0,0;,0;-1.25,0;2,0"},
        {"empty node", "DDC1;100;80;120;90;2;2;0,0;;-1.25,0;2,0"},
        {"letters for dy", "DDC1;100;80;120;90;2;2;0,0;0.5,x;-1.25,0;2,0"},
        {"columns below 2", "DDC1;100;80;120;90;1;4;0,0;0.5,0;-1.25,0;2,0"},
        {"source below 2", "DDC1;1;80;120;90;2;2;0,0;0.5,0;-1.25,0;2,0"},
        {"negative size", "DDC1;-100;80;120;90;2;2;0,0;0.5,0;-1.25,0;2,0"},
        {"size out of range", "DDC1;99999999999999999999;80;120;90;2;2;0,0;0.5,0;-1.25,0;2,0"},
        {"nodes overflow", "DDC1;100;80;120;90;4294967296;4294967296;0,0"},
        {"NaN node", "DDC1;100;80;120;90;2;2;0,0;nan,0;-1.25,0;2,0"},
        {"infinite node", "DDC1;100;80;120;90;2;2;0,0;0.5,inf;-1.25,0;2,0"},
        {"node out of range", "DDC1;100;80;120;90;2;2;0,0;1e999,0;-1.25,0;2,0"},
        {"too few fields", "DDC1;100;80;120;90;2;2"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        const ResidualGrid grid = parseResidualGrid(c.text);
        EXPECT_FALSE(isResidualGridValid(grid)) << c.why;
        // A refused text must leave nothing half filled: a caller that looks at the fields and
        // skips the validity check still sees an empty grid.
        EXPECT_TRUE(grid.dx.empty() && grid.columns == 0) << c.why;
    }
}

TEST(ResidualGridText, ReadsNumbersLikeTheCLibrary) {
    // As with strtoull and strtod, leading blanks and a plus sign are skipped and reading stops at
    // the first character that does not fit, so 100abc is 100 and 1.5abc is 1.5. A field without a
    // single digit, like the x among the refused texts, is still an error. The leniency covers
    // numbers only; a blank before the tag is refused.
    const ResidualGrid grid = parseResidualGrid("DDC1;100abc; 80;+120;90;2;2;0,0;1.5abc,2;-1.25,0;2,0;");
    ASSERT_TRUE(isResidualGridValid(grid));  // a final ';' adds no field
    EXPECT_EQ(grid.sourceWidth, 100U);
    EXPECT_EQ(grid.sourceHeight, 80U);
    EXPECT_EQ(grid.referenceWidth, 120U);
    EXPECT_EQ(grid.dx[1], 1.5);
    EXPECT_EQ(grid.dy[1], 2.0);
}

TEST(ResidualGridSampling, InterpolatesNodesAndClampsOutside) {
    const ResidualGrid grid = makeGrid(101, 81, 5, 4, 9);
    for (std::uint64_t j = 0; j < 4; ++j) {
        for (std::uint64_t i = 0; i < 5; ++i) {
            // The nodes span the pixel centres from 0 to size - 1. With a width of 101 and five
            // columns they sit at 0, 25, 50, 75 and 100; the four rows are 80/3 px apart.
            const auto [dx, dy] = sampleResidualGrid(grid, 100.0 * static_cast<double>(i) / 4.0,
                                                     80.0 * static_cast<double>(j) / 3.0);
            // Exact equality is intended: on a node the neighbours must have weight 0 and add
            // nothing, not even a rounding error.
            EXPECT_EQ(dx, grid.dx[j * 5 + i]);
            EXPECT_EQ(dy, grid.dy[j * 5 + i]);
        }
    }
    EXPECT_EQ(sampleResidualGrid(grid, -50.0, -50.0), std::make_pair(grid.dx[0], grid.dy[0]));
    // Far outside, the value of the nearest border node holds and nothing is extrapolated. Node 19
    // is the last one, 3 * 5 + 4.
    EXPECT_EQ(sampleResidualGrid(grid, 1e9, 1e9), std::make_pair(grid.dx[19], grid.dy[19]));
    const auto [midX, midY] = sampleResidualGrid(grid, 12.5, 0.0);  // half-way between nodes 0 and 1
    EXPECT_NEAR(midX, 0.5 * (grid.dx[0] + grid.dx[1]), 1e-12);
    EXPECT_NEAR(midY, 0.5 * (grid.dy[0] + grid.dy[1]), 1e-12);
    // A position that is not a number has no nearest node, so the correction is zero and no NaN is
    // passed on. An empty grid answers in the same way, which lets callers sample without testing
    // for a grid first.
    EXPECT_EQ(sampleResidualGrid(grid, std::nan(""), 3.0), std::make_pair(0.0, 0.0));
    EXPECT_EQ(sampleResidualGrid(ResidualGrid{}, 3.0, 3.0), std::make_pair(0.0, 0.0));
}

TEST(ResidualGridAlgebra, AddsOnTheFinerLatticeAndRemapsThroughAnAffine) {
    const ResidualGrid coarse = makeGrid(400, 300, 5, 4, 1);
    // 17 x 13 nodes against 5 x 4 over the same frame; the sum has to take the denser lattice, or
    // the detail of this grid would be lost.
    const ResidualGrid fine = makeGrid(400, 300, 17, 13, 2);
    const ResidualGrid sum = addResidualGrids(coarse, fine);
    ASSERT_TRUE(isResidualGridValid(sum));
    EXPECT_EQ(sum.columns, 17U);
    EXPECT_EQ(sum.rows, 13U);
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {137.5, 51.0}, {399.0, 299.0}, {250.0, 187.5}}) {
        const auto [sx, sy] = sampleResidualGrid(sum, x, y);
        const auto [ax, ay] = sampleResidualGrid(coarse, x, y);
        const auto [bx, by] = sampleResidualGrid(fine, x, y);
        // Exact at the fine nodes; elsewhere the coarse part is re-interpolated.
        EXPECT_NEAR(sx, ax + bx, 0.5);
        EXPECT_NEAR(sy, ay + by, 0.5);
    }
    const auto [cornerX, cornerY] = sampleResidualGrid(sum, 399.0, 299.0);
    // The far corner is the last node of both lattices, so no interpolation comes in and the sum
    // must hold up to rounding.
    EXPECT_DOUBLE_EQ(cornerX, coarse.dx.back() + fine.dx.back());
    EXPECT_DOUBLE_EQ(cornerY, coarse.dy.back() + fine.dy.back());
    // Grids for different source sizes cannot be added; the first operand comes back unchanged. An
    // empty operand on either side gives back the other one.
    EXPECT_EQ(addResidualGrids(coarse, makeGrid(500, 300, 5, 4, 3)).dx, coarse.dx);
    EXPECT_EQ(addResidualGrids(ResidualGrid{}, fine).dx, fine.dx);
    EXPECT_EQ(addResidualGrids(fine, ResidualGrid{}).dx, fine.dx);

    // A Light half the size reaching the grid's frame through a 2x scale and shift.
    const Affine anchor{2.0, 0.0, 0.0, 2.0, 10.0, 5.0};
    // The affine leads from the new source frame into the frame of the old grid, so the new grid
    // at p must equal the old one at anchor(p). The source size becomes 190 x 140 while the
    // reference size is carried over.
    const ResidualGrid remapped = remapResidualGrid(fine, anchor, 190, 140);
    ASSERT_TRUE(isResidualGridValid(remapped));
    EXPECT_EQ(remapped.sourceWidth, 190U);
    EXPECT_EQ(remapped.referenceWidth, fine.referenceWidth);
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {189.0, 139.0}}) {
        // The frame corners are nodes of the new lattice, so they can be compared exactly. The far
        // one, (189, 139), maps to (388, 283), still inside the old 400 x 300 frame, so clamping
        // plays no part.
        EXPECT_EQ(sampleResidualGrid(remapped, x, y), sampleResidualGrid(fine, 2.0 * x + 10.0, 2.0 * y + 5.0));
    }
    // A non-finite affine and a width below 2 both give an invalid grid and do not throw.
    EXPECT_FALSE(isResidualGridValid(remapResidualGrid(fine, {1.0, 0.0, 0.0, 1.0, std::nan(""), 0.0}, 190, 140)));
    EXPECT_FALSE(isResidualGridValid(remapResidualGrid(fine, anchor, 1, 140)));
}

TEST(TransformMatching, PairsEachReferenceStarWithItsNearestSourceStar) {
    const std::vector<StarRecord> reference{star(10, 10), star(50, 50), star(90, 90)};
    // Predicted through a +1 shift: 10.5 -> 11.5 (1.5 from star 0), 9.2 -> 10.2
    // (0.2 from star 0, wins), 46 -> 47 (exactly 3 from star 1: no match at a
    // tolerance of 3), 88.9 -> 89.9 (0.1 from star 2).
    const std::vector<StarRecord> source{star(10.5, 9), star(9.2, 9), star(46, 49), star(88.9, 89)};
    // A null grid means that the affine alone predicts the positions.
    const auto matches = matchStarsUnderTransform(reference, source, {1, 0, 0, 1, 1, 1}, nullptr, 3.0);
    // Each reference star appears at most once, and the result is ordered by reference index.
    // Source star 0 also falls within reach of reference star 0 but loses it to the nearer source
    // star 1.
    ASSERT_EQ(matches.size(), 2U);
    EXPECT_EQ(matches[0].referenceIndex, 0U);
    EXPECT_EQ(matches[0].sourceIndex, 1U);
    EXPECT_NEAR(matches[0].distance, 0.2, 1e-12);
    EXPECT_EQ(matches[1].referenceIndex, 2U);
    EXPECT_EQ(matches[1].sourceIndex, 3U);
    // A grid moves the predictions: +3 in x everywhere brings star 2 onto star 1.
    ResidualGrid shift = makeGrid(100, 100, 2, 2, 1);
    shift.dx.assign(4, 3.0);
    shift.dy.assign(4, 0.0);
    // Source star 2 is now predicted at 47 + 3 = 50, right on reference star 1. Source star 1
    // moves to 13.2, which is 3.2 from reference star 0 and beyond the tolerance, so the first
    // match belongs to reference star 1.
    const auto shifted = matchStarsUnderTransform(reference, source, {1, 0, 0, 1, 1, 1}, &shift, 3.0);
    ASSERT_FALSE(shifted.empty());
    EXPECT_EQ(shifted[0].referenceIndex, 1U);
    EXPECT_EQ(shifted[0].sourceIndex, 2U);
    EXPECT_NEAR(shifted[0].distance, 0.0, 1e-12);
}

// The lookup visits only the reference stars near each prediction; it must pair
// exactly as a scan over every reference star does, down to which of two
// equally near stars wins and what lies exactly at the tolerance.
TEST(TransformMatching, NearbyLookupPairsAsAFullScanDoes) {
    const auto fullScan = [](const std::vector<StarRecord>& reference, const std::vector<StarRecord>& source,
                             const Affine& m, double tolerance) {
        std::vector<velmora::stacking::TransformMatch> nearest(reference.size());
        std::vector<bool> owned(reference.size(), false);
        for (std::size_t s = 0; s < source.size(); ++s) {
            const double px = m[0] * source[s].x + m[1] * source[s].y + m[4];
            const double py = m[2] * source[s].x + m[3] * source[s].y + m[5];
            // Starting from the tolerance with a strict comparison means that a star at exactly
            // this distance is not a match, and that a tolerance of 0 matches nothing.
            double best = tolerance;
            // One past the last index stands for no star found.
            std::size_t chosen = reference.size();
            for (std::size_t r = 0; r < reference.size(); ++r) {
                const double d = std::hypot(reference[r].x - px, reference[r].y - py);
                // Of two equally near reference stars the one with the lower index stays. A NaN
                // distance compares false, so broken stars are passed over without a special case.
                if (d < best) {
                    best = d;
                    chosen = r;
                }
            }
            // A later source star takes over a reference star only when it is strictly nearer, so
            // on a tie the earlier source star keeps it. The loser is dropped and does not try its
            // second nearest.
            if (chosen == reference.size() || (owned[chosen] && !(best < nearest[chosen].distance))) continue;
            owned[chosen] = true;
            nearest[chosen] = {chosen, s, px, py, best};
        }
        std::vector<velmora::stacking::TransformMatch> matches;
        // Walking the reference stars in order gives the result the order that the tested function
        // has to show too.
        for (std::size_t r = 0; r < reference.size(); ++r) {
            if (owned[r]) matches.push_back(nearest[r]);
        }
        return matches;
    };
    Random random(17);
    std::vector<StarRecord> scattered;
    for (int i = 0; i < 700; ++i) scattered.push_back(star(3000.0 * random.uniform(), 2000.0 * random.uniform()));
    std::vector<StarRecord> lattice;  // whole-pixel spacing: many distances equal, some equal to the tolerance
    for (int y = 0; y < 20; ++y) {
        // Shifted by 1 px onto itself, each prediction falls midway between two columns: star 5 of
        // the first row goes to x = 11, which is 1 from both 10 and 12. The star on the left has
        // the lower index and must win. Past the last column only the left one remains.
        for (int x = 0; x < 30; ++x) lattice.push_back(star(2.0 * x, 2.0 * y));
    }
    std::vector<StarRecord> doubled = scattered;  // every star twice: ties between two indices
    doubled.insert(doubled.end(), scattered.begin(), scattered.end());
    std::vector<StarRecord> broken = scattered;
    // These stars sit in both lists in that case, so the lookup meets them as reference positions
    // and as predictions. The finite value of 1e300 also lies far beyond what an integer cell
    // index can hold.
    broken[3] = star(std::nan(""), 10.0);
    broken[7] = star(INFINITY, 20.0);
    broken[9] = star(1e300, -1e300);
    // About one degree of rotation, so predictions do not line up with rows or columns of the
    // reference stars.
    const Affine turn{0.9998, -0.0175, 0.0175, 0.9998, 12.5, -7.25};
    struct Case {
        const char* name;
        const std::vector<StarRecord>* reference;
        const std::vector<StarRecord>* source;
        Affine affine;
        double tolerance;
    };
    // The two extreme tolerances check the ends of the range: zero must give no matches, and
    // infinity must let each source star find its nearest star however far away it is, so many of
    // them compete for the stars at the edge of the lattice.
    const std::vector<Case> cases{
        {"scattered, rotated", &scattered, &scattered, turn, 3.5},
        {"scattered, wide tolerance", &scattered, &scattered, turn, 10.0},
        {"lattice on itself", &lattice, &lattice, {1, 0, 0, 1, 1.0, 0.0}, 2.0},
        {"lattice, half-pixel shift", &lattice, &lattice, {1, 0, 0, 1, 0.5, 0.5}, 1.5},
        {"ties between duplicates", &doubled, &scattered, {1, 0, 0, 1, 0.25, -0.5}, 3.5},
        {"non-finite and far stars", &broken, &broken, turn, 3.5},
        {"zero tolerance", &scattered, &scattered, {1, 0, 0, 1, 0, 0}, 0.0},
        {"infinite tolerance", &lattice, &scattered, turn, INFINITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = fullScan(*c.reference, *c.source, c.affine, c.tolerance);
        const auto matches = matchStarsUnderTransform(*c.reference, *c.source, c.affine, nullptr, c.tolerance);
        ASSERT_EQ(matches.size(), expected.size());
        for (std::size_t k = 0; k < matches.size(); ++k) {
            EXPECT_EQ(matches[k].referenceIndex, expected[k].referenceIndex) << k;
            EXPECT_EQ(matches[k].sourceIndex, expected[k].sourceIndex) << k;
            // Compared exactly, because the winner between two near candidates depends on the last
            // bit of the distance.
            EXPECT_EQ(matches[k].distance, expected[k].distance) << k;
        }
    }
}

// Source stars over a 2000 x 1500 frame and their reference positions under
// a rotation-free affine plus the distortion, with centroid noise.
struct DistortedCatalogs {
    // Entry k of both lists is the same star, but the functions under test are not told so and
    // have to find the pairs themselves.
    std::vector<StarRecord> reference;
    std::vector<StarRecord> source;
};

DistortedCatalogs distortedCatalogs(std::size_t count, double noise, bool withDistortion, std::uint64_t seed) {
    Random random(seed);
    DistortedCatalogs catalogs;
    for (std::size_t k = 0; k < count; ++k) {
        const double x = 1999.0 * random.uniform();
        const double y = 1499.0 * random.uniform();
        const auto [gx, gy] = withDistortion ? distortion(x, y) : std::pair{0.0, 0.0};
        catalogs.source.push_back(star(x, y));
        // The constant part, +12 and -7, is what the tests pass as the affine. What remains for a
        // model is the distortion plus the noise, which has a spread of noise px per axis.
        catalogs.reference.push_back(star(x + 12.0 + gx + noise * random.normal(), y - 7.0 + gy + noise * random.normal()));
    }
    return catalogs;
}

TEST(ResidualModel, RecoversAKnownDistortionFromMatchedStars) {
    const DistortedCatalogs catalogs = distortedCatalogs(900, 0.05, true, 21);
    const Affine affine{1.0, 0.0, 0.0, 1.0, 12.0, -7.0};
    // The tolerance of 8 px must exceed the largest distortion, since stars displaced further
    // would find no partner and be missing from the fit.
    const ResidualGrid grid =
        fitResidualGridFromMatches(catalogs.reference, catalogs.source, affine, 2000, 1500, 2000, 1500, nullptr, 8.0);
    ASSERT_TRUE(isResidualGridValid(grid));
    Random random(99);
    double worst = 0.0;
    for (int k = 0; k < 200; ++k) {
        // The probes keep 100 px away from the frame's edges, where few stars hold the model and
        // its error is largest.
        const double x = 100.0 + 1800.0 * random.uniform();
        const double y = 100.0 + 1300.0 * random.uniform();
        const auto [tx, ty] = distortion(x, y);
        const auto [gx, gy] = sampleResidualGrid(grid, x, y);
        worst = std::max(worst, std::hypot(gx - tx, gy - ty));
    }
    EXPECT_LT(worst, 0.15);  // from displacements of up to about 1.5 px

    // With the grid as base nothing is left that a model could explain.
    const ResidualGrid increment =
        fitResidualGridFromMatches(catalogs.reference, catalogs.source, affine, 2000, 1500, 2000, 1500, &grid, 8.0);
    // Both outcomes are fine: no increment at all, or one too small to matter. Had the base been
    // ignored, the second fit would find the full distortion again and break the limit.
    if (isResidualGridValid(increment)) {
        for (double v : increment.dx) EXPECT_LT(std::fabs(v), 0.1);
    }
}

TEST(ResidualModel, PureNoiseGivesTheEmptyGrid) {
    // Without distortion the residuals are 0.3 px of noise around zero. A model fitted to them
    // would only follow the noise, so the right answer is an empty grid, although there are plenty
    // of stars.
    const DistortedCatalogs catalogs = distortedCatalogs(900, 0.3, false, 23);
    const ResidualGrid grid = fitResidualGridFromMatches(catalogs.reference, catalogs.source,
                                                         {1.0, 0.0, 0.0, 1.0, 12.0, -7.0}, 2000, 1500, 2000, 1500,
                                                         nullptr, 8.0);
    EXPECT_FALSE(isResidualGridValid(grid));
}

std::vector<ResidualSample> quarticSamples(std::size_t count, std::uint64_t seed) {
    Random random(seed);
    std::vector<ResidualSample> samples;
    for (std::size_t k = 0; k < count; ++k) {
        ResidualSample s;
        s.frameX = 999.0 * random.uniform();
        s.frameY = 799.0 * random.uniform();
        // u and v run from -1 to 1 across a 1000 x 800 frame, that is from pixel 0 to 999 and 0 to
        // 799.
        const double u = 2.0 * s.frameX / 999.0 - 1.0;
        const double v = 2.0 * s.frameY / 799.0 - 1.0;
        // The highest terms, u^3 v here and u^2 v^2 in dy, are of total degree four. A polynomial
        // of lower degree cannot reproduce them, while one of degree four can do so without any
        // error of its own, as there is no noise.
        s.dx = 0.3 + 0.8 * u * u * u * v - 0.5 * v * v;
        s.dy = -0.2 * u + 0.6 * u * u * v * v;
        // The distance has to match dx and dy, because it decides whether a sample is usable; the
        // tests raise it by hand to spoil samples.
        s.distance = std::hypot(s.dx, s.dy);
        samples.push_back(s);
    }
    return samples;
}

TEST(ResidualModel, PolynomialReproducesAQuarticAndNeedsEnoughSamples) {
    const std::vector<ResidualSample> samples = quarticSamples(200, 5);
    const ResidualGrid grid = fitResidualPolynomial(samples, 1000, 800, 1000, 800);
    ASSERT_TRUE(isResidualGridValid(grid));
    EXPECT_EQ(grid.columns, 17U);
    EXPECT_EQ(grid.rows, 13U);
    const auto [cx, cy] = sampleResidualGrid(grid, 999.0, 0.0);  // u = 1, v = -1
    // A corner is a node of the grid, so the value comes straight from the polynomial: dx is 0.3 +
    // 0.8 * (-1) - 0.5 = -1.0 and dy is -0.2 + 0.6 = 0.4.
    EXPECT_NEAR(cx, 0.3 - 0.8 - 0.5, 1e-5);
    EXPECT_NEAR(cy, -0.2 + 0.6, 1e-5);

    // With 39 samples the fit is refused because of their number, although they follow the same
    // noise-free polynomial.
    EXPECT_FALSE(isResidualGridValid(fitResidualPolynomial(quarticSamples(39, 5), 1000, 800, 1000, 800)));
    // 40 samples: 8 held out and 12 made unusable leave 20 to fit.
    std::vector<ResidualSample> sparse = quarticSamples(40, 5);
    for (std::size_t k = 1; k < 40 && k < 16; ++k) {
        // Multiples of five are the held-out samples and stay as they are. Of k = 1 to 15 the
        // values 5, 10 and 15 are skipped, which leaves 12 spoiled ones, so the shortage falls on
        // the fitting side alone. A quartic in two variables already has 15 coefficients to
        // determine.
        if (k % 5 != 0) sparse[k].distance = 13.0;
    }
    EXPECT_FALSE(isResidualGridValid(fitResidualPolynomial(sparse, 1000, 800, 1000, 800)));
}

// Candidates fitted side by side are judged in one fixed order: the chosen
// grid is the same to the bit at any thread count.
TEST(ResidualModel, ChoiceDoesNotDependOnTheThreadCount) {
    const DistortedCatalogs catalogs = distortedCatalogs(900, 0.05, true, 21);
    const Affine affine{1.0, 0.0, 0.0, 1.0, 12.0, -7.0};
    Solution distorted;
    for (const auto& match : matchStarsUnderTransform(catalogs.reference, catalogs.source, affine, nullptr, 8.0)) {
        const StarRecord& r = catalogs.reference[match.referenceIndex];
        const StarRecord& s = catalogs.source[match.sourceIndex];
        // The residual points from the predicted to the true reference position, so adding it to a
        // prediction corrects it. The distance starts at 0 and is filled in from the finished dx
        // and dy.
        ResidualSample sample{s.x, s.y, r.x, r.y, r.x - match.predictedX, r.y - match.predictedY, 0.0};
        sample.distance = std::hypot(sample.dx, sample.dy);
        distorted.residualSamples.push_back(sample);
    }
    Solution quartic;
    quartic.residualSamples = quarticSamples(200, 6);
    const struct {
        // A reference, so the two solutions must outlive the table; both are locals declared
        // before it.
        const Solution& solution;
        std::uint64_t width, height;
    } cases[] = {{distorted, 2000, 1500}, {quartic, 1000, 800}};
    for (const auto& c : cases) {
        const ResidualGrid one = selectResidualModel(c.solution, c.width, c.height, c.width, c.height, 1);
        // Two empty grids would also compare equal, so a real choice must exist before the thread
        // counts are compared.
        ASSERT_TRUE(isResidualGridValid(one)) << c.width;
        for (const std::uint64_t threads : {std::uint64_t{3}, std::uint64_t{0}}) {
            const ResidualGrid many = selectResidualModel(c.solution, c.width, c.height, c.width, c.height, threads);
            EXPECT_EQ(many.columns, one.columns) << threads;
            EXPECT_EQ(many.rows, one.rows) << threads;
            // Whole vectors are compared for equality, with no tolerance, because a result that
            // drifts with the number of threads would make runs impossible to repeat.
            EXPECT_EQ(many.dx, one.dx) << threads;
            EXPECT_EQ(many.dy, one.dy) << threads;
        }
    }
}

TEST(ResidualModel, SelectionNeedsEnoughSamplesAndHeldOutStars) {
    Solution solution;
    // One set below 30 samples. The same kind of data with 200 samples is accepted next, so the
    // small number is the reason for the refusal.
    solution.residualSamples = quarticSamples(29, 6);
    EXPECT_FALSE(isResidualGridValid(selectResidualModel(solution, 1000, 800, 1000, 800)));
    solution.residualSamples = quarticSamples(200, 6);
    EXPECT_TRUE(isResidualGridValid(selectResidualModel(solution, 1000, 800, 1000, 800)));
    // Only 5 usable held-out samples remain.
    for (std::size_t k = 25; k < solution.residualSamples.size(); k += 5) solution.residualSamples[k].distance = 20.0;
    EXPECT_FALSE(isResidualGridValid(selectResidualModel(solution, 1000, 800, 1000, 800)));
}

}  // namespace
