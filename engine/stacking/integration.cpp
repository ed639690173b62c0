#include "stacking/integration.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "imaging/clip_statistics.h"
#include "runtime/parallel.h"
#include "stacking/frame_statistics.h"
#include "stacking/metadata.h"
#include "stacking/records.h"

namespace velmora::stacking {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Cancellation is polled once per this many output indexes inside a worker.
constexpr std::uint64_t kCancelPollMask = 4095;

// At most this many integration workers run at once.
constexpr std::uint64_t kMaxIntegrationWorkers = 12;

// A convex combination of floats fits a float, up to double rounding at the
// very edge of the range; the clamp keeps the conversion defined there too.
float toFloat(double value) noexcept {
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    if (std::isnan(value)) return kNaN;
    return static_cast<float>(std::clamp(value, -kMax, kMax));
}

CombinedSample validValue(double value, double low, double high) noexcept {
    CombinedSample result;
    result.value = toFloat(value);
    result.valid = true;
    result.low = low;
    result.high = high;
    return result;
}

// The integration weight of frame k: missing or non-finite entries count as 1,
// the rest as at least 0.01, so no frame is silently dropped or dominates.
double effectiveWeight(std::span<const double> weights, std::size_t k) noexcept {
    if (k >= weights.size() || !std::isfinite(weights[k])) return 1.0;
    return std::max(weights[k], 0.01);
}

bool sameGeometry(const imaging::ImageBuffer& a, const imaging::ImageBuffer& b) noexcept {
    return a.width == b.width && a.height == b.height && a.channels == b.channels;
}

void validateFrames(std::span<const imaging::CalibrationFrame> frames) {
    if (frames.empty()) throw std::invalid_argument("At least one frame is required for integration.");
    const imaging::ImageBuffer& first = frames.front().image;
    if (!first.isValid()) throw std::invalid_argument("Integration input must contain valid frames.");
    for (const imaging::CalibrationFrame& frame : frames) {
        if (!frame.image.isValid() || !sameGeometry(frame.image, first)) {
            throw std::invalid_argument("Integration frames must share dimensions and channel count.");
        }
    }
}

// Everything one integration call shares with its workers, read only.
struct IntegrationPass {
    std::vector<const float*> samples;  // per frame
    std::vector<double> weights;        // per frame, effective
    std::int32_t method = kIntegrateAverageSigmaClip;
    double sigmaLow = 3.0;
    double sigmaHigh = 3.0;
    const CancelPredicate* cancel = nullptr;
    float* output = nullptr;
};

// Combines output indexes [first, last). Scratch lists live for the range.
void integrateRange(const IntegrationPass& pass, std::uint64_t first, std::uint64_t last) {
    const std::size_t frameCount = pass.samples.size();
    std::vector<float> values;
    std::vector<double> weights;
    std::vector<float> scratch;
    values.reserve(frameCount);
    weights.reserve(frameCount);
    scratch.reserve(frameCount);
    for (std::uint64_t i = first; i < last; ++i) {
        if ((i & kCancelPollMask) == 0) throwIfCancelled(*pass.cancel);
        values.clear();
        weights.clear();
        for (std::size_t k = 0; k < frameCount; ++k) {
            const float x = pass.samples[k][i];
            if (!std::isfinite(x)) continue;
            values.push_back(x);
            weights.push_back(pass.weights[k]);
        }
        const CombinedSample combined =
            combineSamples(values, weights, pass.method, pass.sigmaLow, pass.sigmaHigh, scratch);
        pass.output[i] = combined.valid ? combined.value : kNaN;
    }
}

}  // namespace

std::int32_t resolveIntegrationMethod(std::int32_t method, std::uint64_t frameCount) noexcept {
    if (method != kIntegrateAutomatic) return method;
    if (frameCount < 3) return kIntegrateAverage;
    if (frameCount < 8) return kIntegrateAverageSigmaClip;
    return kIntegrateWinsorizedSigmaClip;
}

double clampRejectionSigma(double sigma) noexcept {
    constexpr double kFloor = 0.5;
    constexpr double kCeiling = 6.0;
    constexpr double kDefault = 3.0;
    if (std::isnan(sigma)) return kDefault;
    if (sigma <= 0.0) return kFloor;
    if (std::isinf(sigma)) return kCeiling;
    return sigma;
}

CombinedSample combineSamples(std::span<const float> samples, std::span<const double> weights, std::int32_t method,
                              double sigmaLow, double sigmaHigh) {
    std::vector<float> scratch;
    return combineSamples(samples, weights, method, sigmaLow, sigmaHigh, scratch);
}

