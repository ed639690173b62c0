#include "stardetection/detector.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <numbers>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "imaging/pixel_vector.h"
#include "imaging/rank_select.h"
#include "runtime/counting.h"
#include "runtime/large_blocks.h"
#include "stardetection/detection_rows.h"
#include "stardetection/workspace.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace velmora::stardetection {
namespace {

using runtime::CancellationToken;
using runtime::throwIfCancelled;

// Fewest rows (columns for the vertical box pass) worth a worker of their own.
constexpr std::uint64_t kLuminanceRows = 96;
constexpr std::uint64_t kBoxRows = 64;
constexpr std::uint64_t kBoxColumns = 64;
constexpr std::uint64_t kPeakRows = 72;

constexpr std::int64_t kMaxPixels = std::int64_t{1} << 31;  // indices are signed 32-bit
constexpr std::size_t kCheckEvery = 16384;                  // token test stride of the index walks
constexpr std::size_t kMaxRejected = 5000;
constexpr int kBuckets = 512;
constexpr std::uint8_t kBrightCoreByte = 230;  // 90 % of full scale
constexpr std::uint32_t kBelowFootprint = 0xFFFFFFFFU;  // label image: at or below the footprint threshold
// Label image: kComponentMark + c marks the pixels of component c among those
// that cross a flood band boundary, until that component is flooded whole.
// Marks lie above every peak label (at most 500000) and below kBelowFootprint.
constexpr std::uint32_t kComponentMark = 0x80000000U;
constexpr std::uint64_t kGrowthRows = 96;
constexpr std::uint64_t kFloodRows = 128;  // rows of a flood band
constexpr std::uint64_t kAdmitPeaks = 8192;  // fewest peaks worth a worker of their own
constexpr std::uint64_t kAdmitChunk = 2048;  // peaks a worker takes at a time
constexpr std::uint64_t kQuietTileRows = 4;     // fewest rows of grain tiles worth a worker of their own
constexpr std::uint64_t kSamplePixels = 16384;  // fewest sample pixels worth a worker of their own
constexpr std::uint64_t kOrderStars = 4096;     // fewest stars worth a worker of their own

// A plane of image size lives on a large block, which faults in a fraction
// of the small pages' time; a smaller one comes from malloc.
struct FreeMemory {
    std::size_t bytes = 0;
    void operator()(void* p) const noexcept {
        if (bytes >= runtime::kLargeBlockBytes) {
            runtime::releaseLargeBlock(p, bytes);
        } else {
            std::free(p);
        }
    }
};

// Storage of a working image of 4-byte samples, kept in the workspace. It is
// not value-initialised: the parallel pass that fills it first touches its
// pages on the workers, not a serial memset on the calling thread. Once its
// samples are dead, the same pages can begin a new life as another 4-byte
// type, which spares the page faults of a fresh allocation.
class Plane {
public:
    template <typename T>
    T* startAs(std::size_t count) {
        static_assert(sizeof(T) == 4 && std::is_trivially_default_constructible_v<T> &&
                      std::is_trivially_destructible_v<T>);
        reserveBytes(count * 4);
        return ::new (memory_.get()) T[count];  // no initialisation, no overhead for trivial types
    }
    // Raw storage for `bytes`, kept when it is already large enough.
    void* reserveBytes(std::size_t bytes) {
        if (bytes > bytes_) {
            memory_.reset();
            bytes_ = 0;
            const std::size_t size = std::max<std::size_t>(bytes, 1);
            void* block = size >= runtime::kLargeBlockBytes ? runtime::allocateLargeBlock(size) : std::malloc(size);
            if (block == nullptr) throw std::bad_alloc();
            memory_ = std::unique_ptr<void, FreeMemory>(block, FreeMemory{size});
            bytes_ = bytes;
        }
        return memory_.get();
    }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    std::size_t bytes_ = 0;
    std::unique_ptr<void, FreeMemory> memory_;
};

// Per-peak sums over its footprint.
struct Accumulator {
    std::int32_t count = 0;      // footprint pixels
    std::int32_t core = 0;       // bright pixels next to the peak
    std::int32_t saturated = 0;  // pixels with a colour byte of 252 or more
    double sumW = 0.0;
    double sumXW = 0.0;
    double sumYW = 0.0;
    double sumXXW = 0.0;
    double sumYYW = 0.0;
    double sumXYW = 0.0;
    double sumR = 0.0;
    // Bounding box of the footprint, so its runs and outline can be listed
    // without another walk over the whole label image.
    std::int32_t minX = std::numeric_limits<std::int32_t>::max();
    std::int32_t maxX = -1;
    std::int32_t minY = std::numeric_limits<std::int32_t>::max();
    std::int32_t maxY = -1;
};

// Geometry shared by the passes; every index fits in 32 bits, sizes in size_t.
struct Frame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::size_t w = 0;
    std::size_t n = 0;
};

// Channel weights of the luminance, pre-multiplied per byte value. The sum is
// formed in the same order as (0.7152 G + 0.2126 R + 0.0722 B) / 255.
struct LuminanceTable {
    std::array<double, 256> red{};
    std::array<double, 256> green{};
    std::array<double, 256> blue{};
    std::array<float, 256> grey{};  // a byte in all three channels
    LuminanceTable() {
        for (int v = 0; v < 256; ++v) {
            red[static_cast<std::size_t>(v)] = 0.2126 * v;
            green[static_cast<std::size_t>(v)] = 0.7152 * v;
            blue[static_cast<std::size_t>(v)] = 0.0722 * v;
        }
        for (std::size_t v = 0; v < 256; ++v) {
            const std::uint8_t byte[3] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v),
                                          static_cast<std::uint8_t>(v)};
            grey[v] = (*this)(byte);
        }
    }
    float operator()(const std::uint8_t* rgb) const noexcept {
        return static_cast<float>((green[rgb[1]] + red[rgb[0]] + blue[rgb[2]]) / 255.0);
    }
};

const LuminanceTable& luminanceTable() {
    static const LuminanceTable table;
    return table;
}

// The input image: interleaved RGB, or grey with one byte a pixel that stands
// for that byte in all three channels.
struct InputPixels {
    const std::uint8_t* bytes = nullptr;
    bool grey = false;

    float luminance(std::size_t i) const noexcept {
        const LuminanceTable& table = luminanceTable();
        return grey ? table.grey[bytes[i]] : table(bytes + 3 * i);
    }
    bool saturated(std::size_t i) const noexcept { return IsSaturatedPixel(bytes, grey, i); }
    std::uint8_t brightestChannel(std::size_t i) const noexcept {
        if (grey) return bytes[i];
        const std::uint8_t* rgb = bytes + 3 * i;
        return std::max({rgb[0], rgb[1], rgb[2]});
    }
};

double smoothStep(double t) noexcept {
    const double c = std::clamp(t, 0.0, 1.0);
    return c * c * (3.0 - 2.0 * c);
}

std::int32_t findComponentRoot(std::vector<std::int32_t>& parent, std::int32_t i) {
    std::int32_t root = i;
    while (parent[static_cast<std::size_t>(root)] != root) root = parent[static_cast<std::size_t>(root)];
    while (parent[static_cast<std::size_t>(i)] != root) {
        const std::int32_t next = parent[static_cast<std::size_t>(i)];
        parent[static_cast<std::size_t>(i)] = root;
        i = next;
    }
    return root;
}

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

// The luminance rows the background is formed from: the luminance plane, or,
// for a grey input, its bytes through the level table, so that no luminance
// plane is written at all.
struct LuminanceRows {
    const InputPixels& pixels;
    const float* plane;  // null for a grey input

    // Row y: the plane's, or the bytes' levels written into `scratch` (w floats).
    const float* row(const Frame& f, std::size_t y, float* scratch) const noexcept {
        if (plane != nullptr) return plane + y * f.w;
        const float* levels = luminanceTable().grey.data();
        const std::uint8_t* in = pixels.bytes + y * f.w;
        for (std::size_t x = 0; x < f.w; ++x) scratch[x] = levels[in[x]];
        return scratch;
    }
    float at(std::size_t i) const noexcept { return plane != nullptr ? plane[i] : pixels.luminance(i); }
};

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

// S, the residual smoothed by (1, 2, 1) / 4 along rows, then along columns;
// a border pixel stands in for its missing neighbour. Rows of S are formed
// where the peak search needs them and are never stored as an image.
// out[i] = 0.25 (a[i] + 2 b[i] + c[i]), the operations in this order, so the
// four-lane form gives the same floats as the plain one.
void weigh121(const float* a, const float* b, const float* c, float* out, std::size_t count) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128 two = _mm_set1_ps(2.0F);
    const __m128 quarter = _mm_set1_ps(0.25F);
    for (; i + 4 <= count; i += 4) {
        const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_loadu_ps(a + i), _mm_mul_ps(two, _mm_loadu_ps(b + i))),
                                      _mm_loadu_ps(c + i));
        _mm_storeu_ps(out + i, _mm_mul_ps(quarter, sum));
    }
#endif
    for (; i < count; ++i) out[i] = 0.25F * (a[i] + 2.0F * b[i] + c[i]);
}

// Local maximum test of S at x of a row, given the rows above and below (null
// beyond the frame). Of equal neighbours the one on the earlier row, or the
// earlier column of the same row, wins.
bool isPeak(const Frame& f, const float* up, const float* row, const float* down, std::int32_t x) noexcept {
    const float v = row[x];
    const float* lines[3] = {up, row, down};
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
        const float* line = lines[dy + 1];
        if (line == nullptr) continue;
        for (std::int32_t dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            const std::int32_t nx = x + dx;
            if (nx < 0 || nx >= f.width) continue;
            const float other = line[nx];
            if (other > v) return false;
            if (other == v && (dy < 0 || (dy == 0 && dx < 0))) return false;
        }
    }
    return true;
}

// max(v, 0) for a finite float without a branch: the sign of L - B is noise
// around the background, and a branch on it mispredicts half the time. A
// negative value (and -0) has its sign bit set and becomes +0.
float positivePart(float v) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t keep = (bits >> 31) - 1U;  // all ones when the sign bit is clear
    return std::bit_cast<float>(bits & keep);
}

// lround for a value in [0, 511], without the library call: the fraction of a
// non-negative double is exact, so comparing it with 0.5 rounds halves up.
int roundBucket(double level) noexcept {
    const auto whole = static_cast<int>(level);
    return level - whole >= 0.5 ? whole + 1 : whole;
}

// A list of peaks. A frame's lists reach tens of megabytes: at that size they
// come on large pages, since small ones cost a fault each.
using PeakList = std::vector<PeakCandidate, imaging::DefaultInitAllocator<PeakCandidate>>;

// Buffers of the peak sort, kept in the workspace.
struct SortScratch {
    std::vector<std::uint32_t> keys;
    std::vector<std::uint32_t> keysOut;
    PeakList peaksOut;
    std::vector<std::size_t> counts;  // per band, digit by digit
    std::vector<std::uint32_t> levels;  // per band, by the key's top 16 bits
};

constexpr std::uint64_t kSortPeaks = 32768;  // fewest peaks worth a band of their own

// The most peaks a frame keeps: N/32, at least 60000, at most 500000.
std::size_t peakCap(const Frame& f) noexcept {
    return std::min<std::size_t>(std::max<std::size_t>(f.n / 32, 60000), 500000);
}

// The sort key of a peak: every value is a positive finite float, whose bit
// pattern orders like the value, so the inverted bits order strongest first.
std::uint32_t sortKey(const PeakCandidate& p) noexcept { return ~std::bit_cast<std::uint32_t>(p.value); }

// The peak search's bands joined in order: every peak in raster order.
void joinPeakBands(const std::vector<PeakList>& bands, PeakList& peaks) {
    std::size_t total = 0;
    for (const auto& list : bands) total += list.size();
    peaks.clear();
    peaks.reserve(total);
    for (const auto& list : bands) peaks.insert(peaks.end(), list.begin(), list.end());
}

// Orders the peaks of the peak search's bands (each in raster order, the
// bands in row order) by value descending, then y, then x, exactly as
// sortPeaks orders them joined, into `peaks`, and drops on the way peaks that
// cannot be among the `cap` strongest: those whose key's top 16 bits lie
// above those of the cap-th strongest. One stable scatter by the key's top 16
// bits, straight from the bands, both drops and groups them, and each group
// is then ordered by the low 16 bits on its own, in cache and in parallel.
// That is one pass over the peaks instead of a pass per digit, each of which
// pays for starting threads and for scattering the whole list, and no serial
// pass joins the bands first.
void sortStrongestPeaks(const std::vector<PeakList>& bands, std::size_t cap, SortScratch& scratch,
                        PeakList& peaks) {
    std::size_t n = 0;
    for (const auto& list : bands) n += list.size();
    if (n < 2) {
        joinPeakBands(bands, peaks);
        return;
    }
    constexpr std::size_t kLevels = std::size_t{1} << 16;
    const auto level = [](const PeakCandidate& p) { return static_cast<std::size_t>(sortKey(p) >> 16); };
    const std::size_t bandCount = bands.size();
    const std::uint64_t workers = WorkerCount(n, kSortPeaks);
    std::vector<std::uint32_t>& counts = scratch.levels;  // peak counts, then write positions
    counts.resize(bandCount * kLevels);
    runtime::parallelFor(bandCount, workers, [&](std::uint64_t band) {
        std::uint32_t* c = counts.data() + band * kLevels;
        std::fill(c, c + kLevels, 0U);
        for (const PeakCandidate& p : bands[static_cast<std::size_t>(band)]) ++c[level(p)];
    });
    // Levels in order, each band's peaks after the earlier bands': the scatter
    // keeps raster order within a level. Levels past the cap-th strongest
    // peak's are left out.
    std::vector<std::uint32_t>& groups = scratch.keys;  // start of each non-empty level, then the end
    groups.clear();
    std::size_t kept = 0;
    std::size_t levelsTaken = 0;
    for (; levelsTaken < kLevels && kept < cap; ++levelsTaken) {
        const std::size_t levelStart = kept;
        for (std::size_t band = 0; band < bandCount; ++band)
            kept += std::exchange(counts[band * kLevels + levelsTaken], static_cast<std::uint32_t>(kept));
        if (kept != levelStart) groups.push_back(static_cast<std::uint32_t>(levelStart));
    }
    groups.push_back(static_cast<std::uint32_t>(kept));
    // The list and the radix passes' second buffer are kept from Light to
    // Light; first sized for every peak found, they take the next Lights'
    // slightly different counts without growing, since a list that grows is
    // copied and its fresh pages faulted in on this thread.
    PeakList& out = scratch.peaksOut;
    if (out.capacity() < kept) out.reserve(n);
    if (peaks.capacity() < kept) peaks.reserve(n);
    out.resize(kept);
    runtime::parallelFor(bandCount, workers, [&](std::uint64_t band) {
        std::uint32_t* at = counts.data() + band * kLevels;
        for (const PeakCandidate& p : bands[static_cast<std::size_t>(band)]) {
            const std::size_t l = level(p);
            if (l < levelsTaken) out[at[l]++] = p;
        }
    });
    // Each level by the low 16 bits, stably: two byte-wide counting passes
    // through the same stretch of `peaks`, or an insertion sort for a short
    // level.
    peaks.resize(kept);
    const std::size_t groupCount = groups.size() - 1;
    runtime::parallelFor(groupCount, WorkerCount(kept, kSortPeaks), [&](std::uint64_t g) {
        PeakCandidate* const first = out.data() + groups[g];
        const std::size_t size = groups[g + 1] - groups[g];
        if (size < 48) {
            for (std::size_t i = 1; i < size; ++i) {
                const PeakCandidate item = first[i];
                const std::uint32_t key = sortKey(item);
                std::size_t j = i;
                for (; j > 0 && sortKey(first[j - 1]) > key; --j) first[j] = first[j - 1];
                first[j] = item;
            }
            return;
        }
        PeakCandidate* const temp = peaks.data() + groups[g];
        const auto pass = [size](const PeakCandidate* from, PeakCandidate* to, int shift) {
            std::array<std::size_t, 256> at{};
            for (std::size_t i = 0; i < size; ++i) ++at[(sortKey(from[i]) >> shift) & 0xFFU];
            std::size_t start = 0;
            for (std::size_t& c : at) start += std::exchange(c, start);
            for (std::size_t i = 0; i < size; ++i) to[at[(sortKey(from[i]) >> shift) & 0xFFU]++] = from[i];
        };
        pass(first, temp, 0);
        pass(temp, first, 8);
    });
    peaks.swap(out);
}

