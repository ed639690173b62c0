/*
 * Follows the path from matched stars to a chosen warp model: dense mutual matching under a
 * proposed homography, separation of the matches into estimation, selection and audit roles,
 * residual records, warp safety, and the choice of the simplest adequate model. The early tests
 * build star indexes by hand, so that each candidate for a match is known exactly. Later ones
 * build indexes from generated catalogs and run the stages in the order in which they depend on
 * each other. Repeated runs and runs with several threads must agree exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "fixtures/projective_catalogs.h"
#include "fixtures/random.h"
#include "registration/model_candidates.h"

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;

namespace {

// An index with the given stars (analysis = image pixels) and proposal set,
// so that the pools of the dense matching are exactly known.
reg::UniversalProjectiveIndex indexOf(const std::vector<reg::PointD>& points,
                                      std::vector<std::uint64_t> proposal = {}, std::uint64_t firstId = 1) {
    auto impl = std::make_shared<reg::UniversalProjectiveIndexImpl>();
    // Equal analysis and image sizes let one coordinate pair serve as both, so expected distances
    // can be read directly from the test points.
    impl->analysisWidth = impl->imageWidth = 1000;
    impl->analysisHeight = impl->imageHeight = 1000;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Ids count up from firstId, while proposal entries are positions in this list. Giving two
        // indexes different first ids shows whether a record mixed up the two catalogs.
        impl->stars.push_back({firstId + i, points[i].x, points[i].y, points[i].x, points[i].y, 1.0});
    }
    impl->proposalIndices = std::move(proposal);
    impl->valid = true;
    return reg::UniversalProjectiveIndex(std::move(impl));
}

using Pairs = std::vector<reg::IndexPair>;

TEST(DenseMatches, MutualNearestNeighbourRules) {
    const reg::Homography shift{1, 0, 10, 0, 1, 0, 0, 0, 1};  // source x + 10
    // Expected pairs are (source, reference) positions. In the case that is not mutual, the
    // sources map to 10 and 14 and the reference lies at 13: source 1 is 1 px away and source 0 is
    // 3 px away, so only (1, 0) survives. The radius is inclusive, as 15 - 10 = 5 matches and a
    // billionth more does not. Ties go to the earlier star in both directions, which keeps the
    // result independent of search order.
    const struct {
        const char* name;
        std::vector<reg::PointD> reference, source;
        std::vector<std::uint64_t> referenceProposal;
        double radius;
        Pairs expected;
    } cases[] = {
        {"zero radius", {{10, 0}}, {{0, 0}}, {}, 0.0, {}},
        {"empty reference pool", {{10, 0}}, {{0, 0}}, {0}, 5.0, {}},
        {"proposal stars stay out", {{10, 0}, {110, 0}}, {{0, 0}, {100, 0}}, {0}, 5.0, {{1, 1}}},
        {"exactly at the radius", {{15, 0}}, {{0, 0}}, {}, 5.0, {{0, 0}}},
        {"just beyond the radius", {{15.000000001, 0}}, {{0, 0}}, {}, 5.0, {}},
        // A -> B, but B's nearest mapped source is C (C is nearer B than A is).
        {"not mutual", {{13, 0}}, {{0, 0}, {4, 0}}, {}, 5.0, {{1, 0}}},
        {"tie to the earlier reference", {{12, 0}, {8, 0}}, {{0, 0}}, {}, 5.0, {{0, 0}}},
        // Both sources are 2 from the reference: the earlier source wins the reverse pass.
        {"reverse tie", {{12, 0}}, {{0, 0}, {4, 0}}, {}, 5.0, {{0, 0}}},
        {"negative cells", {{-27, -33}, {-7, -3}}, {{-37, -33}, {-17, -3}}, {}, 3.0, {{0, 0}, {1, 1}}},
    };
    for (const auto& c : cases) {
        const auto reference = indexOf(c.reference, c.referenceProposal);
        const auto source = indexOf(c.source);
        EXPECT_EQ(reg::matchDenseMutualNeighbours(reference, source, shift, c.radius), c.expected) << c.name;
    }
}

TEST(DenseMatches, UnmappableAndFarAwayPointsAreSkipped) {
    // w = 0 at x = 100; the point at x = 99.9999999 maps to about 1e9 * 100 in x:
    // a cell index beyond 32 bits, skipped before any index is formed.
    const reg::Homography vanishing{1, 0, 0, 0, 1, 0, -0.01, 0, 1};
    // Only the last source can match. The first has w = 0, the second and third map too far away
    // to form a cell index, and (10, 10) has w = 0.9 and lands near (11.1, 11.1). The expected
    // pair still says 3, so skipped points do not shift the positions of those after them.
    const auto source = indexOf({{100, 5}, {99.9999999, 5}, {1e-300, 1e300}, {10, 10}});
    reg::PointD target;
    ASSERT_TRUE(reg::applyHomography(vanishing, {10, 10}, target));
    // The second reference star is far out as well, so the reference side must cope with huge
    // coordinates too.
    const auto reference = indexOf({target, {3e9, 1e9}});
    EXPECT_EQ(reg::matchDenseMutualNeighbours(reference, source, vanishing, 5.0), (Pairs{{3, 0}}));
}

TEST(MatchRoles, FractionsHoldAndRepeat) {
    constexpr std::uint64_t kPairs = 100000;
    fx::Random random(4);
    std::vector<reg::PointD> points(kPairs, {500, 500});
    auto referenceImpl = std::make_shared<reg::UniversalProjectiveIndexImpl>();
    auto sourceImpl = std::make_shared<reg::UniversalProjectiveIndexImpl>();
    Pairs pairs;
    for (std::uint64_t i = 0; i < kPairs; ++i) {
        // All stars share one position and differ only in their random ids. Under the identity
        // each distance is 0, so no audit pair is lost and the role depends on the ids alone.
        referenceImpl->stars.push_back({random.next(), 500, 500, 500, 500, 1});
        sourceImpl->stars.push_back({random.next(), 500, 500, 500, 500, 1});
        pairs.emplace_back(i, i);
    }
    const reg::UniversalProjectiveIndex reference(referenceImpl), source(sourceImpl);
    const reg::RoleSeparatedMatches roles = reg::separateMatchRoles(reference, source, pairs, reg::kIdentityHomography, 3.0);
    const auto share = [](const Pairs& p) { return static_cast<double>(p.size()) / static_cast<double>(kPairs); };
    // Binomial standard error at 10^5 pairs is about 0.0016; allow four of them.
    EXPECT_NEAR(share(roles.estimation), 0.53125, 0.0064);
    EXPECT_NEAR(share(roles.selection), 0.234375, 0.0064);
    EXPECT_NEAR(share(roles.audit), 0.234375, 0.0064);
    // Together with the shares, this shows that no pair is dropped while all of them lie within
    // the tolerance.
    EXPECT_EQ(roles.estimation.size() + roles.selection.size() + roles.audit.size(), kPairs);

    const reg::RoleSeparatedMatches again = reg::separateMatchRoles(reference, source, pairs, reg::kIdentityHomography, 3.0);
    // The split is a function of the ids, not of a random state, so a repeated run gives the same
    // lists in the same order.
    EXPECT_EQ(again.estimation, roles.estimation);
    EXPECT_EQ(again.selection, roles.selection);
    EXPECT_EQ(again.audit, roles.audit);

    // Swapping the catalogs changes the hash, so many pairs change role.
    const reg::RoleSeparatedMatches swapped = reg::separateMatchRoles(source, reference, pairs, reg::kIdentityHomography, 3.0);
    EXPECT_NE(swapped.estimation, roles.estimation);

    // Audit pairs farther than the tolerance under the proposal are dropped.
    const reg::Homography off{1, 0, 3.5, 0, 1, 0, 0, 0, 1};
    const reg::RoleSeparatedMatches far = reg::separateMatchRoles(reference, source, pairs, off, 3.0);
    EXPECT_TRUE(far.audit.empty());
    EXPECT_EQ(far.estimation, roles.estimation);
}

TEST(MatchResiduals, RecordsUnderAnImageHomography) {
    const auto reference = indexOf({{13, 4}, {50, 50}});
    const auto source = indexOf({{10, 0}, {900, 0}}, {}, 100);
    // The source (10, 0) maps to (12, 1), and its reference is (13, 4). Residuals are reference
    // minus prediction, which gives (1, 3) and a length of sqrt(10).
    const auto records = reg::computeMatchResiduals(reference, source, {{0, 0}, {1, 1}}, reg::kRoleAudit,
                                                    {1, 0, 2, 0, 1, 1, 0, 0, 1});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].role, reg::kRoleAudit);
    EXPECT_EQ(records[0].sourceId, 100u);
    EXPECT_EQ(records[0].referenceId, 1u);
    EXPECT_EQ(records[0].predictedX, 12.0);
    EXPECT_EQ(records[0].dx, 1.0);
    EXPECT_EQ(records[0].dy, 3.0);
    EXPECT_DOUBLE_EQ(records[0].distance, std::sqrt(10.0));
    const reg::ResidualStatistics stats = reg::summarizeMatchResiduals(records);
    EXPECT_EQ(stats.count, 2u);
    // The second pair is a gross mismatch: (902, 1) against (50, 50). It is still recorded and
    // sets the maximum, so nothing is filtered by distance at this stage.
    EXPECT_DOUBLE_EQ(stats.max, records[1].distance);
    // A pair that the homography cannot map is skipped.
    const auto vanishing = indexOf({{-100, 0}});
    // Here w is 1 + 0.01 * (-100) = 0. The result can hold fewer records than there are pairs, so
    // a record's position is not a pair's position.
    EXPECT_TRUE(reg::computeMatchResiduals(reference, vanishing, {{0, 0}}, 1, {1, 0, 0, 0, 1, 0, 0.01, 0, 1}).empty());
}

TEST(WarpSafety, VerdictsOnKnownHomographies) {
    const reg::WarpSafety identity = reg::evaluateWarpSafety(reg::kIdentityHomography, 100, 100, 12.0);
    EXPECT_TRUE(identity.safe);
    EXPECT_TRUE(identity.orientationConsistent);
    EXPECT_EQ(identity.minJacobian, 1.0);
    EXPECT_EQ(identity.maxJacobian, 1.0);
    EXPECT_EQ(identity.maxAnisotropy, 1.0);
    EXPECT_EQ(identity.minW, 1.0);
    // The identity has an anisotropy of exactly 1.0, yet a limit of 1.0 refuses it; a usable limit
    // has to be greater than 1.
    EXPECT_FALSE(reg::evaluateWarpSafety(reg::kIdentityHomography, 100, 100, 1.0).safe);

    // A mirror is orientation-consistent (all negative) and safe.
    EXPECT_TRUE(reg::evaluateWarpSafety({-1, 0, 99, 0, 1, 0, 0, 0, 1}, 100, 100, 12.0).safe);
    // A folding homography: w changes sign inside the image.
    const reg::WarpSafety folding = reg::evaluateWarpSafety({1, 0, 0, 0, 1, 0, -0.02, 0, 1}, 100, 100, 12.0);
    EXPECT_FALSE(folding.safe);
    EXPECT_LT(folding.minW, 0.0);
    EXPECT_GT(folding.maxW, 0.0);
    // Strong shear: anisotropy beyond the limit.
    const reg::WarpSafety sheared = reg::evaluateWarpSafety({1, 20, 0, 0, 1, 0, 0, 0, 1}, 100, 100, 12.0);
    EXPECT_TRUE(sheared.orientationConsistent);
    EXPECT_FALSE(sheared.safe);
    EXPECT_GT(sheared.maxAnisotropy, 12.0);
    EXPECT_FALSE(reg::evaluateWarpSafety({std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1}, 100, 100, 12.0).safe);
    EXPECT_TRUE(reg::evaluateWarpSafety(reg::kIdentityHomography, 0, 0, 12.0).safe);  // all samples at (0, 0)
}

TEST(ProxyTransform, AnalysisAndImagePixelsAgree) {
    fx::ProjectivePairSetup setup;
    setup.imageScale = 3;
    setup.sourceToReference = {0.98, -0.1, 20, 0.09, 1.01, -15, 1e-5, -2e-5, 1};
    const fx::ProjectivePair pair = fx::makeProjectivePair(setup);
    const reg::RegistrationOptions options;
    const auto reference = reg::buildUniversalProjectiveIndex(pair.reference, options);
    const auto source = reg::buildUniversalProjectiveIndex(pair.source, options);
    const reg::Homography m = reg::analysisToImageMatrix(*source);
    // Each star stores its position in both pixel systems, so the matrix can be checked against
    // the index's own data.
    for (const auto& star : source->stars) {
        reg::PointD image;
        ASSERT_TRUE(reg::applyHomography(m, {star.x, star.y}, image));
        EXPECT_NEAR(image.x, star.imageX, 1e-9);
        EXPECT_NEAR(image.y, star.imageY, 1e-9);
    }
    // Image homography from the analysis one, and back.
    reg::Homography mrInverse{};
    ASSERT_TRUE(reg::invertHomography(reg::analysisToImageMatrix(*reference), mrInverse));
    reg::Homography msInverse{};
    ASSERT_TRUE(reg::invertHomography(m, msInverse));
    const reg::Homography analysis = setup.sourceToReference;
    // Read from right to left: source image to source analysis, then to reference analysis, then
    // to reference image. The proxy transform has to undo both outer steps and return the matrix
    // in the middle.
    const reg::Homography image =
        reg::multiplyHomography(reg::multiplyHomography(reg::analysisToImageMatrix(*reference), analysis), msInverse);
    reg::Homography proxy{};
    ASSERT_TRUE(reg::buildNativeProxyTransform(reference, source, image, proxy));
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(proxy[i], analysis[i], 1e-9 * std::max(1.0, std::fabs(analysis[i])));
    // The last diagonal entry is 0, so the matrix is singular and no proxy can be formed from it.
    EXPECT_FALSE(reg::buildNativeProxyTransform(reference, source, {1, 0, 0, 0, 1, 0, 0, 0, 0}, proxy));
}

reg::ModelCandidate candidate(reg::ModelType type, double p95, double rms, std::uint64_t count, bool safe = true) {
    // Sets just the fields that the cases vary, with ok true, so that a case can be refused for
    // one reason at a time.
    reg::ModelCandidate c;
    c.type = type;
    c.name = reg::modelTypeName(type);
    c.ok = true;
    c.safety.safe = safe;
    c.selectionStatistics.count = count;
    c.selectionStatistics.p95 = p95;
    c.selectionStatistics.rms = rms;
    return c;
}

TEST(ModelChoice, SimplestAdequateModelWins) {
    using T = reg::ModelType;
    // The best p95 sets a limit, and the simplest eligible model within it wins. The margin is the
    // larger of 0.1 px and 5 %: a best of 0.98 admits 1.05 but not 1.09, and a best of 10.0 admits
    // 10.4 but not 10.6. In the case with equal p95 the projective model ranks first by rms, yet
    // the affine one is within the margin and simpler, so index 1 is chosen.
    const struct {
        const char* name;
        std::vector<reg::ModelCandidate> candidates;
        std::int64_t chosen;
    } cases[] = {
        {"within the 0.1 margin: similarity",
         {candidate(T::similarity, 1.05, 1, 20), candidate(T::affine, 1.00, 1, 20), candidate(T::projective, 0.98, 1, 20)}, 0},
        {"similarity beyond the margin: affine",
         {candidate(T::similarity, 1.09, 1, 20), candidate(T::affine, 1.00, 1, 20), candidate(T::projective, 0.98, 1, 20)}, 1},
        {"margin of 5 % on large residuals",
         {candidate(T::similarity, 10.6, 1, 20), candidate(T::affine, 10.4, 1, 20), candidate(T::projective, 10.0, 1, 20)}, 1},
        {"too few selection residuals never chosen",
         {candidate(T::similarity, 0.1, 1, 7), candidate(T::affine, 2.0, 1, 20), candidate(T::projective, 3.0, 1, 20)}, 1},
        {"unsafe never chosen",
         {candidate(T::similarity, 0.1, 1, 20, false), candidate(T::affine, 5.0, 1, 20, false), candidate(T::projective, 3.0, 1, 20)}, 2},
        {"equal p95: smaller rms ranks first",
         {candidate(T::similarity, 9.0, 1, 20), candidate(T::affine, 2.0, 3, 20), candidate(T::projective, 2.0, 2, 20)}, 1},
        {"none eligible",
         {candidate(T::similarity, 1, 1, 20, false), candidate(T::affine, 1, 1, 3), candidate(T::projective, 1, 1, 20, false)}, -1},
    };
    // The 8 is the least number of selection residuals, which is why the candidate with 7 is
    // passed over. Without an eligible candidate the result is -1, so it has to be checked before
    // indexing.
    for (const auto& c : cases) EXPECT_EQ(reg::chooseModelCandidate(c.candidates, 8), c.chosen) << c.name;
    std::vector<reg::ModelCandidate> notOk{candidate(T::similarity, 1, 1, 20)};
    // The statistics and the safety flag are still good, so ok = false alone must rule the
    // candidate out.
    notOk[0].ok = false;
    EXPECT_EQ(reg::chooseModelCandidate(notOk, 8), -1);
}

struct Solved {
    bool chosen = false;
    reg::Homography homography{};
    std::string method;
    std::vector<reg::ModelCandidateSummary> summaries;
};

Solved solveWith(const fx::Homography9& truth, std::uint64_t threads) {
    fx::ProjectivePairSetup setup;
    setup.seed = 71;
    setup.stars = 900;
    setup.sourceToReference = truth;
    setup.noiseSigma = 0.1;
    setup.missingFraction = 0.1;
    setup.extraFraction = 0.1;
    const fx::ProjectivePair pair = fx::makeProjectivePair(setup);
    reg::RegistrationOptions options;
    options.threadCount = threads;
    const auto reference = reg::buildUniversalProjectiveIndex(pair.reference, options);
    const auto source = reg::buildUniversalProjectiveIndex(pair.source, options);
    // The true homography serves as the proposal. Matching then starts from the right place, and
    // the result depends on the role split and the model choice rather than on a search for a
    // proposal.
    const Pairs dense = reg::matchDenseMutualNeighbours(reference, source, truth, options.denseMatchRadiusPx);
    const reg::RoleSeparatedMatches roles = reg::separateMatchRoles(reference, source, dense, truth, options.auditTolerancePx);
    Solved solved;
    // The candidates are fitted on the estimation matches and compared on the selection matches.
    // Keeping the lists apart stops a model with more parameters from winning by following the
    // noise.
    solved.chosen = reg::selectModelCandidate(reference, source, roles.estimation, roles.selection, options,
                                              solved.homography, solved.method, solved.summaries);
    return solved;
}

TEST(ModelChoice, PicksTheModelTheDataNeeds) {
    const double a = 0.2;
    // A rotation by 0.2 rad with a shift can be expressed by all three model types, so the choice
    // must fall on the simplest.
    const Solved rigid = solveWith({std::cos(a), -std::sin(a), 40, std::sin(a), std::cos(a), -25, 0, 0, 1}, 1);
    ASSERT_TRUE(rigid.chosen);
    EXPECT_EQ(rigid.method, "similarity");
    // Every candidate is reported, not just the winner, in the order similarity, affine,
    // projective; the indexes below rely on that order.
    ASSERT_EQ(rigid.summaries.size(), 3u);
    EXPECT_EQ(rigid.summaries[2].name, "projective");
    EXPECT_TRUE(rigid.summaries[0].ok && rigid.summaries[0].safety.safe);

    // The entries 1.5e-4 and -1.0e-4 change w by 0.15 and 0.10 over 1000 px. No affine map can
    // follow that, so the simpler models miss the margin.
    const fx::Homography9 tilted{1.0, -0.05, 30, 0.04, 0.97, -10, 1.5e-4, -1.0e-4, 1};
    const Solved projective = solveWith(tilted, 1);
    ASSERT_TRUE(projective.chosen);
    EXPECT_EQ(projective.method, "projective");
    EXPECT_LT(projective.summaries[2].selectionStatistics.p95, 1.0);  // 0.1 px noise, image scale 2
    const Solved threaded = solveWith(tilted, 3);
    // Exact equality again: three threads must give the same homography as one, to the last bit.
    EXPECT_EQ(threaded.homography, projective.homography);
}

}  // namespace
