// Claim raster, row-parallel pixel pass and diagnostics.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/pixel_vector.h"
#include "runtime/math.h"
#include "starreduction/math.h"
#include "starreduction/row_runner.h"
#include "starreduction/star_reduction.h"

namespace velmora::starreduction {

using detail::luminance;
using detail::S;
using detail::smooth;

Rgb SampleFloat3Bilinear(const float* source, std::int32_t width, std::int32_t height, double x, double y) noexcept {
    return detail::sampleRgbBilinear(source, width, height, x, y, 1.0);
}

void OfferClaim(ClaimPair& pair, const StarClaim& claim) noexcept {
    if (!(claim.candidate > pair.secondary.candidate)) return;
    if (claim.candidate > pair.primary.candidate) {
        pair.secondary = pair.primary;
        pair.primary = claim;
    } else {
        pair.secondary = claim;
    }
}

double ModeledDelta(const ClaimPair& pair) noexcept {
    return pair.primary.ownership * (1.0 - pair.primary.ratio) + pair.secondary.ownership * (1.0 - pair.secondary.ratio);
}

namespace {

double moffat(double d, double plateau, double core, double beta) {
    const double q = std::max(d - std::max(plateau, 0.0), 0.0) / std::max(core, 0.35);
    return runtime::math::pow(1.0 + q * q, -detail::clampTo(beta, 1.25, 8.0));
}

// What one star's profile says at document distance d.
struct ProfileSample {
    double gate = 0.0;     // support fade, 0 outside the star
    double profile = 0.0;  // P, 1 at the centre
    double mask = 0.0;     // m, the profile mask; 0 where the star is below the noise
};

ProfileSample profileAt(const ReductionStarParameters& star, double d) {
    ProfileSample out;
    out.gate = 1.0 - smooth(std::max(star.supportRadius - star.supportSoftness, 0.0),
                            star.supportRadius + star.supportSoftness, d);
    if (!(out.gate > 0.0)) return out;
    out.profile = moffat(d, star.plateauRadius, star.coreRadius, star.moffatBeta);
    const double signal = out.profile * star.modelAmplitude;
    out.mask = std::sqrt(out.profile) * smooth(1.25 * star.noise, 4.5 * star.noise, signal) * out.gate;
    return out;
}

double haloGate(const ReductionStarParameters& star, double d, double haloProtection) {
    const double hg = smooth(std::max(0.48 * star.supportRadius, 1.5 * star.coreRadius), star.supportRadius, d);
    return 1.0 - hg * haloProtection / 100.0 * star.halo * 0.65;
}

double contractedRatio(const ReductionStarParameters& star, double d, double profile, bool correctStarProfiles) {
    double ratio = 1.0;
    if (profile > 1e-8) {
        const double contracted = moffat(d, star.contractionScale * star.plateauRadius,
                                         star.contractionScale * star.coreRadius, star.moffatBeta);
        ratio = Clamp01(contracted * (1.0 - star.coreReduction) / profile);
    }
    return correctStarProfiles ? ratio : std::sqrt(ratio);
}

// The contraction as the star stands in the picture: its own light 1/scale
// further out along the same ray, over its light here. A stretched star falls
// off more steeply at its visible edge than any fitted Moffat wing, so the
// model's ratio alone leaves that edge where it was. The smaller of the two
// ratios counts, so a star is never reduced less than its model asks; it
// counts as far as the star's support still holds at the farther point, so
// the mask's fade is never outrun (a deeper cut inside a fading mask leaves a
// rim). Where the star hardly stands above its background, the ratio of two
// noisy samples says nothing and the model's stays.
double ownLightRatio(const ReductionStarParameters& star, const float* source, std::int32_t width,
                     std::int32_t height, double sx, double sy, double left, double top, double here, double dx,
                     double dy, double d, double modelRatio, bool correctStarProfiles) {
    const double scale = std::max(star.contractionScale, 0.05);
    const double reach = 1.0 - smooth(std::max(star.supportRadius - star.supportSoftness, 0.0),
                                      star.supportRadius + star.supportSoftness, d / scale);
    const double excessHere = here - star.background;
    if (!(reach > 0.0) || !(excessHere > 2.0 * star.noise)) return modelRatio;
    const Rgb there = SampleFloat3Bilinear(source, width, height, (star.x + dx / scale - left) * sx - 0.5,
                                           (star.y + dy / scale - top) * sy - 0.5);
    const double excessThere = std::max(Clamp01(luminance(there)) - star.background, 0.0);
    double own = Clamp01(excessThere * (1.0 - star.coreReduction) / excessHere);
    if (!correctStarProfiles) own = std::sqrt(own);
    return modelRatio + (std::min(own, modelRatio) - modelRatio) * reach;
}

double clampedLuminance(const float* source, std::size_t k) {
    return Clamp01(luminance(source[k * 3], source[k * 3 + 1], source[k * 3 + 2]));
}

// Candidate and ownership of a claim whose profile mask is above 1e-7.
void claimStrength(const ReductionStarParameters& star, const ProfileSample& p, double d, double haloProtection,
                   StarClaim& claim) {
    const double h = haloGate(star, d, haloProtection);
    claim.candidate = h * p.mask * star.reductionWeight * star.haloFactor;
    claim.ownership =
        std::max(p.profile * star.modelAmplitude * p.gate * h * star.reductionWeight * star.haloFactor, 1e-9);
}

std::uint32_t packColour(double r, double g, double b) {
    const auto q = [](double v) { return static_cast<std::uint32_t>(std::lround(Clamp01(v) * 1023.0)); };
    return q(r) | (q(g) << 10) | (q(b) << 20);
}

double unpackChannel(std::uint32_t word, int c) {
    return static_cast<double>((word >> (10 * c)) & 1023U) / 1023.0;
}

// Per-pixel state of a band of rows [top, top + rows) of the whole width.
// A pass works band by band, so a large image never holds a full-size copy
// of each plane: faulting those fresh pages in cost more than the reduction.
// Planes are read and written only at the pixel a step works on, so a pixel
// reaches the same values whichever band holds it.
struct Planes {
    template <typename T>
    using Plane = std::vector<T, imaging::DefaultInitAllocator<T>>;

