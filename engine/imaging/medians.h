#pragma once
// Medians of lists that may hold non-finite values, by exact selection.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "imaging/rank_select.h"

namespace velmora::imaging {

// Median of a non-empty array of finite values, by selection; reorders them.
template <typename T>
T selectMedian(std::vector<T>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    if constexpr (std::is_same_v<T, float>) {
        imaging::selectRank(values, values.size() / 2);
    } else {
        std::nth_element(values.begin(), middle, values.end());
    }
    const T upper = *middle;
    if (values.size() % 2 == 1) return upper;
    const T lower = *std::max_element(values.begin(), middle);
    const T sum = lower + upper;
    // Halving each term first only matters where the sum would overflow.
    return std::isfinite(sum) ? sum * T(0.5) : lower * T(0.5) + upper * T(0.5);
}

// Median of the finite values, NaN when there are none. Non-finite values are
// removed from `values` and the rest reordered. An even count gives the mean
// of the two middle values.
float medianOfFinite(std::vector<float>& values);

// Median of the finite values, 0 when there are none.
double medianOfDoubles(std::vector<double> values);

}  // namespace velmora::imaging
