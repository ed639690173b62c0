/*
 * Supplies the shared plumbing between a JSON effect request and an image engine: it reads and
 * checks the request, copies pixels out of a cached source, and packs the result into a text
 * answer. A preview goes from VL_beginTonePreview through a region copy, optionally padded by a
 * halo and shrunk, to VL_tonePreviewAnswer; an apply takes either pixels sent with the request or
 * a band cut from the shared cache. The shared state is the source cache, guarded by its own
 * mutex. Copies are made under that lock, so an engine can work on its own pixels after it is
 * released. Functions ending in "Locked" expect the caller to hold the lock already.
 */
#include "effects/tone_protocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "text/base64.h"
#include "effects/parallel_rows.h"
#include "runtime/counting.h"
#include "runtime/large_blocks.h"
#include "text/failure.h"
#include "text/fields.h"
#include "text/json_reader.h"
#include "images/opencv_loader.h"
#include "caches/preview.h"

namespace {

// Images, answers and bands of a 24 MP document are tens of megabytes, each
// first touched by the fill: advised storage faults in a few large steps.
std::vector<std::uint8_t> freshBytes(std::size_t count) {
    // Callers here overwrite the full count, so none of them relies on what the fresh bytes hold
    // at first.
    return velmora::runtime::freshLargeContainer<std::vector<std::uint8_t>>(count);
}

// ---- scaling ----------------------------------------------------------------------

// Conversions of large blocks are spread over the row runner in runs of
// 16,384 components; a small block stays on the caller.
template <typename Body>
void forEachComponentRange(std::size_t components, const Body& body) {
    // Runs split the block by component, not by pixel: 16,384 is no multiple of 3, so a run may
    // start in the middle of an RGB triple. The body must therefore treat components
    // independently, and since runs may execute at the same time it may write only inside its own
    // range.
    constexpr std::size_t kRun = 16384;
    const std::size_t runs = velmora::runtime::ceilDiv(components, kRun);
    // The runner counts in runs, so its bounds are multiplied back into components and the last
    // one is cut to the real count. With 40,000 components there are 3 runs, and the third covers
    // 32,768 to 40,000 instead of reaching 49,152.
    velmora::effects::parallelRows(runs, components / 3, [&](std::uint64_t first, std::uint64_t last) {
        body(static_cast<std::size_t>(first) * kRun, std::min(static_cast<std::size_t>(last) * kRun, components));
    });
}

// Resamples `height` rows of `width` pixels starting at `first`, rows
// `stride` bytes apart (a view into a larger image, or a whole image).
VL_ToneImage resizeView(const std::uint8_t* first, std::size_t stride, std::int32_t width, std::int32_t height,
                        std::int32_t newWidth, std::int32_t newHeight, int interpolation) {
    // cv::Mat only views the bytes; resize never writes its source.
    const cv::Mat source(height, width, CV_8UC3, const_cast<std::uint8_t*>(first), stride);
    cv::Mat scaled;
    // The target size is given explicitly, so OpenCV derives the factors from the two sizes and
    // the zero scale arguments have no effect.
    cv::resize(source, scaled, cv::Size(newWidth, newHeight), 0.0, 0.0, interpolation);
    VL_ToneImage out;
    out.width = newWidth;
    out.height = newHeight;
    const std::size_t rowBytes = static_cast<std::size_t>(newWidth) * 3;
    out.pixels = freshBytes(rowBytes * static_cast<std::size_t>(newHeight));
    for (std::int32_t y = 0; y < newHeight; ++y) {  // also makes a strided result contiguous
        std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * rowBytes, scaled.ptr<std::uint8_t>(y), rowBytes);
    }
    return out;
}

// A whole image is a view whose stride is exactly its own row length, as VL_ToneImage rows are
// stored without padding.
VL_ToneImage resizeImage(const VL_ToneImage& image, std::int32_t width, std::int32_t height, int interpolation) {
    return resizeView(image.pixels.data(), static_cast<std::size_t>(image.width) * 3, image.width, image.height, width,
                      height, interpolation);
}

// Area interpolation whenever a side shrinks, bilinear when the image only grows.
int interpolationFor(std::int32_t width, std::int32_t height, std::int32_t targetWidth, std::int32_t targetHeight) {
    // One shrinking side is enough to choose area: 800 x 600 to 900 x 500 uses it although the
    // width grows. Bilinear sampling on a shrinking side would skip source pixels.
    return targetWidth < width || targetHeight < height ? cv::INTER_AREA : cv::INTER_LINEAR;
}

// ---- source access -------------------------------------------------------------------

// The checks every preview makes under the source's lock. A pixel buffer
// shorter than its dimensions counts as no source rather than being read past.
template <typename Cache>
void checkPreviewSource(const Cache& cache, const VL_TonePreviewRequest& request, const VL_ToneTexts& texts) {
    // The order matters: width is proven positive before it divides. Dividing the byte count
    // instead of multiplying the sides also rules out overflow. For 100 x 50, 15,000 bytes give
    // 15,000 / 3 / 100 = 50 rows and pass, while 14,999 give 49 and are refused.
    const bool sized = cache.width >= 1 && cache.height >= 1 &&
                       cache.pixels.size() / 3 / static_cast<std::uint64_t>(cache.width) >=
                           static_cast<std::uint64_t>(cache.height);
    if (cache.pixels.empty() || !sized) VL_fail(VL_toneText(texts.previewNoSource, request.cacheName));
    // Compared after the no-source check, so an empty cache is reported as missing and not as
    // changed.
    if (request.generation != cache.revision) VL_fail(VL_toneText(texts.previewSourceChanged, request.cacheName));
}

