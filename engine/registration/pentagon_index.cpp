/*
 * Turns a star catalog into a searchable set of pentagon descriptors and matches single pentagons
 * of one catalog against another. Building checks the catalog, picks proposal stars by brightness
 * and by spread over the frame, describes the pentagons among neighbouring stars by normalised
 * triangle areas, and arranges the descriptors in a k-d tree over their first ten values. Matching
 * looks up the nearest signatures in the reference tree, finds the best point order for each
 * candidate and turns accepted pairs into star-to-star votes. The tree refers to the descriptor
 * array by address, so the array has to be complete before the tree is built and must outlive it.
 */
#include "registration/pentagon_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <set>

#include "registration/neighbours.h"
#include "registration/orderings.h"
#include "registration/pentagon_rows.h"

namespace velmora::registration {

namespace {

// The ten ways to choose three of five points. Each point occurs in exactly six rows, which is
// what lets computePentagonValues fill its six values per point without a bounds check.
constexpr std::array<std::array<std::size_t, 3>, 10> kTriangles{{
    {0, 1, 2},
    {0, 1, 3},
    {0, 1, 4},
    {0, 2, 3},
    {0, 2, 4},
    {0, 3, 4},
    {1, 2, 3},
    {1, 2, 4},
    {1, 3, 4},
    {2, 3, 4},
}};

// Limits on the largest distance between two stars of a pentagon, in the units of the star
// coordinates; both end values are accepted.
constexpr double kMinDiameter = 6.0;
constexpr double kMaxDiameter = 360.0;
// Least share the largest triangle must have of the summed area. A regular pentagon has five
// shares of about 0.076 and five of about 0.124, so it is turned away: its points look alike and
// their order could not be told.
constexpr double kMinLargestArea = 0.14;

void sortByFlux(const std::vector<ProjectiveStar>& stars, std::vector<std::uint64_t>& indices) {
    std::stable_sort(indices.begin(), indices.end(), [&stars](std::uint64_t a, std::uint64_t b) {
        return brighterStarBefore(stars[a].flux, a, stars[b].flux, b);
    });
}

// Builds the subtree for order[lo, hi) and returns its position in tree.nodes, or -1 for an empty
// range. The median becomes the node and the axis cycles through the ten signature values with
// depth. Ten entries split into five on the left, the node, and four on the right, so recursion
// depth stays logarithmic.
std::int32_t buildTreeNode(PentagonDescriptorTree& tree, std::vector<std::uint64_t>& order, std::size_t lo,
                           std::size_t hi, std::uint64_t depth) {
    if (lo >= hi) return -1;
    const std::uint64_t axis = depth % 10;
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto& descriptors = *tree.descriptors;
    std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(lo), order.begin() + static_cast<std::ptrdiff_t>(mid),
                     order.begin() + static_cast<std::ptrdiff_t>(hi), [&](std::uint64_t a, std::uint64_t b) {
                         return partitionBefore(descriptors[a].values[axis], a, descriptors[b].values[axis], b);
                     });
    // The node is stored before its children, which gives the pre-order layout. The links are
    // filled in by position once both subtrees exist, because their positions are not known
    // earlier.
    const auto position = static_cast<std::int32_t>(tree.nodes.size());
    tree.nodes.push_back({order[mid], axis, -1, -1});
    const std::int32_t left = buildTreeNode(tree, order, lo, mid, depth + 1);
    const std::int32_t right = buildTreeNode(tree, order, mid + 1, hi, depth + 1);
    tree.nodes[static_cast<std::size_t>(position)].left = left;
    tree.nodes[static_cast<std::size_t>(position)].right = right;
    return position;
}

}  // namespace

