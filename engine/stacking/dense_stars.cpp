#include "stacking/dense_stars.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "runtime/parallel.h"
#include "runtime/counting.h"
#include "stacking/lane_ops.h"
#include "stacking/frame_statistics.h"

namespace velmora::stacking {

namespace {

constexpr std::uint64_t kRowGrain = 32;
constexpr int kBlurRadius = 15;  // 31 taps, sigma 5
constexpr std::size_t kBlurTaps = 2 * kBlurRadius + 1;
constexpr std::int64_t kBorder = 5;  // candidates keep this far from the edge
constexpr int kMomentRadius = 3;     // 7 x 7 moment window
constexpr std::uint64_t kGridColumns = 20;
constexpr std::uint64_t kGridRows = 16;

// Coordinates in downscaled pixels.
struct DenseStarCandidate {
    double x = 0.0;
    double y = 0.0;
    double snr = 0.0;   // residual peak / noise
    double flux = 0.0;  // sum of the moment weights
    double lambda1 = 0.0;
    double lambda2 = 0.0;
    double peak = 0.0;  // residual at the maximum
};

// Calls body(begin, end) on chunks of kRowGrain rows that the workers claim
// one at a time, so that a worker the machine slows (the registration runs
// detections beside its solves) takes fewer chunks instead of holding up the
// pass. Every row is computed apart, so the result is the same.
template <typename Body>
void forRowChunks(std::uint64_t rows, std::uint64_t maxThreads, const Body& body) {
    const std::uint64_t chunks = runtime::ceilDiv(rows, kRowGrain);
    const std::uint64_t threads = runtime::workerCount({.maxWorkers = maxThreads}, chunks, runtime::hardwareThreads());
    runtime::parallelFor(chunks, threads, [&](std::uint64_t chunk) {
        body(chunk * kRowGrain, std::min(rows, (chunk + 1) * kRowGrain));
    });
}

// Box-filter footprint of every output pixel along one axis: output pixel o
// covers [o*f - 0.5, (o+1)*f - 0.5] in source coordinates, source pixel i
// covers [i - 0.5, i + 0.5], and each source pixel weighs by the overlap.
struct AxisFootprint {
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> end;
    std::vector<std::size_t> offset;  // into weight, per output pixel
    std::vector<double> weight;
};

AxisFootprint buildAxisFootprint(std::uint64_t sourceSize, std::uint64_t outputSize, double factor) {
    AxisFootprint footprint;
    footprint.first.resize(static_cast<std::size_t>(outputSize));
    footprint.end.resize(static_cast<std::size_t>(outputSize));
    footprint.offset.resize(static_cast<std::size_t>(outputSize));
    const double last = static_cast<double>(sourceSize - 1);
    for (std::uint64_t o = 0; o < outputSize; ++o) {
        const double start = static_cast<double>(o) * factor - 0.5;
        const double stop = static_cast<double>(o + 1) * factor - 0.5;
        const auto first = static_cast<std::uint64_t>(std::clamp(std::floor(start + 0.5), 0.0, last));
        const double upper = std::clamp(std::ceil(stop + 0.5), 0.0, static_cast<double>(sourceSize));
        const std::uint64_t end = std::min(std::max(first + 1, static_cast<std::uint64_t>(upper)), sourceSize);
        const auto index = static_cast<std::size_t>(o);
        footprint.first[index] = first;
        footprint.end[index] = end;
        footprint.offset[index] = footprint.weight.size();
        for (std::uint64_t i = first; i < end; ++i) {
            const double centre = static_cast<double>(i);
            footprint.weight.push_back(std::max(std::min(centre + 0.5, stop) - std::max(centre - 0.5, start), 0.0));
        }
    }
    return footprint;
}

// Area-weighted reduction of the frame's luminance to outWidth x outHeight
// (smaller than the frame), into `reduced`; writes every sample.
void downscaleLuminance(const imaging::ImageBuffer& image, std::uint64_t outWidth, std::uint64_t outHeight,
                        double fx, double fy, bool cfa, std::uint64_t maxThreads, imaging::PixelVector& reduced) {
    imaging::resizeForOverwrite(reduced, static_cast<std::size_t>(outWidth * outHeight));
    const std::uint64_t width = image.width;
    const AxisFootprint columns = buildAxisFootprint(image.width, outWidth, fx);
    const AxisFootprint rows = buildAxisFootprint(image.height, outHeight, fy);

    runtime::parallelForRange(
        outHeight, kRowGrain,
        [&](std::uint64_t rowBegin, std::uint64_t rowEnd) {
            std::vector<float> sourceRow(static_cast<std::size_t>(width));
            std::vector<double> sum(static_cast<std::size_t>(outWidth));
            std::vector<double> weightSum(static_cast<std::size_t>(outWidth));
            for (std::uint64_t oy = rowBegin; oy < rowEnd; ++oy) {
                std::fill(sum.begin(), sum.end(), 0.0);
                std::fill(weightSum.begin(), weightSum.end(), 0.0);
                const auto rowIndex = static_cast<std::size_t>(oy);
                for (std::uint64_t sy = rows.first[rowIndex]; sy < rows.end[rowIndex]; ++sy) {
                    const double wy =
                        rows.weight[rows.offset[rowIndex] + static_cast<std::size_t>(sy - rows.first[rowIndex])];
                    if (wy <= 0.0) continue;
                    for (std::uint64_t sx = 0; sx < width; ++sx) {
                        sourceRow[static_cast<std::size_t>(sx)] = cfaLuminanceAt(image, sy * width + sx, cfa);
                    }
                    for (std::size_t ox = 0; ox < static_cast<std::size_t>(outWidth); ++ox) {
                        const double* wx = columns.weight.data() + columns.offset[ox];
                        for (std::uint64_t sx = columns.first[ox]; sx < columns.end[ox]; ++sx, ++wx) {
                            const double weight = *wx * wy;
                            const float v = sourceRow[static_cast<std::size_t>(sx)];
                            if (weight <= 0.0 || !std::isfinite(v)) continue;
                            sum[ox] += weight * static_cast<double>(v);
                            weightSum[ox] += weight;
                        }
                    }
                }
                float* out = reduced.data() + oy * outWidth;
                for (std::size_t ox = 0; ox < static_cast<std::size_t>(outWidth); ++ox) {
                    out[ox] = weightSum[ox] > 0.0 ? static_cast<float>(sum[ox] / weightSum[ox]) : 0.0F;
                }
            }
        },
        maxThreads);
}

std::array<float, kBlurTaps> gaussianTaps() {
    std::array<double, kBlurTaps> raw{};
    double total = 0.0;
    for (int k = -kBlurRadius; k <= kBlurRadius; ++k) {
        const double kk = static_cast<double>(k);
        raw[static_cast<std::size_t>(k + kBlurRadius)] = std::exp(kk * (-0.5) * kk / 25.0);
        total += raw[static_cast<std::size_t>(k + kBlurRadius)];
    }
    std::array<float, kBlurTaps> taps{};
    for (std::size_t i = 0; i < kBlurTaps; ++i) taps[i] = static_cast<float>(raw[i] / total);
    return taps;
}

#if defined(__SSE2__) || defined(_M_X64)
#define VELMORA_DENSE_SSE2 1
namespace sse2 {
struct Lanes {
    using Floats = __m128;
    using Doubles = __m128d;
    static constexpr std::size_t kFloats = 4;
    VELMORA_LANE_DOUBLE_OPS(, _mm_)
    VELMORA_LANE_FLOAT_OPS(, _mm_)
    static Doubles low(Floats v) noexcept { return _mm_cvtps_pd(v); }
    static Doubles high(Floats v) noexcept { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
    static Floats join(Doubles lo, Doubles hi) noexcept { return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)); }
};
#include "stacking/convolve_taps_kernel.h"
}  // namespace sse2
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#define VELMORA_DENSE_AVX 1
VELMORA_TARGET_BEGIN("avx")
namespace avx {
struct Lanes {
    using Floats = __m256;
    using Doubles = __m256d;
    static constexpr std::size_t kFloats = 8;
    VELMORA_LANE_DOUBLE_OPS(, _mm256_)
    VELMORA_LANE_FLOAT_OPS(, _mm256_)
    static Doubles low(Floats v) noexcept { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
    static Doubles high(Floats v) noexcept { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
    static Floats join(Doubles lo, Doubles hi) noexcept {
        return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    }
};
#include "stacking/convolve_taps_kernel.h"
}  // namespace avx
VELMORA_TARGET_END

// GCC 12's own AVX-512 conversion intrinsics leave a register deliberately
// unset and then warn about it where they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
VELMORA_TARGET_BEGIN("avx512f")
namespace avx512 {
// AVX512F alone, no DQ: the halves move as doubles.
struct Lanes {
    using Floats = __m512;
    using Doubles = __m512d;
    static constexpr std::size_t kFloats = 16;
    VELMORA_LANE_DOUBLE_OPS(, _mm512_)
    VELMORA_LANE_FLOAT_OPS(, _mm512_)
    static Doubles low(Floats v) noexcept { return _mm512_cvtps_pd(_mm512_castps512_ps256(v)); }
    static Doubles high(Floats v) noexcept {
        return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    }
    static Floats join(Doubles lo, Doubles hi) noexcept {
        return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo))),
                                                   _mm256_castps_pd(_mm512_cvtpd_ps(hi)), 1));
    }
};
#include "stacking/convolve_taps_kernel.h"
}  // namespace avx512
VELMORA_TARGET_END
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool hasAvx() noexcept {
    static const bool present = __builtin_cpu_supports("avx") != 0;
    return present;
}

