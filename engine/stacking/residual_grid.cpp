/*
 * Models the displacement left after an affine star match as a small lattice of (dx, dy) nodes
 * spread over the source frame and read back bilinearly. Two catalogs are matched under the
 * affine, the leftover offsets become samples, and several candidate lattices are fitted to most
 * of them and judged on the held-out rest. The split goes by sample index, so fitting and judging
 * must see the samples in the same order. A grid without nodes stands for "no correction"
 * throughout: it fails the validity check, samples as zero and is what failed fits and failed
 * parsing return.
 */
#include "stacking/residual_grid.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

#include "registration/record_text.h"
#include "runtime/parallel.h"
#include "stacking/frame_statistics.h"

namespace velmora::stacking {

namespace {

using registration::ResidualSample;
using stardetection::StarRecord;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Picks samples 0, 5, 10 and so on. The fits skip these, and selectResidualModel walks the same
// indices with a step of 5; if the two ever disagreed, candidates would be judged on samples they
// were fitted to.
bool isHeldOut(std::size_t index) noexcept { return index % 5 == 0; }

bool isUsable(const ResidualSample& sample) noexcept {
    return std::isfinite(sample.distance) && sample.distance <= kUsableResidual;
}

// A single NaN offset would spread through the weighted sums into the whole fit, so fitting also
// demands finite dx and dy, which the distance test alone does not look at.
bool isUsableForFitting(const ResidualSample& sample) noexcept {
    return isUsable(sample) && std::isfinite(sample.dx) && std::isfinite(sample.dy);
}

// Zeroed nodes mean no displacement. The product columns * rows is not checked here, so callers
// must make sure it fits.
ResidualGrid emptyGrid(std::uint64_t sourceWidth, std::uint64_t sourceHeight, std::uint64_t referenceWidth,
                       std::uint64_t referenceHeight, std::uint64_t columns, std::uint64_t rows) {
    ResidualGrid grid;
    grid.sourceWidth = sourceWidth;
    grid.sourceHeight = sourceHeight;
    grid.referenceWidth = referenceWidth;
    grid.referenceHeight = referenceHeight;
    grid.columns = columns;
    grid.rows = rows;
    grid.dx.assign(static_cast<std::size_t>(columns * rows), 0.0);
    grid.dy.assign(static_cast<std::size_t>(columns * rows), 0.0);
    return grid;
}

// Source position of node (i, j).
std::pair<double, double> nodePosition(std::uint64_t sourceWidth, std::uint64_t sourceHeight, std::uint64_t columns,
                                       std::uint64_t rows, std::uint64_t i, std::uint64_t j) noexcept {
    // Dividing by one less than the count puts the outer nodes exactly on the first and last
    // pixel: a width of 101 with 5 columns gives x = 0, 25, 50, 75, 100. Needs at least two
    // columns and two rows.
    return {static_cast<double>(sourceWidth - 1) * static_cast<double>(i) / static_cast<double>(columns - 1),
            static_cast<double>(sourceHeight - 1) * static_cast<double>(j) / static_cast<double>(rows - 1)};
}

// The 15 monomials of degree up to 4 in (u, v).
std::array<double, 15> quarticBasis(double u, double v) noexcept {
    // The order of the terms is the order of the coefficients, so fitting and evaluation must both
    // go through this function.
    const double u2 = u * u;
    const double v2 = v * v;
    return {1.0, u, v, u2, u * v, v2, u2 * u, u2 * v, u * v2, v2 * v, u2 * u2, u2 * u * v, u2 * v2, u * v2 * v, v2 * v2};
}

double dot15(const std::array<double, 15>& a, const std::array<double, 15>& b) noexcept {
    double sum = 0.0;
    for (std::size_t k = 0; k < 15; ++k) sum += a[k] * b[k];
    return sum;
}

ResidualGrid readGrid(std::string_view text) {
    if (text.size() < 5 || text.substr(0, 5) != "DDC1;") return {};
    const std::vector<std::string_view> fields = registration::splitRecordFields(text, ';');
    // Field 0 is the tag, fields 1 to 6 are the sizes and the nodes start at field 7, so a record
    // with at least one node has eight fields.
    if (fields.size() < 8) return {};
    std::array<std::uint64_t, 6> sizes{};
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        if (!registration::readRecordNumber(fields[k + 1], sizes[k])) return {};
    }
    const std::uint64_t columns = sizes[4];
    const std::uint64_t rows = sizes[5];
    // Checked before multiplying, since a wrapped product could happen to equal the number of node
    // fields. Zero columns skip the division and fail the count test below, where at least one
    // field is left.
    if (columns != 0 && rows > kMaxU64 / columns) return {};
    const std::uint64_t nodes = columns * rows;
    if (fields.size() - 7 != nodes) return {};  // also bounds the allocation by the text's length

