#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace velmora::registration
