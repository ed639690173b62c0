#include "stacking/frame_analysis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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

// The byte of one sample: the square root of the stretched value, rounded
// half up (lround of a non-negative value), NaN black. No branches or library
// calls, so that runs of it vectorise; it gives exactly what
// lround(sqrt(clamp(t, 0, 1)) * 255) gives.
inline std::uint8_t stretchSample(float value, float black, float range) noexcept {
    const float t = (value - black) / range;
    float c = t > 0.0F ? t : 0.0F;  // NaN fails the test and becomes 0
    c = c < 1.0F ? c : 1.0F;
    const float scaled = std::sqrt(c) * 255.0F;
    const auto whole = static_cast<std::int32_t>(scaled);
    // The fraction of a float below 256 is exact.
    const std::int32_t up = scaled - static_cast<float>(whole) >= 0.5F ? 1 : 0;
    return static_cast<std::uint8_t>(whole + up);
}

#if defined(__SSE2__) || defined(_M_X64)
// Sixteen bytes at once, each exactly stretchSample's: max/min with the
// operands in this order map NaN to 0 as the comparisons above do, and the
// square root and division are the same correctly rounded operations.
inline void stretchSixteen(const float* values, __m128 black, __m128 range, std::uint8_t* out) noexcept {
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0F);
    const __m128 scale = _mm_set1_ps(255.0F);
    const __m128 half = _mm_set1_ps(0.5F);
    __m128i bytes[4];
    for (int k = 0; k < 4; ++k) {
        const __m128 t = _mm_div_ps(_mm_sub_ps(_mm_loadu_ps(values + 4 * k), black), range);
        const __m128 c = _mm_min_ps(_mm_max_ps(t, zero), one);
        const __m128 scaled = _mm_mul_ps(_mm_sqrt_ps(c), scale);
        const __m128i whole = _mm_cvttps_epi32(scaled);
        const __m128 up = _mm_cmpge_ps(_mm_sub_ps(scaled, _mm_cvtepi32_ps(whole)), half);
        bytes[k] = _mm_sub_epi32(whole, _mm_castps_si128(up));  // the mask is -1 where it rounds up
    }
    const __m128i low = _mm_packs_epi32(bytes[0], bytes[1]);
    const __m128i high = _mm_packs_epi32(bytes[2], bytes[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
}
#endif

// Bytes of a run of samples.
void stretchRun(const float* values, std::size_t count, const Stretch& stretch, std::uint8_t* out) noexcept {
    const float black = stretch.black;
    const float range = stretch.white - stretch.black;
    std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128 blackLanes = _mm_set1_ps(black);
    const __m128 rangeLanes = _mm_set1_ps(range);
    for (; i + 16 <= count; i += 16) stretchSixteen(values + i, blackLanes, rangeLanes, out + i);
#endif
    for (; i < count; ++i) out[i] = stretchSample(values[i], black, range);
}

// Bytes of pixels [begin, end) of a mono image, one a pixel, from out[0].
void renderGreyRange(const imaging::ImageBuffer& image, const Stretch& stretch, bool cfa, std::uint64_t begin,
                     std::uint64_t end, std::uint8_t* out) {
    if (!cfa) {
        stretchRun(image.pixels.data() + begin, static_cast<std::size_t>(end - begin), stretch, out);
        return;
    }
    constexpr std::uint64_t kBlock = 1024;
    float luminance[kBlock];
    for (std::uint64_t from = begin; from < end; from += kBlock) {
        const std::uint64_t to = std::min(end, from + kBlock);
        for (std::uint64_t i = from; i < to; ++i) luminance[i - from] = cfaLuminanceAt(image, i, true);
        stretchRun(luminance, static_cast<std::size_t>(to - from), stretch, out + (from - begin));
    }
}

void renderPreviewRange(const imaging::ImageBuffer& image, const Stretch& stretch, bool cfa, std::uint64_t begin,
                        std::uint64_t end, std::uint8_t* out) {
    if (image.channels == 1) {
        constexpr std::uint64_t kBlock = 1024;
        std::uint8_t grey[kBlock];
        for (std::uint64_t from = begin; from < end; from += kBlock) {
            const std::uint64_t to = std::min(end, from + kBlock);
            renderGreyRange(image, stretch, cfa, from, to, grey);
            for (std::uint64_t i = from; i < to; ++i) {
                const std::uint8_t byte = grey[i - from];
                out[3 * i] = byte;
                out[3 * i + 1] = byte;
                out[3 * i + 2] = byte;
            }
        }
        return;
    }
    stretchRun(image.pixels.data() + 3 * begin, static_cast<std::size_t>(3 * (end - begin)), stretch, out + 3 * begin);
}

Stretch detectionStretch(const imaging::ImageBuffer& image, std::uint64_t maxThreads) {
    const FrameStatistics statistics = computeFrameStatistics(image, maxThreads);
    Stretch stretch;
    stretch.black = statistics.location - 2.5F * statistics.dispersion;
    stretch.white = std::max(statistics.location + 12.0F * statistics.dispersion, stretch.black + 1e-12F);
    return stretch;
}

// Renders into `rendered`, reusing its storage; every byte is written: three
// a pixel, or with `grey` (mono images only) one. False (and `rendered`
// untouched) for an image that cannot be rendered.
bool renderDetectionImageInto(const imaging::ImageBuffer& image, std::uint64_t maxThreads, bool grey,
                              std::vector<std::uint8_t>& rendered) {
    if (!image.isValid()) return false;
    const std::uint64_t n = pixelCount(image);
    if (n > std::numeric_limits<std::uint64_t>::max() / 3) return false;

    const Stretch stretch = detectionStretch(image, maxThreads);
    const bool cfa = hasCfaPattern(image);
    rendered.resize(static_cast<std::size_t>(grey ? n : n * 3));
    runtime::parallelForRange(
        n, kRenderGrain,
        [&](std::uint64_t begin, std::uint64_t end) {
            if (grey) {
                renderGreyRange(image, stretch, cfa, begin, end, rendered.data() + begin);
            } else {
                renderPreviewRange(image, stretch, cfa, begin, end, rendered.data());
            }
        },
        maxThreads);
    return true;
}

// Drops the stars that cannot reach a catalog of `cap` stars, so that only
// the others are measured: the catalog takes the first by confidence, and
// only ties on the last place's confidence go by the measured flux. A noisy
// frame admits tens of thousands of stars for a catalog of a thousand.
void keepCatalogCandidates(std::vector<stardetection::StarRecord>& stars, std::uint64_t cap) {
    if (stars.size() <= cap) return;
    if (cap == 0) {
        stars.clear();
        return;
    }
    std::vector<double> confidences;
    confidences.reserve(stars.size());
    for (const stardetection::StarRecord& star : stars) confidences.push_back(star.confidence);
    const auto last = confidences.begin() + static_cast<std::ptrdiff_t>(cap - 1);
    std::nth_element(confidences.begin(), last, confidences.end(), registration::descendingNanLast);
    const double lastPlace = *last;
    std::erase_if(stars, [lastPlace](const stardetection::StarRecord& star) {
        return registration::descendingNanLast(lastPlace, star.confidence);
    });
}

}  // namespace

