/*
 * Draws synthetic star catalogues, builds one index for each list and gives both to the projective
 * solver, then checks the verdict. Settings and indexes are judged first; after that a proposal
 * comes from pentagon voting or from a fallback, and an audit decides whether it stands. The cases
 * cover early refusals, a true registration, a forced fallback and unrelated fields. A refusal is
 * expected to carry a reason text, while an accepted true registration leaves it empty.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/projective_catalogs.h"
#include "registration/projective_solve.h"

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;

namespace {

// Builds a pair related by h in which noise, lost stars and added stars keep the two lists from
// agreeing fully, so a solve has to cope with stars that have no partner.
fx::ProjectivePair pairUnder(const fx::Homography9& h, std::uint64_t seed, std::uint64_t stars = 900) {
    fx::ProjectivePairSetup setup;
    setup.seed = seed;
    setup.stars = stars;
    setup.sourceToReference = h;
    setup.noiseSigma = 0.1;
    setup.missingFraction = 0.1;
    setup.extraFraction = 0.1;
    return fx::makeProjectivePair(setup);
}

TEST(ProjectiveSolve, EarlyReasons) {
    const reg::RegistrationOptions options;
    const auto good = reg::buildUniversalProjectiveIndex(fx::makeRandomProjectiveCatalog(1, 200, 1200, 900, 2), options);
    const auto few = reg::buildUniversalProjectiveIndex(fx::makeRandomProjectiveCatalog(2, 31, 1200, 900, 2), options);
    const reg::UniversalProjectiveIndex missing;
    reg::RegistrationOptions bad = options;
    bad.minCoverageCells = 0;
    // Both lists are too short as well, so this also shows that the settings are checked before
    // either index.
    EXPECT_EQ(reg::solveUniversalProjective(few, few, bad).reason, "invalid_projective_settings");
    // With both lists short the reference gets the blame, so its index is judged before the
    // source's.
    EXPECT_EQ(reg::solveUniversalProjective(few, few, options).reason, "invalid_reference_index:insufficient_catalog_stars");
    // A default index holds no reason of its own, which leaves nothing after the colon.
    EXPECT_EQ(reg::solveUniversalProjective(missing, good, options).reason, "invalid_reference_index:");
    EXPECT_EQ(reg::solveUniversalProjective(good, few, options).reason, "invalid_source_index:insufficient_catalog_stars");
    const reg::ProjectiveSolveResult early = reg::solveUniversalProjective(good, few, options);
    EXPECT_FALSE(early.accepted);
    EXPECT_TRUE(early.proposal.method.empty());
    EXPECT_TRUE(early.ddcDecision.empty());
}

TEST(ProjectiveSolve, ChanceEstimateAndDdcAdoption) {
    const reg::ChanceEstimate hundred = reg::estimateChanceMatches(1000, 2000, 3.0, 1000, 1000, 100);
    // With p = pi * 3^2 * 1000 / (1000 * 1000) = 0.02827 and q = 0.234375 * p = 0.0066268, the
    // mean is 2000 * q = 13.25 and sigma is sqrt(2000 * q * (1 - q)) = 3.63. So 100 matches lie
    // (100 - 13.25) / 3.63 = 23.9 sigma above chance.
    EXPECT_NEAR(hundred.expected, 2000 * 0.234375 * 0.028274333882308135, 1e-9);
    EXPECT_NEAR(hundred.expected, 13.2536, 1e-4);
    EXPECT_NEAR(hundred.sigma, 3.6285, 1e-4);
    EXPECT_NEAR(hundred.significance, 23.9, 0.05);
    EXPECT_NEAR(reg::estimateChanceMatches(1000, 2000, 3.0, 1000, 1000, 20).significance, 1.86, 0.01);
    // A crowded pool saturates at p = 1; an empty frame never divides by zero.
    EXPECT_NEAR(reg::estimateChanceMatches(1000000, 10, 3.0, 10, 10, 0).expected, 10 * 0.234375, 1e-12);
    EXPECT_TRUE(std::isfinite(reg::estimateChanceMatches(0, 0, 3.0, 0, 0, 5).significance));

    const reg::ResidualStatistics baseline{50, 1.0, 0.8, 1.2, 1.5, 2.0, 2.5};
    reg::ResidualStatistics corrected = baseline;
    // The rms has to reach 0.995 of the baseline or less: 0.996 fails and exactly 0.995 passes.
    corrected.rms = 0.996;
    EXPECT_FALSE(reg::ddcImprovesAudit(corrected, baseline));
    corrected.rms = 0.995;
    EXPECT_TRUE(reg::ddcImprovesAudit(corrected, baseline));
    // One pair fewer than the baseline's 50 refuses the correction although its rms passes; a
    // lower rms must not be bought by losing pairs.
    corrected.count = 49;
    EXPECT_FALSE(reg::ddcImprovesAudit(corrected, baseline));
}

TEST(ProjectiveSolve, AcceptsATrueRegistrationOnHeldOutStars) {
    // The last row gives w = 1.15 at (1000, 0) against 1 at the origin, a tilt that an affine map
    // cannot reproduce.
    const fx::Homography9 truth{1.0, -0.05, 30, 0.04, 0.97, -10, 1.5e-4, -1.0e-4, 1};
    const fx::ProjectivePair pair = pairUnder(truth, 81);
    const reg::RegistrationOptions options;
    const auto reference = reg::buildUniversalProjectiveIndex(pair.reference, options);
    const auto source = reg::buildUniversalProjectiveIndex(pair.source, options);
    const reg::ProjectiveSolveResult result = reg::solveUniversalProjective(reference, source, options);
    ASSERT_TRUE(result.accepted) << result.reason;
    EXPECT_TRUE(result.reason.empty());
    EXPECT_EQ(result.method, "projective");
    EXPECT_EQ(result.proposal.method, "universal-pentagon-projective");
    EXPECT_EQ(result.candidates.size(), 3u);
    EXPECT_EQ(result.ddcDecision, "no_selection_improving_candidate");  // nothing but noise is left
    // 0.1 analysis px per axis and list is 0.28 image px per axis in a pair: a
    // Rayleigh p95 of about 0.69 px.
    EXPECT_LT(result.auditStatistics.p95, 0.9);
    EXPECT_GT(result.nullSignificance, 8.0);
    EXPECT_GE(result.occupiedCells, 30u);  // the tilt leaves part of the reference uncovered
    EXPECT_GT(result.auditCoverage, 0.5);
    EXPECT_EQ(result.auditStatistics.count, result.auditResiduals.size());
}

TEST(ProjectiveSolve, FallbackProposalIsAudited) {
    // The pentagon proposal cannot succeed (no pair gets the votes): the cascade runs.
    reg::RegistrationOptions options;
    options.minVotes = 1000000;
    const double a = 0.25;
    // A rotation by 0.25 rad plus a shift, with scale 1 and no tilt, so a similarity is enough to
    // describe it.
    const fx::ProjectivePair pair = pairUnder({std::cos(a), -std::sin(a), 50, std::sin(a), std::cos(a), -20, 0, 0, 1}, 82, 500);
    const auto reference = reg::buildUniversalProjectiveIndex(pair.reference, options);
    const auto source = reg::buildUniversalProjectiveIndex(pair.source, options);
    const reg::ProjectiveSolveResult fallback = reg::solveUniversalProjective(reference, source, options);
    EXPECT_NE(fallback.proposal.method, "universal-pentagon-projective");
    EXPECT_FALSE(fallback.proposal.method.empty());
    EXPECT_TRUE(fallback.accepted) << fallback.reason;
    EXPECT_EQ(fallback.method, "similarity");
}

TEST(ProjectiveSolve, UnrelatedFieldsAreNeverAccepted) {
    const reg::RegistrationOptions defaults;
    for (std::uint64_t seed = 0; seed < 3; ++seed) {
        const auto r = reg::buildUniversalProjectiveIndex(fx::makeRandomProjectiveCatalog(100 + seed, 120, 1200, 900, 2), defaults);
        const auto s = reg::buildUniversalProjectiveIndex(fx::makeRandomProjectiveCatalog(200 + seed, 120, 1200, 900, 2), defaults);
        const reg::ProjectiveSolveResult result = reg::solveUniversalProjective(r, s, defaults);
        EXPECT_FALSE(result.accepted) << seed;
        // A refusal without a reason would leave the caller with nothing to report.
        EXPECT_FALSE(result.reason.empty()) << seed;
    }
}

}  // namespace
