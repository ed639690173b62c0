#include "imaging/rank_select.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace velmora::imaging {

// Each round counts the keys in buckets spread over their range and keeps
// only the bucket that holds the rank, so the range falls by a factor of
// about kNarrowBuckets a round; a few left go to nth_element.
namespace {
constexpr int kNarrowBits = 11;
constexpr std::size_t kNarrowBuckets = std::size_t{1} << kNarrowBits;
}  // namespace

std::uint32_t keyAtRank(std::uint32_t* keys, std::size_t count, std::size_t rank) {
    std::array<std::uint32_t, kNarrowBuckets> counts;
    while (count > 64) {
        std::uint32_t base = keys[0];
        std::uint32_t top = keys[0];
        for (std::size_t i = 1; i < count; ++i) {
            base = std::min(base, keys[i]);
            top = std::max(top, keys[i]);
        }
        if (base == top) return base;
        const int shift = std::max(static_cast<int>(std::bit_width(top - base)) - kNarrowBits, 0);
        const std::size_t used = static_cast<std::size_t>((top - base) >> shift) + 1;
        std::fill_n(counts.begin(), used, 0U);
        for (std::size_t i = 0; i < count; ++i) ++counts[(keys[i] - base) >> shift];
        std::size_t below = 0;
        std::uint32_t bucket = 0;
        while (below + counts[bucket] <= rank) below += counts[bucket++];
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            keys[kept] = keys[i];
            kept += ((keys[i] - base) >> shift) == bucket ? 1U : 0U;
        }
        count = kept;
        rank -= below;
    }
    std::nth_element(keys, keys + rank, keys + count);
    return keys[rank];
}

namespace {

// The keys at ranks `low` and `high` (low <= high < n, adjacent) of the keys
// of `values`, already in keys[0, n), by a histogram of their top 16 bits:
// one pass finds the bucket (or two) that holds those ranks, one gathers its
// keys, and only they are selected. Worth its 65536 counters on long lists.
void middleByTopBits(std::vector<std::uint32_t>& keys, std::size_t n, std::size_t low, std::size_t high,
                     std::uint32_t& lowKey, std::uint32_t& highKey) {
    constexpr std::size_t kBuckets = std::size_t{1} << 16;
    keys.resize(n + kBuckets);
    std::uint32_t* const counts = keys.data() + n;
    std::fill_n(counts, kBuckets, 0U);
    for (std::size_t i = 0; i < n; ++i) ++counts[keys[i] >> 16];
    std::uint32_t lowBucket = 0;
    std::size_t below = 0;  // keys in the buckets before lowBucket
    while (below + counts[lowBucket] <= low) below += counts[lowBucket++];
    std::uint32_t highBucket = lowBucket;
    for (std::size_t through = below + counts[highBucket]; through <= high;) through += counts[++highBucket];
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t key = keys[i];
        keys[kept] = key;
        kept += (key >> 16) >= lowBucket && (key >> 16) <= highBucket ? 1U : 0U;
    }
    const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(high - below);
    std::nth_element(keys.begin(), middle, keys.begin() + static_cast<std::ptrdiff_t>(kept));
    highKey = *middle;
    lowKey = low == high ? highKey : *std::max_element(keys.begin(), middle);
}

constexpr std::size_t kTopBitsLeast = std::size_t{1} << 16;

}  // namespace

bool middleValues(const std::vector<float>& values, std::vector<std::uint32_t>& keys, MiddleValues& out) {
    const std::size_t n = values.size();
    if (n == 0) return false;
    // -0 and NaN have keys of their own; the keys of every other float order
    // as its value. Tested on the keys, the loop needs no float compare.
    constexpr std::uint32_t kNegativeZeroKey = 0x7FFFFFFFU;
    constexpr std::uint32_t kNegativeInfinityKey = 0x007FFFFFU;  // below it: negative NaN
    constexpr std::uint32_t kInfinityKey = 0xFF800000U;          // above it: NaN
    keys.resize(n);
    std::uint32_t unordered = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t key = orderKey(values[i]);
        keys[i] = key;
        unordered |= static_cast<std::uint32_t>(key == kNegativeZeroKey) | static_cast<std::uint32_t>(key > kInfinityKey) |
                     static_cast<std::uint32_t>(key < kNegativeInfinityKey);
    }
    if (unordered != 0) return false;
    const std::size_t high = n / 2;
    if (n >= kTopBitsLeast) {
        std::uint32_t lowKey = 0;
        std::uint32_t highKey = 0;
        middleByTopBits(keys, n, n % 2 == 1 ? high : high - 1, high, lowKey, highKey);
        out.lower = fromOrderKey(lowKey);
        out.upper = fromOrderKey(highKey);
        return true;
    }
    const std::uint32_t upperKey = keyAtRank(keys.data(), n, high);
    out.upper = fromOrderKey(upperKey);
    out.lower = out.upper;
    if (n % 2 == 1) return true;
    // The value before it in sorted order: the largest key below it, unless
    // the upper value's own run reaches back that far.
    std::size_t less = 0;
    std::uint32_t largestLess = 0;
    for (const float v : values) {  // without branches: half the values go each way
        const std::uint32_t key = orderKey(v);
        const std::uint32_t before = 0U - static_cast<std::uint32_t>(key < upperKey);  // all ones or 0
        less += before & 1U;
        largestLess = std::max(largestLess, key & before);
    }
    if (less == high) out.lower = fromOrderKey(largestLess);
    return true;
}

}  // namespace velmora::imaging
