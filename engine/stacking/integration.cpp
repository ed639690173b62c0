#include "stacking/integration.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "imaging/clip_statistics.h"
#include "runtime/parallel.h"
#include "stacking/frame_statistics.h"
#include "stacking/metadata.h"
#include "stacking/records.h"

namespace velmora::stacking {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Cancellation is polled once per this many output indexes inside a worker.
constexpr std::uint64_t kCancelPollMask = 4095;

// At most this many integration workers run at once.
constexpr std::uint64_t kMaxIntegrationWorkers = 12;

// A convex combination of floats fits a float, up to double rounding at the
// very edge of the range; the clamp keeps the conversion defined there too.
float toFloat(double value) noexcept {
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    if (std::isnan(value)) return kNaN;
    return static_cast<float>(std::clamp(value, -kMax, kMax));
}

CombinedSample validValue(double value, double low, double high) noexcept {
    CombinedSample result;
    result.value = toFloat(value);
    result.valid = true;
    result.low = low;
    result.high = high;
    return result;
}

// The integration weight of frame k: missing or non-finite entries count as 1,
// the rest as at least 0.01, so no frame is silently dropped or dominates.
double effectiveWeight(std::span<const double> weights, std::size_t k) noexcept {
    if (k >= weights.size() || !std::isfinite(weights[k])) return 1.0;
    return std::max(weights[k], 0.01);
}

bool sameGeometry(const imaging::ImageBuffer& a, const imaging::ImageBuffer& b) noexcept {
    return a.width == b.width && a.height == b.height && a.channels == b.channels;
}

void validateFrames(std::span<const imaging::CalibrationFrame> frames) {
    if (frames.empty()) throw std::invalid_argument("At least one frame is required for integration.");
    const imaging::ImageBuffer& first = frames.front().image;
    if (!first.isValid()) throw std::invalid_argument("Integration input must contain valid frames.");
    for (const imaging::CalibrationFrame& frame : frames) {
        if (!frame.image.isValid() || !sameGeometry(frame.image, first)) {
            throw std::invalid_argument("Integration frames must share dimensions and channel count.");
        }
    }
}

// The tiled kernel is built twice where the compiler can dispatch at run
// time: for 256-bit vectors and for the baseline. Neither contracts a multiply
// and an add, so both give the same bits. Not under ThreadSanitizer: the
// dispatching resolver runs while the library is relocated, before that
// runtime is up, and its instrumentation crashes the process at load. Windows
// has no such resolver (ifunc): there the two builds are chosen by hand.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(_WIN32)
#define VELMORA_TILE_BY_HAND 1
#define VELMORA_TILE_KERNEL [[gnu::always_inline]] inline
#define VELMORA_TILE_STEP [[gnu::always_inline]] inline
#elif defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VELMORA_TILE_KERNEL __attribute__((target_clones("avx2", "default")))
#define VELMORA_TILE_STEP [[gnu::always_inline]] inline
#else
#define VELMORA_TILE_KERNEL
#define VELMORA_TILE_STEP inline
#endif

// Output samples combined together by the tiled kernel. Each frame's run of
// them is contiguous, so the sorts and sums step across pixels with the
// frames outermost, and the compiler keeps several pixels in one register.
constexpr std::size_t kTile = 64;
static_assert(kIntegrationClaim % kTile == 0, "claims start on a tile");

// Larger stacks go index by index: the network grows as n log^2 n and its two
// frames x kTile blocks would no longer fit the first-level cache.
constexpr std::size_t kMaxNetworkFrames = 64;

struct Comparator {
    std::size_t low = 0;
    std::size_t high = 0;
};

// Batcher's odd-even merge sort for the next power of two, less the
// comparators that touch a slot past n: such a slot would hold +inf, which no
// comparator moves, so the rest sorts any n values.
std::vector<Comparator> sortingNetwork(std::size_t n) {
    std::vector<Comparator> network;
    std::size_t size = 1;
    while (size < n) size <<= 1;
    for (std::size_t p = 1; p < size; p <<= 1) {
        for (std::size_t k = p; k >= 1; k >>= 1) {
            for (std::size_t j = k % p; j + k < size; j += 2 * k) {
                for (std::size_t i = 0; i < std::min(k, size - j - k); ++i) {
                    const std::size_t a = i + j;
                    const std::size_t b = i + j + k;
                    if (a / (2 * p) == b / (2 * p) && b < n) network.push_back({a, b});
                }
            }
        }
    }
    return network;
}

// Everything one integration call shares with its workers, read only.
struct IntegrationPass {
    std::vector<const float*> samples;  // per frame
    std::vector<double> weights;        // per frame, effective
    double weightSum = 0.0;             // of all frames, in frame order
    std::int32_t method = kIntegrateAverageSigmaClip;
    double sigmaLow = 3.0;
    double sigmaHigh = 3.0;
    bool tiled = false;                 // the clipped means run through the tiled kernel
    std::vector<Comparator> network;    // sorts one value per frame
    const CancelPredicate* cancel = nullptr;
    float* output = nullptr;
    std::atomic<std::uint64_t>* rejected = nullptr;  // samples clipped or clamped, summed over the workers
    std::uint64_t channels = 1;
    // Per channel: how close to the median the bounds may come below and above.
    std::array<double, 3> floorLow{};
    std::array<double, 3> floorHigh{};
};

// Bounds no closer to the median than the Lights' own noise allows: a spread
// judged on a handful of samples is often far below the true noise, and
// clipping against it throws good sky away (a sixth of the exposure at three
// Lights). An outlier stands far beyond either.
void widenToFloor(double median, double floorLow, double floorHigh, double& low, double& high) noexcept {
    low = std::min(low, median - floorLow);
    high = std::max(high, median + floorHigh);
}

// One worker's scratch space, reused for every tile and index of its ranges.
struct Workspace {
    std::vector<float> rows;    // frames x kTile, frame order
    std::vector<float> sorted;  // frames x kTile
    std::array<double, kTile> median{};
    std::array<double, kTile> low{};
    std::array<double, kTile> high{};
    std::array<double, kTile> weighted{};
    std::array<double, kTile> kept{};
    std::array<double, kTile> keptWeight{};
    std::array<double, kTile> weightTotal{};
    std::array<std::size_t, kTile> present{};  // finite samples per pixel
    std::array<bool, kTile> finite{};
    std::array<bool, kTile> valid{};
    std::array<std::uint32_t, kTile> outside{};  // samples beyond the bounds per pixel
    std::uint64_t rejected = 0;                  // over every combined pixel of the worker
    std::uint64_t first = 0;                     // output index of the tile's first pixel
    std::vector<float> values;
    std::vector<double> weights;
    std::vector<float> scratch;