    Planes(std::int32_t width, std::int32_t rows) : width_(static_cast<std::size_t>(width)) {
        const std::size_t n = width_ * static_cast<std::size_t>(rows);
        for (Plane<float>* p :
             {&primaryCandidate, &secondaryCandidate, &primaryOwnership, &secondaryOwnership, &primaryRatio,
              &secondaryRatio, &floor, &floorNoise, &ringFloor, &ringWeight, &starMask}) {
            p->resize(n);
        }
        backgroundColour.resize(n);
        maskClass.resize(n);
    }

    // Starts the band at row `first`, `rows` rows, at the resting values.
    void reset(std::int32_t first, std::int32_t rows) {
        top = first;
        const auto last = static_cast<std::ptrdiff_t>(width_ * static_cast<std::size_t>(rows));
        for (Plane<float>* p : {&primaryCandidate, &secondaryCandidate, &primaryOwnership, &secondaryOwnership, &floor,
                                &floorNoise, &ringFloor, &ringWeight, &starMask}) {
            std::fill(p->begin(), p->begin() + last, 0.0F);
        }
        for (Plane<float>* p : {&primaryRatio, &secondaryRatio}) std::fill(p->begin(), p->begin() + last, 1.0F);
        std::fill(backgroundColour.begin(), backgroundColour.begin() + last, 0U);
        std::fill(maskClass.begin(), maskClass.begin() + last, std::uint8_t{0});
    }

    // The index of image pixel (i, j), j inside the band.
    std::size_t at(std::int32_t i, std::int32_t j) const noexcept {
        return static_cast<std::size_t>(j - top) * width_ + static_cast<std::size_t>(i);
    }

