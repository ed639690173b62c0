/*
 * Brightens RGB pixels by running each pixel's brightest channel through one tone curve and
 * multiplying all three channels by the resulting ratio. The settings are first clamped and turned
 * into a set of curve constants, which the workers share read-only. Each worker then takes its own
 * slice of pixels, with its own memo of curve values and its own statistics, so the pixel loop
 * needs no locks. After the curve come the colour boost and the blend with the input by opacity.
 * The statistics are merged once the slices are done, and the byte version wraps the float version
 * with a conversion on either side.
 */
#include "effects/arcsinh.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "effects/tone_math.h"
#include "imaging/pixel_vector.h"
#include "runtime/large_blocks.h"
#include "runtime/parallel.h"

namespace velmora::arcsinh {

namespace {

constexpr double kEpsilon = 1e-7;               // black and white tolerance
constexpr double kNearBlack = 0.5 / 255.0;      // 1/510
constexpr double kNearWhite = 1.0 - 0.5 / 255.0;  // 509/510
// The 0.55 in applyCurve is 1 − kKnee written out, so the two must change together or the
// highlight line no longer ends at 1.
constexpr double kKnee = 0.45;
constexpr std::uint64_t kCancelStride = 4096;    // pixels between token checks

// Clamp to [0, 1] that also sends NaN to 0, so a bad float sample can never
// reach the statistics or the integer conversions.
inline double clamp01(double v) { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; }

// The per-call constants of the curve, so a pixel costs one asinh and at most
// one softplus.
struct Curve {
    double stretch = 0.0;
    bool stretched = false;
    // Stays 1 when there is no stretch; applyCurve then skips the division.
    double asinhStretch = 1.0;
    double knee = 0.0;  // asinh(0.45 s) / asinh(s)
    double highlightWeight = 0.0;
    bool toeActive = false;
    double blackPoint = 0.0;
    double protection = 0.0;
    double softness = 0.0;  // k
    double low = 0.0;       // S(−bp)
    double span = 1.0;      // max(S(1 − bp) − S(−bp), 1e-12)
};

// Computes ln(1 + e^(uk)) / k, a smooth version of max(u, 0) whose corner gets sharper as k grows.
// Beyond z = 40 the added term is about e^−40, too small to matter in a double, and returning u
// also keeps exp from overflowing. Below −40, ln(1 + e^z) equals e^z to double precision.
double softplus(double u, double k) {
    const double z = u * k;
    if (z > 40.0) return u;
    if (z < -40.0) return std::exp(z) / k;
    return std::log1p(std::exp(z)) / k;
}

// Expects settings already clamped by NormalizeSettings: highlightWeight, for one, is not limited
// again here.
Curve makeCurve(const Settings& normalised, double stretch) {
    Curve c;
    c.stretch = stretch;
    // With a stretch of 0, asinh(stretch) is 0 and the curve would divide 0 by 0, so such a
    // stretch is treated as the identity.
    c.stretched = stretch > 1e-9;
    if (c.stretched) {
        c.asinhStretch = std::asinh(stretch);
        c.knee = std::asinh(kKnee * stretch) / c.asinhStretch;
    }
    c.highlightWeight = normalised.highlightProtection / 100.0;
    c.blackPoint = std::max(std::min(normalised.blackPoint / 255.0, 0.95), 0.0);
    c.toeActive = c.blackPoint > 1e-9;
    c.protection = std::max(std::min(normalised.shadowProtection / 100.0, 1.0), 0.0);
    // Shadow protection softens the toe: k falls from 120 at no protection to 12 at full
    // protection, and the default of 75 gives 0.25 × 108 + 12 = 39.
    c.softness = (1.0 - c.protection) * 108.0 + 12.0;
    // Subtracting low and dividing by span makes the toe start at exactly 0 for y = 0 and reach 1
    // for y = 1, whatever the black point. The lower bound on span guards the division.
    c.low = softplus(-c.blackPoint, c.softness);
    c.span = std::max(softplus(1.0 - c.blackPoint, c.softness) - c.low, 1e-12);
    return c;
}

// Applies stretch, highlight blend and toe in that order. Values at 0 and 1 are returned at once,
// so black and white stay exact under all settings.
double applyCurve(double value, const Curve& c) {
    const double x = clamp01(value);
    if (x <= 0.0 || x >= 1.0) return x;
    const double base = c.stretched ? std::asinh(x * c.stretch) / c.asinhStretch : x;
    // Above the knee this is the straight line from (0.45, knee) to (1, 1). It lies below the
    // asinh curve, so blending towards it leaves more room between bright tones. With s = 999 the
    // knee is about 0.895; at x = 0.725 the line gives about 0.947 where asinh gives about 0.958.
    const double linear = c.stretched && x > kKnee ? c.knee + (x - kKnee) / 0.55 * (1.0 - c.knee) : base;
    const double y = clamp01(base + c.highlightWeight * (linear - base));
    if (!c.toeActive || y <= 0.0 || y >= 1.0) return y;
    const double toe = (softplus(y - c.blackPoint, c.softness) - c.low) / c.span;
    // A small share of y that the toe may not fall below, so tones under the black point stay
    // above zero and in order. The share runs from 0.2 % without protection to 10 % with full
    // protection.
    const double floor = (c.protection * 0.098 * c.protection + 0.002) * y;
    return clamp01(std::max(floor, toe));
}

// Shared by all workers and never written by them. It holds bare pointers, so the buffers and the
// token must outlive the run.
struct RangeState {
    const float* source;
    float* destination;
    Curve curve;
    double vibrance;
    double saturation;
    double opacity;
    const runtime::CancellationToken* token;
};

// Curve values by input: the curve costs a few transcendental calls, while
// 8- and 16-bit sources and flat skies repeat the same brightest channel over
// and over. Direct-mapped on the float's bits; a hit returns exactly what the
// curve would, so results do not depend on the memo.
class CurveMemo {
public:
    // A short range gets a small table: filling a large one would cost more than it saves.
    CurveMemo(const Curve& curve, std::uint64_t pixels)
        : curve_(curve),
          bits_(pixels >= 65536 ? 14u : 8u),
          keys_(std::size_t{1} << bits_, kEmpty),
          values_(std::size_t{1} << bits_) {}

