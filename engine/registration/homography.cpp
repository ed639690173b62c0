/*
 * Fits, applies and combines 3 x 3 plane mappings and measures how well they hold. The affine and
 * projective fits share one path: normalise both point lists, sum the normal equations, solve them
 * by elimination and undo the normalisation, whereas the similarity has a closed form.
 * fitProjectiveModel reaches all three through fitModel, first on random minimal samples and then
 * on the inliers of the best sample. Failure travels upwards as a false return, so a result has to
 * be checked before its output is read. The percentile, residual and hull functions work on their
 * arguments alone.
 */
#include "registration/homography.h"

#include <algorithm>
#include <cmath>

#include "registration/orderings.h"

namespace velmora::registration {

namespace {

bool allFinite(const Homography& h) noexcept {
    return std::all_of(h.begin(), h.end(), [](double v) { return std::isfinite(v); });
}

// Gauss-Jordan on an N x (N + 1) augmented matrix.
template <std::size_t N>
bool gaussJordan(std::array<std::array<double, N + 1>, N>& m, std::array<double, N>& out) noexcept {
    // After step c, columns 0 to c are those of the identity matrix, so no back substitution is
    // needed at the end.
    for (std::size_t c = 0; c < N; ++c) {
        std::size_t pivotRow = c;
        double pivotMagnitude = std::fabs(m[c][c]);
        // Taking the largest entry left in the column as pivot keeps the factors small and limits
        // rounding error.
        for (std::size_t r = c + 1; r < N; ++r) {
            const double magnitude = std::fabs(m[r][c]);
            if (magnitude > pivotMagnitude) {
                pivotMagnitude = magnitude;
                pivotRow = r;
            }
        }
        // The limit is absolute and so depends on the scale of the matrix. The fits in this file
        // pass sums over normalised points, which keeps the entries at a moderate size.
        if (!std::isfinite(pivotMagnitude) || pivotMagnitude < 1e-12) return false;
        if (pivotRow != c) std::swap(m[pivotRow], m[c]);
        // Copied first, because the loop overwrites m[c][c] at its first step. Columns left of c
        // are already zero in this row.
        const double pivot = m[c][c];
        for (std::size_t k = c; k <= N; ++k) m[c][k] /= pivot;
        for (std::size_t r = 0; r < N; ++r) {
            if (r == c) continue;
            const double factor = m[r][c];
            if (factor == 0.0) continue;
            for (std::size_t k = c; k <= N; ++k) m[r][k] -= factor * m[c][k];
        }
    }
    for (std::size_t r = 0; r < N; ++r) {
        out[r] = m[r][N];
        // Catches NaN or infinity that came in through an entry the pivot test did not look at.
        if (!std::isfinite(out[r])) return false;
    }
    return true;
}

bool normalizeAll(const Homography& t, const std::vector<PointD>& points, std::vector<PointD>& out) {
    out.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!applyHomography(t, points[i], out[i])) return false;
    }
    return true;
}

// Source and target in Hartley-normalised coordinates, with the transforms
// that took them there.
struct NormalizedPairs {
    // ts belongs to the source list and td to the target list; denormalize needs both to get back
    // to the callers' coordinates.
    Homography ts{};
    Homography td{};
    std::vector<PointD> src;
    std::vector<PointD> dst;
};

// False for lists of unequal length or shorter than `least`, when a point
// does not map or when memory runs out.
bool normalizePairs(const std::vector<PointD>& source, const std::vector<PointD>& target, std::size_t least,
                    NormalizedPairs& out) noexcept {
    if (source.size() != target.size() || source.size() < least) return false;
    out.ts = normalizePointsHartley(source);
    out.td = normalizePointsHartley(target);
    // The vectors may throw while they grow, and an exception leaving a noexcept function would
    // end the program.
    try {
        return normalizeAll(out.ts, source, out.src) && normalizeAll(out.td, target, out.dst);
    } catch (...) {
        return false;  // allocation failure
    }
}

