/*
 * Live previews are cancelled through one process-wide atomic generation: a request raises it to
 * its own number and carries a token that watches it, so a newer request ends an older one at its
 * next check. The region preview validates its request and allocates its output first, then locks
 * the shared cache, checks the revision, picks a pyramid level and blends pixels from it. Encoding
 * to text happens after the lock is released. The invert preview uses neither the cache nor the
 * generation, since its pixels travel in the payload.
 */
#include "caches/preview.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "text/base64.h"
#include "text/failure.h"
#include "text/fields.h"
#include "text/json_reader.h"

std::atomic<std::uint64_t> VL_livePreviewGeneration{0};

namespace {

// Output columns whose source taps are held at once.
constexpr std::int32_t kColumnStrip = 4096;

// Source row (or column) pair and blend weight for one output row (or column).
struct Tap {
    std::size_t first;
    std::size_t second;
    // Share of the second sample: 0 gives the first alone, 0.5 an even mix.
    double weight;
};

// Maps the centre of an output pixel through the region to full-resolution coordinates, then
// scales it to the chosen level. The halves convert between pixel indices and pixel centres.
// Example: a region of 2 from start 0 stretched to 4, on a level of the source's own size, puts
// index 1 at 1.5 * 2 / 4 - 0.5 = 0.25, which gives samples 0 and 1 with weight 0.25.
Tap tapFor(std::int32_t index, std::int32_t regionSize, std::int32_t targetSize, std::int32_t regionStart,
           std::int32_t levelSize, std::int32_t sourceSize) {
    const double position =
        ((static_cast<double>(index) + 0.5) * static_cast<double>(regionSize) / static_cast<double>(targetSize) +
         static_cast<double>(regionStart)) *
            (static_cast<double>(levelSize) / static_cast<double>(sourceSize)) -
        0.5;
    const double below = std::floor(position);
    const double last = static_cast<double>(levelSize - 1);
    const double first = std::clamp(below, 0.0, last);
    const auto a = static_cast<std::size_t>(first);
    // On the last row or column both samples are the same one, so the blend never reads past the
    // level.
    const std::size_t b = std::min(a + 1, static_cast<std::size_t>(levelSize - 1));
    return {a, b, std::clamp(position - below, 0.0, 1.0)};
}

}  // namespace

std::uint64_t VL_raisePreviewGeneration(std::uint64_t value) {
    std::uint64_t current = VL_livePreviewGeneration.load();
    // A failed exchange reloads `current`, so the loop also ends when another thread has meanwhile
    // stored `value` or something higher. A plain store here could lower the generation.
    while (current < value && !VL_livePreviewGeneration.compare_exchange_weak(current, value)) {
    }
    return VL_livePreviewGeneration.load();
}

std::uint64_t VL_currentPreviewGeneration() { return VL_livePreviewGeneration.load(); }

velmora::runtime::CancellationToken VL_previewCancelToken(const std::string& request) {
    return VL_previewCancelTokenFor(VL_saturateToUint64(VL_jsonNumber(request, "cancelGeneration", 0.0)));
}

velmora::runtime::CancellationToken VL_previewCancelTokenFor(std::uint64_t generation) {
    if (generation == 0) return {};
    // Raised before the token exists, so starting this request is what supersedes older ones. A
    // generation already behind the stored one changes nothing here.
    VL_raisePreviewGeneration(generation);
    return {nullptr, &VL_livePreviewGeneration, generation};
}

std::string VL_setPreviewGeneration(const std::string& text) {
    // An empty text becomes 0, which can't exceed the stored value, so the call then just reads
    // the generation.
    const std::uint64_t generation = text.empty() ? 0 : VL_fieldToUint64(text, "generation");
    return std::to_string(VL_raisePreviewGeneration(generation));
}

int VL_selectLiveCacheLevel(const std::vector<VL_LiveCacheLevel>& levels, std::int32_t width, std::int32_t height,
                            std::int32_t regionWidth, std::int32_t regionHeight, std::int32_t targetWidth,
                            std::int32_t targetHeight) {
    int chosen = -1;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // The level's pixels inside the region, with half a pixel of tolerance. Example: levels
        // 2000 and 1000 wide of a 4000 source, region 2000, target 800: the first gives 1000.5 and
        // is kept, the second gives 500.5 and stops the walk, provided the heights agree.
        const double across = static_cast<double>(levels[i].width) * regionWidth / width + 0.5;
        const double down = static_cast<double>(levels[i].height) * regionHeight / height + 0.5;
        if (across < targetWidth || down < targetHeight) break;
        chosen = static_cast<int>(i);
    }
    return chosen;
}

