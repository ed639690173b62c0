/*
 * Answers the star detection preview and the Star Reduction preview and apply requests from JSON
 * text. Each run parses its request into a record, then takes the live source cache's lock once to
 * get the detection, the region and a copy of the pixels it needs, and does the drawing or
 * reducing after the lock is released. Detection and prepared stars are kept in the cache under
 * keys built from the settings, so moving the view or changing a reduction strength need not
 * repeat them. The order matters: the detection is acquired first, because it checks the source
 * and its stored key is the base of the prepared stars' key. The preview may try the GPU and fall
 * back to the CPU; the apply works on one band of rows at a time, widened by context rows that are
 * cut off again at the end.
 */
#include "effects/star_reduction_glue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "caches/live_caches.h"
#include "gpu/render_stats.h"
#include "gpu/star_reduction_renderer.h"
#include "host/handlers.h"
#include "runtime/counting.h"
#include "stardetection/detector.h"
#include "stardetection/diagnostics.h"
#include "text/failure.h"
#include "text/json_reader.h"

namespace sd = velmora::stardetection;
namespace sr = velmora::starreduction;

namespace {

void raisePreviewProgress(std::uint32_t permille) {
    // Steps are whole thousandths, so 340 becomes 0.34 and 1000 becomes 1.0.
    VL_raiseProgress(VL_starReductionPreviewProgress, static_cast<double>(permille) / 1000.0);
}

using velmora::runtime::elapsedMs;

// The cached source must hold whole 8-bit RGB rows for its size.
void requireSource(const VL_SharedLiveSourceCache& cache, std::uint64_t generation, const VL_ToneTexts& texts) {
    // The size tests come first so that the division never sees a zero width, and dividing the
    // byte count instead of multiplying the sides cannot overflow. For 100 x 50 pixels, 15000
    // bytes give 15000 / 3 / 100 = 50 rows and pass, while 14999 bytes give 49 and are refused.
    const bool sized = cache.width >= 1 && cache.height >= 1 &&
                       cache.pixels.size() / 3 / static_cast<std::uint64_t>(cache.width) >=
                           static_cast<std::uint64_t>(cache.height);
    if (cache.pixels.empty() || !sized) VL_fail(texts.previewNoSource);
    // Generation 0 is refused even if the cache's revision were 0 too, so a request that names no
    // source cannot match one by accident.
    if (generation == 0 || generation != cache.revision) VL_fail(texts.previewSourceChanged);
}

// The resolved region of the cached 8-bit pixels at the target size, scaled
// straight from the cache under its lock: the same rule and the same pixels
// as scaling a copy of the region (unchanged when equal, area when either side
// shrinks, bilinear otherwise), without copying a whole-document region first.
VL_ToneImage scaledRegionLocked(const VL_SharedLiveSourceCache& cache, const VL_ToneRegion& region,
                                std::int32_t targetWidth, std::int32_t targetHeight) {
    // The region must already be resolved against the cache's size, because OpenCV throws for a
    // rectangle that leaves the image.
    const std::int32_t width = region.x1 - region.x0;
    const std::int32_t height = region.y1 - region.y0;
    // The target sides are this function's own copies. A caller learns the size really used from
    // the returned image, not from the values it passed in.
    VL_capToneTarget(targetWidth, targetHeight, width, height);
    // This wraps the cached bytes without copying them. The cast is there because cv::Mat takes a
    // mutable pointer; the pixels are just read, and the view must not outlive the lock.
    const cv::Mat whole(cache.height, cache.width, CV_8UC3, const_cast<std::uint8_t*>(cache.pixels.data()),
                        static_cast<std::size_t>(cache.width) * 3);
    const cv::Mat view = whole(cv::Rect(region.x0, region.y0, width, height));
    cv::Mat scaled;
    if (width == targetWidth && height == targetHeight) {
        // No pixels are copied here: the result still points into the cache, with the whole
        // document's row stride.
        scaled = view;
    } else {
        // One shrinking side is enough to choose area averaging: 400 x 300 to 500 x 200 uses it
        // although the width grows.
        const bool shrinks = targetWidth < width || targetHeight < height;
        cv::resize(view, scaled, cv::Size(targetWidth, targetHeight), 0.0, 0.0,
                   shrinks ? cv::INTER_AREA : cv::INTER_LINEAR);
    }
    VL_ToneImage out;
    out.width = scaled.cols;
    out.height = scaled.rows;
    const std::size_t rowBytes = static_cast<std::size_t>(scaled.cols) * 3;
    out.pixels.resize(rowBytes * static_cast<std::size_t>(scaled.rows));
    // Copied row by row, since an unscaled region's rows lie a whole document width apart in the
    // cache while the output's rows are packed.
    for (int y = 0; y < scaled.rows; ++y) {
        std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * rowBytes, scaled.ptr<std::uint8_t>(y), rowBytes);
    }
    return out;
}

