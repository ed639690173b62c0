/*
 * Turns match residuals into a smooth field of shifts, held as a lattice of nodes spread over the
 * frame and read back by bilinear interpolation. The fitters take records whose dx and dy are
 * reference minus predicted position and store one averaged or polynomial shift per node.
 * applyResidualModel adds those shifts to the predictions and recomputes the residuals, so what
 * remains can be fitted again and merged through combineDdcModels when both lattices match.
 * Fitting, resampling and combining return a default-constructed model on failure, not a partly
 * filled one. The node positions used by the fitters must stay the inverse of the lookup in
 * bilinear, or shifts land in the wrong place.
 */
#include "registration/ddc_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::registration {

namespace {

// The division tests for overflow before the product is formed, so a wrapped cols * rows cannot
// happen to equal the array size. The zero test must come first because rows is the divisor.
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
    // Maps 0..width-1 onto 0..cols-1. With width 101 and cols 5, x = 30 gives gx = 1.2, so the
    // result is 0.8 of node 1 plus 0.2 of node 2. The clamp makes points outside the frame take
    // the shift of the nearest edge instead of extrapolating.
    const double gx = std::clamp(x / static_cast<double>(g.width - 1) * maxI, 0.0, maxI);
    const double gy = std::clamp(y / static_cast<double>(g.height - 1) * maxJ, 0.0, maxJ);
    const double fi = std::floor(gx);
    const double fj = std::floor(gy);
    const auto i0 = static_cast<std::uint64_t>(fi);  // in [0, cols - 1] after the clamp
    const auto j0 = static_cast<std::uint64_t>(fj);
    // On the last node i0 + 1 would leave the lattice. Its fraction is 0 there, so repeating the
    // same node does not change the blend.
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
    // Even a node with weight 0 makes the blend NaN if it is not finite, so this catches bad
    // values among the four nodes touched. The outputs have been written by then and count only
    // when the answer is true.
    return std::isfinite(dx) && std::isfinite(dy);
}

// At least 2 in each direction, because width - 1, cols - 1 and their row counterparts are
// divisors in the lookup and in the node positions. Only sizes are checked here, not the node
// values.
bool hasValidShape(const DdcGrid& g) noexcept {
    if (g.width < 2 || g.height < 2) return false;
    if (g.cols < 2 || g.cols > kMaxDdcLattice || g.rows < 2 || g.rows > kMaxDdcLattice) return false;
    return latticeHolds(g.cols, g.rows, g.dx.size()) && g.dy.size() == g.dx.size();
}

}  // namespace

// A disabled grid is valid whatever its sizes and arrays hold, since the mesh evaluators return
// before reading it. An enabled one needs a valid shape and finite values in both arrays.
bool isDdcGridValid(const DdcGrid& g) noexcept {
    if (!g.enabled) return true;
    if (!hasValidShape(g)) return false;
    const auto finite = [](double v) { return std::isfinite(v); };
    return std::all_of(g.dx.begin(), g.dx.end(), finite) && std::all_of(g.dy.begin(), g.dy.end(), finite);
}

// Unlike the mesh evaluators below, a disabled grid answers false here, with a zero shift. The
// node values are not scanned; a non-finite one shows up only when the point falls next to it.
bool evaluateResidualGrid(const DdcModel& model, double x, double y, double& dx, double& dy) noexcept {
    dx = 0.0;
    dy = 0.0;
    const DdcGrid& g = model.grid;
    if (!g.enabled || g.cols < 2 || g.rows < 2 || g.width < 2 || g.height < 2) return false;
    if (!latticeHolds(g.cols, g.rows, g.dx.size()) || g.dy.size() != g.dx.size()) return false;
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    return bilinear(g, x, y, dx, dy);
}

namespace {

// A disabled mesh moves nothing; `usable` is how much of the grid is checked first.
bool evaluateMeshIf(bool usable, const DdcGrid& grid, double x, double y, double& dx, double& dy) noexcept {
    dx = 0.0;
    dy = 0.0;
    if (!grid.enabled) return true;
    if (!usable || !std::isfinite(x) || !std::isfinite(y)) return false;
    return bilinear(grid, x, y, dx, dy);
}

}  // namespace

