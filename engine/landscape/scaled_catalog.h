#pragma once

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

}  // namespace velmora::landscape