// Copies the half-open rectangle [x0, x1) x [y0, y1) row by row into a contiguous image. Nothing
// is checked here: the caller must pass a rectangle that lies inside the source, as
// VL_resolveToneRegion and haloGeometry produce from a checked cache.
VL_ToneImage copyRect(const std::vector<std::uint8_t>& pixels, std::int32_t sourceWidth, std::int64_t x0,
                      std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    VL_ToneImage out;
    out.width = static_cast<std::int32_t>(x1 - x0);
    out.height = static_cast<std::int32_t>(y1 - y0);
    const std::size_t rowBytes = static_cast<std::size_t>(out.width) * 3;
    out.pixels = freshBytes(rowBytes * static_cast<std::size_t>(out.height));
    for (std::int64_t y = y0; y < y1; ++y) {
        const std::size_t from = (static_cast<std::size_t>(y) * static_cast<std::size_t>(sourceWidth) +
                                  static_cast<std::size_t>(x0)) *
                                 3;
        std::memcpy(out.pixels.data() + static_cast<std::size_t>(y - y0) * rowBytes, pixels.data() + from, rowBytes);
    }
    return out;
}

// Needs the cache lock held and checkPreviewSource passed, since the resolved region is trusted to
// lie within the pixel buffer.
template <typename Cache>
VL_ToneImage cropRegion(const Cache& cache, const VL_TonePreviewRequest& request) {
    const VL_ToneRegion region = VL_resolveToneRegion(request.regionLeft, request.regionTop, request.regionRight,
                                                      request.regionBottom, cache.width, cache.height);
    return copyRect(cache.pixels, cache.width, region.x0, region.y0, region.x1, region.y1);
}

// The region at the target size, resampled straight out of the cache: a
// preview of a large document never copies the full-resolution region.
template <typename Cache>
VL_ToneImage scaledRegion(const Cache& cache, const VL_TonePreviewRequest& request) {
    const VL_ToneRegion region = VL_resolveToneRegion(request.regionLeft, request.regionTop, request.regionRight,
                                                      request.regionBottom, cache.width, cache.height);
    const std::int32_t w = region.x1 - region.x0;
    const std::int32_t h = region.y1 - region.y0;
    std::int32_t targetWidth = request.targetWidth;
    std::int32_t targetHeight = request.targetHeight;
    // The cap comes before the size comparison, so a target larger than the region on both sides
    // ends in the plain copy below. VL_tonePreviewAnswer does the enlarging to the requested size
    // after processing.
    VL_capToneTarget(targetWidth, targetHeight, w, h);
    if (w == targetWidth && h == targetHeight) {
        return copyRect(cache.pixels, cache.width, region.x0, region.y0, region.x1, region.y1);
    }
    // The stride is that of the full image, not of the region: the view starts at the region's
    // first pixel and each step down skips the columns outside it.
    const std::size_t stride = static_cast<std::size_t>(cache.width) * 3;
    return resizeView(cache.pixels.data() + static_cast<std::size_t>(region.y0) * stride +
                          static_cast<std::size_t>(region.x0) * 3,
                      stride, w, h, targetWidth, targetHeight, interpolationFor(w, h, targetWidth, targetHeight));
}

std::int32_t clampedRound(double value, std::int64_t lo, std::int64_t hi) {
    // The upper bound is applied last, so it would win if lo exceeded hi. Rounding is to nearest
    // with halves away from zero, so 2.5 becomes 3.
    const std::int64_t rounded = std::lround(value);
    return static_cast<std::int32_t>(std::min(std::max(rounded, lo), hi));
}

}  // namespace

// Replaces only the first "{cache}", whose length is the 7 below. A null text becomes an empty
// string, so a descriptor may leave unused entries null when they pass through here.
std::string VL_toneText(const char* text, const std::string& cacheName) {
    std::string out = text != nullptr ? text : "";
    const std::size_t at = out.find("{cache}");
    if (at != std::string::npos) out.replace(at, 7, cacheName);
    return out;
}

// ---- request keys -------------------------------------------------------------

double VL_toneNumber(const VL_JsonKeys& keys, const char* key, double fallback) {
    // A number written as a text ("7") or a word would quietly run with the
    // default: the request is refused naming the key instead.
    if (std::string problem = VL_jsonKindProblem(keys, key, VL_JsonKind::number); !problem.empty()) VL_fail(problem);
    // A value that is not finite is replaced by the fallback before callers round or saturate it.
    const double value = keys.number(key, fallback);
    return std::isfinite(value) ? value : fallback;
}

// The fallback travels through double and back unchanged, because a double holds each 32-bit
// integer exactly.
std::int32_t VL_toneRoundedInt(const VL_JsonKeys& keys, const char* key, std::int32_t fallback) {
    return VL_roundToInt32(VL_toneNumber(keys, key, static_cast<double>(fallback)));
}

// An absent key reads as 0, a value that the band path refuses outright in checkToneBandSource.
std::uint64_t VL_toneGeneration(const VL_JsonKeys& keys, const char* key) {
    return VL_saturateToUint64(VL_toneNumber(keys, key, 0.0));
}

// A cheap shape test, not a parse: the very first character must be the opening brace, so even a
// leading space is refused.
void VL_checkTonePayload(const std::string& request, const char* message) {
    if (request.empty() || request[0] != '{') VL_fail(message);
}

// ---- previews -----------------------------------------------------------------

