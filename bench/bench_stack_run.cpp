// The whole stacking run as the stack job calls it (Lights only, already
// calibrated, sigma clipping, all threads): 8 Lights of 6000x4000 mono with
// stars of FWHM 3 px, a sky gradient and noise, 60 hot pixels each, shifts up
// to 40 px and rotations up to 1.5 degrees, and a satellite trail across
// Light 4; from the Lights to the integrated image.
//
// Counters of the timed run: the peak resident memory of the process while
// the run ran, in MiB (the high-water mark is reset just before it, and the
// run receives the benchmark's Lights by move, so it counts the run's input
// once and nothing the benchmark keeps for itself), the CPU seconds of all
// threads, and the wall and CPU seconds and the peak resident memory of each
// stage. Counters of one extra, untimed run that also
// averages the registered, normalized Lights plainly (what the stack would be
// without rejection): the stack's sky noise and the plain mean's, in ADU, and
// their ratio; the trail's and the hot pixels' median residue in the stack, in
// units of the stack's sky noise (the plain mean's trail residue beside it),
// and the hot pixels left standing out by more than 5 sigma; what registration
// made of the Lights: the true stars in the reference's analysis catalog
// (within 1.5 px of a generated star) and its size, the Lights registered and
// those flagged for the wide-field stage, and the largest distance over the
// frame corners between each Light's affine and the generated truth (median
// and worst over the Lights).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "fixtures/float_field.h"
#include "fixtures/random.h"
#include "stacking/frame_analysis.h"
#include "stacking/normalization.h"
#include "stacking/phase_correlation.h"
#include "stacking/stacking_engine.h"
#include "resident_memory.h"

namespace {

constexpr std::size_t kLights = 8;
constexpr std::size_t kTrailLight = 3;
constexpr double kAdu = 1.0 / 65535.0;

// The two scenes: the full-size one and a small one of the same density.
struct SceneSize {
    std::uint64_t width;
    std::uint64_t height;
    std::uint64_t stars;  // over the frame and a 100 px margin around it
};
constexpr SceneSize kFull{6000, 4000, 1800};
constexpr SceneSize kSmall{1600, 1200, 175};

using velmora::imaging::CalibrationFrame;
using velmora::imaging::ImageBuffer;

// Frame pixel p shows reference point R(angle) p + (tx, ty).
struct Placement {
    double angle = 0.0;  // radians
    double tx = 0.0;
    double ty = 0.0;

