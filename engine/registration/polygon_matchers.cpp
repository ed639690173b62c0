/*
 * Estimates the affine transform that carries frame stars onto reference stars by pairing small
 * star polygons of similar shape. Each matcher draws a balanced selection from both catalogues,
 * writes groups of five or four stars in a canonical form, and pairs forms whose coordinates
 * nearly agree. Pairs are tried from the best score on: three vertices give a transform, the
 * remaining ones must confirm it, and the survivors are scored against the catalogues passed in,
 * not just the selection. The output transform is overwritten at each improvement, even when the
 * matcher later returns false, so callers may use it only after true.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <numeric>
#include <sstream>
#include <tuple>

#include "registration/debug_log.h"
#include "registration/orderings.h"
#include "registration/pattern_matchers.h"
#include "registration/pentagon_rows.h"

namespace velmora::registration {
namespace {

// Neighbours requested for each star. The entries of kPentagonRows index the resulting list, so
// this number and that table have to change together.
constexpr std::uint64_t kPentagonNeighbours = 10;
// Twice kLargestQuadsKept, so that when the limit is exceeded more than 1800 quads remain to draw
// the other half from and no quad is drawn twice.
constexpr std::uint64_t kMaxQuads = 3600;
// Star indices of a quad are kept in a byte each.
constexpr std::uint64_t kMostQuadStars = 256;
constexpr std::uint64_t kLargestQuadsKept = 1800;

// Keeps the scoring radius within 3 to 4 whatever the profile asks for: 2 becomes 3, 3.5 stays, 10
// becomes 4. NaN is replaced first because clamp would pass it through.
double clampRadius(double tol) noexcept { return std::clamp(std::isnan(tol) ? 3.0 : tol, 3.0, 4.0); }

// A group of N stars written relative to its farthest pair, in the
// orientation and mirror whose coordinate sequence is smallest.
template <std::size_t N>
struct CanonicalGroup {
    // The two ends of the baseline come first, then the other stars in the order of their pairs in
    // coords. Matching relies on this: vertex k of one pattern is taken as the partner of vertex k
    // of the other.
    std::array<std::uint64_t, N> vertices{};
    // One (u, v) pair per star off the baseline, in units of the baseline length.
    std::array<double, 2 * (N - 2)> coords{};
    double baseline = 0.0;
};

// Finds the farthest pair, projects the other stars onto it for both directions and both mirrors,
// and keeps the smallest of the four sequences. The coordinates therefore do not change when the
// group is shifted, rotated, uniformly scaled or mirrored.
template <std::size_t N>
CanonicalGroup<N> canonicalGroup(const std::vector<StarRecord>& stars, const std::array<std::uint64_t, N>& indices) {
    CanonicalGroup<N> group;
    // Infinity loses to any finite sequence, so the first projection replaces it. A group with an
    // index out of range keeps it, along with a zero baseline, and so cannot be bucketed as a
    // candidate later.
    group.coords.fill(kInfinity);
    group.vertices = indices;
    for (const std::uint64_t index : indices) {
        if (index >= stars.size()) return group;
    }
    const auto distance = [&](std::size_t lhs, std::size_t rhs) {
        return std::hypot(stars[indices[lhs]].x - stars[indices[rhs]].x, stars[indices[lhs]].y - stars[indices[rhs]].y);
    };
    std::size_t p = 0;
    std::size_t q = 1;
    double farthest = distance(0, 1);
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i + 1; j < N; ++j) {
            const double d = distance(i, j);
            // A strict comparison leaves the earliest pair in place on a tie: for a square given
            // corner by corner, the diagonal 0-2 wins over 1-3.
            if (d > farthest) {
                farthest = d;
                p = i;
                q = j;
            }
        }
    }
    group.baseline = farthest;
    std::array<std::size_t, N - 2> others{};
    for (std::size_t i = 0, k = 0; i < N; ++i) {
        if (i != p && i != q) others[k++] = i;
    }
    // A provisional order that stands only if no projected sequence compares below infinity, as
    // can happen with NaN coordinates.
    group.vertices[0] = indices[p];
    group.vertices[1] = indices[q];
    for (std::size_t k = 0; k < N - 2; ++k) group.vertices[k + 2] = indices[others[k]];

    struct Projected {
        double u, v;
        std::size_t position;
    };
    // The farthest pair has no natural first end, so both directions are tried.
    for (const auto& [a, b] : {std::pair{p, q}, std::pair{q, p}}) {
        const StarRecord& A = stars[indices[a]];
        const StarRecord& B = stars[indices[b]];
        const double dx = B.x - A.x;
        const double dy = B.y - A.y;
        // The floor avoids a division by zero when all stars of the group coincide.
        const double lengthSq = std::max(dx * dx + dy * dy, 1e-12);
        for (const double mirror : {1.0, -1.0}) {
            std::array<Projected, N - 2> projected{};
            for (std::size_t k = 0; k < N - 2; ++k) {
                const StarRecord& P = stars[indices[others[k]]];
                // u runs from 0 at A to 1 at B, and v is the signed offset from the line AB. With
                // A (0, 0), B (10, 0) and P (3, 2) this gives (0.3, 0.2); with the ends swapped it
                // gives (0.7, -0.2). Adding the mirrors, the smallest of the four is (0.3, -0.2).
                // As AB is the longest side, u stays within 0 to 1 and v within about 0.87 of
                // zero, up to rounding.
                const double u = ((P.x - A.x) * dx + (P.y - A.y) * dy) / lengthSq;
                const double v = ((P.y - A.y) * dx - (P.x - A.x) * dy) / lengthSq;
                projected[k] = {u, mirror * v, others[k]};
            }
            // Sorting makes the sequence independent of the order in which the stars were passed.
            // NaN is placed last and the position breaks ties, which gives std::sort the strict
            // ordering it requires.
            std::sort(projected.begin(), projected.end(), [](const Projected& lhs, const Projected& rhs) {
                if (ascendingNanLast(lhs.u, rhs.u)) return true;
                if (ascendingNanLast(rhs.u, lhs.u)) return false;
                if (ascendingNanLast(lhs.v, rhs.v)) return true;
                if (ascendingNanLast(rhs.v, lhs.v)) return false;
                return lhs.position < rhs.position;
            });
            std::array<double, 2 * (N - 2)> sequence{};
            for (std::size_t k = 0; k < N - 2; ++k) {
                sequence[2 * k] = projected[k].u;
                sequence[2 * k + 1] = projected[k].v;
            }
            // Coordinates and vertices are replaced together so that they keep describing the same
            // orientation. On equal sequences, as in symmetric groups, the first orientation tried
            // stays.
            if (std::lexicographical_compare(sequence.begin(), sequence.end(), group.coords.begin(),
                                             group.coords.end())) {
                group.coords = sequence;
                group.vertices[0] = indices[a];
                group.vertices[1] = indices[b];
                for (std::size_t k = 0; k < N - 2; ++k) group.vertices[k + 2] = indices[projected[k].position];
            }
        }
    }
    return group;
}

// The K best candidates of one reference pattern by (score, frame pattern):
// the same set the rule "enter when below the K-th best so far" keeps when
// frame patterns are visited in index order, whatever order they come in.
template <std::size_t K>
struct BestCandidates {
    // The first `count` items are sorted by before(), so the last one is the candidate to beat
    // once the array is full.
    std::array<PatternCandidate, K> items{};
    std::size_t count = 0;

    // The reference pattern is not compared because one instance serves a single reference
    // pattern. Scores must not be NaN, which the caller's limit test ensures.
    static bool before(const PatternCandidate& lhs, const PatternCandidate& rhs) noexcept {
        if (lhs.score != rhs.score) return lhs.score < rhs.score;
        return lhs.framePattern < rhs.framePattern;
    }

    void offer(const PatternCandidate& candidate) noexcept {
        // When full, a candidate that is not better than the worst is refused and otherwise takes
        // its place. With K = 3 and scores 0.01, 0.03, 0.05, an offer of 0.02 overwrites 0.05.
        if (count == K) {
            if (!before(candidate, items[K - 1])) return;
            items[K - 1] = candidate;
        } else {
            items[count++] = candidate;
        }
        // One insertion step restores the order, since only the last item can be out of place:
        // 0.02 moves past 0.03 and stops behind 0.01.
        for (std::size_t k = count - 1; k > 0 && before(items[k], items[k - 1]); --k) std::swap(items[k], items[k - 1]);
    }
};

// Candidates of pattern lists whose score is at least the difference in each
// coordinate: the frame patterns are bucketed on their first two coordinates
// in cells a little wider than the largest score, so the frame patterns a
// reference pattern can accept lie in the 3 x 3 cells around its own.
template <std::size_t K, typename Pattern, typename Score>
std::vector<PatternCandidate> collectCandidates(const std::vector<Pattern>& referencePatterns,
                                                const std::vector<Pattern>& framePatterns, double maxScore,
                                                const Score& score) {
    // The extra thousandth keeps rounding in the division from pushing an acceptable pair two
    // cells apart. For a limit of 0.12, coordinates 0.30 and 0.41 fall into cells 2 and 3.
    const double width = maxScore * 1.001;
    struct Bucketed {
        std::int32_t row;  // from coords[1]
        std::int32_t column;  // from coords[0]
        std::uint64_t index;
    };
    const auto bucket = [width](const Pattern& pattern, std::int32_t& row, std::int32_t& column) {
        // Coordinates that cannot be bucketed are not finite, and a score
        // involving them is never finite either.
        return floorToInt32(pattern.coords[0] / width, column) && floorToInt32(pattern.coords[1] / width, row);
    };
    std::vector<Bucketed> buckets;
    buckets.reserve(framePatterns.size());
    for (std::uint64_t fi = 0; fi < framePatterns.size(); ++fi) {
        Bucketed entry{0, 0, fi};
        if (bucket(framePatterns[fi], entry.row, entry.column)) buckets.push_back(entry);
    }
    // Row before column puts neighbouring columns of one row next to each other, so the three
    // cells of a row are read as one run after a single binary search.
    const auto before = [](const Bucketed& lhs, const Bucketed& rhs) {
        return std::tie(lhs.row, lhs.column, lhs.index) < std::tie(rhs.row, rhs.column, rhs.index);
    };
    std::sort(buckets.begin(), buckets.end(), before);

    std::vector<PatternCandidate> candidates;
    for (std::uint64_t ri = 0; ri < referencePatterns.size(); ++ri) {
        const Pattern& r = referencePatterns[ri];
        std::int32_t row = 0;
        std::int32_t column = 0;
        // A reference pattern without a cell gets no candidates, just as such frame patterns were
        // left out of the buckets.
        if (!bucket(r, row, column)) continue;
        BestCandidates<K> best;
        // Counted in 64 bits because row - 1 and row + 1 can leave the 32-bit range at its ends;
        // rows outside it hold no buckets and are skipped.
        for (std::int64_t y = std::int64_t{row} - 1; y <= std::int64_t{row} + 1; ++y) {
            if (y < INT32_MIN || y > INT32_MAX) continue;
            const std::int64_t firstColumn = std::max<std::int64_t>(std::int64_t{column} - 1, INT32_MIN);
            // Index 0 is the smallest in its cell, so lower_bound lands on the cell's first entry,
            // or on the next one present if the cell is empty.
            const Bucketed first{static_cast<std::int32_t>(y), static_cast<std::int32_t>(firstColumn), 0};
            for (auto it = std::lower_bound(buckets.begin(), buckets.end(), first, before);
                 it != buckets.end() && it->row == y && it->column <= std::int64_t{column} + 1; ++it) {
                const double s = score(r, framePatterns[it->index]);
                // The comparison is false for NaN, so a score that is not a number never enters
                // the list.
                if (s <= maxScore) best.offer({s, ri, it->index});
            }
        }
        candidates.insert(candidates.end(), best.items.begin(),
                          best.items.begin() + static_cast<std::ptrdiff_t>(best.count));
    }
    // The lists so far are grouped by reference pattern. The matchers stop after a limited number
    // of tests, so this order decides which candidates are tried at all.
    std::sort(candidates.begin(), candidates.end(), [](const PatternCandidate& lhs, const PatternCandidate& rhs) {
        return patternCandidateBefore(lhs.score, lhs.referencePattern, lhs.framePattern, rhs.score,
                                      rhs.referencePattern, rhs.framePattern);
    });
    return candidates;
}

// Indices of `kept` in the order largerPatternBefore gives their areas:
// largest first, equal areas by index. Every kept area passed `>= 160`, so
// none is NaN or negative, and the bit patterns of such doubles order as the
// numbers do; a stable radix sort of the inverted bits, fed in index order,
// is then that order. Tens of thousands of quads are sorted per call, which
// is where a comparison sort spent most of the matcher's time.
template <typename Kept>
std::vector<std::uint64_t> largestFirst(const std::vector<Kept>& kept) {
    const std::size_t n = kept.size();
    std::vector<std::uint64_t> keys(n);
    std::vector<std::uint64_t> order(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Inverting the bits turns an ascending sort into largest first. The top 16 bits of 160.0
        // are 0x4064 and those of 320.0 are 0x4074; inverted they are 0xbf9b and 0xbf8b, so 320.0
        // comes first.
        keys[k] = ~std::bit_cast<std::uint64_t>(kept[k].largestArea);
        order[k] = k;
    }
    std::vector<std::uint64_t> nextKeys(n);
    std::vector<std::uint64_t> nextOrder(n);
    // Eight passes, from the lowest byte to the highest. Each must leave equal bytes in their
    // existing order, or it would undo the work of the passes before it.
    for (int shift = 0; shift < 64; shift += 8) {
        std::array<std::size_t, 257> offsets{};
        // Counting one slot higher lets the running sum turn offsets[d] into the number of keys
        // with a smaller byte. For bytes 2, 0, 2 the group of 0 starts at position 0 and that of 2
        // at position 1.
        for (const std::uint64_t key : keys) ++offsets[((key >> shift) & 0xffu) + 1];
        if (std::find(offsets.begin() + 1, offsets.end(), n) != offsets.end()) continue;  // one digit: nothing moves
        for (std::size_t d = 1; d < offsets.size(); ++d) offsets[d] += offsets[d - 1];
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t to = offsets[(keys[k] >> shift) & 0xffu]++;
            nextKeys[to] = keys[k];
            nextOrder[to] = order[k];
        }
        // Keys and indices are swapped together, so keys[k] still belongs to the quad order[k] in
        // the next pass.
        keys.swap(nextKeys);
        order.swap(nextOrder);
    }
    return order;
}

// The transform maps frame to reference, so the frame star is the one moved and the distance is in
// reference coordinates.
double mappedDistance(const Affine& transform, const StarRecord& frameStar, const StarRecord& referenceStar) noexcept {
    const Point2 p = applyAffine(transform, frameStar.x, frameStar.y);
    return std::hypot(referenceStar.x - p.x, referenceStar.y - p.y);
}

// A pair of patterns proposes the transform of its first three vertices; the
// rest of its vertices must then land within `radius` of their partners.
template <typename Pattern>
bool patternTransform(const std::vector<StarRecord>& frameSet, const Pattern& f,
                      const std::vector<StarRecord>& referenceSet, const Pattern& r, double radius, Affine& transform) {
    // These are the two baseline ends and the first star off the baseline, paired by their
    // canonical position.
    if (!affineFromThreePairs(frameSet[f.vertices[0]], frameSet[f.vertices[1]], frameSet[f.vertices[2]],
                              referenceSet[r.vertices[0]], referenceSet[r.vertices[1]], referenceSet[r.vertices[2]],
                              transform)) {
        return false;
    }
    for (std::size_t k = 3; k < f.vertices.size(); ++k) {
        // Written as a negated `<=` so that a NaN distance rejects the pair.
        if (!(mappedDistance(transform, frameSet[f.vertices[k]], referenceSet[r.vertices[k]]) <= radius)) return false;
    }
    return true;
}

}  // namespace

PentagonPattern canonicalPentagon(const std::vector<StarRecord>& stars, const std::array<std::uint64_t, 5>& indices) {
    const CanonicalGroup<5> group = canonicalGroup<5>(stars, indices);
    return {group.vertices, group.coords, group.baseline};
}

// Does not work out largestArea; buildQuadPatterns fills it in from the value found while listing
// the quads.
QuadPattern canonicalQuad(const std::vector<StarRecord>& stars, const std::array<std::uint64_t, 4>& indices) {
    const CanonicalGroup<4> group = canonicalGroup<4>(stars, indices);
    return {group.vertices, group.coords, 0.0};
}

// Forms pentagons from each star and sets of four of its nearest neighbours, as listed in
// kPentagonRows. The same five stars can come up from several centres, and such repeats are kept.
std::vector<PentagonPattern> buildPentagonPatterns(const std::vector<StarRecord>& stars, std::uint64_t n) {
    n = std::min<std::uint64_t>(n, stars.size());
    std::vector<PentagonPattern> patterns;
    std::vector<std::uint64_t> others;
    std::vector<double> distanceSq(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        // The loop body runs only for n of at least 1, so n - 1 cannot wrap. Eleven stars are the
        // fewest that give patterns.
        if (n - 1 < kPentagonNeighbours) break;  // no star has ten others
        orderNeighbours(stars, n, i, kPentagonNeighbours, distanceSq, others);
        for (const auto& row : kPentagonRows) {
            const PentagonPattern pattern =
                canonicalPentagon(stars, {i, others[row[0]], others[row[1]], others[row[2]], others[row[3]]});
            // A short baseline magnifies position errors in the normalised coordinates. This also
            // drops groups whose baseline is NaN.
            if (pattern.baseline >= 55.0) patterns.push_back(pattern);
        }
    }
    return patterns;
}

// Builds patterns from up to 800 selected stars on each side and succeeds when the best transform
// reaches 16 matches at the tight radius. Fewer than 20 stars on either side, or a cancelled
// profile, gives false.
bool matchPentagonPatterns(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                           const RegistrationProfile& profile, Affine& affine) {
    if (reference.size() < 20 || frame.size() < 20) return false;
    const std::vector<StarRecord> referenceSet =
        selectBalancedStars(reference, std::min<std::uint64_t>(reference.size(), 800));
    const std::vector<StarRecord> frameSet = selectBalancedStars(frame, std::min<std::uint64_t>(frame.size(), 800));
    const std::vector<PentagonPattern> referencePatterns = buildPentagonPatterns(referenceSet, referenceSet.size());
    const std::vector<PentagonPattern> framePatterns = buildPentagonPatterns(frameSet, frameSet.size());
    // The Euclidean distance over the six coordinates is at least the difference in each one,
    // which the bucket search of collectCandidates depends on. A different score must keep that
    // property.
    const std::vector<PatternCandidate> candidates = collectCandidates<3>(
        referencePatterns, framePatterns, 0.095, [](const PentagonPattern& r, const PentagonPattern& f) {
            double sum = 0.0;
            for (std::size_t k = 0; k < 6; ++k) sum += (r.coords[k] - f.coords[k]) * (r.coords[k] - f.coords[k]);
            return std::sqrt(sum);
        });

    constexpr std::uint64_t kMatchLimit = 1200;
    const double tol = profile.matchTolerance;
    const ReferenceGrid tightGrid = buildReferenceGrid(reference, clampRadius(tol), kMatchLimit);
    const ReferenceGrid broadGrid = buildReferenceGrid(reference, std::max(1.5 * tol, 18.0), kMatchLimit);
    const std::vector<Point2> framePositions = starPositions(frame, kMatchLimit);
    std::vector<std::uint8_t> used;
    // The profile can raise the number of tests above 6000 but not lower it.
    const std::uint64_t limit = std::max<std::uint64_t>(profile.candidateCap, 6000);
    std::uint64_t tested = 0;
    std::uint64_t tightCount = 0;
    double tightRms = kInfinity;
    std::uint64_t broadCount = 0;
    double broadRms = kInfinity;
    if (profile.cancelled()) return false;
    std::uint64_t visited = 0;
    for (const PatternCandidate& candidate : candidates) {
        // Counts visited candidates rather than tested ones, so a long run of rejected pairs still
        // notices a cancellation within 16 steps.
        if ((++visited & 15) == 0 && profile.cancelled()) return false;
        const PentagonPattern& r = referencePatterns[candidate.referencePattern];
        const PentagonPattern& f = framePatterns[candidate.framePattern];
        Affine transform{};
        if (!patternTransform(frameSet, f, referenceSet, r, 28.0, transform)) continue;
        const MatchScore tight = scoreOnGrid(tightGrid, framePositions, transform, used, tightCount);
        // More matches win first and a lower rms only settles ties: 20 matches at rms 2.1 beat 19
        // at 0.5, and 20 at 1.8 then replace them.
        if (tight.count > tightCount || (tight.count == tightCount && tight.rms < tightRms)) {
            tightCount = tight.count;
            tightRms = tight.rms;
            affine = transform;
            // The broad score goes into the debug line alone and has no part in the choice or the
            // result.
            const MatchScore broad = scoreOnGrid(broadGrid, framePositions, transform, used);
            broadCount = broad.count;
            broadRms = broad.rms;
        }
        if (++tested >= limit) break;
    }
    if (registrationDebugEnabled()) {
        std::ostringstream line;
        line << "pentagons patterns=" << referencePatterns.size() << "/" << framePatterns.size()
             << " candidates=" << candidates.size() << " tested=" << tested << " tight=" << tightCount
             << " tightRms=" << tightRms << " broad=" << broadCount << " broadRms=" << broadRms
             << " affine=" << affine[0] << "," << affine[1] << "," << affine[2] << "," << affine[3] << ","
             << affine[4] << "," << affine[5] << "\n";
        writeRegistrationDebugLine(line.str());
    }
    return tightCount >= 16;
}

// Lists every quadruple of the first n stars, keeps those that are large and spread out enough,
// and returns at most 3600 of them in canonical form.
std::vector<QuadPattern> buildQuadPatterns(const std::vector<StarRecord>& stars, std::uint64_t n) {
    n = std::min<std::uint64_t>({n, stars.size(), kMostQuadStars});
    const auto size = static_cast<std::size_t>(n);
    const std::vector<Point2> at = starPositions(stars, n);
    std::vector<double> distance(size * size, 0.0);
    for (std::size_t i = 0; i < size; ++i) {
        for (std::size_t j = 0; j < size; ++j) distance[i * size + j] = std::hypot(at[i].x - at[j].x, at[i].y - at[j].y);
    }
    // Half the absolute cross product of two sides, which is the area of triangle pqr: (0, 0),
    // (20, 0), (0, 16) gives 160, just enough for the limit below.
    const auto area = [&](std::size_t p, std::size_t q, std::size_t r) {
        return std::abs((at[q].x - at[p].x) * (at[r].y - at[p].y) - (at[r].x - at[p].x) * (at[q].y - at[p].y)) / 2.0;
    };
    // Indices fit a byte (at most 256 stars take part): the
    // record of a kept quad is 16 bytes, not 40, and the list is sized once
    // for every quadruple, where growing it copied it over and over.
    struct Kept {
        double largestArea;
        std::array<std::uint8_t, 4> indices;
    };
    // Dividing after each product stays exact because every step is itself a binomial coefficient:
    // for 52 stars 1326, then 22100, then 270725.
    const std::size_t quadruples =
        size < 4 ? 0 : size * (size - 1) / 2 * (size - 2) / 3 * (size - 3) / 4;
    // C(52, 4) quadruples at most: what depends on (i, j, k) alone is worked
    // out once for all l. A quad with a side that is not a number is dropped.
    std::vector<Kept> kept;
    kept.reserve(quadruples);
    for (std::size_t i = 0; i < size; ++i) {
        for (std::size_t j = i + 1; j < size; ++j) {
            const double ij = distance[i * size + j];
            for (std::size_t k = j + 1; k < size; ++k) {
                const double ik = distance[i * size + k];
                const double jk = distance[j * size + k];
                // Tested before min and max, whose result would otherwise depend on where the NaN
                // stands among the arguments.
                if (std::isnan(ij) || std::isnan(ik) || std::isnan(jk)) continue;
                const double shortestIjk = std::min({ij, ik, jk});
                const double longestIjk = std::max({ij, ik, jk});
                const double areaIjk = area(i, j, k);
                for (std::size_t l = k + 1; l < size; ++l) {
                    const double il = distance[i * size + l];
                    const double jl = distance[j * size + l];
                    const double kl = distance[k * size + l];
                    if (std::isnan(il) || std::isnan(jl) || std::isnan(kl)) continue;
                    const double shortest = std::min({shortestIjk, il, jl, kl});
                    const double longest = std::max({longestIjk, il, jl, kl});
                    // Drops small quads and those with two stars almost on top of each other: a
                    // longest side of 100 needs a shortest of at least 8. The length test comes
                    // first, so the division never sees a zero.
                    if (!(longest >= 45.0 && shortest / longest >= 0.08)) continue;
                    // The largest of the four triangles is small only when all four stars lie
                    // close to one line, where three pairs would fix a transform poorly.
                    const double largest = std::max({areaIjk, area(i, j, l), area(i, k, l), area(j, k, l)});
                    if (!(largest >= 160.0)) continue;
                    kept.push_back({largest,
                                    {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j),
                                     static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(l)}});
                }
            }
        }
    }
    const std::vector<std::uint64_t> order = largestFirst(kept);
    const std::uint64_t count = order.size();
    std::vector<std::uint64_t> chosen;
    if (count > kMaxQuads) {
        // The largest quads and an even sample of the rest.
        chosen.assign(order.begin(), order.begin() + kLargestQuadsKept);
        for (std::uint64_t k = 0; k < kLargestQuadsKept; ++k) {
            // Steps evenly through the quads ranked after the first 1800. With 5400 quads the step
            // is 2, giving ranks 1800, 1802 and so on up to 5398.
            chosen.push_back(order[kLargestQuadsKept + k * (count - kLargestQuadsKept) / kLargestQuadsKept]);
        }
    } else {
        chosen = std::move(order);
    }
    std::vector<QuadPattern> patterns;
    patterns.reserve(chosen.size());
    for (const std::uint64_t index : chosen) {
        const std::array<std::uint8_t, 4>& at4 = kept[index].indices;
        QuadPattern quad = canonicalQuad(stars, {at4[0], at4[1], at4[2], at4[3]});
        quad.largestArea = kept[index].largestArea;
        patterns.push_back(quad);
    }
    return patterns;
}

// Follows the same course as matchPentagonPatterns with fewer stars and every quadruple of them,
// and succeeds from 12 matches on.
bool matchQuadPatterns(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                       const RegistrationProfile& profile, Affine& affine) {
    if (reference.size() < 16 || frame.size() < 16) return false;
    // The number of quadruples grows with the fourth power of this cap: 46376 for 34 stars, 270725
    // for 52.
    const std::uint64_t cap = std::clamp<std::uint64_t>(profile.starCap, 34, 52);
    const std::vector<StarRecord> referenceSet = selectBalancedStars(reference, cap);
    const std::vector<StarRecord> frameSet = selectBalancedStars(frame, cap);
    const std::vector<QuadPattern> referencePatterns = buildQuadPatterns(referenceSet, referenceSet.size());
    const std::vector<QuadPattern> framePatterns = buildQuadPatterns(frameSet, frameSet.size());
    // The sum of absolute differences is at least each single difference, as collectCandidates
    // requires.
    const std::vector<PatternCandidate> candidates =
        collectCandidates<5>(referencePatterns, framePatterns, 0.12, [](const QuadPattern& r, const QuadPattern& f) {
            double sum = 0.0;
            for (std::size_t k = 0; k < 4; ++k) sum += std::abs(r.coords[k] - f.coords[k]);
            return sum;
        });

    constexpr std::uint64_t kMatchLimit = 720;
    const double tol = profile.matchTolerance;
    // The fourth vertex gets far more room than the scoring radius of 3 to 4, so this is only a
    // coarse filter: a tolerance of 10 gives 30, one of 14 gives 35.
    const double vertexRadius = std::max(2.5 * tol, 30.0);
    const ReferenceGrid grid = buildReferenceGrid(reference, clampRadius(tol), kMatchLimit);
    const std::vector<Point2> framePositions = starPositions(frame, kMatchLimit);
    std::vector<std::uint8_t> used;
    std::uint64_t bestCount = 0;
    double bestRms = kInfinity;
    std::uint64_t tested = 0;
    if (profile.cancelled()) return false;
    std::uint64_t visited = 0;
    for (const PatternCandidate& candidate : candidates) {
        if ((++visited & 15) == 0 && profile.cancelled()) return false;
        // Checked before the test, so a candidateCap of 0 tries nothing and the function returns
        // false. Pairs rejected by patternTransform do not count towards it.
        if (tested >= profile.candidateCap) break;
        const QuadPattern& r = referencePatterns[candidate.referencePattern];
        const QuadPattern& f = framePatterns[candidate.framePattern];
        Affine transform{};
        if (!patternTransform(frameSet, f, referenceSet, r, vertexRadius, transform)) continue;
        const MatchScore score = scoreOnGrid(grid, framePositions, transform, used, bestCount);
        if (score.count > bestCount || (score.count == bestCount && score.rms < bestRms)) {
            bestCount = score.count;
            bestRms = score.rms;
            affine = transform;
        }
        ++tested;
    }
    return bestCount >= 12;
}

}  // namespace velmora::registration
