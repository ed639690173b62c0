#include "stacking/resampling.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>
#include <stdexcept>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_RESAMPLE_SSE2 1
#endif

// The affine rows also come in 256-bit and 512-bit builds, chosen at run
// time. None may contract a multiply and an add, or the builds would differ in
// the last bits: the 256-bit target has no FMA, and the 512-bit one, which
// brings FMA along, turns contraction off. Not under ThreadSanitizer, like the
// integration kernel: its runtime does not take the dispatch well.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#include <immintrin.h>
#define VELMORA_RESAMPLE_AVX2 1
#define VELMORA_AVX2 __attribute__((target("avx2")))
#define VELMORA_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define VELMORA_AVX512 __attribute__((target("avx512f"), optimize("fp-contract=off")))
#define VELMORA_AVX512_INLINE __attribute__((target("avx512f"), optimize("fp-contract=off"), always_inline)) inline
#endif

#include "registration/homography.h"
#include "registration/warp_field.h"
#include "runtime/parallel.h"
#include "stacking/lane_ops.h"

namespace velmora::stacking {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint64_t kRowGrain = 16;

#if VELMORA_RESAMPLE_AVX2
// Gathers (and in 512 bits also min, max and conversions) through the masked
// forms with a zero start: the plain ones start from an undefined register,
// which GCC 12 reports as maybe uninitialized.
VELMORA_AVX2_INLINE __m256d gather4(const double* base, __m128i index) noexcept {
    return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, index, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
}
VELMORA_AVX2_INLINE __m128 gather4(const float* base, __m128i index) noexcept {
    return _mm_mask_i32gather_ps(_mm_setzero_ps(), base, index, _mm_castsi128_ps(_mm_set1_epi32(-1)), 4);
}
VELMORA_AVX512_INLINE __m512d gather8(const double* base, __m256i index) noexcept {
    return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xff, index, base, 8);
}
#endif

// The grid step runs three times per canvas pixel inside an unrolled block;
// left to itself the compiler keeps it out of line.
#if defined(_MSC_VER)
#define VELMORA_RESAMPLE_INLINE __forceinline
#else
#define VELMORA_RESAMPLE_INLINE [[gnu::always_inline]] inline
#endif

struct Box {
    double minX, minY, maxX, maxY;

    void extend(double x, double y) noexcept {
        minX = std::min(minX, x);
        minY = std::min(minY, y);
        maxX = std::max(maxX, x);
        maxY = std::max(maxY, y);
    }
    double width() const noexcept { return std::ceil(maxX) - std::floor(minX) + 1.0; }
    double height() const noexcept { return std::ceil(maxY) - std::floor(minY) + 1.0; }
};

// The reference points of a Light's four corner pixels; corners that do not
// map (or map to no finite point) are left out.
std::vector<std::pair<double, double>> mappedCorners(const imaging::ImageBuffer& image,
                                                     const Registration& registration) {
    const double right = static_cast<double>(image.width) - 1.0;
    const double bottom = static_cast<double>(image.height) - 1.0;
    const std::pair<double, double> corners[4] = {{0.0, 0.0}, {right, 0.0}, {0.0, bottom}, {right, bottom}};
    std::vector<std::pair<double, double>> mapped;
    registration::WarpField warp;
    if (registration::parseWarpField(registration.transformText, warp)) {
        for (const auto& [x, y] : corners) {
            double u = 0.0;
            double v = 0.0;
            if (registration::warpPoint(warp, x, y, u, v)) mapped.emplace_back(u, v);
        }
        return mapped;
    }
    const ResidualGrid grid = parseResidualGrid(registration.transformText);
    for (const auto& [x, y] : corners) {
        const auto [gx, gy] = sampleResidualGrid(grid, x, y);
        const double u = registration.a * x + registration.b * y + registration.dx + gx;
        const double v = registration.c * x + registration.d * y + registration.dy + gy;
        if (std::isfinite(u) && std::isfinite(v)) mapped.emplace_back(u, v);
    }
    return mapped;
}

// A corner within this of a whole pixel lands on it: Lights that already
// coincide (a registration's few hundredths of a pixel) must not grow the
// canvas by a row or column that none of them fills.
constexpr double kCoincidentPixel = 0.05;

double snapNearPixel(double value) noexcept {
    const double nearest = std::round(value);
    return std::fabs(value - nearest) < kCoincidentPixel ? nearest : value;
}

#if VELMORA_RESAMPLE_AVX2
namespace avx2 {
struct Kernel;
}
namespace avx512 {
struct Kernel;
}
#endif

// sampleResidualGrid with the validity checked once for the whole image and
// the divisions turned into products (the last bits may differ from it). Cell
// indexes go through signed conversions, one instruction each (a valid grid's
// node count fits in memory, so they are in range), and the node differences
// are taken once.
class GridSampler {
public:
    explicit GridSampler(const ResidualGrid& grid)
        : gx_(grid.dx.data()),
          gy_(grid.dy.data()),
          scaleX_(static_cast<double>(grid.columns - 1) / static_cast<double>(grid.sourceWidth - 1)),
          scaleY_(static_cast<double>(grid.rows - 1) / static_cast<double>(grid.sourceHeight - 1)),
          lastColumn_(static_cast<double>(grid.columns - 1)),
          lastRow_(static_cast<double>(grid.rows - 1)),
          lastCellX_(static_cast<std::int64_t>(grid.columns - 2)),
          lastCellY_(static_cast<std::int64_t>(grid.rows - 2)),
          columns_(static_cast<std::int64_t>(grid.columns)) {
        stepX_.resize(grid.dx.size());
        stepY_.resize(grid.dy.size());
        for (std::size_t k = 0; k + 1 < grid.dx.size(); ++k) {
            stepX_[k] = gx_[k + 1] - gx_[k];
            stepY_[k] = gy_[k + 1] - gy_[k];
        }
        constexpr std::uint64_t kInt32 = std::uint64_t{1} << 31;
        pairs_ = grid.columns < kInt32 && grid.rows < kInt32;
        quads_ = pairs_ && grid.dx.size() < kInt32;
    }