bool hasAvx512() noexcept {
    static const bool present = __builtin_cpu_supports("avx512f") != 0;
    return present;
}
#endif

// out[x] = float(sum over k, in tap order, of double(taps[k] * rows[k][x])),
// or out[x] -= that with `subtract`. Products are rounded to float and summed
// in double exactly as the scalar form does, so every lane gives the scalar
// bits. The widest registers the processor has go first, narrower ones take
// what is left.
void convolveTaps(const std::array<const float*, kBlurTaps>& rows, const std::array<float, kBlurTaps>& taps,
                  std::size_t count, float* out, bool subtract) {
    std::size_t x = 0;
#if defined(VELMORA_DENSE_AVX)
    if (hasAvx512()) x = avx512::convolveTapsWide(rows, taps, x, count, out, subtract);
    if (hasAvx()) x = avx::convolveTapsWide(rows, taps, x, count, out, subtract);
#endif
#if defined(VELMORA_DENSE_SSE2)
    x = sse2::convolveTapsWide(rows, taps, x, count, out, subtract);
#endif
    for (; x < count; ++x) {
        double sum = 0.0;
        for (std::size_t k = 0; k < kBlurTaps; ++k) sum += static_cast<double>(taps[k] * rows[k][x]);
        out[x] = subtract ? out[x] - static_cast<float>(sum) : static_cast<float>(sum);
    }
}

