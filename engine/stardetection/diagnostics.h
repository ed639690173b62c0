#pragma once
// Diagnostics of a detection: debug views drawn over a preview, and its statistics as JSON.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/cancellation.h"
#include "stardetection/detection_result.h"
#include "stardetection/settings.h"

namespace velmora::stardetection {

// Draws a detection onto an 8-bit RGB preview (previewWidth x previewHeight x 3
// bytes) of the detected image. [left, right) x [top, bottom) is the part of the
// detected image the preview shows; an empty rectangle means all of it. `out`
// receives a new preview of the same size. Stars and candidates outside the
// rectangle or the preview are skipped.
//
// Throws runtime::OperationCancelled when the token fires (tested first) and
// std::invalid_argument when the preview is null or a size is below 1.
void RenderDebugView(std::vector<std::uint8_t>& out, const std::uint8_t* preview, std::int32_t previewWidth,
                     std::int32_t previewHeight, const DetectionResult& result, std::int32_t left, std::int32_t top,
                     std::int32_t right, std::int32_t bottom, DebugView view, const runtime::CancellationToken& token);

// The name of a view as requests and statistics spell it; "overlay" for any
// value that is not a view.
const char* DebugViewName(DebugView view) noexcept;

// The statistics of a detection as one compact JSON object with a fixed key
// order; numbers in fixed notation with six decimals.
std::string StatsJson(const DetectionResult& result, DebugView view);

// Runs the detector on synthetic star fields and checks its catalog,
// footprints, soft mask, moments, saturation and hot-pixel handling,
// determinism, faint-field recall and sensitivity ordering. On success the
// report summarises the checks, otherwise it names the first failure.
bool SelfTest(std::string& report);

}  // namespace velmora::stardetection
