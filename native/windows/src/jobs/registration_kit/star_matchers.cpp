/*
 * Pairs the stars of two frames, either for a whole-pixel shift found by voting or for an affine
 * found from triangles or quads of bright stars. Pattern matching compares side ratios, which
 * shift, rotation and uniform scale leave unchanged, turns similar patterns into affine proposals,
 * scores each by the stars it pairs, and pairs the full lists again with the best one. The limits
 * take stars from the front of each list, so both lists should arrive brightest first. Transforms
 * and offsets lead from moving to reference coordinates, and each match holds the reference star
 * first.
 */
#include "jobs/registration_kit/star_matchers.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace {

// One pattern kind's limits: patterns are formed from the brightest `stars`
// candidates, need a longest side and a (largest) triangle area, and the
// largest `descriptors` are kept; proposals are scored on `scoringStars`.
struct PatternLimits {
    std::size_t stars = 0;
    double longestSide = 0.0;
    double area = 0.0;
    std::size_t descriptors = 0;
    // Needed in each of the two full lists, before any pattern is built.
    std::size_t leastStars = 0;
    // Triangles apply it to each of their two ratios separately, quads to the sum of their five
    // ratio differences.
    double ratioTolerance = 0.0;
    std::size_t scoringStars = 0;
    // Limits the transforms that are scored, not the pattern pairs compared; pairs rejected
    // earlier cost nothing from it.
    int proposals = 0;
    // Star pairs the best proposal must reach on the scoring stars for the matcher to return
    // anything.
    std::size_t leastScore = 0;
};

// stars, longestSide, area, descriptors, leastStars, ratioTolerance, scoringStars, proposals, leastScore
constexpr PatternLimits kTriangle{48, 35.0, 80.0, 2400, 12, 0.018, 450, 550, 12};
// 34 stars form 46376 quads and the 48 triangle stars 17296 triangles, so the star limits hold
// down the building cost and the descriptor limits the comparing cost.
constexpr PatternLimits kQuad{34, 45.0, 160.0, 2600, 16, 0.055, 520, 850, 18};
// Drops quads with two stars close together: at a longest side of 200 px the shortest must be at
// least 20 px.
constexpr double kQuadShortestRatio = 0.1;

// The largest vote grid held as a flat array; wider offset ranges use a map.
constexpr std::int64_t kFlatVoteCells = std::int64_t{1} << 25;

// Scoring is looser than the final pairing because a proposal rests on only three stars. A
// tolerance of 10 gives 18 here and 14 for the final pairing; 20 gives 30 and 20.
double scoringTolerance(double tolerance) { return std::max(1.5 * tolerance, 18.0); }
double finalTolerance(double tolerance) { return std::max(tolerance, 14.0); }

double distanceBetween(const VLStarCandidate& a, const VLStarCandidate& b) {
    const VLPoint p = VL_candidatePosition(a);
    const VLPoint q = VL_candidatePosition(b);
    return std::hypot(p.x - q.x, p.y - q.y);
}

// Takes the whole list when it is shorter than the count, so the iterator never passes the end.
std::vector<VLStarCandidate> firstOf(const std::vector<VLStarCandidate>& list, std::size_t count) {
    return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(count, list.size()))};
}

