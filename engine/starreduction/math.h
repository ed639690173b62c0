#pragma once
// Small numeric helpers shared by the engine's steps.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "starreduction/star_reduction.h"
#include "runtime/counting.h"

namespace velmora::starreduction::detail {

// Smoothstep t^2 (3 - 2t).
inline double S(double t) noexcept { return t * t * (3.0 - 2.0 * t); }

// S of the position of v between a and b; a step at b when a >= b.
inline double smooth(double a, double b, double v) noexcept {
    if (a < b) return S(Clamp01((v - a) / (b - a)));
    return v >= b ? 1.0 : 0.0;
}

inline double luminance(double r, double g, double b) noexcept { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }
inline double luminance(const Rgb& c) noexcept { return luminance(c.r, c.g, c.b); }

inline double clampTo(double v, double lo, double hi) noexcept { return std::max(std::min(v, hi), lo); }

using runtime::elapsedMs;

// Bilinear RGB sample of an interleaved 3-channel plane, each channel divided
// by `scale`: each row of the cell mixed along x, then the two rows along y.
template <typename Sample>
Rgb sampleRgbBilinear(const Sample* data, std::int32_t width, std::int32_t height, double x, double y,
                      double scale) noexcept {
    // Plain locals, not structured bindings: clang before 16 cannot capture those in a lambda.
    const BilinearCell cell = BilinearCellAt(width, height, x, y);
    const std::int32_t x0 = cell.x0;
    const std::int32_t y0 = cell.y0;
    const std::int32_t x1 = cell.x1;
    const std::int32_t y1 = cell.y1;
    const double fx = cell.fx;
    const double fy = cell.fy;
    const auto at = [&](std::int32_t px, std::int32_t py, int c) {
        const std::size_t index =
            (static_cast<std::size_t>(py) * static_cast<std::size_t>(width) + static_cast<std::size_t>(px)) * 3 +
            static_cast<std::size_t>(c);
        return static_cast<double>(data[index]);
    };
    const auto channel = [&](int c) {
        const double top = at(x0, y0, c) * (1.0 - fx) + at(x1, y0, c) * fx;
        const double bottom = at(x0, y1, c) * (1.0 - fx) + at(x1, y1, c) * fx;
        return (top * (1.0 - fy) + bottom * fy) / scale;
    };
    return Rgb{channel(0), channel(1), channel(2)};
}

}  // namespace velmora::starreduction::detail
