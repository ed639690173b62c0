#include "stacking/frame_analysis.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <utility>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "registration/orderings.h"
#include "runtime/cancel_watch.h"
#include "runtime/cancellation.h"
#include "runtime/counting.h"
#include "runtime/ordered_lanes.h"
#include "runtime/parallel.h"
#include "stacking/frame_statistics.h"
#include "stacking/metadata.h"
#include "stardetection/detection_result.h"
#include "stardetection/detector.h"
#include "stardetection/settings.h"

namespace velmora::stacking {

namespace {

constexpr std::uint64_t kRenderGrain = 262144;
constexpr double kWindowSigmaLeast = 1.0;
constexpr double kWindowSigmaMost = 6.0;

struct Stretch {
    float black = 0.0F;
    float white = 1.0F;
};

// The byte of one sample: the square root of the stretched value, rounded
// half up (lround of a non-negative value), NaN black. No branches or library
// calls, so that runs of it vectorise; it gives exactly what
// lround(sqrt(clamp(t, 0, 1)) * 255) gives.
inline std::uint8_t stretchSample(float value, float black, float range) noexcept {
    const float t = (value - black) / range;
    float c = t > 0.0F ? t : 0.0F;  // NaN fails the test and becomes 0
    c = c < 1.0F ? c : 1.0F;
    const float scaled = std::sqrt(c) * 255.0F;
    const auto whole = static_cast<std::int32_t>(scaled);
    // The fraction of a float below 256 is exact.
    const std::int32_t up = scaled - static_cast<float>(whole) >= 0.5F ? 1 : 0;
    return static_cast<std::uint8_t>(whole + up);
}

#if defined(__SSE2__) || defined(_M_X64)
// Sixteen bytes at once, each exactly stretchSample's: max/min with the
// operands in this order map NaN to 0 as the comparisons above do, and the
// square root and division are the same correctly rounded operations.
inline void stretchSixteen(const float* values, __m128 black, __m128 range, std::uint8_t* out) noexcept {
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0F);
    const __m128 scale = _mm_set1_ps(255.0F);
    const __m128 half = _mm_set1_ps(0.5F);
    __m128i bytes[4];
    for (int k = 0; k < 4; ++k) {
        const __m128 t = _mm_div_ps(_mm_sub_ps(_mm_loadu_ps(values + 4 * k), black), range);
        const __m128 c = _mm_min_ps(_mm_max_ps(t, zero), one);
        const __m128 scaled = _mm_mul_ps(_mm_sqrt_ps(c), scale);
        const __m128i whole = _mm_cvttps_epi32(scaled);
        const __m128 up = _mm_cmpge_ps(_mm_sub_ps(scaled, _mm_cvtepi32_ps(whole)), half);
        bytes[k] = _mm_sub_epi32(whole, _mm_castps_si128(up));  // the mask is -1 where it rounds up
    }
    const __m128i low = _mm_packs_epi32(bytes[0], bytes[1]);
    const __m128i high = _mm_packs_epi32(bytes[2], bytes[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
}
#endif

// Bytes of a run of samples.
void stretchRun(const float* values, std::size_t count, const Stretch& stretch, std::uint8_t* out) noexcept {
    const float black = stretch.black;
    const float range = stretch.white - stretch.black;
    std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128 blackLanes = _mm_set1_ps(black);
    const __m128 rangeLanes = _mm_set1_ps(range);
    for (; i + 16 <= count; i += 16) stretchSixteen(values + i, blackLanes, rangeLanes, out + i);
#endif
    for (; i < count; ++i) out[i] = stretchSample(values[i], black, range);
}

// Bytes of pixels [begin, end) of a mono image, one a pixel, from out[0].
void renderGreyRange(const imaging::ImageBuffer& image, const Stretch& stretch, bool cfa, std::uint64_t begin,
                     std::uint64_t end, std::uint8_t* out) {
    if (!cfa) {
        stretchRun(image.pixels.data() + begin, static_cast<std::size_t>(end - begin), stretch, out);
        return;
    }
    constexpr std::uint64_t kBlock = 1024;
    float luminance[kBlock];
    for (std::uint64_t from = begin; from < end; from += kBlock) {
        const std::uint64_t to = std::min(end, from + kBlock);
        for (std::uint64_t i = from; i < to; ++i) luminance[i - from] = cfaLuminanceAt(image, i, true);
        stretchRun(luminance, static_cast<std::size_t>(to - from), stretch, out + (from - begin));
    }
}

void renderPreviewRange(const imaging::ImageBuffer& image, const Stretch& stretch, bool cfa, std::uint64_t begin,
                        std::uint64_t end, std::uint8_t* out) {
    if (image.channels == 1) {
        constexpr std::uint64_t kBlock = 1024;
        std::uint8_t grey[kBlock];
        for (std::uint64_t from = begin; from < end; from += kBlock) {
            const std::uint64_t to = std::min(end, from + kBlock);
            renderGreyRange(image, stretch, cfa, from, to, grey);
            for (std::uint64_t i = from; i < to; ++i) {
                const std::uint8_t byte = grey[i - from];
                out[3 * i] = byte;
                out[3 * i + 1] = byte;
                out[3 * i + 2] = byte;
            }
        }
        return;
    }
    stretchRun(image.pixels.data() + 3 * begin, static_cast<std::size_t>(3 * (end - begin)), stretch, out + 3 * begin);
}

Stretch detectionStretch(const imaging::ImageBuffer& image, std::uint64_t maxThreads) {
    const FrameStatistics statistics = computeFrameStatistics(image, maxThreads);
    Stretch stretch;
    stretch.black = statistics.location - 2.5F * statistics.dispersion;
    stretch.white = std::max(statistics.location + 12.0F * statistics.dispersion, stretch.black + 1e-12F);
    return stretch;
}

// Renders into `rendered`, reusing its storage; every byte is written: three
// a pixel, or with `grey` (mono images only) one. False (and `rendered`
// untouched) for an image that cannot be rendered.
template <typename Bytes>
bool renderDetectionImageInto(const imaging::ImageBuffer& image, std::uint64_t maxThreads, bool grey, Bytes& rendered) {
    if (!image.isValid()) return false;
    const std::uint64_t n = pixelCount(image);
    if (n > std::numeric_limits<std::uint64_t>::max() / 3) return false;

    const Stretch stretch = detectionStretch(image, maxThreads);
    const bool cfa = hasCfaPattern(image);
    rendered.resize(static_cast<std::size_t>(grey ? n : n * 3));
    runtime::parallelForRange(
        n, kRenderGrain,
        [&](std::uint64_t begin, std::uint64_t end) {
            if (grey) {
                renderGreyRange(image, stretch, cfa, begin, end, rendered.data() + begin);
            } else {
                renderPreviewRange(image, stretch, cfa, begin, end, rendered.data());
            }
        },
        maxThreads);
    return true;
}

// The catalog's rank of a star: its signal-to-noise ratio against the sky
// around it (localSignalToNoise) up to kCatalogClearSnr, then the detector's
// confidence, then the measured flux. The detector judges every peak against
// one noise for the whole frame, on an image stretched around one sky level,
// so on a gradient's dark side noise peaks pass with the confidence of faint
// stars; the local measure ranks them below every star that stands out of the
// noise there. Above kCatalogClearSnr a star is clear of the noise and the
// former order holds, so clean frames keep their catalogs.
struct RankedStar {
    double rank = 0.0;
    double confidence = 0.0;
};

RankedStar rankOf(const stardetection::StarRecord& star, double localSnr) noexcept {
    return {std::min(localSnr, kCatalogClearSnr), star.confidence};
}

// Strictly ahead in the catalog on rank and confidence alone; NaN last.
bool ahead(const RankedStar& lhs, const RankedStar& rhs) noexcept {
    if (registration::descendingNanLast(lhs.rank, rhs.rank)) return true;
    if (registration::descendingNanLast(rhs.rank, lhs.rank)) return false;
    return registration::descendingNanLast(lhs.confidence, rhs.confidence);
}

// Drops the stars that cannot reach a catalog of `cap` stars, so that only
// the others are measured: the catalog takes the first by rank and
// confidence, and only ties with the last place go by the measured flux. A
// noisy frame admits tens of thousands of stars for a catalog of a thousand.
// `snr` runs beside `stars` and is kept in step.
void keepCatalogCandidates(std::vector<stardetection::StarRecord>& stars, std::vector<double>& snr,
                           std::uint64_t cap) {
    if (cap == 0) {
        stars.clear();
        snr.clear();
        return;
    }
    std::vector<bool> keep(stars.size(), true);
    for (std::size_t k = 0; k < stars.size(); ++k) keep[k] = snr[k] >= kCatalogMinimumSnr;
    if (static_cast<std::uint64_t>(std::count(keep.begin(), keep.end(), true)) > cap) {
        std::vector<RankedStar> ranks;
        for (std::size_t k = 0; k < stars.size(); ++k) {
            if (keep[k]) ranks.push_back(rankOf(stars[k], snr[k]));
        }
        const auto last = ranks.begin() + static_cast<std::ptrdiff_t>(cap - 1);
        std::nth_element(ranks.begin(), last, ranks.end(), ahead);
        const RankedStar lastPlace = *last;
        for (std::size_t k = 0; k < stars.size(); ++k) {
            if (keep[k] && ahead(lastPlace, rankOf(stars[k], snr[k]))) keep[k] = false;
        }
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < stars.size(); ++k) {
        if (!keep[k]) continue;
        if (kept != k) {
            stars[kept] = std::move(stars[k]);
            snr[kept] = snr[k];
        }
        ++kept;
    }
    stars.resize(kept);
    snr.resize(kept);
}

// A star far above the sky clips to a plateau of saturated bytes in the
// detection image, and the detector's background wanders just enough across it
// to leave two maxima on one plateau: each grows over half of it and comes out
// as a saturated star ~2 px off the true centre. Saturated entries whose
// seeds meet through 8-connected saturated pixels are one star: they fold into
// the brightest of them at the flux-weighted centroid, with the second moments
// of the union. Serial and in the detector's order, so the result does not
// depend on the thread count.
class SaturatedStarMerger {
public:
    SaturatedStarMerger(const std::uint8_t* bytes, bool grey, std::int32_t width, std::int32_t height,
                        double maximumStarSize)
        : bytes_(bytes),
          grey_(grey),
          width_(width),
          height_(height),
          // Two halves of one plateau lie within a footprint's reach of each other.
          reach_(static_cast<std::int32_t>(std::ceil(2.0 * maximumStarSize))) {}

    void merge(std::vector<stardetection::StarRecord>& stars) {
        struct Seed {
            std::size_t star;
            std::int32_t x;
            std::int32_t y;
        };
        std::vector<Seed> seeds;
        for (std::size_t k = 0; k < stars.size(); ++k) {
            if (stars[k].sizeClass != 3U) continue;
            std::int32_t sx = 0;
            std::int32_t sy = 0;
            if (findSeed(stars[k].x, stars[k].y, sx, sy)) seeds.push_back({k, sx, sy});
        }
        if (seeds.size() < 2) return;
        std::stable_sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.y < b.y; });

        std::vector<std::size_t> parent(seeds.size());
        for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
        const auto root = [&parent](std::size_t i) {
            while (parent[i] != i) i = parent[i] = parent[parent[i]];
            return i;
        };
        bool anyJoined = false;
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            // Only seeds within the window can join; the flood waits until one is there.
            bool flooded = false;
            for (std::size_t j = i + 1; j < seeds.size() && seeds[j].y - seeds[i].y <= reach_; ++j) {
                if (std::abs(seeds[j].x - seeds[i].x) > reach_ || root(i) == root(j)) continue;
                if (!flooded) {
                    flood(seeds[i].x, seeds[i].y);
                    flooded = true;
                }
                if (reached(seeds[j].x, seeds[j].y)) {
                    parent[root(j)] = root(i);
                    anyJoined = true;
                }
            }
        }
        if (!anyJoined) return;

