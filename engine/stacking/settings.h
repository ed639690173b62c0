#pragma once
// The settings of a stacking run.

#include <cstdint>
#include <string>

namespace velmora::stacking {

// Settings of a stacking run: a plain aggregate the caller fills whole. The
// defaults only make a default-constructed record harmless in tests.
struct Settings {
    std::uint64_t maxAnalysisStars = 1000;  // stars kept per Light's catalog
    bool keepAllStars = false;              // ignore maxAnalysisStars
    double sigmaLow = 3.0;                  // rejection bounds of integration, in robust sigmas
    double sigmaHigh = 3.0;
    // 0 automatic, 1 average clip, 2 winsorized clip, 3 median clip, 4 median, 5 average.
    std::int32_t integrationMethod = 0;
    std::uint32_t groupingMode = 0;         // 1 = one group per filter, else all filters together
    std::uint32_t normalizationMethod = 0;  // 0 automatic, 1 add-scale, 2 multiply, 3 none
    double maxShiftPx = 512.0;              // largest translation registration searches
    std::int32_t qualityKeepPercent = 100;  // of each analysis group; clamped to 1..100 before use
    bool qualityWeighting = false;          // integration weight follows the quality score
    bool drizzle = false;                   // integrate by Drizzle instead of resampling and rejection
    double drizzleScale = 1.0;              // Drizzle output scale, 1 to 3
    double drizzlePixfrac = 1.0;            // Drizzle drop size, 0.1 to 1
    bool drizzleFillSparseCoverage = true;  // interpolate coverage holes of sparse Drizzle stacks
    bool bayerDrizzle = false;              // forward-map CFA samples into separate RGB planes
    bool stopAfterAnalysis = false;         // source preparation and grouped star analysis only
    bool stopAfterCalibration = false;      // end after the calibration masters
    bool stopAfterRegistration = false;
    bool stopAfterNormalization = false;
    bool flagIntegrationComplete = false;   // copied into Result::integrationComplete by a complete stack
    bool lightsCalibrated = false;          // Lights are developed pixels: no Flat response, no development
    bool registeredCheckpoint = false;      // Lights are registered images with their metadata
    bool normalizedCheckpoint = false;      // Lights are normalized registered images with their metadata
    bool storedRegistrations = false;       // use the caller's registrations instead of registering
    bool storedNormalization = false;       // apply each stored registration's scale and offset
    bool ddcRefinement = true;              // write the distortion-refinement diagnostic lines
    double ddcResidualLimitPx = 0.5;        // RMS target of the distortion refinement, pixels
    std::string runId;                      // written into the integrated image when not empty
    std::uint64_t maxThreads = 0;           // worker limit of every parallel step; 0 = automatic
    std::uint64_t memoryBudgetBytes = 0;    // of parallel frame jobs and Drizzle; 0 = 2 GiB
};

}  // namespace velmora::stacking
