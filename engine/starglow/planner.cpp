// The glow planner: which catalog stars glow, and each glow's geometry,
// amplitude and colour.

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "starglow/star_glow.h"

namespace velmora::starglow {
namespace {

// The share of a star's measured colour its glow carries. Up to the measured
// colour (1) it is the setting's; beyond it the boost flattens out at 1.05.
// The colour is read in light but the glow is added to stretched levels, where
// the star's own halo shows it less saturated: the plain factor (2 at the
// defaults) turned a blue-white star's glow neon blue, and even a boost of 1.3
// put a red star's glow well off its halo's hue once nothing clipped it.
double boundedSaturation(double sat) { return sat <= 1.0 ? sat : 1.0 + 0.05 * std::tanh((sat - 1.0) / 0.6); }

// Expects t already clamped to 0..1, as its callers do; outside that range the cubic turns back,
// and t = 2 would give -4. Inside it 0.25 gives 0.156 and 0.5 gives 0.5.
double smooth(double t) { return t * t * (3.0 - 2.0 * t); }
double clamp01(double v) { return std::max(std::min(v, 1.0), 0.0); }
double clampTo(double v, double lo, double hi) { return std::max(std::min(v, hi), lo); }

// Per size class, small (0, and any class out of range) to saturated (3).
constexpr double kClassWeights[] = {0.3, 0.62, 0.88, 1.0};
// These scale a glow's radius, while the weights above feed the score, the focus response and the
// amplitude.
constexpr double kClassFactors[] = {0.88, 1.0, 1.16, 1.3};

std::size_t classIndex(std::int32_t sizeClass) {
    return sizeClass >= 1 && sizeClass <= 3 ? static_cast<std::size_t>(sizeClass) : 0;
}
double classWeight(std::int32_t sizeClass) { return kClassWeights[classIndex(sizeClass)]; }
double classFactor(std::int32_t sizeClass) { return kClassFactors[classIndex(sizeClass)]; }

// The best `k` of the stars `consider` admits, by score, descending.
template <typename Admit>
std::vector<ScoredStar> bestStars(const StarCatalog& catalog, double sizeBias, std::uint64_t limit,
                                  const Admit& consider) {
    std::vector<ScoredStar> kept;
    for (std::size_t i = 0; i < catalog.stars.size(); ++i) {
        if (!consider(i)) continue;
        const ScoredStar scored = ScoreStar(catalog.stars[i], i, sizeBias);
        // A star with practically no weight is dropped even when there is room, so the result can
        // be shorter than the limit.
        if (scored.weight > 1e-6) kept.push_back(scored);
    }
    // Capping k at the number kept holds the sort's middle iterator inside the vector. Stars with
    // equal scores come out in no promised order.
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(kept.size(), limit));
    const auto higher = [](const ScoredStar& a, const ScoredStar& b) { return a.score > b.score; };
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k), kept.end(), higher);
    kept.resize(k);
    return kept;
}

}  // namespace

// Sets how many stars may glow, with primary <= total <= starCount. For 10000 stars at amount 50,
// manual mode gives 119 for both, and automatic mode gives 98 primary and 524 in total.
SelectionBudget ComputeSelectionBudget(std::uint64_t starCount, const Settings& settings) {
    const double a = settings.amount / 100.0;
    // Written as a negated comparison so that a NaN amount also yields the empty budget.
    if (starCount == 0 || !(settings.amount > 0.0)) return {};
    const double n = static_cast<double>(starCount);
    const double q = std::sqrt(n);
    SelectionBudget budget;
    if (settings.mode == static_cast<std::uint32_t>(GlowMode::manual)) {
        const double c = std::ceil(std::pow(a, 1.35) * 3.0 * q + 1.0);
        budget.primary = budget.total = static_cast<std::uint64_t>(std::min(std::max(c, 1.0), n));
        return budget;
    }
    const double b = clamp01(a);
    const double x = (1.65 * std::pow(b, 1.15) + 0.035 + 3.0 * std::pow(b, 4.0)) * q + 1.0;
    // Up to amount 3 this is zero, which makes the total equal the primary count, so no extra
    // stars are added.
    const double t = clamp01((b - 0.03) / 0.97);
    const double primary = std::min(std::max(std::ceil(x), 1.0), n);
    // The extra stars grow with n itself, the primary ones only with its square root, so large
    // catalogs gain mostly extras as the amount rises.
    const double total = std::min(std::max(primary, std::ceil(std::pow(smooth(t), 1.4) * 0.12 * n + x)), n);
    budget.primary = static_cast<std::uint64_t>(primary);
    budget.total = static_cast<std::uint64_t>(total);
    return budget;
}

