#include "startrail/pair_refinement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "registration/homography.h"
#include "registration/model_candidates.h"
#include "registration/projective_options.h"
#include "registration/wide_field.h"

namespace velmora::startrail {
namespace {

using registration::Homography;
using registration::PointD;
using registration::WarpField;
using stardetection::StarRecord;

// The nearest other star must lie at least this many times farther than a
// partner: two detections along one trail are no pair.
constexpr double kAmbiguityRatio = 2.0;
// Rounds of matching and refitting. In a dense field the ambiguity test
// leaves only the close partners of the wider rounds.
constexpr double kRoundRadii[] = {12.0, 6.0, 3.0};
// The solver's own inlier distance (image pixels) judges the outcome.
constexpr double kAgreementRadius = 2.5;
constexpr std::size_t kMinimumMatches = 16;

// A star measured whole: one that the frame's edge cuts has its centroid on
// the visible part, which moves with the edge rather than with the sky.
bool measurable(const StarRecord& s) { return !s.touchesBorder && std::isfinite(s.x) && std::isfinite(s.y); }

// The reference stars keyed by square cells, for nearest-star questions.
class StarGrid {
public:
    StarGrid(const std::vector<StarRecord>& stars, double cell) : stars_(stars), cell_(cell) {
        for (std::size_t k = 0; k < stars.size(); ++k)
            if (measurable(stars[k])) cells_[key(cellOf(stars[k].x), cellOf(stars[k].y))].push_back(k);
    }

    // The nearest star within `reach` of (x, y) and the distance of the
    // second nearest (infinite when there is none within reach).
    bool nearest(double x, double y, double reach, std::size_t& index, double& first, double& second) const {
        first = second = std::numeric_limits<double>::infinity();
        const auto span = static_cast<std::int64_t>(std::ceil(reach / cell_));
        const std::int64_t cx = cellOf(x), cy = cellOf(y);
        for (std::int64_t dy = -span; dy <= span; ++dy)
            for (std::int64_t dx = -span; dx <= span; ++dx) {
                const auto it = cells_.find(key(cx + dx, cy + dy));
                if (it == cells_.end()) continue;
                for (const std::size_t k : it->second) {
                    const double d = std::hypot(stars_[k].x - x, stars_[k].y - y);
                    if (d < first) {
                        second = first;
                        first = d;
                        index = k;
                    } else if (d < second) {
                        second = d;
                    }
                }
            }
        return first <= reach;
    }

private:
    std::int64_t cellOf(double v) const { return static_cast<std::int64_t>(std::floor(v / cell_)); }
    static std::uint64_t key(std::int64_t x, std::int64_t y) {
        return (static_cast<std::uint64_t>(x) << 32) ^ static_cast<std::uint64_t>(y & 0xffffffff);
    }
    const std::vector<StarRecord>& stars_;
    double cell_;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells_;
};

// How well a warp carries the source stars onto the reference stars: the
// unambiguous one-to-one partners within a radius and their median distance.
struct CatalogAgreement {
    std::uint64_t matches = 0;
    double medianPx = 0.0;
};

struct Match {
    PointD source;
    PointD reference;
    double distance = 0.0;
};

// One-to-one, unambiguous partners of the source stars under `map`.
template <typename Map>
std::vector<Match> matchCatalogs(const StarGrid& grid, const std::vector<StarRecord>& reference,
                                 const std::vector<StarRecord>& source, double radius, const Map& map) {
    std::unordered_map<std::size_t, Match> byReference;
    for (const StarRecord& s : source) {
        if (!measurable(s)) continue;
        double mx = 0.0, my = 0.0;
        if (!map(s.x, s.y, mx, my) || !std::isfinite(mx) || !std::isfinite(my)) continue;
        std::size_t k = 0;
        double first = 0.0, second = 0.0;
        if (!grid.nearest(mx, my, kAmbiguityRatio * radius, k, first, second) || first > radius) continue;
        if (second < kAmbiguityRatio * first) continue;
        const Match m{{s.x, s.y}, {reference[k].x, reference[k].y}, first};
        const auto [it, added] = byReference.emplace(k, m);
        if (!added && m.distance < it->second.distance) it->second = m;
    }
    std::vector<Match> matches;
    matches.reserve(byReference.size());
    for (const auto& [k, m] : byReference) matches.push_back(m);
    // Map order is not fixed; the fits must not depend on it.
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        return a.source.x != b.source.x ? a.source.x < b.source.x : a.source.y < b.source.y;
    });
    return matches;
}

