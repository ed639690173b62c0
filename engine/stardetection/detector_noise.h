#pragma once
// The detector's noise step: background level and pixel noise from a sample, the quiet grain, the thresholds.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "imaging/pixel_vector.h"
#include "runtime/cancellation.h"
#include "stardetection/detector_background.h"
#include "stardetection/detector_frame.h"
#include "stardetection/settings.h"

namespace velmora::stardetection::detail {

// `quietGrain` is the grain of the smoothed residual measured where the frame
// is quietest (0 when it could not be measured). That tenth of the sky lies
// about 15 % below its typical grain, and on white noise, or where a nebula's
// fine texture fills even the quietest tiles, below 0.4 noise; so only its
// excess over 0.4 noise counts, scaled so that on correlated grain the figure
// lands near the sky's typical spread.
Thresholds thresholdsFor(double noise, double quietGrain, const Settings& s);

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
bool gatherSample(const Frame& f, const InputPixels& pixels, const LuminanceRows& lum, std::vector<SamplePixel>& sample,
                  const CancellationToken& token);

// The median of `values`, which it reorders: the same value as Median.
double medianInPlace(std::vector<float>& values);

// The same value, with `scratch` for a long list's keys: lists as long as a
// frame's sample are ranked by order keys in two sequential passes, where a
// selection over them would wander across the whole list several times.
// `values` is reordered only where it falls back.
double medianInPlace(std::vector<float>& values, std::span<std::uint32_t> scratch);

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
    std::vector<float> unclipped;   // differences of every pair without black
    std::vector<float> chosen;      // differences of a narrower choice of pairs
    std::span<std::uint32_t> keys;  // the medians' scratch, lent for one estimate
};

double estimateBackgroundLevel(const std::vector<SamplePixel>& sample, NoiseScratch& scratch);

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
// with too few pairs without black keep the former rule. A fired token stops
// it before its next pass over the pairs.
double estimateNoise(const std::vector<SamplePixel>& sample, double backgroundLevel, bool wholeLevels,
                     NoiseScratch& scratch, const CancellationToken& token = {});

// The grain of S on the kGrainTile-square tile whose lag margins begin at
// (left, top): the robust spread of S's second differences three pixels
// apart, which cancel smooth structure and reach past the smoothing.
constexpr std::int32_t kGrainTile = 16;

constexpr std::int32_t kGrainLag = 3;

constexpr std::int32_t kGrainSpan = kGrainTile + 2 * kGrainLag;  // S over the tile and its lag margins

using GrainScratch = std::array<float, kGrainSpan * kGrainSpan>;

float tileGrain(const Frame& f, const InputPixels& pixels, const float* background, std::int32_t left, std::int32_t top,
                GrainScratch& smoothed, std::vector<float>& differences);

// Where a grid tile's grain is measured: its lag-margin corner, or false to
// leave the tile at 0.
using GrainTilePlace = std::function<bool(std::int32_t row, std::int32_t col, std::int32_t& left, std::int32_t& top)>;

// tileGrain over a `down` x `across` grid, row-major, rows of tiles shared
// among workers; a fired token stops them.
std::vector<float> gridGrain(const Frame& f, const InputPixels& pixels, const float* background, std::int32_t down,
                             std::int32_t across, const GrainTilePlace& place, const CancellationToken& token);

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
                         const CancellationToken& token);

}  // namespace velmora::stardetection::detail
