/*
 * Checks the seed shift, the blind similarity search and the triangle matchers on synthetic star
 * fields whose true transform is known. Most matching tests follow the same path: build a pair,
 * let a matcher propose an affine from frame to reference, then judge it by its angle and scale,
 * by the stars it maps onto their true partners, or by what refitAffine makes of it. Other tests
 * pin the filters for triangles and the exact debug line. The small helpers at the top read an
 * affine stored as four linear coefficients followed by the shift.
 */
#include <gtest/gtest.h>

#include <cmath>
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

// Takes the angle from the first column of the linear part, in degrees between -180 and 180. For a
// quarter turn at scale 1.3 that column is (0, 1.3), which gives 90.
double rotationOf(const reg::Affine& m) { return std::atan2(m[2], m[0]) * 180.0 / kPi; }
// The determinant is the factor by which areas grow, so its root is the linear scale: 1.69 gives
// 1.3. The absolute value keeps the root defined for a mirrored transform.
double scaleOf(const reg::Affine& m) { return std::sqrt(std::abs(m[0] * m[3] - m[1] * m[2])); }

// Common stars of a pair that `affine` maps within `radius` of their partner.
std::uint64_t correctlyMapped(const fx::StarPair& pair, const reg::Affine& affine, double radius) {
    // Inverts the reference list: entry c holds the position of catalog star c, or -1 if the
    // reference lacks it. Catalog indices 2, -1, 0 give the table 2, -1, 0: star 2 is at position
    // 0 and star 0 at position 2.
    std::vector<std::int64_t> referenceOf;
    for (std::size_t i = 0; i < pair.reference.size(); ++i) {
        const std::int64_t catalog = pair.referenceCatalogIndex[i];
        if (catalog < 0) continue;
        if (referenceOf.size() <= static_cast<std::size_t>(catalog)) referenceOf.resize(catalog + 1, -1);
        referenceOf[catalog] = static_cast<std::int64_t>(i);
    }
    std::uint64_t count = 0;
    for (std::size_t j = 0; j < pair.frame.size(); ++j) {
        const std::int64_t catalog = pair.frameCatalogIndex[j];
        // The size check has to come before the lookup, because the table ends at the highest
        // catalog index found in the reference.
        if (catalog < 0 || static_cast<std::size_t>(catalog) >= referenceOf.size() || referenceOf[catalog] < 0) continue;
        const reg::StarRecord& r = pair.reference[static_cast<std::size_t>(referenceOf[catalog])];
        const reg::Point2 p = reg::applyAffine(affine, pair.frame[j].x, pair.frame[j].y);
        if (std::hypot(r.x - p.x, r.y - p.y) < radius) ++count;
    }
    return count;
}

TEST(ShiftSeed, VotesTheRoundedShiftAndTheRefitRecoversTheExactOne) {
    const std::vector<reg::StarRecord> reference = fx::makeStarCatalog(11, 300, 4000, 3000);
    std::vector<reg::StarRecord> frame = reference;
    for (reg::StarRecord& s : frame) {
        s.x += 10.4;
        s.y -= 3.6;
    }
    const reg::RegistrationProfile profile = reg::makeRegistrationProfile(0, {4000, 3000, 0.0, false});
    const reg::Affine seed = reg::estimateSeedTransform(reference, frame, profile);
    // The transform leads from frame to reference, so it undoes the shift above: (-10.4, 3.6),
    // rounded to whole pixels, is (-10, 4).
    EXPECT_EQ(seed, (reg::Affine{1, 0, 0, 1, -10, 4}));

    const reg::PatternAttempt refit = reg::refitAffine(reference, frame, seed, "shift-affine-refit", profile);
    ASSERT_TRUE(refit.valid);
    EXPECT_EQ(refit.method, "shift-affine-refit");
    EXPECT_EQ(refit.matchSet.pairs.size(), 300u);
    // The seed is off by 0.4 px on each axis, about 0.57 px per star, close enough for the refit
    // to pair all 300 stars and recover the fraction.
    EXPECT_NEAR(refit.affine[4], -10.4, 1e-9);
    EXPECT_NEAR(refit.affine[5], 3.6, 1e-9);
    EXPECT_NEAR(refit.affine[0], 1.0, 1e-12);
    EXPECT_NEAR(refit.affine[1], 0.0, 1e-12);

    reg::RegistrationProfile seeded = profile;
    seeded.useSeed = true;
    seeded.seedDx = -7.25;
    seeded.seedDy = 2.5;
    // With useSeed set, the given shift comes back unrounded and the stars, which would vote for
    // (-10, 4), do not matter.
    EXPECT_EQ(reg::estimateSeedTransform(reference, frame, seeded), (reg::Affine{1, 0, 0, 1, -7.25, 2.5}));

    // No pair within the search radius: the shift stays zero.
    reg::RegistrationProfile narrow = profile;
    narrow.searchRadius = 1.0;
    std::vector<reg::StarRecord> far = reference;
    for (reg::StarRecord& s : far) s.x += 5000.0;
    EXPECT_EQ(reg::estimateSeedTransform(reference, far, narrow), (reg::Affine{1, 0, 0, 1, 0, 0}));
}

