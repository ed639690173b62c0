#include "imaging/medians.h"

#include <cstdint>
#include <limits>

namespace velmora::imaging {

namespace {

// The median exactly as selectMedian takes it, of a long list of finite
// values, without reordering them (middleValues); any -0 leaves the work to
// selectMedian.
float narrowedMedian(const std::vector<float>& values, std::vector<std::uint32_t>& keys) {
    imaging::MiddleValues middle;
    if (!imaging::middleValues(values, keys, middle)) {
        std::vector<float> copy = values;
        return selectMedian(copy);
    }
    if (values.size() % 2 == 1) return middle.upper;
    const float sum = middle.lower + middle.upper;
    return std::isfinite(sum) ? sum * 0.5F : middle.lower * 0.5F + middle.upper * 0.5F;
}

}  // namespace

float medianOfFinite(std::vector<float>& values) {
    std::erase_if(values, [](float v) { return !std::isfinite(v); });
    if (values.empty()) return std::numeric_limits<float>::quiet_NaN();
    // The keys are a second copy: a frame-sized array keeps to selection in
    // place, and so do short ones, for which the counters would not pay.
    if (values.size() < (std::size_t{1} << 16) || values.size() > (std::size_t{1} << 20)) return selectMedian(values);
    std::vector<std::uint32_t> keys;
    return narrowedMedian(values, keys);
}

double medianOfDoubles(std::vector<double> values) {
    std::erase_if(values, [](double v) { return !std::isfinite(v); });
    if (values.empty()) return 0.0;
    return selectMedian(values);
}

}  // namespace velmora::imaging
