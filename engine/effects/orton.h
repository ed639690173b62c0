#pragma once
// Orton glow: a heavily blurred, squared copy of the image screen-blended
// over the sharp image, shaped by a power curve, colour-adjusted and added
// back with a weight that a soft black point withdraws from the dark parts.
// The blur is three box passes on interleaved RGB; a band needs haloRows
// context rows (reported in the diagnostics).
//
// Bad input throws std::invalid_argument with the user's sentence; a fired
// token throws runtime::OperationCancelled.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "effects/setting_rows.h"
#include "runtime/cancellation.h"

namespace velmora::orton {

struct Settings {
    double blurAmount = 100.0;   // 0 … 500, glow radius in full-resolution pixels
    double blackPoint = 0.0;     // 0 … 100
    double glowStrength = 25.0;  // 0 … 100
    double saturation = 0.0;     // −100 … 100
    double vibrance = 0.0;       // −100 … 100
    double samplingScale = 1.0;  // 0.02 … 1: the processed image against the full one
};

inline constexpr effects::SettingRow<Settings> kSettingRows[] = {
    {"blurAmount", &Settings::blurAmount, 0.0, 500.0, 100.0},
    {"blackPoint", &Settings::blackPoint, 0.0, 100.0, 0.0},
    {"glowStrength", &Settings::glowStrength, 0.0, 100.0, 25.0},
    {"saturation", &Settings::saturation, -100.0, 100.0, 0.0},
    {"vibrance", &Settings::vibrance, -100.0, 100.0, 0.0},
    {"samplingScale", &Settings::samplingScale, 0.02, 1.0, 1.0, effects::SettingRole::internalOnly},
};

struct Diagnostics : effects::PixelCounts {
    int blurRadius = 0;
    int haloRows = 0;
    double meanGlowWeight = 0.0;
    double meanAbsoluteDelta = 0.0;
    double maximumAbsoluteDelta = 0.0;
    double elapsedMs = 0.0;
};

Settings NormalizeSettings(Settings settings);

// Rows of context a band needs for a blur radius: 3b + 2 with
// b = max(1, ceil(radius / 3)), and 2 for radius 0.
int HaloRowsForRadius(int blurRadius);
// max(0, lround(samplingScale × blurAmount)) of the normalised settings.
int BlurRadius(const Settings& settings);

// Three box passes of window 2b + 1 (b = max(ceil(radius / 3), 1)) over each
// channel, edges repeated; `step` is called after each of the six passes.
std::vector<float> BlurInterleavedRgb(std::vector<float> image, int width, int height, int radius,
                                      std::uint64_t* workerReport, const std::function<void()>& step);
// The same blur of one plane with the prefix-sum passes: the reference of the self-test.
std::vector<float> BlurPlanarRgb(std::vector<float> plane, int width, int height, int radius,
                                 std::uint64_t* workerReport, const std::function<void()>& step);

// Output rows outputTop … outputTop + outputHeight − 1 of a width × height
// band of RGB floats. Reports 0.01, eight blur steps, 0.88, 0.9, 0.99 and 1.0.
std::vector<float> ProcessFloat3(const float* source, int width, int height, int outputTop, int outputHeight,
                                 const Settings& settings, Diagnostics* diagnostics,
                                 const std::function<void(double)>& progress, const runtime::CancellationToken& token);

std::vector<std::uint8_t> ProcessRgb8(const std::uint8_t* band, int width, int height, int outputTop,
                                      int outputHeight, const Settings& settings, Diagnostics* diagnostics,
                                      const runtime::CancellationToken& token);

// One flat JSON line: the statistics, then the settings as passed (no samplingScale).
std::string DiagnosticsJson(const Diagnostics& diagnostics, const Settings& settings);

// Stops at the first failed check and reports it alone; never throws.
bool SelfTest(std::string& report);

}  // namespace velmora::orton