    ResidualGrid grid = emptyGrid(sizes[0], sizes[1], sizes[2], sizes[3], columns, rows);
    for (std::size_t k = 0; k < nodes; ++k) {
        // A non-finite node would contaminate each sample blended from it, so one such value
        // discards the whole record.
        if (!registration::readRecordNode(fields[7 + k], grid.dx[k], grid.dy[k]) || !std::isfinite(grid.dx[k]) ||
            !std::isfinite(grid.dy[k])) {
            return {};
        }
    }
    // Catches what the count cannot: a 1 x 4 lattice with four nodes passes the tests above but
    // has no cell to interpolate in.
    if (!isResidualGridValid(grid)) return {};
    return grid;
}

}  // namespace

// The gate for every reader of a grid: sampling divides by size - 1 and reads two neighbouring
// nodes on each axis, so anything below 2 is refused.
bool isResidualGridValid(const ResidualGrid& grid) noexcept {
    if (grid.sourceWidth < 2 || grid.sourceHeight < 2 || grid.referenceWidth < 2 || grid.referenceHeight < 2) {
        return false;
    }
    // The order matters: columns is known to be at least 2 before it is used as a divisor, and the
    // product below is known not to overflow.
    if (grid.columns < 2 || grid.rows < 2 || grid.rows > kMaxU64 / grid.columns) return false;
    const std::uint64_t nodes = grid.columns * grid.rows;
    return grid.dx.size() == nodes && grid.dy.size() == nodes;
}

std::pair<double, double> sampleResidualGrid(const ResidualGrid& grid, double x, double y) noexcept {
    // Returning zero lets callers add the result without first asking whether there is a grid.
    if (!isResidualGridValid(grid) || !std::isfinite(x) || !std::isfinite(y)) return {0.0, 0.0};
    const double lastColumn = static_cast<double>(grid.columns - 1);
    const double lastRow = static_cast<double>(grid.rows - 1);
    // Clamping makes points outside the frame take the value at its edge instead of extrapolating.
    // With a width of 101 and 5 columns, x = 60 gives fx = 2.4, hence column 2 and tx = 0.4.
    const double fx = std::clamp(x / static_cast<double>(grid.sourceWidth - 1), 0.0, 1.0) * lastColumn;
    const double fy = std::clamp(y / static_cast<double>(grid.sourceHeight - 1), 0.0, 1.0) * lastRow;
    // fx and fy lie in [0, columns - 1] and [0, rows - 1], so the casts are in range.
    const std::uint64_t i = std::min(static_cast<std::uint64_t>(fx), grid.columns - 2);
    // On the last row fy equals rows - 1, and the row below it would lie past the end of the
    // arrays. Stepping back one cell gives ty = 1, which puts the full weight on the last row. The
    // column index is capped for the same reason.
    const std::uint64_t j = std::min(static_cast<std::uint64_t>(fy), grid.rows - 2);
    const double tx = fx - static_cast<double>(i);
    const double ty = fy - static_cast<double>(j);
    const std::size_t k00 = static_cast<std::size_t>(j * grid.columns + i);
    const std::size_t k01 = k00 + static_cast<std::size_t>(grid.columns);
    const double w00 = (1.0 - tx) * (1.0 - ty);
    const double w10 = tx * (1.0 - ty);
    const double w01 = (1.0 - tx) * ty;
    const double w11 = tx * ty;
    return {w00 * grid.dx[k00] + w10 * grid.dx[k00 + 1] + w01 * grid.dx[k01] + w11 * grid.dx[k01 + 1],
            w00 * grid.dy[k00] + w10 * grid.dy[k00 + 1] + w01 * grid.dy[k01] + w11 * grid.dy[k01 + 1]};
}

