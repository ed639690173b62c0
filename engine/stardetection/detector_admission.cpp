#include "stardetection/detector_admission.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/counting.h"
#include "runtime/parallel.h"
#include "stardetection/detection_rows.h"
#include "stardetection/detector_peaks.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace velmora::stardetection::detail {
namespace {

constexpr std::size_t kMaxRejected = 5000;

constexpr std::uint8_t kBrightCoreByte = 230;  // 90 % of full scale

constexpr std::uint64_t kAdmitPeaks = 8192;  // fewest peaks worth a worker of their own

constexpr std::uint64_t kAdmitChunk = 2048;  // peaks a worker takes at a time

double smoothStep(double t) noexcept {
    const double c = std::clamp(t, 0.0, 1.0);
    return c * c * (3.0 - 2.0 * c);
}

// The mean of R over the ring at squared distance 9 to 25 around the peak.
double ringMean(const Frame& f, const float* residual, const PeakCandidate& p) {
    // Away from the border the ring is whole: its 56 pixels in the same order
    // (rows, then columns), without the tests.
    static const std::array<std::array<std::int32_t, 2>, 56> kRing = [] {
        std::array<std::array<std::int32_t, 2>, 56> ring{};
        std::size_t k = 0;
        for (std::int32_t dy = -5; dy <= 5; ++dy)
            for (std::int32_t dx = -5; dx <= 5; ++dx)
                if (dx * dx + dy * dy >= 9 && dx * dx + dy * dy <= 25) ring[k++] = {dx, dy};
        return ring;
    }();
    if (p.x >= 5 && p.y >= 5 && p.x + 5 < f.width && p.y + 5 < f.height) {
        const float* centre = residual + static_cast<std::size_t>(p.y) * f.w + static_cast<std::size_t>(p.x);
        const auto w = static_cast<std::ptrdiff_t>(f.w);
        double ringSum = 0.0;
        for (const auto& d : kRing) ringSum += centre[d[1] * w + d[0]];
        return ringSum / static_cast<double>(kRing.size());
    }
    double ringSum = 0.0;
    int ringCount = 0;
    for (std::int32_t dy = -5; dy <= 5; ++dy) {
        const std::int32_t y = p.y + dy;
        if (y < 0 || y >= f.height) continue;
        for (std::int32_t dx = -5; dx <= 5; ++dx) {
            const std::int32_t x = p.x + dx;
            if (x < 0 || x >= f.width) continue;
            const std::int32_t d2 = dx * dx + dy * dy;
            if (d2 < 9 || d2 > 25) continue;
            ringSum += residual[static_cast<std::size_t>(y) * f.w + static_cast<std::size_t>(x)];
            ++ringCount;
        }
    }
    return ringCount > 0 ? ringSum / ringCount : 0.0;
}

// The mean of R over the ring from 2 to 4 px past a flat top, about its
// middle (the parts of the ring inside the frame).
double ringPastFlatTop(const Frame& f, const float* residual, const FlatTop& top) {
    double mx = 0.0;
    double my = 0.0;
    for (const std::size_t i : top.pixels) {
        mx += static_cast<double>(i % f.w);
        my += static_cast<double>(i / f.w);
    }
    const double area = static_cast<double>(top.pixels.size());
    mx /= area;
    my /= area;
    const double inner = std::sqrt(area / std::numbers::pi) + 2.0;
    const double outer = inner + 2.0;
    const auto x0 = static_cast<std::int32_t>(std::floor(mx - outer));
    const auto y0 = static_cast<std::int32_t>(std::floor(my - outer));
    double sum = 0.0;
    std::size_t count = 0;
    for (std::int32_t y = std::max(y0, 0); y <= std::min(static_cast<std::int32_t>(my + outer) + 1, f.height - 1);
         ++y) {
        for (std::int32_t x = std::max(x0, 0); x <= std::min(static_cast<std::int32_t>(mx + outer) + 1, f.width - 1);
             ++x) {
            const double d = std::hypot(x - mx, y - my);
            if (d < inner || d > outer) continue;
            sum += residual[static_cast<std::size_t>(y) * f.w + static_cast<std::size_t>(x)];
            ++count;
        }
    }
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

// The first, cheap gates of a peak.
bool passesFirstGates(const AdmissionInputs& in, const PeakCandidate& p, const Accumulator& a) noexcept {
    return static_cast<double>(p.value) >= in.thresholds.minimumPeak && a.core >= 3;
}

// L less `below` (none when null) at peak p, smoothed as the peak search
// smooths R (the border pixel stands in for a missing neighbour).
float smoothedAt(const AdmissionInputs& in, const PeakCandidate& p, const float* below) noexcept {
    const auto at = [&](std::int32_t x, std::int32_t y) {
        x = std::clamp(x, 0, in.f.width - 1);
        y = std::clamp(y, 0, in.f.height - 1);
        const std::size_t i = static_cast<std::size_t>(y) * in.f.w + static_cast<std::size_t>(x);
        return below == nullptr ? in.pixels.luminance(i) : in.pixels.luminance(i) - below[i];
    };
    float alongRow[3];
    for (std::int32_t dy = -1; dy <= 1; ++dy)
        alongRow[dy + 1] = 0.25F * (at(p.x - 1, p.y + dy) + 2.0F * at(p.x, p.y + dy) + at(p.x + 1, p.y + dy));
    return 0.25F * (alongRow[0] + 2.0F * alongRow[1] + alongRow[2]);
}

// The peak's S taken from the signed residual L - B, with the same float
// operations as the peak search. The smoothed noise describes this quantity,
// so the minimum peak and the signal-to-noise ratio are judged on it. S itself
// is smoothed from R = max(L - B, 0), which drops a noise peak's negative
// neighbours: on flat noise it averages 0.4 noise, and its upper tail let
// about a thousand noise stars per 24 megapixels through. Around a star clear
// of the noise no neighbour lies below the background and the two are the
// same float; it is never above S.
float signedSmoothedPeak(const AdmissionInputs& in, const PeakCandidate& p) noexcept {
    return smoothedAt(in, p, in.background);
}

// Whether peak p rises above the grain of its colour channels taken
// together: each channel's smoothed height over its local sky (the median of
// the ring 6 to 10 px out, clear of a small star's light, without the pixels
// that hold no Light), over that channel's reach, added in quadrature,
// reaches 1. A star lifts its channels together, and taken together they
// pass about as easily as its luminance does; a grain of one clipped channel
// stays within that channel's reach.
bool risesAboveChannelGrain(const AdmissionInputs& in, const PeakCandidate& p, double localScale) {
    constexpr std::int32_t kInner2 = 36;
    constexpr std::int32_t kOuter = 10;
    constexpr double kFull = 16.0 * 255.0;
    std::array<std::uint8_t, (2 * kOuter + 1) * (2 * kOuter + 1)> ring{};
    double sum2 = 0.0;
    for (std::size_t ch = 0; ch < 3; ++ch) {
        const auto byteAt = [&](std::int32_t x, std::int32_t y) {
            x = std::clamp(x, 0, in.f.width - 1);  // the border pixel stands in for a missing neighbour
            y = std::clamp(y, 0, in.f.height - 1);
            return in.pixels.bytes[3 * (static_cast<std::size_t>(y) * in.f.w + static_cast<std::size_t>(x)) + ch];
        };
        std::size_t n = 0;
        for (std::int32_t dy = -kOuter; dy <= kOuter; ++dy) {
            const std::int32_t y = p.y + dy;
            if (y < 0 || y >= in.f.height) continue;
            for (std::int32_t dx = -kOuter; dx <= kOuter; ++dx) {
                const std::int32_t x = p.x + dx;
                const std::int32_t d2 = dx * dx + dy * dy;
                if (x < 0 || x >= in.f.width || d2 < kInner2 || d2 > kOuter * kOuter) continue;
                if (in.noLight.at(x, y)) continue;
                ring[n++] =
                    in.pixels.bytes[3 * (static_cast<std::size_t>(y) * in.f.w + static_cast<std::size_t>(x)) + ch];
            }
        }
        if (n == 0) return true;  // no sky around to judge by: the luminance's verdict stands
        const auto middle = ring.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2);
        std::nth_element(ring.begin(), middle, ring.begin() + static_cast<std::ptrdiff_t>(n));
        std::int32_t sum = 0;
        for (std::int32_t dy = -1; dy <= 1; ++dy)
            for (std::int32_t dx = -1; dx <= 1; ++dx)
                sum += (2 - std::abs(dx)) * (2 - std::abs(dy)) * byteAt(p.x + dx, p.y + dy);
        const double height = std::max(static_cast<double>(sum - 16 * static_cast<std::int32_t>(*middle)), 0.0) / kFull;
        const double ratio = height / (in.channelGrain.reach[in.localNoise.zoneAt(p.x, p.y)][ch] * localScale);
        sum2 += ratio * ratio;
    }
    return sum2 >= 1.0;
}

// `value` at each pixel of the ring 2 to 6 px past a footprint of
// equivalent radius rho about peak p (at least 6 px out), without the pixels
// that hold no Light.
template <typename Value>
void gatherOwnSkyRing(const AdmissionInputs& in, const PeakCandidate& p, double rho, std::vector<float>& ring,
                      const Value& value) {
    const double inner = std::max(6.0, rho + 2.0);
    const double outer = inner + 4.0;
    const auto reach = static_cast<std::int32_t>(std::ceil(outer));
    ring.clear();
    for (std::int32_t y = std::max(p.y - reach, 0); y <= std::min(p.y + reach, in.f.height - 1); ++y) {
        for (std::int32_t x = std::max(p.x - reach, 0); x <= std::min(p.x + reach, in.f.width - 1); ++x) {
            const auto d2 = static_cast<double>((x - p.x) * (x - p.x) + (y - p.y) * (y - p.y));
            if (d2 < inner * inner || d2 > outer * outer || in.noLight.at(x, y)) continue;
            ring.push_back(value(x, y));
        }
    }
}

// Whether peak p stands `least` above its own sky: the median of L on the
// ring 2 to 6 px past its footprint (equivalent radius rho; at least 6 px
// out), without the pixels that hold no Light. The box mean B follows a
// bright star's halo, a nebula's filament or a dark hole's rim only loosely
// and sinks below the sky beside them: the grain there stood above B as
// stars, a bright star's halo ringed with them. The ring's median follows
// the slope. Where it lies within half the place's noise of B, B stands: on
// an even sky the two only differ by their own scatter. A clipped peak is a
// star.
bool standsAboveOwnSky(const AdmissionInputs& in, const PeakCandidate& p, double rho, double least,
                       std::vector<float>& ring) {
    const std::size_t pi = static_cast<std::size_t>(p.y) * in.f.w + static_cast<std::size_t>(p.x);
    if (in.pixels.saturated(pi)) return true;
    gatherOwnSkyRing(in, p, rho, ring, [&](std::int32_t x, std::int32_t y) {
        return in.pixels.luminance(static_cast<std::size_t>(y) * in.f.w + static_cast<std::size_t>(x));
    });
    if (ring.empty()) return true;  // no sky around to judge by
    const auto middle = ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2);
    std::nth_element(ring.begin(), middle, ring.end());
    const auto sky = static_cast<double>(*middle);
    const double even = 0.5 * in.thresholds.smoothedNoise * in.localNoise.scaleAt(p.x, p.y);
    if (sky - static_cast<double>(in.background[pi]) <= even) return true;
    return static_cast<double>(smoothedAt(in, p, nullptr)) - sky >= least;
}

