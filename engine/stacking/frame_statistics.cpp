#include "stacking/frame_statistics.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "imaging/medians.h"
#include "imaging/rank_select.h"
#include "runtime/parallel.h"
#include "stacking/metadata.h"

namespace velmora::stacking {

namespace {

// Nearest pixel index of a coordinate, clamped to [0, size - 1]; NaN gives 0.
std::int64_t nearestIndex(double coordinate, std::uint64_t size) noexcept {
    if (std::isnan(coordinate)) return 0;
    const double last = static_cast<double>(size - 1);
    return static_cast<std::int64_t>(std::round(std::clamp(coordinate, 0.0, last)));
}

// The samples are spread over the whole frame, one cache miss each, so they
// are collected in slices side by side: gather(begin, end, out) appends what
// sample indices [begin, end) give, and the slices are joined in order, so
// the result is that of one walk.
constexpr std::uint64_t kSampleGrain = 16384;

// Differences of pixels two apart cancel the sky and, on a mosaic, compare
// sites of the same colour: those of a quiet pixel at (x, y) to its quiet
// neighbours two to the right and two below, in that order.
template <typename Luminance, typename Quiet>
void addQuietDifferences(const Luminance& luminance, const Quiet& quiet, std::uint64_t x, std::uint64_t y,
                         std::uint64_t width, std::uint64_t height, std::vector<float>& out) {
    const std::uint64_t i = y * width + x;
    const float v = luminance(i);
    if (!quiet(v)) return;
    if (x + 2 < width) {
        const float right = luminance(i + 2);
        if (quiet(right)) out.push_back(std::fabs(right - v));
    }
    if (y + 2 < height) {
        const float below = luminance(i + 2 * width);
        if (quiet(below)) out.push_back(std::fabs(below - v));
    }
}

template <typename T, typename Gather>
std::vector<T> gatherInOrder(std::uint64_t count, std::uint64_t maxThreads, const Gather& gather) {
    const std::uint64_t slices = runtime::rangeSliceCount(count, kSampleGrain, maxThreads, runtime::hardwareThreads());
    if (slices < 2) {
        std::vector<T> all;
        gather(std::uint64_t{0}, count, all);
        return all;
    }
    std::vector<std::vector<T>> parts(static_cast<std::size_t>(slices));
    runtime::runSlices({}, slices, slices, [&](std::uint64_t s) {
        gather(runtime::rangeSliceBegin(count, slices, s), runtime::rangeSliceBegin(count, slices, s + 1),
               parts[static_cast<std::size_t>(s)]);
    });
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    std::vector<T> joined;
    joined.reserve(total);
    for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// The median as selectMedian takes it, of the finite values among
// value(i) for i in [0, count), without moving them: the values are ranked by
// a key that orders like the value, a histogram of the keys' top 16 bits
// finds the bucket (or two) that holds the middle ranks, and only those are
// gathered and selected. Two sequential passes cost much less than
// nth_element over the whole array, which jumps all over it. Floats that
// compare equal have equal keys, except 0 and -0: no value may be -0 (a
// sample is a sum begun at 0, a deviation an absolute value), so the result
// is exactly selectMedian's. NaN when no value is finite.
using imaging::fromOrderKey;
using imaging::orderKey;
using imaging::selectMedian;

template <typename Value>
float selectedMedian(std::size_t count, const Value& value) {
    std::vector<std::uint32_t> buckets(std::size_t{1} << 16, 0U);
    std::size_t finite = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const float v = value(i);
        if (!std::isfinite(v)) continue;
        ++buckets[orderKey(v) >> 16];
        ++finite;
    }
    if (finite == 0) return std::numeric_limits<float>::quiet_NaN();
    // The ranks selectMedian reads: the middle one, and for an even count the one before.
    const std::size_t high = finite / 2;
    const std::size_t low = finite % 2 == 1 ? high : high - 1;
    std::uint32_t lowBucket = 0;
    std::size_t below = 0;  // values in the buckets before lowBucket
    while (below + buckets[lowBucket] <= low) below += buckets[lowBucket++];
    std::uint32_t highBucket = lowBucket;
    for (std::size_t through = below + buckets[highBucket]; through <= high;) through += buckets[++highBucket];
    std::vector<std::uint32_t> keys;
    for (std::size_t i = 0; i < count; ++i) {
        const float v = value(i);
        if (!std::isfinite(v)) continue;
        const std::uint32_t key = orderKey(v);
        if ((key >> 16) >= lowBucket && (key >> 16) <= highBucket) keys.push_back(key);
    }
    const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(high - below);
    std::nth_element(keys.begin(), middle, keys.end());
    const float upper = fromOrderKey(*middle);
    if (low == high) return upper;
    const float lower = fromOrderKey(*std::max_element(keys.begin(), middle));
    const float sum = lower + upper;
    return std::isfinite(sum) ? sum * 0.5F : lower * 0.5F + upper * 0.5F;
}

}  // namespace

FrameStatistics computeFrameStatistics(const imaging::ImageBuffer& image) { return computeFrameStatistics(image, 1); }

namespace {

// Samples of 8- or 16-bit Lights lie on a lattice, and so do their deviations
// and the deviations' median: two Lights of one sky give MADs of 41 and 42 ADU,
// and matching them scales one Light's stars by 2.4 %. Where the values about
// the median stand apart from their neighbours, as a lattice's do, the median
// is placed within its step by the middle rank's share of the values tied at
// it, as for grouped data. Values off a lattice have neighbours close by and
// keep the plain median.
template <typename Value>
float latticeMedian(std::size_t count, const Value& value, float median) {
    if (!std::isfinite(median) || !(median > 0.0F)) return median;
    const auto m = static_cast<double>(median);
    const double band = 1e-3 * m;  // far above float rounding, far below a step
    std::size_t below = 0;
    std::size_t tied = 0;
    std::size_t above = 0;
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < count; ++i) {
        const float v = value(i);
        if (!std::isfinite(v)) continue;
        const auto d = static_cast<double>(v);
        if (d < m - band) {
            ++below;
            lower = std::max(lower, d);
        } else if (d <= m + band) {
            ++tied;
        } else {
            ++above;
            upper = std::min(upper, d);
        }
    }
    const double step = std::min(m - lower, upper - m);
    if (tied < 2 || !std::isfinite(step) || !(step > 4.0 * band)) return median;
    const auto finite = static_cast<double>(below + tied + above);
    const double share = std::clamp((0.5 * finite - static_cast<double>(below)) / static_cast<double>(tied), 0.0, 1.0);
    return static_cast<float>(m + step * (share - 0.5));
}

// The location and dispersion of the subsample's values `valueAt(sample)`,
// where `sample` points at one subsampled pixel's channels.
template <typename ValueAt>
FrameStatistics subsampleStatistics(const imaging::ImageBuffer& image, std::uint64_t maxThreads,
                                    const ValueAt& valueAt) {
    std::vector<float> values;
    if (image.isValid()) {
        const std::uint64_t n = pixelCount(image);
        const std::uint64_t stride = std::max<std::uint64_t>(n / 200000, 1);
        const std::uint64_t channels = image.channels;
        const std::uint64_t count = runtime::ceilDiv(n, stride);
        values = gatherInOrder<float>(count, maxThreads, [&](std::uint64_t from, std::uint64_t to, std::vector<float>& out) {
            out.reserve(static_cast<std::size_t>(to - from));
            for (std::uint64_t k = from; k < to; ++k) {
                const float value = valueAt(image.pixels.data() + k * stride * channels);
                if (std::isfinite(value)) out.push_back(value);
            }
        });
    }
    FrameStatistics statistics;
    statistics.location = selectedMedian(values.size(), [&](std::size_t i) { return values[i]; });
    const float location = statistics.location;
    const auto deviationAt = [&](std::size_t i) { return std::fabs(values[i] - location); };
    const float deviation = latticeMedian(values.size(), deviationAt, selectedMedian(values.size(), deviationAt));
    statistics.dispersion = std::isnan(deviation) ? 1e-12F : std::max(deviation, 1e-12F);
    return statistics;
}

}  // namespace

