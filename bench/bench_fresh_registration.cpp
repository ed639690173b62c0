// Fresh registration of the stacking run, stopped after registration: 8 mono
// Lights of 6000 x 4000 (sky gradient, noise, hot pixels, a satellite trail,
// a few hundred detectable stars of FWHM 3.2 px), Lights 2..8 shifted by up
// to 40 px and rotated by up to 1.5 degrees against Light 1. Counters: the
// RMS and the largest error of the registered map at the four frame corners
// against the known transforms, over every accepted Light, in pixels (the
// stored grid or warp field included), the accepted count and the mean match
// count, with the same corner error of the affine alone beside it. Arg 1
// bends every Light by radial lens distortion (r -> r (1 + k r^2), r in
// half-diagonals about the frame centre) that leaves the best affine a few
// tenths of a pixel off at the corners, where a distortion grid must help;
// arg 0 is undistorted, where a grid must not add error. The wall time covers
// star analysis and every solve.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fixtures/float_field.h"
#include "fixtures/random.h"
#include "fixtures/star_catalog.h"
#include "registration/warp_field.h"
#include "stacking/residual_grid.h"
#include "stacking/stacking_engine.h"

namespace {

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;
constexpr std::size_t kLights = 8;
constexpr double kAdu = 1.0 / 65535.0;
constexpr double kPi = 3.141592653589793;

using Affine = std::array<double, 6>;  // frame -> reference, {a, b, c, d, tx, ty}
using velmora::imaging::CalibrationFrame;

// Rotation about the frame centre plus a shift.
Affine truthOf(std::size_t i) {
    if (i == 0) return {1, 0, 0, 1, 0, 0};
    const double angle = (i % 2 == 0 ? -1.0 : 1.0) * 1.5 * static_cast<double>(i) / 7.0 * kPi / 180.0;
    const double tx = 40.0 * std::sin(1.3 * static_cast<double>(i)) + 0.37 * static_cast<double>(i);
    const double ty = 40.0 * std::cos(0.9 * static_cast<double>(i)) - 0.21 * static_cast<double>(i);
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double cx = kWidth / 2.0;
    const double cy = kHeight / 2.0;
    return {c, -s, s, c, cx - c * cx + s * cy + tx, cy - s * cx - c * cy + ty};
}

constexpr double kRadialK = 0.0005;
const double kHalfDiagonal = std::hypot(static_cast<double>(kWidth), static_cast<double>(kHeight)) / 2.0;

// Where the lens puts an undistorted frame point.
std::array<double, 2> distort(double x, double y, double k) {
    const double ux = x - kWidth / 2.0;
    const double uy = y - kHeight / 2.0;
    const double f = 1.0 + k * (ux * ux + uy * uy) / (kHalfDiagonal * kHalfDiagonal);
    return {kWidth / 2.0 + f * ux, kHeight / 2.0 + f * uy};
}

// The undistorted frame point the lens put at (x, y).
std::array<double, 2> undistort(double x, double y, double k) {
    std::array<double, 2> q{x, y};
    for (int i = 0; i < 30; ++i) {
        const std::array<double, 2> d = distort(q[0], q[1], k);
        q[0] += x - d[0];
        q[1] += y - d[1];
    }
    return q;
}

CalibrationFrame renderLight(const std::vector<velmora::fixtures::FieldStar>& sky, std::size_t index, double k) {
    const Affine toFrame = velmora::fixtures::invertAffine(truthOf(index));
    std::vector<velmora::fixtures::FieldStar> stars;
    for (velmora::fixtures::FieldStar star : sky) {
        const std::array<double, 2> bent = distort(toFrame[0] * star.x + toFrame[1] * star.y + toFrame[4],
                                                   toFrame[2] * star.x + toFrame[3] * star.y + toFrame[5],
                                                   index == 0 ? 0.0 : k);
        const double x = bent[0];
        const double y = bent[1];
        if (x < 8.0 || y < 8.0 || x > kWidth - 9.0 || y > kHeight - 9.0) continue;
        star.x = x;
        star.y = y;
        stars.push_back(star);
    }
    velmora::fixtures::FloatFieldOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.sky = 0.0;
    options.noiseSigma = 38.0 * kAdu;
    options.seed = 100 + index;
    CalibrationFrame light{velmora::fixtures::renderFloatField(options, stars), 0, 120.0};
    auto& pixels = light.image.pixels;
    velmora::fixtures::Random random(200 + index);
    const double trailSlope = 0.3 + 0.05 * static_cast<double>(index);
    for (std::uint64_t y = 0; y < kHeight; ++y) {
        for (std::uint64_t x = 0; x < kWidth; ++x) {
            const double level = 1200.0 * (0.9 + 0.2 * static_cast<double>(x) / static_cast<double>(kWidth - 1));
            const double trail = std::fabs(static_cast<double>(y) - (300.0 + trailSlope * static_cast<double>(x)));
            const double glow = trail < 3.0 ? 900.0 * std::exp(-trail * trail / 2.0) : 0.0;
            float& v = pixels[static_cast<std::size_t>(y * kWidth + x)];
            v = static_cast<float>(std::clamp(std::round(static_cast<double>(v) / kAdu + level + glow), 0.0, 65535.0) *
                                   kAdu);
        }
    }
    for (int hot = 0; hot < 80; ++hot) {
        pixels[static_cast<std::size_t>(random.below(kWidth * kHeight))] =
            static_cast<float>((20000.0 + 45535.0 * random.uniform()) * kAdu);
    }
    return light;
}

// The reference is undistorted, so that each Light's grid has the whole bend to model.
std::vector<CalibrationFrame> lights(double k) {
    return [k] {
        // Four decades of brightness; the faint end is lost in the noise, as in a short sub-exposure.
        const std::vector<velmora::fixtures::FieldStar> sky =
            velmora::fixtures::scatterStars(700, kWidth, kHeight, 10.0, 14.0, 3.2, 25.0 * kAdu, 40000.0 * kAdu, 21);
        std::vector<CalibrationFrame> made;
        for (std::size_t i = 0; i < kLights; ++i) made.push_back(renderLight(sky, i, k));
        return made;
    }();
}

// The registered reference position of frame point (x, y), or false.
bool mapPoint(const velmora::stacking::Registration& r, double x, double y, double& outX, double& outY) {
    velmora::registration::WarpField field;
    if (r.transformText.rfind("WFR1;", 0) == 0) {
        return velmora::registration::parseWarpField(r.transformText, field) &&
               velmora::registration::warpPoint(field, x, y, outX, outY);
    }
    outX = r.a * x + r.b * y + r.dx;
    outY = r.c * x + r.d * y + r.dy;
    const velmora::stacking::ResidualGrid grid = velmora::stacking::parseResidualGrid(r.transformText);
    if (velmora::stacking::isResidualGridValid(grid)) {
        const auto [gx, gy] = velmora::stacking::sampleResidualGrid(grid, x, y);
        outX += gx;
        outY += gy;
    }
    return true;
}

void BM_FreshRegistration24Mp(benchmark::State& state) {
    velmora::stacking::Settings settings;
    settings.lightsCalibrated = true;
    settings.stopAfterRegistration = true;
    settings.maxShiftPx = 512.0;
    velmora::stacking::Result result;
    const double k = state.range(0) == 1 ? kRadialK : 0.0;
    const std::vector<CalibrationFrame> frames = lights(k);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<CalibrationFrame> batch = frames;
        state.ResumeTiming();
        result = velmora::stacking::StackingEngine::run(std::move(batch), {}, {}, {}, settings, {}, {}, {}, {}, {}, {},
                                                        {}, {}, {});
        benchmark::DoNotOptimize(result.error.data());
    }
    if (!result.error.empty()) state.SkipWithError(result.error.c_str());

