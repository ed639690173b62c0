/*
 * Checks a registration by carrying a frame's stars through its map and seeing how well they meet
 * the reference's stars. Pairing comes first and yields one tally of per-cell counts and matched
 * pairs; the cell scoring, the held-out affine fits and the residual statistics all read that
 * tally and write their part of one result. The verdict rests on the cell scores, the number of
 * pairs and the held-out residual, while the sky residuals are only reported. The remaining
 * functions build the map from a stored record, drop stars that share a pixel with another list,
 * and word the outcome.
 */
#include "stacking/sky_alignment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "registration/warp_field.h"
#include "stacking/residual_grid.h"

namespace velmora::stacking {

namespace {

using stardetection::StarRecord;

constexpr double kPairRadius = 3.0;  // px: a star further off makes a visibly long one in the stack
constexpr double kTwinRadius = 1.5;  // px: the same pixel, allowing for centroid noise
constexpr std::uint64_t kColumns = 6;
constexpr std::uint64_t kRows = 4;
constexpr std::uint64_t kCells = kColumns * kRows;
constexpr std::uint64_t kPopulated = 3;     // stars both frames show in a cell
constexpr double kAlignedRate = 0.2;        // of them paired
constexpr double kAlignedShare = 0.6;       // of the stars, and of the cells, aligned
constexpr double kHeldOutLimit = 2.0;       // px
constexpr std::size_t kHeldOutMinimum = 4;  // pairs in each half

// Reference stars in buckets of the pairing radius, for nearest-star lookups.
class StarBuckets {
public:
    // Keeps a reference to the list, which must outlive this object. Stars with a non-finite
    // position are not indexed, yet the stored indices still count them, so a result can index the
    // caller's list directly.
    explicit StarBuckets(const std::vector<StarRecord>& stars) : stars_(stars) {
        for (std::size_t i = 0; i < stars.size(); ++i) {
            if (std::isfinite(stars[i].x) && std::isfinite(stars[i].y))
                buckets_[key(stars[i].x, stars[i].y)].push_back(i);
        }
    }

    // The nearest star within `radius` (at most kPairRadius), or npos.
    std::size_t nearest(double x, double y, double radius) const {
        // Must come before bucket(), where converting a NaN to an integer is undefined.
        if (!std::isfinite(x) || !std::isfinite(y)) return npos;
        std::size_t best = npos;
        // Starting at the radius with a strict comparison leaves out a star at exactly that
        // distance.
        double bestDistance = radius;
        const std::int64_t bx = bucket(x);
        const std::int64_t by = bucket(y);
        // The 3 x 3 neighbourhood is enough only because a bucket's side equals kPairRadius; a
        // larger radius could miss stars two buckets away.
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                const auto found = buckets_.find(pack(bx + dx, by + dy));
                if (found == buckets_.end()) continue;
                for (const std::size_t i : found->second) {
                    const double d = std::hypot(stars_[i].x - x, stars_[i].y - y);
                    // On equal distances the lower index wins, so the answer does not depend on
                    // the order the buckets are visited in.
                    if (d < bestDistance || (d == bestDistance && best != npos && i < best)) {
                        bestDistance = d;
                        best = i;
                    }
                }
            }
        }
        return best;
    }

    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

private:
    static std::int64_t bucket(double v) noexcept {
        // The clamp keeps the quotient within the integer's range. Floor, unlike truncation, keeps
        // buckets equally wide across zero: 7.5 falls in bucket 2 and -0.5 in bucket -1.
        return static_cast<std::int64_t>(std::floor(std::clamp(v, -1e12, 1e12) / kPairRadius));
    }
    static std::uint64_t pack(std::int64_t x, std::int64_t y) noexcept {
        // Only the low 32 bits of each index survive, so far-apart buckets may share a key. That
        // merely adds candidates, which nearest() drops by their true distance. Masking y stops a
        // negative index from overwriting the x half.
        return (static_cast<std::uint64_t>(x) << 32) ^ (static_cast<std::uint64_t>(y) & 0xffffffffULL);
    }
    static std::uint64_t key(double x, double y) noexcept { return pack(bucket(x), bucket(y)); }

    // Not owned; nearest() reads positions through it on every lookup.
    const std::vector<StarRecord>& stars_;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> buckets_;
};

// A matched pair in reference pixels: where the map put the frame star, and the reference star it
// met. The cell is the reference star's, not that of the mapped point.
struct Pair {
    double mappedX = 0.0;
    double mappedY = 0.0;
    double referenceX = 0.0;
    double referenceY = 0.0;
    std::uint64_t cell = 0;
};

