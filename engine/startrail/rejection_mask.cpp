#include "startrail/rejection_mask.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "imaging/clip_statistics.h"
#include "startrail/slices.h"

namespace velmora::startrail {
namespace {

constexpr std::uint64_t kRowGrain = 8;
constexpr std::uint64_t kCancelEveryRows = 32;
constexpr std::uint8_t kForegroundBelow = 128;  // a sky-mask byte below this is foreground

std::uint64_t pixelCount(std::uint64_t width, std::uint64_t height) {
    if (height != 0 && width > std::numeric_limits<std::uint64_t>::max() / height) return 0;
    return width * height;
}

float luminanceAt(const imaging::ImageBuffer& image, std::uint64_t x, std::uint64_t y) {
    const float* p = image.pixels.data() + (y * image.width + x) * image.channels;
    if (image.channels == 1) return p[0];
    return (0.7152f * p[1] + 0.2126f * p[0]) + 0.0722f * p[2];
}

// The peak a pixel must stand above: the largest, or with `confirmations` 2
// the second largest (one neighbour alone cannot keep a pixel). Where the
// frame's edge leaves only two neighbours that see the place, the second is
// often a star cut off by the edge, and one neighbour keeps the pixel.
float boundingPeak(const std::vector<float>& samples, int confirmations) {
    float first = samples[0], second = -std::numeric_limits<float>::infinity();
    for (std::size_t k = 1; k < samples.size(); ++k) {
        if (samples[k] > first) {
            second = first;
            first = samples[k];
        } else if (samples[k] > second) {
            second = samples[k];
        }
    }
    return confirmations >= 2 && samples.size() >= 3 ? second : first;
}

// The pixel is rejected when it stands clearly above the bounding neighbour peak
// (0.85 x the pixel above it) and that excess is significant:
// above the robust upper bound of the peaks and itself, or more than
// `sigmaHigh` times the frame's pixel noise above it. The
// second form matters where a streak crosses a star trail: half the
// neighbours see the star and half do not, and the spread of five values
// then lifts the robust bound above any streak. `noise` 0 leaves only the
// first form.
bool rejectPixel(float current, const std::vector<float>& samples, std::vector<float>& scratch,
                 const Settings& settings, float noise, int confirmations) {
    if (samples.size() < 2) return false;
    const float largest = boundingPeak(samples, confirmations);
    if (!(0.85f * current > largest)) return false;
    scratch.assign(samples.begin(), samples.end());
    scratch.push_back(current);
    const imaging::ClipStatistics stats =
        imaging::computeClipStatistics(scratch, static_cast<double>(settings.sigmaLow),
                                       static_cast<double>(settings.sigmaHigh));
    if (!stats.valid || stats.count < 3) return false;
    if (static_cast<double>(current) > stats.high) return true;
    return noise > 0.0f && current - largest > settings.sigmaHigh * noise;
}

// Pixel noise of a one-channel image: the robust spread of differences
// between horizontal neighbours on every 8th row (stars barely touch it).
float pixelNoise(const imaging::ImageBuffer& luminance) {
    std::vector<float> differences;
    const std::uint64_t w = luminance.width, h = luminance.height;
    if (w < 2) return 0.0f;
    for (std::uint64_t y = 0; y < h; y += 8) {
        const float* row = luminance.pixels.data() + y * w;
        for (std::uint64_t x = 0; x + 1 < w; x += 2) {
            const float d = std::fabs(row[x + 1] - row[x]);
            if (std::isfinite(d)) differences.push_back(d);
        }
    }
    if (differences.empty()) return 0.0f;
    const auto middle = differences.begin() + static_cast<std::ptrdiff_t>(differences.size() / 2);
    std::nth_element(differences.begin(), middle, differences.end());
    // The median absolute difference of two samples is 0.954 sigma.
    return *middle / 0.954f;
}

}  // namespace

void growMaskByDisc(std::vector<std::uint8_t>& mask, std::uint64_t width, std::uint64_t height, std::int32_t radius) {
    if (radius < 1 || mask.size() != pixelCount(width, height) || mask.empty()) return;
    const std::vector<std::uint8_t> source = mask;
    const auto r = static_cast<std::int64_t>(radius);
    const auto w = static_cast<std::int64_t>(width);
    const auto h = static_cast<std::int64_t>(height);
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            if (source[static_cast<std::size_t>(y * w + x)] == 0) continue;
            for (std::int64_t dy = -r; dy <= r; ++dy)
                for (std::int64_t dx = -r; dx <= r; ++dx) {
                    if (dx * dx + dy * dy > r * r) continue;
                    const std::int64_t tx = x + dx, ty = y + dy;
                    if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
                    mask[static_cast<std::size_t>(ty * w + tx)] = 255;
                }
        }
}

