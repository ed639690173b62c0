// Settings, bright-core consolidation and star preparation.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "starreduction/math.h"
#include "starreduction/star_fields.h"
#include "starreduction/star_reduction.h"

namespace velmora::starreduction {

using stardetection::DetectionResult;
using stardetection::StarRecord;

const char* DebugViewName(std::int32_t view) noexcept {
    // Any view outside 1 to 3, negatives included, takes the name at index 0, so the table is
    // never read out of bounds.
    return view >= 1 && view <= 3 ? kDebugViewNames[view] : kDebugViewNames[0];
}

std::int32_t DebugViewFromName(const std::string& name) noexcept {
    for (std::int32_t view = 1; view <= 3; ++view) {
        if (name == kDebugViewNames[view]) return view;
    }
    // The name of view 0 and an unknown name both end here, so a caller can't tell them apart.
    return 0;
}

double Clamp01(double value) noexcept {
    const double upper = value <= 1.0 ? value : 1.0;  // NaN fails the test and becomes 1
    return upper >= 0.0 ? upper : 0.0;
}

// Returns a copy in which each field listed in kSettingRows is held to its row's range; fields
// without a row pass through unchanged.
Settings NormalizeSettings(const Settings& settings) noexcept {
    Settings out = settings;
    for (const SettingRow& row : kSettingRows) {
        double& v = out.*row.field;
        // Written so that NaN fails the test and becomes the row's maximum, which the next line
        // then compares as an ordinary number.
        v = v <= row.maximum ? v : row.maximum;
        v = v >= row.minimum ? v : row.minimum;
    }
    return out;
}

namespace {

double outerRadius(const StarRecord& s) {
    return std::max(fields::profileRadiusX(s), fields::profileRadiusY(s));
}

// Union-find root with path compression.
std::size_t findRoot(std::vector<std::size_t>& parent, std::size_t i) {
    std::size_t root = i;
    while (parent[root] != root) root = parent[root];
    // The second walk repoints each node on the path straight at the root. With links 3 to 2 to 1,
    // and 1 its own root, a call for 3 leaves both 3 and 2 pointing at 1, so later lookups take
    // one step.
    while (parent[i] != root) {
        const std::size_t next = parent[i];
        parent[i] = root;
        i = next;
    }
    return root;
}

// A hash grid of star indices by cell.
class CellGrid {
public:
    // The cell size must be at least the largest distance a caller wants to match. Two points no
    // further apart than one cell differ by at most one cell on each axis, which is what makes the
    // 3 x 3 search complete.
    explicit CellGrid(double cell) : cell_(cell) {}

    // Floor, not truncation: -0.5 must land in cell -1. Truncation would put it in cell 0 and make
    // that cell twice as wide as the others.
    static std::int64_t cellOf(double v, double cell) { return static_cast<std::int64_t>(std::floor(v / cell)); }

    void place(std::size_t index, double x, double y) { cells_[key(cellOf(x, cell_), cellOf(y, cell_))].push_back(index); }

    // Calls f(index) for every index placed in the 3 x 3 cells around (x, y).
    template <typename F>
    void forNeighbours(double x, double y, const F& f) const {
        const std::int64_t cx = cellOf(x, cell_);
        const std::int64_t cy = cellOf(y, cell_);
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                const auto it = cells_.find(key(cx + dx, cy + dy));
                if (it == cells_.end()) continue;
                // These are only candidates by cell; the caller still has to test the real
                // distance.
                for (const std::size_t index : it->second) f(index);
            }
        }
    }

private:
    // Packs the low 32 bits of both cell numbers into one key, cx in the upper half. The mask
    // stops the sign bits of a negative cy from spilling into the cx half. Cells 2^32 apart would
    // share a key, which the callers' distance tests sort out.
    static std::uint64_t key(std::int64_t cx, std::int64_t cy) {
        return (static_cast<std::uint64_t>(cx) << 32) ^ (static_cast<std::uint64_t>(cy) & 0xFFFFFFFFULL);
    }
    double cell_;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells_;
};

// Bounding box of the members' discs x +- r, y +- r.
struct DiscBox {
    // The box starts inside out, so the first add() sets all four edges without a special case.
    double minX = INFINITY;
    double minY = INFINITY;
    double maxX = -INFINITY;
    double maxY = -INFINITY;

