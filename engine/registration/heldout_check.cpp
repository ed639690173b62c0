/*
 * Tests an affine star mapping by learning a correction field from part of its matched pairs and
 * measuring the error on the rest. checkHeldOutDdc matches the stars once and then walks the same
 * pairs twice: the first pass adds the training pairs into weighted sums at 35 nodes, the second
 * maps the held-out pairs with the affine plus the correction read by sampleResidualGrid. The sums
 * must be divided by their weights between the passes, as only then do they hold offsets. Each
 * early return hands back the attempt as filled so far, without the acceptance test having run.
 */
#include "registration/heldout_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>

#include "registration/debug_log.h"
#include "registration/match_grid.h"

namespace velmora::registration {
namespace {

// Seven columns bound six intervals and five rows bound four, which is where the literals 6.0 and
// 4.0 below come from. A new count also needs new literals and a new ResidualNodeGrid size.
constexpr std::size_t kNodeColumns = 7;
constexpr std::size_t kNodeRows = 5;
constexpr std::size_t kCoverageColumns = 6;
constexpr std::size_t kCoverageRows = 4;

// Drops pairs only when the match radius is wider than this, that is for a matchTolerance above
// 9.6.
constexpr double kMaxTrainingResidual = 24.0;
constexpr std::uint64_t kMinPairs = 60;
constexpr std::uint64_t kMinValidation = 20;
constexpr std::uint64_t kMinCoveredCells = 8;

// [0, 1], NaN counting as 0 so that no index is formed from it.
double clampUnit(double value) noexcept { return value >= 0.0 ? std::min(value, 1.0) : 0.0; }

// min(floor(value), last) for value in [0, last + 1].
std::size_t cellIndex(double value, std::size_t last) noexcept {
    // The cap matters only at the far border: 6.0 with last 5 gives 5, not 6.
    return std::min(static_cast<std::size_t>(value), last);
}

// Starting at 1.0 keeps the later divisions away from zero, and a NaN coordinate loses the
// comparison.
double frameExtent(const std::vector<StarRecord>& frame, bool alongX) noexcept {
    double extent = 1.0;
    for (const StarRecord& star : frame) extent = std::max(extent, alongX ? star.x : star.y);
    return extent;
}

}  // namespace

double sampleResidualGrid(double width, double height, const ResidualNodeGrid& grid, double x, double y) noexcept {
    const double u = clampUnit(x / width) * 6.0;
    const double v = clampUnit(y / height) * 4.0;
    // Stopping one short of the last node keeps i + 1 inside the grid. At the right border u is 6,
    // so i is 5 and fu is 1, which takes column 6 alone.
    const std::size_t i = cellIndex(u, kNodeColumns - 2);
    const std::size_t j = cellIndex(v, kNodeRows - 2);
    const double fu = u - static_cast<double>(i);
    const double fv = v - static_cast<double>(j);
    const auto g = [&](std::size_t column, std::size_t row) { return grid[row * kNodeColumns + column]; };
    return (1.0 - fv) * ((1.0 - fu) * g(i, j) + fu * g(i + 1, j)) +
           fv * ((1.0 - fu) * g(i, j + 1) + fu * g(i + 1, j + 1));
}

PatternAttempt checkHeldOutDdc(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                               const Affine& affine, const std::string& method, const RegistrationProfile& profile) {
    PatternAttempt attempt;
    attempt.affine = affine;
    attempt.method = method;
    if (!isAffinePlausible(affine, profile)) return attempt;

    const double radius = std::max(2.5 * profile.matchTolerance, 24.0);
    const MatchSet pairs = collectNearestMatches(reference, frame, affine, radius, 2500);
    attempt.baseMatches = pairs.pairs.size();
    if (attempt.baseMatches < kMinPairs) return attempt;

    const double width = frameExtent(frame, true);
    const double height = frameExtent(frame, false);
    // The split depends only on the indices, so both passes agree on it and equal input repeats
    // it. Frame 3 with reference 1 gives 93 + 17 = 110, a multiple of 5, and is held out.
    const auto heldOut = [](const StarMatch& pair) {
        return (31 * pair.frameIndex + 17 * pair.referenceIndex) % 5 == 0;
    };

    ResidualNodeGrid weights{};
    ResidualNodeGrid fieldX{};
    ResidualNodeGrid fieldY{};
    for (const StarMatch& pair : pairs.pairs) {
        if (heldOut(pair)) continue;
        const StarRecord& f = frame[pair.frameIndex];
        const StarRecord& r = reference[pair.referenceIndex];
        const Point2 p = applyAffine(affine, f.x, f.y);
        const double dx = r.x - p.x;
        const double dy = r.y - p.y;
        // Written as a negated test so that a NaN residual is skipped too.
        if (!(std::hypot(dx, dy) <= kMaxTrainingResidual)) continue;
        const double nx = f.x / width;
        const double ny = f.y / height;
        for (std::size_t row = 0; row < kNodeRows; ++row) {
            for (std::size_t column = 0; column < kNodeColumns; ++column) {
                const double ey = ny - static_cast<double>(row) / 4.0;
                const double ex = nx - static_cast<double>(column) / 6.0;
                // Inverse squared distance, in fractions of the extent. The added 0.0025 limits
                // the weight to 400 for a star right on a node.
                const double w = 1.0 / (ey * ey + ex * ex + 0.0025);
                const std::size_t node = row * kNodeColumns + column;
                weights[node] += w;
                fieldX[node] += w * dx;
                fieldY[node] += w * dy;
            }
        }
    }
    for (const double w : weights) {
        // Each training pair adds to every node, so a zero here means that none was usable, and
        // the division below must not run.
        if (!(w > 0.0)) return attempt;
    }
    for (std::size_t node = 0; node < weights.size(); ++node) {
        fieldX[node] /= weights[node];
        fieldY[node] /= weights[node];
    }

    std::vector<double> residuals;
    std::array<bool, kCoverageColumns * kCoverageRows> covered{};
    for (const StarMatch& pair : pairs.pairs) {
        if (!heldOut(pair)) continue;
        const StarRecord& f = frame[pair.frameIndex];
        const StarRecord& r = reference[pair.referenceIndex];
        const Point2 p = applyAffine(affine, f.x, f.y);
        const double px = p.x + sampleResidualGrid(width, height, fieldX, f.x, f.y);
        const double py = p.y + sampleResidualGrid(width, height, fieldY, f.x, f.y);
        const double residual = std::hypot(r.x - px, r.y - py);
        if (std::isfinite(residual)) residuals.push_back(residual);
        // Coverage uses 6 x 4 cells, not nodes: a star at half the width falls in column 3.
        const std::size_t column = cellIndex(6.0 * clampUnit(f.x / width), kCoverageColumns - 1);
        const std::size_t row = cellIndex(4.0 * clampUnit(f.y / height), kCoverageRows - 1);
        covered[row * kCoverageColumns + column] = true;
    }
    const auto coveredCells = static_cast<std::uint64_t>(std::count(covered.begin(), covered.end(), true));
    if (residuals.size() < kMinValidation || coveredCells < kMinCoveredCells) return attempt;

    // Taken now because the residuals are moved away two lines down.
    const std::uint64_t validationCount = residuals.size();
    // The attempt lists training and held-out pairs alike, while its statistics describe the
    // held-out ones only.
    attempt.matchSet.pairs = pairs.pairs;
    setMatchStatistics(attempt.matchSet, std::move(residuals));
    attempt.matchFraction = static_cast<double>(pairs.pairs.size()) /
                            static_cast<double>(std::max<std::uint64_t>(std::min(frame.size(), reference.size()), 1));
    // All three limits must hold, so one held-out star at 7.5 rejects a mapping with a good median
    // and rms.
    attempt.valid = attempt.matchSet.median <= 1.75 && attempt.matchSet.rms <= 2.75 && attempt.matchSet.max <= 7.0;

    if (registrationDebugEnabled()) {
        std::ostringstream line;
        line << "heldout ddc raw=" << attempt.baseMatches << " validation=" << validationCount
             << " coverage=" << coveredCells << " median=" << attempt.matchSet.median
             << " rms=" << attempt.matchSet.rms << " max=" << attempt.matchSet.max
             << " valid=" << (attempt.valid ? 1 : 0) << "\n";
        writeRegistrationDebugLine(line.str());
    }
    return attempt;
}

}  // namespace velmora::registration