// Counts per grid cell plus the pairs behind them. Frame stars count where they land and pairs
// count at their reference star, so a pair straddling a border touches two cells. Within a cell,
// paired never exceeds reference.
struct Tally {
    std::array<std::uint64_t, kCells> reference{};
    std::array<std::uint64_t, kCells> frame{};
    std::array<std::uint64_t, kCells> paired{};
    std::vector<Pair> pairs;
    std::uint64_t fixed = 0;
};

// The reference frame's size, split into the grid. Both sides must be positive, since cellOf()
// divides by them; checkSkyAlignment() ensures it.
struct Extent {
    double width;
    double height;
    bool contains(double x, double y) const noexcept { return x >= 0.0 && y >= 0.0 && x < width && y < height; }
    std::uint64_t cellOf(double x, double y) const noexcept {
        const auto axis = [](double v, double extent, std::uint64_t cells) {
            // With a width of 6000, x = 2500 gives 6 * 2500 / 6000 = 2.5, so column 2. The upper
            // clamp keeps a rounded-up value in the last cell.
            const double f = std::clamp(static_cast<double>(cells) * v / extent, 0.0, static_cast<double>(cells - 1));
            return static_cast<std::uint64_t>(f);
        };
        // Row-major numbering, which the other functions undo with / and % by kColumns: row 3,
        // column 2 is cell 20.
        return axis(y, height, kRows) * kColumns + axis(x, width, kColumns);
    }
};

// Pairs each mapped frame star with its nearest reference star within the
// radius, a reference star keeping the nearest frame star that chose it.
// Fixed detail is set aside, with its reference twin.
Tally pairStars(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame, const PointMap& map,
                const Extent& extent) {
    const StarBuckets buckets(reference);
    std::vector<bool> fixedReference(reference.size(), false);
    std::vector<std::size_t> choice(reference.size(), StarBuckets::npos);
    std::vector<double> choiceDistance(reference.size(), kPairRadius);
    std::vector<std::array<double, 2>> mapped(frame.size(), {0.0, 0.0});
    std::vector<bool> counted(frame.size(), false);
    Tally tally;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const StarRecord& star = frame[i];
        double x = 0.0;
        double y = 0.0;
        if (!std::isfinite(star.x) || !std::isfinite(star.y) || !map(star.x, star.y, x, y)) continue;
        if (!std::isfinite(x) || !std::isfinite(y) || !extent.contains(x, y)) continue;
        const std::size_t target = buckets.nearest(x, y, kPairRadius);
        const std::size_t twin = buckets.nearest(star.x, star.y, kTwinRadius);
        // Under a map close to the identity a real star's twin is also its target, so it stays.
        // With a 40 px shift, detail at (100, 100) in both frames maps to (140, 100), its twin is
        // no longer its target, and it is set aside.
        if (twin != StarBuckets::npos && twin != target) {
            fixedReference[twin] = true;
            ++tally.fixed;
            continue;
        }
        mapped[i] = {x, y};
        counted[i] = true;
        // The star is already counted, so one without a partner lowers its cell's paired rate.
        if (target == StarBuckets::npos) continue;
        const double d = std::hypot(reference[target].x - x, reference[target].y - y);
        // A frame star that loses its target is not offered its second nearest; it stays counted
        // but unpaired.
        if (choice[target] == StarBuckets::npos || d < choiceDistance[target]) {
            choice[target] = i;
            choiceDistance[target] = d;
        }
    }
    for (std::size_t i = 0; i < frame.size(); ++i) {
        if (counted[i]) ++tally.frame[extent.cellOf(mapped[i][0], mapped[i][1])];
    }
    for (std::size_t r = 0; r < reference.size(); ++r) {
        const StarRecord& star = reference[r];
        // Done after all frame stars are seen, because a reference star may be chosen by one frame
        // star before another marks it as fixed. Skipping it here discards that choice too.
        if (fixedReference[r] || !std::isfinite(star.x) || !std::isfinite(star.y) || !extent.contains(star.x, star.y)) {
            continue;
        }
        const std::uint64_t cell = extent.cellOf(star.x, star.y);
        ++tally.reference[cell];
        if (choice[r] == StarBuckets::npos) continue;
        ++tally.paired[cell];
        tally.pairs.push_back({mapped[choice[r]][0], mapped[choice[r]][1], star.x, star.y, cell});
    }
    return tally;
}

