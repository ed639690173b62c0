/*
 * Turns a rough proposal into a judged registration. The solve tries the voting proposal, then the
 * affine fallback, and hands the winner to the audit step, which matches stars densely around it
 * and splits the pairs into three roles: estimation and selection pairs choose the model and its
 * optional residual correction, audit pairs only judge. Early failures return with a single
 * reason; a run that gets through gathers all its evidence first and then lists each failed
 * criterion. The order matters, because the final statistics must describe the residuals left
 * after the correction was adopted or dropped.
 */
#include "registration/projective_solve.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "registration/ddc_sweeps.h"

namespace velmora::registration {

namespace {

// Share of pairs the role split can send to the audit.
constexpr double kAuditShare = 0.234375;

// Counts the non-proposal source stars that could meet a reference star by chance. The frame is
// widened by r on each side because a star just outside can still lie within r of one at the edge:
// with width 1000 and r = 2, x runs from -2 up to but not including 1002.
std::uint64_t countInFrame(const UniversalProjectiveIndexImpl& reference, const UniversalProjectiveIndexImpl& source,
                           const Homography& h, double r) {
    std::uint64_t inFrame = 0;
    const double right = static_cast<double>(reference.analysisWidth) + r;
    const double bottom = static_cast<double>(reference.analysisHeight) + r;
    for (std::uint64_t i : nonProposalStarIndices(source)) {
        PointD p;
        if (!applyHomography(h, {source.stars[i].x, source.stars[i].y}, p)) continue;
        if (p.x >= -r && p.y >= -r && p.x < right && p.y < bottom) ++inFrame;
    }
    return inFrame;
}

// Measures how widely the audit matches spread over an 8 by 6 grid. On a width of 4000, x = 1250
// gives 1250 * 8 / 4000 = 2.5 and so column 2.
std::uint64_t occupiedAuditCells(const std::vector<MatchResidual>& audit, std::uint64_t width, std::uint64_t height) {
    std::array<bool, 48> marked{};
    const auto cell = [](double value, std::uint64_t size, std::uint64_t cells) {
        const double f = std::max(value, 0.0) * static_cast<double>(cells) / static_cast<double>(std::max<std::uint64_t>(size, 1));
        // Also keeps NaN and huge values away from the conversion.
        return f < static_cast<double>(cells - 1) ? static_cast<std::uint64_t>(f) : cells - 1;
    };
    // Both coordinates are clamped to the grid, so the index is at most 7 + 8 * 5 = 47, the last
    // of the 48 flags.
    for (const MatchResidual& r : audit) marked[cell(r.referenceX, width, 8) + 8 * cell(r.referenceY, height, 6)] = true;
    return static_cast<std::uint64_t>(std::count(marked.begin(), marked.end(), true));
}

// Tests every criterion without stopping at the first failure, so the text names all that failed.
// An empty text is what the caller takes as acceptance.
std::string joinFailures(const ProjectiveSolveResult& r, const RegistrationOptions& o) {
    std::vector<const char*> failed;
    if (r.proposal.inlierCount < o.minProposalInliers) failed.push_back("proposal_support");
    if (r.estimationResiduals.size() < o.minEstimationMatches) failed.push_back("estimation_support");
    if (r.auditResiduals.size() < o.minAuditMatches) failed.push_back("audit_support");
    // A NaN compares false with any limit and would pass the second test, hence the explicit check
    // for finite values.
    if (!std::isfinite(r.nullSignificance) || r.nullSignificance < o.minNullSignificance) {
        failed.push_back("null_significance");
    }
    // Without audit matches the percentiles say nothing, and a default of zero would look like a
    // perfect fit.
    if (r.auditStatistics.count == 0 || r.auditStatistics.p50 > o.maxAuditMedianPx) failed.push_back("audit_median");
    if (r.auditStatistics.count == 0 || r.auditStatistics.p95 > o.maxAuditP95Px) failed.push_back("audit_p95");
    if (r.occupiedCells < o.minCoverageCells) failed.push_back("coverage");
    if (!r.warpSafety.safe) failed.push_back("warp_safety");
    std::string joined;
    for (const char* f : failed) {
        if (!joined.empty()) joined += ',';
        joined += f;
    }
    return joined;
}

}  // namespace

ChanceEstimate estimateChanceMatches(std::uint64_t pool, std::uint64_t inFrame, double radius, std::uint64_t width,
                                     std::uint64_t height, std::uint64_t auditMatches) noexcept {
    ChanceEstimate chance;
    const double area = std::max(1.0, static_cast<double>(width) * static_cast<double>(height));
    // The summed disc areas can exceed the frame in a dense field, so the probability is capped at
    // 1.
    const double p = std::min(static_cast<double>(pool) * std::numbers::pi * radius * radius / area, 1.0);
    const double q = kAuditShare * p;
    chance.expected = static_cast<double>(inFrame) * q;
    // The floor keeps the division below finite when no chance match is expected.
    chance.sigma = std::sqrt(std::max(1e-9, chance.expected * (1.0 - q)));
    chance.significance = (static_cast<double>(auditMatches) - chance.expected) / chance.sigma;
    return chance;
}

// Requires equal counts, since statistics over different numbers of matches do not compare. The
// rms must drop by at least 0.5 percent, the median must not rise, and the two tail percentiles
// may grow by 1 percent: from a baseline rms of 0.400, 0.398 is accepted and 0.399 is not.
bool ddcImprovesAudit(const ResidualStatistics& c, const ResidualStatistics& b) noexcept {
    return c.count == b.count && c.count != 0 && c.rms <= 0.995 * b.rms && c.p50 <= b.p50 && c.p95 <= 1.01 * b.p95 &&
           c.p99 <= 1.01 * b.p99;
}

ProjectiveSolveResult solveUniversalProjective(const UniversalProjectiveIndex& reference,
                                               const UniversalProjectiveIndex& source,
                                               const RegistrationOptions& options) {
    ProjectiveSolveResult result;
    if (!validateProjectiveSettings(options)) {
        result.reason = "invalid_projective_settings";
        return result;
    }
    if (!reference->valid) {
        result.reason = "invalid_reference_index:" + reference->reason;
        return result;
    }
    if (!source->valid) {
        result.reason = "invalid_source_index:" + source->reason;
        return result;
    }
    ProjectiveProposal proposal = solveUniversalPentagonProjective(reference, source, options);
    // A cancelled proposal also has success false, so without this test a cancel would start the
    // fallback.
    if (registrationCancelled(options)) {
        result.reason = "cancelled";
        return result;
    }
    if (!proposal.success) proposal = solveAdaptiveHybrid(reference, source, options);
    if (registrationCancelled(options)) {
        result.reason = "cancelled";
        return result;
    }
    return auditProjectiveCandidates(reference, source, std::move(proposal), options);
}

ProjectiveSolveResult auditProjectiveCandidates(const UniversalProjectiveIndex& reference,
                                                const UniversalProjectiveIndex& source, ProjectiveProposal proposal,
                                                const RegistrationOptions& options) {
    ProjectiveSolveResult result;
    // Keeps only the evidence part; the match list and inlier flags are not carried into the
    // result.
    result.proposal = static_cast<const ProposalEvidence&>(proposal);
    if (!proposal.success) {
        result.reason = "insufficient_blind_proposal_support";
        return result;
    }

    const double r = options.auditTolerancePx;
    const std::vector<IndexPair> dense =
        matchDenseMutualNeighbours(reference, source, proposal.homography, options.denseMatchRadiusPx);
    const RoleSeparatedMatches roles = separateMatchRoles(reference, source, dense, proposal.homography, r);
    // A shortage of audit pairs does not stop the run here; it surfaces later as audit_support
    // beside the other criteria.
    if (roles.estimation.size() < options.minEstimationMatches || roles.selection.size() < options.minSelectionMatches) {
        result.reason = "insufficient_role_separated_dense_support";
        return result;
    }
    if (!selectModelCandidate(reference, source, roles.estimation, roles.selection, options, result.homography,
                              result.method, result.candidates)) {
        result.reason = "no_safe_model_candidate";
        return result;
    }
    result.warpSafety =
        evaluateWarpSafety(result.homography, source->imageWidth, source->imageHeight, options.maxWarpAnisotropy);
    Homography proxy{};
    if (!buildNativeProxyTransform(reference, source, result.homography, proxy)) {
        result.reason = "native_proxy_transform_failed";
        return result;
    }

    result.estimationResiduals = computeMatchResiduals(reference, source, roles.estimation, kRoleEstimation, result.homography);
    result.selectionResiduals = computeMatchResiduals(reference, source, roles.selection, kRoleSelection, result.homography);
    result.auditResiduals = computeMatchResiduals(reference, source, roles.audit, kRoleAudit, result.homography);
    // Taken before any correction, as the yardstick that a correction has to beat.
    result.baselineAuditStatistics = summarizeMatchResiduals(result.auditResiduals);
    result.auditStatisticsBeforeDdc = result.baselineAuditStatistics;

    // The audit residuals are deliberately not passed in: a correction chosen with their help
    // could not be judged on them afterwards.
    const DdcModel model =
        selectDdcModel(result.homography, result.estimationResiduals, result.selectionResiduals, source->imageWidth,
                       source->imageHeight, options.maxWarpAnisotropy, options.threadCount, options.ddcBoundPx);
    if (!model.grid.enabled) {
        result.ddcDecision = "no_selection_improving_candidate";
    } else {
        result.ddcSelected = true;
        result.ddcKind = model.kind;
        result.ddcDegree = model.degree;
        result.ddcIterations = model.iterations;
        result.selectionStatisticsBeforeDdc = summarizeMatchResiduals(result.selectionResiduals);
        // Corrected copies stay aside until the audit has decided, so a rejected correction leaves
        // the residuals in the result untouched.
        std::vector<MatchResidual> selectionCorrected = applyResidualModel(result.selectionResiduals, model);
        result.selectionStatisticsWithDdc = summarizeMatchResiduals(selectionCorrected);
        std::vector<MatchResidual> auditCorrected = applyResidualModel(result.auditResiduals, model);
        result.auditStatisticsWithDdc = summarizeMatchResiduals(auditCorrected);
        if (ddcImprovesAudit(result.auditStatisticsWithDdc, result.baselineAuditStatistics)) {
            result.ddcAccepted = true;
            result.ddcDecision = "accepted";
            result.ddcModel = model;
            // All three lists switch together; otherwise the statistics below would mix corrected
            // and uncorrected matches.
            result.estimationResiduals = applyResidualModel(result.estimationResiduals, model);
            result.selectionResiduals = std::move(selectionCorrected);
            result.auditResiduals = std::move(auditCorrected);
            result.method += "+heldout-ddc";
        } else {
            result.ddcDecision = "audit_no_improvement";
        }
    }
    result.estimationStatistics = summarizeMatchResiduals(result.estimationResiduals);
    result.selectionStatistics = summarizeMatchResiduals(result.selectionResiduals);
    result.auditStatistics = summarizeMatchResiduals(result.auditResiduals);

    const std::uint64_t pool = nonProposalStarIndices(*reference).size();
    // Uses the proposal homography because the chance estimate works in analysis pixels, while the
    // final homography maps image pixels.
    const std::uint64_t inFrame = countInFrame(*reference, *source, proposal.homography, r);
    const ChanceEstimate chance = estimateChanceMatches(pool, inFrame, r, reference->analysisWidth,
                                                        reference->analysisHeight, result.auditResiduals.size());
    result.expectedChanceMatches = chance.expected;
    result.chanceSigma = chance.sigma;
    result.nullSignificance = chance.significance;
    result.occupiedCells = occupiedAuditCells(result.auditResiduals, reference->imageWidth, reference->imageHeight);
    std::vector<PointD> auditPoints;
    auditPoints.reserve(result.auditResiduals.size());
    for (const MatchResidual& a : result.auditResiduals) auditPoints.push_back({a.referenceX, a.referenceY});
    result.auditCoverage = convexHullCoverage(std::move(auditPoints), static_cast<double>(reference->imageWidth),
                                              static_cast<double>(reference->imageHeight));
    // Has to come last, since it reads the support counts, statistics, significance, coverage
    // cells and warp safety set above.
    result.reason = joinFailures(result, options);
    result.accepted = result.reason.empty();
    return result;
}

}  // namespace velmora::registration
