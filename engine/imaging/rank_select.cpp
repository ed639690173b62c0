#include "imaging/rank_select.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace velmora::imaging {

namespace {

// The keys at ranks `low` and `high` (low <= high < n, adjacent) of keys[0, n)
// whose top-16-bit counts are in counts[0, 65536): the counts give the
// bucket (or two) that holds those ranks, one pass gathers its keys, and
// only they are selected.
void middleByTopBits(std::uint32_t* keys, const std::uint32_t* counts, std::size_t n, std::size_t low,
                     std::size_t high, std::uint32_t& lowKey, std::uint32_t& highKey) {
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
    const auto middle = keys + (high - below);
    std::nth_element(keys, middle, keys + kept);
    highKey = *middle;
    lowKey = low == high ? highKey : *std::max_element(keys, middle);
}

}  // namespace

namespace {

// Whether a key is that of -0 or of a NaN of either sign, whose places
// nth_element decides by position. Tested on keys, the loops need no float compare.
std::uint32_t isUnorderedKey(std::uint32_t key) noexcept {
    constexpr std::uint32_t kNegativeZeroKey = 0x7FFFFFFFU;
    constexpr std::uint32_t kNegativeInfinityKey = 0x007FFFFFU;  // below it: negative NaN
    constexpr std::uint32_t kInfinityKey = 0xFF800000U;          // above it: NaN
    return static_cast<std::uint32_t>(key == kNegativeZeroKey) | static_cast<std::uint32_t>(key > kInfinityKey) |
           static_cast<std::uint32_t>(key < kNegativeInfinityKey);
}

bool anyUnordered(const float* values, std::size_t n) noexcept {
    std::size_t i = 0;
    std::uint32_t unordered = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Four at a time on the bits: -0 is the sign bit alone, a NaN's magnitude lies above infinity's.
    const __m128i signOnly = _mm_set1_epi32(static_cast<int>(0x80000000U));
    const __m128i magnitude = _mm_set1_epi32(0x7FFFFFFF);
    const __m128i infinity = _mm_set1_epi32(0x7F800000);
    __m128i any = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
        const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
        any = _mm_or_si128(any, _mm_or_si128(_mm_cmpeq_epi32(bits, signOnly),
                                             _mm_cmpgt_epi32(_mm_and_si128(bits, magnitude), infinity)));
    }
    unordered = static_cast<std::uint32_t>(_mm_movemask_epi8(any));
#endif
    for (; i < n; ++i) unordered |= isUnorderedKey(orderKey(values[i]));
    return unordered != 0;
}


// Moves the values of [lo, hi) that `before` holds for to the front, keeping
// no order; returns where the others begin. Every value is swapped, so the
// loop does not branch on the comparison.
template <typename Before>
std::size_t partitionFront(float* a, std::size_t lo, std::size_t hi, const Before& before) noexcept {
    std::size_t store = lo;
    for (std::size_t i = lo; i < hi; ++i) {
        const float v = a[i];
        a[i] = a[store];
        a[store] = v;
        store += before(v) ? 1U : 0U;
    }
    return store;
}

}  // namespace

// Splits [lo, hi) of `a` around `pivot` through `out` (as long): less, then
// equal, then greater, written back in place. Each value is stored at both
// open ends of the gap and only the matching end advances, so the loop
// neither branches on the values nor waits on its own stores.
void splitThree(float* a, float* out, std::size_t lo, std::size_t hi, float pivot, std::size_t& less,
                std::size_t& greater) noexcept {
    std::size_t l = lo;
    std::size_t r = hi;
    for (std::size_t i = lo; i < hi; ++i) {
        const float v = a[i];
        out[l] = v;
        out[r - 1] = v;
        l += v < pivot ? 1U : 0U;
        r -= v > pivot ? 1U : 0U;
    }
    std::fill(out + l, out + r, pivot);
    std::copy(out + lo, out + hi, a + lo);
    less = l;
    greater = r;
}

void selectRank(std::vector<float>& values, std::size_t k) {
    float* const a = values.data();
    std::size_t lo = 0;
    std::size_t hi = values.size();
    if (anyUnordered(a, hi)) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
        return;
    }
    // A tile's lists fit a buffer on the stack; longer ones split in place.
    constexpr std::size_t kBuffered = 8192;
    std::array<float, kBuffered> buffer;
    constexpr std::size_t kSmall = 24;
    while (hi - lo > kSmall) {
        // The median of three spread values keeps sorted or skewed runs from
        // shrinking the range by one a round.
        const float x = a[lo];
        const float y = a[lo + (hi - lo) / 2];
        const float z = a[hi - 1];
        const float pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
        std::size_t less = 0;
        std::size_t greater = 0;
        if (hi - lo <= kBuffered) {
            splitThree(a + lo, buffer.data(), 0, hi - lo, pivot, less, greater);
            less += lo;
            greater += lo;
        } else {
            less = partitionFront(a, lo, hi, [pivot](float v) { return v < pivot; });
            greater = k < less ? less : partitionFront(a, less, hi, [pivot](float v) { return v == pivot; });
        }
        if (k < less) {
            hi = less;
        } else if (k < greater) {
            return;  // the pivot's equals settle every rank they hold
        } else {
            lo = greater;
        }
    }
    std::sort(a + lo, a + hi);
}

bool middleValues(const std::vector<float>& values, std::vector<std::uint32_t>& scratch, MiddleValues& out) {
    scratch.resize(values.size() + kMiddleCounters);
    return middleValues(values, scratch.data(), out);
}

bool middleValues(const std::vector<float>& values, std::uint32_t* keys, MiddleValues& out) {
    const std::size_t n = values.size();
    if (n == 0) return false;
    std::uint32_t* const counts = keys + n;
    std::fill_n(counts, kMiddleCounters, 0U);
    // -0 and NaN have keys of their own; the keys of every other float order as its value.
    std::uint32_t unordered = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t key = orderKey(values[i]);
        keys[i] = key;
        unordered |= isUnorderedKey(key);
        ++counts[key >> 16];
    }
    if (unordered != 0) return false;
    const std::size_t high = n / 2;
    std::uint32_t lowKey = 0;
    std::uint32_t highKey = 0;
    middleByTopBits(keys, counts, n, n % 2 == 1 ? high : high - 1, high, lowKey, highKey);
    out.lower = fromOrderKey(lowKey);
    out.upper = fromOrderKey(highKey);
    return true;
}

}  // namespace velmora::imaging