VL_TonePreviewRequest VL_beginTonePreview(const VL_JsonKeys& keys, const VL_ToneTexts& texts) {
    // The order of the steps below decides which failure a caller sees. The payload shape comes
    // first, then cancellation, so a superseded preview stops before its region, targets and
    // budget are examined.
    VL_checkTonePayload(keys.text(), texts.previewPayload);
    VL_TonePreviewRequest r;
    r.token = VL_previewCancelTokenFor(VL_saturateToUint64(keys.number("cancelGeneration", 0.0)));
    velmora::runtime::throwIfCancelled(r.token);
    r.generation = VL_toneGeneration(keys, "generation");
    // The four edges default to 0, which VL_resolveToneRegion takes as the whole image.
    r.regionLeft = VL_toneRoundedInt(keys, "regionLeft", 0);
    r.regionTop = VL_toneRoundedInt(keys, "regionTop", 0);
    r.regionRight = VL_toneRoundedInt(keys, "regionRight", 0);
    r.regionBottom = VL_toneRoundedInt(keys, "regionBottom", 0);
    VL_requirePreviewTargets(keys);
    // Clamped to at least 1, so later divisions and products never meet a zero or negative side.
    // The budget check must follow, as it bounds the memory the answer can take.
    r.targetWidth = std::max(VL_toneRoundedInt(keys, "targetWidth", 1), 1);
    r.targetHeight = std::max(VL_toneRoundedInt(keys, "targetHeight", 1), 1);
    VL_requireTonePreviewBudget(r.targetWidth, r.targetHeight, texts.previewTooLarge);
    VL_requirePreviewGeneration(keys);
    return r;
}

// Two positive 32-bit sides multiply to less than 2^62, so the 64-bit product cannot wrap past the
// limit. The text must not be null here, because a std::string is built from it directly.
void VL_requireTonePreviewBudget(std::int32_t targetWidth, std::int32_t targetHeight, const char* tooLarge) {
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(std::max(targetWidth, 1)) * static_cast<std::uint64_t>(std::max(targetHeight, 1));
    if (pixels > VL_kTonePreviewMaxPixels) {
        VL_fail(std::string(tooLarge) + " " + std::to_string(targetWidth) + " x " + std::to_string(targetHeight) +
                " is " + std::to_string(pixels) + " pixels; a preview holds at most " +
                std::to_string(VL_kTonePreviewMaxPixels) + ".");
    }
}

// Call it before a step that may resample, since resizeView goes straight to OpenCV without
// testing that it loaded. The loader's reason is appended directly to the text, so the text brings
// its own trailing space.
void VL_requireToneOpenCv(const VL_ToneTexts& texts) {
    std::string error;
    if (!VL_ensureOpenCvLoaded(error)) VL_fail(texts.previewOpenCv + error);
}

VL_ToneRegion VL_resolveToneRegion(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                                   std::int32_t width, std::int32_t height) {
    // An empty or inverted rectangle means the whole image and is not an error. That is why the
    // outside test below applies only to real rectangles.
    const bool whole = right <= left || bottom <= top;
    if (!whole && (right <= 0 || bottom <= 0 || left >= width || top >= height)) {
        VL_fail("The preview region " + std::to_string(left) + ", " + std::to_string(top) + " to " +
                std::to_string(right) + ", " + std::to_string(bottom) + " lies wholly outside the " +
                std::to_string(width) + " x " + std::to_string(height) + " image.");
    }
    if (whole) {
        left = 0;
        top = 0;
        right = width;
        bottom = height;
    }
    VL_ToneRegion r;
    // A region that overlaps the image partly is clipped. In a 1000 x 800 image, -50, 100 to 300,
    // 900 becomes 0, 100 to 300, 800. The starts are held to the last column and row, so that
    // adding one still gives a valid end.
    r.x0 = std::min(std::max(left, 0), std::max(width - 1, 0));
    r.y0 = std::min(std::max(top, 0), std::max(height - 1, 0));
    r.x1 = std::max(std::min(right, width), r.x0 + 1);  // at least one column, even past the edge
    r.y1 = std::max(std::min(bottom, height), r.y0 + 1);
    return r;
}

// The lock covers both the check and the copy; releasing it in between would let the source be
// replaced after its revision was compared.
template <typename Cache>
VL_ToneImage VL_copyTonePlainRegion(Cache& cache, const VL_TonePreviewRequest& request, const VL_ToneTexts& texts) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    checkPreviewSource(cache, request, texts);
    return cropRegion(cache, request);
}

template <typename Cache>
VL_ToneImage VL_copyToneScaledRegion(Cache& cache, const VL_TonePreviewRequest& request, const VL_ToneTexts& texts) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    checkPreviewSource(cache, request, texts);
    return scaledRegion(cache, request);
}

// The template bodies live in this source file, so other files can link only against the cache
// types instantiated here. A further cache type needs its own pair of lines.
template VL_ToneImage VL_copyTonePlainRegion(VL_SharedLiveSourceCache&, const VL_TonePreviewRequest&,
                                             const VL_ToneTexts&);
template VL_ToneImage VL_copyTonePlainRegion(VL_ArcsinhSourceCache&, const VL_TonePreviewRequest&, const VL_ToneTexts&);
template VL_ToneImage VL_copyToneScaledRegion(VL_SharedLiveSourceCache&, const VL_TonePreviewRequest&,
                                              const VL_ToneTexts&);
template VL_ToneImage VL_copyToneScaledRegion(VL_ArcsinhSourceCache&, const VL_TonePreviewRequest&,
                                              const VL_ToneTexts&);

