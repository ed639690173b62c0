/*
 * Turns pairs of stars from two indexed frames into one chosen transform from source to reference.
 * Pairs come from mutual nearest neighbours among the non-proposal stars and are split by a hash
 * of their ids. Estimation pairs fit three model types in parallel, selection pairs score the
 * fits, and the simplest model close to the best score wins; audit pairs take no part in that
 * choice. Matching and splitting measure in analysis pixels, while fitting, residuals and warp
 * safety use image pixels, so a homography must be converted before it crosses over. No state is
 * kept between calls.
 */
#include "registration/model_candidates.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "registration/affine_geometry.h"
#include "registration/orderings.h"
#include "runtime/parallel.h"

namespace velmora::registration {

namespace {

// One model type to try. The mixer is XORed into the caller's random seed, so each model draws its
// own repeatable sequence whichever thread runs it.
struct ModelHypothesis {
    ModelType type;
    const char* name;
    std::uint64_t seedMixer;
};

constexpr std::array<ModelHypothesis, 3> kHypotheses{{
    {ModelType::similarity, "similarity", 0x1111111111111111ULL},
    {ModelType::affine, "affine", 0x2222222222222222ULL},
    {ModelType::projective, "projective", 0x3333333333333333ULL},
}};

// A hash grid of points with square cells of side r. Points whose cell index
// does not fit in 32 bits (far outside any image, as an unchecked hypothesis
// may map them) are left out before any index is formed.
class CellGrid {
public:
    explicit CellGrid(double cell) : cell_(cell) {}

    // Packs the column into the upper 32 bits and the row's 32-bit pattern into the lower. Going
    // through uint32 keeps a negative row from borrowing from the column: (1, -1) gives
    // 0x1FFFFFFFF, distinct from every other cell in the 32-bit range.
    static std::uint64_t key(std::int64_t cx, std::int64_t cy) noexcept {
        return (static_cast<std::uint64_t>(cx) << 32) + static_cast<std::uint32_t>(static_cast<std::int32_t>(cy));
    }

    // When the column does not fit, the row is not computed at all, so cx and cy may be used only
    // after a true result.
    bool cellOf(double x, double y, std::int32_t& cx, std::int32_t& cy) const noexcept {
        return floorToInt32(x / cell_, cx) && floorToInt32(y / cell_, cy);
    }

    void insert(double x, double y, std::uint64_t position) {
        std::int32_t cx = 0;
        std::int32_t cy = 0;
        if (cellOf(x, y, cx, cy)) cells_[key(cx, cy)].push_back(position);
    }

