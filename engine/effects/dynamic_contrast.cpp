/*
 * Maps each 8-bit level of each channel to its cumulative share of the image, then runs pixels
 * through that table, a brightness shift, a contrast line, a colour gain and a masked blend with
 * the input. The table has to be built first with BuildHistogram, because processRows rejects one
 * whose pixelCount is 0. ProcessRows and ProcessRgb8 both go through processRows and differ in
 * sample and buffer types. Workers write disjoint output rows without locking and share only
 * Totals, which they update under its mutex.
 */
#include "effects/dynamic_contrast.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include "effects/parallel_rows.h"
#include "effects/tone_math.h"
#include "imaging/pixel_vector.h"
#include "runtime/large_blocks.h"
#include "runtime/parallel.h"

namespace velmora::dynamiccontrast {

namespace {

using effects::clamp01;

constexpr std::uint64_t kPixelsPerChunk = 262144;
// Tested against the image-wide pixel index, so checks fall on multiples of 16384 wherever a chunk
// begins.
constexpr std::uint64_t kHistogramCancelStride = 16384;

using Histogram = std::array<std::array<std::uint64_t, 256>, 3>;

// Counts pixels [first, end) into `histogram`.
void HistogramRange(const std::uint8_t* rgb, std::uint64_t first, std::uint64_t end, Histogram& histogram,
                    const runtime::CancellationToken& token) {
    for (std::uint64_t i = first; i < end; ++i) {
        if (i % kHistogramCancelStride == 0) runtime::throwIfCancelled(token);
        const std::uint8_t* p = rgb + 3 * i;
        // The byte is itself the bin number, so no index can leave the 256 bins.
        ++histogram[0][p[0]];
        ++histogram[1][p[1]];
        ++histogram[2][p[2]];
    }
}

// Worked out once per run from clamped settings. A factor of 1 (strength 50) gives the full
// effect; strength 100 gives 2 and extrapolates past it.
struct RowConstants {
    double factor;      // strength / 50
    double brightness;  // / 100
    // Contrast 0 gives tan(π/4) = 1, an unchanged line; −100 gives 0, flat at 0.5; 100 gives a
    // huge but finite slope that acts as a step at 0.5.
    double slope;       // tan((contrast / 100 + 1) π / 4)
    double vibrance;    // / 100
    double saturation;  // / 100 + 1
};

// Each worker adds its local sums once, after its last row, so the lock is not taken per pixel.
// The floating-point sums can differ in their last bits with the order of merging; the count and
// the maximum cannot.
struct Totals {
    std::mutex mutex;
    std::uint64_t gamut = 0;
    double maskSum = 0.0;
    double deltaSum = 0.0;
    double maximumDelta = 0.0;
};

// Interpolates between two table levels, then mixes 35 % of level × input with 65 % input. The
// result is c × (0.65 + 0.35 e), so it never exceeds c: c = 0.5 with e = 0.8 gives 0.14 + 0.325 =
// 0.465.
double equalise(double c, const std::array<float, 256>& table) {
    const double v = c * 255.0;
    const double whole = std::floor(v);
    const auto i = static_cast<std::size_t>(whole);  // c is clamped, so 0 … 255
    const double w = v - whole;
    // At c = 1 the index is 255 and w is 0; the min keeps the second lookup inside the table.
    const double e = table[i] * (1.0 - w) + table[std::min<std::size_t>(i + 1, 255)] * w;
    return e * c * 0.35 + c * 0.65;
}

// Output rows [rowBegin, rowEnd) (counted from outputTop).
void ProcessRowRange(const float* band, float* output, int width, int outputTop, const EqualizeLut& lut,
                     const RowConstants& k, std::uint64_t rowBegin, std::uint64_t rowEnd, Totals& totals,
                     const runtime::CancellationToken& token) {
    std::uint64_t gamut = 0;
    double maskSum = 0.0;
    double deltaSum = 0.0;
    double maximumDelta = 0.0;
    const std::size_t rowSamples = static_cast<std::size_t>(width) * 3;
    for (std::uint64_t r = rowBegin; r < rowEnd; ++r) {
        runtime::throwIfCancelled(token);
        // Input rows are offset by outputTop while output rows start at 0: with outputTop 91, r =
        // 0 reads band row 91 and writes output row 0.
        const float* in = band + (static_cast<std::size_t>(r) + static_cast<std::size_t>(outputTop)) * rowSamples;
        float* out = output + static_cast<std::size_t>(r) * rowSamples;
        for (int x = 0; x < width; ++x) {
            const float* p = in + 3 * static_cast<std::size_t>(x);
            double c0[3];
            double c1[3];
            double c2[3];
            for (int c = 0; c < 3; ++c) {
                // Clamped before the lookup, since equalise turns the value into an index. The
                // clamped value is also what the blend and the delta start from.
                c0[c] = clamp01(p[c]);
                const double eq = equalise(c0[c], lut.tables[static_cast<std::size_t>(c)]);
                // Both branches stay in [0, 1]: for eq = 0.4, brightness 0.15 moves it towards
                // white to 0.49, and −0.15 scales it towards black to 0.34.
                const double y = k.brightness >= 0.0 ? eq + (1.0 - eq) * k.brightness : eq * (k.brightness + 1.0);
                c1[c] = std::max(std::min(k.slope * (y - 0.5) + 0.5, 1.0), 0.0);
            }
            const double mx = std::max({c1[0], c1[1], c1[2]});
            const double mn = std::min({c1[0], c1[1], c1[2]});
            // Near black the ratio would divide by almost nothing, so such pixels count as
            // unsaturated.
            const double sat = mx > 1e-8 ? clamp01((mx - mn) / mx) : 0.0;
            // Vibrance fades out as saturation rises. With both settings at 20 and sat = 0.25 the
            // gain is (0.2 × 0.75 + 1) × 1.2 = 1.38.
            const double gain = std::max((k.vibrance * (1.0 - sat) + 1.0) * k.saturation, 0.0);
            const double l1 = effects::luminance(c1[0], c1[1], c1[2]);
            // Spreads the channels around their luminance: gain 0 puts all three on l1, gain 1
            // leaves them where they are.
            for (int c = 0; c < 3; ++c) c2[c] = clamp01(l1 + (c1[c] - l1) * gain);
            const double mask = clamp01(effects::luminance(c2[0], c2[1], c2[2]));
            for (int c = 0; c < 3; ++c) {
                // The mask decides how much of the colour step is taken, so brighter pixels get
                // more of it. Factor 0 returns the input; factor 2 doubles the move, so an input
                // of 0.4 with a blend of 0.6 becomes 0.8.
                const double value = c0[c] + k.factor * (c1[c] + (c2[c] - c1[c]) * mask - c0[c]);
                // Tested before the clamp and per channel, so one pixel can add up to three.
                if (value < 0.0 || value > 1.0) ++gamut;
                const auto stored = static_cast<float>(clamp01(value));
                out[3 * static_cast<std::size_t>(x) + static_cast<std::size_t>(c)] = stored;
                // Measured from the stored float, so the statistics describe the values actually
                // written.
                const double delta = std::fabs(static_cast<double>(stored) - c0[c]);
                deltaSum += delta;
                maximumDelta = std::max(maximumDelta, delta);
            }
            maskSum += mask;
        }
    }
    std::lock_guard<std::mutex> lock(totals.mutex);
    totals.gamut += gamut;
    totals.maskSum += maskSum;
    totals.deltaSum += deltaSum;
    totals.maximumDelta = std::max(totals.maximumDelta, maximumDelta);
}

}  // namespace

Settings NormalizeSettings(Settings settings) { return effects::ClampToRows<Settings>(settings, kSettingRows); }

// Counts the pixels in chunks, adds the counts up, and turns each channel's cumulative counts into
// levels from 0 to 1.
EqualizeLut BuildHistogram(const std::uint8_t* rgb, std::uint64_t pixelCount, const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    if (rgb == nullptr || pixelCount == 0) throw std::invalid_argument("Dynamic Contrast histogram source is required.");
    constexpr runtime::SlicePolicy kChunkPolicy{
        .unitsPerWorker = kPixelsPerChunk, .wholeUnitsOnly = true, .maxWorkers = 32};
    const std::uint64_t chunks = runtime::workerCount(kChunkPolicy, pixelCount, runtime::hardwareThreads());
    // One histogram per chunk lets the threads count without locks or atomics.
    std::vector<Histogram> parts(static_cast<std::size_t>(chunks), Histogram{});
    effects::parallelRows(chunks, pixelCount, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t c = begin; c < end; ++c) {
            // c × pixelCount / chunks without overflow: chunks ≤ 32.
            const auto bound = [&](std::uint64_t k) {
                // For 10 pixels in 3 chunks the bounds are 0, 3, 6 and 10. Each chunk ends where
                // the next begins, so no pixel is missed or counted twice.
                return pixelCount / chunks * k + pixelCount % chunks * k / chunks;
            };
            HistogramRange(rgb, bound(c), bound(c + 1), parts[static_cast<std::size_t>(c)], token);
        }
    });
    Histogram total{};
    for (const Histogram& part : parts) {
        for (std::size_t c = 0; c < 3; ++c) {
            for (std::size_t i = 0; i < 256; ++i) total[c][i] += part[c][i];
        }
    }
    EqualizeLut lut;
    for (std::size_t c = 0; c < 3; ++c) {
        std::uint64_t first = 0;
        // Stops at the darkest level that occurs and keeps its count, which is subtracted below so
        // that this level maps to 0.
        for (std::size_t i = 0; i < 256 && first == 0; ++i) first = total[c][i];
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < 256; ++i) {
            cumulative += total[c][i];
            // With 2 pixels at level 40, 3 at 100 and 5 at 200, first is 2 and the levels become
            // 0, 3/8 = 0.375 and 1; levels between them repeat the one before. The min stops the
            // unsigned difference from wrapping below level 40, where cumulative is 0. If a single
            // level holds every pixel the divisor would be 0, so the table falls back to i / 255.
            lut.tables[c][i] =
                pixelCount > first
                    ? static_cast<float>(clamp01(static_cast<double>(cumulative - std::min(cumulative, first)) /
                                                 static_cast<double>(pixelCount - first)))
                    : static_cast<float>(static_cast<double>(i) / 255.0);
        }
    }
    lut.pixelCount = pixelCount;
    return lut;
}