void samplePeakLuminanceWindow(const NeighborWindowView& view, std::uint64_t x, std::uint64_t y,
                               std::vector<float>& peaks) {
    const std::uint64_t w = view.current->width, h = view.current->height;
    const std::uint64_t x0 = x > 2 ? x - 2 : 0, x1 = std::min(x + 2, w - 1);
    const std::uint64_t y0 = y > 2 ? y - 2 : 0, y1 = std::min(y + 2, h - 1);
    for (const imaging::ImageBuffer& neighbor : *view.neighbors) {
        float peak = 0.0f;
        for (std::uint64_t yy = y0; yy <= y1; ++yy)
            for (std::uint64_t xx = x0; xx <= x1; ++xx) peak = std::max(peak, luminanceAt(neighbor, xx, yy));
        peaks.push_back(peak);
    }
}

namespace {

// A streak fades at its edges and where it crosses a star trail it adds less
// than the 15 % the seed test asks for. Pixels within two pixels of a
// rejected one are rejected too when they stand significantly (more than
// `sigmaHigh` times the pixel noise) above every neighbour peak: the seed
// test finds the transient, this weaker test follows it out to its edges,
// twice, so that it also crosses the stretch beside a post where the seed
// test has too few neighbours that saw the place.
template <typename Sampler>
void extendAlongTransients(const imaging::ImageBuffer& current, const Settings& settings, float noise,
                           int confirmations, const Sampler& sample, std::vector<std::uint8_t>& mask) {
    const std::uint64_t w = current.width, h = current.height;
    if (!(noise > 0.0f) || w < 3 || h < 3) return;
    constexpr std::uint64_t kReach = 2;
    constexpr int kPasses = 2;
    std::vector<float> samples;
    std::vector<std::uint64_t> sources, added;
    for (std::uint64_t p = 0; p < mask.size(); ++p)
        if (mask[p] != 0) sources.push_back(p);
    for (int pass = 0; pass < kPasses && !sources.empty(); ++pass) {
        added.clear();
        for (const std::uint64_t p : sources) {
            const std::uint64_t px = p % w, py = p / w;
            for (std::uint64_t y = std::max<std::uint64_t>(py, kReach + 1) - kReach; y <= std::min(py + kReach, h - 2);
                 ++y)
                for (std::uint64_t x = std::max<std::uint64_t>(px, kReach + 1) - kReach;
                     x <= std::min(px + kReach, w - 2); ++x) {
                    std::uint8_t& byte = mask[y * w + x];
                    if (byte != 0) continue;
                    samples.clear();
                    sample(x, y, samples);
                    if (samples.size() < 2) continue;
                    const float largest = boundingPeak(samples, confirmations);
                    if (luminanceAt(current, x, y) - largest > settings.sigmaHigh * noise) {
                        byte = 255;
                        added.push_back(y * w + x);
                    }
                }
        }
        sources.swap(added);
    }
}

// The row loop both builders share. `sample(x, y, reach, samples)` collects
// the neighbour peaks of one pixel and answers false as soon as enough peaks
// reach `reach` (0.85 x the pixel): such a pixel is kept whatever the
// statistics say, so most pixels need only a few reads. `follow(x, y,
// samples)` collects all of them for the extension.
template <typename Sampler, typename Follower>
RejectionMaskResult buildMaskRows(const imaging::ImageBuffer& current, const Settings& settings, float noise,
                                  int confirmations, const std::function<bool()>& cancel, const Sampler& sample,
                                  const Follower& follow) {
    RejectionMaskResult result;
    const std::uint64_t w = current.width, h = current.height;
    const std::uint64_t pixels = pixelCount(w, h);
    result.mask.assign(pixels, 0);
    if (!settings.rejection) return result;
    result.evidence.assign(pixels, 0);
    std::atomic<bool> stop{false};
    std::mutex cancelLock;
    const std::uint64_t rows = h < 3 ? 0 : h - 2;
    parallelForSlices(
        rows,
        [&](std::uint64_t lo, std::uint64_t hi) {
            std::vector<float> samples;
            std::vector<float> scratch;
            samples.reserve(static_cast<std::size_t>(settings.temporalWindow) + 1);
            scratch.reserve(static_cast<std::size_t>(settings.temporalWindow) + 2);
            for (std::uint64_t y = lo + 1; y <= hi; ++y) {
                if (stop.load()) return;
                if (y % kCancelEveryRows == 0 && cancel) {
                    bool cancelled = false;
                    {
                        std::lock_guard<std::mutex> guard(cancelLock);
                        cancelled = cancel();
                    }
                    if (cancelled) {
                        stop.store(true);
                        return;
                    }
                }
                for (std::uint64_t x = 1; x + 1 < w; ++x) {
                    const float current_ = luminanceAt(current, x, y);
                    const float reach = 0.85f * current_;
                    if (!(reach > 0.0f)) continue;  // every peak is at least 0
                    samples.clear();
                    if (!sample(x, y, reach, samples)) continue;
                    if (rejectPixel(current_, samples, scratch, settings, noise, confirmations)) result.mask[y * w + x] = 255;
                }
            }
        },
        kRowGrain);
    if (stop.load()) {
        result.error = "Star Trail cancelled.";
        return result;
    }
    extendAlongTransients(current, settings, noise, confirmations, follow, result.mask);
    result.rejectedPixels = static_cast<std::uint64_t>(
        std::count_if(result.mask.begin(), result.mask.end(), [](std::uint8_t b) { return b != 0; }));
    growMaskByDisc(result.mask, w, h, settings.maskGrowPx);
    return result;
}

// Peak luminance of a one-channel image over the 6 x 6 block from 2 before
// to 3 after (fx, fy), cut at the border: a star's core still finds itself
// through a pair warp a little off, while a wider block lets stars beside a
// streak vouch for it. Stops early once the peak reaches `reach`.
constexpr std::uint64_t kBlockReach = 2;
float blockPeak(const imaging::ImageBuffer& image, std::uint64_t fx, std::uint64_t fy, float reach) {
    const std::uint64_t w = image.width, h = image.height;
    const std::uint64_t x0 = fx > kBlockReach ? fx - kBlockReach : 0, x1 = std::min(fx + kBlockReach + 1, w - 1);
    const std::uint64_t y0 = fy > kBlockReach ? fy - kBlockReach : 0, y1 = std::min(fy + kBlockReach + 1, h - 1);
    float best = 0.0f;
    for (std::uint64_t yy = y0; yy <= y1; ++yy) {
        const float* row = image.pixels.data() + yy * w;
        for (std::uint64_t xx = x0; xx <= x1; ++xx) best = std::max(best, row[xx]);
        if (best >= reach) return best;
    }
    return best;
}

// Peak of the 3 x 3 block centred on (x, y): a still pixel of a fixed camera
// finds itself there; a wider block would let a star two pixels away speak
// for a streak.
float stillPeak(const imaging::ImageBuffer& image, std::uint64_t x, std::uint64_t y) {
    const std::uint64_t w = image.width;
    const std::uint64_t x0 = x > 0 ? x - 1 : 0, x1 = std::min(x + 1, w - 1);
    const std::uint64_t y0 = y > 0 ? y - 1 : 0, y1 = std::min(y + 1, image.height - 1);
    float best = 0.0f;
    for (std::uint64_t yy = y0; yy <= y1; ++yy) {
        const float* row = image.pixels.data() + yy * w;
        for (std::uint64_t xx = x0; xx <= x1; ++xx) best = std::max(best, row[xx]);
    }
    return best;
}

// Whether a mapped place lies behind the foreground: any of the 2 x 2 pixels
// that hold it (from (fx, fy)) is foreground. Only the place itself counts:
// a block that merely reaches the foreground still saw the sky there.
bool behindForeground(const std::vector<std::uint8_t>& sky, std::uint64_t width, std::uint64_t height, std::uint64_t fx,
                      std::uint64_t fy) {
    const std::uint64_t x1 = std::min(fx + 1, width - 1), y1 = std::min(fy + 1, height - 1);
    return sky[fy * width + fx] < kForegroundBelow || sky[fy * width + x1] < kForegroundBelow ||
           sky[y1 * width + fx] < kForegroundBelow || sky[y1 * width + x1] < kForegroundBelow;
}

const WindowPairRegistration* pairRecord(const RegistrationPlan& plan, std::uint64_t i, std::uint64_t j) {
    if (i >= plan.frameUsable.size() || j >= plan.frameUsable.size() || !plan.frameUsable[i] ||
        !plan.frameUsable[j] || i >= plan.neighbors.size())
        return nullptr;
    for (const WindowNeighbor& n : plan.neighbors[i])
        if (n.frame == j) return n.registration.valid ? &n.registration : nullptr;
    return nullptr;
}

bool mapIntoNeighbor(const WindowPairRegistration& r, const imaging::ImageBuffer& neighbor, std::uint64_t x,
                     std::uint64_t y, std::uint64_t& fx, std::uint64_t& fy) {
    double mx = 0.0, my = 0.0;
    const double px = static_cast<double>(x), py = static_cast<double>(y);
    const bool mapped = r.forward ? registration::warpPoint(r.warp, px, py, mx, my)
                                  : registration::warpPointInverse(r.warp, r.inverseHomography, px, py, mx, my);
    if (!mapped || !std::isfinite(mx) || !std::isfinite(my) || mx < 0.0 || my < 0.0 ||
        mx >= static_cast<double>(neighbor.width) || my >= static_cast<double>(neighbor.height))
        return false;
    fx = static_cast<std::uint64_t>(std::floor(mx));
    fy = static_cast<std::uint64_t>(std::floor(my));
    return true;
}

}  // namespace