TEST(BlindSimilarity, FindsAQuarterTurnAtScale1Point3) {
    fx::StarPairSetup setup;
    setup.seed = 21;
    setup.referenceDensityStars = 1200;
    setup.frameToReference = fx::similarityAbout(90.0, 1.3, {2000 / 1.3, 1500 / 1.3}, {2000, 1500}, {-250, 180});
    setup.noiseSigma = 0.2;
    setup.missingFraction = 0.1;
    setup.extraFraction = 0.1;
    const fx::StarPair pair = fx::makeStarPair(setup);
    const reg::RegistrationProfile profile = reg::makeRegistrationProfile(1, {4000, 3000, 0.0, false});

    reg::Affine proposal{1, 0, 0, 1, 0, 0};
    // The search gets no hint of the turn or scale; the proposal starts as the identity and is
    // only used further if the matcher succeeds.
    ASSERT_TRUE(reg::matchBlindSimilarity(pair.reference, pair.frame, profile, proposal));
    // The fine search scores hypotheses by pairs within 35 px, so it settles
    // within about 35 px over the field's half-width of some 2500 px: 1.4 %
    // in scale, 0.8 degree in angle.
    EXPECT_NEAR(rotationOf(proposal), 90.0, 0.8);
    EXPECT_NEAR(scaleOf(proposal), 1.3, 1.3 * 0.014);
    // Angle and scale say nothing about the shift, so the proposal must also bring true partners
    // together.
    EXPECT_GE(correctlyMapped(pair, proposal, 35.0), 100u);

    const reg::PatternAttempt refit = reg::refitAffine(pair.reference, pair.frame, proposal, "blind", profile);
    ASSERT_TRUE(refit.valid);
    // The refit narrows the angle tolerance 80-fold, from 0.8 to 0.01 degree, which shows that the
    // coarse proposal was near enough to pair the right stars.
    EXPECT_NEAR(rotationOf(refit.affine), 90.0, 0.01);
    EXPECT_NEAR(scaleOf(refit.affine), 1.3, 1e-4);

    // Too few stars: no search at all.
    const std::vector<reg::StarRecord> few(pair.reference.begin(), pair.reference.begin() + 19);
    EXPECT_FALSE(reg::matchBlindSimilarity(few, pair.frame, profile, proposal));
}