        std::vector<std::vector<std::size_t>> groups(seeds.size());
        for (std::size_t i = 0; i < seeds.size(); ++i) groups[root(i)].push_back(seeds[i].star);
        std::vector<bool> drop(stars.size(), false);
        for (std::vector<std::size_t>& group : groups) {
            if (group.size() < 2) continue;
            std::sort(group.begin(), group.end());
            fold(stars, group);
            for (std::size_t k = 1; k < group.size(); ++k) drop[group[k]] = true;
        }
        std::size_t kept = 0;
        for (std::size_t k = 0; k < stars.size(); ++k) {
            if (drop[k]) continue;
            if (kept != k) stars[kept] = std::move(stars[k]);
            ++kept;
        }
        stars.resize(kept);
    }

private:
    bool saturated(std::int32_t x, std::int32_t y) const noexcept {
        const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x);
        return stardetection::IsSaturatedPixel(bytes_, grey_, i);
    }

    // The saturated pixel nearest the centroid (ties in raster order), within
    // a few pixels: a half's centroid lies on its half of the plateau.
    bool findSeed(double cx, double cy, std::int32_t& sx, std::int32_t& sy) const noexcept {
        constexpr std::int32_t kSeedRadius = 3;
        if (!std::isfinite(cx) || !std::isfinite(cy)) return false;
        const auto px = static_cast<std::int32_t>(std::lround(std::clamp(cx, 0.0, static_cast<double>(width_ - 1))));
        const auto py = static_cast<std::int32_t>(std::lround(std::clamp(cy, 0.0, static_cast<double>(height_ - 1))));
        double best = std::numeric_limits<double>::infinity();
        for (std::int32_t y = std::max(py - kSeedRadius, 0); y <= std::min(py + kSeedRadius, height_ - 1); ++y) {
            for (std::int32_t x = std::max(px - kSeedRadius, 0); x <= std::min(px + kSeedRadius, width_ - 1); ++x) {
                const double d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                if (d < best && saturated(x, y)) {
                    best = d;
                    sx = x;
                    sy = y;
                }
            }
        }
        return std::isfinite(best);
    }

    // Marks the saturated pixels 8-connected to (x, y) inside the window of
    // reach_ around it.
    void flood(std::int32_t x, std::int32_t y) {
        const std::int32_t side = 2 * reach_ + 1;
        originX_ = x - reach_;
        originY_ = y - reach_;
        visited_.assign(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 0);
        stack_.clear();
        visit(x, y);
        while (!stack_.empty()) {
            const auto [cx, cy] = stack_.back();
            stack_.pop_back();
            for (std::int32_t dy = -1; dy <= 1; ++dy) {
                for (std::int32_t dx = -1; dx <= 1; ++dx) {
                    const std::int32_t nx = cx + dx;
                    const std::int32_t ny = cy + dy;
                    if (nx < 0 || ny < 0 || nx >= width_ || ny >= height_ || !inWindow(nx, ny) || reached(nx, ny))
                        continue;
                    if (saturated(nx, ny)) visit(nx, ny);
                }
            }
        }
    }

    bool inWindow(std::int32_t x, std::int32_t y) const noexcept {
        return x >= originX_ && y >= originY_ && x - originX_ <= 2 * reach_ && y - originY_ <= 2 * reach_;
    }
    std::size_t cell(std::int32_t x, std::int32_t y) const noexcept {
        return static_cast<std::size_t>(y - originY_) * static_cast<std::size_t>(2 * reach_ + 1) +
               static_cast<std::size_t>(x - originX_);
    }
    bool reached(std::int32_t x, std::int32_t y) const noexcept { return inWindow(x, y) && visited_[cell(x, y)] != 0; }
    void visit(std::int32_t x, std::int32_t y) {
        visited_[cell(x, y)] = 1;
        stack_.push_back({x, y});
    }

    // Folds stars[group[1..]] into stars[group[0]] (the group ascending).
    static void fold(std::vector<stardetection::StarRecord>& stars, const std::vector<std::size_t>& group) {
        using stardetection::StarRecord;
        std::size_t brightest = group.front();
        for (const std::size_t k : group) {
            if (stars[k].flux > stars[brightest].flux) brightest = k;
        }
        double weightSum = 0.0;
        double x = 0.0;
        double y = 0.0;
        for (const std::size_t k : group) {
            const double w = std::max(stars[k].flux, 0.0);
            weightSum += w;
            x += w * stars[k].x;
            y += w * stars[k].y;
        }
        const bool weighted = weightSum > 0.0;
        const auto weightOf = [&](const StarRecord& star) {
            return weighted ? std::max(star.flux, 0.0) / weightSum : 1.0 / static_cast<double>(group.size());
        };
        if (weighted) {
            x /= weightSum;
            y /= weightSum;
        } else {
            x = y = 0.0;
            for (const std::size_t k : group) {
                x += stars[k].x / static_cast<double>(group.size());
                y += stars[k].y / static_cast<double>(group.size());
            }
        }
        // The union's second moments: each part's own (axes are twice the
        // standard deviations) plus its offset from the joint centroid.
        double vxx = 0.0;
        double vyy = 0.0;
        double vxy = 0.0;
        double area = 0.0;  // in units of the footprint ellipse, which keeps the detector's area
        StarRecord merged = stars[brightest];
        for (const std::size_t k : group) {
            const StarRecord& part = stars[k];
            const double w = weightOf(part);
            const double theta = part.angle * std::numbers::pi / 180.0;
            const double c = std::cos(theta);
            const double s = std::sin(theta);
            const double a2 = 0.25 * part.majorAxis * part.majorAxis;
            const double b2 = 0.25 * part.minorAxis * part.minorAxis;
            const double dx = part.x - x;
            const double dy = part.y - y;
            vxx += w * (a2 * c * c + b2 * s * s + dx * dx);
            vyy += w * (a2 * s * s + b2 * c * c + dy * dy);
            vxy += w * ((a2 - b2) * c * s + dx * dy);
            area += part.radiusMajor * part.radiusMinor;
            merged.peak = std::max(merged.peak, part.peak);
            merged.snr = std::max(merged.snr, part.snr);
            merged.confidence = std::max(merged.confidence, part.confidence);
            merged.touchesBorder = merged.touchesBorder || part.touchesBorder;
            if (k != brightest) {
                merged.runs.insert(merged.runs.end(), part.runs.begin(), part.runs.end());
                merged.edges.insert(merged.edges.end(), part.edges.begin(), part.edges.end());
            }
        }
        const double disc = std::sqrt(std::max((vxx - vyy) * (vxx - vyy) + 4.0 * vxy * vxy, 0.0));
        merged.x = x;
        merged.y = y;
        merged.majorAxis = 2.0 * std::sqrt(std::max((vxx + vyy + disc) / 2.0, 0.04));
        merged.minorAxis = 2.0 * std::sqrt(std::max((vxx + vyy - disc) / 2.0, 0.04));
        merged.angle = std::atan2(2.0 * vxy, vxx - vyy) * 0.5 * 180.0 / std::numbers::pi;
        merged.ellipticity = std::clamp(1.0 - merged.minorAxis / std::max(merged.majorAxis, 0.001), 0.0, 1.0);
        const double q = std::clamp(merged.majorAxis / std::max(merged.minorAxis, 0.001), 1.0, 2.15);
        const double radius = std::sqrt(std::max(area, 0.0));
        merged.radiusMajor = radius * std::sqrt(q);
        merged.radiusMinor = radius / std::sqrt(q);
        merged.footprintAngle = merged.angle;
        merged.edgeSoftness = std::clamp(0.52 + 0.055 * radius / 1.04, 0.55, 1.35);
        merged.flux = 0.0;
        for (const std::size_t k : group) merged.flux += stars[k].flux;
        stars[group.front()] = std::move(merged);
    }

    const std::uint8_t* bytes_;
    bool grey_;
    std::int32_t width_;
    std::int32_t height_;
    std::int32_t reach_;
    std::int32_t originX_ = 0;
    std::int32_t originY_ = 0;
    std::vector<std::uint8_t> visited_;
    std::vector<std::pair<std::int32_t, std::int32_t>> stack_;
};

