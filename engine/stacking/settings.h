#pragma once

#include <cstdint>
#include <string>

namespace velmora::stacking {

// Settings of a stacking run, filled by its caller. Only the fields the
// analysis, grouping, normalization and integration code reads live here so far.
struct Settings {
    std::uint64_t analysisStarCap = 1000;  // stars kept per Light's catalog
    bool keepAllAnalysisStars = false;     // ignore analysisStarCap
    double sigmaLow = 3.0;                 // rejection bounds of integration, in robust sigmas
    double sigmaHigh = 3.0;
    // 0 automatic, 1 average clip, 2 winsorized clip, 3 median clip, 4 median, 5 average.
    std::int32_t integrationMethod = 0;
    std::uint32_t groupingMode = 0;         // 1 = one group per filter, else all filters together
    std::uint32_t normalizationMethod = 0;  // 0 automatic, 1 add-scale, 2 multiply, 3 none
    bool qualityWeighting = false;          // integration weight follows the quality score
    std::string runId;                      // written into the integrated image when not empty
    std::uint64_t maxThreads = 0;           // worker limit of every parallel step; 0 = automatic
    std::uint64_t memoryBudgetBytes = 0;    // of parallel frame jobs; 0 = 2 GiB
};

}  // namespace velmora::stacking
