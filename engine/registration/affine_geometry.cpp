/*
 * Fits and checks six-number affine maps from frame star positions to reference positions. A
 * profile chosen by mode sets the search radius, caps and plausibility limits. A map comes exactly
 * from three pairs or by least squares from more, both through the same 3 x 3 elimination, and
 * isAffinePlausible judges it against the profile. collectNearestMatches turns a map into star
 * pairs, and clipMatchesByResidual drops the poor ones and renews the statistics. Two further
 * helpers thin star lists by image region or by mask. The functions keep no state between calls.
 */
#include "registration/affine_geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "registration/match_grid.h"
#include "registration/orderings.h"

namespace velmora::registration {
namespace {

// Limits for one mode. Each Expanded cap replaces its plain neighbour when the image info asks for
// an expanded search; the radius bounds are in pixels and the angle in degrees.
struct ProfileRow {
    double radiusFactor, radiusLo, radiusHi;
    double matchTolerance;
    std::uint64_t starCap, starCapExpanded;
    std::uint64_t candidateCap, candidateCapExpanded;
    double ratioLo, ratioHi, maxAngleDeg;
};

// The mode number is the index into this table, so reordering rows changes what existing callers
// get.
constexpr std::array<ProfileRow, 5> kProfileRows{{
    {1.0, 32.0, 16384.0, 6.0, 48, 48, 2600, 2600, 0.8, 1.25, 12.0},
    {1.0, 32.0, 16384.0, 6.0, 72, 96, 6000, 16000, 0.2, 5.0, 180.0},
    {0.35, 32.0, 4096.0, 8.0, 64, 96, 5000, 12000, 0.8, 1.25, 25.0},
    {0.2, 32.0, 1024.0, 8.0, 64, 64, 5000, 5000, 0.85, 1.15, 20.0},
    {1.0, 64.0, 131072.0, 8.0, 80, 112, 9000, 24000, 0.1, 10.0, 180.0},
}};

constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;

bool validPair(const StarMatch& pair, const std::vector<StarRecord>& reference,
               const std::vector<StarRecord>& frame) noexcept {
    return pair.referenceIndex < reference.size() && pair.frameIndex < frame.size();
}

// Residual of one pair under the transform; NaN for a pair outside the lists.
double pairResidual(const StarMatch& pair, const std::vector<StarRecord>& reference,
                    const std::vector<StarRecord>& frame, const Affine& affine) noexcept {
    // NaN marks the bad pair without stopping the caller's loop, and it fails the threshold test
    // in clipMatchesByResidual.
    if (!validPair(pair, reference, frame)) return std::numeric_limits<double>::quiet_NaN();
    const StarRecord& f = frame[pair.frameIndex];
    const StarRecord& r = reference[pair.referenceIndex];
    const Point2 p = applyAffine(affine, f.x, f.y);
    return residualLength(r.x - p.x, r.y - p.y);
}

bool allFinite(const Affine& affine) noexcept {
    return std::all_of(affine.begin(), affine.end(), [](double v) { return std::isfinite(v); });
}

// Cell of the 5 x 5 balance grid along one axis; NaN and negatives go to 0.
int balanceCell(double value, double extent) noexcept {
    const double q = 5.0 * value / extent;
    if (!(q >= 0.0)) return 0;
    // Tested before the cast, because converting a huge or infinite double to int is undefined.
    // With an extent of 1000, a value of 450 gives 2.25 and cell 2, and anything from 800 up lands
    // in cell 4.
    if (q >= 4.0) return 4;
    return static_cast<int>(q);
}

}  // namespace

// An explicit positive radius wins and bypasses both bounds. Otherwise the image diagonal is
// scaled and clamped: 6000 x 4000 has a diagonal of about 7211, so factor 0.35 gives about 2524,
// while factor 0.2 gives 1442 and is cut to 1024 by that row's upper bound.
double profileSearchRadius(const RegistrationImageInfo& info, double factor, double lo, double hi) noexcept {
    if (std::isfinite(info.explicitRadius) && info.explicitRadius > 0.0) return info.explicitRadius;
    const double d =
        std::hypot(static_cast<double>(info.width), static_cast<double>(info.height)) * factor;
    if (d > hi) return hi;
    if (d < lo) return lo;
    return d;
}

RegistrationProfile makeRegistrationProfile(std::uint32_t mode, const RegistrationImageInfo& info) noexcept {
    RegistrationProfile profile;
    // An unknown mode returns the default-constructed profile, with nothing taken from info.
    if (mode >= kProfileRows.size()) return profile;
    const ProfileRow& row = kProfileRows[mode];
    profile.searchRadius = profileSearchRadius(info, row.radiusFactor, row.radiusLo, row.radiusHi);
    profile.matchTolerance = row.matchTolerance;
    profile.starCap = info.expanded ? row.starCapExpanded : row.starCap;
    profile.candidateCap = info.expanded ? row.candidateCapExpanded : row.candidateCap;
    profile.ratioLo = row.ratioLo;
    profile.ratioHi = row.ratioHi;
    profile.maxAngleDeg = row.maxAngleDeg;
    profile.cancel = info.cancel;
    return profile;
}

// Element order throughout is a, b, c, d, tx, ty: x' = m[0] x + m[1] y + m[4] and y' = m[2] x +
// m[3] y + m[5].
void makeIdentityAffine(Affine& out) noexcept { out = {1.0, 0.0, 0.0, 1.0, 0.0, 0.0}; }

bool isAffinePlausible(const Affine& m, const RegistrationProfile& profile) noexcept {
    const double det = m[0] * m[3] - m[1] * m[2];
    // A positive determinant rules out mirrored and collapsed maps, and makes the square root
    // below valid.
    if (!std::isfinite(det) || det <= 0.0) return false;
    const double s = std::sqrt(det);
    const double sx = std::hypot(m[0], m[2]);
    const double sy = std::hypot(m[1], m[3]);
    for (const double v : {s, sx, sy}) {
        // Mean scale and both column lengths must lie strictly inside the range. The negated form
        // also refuses NaN, as do the tests below.
        if (!(v > profile.ratioLo && v < profile.ratioHi)) return false;
    }
    // This is the absolute cosine of the angle between the two column vectors, so a limit of 0.1
    // allows the axes to leave a right angle by about 5.7 degrees. The floor on the divisor guards
    // against division by zero.
    const double skew = std::abs(m[0] * m[1] + m[2] * m[3]) / std::max(sx * sy, 1e-12);
    if (!(skew < 0.1)) return false;
    if (!(std::abs(std::atan2(m[2], m[0]) * kRadToDeg) <= profile.maxAngleDeg)) return false;
    // The shift is that of the frame's origin, so rotation about another point adds to it. A
    // search radius of 1000 allows 1500 pixels along each axis.
    const double shiftLimit = 1.5 * profile.searchRadius;
    return std::abs(m[4]) <= shiftLimit && std::abs(m[5]) <= shiftLimit;
}

// Gauss-Jordan elimination with row pivoting on a 3 x 4 augmented matrix. The matrix is destroyed
// in the process, and out is written only on success.
bool solveLinear3(std::array<std::array<double, 4>, 3>& m, std::array<double, 3>& out) noexcept {
    for (std::size_t k = 0; k < 3; ++k) {
        std::size_t pivot = k;
        double best = std::abs(m[k][k]);
        for (std::size_t r = k + 1; r < 3; ++r) {
            if (std::abs(m[r][k]) > best) {
                best = std::abs(m[r][k]);
                pivot = r;
            }
        }
        if (!(best >= 1e-10)) return false;  // also refuses a NaN pivot
        std::swap(m[k], m[pivot]);
        // Copied first, because the loop below overwrites m[k][k] with 1 and would divide the
        // remaining columns by that. The factor further down is copied for the same reason.
        const double p = m[k][k];
        for (std::size_t c = 0; c < 4; ++c) m[k][c] /= p;
        for (std::size_t r = 0; r < 3; ++r) {
            if (r == k) continue;
            const double factor = m[r][k];
            for (std::size_t c = 0; c < 4; ++c) m[r][c] -= factor * m[k][c];
        }
    }
    for (std::size_t r = 0; r < 3; ++r) out[r] = m[r][3];
    return true;
}

// Solves for the map that carries three frame stars exactly onto their reference stars. Frame
// stars on one line, or two at the same position, leave the system singular and give false.
bool affineFromThreePairs(const StarRecord& frame0, const StarRecord& frame1, const StarRecord& frame2,
                          const StarRecord& reference0, const StarRecord& reference1,
                          const StarRecord& reference2, Affine& out) noexcept {
    const std::array<const StarRecord*, 3> f{&frame0, &frame1, &frame2};
    const std::array<const StarRecord*, 3> r{&reference0, &reference1, &reference2};
    std::array<std::array<double, 4>, 3> mx{};
    std::array<std::array<double, 4>, 3> my{};
    for (std::size_t i = 0; i < 3; ++i) {
        mx[i] = {f[i]->x, f[i]->y, 1.0, r[i]->x};
        my[i] = {f[i]->x, f[i]->y, 1.0, r[i]->y};
    }
    std::array<double, 3> abt{};
    std::array<double, 3> cdt{};
    // Both systems have the same left side, but each needs its own copy because solveLinear3
    // overwrites its input.
    if (!solveLinear3(mx, abt) || !solveLinear3(my, cdt)) return false;
    // Each solution arrives as two coefficients and a shift, so the shifts move to the end to
    // match the Affine order. On a false return out may already hold non-finite values; read it
    // only after true.
    out = {abt[0], abt[1], cdt[0], cdt[1], abt[2], cdt[2]};
    return allFinite(out);
}

// Least squares through the normal equations, with equal weight for each pair. The x and y rows of
// the map separate into two 3 x 3 systems that share the frame sums and differ in the right-hand
// column.
bool fitAffineLeastSquares(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                           const std::vector<StarMatch>& pairs, Affine& out) noexcept {
    if (pairs.size() < 3) return false;
    double sxx = 0, sxy = 0, sx = 0, syy = 0, sy = 0, n = 0;
    double sXx = 0, sXy = 0, sX = 0, sYx = 0, sYy = 0, sY = 0;
    for (const StarMatch& pair : pairs) {
        // One index outside its list fails the whole fit, unlike the residual helpers, which carry
        // on with NaN.
        if (!validPair(pair, reference, frame)) return false;
        const double x = frame[pair.frameIndex].x;
        const double y = frame[pair.frameIndex].y;
        const double X = reference[pair.referenceIndex].x;
        const double Y = reference[pair.referenceIndex].y;
        sxx += x * x;
        sxy += x * y;
        sx += x;
        syy += y * y;
        sy += y;
        n += 1.0;
        sXx += X * x;
        sXy += X * y;
        sX += X;
        sYx += Y * x;
        sYy += Y * y;
        sY += Y;
    }
    std::array<std::array<double, 4>, 3> mx{{{sxx, sxy, sx, sXx}, {sxy, syy, sy, sXy}, {sx, sy, n, sX}}};
    std::array<std::array<double, 4>, 3> my{{{sxx, sxy, sx, sYx}, {sxy, syy, sy, sYy}, {sx, sy, n, sY}}};
    std::array<double, 3> abt{};
    std::array<double, 3> cdt{};
    if (!solveLinear3(mx, abt) || !solveLinear3(my, cdt)) return false;
    out = {abt[0], abt[1], cdt[0], cdt[1], abt[2], cdt[2]};
    return allFinite(out);
}

// Takes its argument by value because nth_element reorders it. An even count averages the two
// middle values: for {4, 1, 3, 2} the upper one is 3, the largest value left of it is 2, and the
// result is 2.5.
double medianOfValues(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const std::size_t mid = values.size() / 2;
    const auto midIt = values.begin() + static_cast<std::ptrdiff_t>(mid);
    std::nth_element(values.begin(), midIt, values.end(), residualBefore);
    const double upper = *midIt;
    if (values.size() % 2 == 1) return upper;
    const double lower = *std::max_element(values.begin(), midIt, residualBefore);
    return 0.5 * (lower + upper);
}

// Residuals are gathered in pair order, with NaN kept for a pair outside the lists, and handed to
// setMatchStatistics.
void computeMatchStatistics(MatchSet& set, const std::vector<StarRecord>& reference,
                            const std::vector<StarRecord>& frame, const Affine& affine) {
    std::vector<double> residuals;
    residuals.reserve(set.pairs.size());
    for (const StarMatch& pair : set.pairs) residuals.push_back(pairResidual(pair, reference, frame, affine));
    setMatchStatistics(set, std::move(residuals));
}

// The grid is built over the reference stars, and the frame positions are matched on it under the
// map. The same limit goes to both lists, and the grid and scratch buffer last for this call
// alone.
MatchSet collectNearestMatches(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                               const Affine& affine, double radius, std::uint64_t limit) {
    if (reference.empty() || frame.empty()) return MatchSet{};
    const ReferenceGrid grid = buildReferenceGrid(reference, radius, limit, GridUse::once);
    std::vector<std::uint8_t> used;
    return matchOnGrid(grid, starPositions(frame, limit), affine, used);
}

MatchSet clipMatchesByResidual(const MatchSet& set, const std::vector<StarRecord>& reference,
                               const std::vector<StarRecord>& frame, const Affine& affine, double maxResidual) {
    MatchSet kept;
    for (const StarMatch& pair : set.pairs) {
        const double r = pairResidual(pair, reference, frame, affine);
        if (r <= maxResidual) kept.pairs.push_back(pair);  // false for NaN
    }
    // The statistics describe the surviving pairs under the same map. Nothing is refitted here, so
    // a caller wanting a better map must fit the kept pairs itself.
    computeMatchStatistics(kept, reference, frame, affine);
    return kept;
}

// Walks the list in input order, so earlier stars win the places; order the list by preference
// beforehand. The 25 cells take at most 180 stars each, hence at most 4500 in total, and a crowded
// list can return fewer than cap.
std::vector<StarRecord> selectBalancedStars(const std::vector<StarRecord>& stars, std::uint64_t cap) {
    std::vector<StarRecord> selected;
    const std::uint64_t n = std::min<std::uint64_t>(cap, stars.size());
    if (n == 0) return selected;
    double width = 1.0;
    double height = 1.0;
    for (const StarRecord& star : stars) {
        // The extent comes from the stars, not the image size. Starting at 1 keeps the later
        // division away from zero.
        width = std::max(width, star.x + 1.0);  // std::max keeps the first on NaN
        height = std::max(height, star.y + 1.0);
    }
    std::array<std::uint32_t, 25> counts{};
    selected.reserve(static_cast<std::size_t>(n));
    for (const StarRecord& star : stars) {
        const int cell = balanceCell(star.y, height) * 5 + balanceCell(star.x, width);
        std::uint32_t& count = counts[static_cast<std::size_t>(cell)];
        // A full cell skips this star but the walk goes on, leaving room for later stars in other
        // regions.
        if (count >= 180) continue;
        ++count;
        selected.push_back(star);
        if (selected.size() >= n) break;
    }
    return selected;
}

std::vector<StarRecord> filterStarsByMask(const std::vector<StarRecord>& stars,
                                          const std::vector<std::uint8_t>& mask, std::uint64_t width,
                                          std::uint64_t height) {
    if (mask.empty()) return stars;
    std::vector<StarRecord> kept;
    // A mask of the wrong size keeps no stars, whereas an empty one keeps them all. The division
    // comes before the product so that width * height cannot wrap around and match by accident.
    if (width == 0 || height == 0 || height > mask.size() / width || mask.size() != width * height) return kept;
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    for (const StarRecord& star : stars) {
        if (!std::isfinite(star.x) || !std::isfinite(star.y)) continue;
        const double column = std::round(star.x);
        const double row = std::round(star.y);
        // Range is checked on doubles before the casts, since converting an out-of-range value is
        // undefined. With a width of 100, x = 99.4 rounds to column 99 and stays, while 99.5
        // rounds to 100 and is dropped.
        if (column < 0.0 || column >= w || row < 0.0 || row >= h) continue;
        const std::uint64_t index = static_cast<std::uint64_t>(row) * width + static_cast<std::uint64_t>(column);
        if (mask[static_cast<std::size_t>(index)] >= 64) kept.push_back(star);
    }
    return kept;
}

}  // namespace velmora::registration