    void add(const StarRecord& s) {
        const double r = outerRadius(s);
        minX = std::min(minX, s.x - r);
        maxX = std::max(maxX, s.x + r);
        minY = std::min(minY, s.y - r);
        maxY = std::max(maxY, s.y + r);
    }
    double width() const { return maxX - minX; }
    double height() const { return maxY - minY; }
    // Elongated chains are never a bright core.
    bool compact() const {
        const double w = width();
        const double h = height();
        // The 0.5 floor on the short side avoids dividing by zero. A 9 x 5 box gives 1.8 and
        // passes; a 10 x 5 box gives 2.0 and fails.
        return std::max(w, h) / std::max(std::min(w, h), 0.5) <= 1.85;
    }
};

double footprintArea(const StarRecord& s) {
    // The product of the two radii, without pi, so its square root is again a radius. The floor
    // matches a disc of radius 0.5.
    return std::max(fields::profileRadiusX(s) * fields::profileRadiusY(s), 0.25);
}

// The neighbourhood of candidate c within a group: members within
// max(r_m + r_c + 0.8, 2.2), in group order.
std::vector<std::size_t> neighbourhood(const std::vector<const StarRecord*>& group, const CellGrid& grid,
                                       std::size_t c) {
    // The grid must hold this group's indices, and its cell must be no smaller than the largest
    // reach computed below, or members would be missed.
    const StarRecord& centre = *group[c];
    const double rc = outerRadius(centre);
    std::vector<std::size_t> members;
    grid.forNeighbours(centre.x, centre.y, [&](std::size_t m) {
        const StarRecord& s = *group[m];
        // Radii of 2 and 1.5 reach 4.3. The candidate is at distance 0 from itself, so it is
        // counted among its own neighbours.
        const double reach = std::max(outerRadius(s) + rc + 0.8, 2.2);
        if (std::hypot(s.x - centre.x, s.y - centre.y) <= reach) members.push_back(m);
    });
    // The grid yields indices cell by cell; sorting restores group order, so later floating-point
    // sums don't depend on how the cells were walked.
    std::sort(members.begin(), members.end());
    return members;
}

// The best qualifying core of a group, or group.size() when none qualifies.
std::size_t chooseCore(const std::vector<const StarRecord*>& group, double fraction) {
    double largestR = 1.0;
    for (const StarRecord* s : group) largestR = std::max(largestR, outerRadius(*s));
    // No pair can reach further than twice the largest radius plus 0.8, so one cell covers every
    // reach used in neighbourhood().
    CellGrid grid(std::max(2.0 * largestR + 0.8, 2.2));
    for (std::size_t m = 0; m < group.size(); ++m) grid.place(m, group[m]->x, group[m]->y);

    std::size_t best = group.size();
    double bestScore = -1.0;
    for (std::size_t c = 0; c < group.size(); ++c) {
        const std::vector<std::size_t> n = neighbourhood(group, grid, c);
        DiscBox box;
        double areaSum = 0.0;
        double maxPeak = 0.0;
        double maxConfidence = 0.0;
        std::size_t notSmall = 0;
        std::size_t saturated = 0;
        std::uint32_t maxClass = 0;
        for (const std::size_t m : n) {
            const StarRecord& s = *group[m];
            box.add(s);
            areaSum += footprintArea(s);
            maxPeak = std::max(maxPeak, s.peak);
            maxConfidence = std::max(maxConfidence, s.confidence);
            if (s.sizeClass != 0) ++notSmall;
            if (s.sizeClass == 3) ++saturated;
            maxClass = std::max(maxClass, s.sizeClass);
        }
        // Large members mean separate stars, except where three or more
        // saturated pieces knot together: the detector splits the flat top of
        // a star far past saturation along its rim, and a close pair of
        // separate saturated stars is only two.
        const bool oneCore = notSmall < 2 || (saturated >= 3 && saturated == notSmall);
        // The candidate counts itself, so a size above 2 means at least two other stars. The 1e-9
        // lets a confidence equal to the fraction pass despite rounding.
        const bool qualifies = n.size() > 2 && oneCore && maxConfidence + 1e-9 >= fraction &&
                               (maxPeak >= 0.92 || maxClass == 3) && box.compact();
        if (!qualifies) continue;
        // Each member adds 10, so the count usually decides, then how densely the box is filled,
        // then the candidate's own radius. Five members with area 12 in a 6 x 5 box and radius 2
        // score 50 + 2 + 2 = 54.
        const double score = 10.0 * static_cast<double>(n.size()) +
                             5.0 * areaSum / std::max(box.width() * box.height(), 1.0) + outerRadius(*group[c]);
        // The strict comparison keeps the earliest candidate on a tie, so the result follows group
        // order.
        if (score > bestScore) {
            bestScore = score;
            best = c;
        }
    }
    return best;
}