    std::int32_t top = 0;
    Plane<float> primaryCandidate;
    Plane<float> secondaryCandidate;
    Plane<float> primaryOwnership;
    Plane<float> secondaryOwnership;
    Plane<float> primaryRatio;
    Plane<float> secondaryRatio;
    Plane<float> floor;
    Plane<float> floorNoise;
    Plane<float> ringFloor;
    Plane<float> ringWeight;
    Plane<std::uint32_t> backgroundColour;
    Plane<float> starMask;
    Plane<std::uint8_t> maskClass;

private:
    std::size_t width_;
};

// Where the image sits in the document.
struct Frame {
    std::int32_t width;
    std::int32_t height;
    double left;
    double top;
    double right;
    double bottom;
    double sx;
    double sy;
};

// The background of the strongest claim: outside the core of a large star the
// floor follows the darker of two samples further out, so that reducing the
// star never digs a ring darker than the sky beyond it.
struct ClaimBackground {
    double r;
    double g;
    double b;
    double ringFloor;
    double ringWeight;
};

bool hasRingGuard(const ReductionStarParameters& star) noexcept { return star.sizeClass == 2 || star.sizeClass == 3; }

// Document pixels between the two samples of the dark-ring guard.
double ringGuardStep(const ReductionStarParameters& star) noexcept { return std::max(0.35 * star.coreRadius, 0.75); }

ClaimBackground claimBackground(const ReductionStarParameters& star, const float* source, const Frame& f,
                                std::int32_t i, std::int32_t j, double dx, double dy, double d,
                                double haloProtection) {
    ClaimBackground out{star.backgroundR, star.backgroundG, star.backgroundB, star.background, 0.0};
    if (!(hasRingGuard(star) && d > 0.45 * star.coreRadius)) return out;
    const double step = ringGuardStep(star);
    const double ux = dx / std::max(d, 1e-6);
    const double uy = dy / std::max(d, 1e-6);
    const Rgb near = SampleFloat3Bilinear(source, f.width, f.height, i + ux * step * f.sx, j + uy * step * f.sy);
    const Rgb far =
        SampleFloat3Bilinear(source, f.width, f.height, i + 2.0 * ux * step * f.sx, j + 2.0 * uy * step * f.sy);
    const double ln = Clamp01(luminance(near));
    const double lf = Clamp01(luminance(far));
    const double lo = std::min(ln, lf);
    const Rgb texture = lf < ln ? far : near;
    out.ringFloor = std::max(lo - 0.35 * star.noise, star.background);
    out.ringWeight = (0.65 + 0.35 * haloProtection / 100.0) *
                     S(Clamp01((d / std::max(star.coreRadius, 0.35) - 0.55) / 0.7));
    const auto guard = [&](double c, double t) { return Clamp01(c + (Clamp01(t + out.ringFloor - lo) - c) * out.ringWeight); };
    out.r = guard(out.r, texture.r);
    out.g = guard(out.g, texture.g);
    out.b = guard(out.b, texture.b);
    return out;
}

// Whether the star's reach meets the document region at all.
bool reachesRegion(const ReductionStarParameters& star, const Frame& f) noexcept {
    const double reach = star.supportRadius + star.supportSoftness;
    return !(star.x + reach < f.left || star.x - reach >= f.right || star.y + reach < f.top ||
             star.y - reach >= f.bottom);
}

// Lets one star claim the pixels of its window inside the planes' band of
// rows [bandTop, bandEnd); the star must reach the region.
void rasterStar(const ReductionStarParameters& star, const float* source, const Frame& f, const Settings& s,
                Planes& planes, std::int32_t bandTop, std::int32_t bandEnd) {
    const double reach = star.supportRadius + star.supportSoftness;
    const double px = (star.x - f.left) * f.sx;
    const double py = (star.y - f.top) * f.sy;
    const double kx = std::ceil(reach * f.sx + 1.0);
    const double ky = std::ceil(reach * f.sy + 1.0);
    // Bounds in double first, so a far-off window never overflows an integer.
    const double top = std::max(std::floor(py) - ky, static_cast<double>(bandTop));
    const double bottom =
        std::min(std::ceil(py) + ky, std::min(static_cast<double>(f.height), static_cast<double>(bandEnd)) - 1.0);
    if (!(top <= bottom)) return;
    const auto col0 = static_cast<std::int32_t>(std::max(std::floor(px) - kx, 0.0));
    const auto col1 = static_cast<std::int32_t>(std::min(std::ceil(px) + kx, static_cast<double>(f.width - 1)));
    const auto row0 = static_cast<std::int32_t>(top);
    const auto row1 = static_cast<std::int32_t>(bottom);

    for (std::int32_t j = row0; j <= row1; ++j) {
        const double docY = f.top + (j + 0.5) / f.sy;
        for (std::int32_t i = col0; i <= col1; ++i) {
            const double docX = f.left + (i + 0.5) / f.sx;
            const double dx = docX - star.x;
            const double dy = docY - star.y;
            const double d = std::sqrt(dx * dx + dy * dy);
            const ProfileSample p = profileAt(star, d);
            if (!(p.gate > 0.0) || !(p.mask > 1e-7)) continue;

            const std::size_t k = static_cast<std::size_t>(j) * static_cast<std::size_t>(f.width) +
                                  static_cast<std::size_t>(i);
            const std::size_t q = planes.at(i, j);
            const double absoluteMask = Clamp01(p.mask * star.maskConfidence);
            if (absoluteMask > planes.starMask[q]) {
                planes.starMask[q] = static_cast<float>(absoluteMask);
                planes.maskClass[q] = static_cast<std::uint8_t>(std::min<std::uint32_t>(star.sizeClass, 254) + 1);
            }

            StarClaim claim;
            claimStrength(star, p, d, s.haloProtection, claim);
            if (!(claim.candidate > planes.secondaryCandidate[q])) continue;
            claim.ratio = ownLightRatio(star, source, f.width, f.height, f.sx, f.sy, f.left, f.top,
                                        clampedLuminance(source, k), dx, dy, d,
                                        contractedRatio(star, d, p.profile, s.correctStarProfiles),
                                        s.correctStarProfiles);
            if (!(claim.candidate > planes.primaryCandidate[q])) {
                planes.secondaryCandidate[q] = static_cast<float>(claim.candidate);
                planes.secondaryOwnership[q] = static_cast<float>(claim.ownership);
                planes.secondaryRatio[q] = static_cast<float>(claim.ratio);
                continue;
            }
            planes.secondaryCandidate[q] = planes.primaryCandidate[q];
            planes.secondaryOwnership[q] = planes.primaryOwnership[q];
            planes.secondaryRatio[q] = planes.primaryRatio[q];
            planes.primaryCandidate[q] = static_cast<float>(claim.candidate);
            planes.primaryOwnership[q] = static_cast<float>(claim.ownership);
            planes.primaryRatio[q] = static_cast<float>(claim.ratio);
            const ClaimBackground bg = claimBackground(star, source, f, i, j, dx, dy, d, s.haloProtection);
            planes.floor[q] = static_cast<float>(Clamp01(star.background));
            planes.floorNoise[q] = static_cast<float>(star.floorNoise);
            planes.backgroundColour[q] = packColour(bg.r, bg.g, bg.b);
            planes.ringFloor[q] = static_cast<float>(bg.ringFloor);
            planes.ringWeight[q] = static_cast<float>(bg.ringWeight);
        }
    }
}

struct PassTotals {
    double maskSum = 0.0;
    double deltaSum = 0.0;
    double deltaMax = 0.0;
    std::uint64_t affected = 0;
};

const double kClassColours[4][3] = {
    {0.18, 0.55, 1.0}, {0.2, 0.85, 0.3}, {1.0, 0.68, 0.1}, {1.0, 0.18, 0.14}};

// A large or saturated star dims by its own light: the share of what the
// pixel holds above the claim's background colour, per channel, that takes
// `remove` of luminance away. Scaling the whole pixel instead, sky and star
// alike, turned a white star's reduced halo on a coloured sky into a grey
// disc. The share never passes 1, so the pixel never sinks below that
// background colour, the floor the neutral dimming had too.
double starShare(const double v[3], const double b[3], double remove) {
    const double light = luminance(std::max(v[0] - b[0], 0.0), std::max(v[1] - b[1], 0.0), std::max(v[2] - b[2], 0.0));
    if (!(remove > 0.0)) return 0.0;
    return light > 1e-7 ? Clamp01(remove / light) : 0.0;
}

// Reduces the rows [begin, end), all inside the planes' band, into `output`:
// the band's rows, a copy of the source's on entry.
void reducePixelRows(const float* source, float* output, const Frame& f, const Planes& planes, const Settings& s,
                     double noise, std::int32_t begin, std::int32_t end, PassTotals& totals) {
    const double n = noise >= 0.25 / 255.0 ? noise : 0.25 / 255.0;
    const auto width = static_cast<std::size_t>(f.width);
    for (std::int32_t j = begin; j < end; ++j) {
        for (std::int32_t i = 0; i < f.width; ++i) {
            const std::size_t k = static_cast<std::size_t>(j) * width + static_cast<std::size_t>(i);
            const std::size_t q = planes.at(i, j);
            float* out = output + q * 3;
            if (s.debugView == 1) {
                const auto m = static_cast<float>(Clamp01(planes.starMask[q]));
                out[0] = out[1] = out[2] = m;
                continue;
            }
            if (s.debugView == 2) {
                const std::uint8_t cls = planes.maskClass[q];
                if (cls == 0) {
                    for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(out[c] * 0.18);
                    continue;
                }
                const double* colour = kClassColours[cls >= 1 && cls <= 4 ? cls - 1 : 0];
                const double alpha = Clamp01(0.35 + 0.65 * planes.starMask[q]);
                for (int c = 0; c < 3; ++c) out[c] = static_cast<float>((1.0 - alpha) * out[c] + alpha * colour[c]);
                continue;
            }
            const bool deltaView = s.debugView == 3;
            if (!(planes.primaryCandidate[q] > 1e-6)) {
                if (deltaView) out[0] = out[1] = out[2] = 0.0F;
                continue;
            }

            const double l = clampedLuminance(source, k);
            const double floorL = planes.floor[q];
            const std::uint8_t cls = planes.maskClass[q];
            const bool bright = cls == 3 || cls == 4;
            double textureResidual = 0.0;
            if (bright) {
                const std::int32_t il = std::max(i - 1, 0);
                const std::int32_t ir = std::min(i + 1, f.width - 1);
                const std::int32_t ju = std::max(j - 1, 0);
                const std::int32_t jd = std::min(j + 1, f.height - 1);
                const auto at = [&](std::int32_t x, std::int32_t y) {
                    return clampedLuminance(source, static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x));
                };
                const double mean = 0.25 * (at(il, j) + at(ir, j) + at(i, ju) + at(i, jd));
                textureResidual = detail::clampTo((l - mean) * 0.5, -1.5 * n, 1.5 * n);
            }

            ClaimPair pair;
            pair.primary = StarClaim{planes.primaryCandidate[q], planes.primaryOwnership[q], planes.primaryRatio[q]};
            pair.secondary =
                StarClaim{planes.secondaryCandidate[q], planes.secondaryOwnership[q], planes.secondaryRatio[q]};
            const double modeled = ModeledDelta(pair);
            const double floorNoise = planes.floorNoise[q] > 0.0F ? planes.floorNoise[q] : n;
            const double protectedFloor = Clamp01(floorL + 1.5 * floorNoise * s.backgroundProtection / 100.0);
            const double protectedDelta = std::min(std::max(modeled, 0.0), std::max(l - protectedFloor, 0.0));
            double target = std::max(std::min(l - protectedDelta, l), std::min(l, floorL));
            const double guard = std::min(std::max(static_cast<double>(planes.ringFloor[q]), floorL), l);
            if (guard > target) target += Clamp01(planes.ringWeight[q]) * (guard - target);

            const double residualScale = l - floorL > 1e-7 ? Clamp01(std::max(target - floorL, 0.0) / (l - floorL)) : 1.0;
            const double restoration = textureResidual * (1.0 - residualScale);
            double v[3];
            double b[3];
            for (int c = 0; c < 3; ++c) {
                v[c] = Clamp01(source[k * 3 + static_cast<std::size_t>(c)]);
                b[c] = unpackChannel(planes.backgroundColour[q], c);
            }
            const double share = bright ? starShare(v, b, l - target) : 0.0;
            double delta = 0.0;
            double reduced[3];
            for (int c = 0; c < 3; ++c) {
                double o = bright ? v[c] - std::max(v[c] - b[c], 0.0) * share + restoration
                                  : b[c] + (v[c] - b[c]) * residualScale + restoration;
                o = std::min(std::max(o, 0.0), v[c]);  // only ever darkens
                reduced[c] = o;
                delta = std::max(delta, std::abs(o - v[c]));
            }
            if (deltaView) {
                const double e = Clamp01(8.0 * delta);
                out[0] = static_cast<float>(e);
                out[1] = static_cast<float>(0.72 * e);
                out[2] = static_cast<float>(0.18 * e);
            } else {
                for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(Clamp01(reduced[c]));
            }
            totals.maskSum += planes.primaryCandidate[q];
            totals.deltaSum += delta;
            totals.deltaMax = std::max(totals.deltaMax, delta);
            if (delta > 1e-8) ++totals.affected;
        }
    }
}

// Pixels of a worker's band of planes: a few megabytes that stay in use.
constexpr std::size_t kBandPixels = std::size_t{1} << 18;

// Takes the reduced rows [top, bottom) of the image, as RGB floats; called
// from the workers, each with its own rows.
using RowSink = std::function<void(std::int32_t top, std::int32_t bottom, const float* rows)>;

// What every band of one pass reads.
struct BandPass {
    const float* source;
    const Frame& f;
    const Settings& s;
    const std::vector<const ReductionStarParameters*>& stars;  // in the order their claims are laid down
    double noise;
    const runtime::CancellationToken& token;
    const RowSink& sink;
};

// Lays down the claims and reduces the rows [begin, end) one band at a time,
// into `totals`, handing each band's rows to the sink.
void reduceRowsInBands(const BandPass& pass, std::int32_t begin, std::int32_t end, PassTotals& totals) {
    const Frame& f = pass.f;
    const auto width = static_cast<std::size_t>(f.width);
    const std::size_t span = static_cast<std::size_t>(end - begin);
    const auto bandRows =
        static_cast<std::int32_t>(std::clamp<std::size_t>(kBandPixels / width, 1, std::max<std::size_t>(span, 1)));
    Planes planes(f.width, bandRows);
    imaging::PixelVector rows(width * 3 * static_cast<std::size_t>(bandRows));
    for (std::int32_t top = begin; top < end; top += std::min(bandRows, end - top)) {
        runtime::throwIfCancelled(pass.token);
        const std::int32_t bottom = top + std::min(bandRows, end - top);
        planes.reset(top, bottom - top);
        for (const ReductionStarParameters* star : pass.stars) {
            rasterStar(*star, pass.source, f, pass.s, planes, top, bottom);
        }
        const float* first = pass.source + static_cast<std::size_t>(top) * width * 3;
        std::copy(first, first + static_cast<std::size_t>(bottom - top) * width * 3, rows.begin());
        reducePixelRows(pass.source, rows.data(), f, planes, pass.s, pass.noise, top, bottom, totals);
        pass.sink(top, bottom, rows.data());
    }
}

// All rows of the pass on the row runner's workers; answers the worker count.
std::uint64_t reduceAllRows(const BandPass& pass, PassTotals& totals) {
    std::mutex totalsMutex;
    const auto pixels = static_cast<std::uint64_t>(pass.f.width) * static_cast<std::uint64_t>(pass.f.height);
    return parallelForRows(pass.f.height, pixels, [&](std::int32_t begin, std::int32_t end) {
        PassTotals local;
        reduceRowsInBands(pass, begin, end, local);
        const std::lock_guard<std::mutex> lock(totalsMutex);
        totals.maskSum += local.maskSum;
        totals.deltaSum += local.deltaSum;
        totals.deltaMax = std::max(totals.deltaMax, local.deltaMax);
        totals.affected += local.affected;
    });
}

void report(const ProgressCallback& progress, double fraction) {
    if (progress) progress(fraction);
}

}  // namespace

