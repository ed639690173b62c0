#include "effects/arcsinh_glue.h"

#include "text/base64.h"
#include "text/json_reader.h"
#include "caches/live_caches.h"
#include "effects/tone_protocol.h"

velmora::arcsinh::Settings VL_readArcsinhSettings(const std::string& request) {
    velmora::arcsinh::Settings s;
    const double factor = VL_toneNumber(request, "stretchFactor", 50.0);
    s.stretchStrength = VL_toneNumber(request, "stretchStrength", factor);
    s.blackPoint = VL_toneNumber(request, "blackPoint", 15.0);
    s.shadowProtection = VL_toneNumber(request, "shadowProtection", 75.0);
    s.highlightProtection = VL_toneNumber(request, "highlightProtection", 50.0);
    s.vibrance = VL_toneNumber(request, "vibrance", 0.0);
    s.saturation = VL_toneNumber(request, "saturation", 0.0);
    s.outputOpacity = VL_toneNumber(request, "outputOpacity", 100.0);
    return velmora::arcsinh::NormalizeSettings(s);
}

std::string VL_runArcsinhPreview(const std::string& request) {
    // The name is the request's own text, also when it selects the viewport cache.
    const std::string cacheName = VL_jsonString(request, "sourceCache", "viewport");
    const VL_TonePreviewMessages messages = VL_tonePreviewMessages(VL_ToneEffect::kArcsinh, cacheName);
    const VL_TonePreviewRequest preview = VL_beginTonePreview(request, messages);
    const velmora::arcsinh::Settings settings = VL_readArcsinhSettings(request);
    VL_requireToneOpenCv(messages);

    VL_ArcsinhSourceCache& cache = cacheName == "overview" ? VL_arcsinhOverviewCache() : VL_arcsinhViewportCache();
    VL_ToneImage image = VL_scaleToneImage(VL_copyTonePlainRegion(cache, preview, messages), preview.targetWidth,
                                           preview.targetHeight);
    velmora::arcsinh::Diagnostics diagnostics;
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
    image.pixels = velmora::arcsinh::ProcessRgb8(image.pixels.data(), pixels, settings, &diagnostics, preview.token);
    return VL_tonePreviewAnswer(preview.token, image, velmora::arcsinh::DiagnosticsJson(diagnostics, settings));
}

void VL_applyArcsinhChunk(VL_ArcsinhChunkResult& result, const std::string& request, const std::uint8_t* bytes,
                          std::size_t length) {
    const VL_ToneApplyMessages messages = VL_toneApplyMessages(VL_ToneEffect::kArcsinh);
    VL_checkTonePayload(request, messages.payload);
    result = VL_ArcsinhChunkResult{};
    const VL_ToneChunkRequest chunk = VL_readToneChunkRequest(request, messages, false, bytes, length);
    const velmora::arcsinh::Settings settings = VL_readArcsinhSettings(request);
    const velmora::runtime::CancellationToken never;

    if (chunk.componentSize == 8) {
        result.output =
            velmora::arcsinh::ProcessRgb8(bytes, chunk.pixels, settings, &result.diagnostics, never);
    } else {
        // Stretched in place: the engine reads each pixel whole before writing it.
        const std::unique_ptr<float[]> values = VL_toneComponentsToFloat(bytes, chunk.pixels * 3, chunk.componentSize);
        velmora::arcsinh::ProcessFloat3(values.get(), values.get(), chunk.pixels, settings, &result.diagnostics,
                                        never);
        result.output = VL_toneFloatToComponents(values.get(), chunk.pixels * 3, chunk.componentSize);
    }
    result.width = chunk.width;
    result.height = chunk.height;
    result.componentSize = chunk.componentSize;
    result.settings = settings;
}

std::string VL_applyArcsinhChunkBase64(const std::string& request) {
    const std::vector<std::uint8_t> bytes = VL_base64Decode(VL_jsonString(request, "pixelsBase64", ""));
    VL_ArcsinhChunkResult result;
    VL_applyArcsinhChunk(result, request, bytes.data(), bytes.size());
    return VL_toneChunkAnswer(result.width, result.height, result.componentSize, result.output,
                              velmora::arcsinh::DiagnosticsJson(result.diagnostics, result.settings));
}

std::vector<std::uint8_t> VL_applyArcsinhBuffer(const std::string& request, const std::uint8_t* bytes,
                                                std::size_t length) {
    VL_ArcsinhChunkResult result;
    VL_applyArcsinhChunk(result, request, bytes, length);
    return std::move(result.output);
}
