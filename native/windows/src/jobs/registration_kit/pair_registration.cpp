/*
 * Finds the homography that carries a moving frame onto a reference frame, working from star
 * positions alone. Two frames become two spread star lists, the cascade in VL_registerStarSets
 * turns those into one result, and a last set of checks decides whether the caller gets it. The
 * solver and the match-list stages fill the same result record, with `ok` left false until a
 * homography and an error figure exist, which is what lets stages be compared and replaced.
 * Nothing is kept between calls.
 */
#include "jobs/registration_kit/pair_registration.h"

#include <algorithm>
#include <cmath>

#include "registration/affine_geometry.h"
#include "registration/pattern_cascade.h"
#include "jobs/registration_kit/star_matchers.h"

namespace {

// Asked twice: of the solver's own match count, and of the length of the match list in
// VL_registerFramePair.
constexpr std::uint64_t kSharedLeastMatches = 8;
constexpr std::size_t kEvaluationLeastMatches = 25;
// The fit runs loose, then tight: 5.0 admits rough matches to the first homography, 0.75 picks
// those that agree closely with it, and 1.25 is the fit threshold on that cleaner set.
constexpr double kFirstFitThreshold = 5.0;
constexpr double kRefitSetThreshold = 0.75;
constexpr double kRefitThreshold = 1.25;
constexpr std::int32_t kLeastRefitSet = 80;
// Widens only the inlier list handed back; the inlier count, the ratio and the mean error do not
// depend on it.
constexpr double kInlierListThreshold = 12.0;
// All three early limits must hold together: 1200 inliers pass the ratio out of 1846 matches
// (0.6500) but not out of 1847 (0.6497).
constexpr double kEarlyError = 0.28;
constexpr std::int32_t kEarlyInliers = 1200;
constexpr double kEarlyRatio = 0.65;
constexpr double kErrorMargin = 0.025;
// A floor under the detection cap, so that spread selection has a surplus to choose from: a star
// limit of 4500 still lets 6000 candidates be detected.
constexpr std::int32_t kLeastDetectionCap = 6000;
constexpr std::int32_t kDiagnosticsLeastStars = 80;
constexpr std::int32_t kDiagnosticsLeastMatches = 25;
constexpr std::int32_t kDiagnosticsLeastInliers = 8;
constexpr double kDiagnosticsLeastRatio = 0.2;
// A mean error above 6 and up to 12 is accepted with a warning as the reason; above 12 the
// registration fails.
constexpr double kErrorWarning = 6.0;
constexpr double kErrorLimit = 12.0;

// A usable stage result has a homography and a measured mean error; 9999 is
// the placeholder for "no error was measured", not a figure.
bool usable(const cv::Mat& homography, double averageError) {
    return !homography.empty() && std::isfinite(averageError) && averageError < VL_kNoError;
}

// Rebuilds a candidate from a solver sample so that this stage can return the same match type as
// the others. Area and peak are fixed fill values, not measurements.
VLStarCandidate candidateFromSample(double x, double y) {
    VLStarCandidate c;
    std::int32_t rounded = 0;
    // A coordinate that cannot be rounded to 32 bits becomes 0 here, while the precise coordinate
    // below keeps the value as given.
    c.x = velmora::registration::roundToInt32(x, rounded) ? rounded : 0;
    c.y = velmora::registration::roundToInt32(y, rounded) ? rounded : 0;
    c.preciseX = x;
    c.preciseY = y;
    c.area = 1;
    c.peak = 0;
    return c;
}

// Saturates at INT32_MAX, so a huge list cannot turn into a negative count and fail the minimum
// checks.
std::int32_t countOf(std::size_t size) { return static_cast<std::int32_t>(std::min<std::size_t>(size, INT32_MAX)); }

}  // namespace

