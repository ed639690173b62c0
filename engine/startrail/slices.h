#pragma once
// The star-trail engine's slice loop and the per-pixel helpers its stages share (luminance, fade, mask weights).

#include <cstdint>
#include <vector>

#include "imaging/image_buffer.h"
#include "runtime/parallel.h"
#include "startrail/settings.h"

namespace velmora::startrail {

// Threads a slice loop starts for `count` items: min(max(ceil(count / grain), 1),
// hardware); fewer than 2 means the loop runs inline.
constexpr std::uint64_t sliceThreadCount(std::uint64_t count, std::uint64_t grain, std::uint64_t hardware) noexcept {
    return runtime::rangeSliceCount(count, grain, 0, hardware);
}

// The engine's parallel loop: body(begin, end) over consecutive slices of
// [0, count), one thread each, joined before return. The first exception of any
// slice (a failed allocation, a caller's hook) reaches the caller after every
// thread has been joined.
template <typename Body>
void parallelForSlices(std::uint64_t count, const Body& body, std::uint64_t grain) {
    runtime::parallelForRange(count, grain, body, 0);
}

// One-channel luminance of a 1- or 3-channel image (Rec. 709 weights).
imaging::ImageBuffer makeLuminanceImage(const imaging::ImageBuffer& source);
// The luminance of `count` RGB samples, each as makeLuminanceImage gives it.
void luminanceOfRgb(const float* rgb, float* out, std::uint64_t count);

// The samples' storage of an image done with, for the next read of its size:
// a fresh frame-size block is faulted in page by page, which on a virtual
// machine costs as much as the decode. The geometry is left empty, so that a
// read that writes nothing still fails a geometry check.
imaging::ImageBuffer sampleStorageOf(imaging::ImageBuffer&& used);

// Weight in (0, 1] of frame `index` of `count` frames for the comet fade.
// `settings` must already be clamped.
float cometFrameWeight(std::uint64_t index, std::uint64_t count, const Settings& settings);

// Mask bytes as weights in [0, 1], box-feathered with `radius` when it is
// positive (the box is cut at the border, so the border is not darkened).
std::vector<float> buildSkyMaskWeights(const std::vector<std::uint8_t>& mask, std::uint64_t width,
                                       std::uint64_t height, std::int32_t radius);

}  // namespace velmora::startrail