// Scans the whole grid on each call, so the cost grows with the number of nodes and one non-finite
// node anywhere makes the call fail.
bool evaluateWarpMesh(const DdcGrid& grid, double x, double y, double& dx, double& dy) noexcept {
    return evaluateMeshIf(isDdcGridValid(grid), grid, x, y, dx, dy);
}

// Checks sizes only, which keeps the cost per point constant. A non-finite node is then noticed
// only by the blend that touches it, so this suits loops over many points of a grid already
// checked by isDdcGridValid.
bool evaluateWarpMeshShape(const DdcGrid& grid, double x, double y, double& dx, double& dy) noexcept {
    return evaluateMeshIf(hasValidShape(grid), grid, x, y, dx, dy);
}

}  // namespace velmora::registration

namespace velmora::registration {

namespace {

// Reads dy with the indices of dx, so both arrays must have the same length. A NaN length loses
// the comparison and is passed over, so finiteness has to be checked separately.
double largestShift(const DdcGrid& g) noexcept {
    double largest = 0.0;
    for (std::size_t k = 0; k < g.dx.size(); ++k) largest = std::max(largest, std::hypot(g.dx[k], g.dy[k]));
    return largest;
}

// Node 0 lies at 0 and the last node at width - 1, the inverse of the scaling in bilinear: with
// width 101 and cols 5, node 1 is at x = 25. Needs cols of at least 2.
double nodeX(const DdcGrid& g, std::uint64_t i) noexcept {
    return static_cast<double>(g.width - 1) * static_cast<double>(i) / static_cast<double>(g.cols - 1);
}
double nodeY(const DdcGrid& g, std::uint64_t j) noexcept {
    return static_cast<double>(g.height - 1) * static_cast<double>(j) / static_cast<double>(g.rows - 1);
}

// The zeros matter to fitCompactLocalGrid, which leaves nodes without enough neighbours untouched.
// Callers bound cols and rows first, so the product stays small.
DdcGrid emptyLattice(std::uint64_t width, std::uint64_t height, std::uint64_t cols, std::uint64_t rows) {
    DdcGrid g{width, height, cols, rows, {}, {}, true};
    g.dx.assign(static_cast<std::size_t>(cols * rows), 0.0);
    g.dy.assign(static_cast<std::size_t>(cols * rows), 0.0);
    return g;
}

// The element at index n/2 of the sorted values (the upper median).
double upperMedian(std::vector<double>& values) {
    // The list must not be empty, and nth_element reorders it in place. It finds the middle
    // element without a full sort.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// med and MAD as the fitters use them (index n/2 of each sorted list).
void medianAndMad(std::vector<double> values, double& med, double& mad) {
    // The list is a copy, so the caller's order survives, and the deviations do not depend on
    // order. For {1, 2, 3, 10} med is 3, the deviations are 2, 1, 0 and 7, and mad is 2.
    med = upperMedian(values);
    for (double& v : values) v = std::fabs(v - med);
    mad = upperMedian(values);
}

std::size_t countFiniteDistances(const std::vector<MatchResidual>& records) noexcept {
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(),
                                                  [](const MatchResidual& r) { return std::isfinite(r.distance); }));
}

bool latticeFits(std::uint64_t cols, std::uint64_t rows) noexcept {
    return cols >= 2 && rows >= 2 && cols <= kMaxDdcLattice && rows <= kMaxDdcLattice;
}

}  // namespace

