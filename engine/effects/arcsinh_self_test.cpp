// Fixed synthetic checks of the Arcsinh engine, run on demand from the script
// side to confirm that the build in the user's hands behaves.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "effects/arcsinh.h"
#include "effects/self_test_checks.h"

namespace velmora::arcsinh {

namespace {

using effects::within;

// Takes whole RGB triples and writes to a separate buffer, with a token that nothing here cancels.
std::vector<float> run(const std::vector<float>& input, const Settings& settings, Diagnostics* diagnostics) {
    std::vector<float> output(input.size(), 0.0f);
    ProcessFloat3(input.data(), output.data(), input.size() / 3, settings, diagnostics, runtime::CancellationToken{});
    return output;
}

// The length of a drives the loop, so b must be at least as long.
bool allWithin(const std::vector<float>& a, const std::vector<float>& b, double tolerance) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!within(a[i], b[i], tolerance)) return false;
    }
    return true;
}

double maxOf(const std::vector<float>& p, std::size_t pixel) {
    return std::max({static_cast<double>(p[3 * pixel]), static_cast<double>(p[3 * pixel + 1]),
                     static_cast<double>(p[3 * pixel + 2])});
}
double minOf(const std::vector<float>& p, std::size_t pixel) {
    return std::min({static_cast<double>(p[3 * pixel]), static_cast<double>(p[3 * pixel + 1]),
                     static_cast<double>(p[3 * pixel + 2])});
}

void checkToken(std::vector<std::string>& failures) {
    std::atomic<bool> flag{false};
    std::atomic<std::uint64_t> generation{7};
    // Flag down and generation still at the expected 7, so this token must count as live.
    const runtime::CancellationToken both{&flag, &generation, 7};
    if (runtime::isCancelled(both)) failures.emplace_back("A fresh cancellation token starts in the cancelled state.");
    flag.store(true);
    generation.store(8);
    // After both sources have changed, each is tried alone, with the other pointer null. A
    // combined token would pass even if only one of them worked.
    const runtime::CancellationToken flagOnly{&flag, nullptr, 0};
    const runtime::CancellationToken counterOnly{nullptr, &generation, 7};
    if (!runtime::isCancelled(flagOnly) || !runtime::isCancelled(counterOnly)) {
        failures.emplace_back("Flag or generation cancellation was not observed.");
    }
    bool thrown = false;
    try {
        runtime::throwIfCancelled(counterOnly);
    } catch (const runtime::OperationCancelled&) {
        thrown = true;
    }
    if (!thrown) failures.emplace_back("Cancellation did not use OperationCancelled.");
}

// Strength 0 and black point 0 switch off both the stretch and the toe, so the shadow protection
// of 75 has no effect. The values follow the field order of Settings.
const Settings kIdentity{0, 0, 75, 0, 0, 0, 100};
// The strongest stretch, s = 999, with a high black point, so the toe and its floor are both at
// work. Protection 80 makes the floor 0.098 × 0.64 + 0.002 = 0.06472 of the stretched value.
const Settings kProtectedStretch{100, 80, 80, 80, 0, 0, 100};
// Three pixels: a blue one, a grey one and a green one. The grey must stay in the middle, because
// checkColourBoost looks for it at index 1.
const std::vector<float> kColours{0.2f, 0.4f, 0.8f, 0.4f, 0.4f, 0.4f, 0.1f, 0.6f, 0.3f};

// Zero strength is the identity.
void checkIdentity(std::vector<std::string>& failures) {
    const std::vector<float> input{0, 0, 0, 0.1f, 0.2f, 0.4f, 0.5f, 0.5f, 0.5f, 1, 1, 1};
    if (!allWithin(run(input, kIdentity, nullptr), input, 1e-6)) {
        failures.emplace_back("The zero-strength transform is not an identity.");
    }
}

// The same with several workers; answers the workers used.
std::uint64_t checkParallelIdentity(std::vector<std::string>& failures) {
    // 900,000 samples are 300,000 pixels, more than the 262,144 meant for one worker, so the work
    // calls for a second.
    std::vector<float> input(900000);
    for (std::size_t k = 0; k < input.size(); ++k) {
        // Steps of 37 modulo the prime 1021 visit all 1021 levels from 0 to 1 before repeating.
        // Neighbouring samples therefore differ, and pixels written to the wrong place would show
        // up.
        input[k] = static_cast<float>((37 * k) % 1021) / 1020.0f;
    }
    Diagnostics diagnostics;
    const std::vector<float> output = run(input, kIdentity, &diagnostics);
    // hardware_concurrency may return 0 when the count is unknown; the check is then skipped, as
    // it is on a single core.
    if (std::thread::hardware_concurrency() > 1 && diagnostics.workerCount < 2) {
        failures.emplace_back("The multi-worker path did not use more than one CPU worker.");
    }
    if (!allWithin(output, input, 1e-6)) {
        failures.emplace_back("The multi-worker identity transform is not deterministic.");
    }
    return diagnostics.workerCount;
}

