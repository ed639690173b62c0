/*
 * Finds the affine transform that carries a frame's stars onto a reference's by pairing triangles
 * of similar shape. A triangle is described by two side ratios, which do not change under shift,
 * rotation or uniform scaling, so close ratios mark a pair worth trying. Each tried pair yields
 * one transform per vertex order, scored by how many stars it brings onto reference stars. One
 * matcher forms triangles from all triples of a star selection and caps their number; the other
 * forms them only between a star and its neighbours. Both keep the best-scored transform and
 * succeed from 12 pairs up.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <sstream>

#include "registration/debug_log.h"
#include "registration/neighbours.h"
#include "registration/orderings.h"
#include "registration/pattern_matchers.h"

namespace velmora::registration {
namespace {

// Bounds the pair search of the global matcher; the cut comes after sorting, so it drops the
// patterns ranked last.
constexpr std::uint64_t kMaxGlobalTriangles = 2400;
// Seven neighbours give 7 * 6 / 2 = 21 candidate triangles per star, so the count grows linearly
// with the stars instead of cubically.
constexpr std::uint64_t kLocalNeighbours = 7;

// The ratios do not say which vertex matches which. With the reference vertices held fixed, these
// six orders of the frame vertices cover every assignment, mirrored ones included.
constexpr std::array<std::array<std::uint64_t, 3>, 6> kVertexOrders{{
    {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};

double starDistance(const StarRecord& lhs, const StarRecord& rhs) noexcept {
    return std::hypot(lhs.x - rhs.x, lhs.y - rhs.y);
}

// Half the absolute cross product of two edges, so the winding of the vertices does not matter:
// (0,0), (10,0), (0,10) gives 100 / 2 = 50.
double triangleArea(const StarRecord& p, const StarRecord& q, const StarRecord& r) noexcept {
    return std::abs((q.x - p.x) * (r.y - p.y) - (r.x - p.x) * (q.y - p.y)) / 2.0;
}

struct Sides {
    double shortest, middle, longest;
};

// The comparator matters: plain < on a NaN side would break the strict weak ordering that
// std::sort requires.
Sides sortedSides(double s1, double s2, double s3) noexcept {
    std::array<double, 3> sides{s1, s2, s3};
    std::sort(sides.begin(), sides.end(), ascendingNanLast);
    return {sides[0], sides[1], sides[2]};
}

// The transform that carries frame triangle `f`, its vertices taken in `order`,
// onto reference triangle `r`; on false there is none to use.
bool triangleTransform(const std::vector<StarRecord>& frameSet, const TrianglePattern& f,
                       const std::array<std::uint64_t, 3>& order, const std::vector<StarRecord>& referenceSet,
                       const TrianglePattern& r, Affine& transform) {
    return affineFromThreePairs(frameSet[f.vertices[order[0]]], frameSet[f.vertices[order[1]]],
                                frameSet[f.vertices[order[2]]], referenceSet[r.vertices[0]],
                                referenceSet[r.vertices[1]], referenceSet[r.vertices[2]], transform);
}

double clampRadius(double tol) noexcept { return std::clamp(std::isnan(tol) ? 3.0 : tol, 3.0, 4.0); }

// A hypothesis beats the best so far with more pairs, or as many and a smaller rms.
bool improves(const MatchScore& candidate, const MatchScore& best) noexcept {
    // Both comparisons are strict, so a full tie keeps the earlier hypothesis and the result
    // depends on the visiting order. A NaN rms cannot win a tie.
    return candidate.count > best.count || (candidate.count == best.count && candidate.rms < best.rms);
}

void writeTriangleDebugLine(std::uint64_t referencePatterns, std::uint64_t framePatterns, std::uint64_t candidates,
                            std::uint64_t tested, const MatchScore& tight, const MatchScore& broad,
                            const Affine& affine) {
    std::ostringstream line;
    line << "local triangles patterns=" << referencePatterns << "/" << framePatterns << " candidates=" << candidates
         << " tested=" << tested << " tight=" << tight.count << " tightRms=" << tight.rms << " broad=" << broad.count
         << " broadRms=" << broad.rms << " affine=" << affine[0] << "," << affine[1] << "," << affine[2] << ","
         << affine[3] << "," << affine[4] << "," << affine[5] << "\n";
    writeRegistrationDebugLine(line.str());
}

}  // namespace

std::vector<TrianglePattern> buildTrianglePatterns(const std::vector<StarRecord>& stars, std::uint64_t n) {
    n = std::min<std::uint64_t>(n, stars.size());
    std::vector<TrianglePattern> formed;
    // With i < j < k each triple is formed once; 48 stars make 48 * 47 * 46 / 6 = 17296 triples
    // before the size test.
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = i + 1; j < n; ++j) {
            const double ij = starDistance(stars[i], stars[j]);
            for (std::uint64_t k = j + 1; k < n; ++k) {
                const Sides s = sortedSides(ij, starDistance(stars[i], stars[k]), starDistance(stars[j], stars[k]));
                const double area = triangleArea(stars[i], stars[j], stars[k]);
                // Written as a negated >= so that NaN sides or areas are rejected too. The floor
                // on the longest side also keeps the divisions below away from zero. Sides 30, 40,
                // 50 pass with area 600 and ratios 0.6 and 0.8.
                if (!(s.longest >= 35.0 && area >= 80.0)) continue;
                formed.push_back({{i, j, k}, s.shortest / s.longest, s.middle / s.longest, area});
            }
        }
    }
    // Indices are sorted rather than the patterns, so the comparator can use the forming order to
    // separate equal areas and the outcome does not hang on how std::sort treats ties.
    std::vector<std::uint64_t> order(formed.size());
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::sort(order.begin(), order.end(), [&](std::uint64_t lhs, std::uint64_t rhs) {
        return largerPatternBefore(formed[lhs].area, lhs, formed[rhs].area, rhs);
    });
    if (order.size() > kMaxGlobalTriangles) order.resize(kMaxGlobalTriangles);
    std::vector<TrianglePattern> patterns;
    patterns.reserve(order.size());
    for (const std::uint64_t index : order) patterns.push_back(formed[index]);
    return patterns;
}

bool matchTrianglePatterns(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                           const RegistrationProfile& profile, Affine& affine) {
    // Success takes 12 pairs, so shorter lists are turned away before any pattern is built.
    if (reference.size() < 12 || frame.size() < 12) return false;
    // The profile can only raise this cap: starCap 20 still gives 48, starCap 60 gives 60.
    const std::uint64_t cap = std::max<std::uint64_t>(profile.starCap, 48);
    const std::vector<StarRecord> referenceSet = selectBalancedStars(reference, cap);
    const std::vector<StarRecord> frameSet = selectBalancedStars(frame, cap);
    const std::vector<TrianglePattern> referencePatterns = buildTrianglePatterns(referenceSet, referenceSet.size());
    const std::vector<TrianglePattern> framePatterns = buildTrianglePatterns(frameSet, frameSet.size());

    constexpr std::uint64_t kMatchLimit = 520;
    // Triangles come from the selected stars, but hypotheses are scored against the lists as
    // passed in, so a transform needs support beyond the stars that suggested it.
    const ReferenceGrid grid = buildReferenceGrid(reference, clampRadius(profile.matchTolerance), kMatchLimit);
    const std::vector<Point2> framePositions = starPositions(frame, kMatchLimit);
    std::vector<std::uint8_t> used;
    MatchScore best;
    // Counts pattern pairs, not transforms: 1800 pairs can mean 10800 transforms, as each pair
    // goes through six vertex orders.
    const std::uint64_t limit = std::min<std::uint64_t>(profile.candidateCap, 1800);
    std::uint64_t tested = 0;

    // The similar frame patterns of a reference pattern lie in a window of the
    // frame patterns ordered by shortRatio; they are then visited in index
    // order, as a scan of all frame patterns would visit them.
    std::vector<std::uint64_t> byShortRatio(framePatterns.size());
    std::iota(byShortRatio.begin(), byShortRatio.end(), std::uint64_t{0});
    std::sort(byShortRatio.begin(), byShortRatio.end(), [&](std::uint64_t lhs, std::uint64_t rhs) {
        return valueThenIndexBefore(framePatterns[lhs].shortRatio, lhs, framePatterns[rhs].shortRatio, rhs);
    });
    // A flat copy of the ratios in sorted order for the binary search; position k here and in
    // byShortRatio must refer to the same pattern.
    std::vector<double> sortedShortRatios(byShortRatio.size());
    for (std::size_t k = 0; k < byShortRatio.size(); ++k) sortedShortRatios[k] = framePatterns[byShortRatio[k]].shortRatio;
    std::vector<std::uint64_t> similar;
    std::uint64_t visited = 0;
    for (const TrianglePattern& r : referencePatterns) {
        similar.clear();
        // A hair wider than the tolerance, so rounding never hides a pair; the exact test follows.
        auto k = static_cast<std::size_t>(std::lower_bound(sortedShortRatios.begin(), sortedShortRatios.end(),
                                                           r.shortRatio - 0.018 - 1e-9) -
                                          sortedShortRatios.begin());
        for (; k < sortedShortRatios.size() && sortedShortRatios[k] <= r.shortRatio + 0.018 + 1e-9; ++k) {
            const TrianglePattern& f = framePatterns[byShortRatio[k]];
            // Each ratio must agree on its own. Against 0.600 and 0.800, a frame pattern with
            // 0.610 and 0.815 passes, while 0.610 and 0.820 fails on the second difference of
            // 0.020.
            if (std::abs(r.shortRatio - f.shortRatio) <= 0.018 && std::abs(r.middleRatio - f.middleRatio) <= 0.018) {
                similar.push_back(byShortRatio[k]);
            }
        }
        // The order decides more than ties: the test limit may stop the search early, so patterns
        // earlier in the list must get their turn first.
        std::sort(similar.begin(), similar.end());
        for (const std::uint64_t fi : similar) {
            // Reaching the limit is not a failure; the best transform so far is judged by the same
            // threshold as after a full search.
            if (tested >= limit) return best.count >= 12;
            // Cancellation is polled on every 16th pair to keep its cost low. It returns false
            // even if a good transform was already found.
            if ((++visited & 15) == 0 && profile.cancelled()) return false;
            const TrianglePattern& f = framePatterns[fi];
            for (const auto& order : kVertexOrders) {
                Affine transform{};
                if (!triangleTransform(frameSet, f, order, referenceSet, r, transform)) continue;
                const MatchScore score = scoreOnGrid(grid, framePositions, transform, used, best.count);
                if (improves(score, best)) {
                    best = score;
                    // Written on each improvement, so after a false return the caller's affine may
                    // hold a hypothesis with too few pairs.
                    affine = transform;
                }
            }
            ++tested;
        }
    }
    return best.count >= 12;
}

// The explicit reference return type of the lambda avoids copying a StarRecord on each access.
// Both vectors are the caller's scratch, reused from star to star.
void orderNeighbours(const std::vector<StarRecord>& stars, std::uint64_t n, std::uint64_t centre,
                     std::uint64_t count, std::vector<double>& distanceSq, std::vector<std::uint64_t>& others) {
    orderNeighboursOf(
        n, centre, count, [&stars](std::uint64_t k) -> const StarRecord& { return stars[static_cast<std::size_t>(k)]; },
        distanceSq, others);
}

// Joins each star to every pair of its neighbours. A triangle whose stars are neighbours of one
// another can appear several times, once per centre, and these repeats are kept. Unlike the global
// builder it neither sorts nor caps, so the patterns stay grouped by centre.
std::vector<TrianglePattern> buildLocalTrianglePatterns(const std::vector<StarRecord>& stars, std::uint64_t n) {
    n = std::min<std::uint64_t>(n, stars.size());
    std::vector<TrianglePattern> patterns;
    std::vector<std::uint64_t> others;
    std::vector<double> distanceSq(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        // The subtraction cannot wrap, since the loop body runs only for n of at least 1. Five
        // stars leave 4 neighbours and 6 triangles each.
        const std::uint64_t count = std::min<std::uint64_t>(kLocalNeighbours, n - 1);
        orderNeighbours(stars, n, i, count, distanceSq, others);
        for (std::uint64_t p = 0; p < count; ++p) {
            for (std::uint64_t q = p + 1; q < count; ++q) {
                const std::uint64_t j = others[p];
                const std::uint64_t l = others[q];
                const Sides s = sortedSides(starDistance(stars[i], stars[j]), starDistance(stars[i], stars[l]),
                                            starDistance(stars[j], stars[l]));
                const double area = triangleArea(stars[i], stars[j], stars[l]);
                // Smaller floors than in the global builder, as neighbouring stars span short
                // distances. The ratio floor drops slivers, and the length test before it guards
                // the division.
                if (!(s.longest >= 18.0 && area >= 20.0 && s.shortest / s.longest >= 0.08)) continue;
                patterns.push_back({{i, j, l}, s.shortest / s.longest, s.middle / s.longest, area});
            }
        }
    }
    return patterns;
}

bool matchLocalTrianglePatterns(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                                const RegistrationProfile& profile, Affine& affine) {
    if (reference.size() < 12 || frame.size() < 12) return false;
    // Limited before the multiplication by 8 so that a huge starCap cannot wrap around to a small
    // number.
    const std::uint64_t starCap = std::min<std::uint64_t>(profile.starCap, std::uint64_t{1} << 32);
    // starCap 20 gives 160, raised to 320; 60 gives 480; 200 gives 1600, cut to 800.
    const std::uint64_t cap = std::min<std::uint64_t>(std::max<std::uint64_t>(8 * starCap, 320), 800);
    const std::vector<StarRecord> referenceSet = selectBalancedStars(reference, cap);
    const std::vector<StarRecord> frameSet = selectBalancedStars(frame, cap);
    const std::vector<TrianglePattern> referencePatterns =
        buildLocalTrianglePatterns(referenceSet, referenceSet.size());
    std::vector<TrianglePattern> framePatterns = buildLocalTrianglePatterns(frameSet, frameSet.size());
    {
        // The binary search below needs the frame patterns ascending by shortRatio. Candidates
        // store positions in this sorted vector, so it must not be reordered afterwards.
        std::vector<std::uint64_t> order(framePatterns.size());
        std::iota(order.begin(), order.end(), std::uint64_t{0});
        std::sort(order.begin(), order.end(), [&](std::uint64_t lhs, std::uint64_t rhs) {
            return valueThenIndexBefore(framePatterns[lhs].shortRatio, lhs, framePatterns[rhs].shortRatio, rhs);
        });
        std::vector<TrianglePattern> sorted;
        sorted.reserve(order.size());
        for (const std::uint64_t index : order) sorted.push_back(framePatterns[index]);
        framePatterns = std::move(sorted);
    }

    std::vector<PatternCandidate> candidates;
    for (std::uint64_t ri = 0; ri < referencePatterns.size(); ++ri) {
        const TrianglePattern& r = referencePatterns[ri];
        const auto first = std::lower_bound(
            framePatterns.begin(), framePatterns.end(), r.shortRatio - 0.01,
            [](const TrianglePattern& pattern, double value) { return pattern.shortRatio < value; });
        // The two best in visiting order: a pattern enters when it beats the second best.
        std::array<PatternCandidate, 2> kept{};
        std::uint64_t keptCount = 0;
        for (auto it = first; it != framePatterns.end() && it->shortRatio <= r.shortRatio + 0.01; ++it) {
            // The two differences share one budget: 0.004 + 0.009 passes, 0.009 + 0.009 does not,
            // though each lies within the 0.01 window.
            const double score = std::abs(r.shortRatio - it->shortRatio) + std::abs(r.middleRatio - it->middleRatio);
            if (!(score <= 0.015)) continue;
            const PatternCandidate candidate{score, ri, static_cast<std::uint64_t>(it - framePatterns.begin())};
            if (keptCount < 2) {
                kept[keptCount++] = candidate;
            } else if (score < kept[1].score) {
                kept[1] = candidate;
            } else {
                continue;
            }
            // Keeps kept[0] the better one, so kept[1] is the one to beat. Scores 0.010, 0.006,
            // 0.008 leave 0.006 and 0.008; an equal score does not displace an earlier one.
            if (keptCount == 2 && kept[1].score < kept[0].score) std::swap(kept[0], kept[1]);
        }
        for (std::uint64_t k = 0; k < keptCount; ++k) candidates.push_back(kept[k]);
    }
    // Ranks candidates across all reference patterns, so the limited tests go to the closest
    // shapes first.
    std::sort(candidates.begin(), candidates.end(), [](const PatternCandidate& lhs, const PatternCandidate& rhs) {
        return patternCandidateBefore(lhs.score, lhs.referencePattern, lhs.framePattern, rhs.score,
                                      rhs.referencePattern, rhs.framePattern);
    });

    constexpr std::uint64_t kMatchLimit = 1000;
    const double tol = profile.matchTolerance;
    const double broadRadius = std::max(1.75 * tol, 20.0);
    const ReferenceGrid tightGrid = buildReferenceGrid(reference, clampRadius(tol), kMatchLimit);
    const ReferenceGrid broadGrid = buildReferenceGrid(reference, broadRadius, kMatchLimit);
    const std::vector<Point2> framePositions = starPositions(frame, kMatchLimit);
    std::vector<std::uint8_t> used;
    // A lower bound here, unlike the global matcher's upper bound: at least 9000 tests are
    // allowed. They count single transforms, and vertex orders that give no transform are free.
    const std::uint64_t limit = std::max<std::uint64_t>(profile.candidateCap, 9000);
    std::uint64_t tested = 0;
    MatchScore tight;
    MatchScore broad;
    if (profile.cancelled()) return false;
    std::uint64_t visited = 0;
    for (const PatternCandidate& candidate : candidates) {
        if ((++visited & 15) == 0 && profile.cancelled()) return false;
        if (tested >= limit) break;
        const TrianglePattern& r = referencePatterns[candidate.referencePattern];
        const TrianglePattern& f = framePatterns[candidate.framePattern];
        for (const auto& order : kVertexOrders) {
            Affine transform{};
            if (!triangleTransform(frameSet, f, order, referenceSet, r, transform)) continue;
            const MatchScore score = scoreOnGrid(tightGrid, framePositions, transform, used, tight.count);
            if (improves(score, tight)) {
                tight = score;
                affine = transform;
                // The broad score is taken only for a new tight leader and goes into the debug
                // line; it has no say in the choice or the result.
                broad = scoreOnGrid(broadGrid, framePositions, transform, used);
            }
            // Leaves only the loop over vertex orders; the check at the top of the candidate loop
            // then ends the search.
            if (++tested >= limit) break;
        }
    }
    if (registrationDebugEnabled()) {
        writeTriangleDebugLine(referencePatterns.size(), framePatterns.size(), candidates.size(), tested, tight, broad,
                               affine);
    }
    return tight.count >= 12;
}

}  // namespace velmora::registration