// Orders the peaks by value descending, then y, then x. They arrive in raster
// order and every value is a positive finite float, whose bit pattern orders
// like the value, so a stable radix sort on the inverted bits gives exactly
// that order in linear time. Each pass counts and scatters in bands side by
// side: band b's items of a digit go after those of the earlier bands, so
// the pass stays stable.
void sortPeaks(PeakList& peaks, SortScratch& scratch) {
    const std::size_t n = peaks.size();
    if (n < 2) return;
    constexpr int kDigitBits = 11;
    constexpr std::uint32_t kDigits = 1U << kDigitBits;
    const std::uint64_t bandCount = WorkerCount(n, kSortPeaks);
    std::vector<std::uint32_t>& keys = scratch.keys;
    keys.resize(n);
    std::vector<std::uint32_t>& keysOut = scratch.keysOut;
    keysOut.resize(n);
    PeakList& peaksOut = scratch.peaksOut;
    peaksOut.resize(n);
    std::vector<std::size_t>& counts = scratch.counts;
    counts.resize(static_cast<std::size_t>(bandCount) * kDigits);
    const auto bandCounts = [&](std::uint64_t band) { return counts.data() + band * kDigits; };
    parallelDetectionRows(n, kSortPeaks, [&](std::uint64_t i0, std::uint64_t i1, std::uint64_t) {
        for (std::size_t i = i0; i < i1; ++i) keys[i] = sortKey(peaks[i]);
    });
    for (int shift = 0; shift < 32; shift += kDigitBits) {
        const auto digit = [shift](std::uint32_t key) { return (key >> shift) & (kDigits - 1); };
        parallelDetectionRows(n, kSortPeaks, [&](std::uint64_t i0, std::uint64_t i1, std::uint64_t band) {
            std::size_t* c = bandCounts(band);
            std::fill(c, c + kDigits, std::size_t{0});
            for (std::size_t i = i0; i < i1; ++i) ++c[digit(keys[i])];
        });
        std::size_t first = 0;  // how many keys share the digit of the first
        for (std::uint64_t band = 0; band < bandCount; ++band) first += bandCounts(band)[digit(keys[0])];
        if (first == n) continue;  // one digit everywhere
        std::size_t start = 0;
        for (std::uint32_t d = 0; d < kDigits; ++d) {
            for (std::uint64_t band = 0; band < bandCount; ++band) start += std::exchange(bandCounts(band)[d], start);
        }
        parallelDetectionRows(n, kSortPeaks, [&](std::uint64_t i0, std::uint64_t i1, std::uint64_t band) {
            std::size_t* c = bandCounts(band);
            for (std::size_t i = i0; i < i1; ++i) {
                const std::size_t at = c[digit(keys[i])]++;
                keysOut[at] = keys[i];
                peaksOut[at] = peaks[i];
            }
        });
        keys.swap(keysOut);
        peaks.swap(peaksOut);
    }
}

// The footprint growth: a priority flood over the pixels above the footprint
// threshold, brightest bucket first, each bucket first in, first out.
//
// The flood of one 8-connected component of the above-threshold pixels
// depends only on that component's own seeds and pixels: an entry of it only
// ever looks at pixels of the same component, and the order of its entries in
// every bucket is the order its own processing gave them. So components can
// be flooded apart, in any order, and the labels come out exactly as from one
// flood over the whole image.
class Flood {
public:
    Flood(const Frame& f, const float* residual, std::uint32_t* labels, const PeakList& peaks,
          double footprintThreshold, double reach)
        : f_(f),
          residual_(residual),
          labels_(labels),
          peaks_(peaks),
          threshold_(footprintThreshold),
          scale_(511.0 / std::max(1.0 - footprintThreshold, 1e-6)),
          reach2_(reach * reach) {}

    // Seeds the given peaks (label indices: positions in `peaks`, taken in the
    // order of the strongest-first peak list) and grows them within rows [y0, y1).
    void run(std::span<const std::uint32_t> seeds, std::int32_t y0, std::int32_t y1) const {
        run(seeds.size(), [&](std::size_t s) { return seeds[s]; }, y0, y1);
    }
    // The same for the label indices [first, last).
    void run(std::uint32_t first, std::uint32_t last, std::int32_t y0, std::int32_t y1) const {
        run(last - first, [&](std::size_t s) { return first + static_cast<std::uint32_t>(s); }, y0, y1);
    }

private:
    template <typename SeedAt>
    void run(std::size_t seedCount, const SeedAt& seedAt, std::int32_t y0, std::int32_t y1) const {
        std::array<std::vector<std::uint32_t>, kBuckets> buckets;
        for (std::size_t s = 0; s < seedCount; ++s) {
            const std::uint32_t k = seedAt(s);
            const PeakCandidate& p = peaks_[k];
            const std::size_t i = static_cast<std::size_t>(p.y) * f_.w + static_cast<std::size_t>(p.x);
            if (static_cast<double>(p.residual) > threshold_ && labels_[i] == 0) {
                labels_[i] = k + 1;
                buckets[static_cast<std::size_t>(bucketOf(p.residual))].push_back(static_cast<std::uint32_t>(i));
            }
        }
        const auto width32 = static_cast<std::uint32_t>(f_.width);
        const std::size_t peakCount = peaks_.size();
        constexpr std::array<std::array<std::int32_t, 2>, 8> kNeighbours{
            {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}};
        for (int b = kBuckets - 1; b >= 0; --b) {
            std::vector<std::uint32_t>& bucket = buckets[static_cast<std::size_t>(b)];
            for (std::size_t e = 0; e < bucket.size(); ++e) {  // grows while it is worked
                const std::uint32_t entry = bucket[e];
                const std::uint32_t label = labels_[entry];
                if (label < 1 || label > peakCount) continue;
                const PeakCandidate& p = peaks_[label - 1];
                // Indices fit 31 bits: a 32-bit division is much cheaper than a 64-bit one.
                const auto y = static_cast<std::int32_t>(entry / width32);
                const auto x = static_cast<std::int32_t>(entry - static_cast<std::uint32_t>(y) * width32);
                for (const auto& d : kNeighbours) {
                    const std::int32_t nx = x + d[0];
                    const std::int32_t ny = y + d[1];
                    if (nx < 0 || ny < y0 || nx >= f_.width || ny >= y1) continue;
                    const std::size_t j = static_cast<std::size_t>(ny) * f_.w + static_cast<std::size_t>(nx);
                    if (labels_[j] != 0) continue;  // labelled, or not above the threshold
                    const double dx = nx - p.x;
                    const double dy = ny - p.y;
                    if (dx * dx + dy * dy > reach2_) continue;
                    labels_[j] = label;
                    const int target = std::min(bucketOf(residual_[j]), b);
                    buckets[static_cast<std::size_t>(target)].push_back(static_cast<std::uint32_t>(j));
                }
            }
            std::vector<std::uint32_t>().swap(bucket);
        }
    }

    int bucketOf(float v) const noexcept {
        return roundBucket(std::clamp((static_cast<double>(v) - threshold_) * scale_, 0.0, 511.0));
    }

    const Frame& f_;
    const float* residual_;
    std::uint32_t* labels_;
    const PeakList& peaks_;
    double threshold_;
    double scale_;
    double reach2_;
};

// The above-threshold components that cross a flood band boundary, pixel
// lists one after another: component c holds pixels[starts[c], starts[c + 1]).
struct CrossingComponents {
    std::vector<std::uint32_t> pixels;
    std::vector<std::size_t> starts{0};

    std::size_t count() const noexcept { return starts.size() - 1; }
};

// Marks every above-threshold component that crosses from row `boundary` - 1
// into row `boundary` and is not marked yet: each gets the next component
// number and its pixels are listed. Works on the label image as the peak
// search left it (0 above the footprint threshold, kBelowFootprint below), so
// it runs before any flood.
void markCrossingComponents(const Frame& f, std::uint32_t* labels, std::int32_t boundary,
                            CrossingComponents& components) {
    std::vector<std::uint32_t> stack;
    // Lists the whole component of pixel i, unless i is already marked.
    const auto markFrom = [&](std::size_t i) {
        if (labels[i] != 0) return;
        const auto mark = kComponentMark + static_cast<std::uint32_t>(components.count());
        labels[i] = mark;
        components.pixels.push_back(static_cast<std::uint32_t>(i));
        stack.push_back(static_cast<std::uint32_t>(i));
        // Depth first; the order of a component's pixels is irrelevant.
        while (!stack.empty()) {
            const std::uint32_t at = stack.back();
            stack.pop_back();
            const std::int64_t y = at / f.w;
            const std::int64_t x = at - y * static_cast<std::int64_t>(f.w);
            for (std::int64_t ny = std::max<std::int64_t>(y - 1, 0);
                 ny <= std::min<std::int64_t>(y + 1, f.height - 1); ++ny) {
                for (std::int64_t nx = std::max<std::int64_t>(x - 1, 0);
                     nx <= std::min<std::int64_t>(x + 1, f.width - 1); ++nx) {
                    const auto j = static_cast<std::size_t>(ny * static_cast<std::int64_t>(f.w) + nx);
                    if (labels[j] != 0) continue;
                    labels[j] = mark;
                    components.pixels.push_back(static_cast<std::uint32_t>(j));
                    stack.push_back(static_cast<std::uint32_t>(j));
                }
            }
        }
        components.starts.push_back(components.pixels.size());
    };
    const std::size_t upper = static_cast<std::size_t>(boundary - 1) * f.w;
    const std::size_t lower = static_cast<std::size_t>(boundary) * f.w;
    for (std::size_t x = 0; x < f.w; ++x) {
        if (labels[upper + x] == kBelowFootprint) continue;
        const std::size_t from = x == 0 ? 0 : x - 1;
        const std::size_t to = std::min(x + 1, f.w - 1);
        for (std::size_t lx = from; lx <= to; ++lx) {
            if (labels[lower + lx] != kBelowFootprint) markFrom(upper + x);
        }
    }
}

// Drops every peak closer than sqrt(10) px to a stronger peak already kept.
PeakList dropClosePeaks(const PeakList& peaks) {
    PeakList kept;
    kept.reserve(peaks.size());
    std::unordered_map<std::int64_t, std::vector<std::size_t>> grid;
    const auto key = [](std::int64_t cx, std::int64_t cy) { return (cy << 32) ^ (cx & 0xFFFFFFFF); };
    for (const PeakCandidate& p : peaks) {
        const std::int64_t cx = p.x / 4;
        const std::int64_t cy = p.y / 4;
        bool close = false;
        for (std::int64_t gy = cy - 1; gy <= cy + 1 && !close; ++gy) {
            for (std::int64_t gx = cx - 1; gx <= cx + 1 && !close; ++gx) {
                const auto cell = grid.find(key(gx, gy));
                if (cell == grid.end()) continue;
                for (const std::size_t k : cell->second) {
                    const double dx = static_cast<double>(kept[k].x) - p.x;
                    const double dy = static_cast<double>(kept[k].y) - p.y;
                    if (dx * dx + dy * dy < 10.0) {
                        close = true;
                        break;
                    }
                }
            }
        }
        if (close) continue;
        grid[key(cx, cy)].push_back(kept.size());
        kept.push_back(p);
    }
    return kept;
}

// Clusters of stars by union-find over a 24-px hash grid; returns the number
// of clusters with two or more members.
std::uint64_t assignClusters(std::vector<StarRecord>& stars) {
    const std::size_t n = stars.size();
    std::vector<std::int32_t> parent(n);
    for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<std::int32_t>(i);
    std::unordered_map<std::int64_t, std::vector<std::int32_t>> grid;
    const auto key = [](std::int64_t cx, std::int64_t cy) { return (cy << 32) ^ (cx & 0xFFFFFFFF); };
    // Centroids lie inside the image, so the cell numbers are small and exact.
    const auto cellOf = [](double v) { return static_cast<std::int64_t>(std::floor(v / 24.0)); };
    for (std::size_t i = 0; i < n; ++i) {
        const StarRecord& star = stars[i];
        const std::int64_t cx = cellOf(star.x);
        const std::int64_t cy = cellOf(star.y);
        const double size = std::max(star.majorAxis, star.minorAxis);
        for (std::int64_t gy = cy - 1; gy <= cy + 1; ++gy) {
            for (std::int64_t gx = cx - 1; gx <= cx + 1; ++gx) {
                const auto cell = grid.find(key(gx, gy));
                if (cell == grid.end()) continue;
                for (const std::int32_t j : cell->second) {
                    const StarRecord& other = stars[static_cast<std::size_t>(j)];
                    const double link = std::max(2.2 * (size + std::max(other.majorAxis, other.minorAxis)), 10.0);
                    const double dx = star.x - other.x;
                    const double dy = star.y - other.y;
                    if (dx * dx + dy * dy > link * link) continue;
                    const std::int32_t a = findComponentRoot(parent, static_cast<std::int32_t>(i));
                    const std::int32_t b = findComponentRoot(parent, j);
                    if (a != b) parent[static_cast<std::size_t>(b)] = a;
                }
            }
        }
        grid[key(cx, cy)].push_back(static_cast<std::int32_t>(i));
    }

    std::vector<std::int32_t> members(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        ++members[static_cast<std::size_t>(findComponentRoot(parent, static_cast<std::int32_t>(i)))];
    std::vector<std::int32_t> clusterOfRoot(n, -1);
    std::int32_t clusters = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto root = static_cast<std::size_t>(findComponentRoot(parent, static_cast<std::int32_t>(i)));
        if (members[root] < 2) {
            stars[i].clusterId = -1;
            continue;
        }
        if (clusterOfRoot[root] < 0) clusterOfRoot[root] = clusters++;
        stars[i].clusterId = clusterOfRoot[root];
    }
    return static_cast<std::uint64_t>(clusters);
}

// ---------------------------------------------------------------------------
// The steps of a detection, in the order the driver runs them.

// Thresholds derived from the noise and the settings, all in luminance units.
struct Thresholds {
    double smoothedNoise = 0.0;       // noise of the (1, 2, 1) smoothed residual
    double peakThreshold = 0.0;       // a peak's smoothed value must reach it
    double footprintThreshold = 0.0;  // footprint pixels lie above it
    double minimumPeak = 0.0;         // the weakest peak a star may have
};

// `quietGrain` is the grain of the smoothed residual measured where the frame
// is quietest (0 when it could not be measured). That tenth of the sky lies
// about 15 % below its typical grain, and on white noise, or where a nebula's
// fine texture fills even the quietest tiles, below 0.4 noise; so only its
// excess over 0.4 noise counts, scaled so that on correlated grain the figure
// lands near the sky's typical spread.
Thresholds thresholdsFor(double noise, double quietGrain, const Settings& s) {
    Thresholds t;
    const double whiteGrain = 0.4 * noise;
    t.smoothedNoise = std::max(whiteGrain + 1.5 * std::max(quietGrain - whiteGrain, 0.0), 0.16 / 255.0);
    t.peakThreshold = std::max((1.32 + 0.0015 * s.noiseRejection) * t.smoothedNoise, 0.32 / 255.0);
    t.footprintThreshold = std::max((0.95 + 0.005 * s.backgroundProtection) * noise, 0.3 / 255.0);
    t.minimumPeak = std::max((5.2 - 0.028 * s.detectionSensitivity) * t.smoothedNoise, t.peakThreshold);
    return t;
}


// Indices of the regular sample that the background level and the noise use.
std::size_t sampleStride(const Frame& f) noexcept { return std::max<std::size_t>(1, f.n / 160000); }