// Td^-1 * Hn * Ts, scaled so that h8 is 1.
bool denormalize(const Homography& hn, const Homography& ts, const Homography& td, Homography& out) noexcept {
    Homography tdInverse{};
    if (!invertHomography(td, tdInverse)) return false;
    // The fit relates normalised points, Hn * Ts * p = Td * q, so q = Td^-1 * Hn * Ts * p. The
    // rightmost factor acts first.
    Homography h = multiplyHomography(multiplyHomography(tdInverse, hn), ts);
    const double scale = h[8];
    // h8 is the w of the origin. When it is nearly zero the origin maps to infinity, and no
    // scaling can bring h8 to 1.
    if (!std::isfinite(scale) || std::fabs(scale) < 1e-18) return false;
    for (double& v : h) v /= scale;
    if (!allFinite(h)) return false;
    out = h;
    return true;
}

}  // namespace

const char* modelTypeName(ModelType type) noexcept {
    switch (type) {
        case ModelType::similarity: return "similarity";
        case ModelType::affine: return "affine";
        case ModelType::projective: return "projective";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return "projective";
}

// Each pair gives two equations, and the models have 4, 6 and 8 unknowns, hence 2, 3 and 4 pairs.
std::uint64_t minimalPairs(ModelType type) noexcept {
    switch (type) {
        case ModelType::similarity: return 2;
        case ModelType::affine: return 3;
        case ModelType::projective: return 4;
    }
    return 4;
}

// The product maps a point through b first and then through a, so the argument order matters.
Homography multiplyHomography(const Homography& a, const Homography& b) noexcept {
    Homography r{};
    for (std::size_t row = 0; row < 3; ++row) {
        for (std::size_t col = 0; col < 3; ++col) {
            double sum = 0.0;
            for (std::size_t k = 0; k < 3; ++k) sum += a[row * 3 + k] * b[k * 3 + col];
            r[row * 3 + col] = sum;
        }
    }
    return r;
}

bool invertHomography(const Homography& h, Homography& out) noexcept {
    // Expansion along the first row. Regrouping the terms could change the last bits of every
    // inverse.
    const double det =
        h[1] * (h[6] * h[5] - h[8] * h[3]) + h[0] * (h[8] * h[4] - h[7] * h[5]) + h[2] * (h[7] * h[3] - h[6] * h[4]);
    if (!std::isfinite(det) || std::fabs(det) < 1e-18) return false;
    // The whole list is evaluated before the assignment, so out may be the same object as h.
    out = {(h[4] * h[8] - h[5] * h[7]) / det, (h[2] * h[7] - h[1] * h[8]) / det, (h[1] * h[5] - h[2] * h[4]) / det,
           (h[5] * h[6] - h[3] * h[8]) / det, (h[0] * h[8] - h[2] * h[6]) / det, (h[2] * h[3] - h[0] * h[5]) / det,
           (h[3] * h[7] - h[4] * h[6]) / det, (h[1] * h[6] - h[0] * h[7]) / det, (h[0] * h[4] - h[1] * h[3]) / det};
    return true;
}

// Divides by w after the linear part. With h6 = 0.001 and the rest as in the identity, (100, 0)
// has w = 1.1 and lands at u = 90.9. A negative w is accepted; only values close to zero, where
// the point runs off to infinity, are refused.
bool applyHomography(const Homography& h, PointD p, PointD& out) noexcept {
    const double w = h[6] * p.x + h[7] * p.y + h[8];
    if (!std::isfinite(w) || std::fabs(w) < 1e-12) return false;
    const double u = (h[0] * p.x + h[1] * p.y + h[2]) / w;
    const double v = (h[3] * p.x + h[4] * p.y + h[5]) / w;
    if (!std::isfinite(u) || !std::isfinite(v)) return false;
    out = {u, v};
    return true;
}

// Computes the transform without applying it. For (0, 0) and (2, 0) the centroid is (1, 0) and the
// mean distance 1, so s is 1.414 and the points would go to -1.414 and 1.414 on the x axis. An
// empty list gives the identity.
Homography normalizePointsHartley(const std::vector<PointD>& points) noexcept {
    if (points.empty()) return kIdentityHomography;
    const auto n = static_cast<double>(points.size());
    double cx = 0.0;
    double cy = 0.0;
    for (const PointD& p : points) {
        cx += p.x;
        cy += p.y;
    }
    cx /= n;
    cy /= n;
    double meanDistance = 0.0;
    for (const PointD& p : points) meanDistance += std::hypot(p.x - cx, p.y - cy);
    meanDistance /= n;
    // Coinciding points have no spread to scale by, so they are only shifted.
    const double s = meanDistance > 1e-12 ? std::sqrt(2.0) / meanDistance : 1.0;
    return {s, 0.0, -s * cx, 0.0, s, -s * cy, 0.0, 0.0, 1.0};
}

// Closed-form least squares for rotation, uniform scale and shift, where a is scale times cosine
// and b is scale times sine. For (0, 0), (1, 0) going to (0, 0), (0, 2) the sums are s = 0.5, a =
// 0 and b = 1, which gives a = 0 and b = 2: a quarter turn that doubles lengths. Mirrored mappings
// cannot be expressed.
bool fitSimilarityLeastSquares(const std::vector<PointD>& source, const std::vector<PointD>& target,
                               Homography& out) noexcept {
    if (source.size() != target.size() || source.size() < 2) return false;
    const auto n = static_cast<double>(source.size());
    double mx = 0.0, my = 0.0, nx = 0.0, ny = 0.0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        mx += source[i].x;
        my += source[i].y;
        nx += target[i].x;
        ny += target[i].y;
    }
    mx /= n;
    my /= n;
    nx /= n;
    ny /= n;
    double s = 0.0, a = 0.0, b = 0.0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const double px = source[i].x - mx, py = source[i].y - my;
        const double qx = target[i].x - nx, qy = target[i].y - ny;
        s += px * px + py * py;
        a += qx * px + qy * py;
        b += qy * px - qx * py;
    }
    // With all source points in one place neither angle nor scale is determined.
    if (!std::isfinite(s) || s < 1e-12) return false;
    a /= s;
    b /= s;
    // The shift is chosen so that the source centroid lands exactly on the target centroid.
    const Homography h{a, -b, nx - a * mx + b * my, b, a, ny - b * mx - a * my, 0.0, 0.0, 1.0};
    if (!allFinite(h)) return false;
    out = h;
    return true;
}