FrameStatistics computeFrameStatistics(const imaging::ImageBuffer& image, std::uint64_t maxThreads) {
    const std::uint64_t channels = image.channels;
    return subsampleStatistics(image, maxThreads, [channels](const float* sample) {
        float sum = 0.0F;
        for (std::uint64_t c = 0; c < channels; ++c) sum += sample[c];
        return sum / static_cast<float>(channels);
    });
}

PlaneStatistics computePlaneStatistics(const imaging::ImageBuffer& image, std::uint64_t maxThreads) {
    if (!image.isValid() || image.channels <= 1) return {computeFrameStatistics(image, maxThreads)};
    PlaneStatistics planes;
    for (std::uint64_t c = 0; c < image.channels; ++c) {
        planes.push_back(subsampleStatistics(image, maxThreads, [c](const float* sample) { return sample[c]; }));
    }
    return planes;
}

bool hasCfaPattern(const imaging::ImageBuffer& image) {
    return image.channels == 1 && !findMetadataValue(image.metadata, {"VLBAYER", "BAYERPAT", "BAYERPATTERN"}).empty();
}

float blendedLuminanceAt(const imaging::ImageBuffer& image, std::uint64_t index, bool cfa) noexcept {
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
    return measureStarPhotometry(image, stars, 1);
}

