#include "stacking/frame_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/parallel.h"
#include "stacking/metadata.h"

namespace velmora::stacking {

namespace {

// Subsample values worth a gathering thread of their own.
constexpr std::uint64_t kStatisticsGatherGrain = 25000;

// Median of a non-empty array of finite values, by selection.
template <typename T>
T selectMedian(std::vector<T>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    const T upper = *middle;
    if (values.size() % 2 == 1) return upper;
    const T lower = *std::max_element(values.begin(), middle);
    const T sum = lower + upper;
    // Halving each term first only matters where the sum would overflow.
    return std::isfinite(sum) ? sum * T(0.5) : lower * T(0.5) + upper * T(0.5);
}

// Nearest pixel index of a coordinate, clamped to [0, size - 1]; NaN gives 0.
std::int64_t nearestIndex(double coordinate, std::uint64_t size) noexcept {
    if (std::isnan(coordinate)) return 0;
    const double last = static_cast<double>(size - 1);
    return static_cast<std::int64_t>(std::round(std::clamp(coordinate, 0.0, last)));
}

}  // namespace

float medianOfFinite(std::vector<float>& values) {
    std::erase_if(values, [](float v) { return !std::isfinite(v); });
    if (values.empty()) return std::numeric_limits<float>::quiet_NaN();
    return selectMedian(values);
}

double medianOfDoubles(std::vector<double> values) {
    std::erase_if(values, [](double v) { return !std::isfinite(v); });
    if (values.empty()) return 0.0;
    return selectMedian(values);
}

FrameStatistics computeFrameStatistics(const imaging::ImageBuffer& image, std::uint64_t maxThreads) {
    std::vector<float> values;
    if (image.isValid()) {
        const std::uint64_t n = pixelCount(image);
        const std::uint64_t stride = std::max<std::uint64_t>(n / 200000, 1);
        const std::uint64_t channels = image.channels;
        const std::uint64_t picks = n / stride + (n % stride != 0 ? 1 : 0);
        values.resize(static_cast<std::size_t>(picks));
        // The subsample spans the whole frame, about one cache miss a value:
        // slices of it are gathered in parallel, each value into its place.
        runtime::parallelForRange(
            picks, kStatisticsGatherGrain,
            [&](std::uint64_t begin, std::uint64_t end) {
                for (std::uint64_t j = begin; j < end; ++j) {
                    const float* sample = image.pixels.data() + j * stride * channels;
                    float sum = 0.0F;
                    for (std::uint64_t c = 0; c < channels; ++c) sum += sample[c];
                    values[static_cast<std::size_t>(j)] = sum / static_cast<float>(channels);
                }
            },
            maxThreads);
    }
    FrameStatistics statistics;
    statistics.location = medianOfFinite(values);
    for (float& v : values) v = std::fabs(v - statistics.location);
    const float deviation = medianOfFinite(values);
    statistics.dispersion = std::isnan(deviation) ? 1e-12F : std::max(deviation, 1e-12F);
    return statistics;
}

bool hasCfaPattern(const imaging::ImageBuffer& image) {
    return image.channels == 1 && !findMetadataValue(image.metadata, {"VLBAYER", "BAYERPAT", "BAYERPATTERN"}).empty();
}

float cfaLuminanceAt(const imaging::ImageBuffer& image, std::uint64_t index, bool cfa) noexcept {
    const float* pixels = image.pixels.data();
    const std::uint64_t channels = image.channels;
    if (channels >= 2) {
        float sum = 0.0F;
        for (std::uint64_t c = 0; c < channels; ++c) sum += pixels[index * channels + c];
        return sum / static_cast<float>(channels);
    }
    if (!cfa) return pixels[index];

    const std::uint64_t width = image.width;
    const std::uint64_t x = index % width;
    const std::uint64_t y = index / width;
    double sum = 0.0;
    double weightSum = 0.0;
    for (int dy = -1; dy <= 1; ++dy) {
        if ((dy < 0 && y == 0) || (dy > 0 && y + 1 >= image.height)) continue;
        const std::uint64_t row = dy < 0 ? y - 1 : y + static_cast<std::uint64_t>(dy);
        for (int dx = -1; dx <= 1; ++dx) {
            if ((dx < 0 && x == 0) || (dx > 0 && x + 1 >= width)) continue;
            const std::uint64_t column = dx < 0 ? x - 1 : x + static_cast<std::uint64_t>(dx);
            const float v = pixels[row * width + column];
            if (!std::isfinite(v)) continue;
            const double weight = (dx == 0 ? 2.0 : 1.0) * (dy == 0 ? 2.0 : 1.0);
            sum += weight * static_cast<double>(v);
            weightSum += weight;
        }
    }
    return weightSum > 0.0 ? static_cast<float>(sum / weightSum) : pixels[index];
}

FrameBackground measureStarPhotometry(const imaging::ImageBuffer& image,
                                      std::vector<stardetection::StarRecord>& stars) {
    FrameBackground result{std::numeric_limits<double>::quiet_NaN(), 1e-12};
    if (!image.isValid()) return result;

    const bool cfa = hasCfaPattern(image);
    const std::uint64_t width = image.width;
    const std::uint64_t height = image.height;
    const std::uint64_t n = pixelCount(image);
    const std::uint64_t stride = std::max<std::uint64_t>(n / 160000, 1);
    const auto luminance = [&](std::uint64_t index) { return cfaLuminanceAt(image, index, cfa); };

    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(n / stride + 1));
    for (std::uint64_t i = 0; i < n; i += stride) {
        const float v = luminance(i);
        if (std::isfinite(v)) values.push_back(v);
    }
    std::vector<float> scratch = values;
    const float background = medianOfFinite(scratch);
    for (float& v : values) v = std::fabs(v - background);
    const float deviation = medianOfFinite(values);
    const float floorDeviation = std::isnan(deviation) ? 1e-12F : std::max(deviation, 1e-12F);
    const float threshold = background + 8.0F * floorDeviation;

