#include "stacking/drizzle.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <new>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "imaging/pixel_vector.h"
#include "registration/warp_field.h"
#include "runtime/parallel.h"
#include "runtime/progress.h"
#include "stacking/drizzle_kernel.h"
#include "stacking/integration.h"
#include "stacking/light_groups.h"
#include "stacking/metadata.h"
#include "stacking/normalization.h"
#include "stacking/resampling.h"
#include "stacking/residual_grid.h"

namespace velmora::stacking {

namespace {

constexpr char kStage[] = "Drizzle";
constexpr std::uint64_t kRowGrain = 64;
constexpr std::uint64_t kSampleGrain = 262144;
constexpr std::uint64_t kLineGrain = 32;
// Whole-output passes run in rounds of this many samples (lines), asking the
// cancel between rounds: one pass over a gigabyte of accumulators takes
// seconds under load.
constexpr std::uint64_t kSamplesPerRound = std::uint64_t{1} << 22;
constexpr std::uint64_t kLinesPerRound = 256;
constexpr double kTwoTo64 = 18446744073709551616.0;

// One accepted Light and how its pixels reach the output.
struct DrizzleLightPlan {
    std::uint64_t index = 0;
    const imaging::CalibrationFrame* frame = nullptr;
    Registration registration;
    ResidualGrid grid;
    bool hasGrid = false;
    registration::WarpField warp;
    bool hasWarp = false;
    double weight = 1.0;
    std::string cfa;
    std::vector<double> rowLow;  // per input row: the output y range its drops can reach
    std::vector<double> rowHigh;
};

// Sized without writing: zeroAccumulators writes them first, on the workers.
template <typename T>
using UnwrittenVector = std::vector<T, imaging::DefaultInitAllocator<T>>;

// With two-pass rejection the model is kept per output sample over Lights,
// not over drops: a Light deposits several drops on one sample (neighbouring
// pixels, a trail's width), and a model of drops keeps the rest of an outlying
// Light's drops when it leaves one out. Each Light's drops are first summed
// in the Light's own pair of sums, then folded into the model as one value.
struct Accumulators {
    imaging::PixelVector weight;  // becomes the coverage image; the model's weight with two passes
    UnwrittenVector<double> value;  // one pass only
    UnwrittenVector<float> squaredDeviation;  // two-pass model: weighted sum of squared deviations
    UnwrittenVector<std::uint16_t> count;     // two-pass model: Lights in it
    // Two-pass model, where the budget holds them: its largest Light value and
    // that Light's weight, negated once the value is taken out (largestOf).
    UnwrittenVector<float> top;
    UnwrittenVector<float> topWeight;
    UnwrittenVector<float> lightWeight;       // two passes: the mapped Light's drops, summed
    UnwrittenVector<float> lightValue;
    float* mean = nullptr;  // the science samples hold the model's mean
};

// Everything a forward-mapping slice reads.
struct Pass {
    std::uint64_t outputWidth = 0;
    std::uint64_t outputHeight = 0;
    std::uint64_t outputChannels = 0;
    const UnionCanvas* canvas = nullptr;
    double scale = 1.0;
    double half = 0.5;  // half the drop side
    bool bayer = false;
    bool twoPass = false;
    bool rejection = false;  // the second of two passes
    std::uint64_t samples = 0;
    double sigmaLow = 3.0;
    double sigmaHigh = 3.0;
    // The model pass measures each Light's noise; the rejection pass never
    // comes closer to the model's mean than the floors made of it.
    std::vector<std::vector<double>> lightNoise;  // per plan
    std::vector<NoiseFloor> floors;               // per input channel
    Accumulators* sums = nullptr;
    std::atomic<std::uint64_t>* rejectedLow = nullptr;
    std::atomic<std::uint64_t>* rejectedHigh = nullptr;
    std::atomic<bool>* stop = nullptr;
    const CancelPredicate* cancel = nullptr;
    const ProgressCallback* progress = nullptr;
    std::uint64_t maxThreads = 0;
    int base = 0;
    int span = 0;
    runtime::ProgressCounter* rowsDone = nullptr;  // output rows of the running pass, over all plans
    int lastReported = -1;                          // guarded by rowsDone
    std::uint64_t planNumber = 0;
    std::uint64_t planCount = 0;
};

bool asked(const CancelPredicate* cancel) { return cancel != nullptr && *cancel && (*cancel)(); }

// parallelForRange over [0, count) in rounds of `round`, the cancel asked
// before each; false when it said yes (the rest is left undone).
template <typename Body>
bool parallelRounds(std::uint64_t count, std::uint64_t round, std::uint64_t grain, const CancelPredicate* cancel,
                    std::uint64_t maxThreads, const Body& body) {
    for (std::uint64_t start = 0; start < count; start += round) {
        if (asked(cancel)) return false;
        const std::uint64_t end = std::min(count, start + round);
        runtime::parallelForRange(
            end - start, grain, [&](std::uint64_t b, std::uint64_t e) { body(start + b, start + e); }, maxThreads);
    }
    return true;
}

// Zeroes every vector that holds `samples` entries (the others are left
// empty), a range per worker: a gigabyte of accumulators is first touched by
// all threads instead of one. False when the cancel stopped it.
template <typename... Vectors>
bool zeroAccumulators(std::uint64_t samples, std::uint64_t maxThreads, const CancelPredicate* cancel,
                      Vectors&... vectors) {
    return parallelRounds(
        samples, kSamplesPerRound, kSampleGrain, cancel, maxThreads, [&](std::uint64_t begin, std::uint64_t end) {
            const auto zero = [begin, end, samples](auto& v) {
                if (v.size() != samples) return;
                std::fill(v.begin() + static_cast<std::ptrdiff_t>(begin), v.begin() + static_cast<std::ptrdiff_t>(end),
                          typename std::decay_t<decltype(v)>::value_type{});
            };
            (zero(vectors), ...);
        });
}

void report(const ProgressCallback& progress, int percent, const std::string& detail) {
    if (progress) progress(percent, kStage, detail);
}

// Source point -> output point. False when the warp cannot map the point or
// the result is not finite; the caller then skips the drop.
inline bool mapThroughRegistration(const UnionCanvas& canvas, double scale, const DrizzleLightPlan& plan, double x, double y,
                            double& outX, double& outY) noexcept {
    double u = 0.0;
    double v = 0.0;
    if (plan.hasWarp) {
        if (!registration::warpPoint(plan.warp, x, y, u, v)) return false;
    } else {
        const Registration& r = plan.registration;
        double gx = 0.0;
        double gy = 0.0;
        if (plan.hasGrid) std::tie(gx, gy) = sampleResidualGrid(plan.grid, x, y);
        u = r.dx + r.a * x + r.b * y + gx;
        v = r.dy + r.c * x + r.d * y + gy;
    }
    outX = (u + canvas.originX + 0.5) * scale - 0.5;
    outY = (v + canvas.originY + 0.5) * scale - 0.5;
    return std::isfinite(outX) && std::isfinite(outY);
}

void computeRowBounds(DrizzleLightPlan& plan, const UnionCanvas& canvas, double scale, double half) {
    const std::uint64_t width = plan.frame->image.width;
    const std::uint64_t height = plan.frame->image.height;
    const std::uint64_t nodes = plan.hasWarp ? (plan.warp.mesh.enabled ? plan.warp.mesh.cols : 0) : plan.grid.columns;
    std::vector<double> columns{0.0, static_cast<double>(width - 1)};
    if (nodes > 1) {
        for (std::uint64_t k = 0; k < nodes; ++k) {
            columns.push_back(static_cast<double>(width - 1) * static_cast<double>(k) / static_cast<double>(nodes - 1));
        }
    }
    plan.rowLow.assign(static_cast<std::size_t>(height), std::numeric_limits<double>::infinity());
    plan.rowHigh.assign(static_cast<std::size_t>(height), -std::numeric_limits<double>::infinity());
    for (std::uint64_t y = 0; y < height; ++y) {
        for (double x : columns) {
            for (double dy : {-half, half}) {
                double ox = 0.0;
                double oy = 0.0;
                if (!mapThroughRegistration(canvas, scale, plan, x, static_cast<double>(y) + dy, ox, oy)) continue;
                plan.rowLow[static_cast<std::size_t>(y)] = std::min(plan.rowLow[static_cast<std::size_t>(y)], oy);
                plan.rowHigh[static_cast<std::size_t>(y)] = std::max(plan.rowHigh[static_cast<std::size_t>(y)], oy);
            }
        }
    }
}

// The plan's frame less one pixel all round, its border walked clockwise and
// mapped onto the output; points the registration cannot map are left out.
std::vector<std::pair<double, double>> footprintBorder(const DrizzleLightPlan& plan, const UnionCanvas& canvas,
                                                       double scale) {
    const double right = static_cast<double>(plan.frame->image.width) - 2.0;
    const double bottom = static_cast<double>(plan.frame->image.height) - 2.0;
    std::vector<std::pair<double, double>> border;
    if (!(right > 1.0 && bottom > 1.0)) return border;
    constexpr int kSteps = 64;
    const std::pair<double, double> corners[5] = {{1.0, 1.0}, {right, 1.0}, {right, bottom}, {1.0, bottom}, {1.0, 1.0}};
    for (int side = 0; side < 4; ++side) {
        const auto [ax, ay] = corners[side];
        const auto [bx, by] = corners[side + 1];
        for (int k = 0; k < kSteps; ++k) {
            const double t = static_cast<double>(k) / kSteps;
            double x = 0.0;
            double y = 0.0;
            if (mapThroughRegistration(canvas, scale, plan, ax + t * (bx - ax), ay + t * (by - ay), x, y)) {
                border.emplace_back(x, y);
            }
        }
    }
    return border;
}

// The output pixels whose centres lie inside every plan's footprint: the
// Light's frame less one pixel all round (a margin for the drop side and
// the output pixel), its border sampled at most 64 points a side and mapped
// through the registration. A registration keeps a row's crossing of the
// footprint one run, so each output row keeps the columns between the
// outermost crossings, intersected over the plans.
std::vector<std::uint8_t> sharedFootprint(const std::vector<DrizzleLightPlan>& plans, const UnionCanvas& canvas,
                                          double scale, std::uint64_t outputWidth, std::uint64_t outputHeight) {
    std::vector<double> first(static_cast<std::size_t>(outputHeight), 0.0);
    std::vector<double> last(static_cast<std::size_t>(outputHeight), static_cast<double>(outputWidth) - 1.0);
    for (const DrizzleLightPlan& plan : plans) {
        const std::vector<std::pair<double, double>> border = footprintBorder(plan, canvas, scale);
        for (std::uint64_t row = 0; row < outputHeight; ++row) {
            const auto y = static_cast<double>(row);
            double low = std::numeric_limits<double>::infinity();
            double high = -std::numeric_limits<double>::infinity();
            for (std::size_t k = 0; k < border.size(); ++k) {
                const auto& [x0, y0] = border[k];
                const auto& [x1, y1] = border[(k + 1) % border.size()];
                if ((y0 <= y) == (y1 <= y)) continue;
                const double x = x0 + (y - y0) * (x1 - x0) / (y1 - y0);
                low = std::min(low, x);
                high = std::max(high, x);
            }
            first[static_cast<std::size_t>(row)] = std::max(first[static_cast<std::size_t>(row)], std::ceil(low));
            last[static_cast<std::size_t>(row)] = std::min(last[static_cast<std::size_t>(row)], std::floor(high));
        }
    }
    std::vector<std::uint8_t> shared(static_cast<std::size_t>(outputWidth * outputHeight), 0);
    for (std::uint64_t row = 0; row < outputHeight; ++row) {
        const double from = first[static_cast<std::size_t>(row)];
        const double to = last[static_cast<std::size_t>(row)];
        if (!(from <= to)) continue;  // no crossing gives an empty run, as does a NaN
        const auto begin = static_cast<std::ptrdiff_t>(row * outputWidth + static_cast<std::uint64_t>(from));
        std::fill(shared.begin() + begin, shared.begin() + begin + static_cast<std::ptrdiff_t>(to - from) + 1, 1);
    }
    return shared;
}

// How a pass deposits a drop's value: into the plain weighted sums, or, with
// two passes, into the mapped Light's own sums.
enum class Deposit { average, light };

template <Deposit Mode>
inline void accumulateSample(const Pass& pass, std::uint64_t i, float x, double w) {
    if (!std::isfinite(x)) return;
    Accumulators& sums = *pass.sums;
    const std::size_t k = static_cast<std::size_t>(i);
    if constexpr (Mode == Deposit::light) {
        sums.lightWeight[k] += static_cast<float>(w);
        sums.lightValue[k] += static_cast<float>(static_cast<double>(x) * w);
    } else {
        sums.value[k] += static_cast<double>(x) * w;
        sums.weight[k] += static_cast<float>(w);
    }
}

// A Bayer output channel takes the one input channel's floor.
NoiseFloor channelFloor(const Pass& pass, std::uint64_t sample) noexcept {
    if (pass.floors.empty()) return {};
    const std::uint64_t channel = pass.bayer ? 0 : sample % pass.outputChannels;
    return channel < pass.floors.size() ? pass.floors[static_cast<std::size_t>(channel)] : NoiseFloor{};
}

// A weighted model of Light values at one sample: total weight, mean and
// weighted sum of squared deviations.
struct Model {
    double weight = 0.0;
    double mean = 0.0;
    double squares = 0.0;
};

// The model less one value of weight w (w below the model's weight).
Model without(const Model& model, double w, double value) noexcept {
    const double rest = model.weight - w;
    const double restMean = (model.weight * model.mean - w * value) / rest;
    return {rest, restMean, std::max(model.squares - w * (value - model.mean) * (value - restMean), 0.0)};
}

// -1 below the model's bounds, 1 above, 0 inside: sigma low and high times
// its spread, never closer to its mean than the floor, and `reach` times that.
int sideOf(const Pass& pass, const Model& model, NoiseFloor floor, double value, double reach = 1.0) noexcept {
    const double spread = std::max({std::sqrt(model.squares / model.weight), std::fabs(model.mean) * 1e-6, 1e-7});
    if (model.mean - reach * std::max(spread * pass.sigmaLow, floor.low) > value) return -1;
    return value > model.mean + reach * std::max(spread * pass.sigmaHigh, floor.high) ? 1 : 0;
}

// How far beyond the rest's bounds the largest value must lie to be set
// aside: only a gross outlier (a hot pixel, a bright trail) widens the
// others' spread enough to hide a second one, and setting aside values
// barely past the bounds (a star core in the best seeing, the sky's own
// tail) would bias the stack low.
constexpr double kSetAsideReach = 3.0;

// The model pass's note of the largest value.
void noteLargest(Accumulators& sums, std::size_t i, double value, double w) noexcept {
    if (sums.top.empty() || (sums.count[i] != 0 && !(value > static_cast<double>(sums.top[i])))) return;
    sums.top[i] = static_cast<float>(value);
    sums.topWeight[i] = static_cast<float>(w);
}

// The largest value of the model, and whether it is the Light's own.
struct Largest {
    Model rest;              // the model without the Light and without the largest
    bool standsOut = false;  // the largest lies far beyond the rest's bounds
    bool own = false;
    bool takenOut = false;
};

Largest largestOf(const Pass& pass, const Accumulators& sums, std::size_t i, const Model& others, double value,
                  NoiseFloor floor) noexcept {
    Largest largest;
    if (sums.top.empty()) return largest;
    const auto top = static_cast<double>(sums.top[i]);
    const auto w = static_cast<double>(sums.topWeight[i]);
    largest.own = static_cast<float>(value) == sums.top[i];
    largest.takenOut = w < 0.0;
    if (sums.count[i] < 6 || largest.own || largest.takenOut || !(others.weight - w > 0.0)) return largest;
    largest.rest = without(others, w, top);
    largest.standsOut = sideOf(pass, largest.rest, floor, top, kSetAsideReach) > 0;
    return largest;
}

// The Light is judged against the model without it, and also without the
// largest of the others where that one stands far out of the rest: a second
// outlier on the sample (a hot pixel on another Light's trail, two Lights'
// hot pixels on one spot) would otherwise widen the others' spread past
// either, and both would stay. The largest standing out is then taken out
// too, whichever Light comes first. Answers the side the Light lies on.
int judgeLight(const Pass& pass, Accumulators& sums, std::size_t i, const Model& model, double w, double value,
               std::uint64_t& high) noexcept {
    const Model others = without(model, w, value);
    const NoiseFloor floor = channelFloor(pass, i);
    const Largest largest = largestOf(pass, sums, i, others, value, floor);
    if (largest.own && largest.takenOut) return 0;  // already out
    Model kept = model;
    int side = 0;
    if (largest.standsOut) {
        side = sideOf(pass, largest.rest, floor, value);
        const double topWeight = static_cast<double>(sums.topWeight[i]);
        kept = without(model, topWeight, static_cast<double>(sums.top[i]));
        sums.topWeight[i] = static_cast<float>(-topWeight);
        --sums.count[i];
        ++high;
    } else {
        side = sideOf(pass, others, floor, value);
        if (side != 0 && largest.own) sums.topWeight[i] = static_cast<float>(-w);
    }
    if (side != 0) {
        kept = without(kept, w, value);
        --sums.count[i];
    }
    sums.mean[i] = static_cast<float>(kept.mean);
    sums.squaredDeviation[i] = static_cast<float>(kept.squares);
    sums.weight[i] = static_cast<float>(kept.weight);
    return side;
}

// Folds the Light just mapped into the model, at every sample it reached, as
// one value (the weighted mean of its drops there) of its drops' total weight.
// The model pass adds it to the weighted mean and squared deviations. The
// rejection pass compares it with the model without it (judgeLight) and,
// outside sigma low and sigma high times that model's spread, takes it out
// again, so the model's mean becomes the science and its weight the coverage.
// Samples held by fewer than 5 Lights reject nothing. The Light's sums are
// cleared for the next one.
void foldLight(Pass& pass) {
    Accumulators& sums = *pass.sums;
    const bool whole = parallelRounds(
        pass.samples, kSamplesPerRound, kSampleGrain, pass.cancel, pass.maxThreads,
        [&](std::uint64_t begin, std::uint64_t end) {
            std::uint64_t low = 0;
            std::uint64_t high = 0;
            for (std::uint64_t i = begin; i < end; ++i) {
                const float lightWeight = sums.lightWeight[i];
                if (lightWeight == 0.0F) continue;
                const double w = static_cast<double>(lightWeight);
                const double value = static_cast<double>(sums.lightValue[i]) / w;
                sums.lightWeight[i] = 0.0F;
                sums.lightValue[i] = 0.0F;
                const Model model{static_cast<double>(sums.weight[i]), static_cast<double>(sums.mean[i]),
                                  static_cast<double>(sums.squaredDeviation[i])};
                if (!pass.rejection) {
                    const double grown = model.weight + w;
                    const double delta = value - model.mean;
                    const double grownMean = model.mean + delta * w / grown;
                    sums.squaredDeviation[i] = static_cast<float>(model.squares + w * delta * (value - grownMean));
                    sums.mean[i] = static_cast<float>(grownMean);
                    sums.weight[i] = static_cast<float>(grown);
                    noteLargest(sums, static_cast<std::size_t>(i), value, w);
                    if (sums.count[i] != 65535) ++sums.count[i];
                    continue;
                }
                if (sums.count[i] < 5 || !(model.weight - w > 0.0)) continue;
                const int side = judgeLight(pass, sums, static_cast<std::size_t>(i), model, w, value, high);
                low += side < 0 ? 1 : 0;
                high += side > 0 ? 1 : 0;
            }
            if (low != 0) pass.rejectedLow->fetch_add(low, std::memory_order_relaxed);
            if (high != 0) pass.rejectedHigh->fetch_add(high, std::memory_order_relaxed);
        });
    if (!whole) pass.stop->store(true, std::memory_order_relaxed);
}

std::uint64_t cfaChannel(const std::string& pattern, std::uint64_t x, std::uint64_t y) noexcept {
    const char letter = pattern[static_cast<std::size_t>((y % 2) * 2 + (x % 2))];
    return letter == 'R' ? 0 : letter == 'B' ? 2 : 1;
}

std::string passPrefix(const Pass& pass) {
    if (!pass.twoPass) return "Forward mapping \xC2\xB7 ";
    return pass.rejection ? "Applying robust pre-map rejection \xC2\xB7 " : "Building robust rejection model \xC2\xB7 ";
}

// The mapped corners of the drops of one input row, upper (y - d) or lower
// (y + d): abscissa k is k - d when neighbouring drops share their corners
// (pixfrac 1), else x - d and x + d of pixel x at 2x and 2x + 1.
struct CornerRow {
    std::vector<double> x;
    std::vector<double> y;
    std::vector<unsigned char> mapped;
};

void mapCornerRow(const Pass& pass, const DrizzleLightPlan& plan, std::uint64_t width, bool shared, double cornerY,
                  CornerRow& row) {
    const std::size_t count = static_cast<std::size_t>(shared ? width + 1 : 2 * width);
    row.x.resize(count);
    row.y.resize(count);
    row.mapped.resize(count);
    const double d = pass.half;
    const auto cornerAt = [shared, d](std::size_t k) {
        return shared ? static_cast<double>(k) - d : static_cast<double>(k / 2) + (k % 2 == 0 ? -d : d);
    };
    if (!plan.hasWarp && !plan.hasGrid) {
        // The affine road without a branch per corner: mapThroughRegistration's
        // arithmetic in its order, so the same doubles.
        const Registration& r = plan.registration;
        const double originX = pass.canvas->originX;
        const double originY = pass.canvas->originY;
        const double scale = pass.scale;
        for (std::size_t k = 0; k < count; ++k) {
            const double cornerX = cornerAt(k);
            const double u = r.dx + r.a * cornerX + r.b * cornerY;
            const double v = r.dy + r.c * cornerX + r.d * cornerY;
            const double outX = (u + originX + 0.5) * scale - 0.5;
            const double outY = (v + originY + 0.5) * scale - 0.5;
            row.x[k] = outX;
            row.y[k] = outY;
            row.mapped[k] = std::isfinite(outX) && std::isfinite(outY) ? 1 : 0;
        }
        return;
    }
    for (std::size_t k = 0; k < count; ++k) {
        row.mapped[k] = mapThroughRegistration(*pass.canvas, pass.scale, plan, cornerAt(k), cornerY, row.x[k], row.y[k]) ? 1 : 0;
    }
}

// The output rows [r0, r1) that one slice deposits into, as the drop bounds see them.
struct OutputBand {
    std::uint64_t r0 = 0;
    double top = 0.0;     // r0 - 0.5
    double bottom = 0.0;  // r1 - 0.5
    double lastColumn = 0.0;
    double lastRow = 0.0;
};

// Spreads the pixel's samples over the output pixels the drop covers inside
// the band, each by the share of the drop's area that falls on it: by
// interval products for an axis-aligned drop, by clipping otherwise.
template <Deposit Mode>
void depositDrop(Pass& pass, const DrizzleLightPlan& plan, const float* pixel, std::uint64_t channels, std::uint64_t x,
                 std::uint64_t y, const DropPolygon& drop, const OutputBand& band) {
    const double area = polygonArea(drop);
    if (!std::isfinite(area) || !(area > 1e-15)) return;
    double minX = 0.0;
    double maxX = 0.0;
    double minY = 0.0;
    double maxY = 0.0;
    const bool box = axisAlignedBounds(drop, minX, maxX, minY, maxY);
    if (!box) {
        minX = std::min({drop.x[0], drop.x[1], drop.x[2], drop.x[3]});
        maxX = std::max({drop.x[0], drop.x[1], drop.x[2], drop.x[3]});
        minY = std::min({drop.y[0], drop.y[1], drop.y[2], drop.y[3]});
        maxY = std::max({drop.y[0], drop.y[1], drop.y[2], drop.y[3]});
    }
    if (!(maxY > band.top && minY < band.bottom)) return;
    // Pixel p spans [p - 0.5, p + 0.5], so the pixels that meet the
    // drop's inside run from floor(min - 0.5) + 1 to ceil(max + 0.5) - 1.
    // Clamped in floating point before any conversion: a far-away drop
    // gives an empty range, never an out-of-range integer.
    const double firstColumn = std::max(std::floor(minX - 0.5) + 1.0, 0.0);
    const double endColumn = std::min(std::ceil(maxX + 0.5) - 1.0, band.lastColumn);
    const double firstRow = std::max({std::floor(minY - 0.5) + 1.0, 0.0, static_cast<double>(band.r0)});
    const double endRow = std::min(std::ceil(maxY + 0.5) - 1.0, band.lastRow);
    if (!(firstColumn <= endColumn && firstRow <= endRow)) return;
    const auto px0 = static_cast<std::uint64_t>(firstColumn);
    const auto px1 = static_cast<std::uint64_t>(endColumn);
    const auto py0 = static_cast<std::uint64_t>(firstRow);
    const auto py1 = static_cast<std::uint64_t>(endRow);
    const auto deposit = [&](std::uint64_t px, std::uint64_t py, double overlap) {
        if (!(overlap > 1e-15)) return;
        const double weight = std::clamp(overlap / area, 0.0, 1.0) * plan.weight;
        const std::uint64_t base = (py * pass.outputWidth + px) * pass.outputChannels;
        if (pass.bayer) {
            accumulateSample<Mode>(pass, base + cfaChannel(plan.cfa, x, y), pixel[0], weight);
        } else {
            for (std::uint64_t c = 0; c < channels; ++c) accumulateSample<Mode>(pass, base + c, pixel[c], weight);
        }
    };
    for (std::uint64_t py = py0; py <= py1; ++py) {
        const double pyf = static_cast<double>(py);
        if (box) {
            const double rows = intervalOverlap(minY, maxY, pyf - 0.5, pyf + 0.5);
            if (!(rows > 0.0)) continue;
            for (std::uint64_t px = px0; px <= px1; ++px) {
                const double pxf = static_cast<double>(px);
                deposit(px, py, intervalOverlap(minX, maxX, pxf - 0.5, pxf + 0.5) * rows);
            }
        } else {
            const DropPolygon strip = clipPolygonToRows(drop, pyf - 0.5, pyf + 0.5);
            if (strip.count < 3) continue;
            double stripMinX = strip.x[0];
            double stripMaxX = strip.x[0];
            for (std::uint64_t k = 1; k < strip.count; ++k) {
                stripMinX = std::min(stripMinX, strip.x[k]);
                stripMaxX = std::max(stripMaxX, strip.x[k]);
            }
            const double stripFirst = std::max(std::floor(stripMinX - 0.5) + 1.0, firstColumn);
            const double stripEnd = std::min(std::ceil(stripMaxX + 0.5) - 1.0, endColumn);
            if (!(stripFirst <= stripEnd)) continue;
            for (auto px = static_cast<std::uint64_t>(stripFirst); px <= static_cast<std::uint64_t>(stripEnd); ++px) {
                const double pxf = static_cast<double>(px);
                deposit(px, py, clipStripToColumns(strip, stripMinX, stripMaxX, pxf - 0.5, pxf + 0.5));
            }
        }
    }
}

// Output rows done over all plans of the pass; the percent only rises.
void reportBandDone(Pass& pass, std::uint64_t rows) {
    if (!*pass.progress) return;
    pass.rowsDone->finish(rows, [&](std::uint64_t done, std::uint64_t totalRows) {
        const std::uint64_t span = static_cast<std::uint64_t>(pass.span);
        const std::uint64_t p = std::clamp<std::uint64_t>(span * done / std::max<std::uint64_t>(totalRows, 1), 1, span);
        const int percent = pass.base + static_cast<int>(p);
        if (percent <= pass.lastReported) return;
        pass.lastReported = percent;
        (*pass.progress)(percent, kStage,
                         passPrefix(pass) + "frame " + std::to_string(pass.planNumber) + " of " +
                             std::to_string(pass.planCount) + " \xC2\xB7 output rows " + std::to_string(done) + " of " +
                             std::to_string(totalRows));
    });
}

// Drops every finite pixel of the input rows that reach output rows [r0, r1).
template <Deposit Mode>
void forwardMap(Pass& pass, const DrizzleLightPlan& plan, const imaging::ImageBuffer& image, std::uint64_t r0,
                std::uint64_t r1) {
    if (pass.stop->load(std::memory_order_relaxed)) return;
    const std::uint64_t width = image.width;
    const std::uint64_t channels = image.channels;
    OutputBand band;
    band.r0 = r0;
    band.top = static_cast<double>(r0) - 0.5;
    band.bottom = static_cast<double>(r1) - 0.5;
    band.lastColumn = static_cast<double>(pass.outputWidth - 1);
    band.lastRow = static_cast<double>(std::min(pass.outputHeight, r1) - 1);
    const double d = pass.half;
    // At pixfrac 1 a drop's right corners are its neighbour's left ones and a
    // row's lower corners the next row's upper ones (the same doubles).
    const bool shared = d == 0.5;
    CornerRow top;
    CornerRow bottom;
    std::uint64_t bottomOf = image.height;  // the input row whose lower corners `bottom` holds
    for (std::uint64_t y = 0; y < image.height; ++y) {
        if (y % 32 == 0 && *pass.cancel && (*pass.cancel)()) {
            pass.stop->store(true, std::memory_order_relaxed);
            return;
        }
        if (!(plan.rowHigh[static_cast<std::size_t>(y)] > band.top &&
              plan.rowLow[static_cast<std::size_t>(y)] < band.bottom)) {
            continue;
        }
        const double fy = static_cast<double>(y);
        if (shared && y > 0 && bottomOf == y - 1) {
            std::swap(top, bottom);
        } else {
            mapCornerRow(pass, plan, width, shared, fy - d, top);
        }
        mapCornerRow(pass, plan, width, shared, fy + d, bottom);
        bottomOf = y;
        for (std::uint64_t x = 0; x < width; ++x) {
            const float* pixel = image.pixels.data() + (y * width + x) * channels;
            bool anyFinite = false;
            for (std::uint64_t c = 0; c < channels; ++c) anyFinite = anyFinite || std::isfinite(pixel[c]);
            if (!anyFinite) continue;
            const std::size_t left = static_cast<std::size_t>(shared ? x : 2 * x);
            const std::size_t right = left + 1;
            if (!(top.mapped[left] && top.mapped[right] && bottom.mapped[right] && bottom.mapped[left])) continue;
            DropPolygon drop;
            drop.count = 4;
            drop.x = {top.x[left], top.x[right], bottom.x[right], bottom.x[left]};
            drop.y = {top.y[left], top.y[right], bottom.y[right], bottom.y[left]};
            depositDrop<Mode>(pass, plan, pixel, channels, x, y, drop, band);
        }
    }
    reportBandDone(pass, r1 - r0);
}

// One pass over every plan; false when it stopped (cancel, or a streamed
// Light that failed, whose text goes to `error`).
bool drizzleStreamLight(Pass& pass, const std::vector<DrizzleLightPlan>& plans, const LoadFrame& load,
                        std::uint64_t inputChannels, std::string& error) {
    runtime::ProgressCounter rowsDone(plans.size() * pass.outputHeight);
    pass.rowsDone = &rowsDone;
    pass.lastReported = -1;
    pass.planCount = plans.size();
    const bool modelPass = pass.twoPass && !pass.rejection;
    if (modelPass) pass.lightNoise.assign(plans.size(), {});
    for (std::size_t p = 0; p < plans.size(); ++p) {
        if (pass.stop->load() || asked(pass.cancel)) return false;
        const DrizzleLightPlan& plan = plans[p];
        pass.planNumber = p + 1;
        imaging::CalibrationFrame loaded;
        const imaging::ImageBuffer* image = &plan.frame->image;
        if (load) {
            std::string loadError;
            if (!load(static_cast<std::size_t>(plan.index), loaded, loadError)) {
                error = loadError.empty() ? "Drizzle could not stream a source Light." : loadError;
                pass.stop->store(true);
                return false;
            }
            const imaging::ImageBuffer& got = loaded.image;
            if (!got.isValid() || got.width != plan.frame->image.width || got.height != plan.frame->image.height ||
                got.channels != inputChannels) {
                error = "A streamed Drizzle Light does not match its admitted descriptor.";
                pass.stop->store(true);
                return false;
            }
            if (pass.bayer && drizzleCfaPattern(got) != plan.cfa) {
                error = "A streamed Bayer Drizzle Light changed its CFA pattern.";
                pass.stop->store(true);
                return false;
            }
            image = &loaded.image;
        }
        runtime::parallelForRange(
            pass.outputHeight, kRowGrain,
            [&](std::uint64_t r0, std::uint64_t r1) {
                if (pass.twoPass) {
                    forwardMap<Deposit::light>(pass, plan, *image, r0, r1);
                } else {
                    forwardMap<Deposit::average>(pass, plan, *image, r0, r1);
                }
            },
            pass.maxThreads);
        if (modelPass) pass.lightNoise[p] = lightNoise(*image);
        if (pass.twoPass && !pass.stop->load()) foldLight(pass);
    }
    if (modelPass) pass.floors = noiseFloorsFrom(pass.lightNoise, pass.sigmaLow, pass.sigmaHigh);
    return !pass.stop->load() && !asked(pass.cancel);
}

// Linear fill of the holes of one line of samples (a row or a column of one
// channel), `at(k)` giving the sample index of position k.
struct LineFill {
    float* science;
    float* weight;
    double threshold;
    std::uint64_t gapLimit;
    bool adaptive;

