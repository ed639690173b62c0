#include "stardetection/detector_background.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "runtime/cancellation.h"
#include "stardetection/detection_rows.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace velmora::stardetection::detail {
namespace {

// Fewest rows (columns for the vertical box pass) worth a worker of their own.
constexpr std::uint64_t kLuminanceRows = 96;

constexpr std::uint64_t kBoxRows = 64;

constexpr std::uint64_t kBoxColumns = 64;

// The column sums' steps, two lanes at a time where SSE2 is there (the same
// correctly rounded operations): out = sums / count, and sums +- row.
void divideSums(const double* sums, double count, float* out, std::size_t span) noexcept {
    std::size_t k = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128d divisor = _mm_set1_pd(count);
    for (; k + 4 <= span; k += 4) {
        const __m128 low = _mm_cvtpd_ps(_mm_div_pd(_mm_loadu_pd(sums + k), divisor));
        const __m128 high = _mm_cvtpd_ps(_mm_div_pd(_mm_loadu_pd(sums + k + 2), divisor));
        _mm_storeu_ps(out + k, _mm_movelh_ps(low, high));
    }
#endif
    for (; k < span; ++k) out[k] = static_cast<float>(sums[k] / count);
}

void addToSums(double* sums, const float* row, std::size_t span, bool subtract) noexcept {
    std::size_t k = 0;
#if defined(__SSE2__) || defined(_M_X64)
    for (; k + 4 <= span; k += 4) {
        const __m128 values = _mm_loadu_ps(row + k);
        const __m128d low = _mm_cvtps_pd(values);
        const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(values, values));
        const __m128d sumLow = _mm_loadu_pd(sums + k);
        const __m128d sumHigh = _mm_loadu_pd(sums + k + 2);
        _mm_storeu_pd(sums + k, subtract ? _mm_sub_pd(sumLow, low) : _mm_add_pd(sumLow, low));
        _mm_storeu_pd(sums + k + 2, subtract ? _mm_sub_pd(sumHigh, high) : _mm_add_pd(sumHigh, high));
    }
#endif
    for (; k < span; ++k) sums[k] = subtract ? sums[k] - row[k] : sums[k] + row[k];
}

// The box mean of a grey input in one pass: each column band forms the row
// means it needs from the bytes itself, a few rows ahead of its column sums,
// into a ring of its own, so no frame-sized plane of row means is written and
// read back. A band starts its row sums afresh at its first column instead of
// carrying them from column 0. That gives the same doubles as the full walk
// because every partial sum is exact: a grey level is 0 or a float of at
// least 1 / 255 > 2^-8 (and at most 1 to a rounding), so a multiple of 2^-31,
// and a running sum holds at most 98 of them (below 2^7: 38 bits of the 53). An RGB
// input keeps the two passes: its residual is written over L, which a
// neighbouring band would still read.
template <typename RowDone>
std::uint64_t fusedBoxMean(const Frame& f, const LuminanceRows& src, float* dst, std::int32_t r,
                           const RowDone& rowDone) {
    const std::int32_t width = f.width;
    const std::int32_t height = f.height;
    const float* levels = luminanceTable().grey.data();
    constexpr std::size_t kLockstep = 4;
    // Rows y - r to y + r + 1 are in use at row y, and up to kLockstep - 1 more are formed ahead.
    const auto ringRows = 2 * static_cast<std::size_t>(r) + 1 + kLockstep;
    return parallelDetectionRows(
        static_cast<std::uint64_t>(width), kBoxColumns, [&](std::uint64_t bx0, std::uint64_t bx1, std::uint64_t) {
            const auto x0 = static_cast<std::int32_t>(bx0);
            const auto x1 = static_cast<std::int32_t>(bx1);
            const auto span = static_cast<std::size_t>(x1 - x0);
            // Levels of the columns the band's windows reach.
            const std::int32_t lo = std::max(0, x0 - r);
            const std::int32_t hi = std::min(width, x1 + r + 1);
            const auto reach = static_cast<std::size_t>(hi - lo);
            std::vector<float> scratch(kLockstep * reach);
            std::vector<float> ring(ringRows * span);
            std::vector<double> sums(span, 0.0);
            std::size_t formed = 0;  // rows of means formed so far, from row 0
            const auto slot = [&](std::size_t y) { return ring.data() + y % ringRows * span; };
            // Four rows in step, as in the separate row pass: independent chains of additions overlap.
            const auto rowsInStep = [&]<std::size_t R>(std::size_t y) {
                const float* in[R];
                float* out[R];
                double sum[R];
                for (std::size_t k = 0; k < R; ++k) {
                    float* levelsRow = scratch.data() + k * reach;
                    const std::uint8_t* bytes = src.pixels.bytes + (y + k) * f.w + static_cast<std::size_t>(lo);
                    for (std::size_t x = 0; x < reach; ++x) levelsRow[x] = levels[bytes[x]];
                    in[k] = levelsRow;
                    out[k] = slot(y + k);
                    sum[k] = 0.0;
                }
                const auto at = [&](std::size_t k, std::int32_t x) { return in[k][x - lo]; };
                for (std::int32_t x = std::max(0, x0 - r); x <= std::min(width - 1, x0 + r); ++x)
                    for (std::size_t k = 0; k < R; ++k) sum[k] += at(k, x);
                const auto edge = [&](std::int32_t x) {
                    const std::int32_t first = std::max(0, x - r);
                    const std::int32_t last = std::min(width - 1, x + r);
                    const auto count = static_cast<double>(last - first + 1);
                    for (std::size_t k = 0; k < R; ++k) out[k][x - x0] = static_cast<float>(sum[k] / count);
                    if (x + r + 1 < width)
                        for (std::size_t k = 0; k < R; ++k) sum[k] += at(k, x + r + 1);
                    if (x - r >= 0)
                        for (std::size_t k = 0; k < R; ++k) sum[k] -= at(k, x - r);
                };
                const std::int32_t interiorBegin = std::clamp(r, x0, x1);
                const std::int32_t interiorEnd = std::clamp(width - r - 1, interiorBegin, x1);
                const auto whole = static_cast<double>(2 * r + 1);
                for (std::int32_t x = x0; x < interiorBegin; ++x) edge(x);
                for (std::int32_t x = interiorBegin; x < interiorEnd; ++x) {
                    for (std::size_t k = 0; k < R; ++k) {
                        out[k][x - x0] = static_cast<float>(sum[k] / whole);
                        sum[k] += at(k, x + r + 1);
                        sum[k] -= at(k, x - r);
                    }
                }
                for (std::int32_t x = interiorEnd; x < x1; ++x) edge(x);
            };
            const auto means = [&](std::size_t y) {
                while (formed <= y) {
                    if (formed + kLockstep <= static_cast<std::size_t>(height)) {
                        rowsInStep.template operator()<kLockstep>(formed);
                        formed += kLockstep;
                    } else {
                        rowsInStep.template operator()<1>(formed);
                        ++formed;
                    }
                }
                return slot(y);
            };
            for (std::int32_t y = 0; y <= std::min(r, height - 1); ++y)
                addToSums(sums.data(), means(static_cast<std::size_t>(y)), span, false);
            for (std::int32_t y = 0; y < height; ++y) {
                float* out = dst + static_cast<std::size_t>(y) * f.w + static_cast<std::size_t>(x0);
                const std::int32_t top = std::max(0, y - r);
                const std::int32_t bottom = std::min(height - 1, y + r);
                divideSums(sums.data(), static_cast<double>(bottom - top + 1), out, span);
                rowDone(static_cast<std::size_t>(y), static_cast<std::size_t>(x0), static_cast<std::size_t>(x1));
                if (y + r + 1 < height) addToSums(sums.data(), means(static_cast<std::size_t>(y + r + 1)), span, false);
                if (y - r >= 0) addToSums(sums.data(), slot(static_cast<std::size_t>(y - r)), span, true);
            }
        });
}