bool fitAffineNormalized(const std::vector<PointD>& source, const std::vector<PointD>& target,
                         Homography& out) noexcept {
    NormalizedPairs n;
    if (!normalizePairs(source, target, 3, n)) return false;
    const std::vector<PointD>& src = n.src;
    const std::vector<PointD>& dst = n.dst;
    // The u and v rows have the same left side but separate right sides. Two copies are kept
    // because the solver destroys the matrix it is given.
    std::array<std::array<double, 4>, 3> mu{};
    std::array<std::array<double, 4>, 3> mv{};
    for (std::size_t i = 0; i < src.size(); ++i) {
        const double row[3] = {src[i].x, src[i].y, 1.0};
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t c = 0; c < 3; ++c) {
                mu[r][c] += row[r] * row[c];
                mv[r][c] += row[r] * row[c];
            }
            mu[r][3] += row[r] * dst[i].x;
            mv[r][3] += row[r] * dst[i].y;
        }
    }
    std::array<double, 3> first{};
    std::array<double, 3> second{};
    // Source points on one line make the matrix singular, which the solver reports through its
    // pivot test.
    if (!solveLinear3x3(mu, first) || !solveLinear3x3(mv, second)) return false;
    const Homography an{first[0], first[1], first[2], second[0], second[1], second[2], 0.0, 0.0, 1.0};
    return denormalize(an, n.ts, n.td, out);
}

