/*
 * Two routes to a rough source-onto-reference homography. The first lets source descriptors vote
 * for star pairs in parallel, one slot per descriptor, then merges the slots, sorts the pairs by
 * votes, assigns stars one to one and fits a projective model to what is left. The second turns
 * the two proposal star sets into star records, runs the affine pattern cascade on them and widens
 * its affine to a homography. Both return a proposal whose success flag starts false, so an early
 * return reads as a failure that still carries the evidence gathered so far.
 */
#include "registration/projective_proposal.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "registration/orderings.h"
#include "registration/pattern_cascade.h"
#include "runtime/parallel.h"

namespace velmora::registration {

namespace {

// XORed into the caller's random seed, so the fit stays repeatable for a given seed; changing this
// value changes the random draws behind existing results.
constexpr std::uint64_t kProposalSeedMixer = 0xA5A5A5A531042023ULL;
// Descriptors matched between two looks at the cancel hook.
constexpr std::uint64_t kCancelEveryDescriptors = 256;

// Adds up the votes of all slots per star pair and keeps the pairs that reach minVotes. The
// threshold applies to the total, not to a slot: a pair with one vote in each of three slots
// passes a minimum of 3.
std::vector<VoteKey> voteCandidates(const std::vector<DescriptorVotes>& slots, ProjectiveProposal& proposal,
                                    std::uint64_t minVotes) {
    std::unordered_map<std::uint64_t, std::uint64_t> totals;
    totals.reserve(slots.size() * 3);
    for (const DescriptorVotes& slot : slots) {
        proposal.examinedCandidates += slot.examined;
        proposal.acceptedCandidates += slot.accepted;
        for (const auto& [key, count] : slot.votes) totals[key] += count;
    }
    std::vector<VoteKey> candidates;
    for (const auto& [key, votes] : totals) {
        // A key packs two star numbers, one in each 32-bit half: 0x0000000500000009 unpacks to 5
        // and 9.
        if (votes >= minVotes) candidates.push_back({votes, key >> 32, key & 0xFFFFFFFFULL});
    }
    // Hash map iteration order is unspecified, while the caller reads the front as the top vote
    // and assigns stars in this order.
    std::sort(candidates.begin(), candidates.end(), voteCandidateBefore);
    return candidates;
}

// Flux fills peak, snr and confidence alike, so ranking by any of them ranks by flux. The stable
// sort leaves equal stars in the order of proposalIndices.
std::vector<StarRecord> proposalStarRecords(const UniversalProjectiveIndexImpl& index) {
    std::vector<StarRecord> records;
    records.reserve(index.proposalIndices.size());
    for (std::uint64_t i : index.proposalIndices) {
        const ProjectiveStar& star = index.stars[i];
        StarRecord record;
        record.id = star.id;
        record.x = star.x;
        record.y = star.y;
        record.peak = star.flux;
        record.flux = star.flux;
        record.snr = star.flux;
        record.confidence = star.flux;
        record.background = 0.0;
        records.push_back(std::move(record));
    }
    std::stable_sort(records.begin(), records.end(), moreConfidentStarBefore);
    return records;
}

}  // namespace

ProjectiveProposal solveUniversalPentagonProjective(const UniversalProjectiveIndex& reference,
                                                    const UniversalProjectiveIndex& source,
                                                    const RegistrationOptions& options) {
    ProjectiveProposal proposal;
    proposal.method = "universal-pentagon-projective";
    proposal.referenceDescriptors = reference->descriptors.size();
    proposal.sourceDescriptors = source->descriptors.size();
    if (proposal.referenceDescriptors == 0 || proposal.sourceDescriptors == 0 || !reference->tree) return proposal;

    std::vector<DescriptorVotes> slots(source->descriptors.size());
    // Relaxed access is enough because the flag guards no data: a thread that sees it late only
    // matches one more descriptor.
    std::atomic<bool> stopped{false};
    runtime::parallelFor(slots.size(), options.threadCount, [&](std::uint64_t s) {
        if (stopped.load(std::memory_order_relaxed)) return;
        // Descriptors 0, 256, 512 and so on ask the hook; the others only read the flag, which
        // keeps the hook out of the hot path.
        if (s % kCancelEveryDescriptors == 0 && registrationCancelled(options)) {
            stopped.store(true, std::memory_order_relaxed);
            return;
        }
        matchPentagonDescriptorsWorker(reference, source, options, s, slots);
    });
    // The slots are only partly filled after a cancel, so they must not be merged into votes.
    if (stopped.load()) return proposal;
    const std::vector<VoteKey> candidates = voteCandidates(slots, proposal, options.minVotes);
    // clear() alone keeps the capacity; the shrink asks for the vote memory back before the fit
    // begins.
    slots.clear();
    slots.shrink_to_fit();
    if (!candidates.empty()) proposal.topVotes = candidates.front().votes;

    std::unordered_set<std::uint64_t> usedSource;
    std::unordered_set<std::uint64_t> usedReference;
    for (const VoteKey& candidate : candidates) {
        if (proposal.matches.size() >= options.maxProposalMatches) break;
        // A skipped pair reserves neither star. With (s1,r1) at 9 votes, (s1,r2) at 7 and (s2,r2)
        // at 5, the first is taken, the second is dropped because s1 is used, and the third is
        // still taken because r2 is free.
        if (usedSource.count(candidate.sourceStar) != 0 || usedReference.count(candidate.referenceStar) != 0) continue;
        usedSource.insert(candidate.sourceStar);
        usedReference.insert(candidate.referenceStar);
        proposal.matches.emplace_back(candidate.sourceStar, candidate.referenceStar);
    }
    proposal.matchCount = proposal.matches.size();

    std::vector<PointD> sourcePoints;
    std::vector<PointD> targetPoints;
    sourcePoints.reserve(proposal.matches.size());
    targetPoints.reserve(proposal.matches.size());
    for (const auto& [s, r] : proposal.matches) {
        sourcePoints.push_back({source->stars[s].x, source->stars[s].y});
        targetPoints.push_back({reference->stars[r].x, reference->stars[r].y});
    }
    ProjectiveFit fit =
        fitProjectiveModel(ModelType::projective, sourcePoints, targetPoints, options.proposalInlierPx,
                           options.ransacIterations, options.randomSeed ^ kProposalSeedMixer, &options.cancel);
    if (!fit.ok) return proposal;

    proposal.homography = fit.homography;
    proposal.inliers = std::move(fit.inliers);
    proposal.inlierCount = fit.inlierCount;
    proposal.inlierRatio = proposal.matchCount == 0 ? 0.0
                                                    : static_cast<double>(proposal.inlierCount) /
                                                          static_cast<double>(proposal.matchCount);

    std::vector<double> distances;
    std::vector<PointD> inlierSources;
    std::vector<PointD> inlierReferences;
    // Points, matches and inlier flags share one index. An inlier that the homography cannot map
    // is left out of the distances and both hulls, yet still counts in inlierCount.
    for (std::size_t i = 0; i < proposal.matches.size(); ++i) {
        if (!proposal.inliers[i]) continue;
        PointD mapped;
        if (!applyHomography(proposal.homography, sourcePoints[i], mapped)) continue;
        distances.push_back(residualLength(mapped.x - targetPoints[i].x, mapped.y - targetPoints[i].y));
        inlierSources.push_back(sourcePoints[i]);
        inlierReferences.push_back(targetPoints[i]);
    }
    proposal.residuals = computeResidualStatistics(std::move(distances));
    proposal.sourceCoverage = convexHullCoverage(std::move(inlierSources), static_cast<double>(source->analysisWidth),
                                                 static_cast<double>(source->analysisHeight));
    proposal.referenceCoverage =
        convexHullCoverage(std::move(inlierReferences), static_cast<double>(reference->analysisWidth),
                           static_cast<double>(reference->analysisHeight));
    // Inlier count alone decides success; residuals and coverage are reported as evidence.
    proposal.success = proposal.inlierCount >= options.minProposalInliers;
    return proposal;
}

ProjectiveProposal solveAdaptiveHybrid(const UniversalProjectiveIndex& reference,
                                       const UniversalProjectiveIndex& source, const RegistrationOptions& options) {
    ProjectiveProposal proposal;
    const std::vector<StarRecord> referenceList = proposalStarRecords(*reference);
    const std::vector<StarRecord> sourceList = proposalStarRecords(*source);
    if (referenceList.size() < 12 || sourceList.size() < 12) return proposal;

    RegistrationProfile profile;
    const std::uint64_t largestSide = std::max({reference->analysisWidth, reference->analysisHeight,
                                                source->analysisWidth, source->analysisHeight});
    // A half turn about the coordinate origin already needs shifts as long as the frame sides, so
    // the radius has to exceed the largest side.
    profile.searchRadius = 2.0 * static_cast<double>(largestSide);
    profile.matchTolerance = std::max(options.proposalInlierPx, 4.0);
    // The smaller list sets the cap: 1000 stars give 41, raised to 48; 1500 give 62; 2400 give
    // 100, lowered to 72.
    profile.starCap = std::clamp<std::uint64_t>(std::min(referenceList.size(), sourceList.size()) / 24, 48, 72);
    profile.candidateCap = std::clamp<std::uint64_t>(options.ransacIterations / 3, 2600, 9000);
    profile.useSeed = false;
    profile.seedDx = 0.0;
    profile.seedDy = 0.0;
    // The scale may differ by a factor of 20 either way, and half a turn each way covers all
    // rotations.
    profile.ratioLo = 0.05;
    profile.ratioHi = 20.0;
    profile.maxAngleDeg = 180.0;
    if (options.cancel) profile.cancel = &options.cancel;

    const Solution solution = registerStarPatterns(referenceList, sourceList, profile);
    proposal.method = solution.method.empty() ? "adaptive-hybrid-none" : solution.method;
    // The cascade reports only a match count, so it also serves as votes and inliers. The ratio is
    // therefore 1 or 0 and cannot be compared with the ratio of the voting route.
    proposal.matchCount = solution.matches;
    proposal.topVotes = solution.matches;
    proposal.inlierCount = solution.matches;
    proposal.inlierRatio = solution.matches != 0 ? 1.0 : 0.0;
    proposal.residuals.count = solution.matches;
    proposal.residuals.rms = solution.rmsResidual;
    proposal.residuals.p50 = solution.medianResidual;
    proposal.residuals.max = solution.maxResidual;
    if ((solution.valid || solution.usedFallback) && solution.matches >= options.minProposalInliers) {
        const Affine& a = solution.affine;
        // The affine stores its shift last, the homography at the end of each row: {1, 0, 0, 1,
        // 10, -5} becomes {1, 0, 10, 0, 1, -5, 0, 0, 1}.
        proposal.homography = {a[0], a[1], a[4], a[2], a[3], a[5], 0.0, 0.0, 1.0};
        proposal.success = true;
    }
    return proposal;
}

}  // namespace velmora::registration
