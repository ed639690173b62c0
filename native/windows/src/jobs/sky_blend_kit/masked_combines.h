#pragma once
// Combines of frames that already share one canvas, for the landscape job's
// sky stack (warped frames over their coverage masks) and its fixed
// foreground stack (unregistered frames, no masks). Every channel is combined
// on its own, every admitted sample with the same weight; results are
// rounded half up and saturated to the frames' depth.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "jobs/cancel_request.h"
#include "jobs/registration_kit/gate_services.h"

// Loads every path, in order, into `frames`: at least two, all of the first
// frame's size and type, 8- or 16-bit with 1, 3 or 4 channels. Reports each
// load within 0..`percentSpan`. False with the reason in `error`.
bool VL_loadFramesForCombine(const std::vector<std::string>& inputs, std::vector<cv::Mat>& frames,
                             std::string& error, const VL_StageProgress& progress, std::int32_t percentSpan,
                             const std::string& stage, const VL_ImageLoader& load = VL_loadJobImage);

// How a combine reports: within startPercent..endPercent under `stage`, its
// details opening with `detailPrefix`; `cancel` (none: never) is asked before
// every row, from the worker threads.
struct VL_CombineReport {
    VL_StageProgress progress = {};
    std::int32_t startPercent = 0;
    std::int32_t endPercent = 100;
    std::string stage = {};
    std::string detailPrefix = {};
    VL_CancelPredicate cancel = {};
};

// Masks: none, or one 8-bit one-channel matrix of the frames' size per frame
// (an empty entry admits every sample of its frame); a 0 byte excludes that
// frame's samples at the pixel. Both combines fail only for an empty frame
// list, or for frames or masks that do not fit the first frame (the reason in
// `status`), or once the report's `cancel` answers yes: no row starts after
// that ("... combine cancelled.").
// A first frame of a type other than the loader admits gives a zero result.

// The mean of the admitted samples; 0 where none is admitted.
bool VL_averageCombineImagesWithMasks(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& masks,
                                      cv::Mat& result, std::string& status, const VL_CombineReport& report);

// The mean of the admitted samples within two standard deviations of their
// mean (bounds included), after one clipping pass; the first frame's sample
// where every frame is masked.
bool VL_sigmaCombineImagesWithMasks(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& masks,
                                    cv::Mat& result, std::string& status, const VL_CombineReport& report);

// The average combine for "average", else the sigma combine; the report's
// details open with "Average " or "Sigma " and then `report.detailPrefix`.
bool VL_combineImagesWithMasks(const std::string& method, const std::vector<cv::Mat>& frames,
                               const std::vector<cv::Mat>& masks, cv::Mat& result, std::string& status,
                               VL_CombineReport report);