FrameBackground measureStarPhotometry(const imaging::ImageBuffer& image, std::vector<stardetection::StarRecord>& stars,
                                      std::uint64_t maxThreads) {
    const FrameBackground background = measureFrameBackground(image, maxThreads);
    measureStars(image, stars, background, maxThreads);
    return background;
}

FrameBackground measureFrameBackground(const imaging::ImageBuffer& image, std::uint64_t maxThreads) {
    FrameBackground result{std::numeric_limits<double>::quiet_NaN(), 1e-12};
    if (!image.isValid()) return result;

    const bool cfa = hasCfaPattern(image);
    const std::uint64_t width = image.width;
    const std::uint64_t height = image.height;
    const std::uint64_t n = pixelCount(image);
    const std::uint64_t stride = std::max<std::uint64_t>(n / 160000, 1);
    const std::uint64_t count = runtime::ceilDiv(n, stride);
    const auto luminance = [&](std::uint64_t index) { return cfaLuminanceAt(image, index, cfa); };

    std::vector<float> values =
        gatherInOrder<float>(count, maxThreads, [&](std::uint64_t from, std::uint64_t to, std::vector<float>& out) {
            out.reserve(static_cast<std::size_t>(to - from));
            for (std::uint64_t k = from; k < to; ++k) {
                const float v = luminance(k * stride);
                if (std::isfinite(v)) out.push_back(v);
            }
        });
    std::vector<float> scratch = values;
    const float background = medianOfFinite(scratch);
    for (float& v : values) v = std::fabs(v - background);
    const float deviation = medianOfFinite(values);
    const float floorDeviation = std::isnan(deviation) ? 1e-12F : std::max(deviation, 1e-12F);
    const float threshold = background + 8.0F * floorDeviation;

    // Stars and hot pixels are left out by the threshold.
    const auto quiet = [&](float v) { return std::isfinite(v) && v <= threshold; };
    std::vector<float> differences =
        gatherInOrder<float>(count, maxThreads, [&](std::uint64_t from, std::uint64_t to, std::vector<float>& out) {
            out.reserve(static_cast<std::size_t>(2 * (to - from)));
            for (std::uint64_t k = from; k < to; ++k) {
                const std::uint64_t i = k * stride;
                addQuietDifferences(luminance, quiet, i % width, i / width, width, height, out);
            }
        });
    double noise = static_cast<double>(floorDeviation) * 1.4826022185;
    if (!differences.empty()) {
        noise = static_cast<double>(medianOfFinite(differences)) / (std::sqrt(2.0) * 0.67448975);
    }
    result.background = static_cast<double>(background);
    result.noise = std::max(noise, 1e-12);
    return result;
}

