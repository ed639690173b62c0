#include "stacking/normalization.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <system_error>

#include "runtime/parallel.h"
#include "stacking/frame_statistics.h"

namespace velmora::stacking {

namespace {

// Slices of the sample pass: big enough that a thread pays for itself.
constexpr std::uint64_t kSampleGrain = 262144;

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Every finite sample x becomes transform(x); the rest keep their value.
template <typename Transform>
void transformFiniteSamples(imaging::ImageBuffer& image, std::uint64_t workerLimit, const Transform& transform) {
    float* const samples = image.pixels.data();
    const auto count = static_cast<std::uint64_t>(image.pixels.size());
    runtime::parallelForRange(
        count, kSampleGrain,
        [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t i = begin; i < end; ++i) {
                const float x = samples[i];
                if (std::isfinite(x)) samples[i] = transform(x);
            }
        },
        workerLimit);
}

}  // namespace

NormalizationResult normalizeFrame(imaging::ImageBuffer& image, float referenceMedian, float referenceMad,
                                   std::uint32_t method, std::uint64_t workerLimit) {
    return normalizeFrame(image, computeFrameStatistics(image, workerLimit), referenceMedian, referenceMad, method,
                          workerLimit);
}

NormalizationResult normalizeFrame(imaging::ImageBuffer& image, const FrameStatistics& before, float referenceMedian,
                                   float referenceMad, std::uint32_t method, std::uint64_t workerLimit) {
    NormalizationResult result;
    result.medianBefore = static_cast<double>(before.location);
    result.madBefore = static_cast<double>(before.dispersion);

    const auto untouched = [&](bool normalized) {
        result.medianAfter = result.medianBefore;
        result.madAfter = result.madBefore;
        result.normalized = normalized;
        return result;
    };
    if (method == kNormalizeNone) return untouched(true);

    // A statistic that is not finite would turn every sample into NaN; a frame
    // without a measurable location (no finite pixel, or an invalid image)
    // cannot be matched to anything either.
    const float location = before.location;
    if (!std::isfinite(location) || !std::isfinite(referenceMedian)) return untouched(false);

    float scale = 1.0F;
    if (method == kNormalizeMultiply) {
        if (static_cast<double>(std::fabs(location)) > 1e-12) scale = referenceMedian / location;
        if (!std::isfinite(scale)) return untouched(false);
        transformFiniteSamples(image, workerLimit, [scale](float x) { return x * scale; });
    } else {
        // A reference MAD of 0 or below would collapse or mirror the frame.
        if (!std::isfinite(referenceMad) || !(referenceMad > 0.0F)) return untouched(false);
        const float dispersion = before.dispersion;
        if (std::isfinite(dispersion) && static_cast<double>(dispersion) > 1e-12) scale = referenceMad / dispersion;
        const float offset = referenceMedian - location * scale;
        if (!std::isfinite(scale) || !std::isfinite(offset)) return untouched(false);
        result.offset = static_cast<double>(offset);
        transformFiniteSamples(image, workerLimit, [scale, offset](float x) { return x * scale + offset; });
    }
    result.scale = static_cast<double>(scale);

    const FrameStatistics after = computeFrameStatistics(image, workerLimit);
    result.medianAfter = static_cast<double>(after.location);
    result.madAfter = static_cast<double>(after.dispersion);
    return result;
}

void applyStoredNormalization(imaging::ImageBuffer& image, double scale, double offset, std::uint64_t workerLimit) {
    transformFiniteSamples(image, workerLimit, [scale, offset](float x) {
        return static_cast<float>(static_cast<double>(x) * scale + offset);
    });
}

double metadataDouble(const imaging::ImageBuffer& image, std::string_view key, double fallback) noexcept {
    try {
        const auto found = image.metadata.find(std::string(key));
        if (found == image.metadata.end()) return fallback;
        const std::string& text = found->second;
        const char* first = text.data();
        const char* const last = first + text.size();
        while (first != last && isBlank(*first)) ++first;
        // from_chars takes no '+', the standard text conversions do.
        if (first != last && *first == '+') {
            ++first;
            if (first != last && *first == '-') return fallback;
        }
        double value = 0.0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc() || end == first) return fallback;
        return value;
    } catch (...) {
        return fallback;  // only the key copy can throw, on memory exhaustion
    }
}

}  // namespace velmora::stacking
