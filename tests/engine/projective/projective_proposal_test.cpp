/*
 * Tests the search for a homography that carries source stars onto reference stars, using
 * synthetic pairs whose true mapping and star partners are known. Each pair is generated, both
 * catalogs are indexed with the same options, and the solver receives the reference index before
 * the source index. The results are judged against the truth, against a run with more threads, and
 * under limits or unrelated fields that must make the pentagon solver fail. The hybrid solver is
 * tested separately because it reports its result in a different form.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/projective_catalogs.h"
#include "registration/projective_proposal.h"

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;

namespace {

// Stored row by row, mapping source to reference. The point (600, 450) gives 563 and 491.5 before
// division by 1.0036, so it lands near (560.98, 489.74).
const fx::Homography9 kTruth{0.97, -0.12, 35.0, 0.11, 0.99, -20.0, 1.2e-5, -0.8e-5, 1.0};

// Keeps the generated pair beside the two indexes, so a test can compare the solver's matches with
// the true partners.
struct Indexed {
    reg::UniversalProjectiveIndex reference, source;
    fx::ProjectivePair pair;
};

// Doesn't check that the indexes are valid; a test that depends on this has to assert it.
Indexed indexedPair(const fx::ProjectivePairSetup& setup, const reg::RegistrationOptions& options) {
    Indexed out;
    out.pair = fx::makeProjectivePair(setup);
    out.reference = reg::buildUniversalProjectiveIndex(out.pair.reference, options);
    out.source = reg::buildUniversalProjectiveIndex(out.pair.source, options);
    return out;
}

// Adds position noise, lost stars and false stars, so neither list contains the other and some
// pentagons have no counterpart.
fx::ProjectivePairSetup realisticSetup() {
    fx::ProjectivePairSetup setup;
    setup.seed = 31;
    setup.stars = 700;
    setup.sourceToReference = kTruth;
    setup.noiseSigma = 0.15;
    setup.missingFraction = 0.15;
    setup.extraFraction = 0.15;
    return setup;
}

TEST(PentagonProposal, RecoversAKnownHomographyWithMissingAndExtraStars) {
    reg::RegistrationOptions options;
    const Indexed data = indexedPair(realisticSetup(), options);
    ASSERT_TRUE(data.reference->valid && data.source->valid);
    const reg::ProjectiveProposal proposal = reg::solveUniversalPentagonProjective(data.reference, data.source, options);
    ASSERT_TRUE(proposal.success);
    EXPECT_EQ(proposal.method, "universal-pentagon-projective");
    EXPECT_EQ(proposal.matchCount, proposal.matches.size());
    EXPECT_GE(proposal.topVotes, options.minVotes);
    EXPECT_GE(proposal.inlierCount, 40u);
    // The ratio is taken over the matches and not over the catalog: 60 inliers among 80 matches
    // would give 0.75.
    EXPECT_DOUBLE_EQ(proposal.inlierRatio, static_cast<double>(proposal.inlierCount) / static_cast<double>(proposal.matchCount));
    EXPECT_GT(proposal.sourceCoverage, 0.3);
    EXPECT_LT(proposal.residuals.p95, 0.6);  // noise 0.15 px per axis in each list
    // Every inlier pair is a true pair.
    for (std::size_t i = 0; i < proposal.matches.size(); ++i) {
        if (!proposal.inliers[i]) continue;
        // A match is (source index, reference index). The reference index is cast to signed
        // because an unmatched source star has a negative partner, which then can't equal any real
        // index.
        EXPECT_EQ(data.pair.partner[proposal.matches[i].first], static_cast<std::int64_t>(proposal.matches[i].second));
    }
    // Compares the mapping itself at the corners, edge midpoints and centre of the field. The
    // corners show errors in the projective terms most clearly, even when the inliers in the
    // middle fit well.
    for (double x : {0.0, 600.0, 1199.0}) {
        for (double y : {0.0, 450.0, 899.0}) {
            reg::PointD ours;
            ASSERT_TRUE(reg::applyHomography(proposal.homography, {x, y}, ours));
            double tx = x, ty = y;
            fx::mapHomography9(kTruth, tx, ty);
            EXPECT_NEAR(ours.x, tx, 0.5);
            EXPECT_NEAR(ours.y, ty, 0.5);
        }
    }
}

TEST(PentagonProposal, SameAnswerAtAnyThreadCount) {
    reg::RegistrationOptions options;
    const Indexed data = indexedPair(realisticSetup(), options);
    const reg::ProjectiveProposal one = reg::solveUniversalPentagonProjective(data.reference, data.source, options);
    // Changed after indexing, so both runs share the same indexes and differ only in how the
    // solver divides its work.
    options.threadCount = 4;
    const reg::ProjectiveProposal four = reg::solveUniversalPentagonProjective(data.reference, data.source, options);
    // Exact equality, also for floating-point values: the result may not depend on the order in
    // which threads finish or add their parts.
    EXPECT_EQ(one.homography, four.homography);
    EXPECT_EQ(one.matches, four.matches);
    EXPECT_EQ(one.inliers, four.inliers);
    EXPECT_EQ(one.examinedCandidates, four.examinedCandidates);
    EXPECT_EQ(one.acceptedCandidates, four.acceptedCandidates);
}

TEST(PentagonProposal, CapsAndVoteThresholds) {
    reg::RegistrationOptions options;
    // Four is the smallest cap that validation accepts and also the number of point pairs that
    // fixes a homography, so a fit is possible but has too few inliers to succeed.
    options.maxProposalMatches = 4;
    const Indexed data = indexedPair(realisticSetup(), options);
    reg::ProjectiveProposal capped = reg::solveUniversalPentagonProjective(data.reference, data.source, options);
    EXPECT_EQ(capped.matchCount, 4u);
    EXPECT_FALSE(capped.success);  // 4 inliers at most, 12 needed

    // No star pair gathers the votes asked for: no candidates, no matches, no fit.
    options.maxProposalMatches = 3000;
    // The cap is raised again first, so that the vote limit alone causes the empty result. The
    // indexes are reused because only solver limits change.
    options.minVotes = 1000000;
    const reg::ProjectiveProposal none = reg::solveUniversalPentagonProjective(data.reference, data.source, options);
    EXPECT_FALSE(none.success);
    EXPECT_EQ(none.matchCount, 0u);
    EXPECT_EQ(none.topVotes, 0u);
    EXPECT_GT(none.examinedCandidates, 0u);  // the counters it reached stay
    // On failure the homography is the identity and not a set of zeros, so success must be checked
    // before it is used.
    EXPECT_EQ(none.homography, reg::kIdentityHomography);
}

TEST(PentagonProposal, UnrelatedCatalogsFindNoProposal) {
    reg::RegistrationOptions options;
    // Different seeds give fields with no common stars, so any agreement between them is chance.
    // The test still allows a few inliers, as long as they stay below the minimum.
    const auto reference = reg::buildUniversalProjectiveIndex(fx::makeRandomProjectiveCatalog(41, 600, 1200, 900, 2), options);
    const auto source = reg::buildUniversalProjectiveIndex(fx::makeRandomProjectiveCatalog(42, 600, 1200, 900, 2), options);
    const reg::ProjectiveProposal proposal = reg::solveUniversalPentagonProjective(reference, source, options);
    EXPECT_FALSE(proposal.success);
    EXPECT_LT(proposal.inlierCount, options.minProposalInliers);
}

TEST(AdaptiveHybrid, FallsBackToTheAffineCascade) {
    reg::RegistrationOptions options;
    fx::ProjectivePairSetup setup = realisticSetup();
    const double angle = 0.3;
    // A rotation by 0.3 with a shift and a bottom row of 0, 0, 1 has no projective part, so an
    // affine model can describe it exactly.
    setup.sourceToReference = {std::cos(angle), -std::sin(angle), 60.0, std::sin(angle), std::cos(angle), -30.0, 0, 0, 1};
    const Indexed data = indexedPair(setup, options);
    const reg::ProjectiveProposal proposal = reg::solveAdaptiveHybrid(data.reference, data.source, options);
    ASSERT_TRUE(proposal.success) << proposal.method;
    EXPECT_FALSE(proposal.method.empty());
    EXPECT_GE(proposal.matchCount, options.minProposalInliers);
    // The fallback returns no match list and no rejected matches: the ratio is 1.0, and the number
    // of matches is found in matchCount and the residual count. Callers can't walk over matches
    // after this path.
    EXPECT_EQ(proposal.inlierRatio, 1.0);
    EXPECT_EQ(proposal.residuals.count, proposal.matchCount);
    EXPECT_TRUE(proposal.matches.empty());
    reg::PointD mapped;
    ASSERT_TRUE(reg::applyHomography(proposal.homography, {600, 450}, mapped));
    double tx = 600, ty = 450;
    fx::mapHomography9(setup.sourceToReference, tx, ty);
    EXPECT_NEAR(mapped.x, tx, 1.0);
    EXPECT_NEAR(mapped.y, ty, 1.0);

    // Unrelated fields: the cascade's own verdict, never success with too few matches.
    const auto r = reg::buildUniversalProjectiveIndex(fx::makeRandomProjectiveCatalog(43, 300, 1200, 900, 2), options);
    const auto s = reg::buildUniversalProjectiveIndex(fx::makeRandomProjectiveCatalog(44, 300, 1200, 900, 2), options);
    const reg::ProjectiveProposal unrelated = reg::solveAdaptiveHybrid(r, s, options);
    EXPECT_FALSE(unrelated.method.empty());
    // Success by chance is not ruled out here. What must hold is that a reported success has at
    // least the required number of matches, and that the method is named either way.
    if (unrelated.success) {
        EXPECT_GE(unrelated.matchCount, options.minProposalInliers);
    }
}

}  // namespace