double medianOf(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// A least-squares fit of `type` to the matches, refitted once without those
// farther off than three times the median residual (and a pixel).
bool fitTrimmed(registration::ModelType type, const std::vector<Match>& matches, Homography& out) {
    std::vector<PointD> src, dst;
    for (const Match& m : matches) {
        src.push_back(m.source);
        dst.push_back(m.reference);
    }
    if (!registration::fitModel(type, src, dst, out)) return false;
    std::vector<double> residuals(matches.size(), std::numeric_limits<double>::infinity());
    for (std::size_t k = 0; k < matches.size(); ++k) {
        PointD p;
        if (registration::applyHomography(out, matches[k].source, p))
            residuals[k] = std::hypot(p.x - matches[k].reference.x, p.y - matches[k].reference.y);
    }
    const double limit = std::max(3.0 * medianOf(residuals), 1.0);
    std::vector<PointD> keptSrc, keptDst;
    for (std::size_t k = 0; k < matches.size(); ++k)
        if (residuals[k] <= limit) {
            keptSrc.push_back(src[k]);
            keptDst.push_back(dst[k]);
        }
    if (keptSrc.size() < kMinimumMatches) return true;
    Homography trimmed{};
    if (registration::fitModel(type, keptSrc, keptDst, trimmed)) out = trimmed;
    return true;
}

WarpField withHomography(const WarpField& like, const Homography& h) {
    WarpField field;
    field.sourceWidth = like.sourceWidth;
    field.sourceHeight = like.sourceHeight;
    field.referenceWidth = like.referenceWidth;
    field.referenceHeight = like.referenceHeight;
    field.homography = h;
    return field;
}

CatalogAgreement agreementOf(const std::vector<Match>& matches) {
    std::vector<double> distances;
    distances.reserve(matches.size());
    for (const Match& m : matches) distances.push_back(m.distance);
    return {static_cast<std::uint64_t>(matches.size()), medianOf(std::move(distances))};
}

// Within a couple of stars (or 2 %) of `other`: the same support.
bool nearlyAsMany(std::uint64_t count, std::uint64_t other) {
    return count + std::max<std::uint64_t>(2, other / 50) >= other;
}

bool agreesBetter(const CatalogAgreement& a, const CatalogAgreement& b) {
    return a.matches != b.matches ? a.matches > b.matches : a.medianPx < b.medianPx;
}

std::vector<Match> matchThroughWarp(const StarGrid& grid, const std::vector<StarRecord>& reference,
                                    const std::vector<StarRecord>& source, const WarpField& warp, double radius) {
    return matchCatalogs(grid, reference, source, radius, [&warp](double x, double y, double& mx, double& my) {
        return registration::warpPoint(warp, x, y, mx, my);
    });
}

}  // namespace

WarpField refinePairWarp(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& source,
                         const WarpField& solved) {
    if (!registration::isWarpFieldValid(solved)) return solved;
    const StarGrid grid(reference, 16.0);

    // Closing rounds: each refit brings the stars the solver left out nearer
    // their partners for the next, narrower round.
    WarpField current = solved;
    std::vector<Match> matches;
    for (const double round : kRoundRadii) {
        matches = matchThroughWarp(grid, reference, source, current, round);
        Homography h{};
        if (matches.size() < kMinimumMatches || !fitTrimmed(registration::ModelType::projective, matches, h))
            return solved;
        current = withHomography(solved, h);
    }
    matches = matchThroughWarp(grid, reference, source, current, kAgreementRadius);
    if (matches.size() < kMinimumMatches) return solved;

    // The simplest model that explains the stars as well as the projective
    // one: fewer degrees of freedom extrapolate more calmly beyond the stars,
    // towards the silhouettes.
    WarpField best = current;
    CatalogAgreement bestAgreement = agreementOf(matches);
    for (const registration::ModelType type : {registration::ModelType::affine, registration::ModelType::similarity}) {
        Homography h{};
        if (!fitTrimmed(type, matches, h)) continue;
        const WarpField candidate = withHomography(solved, h);
        const CatalogAgreement a = agreementOf(matchThroughWarp(grid, reference, source, candidate, kAgreementRadius));
        if (nearlyAsMany(a.matches, bestAgreement.matches) && a.medianPx <= 1.05 * bestAgreement.medianPx) {
            best = candidate;
            bestAgreement = a;
        }
    }

    // A lens's distortion is left as smooth residuals: a mesh over them is
    // kept where it brings the stars clearly nearer.
    std::vector<registration::MatchResidual> records;
    for (const Match& m : matchThroughWarp(grid, reference, source, best, kAgreementRadius)) {
        registration::MatchResidual r;
        r.sourceX = m.source.x;
        r.sourceY = m.source.y;
        r.referenceX = m.reference.x;
        r.referenceY = m.reference.y;
        records.push_back(r);
    }
    const registration::RegistrationOptions options;
    registration::DdcGrid mesh =
        registration::fitReferenceMesh(records, best.homography, best.referenceWidth, best.referenceHeight, options);
    if (mesh.enabled) {
        WarpField meshed = best;
        meshed.mesh = std::move(mesh);
        const CatalogAgreement a = agreementOf(matchThroughWarp(grid, reference, source, meshed, kAgreementRadius));
        if (registration::isWarpFieldValid(meshed) && !nearlyAsMany(bestAgreement.matches, a.matches) &&
            a.medianPx < 0.9 * bestAgreement.medianPx) {
            best = std::move(meshed);
            bestAgreement = a;
        }
    }

    if (!registration::isWarpFieldValid(best)) return solved;
    const CatalogAgreement before = agreementOf(matchThroughWarp(grid, reference, source, solved, kAgreementRadius));
    return agreesBetter(bestAgreement, before) ? best : solved;
}

}  // namespace velmora::startrail
