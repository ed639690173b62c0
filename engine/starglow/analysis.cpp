// Star analysis: detection, measurement, admission, colour and ranks.

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "runtime/math.h"
#include "stardetection/detector.h"
#include "starglow/star_glow.h"
#include "starreduction/star_reduction.h"

namespace velmora::starglow {
namespace {

double smooth(double t) { return t * t * (3.0 - 2.0 * t); }
double clamp01(double v) { return std::max(std::min(v, 1.0), 0.0); }
double clampTo(double v, double lo, double hi) { return std::max(std::min(v, hi), lo); }

// max(lo, min(hi, v)) where only a number below hi survives the min, so NaN becomes hi.
double clampUpperFirst(double v, double lo, double hi) {
    const double upper = v < hi ? v : hi;
    return upper > lo ? upper : lo;
}

CharacterizedStar characterize(const starreduction::PreparedStar& p) {
    CharacterizedStar c;
    c.x = p.x;
    c.y = p.y;
    c.sigmaX = p.sigmaX;
    c.sigmaY = p.sigmaY;
    c.orientation = p.orientation;
    c.relativeRadius = p.relativeRadius;
    c.peak = p.peak;
    c.flux = p.flux;
    c.background = p.background;
    c.backgroundR = p.backgroundR;
    c.backgroundG = p.backgroundG;
    c.backgroundB = p.backgroundB;
    c.snr = p.snr;
    c.ellipticity = p.ellipticity;
    c.detectorConfidence = p.detectorConfidence;
    c.coreRadius = p.coreRadius;
    c.moffatBeta = p.moffatBeta;
    c.plateauRadius = p.plateauRadius;
    c.supportRadius = p.supportRadius;
    c.modelAmplitude = p.modelAmplitude;
    c.modelConfidence = p.modelConfidence;
    c.modelResidual = p.modelResidual;
    c.monotonicity = p.monotonicity;
    c.colorRatioR = p.colorRatioR;
    c.colorRatioG = p.colorRatioG;
    c.colorRatioB = p.colorRatioB;
    c.isolation = p.isolation;
    c.halo = p.halo;
    c.modelValid = p.modelValid ? 1 : 0;
    c.sizeClass = p.sizeClass;
    return c;
}

// An excess over the sky, in noise levels, that local structure of the sky
// (a filament, a neighbour's wing) no longer tints.
constexpr double kClearExcess = 16.0;

double starRadius(double sigmaX, double sigmaY) { return std::sqrt(std::max(sigmaX * sigmaY, 0.25)); }

// Up to 33 weighted colour ratios around a star.
struct ColourSamples {
    static constexpr std::size_t kMaximum = 33;
    double ratio[3][kMaximum] = {};
    double weight[kMaximum] = {};
    bool clipped[kMaximum] = {};
    std::size_t count = 0;
    double total = 0.0;
};

// The 33 places a star's colour is read: its centre, then four ellipses of
// eight points at growing fractions of its widths, each with its weights.
template <typename Visit>
void forEachColourPoint(const CharacterizedStar& star, Visit visit) {
    const double a = clampTo(star.sigmaX, 0.75, 24.0);
    const double b = clampTo(star.sigmaY, 0.75, 24.0);
    const double phi = star.orientation * std::numbers::pi / 180.0;
    visit(star.x, star.y, 0.35, 0.3);
    const double rings[4][2] = {{0.35, 0.62}, {0.65, 1.0}, {0.95, 0.88}, {1.3, 0.55}};
    for (const auto& ring : rings) {
        for (int k = 0; k < 8; ++k) {
            const double theta = k * 2.0 * std::numbers::pi / 8.0;
            const double ex = std::cos(theta) * a * ring[0];
            const double ey = std::sin(theta) * b * ring[0];
            visit(star.x + ex * std::cos(phi) - ey * std::sin(phi), star.y + ex * std::sin(phi) + ey * std::cos(phi),
                  ring[1], 1.0);
        }
    }
}

// The four neighbouring pixels through the curve, then mixed: light mixes in
// proportion, stretched levels do not, and a star's core changes by more than
// the stretch's bend across one pixel. The cell is SampleRgb8Bilinear's; the
// mixing is per tap, through the curve.
struct Tap {
    std::size_t index;  // of the pixel's red sample
    double weight;
};
std::array<Tap, 4> bilinearTaps(std::int32_t width, std::int32_t height, double x, double y) {
    const auto [x0, y0, x1, y1, fx, fy] = starreduction::BilinearCellAt(width, height, x, y);
    const auto at = [&](std::int32_t px, std::int32_t py) {
        return (static_cast<std::size_t>(py) * static_cast<std::size_t>(width) + static_cast<std::size_t>(px)) * 3;
    };
    return {Tap{at(x0, y0), (1.0 - fx) * (1.0 - fy)}, Tap{at(x1, y0), fx * (1.0 - fy)},
            Tap{at(x0, y1), (1.0 - fx) * fy}, Tap{at(x1, y1), fx * fy}};
}

double curveAtByte(const ToneCurve& curve, std::uint8_t v) {
    return curve.table.size() == 256 ? curve.table[v] : v / 255.0;
}

starreduction::Rgb linearBilinear(const std::uint8_t* rgb, std::int32_t width, std::int32_t height, double x,
                                  double y, const ToneCurve& curve) {
    starreduction::Rgb out;
    for (const Tap& t : bilinearTaps(width, height, x, y)) {
        out.r += t.weight * curveAtByte(curve, rgb[t.index]);
        out.g += t.weight * curveAtByte(curve, rgb[t.index + 1]);
        out.b += t.weight * curveAtByte(curve, rgb[t.index + 2]);
    }
    return out;
}

bool clippedSample(const starreduction::Rgb& c) {
    const double top = std::max({c.r, c.g, c.b});
    const double bottom = std::min({c.r, c.g, c.b});
    return top >= 0.985 || (top >= 0.95 && top - bottom < 0.04);
}

void addColourSample(ColourSamples& samples, const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                     const double background[3], const double linearBackground[3], const ToneCurve& curve, double n,
                     double minimumExcess, double x, double y, double w1, double w2) {
    if (samples.count >= ColourSamples::kMaximum) return;
    const starreduction::Rgb c = starreduction::SampleRgb8Bilinear(rgb, width, height, x, y);
    const double d[3] = {c.r - background[0], c.g - background[1], c.b - background[2]};
    const double lum = 0.2126 * std::max(d[0], 0.0) + 0.7152 * std::max(d[1], 0.0) + 0.0722 * std::max(d[2], 0.0);
    const double lo = 0.65 * n;
    const double hi = 8.0 * n;
    if (lum <= lo) return;
    const bool clipped = clippedSample(c);
    // Faint samples read the sky's own structure as much as the star.
    if (!clipped && lum < minimumExcess) return;
    double level = lo < hi ? smooth(clamp01((lum - lo) / (hi - lo))) : (lum >= hi ? 1.0 : 0.0);
    level = 0.2 + 0.8 * level;
    // A clipped sample has lost its colour: it counts as white, with a modest
    // weight, so that unclipped samples of the wing decide a coloured star.
    const double weight = w1 * w2 * (clipped ? 0.35 : 1.0) * level;
    if (weight <= 1e-7) return;
    // The starlight is the excess over the sky in light: a stretch lifts the
    // same light less on a bright sky channel than on a dark one, so the
    // excess in stretched levels leans to the sky's complement.
    double star[3] = {1.0, 1.0, 1.0};
    if (!clipped) {
        const starreduction::Rgb light = linearBilinear(rgb, width, height, x, y, curve);
        star[0] = std::max(light.r - linearBackground[0], 0.0);
        star[1] = std::max(light.g - linearBackground[1], 0.0);
        star[2] = std::max(light.b - linearBackground[2], 0.0);
    }
    const double starLum = 0.2126 * star[0] + 0.7152 * star[1] + 0.0722 * star[2];
    if (!(starLum > 1e-9)) return;
    for (int ch = 0; ch < 3; ++ch) samples.ratio[ch][samples.count] = clampTo(star[ch] / starLum, 0.2, 3.2);
    samples.weight[samples.count] = weight;
    samples.clipped[samples.count] = clipped;
    samples.total += weight;
    ++samples.count;
}

// One star's unclipped levels for the curve fit: each a weighted mix of
// pixels (the taps of a ring of sample points), with a weight that grows with
// its excess over the sky.
struct CurveSamples {
    struct Level {
        std::size_t begin;
        std::size_t end;
        double weight;
    };
    double sky[3];
    std::vector<Level> levels;
    std::vector<Tap> taps;
};

// Mean spread of the stars' colours from core to wing through `table`; a star
// adds at most a fixed share, so a blend or a knot of nebula under one star
// cannot steer the fit.
double colourSpread(const std::vector<CurveSamples>& stars, const std::uint8_t* rgb, const ToneCurve& curve) {
    std::vector<double> spreads;
    spreads.reserve(stars.size());
    for (const CurveSamples& star : stars) {
        const double sky[3] = {ApplyToneCurve(curve, star.sky[0]), ApplyToneCurve(curve, star.sky[1]),
                               ApplyToneCurve(curve, star.sky[2])};
        double w = 0.0;
        double su = 0.0;
        double sv = 0.0;
        double suu = 0.0;
        for (const CurveSamples::Level& level : star.levels) {
            double d[3] = {-sky[0], -sky[1], -sky[2]};
            for (std::size_t k = level.begin; k < level.end; ++k) {
                const Tap& t = star.taps[k];
                for (std::size_t ch = 0; ch < 3; ++ch) d[ch] += t.weight * curveAtByte(curve, rgb[t.index + ch]);
            }
            const double total = d[0] + d[1] + d[2];
            if (!(total > 1e-12)) continue;
            const double u = (d[0] - d[1]) / total;
            const double v = (0.5 * (d[0] + d[1]) - d[2]) / total;
            w += level.weight;
            su += level.weight * u;
            sv += level.weight * v;
            suu += level.weight * (u * u + v * v);
        }
        if (!(w > 0.0)) {
            spreads.push_back(0.01);
            continue;
        }
        const double spread = suu / w - (su * su + sv * sv) / (w * w);
        spreads.push_back(std::min(std::max(spread, 0.0), 0.01));
    }
    if (spreads.empty()) return 0.0;
    double sum = 0.0;
    for (const double v : spreads) sum += v;
    return sum / static_cast<double>(spreads.size());
}

double weightedMedian(const ColourSamples& samples, int channel) {
    std::vector<std::size_t> order(samples.count);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return samples.ratio[channel][a] < samples.ratio[channel][b]; });
    double running = 0.0;
    for (const std::size_t i : order) {
        running += samples.weight[i];
        if (running >= 0.5 * samples.total) return samples.ratio[channel][i];
    }
    return samples.ratio[channel][order.back()];
}

}  // namespace

