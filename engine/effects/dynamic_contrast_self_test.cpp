// Fixed synthetic checks of the Dynamic Contrast engine on one colour
// gradient: the LUT, identity, the effect on several workers, gamut, colour
// controls and a band against the full run.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "effects/dynamic_contrast.h"
#include "effects/self_test_checks.h"
#include "runtime/parallel.h"

namespace velmora::dynamiccontrast {

namespace {

// With kHeight this makes 98,304 pixels, or 294,912 samples.
constexpr int kWidth = 384;
constexpr int kHeight = 256;

using effects::within;

// The same samples twice: the rounded bytes feed the table, the unrounded floats feed the
// processing.
struct Gradient {
    std::vector<std::uint8_t> bytes;
    std::vector<float> floats;
};

Gradient makeGradient() {
    Gradient g;
    const std::size_t samples = static_cast<std::size_t>(kWidth) * kHeight * 3;
    g.bytes.reserve(samples);
    g.floats.reserve(samples);
    const auto clamp = [](double v) { return std::max(std::min(v, 1.0), 0.0); };
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // The largest t is (0.35 × 255 + 383) / 472.6, just under 1, so red peaks near 0.91
            // and nothing is clipped. Red stays above green and green above blue, which gives the
            // colour controls something to act on.
            const double t = (0.35 * y + x) / 472.6;
            for (const double v : {clamp(0.88 * t + 0.03), clamp(0.72 * t + 0.02), clamp(0.54 * t + 0.01)}) {
                g.bytes.push_back(static_cast<std::uint8_t>(std::lround(v * 255.0)));
                g.floats.push_back(static_cast<float>(v));
            }
        }
    }
    return g;
}

// Outputs every row of the band it is given, so for a part of the image `band` points at that
// part's first row.
std::vector<float> run(const float* band, int height, const Settings& settings, const EqualizeLut& lut,
                       Diagnostics* diagnostics) {
    return ProcessRows(band, kWidth, height, 0, height, settings, lut, diagnostics, {}, runtime::CancellationToken{});
}

// The failure text, or an empty text when every check passed.
std::string runChecks() {
    const Gradient image = makeGradient();
    const EqualizeLut lut =
        BuildHistogram(image.bytes.data(), static_cast<std::uint64_t>(kWidth) * kHeight, runtime::CancellationToken{});
    for (const auto& table : lut.tables) {
        for (std::size_t i = 1; i < 256; ++i) {
            // Written as a negated comparison so that a NaN entry fails too.
            if (!(static_cast<double>(table[i - 1]) <= static_cast<double>(table[i]) + 1e-7)) {
                return "equalize LUT monotonicity failed";
            }
        }
    }

    // Strength 0 makes the blend factor 0, so the other settings, left active, must cancel out
    // entirely.
    const std::vector<float> identity = run(image.floats.data(), kHeight, {0, 15, 20, 20, 20}, lut, nullptr);
    for (std::size_t i = 0; i < identity.size(); ++i) {
        if (!within(identity[i], image.floats[i], 1e-6)) return "identity check failed";
    }

    // Strength 82 gives a factor of 1.64, beyond the full effect. The output is reused as the
    // reference for the colour and band checks.
    const Settings effectSettings{82, 15, 20, 20, 20};
    Diagnostics diagnostics;
    const std::vector<float> effect = run(image.floats.data(), kHeight, effectSettings, lut, &diagnostics);
    // A machine with one hardware thread cannot show a second worker.
    const bool workersShown = diagnostics.workerCount >= 2 || runtime::hardwareThreads() < 2;
    if (!(diagnostics.meanAbsoluteDelta > 0.0) || !(diagnostics.maximumAbsoluteDelta > 0.0) || !workersShown) {
        return "effect or multithreading diagnostics failed";
    }

    // Differs from the effect run only in saturation and vibrance, so any difference comes from
    // those two.
    const std::vector<float> controlsOff = run(image.floats.data(), kHeight, {82, 15, 20, 0, 0}, lut, nullptr);
    double difference = 0.0;
    for (std::size_t i = 0; i < effect.size(); ++i) {
        // The finite test is needed because a NaN would pass both range comparisons.
        if (!std::isfinite(effect[i]) || effect[i] < 0.0f || effect[i] > 1.0f) return "gamut check failed";
        difference += std::fabs(static_cast<double>(effect[i]) - static_cast<double>(controlsOff[i]));
    }
    if (!(difference > 1e-5)) return "color controls check failed";

    // Rows 91 to 163 of 256, so the band starts and ends inside the image.
    constexpr int kBandTop = 91;
    constexpr int kBandRows = 73;
    const std::size_t rowSamples = static_cast<std::size_t>(kWidth) * 3;
    // Uses the full image's table; one built from these 73 rows alone would equalise differently.
    const std::vector<float> band =
        run(image.floats.data() + kBandTop * rowSamples, kBandRows, effectSettings, lut, nullptr);
    for (std::size_t i = 0; i < band.size(); ++i) {
        // Band sample 0 lines up with full-run sample 91 × 1152 = 104,832.
        if (!within(band[i], effect[kBandTop * rowSamples + i], 2e-6)) return "full-resolution chunk equivalence failed";
    }
    return {};
}

}  // namespace

bool SelfTest(std::string& report) {
    // runChecks is handed over uncalled, so anything it throws arises inside reportSelfTest.
    return effects::reportSelfTest(
        report, runChecks, "identity, equalize LUT, multithreading, gamut, color controls and chunk equivalence passed");
}

}  // namespace velmora::dynamiccontrast