// The Gaussian blur of one row along x, into `out`. The row stands in the
// middle of `padded` (width + 2 kBlurRadius samples); its ends are repeated
// into the margins here.
void blurRowAlongX(std::vector<float>& padded, const std::array<float, kBlurTaps>& taps, std::uint64_t width,
                   float* out) {
    const float* line = padded.data() + kBlurRadius;
    std::fill(padded.begin(), padded.begin() + kBlurRadius, line[0]);
    std::fill(padded.end() - kBlurRadius, padded.end(), line[width - 1]);
    std::array<const float*, kBlurTaps> taken{};
    for (std::size_t k = 0; k < kBlurTaps; ++k) taken[k] = padded.data() + k;
    convolveTaps(taken, taps, static_cast<std::size_t>(width), out, false);
}

// Rows [begin, end) of `out` less the blur down the x-blurred rows in
// `horizontal`, which holds rows from `first` on; rows past the frame's
// edges repeat its first or last row.
void subtractBlurDown(const float* horizontal, std::uint64_t first, std::uint64_t width, std::uint64_t height,
                      const std::array<float, kBlurTaps>& taps, std::uint64_t begin, std::uint64_t end, float* out) {
    const auto lastRow = static_cast<std::int64_t>(height) - 1;
    std::array<const float*, kBlurTaps> rows{};
    for (std::uint64_t y = begin; y < end; ++y) {
        for (std::size_t k = 0; k < kBlurTaps; ++k) {
            const std::int64_t sourceRow = std::clamp<std::int64_t>(
                static_cast<std::int64_t>(y) + static_cast<std::int64_t>(k) - kBlurRadius, 0, lastRow);
            rows[k] = horizontal + (static_cast<std::uint64_t>(sourceRow) - first) * width;
        }
        convolveTaps(rows, taps, static_cast<std::size_t>(width), out + y * width, true);
    }
}

// In place: image -= its Gaussian blur (sigma 5, border pixels repeated).
// Products are formed in float, sums in double, taps in order. `horizontal`
// is scratch; the first pass writes every sample of it.
void subtractGaussianBlur(imaging::PixelVector& image, std::uint64_t width, std::uint64_t height,
                          std::uint64_t maxThreads, imaging::PixelVector& horizontal) {
    const std::array<float, kBlurTaps> taps = gaussianTaps();
    imaging::resizeForOverwrite(horizontal, image.size());

    forRowChunks(height, maxThreads, [&](std::uint64_t rowBegin, std::uint64_t rowEnd) {
        std::vector<float> padded(static_cast<std::size_t>(width) + 2 * kBlurRadius);
        for (std::uint64_t y = rowBegin; y < rowEnd; ++y) {
            const float* row = image.data() + y * width;
            std::copy(row, row + width, padded.begin() + kBlurRadius);
            blurRowAlongX(padded, taps, width, horizontal.data() + y * width);
        }
    });

    forRowChunks(height, maxThreads, [&](std::uint64_t rowBegin, std::uint64_t rowEnd) {
        subtractBlurDown(horizontal.data(), 0, width, height, taps, rowBegin, rowEnd, image.data());
    });
}

constexpr std::uint64_t kBandRows = 128;

