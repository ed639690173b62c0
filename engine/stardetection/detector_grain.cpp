#include "stardetection/detector_grain.h"

#include <cmath>
#include <functional>
#include <mutex>
#include <numbers>
#include <numeric>

#include "runtime/cancellation.h"
#include "runtime/counting.h"
#include "stardetection/detection_rows.h"
#include "stardetection/detector_noise.h"

namespace velmora::stardetection::detail {
namespace {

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
            out[static_cast<std::size_t>(r) * static_cast<std::size_t>(across) + static_cast<std::size_t>(c)] =
                around[4];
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
            rankOfPair[k] =
                static_cast<std::uint16_t>(std::lower_bound(values.begin(), values.end(), all[k]) - values.begin());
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

// The level of the default sensitivity, in spreads of the grain. Beyond it
// the sky seldom holds enough of the share Q(level) to measure, and a tail
// would go unmeasured just where the user asked for fewer stars.
constexpr double kDeepestTailLevel = 3.66;

double gaussianTailShare(double u) noexcept { return 0.5 * std::erfc(u / std::numbers::sqrt2); }

// S, the signed residual L - B smoothed as the peak search smooths R, over
// one LocalNoise tile (the border pixel stands in for a missing neighbour).
struct SmoothedTile {
    static constexpr std::int32_t kTile = LocalNoise::kTile;
    static constexpr std::int32_t kSpan = kTile + 2;
    std::array<float, kSpan * kSpan> residual{};  // L - B over the tile and a pixel around it
    std::array<float, kTile * kTile> s{};