void measureStars(const imaging::ImageBuffer& image, std::vector<stardetection::StarRecord>& stars,
                  const FrameBackground& measured, std::uint64_t maxThreads) {
    if (!image.isValid()) return;
    const bool cfa = hasCfaPattern(image);
    const std::uint64_t width = image.width;
    const std::uint64_t height = image.height;
    const auto luminance = [&](std::uint64_t index) { return cfaLuminanceAt(image, index, cfa); };
    const double b = measured.background;
    const double noise = measured.noise;

    constexpr std::uint64_t kStarGrain = 256;
    runtime::parallelForRange(
        stars.size(), kStarGrain,
        [&](std::uint64_t first, std::uint64_t last) {
            for (std::uint64_t k = first; k < last; ++k) {
                stardetection::StarRecord& star = stars[static_cast<std::size_t>(k)];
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
                        const float v =
                            luminance(static_cast<std::uint64_t>(y) * width + static_cast<std::uint64_t>(x));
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
        },
        maxThreads);
}

namespace {

constexpr std::uint64_t kMapTile = 128;
constexpr std::uint64_t kMapStep = 2;            // samples every second pixel of every second row
constexpr std::size_t kMapMinimumPairs = 64;     // fewer quiet pairs: the frame's own measure
constexpr double kSpikeSigmas = 5.0;             // a lone pixel this far above the sky is a defect, not noise

// The working vectors of one worker's tiles, kept from tile to tile.
struct TileScratch {
    std::vector<float> values;
    std::vector<float> deviations;
    std::vector<float> differences;
};

// One tile's level and noise, measured as measureFrameBackground measures the frame.
void measureTile(const imaging::ImageBuffer& image, bool cfa, std::uint64_t x0, std::uint64_t y0,
                 const FrameBackground& frame, TileScratch& scratch, double& background, double& noise) {
    const std::uint64_t width = image.width;
    const std::uint64_t height = image.height;
    const std::uint64_t x1 = std::min(x0 + kMapTile, width);
    const std::uint64_t y1 = std::min(y0 + kMapTile, height);
    // A plain mono frame's luminance is its pixel: read in line, not called.
    const bool plain = image.channels == 1 && !cfa;
    const float* pixels = image.pixels.data();
    const auto luminance = [&](std::uint64_t i) { return plain ? pixels[i] : cfaLuminanceAt(image, i, cfa); };
    std::vector<float>& values = scratch.values;
    values.clear();
    for (std::uint64_t y = y0; y < y1; y += kMapStep) {
        for (std::uint64_t x = x0; x < x1; x += kMapStep) {
            const float v = luminance(y * width + x);
            if (std::isfinite(v)) values.push_back(v);
        }
    }
    background = frame.background;
    noise = frame.noise;
    if (values.size() < kMapMinimumPairs) return;
    // The lists are the tile's own: the medians may reorder them.
    const float level = selectMedian(values);
    scratch.deviations.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) scratch.deviations[i] = std::fabs(values[i] - level);
    const float deviation = std::max(selectMedian(scratch.deviations), 1e-12F);
    const float threshold = level + 8.0F * deviation;
    const auto quiet = [&](float v) { return std::isfinite(v) && v <= threshold; };
    std::vector<float>& differences = scratch.differences;
    differences.clear();
    for (std::uint64_t y = y0; y < y1; y += kMapStep) {
        for (std::uint64_t x = x0; x < x1; x += kMapStep) {
            addQuietDifferences(luminance, quiet, x, y, width, height, differences);
        }
    }
    if (differences.size() < kMapMinimumPairs) return;
    background = static_cast<double>(level);
    noise = std::max(static_cast<double>(selectMedian(differences)) / (std::sqrt(2.0) * 0.67448975),
                     1e-12);
}

// The tile coordinate of a pixel coordinate, between tile centres.
double tileCoordinate(double v, std::uint64_t tile, std::uint64_t count) noexcept {
    const double t = v / static_cast<double>(tile) - 0.5;
    return std::clamp(t, 0.0, static_cast<double>(count - 1));
}

}  // namespace