// Moves a grid to a frame of another size, where `affine` takes a new-frame pixel to the old
// frame. Each new node looks up the old grid at its mapped position; the displacement vectors
// themselves are not rotated or scaled. Nodes that map outside the old frame take its edge values.
ResidualGrid remapResidualGrid(const ResidualGrid& grid, const Affine& affine, std::uint64_t newWidth,
                               std::uint64_t newHeight) {
    if (!isResidualGridValid(grid) || newWidth < 2 || newHeight < 2) return {};
    // Without this test a NaN coefficient would make each lookup return zero, and the result would
    // be a valid grid that silently corrects nothing.
    for (double v : affine) {
        if (!std::isfinite(v)) return {};
    }
    ResidualGrid result =
        emptyGrid(newWidth, newHeight, grid.referenceWidth, grid.referenceHeight, grid.columns, grid.rows);
    for (std::uint64_t j = 0; j < grid.rows; ++j) {
        for (std::uint64_t i = 0; i < grid.columns; ++i) {
            const auto [px, py] = nodePosition(newWidth, newHeight, grid.columns, grid.rows, i, j);
            const double ax = affine[0] * px + affine[1] * py + affine[4];
            const double ay = affine[2] * px + affine[3] * py + affine[5];
            const auto [dx, dy] = sampleResidualGrid(grid, ax, ay);
            result.dx[static_cast<std::size_t>(j * grid.columns + i)] = dx;
            result.dy[static_cast<std::size_t>(j * grid.columns + i)] = dy;
        }
    }
    return result;
}

// Each node is the mean of all fitting samples weighted by 1 / (d² + epsilon)³, with d measured
// after dividing x and y by the frame's sides. A smaller epsilon follows nearby samples more
// closely. With epsilon 0.008, a sample at d = 0 outweighs one at d = 0.1 by (0.018 / 0.008)³,
// about 11 times.
ResidualGrid fitInverseDistanceGrid(const std::vector<ResidualSample>& samples, std::uint64_t sourceWidth,
                                    std::uint64_t sourceHeight, std::uint64_t referenceWidth,
                                    std::uint64_t referenceHeight, std::uint64_t columns, std::uint64_t rows,
                                    double epsilon) {
    if (columns < 2 || rows < 2 || rows > kMaxU64 / columns) return {};
    struct Point {
        double x, y, dx, dy;
    };
    std::vector<Point> points;
    // The subtraction is done in double so that a size of 0 cannot wrap round, and the floor of 1
    // avoids dividing by zero for sizes 0 and 1.
    const double spanX = std::max(static_cast<double>(sourceWidth) - 1.0, 1.0);
    const double spanY = std::max(static_cast<double>(sourceHeight) - 1.0, 1.0);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const ResidualSample& s = samples[k];
        if (isHeldOut(k) || !isUsableForFitting(s)) continue;
        points.push_back({s.frameX / spanX, s.frameY / spanY, s.dx, s.dy});
    }
    if (points.empty()) return {};

    ResidualGrid grid = emptyGrid(sourceWidth, sourceHeight, referenceWidth, referenceHeight, columns, rows);
    for (std::uint64_t j = 0; j < rows; ++j) {
        const double v = static_cast<double>(j) / static_cast<double>(rows - 1);
        for (std::uint64_t i = 0; i < columns; ++i) {
            const double u = static_cast<double>(i) / static_cast<double>(columns - 1);
            double total = 0.0;
            double sumX = 0.0;
            double sumY = 0.0;
            for (const Point& p : points) {
                const double q = (p.x - u) * (p.x - u) + (p.y - v) * (p.y - v) + epsilon;
                const double weight = 1.0 / (q * q * q);
                total += weight;
                sumX += weight * p.dx;
                sumY += weight * p.dy;
            }
            // Written as a negation so that a NaN total fails as well as one whose weights have
            // all underflowed to zero.
            if (!(total > 0.0)) return {};
            grid.dx[static_cast<std::size_t>(j * columns + i)] = sumX / total;
            grid.dy[static_cast<std::size_t>(j * columns + i)] = sumY / total;
        }
    }
    return grid;
}

// Gauss-Jordan elimination with row pivoting. Both `matrix` and `rhs` are overwritten, so a caller
// that needs them again must pass copies; on failure `solution` may be partly written.
bool solveNormalEquations15(std::array<std::array<double, 15>, 15>& matrix, std::array<double, 15>& rhs,
                            std::array<double, 15>& solution) noexcept {
    constexpr std::size_t n = 15;
    for (std::size_t column = 0; column < n; ++column) {
        std::size_t pivot = column;
        for (std::size_t row = column + 1; row < n; ++row) {
            if (std::fabs(matrix[row][column]) > std::fabs(matrix[pivot][column])) pivot = row;
        }
        const double pivotValue = matrix[pivot][column];
        // The negated comparison also refuses a NaN pivot, which a plain "less than" would let
        // through.
        if (!(std::fabs(pivotValue) >= 1e-12)) return false;
        std::swap(matrix[pivot], matrix[column]);
        std::swap(rhs[pivot], rhs[column]);
        // The divisor must be the saved copy, because the pivot element itself becomes 1 partway
        // through this loop.
        for (std::size_t k = 0; k < n; ++k) matrix[column][k] /= pivotValue;
        rhs[column] /= pivotValue;
        // Rows above the pivot are cleared as well as those below, so the matrix ends as the
        // identity and `rhs` holds the answer without back substitution.
        for (std::size_t row = 0; row < n; ++row) {
            if (row == column) continue;
            const double factor = matrix[row][column];
            if (std::fabs(factor) < 1e-18) continue;
            for (std::size_t k = 0; k < n; ++k) matrix[row][k] -= factor * matrix[column][k];
            rhs[row] -= factor * rhs[column];
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isfinite(rhs[k])) return false;
        solution[k] = rhs[k];
    }
    return true;
}

