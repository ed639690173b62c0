/*
 * Validates the settings and star catalogues of the projective registration and builds catalogues
 * that hold each star in analysis and image pixels. A catalogue starts as an empty frame from
 * scaledCatalogFrame, whose sides appendScaledStars then uses to convert star positions. The
 * catalogue check validates the settings before it adds up the role minima, because that sum may
 * wrap for unchecked values. Failures are reported through return values.
 */
#include "registration/projective_options.h"

#include <cmath>
#include <limits>
#include <unordered_set>

namespace velmora::registration {

namespace {

// isfinite is false for NaN as well as for both infinities, so those settings fail here.
bool positiveFinite(double value) noexcept { return std::isfinite(value) && value > 0.0; }
bool nonNegativeFinite(double value) noexcept { return std::isfinite(value) && value >= 0.0; }

// Compares against what is left below the maximum, since an unsigned sum would wrap unnoticed. The
// first test guarantees that the addition in the second cannot wrap.
bool roleMinimaFit(const RegistrationOptions& o) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (o.minEstimationMatches > kMax - o.minSelectionMatches) return false;
    return o.minEstimationMatches + o.minSelectionMatches <= kMax - o.minAuditMatches;
}

}  // namespace

// Radii and descriptor limits must be above zero, while the significance, the audit limits and the
// ddc bound may be zero. The 95th percentile limit may not lie below the median limit.
bool validateProjectiveSettings(const RegistrationOptions& o) noexcept {
    return o.threadCount != 0 && o.maxProposalStars >= 12 && o.pentagonNeighbours >= 10 &&
           o.descriptorCandidates != 0 && o.maxProposalMatches >= 4 && o.ransacIterations != 0 &&
           positiveFinite(o.maxDescriptorDistance) && positiveFinite(o.maxPermutationRms) && o.minVotes != 0 &&
           positiveFinite(o.proposalInlierPx) && positiveFinite(o.denseMatchRadiusPx) &&
           positiveFinite(o.auditTolerancePx) && positiveFinite(o.modelInlierPx) && o.minProposalInliers >= 4 &&
           o.minEstimationMatches >= 4 && o.minSelectionMatches != 0 && o.minAuditMatches != 0 &&
           nonNegativeFinite(o.minNullSignificance) && nonNegativeFinite(o.maxAuditMedianPx) &&
           nonNegativeFinite(o.maxAuditP95Px) && o.maxAuditP95Px >= o.maxAuditMedianPx &&
           o.minCoverageCells != 0 && std::isfinite(o.maxWarpAnisotropy) && o.maxWarpAnisotropy >= 1.0 &&
           nonNegativeFinite(o.ddcBoundPx) && roleMinimaFit(o);
}

std::uint64_t roleTotal(const RegistrationOptions& o) noexcept {
    return o.minEstimationMatches + o.minSelectionMatches + o.minAuditMatches;
}

const char* checkProjectiveCatalog(const ProjectiveCatalog& catalog, const RegistrationOptions& options) {
    if (catalog.analysisWidth == 0 || catalog.analysisHeight == 0 || catalog.imageWidth == 0 ||
        catalog.imageHeight == 0) {
        return "invalid_catalog_geometry";
    }
    if (!validateProjectiveSettings(options)) return "invalid_projective_settings";
    if (catalog.stars.size() < 32) return "insufficient_catalog_stars";

    const auto aw = static_cast<double>(catalog.analysisWidth);
    const auto ah = static_cast<double>(catalog.analysisHeight);
    const auto iw = static_cast<double>(catalog.imageWidth);
    const auto ih = static_cast<double>(catalog.imageHeight);
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(catalog.stars.size());
    for (const ProjectiveStar& s : catalog.stars) {
        // Written so that NaN fails every comparison.
        const bool inside = s.x >= 0.0 && s.x < aw && s.y >= 0.0 && s.y < ah && s.imageX >= 0.0 && s.imageX < iw &&
                            s.imageY >= 0.0 && s.imageY < ih && std::isfinite(s.flux);
        if (!inside) return "invalid_catalog_star";
        // insert reports false in `second` when the id is already present.
        if (!seen.insert(s.id).second) return "duplicate_catalog_star_id";
    }
    const std::uint64_t total = roleTotal(options);
    const std::uint64_t n = catalog.stars.size();
    // The first comparison keeps the subtraction from wrapping. At least 13 stars must remain
    // beyond the role minima: the defaults add up to 36, so 48 stars fail and 49 pass.
    if (n <= total || n - total <= 12) return "insufficient_role_capacity";
    return nullptr;
}

ProjectiveCatalog scaledCatalogFrame(std::uint64_t width, std::uint64_t height, double scale) {
    const auto side = [scale](std::uint64_t pixels) {
        const double rounded = std::round(static_cast<double>(pixels) * scale);
        // A side of 0 would make appendScaledStars divide by zero. At scale 0.25, 1001 pixels
        // become 250 and a single pixel stays 1.
        return rounded < 1.0 ? std::uint64_t{1} : static_cast<std::uint64_t>(rounded);
    };
    ProjectiveCatalog catalog;
    catalog.analysisWidth = side(width);
    catalog.analysisHeight = side(height);
    catalog.imageWidth = width;
    catalog.imageHeight = height;
    return catalog;
}

void appendScaledStars(ProjectiveCatalog& catalog, const std::vector<stardetection::StarRecord>& stars,
                       std::uint64_t generatedBase, double (*weight)(const stardetection::StarRecord&)) {
    // Taken from the rounded sides rather than the requested scale, so the two axes can differ
    // slightly: 1001 over 250 gives 4.004, not 4.
    const double sx = static_cast<double>(catalog.imageWidth) / static_cast<double>(catalog.analysisWidth);
    const double sy = static_cast<double>(catalog.imageHeight) / static_cast<double>(catalog.analysisHeight);
    std::unordered_set<std::uint64_t> used;
    used.reserve(stars.size() * 2);
    catalog.stars.reserve(catalog.stars.size() + stars.size());
    for (std::size_t k = 0; k < stars.size(); ++k) {
        const stardetection::StarRecord& star = stars[k];
        std::uint64_t id = star.id;
        // With a base of 1000, the star at index 3 with id 0 gets 1004, or 1005 if 1004 is taken.
        // A later star whose own id was handed out this way is renumbered in turn.
        if (id == 0 || used.count(id) != 0) {
            id = generatedBase + static_cast<std::uint64_t>(k) + 1;
            while (used.count(id) != 0) ++id;
        }
        used.insert(id);
        ProjectiveStar out;
        out.id = id;
        // The half-pixel shifts align pixel centres. At a factor of 4, image position 1.5 is the
        // middle of pixels 0 to 3 and maps to analysis position 0.
        out.x = (star.x + 0.5) / sx - 0.5;
        out.y = (star.y + 0.5) / sy - 0.5;
        out.imageX = star.x;
        out.imageY = star.y;
        out.flux = weight(star);
        catalog.stars.push_back(out);
    }
}

}  // namespace velmora::registration