// Mean over the clipped (2r+1)^2 window: rows first, into dst, then columns,
// in place. The running sums are doubles; with samples in [0, 1] they stay
// exact. rowDone(y, x0, x1) runs as soon as dst's row y is final in columns
// [x0, x1), while that part of the row is still in cache.
template <typename RowDone>
std::uint64_t boxMean(const Frame& f, const LuminanceRows& src, float* dst, std::int32_t r, const RowDone& rowDone) {
    const std::int32_t width = f.width;
    const std::int32_t height = f.height;
    // Four rows walk in step: each keeps its own running sum with exactly the
    // operations of a walk alone, and the four chains of dependent additions
    // overlap instead of waiting on each other.
    constexpr std::size_t kLockstep = 4;
    const auto rowsInStep = [&]<std::size_t R>(std::size_t y, float* scratch) {
        const float* in[R];
        float* out[R];
        double sum[R];
        for (std::size_t k = 0; k < R; ++k) {
            in[k] = src.row(f, y + k, scratch + k * f.w);
            out[k] = dst + (y + k) * f.w;
            sum[k] = 0.0;
        }
        for (std::int32_t x = 0; x <= std::min(r, width - 1); ++x)
            for (std::size_t k = 0; k < R; ++k) sum[k] += in[k][x];
        const auto edge = [&](std::int32_t x) {
            const std::int32_t lo = std::max(0, x - r);
            const std::int32_t hi = std::min(width - 1, x + r);
            const auto count = static_cast<double>(hi - lo + 1);
            for (std::size_t k = 0; k < R; ++k) out[k][x] = static_cast<float>(sum[k] / count);
            if (x + r + 1 < width)
                for (std::size_t k = 0; k < R; ++k) sum[k] += in[k][x + r + 1];
            if (x - r >= 0)
                for (std::size_t k = 0; k < R; ++k) sum[k] -= in[k][x - r];
        };
        // Between the edges the window is whole: the same steps without the tests.
        const std::int32_t interiorBegin = std::min(r, width);
        const std::int32_t interiorEnd = std::max(interiorBegin, width - r - 1);
        const auto whole = static_cast<double>(2 * r + 1);
        for (std::int32_t x = 0; x < interiorBegin; ++x) edge(x);
        for (std::int32_t x = interiorBegin; x < interiorEnd; ++x) {
            for (std::size_t k = 0; k < R; ++k) {
                out[k][x] = static_cast<float>(sum[k] / whole);
                sum[k] += in[k][x + r + 1];
                sum[k] -= in[k][x - r];
            }
        }
        for (std::int32_t x = interiorEnd; x < width; ++x) edge(x);
    };
    if (src.plane == nullptr) return fusedBoxMean(f, src, dst, r, rowDone);
    const std::uint64_t rowWorkers = parallelDetectionRows(
        static_cast<std::uint64_t>(height), kBoxRows, [&](std::uint64_t y0, std::uint64_t y1, std::uint64_t) {
            std::vector<float> scratch(src.plane != nullptr ? 0 : kLockstep * f.w);
            std::size_t y = y0;
            for (; y + kLockstep <= y1; y += kLockstep) rowsInStep.template operator()<kLockstep>(y, scratch.data());
            for (; y < y1; ++y) rowsInStep.template operator()<1>(y, scratch.data());
        });
    // Columns in bands, walked row by row with one running sum per column so
    // memory is read in order. A row is overwritten once the window has moved
    // past its top; the window's last r + 1 rows are kept in their original
    // form in a ring, for the subtraction as they leave.
    const std::uint64_t columnWorkers = parallelDetectionRows(
        static_cast<std::uint64_t>(width), kBoxColumns, [&](std::uint64_t x0, std::uint64_t x1, std::uint64_t) {
            const std::size_t span = static_cast<std::size_t>(x1 - x0);
            const auto ringRows = static_cast<std::size_t>(r) + 1;
            std::vector<double> sums(span, 0.0);
            std::vector<float> ring(ringRows * span);
            const auto row = [&](std::int32_t y) { return dst + static_cast<std::size_t>(y) * f.w + x0; };
            for (std::int32_t y = 0; y <= std::min(r, height - 1); ++y) {
                const float* in = row(y);
                for (std::size_t k = 0; k < span; ++k) sums[k] += in[k];
            }
            for (std::int32_t y = 0; y < height; ++y) {
                float* out = row(y);
                float* saved = ring.data() + static_cast<std::size_t>(y) % ringRows * span;
                std::copy(out, out + span, saved);
                const std::int32_t lo = std::max(0, y - r);
                const std::int32_t hi = std::min(height - 1, y + r);
                const double count = static_cast<double>(hi - lo + 1);
                divideSums(sums.data(), count, out, span);
                rowDone(static_cast<std::size_t>(y), static_cast<std::size_t>(x0), static_cast<std::size_t>(x1));
                if (y + r + 1 < height) addToSums(sums.data(), row(y + r + 1), span, false);
                if (y - r >= 0)
                    addToSums(sums.data(), ring.data() + static_cast<std::size_t>(y - r) % ringRows * span, span, true);
            }
        });
    return std::max(rowWorkers, columnWorkers);
}

