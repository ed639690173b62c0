#include "effects/milky_way.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "effects/parallel_rows.h"
#include "effects/plane_filters.h"
#include "effects/tone_math.h"

namespace velmora::milkyway {

namespace {

using effects::clamp01;
using effects::smoothStep;
using Plane = std::vector<float>;

constexpr std::uint64_t kCancelStride = 4096;

struct Radii {
    int base;    // r0
    int fine;    // rF
    int medium;  // rM
    int large;   // rL
    int mask;    // structure mask blur
    int starGrow;
    int starBlur;
    int starless;  // the opening that takes stars out of the silhouette guide
    int step;      // how far a silhouette is looked for: the large scale's reach
};

int atLeastOne(double v) { return std::max(1, static_cast<int>(std::lround(v))); }

Radii radiiOf(const Settings& n) {
    const double s = n.samplingScale * n.structureScale;
    const int large = atLeastOne(24.0 * s / 100.0);
    return {atLeastOne(s / 100.0),       atLeastOne(4.0 * s / 100.0),
            atLeastOne(11.0 * s / 100.0), large,
            static_cast<int>(std::lround(n.maskSoftness / 25.0)) + 1,
            atLeastOne(4.0 * s / 100.0), atLeastOne(12.0 * s / 100.0),
            atLeastOne(8.0 * s / 100.0), 2 * large};
}

// The clean-up of single-pixel grains in the silhouette classes reaches the
// eight neighbours.
constexpr int kSpeck = 1;

// A double box blur of radius r reaches 2r pixels.
int reachOf(int radius) { return 2 * radius; }

// The two sides' local means are taken over half the silhouette's reach.
int SideMeanRadius(const Radii& r) { return std::max(1, r.step / 4); }

// A pixel's own-side base averages pixels up to the large scale's reach away,
// and a pixel takes its base from its side as far as the smoothed silhouette
// weight reaches: each of them must be classed against the nearest
// silhouette's threshold, so the threshold is carried that far.
int ThresholdSpreadRadius(const Radii& r) { return (r.step + reachOf(SideMeanRadius(r)) + 1) / 2; }

// The ground-side hold-back is closed over the lit patches of the ground that
// a wide base would reach (islands up to twice the large scale across), then
// carried a fade's width into the sky and faded over that width.
int HoldBackFade(const Radii& r) { return std::max(1, r.large / 8); }
int HoldBackReach(const Radii& r) { return 2 * r.large + 2 * reachOf(HoldBackFade(r)); }

// Rows on either side that an output row depends on: the silhouette-aware
// scales (the class map, then the large blur over it) feeding the structure
// mask, the ground-side hold-back over the class map, and the star protection
// built on the plain scales.
int ContextRows(const Settings& n) {
    const Radii r = radiiOf(n);
    const bool silhouettes = n.haloProtection > 0.0;
    const int classes = silhouettes ? reachOf(r.base) + 2 * r.starless + r.step + reachOf(ThresholdSpreadRadius(r)) +
                                          reachOf(SideMeanRadius(r)) + kSpeck
                                    : 0;
    const int structure = reachOf(r.large) + classes + reachOf(r.mask);
    const int held = silhouettes ? classes + HoldBackReach(r) : 0;
    const int stars = reachOf(r.large) + r.starGrow + reachOf(r.starBlur);
    return std::max({structure, held, stars});
}

void raise(std::uint64_t& report, std::uint64_t workers) { report = std::max(report, workers); }

// Runs body(i) for every pixel through the row runner, checking the token
// every 4096 pixels.
template <typename Body>
std::uint64_t forEachPixel(std::uint64_t n, const runtime::CancellationToken& token, const Body& body) {
    return effects::parallelRows(n, n, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
            if (i % kCancelStride == 0) runtime::throwIfCancelled(token);
            body(static_cast<std::size_t>(i));
        }
    });
}

