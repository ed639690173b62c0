/*
 * Measures how well a transform carries one star list onto another and decides whether one
 * measurement may replace another. verifyRegistrationOnStars matches the stars twice, shifting the
 * affine in between, and turns the final distances into statistics; acceptRegistration compares
 * two such results and copyCheckToRegistration moves one into a Light's record. The remaining
 * functions compose affines, bound their displacement and build the star catalog for the
 * wide-field solver. The code keeps no state between calls.
 */
#include "stacking/registration_checks.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "stacking/frame_statistics.h"

namespace velmora::stacking {

namespace {

using stardetection::StarRecord;

// The statistics stay at their defaults and only the affine is filled in; after the second
// matching that is the shifted one.
RegistrationCheck earlyFailure(const Affine& affine) {
    RegistrationCheck check;
    check.affine = affine;
    return check;
}

// Value at index min(floor((n - 1) * fraction), n - 1) of ascending values.
double percentile(const std::vector<double>& sorted, double fraction) noexcept {
    // There is no interpolation: for 11 values and 0.95, floor(9.5) = 9 picks the tenth. The list
    // must not be empty, since size() - 1 would wrap around.
    const double position = std::floor(static_cast<double>(sorted.size() - 1) * fraction);
    const std::size_t index = std::min(static_cast<std::size_t>(position), sorted.size() - 1);
    return sorted[index];
}

// A count of 0 gives 0, so an edgeRms of 0 can simply mean that no match lay outside the center;
// acceptRegistration allows for this.
double rootMeanSquare(double sumSquares, std::uint64_t count) noexcept {
    return count == 0 ? 0.0 : std::sqrt(sumSquares / static_cast<double>(count));
}

// Cell index along one axis: min(floor(cells * v / extent), cells - 1), with
// the fraction clamped first so that no out-of-range value is converted.
std::uint64_t cellOf(double v, double extent, std::uint64_t cells) noexcept {
    const double f = std::clamp(static_cast<double>(cells) * v / extent, 0.0, static_cast<double>(cells - 1));
    return static_cast<std::uint64_t>(f);  // NaN never reaches here: callers pass finite stars
}

}  // namespace

RegistrationCheck verifyRegistrationOnStars(const std::vector<StarRecord>& reference,
                                            const std::vector<StarRecord>& source, const Affine& affine,
                                            const ResidualGrid* grid) {
    if (reference.empty() || source.empty()) return earlyFailure(affine);

    const std::uint64_t smaller = std::min(reference.size(), source.size());
    // 400 stars ask for 10 matches, 200 give 5 and are raised to 8, 2000 give 50 and are capped at
    // 24. Fewer than 8 stars on one side therefore cannot pass.
    const std::uint64_t required = std::clamp<std::uint64_t>(smaller / 40, 8, 24);

    // The wide first search tolerates a shifted transform; the second, with 3.5, runs after the
    // shift is removed and supplies the statistics.
    const std::vector<TransformMatch> first = matchStarsUnderTransform(reference, source, affine, grid, 10.0);
    if (first.size() < required) return earlyFailure(affine);
    std::vector<double> deltasX;
    std::vector<double> deltasY;
    for (const TransformMatch& m : first) {
        deltasX.push_back(reference[static_cast<std::size_t>(m.referenceIndex)].x - m.predictedX);
        deltasY.push_back(reference[static_cast<std::size_t>(m.referenceIndex)].y - m.predictedY);
    }
    Affine refined = affine;
    // Only the translation is corrected. The median keeps a few wrong pairs from pulling it:
    // offsets of 0.4, 0.5 and 6 shift by 0.5.
    refined[4] += medianOfDoubles(std::move(deltasX));
    refined[5] += medianOfDoubles(std::move(deltasY));

    const std::vector<TransformMatch> second = matchStarsUnderTransform(reference, source, refined, grid, 3.5);
    if (second.size() < required) return earlyFailure(refined);

    // The extent comes from the farthest source stars, not the frame size, and starts at 1 so that
    // cellOf never divides by 0.
    double extentX = 1.0;
    double extentY = 1.0;
    for (const StarRecord& s : source) {
        if (std::isfinite(s.x)) extentX = std::max(extentX, s.x);
        if (std::isfinite(s.y)) extentY = std::max(extentY, s.y);
    }

    const std::uint64_t n = second.size();
    std::vector<double> distances;
    distances.reserve(static_cast<std::size_t>(n));
    std::set<std::uint64_t> cells;
    double sumSquares = 0.0;
    double centerSquares = 0.0;
    double edgeSquares = 0.0;
    std::uint64_t centerCount = 0;
    std::uint64_t edgeCount = 0;
    for (const TransformMatch& m : second) {
        const StarRecord& s = source[static_cast<std::size_t>(m.sourceIndex)];
        const double d = m.distance;
        distances.push_back(d);
        sumSquares += d * d;
        const bool central =
            0.2 * extentX <= s.x && s.x <= 0.8 * extentX && 0.2 * extentY <= s.y && s.y <= 0.8 * extentY;
        if (central) {
            centerSquares += d * d;
            ++centerCount;
        } else {
            edgeSquares += d * d;
            ++edgeCount;
        }
        // Row times 6 plus column gives each cell its own number from 0 to 23: x = 2500 of 6000 is
        // column 2, y = 3000 of 4000 is row 3, so the cell is 20.
        cells.insert(cellOf(s.y, extentY, 4) * 6 + cellOf(s.x, extentX, 6));
    }

    RegistrationCheck check;
    check.affine = refined;
    check.matches = n;
    check.occupiedCells = cells.size();
    check.matchFraction = static_cast<double>(n) / static_cast<double>(std::max<std::uint64_t>(smaller, 1));
    check.rmsResidual = rootMeanSquare(sumSquares, n);
    check.medianResidual = medianOfDoubles(distances);
    std::vector<double> sorted = distances;
    std::sort(sorted.begin(), sorted.end());
    check.p90Residual = percentile(sorted, 0.9);
    check.p95Residual = percentile(sorted, 0.95);
    check.p99Residual = percentile(sorted, 0.99);
    check.maxResidual = sorted.back();
    std::vector<double> deviations;
    for (double d : distances) deviations.push_back(std::fabs(d - check.medianResidual));
    // With a median of 0.5 and a median deviation of 0.1 the bound is about 1.39, so a residual of
    // 2.0 is left out of the robust maximum. The tiny floor keeps the bound just above the median
    // when most distances are equal.
    const double bound = check.medianResidual + 8.895613311033612 * std::max(medianOfDoubles(deviations), 1e-9);
    check.robustMaxResidual = 0.0;
    for (double d : distances) {
        if (d <= bound) check.robustMaxResidual = std::max(check.robustMaxResidual, d);
    }
    check.centerRms = rootMeanSquare(centerSquares, centerCount);
    check.edgeRms = rootMeanSquare(edgeSquares, edgeCount);
    // The cell count rejects a fit whose matches crowd into one part of the frame, however small
    // its residual.
    check.passed = check.rmsResidual <= 2.5 && check.occupiedCells >= 4;
    return check;
}

bool acceptRegistration(const RegistrationCheck& candidate, const RegistrationCheck& current, double rmsFactor) {
    if (!candidate.passed) return false;
    if (!current.passed) return true;
    // The edge is tested first and only where the current result has edge matches, so a better
    // overall RMS cannot buy a worse border.
    if (current.edgeRms > 0.0 && candidate.edgeRms > 1.01 * current.edgeRms) return false;
    // Small losses are allowed: 95 matches may replace 100, and one occupied cell may be lost. For
    // the robust maximum the larger allowance counts: 1.0 may rise to 1.1, and 4.0 to 4.2.
    return candidate.matches * 100 >= current.matches * 95 && candidate.occupiedCells + 1 >= current.occupiedCells &&
           candidate.rmsResidual <= rmsFactor * current.rmsResidual &&
           candidate.p95Residual <= 1.01 * current.p95Residual &&
           candidate.p99Residual <= 1.01 * current.p99Residual &&
           candidate.robustMaxResidual <=
               std::max(current.robustMaxResidual + 0.1, 1.05 * current.robustMaxResidual);
}

// Copies statistics only. The affine, star counts, mode and valid flag are the caller's to set, as
// solveOnSkyAlone does.
void copyCheckToRegistration(Registration& registration, const RegistrationCheck& check) {
    registration.matches = check.matches;
    registration.matchFraction = check.matchFraction;
    registration.rmsResidual = check.rmsResidual;
    registration.medianResidual = check.medianResidual;
    registration.p90Residual = check.p90Residual;
    registration.p95Residual = check.p95Residual;
    registration.p99Residual = check.p99Residual;
    registration.maxResidual = check.maxResidual;
    registration.robustMaxResidual = check.robustMaxResidual;
    registration.centerRms = check.centerRms;
    registration.edgeRms = check.edgeRms;
    registration.occupiedCells = check.occupiedCells;
}

// The result applies b first and then a, so the order matters: a doubling after a shift of 3
// shifts by 6, the reverse by 3.
Affine composeAffine(const Affine& a, const Affine& b) noexcept {
    return {a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],        a[2] * b[0] + a[3] * b[2],
            a[2] * b[1] + a[3] * b[3],        a[0] * b[4] + a[1] * b[5] + a[4], a[2] * b[4] + a[3] * b[5] + a[5]};
}