    // Whether the wide kernels may look points up: their gathers take 32-bit node indexes.
    bool quads() const noexcept { return quads_; }

    // Whether pair() may be used: its cell indexes go through 32-bit conversions.
    bool pairs() const noexcept { return pairs_; }

    VELMORA_RESAMPLE_INLINE void operator()(double x, double y, double& dx, double& dy) const noexcept {
        if (!std::isfinite(x) || !std::isfinite(y)) {
            dx = 0.0;
            dy = 0.0;
            return;
        }
        const double fx = std::clamp(x * scaleX_, 0.0, lastColumn_);
        const double fy = std::clamp(y * scaleY_, 0.0, lastRow_);
        const std::int64_t i = std::min(static_cast<std::int64_t>(fx), lastCellX_);
        const std::int64_t j = std::min(static_cast<std::int64_t>(fy), lastCellY_);
        const double tx = fx - static_cast<double>(i);
        const double ty = fy - static_cast<double>(j);
        const std::size_t k00 = static_cast<std::size_t>(j * columns_ + i);
        const std::size_t k01 = k00 + static_cast<std::size_t>(columns_);
        const double topX = gx_[k00] + tx * stepX_[k00];
        const double bottomX = gx_[k01] + tx * stepX_[k01];
        const double topY = gy_[k00] + tx * stepY_[k00];
        const double bottomY = gy_[k01] + tx * stepY_[k01];
        dx = topX + ty * (bottomX - topX);
        dy = topY + ty * (bottomY - topY);
    }

#if VELMORA_RESAMPLE_SSE2
    // operator() for two points at once, with the same operations in the same
    // order, so the results are the same to the bit. The clamp is max(low, v)
    // then min(high, v): the operand order is std::clamp's for -0.0 and NaN.
    VELMORA_RESAMPLE_INLINE void pair(__m128d x, __m128d y, __m128d& dx, __m128d& dy) const noexcept {
        const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
        const __m128d infinity = _mm_set1_pd(std::numeric_limits<double>::infinity());
        const __m128d finite = _mm_and_pd(_mm_cmplt_pd(_mm_and_pd(x, magnitude), infinity),
                                          _mm_cmplt_pd(_mm_and_pd(y, magnitude), infinity));
        // A non-finite point looks up node 0 and gets (0, 0) at the end.
        x = _mm_and_pd(x, finite);
        y = _mm_and_pd(y, finite);
        const __m128d fx = _mm_min_pd(_mm_set1_pd(lastColumn_), _mm_max_pd(_mm_setzero_pd(), _mm_mul_pd(x, _mm_set1_pd(scaleX_))));
        const __m128d fy = _mm_min_pd(_mm_set1_pd(lastRow_), _mm_max_pd(_mm_setzero_pd(), _mm_mul_pd(y, _mm_set1_pd(scaleY_))));
        const __m128d i = _mm_min_pd(_mm_cvtepi32_pd(_mm_cvttpd_epi32(fx)), _mm_set1_pd(lastCellXd_));
        const __m128d j = _mm_min_pd(_mm_cvtepi32_pd(_mm_cvttpd_epi32(fy)), _mm_set1_pd(lastCellYd_));
        const __m128d tx = _mm_sub_pd(fx, i);
        const __m128d ty = _mm_sub_pd(fy, j);
        const __m128i k = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(j, _mm_set1_pd(columnsd_)), i));
        const auto k0 = static_cast<std::size_t>(_mm_cvtsi128_si32(k));
        const auto k1 = static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(k, 0x55)));
        const auto columns = static_cast<std::size_t>(columns_);
        const auto gather = [k0, k1](const double* values, std::size_t offset) {
            return _mm_loadh_pd(_mm_load_sd(values + k0 + offset), values + k1 + offset);
        };
        const double* stepX = stepX_.data();
        const double* stepY = stepY_.data();
        const __m128d topX = _mm_add_pd(gather(gx_, 0), _mm_mul_pd(tx, gather(stepX, 0)));
        const __m128d bottomX = _mm_add_pd(gather(gx_, columns), _mm_mul_pd(tx, gather(stepX, columns)));
        const __m128d topY = _mm_add_pd(gather(gy_, 0), _mm_mul_pd(tx, gather(stepY, 0)));
        const __m128d bottomY = _mm_add_pd(gather(gy_, columns), _mm_mul_pd(tx, gather(stepY, columns)));
        dx = _mm_and_pd(finite, _mm_add_pd(topX, _mm_mul_pd(ty, _mm_sub_pd(bottomX, topX))));
        dy = _mm_and_pd(finite, _mm_add_pd(topY, _mm_mul_pd(ty, _mm_sub_pd(bottomY, topY))));
    }
#endif

#if VELMORA_RESAMPLE_AVX2
    // The wide kernels look points up kLanes at a time.
    friend struct avx2::Kernel;
    friend struct avx512::Kernel;
#endif

private:
    const double* gx_;
    const double* gy_;
    std::vector<double> stepX_, stepY_;  // node k + 1 minus node k
    double scaleX_, scaleY_, lastColumn_, lastRow_;
    std::int64_t lastCellX_, lastCellY_, columns_;
    double lastCellXd_ = static_cast<double>(lastCellX_);
    double lastCellYd_ = static_cast<double>(lastCellY_);
    double columnsd_ = static_cast<double>(columns_);
    bool pairs_ = false;
    bool quads_ = false;
};