// L of an RGB input. A grey input needs no L plane: its levels are read
// through the table where they are used.
std::uint64_t computeLuminance(const Frame& f, const InputPixels& pixels, float* lum,
                               const CancellationToken& token) {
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

// One pixel of the regular sample with its right and lower neighbours (NaN
// where the frame ends; luminance itself is never NaN).
struct SamplePixel {
    float value;
    float right;
    float below;
};

// The sample is spread over the whole frame, one cache miss a pixel, so it is
// gathered in bands side by side. Returns whether every sampled pixel is grey
// (its luminance a whole 8-bit level).
bool gatherSample(const Frame& f, const InputPixels& pixels, const LuminanceRows& lum,
                  std::vector<SamplePixel>& sample, const CancellationToken& token) {
    const std::size_t stride = sampleStride(f);
    const std::size_t count = runtime::ceilDiv(f.n, stride);
    sample.resize(count);
    constexpr float kNone = std::numeric_limits<float>::quiet_NaN();
    const std::uint64_t bandCount = WorkerCount(count, kSamplePixels);
    std::vector<std::uint8_t> colourBands(static_cast<std::size_t>(bandCount), 0);
    parallelDetectionRows(count, kSamplePixels, [&](std::uint64_t s0, std::uint64_t s1, std::uint64_t band) {
        bool colour = false;
        const auto isColour = [&](std::size_t i) {
            const std::uint8_t* rgb = pixels.bytes + 3 * i;
            return rgb[0] != rgb[1] || rgb[0] != rgb[2];
        };
        for (std::size_t s = s0; s < s1; ++s) {
            const std::size_t i = s * stride;
            if (i % kCheckEvery == 0) throwIfCancelled(token);
            const std::size_t x = i % f.w;
            const std::size_t y = i / f.w;
            const bool hasRight = x + 1 < f.w;
            const bool hasBelow = y + 1 < static_cast<std::size_t>(f.height);
            sample[s] = {lum.at(i), hasRight ? lum.at(i + 1) : kNone, hasBelow ? lum.at(i + f.w) : kNone};
            if (!pixels.grey && !colour)
                colour = isColour(i) || (hasRight && isColour(i + 1)) || (hasBelow && isColour(i + f.w));
        }
        colourBands[static_cast<std::size_t>(band)] = colour ? 1 : 0;
    });
    return std::none_of(colourBands.begin(), colourBands.end(), [](std::uint8_t c) { return c != 0; });
}

// The median of differences of grey luminances, which are whole 8-bit levels,
// interpolated within its level as if the differences there spread evenly
// across it. The plain median moves in whole levels, a step of several
// percent of the noise at a few levels, and the count of noise peaks that
// pass the thresholds changes steeply with it.
double levelMedian(const std::vector<float>& differences) {
    std::array<std::size_t, 256> counts{};
    for (const float d : differences)
        ++counts[static_cast<std::size_t>(std::clamp(std::lround(static_cast<double>(d) * 255.0), 0L, 255L))];
    const double half = static_cast<double>(differences.size()) / 2.0;
    double below = 0.0;
    std::size_t level = 0;
    while (level < 255 && below + static_cast<double>(counts[level]) <= half) {
        below += static_cast<double>(counts[level]);
        ++level;
    }
    // Level 0 holds the differences below half a level, the others a whole level around them.
    const double lower = level == 0 ? 0.0 : static_cast<double>(level) - 0.5;
    const double span = level == 0 ? 0.5 : 1.0;
    const double at = std::max<double>(static_cast<double>(counts[level]), 1.0);
    return (lower + span * (half - below) / at) / 255.0;
}

// The median of `values`, which it reorders: the same value as Median.
double medianInPlace(std::vector<float>& values) {
    if (values.empty()) return 0.0;
    const std::size_t mid = values.size() / 2;
    imaging::selectRank(values, mid);
    const double upper = values[mid];
    if (values.size() % 2 != 0) return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2.0;
}

// The same value, with `scratch` for a long list's keys: lists as long as a
// frame's sample are ranked by order keys in two sequential passes, where a
// selection over them would wander across the whole list several times.
// `values` is reordered only where it falls back.
double medianInPlace(std::vector<float>& values, std::span<std::uint32_t> scratch) {
    constexpr std::size_t kKeyedMedianLeast = std::size_t{1} << 16;
    imaging::MiddleValues middle;
    if (values.size() < kKeyedMedianLeast || scratch.size() < values.size() + imaging::kMiddleCounters ||
        !imaging::middleValues(values, scratch.data(), middle)) {
        return medianInPlace(values);
    }
    const double upper = middle.upper;
    if (values.size() % 2 != 0) return upper;
    return (static_cast<double>(middle.lower) + upper) / 2.0;
}

// Two neighbouring sample pixels.
struct NoisePair {
    float difference;
    float higher;  // the larger of the two values
    float mean;
    bool black;  // one of them is black
};

// Lists of the noise estimate, kept in the workspace: megabytes for a large
// frame's sample, which fresh on every Light would fault in page by page on
// the thread of the estimate.
struct NoiseScratch {
    std::vector<float> values;  // the sample's values, then those that are not black
    std::vector<NoisePair, imaging::DefaultInitAllocator<NoisePair>> pairs;
    std::vector<float> unclipped;  // differences of every pair without black
    std::vector<float> chosen;     // differences of a narrower choice of pairs
    std::span<std::uint32_t> keys;  // the medians' scratch, lent for one estimate
};

double estimateBackgroundLevel(const std::vector<SamplePixel>& sample, NoiseScratch& scratch) {
    std::vector<float>& values = scratch.values;
    values.clear();
    values.reserve(sample.size());
    for (const SamplePixel& p : sample) values.push_back(p.value);
    return medianInPlace(values, scratch.keys);
}

// Noise from the differences of neighbouring pixels, preferring background
// pixels. The difference of two pixels with Gaussian noise does not depend on
// their mean, so choosing pairs by their mean keeps the estimate unbiased,
// while a cut on each value cuts into the noise itself: the former fixed cut
// (both values at most the background + 12 levels) shrank the estimate once
// the noise passed a few levels, and on a sky with a gradient a cut on each
// value bites wherever the sky lies above the median. So a pair counts as
// background when its mean lies at most 4 first estimates above the
// background level; on low-noise frames, where 4 estimates are below 12
// levels, the former cut stays, and so do their results.
//
// Where a black point was set above the sky, black pixels differ by 0 and
// would pull the median to 0, and pixels just above black are the upper half
// of their noise. So on a frame with black pixels, pairs with a black value
// are left out, and so are pairs whose mean lies within 3 estimates of black;
// the background level is then that of the pixels that are not black. Frames
// with too few pairs without black keep the former rule.
double estimateNoise(const std::vector<SamplePixel>& sample, double backgroundLevel, bool wholeLevels,
                     NoiseScratch& scratch) {
    auto& pairs = scratch.pairs;
    pairs.clear();
    pairs.reserve(2 * sample.size());
    std::vector<float>& lit = scratch.values;  // the samples that are not black
    lit.clear();
    lit.reserve(sample.size());
    const std::size_t samples = sample.size();
    for (const SamplePixel& p : sample) {
        const float v = p.value;
        if (v != 0.0F) lit.push_back(v);
        const auto take = [&](float other) {
            pairs.push_back({std::fabs(other - v), std::max(v, other), 0.5F * (v + other), v == 0.0F || other == 0.0F});
        };
        if (!std::isnan(p.right)) take(p.right);
        if (!std::isnan(p.below)) take(p.below);
    }
    constexpr std::size_t kEnough = 256;
    constexpr double kFixedCut = 0.047058823529411764;  // 12 levels
    constexpr double kAll = std::numeric_limits<double>::infinity();
    // Into `d`, the differences of the pairs whose values are all at most
    // `highest`, whose mean lies in (meanAbove, meanAtMost], and, unless
    // withBlack, without black.
    const auto differences = [&](double highest, double meanAbove, double meanAtMost, bool withBlack,
                                 std::vector<float>& d) -> std::vector<float>& {
        d.clear();
        d.reserve(pairs.size());
        for (const NoisePair& p : pairs)
            if (p.higher <= highest && p.mean > meanAbove && p.mean <= meanAtMost && (withBlack || !p.black))
                d.push_back(p.difference);
        return d;
    };
    // Every use of a list below depends only on its values, not their order,
    // so the medians may reorder them.
    const auto sigmaOf = [&scratch](std::vector<float>& d) {
        return medianInPlace(d, scratch.keys) / (std::numbers::sqrt2 * 0.67448975);
    };
    const auto floored = [](double spread) { return std::max(spread, 0.35 / 255.0); };

    std::vector<float>& unclipped = differences(kAll, -kAll, kAll, false, scratch.unclipped);
    if (unclipped.size() < kEnough) {
        std::vector<float>& background = differences(backgroundLevel + kFixedCut, -kAll, kAll, true, scratch.chosen);
        return floored(sigmaOf(background.size() >= kEnough ? background
                                                            : differences(kAll, -kAll, kAll, true, scratch.chosen)));
    }
    double first = sigmaOf(unclipped);
    double level = backgroundLevel;
    double aboveBlack = -kAll;
    if (lit.size() < samples) {
        level = medianInPlace(lit, scratch.keys);
        std::vector<float>& clear = differences(kAll, 3.0 * first, kAll, false, scratch.chosen);
        if (clear.size() >= kEnough) {
            first = sigmaOf(clear);
            aboveBlack = 3.0 * first;
        }
    }
    if (4.0 * first <= kFixedCut) {
        std::vector<float>& background = differences(level + kFixedCut, aboveBlack, kAll, false, scratch.chosen);
        return floored(sigmaOf(background.size() >= kEnough ? background : unclipped));
    }
    std::vector<float>& around = differences(kAll, aboveBlack, level + 4.0 * first, false, scratch.chosen);
    std::vector<float>& background = around.size() < kEnough ? unclipped : around;
    if (!wholeLevels) return floored(sigmaOf(background));
    return floored(levelMedian(background) / (std::numbers::sqrt2 * 0.67448975));
}

// The grain of S on the kGrainTile-square tile whose lag margins begin at
// (left, top): the robust spread of S's second differences three pixels
// apart, which cancel smooth structure and reach past the smoothing.
constexpr std::int32_t kGrainTile = 16;
constexpr std::int32_t kGrainLag = 3;
constexpr std::int32_t kGrainSpan = kGrainTile + 2 * kGrainLag;  // S over the tile and its lag margins
using GrainScratch = std::array<float, kGrainSpan * kGrainSpan>;

float tileGrain(const Frame& f, const InputPixels& pixels, const float* background, std::int32_t left,
                std::int32_t top, GrainScratch& smoothed, std::vector<float>& differences) {
    // The residual over the span and a pixel around it, then its rows
    // smoothed, then the columns: each output takes the same operations in
    // the same order as the 3 x 3 kernel written out, read from these.
    constexpr std::int32_t kAround = kGrainSpan + 2;
    std::array<float, kAround * kAround> residual;
    for (std::int32_t y = 0; y < kAround; ++y) {
        // The border pixel stands in for a missing neighbour.
        const std::int32_t row = std::clamp(top + y - 1, 0, f.height - 1);
        for (std::int32_t x = 0; x < kAround; ++x) {
            const std::int32_t column = std::clamp(left + x - 1, 0, f.width - 1);
            const std::size_t i = static_cast<std::size_t>(row) * f.w + static_cast<std::size_t>(column);
            residual[static_cast<std::size_t>(y * kAround + x)] = pixels.luminance(i) - background[i];
        }
    }
    std::array<float, kAround * kGrainSpan> alongRows;
    for (std::int32_t y = 0; y < kAround; ++y) {
        const float* r = residual.data() + y * kAround;
        for (std::int32_t x = 0; x < kGrainSpan; ++x) {
            alongRows[static_cast<std::size_t>(y * kGrainSpan + x)] = 0.25F * (r[x] + 2.0F * r[x + 1] + r[x + 2]);
        }
    }
    for (std::int32_t y = 0; y < kGrainSpan; ++y) {
        const float* above = alongRows.data() + y * kGrainSpan;
        const float* middle = above + kGrainSpan;
        const float* below = middle + kGrainSpan;
        for (std::int32_t x = 0; x < kGrainSpan; ++x) {
            smoothed[static_cast<std::size_t>(y * kGrainSpan + x)] = 0.25F * (above[x] + 2.0F * middle[x] + below[x]);
        }
    }
    const auto at = [&](std::int32_t x, std::int32_t y) {
        return smoothed[static_cast<std::size_t>((y + kGrainLag) * kGrainSpan + x + kGrainLag)];
    };
    differences.clear();
    for (std::int32_t y = 0; y < kGrainTile; ++y) {
        for (std::int32_t x = 0; x < kGrainTile; ++x) {
            differences.push_back(std::fabs(at(x - kGrainLag, y) - 2.0F * at(x, y) + at(x + kGrainLag, y)));
            differences.push_back(std::fabs(at(x, y - kGrainLag) - 2.0F * at(x, y) + at(x, y + kGrainLag)));
        }
    }
    // A second difference of independent values spreads sqrt(6) times as wide as each.
    return static_cast<float>(medianInPlace(differences) / (0.67448975 * std::sqrt(6.0)));
}

// The grain of the smoothed residual where the frame is quietest. S, the
// signed residual L - B smoothed as the peak search smooths it, is formed on
// small tiles spread over the frame; a tile's grain is the robust spread of
// S's second differences three pixels apart, which cancel smooth structure and
// reach past the smoothing, and the answer is the tile at the 10th
// percentile, so that nebulae, galaxies and stars do not count. 0 when the
// frame is too small for enough tiles.
//
// On white noise the smoothing keeps 0.375 of the noise and this lies below
// the 0.4 the thresholds assume, so nothing changes. On a debayered,
// registered and stretched picture neighbouring pixels share their noise:
// differences of neighbours see little of it and the smoothing removes far
// less, so the smoothed grain stands twice as high as 0.4 noise, and
// thousands of grains passed the minimum peak as small stars.
double measureQuietGrain(const Frame& f, const InputPixels& pixels, const float* background,
                         const CancellationToken& token) {
    constexpr std::int32_t kSpan = kGrainSpan;
    constexpr double kTiles = 640.0;
    constexpr std::size_t kFewestTiles = 16;
    if (f.width < kSpan || f.height < kSpan) return 0.0;
    const std::int32_t freeX = f.width - kSpan;
    const std::int32_t freeY = f.height - kSpan;
    // A grid of about kTiles tiles in the frame's proportions, none overlapping.
    const double aspect = static_cast<double>(f.width) / static_cast<double>(f.height);
    const std::int32_t across = std::clamp(static_cast<std::int32_t>(std::lround(std::sqrt(kTiles * aspect))), 1,
                                           freeX / kSpan + 1);
    const std::int32_t down =
        std::clamp(static_cast<std::int32_t>(std::lround(kTiles / across)), 1, freeY / kSpan + 1);
    const std::size_t count = static_cast<std::size_t>(across) * static_cast<std::size_t>(down);
    if (count < kFewestTiles) return 0.0;
    std::vector<float> grain(count, 0.0F);
    parallelDetectionRows(static_cast<std::uint64_t>(down), kQuietTileRows,
                          [&](std::uint64_t r0, std::uint64_t r1, std::uint64_t) {
        GrainScratch smoothed{};
        std::vector<float> differences;
        differences.reserve(2 * kGrainTile * kGrainTile);
        for (std::uint64_t row = r0; row < r1; ++row) {
            throwIfCancelled(token);
            const auto tileRow = static_cast<std::int32_t>(row);
            const std::int32_t top = down > 1 ? tileRow * freeY / (down - 1) : freeY / 2;
            for (std::int32_t col = 0; col < across; ++col) {
                const std::int32_t left = across > 1 ? col * freeX / (across - 1) : freeX / 2;
                grain[static_cast<std::size_t>(tileRow) * static_cast<std::size_t>(across) +
                      static_cast<std::size_t>(col)] = tileGrain(f, pixels, background, left, top, smoothed, differences);
            }
        }
    });
    const auto tenth = static_cast<std::ptrdiff_t>(count / 10);
    std::nth_element(grain.begin(), grain.begin() + tenth, grain.end());
    return grain[static_cast<std::size_t>(tenth)];
}

// The pixels that hold no Light: beyond a registered stack's frames, black in
// every channel and reaching the frame's edge along their row or column. A
// clipped sky is black too, but in specks among its grain, and is sky.
struct NoLight {
    std::vector<std::int32_t> left, right;  // per row: black pixels from each end
    std::vector<std::int32_t> top, bottom;  // per column
    bool at(std::int32_t x, std::int32_t y) const noexcept {
        if (left.empty()) return false;
        const auto r = static_cast<std::size_t>(y);
        const auto c = static_cast<std::size_t>(x);
        return x < left[r] || x >= static_cast<std::int32_t>(top.size()) - right[r] || y < top[c] ||
               y >= static_cast<std::int32_t>(left.size()) - bottom[c];
    }
};

// Empty (nothing is without Light) for a grey image or one with no black edge pixel.
NoLight findNoLight(const Frame& f, const InputPixels& pixels) {
    NoLight out;
    if (pixels.grey) return out;
    const auto black = [&](std::int32_t x, std::int32_t y) {
        const std::uint8_t* rgb =
            pixels.bytes + 3 * (static_cast<std::size_t>(y) * f.w + static_cast<std::size_t>(x));
        return rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0;
    };
    bool any = false;
    for (std::int32_t y = 0; y < f.height && !any; ++y) any = black(0, y) || black(f.width - 1, y);
    for (std::int32_t x = 0; x < f.width && !any; ++x) any = black(x, 0) || black(x, f.height - 1);
    if (!any) return out;
    out.left.assign(static_cast<std::size_t>(f.height), 0);
    out.right.assign(static_cast<std::size_t>(f.height), 0);
    out.top.assign(static_cast<std::size_t>(f.width), 0);
    out.bottom.assign(static_cast<std::size_t>(f.width), 0);
    for (std::int32_t y = 0; y < f.height; ++y) {
        std::int32_t& l = out.left[static_cast<std::size_t>(y)];
        while (l < f.width && black(l, y)) ++l;
        std::int32_t& r = out.right[static_cast<std::size_t>(y)];
        while (r < f.width - l && black(f.width - 1 - r, y)) ++r;
    }
    for (std::int32_t x = 0; x < f.width; ++x) {
        std::int32_t& t = out.top[static_cast<std::size_t>(x)];
        while (t < f.height && black(x, t)) ++t;
        std::int32_t& b = out.bottom[static_cast<std::size_t>(x)];
        while (b < f.height - t && black(x, f.height - 1 - b)) ++b;
    }
    return out;
}

// The noise of the frame, tile by tile, against that of its typical tile. A
// stack is noisier where fewer Lights overlap (a band along its edges after
// registration) and one noise figure sets the thresholds for its middle, so
// the grain there passed as stars by the thousand. A tile's pixel noise comes
// from differences of neighbouring pixels, which smooth structure (nebulae,
// gradients) hardly reaches; the median of the 3 x 3 tiles around a tile
// ignores the odd tile a bright star fills. Where that noise stands above the
// typical tile's, the grain of S is measured there as well, since that grain
// is what the peaks are judged on and the noise of few Lights is coarser as
// well as stronger. scaleAt answers how many times the frame's smoothed noise
// a place has, never less than 1.
struct LocalNoise {
    static constexpr std::int32_t kTile = 16;  // tiles side by side, px
    std::int32_t across = 0;
    std::int32_t down = 0;
    std::vector<float> scale;  // per tile, >= 1; empty: 1 everywhere
    // Per tile: 0 sky, 1 margin (within kMarginTiles of a raised tile), 2
    // raised (scale above 1); empty: sky everywhere. The grain of each zone
    // has tails of its own: fewer Lights leave more outliers, also beside the
    // band where their spread is already back to the sky's.
    static constexpr std::int32_t kMarginTiles = 4;
    std::vector<std::uint8_t> zone;
    // How far above its spread each zone's grain reaches (grainTailFactors).
    std::array<double, 3> tail{1.0, 1.0, 1.0};

    std::size_t tileAt(std::int32_t x, std::int32_t y) const noexcept {
        const std::int32_t c = std::clamp(x / kTile, 0, across - 1);
        const std::int32_t r = std::clamp(y / kTile, 0, down - 1);
        return static_cast<std::size_t>(r) * static_cast<std::size_t>(across) + static_cast<std::size_t>(c);
    }
    double scaleAt(std::int32_t x, std::int32_t y) const noexcept {
        return scale.empty() ? 1.0 : scale[tileAt(x, y)];
    }
    std::uint8_t zoneAt(std::int32_t x, std::int32_t y) const noexcept {
        return zone.empty() ? 0 : zone[tileAt(x, y)];
    }
    double tailAt(std::int32_t x, std::int32_t y) const noexcept { return tail[zoneAt(x, y)]; }
};

// The median of the 3 x 3 tiles around each tile (the border tile stands in
// for a missing neighbour).
std::vector<float> medianOfNeighbours(const std::vector<float>& tiles, std::int32_t across, std::int32_t down) {
    std::vector<float> out(tiles.size(), 0.0F);
    std::array<float, 9> around{};
    for (std::int32_t r = 0; r < down; ++r) {
        for (std::int32_t c = 0; c < across; ++c) {
            std::size_t k = 0;
            for (std::int32_t dr = -1; dr <= 1; ++dr)
                for (std::int32_t dc = -1; dc <= 1; ++dc)
                    around[k++] = tiles[static_cast<std::size_t>(std::clamp(r + dr, 0, down - 1)) *
                                            static_cast<std::size_t>(across) +
                                        static_cast<std::size_t>(std::clamp(c + dc, 0, across - 1))];
            std::nth_element(around.begin(), around.begin() + 4, around.end());
            out[static_cast<std::size_t>(r) * static_cast<std::size_t>(across) + static_cast<std::size_t>(c)] = around[4];
        }
    }
    return out;
}

// Every difference |L(b) - L(a)| of two grey bytes, as the rank of its value
// among all such values: a tile's median then comes from counting ranks in
// one pass instead of a selection over its floats (the same value, since the
// ranks order as the values do).
struct GreyDifferences {
    std::vector<float> values;              // the distinct differences, ascending
    std::vector<std::uint16_t> rankOfPair;  // [a * 256 + b]: the rank of |L(b) - L(a)|
    GreyDifferences() {
        const LuminanceTable& table = luminanceTable();
        std::vector<float> all(256 * 256);
        for (std::size_t a = 0; a < 256; ++a)
            for (std::size_t b = 0; b < 256; ++b) all[a * 256 + b] = std::fabs(table.grey[b] - table.grey[a]);
        values = all;
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        rankOfPair.resize(all.size());
        for (std::size_t k = 0; k < all.size(); ++k) {
            rankOfPair[k] = static_cast<std::uint16_t>(std::lower_bound(values.begin(), values.end(), all[k]) -
                                                       values.begin());
        }
    }
};

const GreyDifferences& greyDifferences() {
    static const GreyDifferences differences;
    return differences;
}

// The median of the differences of a grey tile's pixels with their right and
// lower neighbours (medianInPlace of them), counted by rank straight from the
// bytes. `counts` has one zero entry per distinct difference and is left so.
double greyTileMedian(const std::uint8_t* bytes, std::size_t rowStride, std::int32_t tile,
                      std::vector<std::uint32_t>& counts) {
    const GreyDifferences& table = greyDifferences();
    const std::uint16_t* const rankOf = table.rankOfPair.data();
    std::uint32_t* const count = counts.data();
    for (std::int32_t y = 0; y < tile; ++y) {
        const std::uint8_t* row = bytes + static_cast<std::size_t>(y) * rowStride;
        for (std::int32_t x = 0; x < tile; ++x) {
            const std::size_t a = static_cast<std::size_t>(row[x]) * 256;
            ++count[rankOf[a + row[x + 1]]];
            ++count[rankOf[a + row[static_cast<std::size_t>(x) + rowStride]]];
        }
    }
    const std::size_t pairs = 2 * static_cast<std::size_t>(tile) * static_cast<std::size_t>(tile);
    const std::size_t mid = pairs / 2;
    // The values at positions mid - 1 and mid of the sorted order.
    std::size_t value = 0;
    std::size_t before = 0;
    const auto valueAt = [&](std::size_t position) {
        while (before + count[value] <= position) before += count[value++];
        return static_cast<double>(table.values[value]);
    };
    const double lower = pairs % 2 == 0 ? valueAt(mid - 1) : 0.0;
    const double upper = valueAt(mid);
    // A few kilobytes cleared whole cost less than revisiting the pairs.
    std::fill(counts.begin(), counts.end(), 0U);
    return pairs % 2 == 0 ? (lower + upper) / 2.0 : upper;
}

LocalNoise measureLocalNoise(const Frame& f, const InputPixels& pixels, const float* background,
                             double smoothedNoise, const NoLight& noLight, const CancellationToken& token) {
    constexpr std::int32_t kTile = LocalNoise::kTile;
    constexpr std::size_t kFewestTiles = 16;
    constexpr double kElevated = 1.5;  // pixel noise above the typical tile's that counts as a noisier place
    LocalNoise out;
    // The last pixel of a tile differs from one beyond it, still in the frame.
    const std::int32_t across = (f.width - 1) / kTile;
    const std::int32_t down = (f.height - 1) / kTile;
    if (across < 1 || down < 1) return out;
    const std::size_t count = static_cast<std::size_t>(across) * static_cast<std::size_t>(down);
    if (count < kFewestTiles || !(smoothedNoise > 0.0)) return out;
    const auto tileIndex = [across](std::int32_t r, std::int32_t c) {
        return static_cast<std::size_t>(r) * static_cast<std::size_t>(across) + static_cast<std::size_t>(c);
    };
    std::vector<float> noise(count, 0.0F);
    parallelDetectionRows(static_cast<std::uint64_t>(down), kQuietTileRows,
                          [&](std::uint64_t r0, std::uint64_t r1, std::uint64_t) {
        std::vector<float> differences;
        differences.reserve(2 * kTile * kTile);
        std::vector<std::uint32_t> counts(pixels.grey ? greyDifferences().values.size() : 0, 0);
        for (std::uint64_t row = r0; row < r1; ++row) {
            throwIfCancelled(token);
            const auto r = static_cast<std::int32_t>(row);
            for (std::int32_t c = 0; c < across; ++c) {
                if (pixels.grey) {
                    const std::size_t i0 =
                        static_cast<std::size_t>(r * kTile) * f.w + static_cast<std::size_t>(c * kTile);
                    noise[tileIndex(r, c)] = static_cast<float>(greyTileMedian(pixels.bytes + i0, f.w, kTile, counts));
                    continue;
                }
                // Each luminance once: the tile and the column and row past it.
                // Pairs with a pixel that holds no Light would read the noisy
                // band beside a stack's black margin as quiet.
                constexpr std::size_t kSide = kTile + 1;
                constexpr float kNoLight = -1.0F;
                std::array<float, kSide * kSide> lum;
                for (std::size_t y = 0; y < kSide; ++y) {
                    const std::size_t i0 = (static_cast<std::size_t>(r * kTile) + y) * f.w +
                                           static_cast<std::size_t>(c * kTile);
                    const bool lastRow = y == kTile;
                    for (std::size_t x = 0; x < kSide; ++x) {
                        // The corner past both is never read.
                        if (lastRow && x == kTile) continue;
                        lum[y * kSide + x] =
                            noLight.at(c * kTile + static_cast<std::int32_t>(x), r * kTile + static_cast<std::int32_t>(y))
                                ? kNoLight
                                : pixels.luminance(i0 + x);
                    }
                }
                differences.clear();
                for (std::size_t y = 0; y < kTile; ++y) {
                    for (std::size_t x = 0; x < kTile; ++x) {
                        const float v = lum[y * kSide + x];
                        if (v == kNoLight) continue;
                        if (lum[y * kSide + x + 1] != kNoLight) differences.push_back(std::fabs(lum[y * kSide + x + 1] - v));
                        if (lum[(y + 1) * kSide + x] != kNoLight)
                            differences.push_back(std::fabs(lum[(y + 1) * kSide + x] - v));
                    }
                }
                if (differences.empty()) {
                    noise[tileIndex(r, c)] = 0.0F;
                    continue;
                }
                noise[tileIndex(r, c)] = static_cast<float>(medianInPlace(differences));
            }
        }
    });
    std::vector<float> sorted = noise;
    const double typical = medianInPlace(sorted);
    if (!(typical > 0.0)) return out;
    const std::vector<float> around = medianOfNeighbours(noise, across, down);
    // The grain of S where the pixel noise is raised; elsewhere 0, which no median of a raised place picks
    // unless most of its neighbours are quiet.
    std::vector<float> grain(count, 0.0F);
    parallelDetectionRows(static_cast<std::uint64_t>(down), kQuietTileRows,
                          [&](std::uint64_t r0, std::uint64_t r1, std::uint64_t) {
        GrainScratch smoothed{};
        std::vector<float> differences;
        differences.reserve(2 * kGrainTile * kGrainTile);
        for (std::uint64_t row = r0; row < r1; ++row) {
            throwIfCancelled(token);
            const auto r = static_cast<std::int32_t>(row);
            for (std::int32_t c = 0; c < across; ++c) {
                if (around[tileIndex(r, c)] < kElevated * typical) continue;
                grain[tileIndex(r, c)] = tileGrain(f, pixels, background, c * kTile - kGrainLag,
                                                   r * kTile - kGrainLag, smoothed, differences);
            }
        }
    });
    const std::vector<float> grainAround = medianOfNeighbours(grain, across, down);
    out.across = across;
    out.down = down;
    out.scale.assign(count, 1.0F);
    for (std::size_t i = 0; i < count; ++i) {
        if (around[i] < kElevated * typical) continue;
        out.scale[i] = static_cast<float>(std::max({around[i] / typical, grainAround[i] / smoothedNoise, 1.0}));
    }
    out.zone.assign(count, 0);
    for (std::int32_t r = 0; r < down; ++r) {
        for (std::int32_t c = 0; c < across; ++c) {
            if (!(out.scale[tileIndex(r, c)] > 1.0F)) continue;
            out.zone[tileIndex(r, c)] = 2;
            constexpr std::int32_t m = LocalNoise::kMarginTiles;
            for (std::int32_t rr = std::max(r - m, 0); rr <= std::min(r + m, down - 1); ++rr)
                for (std::int32_t cc = std::max(c - m, 0); cc <= std::min(c + m, across - 1); ++cc)
                    if (out.zone[tileIndex(rr, cc)] == 0) out.zone[tileIndex(rr, cc)] = 1;
        }
    }
    return out;
}

// The level of the default sensitivity, in spreads of the grain. Beyond it
// the sky seldom holds enough of the share Q(level) to measure, and a tail
// would go unmeasured just where the user asked for fewer stars.
constexpr double kDeepestTailLevel = 3.66;

double gaussianTailShare(double u) noexcept { return 0.5 * std::erfc(u / std::numbers::sqrt2); }

// How much higher than its spread the grain of each LocalNoise zone reaches.
// The minimum peak is a multiple k of the smoothed noise, set so that
// Gaussian grain passes it at a known, small rate. A debayered, registered
// and stretched picture has heavier tails: its S reaches 4.5 to 6 times its
// spread dozens of times a megapixel, and those grains passed as small stars
// by the hundred. S below the background is grain alone (stars only raise
// it), so the depth that the share Q(k) of a zone's pixels reaches below it
// (Q the Gaussian tail) is the height its grain reaches above it. A zone's
// answer is that depth over k, never below 1. Only sky tiles count: their S
// is centred and no wider than 1.5 times their noise, which leaves out
// nebulae, galaxies and the dark rings the box mean leaves around bright
// objects. 1 for a zone that holds too few pixels of that share. skyTiles
// marks the tiles (f.width / kTile across) that counted.
std::array<double, 3> grainTailFactors(const Frame& f, const InputPixels& pixels, const float* background,
                                       double smoothedNoise, double k, const LocalNoise& localNoise,
                                       std::vector<std::uint8_t>& skyTiles, const CancellationToken& token) {
    constexpr std::int32_t kTile = LocalNoise::kTile;
    constexpr std::int32_t kSpan = kTile + 2;
    constexpr double kFewestInTail = 8.0;
    const std::int32_t across = f.width / kTile;
    const std::int32_t down = f.height / kTile;
    std::array<double, 3> factors{1.0, 1.0, 1.0};
    skyTiles.assign(across > 0 && down > 0 ? static_cast<std::size_t>(across) * static_cast<std::size_t>(down) : 0, 0);
    if (across < 1 || down < 1 || !(smoothedNoise > 0.0) || !(k > 0.0)) return factors;
    // Values this deep or deeper (in tile noise) are kept; the depth sought lies below them.
    const float kept = static_cast<float>(std::min(2.0, 0.8 * k));
    // Per zone, per row of tiles.
    std::array<std::vector<std::vector<float>>, 3> deep;
    std::array<std::vector<std::uint64_t>, 3> counted;
    for (std::size_t z = 0; z < 3; ++z) {
        deep[z].resize(static_cast<std::size_t>(down));
        counted[z].assign(static_cast<std::size_t>(down), 0);
    }
    parallelDetectionRows(static_cast<std::uint64_t>(down), kQuietTileRows,
                          [&](std::uint64_t r0, std::uint64_t r1, std::uint64_t) {
        const auto residualAt = [&](std::int32_t x, std::int32_t y) {
            x = std::clamp(x, 0, f.width - 1);  // the border pixel stands in for a missing neighbour
            y = std::clamp(y, 0, f.height - 1);
            const std::size_t i = static_cast<std::size_t>(y) * f.w + static_cast<std::size_t>(x);
            return pixels.luminance(i) - background[i];
        };
        std::array<float, kSpan * kSpan> residual{};  // L - B over the tile and a pixel around it
        std::array<float, kTile * kTile> tile{};
        std::array<float, kTile * kTile> sorted{};
        const auto at = [&](std::int32_t x, std::int32_t y) {  // tile coordinates, -1 .. kTile
            return residual[static_cast<std::size_t>((y + 1) * kSpan + x + 1)];
        };
        for (std::uint64_t row = r0; row < r1; ++row) {
            throwIfCancelled(token);
            const auto top = static_cast<std::int32_t>(row) * kTile;
            for (std::int32_t c = 0; c < across; ++c) {
                const std::int32_t left = c * kTile;
                const std::size_t zone = localNoise.zoneAt(left + kTile / 2, top + kTile / 2);
                const double sigma = smoothedNoise * localNoise.scaleAt(left + kTile / 2, top + kTile / 2);
                for (std::int32_t y = -1; y <= kTile; ++y)
                    for (std::int32_t x = -1; x <= kTile; ++x)
                        residual[static_cast<std::size_t>((y + 1) * kSpan + x + 1)] = residualAt(left + x, top + y);
                for (std::int32_t y = 0; y < kTile; ++y) {
                    for (std::int32_t x = 0; x < kTile; ++x) {
                        float alongRow[3];
                        for (std::int32_t dy = -1; dy <= 1; ++dy)
                            alongRow[dy + 1] = 0.25F * (at(x - 1, y + dy) + 2.0F * at(x, y + dy) + at(x + 1, y + dy));
                        tile[static_cast<std::size_t>(y * kTile + x)] =
                            0.25F * (alongRow[0] + 2.0F * alongRow[1] + alongRow[2]);
                    }
                }
                sorted = tile;
                const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
                std::nth_element(sorted.begin(), middle, sorted.end());
                const float centre = *middle;
                if (std::fabs(centre) > 0.5 * sigma) continue;
                for (float& v : sorted) v = std::fabs(v - centre);
                std::nth_element(sorted.begin(), middle, sorted.end());
                if (1.4826 * *middle > 1.5 * sigma) continue;
                skyTiles[static_cast<std::size_t>(row) * static_cast<std::size_t>(across) +
                         static_cast<std::size_t>(c)] = 1;
                counted[zone][row] += sorted.size();
                for (const float v : tile) {
                    const auto depth = static_cast<float>(-v / sigma);
                    if (depth >= kept) deep[zone][row].push_back(depth);
                }
            }
        }
    });
    const double level = std::min(k, kDeepestTailLevel);
    for (std::size_t z = 0; z < 3; ++z) {
        double area = 0.0;
        std::vector<float> all;
        for (std::size_t r = 0; r < deep[z].size(); ++r) {
            area += static_cast<double>(counted[z][r]);
            all.insert(all.end(), deep[z][r].begin(), deep[z][r].end());
        }
        const double inTail = gaussianTailShare(level) * area;
        const auto index = static_cast<std::size_t>(inTail);
        if (inTail < kFewestInTail || all.size() <= index) continue;
        std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(index), all.end(), std::greater<>());
        factors[z] = std::max(static_cast<double>(all[index]) / level, 1.0);
    }
    return factors;
}