Settings NormalizeSettings(const Settings& settings) noexcept {
    Settings s = settings;
    s.amount = clampUpperFirst(s.amount, 0.0, 100.0);
    s.focus = clampUpperFirst(s.focus, 0.0, 100.0);
    s.detectionSensitivity = clampUpperFirst(s.detectionSensitivity, 0.0, 100.0);
    s.glowStrength = clampUpperFirst(s.glowStrength, 0.0, 3.0);
    s.glowSize = clampUpperFirst(s.glowSize, 0.5, 160.0);
    s.largeStarEmphasis = clampUpperFirst(s.largeStarEmphasis, 0.0, 100.0);
    s.colorSaturation = clampUpperFirst(s.colorSaturation, 0.0, 400.0);
    s.softness = clampUpperFirst(s.softness, 0.0, 100.0);
    s.outputOpacity = clampUpperFirst(s.outputOpacity, 0.0, 100.0);
    return s;
}

double MidRankPercentile(const std::vector<double>& ascending, double value) {
    const std::size_t n = ascending.size();
    if (n < 2) return 1.0;
    const auto lo = static_cast<double>(std::lower_bound(ascending.begin(), ascending.end(), value) - ascending.begin());
    const auto hi = static_cast<double>(std::upper_bound(ascending.begin(), ascending.end(), value) - ascending.begin());
    return clamp01(((hi - 1.0) + lo) / 2.0 / static_cast<double>(n - 1));
}