// The consolidated record of a core's neighbourhood, or false when the knot
// is too faint, too uncertain, elongated or too wide to be one star.
bool consolidate(const std::vector<const StarRecord*>& members, double fraction, double maximumStarSize,
                 std::int32_t clusterId, StarRecord& out) {
    double weightSum = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    double background = 0.0;
    double maxPeak = 0.0;
    double maxConfidence = 0.0;
    double maxSnr = 0.0;
    double confidenceSum = 0.0;
    double fluxSum = 0.0;
    double maxShape = 0.0;
    double areaSum = 0.0;
    double maxR = 0.0;
    std::uint32_t maxClass = 0;
    DiscBox box;
    for (const StarRecord* s : members) {
        // Weight is flux times peak height above the background. The floors keep it at 0.02 or
        // more, so a member with zero or negative flux still counts a little and can't pull the
        // centre the wrong way.
        const double w = std::max(s->flux, 0.25) * std::max(s->peak - fields::localBackground(*s), 0.08);
        weightSum += w;
        cx += w * s->x;
        cy += w * s->y;
        background += w * fields::localBackground(*s);
        maxPeak = std::max(maxPeak, s->peak);
        maxConfidence = std::max(maxConfidence, s->confidence);
        maxSnr = std::max(maxSnr, s->snr);
        confidenceSum += s->confidence;
        fluxSum += std::max(s->flux, 0.0);
        maxShape = std::max(maxShape, fields::shape(*s));
        areaSum += footprintArea(*s);
        maxR = std::max(maxR, outerRadius(*s));
        maxClass = std::max(maxClass, s->sizeClass);
        box.add(*s);
    }
    const double meanConfidence = confidenceSum / static_cast<double>(members.size());
    // The mean is tested as well, so one confident member can't carry a doubtful knot: a fraction
    // of 0.9 needs a mean of 0.8, while 0.7 needs 0.68. The negated comparison also rejects a NaN
    // weight sum.
    if (!(weightSum > 0.0) || maxConfidence + 1e-9 < fraction ||
        meanConfidence + 1e-9 < std::max(fraction - 0.1, 0.68) || !(maxPeak >= 0.92 || maxClass == 3)) {
        return false;
    }
    cx /= weightSum;
    cy /= weightSum;
    background /= weightSum;
    double maxD = 0.0;
    // This needs a second pass because distances are measured from the weighted centre, known only
    // after the first.
    for (const StarRecord* s : members) maxD = std::max(maxD, std::hypot(s->x - cx, s->y - cy));
    if (!box.compact()) return false;

    const double q = std::sqrt(areaSum);
    // The spread of the members gives one estimate, the combined area caps it, and the largest
    // member sets the lower bound. With maxD 4, maxR 2 and areaSum 16, the spread gives 5, the cap
    // 3.68, and the radius is 3.68.
    const double radius = std::max(std::min(0.75 * maxD + maxR, 0.92 * q), maxR);
    // Since 0.92 q is always below the first limit, that limit can only trip through maxR, when a
    // member is long but very thin. The second holds the result to the detector's maximum size,
    // taken as at least 2.
    if (radius > std::min(2.2 * q + 0.75, std::max(maximumStarSize, 2.0))) return false;

    // `out` is first written here, after the last rejection, so a false return leaves the caller's
    // record untouched.
    out = StarRecord{};
    out.id = 0;
    out.x = cx;
    out.y = cy;
    // The merged star is circular: both widths and both profile radii equal the radius, which
    // makes the zero orientations harmless.
    fields::setWidths(out, radius, radius);
    fields::setProfileRadii(out, radius, radius);
    fields::setOrientations(out, 0.0, 0.0);
    out.ellipticity = 0.0;
    fields::setShape(out, std::max(maxShape + 0.1, 0.65));
    out.peak = maxPeak;
    out.flux = fluxSum;
    fields::setLocalBackground(out, background);
    out.snr = maxSnr;
    out.confidence = maxConfidence;
    out.clusterId = clusterId;
    // The order matters: class 3 comes from the peak or from any member, then size can raise the
    // result to 2, or from 0 to 1. No branch goes below the highest member class; radius 3 turns
    // class 0 into 1 but leaves 2 as it is.
    if (maxPeak >= 0.985) {
        out.sizeClass = 3;
    } else if (maxClass == 3) {
        out.sizeClass = 3;
    } else if (radius >= 5.0 || q >= 5.0) {
        out.sizeClass = 2;
    } else if (maxClass == 0 && (radius >= 2.4 || q >= 2.4)) {
        out.sizeClass = 1;
    } else {
        out.sizeClass = maxClass;
    }
    return true;
}