// How far each colour channel's own grain reaches upwards in the sky, per
// LocalNoise zone, in channel units (0 to 1) over the place's noise scale:
// the height that the share Q(level) of the sky's pixels reaches above it,
// S_c being the channel smoothed as S is, less its tile's median. A stretch
// that links the channels puts the sky of a weaker channel at or below the
// black point, and the clip hides its grain from the luminance's spread: only
// its upward grains pass, and on a green sky coarse red grain rose above the
// minimum peak as small stars by the hundred, with no light in green. So a
// candidate is also judged channel by channel. A channel whose sky is not
// clipped (fewer than 1 % of its sky pixels at 0) is symmetric, and its depth
// below the sky is taken, which no star reaches. A clipped one's grain shows
// only above it: there the pixels count where the rest of the luminance lies
// at or below the sky, which stars lift. Heights are binned in quarters of a
// level, so the shares come from histograms whatever the worker count, and
// the histograms of a zone stay in a core's nearest cache.
struct ChannelGrain {
    bool measured = false;
    // Per zone and channel, at the minimum peak's level: beyond the deepest
    // level measured, the reach grows in proportion to the level asked for.
    std::array<std::array<double, 3>, 3> reach{};
};

ChannelGrain measureChannelGrain(const Frame& f, const InputPixels& pixels, const LocalNoise& localNoise,
                                 const NoLight& noLight, const std::vector<std::uint8_t>& skyTiles, double k,
                                 const CancellationToken& token) {
    constexpr std::int32_t kTile = LocalNoise::kTile;
    constexpr std::int32_t kSpan = kTile + 2;
    constexpr std::int32_t kFull = 16 * 255;  // the (1, 2, 1) smoothing's weights sum to 16
    constexpr std::int32_t kPerBin = 4;       // sixteenths of a level
    constexpr std::int32_t kHalfBins = kFull / kPerBin;
    constexpr std::size_t kBins = 2 * kHalfBins + 1;
    constexpr double kFewestInTail = 8.0;
    constexpr double kClippedShare = 0.01;
    constexpr std::size_t kSampledSkyTiles = 4096;
    constexpr std::array<std::int32_t, 3> kWeight{2126, 7152, 722};  // the luminance's, in ten-thousandths
    ChannelGrain out;
    const std::int32_t across = f.width / kTile;
    const std::int32_t down = f.height / kTile;
    if (pixels.grey || across < 1 || down < 1 || !(k > 0.0) ||
        skyTiles.size() != static_cast<std::size_t>(across) * static_cast<std::size_t>(down))
        return out;
    struct ZoneCounts {
        std::array<std::vector<std::uint64_t>, 3> all;   // every sky pixel
        std::array<std::vector<std::uint64_t>, 3> rest;  // where the rest of the luminance is at or below the sky
        std::array<std::uint64_t, 3> zeros{};
        std::uint64_t area = 0;
        ZoneCounts() {
            for (auto& h : all) h.assign(kBins, 0);
            for (auto& h : rest) h.assign(kBins, 0);
        }
        void add(const ZoneCounts& o) {
            for (std::size_t ch = 0; ch < 3; ++ch) {
                for (std::size_t b = 0; b < kBins; ++b) {
                    all[ch][b] += o.all[ch][b];
                    rest[ch][b] += o.rest[ch][b];
                }
                zeros[ch] += o.zeros[ch];
            }
            area += o.area;
        }
    };
    // A million sky pixels hold a hundred of the share at the default level:
    // a larger sky is sampled, every m-th of its tiles. The noisier zones are
    // narrow bands and are read whole.
    std::size_t skyCount = 0;
    for (std::int32_t r = 0; r < down; ++r)
        for (std::int32_t c = 0; c < across; ++c)
            if (skyTiles[static_cast<std::size_t>(r) * static_cast<std::size_t>(across) + static_cast<std::size_t>(c)] !=
                    0 &&
                localNoise.zoneAt(c * kTile + kTile / 2, r * kTile + kTile / 2) == 0)
                ++skyCount;
    const std::size_t every = std::max<std::size_t>(1, runtime::ceilDiv(skyCount, kSampledSkyTiles));
    std::array<ZoneCounts, 3> total;
    std::mutex merge;
    parallelDetectionRows(static_cast<std::uint64_t>(down), kQuietTileRows,
                          [&](std::uint64_t r0, std::uint64_t r1, std::uint64_t) {
        std::array<ZoneCounts, 3> counts;
        std::array<std::uint8_t, kSpan * kSpan * 3> bytes{};  // the tile and a pixel around it
        std::array<std::int32_t, kSpan * kTile * 3> alongRows{};
        std::array<std::uint32_t, 256> histogram{};
        for (std::uint64_t row = r0; row < r1; ++row) {
            throwIfCancelled(token);
            const auto top = static_cast<std::int32_t>(row) * kTile;
            for (std::int32_t c = 0; c < across; ++c) {
                const std::int32_t left = c * kTile;
                const std::size_t tile = static_cast<std::size_t>(row) * static_cast<std::size_t>(across) +
                                         static_cast<std::size_t>(c);
                const std::uint8_t zoneIndex = localNoise.zoneAt(left + kTile / 2, top + kTile / 2);
                if (skyTiles[tile] == 0 || (zoneIndex == 0 && tile % every != 0)) continue;
                ZoneCounts& zone = counts[zoneIndex];
                const double scale = localNoise.scaleAt(left + kTile / 2, top + kTile / 2);
                for (std::int32_t y = 0; y < kSpan; ++y) {
                    // The border pixel stands in for a missing neighbour.
                    const std::int32_t yy = std::clamp(top + y - 1, 0, f.height - 1);
                    for (std::int32_t x = 0; x < kSpan; ++x) {
                        const std::int32_t xx = std::clamp(left + x - 1, 0, f.width - 1);
                        const std::uint8_t* rgb =
                            pixels.bytes + 3 * (static_cast<std::size_t>(yy) * f.w + static_cast<std::size_t>(xx));
                        for (std::size_t ch = 0; ch < 3; ++ch)
                            bytes[static_cast<std::size_t>((y * kSpan + x) * 3) + ch] = rgb[ch];
                    }
                }
                const auto byteAt = [&](std::int32_t x, std::int32_t y, std::size_t ch) {  // tile coordinates
                    return static_cast<std::int32_t>(bytes[static_cast<std::size_t>(((y + 1) * kSpan + x + 1) * 3) + ch]);
                };
                std::array<std::int32_t, 3> median{};
                for (std::size_t ch = 0; ch < 3; ++ch) {
                    histogram.fill(0);
                    for (std::int32_t y = 0; y < kTile; ++y)
                        for (std::int32_t x = 0; x < kTile; ++x) ++histogram[static_cast<std::size_t>(byteAt(x, y, ch))];
                    // The lower median: the value at rank 127 of 256.
                    std::uint32_t below = 0;
                    std::int32_t v = 0;
                    while (below + histogram[static_cast<std::size_t>(v)] <= (kTile * kTile - 1) / 2)
                        below += histogram[static_cast<std::size_t>(v++)];
                    median[ch] = v;
                }
                zone.area += kTile * kTile;
                // The (1, 2, 1) smoothing along the rows of the span, then down the columns.
                for (std::int32_t y = -1; y <= kTile; ++y)
                    for (std::int32_t x = 0; x < kTile; ++x)
                        for (std::size_t ch = 0; ch < 3; ++ch)
                            alongRows[static_cast<std::size_t>(((y + 1) * kTile + x) * 3) + ch] =
                                byteAt(x - 1, y, ch) + 2 * byteAt(x, y, ch) + byteAt(x + 1, y, ch);
                const auto rowSum = [&](std::int32_t x, std::int32_t y, std::size_t ch) {
                    return alongRows[static_cast<std::size_t>(((y + 1) * kTile + x) * 3) + ch];
                };
                for (std::int32_t y = 0; y < kTile; ++y) {
                    for (std::int32_t x = 0; x < kTile; ++x) {
                        std::array<std::int32_t, 3> s{};
                        std::int32_t luminance = 0;
                        for (std::size_t ch = 0; ch < 3; ++ch) {
                            s[ch] = rowSum(x, y - 1, ch) + 2 * rowSum(x, y, ch) + rowSum(x, y + 1, ch) - 16 * median[ch];
                            luminance += kWeight[ch] * s[ch];
                        }
                        const bool lit = !noLight.at(left + x, top + y);
                        for (std::size_t ch = 0; ch < 3; ++ch) {
                            if (byteAt(x, y, ch) == 0 && lit) ++zone.zeros[ch];
                            // In the sky's units: a noisier place's grain counts as the sky's.
                            const std::int32_t v =
                                scale == 1.0 ? s[ch] : static_cast<std::int32_t>(std::lround(s[ch] / scale));
                            const std::int32_t quarters = (std::clamp(v, -kFull, kFull) + kFull + kPerBin / 2) / kPerBin;
                            const auto bin = static_cast<std::size_t>(quarters);
                            ++zone.all[ch][bin];
                            if (luminance - kWeight[ch] * s[ch] <= 0) ++zone.rest[ch][bin];
                        }
                    }
                }
            }
        }
        // Counts add up in any order, so the result does not depend on the workers.
        const std::lock_guard<std::mutex> lock(merge);
        for (std::size_t z = 0; z < 3; ++z) total[z].add(counts[z]);
    });
    const double level = std::min(k, kDeepestTailLevel);
    const double share = gaussianTailShare(level);
    // The reach of each channel in a zone, or false when it holds too few pixels of the share.
    const auto reachIn = [&](const ZoneCounts& zone, std::array<double, 3>& reach) {
        if (zone.area == 0) return false;
        for (std::size_t ch = 0; ch < 3; ++ch) {
            const bool clipped = static_cast<double>(zone.zeros[ch]) >= kClippedShare * static_cast<double>(zone.area);
            const std::vector<std::uint64_t>& h = clipped ? zone.rest[ch] : zone.all[ch];
            const std::uint64_t area = std::accumulate(h.begin(), h.end(), std::uint64_t{0});
            const double inTail = share * static_cast<double>(area);
            if (inTail < kFewestInTail) return false;
            // The bin whose pixels take the count from the far end past the share.
            std::uint64_t seen = 0;
            std::size_t bin = 0;
            if (clipped) {
                for (bin = kBins - 1; bin > 0 && static_cast<double>(seen + h[bin]) <= inTail; --bin) seen += h[bin];
            } else {
                for (bin = 0; bin + 1 < kBins && static_cast<double>(seen + h[bin]) <= inTail; ++bin) seen += h[bin];
            }
            const double sixteenths = static_cast<double>((static_cast<std::int32_t>(bin) - kHalfBins) * kPerBin);
            // A channel with no grain to speak of never holds a star back.
            reach[ch] = std::max((clipped ? sixteenths : -sixteenths) / kFull, 0.5 / 255.0) * (k / level);
        }
        return true;
    };
    if (!reachIn(total[0], out.reach[0])) return out;
    for (std::size_t z = 1; z < 3; ++z)
        if (!reachIn(total[z], out.reach[z])) out.reach[z] = out.reach[0];
    out.measured = true;
    return out;
}

