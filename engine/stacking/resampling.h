#pragma once
// Resampling accepted Lights onto the union canvas that holds them all, under a cap on the canvas size.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/calibration_frames.h"
#include "imaging/image_buffer.h"
#include "stacking/callbacks.h"
#include "stacking/records.h"
#include "stacking/residual_grid.h"

namespace velmora::stacking {

// The canvas that holds every accepted Light: canvas pixel (x, y) shows the
// reference point (x - originX, y - originY).
struct UnionCanvas {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double originX = 0.0;
    double originY = 0.0;
};

// The canvas may be at most this many times the reference frame on each side
// (so at most its square in area): a wild registration must not turn into a
// many-gigabyte allocation.
inline constexpr double kMaxCanvasScale = 4.0;

// A Light left off the canvas, and why.
struct CanvasRefusal {
    std::uint64_t index = 0;  // into the Lights
    std::string message;
};

// The box of the first Light (the reference) extended by the mapped corners of
// every valid and accepted Light, through its "WFR1;" warp or its affine plus
// "DDC1;" grid. A Light that would stretch the box beyond the cap is left out
// and listed in `refusals` (when given); the caller must exclude it.
UnionCanvas computeUnionCanvas(const std::vector<imaging::CalibrationFrame>& lights,
                               const std::vector<Registration>& registrations,
                               std::vector<CanvasRefusal>* refusals = nullptr);

// The registration's affine followed by the move onto the canvas.
Affine canvasAffine(const Registration& registration, const UnionCanvas& canvas) noexcept;

// The Light resampled bilinearly onto the canvas (channels and metadata kept):
// through the inverse of its "WFR1;" warp when the text holds one, else
// through the inverse of the canvas affine plus the "DDC1;" grid. Canvas
// pixels that fall outside the Light, or whose neighbourhood holds a NaN, are
// NaN; a singular affine or an unusable warp gives an all-NaN image. Threads:
// 0 means the hardware count. std::invalid_argument for an invalid Light or
// canvas size. A `cancel` that answers yes (asked between bands of rows)
// throws CancellationRequested.
imaging::ImageBuffer materializeRegistration(const imaging::ImageBuffer& source, const Affine& canvasAffine,
                                             std::string_view transformText, std::uint64_t canvasWidth,
                                             std::uint64_t canvasHeight, double originX, double originY,
                                             std::uint64_t threadLimit, const CancelPredicate* cancel = nullptr);

}  // namespace velmora::stacking
