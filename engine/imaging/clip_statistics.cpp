#include "imaging/clip_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace velmora::imaging {
namespace {

// 1 / (0.75 quantile of the standard normal): turns a MAD into a standard deviation.
constexpr double kMadToSigma = 1.482602218505602;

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
    const double median = selectMedian(values, n);
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = static_cast<float>(std::fabs(static_cast<double>(values[i]) - median));
    }
    const double deviation = selectMedian(values, n);

    const double sigma = std::max({deviation * kMadToSigma, std::fabs(median) * 1e-6, 1e-8});
    result.median = median;
    result.sigma = sigma;
    result.low = median - sigma * sigmaLow;
    result.high = median + sigma * sigmaHigh;
    result.valid = std::isfinite(median) && std::isfinite(sigma) && std::isfinite(result.low) &&
                   std::isfinite(result.high);
    return result;
}

}  // namespace velmora::imaging
