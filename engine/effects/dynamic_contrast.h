#pragma once
// Dynamic Contrast: a partial histogram equalisation built once from the
// whole image, then brightness, a contrast line, saturation and vibrance,
// blended into the input through a luminance mask and an overall strength.
// The equalisation is a full-image LUT so that every band of a large image
// equalises alike; everything after it is per pixel, so bands need no halo.
//
// Bad input throws std::invalid_argument with the user's sentence; a fired
// token throws runtime::OperationCancelled.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "effects/setting_rows.h"
#include "runtime/cancellation.h"

namespace velmora::dynamiccontrast {

struct Settings {
    double strength = 50.0;    // 0 … 100; mix factor strength / 50
    double brightness = 15.0;  // −100 … 100
    double contrast = 20.0;    // −100 … 100; slope of the line around 0.5
    double saturation = 20.0;  // −100 … 100
    double vibrance = 20.0;    // −100 … 100; weighted towards weakly saturated pixels
};

inline constexpr effects::SettingRow<Settings> kSettingRows[] = {
    {"strength", &Settings::strength, 0.0, 100.0, 50.0},
    {"brightness", &Settings::brightness, -100.0, 100.0, 15.0},
    {"contrast", &Settings::contrast, -100.0, 100.0, 20.0},
    {"saturation", &Settings::saturation, -100.0, 100.0, 20.0},
    {"vibrance", &Settings::vibrance, -100.0, 100.0, 20.0},
};

// Per channel (R, G, B) the equalised level of each 8-bit level, in [0, 1];
// pixelCount 0 means not built.
struct EqualizeLut {
    std::array<std::array<float, 256>, 3> tables{};
    std::uint64_t pixelCount = 0;
};

struct Diagnostics : effects::PixelCounts {
    double meanColorMask = 0.0;
    double meanAbsoluteDelta = 0.0;
    double maximumAbsoluteDelta = 0.0;
    double elapsedMs = 0.0;
};

Settings NormalizeSettings(Settings settings);

// The LUT of a whole 8-bit RGB image.
EqualizeLut BuildHistogram(const std::uint8_t* rgb, std::uint64_t pixelCount, const runtime::CancellationToken& token);

// Output rows outputTop … outputTop + outputHeight − 1 of a width × height
// band of RGB floats, with a full-image LUT. Reports 0.05, 0.95 and 1.0.
std::vector<float> ProcessRows(const float* band, int width, int height, int outputTop, int outputHeight,
                               const Settings& settings, const EqualizeLut& lut, Diagnostics* diagnostics,
                               const std::function<void(double)>& progress, const runtime::CancellationToken& token);

// The same on 8-bit RGB (width × height × 3 bytes in, output rows out).
std::vector<std::uint8_t> ProcessRgb8(const std::uint8_t* band, int width, int height, int outputTop,
                                      int outputHeight, const Settings& settings, const EqualizeLut& lut,
                                      Diagnostics* diagnostics, const runtime::CancellationToken& token);

// One flat JSON line: the statistics, then the settings as passed.
std::string DiagnosticsJson(const Diagnostics& diagnostics, const Settings& settings);

// Stops at the first failed check and reports it alone; never throws.
bool SelfTest(std::string& report);

}  // namespace velmora::dynamiccontrast
