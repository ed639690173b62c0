#pragma once
// Registers every frame of a legacy homography stack onto its first frame in
// parallel and finds the bounding box of all frames in the reference's pixel
// coordinates. Any frame that cannot be registered fails the whole call.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "jobs/registration_kit/gate_services.h"
#include "jobs/registration_kit/star_candidates.h"

// On true: one homography per frame (the reference's the identity), one
// inlier list per frame (the reference's empty) and the bounding box. On
// false the error names the lowest frame that failed ("homography failed for
// input index " and its 1-based position), or "no images loaded".
bool VL_computeHomographyTransformsParallel(const std::vector<cv::Mat>& frames, double detectionFactor,
                                            std::int32_t starLimit, std::int32_t maxShift, double tolerance,
                                            std::vector<cv::Mat>& homographies, std::vector<VLMatchList>& matches,
                                            double& minX, double& minY, double& maxX, double& maxY,
                                            std::string& error,
                                            const VL_StageProgress& progress = VL_reportStackProgress);