// Greedy one-to-one pairing of each moving candidate with the nearest free
// reference candidate strictly inside the tolerance of its prediction.
template <typename Predict>
VLMatchList pairGreedily(const std::vector<VLStarCandidate>& reference, const std::vector<VLStarCandidate>& moving,
                         double tolerance, Predict predict) {
    VLMatchList matches;
    if (reference.empty() || moving.empty()) return matches;
    // One flag per reference star; a star taken by an earlier moving star is never given back, so
    // the order of the moving list decides conflicts.
    std::vector<std::uint8_t> paired(reference.size(), 0);
    for (const auto& candidate : moving) {
        const VLPoint predicted = predict(VL_candidatePosition(candidate));
        std::size_t best = reference.size();
        // Starting at the tolerance makes it an exclusive limit. At 14, free stars 5 and 9 px away
        // lead to the one at 5, and a star exactly 14 px away is not taken. A NaN prediction never
        // compares as nearer and so finds no partner.
        double bestDistance = tolerance;
        for (std::size_t r = 0; r < reference.size(); ++r) {
            if (paired[r]) continue;
            const VLPoint p = VL_candidatePosition(reference[r]);
            const double distance = std::hypot(p.x - predicted.x, p.y - predicted.y);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = r;
            }
        }
        // The index one past the end stands for no star found; the moving star is then left out.
        if (best == reference.size()) continue;
        paired[best] = 1;
        matches.emplace_back(reference[best], candidate);
    }
    return matches;
}

// Scores proposals: the first strictly better score wins, counting stops the search.
struct ProposalSearch {
    cv::Mat best;
    std::size_t bestScore = 0;
    int proposals = 0;
    int limit = 0;

    bool exhausted() const { return proposals >= limit; }
    void score(const cv::Mat& affine, const std::vector<VLStarCandidate>& reference,
               const std::vector<VLStarCandidate>& moving, double tolerance) {
        const std::size_t matches = VL_matchStarsForTransform(reference, moving, affine, tolerance).size();
        // The first proposal is kept even with a score of 0, so the minimum score has to be tested
        // after the search. On equal scores the earlier proposal stays.
        if (best.empty() || matches > bestScore) {
            best = affine;
            bestScore = matches;
        }
        ++proposals;
    }
};

}  // namespace

VLShiftVote VL_voteIntegerShift(const std::vector<VLStarCandidate>& reference,
                                const std::vector<VLStarCandidate>& moving, std::int32_t maxShift) {
    VLShiftVote vote;
    if (reference.empty() || moving.empty() || maxShift < 0) return vote;
    // Smallest and largest integer column or row of a list. The callers have ruled out empty
    // lists, which would return the inverted start values.
    auto bounds = [](const std::vector<VLStarCandidate>& list, bool column) {
        std::int64_t low = INT64_MAX;
        std::int64_t high = INT64_MIN;
        for (const auto& c : list) {
            const std::int64_t v = column ? c.x : c.y;
            low = std::min(low, v);
            high = std::max(high, v);
        }
        return std::make_pair(low, high);
    };
    const auto [refMinX, refMaxX] = bounds(reference, true);
    const auto [refMinY, refMaxY] = bounds(reference, false);
    const auto [movMinX, movMaxX] = bounds(moving, true);
    const auto [movMinY, movMaxY] = bounds(moving, false);
    const std::int64_t shift = maxShift;
    // No pair can give an offset below the smallest reference minus the largest moving column, so
    // the grid shrinks to what is possible. Reference columns 100..900 and moving 150..950 allow
    // -850..750, which a maximum shift of 500 cuts to -500..500.
    const std::int64_t dxLow = std::max(-shift, refMinX - movMaxX);
    const std::int64_t dxHigh = std::min(shift, refMaxX - movMinX);
    const std::int64_t dyLow = std::max(-shift, refMinY - movMaxY);
    const std::int64_t dyHigh = std::min(shift, refMaxY - movMinY);
    // An empty range means that no pair lies within the allowed shift, so the vote is returned as
    // it was created.
    if (dxLow > dxHigh || dyLow > dyHigh) return vote;

    // Both tallies are walked in ascending (dx, dy) and replace only on a
    // strictly higher count, so they pick the same winner.
    const std::int64_t columns = dyHigh - dyLow + 1;
    // Dividing the limit instead of multiplying the ranges keeps the test itself from overflowing.
    // Offsets of -500..500 on both axes need 1001 * 1001 = 1002001 cells and use the flat array;
    // -1 selects the map.
    const std::int64_t cells = (dxHigh - dxLow + 1) <= kFlatVoteCells / columns ? (dxHigh - dxLow + 1) * columns : -1;
    auto accept = [&](std::int64_t dx, std::int64_t dy, std::int64_t count) {
        // The strict comparison settles ties for the smallest dx and then the smallest dy, because
        // both tallies are walked in that order.
        if (count > vote.votes) {
            vote.dx = static_cast<std::int32_t>(dx);
            vote.dy = static_cast<std::int32_t>(dy);
            vote.votes = static_cast<std::int32_t>(count);
        }
    };
    if (cells > 0) {
        std::vector<std::int32_t> counts(static_cast<std::size_t>(cells), 0);
        for (const auto& r : reference) {
            for (const auto& m : moving) {
                // Widened to 64 bits before subtracting, since the difference of two 32-bit
                // positions may not fit in 32 bits.
                const std::int64_t dx = std::int64_t{r.x} - m.x;
                const std::int64_t dy = std::int64_t{r.y} - m.y;
                if (dx < dxLow || dx > dxHigh || dy < dyLow || dy > dyHigh) continue;
                // Each dx owns a run of `columns` cells, one per dy. With both lows at -500 and
                // 1001 columns, offset (3, -2) lands in cell 503 * 1001 + 498 = 504001, and the
                // division and remainder in the walk below recover 503 and 498.
                ++counts[static_cast<std::size_t>((dx - dxLow) * columns + (dy - dyLow))];
            }
        }
        for (std::int64_t cell = 0; cell < cells; ++cell) {
            accept(dxLow + cell / columns, dyLow + cell % columns, counts[static_cast<std::size_t>(cell)]);
        }
    } else {
        // Stores only offsets that occur, so memory follows the star pairs instead of the range;
        // its ordered keys give the same ascending walk as the array.
        std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> counts;
        for (const auto& r : reference) {
            for (const auto& m : moving) {
                const std::int64_t dx = std::int64_t{r.x} - m.x;
                const std::int64_t dy = std::int64_t{r.y} - m.y;
                if (dx < -shift || dx > shift || dy < -shift || dy > shift) continue;
                ++counts[{dx, dy}];
            }
        }
        for (const auto& [offset, count] : counts) accept(offset.first, offset.second, count);
    }
    return vote;
}