// Canvas pixel -> source point through the inverse of the canvas affine, and
// through the grid by three fixed-point steps of s = M^-1 (q - g(s)).
struct AffineMap {
    double i00 = 0.0, i01 = 0.0, i10 = 0.0, i11 = 0.0;  // inverse of the 2 x 2 part
    double tx = 0.0, ty = 0.0;

    bool operator()(double x, double y, double& sx, double& sy) const noexcept {
        const double qx = x - tx;
        const double qy = y - ty;
        sx = i00 * qx + i01 * qy;
        sy = i10 * qx + i11 * qy;
        return true;
    }
};

// The steps run over a block of pixels at a time: the chains of different
// pixels are independent, and interleaving them keeps the processor busy.
struct AffineGridMap {
    AffineMap affine;
    GridSampler sample;

    static constexpr std::size_t kBlock = 8;

    void block(double x, double y, std::size_t count, double* sx, double* sy) const noexcept {
#if VELMORA_RESAMPLE_SSE2
        if (sample.pairs()) {
            pairBlock(x, y, sx, sy);
            return;
        }
#endif
        double qx[kBlock];
        double qy[kBlock];
        for (std::size_t k = 0; k < count; ++k) {
            qx[k] = x + static_cast<double>(k) - affine.tx;
            qy[k] = y - affine.ty;
            sx[k] = affine.i00 * qx[k] + affine.i01 * qy[k];
            sy[k] = affine.i10 * qx[k] + affine.i11 * qy[k];
        }
        for (int step = 0; step < 3; ++step) {
            for (std::size_t k = 0; k < count; ++k) {
                double gx = 0.0;
                double gy = 0.0;
                sample(sx[k], sy[k], gx, gy);
                const double rx = qx[k] - gx;
                const double ry = qy[k] - gy;
                sx[k] = affine.i00 * rx + affine.i01 * ry;
                sy[k] = affine.i10 * rx + affine.i11 * ry;
            }
        }
    }

#if VELMORA_RESAMPLE_SSE2
    // block() two pixels per register; all kBlock pixels are mapped, those
    // past the row's end are simply not used.
    void pairBlock(double x, double y, double* sx, double* sy) const noexcept {
        constexpr std::size_t kPairs = kBlock / 2;
        const __m128d i00 = _mm_set1_pd(affine.i00);
        const __m128d i01 = _mm_set1_pd(affine.i01);
        const __m128d i10 = _mm_set1_pd(affine.i10);
        const __m128d i11 = _mm_set1_pd(affine.i11);
        const __m128d qy = _mm_set1_pd(y - affine.ty);
        __m128d qx[kPairs];
        __m128d vx[kPairs];
        __m128d vy[kPairs];
        for (std::size_t p = 0; p < kPairs; ++p) {
            const auto k = static_cast<double>(2 * p);
            qx[p] = _mm_sub_pd(_mm_add_pd(_mm_set1_pd(x), _mm_set_pd(k + 1.0, k)), _mm_set1_pd(affine.tx));
            vx[p] = _mm_add_pd(_mm_mul_pd(i00, qx[p]), _mm_mul_pd(i01, qy));
            vy[p] = _mm_add_pd(_mm_mul_pd(i10, qx[p]), _mm_mul_pd(i11, qy));
        }
        for (int step = 0; step < 3; ++step) {
            for (std::size_t p = 0; p < kPairs; ++p) {
                __m128d gx;
                __m128d gy;
                sample.pair(vx[p], vy[p], gx, gy);
                const __m128d rx = _mm_sub_pd(qx[p], gx);
                const __m128d ry = _mm_sub_pd(qy, gy);
                vx[p] = _mm_add_pd(_mm_mul_pd(i00, rx), _mm_mul_pd(i01, ry));
                vy[p] = _mm_add_pd(_mm_mul_pd(i10, rx), _mm_mul_pd(i11, ry));
            }
        }
        for (std::size_t p = 0; p < kPairs; ++p) {
            _mm_storeu_pd(sx + 2 * p, vx[p]);
            _mm_storeu_pd(sy + 2 * p, vy[p]);
        }
    }
#endif
};

// Canvas pixel -> reference point -> source point through the warp's inverse.
struct WarpMap {
    const registration::WarpField& warp;
    registration::Homography inverse;
    double originX = 0.0, originY = 0.0;

    bool operator()(double x, double y, double& sx, double& sy) const noexcept {
        return registration::warpPointInverse(warp, inverse, x - originX, y - originY, sx, sy);
    }
};

template <std::uint64_t Channels>
void writeNaN(float* out) noexcept {
    for (std::uint64_t c = 0; c < Channels; ++c) out[c] = kNaN;
}

#if VELMORA_RESAMPLE_SSE2
// The three samples of an RGB pixel, in lanes 0 to 2. The narrow load leaves
// lane 3 zero; the wide one reads the next sample into it and must only be
// used where that sample exists.
template <bool Wide>
inline __m128 loadRgb(const float* p) noexcept {
    if constexpr (Wide) return _mm_loadu_ps(p);
    const __m128 low = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    return _mm_movelh_ps(low, _mm_load_ss(p + 2));
}