// B, the box mean of L over a window that grows with the largest star size,
// and R = max(L - B, 0), written over L (a grey input has no L plane: R takes
// its storage). Each row of R is formed as soon as that part of B is final.
std::uint64_t computeBackgroundAndResidual(const Frame& f, const LuminanceRows& lum, float* background,
                                           float* residual, const Settings& s, const CancellationToken& token) {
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

// The largest float at or below t: for a float v, v > it exactly when the
// double v > t.
float floatBelowOrAt(double t) noexcept {
    float below = static_cast<float>(t);
    if (static_cast<double>(below) > t) below = std::nextafter(below, -2.0F);
    return below;
}

// Local maxima of S at or above the peak threshold, in raster order: one list
// per band of rows, the bands in row order. Each band forms the
// rows of S it needs from R into rolling buffers of its own, and, while a row
// of R is in cache, marks in the label image the pixels at or below the
// footprint threshold (kBelowFootprint) and the others 0.
// Marks a row's pixels for the flood: 0 above the footprint floor, the
// below-footprint label otherwise.
void markFootprintRow(const float* in, std::uint32_t* out, std::size_t w, float footprintFloor) {
    std::size_t x = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128 floorLanes = _mm_set1_ps(footprintFloor);
    const __m128i below = _mm_set1_epi32(-1);
    for (; x + 4 <= w; x += 4) {
        const __m128i above = _mm_castps_si128(_mm_cmpgt_ps(_mm_loadu_ps(in + x), floorLanes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_andnot_si128(above, below));
    }
#endif
    for (; x < w; ++x) out[x] = in[x] > footprintFloor ? 0U : kBelowFootprint;
}

// A row filtered 1-2-1 along x, its ends mirrored onto themselves.
void smoothAlongRow(const float* in, float* out, std::size_t w) {
    out[0] = 0.25F * (in[0] + 2.0F * in[0] + in[w > 1 ? 1 : 0]);
    if (w == 1) return;
    weigh121(in, in + 1, in + 2, out + 1, w - 2);
    out[w - 1] = 0.25F * (in[w - 2] + 2.0F * in[w - 1] + in[w - 1]);
}

// The peaks of an interior smoothed row (rows above and below, w >= 3) by
// index, into `push`: a peak reaches the floor, is above every earlier
// neighbour and not below any later one. Interior pixels go without
// branches: roughly a third of the pixels of a noisy frame pass the floor,
// too many, too randomly placed for branches. `flags` holds w bytes.
template <typename PeakAt, typename Push>
void interiorRowPeaks(const float* up, const float* row, const float* down, std::size_t w, float peakFloor,
                      std::vector<std::uint8_t>& flags, const PeakAt& peakAt, const Push& push) {
    if (peakAt(0)) push(0);
    std::size_t x = 1;
#if defined(__SSE2__) || defined(_M_X64)
    // Four pixels at once. Samples are finite, so which of two equal values a
    // maximum returns cannot change a comparison.
    const __m128 floorLanes = _mm_set1_ps(peakFloor);
    for (; x + 4 < w; x += 4) {
        const auto at = [&](const float* line, std::size_t from) { return _mm_loadu_ps(line + from); };
        const __m128 v = at(row, x);
        const __m128 earlier =
            _mm_max_ps(_mm_max_ps(at(up, x - 1), at(up, x)), _mm_max_ps(at(up, x + 1), at(row, x - 1)));
        const __m128 later =
            _mm_max_ps(_mm_max_ps(at(row, x + 1), at(down, x - 1)), _mm_max_ps(at(down, x), at(down, x + 1)));
        const __m128 peak =
            _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(v, floorLanes), _mm_cmpgt_ps(v, earlier)), _mm_cmpge_ps(v, later));
        for (int bits = _mm_movemask_ps(peak); bits != 0; bits &= bits - 1)
            push(x + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(bits))));
    }