PentagonDescriptorTree buildPentagonTree(const std::vector<PentagonDescriptor>& descriptors) {
    PentagonDescriptorTree tree;
    // Keeps the address, not a copy: the vector must stay in place and unchanged for as long as
    // the tree is queried.
    tree.descriptors = &descriptors;
    // Node links are 32-bit; a descriptor array that large cannot come from a
    // catalog that fits in memory, but the tree then stays empty rather than wrap.
    if (descriptors.empty() || descriptors.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return tree;
    }
    std::vector<std::uint64_t> order(descriptors.size());
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    tree.nodes.reserve(descriptors.size());
    tree.root = buildTreeNode(tree, order, 0, order.size(), 0);
    return tree;
}

std::vector<std::pair<double, std::uint64_t>> queryNearestDescriptors(const PentagonDescriptorTree& tree,
                                                                      const DescriptorSignature& q,
                                                                      std::uint64_t k, double maxDistanceSq) {
    using Entry = std::pair<double, std::uint64_t>;
    std::vector<Entry> result;
    if (k == 0 || tree.root < 0 || tree.descriptors == nullptr) return result;
    const auto entryLess = [](const Entry& a, const Entry& b) {
        return lookupResultBefore(a.first, a.second, b.first, b.second);
    };
    // With this ordering the top is the worst entry kept, the one to replace when a better
    // descriptor turns up and the one that sets the pruning limit.
    std::priority_queue<Entry, std::vector<Entry>, decltype(entryLess)> heap(entryLess);
    const auto& descriptors = *tree.descriptors;

    // Per-axis distance from the signature to the cell being visited; their
    // squares add up to a lower bound on the distance of every descriptor in
    // it, which prunes far more of a 10-dimensional tree than the split plane
    // alone. The bound is relaxed by a relative 1e-9 so that its rounding can
    // never prune a descriptor the full distance would keep.
    std::array<double, 10> offsets{};
    constexpr double kBoundSlack = 1.0 - 1e-9;
    // Visits a subtree whose cell lies at least sqrt(cellDistanceSq) from the signature. The
    // offsets array is shared by the whole recursion and must describe the current cell on entry.
    const auto visit = [&](const auto& self, std::int32_t node, double cellDistanceSq) -> void {
        if (node < 0) return;
        // A descriptor as far as the worst kept one may still win on its index.
        const auto limit = [&] {
            return heap.size() < k ? maxDistanceSq : std::min(maxDistanceSq, heap.top().first);
        };
        if (cellDistanceSq * kBoundSlack > limit()) return;
        const PentagonTreeNode& n = tree.nodes[static_cast<std::size_t>(node)];
        const auto& v = descriptors[n.descriptorIndex].values;
        // The running sum only grows: once past the limit this descriptor is
        // not kept, and its exact distance is not needed.
        const double keepLimit = limit();
        double d2 = 0.0;
        bool within = true;
        for (std::size_t a = 0; a < 10 && within; ++a) {
            // Computed in double, like the split-plane distance below, so that the exact distance
            // and the cell bound are comparable.
            const double diff = static_cast<double>(q[a]) - static_cast<double>(v[a]);
            d2 += diff * diff;
            within = d2 <= keepLimit;
        }
        const Entry entry{d2, n.descriptorIndex};
        if (!within || !(d2 <= maxDistanceSq)) {
            // Beyond the bound or the worst kept one: never a result.
        } else if (heap.size() < k) {
            heap.push(entry);
        } else if (entryLess(entry, heap.top())) {
            heap.pop();
            heap.push(entry);
        }
        const double diff = static_cast<double>(q[n.axis]) - static_cast<double>(v[n.axis]);
        // The side holding the signature goes first: the close descriptors found there tighten the
        // limit before the far side is tested.
        const std::int32_t nearChild = diff <= 0.0 ? n.left : n.right;
        const std::int32_t farChild = diff <= 0.0 ? n.right : n.left;
        self(self, nearChild, cellDistanceSq);
        if (farChild < 0) return;
        double& offset = offsets[n.axis];
        // Swaps this axis's old share of the bound for the new one instead of adding to it. If the
        // cell was already 3 away on this axis and the new split is 5 away, 9 becomes 9 - 9 + 25 =
        // 25; adding would give 34 and prune descriptors that belong in the result.
        const double farDistanceSq = cellDistanceSq - offset * offset + diff * diff;
        if (farDistanceSq * kBoundSlack > limit()) return;
        const double saved = offset;
        offset = diff;
        self(self, farChild, farDistanceSq);
        // Callers further up still work with the wider cell, so the axis must get its former
        // offset back.
        offset = saved;
    };
    visit(visit, tree.root, 0.0);

    result.reserve(heap.size());
    while (!heap.empty()) {
        result.push_back(heap.top());
        heap.pop();
    }
    // The heap gives up its worst entry first, so the list is turned round to run from nearest to
    // farthest.
    std::reverse(result.begin(), result.end());
    return result;
}

