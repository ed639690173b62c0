#pragma once
// Ways of pairing the star candidates of a reference frame with those of a
// moving frame when the shared star-pattern solver fails: an integer shift
// found by voting, triangle and quad descriptors that propose affine
// transforms, and the greedy pairing under a prediction that scores the
// proposals and makes the final match list. All functions are pure; too few
// candidates or no accepted proposal give an empty list.

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "jobs/registration_kit/star_candidates.h"

struct VLShiftVote {
    std::int32_t dx = 0;  // reference is about moving + (dx, dy)
    std::int32_t dy = 0;
    std::int32_t votes = 0;
};

struct VLTriangleDescriptor {
    std::int32_t i = 0;  // i < j < k, indices into the candidate list
    std::int32_t j = 0;
    std::int32_t k = 0;
    double shortRatio = 0.0;   // shortest / longest side
    double middleRatio = 0.0;  // middle / longest side
    double area = 0.0;
    double longestSide = 0.0;
};

struct VLQuadDescriptor {
    std::int32_t a = 0;  // a < b < c < d
    std::int32_t b = 0;
    std::int32_t c = 0;
    std::int32_t d = 0;
    std::array<double, 5> ratios{};  // the five shorter distances / the longest, ascending
    double longestSide = 0.0;
    double maxTriangleArea = 0.0;
};

// The integer offset cast by most candidate pairs within `maxShift` on both
// axes; ties go to the smallest dx, then dy. (0, 0) with 0 votes when none.
VLShiftVote VL_voteIntegerShift(const std::vector<VLStarCandidate>& reference,
                                const std::vector<VLStarCandidate>& moving, std::int32_t maxShift);

// Greedy pairing in moving order: each moving candidate takes the nearest
// unpaired reference candidate strictly closer than `tolerance` to its
// predicted position (lower index on equal distances).
VLMatchList VL_matchStarsForShift(const std::vector<VLStarCandidate>& reference,
                                  const std::vector<VLStarCandidate>& moving, std::int32_t dx, std::int32_t dy,
                                  double tolerance);
VLMatchList VL_matchStarsForTransform(const std::vector<VLStarCandidate>& reference,
                                      const std::vector<VLStarCandidate>& moving, const cv::Mat& affine,
                                      double tolerance);

double VL_triangleArea(const VLStarCandidate& a, const VLStarCandidate& b, const VLStarCandidate& c);

// Triangles of the first 48 candidates with a longest side of at least 35 px
// and an area of at least 80 px^2; the 2400 largest.
std::vector<VLTriangleDescriptor> VL_buildTriangleDescriptors(const std::vector<VLStarCandidate>& candidates);

// The affine carrying the three moving candidates onto the three reference
// candidates (paired in order), from coordinates rounded to single precision.
cv::Mat VL_fitAffineFromPairs(const std::vector<VLStarCandidate>& reference, const std::array<std::int32_t, 3>& ri,
                              const std::vector<VLStarCandidate>& moving, const std::array<std::int32_t, 3>& mi);

VLMatchList VL_matchTrianglePatterns(const std::vector<VLStarCandidate>& reference,
                                     const std::vector<VLStarCandidate>& moving, double tolerance);

// Quadruples of the first 34 candidates with a longest distance of at least
// 45 px, a shortest-to-longest ratio of at least 0.1 and a largest triangle of
// at least 160 px^2; the 2600 with the largest triangles.
std::vector<VLQuadDescriptor> VL_buildQuadDescriptors(const std::vector<VLStarCandidate>& candidates);

VLMatchList VL_matchQuadPatterns(const std::vector<VLStarCandidate>& reference,
                                 const std::vector<VLStarCandidate>& moving, double tolerance);
