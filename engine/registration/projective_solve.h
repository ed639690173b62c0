#pragma once
// The audited projective solve: a model fitted on some matches and judged on matches it never saw.

#include <cstdint>
#include <string>
#include <vector>

#include "registration/ddc_model.h"
#include "registration/model_candidates.h"
#include "registration/projective_proposal.h"

namespace velmora::registration {

// A projective registration and the held-out evidence for or against it.
struct ProjectiveSolveResult {
    bool accepted = false;
    Homography homography = kIdentityHomography;  // source image pixels -> reference image pixels
    std::string method;
    std::string reason;  // empty when accepted; else one reason or the failed criteria joined by ","
    ProposalEvidence proposal;
    std::vector<ModelCandidateSummary> candidates;
    ResidualStatistics estimationStatistics;
    ResidualStatistics selectionStatistics;
    ResidualStatistics auditStatistics;
    ResidualStatistics baselineAuditStatistics;
    WarpSafety warpSafety;
    DdcModel ddcModel;
    bool ddcSelected = false;
    bool ddcAccepted = false;
    std::string ddcKind;
    std::uint64_t ddcDegree = 0;
    std::uint64_t ddcIterations = 0;
    ResidualStatistics selectionStatisticsBeforeDdc;
    ResidualStatistics selectionStatisticsWithDdc;
    ResidualStatistics auditStatisticsBeforeDdc;
    ResidualStatistics auditStatisticsWithDdc;
    std::string ddcDecision;
    double expectedChanceMatches = 0.0;
    double chanceSigma = 0.0;
    double nullSignificance = 0.0;
    std::uint64_t occupiedCells = 0;
    double auditCoverage = 0.0;
    std::vector<MatchResidual> estimationResiduals;
    std::vector<MatchResidual> selectionResiduals;
    std::vector<MatchResidual> auditResiduals;
};

// Registers the source onto the reference and audits the result on matches
// the fit never saw. Never throws for bad input: every failure is a reason.
ProjectiveSolveResult solveUniversalProjective(const UniversalProjectiveIndex& reference,
                                               const UniversalProjectiveIndex& source,
                                               const RegistrationOptions& options);

ProjectiveSolveResult auditProjectiveCandidates(const UniversalProjectiveIndex& reference,
                                                const UniversalProjectiveIndex& source, ProjectiveProposal proposal,
                                                const RegistrationOptions& options);

struct ChanceEstimate {
    double expected = 0.0;
    double sigma = 0.0;
    double significance = 0.0;
};

// Audit matches expected by chance when `inFrame` source stars fall among
// `pool` reference stars on a width x height frame, each within `radius`.
ChanceEstimate estimateChanceMatches(std::uint64_t pool, std::uint64_t inFrame, double radius, std::uint64_t width,
                                     std::uint64_t height, std::uint64_t auditMatches) noexcept;

// Whether a correction improves the held-out audit enough to be adopted.
bool ddcImprovesAudit(const ResidualStatistics& corrected, const ResidualStatistics& baseline) noexcept;

}  // namespace velmora::registration
