#include "effects/milky_way_glue.h"

#include <memory>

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

std::string VL_runMilkyWayPreview(const std::string& request) {
    const VL_JsonKeys keys(request);
    const VL_TonePreview<mw::Settings> preview = VL_readTonePreview(keys, VL_kMilkyWayTone);
    // In full-resolution pixels: the settings still have samplingScale 1 here.
    const int halo = mw::HaloRows(preview.settings);
    return VL_runToneHaloPreview(preview, VL_kMilkyWayTexts, halo, &mw::ProcessRgb8, &mw::DiagnosticsJson);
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
