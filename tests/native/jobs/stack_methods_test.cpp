// The stack job's method table is the one list of method texts: the job's
// refusal and the plugin developers' guide must name exactly its texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "jobs/stack_job_file.h"
#include "jobs/stack_methods.h"

namespace {

std::vector<std::string> tableTexts() {
    std::vector<std::string> texts;
    for (const VL_StackMethod& method : VL_kStackMethods) texts.emplace_back(method.text);
    return texts;
}

// "a, b, c or d." as its items.
std::vector<std::string> listedItems(std::string list) {
    if (list.ends_with(".")) list.pop_back();
    std::vector<std::string> items;
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = std::min(list.find(", ", at), list.find(" or ", at));
        if (end == std::string::npos) end = list.size();
        items.push_back(list.substr(at, end - at));
        at = end + (list.compare(end, 4, " or ") == 0 ? 4 : 2);
    }
    return items;
}

TEST(StackMethods, RefusalListsTheTableInOrder) {
    const std::string refusal = VL_stackMethodRefusal("sigma");
    const std::string marker = "; it accepts ";
    const auto at = refusal.find(marker);
    ASSERT_NE(at, std::string::npos) << refusal;
    EXPECT_EQ(listedItems(refusal.substr(at + marker.size())), tableTexts()) << refusal;
    for (const std::string& text : tableTexts()) EXPECT_TRUE(VL_isValidStackMethod(text)) << text;
    for (const char* text : {"sigma", "Auto", " auto", ""}) EXPECT_FALSE(VL_isValidStackMethod(text)) << text;
}

TEST(StackMethods, GuideNamesEveryMethod) {
    std::ifstream in(VELMORA_API_GUIDE);
    ASSERT_TRUE(in.good()) << VELMORA_API_GUIDE;
    std::string line;
    std::string row;
    while (std::getline(in, line)) {
        if (line.starts_with("| `method` |")) row = line;
    }
    ASSERT_FALSE(row.empty()) << "the guide has no method row";
    // The quoted texts before the parenthesis; the one inside it is a refused example.
    const std::string accepted = row.substr(0, row.find(" ("));
    std::vector<std::string> named;
    for (auto open = accepted.find('`', 12); open != std::string::npos; open = accepted.find('`', open + 1)) {
        const auto close = accepted.find('`', open + 1);
        ASSERT_NE(close, std::string::npos) << row;
        named.push_back(accepted.substr(open + 1, close - open - 1));
        open = close;
    }
    std::vector<std::string> table = tableTexts();
    std::sort(named.begin(), named.end());
    std::sort(table.begin(), table.end());
    EXPECT_EQ(named, table) << row;
}

}  // namespace