    void form(const Frame& f, const InputPixels& pixels, const float* background, std::int32_t left, std::int32_t top) {
        for (std::int32_t y = -1; y <= kTile; ++y) {
            const std::size_t row = static_cast<std::size_t>(std::clamp(top + y, 0, f.height - 1)) * f.w;
            for (std::int32_t x = -1; x <= kTile; ++x) {
                const std::size_t i = row + static_cast<std::size_t>(std::clamp(left + x, 0, f.width - 1));
                residual[static_cast<std::size_t>((y + 1) * kSpan + x + 1)] = pixels.luminance(i) - background[i];
            }
        }
        const auto at = [&](std::int32_t x, std::int32_t y) {  // tile coordinates, -1 .. kTile
            return residual[static_cast<std::size_t>((y + 1) * kSpan + x + 1)];
        };
        for (std::int32_t y = 0; y < kTile; ++y) {
            for (std::int32_t x = 0; x < kTile; ++x) {
                float alongRow[3];
                for (std::int32_t dy = -1; dy <= 1; ++dy)
                    alongRow[dy + 1] = 0.25F * (at(x - 1, y + dy) + 2.0F * at(x, y + dy) + at(x + 1, y + dy));
                s[static_cast<std::size_t>(y * kTile + x)] = 0.25F * (alongRow[0] + 2.0F * alongRow[1] + alongRow[2]);
            }
        }
    }
};

// The tiles of LocalNoise side by side, in rows.
struct TileGrid {
    std::int32_t across = 0;
    std::int32_t down = 0;
    std::size_t count() const noexcept { return static_cast<std::size_t>(across) * static_cast<std::size_t>(down); }
    std::size_t at(std::int32_t r, std::int32_t c) const noexcept {
        return static_cast<std::size_t>(r) * static_cast<std::size_t>(across) + static_cast<std::size_t>(c);
    }
};

// Pixel noise above the typical tile's that counts as a noisier place.
constexpr double kElevatedNoise = 1.5;

// The median difference of an RGB tile's pixels with their right and lower
// neighbours, 0 when no pair holds Light on both sides. Pairs with a pixel
// that holds no Light would read the noisy band beside a stack's black margin
// as quiet.
float colourTileNoise(const Frame& f, const InputPixels& pixels, const NoLight& noLight, std::int32_t r, std::int32_t c,
                      std::vector<float>& differences) {
    constexpr std::int32_t kTile = LocalNoise::kTile;
    // Each luminance once: the tile and the column and row past it.
    constexpr std::size_t kSide = kTile + 1;
    constexpr float kNoLight = -1.0F;
    std::array<float, kSide * kSide> lum;
    for (std::size_t y = 0; y < kSide; ++y) {
        const std::size_t i0 = (static_cast<std::size_t>(r * kTile) + y) * f.w + static_cast<std::size_t>(c * kTile);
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
            if (lum[(y + 1) * kSide + x] != kNoLight) differences.push_back(std::fabs(lum[(y + 1) * kSide + x] - v));
        }
    }
    if (differences.empty()) return 0.0F;
    return static_cast<float>(medianInPlace(differences));
}

// Each tile's pixel noise: the median difference of neighbouring pixels.
std::vector<float> tilePixelNoise(const Frame& f, const InputPixels& pixels, const NoLight& noLight,
                                  const TileGrid& grid, const CancellationToken& token) {
    constexpr std::int32_t kTile = LocalNoise::kTile;
    std::vector<float> noise(grid.count(), 0.0F);
    parallelDetectionRows(
        static_cast<std::uint64_t>(grid.down), kQuietTileRows, [&](std::uint64_t r0, std::uint64_t r1, std::uint64_t) {
            std::vector<float> differences;
            differences.reserve(2 * kTile * kTile);
            std::vector<std::uint32_t> counts(pixels.grey ? greyDifferences().values.size() : 0, 0);
            for (std::uint64_t row = r0; row < r1; ++row) {
                throwIfCancelled(token);
                const auto r = static_cast<std::int32_t>(row);
                for (std::int32_t c = 0; c < grid.across; ++c) {
                    if (pixels.grey) {
                        const std::size_t i0 =
                            static_cast<std::size_t>(r * kTile) * f.w + static_cast<std::size_t>(c * kTile);
                        noise[grid.at(r, c)] =
                            static_cast<float>(greyTileMedian(pixels.bytes + i0, f.w, kTile, counts));
                        continue;
                    }
                    noise[grid.at(r, c)] = colourTileNoise(f, pixels, noLight, r, c, differences);
                }
            }
        });
    return noise;
}

// The grain of S where the pixel noise around a tile reaches `raised`;
// elsewhere 0, which no median of a raised place picks unless most of its
// neighbours are quiet.
std::vector<float> raisedTileGrain(const Frame& f, const InputPixels& pixels, const float* background,
                                   const TileGrid& grid, const std::vector<float>& around, double raised,
                                   const CancellationToken& token) {
    constexpr std::int32_t kTile = LocalNoise::kTile;
    return gridGrain(
        f, pixels, background, grid.down, grid.across,
        [&](std::int32_t r, std::int32_t c, std::int32_t& left, std::int32_t& top) {
            if (around[grid.at(r, c)] < raised) return false;
            left = c * kTile - kGrainLag;
            top = r * kTile - kGrainLag;
            return true;
        },
        token);
}

// Zone 2 where the scale is raised, 1 within kMarginTiles of such a tile, else 0.
std::vector<std::uint8_t> noiseZones(const TileGrid& grid, const std::vector<float>& scale) {
    std::vector<std::uint8_t> zone(grid.count(), 0);
    constexpr std::int32_t m = LocalNoise::kMarginTiles;
    for (std::int32_t r = 0; r < grid.down; ++r) {
        for (std::int32_t c = 0; c < grid.across; ++c) {
            if (!(scale[grid.at(r, c)] > 1.0F)) continue;
            zone[grid.at(r, c)] = 2;
            for (std::int32_t rr = std::max(r - m, 0); rr <= std::min(r + m, grid.down - 1); ++rr)
                for (std::int32_t cc = std::max(c - m, 0); cc <= std::min(c + m, grid.across - 1); ++cc)
                    if (zone[grid.at(rr, cc)] == 0) zone[grid.at(rr, cc)] = 1;
        }
    }
    return zone;
}

// A colour channel's grain is counted in sixteenths of a level, as the
// (1, 2, 1) smoothing's integer sums give it, binned by kPerBin.
constexpr std::int32_t kChannelFull = 16 * 255;  // the smoothing's weights sum to 16
constexpr std::int32_t kPerBin = 4;              // sixteenths of a level
constexpr std::int32_t kHalfBins = kChannelFull / kPerBin;
constexpr std::size_t kChannelBins = 2 * kHalfBins + 1;

// Histograms of one LocalNoise zone's smoothed channel heights over their tile's median.
struct ChannelCounts {
    std::array<std::vector<std::uint64_t>, 3> all;   // every sky pixel
    std::array<std::vector<std::uint64_t>, 3> rest;  // where the rest of the luminance is at or below the sky
    std::array<std::uint64_t, 3> zeros{};
    std::uint64_t area = 0;
    ChannelCounts() {
        for (auto& h : all) h.assign(kChannelBins, 0);
        for (auto& h : rest) h.assign(kChannelBins, 0);
    }
    void add(const ChannelCounts& o) {
        for (std::size_t ch = 0; ch < 3; ++ch) {
            for (std::size_t b = 0; b < kChannelBins; ++b) {
                all[ch][b] += o.all[ch][b];
                rest[ch][b] += o.rest[ch][b];
            }
            zeros[ch] += o.zeros[ch];
        }
        area += o.area;
    }
};

// A million sky pixels hold a hundred of the share at the default level: a
// larger sky is sampled, every m-th of its tiles; this is m. The noisier
// zones are narrow bands and are read whole.
std::size_t skySampleStride(const LocalNoise& localNoise, const std::vector<std::uint8_t>& skyTiles,
                            const TileGrid& grid) {
    constexpr std::int32_t kTile = LocalNoise::kTile;
    constexpr std::size_t kSampledSkyTiles = 4096;
    std::size_t skyCount = 0;
    for (std::int32_t r = 0; r < grid.down; ++r)
        for (std::int32_t c = 0; c < grid.across; ++c)
            if (skyTiles[grid.at(r, c)] != 0 && localNoise.zoneAt(c * kTile + kTile / 2, r * kTile + kTile / 2) == 0)
                ++skyCount;
    return std::max<std::size_t>(1, runtime::ceilDiv(skyCount, kSampledSkyTiles));
}

// The bytes of a tile and a pixel around it, the border pixel standing in for a missing neighbour.
struct ChannelTile {
    static constexpr std::int32_t kTile = LocalNoise::kTile;
    static constexpr std::int32_t kSpan = kTile + 2;
    std::array<std::uint8_t, kSpan * kSpan * 3> bytes{};

