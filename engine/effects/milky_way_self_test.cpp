// Fixed synthetic checks of the Milky Way engine on a small sky with a wavy
// band, a nebula blob and a bright star.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "effects/milky_way.h"
#include "effects/self_test_checks.h"
#include "runtime/parallel.h"

namespace velmora::milkyway {

namespace {

// The coordinates used below (star at 48, 48, nebula at 72, 24, compared rows 36 to 59) and the
// divisor 95 in makeSky are written for a side of 96, so a new size means going through them too.
constexpr int kSize = 96;

using effects::within;
double clampUnit(double v) { return std::max(std::min(v, 1.0), 0.0); }

std::vector<float> makeSky() {
    std::vector<float> sky(static_cast<std::size_t>(kSize) * kSize * 3);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            // The base climbs from 0.08 at the left edge to 0.53 at the right. The wave adds up to
            // 0.08 either way and fades with the distance from row 48. The blob peaks at 0.42 in
            // (72, 24), where red comes to about 0.86.
            const double g = std::exp(-std::pow((y - 48) / 18.0, 2.0));
            const double q = std::pow((y - 24) * 0.125, 2.0);
            const double base = 0.45 * x / 95.0 + 0.08;
            const double wave = std::sin(0.17 * x) * 0.08 * g;
            const double blob = 0.42 * std::exp(-(std::pow((x - 72) / 10.0, 2.0) + q));
            float* p = &sky[(static_cast<std::size_t>(y) * kSize + static_cast<std::size_t>(x)) * 3];
            // The differing channel factors keep the sky from being neutral. With a grey sky,
            // checkGreyView could not tell a mask from the image itself.
            p[0] = static_cast<float>(clampUnit(base + wave + 1.05 * blob));
            p[1] = static_cast<float>(clampUnit(0.92 * base + wave + blob));
            p[2] = static_cast<float>(clampUnit(1.08 * base + wave + 0.9 * blob));
        }
    }
    for (int y = 46; y <= 50; ++y) {
        for (int x = 46; x <= 50; ++x) {
            // The star replaces the sky under its 5 × 5 patch rather than adding to it: 1.0 at
            // (48, 48), 0.52 two pixels along an axis, about 0.32 in the corners.
            const auto v = static_cast<float>(clampUnit(1.0 - 0.24 * std::hypot(x - 48, y - 48)));
            float* p = &sky[(static_cast<std::size_t>(y) * kSize + static_cast<std::size_t>(x)) * 3];
            p[0] = p[1] = p[2] = v;
        }
    }
    return sky;
}

std::vector<float> whole(const std::vector<float>& image, int width, int height, const Settings& s,
                         Diagnostics* d) {
    return ProcessRows(image.data(), width, height, 0, height, s, d, runtime::CancellationToken{});
}

// Index of a pixel's red sample; green and blue follow it. For (56, 48) it is (48 × 96 + 56) × 3 =
// 13992.
std::size_t red(int x, int y) { return (static_cast<std::size_t>(y) * kSize + static_cast<std::size_t>(x)) * 3; }

// |a − input| ≤ |b − input| + 1e-6, the differences in single precision.
bool noLargerChange(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& input,
                    std::size_t i) {
    // A NaN in either result makes the comparison false, so the caller reports a failure.
    return std::fabs(a[i] - input[i]) <= std::fabs(b[i] - input[i]) + 1e-6;
}

using Failures = std::vector<std::string>;

// With both strengths at zero the engine has to hand back its input, which lets checkIdentity and
// checkMultiWorker compare against the source without stored reference pixels.
Settings flatSettings() {
    Settings flat = DefaultSettings();
    flat.enhancementStrength = 0;
    flat.localContrast = 0;
    return flat;
}

void checkIdentity(const std::vector<float>& sky, Failures& failures) {
    const std::vector<float> identity = whole(sky, kSize, kSize, flatSettings(), nullptr);
    for (std::size_t i = 0; i < sky.size(); ++i) {
        if (!within(identity[i], sky[i], 1e-6)) {
            failures.emplace_back("Zero enhancement and local contrast are not an identity.");
            return;
        }
    }
}

// The default result: in gamut, masks in range, the star found.
void checkDefaultResult(const std::vector<float>& E, const Diagnostics& d, Failures& failures) {
    for (const float v : E) {
        // NaN answers false to both range comparisons, so isfinite is what catches it. One bad
        // sample is enough, and the break keeps the report to one message.
        if (!std::isfinite(v) || v < 0.0f || v > 1.0f) {
            failures.emplace_back("The result contains a non-finite or out-of-gamut value.");
            break;
        }
    }
    const auto unitRange = [](double v) { return v >= 0.0 && v <= 1.0; };
    if (!unitRange(d.maximumStructureMask) || !unitRange(d.maximumStarMask)) {
        failures.emplace_back("A diagnostic mask escaped the normalized range.");
    }
    // Written as a negated >= so that a NaN mask counts as a failure too.
    if (!(d.maximumStarMask >= 0.25)) failures.emplace_back("The synthetic bright star was not detected.");
}

