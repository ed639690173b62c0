#pragma once
// Star Glow served to the script: the request record every Star Glow entry
// reads once at the edge, the float conversion and sky masks of the glue, and
// the global analysis of the cached source with its portable catalog.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "caches/live_caches.h"
#include "effects/setting_rows.h"
#include "runtime/cancellation.h"
#include "starglow/star_glow.h"

class VL_JsonKeys;

// Every sentence the Star Glow glue shows the user, written out whole.
struct VL_StarGlowTexts {
    const char* noSource;
    const char* changedBefore;
    const char* openCv;  // the loader's error text follows it directly
    const char* changedDuring;
    const char* channelCount;
    // the live preview, in the order of its checks
    const char* previewPayload;
    const char* previewNoSource;
    const char* previewChanged;
    const char* previewNotAnalyzed;
    const char* previewSkyMask;
    const char* previewSkyMaskCpu;
    const char* previewTooLarge;
};
inline constexpr VL_StarGlowTexts VL_kStarGlowTexts{
    "No Star Glow source is cached for global analysis.",
    "The Star Glow source cache changed before global analysis started.",
    "Star Glow could not initialize required OpenCV libraries. ",
    "The Star Glow source cache changed during global analysis.",
    "Unsupported channel count.",
    "Invalid Star Glow render payload.",
    "No Star Glow source is cached.",
    "The Star Glow source cache changed before rendering completed.",
    "The global Star Glow catalog has not been analyzed yet.",
    "Sky Only is enabled, but the live sky mask could not be loaded.",
    "Sky-mask preview currently uses the CPU path.",
    "The requested Star Glow preview is too large.",
};

// The request record of the previews, the global analysis and the job.
struct VL_StarGlowRequestSettings {
    double amount = 30.0;
    double focus = 50.0;
    double smallStarInclusion = 65.0;
    double detectionSensitivity = 85.0;
    bool advancedControl = false;
    double glowStrength = 0.6;
    double glowSize = 9.0;
    double largeStarEmphasis = 40.0;
    double smallGlowSize = 1.0;
    double mediumGlowSize = 4.0;
    double largeGlowSize = 9.0;
    double mediumSplit = 55.0;
    double largeSplit = 92.0;
    double colorSaturation = 1200.0;
    double softness = 30.0;
    double outputOpacity = 100.0;
    bool useSkyMask = false;
    std::string outputMode = "glowOnly";
    std::string debugView = "result";
};

// The numeric request settings: key, field, range (upper bound first),
// default, then the later key that wins over it when both are present and the
// name in the job's log. Rows are in log order; the defaults are the record's.
using VL_StarGlowSettingRow = velmora::effects::SettingRow<VL_StarGlowRequestSettings>;
inline constexpr VL_StarGlowSettingRow VL_kStarGlowSettingRows[] = {
    {"starAmount", &VL_StarGlowRequestSettings::amount, 0.0, 100.0, 30.0,
     velmora::effects::SettingRole::requestAndReport, "starGlowAmount", "starAmount"},
    {"glowStrength", &VL_StarGlowRequestSettings::glowStrength, 0.0, 3.0, 0.6,
     velmora::effects::SettingRole::requestAndReport, nullptr, "glowStrength"},
    // "largeGlowSize" also sets its own row
    {"largeGlowSize", &VL_StarGlowRequestSettings::glowSize, 0.5, 160.0, 9.0,
     velmora::effects::SettingRole::requestAndReport, "glowSize", "glowSize"},
    {"largeStarEmphasis", &VL_StarGlowRequestSettings::largeStarEmphasis, 0.0, 100.0, 40.0,
     velmora::effects::SettingRole::requestAndReport, nullptr, "largeStarEmphasis"},
    {"starFocus", &VL_StarGlowRequestSettings::focus, 0.0, 100.0, 50.0, velmora::effects::SettingRole::requestAndReport,
     nullptr, "starFocus"},
    {"smallStarInclusion", &VL_StarGlowRequestSettings::smallStarInclusion, 0.0, 100.0, 65.0,
     velmora::effects::SettingRole::requestAndReport, "starSelection", "starSelection"},
    {"detectionSensitivity", &VL_StarGlowRequestSettings::detectionSensitivity, 0.0, 100.0, 85.0,
     velmora::effects::SettingRole::requestAndReport, nullptr, "detectionSensitivity"},
    {"smallGlowSize", &VL_StarGlowRequestSettings::smallGlowSize, 0.0, 300.0, 1.0,
     velmora::effects::SettingRole::requestAndReport, nullptr, "smallGlowSizeLegacy"},
    {"mediumGlowSize", &VL_StarGlowRequestSettings::mediumGlowSize, 0.0, 500.0, 4.0,
     velmora::effects::SettingRole::requestAndReport, nullptr, "mediumGlowSize"},
    {"largeGlowSize", &VL_StarGlowRequestSettings::largeGlowSize, 0.0, 900.0, 9.0,
     velmora::effects::SettingRole::requestAndReport, nullptr, "largeGlowSize"},
    {"mediumSplit", &VL_StarGlowRequestSettings::mediumSplit, 5.0, 95.0, 55.0,
     velmora::effects::SettingRole::requestAndReport, nullptr, "mediumSplit"},
    // its minimum is the medium split + 1, not this one
    {"largeSplit", &VL_StarGlowRequestSettings::largeSplit, 6.0, 99.0, 92.0,
     velmora::effects::SettingRole::requestAndReport, nullptr, "largeSplit"},
    {"colorSaturation", &VL_StarGlowRequestSettings::colorSaturation, 0.0, 2400.0, 1200.0,
     velmora::effects::SettingRole::requestAndReport, nullptr, "colorSaturation"},
    {"softness", &VL_StarGlowRequestSettings::softness, 0.0, 100.0, 30.0,
     velmora::effects::SettingRole::requestAndReport, nullptr, "softness"},
    {"outputOpacity", &VL_StarGlowRequestSettings::outputOpacity, 0.0, 100.0, 100.0,
     velmora::effects::SettingRole::requestAndReport, nullptr, nullptr},
};