// The frame's luminance at full size, a non-finite sample as 0, less its
// Gaussian blur, into `residual`: what the reduction (whose footprints are
// then single pixels at weight 1: 0.0 + v, down to the sign of a zero) and
// subtractGaussianBlur give, the same sums in the same order, so the same
// bits. Each band of rows blurs its rows and the kBlurRadius beyond either
// edge along x into a buffer of its worker's, then down: no frame-sized
// scratch plane is written and read back. Bands are claimed one at a time.
// A cancel leaves the bands not yet claimed unfilled: the caller asks again
// and drops the residual.
void luminanceLessBlur(const imaging::ImageBuffer& image, bool cfa, std::uint64_t maxThreads,
                       imaging::PixelVector& residual, const std::function<bool()>& cancelled) {
    const std::uint64_t width = image.width;
    const std::uint64_t height = image.height;
    imaging::resizeForOverwrite(residual, static_cast<std::size_t>(width * height));
    const std::array<float, kBlurTaps> taps = gaussianTaps();
    const bool plain = image.channels == 1 && !cfa;
    const std::uint64_t bands = runtime::ceilDiv(height, kBandRows);
    const std::uint64_t threads =
        runtime::workerCount({.maxWorkers = maxThreads}, bands, runtime::hardwareThreads(), bands);
    std::atomic<std::uint64_t> nextBand{0};
    runtime::runOnWorkerThreads(threads, [&](std::uint64_t, const std::atomic<bool>& stop) {
        std::vector<float> padded(static_cast<std::size_t>(width) + 2 * kBlurRadius);
        std::vector<float> horizontal;
        horizontal.reserve(static_cast<std::size_t>((kBandRows + 2 * kBlurRadius) * width));
        float* line = padded.data() + kBlurRadius;
        runtime::claimSlices(nextBand, bands, stop, [&](std::uint64_t band) {
            if (cancelled()) return;
            const std::uint64_t begin = band * kBandRows;
            const std::uint64_t end = std::min(height, begin + kBandRows);
            const std::uint64_t first = begin > kBlurRadius ? begin - kBlurRadius : 0;
            const std::uint64_t last = std::min(height, end + kBlurRadius);
            horizontal.resize(static_cast<std::size_t>((last - first) * width));
            for (std::uint64_t y = first; y < last; ++y) {
                for (std::uint64_t x = 0; x < width; ++x) {
                    const std::uint64_t i = y * width + x;
                    const float v = plain ? image.pixels[static_cast<std::size_t>(i)] : cfaLuminanceAt(image, i, cfa);
                    line[x] = std::isfinite(v) ? static_cast<float>(0.0 + static_cast<double>(v)) : 0.0F;
                }
                blurRowAlongX(padded, taps, width, horizontal.data() + (y - first) * width);
                if (y >= begin && y < end) std::copy(line, line + width, residual.data() + y * width);
            }
            subtractBlurDown(horizontal.data(), first, width, height, taps, begin, end, residual.data());
        });
    });
}

constexpr std::uint64_t kSelectGrain = 65536;
constexpr std::size_t kKeyBuckets = 65536;

// Unsigned keys in the order of the float values (-0 just below +0).
std::uint32_t orderKey(float value) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return (bits & 0x80000000U) != 0 ? ~bits : (bits | 0x80000000U);
}

struct ResidualLevels {
    double median = 0.0;
    double noise = 1e-12;
    double p98 = 0.0;
};