#endif
    const std::size_t rest = x;
    for (; x + 1 < w; ++x) {
        const float v = row[x];
        const float earlier = std::max(std::max(up[x - 1], up[x]), std::max(up[x + 1], row[x - 1]));
        const float later = std::max(std::max(row[x + 1], down[x - 1]), std::max(down[x], down[x + 1]));
        flags[x] = static_cast<std::uint8_t>((v >= peakFloor) & (v > earlier) & (v >= later));
    }
    for (std::size_t k = rest; k + 1 < w; ++k)
        if (flags[k] != 0) push(k);
    if (peakAt(w - 1)) push(w - 1);
}

// The smallest float at or above the threshold: comparing samples with it is
// the same as comparing them, widened, with the threshold.
float floatAtOrAbove(double threshold) {
    float value = static_cast<float>(threshold);
    if (static_cast<double>(value) < threshold) value = std::nextafter(value, 2.0F);
    return value;
}

// Peaks of the residual smoothed 1-2-1 in both directions, in row order,
// one list per band of rows; marks the footprint pixels in `labels` on the way.
std::uint64_t findPeaks(const Frame& f, const float* residual, const Thresholds& thresholds, std::uint32_t* labels,
                        std::vector<PeakList>& bands, const CancellationToken& token) {
    const auto rows = static_cast<std::uint64_t>(f.height);
    const std::size_t w = f.w;
    const std::size_t h = static_cast<std::size_t>(f.height);
    const float peakFloor = floatAtOrAbove(thresholds.peakThreshold);
    const float footprintFloor = floatBelowOrAt(thresholds.footprintThreshold);
    const std::uint64_t bandCount = WorkerCount(rows, kPeakRows);
    bands.resize(static_cast<std::size_t>(bandCount));
    const std::uint64_t workers =
        parallelDetectionRows(rows, kPeakRows, [&](std::uint64_t y0, std::uint64_t y1, std::uint64_t band) {
            PeakList& list = bands[static_cast<std::size_t>(band)];
            list.clear();
            // Room for a peak in every eighth pixel (a noisy frame has one in
            // thirty): a list that grows is copied onto fresh pages, while room
            // never written costs no memory.
            list.reserve(static_cast<std::size_t>(y1 - y0) * w / 8 + 32);
            std::vector<std::uint8_t> flags(w);
            // Three rows of R filtered along x, and three rows of S, each in
            // the slot of its row number modulo 3.
            std::vector<float> buffers(6 * w);
            const auto alongRowOf = [&](std::size_t y) { return buffers.data() + y % 3 * w; };
            const auto smoothedRow = [&](std::size_t y) { return buffers.data() + (3 + y % 3) * w; };
            std::size_t nextAlong = y0 >= 2 ? y0 - 2 : 0;  // the first row of S needed is y0 - 1
            const auto formSmoothedRow = [&](std::size_t y) {
                const std::size_t below = y + 1 == h ? y : y + 1;
                for (; nextAlong <= below; ++nextAlong) {
                    smoothAlongRow(residual + nextAlong * w, alongRowOf(nextAlong), w);
                    if (nextAlong >= y0 && nextAlong < y1) {
                        markFootprintRow(residual + nextAlong * w, labels + nextAlong * w, w, footprintFloor);
                    }
                }
                weigh121(alongRowOf(y == 0 ? 0 : y - 1), alongRowOf(y), alongRowOf(below), smoothedRow(y), w);
            };
            if (y0 > 0) formSmoothedRow(y0 - 1);
            formSmoothedRow(y0);
            for (std::size_t y = y0; y < y1; ++y) {
                throwIfCancelled(token);
                if (y + 1 < h) formSmoothedRow(y + 1);
                const float* row = smoothedRow(y);
                const float* up = y > 0 ? smoothedRow(y - 1) : nullptr;
                const float* down = y + 1 < h ? smoothedRow(y + 1) : nullptr;
                const auto yi = static_cast<std::int32_t>(y);
                const auto push = [&](std::size_t x) {
                    list.push_back({static_cast<std::int32_t>(x), yi, row[x], residual[y * w + x]});
                };
                const auto peakAt = [&](std::size_t x) {
                    return row[x] >= peakFloor && isPeak(f, up, row, down, static_cast<std::int32_t>(x));
                };
                if (up != nullptr && down != nullptr && w >= 3) {
                    interiorRowPeaks(up, row, down, w, peakFloor, flags, peakAt, push);
                } else {
                    for (std::size_t x = 0; x < w; ++x)
                        if (peakAt(x)) push(x);
                }
            }
        });
    return workers;
}

// Keeps the strongest peaks, up to the frame's cap.
void capPeaks(const Frame& f, PeakList& peaks) {
    if (peaks.size() > peakCap(f)) peaks.resize(peakCap(f));
}

// The flood's bands of rows: kFloodRows each, the last one shorter.
std::uint64_t floodBandCount(const Frame& f) noexcept {
    return runtime::ceilDiv(static_cast<std::uint64_t>(f.height), kFloodRows);
}

std::uint64_t floodBandBegin(const Frame& f, std::uint64_t band) noexcept {
    return std::min(band * kFloodRows, static_cast<std::uint64_t>(f.height));
}

// Marks and lists the components that cross a flood band boundary. It needs
// only the peak search's marks, so it can run beside the peak sort.
CrossingComponents markBandCrossings(const Frame& f, std::uint32_t* labels, const CancellationToken& token) {
    CrossingComponents components;
    for (std::uint64_t band = 1; band < floodBandCount(f); ++band) {
        throwIfCancelled(token);
        markCrossingComponents(f, labels, static_cast<std::int32_t>(floodBandBegin(f, band)), components);
    }
    return components;
}

// The footprint labels' numbering. A label is not the peak's place in the
// strongest-first list, which scatters a band's peaks over the whole list and
// makes nearly every look-up of a peak or its sums by label a cache miss: the
// peaks are numbered band by band, in list order within each flood band, so
// a band's flood and sums work on a short run of peaks and accumulators, and
// its seeds, in list order, are the run of its label indices. Kept in the
// workspace.
struct LabelOrder {
    std::vector<std::uint32_t> starts;   // first label index of each flood band, then the peak count
    std::vector<std::uint32_t> labelOf;  // the label index of each peak of the list
    std::vector<std::uint32_t> peakOf;   // the list place of each label index
    PeakList peaks;    // the peaks by label index
};

void numberLabels(const Frame& f, const PeakList& peaks, LabelOrder& order,
                  const CancellationToken& token) {
    const std::size_t peakCount = peaks.size();
    const auto bandOf = [](const PeakCandidate& p) {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(p.y) / kFloodRows);
    };
    order.starts.assign(static_cast<std::size_t>(floodBandCount(f)) + 1, 0);
    for (const PeakCandidate& p : peaks) ++order.starts[bandOf(p) + 1];
    std::partial_sum(order.starts.begin(), order.starts.end(), order.starts.begin());
    std::vector<std::uint32_t> next(order.starts.begin(), order.starts.end() - 1);
    order.labelOf.resize(peakCount);
    order.peakOf.resize(peakCount);
    order.peaks.resize(peakCount);
    for (std::size_t k = 0; k < peakCount; ++k) {
        if (k % kCheckEvery == 0) throwIfCancelled(token);
        const std::uint32_t j = next[bandOf(peaks[k])]++;
        order.labelOf[k] = j;
        order.peakOf[j] = static_cast<std::uint32_t>(k);
        order.peaks[j] = peaks[k];
    }
}

// Adds footprint pixels to their peaks' sums. A peak's sums must see its
// pixels in raster order (the sums are of doubles), whoever adds them.
// Peaks and sums are by label index.
struct FootprintSums {
    const Frame& f;
    const InputPixels& pixels;
    const float* residual;
    const std::uint32_t* labels;
    const PeakList& peaks;
    std::uint32_t peakCount;
    double footprintThreshold;
    Accumulator* acc;

    // Whether a label is a peak's: 1 to the peak count.
    bool isPeakLabel(std::uint32_t label) const noexcept { return label - 1U < peakCount; }

    // Pixel i = (x, y), labelled with a peak.
    void add(std::uint32_t label, std::size_t i, std::size_t x, std::int64_t yy) const noexcept {
        const PeakCandidate& p = peaks[label - 1];
        Accumulator& a = acc[label - 1];
        const double v = residual[i];
        const double w = std::max(v - footprintThreshold, 1e-8);
        const auto xd = static_cast<double>(x);
        const auto yd = static_cast<double>(yy);
        ++a.count;
        a.sumW += w;
        a.sumXW += xd * w;
        a.sumYW += yd * w;
        a.sumXXW += xd * xd * w;
        a.sumYYW += yd * yd * w;
        a.sumXYW += xd * yd * w;
        a.sumR += v;
        const std::int64_t ox = static_cast<std::int64_t>(x) - p.x;
        const std::int64_t oy = yy - p.y;
        if (ox >= -1 && ox <= 1 && oy >= -1 && oy <= 1 &&
            v > std::max(0.12 * static_cast<double>(p.residual), footprintThreshold))
            ++a.core;
        if (pixels.saturated(i)) ++a.saturated;
        const auto xi = static_cast<std::int32_t>(x);
        a.minX = std::min(a.minX, xi);
        a.maxX = std::max(a.maxX, xi);
        a.minY = std::min(a.minY, static_cast<std::int32_t>(yy));
        a.maxY = static_cast<std::int32_t>(yy);
    }

    // Every pixel of rows [y0, y1), in raster order.
    void addRows(std::int64_t y0, std::int64_t y1, const CancellationToken& token) const {
        for (std::int64_t yy = y0; yy < y1; ++yy) {
            const std::size_t rowStart = static_cast<std::size_t>(yy) * f.w;
            // The token is due at every index that is a multiple of
            // kCheckEvery; test it once for the row that holds one.
            if (rowStart % kCheckEvery == 0 || rowStart / kCheckEvery != (rowStart + f.w - 1) / kCheckEvery)
                throwIfCancelled(token);
            const std::uint32_t* row = labels + rowStart;
            for (std::size_t x = 0; x < f.w; ++x)
                if (isPeakLabel(row[x])) add(row[x], rowStart + x, x, yy);
        }
    }
};

// Labels the footprint of every peak by a bucketed priority flood over the
// residual, in a label image whose pixels at or below the footprint threshold
// the peak search has marked, and forms each peak's sums over its footprint.
//
// With that mark the flood tests a neighbour with one load of the label image
// instead of two scattered loads; the mark lies above every peak label and so
// counts as no footprint everywhere below. The flood runs in short bands of
// rows, each over its own seeds and rows, and each band forms the sums of its
// rows as soon as it is flooded, so no pass of its own walks the frame again
// for them. That is exact for the components that lie inside one band; those
// that cross a band boundary (`components`, marked beforehand) are left alone
// by the band floods, since a marked pixel is not free to flood, and are then
// flooded and summed whole, in groups side by side: components are
// independent of each other, and a group's pixels, sorted, give each of its
// peaks its pixels in raster order.
//
// Labels, peaks and sums are by label index (see LabelOrder). Each band
// constructs its own accumulators before its flood, so their pages are not
// first touched by one serial memset. Returns the accumulators by label index.
Accumulator* measureFootprints(const Frame& f, const InputPixels& pixels, const float* residual,
                               std::uint32_t* labels, const PeakList& peaks,
                               CrossingComponents& components, double footprintThreshold, const Settings& s,
                               LabelOrder& order, Plane& storage, const CancellationToken& token) {
    const auto rows = static_cast<std::uint64_t>(f.height);
    const std::size_t peakCount = peaks.size();
    auto* const acc = static_cast<Accumulator*>(
        storage.reserveBytes(std::max<std::size_t>(peakCount, 1) * sizeof(Accumulator)));
    numberLabels(f, peaks, order, token);
    const Flood flood(f, residual, labels, order.peaks, footprintThreshold, std::max(1.15 * s.maximumStarSize, 3.0));
    const FootprintSums sums{f,     pixels, residual, labels, order.peaks, static_cast<std::uint32_t>(peakCount),
                             footprintThreshold, acc};
    // Short bands, several per worker: a flood visits its pixels in priority
    // order, all over its band, so a band that stays in cache floods much
    // faster, and the workers take bands as they free up. Shorter still would
    // leave more components crossing a boundary. The boundaries do not depend
    // on the worker count.
    const std::uint64_t bandCount = floodBandCount(f);
    const auto bandBegin = [&](std::uint64_t band) { return floodBandBegin(f, band); };
    // Per band, the peaks (list places) that lie on a crossing component, with its number.
    std::vector<std::vector<std::array<std::uint32_t, 2>>> componentSeeds(static_cast<std::size_t>(bandCount));
    runtime::parallelFor(bandCount, WorkerCount(rows, kGrowthRows), [&](std::uint64_t band) {
        const std::uint32_t first = order.starts[static_cast<std::size_t>(band)];
        const std::uint32_t last = order.starts[static_cast<std::size_t>(band) + 1];
        // The band's accumulators are first touched by the worker that fills them.
        std::uninitialized_default_construct(acc + first, acc + last);
        for (std::uint32_t j = first; j < last; ++j) {
            const PeakCandidate& p = order.peaks[j];
            const std::uint32_t label = labels[static_cast<std::size_t>(p.y) * f.w + static_cast<std::size_t>(p.x)];
            if (label >= kComponentMark && label != kBelowFootprint)
                componentSeeds[static_cast<std::size_t>(band)].push_back({label - kComponentMark, order.peakOf[j]});
        }
        const std::uint64_t y0 = bandBegin(band);
        const std::uint64_t y1 = bandBegin(band + 1);
        flood.run(first, last, static_cast<std::int32_t>(y0), static_cast<std::int32_t>(y1));
        sums.addRows(static_cast<std::int64_t>(y0), static_cast<std::int64_t>(y1), token);
    });
    const std::size_t componentCount = components.count();
    if (componentCount == 0) return acc;
    // The components in groups of consecutive numbers with about equal pixel
    // counts, a few per worker: a flood has a fixed cost, and thousands of
    // small components flooded one by one would pay it thousands of times.
    const std::uint64_t workers = WorkerCount(componentCount, 1);
    const std::size_t groupPixels =
        std::max<std::size_t>(components.pixels.size() / (4 * static_cast<std::size_t>(workers)), 1);
    std::vector<std::size_t> groupStarts{0};  // first component of each group, then componentCount
    for (std::size_t c = 0; c < componentCount; ++c) {
        if (components.starts[c + 1] - components.starts[groupStarts.back()] >= groupPixels)
            groupStarts.push_back(c + 1);
    }
    if (groupStarts.back() != componentCount) groupStarts.push_back(componentCount);
    std::vector<std::uint32_t> groupOf(componentCount);
    for (std::size_t g = 0; g + 1 < groupStarts.size(); ++g)
        std::fill(groupOf.begin() + static_cast<std::ptrdiff_t>(groupStarts[g]),
                  groupOf.begin() + static_cast<std::ptrdiff_t>(groupStarts[g + 1]), static_cast<std::uint32_t>(g));
    const std::size_t groupCount = groupStarts.size() - 1;
    std::vector<std::vector<std::uint32_t>> groupSeeds(groupCount);
    for (const auto& list : componentSeeds)
        for (const auto& seed : list) groupSeeds[groupOf[seed[0]]].push_back(seed[1]);
    runtime::parallelFor(groupCount, workers, [&](std::uint64_t g) {
        throwIfCancelled(token);
        // The flood takes its seeds in the peak list's order.
        std::vector<std::uint32_t>& own = groupSeeds[static_cast<std::size_t>(g)];
        std::sort(own.begin(), own.end());
        for (std::uint32_t& k : own) k = order.labelOf[k];
        const auto pixelAt = [&](std::size_t component) {
            return components.pixels.begin() + static_cast<std::ptrdiff_t>(components.starts[component]);
        };
        const auto first = pixelAt(groupStarts[g]);
        const auto last = pixelAt(groupStarts[g + 1]);
        for (auto it = first; it != last; ++it) labels[*it] = 0;
        flood.run(own, 0, f.height);
        std::sort(first, last);
        for (auto it = first; it != last; ++it) {
            const std::int64_t y = *it / f.w;
            if (sums.isPeakLabel(labels[*it]))
                sums.add(labels[*it], *it, static_cast<std::size_t>(*it - static_cast<std::size_t>(y) * f.w), y);
        }
    });
    return acc;
}

