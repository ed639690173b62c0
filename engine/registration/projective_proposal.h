#pragma once
// The rough first transform a projective solve starts from: blind pentagon votes, or the affine fallback.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "registration/homography.h"
#include "registration/pentagon_index.h"

namespace velmora::registration {

// How a first transform was found and how well it held; the audited solve
// reports it beside its own verdict.
struct ProposalEvidence {
    std::string method;
    std::uint64_t referenceDescriptors = 0;
    std::uint64_t sourceDescriptors = 0;
    std::uint64_t examinedCandidates = 0;
    std::uint64_t acceptedCandidates = 0;
    std::uint64_t matchCount = 0;
    std::uint64_t topVotes = 0;
    std::uint64_t inlierCount = 0;
    double inlierRatio = 0.0;
    double referenceCoverage = 0.0;
    double sourceCoverage = 0.0;
    ResidualStatistics residuals;
};

// A first transform between two catalogs, in analysis pixels, source onto reference.
struct ProjectiveProposal : ProposalEvidence {
    bool success = false;
    Homography homography = kIdentityHomography;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> matches;  // (source star, reference star)
    std::vector<bool> inliers;                                     // one per match
};

// Blind proposal: pentagon votes for star pairs, a greedy one-to-one
// assignment by votes, then a robust projective fit.
ProjectiveProposal solveUniversalPentagonProjective(const UniversalProjectiveIndex& reference,
                                                    const UniversalProjectiveIndex& source,
                                                    const RegistrationOptions& options);

// Fallback proposal: the affine pattern cascade on the two proposal star sets.
ProjectiveProposal solveAdaptiveHybrid(const UniversalProjectiveIndex& reference,
                                       const UniversalProjectiveIndex& source, const RegistrationOptions& options);

}  // namespace velmora::registration