    explicit Workspace(std::size_t frames) {
        rows.resize(frames * kTile);
        sorted.resize(frames * kTile);
        values.reserve(frames);
        weights.reserve(frames);
        scratch.reserve(frames);
    }
};

// The combination of one index from its finite samples, as combineSamples
// defines it: the road of the methods and stack sizes the tiles do not take.
float combineIndex(const IntegrationPass& pass, Workspace& space, std::uint64_t i) {
    space.values.clear();
    space.weights.clear();
    for (std::size_t k = 0; k < pass.samples.size(); ++k) {
        const float x = pass.samples[k][i];
        if (!std::isfinite(x)) continue;
        space.values.push_back(x);
        space.weights.push_back(pass.weights[k]);
    }
    const std::size_t c = static_cast<std::size_t>(i % pass.channels);
    const CombinedSample combined =
        combineSamples(space.values, space.weights, pass.method, pass.sigmaLow, pass.sigmaHigh, space.scratch,
                       {pass.floorLow[c], pass.floorHigh[c]});
    if (combined.valid && std::isfinite(combined.low) && std::isfinite(combined.high)) {
        for (const float x : space.values) {
            space.rejected += static_cast<double>(x) < combined.low || static_cast<double>(x) > combined.high ? 1 : 0;
        }
    }
    return combined.valid ? combined.value : kNaN;
}

// Sorts every column (one pixel's values across frames) of a frames x kTile block.
VELMORA_TILE_STEP void sortColumns(float* block, const std::vector<Comparator>& network) {
    for (const Comparator c : network) {
        float* __restrict const a = block + c.low * kTile;
        float* __restrict const b = block + c.high * kTile;
        for (std::size_t p = 0; p < kTile; ++p) {
            const float x = a[p];
            const float y = b[p];
            a[p] = std::min(x, y);
            b[p] = std::max(x, y);
        }
    }
}

// The median of every sorted column, by the clip statistics' rule for even counts.
VELMORA_TILE_STEP void columnMedians(const float* sorted, std::size_t n, std::array<double, kTile>& median) {
    const float* const upper = sorted + (n / 2) * kTile;
    if (n % 2 != 0) {
        for (std::size_t p = 0; p < kTile; ++p) median[p] = static_cast<double>(upper[p]);
        return;
    }
    const float* const lower = upper - kTile;
    for (std::size_t p = 0; p < kTile; ++p) {
        median[p] = 0.5 * (static_cast<double>(lower[p]) + static_cast<double>(upper[p]));
    }
}

// Tile pixel p's clip window from its median and `spread` over `count`
// samples, widened to its channel's floor.
[[gnu::always_inline]] inline void setClipWindow(const IntegrationPass& pass, Workspace& space, std::size_t p,
                                                 double spread, std::uint64_t count) noexcept {
    const imaging::ClipStatistics clip =
        imaging::clipBounds(space.median[p], spread, count, pass.sigmaLow, pass.sigmaHigh);
    space.low[p] = clip.low;
    space.high[p] = clip.high;
    space.valid[p] = clip.valid;
    const std::size_t c = static_cast<std::size_t>((space.first + p) % pass.channels);
    widenToFloor(space.median[p], pass.floorLow[c], pass.floorHigh[c], space.low[p], space.high[p]);
}

// The sums every clipped tile pass starts from.
[[gnu::always_inline]] inline void clearClipSums(Workspace& space) noexcept {
    space.weighted.fill(0.0);
    space.kept.fill(0.0);
    space.keptWeight.fill(0.0);
    space.outside.fill(0);
}

// The clipped means of kTile pixels whose every sample is finite, column by
// column with the arithmetic of combineSamples, so each value equals its
// result to the bit: the order statistics do not depend on how the values
// were sorted, and the sums run in frame order.
VELMORA_TILE_KERNEL void combineFullColumns(const IntegrationPass& pass, Workspace& space, float* out,
                                            std::size_t count) {
    const std::size_t n = pass.samples.size();
    float* const rows = space.rows.data();
    float* const sorted = space.sorted.data();
    std::copy(space.rows.begin(), space.rows.end(), space.sorted.begin());
    sortColumns(sorted, pass.network);
    columnMedians(sorted, n, space.median);

    for (std::size_t k = 0; k < n; ++k) {
        const float* __restrict const row = rows + k * kTile;
        float* __restrict const deviation = sorted + k * kTile;
        for (std::size_t p = 0; p < kTile; ++p) {
            deviation[p] = static_cast<float>(std::fabs(static_cast<double>(row[p]) - space.median[p]));
        }
    }
    sortColumns(sorted, pass.network);
    std::array<double, kTile>& mad = space.kept;  // free until the sums
    columnMedians(sorted, n, mad);
    for (std::size_t p = 0; p < kTile; ++p) setClipWindow(pass, space, p, mad[p], n);

    clearClipSums(space);
    const bool winsorized = pass.method == kIntegrateWinsorizedSigmaClip;
    for (std::size_t k = 0; k < n; ++k) {
        const float* const row = rows + k * kTile;
        const double w = pass.weights[k];
        for (std::size_t p = 0; p < kTile; ++p) space.weighted[p] += w * static_cast<double>(row[p]);
        for (std::size_t p = 0; p < kTile; ++p) {
            const auto v = static_cast<double>(row[p]);
            space.outside[p] += v < space.low[p] || v > space.high[p] ? 1U : 0U;
        }
        if (winsorized) {
            for (std::size_t p = 0; p < kTile; ++p) {
                space.kept[p] += w * std::clamp(static_cast<double>(row[p]), space.low[p], space.high[p]);
            }
            continue;
        }
        // Adding +0 for a rejected sample leaves a sum unchanged to the bit.
        for (std::size_t p = 0; p < kTile; ++p) {
            const auto v = static_cast<double>(row[p]);
            const double product = w * v;
            const bool inside = v >= space.low[p] && v <= space.high[p];
            space.keptWeight[p] += inside ? w : 0.0;
            space.kept[p] += inside ? product : 0.0;
        }
    }
    const double weightSum = pass.weightSum;
    for (std::size_t p = 0; p < count; ++p) {
        if (!space.valid[p]) {
            out[p] = kNaN;
            continue;
        }
        space.rejected += space.outside[p];
        const double mean = space.weighted[p] / std::max(weightSum, 0.01);
        double value = 0.0;
        if (winsorized) {
            value = weightSum > 0.0 ? space.kept[p] / weightSum : mean;
        } else {
            value = space.keptWeight[p] > 0.0 ? space.kept[p] / space.keptWeight[p] : mean;
        }
        out[p] = toFloat(value);
    }
}

// The same for a tile where some pixels miss samples: a missing value sorts
// last as +inf, each pixel takes its medians at its own count of finite
// samples, and a missing sample adds +0 to every sum. Below three samples a
// pixel takes the weighted mean, and without any it is NaN, as in
// combineSamples.
VELMORA_TILE_KERNEL void combinePartialColumns(const IntegrationPass& pass, Workspace& space, float* out,
                                               std::size_t count) {
    constexpr float kMissing = std::numeric_limits<float>::infinity();
    const std::size_t n = pass.samples.size();
    const float* const rows = space.rows.data();
    float* const sorted = space.sorted.data();
    space.present.fill(0);
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t p = 0; p < kTile; ++p) {
            const float v = rows[k * kTile + p];
            const bool finite = std::isfinite(v);
            sorted[k * kTile + p] = finite ? v : kMissing;
            space.present[p] += finite ? 1 : 0;
        }
    }
    const auto columnMedian = [&](std::size_t p) {
        const std::size_t m = space.present[p];
        const double upper = static_cast<double>(sorted[(m / 2) * kTile + p]);
        return m % 2 != 0 ? upper : 0.5 * (static_cast<double>(sorted[(m / 2 - 1) * kTile + p]) + upper);
    };
    sortColumns(sorted, pass.network);
    for (std::size_t p = 0; p < kTile; ++p) space.median[p] = space.present[p] > 0 ? columnMedian(p) : 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t p = 0; p < kTile; ++p) {
            const float v = rows[k * kTile + p];
            sorted[k * kTile + p] = std::isfinite(v)
                                        ? static_cast<float>(std::fabs(static_cast<double>(v) - space.median[p]))
                                        : kMissing;
        }
    }
    sortColumns(sorted, pass.network);
    for (std::size_t p = 0; p < kTile; ++p) {
        space.valid[p] = false;
        space.low[p] = 0.0;
        space.high[p] = 0.0;
        if (space.present[p] < 3) continue;
        setClipWindow(pass, space, p, columnMedian(p), space.present[p]);
    }

    clearClipSums(space);
    space.weightTotal.fill(0.0);
    const bool winsorized = pass.method == kIntegrateWinsorizedSigmaClip;
    for (std::size_t k = 0; k < n; ++k) {
        const float* const row = rows + k * kTile;
        const double w = pass.weights[k];
        for (std::size_t p = 0; p < kTile; ++p) {
            const auto v = static_cast<double>(row[p]);
            const bool finite = std::isfinite(row[p]);
            const double product = w * v;
            space.weighted[p] += finite ? product : 0.0;
            space.weightTotal[p] += finite ? w : 0.0;
            space.outside[p] += finite && (v < space.low[p] || v > space.high[p]) ? 1U : 0U;
            if (winsorized) {
                const double clamped = w * std::clamp(v, space.low[p], space.high[p]);
                space.kept[p] += finite ? clamped : 0.0;
            } else {
                // Never true for a missing sample: the bounds are finite.
                const bool inside = finite && v >= space.low[p] && v <= space.high[p];
                space.keptWeight[p] += inside ? w : 0.0;
                space.kept[p] += inside ? product : 0.0;
            }
        }
    }
    for (std::size_t p = 0; p < count; ++p) {
        const std::size_t m = space.present[p];
        if (m == 0 || (m >= 3 && !space.valid[p])) {
            out[p] = kNaN;
            continue;
        }
        const double weightSum = space.weightTotal[p];
        const double mean = space.weighted[p] / std::max(weightSum, 0.01);
        double value = mean;
        if (m >= 3) space.rejected += space.outside[p];
        if (m >= 3 && winsorized) {
            value = weightSum > 0.0 ? space.kept[p] / weightSum : mean;
        } else if (m >= 3) {
            value = space.keptWeight[p] > 0.0 ? space.kept[p] / space.keptWeight[p] : mean;
        }
        out[p] = toFloat(value);
    }
}

