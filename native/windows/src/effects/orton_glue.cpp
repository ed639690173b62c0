/*
 * Applies the Orton glow, whose blur needs rows beyond the ones it returns, to cached previews and
 * to bands of pixels. For a cached document the caller first loads a band, with or without its
 * surrounding rows, and then applies it in a second call. All applies meet in applyChunk, which
 * widens the block by any such rows, runs the engine in float and keeps only the rows asked for.
 * The load with context takes its halo from the settings in its request, so the apply should be
 * given the same ones.
 */
#include "effects/orton_glue.h"

#include <memory>

#include "text/base64.h"

namespace orton = velmora::orton;

orton::Settings VL_readOrtonSettings(const std::string& request) {
    return VL_readToneSettings(VL_JsonKeys(request), VL_kOrtonTone);
}

std::string VL_runOrtonPreview(const std::string& request) {
    const VL_JsonKeys keys(request);
    const VL_TonePreview<orton::Settings> preview = VL_readTonePreview(keys, VL_kOrtonTone);
    // In full-resolution pixels: the settings still have samplingScale 1 here.
    const int halo = orton::HaloRowsForRadius(orton::BlurRadius(preview.settings));
    return VL_runToneHaloPreview(preview, VL_kOrtonTexts, halo, &orton::ProcessRgb8, &orton::DiagnosticsJson);
}

std::vector<std::uint8_t> VL_loadOrtonSourceBand(const std::string& request) {
    return VL_copyToneBand(VL_readToneBandRequest(VL_JsonKeys(request)), VL_kOrtonTexts);
}

VL_ToneContextBand VL_loadOrtonSourceBandWithContext(const std::string& request) {
    const VL_JsonKeys keys(request);
    // The halo follows from the normalised blur radius, by the same formula as the preview's.
    const int halo = orton::HaloRowsForRadius(orton::BlurRadius(VL_readOrtonSettings(request)));
    return VL_copyToneBandWithContext(VL_readToneBandRequest(keys), VL_kOrtonTexts, halo);
}

namespace {

// Rows of context around the chunk's bytes that the request does not count.
struct Context {
    const std::uint8_t* first = nullptr;  // the first context row; null when there is none
    // Both counts are in rows of the chunk's own width, stored directly before and after its
    // bytes.
    std::int32_t above = 0;
    std::int32_t below = 0;
};

// Here bytes and length describe the rows the request names, without the context, because
// VL_readToneChunk is given them together with the request. The context must adjoin them in
// memory, since the float conversion reads everything as one run.
void applyChunk(VL_OrtonChunkResult& result, const VL_JsonKeys& keys, const std::uint8_t* bytes, std::size_t length,
                const std::function<void(double)>& progress, const Context& context = {}) {
    VL_checkTonePayload(keys.text(), VL_kOrtonTexts.chunkPayload);
    result = VL_OrtonChunkResult{};
    const VL_ToneChunk<orton::Settings> asked = VL_readToneChunk(keys, VL_kOrtonTone, true, bytes, length);
    // The widened copy drives the engine, while the request's own geometry is kept for the result.
    VL_ToneChunk<orton::Settings> chunk = asked;
    // Rows above shift the output window and rows below only add height. With 20 rows asked from
    // outputTop 0, 8 above and 5 below, height becomes 33 and outputTop 8, while outputHeight
    // stays 20. At width 100, pixels is recomputed as 3300; the old 2000 would cut the conversion
    // short.
    if (context.first != nullptr) {
        chunk.height += context.above + context.below;
        chunk.outputTop += context.above;
        chunk.pixels = static_cast<std::uint64_t>(chunk.width) * static_cast<std::uint64_t>(chunk.height);
        bytes = context.first;
    }
    const std::unique_ptr<float[]> values = VL_toneComponentsToFloat(bytes, chunk.pixels * 3, chunk.componentSize);
    // The engine's count starts below the glue's first report and ends at 1.0
    // before the conversion back: only its values between 0.04 and 0.96 are
    // passed on, so the reported progress only rises.
    double reported = 0.0;
    const auto report = [&](double value) {
        if (!progress || value < reported) return;
        reported = value;
        progress(value);
    };
    // If the engine reports 0.02, 0.5 and 1.0, the caller sees 0.04, 0.5, 0.96 and 1.0: the first
    // is below the last report and the last is held back here.
    const std::function<void(double)> engineProgress = [&](double value) {
        if (value < 0.96) report(value);
    };
    report(0.04);
    const std::vector<float> output =
        orton::ProcessFloat3(values.get(), chunk.width, chunk.height, chunk.outputTop, chunk.outputHeight,
                             chunk.settings, &result.diagnostics, progress ? engineProgress : nullptr, {});
    report(0.96);
    // Takes the request's geometry, so the context rows don't show in the recorded sizes.
    VL_keepToneBand(result, asked, output);
    report(1.0);
}

}  // namespace

void VL_applyOrtonChunk(VL_OrtonChunkResult& result, const std::string& request, const std::uint8_t* bytes,
                        std::size_t length, const std::function<void(double)>& progress) {
    applyChunk(result, VL_JsonKeys(request), bytes, length, progress);
}

std::string VL_applyOrtonChunkBase64(const std::string& request) {
    const VL_JsonKeys keys(request);
    const std::vector<std::uint8_t> bytes = VL_base64Decode(keys.string("pixelsBase64", ""));
    VL_OrtonChunkResult result;
    applyChunk(result, keys, bytes.data(), bytes.size(), {});
    return VL_toneChunkAnswer(result.width, result.outputHeight, result.componentSize, result.output,
                              orton::DiagnosticsJson(result.diagnostics, result.settings));
}

std::vector<std::uint8_t> VL_applyOrtonBuffer(const std::string& request, const std::uint8_t* bytes,
                                              std::size_t length) {
    return VL_applyOrtonBufferWithProgress(request, bytes, length, {});
}

std::vector<std::uint8_t> VL_applyOrtonBufferWithProgress(const std::string& request, const std::uint8_t* bytes,
                                                          std::size_t length,
                                                          const std::function<void(double)>& progress) {
    VL_OrtonChunkResult result;
    applyChunk(result, VL_JsonKeys(request), bytes, length, progress);
    return std::move(result.output);
}

std::vector<std::uint8_t> VL_applyOrtonSourceBandWithProgress(const std::string& request,
                                                              const VL_ToneContextBand& band,
                                                              const std::function<void(double)>& progress) {
    // The band holds the rows above, the asked rows and the rows below, each rowBytes long. With
    // 600-byte rows, 8 above and 5 below, 33 rows take 19800 bytes: above is 4800, around is 7800,
    // and the asked part is the 12000 bytes from offset 4800, which is 20 rows.
    const std::size_t above = static_cast<std::size_t>(band.rowsAbove) * band.rowBytes;
    const std::size_t around = above + static_cast<std::size_t>(band.rowsBelow) * band.rowBytes;
    VL_OrtonChunkResult result;
    // The request's own keys are checked against the rows it asked for, as for any chunk.
    applyChunk(result, VL_JsonKeys(request), band.bytes.data() + above, band.bytes.size() - around, progress,
               {band.bytes.data(), band.rowsAbove, band.rowsBelow});
    return std::move(result.output);
}