// Whether peak p stands clear of the sky's coarse scatter as a source, not
// a lump of the sky: at least kAreaPixels of the 3 x 3 pixels about it hold
// S (L smoothed as the peak search smooths it) kSkySpreads coarse spreads
// above their own sky, the median of S on the ring 2 to 6 px past the
// footprint. The coarse spread is the part of the sky's scatter
// (measureSkyScatter) that the noise figure does not see, taken in the
// place's noise scale and its grain's tail: a JPEG's blocks, a plate's
// emulsion and a nebula's faint texture rose clear of the noise figure by
// the thousand. On white noise there is none and the frame's thresholds
// rule alone. A clipped peak is a star.
bool standsClearOfSkyScatter(const AdmissionInputs& in, const PeakCandidate& p, double rho, std::vector<float>& ring) {
    constexpr double kSkySpreads = 2.0;
    constexpr int kAreaPixels = 5;
    const std::size_t pi = static_cast<std::size_t>(p.y) * in.f.w + static_cast<std::size_t>(p.x);
    const double coarse = std::sqrt(std::max(in.skyScatter * in.skyScatter - in.noise * in.noise, 0.0));
    if (in.s.catalogOnly || !(coarse > 0.0) || in.pixels.saturated(pi)) return true;
    gatherOwnSkyRing(in, p, rho, ring, [&](std::int32_t x, std::int32_t y) {
        return smoothedAt(in, PeakCandidate{x, y, 0.0F, 0.0F}, nullptr);
    });
    if (ring.empty()) return true;  // no sky around to judge by
    const auto middle = ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2);
    std::nth_element(ring.begin(), middle, ring.end());
    const double least = static_cast<double>(*middle) +
                         kSkySpreads * coarse * in.localNoise.scaleAt(p.x, p.y) * in.localNoise.tailAt(p.x, p.y);
    int above = 0;
    for (std::int32_t dy = -1; dy <= 1; ++dy)
        for (std::int32_t dx = -1; dx <= 1; ++dx)
            above +=
                static_cast<double>(smoothedAt(in, PeakCandidate{p.x + dx, p.y + dy, 0.0F, 0.0F}, nullptr)) >= least;
    return above >= kAreaPixels;
}

