#pragma once
// The detector's peak step: local maxima of the smoothed residual, their strongest-first order and their cap.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/cancellation.h"
#include "stardetection/detector_frame.h"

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

// Keeps the strongest peaks, up to the frame's cap.
void capPeaks(const Frame& f, PeakList& peaks);

}  // namespace velmora::stardetection::detail
