/*
 * Moves a frame's samples onto a reference's photometric scale with one linear map per frame or
 * per channel, and reapplies maps measured earlier. A fresh normalization starts its result from
 * the statistics before, derives scale and offset, rewrites the finite samples in place through
 * the parallel range helper, then measures the frame again for the statistics after. The factors
 * of all planes are settled before the first sample changes, so a refused frame keeps its samples.
 * The stored route skips the measuring and applies the numbers it is given.
 */
#include "stacking/normalization.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <system_error>

#include "runtime/parallel.h"
#include "stacking/frame_statistics.h"

namespace velmora::stacking {

namespace {

// Slices of the sample pass: big enough that a thread pays for itself.
constexpr std::uint64_t kSampleGrain = 262144;

// These are the six characters isspace accepts in the C locale, tested here without consulting the
// current locale.
bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Every finite sample x becomes transform(x); the rest keep their value.
template <typename Transform>
void transformFiniteSamples(imaging::ImageBuffer& image, std::uint64_t workerLimit, const Transform& transform) {
    float* const samples = image.pixels.data();
    const auto count = static_cast<std::uint64_t>(image.pixels.size());
    // Each new sample depends only on its own old value, so the cuts between slices do not affect
    // the result. Every index must be visited exactly once, since a second visit would apply the
    // transform twice.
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

// The factor and offset that put a frame on the reference's scale.
struct Factor {
    float scale = 1.0F;
    float offset = 0.0F;
};

// False when the frame cannot be matched: a statistic that is not finite
// would turn every sample into NaN, and a reference MAD of 0 or below would
// collapse or mirror the frame.
bool chooseFactor(const FrameStatistics& before, const FrameStatistics& reference, std::uint32_t method,
                  Factor& factor) {
    const float location = before.location;
    if (!std::isfinite(location) || !std::isfinite(reference.location)) return false;
    if (method == kNormalizeMultiply) {
        // A location this close to zero would make the ratio blow up, so scale then stays 1.
        // Otherwise a location of 0.2 against a reference of 0.3 gives 1.5.
        if (static_cast<double>(std::fabs(location)) > 1e-12) factor.scale = reference.location / location;
        return std::isfinite(factor.scale);
    }
    if (!std::isfinite(reference.dispersion) || !(reference.dispersion > 0.0F)) return false;
    const float dispersion = before.dispersion;
    // A flat frame, or one whose dispersion is not finite, keeps scale 1 and is only shifted by
    // the offset.
    if (std::isfinite(dispersion) && static_cast<double>(dispersion) > 1e-12) {
        factor.scale = reference.dispersion / dispersion;
    }
    // Solves location * scale + offset = reference location. With location 0.2 and dispersion 0.01
    // against 0.3 and 0.02, scale is 2 and offset is 0.3 - 0.4 = -0.1, so 0.2 lands on 0.3.
    factor.offset = reference.location - location * factor.scale;
    // Finite inputs can still give a quotient or product beyond the float range, so the results
    // are checked too.
    return std::isfinite(factor.scale) && std::isfinite(factor.offset);
}

NormalizationResult startResult(const FrameStatistics& before) {
    NormalizationResult result;
    result.medianBefore = static_cast<double>(before.location);
    result.madBefore = static_cast<double>(before.dispersion);
    return result;
}

// Scale 1, offset 0 and empty plane vectors stay as startResult left them. The flag separates a
// frame that was to be left alone (true) from one that could not be matched (false).
NormalizationResult untouched(NormalizationResult result, bool normalized) {
    result.medianAfter = result.medianBefore;
    result.madAfter = result.madBefore;
    result.normalized = normalized;
    return result;
}

NormalizationResult measureAfter(const imaging::ImageBuffer& image, NormalizationResult result,
                                 std::uint64_t workerLimit) {
    const FrameStatistics after = computeFrameStatistics(image, workerLimit);
    result.medianAfter = static_cast<double>(after.location);
    result.madAfter = static_cast<double>(after.dispersion);
    return result;
}

double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (const double v : values) sum += v;
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// Every finite sample x of channel c becomes x * scales[c] + offsets[c], in
// double precision as a stored normalization is applied.
void transformPlanes(imaging::ImageBuffer& image, const std::vector<double>& scales, const std::vector<double>& offsets,
                     std::uint64_t workerLimit) {
    float* const samples = image.pixels.data();
    const auto count = static_cast<std::uint64_t>(image.pixels.size());
    const std::uint64_t channels = image.channels;
    runtime::parallelForRange(
        count, kSampleGrain,
        [&](std::uint64_t begin, std::uint64_t end) {
            // Samples are interleaved and a slice may begin inside a pixel: with 3 channels, a
            // slice starting at sample 262144 starts on channel 1.
            std::uint64_t c = begin % channels;
            for (std::uint64_t i = begin; i < end; ++i) {
                const float x = samples[i];
                if (std::isfinite(x)) samples[i] = static_cast<float>(static_cast<double>(x) * scales[c] + offsets[c]);
                // The channel advances past skipped samples as well, or the factors would fall out
                // of step with the data.
                c = c + 1 == channels ? 0 : c + 1;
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
    NormalizationResult result = startResult(before);
    if (method == kNormalizeNone) return untouched(result, true);

    Factor factor;
    if (!chooseFactor(before, FrameStatistics{referenceMedian, referenceMad}, method, factor)) {
        return untouched(result, false);
    }
    const float scale = factor.scale;
    const float offset = factor.offset;
    if (method == kNormalizeMultiply) {
        transformFiniteSamples(image, workerLimit, [scale](float x) { return x * scale; });
    } else {
        transformFiniteSamples(image, workerLimit, [scale, offset](float x) { return x * scale + offset; });
    }
    // Widening a float to double is exact, so these are the very factors the samples were given.
    result.scale = static_cast<double>(scale);
    result.offset = static_cast<double>(offset);
    result.planeScale = {result.scale};
    result.planeOffset = {result.offset};
    return measureAfter(image, result, workerLimit);
}

NormalizationResult normalizeFramePlanes(imaging::ImageBuffer& image, const PlaneStatistics& before,
                                         const PlaneStatistics& reference, std::uint32_t method,
                                         std::uint64_t workerLimit) {
    // With one plane on each side, the plane's own statistics serve as the frame's, which saves
    // measuring it again.
    if (before.size() == 1 && reference.size() == 1) {
        return normalizeFrame(image, before[0], reference[0].location, reference[0].dispersion, method, workerLimit);
    }
    // Must precede transformPlanes, which overwrites the samples. It is needed even when the
    // method is none, because the result still reports these values.
    NormalizationResult result = startResult(computeFrameStatistics(image, workerLimit));
    if (method == kNormalizeNone) return untouched(result, true);
    // transformPlanes indexes the factors by channel without a bounds check, so there must be
    // exactly one per channel.
    if (before.size() != image.channels || reference.size() != before.size()) return untouched(result, false);

    std::vector<double> scales;
    std::vector<double> offsets;
    for (std::size_t c = 0; c < before.size(); ++c) {
        Factor factor;
        // One channel that cannot be matched refuses the whole frame, since scaling only the
        // others would change its colour balance.
        if (!chooseFactor(before[c], reference[c], method, factor)) return untouched(result, false);
        scales.push_back(static_cast<double>(factor.scale));
        offsets.push_back(static_cast<double>(factor.offset));
    }
    transformPlanes(image, scales, offsets, workerLimit);
    // The means are taken before the vectors are moved into the result. Plane scales of 1.0, 1.2
    // and 1.4 are summed up as 1.2.
    result.scale = mean(scales);
    result.offset = mean(offsets);
    result.planeScale = std::move(scales);
    result.planeOffset = std::move(offsets);
    return measureAfter(image, result, workerLimit);
}

void applyStoredNormalization(imaging::ImageBuffer& image, double scale, double offset, std::uint64_t workerLimit) {
    transformFiniteSamples(image, workerLimit, [scale, offset](float x) {
        return static_cast<float>(static_cast<double>(x) * scale + offset);
    });
}

void applyStoredNormalization(imaging::ImageBuffer& image, const std::vector<double>& scales,
                              const std::vector<double>& offsets, std::uint64_t workerLimit) {
    // Checked before any sample is touched, so the image is unchanged when this throws.
    if (scales.size() != image.channels || offsets.size() != image.channels) {
        throw std::invalid_argument("A stored normalization does not have one factor per channel.");
    }
    transformPlanes(image, scales, offsets, workerLimit);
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
            // Without this test "+-5" would reach from_chars as "-5" and be read as a number.
            if (first != last && *first == '-') return fallback;
        }
        double value = 0.0;
        const auto [end, error] = std::from_chars(first, last, value);
        // A number such as 1e400 is reported as out of range and gives the fallback. The texts
        // "inf" and "nan" do parse, so a caller that needs a finite value must check for it.
        if (error != std::errc() || end == first) return fallback;
        return value;
    } catch (...) {
        return fallback;  // only the key copy can throw, on memory exhaustion
    }
}

}  // namespace velmora::stacking