VLMatchList VL_matchStarsForShift(const std::vector<VLStarCandidate>& reference,
                                  const std::vector<VLStarCandidate>& moving, std::int32_t dx, std::int32_t dy,
                                  double tolerance) {
    // Adds the offset to the precise positions, so the tolerance also has to absorb the part of
    // the shift that whole pixels can't express.
    return pairGreedily(reference, moving, tolerance,
                        [dx, dy](VLPoint p) { return VLPoint{p.x + dx, p.y + dy}; });
}

VLMatchList VL_matchStarsForTransform(const std::vector<VLStarCandidate>& reference,
                                      const std::vector<VLStarCandidate>& moving, const cv::Mat& affine,
                                      double tolerance) {
    // Any other shape gives no matches, which also protects the row pointers taken next.
    if (affine.rows != 2 || affine.cols != 3 || affine.type() != CV_64F) return {};
    const double* a = affine.ptr<double>(0);
    const double* c = affine.ptr<double>(1);
    // The row pointers point into the caller's matrix, which outlives this call, so capturing them
    // by value is enough.
    return pairGreedily(reference, moving, tolerance, [a, c](VLPoint p) {
        return VLPoint{a[0] * p.x + a[1] * p.y + a[2], c[0] * p.x + c[1] * p.y + c[2]};
    });
}

double VL_triangleArea(const VLStarCandidate& a, const VLStarCandidate& b, const VLStarCandidate& c) {
    const VLPoint p = VL_candidatePosition(a);
    const VLPoint q = VL_candidatePosition(b);
    const VLPoint r = VL_candidatePosition(c);
    // Half the absolute cross product of two sides, so the order of the corners doesn't matter and
    // three stars on one line give 0.
    return 0.5 * std::abs((q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x));
}