bool fitProjectiveDlt(const std::vector<PointD>& source, const std::vector<PointD>& target,
                      Homography& out) noexcept {
    NormalizedPairs n;
    if (!normalizePairs(source, target, 4, n)) return false;
    const std::vector<PointD>& src = n.src;
    const std::vector<PointD>& dst = n.dst;
    // Normal equations for h0 to h7, with h8 fixed at 1 in normalised coordinates; column 8 is the
    // right side.
    std::array<std::array<double, 9>, 8> m{};
    const auto accumulate = [&m](const std::array<double, 8>& row, double rhs) {
        for (std::size_t r = 0; r < 8; ++r) {
            if (row[r] == 0.0) continue;
            for (std::size_t c = 0; c < 8; ++c) m[r][c] += row[r] * row[c];
            m[r][8] += row[r] * rhs;
        }
    };
    for (std::size_t i = 0; i < src.size(); ++i) {
        const double x = src[i].x, y = src[i].y, u = dst[i].x, v = dst[i].y;
        // Multiplying u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1) by its denominator makes it
        // linear in the unknowns. With more than four pairs the fit therefore minimises this
        // algebraic error, not the distance between points.
        accumulate({x, y, 1.0, 0.0, 0.0, 0.0, -u * x, -u * y}, u);
        accumulate({0.0, 0.0, 0.0, x, y, 1.0, -v * x, -v * y}, v);
    }
    std::array<double, 8> h{};
    if (!solveLinear8x8(m, h)) return false;
    const Homography hn{h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], 1.0};
    return denormalize(hn, n.ts, n.td, out);
}

bool fitModel(ModelType type, const std::vector<PointD>& source, const std::vector<PointD>& target,
              Homography& out) noexcept {
    switch (type) {
        case ModelType::similarity: return fitSimilarityLeastSquares(source, target, out);
        case ModelType::affine: return fitAffineNormalized(source, target, out);
        case ModelType::projective: return fitProjectiveDlt(source, target, out);
    }
    return false;
}

bool solveLinear3x3(std::array<std::array<double, 4>, 3>& m, std::array<double, 3>& out) noexcept {
    return gaussJordan<3>(m, out);
}

bool solveLinear8x8(std::array<std::array<double, 9>, 8>& m, std::array<double, 8>& out) noexcept {
    return gaussJordan<8>(m, out);
}

namespace {

// errorSum adds squared distances of inliers only, so it compares two models fairly only when
// their counts are equal.
struct InlierCount {
    std::uint64_t count = 0;
    double errorSum = 0.0;
};

// Counts pairs whose mapped source lies within the threshold, the border included. When bits is
// given it must already hold one entry per pair, since it is written by index. A pair whose source
// cannot be mapped counts as an outlier.
InlierCount countInliers(const Homography& h, const std::vector<PointD>& source, const std::vector<PointD>& target,
                         double thresholdSq, std::vector<bool>* bits) {
    InlierCount result;
    for (std::size_t i = 0; i < source.size(); ++i) {
        PointD mapped;
        bool inlier = false;
        if (applyHomography(h, source[i], mapped)) {
            const double dx = mapped.x - target[i].x;
            const double dy = mapped.y - target[i].y;
            const double d2 = dx * dx + dy * dy;
            if (d2 <= thresholdSq) {
                inlier = true;
                ++result.count;
                result.errorSum += d2;
            }
        }
        if (bits != nullptr) (*bits)[i] = inlier;
    }
    return result;
}

constexpr std::uint64_t kStopEveryDraws = 256;

// Small repeatable generator. A zero state would stay zero for good, hence the replacement seed.
// The remainder gives an index from 0 to n - 1, so n must not be zero.
class XorShift {
public:
    explicit XorShift(std::uint64_t seed) noexcept : state_(seed == 0 ? 0x9E3779B97F4A7C15ULL : seed) {}
    std::uint64_t draw(std::uint64_t n) noexcept {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_ % n;
    }

private:
    std::uint64_t state_;
};

}  // namespace

