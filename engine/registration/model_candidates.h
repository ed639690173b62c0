#pragma once
// Choosing the transform model of a projective match: role-split pairs, residuals, warp safety, candidates.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "registration/homography.h"
#include "registration/pentagon_index.h"

namespace velmora::registration {

// (source star index, reference star index)
using IndexPair = std::pair<std::uint64_t, std::uint64_t>;

// Matches split by a hash of the two star ids: estimation fits a model,
// selection chooses between models, audit judges the result.
struct RoleSeparatedMatches {
    std::vector<IndexPair> estimation;
    std::vector<IndexPair> selection;
    std::vector<IndexPair> audit;
};

enum MatchRole : std::uint8_t { kRoleEstimation = 1, kRoleSelection = 2, kRoleAudit = 3 };

// One star pair under a full-resolution homography, image pixels.
struct MatchResidual {
    std::uint8_t role = 0;
    std::uint64_t sourceId = 0;
    std::uint64_t referenceId = 0;
    double sourceX = 0.0;
    double sourceY = 0.0;
    double referenceX = 0.0;
    double referenceY = 0.0;
    double predictedX = 0.0;  // the source mapped, plus any distortion model applied since
    double predictedY = 0.0;
    double dx = 0.0;  // reference minus predicted
    double dy = 0.0;
    double distance = 0.0;  // always finite
};

struct WarpSafety {
    bool safe = false;
    bool orientationConsistent = false;
    double minJacobian = kPlusInfinity;
    double maxJacobian = -kPlusInfinity;
    double maxAnisotropy = 0.0;
    double minW = kPlusInfinity;
    double maxW = -kPlusInfinity;

    static constexpr double kPlusInfinity = std::numeric_limits<double>::infinity();
};

struct ModelCandidate {
    ModelType type = ModelType::projective;
    std::string name;
    bool ok = false;
    Homography homography = kIdentityHomography;
    ResidualStatistics selectionStatistics;
    WarpSafety safety;
};

struct ModelCandidateSummary {
    std::string name;
    bool ok = false;
    ResidualStatistics selectionStatistics;
    WarpSafety safety;
};

// Ascending star indices of the index that are not proposal stars.
std::vector<std::uint64_t> nonProposalStarIndices(const UniversalProjectiveIndexImpl& index);

// One-to-one mutual nearest neighbours within `radius` analysis pixels between
// the non-proposal stars of both catalogs, the source mapped by H (analysis
// pixels); in source pool order.
std::vector<IndexPair> matchDenseMutualNeighbours(const UniversalProjectiveIndex& reference,
                                                  const UniversalProjectiveIndex& source, const Homography& h,
                                                  double radius);

// The same pair always takes the same role; audit pairs farther than
// `tolerance` under H (analysis pixels) are dropped.
RoleSeparatedMatches separateMatchRoles(const UniversalProjectiveIndex& reference,
                                        const UniversalProjectiveIndex& source, const std::vector<IndexPair>& pairs,
                                        const Homography& h, double tolerance);

struct ImagePointPairs {
    std::vector<PointD> source;
    std::vector<PointD> reference;
};
ImagePointPairs collectImagePointPairs(const UniversalProjectiveIndex& reference,
                                       const UniversalProjectiveIndex& source, const std::vector<IndexPair>& pairs);

// Residual records under H in image pixels; pairs that H cannot map are skipped.
std::vector<MatchResidual> computeMatchResiduals(const UniversalProjectiveIndex& reference,
                                                 const UniversalProjectiveIndex& source,
                                                 const std::vector<IndexPair>& pairs, std::uint8_t role,
                                                 const Homography& h);

ResidualStatistics summarizeMatchResiduals(const std::vector<MatchResidual>& records);

// Samples the Jacobian of H on a 9 x 7 lattice over a width x height image:
// safe when every sample is finite, the orientation never flips, w stays away
// from 0 and the anisotropy stays below the maximum.
WarpSafety evaluateWarpSafety(const Homography& h, std::uint64_t width, std::uint64_t height,
                              double maxAnisotropy) noexcept;

// Analysis pixels -> image pixels of an index, pixel centres aligned.
Homography analysisToImageMatrix(const UniversalProjectiveIndexImpl& index) noexcept;

// The analysis-pixel counterpart of an image-pixel homography; false when there is none.
bool buildNativeProxyTransform(const UniversalProjectiveIndex& reference, const UniversalProjectiveIndex& source,
                               const Homography& imageH, Homography& analysisH) noexcept;

// Fits one model type on the estimation pairs (image pixels) and scores it on
// the selection pairs.
ModelCandidate evaluateModelHypothesis(ModelType type, const std::string& name,
                                       const UniversalProjectiveIndex& reference,
                                       const UniversalProjectiveIndex& source,
                                       const std::vector<IndexPair>& estimation,
                                       const std::vector<IndexPair>& selection, const RegistrationOptions& options,
                                       std::uint64_t seed);

// Fits similarity, affine and projective models and picks the simplest one
// whose selection p95 is within a margin of the best safe one. False when no
// candidate is safe and has enough selection residuals.
bool selectModelCandidate(const UniversalProjectiveIndex& reference, const UniversalProjectiveIndex& source,
                          const std::vector<IndexPair>& estimation, const std::vector<IndexPair>& selection,
                          const RegistrationOptions& options, Homography& homography, std::string& method,
                          std::vector<ModelCandidateSummary>& summaries);

// The choice among candidates alone, for tests and callers that score models
// themselves: the position of the chosen candidate, or -1 when none is eligible.
std::int64_t chooseModelCandidate(const std::vector<ModelCandidate>& candidates, std::uint64_t minSelectionMatches);

}  // namespace velmora::registration
