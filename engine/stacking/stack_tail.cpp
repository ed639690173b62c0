#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "stacking/grouping.h"
#include "stacking/run_stages.h"

namespace velmora::stacking {

std::size_t selectLightsByQuality(RunContext& run) {
    auto& records = run.result.registrations;
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].accepted = false;
        if (records[i].valid && i < run.lights.size()) groups[analysisGroupKey(run.lights[i].image)].push_back(i);
    }
    const double keepPercent = std::clamp(run.settings.qualityKeepPercent, 1, 100);
    std::size_t kept = 0;
    for (auto& [key, members] : groups) {
        // Stable, so equal qualities keep Light order and the choice is repeatable.
        std::stable_sort(members.begin(), members.end(),
                         [&](std::size_t l, std::size_t r) { return records[l].quality > records[r].quality; });
        const auto wanted = static_cast<std::size_t>(std::ceil(static_cast<double>(members.size()) * keepPercent / 100.0));
        const std::size_t k = std::min(members.size(), std::max<std::size_t>(1, wanted));
        for (std::size_t j = 0; j < k; ++j) records[members[j]].accepted = true;
        kept += k;
    }
    return kept;
}

}  // namespace velmora::stacking