std::int32_t ContextRows(const std::vector<ReductionStarParameters>& records) noexcept {
    double farthest = 0.0;
    for (const ReductionStarParameters& star : records) {
        if (hasRingGuard(star)) farthest = std::max(farthest, 2.0 * ringGuardStep(star));
        // The contracted sample lies within the star's reach, up to reach x (1 - scale) beyond the pixel.
        const double reach = star.supportRadius + star.supportSoftness;
        farthest = std::max(farthest, reach * (1.0 - Clamp01(star.contractionScale)));
    }
    // The bilinear cell reaches one row past the farther sample; the texture
    // residual reads one neighbour. A NaN radius cannot reach a cast.
    const double rows = std::ceil(std::min(farthest, 1e6)) + 1.0;
    return std::max(static_cast<std::int32_t>(rows), 1);
}

std::vector<KeptStar> KeptSaturatedStars(const std::vector<PreparedStar>& stars,
                                         const std::vector<ReductionStarParameters>& records, const Settings& settings,
                                         double noise, std::int32_t regionLeft, std::int32_t regionTop,
                                         std::int32_t regionRight, std::int32_t regionBottom) {
    std::vector<KeptStar> out;
    for (const PreparedStar& star : stars) {
        if (star.sizeClass != 3 || star.x < regionLeft || star.x >= regionRight || star.y < regionTop ||
            star.y >= regionBottom) {
            continue;
        }
        const char* reason = ReductionSkipReason(star, settings, noise);
        if (reason == nullptr) continue;
        // A piece left next to a consolidated record lies within its core.
        const bool piece = std::any_of(records.begin(), records.end(), [&](const ReductionStarParameters& r) {
            return r.sizeClass == 3 && std::hypot(r.x - star.x, r.y - star.y) < r.plateauRadius + r.coreRadius;
        });
        if (!piece) out.push_back({star.x, star.y, reason});
    }
    return out;
}

