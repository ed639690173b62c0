/*
 * Turns a frame into the numbers that star detection is thresholded by. gatherSample reads a
 * regular subset of pixels with their neighbours, and estimateBackgroundLevel and estimateNoise
 * reduce it to a median level and a robust spread. Both fill the same NoiseScratch, whose lists
 * are overwritten from one step to the next, so they cannot share it at the same time.
 * measureQuietGrain works apart from the sample, on small tiles of the residual against a
 * background image, and thresholdsFor joins the noise and that grain into the final limits.
 */
#include "stardetection/detector_noise.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

#include "imaging/rank_select.h"
#include "runtime/cancellation.h"
#include "runtime/counting.h"
#include "stardetection/detection_rows.h"

namespace velmora::stardetection::detail {
namespace {

constexpr std::uint64_t kSamplePixels = 16384;  // fewest sample pixels worth a worker of their own

// Indices of the regular sample that the background level and the noise use.
std::size_t sampleStride(const Frame& f) noexcept { return std::max<std::size_t>(1, f.n / 160000); }

// The median of differences of grey luminances, which are whole 8-bit levels,
// interpolated within its level as if the differences there spread evenly
// across it. The plain median moves in whole levels, a step of several
// percent of the noise at a few levels, and the count of noise peaks that
// pass the thresholds changes steeply with it.
double levelMedian(const std::vector<float>& differences) {
    // Level differences 0, 1, 1, 2 give half = 2. Level 0 leaves below = 1, level 1 would pass the
    // half, so the result is 0.5 + 1 * (2 - 1) / 2 = 1 level, divided by 255.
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
    // The floor of 1 matters only for an empty list, where the count would be a zero divisor.
    // estimateNoise passes at least 256 differences.
    const double at = std::max<double>(static_cast<double>(counts[level]), 1.0);
    return (lower + span * (half - below) / at) / 255.0;
}

}  // namespace

Thresholds thresholdsFor(double noise, double quietGrain, const Settings& s) {
    Thresholds t;
    const double whiteGrain = 0.4 * noise;
    // With noise of 2 levels the white grain is 0.8. A quiet grain of 1.2 levels exceeds it by
    // 0.4, giving 0.8 + 1.5 * 0.4 = 1.4 levels; a quiet grain of 0.5, or 0 for unmeasured, leaves
    // 0.8.
    t.smoothedNoise = std::max(whiteGrain + 1.5 * std::max(quietGrain - whiteGrain, 0.0), 0.16 / 255.0);
    t.peakThreshold = std::max((1.32 + 0.0015 * s.noiseRejection) * t.smoothedNoise, 0.32 / 255.0);
    // Scaled by the plain noise, not the smoothed one, because findPeaks compares this limit with
    // the unsmoothed residual, while peakThreshold is compared with the smoothed rows.
    t.footprintThreshold = std::max((0.95 + 0.005 * s.backgroundProtection) * noise, 0.3 / 255.0);
    // More sensitivity lowers the factor: 50 gives 5.2 - 1.4 = 3.8 times the smoothed noise. The
    // lower bound keeps it from falling under the threshold that findPeaks already applied.
    t.minimumPeak = std::max((5.2 - 0.028 * s.detectionSensitivity) * t.smoothedNoise, t.peakThreshold);
    return t;
}

bool gatherSample(const Frame& f, const InputPixels& pixels, const LuminanceRows& lum, std::vector<SamplePixel>& sample,
                  const CancellationToken& token) {
    const std::size_t stride = sampleStride(f);
    const std::size_t count = runtime::ceilDiv(f.n, stride);
    sample.resize(count);
    constexpr float kNone = std::numeric_limits<float>::quiet_NaN();
    // Must be computed from the same two arguments as the parallel call below, since the band
    // number passed to the worker indexes colourBands.
    const std::uint64_t bandCount = WorkerCount(count, kSamplePixels);
    std::vector<std::uint8_t> colourBands(static_cast<std::size_t>(bandCount), 0);
    parallelDetectionRows(count, kSamplePixels, [&](std::uint64_t s0, std::uint64_t s1, std::uint64_t band) {
        // Each band gathers its answer in a local and writes its own byte once at the end, so the
        // workers share no flag and need no lock.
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
            // Without this test the last pixel of a row would be paired with the first pixel of
            // the next row, at the far side of the frame.
            const bool hasRight = x + 1 < f.w;
            const bool hasBelow = y + 1 < static_cast<std::size_t>(f.height);
            sample[s] = {lum.at(i), hasRight ? lum.at(i + 1) : kNone, hasBelow ? lum.at(i + f.w) : kNone};
            // The neighbours are tested too, because their luminances enter the differences that
            // levelMedian counts by whole levels. After the first coloured pixel the band's answer
            // is settled and the tests are skipped.
            if (!pixels.grey && !colour)
                colour = isColour(i) || (hasRight && isColour(i + 1)) || (hasBelow && isColour(i + f.w));
        }
        colourBands[static_cast<std::size_t>(band)] = colour ? 1 : 0;
    });
    return std::none_of(colourBands.begin(), colourBands.end(), [](std::uint8_t c) { return c != 0; });
}