// The width of the refining window: the stars' own, measured on the float
// data through a window as wide as the detector makes them, over the stars
// clear of the noise (over all, without one), since noise peaks are narrow.
// Odd widths still get a window that spans a few pixels. `snr` runs beside
// `stars`.
double windowSigma(const imaging::ImageBuffer& image, const std::vector<stardetection::StarRecord>& stars,
                   const std::vector<double>& snr, const BackgroundMap& sky, std::uint64_t maxThreads) {
    std::vector<double> clearSigmas;
    std::vector<double> allSigmas;
    std::vector<std::array<double, 2>> clear;
    std::vector<std::array<double, 2>> all;
    for (std::size_t k = 0; k < stars.size(); ++k) {
        const double sigma = 0.5 * std::sqrt(std::max(stars[k].majorAxis * stars[k].minorAxis, 0.01));
        allSigmas.push_back(sigma);
        all.push_back({stars[k].x, stars[k].y});
        if (snr[k] >= kCatalogClearSnr) {
            clearSigmas.push_back(sigma);
            clear.push_back({stars[k].x, stars[k].y});
        }
    }
    const bool anyClear = !clear.empty();
    const double detected =
        std::clamp(medianOfDoubles(anyClear ? clearSigmas : allSigmas), kWindowSigmaLeast, kWindowSigmaMost);
    const double measured = measureStarSigma(image, anyClear ? clear : all, sky, detected, maxThreads);
    return std::clamp(measured > 0.0 ? measured : detected, kWindowSigmaLeast, kWindowSigmaMost);
}

}  // namespace