StarClaim ClaimAtDistance(const ReductionStarParameters& star, double d, const Settings& settings) noexcept {
    StarClaim claim;
    const ProfileSample p = profileAt(star, d);
    if (!(p.gate > 0.0) || !(p.mask > 1e-7)) return claim;
    claimStrength(star, p, d, settings.haloProtection, claim);
    claim.ratio = contractedRatio(star, d, p.profile, settings.correctStarProfiles);
    return claim;
}

namespace {

// One pass's arguments, as the public entries take them.
struct PassArguments {
    const float* source;
    std::int32_t width;
    std::int32_t height;
    std::int32_t regionLeft;
    std::int32_t regionTop;
    std::int32_t regionRight;
    std::int32_t regionBottom;
    const stardetection::DetectionResult& detection;
    const Settings& settings;
    Diagnostics* diagnostics;
    const ProgressCallback& progress;
    const std::vector<PreparedStar>* prepared;
    const runtime::CancellationToken& token;
};

void requireRegion(const PassArguments& a) {
    if (a.regionRight <= a.regionLeft || a.regionBottom <= a.regionTop) {
        throw std::invalid_argument("Star Reduction document region is invalid.");
    }
}

// The pass over checked arguments: the reduced rows go to `sink`, band by band.
void runPass(const PassArguments& a, const RowSink& sink) {
    const auto start = std::chrono::steady_clock::now();
    const Settings s = NormalizeSettings(a.settings);
    const std::size_t pixels = static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height);
    Frame f{};
    f.width = a.width;
    f.height = a.height;
    f.left = a.regionLeft;
    f.top = a.regionTop;
    f.right = a.regionRight;
    f.bottom = a.regionBottom;
    f.sx = static_cast<double>(a.width) / (static_cast<double>(a.regionRight) - a.regionLeft);
    f.sy = static_cast<double>(a.height) / (static_cast<double>(a.regionBottom) - a.regionTop);
    report(a.progress, 0.03);