// Fits one quartic surface each for dx and dy by least squares, in three passes: the first treats
// all points alike, the next two reduce the weight of points far from the previous fit. The
// surfaces are then evaluated at lattice nodes, so the result is used like any other grid.
ResidualGrid fitResidualPolynomial(const std::vector<ResidualSample>& samples, std::uint64_t sourceWidth,
                                   std::uint64_t sourceHeight, std::uint64_t referenceWidth,
                                   std::uint64_t referenceHeight) {
    // Of 40 samples 8 are held out, leaving 32, just above the 30 usable points required further
    // down.
    if (samples.size() < 40 || sourceWidth < 2 || sourceHeight < 2) return {};
    struct Point {
        std::array<double, 15> basis;
        double dx, dy;
    };
    std::vector<Point> points;
    const double spanX = static_cast<double>(sourceWidth - 1);
    const double spanY = static_cast<double>(sourceHeight - 1);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const ResidualSample& s = samples[k];
        if (isHeldOut(k) || !isUsableForFitting(s)) continue;
        // Maps the frame onto [-1, 1] on both axes. With raw pixel coordinates the fourth powers
        // would dwarf the constant term and ruin the precision of the normal equations.
        points.push_back({quarticBasis(2.0 * s.frameX / spanX - 1.0, 2.0 * s.frameY / spanY - 1.0), s.dx, s.dy});
    }

    std::array<double, 15> coefficientsX{};
    std::array<double, 15> coefficientsY{};
    // The zeros matter in the first pass: with an infinite threshold they give each point weight
    // 1.
    std::vector<double> residuals(points.size(), 0.0);
    for (int pass = 1; pass <= 3; ++pass) {
        double threshold = kInfinity;
        if (pass > 1) {
            for (std::size_t k = 0; k < points.size(); ++k) {
                const Point& p = points[k];
                residuals[k] = std::hypot(p.dx - dot15(coefficientsX, p.basis), p.dy - dot15(coefficientsY, p.basis));
            }
            if (!residuals.empty()) {
                const double median = medianOfDoubles(residuals);
                std::vector<double> deviations(residuals.size());
                for (std::size_t k = 0; k < residuals.size(); ++k) deviations[k] = std::fabs(residuals[k] - median);
                const double spread = medianOfDoubles(std::move(deviations));
                // The limit is the median residual plus a multiple of the median absolute
                // deviation. The floor of 0.05 keeps it from shrinking to almost nothing when the
                // fit is nearly exact, which would penalise harmless differences.
                threshold = std::max(median + 4.447806655516806 * spread, 0.05);
            }
        }
        std::array<std::array<double, 15>, 15> matrix{};
        std::array<double, 15> rhsX{};
        std::array<double, 15> rhsY{};
        for (std::size_t k = 0; k < points.size(); ++k) {
            const Point& p = points[k];
            // Huber weighting: an outlier is weakened in proportion to its residual, not dropped.
            // With median 0.2 and spread 0.1 the threshold is about 0.645, so a residual of 1.29
            // counts half.
            const double weight = residuals[k] <= threshold ? 1.0 : threshold / residuals[k];
            for (std::size_t r = 0; r < 15; ++r) {
                const double wb = weight * p.basis[r];
                for (std::size_t c = 0; c < 15; ++c) matrix[r][c] += wb * p.basis[c];
                rhsX[r] += wb * p.dx;
                rhsY[r] += wb * p.dy;
            }
        }
        if (points.size() < 30) return {};
        // A slight ridge on the diagonal keeps the system solvable when the stars' layout leaves
        // some terms undetermined, at a negligible cost in accuracy.
        for (std::size_t r = 0; r < 15; ++r) matrix[r][r] += 1e-7;
        // The copy has to be taken before the first solve, which destroys its matrix.
        std::array<std::array<double, 15>, 15> matrixY = matrix;
        if (!solveNormalEquations15(matrix, rhsX, coefficientsX) ||
            !solveNormalEquations15(matrixY, rhsY, coefficientsY)) {
            return {};
        }
    }

    constexpr std::uint64_t kColumns = 17;
    constexpr std::uint64_t kRows = 13;
    ResidualGrid grid = emptyGrid(sourceWidth, sourceHeight, referenceWidth, referenceHeight, kColumns, kRows);
    for (std::uint64_t j = 0; j < kRows; ++j) {
        for (std::uint64_t i = 0; i < kColumns; ++i) {
            // The divisors 16 and 12 are kColumns - 1 and kRows - 1 and must change with them.
            // Column 8 gives u = 0, the middle of the frame.
            const std::array<double, 15> basis = quarticBasis(2.0 * static_cast<double>(i) / 16.0 - 1.0,
                                                              2.0 * static_cast<double>(j) / 12.0 - 1.0);
            grid.dx[static_cast<std::size_t>(j * kColumns + i)] = dot15(coefficientsX, basis);
            grid.dy[static_cast<std::size_t>(j * kColumns + i)] = dot15(coefficientsY, basis);
        }
    }
    return grid;
}

