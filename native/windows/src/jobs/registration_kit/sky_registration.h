#pragma once
// Robust registration of a fixed-camera sequence's sky onto its middle frame:
// every other frame is registered in parallel and used only when it passes a
// strict gate (inlier count and ratio, mean, median, edge and corner errors),
// since one poorly aligned frame smears every star of the sky stack.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "jobs/cancel_request.h"
#include "jobs/registration_kit/gate_services.h"
#include "jobs/registration_kit/pair_registration.h"

// Registers `moving` onto `anchor`: the homography maps moving onto anchor
// coordinates; `inliers` (anchor star first) may be null.
using VL_SkyPairRegistration =
    std::function<bool(const cv::Mat& anchor, const cv::Mat& moving, cv::Mat& homography,
                       VLRegistrationDiagnostics& diagnostics, VLMatchList* inliers)>;

// Pair registration with star limit 4500 and maximum shift 500 px; the
// anchor's stars are detected once per returned function, so one function
// serves one anchor only. A cancelled job stops it between its steps and
// within star detection with velmora::runtime::OperationCancelled.
VL_SkyPairRegistration VL_makeSkyPairRegistration(double detectionFactor, double tolerance,
                                                  const VL_CancelPredicate& cancel = {});

// floor(n / 2): the second of two frames, the third of four or five.
std::size_t VL_skyAnchorIndex(std::size_t frames);

// Whether a moving frame is used. `reason` becomes the registration's own
// reason ("ok" when it has none), replaced by the first gate limit missed
// when the registration itself succeeded.
bool VL_passesSkyRegistrationGate(bool registered, const VLRegistrationDiagnostics& diagnostics,
                                  std::string& reason);

// Fills one slot per frame: the homography onto the anchor (identity for the
// anchor, empty when rejected), the inlier matches and the used flag (1 =
// used). `log` gets the gate summary and one line per frame in frame order.
// False with `error` when no moving frame passes, there are no frames, or the
// job was cancelled (checked before every frame, and within a frame's
// registration: a registration that throws velmora::runtime::OperationCancelled
// ends the whole call as cancelled). Progress reports come from worker
// threads, one at a time.
bool VL_computeSkyHomographyTransformsParallelRobust(const std::vector<cv::Mat>& frames, double detectionFactor,
                                                     double tolerance, std::vector<cv::Mat>& homographies,
                                                     std::vector<VLMatchList>& matches,
                                                     std::vector<std::uint8_t>& used, std::string& log,
                                                     std::string& error, const VL_StageProgress& progress,
                                                     const VL_CancelPredicate& cancel = {},
                                                     const VL_SkyPairRegistration& registration = {});