// What the admission of one peak reads: the images, its sums and the limits
// that follow from the settings.
struct AdmissionInputs {
    const Frame& f;
    const InputPixels& pixels;
    const float* residual;
    const float* background;
    const Thresholds& thresholds;
    const LocalNoise& localNoise;
    const ChannelGrain& channelGrain;
    const NoLight& noLight;
    double noise;
    const Settings& s;
};

// The mean of R over the ring at squared distance 9 to 25 around the peak.
double ringMean(const Frame& f, const float* residual, const PeakCandidate& p) {
    // Away from the border the ring is whole: its 56 pixels in the same order
    // (rows, then columns), without the tests.
    static const std::array<std::array<std::int32_t, 2>, 56> kRing = [] {
        std::array<std::array<std::int32_t, 2>, 56> ring{};
        std::size_t k = 0;
        for (std::int32_t dy = -5; dy <= 5; ++dy)
            for (std::int32_t dx = -5; dx <= 5; ++dx)
                if (dx * dx + dy * dy >= 9 && dx * dx + dy * dy <= 25) ring[k++] = {dx, dy};
        return ring;
    }();
    if (p.x >= 5 && p.y >= 5 && p.x + 5 < f.width && p.y + 5 < f.height) {
        const float* centre = residual + static_cast<std::size_t>(p.y) * f.w + static_cast<std::size_t>(p.x);
        const auto w = static_cast<std::ptrdiff_t>(f.w);
        double ringSum = 0.0;
        for (const auto& d : kRing) ringSum += centre[d[1] * w + d[0]];
        return ringSum / static_cast<double>(kRing.size());
    }
    double ringSum = 0.0;
    int ringCount = 0;
    for (std::int32_t dy = -5; dy <= 5; ++dy) {
        const std::int32_t y = p.y + dy;
        if (y < 0 || y >= f.height) continue;
        for (std::int32_t dx = -5; dx <= 5; ++dx) {
            const std::int32_t x = p.x + dx;
            if (x < 0 || x >= f.width) continue;
            const std::int32_t d2 = dx * dx + dy * dy;
            if (d2 < 9 || d2 > 25) continue;
            ringSum += residual[static_cast<std::size_t>(y) * f.w + static_cast<std::size_t>(x)];
            ++ringCount;
        }
    }
    return ringCount > 0 ? ringSum / ringCount : 0.0;
}

// The first, cheap gates of a peak.
bool passesFirstGates(const AdmissionInputs& in, const PeakCandidate& p, const Accumulator& a) noexcept {
    return static_cast<double>(p.value) >= in.thresholds.minimumPeak && a.core >= 3;
}

// The peak's S taken from the signed residual L - B, with the same float
// operations as the peak search. The smoothed noise describes this quantity,
// so the minimum peak and the signal-to-noise ratio are judged on it. S itself
// is smoothed from R = max(L - B, 0), which drops a noise peak's negative
// neighbours: on flat noise it averages 0.4 noise, and its upper tail let
// about a thousand noise stars per 24 megapixels through. Around a star clear
// of the noise no neighbour lies below the background and the two are the
// same float; it is never above S.
float signedSmoothedPeak(const AdmissionInputs& in, const PeakCandidate& p) noexcept {
    const auto at = [&](std::int32_t x, std::int32_t y) {
        x = std::clamp(x, 0, in.f.width - 1);  // the border pixel stands in for a missing neighbour
        y = std::clamp(y, 0, in.f.height - 1);
        const std::size_t i = static_cast<std::size_t>(y) * in.f.w + static_cast<std::size_t>(x);
        return in.pixels.luminance(i) - in.background[i];
    };
    float alongRow[3];
    for (std::int32_t dy = -1; dy <= 1; ++dy)
        alongRow[dy + 1] = 0.25F * (at(p.x - 1, p.y + dy) + 2.0F * at(p.x, p.y + dy) + at(p.x + 1, p.y + dy));
    return 0.25F * (alongRow[0] + 2.0F * alongRow[1] + alongRow[2]);
}

// Whether peak p rises above the grain of its colour channels taken
// together: each channel's smoothed height over its local sky (the median of
// the ring 6 to 10 px out, clear of a small star's light, without the pixels
// that hold no Light), over that channel's reach, added in quadrature,
// reaches 1. A star lifts its channels together, and taken together they
// pass about as easily as its luminance does; a grain of one clipped channel
// stays within that channel's reach.
bool risesAboveChannelGrain(const AdmissionInputs& in, const PeakCandidate& p, double localScale) {
    constexpr std::int32_t kInner2 = 36;
    constexpr std::int32_t kOuter = 10;
    constexpr double kFull = 16.0 * 255.0;
    std::array<std::uint8_t, (2 * kOuter + 1) * (2 * kOuter + 1)> ring{};
    double sum2 = 0.0;
    for (std::size_t ch = 0; ch < 3; ++ch) {
        const auto byteAt = [&](std::int32_t x, std::int32_t y) {
            x = std::clamp(x, 0, in.f.width - 1);  // the border pixel stands in for a missing neighbour
            y = std::clamp(y, 0, in.f.height - 1);
            return in.pixels.bytes[3 * (static_cast<std::size_t>(y) * in.f.w + static_cast<std::size_t>(x)) + ch];
        };
        std::size_t n = 0;
        for (std::int32_t dy = -kOuter; dy <= kOuter; ++dy) {
            const std::int32_t y = p.y + dy;
            if (y < 0 || y >= in.f.height) continue;
            for (std::int32_t dx = -kOuter; dx <= kOuter; ++dx) {
                const std::int32_t x = p.x + dx;
                const std::int32_t d2 = dx * dx + dy * dy;
                if (x < 0 || x >= in.f.width || d2 < kInner2 || d2 > kOuter * kOuter) continue;
                if (in.noLight.at(x, y)) continue;
                ring[n++] = in.pixels.bytes[3 * (static_cast<std::size_t>(y) * in.f.w + static_cast<std::size_t>(x)) + ch];
            }
        }
        if (n == 0) return true;  // no sky around to judge by: the luminance's verdict stands
        const auto middle = ring.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2);
        std::nth_element(ring.begin(), middle, ring.begin() + static_cast<std::ptrdiff_t>(n));
        std::int32_t sum = 0;
        for (std::int32_t dy = -1; dy <= 1; ++dy)
            for (std::int32_t dx = -1; dx <= 1; ++dx)
                sum += (2 - std::abs(dx)) * (2 - std::abs(dy)) * byteAt(p.x + dx, p.y + dy);
        const double height = std::max(static_cast<double>(sum - 16 * static_cast<std::int32_t>(*middle)), 0.0) / kFull;
        const double ratio = height / (in.channelGrain.reach[in.localNoise.zoneAt(p.x, p.y)][ch] * localScale);
        sum2 += ratio * ratio;
    }
    return sum2 >= 1.0;
}

// Measures peak p from its sums and runs it through the gates. Returns the
// reason it fails (with the size to record) or, through `star`, the new star.
struct Verdict {
    bool admitted = false;
    RejectionReason reason = RejectionReason::Weak;
    double size = 1.0;
};

Verdict admitCandidate(const AdmissionInputs& in, const PeakCandidate& p, const Accumulator& a, StarRecord& star) {
    const Settings& s = in.s;
    if (a.count < 1 || a.sumW <= 0.0) return {false, RejectionReason::Weak, 1.0};
    const double count = a.count;
    const double rho = std::sqrt(count / std::numbers::pi);
    const double size = std::max(rho, 1.0);
    // Most peaks are noise and fail the first gates: the cheap tests go before
    // the moments (the verdict is the same), and the measures that reach back
    // into the images (peak pixel, ring) wait until they pass.
    if (!passesFirstGates(in, p, a)) return {false, RejectionReason::Weak, size};
    const double value = signedSmoothedPeak(in, p);
    const double localScale = in.localNoise.scaleAt(p.x, p.y);
    if (value < in.thresholds.minimumPeak * localScale * in.localNoise.tailAt(p.x, p.y))
        return {false, RejectionReason::Weak, size};

    const double cx = a.sumXW / a.sumW;
    const double cy = a.sumYW / a.sumW;
    const double vxx = std::max(a.sumXXW / a.sumW - cx * cx, 0.0);
    const double vyy = std::max(a.sumYYW / a.sumW - cy * cy, 0.0);
    const double vxy = a.sumXYW / a.sumW - cx * cy;
    const double disc = std::sqrt(std::max((vxx - vyy) * (vxx - vyy) + 4.0 * vxy * vxy, 0.0));
    const double majorAxis = 2.0 * std::sqrt(std::max((vxx + vyy + disc) / 2.0, 0.04));
    const double minorAxis = 2.0 * std::sqrt(std::max((vxx + vyy - disc) / 2.0, 0.04));
    const double ellipticity = std::clamp(1.0 - minorAxis / std::max(majorAxis, 0.001), 0.0, 1.0);

    const std::size_t pi = static_cast<std::size_t>(p.y) * in.f.w + static_cast<std::size_t>(p.x);
    const auto peakLuminance = [&] { return static_cast<double>(in.pixels.luminance(pi)); };
    const auto isSaturated = [&] { return a.saturated >= 2 || peakLuminance() >= 0.992; };
    if ((a.count < 3 && !isSaturated()) || std::max(majorAxis, minorAxis) < 0.45)
        return {false, RejectionReason::Weak, size};
    if (rho < s.minimumStarSize || rho > s.maximumStarSize) return {false, RejectionReason::Size, size};
    if (ellipticity > (s.detectEllipticalStars ? 0.92 : 0.48)) return {false, RejectionReason::Shape, size};

    const double ring = ringMean(in.f, in.residual, p);
    const double peak = peakLuminance();
    const bool saturated = a.saturated >= 2 || peak >= 0.992;
    const double peakResidual = p.residual;
    const double footprintThreshold = in.thresholds.footprintThreshold;
    const double contrast = peakResidual / std::max(ring, footprintThreshold);
    // A stretched bright star has a broad, nearly flat top: its ring stands
    // close to its peak, as nebula structure does. Like a clipped star, a core
    // at 90 % of full scale or more is judged only on its height above the ring.
    if (rho > 1.5 && !saturated) {
        const bool brightCore = in.pixels.brightestChannel(pi) >= kBrightCoreByte;
        const bool passes = (brightCore || contrast >= 1.18 + 0.002 * s.structureRejection) &&
                            (peakResidual - ring) / std::max(in.noise, 0.25 / 255.0) >=
                                1.8 + 0.012 * s.structureRejection;
        if (!passes) return {false, RejectionReason::Structure, size};
    }
    if (saturated && !s.handleSaturatedStars) return {false, RejectionReason::Shape, size};
    const double snr = value / (in.thresholds.smoothedNoise * localScale);
    const double confidence =
        std::clamp(0.46 * smoothStep((snr - 2.0) / 7.0) + 0.18 * smoothStep((count - 3.0) / 13.0) +
                       0.18 * (1.0 - smoothStep((ellipticity - 0.6) / (0.94 - 0.6))) +
                       0.18 * smoothStep((contrast - 1.05) / 1.45),
                   0.0, 1.0);
    if (confidence < 0.36 + 0.0008 * s.noiseRejection && !saturated) return {false, RejectionReason::Weak, size};
    if (!saturated && in.channelGrain.measured && !risesAboveChannelGrain(in, p, localScale))
        return {false, RejectionReason::Weak, size};

    star = StarRecord{};
    star.id = 0;
    star.x = cx;
    star.y = cy;
    star.majorAxis = majorAxis;
    star.minorAxis = minorAxis;
    star.angle = std::atan2(2.0 * vxy, vxx - vyy) * 0.5 * 180.0 / std::numbers::pi;
    star.ellipticity = ellipticity;
    const double q = std::clamp(majorAxis / std::max(minorAxis, 0.001), 1.0, s.detectEllipticalStars ? 2.15 : 1.25);
    const double stretch = std::sqrt((q - 1.0) * smoothStep((count - 8.0) / 24.0) + 1.0);
    star.radiusMajor = 1.04 * rho * stretch;
    star.radiusMinor = 1.04 * rho / stretch;
    star.footprintAngle = star.angle;
    star.edgeSoftness = std::clamp(0.52 + 0.055 * rho, 0.55, 1.35);
    star.peak = peak;
    star.flux = a.sumR;
    star.background = in.background[pi];
    star.snr = snr;
    star.confidence = confidence;
    star.sizeClass = saturated ? 3U : (rho < 2.4 ? 0U : (rho >= 5.0 ? 2U : 1U));
    star.clusterId = -1;
    star.touchesBorder = a.minX == 0 || a.minY == 0 || a.maxX == in.f.width - 1 || a.maxY == in.f.height - 1;
    return {true, RejectionReason::Weak, size};
}

constexpr std::size_t kAdmitAhead = 8;

void prefetchAccumulator(const Accumulator* a) noexcept {
#if defined(__SSE2__) || defined(_M_X64)
    const auto* bytes = reinterpret_cast<const char*>(a);
    _mm_prefetch(bytes, _MM_HINT_T0);
    _mm_prefetch(bytes + sizeof(Accumulator) - 1, _MM_HINT_T0);
#else
    (void)a;
#endif
}