CharacterizationResult CharacterizeCandidates(const stardetection::DetectionResult& detection,
                                              const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                                              double confidenceThreshold, const runtime::CancellationToken& token) {
    CharacterizationResult out;
    out.width = width;
    out.height = height;
    out.detectedCount = detection.stars.size();
    out.noise = detection.estimatedNoise;
    if (rgb == nullptr || width < 1 || height < 1) return out;
    runtime::throwIfCancelled(token);
    std::vector<starreduction::PreparedStar> prepared =
        starreduction::PrepareStars(detection, starreduction::Clamp01(confidenceThreshold), true, token);
    starreduction::MeasureStarProfiles(prepared, rgb, width, height, detection.estimatedNoise, token);
    out.stars.reserve(prepared.size());
    for (const starreduction::PreparedStar& p : prepared) {
        runtime::throwIfCancelled(token);
        out.stars.push_back(characterize(p));
    }
    return out;
}

AdmissionDecision AdmitCandidate(const CharacterizedStar& star, double noise, double flooredNoise) {
    AdmissionDecision reject;
    const double area = std::max(star.sigmaX * star.sigmaY, 0.25);
    const double radius = std::sqrt(area);
    const double fluxRatio = star.flux / std::max(area * std::numbers::pi * std::max(noise, 0.25 / 255.0), 1e-6);
    const bool saturated = star.sizeClass == 3;
    const double shape = saturated ? 1.0
                                   : std::sqrt(smooth(clamp01((fluxRatio - 2.0) / 1.5)) *
                                               smooth(clamp01((star.snr - 2.0) / 3.5))) *
                                         (1.0 - smooth(clamp01((star.ellipticity - 0.72) / 0.22)));
    const double amplitude = std::max(std::max(star.peak - star.background, 0.0), star.modelAmplitude);
    const double amplitudeRatio = amplitude / std::max(flooredNoise, 1e-6);

    const bool bright = star.sizeClass == 2 || saturated || star.relativeRadius >= 1.55 || radius >= 3.0 ||
                        (star.halo >= 0.22 && star.relativeRadius >= 1.1);
    const bool fallback = bright && star.ellipticity <= (saturated ? 0.9 : 0.68) &&
                          (star.monotonicity >= 0.58 || saturated) && star.detectorConfidence >= 0.68 &&
                          star.snr >= 7.0 && fluxRatio >= 4.5 && amplitudeRatio >= 9.0 &&
                          (star.isolation >= 0.012 || star.halo >= 0.3);

    if (star.isolation < 0.08 && !fallback) {
        reject.reason = static_cast<std::uint32_t>(RejectionReason::low_isolation);
        return reject;
    }
    double isolationTerm = 0.07 + 0.93 * smooth(clamp01((star.isolation - 0.1) / 0.62));
    if (fallback) isolationTerm = std::max(isolationTerm, 0.72);
    double strength = isolationTerm * shape;
    const bool hasModel = star.modelAmplitude > flooredNoise;
    if (hasModel && !fallback && star.modelValid == 0) {
        reject.reason = static_cast<std::uint32_t>(RejectionReason::invalid_profile);
        return reject;
    }
    double confidence = hasModel ? star.modelConfidence : star.isolation;
    if (fallback) {
        const double k = std::cbrt(std::max(smooth(clamp01((star.snr - 7.0) / 11.0)) *
                                                smooth(clamp01((amplitudeRatio - 9.0) / 15.0)) *
                                                smooth(clamp01((star.detectorConfidence - 0.68) / 0.26)),
                                            0.0));
        strength = std::max(0.58 + 0.34 * k, strength);
        confidence = std::max(0.55 + 0.35 * k, confidence);
    }
    const double evidence = clamp01(confidence) * strength;
    if (!(evidence > 0.02)) {
        reject.reason = static_cast<std::uint32_t>(RejectionReason::low_stellar_evidence);
        return reject;
    }
    AdmissionDecision out;
    out.admitted = true;
    out.fallback = fallback;
    out.evidence = evidence;
    out.modelConfidence = confidence;
    out.reason = static_cast<std::uint32_t>(RejectionReason::accepted);
    return out;
}

ToneCurve MakeToneCurve(double a, double pole) {
    ToneCurve curve;
    curve.a = a;
    curve.pole = pole;
    if (a == 0.0 && pole == 0.0) return curve;
    curve.table.resize(256);
    // Written-out exp: the same table, and so the same fit, with every C library.
    const auto slope = [&](double t) {
        const double rise = 1.0 - pole * t;
        return runtime::math::exp(a * t) / (rise * rise);
    };
    double sum = 0.0;
    curve.table[0] = 0.0;
    for (std::size_t k = 1; k < curve.table.size(); ++k) {
        const double t0 = static_cast<double>(k - 1) / 255.0;
        const double t1 = static_cast<double>(k) / 255.0;
        sum += (slope(t0) + 4.0 * slope(0.5 * (t0 + t1)) + slope(t1)) / (6.0 * 255.0);  // Simpson
        curve.table[k] = sum;
    }
    for (double& v : curve.table) v /= sum;
    return curve;
}

