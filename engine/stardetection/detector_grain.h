#pragma once
// The detector's grain step: local noise zones, the grain's tails and each colour channel's grain.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/cancellation.h"
#include "stardetection/detector_frame.h"

namespace velmora::stardetection::detail {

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
NoLight findNoLight(const Frame& f, const InputPixels& pixels);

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
    double scaleAt(std::int32_t x, std::int32_t y) const noexcept { return scale.empty() ? 1.0 : scale[tileAt(x, y)]; }
    std::uint8_t zoneAt(std::int32_t x, std::int32_t y) const noexcept { return zone.empty() ? 0 : zone[tileAt(x, y)]; }
    double tailAt(std::int32_t x, std::int32_t y) const noexcept { return tail[zoneAt(x, y)]; }
};

LocalNoise measureLocalNoise(const Frame& f, const InputPixels& pixels, const float* background, double smoothedNoise,
                             const NoLight& noLight, const CancellationToken& token);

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
                                       std::vector<std::uint8_t>& skyTiles, const CancellationToken& token);

// How high the grain of S reaches where each peak stands, measured on the
// side of S below its local sky, which no star reaches. A picture's grain is
// not that of its pixels: 8-bit levels and a JPEG's 8 x 8 blocks of
// quantised frequencies leave grain a few pixels wide that differences of
// neighbours hardly see, stronger where the picture holds detail (a nebula,
// a plate's emulsion) than on its darkest sky, and the frame's noise figure
// let it through as stars by the thousand. Per tile, the lower-side spread of
// S about the tile's median, held to 3 times the grain that S's second
// differences see (which a nebula's dark lanes do not widen), then the median
// of the 3 x 3 tiles around, so that a star's dark box-mean ring or a lone
// odd tile does not set it. Where that stands clearly above the place's
// noise, the floor is it times k, times how much deeper than a Gaussian's the
// lower side of the tile's LocalNoise zone reaches at the share Q(k), in each
// tile's own spread; elsewhere the noise stands in for it. Saturated stars
// and stacking's catalogs go without it.
struct GrainFloor {
    static constexpr std::int32_t kTile = LocalNoise::kTile;
    std::int32_t across = 0;
    std::int32_t down = 0;
    std::vector<float> floor;  // per tile; empty: no floor

    double at(std::int32_t x, std::int32_t y) const noexcept {
        if (floor.empty()) return 0.0;
        const std::int32_t c = std::clamp(x / kTile, 0, across - 1);
        const std::int32_t r = std::clamp(y / kTile, 0, down - 1);
        return floor[static_cast<std::size_t>(r) * static_cast<std::size_t>(across) + static_cast<std::size_t>(c)];
    }
};

GrainFloor measureGrainFloor(const Frame& f, const InputPixels& pixels, const float* background, double smoothedNoise,
                             double k, const LocalNoise& localNoise, const NoLight& noLight,
                             const CancellationToken& token);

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
                                 const CancellationToken& token);

// The spread of the sky at the pixels' own scale: per 32 px tile, the root
// mean square of L below the tile's median (stars only lift the sky; the
// pixels that hold no Light left out), and the median over the tiles, which
// stars, dark holes and bright discs do not reach. Where the noise figure
// sees only what differs between neighbours, this also holds a picture's
// coarser grain (8-bit levels, a JPEG's blocks, a plate's emulsion) and a
// nebula's faint texture. 0 when no tile is measured.
double measureSkyScatter(const Frame& f, const InputPixels& pixels, const NoLight& noLight,
                         const CancellationToken& token);

}  // namespace velmora::stardetection::detail
