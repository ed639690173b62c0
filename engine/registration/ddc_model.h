#pragma once
// Distortion models: displacement grids laid over a homography, their evaluation and their arithmetic.

#include <cstdint>
#include <string>
#include <vector>

#include "registration/model_candidates.h"

namespace velmora::registration {

// A lattice of displacements over an image. Node (i, j) sits at
// x = (width - 1) * i / (cols - 1), y = (height - 1) * j / (rows - 1), so the
// corner nodes lie on the centres of the corner pixels; values are row-major
// (index j * cols + i). A disabled grid stands for no displacement.
struct DdcGrid {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t cols = 0;
    std::uint64_t rows = 0;
    std::vector<double> dx;
    std::vector<double> dy;
    bool enabled = false;
};

inline constexpr std::uint64_t kMaxDdcLattice = 257;

// Disabled, or: sizes of at least 2, 2..257 columns and rows, cols * rows
// values in each array, every value finite.
bool isDdcGridValid(const DdcGrid& grid) noexcept;

// A distortion model: a grid with how it was built and its quality figures.
// The empty model (grid disabled, everything 0 or empty) stands for "none".
struct DdcModel {
    DdcGrid grid;
    std::string kind;
    std::uint64_t degree = 0;
    std::uint64_t iterations = 0;
    double baselineRms = 0.0;
    double modelRms = 0.0;
    double maxNodeShift = 0.0;
    double minJacobianDet = 0.0;
    double maxAnisotropy = 0.0;
};

// Bilinear value of the model at a source point, clamped to the image (no
// extrapolation). Both evaluators zero dx and dy first. Fails for a disabled
// or malformed model, a non-finite point, or a non-finite result.
bool evaluateResidualGrid(const DdcModel& model, double x, double y, double& dx, double& dy) noexcept;

// The same for a warp mesh: true with (0, 0) for a disabled grid; fails for a
// grid that is not valid or a non-finite point.
bool evaluateWarpMesh(const DdcGrid& grid, double x, double y, double& dx, double& dy) noexcept;

// evaluateWarpMesh without the scan of every node value: the shape is checked,
// and a non-finite node shows as a failed evaluation where it takes part. For
// the per-pixel maps of a warp field, whose validity is checked once when the
// field is built or read; on a valid grid it answers exactly as evaluateWarpMesh.
bool evaluateWarpMeshShape(const DdcGrid& grid, double x, double y, double& dx, double& dy) noexcept;

// Kind texts of the models and of the increments the polishing stages add.
inline constexpr const char* kKindLocallyWeightedGrid = "locally-weighted-grid";
inline constexpr const char* kKindCompactLocalGrid = "compact-local-grid";
inline constexpr const char* kKindRobustPolynomial = "robust-polynomial";

// A copy of the records with the model's displacement added to each predicted
// point that it can be evaluated at; the others are copied unchanged.
std::vector<MatchResidual> applyResidualModel(const std::vector<MatchResidual>& records, const DdcModel& model);

// base + scale * increment node by node, on identical lattices; the empty
// model for mismatched lattices, a scale that is not finite and positive, or
// a non-finite node.
DdcModel combineDdcModels(const DdcModel& base, const DdcModel& increment, double scale);

// The model evaluated at the nodes of a cols x rows lattice over the same image.
DdcModel resampleDdcModel(const DdcModel& model, std::uint64_t cols, std::uint64_t rows);

// Inverse-distance weighted mean of the inliers' residuals at each node;
// weight is a fraction of the image diagonal.
DdcModel fitLocallyWeightedGrid(const std::vector<MatchResidual>& records, std::uint64_t width,
                                std::uint64_t height, std::uint64_t cols, std::uint64_t rows, double weight);

// Robust local means with a compact kernel of radius weight x diagonal, on a 41 x 33 lattice.
DdcModel fitCompactLocalGrid(const std::vector<MatchResidual>& records, std::uint64_t width,
                             std::uint64_t height, double weight);

// A spatially balanced least-squares polynomial of the given degree (2..6)
// in coordinates normalised to [-1, 1], sampled on a cols x rows lattice.
DdcModel fitRobustPolynomial(const std::vector<MatchResidual>& records, std::uint64_t width,
                             std::uint64_t height, std::uint64_t degree, std::uint64_t cols, std::uint64_t rows);

// u^k v^(t-k) for t = 0..degree, k = 0..t, written to `terms`; returns their number.
std::size_t polynomialTerms(double u, double v, std::uint64_t degree, std::vector<double>& terms);

// Gaussian elimination with partial pivoting for two right-hand sides at
// once; `matrix` is n x n row-major and is used as scratch.
bool solveNormalEquations(std::vector<double> matrix, std::vector<double> bx, std::vector<double> by,
                          std::vector<double>& x, std::vector<double>& y);

// Cell 0..119 of a 12 x 10 grid over the source image.
std::uint64_t polynomialBalanceCell(const MatchResidual& record, std::uint64_t width, std::uint64_t height) noexcept;

// Records whose distance is finite and at most med + 6 x 1.4826 x max(MAD, 0.05);
// the limit, or +infinity when no record has a finite distance.
double robustInlierLimit(const std::vector<MatchResidual>& records);

}  // namespace velmora::registration
