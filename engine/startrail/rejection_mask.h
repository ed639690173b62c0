#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "imaging/image_buffer.h"
#include "startrail/settings.h"

namespace velmora::startrail {

// The current frame and its neighbours, already resampled onto its pixel grid.
struct NeighborWindowView {
    const imaging::ImageBuffer* current = nullptr;
    const std::vector<imaging::ImageBuffer>* neighbors = nullptr;
};

// Grows every non-zero byte into a disc of `radius` pixels (cut at the image
// edge). Reads a copy, so it grows by exactly one disc.
void growMaskByDisc(std::vector<std::uint8_t>& mask, std::uint64_t width, std::uint64_t height, std::int32_t radius);

// Appends, for every neighbour in order, the brightest luminance of the 5 x 5
// block around (x, y) (cut at the border; 0 when every pixel is darker).
void samplePeakLuminanceWindow(const NeighborWindowView& view, std::uint64_t x, std::uint64_t y,
                               std::vector<float>& peaks);

// The rejection mask of the current frame against pre-registered neighbours;
// `settings` must be clamped. Rows 0 and H - 1, columns 0 and W - 1 are never tested.
RejectionMaskResult buildRejectionMask(const imaging::ImageBuffer& current, const Settings& settings,
                                       const NeighborWindowView& view, const std::function<bool()>& cancel);

// Entry of the host path: checks the frames, clamps the settings, never cancels.
RejectionMaskResult buildNeighborRejectionMask(const imaging::ImageBuffer& current,
                                               const std::vector<imaging::ImageBuffer>& neighbors,
                                               Settings settings);

}  // namespace velmora::startrail
