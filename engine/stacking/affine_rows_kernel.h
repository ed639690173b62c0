// The affine rows of resampling.cpp for one register width, written once: the
// grid lookup of GridSampler for kLanes points and resampleAffineRows. Included
// once per width inside its own namespace, after a struct `Lanes` that gives
// the width's operations and the macro VELMORA_KERNEL that marks its
// functions for the width's target (VELMORA_KERNEL_INLINE: always inlined). No include guard, on purpose. Every lane
// takes the scalar form's operations in its order, so every width gives the
// scalar bits.

struct Kernel {
    using D = Lanes::Doubles;
    using I = Lanes::Indexes;

    // GridSampler::operator() for kLanes points.
    VELMORA_KERNEL_INLINE static void grid(const GridSampler& g, D x, D y, D& dx, D& dy) noexcept {
        const Lanes::Mask finite = Lanes::finite(x, y);
        // A non-finite point looks up node 0 and gets (0, 0) at the end.
        x = Lanes::keep(finite, x);
        y = Lanes::keep(finite, y);
        const D fx =
            Lanes::min(Lanes::set1(g.lastColumn_), Lanes::max(Lanes::zero(), Lanes::mul(x, Lanes::set1(g.scaleX_))));
        const D fy =
            Lanes::min(Lanes::set1(g.lastRow_), Lanes::max(Lanes::zero(), Lanes::mul(y, Lanes::set1(g.scaleY_))));
        const D i = Lanes::min(Lanes::toDoubles(Lanes::truncate(fx)), Lanes::set1(g.lastCellXd_));
        const D j = Lanes::min(Lanes::toDoubles(Lanes::truncate(fy)), Lanes::set1(g.lastCellYd_));
        const D tx = Lanes::sub(fx, i);
        const D ty = Lanes::sub(fy, j);
        const I k = Lanes::truncate(Lanes::add(Lanes::mul(j, Lanes::set1(g.columnsd_)), i));
        const double* stepX = g.stepX_.data();
        const double* stepY = g.stepY_.data();
        D topX;
        D bottomX;
        D topY;
        D bottomY;
        // A grid cell spans hundreds of pixels, so the points nearly always
        // share one: its nodes are then loaded once, much sooner than a
        // gather delivers them.
        if (Lanes::allEqual(k)) {
            const std::size_t k0 = Lanes::first(k);
            const std::size_t k1 = k0 + static_cast<std::size_t>(g.columns_);
            topX = Lanes::add(Lanes::broadcast(g.gx_ + k0), Lanes::mul(tx, Lanes::broadcast(stepX + k0)));
            bottomX = Lanes::add(Lanes::broadcast(g.gx_ + k1), Lanes::mul(tx, Lanes::broadcast(stepX + k1)));
            topY = Lanes::add(Lanes::broadcast(g.gy_ + k0), Lanes::mul(tx, Lanes::broadcast(stepY + k0)));
            bottomY = Lanes::add(Lanes::broadcast(g.gy_ + k1), Lanes::mul(tx, Lanes::broadcast(stepY + k1)));
        } else {
            const I k1 = Lanes::offset(k, static_cast<int>(g.columns_));
            topX = Lanes::add(Lanes::gather(g.gx_, k), Lanes::mul(tx, Lanes::gather(stepX, k)));
            bottomX = Lanes::add(Lanes::gather(g.gx_, k1), Lanes::mul(tx, Lanes::gather(stepX, k1)));
            topY = Lanes::add(Lanes::gather(g.gy_, k), Lanes::mul(tx, Lanes::gather(stepY, k)));
            bottomY = Lanes::add(Lanes::gather(g.gy_, k1), Lanes::mul(tx, Lanes::gather(stepY, k1)));
        }
        dx = Lanes::keep(finite, Lanes::add(topX, Lanes::mul(ty, Lanes::sub(bottomX, topX))));
        dy = Lanes::keep(finite, Lanes::add(topY, Lanes::mul(ty, Lanes::sub(bottomY, topY))));
    }

    // resampleRegistered of the affine map, with or without the grid, kBlocks
    // registers of points per block: the grid steps of one point form a long
    // chain of dependent operations, and several chains keep the processor
    // busy. The blends go four points at a time.
    template <std::uint64_t Channels, typename Map>
    VELMORA_KERNEL static void rows(const imaging::ImageBuffer& source, const Map& map, imaging::ImageBuffer& output,
                                    std::uint64_t begin, std::uint64_t end) {
        constexpr bool kGrid = std::is_same_v<Map, AffineGridMap>;
        constexpr std::size_t kBlocks = 4;
        constexpr std::size_t kLanes = Lanes::kLanes;
        const AffineMap& affine = [&map]() -> const AffineMap& {
            if constexpr (kGrid) {
                return map.affine;
            } else {
                return map;
            }
        }();
        const SourceView src(source);
        const auto samples = static_cast<std::int64_t>(source.pixels.size());
        const std::uint64_t outputWidth = output.width;
        const D i00 = Lanes::set1(affine.i00);
        const D i01 = Lanes::set1(affine.i01);
        const D i10 = Lanes::set1(affine.i10);
        const D i11 = Lanes::set1(affine.i11);
        const D tx = Lanes::set1(affine.tx);
        const D lanes = Lanes::ramp();
        for (std::uint64_t y = begin; y < end; ++y) {
            float* row = output.pixels.data() + y * outputWidth * Channels;
            const D qy = Lanes::set1(static_cast<double>(static_cast<std::int64_t>(y)) - affine.ty);
            for (std::uint64_t x = 0; x < outputWidth; x += kLanes * kBlocks) {
                D qx[kBlocks];
                D vx[kBlocks];
                D vy[kBlocks];
                for (std::size_t p = 0; p < kBlocks; ++p) {
                    const auto first = static_cast<double>(static_cast<std::int64_t>(x + kLanes * p));
                    qx[p] = Lanes::sub(Lanes::add(Lanes::set1(first), lanes), tx);
                    vx[p] = Lanes::add(Lanes::mul(i00, qx[p]), Lanes::mul(i01, qy));
                    vy[p] = Lanes::add(Lanes::mul(i10, qx[p]), Lanes::mul(i11, qy));
                }
                for (int step = 0; step < (kGrid ? 3 : 0); ++step) {
                    for (std::size_t p = 0; p < kBlocks; ++p) {
                        D gx;
                        D gy;
                        if constexpr (kGrid) grid(map.sample, vx[p], vy[p], gx, gy);
                        const D rx = Lanes::sub(qx[p], gx);
                        const D ry = Lanes::sub(qy, gy);
                        vx[p] = Lanes::add(Lanes::mul(i00, rx), Lanes::mul(i01, ry));
                        vy[p] = Lanes::add(Lanes::mul(i10, rx), Lanes::mul(i11, ry));
                    }
                }
                for (std::size_t q = 0; q < kBlocks * kLanes / 4 && x + 4 * q < outputWidth; ++q) {
                    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(4, outputWidth - x - 4 * q));
                    float* out = row + (x + 4 * q) * Channels;
                    const __m256d sx = Lanes::quad(vx[q * 4 / kLanes], q * 4 % kLanes / 4);
                    const __m256d sy = Lanes::quad(vy[q * 4 / kLanes], q * 4 % kLanes / 4);
                    if constexpr (Channels == 1) {
                        sampleMonoQuad(src, sx, sy, out, count);
                    } else {
                        sampleRgbQuad(src, samples, sx, sy, out, count);
                    }
                }
            }
        }
    }
};