// Distances above the returned limit count as outliers for the fitters that use it. With a median
// of 0.4 and a MAD of 0.02 the limit is 0.4 + 8.8956 * 0.05, about 0.845: the floor of 0.05 keeps
// nearly identical distances from shrinking the limit to the median itself. Without a finite
// distance the limit is infinite and rejects nothing by size.
double robustInlierLimit(const std::vector<MatchResidual>& records) {
    std::vector<double> distances;
    for (const MatchResidual& r : records) {
        if (std::isfinite(r.distance)) distances.push_back(r.distance);
    }
    if (distances.empty()) return std::numeric_limits<double>::infinity();
    double med = 0.0;
    double mad = 0.0;
    medianAndMad(std::move(distances), med, mad);
    return med + 8.895613311033612 * std::max(mad, 0.05);
}

// Returns one record per input, in the same order. The shift is looked up at the source position,
// which stays as it was, and added to the prediction: with reference 100.5, prediction 100.0 and
// shift 0.4, the new dx is 0.1.
std::vector<MatchResidual> applyResidualModel(const std::vector<MatchResidual>& records, const DdcModel& model) {
    std::vector<MatchResidual> out = records;
    if (!model.grid.enabled) return out;
    for (MatchResidual& r : out) {
        double mx = 0.0;
        double my = 0.0;
        // A record the grid cannot evaluate keeps its old prediction and residual; it is not
        // dropped.
        if (!evaluateResidualGrid(model, r.sourceX, r.sourceY, mx, my)) continue;
        r.predictedX += mx;
        r.predictedY += my;
        r.dx = r.referenceX - r.predictedX;
        r.dy = r.referenceY - r.predictedY;
        r.distance = std::sqrt(r.dx * r.dx + r.dy * r.dy);
    }
    return out;
}

// Adds scale times the increment to the base node by node, so a base shift of 0.5 and an increment
// of 0.2 at scale 0.5 give 0.6. This is meaningful only if node k sits at the same place in both,
// hence the test for equal frame and lattice sizes. Fields other than the nodes and maxNodeShift
// come from the base, including its RMS values.
DdcModel combineDdcModels(const DdcModel& base, const DdcModel& increment, double scale) {
    const DdcGrid& a = base.grid;
    const DdcGrid& b = increment.grid;
    if (!a.enabled || !b.enabled || a.width != b.width || a.height != b.height || a.cols != b.cols ||
        a.rows != b.rows || a.dx.size() != b.dx.size() || a.dy.size() != b.dy.size() || !std::isfinite(scale) ||
        !(scale > 0.0)) {
        return {};
    }
    DdcModel result = base;
    for (std::size_t k = 0; k < result.grid.dx.size(); ++k) result.grid.dx[k] += scale * b.dx[k];
    for (std::size_t k = 0; k < result.grid.dy.size(); ++k) result.grid.dy[k] += scale * b.dy[k];
    // Recomputed from the sums, because shifts in opposite directions cancel and the two old
    // maxima cannot simply be added.
    result.maxNodeShift = 0.0;
    for (std::size_t k = 0; k < result.grid.dx.size() && k < result.grid.dy.size(); ++k) {
        const double shift = std::hypot(result.grid.dx[k], result.grid.dy[k]);
        if (!std::isfinite(result.grid.dx[k]) || !std::isfinite(result.grid.dy[k])) return {};
        result.maxNodeShift = std::max(result.maxNodeShift, shift);
    }
    return result;
}

// Samples the old field at each new node. Going from 5 to 9 columns puts every second node on an
// old one and the others halfway between; a coarser lattice can miss peaks, which is why
// maxNodeShift is measured again. The RMS fields are copied, not recomputed for the new lattice.
DdcModel resampleDdcModel(const DdcModel& model, std::uint64_t cols, std::uint64_t rows) {
    if (!model.grid.enabled || cols < 2 || !latticeFits(cols, rows)) return {};
    DdcModel result;
    result.grid = emptyLattice(model.grid.width, model.grid.height, cols, rows);
    result.kind = model.kind;
    result.degree = model.degree;
    result.iterations = model.iterations;
    result.baselineRms = model.baselineRms;
    result.modelRms = model.modelRms;
    if (result.grid.width < 2 || result.grid.height < 2) return {};
    for (std::uint64_t j = 0; j < rows; ++j) {
        for (std::uint64_t i = 0; i < cols; ++i) {
            const std::size_t k = static_cast<std::size_t>(j * cols + i);
            if (!evaluateResidualGrid(model, nodeX(result.grid, i), nodeY(result.grid, j), result.grid.dx[k],
                                      result.grid.dy[k])) {
                return {};
            }
        }
    }
    result.maxNodeShift = largestShift(result.grid);
    return result;
}