// Returns the candidate with the lowest held-out error, or an empty grid when there are too few
// samples or no candidate is clearly better than applying no correction.
ResidualGrid selectResidualModel(const registration::Solution& solution, std::uint64_t sourceWidth,
                                 std::uint64_t sourceHeight, std::uint64_t referenceWidth,
                                 std::uint64_t referenceHeight, std::uint64_t maxThreads) {
    const std::vector<ResidualSample>& samples = solution.residualSamples;
    if (samples.size() < 30) return {};
    std::vector<const ResidualSample*> heldOut;
    for (std::size_t k = 0; k < samples.size(); k += 5) {
        if (isUsable(samples[k])) heldOut.push_back(&samples[k]);
    }
    // Exactly 30 samples yield six held-out ones, so at that size a single unusable one among them
    // already ends the selection.
    if (heldOut.size() < 6) return {};

    std::vector<double> distances;
    double sumSquares = 0.0;
    double max0 = 0.0;
    for (const ResidualSample* s : heldOut) {
        distances.push_back(s->distance);
        sumSquares += s->distance * s->distance;
        if (s->distance > max0) max0 = s->distance;
    }
    const double count = static_cast<double>(heldOut.size());
    // The baseline: the held-out errors with no grid applied. Candidates are compared with these
    // fixed figures, while bestRms tightens as better ones are found.
    const double rms0 = std::sqrt(sumSquares / count);
    const double med0 = medianOfDoubles(distances);

    ResidualGrid best;
    double bestRms = rms0;
    const auto consider = [&](ResidualGrid candidate) {
        if (!isResidualGridValid(candidate)) return;
        std::vector<double> errors;
        errors.reserve(heldOut.size());
        double squares = 0.0;
        double largest = 0.0;
        for (const ResidualSample* s : heldOut) {
            const auto [gx, gy] = sampleResidualGrid(candidate, s->frameX, s->frameY);
            const double e = std::hypot(s->dx - gx, s->dy - gy);
            if (!std::isfinite(e)) return;
            errors.push_back(e);
            squares += e * e;
            largest = std::max(largest, e);
        }
        const double rms = std::sqrt(squares / count);
        const double med = medianOfDoubles(std::move(errors));
        // A candidate must cut the RMS by at least 3 %, not raise the median, and not let the
        // worst star grow past 1.1 times the old maximum or 1.0, whichever is larger. With rms0 =
        // 0.50 and max0 = 2.0 the limits are 0.485 and 2.2. The strict comparison with bestRms
        // leaves ties with the earlier candidate.
        if (rms <= 0.97 * rms0 && med <= med0 && largest <= std::max(1.1 * max0, 1.0) && rms < bestRms) {
            best = std::move(candidate);
            bestRms = rms;
        }
    };

    struct Lattice {
        std::uint64_t columns, rows;
        double epsilon;
    };
    // Runs from coarse to fine. The order is part of the result, since it settles ties: the
    // coarser lattice is judged first and the polynomial last.
    constexpr std::array<Lattice, 12> kLattices{{{5, 4, 0.008},
                                                 {7, 5, 0.008},
                                                 {7, 5, 0.0035},
                                                 {9, 7, 0.008},
                                                 {9, 7, 0.0035},
                                                 {11, 8, 0.0035},
                                                 {11, 8, 0.0015},
                                                 {13, 9, 0.0015},
                                                 {13, 9, 0.0007},
                                                 {15, 11, 0.001},
                                                 {15, 11, 0.0004},
                                                 {17, 13, 0.00025}}};
    // A pooled fit over many Lights' stars costs tens of milliseconds on one
    // thread, so the candidates are fitted side by side, the costliest (the
    // polynomial and the finest lattices) claimed first; they are judged
    // afterwards in their fixed order, so that ties go the same way at any
    // thread count.
    constexpr std::size_t kPolynomial = kLattices.size();
    std::array<ResidualGrid, kLattices.size() + 1> candidates;
    const std::uint64_t threads = maxThreads == 0 ? runtime::hardwareThreads() : maxThreads;
    runtime::parallelFor(candidates.size(), threads, [&](std::uint64_t k) {
        // Reverses the order of work: k = 0 is the polynomial, k = 1 the last lattice (slot 11)
        // and k = 12 the first (slot 0). Each task writes only its own slot, so no lock is needed.
        const std::size_t slot = k == 0 ? kPolynomial : kPolynomial - static_cast<std::size_t>(k);
        if (slot == kPolynomial) {
            candidates[slot] = fitResidualPolynomial(samples, sourceWidth, sourceHeight, referenceWidth, referenceHeight);
            return;
        }
        const Lattice& lattice = kLattices[slot];
        candidates[slot] = fitInverseDistanceGrid(samples, sourceWidth, sourceHeight, referenceWidth, referenceHeight,
                                                  lattice.columns, lattice.rows, lattice.epsilon);
    });
    for (ResidualGrid& candidate : candidates) consider(std::move(candidate));
    return best;
}

