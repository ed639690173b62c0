#pragma once
// Per-frame rejection masks of a star-trail run: each frame judged against its registered window neighbours.

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "imaging/image_buffer.h"
#include "startrail/registration_plan.h"
#include "startrail/settings.h"

namespace velmora::startrail {

// The current frame and its neighbours, already resampled onto its pixel grid.
struct NeighborWindowView {
    const imaging::ImageBuffer* current = nullptr;
    const std::vector<imaging::ImageBuffer>* neighbors = nullptr;
};

// What the run hands to the window builder: the current frame's window
// [start, end), its index, the plan and the luminance images of the window.
struct TemporalWindowView {
    const std::uint64_t& start;
    const std::uint64_t& end;
    const std::uint64_t& index;
    const RegistrationPlan& plan;
    const std::map<std::uint64_t, imaging::ImageBuffer>& luminance;
    // The sky mask (optional: null or of another size is not used), 128 or
    // more sky. A place that lies behind the foreground in a neighbour was
    // not seen there, so that neighbour gives no evidence against it.
    const std::vector<std::uint8_t>* skyMask = nullptr;
};

// The peak luminance of the 4 x 4 block around where pixel (x, y) of frame
// i lies in neighbour j, through the plan's pair record; false when the pair is
// not registered or the position falls outside the neighbour.
bool sampleRegisteredPeakLuminance(const imaging::ImageBuffer& neighbor, const RegistrationPlan& plan,
                                   std::uint64_t i, std::uint64_t j, std::uint64_t x, std::uint64_t y, float& peak);

// The rejection mask of the current frame against its window neighbours,
// sampled through the registration plan; `settings` must be clamped.
RejectionMaskResult buildWindowRejectionMask(const imaging::ImageBuffer& current, const Settings& settings,
                                             const TemporalWindowView& view, const std::function<bool()>& cancel);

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