// Returns early with `ok` false when there are fewer than 25 matches or no first fit, but with the
// method and matches already filled in, so that diagnostics can still report them.
VLRegistrationResult VL_evaluateMatchSet(const std::string& method, const VLMatchList& matches) {
    VLRegistrationResult result;
    result.method = method;
    result.matches = matches;
    if (matches.size() < kEvaluationLeastMatches) return result;

    cv::Mat best;
    std::int32_t count = 0;
    if (!VL_fitHomographyWithInlierRefit(matches, best, kFirstFitThreshold, count) || best.empty()) return result;
    // The set the final mean error is measured on: all matches, unless the tight refit wins and
    // puts its own set here.
    VLMatchList referenceSet = matches;

    // With 200 matches, 120 of them within 0.75, a refit with 110 inliers may take over. The count
    // is then 110 and the ratio 110 / 200 = 0.55, because the ratio is still taken over the full
    // list. With fewer than 80 tight matches or refit inliers the first fit stays.
    VLMatchList tight = VL_selectInliersByError(matches, best, kRefitSetThreshold);
    if (countOf(tight.size()) >= kLeastRefitSet) {
        cv::Mat refit;
        std::int32_t refitCount = 0;
        if (VL_fitHomographyWithInlierRefit(tight, refit, kRefitThreshold, refitCount) && !refit.empty() &&
            refitCount >= kLeastRefitSet) {
            const double before = VL_meanReprojectionError(best, matches);
            const double after = VL_meanReprojectionError(refit, tight);
            if (after > 0.0 && before >= after) {
                best = refit;
                referenceSet = std::move(tight);
                count = refitCount;
            }
        }
    }

    result.homography = best;
    VLMatchList wide = VL_selectInliersByError(matches, best, kInlierListThreshold);
    // The longer of the two lists is returned, so its length can exceed `inlierCount`, which is
    // the fit's own count. Use the count, not the list size, to judge quality.
    result.inliers = wide.size() < referenceSet.size() ? referenceSet : std::move(wide);
    result.inlierCount = count;
    result.inlierRatio = static_cast<double>(count) / static_cast<double>(matches.size());
    result.averageError = VL_meanReprojectionError(best, referenceSet);
    result.ok = usable(result.homography, result.averageError);
    return result;
}

// The flux is built from peak and area, with a negative peak raised to 0 and an area below 1
// raised to 1: peak 200 and area 9 give 1800.
velmora::stardetection::StarRecord VL_toSharedStarRecord(const VLStarCandidate& candidate, std::uint64_t id) {
    velmora::stardetection::StarRecord record;
    const VLPoint p = VL_candidatePosition(candidate);
    record.id = id;
    record.x = p.x;
    record.y = p.y;
    record.confidence = 1.0;  // every candidate weighs the same in the solver's ordering
    record.snr = 100.0;
    record.peak = std::max(candidate.peak, 0);
    record.flux = record.peak * std::max(candidate.area, 1);
    return record;
}

// Wraps the shared solver as a cascade stage. An invalid solution, or one with fewer than 8
// matches, comes back with only the method set and `ok` false, which sends VL_registerStarSets on
// to its own matchers.
VLRegistrationResult VL_registerWithSharedEngine(const VLCandidates& reference, const VLCandidates& moving,
                                                 std::int32_t maxShift, double tolerance) {
    std::vector<velmora::stardetection::StarRecord> referenceStars;
    std::vector<velmora::stardetection::StarRecord> movingStars;
    for (std::size_t i = 0; i < reference.size(); ++i) referenceStars.push_back(VL_toSharedStarRecord(reference[i], i + 1));
    for (std::size_t i = 0; i < moving.size(); ++i) movingStars.push_back(VL_toSharedStarRecord(moving[i], i + 1));

    velmora::registration::RegistrationProfile profile;
    profile.searchRadius = std::max(maxShift, 1);
    profile.matchTolerance = tolerance >= 1.0 ? tolerance : 1.0;  // NaN takes the floor too
    profile.starCap = 48;
    profile.candidateCap = 2600;
    profile.useSeed = false;
    profile.seedDx = 0.0;
    profile.seedDy = 0.0;
    profile.ratioLo = 0.25;
    profile.ratioHi = 4.0;
    profile.maxAngleDeg = 45.0;
    const velmora::registration::Solution solution =
        velmora::registration::registerStarPatterns(referenceStars, movingStars, profile);

    VLRegistrationResult result;
    result.method = "standalone-" + (solution.method.empty() ? std::string("shared-registration") : solution.method);
    if (!solution.valid || solution.matches < kSharedLeastMatches) return result;

    const auto& a = solution.affine;  // {a, b, c, d, tx, ty}
    // The translation sits at indices 4 and 5 and has to land in the third column: {1, 0, 0, 1,
    // 12, -3} becomes the rows (1, 0, 12), (0, 1, -3), (0, 0, 1).
    result.homography = (cv::Mat_<double>(3, 3) << a[0], a[1], a[4], a[2], a[3], a[5], 0.0, 0.0, 1.0);
    for (const auto& sample : solution.residualSamples) {
        // The pair order is reference first, moving second.
        result.matches.emplace_back(candidateFromSample(sample.referenceX, sample.referenceY),
                                    candidateFromSample(sample.frameX, sample.frameY));
    }
    result.inliers = result.matches;
    // Taken from the solver's total, not from the length of the sample list above.
    result.inlierCount = static_cast<std::int32_t>(std::min<std::uint64_t>(solution.matches, INT32_MAX));
    // The ratio here is against the shorter star list, not against the matches as in
    // VL_evaluateMatchSet: 60 matches between 90 and 120 stars give 0.667.
    const std::size_t fewer = std::min(reference.size(), moving.size());
    result.inlierRatio = fewer > 0 ? static_cast<double>(solution.matches) / static_cast<double>(fewer) : 0.0;
    // An RMS residual stands in the mean-error field; it is never below the plain mean of the same
    // residuals.
    result.averageError = solution.rmsResidual;
    result.ok = usable(result.homography, result.averageError);
    return result;
}