    void read(const Frame& f, const InputPixels& pixels, std::int32_t left, std::int32_t top) noexcept {
        for (std::int32_t y = 0; y < kSpan; ++y) {
            const std::int32_t yy = std::clamp(top + y - 1, 0, f.height - 1);
            for (std::int32_t x = 0; x < kSpan; ++x) {
                const std::int32_t xx = std::clamp(left + x - 1, 0, f.width - 1);
                const std::uint8_t* rgb =
                    pixels.bytes + 3 * (static_cast<std::size_t>(yy) * f.w + static_cast<std::size_t>(xx));
                for (std::size_t ch = 0; ch < 3; ++ch)
                    bytes[static_cast<std::size_t>((y * kSpan + x) * 3) + ch] = rgb[ch];
            }
        }
    }
    // In tile coordinates, -1 .. kTile.
    std::int32_t at(std::int32_t x, std::int32_t y, std::size_t ch) const noexcept {
        return static_cast<std::int32_t>(bytes[static_cast<std::size_t>(((y + 1) * kSpan + x + 1) * 3) + ch]);
    }
    // The lower median of the tile's pixels in channel ch: the value at rank 127 of 256.
    std::int32_t median(std::size_t ch) const noexcept {
        std::array<std::uint32_t, 256> histogram{};
        for (std::int32_t y = 0; y < kTile; ++y)
            for (std::int32_t x = 0; x < kTile; ++x) ++histogram[static_cast<std::size_t>(at(x, y, ch))];
        std::uint32_t below = 0;
        std::int32_t v = 0;
        while (below + histogram[static_cast<std::size_t>(v)] <= (kTile * kTile - 1) / 2)
            below += histogram[static_cast<std::size_t>(v++)];
        return v;
    }
};

// Adds one sky tile's pixels to its zone's histograms: each channel smoothed
// as S is, less the tile's median, in the sky's units (a noisier place's
// grain counts as the sky's).
void countChannelTile(const Frame& f, const InputPixels& pixels, const NoLight& noLight, std::int32_t left,
                      std::int32_t top, double scale, ChannelCounts& zone) {
    constexpr std::int32_t kTile = LocalNoise::kTile;
    constexpr std::array<std::int32_t, 3> kWeight{2126, 7152, 722};  // the luminance's, in ten-thousandths
    ChannelTile bytes;
    bytes.read(f, pixels, left, top);
    std::array<std::int32_t, 3> median{};
    for (std::size_t ch = 0; ch < 3; ++ch) median[ch] = bytes.median(ch);
    zone.area += kTile * kTile;
    // The (1, 2, 1) smoothing along the rows of the span, then down the columns.
    std::array<std::int32_t, ChannelTile::kSpan * kTile * 3> alongRows{};
    for (std::int32_t y = -1; y <= kTile; ++y)
        for (std::int32_t x = 0; x < kTile; ++x)
            for (std::size_t ch = 0; ch < 3; ++ch)
                alongRows[static_cast<std::size_t>(((y + 1) * kTile + x) * 3) + ch] =
                    bytes.at(x - 1, y, ch) + 2 * bytes.at(x, y, ch) + bytes.at(x + 1, y, ch);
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
                if (bytes.at(x, y, ch) == 0 && lit) ++zone.zeros[ch];
                const std::int32_t v = scale == 1.0 ? s[ch] : static_cast<std::int32_t>(std::lround(s[ch] / scale));
                const std::int32_t quarters =
                    (std::clamp(v, -kChannelFull, kChannelFull) + kChannelFull + kPerBin / 2) / kPerBin;
                const auto bin = static_cast<std::size_t>(quarters);
                ++zone.all[ch][bin];
                if (luminance - kWeight[ch] * s[ch] <= 0) ++zone.rest[ch][bin];
            }
        }
    }
}