    // The multiplication scatters neighbouring bit patterns and the shift keeps the top bits_
    // bits, so the slot always fits the table: 14 bits give 0 to 16383. Two inputs that share a
    // slot simply overwrite each other, which costs a recomputation but never returns a wrong
    // value.
    double operator()(double m) {
        std::uint32_t key;
        const float f = static_cast<float>(m);  // m is a clamped float sample, so this is exact
        std::memcpy(&key, &f, sizeof key);
        const std::size_t slot = (key * 0x9E3779B1u) >> (32 - bits_);
        if (keys_[slot] != key) {
            keys_[slot] = key;
            values_[slot] = applyCurve(m, curve_);
        }
        return values_[slot];
    }

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // a NaN pattern: never a clamped sample
    // Only a reference, so the curve must outlive the memo; ProcessRange passes the one in its
    // state.
    const Curve& curve_;
    // Must stay declared before the two tables: members are initialised in declaration order, and
    // both tables are sized from it.
    unsigned bits_;
    std::vector<std::uint32_t> keys_;
    std::vector<double> values_;
};

// Pixels [first, end) into their own statistics record.
void ProcessRange(const RangeState& state, std::uint64_t first, std::uint64_t end, Diagnostics& stats) {
    // One memo per range, because lookups also write to it and it has no locking.
    CurveMemo curve(state.curve, end - first);
    for (std::uint64_t i = first; i < end; ++i) {
        // Tests the absolute pixel index, so a slice makes its first check at the next multiple of
        // 4096 and not necessarily at its first pixel.
        if (i % kCancelStride == 0) runtime::throwIfCancelled(*state.token);
        const float* in = state.source + 3 * i;
        const double r = clamp01(in[0]);
        const double g = clamp01(in[1]);
        const double b = clamp01(in[2]);
        const double m = std::max({r, g, b});
        const double c = curve(m);
        // One factor for all three channels keeps their proportions. With 0.2, 0.4, 0.8 and a
        // curve value of 0.88 the ratio is 1.1, giving 0.22, 0.44, 0.88. A nearly black pixel gets
        // 0 in place of a division by almost nothing.
        const double ratio = m > kEpsilon ? c / m : 0.0;
        const std::array<double, 3> boosted =
            ColourBoost(clamp01(r * ratio), clamp01(g * ratio), clamp01(b * ratio), state.vibrance, state.saturation);
        // Moves from the clamped input towards the boosted colour, so opacity 0 returns the input
        // and 1 the full effect.
        const double outR = clamp01(r + (boosted[0] - r) * state.opacity);
        const double outG = clamp01(g + (boosted[1] - g) * state.opacity);
        const double outB = clamp01(b + (boosted[2] - b) * state.opacity);
        float* out = state.destination + 3 * i;
        out[0] = static_cast<float>(outR);
        out[1] = static_cast<float>(outG);
        out[2] = static_cast<float>(outB);

        // The statistics describe the brightest channel after opacity, that is, what is actually
        // written.
        const double top = std::max({outR, outG, outB});
        stats.inputMinimum = std::min(stats.inputMinimum, m);
        stats.inputMaximum = std::max(stats.inputMaximum, m);
        stats.outputMinimum = std::min(stats.outputMinimum, top);
        stats.outputMaximum = std::max(stats.outputMaximum, top);
        if (top <= kNearBlack) ++stats.nearBlackPixels;
        if (top >= kNearWhite) ++stats.nearWhitePixels;
        // Clipping counts only pixels that this run pushed to black or white. One that was already
        // black on input raises nearBlackPixels but not this counter.
        if (m > kEpsilon && top <= kEpsilon) ++stats.blackClippedPixels;
        if (m < 1.0 - kEpsilon && top >= 1.0 - kEpsilon) ++stats.highlightClippedPixels;
    }
}

// Divides the limit instead of multiplying pixelCount, since that product is the one that could
// wrap around.
void checkPixelCount(std::uint64_t pixelCount) {
    // 3 × pixelCount floats must be addressable.
    if (pixelCount > std::numeric_limits<std::size_t>::max() / (3 * sizeof(float))) {
        throw std::invalid_argument("Arcsinh pixel count is too large.");
    }
}

}  // namespace

Settings NormalizeSettings(Settings settings) {
    return effects::ClampToRows<Settings>(settings, kSettingRows);
}

double StretchParameter(double stretchStrength) {
    const double t = clamp01(stretchStrength / 100.0);
    if (t <= 1e-9) return 0.0;
    // Grows exponentially so that equal steps of strength feel alike: 50 gives √1000 − 1, about
    // 30.6, and 100 gives 999.
    return std::exp(std::log(1000.0) * t) - 1.0;
}

// Rebuilds the curve constants on every call, which suits single values; ProcessFloat3 builds them
// once for the whole image.
double IntensityCurve(double value, const Settings& normalised, double stretch) {
    return applyCurve(value, makeCurve(normalised, stretch));
}

std::array<double, 3> ColourBoost(double r, double g, double b, double vibrance, double saturation) {
    const double mx = std::max({r, g, b});
    const double mn = std::min({r, g, b});
    // Black and grey have no hue to strengthen. Returning them here keeps greys untinted and
    // avoids dividing by zero below.
    if (mx <= 1e-12 || mx - mn <= 1e-12) return {r, g, b};
    const double c = clamp01((mx - mn) / mx);
    const double a = std::max(std::min(vibrance / 100.0, 1.0), -1.0);
    const double s = std::max(std::min(saturation / 100.0, 1.0), -1.0);
    // Positive vibrance adds a(1 − c)², most for pale colours and nothing for pure ones; negative
    // vibrance scales c down. Saturation then moves the result towards 1 or 0. With c = 0.5,
    // vibrance 60 and saturation 35, t = 0.5 + 0.6 × 0.25 = 0.65 and u = 0.65 + 0.35 × 0.35 =
    // 0.7725.
    const double t = a >= 0.0 ? a * (1.0 - c) * (1.0 - c) + c : (a + 1.0) * c;
    const double u = clamp01(s >= 0.0 ? t + (1.0 - t) * s : t * (s + 1.0));
    if (c <= 1e-12 || std::fabs(u - c) <= 1e-12) return {r, g, b};
    const double q = u / c;
    // Scales each channel's distance below the maximum by q, so the maximum stays put and the hue
    // holds. For 0.8, 0.6, 0.4 and q = 1.545 the result is about 0.8, 0.491, 0.182.
    const auto channel = [&](double v) { return std::max(std::min(mx - (mx - v) * q, mx), 0.0); };
    return {channel(r), channel(g), channel(b)};
}

void ProcessFloat3(const float* source, float* destination, std::uint64_t pixelCount, const Settings& settings,
                   Diagnostics* diagnostics, const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    if (pixelCount > 0 && (source == nullptr || destination == nullptr)) {
        throw std::invalid_argument("Arcsinh source and destination buffers are required.");
    }
    checkPixelCount(pixelCount);
    const auto started = std::chrono::steady_clock::now();
    const Settings normalised = NormalizeSettings(settings);
    const double stretch = StretchParameter(normalised.stretchStrength);
    const RangeState state{source,
                           destination,
                           makeCurve(normalised, stretch),
                           normalised.vibrance,
                           normalised.saturation,
                           normalised.outputOpacity / 100.0,
                           &token};

    constexpr runtime::SlicePolicy kPolicy{
        .unitsPerWorker = kPixelsPerWorker, .maxWorkers = kMaxWorkers, .caller = runtime::CallerRole::runsWorkerZero};
    const std::uint64_t workers = runtime::workerCount(kPolicy, pixelCount, runtime::hardwareThreads());
    const std::uint64_t chunk = runtime::ceilDiv(pixelCount, workers);
    std::vector<Diagnostics> parts(static_cast<std::size_t>(workers));
    runtime::runSlices(kPolicy, workers, workers, [&](std::uint64_t k) {
        // A slice ends where the same formula starts the next one, so neighbouring slices neither
        // overlap nor leave a gap.
        const std::uint64_t begin = runtime::chunkSliceBegin(pixelCount, chunk, k);
        const std::uint64_t end = runtime::chunkSliceBegin(pixelCount, chunk, k + 1);
        Diagnostics& part = parts[static_cast<std::size_t>(k)];
        part.pixelCount = end - begin;
        part.stretchParameter = stretch;
        ProcessRange(state, begin, end, part);
    });

    // The initial minimum of 1 and maximum of 0 are neutral for values in [0, 1], so the first
    // part merged replaces them.
    Diagnostics merged;
    for (const Diagnostics& part : parts) {
        merged.blackClippedPixels += part.blackClippedPixels;
        merged.highlightClippedPixels += part.highlightClippedPixels;
        merged.nearBlackPixels += part.nearBlackPixels;
        merged.nearWhitePixels += part.nearWhitePixels;
        merged.inputMinimum = std::min(merged.inputMinimum, part.inputMinimum);
        merged.inputMaximum = std::max(merged.inputMaximum, part.inputMaximum);
        merged.outputMinimum = std::min(merged.outputMinimum, part.outputMinimum);
        merged.outputMaximum = std::max(merged.outputMaximum, part.outputMaximum);
    }
    // Without pixels those initial values would remain and report a minimum above the maximum.
    if (pixelCount == 0) {
        merged.inputMinimum = merged.inputMaximum = merged.outputMinimum = merged.outputMaximum = 0.0;
    }
    merged.pixelCount = pixelCount;
    merged.workerCount = workers;
    merged.stretchParameter = stretch;
    merged.elapsedMs = runtime::elapsedMs(started);
    // Written only after everything has succeeded, so a cancelled run leaves the caller's record
    // as it was.
    if (diagnostics != nullptr) *diagnostics = merged;
}

std::vector<std::uint8_t> ProcessRgb8(const std::uint8_t* source, std::uint64_t pixelCount, const Settings& settings,
                                      Diagnostics* diagnostics, const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    if (pixelCount > 0 && source == nullptr) throw std::invalid_argument("Arcsinh RGB8 source buffer is required.");
    checkPixelCount(pixelCount);
    const std::size_t samples = static_cast<std::size_t>(pixelCount) * 3;
    // Every value is written before it is read: no zero-filling pass first.
    imaging::PixelVector values(samples);
    effects::BytesToUnitFloats(source, samples, values.data());
    // In place: every pixel is read whole before it is written.
    ProcessFloat3(values.data(), values.data(), pixelCount, settings, diagnostics, token);
    auto bytes = runtime::freshLargeContainer<std::vector<std::uint8_t>>(samples);
    effects::UnitFloatsToBytes(values.data(), samples, bytes.data());
    // Catches a stop that arrived during the byte conversion, so a cancelled call throws and does
    // not return an image.
    runtime::throwIfCancelled(token);
    return bytes;
}

// Normalises the settings again, so callers may pass the raw ones and still get the values the
// engine applied.
std::string DiagnosticsJson(const Diagnostics& d, const Settings& settings) {
    return effects::JsonLine()
        .integer("pixelCount", d.pixelCount)
        .integer("blackClippedPixels", d.blackClippedPixels)
        .integer("highlightClippedPixels", d.highlightClippedPixels)
        .integer("nearBlackPixels", d.nearBlackPixels)
        .integer("nearWhitePixels", d.nearWhitePixels)
        .integer("workerCount", d.workerCount)
        .number("inputMinimum", d.inputMinimum)
        .number("inputMaximum", d.inputMaximum)
        .number("outputMinimum", d.outputMinimum)
        .number("outputMaximum", d.outputMaximum)
        .number("stretchParameter", d.stretchParameter)
        .number("elapsedMs", d.elapsedMs)
        .open("settings")
        .settings<Settings>(NormalizeSettings(settings), kSettingRows)
        .close()
        .finish();
}

}  // namespace velmora::arcsinh