double ApplyToneCurve(const ToneCurve& curve, double y) noexcept {
    const double v = clamp01(y);
    if (curve.table.size() != 256) return v;
    const double t = v * 255.0;
    const double k = std::min(std::floor(t), 254.0);
    const auto i = static_cast<std::size_t>(k);
    return curve.table[i] + (curve.table[i + 1] - curve.table[i]) * (t - k);
}

ToneCurve FitToneCurve(const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                       const std::vector<const CharacterizedStar*>& stars, double noise) {
    if (rgb == nullptr || width < 1 || height < 1) return ToneCurve{};
    const double n = std::max(noise, 0.35 / 255.0);
    const auto amplitude = [](const CharacterizedStar* s) {
        return std::max(std::max(s->peak - s->background, 0.0), s->modelAmplitude);
    };
    // The brightest unclipped stars carry the colour from core to far wing; a
    // few hundred settle the curve's two numbers.
    std::vector<const CharacterizedStar*> bright;
    for (const CharacterizedStar* s : stars) {
        if (s != nullptr && s->sizeClass != 3 && s->peak < 0.9 && amplitude(s) >= kClearExcess * n) bright.push_back(s);
    }
    constexpr std::size_t kMostStars = 400;
    if (bright.size() > kMostStars) {
        std::partial_sort(bright.begin(), bright.begin() + kMostStars, bright.end(),
                          [&](const CharacterizedStar* l, const CharacterizedStar* r) { return amplitude(l) > amplitude(r); });
        bright.resize(kMostStars);
    }
    // Each level is the mean of a ring of eight points at one fraction of the
    // star's widths, which all see the same light: the noise of one pixel
    // would otherwise swamp the small turn of colour the curve is read from.
    std::vector<CurveSamples> samples;
    for (const CharacterizedStar* s : bright) {
        CurveSamples one;
        for (int ch = 0; ch < 3; ++ch) one.sky[ch] = clamp01(ch == 0 ? s->backgroundR : ch == 1 ? s->backgroundG : s->backgroundB);
        const double a = clampTo(s->sigmaX, 0.75, 24.0);
        const double b = clampTo(s->sigmaY, 0.75, 24.0);
        const double phi = s->orientation * std::numbers::pi / 180.0;
        for (const double scale : {0.0, 0.35, 0.65, 0.95, 1.3, 1.7, 2.2}) {
            const int points = scale > 0.0 ? 8 : 1;
            const std::size_t begin = one.taps.size();
            double mean[3] = {0.0, 0.0, 0.0};
            bool clipped = false;
            for (int k = 0; k < points; ++k) {
                const double theta = k * 2.0 * std::numbers::pi / 8.0;
                const double ex = std::cos(theta) * a * scale;
                const double ey = std::sin(theta) * b * scale;
                const double px = s->x + ex * std::cos(phi) - ey * std::sin(phi);
                const double py = s->y + ex * std::sin(phi) + ey * std::cos(phi);
                const starreduction::Rgb c = starreduction::SampleRgb8Bilinear(rgb, width, height, px, py);
                clipped = clipped || std::max({c.r, c.g, c.b}) >= 0.95;  // clipped, or about to be
                mean[0] += c.r / points;
                mean[1] += c.g / points;
                mean[2] += c.b / points;
                for (Tap t : bilinearTaps(width, height, px, py)) {
                    t.weight /= points;
                    one.taps.push_back(t);
                }
            }
            const double lum = 0.2126 * std::max(mean[0] - one.sky[0], 0.0) +
                               0.7152 * std::max(mean[1] - one.sky[1], 0.0) +
                               0.0722 * std::max(mean[2] - one.sky[2], 0.0);
            if (clipped || lum < kClearExcess * n) {
                one.taps.resize(begin);
                continue;
            }
            one.levels.push_back(CurveSamples::Level{begin, one.taps.size(), std::min(lum / (24.0 * n), 1.0)});
        }
        if (one.levels.size() >= 3) samples.push_back(std::move(one));
    }
    if (samples.size() < 3) return ToneCurve{};

    // A grid over the family, then a finer one around its best point; the
    // pole as 1 - exp(-u), so that the grid is as fine where it bends hardest.
    // The faint pull towards the identity decides where the stars cannot.
    const auto cost = [&](double a, double u) {
        return colourSpread(samples, rgb, MakeToneCurve(a, 1.0 - runtime::math::exp(-u))) * (1.0 + 0.001 * (a * a + 4.0 * u * u));
    };
    double bestA = 0.0;
    double bestU = 0.0;
    double best = cost(0.0, 0.0);
    const auto consider = [&](double a, double u) {
        if (a < 0.0 || u < 0.0 || u > 4.5) return;
        const double c = cost(a, u);
        if (c < best) {
            best = c;
            bestA = a;
            bestU = u;
        }
    };
    for (int i = 0; i <= 20; ++i) {
        for (int j = 0; j <= 20; ++j) consider(0.5 * i, 0.2 * j);
    }
    const double coarseA = bestA;
    const double coarseU = bestU;
    for (int i = -5; i <= 5; ++i) {
        for (int j = -5; j <= 5; ++j) consider(coarseA + 0.1 * i, coarseU + 0.04 * j);
    }
    return MakeToneCurve(bestA, 1.0 - runtime::math::exp(-bestU));
}