// Each node gets a weighted mean of the residuals of all inliers, near or far, so no node is left
// empty and the work is nodes times inliers. The limit is never below the median distance, so more
// than half of the finite records remain.
DdcModel fitLocallyWeightedGrid(const std::vector<MatchResidual>& records, std::uint64_t width,
                                std::uint64_t height, std::uint64_t cols, std::uint64_t rows, double weight) {
    if (records.size() < 24 || width < 2 || height < 2 || !latticeFits(cols, rows)) return {};
    if (countFiniteDistances(records) < 24) return {};
    const double limit = robustInlierLimit(records);
    // h softens the weight 1 / (distance^2 + h^2): a record at distance h counts half as much as
    // one on the node. A 3000 x 4000 frame with weight 0.05 gives h = 250. Larger values give a
    // smoother field.
    const double h = std::hypot(static_cast<double>(width), static_cast<double>(height)) * weight;
    const double h2 = h * h;
    std::vector<const MatchResidual*> inliers;
    for (const MatchResidual& r : records) {
        if (std::isfinite(r.distance) && r.distance <= limit) inliers.push_back(&r);
    }
    DdcModel model;
    model.grid = emptyLattice(width, height, cols, rows);
    for (std::uint64_t j = 0; j < rows; ++j) {
        const double y = nodeY(model.grid, j);
        for (std::uint64_t i = 0; i < cols; ++i) {
            const double x = nodeX(model.grid, i);
            double sumW = 0.0;
            double sumX = 0.0;
            double sumY = 0.0;
            for (const MatchResidual* r : inliers) {
                const double ex = x - r->sourceX;
                const double ey = y - r->sourceY;
                const double w = 1.0 / (ex * ex + ey * ey + h2);
                sumW += w;
                sumX += w * r->dx;
                sumY += w * r->dy;
            }
            // Written so that NaN fails too: an inlier with a NaN source position spoils the sum
            // and the whole fit is given up.
            if (!(sumW > 0.0)) return {};
            const std::size_t k = static_cast<std::size_t>(j * cols + i);
            model.grid.dx[k] = sumX / sumW;
            model.grid.dy[k] = sumY / sumW;
        }
    }
    // A non-finite node (from non-finite residuals) leaves no usable model.
    if (!isDdcGridValid(model.grid)) return {};
    model.kind = kKindLocallyWeightedGrid;
    model.maxNodeShift = largestShift(model.grid);
    return model;
}