std::vector<std::uint8_t> renderDetectionImage(const imaging::ImageBuffer& image, std::uint64_t maxThreads) {
    std::vector<std::uint8_t> rendered;
    renderDetectionImageInto(image, maxThreads, false, rendered);
    return rendered;
}

AnalysisCatalog analyzeFrame(const imaging::ImageBuffer& image, const Settings& settings, std::uint64_t maxThreads) {
    AnalysisWorkspace workspace;
    return analyzeFrame(image, settings, maxThreads, workspace);
}

namespace {

// What the detection of a Light leaves for the measures on its float data:
// its stars, with saturated halves merged and those cut by the border left
// out, the frame's background and the map of its sky. Nothing of it lives in
// the workspace, so the next Light's detection may begin while these are
// measured.
struct DetectedFrame {
    bool analysable = false;
    std::vector<stardetection::StarRecord> stars;
    FrameBackground measured;
    BackgroundMap sky;
    double elapsedMs = 0.0;
};

DetectedFrame detectFrame(const imaging::ImageBuffer& image, std::uint64_t maxThreads, AnalysisWorkspace& workspace,
                          const CancelPredicate& cancel = {}) {
    DetectedFrame detected;
    // The detector indexes pixels with signed 32-bit values.
    constexpr std::uint64_t kDetectorPixelLimit = std::uint64_t{1} << 31;
    constexpr auto kInt32Max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (!image.isValid() || image.width > kInt32Max || image.height > kInt32Max ||
        pixelCount(image) >= kDetectorPixelLimit) {
        return detected;
    }

    DetectionImage& rendered = workspace.detectionImage;
    // A mono frame renders grey: the same bytes in all three channels, so the
    // detector reads it as one.
    const bool grey = image.channels == 1;
    stardetection::Settings detection;
    detection.detectionSensitivity = 58.0;
    detection.minimumStarSize = 0.8;
    detection.maximumStarSize = 24.0;
    detection.noiseRejection = 55.0;
    detection.backgroundProtection = 70.0;
    detection.structureRejection = 70.0;
    detection.handleSaturatedStars = true;
    detection.detectEllipticalStars = true;
    detection.deblendCloseStars = true;
    detection.catalogOnly = true;
    detection.workerCap = maxThreads;
    detection.debugView = stardetection::DebugView::overlay;
    stardetection::DetectionResult result;
    // The detector tests a token; the run has a question: a watch asks it
    // while the detection runs (one detection takes seconds on a 24 MP Light).
    const runtime::CancelWatch watch(cancel);
    const runtime::CancellationToken& token = watch.token();
    const auto width = static_cast<std::int32_t>(image.width);
    const auto height = static_cast<std::int32_t>(image.height);
    bool renderable = false;
    const auto detect = [&] {
        renderable = renderDetectionImageInto(image, maxThreads, grey, rendered);
        if (!renderable) return;
        if (grey) {
            stardetection::DetectGreyStars(result, rendered.data(), width, height, detection, token,
                                           workspace.detection);
        } else {
            stardetection::DetectStars(result, rendered.data(), width, height, detection, token,
                                       workspace.detection);
        }
    };
    // The photometry's background and noise come from a serial walk of a
    // sample of the frame; with threads to spare it runs beside the detection.
    // So does the map of the sky the catalog is ranked against.
    // A cancel heard by the detection skips the map, which the detection's
    // end waits for; a map left unmeasured is never used.
    const auto measureBackground = [&] {
        detected.measured = measureFrameBackground(image, 1);
        if (runtime::isCancelled(token)) return;
        detected.sky = measureBackgroundMap(image, detected.measured, maxThreads);
    };
    try {
        runtime::runBeside(maxThreads != 1, detect, measureBackground);
        runtime::throwIfCancelled(token);
    } catch (const runtime::OperationCancelled&) {
        throw CancellationRequested{};
    }
    if (!renderable) return detected;

    detected.analysable = true;
    detected.stars = std::move(result.stars);
    SaturatedStarMerger(rendered.data(), grey, width, height, detection.maximumStarSize).merge(detected.stars);
    // Before the cap, so that it counts whole stars.
    std::erase_if(detected.stars, [](const stardetection::StarRecord& star) { return star.touchesBorder; });
    detected.elapsedMs = result.elapsedMs;
    return detected;
}

AnalysisCatalog catalogOf(const imaging::ImageBuffer& image, const Settings& settings, std::uint64_t maxThreads,
                          DetectedFrame detected) {
    AnalysisCatalog catalog;
    if (!detected.analysable) return catalog;
    std::vector<stardetection::StarRecord> stars = std::move(detected.stars);
    const BackgroundMap& sky = detected.sky;
    const FrameBackground& measured = detected.measured;
    // The catalog's positions are the stars' windowed centres, and it ranks
    // them by what it measures there, so that its order is that of its own
    // positions. Every star is refined, so that a cap changes no position.
    const double window = windowSigma(image, stars, localSignalToNoise(image, stars, sky, maxThreads), sky, maxThreads);
    refineStarPositions(image, stars, sky, window, maxThreads);
    std::vector<double> snr = localSignalToNoise(image, stars, sky, maxThreads);
    if (!settings.keepAllStars) keepCatalogCandidates(stars, snr, settings.maxAnalysisStars);
    measureStars(image, stars, measured, maxThreads);
    // Ties on rank, confidence and flux go by id, so equal input gives an equal catalog.
    std::vector<std::size_t> order(stars.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) {
        const RankedStar lhs = rankOf(stars[l], snr[l]);
        const RankedStar rhs = rankOf(stars[r], snr[r]);
        if (ahead(lhs, rhs)) return true;
        if (ahead(rhs, lhs)) return false;
        if (registration::descendingNanLast(stars[l].flux, stars[r].flux)) return true;
        if (registration::descendingNanLast(stars[r].flux, stars[l].flux)) return false;
        return stars[l].id < stars[r].id;
    });
    const std::size_t kept = settings.keepAllStars
                                 ? order.size()
                                 : std::min(order.size(), static_cast<std::size_t>(settings.maxAnalysisStars));
    std::vector<stardetection::StarRecord> ranked;
    ranked.reserve(kept);
    for (std::size_t k = 0; k < kept; ++k) ranked.push_back(std::move(stars[order[k]]));
    stars = std::move(ranked);