#ifdef VELMORA_TILE_BY_HAND
bool hasAvx2() {
    static const bool present = __builtin_cpu_supports("avx2") != 0;
    return present;
}

__attribute__((target("avx2"))) void combineFullColumnsAvx2(const IntegrationPass& pass, Workspace& space, float* out,
                                                             std::size_t count) {
    combineFullColumns(pass, space, out, count);
}

void combineFullColumnsBaseline(const IntegrationPass& pass, Workspace& space, float* out, std::size_t count) {
    combineFullColumns(pass, space, out, count);
}

__attribute__((target("avx2"))) void combinePartialColumnsAvx2(const IntegrationPass& pass, Workspace& space,
                                                                float* out, std::size_t count) {
    combinePartialColumns(pass, space, out, count);
}

void combinePartialColumnsBaseline(const IntegrationPass& pass, Workspace& space, float* out, std::size_t count) {
    combinePartialColumns(pass, space, out, count);
}
#endif

// Combines output indexes [first, first + count), count <= kTile.
void combineTile(const IntegrationPass& pass, Workspace& space, std::uint64_t first, std::size_t count) {
    const std::size_t n = pass.samples.size();
    space.first = first;
    space.finite.fill(true);
    for (std::size_t k = 0; k < n; ++k) {
        float* const row = space.rows.data() + k * kTile;
        std::copy(pass.samples[k] + first, pass.samples[k] + first + count, row);
        std::fill(row + count, row + kTile, 0.0F);
        for (std::size_t p = 0; p < kTile; ++p) space.finite[p] = space.finite[p] && std::isfinite(row[p]);
    }
    float* const out = pass.output + first;
    const auto complete = static_cast<std::size_t>(
        std::count(space.finite.begin(), space.finite.begin() + static_cast<std::ptrdiff_t>(count), true));
#ifdef VELMORA_TILE_BY_HAND
    if (complete == count) {
        (hasAvx2() ? combineFullColumnsAvx2 : combineFullColumnsBaseline)(pass, space, out, count);
    } else {
        (hasAvx2() ? combinePartialColumnsAvx2 : combinePartialColumnsBaseline)(pass, space, out, count);
    }
#else
    if (complete == count) {
        combineFullColumns(pass, space, out, count);
    } else {
        combinePartialColumns(pass, space, out, count);
    }
#endif
}