// The bilinear blend of one RGB pixel with the scalar formula's operations
// per lane, so the samples are the same to the bit. False, with nothing
// written, when a sample is not finite: the scalar code then tells a
// non-finite neighbour from an overflow.
template <bool Wide = false>
inline bool blendRgb(const float* p00, const float* p10, const float* p01, const float* p11, float fx, float fy,
                     float* out) noexcept {
    const __m128 wx = _mm_set1_ps(fx);
    const __m128 ux = _mm_set1_ps(1.0F - fx);
    const __m128 top = _mm_add_ps(_mm_mul_ps(ux, loadRgb<Wide>(p00)), _mm_mul_ps(wx, loadRgb<Wide>(p10)));
    const __m128 bottom = _mm_add_ps(_mm_mul_ps(ux, loadRgb<Wide>(p01)), _mm_mul_ps(wx, loadRgb<Wide>(p11)));
    const __m128 value = _mm_add_ps(_mm_mul_ps(top, _mm_set1_ps(1.0F - fy)), _mm_mul_ps(bottom, _mm_set1_ps(fy)));
    const __m128 magnitude = _mm_and_ps(value, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
    if ((_mm_movemask_ps(_mm_cmpnlt_ps(magnitude, _mm_set1_ps(std::numeric_limits<float>::infinity()))) & 7) != 0) {
        return false;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_castps_si128(value));
    _mm_store_ss(out + 2, _mm_movehl_ps(value, value));
    return true;
}
#endif

// The source as the row loops read it. A source point is used when it lies
// on the hull of the source's pixel centres, [0, w - 1] x [0, h - 1]; the
// neighbour beyond the last row or column is clamped to it, so a point exactly
// on the last column takes that column's value. Coordinates are small and
// non-negative where they are converted, so the conversions are the
// one-instruction signed ones.
struct SourceView {
    const float* in;
    std::int64_t width, lastX, lastY;
    double right, bottom;

    explicit SourceView(const imaging::ImageBuffer& source) noexcept
        : in(source.pixels.data()),
          width(static_cast<std::int64_t>(source.width)),
          lastX(width - 1),
          lastY(static_cast<std::int64_t>(source.height) - 1),
          right(static_cast<double>(source.width - 1)),
          bottom(static_cast<double>(source.height - 1)) {}
};

// The scalar blend of one pixel, channel by channel.
template <std::uint64_t Channels>
VELMORA_RESAMPLE_INLINE void blendChannels(const float* p00, const float* p10, const float* p01, const float* p11,
                                           float fx, float fyf, float* out) noexcept {
    for (std::uint64_t c = 0; c < Channels; ++c) {
        const float a = p00[c];
        const float b = p10[c];
        const float d = p01[c];
        const float e = p11[c];
        float value = ((1.0F - fx) * a + fx * b) * (1.0F - fyf) + ((1.0F - fx) * d + fx * e) * fyf;
        // A non-finite neighbour always gives a non-finite value, so the
        // neighbours are looked at only then (a finite overflow to infinity
        // is kept).
        if (!std::isfinite(value) &&
            !(std::isfinite(a) && std::isfinite(b) && std::isfinite(d) && std::isfinite(e))) {
            value = kNaN;
        }
        out[c] = value;
    }
}

// Bilinear sample of the source at (sx, sy) into the Channels samples at out.
template <std::uint64_t Channels>
VELMORA_RESAMPLE_INLINE void samplePoint(const SourceView& src, double sx, double sy, float* out) noexcept {
    if (!(sx >= 0.0 && sx <= src.right && sy >= 0.0 && sy <= src.bottom)) {
        writeNaN<Channels>(out);
        return;
    }
    const std::int64_t x0 = static_cast<std::int64_t>(sx);
    const std::int64_t y0 = static_cast<std::int64_t>(sy);
    const std::int64_t x1 = std::min(x0 + 1, src.lastX);
    const std::int64_t y1 = std::min(y0 + 1, src.lastY);
    const float fx = static_cast<float>(sx - static_cast<double>(x0));
    const float fyf = static_cast<float>(sy - static_cast<double>(y0));
    const float* p00 = src.in + static_cast<std::size_t>(y0 * src.width + x0) * Channels;
    const float* p10 = src.in + static_cast<std::size_t>(y0 * src.width + x1) * Channels;
    const float* p01 = src.in + static_cast<std::size_t>(y1 * src.width + x0) * Channels;
    const float* p11 = src.in + static_cast<std::size_t>(y1 * src.width + x1) * Channels;
#if VELMORA_RESAMPLE_SSE2
    if constexpr (Channels == 3) {
        if (blendRgb(p00, p10, p01, p11, fx, fyf, out)) return;
    }
#endif
    blendChannels<Channels>(p00, p10, p01, p11, fx, fyf, out);
}


// Bilinear resampling of canvas rows [begin, end); every sample of the rows is
// written.
template <std::uint64_t Channels, typename Map>
void resampleRegistered(const imaging::ImageBuffer& source, const Map& map, imaging::ImageBuffer& output,
                        std::uint64_t begin, std::uint64_t end) {
    const SourceView src(source);
    const std::uint64_t outputWidth = output.width;
    for (std::uint64_t y = begin; y < end; ++y) {
        float* out = output.pixels.data() + y * outputWidth * Channels;
        const double fy = static_cast<double>(static_cast<std::int64_t>(y));
        [[maybe_unused]] double blockX[AffineGridMap::kBlock];
        [[maybe_unused]] double blockY[AffineGridMap::kBlock];
        std::size_t k = 0;
        for (std::uint64_t x = 0; x < outputWidth; ++x, out += Channels) {
            double sx = 0.0;
            double sy = 0.0;
            if constexpr (std::is_same_v<Map, AffineGridMap>) {
                if (k == 0) {
                    const std::uint64_t count = std::min<std::uint64_t>(AffineGridMap::kBlock, outputWidth - x);
                    map.block(static_cast<double>(static_cast<std::int64_t>(x)), fy, static_cast<std::size_t>(count),
                              blockX, blockY);
                }
                sx = blockX[k];
                sy = blockY[k];
                k = k + 1 == AffineGridMap::kBlock ? 0 : k + 1;
            } else if (!map(static_cast<double>(static_cast<std::int64_t>(x)), fy, sx, sy)) {
                writeNaN<Channels>(out);
                continue;
            }
            samplePoint<Channels>(src, sx, sy, out);
        }
    }
}

#if VELMORA_RESAMPLE_AVX2
// samplePoint's positions and weights for four points, the same operations
// per lane. Points outside the source get pixel (0, 0) and a clear lane in
// `inside`.
struct QuadPoints {
    __m256d inside;
    __m128i x0, y0, x1, y1;
    __m128 fx, fy;
};

VELMORA_AVX2_INLINE int quadPoints(const SourceView& src, __m256d sx, __m256d sy, QuadPoints& q) noexcept {
    const __m256d zero = _mm256_setzero_pd();
    q.inside =
        _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(sx, zero, _CMP_GE_OQ), _mm256_cmp_pd(sx, _mm256_set1_pd(src.right), _CMP_LE_OQ)),
                      _mm256_and_pd(_mm256_cmp_pd(sy, zero, _CMP_GE_OQ), _mm256_cmp_pd(sy, _mm256_set1_pd(src.bottom), _CMP_LE_OQ)));
    sx = _mm256_and_pd(sx, q.inside);
    sy = _mm256_and_pd(sy, q.inside);
    q.x0 = _mm256_cvttpd_epi32(sx);
    q.y0 = _mm256_cvttpd_epi32(sy);
    const __m128i one = _mm_set1_epi32(1);
    q.x1 = _mm_min_epi32(_mm_add_epi32(q.x0, one), _mm_set1_epi32(static_cast<int>(src.lastX)));
    q.y1 = _mm_min_epi32(_mm_add_epi32(q.y0, one), _mm_set1_epi32(static_cast<int>(src.lastY)));
    q.fx = _mm256_cvtpd_ps(_mm256_sub_pd(sx, _mm256_cvtepi32_pd(q.x0)));
    q.fy = _mm256_cvtpd_ps(_mm256_sub_pd(sy, _mm256_cvtepi32_pd(q.y0)));
    return _mm256_movemask_pd(q.inside);
}