    // Calls visit(position) for every point in the 3 x 3 cells around (x, y).
    template <typename Visit>
    void around(double x, double y, const Visit& visit) const {
        std::int32_t cx = 0;
        std::int32_t cy = 0;
        if (!cellOf(x, y, cx, cy)) return;
        for (std::int64_t ox = -1; ox <= 1; ++ox) {
            for (std::int64_t oy = -1; oy <= 1; ++oy) {
                const std::int64_t nx = cx + ox;
                const std::int64_t ny = cy + oy;
                // The neighbour is formed in 64 bits so that stepping past the edge cannot
                // overflow. Without this skip, row 2147483648 would wrap to -2147483648 in the key
                // and a cell at the opposite end of the plane would be visited.
                if (nx < INT32_MIN || nx > INT32_MAX || ny < INT32_MIN || ny > INT32_MAX) continue;
                const auto found = cells_.find(key(nx, ny));
                if (found == cells_.end()) continue;
                for (std::uint64_t position : found->second) visit(position);
            }
        }
    }

private:
    // Also the largest radius a search can use: the 3 x 3 block is sure to reach only one cell
    // side away from the query point.
    double cell_;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> cells_;
};

// The nearest point within r of (x, y) among the grid's points, ties to the
// lower position; `none` when there is none.
template <typename PointAt>
std::uint64_t nearestWithin(const CellGrid& grid, double x, double y, double r, std::uint64_t none,
                            const PointAt& pointAt) {
    // Starting at r * r with `none` as the position makes the limit inclusive through the tie
    // rule, provided `none` is greater than every real position. With r = 2, a point at distance 2
    // has d2 = 4, equal to best, and its position is below `none`, so it is taken. The tie rule
    // also makes the answer independent of the order in which cells are visited.
    double best = r * r;
    std::uint64_t bestPosition = none;
    grid.around(x, y, [&](std::uint64_t position) {
        const PointD p = pointAt(position);
        const double dx = p.x - x;
        const double dy = p.y - y;
        const double d2 = dx * dx + dy * dy;
        if (d2 < best || (d2 == best && position < bestPosition)) {
            best = d2;
            bestPosition = position;
        }
    });
    return bestPosition;
}

// Scales by size - 1 so that the last step lands on the last pixel: size 801, step 4 and fraction
// 0.125 give 800 * 4 * 0.125 = 400. Size 0 is handled apart because the unsigned subtraction would
// wrap to a huge extent.
double sampleCoordinate(std::uint64_t size, std::uint64_t step, double stepFraction) noexcept {
    const double extent = size == 0 ? 0.0 : static_cast<double>(size - 1);
    return extent * static_cast<double>(step) * stepFraction;
}

}  // namespace

std::vector<std::uint64_t> nonProposalStarIndices(const UniversalProjectiveIndexImpl& index) {
    std::vector<bool> inProposal(index.stars.size(), false);
    for (std::uint64_t i : index.proposalIndices) {
        // Proposal entries beyond the star list are ignored, and repeated ones just set the same
        // flag again.
        if (i < inProposal.size()) inProposal[i] = true;
    }
    std::vector<std::uint64_t> rest;
    for (std::uint64_t i = 0; i < inProposal.size(); ++i) {
        if (!inProposal[i]) rest.push_back(i);
    }
    return rest;
}

// Both grids store positions within the pools, not star indices; the pools translate back only
// when a pair is written out.
std::vector<IndexPair> matchDenseMutualNeighbours(const UniversalProjectiveIndex& reference,
                                                  const UniversalProjectiveIndex& source, const Homography& h,
                                                  double radius) {
    std::vector<IndexPair> out;
    // The negated comparison also turns away NaN, which `radius <= 0.0` would let through. The
    // radius becomes the cell side below, so it has to be positive and finite.
    if (!(radius > 0.0) || !std::isfinite(radius)) return out;
    const std::vector<std::uint64_t> sourcePool = nonProposalStarIndices(*source);
    const std::vector<std::uint64_t> referencePool = nonProposalStarIndices(*reference);
    if (sourcePool.empty() || referencePool.empty()) return out;

    const auto referencePoint = [&](std::uint64_t j) {
        const ProjectiveStar& s = reference->stars[referencePool[j]];
        return PointD{s.x, s.y};
    };
    CellGrid referenceGrid(radius);
    for (std::uint64_t j = 0; j < referencePool.size(); ++j) {
        const PointD p = referencePoint(j);
        referenceGrid.insert(p.x, p.y, j);
    }

    std::vector<PointD> mapped(sourcePool.size());
    std::vector<bool> isMapped(sourcePool.size(), false);
    CellGrid sourceGrid(radius);
    for (std::uint64_t i = 0; i < sourcePool.size(); ++i) {
        const ProjectiveStar& s = source->stars[sourcePool[i]];
        // A star that H cannot map keeps its slot, so `mapped`, `isMapped` and the pool stay
        // aligned by position. It is left out of the grid and skipped in the search below.
        if (!applyHomography(h, {s.x, s.y}, mapped[i])) continue;
        isMapped[i] = true;
        sourceGrid.insert(mapped[i].x, mapped[i].y, i);
    }
    const auto mappedPoint = [&](std::uint64_t i) { return mapped[i]; };

    for (std::uint64_t i = 0; i < sourcePool.size(); ++i) {
        if (!isMapped[i]) continue;
        // The pool size stands for "nothing found": it is above every valid position, as
        // nearestWithin needs for its tie rule.
        const std::uint64_t j =
            nearestWithin(referenceGrid, mapped[i].x, mapped[i].y, radius, referencePool.size(), referencePoint);
        if (j == referencePool.size()) continue;
        const PointD r = referencePoint(j);
        // Searching back from the reference star makes the result one-to-one. If source stars 3
        // and 7 both find reference star 5, the backward search returns just one of them, and the
        // other is dropped.
        const std::uint64_t back = nearestWithin(sourceGrid, r.x, r.y, radius, sourcePool.size(), mappedPoint);
        if (back == i) out.emplace_back(sourcePool[i], referencePool[j]);
    }
    return out;
}

RoleSeparatedMatches separateMatchRoles(const UniversalProjectiveIndex& reference,
                                        const UniversalProjectiveIndex& source, const std::vector<IndexPair>& pairs,
                                        const Homography& h, double tolerance) {
    RoleSeparatedMatches roles;
    for (const auto& [s, r] : pairs) {
        const ProjectiveStar& sourceStar = source->stars[s];
        const ProjectiveStar& referenceStar = reference->stars[r];
        // The role depends on the two ids alone, not on the order of the pairs or on H. The
        // products wrap modulo 2^64, and the shifts below carry high bits downwards, which matters
        // because the bucket keeps just the low 16 bits.
        std::uint64_t hash = referenceStar.id * 0xC2B2AE3D27D4EB4FULL ^ sourceStar.id * 0x9E3779B185EBCA87ULL;
        hash ^= hash >> 30;
        hash *= 0xBF58476D1CE4E5B9ULL;
        hash ^= hash >> 27;
        hash *= 0x94D049BB133111EBULL;
        hash ^= hash >> 31;
        const std::uint64_t bucket = hash % 65536;  // u = bucket / 65536
        // Of the 65536 buckets, 34816 go to estimation (53.125 %), and 15360 each to selection and
        // audit (23.4375 %).
        if (bucket < 34816) {                        // u < 0.53125
            roles.estimation.emplace_back(s, r);
        } else if (bucket < 50176) {  // u < 0.765625
            roles.selection.emplace_back(s, r);
        } else {
            PointD mapped;
            // The distance test applies to audit pairs alone; estimation and selection pairs are
            // kept however far off they lie under H.
            if (!applyHomography(h, {sourceStar.x, sourceStar.y}, mapped)) continue;
            const double dx = mapped.x - referenceStar.x;
            const double dy = mapped.y - referenceStar.y;
            if (dx * dx + dy * dy <= tolerance * tolerance) roles.audit.emplace_back(s, r);
        }
    }
    return roles;
}

// Entry k of both lists comes from pairs[k], so the lists stay parallel. The full-resolution image
// coordinates are read here, not the analysis coordinates used for matching.
ImagePointPairs collectImagePointPairs(const UniversalProjectiveIndex& reference,
                                       const UniversalProjectiveIndex& source, const std::vector<IndexPair>& pairs) {
    ImagePointPairs points;
    points.source.reserve(pairs.size());
    points.reference.reserve(pairs.size());
    for (const auto& [s, r] : pairs) {
        points.source.push_back({source->stars[s].imageX, source->stars[s].imageY});
        points.reference.push_back({reference->stars[r].imageX, reference->stars[r].imageY});
    }
    return points;
}

std::vector<MatchResidual> computeMatchResiduals(const UniversalProjectiveIndex& reference,
                                                 const UniversalProjectiveIndex& source,
                                                 const std::vector<IndexPair>& pairs, std::uint8_t role,
                                                 const Homography& h) {
    std::vector<MatchResidual> records;
    records.reserve(pairs.size());
    for (const auto& [s, r] : pairs) {
        const ProjectiveStar& sourceStar = source->stars[s];
        const ProjectiveStar& referenceStar = reference->stars[r];
        PointD predicted;
        // Skipped pairs leave no gap, so the result can be shorter than `pairs`; match records to
        // stars by their ids, not by position.
        if (!applyHomography(h, {sourceStar.imageX, sourceStar.imageY}, predicted)) continue;
        MatchResidual record;
        record.role = role;
        record.sourceId = sourceStar.id;
        record.referenceId = referenceStar.id;
        record.sourceX = sourceStar.imageX;
        record.sourceY = sourceStar.imageY;
        record.referenceX = referenceStar.imageX;
        record.referenceY = referenceStar.imageY;
        record.predictedX = predicted.x;
        record.predictedY = predicted.y;
        record.dx = record.referenceX - record.predictedX;
        record.dy = record.referenceY - record.predictedY;
        record.distance = std::sqrt(record.dx * record.dx + record.dy * record.dy);
        // Squaring a huge offset can overflow to infinity. Dropping such records keeps every
        // distance finite for the statistics.
        if (std::isfinite(record.distance)) records.push_back(record);
    }
    return records;
}

ResidualStatistics summarizeMatchResiduals(const std::vector<MatchResidual>& records) {
    std::vector<double> distances;
    distances.reserve(records.size());
    for (const MatchResidual& record : records) distances.push_back(record.distance);
    return computeResidualStatistics(std::move(distances));
}

WarpSafety evaluateWarpSafety(const Homography& h, std::uint64_t width, std::uint64_t height,
                              double maxAnisotropy) noexcept {
    WarpSafety safety;
    double smallestAbsW = WarpSafety::kPlusInfinity;
    int counted = 0;
    bool allPositive = true;
    bool allNegative = true;
    for (std::uint64_t row = 0; row <= 6; ++row) {
        const double y = sampleCoordinate(height, row, 1.0 / 6.0);
        for (std::uint64_t column = 0; column <= 8; ++column) {
            const double x = sampleCoordinate(width, column, 0.125);
            const double w = h[6] * x + h[7] * y + h[8];
            // A NaN w leaves these extremes unchanged, because std::min and std::max keep their
            // first argument when the comparison fails. The sample is still noticed, as it is not
            // counted below.
            safety.minW = std::min(safety.minW, w);
            safety.maxW = std::max(safety.maxW, w);
            smallestAbsW = std::min(smallestAbsW, std::fabs(w));
            // Skipping a sample leaves `counted` below 63, so a single unusable point is enough to
            // make the warp unsafe.
            if (!std::isfinite(w) || std::fabs(w) < 1e-10) continue;
            const double u = h[0] * x + h[1] * y + h[2];
            const double v = h[3] * x + h[4] * y + h[5];
            const double w2 = w * w;
            // Quotient rule for u / w and v / w. For an affine matrix, with h[6] = h[7] = 0 and w
            // = 1, the four terms reduce to h[0], h[1], h[3] and h[4].
            const double j11 = (h[0] * w - h[6] * u) / w2;
            const double j12 = (h[1] * w - h[7] * u) / w2;
            const double j21 = (h[3] * w - h[6] * v) / w2;
            const double j22 = (h[4] * w - h[7] * v) / w2;
            const double det = j11 * j22 - j21 * j12;
            if (!std::isfinite(det)) continue;
            safety.minJacobian = std::min(safety.minJacobian, det);
            safety.maxJacobian = std::max(safety.maxJacobian, det);
            // A determinant within 1e-8 of zero clears both flags, so a nearly collapsed sample
            // counts as a loss of orientation.
            allPositive = allPositive && det > 1e-8;
            allNegative = allNegative && det < -1e-8;
            // f is the sum of the squared singular values and det * det their product, so the
            // squares solve t * t - f * t + det * det = 0. Stretching by 2 and 1 gives f = 5, det
            // = 2, root = 3, singular values 1 and 2, and anisotropy 2. The clamps at 0 absorb
            // rounding that would put a negative number under a root.
            const double f = j11 * j11 + j12 * j12 + j21 * j21 + j22 * j22;
            const double root = std::sqrt(std::max(f * f - 4.0 * det * det, 0.0));
            const double sigmaMin = std::sqrt(std::max((f - root) / 2.0, 0.0));
            const double sigmaMax = std::sqrt(std::max((f + root) / 2.0, 0.0));
            safety.maxAnisotropy = std::max(safety.maxAnisotropy, sigmaMax / std::max(sigmaMin, 1e-12));
            ++counted;
        }
    }
    // 63 is the full lattice of 7 rows by 9 columns; change it together with the loop bounds. A
    // mirrored warp passes too, as long as every sample is mirrored.
    if (counted == 63 && (allPositive || allNegative)) {
        safety.orientationConsistent = true;
        safety.safe = std::isfinite(safety.maxAnisotropy) && safety.maxAnisotropy < maxAnisotropy && smallestAbsW > 1e-8;
    }
    return safety;
}

// Aligning pixel centres means image = s * (x + 0.5) - 0.5, hence the offset s / 2 - 0.5. With an
// image width of 4000 and an analysis width of 1000, s = 4 and analysis pixel 0 lands at 1.5, the
// middle of image pixels 0 to 3. The analysis sizes must not be zero.
Homography analysisToImageMatrix(const UniversalProjectiveIndexImpl& index) noexcept {
    const double s = static_cast<double>(index.imageWidth) / static_cast<double>(index.analysisWidth);
    const double t = static_cast<double>(index.imageHeight) / static_cast<double>(index.analysisHeight);
    return {s, 0.0, s / 2.0 - 0.5, 0.0, t, t / 2.0 - 0.5, 0.0, 0.0, 1.0};
}

bool buildNativeProxyTransform(const UniversalProjectiveIndex& reference, const UniversalProjectiveIndex& source,
                               const Homography& imageH, Homography& analysisH) noexcept {
    const Homography mr = analysisToImageMatrix(*reference);
    const Homography ms = analysisToImageMatrix(*source);
    Homography mrInverse{};
    if (!invertHomography(mr, mrInverse)) return false;
    // Read from right to left: source analysis pixels to source image pixels, through imageH to
    // reference image pixels, then back to reference analysis pixels.
    Homography p = multiplyHomography(multiplyHomography(mrInverse, imageH), ms);
    // Dividing by the last element brings it to 1, which is impossible when it is nearly zero.
    // Since analysisH is assigned only at the end, the caller's matrix is untouched on every false
    // return.
    const double scale = p[8];
    if (!std::isfinite(scale) || std::fabs(scale) < 1e-18) return false;
    for (double& v : p) {
        v /= scale;
        if (!std::isfinite(v)) return false;
    }
    analysisH = p;
    return true;
}

ModelCandidate evaluateModelHypothesis(ModelType type, const std::string& name,
                                       const UniversalProjectiveIndex& reference,
                                       const UniversalProjectiveIndex& source,
                                       const std::vector<IndexPair>& estimation,
                                       const std::vector<IndexPair>& selection, const RegistrationOptions& options,
                                       std::uint64_t seed) {
    ModelCandidate candidate;
    candidate.type = type;
    candidate.name = name;
    const ImagePointPairs points = collectImagePointPairs(reference, source, estimation);
    const ProjectiveFit fit = fitProjectiveModel(type, points.source, points.reference, options.modelInlierPx,
                                                 options.ransacIterations, seed, &options.cancel);
    // A failed fit returns with ok still false, the identity homography and default statistics,
    // which chooseModelCandidate rejects by the flag.
    if (!fit.ok) return candidate;
    candidate.ok = true;
    candidate.homography = fit.homography;
    // The source size is used because the homography takes source image pixels as input.
    candidate.safety =
        evaluateWarpSafety(fit.homography, source->imageWidth, source->imageHeight, options.maxWarpAnisotropy);
    candidate.selectionStatistics =
        summarizeMatchResiduals(computeMatchResiduals(reference, source, selection, kRoleSelection, fit.homography));
    return candidate;
}

std::int64_t chooseModelCandidate(const std::vector<ModelCandidate>& candidates, std::uint64_t minSelectionMatches) {
    std::vector<std::size_t> eligible;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const ModelCandidate& c = candidates[i];
        if (c.ok && c.safety.safe && c.selectionStatistics.count >= minSelectionMatches) eligible.push_back(i);
    }
    if (eligible.empty()) return -1;
    // Ranks by p95, rms and type through modelCandidateBefore; the front then supplies the
    // reference p95 for the margin.
    std::sort(eligible.begin(), eligible.end(), [&](std::size_t a, std::size_t b) {
        const ResidualStatistics& sa = candidates[a].selectionStatistics;
        const ResidualStatistics& sb = candidates[b].selectionStatistics;
        return modelCandidateBefore(sa.p95, sa.rms, static_cast<std::uint32_t>(candidates[a].type), sb.p95, sb.rms,
                                    static_cast<std::uint32_t>(candidates[b].type));
    });
    const double bestP95 = candidates[eligible.front()].selectionStatistics.p95;
    // The margin is 5 % of the best p95 but at least 0.1 pixel, which governs below a p95 of 2. A
    // best of 1.0 accepts up to 1.1, and a best of 4.0 up to 4.2.
    const double margin = std::max(0.05 * bestP95, 0.1);
    // Types are tried from simplest to most general, so a similarity at 1.08 beats a projective
    // model at 1.0. Within one type the sorted order makes the best-ranked candidate win.
    for (ModelType type : {ModelType::similarity, ModelType::affine, ModelType::projective}) {
        for (std::size_t i : eligible) {
            if (candidates[i].type == type && candidates[i].selectionStatistics.p95 <= bestP95 + margin) {
                return static_cast<std::int64_t>(i);
            }
        }
    }
    return static_cast<std::int64_t>(eligible.front());  // not reached: the best always qualifies
}