// The whole source as unit floats when the preview shows the whole document
// at its own size, else null. No setting changes it, so it is kept for the
// source's revision alone.
std::shared_ptr<const velmora::imaging::PixelVector> wholeUnitSourceLocked(
    VL_SharedLiveSourceCache& cache, std::uint64_t generation, const VL_ToneRegion& region, std::int32_t targetWidth,
    std::int32_t targetHeight, const velmora::runtime::CancellationToken& token) {
    const bool whole = region.x0 == 0 && region.y0 == 0 && region.x1 == cache.width && region.y1 == cache.height;
    // A target larger than the document qualifies as well. For an 800 x 600 source, 1000 x 700
    // gives the floats at 800 x 600, but 799 x 600 gives null because the picture then has to be
    // scaled.
    if (!whole || targetWidth < cache.width || targetHeight < cache.height) return nullptr;
    return VL_derivedLocked(cache.derived.unitFloats, cache.revision, generation, std::string(), [&] {
        return std::make_shared<const velmora::imaging::PixelVector>(
            sr::UnitFloats(cache.pixels.data(), cache.width, cache.height, token));
    });
}

std::string fixed(double value, int decimals) {
    char text[400];  // fixed notation of any double fits
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

// ---- settings ---------------------------------------------------------------------

sr::Settings VL_normaliseStarReductionSettings(sr::Settings settings) { return sr::NormalizeSettings(settings); }

namespace {

// The detector's views that a request may name. The list serves both to accept the text and to
// turn it back into the enum, so a view added here works in both places.
constexpr sd::DebugView kDetectionViews[] = {sd::DebugView::overlay, sd::DebugView::detectionMask,
                                             sd::DebugView::confidence, sd::DebugView::sizeClassification,
                                             sd::DebugView::rejectedCandidates};

// A Star Reduction request carries one "debugView" for both readers, so each
// takes the other's names (as its own default) and refuses any other text.
std::string starDebugView(const VL_JsonKeys& keys, const char* fallback) {
    // Both engines' names go into one list, so whichever reader runs first does not reject a view
    // meant for the other.
    std::vector<std::string> views;
    for (std::int32_t view = 0; view <= 3; ++view) views.emplace_back(sr::DebugViewName(view));
    for (const sd::DebugView view : kDetectionViews) views.emplace_back(sd::DebugViewName(view));
    return VL_jsonChoice(keys, "debugView", views, fallback);
}

}  // namespace

void VL_readStarReductionQuirks(const VL_JsonKeys& keys, sr::Settings& settings) {
    VL_requireJsonKinds(keys, {"correctStarProfiles"}, VL_JsonKind::boolean);
    // An absent flag counts as on. The kind check above runs first, so a value of another type is
    // not quietly read as this default.
    settings.correctStarProfiles = keys.boolean("correctStarProfiles", true);
    settings.debugView = sr::DebugViewFromName(starDebugView(keys, "result"));
}

sd::Settings VL_normaliseStarDetectionSettings(sd::Settings settings) { return sd::NormalizeSettings(settings); }

void VL_readStarDetectionQuirks(const VL_JsonKeys& keys, sd::Settings& settings) {
    VL_requireJsonKinds(keys, {"handleSaturatedStars", "detectEllipticalStars", "deblendCloseStars"},
                        VL_JsonKind::boolean);
    settings.handleSaturatedStars = keys.boolean("handleSaturatedStars", true);
    settings.detectEllipticalStars = keys.boolean("detectEllipticalStars", true);
    settings.deblendCloseStars = keys.boolean("deblendCloseStars", true);
    // These two are not read from the request; they are set here so that detection for the cache
    // uses the same values whatever the JSON holds.
    settings.catalogOnly = false;
    settings.workerCap = 0;
    const std::string view = starDebugView(keys, "overlay");
    // The default is set before the search because the text may be one of Star Reduction's own
    // view names. Those match nothing in the loop and leave the overlay.
    settings.debugView = sd::DebugView::overlay;
    for (const sd::DebugView v : kDetectionViews) {
        if (view == sd::DebugViewName(v)) settings.debugView = v;
    }
}

sd::Settings VL_readStarDetectionSettings(const VL_JsonKeys& keys) {
    return VL_readToneSettings(keys, VL_kStarDetectionSettings);
}

sd::Settings VL_readStarReductionDetectionSettings(const VL_JsonKeys& keys) {
    sd::Settings settings = VL_readStarDetectionSettings(keys);
    // The detector's value can come under its own key in a Star Reduction request, with the value
    // read above as the fallback. It is replaced after the ordinary reading, which is why the
    // settings are normalised once more below.
    settings.backgroundProtection =
        VL_toneNumber(keys, "detectionBackgroundProtection", settings.backgroundProtection);
    return sd::NormalizeSettings(settings);
}

sr::Settings VL_readStarReductionSettings(const VL_JsonKeys& keys) {
    return VL_readToneSettings(keys, VL_kStarReductionSettings);
}

// Builds the text under which a detection is cached, for example "0.5000|2.0000|" for two rows of
// 0.5 and 2, followed by the three flags. Values that agree to four decimals share a detection.
// The debug view is left out because it changes the drawing and not the stars found; a new setting
// that does affect detection must be added, or an old result would be reused for it.
std::string VL_starDetectionSettingsKey(const sd::Settings& s) {
    std::string key;
    for (const auto& row : VL_kStarDetectionRows) key += fixed(s.*row.field, 4) + "|";
    key += s.handleSaturatedStars ? "1|" : "0|";
    key += s.detectEllipticalStars ? "1|" : "0|";
    key += s.deblendCloseStars ? "1" : "0";
    return key;
}

std::string VL_starPreparationKey(const std::string& detectionKey, double confidenceFraction,
                                  bool correctStarProfiles) {
    // The detection key is part of this one, so a change of detection also makes the prepared
    // stars stale. Six decimals of the fraction keep four of the percentage: 12.3456 percent is
    // 0.123456.
    return detectionKey + "|" + fixed(confidenceFraction, 6) + "|" + (correctStarProfiles ? "1" : "0");
}

// ---- caches -----------------------------------------------------------------------

std::shared_ptr<sd::DetectionResult> VL_acquireStarReductionDetection(std::uint64_t generation,
                                                                      const sd::Settings& settings,
                                                                      const velmora::runtime::CancellationToken& token,
                                                                      const VL_ToneTexts& texts) {
    // The caller must hold the cache's mutex, since nothing is locked here and the cached pixels
    // are read in place. When no stored result fits, the detection of the whole document runs
    // under that lock, and others who need the cache wait for it.
    VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
    requireSource(cache, generation, texts);
    return VL_derivedLocked(
        cache.derived.starReductionDetection, cache.revision, generation, VL_starDetectionSettingsKey(settings), [&] {
            auto detection = std::make_shared<sd::DetectionResult>();
            sd::DetectStars(*detection, cache.pixels.data(), cache.width, cache.height, settings, token);
            return detection;
        });
}

// Gets the stars above a confidence, prepared and measured, from the cache or by building them.
// Call it under the same lock and directly after acquiring the detection: the source is not
// checked again here, and the key is taken from the detection now stored. Passing a different
// detection would file its stars under the wrong key. `cacheHit` may be null when the caller does
// not need to know.
std::shared_ptr<std::vector<sr::PreparedStar>> VL_acquireStarReductionPreparedStars(
    std::uint64_t generation, const sd::DetectionResult* detection, double confidenceFraction,
    bool correctStarProfiles, bool* cacheHit, const velmora::runtime::CancellationToken& token) {
    VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
    if (detection == nullptr) throw std::logic_error("Star preparation needs the acquired detection.");
    const std::string key =
        VL_starPreparationKey(cache.derived.starReductionDetection.key(), confidenceFraction, correctStarProfiles);
    return VL_derivedLocked(
        cache.derived.starReductionPrepared, cache.revision, generation, key,
        [&] {
            auto stars = std::make_shared<std::vector<sr::PreparedStar>>(
                sr::PrepareStars(*detection, confidenceFraction, correctStarProfiles, token));
            // The profiles are measured in the full-size cached pixels, not in a scaled preview,
            // so the same stars serve every zoom and the apply. They are completed before being
            // returned to the cache, as later requests share them.
            sr::MeasureStarProfiles(*stars, cache.pixels.data(), cache.width, cache.height, detection->estimatedNoise,
                                    token);
            return stars;
        },
        cacheHit);
}

// ---- requests -----------------------------------------------------------------------

VL_AnalyzeStarsRequest VL_readAnalyzeStarsRequest(const VL_JsonKeys& keys) {
    VL_AnalyzeStarsRequest request;
    // The cast assigns just the shared preview fields of the base, leaving the detection settings
    // to be filled below.
    static_cast<VL_TonePreviewRequest&>(request) = VL_beginTonePreview(keys, VL_kAnalyzeStarsTexts);
    request.detection = VL_readStarDetectionSettings(keys);
    return request;
}

VL_StarReductionPreviewRequest VL_readStarReductionPreviewRequest(const VL_JsonKeys& keys) {
    VL_StarReductionPreviewRequest request;
    static_cast<VL_TonePreviewRequest&>(request) = VL_beginTonePreview(keys, VL_kStarReductionTexts);
    VL_refuseUnknownToneKeys(keys, VL_kStarReductionSettings);  // named as Star Reduction's, not the detector's
    request.detection = VL_readStarReductionDetectionSettings(keys);
    request.settings = VL_readStarReductionSettings(keys);
    const std::string device = VL_jsonChoice(keys, "processingDevice", {"cpu", "gpu", "auto"}, "cpu");
    // "gpu" and "auto" both lead to one GPU attempt. What happens when it fails is decided by
    // `allowCpuFallback`, not by the device name.
    request.tryGpu = device == "gpu" || device == "auto";
    request.gpuAdapterIndex = VL_toneRoundedInt(keys, "gpuAdapterIndex", 0);
    VL_requireJsonKinds(keys, {"allowCpuFallback"}, VL_JsonKind::boolean);
    request.allowCpuFallback = keys.boolean("allowCpuFallback", true);
    request.requestId = VL_toneGeneration(keys, "requestId");
    return request;
}

VL_StarReductionApplyRequest VL_readStarReductionApplyRequest(const VL_JsonKeys& keys) {
    VL_StarReductionApplyRequest request;
    static_cast<VL_ToneBandRequest&>(request) = VL_readToneBandRequest(keys);
    // Checked before any settings are read or stars detected, as the conversions to and from float
    // at the end depend on this size.
    if (request.componentSize != 8 && request.componentSize != 16 && request.componentSize != 32) {
        VL_fail(VL_kStarReductionTexts.bandComponentSize);
    }
    VL_refuseUnknownToneKeys(keys, VL_kStarReductionSettings);
    request.detection = VL_readStarReductionDetectionSettings(keys);
    request.settings = VL_readStarReductionSettings(keys);
    // A debug view belongs to the preview. View 0 is forced so that one left on in the request is
    // not written into the document.
    request.settings.debugView = 0;
    return request;
}

// ---- Analyze Stars ----------------------------------------------------------------------

std::string VL_runAnalyzeStarsPreview(const std::string& text) {
    const VL_JsonKeys keys(text);
    const VL_AnalyzeStarsRequest request = VL_readAnalyzeStarsRequest(keys);
    VL_requireToneOpenCv(VL_kAnalyzeStarsTexts);

    std::shared_ptr<sd::DetectionResult> detection;
    VL_ToneRegion region;
    VL_ToneImage image;
    {
        VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
        // One lock covers the detection, the region and the pixels, so all of them belong to the
        // same source revision. Afterwards the shared pointer keeps the detection alive and the
        // image is a copy, so a new source can be published while this one is drawn.
        const std::lock_guard<std::mutex> lock(cache.mutex);
        detection = VL_acquireStarReductionDetection(request.generation, request.detection, request.token,
                                                     VL_kAnalyzeStarsTexts);
        region = VL_resolveToneRegion(request.regionLeft, request.regionTop, request.regionRight, request.regionBottom,
                                      cache.width, cache.height);
        image = scaledRegionLocked(cache, region, request.targetWidth, request.targetHeight);
    }
    std::vector<std::uint8_t> drawn;
    // The region is passed in document coordinates beside the scaled image, which lets stars found
    // at full size be placed in the preview. The result goes to a second buffer because the image
    // is still being read.
    sd::RenderDebugView(drawn, image.pixels.data(), image.width, image.height, *detection, region.x0, region.y0,
                        region.x1, region.y1, request.detection.debugView, request.token);
    image.pixels = std::move(drawn);
    velmora::runtime::throwIfCancelled(request.token);
    return VL_tonePreviewAnswer(request.token, image, request.targetWidth, request.targetHeight,
                                sd::StatsJson(*detection, request.detection.debugView));
}

// ---- Star Reduction preview -----------------------------------------------------------------

namespace {

// The GPU attempt: its image, or empty bytes after a failure that the
// request allows to fall back (the failure's statistics are published).
std::vector<std::uint8_t> renderOnGpu(const VL_StarReductionPreviewRequest& request, const VL_ToneImage& image,
                                      const VL_ToneRegion& region, const std::vector<sr::PreparedStar>& stars,
                                      const sd::DetectionResult& detection, sr::Diagnostics& diagnostics, bool& failed,
                                      std::string& reason) {
    VL_GpuPreviewRenderStats stats;
    stats.requestId = request.requestId;
    try {
        // Wraps the preview's bytes without a copy, so the image must stay unchanged until the
        // renderer returns.
        const cv::Mat source(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.pixels.data()));
        const cv::Mat rendered = VL_renderLiveStarReductionPreviewD3D12(
            source, cv::Rect(region.x0, region.y0, region.x1 - region.x0, region.y1 - region.y0), stars, detection,
            request.settings, request.gpuAdapterIndex, stats, diagnostics);
        // The bytes are taken below as one run from the first row, which is right only when no
        // padding lies between rows.
        const cv::Mat contiguous = rendered.isContinuous() ? rendered : rendered.clone();
        const std::size_t expected = image.pixels.size();
        // A wrong type or pixel count throws into the handler below and so counts as a GPU failure
        // that may fall back. For 640 x 480 the renderer must answer 307200 pixels, or 921600
        // bytes.
        if (contiguous.type() != CV_8UC3 || contiguous.total() * 3 != expected) {
            VL_fail("The D3D12 Star Reduction renderer answered an image of another size.");
        }
        std::vector<std::uint8_t> bytes(contiguous.data, contiguous.data + expected);
        // Called for its effect of publishing the statistics. It comes after the size check, so a
        // rejected image is not first reported as a success.
        VL_renderStatsToJson(stats);
        return bytes;
    } catch (const std::exception& e) {
        // The fields are written again, since the renderer may have filled part of the record
        // before it failed.
        stats.backend = "CPU";
        stats.adapterIndex = request.gpuAdapterIndex;
        stats.requestId = request.requestId;
        stats.fallback = true;
        stats.error = e.what();
        VL_renderStatsToJson(stats);
        failed = true;
        reason = e.what();
        // The failure is already published at this point, so its statistics are available even
        // when the request forbids the CPU and the error goes on to the caller.
        if (!request.allowCpuFallback) throw;
        return {};
    }
}

}  // namespace