// The least noise a peak's rise over its ring is judged against. Grain
// under a level is held in whole 8-bit levels: a sky of plateaus and steps of
// one level (a JPEG's blocks), whose neighbours mostly do not differ, so the
// pixel noise falls to its floor while the steps stand three times that and
// more, and the blocks passed as stars by the dozen. Shown stars are judged
// against a level at least; stacking's catalogs keep their own floor.
double leastRiseNoise(const Settings& s) noexcept { return s.catalogOnly ? 0.25 / 255.0 : 1.0 / 255.0; }

// How a peak fares in the structure test.
enum class Standing { Fails, AboveRing, PastFlatTop };

// A stretched bright star has a broad, nearly flat top: its ring stands close
// to its peak, as nebula structure does. Like a clipped star, a core at 90 %
// of full scale or more is judged only on its height above the ring. A flat
// top wider than the ring is judged past its edge instead, where a star has
// fallen to under 55 % of its height; a nebula's broad knot falls more gently.
Standing structureStanding(const AdmissionInputs& in, const PeakCandidate& p, double ring, FlatTop& top) {
    const Settings& s = in.s;
    const std::size_t pi = static_cast<std::size_t>(p.y) * in.f.w + static_cast<std::size_t>(p.x);
    const bool brightCore = in.pixels.brightestChannel(pi) >= kBrightCoreByte;
    const double peakResidual = p.residual;
    const auto stands = [&](double around, double least) {
        return (brightCore || peakResidual / std::max(around, in.thresholds.footprintThreshold) >=
                                  least + 0.002 * s.structureRejection) &&
               (peakResidual - around) / std::max(in.noise, leastRiseNoise(s)) >= 1.8 + 0.012 * s.structureRejection;
    };
    if (stands(ring, 1.18)) return Standing::AboveRing;
    if (s.catalogOnly || peakResidual < FlatTop::kBrightest * in.thresholds.minimumPeak) return Standing::Fails;
    floodFlatTop(in.f, in.residual, in.background, p, static_cast<float>(in.thresholds.minimumPeak), flatTopReach(s),
                 top);
    return top.flat() && stands(ringPastFlatTop(in.f, in.residual, top), 1.8) ? Standing::PastFlatTop : Standing::Fails;
}

