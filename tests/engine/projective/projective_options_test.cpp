/*
 * Checks the gatekeeping in front of the projective index: which settings are accepted, and which
 * reason a refused catalog reports. Both tests run a table of cases, where each row changes a
 * fresh valid object and states the expected verdict, so rows don't affect each other. Catalog
 * rows that hold two faults at once fix the order in which the checks run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "fixtures/projective_catalogs.h"
#include "registration/pentagon_index.h"
#include "fixtures/numbers.h"

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;

namespace {

using velmora::fixtures::kNaN;
// Infinity passes a plain "greater than zero" test and NaN makes ordered comparisons false, so the
// rules must ask for finite values explicitly.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One row: the name is printed on failure, and the change is applied to default options before
// they are validated.
struct OptionsCase {
    const char* name;
    std::function<void(reg::RegistrationOptions&)> change;
    bool valid;
};

TEST(ProjectiveOptions, ValidationRules) {
    // Half of the largest value, rounded down, is 2^63 - 1. Two of these add up to 2^64 - 2, which
    // leaves room for exactly 1 more.
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max() / 2;
    // Limits are tested from both sides where equality is allowed: anisotropy 0.999 fails and 1.0
    // passes. The infinite median row raises the p95 limit as well, so that the row can't fail
    // merely because p95 lies below the median.
    const OptionsCase cases[] = {
        {"defaults", [](reg::RegistrationOptions&) {}, true},
        {"zero threads", [](auto& o) { o.threadCount = 0; }, false},
        {"11 proposal stars", [](auto& o) { o.maxProposalStars = 11; }, false},
        {"9 neighbours", [](auto& o) { o.pentagonNeighbours = 9; }, false},
        {"3 proposal inliers", [](auto& o) { o.minProposalInliers = 3; }, false},
        {"zero coverage cells", [](auto& o) { o.minCoverageCells = 0; }, false},
        {"3 proposal matches", [](auto& o) { o.maxProposalMatches = 3; }, false},
        {"3 estimation matches", [](auto& o) { o.minEstimationMatches = 3; }, false},
        {"p95 below median", [](auto& o) { o.maxAuditP95Px = 1.0; }, false},
        {"p95 equal to median", [](auto& o) { o.maxAuditP95Px = 2.0; }, true},
        {"anisotropy 0.999", [](auto& o) { o.maxWarpAnisotropy = 0.999; }, false},
        {"anisotropy 1", [](auto& o) { o.maxWarpAnisotropy = 1.0; }, true},
        {"ddc bound -0.1", [](auto& o) { o.ddcBoundPx = -0.1; }, false},
        {"ddc bound 0", [](auto& o) { o.ddcBoundPx = 0.0; }, true},
        {"zero inlier distance", [](auto& o) { o.proposalInlierPx = 0.0; }, false},
        {"NaN descriptor distance", [](auto& o) { o.maxDescriptorDistance = kNaN; }, false},
        {"infinite permutation rms", [](auto& o) { o.maxPermutationRms = kInf; }, false},
        {"NaN dense radius", [](auto& o) { o.denseMatchRadiusPx = kNaN; }, false},
        {"infinite audit tolerance", [](auto& o) { o.auditTolerancePx = kInf; }, false},
        {"NaN model inlier distance", [](auto& o) { o.modelInlierPx = kNaN; }, false},
        {"NaN significance", [](auto& o) { o.minNullSignificance = kNaN; }, false},
        {"infinite median", [](auto& o) { o.maxAuditMedianPx = kInf; o.maxAuditP95Px = kInf; }, false},
        {"NaN p95", [](auto& o) { o.maxAuditP95Px = kNaN; }, false},
        {"infinite anisotropy", [](auto& o) { o.maxWarpAnisotropy = kInf; }, false},
        {"NaN ddc bound", [](auto& o) { o.ddcBoundPx = kNaN; }, false},
        {"role minima overflow",
         [big](auto& o) {
             // The three minima add up to 2^64 + 1, which wraps round to 1 in 64 bits. A check on
             // the wrapped sum would see a tiny demand, so the overflow itself has to be refused.
             o.minEstimationMatches = big;
             o.minSelectionMatches = big;
             o.minAuditMatches = 3;
         },
         false},
        {"role minima at the limit",
         [big](auto& o) {
             // The sum is 2^64 - 1, the largest value that fits, so the options are valid even
             // though no real catalog could meet them.
             o.minEstimationMatches = big;
             o.minSelectionMatches = big;
             o.minAuditMatches = 1;
         },
         true},
        {"seed and mesh fields are free",
         [](auto& o) {
             // Zero, NaN, negative infinity and a negative radius are all accepted here, so code
             // that uses the mesh fields can't count on this validation for their ranges.
             o.randomSeed = 0;
             o.meshColumns = 0;
             o.meshRows = 0;
             o.minMeshMatches = 0;
             o.meshMaxResidualPx = kNaN;
             o.meshMaxShiftPx = -kInf;
             o.meshMinRadiusPx = -1.0;
             o.meshRadiusFraction = kNaN;
         },
         true},
    };
    for (const OptionsCase& c : cases) {
        // Made anew in each round, so one row's change can't leak into the next.
        reg::RegistrationOptions options;
        c.change(options);
        EXPECT_EQ(reg::validateProjectiveSettings(options), c.valid) << c.name;
    }
}

// The field is 400 by 300, which the rows below depend on: x = 400.0 lies exactly on the excluded
// edge.
reg::ProjectiveCatalog catalogOf(std::uint64_t count) { return fx::makeRandomProjectiveCatalog(7, count, 400, 300, 2); }

// The change receives both the catalog and the options, so a row can break the two together and
// show which check comes first.
struct CatalogCase {
    const char* name;
    std::function<void(reg::ProjectiveCatalog&, reg::RegistrationOptions&)> change;
    const char* reason;  // nullptr: passes
};

TEST(ProjectiveCatalogChecks, FirstFailingCheckGivesTheReason) {
    // The paired faults show the order: too few stars is reported before a bad star, bad geometry
    // before bad settings, and a bad star before a repeated id. Reordering the checks would change
    // these reasons.
    const CatalogCase cases[] = {
        {"49 stars pass", [](auto&, auto&) {}, nullptr},
        {"48 stars lack role capacity", [](auto& c, auto&) { c.stars.resize(48); }, "insufficient_role_capacity"},
        {"31 stars, one bad", [](auto& c, auto&) { c.stars.resize(31); c.stars[3].x = -1.0; },
         "insufficient_catalog_stars"},
        {"zero image height before bad options",
         [](auto& c, auto& o) { c.imageHeight = 0; o.threadCount = 0; }, "invalid_catalog_geometry"},
        {"bad options", [](auto&, auto& o) { o.threadCount = 0; }, "invalid_projective_settings"},
        {"x at the width", [](auto& c, auto&) { c.stars[5].x = 400.0; }, "invalid_catalog_star"},
        {"negative image y", [](auto& c, auto&) { c.stars[5].imageY = -0.01; }, "invalid_catalog_star"},
        {"NaN flux", [](auto& c, auto&) { c.stars[5].flux = kNaN; }, "invalid_catalog_star"},
        {"repeated id", [](auto& c, auto&) { c.stars[9].id = c.stars[2].id; }, "duplicate_catalog_star_id"},
        {"repeated id on a bad star",
         [](auto& c, auto&) { c.stars[9].id = c.stars[2].id; c.stars[9].y = kNaN; }, "invalid_catalog_star"},
        {"id 0 is an id like any other", [](auto& c, auto&) { c.stars[0].id = 0; }, nullptr},
    };
    for (const CatalogCase& c : cases) {
        // With default options 49 stars is the smallest accepted count, since the row with 48
        // fails for role capacity.
        reg::ProjectiveCatalog catalog = catalogOf(49);
        reg::RegistrationOptions options;
        c.change(catalog, options);
        const reg::UniversalProjectiveIndex index = reg::buildUniversalProjectiveIndex(catalog, options);
        if (c.reason == nullptr) {
            EXPECT_TRUE(index->valid) << c.name << ": " << index->reason;
            EXPECT_TRUE(index->reason.empty()) << c.name;
        } else {
            EXPECT_FALSE(index->valid) << c.name;
            EXPECT_EQ(index->reason, c.reason) << c.name;
            // A refused index carries no partial results: both lists are empty and the tree is
            // absent, so callers must look at valid before they use the tree.
            EXPECT_TRUE(index->proposalIndices.empty() && index->descriptors.empty() && !index->tree) << c.name;
        }
        // The stars are kept even when the catalog is refused, so their number matches the input
        // in either outcome.
        EXPECT_EQ(index->stars.size(), catalog.stars.size()) << c.name;
    }
}

}  // namespace
