#pragma once
// Whether a Light's registration lands its stars on the reference's over the
// field as a whole: the last word on a registration before it is stacked.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stacking/records.h"
#include "stardetection/star_record.h"

namespace velmora::stacking {

// Frame point -> reference point; false where the transform has no image.
using PointMap = std::function<bool(double x, double y, double& outX, double& outY)>;

// A fit on few stars bunched in one part of the frame, or on fixed foreground
// detail under a turning sky, carries those stars over and no others. The
// frame's stars (mapped) and the reference's are counted in a 6 x 4 grid over
// the reference frame; a cell that both show at least 3 stars in is aligned
// when enough of its stars pair up within 3 px. Fixed detail (a frame star
// with a reference star at its very pixel, which the transform moves away
// from it) is left out of the counts: it is the foreground of a fixed camera
// or a hot pixel, never the sky. The pairs of each half of a checkerboard over
// the cells are held out from a corrective affine fitted on the other half.
struct SkyAlignment {
    std::uint64_t matches = 0;
    std::uint64_t fixedStars = 0;
    std::uint64_t populatedCells = 0;
    std::uint64_t alignedCells = 0;
    double alignedShare = 0.0;  // of the stars both frames show, the share in aligned cells
    double heldOutRms = 0.0;    // px; 0 when either half holds too few pairs to fit
    // px: the paired sky stars' residuals under the map, outliers left out;
    // the centre is the cells off the border of the grid.
    double skyRms = 0.0;
    double skyCenterRms = 0.0;
    double skyEdgeRms = 0.0;
    bool passed = false;
    bool checked = false;  // the check ran on this Light
};

SkyAlignment checkSkyAlignment(const std::vector<stardetection::StarRecord>& reference,
                               const std::vector<stardetection::StarRecord>& frame, const PointMap& map,
                               double referenceWidth, double referenceHeight);

// The stars of `stars` with no star of `other` at their pixel (within 1.5
// px): a fixed camera's sky, without the foreground and hot pixels it shares
// with the reference.
std::vector<stardetection::StarRecord> withoutSharedPixels(const std::vector<stardetection::StarRecord>& stars,
                                                           const std::vector<stardetection::StarRecord>& other);

// The map of an accepted record: its "WFR1;" warp, else its affine plus its
// "DDC1;" grid. An unreadable warp maps nothing.
PointMap registrationPointMap(const Registration& record);

// Why a Light failed the check, for its exclusion message.
std::string describeSkyAlignment(const SkyAlignment& alignment);

}  // namespace velmora::stacking