// Fits a fixed lattice from nearby records only, in two passes per node: a kernel-weighted mean,
// then a second mean in which records far from the first count less. No global inlier limit is
// applied, so outliers are handled by the local reweighting alone.
DdcModel fitCompactLocalGrid(const std::vector<MatchResidual>& records, std::uint64_t width,
                             std::uint64_t height, double weight) {
    constexpr std::uint64_t kCols = 41;
    constexpr std::uint64_t kRows = 33;
    if (records.size() < 24 || width < 2 || height < 2) return {};
    if (!std::isfinite(weight) || weight < 0.01 || weight > 0.15) return {};
    const double radius = std::hypot(static_cast<double>(width), static_cast<double>(height)) * weight;
    // The radius has to be at least 4 even when the weight is in range: a 300 x 200 frame at 0.01
    // gives about 3.6 and is refused.
    if (!std::isfinite(radius) || radius < 4.0) return {};

    DdcModel model;
    model.grid = emptyLattice(width, height, kCols, kRows);
    struct Neighbour {
        double kernel;
        double rx;
        double ry;
        double deviation;
    };
    std::vector<Neighbour> neighbours;
    neighbours.reserve(records.size());
    std::vector<double> deviations;
    deviations.reserve(records.size());
    std::uint64_t filled = 0;
    double largest = 0.0;
    for (std::uint64_t j = 0; j < kRows; ++j) {
        const double y = nodeY(model.grid, j);
        for (std::uint64_t i = 0; i < kCols; ++i) {
            const double x = nodeX(model.grid, i);
            neighbours.clear();
            double sumK = 0.0;
            for (const MatchResidual& r : records) {
                if (!std::isfinite(r.sourceX) || !std::isfinite(r.sourceY) || !std::isfinite(r.dx) ||
                    !std::isfinite(r.dy) || !std::isfinite(r.distance)) {
                    continue;
                }
                const double d = std::hypot(r.sourceX - x, r.sourceY - y);
                if (!(d < radius)) continue;
                const double q = d / radius;
                // Falls smoothly from 1 at the node to 0 at the radius, so records enter and leave
                // a neighbourhood without a jump. Halfway out, q = 0.5 gives 0.0625 * 3 = 0.1875.
                const double k = std::pow(1.0 - q, 4) * (4.0 * q + 1.0);
                if (!std::isfinite(k) || !(k > 0.0)) continue;
                neighbours.push_back({k, r.dx, r.dy, 0.0});
                sumK += k;
            }
            // Too few neighbours for a usable median: the node keeps its zero shift and does not
            // count as filled.
            if (neighbours.size() < 4 || !(sumK > 0.0)) continue;
            double mx = 0.0;
            double my = 0.0;
            for (const Neighbour& n : neighbours) {
                mx += n.kernel * n.rx;
                my += n.kernel * n.ry;
            }
            mx /= sumK;
            my /= sumK;
            deviations.clear();
            for (Neighbour& n : neighbours) {
                n.deviation = std::hypot(n.rx - mx, n.ry - my);
                if (std::isfinite(n.deviation)) deviations.push_back(n.deviation);
            }
            if (deviations.size() < 4) continue;
            double med = 0.0;
            double mad = 0.0;
            medianAndMad(deviations, med, mad);
            // The floor of 0.15 keeps small scatter at full weight when the neighbours agree
            // closely and mad is near 0. It also keeps the limit above 0.
            const double limit = std::max(med + 5.930408874022408 * mad, 0.15);
            double sumW = 0.0;
            double sumX = 0.0;
            double sumY = 0.0;
            for (const Neighbour& n : neighbours) {
                if (!std::isfinite(n.deviation)) continue;
                // Beyond the limit the weight shrinks in proportion instead of dropping to 0: with
                // limit 0.15, a deviation of 0.6 keeps a quarter of its kernel weight. A zero
                // deviation takes the first branch, so it is never a divisor.
                const double w = n.kernel * (n.deviation <= limit ? 1.0 : limit / n.deviation);
                sumW += w;
                sumX += w * n.rx;
                sumY += w * n.ry;
            }
            if (!(sumW > 0.0)) continue;
            const std::size_t k = static_cast<std::size_t>(j * kCols + i);
            model.grid.dx[k] = sumX / sumW;
            model.grid.dy[k] = sumY / sumW;
            if (!std::isfinite(model.grid.dx[k]) || !std::isfinite(model.grid.dy[k])) return {};
            ++filled;
            largest = std::max(largest, std::hypot(model.grid.dx[k], model.grid.dy[k]));
        }
    }
    // Of the 41 * 33 = 1353 nodes at least 33 must have been computed; the rest may still be zero.
    if (filled < 33) return {};
    model.kind = kKindCompactLocalGrid;
    model.maxNodeShift = largest;
    return model;
}