// A Light's noise in one channel: the MAD of differences of samples two
// columns apart, over a subsample of rows, scaled to a standard deviation.
// Differences ignore gradients and most stars; two columns apart, a bilinear
// resampling shares no source pixel, so its smoothing does not hide noise.
double frameNoise(const imaging::ImageBuffer& image, std::uint64_t channel, std::vector<float>& scratch) {
    constexpr std::uint64_t kSampledRows = 64;
    scratch.clear();
    const std::uint64_t width = image.width;
    const std::uint64_t channels = image.channels;
    if (width < 3) return 0.0;
    const std::uint64_t rowStep = std::max<std::uint64_t>(image.height / kSampledRows, 1);
    for (std::uint64_t y = rowStep / 2; y < image.height; y += rowStep) {
        const float* row = image.pixels.data() + y * width * channels + channel;
        for (std::uint64_t x = 0; x + 2 < width; x += 2) {
            const float a = row[x * channels];
            const float b = row[(x + 2) * channels];
            if (std::isfinite(a) && std::isfinite(b)) scratch.push_back(std::fabs(b - a));
        }
    }
    if (scratch.empty()) return 0.0;
    const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    std::nth_element(scratch.begin(), middle, scratch.end());
    return imaging::kMadToSigma * static_cast<double>(*middle) / std::sqrt(2.0);
}