// samplePoint of mono for four points; count (1 to 4) samples are written.
VELMORA_AVX2_INLINE void sampleMonoQuad(const SourceView& src, __m256d sx, __m256d sy, float* out,
                                        std::size_t count) noexcept {
    QuadPoints q;
    __m128 value = _mm_set1_ps(kNaN);
    if (quadPoints(src, sx, sy, q) != 0) {
        const __m128i x0 = q.x0;
        const __m128i x1 = q.x1;
        const __m128 fx = q.fx;
        const __m128 fy = q.fy;
        const __m128i y0 = q.y0;
        const __m128i y1 = q.y1;
        const __m256d inside = q.inside;
        const __m128i width = _mm_set1_epi32(static_cast<int>(src.width));
        const __m128i row0 = _mm_mullo_epi32(y0, width);
        const __m128i row1 = _mm_mullo_epi32(y1, width);
        const __m128i upper = _mm_add_epi32(row0, x0);
        const __m128i under = _mm_add_epi32(row1, x0);
        // Four neighbouring canvas pixels mostly read four neighbouring
        // source pixels of one row pair: then plain loads fetch the same
        // samples as the gathers, much sooner.
        const int upperFirst = _mm_cvtsi128_si32(upper);
        const int underFirst = _mm_cvtsi128_si32(under);
        const __m128i ramp = _mm_setr_epi32(0, 1, 2, 3);
        const __m128i runs =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(upper, _mm_add_epi32(_mm_set1_epi32(upperFirst), ramp)),
                                        _mm_cmpeq_epi32(under, _mm_add_epi32(_mm_set1_epi32(underFirst), ramp))),
                          _mm_cmpeq_epi32(x1, _mm_add_epi32(x0, _mm_set1_epi32(1))));
        __m128 a;
        __m128 b;
        __m128 d;
        __m128 e;
        if (_mm_movemask_epi8(runs) == 0xffff) {
            a = _mm_loadu_ps(src.in + upperFirst);
            b = _mm_loadu_ps(src.in + upperFirst + 1);
            d = _mm_loadu_ps(src.in + underFirst);
            e = _mm_loadu_ps(src.in + underFirst + 1);
        } else {
            a = gather4(src.in, upper);
            b = gather4(src.in, _mm_add_epi32(row0, x1));
            d = gather4(src.in, under);
            e = gather4(src.in, _mm_add_epi32(row1, x1));
        }
        const __m128 ux = _mm_sub_ps(_mm_set1_ps(1.0F), fx);
        const __m128 top = _mm_add_ps(_mm_mul_ps(ux, a), _mm_mul_ps(fx, b));
        const __m128 bottom = _mm_add_ps(_mm_mul_ps(ux, d), _mm_mul_ps(fx, e));
        __m128 blended = _mm_add_ps(_mm_mul_ps(top, _mm_sub_ps(_mm_set1_ps(1.0F), fy)), _mm_mul_ps(bottom, fy));
        const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
        const __m128 nonFinite = _mm_cmpnlt_ps(_mm_and_ps(blended, magnitude), infinity);
        if (_mm_movemask_ps(nonFinite) != 0) {
            const __m128 neighboursFinite =
                _mm_and_ps(_mm_and_ps(_mm_cmplt_ps(_mm_and_ps(a, magnitude), infinity), _mm_cmplt_ps(_mm_and_ps(b, magnitude), infinity)),
                           _mm_and_ps(_mm_cmplt_ps(_mm_and_ps(d, magnitude), infinity), _mm_cmplt_ps(_mm_and_ps(e, magnitude), infinity)));
            blended = _mm_blendv_ps(blended, _mm_set1_ps(kNaN), _mm_andnot_ps(neighboursFinite, nonFinite));
        }
        const __m128 inside32 = _mm_shuffle_ps(_mm_castpd_ps(_mm256_castpd256_pd128(inside)),
                                               _mm_castpd_ps(_mm256_extractf128_pd(inside, 1)), _MM_SHUFFLE(2, 0, 2, 0));
        value = _mm_blendv_ps(value, blended, inside32);
    }
    if (count == 4) {
        _mm_storeu_ps(out, value);
        return;
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, value);
    for (std::size_t k = 0; k < count; ++k) out[k] = lanes[k];
}