namespace {

// Every order in next_permutation order, each cost summed row by row and left
// as soon as it reaches the best so far.
PentagonCorrespondence matchPermutationInOrder(const PentagonDescriptor& a, const PentagonDescriptor& b) {
    std::array<std::uint64_t, 5> order{0, 1, 2, 3, 4};
    PentagonCorrespondence best;
    double bestCost = std::numeric_limits<double>::infinity();
    bool first = true;
    do {
        double cost = 0.0;
        // Terms are non-negative, so an order whose partial cost already
        // reaches the best cannot win; leaving it early changes no result.
        for (std::size_t i = 0; i < 5 && cost < bestCost; ++i) {
            for (std::size_t j = 0; j < 6; ++j) {
                const float diff = a.values[10 + 6 * i + j] - b.values[10 + 6 * order[i] + j];
                cost += static_cast<double>(diff) * static_cast<double>(diff);
            }
        }
        // The first order is taken whatever its cost, so best.order is a full permutation even for
        // infinite or NaN input. A NaN cost then stays, since no comparison beats it, and the NaN
        // score fails the worker's acceptance test.
        if (first || cost < bestCost) {
            first = false;
            bestCost = cost;
            best.order = order;
        }
    } while (std::next_permutation(order.begin(), order.end()));
    // Root mean square over the five points of the distance between their six-value rows. If all
    // thirty values differ by 0.01, the cost is 0.003 and the score sqrt(0.0006), about 0.024.
    best.score = std::sqrt(bestCost / 5.0);
    return best;
}

// The same search as a walk over order prefixes in the same (lexicographic)
// order: orders sharing a prefix share its partial cost, summed once with the
// same operations, and a prefix that reaches the best cost is left with all
// its orders, which the row-by-row check would each leave at that row. Costs
// of bounded values are finite, so the first order always completes.
struct PermutationWalk {
    const PentagonDescriptor& a;
    const PentagonDescriptor& b;
    std::array<std::uint64_t, 5> order{};
    std::array<std::uint64_t, 5> bestOrder{};
    double bestCost = std::numeric_limits<double>::infinity();
    bool first = true;
    // Bit p is set while point p of b is assigned to an earlier row; 0b00101 means points 0 and 2
    // are taken.
    std::uint32_t used = 0;

    // Tries each free point of b for point `row` of a, with `partial` the cost of the rows before
    // it. Points are tried in ascending order, which makes the walk lexicographic.
    void walk(std::size_t row, double partial) {
        for (std::uint64_t p = 0; p < 5; ++p) {
            if ((used & (1U << p)) != 0) continue;
            double cost = partial;
            for (std::size_t j = 0; j < 6; ++j) {
                // The subtraction is in float and the sum in double, exactly as in
                // matchPermutationInOrder; changing one alone could make the two searches disagree
                // on close costs.
                const float diff = a.values[10 + 6 * row + j] - b.values[10 + 6 * p + j];
                cost += static_cast<double>(diff) * static_cast<double>(diff);
            }
            // Needs no undoing: later rows are overwritten before a complete order is read at row
            // 4.
            order[row] = p;
            if (row == 4) {
                // The strict comparison keeps the earliest order when costs tie.
                if (first || cost < bestCost) {
                    first = false;
                    bestCost = cost;
                    bestOrder = order;
                }
            } else if (cost < bestCost) {
                used |= 1U << p;
                walk(row + 1, cost);
                used &= ~(1U << p);
            }
        }
    }
};

// Values whose costs cannot overflow (descriptor values are area shares, 0 to 1).
bool rowsBounded(const PentagonDescriptor& d) noexcept {
    // Skips the ten signature values, which the permutation search does not read. NaN fails the
    // comparison too, so such a descriptor takes the row-by-row path.
    return std::all_of(d.values.begin() + 10, d.values.end(), [](float v) { return std::fabs(v) <= 1e18F; });
}

}  // namespace