bool sampleRegisteredPeakLuminance(const imaging::ImageBuffer& neighbor, const RegistrationPlan& plan,
                                   std::uint64_t i, std::uint64_t j, std::uint64_t x, std::uint64_t y, float& peak) {
    if (!neighbor.isValid() || neighbor.channels != 1) return false;
    const WindowPairRegistration* r = pairRecord(plan, i, j);
    std::uint64_t fx = 0, fy = 0;
    if (r == nullptr || !mapIntoNeighbor(*r, neighbor, x, y, fx, fy)) return false;
    const float best = blockPeak(neighbor, fx, fy, std::numeric_limits<float>::infinity());
    if (!std::isfinite(best)) return false;
    peak = best;
    return true;
}

RejectionMaskResult buildWindowRejectionMask(const imaging::ImageBuffer& current, const Settings& settings,
                                             const TemporalWindowView& view, const std::function<bool()>& cancel) {
    if (!current.isValid()) {
        RejectionMaskResult refused;
        refused.error = "unsupported current Star Trail image";
        return refused;
    }
    struct Neighbor {
        const imaging::ImageBuffer* luminance;
        const WindowPairRegistration* pair;
    };
    std::vector<Neighbor> neighbors;
    const std::uint64_t i = view.index;
    for (std::uint64_t j = view.start; j < view.end; ++j) {
        if (j == i) continue;
        const auto it = view.luminance.find(j);
        const WindowPairRegistration* pair = pairRecord(view.plan, i, j);
        if (it == view.luminance.end() || pair == nullptr || !it->second.isValid() || it->second.channels != 1 ||
            it->second.width != current.width || it->second.height != current.height)
            continue;
        neighbors.push_back({&it->second, pair});
    }
    // A neighbour's evidence is the brighter of where the pixel's sky moved
    // to and the pixel's own place: the foreground does not turn with the
    // sky, so a still pixel (a lit window, a post) finds itself at its own
    // place, while a streak finds neither.
    const std::vector<std::uint8_t>* sky =
        view.skyMask != nullptr && view.skyMask->size() == pixelCount(current.width, current.height) ? view.skyMask
                                                                                                   : nullptr;
    const auto own = view.luminance.find(i);
    const float noise = own != view.luminance.end() && own->second.channels == 1 ? pixelNoise(own->second) : 0.0f;
    // Two neighbours must vouch for a pixel: a satellite crossing two
    // exposures leaves the end of one streak where the next begins, and one
    // neighbour would keep both.
    constexpr int kConfirmations = 2;
    // `seen` leaves out a neighbour behind whose foreground the place lay.
    const auto collect = [&](std::uint64_t x, std::uint64_t y, float reach, bool seen, std::vector<float>& out) {
        int reached = 0;
        for (const Neighbor& n : neighbors) {
            float peak = stillPeak(*n.luminance, x, y);
            if (peak < reach) {
                std::uint64_t fx = 0, fy = 0;
                if (!mapIntoNeighbor(*n.pair, *n.luminance, x, y, fx, fy)) continue;
                peak = std::max(peak, blockPeak(*n.luminance, fx, fy, reach));
                if (!std::isfinite(peak)) continue;
                if (seen && peak < reach && sky != nullptr && behindForeground(*sky, current.width, current.height, fx, fy))
                    continue;
            }
            if (peak >= reach && ++reached >= kConfirmations) return false;
            out.push_back(peak);
        }
        return true;
    };
    // Where a neighbour's view of the place was blocked (a star that sets
    // behind a ridge, passes a post), its dark pixels there are no evidence
    // against the pixel: at the ends of the sequence every window neighbour
    // lies on one side in time, and a star rising or setting there was
    // rejected. The extension, which only follows a streak already found,
    // still counts them, so a streak beside a post is followed to it.
    return buildMaskRows(
        current, settings, noise, kConfirmations, cancel,
        [&](std::uint64_t x, std::uint64_t y, float reach, std::vector<float>& out) {
            return collect(x, y, reach, true, out);
        },
        [&](std::uint64_t x, std::uint64_t y, std::vector<float>& out) {
            collect(x, y, std::numeric_limits<float>::infinity(), false, out);
        });
}

