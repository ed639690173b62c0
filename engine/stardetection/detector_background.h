#pragma once
// The detector's luminance and background step: L, the box-mean background B and the residual R = max(L - B, 0).

#include <cstddef>
#include <cstdint>

#include "runtime/cancellation.h"
#include "stardetection/detector_frame.h"
#include "stardetection/settings.h"

namespace velmora::stardetection::detail {

// The luminance rows the background is formed from: the luminance plane, or,
// for a grey input, its bytes through the level table, so that no luminance
// plane is written at all.
struct LuminanceRows {
    const InputPixels& pixels;
    const float* plane;  // null for a grey input

    // Row y: the plane's, or the bytes' levels written into `scratch` (w floats).
    const float* row(const Frame& f, std::size_t y, float* scratch) const noexcept {
        if (plane != nullptr) return plane + y * f.w;
        const float* levels = luminanceTable().grey.data();
        const std::uint8_t* in = pixels.bytes + y * f.w;
        for (std::size_t x = 0; x < f.w; ++x) scratch[x] = levels[in[x]];
        return scratch;
    }
    float at(std::size_t i) const noexcept { return plane != nullptr ? plane[i] : pixels.luminance(i); }
};

// L of an RGB input. A grey input needs no L plane: its levels are read
// through the table where they are used.
std::uint64_t computeLuminance(const Frame& f, const InputPixels& pixels, float* lum, const CancellationToken& token);

// B, the box mean of L over a window that grows with the largest star size,
// and R = max(L - B, 0), written over L (a grey input has no L plane: R takes
// its storage). Each row of R is formed as soon as that part of B is final.
std::uint64_t computeBackgroundAndResidual(const Frame& f, const LuminanceRows& lum, float* background, float* residual,
                                           const Settings& s, const CancellationToken& token);

}  // namespace velmora::stardetection::detail