PentagonCorrespondence matchPentagonPermutation(const PentagonDescriptor& a, const PentagonDescriptor& b) {
    // The prefix walk relies on finite costs to complete its first order, so other values go to
    // the search that copes with them.
    if (!rowsBounded(a) || !rowsBounded(b)) return matchPermutationInOrder(a, b);
    PermutationWalk search{a, b};
    search.walk(0, 0.0);
    PentagonCorrespondence best;
    best.order = search.bestOrder;
    best.score = std::sqrt(search.bestCost / 5.0);
    return best;
}

// Scaling the points by 2 multiplies every area and their sum by 4, so the shares stay the same;
// sorting them removes the dependence on the order of the points. On false, `values` is left
// untouched.
bool computePentagonValues(const std::array<double, 5>& xs, const std::array<double, 5>& ys,
                           std::array<float, 40>& values) noexcept {
    std::array<double, 10> areas{};
    double sum = 0.0;
    for (std::size_t t = 0; t < 10; ++t) {
        const auto [i, j, k] = kTriangles[t];
        // The cross product is twice the triangle's area; the factor cancels in the division by
        // the sum. The absolute value drops the orientation, so mirrored pentagons get the same
        // values.
        areas[t] = std::fabs((xs[j] - xs[i]) * (ys[k] - ys[i]) - (ys[j] - ys[i]) * (xs[k] - xs[i]));
        sum += areas[t];
    }
    // Rejects non-finite coordinates and points that are collinear or coincide, whose areas sum to
    // almost nothing and cannot be normalised.
    if (!std::isfinite(sum) || sum <= 1e-10) return false;
    for (double& area : areas) area /= sum;
    if (*std::max_element(areas.begin(), areas.end()) < kMinLargestArea) return false;

    // Sorted in a copy because the per-point step below still needs areas[t] to belong to
    // kTriangles[t].
    std::array<double, 10> sorted = areas;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t t = 0; t < 10; ++t) values[t] = static_cast<float>(sorted[t]);
    for (std::size_t point = 0; point < 5; ++point) {
        std::array<double, 6> own{};
        std::size_t count = 0;
        for (std::size_t t = 0; t < 10; ++t) {
            const auto& tri = kTriangles[t];
            if (tri[0] == point || tri[1] == point || tri[2] == point) own[count++] = areas[t];
        }
        std::sort(own.begin(), own.end());
        for (std::size_t j = 0; j < 6; ++j) values[10 + 6 * point + j] = static_cast<float>(own[j]);
    }
    return true;
}

