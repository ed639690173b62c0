#pragma once
// The detector's peak step: local maxima of the smoothed residual, their strongest-first order and their cap.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/cancellation.h"
#include "stardetection/detector_frame.h"
#include "stardetection/settings.h"

namespace velmora::stardetection::detail {

// Buffers of the peak sort, kept in the workspace.
struct SortScratch {
    std::vector<std::uint32_t> keys;
    std::vector<std::uint32_t> keysOut;
    PeakList peaksOut;
    std::vector<std::size_t> counts;    // per band, digit by digit
    std::vector<std::uint32_t> levels;  // per band, by the key's top 16 bits
};

// The most peaks a frame keeps: N/32, at least 60000, at most 500000.
std::size_t peakCap(const Frame& f) noexcept;

// The peak search's bands joined in order: every peak in raster order.
void joinPeakBands(const std::vector<PeakList>& bands, PeakList& peaks);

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
void sortStrongestPeaks(const std::vector<PeakList>& bands, std::size_t cap, SortScratch& scratch, PeakList& peaks);

// Orders the peaks by value descending, then y, then x. They arrive in raster
// order and every value is a positive finite float, whose bit pattern orders
// like the value, so a stable radix sort on the inverted bits gives exactly
// that order in linear time. Each pass counts and scatters in bands side by
// side: band b's items of a digit go after those of the earlier bands, so
// the pass stays stable.
void sortPeaks(PeakList& peaks, SortScratch& scratch);

// Drops every peak closer than sqrt(10) px to a stronger peak already kept.
PeakList dropClosePeaks(const PeakList& peaks);

// Local maxima of S at or above the peak threshold, in raster order: one list
// per band of rows, the bands in row order. Each band forms the
// rows of S it needs from R into rolling buffers of its own, and, while a row
// of R is in cache, marks in the label image the pixels at or below the
// footprint threshold (kBelowFootprint) and the others 0.
std::uint64_t findPeaks(const Frame& f, const float* residual, const Thresholds& thresholds, std::uint32_t* labels,
                        std::vector<PeakList>& bands, const CancellationToken& token);

// Keeps, of the peaks that stand on one connected patch of saturated pixels,
// only the strongest, whose footprint then takes in the whole patch. A
// clipped star's flat top carries a JPEG's ringing and a plate's grain, whose
// maxima each grew a footprint of their own: one bright star was counted
// several times. Stars whose clipped cores touch read as one blob to the eye
// as well. The order is kept.
void dropSaturatedTwins(const Frame& f, const InputPixels& pixels, PeakList& peaks);

// The top of a star: the pixels joined to peak p where L, smoothed as S is,
// stays above the sky B(p) by FlatTop::kShare of the peak's height or more
// (or within `grain` of the peak, as B rises under a wide top), no wider or
// taller than twice `reach`, and nowhere `grain` above the peak. A plate's
// bright stars, and many a stretched one's, end in a flat top below full
// scale, rippled by grain and wider than the ring the structure test reads;
// over a top wider than half the background's window R sinks in its middle,
// so L is followed.
struct FlatTop {
    static constexpr float kShare = 0.85F;
    static constexpr std::size_t kLeastArea = 29;  // reaches past the ring's inner radius of 3 px
    // How many times the minimum peak R stands at a peak before its top is looked at.
    static constexpr double kBrightest = 2.0;
    std::vector<std::size_t> pixels;  // frame indices; empty when it is no star's top
    // The flood's scratch: a visit stamp per pixel of the window around p.
    std::vector<std::uint32_t> stamps;
    std::uint32_t stamp = 0;
    std::vector<std::size_t> stack;

    bool flat() const noexcept { return pixels.size() >= kLeastArea; }
};

// The largest radius of a star's flat top, px.
inline std::int32_t flatTopReach(const Settings& s) noexcept {
    return static_cast<std::int32_t>(std::ceil(s.maximumStarSize));
}

void floodFlatTop(const Frame& f, const float* residual, const float* background, const PeakCandidate& p, float grain,
                  std::int32_t reach, FlatTop& top);

// Keeps, of the peaks that stand on one flat top, only the strongest, whose
// footprint then takes in the whole star: its grain's maxima each grew a
// footprint of their own. `grain` is the minimum peak; peaks whose R stands
// below FlatTop::kBrightest times it stay as they are.
void dropFlatTopTwins(const Frame& f, const float* residual, const float* background, float grain, std::int32_t reach,
                      PeakList& peaks);

// Keeps the strongest peaks, up to the frame's cap.
void capPeaks(const Frame& f, PeakList& peaks);

}  // namespace velmora::stardetection::detail