// Mixes the ranks and class into a value v, turns v into a weight through a soft threshold, and
// multiplies the two. A bias of 0 uses the base mix, 1 leans on size, and -1 favours small stars
// that are still bright. The result points into the catalog, which must outlive it.
ScoredStar ScoreStar(const CatalogStar& star, std::uint64_t index, double sizeBias) {
    const double a = clamp01(star.brightnessRank);
    const double b = clamp01(star.sizeRank);
    const double c = classWeight(star.sizeClass);
    const double base = 0.56 * a + 0.38 * b + 0.06 * c;
    double v = 0.0;
    double lo = 0.0;
    if (sizeBias >= 0.0) {
        v = (0.22 * a + 0.7 * b + 0.08 * c) * sizeBias + (1.0 - sizeBias) * base;
        lo = 0.14 + 0.5 * sizeBias;
    } else {
        v = (1.0 + sizeBias) * base - (0.43 * (1.0 - b) + 0.42 * a + 0.15 * (1.0 - c)) * sizeBias;
        lo = 0.1 - 0.18 * sizeBias;
    }
    // The weight climbs from 0 to 1 over a band 0.28 wide. At bias 0 the band is 0.14 to 0.42, so
    // v = 0.28 gives a weight of 0.5. Should the cap at 1 close the band, the next line becomes a
    // hard step.
    const double hi = std::min(lo + 0.28, 1.0);
    const double weight = lo < hi ? smooth(clamp01((v - lo) / (hi - lo))) : (v >= hi ? 1.0 : 0.0);
    const double quality = 0.35 * clamp01(star.modelConfidence) + 0.45 * clamp01(star.evidence) +
                           0.2 * clamp01(star.detectorConfidence);
    ScoredStar out;
    out.star = &star;
    out.index = index;
    out.weight = weight;
    // Quality moves the score by at most 6 %, so it mainly separates stars that are otherwise
    // close.
    out.score = (0.94 + 0.06 * quality) * weight * v;
    return out;
}

// A positive bias strengthens large stars and weakens small ones, a negative one does the reverse,
// and 0 gives exactly 1. At bias 1 a saturated star of size rank 1 gets 1.52, and a small star of
// rank 0 gets about 0.57.
double FocusResponse(const CatalogStar& star, double focusBias) {
    const double c = classWeight(star.sizeClass);
    return clampTo(1.0 + 0.52 * focusBias * (2.0 * (0.72 * clamp01(star.sizeRank) + 0.28 * c) - 1.0), 0.45, 1.55);
}

