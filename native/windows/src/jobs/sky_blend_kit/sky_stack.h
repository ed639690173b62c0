#pragma once
// The registered sky stack of a fixed-camera sequence, on the frames' own
// canvas: the foreground is hidden from the star matching with the sky mask,
// every frame's sky is registered onto the middle frame through a strict gate,
// the used frames are warped with local residual correction, limited to their
// sky area and combined by a masked mean or two-sigma clipped mean.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "jobs/cancel_request.h"
#include "jobs/registration_kit/gate_services.h"
#include "jobs/sky_blend_kit/sky_coverage.h"

// True once the stack is written to `output`, with the result-log lines in
// `result`; otherwise `result` holds the one failure text. An empty mask path
// stacks without masks. Reports 0..100 of its own under the stage "Creating
// Registered Sky Stack", partly from worker threads, one at a time. `coverage`
// is emptied once the frames are registered and filled once they are warped.
// A cancelled job stops with a false answer and no output file, between
// frames and between bands of rows while a frame is warped, combined or
// written (the cancel is asked from worker threads too).
bool VL_registeredSigmaReferenceCanvas(const std::vector<std::string>& inputs, const std::string& output,
                                       const std::string& skyMaskPath, std::string& result,
                                       const VL_StageProgress& progress, const std::string& stackMethod,
                                       VLSkyCoverage& coverage, const VL_CancelPredicate& cancel = {},
                                       const VL_ImageLoader& load = VL_loadJobImage);

// Per pixel, the number of non-empty masks that are non-zero there (at most
// 65535); empty when there are no masks.
cv::Mat VL_countSkyCoverage(const std::vector<cv::Mat>& masks, cv::Size canvas);
