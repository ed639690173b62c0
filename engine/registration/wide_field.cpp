/*
 * Aligns a source catalog to a reference one: both are indexed, a homography is solved between the
 * indexes, and a lattice of local shifts is then tried on top of it. The solver returns its
 * matches in three sets. The estimation set fits the lattice, while the selection and audit sets
 * only judge it, so the fit is never scored on its own data. The lattice is adopted only when both
 * judging sets pass; otherwise the plain homography result stands. Every early return leaves
 * success false and gives a reason.
 */
#include "registration/wide_field.h"

#include <algorithm>
#include <cmath>

namespace velmora::registration {

namespace {

constexpr const char* kHeldoutSuffix = "+heldout-ddc";
constexpr const char* kMeshSuffix = "+reference-mesh-21x21";

bool positiveFinite(double v) noexcept { return std::isfinite(v) && v > 0.0; }

// A meshed measurement passes when it keeps enough records and does not make
// the residuals worse than under the homography alone.
bool meshKeepsResiduals(const WarpResidualStatistics& meshed, const WarpResidualStatistics& plain,
                        std::uint64_t minimum) noexcept {
    // The rms has to fall by at least 0.5 percent, so a plain 0.400 px needs 0.398 px or less,
    // while p95 and the zone means may each rise by 0.05 px. A plain zone mean of 0 is what an
    // empty zone reports, so that zone is not compared.
    return meshed.count >= minimum && meshed.rms <= 0.995 * plain.rms && meshed.p95 <= plain.p95 + 0.05 &&
           (plain.edgeMean <= 0.0 || meshed.edgeMean <= plain.edgeMean + 0.05) &&
           (plain.cornerMean <= 0.0 || meshed.cornerMean <= plain.cornerMean + 0.05);
}

}  // namespace

// Records that cannot be warped, or whose distance is not finite, are skipped. The count can
// therefore be smaller than the number of records, which is why meshKeepsResiduals tests it
// against a minimum.
WarpResidualStatistics measureWarpResiduals(const std::vector<MatchResidual>& records, const WarpField& field) {
    WarpResidualStatistics stats;
    // At least 1, so that the divisions giving u and v stay defined for an empty reference.
    const double width = static_cast<double>(std::max<std::uint64_t>(field.referenceWidth, 1));
    const double height = static_cast<double>(std::max<std::uint64_t>(field.referenceHeight, 1));
    const double cx = static_cast<double>(field.referenceWidth) / 2.0;
    const double cy = static_cast<double>(field.referenceHeight) / 2.0;
    const double halfDiagonal = std::hypot(cx, cy);
    std::vector<double> lengths;
    lengths.reserve(records.size());
    double sumSq = 0.0;
    double zoneSum[3] = {0.0, 0.0, 0.0};  // centre, edge, corner
    std::uint64_t zoneCount[3] = {0, 0, 0};
    for (const MatchResidual& r : records) {
        double wx = 0.0;
        double wy = 0.0;
        if (!warpPoint(field, r.sourceX, r.sourceY, wx, wy)) continue;
        const double d = std::hypot(r.referenceX - wx, r.referenceY - wy);
        if (!std::isfinite(d)) continue;
        lengths.push_back(d);
        sumSq += d * d;
        const double u = r.referenceX / width;
        const double v = r.referenceY / height;
        const bool outsideU = !(u >= 0.25 && u <= 0.75);
        const bool outsideV = !(v >= 0.25 && v <= 0.75);
        int zone = 2;
        // Corner means outside the middle half on both axes; the rest splits by distance from the
        // centre. In a 4000 x 3000 reference the half diagonal is 2500: (3500, 2700) is a corner,
        // (3500, 1500) has radius 0.6 and is edge, (2500, 1500) has radius 0.2 and is centre.
        if (!(outsideU && outsideV)) {
            const double radius = halfDiagonal > 0.0 ? std::hypot(r.referenceX - cx, r.referenceY - cy) / halfDiagonal : 0.0;
            zone = radius < 0.4 ? 0 : 1;
        }
        zoneSum[zone] += d;
        ++zoneCount[zone];
    }
    // With nothing measured all statistics stay 0; going on would divide by zero and read the back
    // of an empty vector.
    if (lengths.empty()) return stats;
    stats.count = lengths.size();
    stats.rms = std::sqrt(sumSq / static_cast<double>(lengths.size()));
    // The percentiles need ascending order, and it also puts the maximum last.
    std::sort(lengths.begin(), lengths.end());
    stats.median = percentileOfSorted(lengths, 0.5);
    stats.p95 = percentileOfSorted(lengths, 0.95);
    stats.max = lengths.back();
    const auto mean = [&](int zone) { return zoneCount[zone] == 0 ? 0.0 : zoneSum[zone] / static_cast<double>(zoneCount[zone]); };
    stats.centerMean = mean(0);
    stats.edgeMean = mean(1);
    stats.cornerMean = mean(2);
    return stats;
}

// Each node is solved on its own in two passes: a weighted mean of the residuals in range, then a
// second mean over those close to the first. The result is shrunk and capped before it is stored.
DdcGrid fitReferenceMesh(const std::vector<MatchResidual>& records, const Homography& h, std::uint64_t referenceWidth,
                         std::uint64_t referenceHeight, const RegistrationOptions& o) {
    const std::uint64_t cols = o.meshColumns;
    const std::uint64_t rows = o.meshRows;
    // These bounds protect the arithmetic below: a single column or row would divide by zero in
    // the node spacing, and the lattice cap keeps cols * rows from overflowing.
    if (records.size() < o.minMeshMatches || cols < 2 || rows < 2 || cols > kMaxDdcLattice ||
        rows > kMaxDdcLattice || referenceWidth < 2 || referenceHeight < 2 || !positiveFinite(o.meshMaxResidualPx) ||
        !positiveFinite(o.meshMaxShiftPx) || !positiveFinite(o.meshMinRadiusPx) ||
        !positiveFinite(o.meshRadiusFraction)) {
        return {};
    }
    // The lattice is capped at 257 x 257 like every grid, so that the mesh can
    // be valid and written out.
    DdcGrid grid{referenceWidth, referenceHeight, cols, rows, std::vector<double>(static_cast<std::size_t>(cols * rows), 0.0),
                 std::vector<double>(static_cast<std::size_t>(cols * rows), 0.0), false};
    // The kernel width follows the longer side: 6000 px at a fraction of 0.1 gives 600 px. The
    // minimum radius takes over on small images.
    const double sigma = std::max(static_cast<double>(std::max(referenceWidth, referenceHeight)) * o.meshRadiusFraction,
                                  o.meshMinRadiusPx);
    const double sigma2 = sigma * sigma;
    // A residual limit of 10 px gives 4.5 px here; a limit of 4 px would give 1.8, so the floor of
    // 2 px applies.
    const double outlierDistance = std::max(0.45 * o.meshMaxResidualPx, 2.0);

    // The residuals under H do not depend on the node: compute them once.
    struct Usable {
        double x, y, ex, ey, length;
    };
    std::vector<Usable> usable;
    usable.reserve(records.size());
    for (const MatchResidual& r : records) {
        PointD predicted;
        if (!applyHomography(h, {r.sourceX, r.sourceY}, predicted)) continue;
        const double ex = r.referenceX - predicted.x;
        const double ey = r.referenceY - predicted.y;
        const double length = std::hypot(ex, ey);
        // Exactly zero residuals are dropped along with the overlong ones, so they neither pull a
        // node toward zero nor count in n.
        if (!std::isfinite(length) || !(length > 0.0) || length > o.meshMaxResidualPx) continue;
        usable.push_back({r.referenceX, r.referenceY, ex, ey, length});
    }
    struct Kept {
        double ex, ey, w;
    };
    std::vector<Kept> kept;
    kept.reserve(usable.size());
    double largest = 0.0;
    for (std::uint64_t j = 0; j < rows; ++j) {
        // Nodes run from the first pixel to the last inclusive: 21 rows over a height of 4001 lie
        // 200 px apart, ending at 4000.
        const double ny = static_cast<double>(referenceHeight - 1) * static_cast<double>(j) / static_cast<double>(rows - 1);
        for (std::uint64_t i = 0; i < cols; ++i) {
            const double nx = static_cast<double>(referenceWidth - 1) * static_cast<double>(i) / static_cast<double>(cols - 1);
            kept.clear();
            double sumW = 0.0, sumX = 0.0, sumY = 0.0;
            for (const Usable& u : usable) {
                const double d2 = (u.x - nx) * (u.x - nx) + (u.y - ny) * (u.y - ny);
                // Three sigma, compared as squares to spare a root for each pair of node and
                // match.
                if (d2 > 9.0 * sigma2) continue;
                // The weight is 1 at the node, about 0.57 at one sigma and about 0.04 at three;
                // the first term gives it a longer tail than the Gaussian alone.
                const double kernel = 0.35 / (d2 / sigma2 + 1.0) + 0.65 * std::exp(-d2 / (2.0 * sigma2));
                // Residuals up to 1 px keep their full weight. Longer ones count for less: 6 px
                // divides the weight by 1.4.
                const double w = kernel / (std::max(u.length - 1.0, 0.0) * 0.08 + 1.0);
                if (!std::isfinite(w) || w <= 0.0001) continue;
                kept.push_back({u.ex, u.ey, w});
                sumW += w;
                sumX += w * u.ex;
                sumY += w * u.ey;
            }
            // A node without usable neighbours keeps the zero shift the grid was filled with.
            if (kept.empty() || !(sumW > 0.0)) continue;
            const double mx = sumX / sumW;
            const double my = sumY / sumW;
            double sW = 0.0, sX = 0.0, sY = 0.0;
            std::uint64_t n = 0;
            for (const Kept& k : kept) {
                // Distance is taken from the first mean, not from zero, so a large shift shared by
                // the neighbourhood survives while a stray match is dropped.
                if (std::hypot(k.ex - mx, k.ey - my) > outlierDistance) continue;
                ++n;
                sW += k.w;
                sX += k.w * k.ex;
                sY += k.w * k.ey;
            }
            if (n == 0 || !(sW > 0.0)) continue;
            // Few matches mean less trust in the shift: 9 give a factor of 0.475, and 18 or more
            // give the full 0.75.
            const double shrink = std::min(static_cast<double>(n) / 18.0, 1.0) * 0.55 + 0.2;
            double dx = sX / sW * shrink;
            double dy = sY / sW * shrink;
            const double length = std::hypot(dx, dy);
            // Scaling both components by the same factor caps the length and keeps the direction.
            if (length > o.meshMaxShiftPx) {
                dx *= o.meshMaxShiftPx / length;
                dy *= o.meshMaxShiftPx / length;
            }
            const std::size_t k = static_cast<std::size_t>(j * cols + i);
            grid.dx[k] = dx;
            grid.dy[k] = dy;
            largest = std::max(largest, std::hypot(dx, dy));
        }
    }
    // Shifts that all stay below 0.05 px leave the grid disabled, and registerWideField then skips
    // the comparison.
    grid.enabled = largest >= 0.05;
    return grid;
}

WideFieldResult registerWideField(const ProjectiveCatalog& reference, const ProjectiveCatalog& source,
                                  const RegistrationOptions& options) {
    return registerWideField(buildUniversalProjectiveIndex(reference, options), source, options);
}

WideFieldResult registerWideField(const UniversalProjectiveIndex& referenceIndex, const ProjectiveCatalog& source,
                                  const RegistrationOptions& options) {
    WideFieldResult result;
    // The sizes are set before any early return, so a failed result carries them too.
    result.field.sourceWidth = source.imageWidth;
    result.field.sourceHeight = source.imageHeight;
    result.field.referenceWidth = referenceIndex->imageWidth;
    result.field.referenceHeight = referenceIndex->imageHeight;

    const UniversalProjectiveIndex sourceIndex = buildUniversalProjectiveIndex(source, options);
    // Asked before the indexes are checked, so a cancelled run reports that rather than an index's
    // own reason.
    if (registrationCancelled(options)) {
        result.reason = "cancelled";
        return result;
    }
    if (!referenceIndex->valid) {
        result.reason = referenceIndex->reason;
        return result;
    }
    if (!sourceIndex->valid) {
        result.reason = sourceIndex->reason;
        return result;
    }
    const ProjectiveSolveResult solve = solveUniversalProjective(referenceIndex, sourceIndex, options);
    if (registrationCancelled(options)) {
        result.reason = "cancelled";
        return result;
    }
    if (!solve.accepted) {
        result.reason = solve.reason;
        return result;
    }

    result.field.homography = solve.homography;
    std::string model = solve.method;
    const std::string suffix = kHeldoutSuffix;
    // The solver's suffix is cut off before the name is reported: "x+heldout-ddc" becomes
    // "wide-field-x". The length test comes first because the unsigned subtraction would wrap on a
    // shorter name.
    if (model.size() >= suffix.size() && model.compare(model.size() - suffix.size(), suffix.size(), suffix) == 0) {
        model.erase(model.size() - suffix.size());
    }
    result.method = "wide-field-" + model;
    result.matchedPairs =
        solve.estimationResiduals.size() + solve.selectionResiduals.size() + solve.auditResiduals.size();
    // The homography alone must give a valid field before it can serve as the baseline for the
    // mesh.
    if (!isWarpFieldValid(result.field)) {
        result.reason = "invalid_wide_field_projective_warp";
        return result;
    }

    result.selectionProjective = measureWarpResiduals(solve.selectionResiduals, result.field);
    result.auditProjective = measureWarpResiduals(solve.auditResiduals, result.field);
    // The final figures start as the projective ones and stay so unless the mesh is adopted.
    result.selectionFinal = result.selectionProjective;
    result.auditFinal = result.auditProjective;

    DdcGrid mesh = fitReferenceMesh(solve.estimationResiduals, solve.homography, referenceIndex->imageWidth,
                                    referenceIndex->imageHeight, options);
    if (mesh.enabled) {
        // The mesh is tried on a copy, so rejecting it leaves the plain field untouched.
        WarpField candidate = result.field;
        candidate.mesh = std::move(mesh);
        const WarpResidualStatistics meshedSelection = measureWarpResiduals(solve.selectionResiduals, candidate);
        const WarpResidualStatistics meshedAudit = measureWarpResiduals(solve.auditResiduals, candidate);
        if (meshKeepsResiduals(meshedSelection, result.selectionProjective, options.minSelectionMatches) &&
            meshKeepsResiduals(meshedAudit, result.auditProjective, options.minAuditMatches)) {
            result.field = std::move(candidate);
            result.selectionFinal = meshedSelection;
            result.auditFinal = meshedAudit;
            result.method += kMeshSuffix;
        }
    }
    // Tested again because the field may now carry a mesh that the first check did not see.
    result.success = isWarpFieldValid(result.field);
    if (!result.success) result.reason = "invalid_wide_field_warp";
    return result;
}

}  // namespace velmora::registration