// Every peak in order becomes a star or a rejected candidate (the first 5000
// of them are recorded unless catalogOnly). starOfPeak maps each peak to its
// star, -1 for none.
//
// The verdicts are independent of each other, so chunks of peaks are judged
// side by side, each into lists of its own, and joined in chunk order: the
// stars and the recorded candidates come out exactly as from one walk. The
// peaks come strongest first and the strong ones cost the most to judge, so
// the chunks are small and taken by the workers as they free up.
void admitStars(const AdmissionInputs& in, const PeakList& peaks, const Accumulator* acc,
                const std::vector<std::uint32_t>& labelOf, DetectionResult& result, std::vector<std::int32_t>& starOfPeak,
                const CancellationToken& token) {
    struct Chunk {
        std::vector<StarRecord> stars;
        std::vector<std::uint32_t> starPeaks;  // the peak of each star
        std::vector<RejectedCandidate> rejected;
    };
    const std::size_t peakCount = peaks.size();
    const double peakThreshold = in.thresholds.peakThreshold;
    const std::uint64_t chunkCount = runtime::ceilDiv(peakCount, kAdmitChunk);
    std::vector<Chunk> chunks(static_cast<std::size_t>(chunkCount));
    runtime::parallelFor(chunkCount, WorkerCount(peakCount, kAdmitPeaks), [&](std::uint64_t index) {
        const std::size_t k0 = index * kAdmitChunk;
        const std::size_t k1 = std::min<std::size_t>(peakCount, k0 + kAdmitChunk);
        Chunk& chunk = chunks[static_cast<std::size_t>(index)];
        StarRecord star;
        for (std::size_t k = k0; k < k1; ++k) {
            if (k % kCheckEvery == 0) throwIfCancelled(token);
            // The sums are by label, scattered over the list's order: ask for
            // those of a peak a few ahead, so that their misses overlap.
            if (k + kAdmitAhead < k1) prefetchAccumulator(acc + labelOf[k + kAdmitAhead]);
            const PeakCandidate& p = peaks[k];
            const Verdict verdict = admitCandidate(in, p, acc[labelOf[k]], star);
            if (verdict.admitted) {
                chunk.stars.push_back(std::move(star));
                chunk.starPeaks.push_back(static_cast<std::uint32_t>(k));
                continue;
            }
            // No chunk records more than the whole detection keeps.
            if (in.s.catalogOnly || chunk.rejected.size() >= kMaxRejected) continue;
            RejectedCandidate c;
            c.x = p.x;
            c.y = p.y;
            c.size = verdict.size;
            c.strength = std::clamp(static_cast<double>(p.value) / std::max(peakThreshold, 1e-6), 0.0, 25.0) / 25.0;
            c.reason = verdict.reason;
            chunk.rejected.push_back(c);
        }
    });
    std::size_t starCount = 0;
    for (const Chunk& chunk : chunks) starCount += chunk.stars.size();
    result.stars.reserve(starCount);
    starOfPeak.assign(peakCount, -1);
    for (Chunk& chunk : chunks) {
        for (std::size_t m = 0; m < chunk.stars.size(); ++m) {
            starOfPeak[chunk.starPeaks[m]] = static_cast<std::int32_t>(result.stars.size());
            result.stars.push_back(std::move(chunk.stars[m]));
        }
        const std::size_t room = kMaxRejected - result.rejected.size();
        const std::size_t take = std::min(room, chunk.rejected.size());
        result.rejected.insert(result.rejected.end(), chunk.rejected.begin(),
                               chunk.rejected.begin() + static_cast<std::ptrdiff_t>(take));
    }
}

// The runs and outline pixels of every star, in raster order. A label's
// pixels all lie in its bounding box, so walking the boxes of the stars lists
// exactly what a walk over the whole image would.
void listFootprints(const Frame& f, const std::uint32_t* labels, const Accumulator* acc,
                    const std::vector<std::uint32_t>& labelOf, const std::vector<std::int32_t>& starOfPeak,
                    std::vector<StarRecord>& stars, const CancellationToken& token) {
    for (std::size_t k = 0; k < starOfPeak.size(); ++k) {
        if (starOfPeak[k] < 0) continue;
        StarRecord& star = stars[static_cast<std::size_t>(starOfPeak[k])];
        const Accumulator& a = acc[labelOf[k]];
        const std::uint32_t label = labelOf[k] + 1;
        for (std::int32_t y = a.minY; y <= a.maxY; ++y) {
            throwIfCancelled(token);
            const std::uint32_t* row = labels + static_cast<std::size_t>(y) * f.w;
            for (std::int32_t x = a.minX; x <= a.maxX; ++x) {
                if (row[x] != label) continue;
                std::int32_t end = x;
                while (end + 1 <= a.maxX && row[end + 1] == label) ++end;
                star.runs.push_back({y, x, end});
                x = end;
            }
        }
        for (std::int32_t y = a.minY; y <= a.maxY; ++y) {
            throwIfCancelled(token);
            const std::size_t base = static_cast<std::size_t>(y) * f.w;
            for (std::int32_t x = a.minX; x <= a.maxX; ++x) {
                const std::size_t i = base + static_cast<std::size_t>(x);
                if (labels[i] != label) continue;
                const bool outline = x == 0 || y == 0 || x == f.width - 1 || y == f.height - 1 ||
                                     labels[i - 1] != label || labels[i + 1] != label || labels[i - f.w] != label ||
                                     labels[i + f.w] != label;
                if (outline) star.edges.push_back({x, y});
            }
        }
    }
}

// Raster order of the centroids, ties in admission order; ids 1..n. The
// order is found on small keys, which are first dealt into bands of rows by
// y (equal y stay in one band and the bands in order), so each band sorts its
// keys on its own, side by side with the others. The records, which are
// large, then move along the cycles of the order in place: a second list
// would be megabytes of fresh pages, cleared on this thread.
void orderStars(std::vector<StarRecord>& stars, const Frame& f) {
    struct Key {
        double y;
        double x;
        std::uint32_t index;
    };
    const std::size_t n = stars.size();
    const std::uint64_t bandCount = WorkerCount(n, kOrderStars);
    const double bandsPerRow = static_cast<double>(bandCount) / static_cast<double>(f.height);
    const auto bandOf = [&](double y) {
        // Centroids lie inside the frame; the clamp only guards the cast.
        const double band = std::clamp(y * bandsPerRow, 0.0, static_cast<double>(bandCount - 1));
        return static_cast<std::size_t>(std::isnan(band) ? 0.0 : band);
    };
    std::vector<std::size_t> starts(static_cast<std::size_t>(bandCount) + 1, 0);
    for (const StarRecord& star : stars) ++starts[bandOf(star.y) + 1];
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    std::vector<Key> keys(n);
    std::vector<std::size_t> at(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        keys[at[bandOf(stars[i].y)]++] = {stars[i].y, stars[i].x, static_cast<std::uint32_t>(i)};
    parallelDetectionRows(bandCount, 1, [&](std::uint64_t band, std::uint64_t, std::uint64_t) {
        const std::size_t first = starts[band];
        const std::size_t last = starts[band + 1];
        std::sort(keys.begin() + static_cast<std::ptrdiff_t>(first), keys.begin() + static_cast<std::ptrdiff_t>(last),
                  [](const Key& a, const Key& b) {
                      if (a.y != b.y) return a.y < b.y;
                      if (a.x != b.x) return a.x < b.x;
                      return a.index < b.index;
                  });
    });
    // Place i takes the record at keys[i].index; a placed record's key
    // points at its own place.
    for (std::size_t start = 0; start < n; ++start) {
        if (keys[start].index == start) continue;
        StarRecord held = std::move(stars[start]);
        std::size_t place = start;
        while (keys[place].index != start) {
            const std::size_t from = keys[place].index;
            stars[place] = std::move(stars[from]);
            keys[place].index = static_cast<std::uint32_t>(place);
            place = from;
        }
        stars[place] = std::move(held);
        keys[place].index = static_cast<std::uint32_t>(place);
    }
    for (std::size_t i = 0; i < n; ++i) stars[i].id = i + 1;
}

// Counts and means over the stars.
void summarize(DetectionResult& result) {
    result.totalStars = result.stars.size();
    result.rejectedCandidates = result.rejected.size();
    if (result.stars.empty()) return;
    double peakSum = 0.0;
    double radiusSum = 0.0;
    double ellipticitySum = 0.0;
    double confidenceSum = 0.0;
    for (const StarRecord& star : result.stars) {
        switch (star.sizeClass) {
            case 0:
                ++result.smallStars;
                break;
            case 1:
                ++result.mediumStars;
                break;
            case 2:
                ++result.largeStars;
                break;
            default:
                ++result.saturatedStars;
                break;
        }
        peakSum += star.peak;
        radiusSum += (star.majorAxis + star.minorAxis) / 2.0;
        ellipticitySum += star.ellipticity;
        confidenceSum += star.confidence;
    }
    const auto count = static_cast<double>(result.stars.size());
    result.averagePeak = peakSum / count;
    result.averageRadius = radiusSum / count;
    result.averageEllipticity = ellipticitySum / count;
    result.averageConfidence = confidenceSum / count;
}

}  // namespace

// The workspace's memory: the three planes (L then R; B; the labels), the
// accumulators and the peak lists with their sort scratch.
struct DetectionWorkspace::Storage {
    Plane residual;
    Plane background;
    Plane labels;
    Plane accumulators;
    std::vector<PeakList> peakBands;
    PeakList peaks;
    SortScratch sort;
    std::vector<std::int32_t> starOfPeak;
    std::vector<SamplePixel> sample;
    NoiseScratch noise;
    LabelOrder labelOrder;
};

DetectionWorkspace::DetectionWorkspace() : storage_(std::make_unique<Storage>()) {}
DetectionWorkspace::~DetectionWorkspace() = default;
DetectionWorkspace::DetectionWorkspace(DetectionWorkspace&&) noexcept = default;
DetectionWorkspace& DetectionWorkspace::operator=(DetectionWorkspace&&) noexcept = default;

std::size_t DetectionWorkspace::heldBytes() const noexcept {
    if (!storage_) return 0;
    const Storage& s = *storage_;
    std::size_t bytes = s.residual.bytes() + s.background.bytes() + s.labels.bytes() + s.accumulators.bytes();
    for (const auto& band : s.peakBands) bytes += band.capacity() * sizeof(PeakCandidate);
    bytes += (s.peaks.capacity() + s.sort.peaksOut.capacity()) * sizeof(PeakCandidate);
    bytes += (s.sort.keys.capacity() + s.sort.keysOut.capacity()) * sizeof(std::uint32_t);
    bytes += s.sort.counts.capacity() * sizeof(std::size_t) + s.starOfPeak.capacity() * sizeof(std::int32_t);
    bytes += s.sort.levels.capacity() * sizeof(std::uint32_t);
    bytes += s.sample.capacity() * sizeof(SamplePixel) + s.noise.pairs.capacity() * sizeof(NoisePair);
    bytes += (s.noise.values.capacity() + s.noise.unclipped.capacity() + s.noise.chosen.capacity()) * sizeof(float);
    const LabelOrder& order = s.labelOrder;
    bytes += (order.starts.capacity() + order.labelOf.capacity() + order.peakOf.capacity()) * sizeof(std::uint32_t);
    bytes += order.peaks.capacity() * sizeof(PeakCandidate);
    return bytes;
}

void DetectionWorkspace::release() noexcept { storage_ = std::make_unique<Storage>(); }

double Median(std::vector<float> values) { return medianInPlace(values); }

void DetectStars(DetectionResult& out, const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                 const Settings& settings, const CancellationToken& token) {
    DetectionWorkspace workspace;
    DetectStars(out, pixels, width, height, settings, token, workspace);
}

struct WorkspaceAccess {
    using Storage = DetectionWorkspace::Storage;
    static Storage& storage(DetectionWorkspace& workspace) {
        if (!workspace.storage_) workspace.storage_ = std::make_unique<DetectionWorkspace::Storage>();
        return *workspace.storage_;
    }
};

namespace {

void detect(DetectionResult& out, const InputPixels& pixels, std::int32_t width, std::int32_t height,
            const Settings& settings, const CancellationToken& token, WorkspaceAccess::Storage& ws) {
    throwIfCancelled(token);
    if (pixels.bytes == nullptr || width < 1 || height < 1)
        throw std::invalid_argument("Star detection requires a valid RGB image.");
    if (static_cast<std::int64_t>(width) * height >= kMaxPixels)
        throw std::invalid_argument("Star detection requires an image of fewer than 2147483648 pixels.");
    const auto started = std::chrono::steady_clock::now();

    DetectionResult result;
    result.width = width;
    result.height = height;
    result.settings = NormalizeSettings(settings);
    const Settings& s = result.settings;
    const WorkerCapScope capScope(s.workerCap);
    const Frame f{width, height, static_cast<std::size_t>(width),
                  static_cast<std::size_t>(width) * static_cast<std::size_t>(height)};
    std::uint64_t workers = 1;  // the most any pass used
    const auto used = [&workers](std::uint64_t n) { workers = std::max(workers, n); };

    // L (RGB input only), then R over it.
    float* const residual = ws.residual.startAs<float>(f.n);
    const LuminanceRows lum{pixels, pixels.grey ? nullptr : residual};
    if (!pixels.grey) used(computeLuminance(f, pixels, residual, token));
    const bool grey = gatherSample(f, pixels, lum, ws.sample, token);
    // The noise estimate works on its own sample, serially; B and R do not
    // need it, so it runs beside their parallel passes. The label image is
    // free until the peak search: its memory holds the estimate's keys.
    const std::size_t keyCount = std::max(f.n, 2 * ws.sample.size() + imaging::kMiddleCounters);
    ws.noise.keys = {ws.labels.startAs<std::uint32_t>(keyCount), keyCount};
    const auto estimate = [&] {
        result.estimatedBackground = estimateBackgroundLevel(ws.sample, ws.noise);
        result.estimatedNoise = estimateNoise(ws.sample, result.estimatedBackground, grey, ws.noise);
    };
    float* const background = ws.background.startAs<float>(f.n);
    const auto backgroundAndResidual = [&] {
        used(computeBackgroundAndResidual(f, lum, background, residual, s, token));
    };
    // The calling thread holds the worker cap, so the passes of the main part keep to it.
    runtime::runBeside(WorkerCount(2, 1) >= 2, backgroundAndResidual, estimate);
    ws.noise.keys = {};
    Thresholds thresholds = thresholdsFor(result.estimatedNoise, measureQuietGrain(f, pixels, background, token), s);

    PeakList& peaks = ws.peaks;
    std::uint32_t* const labels = ws.labels.startAs<std::uint32_t>(f.n);
    used(findPeaks(f, residual, thresholds, labels, ws.peakBands, token));
    // Without deblending, close peaks go first and the cap counts what is left.
    const auto orderPeaks = [&] {
        if (s.deblendCloseStars) {
            sortStrongestPeaks(ws.peakBands, peakCap(f), ws.sort, peaks);
        } else {
            joinPeakBands(ws.peakBands, peaks);
            sortPeaks(peaks, ws.sort);
            peaks = dropClosePeaks(peaks);
        }
        capPeaks(f, peaks);
    };
    // The marking is serial and touches only the label image, which the sort does not.
    CrossingComponents crossings;
    runtime::runBeside(WorkerCount(2, 1) >= 2, orderPeaks, [&] { crossings = markBandCrossings(f, labels, token); });
    const Accumulator* const acc = measureFootprints(f, pixels, residual, labels, peaks, crossings,
                                                     thresholds.footprintThreshold, s, ws.labelOrder, ws.accumulators,
                                                     token);

    // Catalogs for stacking keep their own road: the stars a user is shown are judged without the no-Light margin.
    const NoLight noLight = s.catalogOnly ? NoLight{} : findNoLight(f, pixels);
    LocalNoise localNoise = measureLocalNoise(f, pixels, background, thresholds.smoothedNoise, noLight, token);
    // A catalog for stacking ranks its stars by their local signal-to-noise
    // ratio and keeps the strongest, so grain that passes ranks below them;
    // the stars a user is shown are counted and drawn one by one.
    ChannelGrain channelGrain;
    if (!s.catalogOnly) {
        const double k = thresholds.minimumPeak / thresholds.smoothedNoise;
        std::vector<std::uint8_t> skyTiles;
        localNoise.tail =
            grainTailFactors(f, pixels, background, thresholds.smoothedNoise, k, localNoise, skyTiles, token);
        channelGrain = measureChannelGrain(f, pixels, localNoise, noLight, skyTiles, k, token);
    }
    const AdmissionInputs admission{f,          pixels,       residual, background,           thresholds,
                                    localNoise, channelGrain, noLight,  result.estimatedNoise, s};
    admitStars(admission, peaks, acc, ws.labelOrder.labelOf, result, ws.starOfPeak, token);
    if (!s.catalogOnly) listFootprints(f, labels, acc, ws.labelOrder.labelOf, ws.starOfPeak, result.stars, token);
    orderStars(result.stars, f);
    if (!s.catalogOnly) result.clusterCount = assignClusters(result.stars);

    summarize(result);
    result.workerCount = workers;
    result.elapsedMs = runtime::elapsedMs(started);
    out = std::move(result);
}

}  // namespace

void DetectStars(DetectionResult& out, const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                 const Settings& settings, const CancellationToken& token, DetectionWorkspace& workspace) {
    detect(out, InputPixels{pixels, false}, width, height, settings, token, WorkspaceAccess::storage(workspace));
}

void DetectGreyStars(DetectionResult& out, const std::uint8_t* grey, std::int32_t width, std::int32_t height,
                     const Settings& settings, const CancellationToken& token, DetectionWorkspace& workspace) {
    detect(out, InputPixels{grey, true}, width, height, settings, token, WorkspaceAccess::storage(workspace));
}

}  // namespace velmora::stardetection
