#pragma once
// Arcsinh stretch: an inverse-hyperbolic-sine curve on each pixel's brightest
// channel, scaled onto all three so that star colours keep their ratios, with
// a black point and soft shadow toe, a highlight knee, a vibrance and
// saturation boost that keeps the maximum channel, and an output opacity.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "effects/setting_rows.h"
#include "runtime/cancellation.h"

namespace velmora::arcsinh {

// The defaults are those a request falls back to.
struct Settings {
    double stretchStrength = 50.0;      // 0 … 100
    double blackPoint = 15.0;           // 0 … 242, in 8-bit levels
    double shadowProtection = 75.0;     // 0 … 100
    double highlightProtection = 50.0;  // 0 … 100
    double vibrance = 0.0;              // −100 … 100
    double saturation = 0.0;            // −100 … 100
    double outputOpacity = 100.0;       // 0 … 100
};

// Range and request default of every setting; NormalizeSettings, the request
// reader and the diagnostics JSON follow it.
inline constexpr effects::SettingRow<Settings> kSettingRows[] = {
    {"stretchStrength", &Settings::stretchStrength, 0.0, 100.0, 50.0},
    {"blackPoint", &Settings::blackPoint, 0.0, 242.0, 15.0},
    {"shadowProtection", &Settings::shadowProtection, 0.0, 100.0, 75.0},
    {"highlightProtection", &Settings::highlightProtection, 0.0, 100.0, 50.0},
    {"vibrance", &Settings::vibrance, -100.0, 100.0, 0.0},
    {"saturation", &Settings::saturation, -100.0, 100.0, 0.0},
    {"outputOpacity", &Settings::outputOpacity, 0.0, 100.0, 100.0},
};

// The initial values are what an empty run reports before merging.
struct Diagnostics {
    std::uint64_t pixelCount = 0;
    std::uint64_t blackClippedPixels = 0;
    std::uint64_t highlightClippedPixels = 0;
    std::uint64_t nearBlackPixels = 0;
    std::uint64_t nearWhitePixels = 0;
    std::uint64_t workerCount = 1;
    double inputMinimum = 1.0;
    double inputMaximum = 0.0;
    double outputMinimum = 1.0;
    double outputMaximum = 0.0;
    double stretchParameter = 0.0;
    double elapsedMs = 0.0;
};

// Pixels per engine worker, and the worker cap.
inline constexpr std::uint64_t kPixelsPerWorker = 262144;
inline constexpr std::uint64_t kMaxWorkers = 32;

// Each field clamped to its range (upper bound first); a NaN field takes its
// default, since a clamp would pass it through.
Settings NormalizeSettings(Settings settings);

// s = exp(ln(1000) * t) - 1 for t = clamp(stretchStrength / 100, 0, 1); 0 when t ≤ 1e-9.
double StretchParameter(double stretchStrength);

// The tone curve for one value in [0, 1] under normalised settings.
double IntensityCurve(double value, const Settings& normalised, double stretch);

// Changes the chroma ratio (max − min) / max while the maximum channel and the hue stay.
std::array<double, 3> ColourBoost(double r, double g, double b, double vibrance, double saturation);

// Stretches pixelCount RGB float pixels into `destination` (which may be the
// source itself). Samples are clamped to [0, 1] first, NaN counting as 0.
// Throws OperationCancelled when the token fires, std::invalid_argument for
// missing buffers; the destination may then be partly written.
void ProcessFloat3(const float* source, float* destination, std::uint64_t pixelCount, const Settings& settings,
                   Diagnostics* diagnostics, const runtime::CancellationToken& token);

// The same for RGB8 pixels: byte / 255 in, lround(clamp(v, 0, 1) * 255) out.
std::vector<std::uint8_t> ProcessRgb8(const std::uint8_t* source, std::uint64_t pixelCount, const Settings& settings,
                                      Diagnostics* diagnostics, const runtime::CancellationToken& token);

// One compact JSON line: the statistics, then the normalised settings.
std::string DiagnosticsJson(const Diagnostics& diagnostics, const Settings& settings);

// Synthetic checks of the engine and the cancellation token; one "FAIL: "
// line per failed check in `report`, or the PASS line.
bool SelfTest(std::string& report);

}  // namespace velmora::arcsinh