double medianInPlace(std::vector<float>& values) {
    if (values.empty()) return 0.0;
    const std::size_t mid = values.size() / 2;
    imaging::selectRank(values, mid);
    const double upper = values[mid];
    if (values.size() % 2 != 0) return upper;
    // After the selection the values before mid are none larger than values[mid], so the lower
    // middle value is their maximum. For 4, 1, 3, 2 the upper is 3, the lower 2 and the median
    // 2.5.
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2.0;
}

double medianInPlace(std::vector<float>& values, std::span<std::uint32_t> scratch) {
    constexpr std::size_t kKeyedMedianLeast = std::size_t{1} << 16;
    imaging::MiddleValues middle;
    // The key route needs a long list and scratch for one key per value plus the counters. A short
    // list, an empty or small span, or a refusal by middleValues leads to the selection, with the
    // same result.
    if (values.size() < kKeyedMedianLeast || scratch.size() < values.size() + imaging::kMiddleCounters ||
        !imaging::middleValues(values, scratch.data(), middle)) {
        return medianInPlace(values);
    }
    const double upper = middle.upper;
    if (values.size() % 2 != 0) return upper;
    return (static_cast<double>(middle.lower) + upper) / 2.0;
}

// The median keeps stars from lifting the level as long as they cover well under half of the
// sample. An empty sample gives 0.
double estimateBackgroundLevel(const std::vector<SamplePixel>& sample, NoiseScratch& scratch) {
    std::vector<float>& values = scratch.values;
    values.clear();
    values.reserve(sample.size());
    for (const SamplePixel& p : sample) values.push_back(p.value);
    return medianInPlace(values, scratch.keys);
}