// The planes of the structure scales.
struct Scales {
    Plane L, B0, B1, B2, B3;
};

// The silhouette-aware bases, and how far each pixel lies on the dark side of
// a silhouette (the weight times the dark class).
struct SilhouetteScales {
    Scales scales;
    Plane ground;
};

Plane MinFilterPlane(Plane source, int width, int height, int radius, std::uint64_t& report) {
    for (float& v : source) v = -v;
    Plane result = MaxFilterPlane(source, width, height, radius, &report);
    for (float& v : result) v = -v;
    return result;
}

// Each value clipped to the range of its (up to eight) neighbours: a value
// above or below all of them is taken to the nearest of them, any other stays.
Plane WithinNeighbours(const Plane& source, int width, int height, std::uint64_t& report,
                       const runtime::CancellationToken& token) {
    Plane out(source.size());
    const auto w = static_cast<std::int64_t>(width);
    const auto h = static_cast<std::int64_t>(height);
    raise(report, forEachPixel(source.size(), token, [&](std::size_t i) {
        const std::int64_t y = static_cast<std::int64_t>(i) / w;
        const std::int64_t x = static_cast<std::int64_t>(i) % w;
        float lo = std::numeric_limits<float>::infinity();
        float hi = -lo;
        for (std::int64_t dy = std::max<std::int64_t>(y - kSpeck, 0); dy <= std::min(y + kSpeck, h - 1); ++dy) {
            for (std::int64_t dx = std::max<std::int64_t>(x - kSpeck, 0); dx <= std::min(x + kSpeck, w - 1); ++dx) {
                if (dy == y && dx == x) continue;
                const float v = source[static_cast<std::size_t>(dy * w + dx)];
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        // A one-pixel plane has no neighbours: its value stands.
        out[i] = lo <= hi ? std::clamp(source[i], lo, hi) : source[i];
    }));
    return out;
}

// How far each pixel's wide terms are held back as ground: the weight times
// the dark class, decided per pixel, left lit patches of the ground classed
// with the sky, whose wide bases then reach into the sky and cut them out as
// hard-edged dark blotches. A closing as wide as those bases reach fills such
// patches; the hold-back then reaches a fade's width past the skyline and
// fades out over that width, so the ground right under it stays wholly held
// and no edge is left in the sky.
Plane GroundHoldBack(const Plane& weight, const Plane& side, int width, int height, const Radii& r,
                     std::uint64_t& report, const runtime::CancellationToken& token) {
    Plane ground(weight.size());
    raise(report, forEachPixel(ground.size(), token, [&](std::size_t i) { ground[i] = weight[i] * (1.0f - side[i]); }));
    const int fade = HoldBackFade(r);
    ground = MaxFilterPlane(ground, width, height, r.large + reachOf(fade), &report);
    ground = MinFilterPlane(std::move(ground), width, height, r.large, report);
    runtime::throwIfCancelled(token);
    return DoubleBoxBlur(ground, width, height, fade, &report);
}

// Where a silhouette stands against the sky, a plain blur averages the dark
// ground into the sky beside it and the sky into the ground, and every scale
// band then lights a rim above the skyline and darkens the ground below it.
// Near such a step each scale's base averages only the pixels on the pixel's
// own side. A step counts as a silhouette when, over the large scale's reach
// of a starless guide (stars opened away), the dark side is at most about
// half as bright as the bright one: far deeper than dust lanes against star
// clouds, which keep the plain base and their full enhancement.
// Answers nothing when no pixel is near a silhouette: the plain scales stand.
// Only B0 … B3 of the answer's scales are set.
std::optional<SilhouetteScales> SilhouetteAwareScales(const Scales& plain, int width, int height, const Radii& r,
                                                      const Settings& n, std::uint64_t& report,
                                                      const runtime::CancellationToken& token) {
    // The default protection and above keep each side's base wholly its own.
    const double protection = clamp01(n.haloProtection / 60.0);
    if (protection <= 0.0) return std::nullopt;
    const Plane guide = MaxFilterPlane(MinFilterPlane(plain.B0, width, height, r.starless, report), width, height,
                                       r.starless, &report);
    runtime::throwIfCancelled(token);
    const Plane high = MaxFilterPlane(guide, width, height, r.step, &report);
    const Plane low = MinFilterPlane(guide, width, height, r.step, report);
    runtime::throwIfCancelled(token);

    // weight: how far a pixel's own base is taken from its side; mid, soft:
    // the threshold between the sides.
    const std::size_t n64 = plain.L.size();
    Plane weight(n64);
    Plane weightedMid(n64);
    Plane weightedSoft(n64);
    raise(report, forEachPixel(n64, token, [&](std::size_t i) {
        const double hi = high[i];
        const double lo = low[i];
        const double w = protection * smoothStep(0.42, 0.58, (hi - lo) / (hi + 0.02));
        // The threshold sits below halfway: the sky just above a ridge may be
        // dimmer than the brightest sky within reach, while lit parts of the
        // ground rarely reach 40 % of the way up to it.
        weight[i] = static_cast<float>(w);
        weightedMid[i] = static_cast<float>(w * (lo + 0.43 * (hi - lo)));
        weightedSoft[i] = static_cast<float>(w * std::max(0.06 * (hi - lo), 0.01));
    }));
    if (std::none_of(weight.begin(), weight.end(), [](float w) { return w > 0.0f; })) return std::nullopt;
    // bright: which side of a silhouette each pixel lies on. A pixel with no
    // silhouette within its own window (open sky above a ridge, the inside of
    // a hill) would be split by its own noise into two "sides", and either
    // half would then leak into the base of pixels beside the silhouette: it
    // is classed against the threshold of the silhouettes around it instead.
    Plane bright(n64);
    {
        const int spread = ThresholdSpreadRadius(r);
        const Plane share = DoubleBoxBlur(weight, width, height, spread, &report);
        const Plane mid = DoubleBoxBlur(weightedMid, width, height, spread, &report);
        const Plane soft = DoubleBoxBlur(weightedSoft, width, height, spread, &report);
        runtime::throwIfCancelled(token);
        raise(report, forEachPixel(n64, token, [&](std::size_t i) {
            // Beyond every silhouette's reach no base takes the class.
            if (!(share[i] > 0.0f)) return;
            const double m = static_cast<double>(mid[i]) / share[i];
            // Every soft width is at least 0.01; the floor also keeps the
            // rounding of a vanishing share from closing the step.
            const double s = std::max(static_cast<double>(soft[i]) / share[i], 0.01);
            bright[i] = static_cast<float>(smoothStep(m - s, m + s, plain.L[i]));
        }));
    }
    // The square windows switch the weight on as soon as a corner of a
    // silhouette enters them; smoothed, it fades in without a visible seam.
    weight = DoubleBoxBlur(weight, width, height, SideMeanRadius(r), &report);
    // Extremes place that first threshold only roughly; it moves to halfway
    // between the two sides' local means, where both sides are present.
    {
        Plane brightL(n64);
        raise(report, forEachPixel(n64, token, [&](std::size_t i) { brightL[i] = bright[i] * plain.L[i]; }));
        const int radius = SideMeanRadius(r);
        const Plane num = DoubleBoxBlur(brightL, width, height, radius, &report);
        const Plane den = DoubleBoxBlur(bright, width, height, radius, &report);
        const Plane all = DoubleBoxBlur(plain.L, width, height, radius, &report);
        runtime::throwIfCancelled(token);
        raise(report, forEachPixel(n64, token, [&](std::size_t i) {
            const double d = den[i];
            // Only where both sides hold a share of the window, faded in with it.
            const double share = smoothStep(0.01, 0.1, std::min(d, 1.0 - d));
            if (weight[i] <= 0.0f || share <= 0.0) return;
            const double brightMean = num[i] / d;
            const double darkMean = (all[i] - num[i]) / (1.0 - d);
            if (brightMean <= darkMean) return;
            const double mid = 0.5 * (brightMean + darkMean);
            const double soft = std::max(0.1 * (brightMean - darkMean), 0.005);
            const double refined = smoothStep(mid - soft, mid + soft, plain.L[i]);
            bright[i] = static_cast<float>(bright[i] + share * (refined - bright[i]));
        }));
    }
    // A lone grain classed with the other side would take that side's average
    // as its base and turn into a dark (or bright) speck: each class value is
    // held within the range of its eight neighbours, which returns such grains
    // to their surroundings. Opening and closing would also reclass the
    // one-pixel steps of a sloping skyline and draw a dark line under it.
    bright = WithinNeighbours(bright, width, height, report, token);

    // side: how much a pixel belongs to the bright side. It stays the whole
    // class where the weight fades: a half share there would carry half of
    // the sky into the ground's base, and the weight alone decides how far a
    // pixel's base is its side's.
    const Plane& side = bright;
    Plane sideL(n64);
    raise(report, forEachPixel(n64, token, [&](std::size_t i) { sideL[i] = side[i] * plain.L[i]; }));

    SilhouetteScales aware;
    const auto scale = [&](const Plane& base, int radius) {
        const Plane num = DoubleBoxBlur(sideL, width, height, radius, &report);
        const Plane den = DoubleBoxBlur(side, width, height, radius, &report);
        runtime::throwIfCancelled(token);
        Plane out = base;
        raise(report, forEachPixel(n64, token, [&](std::size_t i) {
            if (weight[i] <= 0.0f) return;
            const double b = base[i];
            const double d = den[i];
            const double brightMean = d > 1e-6 ? num[i] / d : b;
            const double darkMean = 1.0 - d > 1e-6 ? (b - num[i]) / (1.0 - d) : b;
            const double own = side[i] * brightMean + (1.0 - side[i]) * darkMean;
            out[i] = static_cast<float>(b + weight[i] * (own - b));
        }));
        return out;
    };
    aware.scales.B0 = scale(plain.B0, r.base);
    aware.scales.B1 = scale(plain.B1, r.fine);
    aware.scales.B2 = scale(plain.B2, r.medium);
    aware.scales.B3 = scale(plain.B3, r.large);
    aware.ground = GroundHoldBack(weight, side, width, height, r, report, token);
    return aware;
}

Scales LuminanceScales(const float* band, std::uint64_t n, int width, int height, const Radii& r,
                       std::uint64_t& report, const runtime::CancellationToken& token) {
    Scales p;
    p.L.resize(static_cast<std::size_t>(n));
    raise(report, forEachPixel(n, token, [&](std::size_t i) {
              const float* px = band + 3 * i;
              p.L[i] = static_cast<float>(0.7152 * clamp01(px[1]) + 0.2126 * clamp01(px[0]) + 0.0722 * clamp01(px[2]));
          }));
    p.B0 = DoubleBoxBlur(p.L, width, height, r.base, &report);
    runtime::throwIfCancelled(token);
    p.B1 = DoubleBoxBlur(p.L, width, height, r.fine, &report);
    runtime::throwIfCancelled(token);
    p.B2 = DoubleBoxBlur(p.L, width, height, r.medium, &report);
    runtime::throwIfCancelled(token);
    p.B3 = DoubleBoxBlur(p.L, width, height, r.large, &report);
    runtime::throwIfCancelled(token);
    return p;
}

struct Weights {
    double fine, medium, large, smooth;
};

Weights weightsOf(const Settings& n) {
    return {n.fineWeight / 100.0, n.mediumWeight / 100.0, n.largeWeight / 100.0, 1.0 - 0.65 * n.smoothness / 100.0};
}

// Raw structure E and raw star S per pixel.
// Structure from the silhouette-aware scales; stars from the plain ones, as
// the star protection was tuned on them.
void StructureAndStars(const Scales& a, const Scales& p, const Settings& n, Plane& E, Plane& S,
                       std::uint64_t& report, const runtime::CancellationToken& token) {
    const Weights w = weightsOf(n);
    const double thr = n.maskThreshold * 0.0005 + 0.003;
    const double half = (n.maskSoftness * 0.0004 + 0.004) * 0.5;
    const double lo = std::max(thr - half, 0.0);
    const double hi = thr + half;
    const double noise = n.noiseSuppression / 100.0;
    E.resize(p.L.size());
    S.resize(p.L.size());
    raise(report, forEachPixel(p.L.size(), token, [&](std::size_t i) {
              const float A = p.L[i] - a.B0[i];
              const float F = a.B0[i] - a.B1[i];
              const float M = a.B1[i] - a.B2[i];
              const float G = a.B2[i] - a.B3[i];
              const float wide = p.L[i] - a.B3[i];
              const double energy = std::fabs(F) * w.fine * w.smooth + std::fabs(M) * w.medium +
                                    std::fabs(G) * w.large + 0.25 * std::fabs(wide);
              const double ratio = energy / std::max(1.6 * std::fabs(A) + energy, 1e-6);
              const double gate = lo < hi ? smoothStep(lo, hi, energy) : (energy >= hi ? 1.0 : 0.0);
              E[i] = static_cast<float>(clamp01((noise * ratio + 1.0 - noise) * gate));

              const double d = std::max(p.B0[i] - p.B3[i], 0.0f);
              const double L = p.L[i];
              const double u1 = smoothStep(0.38, 0.90, L);
              const double u2 =
                  smoothStep(0.006, 0.06, std::max(0.72 * d, static_cast<double>(std::max(p.L[i] - p.B1[i], 0.0f))));
              const double u3 = smoothStep(0.01, 0.10, d);
              const double u4 = smoothStep(0.52, 0.86, p.B1[i]);
              S[i] = static_cast<float>(clamp01(std::max(std::max(0.72 * u3 * u4, 0.55 * u1 * u1 * u1), u2 * u1)));
          }));
}

Plane Protection(const Scales& p, const Plane& S, const Plane& Smax, const Plane& Sblur, const Settings& n,
                 std::uint64_t& report, const runtime::CancellationToken& token) {
    const double h = n.haloProtection / 100.0;
    Plane P(S.size());
    raise(report, forEachPixel(S.size(), token, [&](std::size_t i) {
              const double bright = smoothStep(0.54, 0.86, p.B2[i]) * smoothStep(0.42, 0.80, p.L[i]) * (0.35 + 0.45 * h);
              P[i] = static_cast<float>(clamp01(std::max<double>(
                  S[i], std::max(Smax[i] * (0.55 + 0.45 * h), std::max(h * smoothStep(0.008, 0.28, Sblur[i]), bright)))));
          }));
    return P;
}

}  // namespace

Settings DefaultSettings() { return Settings{}; }

Settings NormalizeSettings(Settings settings) { return effects::ClampToRows<Settings>(settings, kSettingRows); }

int HaloRows(const Settings& settings) {
    return 2 + ContextRows(NormalizeSettings(settings));
}

DebugView ParseDebugView(const std::string& name) {
    if (name == "structureMask") return DebugView::structureMask;
    if (name == "starMask") return DebugView::starMask;
    if (name == "fineStructure") return DebugView::fineStructure;
    if (name == "mediumStructure") return DebugView::mediumStructure;
    if (name == "largeStructure") return DebugView::largeStructure;
    if (name == "effectDelta") return DebugView::effectDelta;
    return DebugView::result;
}

std::string DebugViewName(DebugView view) {
    switch (view) {
        case DebugView::structureMask: return "structureMask";
        case DebugView::starMask: return "starMask";
        case DebugView::fineStructure: return "fineStructure";
        case DebugView::mediumStructure: return "mediumStructure";
        case DebugView::largeStructure: return "largeStructure";
        case DebugView::effectDelta: return "effectDelta";
        case DebugView::result: break;
    }
    return "result";
}

std::vector<float> ProcessRows(const float* band, int width, int bandHeight, int outputTop, int outputHeight,
                               const Settings& settings, Diagnostics* diagnostics,
                               const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    if (band == nullptr || width < 1 || bandHeight < 1) {
        throw std::invalid_argument("Milky Way source dimensions and pixels are required.");
    }
    if (outputTop < 0 || outputHeight < 1 || std::int64_t{outputTop} + std::int64_t{outputHeight} > bandHeight) {
        throw std::invalid_argument("Milky Way output rows are outside the source band.");
    }
    const auto started = std::chrono::steady_clock::now();
    const Settings n = NormalizeSettings(settings);
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bandHeight);
    const Radii r = radiiOf(n);
    std::uint64_t report = 1;

    const Scales p = LuminanceScales(band, pixels, width, bandHeight, r, report, token);
    const std::optional<SilhouetteScales> aware = SilhouetteAwareScales(p, width, bandHeight, r, n, report, token);
    const Scales& a = aware ? aware->scales : p;
    Plane E;
    Plane S;
    StructureAndStars(a, p, n, E, S, report, token);
    const Plane Ms = DoubleBoxBlur(E, width, bandHeight, r.mask, &report);
    runtime::throwIfCancelled(token);
    const Plane Smax = MaxFilterPlane(S, width, bandHeight, r.starGrow, &report);
    runtime::throwIfCancelled(token);
    const Plane Sblur = DoubleBoxBlur(Smax, width, bandHeight, r.starBlur, &report);
    runtime::throwIfCancelled(token);
    const Plane P = Protection(p, S, Smax, Sblur, n, report, token);

    Diagnostics d;
    d.inputPixelCount = pixels;
    const std::uint64_t outputPixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(outputHeight);
    d.outputPixelCount = outputPixels;
    d.workerCount = report;
    d.haloRows = HaloRows(n);
    std::vector<float> output(static_cast<std::size_t>(outputPixels) * 3, 0.0f);

    const Weights w = weightsOf(n);
    const double e = n.enhancementStrength / 100.0 * 1.8;
    const double lc = n.localContrast / 100.0 * 1.15;
    const double bl = n.blendStrength / 100.0;
    const double sp = n.starProtection / 100.0;
    double maskSum = 0.0;
    double starSum = 0.0;
    double deltaSum = 0.0;
    const auto w64 = static_cast<std::size_t>(width);
    const bool debug = DebugViewName(n.debugView) != "result";  // an unknown value shows the result
    for (int row = 0; row < outputHeight; ++row) {
        runtime::throwIfCancelled(token);
        for (std::size_t x = 0; x < w64; ++x) {
            const std::size_t i = (static_cast<std::size_t>(outputTop) + static_cast<std::size_t>(row)) * w64 + x;
            const float F = a.B0[i] - a.B1[i];
            const float M = a.B1[i] - a.B2[i];
            const float G = a.B2[i] - a.B3[i];
            const float wide = p.L[i] - a.B3[i];
            // On the ground side of a silhouette the wider bases are
            // one-sided (only the ground below or beside), and a shade of the
            // ground's own at its edge turned into a black or glowing band
            // along the skyline: the wide terms are held back there, the fine
            // detail stays.
            const double held = aware ? 1.0 - aware->ground[i] : 1.0;
            const double detail = (F * w.fine * w.smooth + (M * w.medium + G * w.large) * held) * e;
            const double delta = (wide * lc * held + detail) * Ms[i] * (1.0 - P[i] * sp) * bl;
            maskSum += Ms[i];
            starSum += P[i];
            deltaSum += std::fabs(delta);
            d.maximumStructureMask = std::max<double>(d.maximumStructureMask, Ms[i]);
            d.maximumStarMask = std::max<double>(d.maximumStarMask, P[i]);
            d.maximumAbsoluteDelta = std::max(d.maximumAbsoluteDelta, std::fabs(delta));
            if (P[i] > 0.05f) ++d.protectedPixelCount;

            float* out = output.data() + 3 * (static_cast<std::size_t>(row) * w64 + x);
            if (debug) {
                double value = 0.0;
                switch (n.debugView) {
                    case DebugView::structureMask: value = Ms[i]; break;
                    case DebugView::starMask: value = P[i]; break;
                    case DebugView::fineStructure: value = F * 6.0 + 0.5; break;
                    case DebugView::mediumStructure: value = M * 5.0 + 0.5; break;
                    case DebugView::largeStructure: value = G * 4.0 + 0.5; break;
                    case DebugView::effectDelta: value = delta * 4.0 + 0.5; break;
                    case DebugView::result: break;
                }
                out[0] = out[1] = out[2] = static_cast<float>(clamp01(value));
                continue;
            }
            const double L = p.L[i];
            double gain = L > 1e-6 ? clamp01(L + delta) / L : 1.0;
            const float* in = band + 3 * i;
            if (gain > 1.0) {
                const double mx = std::max({in[0], in[1], in[2]});
                if (mx * gain > 1.0) {
                    gain = mx > 1e-9 ? 1.0 / mx : 1.0;
                    ++d.gamutLimitedPixelCount;
                }
            }
            for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(clamp01(in[c] * gain));
        }
    }
    const auto q = static_cast<double>(outputPixels);
    d.meanStructureMask = maskSum / q;
    d.meanStarMask = starSum / q;
    d.meanAbsoluteDelta = deltaSum / q;
    d.elapsedMs = effects::elapsedMs(started);
    if (diagnostics != nullptr) *diagnostics = d;
    return output;
}

