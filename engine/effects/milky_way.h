#pragma once
// Milky Way enhancement: luminance detail at three scales plus a
// local-contrast term, added back only where a structure mask finds real
// structure and outside a star-and-halo protection mask, as a luminance gain
// that keeps each pixel's colour ratios. Every mask has a spatial support, so
// a band needs HaloRows context rows above and below its output rows.
//
// Bad input throws std::invalid_argument with the user's sentence; a fired
// token throws runtime::OperationCancelled.

#include <cstdint>
#include <string>
#include <vector>

#include "effects/plane_filters.h"
#include "effects/setting_rows.h"
#include "runtime/cancellation.h"

namespace velmora::milkyway {

enum class DebugView : std::int32_t {
    result = 0,
    structureMask = 1,
    starMask = 2,
    fineStructure = 3,
    mediumStructure = 4,
    largeStructure = 5,
    effectDelta = 6,
};

struct Settings {
    double enhancementStrength = 35.0;
    double localContrast = 25.0;
    double smoothness = 50.0;
    double structureScale = 100.0;  // 50 … 200
    double fineWeight = 35.0;
    double mediumWeight = 70.0;
    double largeWeight = 85.0;
    double noiseSuppression = 65.0;
    double starProtection = 85.0;
    double maskThreshold = 18.0;
    double maskSoftness = 55.0;
    double haloProtection = 75.0;
    double blendStrength = 100.0;
    double samplingScale = 1.0;  // 0.05 … 1: the processed image against the full one
    DebugView debugView = DebugView::result;
};

inline constexpr effects::SettingRow<Settings> kSettingRows[] = {
    {"enhancementStrength", &Settings::enhancementStrength, 0.0, 100.0, 35.0},
    {"localContrast", &Settings::localContrast, 0.0, 100.0, 25.0},
    {"smoothness", &Settings::smoothness, 0.0, 100.0, 50.0},
    {"structureScale", &Settings::structureScale, 50.0, 200.0, 100.0},
    {"fineWeight", &Settings::fineWeight, 0.0, 100.0, 35.0},
    {"mediumWeight", &Settings::mediumWeight, 0.0, 100.0, 70.0},
    {"largeWeight", &Settings::largeWeight, 0.0, 100.0, 85.0},
    {"noiseSuppression", &Settings::noiseSuppression, 0.0, 100.0, 65.0},
    {"starProtection", &Settings::starProtection, 0.0, 100.0, 85.0},
    {"maskThreshold", &Settings::maskThreshold, 0.0, 100.0, 18.0},
    {"maskSoftness", &Settings::maskSoftness, 0.0, 100.0, 55.0},
    {"haloProtection", &Settings::haloProtection, 0.0, 100.0, 75.0},
    {"blendStrength", &Settings::blendStrength, 0.0, 100.0, 100.0},
    {"samplingScale", &Settings::samplingScale, 0.05, 1.0, 1.0, effects::SettingRole::reportOnly},
};

struct Diagnostics {
    std::uint64_t inputPixelCount = 0;
    std::uint64_t outputPixelCount = 0;
    std::uint64_t protectedPixelCount = 0;
    std::uint64_t gamutLimitedPixelCount = 0;
    std::uint64_t workerCount = 1;
    std::int64_t haloRows = 0;
    double meanStructureMask = 0.0;
    double maximumStructureMask = 0.0;
    double meanStarMask = 0.0;
    double maximumStarMask = 0.0;
    double meanAbsoluteDelta = 0.0;
    double maximumAbsoluteDelta = 0.0;
    double elapsedMs = 0.0;
};

Settings DefaultSettings();
Settings NormalizeSettings(Settings settings);

// Context rows a band needs above and below its output rows.
int HaloRows(const Settings& settings);

// "structureMask" … "effectDelta" (exact); anything else is the result view.
DebugView ParseDebugView(const std::string& name);
std::string DebugViewName(DebugView view);

// What a band's enhancement keeps whatever the strengths, weights and mask
// settings: the luminance, its four scale bases (silhouette-aware where a
// silhouette is near), the ground's hold-back and the star protection. It
// depends on the band and on samplingScale, structureScale and
// haloProtection alone (DecompositionKey), so a preview can keep it while the
// other sliders move.
struct Decomposition {
    int width = 0;
    int height = 0;
    std::string key;  // DecompositionKey of the settings it was made with
    Plane luminance;
    Plane bases[4];
    Plane ground;  // empty when no silhouette is near
    Plane protection;
    std::uint64_t workers = 1;  // the largest worker count of its passes
};

// The settings a decomposition depends on, as a text: equal texts, equal decompositions of one band.
std::string DecompositionKey(const Settings& settings);

Decomposition Decompose(const float* band, int width, int bandHeight, const Settings& settings,
                        const runtime::CancellationToken& token);

// Decompose of an RGB8 band, each byte taken as byte / 255.
Decomposition DecomposeRgb8(const std::uint8_t* band, int width, int bandHeight, const Settings& settings,
                            const runtime::CancellationToken& token);

// ProcessRows over a kept decomposition of `band` (the same band, settings
// with its key: std::logic_error otherwise); equal to ProcessRows.
std::vector<float> ProcessDecomposed(const Decomposition& decomposition, const float* band, int outputTop,
                                     int outputHeight, const Settings& settings, Diagnostics* diagnostics,
                                     const runtime::CancellationToken& token);

// The same on the RGB8 band the decomposition was made from: equal to ProcessRgb8.
std::vector<std::uint8_t> ProcessDecomposedRgb8(const Decomposition& decomposition, const std::uint8_t* band,
                                                int outputTop, int outputHeight, const Settings& settings,
                                                Diagnostics* diagnostics, const runtime::CancellationToken& token);

// Output rows outputTop … outputTop + outputHeight − 1 of a width × bandHeight
// band of RGB floats.
std::vector<float> ProcessRows(const float* band, int width, int bandHeight, int outputTop, int outputHeight,
                               const Settings& settings, Diagnostics* diagnostics,
                               const runtime::CancellationToken& token);

std::vector<std::uint8_t> ProcessRgb8(const std::uint8_t* band, int width, int bandHeight, int outputTop,
                                      int outputHeight, const Settings& settings, Diagnostics* diagnostics,
                                      const runtime::CancellationToken& token);

// One JSON line: the statistics, the debug view's name, then the normalised settings.
std::string DiagnosticsJson(const Diagnostics& diagnostics, const Settings& settings);

// One "FAIL: " line per failed check in `report`, or the PASS line.
bool SelfTest(std::string& report);

}  // namespace velmora::milkyway
