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

std::uint64_t pixelCount(std::uint64_t width, std::uint64_t height) {
    if (height != 0 && width > std::numeric_limits<std::uint64_t>::max() / height) return 0;
    return width * height;
}

float luminanceAt(const imaging::ImageBuffer& image, std::uint64_t x, std::uint64_t y) {
    const float* p = image.pixels.data() + (y * image.width + x) * image.channels;
    if (image.channels == 1) return p[0];
    return (0.7152f * p[1] + 0.2126f * p[0]) + 0.0722f * p[2];
}

// The pixel is rejected when it stands above the robust upper bound of the
// neighbours' peaks and itself, and clearly above every neighbour peak.
bool rejectPixel(float current, const std::vector<float>& samples, std::vector<float>& scratch,
                 const Settings& settings) {
    if (samples.size() < 2) return false;
    scratch.assign(samples.begin(), samples.end());
    scratch.push_back(current);
    const imaging::ClipStatistics stats =
        imaging::computeClipStatistics(scratch, static_cast<double>(settings.sigmaLow),
                                       static_cast<double>(settings.sigmaHigh));
    if (!stats.valid || stats.count < 3) return false;
    if (!(static_cast<double>(current) > stats.high)) return false;
    const float largest = *std::max_element(samples.begin(), samples.end());
    return 0.85f * current > largest;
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

// The row loop both builders share; `sample(x, y, samples)` collects the
// neighbour peaks of one pixel.
template <typename Sampler>
RejectionMaskResult buildMaskRows(const imaging::ImageBuffer& current, const Settings& settings,
                                  const std::function<bool()>& cancel, const Sampler& sample) {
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
                    samples.clear();
                    sample(x, y, samples);
                    if (rejectPixel(luminanceAt(current, x, y), samples, scratch, settings))
                        result.mask[y * w + x] = 255;
                }
            }
        },
        kRowGrain);
    if (stop.load()) {
        result.error = "Star Trail cancelled.";
        return result;
    }
    result.rejectedPixels = static_cast<std::uint64_t>(
        std::count_if(result.mask.begin(), result.mask.end(), [](std::uint8_t b) { return b != 0; }));
    growMaskByDisc(result.mask, w, h, settings.maskGrowPx);
    return result;
}

}  // namespace

bool sampleRegisteredPeakLuminance(const imaging::ImageBuffer& neighbor, const RegistrationPlan& plan,
                                   std::uint64_t i, std::uint64_t j, std::uint64_t x, std::uint64_t y, float& peak) {
    if (!neighbor.isValid() || i >= plan.frameUsable.size() || j >= plan.frameUsable.size() || !plan.frameUsable[i] ||
        !plan.frameUsable[j] || i >= plan.neighbors.size())
        return false;
    const WindowNeighbor* entry = nullptr;
    for (const WindowNeighbor& n : plan.neighbors[i])
        if (n.frame == j) entry = &n;
    if (entry == nullptr || !entry->registration.valid) return false;
    const WindowPairRegistration& r = entry->registration;
    double mx = 0.0, my = 0.0;
    const double px = static_cast<double>(x), py = static_cast<double>(y);
    const bool mapped = r.forward ? registration::warpPoint(r.warp, px, py, mx, my)
                                  : registration::warpPointInverse(r.warp, r.inverseHomography, px, py, mx, my);
    if (!mapped || !std::isfinite(mx) || !std::isfinite(my) || mx < 0.0 || my < 0.0 ||
        mx >= static_cast<double>(neighbor.width) || my >= static_cast<double>(neighbor.height))
        return false;
    const auto fx = static_cast<std::uint64_t>(std::floor(mx));
    const auto fy = static_cast<std::uint64_t>(std::floor(my));
    const std::uint64_t x0 = fx > 2 ? fx - 2 : 0, x1 = std::min(fx + 3, neighbor.width - 1);
    const std::uint64_t y0 = fy > 2 ? fy - 2 : 0, y1 = std::min(fy + 3, neighbor.height - 1);
    float best = 0.0f;
    for (std::uint64_t yy = y0; yy <= y1; ++yy)
        for (std::uint64_t xx = x0; xx <= x1; ++xx) best = std::max(best, luminanceAt(neighbor, xx, yy));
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
    const std::uint64_t i = view.index;
    return buildMaskRows(current, settings, cancel, [&](std::uint64_t x, std::uint64_t y, std::vector<float>& out) {
        for (std::uint64_t j = view.start; j < view.end; ++j) {
            if (j == i || j >= view.plan.frameUsable.size() || i >= view.plan.frameUsable.size() ||
                !view.plan.frameUsable[i] || !view.plan.frameUsable[j])
                continue;
            const auto it = view.luminance.find(j);
            if (it == view.luminance.end()) continue;
            float peak = 0.0f;
            if (sampleRegisteredPeakLuminance(it->second, view.plan, i, j, x, y, peak)) out.push_back(peak);
        }
    });
}

RejectionMaskResult buildRejectionMask(const imaging::ImageBuffer& current, const Settings& settings,
                                       const NeighborWindowView& view, const std::function<bool()>& cancel) {
    return buildMaskRows(current, settings, cancel, [&](std::uint64_t x, std::uint64_t y, std::vector<float>& out) {
        samplePeakLuminanceWindow(view, x, y, out);
    });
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
