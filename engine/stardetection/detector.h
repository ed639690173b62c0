#pragma once
// The star detector's entry point and its saturation test.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/cancellation.h"
#include "stardetection/detection_result.h"
#include "stardetection/settings.h"
#include "stardetection/workspace.h"

namespace velmora::stardetection {

// Finds and measures the stars of an 8-bit RGB image (width x height x 3 bytes,
// interleaved, rows top to bottom). `out` is replaced only when the detection
// completes; on any exception it is left as it was.
//
// Throws runtime::OperationCancelled when the token fires (tested before the
// input), std::invalid_argument when pixels is null, a size is below 1 or the
// image has 2^31 pixels or more.
//
// Without a workspace the call uses one of its own and frees it before it
// returns; with one (see workspace.h) the working memory stays for the next call.
void DetectStars(DetectionResult& out, const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                 const Settings& settings, const runtime::CancellationToken& token);

// Whether pixel i of an 8-bit detection image (one byte a pixel when grey,
// else three) is saturated: a byte of 252 or more in any channel.
inline bool IsSaturatedPixel(const std::uint8_t* bytes, bool grey, std::size_t i) noexcept {
    if (grey) return bytes[i] >= 252;
    const std::uint8_t* rgb = bytes + 3 * i;
    return rgb[0] >= 252 || rgb[1] >= 252 || rgb[2] >= 252;
}

// The median by selection: the element at n/2 of the sorted order, for even n
// the mean of it and the largest element before it; 0 for no values.
double Median(std::vector<float> values);

}  // namespace velmora::stardetection