// Does no check of its own: the caller holds the lock and has run VL_checkTonePreviewSourceLocked
// on the same request.
VL_ToneImage VL_copyToneScaledRegionLocked(const VL_SharedLiveSourceCache& cache, const VL_TonePreviewRequest& request) {
    return scaledRegion(cache, request);
}

// Each side is capped separately, so the proportions may change: a 4000 x 500 target on a 1000 x
// 1000 region becomes 1000 x 500. The inner maximum keeps the upper bound at 1 or more, as
// std::clamp requires bounds in order.
void VL_capToneTarget(std::int32_t& targetWidth, std::int32_t& targetHeight, std::int32_t regionWidth,
                      std::int32_t regionHeight) {
    targetWidth = std::clamp(targetWidth, 1, std::max(regionWidth, 1));
    targetHeight = std::clamp(targetHeight, 1, std::max(regionHeight, 1));
}

// Takes the image by value so that a caller can move it in; when the size already fits, the same
// pixels move back out without a copy.
VL_ToneImage VL_scaleToneImage(VL_ToneImage image, std::int32_t targetWidth, std::int32_t targetHeight) {
    if (image.width == targetWidth && image.height == targetHeight) return image;
    return resizeImage(image, targetWidth, targetHeight,
                       interpolationFor(image.width, image.height, targetWidth, targetHeight));
}

namespace {

// The padded rectangle of a region and where the region lies in it.
struct HaloGeometry {
    // The padded rectangle is half-open and in image coordinates, while the insets count from its
    // top left corner.
    std::int64_t px0, py0, px1, py1;
    std::int32_t leftInset, topInset, innerWidth, innerHeight;
};

HaloGeometry haloGeometry(const VL_SharedLiveSourceCache& cache, const VL_TonePreviewRequest& request,
                          std::int64_t halo) {
    const VL_ToneRegion region = VL_resolveToneRegion(request.regionLeft, request.regionTop, request.regionRight,
                                                      request.regionBottom, cache.width, cache.height);
    // No padding reaches beyond the image, so a halo past its size pads as
    // much as the size itself; clamped first, every bound below stays small.
    const std::int64_t h = std::min<std::int64_t>(std::max<std::int64_t>(halo, 0),
                                                  std::max<std::int64_t>(cache.width, cache.height));
    HaloGeometry g{};
    // The padding is cut at the image borders, so it can differ from side to side. With a width of
    // 1000, a region from 10 to 200 and a halo of 32, the padded columns run from 0 to 232, the
    // left inset is 10 and the inner width 190. Code that needs the region's position must use the
    // insets, not the halo.
    g.px0 = std::max<std::int64_t>(region.x0 - h, 0);
    g.py0 = std::max<std::int64_t>(region.y0 - h, 0);
    g.px1 = std::min<std::int64_t>(region.x1 + h, cache.width);
    g.py1 = std::min<std::int64_t>(region.y1 + h, cache.height);
    g.leftInset = static_cast<std::int32_t>(region.x0 - g.px0);
    g.topInset = static_cast<std::int32_t>(region.y0 - g.py0);
    g.innerWidth = region.x1 - region.x0;
    g.innerHeight = region.y1 - region.y0;
    return g;
}

// The preview scale: the larger axis ratio, at most 1.
double haloScale(std::int32_t innerWidth, std::int32_t innerHeight, std::int32_t targetWidth,
                 std::int32_t targetHeight) {
    // Taking the larger ratio keeps the proportions and leaves neither side short of its target,
    // apart from rounding. A 1000 x 500 region for a 500 x 400 target gives max(0.8, 0.5) = 0.8,
    // so work runs at about 800 x 400 and the final step shrinks only the width.
    return std::min(1.0, std::max(static_cast<double>(targetHeight) / std::max(1, innerHeight),
                                  static_cast<double>(targetWidth) / std::max(1, innerWidth)));
}

std::int32_t scaledSide(std::int32_t side, double scale) {
    return std::max<std::int32_t>(1, clampedRound(side * scale, 1, side));
}

// Moves the insets and inner sizes from a pw × ph padded copy onto its
// resampled newWidth × newHeight one.
void rescaleInsets(VL_ToneHaloBand& band, std::int32_t pw, std::int32_t ph, std::int32_t newWidth,
                   std::int32_t newHeight) {
    // The factors come from the sizes really produced, since rounding each side makes them differ
    // slightly from the scale asked for.
    const double sx = static_cast<double>(newWidth) / pw;
    const double sy = static_cast<double>(newHeight) / ph;
    const std::int32_t left = clampedRound(band.leftInset * sx, 0, std::max(newWidth - 1, 0));
    const std::int32_t top = clampedRound(band.topInset * sy, 0, std::max(newHeight - 1, 0));
    // The far edge is scaled and the size taken as a difference, so rounding errors do not add up.
    // Going from 232 to 116 columns, an inset of 10 and a width of 190 give edges 5 and 100, hence
    // a width of 95. The lower bound of left + 1 keeps the inner area from vanishing.
    const std::int32_t right =
        clampedRound(static_cast<double>(band.leftInset + band.innerWidth) * sx, std::int64_t{left} + 1, newWidth);
    const std::int32_t bottom =
        clampedRound(static_cast<double>(band.topInset + band.innerHeight) * sy, std::int64_t{top} + 1, newHeight);
    band.leftInset = left;
    band.topInset = top;
    band.innerWidth = right - left;
    band.innerHeight = bottom - top;
    band.samplingScale = std::min(sx, sy);
}

VL_ToneHaloBand bandOf(const HaloGeometry& g) {
    VL_ToneHaloBand band;
    band.leftInset = g.leftInset;
    band.topInset = g.topInset;
    band.innerWidth = g.innerWidth;
    band.innerHeight = g.innerHeight;
    // The region sizes stay at full resolution when rescaleInsets later changes the inner sizes.
    // VL_finishToneHaloPreview needs them to cap the target by the true region.
    band.regionWidth = g.innerWidth;
    band.regionHeight = g.innerHeight;
    return band;
}

}  // namespace