    // Stars handed in were prepared elsewhere: no preparation time here.
    std::vector<PreparedStar> own;
    const std::vector<PreparedStar>* prepared = a.prepared;
    const double preparedAtMs = detail::elapsedMs(start);
    double preparationMs = 0.0;
    if (prepared == nullptr) {
        own = PrepareStars(a.detection, s.confidenceThreshold / 100.0, s.correctStarProfiles, a.token);
        prepared = &own;
        preparationMs = detail::elapsedMs(start);
    }

    const std::vector<ReductionStarParameters> records = BuildReductionStars(a.detection, s, *prepared, a.token);
    std::vector<const ReductionStarParameters*> reaching;
    for (const ReductionStarParameters& star : records) {
        if (reachesRegion(star, f)) reaching.push_back(&star);
    }
    // The claims are laid down band by band in the pass below, so their time counts as the blend's.
    const double rasterEndMs = detail::elapsedMs(start);
    report(a.progress, 0.28);
    report(a.progress, 0.48);

    PassTotals totals;
    const std::uint64_t workers =
        reduceAllRows(BandPass{a.source, f, s, reaching, a.detection.estimatedNoise, a.token, sink}, totals);
    report(a.progress, 0.96);

    if (a.diagnostics != nullptr) {
        const double elapsed = detail::elapsedMs(start);
        Diagnostics& d = *a.diagnostics;
        d.inputPixelCount = pixels;
        d.affectedPixelCount = totals.affected;
        d.selectedStarCount = reaching.size();
        d.workerCount = workers;
        d.meanMaskWeight = totals.maskSum / static_cast<double>(pixels);
        d.meanAbsoluteDelta = totals.deltaSum / static_cast<double>(pixels);
        d.maximumAbsoluteDelta = totals.deltaMax;
        d.catalogPreparationMs = preparationMs;
        d.maskRasterMs = rasterEndMs - std::max(preparationMs, preparedAtMs);
        d.neighborhoodMs = 0.0;
        d.blendMs = elapsed - rasterEndMs;
        d.elapsedMs = elapsed;
        d.keptSaturatedStars = KeptSaturatedStars(*prepared, records, s, a.detection.estimatedNoise, a.regionLeft,
                                                  a.regionTop, a.regionRight, a.regionBottom);
    }
    report(a.progress, 1.0);
}

}  // namespace

