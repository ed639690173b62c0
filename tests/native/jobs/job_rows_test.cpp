// Each job file's keys are one table of rows; a record made without reading
// any file must hold the table's defaults, and the plugin developers' guide
// must name every key and give every number's range as the table does.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "jobs/job_files.h"
#include "jobs/stack_job_file.h"

namespace {

using velmora::effects::SettingType;

template <typename Rows, typename Job>
void expectRecordHoldsTheDefaults(const char* name, const Rows& rows, const Job& job) {
    for (const auto& row : rows) {
        const std::string where = std::string(name) + " " + row.key;
        if (row.type == SettingType::onOff) {
            EXPECT_EQ(job.*row.onOff, row.fallback != 0.0) << where;
        }
        if (row.type != SettingType::number && row.type != SettingType::wholeNumber) continue;
        EXPECT_EQ(row.type == SettingType::number ? job.*row.field : job.*row.whole, row.fallback) << where;
        EXPECT_LE(row.minimum, row.fallback) << where;
        EXPECT_LE(row.fallback, row.maximum) << where;
    }
}

TEST(JobRows, ARecordHoldsItsTablesDefaults) {
    expectRecordHoldsTheDefaults("stack", VL_kStackJobRows, TestJobConfig{});
    expectRecordHoldsTheDefaults("sky blend", VL_kSkyBlendJobRows, VLSkyBlendNativeJob{});
    expectRecordHoldsTheDefaults("star trail", VL_kStarTrailJobRows, VLStarTrailNativeJob{});
}

// The guide's text from "### <title>" to the next heading of that level.
std::string guideSection(const std::string& title) {
    std::ifstream in(VELMORA_API_GUIDE);
    EXPECT_TRUE(in.good()) << VELMORA_API_GUIDE;
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    const auto begin = text.find("\n### " + title + "\n");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find("\n### ", begin + 1) - begin);
}

std::string shortest(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// The first "a..b" after `from`, as written; empty when there is none.
std::string rangeAfter(const std::string& text, std::size_t from) {
    const auto dots = text.find("..", from);
    if (dots == std::string::npos) return {};
    const auto numeric = [&text](std::size_t i) {
        return i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) != 0 || text[i] == '.');
    };
    std::size_t first = dots;
    while (first > 0 && numeric(first - 1)) --first;
    std::size_t last = dots + 2;
    while (numeric(last)) ++last;
    return text.substr(first, last - first);
}

// Every key is named (`key` or "key"); a number's range is the first range
// written after one of its mentions.
template <typename Rows>
void expectGuideNamesEveryKey(const std::string& title, const Rows& rows) {
    const std::string section = guideSection(title);
    ASSERT_FALSE(section.empty()) << "the guide has no section " << title;
    for (const auto& row : rows) {
        const std::string key = row.key;
        bool named = false;
        bool ranged = false;
        const std::string range = shortest(row.minimum) + ".." + shortest(row.maximum);
        for (const std::string& mention : {"`" + key + "`", "\"" + key + "\""}) {
            for (auto at = section.find(mention); at != std::string::npos; at = section.find(mention, at + 1)) {
                named = true;
                ranged = ranged || rangeAfter(section, at + mention.size()) == range;
            }
        }
        EXPECT_TRUE(named) << title << ": the guide does not name " << key;
        if (row.type == SettingType::number || row.type == SettingType::wholeNumber) {
            EXPECT_TRUE(ranged) << title << ": the guide does not give " << key << " the range " << range;
        }
    }
}

TEST(JobRows, TheGuideNamesEveryKeyWithItsRange) {
    expectGuideNamesEveryKey("Stack job", VL_kStackJobRows);
    expectGuideNamesEveryKey("Landscape (Zav Overe) job", VL_kSkyBlendJobRows);
    expectGuideNamesEveryKey("Star Trail job", VL_kStarTrailJobRows);
}

}  // namespace
