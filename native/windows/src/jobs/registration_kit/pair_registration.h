#pragma once
// Registration of one moving frame onto one reference frame for the add-on's
// own OpenCV pipelines: star candidates on both frames, then a cascade of
// matchers (the shared star-pattern solver first, then the integer shift,
// triangle and quad matchers), each match list judged through a homography
// fit, the best stage kept. Nothing here throws for a failed registration:
// outcomes are flags, counts and short reason texts. OpenCV errors and a
// frame the candidate detector refuses pass through as exceptions.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "jobs/registration_kit/star_candidates.h"
#include "stardetection/star_record.h"

struct VLRegistrationResult {
    std::string method;  // "shift", "triangle-pattern", "quad-pattern" or "standalone-<solver method>"
    VLMatchList matches;
    VLMatchList inliers;
    cv::Mat homography;  // moving -> reference, empty when none
    std::int32_t inlierCount = 0;
    double inlierRatio = 0.0;
    double averageError = VL_kNoError;
    bool ok = false;
};

struct VLRegistrationDiagnostics {
    std::int32_t refStars = 0;
    std::int32_t movingStars = 0;
    std::int32_t matches = 0;
    std::int32_t inliers = 0;
    double inlierRatio = 0.0;
    double averageError = VL_kNoError;
    double medianError = VL_kNoError;
    double maxError = VL_kNoError;
    double centerError = VL_kNoError;
    double edgeError = VL_kNoError;
    double cornerError = VL_kNoError;
    bool ok = false;
    std::string method;
    std::string reason;
};

using VLCandidates = std::vector<VLStarCandidate>;

// The first matching stage; replaceable so the cascade's later stages can be
// exercised on their own.
using VL_SharedRegistrationStage = std::function<VLRegistrationResult(
    const VLCandidates& reference, const VLCandidates& moving, std::int32_t maxShift, double tolerance)>;

// Judges a stage's matches: a homography with one inlier refit, then a
// tighter refit on the best matches when there are enough of them. `ok` needs
// a homography and a measured (finite, not placeholder) mean error.
VLRegistrationResult VL_evaluateMatchSet(const std::string& method, const VLMatchList& matches);

velmora::stardetection::StarRecord VL_toSharedStarRecord(const VLStarCandidate& candidate, std::uint64_t id);

VLRegistrationResult VL_registerWithSharedEngine(const VLCandidates& reference, const VLCandidates& moving,
                                                 std::int32_t maxShift, double tolerance);

// Good enough to stop the cascade early.
bool VL_passesEarlyAcceptance(const VLRegistrationResult& result);

// Whether `candidate` takes the place of `best`: an ok result beats one that
// is not; between two ok results a mean error better by more than 0.025 px
// wins, and within that margin more inliers, then a higher inlier ratio.
bool VL_replacesBestResult(const VLRegistrationResult& best, const VLRegistrationResult& candidate);

VLRegistrationResult VL_registerStarSets(const VLCandidates& reference, const VLCandidates& moving,
                                         std::int32_t maxShift, double tolerance,
                                         const VL_SharedRegistrationStage& shared = VL_registerWithSharedEngine);

// Detected (cap max(starLimit, 6000)) and spread-selected (starLimit) candidates
// of a frame; `stop` as for VL_detectStarCandidates.
VLCandidates VL_selectRegistrationStars(const cv::Mat& frame, double detectionFactor, std::int32_t starLimit,
                                        const std::function<bool()>& stop = {});

// True when the cascade's result is ok, has at least 8 matches and a
// homography that passes VL_validateHomography on the moving frame; only then
// are the homography and the inliers (or all matches when there are no
// inliers) written.
bool VL_registerFramePair(const cv::Mat& reference, const cv::Mat& moving, double detectionFactor,
                          std::int32_t starLimit, std::int32_t maxShift, double tolerance, cv::Mat& homography,
                          VLMatchList* inliers,
                          const VL_SharedRegistrationStage& shared = VL_registerWithSharedEngine);

// The same with a diagnostics record and a failure reason; the stricter
// acceptance of the alignment gate and the sky registration.
bool VL_registerWithDiagnostics(const cv::Mat& reference, const cv::Mat& moving, double detectionFactor,
                                std::int32_t starLimit, std::int32_t maxShift, double tolerance, cv::Mat& homography,
                                VLRegistrationDiagnostics& diagnostics, VLMatchList* inliers,
                                const VL_SharedRegistrationStage& shared = VL_registerWithSharedEngine);

// The steps of VL_registerWithDiagnostics after detection, on selected candidates.
bool VL_diagnoseRegistration(const VLCandidates& reference, const VLCandidates& moving, cv::Size referenceSize,
                             cv::Size movingSize, std::int32_t maxShift, double tolerance, cv::Mat& homography,
                             VLRegistrationDiagnostics& diagnostics, VLMatchList* inliers,
                             const VL_SharedRegistrationStage& shared = VL_registerWithSharedEngine);