std::vector<float> ProcessFloat3(const float* source, std::int32_t width, std::int32_t height, std::int32_t regionLeft,
                                 std::int32_t regionTop, std::int32_t regionRight, std::int32_t regionBottom,
                                 const stardetection::DetectionResult& detection, const Settings& settings,
                                 Diagnostics* diagnostics, const ProgressCallback& progress,
                                 const std::vector<PreparedStar>* prepared, const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    if (source == nullptr || width < 1 || height < 1) {
        throw std::invalid_argument("Star Reduction source pixels and dimensions are required.");
    }
    const PassArguments arguments{source,    width,    height,      regionLeft, regionTop, regionRight, regionBottom,
                                  detection, settings, diagnostics, progress,   prepared,  token};
    requireRegion(arguments);
    const std::size_t rowSamples = static_cast<std::size_t>(width) * 3;
    std::vector<float> output(rowSamples * static_cast<std::size_t>(height));
    runPass(arguments, [&](std::int32_t top, std::int32_t bottom, const float* rows) {
        std::copy(rows, rows + static_cast<std::size_t>(bottom - top) * rowSamples,
                  output.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(top) * rowSamples));
    });
    return output;
}

imaging::PixelVector UnitFloats(const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                                const runtime::CancellationToken& token) {
    const std::size_t rowSamples = static_cast<std::size_t>(std::max(width, 0)) * 3;
    const auto rows = std::max(height, 0);
    imaging::PixelVector values(rowSamples * static_cast<std::size_t>(rows));
    parallelForRows(rows, values.size() / 3, [&](std::int32_t begin, std::int32_t end) {
        runtime::throwIfCancelled(token);
        const std::size_t last = static_cast<std::size_t>(end) * rowSamples;
        for (std::size_t i = static_cast<std::size_t>(begin) * rowSamples; i < last; ++i)
            values[i] = static_cast<float>(rgb[i] / 255.0);
    });
    return values;
}