// Copies the padded region at full resolution. VL_scaleToneHaloBand can shrink the copy afterwards
// without the lock, because the band owns its pixels.
VL_ToneHaloBand VL_copyToneHaloRegion(VL_SharedLiveSourceCache& cache, const VL_TonePreviewRequest& request,
                                      const VL_ToneTexts& texts, std::int64_t halo) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    checkPreviewSource(cache, request, texts);
    const HaloGeometry g = haloGeometry(cache, request, halo);
    VL_ToneHaloBand band = bandOf(g);
    band.padded = copyRect(cache.pixels, cache.width, g.px0, g.py0, g.px1, g.py1);
    return band;
}

void VL_scaleToneHaloBand(VL_ToneHaloBand& band, std::int32_t targetWidth, std::int32_t targetHeight) {
    const double scale = haloScale(band.innerWidth, band.innerHeight, targetWidth, targetHeight);
    band.samplingScale = 1.0;
    // A reduction of 5 percent or less is not worth a resample before processing: a 1000 pixel
    // square for a 960 pixel target has scale 0.96 and stays at full size, and the final step does
    // the shrinking. The negated comparison would also return on NaN.
    if (!(scale < 0.95)) return;
    const std::int32_t pw = band.padded.width;
    const std::int32_t ph = band.padded.height;
    const std::int32_t newWidth = scaledSide(pw, scale);
    const std::int32_t newHeight = scaledSide(ph, scale);
    band.padded = resizeImage(band.padded, newWidth, newHeight, cv::INTER_AREA);
    // Must follow the resize with the old padded sizes, which is why they were saved before the
    // image was replaced.
    rescaleInsets(band, pw, ph, newWidth, newHeight);
}

void VL_checkTonePreviewSourceLocked(const VL_SharedLiveSourceCache& cache, const VL_TonePreviewRequest& request,
                                     const VL_ToneTexts& texts) {
    checkPreviewSource(cache, request, texts);
}

// Takes the lock and hands over to the variant below. A caller that already holds the mutex must
// use that variant directly, since locking a std::mutex twice on one thread is not allowed.
VL_ToneHaloBand VL_copyScaledToneHaloRegion(VL_SharedLiveSourceCache& cache, const VL_TonePreviewRequest& request,
                                            const VL_ToneTexts& texts, std::int64_t halo) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    checkPreviewSource(cache, request, texts);
    return VL_copyScaledToneHaloRegionLocked(cache, request, halo);
}

VL_ToneHaloBand VL_copyScaledToneHaloRegionLocked(const VL_SharedLiveSourceCache& cache,
                                                  const VL_TonePreviewRequest& request, std::int64_t halo) {
    // Reaches the geometry of VL_copyToneHaloRegion followed by VL_scaleToneHaloBand, but
    // resamples straight from the cache, so the padded region is never copied at full size. The
    // 0.95 threshold and the rounding must stay the same in both paths.
    const HaloGeometry g = haloGeometry(cache, request, halo);
    VL_ToneHaloBand band = bandOf(g);
    const double scale = haloScale(g.innerWidth, g.innerHeight, request.targetWidth, request.targetHeight);
    if (!(scale < 0.95)) {
        band.padded = copyRect(cache.pixels, cache.width, g.px0, g.py0, g.px1, g.py1);
        return band;
    }
    const auto pw = static_cast<std::int32_t>(g.px1 - g.px0);
    const auto ph = static_cast<std::int32_t>(g.py1 - g.py0);
    const std::int32_t newWidth = scaledSide(pw, scale);
    const std::int32_t newHeight = scaledSide(ph, scale);
    const std::size_t stride = static_cast<std::size_t>(cache.width) * 3;
    band.padded = resizeView(cache.pixels.data() + static_cast<std::size_t>(g.py0) * stride +
                                 static_cast<std::size_t>(g.px0) * 3,
                             stride, pw, ph, newWidth, newHeight, cv::INTER_AREA);
    rescaleInsets(band, pw, ph, newWidth, newHeight);
    return band;
}

VL_ToneImage VL_finishToneHaloPreview(const VL_ToneHaloBand& band, const std::vector<std::uint8_t>& rows,
                                      std::int32_t targetWidth, std::int32_t targetHeight) {
    // The engine's rows keep the full padded width but cover only the inner height: the halo above
    // and below is already gone, while the left and right halo are cut off here. A different size
    // would misplace the reads below, so it is refused as a programming error and not as a bad
    // request.
    const std::size_t paddedRow = static_cast<std::size_t>(band.padded.width) * 3;
    if (rows.size() != paddedRow * static_cast<std::size_t>(band.innerHeight)) {
        throw std::logic_error("The engine answered another number of rows than the band asked for.");
    }
    VL_ToneImage inner;
    inner.width = band.innerWidth;
    inner.height = band.innerHeight;
    const std::size_t innerRow = static_cast<std::size_t>(band.innerWidth) * 3;
    inner.pixels = freshBytes(innerRow * static_cast<std::size_t>(band.innerHeight));
    for (std::int32_t y = 0; y < band.innerHeight; ++y) {
        std::memcpy(inner.pixels.data() + static_cast<std::size_t>(y) * innerRow,
                    rows.data() + static_cast<std::size_t>(y) * paddedRow + static_cast<std::size_t>(band.leftInset) * 3,
                    innerRow);
    }
    // Capped by the region's original size, not by the possibly shrunken inner image. A 1600 x 400
    // target on a 1000 x 500 region becomes 1000 x 400. A band without region sizes skips the cap.
    if (band.regionWidth > 0 && band.regionHeight > 0) {
        VL_capToneTarget(targetWidth, targetHeight, band.regionWidth, band.regionHeight);
    }
    return VL_scaleToneImage(std::move(inner), targetWidth, targetHeight);
}