// samplePoint of RGB for four points: their positions come from one register,
// each pixel's three samples blend in another.
VELMORA_AVX2_INLINE void sampleRgbQuad(const SourceView& src, std::int64_t samples, __m256d sx, __m256d sy, float* out,
                                       std::size_t count) noexcept {
    QuadPoints q;
    const int inside = quadPoints(src, sx, sy, q);
    alignas(16) std::int32_t base[4];
    alignas(16) std::int32_t right[4];
    alignas(16) std::int32_t down[4];
    alignas(16) float fx[4];
    alignas(16) float fy[4];
    const __m128i rowSamples = _mm_set1_epi32(static_cast<int>(src.width * 3));
    const __m128i step = _mm_sub_epi32(q.x1, q.x0);
    _mm_store_si128(reinterpret_cast<__m128i*>(base),
                    _mm_add_epi32(_mm_mullo_epi32(q.y0, rowSamples), _mm_add_epi32(q.x0, _mm_add_epi32(q.x0, q.x0))));
    _mm_store_si128(reinterpret_cast<__m128i*>(right), _mm_add_epi32(step, _mm_add_epi32(step, step)));
    _mm_store_si128(reinterpret_cast<__m128i*>(down), _mm_mullo_epi32(_mm_sub_epi32(q.y1, q.y0), rowSamples));
    _mm_store_ps(fx, q.fx);
    _mm_store_ps(fy, q.fy);
    for (std::size_t k = 0; k < count; ++k, out += 3) {
        if (((inside >> k) & 1) == 0) {
            writeNaN<3>(out);
            continue;
        }
        const float* p00 = src.in + base[k];
        const float* p10 = p00 + right[k];
        const float* p01 = p00 + down[k];
        const float* p11 = p01 + right[k];
        // The wide loads read one sample past each neighbour.
        const bool wide = std::int64_t{base[k]} + down[k] + right[k] + 4 <= samples;
        if (wide ? blendRgb<true>(p00, p10, p01, p11, fx[k], fy[k], out) : blendRgb(p00, p10, p01, p11, fx[k], fy[k], out)) {
            continue;
        }
        blendChannels<3>(p00, p10, p01, p11, fx[k], fy[k], out);
    }
}

// The wide kernels' operations, one struct per width.
namespace avx2 {
struct Lanes {
    using Doubles = __m256d;
    using Indexes = __m128i;
    using Mask = __m256d;
    static constexpr std::size_t kLanes = 4;
    VELMORA_AVX2_INLINE static Doubles set1(double v) noexcept { return _mm256_set1_pd(v); }
    VELMORA_AVX2_INLINE static Doubles ramp() noexcept { return _mm256_set_pd(3.0, 2.0, 1.0, 0.0); }
    VELMORA_LANE_DOUBLE_OPS(VELMORA_AVX2_INLINE, _mm256_)
    VELMORA_AVX2_INLINE static Doubles min(Doubles a, Doubles b) noexcept { return _mm256_min_pd(a, b); }
    VELMORA_AVX2_INLINE static Doubles max(Doubles a, Doubles b) noexcept { return _mm256_max_pd(a, b); }
    VELMORA_AVX2_INLINE static Mask finite(Doubles x, Doubles y) noexcept {
        const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
        const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
        return _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(x, magnitude), infinity, _CMP_LT_OS),
                             _mm256_cmp_pd(_mm256_and_pd(y, magnitude), infinity, _CMP_LT_OS));
    }
    VELMORA_AVX2_INLINE static Doubles keep(Mask m, Doubles v) noexcept { return _mm256_and_pd(m, v); }
    VELMORA_AVX2_INLINE static Indexes truncate(Doubles v) noexcept { return _mm256_cvttpd_epi32(v); }
    VELMORA_AVX2_INLINE static Doubles toDoubles(Indexes k) noexcept { return _mm256_cvtepi32_pd(k); }
    VELMORA_AVX2_INLINE static bool allEqual(Indexes k) noexcept {
        return _mm_movemask_epi8(_mm_cmpeq_epi32(k, _mm_shuffle_epi32(k, 0))) == 0xffff;
    }
    VELMORA_AVX2_INLINE static std::size_t first(Indexes k) noexcept {
        return static_cast<std::size_t>(_mm_cvtsi128_si32(k));
    }
    VELMORA_AVX2_INLINE static Indexes offset(Indexes k, int n) noexcept { return _mm_add_epi32(k, _mm_set1_epi32(n)); }
    VELMORA_AVX2_INLINE static Doubles broadcast(const double* p) noexcept { return _mm256_broadcast_sd(p); }
    VELMORA_AVX2_INLINE static Doubles gather(const double* base, Indexes k) noexcept { return gather4(base, k); }
    VELMORA_AVX2_INLINE static __m256d quad(Doubles v, std::size_t) noexcept { return v; }
};
#define VELMORA_KERNEL VELMORA_AVX2
#define VELMORA_KERNEL_INLINE VELMORA_AVX2_INLINE
#include "stacking/affine_rows_kernel.h"
#undef VELMORA_KERNEL
#undef VELMORA_KERNEL_INLINE
}  // namespace avx2