namespace {

// The finite reference stars bucketed on a lattice of square cells at least
// twice the match tolerance wide: every star closer than the tolerance to a
// point lies in the 3 x 3 cells around the point's cell, so a match looks at
// a few dozen stars instead of all of them. Each cell lists its stars in
// catalog order.
class ReferenceCells {
public:
    // Builds the cells by a counting sort: find the box, count the stars per cell, turn the counts
    // into start offsets, then place the indices. An early return leaves start_ empty, which is
    // what usable() reports.
    ReferenceCells(const std::vector<StarRecord>& reference, double tolerance) {
        std::size_t finite = 0;
        for (const StarRecord& star : reference) {
            if (!std::isfinite(star.x) || !std::isfinite(star.y)) continue;
            minX_ = std::min(minX_, star.x);
            maxX_ = std::max(maxX_, star.x);
            minY_ = std::min(minY_, star.y);
            maxY_ = std::max(maxY_, star.y);
            ++finite;
        }
        if (finite == 0) return;
        constexpr double kMaxCellsPerAxis = 1024.0;
        const double spanX = maxX_ - minX_;
        const double spanY = maxY_ - minY_;
        // About four stars a cell where they spread evenly.
        const double even = 2.0 * std::sqrt(std::max(spanX * spanY, 1.0) / static_cast<double>(finite));
        // The first term upholds the 3 x 3 guarantee, the last two bound the number of cells for
        // sparse or far-flung stars. For 1000 stars over 1000 x 1000 pixels `even` is about 63.2,
        // giving 16 cells a side.
        size_ = std::max({2.0 * tolerance, even, spanX / kMaxCellsPerAxis, spanY / kMaxCellsPerAxis});
        if (!std::isfinite(size_)) return;  // spans beyond the double range: no lattice
        columns_ = cellIndex(spanX) + 1;
        rows_ = cellIndex(spanY) + 1;
        start_.assign(columns_ * rows_ + 1, 0);
        std::vector<std::size_t> cellOfStar(reference.size(), kNoCell);
        for (std::size_t r = 0; r < reference.size(); ++r) {
            const StarRecord& star = reference[r];
            if (!std::isfinite(star.x) || !std::isfinite(star.y)) continue;
            cellOfStar[r] = cellIndex(star.y - minY_) * columns_ + cellIndex(star.x - minX_);
            // Counting one place further on lets the running sum below turn start_[c] into the
            // first position of cell c: counts 2, 0, 3 become offsets 0, 2, 2, 5.
            ++start_[cellOfStar[r] + 1];
        }
        for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
        members_.resize(finite);
        // A separate set of write positions, because start_ must keep the cell boundaries for
        // later lookups.
        std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
        for (std::size_t r = 0; r < reference.size(); ++r) {
            if (cellOfStar[r] != kNoCell) members_[next[cellOfStar[r]]++] = r;
        }
    }

    bool usable() const noexcept { return !start_.empty(); }

