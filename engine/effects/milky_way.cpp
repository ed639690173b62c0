#include "effects/milky_way.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "effects/parallel_rows.h"
#include "effects/plane_filters.h"
#include "effects/tone_math.h"
#include "imaging/pixel_vector.h"
#include "runtime/large_blocks.h"

namespace velmora::milkyway {

namespace {

using effects::clamp01;
using effects::smoothStep;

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
    ground = MinFilterPlane(ground, width, height, r.large, &report);
    runtime::throwIfCancelled(token);
    return DoubleBoxBlur(ground, width, height, fade, &report);
}

// Where a pixel's base is taken from its own side, and the threshold between
// the sides (weighted, to be spread by a blur): from the extremes of a
// starless guide (stars opened away) over the large scale's reach.
struct SilhouetteWeights {
    Plane weight;
    Plane weightedMid;
    Plane weightedSoft;
};

SilhouetteWeights FindSilhouettes(const Scales& plain, int width, int height, const Radii& r, double protection,
                                  std::uint64_t& report, const runtime::CancellationToken& token) {
    const Plane guide = MaxFilterPlane(MinFilterPlane(plain.B0, width, height, r.starless, &report), width, height,
                                       r.starless, &report);
    runtime::throwIfCancelled(token);
    const Plane high = MaxFilterPlane(guide, width, height, r.step, &report);
    const Plane low = MinFilterPlane(guide, width, height, r.step, &report);
    runtime::throwIfCancelled(token);

    const std::size_t n64 = plain.L.size();
    SilhouetteWeights s{Plane(n64), Plane(n64), Plane(n64)};
    raise(report, forEachPixel(n64, token, [&](std::size_t i) {
              const double hi = high[i];
              const double lo = low[i];
              const double w = protection * smoothStep(0.42, 0.58, (hi - lo) / (hi + 0.02));
              // The threshold sits below halfway: the sky just above a ridge may be
              // dimmer than the brightest sky within reach, while lit parts of the
              // ground rarely reach 40 % of the way up to it.
              s.weight[i] = static_cast<float>(w);
              s.weightedMid[i] = static_cast<float>(w * (lo + 0.43 * (hi - lo)));
              s.weightedSoft[i] = static_cast<float>(w * std::max(0.06 * (hi - lo), 0.01));
          }));
    return s;
}

// Which side of a silhouette each pixel lies on. A pixel with no silhouette
// within its own window (open sky above a ridge, the inside of a hill) would
// be split by its own noise into two "sides", and either half would then leak
// into the base of pixels beside the silhouette: it is classed against the
// threshold of the silhouettes around it instead.
Plane ClassAgainstSilhouettes(const Scales& plain, const SilhouetteWeights& s, int width, int height, const Radii& r,
                              std::uint64_t& report, const runtime::CancellationToken& token) {
    // Zero wherever no silhouette reaches.
    Plane bright(plain.L.size(), 0.0f);
    const int spread = ThresholdSpreadRadius(r);
    const Plane share = DoubleBoxBlur(s.weight, width, height, spread, &report);
    const Plane mid = DoubleBoxBlur(s.weightedMid, width, height, spread, &report);
    const Plane soft = DoubleBoxBlur(s.weightedSoft, width, height, spread, &report);
    runtime::throwIfCancelled(token);
    raise(report, forEachPixel(bright.size(), token, [&](std::size_t i) {
              // Beyond every silhouette's reach no base takes the class.
              if (!(share[i] > 0.0f)) return;
              const double m = static_cast<double>(mid[i]) / share[i];
              // Every soft width is at least 0.01; the floor also keeps the
              // rounding of a vanishing share from closing the step.
              const double sw = std::max(static_cast<double>(soft[i]) / share[i], 0.01);
              bright[i] = static_cast<float>(smoothStep(m - sw, m + sw, plain.L[i]));
          }));
    return bright;
}

// Extremes place the first threshold only roughly; it moves to halfway
// between the two sides' local means, where both sides are present.
void RefineClasses(const Scales& plain, const Plane& weight, Plane& bright, int width, int height, const Radii& r,
                   std::uint64_t& report, const runtime::CancellationToken& token) {
    Plane brightL(bright.size());
    raise(report, forEachPixel(bright.size(), token, [&](std::size_t i) { brightL[i] = bright[i] * plain.L[i]; }));
    const int radius = SideMeanRadius(r);
    const Plane num = DoubleBoxBlur(brightL, width, height, radius, &report);
    const Plane den = DoubleBoxBlur(bright, width, height, radius, &report);
    const Plane all = DoubleBoxBlur(plain.L, width, height, radius, &report);
    runtime::throwIfCancelled(token);
    raise(report, forEachPixel(bright.size(), token, [&](std::size_t i) {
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

// One scale's base with each side's pixels averaged apart, blended in by the weight.
Plane OwnSideBase(const Plane& base, int radius, const Plane& side, const Plane& sideL, const Plane& weight, int width,
                  int height, std::uint64_t& report, const runtime::CancellationToken& token) {
    const Plane num = DoubleBoxBlur(sideL, width, height, radius, &report);
    const Plane den = DoubleBoxBlur(side, width, height, radius, &report);
    runtime::throwIfCancelled(token);
    Plane out = base;
    raise(report, forEachPixel(base.size(), token, [&](std::size_t i) {
              if (weight[i] <= 0.0f) return;
              const double b = base[i];
              const double d = den[i];
              const double brightMean = d > 1e-6 ? num[i] / d : b;
              const double darkMean = 1.0 - d > 1e-6 ? (b - num[i]) / (1.0 - d) : b;
              const double own = side[i] * brightMean + (1.0 - side[i]) * darkMean;
              out[i] = static_cast<float>(b + weight[i] * (own - b));
          }));
    return out;
}

// Where a silhouette stands against the sky, a plain blur averages the dark
// ground into the sky beside it and the sky into the ground, and every scale
// band then lights a rim above the skyline and darkens the ground below it.
// Near such a step each scale's base averages only the pixels on the pixel's
// own side. A step counts as a silhouette when, over the large scale's reach
// of a starless guide, the dark side is at most about half as bright as the
// bright one: far deeper than dust lanes against star clouds, which keep the
// plain base and their full enhancement.
// Answers nothing when no pixel is near a silhouette: the plain scales stand.
// Only B0 … B3 of the answer's scales are set.
std::optional<SilhouetteScales> SilhouetteAwareScales(const Scales& plain, int width, int height, const Radii& r,
                                                      const Settings& n, std::uint64_t& report,
                                                      const runtime::CancellationToken& token) {
    // The default protection and above keep each side's base wholly its own.
    const double protection = clamp01(n.haloProtection / 60.0);
    if (protection <= 0.0) return std::nullopt;
    SilhouetteWeights found = FindSilhouettes(plain, width, height, r, protection, report, token);
    Plane& weight = found.weight;
    if (std::none_of(weight.begin(), weight.end(), [](float w) { return w > 0.0f; })) return std::nullopt;
    Plane bright = ClassAgainstSilhouettes(plain, found, width, height, r, report, token);
    // The square windows switch the weight on as soon as a corner of a
    // silhouette enters them; smoothed, it fades in without a visible seam.
    weight = DoubleBoxBlur(weight, width, height, SideMeanRadius(r), &report);
    RefineClasses(plain, weight, bright, width, height, r, report, token);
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
    Plane sideL(side.size());
    raise(report, forEachPixel(side.size(), token, [&](std::size_t i) { sideL[i] = side[i] * plain.L[i]; }));

    SilhouetteScales aware;
    const auto own = [&](const Plane& base, int radius) {
        return OwnSideBase(base, radius, side, sideL, weight, width, height, report, token);
    };
    aware.scales.B0 = own(plain.B0, r.base);
    aware.scales.B1 = own(plain.B1, r.fine);
    aware.scales.B2 = own(plain.B2, r.medium);
    aware.scales.B3 = own(plain.B3, r.large);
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

// Raw structure E per pixel, from the silhouette-aware scales.
Plane Structure(const Decomposition& d, const Settings& n, std::uint64_t& report,
                const runtime::CancellationToken& token) {
    const Weights w = weightsOf(n);
    const double thr = n.maskThreshold * 0.0005 + 0.003;
    const double half = (n.maskSoftness * 0.0004 + 0.004) * 0.5;
    const double lo = std::max(thr - half, 0.0);
    const double hi = thr + half;
    const double noise = n.noiseSuppression / 100.0;
    const Plane& L = d.luminance;
    const Plane* B = d.bases;
    Plane E(L.size());
    raise(report, forEachPixel(L.size(), token, [&](std::size_t i) {
              const float A = L[i] - B[0][i];
              const float F = B[0][i] - B[1][i];
              const float M = B[1][i] - B[2][i];
              const float G = B[2][i] - B[3][i];
              const float wide = L[i] - B[3][i];
              const double energy = std::fabs(F) * w.fine * w.smooth + std::fabs(M) * w.medium +
                                    std::fabs(G) * w.large + 0.25 * std::fabs(wide);
              const double ratio = energy / std::max(1.6 * std::fabs(A) + energy, 1e-6);
              const double gate = lo < hi ? smoothStep(lo, hi, energy) : (energy >= hi ? 1.0 : 0.0);
              E[i] = static_cast<float>(clamp01((noise * ratio + 1.0 - noise) * gate));
          }));
    return E;
}

// Raw star S per pixel, from the plain scales: the star protection was tuned on them.
Plane RawStars(const Scales& p, std::uint64_t& report, const runtime::CancellationToken& token) {
    Plane S(p.L.size());
    raise(report, forEachPixel(p.L.size(), token, [&](std::size_t i) {
              const double d = std::max(p.B0[i] - p.B3[i], 0.0f);
              const double L = p.L[i];
              const double u1 = smoothStep(0.38, 0.90, L);
              const double u2 =
                  smoothStep(0.006, 0.06, std::max(0.72 * d, static_cast<double>(std::max(p.L[i] - p.B1[i], 0.0f))));
              const double u3 = smoothStep(0.01, 0.10, d);
              const double u4 = smoothStep(0.52, 0.86, p.B1[i]);
              S[i] = static_cast<float>(clamp01(std::max(std::max(0.72 * u3 * u4, 0.55 * u1 * u1 * u1), u2 * u1)));
          }));
    return S;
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

// The star-and-halo protection P: the raw stars grown and blurred, and the
// bright parts of the large scale.
Plane StarProtection(const Scales& p, int width, int height, const Radii& r, const Settings& n, std::uint64_t& report,
                     const runtime::CancellationToken& token) {
    const Plane S = RawStars(p, report, token);
    const Plane Smax = MaxFilterPlane(S, width, height, r.starGrow, &report);
    runtime::throwIfCancelled(token);
    const Plane Sblur = DoubleBoxBlur(Smax, width, height, r.starBlur, &report);
    runtime::throwIfCancelled(token);
    return Protection(p, S, Smax, Sblur, n, report, token);
}

void RequireBand(const void* band, int width, int bandHeight) {
    if (band == nullptr || width < 1 || bandHeight < 1) {
        throw std::invalid_argument("Milky Way source dimensions and pixels are required.");
    }
}

void RequireOutputRows(int outputTop, int outputHeight, int bandHeight) {
    if (outputTop < 0 || outputHeight < 1 || std::int64_t{outputTop} + std::int64_t{outputHeight} > bandHeight) {
        throw std::invalid_argument("Milky Way output rows are outside the source band.");
    }
}

// What the output pass applies, from the normalised settings.
struct OutputTerms {
    Weights w;
    double e;   // enhancement
    double lc;  // local contrast
    double bl;  // blend
    double sp;  // star protection
    bool debug;
    DebugView view;
};

OutputTerms outputTermsOf(const Settings& n) {
    // An unknown view value shows the result.
    return {weightsOf(n),
            n.enhancementStrength / 100.0 * 1.8,
            n.localContrast / 100.0 * 1.15,
            n.blendStrength / 100.0,
            n.starProtection / 100.0,
            DebugViewName(n.debugView) != "result",
            n.debugView};
}

// One output pixel from band pixel i. Its |delta| goes to `absDelta`: the
// means are summed afterwards in output order, so that they do not depend on
// how the rows were split between workers.
void OutputPixel(const Decomposition& dec, const Plane& Ms, const float* in, std::size_t i, const OutputTerms& t,
                 float* out, Diagnostics& d, double& absDelta) {
    const Plane* B = dec.bases;
    const float F = B[0][i] - B[1][i];
    const float M = B[1][i] - B[2][i];
    const float G = B[2][i] - B[3][i];
    const float wide = dec.luminance[i] - B[3][i];
    const float P = dec.protection[i];
    // On the ground side of a silhouette the wider bases are one-sided (only
    // the ground below or beside), and a shade of the ground's own at its edge
    // turned into a black or glowing band along the skyline: the wide terms
    // are held back there, the fine detail stays.
    const double held = dec.ground.empty() ? 1.0 : 1.0 - dec.ground[i];
    const double detail = (F * t.w.fine * t.w.smooth + (M * t.w.medium + G * t.w.large) * held) * t.e;
    const double delta = (wide * t.lc * held + detail) * Ms[i] * (1.0 - P * t.sp) * t.bl;
    absDelta = std::fabs(delta);
    d.maximumStructureMask = std::max<double>(d.maximumStructureMask, Ms[i]);
    d.maximumStarMask = std::max<double>(d.maximumStarMask, P);
    d.maximumAbsoluteDelta = std::max(d.maximumAbsoluteDelta, std::fabs(delta));
    if (P > 0.05f) ++d.protectedPixelCount;
    if (t.debug) {
        double value = 0.0;
        switch (t.view) {
            case DebugView::structureMask:
                value = Ms[i];
                break;
            case DebugView::starMask:
                value = P;
                break;
            case DebugView::fineStructure:
                value = F * 6.0 + 0.5;
                break;
            case DebugView::mediumStructure:
                value = M * 5.0 + 0.5;
                break;
            case DebugView::largeStructure:
                value = G * 4.0 + 0.5;
                break;
            case DebugView::effectDelta:
                value = delta * 4.0 + 0.5;
                break;
            case DebugView::result:
                break;
        }
        out[0] = out[1] = out[2] = static_cast<float>(clamp01(value));
        return;
    }
    const double L = dec.luminance[i];
    double gain = L > 1e-6 ? clamp01(L + delta) / L : 1.0;
    if (gain > 1.0) {
        const double mx = std::max({in[0], in[1], in[2]});
        if (mx * gain > 1.0) {
            gain = mx > 1e-9 ? 1.0 / mx : 1.0;
            ++d.gamutLimitedPixelCount;
        }
    }
    for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(clamp01(in[c] * gain));
}

// A slice's maxima and counts into the whole's: exact in any order.
void MergeOutputStatistics(Diagnostics& into, const Diagnostics& slice) {
    into.maximumStructureMask = std::max(into.maximumStructureMask, slice.maximumStructureMask);
    into.maximumStarMask = std::max(into.maximumStarMask, slice.maximumStarMask);
    into.maximumAbsoluteDelta = std::max(into.maximumAbsoluteDelta, slice.maximumAbsoluteDelta);
    into.protectedPixelCount += slice.protectedPixelCount;
    into.gamutLimitedPixelCount += slice.gamutLimitedPixelCount;
}

// A band sample as the output pass reads it, and an output value as the
// answer stores it: RGB8 the way BytesToUnitFloats and UnitFloatsToBytes
// convert, so an RGB8 run equals the float run between those conversions.
float unitOf(float v) { return v; }
float unitOf(std::uint8_t v) { return effects::ByteToUnitFloat(v); }
void store(float v, float& out) { out = v; }
void store(float v, std::uint8_t& out) { out = effects::UnitFloatToByte(v); }

// The output rows on all threads (not counted in the worker report, which
// names the plane passes), then the means summed in output order.
template <typename Sample>
void OutputPass(const Decomposition& dec, const Plane& Ms, const Sample* band, int outputTop, int outputHeight,
                const Settings& n, const runtime::CancellationToken& token, std::vector<Sample>& output,
                Diagnostics& d) {
    const OutputTerms terms = outputTermsOf(n);
    const auto w64 = static_cast<std::size_t>(dec.width);
    const auto top = static_cast<std::size_t>(outputTop);
    // Every value is written by its row before the sums read it.
    std::vector<double, imaging::DefaultInitAllocator<double>> absDelta(output.size() / 3);
    std::mutex merge;
    effects::parallelRows(static_cast<std::uint64_t>(outputHeight), absDelta.size(),
                          [&](std::uint64_t begin, std::uint64_t end) {
                              Diagnostics slice;
                              for (auto row = static_cast<std::size_t>(begin); row < end; ++row) {
                                  runtime::throwIfCancelled(token);
                                  const std::size_t first = (top + row) * w64;
                                  for (std::size_t x = 0; x < w64; ++x) {
                                      const std::size_t k = row * w64 + x;
                                      const Sample* px = band + 3 * (first + x);
                                      const float in[3] = {unitOf(px[0]), unitOf(px[1]), unitOf(px[2])};
                                      float out[3];
                                      OutputPixel(dec, Ms, in, first + x, terms, out, slice, absDelta[k]);
                                      for (std::size_t c = 0; c < 3; ++c) store(out[c], output[3 * k + c]);
                                  }
                              }
                              const std::lock_guard<std::mutex> lock(merge);
                              MergeOutputStatistics(d, slice);
                          });
    double mask = 0.0;
    double star = 0.0;
    double delta = 0.0;
    for (std::size_t k = 0; k < absDelta.size(); ++k) {
        const std::size_t i = top * w64 + k;
        mask += Ms[i];
        star += dec.protection[i];
        delta += absDelta[k];
    }
    const auto q = static_cast<double>(absDelta.size());
    d.meanStructureMask = mask / q;
    d.meanStarMask = star / q;
    d.meanAbsoluteDelta = delta / q;
}

// The structure mask, then the output rows with their statistics.
template <typename Sample>
std::vector<Sample> FinishRows(const Decomposition& dec, const Sample* band, int outputTop, int outputHeight,
                               const Settings& settings, Diagnostics* diagnostics,
                               const runtime::CancellationToken& token, std::chrono::steady_clock::time_point started) {
    const runtime::LargeBlockReuse reuse;
    const Settings n = NormalizeSettings(settings);
    if (DecompositionKey(n) != dec.key) {
        throw std::logic_error("A Milky Way decomposition was finished with settings it was not made for.");
    }
    const int width = dec.width;
    std::uint64_t report = dec.workers;
    const Plane E = Structure(dec, n, report, token);
    const Plane Ms = DoubleBoxBlur(E, width, dec.height, radiiOf(n).mask, &report);
    runtime::throwIfCancelled(token);

    Diagnostics d;
    d.inputPixelCount = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(dec.height);
    const std::uint64_t outputPixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(outputHeight);
    d.outputPixelCount = outputPixels;
    d.workerCount = report;
    d.haloRows = HaloRows(n);
    auto output = runtime::freshLargeContainer<std::vector<Sample>>(static_cast<std::size_t>(outputPixels) * 3);
    OutputPass(dec, Ms, band, outputTop, outputHeight, n, token, output, d);
    d.elapsedMs = effects::elapsedMs(started);
    if (diagnostics != nullptr) *diagnostics = d;
    return output;
}

template <typename Sample>
std::vector<Sample> FinishDecomposed(const Decomposition& decomposition, const Sample* band, int outputTop,
                                     int outputHeight, const Settings& settings, Diagnostics* diagnostics,
                                     const runtime::CancellationToken& token) {
    const auto started = std::chrono::steady_clock::now();
    runtime::throwIfCancelled(token);
    RequireBand(band, decomposition.width, decomposition.height);
    RequireOutputRows(outputTop, outputHeight, decomposition.height);
    return FinishRows(decomposition, band, outputTop, outputHeight, settings, diagnostics, token, started);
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

std::string DecompositionKey(const Settings& settings) {
    const Settings n = NormalizeSettings(settings);
    // Exact values: two settings that round alike may still differ in their radii.
    char text[96];
    std::snprintf(text, sizeof text, "%a|%a|%a", n.samplingScale, n.structureScale, n.haloProtection);
    return text;
}

Decomposition Decompose(const float* band, int width, int bandHeight, const Settings& settings,
                        const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    RequireBand(band, width, bandHeight);
    // The passes' temporaries are band-size planes, freed and made again many times over.
    const runtime::LargeBlockReuse reuse;
    const Settings n = NormalizeSettings(settings);
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bandHeight);
    const Radii r = radiiOf(n);
    Decomposition d;
    d.width = width;
    d.height = bandHeight;
    d.key = DecompositionKey(n);
    Scales p = LuminanceScales(band, pixels, width, bandHeight, r, d.workers, token);
    std::optional<SilhouetteScales> aware = SilhouetteAwareScales(p, width, bandHeight, r, n, d.workers, token);
    d.protection = StarProtection(p, width, bandHeight, r, n, d.workers, token);
    Scales& a = aware ? aware->scales : p;
    d.bases[0] = std::move(a.B0);
    d.bases[1] = std::move(a.B1);
    d.bases[2] = std::move(a.B2);
    d.bases[3] = std::move(a.B3);
    if (aware) d.ground = std::move(aware->ground);
    d.luminance = std::move(p.L);
    return d;
}

std::vector<float> ProcessDecomposed(const Decomposition& decomposition, const float* band, int outputTop,
                                     int outputHeight, const Settings& settings, Diagnostics* diagnostics,
                                     const runtime::CancellationToken& token) {
    return FinishDecomposed(decomposition, band, outputTop, outputHeight, settings, diagnostics, token);
}

std::vector<std::uint8_t> ProcessDecomposedRgb8(const Decomposition& decomposition, const std::uint8_t* band,
                                                int outputTop, int outputHeight, const Settings& settings,
                                                Diagnostics* diagnostics, const runtime::CancellationToken& token) {
    return FinishDecomposed(decomposition, band, outputTop, outputHeight, settings, diagnostics, token);
}

std::vector<float> ProcessRows(const float* band, int width, int bandHeight, int outputTop, int outputHeight,
                               const Settings& settings, Diagnostics* diagnostics,
                               const runtime::CancellationToken& token) {
    const auto started = std::chrono::steady_clock::now();
    runtime::throwIfCancelled(token);
    RequireBand(band, width, bandHeight);
    RequireOutputRows(outputTop, outputHeight, bandHeight);
    const Decomposition decomposition = Decompose(band, width, bandHeight, settings, token);
    return FinishRows(decomposition, band, outputTop, outputHeight, settings, diagnostics, token, started);
}

Decomposition DecomposeRgb8(const std::uint8_t* band, int width, int bandHeight, const Settings& settings,
                            const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    if (band == nullptr) throw std::invalid_argument("Milky Way RGB8 source buffer is required.");
    RequireBand(band, width, bandHeight);
    Plane values(static_cast<std::size_t>(width) * static_cast<std::size_t>(bandHeight) * 3);
    effects::BytesToUnitFloats(band, values.size(), values.data());
    return Decompose(values.data(), width, bandHeight, settings, token);
}

std::vector<std::uint8_t> ProcessRgb8(const std::uint8_t* band, int width, int bandHeight, int outputTop,
                                      int outputHeight, const Settings& settings, Diagnostics* diagnostics,
                                      const runtime::CancellationToken& token) {
    const auto started = std::chrono::steady_clock::now();
    runtime::throwIfCancelled(token);
    if (band == nullptr) throw std::invalid_argument("Milky Way RGB8 source buffer is required.");
    RequireBand(band, width, bandHeight);
    RequireOutputRows(outputTop, outputHeight, bandHeight);
    const Decomposition decomposition = DecomposeRgb8(band, width, bandHeight, settings, token);
    return FinishRows(decomposition, band, outputTop, outputHeight, settings, diagnostics, token, started);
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
