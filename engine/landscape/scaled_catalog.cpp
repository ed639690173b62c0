#include "landscape/scaled_catalog.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace velmora::landscape {

namespace {

double brightnessWeight(const stardetection::StarRecord& star) noexcept {
    // The dense detector keeps the signal-to-noise ratio in `snr`, the peak in
    // `peak` and the ratio / 100 clamped to [0, 1] in `confidence`.
    for (const double value : {star.snr, star.peak, star.confidence, star.flux}) {
        if (std::isfinite(value) && value > 0.0) return value;
    }
    return 0.0;
}

std::uint64_t roundedSide(double value) noexcept {
    const double rounded = std::round(value);
    return rounded < 1.0 ? 1 : static_cast<std::uint64_t>(rounded);
}

}  // namespace

registration::ProjectiveCatalog buildScaledRegistrationCatalog(const std::vector<stardetection::StarRecord>& stars,
                                                               std::uint64_t width, std::uint64_t height,
                                                               std::uint64_t maxDimension) {
    registration::ProjectiveCatalog catalog;
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    const double longest = std::max(w, h);
    const double wanted = static_cast<double>(std::max<std::uint64_t>(maxDimension, 1));
    const double scale = longest > 0.0 ? std::min(1.0, wanted / longest) : 1.0;
    catalog.analysisWidth = roundedSide(w * scale);
    catalog.analysisHeight = roundedSide(h * scale);
    catalog.imageWidth = width;
    catalog.imageHeight = height;
    const double sx = w / static_cast<double>(catalog.analysisWidth);
    const double sy = h / static_cast<double>(catalog.analysisHeight);

    constexpr std::uint64_t kGeneratedBase = std::uint64_t{1} << 63;
    std::unordered_set<std::uint64_t> used;
    used.reserve(stars.size() * 2);
    catalog.stars.reserve(stars.size());
    for (std::size_t k = 0; k < stars.size(); ++k) {
        const stardetection::StarRecord& star = stars[k];
        std::uint64_t id = star.id;
        if (id == 0 || used.count(id) != 0) {
            id = kGeneratedBase + static_cast<std::uint64_t>(k) + 1;
            while (used.count(id) != 0) ++id;
        }
        used.insert(id);
        registration::ProjectiveStar out;
        out.id = id;
        out.x = (star.x + 0.5) / sx - 0.5;
        out.y = (star.y + 0.5) / sy - 0.5;
        out.imageX = star.x;
        out.imageY = star.y;
        out.flux = brightnessWeight(star);
        catalog.stars.push_back(out);
    }
    return catalog;
}

}  // namespace velmora::landscape
