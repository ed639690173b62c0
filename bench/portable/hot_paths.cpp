// The engines' hot paths timed without a benchmark library, so that one source
// builds for Linux and for Windows and the two can be compared in one run
// (scripts/bench-windows). Prints one line per path: its name and the best of
// a few runs in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "effects/arcsinh.h"
#include "effects/dynamic_contrast.h"
#include "effects/milky_way.h"
#include "effects/orton.h"
#include "fixtures/random.h"
#include "fixtures/star_catalog.h"
#include "fixtures/float_field.h"
#include "fixtures/tone_sky.h"
#include "registration/pattern_cascade.h"
#include "stacking/integration.h"
#include "stardetection/detector.h"
#include "starglow/star_glow.h"
#include "starreduction/star_reduction.h"

namespace {

namespace vm = velmora;

constexpr int kWidth = 2400;
constexpr int kHeight = 1600;
constexpr int kRuns = 5;

// Returns the smallest of kRuns timings, because an interruption by other work can only lengthen a
// run. The starting value of 1e300 is larger than a real timing, so the first run replaces it.
double bestMs(const std::function<void()>& work) {
    double best = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// Runs all the timings before it prints, then flushes so that a finished line is visible while the
// next, possibly long, path is still running.
void report(const char* name, const std::function<void()>& work) {
    std::printf("%-22s %10.2f\n", name, bestMs(work));
    std::fflush(stdout);
}

// The star field is rendered once and copied into each frame, and then every sample gets its own
// noise. Seeding with 100 + f gives the frames different noise yet the same stack on each run,
// which a comparison of two builds needs.
std::vector<vm::imaging::CalibrationFrame> noisyStack(std::uint64_t frames) {
    vm::fixtures::FloatFieldOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.sky = 0.12;
    options.seed = 5;
    const vm::imaging::ImageBuffer sky = vm::fixtures::renderFloatField(
        options, vm::fixtures::scatterStars(1500, kWidth, kHeight, 8.0, 12.0, 3.0, 0.02, 0.9, 6));
    std::vector<vm::imaging::CalibrationFrame> stack(frames);
    for (std::uint64_t f = 0; f < frames; ++f) {
        stack[f].image = sky;
        vm::fixtures::Random random(100 + f);
        for (float& v : stack[f].image.pixels) v += static_cast<float>(0.004 * random.normal());
    }
    return stack;
}

}  // namespace

int main() {
    // The cast comes before the multiplication, so the product 2400 × 1600 = 3,840,000 is formed
    // in 64 bits.
    const auto pixels = static_cast<std::uint64_t>(kWidth) * kHeight;
    const std::vector<float> sky = vm::fixtures::toneSky(kWidth, kHeight, 2026);
    const std::vector<std::uint8_t> skyBytes = vm::fixtures::toneSkyRgb8(kWidth, kHeight, 2026);
    const vm::runtime::CancellationToken token;

    // The result is declared inside the timed work, so each run starts from an empty one and
    // includes the cost of filling it.
    report("star detection", [&] {
        vm::stardetection::DetectionResult result;
        vm::stardetection::DetectStars(result, skyBytes.data(), kWidth, kHeight, {}, token);
    });

    // Detection runs once more outside the timer, since the results of the timed runs are
    // discarded and the star reduction below needs one as input.
    vm::stardetection::DetectionResult detection;
    vm::stardetection::DetectStars(detection, skyBytes.data(), kWidth, kHeight, {}, token);

    // Allocated and zero-filled up front, so the arcsinh timing does not include setting up its
    // destination.
    std::vector<float> out(sky.size());
    report("arcsinh", [&] {
        vm::arcsinh::Settings settings;
        vm::arcsinh::ProcessFloat3(sky.data(), out.data(), pixels, settings, nullptr, token);
    });
    // Times two steps together: the table is rebuilt from the byte sky in each run and then
    // applied to the float sky.
    report("dynamic contrast", [&] {
        const vm::dynamiccontrast::EqualizeLut lut =
            vm::dynamiccontrast::BuildHistogram(skyBytes.data(), pixels, token);
        vm::dynamiccontrast::ProcessRows(sky.data(), kWidth, kHeight, 0, kHeight, {}, lut, nullptr, {}, token);
    });
    report("milky way", [&] {
        vm::milkyway::ProcessRows(sky.data(), kWidth, kHeight, 0, kHeight, vm::milkyway::DefaultSettings(), nullptr,
                                  token);
    });
    report("orton", [&] { vm::orton::ProcessFloat3(sky.data(), kWidth, kHeight, 0, kHeight, {}, nullptr, {}, token); });
    report("star glow", [&] { vm::starglow::ProcessFloat3(sky.data(), kWidth, kHeight, {}, nullptr); });
    report("star reduction", [&] {
        vm::starreduction::ProcessFloat3(sky.data(), kWidth, kHeight, 0, 0, kWidth, kHeight, detection, {}, nullptr,
                                         {}, nullptr, token);
    });

    // Built before the timed call, so rendering and noise stay out of the integration figure.
    const std::vector<vm::imaging::CalibrationFrame> stack = noisyStack(12);
    report("integration", [&] { vm::stacking::integrate(stack, {}, {}, {}); });

    vm::fixtures::StarPairSetup setup;
    setup.seed = 2024;
    setup.referenceDensityStars = 1500;
    // The point 2000, 1500 is the middle of the 4000 × 3000 size handed to the profile below;
    // change the two together.
    setup.frameToReference = vm::fixtures::similarityAbout(30.0, 1.0, {2000, 1500}, {2000, 1500}, {120.0, -80.0});
    setup.noiseSigma = 0.2;
    setup.missingFraction = 0.1;
    setup.extraFraction = 0.1;
    const vm::fixtures::StarPair pair = vm::fixtures::makeStarPair(setup);
    const auto profile = vm::registration::makeRegistrationProfile(1, {4000, 3000, 0.0, false});
    // The star pair and the profile are prepared once outside, so only the matching is timed.
    report("registration", [&] { vm::registration::registerStarPatterns(pair.reference, pair.frame, profile); });
    return 0;
}
