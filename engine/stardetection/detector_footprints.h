#pragma once
// The detector's footprint step: the flood that labels each peak's pixels, its sums and the star outlines.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/cancellation.h"
#include "stardetection/detection_result.h"
#include "stardetection/detector_frame.h"
#include "stardetection/settings.h"

namespace velmora::stardetection::detail {

// The above-threshold components that cross a flood band boundary, pixel
// lists one after another: component c holds pixels[starts[c], starts[c + 1]).
struct CrossingComponents {
    std::vector<std::uint32_t> pixels;
    std::vector<std::size_t> starts{0};

    std::size_t count() const noexcept { return starts.size() - 1; }
};

// Marks and lists the components that cross a flood band boundary. It needs
// only the peak search's marks, so it can run beside the peak sort.
CrossingComponents markBandCrossings(const Frame& f, std::uint32_t* labels, const CancellationToken& token);

// The footprint labels' numbering. A label is not the peak's place in the
// strongest-first list, which scatters a band's peaks over the whole list and
// makes nearly every look-up of a peak or its sums by label a cache miss: the
// peaks are numbered band by band, in list order within each flood band, so
// a band's flood and sums work on a short run of peaks and accumulators, and
// its seeds, in list order, are the run of its label indices. Kept in the
// workspace.
struct LabelOrder {
    std::vector<std::uint32_t> starts;   // first label index of each flood band, then the peak count
    std::vector<std::uint32_t> labelOf;  // the label index of each peak of the list
    std::vector<std::uint32_t> peakOf;   // the list place of each label index
    PeakList peaks;                      // the peaks by label index
};

// Labels the footprint of every peak by a bucketed priority flood over the
// residual, in a label image whose pixels at or below the footprint threshold
// the peak search has marked, and forms each peak's sums over its footprint.
//
// With that mark the flood tests a neighbour with one load of the label image
// instead of two scattered loads; the mark lies above every peak label and so
// counts as no footprint everywhere below. The flood runs in short bands of
// rows, each over its own seeds and rows, and each band forms the sums of its
// rows as soon as it is flooded, so no pass of its own walks the frame again
// for them. That is exact for the components that lie inside one band; those
// that cross a band boundary (`components`, marked beforehand) are left alone
// by the band floods, since a marked pixel is not free to flood, and are then
// flooded and summed whole, in groups side by side: components are
// independent of each other, and a group's pixels, sorted, give each of its
// peaks its pixels in raster order.
//
// Labels, peaks and sums are by label index (see LabelOrder). Each band
// constructs its own accumulators before its flood, so their pages are not
// first touched by one serial memset. Returns the accumulators by label index.
Accumulator* measureFootprints(const Frame& f, const InputPixels& pixels, const float* residual, std::uint32_t* labels,
                               const PeakList& peaks, CrossingComponents& components, double footprintThreshold,
                               const Settings& s, LabelOrder& order, Plane& storage, const CancellationToken& token);

// The runs and outline pixels of every star, in raster order. A label's
// pixels all lie in its bounding box, so walking the boxes of the stars lists
// exactly what a walk over the whole image would.
void listFootprints(const Frame& f, const std::uint32_t* labels, const Accumulator* acc,
                    const std::vector<std::uint32_t>& labelOf, const std::vector<std::int32_t>& starOfPeak,
                    std::vector<StarRecord>& stars, const CancellationToken& token);

}  // namespace velmora::stardetection::detail
