#pragma once
// Median/MAD clipping bounds, derived by one arithmetic wherever a rejection loop needs them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace velmora::imaging {

// Robust rejection bounds of one set of samples.
struct ClipStatistics {
    bool valid = false;       // every field below is meaningful
    std::uint64_t count = 0;  // finite samples that entered the statistics
    double median = 0.0;
    double sigma = 0.0;  // median absolute deviation scaled to a normal standard deviation
    double low = 0.0;    // median - sigmaLow * sigma
    double high = 0.0;   // median + sigmaHigh * sigma
};

// 1 / (0.75 quantile of the standard normal): turns a MAD into a standard deviation.
inline constexpr double kMadToSigma = 1.482602218505602;

// The statistics of `count` finite samples of the given median and median
// absolute deviation. Inline so per-pixel loops that find the two medians
// their own way still derive the bounds by the very same arithmetic.
inline ClipStatistics clipBounds(double median, double deviation, std::uint64_t count, double sigmaLow,
                                 double sigmaHigh) noexcept {
    ClipStatistics result;
    result.count = count;
    const double sigma = std::max(std::max(deviation * kMadToSigma, std::fabs(median) * 1e-6), 1e-8);
    result.median = median;
    result.sigma = sigma;
    result.low = median - sigma * sigmaLow;
    result.high = median + sigma * sigmaHigh;
    result.valid = std::isfinite(median) && std::isfinite(sigma) && std::isfinite(result.low) &&
                   std::isfinite(result.high);
    return result;
}

// Median, robust sigma and the clipping bounds of the finite samples. Works in
// place and allocates nothing: the buffer is reordered and overwritten and its
// content is scratch afterwards (it is left untouched when a multiple is not
// finite and positive). Non-finite samples are ignored. Never throws.
//
// Invalid results: bad multiples, an empty buffer or no finite sample give all
// fields 0; a non-finite median, sigma or bound (only with extreme samples or
// multiples) keeps the computed fields and only clears `valid`.
ClipStatistics computeClipStatistics(std::span<float> samples, double sigmaLow, double sigmaHigh) noexcept;

}  // namespace velmora::imaging