    std::vector<double> widths;
    std::vector<double> ellipticities;
    std::vector<double> snrs;
    std::vector<double> fluxes;
    for (const stardetection::StarRecord& star : stars) {
        widths.push_back(2.354820045 * 0.5 * std::sqrt(std::max(star.majorAxis * star.minorAxis, 0.01)));
        ellipticities.push_back(std::clamp(star.ellipticity, 0.0, 1.0));
        if (star.snr > 0.0) snrs.push_back(star.snr);
        if (star.flux > 0.0) fluxes.push_back(star.flux);
    }
    catalog.stars = std::move(stars);
    catalog.fwhm = medianOfDoubles(std::move(widths));
    catalog.eccentricity = medianOfDoubles(std::move(ellipticities));
    catalog.snr = medianOfDoubles(std::move(snrs));
    catalog.background = measured.background;
    catalog.noise = measured.noise;
    catalog.flux = medianOfDoubles(std::move(fluxes));
    catalog.elapsedMs = detected.elapsedMs;
    return catalog;
}

}  // namespace

AnalysisCatalog analyzeFrame(const imaging::ImageBuffer& image, const Settings& settings, std::uint64_t maxThreads,
                             AnalysisWorkspace& workspace) {
    return catalogOf(image, settings, maxThreads, detectFrame(image, maxThreads, workspace));
}