// Orders the terms by total degree, then by rising power of u: 1, v, u, v^2, uv, u^2 for degree 2.
// The fit and the lattice evaluation both use this order, which is what ties coefficient p to term
// p. The count is (degree + 1) * (degree + 2) / 2.
std::size_t polynomialTerms(double u, double v, std::uint64_t degree, std::vector<double>& terms) {
    terms.clear();
    for (std::uint64_t t = 0; t <= degree; ++t) {
        for (std::uint64_t k = 0; k <= t; ++k) {
            terms.push_back(std::pow(u, static_cast<double>(k)) * std::pow(v, static_cast<double>(t - k)));
        }
    }
    return terms.size();
}

// Gaussian elimination with row pivoting, run once for two right-hand sides that share the matrix.
// The inputs are working copies. On false, x and y may be partly filled and must not be used.
bool solveNormalEquations(std::vector<double> a, std::vector<double> bx, std::vector<double> by,
                          std::vector<double>& x, std::vector<double>& y) {
    const std::size_t n = bx.size();
    if (n == 0 || by.size() != n || a.size() != n * n) return false;
    const auto at = [&a, n](std::size_t r, std::size_t c) -> double& { return a[r * n + c]; };
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t pivot = k;
        double magnitude = std::fabs(at(k, k));
        for (std::size_t i = k + 1; i < n; ++i) {
            if (std::fabs(at(i, k)) > magnitude) {
                magnitude = std::fabs(at(i, k));
                pivot = i;
            }
        }
        // Also stops on a NaN pivot, which no comparison above would have replaced. The threshold
        // is absolute, so it depends on the scale of the matrix.
        if (!std::isfinite(magnitude) || magnitude < 1e-12) return false;
        if (pivot != k) {
            // Columns left of k are already zero in both rows, so the swap can start at k.
            for (std::size_t c = k; c < n; ++c) std::swap(at(k, c), at(pivot, c));
            std::swap(bx[k], bx[pivot]);
            std::swap(by[k], by[pivot]);
        }
        for (std::size_t i = k + 1; i < n; ++i) {
            const double f = at(i, k) / at(k, k);
            if (!std::isfinite(f)) return false;
            at(i, k) = 0.0;
            for (std::size_t c = k + 1; c < n; ++c) at(i, c) -= f * at(k, c);
            bx[i] -= f * bx[k];
            by[i] -= f * by[k];
        }
    }
    x.assign(n, 0.0);
    y.assign(n, 0.0);
    for (std::size_t step = 0; step < n; ++step) {
        // Solves from the last row upwards, since row i needs the unknowns after it. Counting
        // steps upwards avoids an unsigned index running below 0.
        const std::size_t i = n - 1 - step;
        const double diagonal = at(i, i);
        if (!std::isfinite(diagonal) || std::fabs(diagonal) < 1e-12) return false;
        double sx = bx[i];
        double sy = by[i];
        for (std::size_t c = i + 1; c < n; ++c) {
            sx -= at(i, c) * x[c];
            sy -= at(i, c) * y[c];
        }
        x[i] = sx / diagonal;
        y[i] = sy / diagonal;
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) return false;
    }
    return true;
}

// Numbers the cells of a 12 x 10 grid row by row, 0 to 119. In a 1200 x 1000 frame the point (650,
// 250) falls in column 6, row 2, so cell 30. Positions outside the frame go to the nearest border
// cell.
std::uint64_t polynomialBalanceCell(const MatchResidual& r, std::uint64_t width, std::uint64_t height) noexcept {
    // NaN coordinates fall into cell 0 rather than reach a conversion.
    const auto index = [](double value, double size, std::uint64_t cells) {
        double f = value / size;
        f = std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 0.999999);
        return std::min(static_cast<std::uint64_t>(f * static_cast<double>(cells)), cells - 1);
    };
    return index(r.sourceX, static_cast<double>(width), 12) +
           12 * index(r.sourceY, static_cast<double>(height), 10);
}