void setNoiseFloors(IntegrationPass& pass, std::span<const imaging::CalibrationFrame> frames,
                    std::uint64_t maxThreads) {
    pass.channels = std::clamp<std::uint64_t>(frames.front().image.channels, 1, 3);
    if (pass.method == kIntegrateAverage || pass.method == kIntegrateMedian) return;
    const std::vector<NoiseFloor> floors = rejectionNoiseFloors(frames, pass.sigmaLow, pass.sigmaHigh, maxThreads);
    for (std::size_t c = 0; c < floors.size() && c < pass.floorLow.size(); ++c) {
        pass.floorLow[c] = floors[c].low;
        pass.floorHigh[c] = floors[c].high;
    }
}

// Combines output indexes [first, last).
void integrateRange(const IntegrationPass& pass, std::uint64_t first, std::uint64_t last) {
    Workspace space(pass.samples.size());
    if (!pass.tiled) {
        for (std::uint64_t i = first; i < last; ++i) {
            if ((i & kCancelPollMask) == 0) throwIfCancelled(*pass.cancel);
            pass.output[i] = combineIndex(pass, space, i);
        }
    } else {
        for (std::uint64_t i = first; i < last; i += kTile) {
            // Ranges start on multiples of kTile, so every multiple of the poll
            // interval begins a tile.
            if ((i & kCancelPollMask) == 0) throwIfCancelled(*pass.cancel);
            combineTile(pass, space, i, static_cast<std::size_t>(std::min<std::uint64_t>(kTile, last - i)));
        }
    }
    pass.rejected->fetch_add(space.rejected, std::memory_order_relaxed);
}

}  // namespace