StarColour SampleStarColour(const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                            const CharacterizedStar& star, double noise, const ToneCurve& curve) {
    StarColour out;
    if (rgb == nullptr || width < 1 || height < 1) return out;
    const double background[3] = {clamp01(star.backgroundR), clamp01(star.backgroundG), clamp01(star.backgroundB)};
    const double linearBackground[3] = {ApplyToneCurve(curve, background[0]), ApplyToneCurve(curve, background[1]),
                                        ApplyToneCurve(curve, background[2])};
    const double n = std::max(noise, 0.35 / 255.0);
    // Samples that stand clear of the sky's noise where the star has enough of
    // them; otherwise every sample above the noise.
    ColourSamples samples;
    for (const double minimumExcess : {kClearExcess * n, 0.0}) {
        samples = ColourSamples{};
        forEachColourPoint(star, [&](double x, double y, double w1, double w2) {
            addColourSample(samples, rgb, width, height, background, linearBackground, curve, n, minimumExcess, x, y,
                            w1, w2);
        });
        if (samples.count >= 4) break;
    }
    if (samples.count < 4 || !(samples.total > 1e-6)) return out;
    const double mR = weightedMedian(samples, 0);
    const double mG = weightedMedian(samples, 1);
    const double mB = weightedMedian(samples, 2);
    const double lum = std::max(0.7152 * mG + 0.2126 * mR + 0.0722 * mB, 1e-6);
    out.red = static_cast<float>(clampTo(mR / lum, 0.35, 2.4));
    out.green = static_cast<float>(clampTo(mG / lum, 0.35, 2.4));
    out.blue = static_cast<float>(clampTo(mB / lum, 0.35, 2.4));
    // Starlight keeps one colour from core to wing; where the unclipped
    // samples disagree, the sky under the star is not what its surroundings
    // say (a dust lane's edge, a filament), and the colour is trusted less.
    const auto chromaOf = [](double r, double g, double b, double& u, double& v) {
        const double sum = std::max(r + g + b, 1e-9);
        u = (r - g) / sum;
        v = (0.5 * (r + g) - b) / sum;
    };
    double mu = 0.0;
    double mv = 0.0;
    chromaOf(mR, mG, mB, mu, mv);
    double deviation = 0.0;
    double unclipped = 0.0;
    for (std::size_t i = 0; i < samples.count; ++i) {
        if (samples.clipped[i]) continue;
        double u = 0.0;
        double v = 0.0;
        chromaOf(samples.ratio[0][i], samples.ratio[1][i], samples.ratio[2][i], u, v);
        deviation += samples.weight[i] * std::hypot(u - mu, v - mv);
        unclipped += samples.weight[i];
    }
    const double agreement = unclipped > 1e-9 ? 1.0 - smooth(clamp01((deviation / unclipped - 0.03) / 0.09)) : 1.0;
    out.weight = clamp01(smooth(clamp01((static_cast<double>(samples.count) - 4.0) / 14.0)) *
                         smooth(clamp01((samples.total - 2.0) / 10.0))) *
                 agreement;
    return out;
}