std::vector<PentagonDescriptor> buildPentagonDescriptors(const std::vector<ProjectiveStar>& stars,
                                                         const std::vector<std::uint64_t>& list,
                                                         std::uint64_t neighbourCount) {
    std::vector<PentagonDescriptor> descriptors;
    const std::size_t n = list.size();
    // kPentagonRows reaches neighbour position 9, so ten neighbours are needed besides the centre.
    if (n < 12 || neighbourCount < 10) return descriptors;
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, neighbourCount));
    if (m < 10) return descriptors;
    descriptors.reserve(10 * n);

    // Neighbouring centres often form the same five stars; the set keeps the first occurrence, so
    // a pentagon does not get several descriptors.
    std::set<PentagonKey> seen;
    std::vector<double> distanceSq(n);
    std::vector<std::uint64_t> others;
    others.reserve(n - 1);
    const auto at = [&](std::uint64_t k) -> const ProjectiveStar& { return stars[list[static_cast<std::size_t>(k)]]; };
    for (std::size_t c = 0; c < n; ++c) {
        orderNeighboursOf(n, c, m, at, distanceSq, others);
        for (const auto& ranks : kPentagonRows) {
            // Holds positions in `list`, not star indices. Sorting makes the key independent of
            // which star was the centre.
            PentagonKey key{c, others[ranks[0]], others[ranks[1]], others[ranks[2]], others[ranks[3]]};
            std::sort(key.begin(), key.end());
            // Recorded before the size and shape checks, so a rejected pentagon is not measured
            // again from another centre.
            if (!seen.insert(key).second) continue;

            std::array<double, 5> xs{};
            std::array<double, 5> ys{};
            for (std::size_t p = 0; p < 5; ++p) {
                xs[p] = stars[list[key[p]]].x;
                ys[p] = stars[list[key[p]]].y;
            }
            double largestSq = 0.0;
            for (std::size_t p = 0; p < 5; ++p) {
                for (std::size_t q = p + 1; q < 5; ++q) {
                    const double dx = xs[p] - xs[q];
                    const double dy = ys[p] - ys[q];
                    largestSq = std::max(largestSq, dx * dx + dy * dy);
                }
            }
            const double diameter = std::sqrt(largestSq);
            if (diameter < kMinDiameter || diameter > kMaxDiameter) continue;

            PentagonDescriptor descriptor;
            if (!computePentagonValues(xs, ys, descriptor.values)) continue;
            // Follows the same order as xs and ys, so value row i describes starIndices[i]. The
            // indices come out ascending because the key is sorted, provided `list` is ascending.
            for (std::size_t p = 0; p < 5; ++p) descriptor.starIndices[p] = list[key[p]];
            descriptors.push_back(descriptor);
        }
    }
    return descriptors;
}

std::vector<std::uint64_t> selectBrightestStars(const std::vector<ProjectiveStar>& stars, std::uint64_t k) {
    std::vector<std::uint64_t> indices(stars.size());
    std::iota(indices.begin(), indices.end(), std::uint64_t{0});
    sortByFlux(stars, indices);
    if (indices.size() > k) indices.resize(static_cast<std::size_t>(k));
    // Flux order served for the cut alone; the result goes back to ascending index order.
    std::sort(indices.begin(), indices.end());
    return indices;
}

