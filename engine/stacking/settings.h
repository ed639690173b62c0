#pragma once

#include <cstdint>

namespace velmora::stacking {

// Settings of a stacking run, filled by its caller. Only the fields the
// analysis and grouping code reads live here so far.
struct Settings {
    std::uint64_t analysisStarCap = 1000;  // stars kept per Light's catalog
    bool keepAllAnalysisStars = false;     // ignore analysisStarCap
    std::uint32_t groupingMode = 0;        // 1 = one group per filter, else all filters together
    bool qualityWeighting = false;         // integration weight follows the quality score
};

}  // namespace velmora::stacking