std::vector<VLTriangleDescriptor> VL_buildTriangleDescriptors(const std::vector<VLStarCandidate>& candidates) {
    std::vector<VLTriangleDescriptor> descriptors;
    const std::size_t n = std::min(candidates.size(), kTriangle.stars);
    if (n < 3) return descriptors;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            for (std::size_t k = j + 1; k < n; ++k) {
                std::array<double, 3> sides = {distanceBetween(candidates[i], candidates[j]),
                                               distanceBetween(candidates[i], candidates[k]),
                                               distanceBetween(candidates[j], candidates[k])};
                std::sort(sides.begin(), sides.end());
                // Also keeps the divisor of the two ratios well above zero.
                if (sides[2] < kTriangle.longestSide) continue;
                const double area = VL_triangleArea(candidates[i], candidates[j], candidates[k]);
                if (area < kTriangle.area) continue;
                // Sides of 30, 40 and 50 px give the ratios 0.6 and 0.8 and an area of 600. The
                // indices stay in list order and aren't rearranged to follow the sorted sides.
                descriptors.push_back({static_cast<std::int32_t>(i), static_cast<std::int32_t>(j),
                                       static_cast<std::int32_t>(k), sides[0] / sides[2], sides[1] / sides[2], area,
                                       sides[2]});
            }
        }
    }
    // Largest area first, so the cut drops the small triangles, whose ratios change most with a
    // centroid error, and the matcher spends its proposals on the large ones first.
    std::sort(descriptors.begin(), descriptors.end(),
              [](const VLTriangleDescriptor& a, const VLTriangleDescriptor& b) { return a.area > b.area; });
    if (descriptors.size() > kTriangle.descriptors) descriptors.resize(kTriangle.descriptors);
    return descriptors;
}

// Star ri[v] is taken to be star mi[v], so the order within both index triples matters. The
// indices must belong to the lists passed in, as they aren't checked.
cv::Mat VL_fitAffineFromPairs(const std::vector<VLStarCandidate>& reference, const std::array<std::int32_t, 3>& ri,
                              const std::vector<VLStarCandidate>& moving, const std::array<std::int32_t, 3>& mi) {
    VLPoint source[3];
    VLPoint destination[3];
    // Rounds each coordinate to single precision; near 4000 px that is a step of about 0.00024 px.
    // The quad matcher passes its positions on unrounded.
    auto single = [](double v) { return static_cast<double>(static_cast<float>(v)); };
    for (std::size_t v = 0; v < 3; ++v) {
        const VLPoint m = VL_candidatePosition(moving[static_cast<std::size_t>(mi[v])]);
        const VLPoint r = VL_candidatePosition(reference[static_cast<std::size_t>(ri[v])]);
        source[v] = {single(m.x), single(m.y)};
        destination[v] = {single(r.x), single(r.y)};
    }
    return VL_solveAffineLeastSquares(source, destination);
}

namespace {

// What every pattern matcher shares: enough stars on both sides, patterns on
// both, `propose(referencePatterns, movingPatterns, score)` handing each
// candidate transform to `score` (true once the proposals are spent), then the
// best transform's star matches.
template <typename Build, typename Propose>
VLMatchList matchByPatterns(const std::vector<VLStarCandidate>& reference, const std::vector<VLStarCandidate>& moving,
                            double tolerance, const PatternLimits& limits, Build build, Propose propose) {
    if (reference.size() < limits.leastStars || moving.size() < limits.leastStars) return {};
    const auto referencePatterns = build(reference);
    const auto movingPatterns = build(moving);
    if (referencePatterns.empty() || movingPatterns.empty()) return {};
    // Proposals are scored on the front of each list to bound the cost: for triangles up to 550
    // proposals of 450 x 450 distance tests, about 111 million.
    const auto referenceScoring = firstOf(reference, limits.scoringStars);
    const auto movingScoring = firstOf(moving, limits.scoringStars);

    ProposalSearch search;
    search.limit = limits.proposals;
    // The callback's return value is the only stop signal, so a `propose` that ignored a true
    // would go on scoring past the limit.
    propose(referencePatterns, movingPatterns, [&](const cv::Mat& affine) {
        search.score(affine, referenceScoring, movingScoring, scoringTolerance(tolerance));
        return search.exhausted();
    });
    if (search.best.empty() || search.bestScore < limits.leastScore) return {};
    // Pairs the full lists, at a tighter tolerance than the scoring used, so the result may hold
    // fewer pairs than the score that admitted it.
    return VL_matchStarsForTransform(reference, moving, search.best, finalTolerance(tolerance));
}

}  // namespace

