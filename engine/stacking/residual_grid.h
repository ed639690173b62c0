#pragma once
// Residual grids of stacking registration: what an affine leaves over, fitted on stars and chosen on held-out ones.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registration/affine_geometry.h"
#include "stardetection/star_record.h"

namespace velmora::stacking {

// Frame -> reference: (x, y) maps to (a*x + b*y + tx, c*x + d*y + ty), stored
// as {a, b, c, d, tx, ty}.
using Affine = registration::Affine;

// What an affine leaves over, as displacements on a lattice over the source
// frame: the reference point of source point p is A(p) + g(p). Node (i, j)
// lies at ((sourceWidth - 1) * i / (columns - 1), (sourceHeight - 1) * j /
// (rows - 1)) and is stored at j * columns + i. The empty grid (all zero) is
// what every failed fit or read gives; it is not valid.
struct ResidualGrid {
    std::uint64_t sourceWidth = 0;
    std::uint64_t sourceHeight = 0;
    std::uint64_t referenceWidth = 0;  // carried, not used for evaluation
    std::uint64_t referenceHeight = 0;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    std::vector<double> dx;
    std::vector<double> dy;
};

// Every size at least 2 and columns * rows values in each list.
bool isResidualGridValid(const ResidualGrid& grid) noexcept;

// Bilinear displacement at a source point; points outside the frame take the
// nearest border value. (0, 0) for an invalid grid or a non-finite point.
std::pair<double, double> sampleResidualGrid(const ResidualGrid& grid, double x, double y) noexcept;

// The grid over a new source size whose nodes hold the old grid's value at
// the affine image of each new node. Empty for an invalid grid, a non-finite
// affine or a new size below 2.
ResidualGrid remapResidualGrid(const ResidualGrid& grid, const Affine& affine, std::uint64_t newWidth,
                               std::uint64_t newHeight);

// Residual samples whose distance is finite and at most this take part in fits.
inline constexpr double kUsableResidual = 12.0;

// Inverse-distance weighting (weight 1 / q^3, q the squared normalised
// distance plus epsilon) of the fitting samples (every one whose index is not
// a multiple of 5). Empty when no usable fitting sample exists.
ResidualGrid fitInverseDistanceGrid(const std::vector<registration::ResidualSample>& samples,
                                    std::uint64_t sourceWidth, std::uint64_t sourceHeight,
                                    std::uint64_t referenceWidth, std::uint64_t referenceHeight,
                                    std::uint64_t columns, std::uint64_t rows, double epsilon);

// Gauss-Jordan with partial pivoting; matrix and rhs are scratch afterwards.
// False on a pivot below 1e-12 or a non-finite solution.
bool solveNormalEquations15(std::array<std::array<double, 15>, 15>& matrix, std::array<double, 15>& rhs,
                            std::array<double, 15>& solution) noexcept;

// A robust (three reweighted passes) quartic in normalised coordinates,
// sampled onto 17 x 13 nodes. Empty with fewer than 40 samples or fewer than
// 30 usable fitting samples, or when the equations are singular.
ResidualGrid fitResidualPolynomial(const std::vector<registration::ResidualSample>& samples,
                                   std::uint64_t sourceWidth, std::uint64_t sourceHeight,
                                   std::uint64_t referenceWidth, std::uint64_t referenceHeight);

// The candidate grid with the lowest RMS on the held-out samples (every fifth)
// among those that lower it by at least 3% without worsening the median or
// the largest residual; the empty grid when none does. The candidates are
// fitted on up to `maxThreads` threads (0 = every hardware thread); the choice
// does not depend on the count. Callers already inside a parallel loop keep 1.
ResidualGrid selectResidualModel(const registration::Solution& solution, std::uint64_t sourceWidth,
                                 std::uint64_t sourceHeight, std::uint64_t referenceWidth,
                                 std::uint64_t referenceHeight, std::uint64_t maxThreads = 1);

// One pair of the transform matching rule.
struct TransformMatch {
    std::uint64_t referenceIndex = 0;
    std::uint64_t sourceIndex = 0;
    double predictedX = 0.0;  // A(s) + g(s)
    double predictedY = 0.0;
    double distance = 0.0;
};

// Each source star predicted through the affine (and the grid, when given) is
// paired with its nearest reference star closer than `tolerance`; a reference
// star keeps the nearest of the source stars that chose it (the first on a
// tie). Pairs come in reference-star order.
std::vector<TransformMatch> matchStarsUnderTransform(const std::vector<stardetection::StarRecord>& reference,
                                                     const std::vector<stardetection::StarRecord>& source,
                                                     const Affine& affine, const ResidualGrid* grid,
                                                     double tolerance);

// The model chosen by selectResidualModel for what the stars still show after
// the affine and the base grid (may be null); the caller adds it to the base.
ResidualGrid fitResidualGridFromMatches(const std::vector<stardetection::StarRecord>& reference,
                                        const std::vector<stardetection::StarRecord>& source, const Affine& affine,
                                        std::uint64_t sourceWidth, std::uint64_t sourceHeight,
                                        std::uint64_t referenceWidth, std::uint64_t referenceHeight,
                                        const ResidualGrid* base, double tolerance);

// The sum of two displacement fields, on the finer lattice of the two. A copy
// of the valid one when the other is invalid; a copy of `a` when the two
// cover different source sizes.
ResidualGrid addResidualGrids(const ResidualGrid& a, const ResidualGrid& b);

// "DDC1;" text; the empty text for an invalid grid.
std::string serializeResidualGrid(const ResidualGrid& grid);

// The grid of a "DDC1;" text, or the empty grid for anything else (a
// non-finite node or a negative size included). Never throws.
ResidualGrid parseResidualGrid(std::string_view text) noexcept;

}  // namespace velmora::stacking