// The settings read beside the numbers, each text from its own list of words;
// "controlMode" sets `advancedControl`.
inline constexpr VL_StarGlowSettingRow VL_kStarGlowOtherSettingRows[] = {
    {.key = "controlMode", .type = velmora::effects::SettingType::text},
    {.key = "useSkyMask",
     .type = velmora::effects::SettingType::onOff,
     .onOff = &VL_StarGlowRequestSettings::useSkyMask},
    {.key = "outputMode", .type = velmora::effects::SettingType::text, .text = &VL_StarGlowRequestSettings::outputMode},
    {.key = "debugView", .type = velmora::effects::SettingType::text, .text = &VL_StarGlowRequestSettings::debugView},
};
// Every key of the rows (aliases included) and the settings beside them.
std::vector<const char*> VL_starGlowSettingKeys();

// Reads and clamps a request; never fails (unreadable or non-finite values
// keep their defaults). The keys of an already indexed request are read from
// its index.
VL_StarGlowRequestSettings VL_readStarGlowSettings(const VL_JsonKeys& keys);
VL_StarGlowRequestSettings VL_readStarGlowSettings(const std::string& json);
// The engine's settings of a request (mode automatic, saturation / 6).
velmora::starglow::Settings VL_starGlowEngineSettings(const VL_StarGlowRequestSettings& request);

// Float BGR copy of a decoded image (1, 3 or 4 channels), samples divided by
// the depth's full scale (written to `scale`) and raised to at least 0.
cv::Mat VL_toFloatBgr(const cv::Mat& source, double* scale);

// The job's sky mask at `target`: thresholded at 16, eroded twice; writes its
// log lines. Empty for an empty path or an unreadable file.
cv::Mat VL_loadJobSkyMask(const std::string& path, cv::Size target, std::ostream& log);
// The live preview's sky mask for one source rectangle at `target`:
// binarised at 128, grown (edge < 0) or shrunk (edge > 0). Empty when unreadable.
cv::Mat VL_loadLiveSkyMask(const std::string& path, cv::Size target, int left, int top, int right, int bottom,
                           int edge);

// ---- global analysis ------------------------------------------------------------------

// The analysis result kept in the shared cache beside the portable catalog.
struct VL_StarGlowCatalogState {
    velmora::starglow::StarCatalog catalog;
};

std::vector<VL_PortableGlowStar> VL_buildPortableGlowCatalog(const velmora::starglow::StarCatalog& catalog);
// The first entries of the catalog a preview draws from.
std::vector<VL_PortableGlowStar> VL_selectStarGlowCatalogStars(const std::vector<VL_PortableGlowStar>& catalog,
                                                               const VL_StarGlowRequestSettings& request);

// `analyze_star_glow_async`: "entries|analysis ms|base64 log". The request is a
// JSON object, or a bare revision number with default settings.
std::string VL_analyzeStarGlowCatalog(const std::string& request);
// Set only by tests: runs once the analysis is done, before the cache lock is
// retaken to store it, so a test can publish a source in that window.
extern void (*VL_starGlowAnalysisStoreHook)();

// ---- live preview --------------------------------------------------------------------------

// One preview request, read once at the edge from its JSON or legacy
// "generation|amount|strength|size percent|width|height" form.
struct VL_StarGlowPreviewRequest {
    velmora::runtime::CancellationToken token;
    std::uint64_t generation = 0;
    std::uint64_t requestId = 0;
    std::string renderSignature;
    bool allowCpuFallback = true;
    std::int32_t targetWidth = 1;
    std::int32_t targetHeight = 1;
    std::int32_t regionLeft = 0;
    std::int32_t regionTop = 0;
    std::int32_t regionRight = 0;
    std::int32_t regionBottom = 0;
    std::int32_t maskEdge = 0;
    std::string skyMaskPath;
    bool tryGpu = false;
    std::int32_t gpuAdapterIndex = 0;
    VL_StarGlowRequestSettings settings;
};
VL_StarGlowPreviewRequest VL_readStarGlowPreviewRequest(const std::string& request);
VL_StarGlowPreviewRequest VL_readStarGlowPreviewRequest(const VL_JsonKeys& keys);

// The engine settings of a preview: advanced control plans manually with the
// small-star inclusion as the amount.
velmora::starglow::Settings VL_starGlowPreviewEngineSettings(const VL_StarGlowRequestSettings& request);

// The glow margin around a preview region: 0 for the whole image, else
// clamp(ceil(max(5 glowSize + 24, 32)), 32, 512).
std::int32_t VL_starGlowPreviewMargin(bool wholeImage, double glowSize);

// `preview_star_glow_async`: "width|height|base64 RGB8" (and "|base64
// diagnostics" for a debug view). Publishes the render statistics.
std::string VL_runStarGlowPreview(const std::string& request);