std::vector<double> lightNoise(const imaging::ImageBuffer& image) {
    std::vector<double> noise(static_cast<std::size_t>(image.channels), 0.0);
    std::vector<float> scratch;
    for (std::uint64_t c = 0; c < image.channels; ++c) noise[c] = frameNoise(image, c, scratch);
    return noise;
}

std::vector<NoiseFloor> noiseFloorsFrom(std::span<const std::vector<double>> noise, double sigmaLow, double sigmaHigh) {
    if (noise.empty()) return {};
    const std::size_t channels = noise.front().size();
    std::vector<NoiseFloor> floors(channels);
    std::vector<double> channelNoise;
    for (std::size_t c = 0; c < channels; ++c) {
        channelNoise.clear();
        for (const std::vector<double>& light : noise) {
            if (light.size() == channels) channelNoise.push_back(light[c]);
        }
        const auto middle = channelNoise.begin() + static_cast<std::ptrdiff_t>(channelNoise.size() / 2);
        std::nth_element(channelNoise.begin(), middle, channelNoise.end());
        floors[c] = {std::max(sigmaLow, kNoiseFloorSigmas) * *middle, std::max(sigmaHigh, kNoiseFloorSigmas) * *middle};
    }
    return floors;
}

std::vector<NoiseFloor> rejectionNoiseFloors(std::span<const imaging::CalibrationFrame> frames, double sigmaLow,
                                             double sigmaHigh, std::uint64_t maxThreads) {
    if (frames.empty()) return {};
    const std::uint64_t channels = frames.front().image.channels;
    std::vector<std::vector<double>> noise(frames.size());
    // Measured on the Lights' threads, one Light each.
    runtime::parallelFor(frames.size(), maxThreads == 0 ? runtime::hardwareThreads() : maxThreads,
                         [&](std::uint64_t k) {
                             if (frames[k].image.channels == channels) noise[k] = lightNoise(frames[k].image);
                         });
    return noiseFloorsFrom(noise, sigmaLow, sigmaHigh);
}

std::int32_t resolveIntegrationMethod(std::int32_t method, std::uint64_t frameCount) noexcept {
    if (method != kIntegrateAutomatic) return method;
    if (frameCount < 3) return kIntegrateAverage;
    // From three Lights on: a winsorized mean keeps an outlier clamped at the
    // bound (a satellite trail at a sigma over the sky at eight Lights), where
    // the clipped mean leaves it out.
    return kIntegrateAverageSigmaClip;
}