// The displacement of an affine map is largest at a corner of the rectangle, so the result bounds
// the shift of every point in the frame. A pure shift of (3, 4) gives 5.
double maxAffineDisplacement(const Affine& affine, double width, double height) noexcept {
    const double points[5][2] = {{0.0, 0.0}, {width, 0.0}, {0.0, height}, {width, height}, {width / 2.0, height / 2.0}};
    double largest = 0.0;
    for (const auto& p : points) {
        const double mx = affine[0] * p[0] + affine[1] * p[1] + affine[4];
        const double my = affine[2] * p[0] + affine[3] * p[1] + affine[5];
        largest = std::max(largest, std::hypot(mx - p[0], my - p[1]));
    }
    return largest;
}

registration::ProjectiveCatalog buildWideFieldCatalog(const std::vector<StarRecord>& stars, std::uint64_t width,
                                                      std::uint64_t height) {
    if (width == 0 || height == 0) {
        throw std::invalid_argument("A star catalog needs a frame of positive width and height.");
    }
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    // A frame of 12288 by 8192 is halved; one of 3000 by 2000 keeps its size, as the scale is
    // capped at 1.
    const double scale = std::min(6144.0 / std::max(w, h), 1.0);
    // At most 6144 (or the size itself when that is smaller) on a side.
    registration::ProjectiveCatalog catalog = registration::scaledCatalogFrame(width, height, scale);
    registration::appendScaledStars(catalog, stars, std::uint64_t{1} << 62, [](const StarRecord& star) {
        const auto usable = [](double v) { return std::isfinite(v) && v > 0.0; };
        // The first finite, positive value in this order is used, so a star without a usable snr
        // falls back to its peak and does not drop out; if nothing is positive the value is 0.
        return usable(star.snr)          ? star.snr
               : usable(star.peak)       ? star.peak
               : usable(star.confidence) ? star.confidence
                                         : (star.flux > 0.0 ? star.flux : 0.0);
    });
    return catalog;
}

}  // namespace velmora::stacking
