#pragma once
// Star Reduction and Analyze Stars served to the script: the Analyze Stars
// preview, the Star Reduction preview (GPU attempt with CPU fallback) and the
// band-wise apply, all on the shared live source cache. Detection and star
// preparation run on the whole cached source and are kept in two one-entry
// caches inside it, keyed by the texts of the settings that change them, so
// slider moves and the bands of an apply reuse them.
//
// Requests are read once, at the edge, into typed records; failures are
// std::runtime_error with a text of the tables below; a superseded preview
// throws velmora::runtime::OperationCancelled.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "effects/tone_protocol.h"
#include "stardetection/detection_result.h"
#include "stardetection/settings.h"
#include "starreduction/star_reduction.h"

// ---- descriptors --------------------------------------------------------------

inline constexpr VL_ToneTexts VL_kStarReductionTexts{
    "Invalid Star Reduction preview payload.",
    "The requested Star Reduction preview is too large.",
    "Star Reduction preview could not initialize required OpenCV libraries. ",
    "No Star Reduction full-resolution source is cached.",
    "The Star Reduction source changed before processing started.",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "Invalid Star Reduction chunk payload.",
    "Star Reduction supports only 8-, 16- or 32-bit components.",
    "No Star Reduction full-resolution source is cached.",
    "The Star Reduction source changed before processing started.",
    "The cached Star Reduction source band does not match the document.",
    "The cached Star Reduction source buffer is incomplete.",
};