namespace {

// Rows outputTop … outputTop + outputHeight − 1 of a width × height band.
struct BandRows {
    // Borrowed, not owned: the buffer has to stay alive until processRows returns.
    const float* band;
    int width;
    int height;
    int outputTop;
    int outputHeight;
};

// Every output sample is written, so an `Output` that leaves new samples
// unwritten (PixelVector) spares the 8-bit path a zero-filling pass.
template <typename Output>
Output processRows(const BandRows& b, const Settings& settings, const EqualizeLut& lut, Diagnostics* diagnostics,
                   const std::function<void(double)>& progress, const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    if (b.band == nullptr || b.width < 1 || b.height < 1) {
        throw std::invalid_argument("Dynamic Contrast source dimensions and pixels are required.");
    }
    // Summed in 64 bits, because two large ints could overflow and slip past the check.
    if (b.outputTop < 0 || b.outputHeight < 1 || std::int64_t{b.outputTop} + std::int64_t{b.outputHeight} > b.height) {
        throw std::invalid_argument("Dynamic Contrast output rows are outside the source band.");
    }
    if (lut.pixelCount == 0) throw std::invalid_argument("Dynamic Contrast requires a full-image Equalize LUT.");

    const auto started = std::chrono::steady_clock::now();
    // The constants below rely on the clamped ranges, above all the contrast slope.
    const Settings s = NormalizeSettings(settings);
    const RowConstants k{s.strength / 50.0, s.brightness / 100.0,
                         std::tan((s.contrast / 100.0 + 1.0) * std::numbers::pi / 4.0), s.vibrance / 100.0,
                         s.saturation / 100.0 + 1.0};
    const std::uint64_t outputPixels = static_cast<std::uint64_t>(b.width) * static_cast<std::uint64_t>(b.outputHeight);
    Output output(static_cast<std::size_t>(outputPixels) * 3);
    Totals totals;
    if (progress) progress(0.05);
    // The totals are read below without the lock, which is sound only once every row range has
    // finished.
    const std::uint64_t workers = effects::parallelRows(
        static_cast<std::uint64_t>(b.outputHeight), outputPixels, [&](std::uint64_t begin, std::uint64_t end) {
            ProcessRowRange(b.band, output.data(), b.width, b.outputTop, lut, k, begin, end, totals, token);
        });
    if (progress) progress(0.95);
    if (diagnostics != nullptr) {
        // At least 1 after the checks above, so the means never divide by zero.
        const auto p = static_cast<double>(outputPixels);
        diagnostics->inputPixelCount = static_cast<std::uint64_t>(b.width) * static_cast<std::uint64_t>(b.height);
        diagnostics->outputPixelCount = outputPixels;
        diagnostics->workerCount = workers;
        diagnostics->gamutLimitedPixelCount = totals.gamut;
        diagnostics->meanColorMask = totals.maskSum / p;
        // deltaSum has three entries per pixel, maskSum only one.
        diagnostics->meanAbsoluteDelta = totals.deltaSum / (3.0 * p);
        diagnostics->maximumAbsoluteDelta = totals.maximumDelta;
        diagnostics->elapsedMs = effects::elapsedMs(started);
    }
    if (progress) progress(1.0);
    return output;
}

}  // namespace

