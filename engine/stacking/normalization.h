#pragma once
// Photometric normalization of frames onto a reference, measured once and reapplied.

#include <cstdint>
#include <string_view>
#include <vector>

#include "imaging/image_buffer.h"
#include "stacking/frame_statistics.h"

namespace velmora::stacking {

// What one normalization did to a frame. The six numbers are what the
// stacking run records under VLNSCALE, VLNOFF, VLNMED0, VLNMAD0, VLNMED1, VLNMAD1.
struct NormalizationResult {
    double scale = 1.0;   // factor applied, 1 when nothing was scaled
    double offset = 0.0;  // added after scaling (add-scale only)
    double medianBefore = 0.0;
    double madBefore = 0.0;
    double medianAfter = 0.0;
    double madAfter = 0.0;
    // The factor and offset of each channel plane (one entry for mono); the
    // two above are their means.
    std::vector<double> planeScale;
    std::vector<double> planeOffset;
    // False when the frame could not be put on the reference scale (a reference
    // or frame statistic that is not finite): the samples are then untouched
    // and the statistics after equal those before.
    bool normalized = true;
};

// Normalization method codes; any code other than multiply and none runs add-scale.
inline constexpr std::uint32_t kNormalizeAutomatic = 0;
inline constexpr std::uint32_t kNormalizeAddScale = 1;
inline constexpr std::uint32_t kNormalizeMultiply = 2;
inline constexpr std::uint32_t kNormalizeNone = 3;

// Brings the frame onto the reference's photometric scale in place, using the
// robust location and dispersion of computeFrameStatistics: add-scale matches
// median and MAD (x*s + o), multiply matches the median (x*s). Non-finite
// samples keep their value. workerLimit 0 = every hardware thread.
NormalizationResult normalizeFrame(imaging::ImageBuffer& image, float referenceMedian, float referenceMad,
                                   std::uint32_t method, std::uint64_t workerLimit);

// The same, with `before` the frame's computeFrameStatistics already measured
// (a run that took its reference from the frames has them at hand).
NormalizationResult normalizeFrame(imaging::ImageBuffer& image, const FrameStatistics& before, float referenceMedian,
                                   float referenceMad, std::uint32_t method, std::uint64_t workerLimit);

// The same, plane by plane: each channel's location and dispersion matched to
// the reference's own (`before` and `reference` from computePlaneStatistics,
// as many entries as the image has channels). A second night or a moonrise
// changes the sky's colour, not only its level. The result's statistics are
// those of the luminance, measured on the image as given.
NormalizationResult normalizeFramePlanes(imaging::ImageBuffer& image, const PlaneStatistics& before,
                                         const PlaneStatistics& reference, std::uint32_t method,
                                         std::uint64_t workerLimit);

// A normalization measured earlier, applied again: every finite sample x
// becomes x * scale + offset (in double precision); the rest keep their value.
void applyStoredNormalization(imaging::ImageBuffer& image, double scale, double offset, std::uint64_t workerLimit);
// Plane by plane: sample x of channel c becomes x * scales[c] + offsets[c];
// both as many as the image's channels.
void applyStoredNormalization(imaging::ImageBuffer& image, const std::vector<double>& scales,
                              const std::vector<double>& offsets, std::uint64_t workerLimit);

// The metadata value under `key` read as a double (leading blanks skipped, the
// longest valid number prefix taken); `fallback` when the key is absent, the
// value does not start with a number, or the number is out of range.
double metadataDouble(const imaging::ImageBuffer& image, std::string_view key, double fallback) noexcept;

}  // namespace velmora::stacking
