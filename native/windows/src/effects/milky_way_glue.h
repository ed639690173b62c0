#pragma once
// The Milky Way enhancement served to the script: previews of a region of
// the shared live source cache padded by the engine's halo, and applies on
// bands whose outputTop and outputHeight name the rows to return, the rows
// around them being context.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "effects/milky_way.h"
#include "effects/tone_protocol.h"

// "debugView" is a name, read beside the numeric table.
void VL_milkyWaySettingQuirks(const VL_JsonKeys& keys, velmora::milkyway::Settings& settings);

inline constexpr const char* VL_kMilkyWayOtherKeys[] = {"debugView"};
inline constexpr VL_ToneDescriptor<velmora::milkyway::Settings> VL_kMilkyWayTone{"Milky Way",
                                                                                 VL_kMilkyWayTexts,
                                                                                 velmora::milkyway::kSettingRows,
                                                                                 &velmora::milkyway::NormalizeSettings,
                                                                                 &VL_milkyWaySettingQuirks,
                                                                                 VL_kMilkyWayOtherKeys};

using VL_MilkyWayChunkResult = VL_ToneBandResult<velmora::milkyway::Settings, velmora::milkyway::Diagnostics>;

velmora::milkyway::Settings VL_readMilkyWaySettings(const std::string& request);

// A preview's padded crop at the preview's scale and its scale decomposition:
// what a move of any slider but the structure scale or the halo protection
// leaves as it was. Kept in the shared cache's derived state.
struct VL_MilkyWayPreviewBasis {
    VL_ToneHaloBand band;
    velmora::milkyway::Decomposition decomposition;
};

// "width|height|base64 RGB8|base64 diagnostics".
std::string VL_runMilkyWayPreview(const std::string& request);

// The record is reset after the payload check, so a later refusal leaves it empty.
void VL_applyMilkyWayChunk(VL_MilkyWayChunkResult& result, const std::string& request, const std::uint8_t* bytes,
                           std::size_t length);

// "width|outputHeight|componentSize|base64 output|base64 diagnostics" of a
// band sent as "pixelsBase64".
std::string VL_applyMilkyWayChunkBase64(const std::string& request);

// The ArrayBuffer form: the output bytes alone.
std::vector<std::uint8_t> VL_applyMilkyWayBuffer(const std::string& request, const std::uint8_t* bytes,
                                                 std::size_t length);
