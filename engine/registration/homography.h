#pragma once
// 3 x 3 homographies: mapping, inversion, least-squares and robust fits, and residual statistics.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace velmora::registration {

// h0..h8 in row order: (x, y) -> (u, v) with w = h6 x + h7 y + h8,
// u = (h0 x + h1 y + h2) / w, v = (h3 x + h4 y + h5) / w.
using Homography = std::array<double, 9>;

inline constexpr Homography kIdentityHomography{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};

struct PointD {
    double x = 0.0;
    double y = 0.0;
};

enum class ModelType : std::uint32_t { similarity = 0, affine = 1, projective = 2 };

// "similarity", "affine", "projective".
const char* modelTypeName(ModelType type) noexcept;
// Pairs a minimal sample holds: 2, 3, 4.
std::uint64_t minimalPairs(ModelType type) noexcept;

// Failing functions return false and leave their outputs unspecified.

Homography multiplyHomography(const Homography& a, const Homography& b) noexcept;
// Adjugate over the determinant, not rescaled; fails for |det| < 1e-18 or a non-finite det.
bool invertHomography(const Homography& h, Homography& out) noexcept;
// Fails when w is not finite or |w| < 1e-12, or the mapped point is not finite.
bool applyHomography(const Homography& h, PointD point, PointD& out) noexcept;

// Moves the centroid to the origin and the mean distance from it to sqrt(2).
Homography normalizePointsHartley(const std::vector<PointD>& points) noexcept;

bool fitSimilarityLeastSquares(const std::vector<PointD>& source, const std::vector<PointD>& target,
                               Homography& out) noexcept;
bool fitAffineNormalized(const std::vector<PointD>& source, const std::vector<PointD>& target,
                         Homography& out) noexcept;
bool fitProjectiveDlt(const std::vector<PointD>& source, const std::vector<PointD>& target,
                      Homography& out) noexcept;
bool fitModel(ModelType type, const std::vector<PointD>& source, const std::vector<PointD>& target,
              Homography& out) noexcept;

// Gauss-Jordan with partial pivoting, in place on the augmented matrix.
bool solveLinear3x3(std::array<std::array<double, 4>, 3>& m, std::array<double, 3>& out) noexcept;
bool solveLinear8x8(std::array<std::array<double, 9>, 8>& m, std::array<double, 8>& out) noexcept;

struct ProjectiveFit {
    bool ok = false;
    Homography homography = kIdentityHomography;
    std::vector<bool> inliers;  // one per input pair
    std::uint64_t inlierCount = 0;
    double inlierErrorSum = std::numeric_limits<double>::infinity();  // until a model is found
};

// Robust fit of pairs source[i] -> target[i]: minimal samples drawn by an
// xorshift generator seeded with `seed` (0 stands for 0x9E3779B97F4A7C15),
// an iteration cap that shrinks once a good model is found, and up to three
// refits on the inliers. Deterministic for equal input. `stop`, when given,
// is asked every few hundred draws (the full budget over thousands of pairs
// takes seconds); once it says yes the fit gives up, not ok.
ProjectiveFit fitProjectiveModel(ModelType type, const std::vector<PointD>& source, const std::vector<PointD>& target,
                                 double threshold, std::uint64_t budget, std::uint64_t seed,
                                 const std::function<bool()>* stop = nullptr);

struct ResidualStatistics {
    std::uint64_t count = 0;
    double rms = 0.0;
    double p50 = 0.0;
    double p90 = 0.0;
    double p95 = 0.0;
    double p99 = 0.0;
    double max = 0.0;
};

// Linear interpolation between neighbours of an ascending array; 0 when empty.
double percentileOfSorted(const std::vector<double>& sorted, double p) noexcept;

// Non-finite values are dropped first; all zero when nothing remains.
ResidualStatistics computeResidualStatistics(std::vector<double> values);

// Area of the convex hull over width x height (not clamped); 0 for fewer than
// three distinct, non-collinear points or a non-positive size.
double convexHullCoverage(std::vector<PointD> points, double width, double height);

}  // namespace velmora::registration
