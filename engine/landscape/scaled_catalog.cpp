/*
 * Shrinks star lists to an analysis scale and drops stars whose surroundings touch foreground.
 * Both functions derive that scale from the longer image side and maxDimension: the catalog
 * builder uses it to shrink the frame, while the mask filter uses its inverse to widen a clearance
 * given in analysis pixels. The functions share no state, and star positions returned by the mask
 * filter stay at full resolution.
 */
#include "landscape/scaled_catalog.h"

#include <algorithm>
#include <cmath>

#include "registration/affine_geometry.h"

namespace velmora::landscape {

namespace {

double brightnessWeight(const stardetection::StarRecord& star) noexcept {
    // The dense detector keeps the signal-to-noise ratio in `snr`, the peak in
    // `peak` and the ratio / 100 clamped to [0, 1] in `confidence`.
    for (const double value : {star.snr, star.peak, star.confidence, star.flux}) {
        // The list order is the order of preference, and NaN, infinity, zero and negatives fall
        // through to the next field: snr NaN with peak 850 gives 850.
        if (std::isfinite(value) && value > 0.0) return value;
    }
    return 0.0;
}

}  // namespace

registration::ProjectiveCatalog buildScaledRegistrationCatalog(const std::vector<stardetection::StarRecord>& stars,
                                                               std::uint64_t width, std::uint64_t height,
                                                               std::uint64_t maxDimension) {
    const double longest = static_cast<double>(std::max(width, height));
    const double wanted = static_cast<double>(std::max<std::uint64_t>(maxDimension, 1));
    // Capping at 1 prevents enlargement: a longest side of 12288 with a limit of 6144 gives 0.5,
    // while 4000 stays at 1. An image of zero size also takes 1, which avoids a division by zero.
    const double scale = longest > 0.0 ? std::min(1.0, wanted / longest) : 1.0;
    registration::ProjectiveCatalog catalog = registration::scaledCatalogFrame(width, height, scale);
    registration::appendScaledStars(catalog, stars, std::uint64_t{1} << 63, brightnessWeight);
    return catalog;
}

std::vector<stardetection::StarRecord> keepStarsClearOfForeground(const std::vector<stardetection::StarRecord>& stars,
                                                                  const std::vector<std::uint8_t>& skyMask,
                                                                  std::uint64_t width, std::uint64_t height,
                                                                  std::uint64_t maxDimension) {
    std::vector<stardetection::StarRecord> onSky = registration::filterStarsByMask(stars, skyMask, width, height);
    // Past this return the mask holds exactly width x height bytes and each star rounds to a pixel
    // inside the image, so the indexing below stays in range.
    if (skyMask.empty() || onSky.empty()) return onSky;
    constexpr double kClearancePx = 4.0;  // half the 7 x 7 window and a pixel of play, at the analysis scale
    const double longest = static_cast<double>(std::max(width, height));
    const double scale = std::max(1.0, longest / static_cast<double>(std::max<std::uint64_t>(maxDimension, 1)));
    // Full-resolution pixels, rounded up: a longest side of 12288 with a limit of 6144 gives 4 x 2
    // = 8, hence a 17 x 17 block around the star.
    const auto reach = static_cast<std::int64_t>(std::ceil(kClearancePx * scale));
    const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
    std::vector<stardetection::StarRecord> kept;
    kept.reserve(onSky.size());
    for (stardetection::StarRecord& star : onSky) {
        const auto cx = static_cast<std::int64_t>(std::lround(star.x));
        const auto cy = static_cast<std::int64_t>(std::lround(star.y));
        bool clear = true;
        // The block is cut to the image, so a star near the border is judged by the pixels that
        // exist. Testing clear here ends the rows too, since the break leaves just the inner loop.
        for (std::int64_t y = std::max<std::int64_t>(cy - reach, 0); clear && y <= std::min(cy + reach, h - 1); ++y)
            for (std::int64_t x = std::max<std::int64_t>(cx - reach, 0); x <= std::min(cx + reach, w - 1); ++x)
                if (skyMask[static_cast<std::size_t>(y * w + x)] < 64) {
                    clear = false;
                    break;
                }
        if (clear) kept.push_back(std::move(star));
    }
    return kept;
}

}  // namespace velmora::landscape