double clampRejectionSigma(double sigma) noexcept {
    if (std::isnan(sigma)) return kRejectionSigmaDefault;
    if (sigma <= 0.0) return kRejectionSigmaFloor;
    if (std::isinf(sigma)) return kRejectionSigmaCeiling;
    return sigma;
}

CombinedSample combineSamples(std::span<const float> samples, std::span<const double> weights, std::int32_t method,
                              double sigmaLow, double sigmaHigh) {
    std::vector<float> scratch;
    return combineSamples(samples, weights, method, sigmaLow, sigmaHigh, scratch);
}

CombinedSample combineSamples(std::span<const float> samples, std::span<const double> weights, std::int32_t method,
                              double sigmaLow, double sigmaHigh, std::vector<float>& scratch, NoiseFloor floor) {
    const std::size_t n = samples.size();
    if (n == 0) return {};
    const auto weight = [&](std::size_t i) { return i < weights.size() ? weights[i] : 1.0; };
    constexpr double kInf = std::numeric_limits<double>::infinity();

    if (method == kIntegrateMedian) {
        scratch.assign(samples.begin(), samples.end());
        const float median = medianOfFinite(scratch);
        if (std::isnan(median)) return {};
        return validValue(static_cast<double>(median), -kInf, kInf);
    }

    double weightSum = 0.0;
    double weightedSum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        weightSum += weight(i);
        weightedSum += weight(i) * static_cast<double>(samples[i]);
    }
    const double mean = weightedSum / std::max(weightSum, 0.01);
    if (method == kIntegrateAverage || n < 3) return validValue(mean, -kInf, kInf);

    // The clip statistics reorder and overwrite their buffer; the samples must
    // stay in frame order, paired with their weights.
    scratch.assign(samples.begin(), samples.end());
    const imaging::ClipStatistics clip = imaging::computeClipStatistics(scratch, sigmaLow, sigmaHigh);
    if (!clip.valid) return {};
    double low = clip.low;
    double high = clip.high;
    widenToFloor(clip.median, floor.low, floor.high, low, high);

    if (method == kIntegrateWinsorizedSigmaClip) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += weight(i) * std::clamp(static_cast<double>(samples[i]), low, high);
        return validValue(weightSum > 0.0 ? sum / weightSum : mean, low, high);
    }

    if (method == kIntegrateMedianSigmaClip) {
        scratch.clear();
        for (const float x : samples) {
            const auto v = static_cast<double>(x);
            if (v >= low && v <= high) scratch.push_back(x);
        }
        if (scratch.empty()) scratch.assign(samples.begin(), samples.end());
        return validValue(static_cast<double>(medianOfFinite(scratch)), low, high);
    }

    double keptWeight = 0.0;
    double keptSum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<double>(samples[i]);
        if (v < low || v > high) continue;
        keptWeight += weight(i);
        keptSum += weight(i) * v;
    }
    return validValue(keptWeight > 0.0 ? keptSum / keptWeight : mean, low, high);
}

void throwIfCancelled(const CancelPredicate& cancel) {
    if (cancel && cancel()) throw CancellationRequested{};
}

std::uint64_t chooseIntegrationThreads(std::uint64_t maxWorkerThreads, std::uint64_t memoryBudgetBytes,
                                       std::span<const imaging::CalibrationFrame> frames) {
    const std::uint64_t hardware = runtime::hardwareThreads();
    const std::uint64_t base =
        maxWorkerThreads != 0 ? std::min(hardware, maxWorkerThreads) : std::max<std::uint64_t>(hardware * 3 / 4, 1);
    std::uint64_t largest = 1;
    for (const imaging::CalibrationFrame& frame : frames) largest = std::max(largest, pixelCount(frame.image));
    const std::uint64_t budget = memoryBudgetBytes != 0 ? memoryBudgetBytes : std::uint64_t{2147483648};
    constexpr std::uint64_t kBytesPerPixel = 32;
    constexpr std::uint64_t kBytesPerJob = 33554432;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t cost =
        largest > (kMax - kBytesPerJob) / kBytesPerPixel ? kMax : largest * kBytesPerPixel + kBytesPerJob;
    return std::max<std::uint64_t>(std::min(std::max<std::uint64_t>(budget / cost, 1), base), 1);
}