    // Calls visit(r) for every star in the cells around (x, y); nothing for a
    // point more than a cell outside the stars' box (or not finite).
    template <typename Visit>
    void forNear(double x, double y, const Visit& visit) const {
        // The negated form also turns away NaN. Points further out can be skipped because a cell
        // is at least two tolerances wide, so no star there could match.
        if (!(x >= minX_ - size_ && x <= maxX_ + size_ && y >= minY_ - size_ && y <= maxY_ + size_)) return;
        // A point slightly left of or above the box has a negative offset, which must not be
        // converted to an unsigned index; it is treated as lying in the first cell.
        const std::size_t cx = cellIndex(std::max(x - minX_, 0.0));
        const std::size_t cy = cellIndex(std::max(y - minY_, 0.0));
        const std::size_t firstColumn = cx == 0 ? 0 : cx - 1;
        const std::size_t lastColumn = std::min(cx + 1, columns_ - 1);
        for (std::size_t row = cy == 0 ? 0 : cy - 1; row <= std::min(cy + 1, rows_ - 1); ++row) {
            // Cells of one row lie next to each other in members_, so up to three of them are read
            // as a single run, from the start of the first to the start of the cell after the
            // last.
            const std::size_t* first = members_.data() + start_[row * columns_ + firstColumn];
            const std::size_t* last = members_.data() + start_[row * columns_ + lastColumn + 1];
            for (const std::size_t* r = first; r != last; ++r) visit(*r);
        }
    }

private:
    static constexpr std::size_t kNoCell = std::numeric_limits<std::size_t>::max();

    // Offsets are at most a span plus a cell, far below the size_t range.
    std::size_t cellIndex(double offset) const noexcept { return static_cast<std::size_t>(std::floor(offset / size_)); }

    double minX_ = std::numeric_limits<double>::infinity();
    double maxX_ = -std::numeric_limits<double>::infinity();
    double minY_ = std::numeric_limits<double>::infinity();
    double maxY_ = -std::numeric_limits<double>::infinity();
    double size_ = 0.0;
    std::size_t columns_ = 0;
    std::size_t rows_ = 0;
    std::vector<std::size_t> start_;    // per cell, row by row, into members_; one more at the end
    std::vector<std::size_t> members_;  // reference indices
};

}  // namespace

// Each source star, moved by the affine and the optional grid, chooses its nearest reference star
// strictly closer than `tolerance`; each reference star then keeps the nearest source star that
// chose it. A source star that loses is not offered its second choice. The matches come out in
// reference order, with no star used twice.
std::vector<TransformMatch> matchStarsUnderTransform(const std::vector<StarRecord>& reference,
                                                     const std::vector<StarRecord>& source, const Affine& affine,
                                                     const ResidualGrid* grid, double tolerance) {
    constexpr std::uint64_t kNone = kMaxU64;
    std::vector<TransformMatch> nearest(reference.size());
    std::vector<std::uint64_t> owner(reference.size(), kNone);
    // A distance is the same number whichever order the stars are visited
    // in; ties go to the earlier reference star, as a scan in order gives.
    const bool finiteTolerance = std::isfinite(tolerance) && tolerance > 0.0;
    // A tolerance that is zero, negative or not finite cannot size the cells, so an empty catalog
    // is passed to get an unusable lattice and the full scan below takes over.
    const ReferenceCells cells = finiteTolerance ? ReferenceCells(reference, tolerance) : ReferenceCells({}, 1.0);
    const bool lattice = finiteTolerance && cells.usable();
    for (std::size_t s = 0; s < source.size(); ++s) {
        const StarRecord& star = source[s];
        double px = affine[0] * star.x + affine[1] * star.y + affine[4];
        double py = affine[2] * star.x + affine[3] * star.y + affine[5];
        if (grid != nullptr) {
            // The grid is defined over the source frame, so it is sampled at the star's own
            // position, not at the predicted one.
            const auto [gx, gy] = sampleResidualGrid(*grid, star.x, star.y);
            px += gx;
            py += gy;
        }
        double bestDistance = tolerance;
        std::size_t bestReference = reference.size();
        const auto consider = [&](std::size_t r) {
            const double distance = std::hypot(reference[r].x - px, reference[r].y - py);
            // Cells are not visited in catalog order, so the tie rule must be explicit. It applies
            // only once a star has been chosen; otherwise a star at exactly the tolerance would be
            // accepted.
            if (distance < bestDistance ||
                (distance == bestDistance && bestReference != reference.size() && r < bestReference)) {
                bestDistance = distance;
                bestReference = r;
            }
        };
        if (lattice) {
            cells.forNear(px, py, consider);
        } else {
            for (std::size_t r = 0; r < reference.size(); ++r) consider(r);
        }
        if (bestReference == reference.size()) continue;
        // On equal distances the earlier source star keeps the reference star.
        if (owner[bestReference] != kNone && !(bestDistance < nearest[bestReference].distance)) continue;
        owner[bestReference] = s;
        nearest[bestReference] = {bestReference, s, px, py, bestDistance};
    }
    std::vector<TransformMatch> matches;
    for (std::size_t r = 0; r < reference.size(); ++r) {
        if (owner[r] != kNone) matches.push_back(nearest[r]);
    }
    return matches;
}

