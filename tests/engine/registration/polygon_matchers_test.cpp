/*
 * Checks the pentagon and quad patterns in two stages: first the building of single patterns and
 * pattern lists, then the matchers that turn two star lists into an affine transform. The pattern
 * tests compare canonical forms across moved, scaled and mirrored copies, and the quad list
 * against a brute-force search over the same stars. The matcher tests feed synthetic star pairs
 * through a matcher and then through refitAffine, because a matcher's result is only a proposal to
 * be refined. The last tests read stderr, so each capture is started before the call and collected
 * after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "fixtures/star_catalog.h"
#include "registration/pattern_cascade.h"
#include "registration/pattern_matchers.h"
#include "test_support.h"

namespace {

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;
using reg::testing::star;
using reg::testing::stars;

constexpr double kPi = 3.14159265358979323846;

// The same stars seen through a similarity, optionally mirrored first.
std::vector<reg::StarRecord> transformed(const std::vector<reg::StarRecord>& list, double angleDeg, double scale,
                                         bool mirror) {
    // Scale is folded into c and s, so a star lands at (c*x - s*y, s*x + c*y) before the fixed
    // shift is added. That shift applies even to the view with angle 0 and scale 1, so a canonical
    // form that kept absolute positions would fail there too.
    const double c = std::cos(angleDeg * kPi / 180.0) * scale;
    const double s = std::sin(angleDeg * kPi / 180.0) * scale;
    std::vector<reg::StarRecord> out;
    for (const reg::StarRecord& r : list) {
        // Negating x before the rotation reverses the handedness of the field, which no rotation
        // can undo.
        const double x = mirror ? -r.x : r.x;
        out.push_back(star(c * x - s * r.y + 812.5, s * x + c * r.y - 340.25));
    }
    return out;
}

TEST(CanonicalPatterns, InvariantUnderSimilarityMirrorAndReordering) {
    // No two pairs of these stars are equally far apart.
    const std::vector<reg::StarRecord> base = stars({{0, 0}, {131, 17}, {57, 88}, {203, 64}, {96, -41}});
    struct View {
        double angle, scale;
        bool mirror;
    };
    // The first three views keep the handedness; the last two repeat the first two with a mirror,
    // so a failure only there points at the handling of mirrored patterns.
    const View views[] = {{0, 1, false}, {37, 1.3, false}, {-150, 0.6, false}, {0, 1, true}, {37, 1.3, true}};

    const reg::PentagonPattern pentagon = reg::canonicalPentagon(base, {0, 1, 2, 3, 4});
    const reg::QuadPattern quad = reg::canonicalQuad(base, {0, 1, 2, 3});
    // canonicalQuad leaves the area at zero; the areas compared further down come from
    // buildQuadPatterns.
    EXPECT_EQ(quad.largestArea, 0.0);
    for (const View& view : views) {
        const std::vector<reg::StarRecord> seen = transformed(base, view.angle, view.scale, view.mirror);
        // The order must start ascending: next_permutation returns false once it wraps back to the
        // sorted order, so this start visits all 120 orders of five stars, and the one below all
        // 24 orders of four.
        std::array<std::uint64_t, 5> order{0, 1, 2, 3, 4};
        do {
            const reg::PentagonPattern p = reg::canonicalPentagon(seen, order);
            EXPECT_EQ(p.vertices, pentagon.vertices);  // the same stars in the same roles
            for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(p.coords[k], pentagon.coords[k], 1e-9);
            // Coordinates are relative to the baseline and stay put, but the baseline itself is in
            // pixels and follows the scale: about 212.85 px becomes 276.7 px at scale 1.3.
            EXPECT_NEAR(p.baseline, pentagon.baseline * view.scale, 1e-9);
        } while (std::next_permutation(order.begin(), order.end()));

        std::array<std::uint64_t, 4> quadOrder{0, 1, 2, 3};
        do {
            const reg::QuadPattern q = reg::canonicalQuad(seen, quadOrder);
            EXPECT_EQ(q.vertices, quad.vertices);
            for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(q.coords[k], quad.coords[k], 1e-9);
        } while (std::next_permutation(quadOrder.begin(), quadOrder.end()));
    }
    // The baseline runs between the farthest pair; its ends have (0, 0) and (1, 0).
    EXPECT_NEAR(pentagon.baseline, std::hypot(203.0, 64.0), 1e-9);
}

TEST(PentagonPatterns, NeedTenNeighboursAndABaselineOf55) {
    // Star 0 in the middle; the two outer stars are the farthest pair of all.
    const auto cluster = [](double outer) {
        // Without both outer stars a pattern's longest side is at most 40, between (0, 20) and (0,
        // -20), or about 38.8 from one outer star at 27.5 to an inner one. So only patterns
        // holding both outer stars can reach 55.
        return stars({{0, 0}, {-outer, 0}, {outer, 0}, {0, 20}, {0, -20}, {10, 10}, {-10, 10}, {10, -10}, {-10, -10},
                      {5, 0}, {-5, 3}});
    };
    EXPECT_TRUE(reg::buildPentagonPatterns(cluster(27.0), 11).empty());  // every baseline is at most 54
    const std::vector<reg::PentagonPattern> wide = reg::buildPentagonPatterns(cluster(27.5), 11);
    ASSERT_FALSE(wide.empty());
    // 27.5 and 55 are exact in binary, so the comparison needs no tolerance; it also shows that a
    // baseline of exactly 55 is accepted.
    for (const reg::PentagonPattern& p : wide) EXPECT_EQ(p.baseline, 55.0);
    EXPECT_LE(wide.size(), 110u);  // at most ten a star

    // Ten stars: each has only nine others.
    EXPECT_TRUE(reg::buildPentagonPatterns(cluster(27.5), 10).empty());
}

TEST(QuadPatterns, LargestFirstThenAnEvenSampleOfTheRest) {
    const std::vector<reg::StarRecord> set = fx::makeStarCatalog(8, 40, 2000, 1500);

    // Every kept quadruple, found by brute force, in the documented order.
    struct Expected {
        std::array<std::uint64_t, 4> indices;
        double area;
    };
    std::vector<Expected> all;
    const auto area = [&](std::uint64_t p, std::uint64_t q, std::uint64_t r) {
        // Half the cross product of two edges. The callers pass indices in ascending order, so a
        // triangle shared by several quadruples yields the identical double each time, and the
        // exact comparison of areas below relies on this arithmetic.
        return std::abs((set[q].x - set[p].x) * (set[r].y - set[p].y) - (set[r].x - set[p].x) * (set[q].y - set[p].y)) /
               2.0;
    };
    for (std::uint64_t i = 0; i < 40; ++i) {
        for (std::uint64_t j = i + 1; j < 40; ++j) {
            for (std::uint64_t k = j + 1; k < 40; ++k) {
                for (std::uint64_t l = k + 1; l < 40; ++l) {
                    const std::array<std::uint64_t, 4> q{i, j, k, l};
                    std::vector<double> sides;
                    for (std::size_t a = 0; a < 4; ++a) {
                        for (std::size_t b = a + 1; b < 4; ++b) {
                            sides.push_back(std::hypot(set[q[a]].x - set[q[b]].x, set[q[a]].y - set[q[b]].y));
                        }
                    }
                    std::sort(sides.begin(), sides.end());
                    // The shortest side must be at least 0.08 of the longest: with a longest side
                    // of 100 px, two stars 7 px apart rule the quadruple out.
                    if (sides.back() < 45.0 || sides.front() / sides.back() < 0.08) continue;
                    const double largest = std::max({area(i, j, k), area(i, j, l), area(i, k, l), area(j, k, l)});
                    if (largest >= 160.0) all.push_back({q, largest});
                }
            }
        }
    }
    // Quadruples that share their largest triangle tie exactly, so the sort has to be stable: ties
    // stay in the ascending index order of the loops above.
    std::stable_sort(all.begin(), all.end(), [](const Expected& a, const Expected& b) { return a.area > b.area; });
    // More than 3600 entries keep the slice below in range and leave over 1800 for the sample, so
    // its step is above one and no entry is picked twice.
    ASSERT_GT(all.size(), 3600u);
    std::vector<Expected> expected(all.begin(), all.begin() + 1800);
    // Multiplying before the integer division spreads the picks evenly. With 4500 quadruples the
    // rest holds 2700, and k = 0, 1, 2, 3 pick offsets 0, 1, 3, 4, up to 2698 for the last k.
    for (std::size_t k = 0; k < 1800; ++k) expected.push_back(all[1800 + k * (all.size() - 1800) / 1800]);

    const std::vector<reg::QuadPattern> quads = reg::buildQuadPatterns(set, set.size());
    ASSERT_EQ(quads.size(), 3600u);
    for (std::size_t k = 0; k < quads.size(); ++k) {
        EXPECT_EQ(quads[k].largestArea, expected[k].area) << k;
        const reg::QuadPattern canonical = reg::canonicalQuad(set, expected[k].indices);
        EXPECT_EQ(quads[k].vertices, canonical.vertices) << k;
    }

    // Nearly collinear: every triangle is below 160 px^2; twice as tall, one is not.
    EXPECT_TRUE(reg::buildQuadPatterns(stars({{0, 0}, {100, 1}, {200, 0}, {300, 1}}), 4).empty());
    // All four triangles have an area of 100 px^2 in the flat set and 200 px^2 here, while the
    // sides, from about 100 to 300 px, pass the other two limits in both.
    EXPECT_EQ(reg::buildQuadPatterns(stars({{0, 0}, {100, 2}, {200, 0}, {300, 2}}), 4).size(), 1u);
}

// One run of a matcher: its density of reference stars and the rotation and scale it has to
// recover. The name labels failures and is also passed to refitAffine as the method.
struct MatcherCase {
    const char* name;
    bool (*matcher)(const std::vector<reg::StarRecord>&, const std::vector<reg::StarRecord>&,
                    const reg::RegistrationProfile&, reg::Affine&);
    std::uint64_t stars;
    double angle;
    double scale;
};

TEST(PolygonMatchers, EachFindsARotatedScaledFieldAlone) {
    // Pentagons on a full field, quads on a sparse one where every pattern counts.
    const MatcherCase cases[] = {
        {"pentagons", reg::matchPentagonPatterns, 900, 150.0, 0.8},
        {"quads", reg::matchQuadPatterns, 70, -65.0, 1.25},
    };
    for (const MatcherCase& c : cases) {
        fx::StarPairSetup setup;
        setup.seed = 31;
        setup.referenceDensityStars = c.stars;
        // Dividing by the scale sizes the frame so that it covers the 4000 x 3000 reference: at
        // 0.8 its centre is (2500, 1875) and its far corner (5000, 3750).
        setup.frameToReference =
            fx::similarityAbout(c.angle, c.scale, {2000 / c.scale, 1500 / c.scale}, {2000, 1500}, {120, -90});
        setup.noiseSigma = 0.2;
        setup.missingFraction = 0.1;
        setup.extraFraction = 0.1;
        const fx::StarPair pair = fx::makeStarPair(setup);
        const reg::RegistrationProfile profile = reg::makeRegistrationProfile(1, {4000, 3000, 0.0, false});

        reg::Affine proposal{1, 0, 0, 1, 0, 0};
        ASSERT_TRUE(c.matcher(pair.reference, pair.frame, profile, proposal)) << c.name;
        const reg::PatternAttempt refit = reg::refitAffine(pair.reference, pair.frame, proposal, c.name, profile);
        ASSERT_TRUE(refit.valid) << c.name;
        const reg::Affine truth = reg::testing::toAffine(pair.frameToReference);
        // Compare where the stars are: at the frame's corners, well within a pixel.
        for (const reg::Point2 corner : {reg::Point2{0, 0}, reg::Point2{4000 / c.scale, 3000 / c.scale}}) {
            // A small error in angle or scale moves stars more the farther they lie from the
            // centre, so opposite corners are a stricter test than the middle of the field.
            const reg::Point2 fitted = reg::applyAffine(refit.affine, corner.x, corner.y);
            const reg::Point2 expected = reg::applyAffine(truth, corner.x, corner.y);
            EXPECT_LT(std::hypot(fitted.x - expected.x, fitted.y - expected.y), 0.5) << c.name;
        }
    }
}

TEST(PolygonMatchers, TooFewStarsReturnAtOnce) {
    const std::vector<reg::StarRecord> nineteen = fx::makeStarCatalog(3, 19, 1000, 1000);
    const std::vector<reg::StarRecord> fifteen = fx::makeStarCatalog(3, 15, 1000, 1000);
    const reg::RegistrationProfile profile;
    reg::Affine affine{1, 0, 0, 1, 0, 0};
    // Debug output is switched on while this object lives, so an empty stderr shows that the
    // matchers returned before reaching their report.
    const reg::testing::DebugVariable debug;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(reg::matchPentagonPatterns(nineteen, nineteen, profile, affine));
    EXPECT_FALSE(reg::matchQuadPatterns(fifteen, fifteen, profile, affine));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PolygonMatchers, PentagonDebugLineCarriesCountsAndTheAffine) {
    const std::vector<reg::StarRecord> field = fx::makeStarCatalog(4, 200, 2000, 1500);
    const reg::RegistrationProfile profile = reg::makeRegistrationProfile(0, {2000, 1500, 0.0, false});
    reg::Affine affine{1, 0, 0, 1, 0, 0};
    const reg::testing::DebugVariable debug;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(reg::matchPentagonPatterns(field, field, profile, affine));
    const std::string text = ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> lines = reg::testing::linesStartingWith(text, "pentagons patterns=");
    // Stopping here on any other count also protects text.back() and lines[0], which need a
    // non-empty text and a first line.
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(text.back(), '\n');
    // Identical fields: the best hypothesis pairs every star, tightly and broadly.
    EXPECT_NE(lines[0].find(" tight=200 tightRms="), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" broad=200 broadRms="), std::string::npos) << lines[0];
    // The affine ends the line, and 8 is the length of " affine=". Six coefficients are separated
    // by five commas.
    const std::string affineText = lines[0].substr(lines[0].find(" affine=") + 8);
    EXPECT_EQ(std::count(affineText.begin(), affineText.end(), ','), 5) << lines[0];
}

}  // namespace