double estimateNoise(const std::vector<SamplePixel>& sample, double backgroundLevel, bool wholeLevels,
                     NoiseScratch& scratch, const CancellationToken& token) {
    auto& pairs = scratch.pairs;
    pairs.clear();
    pairs.reserve(2 * sample.size());
    std::vector<float>& lit = scratch.values;  // the samples that are not black
    lit.clear();
    lit.reserve(sample.size());
    const std::size_t samples = sample.size();
    for (const SamplePixel& p : sample) {
        const float v = p.value;
        // Exact zero is the test for black. Comparing the length of lit with the sample later
        // tells whether the frame has black pixels at all.
        if (v != 0.0F) lit.push_back(v);
        const auto take = [&](float other) {
            pairs.push_back({std::fabs(other - v), std::max(v, other), 0.5F * (v + other), v == 0.0F || other == 0.0F});
        };
        // NaN marks a neighbour beyond the frame, so a sample yields two pairs, one at the right
        // or lower edge, or none in the last corner.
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
        throwIfCancelled(token);
        d.clear();
        d.reserve(pairs.size());
        for (const NoisePair& p : pairs)
            if (p.higher <= highest && p.mean > meanAbove && p.mean <= meanAtMost && (withBlack || !p.black))
                d.push_back(p.difference);
        return d;
    };
    // Every use of a list below depends only on its values, not their order,
    // so the medians may reorder them.
    const auto sigmaOf = [&scratch, &token](std::vector<float>& d) {
        throwIfCancelled(token);
        // The difference of two independent Gaussian values spreads sqrt(2) times as wide as each,
        // and the median of its magnitude is 0.6745 of that spread. A median difference of 2
        // levels thus means noise of about 2.1 levels.
        return medianInPlace(d, scratch.keys) / (std::numbers::sqrt2 * 0.67448975);
    };
    // Keeps the result above zero on flat or empty input, where the median difference is 0.
    const auto floored = [](double spread) { return std::max(spread, 0.35 / 255.0); };

    // Has a list of its own because it stays the fallback to the end, while scratch.chosen is
    // refilled by each later choice and invalidates the one before.
    std::vector<float>& unclipped = differences(kAll, -kAll, kAll, false, scratch.unclipped);
    if (unclipped.size() < kEnough) {
        std::vector<float>& background = differences(backgroundLevel + kFixedCut, -kAll, kAll, true, scratch.chosen);
        // The size is read before the second call refills the same list, so both branches may use
        // scratch.chosen.
        return floored(
            sigmaOf(background.size() >= kEnough ? background : differences(kAll, -kAll, kAll, true, scratch.chosen)));
    }
    double first = sigmaOf(unclipped);
    double level = backgroundLevel;
    double aboveBlack = -kAll;
    // lit cannot be empty here, since at least 256 pairs without black were found. Its median
    // replaces the given level, which the black pixels had pulled down.
    if (lit.size() < samples) {
        level = medianInPlace(lit, scratch.keys);
        std::vector<float>& clear = differences(kAll, 3.0 * first, kAll, false, scratch.chosen);
        // The margin above black was set from a first estimate that clipped pixels may have
        // shrunk, so it is measured again from the remaining pairs. With too few of them, both the
        // estimate and the open lower limit stay.
        if (clear.size() >= kEnough) {
            first = sigmaOf(clear);
            aboveBlack = 3.0 * first;
        }
    }
    // True up to a first estimate of 3 levels, as 4 * 3 = 12. At 5 levels the code below instead
    // admits pairs whose mean lies up to 20 levels above the background.
    if (4.0 * first <= kFixedCut) {
        std::vector<float>& background = differences(level + kFixedCut, aboveBlack, kAll, false, scratch.chosen);
        return floored(sigmaOf(background.size() >= kEnough ? background : unclipped));
    }
    std::vector<float>& around = differences(kAll, aboveBlack, level + 4.0 * first, false, scratch.chosen);
    std::vector<float>& background = around.size() < kEnough ? unclipped : around;
    if (!wholeLevels) return floored(sigmaOf(background));
    // Only reached above 3 levels of noise on grey samples. Coloured pixels have luminances
    // between the levels, for which the plain median is fine enough.
    return floored(levelMedian(background) / (std::numbers::sqrt2 * 0.67448975));
}

float tileGrain(const Frame& f, const InputPixels& pixels, const float* background, std::int32_t left, std::int32_t top,
                GrainScratch& smoothed, std::vector<float>& differences) {
    // The residual over the span and a pixel around it, then its rows
    // smoothed, then the columns: each output takes the same operations in
    // the same order as the 3 x 3 kernel written out, read from these.
    constexpr std::int32_t kAround = kGrainSpan + 2;
    // 24 x 24 values: the 22-wide span plus one pixel on each side, which the 3-wide kernel
    // consumes.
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
    // All 24 rows are kept at the reduced width of 22, since the column pass still needs the row
    // above and the row below the span.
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
    // Takes coordinates relative to the tile, from -3 to 18, so a lag of 3 stays inside the array.
    // Tile pixel (0, 0) is element 3 * 22 + 3 = 69.
    const auto at = [&](std::int32_t x, std::int32_t y) {
        return smoothed[static_cast<std::size_t>((y + kGrainLag) * kGrainSpan + x + kGrainLag)];
    };
    differences.clear();
    for (std::int32_t y = 0; y < kGrainTile; ++y) {
        for (std::int32_t x = 0; x < kGrainTile; ++x) {
            // A linear slope cancels: 10 - 2 * 13 + 16 = 0. Smoothed values three pixels apart
            // share no input pixel, so the smoothing itself does not tie them together.
            differences.push_back(std::fabs(at(x - kGrainLag, y) - 2.0F * at(x, y) + at(x + kGrainLag, y)));
            differences.push_back(std::fabs(at(x, y - kGrainLag) - 2.0F * at(x, y) + at(x, y + kGrainLag)));
        }
    }
    // A second difference of independent values spreads sqrt(6) times as wide as each.
    return static_cast<float>(medianInPlace(differences) / (0.67448975 * std::sqrt(6.0)));
}