bool VL_passesEarlyAcceptance(const VLRegistrationResult& result) {
    return result.ok && result.averageError <= kEarlyError && result.inlierCount >= kEarlyInliers &&
           result.inlierRatio >= kEarlyRatio;
}

bool VL_replacesBestResult(const VLRegistrationResult& best, const VLRegistrationResult& candidate) {
    if (!candidate.ok) return false;
    if (!best.ok) return true;
    // With a best error of 0.40, a candidate at 0.42 is within the margin and inliers decide,
    // while one at 0.43 loses outright. A full tie keeps the earlier stage.
    if (best.averageError - candidate.averageError > kErrorMargin) return true;
    if (candidate.averageError - best.averageError > kErrorMargin) return false;
    if (candidate.inlierCount != best.inlierCount) return candidate.inlierCount > best.inlierCount;
    return candidate.inlierRatio > best.inlierRatio;
}

// An ok solver result ends the cascade without being compared with anything. Otherwise the stages
// run in order until one passes early acceptance. When none is ok, the shift stage's result is
// returned, so its method and matches are what diagnostics show. `shared` must hold a callable.
VLRegistrationResult VL_registerStarSets(const VLCandidates& reference, const VLCandidates& moving,
                                         std::int32_t maxShift, double tolerance,
                                         const VL_SharedRegistrationStage& shared) {
    VLRegistrationResult sharedResult = shared(reference, moving, maxShift, tolerance);
    if (sharedResult.ok) return sharedResult;

    const VLShiftVote vote = VL_voteIntegerShift(reference, moving, maxShift);
    VLRegistrationResult best =
        VL_evaluateMatchSet("shift", VL_matchStarsForShift(reference, moving, vote.dx, vote.dy, tolerance));
    if (VL_passesEarlyAcceptance(best)) return best;

    VLRegistrationResult triangle =
        VL_evaluateMatchSet("triangle-pattern", VL_matchTrianglePatterns(reference, moving, tolerance));
    if (VL_replacesBestResult(best, triangle)) best = std::move(triangle);
    if (VL_passesEarlyAcceptance(best)) return best;

    VLRegistrationResult quad = VL_evaluateMatchSet("quad-pattern", VL_matchQuadPatterns(reference, moving, tolerance));
    if (VL_replacesBestResult(best, quad)) best = std::move(quad);
    return best;
}

VLCandidates VL_selectRegistrationStars(const cv::Mat& frame, double detectionFactor, std::int32_t starLimit,
                                        const std::function<bool()>& stop) {
    const auto detected =
        VL_detectStarCandidates(frame, detectionFactor, std::max(starLimit, kLeastDetectionCap), stop);
    return VL_selectSpreadStars(detected, frame.cols, frame.rows, starLimit);
}

bool VL_registerFramePair(const cv::Mat& reference, const cv::Mat& moving, double detectionFactor,
                          std::int32_t starLimit, std::int32_t maxShift, double tolerance, cv::Mat& homography,
                          VLMatchList* inliers, const VL_SharedRegistrationStage& shared) {
    const VLCandidates referenceStars = VL_selectRegistrationStars(reference, detectionFactor, starLimit);
    const VLCandidates movingStars = VL_selectRegistrationStars(moving, detectionFactor, starLimit);
    VLRegistrationResult result = VL_registerStarSets(referenceStars, movingStars, maxShift, tolerance, shared);
    // The list length is checked separately, since the solver stage can be ok on its own count
    // with fewer samples in the list.
    if (!result.ok || result.matches.size() < kSharedLeastMatches || result.homography.empty()) return false;
    std::string reason;
    if (!VL_validateHomography(result.homography, moving.cols, moving.rows, reason)) return false;
    homography = result.homography;
    if (inliers != nullptr) *inliers = result.inliers.empty() ? std::move(result.matches) : std::move(result.inliers);
    return true;
}