std::vector<std::uint8_t> ProcessUnitRgb8(const UnitImage& image, const DocumentRegion& region,
                                          const stardetection::DetectionResult& detection, const Settings& settings,
                                          Diagnostics* diagnostics, const std::vector<PreparedStar>* prepared,
                                          const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    if (image.values == nullptr || image.width < 1 || image.height < 1) {
        throw std::invalid_argument("Star Reduction source pixels and dimensions are required.");
    }
    const ProgressCallback noProgress;
    const PassArguments arguments{image.values, image.width,   image.height, region.left, region.top,
                                  region.right, region.bottom, detection,    settings,    diagnostics,
                                  noProgress,   prepared,      token};
    requireRegion(arguments);
    const std::size_t rowSamples = static_cast<std::size_t>(image.width) * 3;
    // Each band's rows straight to bytes: no full-size float copy of the output.
    std::vector<std::uint8_t> out(rowSamples * static_cast<std::size_t>(image.height));
    runPass(arguments, [&](std::int32_t top, std::int32_t bottom, const float* rows) {
        std::uint8_t* to = out.data() + static_cast<std::size_t>(top) * rowSamples;
        const std::size_t samples = static_cast<std::size_t>(bottom - top) * rowSamples;
        for (std::size_t i = 0; i < samples; ++i)
            to[i] = static_cast<std::uint8_t>(std::lround(Clamp01(rows[i]) * 255.0));
    });
    return out;
}

std::vector<std::uint8_t> ProcessRgb8(const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                                      std::int32_t regionLeft, std::int32_t regionTop, std::int32_t regionRight,
                                      std::int32_t regionBottom, const stardetection::DetectionResult& detection,
                                      const Settings& settings, Diagnostics* diagnostics,
                                      const std::vector<PreparedStar>* prepared,
                                      const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    if (rgb == nullptr) throw std::invalid_argument("Star Reduction RGB source is required.");
    if (width < 1 || height < 1) {
        throw std::invalid_argument("Star Reduction source pixels and dimensions are required.");
    }
    const imaging::PixelVector values = UnitFloats(rgb, width, height, token);
    return ProcessUnitRgb8(UnitImage{values.data(), width, height},
                           DocumentRegion{regionLeft, regionTop, regionRight, regionBottom}, detection, settings,
                           diagnostics, prepared, token);
}

namespace {

template <typename Fixed>
std::string keptJson(const std::vector<KeptStar>& kept, const Fixed& fixed6) {
    if (kept.empty()) return "";
    std::string out = ",\"keptSaturatedStars\":[";
    for (std::size_t k = 0; k < kept.size(); ++k) {
        out += std::string(k == 0 ? "" : ",") + "{\"x\":" + fixed6(kept[k].x) + ",\"y\":" + fixed6(kept[k].y) +
               ",\"reason\":\"" + kept[k].reason + "\"}";
    }
    return out + "]";
}

}  // namespace

std::string DiagnosticsJson(const Diagnostics& d, const Settings& settings) {
    const auto fixed6 = [](double v) {
        char text[512];  // the widest double in %.6f takes 316 characters
        std::snprintf(text, sizeof text, "%.6f", v);
        return std::string(text);
    };
    const auto count = [](std::uint64_t v) { return std::to_string(v); };
    return "{\"inputPixelCount\":" + count(d.inputPixelCount) +
           ",\"affectedPixelCount\":" + count(d.affectedPixelCount) +
           ",\"selectedStarCount\":" + count(d.selectedStarCount) + ",\"workerCount\":" + count(d.workerCount) +
           ",\"meanMaskWeight\":" + fixed6(d.meanMaskWeight) + ",\"meanAbsoluteDelta\":" + fixed6(d.meanAbsoluteDelta) +
           ",\"maximumAbsoluteDelta\":" + fixed6(d.maximumAbsoluteDelta) +
           ",\"catalogPreparationMs\":" + fixed6(d.catalogPreparationMs) +
           ",\"maskRasterMs\":" + fixed6(d.maskRasterMs) + ",\"neighborhoodMs\":" + fixed6(d.neighborhoodMs) +
           ",\"blendMs\":" + fixed6(d.blendMs) + ",\"elapsedMs\":" + fixed6(d.elapsedMs) +
           ",\"reduction\":" + fixed6(settings.reduction) + ",\"snrThreshold\":" + fixed6(settings.snrThreshold) +
           ",\"correctStarProfiles\":" + (settings.correctStarProfiles ? "true" : "false") + ",\"debugView\":\"" +
           DebugViewName(settings.debugView) + "\"" + keptJson(d.keptSaturatedStars, fixed6) + "}";
}

}  // namespace velmora::starreduction