// Fits one polynomial per axis to the whole frame by weighted least squares, then samples it at
// the nodes. At least three records per term are required: 18 for degree 2, 84 for degree 6.
DdcModel fitRobustPolynomial(const std::vector<MatchResidual>& records, std::uint64_t width,
                             std::uint64_t height, std::uint64_t degree, std::uint64_t cols, std::uint64_t rows) {
    if (degree < 2 || degree > 6 || width < 2 || height < 2 || !latticeFits(cols, rows)) return {};
    const std::size_t terms = static_cast<std::size_t>((degree + 1) * (degree + 2) / 2);
    if (records.size() < 3 * terms || countFiniteDistances(records) < 3 * terms) return {};
    const double limit = robustInlierLimit(records);

    std::vector<std::uint64_t> cellCounts(120, 0);
    for (const MatchResidual& r : records) {
        // The test must admit every record that reaches the weighting below; otherwise a cell
        // count of 0 would be divided by there.
        if (std::isfinite(r.distance) && r.distance <= limit) ++cellCounts[polynomialBalanceCell(r, width, height)];
    }
    const double spanX = static_cast<double>(width - 1);
    const double spanY = static_cast<double>(height - 1);
    std::vector<double> a(terms * terms, 0.0);
    std::vector<double> bx(terms, 0.0);
    std::vector<double> by(terms, 0.0);
    std::vector<double> m;
    std::size_t used = 0;
    for (const MatchResidual& r : records) {
        if (!std::isfinite(r.distance) || !(r.distance <= limit)) continue;
        if (!std::isfinite(r.sourceX) || !std::isfinite(r.sourceY) || !std::isfinite(r.dx) || !std::isfinite(r.dy)) {
            continue;
        }
        // Crowded cells are damped, not levelled: 100 records in a cell weigh 10 together and 4
        // records weigh 2, a ratio of 5 instead of 25.
        const double s = 1.0 / std::sqrt(static_cast<double>(cellCounts[polynomialBalanceCell(r, width, height)]));
        // Positions are mapped to -1..1 across the frame, which keeps the powers from growing
        // large. The node loop below uses the same mapping, and the two must change together.
        polynomialTerms(2.0 * r.sourceX / spanX - 1.0, 2.0 * r.sourceY / spanY - 1.0, degree, m);
        for (std::size_t p = 0; p < terms; ++p) {
            for (std::size_t q = 0; q < terms; ++q) a[p * terms + q] += s * m[p] * m[q];
            bx[p] += s * m[p] * r.dx;
            by[p] += s * m[p] * r.dy;
        }
        ++used;
    }
    // Counted again because records with a finite distance may still have been skipped for another
    // non-finite field.
    if (used < 3 * terms) return {};
    // A slight pull of the coefficients towards 0 that steadies the solve when terms are nearly
    // dependent. It grows with the record count: 500 records give 5e-8.
    const double lambda = std::max(static_cast<double>(used) * 1e-10, 1e-10);
    for (std::size_t p = 0; p < terms; ++p) a[p * terms + p] += lambda;
    std::vector<double> cx;
    std::vector<double> cy;
    if (!solveNormalEquations(std::move(a), std::move(bx), std::move(by), cx, cy)) return {};

    DdcModel model;
    model.grid = emptyLattice(width, height, cols, rows);
    for (std::uint64_t j = 0; j < rows; ++j) {
        const double v = 2.0 * static_cast<double>(j) / static_cast<double>(rows - 1) - 1.0;
        for (std::uint64_t i = 0; i < cols; ++i) {
            const double u = 2.0 * static_cast<double>(i) / static_cast<double>(cols - 1) - 1.0;
            polynomialTerms(u, v, degree, m);
            double dx = 0.0;
            double dy = 0.0;
            for (std::size_t p = 0; p < terms; ++p) {
                dx += cx[p] * m[p];
                dy += cy[p] * m[p];
            }
            if (!std::isfinite(dx) || !std::isfinite(dy)) return {};
            const std::size_t k = static_cast<std::size_t>(j * cols + i);
            model.grid.dx[k] = dx;
            model.grid.dy[k] = dy;
        }
    }
    model.kind = kKindRobustPolynomial;
    model.degree = degree;
    model.maxNodeShift = largestShift(model.grid);
    return model;
}

}  // namespace velmora::registration