bool VL_registerWithDiagnostics(const cv::Mat& reference, const cv::Mat& moving, double detectionFactor,
                                std::int32_t starLimit, std::int32_t maxShift, double tolerance, cv::Mat& homography,
                                VLRegistrationDiagnostics& diagnostics, VLMatchList* inliers,
                                const VL_SharedRegistrationStage& shared) {
    // Reset before detection, which may throw, so that the caller is not left with the figures of
    // an earlier pair.
    diagnostics = VLRegistrationDiagnostics{};
    const VLCandidates referenceStars = VL_selectRegistrationStars(reference, detectionFactor, starLimit);
    const VLCandidates movingStars = VL_selectRegistrationStars(moving, detectionFactor, starLimit);
    return VL_diagnoseRegistration(referenceStars, movingStars, reference.size(), moving.size(), maxShift, tolerance,
                                   homography, diagnostics, inliers, shared);
}

// Figures are copied into the record before the checks, so a refusal still carries them. The
// homography and inliers are written before the last two checks, so they may be filled although
// the answer is false; callers must go by the return value.
bool VL_diagnoseRegistration(const VLCandidates& reference, const VLCandidates& moving, cv::Size referenceSize,
                             cv::Size movingSize, std::int32_t maxShift, double tolerance, cv::Mat& homography,
                             VLRegistrationDiagnostics& diagnostics, VLMatchList* inliers,
                             const VL_SharedRegistrationStage& shared) {
    diagnostics = VLRegistrationDiagnostics{};
    diagnostics.refStars = countOf(reference.size());
    diagnostics.movingStars = countOf(moving.size());
    auto fail = [&diagnostics](const char* reason) {
        diagnostics.reason = reason;
        diagnostics.ok = false;
        return false;
    };
    if (diagnostics.refStars < kDiagnosticsLeastStars) return fail("too few stars in reference frame");
    if (diagnostics.movingStars < kDiagnosticsLeastStars) return fail("too few stars in moving frame");

    VLRegistrationResult result = VL_registerStarSets(reference, moving, maxShift, tolerance, shared);
    diagnostics.method = result.method;
    diagnostics.matches = countOf(result.matches.size());
    diagnostics.inliers = result.inlierCount;
    diagnostics.inlierRatio = result.inlierRatio;
    diagnostics.averageError = result.averageError;
    if (!result.ok || result.homography.empty()) return fail("homography estimation failed");
    // Stricter than VL_registerFramePair: a solver result with 10 listed matches can pass there
    // but is refused here.
    if (diagnostics.matches < kDiagnosticsLeastMatches) return fail("too few star matches");
    if (diagnostics.inliers < kDiagnosticsLeastInliers) return fail("too few homography inliers");
    if (diagnostics.inlierRatio < kDiagnosticsLeastRatio) return fail("very poor inlier ratio");

    homography = result.homography;
    if (inliers != nullptr) *inliers = result.inliers.empty() ? result.matches : result.inliers;
    // Measured over all matches rather than the inliers, so outliers count in the maximum. Any
    // earlier return leaves these figures at the placeholder.
    const VLAlignmentErrorStats stats =
        VL_computeAlignmentErrorStats(result.homography, result.matches, referenceSize.width, referenceSize.height);
    diagnostics.medianError = stats.medianError;
    diagnostics.maxError = stats.maxError;
    diagnostics.centerError = stats.centerError;
    diagnostics.edgeError = stats.edgeError;
    diagnostics.cornerError = stats.cornerError;

    if (diagnostics.averageError > kErrorLimit) return fail("average alignment error too high");
    if (diagnostics.averageError > kErrorWarning) diagnostics.reason = "warning: elevated alignment error";
    std::string validation;
    if (!VL_validateHomography(result.homography, movingSize.width, movingSize.height, validation)) {
        // The text is copied into the record and replaces a warning set above.
        return fail(validation.c_str());
    }
    diagnostics.ok = true;
    if (diagnostics.reason.empty()) diagnostics.reason = "ok";
    return true;
}