std::uint64_t analysisLightsAtOnce(std::uint64_t largestPixels, std::uint64_t lights, std::uint64_t maxThreads,
                                   std::uint64_t memoryJobs) noexcept {
    const std::uint64_t threads = maxThreads == 0 ? runtime::hardwareThreads() : maxThreads;
    const std::uint64_t pixels = std::max<std::uint64_t>(largestPixels, 1);
    const std::uint64_t threadsPerLight =
        std::clamp<std::uint64_t>(runtime::ceilDiv(pixels, kAnalysisPixelsPerThread), 1, threads);
    // Every lane the threads and memory allow: the Lights of a last, partial
    // round take the threads of the lanes left without a Light.
    return std::max<std::uint64_t>(
        std::min({threads / threadsPerLight, lights, std::max<std::uint64_t>(memoryJobs, 1)}), 1);
}

std::uint64_t analysisThreadsForLight(std::size_t index, std::size_t lights, std::uint64_t lanes,
                                      std::uint64_t threads) noexcept {
    const std::uint64_t lanesUsed = std::clamp<std::uint64_t>(lanes, 1, std::max<std::size_t>(lights, 1));
    const std::uint64_t share = std::max<std::uint64_t>(threads / lanesUsed, 1);
    const std::uint64_t full = static_cast<std::uint64_t>(lights) / lanesUsed * lanesUsed;  // Lights of whole rounds
    const std::uint64_t rest = static_cast<std::uint64_t>(lights) - full;
    if (index < full || rest == 0) return share;
    return std::max<std::uint64_t>(threads / rest, share);
}