// max(v, 0) for a finite float without a branch: the sign of L - B is noise
// around the background, and a branch on it mispredicts half the time. A
// negative value (and -0) has its sign bit set and becomes +0.
float positivePart(float v) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t keep = (bits >> 31) - 1U;  // all ones when the sign bit is clear
    return std::bit_cast<float>(bits & keep);
}

}  // namespace

std::uint64_t computeLuminance(const Frame& f, const InputPixels& pixels, float* lum, const CancellationToken& token) {
    const LuminanceTable& table = luminanceTable();
    return parallelDetectionRows(static_cast<std::uint64_t>(f.height), kLuminanceRows,
                                 [&](std::uint64_t y0, std::uint64_t y1, std::uint64_t) {
                                     for (std::size_t y = y0; y < y1; ++y) {
                                         throwIfCancelled(token);
                                         float* row = lum + y * f.w;
                                         const std::uint8_t* in = pixels.bytes + y * f.w * 3;
                                         for (std::size_t x = 0; x < f.w; ++x) row[x] = table(in + 3 * x);
                                     }
                                 });
}

std::uint64_t computeBackgroundAndResidual(const Frame& f, const LuminanceRows& lum, float* background, float* residual,
                                           const Settings& s, const CancellationToken& token) {
    const double radius = std::max(0.85 * s.maximumStarSize, 7.0) + 0.12 * s.backgroundProtection;
    const auto r = static_cast<std::int32_t>(std::clamp(std::lround(radius), 7L, 48L));
    const float* levels = luminanceTable().grey.data();
    return boxMean(f, lum, background, r, [&](std::size_t y, std::size_t x0, std::size_t x1) {
        throwIfCancelled(token);
        float* out = residual + y * f.w;
        const float* bg = background + y * f.w;
        if (lum.plane != nullptr) {
            for (std::size_t x = x0; x < x1; ++x) out[x] = positivePart(out[x] - bg[x]);
            return;
        }
        const std::uint8_t* in = lum.pixels.bytes + y * f.w;
        for (std::size_t x = x0; x < x1; ++x) out[x] = positivePart(levels[in[x]] - bg[x]);
    });
}

}  // namespace velmora::stardetection::detail
