/*
 * Adds a soft glow to an RGB image: the source is squared, blurred, screened over itself and mixed
 * back by a weight. ProcessRgb8 turns bytes into floats and then takes the same path as
 * ProcessFloat3, through processFloat3. There squaredSource fills a working image, blurInPlace
 * smooths it with the help of a scratch buffer, and composeRows reads source and blurred rows side
 * by side to write the output. The blur covers the whole band but only the requested rows are
 * composed, so the band should carry HaloRowsForRadius rows of context around them. Worker slices
 * write separate parts of the images and share only Totals, which has a mutex.
 */
#include "effects/orton.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "effects/parallel_rows.h"
#include "effects/plane_filters.h"
#include "effects/tone_math.h"
#include "imaging/pixel_vector.h"
#include "runtime/large_blocks.h"
#include "runtime/math.h"

namespace velmora::orton {

namespace {

using effects::clamp01;

// Counted in pixels: squaredSource looks at the token at indices divisible by this, so the test
// costs little per pixel.
constexpr std::uint64_t kCancelStride = 4096;

// Rounds radius / 3 up, so that three passes together reach at least the wanted radius: 100 gives
// 34, and 3 × 34 = 102. The result is never below 1, so callers must treat radius 0 themselves.
int boxRadius(int radius) { return std::max((radius + 2) / 3, 1); }

// Keeps the largest count seen over several passes, so the caller has to initialise the target. A
// null report is ignored.
void raise(std::uint64_t* report, std::uint64_t workers) {
    if (report != nullptr && *report < workers) *report = workers;
}

// Rows [rowBegin, rowEnd) of a running-sum box pass along x.
void BlurRowsRgb(const float* source, float* destination, int width, int b, std::uint64_t rowBegin,
                 std::uint64_t rowEnd) {
    const auto w = static_cast<std::size_t>(width);
    const double window = 2.0 * b + 1.0;
    const auto last = w - 1;
    for (std::uint64_t y = rowBegin; y < rowEnd; ++y) {
        const float* in = source + static_cast<std::size_t>(y) * w * 3;
        float* out = destination + static_cast<std::size_t>(y) * w * 3;
        for (std::size_t c = 0; c < 3; ++c) {
            // The first window reaches b samples past the left edge, and these repeat sample 0,
            // which is why it counts b + 1 times. With b = 1 and samples 3, 6, 9 the sum starts at
            // 3 × 2 + 6 = 12, then becomes 18 and 24, giving 4, 6 and 8.
            double sum = static_cast<double>(in[c]) * (b + 1);
            for (std::size_t k = 1; k <= static_cast<std::size_t>(b); ++k) sum += in[std::min(k, last) * 3 + c];
            for (std::size_t x = 0; x < w; ++x) {
                out[x * 3 + c] = static_cast<float>(sum / window);
                // The cost per sample does not depend on b: one sample enters and one leaves. Both
                // indices are held inside the row, so a window wider than the image works. The
                // leaving sample is read after its own output position was passed, so source and
                // destination must be different buffers.
                const std::size_t add = std::min(x + static_cast<std::size_t>(b) + 1, last);
                const std::size_t drop = x >= static_cast<std::size_t>(b) ? x - static_cast<std::size_t>(b) : 0;
                sum += in[add * 3 + c] - in[drop * 3 + c];
            }
        }
    }
}

// Columns [columnBegin, columnEnd): one running triple per column, rows
// walked top to bottom across the whole slice so memory is read in order.
void BlurColumnsRgb(const float* source, float* destination, int width, int height, int b,
                    std::uint64_t columnBegin, std::uint64_t columnEnd) {
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    const auto first = static_cast<std::size_t>(columnBegin) * 3;
    const std::size_t span = static_cast<std::size_t>(columnEnd - columnBegin) * 3;
    const double window = 2.0 * b + 1.0;
    // Rows past the bottom repeat the last one, and the pointer already starts at the slice's
    // first column. Columns 10 to 19 give first = 30 and span = 30.
    const auto row = [&](std::size_t y) { return source + std::min(y, h - 1) * w * 3 + first; };
    std::vector<double> sums(span);
    // Same start as in BlurRowsRgb, with row 0 standing in for the b rows above the image. The
    // sums belong to this slice alone, so slices over separate columns need no lock.
    for (std::size_t j = 0; j < span; ++j) sums[j] = static_cast<double>(row(0)[j]) * (b + 1);
    for (std::size_t k = 1; k <= static_cast<std::size_t>(b); ++k) {
        const float* r = row(k);
        for (std::size_t j = 0; j < span; ++j) sums[j] += r[j];
    }
    for (std::size_t y = 0; y < h; ++y) {
        float* out = destination + y * w * 3 + first;
        const float* add = row(y + static_cast<std::size_t>(b) + 1);
        const float* drop = row(y >= static_cast<std::size_t>(b) ? y - static_cast<std::size_t>(b) : 0);
        for (std::size_t j = 0; j < span; ++j) {
            out[j] = static_cast<float>(sums[j] / window);
            sums[j] += add[j] - drop[j];
        }
    }
}

// Shared by all slices of composeRows, which add to it under the mutex. weightSum grows once per
// pixel, deltaSum and gamut per channel.
struct Totals {
    std::mutex mutex;
    double weightSum = 0.0;
    double deltaSum = 0.0;
    double maximumDelta = 0.0;
    std::uint64_t gamut = 0;
};

// Values that hold for the whole image, worked out once by glowConstants. lo and hi bound the
// black point's ramp in blurred luminance, and soft says how far that ramp counts.
struct GlowConstants {
    double lo, hi, soft, strength, saturation, vibrance;
};

}  // namespace

Settings NormalizeSettings(Settings settings) { return effects::ClampToRows<Settings>(settings, kSettingRows); }

// Normalises its argument itself, so raw settings are fine. A blurAmount of 100 at samplingScale
// 0.25 gives 25; a product below 0.5 rounds to 0, which means no blur.
int BlurRadius(const Settings& settings) {
    const Settings n = NormalizeSettings(settings);
    return std::max(0, static_cast<int>(std::lround(n.samplingScale * n.blurAmount)));
}

// Each of the three box passes looks b rows up and down, so their reaches add up. Radius 25 gives
// b = 9 and 29 rows. Radius 0 is tested here because boxRadius would answer 1.
int HaloRowsForRadius(int blurRadius) { return 3 * (blurRadius > 0 ? boxRadius(blurRadius) : 0) + 2; }

namespace {

// The three box passes of BlurInterleavedRgb on `image` in place; `scratch`
// holds as many samples and need not be filled.
void blurInPlace(float* image, float* scratch, int width, int height, int radius, std::uint64_t* workerReport,
                 const std::function<void()>& step) {
    const auto tick = [&] {
        if (step) step();
    };
    // Without a blur `scratch` is not touched and may be empty. The six ticks still happen, so the
    // caller's progress count is the same on every path.
    if (radius < 1) {
        for (int i = 0; i < 6; ++i) tick();
        return;
    }
    const int b = boxRadius(radius);
    const std::uint64_t samples = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    for (int iteration = 0; iteration < 3; ++iteration) {
        // An image one pixel wide or high stays as it is along both axes; the two ticks stand for
        // the skipped passes.
        if (width < 2 || height < 2) {
            tick();
            tick();
            continue;
        }
        // Rows go from image to scratch and columns back from scratch to image, so each round ends
        // in `image`. The column pass reads scratch over its full height and must not start before
        // all row slices are done.
        raise(workerReport, effects::parallelRows(static_cast<std::uint64_t>(height), samples,
                                                  [&](std::uint64_t begin, std::uint64_t end) {
                                                      BlurRowsRgb(image, scratch, width, b, begin, end);
                                                  }));
        tick();
        // Split by columns, not rows, because each running sum has to travel down the full height.
        raise(workerReport, effects::parallelRows(static_cast<std::uint64_t>(width), samples,
                                                  [&](std::uint64_t begin, std::uint64_t end) {
                                                      BlurColumnsRgb(scratch, image, width, height, b, begin, end);
                                                  }));
        tick();
    }
}

}  // namespace

std::vector<float> BlurInterleavedRgb(std::vector<float> image, int width, int height, int radius,
                                      std::uint64_t* workerReport, const std::function<void()>& step) {
    imaging::PixelVector scratch(radius < 1 ? 0 : image.size());
    blurInPlace(image.data(), scratch.data(), width, height, radius, workerReport, step);
    return image;
}

// Radius 0 is passed on as box radius 0, bypassing the minimum of 1 in boxRadius. `step` is called
// once per round here, three times in all, not six.
std::vector<float> BlurPlanarRgb(std::vector<float> plane, int width, int height, int radius,
                                 std::uint64_t* workerReport, const std::function<void()>& step) {
    const int b = boxRadius(radius);
    for (int iteration = 0; iteration < 3; ++iteration) {
        std::vector<float> next;
        milkyway::BoxBlurPlane(plane, next, width, height, radius < 1 ? 0 : b, workerReport);
        plane = std::move(next);
        if (step) step();
    }
    return plane;
}

namespace {

void checkBand(const float* source, int width, int height, int outputTop, int outputHeight) {
    if (source == nullptr || width < 1 || height < 1) {
        throw std::invalid_argument("Orton source dimensions and pixels are required.");
    }
    // The sum is taken in 64 bits, since a large outputTop plus outputHeight could overflow an int
    // and slip past the comparison.
    if (outputTop < 0 || outputHeight < 1 || std::int64_t{outputTop} + std::int64_t{outputHeight} > height) {
        throw std::invalid_argument("Orton output rows are outside the source band.");
    }
}

// Each channel clamped to [0, 1] and squared; raises `workers` to the count used.
imaging::PixelVector squaredSource(const float* source, std::uint64_t pixels, std::uint64_t& workers,
                                   const runtime::CancellationToken& token) {
    imaging::PixelVector work(static_cast<std::size_t>(pixels) * 3);
    workers = std::max<std::uint64_t>(
        effects::parallelRows(pixels, pixels,
                              [&](std::uint64_t begin, std::uint64_t end) {
                                  for (std::uint64_t i = begin; i < end; ++i) {
                                      if (i % kCancelStride == 0) runtime::throwIfCancelled(token);
                                      for (std::size_t c = 0; c < 3; ++c) {
                                          // Squaring holds back the darker tones, so the glow
                                          // comes mostly from the highlights: 0.9 becomes 0.81,
                                          // but 0.3 only 0.09. Clamping first keeps a negative
                                          // sample from turning positive.
                                          const double v = clamp01(source[3 * i + c]);
                                          work[3 * i + c] = static_cast<float>(v * v);
                                      }
                                  }
                              }),
        1);
    return work;
}

// The ramp is centred on k1 and widens with the black point. Black point 0 gives lo 0, hi 0.1 and
// soft 0, so the mask has no effect. Black point 50 gives k1 = 0.41 and k2 = 0.1492, so the ramp
// runs from about 0.26 to 0.56 with soft at 1. Saturation -100 becomes the factor 0, which leaves
// a grey glow.
GlowConstants glowConstants(const Settings& n) {
    const double bp = clamp01(n.blackPoint / 100.0);
    const double k1 = 0.82 * bp;
    const double k2 = 0.12 * k1 + 0.1;
    return GlowConstants{std::max(k1 - k2, 0.0), std::min(k1 + k2, 1.0), effects::smoothStep(0.0, 0.12, bp),
                         n.glowStrength / 100.0, n.saturation / 100.0 + 1.0, n.vibrance / 100.0};
}

// One output row's sums, added to the slice's.
struct RowTotals {
    double weightSum = 0.0;
    double deltaSum = 0.0;
    double maximumDelta = 0.0;
    std::uint64_t gamut = 0;
};

// The screen of each blurred sample over its source sample, raised to 5/3:
// the glow's colour before saturation, for a whole row at once so that the
// powers are taken several lanes at a time.
void screenedGlowRow(const float* in, const float* bl, std::size_t samples, double* glow) {
    for (std::size_t i = 0; i < samples; ++i) {
        const double c0 = clamp01(in[i]);
        // This is 1 - (1 - a)(1 - b) rearranged. A source of 0.5 with a blurred 0.25 gives 0.625,
        // and the power makes that about 0.457. The clamps keep the base from going negative,
        // where a fractional power has no real value.
        glow[i] = clamp01(clamp01(bl[i]) * (1.0 - c0) + c0);
    }
    runtime::math::powEach(glow, glow, samples, 5.0 / 3.0);
}

// The glow coloured and weighted by the black point's mask, added over the source.
void composeRow(const float* in, const float* bl, const double* glowColour, float* out, std::size_t w,
                const GlowConstants& g, RowTotals& t) {
    for (std::size_t x = 0; x < w; ++x) {
        double c0[3];
        double bc[3];
        const double* gc = glowColour + 3 * x;
        for (std::size_t c = 0; c < 3; ++c) {
            c0[c] = clamp01(in[3 * x + c]);
            bc[c] = clamp01(bl[3 * x + c]);
        }
        const double mx = std::max({gc[0], gc[1], gc[2]});
        const double mn = std::min({gc[0], gc[1], gc[2]});
        // Saturation as the channel spread relative to the largest channel; the threshold avoids
        // dividing by zero in black pixels.
        const double s = mx > 1e-8 ? (mx - mn) / mx : 0.0;
        // Vibrance acts most on weakly coloured glow: at vibrance 0.5 a nearly grey pixel gets the
        // factor 1.5, a fully saturated one 1.0, each then multiplied by the saturation factor.
        const double q = ((1.0 - s) * g.vibrance + 1.0) * g.saturation;
        const double L = 0.7152 * gc[1] + 0.2126 * gc[0] + 0.0722 * gc[2];
        const double Lb = 0.7152 * bc[1] + 0.2126 * bc[0] + 0.0722 * bc[2];
        // The mask is read from the blurred luminance, not the sharp one, so it changes gradually
        // across edges. smoothStep needs lo below hi; the other arm is a hard step at hi.
        const double m = g.lo < g.hi ? effects::smoothStep(g.lo, g.hi, Lb) : (Lb >= g.hi ? 1.0 : 0.0);
        // soft blends between ignoring the mask (0) and using it fully (1). With soft 0.5, m 0.2
        // and strength 0.25 the weight is 0.6 × 0.25 = 0.15.
        const double weight = (1.0 + g.soft * (m - 1.0)) * g.strength;
        t.weightSum += weight;
        for (std::size_t c = 0; c < 3; ++c) {
            // Scales the distance of each channel from the luminance, so q = 0 gives grey and q =
            // 1 leaves the colour alone.
            const double glow = L + (gc[c] - L) * q;
            // Only the room left up to 1 is filled, so the glow does not darken and white stays
            // white. Going on with the grey 0.5 and glow 0.457, a weight of 0.25 gives 0.5 + 0.457
            // × 0.5 × 0.25, about 0.557.
            const double value = c0[c] + clamp01(glow) * (1.0 - c0[c]) * weight;
            if (value < 0.0 || value > 1.0) ++t.gamut;
            const auto stored = static_cast<float>(clamp01(value));
            out[3 * x + c] = stored;
            // Measured on the float that was really stored, after clamping, against the clamped
            // source.
            const double delta = std::fabs(static_cast<double>(stored) - c0[c]);
            t.deltaSum += delta;
            t.maximumDelta = std::max(t.maximumDelta, delta);
        }
    }
}

// Output rows [begin, end) (band rows outputTop + r); the slice's totals join
// `totals` under its lock.
void composeRows(const float* source, const float* blurred, float* output, std::size_t w, int outputTop,
                 const GlowConstants& g, std::uint64_t begin, std::uint64_t end, Totals& totals,
                 const runtime::CancellationToken& token) {
    // Gathers the whole slice, so the lock is taken once per slice and not for every row.
    RowTotals t;
    std::vector<double> glowColour(w * 3);
    for (std::uint64_t r = begin; r < end; ++r) {
        runtime::throwIfCancelled(token);
        // Source and blurred are indexed by band row, the output from 0: with outputTop 20, output
        // row 0 reads band row 20.
        const std::size_t bandRow = static_cast<std::size_t>(r) + static_cast<std::size_t>(outputTop);
        const float* in = source + bandRow * w * 3;
        const float* bl = blurred + bandRow * w * 3;
        screenedGlowRow(in, bl, w * 3, glowColour.data());
        composeRow(in, bl, glowColour.data(), output + static_cast<std::size_t>(r) * w * 3, w, g, t);
    }
    std::lock_guard<std::mutex> lock(totals.mutex);
    totals.weightSum += t.weightSum;
    totals.deltaSum += t.deltaSum;
    totals.maximumDelta = std::max(totals.maximumDelta, t.maximumDelta);
    totals.gamut += t.gamut;
}

// Reads `totals` without the lock, so it may run only after all slices have finished. checkBand
// has already ruled out zero output pixels, which makes the divisions valid.
void writeDiagnostics(Diagnostics& diagnostics, std::uint64_t pixels, std::uint64_t outputPixels,
                      std::uint64_t workers, int blurRadius, const Totals& totals,
                      std::chrono::steady_clock::time_point started) {
    const auto p = static_cast<double>(outputPixels);
    diagnostics.inputPixelCount = pixels;
    diagnostics.outputPixelCount = outputPixels;
    diagnostics.workerCount = workers;
    diagnostics.gamutLimitedPixelCount = totals.gamut;
    diagnostics.blurRadius = blurRadius;
    diagnostics.haloRows = HaloRowsForRadius(blurRadius);
    diagnostics.meanGlowWeight = totals.weightSum / p;
    diagnostics.meanAbsoluteDelta = totals.deltaSum / (3.0 * p);
    diagnostics.maximumAbsoluteDelta = totals.maximumDelta;
    diagnostics.elapsedMs = effects::elapsedMs(started);
}

// Every output sample is written, so an `Output` that leaves new samples
// unwritten (PixelVector) spares the 8-bit path a zero-filling pass.
template <typename Output>
Output processFloat3(const float* source, int width, int height, int outputTop, int outputHeight,
                     const Settings& settings, Diagnostics* diagnostics, const std::function<void(double)>& progress,
                     const runtime::CancellationToken& token) {
    // Tested before the arguments, so a cancelled call with bad input ends as cancelled.
    runtime::throwIfCancelled(token);
    checkBand(source, width, height, outputTop, outputHeight);
    const auto report = [&](double value) { effects::reportProgress(progress, token, value); };
    const auto started = std::chrono::steady_clock::now();
    const Settings n = NormalizeSettings(settings);
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    const int blurRadius = BlurRadius(n);
    report(0.01);

    // Progress: the squaring is step 1 of 8, the six blur passes steps 2 to 7.
    std::uint64_t workers = 1;
    // Source-sized working images are left unfilled: each pass writes every sample it later reads.
    imaging::PixelVector blurred = squaredSource(source, pixels, workers, token);
    int step = 1;
    report(0.03 + 0.85 * step / 8.0);
    {
        // The block releases scratch before the output is allocated, which lowers peak memory.
        // blurInPlace takes no token; during the blur the token is passed along only by the report
        // call between passes.
        imaging::PixelVector scratch(blurRadius < 1 ? 0 : blurred.size());
        blurInPlace(blurred.data(), scratch.data(), width, height, blurRadius, &workers, [&] {
            ++step;
            report(0.03 + 0.85 * step / 8.0);
        });
    }
    // The six ticks have brought step to 7; the eighth step closes the blur stage at 0.03 + 0.85 =
    // 0.88.
    step = 8;
    report(0.03 + 0.85 * step / 8.0);
    report(0.9);

    const GlowConstants g = glowConstants(n);
    const std::uint64_t outputPixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(outputHeight);
    Output output(static_cast<std::size_t>(outputPixels) * 3);
    Totals totals;
    const std::uint64_t outputWorkers = effects::parallelRows(
        static_cast<std::uint64_t>(outputHeight), outputPixels, [&](std::uint64_t begin, std::uint64_t end) {
            composeRows(source, blurred.data(), output.data(), static_cast<std::size_t>(width), outputTop, g, begin,
                        end, totals, token);
        });
    workers = std::max(workers, outputWorkers);
    report(0.99);
    if (diagnostics != nullptr) {
        writeDiagnostics(*diagnostics, pixels, outputPixels, workers, blurRadius, totals, started);
    }
    report(1.0);
    return output;
}

}  // namespace

std::vector<float> ProcessFloat3(const float* source, int width, int height, int outputTop, int outputHeight,
                                 const Settings& settings, Diagnostics* diagnostics,
                                 const std::function<void(double)>& progress, const runtime::CancellationToken& token) {
    return processFloat3<std::vector<float>>(source, width, height, outputTop, outputHeight, settings, diagnostics,
                                             progress, token);
}

std::vector<std::uint8_t> ProcessRgb8(const std::uint8_t* band, int width, int height, int outputTop,
                                      int outputHeight, const Settings& settings, Diagnostics* diagnostics,
                                      const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    // Needed although processFloat3 checks again, because the conversion below reads the band
    // first. The output row range is left to checkBand.
    if (band == nullptr || width < 1 || height < 1) {
        throw std::invalid_argument("Orton source dimensions and pixels are required.");
    }
    imaging::PixelVector values(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    effects::BytesToUnitFloats(band, values.size(), values.data());
    const imaging::PixelVector output = processFloat3<imaging::PixelVector>(
        values.data(), width, height, outputTop, outputHeight, settings, diagnostics, {}, token);
    auto bytes = runtime::freshLargeContainer<std::vector<std::uint8_t>>(output.size());
    effects::UnitFloatsToBytes(output.data(), output.size(), bytes.data());
    return bytes;
}

// The settings are written without NormalizeSettings, so an out-of-range blurAmount of 900 can
// stand next to a blurRadius of 500.
std::string DiagnosticsJson(const Diagnostics& d, const Settings& settings) {
    return effects::JsonLine()
        .pixelCounts(d)
        .signedInteger("blurRadius", d.blurRadius)
        .signedInteger("haloRows", d.haloRows)
        .number("meanGlowWeight", d.meanGlowWeight)
        .number("meanAbsoluteDelta", d.meanAbsoluteDelta)
        .number("maximumAbsoluteDelta", d.maximumAbsoluteDelta)
        .number("elapsedMs", d.elapsedMs)
        .settings<Settings>(settings, kSettingRows)
        .finish();
}

}  // namespace velmora::orton
