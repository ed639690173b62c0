#pragma once
// A window pair's warp checked and refitted against the two frames' whole star catalogs.

#include <cstdint>
#include <vector>

#include "registration/warp_field.h"
#include "stardetection/star_record.h"

namespace velmora::startrail {

// The pair solver accepts a model once a subset of the stars agrees with it;
// where the stars are long trails (a sky that turns far during a frame)
// their centroids scatter and that subset can sit in one part of the sky,
// leaving the warp several pixels off elsewhere. This refits the warp to
// every star that the warp brings near a partner, in closing rounds, and
// answers the refit (a homography, with a residual mesh where that helps)
// when it agrees with more of the catalogs than `solved`; else `solved`.
// The warp maps `source` (the later frame) onto `reference`.
registration::WarpField refinePairWarp(const std::vector<stardetection::StarRecord>& reference,
                                       const std::vector<stardetection::StarRecord>& source,
                                       const registration::WarpField& solved);

}  // namespace velmora::startrail