// Median, robust noise and 98th percentile of the residual on a 4-pixel lattice.
// Only order statistics are taken, so the order the samples are gathered in
// does not show in the levels.
ResidualLevels measureResidual(const imaging::PixelVector& residual, std::uint64_t width, std::uint64_t height,
                               std::uint64_t maxThreads) {
    const std::uint64_t latticeRows = (height + 3) / 4;
    const std::uint64_t latticeColumns = (width + 3) / 4;
    std::vector<float> samples(static_cast<std::size_t>(latticeRows * latticeColumns));
    std::vector<std::size_t> kept(static_cast<std::size_t>(latticeRows));
    runtime::parallelForRange(
        latticeRows, kRowGrain,
        [&](std::uint64_t rowBegin, std::uint64_t rowEnd) {
            for (std::uint64_t r = rowBegin; r < rowEnd; ++r) {
                const float* row = residual.data() + 4 * r * width;
                float* out = samples.data() + r * latticeColumns;
                std::size_t count = 0;
                for (std::uint64_t x = 0; x < width; x += 4) {
                    if (std::isfinite(row[x])) out[count++] = row[x];
                }
                kept[static_cast<std::size_t>(r)] = count;
            }
        },
        maxThreads);
    std::size_t n = 0;  // close the gaps left by non-finite samples
    for (std::uint64_t r = 0; r < latticeRows; ++r) {
        const float* from = samples.data() + r * latticeColumns;
        if (samples.data() + n != from) std::copy(from, from + kept[static_cast<std::size_t>(r)], samples.data() + n);
        n += kept[static_cast<std::size_t>(r)];
    }
    samples.resize(n);
    ResidualLevels levels;
    if (samples.empty()) return levels;
    const std::size_t medianIndex = n / 2;
    const std::size_t p98Index = std::min(n * 98 / 100, n - 1);
    std::array<float, 2> picked = selectTwoRanks(samples, {medianIndex, p98Index}, maxThreads);
    if (picked[0] == 0.0F || picked[1] == 0.0F) {
        // A zero may have either sign here; the selection below settles it as it always has.
        const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(medianIndex);
        std::nth_element(samples.begin(), middle, samples.end());
        picked[0] = *middle;
        if (p98Index > medianIndex) {
            std::nth_element(middle + 1, samples.begin() + static_cast<std::ptrdiff_t>(p98Index), samples.end());
        }
        picked[1] = samples[p98Index];
    }
    const float median = picked[0];
    levels.p98 = static_cast<double>(picked[1]);
    levels.median = static_cast<double>(median);
    runtime::parallelForRange(
        n, kSelectGrain,
        [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t i = begin; i < end; ++i) samples[i] = std::fabs(samples[i] - median);
        },
        maxThreads);
    std::erase_if(samples, [](float v) { return !std::isfinite(v); });
    float deviation = std::numeric_limits<float>::quiet_NaN();
    if (!samples.empty()) {
        // The median as medianOfFinite takes it: the mean of the two middle values of an even count.
        const std::size_t m = samples.size();
        const std::array<float, 2> middle = selectTwoRanks(samples, {m % 2 == 1 ? m / 2 : m / 2 - 1, m / 2}, maxThreads);
        const float sum = middle[0] + middle[1];
        deviation = m % 2 == 1          ? middle[1]
                    : std::isfinite(sum) ? sum * 0.5F
                                         : middle[0] * 0.5F + middle[1] * 0.5F;
    }
    levels.noise = std::isnan(deviation) ? 1e-12 : std::max(static_cast<double>(deviation) * 1.4826, 1e-12);
    return levels;
}

// A satellite or aircraft streak a few pixels wide passes the moment tests in
// a 7 x 7 window and yields a maximum every few pixels along its length, each
// brighter than most stars: one streak can push every star out of the budget.
// Its residual stays at the peak's level far along the streak, where a star's
// (or a short trailed star's) has fallen to the sky. Directions 11.25 degrees
// apart with a 3 x 3 maximum at each sample keep a streak 3 px wide inside the
// samples out to 12 px; samples outside the image are skipped.
constexpr int kStreakDirections = 16;
constexpr int kStreakFirstStep = 4;
constexpr int kStreakLastStep = 12;

bool liesOnStreak(const imaging::PixelVector& residual, std::int64_t w, std::int64_t h, std::int64_t x, std::int64_t y,
                  float v) {
    const float half = 0.5F * v;
    const auto near = [&](double px, double py, bool& inside) {
        const auto cx = static_cast<std::int64_t>(std::lround(px));
        const auto cy = static_cast<std::int64_t>(std::lround(py));
        inside = cx >= 1 && cy >= 1 && cx < w - 1 && cy < h - 1;
        float best = -std::numeric_limits<float>::infinity();
        if (!inside) return best;
        for (std::int64_t dy = -1; dy <= 1; ++dy)
            for (std::int64_t dx = -1; dx <= 1; ++dx)
                best = std::max(best, residual[static_cast<std::size_t>((cy + dy) * w + cx + dx)]);
        return best;
    };
    const double pi = std::acos(-1.0);
    for (int k = 0; k < kStreakDirections; ++k) {
        const double angle = pi * k / kStreakDirections;
        const double ux = std::cos(angle), uy = std::sin(angle);
        bool ridge = true;
        for (const double side : {-1.0, 1.0}) {
            int inside = 0;
            for (int d = kStreakFirstStep; d <= kStreakLastStep && ridge; d += 2) {
                bool in = false;
                const float sample = near(static_cast<double>(x) + side * d * ux, static_cast<double>(y) + side * d * uy, in);
                if (!in) continue;
                ++inside;
                ridge = sample >= half;
            }
            ridge = ridge && inside >= 1;
            if (!ridge) break;
        }
        if (ridge) return true;
    }
    return false;
}