CombinedSample combineSamples(std::span<const float> samples, std::span<const double> weights, std::int32_t method,
                              double sigmaLow, double sigmaHigh, std::vector<float>& scratch) {
    const std::size_t n = samples.size();
    if (n == 0) return {};
    const auto weight = [&](std::size_t i) { return i < weights.size() ? weights[i] : 1.0; };
    constexpr double kInf = std::numeric_limits<double>::infinity();

    if (method == kIntegrateMedian) {
        scratch.assign(samples.begin(), samples.end());
        const float median = medianOfFinite(scratch);
        if (std::isnan(median)) return {};
        return validValue(static_cast<double>(median), -kInf, kInf);
    }

    double weightSum = 0.0;
    double weightedSum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        weightSum += weight(i);
        weightedSum += weight(i) * static_cast<double>(samples[i]);
    }
    const double mean = weightedSum / std::max(weightSum, 0.01);
    if (method == kIntegrateAverage || n < 3) return validValue(mean, -kInf, kInf);

    // The clip statistics reorder and overwrite their buffer; the samples must
    // stay in frame order, paired with their weights.
    scratch.assign(samples.begin(), samples.end());
    const imaging::ClipStatistics clip = imaging::computeClipStatistics(scratch, sigmaLow, sigmaHigh);
    if (!clip.valid) return {};
    const double low = clip.low;
    const double high = clip.high;

    if (method == kIntegrateWinsorizedSigmaClip) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += weight(i) * std::clamp(static_cast<double>(samples[i]), low, high);
        return validValue(weightSum > 0.0 ? sum / weightSum : mean, low, high);
    }

    if (method == kIntegrateMedianSigmaClip) {
        scratch.clear();
        for (const float x : samples) {
            const auto v = static_cast<double>(x);
            if (v >= low && v <= high) scratch.push_back(x);
        }
        if (scratch.empty()) scratch.assign(samples.begin(), samples.end());
        return validValue(static_cast<double>(medianOfFinite(scratch)), low, high);
    }

    double keptWeight = 0.0;
    double keptSum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<double>(samples[i]);
        if (v < low || v > high) continue;
        keptWeight += weight(i);
        keptSum += weight(i) * v;
    }
    return validValue(keptWeight > 0.0 ? keptSum / keptWeight : mean, low, high);
}

void throwIfCancelled(const CancelPredicate& cancel) {
    if (cancel && cancel()) throw CancellationRequested{};
}

std::uint64_t chooseIntegrationThreads(std::uint64_t maxWorkerThreads, std::uint64_t memoryBudgetBytes,
                                       std::span<const imaging::CalibrationFrame> frames) {
    const std::uint64_t hardware = runtime::hardwareThreads();
    const std::uint64_t base =
        maxWorkerThreads != 0 ? std::min(hardware, maxWorkerThreads) : std::max<std::uint64_t>(hardware * 3 / 4, 1);
    std::uint64_t largest = 1;
    for (const imaging::CalibrationFrame& frame : frames) largest = std::max(largest, pixelCount(frame.image));
    const std::uint64_t budget = memoryBudgetBytes != 0 ? memoryBudgetBytes : std::uint64_t{2147483648};
    constexpr std::uint64_t kBytesPerPixel = 32;
    constexpr std::uint64_t kBytesPerJob = 33554432;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t cost =
        largest > (kMax - kBytesPerJob) / kBytesPerPixel ? kMax : largest * kBytesPerPixel + kBytesPerJob;
    return std::max<std::uint64_t>(std::min(std::max<std::uint64_t>(budget / cost, 1), base), 1);
}

imaging::ImageBuffer integrate(std::span<const imaging::CalibrationFrame> frames, std::span<const double> weights,
                               const Settings& settings, const CancelPredicate& cancel) {
    throwIfCancelled(cancel);
    validateFrames(frames);

    const imaging::ImageBuffer& first = frames.front().image;
    imaging::ImageBuffer output;
    output.width = first.width;
    output.height = first.height;
    output.channels = first.channels;
    output.metadata = first.metadata;
    output.pixels.resize(first.pixels.size(), 0.0F);
    const auto count = static_cast<std::uint64_t>(output.pixels.size());

    IntegrationPass pass;
    pass.samples.reserve(frames.size());
    pass.weights.reserve(frames.size());
    for (std::size_t k = 0; k < frames.size(); ++k) {
        pass.samples.push_back(frames[k].image.pixels.data());
        pass.weights.push_back(effectiveWeight(weights, k));
    }
    pass.method = resolveIntegrationMethod(settings.integrationMethod, frames.size());
    pass.sigmaLow = clampRejectionSigma(settings.sigmaLow);
    pass.sigmaHigh = clampRejectionSigma(settings.sigmaHigh);
    pass.cancel = &cancel;
    pass.output = output.pixels.data();

    std::uint64_t workers = 1;
    if (count >= kIntegrationChunk) {
        const std::uint64_t hardware = runtime::hardwareThreads();
        const std::uint64_t limit = settings.maxThreads;
        workers = limit != 0 ? std::min({hardware, kMaxIntegrationWorkers, limit})
                             : std::clamp<std::uint64_t>(hardware * 3 / 4, 2, kMaxIntegrationWorkers);
        workers = std::min(workers, count);
    }
    if (workers <= 1) {
        integrateRange(pass, 0, count);
    } else {
        // Chunks are claimed dynamically, so workers that meet cheap indexes
        // take more of them; every index is computed the same way whichever
        // worker takes it, so the output does not depend on the thread count.
        const std::uint64_t chunks = count / kIntegrationChunk + (count % kIntegrationChunk != 0 ? 1 : 0);
        std::atomic<std::uint64_t> nextChunk{0};
        runtime::runOnWorkerThreads(std::min(chunks, workers), [&](std::uint64_t, const std::atomic<bool>& stop) {
            while (!stop.load(std::memory_order_relaxed)) {
                const std::uint64_t chunk = nextChunk.fetch_add(1);
                if (chunk >= chunks) return;
                const std::uint64_t begin = chunk * kIntegrationChunk;
                integrateRange(pass, begin, std::min(begin + kIntegrationChunk, count));
            }
        });
    }

    throwIfCancelled(cancel);
    output.metadata["VLROLE"] = "MASTER_LIGHT";
    output.metadata["VLCOUNT"] = std::to_string(frames.size());
    return output;
}

}  // namespace velmora::stacking
