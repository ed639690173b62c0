// The plugin developers' guide lists each effect's request keys with their
// ranges and defaults; those tables must say what the code's tables say.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "effects/arcsinh_glue.h"
#include "effects/dynamic_contrast_glue.h"
#include "effects/milky_way_glue.h"
#include "effects/orton_glue.h"
#include "effects/star_glow_glue.h"
#include "effects/star_reduction_glue.h"

namespace {

// The cells as written; a key cell may name an older key: "`key` (`older`)".
struct GuideRow {
    std::string alias;
    std::string minimum;
    std::string maximum;
    std::string fallback;
};

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" `");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" `") - first + 1);
}

// The table under "<!-- settings: name -->": key to its cells.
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
        const auto open = cells[0].find(" (");
        const std::string key = trim(cells[0].substr(0, open));
        const std::string alias =
            open == std::string::npos ? "" : trim(cells[0].substr(open + 2, cells[0].size() - open - 3));
        rows[key] = {alias, cells[1], cells[2], cells[3]};
    }
    return rows;
}

// A cell's number: a leading decimal ("0 (off)" is 0), or "`other` + k", a
// bound that follows another key's minimum (its outer backticks trimmed).
template <typename Settings>
double cellNumber(const std::string& cell, std::span<const velmora::effects::SettingRow<Settings>> code) {
    const auto plus = cell.find("` + ");
    if (plus != std::string::npos) {
        const std::string other = cell.substr(0, plus);
        for (const auto& row : code) {
            if (other == row.key) return row.minimum + std::stod(cell.substr(plus + 4));
        }
        ADD_FAILURE() << "the guide's bound names " << other << ", which the code does not read";
        return 0.0;
    }
    return std::stod(cell);
}

template <typename Settings>
void expectGuideMatches(const std::string& name, std::span<const velmora::effects::SettingRow<Settings>> code) {
    const std::map<std::string, GuideRow> guide = guideTable(name);
    std::set<std::string> requestKeys;
    for (const auto& row : code) {
        if (row.role == velmora::effects::SettingRole::internalOnly ||
            row.role == velmora::effects::SettingRole::reportOnly) {
            continue;  // not a request key
        }
        // A key read into two fields is described by its first row.
        if (!requestKeys.insert(row.key).second) continue;
        const auto found = guide.find(row.key);
        ASSERT_NE(found, guide.end()) << name << ": the guide lacks " << row.key;
        const GuideRow& written = found->second;
        if (!written.alias.empty()) {
            EXPECT_EQ(written.alias, row.alias != nullptr ? row.alias : "") << name << " " << row.key;
        }
        EXPECT_DOUBLE_EQ(cellNumber(written.minimum, code), row.minimum) << name << " " << row.key;
        EXPECT_DOUBLE_EQ(cellNumber(written.maximum, code), row.maximum) << name << " " << row.key;
        EXPECT_DOUBLE_EQ(cellNumber(written.fallback, code), row.fallback) << name << " " << row.key;
    }
    EXPECT_EQ(guide.size(), requestKeys.size()) << name << ": the guide lists keys the code does not read";
}

TEST(ApiGuide, SettingsTablesMatchTheCode) {
    expectGuideMatches<velmora::arcsinh::Settings>("arcsinh", velmora::arcsinh::kSettingRows);
    expectGuideMatches<velmora::dynamiccontrast::Settings>("dynamic_contrast", velmora::dynamiccontrast::kSettingRows);
    expectGuideMatches<velmora::milkyway::Settings>("milky_way", velmora::milkyway::kSettingRows);
    expectGuideMatches<velmora::orton::Settings>("orton", velmora::orton::kSettingRows);
    expectGuideMatches<VL_StarGlowRequestSettings>("star_glow", VL_kStarGlowSettingRows);
    expectGuideMatches<velmora::stardetection::Settings>("star_detection", VL_kStarDetectionRows);
    expectGuideMatches<velmora::starreduction::Settings>("star_reduction", velmora::starreduction::kSettingRows);
}

}  // namespace