std::vector<std::uint8_t> ProcessRgb8(const std::uint8_t* band, int width, int bandHeight, int outputTop,
                                      int outputHeight, const Settings& settings, Diagnostics* diagnostics,
                                      const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    if (band == nullptr) throw std::invalid_argument("Milky Way RGB8 source buffer is required.");
    if (width < 1 || bandHeight < 1) throw std::invalid_argument("Milky Way source dimensions and pixels are required.");
    const std::vector<float> values = effects::BytesToUnitFloats(
        band, static_cast<std::size_t>(width) * static_cast<std::size_t>(bandHeight) * 3);
    return effects::UnitFloatsToBytes(
        ProcessRows(values.data(), width, bandHeight, outputTop, outputHeight, settings, diagnostics, token));
}

std::string DiagnosticsJson(const Diagnostics& d, const Settings& settings) {
    const Settings n = NormalizeSettings(settings);
    return effects::JsonLine()
        .integer("inputPixelCount", d.inputPixelCount)
        .integer("outputPixelCount", d.outputPixelCount)
        .integer("protectedPixelCount", d.protectedPixelCount)
        .integer("gamutLimitedPixelCount", d.gamutLimitedPixelCount)
        .integer("workerCount", d.workerCount)
        .signedInteger("haloRows", d.haloRows)
        .number("meanStructureMask", d.meanStructureMask)
        .number("maximumStructureMask", d.maximumStructureMask)
        .number("meanStarMask", d.meanStarMask)
        .number("maximumStarMask", d.maximumStarMask)
        .number("meanAbsoluteDelta", d.meanAbsoluteDelta)
        .number("maximumAbsoluteDelta", d.maximumAbsoluteDelta)
        .number("elapsedMs", d.elapsedMs)
        .word("debugView", DebugViewName(n.debugView))
        .open("settings")
        .settings<Settings>(n, kSettingRows)
        .close()
        .finish();
}

}  // namespace velmora::milkyway