// Groups of a cluster's members linked by touching discs, each in member order.
std::vector<std::vector<std::size_t>> linkGroups(const std::vector<const StarRecord*>& members) {
    double largestR = 1.0;
    for (const StarRecord* s : members) largestR = std::max(largestR, outerRadius(*s));
    // This is the link distance of two stars of the largest radius, so no linkable pair falls
    // outside the 3 x 3 search.
    CellGrid grid(std::max(2.0 * largestR * 0.92 + 0.5, 2.0));
    std::vector<std::size_t> parent(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) parent[i] = i;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const StarRecord& a = *members[i];
        const double ra = outerRadius(a);
        grid.forNeighbours(a.x, a.y, [&](std::size_t j) {
            const StarRecord& b = *members[j];
            // Radii of 2 and 3 link up to 5.1 apart. Links chain, so two stars too far apart to
            // touch still share a group through one between them.
            const double link = std::max((ra + outerRadius(b)) * 0.92 + 0.5, 2.0);
            const double dx = a.x - b.x;
            const double dy = a.y - b.y;
            if (dx * dx + dy * dy <= link * link) {
                const std::size_t rootI = findRoot(parent, i);
                const std::size_t rootJ = findRoot(parent, j);
                if (rootI != rootJ) parent[rootJ] = rootI;
            }
        });
        // Placed only after its own search, so star i meets earlier stars only and each pair is
        // tested once.
        grid.place(i, a.x, a.y);
    }
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::size_t, std::size_t> groupOfRoot;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::size_t root = findRoot(parent, i);
        // The new group's index is stored before the group is appended, so it matches the slot
        // that emplace_back() fills. Groups come out in order of their first member.
        const auto [it, inserted] = groupOfRoot.try_emplace(root, groups.size());
        if (inserted) groups.emplace_back();
        groups[it->second].push_back(i);
    }
    return groups;
}

}  // namespace

// The result holds pointers into `detection.stars` and into its own `merged` records, so the
// detection must outlive it, and a copy of the result would still point at the records of the
// original.
StarComponents CollectStarComponents(const DetectionResult& detection, double confidenceFraction) {
    const std::vector<StarRecord>& all = detection.stars;
    const double s = confidenceFraction;
    std::vector<bool> consumed(all.size(), false);

    // Members may be somewhat less certain than the requested fraction: 0.9 admits 0.78, and 0.7
    // admits 0.65. The gate only controls who takes part in merging; stars below it, or with a
    // negative cluster id, are still returned as they are.
    const double gate = std::max(s - 0.12, 0.65);
    // An ordered map, so clusters are handled by ascending id and the merged stars come out in a
    // repeatable order.
    std::map<std::int32_t, std::vector<std::size_t>> clusters;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].clusterId >= 0 && all[i].confidence + 1e-9 >= gate) clusters[all[i].clusterId].push_back(i);
    }

    StarComponents out;
    out.merged.reserve(all.size() / 3);
    for (const auto& [clusterId, indices] : clusters) {
        if (indices.size() <= 2) continue;
        std::vector<const StarRecord*> members;
        members.reserve(indices.size());
        for (const std::size_t i : indices) members.push_back(&all[i]);

        for (const std::vector<std::size_t>& groupIndices : linkGroups(members)) {
            if (groupIndices.size() < 3) continue;
            std::vector<const StarRecord*> group;
            group.reserve(groupIndices.size());
            for (const std::size_t m : groupIndices) group.push_back(members[m]);
            const std::size_t core = chooseCore(group, s);
            if (core == group.size()) continue;

            double largestR = 1.0;
            for (const StarRecord* g : group) largestR = std::max(largestR, outerRadius(*g));
            // Same cell size as in chooseCore(), so the neighbourhood found here has the same
            // members the core was judged on.
            CellGrid grid(std::max(2.0 * largestR + 0.8, 2.2));
            for (std::size_t m = 0; m < group.size(); ++m) grid.place(m, group[m]->x, group[m]->y);
            const std::vector<std::size_t> n = neighbourhood(group, grid, core);
            std::vector<const StarRecord*> knot;
            knot.reserve(n.size());
            for (const std::size_t m : n) knot.push_back(group[m]);

            StarRecord merged;
            // On failure nothing has been marked consumed, so all the group's stars survive
            // individually.
            if (!consolidate(knot, s, detection.settings.maximumStarSize, clusterId, merged)) continue;
            // Each consolidation absorbs at least three stars, so the reserve
            // is never exceeded; checked anyway since `stars` points into it.
            if (out.merged.size() == out.merged.capacity()) continue;
            out.merged.push_back(std::move(merged));
            // Three index levels are undone here: m counts within the group, groupIndices[m]
            // within the cluster, and indices[...] within all stars. Group members outside the
            // core's neighbourhood are not consumed and stay separate stars.
            for (const std::size_t m : n) consumed[indices[groupIndices[m]]] = true;
        }
    }

    out.stars.reserve(all.size() - static_cast<std::size_t>(std::count(consumed.begin(), consumed.end(), true)) +
                      out.merged.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!consumed[i]) out.stars.push_back(&all[i]);
    }
    // Pointers into `merged` are taken only now that it has stopped growing. Consolidated stars
    // therefore follow the untouched ones, which keep detection order.
    for (const StarRecord& m : out.merged) out.stars.push_back(&m);
    return out;
}