// The affine correction mapped -> reference fitted on one half of the pairs,
// measured on the other: RMS, or NaN when the half cannot be fitted.
double heldOutResidual(const std::vector<Pair>& pairs, std::uint64_t fitParity) {
    // Least-squares sums for x' = ax + by + c, and the same for y'. Both axes share one matrix
    // because they have the same inputs.
    std::array<std::array<double, 3>, 3> normal{};
    std::array<double, 3> rhsX{};
    std::array<double, 3> rhsY{};
    std::size_t fitted = 0;
    for (const Pair& p : pairs) {
        // Adjacent cells have opposite parity: cell 7 (row 1, column 1) is even and cell 8 (row 1,
        // column 2) is odd. Both halves therefore spread over the field.
        if ((p.cell / kColumns + p.cell % kColumns) % 2 != fitParity) continue;
        const std::array<double, 3> v{p.mappedX, p.mappedY, 1.0};
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t c = 0; c < 3; ++c) normal[r][c] += v[r] * v[c];
            rhsX[r] += v[r] * p.referenceX;
            rhsY[r] += v[r] * p.referenceY;
        }
        ++fitted;
    }
    // Three pairs would determine the affine exactly, whatever their errors; a fourth makes the
    // fit overdetermined.
    if (fitted < kHeldOutMinimum) return std::numeric_limits<double>::quiet_NaN();
    // Cramer's rule on the 3 x 3 normal equations.
    const auto det = [](const std::array<std::array<double, 3>, 3>& m) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det(normal);
    // Pairs on one line, or all at one point, leave the affine undetermined and the determinant at
    // or near zero.
    if (!std::isfinite(d) || std::fabs(d) < 1e-9) return std::numeric_limits<double>::quiet_NaN();
    const auto solve = [&](const std::array<double, 3>& rhs) {
        std::array<double, 3> out{};
        for (std::size_t c = 0; c < 3; ++c) {
            auto m = normal;
            for (std::size_t r = 0; r < 3; ++r) m[r][c] = rhs[r];
            out[c] = det(m) / d;
        }
        return out;
    };
    const std::array<double, 3> fx = solve(rhsX);
    const std::array<double, 3> fy = solve(rhsY);
    double sum = 0.0;
    std::size_t held = 0;
    for (const Pair& p : pairs) {
        if ((p.cell / kColumns + p.cell % kColumns) % 2 == fitParity) continue;
        const double ex = fx[0] * p.mappedX + fx[1] * p.mappedY + fx[2] - p.referenceX;
        const double ey = fy[0] * p.mappedX + fy[1] * p.mappedY + fy[2] - p.referenceY;
        sum += ex * ex + ey * ey;
        ++held;
    }
    if (held < kHeldOutMinimum) return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(sum / static_cast<double>(held));
}

// Share of the stars both frames show that lie in aligned cells; with no
// populated cell the frame as a whole is the one cell.
void scoreCells(const Tally& tally, SkyAlignment& result) {
    std::uint64_t shown = 0;
    std::uint64_t aligned = 0;
    // Of 20 shared stars 4 must pair; of 3, one is enough. The separate minimum of one keeps an
    // empty count from passing as 0 >= 0.
    const auto isAligned = [](std::uint64_t paired, std::uint64_t both) {
        return paired >= 1 && static_cast<double>(paired) >= kAlignedRate * static_cast<double>(both);
    };
    for (std::uint64_t c = 0; c < kCells; ++c) {
        // The smaller count is the most that could pair, so a reference showing 50 stars against
        // the frame's 5 is judged on 5.
        const std::uint64_t both = std::min(tally.reference[c], tally.frame[c]);
        if (both < kPopulated) continue;
        ++result.populatedCells;
        shown += both;
        if (!isAligned(tally.paired[c], both)) continue;
        ++result.alignedCells;
        aligned += both;
    }
    // Reads result.matches, so the caller must set it before this call. The early return also
    // avoids dividing by a zero star count below.
    if (result.populatedCells == 0) {
        std::uint64_t reference = 0;
        std::uint64_t frame = 0;
        for (std::uint64_t c = 0; c < kCells; ++c) {
            reference += tally.reference[c];
            frame += tally.frame[c];
        }
        result.alignedShare = isAligned(result.matches, std::min(reference, frame)) ? 1.0 : 0.0;
        return;
    }
    result.alignedShare = static_cast<double>(aligned) / static_cast<double>(shown);
}