std::vector<StarGlowPrimitive> BuildGlowPrimitives(const StarCatalog& catalog, std::int32_t width,
                                                   std::int32_t height, const Settings& settings,
                                                   std::int32_t originX, std::int32_t originY) {
    const Settings s = NormalizeSettings(settings);
    std::vector<StarGlowPrimitive> out;
    if (width < 1 || height < 1 || catalog.stars.empty() || !(s.amount > 0.0) || !(s.glowStrength > 0.0) ||
        !(s.outputOpacity > 0.0)) {
        return out;
    }
    const double a = s.amount / 100.0;
    const bool automatic = s.mode != static_cast<std::uint32_t>(GlowMode::manual);
    // k1 scales amplitude and k2 scales radius. In automatic mode both grow with the amount: at
    // 100 they start as 2.3 and 1.12, where manual mode keeps 1 for each.
    double k1 = automatic ? 0.65 + 1.65 * std::pow(clamp01(a), 0.72) : 1.0;
    double k2 = automatic ? 0.88 + 0.24 * std::pow(clamp01(a), 0.8) : 1.0;
    k1 *= s.glowStrength * s.outputOpacity / 100.0;
    k2 *= 0.72;

    const SelectionBudget budget = ComputeSelectionBudget(catalog.stars.size(), s);
    std::vector<ScoredStar> selection = bestStars(catalog, 0.0, budget.primary, [](std::size_t) { return true; });
    const std::size_t primaryCount = selection.size();
    if (budget.total > primaryCount) {
        std::unordered_set<std::uint64_t> taken;
        for (const ScoredStar& st : selection) taken.insert(st.index);
        // The second pass takes 58 % of the places left, rounded up: 426 places give 248 here and
        // 178 to the third pass.
        const std::uint64_t second = ((budget.total - primaryCount) * 58 + 99) / 100;
        const std::vector<ScoredStar> pass2 =
            bestStars(catalog, 0.0, second, [&](std::size_t i) { return taken.count(i) == 0; });
        for (const ScoredStar& st : pass2) taken.insert(st.index);
        selection.insert(selection.end(), pass2.begin(), pass2.end());
        // Counted from what was really selected, so places the second pass could not fill go to
        // the third. That pass runs at bias -1 and so brings in smaller stars.
        const std::uint64_t third = budget.total - selection.size();
        const std::vector<ScoredStar> pass3 =
            bestStars(catalog, -1.0, third, [&](std::size_t i) { return taken.count(i) == 0; });
        selection.insert(selection.end(), pass3.begin(), pass3.end());
    }

    const double soft = s.softness / 100.0;
    const double focusBias = (s.focus - 50.0) / 50.0;
    out.reserve(selection.size());
    for (std::size_t r = 0; r < selection.size(); ++r) {
        const CatalogStar& star = *selection[r].star;
        const double sRel = smooth(clamp01((star.relativeRadius - 0.65) / 1.85));
        const double focus = FocusResponse(star, focusBias);
        double rankWeight = 1.0;
        // Extra stars fade by position, from 0.57 for the first to 0.12 for the last; a lone extra
        // gets 0.57. The rank r counts stars skipped below as well, so a star's weight does not
        // depend on the area being drawn.
        if (automatic && r >= primaryCount && selection.size() > primaryCount) {
            const std::size_t m = selection.size() - primaryCount;
            const double u = m > 1 ? static_cast<double>(r - primaryCount) / static_cast<double>(m - 1) : 0.0;
            rankWeight = 0.12 + 0.45 * std::pow(std::max(1.0 - u, 0.0), 1.35);
        }
        const double extent = std::max({star.plateauRadius + star.coreRadius, star.radius, 0.25});
        const double sizeFactor = clampTo(0.7 + 0.34 * std::sqrt(extent), 0.75, 2.35);
        const double emphasis = clampTo(1.0 + (sRel - 0.3) * (s.largeStarEmphasis / 100.0) * 0.65, 0.78, 1.5);
        const double haloFactor = 1.0 + 0.28 * star.halo;
        // A star with wide support gets a glow of at least 0.58 of that support, more with
        // softness, but this floor stops at 2.8 times the glow size. The automatic or manual scale
        // comes after the choice, and the final limits come last.
        const double radius = clampTo(std::max(std::min((0.58 + 0.18 * soft) * star.supportRadius, 2.8 * s.glowSize),
                                               s.glowSize * sizeFactor * classFactor(star.sizeClass) * emphasis *
                                                   haloFactor) *
                                          k2,
                                      0.75, 180.0);
        // With radius at least 0.75 this is at least 2, so the squared support the renderer
        // divides by is never zero.
        const auto support = static_cast<std::int32_t>(std::ceil(2.4 * radius));

        StarGlowPrimitive p;
        p.catalogIndex = selection[r].index;
        p.selectionScore = selection[r].score;
        p.focusResponse = focus;
        p.x = star.x - originX;
        p.y = star.y - originY;
        // Clamp before the integer conversion: a far-off star never overflows it.
        const double cxd = clampTo(static_cast<double>(std::lround(clampTo(p.x, -1e9, 1e9))), -1e9, 1e9);
        const double cyd = clampTo(static_cast<double>(std::lround(clampTo(p.y, -1e9, 1e9))), -1e9, 1e9);
        const double x0 = std::max(cxd - support, 0.0);
        const double y0 = std::max(cyd - support, 0.0);
        // The box is half-open, and the added 1 keeps its last pixel: centre 10 with support 5
        // covers columns 5 to 15, stored as 5 and 16.
        const double x1 = std::min(cxd + support + 1.0, static_cast<double>(width));
        const double y1 = std::min(cyd + support + 1.0, static_cast<double>(height));
        if (x0 >= x1 || y0 >= y1) continue;
        p.x0 = static_cast<std::int32_t>(x0);
        p.y0 = static_cast<std::int32_t>(y0);
        p.x1 = static_cast<std::int32_t>(x1);
        p.y1 = static_cast<std::int32_t>(y1);
        p.supportRadiusSquared = static_cast<double>(support) * support;
        // The floor keeps the glow's core from being narrower than the star's own core and
        // plateau.
        const double sigma = std::max((0.3 + 0.25 * soft) * radius, 0.7 * star.coreRadius + star.plateauRadius);
        p.sigmaSquared = sigma * sigma;
        // A beta of 3.2 leaves the halo unchanged. Lower values, which mean heavier wings, widen
        // it by up to 1.55, and higher ones narrow it down to 0.65.
        p.haloScale = std::max((0.66 + 0.42 * soft) * radius * clampTo(3.2 / std::max(star.moffatBeta, 1.2), 0.65, 1.55),
                               1.0);
        const double sat = boundedSaturation((0.3 + 0.7 * clamp01(star.colorWeight)) * s.colorSaturation / 100.0);
        const auto channel = [&](float gain) {
            // A gain of 1 stays neutral at any saturation. With sat 0.5 a gain of 2 becomes 1.5.
            return clampTo(1.0 + (clampTo(gain, 0.25, 3.0) - 1.0) * sat, 0.05, 5.0);
        };
        p.red = channel(star.colorGainR);
        p.green = channel(star.colorGainG);
        p.blue = channel(star.colorGainB);
        const double amp = std::max(std::max(star.peak - star.background, 0.0), star.modelAmplitude);
        // The peak dominates and flux adds a little: flux 100 and amp 0.5 give 0.115 + 0.475 =
        // 0.59.
        const double brightnessTerm = clamp01(0.025 * std::log1p(std::max(star.flux, 0.0)) + 0.95 * amp);
        const double evidenceTerm = 0.05 + 0.95 * clamp01(star.evidence);
        const double w = 0.34 * star.sizeRank + 0.58 * star.brightnessRank + 0.08 * classWeight(star.sizeClass);
        const double rankTerm = 0.35 + 0.65 * std::pow(clamp01(w), 1.25);
        const double g = clampTo(0.34 + 0.012 * s.glowSize, 0.42, 0.62);
        p.amplitude = focus * k1 * rankWeight * brightnessTerm * evidenceTerm * rankTerm * emphasis * g;
        out.push_back(p);
    }
    return out;
}

}  // namespace velmora::starglow