void AppendPreparedStar(bool correctStarProfiles, std::vector<PreparedStar>& out, const StarRecord& star) {
    PreparedStar p;
    p.x = star.x;
    p.y = star.y;
    p.sigmaX = fields::sigmaX(star);
    p.sigmaY = fields::sigmaY(star);
    p.orientation = fields::orientation(star);
    p.shape = fields::shape(star);
    p.peak = star.peak;
    p.flux = star.flux;
    p.background = fields::localBackground(star);
    // All three channels start from the one background value the detector record holds.
    p.backgroundR = p.background;
    p.backgroundG = p.background;
    p.backgroundB = p.background;
    p.snr = star.snr;
    p.ellipticity = star.ellipticity;
    p.detectorConfidence = star.confidence;
    p.sizeClass = star.sizeClass;
    if (correctStarProfiles) {
        p.maskMajor = fields::profileRadiusX(star);
        p.maskMinor = fields::profileRadiusY(star);
        p.maskOrientation = fields::profileOrientation(star);
    } else {
        p.maskMajor = p.sigmaX;
        p.maskMinor = p.sigmaY;
        p.maskOrientation = p.orientation;
    }
    // Large and saturated masks are kept round enough at constant area: the
    // footprint of a bright star is stretched by its spikes and trails.
    if (correctStarProfiles && (p.sizeClass == 2 || p.sizeClass == 3)) {
        // The floored radii feed only the test and the correction; a mask already within the limit
        // keeps its original values.
        const double a = std::max(p.maskMajor, 0.5);
        const double b = std::max(p.maskMinor, 0.5);
        const double limit = p.sizeClass == 3 ? 1.28 : 1.45;
        if (std::max(a, b) / std::max(std::min(a, b), 0.5) > limit) {
            // The geometric mean keeps the product a * b. For class 3 with radii 8 and 2, the
            // ratio 4 exceeds 1.28, g is 4, and the mask becomes about 4.53 by 3.54, whose product
            // is still 16.
            const double g = std::sqrt(a * b);
            const double s = std::sqrt(limit);
            // The longer side stays on the axis it was on, so maskOrientation remains valid even
            // when maskMinor is the larger value.
            p.maskMajor = a >= b ? g * s : g / s;
            p.maskMinor = a >= b ? g / s : g * s;
        }
    }
    out.push_back(p);
}

std::vector<PreparedStar> PrepareStars(const DetectionResult& detection, double confidenceFraction,
                                       bool correctStarProfiles, const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    std::vector<PreparedStar> out;
    // A NaN fraction becomes 1 here, the strictest setting.
    const double fraction = Clamp01(confidenceFraction);
    const StarComponents components = CollectStarComponents(detection, fraction);
    out.reserve(components.stars.size());
    for (const StarRecord* star : components.stars) {
        // Checked once per star; the grouping above doesn't receive the token, so it runs to its
        // end once started.
        runtime::throwIfCancelled(token);
        AppendPreparedStar(correctStarProfiles, out, *star);
    }
    // The median below reads sorted[n / 2 - 1] for an even count, which would be out of range for
    // an empty list.
    if (out.empty()) return out;

    std::vector<double> g(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) g[i] = std::sqrt(std::max(out[i].sigmaX * out[i].sigmaY, 0.25));
    // Sorting a copy keeps g[i] matched to out[i] for the final loop.
    std::vector<double> sorted = g;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double median = n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    const double m = std::max(median, 0.5);
    // Sizes are relative to the median star and held to 0.25 to 16. Widths 1, 2, 3 and 10 have
    // median 2.5, so the last gets 4.
    for (std::size_t i = 0; i < out.size(); ++i) out[i].relativeRadius = std::max(std::min(g[i] / m, 16.0), 0.25);
    return out;
}

}  // namespace velmora::starreduction