// Eight points per register for the grid steps; the blends stay four-wide.
namespace avx512 {
struct Lanes {
    using Doubles = __m512d;
    using Indexes = __m256i;
    using Mask = __mmask8;
    static constexpr std::size_t kLanes = 8;
    VELMORA_AVX512_INLINE static Doubles set1(double v) noexcept { return _mm512_set1_pd(v); }
    VELMORA_AVX512_INLINE static Doubles ramp() noexcept {
        return _mm512_set_pd(7.0, 6.0, 5.0, 4.0, 3.0, 2.0, 1.0, 0.0);
    }
    VELMORA_LANE_DOUBLE_OPS(VELMORA_AVX512_INLINE, _mm512_)
    VELMORA_AVX512_INLINE static Doubles min(Doubles a, Doubles b) noexcept { return _mm512_maskz_min_pd(0xff, a, b); }
    VELMORA_AVX512_INLINE static Doubles max(Doubles a, Doubles b) noexcept { return _mm512_maskz_max_pd(0xff, a, b); }
    VELMORA_AVX512_INLINE static Mask finite(Doubles x, Doubles y) noexcept {
        const __m512d infinity = _mm512_set1_pd(std::numeric_limits<double>::infinity());
        return static_cast<__mmask8>(_mm512_cmp_pd_mask(_mm512_abs_pd(x), infinity, _CMP_LT_OS) &
                                     _mm512_cmp_pd_mask(_mm512_abs_pd(y), infinity, _CMP_LT_OS));
    }
    VELMORA_AVX512_INLINE static Doubles keep(Mask m, Doubles v) noexcept { return _mm512_maskz_mov_pd(m, v); }
    VELMORA_AVX512_INLINE static Indexes truncate(Doubles v) noexcept { return _mm512_maskz_cvttpd_epi32(0xff, v); }
    VELMORA_AVX512_INLINE static Doubles toDoubles(Indexes k) noexcept { return _mm512_maskz_cvtepi32_pd(0xff, k); }
    VELMORA_AVX512_INLINE static bool allEqual(Indexes k) noexcept {
        return _mm256_movemask_epi8(_mm256_cmpeq_epi32(k, _mm256_broadcastd_epi32(_mm256_castsi256_si128(k)))) == -1;
    }
    VELMORA_AVX512_INLINE static std::size_t first(Indexes k) noexcept {
        return static_cast<std::size_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(k)));
    }
    VELMORA_AVX512_INLINE static Indexes offset(Indexes k, int n) noexcept {
        return _mm256_add_epi32(k, _mm256_set1_epi32(n));
    }
    VELMORA_AVX512_INLINE static Doubles broadcast(const double* p) noexcept { return _mm512_set1_pd(*p); }
    VELMORA_AVX512_INLINE static Doubles gather(const double* base, Indexes k) noexcept { return gather8(base, k); }
    VELMORA_AVX512_INLINE static __m256d quad(Doubles v, std::size_t half) noexcept {
        return half == 0 ? _mm512_maskz_extractf64x4_pd(0xf, v, 0) : _mm512_maskz_extractf64x4_pd(0xf, v, 1);
    }
};
#define VELMORA_KERNEL VELMORA_AVX512
#define VELMORA_KERNEL_INLINE VELMORA_AVX512_INLINE
#include "stacking/affine_rows_kernel.h"
#undef VELMORA_KERNEL
#undef VELMORA_KERNEL_INLINE
}  // namespace avx512

bool hasAvx512() noexcept {
    static const bool supported = __builtin_cpu_supports("avx512f") != 0;
    return supported;
}

bool hasAvx2() noexcept {
    static const bool supported = __builtin_cpu_supports("avx2") != 0;
    return supported;
}
#endif

// Rows go to the workers in chunks of kRowGrain, each worker taking the next
// chunk as it finishes one: on a busy machine a slowed worker then holds up
// one chunk instead of an eighth of the canvas. Each row is written, and its
// pages first touched, by the worker that computes it.
// The cancel is asked before every few chunks; a yes leaves the remaining
// chunks undone and throws CancellationRequested once the workers are joined.
template <typename Body>
void forRowChunks(std::uint64_t rows, std::uint64_t threadLimit, const CancelPredicate* cancel, const Body& body) {
    const std::uint64_t workers = runtime::rangeSliceCount(rows, kRowGrain, threadLimit, runtime::hardwareThreads());
    if (workers < 2 && cancel == nullptr) {
        body(std::uint64_t{0}, rows);
        return;
    }
    constexpr std::uint64_t kChunksPerAsk = 4;
    std::atomic<bool> stopped{false};
    const std::uint64_t chunks = runtime::ceilDiv(rows, kRowGrain);
    runtime::parallelFor(chunks, std::max<std::uint64_t>(workers, 1), [&](std::uint64_t chunk) {
        if (stopped.load(std::memory_order_relaxed)) return;
        if (cancel != nullptr && chunk % kChunksPerAsk == 0 && *cancel && (*cancel)()) {
            stopped.store(true, std::memory_order_relaxed);
            return;
        }
        body(chunk * kRowGrain, std::min(rows, (chunk + 1) * kRowGrain));
    });
    if (stopped.load()) throw CancellationRequested{};
}