imaging::ImageBuffer integrate(std::span<const imaging::CalibrationFrame> frames, std::span<const double> weights,
                               const Settings& settings, const CancelPredicate& cancel) {
    throwIfCancelled(cancel);
    validateFrames(frames);

    const imaging::ImageBuffer& first = frames.front().image;
    imaging::ImageBuffer output;
    output.width = first.width;
    output.height = first.height;
    output.channels = first.channels;
    output.metadata = first.metadata;
    output.pixels.resize(first.pixels.size());  // left unwritten: the workers write every sample
    const auto count = static_cast<std::uint64_t>(output.pixels.size());

    IntegrationPass pass;
    pass.samples.reserve(frames.size());
    pass.weights.reserve(frames.size());
    for (std::size_t k = 0; k < frames.size(); ++k) {
        pass.samples.push_back(frames[k].image.pixels.data());
        pass.weights.push_back(effectiveWeight(weights, k));
    }
    for (const double w : pass.weights) pass.weightSum += w;
    pass.method = resolveIntegrationMethod(settings.integrationMethod, frames.size());
    // The median methods select rather than sort, the plain mean needs no
    // order statistics, and below three frames every method is the mean.
    pass.tiled = pass.method != kIntegrateMedianSigmaClip && pass.method != kIntegrateMedian &&
                 pass.method != kIntegrateAverage && frames.size() >= 3 && frames.size() <= kMaxNetworkFrames;
    if (pass.tiled) pass.network = sortingNetwork(frames.size());
    pass.sigmaLow = clampRejectionSigma(settings.sigmaLow);
    pass.sigmaHigh = clampRejectionSigma(settings.sigmaHigh);
    setNoiseFloors(pass, frames, settings.maxThreads);
    pass.cancel = &cancel;
    pass.output = output.pixels.data();
    std::atomic<std::uint64_t> rejected{0};
    pass.rejected = &rejected;

    std::uint64_t workers = 1;
    if (count >= kIntegrationChunk) {
        const std::uint64_t hardware = runtime::hardwareThreads();
        const std::uint64_t limit = settings.maxThreads;
        // Without a limit a quarter of the cores stays free for the host editor.
        workers = limit != 0 ? std::min({hardware, kMaxIntegrationWorkers, limit})
                             : std::clamp<std::uint64_t>(hardware * 3 / 4, 2, kMaxIntegrationWorkers);
        workers = std::min(workers, count);
    }
    if (workers <= 1) {
        integrateRange(pass, 0, count);
    } else {
        // One task per kIntegrationChunk samples at most, each on a thread of
        // its own. Runs of samples are claimed dynamically, so tasks that meet
        // cheap indexes take more of them; every index is computed the same way
        // whichever task takes it, so the output does not depend on the count.
        const std::uint64_t tasks = std::min(workers, runtime::ceilDiv(count, kIntegrationChunk));
        const std::uint64_t claims = runtime::ceilDiv(count, kIntegrationClaim);
        std::atomic<std::uint64_t> next{0};
        runtime::runOnWorkerThreads(
            tasks,
            [&](std::uint64_t, const std::atomic<bool>& stop) {
                runtime::claimSlices(next, claims, stop, [&](std::uint64_t claim) {
                    const std::uint64_t begin = claim * kIntegrationClaim;
                    integrateRange(pass, begin, std::min(begin + kIntegrationClaim, count));
                });
            },
            runtime::CallerRole::waits);
    }

    throwIfCancelled(cancel);
    output.metadata["VLROLE"] = "MASTER_LIGHT";
    output.metadata["VLCOUNT"] = std::to_string(frames.size());
    if (pass.method != kIntegrateMedian && pass.method != kIntegrateAverage)
        output.metadata["VLREJECT"] = std::to_string(rejected.load());
    return output;
}

}  // namespace velmora::stacking
