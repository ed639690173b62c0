/*
 * Computes the luminance images, comet fade and sky-mask weights that the trail stages use. The
 * range helpers each fill a half-open part of an output and write nothing outside it, so
 * parallelForSlices can run them side by side without locks. Nothing is kept between calls.
 */
#include "startrail/slices.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::startrail {
namespace {

// Pixels per slice: 600,000 pixels ask for three slices, since 600,000 / 262,144 rounds up to 3.
constexpr std::uint64_t kPixelGrain = 262144;
// Counted in whole rows or columns, each a full line of work, hence the small number.
constexpr std::uint64_t kLineGrain = 8;

// `begin` and `end` count pixels, not samples, so the RGB input offset is scaled by 3 while the
// output offset is not.
void luminanceRange(const imaging::ImageBuffer& source, float* out, std::uint64_t begin, std::uint64_t end) {
    const float* in = source.pixels.data();
    if (source.channels == 1) {
        std::copy(in + begin, in + end, out + begin);
        return;
    }
    luminanceOfRgb(in + begin * 3, out + begin, end - begin);
}

void maskBytesToWeightsRange(const std::uint8_t* mask, float* out, std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t i = begin; i < end; ++i) out[i] = static_cast<float>(mask[i]) / 255.0f;
}

// Sums each box afresh, so cost grows with the radius but no rounding error builds up along a row.
// With width 5 and radius 2, x = 0 averages columns 0 to 2 and divides by 3.
void boxMeanRowsRange(const float* in, float* out, std::uint64_t width, std::uint64_t radius, std::uint64_t begin,
                      std::uint64_t end) {
    for (std::uint64_t y = begin; y < end; ++y) {
        const float* row = in + y * width;
        float* dst = out + y * width;
        for (std::uint64_t x = 0; x < width; ++x) {
            // Comparing before subtracting keeps the unsigned index from wrapping near the left
            // edge.
            const std::uint64_t lo = x > radius ? x - radius : 0;
            const std::uint64_t hi = std::min(x + radius, width - 1);
            float sum = 0.0f;
            for (std::uint64_t i = lo; i <= hi; ++i) sum += row[i];
            dst[x] = sum / static_cast<float>(hi - lo + 1);
        }
    }
}

// Slices split the columns, but each one reads the full height of `in`, so the row pass must be
// complete before this starts.
void boxMeanColumnsRange(const float* in, float* out, std::uint64_t width, std::uint64_t height, std::uint64_t radius,
                         std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t x = begin; x < end; ++x) {
        for (std::uint64_t y = 0; y < height; ++y) {
            const std::uint64_t lo = y > radius ? y - radius : 0;
            const std::uint64_t hi = std::min(y + radius, height - 1);
            float sum = 0.0f;
            for (std::uint64_t i = lo; i <= hi; ++i) sum += in[i * width + x];
            out[y * width + x] = sum / static_cast<float>(hi - lo + 1);
        }
    }
}

}  // namespace

void luminanceOfRgb(const float* rgb, float* out, std::uint64_t count) {
    for (std::uint64_t p = 0; p < count; ++p, rgb += 3) out[p] = (0.7152f * rgb[1] + 0.2126f * rgb[0]) + 0.0722f * rgb[2];
}

imaging::ImageBuffer makeLuminanceImage(const imaging::ImageBuffer& source) {
    imaging::ImageBuffer out;
    out.width = source.width;
    out.height = source.height;
    out.channels = 1;
    // Tested by division, because the product itself would already have wrapped.
    const bool overflow = source.height != 0 && source.width > std::numeric_limits<std::uint64_t>::max() / source.height;
    const std::uint64_t count = overflow ? 0 : source.width * source.height;
    // A record whose samples do not cover its geometry gives no samples rather
    // than a read past its end.
    if (!source.isValid()) return out;
    imaging::resizeForOverwrite(out.pixels, count);
    parallelForSlices(
        count, [&](std::uint64_t b, std::uint64_t e) { luminanceRange(source, out.pixels.data(), b, e); }, kPixelGrain);
    return out;
}

// Only the samples move; the argument keeps its old geometry without them and must not be used as
// an image afterwards.
imaging::ImageBuffer sampleStorageOf(imaging::ImageBuffer&& used) {
    imaging::ImageBuffer storage;
    storage.pixels = std::move(used.pixels);
    return storage;
}

// Ramps up from the faded end. With 200 frames, strength 50 and direction 0, the fade is 100
// frames long: index 0 weighs 0.01, index 99 reaches 1. `index` must be below `count`, or the
// subtractions wrap.
float cometFrameWeight(std::uint64_t index, std::uint64_t count, const Settings& settings) {
    if (!settings.comet || count < 2 || !(settings.cometStrength > 0.0f)) return 1.0f;
    const bool both = settings.cometDirection == 2;
    const std::uint64_t longest = both ? (count + 1) / 2 : std::min<std::uint64_t>(count, 100);
    float x = static_cast<float>(count) * settings.cometStrength / 100.0f;
    // Each end gets half the length, so the two ramps do not overlap.
    if (both) x *= 0.5f;
    const float rounded = std::round(x);
    // At least one frame, which also keeps the division below from dividing by zero.
    std::uint64_t fade = rounded < 1.0f ? 1 : static_cast<std::uint64_t>(rounded);
    fade = std::min(fade, longest);
    std::uint64_t k = 0;
    // `k` is the distance from the faded end: the first frame, the last, or the nearer of both.
    switch (settings.cometDirection) {
        case 0: k = index; break;
        case 1: k = count - 1 - index; break;
        case 2: k = std::min(index, count - 1 - index); break;
        default: return 1.0f;
    }
    if (k >= fade) return 1.0f;
    return std::clamp(static_cast<float>(k + 1) / static_cast<float>(fade), 0.0f, 1.0f);
}

// A row pass followed by a column pass gives the mean of the square box, up to rounding, at far
// fewer reads per pixel.
std::vector<float> buildSkyMaskWeights(const std::vector<std::uint8_t>& mask, std::uint64_t width,
                                       std::uint64_t height, std::int32_t radius) {
    std::vector<float> weights(mask.size());
    parallelForSlices(
        mask.size(),
        [&](std::uint64_t b, std::uint64_t e) { maskBytesToWeightsRange(mask.data(), weights.data(), b, e); },
        kPixelGrain);
    if (radius < 1) return weights;
    // A mask that does not cover the image cannot be feathered; the weights stay unfeathered.
    if (width == 0 || height == 0 || width > std::numeric_limits<std::uint64_t>::max() / height ||
        mask.size() != width * height)
        return weights;
    const auto r = static_cast<std::uint64_t>(radius);
    // Each pass needs its own output: averaging in place would feed finished means into
    // neighbouring boxes.
    std::vector<float> rows(weights.size());
    parallelForSlices(
        height,
        [&](std::uint64_t b, std::uint64_t e) { boxMeanRowsRange(weights.data(), rows.data(), width, r, b, e); },
        kLineGrain);
    std::vector<float> columns(weights.size());
    parallelForSlices(
        width,
        [&](std::uint64_t b, std::uint64_t e) {
            boxMeanColumnsRange(rows.data(), columns.data(), width, height, r, b, e);
        },
        kLineGrain);
    return columns;
}

}  // namespace velmora::startrail
