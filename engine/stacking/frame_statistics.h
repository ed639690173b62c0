#pragma once
// Robust frame measures: location and dispersion, sky and noise (whole-frame and tiled), star photometry.

#include <array>
#include <cstdint>
#include <vector>

#include "imaging/image_buffer.h"
#include "imaging/medians.h"
#include "stardetection/star_record.h"

namespace velmora::stacking {

// Location and dispersion of a frame from a subsample of about 200000 pixels.
struct FrameStatistics {
    float location = 0.0F;    // median pixel value (mean of the channels)
    float dispersion = 0.0F;  // median absolute deviation from it, at least 1e-12, unscaled
};

// Sky level and per-pixel noise of a frame, measured on its luminance.
struct FrameBackground {
    double background = 0.0;
    double noise = 0.0;  // at least 1e-12
};

// The medians every frame measure takes (imaging/medians.h).
using imaging::medianOfDoubles;
using imaging::medianOfFinite;

// An image that is not valid counts as having no finite pixel: location NaN,
// dispersion 1e-12.
FrameStatistics computeFrameStatistics(const imaging::ImageBuffer& image);
// The same on up to maxThreads threads (0: the hardware count); the same result.
FrameStatistics computeFrameStatistics(const imaging::ImageBuffer& image, std::uint64_t maxThreads);

// The same measure of each channel plane on its own, from the same subsample:
// one entry for a mono image (its computeFrameStatistics), one per channel
// otherwise. A sky's colour differs between nights; one luminance figure
// cannot match it.
using PlaneStatistics = std::vector<FrameStatistics>;
PlaneStatistics computePlaneStatistics(const imaging::ImageBuffer& image, std::uint64_t maxThreads);

// A mono image whose metadata names a CFA pattern: its samples are a raw mosaic.
bool hasCfaPattern(const imaging::ImageBuffer& image);

// cfaLuminanceAt of a colour pixel or a mosaic's site.
float blendedLuminanceAt(const imaging::ImageBuffer& image, std::uint64_t index, bool cfa) noexcept;

// Luminance of pixel `index` (y * width + x) of a valid image: the channel mean
// of a colour pixel, the sample of a mono pixel, and with `cfa` the 1-2-1
// weighted 3 x 3 mean, which gives every Bayer site the same colour blend.
// A plain mono sample is read in line: the walks over a frame ask per pixel.
inline float cfaLuminanceAt(const imaging::ImageBuffer& image, std::uint64_t index, bool cfa) noexcept {
    if (image.channels == 1 && !cfa) return image.pixels[static_cast<std::size_t>(index)];
    return blendedLuminanceAt(image, index, cfa);
}

// Measures background and noise on the luminance, then re-measures every star
// on the float data around its centroid: overwrites peak, flux, background and
// snr. An invalid image leaves the stars untouched and yields a NaN background.
FrameBackground measureStarPhotometry(const imaging::ImageBuffer& image,
                                      std::vector<stardetection::StarRecord>& stars);
// The same on up to maxThreads threads (0: the hardware count); the same result.
FrameBackground measureStarPhotometry(const imaging::ImageBuffer& image, std::vector<stardetection::StarRecord>& stars,
                                      std::uint64_t maxThreads);
// Its two halves, so that the background can be measured while the stars are
// still being found: the background and noise alone, then the stars against them.
FrameBackground measureFrameBackground(const imaging::ImageBuffer& image, std::uint64_t maxThreads);
void measureStars(const imaging::ImageBuffer& image, std::vector<stardetection::StarRecord>& stars,
                  const FrameBackground& background, std::uint64_t maxThreads);

// The sky level and per-pixel noise of the luminance over a coarse grid of
// square tiles, each measured as the whole frame is: a gradient or vignetting
// leaves one frame-wide level wrong by several noise units on either side.
// A tile with too few quiet samples takes the frame's own measure.
struct BackgroundMap {
    std::uint64_t tile = 1;  // side in pixels
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    std::vector<double> background;  // row-major
    std::vector<double> noise;       // at least 1e-12
};

BackgroundMap measureBackgroundMap(const imaging::ImageBuffer& image, const FrameBackground& frame,
                                   std::uint64_t maxThreads);

// The background and noise of the map at (x, y), interpolated between tile centres.
FrameBackground backgroundAt(const BackgroundMap& map, double x, double y) noexcept;

// Each star's signal-to-noise ratio against the sky around it: the sum above
// the local background over the 3 x 3 pixels at its centroid, over the local
// noise of that sum (larger than the pixels' noise says where neighbours
// share their noise, as on debayered frames; measured on the frame's sky). Unlike the photometry's peak over the frame's single
// noise, it neither favours one side of a gradient nor rests on one pixel.
// A lone hot pixel, standing far out while none of its eight neighbours
// reaches a tenth of its excess, is no star and gets 0; so does a star with no
// finite pixel there. An invalid image gives zeros.
std::vector<double> localSignalToNoise(const imaging::ImageBuffer& image,
                                       const std::vector<stardetection::StarRecord>& stars, const BackgroundMap& map,
                                       std::uint64_t maxThreads);

// The median Gaussian sigma, in px, of the stars at `positions` on the float
// data above the local sky: each one's second moment through a Gaussian
// window of `window` px, undone for the window. The detector's axes come from
// a stretched image whose white point clips bright stars, so they overstate
// the width of every star that matters most to a position. 0 without a
// measurable star.
double measureStarSigma(const imaging::ImageBuffer& image, const std::vector<std::array<double, 2>>& positions,
                        const BackgroundMap& map, double window, std::uint64_t maxThreads);

// Moves each star to the centre of its light above the local sky weighed by a
// Gaussian window of `sigma` px: the point the window, centred there, finds
// no net offset of light about (found by iteration on the float data). The
// detector's centroid is a first moment of a thresholded, stretched image,
// which leans towards the pixel grid by up to a tenth of a pixel even on
// bright stars; registration fits its transform to these positions. The
// window's symmetry makes the centre independent of the sky level, and its
// weight favours the star's core over the noise of its wings. A star whose
// window finds no light, or would wander more than 2 px from where it was
// found, keeps its position. An invalid image or a sigma that is not
// positive leaves every star as it is.
void refineStarPositions(const imaging::ImageBuffer& image, std::vector<stardetection::StarRecord>& stars,
                         const BackgroundMap& map, double sigma, std::uint64_t maxThreads);

}  // namespace velmora::stacking