std::vector<float> ProcessRows(const float* band, int width, int height, int outputTop, int outputHeight,
                               const Settings& settings, const EqualizeLut& lut, Diagnostics* diagnostics,
                               const std::function<void(double)>& progress, const runtime::CancellationToken& token) {
    return processRows<std::vector<float>>({band, width, height, outputTop, outputHeight}, settings, lut, diagnostics,
                                           progress, token);
}

std::vector<std::uint8_t> ProcessRgb8(const std::uint8_t* band, int width, int height, int outputTop,
                                      int outputHeight, const Settings& settings, const EqualizeLut& lut,
                                      Diagnostics* diagnostics, const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    // Checked here as well as in processRows, because the conversion below reads the whole band
    // first.
    if (band == nullptr || width < 1 || height < 1) {
        throw std::invalid_argument("Dynamic Contrast source dimensions and pixels are required.");
    }
    imaging::PixelVector values(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    effects::BytesToUnitFloats(band, values.size(), values.data());
    const imaging::PixelVector output = processRows<imaging::PixelVector>(
        {values.data(), width, height, outputTop, outputHeight}, settings, lut, diagnostics, {}, token);
    auto bytes = runtime::freshLargeContainer<std::vector<std::uint8_t>>(output.size());
    effects::UnitFloatsToBytes(output.data(), output.size(), bytes.data());
    return bytes;
}

std::string DiagnosticsJson(const Diagnostics& d, const Settings& settings) {
    return effects::JsonLine()
        .pixelCounts(d)
        .number("meanColorMask", d.meanColorMask)
        .number("meanAbsoluteDelta", d.meanAbsoluteDelta)
        .number("maximumAbsoluteDelta", d.maximumAbsoluteDelta)
        .number("elapsedMs", d.elapsedMs)
        .settings<Settings>(settings, kSettingRows)
        .finish();
}

}  // namespace velmora::dynamiccontrast