BackgroundMap measureBackgroundMap(const imaging::ImageBuffer& image, const FrameBackground& frame,
                                   std::uint64_t maxThreads) {
    BackgroundMap map;
    if (!image.isValid() || pixelCount(image) == 0) return map;
    map.tile = kMapTile;
    map.columns = runtime::ceilDiv(image.width, kMapTile);
    map.rows = runtime::ceilDiv(image.height, kMapTile);
    map.background.assign(static_cast<std::size_t>(map.columns * map.rows), frame.background);
    map.noise.assign(map.background.size(), std::max(frame.noise, 1e-12));
    const bool cfa = hasCfaPattern(image);
    runtime::parallelForRange(
        map.rows, 1,
        [&](std::uint64_t first, std::uint64_t last) {
            TileScratch scratch;
            for (std::uint64_t row = first; row < last; ++row) {
                for (std::uint64_t column = 0; column < map.columns; ++column) {
                    const auto k = static_cast<std::size_t>(row * map.columns + column);
                    measureTile(image, cfa, column * kMapTile, row * kMapTile, frame, scratch, map.background[k],
                                map.noise[k]);
                }
            }
        },
        maxThreads);
    return map;
}

FrameBackground backgroundAt(const BackgroundMap& map, double x, double y) noexcept {
    if (map.columns == 0 || map.rows == 0) return {std::numeric_limits<double>::quiet_NaN(), 1e-12};
    const double u = std::isnan(x) ? 0.0 : tileCoordinate(x, map.tile, map.columns);
    const double v = std::isnan(y) ? 0.0 : tileCoordinate(y, map.tile, map.rows);
    const auto c0 = static_cast<std::uint64_t>(u);
    const auto r0 = static_cast<std::uint64_t>(v);
    const std::uint64_t c1 = std::min(c0 + 1, map.columns - 1);
    const std::uint64_t r1 = std::min(r0 + 1, map.rows - 1);
    const double fu = u - static_cast<double>(c0);
    const double fv = v - static_cast<double>(r0);
    const auto blend = [&](const std::vector<double>& plane) {
        const auto at = [&](std::uint64_t r, std::uint64_t c) { return plane[static_cast<std::size_t>(r * map.columns + c)]; };
        return (at(r0, c0) * (1.0 - fu) + at(r0, c1) * fu) * (1.0 - fv) + (at(r1, c0) * (1.0 - fu) + at(r1, c1) * fu) * fv;
    };
    return {blend(map.background), std::max(blend(map.noise), 1e-12)};
}