    bool observed(std::uint64_t i) const noexcept {
        const float w = weight[i];
        return !std::signbit(w) && w > 0.0F && static_cast<double>(w) >= threshold;
    }

    template <typename At>
    void run(std::uint64_t length, const At& at, std::uint64_t& filled, std::uint64_t& blended) const {
        std::uint64_t previous = length;  // none yet
        for (std::uint64_t k = 0; k < length; ++k) {
            if (!observed(at(k))) continue;
            if (previous != length && k - previous > 1 && k - previous - 1 <= gapLimit) {
                const double left = static_cast<double>(science[at(previous)]);
                const double right = static_cast<double>(science[at(k)]);
                const double gap = static_cast<double>(k - previous);
                for (std::uint64_t g = previous + 1; g < k; ++g) {
                    const std::uint64_t i = at(g);
                    const float w = weight[i];
                    if (std::signbit(w) && std::isfinite(science[i])) continue;  // settled by the row pass
                    const double interpolation = left + (right - left) * static_cast<double>(g - previous) / gap;
                    if (adaptive && w > 0.0F && std::isfinite(science[i])) {
                        const double t = std::clamp(static_cast<double>(w) / std::max(threshold, 1e-20), 0.0, 1.0);
                        science[i] = static_cast<float>(t * static_cast<double>(science[i]) + (1.0 - t) * interpolation);
                        weight[i] = -w;
                        ++blended;
                    } else {
                        science[i] = static_cast<float>(interpolation);
                        weight[i] = -0.0F;
                        ++filled;
                    }
                }
            }
            previous = k;
        }
    }
};

// False when the cancel stopped it.
bool fillHoles(imaging::ImageBuffer& science, imaging::PixelVector& weights, bool adaptive, double scale,
               std::uint64_t maxThreads, const CancelPredicate* cancel, DrizzleGroupResult& result) {
    const std::uint64_t width = science.width;
    const std::uint64_t height = science.height;
    const std::uint64_t channels = science.channels;
    std::vector<double> thresholds(static_cast<std::size_t>(channels), 0.0);
    if (adaptive) {
        for (std::uint64_t c = 0; c < channels; ++c) {
            double sum = 0.0;
            std::uint64_t count = 0;
            for (std::uint64_t i = c; i < weights.size(); i += channels) {
                if (weights[i] > 0.0F && std::isfinite(weights[i])) {
                    sum += static_cast<double>(weights[i]);
                    ++count;
                }
            }
            thresholds[static_cast<std::size_t>(c)] = count == 0 ? 0.0 : 0.35 * sum / static_cast<double>(count);
        }
    }
    const std::uint64_t gapLimit =
        adaptive ? static_cast<std::uint64_t>(std::ceil(scale * 4.0)) + 1 : std::numeric_limits<std::uint64_t>::max();
    std::atomic<std::uint64_t> filled{0};
    std::atomic<std::uint64_t> blended{0};
    const auto lineFill = [&](std::uint64_t c) {
        return LineFill{science.pixels.data(), weights.data(), thresholds[static_cast<std::size_t>(c)], gapLimit, adaptive};
    };
    // Every line of `length` samples, sample i of line l at pixel(l, i): rows, then columns.
    const auto fillLines = [&](std::uint64_t lines, std::uint64_t length, auto pixel) {
        return parallelRounds(
            lines, kLinesPerRound, kLineGrain, cancel, maxThreads, [&](std::uint64_t begin, std::uint64_t end) {
                std::uint64_t f = 0;
                std::uint64_t b = 0;
                for (std::uint64_t line = begin; line < end; ++line) {
                    for (std::uint64_t c = 0; c < channels; ++c) {
                        lineFill(c).run(
                            length, [&](std::uint64_t i) { return pixel(line, i) * channels + c; }, f, b);
                    }
                }
                filled += f;
                blended += b;
            });
    };
    if (!fillLines(height, width, [width](std::uint64_t y, std::uint64_t x) { return y * width + x; }) ||
        !fillLines(width, height, [width](std::uint64_t x, std::uint64_t y) { return y * width + x; })) {
        return false;
    }
    const bool whole = parallelRounds(weights.size(), kSamplesPerRound, kSampleGrain, cancel, maxThreads,
                                      [&](std::uint64_t begin, std::uint64_t end) {
                                          for (std::uint64_t i = begin; i < end; ++i) {
                                              if (std::signbit(weights[i])) weights[i] = std::fabs(weights[i]);
                                          }
                                      });
    result.filledSamples = filled.load();
    result.blendedSamples = blended.load();
    return whole;
}

bool isAccepted(const Registration& registration) noexcept { return registration.valid && registration.accepted; }

DrizzleGroupResult failed(std::string message) {
    DrizzleGroupResult result;
    result.error = std::move(message);
    return result;
}

// The checks before anything is allocated; an empty text when all pass.
std::string validate(const std::vector<imaging::CalibrationFrame>& lights, const std::vector<Registration>& registrations,
                     const Settings& settings, bool streaming) {
    if (lights.empty() || registrations.size() != lights.size()) {
        return "Drizzle requires one verified registration per calibrated Light.";
    }
    const double scale = settings.drizzleScale;
    if (!std::isfinite(scale) || scale < 1.0 || scale > 3.0) return "Drizzle scale must be between 1x and 3x.";
    const double pixfrac = settings.drizzlePixfrac;
    if (!std::isfinite(pixfrac) || pixfrac < 0.1 || pixfrac > 1.0) return "Drizzle pixfrac must be between 0.1 and 1.0.";
    const std::int32_t method = settings.integrationMethod;
    if (method != kIntegrateAutomatic && method != kIntegrateAverageSigmaClip && method != kIntegrateAverage) {
        return "Scientific Drizzle currently supports weighted Average integration; rejection must be completed "
               "before forward mapping.";
    }
    const std::uint64_t channels = lights.front().image.channels;
    if (channels == 0) return "Drizzle input channel count is invalid.";
    if (settings.bayerDrizzle && (channels != 1 || drizzleCfaPattern(lights.front().image).empty())) {
        return "Bayer Drizzle requires a one-channel CFA sensor plane with RGGB, GRBG, GBRG or BGGR metadata.";
    }
    bool anyAccepted = false;
    for (std::size_t i = 0; i < lights.size(); ++i) {
        if (!isAccepted(registrations[i])) continue;
        anyAccepted = true;
        const imaging::ImageBuffer& image = lights[i].image;
        const bool usable = streaming ? image.width != 0 && image.height != 0 && image.channels == channels
                                      : image.isValid() && image.channels == channels;
        if (!usable) return "Drizzle Lights must be valid and channel-compatible.";
        if (settings.bayerDrizzle && drizzleCfaPattern(image).empty()) {
            return "Every Bayer Drizzle Light must retain a valid CFA pattern.";
        }
    }
    if (!anyAccepted) return "Drizzle has no accepted registered Light.";
    return {};
}

// The canvas named by the first Light's keys, when they name a usable one.
// Sides of 2^31 or more are refused (output pixels are indexed in 32 bits).
bool chooseCanvas(const std::vector<imaging::CalibrationFrame>& lights, const std::vector<Registration>& registrations,
                  UnionCanvas& canvas, std::string& error) {
    canvas = computeUnionCanvas(lights, registrations);
    const imaging::ImageBuffer& first = lights.front().image;
    const double width = metadataDouble(first, "VLDRZCW", 0.0);
    const double height = metadataDouble(first, "VLDRZCH", 0.0);
    const double originX = metadataDouble(first, "VLDRZCX", std::numeric_limits<double>::quiet_NaN());
    const double originY = metadataDouble(first, "VLDRZCY", std::numeric_limits<double>::quiet_NaN());
    if (!(width >= 1.0 && width <= kTwoTo64 && height >= 1.0 && height <= kTwoTo64 && std::isfinite(originX) &&
          std::isfinite(originY))) {
        return true;
    }
    if (width >= static_cast<double>(kMaxDrizzleSide) || height >= static_cast<double>(kMaxDrizzleSide)) {
        error = "Drizzle canvas keys VLDRZCW and VLDRZCH must each be below 2147483648.";
        return false;
    }
    canvas.width = static_cast<std::uint64_t>(width);
    canvas.height = static_cast<std::uint64_t>(height);
    canvas.originX = originX;
    canvas.originY = originY;
    return true;
}

std::string fixed(double value) { return formatMetadataNumber(value); }

void writePair(imaging::Metadata& metadata, std::string_view key, std::string_view alias, const std::string& value) {
    metadata[std::string(key)] = value;
    metadata[std::string(alias)] = value;
}

}  // namespace

std::string drizzleCfaPattern(const imaging::ImageBuffer& image) {
    for (const char* key : {"VLBAYER", "BAYERPAT", "BAYERPATTERN"}) {
        const auto found = image.metadata.find(key);
        if (found == image.metadata.end()) continue;
        std::string letters;
        for (const char ch : found->second) {
            if (std::isalpha(static_cast<unsigned char>(ch)) != 0) {
                letters.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
            }
        }
        if (letters == "RGGB" || letters == "GRBG" || letters == "GBRG" || letters == "BGGR") return letters;
    }
    return {};
}

namespace {

// The output image's sides, channels and samples.
struct OutputGeometry {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t channels = 0;
    std::uint64_t samples = 0;
};

// The canvas scaled up to the output; empty text, or what is wrong with it.
std::string outputGeometry(const UnionCanvas& canvas, double scale, std::uint64_t channels, OutputGeometry& output) {
    const double widthValue = std::ceil(scale * static_cast<double>(canvas.width));
    const double heightValue = std::ceil(scale * static_cast<double>(canvas.height));
    if (!(widthValue >= 1.0 && widthValue <= kTwoTo64 && heightValue >= 1.0 && heightValue <= kTwoTo64)) {
        return "Drizzle output geometry overflowed.";
    }
    if (widthValue >= static_cast<double>(kMaxDrizzleSide) || heightValue >= static_cast<double>(kMaxDrizzleSide)) {
        return "Drizzle output sides must each be below 2147483648 pixels.";
    }
    output.width = static_cast<std::uint64_t>(widthValue);
    output.height = static_cast<std::uint64_t>(heightValue);
    output.channels = channels;
    constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
    if (output.width * output.height > kMaxU64 / channels) return "Drizzle output sample count overflowed.";
    output.samples = output.width * output.height * channels;
    return {};
}

// Weighted averages with enough accepted Lights and usable limits take a
// rejection pass after the model pass.
bool takesTwoPasses(const Settings& settings, std::uint64_t acceptedCount) {
    const std::int32_t method = settings.integrationMethod;
    return (method == kIntegrateAutomatic || method == kIntegrateAverageSigmaClip) && acceptedCount >= 5 &&
           std::isfinite(settings.sigmaLow) && settings.sigmaLow > 0.0 && std::isfinite(settings.sigmaHigh) &&
           settings.sigmaHigh > 0.0;
}

// Bytes per output sample of one pass, of two, and of the largest value
// and its weight that two passes keep where the budget holds them.
constexpr std::uint64_t kOnePassBytes = 16;
constexpr std::uint64_t kTwoPassBytes = 22;
constexpr std::uint64_t kLargestBytes = 8;

std::uint64_t drizzleBudget(const Settings& settings) {
    return settings.memoryBudgetBytes == 0 ? kDefaultDrizzleBudget : settings.memoryBudgetBytes;
}

// Empty text when the accumulators of `samples` fit the run's budget.
std::string checkWorkingSet(std::uint64_t samples, bool twoPass, const Settings& settings) {
    const std::uint64_t bytesPerSample = twoPass ? kTwoPassBytes : kOnePassBytes;
    if (samples > std::numeric_limits<std::uint64_t>::max() / (kTwoPassBytes + kLargestBytes)) {
        return "Drizzle working-set size overflowed.";
    }
    if (samples * bytesPerSample > drizzleBudget(settings)) {
        return "Drizzle output exceeds the admitted accumulator memory budget.";
    }
    return {};
}

// Whether two passes also keep each sample's largest value (checkWorkingSet passed).
bool keepsLargest(std::uint64_t samples, bool twoPass, const Settings& settings) {
    return twoPass && samples * (kTwoPassBytes + kLargestBytes) <= drizzleBudget(settings);
}

// One plan per accepted Light, in input order, with its rows on the canvas.
std::vector<DrizzleLightPlan> planLights(const std::vector<imaging::CalibrationFrame>& lights,
                                         const std::vector<Registration>& registrations, const Settings& settings,
                                         const UnionCanvas& canvas, double half) {
    std::vector<DrizzleLightPlan> plans;
    for (std::size_t i = 0; i < lights.size(); ++i) {
        if (!isAccepted(registrations[i])) continue;
        DrizzleLightPlan plan;
        plan.index = i;
        plan.frame = &lights[i];
        plan.registration = registrations[i];
        plan.grid = parseResidualGrid(plan.registration.transformText);
        plan.hasGrid = isResidualGridValid(plan.grid);
        plan.hasWarp = registration::parseWarpField(plan.registration.transformText, plan.warp);
        plan.weight = settings.qualityWeighting ? std::max(plan.registration.weight, 0.01) : 1.0;
        if (!std::isfinite(plan.weight)) plan.weight = 1.0;
        if (settings.bayerDrizzle) plan.cfa = drizzleCfaPattern(lights[i].image);
        plans.push_back(std::move(plan));
    }
    for (DrizzleLightPlan& plan : plans) computeRowBounds(plan, canvas, settings.drizzleScale, half);
    return plans;
}

// The accumulators, zeroed, with the science samples as the mean; empty
// text, or the failure's: with two passes the Light's own sums, which the
// rejection weighs against the model, come last and fail on their own.
// The text is also empty when the cancel stopped the zeroing: the caller asks.
std::string allocateAccumulators(std::uint64_t samples, bool twoPass, bool largest, std::uint64_t maxThreads,
                                 const CancelPredicate* cancel, Accumulators& sums, imaging::PixelVector& science) {
    const auto size = static_cast<std::size_t>(samples);
    try {
        sums.weight.resize(size);
        science.resize(size);
        if (twoPass) {
            sums.squaredDeviation.resize(size);
            sums.count.resize(size);
        } else {
            sums.value.resize(size);
        }
        if (largest) {
            sums.top.resize(size);
            sums.topWeight.resize(size);
        }
    } catch (const std::bad_alloc&) {
        return "Drizzle could not allocate its admitted accumulators.";
    }
    try {
        if (twoPass) {
            sums.lightWeight.resize(size);
            sums.lightValue.resize(size);
        }
    } catch (const std::bad_alloc&) {
        return "Drizzle could not allocate its rejection-pass accumulator.";
    }
    zeroAccumulators(samples, maxThreads, cancel, sums.weight, science, sums.squaredDeviation, sums.count, sums.top,
                     sums.topWeight, sums.lightWeight, sums.lightValue, sums.value);
    sums.mean = science.data();
    return {};
}

// Both images take the output's geometry and the first accepted Light's metadata.
void shapeResultImages(DrizzleGroupResult& result, const OutputGeometry& output, const imaging::Metadata& metadata) {
    for (imaging::ImageBuffer* image : {&result.science, &result.coverage}) {
        image->width = output.width;
        image->height = output.height;
        image->channels = output.channels;
        image->metadata = metadata;
    }
}

// Science samples from the sums (with two passes, from the model's mean), in
// total flux per output pixel; NaN where no drop landed. Counts the observed
// samples; false when the cancel stopped it.
bool normalizeScience(std::uint64_t samples, double scale, std::uint64_t maxThreads, const CancelPredicate* cancel,
                      const Accumulators& sums, float* science, std::uint64_t& observedSamples) {
    const float fluxFactor = static_cast<float>(1.0 / (scale * scale));
    std::atomic<std::uint64_t> observed{0};
    const bool whole = parallelRounds(
        samples, kSamplesPerRound, kSampleGrain, cancel, maxThreads, [&](std::uint64_t begin, std::uint64_t end) {
            std::uint64_t count = 0;
            for (std::uint64_t i = begin; i < end; ++i) {
                const float w = sums.weight[i];
                if (w > 0.0F) {
                    const float mean = sums.value.empty() ? science[i]
                                                          : static_cast<float>(sums.value[i] / static_cast<double>(w));
                    science[i] = mean * fluxFactor;
                    ++count;
                } else {
                    science[i] = std::numeric_limits<float>::quiet_NaN();
                }
            }
            observed += count;
        });
    observedSamples = observed.load();
    return whole;
}

// The science in flux per output pixel with its holes filled, and the
// coverage; false when the cancel stopped it.
bool finishScience(const Settings& settings, std::uint64_t samples, std::uint64_t acceptedCount,
                   const CancelPredicate& cancel, const ProgressCallback& progress, Accumulators& sums,
                   DrizzleGroupResult& result) {
    if (!normalizeScience(samples, settings.drizzleScale, settings.maxThreads, &cancel, sums,
                          result.science.pixels.data(), result.observedSamples)) {
        return false;
    }
    sums.value = {};
    report(progress, 90, "Normalizing observed Drizzle coverage");
    if (settings.drizzleFillSparseCoverage) {
        const bool adaptive = settings.bayerDrizzle && settings.drizzleScale > 1.0 && acceptedCount >= 4;
        if (!fillHoles(result.science, sums.weight, adaptive, settings.drizzleScale, settings.maxThreads, &cancel,
                       result)) {
            return false;
        }
    }
    result.coverage.pixels = std::move(sums.weight);
    return true;
}

// What both result images' keys say of the run.
struct RunKeys {
    std::string canvasX;
    std::string canvasY;
    std::string scale;
    std::string pixfrac;
    std::string io;
    std::string rejection;
    std::string quality;
};

RunKeys runKeys(const UnionCanvas& canvas, const Settings& settings, bool streaming, bool twoPass,
                const DrizzleGroupResult& result) {
    RunKeys keys;
    keys.canvasX = fixed(canvas.originX);
    keys.canvasY = fixed(canvas.originY);
    keys.scale = fixed(settings.drizzleScale);
    keys.pixfrac = fixed(settings.drizzlePixfrac);
    keys.io = streaming ? "STREAMING_FRAME_PROVIDER" : "RESIDENT_FRAME_SEQUENCE";
    keys.rejection = twoPass ? "TWO_PASS_WEIGHTED_SIGMA_PREMAP" : "NONE_EXPLICIT_AVERAGE";
    keys.quality = result.blendedSamples != 0 ? "ADAPTIVE_SPARSE_COVERAGE" : "OBSERVED_OR_HOLE_FILL_ONLY";
    return keys;
}

void writeScienceKeys(imaging::Metadata& m, const RunKeys& keys, const Settings& settings, std::uint64_t acceptedCount,
                      bool twoPass, const DrizzleGroupResult& result) {
    m["VLROLE"] = "MASTER_LIGHT";
    m["VLCANVAS"] = "UNION";
    m["VLCANVX"] = keys.canvasX;
    m["VLCANVY"] = keys.canvasY;
    m["VLCOUNT"] = std::to_string(acceptedCount);
    writePair(m, "VLDRIZZLE", "VLDRZLE", "1");
    m["VLDRZSCL"] = keys.scale;
    writePair(m, "VLPIXFRAC", "VLPIXFR", keys.pixfrac);
    m["VLDRIZFL"] = "TOTAL_FLUX";
    writePair(m, "VLDRIZKER", "VLDRZKER", "SQUARE_DROP_POLYGON");
    m["VLDRIZWT"] = settings.qualityWeighting ? "QUALITY_X_AREA" : "AREA";
    m["VLDRIZIO"] = keys.io;
    m["VLINTMTH"] = twoPass ? "drizzle-weighted-sigma-clip" : "drizzle-weighted-average";
    writePair(m, "VLNORMMTH", "VLNRMMTH", std::string(normalizationMethodName(settings.normalizationMethod)));
    m["VLSIGLOW"] = fixed(settings.sigmaLow);
    writePair(m, "VLSIGHIGH", "VLSIGHI", fixed(settings.sigmaHigh));
    writePair(m, "VLQWEIGHT", "VLQWGHT", settings.qualityWeighting ? "1" : "0");
    writePair(m, "VLDRIZREJ", "VLDRZREJ", keys.rejection);
    m["VLREJLOW"] = std::to_string(result.rejectedLow);
    writePair(m, "VLREJHIGH", "VLREJHI", std::to_string(result.rejectedHigh));
    if (!settings.runId.empty()) m["VLRUNID"] = settings.runId;
    if (settings.bayerDrizzle) {
        m.erase("VLBAYER");
        m.erase("BAYERPAT");
        m.erase("BAYERPATTERN");
        writePair(m, "VLBAYERDR", "VLBYRDR", "1");
        writePair(m, "VLCHANNELFAMILY", "VLCHFAM", "RGB");
    }
    writePair(m, "VLDRIZOBS", "VLDRZOBS", std::to_string(result.observedSamples));
    writePair(m, "VLDRIZINT", "VLDRZINT", std::to_string(result.filledSamples));
    writePair(m, "VLDRIZREG", "VLREGSAM", std::to_string(result.blendedSamples));
    m["VLDRZQ"] = keys.quality;
    if (acceptedCount < 20) writePair(m, "VLDRIZWARN", "VLDRZWRN", "LOW_FRAME_COUNT_LT20");
}

void writeCoverageKeys(imaging::Metadata& cov, const RunKeys& keys, const Settings& settings,
                       const DrizzleGroupResult& result) {
    cov["VLROLE"] = "DRIZZLE_COVERAGE";
    cov["VLCANVAS"] = "UNION";
    cov["VLCANVX"] = keys.canvasX;
    cov["VLCANVY"] = keys.canvasY;
    cov["VLDRZSCL"] = keys.scale;
    writePair(cov, "VLPIXFRAC", "VLPIXFR", keys.pixfrac);
    cov["VLDRIZIO"] = keys.io;
    writePair(cov, "VLDRIZREJ", "VLDRZREJ", keys.rejection);
    if (!settings.runId.empty()) cov["VLRUNID"] = settings.runId;
    writePair(cov, "VLCOVZERO", "VLCOVZER", std::to_string(result.filledSamples));
    cov["VLREGSAM"] = std::to_string(result.blendedSamples);
    cov["VLDRZQ"] = keys.quality;
    if (settings.bayerDrizzle) writePair(cov, "VLBAYERDR", "VLBYRDR", "1");
}

}  // namespace

DrizzleGroupResult drizzleIntegrateGroup(const std::vector<imaging::CalibrationFrame>& lights,
                                         const std::vector<Registration>& registrations, const Settings& settings,
                                         const CancelPredicate& cancel, const ProgressCallback& progress,
                                         const LoadFrame& load) {
    const bool streaming = static_cast<bool>(load);
    if (std::string problem = validate(lights, registrations, settings, streaming); !problem.empty()) {
        return failed(std::move(problem));
    }
    const std::uint64_t inputChannels = lights.front().image.channels;
    UnionCanvas canvas;
    std::string canvasError;
    if (!chooseCanvas(lights, registrations, canvas, canvasError)) return failed(std::move(canvasError));
    OutputGeometry output;
    if (std::string problem = outputGeometry(canvas, settings.drizzleScale, settings.bayerDrizzle ? 3 : inputChannels, output);
        !problem.empty()) {
        return failed(std::move(problem));
    }
    std::uint64_t acceptedCount = 0;
    for (const Registration& r : registrations) acceptedCount += isAccepted(r) ? 1 : 0;
    const bool twoPass = takesTwoPasses(settings, acceptedCount);
    if (std::string problem = checkWorkingSet(output.samples, twoPass, settings); !problem.empty()) {
        return failed(std::move(problem));
    }

    const double half = settings.drizzlePixfrac * 0.5;
    const std::vector<DrizzleLightPlan> plans = planLights(lights, registrations, settings, canvas, half);
    DrizzleGroupResult result;
    Accumulators sums;
    if (std::string problem =
            allocateAccumulators(output.samples, twoPass, keepsLargest(output.samples, twoPass, settings),
                                 settings.maxThreads, &cancel, sums, result.science.pixels);
        !problem.empty()) {
        return failed(std::move(problem));
    }
    if (asked(&cancel)) return failed("Drizzle was cancelled.");
    shapeResultImages(result, output, plans.front().frame->image.metadata);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> rejectedLow{0};
    std::atomic<std::uint64_t> rejectedHigh{0};
    Pass pass;
    pass.outputWidth = output.width;
    pass.outputHeight = output.height;
    pass.outputChannels = output.channels;
    pass.canvas = &canvas;
    pass.scale = settings.drizzleScale;
    pass.half = half;
    pass.bayer = settings.bayerDrizzle;
    pass.twoPass = twoPass;
    pass.samples = output.samples;
    pass.sigmaLow = settings.sigmaLow;
    pass.sigmaHigh = settings.sigmaHigh;
    pass.sums = &sums;
    pass.rejectedLow = &rejectedLow;
    pass.rejectedHigh = &rejectedHigh;
    pass.stop = &stop;
    pass.cancel = &cancel;
    pass.progress = &progress;
    pass.maxThreads = settings.maxThreads;
    pass.base = 0;
    pass.span = twoPass ? 42 : 85;
    const auto stopped = [&]() {
        if (result.error.empty()) result.error = "Drizzle was cancelled.";
        DrizzleGroupResult ended;
        ended.error = std::move(result.error);
        return ended;
    };
    if (!drizzleStreamLight(pass, plans, load, inputChannels, result.error) || stop.load()) return stopped();
    if (twoPass) {
        report(progress, 48, "Robust rejection model ready");
        pass.rejection = true;
        pass.base = 49;
        pass.span = 36;
        if (!drizzleStreamLight(pass, plans, load, inputChannels, result.error) || stop.load()) return stopped();
        result.rejectedLow = rejectedLow.load();
        result.rejectedHigh = rejectedHigh.load();
        sums.squaredDeviation = {};
        sums.count = {};
        sums.top = {};
        sums.topWeight = {};
        sums.lightWeight = {};
        sums.lightValue = {};
    }

    if (!finishScience(settings, output.samples, acceptedCount, cancel, progress, sums, result)) return stopped();
    result.shared = sharedFootprint(plans, canvas, settings.drizzleScale, output.width, output.height);
    report(progress, 98, "Finalizing Drizzle science and coverage metadata");

    const RunKeys keys = runKeys(canvas, settings, streaming, twoPass, result);
    writeScienceKeys(result.science.metadata, keys, settings, acceptedCount, twoPass, result);
    writeCoverageKeys(result.coverage.metadata, keys, settings, result);
    return result;
}

}  // namespace velmora::stacking
