/*
 * Groups nearby stars into numbered clusters, puts the star list in its final order and totals it
 * for the result. The three entry points share no state beyond the star records: clustering writes
 * clusterId, ordering moves whole records and then writes id, and summing only reads them. Cluster
 * numbers follow the list order at the time of clustering, so sorting afterwards keeps each star's
 * number but may leave the numbers out of sequence.
 */
#include "stardetection/detector_clusters.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "stardetection/detection_rows.h"

namespace velmora::stardetection::detail {
namespace {

constexpr std::uint64_t kOrderStars = 4096;  // fewest stars worth a worker of their own

// Two passes: the first climbs to the root, an entry that is its own parent, and the second points
// every entry on the path straight at it. With 5 -> 3 -> 1, both 5 and 3 end up pointing at 1, so
// later lookups are short.
std::int32_t findComponentRoot(std::vector<std::int32_t>& parent, std::int32_t i) {
    std::int32_t root = i;
    while (parent[static_cast<std::size_t>(root)] != root) root = parent[static_cast<std::size_t>(root)];
    while (parent[static_cast<std::size_t>(i)] != root) {
        const std::int32_t next = parent[static_cast<std::size_t>(i)];
        parent[static_cast<std::size_t>(i)] = root;
        i = next;
    }
    return root;
}

}  // namespace

// Each star is tested only against stars already in the grid and joins the grid afterwards, so no
// pair is tested twice and no star meets itself. Links chain: two distant stars share a cluster if
// others bridge them.
std::uint64_t assignClusters(std::vector<StarRecord>& stars) {
    const std::size_t n = stars.size();
    std::vector<std::int32_t> parent(n);
    for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<std::int32_t>(i);
    std::unordered_map<std::int64_t, std::vector<std::int32_t>> grid;
    // The mask stops a negative cx, such as -1 beside the left edge, from spreading its sign bits
    // over the half that holds cy.
    const auto key = [](std::int64_t cx, std::int64_t cy) { return (cy << 32) ^ (cx & 0xFFFFFFFF); };
    // Centroids lie inside the image, so the cell numbers are small and exact.
    const auto cellOf = [](double v) { return static_cast<std::int64_t>(std::floor(v / 24.0)); };
    for (std::size_t i = 0; i < n; ++i) {
        const StarRecord& star = stars[i];
        const std::int64_t cx = cellOf(star.x);
        const std::int64_t cy = cellOf(star.y);
        const double size = std::max(star.majorAxis, star.minorAxis);
        for (std::int64_t gy = cy - 1; gy <= cy + 1; ++gy) {
            for (std::int64_t gx = cx - 1; gx <= cx + 1; ++gx) {
                const auto cell = grid.find(key(gx, gy));
                if (cell == grid.end()) continue;
                for (const std::int32_t j : cell->second) {
                    const StarRecord& other = stars[static_cast<std::size_t>(j)];
                    // Sizes 3 and 5 link up to 2.2 * 8 = 17.6 px; sizes 1 and 1 give 4.4, raised
                    // to 10.
                    const double link = std::max(2.2 * (size + std::max(other.majorAxis, other.minorAxis)), 10.0);
                    const double dx = star.x - other.x;
                    const double dy = star.y - other.y;
                    if (dx * dx + dy * dy > link * link) continue;
                    const std::int32_t a = findComponentRoot(parent, static_cast<std::int32_t>(i));
                    const std::int32_t b = findComponentRoot(parent, j);
                    // Star i stays its own root throughout its turn, so a group's root is its
                    // latest star, not its first.
                    if (a != b) parent[static_cast<std::size_t>(b)] = a;
                }
            }
        }
        grid[key(cx, cy)].push_back(static_cast<std::int32_t>(i));
    }

    std::vector<std::int32_t> members(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        ++members[static_cast<std::size_t>(findComponentRoot(parent, static_cast<std::int32_t>(i)))];
    std::vector<std::int32_t> clusterOfRoot(n, -1);
    std::int32_t clusters = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto root = static_cast<std::size_t>(findComponentRoot(parent, static_cast<std::int32_t>(i)));
        if (members[root] < 2) {
            stars[i].clusterId = -1;
            continue;
        }
        // Numbers go out at a group's first member in the list, whichever star is the root; a star
        // on its own keeps -1 and uses up no number.
        if (clusterOfRoot[root] < 0) clusterOfRoot[root] = clusters++;
        stars[i].clusterId = clusterOfRoot[root];
    }
    return static_cast<std::uint64_t>(clusters);
}

void orderStars(std::vector<StarRecord>& stars, const Frame& f) {
    struct Key {
        double y;
        double x;
        std::uint32_t index;
    };
    const std::size_t n = stars.size();
    const std::uint64_t bandCount = WorkerCount(n, kOrderStars);
    const double bandsPerRow = static_cast<double>(bandCount) / static_cast<double>(f.height);
    const auto bandOf = [&](double y) {
        // Centroids lie inside the frame; the clamp only guards the cast.
        const double band = std::clamp(y * bandsPerRow, 0.0, static_cast<double>(bandCount - 1));
        // clamp passes a NaN through, and casting one to an integer is undefined.
        return static_cast<std::size_t>(std::isnan(band) ? 0.0 : band);
    };
    // Counts go one slot up so that the running sum gives each band's start: counts 3, 0, 2 become
    // 0, 3, 3, 5.
    std::vector<std::size_t> starts(static_cast<std::size_t>(bandCount) + 1, 0);
    for (const StarRecord& star : stars) ++starts[bandOf(star.y) + 1];
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    std::vector<Key> keys(n);
    // A separate write position per band, because the sorts below still need starts unchanged.
    std::vector<std::size_t> at(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        keys[at[bandOf(stars[i].y)]++] = {stars[i].y, stars[i].x, static_cast<std::uint32_t>(i)};
    parallelDetectionRows(bandCount, 1, [&](std::uint64_t band, std::uint64_t, std::uint64_t) {
        const std::size_t first = starts[band];
        const std::size_t last = starts[band + 1];
        std::sort(keys.begin() + static_cast<std::ptrdiff_t>(first), keys.begin() + static_cast<std::ptrdiff_t>(last),
                  [](const Key& a, const Key& b) {
                      if (a.y != b.y) return a.y < b.y;
                      if (a.x != b.x) return a.x < b.x;
                      // std::sort is not stable; the index settles ties the same way on every run.
                      return a.index < b.index;
                  });
    });
    // Place i takes the record at keys[i].index; a placed record's key
    // points at its own place.
    for (std::size_t start = 0; start < n; ++start) {
        if (keys[start].index == start) continue;
        // Lifting one record out opens a gap that the cycle fills. With indices 2, 0, 1, record 0
        // is held, place 0 takes record 2, place 2 takes record 1, and place 1 gets the held one.
        StarRecord held = std::move(stars[start]);
        std::size_t place = start;
        while (keys[place].index != start) {
            const std::size_t from = keys[place].index;
            stars[place] = std::move(stars[from]);
            keys[place].index = static_cast<std::uint32_t>(place);
            place = from;
        }
        stars[place] = std::move(held);
        keys[place].index = static_cast<std::uint32_t>(place);
    }
    for (std::size_t i = 0; i < n; ++i) stars[i].id = i + 1;
}

// The class counters are added to, not reset, so a second call on the same result would count its
// stars twice. With no stars the averages are left as they were, which avoids dividing by zero.
void summarize(DetectionResult& result) {
    result.totalStars = result.stars.size();
    result.rejectedCandidates = result.rejected.size();
    if (result.stars.empty()) return;
    double peakSum = 0.0;
    double radiusSum = 0.0;
    double ellipticitySum = 0.0;
    double confidenceSum = 0.0;
    for (const StarRecord& star : result.stars) {
        switch (star.sizeClass) {
            case 0:
                ++result.smallStars;
                break;
            case 1:
                ++result.mediumStars;
                break;
            case 2:
                ++result.largeStars;
                break;
            // Any class other than 0, 1 or 2 lands here, so every star is counted in exactly one
            // class.
            default:
                ++result.saturatedStars;
                break;
        }
        peakSum += star.peak;
        radiusSum += (star.majorAxis + star.minorAxis) / 2.0;
        ellipticitySum += star.ellipticity;
        confidenceSum += star.confidence;
    }
    const auto count = static_cast<double>(result.stars.size());
    result.averagePeak = peakSum / count;
    result.averageRadius = radiusSum / count;
    result.averageEllipticity = ellipticitySum / count;
    result.averageConfidence = confidenceSum / count;
}

}  // namespace velmora::stardetection::detail