namespace {

// How many times the noise of a 3 x 3 sum of sky exceeds three pixel noises.
// Neighbouring pixels of a debayered, binned or resampled frame share their
// noise, so the sums of sky vary more than the pixels' noise says and a noise
// clump reads as a faint star: on a smart telescope's debayered frames about
// twice, enough to fill a catalog with hundreds of clumps beside its few
// dozen stars. Measured robustly on a lattice of boxes across the frame,
// where stars are too few to move a median; frames whose pixels are
// independent keep 1, so that their ranks do not move by sampling noise.
double boxSumNoiseFactor(const imaging::ImageBuffer& image, bool cfa, const BackgroundMap& map) {
    constexpr double kBoxes = 40000.0;
    constexpr double kIndependent = 1.15;
    const std::uint64_t width = image.width;
    const std::uint64_t height = image.height;
    if (width < 3 || height < 3) return 1.0;
    const double area = static_cast<double>(width) * static_cast<double>(height);
    const auto step = static_cast<std::uint64_t>(std::max(5.0, std::ceil(std::sqrt(area / kBoxes))));
    std::vector<double> ratios;
    for (std::uint64_t y = 1; y + 1 < height; y += step) {
        for (std::uint64_t x = 1; x + 1 < width; x += step) {
            const FrameBackground local = backgroundAt(map, static_cast<double>(x), static_cast<double>(y));
            double sum = 0.0;
            for (std::uint64_t v = y - 1; v <= y + 1; ++v) {
                for (std::uint64_t u = x - 1; u <= x + 1; ++u) {
                    sum += static_cast<double>(cfaLuminanceAt(image, v * width + u, cfa)) - local.background;
                }
            }
            const double ratio = sum / (3.0 * local.noise);
            if (std::isfinite(ratio)) ratios.push_back(ratio);
        }
    }
    if (ratios.size() < 100) return 1.0;
    const double centre = medianOfDoubles(ratios);
    for (double& r : ratios) r = std::fabs(r - centre);
    const double factor = medianOfDoubles(std::move(ratios)) * 1.4826022185;
    return factor > kIndependent ? factor : 1.0;
}

}  // namespace

std::vector<double> localSignalToNoise(const imaging::ImageBuffer& image,
                                       const std::vector<stardetection::StarRecord>& stars, const BackgroundMap& map,
                                       std::uint64_t maxThreads) {
    std::vector<double> snr(stars.size(), 0.0);
    if (!image.isValid() || map.columns == 0) return snr;
    const bool cfa = hasCfaPattern(image);
    const double shared = boxSumNoiseFactor(image, cfa, map);
    const std::uint64_t width = image.width;
    const std::uint64_t height = image.height;
    constexpr std::uint64_t kStarGrain = 1024;
    runtime::parallelForRange(
        stars.size(), kStarGrain,
        [&](std::uint64_t first, std::uint64_t last) {
            for (std::uint64_t k = first; k < last; ++k) {
                const stardetection::StarRecord& star = stars[static_cast<std::size_t>(k)];
                const std::int64_t cx = nearestIndex(star.x, width);
                const std::int64_t cy = nearestIndex(star.y, height);
                const FrameBackground local = backgroundAt(map, static_cast<double>(cx), static_cast<double>(cy));
                double sum = 0.0;
                int count = 0;
                double highest = -std::numeric_limits<double>::infinity();
                double second = -std::numeric_limits<double>::infinity();
                for (std::int64_t y = std::max<std::int64_t>(cy - 1, 0);
                     y <= std::min<std::int64_t>(cy + 1, static_cast<std::int64_t>(height) - 1); ++y) {
                    for (std::int64_t x = std::max<std::int64_t>(cx - 1, 0);
                         x <= std::min<std::int64_t>(cx + 1, static_cast<std::int64_t>(width) - 1); ++x) {
                        const float v = cfaLuminanceAt(
                            image, static_cast<std::uint64_t>(y) * width + static_cast<std::uint64_t>(x), cfa);
                        if (!std::isfinite(v)) continue;
                        const double excess = static_cast<double>(v) - local.background;
                        sum += excess;
                        ++count;
                        second = std::max(second, std::min(highest, excess));
                        highest = std::max(highest, excess);
                    }
                }
                const double ratio =
                    count == 0 ? 0.0 : sum / (std::sqrt(static_cast<double>(count)) * local.noise * shared);
                // Even a star of 1.2 px FWHM puts a seventh of its peak into the next pixel.
                const bool spike = count == 9 && highest > kSpikeSigmas * local.noise && second < 0.1 * highest;
                snr[static_cast<std::size_t>(k)] = std::isfinite(ratio) && !spike ? ratio : 0.0;
            }
        },
        maxThreads);
    return snr;
}