// Searches in two phases: random minimal samples find the model with the most inliers, then
// least-squares refits use those inliers. The first phase keeps only counts and error sums; the
// inlier flags are worked out once, for the winner.
ProjectiveFit fitProjectiveModel(ModelType type, const std::vector<PointD>& source, const std::vector<PointD>& target,
                                 double threshold, std::uint64_t budget, std::uint64_t seed,
                                 const std::function<bool()>* stop) {
    ProjectiveFit fit;
    const std::uint64_t m = minimalPairs(type);
    const std::uint64_t n = source.size();
    // The negated threshold test also turns away NaN, and n >= m keeps the generator's divisor
    // above zero.
    if (source.size() != target.size() || n < m || !(threshold > 0.0) || budget == 0) return fit;
    const double thresholdSq = threshold * threshold;
    const int exponent = static_cast<int>(m);

    XorShift random(seed);
    std::vector<std::uint64_t> sample(m);
    std::vector<PointD> sampleSource(m), sampleTarget(m);
    std::uint64_t cap = budget;
    for (std::uint64_t iteration = 0; iteration < cap; ++iteration) {
        // Asked at iteration 0 as well, so an early yes costs no draw. Testing *stop first matters
        // because calling an empty std::function throws.
        if (stop != nullptr && *stop && iteration % kStopEveryDraws == 0 && (*stop)()) return ProjectiveFit{};
        bool drawn = true;
        for (std::uint64_t slot = 0; slot < m && drawn; ++slot) {
            drawn = false;
            // A sample needs distinct pairs. After 32 repeats the slot is given up and the
            // iteration is spent without a model, which keeps the loop finite.
            for (int attempt = 0; attempt < 32; ++attempt) {
                const std::uint64_t index = random.draw(n);
                if (std::find(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(slot), index) !=
                    sample.begin() + static_cast<std::ptrdiff_t>(slot)) {
                    continue;
                }
                sample[slot] = index;
                drawn = true;
                break;
            }
        }
        if (!drawn) continue;
        for (std::uint64_t k = 0; k < m; ++k) {
            sampleSource[k] = source[sample[k]];
            sampleTarget[k] = target[sample[k]];
        }
        Homography model{};
        if (!fitModel(type, sampleSource, sampleTarget, model)) continue;
        const InlierCount counted = countInliers(model, source, target, thresholdSq, nullptr);
        // A minimal fit should reproduce its own m pairs, so a lower count points to a badly
        // conditioned sample.
        if (counted.count < m) continue;
        // More inliers win, and a smaller error sum decides between equal counts. On a full tie
        // the earlier model stays.
        if (!(counted.count > fit.inlierCount || (counted.count == fit.inlierCount && counted.errorSum < fit.inlierErrorSum))) {
            continue;
        }
        fit.ok = true;
        fit.homography = model;
        fit.inlierCount = counted.count;
        fit.inlierErrorSum = counted.errorSum;
        const double ratio = std::clamp(static_cast<double>(counted.count) / static_cast<double>(n), 0.0, 1.0);
        // The chance that a whole sample consists of inliers. The cap becomes the number of draws
        // that finds such a sample with probability 0.9995. For a projective model with 40%
        // inliers p is 0.0256 and the cap 294; with 50% the formula gives 118, which is raised to
        // 128.
        const double p = std::pow(ratio, exponent);
        // At p = 1 the logarithm below has no finite value, and for a tiny p its quotient becomes
        // enormous; both leave the cap alone.
        if (p > 1e-12 && p < 1.0) {
            const double k = std::log(1.0 - 0.9995) / std::log(1.0 - p);
            if (std::isfinite(k)) {
                const double wanted = std::max(std::ceil(k), 128.0);
                if (wanted < static_cast<double>(cap)) cap = static_cast<std::uint64_t>(wanted);
            }
        }
    }
    if (!fit.ok) return fit;

    fit.inliers.assign(n, false);
    countInliers(fit.homography, source, target, thresholdSq, &fit.inliers);
    std::vector<PointD> inlierSource, inlierTarget;
    std::vector<bool> bits(n, false);
    for (int round = 0; round < 3; ++round) {
        inlierSource.clear();
        inlierTarget.clear();
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!fit.inliers[i]) continue;
            inlierSource.push_back(source[i]);
            inlierTarget.push_back(target[i]);
        }
        Homography refined{};
        if (!fitModel(type, inlierSource, inlierTarget, refined)) break;
        // Flags go to bits first, so that a rejected round leaves the last accepted model and its
        // flags together.
        const InlierCount counted = countInliers(refined, source, target, thresholdSq, &bits);
        if (counted.count < m) break;
        fit.homography = refined;
        fit.inliers = bits;
        fit.inlierCount = counted.count;
        fit.inlierErrorSum = counted.errorSum;
    }
    return fit;
}