    std::array<double, 2> toReference(double x, double y) const {
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        return {c * x - s * y + tx, s * x + c * y + ty};
    }
    std::array<double, 2> toFrame(double x, double y) const {
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        const double u = x - tx;
        const double v = y - ty;
        return {c * u + s * v, -s * u + c * v};
    }
};

struct Scene {
    std::vector<CalibrationFrame> lights;
    std::vector<Placement> placements;
    std::vector<std::vector<std::array<double, 2>>> hotPixels;  // frame coordinates, per Light
    std::array<double, 4> trail{};                              // x0, y0, x1, y1 in the trail Light
    std::vector<velmora::fixtures::FieldStar> stars;            // reference coordinates
    velmora::stacking::AnalysisCatalog referenceCatalog;        // of Light 1, before the run
    std::size_t falseSeeds = 0;  // Lights whose strongest correlation peak is false
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

double skyAdu(double referenceX, double referenceY, double width, double height) {
    return 1200.0 * (0.9 + 0.2 * referenceX / width) + 40.0 * referenceY / height;
}

// The settings the stack job writes for a sigma-clipped stack.
velmora::stacking::Settings jobSettings() {
    velmora::stacking::Settings s;
    s.maxAnalysisStars = 1000;
    s.sigmaLow = 3.0;
    s.sigmaHigh = 3.0;
    s.integrationMethod = 1;
    s.qualityKeepPercent = 100;
    s.qualityWeighting = true;
    s.lightsCalibrated = true;
    return s;
}

Scene makeScene(const SceneSize& size) {
    const std::uint64_t width = size.width;
    const std::uint64_t height = size.height;
    const auto w = static_cast<double>(width);
    const auto h = static_cast<double>(height);
    Scene s;
    s.width = width;
    s.height = height;
    // Stars over a margin around the reference, so rotated Lights are full to their edges.
    std::vector<velmora::fixtures::FieldStar> stars = velmora::fixtures::scatterStars(
        size.stars, width + 200, height + 200, 0.0, 12.0, 3.0, 30.0 * kAdu, 40000.0 * kAdu, 7);
    for (auto& star : stars) {
        star.x -= 100.0;
        star.y -= 100.0;
    }
    s.stars = stars;
    velmora::fixtures::Random random(99);
    for (std::size_t k = 0; k < kLights; ++k) {
        Placement placement;
        if (k > 0) {
            placement.angle = (random.uniform() * 3.0 - 1.5) * std::numbers::pi / 180.0;
            placement.tx = random.uniform() * 80.0 - 40.0;
            placement.ty = random.uniform() * 80.0 - 40.0;
        }
        std::vector<velmora::fixtures::FieldStar> seen;
        for (const auto& star : stars) {
            const auto [x, y] = placement.toFrame(star.x, star.y);
            if (x < -10.0 || y < -10.0 || x > w + 10.0 || y > h + 10.0) continue;
            velmora::fixtures::FieldStar moved = star;
            moved.x = x;
            moved.y = y;
            seen.push_back(moved);
        }
        velmora::fixtures::FloatFieldOptions options;
        options.width = width;
        options.height = height;
        options.sky = 0.0;
        options.noiseSigma = 38.0 * kAdu;
        options.seed = 1000 + k;
        ImageBuffer image = velmora::fixtures::renderFloatField(options, seen);

        // The trail: a satellite of 3000 ADU and 1.2 px sigma across the frame.
        const std::array<double, 4> trail{0.0, 0.2 * h, w, 0.75 * h};
        const double length = std::hypot(trail[2] - trail[0], trail[3] - trail[1]);
        const double nx = -(trail[3] - trail[1]) / length;
        const double ny = (trail[2] - trail[0]) / length;
        for (std::uint64_t y = 0; y < height; ++y) {
            for (std::uint64_t x = 0; x < width; ++x) {
                const auto [rx, ry] = placement.toReference(static_cast<double>(x), static_cast<double>(y));
                double adu = skyAdu(rx, ry, w, h);
                if (k == kTrailLight) {
                    const double d = (static_cast<double>(x) - trail[0]) * nx + (static_cast<double>(y) - trail[1]) * ny;
                    if (std::abs(d) < 6.0) adu += 3000.0 * std::exp(-0.5 * d * d / 1.44);
                }
                float& v = image.pixels[y * width + x];
                v = static_cast<float>(std::clamp(std::round(static_cast<double>(v) / kAdu + adu), 0.0, 65535.0) * kAdu);
            }
        }
        std::vector<std::array<double, 2>> hot;
        for (int n = 0; n < 60; ++n) {
            const std::uint64_t x = 20 + random.below(width - 40);
            const std::uint64_t y = 20 + random.below(height - 40);
            image.pixels[y * width + x] = static_cast<float>((20000.0 + 45535.0 * random.uniform()) * kAdu);
            hot.push_back({static_cast<double>(x), static_cast<double>(y)});
        }
        if (k == kTrailLight) s.trail = trail;
        s.lights.push_back({std::move(image), 0, 120.0});
        s.placements.push_back(placement);
        s.hotPixels.push_back(std::move(hot));
    }
    s.referenceCatalog = velmora::stacking::analyzeFrame(s.lights[0].image, jobSettings(), 0);
    // The strongest peak of the phase correlation against the reference,
    // more than a lattice cell off the true shift at the frame's centre.
    for (std::size_t k = 1; k < kLights; ++k) {
        const auto [dx, dy] = velmora::stacking::phaseCorrelate(s.lights[0].image, s.lights[k].image, 512.0);
        const auto centre = s.placements[k].toReference(0.5 * w, 0.5 * h);
        if (std::abs(centre[0] - 0.5 * w - dx) > 16.0 || std::abs(centre[1] - 0.5 * h - dy) > 16.0) ++s.falseSeeds;
    }
    return s;
}

// Not const: the timed run takes the Lights over.
Scene& scene(bool small) {
    if (small) {
        static Scene made = makeScene(kSmall);
        return made;
    }
    static Scene made = makeScene(kFull);
    return made;
}

velmora::stacking::Result runStack(std::vector<CalibrationFrame> lights, const velmora::stacking::PersistArtifact& persist,
                                   const velmora::stacking::ProgressCallback& progress = {}) {
    return velmora::stacking::StackingEngine::run(std::move(lights), {}, {}, {}, jobSettings(), progress, persist, {}, {},
                                                  {}, {}, {}, {}, {});
}

// Seconds spent in each stage: the time up to a report counts for the stage it
// names. The canvas and the resampled Lights report under "Register" too, so
// they are told apart from the registration by their messages.
// CPU seconds of the whole process (every thread) so far: on a shared machine
// they say more than the wall time.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct StageClock {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    double lastCpu = processCpuSeconds();
    std::map<std::string, double> seconds;
    std::map<std::string, double> cpuSeconds;
    std::map<std::string, double> peakMiB;  // resident peak while the stage ran