std::vector<std::uint64_t> selectBalancedProjectiveStars(const std::vector<ProjectiveStar>& stars,
                                                         std::uint64_t analysisWidth, std::uint64_t analysisHeight,
                                                         std::uint64_t k) {
    const std::size_t n = stars.size();
    std::vector<std::uint64_t> selection;
    if (n <= k) {
        selection.resize(n);
        std::iota(selection.begin(), selection.end(), std::uint64_t{0});
        return selection;
    }
    if (k == 0) return selection;

    constexpr std::size_t kColumns = 12;
    constexpr std::size_t kRows = 10;
    std::vector<std::vector<std::uint64_t>> cells(kColumns * kRows);
    // At least 1, so a zero frame size cannot cause a division by zero.
    const double width = static_cast<double>(std::max<std::uint64_t>(analysisWidth, 1));
    const double height = static_cast<double>(std::max<std::uint64_t>(analysisHeight, 1));
    for (std::size_t i = 0; i < n; ++i) {
        // Catalog stars are checked finite and inside the frame; the clamps
        // below also keep any other value inside the grid.
        const double fx = std::max(stars[i].x, 0.0) * static_cast<double>(kColumns) / width;
        const double fy = std::max(stars[i].y, 0.0) * static_cast<double>(kRows) / height;
        // Compared before the cast, since converting a double too large for the integer type is
        // undefined. With a width of 1200, x = 600 gives column 6, and x = 1200 gives 12, which
        // becomes the last column, 11.
        const std::size_t cx = fx < static_cast<double>(kColumns - 1) ? static_cast<std::size_t>(fx) : kColumns - 1;
        const std::size_t cy = fy < static_cast<double>(kRows - 1) ? static_cast<std::size_t>(fy) : kRows - 1;
        cells[cx + kColumns * cy].push_back(i);
    }

    // k divided by the 120 cells, rounded up: k = 60 gives 1 star per cell, k = 130 gives 2.
    const std::uint64_t perCell = std::max<std::uint64_t>((k + 119) / 120, 1);
    std::vector<bool> marked(n, false);
    for (auto& cell : cells) {
        sortByFlux(stars, cell);
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(cell.size(), perCell));
        for (std::size_t t = 0; t < take; ++t) {
            selection.push_back(cell[t]);
            marked[cell[t]] = true;
        }
    }
    // Sparse or empty cells leave the quota unfilled; the brightest unpicked stars make up the
    // difference, wherever they lie.
    if (selection.size() < k) {
        std::vector<std::uint64_t> rest;
        for (std::size_t i = 0; i < n; ++i) {
            if (!marked[i]) rest.push_back(i);
        }
        sortByFlux(stars, rest);
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(k - selection.size(), rest.size()));
        selection.insert(selection.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
    }
    // Rounding up can overshoot: with k = 60 and every cell occupied, 120 stars are picked and the
    // brightest 60 of them stay.
    if (selection.size() > k) {
        sortByFlux(stars, selection);
        selection.resize(static_cast<std::size_t>(k));
    }
    std::sort(selection.begin(), selection.end());
    return selection;
}

UniversalProjectiveIndex::UniversalProjectiveIndex()
    : impl_(std::make_shared<const UniversalProjectiveIndexImpl>()) {}

// A null pointer is replaced by an empty, invalid index, so that operator* and operator-> have an
// object to refer to.
UniversalProjectiveIndex::UniversalProjectiveIndex(std::shared_ptr<const UniversalProjectiveIndexImpl> impl)
    : impl_(impl ? std::move(impl) : std::make_shared<const UniversalProjectiveIndexImpl>()) {}

UniversalProjectiveIndex buildUniversalProjectiveIndex(ProjectiveCatalog catalog, const RegistrationOptions& options) {
    auto impl = std::make_shared<UniversalProjectiveIndexImpl>();
    impl->analysisWidth = catalog.analysisWidth;
    impl->analysisHeight = catalog.analysisHeight;
    impl->imageWidth = catalog.imageWidth;
    impl->imageHeight = catalog.imageHeight;
    // Has to run before the stars are moved out of the catalog. A rejected catalog still hands its
    // stars over, but gets no descriptors and no tree.
    const char* failure = checkProjectiveCatalog(catalog, options);
    impl->stars = std::move(catalog.stars);
    if (failure != nullptr) {
        impl->reason = failure;
        return UniversalProjectiveIndex(std::move(impl));
    }

    const std::uint64_t n = impl->stars.size();
    // Aims at 36% of the stars, but at least the 12 that buildPentagonDescriptors needs: 200 stars
    // give 72, while 20 give 7, raised to 12. The option and the stars set aside by roleTotal can
    // lower the result.
    const auto spread = static_cast<std::uint64_t>(0.36 * static_cast<double>(n));
    const std::uint64_t k = std::min({options.maxProposalStars, std::max<std::uint64_t>(spread, 12),
                                      n - roleTotal(options)});
    // From k = 24 on, half goes to the brightest stars and the rest is left for the balanced ones,
    // so each part can reach the 12 stars needed to form pentagons. Below that, the brightest get
    // the whole of k.
    const std::vector<std::uint64_t> brightest = selectBrightestStars(impl->stars, k < 24 ? k : (k + 1) / 2);
    const std::vector<std::uint64_t> balanced =
        selectBalancedProjectiveStars(impl->stars, impl->analysisWidth, impl->analysisHeight, k);

    std::vector<bool> inSet(n, false);
    for (std::uint64_t i : brightest) inSet[i] = true;
    std::uint64_t setSize = brightest.size();
    std::vector<std::uint64_t> added;
    for (std::uint64_t i : balanced) {
        // Keeps the two lists disjoint, so no pentagon can be formed in both of them.
        if (inSet[i]) continue;
        inSet[i] = true;
        added.push_back(i);
        if (++setSize >= k) break;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        if (inSet[i]) impl->proposalIndices.push_back(i);
    }

    impl->descriptors = buildPentagonDescriptors(impl->stars, brightest, options.pentagonNeighbours);
    std::vector<PentagonDescriptor> more = buildPentagonDescriptors(impl->stars, added, options.pentagonNeighbours);
    impl->descriptors.insert(impl->descriptors.end(), more.begin(), more.end());
    // Comes after the last insertion, since the tree indexes the finished array and keeps its
    // address. The array sits in the shared, non-copyable impl, so handing the index around does
    // not move it.
    impl->tree = std::make_shared<const PentagonDescriptorTree>(buildPentagonTree(impl->descriptors));
    impl->valid = true;
    return UniversalProjectiveIndex(std::move(impl));
}