// A protected ramp stays monotonic, keeps its endpoints and clips nothing.
void checkProtectedRamp(std::vector<std::string>& failures) {
    std::vector<float> input;
    input.reserve(3 * 10001);
    // Grey pixels from 0 to 1 in steps of 0.0001. With equal channels and no colour boost, the
    // output is the tone curve itself.
    for (int i = 0; i <= 10000; ++i) {
        const float v = static_cast<float>(i) / 10000.0f;
        input.insert(input.end(), {v, v, v});
    }
    Diagnostics diagnostics;
    const std::vector<float> output = run(input, kProtectedStretch, &diagnostics);
    for (std::size_t i = 1; i <= 10000; ++i) {
        // Phrased as a negated comparison so that a NaN, for which every comparison is false,
        // counts as a failure. The 1e-7 allows for float rounding.
        if (!(static_cast<double>(output[3 * (i - 1)]) <= static_cast<double>(output[3 * i]) + 1e-7)) {
            failures.emplace_back("The protected intensity transform is not monotonic.");
            break;
        }
    }
    if (!within(output.front(), 0.0, 1e-6) || !within(output.back(), 1.0, 1e-6)) {
        failures.emplace_back("Black and white endpoints are not stable.");
    }
    // The darkest non-black input, 0.0001, tests the floor: it stretches to about 0.0131, and
    // 0.06472 of that is about 0.00085, well above the clipping limit of 1e-7.
    if (diagnostics.blackClippedPixels != 0 || diagnostics.highlightClippedPixels != 0) {
        failures.emplace_back("The protected transform introduced clipped pixels.");
    }
}

// Channel ratios survive the stretch, and every channel stays in gamut.
void checkChannelRatios(std::vector<std::string>& failures) {
    // Blue is the brightest channel and so the divisor: the expected ratios are 0.25 for red and
    // 0.5 for green, before and after the stretch.
    const std::vector<float> output = run({0.2f, 0.4f, 0.8f}, kProtectedStretch, nullptr);
    const double blue = output[2];
    const double redRatio = static_cast<double>(output[0]) / blue;
    const double greenRatio = static_cast<double>(output[1]) / blue;
    if (!(blue > 0.0) || !within(redRatio, 0.2f / 0.8f, 1e-5) || !within(greenRatio, 0.4f / 0.8f, 1e-5)) {
        failures.emplace_back("The transform did not preserve RGB channel ratios.");
    }
    for (const float v : output) {
        if (!std::isfinite(v) || v < 0.0f || v > 1.0f) {
            failures.emplace_back("The transform produced a non-finite or out-of-range channel.");
            break;
        }
    }
}

// The colour boost keeps the maximum channel, never desaturates with
// positive amounts and leaves greys grey.
void checkColourBoost(std::vector<std::string>& failures) {
    // Both runs leave the curve off, so they differ only in vibrance 60 and saturation 35.
    const std::vector<float> base = run(kColours, {0, 0, 0, 0, 0, 0, 100}, nullptr);
    const std::vector<float> boost = run(kColours, {0, 0, 0, 0, 60, 35, 100}, nullptr);
    for (std::size_t p = 0; p < 3; ++p) {
        if (!within(maxOf(base, p), maxOf(boost, p), 1e-6)) {
            failures.emplace_back("The colour boost changed pixel intensity.");
            break;
        }
        // Compares the distance between the brightest and darkest channel. For the blue pixel it
        // should grow from 0.6 to about 0.69. The grey pixel has no spread and is left to the next
        // check.
        const double spread = maxOf(base, p) - minOf(base, p);
        if (spread > 1e-6 && !(spread <= (maxOf(boost, p) - minOf(boost, p)) + 1e-6)) {
            failures.emplace_back("Positive colour boost reduced saturation.");
            break;
        }
        if (p == 1 && (!within(boost[3], boost[4], 1e-6) || !within(boost[4], boost[5], 1e-6))) {
            failures.emplace_back("The colour boost tinted a neutral pixel.");
            break;
        }
    }
}

// Zero opacity hands back the input.
void checkZeroOpacity(std::vector<std::string>& failures) {
    // The same strong boost as above but with opacity 0, so a boost that leaked past the final
    // blend would be seen.
    if (!allWithin(run(kColours, {0, 0, 0, 0, 60, 35, 0}, nullptr), kColours, 1e-6)) {
        failures.emplace_back("Zero output opacity did not bypass the colour boost.");
    }
}

}  // namespace

// Runs every check even after a failure, so one report lists all the problems. The caller's
// previous text in report is replaced, and the return value is true only when the list is empty.
bool SelfTest(std::string& report) {
    std::vector<std::string> failures;
    checkToken(failures);  // the token the previews are cancelled through
    checkIdentity(failures);
    // The worker count is kept for the PASS line, which shows whether the parallel path really ran
    // on this machine.
    const std::uint64_t parallelWorkers = checkParallelIdentity(failures);
    checkProtectedRamp(failures);
    checkChannelRatios(failures);
    checkColourBoost(failures);
    checkZeroOpacity(failures);

    report.clear();
    for (const std::string& failure : failures) report += "FAIL: " + failure + "\n";
    if (failures.empty()) {
        report = "PASS: identity, parallel identity (" + std::to_string(parallelWorkers) +
                 " workers), endpoints, monotonicity, gamut, colour-ratio and colour-boost checks.\n";
    }
    return failures.empty();
}

}  // namespace velmora::arcsinh