namespace {

// `head`, the pixels' base64, '|' and the diagnostics' base64 built in one
// piece: the pixels of a whole document are tens of megabytes of text, which
// a chain of appends would copy again at each step.
std::string answerText(const std::string& head, const std::vector<std::uint8_t>& pixels,
                       const std::string& diagnosticsJson) {
    const std::string tail =
        "|" + VL_base64Encode(reinterpret_cast<const std::uint8_t*>(diagnosticsJson.data()), diagnosticsJson.size());
    // The total is computed before anything is written, so the three parts must fill it exactly:
    // the head at the start, the pixel text after it, and the tail placed by counting back from
    // the end.
    auto answer = velmora::runtime::freshLargeContainer<std::string>(head.size() + VL_base64EncodedSize(pixels.size()) +
                                                                     tail.size());
    std::memcpy(answer.data(), head.data(), head.size());
    VL_base64EncodeInto(answer.data() + head.size(), pixels.data(), pixels.size());
    std::memcpy(answer.data() + answer.size() - tail.size(), tail.data(), tail.size());
    return answer;
}

std::string previewAnswerText(const VL_ToneImage& image, const std::string& diagnosticsJson) {
    return answerText(std::to_string(image.width) + "|" + std::to_string(image.height) + "|", image.pixels,
                      diagnosticsJson);
}

}  // namespace

std::string VL_tonePreviewAnswer(const velmora::runtime::CancellationToken& token, const VL_ToneImage& processed,
                                 std::int32_t targetWidth, std::int32_t targetHeight,
                                 const std::string& diagnosticsJson) {
    // Last chance to drop a superseded preview before the scaling and base64 work, the costly
    // steps of building the answer.
    velmora::runtime::throwIfCancelled(token);
    // The engine ran at no more than the region's own pixels; the answer is
    // the size asked for all the same (within the preview pixel budget).
    if (processed.width != targetWidth || processed.height != targetHeight) {
        return previewAnswerText(VL_scaleToneImage(processed, targetWidth, targetHeight), diagnosticsJson);
    }
    return previewAnswerText(processed, diagnosticsJson);
}

// ---- chunk applies ------------------------------------------------------------

VL_ToneChunkRequest VL_readToneChunkRequest(const VL_JsonKeys& keys, const VL_ToneTexts& texts, bool banded,
                                            const std::uint8_t* bytes, std::size_t length) {
    VL_ToneChunkRequest r;
    r.width = std::max(VL_toneRoundedInt(keys, "width", 1), 1);
    r.height = std::max(VL_toneRoundedInt(keys, "height", 1), 1);
    r.outputTop = 0;
    r.outputHeight = r.height;
    // Without banding the output covers all rows and the two output keys are not read, even if the
    // request has them.
    if (banded) {
        r.outputTop = std::max(VL_toneRoundedInt(keys, "outputTop", 0), 0);
        r.outputHeight = std::max(VL_toneRoundedInt(keys, "outputHeight", r.height), 1);
        // Both are clamped 32-bit values, so the 64-bit sum cannot wrap.
        if (std::int64_t{r.outputTop} + std::int64_t{r.outputHeight} > std::int64_t{r.height}) {
            VL_fail(texts.chunkOutputRows);
        }
    }
    r.componentSize = VL_toneRoundedInt(keys, "componentSize", 8);
    if (r.componentSize != 8 && r.componentSize != 16 && r.componentSize != 32) VL_fail(texts.chunkComponentSize);
    r.pixels = static_cast<std::uint64_t>(r.width) * static_cast<std::uint64_t>(r.height);
    // Pixels is at least 1 after the clamps, so this equals a plain comparison with the maximum; a
    // zero would wrap to a huge number and be refused too.
    if (r.pixels - 1 > VL_kToneChunkMaxPixels - 1) VL_fail(texts.chunkTooLarge);
    // For 16-bit components, 100 x 10 pixels need 2 x 1000 x 3 = 6000 bytes. The received length
    // must match exactly, since the conversion takes its component count on trust. A null pointer
    // counts as 0 bytes received.
    r.expectedBytes = static_cast<std::uint64_t>(r.componentSize / 8) * r.pixels * 3;
    const std::uint64_t received = bytes == nullptr ? 0 : static_cast<std::uint64_t>(length);
    if (bytes == nullptr || received != r.expectedBytes) {
        VL_fail(texts.chunkByteCount + std::to_string(r.expectedBytes) + " bytes, received " +
                std::to_string(received) + ".");
    }
    return r;
}

