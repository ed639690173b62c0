#include "effects/milky_way_glue.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "effects/parallel_rows.h"
#include "text/base64.h"

namespace mw = velmora::milkyway;

void VL_milkyWaySettingQuirks(const VL_JsonKeys& keys, mw::Settings& settings) {
    settings.debugView = mw::ParseDebugView(VL_jsonChoice(
        keys, "debugView",
        {"result", "structureMask", "starMask", "fineStructure", "mediumStructure", "largeStructure", "effectDelta"},
        "result"));
}

mw::Settings VL_readMilkyWaySettings(const std::string& request) {
    return VL_readToneSettings(VL_JsonKeys(request), VL_kMilkyWayTone);
}

namespace {

// A preview's decomposition and output are a chain of dozens of short passes
// over its padded crop. Over a crop of a screen's size eight threads per pass
// cost more to start and to wait for than the work they share, and far more
// on a busy machine; one worker per this many pixels stays well ahead of it.
constexpr std::uint64_t kPreviewPixelsPerWorker = std::uint64_t{1} << 19;

std::uint64_t previewWorkerCap(const VL_ToneImage& padded) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(padded.width) * static_cast<std::uint64_t>(padded.height);
    return std::max<std::uint64_t>(1, (pixels + kPreviewPixelsPerWorker - 1) / kPreviewPixelsPerWorker);
}

// What a kept basis depends on besides the source revision: the request's
// region and target, the halo and the decomposition's settings.
std::string basisKey(const VL_TonePreviewRequest& request, const mw::Settings& settings, int halo) {
    const auto field = [](std::int64_t v) { return std::to_string(v) + "|"; };
    return field(request.regionLeft) + field(request.regionTop) + field(request.regionRight) +
           field(request.regionBottom) + field(request.targetWidth) + field(request.targetHeight) + field(halo) +
           mw::DecompositionKey(settings);
}

// The basis kept for this source and request, or one made now: the padded
// crop under the cache's lock, its decomposition with the lock released, then
// kept while the source is still the one it was cut from.
std::shared_ptr<VL_MilkyWayPreviewBasis> previewBasis(const VL_TonePreview<mw::Settings>& preview, int halo) {
    VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
    const std::string key = basisKey(preview, preview.settings, halo);
    auto basis = std::make_shared<VL_MilkyWayPreviewBasis>();
    {
        const std::lock_guard<std::mutex> lock(cache.mutex);
        VL_checkTonePreviewSourceLocked(cache, preview, VL_kMilkyWayTexts);
        if (auto kept = cache.derived.milkyWayPreview.find(preview.generation, key)) return kept;
        basis->band = VL_copyScaledToneHaloRegionLocked(cache, preview, halo);
    }
    mw::Settings settings = preview.settings;
    settings.samplingScale = basis->band.samplingScale;
    const VL_ToneImage& padded = basis->band.padded;
    const velmora::effects::RowWorkerCap cap(previewWorkerCap(padded));
    basis->decomposition =
        mw::DecomposeRgb8(padded.pixels.data(), padded.width, padded.height, settings, preview.token);
    const std::lock_guard<std::mutex> lock(cache.mutex);
    cache.derived.milkyWayPreview.keep(cache.revision, preview.generation, key, basis);
    return basis;
}

}  // namespace

std::string VL_runMilkyWayPreview(const std::string& request) {
    const VL_JsonKeys keys(request);
    VL_TonePreview<mw::Settings> preview = VL_readTonePreview(keys, VL_kMilkyWayTone);
    // In full-resolution pixels: the settings still have samplingScale 1 here.
    const int halo = mw::HaloRows(preview.settings);
    VL_requireToneOpenCv(VL_kMilkyWayTexts);
    const std::shared_ptr<const VL_MilkyWayPreviewBasis> basis = previewBasis(preview, halo);
    const VL_ToneHaloBand& band = basis->band;
    preview.settings.samplingScale = band.samplingScale;
    mw::Diagnostics diagnostics;
    const velmora::effects::RowWorkerCap cap(previewWorkerCap(band.padded));
    const std::vector<std::uint8_t> rows =
        mw::ProcessDecomposedRgb8(basis->decomposition, band.padded.pixels.data(), band.topInset, band.innerHeight,
                                  preview.settings, &diagnostics, preview.token);
    const VL_ToneImage image = VL_finishToneHaloPreview(band, rows, preview.targetWidth, preview.targetHeight);
    return VL_tonePreviewAnswer(preview.token, image, preview.targetWidth, preview.targetHeight,
                                mw::DiagnosticsJson(diagnostics, preview.settings));
}

namespace {

void applyChunk(VL_MilkyWayChunkResult& result, const VL_JsonKeys& keys, const std::uint8_t* bytes,
                std::size_t length) {
    VL_checkTonePayload(keys.text(), VL_kMilkyWayTexts.chunkPayload);
    result = VL_MilkyWayChunkResult{};
    const VL_ToneChunk<mw::Settings> chunk = VL_readToneChunk(keys, VL_kMilkyWayTone, true, bytes, length);
    const std::unique_ptr<float[]> values = VL_toneComponentsToFloat(bytes, chunk.pixels * 3, chunk.componentSize);
    const std::vector<float> output = mw::ProcessRows(values.get(), chunk.width, chunk.height, chunk.outputTop,
                                                      chunk.outputHeight, chunk.settings, &result.diagnostics, {});
    VL_keepToneBand(result, chunk, output);
}

}  // namespace

void VL_applyMilkyWayChunk(VL_MilkyWayChunkResult& result, const std::string& request, const std::uint8_t* bytes,
                           std::size_t length) {
    applyChunk(result, VL_JsonKeys(request), bytes, length);
}

std::string VL_applyMilkyWayChunkBase64(const std::string& request) {
    const VL_JsonKeys keys(request);
    const std::vector<std::uint8_t> bytes = VL_base64Decode(keys.string("pixelsBase64", ""));
    VL_MilkyWayChunkResult result;
    applyChunk(result, keys, bytes.data(), bytes.size());
    return VL_toneChunkAnswer(result.width, result.outputHeight, result.componentSize, result.output,
                              mw::DiagnosticsJson(result.diagnostics, result.settings));
}

std::vector<std::uint8_t> VL_applyMilkyWayBuffer(const std::string& request, const std::uint8_t* bytes,
                                                 std::size_t length) {
    VL_MilkyWayChunkResult result;
    applyChunk(result, VL_JsonKeys(request), bytes, length);
    return std::move(result.output);
}
