// Profile measurement of prepared stars on the 8-bit source.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/math.h"
#include "starreduction/math.h"
#include "starreduction/row_runner.h"
#include "starreduction/star_reduction.h"

namespace velmora::starreduction {

using detail::luminance;
using detail::S;
using detail::smooth;

Rgb SampleRgb8Bilinear(const std::uint8_t* rgb, std::int32_t width, std::int32_t height, double x,
                       double y) noexcept {
    return detail::sampleRgbBilinear(rgb, width, height, x, y, 255.0);
}

namespace {

double pixelLuminance(const std::uint8_t* rgb, std::int32_t width, std::int32_t i, std::int32_t j) {
    const std::uint8_t* p =
        rgb + (static_cast<std::size_t>(j) * static_cast<std::size_t>(width) + static_cast<std::size_t>(i)) * 3;
    return Clamp01(luminance(p[0] / 255.0, p[1] / 255.0, p[2] / 255.0));
}

double sampleLuminance(const std::uint8_t* rgb, std::int32_t width, std::int32_t height, double x, double y) {
    return Clamp01(luminance(SampleRgb8Bilinear(rgb, width, height, x, y)));
}

// Moves a large or saturated star onto the centroid of its brightest core.
void anchorToSource(PreparedStar& star, const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                    double n) {
    const double a = std::max({star.sigmaX, star.sigmaY, 1.0});
    const double r = std::max(std::min(1.2 * std::max({star.maskMajor, star.maskMinor, a}), 16.0), 3.0);
    const auto left = static_cast<std::int32_t>(std::max(std::floor(star.x - r), 0.0));
    const auto right = static_cast<std::int32_t>(std::min(std::ceil(star.x + r), static_cast<double>(width - 1)));
    const auto top = static_cast<std::int32_t>(std::max(std::floor(star.y - r), 0.0));
    const auto bottom = static_cast<std::int32_t>(std::min(std::ceil(star.y + r), static_cast<double>(height - 1)));
    if (left > right || top > bottom) return;

    double brightest = star.background;
    double bx = 0.0;
    double by = 0.0;
    bool found = false;
    for (std::int32_t j = top; j <= bottom; ++j) {
        for (std::int32_t i = left; i <= right; ++i) {
            const double px = i + 0.5;
            const double py = j + 0.5;
            if (std::hypot(px - star.x, py - star.y) > r) continue;
            const double l = pixelLuminance(rgb, width, i, j);
            if (l > brightest) {
                brightest = l;
                bx = px;
                by = py;
                found = true;
            }
        }
    }
    if (!found) return;
    // A flat top has no single brightest pixel: the first one met lies on its
    // upper rim, which would pull the star's centre towards it. The plateau
    // joined to that pixel (4-connected, at the top level) seeds the core
    // instead; a separate saturated neighbour is another plateau.
    {
        const double level = brightest - 0.5 / 255.0;
        const std::int32_t w = right - left + 1;
        const std::int32_t h = bottom - top + 1;
        std::vector<std::uint8_t> seen(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
        const auto onTop = [&](std::int32_t i, std::int32_t j) {
            if (i < left || i > right || j < top || j > bottom) return false;
            std::uint8_t& mark = seen[static_cast<std::size_t>(j - top) * static_cast<std::size_t>(w) +
                                      static_cast<std::size_t>(i - left)];
            if (mark != 0) return false;
            mark = 1;
            return std::hypot(i + 0.5 - star.x, j + 0.5 - star.y) <= r && pixelLuminance(rgb, width, i, j) >= level;
        };
        std::vector<std::pair<std::int32_t, std::int32_t>> stack;
        const auto firstI = static_cast<std::int32_t>(bx - 0.5);
        const auto firstJ = static_cast<std::int32_t>(by - 0.5);
        if (onTop(firstI, firstJ)) stack.emplace_back(firstI, firstJ);
        double count = 0.0;
        double tx = 0.0;
        double ty = 0.0;
        while (!stack.empty()) {
            const auto [i, j] = stack.back();
            stack.pop_back();
            count += 1.0;
            tx += i + 0.5;
            ty += j + 0.5;
            for (const auto& [di, dj] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
                if (onTop(i + di, j + dj)) stack.emplace_back(i + di, j + dj);
            }
        }
        if (count > 0.0) {
            bx = tx / count;
            by = ty / count;
        }
    }

    const double threshold = star.background + std::max(0.4 * (brightest - star.background), 3.0 * n);
    const double r2 = std::max(std::min(0.82 * a, 10.0), 2.5);
    double weightSum = 0.0;
    double sx = 0.0;
    double sy = 0.0;
    for (std::int32_t j = top; j <= bottom; ++j) {
        for (std::int32_t i = left; i <= right; ++i) {
            const double px = i + 0.5;
            const double py = j + 0.5;
            if (std::hypot(px - star.x, py - star.y) > r || std::hypot(px - bx, py - by) > r2) continue;
            const double excess = std::max(pixelLuminance(rgb, width, i, j) - threshold, 0.0);
            const double w = excess * excess;
            weightSum += w;
            sx += w * px;
            sy += w * py;
        }
    }
    if (!(weightSum > n * n)) return;
    double dx = sx / weightSum - star.x;
    double dy = sy / weightSum - star.y;
    const double limit = std::min(std::max(1.15 * a, 2.0), 0.78 * r);
    const double length = std::hypot(dx, dy);
    if (length > limit && length > 1e-9) {
        dx *= limit / length;
        dy *= limit / length;
    }
    star.x += dx;
    star.y += dy;
}

double median16(std::array<double, 16> values) {
    std::sort(values.begin(), values.end());
    return 0.5 * (values[7] + values[8]);
}

// Luminance on three rings of the star's ellipse, at 0.45, 1.65 and 2.8 times
// its widths, sixteen directions each.
struct EllipseRings {
    double inner = 0.0;  // medians
    double middle = 0.0;
    double outer = 0.0;
    double innerPeak = 0.0;  // the brightest inner sample, or the centre
    int fallingDirections = 0;
    std::array<double, 16> sortedMiddle{};
};

EllipseRings measureEllipseRings(const PreparedStar& star, const std::uint8_t* rgb, std::int32_t width,
                                 std::int32_t height, double n) {
    const double theta = star.orientation * std::numbers::pi / 180.0;
    const double a = std::max(star.sigmaX, 0.65);
    const double b = std::max(star.sigmaY, 0.65);
    std::array<double, 16> inner{};
    std::array<double, 16> middle{};
    std::array<double, 16> outer{};
    EllipseRings rings;
    rings.innerPeak = sampleLuminance(rgb, width, height, star.x, star.y);
    const auto ringPoint = [&](double t, double phi, double& px, double& py) {
        const double u = t * a * std::cos(phi);
        const double v = t * b * std::sin(phi);
        px = star.x + std::cos(theta) * u - std::sin(theta) * v;
        py = star.y + std::sin(theta) * u + std::cos(theta) * v;
    };
    for (int k = 0; k < 16; ++k) {
        const double phi = 2.0 * std::numbers::pi * k / 16.0;
        double px = 0.0;
        double py = 0.0;
        ringPoint(0.45, phi, px, py);
        inner[static_cast<std::size_t>(k)] = sampleLuminance(rgb, width, height, px, py);
        ringPoint(1.65, phi, px, py);
        middle[static_cast<std::size_t>(k)] = sampleLuminance(rgb, width, height, px, py);
        ringPoint(2.8, phi, px, py);
        const Rgb c = SampleRgb8Bilinear(rgb, width, height, px, py);
        outer[static_cast<std::size_t>(k)] = Clamp01(luminance(c));
        rings.innerPeak = std::max(rings.innerPeak, inner[static_cast<std::size_t>(k)]);
        if (inner[static_cast<std::size_t>(k)] - middle[static_cast<std::size_t>(k)] > 0.75 * n) ++rings.fallingDirections;
    }
    rings.inner = median16(inner);
    rings.middle = median16(middle);
    rings.outer = median16(outer);
    rings.sortedMiddle = middle;
    std::sort(rings.sortedMiddle.begin(), rings.sortedMiddle.end());
    return rings;
}

// The sky beneath the star, from two rings just beyond the outer one, where
// even a bright star's wing has faded. The detector's background is a wide box
// mean that the star's own light (and its neighbours') raises: a floor above
// the sky leaves the wing standing as a flat disc, and a colour mixed with star
// light turns the star's measured colour away from the sky's. The darkest of
// the three is the floor.
void measureSkyBeneath(PreparedStar& star, const std::uint8_t* rgb, std::int32_t width, std::int32_t height) {
    const double skyRing = 2.8 * std::max(std::max(star.sigmaX, 0.65), std::max(star.sigmaY, 0.65));
    double fR = 0.0;
    double fG = 0.0;
    double fB = 0.0;
    double skyLuminance = 2.0;
    std::array<double, 32> deviation{};
    std::size_t used = 0;
    for (const double radius : {skyRing + 4.0, skyRing + 8.0}) {
        std::array<double, 16> ringR{};
        std::array<double, 16> ringG{};
        std::array<double, 16> ringB{};
        std::array<double, 16> ringL{};
        for (int k = 0; k < 16; ++k) {
            const double phi = 2.0 * std::numbers::pi * k / 16.0;
            const Rgb c = SampleRgb8Bilinear(rgb, width, height, star.x + radius * std::cos(phi),
                                             star.y + radius * std::sin(phi));
            ringR[static_cast<std::size_t>(k)] = c.r;
            ringG[static_cast<std::size_t>(k)] = c.g;
            ringB[static_cast<std::size_t>(k)] = c.b;
            ringL[static_cast<std::size_t>(k)] = Clamp01(luminance(c));
        }
        const double l = median16(ringL);
        for (const double v : ringL) deviation[used++] = std::abs(v - l);
        if (l < skyLuminance) {
            skyLuminance = l;
            fR = median16(ringR);
            fG = median16(ringG);
            fB = median16(ringB);
        }
    }
    star.background = std::min(star.background, skyLuminance);
    // The sky's own spread, from the deviations of both rings about their
    // medians (a neighbour in a ring is an outlier the median ignores). The
    // frame-wide noise is taken where the sky is busiest; in dark sky it is
    // several times the spread here. A bilinear sample at a random offset
    // keeps about 2/3 of a pixel's noise, hence 1.5.
    std::nth_element(deviation.begin(), deviation.begin() + 16, deviation.end());
    star.skyNoise = 1.5 * 1.4826 * deviation[16];
    const double lb = Clamp01(luminance(fR, fG, fB));
    if (lb > 1e-6) {
        const double k = star.background / lb;
        star.backgroundR = Clamp01(k * fR);
        star.backgroundG = Clamp01(k * fG);
        star.backgroundB = Clamp01(k * fB);
    } else {
        star.backgroundR = star.backgroundG = star.backgroundB = star.background;
    }
}

// Isolation: a star falls off in every direction; an edge or a nebula does
// not. `e` is the star's excess over its middle ring.
double isolationOf(const EllipseRings& rings, double e, double n) {
    const double e1 = Clamp01((std::max(rings.inner - rings.middle, 0.0) / std::max(e, 3.0 * n) - 0.1) / 0.32);
    const double e2 =
        Clamp01(((rings.sortedMiddle[14] - rings.sortedMiddle[1]) / std::max(e, 4.0 * n) - 0.32) / 0.78);
    const double e3 = Clamp01((rings.fallingDirections / 16.0 - 0.44) / 0.32);
    const double e4 = smooth(2.0 * n, 7.0 * n, e);
    return Clamp01(std::sqrt((1.0 - S(e2)) * S(e1)) * S(e3) * e4);
}

double haloOf(const EllipseRings& rings, double background, double e, double n) {
    const double h = std::max(0.55 * rings.outer + 0.45 * rings.middle - background, 0.0);
    const double f1 = Clamp01((h / std::max(e, 4.0 * n) - 0.012) / 0.128);
    const double f2 = smooth(2.0 * n, 8.0 * n, h);
    return Clamp01(std::sqrt(f2 * S(f1)));
}

// A star with too little evidence for a profile: a small default model, invalid.
void markUnmodelled(PreparedStar& star, double s, double e) {
    star.coreRadius = std::max(0.55 * s, 0.55);
    star.moffatBeta = 2.5;
    star.plateauRadius = 0.0;
    star.supportRadius = std::max(1.5 * s, 1.25);
    star.modelAmplitude = e;
    star.modelConfidence = 0.0;
    star.modelResidual = 1.0;
    star.monotonicity = 0.0;
    star.modelValid = false;
}

// The radial profile above the sky on circles around the centre, 0.25 s apart,
// with the spread of each circle's samples; the centre at least `e`.
struct RadialProfile {
    std::array<double, 13> radius{};
    std::array<double, 13> level{};
    std::array<double, 13> spread{};
};

RadialProfile radialProfile(const PreparedStar& star, const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                            double s, double e) {
    RadialProfile profile;
    auto& p = profile.level;
    for (std::size_t j = 0; j < 13; ++j) profile.radius[j] = 0.25 * s * static_cast<double>(j);
    const double v0 = sampleLuminance(rgb, width, height, star.x, star.y);
    p[0] = std::max(v0 - star.background, 0.0);
    for (std::size_t j = 1; j < 13; ++j) {
        std::array<double, 12> ring{};
        for (int k = 0; k < 12; ++k) {
            const double phi = 2.0 * std::numbers::pi * k / 12.0;
            ring[static_cast<std::size_t>(k)] = sampleLuminance(
                rgb, width, height, star.x + profile.radius[j] * std::cos(phi), star.y + profile.radius[j] * std::sin(phi));
        }
        std::sort(ring.begin(), ring.end());
        p[j] = std::max(0.5 * (ring[5] + ring[6]) - star.background, 0.0);
        profile.spread[j] = ring[10] - ring[1];
    }
    p[0] = std::max(e, p[0]);
    return profile;
}

// The flat top of a bright star: the last of the first three circles still at
// 88 % of the peak, at most 0.7 s.
double plateauOf(const RadialProfile& profile, bool bright, double s, double n) {
    const double a0 = profile.level[0];
    double plateau = 0.0;
    if (bright && a0 > 3.0 * n) {
        for (std::size_t j = 1; j <= 3; ++j) {
            if (profile.level[j] >= 0.88 * a0) plateau = profile.radius[j];
        }
        plateau = std::min(plateau, 0.7 * s);
    }
    return plateau;
}

// Where the profile crosses half its peak (or 1.5 noise), by linear
// interpolation between circles; s when it never does.
double halfRadiusOf(const RadialProfile& profile, double s, double n) {
    const auto& p = profile.level;
    const auto& radius = profile.radius;
    const double halfLevel = std::max(0.5 * p[0], 1.5 * n);
    for (std::size_t j = 1; j < 13; ++j) {
        if (p[j] <= halfLevel) {
            return radius[j - 1] +
                   Clamp01((p[j - 1] - halfLevel) / std::max(p[j - 1] - p[j], 0.25 * n)) * (radius[j] - radius[j - 1]);
        }
    }
    return s;
}

struct MoffatFit {
    double error = std::numeric_limits<double>::infinity();
    double alpha = 0.0;
    double beta = 2.5;
    double amplitude = 0.0;
};

// The Moffat profile (beyond the plateau) that fits the radial profile best in
// weighted least squares, over a table of betas and three widths about the one
// that matches the half radius.
MoffatFit fitMoffat(const RadialProfile& profile, double plateau, double halfWidth, double s,
                    const runtime::CancellationToken& token) {
    MoffatFit best;
    best.alpha = std::max(0.55 * s, 0.55);
    best.amplitude = profile.level[0];
    for (const double beta : {1.6, 2.0, 2.5, 3.2, 4.0, 5.0, 6.0}) {
        runtime::throwIfCancelled(token);
        const double alpha0 = std::max(halfWidth / std::sqrt(std::max(std::pow(2.0, 1.0 / beta) - 1.0, 1e-6)), 0.35);
        for (const double factor : {0.78, 1.0, 1.28}) {
            const double alpha = std::max({std::min(factor * alpha0, 1.9 * s), 0.24 * s, 0.35});
            std::array<double, 13> model{};
            std::array<double, 13> weight{};
            double wmp = 0.0;
            double wmm = 0.0;
            double wSum = 0.0;
            for (std::size_t j = 0; j < 13; ++j) {
                const double q = std::max(profile.radius[j] - plateau, 0.0) / alpha;
                model[j] = runtime::math::pow(1.0 + q * q, -std::max(beta, 1.25));
                weight[j] = 1.0 / (1.0 + 0.16 * static_cast<double>(j));
                wmp += weight[j] * model[j] * profile.level[j];
                wmm += weight[j] * model[j] * model[j];
                wSum += weight[j];
            }
            const double amplitude = wmp / std::max(wmm, 1e-12);
            double error = 0.0;
            for (std::size_t j = 0; j < 13; ++j) {
                const double d = profile.level[j] - amplitude * model[j];
                error += weight[j] * d * d;
            }
            error /= std::max(wSum, 1e-12);
            if (error < best.error) {
                best.error = error;
                best.alpha = alpha;
                best.beta = beta;
                best.amplitude = amplitude;
            }
        }
    }
    return best;
}

// The model's confidence from its residual, the profile's monotonicity, the
// spread at the core radius, the isolation and the amplitude; and whether it
// clears the size class's bar.
// The level of a beta 2.5 Moffat profile at its core radius: 2^-2.5.
constexpr double kRoundnessLevel = 0.17677669529663687;

void judgeModel(PreparedStar& star, const RadialProfile& profile, double s, double n) {
    int monotone = 0;
    for (std::size_t j = 0; j < 12; ++j) {
        if (profile.level[j + 1] <= profile.level[j] + 1.25 * n) ++monotone;
    }
    star.monotonicity = monotone / 12.0;
    // Roundness is judged at the core radius and, for a steep flat-topped fit
    // (near-clipped stars) whose core radius lies far out in the faint wing,
    // also where the star still stands well above it: at the level a beta 2.5
    // profile has at its core radius (18 % of the peak). A neighbour's light on
    // one ring passes for asymmetry; an edge or a nebula is uneven on both,
    // so the rounder of the two counts.
    const auto spreadAt = [&](double radius) {
        const double index = std::min(std::round(radius / std::max(0.2 * s, 1e-6)), 12.0);
        return profile.spread[static_cast<std::size_t>(index)];
    };
    const double innerRadius =
        star.coreRadius * std::sqrt(std::max(std::pow(kRoundnessLevel, -1.0 / star.moffatBeta) - 1.0, 0.0));
    const double spread = std::min(spreadAt(star.coreRadius), spreadAt(std::min(star.coreRadius, innerRadius)));
    const double g1 = Clamp01((spread / std::max(star.modelAmplitude, 4.0 * n) - 0.16) / 0.54);
    const double t = Clamp01((star.modelResidual - 0.1) / 0.32);
    const double g3 = S(Clamp01((star.monotonicity - 0.56) / 0.34));
    const double g4 = smooth(3.0 * n, 9.0 * n, star.modelAmplitude);
    star.modelConfidence = Clamp01(std::cbrt(std::max((1.0 - S(t)) * g3 * (1.0 - S(g1)), 0.0)) *
                                   std::sqrt(std::max(star.isolation, 0.02)) * g4);
    if (star.sizeClass == 3) {
        star.modelConfidence = std::max(star.modelConfidence, std::sqrt(g3 * (1.0 - S(g1))) * 0.72 * g4);
    }
    const double validFrom = star.sizeClass == 3 ? 0.1 : star.sizeClass == 2 ? 0.17 : 0.22;
    star.modelValid = star.modelConfidence >= validFrom;
}

// Where the profile falls to the floor, in core radii.
void setSupportRadius(PreparedStar& star, double s, double n) {
    const double floorLevel = std::max(0.006 * star.modelAmplitude, 1.5 * n);
    const double k = star.modelAmplitude <= floorLevel
                         ? 1.0
                         : std::sqrt(std::max(std::pow(star.modelAmplitude / floorLevel, 1.0 / star.moffatBeta) - 1.0, 0.0));
    star.supportRadius = std::max(std::min(k * star.coreRadius + star.plateauRadius, std::min(6.0 * s, 64.0)), 1.25);
}

// The star's colour at its centre above the sky beneath it, as ratios to its luminance.
void measureColour(PreparedStar& star, const std::uint8_t* rgb, std::int32_t width, std::int32_t height) {
    const Rgb c = SampleRgb8Bilinear(rgb, width, height, star.x, star.y);
    const double dr = std::max(c.r - star.backgroundR, 0.0);
    const double dg = std::max(c.g - star.backgroundG, 0.0);
    const double db = std::max(c.b - star.backgroundB, 0.0);
    const double ld = std::max(luminance(dr, dg, db), 1e-6);
    star.colorRatioR = detail::clampTo(dr / ld, 0.0, 4.0);
    star.colorRatioG = detail::clampTo(dg / ld, 0.0, 4.0);
    star.colorRatioB = detail::clampTo(db / ld, 0.0, 4.0);
}

void measureStar(PreparedStar& star, const std::uint8_t* rgb, std::int32_t width, std::int32_t height, double n,
                 const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    if (star.sizeClass == 2 || star.sizeClass == 3) anchorToSource(star, rgb, width, height, n);
    const EllipseRings rings = measureEllipseRings(star, rgb, width, height, n);
    measureSkyBeneath(star, rgb, width, height);
    const double e = std::max(rings.innerPeak - rings.middle, 0.0);
    star.isolation = isolationOf(rings, e, n);
    star.halo = haloOf(rings, star.background, e, n);

    const double s = std::sqrt(std::max(star.sigmaX * star.sigmaY, 0.64));
    const bool bright = star.sizeClass == 2 || star.sizeClass == 3;
    const double evidence = star.sizeClass == 3 ? 0.025 : star.sizeClass == 2 ? 0.06 : 0.08;
    const double amplitudeFactor = bright ? 2.0 : 2.75;
    if (star.isolation < evidence || e < amplitudeFactor * n) {
        markUnmodelled(star, s, e);
        return;
    }

    const RadialProfile profile = radialProfile(star, rgb, width, height, s, e);
    const double plateau = plateauOf(profile, bright, s, n);
    const MoffatFit fit = fitMoffat(profile, plateau, halfRadiusOf(profile, s, n) - plateau, s, token);
    star.coreRadius = fit.alpha;
    star.moffatBeta = fit.beta;
    star.plateauRadius = plateau;
    star.modelAmplitude = Clamp01(fit.amplitude);
    star.modelResidual = std::sqrt(std::max(fit.error, 0.0)) / std::max(star.modelAmplitude, 3.0 * n);
    judgeModel(star, profile, s, n);
    setSupportRadius(star, s, n);
    measureColour(star, rgb, width, height);
}

// Two halves of one saturated star, split by the detector, are both anchored
// onto its plateau: one star measured twice, which the pixel pass would
// reduce twice. Of saturated stars within a pixel of each other the most
// confident stays valid (the first of equals).
void dropTwins(std::vector<PreparedStar>& stars) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < stars.size(); ++i) {
        if (stars[i].sizeClass == 3 && stars[i].modelValid) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return stars[a].modelConfidence > stars[b].modelConfidence ||
               (stars[a].modelConfidence == stars[b].modelConfidence && a < b);
    });
    for (std::size_t k = 0; k < order.size(); ++k) {
        const PreparedStar& kept = stars[order[k]];
        if (!kept.modelValid) continue;
        for (std::size_t m = k + 1; m < order.size(); ++m) {
            PreparedStar& other = stars[order[m]];
            if (other.modelValid && std::hypot(other.x - kept.x, other.y - kept.y) <= 1.0) {
                other.modelValid = false;
                other.modelConfidence = 0.0;
            }
        }
    }
}

}  // namespace

void MeasureStarProfiles(std::vector<PreparedStar>& stars, const std::uint8_t* rgb, std::int32_t width,
                         std::int32_t height, double noise, const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    if (rgb == nullptr || width < 2 || height < 2) return;
    if (stars.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::runtime_error("Star Reduction catalog exceeds the supported range.");
    }
    const double n = noise >= 0.35 / 255.0 ? noise : 0.35 / 255.0;  // NaN takes the floor
    const auto count = static_cast<std::int32_t>(stars.size());
    const std::uint64_t work = std::min<std::uint64_t>(128 * static_cast<std::uint64_t>(count), 1179648);
    parallelForRows(count, work, [&](std::int32_t begin, std::int32_t end) {
        for (std::int32_t i = begin; i < end; ++i) {
            measureStar(stars[static_cast<std::size_t>(i)], rgb, width, height, n, token);
        }
    });
    dropTwins(stars);
}

}  // namespace velmora::starreduction