template <typename Map>
void resampleRows(const imaging::ImageBuffer& source, const Map& map, imaging::ImageBuffer& output,
                  std::uint64_t threadLimit, const CancelPredicate* cancel) {
#if VELMORA_RESAMPLE_AVX2
    if constexpr (std::is_same_v<Map, AffineGridMap> || std::is_same_v<Map, AffineMap>) {
        bool quads = false;
        if constexpr (std::is_same_v<Map, AffineGridMap>) {
            quads = map.sample.quads();
        } else {
            quads = true;
        }
        // Sample indexes are 32-bit there.
        constexpr std::uint64_t kInt32 = std::uint64_t{1} << 31;
        const auto runWide = [&](auto kernel) {
            using Kernel = decltype(kernel);
            forRowChunks(output.height, threadLimit, cancel, [&](std::uint64_t begin, std::uint64_t end) {
                if (source.channels == 3) {
                    Kernel::template rows<3>(source, map, output, begin, end);
                } else {
                    Kernel::template rows<1>(source, map, output, begin, end);
                }
            });
        };
        if (quads && source.pixels.size() < kInt32) {
            if (hasAvx512()) return runWide(avx512::Kernel{});
            if (hasAvx2()) return runWide(avx2::Kernel{});
        }
    }
#endif
    forRowChunks(output.height, threadLimit, cancel, [&](std::uint64_t begin, std::uint64_t end) {
        if (source.channels == 3) {
            resampleRegistered<3>(source, map, output, begin, end);
        } else {
            resampleRegistered<1>(source, map, output, begin, end);
        }
    });
}

}  // namespace

UnionCanvas computeUnionCanvas(const std::vector<imaging::CalibrationFrame>& lights,
                               const std::vector<Registration>& registrations, std::vector<CanvasRefusal>* refusals) {
    if (lights.empty()) return {};
    const imaging::ImageBuffer& first = lights.front().image;
    const double referenceWidth = static_cast<double>(first.width);
    const double referenceHeight = static_cast<double>(first.height);
    Box box{0.0, 0.0, referenceWidth - 1.0, referenceHeight - 1.0};
    const double maxWidth = std::max(kMaxCanvasScale * referenceWidth, 1.0);
    const double maxHeight = std::max(kMaxCanvasScale * referenceHeight, 1.0);

    const std::size_t count = std::min(lights.size(), registrations.size());
    for (std::size_t i = 0; i < count; ++i) {
        const Registration& registration = registrations[i];
        const imaging::ImageBuffer& image = lights[i].image;
        if (!registration.valid || !registration.accepted || image.width == 0 || image.height == 0) continue;
        Box extended = box;
        for (const auto& [x, y] : mappedCorners(image, registration))
            extended.extend(snapNearPixel(x), snapNearPixel(y));
        if (extended.width() > maxWidth || extended.height() > maxHeight) {
            if (refusals != nullptr) {
                refusals->push_back({i, "Light " + std::to_string(i + 1) +
                                            " was excluded: its registration would make the stacking canvas more "
                                            "than 4 times as wide or as high as the reference frame."});
            }
            continue;
        }
        box = extended;
    }

    // The box lies within the capped size around the reference, so every value converts.
    UnionCanvas canvas;
    canvas.originX = -std::floor(box.minX);
    canvas.originY = -std::floor(box.minY);
    canvas.width = static_cast<std::uint64_t>(std::max(box.width(), 1.0));
    canvas.height = static_cast<std::uint64_t>(std::max(box.height(), 1.0));
    return canvas;
}

Affine canvasAffine(const Registration& registration, const UnionCanvas& canvas) noexcept {
    return {registration.a,  registration.b, registration.c, registration.d, registration.dx + canvas.originX,
            registration.dy + canvas.originY};
}

imaging::ImageBuffer materializeRegistration(const imaging::ImageBuffer& source, const Affine& affine,
                                             std::string_view transformText, std::uint64_t canvasWidth,
                                             std::uint64_t canvasHeight, double originX, double originY,
                                             std::uint64_t threadLimit, const CancelPredicate* cancel) {
    if (!source.isValid()) throw std::invalid_argument("A valid Light is required for resampling.");
    constexpr std::uint64_t kMaxSamples = std::numeric_limits<std::size_t>::max() / sizeof(float);
    if (canvasWidth == 0 || canvasHeight == 0 || canvasWidth > kMaxSamples / canvasHeight ||
        canvasWidth * canvasHeight > kMaxSamples / source.channels) {
        throw std::invalid_argument("The resampling canvas size is out of range.");
    }

    const ResidualGrid grid = parseResidualGrid(transformText);
    registration::WarpField warp;
    const bool warpRead = registration::parseWarpField(transformText, warp);
    registration::Homography inverseHomography{};
    const bool inverseExists = warpRead && registration::invertHomography(warp.homography, inverseHomography);

    imaging::ImageBuffer output;
    output.width = canvasWidth;
    output.height = canvasHeight;
    output.channels = source.channels;
    output.metadata = source.metadata;
    const auto samples = static_cast<std::size_t>(canvasWidth * canvasHeight * source.channels);

    // The row loops write every sample, so only the Lights that map nowhere are filled here.
    const double det = affine[0] * affine[3] - affine[1] * affine[2];
    if (!std::isfinite(det) || std::fabs(det) < 1e-12 || (warpRead && !inverseExists)) {
        output.pixels.assign(samples, kNaN);
        return output;
    }
    imaging::resizeForOverwrite(output.pixels, samples);
    if (warpRead) {
        resampleRows(source, WarpMap{warp, inverseHomography, originX, originY}, output, threadLimit, cancel);
        return output;
    }
    const AffineMap inverse{affine[3] / det, -affine[1] / det, -affine[2] / det, affine[0] / det, affine[4], affine[5]};
    if (isResidualGridValid(grid)) {
        resampleRows(source, AffineGridMap{inverse, GridSampler(grid)}, output, threadLimit, cancel);
    } else {
        resampleRows(source, inverse, output, threadLimit, cancel);
    }
    return output;
}

}  // namespace velmora::stacking