VLMatchList VL_matchTrianglePatterns(const std::vector<VLStarCandidate>& reference,
                                     const std::vector<VLStarCandidate>& moving, double tolerance) {
    const auto propose = [&](const std::vector<VLTriangleDescriptor>& referenceTriangles,
                             const std::vector<VLTriangleDescriptor>& movingTriangles, const auto& score) {
        for (const auto& r : referenceTriangles) {
            for (const auto& m : movingTriangles) {
                // Both ratios must agree: 0.60 and 0.80 go with 0.61 and 0.79, but not with 0.62
                // and 0.80, where the first differs by 0.02.
                if (std::abs(r.shortRatio - m.shortRatio) > kTriangle.ratioTolerance ||
                    std::abs(r.middleRatio - m.middleRatio) > kTriangle.ratioTolerance) {
                    continue;
                }
                // Pairs the corners by their rank in the lists, i with i, j with j and k with k. A
                // true pair of triangles whose stars rank differently in the two frames therefore
                // gives a wrong affine, which then has to lose on its score.
                const cv::Mat affine = VL_fitAffineFromPairs(reference, {r.i, r.j, r.k}, moving, {m.i, m.j, m.k});
                if (affine.empty()) continue;
                // Returning leaves both loops at once when the proposals are spent; the best
                // transform so far is kept by the search.
                if (score(affine)) return;
            }
        }
    };
    return matchByPatterns(reference, moving, tolerance, kTriangle, VL_buildTriangleDescriptors, propose);
}

std::vector<VLQuadDescriptor> VL_buildQuadDescriptors(const std::vector<VLStarCandidate>& candidates) {
    std::vector<VLQuadDescriptor> descriptors;
    const std::size_t n = std::min(candidates.size(), kQuad.stars);
    if (n < 4) return descriptors;
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = a + 1; b < n; ++b) {
            for (std::size_t c = b + 1; c < n; ++c) {
                for (std::size_t d = c + 1; d < n; ++d) {
                    const auto& A = candidates[a];
                    const auto& B = candidates[b];
                    const auto& C = candidates[c];
                    const auto& D = candidates[d];
                    std::array<double, 6> s = {distanceBetween(A, B), distanceBetween(A, C), distanceBetween(A, D),
                                               distanceBetween(B, C), distanceBetween(B, D), distanceBetween(C, D)};
                    std::sort(s.begin(), s.end());
                    // The length test comes first and short-circuits, so the division never sees a
                    // longest side of zero.
                    if (s[5] < kQuad.longestSide || s[0] / s[5] < kQuadShortestRatio) continue;
                    // The largest of the four triangles stands for the quad's size; it is small
                    // only when all four stars lie nearly on one line.
                    const double largest = std::max({VL_triangleArea(A, B, C), VL_triangleArea(A, B, D),
                                                     VL_triangleArea(A, C, D), VL_triangleArea(B, C, D)});
                    if (largest < kQuad.area) continue;
                    VLQuadDescriptor q;
                    q.a = static_cast<std::int32_t>(a);
                    q.b = static_cast<std::int32_t>(b);
                    q.c = static_cast<std::int32_t>(c);
                    q.d = static_cast<std::int32_t>(d);
                    // The longest side divided by itself would be 1 in every quad, so five ratios
                    // suffice. A square of side 100 gives four times 0.707 and then 1.0 for its
                    // second diagonal.
                    for (std::size_t i = 0; i < 5; ++i) q.ratios[i] = s[i] / s[5];
                    q.longestSide = s[5];
                    q.maxTriangleArea = largest;
                    descriptors.push_back(q);
                }
            }
        }
    }
    std::sort(descriptors.begin(), descriptors.end(), [](const VLQuadDescriptor& x, const VLQuadDescriptor& y) {
        return x.maxTriangleArea > y.maxTriangleArea;
    });
    if (descriptors.size() > kQuad.descriptors) descriptors.resize(kQuad.descriptors);
    return descriptors;
}