// The position runs from 0 to size - 1. For {1, 2, 3, 4, 10} and p = 0.9 it is 3.6, which gives
// 0.6 * 10 + 0.4 * 4 = 7.6. A NaN p reads the smallest value.
double percentileOfSorted(const std::vector<double>& sorted, double p) noexcept {
    if (sorted.empty()) return 0.0;
    const double clamped = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 1.0);
    const double pos = static_cast<double>(sorted.size() - 1) * clamped;
    const double lo = std::floor(pos);
    const double hi = std::ceil(pos);
    const double f = pos - lo;
    return f * sorted[static_cast<std::size_t>(hi)] + (1.0 - f) * sorted[static_cast<std::size_t>(lo)];
}

ResidualStatistics computeResidualStatistics(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
                 values.end());
    ResidualStatistics stats;
    if (values.empty()) return stats;
    double sumSq = 0.0;
    for (double v : values) sumSq += v * v;
    stats.count = values.size();
    stats.rms = std::sqrt(sumSq / static_cast<double>(values.size()));
    // The percentiles and the maximum taken from the back both need this order. The squares are
    // summed before it, in input order, and summing after the sort could alter the last bits of
    // the rms.
    std::sort(values.begin(), values.end(), residualBefore);
    stats.p50 = percentileOfSorted(values, 0.5);
    stats.p90 = percentileOfSorted(values, 0.9);
    stats.p95 = percentileOfSorted(values, 0.95);
    stats.p99 = percentileOfSorted(values, 0.99);
    stats.max = values.back();
    return stats;
}

// Builds the hull as two chains over the sorted points, then takes its area by the shoelace
// formula. A 50 x 50 square in a 100 x 100 frame gives 0.25.
double convexHullCoverage(std::vector<PointD> points, double width, double height) {
    if (points.size() < 3 || !(width > 0.0) || !(height > 0.0)) return 0.0;
    std::sort(points.begin(), points.end(),
              [](const PointD& a, const PointD& b) { return hullPointBefore(a.x, a.y, b.x, b.y); });
    // Removes neighbours only, so it has to follow the sort. Without it, copies of one point could
    // pass the size test below.
    points.erase(std::unique(points.begin(), points.end(),
                             [](const PointD& a, const PointD& b) { return a.x == b.x && a.y == b.y; }),
                 points.end());
    if (points.size() < 3) return 0.0;
    const auto cross = [](const PointD& a, const PointD& b, const PointD& p) {
        return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
    };
    std::vector<PointD> hull;
    hull.reserve(points.size() * 2);
    // First chain: a point is dropped when it does not make a left turn with its neighbours, which
    // also removes points in the middle of a straight edge.
    for (const PointD& p : points) {
        while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0.0) hull.pop_back();
        hull.push_back(p);
    }
    // Protects the first chain: the return pass may pop its own points but not the end point both
    // chains share.
    const std::size_t lowerSize = hull.size() + 1;
    // The test decrements i before the body runs, so the walk starts at the second to last point
    // and ends at index 0, which closes the hull with its first point.
    for (std::size_t i = points.size() - 1; i-- > 0;) {
        while (hull.size() >= lowerSize && cross(hull[hull.size() - 2], hull.back(), points[i]) <= 0.0) {
            hull.pop_back();
        }
        hull.push_back(points[i]);
    }
    // A closed triangle has four entries; points on one line leave three, out and back.
    if (hull.size() < 4) return 0.0;
    double twiceArea = 0.0;
    const std::size_t vertices = hull.size() - 1;
    for (std::size_t i = 0; i < vertices; ++i) {
        const PointD& a = hull[i];
        const PointD& b = hull[(i + 1) % vertices];
        twiceArea += a.x * b.y - b.x * a.y;
    }
    return std::fabs(twiceArea) * 0.5 / (width * height);
}

}  // namespace velmora::registration
