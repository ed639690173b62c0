#pragma once
// The alignment gate of the stack job's OpenCV road: registers every frame
// onto the first one in parallel and keeps only those that register with
// high precision (mean error, inlier ratio and inlier count limits stricter
// than the registration's own acceptance). The first frame is always kept,
// and first.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "jobs/registration_kit/gate_services.h"
#include "jobs/registration_kit/pair_registration.h"

using VL_DiagnosedRegistration = std::function<bool(const cv::Mat& reference, const cv::Mat& moving,
                                                    cv::Mat& homography, VLRegistrationDiagnostics& diagnostics)>;

// The gate's own settings: k 2.5, star limit 4500, maximum shift 500, tolerance 12.
bool VL_registerForAlignmentGate(const cv::Mat& reference, const cv::Mat& moving, cv::Mat& homography,
                                 VLRegistrationDiagnostics& diagnostics);

// Empty when the frame passes; otherwise why it is dropped: the
// registration's own reason when it failed, else the first limit it misses
// (mean error, then inlier ratio, then inlier count).
std::string VL_alignmentGateRejection(bool registered, const VLRegistrationDiagnostics& diagnostics);

// The kept paths, the reference first, then the kept frames in input order;
// `log` receives one line per frame in input order and a summary. The
// minimum frame count only decides whether a warning line is written.
std::vector<std::string> VL_filterInputsByAlignmentQuality(
    const std::vector<std::string>& inputs, std::int32_t minimumFrames, std::string& log,
    const VL_ImageLoader& load = VL_loadJobImage, const VL_StageProgress& progress = VL_reportStackProgress,
    const VL_DiagnosedRegistration& registration = VL_registerForAlignmentGate);