std::uint64_t analysisLightsAtOnce(const std::vector<const imaging::ImageBuffer*>& images, std::uint64_t maxThreads,
                                   std::uint64_t memoryJobs) noexcept {
    std::uint64_t largest = 1;
    for (const imaging::ImageBuffer* image : images) largest = std::max(largest, pixelCount(*image));
    return analysisLightsAtOnce(largest, images.size(), maxThreads, memoryJobs);
}

namespace {

// One Light's analysis after another, every thread on each: the measures on a
// Light's float data keep only a few threads busy, and the detection has
// serial stretches of its own, so the next Light's detection runs beside them.
void analyzeInTurn(const std::vector<const imaging::ImageBuffer*>& images, const Settings& settings,
                   std::uint64_t maxThreads, AnalysisWorkspace& workspace, const AnalysedFrame& analysed,
                   const CancelPredicate& cancel) {
    DetectedFrame detected = detectFrame(*images.front(), maxThreads, workspace, cancel);
    for (std::size_t i = 0; i < images.size(); ++i) {
        const bool last = i + 1 == images.size();
        DetectedFrame next;
        AnalysisCatalog catalog;
        bool nextCancelled = false;
        const auto detectNext = [&] {
            if (last) return;
            try {
                next = detectFrame(*images[i + 1], maxThreads, workspace, cancel);
            } catch (const CancellationRequested&) {
                nextCancelled = true;  // this Light's catalog is handed on first
            }
        };
        const auto measure = [&] { catalog = catalogOf(*images[i], settings, maxThreads, std::move(detected)); };
        runtime::runBeside(maxThreads != 1 && !last, detectNext, measure);
        analysed(i, std::move(catalog));
        if (nextCancelled) throw CancellationRequested{};
        detected = std::move(next);
    }
}

// `lanes` Lights at once, each on its share of the threads with a workspace
// of its own; the calling thread hands the catalogs to `analysed` in order
// as they complete. A small Light leaves most threads idle in its serial
// stretches, and thread starts cost more than its short parallel passes gain;
// but in a last, partial round the lanes left without a Light would idle for
// a whole Light's time, so its Lights share their threads.
void analyzeSideBySide(const std::vector<const imaging::ImageBuffer*>& images, const Settings& settings,
                       std::uint64_t maxThreads, std::uint64_t lanes, const AnalysedFrame& analysed,
                       const CancelPredicate& cancel) {
    const std::size_t n = images.size();
    const std::uint64_t threads = maxThreads == 0 ? runtime::hardwareThreads() : maxThreads;
    std::vector<AnalysisWorkspace> workspaces(static_cast<std::size_t>(lanes));
    runtime::runLanesInOrder(
        n, lanes,
        [&](std::uint64_t i, std::uint64_t lane) {
            const std::uint64_t share = analysisThreadsForLight(i, n, lanes, threads);
            AnalysisWorkspace& workspace = workspaces[static_cast<std::size_t>(lane)];
            return catalogOf(*images[i], settings, share, detectFrame(*images[i], share, workspace, cancel));
        },
        [&](std::uint64_t i, AnalysisCatalog catalog) {
            analysed(static_cast<std::size_t>(i), std::move(catalog));
            return true;
        });
}

}  // namespace

void analyzeFrames(const std::vector<const imaging::ImageBuffer*>& images, const Settings& settings,
                   std::uint64_t maxThreads, std::uint64_t lanes, AnalysisWorkspace& workspace,
                   const AnalysedFrame& analysed, const CancelPredicate& cancel) {
    if (images.empty()) return;
    if (lanes <= 1) {
        analyzeInTurn(images, settings, maxThreads, workspace, analysed, cancel);
    } else {
        analyzeSideBySide(images, settings, maxThreads, lanes, analysed, cancel);
    }
}

void copyAnalysisMeasures(Registration& registration, const AnalysisCatalog& catalog) {
    registration.fwhm = catalog.fwhm;
    registration.eccentricity = catalog.eccentricity;
    registration.snr = catalog.snr;
    registration.background = catalog.background;
    registration.noise = catalog.noise;
}

}  // namespace velmora::stacking
