// The peak step's two orderings: the strongest-first scatter that drops what the cap cannot keep, and the full sort.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fixtures/random.h"
#include "stardetection/detector_peaks.h"

namespace velmora::stardetection::detail {
namespace {

// Bands of peaks in raster order, values drawn from few levels so that ties
// (broken by y, then x) and shared top bits are common.
std::vector<PeakList> peakBands(std::size_t bands, std::size_t perBand, std::uint64_t seed) {
    fixtures::Random random(seed);
    std::vector<PeakList> out(bands);
    std::int32_t y = 0;
    for (PeakList& band : out) {
        for (std::size_t k = 0; k < perBand; ++k, ++y) {
            const auto level = static_cast<float>(1 + random.below(300)) / 4096.0F;
            const float value = random.below(4) == 0 ? level : level * (1.0F + static_cast<float>(random.uniform()));
            band.push_back({static_cast<std::int32_t>(random.below(50)), y, value, value});
        }
    }
    return out;
}

TEST(PeakStep, StrongestFirstScatterKeepsTheFullSortsOrderUpToTheCap) {
    const std::vector<PeakList> bands = peakBands(5, 20000, 7);
    PeakList all;
    joinPeakBands(bands, all);
    SortScratch fullScratch;
    sortPeaks(all, fullScratch);
    for (std::size_t k = 1; k < all.size(); ++k) {
        const PeakCandidate& a = all[k - 1];
        const PeakCandidate& b = all[k];
        ASSERT_TRUE(a.value > b.value || (a.value == b.value && (a.y < b.y || (a.y == b.y && a.x <= b.x))))
            << "at " << k;
    }
    for (const std::size_t cap : {std::size_t{1}, std::size_t{777}, all.size() / 2, all.size(), 2 * all.size()}) {
        SortScratch scratch;
        PeakList strongest;
        sortStrongestPeaks(bands, cap, scratch, strongest);
        const std::size_t kept = std::min(cap, all.size());
        ASSERT_GE(strongest.size(), kept) << "cap " << cap;
        for (std::size_t k = 0; k < kept; ++k) {
            ASSERT_EQ(strongest[k].x, all[k].x) << "cap " << cap << " at " << k;
            ASSERT_EQ(strongest[k].y, all[k].y) << "cap " << cap << " at " << k;
        }
    }
}

}  // namespace
}  // namespace velmora::stardetection::detail
