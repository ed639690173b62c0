#include "imaging/clip_statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace velmora::imaging {
namespace {

bool isPositiveMultiple(double m) noexcept { return std::isfinite(m) && m > 0.0; }

// Median of values[0, n), n > 0, by selection; reorders the values. For even n
// it is the mean of the upper middle element and the largest one below it.
double selectMedian(float* values, std::size_t n) noexcept {
    const std::size_t mid = n / 2;
    std::nth_element(values, values + mid, values + n);
    const double upper = static_cast<double>(values[mid]);
    if (n % 2 != 0) return upper;
    const double lower = static_cast<double>(*std::max_element(values, values + mid));
    return 0.5 * (lower + upper);
}

// The median of values[0, n) once they are sorted, by the rule above.
double sortedMedian(const float* values, std::size_t n) noexcept {
    const std::size_t mid = n / 2;
    const double upper = static_cast<double>(values[mid]);
    return n % 2 != 0 ? upper : 0.5 * (static_cast<double>(values[mid - 1]) + upper);
}

// Integration calls this once per output sample with one value per frame, so
// for the few values of a stack sorting beats two selections: the deviations
// from the median of sorted values fall towards it on one side and rise on
// the other, and merging the two runs sorts them without a second selection.
// Same values, same order statistics: the result equals the selection's.
constexpr std::size_t kSortedPathLimit = 32;

double sortedDeviationMedian(float* values, std::size_t n, double& median) noexcept {
    std::sort(values, values + n);
    median = sortedMedian(values, n);
    std::array<float, kSortedPathLimit> deviations{};
    const auto deviation = [&](std::size_t i) {
        return static_cast<float>(std::fabs(static_cast<double>(values[i]) - median));
    };
    std::size_t right = static_cast<std::size_t>(std::lower_bound(values, values + n, static_cast<float>(median)) - values);
    // The float rounding of the median may put the split one value off; the
    // runs only need each to be monotonic, which holds on either side of the
    // true median.
    while (right > 0 && static_cast<double>(values[right - 1]) >= median) --right;
    while (right < n && static_cast<double>(values[right]) < median) ++right;
    std::size_t left = right;  // values[left - 1] is the next one below the median
    for (std::size_t k = 0; k < n; ++k) {
        if (left == 0 || (right < n && deviation(right) <= deviation(left - 1))) {
            deviations[k] = deviation(right++);
        } else {
            deviations[k] = deviation(--left);
        }
    }
    std::copy(deviations.begin(), deviations.begin() + static_cast<std::ptrdiff_t>(n), values);
    return sortedMedian(values, n);
}

}  // namespace

ClipStatistics computeClipStatistics(std::span<float> samples, double sigmaLow, double sigmaHigh) noexcept {
    ClipStatistics result;
    if (!isPositiveMultiple(sigmaLow) || !isPositiveMultiple(sigmaHigh) || samples.empty()) return result;

    // Stable compaction of the finite samples to the front.
    std::size_t n = 0;
    for (const float value : samples) {
        if (std::isfinite(value)) samples[n++] = value;
    }
    if (n == 0) return result;
    result.count = static_cast<std::uint64_t>(n);

    float* const values = samples.data();
    double median = 0.0;
    double deviation = 0.0;
    if (n <= kSortedPathLimit) {
        deviation = sortedDeviationMedian(values, n, median);
    } else {
        median = selectMedian(values, n);
        for (std::size_t i = 0; i < n; ++i) {
            values[i] = static_cast<float>(std::fabs(static_cast<double>(values[i]) - median));
        }
        deviation = selectMedian(values, n);
    }

    return clipBounds(median, deviation, result.count, sigmaLow, sigmaHigh);
}

}  // namespace velmora::imaging
