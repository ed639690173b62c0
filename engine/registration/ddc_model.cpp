#include "registration/ddc_model.h"

#include <algorithm>
#include <cmath>

namespace velmora::registration {

namespace {

bool latticeHolds(std::uint64_t cols, std::uint64_t rows, std::size_t values) noexcept {
    if (cols == 0 || rows == 0) return false;
    if (cols > UINT64_MAX / rows) return false;
    return cols * rows == values;
}

// The caller has checked sizes of at least 2, arrays of cols * rows values and
// a finite point, so every index below is in range.
bool bilinear(const DdcGrid& g, double x, double y, double& dx, double& dy) noexcept {
    const double maxI = static_cast<double>(g.cols - 1);
    const double maxJ = static_cast<double>(g.rows - 1);
    const double gx = std::clamp(x / static_cast<double>(g.width - 1) * maxI, 0.0, maxI);
    const double gy = std::clamp(y / static_cast<double>(g.height - 1) * maxJ, 0.0, maxJ);
    const double fi = std::floor(gx);
    const double fj = std::floor(gy);
    const auto i0 = static_cast<std::uint64_t>(fi);  // in [0, cols - 1] after the clamp
    const auto j0 = static_cast<std::uint64_t>(fj);
    const std::uint64_t i1 = std::min(i0 + 1, g.cols - 1);
    const std::uint64_t j1 = std::min(j0 + 1, g.rows - 1);
    const double fx = gx - fi;
    const double fy = gy - fj;
    const auto at = [&g](const std::vector<double>& v, std::uint64_t i, std::uint64_t j) {
        return v[static_cast<std::size_t>(j * g.cols + i)];
    };
    const auto blend = [&](const std::vector<double>& v) {
        return ((1.0 - fx) * at(v, i0, j0) + fx * at(v, i1, j0)) * (1.0 - fy) +
               ((1.0 - fx) * at(v, i0, j1) + fx * at(v, i1, j1)) * fy;
    };
    dx = blend(g.dx);
    dy = blend(g.dy);
    return std::isfinite(dx) && std::isfinite(dy);
}

bool hasValidShape(const DdcGrid& g) noexcept {
    if (g.width < 2 || g.height < 2) return false;
    if (g.cols < 2 || g.cols > kMaxDdcLattice || g.rows < 2 || g.rows > kMaxDdcLattice) return false;
    return latticeHolds(g.cols, g.rows, g.dx.size()) && g.dy.size() == g.dx.size();
}

}  // namespace

bool isDdcGridValid(const DdcGrid& g) noexcept {
    if (!g.enabled) return true;
    if (!hasValidShape(g)) return false;
    const auto finite = [](double v) { return std::isfinite(v); };
    return std::all_of(g.dx.begin(), g.dx.end(), finite) && std::all_of(g.dy.begin(), g.dy.end(), finite);
}

bool evaluateResidualGrid(const DdcModel& model, double x, double y, double& dx, double& dy) noexcept {
    dx = 0.0;
    dy = 0.0;
    const DdcGrid& g = model.grid;
    if (!g.enabled || g.cols < 2 || g.rows < 2 || g.width < 2 || g.height < 2) return false;
    if (!latticeHolds(g.cols, g.rows, g.dx.size()) || g.dy.size() != g.dx.size()) return false;
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    return bilinear(g, x, y, dx, dy);
}

bool evaluateWarpMesh(const DdcGrid& grid, double x, double y, double& dx, double& dy) noexcept {
    dx = 0.0;
    dy = 0.0;
    if (!grid.enabled) return true;
    if (!isDdcGridValid(grid) || !std::isfinite(x) || !std::isfinite(y)) return false;
    return bilinear(grid, x, y, dx, dy);
}

bool evaluateWarpMeshShape(const DdcGrid& grid, double x, double y, double& dx, double& dy) noexcept {
    dx = 0.0;
    dy = 0.0;
    if (!grid.enabled) return true;
    if (!hasValidShape(grid) || !std::isfinite(x) || !std::isfinite(y)) return false;
    return bilinear(grid, x, y, dx, dy);
}

}  // namespace velmora::registration
