#pragma once
// Integration of Lights group by group: group names and slugs, the auto-crop rectangle and its metadata.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/calibration_frames.h"
#include "imaging/image_buffer.h"
#include "stacking/callbacks.h"
#include "stacking/result.h"
#include "stacking/settings.h"

namespace velmora::stacking {

// A rectangle of pixels: top-left corner and size.
struct CropRect {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Crop modes recorded under VLCROPMD.
inline constexpr std::string_view kFiniteCropMode = "FINITE_GRID_LARGEST_RECT";
inline constexpr std::string_view kCoverageCropMode = "COVERAGE_GRID_LARGEST_RECT";

// The Light's VLFILTER value, or "Unknown" when it has none.
std::string filterDisplayName(const imaging::ImageBuffer& image);

// Lower-case ASCII letters and digits, every run of other bytes one "_", none
// leading or trailing; "unknown" when nothing survives ("  H-alpha (7nm) "
// gives "h_alpha_7nm").
std::string groupKeySlug(std::string_view text);

// Names recorded under VLINTMTH (automatic resolved by the group's frame
// count) and VLNORMMTH; "invalid" for codes outside the tables.
std::string_view integrationMethodName(std::int32_t method, std::uint64_t frameCount) noexcept;
std::string_view normalizationMethodName(std::uint32_t method) noexcept;

// The largest rectangle of well-covered cells on a grid of at most 512 x 512
// cells over the image: a cell counts when 90 % of its pixels are good. A pixel
// is good when all its samples are finite, or, with a coverage image of the
// image's geometry, when its coverage is finite, positive and at least 0.8 of
// the typical coverage of the central region. Images it cannot judge (under
// 8 pixels a side, bad geometry) and rectangles under a quarter of the grid
// give the full frame. At most maxThreads threads judge the grid (0 = all).
// With a mask of one byte per pixel (`shared`, 1 where every stacked Light
// covers the pixel), a cell counts only when all its pixels are shared, so the
// rectangle holds no pixel that some Light leaves uncovered; a coverage then
// need only be positive.
CropRect findLargestFiniteRect(const imaging::ImageBuffer& image, const imaging::ImageBuffer* coverage = nullptr,
                               std::uint64_t maxThreads = 0, const std::vector<std::uint8_t>* shared = nullptr);

// Records the crop (VLCROPX/Y/W/H, VLCROPMD, VLCROPAP); the pixels keep their full frame.
void writeCropMetadata(imaging::ImageBuffer& image, const CropRect& crop, std::string_view mode);

// Integrates the Lights per group: channel family ("mono"/"rgb") and, with
// grouping mode 1, filter. Groups keep the order in which their keys first
// appear. Each master light gets its crop and integration record and is
// offered to `persistArtifact` as "Integrated" with the group index; the first
// group's master becomes result.integrated, the others go to result.otherGroups. A missing weight counts as 1.
// False with `error` set when there is no Light, a group's Lights differ in
// geometry, or the callback answers false. Throws CancellationRequested.
bool integrateLightGroups(Result& result, std::vector<imaging::CalibrationFrame> lights,
                          std::span<const double> weights, const Settings& settings,
                          const PersistArtifact& persistArtifact, std::string& error, const CancelPredicate& cancel,
                          std::uint32_t keepPercent);

}  // namespace velmora::stacking
