/*
 * Registers pairs of wide-field catalogues from start to end and tests two of the steps, the mesh
 * fit and the residual statistics, by themselves. A registration finds a homography, audits it,
 * and adds a reference mesh if that lowers the audited error enough; the method string records
 * what was adopted. Synthetic skies with and without lens distortion drive both outcomes. Other
 * cases check the order in which failures are reported, the cancel hook, and that unrelated fields
 * are refused.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/projective_catalogs.h"
#include "registration/wide_field.h"

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;

namespace {

// The poses are fixed and the focal length changes by 3060 / 3000 = 1.02, so distortion is the one
// thing that differs between tests. At zero, two views from one point are related by a homography,
// and a mesh has nothing left to correct.
fx::WideFieldSetup skySetup(double distortion) {
    fx::WideFieldSetup setup;
    setup.seed = 5;
    setup.skyStars = 3500;
    setup.radialDistortion = distortion;
    setup.reference = {0.0, 0.0, 0.0, 3000.0};
    setup.source = {2.0, 1.5, 4.0, 3060.0};  // another pointing, a roll and a focal change
    return setup;
}

TEST(WideField, RegistersTwoPointingsOfADistortedSky) {
    const fx::WideFieldPair pair = fx::makeWideFieldPair(skySetup(0.002));
    ASSERT_GT(pair.reference.stars.size(), 1000u);
    const reg::WideFieldResult result = reg::registerWideField(pair.reference, pair.source, reg::RegistrationOptions{});
    ASSERT_TRUE(result.success) << result.reason;
    EXPECT_TRUE(result.reason.empty());
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(result.method.rfind("wide-field-", 0), 0u);
    EXPECT_EQ(result.method.find("+heldout-ddc"), std::string::npos);
    EXPECT_EQ(result.field.sourceWidth, 3000u);
    EXPECT_GT(result.matchedPairs, 200u);
    EXPECT_LT(result.auditFinal.p95, 0.5);
    // Holds whether or not a mesh is adopted: the final field may not audit worse than the
    // homography alone.
    EXPECT_LE(result.auditFinal.rms, result.auditProjective.rms);
    // The distortion leaves residuals the mesh removes, so it is adopted.
    EXPECT_NE(result.method.find("+reference-mesh-21x21"), std::string::npos) << result.method;
    EXPECT_TRUE(result.field.mesh.enabled);
    // Adoption needs a gain of more than half a percent here, so a mesh that merely follows the
    // noise does not count as an improvement.
    EXPECT_LT(result.auditFinal.rms, 0.995 * result.auditProjective.rms);
    // The field survives its text form.
    reg::WarpField read;
    ASSERT_TRUE(reg::parseWarpField(reg::serializeWarpField(result.field), read));
}

TEST(WideField, MeshIsNotAdoptedWhenTheHomographySuffices) {
    const fx::WideFieldPair pair = fx::makeWideFieldPair(skySetup(0.0));
    const reg::WideFieldResult result = reg::registerWideField(pair.reference, pair.source, reg::RegistrationOptions{});
    ASSERT_TRUE(result.success) << result.reason;
    EXPECT_EQ(result.method.find("+reference-mesh"), std::string::npos) << result.method;
    EXPECT_FALSE(result.field.mesh.enabled);
    // With no mesh the final field is the projective one, so both audits must agree exactly and
    // not just closely.
    EXPECT_EQ(result.auditFinal.rms, result.auditProjective.rms);
    EXPECT_LT(result.auditFinal.p95, 0.5);
}

TEST(WideField, ReasonsOfFailure) {
    const fx::WideFieldPair pair = fx::makeWideFieldPair(skySetup(0.0));
    reg::ProjectiveCatalog few = pair.source;
    few.stars.resize(20);
    const reg::RegistrationOptions options;
    EXPECT_EQ(reg::registerWideField(pair.reference, few, options).reason, "insufficient_catalog_stars");
    reg::ProjectiveCatalog flat = pair.reference;
    // The source still has too few stars, so the reason below shows that the geometry of the
    // catalogues is checked before their star counts.
    flat.imageHeight = 0;
    const reg::WideFieldResult both = reg::registerWideField(flat, few, options);
    EXPECT_EQ(both.reason, "invalid_catalog_geometry");
    EXPECT_FALSE(both.success);
    EXPECT_EQ(both.field.sourceWidth, 3000u);  // sizes set before anything fails
    EXPECT_EQ(both.field.referenceHeight, 0u);
    EXPECT_TRUE(both.method.empty());
}

// A cancel answered at any look of the hook ends the registration there with
// reason "cancelled"; the looks come at every step, not once at the end.
TEST(WideField, StopsAtTheCancelHook) {
    const fx::WideFieldPair pair = fx::makeWideFieldPair(skySetup(0.0));
    reg::RegistrationOptions options;
    int looks = 0;
    // The counter starts at zero and grows, so the comparison is never true: the hook counts its
    // calls without cancelling.
    options.cancel = [&looks] { return ++looks < 0; };
    ASSERT_TRUE(reg::registerWideField(pair.reference, pair.source, options).success);
    const int all = looks;
    // With at least four looks, all / 2 is 2 or more and the loop below reaches the beginning, the
    // middle and the very last look.
    ASSERT_GE(all, 4);
    for (const int at : {1, 2, all / 2, all}) {
        SCOPED_TRACE(at);
        int asked = 0;
        // The answer stays true from look number at onwards, as with a real cancel flag.
        // Cancelling at the last look must still fail the run, although nearly all the work is
        // done.
        options.cancel = [&asked, at] { return ++asked >= at; };
        const reg::WideFieldResult result = reg::registerWideField(pair.reference, pair.source, options);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.reason, "cancelled");
    }
}

// Places the reference star at an offset of (ex, ey) from the source star, so under an identity
// map that offset is the residual.
reg::MatchResidual residualAt(double x, double y, double ex, double ey) {
    reg::MatchResidual r;
    r.sourceX = x;
    r.sourceY = y;
    r.referenceX = x + ex;
    r.referenceY = y + ey;
    return r;
}

TEST(ReferenceMesh, ShrinkageCapAndMinimumRecords) {
    reg::RegistrationOptions options;
    options.minMeshMatches = 1;
    // Three nodes across 2001 px are 1000 px apart, which puts node 4 at exactly (1000, 1000).
    options.meshColumns = 3;
    options.meshRows = 3;
    options.meshMinRadiusPx = 10.0;
    options.meshRadiusFraction = 0.001;
    // One record on node (1, 1) of a 2001 x 2001 reference; its neighbours are far beyond 3 sigma.
    const reg::DdcGrid single = reg::fitReferenceMesh({residualAt(1000, 1000, 1.0, 0.0)}, reg::kIdentityHomography,
                                                      2001, 2001, options);
    ASSERT_TRUE(single.enabled);
    // One record moves its node by the factor 0.2 + 0.55 / 18 = 0.2306 of the residual, so thin
    // evidence is trusted for less than a quarter of what it says.
    EXPECT_NEAR(single.dx[4], 0.2 + 0.55 / 18.0, 1e-12);
    EXPECT_EQ(single.dx[0], 0.0);
    const reg::DdcGrid capped = reg::fitReferenceMesh({residualAt(1000, 1000, 7.0, 0.0)}, reg::kIdentityHomography,
                                                      2001, 2001, [&] {
                                                          // Works on a copy so that the cap of 1 px does not
                                                          // reach the later fits. Without it the node would
                                                          // move 7 * 0.2306 = 1.61 px.
                                                          reg::RegistrationOptions o = options;
                                                          o.meshMaxShiftPx = 1.0;
                                                          return o;
                                                      }());
    EXPECT_NEAR(capped.dx[4], 1.0, 1e-12);
    EXPECT_FALSE(reg::fitReferenceMesh({residualAt(1000, 1000, 0.04, 0.0)}, reg::kIdentityHomography, 2001, 2001, options)
                     .enabled);  // below 0.05 px nothing moves enough
    reg::RegistrationOptions defaults;
    // All records are equal and on one spot, so the count alone decides: 79 give no mesh, while 80
    // meet the default minimum.
    std::vector<reg::MatchResidual> seventyNine(79, residualAt(1000, 1000, 1.0, 0.0));
    EXPECT_FALSE(reg::fitReferenceMesh(seventyNine, reg::kIdentityHomography, 2001, 2001, defaults).enabled);
    seventyNine.push_back(residualAt(1000, 1000, 1.0, 0.0));
    EXPECT_TRUE(reg::fitReferenceMesh(seventyNine, reg::kIdentityHomography, 2001, 2001, defaults).enabled);
}

TEST(WarpResiduals, ZonesAndStatistics) {
    reg::WarpField field;
    field.sourceWidth = field.sourceHeight = field.referenceWidth = field.referenceHeight = 1000;
    const std::vector<reg::MatchResidual> records{
        residualAt(500, 500, 1.0, 0.0),  // centre
        residualAt(500, 50, 2.0, 0.0),   // edge (inside the middle band of u)
        residualAt(50, 50, 3.0, 0.0),    // corner
        residualAt(950, 900, 4.0, 0.0),  // corner
    };
    const reg::WarpResidualStatistics stats = reg::measureWarpResiduals(records, field);
    EXPECT_EQ(stats.count, 4u);
    // The squares are 1 + 4 + 9 + 16 = 30 over four records. The median is (2 + 3) / 2 and the
    // corner mean (3 + 4) / 2.
    EXPECT_DOUBLE_EQ(stats.rms, std::sqrt(30.0 / 4.0));
    EXPECT_DOUBLE_EQ(stats.median, 2.5);
    EXPECT_DOUBLE_EQ(stats.max, 4.0);
    EXPECT_DOUBLE_EQ(stats.centerMean, 1.0);
    EXPECT_DOUBLE_EQ(stats.edgeMean, 2.0);
    EXPECT_DOUBLE_EQ(stats.cornerMean, 3.5);
    // A record without a finite position is left out, and an empty set reports zeros instead of
    // dividing by its count.
    const reg::WarpResidualStatistics none = reg::measureWarpResiduals({residualAt(std::nan(""), 0, 1, 1)}, field);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.rms, 0.0);
}

}  // namespace

namespace {

// Unrelated star fields must never register. (A by-hand run over 100 pairs
// found none accepted; 20 keep the test quick under the sanitizers.)
TEST(WideField, UnrelatedFieldsAreNeverRegistered) {
    const reg::RegistrationOptions options;
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        // The two seed ranges do not meet in 20 rounds, so no pair shares its random draws.
        const auto reference = fx::makeRandomProjectiveCatalog(1000 + seed, 60, 1200, 900, 2);
        const auto source = fx::makeRandomProjectiveCatalog(5000 + seed, 60, 1200, 900, 2);
        const reg::WideFieldResult result = reg::registerWideField(reference, source, options);
        EXPECT_FALSE(result.success) << seed;
        EXPECT_FALSE(result.reason.empty()) << seed;
        EXPECT_TRUE(result.method.empty()) << seed;
    }
}

}  // namespace