namespace {

constexpr double kWindowReach = 4.0;        // window radii taken into the sums
constexpr double kLargestRefinement = 2.0;  // px from the detector's position
constexpr int kRefinementSteps = 40;

// The luminance above the local sky around a star, wide enough for a window
// of `sigma` px anywhere within kLargestRefinement of where it starts; cut
// by the frame's edges. A missing pixel weighs nothing, as if it held the sky.
struct Patch {
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
    std::size_t columns = 0;
    std::size_t rows = 0;
    std::vector<double> values;
    std::vector<double> weightsX;
    std::vector<double> weightsY;

    void load(const imaging::ImageBuffer& image, bool cfa, const BackgroundMap& map, double sigma, double x, double y) {
        const auto reach = static_cast<std::int64_t>(std::ceil(kWindowReach * sigma + kLargestRefinement));
        const std::int64_t cx = nearestIndex(x, image.width);
        const std::int64_t cy = nearestIndex(y, image.height);
        x0 = std::max<std::int64_t>(cx - reach, 0);
        y0 = std::max<std::int64_t>(cy - reach, 0);
        const std::int64_t x1 = std::min<std::int64_t>(cx + reach, static_cast<std::int64_t>(image.width) - 1);
        const std::int64_t y1 = std::min<std::int64_t>(cy + reach, static_cast<std::int64_t>(image.height) - 1);
        columns = static_cast<std::size_t>(x1 - x0 + 1);
        rows = static_cast<std::size_t>(y1 - y0 + 1);
        const double sky = backgroundAt(map, static_cast<double>(cx), static_cast<double>(cy)).background;
        values.resize(columns * rows);
        for (std::size_t j = 0; j < rows; ++j) {
            const auto row = static_cast<std::uint64_t>(y0) + j;
            for (std::size_t i = 0; i < columns; ++i) {
                const float v = cfaLuminanceAt(image, row * image.width + static_cast<std::uint64_t>(x0) + i, cfa);
                values[j * columns + i] = std::isfinite(v) ? static_cast<double>(v) - sky : 0.0;
            }
        }
        weightsX.resize(columns);
        weightsY.resize(rows);
    }

    double column(std::size_t i) const noexcept { return static_cast<double>(x0) + static_cast<double>(i); }
    double row(std::size_t j) const noexcept { return static_cast<double>(y0) + static_cast<double>(j); }