namespace {

// The detector as Star Glow runs it: sensitivity from the settings, the rest fixed.
stardetection::DetectionResult detectStars(const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                                           const Settings& s, const runtime::CancellationToken& never) {
    stardetection::Settings detector;
    detector.detectionSensitivity = s.detectionSensitivity;
    detector.minimumStarSize = 0.8;
    detector.maximumStarSize = 24.0;
    detector.noiseRejection = 58.0;
    detector.backgroundProtection = 72.0;
    detector.structureRejection = 74.0;
    detector.handleSaturatedStars = detector.detectEllipticalStars = detector.deblendCloseStars = true;
    detector.catalogOnly = false;
    detector.workerCap = 0;
    detector.debugView = stardetection::DebugView::overlay;
    stardetection::DetectionResult detection;
    stardetection::DetectStars(detection, rgb, width, height, detector, never);
    return detection;
}

void recordDetections(StarCatalog& catalog, const stardetection::DetectionResult& detection) {
    catalog.detectedStars = detection.stars.size();
    catalog.detections.reserve(detection.stars.size());
    for (const stardetection::StarRecord& r : detection.stars) {
        catalog.detections.push_back(DetectedStar{r.x, r.y, r.majorAxis, r.minorAxis, r.confidence, r.sizeClass});
    }
}

// The sky mask at the candidate's nearest pixel says "not sky".
bool maskedOut(const CharacterizedStar& c, const std::uint8_t* skyMask, std::int32_t width, std::int32_t height) {
    if (skyMask == nullptr) return false;
    const auto px = static_cast<std::int64_t>(clampTo(static_cast<double>(std::lround(c.x)), 0.0, width - 1.0));
    const auto py = static_cast<std::int64_t>(clampTo(static_cast<double>(std::lround(c.y)), 0.0, height - 1.0));
    return skyMask[py * width + px] == 0;
}

CandidateRecord candidateRecord(const CharacterizedStar& c, const AdmissionDecision& decision) {
    CandidateRecord record;
    record.x = c.x;
    record.y = c.y;
    record.radius = starRadius(c.sigmaX, c.sigmaY);
    record.relativeRadius = c.relativeRadius;
    record.peak = c.peak;
    record.flux = c.flux;
    record.snr = c.snr;
    record.detectorConfidence = c.detectorConfidence;
    record.isolation = c.isolation;
    record.modelConfidence = c.modelConfidence;
    record.monotonicity = c.monotonicity;
    record.halo = c.halo;
    record.modelValid = c.modelValid;
    record.fallback = decision.fallback ? 1 : 0;
    record.reason = decision.reason;
    record.sizeClass = c.sizeClass;
    return record;
}

CatalogStar catalogStar(const CharacterizedStar& c, const AdmissionDecision& decision, double radius) {
    CatalogStar star;
    star.x = c.x;
    star.y = c.y;
    star.peak = c.peak;
    star.flux = c.flux;
    star.radius = radius;
    star.relativeRadius = c.relativeRadius;
    star.coreRadius = c.coreRadius;
    star.moffatBeta = c.moffatBeta;
    star.plateauRadius = c.plateauRadius;
    star.supportRadius = c.supportRadius;
    star.modelAmplitude = c.modelAmplitude;
    star.modelConfidence = decision.modelConfidence;
    star.background = c.background;
    star.snr = c.snr;
    star.detectorConfidence = c.detectorConfidence;
    star.isolation = c.isolation;
    star.evidence = decision.evidence;
    star.halo = c.halo;
    star.fallback = decision.fallback ? 1 : 0;
    star.sizeClass = static_cast<std::int32_t>(c.sizeClass);
    return star;
}

// Every candidate goes to the catalog's candidate list with its decision; the
// admitted ones become catalog stars. Answers the admitted candidates, one
// beside each catalog star.
std::vector<const CharacterizedStar*> admitCandidates(StarCatalog& catalog, const CharacterizationResult& measured,
                                                      const std::uint8_t* skyMask, std::int32_t width,
                                                      std::int32_t height) {
    const double noise = measured.noise;
    const double flooredNoise = std::max(noise, 0.35 / 255.0);
    std::vector<const CharacterizedStar*> admitted;
    for (const CharacterizedStar& c : measured.stars) {
        AdmissionDecision decision;
        if (maskedOut(c, skyMask, width, height)) {
            decision.reason = static_cast<std::uint32_t>(RejectionReason::masked);
        } else {
            decision = AdmitCandidate(c, noise, flooredNoise);
        }
        const CandidateRecord record = candidateRecord(c, decision);
        catalog.candidates.push_back(record);
        if (!decision.admitted) {
            ++catalog.rejectedCandidates;
            continue;
        }
        if (decision.fallback) ++catalog.rescuedStars;
        catalog.stars.push_back(catalogStar(c, decision, record.radius));
        admitted.push_back(&c);
    }
    return admitted;
}

// One star found twice: on a knot or a filament the detector can peak twice
// on the same star, and both candidates' centroids settle on its core, so it
// would glow twice. Of admitted stars whose centres lie within the larger
// one's radius of each other, the one of more flux stays (the first on a tie).
void mergeDuplicates(StarCatalog& catalog, std::vector<const CharacterizedStar*>& admitted) {
    const std::size_t n = catalog.stars.size();
    std::vector<std::size_t> byX(n);
    for (std::size_t i = 0; i < n; ++i) byX[i] = i;
    std::sort(byX.begin(), byX.end(), [&](std::size_t a, std::size_t b) {
        return catalog.stars[a].x < catalog.stars[b].x || (catalog.stars[a].x == catalog.stars[b].x && a < b);
    });
    double widest = 0.0;
    for (const CatalogStar& star : catalog.stars) widest = std::max(widest, star.radius);
    std::vector<char> dropped(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const CatalogStar& a = catalog.stars[byX[k]];
        for (std::size_t m = k + 1; m < n && catalog.stars[byX[m]].x - a.x < widest; ++m) {
            const CatalogStar& b = catalog.stars[byX[m]];
            if (std::hypot(a.x - b.x, a.y - b.y) >= std::max(a.radius, b.radius)) continue;
            const bool keepA = a.flux > b.flux || (a.flux == b.flux && byX[k] < byX[m]);
            dropped[keepA ? byX[m] : byX[k]] = 1;
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (dropped[i] != 0) continue;
        catalog.stars[kept] = catalog.stars[i];
        admitted[kept] = admitted[i];
        ++kept;
    }
    catalog.stars.resize(kept);
    admitted.resize(kept);
}

// Colour once the admitted stars have shown how the image was stretched; a
// star whose samples gave no colour keeps its model's, trusted less.
void colourStars(StarCatalog& catalog, const std::vector<const CharacterizedStar*>& admitted,
                 const std::uint8_t* rgb, std::int32_t width, std::int32_t height, double noise) {
    const ToneCurve curve = FitToneCurve(rgb, width, height, admitted, noise);
    catalog.toneCurveA = curve.a;
    catalog.toneCurvePole = curve.pole;
    for (std::size_t i = 0; i < catalog.stars.size(); ++i) {
        CatalogStar& star = catalog.stars[i];
        const CharacterizedStar& c = *admitted[i];
        const StarColour colour = SampleStarColour(rgb, width, height, c, noise, curve);
        star.colorGainR = colour.red;
        star.colorGainG = colour.green;
        star.colorGainB = colour.blue;
        star.colorWeight = colour.weight;
        if (!(colour.weight > 1e-6) && c.modelValid != 0) {
            star.colorGainR = static_cast<float>(clampTo(c.colorRatioR, 0.35, 2.4));
            star.colorGainG = static_cast<float>(clampTo(c.colorRatioG, 0.35, 2.4));
            star.colorGainB = static_cast<float>(clampTo(c.colorRatioB, 0.35, 2.4));
            star.colorWeight = clampTo(c.modelConfidence * 0.35, 0.0, 0.35);
        }
    }
}

// A star's own light, told apart from a nebula it sits on. The detector and
// the profile measurement take the star's width and flux against the sky
// around it; on a knot or a filament that sky is far below the pedestal the
// star stands on, and a faint star becomes a large bright one. Its profile
// against the pedestal just outside its core gives its own width and height.
constexpr int kOwnLightReach = 24;  // pixels; wider pedestals pass for sky

struct StarProfile {
    double peak = 0.0;
    std::array<double, kOwnLightReach + 3> mean{};
    std::array<std::vector<double>, kOwnLightReach + 3> rings;
};

double lumAt(const std::uint8_t* rgb, std::int32_t width, std::int32_t x, std::int32_t y) {
    const std::uint8_t* p =
        rgb + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255.0;
}

// Rings of whole-pixel radius around the brightest pixel next to the centre.
StarProfile profileAround(const std::uint8_t* rgb, std::int32_t width, std::int32_t height, double x, double y) {
    const auto ix = static_cast<std::int32_t>(clampTo(std::round(x), 0.0, width - 1.0));
    const auto iy = static_cast<std::int32_t>(clampTo(std::round(y), 0.0, height - 1.0));
    std::int32_t cx = ix;
    std::int32_t cy = iy;
    StarProfile p;
    p.peak = lumAt(rgb, width, ix, iy);
    for (std::int32_t py = std::max(iy - 1, 0); py <= std::min(iy + 1, height - 1); ++py) {
        for (std::int32_t px = std::max(ix - 1, 0); px <= std::min(ix + 1, width - 1); ++px) {
            const double v = lumAt(rgb, width, px, py);
            if (v <= p.peak) continue;
            p.peak = v;
            cx = px;
            cy = py;
        }
    }
    constexpr std::int32_t reach = kOwnLightReach + 2;
    for (std::int32_t py = std::max(cy - reach, 0); py <= std::min(cy + reach, height - 1); ++py) {
        for (std::int32_t px = std::max(cx - reach, 0); px <= std::min(cx + reach, width - 1); ++px) {
            const auto r = static_cast<std::size_t>(std::lround(std::hypot(px - cx, py - cy)));
            if (r < p.rings.size()) p.rings[r].push_back(lumAt(rgb, width, px, py));
        }
    }
    p.mean[0] = p.peak;
    for (std::size_t r = 1; r < p.rings.size(); ++r) {
        const std::vector<double>& ring = p.rings[r];
        double sum = 0.0;
        for (const double v : ring) sum += v;
        p.mean[r] = ring.empty() ? p.mean[r - 1] : sum / static_cast<double>(ring.size());
    }
    return p;
}

// Radius at which the profile falls to half its height above `pedestal`.
double halfWidth(const StarProfile& p, double pedestal) {
    const double half = 0.5 * (p.peak - pedestal);
    for (std::size_t r = 1; r < p.mean.size(); ++r) {
        const double below = p.mean[r] - pedestal;
        if (below > half) continue;
        const double above = p.mean[r - 1] - pedestal;
        return static_cast<double>(r - 1) + (above - half) / std::max(above - below, 1e-9);
    }
    return static_cast<double>(kOwnLightReach);
}

struct OwnLight {
    double width = 0.0;
    double height = 0.0;
};

// The first pedestal ring (its lower third: a neighbour or a filament crossing
// it does not lift it) that lies well outside the core it leaves standing.
OwnLight ownLight(const StarProfile& p, double noise) {
    std::vector<double> pedestal;
    for (std::size_t rho = 2; rho + 2 < p.rings.size(); ++rho) {
        pedestal.clear();
        for (std::size_t r = rho; r <= rho + 2; ++r)
            pedestal.insert(pedestal.end(), p.rings[r].begin(), p.rings[r].end());
        if (pedestal.empty()) continue;
        const auto third = pedestal.begin() + static_cast<std::ptrdiff_t>(pedestal.size() * 3 / 10);
        std::nth_element(pedestal.begin(), third, pedestal.end());
        const double height = p.peak - *third;
        if (height <= std::max(3.0 * noise, 2.0 / 255.0)) continue;
        const double width = halfWidth(p, *third);
        if (static_cast<double>(rho) >= 2.5 * width) return OwnLight{width, height};
    }
    return OwnLight{};
}

// What the measured sizes and flux of stars that stand on plain sky are, in
// units of their own half width and height: the image's stars show how its
// optics and stretch spread a star, so a star on a pedestal is held to what
// its own core would make of it there.
struct OwnLightScale {
    double radius = 0.0;
    double core = 0.0;
    double support = 0.0;
    double flux = 0.0;
};

// The share of a star's height above the sky that is its own.
double ownShare(const CatalogStar& star, const StarProfile& p, const OwnLight& own) {
    const double farHeight = p.peak - star.background;
    return own.width > 0.0 && farHeight > 0.0 ? clamp01(own.height / farHeight) : 1.0;
}

constexpr double kPlainSky = 0.97;  // own share of a star on plain sky
constexpr std::size_t kFewestPlainStars = 5;

bool fitOwnLightScale(const std::vector<CatalogStar>& stars, const std::vector<OwnLight>& own,
                      const std::vector<double>& share, OwnLightScale& scale) {
    std::vector<double> radius;
    std::vector<double> core;
    std::vector<double> support;
    std::vector<double> flux;
    for (std::size_t i = 0; i < stars.size(); ++i) {
        if (share[i] < kPlainSky || !(own[i].width > 0.0)) continue;
        const double w = own[i].width;
        radius.push_back(stars[i].radius / w);
        core.push_back((stars[i].coreRadius + stars[i].plateauRadius) / w);
        support.push_back(stars[i].supportRadius / w);
        flux.push_back(stars[i].flux / (own[i].height * w * w));
    }
    if (radius.size() < kFewestPlainStars) return false;
    const auto median = [](std::vector<double>& v) {
        const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
        std::nth_element(v.begin(), mid, v.end());
        return *mid;
    };
    scale = OwnLightScale{median(radius), median(core), median(support), median(flux)};
    return true;
}

// A star with a pedestal under it keeps no more size and flux than its own
// core makes on plain sky; fully so once a tenth of its height is pedestal.
void holdToOwnLight(CatalogStar& star, const OwnLight& own, double share, const OwnLightScale& scale) {
    const double weight = smooth(clamp01((kPlainSky - share) / 0.1));
    if (!(weight > 0.0)) return;
    const auto held = [&](double measured, double own_) {
        return measured > own_ ? measured - weight * (measured - own_) : measured;
    };
    const double w = own.width;
    const double radius = held(star.radius, scale.radius * w);
    const double shrink = radius / std::max(star.radius, 1e-9);
    star.radius = radius;
    star.relativeRadius *= shrink;
    star.halo *= shrink;
    const double extent = star.coreRadius + star.plateauRadius;
    const double heldExtent = held(extent, scale.core * w);
    if (extent > 0.0) {
        star.coreRadius *= heldExtent / extent;
        star.plateauRadius *= heldExtent / extent;
    }
    star.supportRadius = held(star.supportRadius, scale.support * w);
    star.flux = held(star.flux, scale.flux * own.height * w * w);
    const double height = 1.0 - weight * (1.0 - share);
    star.modelAmplitude *= height;
    star.background = star.peak - height * (star.peak - star.background);
    if (star.sizeClass == 2 && shrink < 0.75) star.sizeClass = 1;
}

void holdStarsToOwnLight(StarCatalog& catalog, const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                         double noise) {
    std::vector<OwnLight> own;
    std::vector<double> share;
    own.reserve(catalog.stars.size());
    share.reserve(catalog.stars.size());
    for (const CatalogStar& star : catalog.stars) {
        const StarProfile profile = profileAround(rgb, width, height, star.x, star.y);
        own.push_back(ownLight(profile, noise));
        share.push_back(ownShare(star, profile, own.back()));
    }
    OwnLightScale scale;
    if (!fitOwnLightScale(catalog.stars, own, share, scale)) return;
    for (std::size_t i = 0; i < catalog.stars.size(); ++i) {
        if (own[i].width > 0.0) holdToOwnLight(catalog.stars[i], own[i], share[i], scale);
    }
}

// Brightness and size ranks, then the catalog ordered by them.
void rankStars(StarCatalog& catalog) {
    std::vector<double> brightness(catalog.stars.size());
    std::vector<double> size(catalog.stars.size());
    for (std::size_t i = 0; i < catalog.stars.size(); ++i) {
        const CatalogStar& s2 = catalog.stars[i];
        brightness[i] = 0.45 * std::log1p(255.0 * std::max(std::max(s2.peak - s2.background, 0.0), s2.modelAmplitude)) +
                        std::log1p(std::max(s2.flux, 0.0));
        size[i] = std::log1p(std::max({s2.plateauRadius + s2.coreRadius, s2.radius, 0.25}));
    }
    std::vector<double> sortedBrightness = brightness;
    std::vector<double> sortedSize = size;
    std::sort(sortedBrightness.begin(), sortedBrightness.end());
    std::sort(sortedSize.begin(), sortedSize.end());
    for (std::size_t i = 0; i < catalog.stars.size(); ++i) {
        catalog.stars[i].brightnessRank = MidRankPercentile(sortedBrightness, brightness[i]);
        catalog.stars[i].sizeRank = MidRankPercentile(sortedSize, size[i]);
    }
    const auto key = [](const CatalogStar& s2) {
        return (0.4 * s2.sizeRank + 0.6 * s2.brightnessRank) * (0.75 * s2.evidence + 0.25);
    };
    // Stable, so ties keep admission order and the catalog is reproducible.
    std::stable_sort(catalog.stars.begin(), catalog.stars.end(),
                     [&](const CatalogStar& a, const CatalogStar& b) { return key(a) > key(b); });
}

}  // namespace

StarCatalog AnalyzeRgb8(const std::uint8_t* rgb, std::int32_t width, std::int32_t height, const Settings& settings,
                        const std::uint8_t* skyMask) {
    StarCatalog catalog;
    catalog.width = width;
    catalog.height = height;
    if (rgb == nullptr || width < 1 || height < 1) return catalog;
    const Settings s = NormalizeSettings(settings);
    const runtime::CancellationToken never;
    const stardetection::DetectionResult detection = detectStars(rgb, width, height, s, never);
    recordDetections(catalog, detection);
    const CharacterizationResult measured = CharacterizeCandidates(detection, rgb, width, height, 0.55, never);
    catalog.characterizedStars = measured.stars.size();
    std::vector<const CharacterizedStar*> admitted = admitCandidates(catalog, measured, skyMask, width, height);
    mergeDuplicates(catalog, admitted);
    colourStars(catalog, admitted, rgb, width, height, measured.noise);
    holdStarsToOwnLight(catalog, rgb, width, height, measured.noise);
    rankStars(catalog);
    return catalog;
}

StarCatalog AnalyzeFloat3(const float* rgb, std::int32_t width, std::int32_t height, const Settings& settings,
                          const std::uint8_t* skyMask) {
    if (rgb == nullptr || width < 1 || height < 1) return StarCatalog{};
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float v = rgb[i];
        bytes[i] = std::isnan(v) ? std::uint8_t{255}
                                 : static_cast<std::uint8_t>(std::lround(std::min(std::max(v, 0.0F), 1.0F) * 255.0F));
    }
    return AnalyzeRgb8(bytes.data(), width, height, settings, skyMask);
}

}  // namespace velmora::starglow
