#pragma once
// Small helpers the tone engines share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/counting.h"

namespace velmora::effects {

// Clamp to [0, 1], upper bound first; NaN becomes 0, so a bad sample never
// reaches statistics or integer conversions.
inline double clamp01(double v) { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; }

// t²(3 − 2t) with t = clamp01((x − a) / (b − a)).
inline double smoothStep(double a, double b, double x) {
    const double t = clamp01((x - a) / (b - a));
    return t * t * (3.0 - 2.0 * t);
}

// Linear-RGB luminance.
inline double luminance(double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }

using runtime::elapsedMs;

// The token first, then the callback, when set, with the value clamped to [0, 1].
inline void reportProgress(const std::function<void(double)>& progress, const runtime::CancellationToken& token,
                           double value) {
    runtime::throwIfCancelled(token);
    if (progress) progress(clamp01(value));
}

// 8-bit samples to floats (byte / 255 in single precision) and back
// (lround(clamp01(v) × 255)); large blocks on all threads.
inline float ByteToUnitFloat(std::uint8_t v) { return static_cast<float>(v) / 255.0f; }
inline std::uint8_t UnitFloatToByte(float v) {
    // lround of a non-negative value: a float times 255 has at most 32
    // significant bits, so adding one half is exact and truncation rounds
    // halves up as lround does.
    return static_cast<std::uint8_t>(clamp01(v) * 255.0 + 0.5);
}
std::vector<float> BytesToUnitFloats(const std::uint8_t* bytes, std::size_t count);
std::vector<std::uint8_t> UnitFloatsToBytes(const std::vector<float>& values);
// The same into `count` samples of storage the caller gives.
void BytesToUnitFloats(const std::uint8_t* bytes, std::size_t count, float* out);
void UnitFloatsToBytes(const float* values, std::size_t count, std::uint8_t* out);

}  // namespace velmora::effects