std::string VL_runStarReductionPreview(const std::string& text) {
    raisePreviewProgress(20);
    const VL_JsonKeys keys(text);
    const VL_StarReductionPreviewRequest request = VL_readStarReductionPreviewRequest(keys);
    VL_requireToneOpenCv(VL_kStarReductionTexts);
    raisePreviewProgress(80);

    std::shared_ptr<sd::DetectionResult> detection;
    std::shared_ptr<std::vector<sr::PreparedStar>> stars;
    bool preparedHit = false;
    double preparationMs = 0.0;
    VL_ToneRegion region;
    VL_ToneImage image;
    std::shared_ptr<const velmora::imaging::PixelVector> unitSource;
    {
        VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
        const std::lock_guard<std::mutex> lock(cache.mutex);
        detection = VL_acquireStarReductionDetection(request.generation, request.detection, request.token);
        const auto started = std::chrono::steady_clock::now();
        // The threshold is a percentage in the settings and a fraction in the preparation: 35
        // becomes 0.35.
        stars = VL_acquireStarReductionPreparedStars(request.generation, detection.get(),
                                                     request.settings.confidenceThreshold / 100.0,
                                                     request.settings.correctStarProfiles, &preparedHit, request.token);
        // Time is counted only when the stars were really built; a cache hit leaves it at 0.
        if (!preparedHit) preparationMs = elapsedMs(started);
        region = VL_resolveToneRegion(request.regionLeft, request.regionTop, request.regionRight, request.regionBottom,
                                      cache.width, cache.height);
        unitSource = wholeUnitSourceLocked(cache, request.generation, region, request.targetWidth, request.targetHeight,
                                           request.token);
        // The GPU takes 8-bit pixels, so they are copied even when the floats exist, and the
        // floats then wait for a possible fallback. On the CPU alone the floats are enough, and
        // the image carries just its size with no pixels.
        if (unitSource == nullptr || request.tryGpu) {
            image = scaledRegionLocked(cache, region, request.targetWidth, request.targetHeight);
        } else {
            image.width = cache.width;
            image.height = cache.height;
        }
    }
    raisePreviewProgress(340);
    raisePreviewProgress(460);
    raisePreviewProgress(520);

    sr::Diagnostics diagnostics;
    std::vector<std::uint8_t> output;
    bool gpuFailed = false;  // this request's own attempt, not the last published text
    std::string gpuFailure;
    if (request.tryGpu) {
        output = renderOnGpu(request, image, region, *stars, *detection, diagnostics, gpuFailed, gpuFailure);
    }
    // The GPU renderer is not given the token, so a cancellation during its work is noticed here,
    // before a CPU render is started for nothing.
    velmora::runtime::throwIfCancelled(request.token);

    // Empty means that the GPU was not tried or that it failed. A successful render cannot be
    // empty, because its byte count was checked against the image's. The float path needs the
    // image's size to equal the cached document's, since the floats are laid out for that size.
    if (output.empty()) {
        output =
            unitSource != nullptr
                ? sr::ProcessUnitRgb8(sr::UnitImage{unitSource->data(), image.width, image.height},
                                      sr::DocumentRegion{region.x0, region.y0, region.x1, region.y1}, *detection,
                                      request.settings, &diagnostics, stars.get(), request.token)
                : sr::ProcessRgb8(image.pixels.data(), image.width, image.height, region.x0, region.y0, region.x1,
                                  region.y1, *detection, request.settings, &diagnostics, stars.get(), request.token);
        // After a failed GPU attempt this record follows the one published there under the same
        // request id, now with the CPU's size and timing and the reason for the fallback.
        VL_GpuPreviewRenderStats stats;
        stats.backend = "CPU";
        stats.requestId = request.requestId;
        stats.outputWidth = stats.internalWidth = image.width;
        stats.outputHeight = stats.internalHeight = image.height;
        stats.preparedStars = diagnostics.selectedStarCount;
        stats.totalMs = diagnostics.elapsedMs;
        if (gpuFailed) {
            stats.fallback = true;
            // Built in steps: GCC 12 misreads a chain of + on a literal here (-Warray-bounds).
            stats.error = VL_kStarReductionFallbackNote;
            stats.error.append(1, ' ').append(gpuFailure);
        }
        VL_renderStatsToJson(stats);
    }
    raisePreviewProgress(920);
    // Preparation happened before the engine started, so its time is added here. The statistics
    // above were published without it: with 40 ms of preparation and 100 ms of rendering they say
    // 100, and the diagnostics say 140.
    if (!preparedHit) {
        diagnostics.catalogPreparationMs = preparationMs;
        diagnostics.elapsedMs += preparationMs;
    }
    velmora::runtime::throwIfCancelled(request.token);
    raisePreviewProgress(970);
    const std::string json = sr::DiagnosticsJson(diagnostics, request.settings);
    raisePreviewProgress(1000);
    // The bytes are replaced while width and height stay as they were, so the output must be of
    // exactly that size.
    image.pixels = std::move(output);
    return VL_tonePreviewAnswer(request.token, image, request.targetWidth, request.targetHeight, json);
}

