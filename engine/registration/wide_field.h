#pragma once
// Wide-field registration: an audited projective model, plus a residual mesh when held-out stars gain from it.

#include <cstdint>
#include <string>
#include <vector>

#include "registration/projective_solve.h"
#include "registration/warp_field.h"

namespace velmora::registration {

// Residual lengths under a warp field, with means by zone of the reference image.
struct WarpResidualStatistics {
    std::uint64_t count = 0;
    double rms = 0.0;
    double median = 0.0;
    double p95 = 0.0;
    double max = 0.0;
    double centerMean = 0.0;
    double edgeMean = 0.0;
    double cornerMean = 0.0;
};

struct WideFieldResult {
    bool success = false;
    WarpField field;
    std::string method;  // "wide-field-" + the model, "+reference-mesh-21x21" when the mesh was adopted
    std::string reason;  // empty on success
    std::uint64_t matchedPairs = 0;
    WarpResidualStatistics selectionProjective;
    WarpResidualStatistics selectionFinal;
    WarpResidualStatistics auditProjective;
    WarpResidualStatistics auditFinal;
};

// Registers the source catalog onto the reference catalog with an audited
// projective model and, when it helps on held-out stars, a residual mesh over
// the reference image. Never throws for bad input.
WideFieldResult registerWideField(const ProjectiveCatalog& reference, const ProjectiveCatalog& source,
                                  const RegistrationOptions& options);
// The same against a reference index built once with the same options, for
// many sources against one reference.
WideFieldResult registerWideField(const UniversalProjectiveIndex& referenceIndex, const ProjectiveCatalog& source,
                                  const RegistrationOptions& options);

WarpResidualStatistics measureWarpResiduals(const std::vector<MatchResidual>& records, const WarpField& field);

// Kernel-weighted, shrunk means of the residuals under H at the mesh nodes;
// disabled when it cannot be fitted or no node moves 0.05 px or more.
DdcGrid fitReferenceMesh(const std::vector<MatchResidual>& records, const Homography& h, std::uint64_t referenceWidth,
                         std::uint64_t referenceHeight, const RegistrationOptions& options);

}  // namespace velmora::registration
