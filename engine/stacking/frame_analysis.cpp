#include "stacking/frame_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/parallel.h"
#include "stacking/frame_statistics.h"
#include "stacking/metadata.h"

namespace velmora::stacking {

namespace {

constexpr std::uint64_t kRenderGrain = 262144;

struct Stretch {
    float black = 0.0F;
    float white = 1.0F;
};

std::uint8_t stretchToByte(float value, const Stretch& stretch) noexcept {
    const float t = (value - stretch.black) / (stretch.white - stretch.black);
    if (std::isnan(t)) return 0;
    return static_cast<std::uint8_t>(std::lround(std::sqrt(std::clamp(t, 0.0F, 1.0F)) * 255.0F));
}

void renderPreviewRange(const imaging::ImageBuffer& image, const Stretch& stretch, bool cfa, std::uint64_t begin,
                        std::uint64_t end, std::uint8_t* out) {
    if (image.channels == 1) {
        for (std::uint64_t i = begin; i < end; ++i) {
            const std::uint8_t byte = stretchToByte(cfaLuminanceAt(image, i, cfa), stretch);
            out[3 * i] = byte;
            out[3 * i + 1] = byte;
            out[3 * i + 2] = byte;
        }
        return;
    }
    const float* pixels = image.pixels.data();
    for (std::uint64_t i = begin; i < end; ++i) {
        for (std::uint64_t c = 0; c < 3; ++c) out[3 * i + c] = stretchToByte(pixels[3 * i + c], stretch);
    }
}

}  // namespace

std::vector<std::uint8_t> renderDetectionImage(const imaging::ImageBuffer& image, std::uint64_t maxThreads) {
    if (!image.isValid()) return {};
    const std::uint64_t n = pixelCount(image);
    if (n > std::numeric_limits<std::uint64_t>::max() / 3) return {};

    const FrameStatistics statistics = computeFrameStatistics(image);
    Stretch stretch;
    stretch.black = statistics.location - 2.5F * statistics.dispersion;
    stretch.white = std::max(statistics.location + 12.0F * statistics.dispersion, stretch.black + 1e-12F);
    const bool cfa = hasCfaPattern(image);

    std::vector<std::uint8_t> rendered(static_cast<std::size_t>(n * 3), 0);
    runtime::parallelForRange(
        n, kRenderGrain,
        [&](std::uint64_t begin, std::uint64_t end) {
            renderPreviewRange(image, stretch, cfa, begin, end, rendered.data());
        },
        maxThreads);
    return rendered;
}

void copyAnalysisMeasures(Registration& registration, const AnalysisCatalog& catalog) {
    registration.fwhm = catalog.fwhm;
    registration.eccentricity = catalog.eccentricity;
    registration.snr = catalog.snr;
    registration.background = catalog.background;
    registration.noise = catalog.noise;
}

}  // namespace velmora::stacking