// ---- apply ---------------------------------------------------------------------------------

void VL_applyStarReductionChunk(VL_StarReductionChunkResult& out, const std::string& text,
                                const std::function<void(double)>& progress) {
    VL_checkTonePayload(text, VL_kStarReductionTexts.bandPayload);
    // Cleared before anything is parsed, so a result object used again holds nothing from an
    // earlier band if this one fails.
    out = VL_StarReductionChunkResult{};
    const VL_JsonKeys keys(text);
    const VL_StarReductionApplyRequest request = VL_readStarReductionApplyRequest(keys);
    out.settings = request.settings;
    // The apply's caller passes no token, so this default one stands in wherever the caches and
    // the engine ask for it.
    const velmora::runtime::CancellationToken never;

    std::shared_ptr<sd::DetectionResult> detection;
    std::shared_ptr<std::vector<sr::PreparedStar>> stars;
    // Takes just the band fields of the request. This copy is widened by the context rows, while
    // the request keeps the rows that were asked for.
    VL_ToneBandRequest halo = request;
    std::vector<std::uint8_t> bytes;
    std::int32_t documentHeight = 1;
    {
        VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
        const std::lock_guard<std::mutex> lock(cache.mutex);
        detection = VL_acquireStarReductionDetection(request.generation, request.detection, never);
        stars = VL_acquireStarReductionPreparedStars(request.generation, detection.get(),
                                                     request.settings.confidenceThreshold / 100.0,
                                                     request.settings.correctStarProfiles, nullptr, never);
        // The band itself must lie in the document; its context rows are clipped to it.
        VL_checkToneBandMatchLocked(cache, request, VL_kStarReductionTexts.bandMatch);
        // Six rows at least; more where a large star's dark-ring guard samples
        // farther out, or bands would differ from the whole at their edges.
        const std::int32_t context =
            std::max(6, sr::ContextRows(sr::BuildReductionStars(*detection, out.settings, *stars, never)));
        // Sums are made in 64 bits so that large rows cannot overflow before they are clipped.
        // With rows 100 to 149 asked for, a context of 6 and a document of 152 rows, the halo
        // starts at 94 and ends before 152, which is 58 rows.
        halo.sourceTop = static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{request.sourceTop} - context, 0));
        const auto bottom = static_cast<std::int32_t>(
            std::min<std::int64_t>(std::int64_t{request.sourceTop} + request.height + context, cache.height));
        halo.height = bottom - halo.sourceTop;
        // Copied under the lock so that the reduction can run without it. The document's height is
        // saved for the same reason, as the progress below still needs it.
        bytes = VL_copyToneBandLocked(cache, halo, VL_kStarReductionTexts);
        documentHeight = cache.height;
    }
    // The script applies a document band by band: this band's share of it,
    // only ever rising (the engine starts its own count below the glue's).
    std::function<void(double)> overTheApply;
    // Captured by reference, so it has to live as long as the callback. Without a progress
    // function the callback stays empty, and each call to it here is guarded for that.
    double reached = 0.0;
    if (progress) {
        overTheApply = [&progress, &request, &reached, documentHeight](double fraction) {
            reached = std::max(reached, std::clamp(fraction, 0.0, 1.0));
            // For a band of 100 rows starting at row 200 of 1000, a fraction of 0.5 reports (200 +
            // 50) / 1000 = 0.25. The last band ends at 1.0.
            progress((request.sourceTop + reached * request.height) / documentHeight);
        };
    }
    if (overTheApply) overTheApply(0.05);

    const std::uint64_t rowComponents = static_cast<std::uint64_t>(request.width) * 3;
    const std::unique_ptr<float[]> values =
        VL_toneComponentsToFloat(bytes.data(), rowComponents * static_cast<std::uint64_t>(halo.height),
                                 request.componentSize);
    // The engine gets the halo's place in document rows, so the stars line up with the band. The
    // context rows are processed too, giving the band's edge rows real neighbours.
    const std::vector<float> reduced = sr::ProcessFloat3(
        values.get(), request.width, halo.height, 0, halo.sourceTop, request.width, halo.sourceTop + halo.height,
        *detection, out.settings, &out.diagnostics, overTheApply, stars.get(), never);
    // Skips the context rows above the band. In the example of a halo at 94 for row 100 that is 6
    // rows; for a band at the top of the document it is 0.
    const std::uint64_t first = rowComponents * static_cast<std::uint64_t>(request.sourceTop - halo.sourceTop);
    // Converts the requested rows alone, back to the component size they came in, which also drops
    // the context rows below the band.
    out.output = VL_toneFloatToComponents(reduced.data() + first,
                                          rowComponents * static_cast<std::uint64_t>(request.height),
                                          request.componentSize);
    out.width = request.width;
    out.height = request.height;
    out.componentSize = request.componentSize;
    if (overTheApply) overTheApply(1.0);
}