std::string VL_renderSharedLiveSourcePreview(const std::string& request) {
    if (request.empty() || request[0] != '{') VL_fail("Invalid shared live source preview payload.");
    const VL_JsonKeys keys(request);  // the request's one scan
    // Comes before the other checks, so a superseded request ends as cancelled, and a request
    // refused further down has still raised the generation.
    const velmora::runtime::CancellationToken token =
        VL_previewCancelTokenFor(VL_saturateToUint64(keys.number("cancelGeneration", 0.0)));
    velmora::runtime::throwIfCancelled(token);

    VL_refuseUnknownKeys(request, "shared live source preview request", {VL_kPreviewRequestKeys}, "it reads",
                         VL_kPreviewRequestKeys);
    VL_requireJsonKinds(keys,
                        {"generation", "regionLeft", "regionTop", "regionRight", "regionBottom", "cancelGeneration"},
                        VL_JsonKind::number);
    const std::uint64_t generation = VL_saturateToUint64(keys.number("generation", 0.0));
    std::int32_t left = VL_roundToInt32(keys.number("regionLeft", 0.0));
    std::int32_t top = VL_roundToInt32(keys.number("regionTop", 0.0));
    std::int32_t right = VL_roundToInt32(keys.number("regionRight", 0.0));
    std::int32_t bottom = VL_roundToInt32(keys.number("regionBottom", 0.0));
    VL_requirePreviewTargets(keys);
    const std::int32_t targetWidth = std::max(VL_roundToInt32(keys.number("targetWidth", 1.0)), 1);
    const std::int32_t targetHeight = std::max(VL_roundToInt32(keys.number("targetHeight", 1.0)), 1);
    // Widened before multiplying, because the product of two 32-bit sides can overflow 32 bits.
    const std::uint64_t targetPixels = static_cast<std::uint64_t>(targetWidth) * static_cast<std::uint64_t>(targetHeight);
    if (targetPixels > 100000000u) {
        VL_fail("The shared live source preview target is too large. " + std::to_string(targetWidth) + " x " +
                std::to_string(targetHeight) + " is " + std::to_string(targetPixels) +
                " pixels; a preview holds at most 100000000.");
    }
    VL_requirePreviewGeneration(keys);

    // Up to 300 million bytes, allocated and zeroed before the lock is taken so that other users
    // of the cache don't wait for it.
    std::vector<std::uint8_t> output(static_cast<std::size_t>(targetPixels) * 3u, 0);
    std::vector<Tap> columns;
    columns.reserve(static_cast<std::size_t>(std::min(targetWidth, kColumnStrip)));
    {
        auto& cache = VL_sharedLiveSourceCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        // Checked under the same lock as the sampling, so no publication can swap the pixels in
        // between. The empty test covers revision 0, before anything was published.
        if (generation != cache.revision || cache.pixels.empty()) {
            VL_fail("The shared live source cache is unavailable or stale.");
        }
        const std::int32_t W = cache.width;
        const std::int32_t H = cache.height;
        // A region partly or wholly outside the image is pulled in to at least one pixel: with W
        // 1000, 1200 to 1500 becomes 999 to 1000, and -50 to -10 becomes 0 to 1. An empty or
        // reversed region, including one with no coordinates given, means the whole image.
        if (right > left && bottom > top) {
            left = std::min(std::max(left, 0), std::max(W - 1, 0));
            top = std::min(std::max(top, 0), std::max(H - 1, 0));
            right = right < left + 1 ? left + 1 : std::min(right, W);
            bottom = bottom < top + 1 ? top + 1 : std::min(bottom, H);
        } else {
            left = 0;
            top = 0;
            right = W;
            bottom = H;
        }
        const std::int32_t regionWidth = right - left;
        const std::int32_t regionHeight = bottom - top;

        const int level =
            VL_selectLiveCacheLevel(cache.levels, W, H, regionWidth, regionHeight, targetWidth, targetHeight);
        // Points into the cache's own storage, so it is valid only while the lock is held.
        const std::uint8_t* source = level < 0 ? cache.pixels.data() : cache.levels[static_cast<std::size_t>(level)].pixels.data();
        const std::int32_t lw = level < 0 ? W : cache.levels[static_cast<std::size_t>(level)].width;
        const std::int32_t lh = level < 0 ? H : cache.levels[static_cast<std::size_t>(level)].height;
        const std::size_t stride = static_cast<std::size_t>(lw) * 3u;

        // Column taps are made a strip at a time, so a very wide target costs
        // a strip's table, not a table larger than its own output.
        const std::size_t rowBytes = static_cast<std::size_t>(targetWidth) * 3u;
        for (std::int32_t strip = 0; strip < targetWidth; strip += kColumnStrip) {
            const std::int32_t stripEnd = strip + std::min(kColumnStrip, targetWidth - strip);
            // Keeps the capacity reserved before the lock, so refilling the strip allocates
            // nothing.
            columns.clear();
            for (std::int32_t ox = strip; ox < stripEnd; ++ox) {
                columns.push_back(tapFor(ox, regionWidth, targetWidth, left, lw, W));
            }
            for (std::int32_t oy = 0; oy < targetHeight; ++oy) {
                // A cancellation throws from here and the guard releases the mutex on the way out.
                if (oy % 64 == 0) velmora::runtime::throwIfCancelled(token);
                const Tap row = tapFor(oy, regionHeight, targetHeight, top, lh, H);
                const std::uint8_t* row0 = source + row.first * stride;
                const std::uint8_t* row1 = source + row.second * stride;
                std::uint8_t* out = output.data() + static_cast<std::size_t>(oy) * rowBytes +
                                    static_cast<std::size_t>(strip) * 3u;
                for (const Tap& column : columns) {
                    const std::size_t x0 = column.first * 3u;
                    const std::size_t x1 = column.second * 3u;
                    for (std::size_t c = 0; c < 3; ++c) {
                        const double s00 = row0[x0 + c];
                        const double s10 = row0[x1 + c];
                        const double s01 = row1[x0 + c];
                        const double s11 = row1[x1 + c];
                        // Blends across both rows first, then between them; rounding happens once,
                        // at the end.
                        const double a = s00 + (s10 - s00) * column.weight;
                        const double b = s01 + (s11 - s01) * column.weight;
                        *out++ = VL_roundByte(a + (b - a) * row.weight);
                    }
                }
            }
        }
    }
    // Skips the encoding when a newer request arrived after the last row check.
    velmora::runtime::throwIfCancelled(token);
    return std::to_string(targetWidth) + "|" + std::to_string(targetHeight) + "|" + VL_base64Encode(output);
}

