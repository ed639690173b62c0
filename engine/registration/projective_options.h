#pragma once
// Settings of the projective registration and their range check, with the error rule its functions keep.

#include <cstdint>
#include <functional>
#include <vector>

#include "stardetection/star_record.h"

namespace velmora::registration {

// Errors of the projective solver: nothing here throws for bad input. A check
// that fails answers false, an index that cannot be built is invalid with a
// snake_case reason, a proposal or a solve that fails has `success` false.

// The settings of the projective solve, the candidate audit and the reference
// mesh. Analysis pixels belong to the downscaled analysis image, image pixels
// to the full-resolution image.
struct RegistrationOptions {
    std::uint64_t threadCount = 1;
    std::uint64_t maxProposalStars = 4000;
    std::uint64_t pentagonNeighbours = 10;
    std::uint64_t descriptorCandidates = 10;
    std::uint64_t maxProposalMatches = 3000;
    std::uint64_t ransacIterations = 25000;
    std::uint64_t randomSeed = 31042023;
    double maxDescriptorDistance = 0.04;
    double maxPermutationRms = 0.055;
    std::uint64_t minVotes = 2;
    double proposalInlierPx = 3.0;    // analysis pixels
    double denseMatchRadiusPx = 5.0;  // analysis pixels
    double auditTolerancePx = 3.0;    // analysis pixels
    double modelInlierPx = 2.5;       // image pixels
    std::uint64_t minProposalInliers = 12;
    std::uint64_t minEstimationMatches = 16;
    std::uint64_t minSelectionMatches = 8;
    std::uint64_t minAuditMatches = 12;
    double minNullSignificance = 8.0;
    double maxAuditMedianPx = 2.0;  // image pixels
    double maxAuditP95Px = 5.0;     // image pixels
    std::uint64_t minCoverageCells = 2;
    double maxWarpAnisotropy = 12.0;
    double ddcBoundPx = 0.0;  // 0 switches the bound off
    std::uint64_t meshColumns = 21;
    std::uint64_t meshRows = 21;
    std::uint64_t minMeshMatches = 80;
    double meshMaxResidualPx = 8.0;
    double meshMaxShiftPx = 4.0;
    double meshMinRadiusPx = 220.0;
    double meshRadiusFraction = 0.1;
    // Asked between the solve's steps and every few hundred descriptors; once
    // it answers true the registration fails with reason "cancelled". Empty:
    // never. Called from the solve's own threads, so it must be thread-safe.
    std::function<bool()> cancel;
};

// Whether `options.cancel` asks the registration to stop.
inline bool registrationCancelled(const RegistrationOptions& options) { return options.cancel && options.cancel(); }

// True when every validated field is in range and the three role minima sum
// without overflowing 64 bits. The seed and the mesh fields are not checked.
bool validateProjectiveSettings(const RegistrationOptions& options) noexcept;

// minEstimationMatches + minSelectionMatches + minAuditMatches; only meaningful
// for options that pass the check.
std::uint64_t roleTotal(const RegistrationOptions& options) noexcept;

// One star in both coordinate systems, pixel centres aligned:
// imageX = (x + 0.5) * imageWidth / analysisWidth - 0.5, likewise for y.
struct ProjectiveStar {
    std::uint64_t id = 0;
    double x = 0.0;  // analysis pixels
    double y = 0.0;
    double imageX = 0.0;  // image pixels
    double imageY = 0.0;
    double flux = 0.0;  // larger is brighter
};

struct ProjectiveCatalog {
    std::uint64_t analysisWidth = 0;
    std::uint64_t analysisHeight = 0;
    std::uint64_t imageWidth = 0;
    std::uint64_t imageHeight = 0;
    std::vector<ProjectiveStar> stars;
};

// A catalog of a width x height image analysed at `scale` (at most 1): the
// analysis sides rounded, at least 1, and no stars yet.
ProjectiveCatalog scaledCatalogFrame(std::uint64_t width, std::uint64_t height, double scale);

// Appends `stars` at the catalog's analysis scale, `weight(star)` as the flux.
// A star keeps its id unless it is 0 or taken; then it takes the first free
// id counting up from generatedBase + its index + 1.
void appendScaledStars(ProjectiveCatalog& catalog, const std::vector<stardetection::StarRecord>& stars,
                       std::uint64_t generatedBase, double (*weight)(const stardetection::StarRecord&));

// The checks made on a catalog before it is indexed, in order; returns the
// reason of the first that fails, or nullptr when all pass.
const char* checkProjectiveCatalog(const ProjectiveCatalog& catalog, const RegistrationOptions& options);

}  // namespace velmora::registration