    double squares = 0.0;
    double worst = 0.0;
    double affineSquares = 0.0;
    double affineWorst = 0.0;
    std::size_t corners = 0;
    std::size_t accepted = 0;
    double matches = 0.0;
    for (std::size_t i = 1; i < result.registrations.size(); ++i) {
        const velmora::stacking::Registration& r = result.registrations[i];
        if (!r.valid) continue;
        ++accepted;
        matches += static_cast<double>(r.matches);
        const Affine truth = truthOf(i);
        for (const auto& [x, y] : std::array<std::array<double, 2>, 4>{
                 {{0.0, 0.0}, {kWidth - 1.0, 0.0}, {0.0, kHeight - 1.0}, {kWidth - 1.0, kHeight - 1.0}}}) {
            double mx = 0.0;
            double my = 0.0;
            if (!mapPoint(r, x, y, mx, my)) continue;
            const std::array<double, 2> q = undistort(x, y, k);
            const double tx = truth[0] * q[0] + truth[1] * q[1] + truth[4];
            const double ty = truth[2] * q[0] + truth[3] * q[1] + truth[5];
            const double e = std::hypot(mx - tx, my - ty);
            squares += e * e;
            worst = std::max(worst, e);
            const double a = std::hypot(r.a * x + r.b * y + r.dx - tx, r.c * x + r.d * y + r.dy - ty);
            affineSquares += a * a;
            affineWorst = std::max(affineWorst, a);
            ++corners;
        }
        std::printf("Light %zu: matches %llu, fit RMS %.4f px, mode %s\n", i + 1,
                    static_cast<unsigned long long>(r.matches), r.rmsResidual, r.mode.c_str());
    }
    state.counters["cornerRmsPx"] = corners == 0 ? -1.0 : std::sqrt(squares / static_cast<double>(corners));
    state.counters["cornerMaxPx"] = worst;
    state.counters["affineCornerRmsPx"] = corners == 0 ? -1.0 : std::sqrt(affineSquares / static_cast<double>(corners));
    state.counters["affineCornerMaxPx"] = affineWorst;
    state.counters["accepted"] = static_cast<double>(accepted);
    state.counters["meanMatches"] = accepted == 0 ? 0.0 : matches / static_cast<double>(accepted);
}
BENCHMARK(BM_FreshRegistration24Mp)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