bool selectModelCandidate(const UniversalProjectiveIndex& reference, const UniversalProjectiveIndex& source,
                          const std::vector<IndexPair>& estimation, const std::vector<IndexPair>& selection,
                          const RegistrationOptions& options, Homography& homography, std::string& method,
                          std::vector<ModelCandidateSummary>& summaries) {
    // Sized before the parallel loop so that each task writes only its own slot; the order of
    // candidates does not depend on thread timing.
    std::vector<ModelCandidate> candidates(kHypotheses.size());
    runtime::parallelFor(kHypotheses.size(), options.threadCount, [&](std::uint64_t i) {
        const ModelHypothesis& hypothesis = kHypotheses[i];
        candidates[i] = evaluateModelHypothesis(hypothesis.type, hypothesis.name, reference, source, estimation,
                                                selection, options, options.randomSeed ^ hypothesis.seedMixer);
    });
    // Filled before the choice, so the caller can see how each model did even when the result is
    // false. In that case homography and method keep their old values.
    summaries.clear();
    for (const ModelCandidate& c : candidates) summaries.push_back({c.name, c.ok, c.selectionStatistics, c.safety});
    const std::int64_t chosen = chooseModelCandidate(candidates, options.minSelectionMatches);
    if (chosen < 0) return false;
    homography = candidates[static_cast<std::size_t>(chosen)].homography;
    method = candidates[static_cast<std::size_t>(chosen)].name;
    return true;
}

}  // namespace velmora::registration