std::vector<float> gridGrain(const Frame& f, const InputPixels& pixels, const float* background, std::int32_t down,
                             std::int32_t across, const GrainTilePlace& place, const CancellationToken& token) {
    // The initial 0 is what a tile refused by place keeps. Workers write separate elements, so the
    // result does not depend on how the rows are shared out.
    std::vector<float> grain(static_cast<std::size_t>(down) * static_cast<std::size_t>(across), 0.0F);
    parallelDetectionRows(static_cast<std::uint64_t>(down), kQuietTileRows,
                          [&](std::uint64_t r0, std::uint64_t r1, std::uint64_t) {
                              // One set of buffers per band, reused from tile to tile. place, by
                              // contrast, is shared and called from several workers at once, so it
                              // must not change common state.
                              GrainScratch smoothed{};
                              std::vector<float> differences;
                              differences.reserve(2 * kGrainTile * kGrainTile);
                              for (std::uint64_t row = r0; row < r1; ++row) {
                                  throwIfCancelled(token);
                                  const auto r = static_cast<std::int32_t>(row);
                                  for (std::int32_t c = 0; c < across; ++c) {
                                      std::int32_t left = 0;
                                      std::int32_t top = 0;
                                      if (!place(r, c, left, top)) continue;
                                      grain[static_cast<std::size_t>(r) * static_cast<std::size_t>(across) +
                                            static_cast<std::size_t>(c)] =
                                          tileGrain(f, pixels, background, left, top, smoothed, differences);
                                  }
                              }
                          });
    return grain;
}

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
    // A 6000 x 4000 frame gives sqrt(640 * 1.5), rounded to 31 across, and 640 / 31, rounded to 21
    // down: 651 tiles. The upper limits keep neighbouring corners at least 22 pixels apart.
    const std::int32_t across =
        std::clamp(static_cast<std::int32_t>(std::lround(std::sqrt(kTiles * aspect))), 1, freeX / kSpan + 1);
    const std::int32_t down = std::clamp(static_cast<std::int32_t>(std::lround(kTiles / across)), 1, freeY / kSpan + 1);
    const std::size_t count = static_cast<std::size_t>(across) * static_cast<std::size_t>(down);
    // The 0 makes thresholdsFor fall back to 0.4 noise.
    if (count < kFewestTiles) return 0.0;
    std::vector<float> grain = gridGrain(
        f, pixels, background, down, across,
        [&](std::int32_t row, std::int32_t col, std::int32_t& left, std::int32_t& top) {
            // Spreads the tiles from edge to edge: the first row starts at 0, the last at freeY. A
            // single row is centred, which also avoids dividing by zero.
            top = down > 1 ? row * freeY / (down - 1) : freeY / 2;
            left = across > 1 ? col * freeX / (across - 1) : freeX / 2;
            return true;
        },
        token);
    // 651 tiles give index 65. With at least 16 tiles the index is 1 or more, so the lowest tile
    // alone does not decide the result.
    const auto tenth = static_cast<std::ptrdiff_t>(count / 10);
    std::nth_element(grain.begin(), grain.begin() + tenth, grain.end());
    return grain[static_cast<std::size_t>(tenth)];
}

}  // namespace velmora::stardetection::detail
