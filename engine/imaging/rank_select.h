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

// The key at `rank` of the first `count` keys in sorted order (rank < count);
// reorders and overwrites them.
std::uint32_t keyAtRank(std::uint32_t* keys, std::size_t count, std::size_t rank);

// The values at the two middle ranks of a non-empty list in sorted order:
// `upper` at n / 2 and `lower` at n / 2 - 1 (for odd n, upper again), the
// values that a selection by nth_element and the largest element before it
// gives, found in a few sequential passes with `keys` as scratch; `values`
// keeps its order. False, with nothing found, when a value is NaN or -0:
// there nth_element's answer depends on positions, not only values.
struct MiddleValues {
    float lower = 0.0F;
    float upper = 0.0F;
};
bool middleValues(const std::vector<float>& values, std::vector<std::uint32_t>& keys, MiddleValues& out);

}  // namespace velmora::imaging