// Local maxima above the threshold, at least kBorder pixels inside, that pass
// the moment tests (centred within 1.6 px, not too elongated, not too wide)
// and do not lie on a streak.
void findCandidateRows(const imaging::PixelVector& residual, std::uint64_t width, std::uint64_t height,
                       std::int64_t rowBegin, std::int64_t rowEnd, double threshold, double noise,
                       std::vector<DenseStarCandidate>& candidates) {
    const auto w = static_cast<std::int64_t>(width);
    const auto h = static_cast<std::int64_t>(height);
    const auto at = [&](std::int64_t x, std::int64_t y) { return residual[static_cast<std::size_t>(y * w + x)]; };
    const double floorLevel = 0.25 * noise;
    for (std::int64_t y = rowBegin; y < rowEnd; ++y) {
        for (std::int64_t x = kBorder; x < w - kBorder; ++x) {
            const float v = at(x, y);
            if (!(static_cast<double>(v) > threshold)) continue;
            bool isMaximum = true;
            for (std::int64_t dy = -1; dy <= 1 && isMaximum; ++dy) {
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    if ((dx != 0 || dy != 0) && at(x + dx, y + dy) > v) {
                        isMaximum = false;
                        break;
                    }
                }
            }
            if (!isMaximum) continue;

            double s = 0.0;
            double sx = 0.0;
            double sy = 0.0;
            std::array<double, (2 * kMomentRadius + 1) * (2 * kMomentRadius + 1)> weights{};
            std::size_t slot = 0;
            for (int dy = -kMomentRadius; dy <= kMomentRadius; ++dy) {
                for (int dx = -kMomentRadius; dx <= kMomentRadius; ++dx, ++slot) {
                    const double weight = std::max(static_cast<double>(at(x + dx, y + dy)) - floorLevel, 0.0);
                    weights[slot] = weight;
                    s += weight;
                    sx += weight * dx;
                    sy += weight * dy;
                }
            }
            if (!(s > 0.0)) continue;
            const double mx = sx / s;
            const double my = sy / s;
            if (std::fabs(mx) > 1.6 || std::fabs(my) > 1.6) continue;
            double a = 0.0;
            double b = 0.0;
            double c = 0.0;
            slot = 0;
            for (int dy = -kMomentRadius; dy <= kMomentRadius; ++dy) {
                for (int dx = -kMomentRadius; dx <= kMomentRadius; ++dx, ++slot) {
                    const double ex = dx - mx;
                    const double ey = dy - my;
                    a += weights[slot] * ex * ex;
                    c += weights[slot] * ey * ey;
                    b += weights[slot] * ex * ey;
                }
            }
            a /= s;
            b /= s;
            c /= s;
            const double trace = a + c;
            const double det = std::max(a * c - b * b, 0.0);
            const double root = std::sqrt(std::max(trace * trace - 4.0 * det, 0.0));
            const double lambda1 = std::max((trace + root) / 2.0, 1e-6);
            const double lambda2 = std::max((trace - root) / 2.0, 1e-6);
            if (std::sqrt(lambda1 / lambda2) > 3.5 || trace > 14.0) continue;
            if (liesOnStreak(residual, w, h, x, y, v)) continue;
            candidates.push_back({static_cast<double>(x) + mx, static_cast<double>(y) + my,
                                  static_cast<double>(v) / noise, s, lambda1, lambda2, static_cast<double>(v)});
        }
    }
}

// Candidates in row-major order: bands of rows are searched apart and joined
// in band order, so the list does not depend on the thread count.
std::vector<DenseStarCandidate> findCandidates(const imaging::PixelVector& residual, std::uint64_t width,
                                               std::uint64_t height, double threshold, double noise,
                                               std::uint64_t maxThreads) {
    const std::uint64_t rows = height - 2 * static_cast<std::uint64_t>(kBorder);
    const std::uint64_t bands = runtime::ceilDiv(rows, kRowGrain);
    std::vector<std::vector<DenseStarCandidate>> found(static_cast<std::size_t>(bands));
    forRowChunks(rows, maxThreads, [&](std::uint64_t rowBegin, std::uint64_t rowEnd) {
        findCandidateRows(residual, width, height, static_cast<std::int64_t>(rowBegin) + kBorder,
                          static_cast<std::int64_t>(rowEnd) + kBorder, threshold, noise,
                          found[static_cast<std::size_t>(rowBegin / kRowGrain)]);
    });
    std::vector<DenseStarCandidate> candidates;
    for (std::vector<DenseStarCandidate>& band : found) candidates.insert(candidates.end(), band.begin(), band.end());
    return candidates;
}

std::uint64_t gridCell(double coordinate, std::uint64_t size, std::uint64_t cells) {
    const double cell = std::floor(coordinate / static_cast<double>(size) * static_cast<double>(cells));
    return static_cast<std::uint64_t>(std::clamp(std::isnan(cell) ? 0.0 : cell, 0.0, static_cast<double>(cells - 1)));
}