// Measures peak p from its sums and runs it through the gates. Returns the
// reason it fails (with the size to record) or, through `star`, the new star.
struct Verdict {
    bool admitted = false;
    RejectionReason reason = RejectionReason::Weak;
    double size = 1.0;
};

// A worker's scratch for judging peaks one after another.
struct AdmissionScratch {
    FlatTop top;
    std::vector<float> ring;
};

Verdict admitCandidate(const AdmissionInputs& in, const PeakCandidate& p, const Accumulator& a,
                       AdmissionScratch& scratch, StarRecord& star) {
    const Settings& s = in.s;
    if (a.count < 1 || a.sumW <= 0.0) return {false, RejectionReason::Weak, 1.0};
    const double count = a.count;
    const double rho = std::sqrt(count / std::numbers::pi);
    const double size = std::max(rho, 1.0);
    // Most peaks are noise and fail the first gates: the cheap tests go before
    // the moments (the verdict is the same), and the measures that reach back
    // into the images (peak pixel, ring) wait until they pass.
    if (!passesFirstGates(in, p, a)) return {false, RejectionReason::Weak, size};
    const double value = signedSmoothedPeak(in, p);
    const double localScale = in.localNoise.scaleAt(p.x, p.y);
    const double leastPeak = in.thresholds.minimumPeak * localScale * in.localNoise.tailAt(p.x, p.y);
    if (value < leastPeak) return {false, RejectionReason::Weak, size};
    if (a.saturated < 2 && value < in.grainFloor.at(p.x, p.y)) return {false, RejectionReason::Weak, size};
    // Stacking's catalogs rank their stars and keep the strongest, which grain on a slope does not reach.
    if (!s.catalogOnly && !standsAboveOwnSky(in, p, rho, std::max(leastPeak, in.grainFloor.at(p.x, p.y)), scratch.ring))
        return {false, RejectionReason::Weak, size};
    if (!standsClearOfSkyScatter(in, p, rho, scratch.ring)) return {false, RejectionReason::Weak, size};

    const double cx = a.sumXW / a.sumW;
    const double cy = a.sumYW / a.sumW;
    const double vxx = std::max(a.sumXXW / a.sumW - cx * cx, 0.0);
    const double vyy = std::max(a.sumYYW / a.sumW - cy * cy, 0.0);
    const double vxy = a.sumXYW / a.sumW - cx * cy;
    const double disc = std::sqrt(std::max((vxx - vyy) * (vxx - vyy) + 4.0 * vxy * vxy, 0.0));
    const double majorAxis = 2.0 * std::sqrt(std::max((vxx + vyy + disc) / 2.0, 0.04));
    const double minorAxis = 2.0 * std::sqrt(std::max((vxx + vyy - disc) / 2.0, 0.04));
    const double ellipticity = std::clamp(1.0 - minorAxis / std::max(majorAxis, 0.001), 0.0, 1.0);

    const std::size_t pi = static_cast<std::size_t>(p.y) * in.f.w + static_cast<std::size_t>(p.x);
    const auto peakLuminance = [&] { return static_cast<double>(in.pixels.luminance(pi)); };
    const auto isSaturated = [&] { return a.saturated >= 2 || peakLuminance() >= 0.992; };
    if ((a.count < 3 && !isSaturated()) || std::max(majorAxis, minorAxis) < 0.45)
        return {false, RejectionReason::Weak, size};
    if (rho < s.minimumStarSize || rho > s.maximumStarSize) return {false, RejectionReason::Size, size};
    if (ellipticity > (s.detectEllipticalStars ? 0.92 : 0.48)) return {false, RejectionReason::Shape, size};

    const double ring = ringMean(in.f, in.residual, p);
    const double peak = peakLuminance();
    const bool saturated = a.saturated >= 2 || peak >= 0.992;
    const double peakResidual = p.residual;
    const double footprintThreshold = in.thresholds.footprintThreshold;
    const double contrast = peakResidual / std::max(ring, footprintThreshold);
    bool flatTop = false;  // its ring lies on its top: so does the channels' sky ring
    if (rho > 1.5 && !saturated) {
        const Standing standing = structureStanding(in, p, ring, scratch.top);
        if (standing == Standing::Fails) return {false, RejectionReason::Structure, size};
        flatTop = standing == Standing::PastFlatTop;
    }
    if (saturated && !s.handleSaturatedStars) return {false, RejectionReason::Shape, size};
    const double snr = value / (in.thresholds.smoothedNoise * localScale);
    const double confidence = std::clamp(
        0.46 * smoothStep((snr - 2.0) / 7.0) + 0.18 * smoothStep((count - 3.0) / 13.0) +
            0.18 * (1.0 - smoothStep((ellipticity - 0.6) / (0.94 - 0.6))) + 0.18 * smoothStep((contrast - 1.05) / 1.45),
        0.0, 1.0);
    if (confidence < 0.36 + 0.0008 * s.noiseRejection && !saturated) return {false, RejectionReason::Weak, size};
    if (!saturated && !flatTop && in.channelGrain.measured && !risesAboveChannelGrain(in, p, localScale))
        return {false, RejectionReason::Weak, size};

    star = StarRecord{};
    star.id = 0;
    star.x = cx;
    star.y = cy;
    star.majorAxis = majorAxis;
    star.minorAxis = minorAxis;
    star.angle = std::atan2(2.0 * vxy, vxx - vyy) * 0.5 * 180.0 / std::numbers::pi;
    star.ellipticity = ellipticity;
    const double q = std::clamp(majorAxis / std::max(minorAxis, 0.001), 1.0, s.detectEllipticalStars ? 2.15 : 1.25);
    const double stretch = std::sqrt((q - 1.0) * smoothStep((count - 8.0) / 24.0) + 1.0);
    star.radiusMajor = 1.04 * rho * stretch;
    star.radiusMinor = 1.04 * rho / stretch;
    star.footprintAngle = star.angle;
    star.edgeSoftness = std::clamp(0.52 + 0.055 * rho, 0.55, 1.35);
    star.peak = peak;
    star.flux = a.sumR;
    star.background = in.background[pi];
    star.snr = snr;
    star.confidence = confidence;
    star.sizeClass = saturated ? 3U : (rho < 2.4 ? 0U : (rho >= 5.0 ? 2U : 1U));
    star.clusterId = -1;
    star.touchesBorder = a.minX == 0 || a.minY == 0 || a.maxX == in.f.width - 1 || a.maxY == in.f.height - 1;
    return {true, RejectionReason::Weak, size};
}