std::vector<std::uint8_t> renderDetectionImage(const imaging::ImageBuffer& image, std::uint64_t maxThreads) {
    std::vector<std::uint8_t> rendered;
    renderDetectionImageInto(image, maxThreads, false, rendered);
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
    // A mono frame renders grey: the same bytes in all three channels, so the
    // detector reads it as one.
    const bool grey = image.channels == 1;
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
    const auto width = static_cast<std::int32_t>(image.width);
    const auto height = static_cast<std::int32_t>(image.height);
    bool renderable = false;
    const auto detect = [&] {
        renderable = renderDetectionImageInto(image, maxThreads, grey, rendered);
        if (!renderable) return;
        if (grey) {
            stardetection::DetectGreyStars(result, rendered.data(), width, height, detection, neverFires,
                                           workspace.detection);
        } else {
            stardetection::DetectStars(result, rendered.data(), width, height, detection, neverFires,
                                       workspace.detection);
        }
    };
    // The photometry's background and noise come from a serial walk of a
    // sample of the frame; with threads to spare it runs beside the detection.
    FrameBackground measured;
    const auto measureBackground = [&] { measured = measureFrameBackground(image, 1); };
    if (maxThreads == 1) {
        detect();
        measureBackground();
    } else {
        runtime::runOnWorkerThreads(
            2,
            [&](std::uint64_t worker, const std::atomic<bool>&) {
                if (worker == 0) {
                    detect();
                } else {
                    measureBackground();
                }
            },
            runtime::CallerRole::runsWorkerZero);
    }
    if (!renderable) return catalog;

    std::vector<stardetection::StarRecord> stars = std::move(result.stars);
    if (!settings.keepAllStars) keepCatalogCandidates(stars, settings.maxAnalysisStars);
    measureStars(image, stars, measured, maxThreads);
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
