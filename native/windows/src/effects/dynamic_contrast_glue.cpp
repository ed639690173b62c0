/*
 * Equalises tones with a histogram LUT of the whole cached document, for a scaled preview region
 * or for a full-resolution band of rows. Each run takes the shared cache's lock, gets the LUT,
 * copies its pixels, and then processes that copy with the lock released. Fetching the LUT also
 * checks that the cache holds usable pixels of the requested generation, so it has to come before
 * the copy. The last LUT built is kept for the process and reused while its revision matches.
 */
#include "effects/dynamic_contrast_glue.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "caches/live_caches.h"
#include "text/failure.h"
#include "text/json_reader.h"

namespace dc = velmora::dynamiccontrast;

namespace {

// The one stored LUT, guarded by the shared cache's lock. Created on first use
// and never destroyed, like the cache itself.
struct LutEntry {
    // Zero marks an entry not yet built; generation 0 is refused before the lookup, so it can't
    // match.
    std::uint64_t revision = 0;
    dc::EqualizeLut lut;
};

LutEntry& lutEntry() {
    static auto* entry = new LutEntry();
    return *entry;
}

}  // namespace

dc::Settings VL_readDynamicContrastSettings(const std::string& request) {
    return VL_readToneSettings(VL_JsonKeys(request), VL_kDynamicContrastTone);
}

// Returns a copy, so callers can go on using the LUT after they release the lock, even if another
// revision replaces the stored entry.
dc::EqualizeLut VL_dynamicContrastEqualizeLut(std::uint64_t generation,
                                               const velmora::runtime::CancellationToken& token) {
    VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
    // Dividing the byte count avoids overflow in width × height × 3, and the width test comes
    // first so that the division can't be by zero. For 4 × 3 pixels, 36 bytes give 36 / 3 / 4 = 3
    // rows and pass; 35 bytes give 2 and are refused.
    const bool sized = cache.width >= 1 && cache.height >= 1 &&
                       cache.pixels.size() / 3 / static_cast<std::uint64_t>(cache.width) >=
                           static_cast<std::uint64_t>(cache.height);
    if (cache.pixels.empty() || !sized) VL_fail(VL_kDynamicContrastTexts.previewNoSource);
    if (generation == 0 || generation != cache.revision) VL_fail(VL_kDynamicContrastTexts.previewSourceChanged);
    LutEntry& entry = lutEntry();
    if (entry.revision == generation && entry.lut.pixelCount != 0) return entry.lut;
    const std::uint64_t pixels = static_cast<std::uint64_t>(cache.width) * static_cast<std::uint64_t>(cache.height);
    dc::EqualizeLut built = dc::BuildHistogram(cache.pixels.data(), pixels, token);
    entry.lut = built;
    // The revision is set after the LUT, so the entry doesn't claim a revision whose LUT is still
    // being built.
    entry.revision = generation;
    return built;
}

std::string VL_runDynamicContrastPreview(const std::string& request) {
    const VL_JsonKeys keys(request);
    const VL_TonePreview<dc::Settings> preview = VL_readTonePreview(keys, VL_kDynamicContrastTone);
    VL_requireToneOpenCv(VL_kDynamicContrastTexts);

    dc::EqualizeLut lut;
    VL_ToneImage image;
    {
        VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
        // One lock spans both calls, so the LUT and the pixels belong to the same revision. A
        // first build reads the whole document under this lock, and other users of the cache wait
        // for it.
        std::lock_guard<std::mutex> lock(cache.mutex);
        lut = VL_dynamicContrastEqualizeLut(preview.generation, preview.token);
        image = VL_copyToneScaledRegionLocked(cache, preview);
    }
    dc::Diagnostics diagnostics;
    // The range from 0 to image.height asks for all rows of the copy; it carries no context rows.
    image.pixels = dc::ProcessRgb8(image.pixels.data(), image.width, image.height, 0, image.height, preview.settings,
                                   lut, &diagnostics, preview.token);
    return VL_tonePreviewAnswer(preview.token, image, preview.targetWidth, preview.targetHeight,
                                dc::DiagnosticsJson(diagnostics, preview.settings));
}

void VL_applyDynamicContrastChunk(VL_DynamicContrastChunkResult& result, const std::string& request,
                                  const std::function<void(double)>& progress) {
    VL_checkTonePayload(request, VL_kDynamicContrastTexts.bandPayload);
    result = VL_DynamicContrastChunkResult{};
    const VL_JsonKeys keys(request);
    const VL_ToneBandRequest band = VL_readToneBandRequest(keys);
    // Checked before the lock is taken, so a size such as 24 is refused without building a LUT or
    // copying a band.
    if (band.componentSize != 8 && band.componentSize != 16 && band.componentSize != 32) {
        VL_fail(VL_kDynamicContrastTexts.bandComponentSize);
    }
    dc::EqualizeLut lut;
    std::vector<std::uint8_t> bytes;
    {
        VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        // A fresh token that nothing can cancel: unlike the preview's, this build isn't tied to
        // the request.
        lut = VL_dynamicContrastEqualizeLut(band.generation, velmora::runtime::CancellationToken{});
        bytes = VL_copyToneBandLocked(cache, band, VL_kDynamicContrastTexts);
    }
    // Reported once the lock is released, so the callback doesn't run while holding the cache.
    if (progress) progress(0.05);
    const std::uint64_t components =
        static_cast<std::uint64_t>(band.width) * static_cast<std::uint64_t>(band.height) * 3;
    const std::unique_ptr<float[]> values = VL_toneComponentsToFloat(bytes.data(), components, band.componentSize);
    const dc::Settings settings = VL_readToneSettings(keys, VL_kDynamicContrastTone);
    const std::vector<float> output = dc::ProcessRows(values.get(), band.width, band.height, 0, band.height, settings,
                                                      lut, &result.diagnostics, progress, {});
    result.output = VL_toneFloatToComponents(output.data(), output.size(), band.componentSize);
    result.width = band.width;
    result.height = band.height;
    result.componentSize = band.componentSize;
    result.settings = settings;
    // Sent after the record is complete, so 1.0 means that the output is ready.
    if (progress) progress(1.0);
}

std::vector<std::uint8_t> VL_applyDynamicContrastBuffer(const std::string& request,
                                                        const std::function<void(double)>& progress) {
    VL_DynamicContrastChunkResult result;
    VL_applyDynamicContrastChunk(result, request, progress);
    return std::move(result.output);
}