// The reach of each channel in a zone at the share `share` of its pixels,
// times `beyond` (the level asked for over the deepest measured), or false
// when the zone holds too few pixels of the share.
bool channelReach(const ChannelCounts& zone, double share, double beyond, std::array<double, 3>& reach) {
    constexpr double kFewestInTail = 8.0;
    constexpr double kClippedShare = 0.01;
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
            for (bin = kChannelBins - 1; bin > 0 && static_cast<double>(seen + h[bin]) <= inTail; --bin) seen += h[bin];
        } else {
            for (bin = 0; bin + 1 < kChannelBins && static_cast<double>(seen + h[bin]) <= inTail; ++bin) seen += h[bin];
        }
        const double sixteenths = static_cast<double>((static_cast<std::int32_t>(bin) - kHalfBins) * kPerBin);
        // A channel with no grain to speak of never holds a star back.
        reach[ch] = std::max((clipped ? sixteenths : -sixteenths) / kChannelFull, 0.5 / 255.0) * beyond;
    }
    return true;
}

}  // namespace

NoLight findNoLight(const Frame& f, const InputPixels& pixels) {
    NoLight out;
    if (pixels.grey) return out;
    const auto black = [&](std::int32_t x, std::int32_t y) {
        const std::uint8_t* rgb = pixels.bytes + 3 * (static_cast<std::size_t>(y) * f.w + static_cast<std::size_t>(x));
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

LocalNoise measureLocalNoise(const Frame& f, const InputPixels& pixels, const float* background, double smoothedNoise,
                             const NoLight& noLight, const CancellationToken& token) {
    constexpr std::size_t kFewestTiles = 16;
    LocalNoise out;
    // The last pixel of a tile differs from one beyond it, still in the frame.
    const TileGrid grid{(f.width - 1) / LocalNoise::kTile, (f.height - 1) / LocalNoise::kTile};
    if (grid.across < 1 || grid.down < 1) return out;
    if (grid.count() < kFewestTiles || !(smoothedNoise > 0.0)) return out;
    const std::vector<float> noise = tilePixelNoise(f, pixels, noLight, grid, token);
    std::vector<float> sorted = noise;
    const double typical = medianInPlace(sorted);
    if (!(typical > 0.0)) return out;
    const std::vector<float> around = medianOfNeighbours(noise, grid.across, grid.down);
    const std::vector<float> grain =
        raisedTileGrain(f, pixels, background, grid, around, kElevatedNoise * typical, token);
    const std::vector<float> grainAround = medianOfNeighbours(grain, grid.across, grid.down);
    out.across = grid.across;
    out.down = grid.down;
    out.scale.assign(grid.count(), 1.0F);
    for (std::size_t i = 0; i < grid.count(); ++i) {
        if (around[i] < kElevatedNoise * typical) continue;
        out.scale[i] = static_cast<float>(std::max({around[i] / typical, grainAround[i] / smoothedNoise, 1.0}));
    }
    out.zone = noiseZones(grid, out.scale);
    return out;
}

std::array<double, 3> grainTailFactors(const Frame& f, const InputPixels& pixels, const float* background,
                                       double smoothedNoise, double k, const LocalNoise& localNoise,
                                       std::vector<std::uint8_t>& skyTiles, const CancellationToken& token) {
    constexpr std::int32_t kTile = LocalNoise::kTile;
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
    parallelDetectionRows(
        static_cast<std::uint64_t>(down), kQuietTileRows, [&](std::uint64_t r0, std::uint64_t r1, std::uint64_t) {
            SmoothedTile tile;
            std::array<float, kTile * kTile> sorted{};
            for (std::uint64_t row = r0; row < r1; ++row) {
                throwIfCancelled(token);
                const auto top = static_cast<std::int32_t>(row) * kTile;
                for (std::int32_t c = 0; c < across; ++c) {
                    const std::int32_t left = c * kTile;
                    const std::size_t zone = localNoise.zoneAt(left + kTile / 2, top + kTile / 2);
                    const double sigma = smoothedNoise * localNoise.scaleAt(left + kTile / 2, top + kTile / 2);
                    tile.form(f, pixels, background, left, top);
                    sorted = tile.s;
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
                    for (const float v : tile.s) {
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

namespace {

// The pixels of a row of tiles that the lower sides held, and their depths
// in their tile's spread from `kept` down.
struct LowerTail {
    std::vector<float> deep;
    std::uint64_t area = 0;
};

// A worker's lists for one tile at a time.
struct LowerSideScratch {
    std::vector<float> below;
    std::vector<float> ranked;
};

// One tile's lower-side spread of S about its median, at least `least`; 0
// when the tile holds too few pixels with Light, which leaves it to its
// neighbours.
float lowerSpread(const SmoothedTile& tile, const NoLight& noLight, std::int32_t left, std::int32_t top, float least,
                  float kept, LowerSideScratch& scratch, LowerTail& tail) {
    constexpr std::int32_t kTile = LocalNoise::kTile;
    constexpr std::size_t kFewest = kTile * kTile / 4;
    std::vector<float>& below = scratch.below;
    below.clear();
    for (std::int32_t y = 0; y < kTile; ++y)
        for (std::int32_t x = 0; x < kTile; ++x)
            if (!noLight.at(left + x, top + y)) below.push_back(tile.s[static_cast<std::size_t>(y * kTile + x)]);
    if (below.size() < kFewest) return 0.0F;
    const std::size_t lit = below.size();
    scratch.ranked = below;
    const auto centre = static_cast<float>(medianInPlace(scratch.ranked));
    std::size_t n = 0;
    for (const float v : below)
        if (v < centre) below[n++] = centre - v;
    below.resize(n);
    if (n < kFewest / 2) return 0.0F;
    scratch.ranked = below;
    const float spread = std::max(static_cast<float>(1.4826 * medianInPlace(scratch.ranked)), least);
    // Only a tile whose middle lies near the sky tells how deep its grain
    // reaches: about a dark hole the box mean sinks and the tiles' middles
    // stand off it, while the hole's pixels lie deeper than any grain and, by
    // their number, set the tail and the floor for the whole frame.
    if (std::fabs(centre) > 2.0F * least) return spread;
    tail.area += lit;
    for (const float d : below)
        if (d >= kept * spread) tail.deep.push_back(d / spread);
    return spread;
}

// How much deeper than a Gaussian's each zone's lower side reaches at the
// share Q(level), in its tiles' own spreads, never less than 1. The depths go
// in tile order, so the answer does not depend on the workers.
std::array<double, 3> lowerTailFactors(const std::vector<std::array<LowerTail, 3>>& rows, double level) {
    constexpr double kFewestInTail = 8.0;
    std::array<double, 3> factors{1.0, 1.0, 1.0};
    std::vector<float> all;
    for (std::size_t zone = 0; zone < factors.size(); ++zone) {
        std::uint64_t total = 0;
        all.clear();
        for (const auto& row : rows) {
            total += row[zone].area;
            all.insert(all.end(), row[zone].deep.begin(), row[zone].deep.end());
        }
        const double inTail = gaussianTailShare(level) * static_cast<double>(total);
        const auto index = static_cast<std::size_t>(inTail);
        if (inTail < kFewestInTail || all.size() <= index) continue;
        std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(index), all.end(), std::greater<>());
        factors[zone] = std::max(static_cast<double>(all[index]) / level, 1.0);
    }
    return factors;
}

}  // namespace

GrainFloor measureGrainFloor(const Frame& f, const InputPixels& pixels, const float* background, double smoothedNoise,
                             double k, const LocalNoise& localNoise, const NoLight& noLight,
                             const CancellationToken& token) {
    constexpr std::int32_t kTile = LocalNoise::kTile;
    constexpr std::size_t kFewestTiles = 16;
    // Spreads within this of the place's own noise are the estimate's scatter:
    // the noise stands for them.
    constexpr double kCoarser = 1.2;
    constexpr float kLanes = 3.0F;
    GrainFloor out;
    const TileGrid grid{f.width / kTile, f.height / kTile};
    if (grid.across < 1 || grid.down < 1 || grid.count() < kFewestTiles || !(k > 0.0)) return out;
    const auto kept = static_cast<float>(std::min(2.0, 0.8 * k));
    const auto centreOf = [&](std::int32_t i) { return i * kTile + kTile / 2; };
    std::vector<float> spread(grid.count(), 0.0F);
    std::vector<std::array<LowerTail, 3>> tails(static_cast<std::size_t>(grid.down));
    parallelDetectionRows(
        static_cast<std::uint64_t>(grid.down), kQuietTileRows, [&](std::uint64_t r0, std::uint64_t r1, std::uint64_t) {
            SmoothedTile tile;
            LowerSideScratch scratch;
            GrainScratch smoothed;
            for (std::uint64_t row = r0; row < r1; ++row) {
                throwIfCancelled(token);
                const auto r = static_cast<std::int32_t>(row);
                for (std::int32_t c = 0; c < grid.across; ++c) {
                    const auto least = static_cast<float>(smoothedNoise * localNoise.scaleAt(centreOf(c), centreOf(r)));
                    LowerTail& tail = tails[static_cast<std::size_t>(row)][localNoise.zoneAt(centreOf(c), centreOf(r))];
                    tile.form(f, pixels, background, c * kTile, r * kTile);
                    const float lower = lowerSpread(tile, noLight, c * kTile, r * kTile, least, kept, scratch, tail);
                    // A nebula's dark lanes widen the lower side far more
                    // than the grain that second differences a few pixels
                    // apart see; a JPEG's blocks and levels within kLanes.
                    const float grain = tileGrain(f, pixels, background, c * kTile - kGrainLag, r * kTile - kGrainLag,
                                                  smoothed, scratch.ranked);
                    spread[grid.at(r, c)] = std::min(lower, std::max(kLanes * grain, least));
                }
            }
        });
    const std::array<double, 3> tail = lowerTailFactors(tails, std::min(k, kDeepestTailLevel));
    out.across = grid.across;
    out.down = grid.down;
    out.floor = medianOfNeighbours(spread, grid.across, grid.down);
    for (std::int32_t r = 0; r < grid.down; ++r) {
        for (std::int32_t c = 0; c < grid.across; ++c) {
            float& floor = out.floor[grid.at(r, c)];
            const double noise = smoothedNoise * localNoise.scaleAt(centreOf(c), centreOf(r));
            const double reach = k * tail[localNoise.zoneAt(centreOf(c), centreOf(r))];
            floor = static_cast<float>(reach * (floor > kCoarser * noise ? floor : noise));
        }
    }
    return out;
}

ChannelGrain measureChannelGrain(const Frame& f, const InputPixels& pixels, const LocalNoise& localNoise,
                                 const NoLight& noLight, const std::vector<std::uint8_t>& skyTiles, double k,
                                 const CancellationToken& token) {
    constexpr std::int32_t kTile = LocalNoise::kTile;
    ChannelGrain out;
    const TileGrid grid{f.width / kTile, f.height / kTile};
    if (pixels.grey || grid.across < 1 || grid.down < 1 || !(k > 0.0) || skyTiles.size() != grid.count()) return out;
    const std::size_t every = skySampleStride(localNoise, skyTiles, grid);
    std::array<ChannelCounts, 3> total;
    std::mutex merge;
    parallelDetectionRows(
        static_cast<std::uint64_t>(grid.down), kQuietTileRows, [&](std::uint64_t r0, std::uint64_t r1, std::uint64_t) {
            std::array<ChannelCounts, 3> counts;
            for (std::uint64_t row = r0; row < r1; ++row) {
                throwIfCancelled(token);
                const auto r = static_cast<std::int32_t>(row);
                for (std::int32_t c = 0; c < grid.across; ++c) {
                    const std::size_t tile = grid.at(r, c);
                    const std::uint8_t zone = localNoise.zoneAt(c * kTile + kTile / 2, r * kTile + kTile / 2);
                    if (skyTiles[tile] == 0 || (zone == 0 && tile % every != 0)) continue;
                    const double scale = localNoise.scaleAt(c * kTile + kTile / 2, r * kTile + kTile / 2);
                    countChannelTile(f, pixels, noLight, c * kTile, r * kTile, scale, counts[zone]);
                }
            }
            // Counts add up in any order, so the result does not depend on the workers.
            const std::lock_guard<std::mutex> lock(merge);
            for (std::size_t z = 0; z < 3; ++z) total[z].add(counts[z]);
        });
    const double level = std::min(k, kDeepestTailLevel);
    const double share = gaussianTailShare(level);
    if (!channelReach(total[0], share, k / level, out.reach[0])) return out;
    for (std::size_t z = 1; z < 3; ++z)
        if (!channelReach(total[z], share, k / level, out.reach[z])) out.reach[z] = out.reach[0];
    out.measured = true;
    return out;
}

namespace {

// The root mean square of L below its median over every second pixel of
// every second row of the kScatterTile-square tile at (left, top), without
// the pixels that hold no Light; 0 for a tile of too few such pixels.
constexpr std::int32_t kScatterTile = 32;

float tileScatter(const Frame& f, const InputPixels& pixels, const NoLight& noLight, std::int32_t left,
                  std::int32_t top, std::vector<float>& values) {
    values.clear();
    for (std::int32_t y = top; y < top + kScatterTile; y += 2)
        for (std::int32_t x = left; x < left + kScatterTile; x += 2)
            if (!noLight.at(x, y))
                values.push_back(pixels.luminance(static_cast<std::size_t>(y) * f.w + static_cast<std::size_t>(x)));
    if (values.size() < kScatterTile * kScatterTile / 8) return 0.0F;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    // Stars only lift the sky, so its spread is read below the median; the
    // pixels at the median count half to each side, since whole 8-bit levels
    // put many of them there.
    const float centre = *middle;
    double below2 = 0.0;
    double count = 0.0;
    for (const float v : values) {
        if (v > centre) continue;
        const double d = static_cast<double>(v) - static_cast<double>(centre);
        below2 += d * d;
        count += v < centre ? 1.0 : 0.5;
    }
    return count > 0.0 ? static_cast<float>(std::sqrt(below2 / count)) : 0.0F;
}

}  // namespace

double measureSkyScatter(const Frame& f, const InputPixels& pixels, const NoLight& noLight,
                         const CancellationToken& token) {
    const std::int32_t across = f.width / kScatterTile;
    const std::int32_t down = f.height / kScatterTile;
    if (across < 1 || down < 1) return 0.0;
    std::vector<float> spread(static_cast<std::size_t>(across) * static_cast<std::size_t>(down), 0.0F);
    parallelDetectionRows(static_cast<std::uint64_t>(down), kQuietTileRows,
                          [&](std::uint64_t r0, std::uint64_t r1, std::uint64_t) {
                              std::vector<float> values;
                              for (std::uint64_t row = r0; row < r1; ++row) {
                                  throwIfCancelled(token);
                                  const auto r = static_cast<std::int32_t>(row);
                                  for (std::int32_t c = 0; c < across; ++c)
                                      spread[static_cast<std::size_t>(r) * static_cast<std::size_t>(across) +
                                             static_cast<std::size_t>(c)] =
                                          tileScatter(f, pixels, noLight, c * kScatterTile, r * kScatterTile, values);
                              }
                          });
    std::erase(spread, 0.0F);
    if (spread.empty()) return 0.0;
    const auto middle = spread.begin() + static_cast<std::ptrdiff_t>(spread.size() / 2);
    std::nth_element(spread.begin(), middle, spread.end());
    return static_cast<double>(*middle);
}

}  // namespace velmora::stardetection::detail
