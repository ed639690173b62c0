// The footprint step: a pair of touching stars is split and measured the same whether or not it crosses a flood band.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "stardetection/detector_footprints.h"
#include "stardetection/detector_peaks.h"

namespace velmora::stardetection::detail {
namespace {

constexpr std::int32_t kWidth = 160;
constexpr std::int32_t kHeight = 256;  // two flood bands, the boundary at row 128

struct Blob {
    double x, y, amplitude, sigma;
};

// The per-peak sums of every peak of a noise-free residual made of `blobs`,
// by peak in strongest-first order.
std::vector<Accumulator> footprintSums(const std::vector<Blob>& blobs, std::vector<PeakCandidate>& peaksOut) {
    const Frame f{kWidth, kHeight, kWidth, static_cast<std::size_t>(kWidth) * kHeight};
    std::vector<float> residual(f.n, 0.0F);
    for (std::int32_t y = 0; y < kHeight; ++y)
        for (std::int32_t x = 0; x < kWidth; ++x)
            for (const Blob& b : blobs) {
                const double d2 = (x - b.x) * (x - b.x) + (y - b.y) * (y - b.y);
                residual[static_cast<std::size_t>(y) * f.w + static_cast<std::size_t>(x)] +=
                    static_cast<float>(b.amplitude * std::exp(-d2 / (2.0 * b.sigma * b.sigma)));
            }
    const std::vector<std::uint8_t> rgb(3 * f.n, 0);
    const InputPixels pixels{rgb.data(), false};
    Thresholds thresholds;
    thresholds.peakThreshold = 0.01;
    thresholds.footprintThreshold = 0.005;
    std::vector<std::uint32_t> labels(f.n);
    std::vector<PeakList> bands;
    findPeaks(f, residual.data(), thresholds, labels.data(), bands, {});
    PeakList peaks;
    SortScratch sortScratch;
    sortStrongestPeaks(bands, peakCap(f), sortScratch, peaks);
    CrossingComponents crossings = markBandCrossings(f, labels.data(), {});
    LabelOrder order;
    Plane storage;
    const Accumulator* acc = measureFootprints(f, pixels, residual.data(), labels.data(), peaks, crossings,
                                               thresholds.footprintThreshold, Settings{}, order, storage, {});
    peaksOut.assign(peaks.begin(), peaks.end());
    std::vector<Accumulator> out;
    for (std::size_t k = 0; k < peaks.size(); ++k) out.push_back(acc[order.labelOf[k]]);
    return out;
}

// Two touching stars of different brightness: their shared pixels go to one
// or the other by the flood, and a pair across the band boundary is flooded
// whole afterwards. Moved down by whole rows, each star keeps its pixel
// count, its weight and its centroid, shifted by exactly those rows.
TEST(FootprintStep, TouchingStarsAcrossAFloodBandAreSplitAsWithinOne) {
    const auto pair = [](double y) { return std::vector<Blob>{{60.3, y + 0.2, 0.6, 2.0}, {66.1, y + 3.4, 0.3, 1.6}}; };
    std::vector<PeakCandidate> inBandPeaks;
    std::vector<PeakCandidate> acrossPeaks;
    const std::vector<Accumulator> inBand = footprintSums(pair(60.0), inBandPeaks);
    const std::vector<Accumulator> across = footprintSums(pair(126.0), acrossPeaks);
    ASSERT_EQ(inBand.size(), 2U);
    ASSERT_EQ(across.size(), 2U);
    std::int32_t shared = 0;
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(acrossPeaks[k].y - inBandPeaks[k].y, 66) << k;
        EXPECT_EQ(across[k].count, inBand[k].count) << k;
        EXPECT_EQ(across[k].core, inBand[k].core) << k;
        EXPECT_NEAR(across[k].sumW, inBand[k].sumW, 1e-9 * inBand[k].sumW) << k;
        EXPECT_NEAR(across[k].sumXW / across[k].sumW, inBand[k].sumXW / inBand[k].sumW, 1e-9) << k;
        EXPECT_NEAR(across[k].sumYW / across[k].sumW, inBand[k].sumYW / inBand[k].sumW + 66.0, 1e-9) << k;
        EXPECT_GT(inBand[k].count, 20) << k;
        shared += inBand[k].count;
    }
    // The pair's pixels above the threshold overlap: each star took part of what the other would alone.
    std::vector<PeakCandidate> alonePeaks;
    const std::vector<Accumulator> alone = footprintSums({pair(60.0)[0]}, alonePeaks);
    ASSERT_EQ(alone.size(), 1U);
    EXPECT_LT(inBand[0].count, alone[0].count);
    EXPECT_GT(shared, alone[0].count);
}

}  // namespace
}  // namespace velmora::stardetection::detail
