#pragma once
// The pattern cascade's proposal stages: blind similarity, triangle, quad and pentagon matchers.

#include <array>
#include <cstdint>
#include <vector>

#include "registration/affine_geometry.h"
#include "registration/match_grid.h"
#include "registration/vote_counter.h"

namespace velmora::registration {

// The proposal stages of the pattern cascade. Each takes the two lists in use,
// the profile and a transform the caller set to the identity; a matcher that
// returns true leaves its best transform there, on false it is to be ignored.

// Three stars of one list; the two side ratios survive any similarity transform.
struct TrianglePattern {
    std::array<std::uint64_t, 3> vertices{};  // in the order they were formed
    double shortRatio = 0.0;                  // shortest side / longest side
    double middleRatio = 0.0;                 // middle side / longest side
    double area = 0.0;
};

struct PatternCandidate {
    double score = 0.0;  // dissimilarity, smaller is better
    std::uint64_t referencePattern = 0;
    std::uint64_t framePattern = 0;
};

// A star and four of its ten nearest neighbours, in coordinates relative to
// the farthest pair with orientation and mirror chosen canonically.
struct PentagonPattern {
    std::array<std::uint64_t, 5> vertices{};  // baseline start, baseline end, the other three
    std::array<double, 6> coords{};           // (u, v) of the other three
    double baseline = 0.0;
};

struct QuadPattern {
    std::array<std::uint64_t, 4> vertices{};  // baseline start, baseline end, the other two
    std::array<double, 4> coords{};           // (u, v) of the other two
    double largestArea = 0.0;                 // of the four triangles in the quad
};

// The blind similarity search: the two balanced sets, the profile, the best
// hypothesis so far and scratch reused between hypotheses.
struct BlindSearchState {
    std::vector<StarRecord> referenceSet;
    std::vector<StarRecord> frameSet;
    RegistrationProfile profile;
    std::uint64_t bestCount = 0;
    double bestRms = kInfinity;
    Affine best{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
    VoteCounter votes;
    ReferenceGrid grid;  // of the reference set at the last match radius
    bool gridBuilt = false;
    std::vector<Point2> referencePositions;  // of the reference set
    std::vector<Point2> framePositions;      // of the frame set
    std::vector<Point2> rotatedFrame;
    std::vector<std::int32_t> binX;
    std::vector<std::int32_t> binY;
    std::vector<std::uint8_t> used;
};

// A pure translation: the given seed, or the most voted rounded pair shift.
Affine estimateSeedTransform(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                             const RegistrationProfile& profile);

bool matchBlindSimilarity(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                          const RegistrationProfile& profile, Affine& affine);

// One hypothesis of the blind search: scale and angle fixed, translation voted.
void searchRotation(BlindSearchState& state, double scale, double angleDeg, double matchRadius, double binSize);

std::vector<TrianglePattern> buildTrianglePatterns(const std::vector<StarRecord>& stars, std::uint64_t n);

bool matchTrianglePatterns(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                           const RegistrationProfile& profile, Affine& affine);

// Fills `others` with the first n stars but `centre`, the `count` nearest to
// it first in nearerNeighbourBefore order and the rest unordered. The two
// vectors are scratch the caller keeps across centres; distanceSq holds n.
void orderNeighbours(const std::vector<StarRecord>& stars, std::uint64_t n, std::uint64_t centre,
                     std::uint64_t count, std::vector<double>& distanceSq, std::vector<std::uint64_t>& others);

std::vector<TrianglePattern> buildLocalTrianglePatterns(const std::vector<StarRecord>& stars, std::uint64_t n);

bool matchLocalTrianglePatterns(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                                const RegistrationProfile& profile, Affine& affine);

PentagonPattern canonicalPentagon(const std::vector<StarRecord>& stars, const std::array<std::uint64_t, 5>& indices);

std::vector<PentagonPattern> buildPentagonPatterns(const std::vector<StarRecord>& stars, std::uint64_t n);

bool matchPentagonPatterns(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                           const RegistrationProfile& profile, Affine& affine);

QuadPattern canonicalQuad(const std::vector<StarRecord>& stars, const std::array<std::uint64_t, 4>& indices);

// The quads of the first min(n, size, 256) stars (the matcher passes at most 52).
std::vector<QuadPattern> buildQuadPatterns(const std::vector<StarRecord>& stars, std::uint64_t n);

bool matchQuadPatterns(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                       const RegistrationProfile& profile, Affine& affine);

}  // namespace velmora::registration
