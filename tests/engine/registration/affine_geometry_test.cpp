/*
 * Checks the building blocks of affine star registration: search profiles, plausibility limits,
 * affine fits, nearest-star matching, residual statistics and the selection of stars. An affine
 * maps frame stars onto the reference; its six values are the 2 x 2 matrix row by row and then the
 * shift. Matching puts reference stars in a grid, moves each frame star through the affine and
 * takes the nearest unused star inside the radius, so the order of the frame list decides
 * contested stars. The grid variants and the bounded score are compared with the plain results,
 * because a faster path may not change a pair.
 */
#include "registration/affine_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "registration/match_grid.h"
#include "test_support.h"
#include "fixtures/numbers.h"

namespace {

namespace reg = velmora::registration;
using reg::testing::star;
using reg::testing::stars;

using velmora::fixtures::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;

TEST(RegistrationProfile, ModesFollowTheTableAndUnknownModesGiveTheDefaults) {
    const reg::RegistrationImageInfo image{4000, 3000, 0.0, false};

    // A mode outside the table is not an error; it gives a fixed radius that does not follow the
    // image size.
    const reg::RegistrationProfile unknown = reg::makeRegistrationProfile(7, image);
    EXPECT_EQ(unknown.searchRadius, 512.0);
    EXPECT_EQ(unknown.matchTolerance, 6.0);
    EXPECT_EQ(unknown.starCap, 48u);
    EXPECT_EQ(unknown.candidateCap, 2600u);
    EXPECT_FALSE(unknown.useSeed);
    EXPECT_EQ(unknown.ratioLo, 0.25);
    EXPECT_EQ(unknown.ratioHi, 4.0);
    EXPECT_EQ(unknown.maxAngleDeg, 45.0);

    // The diagonal of 4000 x 3000 is 5000.
    EXPECT_EQ(reg::makeRegistrationProfile(0, image).searchRadius, 5000.0);
    // The modes take a fraction of the diagonal: 0.35 * 5000 = 1750 here and 0.2 * 5000 = 1000 in
    // the next line.
    EXPECT_EQ(reg::makeRegistrationProfile(2, image).searchRadius, 1750.0);
    EXPECT_EQ(reg::makeRegistrationProfile(3, image).searchRadius, 1000.0);
    // The diagonal of 10 x 10 is about 14 px, so the lower limit of the radius takes over.
    EXPECT_EQ(reg::makeRegistrationProfile(4, {10, 10, 0.0, false}).searchRadius, 64.0);

    const reg::RegistrationProfile wide = reg::makeRegistrationProfile(1, image);
    // The last flag raises both caps of this mode, which lets more stars and more candidates take
    // part at a higher cost.
    const reg::RegistrationProfile wider = reg::makeRegistrationProfile(1, {4000, 3000, 0.0, true});
    EXPECT_EQ(wide.starCap, 72u);
    EXPECT_EQ(wide.candidateCap, 6000u);
    EXPECT_EQ(wider.starCap, 96u);
    EXPECT_EQ(wider.candidateCap, 16000u);
    EXPECT_EQ(wide.ratioLo, 0.2);
    EXPECT_EQ(wide.ratioHi, 5.0);
    EXPECT_EQ(wide.maxAngleDeg, 180.0);
}

TEST(RegistrationProfile, ExplicitRadiusIsUsedOnlyWhenFiniteAndPositive) {
    // An unusable radius counts as not given, so the profile falls back to the diagonal and does
    // not search with NaN or without limit.
    for (const double ignored : {0.0, -1.0, kNaN, kInf}) {
        EXPECT_EQ(reg::makeRegistrationProfile(0, {4000, 3000, ignored, false}).searchRadius, 5000.0) << ignored;
    }
    EXPECT_EQ(reg::makeRegistrationProfile(0, {4000, 3000, 300.0, false}).searchRadius, 300.0);
    // The arguments after the image are the fraction, the lower limit and the upper limit: 100000
    // * 1.0 is cut to 16384.
    EXPECT_EQ(reg::profileSearchRadius({100000, 0, 0.0, false}, 1.0, 32.0, 16384.0), 16384.0);
}

TEST(AffinePlausibility, EachCriterionRejectsAtItsBoundary) {
    const reg::RegistrationProfile profile;  // ratio (0.25, 4), 45 degrees, radius 512
    const double c45 = std::cos(45.0 * kPi / 180.0);
    const double s45 = std::sin(45.0 * kPi / 180.0);
    struct Case {
        const char* name;
        reg::Affine affine;
        bool plausible;
    };
    // The scale limits are exclusive, those for rotation and shift inclusive. The shift is judged
    // per axis: 1.5 * 512 = 768 passes on both axes although the length is then 1086. The angle
    // 0.8 rad is 45.8 degrees. The mirrored matrix has determinant -1 and the degenerate one 0. A
    // NaN has to be refused expressly, since comparisons with it are false and could slip past a
    // test for being too large.
    const Case cases[] = {
        {"identity", {1, 0, 0, 1, 0, 0}, true},
        {"mirrored", {-1, 0, 0, 1, 0, 0}, false},
        {"degenerate", {1, 1, 1, 1, 0, 0}, false},
        {"scale at ratioLo", {0.25, 0, 0, 0.25, 0, 0}, false},
        {"scale just above ratioLo", {0.2501, 0, 0, 0.2501, 0, 0}, true},
        {"scale at ratioHi", {4, 0, 0, 4, 0, 0}, false},
        {"skewed", {1, 0.2, 0, 1, 0, 0}, false},
        {"rotation at the limit", {c45, -s45, s45, c45, 0, 0}, true},
        {"rotation beyond the limit", {std::cos(0.8), -std::sin(0.8), std::sin(0.8), std::cos(0.8), 0, 0}, false},
        {"shift at 1.5 radius", {1, 0, 0, 1, 768, -768}, true},
        {"shift beyond 1.5 radius", {1, 0, 0, 1, 769, 0}, false},
        {"not a number", {kNaN, 0, 0, 1, 0, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(reg::isAffinePlausible(c.affine, profile), c.plausible) << c.name;
}

TEST(AffineFits, ThreePairsAndLeastSquaresRecoverAKnownAffine) {
    // For the first frame star (10, 20) this gives x = 12 - 6 + 140.5 = 146.5 and y = 2.5 + 18 -
    // 37.25 = -16.75.
    const reg::Affine truth{1.2, -0.3, 0.25, 0.9, 140.5, -37.25};
    const std::vector<reg::StarRecord> frame = stars({{10, 20}, {900, 50}, {300, 700}, {640, 480}, {55, 610}});
    std::vector<reg::StarRecord> reference;
    for (const reg::StarRecord& s : frame) {
        const reg::Point2 p = reg::applyAffine(truth, s.x, s.y);
        reference.push_back(star(p.x, p.y));
    }

    reg::Affine exact{};
    // The three frame stars come first here, whereas the least-squares fit takes the reference
    // list first. Swapping them would still compile and would give the inverse map.
    ASSERT_TRUE(reg::affineFromThreePairs(frame[0], frame[1], frame[2], reference[0], reference[1], reference[2], exact));
    reg::Affine fitted{};
    const std::vector<reg::StarMatch> pairs{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
    ASSERT_TRUE(reg::fitAffineLeastSquares(reference, frame, pairs, fitted));
    // The reference was computed without noise, so the solution from three pairs and the fit over
    // five must both return the true values.
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR(exact[k], truth[k], 1e-9) << k;
        EXPECT_NEAR(fitted[k], truth[k], 1e-9) << k;
    }

    // Collinear frame points leave a pivot below the limit.
    const std::vector<reg::StarRecord> line = stars({{0, 0}, {100, 100}, {250, 250}});
    EXPECT_FALSE(reg::affineFromThreePairs(line[0], line[1], line[2], reference[0], reference[1], reference[2], exact));

    reg::Affine unused{};
    // An affine has six unknowns and a pair gives two equations, so two pairs are too few.
    EXPECT_FALSE(reg::fitAffineLeastSquares(reference, frame, {{0, 0}, {1, 1}}, unused));
    // The index 9 lies outside the five stars. The whole fit is refused, while the statistics
    // further down just pass over such a pair.
    EXPECT_FALSE(reg::fitAffineLeastSquares(reference, frame, {{0, 0}, {1, 1}, {2, 9}}, unused));
    EXPECT_FALSE(reg::fitAffineLeastSquares(reference, line, {{0, 0}, {1, 1}, {2, 2}}, unused));
}

TEST(MatchStatistics, MedianAndStatisticsOfResiduals) {
    // The input is unsorted, and an even count gives the mean of the two middle values, (2 + 3) /
    // 2.
    EXPECT_EQ(reg::medianOfValues({4, 1, 3, 2}), 2.5);
    EXPECT_EQ(reg::medianOfValues({}), 0.0);
    EXPECT_EQ(reg::medianOfValues({9, 1, 5}), 5.0);

    // Frame stars at the origin; reference stars 3, 4, 5 and 12 px away.
    const std::vector<reg::StarRecord> frame = stars({{0, 0}, {0, 0}, {0, 0}, {0, 0}});
    const std::vector<reg::StarRecord> reference = stars({{3, 0}, {0, 4}, {3, 4}, {12, 0}});
    const reg::Affine identity{1, 0, 0, 1, 0, 0};
    reg::MatchSet set;
    set.pairs = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 0}};  // the last one points nowhere
    reg::computeMatchStatistics(set, reference, frame, identity);
    // The four usable pairs give (3 + 4 + 5 + 12) / 4 = 6 and a median of (4 + 5) / 2. The fifth
    // adds nothing to the sum or to the count.
    EXPECT_DOUBLE_EQ(set.mean, 6.0);
    EXPECT_DOUBLE_EQ(set.rms, std::sqrt((9.0 + 16.0 + 25.0 + 144.0) / 4.0));
    EXPECT_DOUBLE_EQ(set.median, 4.5);
    EXPECT_DOUBLE_EQ(set.max, 12.0);

    reg::MatchSet none;
    none.pairs = {{0, 0}};
    // No residual can be used under a NaN matrix. The statistics become infinite, not zero, so
    // that an empty match can never look better than a real one.
    reg::computeMatchStatistics(none, reference, frame, {kNaN, 0, 0, 1, 0, 0});
    EXPECT_EQ(none.rms, kInf);
    EXPECT_EQ(none.mean, kInf);

    const reg::MatchSet clipped = reg::clipMatchesByResidual(set, reference, frame, identity, 4.0);
    ASSERT_EQ(clipped.pairs.size(), 2u);  // 3 and 4 px; the equal one is kept
    EXPECT_DOUBLE_EQ(clipped.max, 4.0);
    // The statistics are computed afresh over the kept pairs, so nothing of the old mean of 6 or
    // maximum of 12 remains.
    EXPECT_DOUBLE_EQ(clipped.mean, 3.5);
}

TEST(NearestMatches, PairsStrictlyInsideTheRadiusOneToOneInFrameOrder) {
    const reg::Affine identity{1, 0, 0, 1, 0, 0};
    // Exactly at the radius: no pair; just inside: a pair.
    EXPECT_TRUE(reg::collectNearestMatches(stars({{100, 100}}), stars({{103, 100}}), identity, 3.0, 10).pairs.empty());
    EXPECT_EQ(reg::collectNearestMatches(stars({{100, 100}}), stars({{102.999, 100}}), identity, 3.0, 10).pairs.size(),
              1u);

    // Two frame stars want reference 0; the earlier keeps it and the later
    // falls back to its next nearest unused reference star.
    const std::vector<reg::StarRecord> reference = stars({{100, 100}, {104, 100}});
    const std::vector<reg::StarRecord> frame = stars({{101, 100}, {100.5, 100}});
    const reg::MatchSet set = reg::collectNearestMatches(reference, frame, identity, 5.0, 10);
    ASSERT_EQ(set.pairs.size(), 2u);
    // The first frame star is 1 px from reference 0 and takes it. The second is closer, at 0.5 px,
    // but comes later and gets reference 1 at 3.5 px. Stars are served in list order, so callers
    // put the ones that matter most first.
    EXPECT_EQ(set.pairs[0].referenceIndex, 0u);
    EXPECT_EQ(set.pairs[0].frameIndex, 0u);
    EXPECT_EQ(set.pairs[1].referenceIndex, 1u);
    EXPECT_EQ(set.pairs[1].frameIndex, 1u);
    EXPECT_DOUBLE_EQ(set.max, 3.5);

    // Only the first `limit` stars of each list take part.
    EXPECT_EQ(reg::collectNearestMatches(reference, frame, identity, 5.0, 1).pairs.size(), 1u);

    // Across cell borders, including negative coordinates.
    const reg::MatchSet across = reg::collectNearestMatches(stars({{-0.5, -0.5}, {50, 50}}),
                                                            stars({{0.5, 0.5}, {49, 51}}), identity, 2.0, 10);
    // Each pair is sqrt(2) = 1.41 px apart, inside the radius of 2, and the first lies across zero
    // on both axes, where a cell number rounded towards zero would go wrong.
    EXPECT_EQ(across.pairs.size(), 2u);

    const reg::MatchSet empty = reg::collectNearestMatches({}, frame, identity, 5.0, 10);
    EXPECT_TRUE(empty.pairs.empty());
    // An empty result ranks as infinitely bad, so comparing by rms needs no special case for it.
    EXPECT_EQ(empty.rms, kInf);
    EXPECT_EQ(empty.median, kInf);
}

TEST(NearestMatches, PointsThatCannotBeIndexedAreSkipped) {
    // A wild hypothesis maps stars to NaN, to infinity or far beyond the
    // 32-bit cell range; such points take no cell and no pair, and a
    // reference star at such a place takes none either.
    const std::vector<reg::StarRecord> reference = stars({{100, 100}, {kNaN, 5}, {1e300, 1e300}, {200, 200}});
    const std::vector<reg::StarRecord> frame = stars({{100, 100}, {200, 200}, {kInf, 0}});
    // A shift of 2e10 px is 5e9 steps of the 4 px radius, past the 32-bit limit of 2147483647.
    // Converting such a number, or a NaN, to an integer is undefined in C++, so it must be caught
    // before the cell is computed.
    const reg::Affine wild[] = {
        {kNaN, 0, 0, 1, 0, 0},
        {1e300, 0, 0, 1e300, 0, 0},
        {1, 0, 0, 1, 2e10, -2e10},
        {1, 0, 0, 1, kInf, 0},
    };
    for (const reg::Affine& affine : wild) {
        const reg::MatchSet set = reg::collectNearestMatches(reference, frame, affine, 4.0, 10);
        EXPECT_TRUE(set.pairs.empty());
        EXPECT_EQ(set.rms, kInf);
    }
    const reg::MatchSet sane = reg::collectNearestMatches(reference, frame, {1, 0, 0, 1, 0, 0}, 4.0, 10);
    ASSERT_EQ(sane.pairs.size(), 2u);
    EXPECT_EQ(sane.pairs[0].referenceIndex, 0u);
    // Index 3 is the place in the list as given: the two reference stars that cannot be indexed
    // are skipped without renumbering the rest.
    EXPECT_EQ(sane.pairs[1].referenceIndex, 3u);
    EXPECT_EQ(sane.max, 0.0);
}

TEST(NearestMatches, AGridPlacedOnceFindsThePairsOfTheDenseTable) {
    // A crowded field, so that frame stars compete for reference stars and the
    // greedy order shows, mapped by a small rotation and shift with jitter.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> across(0.0, 6000.0);
    std::uniform_real_distribution<double> down(0.0, 4000.0);
    std::normal_distribution<double> jitter(0.0, 1.5);
    std::vector<reg::Point2> points;
    for (int k = 0; k < 2500; ++k) {
        // Braces fix the order of the two draws; as function arguments their order would be open
        // and the field could differ between compilers.
        const reg::Point2 p{across(random), down(random)};
        points.push_back(p);
        // Every fifth star gets a close neighbour, which makes 2500 + 500 = 3000 stars. With a
        // limit of 2500, the end of each list stays out of the matching.
        if (k % 5 == 0) points.push_back({p.x + 2.0 * jitter(random), p.y + 2.0 * jitter(random)});
    }
    const std::vector<reg::StarRecord> reference = stars(points);
    const double c = std::cos(0.3 * kPi / 180.0);
    const double s = std::sin(0.3 * kPi / 180.0);
    const reg::Affine affine{c, -s, s, c, 4.5, -3.25};
    std::vector<reg::Point2> frame;  // the affine's inverse of the reference, jittered
    for (const reg::Point2& p : points) {
        // Takes the shift away first and then turns back, because the affine turns first and
        // shifts last. The jitter is added in reference pixels, so it equals the residual a
        // correct pair will show.
        const double x = p.x - 4.5 + jitter(random);
        const double y = p.y + 3.25 + jitter(random);
        frame.push_back({c * x + s * y, -s * x + c * y});
    }
    const std::uint64_t limit = 2500;
    // The positions do not depend on the radius, so they are taken out once and serve every grid
    // below.
    const std::vector<reg::Point2> placed = reg::starPositions(stars(frame), limit);

    for (const double radius : {3.0, 4.5, 6.0, 14.0, 35.0}) {
        SCOPED_TRACE(radius);
        const reg::ReferenceGrid table = reg::buildReferenceGrid(reference, radius, limit);
        const reg::ReferenceGrid once = reg::buildReferenceGrid(reference, radius, limit, reg::GridUse::once);
        // Confirms that the two grids really are of different kinds; otherwise the comparison
        // would test one path against itself.
        ASSERT_FALSE(table.dense.empty());
        ASSERT_TRUE(once.dense.empty());
        // The caller owns these marks and passes them to call after call. Marks left by the first
        // match must not hide reference stars from the second.
        std::vector<std::uint8_t> used;
        const reg::MatchSet expected = reg::matchOnGrid(table, placed, affine, used);
        const reg::MatchSet actual = reg::matchOnGrid(once, placed, affine, used);
        // A minimum keeps the comparison from passing on two lists that are almost empty.
        ASSERT_GT(expected.pairs.size(), 500u);
        ASSERT_EQ(actual.pairs.size(), expected.pairs.size());
        for (std::size_t k = 0; k < expected.pairs.size(); ++k) {
            EXPECT_EQ(actual.pairs[k].referenceIndex, expected.pairs[k].referenceIndex) << k;
            EXPECT_EQ(actual.pairs[k].frameIndex, expected.pairs[k].frameIndex) << k;
        }
        // Exact equality is fair here: the same pairs in the same order add up to the same bits.
        EXPECT_EQ(actual.rms, expected.rms);
        EXPECT_EQ(actual.median, expected.median);
        EXPECT_EQ(actual.max, expected.max);
        // Starting from plain star lists has to give the same answer as building the grid and
        // matching by hand.
        const reg::MatchSet collected = reg::collectNearestMatches(reference, stars(frame), affine, radius, limit);
        EXPECT_EQ(collected.pairs.size(), expected.pairs.size());
        EXPECT_EQ(collected.rms, expected.rms);
    }
}

TEST(NearestMatches, ABoundedScoreIsTheWholeScoreOrRanksBelowTheBound) {
    // Hypotheses from the truth to far off, so that some reach a bound and
    // some fall short of it by one pair or by hundreds.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> across(0.0, 2000.0);
    std::normal_distribution<double> jitter(0.0, 0.8);
    std::vector<reg::Point2> points;
    std::vector<reg::Point2> frame;
    for (int k = 0; k < 600; ++k) {
        const reg::Point2 p{across(random), across(random)};
        points.push_back(p);
        // Every fourth star is missing from the frame, which leaves 450 of 600. The frame is
        // shifted by (-7, 3), so the true affine shifts by (7, -3).
        if (k % 4 != 0) frame.push_back({p.x - 7.0 + jitter(random), p.y + 3.0 + jitter(random)});
    }
    const reg::ReferenceGrid grid = reg::buildReferenceGrid(stars(points), 3.0, 1200);
    const std::vector<reg::Point2> placed = reg::starPositions(stars(frame), 1200);
    std::vector<std::uint8_t> used;
    for (const double off : {0.0, 0.5, 1.5, 2.5, 4.0, 40.0}) {
        const reg::Affine affine{1.0, 0.0, 0.0, 1.0, 7.0 + off, -3.0 + off / 2.0};
        const reg::MatchScore whole = reg::scoreOnGrid(grid, placed, affine, used);
        const std::uint64_t n = whole.count;
        // The bounds sit right around the true count, where an error of one would show. If n is 0,
        // n - 1 wraps to the largest value and is simply a bound out of reach, as is 900 with 450
        // frame stars.
        for (const std::uint64_t bound : {std::uint64_t{0}, n / 2, n - 1, n, n + 1, n + 50, std::uint64_t{900}}) {
            SCOPED_TRACE(::testing::Message() << "off " << off << " bound " << bound << " whole " << n);
            const reg::MatchScore bounded = reg::scoreOnGrid(grid, placed, affine, used, bound);
            // A score that reaches the bound has to be complete, because it may become the new
            // best.
            if (n >= bound) {
                EXPECT_EQ(bounded.count, n);
                EXPECT_EQ(bounded.rms, whole.rms);
            } else {
                // Below the bound the count need not be the full one, and the infinite rms marks
                // it as unfit for ranking. Code that needs the exact count must score without a
                // bound.
                EXPECT_LT(bounded.count, bound);
                EXPECT_EQ(bounded.rms, kInf);
            }
        }
    }
}

TEST(BalancedStars, AtMost180FromEachOfTheTwentyFiveCells) {
    std::vector<reg::StarRecord> crowded;
    for (int k = 0; k < 300; ++k) crowded.push_back(star(0.0005 * k, 0.0003 * k));  // all in one cell
    const std::vector<reg::StarRecord> capped = reg::selectBalancedStars(crowded, 2500);
    // The cap of one cell holds even though the limit of 2500 is far away. The stars kept are the
    // first 180, in their old order.
    ASSERT_EQ(capped.size(), 180u);
    EXPECT_EQ(capped.back().x, crowded[179].x);

    std::vector<reg::StarRecord> spread;
    // Deals the stars out to 5 x 5 places in turn: k = 7 goes to column 2, row 1, at (210, 110).
    // Each place gets 300 / 25 = 12 stars, so no cell comes near its cap and the limit alone cuts
    // the list.
    for (int k = 0; k < 300; ++k) spread.push_back(star(100.0 * (k % 25 % 5) + 10.0, 100.0 * (k % 25 / 5) + 10.0));
    const std::vector<reg::StarRecord> first = reg::selectBalancedStars(spread, 100);
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first[99].x, spread[99].x);
    EXPECT_EQ(first[99].y, spread[99].y);

    EXPECT_TRUE(reg::selectBalancedStars(spread, 0).empty());
    // A star with no position is counted in the first cell and copied as it is.
    EXPECT_EQ(reg::selectBalancedStars(stars({{kNaN, kNaN}, {5, 5}}), 10).size(), 2u);
}

TEST(MaskFilter, KeepsStarsOnBrightMaskBytesAtTheirRoundedPixel) {
    std::vector<std::uint8_t> mask(4 * 2, 0);
    mask[3] = 64;  // column 3, row 0
    // Only the first star meets the bright byte. The second rounds to column 2, the third has no
    // pixel, the fourth rounds to row 3 and the last to column -1, both outside the mask.
    const std::vector<reg::StarRecord> list = stars({{2.5, 0}, {2.49, 0}, {kNaN, 0}, {3, 2.5}, {-0.6, 0}});
    const std::vector<reg::StarRecord> kept = reg::filterStarsByMask(list, mask, 4, 2);
    ASSERT_EQ(kept.size(), 1u);  // 2.5 rounds away from zero to column 3
    EXPECT_EQ(kept[0].x, 2.5);

    // The limit is 64 inclusive, so a byte of 63 already counts as dark.
    mask[3] = 63;
    EXPECT_TRUE(reg::filterStarsByMask(list, mask, 4, 2).empty());
    // No mask means no filter, and even the star without a position stays in the list.
    EXPECT_EQ(reg::filterStarsByMask(list, {}, 4, 2).size(), list.size());
    // A size that does not fit the data, 4 * 3 = 12 against 8 bytes, drops all the stars and does
    // not read past the end.
    EXPECT_TRUE(reg::filterStarsByMask(list, mask, 4, 3).empty());
    EXPECT_TRUE(reg::filterStarsByMask(list, mask, 0, 2).empty());
}

}  // namespace
