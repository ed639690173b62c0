#pragma once
// Exact selection of ranks among floats through keys that order like the values.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::imaging {

// A float's bits mapped so that the keys' unsigned order is the values' order
// (-0 just below +0, NaN beyond the infinities); fromOrderKey inverts it.
inline std::uint32_t orderKey(float v) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return (bits & 0x80000000U) != 0 ? ~bits : bits | 0x80000000U;
}
inline float fromOrderKey(std::uint32_t key) noexcept {
    return std::bit_cast<float>((key & 0x80000000U) != 0 ? key & 0x7FFFFFFFU : ~key);
}

// Reorders `values` as std::nth_element(begin, begin + k, end) does: the value
// at k is the one of rank k and none before it is larger, none after it
// smaller (k < size). Where no value is NaN or -0, whose places nth_element
// decides by position, the partitions run without branches on the values:
// on noise, nth_element's mispredict on about every other value.
void selectRank(std::vector<float>& values, std::size_t k);

// The values at the two middle ranks of a list in sorted order: `upper` at
// n / 2 and `lower` at n / 2 - 1 (for odd n, upper again), the values that a
// selection by nth_element and the largest element before it gives. Two
// sequential passes and kMiddleCounters counters: for lists of tens of
// thousands of values and more. `values` keeps its order; `scratch` holds
// values.size() + kMiddleCounters entries. False, with nothing found, for no
// values or when one is NaN or -0: there nth_element's answer depends on
// positions, not only values.
struct MiddleValues {
    float lower = 0.0F;
    float upper = 0.0F;
};
inline constexpr std::size_t kMiddleCounters = std::size_t{1} << 16;
bool middleValues(const std::vector<float>& values, std::uint32_t* scratch, MiddleValues& out);
// The same with a vector grown to the scratch it needs.
bool middleValues(const std::vector<float>& values, std::vector<std::uint32_t>& scratch, MiddleValues& out);

}  // namespace velmora::imaging