// RMS of the sky pairs' residuals, and in the central box and outside it as
// the fit's own statistics split them, over the pairs inside the outlier
// bound: a nearest star within the pairing radius that is not the same star
// must not pass for distortion.
void skyResiduals(const std::vector<Pair>& pairs, SkyAlignment& result) {
    if (pairs.empty()) return;
    std::vector<double> distances;
    distances.reserve(pairs.size());
    for (const Pair& p : pairs) distances.push_back(std::hypot(p.mappedX - p.referenceX, p.mappedY - p.referenceY));
    // A copy, since nth_element reorders its input while distances must stay in step with pairs.
    std::vector<double> sorted = distances;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (double& d : sorted) d = std::fabs(d - median);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    // The spread is the median absolute deviation: a median of 0.4 px and a deviation of 0.1 px
    // give a bound of about 1.29 px. The tiny floor keeps the bound above the median when more
    // than half the distances are equal.
    const double bound = median + 8.895613311033612 * std::max(sorted[sorted.size() / 2], 1e-9);
    double sum[2] = {0.0, 0.0};
    std::uint64_t count[2] = {0, 0};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (distances[i] > bound) continue;
        const std::uint64_t column = pairs[i].cell % kColumns;
        const std::uint64_t row = pairs[i].cell / kColumns;
        // Columns 1 to 4 of rows 1 and 2, so 8 of the 24 cells.
        const bool central = column > 0 && column + 1 < kColumns && row > 0 && row + 1 < kRows;
        sum[central ? 0 : 1] += distances[i] * distances[i];
        ++count[central ? 0 : 1];
    }
    const auto rms = [](double s, std::uint64_t n) { return n == 0 ? 0.0 : std::sqrt(s / static_cast<double>(n)); };
    result.skyRms = rms(sum[0] + sum[1], count[0] + count[1]);
    result.skyCenterRms = rms(sum[0], count[0]);
    result.skyEdgeRms = rms(sum[1], count[1]);
}

}  // namespace

SkyAlignment checkSkyAlignment(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                               const PointMap& map, double referenceWidth, double referenceHeight) {
    SkyAlignment result;
    // The negated comparisons also reject NaN sizes. The result goes back with both checked and
    // passed false, which tells "not run" from "failed".
    if (!(referenceWidth > 0.0) || !(referenceHeight > 0.0) || reference.empty() || frame.empty()) return result;
    const Tally tally = pairStars(reference, frame, map, {referenceWidth, referenceHeight});
    result.checked = true;
    result.matches = tally.pairs.size();
    result.fixedStars = tally.fixed;
    scoreCells(tally, result);
    const double even = heldOutResidual(tally.pairs, 0);
    const double odd = heldOutResidual(tally.pairs, 1);
    // The worse of the two directions counts. If either fit is impossible the value stays 0, so
    // the limit below does not decide.
    if (std::isfinite(even) && std::isfinite(odd)) result.heldOutRms = std::max(even, odd);
    skyResiduals(tally.pairs, result);
    // Ten populated cells need 6 aligned. With none populated this is 0 >= 0 and holds, leaving
    // the decision to the whole-frame share.
    const bool spread =
        static_cast<double>(result.alignedCells) >= kAlignedShare * static_cast<double>(result.populatedCells);
    result.passed =
        result.matches >= 3 && spread && result.alignedShare >= kAlignedShare && result.heldOutRms <= kHeldOutLimit;
    return result;
}

std::vector<StarRecord> withoutSharedPixels(const std::vector<StarRecord>& stars,
                                            const std::vector<StarRecord>& other) {
    const StarBuckets buckets(other);
    std::vector<StarRecord> kept;
    for (const StarRecord& star : stars) {
        // A star with a non-finite position finds no neighbour and is therefore kept. The input
        // order is preserved.
        if (buckets.nearest(star.x, star.y, kTwinRadius) == StarBuckets::npos) kept.push_back(star);
    }
    return kept;
}

PointMap registrationPointMap(const Registration& record) {
    if (record.transformText.rfind("WFR1;", 0) == 0) {
        registration::WarpField field;
        const bool usable = registration::parseWarpField(record.transformText, field);
        // The field is captured by value, so the returned map does not depend on the record's
        // lifetime.
        return [usable, field](double x, double y, double& outX, double& outY) {
            return usable && registration::warpPoint(field, x, y, outX, outY);
        };
    }
    const Affine affine{record.a, record.b, record.c, record.d, record.dx, record.dy};
    ResidualGrid grid = parseResidualGrid(record.transformText);
    return [affine, grid = std::move(grid)](double x, double y, double& outX, double& outY) {
        // The grid is sampled at the frame point, before the affine, and its offset is added to
        // the affine's output in reference pixels.
        const auto [gx, gy] = sampleResidualGrid(grid, x, y);
        outX = affine[0] * x + affine[1] * y + affine[4] + gx;
        outY = affine[2] * x + affine[3] * y + affine[5] + gy;
        return std::isfinite(outX) && std::isfinite(outY);
    };
}

std::string describeSkyAlignment(const SkyAlignment& alignment) {
    char text[200];
    // The casts match %llu on platforms where the 64-bit type is unsigned long. Output beyond the
    // buffer would be cut off, still terminated.
    std::snprintf(text, sizeof text,
                  "stars align in %llu of %llu parts of the field (%.0f%% of the stars), held-out residual %.2f px",
                  static_cast<unsigned long long>(alignment.alignedCells),
                  static_cast<unsigned long long>(alignment.populatedCells), alignment.alignedShare * 100.0,
                  alignment.heldOutRms);
    return text;
}

}  // namespace velmora::stacking