std::string VL_previewInvert(const std::string& payload) {
    const std::size_t bar = payload.find('|');
    if (payload.empty() || bar == std::string::npos) VL_fail("Invalid preview payload.");
    const double amount = VL_fieldToDouble(payload.substr(0, bar), "amount");
    // An amount that is not a number counts as a full inversion; others are limited to 0 to 100.
    const double a = std::isnan(amount) ? 1.0 : std::max(std::min(amount, 100.0), 0.0) / 100.0;
    std::vector<std::uint8_t> bytes = VL_base64Decode(payload.substr(bar + 1));
    // Alpha bytes stay as they are, and so does an incomplete pixel at the end. Example: amount 25
    // turns 200 into 55 * 0.25 + 0.75 * 200 = 163.75, stored as 164.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) {
            const double v = bytes[i + c];
            bytes[i + c] = VL_roundByte((255.0 - v) * a + (1.0 - a) * v);
        }
    }
    return VL_base64Encode(bytes);
}

addon_value MyLiveSetPreviewGeneration(addon_env env, addon_callback_info info) {
    try {
        std::size_t passed = 0;
        auto args = VL_readArguments(env, info, 1, &passed);
        if (passed == 0) VL_fail("Live preview generation is required.");
        // Passed as text because a JavaScript number holds integers exactly only up to 2^53, less
        // than the 64-bit generation.
        const std::string text =
            VL_requireString(env, args[0], "live_set_preview_generation", "the generation as a text");
        return VL_makeString(env, VL_setPreviewGeneration(text));
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}