TEST(TrianglePatterns, SizeAndAreaFiltersAndLocalNeighbourhoods) {
    // Sides 30, 30 and 34: the longest is below 35.
    EXPECT_TRUE(reg::buildTrianglePatterns(stars({{0, 0}, {34, 0}, {17, std::sqrt(900.0 - 289.0)}}), 3).empty());
    // Area 36, below 80.
    EXPECT_TRUE(reg::buildTrianglePatterns(stars({{0, 0}, {36, 0}, {18, 2}}), 3).empty());
    // A 30-40-50 triangle: both ratios are taken against the longest side, and the area is 30 * 40
    // / 2.
    const std::vector<reg::TrianglePattern> kept = reg::buildTrianglePatterns(stars({{0, 0}, {40, 0}, {0, 30}}), 3);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_DOUBLE_EQ(kept[0].shortRatio, 30.0 / 50.0);
    EXPECT_DOUBLE_EQ(kept[0].middleRatio, 40.0 / 50.0);
    EXPECT_DOUBLE_EQ(kept[0].area, 600.0);

    // Largest first, at most 2400.
    const std::vector<reg::StarRecord> many = fx::makeStarCatalog(5, 40, 4000, 3000);
    const std::vector<reg::TrianglePattern> sorted = reg::buildTrianglePatterns(many, many.size());
    // Forty stars form 9880 triples, so there are plenty for the limit to cut.
    ASSERT_EQ(sorted.size(), 2400u);
    for (std::size_t k = 1; k < sorted.size(); ++k) EXPECT_GE(sorted[k - 1].area, sorted[k].area);

    // A star with only two other stars forms at most one local triangle.
    const std::vector<reg::TrianglePattern> local = reg::buildLocalTrianglePatterns(stars({{0, 0}, {40, 0}, {0, 30}}), 3);
    ASSERT_EQ(local.size(), 3u);
    // The same triangle is kept once for each star, with that star as its first vertex; the local
    // list does not merge such repeats.
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(local[i].vertices[0], i);
}

TEST(LocalTriangles, SurviveABarrelDistortionThatDefeatsGlobalTriangles) {
    // A strong barrel: the frame's scale falls by about a third towards its
    // corners. Triangles of near neighbours still fit locally; triangles
    // spanning the field do not.
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        fx::StarPairSetup setup;
        setup.seed = seed;
        setup.referenceDensityStars = 600;
        setup.frameToReference = fx::similarityAbout(20.0, 1.1, {2000 / 1.1, 1500 / 1.1}, {2000, 1500}, {40, -30});
        setup.noiseSigma = 0.2;
        setup.missingFraction = 0.1;
        setup.extraFraction = 0.1;
        setup.radialDistortion = -2e-8;
        const fx::StarPair pair = fx::makeStarPair(setup);
        const reg::RegistrationProfile profile = reg::makeRegistrationProfile(1, {4000, 3000, 0.0, false});

        reg::Affine global{1, 0, 0, 1, 0, 0};
        EXPECT_FALSE(reg::matchTrianglePatterns(pair.reference, pair.frame, profile, global)) << seed;

        // A fresh identity, so nothing the global attempt may have written can reach the local
        // one.
        reg::Affine local{1, 0, 0, 1, 0, 0};
        ASSERT_TRUE(reg::matchLocalTrianglePatterns(pair.reference, pair.frame, profile, local)) << seed;
        // Its transform is right where it was found: true partners, not chance neighbours.
        EXPECT_GE(correctlyMapped(pair, local, 4.0), 12u) << seed;
    }
}

TEST(LocalTriangles, DebugLineReportsAnEmptySearch) {
    std::vector<reg::StarRecord> line;
    // Stars two steps apart are 60 px apart and pass the length limit of 35, so it is the zero
    // area that rules these triangles out.
    for (int k = 0; k < 12; ++k) line.push_back(star(30.0 * k, 0.0));  // no triangle has an area
    const reg::RegistrationProfile profile;

    reg::Affine affine{1, 0, 0, 1, 0, 0};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(reg::matchLocalTrianglePatterns(line, line, profile, affine));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // Created only after the first capture has been read, since the same call has to stay silent
    // without it and print its report with it.
    const reg::testing::DebugVariable debug;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(reg::matchLocalTrianglePatterns(line, line, profile, affine));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "local triangles patterns=0/0 candidates=0 tested=0 tight=0 tightRms=inf broad=0 broadRms=inf "
              "affine=1,0,0,1,0,0\n");
}

}  // namespace