// Up to `target` candidates, at most `quota` per grid cell on the first pass,
// then the rest in candidate order.
std::vector<std::size_t> selectSpread(const std::vector<DenseStarCandidate>& candidates, std::uint64_t maxStars,
                                      std::uint64_t width, std::uint64_t height) {
    const std::uint64_t target = std::min<std::uint64_t>(candidates.size(), maxStars);
    const std::uint64_t cellCount = kGridColumns * kGridRows;
    const std::uint64_t quota = std::max<std::uint64_t>(1, runtime::ceilDiv(target, cellCount));
    std::vector<std::uint64_t> perCell(static_cast<std::size_t>(cellCount), 0);
    std::vector<bool> taken(candidates.size(), false);
    std::vector<std::size_t> selected;
    selected.reserve(static_cast<std::size_t>(target));
    for (std::size_t i = 0; i < candidates.size() && selected.size() < target; ++i) {
        const std::uint64_t cell = gridCell(candidates[i].y, height, kGridRows) * kGridColumns +
                                   gridCell(candidates[i].x, width, kGridColumns);
        if (perCell[static_cast<std::size_t>(cell)] >= quota) continue;
        ++perCell[static_cast<std::size_t>(cell)];
        taken[i] = true;
        selected.push_back(i);
    }
    for (std::size_t i = 0; i < candidates.size() && selected.size() < target; ++i) {
        if (!taken[i]) selected.push_back(i);
    }
    // Candidate order: the second pass appended out of it.
    std::sort(selected.begin(), selected.end());
    return selected;
}

}  // namespace

namespace {

// Without `keepWorkspace` each buffer is released as soon as it is no longer
// needed, as a one-off detection should.
void detectInto(AnalysisCatalog& catalog, const imaging::ImageBuffer& image, bool cfa, std::uint64_t maxStars,
                std::uint64_t maxDimension, std::uint64_t maxThreads, DenseStarWorkspace& workspace,
                bool keepWorkspace, const CancelPredicate& cancel) {
    catalog = AnalysisCatalog{};
    const auto cancelled = [&cancel] { return cancel && cancel(); };
    const auto started = std::chrono::steady_clock::now();
    if (!image.isValid() || maxStars == 0 || maxDimension == 0) return;

    const double longSide = static_cast<double>(std::max(image.width, image.height));
    const double scale = std::min(1.0, static_cast<double>(maxDimension) / longSide);
    const auto reducedSize = [scale](std::uint64_t size) {
        const double scaled = std::clamp(std::round(static_cast<double>(size) * scale), 1.0, static_cast<double>(size));
        return static_cast<std::uint64_t>(scaled);
    };
    const std::uint64_t dw = reducedSize(image.width);
    const std::uint64_t dh = reducedSize(image.height);
    const double fx = static_cast<double>(image.width) / static_cast<double>(dw);
    const double fy = static_cast<double>(image.height) / static_cast<double>(dh);

    imaging::PixelVector& residual = workspace.residual;
    if (dw == image.width && dh == image.height) {
        luminanceLessBlur(image, cfa, maxThreads, residual, cancelled);
    } else {
        downscaleLuminance(image, dw, dh, fx, fy, cfa, maxThreads, residual);
        if (cancelled()) return;
        subtractGaussianBlur(residual, dw, dh, maxThreads, workspace.scratch);
        if (!keepWorkspace) workspace.scratch = imaging::PixelVector{};
    }
    if (cancelled()) return;
    const ResidualLevels levels = measureResidual(residual, dw, dh, maxThreads);
    if (cancelled()) return;
    const double threshold = std::max(std::min(levels.p98, levels.median + 12.0 * levels.noise), 3.2 * levels.noise);

    std::vector<DenseStarCandidate> candidates;
    if (dw > 10 && dh > 10) candidates = findCandidates(residual, dw, dh, threshold, levels.noise, maxThreads);
    if (!keepWorkspace) residual = imaging::PixelVector{};
    if (cancelled()) return;

    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const DenseStarCandidate& lhs, const DenseStarCandidate& rhs) {
                         if (lhs.snr != rhs.snr) return lhs.snr > rhs.snr;
                         if (lhs.x != rhs.x) return lhs.x < rhs.x;
                         return lhs.y < rhs.y;
                     });
    const std::uint64_t kept = maxStars > std::numeric_limits<std::uint64_t>::max() / 3 ? maxStars : 3 * maxStars;
    if (candidates.size() > kept) candidates.resize(static_cast<std::size_t>(kept));

    const std::vector<std::size_t> selected = selectSpread(candidates, maxStars, dw, dh);
    catalog.stars.reserve(selected.size());
    std::vector<double> widths;
    std::vector<double> ellipticities;
    std::vector<double> snrs;
    std::vector<double> fluxes;
    widths.reserve(selected.size());
    ellipticities.reserve(selected.size());
    snrs.reserve(selected.size());
    fluxes.reserve(selected.size());
    for (const std::size_t index : selected) {
        const DenseStarCandidate& candidate = candidates[index];
        stardetection::StarRecord star;
        star.id = catalog.stars.size() + 1;
        star.x = (candidate.x + 0.5) * fx - 0.5;
        star.y = (candidate.y + 0.5) * fy - 0.5;
        star.majorAxis = star.radiusMajor = std::sqrt(candidate.lambda1) * fx;
        star.minorAxis = star.radiusMinor = std::sqrt(candidate.lambda2) * fy;
        star.angle = star.footprintAngle = 0.0;
        star.ellipticity = 1.0 - std::sqrt(candidate.lambda2 / candidate.lambda1);
        star.edgeSoftness = 0.6;
        star.peak = candidate.peak;
        star.flux = candidate.flux;
        star.background = 0.0;
        star.snr = candidate.snr;
        star.confidence = std::clamp(candidate.snr / 100.0, 0.0, 1.0);
        star.sizeClass = 0;
        star.clusterId = -1;
        widths.push_back(0.5 * 2.354820045 * std::sqrt(std::max(star.majorAxis * star.minorAxis, 0.01)));
        ellipticities.push_back(star.ellipticity);
        snrs.push_back(star.snr);
        fluxes.push_back(star.flux);
        catalog.stars.push_back(std::move(star));
    }
    catalog.fwhm = medianOfDoubles(std::move(widths));
    catalog.eccentricity = medianOfDoubles(std::move(ellipticities));
    catalog.snr = medianOfDoubles(std::move(snrs));
    catalog.flux = medianOfDoubles(std::move(fluxes));
    catalog.background = levels.median;
    catalog.noise = levels.noise;
    catalog.elapsedMs = runtime::elapsedMs(started);
}

}  // namespace

