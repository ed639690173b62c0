/*
 * Runs the arcsinh stretch on RGB pixels, taken either from one of two live caches for a preview
 * or from a block the caller hands in. Both paths parse the JSON request through the shared tone
 * helpers and VL_kArcsinhTone. The block entry points all end in applyChunk, which fills a
 * VL_ArcsinhChunkResult; they differ in how the bytes arrive and in what they hand back. Nothing
 * is kept here between calls.
 */
#include "effects/arcsinh_glue.h"

#include "caches/live_caches.h"
#include "text/base64.h"
#include "text/json_reader.h"

void VL_arcsinhSettingQuirks(const VL_JsonKeys& keys, velmora::arcsinh::Settings& settings) {
    // The inner read supplies the fallback of the outer one: a request with only stretchFactor 30
    // gives 30, adding stretchStrength 80 gives 80, and with neither key the result is 50.
    settings.stretchStrength = VL_toneNumber(keys, "stretchStrength", VL_toneNumber(keys, "stretchFactor", 50.0));
}

velmora::arcsinh::Settings VL_readArcsinhSettings(const std::string& request) {
    return VL_readToneSettings(VL_JsonKeys(request), VL_kArcsinhTone);
}

std::string VL_runArcsinhPreview(const std::string& request) {
    const VL_JsonKeys keys(request);
    VL_TonePreview<velmora::arcsinh::Settings> preview = VL_readTonePreview(keys, VL_kArcsinhTone);
    // The name is the request's own text, also when it selects the viewport cache.
    preview.cacheName = keys.string("sourceCache", "viewport");
    VL_requireToneOpenCv(VL_kArcsinhTexts);

    VL_ArcsinhSourceCache& cache =
        preview.cacheName == "overview" ? VL_arcsinhOverviewCache() : VL_arcsinhViewportCache();
    VL_ToneImage image = VL_copyToneScaledRegion(cache, preview, VL_kArcsinhTexts);
    velmora::arcsinh::Diagnostics diagnostics;
    // Widened before multiplying, so the product is not limited to 32 bits.
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
    // The engine reads the old pixel buffer and returns a new one; the assignment replaces the old
    // buffer only after the call has finished with it.
    image.pixels =
        velmora::arcsinh::ProcessRgb8(image.pixels.data(), pixels, preview.settings, &diagnostics, preview.token);
    return VL_tonePreviewAnswer(preview.token, image, preview.targetWidth, preview.targetHeight,
                                velmora::arcsinh::DiagnosticsJson(diagnostics, preview.settings));
}

namespace {

void applyChunk(VL_ArcsinhChunkResult& result, const VL_JsonKeys& keys, const std::uint8_t* bytes, std::size_t length) {
    // Runs before the reset below, so if this check throws, the caller's record keeps its earlier
    // contents. A later throw leaves width, height and output empty.
    VL_checkTonePayload(keys.text(), VL_kArcsinhTexts.chunkPayload);
    result = VL_ArcsinhChunkResult{};
    // The engine is given a pixel count and no row length, so a block needs no context rows;
    // Orton, which does use outputTop and outputHeight, passes true here.
    const VL_ToneChunk<velmora::arcsinh::Settings> chunk = VL_readToneChunk(keys, VL_kArcsinhTone, false, bytes, length);
    // Nothing holds a handle to this local token, so a block apply runs to its end once started.
    const velmora::runtime::CancellationToken never;

    // 8-bit samples go to the engine as they are; 16- and 32-bit ones take the float path and are
    // converted back. A 16-bit block of 1000 pixels becomes 3000 floats and returns as 6000 bytes.
    if (chunk.componentSize == 8) {
        result.output =
            velmora::arcsinh::ProcessRgb8(bytes, chunk.pixels, chunk.settings, &result.diagnostics, never);
    } else {
        // Stretched in place: the engine reads each pixel whole before writing it.
        const std::unique_ptr<float[]> values = VL_toneComponentsToFloat(bytes, chunk.pixels * 3, chunk.componentSize);
        velmora::arcsinh::ProcessFloat3(values.get(), values.get(), chunk.pixels, chunk.settings, &result.diagnostics,
                                        never);
        result.output = VL_toneFloatToComponents(values.get(), chunk.pixels * 3, chunk.componentSize);
    }
    result.width = chunk.width;
    result.height = chunk.height;
    result.componentSize = chunk.componentSize;
    result.settings = chunk.settings;
}

}  // namespace

void VL_applyArcsinhChunk(VL_ArcsinhChunkResult& result, const std::string& request, const std::uint8_t* bytes,
                          std::size_t length) {
    applyChunk(result, VL_JsonKeys(request), bytes, length);
}

std::string VL_applyArcsinhChunkBase64(const std::string& request) {
    const VL_JsonKeys keys(request);
    const std::vector<std::uint8_t> bytes = VL_base64Decode(keys.string("pixelsBase64", ""));
    VL_ArcsinhChunkResult result;
    applyChunk(result, keys, bytes.data(), bytes.size());
    return VL_toneChunkAnswer(result.width, result.height, result.componentSize, result.output,
                              velmora::arcsinh::DiagnosticsJson(result.diagnostics, result.settings));
}

std::vector<std::uint8_t> VL_applyArcsinhBuffer(const std::string& request, const std::uint8_t* bytes,
                                                std::size_t length) {
    VL_ArcsinhChunkResult result;
    VL_applyArcsinhChunk(result, request, bytes, length);
    // The output is a member of a local, which a plain return would copy; the move hands over its
    // buffer.
    return std::move(result.output);
}
