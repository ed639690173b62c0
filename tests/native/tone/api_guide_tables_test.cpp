// The plugin developers' guide lists each effect's request keys with their
// ranges and defaults; those tables must say what the code's tables say.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "effects/arcsinh_glue.h"
#include "effects/dynamic_contrast_glue.h"
#include "effects/milky_way_glue.h"
#include "effects/orton_glue.h"
#include "effects/star_reduction_glue.h"

namespace {

struct GuideRow {
    double minimum;
    double maximum;
    double fallback;
};

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" `");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" `") - first + 1);
}

// The table under "<!-- settings: name -->": key to its three numbers.
std::map<std::string, GuideRow> guideTable(const std::string& name) {
    std::ifstream in(VELMORA_API_GUIDE);
    EXPECT_TRUE(in.good()) << VELMORA_API_GUIDE;
    std::string line;
    while (std::getline(in, line) && line != "<!-- settings: " + name + " -->") {
    }
    std::map<std::string, GuideRow> rows;
    int lineInTable = 0;
    while (std::getline(in, line) && line.starts_with("|")) {
        if (++lineInTable <= 2) continue;  // the header and its rule
        std::vector<std::string> cells;
        std::stringstream split(line.substr(1));
        std::string cell;
        while (std::getline(split, cell, '|')) cells.push_back(trim(cell));
        EXPECT_EQ(cells.size(), 4u) << line;
        if (cells.size() != 4) continue;
        rows[cells[0]] = {std::stod(cells[1]), std::stod(cells[2]), std::stod(cells[3])};
    }
    return rows;
}

template <typename Settings>
void expectGuideMatches(const std::string& name, std::span<const velmora::effects::SettingRow<Settings>> code) {
    const std::map<std::string, GuideRow> guide = guideTable(name);
    std::size_t requestRows = 0;
    for (const auto& row : code) {
        if (row.role == velmora::effects::SettingRole::internalOnly ||
            row.role == velmora::effects::SettingRole::reportOnly) {
            continue;  // not a request key
        }
        ++requestRows;
        const auto found = guide.find(row.key);
        ASSERT_NE(found, guide.end()) << name << ": the guide lacks " << row.key;
        EXPECT_DOUBLE_EQ(found->second.minimum, row.minimum) << name << " " << row.key;
        EXPECT_DOUBLE_EQ(found->second.maximum, row.maximum) << name << " " << row.key;
        EXPECT_DOUBLE_EQ(found->second.fallback, row.fallback) << name << " " << row.key;
    }
    EXPECT_EQ(guide.size(), requestRows) << name << ": the guide lists keys the code does not read";
}

TEST(ApiGuide, SettingsTablesMatchTheCode) {
    expectGuideMatches<velmora::arcsinh::Settings>("arcsinh", velmora::arcsinh::kSettingRows);
    expectGuideMatches<velmora::dynamiccontrast::Settings>("dynamic_contrast", velmora::dynamiccontrast::kSettingRows);
    expectGuideMatches<velmora::milkyway::Settings>("milky_way", velmora::milkyway::kSettingRows);
    expectGuideMatches<velmora::orton::Settings>("orton", velmora::orton::kSettingRows);
    expectGuideMatches<velmora::stardetection::Settings>("star_detection", VL_kStarDetectionRows);
    expectGuideMatches<velmora::starreduction::Settings>("star_reduction", velmora::starreduction::kSettingRows);
}

}  // namespace