VLMatchList VL_matchQuadPatterns(const std::vector<VLStarCandidate>& reference,
                                 const std::vector<VLStarCandidate>& moving, double tolerance) {
    // Limit for the fourth star's miss: a tolerance of 10 gives 26 px and 15 gives 30 px.
    const double checkTolerance = std::max(2.0 * tolerance, 26.0);
    const auto propose = [&](const std::vector<VLQuadDescriptor>& referenceQuads,
                             const std::vector<VLQuadDescriptor>& movingQuads, const auto& score) {
        for (const auto& r : referenceQuads) {
            // The reference stars keep their order while the moving ones are permuted, so these
            // positions are read once per reference quad.
            const VLPoint destination[3] = {VL_candidatePosition(reference[static_cast<std::size_t>(r.a)]),
                                            VL_candidatePosition(reference[static_cast<std::size_t>(r.b)]),
                                            VL_candidatePosition(reference[static_cast<std::size_t>(r.c)])};
            const VLPoint fourth = VL_candidatePosition(reference[static_cast<std::size_t>(r.d)]);
            for (const auto& m : movingQuads) {
                double difference = 0.0;
                for (std::size_t i = 0; i < 5; ++i) difference += std::abs(r.ratios[i] - m.ratios[i]);
                // Five differences of 0.01 sum to 0.05 and pass; five of 0.012 sum to 0.06 and are
                // skipped.
                if (difference > kQuad.ratioTolerance) continue;
                // Ascending, so the permutations go lexicographically.
                std::array<std::int32_t, 4> order = {m.a, m.b, m.c, m.d};
                // Sorted ratios don't tell which star corresponds to which, so all 24 orders of
                // the moving quad are tried, each mapping its first three stars onto a, b and c.
                do {
                    const VLPoint source[3] = {VL_candidatePosition(moving[static_cast<std::size_t>(order[0])]),
                                               VL_candidatePosition(moving[static_cast<std::size_t>(order[1])]),
                                               VL_candidatePosition(moving[static_cast<std::size_t>(order[2])])};
                    const cv::Mat affine = VL_solveAffineLeastSquares(source, destination);
                    // In a do-while loop `continue` jumps to the condition, so the next
                    // permutation is still taken.
                    if (affine.empty()) continue;
                    const VLPoint p = VL_candidatePosition(moving[static_cast<std::size_t>(order[3])]);
                    const double* a = affine.ptr<double>(0);
                    const double* c = affine.ptr<double>(1);
                    // Three point pairs fix an affine and say nothing about its truth, so the
                    // fourth star is the test: it has to land near reference star d. Orders that
                    // fail here aren't scored and use up no proposals.
                    const double miss = std::hypot(a[0] * p.x + a[1] * p.y + a[2] - fourth.x,
                                                   c[0] * p.x + c[1] * p.y + c[2] - fourth.y);
                    if (!std::isfinite(miss) || miss > checkTolerance) continue;
                    if (score(affine)) return;
                } while (std::next_permutation(order.begin(), order.end()));
            }
        }
    };
    return matchByPatterns(reference, moving, tolerance, kQuad, VL_buildQuadDescriptors, propose);
}
