#pragma once
// The Arcsinh stretch served to the script: previews from the overview or
// viewport Arcsinh cache, and applies on pixel blocks of 8-, 16- or 32-bit
// components sent as bytes or base64.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "effects/arcsinh.h"
#include "effects/tone_protocol.h"

struct VL_ArcsinhChunkResult {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t componentSize = 0;
    velmora::arcsinh::Settings settings;        // normalised, as the engine ran
    velmora::arcsinh::Diagnostics diagnostics;
    std::vector<std::uint8_t> output;           // componentSize / 8 × width × height × 3 bytes
};

// "stretchStrength" wins over the older "stretchFactor" when both are present.
void VL_arcsinhSettingQuirks(const VL_JsonKeys& keys, velmora::arcsinh::Settings& settings);

inline constexpr const char* VL_kArcsinhOtherKeys[] = {"stretchFactor", "sourceCache"};
inline constexpr VL_ToneDescriptor<velmora::arcsinh::Settings> VL_kArcsinhTone{"Arcsinh",
                                                                               VL_kArcsinhTexts,
                                                                               velmora::arcsinh::kSettingRows,
                                                                               &velmora::arcsinh::NormalizeSettings,
                                                                               &VL_arcsinhSettingQuirks,
                                                                               VL_kArcsinhOtherKeys};

// The settings keys of previews and applies, normalised.
velmora::arcsinh::Settings VL_readArcsinhSettings(const std::string& request);

// "width|height|base64 RGB8|base64 diagnostics" of a region of the cache the
// request's "sourceCache" names ("overview"; anything else is the viewport).
std::string VL_runArcsinhPreview(const std::string& request);

// Stretches the block; the record is reset first, so a refusal leaves it empty.
void VL_applyArcsinhChunk(VL_ArcsinhChunkResult& result, const std::string& request, const std::uint8_t* bytes,
                          std::size_t length);

// The block comes as "pixelsBase64"; answers
// "width|height|componentSize|base64 output|base64 diagnostics".
std::string VL_applyArcsinhChunkBase64(const std::string& request);

// The ArrayBuffer form: the output bytes alone.
std::vector<std::uint8_t> VL_applyArcsinhBuffer(const std::string& request, const std::uint8_t* bytes,
                                                std::size_t length);
