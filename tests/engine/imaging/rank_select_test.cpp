/*
 * Tests two ways of finding values by rank: middleValues, which reports the two middle values and
 * leaves the list in its order, and selectRank, which reorders the list around one rank. Both are
 * compared with the standard library's nth_element or sort on lists of many shapes and lengths.
 * middleValues returns false for an empty list and for one holding NaN or -0, and its output is
 * read only after it has returned true.
 */
#include "imaging/rank_select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using velmora::imaging::MiddleValues;
using velmora::imaging::middleValues;

// What the callers replaced: nth_element at n / 2 and the largest value before it.
MiddleValues bySelection(std::vector<float> values) {
    // For four values this is index 2. After nth_element nothing before that position is larger,
    // so the maximum of the first two is the value of rank 1. An odd length has a single middle,
    // which serves as both. The list must not be empty, since the middle is dereferenced.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    MiddleValues m;
    m.upper = *middle;
    m.lower = values.size() % 2 == 1 ? m.upper : *std::max_element(values.begin(), middle);
    return m;
}

// Lists of both lengths' parities, short and frame-sample long, with long
// runs of equal values (8-bit levels, a saturated half), negative values,
// infinities, one distinct value, and spreads that put the two middle ranks
// in different top-bit buckets.
TEST(RankSelect, MiddleValuesMatchSelection) {
    struct Case {
        std::string name;
        std::size_t n;
        int kind;
    };
    // The last number picks the fill in the switch below. In "saturated half" 65536 small values
    // take ranks 0 to 65535 and the ones start at rank 65536, so the middle pair is one of each.
    // "two clusters even" splits its pair in the same way, between values near 0.02 and near 1000.
    const std::vector<Case> cases = {
        {"one value", 1, 0},          {"two values", 2, 1},          {"odd gaussian", 4097, 1},
        {"even gaussian", 4096, 1},   {"levels short", 8192, 2},     {"levels long", 172800, 2},
        {"levels long even", 345600, 2}, {"gaussian long odd", 65537, 1}, {"gaussian long even", 65536, 1},
        {"signed long", 100000, 3},   {"constant long", 70000, 4},  {"saturated half", 131072, 5},
        {"infinities", 90001, 6},     {"two clusters even", 65540, 7},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        std::normal_distribution<float> gauss(0.02F, 0.003F);
        std::uniform_int_distribution<int> level(0, 255);
        std::vector<float> values(c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            switch (c.kind) {
                case 0: values[i] = 0.5F; break;
                case 1: values[i] = std::fabs(gauss(random)); break;
                // Integer division by 8 leaves 32 distinct levels, so each value recurs thousands
                // of times in the long lists.
                case 2: values[i] = static_cast<float>(level(random) / 8) / 255.0F; break;
                // Equal floats subtract to +0, so this fill has both signs without producing the
                // -0 that middleValues declines.
                case 3: values[i] = gauss(random) - 0.02F; break;
                case 4: values[i] = 3.0F; break;
                case 5: values[i] = i % 2 == 0 ? 1.0F : std::fabs(gauss(random)); break;
                case 6:
                    // A third of the list each: negative infinities fill the lowest ranks and
                    // positive ones the highest, which leaves the middle rank, 45000, among the
                    // finite values.
                    values[i] = i % 3 == 0 ? std::numeric_limits<float>::infinity()
                                           : (i % 3 == 1 ? -std::numeric_limits<float>::infinity() : gauss(random));
                    break;
                default: values[i] = i < c.n / 2 ? gauss(random) : 1000.0F + gauss(random); break;
            }
        }
        const std::vector<float> before = values;
        std::vector<std::uint32_t> keys;
        MiddleValues found;
        // Asserted because the found values mean nothing after a refusal.
        ASSERT_TRUE(middleValues(values, keys, found)) << c.name;
        const MiddleValues expected = bySelection(values);
        EXPECT_EQ(found.upper, expected.upper) << c.name;
        EXPECT_EQ(found.lower, expected.lower) << c.name;
        EXPECT_EQ(values, before) << c.name << ": the list keeps its order";
    }
}