std::unique_ptr<float[]> VL_toneComponentsToFloat(const std::uint8_t* bytes, std::uint64_t components,
                                                  std::int32_t componentSize) {
    // The input must hold components x componentSize / 8 bytes. Sizes other than 8 and 32 take the
    // 16-bit path, so the caller checks the size first.
    const std::size_t n = static_cast<std::size_t>(components);
    // Not zero-filled first: every value is written below, and the pages of a
    // large block are then first touched by the workers in parallel.
    auto values = std::make_unique_for_overwrite<float[]>(n);
    velmora::runtime::adviseFreshStorage(values.get(), n * sizeof(float));
    if (componentSize == 32) {
        // Floats are copied bit for bit: values below 0, above 1 or NaN reach the engine
        // unchanged, unlike integer input, which lands in 0 to 1.
        std::memcpy(values.get(), bytes, n * sizeof(float));  // the hosts are little-endian
        return values;
    }
    forEachComponentRange(n, [&](std::size_t begin, std::size_t end) {
        if (componentSize == 8) {
            for (std::size_t i = begin; i < end; ++i) values[i] = static_cast<float>(bytes[i]) / 255.0f;
        } else {
            for (std::size_t i = begin; i < end; ++i) {
                // Assembled from single bytes, low byte first, so the buffer needs no 16-bit
                // alignment. The bytes 0x34, 0x12 make 0x1234 = 4660, which becomes about 0.0711.
                const auto v = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
                values[i] = static_cast<float>(v) / 65535.0f;
            }
        }
    });
    return values;
}

