#include "stacking/frame_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "registration/orderings.h"
#include "runtime/cancellation.h"
#include "runtime/parallel.h"
#include "stacking/frame_statistics.h"
#include "stacking/metadata.h"
#include "stardetection/detection_result.h"
#include "stardetection/detector.h"
#include "stardetection/settings.h"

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

// Renders into `rendered`, reusing its storage; every byte is written. False
// (and `rendered` untouched) for an image that cannot be rendered.
bool renderDetectionImageInto(const imaging::ImageBuffer& image, std::uint64_t maxThreads,
                              std::vector<std::uint8_t>& rendered) {
    if (!image.isValid()) return false;
    const std::uint64_t n = pixelCount(image);
    if (n > std::numeric_limits<std::uint64_t>::max() / 3) return false;

    const FrameStatistics statistics = computeFrameStatistics(image);
    Stretch stretch;
    stretch.black = statistics.location - 2.5F * statistics.dispersion;
    stretch.white = std::max(statistics.location + 12.0F * statistics.dispersion, stretch.black + 1e-12F);
    const bool cfa = hasCfaPattern(image);

    rendered.resize(static_cast<std::size_t>(n * 3));
    runtime::parallelForRange(
        n, kRenderGrain,
        [&](std::uint64_t begin, std::uint64_t end) {
            renderPreviewRange(image, stretch, cfa, begin, end, rendered.data());
        },
        maxThreads);
    return true;
}

}  // namespace

std::vector<std::uint8_t> renderDetectionImage(const imaging::ImageBuffer& image, std::uint64_t maxThreads) {
    std::vector<std::uint8_t> rendered;
    renderDetectionImageInto(image, maxThreads, rendered);
    return rendered;
}

AnalysisCatalog analyzeFrame(const imaging::ImageBuffer& image, const Settings& settings, std::uint64_t maxThreads) {
    AnalysisWorkspace workspace;
    return analyzeFrame(image, settings, maxThreads, workspace);
}

AnalysisCatalog analyzeFrame(const imaging::ImageBuffer& image, const Settings& settings, std::uint64_t maxThreads,
                             AnalysisWorkspace& workspace) {
    AnalysisCatalog catalog;
    // The detector indexes pixels with signed 32-bit values.
    constexpr std::uint64_t kDetectorPixelLimit = std::uint64_t{1} << 31;
    constexpr auto kInt32Max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (!image.isValid() || image.width > kInt32Max || image.height > kInt32Max ||
        pixelCount(image) >= kDetectorPixelLimit) {
        return catalog;
    }

    std::vector<std::uint8_t>& rendered = workspace.detectionImage;
    if (!renderDetectionImageInto(image, maxThreads, rendered)) return catalog;
    stardetection::Settings detection;
    detection.detectionSensitivity = 58.0;
    detection.minimumStarSize = 0.8;
    detection.maximumStarSize = 24.0;
    detection.noiseRejection = 55.0;
    detection.backgroundProtection = 70.0;
    detection.structureRejection = 70.0;
    detection.handleSaturatedStars = true;
    detection.detectEllipticalStars = true;
    detection.deblendCloseStars = true;
    detection.catalogOnly = true;
    detection.workerCap = maxThreads;
    detection.debugView = stardetection::DebugView::overlay;
    stardetection::DetectionResult result;
    const runtime::CancellationToken neverFires{};
    stardetection::DetectStars(result, rendered.data(), static_cast<std::int32_t>(image.width),
                               static_cast<std::int32_t>(image.height), detection, neverFires, workspace.detection);

    std::vector<stardetection::StarRecord> stars = std::move(result.stars);
    const FrameBackground measured = measureStarPhotometry(image, stars);
    // Ties on confidence and flux go by id, so equal input gives an equal catalog.
    std::sort(stars.begin(), stars.end(),
              [](const stardetection::StarRecord& lhs, const stardetection::StarRecord& rhs) {
                  if (registration::descendingNanLast(lhs.confidence, rhs.confidence)) return true;
                  if (registration::descendingNanLast(rhs.confidence, lhs.confidence)) return false;
                  if (registration::descendingNanLast(lhs.flux, rhs.flux)) return true;
                  if (registration::descendingNanLast(rhs.flux, lhs.flux)) return false;
                  return lhs.id < rhs.id;
              });
    if (!settings.keepAllStars && stars.size() > settings.maxAnalysisStars) {
        stars.resize(static_cast<std::size_t>(settings.maxAnalysisStars));
    }

    std::vector<double> widths;
    std::vector<double> ellipticities;
    std::vector<double> snrs;
    std::vector<double> fluxes;
    for (const stardetection::StarRecord& star : stars) {
        widths.push_back(2.354820045 * 0.5 * std::sqrt(std::max(star.majorAxis * star.minorAxis, 0.01)));
        ellipticities.push_back(std::clamp(star.ellipticity, 0.0, 1.0));
        if (star.snr > 0.0) snrs.push_back(star.snr);
        if (star.flux > 0.0) fluxes.push_back(star.flux);
    }
    catalog.stars = std::move(stars);
    catalog.fwhm = medianOfDoubles(std::move(widths));
    catalog.eccentricity = medianOfDoubles(std::move(ellipticities));
    catalog.snr = medianOfDoubles(std::move(snrs));
    catalog.background = measured.background;
    catalog.noise = measured.noise;
    catalog.flux = medianOfDoubles(std::move(fluxes));
    catalog.elapsedMs = result.elapsedMs;
    return catalog;
}

void copyAnalysisMeasures(Registration& registration, const AnalysisCatalog& catalog) {
    registration.fwhm = catalog.fwhm;
    registration.eccentricity = catalog.eccentricity;
    registration.snr = catalog.snr;
    registration.background = catalog.background;
    registration.noise = catalog.noise;
}

}  // namespace velmora::stacking