bool VL_starReductionBandStartsApply(const std::string& request) {
    // Text that does not begin with a brace counts as a start, and so does an object without
    // "sourceTop", which reads as 0. Rows are whole numbers, so the 0.5 limit separates row 0 from
    // row 1 without comparing doubles for equality.
    if (request.empty() || request[0] != '{') return true;
    return VL_JsonKeys(request).number("sourceTop", 0.0) < 0.5;
}

std::vector<std::uint8_t> VL_applyStarReductionBuffer(const std::string& request,
                                                      const std::function<void(double)>& progress) {
    VL_StarReductionChunkResult result;
    VL_applyStarReductionChunk(result, request, progress);
    // The local result is about to end, so its bytes are moved out instead of copied; the size and
    // diagnostics are dropped with it.
    return std::move(result.output);
}

// ---- self-test -------------------------------------------------------------------------------

bool VL_starReductionSelfTest(std::string& report) {
    std::string reduction;
    std::string detection;
    // Both tests run before their results are combined, so a failure in the first does not keep
    // the second out of the report.
    const bool reductionPassed = sr::SelfTest(reduction);
    const bool detectionPassed = sd::SelfTest(detection);
    report = "reduction=" + reduction + "; detection=" + detection;
    return reductionPassed && detectionPassed;
}
