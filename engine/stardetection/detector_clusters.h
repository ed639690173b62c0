#pragma once
// The detector's last steps: the stars in raster order, their clusters and the summary counts.

#include <cstdint>
#include <vector>

#include "stardetection/detection_result.h"
#include "stardetection/detector_frame.h"

namespace velmora::stardetection::detail {

// Clusters of stars by union-find over a 24-px hash grid; returns the number
// of clusters with two or more members.
std::uint64_t assignClusters(std::vector<StarRecord>& stars);

// Raster order of the centroids, ties in admission order; ids 1..n. The
// order is found on small keys, which are first dealt into bands of rows by
// y (equal y stay in one band and the bands in order), so each band sorts its
// keys on its own, side by side with the others. The records, which are
// large, then move along the cycles of the order in place: a second list
// would be megabytes of fresh pages, cleared on this thread.
void orderStars(std::vector<StarRecord>& stars, const Frame& f);

// Counts and means over the stars.
void summarize(DetectionResult& result);

}  // namespace velmora::stardetection::detail
