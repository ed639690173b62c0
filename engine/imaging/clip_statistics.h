#pragma once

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