RejectionMaskResult buildRejectionMask(const imaging::ImageBuffer& current, const Settings& settings,
                                       const NeighborWindowView& view, const std::function<bool()>& cancel) {
    return buildMaskRows(
        current, settings, 0.0f, 1, cancel,
        [&](std::uint64_t x, std::uint64_t y, float, std::vector<float>& out) {
            samplePeakLuminanceWindow(view, x, y, out);
            return true;
        },
        [&](std::uint64_t x, std::uint64_t y, std::vector<float>& out) { samplePeakLuminanceWindow(view, x, y, out); });
}

RejectionMaskResult buildNeighborRejectionMask(const imaging::ImageBuffer& current,
                                               const std::vector<imaging::ImageBuffer>& neighbors,
                                               Settings settings) {
    RejectionMaskResult result;
    if (!current.isValid()) {
        result.error = "unsupported current Star Trail image";
        return result;
    }
    for (const imaging::ImageBuffer& neighbor : neighbors)
        if (!neighbor.isValid() || neighbor.width != current.width || neighbor.height != current.height ||
            neighbor.channels != current.channels) {
            result.error = "registered Star Trail neighbor size or channel mismatch";
            return result;
        }
    const Settings clamped = clampStarTrailSettings(settings);
    return buildRejectionMask(current, clamped, NeighborWindowView{&current, &neighbors}, nullptr);
}

}  // namespace velmora::startrail
