#pragma once
// The stack job's methods: the text a job file names, the engine's integration
// code it runs as, and the fewest Lights it stacks. The reader, the shared
// engine's adapter, the OpenCV road and the guide's test all read this table.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stacking/integration.h"

struct VL_StackMethod {
    std::string_view text;
    std::int32_t code;           // Settings::integrationMethod on the shared engine's road
    std::int32_t minimumLights;  // on the OpenCV road, after its quality and alignment gates
};

inline constexpr VL_StackMethod VL_kStackAverage{"registered-average-homography", velmora::stacking::kIntegrateAverage,
                                                 2};
inline constexpr VL_StackMethod VL_kStackMedian{"registered-median-homography", velmora::stacking::kIntegrateMedian, 2};
inline constexpr VL_StackMethod VL_kStackSigma{"registered-sigma-homography",
                                               velmora::stacking::kIntegrateAverageSigmaClip, 3};
// The OpenCV road resolves it by the number of Lights (VL_stackMethodForCount),
// the engine by its own rule.
inline constexpr VL_StackMethod VL_kStackAuto{"auto", velmora::stacking::kIntegrateAutomatic, 2};

// In the order the refusal lists them.
inline constexpr VL_StackMethod VL_kStackMethods[] = {VL_kStackAverage, VL_kStackMedian, VL_kStackSigma, VL_kStackAuto};

// The row whose text is exactly `text`; nullptr for any other text.
constexpr const VL_StackMethod* VL_findStackMethod(std::string_view text) {
    for (const VL_StackMethod& method : VL_kStackMethods) {
        if (method.text == text) return &method;
    }
    return nullptr;
}

// What "auto" stacks on the OpenCV road: the average below 3 Lights, the
// median up to 5, the sigma clip from 6 on.
constexpr const VL_StackMethod& VL_stackMethodForCount(std::size_t lights) {
    if (lights < 3) return VL_kStackAverage;
    if (lights <= 5) return VL_kStackMedian;
    return VL_kStackSigma;
}

// The multiple of the standard deviation both sides of the mean that the
// OpenCV roads' sigma clips keep (the stack job's and the landscape job's).
inline constexpr double VL_kOpenCvSigmaClip = 2.0;