// Offsets are measured after the affine and `base`, so the result is a correction on top of
// `base`, not a replacement for it; addResidualGrids can combine the two.
ResidualGrid fitResidualGridFromMatches(const std::vector<StarRecord>& reference,
                                        const std::vector<StarRecord>& source, const Affine& affine,
                                        std::uint64_t sourceWidth, std::uint64_t sourceHeight,
                                        std::uint64_t referenceWidth, std::uint64_t referenceHeight,
                                        const ResidualGrid* base, double tolerance) {
    const std::vector<TransformMatch> matches = matchStarsUnderTransform(reference, source, affine, base, tolerance);
    const std::size_t limit =
        std::min<std::size_t>({static_cast<std::size_t>(registration::kMaxResidualSamples), reference.size(), source.size()});
    registration::Solution solution;
    for (const TransformMatch& match : matches) {
        // When the cap is reached, the matches of the earlier reference stars are the ones kept.
        if (solution.residualSamples.size() >= limit) break;
        const StarRecord& r = reference[static_cast<std::size_t>(match.referenceIndex)];
        const StarRecord& s = source[static_cast<std::size_t>(match.sourceIndex)];
        ResidualSample sample;
        sample.frameX = s.x;
        sample.frameY = s.y;
        sample.referenceX = r.x;
        sample.referenceY = r.y;
        // Reference minus prediction: the amount to add to a predicted position to land on the
        // reference star.
        sample.dx = r.x - match.predictedX;
        sample.dy = r.y - match.predictedY;
        sample.distance = std::hypot(sample.dx, sample.dy);
        solution.residualSamples.push_back(sample);
    }
    return selectResidualModel(solution, sourceWidth, sourceHeight, referenceWidth, referenceHeight);
}

// An invalid operand counts as zero, and when the source sizes differ `a` is returned unchanged.
// The result carries the reference size of `a`.
ResidualGrid addResidualGrids(const ResidualGrid& a, const ResidualGrid& b) {
    if (!isResidualGridValid(a)) return b;
    if (!isResidualGridValid(b)) return a;
    if (a.sourceWidth != b.sourceWidth || a.sourceHeight != b.sourceHeight) return a;
    // Taking the larger count on each axis keeps the finer detail. The sum is exact between nodes
    // only where the lattices nest: 5 columns fit into 9, but not into 7, where some bends of the
    // coarser grid fall between nodes.
    const std::uint64_t columns = std::max(a.columns, b.columns);
    const std::uint64_t rows = std::max(a.rows, b.rows);
    ResidualGrid sum = emptyGrid(a.sourceWidth, a.sourceHeight, a.referenceWidth, a.referenceHeight, columns, rows);
    for (std::uint64_t j = 0; j < rows; ++j) {
        for (std::uint64_t i = 0; i < columns; ++i) {
            const auto [x, y] = nodePosition(a.sourceWidth, a.sourceHeight, columns, rows, i, j);
            const auto [ax, ay] = sampleResidualGrid(a, x, y);
            const auto [bx, by] = sampleResidualGrid(b, x, y);
            sum.dx[static_cast<std::size_t>(j * columns + i)] = ax + bx;
            sum.dy[static_cast<std::size_t>(j * columns + i)] = ay + by;
        }
    }
    return sum;
}

std::string serializeResidualGrid(const ResidualGrid& grid) {
    if (!isResidualGridValid(grid)) return {};
    std::ostringstream out;
    // The stream would otherwise follow the global locale, which may group digits or write a
    // decimal comma, and the comma already separates dx from dy.
    out.imbue(std::locale::classic());
    // Nine significant digits make the text compact but not lossless: 0.1234567891 reads back as
    // 0.123456789.
    out << std::setprecision(9) << "DDC1;" << grid.sourceWidth << ';' << grid.sourceHeight << ';'
        << grid.referenceWidth << ';' << grid.referenceHeight << ';' << grid.columns << ';' << grid.rows;
    for (std::size_t k = 0; k < grid.dx.size(); ++k) out << ';' << grid.dx[k] << ',' << grid.dy[k];
    return out.str();
}

// The catch has to be here: an exception leaving a noexcept function ends the program.
ResidualGrid parseResidualGrid(std::string_view text) noexcept {
    try {
        return readGrid(text);
    } catch (...) {
        return {};  // allocation failure while reading
    }
}

}  // namespace velmora::stacking