// Ranks at the ends and in the middle of lists that defeat a careless
// partition: sorted, reversed, all equal, two values, organ pipes, a few
// outliers, and lists short enough for the final sort alone.
TEST(RankSelect, SelectRankPlacesTheValueOfItsRank) {
    struct Case {
        std::string name;
        std::vector<float> values;
    };
    std::mt19937 random(11);
    std::normal_distribution<float> gauss(0.0F, 1.0F);
    std::vector<Case> cases;
    // Builds a list by calling valueAt with each index in turn, so the random shapes draw from the
    // shared generator in a fixed order.
    const auto add = [&](std::string name, std::size_t n, const auto& valueAt) {
        Case c{std::move(name), std::vector<float>(n)};
        for (std::size_t i = 0; i < n; ++i) c.values[i] = valueAt(i);
        cases.push_back(std::move(c));
    };
    add("gaussian 512", 512, [&](std::size_t) { return std::fabs(gauss(random)); });
    add("gaussian odd", 1001, [&](std::size_t) { return gauss(random); });
    add("sorted", 700, [](std::size_t i) { return static_cast<float>(i); });
    add("reversed", 700, [](std::size_t i) { return static_cast<float>(700 - i); });
    add("all equal", 300, [](std::size_t) { return 2.5F; });
    add("two values", 513, [](std::size_t i) { return i % 3 == 0 ? 1.0F : 0.0F; });
    // Rises from 0 to 320 and falls back to 1, so most values occur twice, far apart.
    add("organ pipes", 640, [](std::size_t i) { return static_cast<float>(i < 320 ? i : 640 - i); });
    add("outliers", 512, [&](std::size_t i) { return i % 50 == 0 ? 1e30F : std::fabs(gauss(random)); });
    add("short", 7, [&](std::size_t) { return gauss(random); });
    add("infinities", 400, [&](std::size_t i) {
        return i % 4 == 0 ? std::numeric_limits<float>::infinity() : (i % 4 == 1 ? -std::numeric_limits<float>::infinity() : gauss(random));
    });
    for (const Case& c : cases) {
        std::vector<float> sorted = c.values;
        std::sort(sorted.begin(), sorted.end());
        // The lowest rank, the two middle ranks and the highest: 0, 2, 3 and 6 for seven values.
        // The conditional stops a list of one value from wrapping below rank 0.
        for (const std::size_t k : {std::size_t{0}, c.values.size() / 2 - (c.values.size() > 1 ? 1 : 0),
                                    c.values.size() / 2, c.values.size() - 1}) {
            // A fresh copy for each rank, because selectRank reorders the list in place and would
            // hand the next rank a partly ordered one.
            std::vector<float> values = c.values;
            velmora::imaging::selectRank(values, k);
            ASSERT_EQ(values[k], sorted[k]) << c.name << " rank " << k;
            // The value at k alone is not enough: as after nth_element, nothing before it may be
            // larger and nothing after it smaller.
            EXPECT_TRUE(std::all_of(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k),
                                    [&](float v) { return v <= values[k]; }))
                << c.name << " rank " << k;
            EXPECT_TRUE(std::all_of(values.begin() + static_cast<std::ptrdiff_t>(k), values.end(),
                                    [&](float v) { return v >= values[k]; }))
                << c.name << " rank " << k;
            // Sorting the result and comparing it with the sorted input shows that no value was
            // lost, duplicated or altered on the way.
            std::sort(values.begin(), values.end());
            EXPECT_EQ(values, sorted) << c.name << ": the same values, reordered";
        }
    }
}

// NaN and -0 have no place in the order by value alone: the caller must select.
TEST(RankSelect, DeclinesNanAndNegativeZero) {
    for (const std::size_t n : {std::size_t{300}, std::size_t{70000}}) {
        for (const float odd : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(), -0.0F}) {
            std::vector<float> values(n, 1.0F);
            // Index 100 or 23333; neither is a multiple of 7, so the loop below that overwrites
            // each seventh value leaves the odd one in place.
            values[n / 3] = odd;
            std::vector<std::uint32_t> keys;
            MiddleValues found;
            EXPECT_FALSE(middleValues(values, keys, found)) << n << " " << odd;
            // selectRank leaves such a list exactly as nth_element does.
            std::vector<float> selected = values;
            std::vector<float> expected = values;
            // Both lists get the same 13 repeating levels, so there is something to reorder
            // besides a constant.
            for (std::size_t i = 0; i < n; i += 7) selected[i] = expected[i] = static_cast<float>(i % 13);
            velmora::imaging::selectRank(selected, n / 2);
            std::nth_element(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(n / 2), expected.end());
            // Bytes are compared because NaN is unequal to itself and -0 equals 0, so comparing by
            // value would fail on the first and overlook the second.
            EXPECT_EQ(std::memcmp(selected.data(), expected.data(), n * sizeof(float)), 0) << n << " " << odd;
        }
    }
    std::vector<std::uint32_t> keys;
    MiddleValues found;
    EXPECT_FALSE(middleValues({}, keys, found));
}

}  // namespace