// Answers the workers a larger image used (1 on a single-thread machine).
std::uint64_t checkMultiWorker(Failures& failures) {
    // A single hardware thread cannot show two workers, so the check is left out there instead of
    // failing.
    if (runtime::hardwareThreads() <= 1) return 1;
    constexpr int kW = 320;
    constexpr int kH = 240;
    std::vector<float> ramp(static_cast<std::size_t>(kW) * kH * 3);
    for (std::size_t k = 0; k < static_cast<std::size_t>(kW) * kH; ++k) {
        // 37 and 1021 share no factor, so the values step through all of 0/1020 to 1020/1020
        // before repeating, with large jumps between neighbours: k = 27 gives 999/1020, k = 28
        // gives 15/1020. Rows written to the wrong place would therefore show up.
        const float v = static_cast<float>((37 * k) % 1021) / 1020.0f;
        ramp[3 * k] = v;
        ramp[3 * k + 1] = 0.94f * v;
        ramp[3 * k + 2] = 0.88f * v;
    }
    Diagnostics many;
    const std::vector<float> out = whole(ramp, kW, kH, flatSettings(), &many);
    if (many.workerCount < 2) failures.emplace_back("The multi-worker path did not use more than one CPU worker.");
    // The output is compared with the input, not with a second run. This happens even if the
    // worker count was too low, so both messages can appear.
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        if (!within(out[i], ramp[i], 1e-6)) {
            failures.emplace_back("The multi-worker identity transform is not deterministic.");
            break;
        }
    }
    return many.workerCount;
}

void checkProtection(const std::vector<float>& sky, const std::vector<float>& E, Failures& failures) {
    // E was made with the default star protection, so U differs from it in that one setting, and
    // any difference in change comes from the protection.
    Settings unprotected = DefaultSettings();
    unprotected.starProtection = 0;
    const std::vector<float> U = whole(sky, kSize, kSize, unprotected, nullptr);
    if (!noLargerChange(E, U, sky, red(48, 48))) {
        failures.emplace_back("Star protection increased the change at the synthetic star core.");
    }
    Settings starView = DefaultSettings();
    starView.debugView = DebugView::starMask;
    const std::vector<float> M = whole(sky, kSize, kSize, starView, nullptr);
    // (56, 48) lies six columns outside the star's patch, which ends at column 50. The mask can
    // reach 0.08 there only by spreading beyond the star's own pixels.
    if (!(M[red(56, 48)] >= 0.08f)) {
        failures.emplace_back("The synthetic large-star halo was not included in the protection mask.");
    }
    if (!noLargerChange(E, U, sky, red(56, 48))) {
        failures.emplace_back("Star protection increased the change in the synthetic star halo.");
    }
    if (!(M[red(72, 24)] >= 0.1f)) {
        failures.emplace_back("The synthetic bright nebula was not included in bright-region protection.");
    }
}

// A band padded by the halo rows answers the rows of a full-frame pass.
void checkHaloBands(const std::vector<float>& sky, Failures& failures) {
    Settings S = DefaultSettings();
    S.structureScale = 50;
    // The 2 taken off here returns through 34 and 62, which lie two rows outside the output rows
    // 36 to 59. The band thus has exactly HaloRows(S) rows on each side: with 20, h is 18 and the
    // band covers rows 16 to 79. From 36 rows upward the limits turn it into the whole sky.
    const int h = HaloRows(S) - 2;
    const int first = std::max(0, 34 - h);
    const int last = std::min(kSize, 62 + h);
    const std::size_t row = static_cast<std::size_t>(kSize) * 3;
    const std::vector<float> band(sky.begin() + static_cast<std::ptrdiff_t>(first * row),
                                  sky.begin() + static_cast<std::ptrdiff_t>(last * row));
    const std::vector<float> full = ProcessRows(sky.data(), kSize, kSize, 36, 24, S, nullptr, {});
    // The output top is counted from the start of the band, hence 36 - first; the full pass uses
    // 36 for the same image row.
    const std::vector<float> banded = ProcessRows(band.data(), kSize, last - first, 36 - first, 24, S, nullptr, {});
    for (std::size_t i = 0; i < full.size(); ++i) {
        if (!within(banded[i], full[i], 2e-5)) {
            failures.emplace_back("Halo processing does not match the same rows from a full-frame pass.");
            return;
        }
    }
}

void checkGreyView(const std::vector<float>& sky, Failures& failures) {
    Settings maskView = DefaultSettings();
    maskView.debugView = DebugView::structureMask;
    const std::vector<float> grey = whole(sky, kSize, kSize, maskView, nullptr);
    for (std::size_t i = 0; i < grey.size(); i += 3) {
        if (!within(grey[i], grey[i + 1], 1e-7) || !within(grey[i + 1], grey[i + 2], 1e-7)) {
            failures.emplace_back("The structure-mask debug view is not neutral grayscale.");
            return;
        }
    }
}

}  // namespace

bool SelfTest(std::string& report) {
    Failures failures;
    const std::vector<float> sky = makeSky();
    checkIdentity(sky, failures);
    Diagnostics d;
    // This one default run serves both checkDefaultResult and checkProtection. The checks add to
    // one list and do not stop each other, so a single report can name several failures.
    const std::vector<float> E = whole(sky, kSize, kSize, DefaultSettings(), &d);
    checkDefaultResult(E, d, failures);
    const std::uint64_t workers = checkMultiWorker(failures);
    checkProtection(sky, E, failures);
    checkHaloBands(sky, failures);
    checkGreyView(sky, failures);

    report.clear();
    for (const std::string& f : failures) report += "FAIL: " + f + "\n";
    if (!failures.empty()) return false;
    report = "PASS: identity, multi-worker processing (" + std::to_string(workers) +
             " workers), gamut, normalized masks, expanded star/halo and bright-region protection, halo chunk "
             "equivalence and debug-view checks.\n";
    return true;
}

}  // namespace velmora::milkyway