    void start() {
        last = std::chrono::steady_clock::now();
        lastCpu = processCpuSeconds();
        velmora::bench::resetResidentPeak();
    }

    velmora::stacking::ProgressCallback callback() {
        return [this](int, const std::string& stage, const std::string& message) {
            const auto now = std::chrono::steady_clock::now();
            const double cpu = processCpuSeconds();
            const bool resampling = message.starts_with("Union canvas") || message.starts_with("Materialized");
            const std::string name = resampling ? "Materialize" : stage;
            seconds[name] += std::chrono::duration<double>(now - last).count();
            cpuSeconds[name] += cpu - lastCpu;
            peakMiB[name] = std::max(peakMiB[name], velmora::bench::residentPeakMiB());
            velmora::bench::resetResidentPeak();
            last = now;
            lastCpu = cpu;
        };
    }
};

float sampleAt(const ImageBuffer& image, double x, double y) {
    const auto ix = static_cast<std::int64_t>(std::lround(x));
    const auto iy = static_cast<std::int64_t>(std::lround(y));
    if (ix < 0 || iy < 0 || ix >= static_cast<std::int64_t>(image.width) || iy >= static_cast<std::int64_t>(image.height)) {
        return std::nanf("");
    }
    return image.pixels[static_cast<std::size_t>(iy) * image.width + static_cast<std::size_t>(ix)];
}

double median(std::vector<double> values) {
    std::erase_if(values, [](double v) { return !std::isfinite(v); });
    if (values.empty()) return std::nan("");
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Per-pixel noise from neighbouring differences over the central half, robust
// to the gradient and to stars; in ADU.
double skyNoiseAdu(const ImageBuffer& image) {
    std::vector<double> differences;
    for (std::uint64_t y = image.height / 4; y < 3 * image.height / 4; y += 3) {
        for (std::uint64_t x = image.width / 4; x < 3 * image.width / 4; x += 3) {
            const std::size_t i = y * image.width + x;
            differences.push_back(std::abs(static_cast<double>(image.pixels[i + 1]) - image.pixels[i]));
        }
    }
    return 1.4826 * median(differences) / std::numbers::sqrt2 / kAdu;
}

// Median excess along the trail over the sky 15 px to either side, in ADU.
double trailResidueAdu(const ImageBuffer& image, const Placement& placement, const std::array<double, 4>& trail,
                       double originX, double originY) {
    std::vector<double> excess;
    const double length = std::hypot(trail[2] - trail[0], trail[3] - trail[1]);
    const double nx = -(trail[3] - trail[1]) / length;
    const double ny = (trail[2] - trail[0]) / length;
    for (double t = 0.05; t < 0.95; t += 0.0005) {
        const double fx = trail[0] + t * (trail[2] - trail[0]);
        const double fy = trail[1] + t * (trail[3] - trail[1]);
        const auto on = placement.toReference(fx, fy);
        const auto left = placement.toReference(fx + 15.0 * nx, fy + 15.0 * ny);
        const auto right = placement.toReference(fx - 15.0 * nx, fy - 15.0 * ny);
        const double sky = 0.5 * (sampleAt(image, left[0] + originX, left[1] + originY) +
                                  sampleAt(image, right[0] + originX, right[1] + originY));
        excess.push_back(sampleAt(image, on[0] + originX, on[1] + originY) - sky);
    }
    return median(excess) / kAdu;
}

// The hot pixels inside the region every Light covers, in the stack: the
// median excess over their ring at 3 px, in ADU, and how many stand out by
// more than `outlier` ADU. Hot pixels on a star are left out: the star's own
// profile would count as residue.
struct HotResidue {
    double medianAdu = 0.0;
    std::size_t outliers = 0;
};

HotResidue hotPixelResidue(const ImageBuffer& image, const Scene& s, double originX, double originY, double outlier) {
    std::vector<double> excess;
    HotResidue residue;
    for (std::size_t k = 0; k < s.hotPixels.size(); ++k) {
        for (const auto& hot : s.hotPixels[k]) {
            const auto [rx, ry] = s.placements[k].toReference(hot[0], hot[1]);
            if (rx < 250.0 || ry < 250.0 || rx > static_cast<double>(s.width) - 250.0 ||
                ry > static_cast<double>(s.height) - 250.0) {
                continue;
            }
            const bool onStar = std::any_of(s.stars.begin(), s.stars.end(), [&](const auto& star) {
                return std::hypot(star.x - rx, star.y - ry) < 8.0;
            });
            if (onStar) continue;
            std::vector<double> ring;
            for (const auto& [ox, oy] : std::array<std::array<double, 2>, 8>{
                     {{3, 0}, {-3, 0}, {0, 3}, {0, -3}, {3, 3}, {-3, 3}, {3, -3}, {-3, -3}}}) {
                ring.push_back(sampleAt(image, rx + originX + ox, ry + originY + oy));
            }
            const double value = sampleAt(image, rx + originX, ry + originY) - median(ring);
            if (!std::isfinite(value)) continue;
            excess.push_back(value / kAdu);
            if (value / kAdu > outlier) ++residue.outliers;
        }
    }
    residue.medianAdu = median(excess);
    return residue;
}

struct Quality {
    double stackNoise = 0.0;
    double meanNoise = 0.0;
    double trailSigmas = 0.0;
    double meanTrailSigmas = 0.0;
    double hotSigmas = 0.0;
    std::size_t hotOutliers = 0;  // beyond 5 sigma of the stack
    std::size_t edgeDistorted = 0;  // Lights registration flagged for the wide-field stage
    double maxResidual = 0.0;       // the largest registration residual of any Light, px
    std::size_t registered = 0;     // Lights with a valid registration, the reference too
    double medianCornerError = 0.0;  // px, over the registered Lights other than the reference
    double worstCornerError = 0.0;
    std::string error;
};

// Largest distance over the frame corners between the record's affine and the truth.
double cornerError(const velmora::stacking::Registration& r, const Placement& truth, const Scene& s) {
    double worst = 0.0;
    const auto w = static_cast<double>(s.width);
    const auto h = static_cast<double>(s.height);
    for (const auto& [x, y] : std::array<std::array<double, 2>, 4>{{{0.0, 0.0}, {w, 0.0}, {0.0, h}, {w, h}}}) {
        const auto t = truth.toReference(x, y);
        worst = std::max(worst, std::hypot(r.a * x + r.b * y + r.dx - t[0], r.c * x + r.d * y + r.dy - t[1]));
    }
    return worst;
}

// Entries within 1.5 px of a generated star.
std::size_t trueStars(const std::vector<velmora::stardetection::StarRecord>& entries,
                      const std::vector<velmora::fixtures::FieldStar>& truth) {
    std::size_t matched = 0;
    for (const auto& e : entries) {
        const bool found = std::any_of(truth.begin(), truth.end(), [&](const velmora::fixtures::FieldStar& t) {
            return std::hypot(e.x - t.x, e.y - t.y) <= 1.5;
        });
        matched += found ? 1 : 0;
    }
    return matched;
}

// One untimed run that also sums the normalized registered Lights for a plain mean.
Quality measureQuality(bool small) {
        Quality q;
        std::vector<double> sum;
        std::vector<std::uint32_t> count;
        ImageBuffer plain;
        double originX = 0.0;
        double originY = 0.0;
        const velmora::stacking::PersistArtifact persist = [&](const std::string& kind, std::size_t,
                                                               const ImageBuffer& image, std::string&) {
            if (kind != "Normalized") return true;
            if (sum.empty()) {
                sum.assign(image.pixels.size(), 0.0);
                count.assign(image.pixels.size(), 0);
                plain.width = image.width;
                plain.height = image.height;
                plain.channels = 1;
                originX = velmora::stacking::metadataDouble(image, "VLCANVX", 0.0);
                originY = velmora::stacking::metadataDouble(image, "VLCANVY", 0.0);
            }
            for (std::size_t i = 0; i < image.pixels.size() && i < sum.size(); ++i) {
                if (std::isfinite(image.pixels[i])) {
                    sum[i] += image.pixels[i];
                    ++count[i];
                }
            }
            return true;
        };
        const velmora::stacking::Result result = runStack(scene(small).lights, persist);
        if (!result.error.empty() || !result.integrated.isValid() || sum.empty()) {
            q.error = result.error.empty() ? "no stack" : result.error;
            return q;
        }
        velmora::imaging::resizeForOverwrite(plain.pixels, sum.size());
        for (std::size_t i = 0; i < sum.size(); ++i) {
            plain.pixels[i] = count[i] == 0 ? std::nanf("") : static_cast<float>(sum[i] / count[i]);
        }
        const Scene& s = scene(small);
        q.stackNoise = skyNoiseAdu(result.integrated);
        q.meanNoise = skyNoiseAdu(plain);
        q.trailSigmas = trailResidueAdu(result.integrated, s.placements[kTrailLight], s.trail, originX, originY) /
                        q.stackNoise;
        q.meanTrailSigmas =
            trailResidueAdu(plain, s.placements[kTrailLight], s.trail, originX, originY) / q.meanNoise;
        const HotResidue hot = hotPixelResidue(result.integrated, s, originX, originY, 5.0 * q.stackNoise);
        q.hotSigmas = hot.medianAdu / q.stackNoise;
        q.hotOutliers = hot.outliers;
        std::vector<double> corners;
        for (std::size_t k = 0; k < result.registrations.size(); ++k) {
            const velmora::stacking::Registration& r = result.registrations[k];
            if (r.edgeDistortion) ++q.edgeDistorted;
            q.maxResidual = std::max(q.maxResidual, r.maxResidual);
            if (!r.valid) continue;
            ++q.registered;
            if (k > 0 && k < s.placements.size()) corners.push_back(cornerError(r, s.placements[k], s));
        }
        if (!corners.empty()) {
            q.worstCornerError = *std::max_element(corners.begin(), corners.end());
            q.medianCornerError = median(corners);
        }
        return q;
}

const Quality& quality(bool small) {
    if (small) {
        static const Quality measured = measureQuality(true);
        return measured;
    }
    static const Quality measured = measureQuality(false);
    return measured;
}

// Argument: 1 for the small scene.
void BM_StackRun(benchmark::State& state) {
    const bool small = state.range(0) != 0;
    Scene& s = scene(small);
    // Measured first: it needs a copy of the Lights, which the timed run takes.
    const Quality& q = quality(small);
    std::string error;
    StageClock clock;
    bool peakReset = false;
    for (auto _ : state) {
        state.PauseTiming();
        if (s.lights.empty()) {
            state.SkipWithError("the Lights are handed over once: run one iteration");
            state.ResumeTiming();
            break;
        }
        std::vector<CalibrationFrame> lights = std::move(s.lights);
        s.lights.clear();
        peakReset = velmora::bench::resetResidentPeak();
        clock.start();
        const double cpuBefore = clock.lastCpu;
        state.ResumeTiming();
        velmora::stacking::Result result = runStack(std::move(lights), {}, clock.callback());
        state.PauseTiming();
        state.counters["cpu_s"] = processCpuSeconds() - cpuBefore;
        state.ResumeTiming();
        if (!result.error.empty()) error = result.error;
        benchmark::DoNotOptimize(result.integrated.pixels.data());
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The stage clock restarts the high-water mark at every report, so the
    // run's peak is the largest of the stages' and the time after the last.
    double peak = velmora::bench::residentPeakMiB();
    for (const auto& [stage, mib] : clock.peakMiB) peak = std::max(peak, mib);
    state.counters["peak_MiB"] = peak;
    state.counters["peak_of_run_only"] = peakReset ? 1.0 : 0.0;  // 0: the whole program's peak
    for (const auto& [stage, seconds] : clock.seconds) state.counters[stage + "_s"] = seconds;
    for (const auto& [stage, seconds] : clock.cpuSeconds) state.counters[stage + "_cpu"] = seconds;
    for (const auto& [stage, mib] : clock.peakMiB) state.counters[stage + "_peak_MiB"] = mib;
    if (!q.error.empty()) {
        state.SkipWithError(q.error.c_str());
        return;
    }
    state.counters["stack_noise_ADU"] = q.stackNoise;
    state.counters["mean_noise_ADU"] = q.meanNoise;
    state.counters["noise_ratio"] = q.stackNoise / q.meanNoise;
    state.counters["trail_sigma"] = q.trailSigmas;
    state.counters["mean_trail_sigma"] = q.meanTrailSigmas;
    state.counters["hot_sigma"] = q.hotSigmas;
    state.counters["hot_over_5sigma"] = static_cast<double>(q.hotOutliers);
    state.counters["edge_distorted_lights"] = static_cast<double>(q.edgeDistorted);
    state.counters["max_residual_px"] = q.maxResidual;
    state.counters["lights_registered"] = static_cast<double>(q.registered);
    state.counters["corner_error_median_px"] = q.medianCornerError;
    state.counters["corner_error_worst_px"] = q.worstCornerError;
    state.counters["catalog"] = static_cast<double>(s.referenceCatalog.stars.size());
    state.counters["catalog_true"] = static_cast<double>(trueStars(s.referenceCatalog.stars, s.stars));
    state.counters["false_seeds"] = static_cast<double>(s.falseSeeds);
}
BENCHMARK(BM_StackRun)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