constexpr std::size_t kAdmitAhead = 8;

void prefetchAccumulator(const Accumulator* a) noexcept {
#if defined(__SSE2__) || defined(_M_X64)
    const auto* bytes = reinterpret_cast<const char*>(a);
    _mm_prefetch(bytes, _MM_HINT_T0);
    _mm_prefetch(bytes + sizeof(Accumulator) - 1, _MM_HINT_T0);
#else
    (void)a;
#endif
}

}  // namespace

void admitStars(const AdmissionInputs& in, const PeakList& peaks, const Accumulator* acc,
                const std::vector<std::uint32_t>& labelOf, DetectionResult& result,
                std::vector<std::int32_t>& starOfPeak, const CancellationToken& token) {
    struct Chunk {
        std::vector<StarRecord> stars;
        std::vector<std::uint32_t> starPeaks;  // the peak of each star
        std::vector<RejectedCandidate> rejected;
    };
    const std::size_t peakCount = peaks.size();
    const double peakThreshold = in.thresholds.peakThreshold;
    const std::uint64_t chunkCount = runtime::ceilDiv(peakCount, kAdmitChunk);
    std::vector<Chunk> chunks(static_cast<std::size_t>(chunkCount));
    runtime::parallelFor(chunkCount, WorkerCount(peakCount, kAdmitPeaks), [&](std::uint64_t index) {
        const std::size_t k0 = index * kAdmitChunk;
        const std::size_t k1 = std::min<std::size_t>(peakCount, k0 + kAdmitChunk);
        Chunk& chunk = chunks[static_cast<std::size_t>(index)];
        StarRecord star;
        AdmissionScratch scratch;
        for (std::size_t k = k0; k < k1; ++k) {
            if (k % kCheckEvery == 0) throwIfCancelled(token);
            // The sums are by label, scattered over the list's order: ask for
            // those of a peak a few ahead, so that their misses overlap.
            if (k + kAdmitAhead < k1) prefetchAccumulator(acc + labelOf[k + kAdmitAhead]);
            const PeakCandidate& p = peaks[k];
            const Verdict verdict = admitCandidate(in, p, acc[labelOf[k]], scratch, star);
            if (verdict.admitted) {
                chunk.stars.push_back(std::move(star));
                chunk.starPeaks.push_back(static_cast<std::uint32_t>(k));
                continue;
            }
            // No chunk records more than the whole detection keeps.
            if (in.s.catalogOnly || chunk.rejected.size() >= kMaxRejected) continue;
            RejectedCandidate c;
            c.x = p.x;
            c.y = p.y;
            c.size = verdict.size;
            c.strength = std::clamp(static_cast<double>(p.value) / std::max(peakThreshold, 1e-6), 0.0, 25.0) / 25.0;
            c.reason = verdict.reason;
            chunk.rejected.push_back(c);
        }
    });
    std::size_t starCount = 0;
    for (const Chunk& chunk : chunks) starCount += chunk.stars.size();
    result.stars.reserve(starCount);
    starOfPeak.assign(peakCount, -1);
    for (Chunk& chunk : chunks) {
        for (std::size_t m = 0; m < chunk.stars.size(); ++m) {
            starOfPeak[chunk.starPeaks[m]] = static_cast<std::int32_t>(result.stars.size());
            result.stars.push_back(std::move(chunk.stars[m]));
        }
        const std::size_t room = kMaxRejected - result.rejected.size();
        const std::size_t take = std::min(room, chunk.rejected.size());
        result.rejected.insert(result.rejected.end(), chunk.rejected.begin(),
                               chunk.rejected.begin() + static_cast<std::ptrdiff_t>(take));
    }
}

}  // namespace velmora::stardetection::detail
