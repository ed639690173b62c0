#pragma once
// The Orton glow served to the script: previews of a region of the shared
// live source cache padded by the glow's reach, bands copied from that cache,
// and applies on bands whose outputTop and outputHeight name the rows to
// return, with progress.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "effects/orton.h"
#include "effects/tone_protocol.h"

inline constexpr VL_ToneDescriptor<velmora::orton::Settings> VL_kOrtonTone{
    "Orton", VL_kOrtonTexts, velmora::orton::kSettingRows, &velmora::orton::NormalizeSettings, nullptr};

using VL_OrtonChunkResult = VL_ToneBandResult<velmora::orton::Settings, velmora::orton::Diagnostics>;

velmora::orton::Settings VL_readOrtonSettings(const std::string& request);

// "width|height|base64 RGB8|base64 diagnostics".
std::string VL_runOrtonPreview(const std::string& request);

// The bytes of the band of cached document rows the request names.
std::vector<std::uint8_t> VL_loadOrtonSourceBand(const std::string& request);

// The same band with the rows of context the glow reaches (its halo at full
// resolution) above and below it, as far as the document has them, so that
// bands of a cached document apply exactly as one whole-image apply would.
VL_ToneContextBand VL_loadOrtonSourceBandWithContext(const std::string& request);
// Applies such a band: the request's "height", "outputTop" and "outputHeight"
// refer to the band as asked, and the answer holds its output rows.
std::vector<std::uint8_t> VL_applyOrtonSourceBandWithProgress(const std::string& request,
                                                              const VL_ToneContextBand& band,
                                                              const std::function<void(double)>& progress);

// The record is reset after the payload check. Progress (when set) only
// rises: 0.04, the engine's values between 0.04 and 0.96, then 0.96 and 1.0.
void VL_applyOrtonChunk(VL_OrtonChunkResult& result, const std::string& request, const std::uint8_t* bytes,
                        std::size_t length, const std::function<void(double)>& progress);

// "width|outputHeight|componentSize|base64 output|base64 diagnostics" of a
// band sent as "pixelsBase64".
std::string VL_applyOrtonChunkBase64(const std::string& request);

// The output bytes alone: without progress for the synchronous ArrayBuffer
// apply, with it for the thread-family apply.
std::vector<std::uint8_t> VL_applyOrtonBuffer(const std::string& request, const std::uint8_t* bytes,
                                              std::size_t length);
std::vector<std::uint8_t> VL_applyOrtonBufferWithProgress(const std::string& request, const std::uint8_t* bytes,
                                                          std::size_t length,
                                                          const std::function<void(double)>& progress);