    // The window's weights at (x, y); separable, so a row and a column of them.
    void weigh(double sigma, double x, double y) {
        const double spread = -0.5 / (sigma * sigma);
        for (std::size_t i = 0; i < columns; ++i) weightsX[i] = std::exp(spread * (column(i) - x) * (column(i) - x));
        for (std::size_t j = 0; j < rows; ++j) weightsY[j] = std::exp(spread * (row(j) - y) * (row(j) - y));
    }
};

// The windowed centre of one star, from (x, y) on; false where it finds no
// light or strays too far.
bool windowedCentre(Patch& patch, double sigma, double& x, double& y) {
    double px = x;
    double py = y;
    for (int step = 0; step < kRefinementSteps; ++step) {
        patch.weigh(sigma, px, py);
        double light = 0.0;
        double momentX = 0.0;
        double momentY = 0.0;
        for (std::size_t j = 0; j < patch.rows; ++j) {
            double rowLight = 0.0;
            double rowMoment = 0.0;
            for (std::size_t i = 0; i < patch.columns; ++i) {
                const double w = patch.weightsX[i] * patch.values[j * patch.columns + i];
                rowLight += w;
                rowMoment += w * (patch.column(i) - px);
            }
            light += patch.weightsY[j] * rowLight;
            momentX += patch.weightsY[j] * rowMoment;
            momentY += patch.weightsY[j] * rowLight * (patch.row(j) - py);
        }
        if (!(light > 0.0)) return false;
        // Twice the windowed offset: exact in one step for a Gaussian star as
        // wide as the window, and converging for any other width.
        const double dx = 2.0 * momentX / light;
        const double dy = 2.0 * momentY / light;
        px += dx;
        py += dy;
        if (!std::isfinite(px) || !std::isfinite(py) || std::hypot(px - x, py - y) > kLargestRefinement) return false;
        if (std::hypot(dx, dy) < 1e-4) break;
    }
    x = px;
    y = py;
    return true;
}

// The second moment about (x, y), per axis, of the light seen through the
// window there; NaN where the window finds no light.
double windowedMoment(Patch& patch, double sigma, double x, double y) {
    patch.weigh(sigma, x, y);
    double light = 0.0;
    double moment = 0.0;
    for (std::size_t j = 0; j < patch.rows; ++j) {
        const double dy = patch.row(j) - y;
        for (std::size_t i = 0; i < patch.columns; ++i) {
            const double dx = patch.column(i) - x;
            const double w = patch.weightsX[i] * patch.weightsY[j] * patch.values[j * patch.columns + i];
            light += w;
            moment += w * 0.5 * (dx * dx + dy * dy);
        }
    }
    return light > 0.0 ? moment / light : std::numeric_limits<double>::quiet_NaN();
}

// `measure(k, patch, x, y)` for each of `count` stars whose `position(k)` is
// finite, with the patch loaded around it; the stars are shared among workers.
template <typename Position, typename Measure>
void forEachStarPatch(const imaging::ImageBuffer& image, const BackgroundMap& map, double window, std::uint64_t count,
                      std::uint64_t maxThreads, Position position, Measure measure) {
    const bool cfa = hasCfaPattern(image);
    constexpr std::uint64_t kStarGrain = 128;
    runtime::parallelForRange(
        count, kStarGrain,
        [&](std::uint64_t first, std::uint64_t last) {
            Patch patch;
            for (std::uint64_t k = first; k < last; ++k) {
                const auto [x, y] = position(k);
                if (!std::isfinite(x) || !std::isfinite(y)) continue;
                patch.load(image, cfa, map, window, x, y);
                measure(k, patch, x, y);
            }
        },
        maxThreads);
}

}  // namespace

double measureStarSigma(const imaging::ImageBuffer& image, const std::vector<std::array<double, 2>>& positions,
                        const BackgroundMap& map, double window, std::uint64_t maxThreads) {
    if (!image.isValid() || map.columns == 0 || !(window > 0.0) || !std::isfinite(window)) return 0.0;
    std::vector<double> sigmas(positions.size(), std::numeric_limits<double>::quiet_NaN());
    const double w2 = window * window;
    forEachStarPatch(
        image, map, window, positions.size(), maxThreads,
        [&](std::uint64_t k) { return positions[static_cast<std::size_t>(k)]; },
        [&](std::uint64_t k, Patch& patch, double x, double y) {
            // A Gaussian of sigma s seen through a window of sigma w has
            // the moment s^2 w^2 / (s^2 + w^2), below w^2 at any width.
            const double m = windowedMoment(patch, window, x, y);
            if (m > 0.0 && m < 0.95 * w2) sigmas[static_cast<std::size_t>(k)] = std::sqrt(m * w2 / (w2 - m));
        });
    return medianOfDoubles(std::move(sigmas));
}

void refineStarPositions(const imaging::ImageBuffer& image, std::vector<stardetection::StarRecord>& stars,
                         const BackgroundMap& map, double sigma, std::uint64_t maxThreads) {
    if (!image.isValid() || map.columns == 0 || !(sigma > 0.0) || !std::isfinite(sigma)) return;
    forEachStarPatch(
        image, map, sigma, stars.size(), maxThreads,
        [&](std::uint64_t k) {
            const stardetection::StarRecord& star = stars[static_cast<std::size_t>(k)];
            return std::array<double, 2>{star.x, star.y};
        },
        [&](std::uint64_t k, Patch& patch, double x, double y) {
            if (windowedCentre(patch, sigma, x, y)) {
                stars[static_cast<std::size_t>(k)].x = x;
                stars[static_cast<std::size_t>(k)].y = y;
            }
        });
}

}  // namespace velmora::stacking