void matchPentagonDescriptorsWorker(const UniversalProjectiveIndex& reference, const UniversalProjectiveIndex& source,
                                    const RegistrationOptions& options, std::uint64_t s,
                                    std::vector<DescriptorVotes>& votes) {
    // `votes` must already have an element s. Each call writes to its own slot alone, so calls for
    // different s can run at the same time.
    DescriptorVotes& slot = votes[s];
    slot = DescriptorVotes{};
    // An index that failed its check has no tree; the slot then stays empty.
    if (!reference->tree) return;
    const PentagonDescriptor& descriptor = source->descriptors[s];
    DescriptorSignature signature{};
    std::copy_n(descriptor.values.begin(), 10, signature.begin());
    const std::uint64_t k = std::min<std::uint64_t>(reference->descriptors.size(), options.descriptorCandidates);
    const double maxDistanceSq = options.maxDescriptorDistance * options.maxDescriptorDistance;
    constexpr std::uint64_t kMaxStarIndex = 0xFFFFFFFFULL;

    std::vector<std::uint64_t> keys;
    for (const auto& [distanceSq, r] : queryNearestDescriptors(*reference->tree, signature, k, maxDistanceSq)) {
        ++slot.examined;
        const PentagonDescriptor& candidate = reference->descriptors[r];
        const PentagonCorrespondence c = matchPentagonPermutation(descriptor, candidate);
        // Written as a negation so that a NaN score is rejected as well.
        if (!(c.score <= options.maxPermutationRms)) continue;
        ++slot.accepted;
        for (std::size_t i = 0; i < 5; ++i) {
            const std::uint64_t sourceStar = descriptor.starIndices[i];
            const std::uint64_t referenceStar = candidate.starIndices[c.order[i]];
            // Each index must fit in 32 bits, or the packed key would mix up the two stars. Source
            // star 3 and reference star 7 give 3 * 2^32 + 7 = 12884901895.
            if (sourceStar > kMaxStarIndex || referenceStar > kMaxStarIndex) continue;
            keys.push_back((sourceStar << 32) | referenceStar);
        }
    }
    // Brings equal pairs together so that the length of each run is its vote count, and orders the
    // votes by source star, then reference star. An accepted candidate adds at most one vote per
    // source star.
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i;
        while (j < keys.size() && keys[j] == keys[i]) ++j;
        slot.votes.emplace_back(keys[i], j - i);
        i = j;
    }
}

}  // namespace velmora::registration