// A histogram of the keys' leading 16 bits (built in slices side by side)
// tells which bucket holds each rank, and only those buckets are selected from.
std::array<float, 2> selectTwoRanks(const std::vector<float>& values, std::array<std::size_t, 2> ranks,
                                 std::uint64_t maxThreads) {
    const std::uint64_t n = values.size();
    const std::uint64_t slices = std::max<std::uint64_t>(
        runtime::rangeSliceCount(n, kSelectGrain, maxThreads, runtime::hardwareThreads()), 1);
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(slices) * kKeyBuckets, 0);
    runtime::parallelForRange(
        slices, 1,
        [&](std::uint64_t sliceBegin, std::uint64_t sliceEnd) {
            for (std::uint64_t s = sliceBegin; s < sliceEnd; ++s) {
                std::uint32_t* histogram = counts.data() + s * kKeyBuckets;
                for (std::uint64_t i = runtime::rangeSliceBegin(n, slices, s); i < runtime::rangeSliceBegin(n, slices, s + 1);
                     ++i) {
                    ++histogram[orderKey(values[static_cast<std::size_t>(i)]) >> 16];
                }
            }
        },
        maxThreads);
    std::array<std::uint32_t, 2> bucket{};
    std::array<std::size_t, 2> below{};  // values in the buckets before
    std::size_t seen = 0;
    std::size_t next = 0;
    for (std::size_t b = 0; b < kKeyBuckets && next < 2; ++b) {
        std::size_t total = 0;
        for (std::uint64_t s = 0; s < slices; ++s) total += counts[static_cast<std::size_t>(s) * kKeyBuckets + b];
        while (next < 2 && ranks[next] < seen + total) {
            bucket[next] = static_cast<std::uint32_t>(b);
            below[next] = seen;
            ++next;
        }
        seen += total;
    }
    std::array<std::vector<float>, 2> members;
    for (const float v : values) {
        const std::uint32_t b = orderKey(v) >> 16;
        if (b == bucket[0]) members[0].push_back(v);
        if (b == bucket[1] && bucket[1] != bucket[0]) members[1].push_back(v);
    }
    std::array<float, 2> picked{};
    for (std::size_t r = 0; r < 2; ++r) {
        std::vector<float>& m = members[bucket[r] == bucket[0] ? 0 : 1];
        const auto at = m.begin() + static_cast<std::ptrdiff_t>(ranks[r] - below[r]);
        std::nth_element(m.begin(), at, m.end());
        picked[r] = *at;
    }
    return picked;
}

void detectDenseStars(AnalysisCatalog& catalog, const imaging::ImageBuffer& image, std::uint64_t maxStars,
                      std::uint64_t maxDimension, std::uint64_t maxThreads, const CancelPredicate& cancel) {
    DenseStarWorkspace workspace;
    detectInto(catalog, image, hasCfaPattern(image), maxStars, maxDimension, maxThreads, workspace, false, cancel);
}

void detectDenseStars(AnalysisCatalog& catalog, const imaging::ImageBuffer& image, bool cfa, std::uint64_t maxStars,
                      std::uint64_t maxDimension, std::uint64_t maxThreads, DenseStarWorkspace& workspace,
                      const CancelPredicate& cancel) {
    detectInto(catalog, image, cfa, maxStars, maxDimension, maxThreads, workspace, true, cancel);
}

}  // namespace velmora::stacking
