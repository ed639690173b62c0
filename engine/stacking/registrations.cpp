#include "stacking/registrations.h"

#include "stacking/frame_analysis.h"
#include "stacking/quality.h"

namespace velmora::stacking {

void recordAnalysis(Registration& registration, const AnalysisCatalog& catalog) {
    copyAnalysisMeasures(registration, catalog);
    const auto stars = static_cast<std::uint64_t>(catalog.stars.size());
    registration.referenceStars = stars;
    registration.frameStars = stars;
    registration.matches = stars;
    registration.valid = stars > 0;
}

std::vector<Registration> buildRegistrations(std::span<const imaging::CalibrationFrame> lights,
                                             const std::vector<AnalysisCatalog>& catalogs,
                                             const Settings& settings) {
    std::vector<Registration> registrations(lights.size());
    if (catalogs.size() != lights.size()) return registrations;

    std::vector<const imaging::ImageBuffer*> frames;
    frames.reserve(lights.size());
    for (std::size_t i = 0; i < lights.size(); ++i) {
        recordAnalysis(registrations[i], catalogs[i]);
        frames.push_back(&lights[i].image);
    }
    scoreFrameQualityByGroup(frames, catalogs, std::vector<bool>(lights.size(), true), settings, registrations);
    return registrations;
}

}  // namespace velmora::stacking
