#pragma once
// Dynamic Contrast served to the script: previews of a region of the shared
// live source cache, and applies on bands of document rows copied from it.
// Both equalise with the LUT of the whole cached document, built once per
// source revision and kept in a one-entry cache.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "effects/dynamic_contrast.h"
#include "effects/tone_protocol.h"

inline constexpr VL_ToneDescriptor<velmora::dynamiccontrast::Settings> VL_kDynamicContrastTone{
    "Dynamic Contrast", VL_kDynamicContrastTexts, velmora::dynamiccontrast::kSettingRows,
    &velmora::dynamiccontrast::NormalizeSettings, nullptr};

struct VL_DynamicContrastChunkResult {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t componentSize = 0;
    velmora::dynamiccontrast::Settings settings;
    velmora::dynamiccontrast::Diagnostics diagnostics;
    std::vector<std::uint8_t> output;  // componentSize / 8 × width × height × 3 bytes
};

velmora::dynamiccontrast::Settings VL_readDynamicContrastSettings(const std::string& request);

// The LUT of the cached source for `generation`: the stored one when it was
// built for that revision, otherwise built now (with `token`) and stored. The
// caller holds the shared cache's lock. A failed build leaves the stored entry.
velmora::dynamiccontrast::EqualizeLut VL_dynamicContrastEqualizeLut(std::uint64_t generation,
                                                                     const velmora::runtime::CancellationToken& token);

// "width|height|base64 RGB8|base64 diagnostics" of a region of the shared cache.
std::string VL_runDynamicContrastPreview(const std::string& request);

// Applies the effect to the band of cached rows the request names, in the
// document's component size. The record is reset after the payload check.
void VL_applyDynamicContrastChunk(VL_DynamicContrastChunkResult& result, const std::string& request,
                                  const std::function<void(double)>& progress);

// The output bytes alone, for the thread-family handler.
std::vector<std::uint8_t> VL_applyDynamicContrastBuffer(const std::string& request,
                                                        const std::function<void(double)>& progress);