inline constexpr VL_ToneTexts VL_kAnalyzeStarsTexts{
    "Invalid Analyze Stars preview payload.",
    "The requested Analyze Stars preview is too large.",
    "Analyze Stars preview could not initialize required OpenCV libraries. ",
    "No Analyze Stars full-resolution source is cached.",
    "The Analyze Stars source changed before processing started.",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The CPU fallback's note in the statistics after a failed GPU attempt.
inline constexpr const char* VL_kStarReductionFallbackNote = "D3D12 Star Reduction failed; CPU fallback completed.";

velmora::starreduction::Settings VL_normaliseStarReductionSettings(velmora::starreduction::Settings settings);
void VL_readStarReductionQuirks(const VL_JsonKeys& keys, velmora::starreduction::Settings& settings);
velmora::stardetection::Settings VL_normaliseStarDetectionSettings(velmora::stardetection::Settings settings);
void VL_readStarDetectionQuirks(const VL_JsonKeys& keys, velmora::stardetection::Settings& settings);

// The detector's request rows. Their ranges are nominal: the detector's own
// clamp is the authority (the maximum size depends on the minimum).
inline constexpr velmora::effects::SettingRow<velmora::stardetection::Settings> VL_kStarDetectionRows[] = {
    {"detectionSensitivity", &velmora::stardetection::Settings::detectionSensitivity, 0.0, 100.0, 55.0},
    {"minimumStarSize", &velmora::stardetection::Settings::minimumStarSize, 0.6, 20.0, 0.8},
    {"maximumStarSize", &velmora::stardetection::Settings::maximumStarSize, 1.1, 64.0, 24.0},
    {"noiseRejection", &velmora::stardetection::Settings::noiseRejection, 0.0, 100.0, 60.0},
    {"backgroundProtection", &velmora::stardetection::Settings::backgroundProtection, 0.0, 100.0, 70.0},
    {"structureRejection", &velmora::stardetection::Settings::structureRejection, 0.0, 100.0, 70.0},
};

// The keys of the Analyze Stars and Star Reduction requests beside the rows:
// one request carries both effects' settings, so each reader knows both.
inline constexpr const char* VL_kStarRequestOwnKeys[] = {
    "handleSaturatedStars",          "detectEllipticalStars", "deblendCloseStars", "correctStarProfiles", "debugView",
    "detectionBackgroundProtection", "processingDevice",      "gpuAdapterIndex",   "allowCpuFallback",    "requestId"};
inline constexpr auto VL_kStarRequestKeys = [] {
    std::array<const char*, std::size(VL_kStarDetectionRows) + std::size(velmora::starreduction::kSettingRows) +
                                std::size(VL_kStarRequestOwnKeys)>
        keys{};
    std::size_t n = 0;
    for (const auto& row : VL_kStarDetectionRows) keys[n++] = row.key;
    for (const auto& row : velmora::starreduction::kSettingRows) keys[n++] = row.key;
    for (const char* key : VL_kStarRequestOwnKeys) keys[n++] = key;
    return keys;
}();

// The flags ("handleSaturatedStars", "detectEllipticalStars",
// "deblendCloseStars", default true) and "debugView" are read by the quirks.
inline constexpr VL_ToneDescriptor<velmora::stardetection::Settings> VL_kStarDetectionSettings{
    "Analyze Stars",
    VL_kAnalyzeStarsTexts,
    VL_kStarDetectionRows,
    &VL_normaliseStarDetectionSettings,
    &VL_readStarDetectionQuirks,
    VL_kStarRequestKeys};

// "correctStarProfiles" (default true) and "debugView" (default "result") are
// read by the quirks.
inline constexpr VL_ToneDescriptor<velmora::starreduction::Settings> VL_kStarReductionSettings{
    "Star Reduction",
    VL_kStarReductionTexts,
    velmora::starreduction::kSettingRows,
    &VL_normaliseStarReductionSettings,
    &VL_readStarReductionQuirks,
    VL_kStarRequestKeys};

// ---- settings and keys ---------------------------------------------------------

velmora::stardetection::Settings VL_readStarDetectionSettings(const VL_JsonKeys& keys);
// The same, then "detectionBackgroundProtection" (default: the detection's
// backgroundProtection as read) and the clamp again.
velmora::stardetection::Settings VL_readStarReductionDetectionSettings(const VL_JsonKeys& keys);
velmora::starreduction::Settings VL_readStarReductionSettings(const VL_JsonKeys& keys);

// The six numbers with 4 decimals, then the three flags as 1 or 0, joined by '|'.
std::string VL_starDetectionSettingsKey(const velmora::stardetection::Settings& settings);
// The detection key, the confidence fraction with 6 decimals and the profile flag.
std::string VL_starPreparationKey(const std::string& detectionKey, double confidenceFraction,
                                  bool correctStarProfiles);

// ---- the two caches (the caller holds the shared cache's lock) ------------------

// The detection of the cached source for `generation`: the stored one when
// its generation and key match, else detected now and stored once complete.
// `texts` names the calling feature in the no-source and source-changed texts.
std::shared_ptr<velmora::stardetection::DetectionResult> VL_acquireStarReductionDetection(
    std::uint64_t generation, const velmora::stardetection::Settings& settings,
    const velmora::runtime::CancellationToken& token, const VL_ToneTexts& texts = VL_kStarReductionTexts);

// The prepared and measured stars for the stored detection; `cacheHit` tells
// whether they were reused. Call right after VL_acquireStarReductionDetection.
std::shared_ptr<std::vector<velmora::starreduction::PreparedStar>> VL_acquireStarReductionPreparedStars(
    std::uint64_t generation, const velmora::stardetection::DetectionResult* detection, double confidenceFraction,
    bool correctStarProfiles, bool* cacheHit, const velmora::runtime::CancellationToken& token);

// ---- requests -------------------------------------------------------------------

struct VL_AnalyzeStarsRequest : VL_TonePreviewRequest {
    velmora::stardetection::Settings detection;
};

struct VL_StarReductionPreviewRequest : VL_TonePreviewRequest {
    velmora::stardetection::Settings detection;
    velmora::starreduction::Settings settings;
    bool tryGpu = false;  // "processingDevice" is exactly "gpu" or "auto"
    std::int32_t gpuAdapterIndex = 0;
    bool allowCpuFallback = true;
    std::uint64_t requestId = 0;
};

struct VL_StarReductionApplyRequest : VL_ToneBandRequest {
    velmora::stardetection::Settings detection;
    velmora::starreduction::Settings settings;  // debugView forced to the result view
};

// Each reads its keys in the order of its checks and throws their texts.
VL_AnalyzeStarsRequest VL_readAnalyzeStarsRequest(const VL_JsonKeys& keys);
VL_StarReductionPreviewRequest VL_readStarReductionPreviewRequest(const VL_JsonKeys& keys);
VL_StarReductionApplyRequest VL_readStarReductionApplyRequest(const VL_JsonKeys& keys);

// ---- previews and apply -----------------------------------------------------------

// "width|height|base64 RGB8 debug view|base64 detection statistics JSON".
std::string VL_runAnalyzeStarsPreview(const std::string& request);

// "width|height|base64 RGB8|base64 diagnostics JSON". Raises
// VL_starReductionPreviewProgress and publishes the render statistics.
std::string VL_runStarReductionPreview(const std::string& request);

struct VL_StarReductionChunkResult {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t componentSize = 0;
    velmora::starreduction::Settings settings;
    velmora::starreduction::Diagnostics diagnostics;
    std::vector<std::uint8_t> output;  // componentSize / 8 × width × height × 3 bytes
};

// Reduces the document band the request names, with six rows of context above
// and below, in the document's component size. Cannot be cancelled. Progress
// runs over the whole document: a band of rows [top, top + height) reports
// from top / documentHeight to (top + height) / documentHeight.
void VL_applyStarReductionChunk(VL_StarReductionChunkResult& out, const std::string& request,
                                const std::function<void(double)>& progress);

// The output bytes alone, for the thread-family handler.
std::vector<std::uint8_t> VL_applyStarReductionBuffer(const std::string& request,
                                                      const std::function<void(double)>& progress);
// Whether the request is the first band of an apply (its "sourceTop" is 0,
// absent or unreadable): the apply's progress starts over there.
bool VL_starReductionBandStartsApply(const std::string& request);

// `star_reduction_self_test`: the engine's self-test, then always the star
// detector's; true when both pass. The report reads
// "reduction=<engine text>; detection=<detector text>".
bool VL_starReductionSelfTest(std::string& report);
