#pragma once
// Quality scores of Lights: the two score curves and the grading of each Light against its analysis group.

#include <vector>

#include "imaging/image_buffer.h"
#include "stacking/analysis_catalog.h"
#include "stacking/records.h"
#include "stacking/settings.h"

namespace velmora::stacking {

// 50 at the reference, proportional, clamped to [0, 100]; 50 unless both are positive.
double scoreHigherIsBetter(double value, double reference);
// 50 at the reference, inversely proportional, clamped to [0, 100]; 50 unless both are positive.
double scoreLowerIsBetter(double value, double reference);

// Scores every member Light against the medians of the valid members of its
// analysis group (analysisGroupKey) and writes transparency, cloud, quality,
// weight and acceptance into its registration. An invalid member gets quality
// 0, weight 0 and is not accepted; non-members are left alone. The sequences
// are indexed alike; an index missing from any of them, or a null frame, is
// not a member.
void scoreFrameQualityByGroup(const std::vector<const imaging::ImageBuffer*>& frames,
                              const std::vector<AnalysisCatalog>& catalogs, const std::vector<bool>& members,
                              const Settings& settings, std::vector<Registration>& registrations);

}  // namespace velmora::stacking