    // Differences of pixels two apart cancel the sky and, on a mosaic, compare
    // sites of the same colour; stars and hot pixels are left out by the threshold.
    std::vector<float> differences;
    differences.reserve(values.size() * 2);
    const auto quiet = [&](float v) { return std::isfinite(v) && v <= threshold; };
    for (std::uint64_t i = 0; i < n; i += stride) {
        const float v = luminance(i);
        if (!quiet(v)) continue;
        const std::uint64_t x = i % width;
        const std::uint64_t y = i / width;
        if (x + 2 < width) {
            const float right = luminance(i + 2);
            if (quiet(right)) differences.push_back(std::fabs(right - v));
        }
        if (y + 2 < height) {
            const float below = luminance(i + 2 * width);
            if (quiet(below)) differences.push_back(std::fabs(below - v));
        }
    }
    double noise = static_cast<double>(floorDeviation) * 1.4826022185;
    if (!differences.empty()) {
        noise = static_cast<double>(medianOfFinite(differences)) / (std::sqrt(2.0) * 0.67448975);
    }
    noise = std::max(noise, 1e-12);
    const double b = static_cast<double>(background);

    for (stardetection::StarRecord& star : stars) {
        const std::int64_t cx = nearestIndex(star.x, width);
        const std::int64_t cy = nearestIndex(star.y, height);
        const double axis = std::fmax(star.majorAxis, star.minorAxis);
        const double reach = std::isnan(axis) ? 2.0 : std::clamp(std::ceil(1.5 * axis), 2.0, 32.0);
        const auto r = static_cast<std::int64_t>(reach);
        const std::int64_t y0 = std::max<std::int64_t>(cy - r, 0);
        const std::int64_t y1 = std::min<std::int64_t>(cy + r, static_cast<std::int64_t>(height) - 1);
        const std::int64_t x0 = std::max<std::int64_t>(cx - r, 0);
        const std::int64_t x1 = std::min<std::int64_t>(cx + r, static_cast<std::int64_t>(width) - 1);
        double peak = b;
        double flux = 0.0;
        for (std::int64_t y = y0; y <= y1; ++y) {
            for (std::int64_t x = x0; x <= x1; ++x) {
                const float v = luminance(static_cast<std::uint64_t>(y) * width + static_cast<std::uint64_t>(x));
                if (!std::isfinite(v)) continue;
                const double value = static_cast<double>(v);
                peak = std::max(peak, value);
                flux += std::max(value - b, 0.0);
            }
        }
        star.background = b;
        star.peak = peak;
        star.flux = flux;
        star.snr = std::max(peak - b, 0.0) / noise;
    }
    result.background = b;
    result.noise = noise;
    return result;
}

}  // namespace velmora::stacking
