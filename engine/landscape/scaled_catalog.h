#pragma once
// Star lists prepared for the landscape's wide-field solver: scaled catalogs and stars clear of the foreground.

#include <cstdint>
#include <vector>

#include "registration/projective_options.h"
#include "stardetection/star_record.h"

namespace velmora::landscape {

// The wide-field solver's catalog of a detected star list: one star per input
// star, in input order, at an analysis scale whose larger side is at most
// maxDimension (never above full resolution). Identifiers stay the stars' own
// when non-zero and unique within the list; others get the first free value of
// 2^63 + k + 1, 2^63 + k + 2, ... (k the star's index). The brightness weight
// is the first finite positive value of the star's signal-to-noise ratio,
// peak, brightness key (confidence) and flux, else 0.
registration::ProjectiveCatalog buildScaledRegistrationCatalog(const std::vector<stardetection::StarRecord>& stars,
                                                               std::uint64_t width, std::uint64_t height,
                                                               std::uint64_t maxDimension);

// The stars on the sky of a mask (filterStarsByMask: bytes of 64 or more)
// whose measuring window holds no foreground. The finder measures in a 7 x 7
// window of a high-passed frame at an analysis scale whose larger side is at
// most maxDimension. Beside a silhouette the step from sky to ground leaves
// peaks on the sky side, within a few pixels of the edge, that stay put while
// the sky turns; on a sky moving a pixel or two between frames (less than a
// solver's inlier tolerance) a still majority pulls the fit to the identity.
// So a star counts only when its window, with a pixel of play for the
// centroid, is all sky. An empty mask or one of another size gives what
// filterStarsByMask gives.
std::vector<stardetection::StarRecord> keepStarsClearOfForeground(const std::vector<stardetection::StarRecord>& stars,
                                                                  const std::vector<std::uint8_t>& skyMask,
                                                                  std::uint64_t width, std::uint64_t height,
                                                                  std::uint64_t maxDimension);

}  // namespace velmora::landscape