std::vector<std::uint8_t> VL_toneFloatToComponents(const float* values, std::uint64_t components,
                                                   std::int32_t componentSize) {
    const std::size_t n = static_cast<std::size_t>(components);
    if (componentSize == 32) {
        std::vector<std::uint8_t> out = freshBytes(n * sizeof(float));
        // No clamping for 32-bit output, so values outside 0 to 1 survive. The integer sizes below
        // are limited to that range.
        std::memcpy(out.data(), values, out.size());
        return out;
    }
    // NaN fails both comparisons and becomes 0, never reaching lround.
    const auto unit = [](float v) { return v > 0.0f ? (v < 1.0f ? static_cast<double>(v) : 1.0) : 0.0; };
    // Scaling back rounds to nearest: 0.5 x 255 = 127.5 becomes 128. Truncating instead could
    // lower a value by one even when the engine left it untouched.
    std::vector<std::uint8_t> out = freshBytes(componentSize == 8 ? n : 2 * n);
    forEachComponentRange(n, [&](std::size_t begin, std::size_t end) {
        if (componentSize == 8) {
            for (std::size_t i = begin; i < end; ++i) {
                out[i] = static_cast<std::uint8_t>(std::lround(unit(values[i]) * 255.0));
            }
        } else {
            for (std::size_t i = begin; i < end; ++i) {
                const auto v = static_cast<std::uint16_t>(std::lround(unit(values[i]) * 65535.0));
                // Low byte first, matching the order in which VL_toneComponentsToFloat reads it.
                out[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
                out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
            }
        }
    });
    return out;
}

std::string VL_toneChunkAnswer(std::int32_t width, std::int32_t rows, std::int32_t componentSize,
                               const std::vector<std::uint8_t>& output, const std::string& diagnosticsJson) {
    // The component size is a third field ahead of the pixels, which a preview answer lacks,
    // because the bytes alone do not tell how wide a component is.
    return answerText(std::to_string(width) + "|" + std::to_string(rows) + "|" + std::to_string(componentSize) + "|",
                      output, diagnosticsJson);
}

// ---- bands from the shared cache ---------------------------------------------

VL_ToneBandRequest VL_readToneBandRequest(const VL_JsonKeys& keys) {
    VL_ToneBandRequest band;
    // An absent generation is told apart from a wrong one: read through VL_toneGeneration it would
    // silently become 0 and fail later with a source-changed text.
    if (keys.valueOffset("generation") == VL_kJsonNotFound) {
        VL_fail("The band request has no \"generation\": pass the generation the source cache's commit answered.");
    }
    band.generation = VL_toneGeneration(keys, "generation");
    band.width = std::max(VL_toneRoundedInt(keys, "width", 1), 1);
    band.height = std::max(VL_toneRoundedInt(keys, "height", 1), 1);
    band.sourceTop = std::max(VL_toneRoundedInt(keys, "sourceTop", 0), 0);
    band.componentSize = VL_toneRoundedInt(keys, "componentSize", 8);
    VL_requireJsonKinds(keys, {"releaseSourceCache"}, VL_JsonKind::boolean);
    band.releaseSourceCache = keys.boolean("releaseSourceCache", false);
    return band;
}

void VL_checkToneBandMatchLocked(const VL_SharedLiveSourceCache& cache, const VL_ToneBandRequest& band,
                                 const char* bandMatch) {
    // The plugin developer learns which field to fix, not only that one is off.
    std::string sentence = bandMatch;
    // The closing period is dropped so that the detail can continue the sentence, as in "... does
    // not match the document: width is 800, the document's is 1000." The text must not be null,
    // because a std::string is built from it.
    if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
    const auto differs = [&sentence](const std::string& what) { VL_fail(sentence + ": " + what + "."); };
    // The first mismatch ends the check, since reporting it throws; a band wrong in several fields
    // therefore names them one at a time over repeated requests.
    if (band.componentSize != cache.componentBits) {
        differs("componentSize is " + std::to_string(band.componentSize) + ", the document's is " +
                std::to_string(cache.componentBits));
    }
    if (band.width != cache.width) {
        differs("width is " + std::to_string(band.width) + ", the document's is " + std::to_string(cache.width));
    }
    // Bounds in 64 bits from the clamped request values: no sum can wrap into range.
    if (band.height < 1 || band.sourceTop < 0 ||
        std::int64_t{band.sourceTop} + std::int64_t{band.height} > std::int64_t{cache.height}) {
        differs("sourceTop + height is " + std::to_string(std::int64_t{band.sourceTop} + std::int64_t{band.height}) +
                ", past the document's height of " + std::to_string(cache.height));
    }
}

std::vector<std::uint8_t> VL_copyToneBandLocked(VL_SharedLiveSourceCache& cache, const VL_ToneBandRequest& band,
                                                const VL_ToneTexts& texts) {
    VL_checkToneBandMatchLocked(cache, band, texts.bandMatch);
    // The 8-bit pixels and the full-precision bytes are separate buffers, and the match check
    // above has already tied the component size to the document's.
    std::vector<std::uint8_t>& buffer = band.componentSize == 8 ? cache.pixels : cache.fullPrecision;
    const std::uint64_t rowBytes =
        static_cast<std::uint64_t>(band.componentSize / 8) * static_cast<std::uint64_t>(band.width) * 3;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t end = 0;
    // Offsets are computed with overflow checks, so a wrapped product cannot pass the size test.
    // For 16-bit and width 100 a row is 600 bytes; a band of 5 rows from row 10 spans bytes 6000
    // to 9000, and the buffer must hold at least 9000.
    if (buffer.empty() ||
        __builtin_mul_overflow(rowBytes, static_cast<std::uint64_t>(band.sourceTop), &start) ||
        __builtin_mul_overflow(rowBytes, static_cast<std::uint64_t>(band.height), &length) ||
        __builtin_add_overflow(start, length, &end) || end > buffer.size()) {
        VL_fail(texts.bandBuffer);
    }
    std::vector<std::uint8_t> copy(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                   buffer.begin() + static_cast<std::ptrdiff_t>(end));
    // Runs after the copy, which still reads this buffer. Swapping with an empty vector returns
    // the memory, whereas clear() would keep the capacity. Later bands of that source then fail
    // the empty test above, so only the last band should ask for it. The 8-bit pixels stay, as
    // previews read them too.
    if (band.componentSize != 8 && band.releaseSourceCache) std::vector<std::uint8_t>().swap(cache.fullPrecision);
    return copy;
}

namespace {

void checkToneBandSource(const VL_SharedLiveSourceCache& cache, const VL_ToneBandRequest& band,
                         const VL_ToneTexts& texts) {
    // A descriptor with a null text here skips this test, and the problem then shows up in the
    // generation or buffer checks instead.
    if (texts.bandNoSource != nullptr && (cache.pixels.empty() || cache.width < 1 || cache.height < 1)) {
        VL_fail(texts.bandNoSource);
    }
    // Generation 0 is refused even if the cache's revision is 0 as well, so an unset value can
    // never match.
    if (band.generation == 0 || band.generation != cache.revision) VL_fail(texts.bandGeneration);
}

}  // namespace

std::vector<std::uint8_t> VL_copyToneBand(const VL_ToneBandRequest& band, const VL_ToneTexts& texts) {
    auto& cache = VL_sharedLiveSourceCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    checkToneBandSource(cache, band, texts);
    return VL_copyToneBandLocked(cache, band, texts);
}

VL_ToneContextBand VL_copyToneBandWithContext(const VL_ToneBandRequest& band, const VL_ToneTexts& texts,
                                              std::int32_t context) {
    auto& cache = VL_sharedLiveSourceCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    checkToneBandSource(cache, band, texts);
    // The band as asked must fit the document before any context is added.
    if (band.height < 1 || band.sourceTop < 0 ||
        std::int64_t{band.sourceTop} + std::int64_t{band.height} > std::int64_t{cache.height}) {
        // Clamping the context would otherwise hide the error. In a 100-row document, a band of 5
        // rows from row 98 with 6 rows of context would be cut to rows 92 to 100, pass the later
        // match check and give a rowsBelow of -3.
        VL_fail(texts.bandMatch);
    }
    const std::int64_t reach = std::max<std::int64_t>(context, 0);
    // Context stops at the document's edges. In 1000 rows with a context of 6, a band of rows 200
    // to 300 is copied as 194 to 306 with 6 rows on both sides, while a band of rows 0 to 100
    // becomes 0 to 106 with none above.
    const std::int64_t top = std::max<std::int64_t>(std::int64_t{band.sourceTop} - reach, 0);
    const std::int64_t bottom =
        std::min<std::int64_t>(std::int64_t{band.sourceTop} + std::int64_t{band.height} + reach, cache.height);
    // Only the top and height change; the width, component size and release flag carry over, so a
    // final band still frees the full-precision buffer once its context has been copied.
    VL_ToneBandRequest padded = band;
    padded.sourceTop = static_cast<std::int32_t>(top);
    padded.height = static_cast<std::int32_t>(bottom - top);
    VL_ToneContextBand copy;
    copy.bytes = VL_copyToneBandLocked(cache, padded, texts);
    // Tells the caller how many rows to drop from each end of the result, as the counts shrink
    // near the top and bottom of the document.
    copy.rowsAbove = static_cast<std::int32_t>(band.sourceTop - top);
    copy.rowsBelow = static_cast<std::int32_t>(bottom - band.sourceTop - band.height);
    copy.rowBytes = static_cast<std::size_t>(band.componentSize / 8) * static_cast<std::size_t>(band.width) * 3;
    return copy;
}
