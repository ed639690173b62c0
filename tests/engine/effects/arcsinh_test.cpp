/*
 * Checks the arcsinh stretch against a second version of it written out here in plain double
 * arithmetic. referenceRun normalises the settings, stretches the brightest channel of a pixel,
 * scales the three channels by one ratio, boosts the colour and mixes by opacity, counting
 * statistics on the way; process sends the same samples through ProcessFloat3 for comparison. The
 * remaining tests pin down edge behaviour: NaN settings, empty runs, splitting among workers, the
 * 8-bit entry, refusals, cancellation and the JSON text. No test leaves state for another, so
 * their order is free. An intended change to the formula has to be made in the reference functions
 * too.
 */
#include "effects/arcsinh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/parallel.h"

namespace {

namespace arcsinh = velmora::arcsinh;
using arcsinh::Diagnostics;
using arcsinh::Settings;
using velmora::runtime::CancellationToken;

// ---- the stretch written out from its formula, one pixel at a time ----------

double clampTo(double v, double lo, double hi) { return std::max(std::min(v, hi), lo); }
// NaN needs its own branch because comparisons with it are false, so clampTo would hand it back
// unchanged. Infinities need none: they clamp to 1 and 0.
double unit(double v) { return std::isnan(v) ? 0.0 : clampTo(v, 0.0, 1.0); }

// Ranges must stay equal to those of NormalizeSettings, or the table row with out-of-range fields
// stops matching. NaN passes through here unchanged; its replacement by the defaults has a
// separate test.
Settings referenceNormalise(Settings s) {
    s.stretchStrength = clampTo(s.stretchStrength, 0, 100);
    s.blackPoint = clampTo(s.blackPoint, 0, 242);
    s.shadowProtection = clampTo(s.shadowProtection, 0, 100);
    s.highlightProtection = clampTo(s.highlightProtection, 0, 100);
    s.vibrance = clampTo(s.vibrance, -100, 100);
    s.saturation = clampTo(s.saturation, -100, 100);
    s.outputOpacity = clampTo(s.outputOpacity, 0, 100);
    return s;
}

// Equals 1000^t - 1 with t = strength / 100, so strength 100 gives 999 and 50 gives about 30.6.
// Zero is returned as exactly 0, which the curve takes as "no stretch".
double referenceStretch(double strength) {
    const double t = clampTo(strength / 100.0, 0, 1);
    return t <= 1e-9 ? 0.0 : std::exp(std::log(1000.0) * t) - 1.0;
}

// Smooth form of max(u, 0): log(1 + e^(u*k)) / k, where a larger k makes a sharper corner. The two
// early returns use the limits of that expression; beyond 40 the dropped part is below e^-40 / k,
// and exp can no longer overflow.
double softplus(double u, double k) {
    const double z = u * k;
    if (z > 40) return u;
    if (z < -40) return std::exp(z) / k;
    return std::log1p(std::exp(z)) / k;
}

// Maps one intensity in three steps: the arcsinh curve, a straighter highlight section blended in
// by highlight protection, then a soft black-point toe. 0 and 1 return early, so the endpoints
// stay fixed whatever the settings.
double referenceCurve(double v, const Settings& n, double s) {
    const double x = unit(v);
    if (x <= 0 || x >= 1) return x;
    const double base = s > 1e-9 ? std::asinh(x * s) / std::asinh(s) : x;
    double lin = base;
    // Above 0.45, lin is the chord from the curve's value there to (1, 1). The curve is concave,
    // so the chord lies below it and protection lowers highlights. With s = 999 and x = 0.725,
    // base is about 0.958 and lin about 0.947.
    if (s > 1e-9 && x > 0.45) {
        const double k0 = std::asinh(0.45 * s) / std::asinh(s);
        lin = k0 + (x - 0.45) / 0.55 * (1 - k0);
    }
    const double c = clampTo(base + n.highlightProtection / 100 * (lin - base), 0, 1);
    // The cap leaves at least 5 % of the range above the black point. A normalised setting never
    // reaches it (242 / 255 is about 0.949), but a raw 300 gives 1.18 and is cut to 0.95.
    const double bp = std::max(std::min(n.blackPoint / 255, 0.95), 0.0);
    if (bp <= 1e-9 || c <= 0 || c >= 1) return c;
    const double p = clampTo(n.shadowProtection / 100, 0, 1);
    // Shadow protection softens the corner: k falls from 120 at p = 0 to 12 at p = 1.
    const double k = (1 - p) * 108 + 12;
    const double lo = softplus(-bp, k);
    const double hi = softplus(1 - bp, k);
    // Subtracting lo and dividing by the span puts the toe at exactly 0 for c = 0 and 1 for c = 1,
    // which softplus alone would miss slightly.
    const double toe = (softplus(c - bp, k) - lo) / std::max(hi - lo, 1e-12);
    // A faint line through the origin keeps intensities under the black point apart instead of
    // letting them merge into black. Its slope runs from 0.002 without shadow protection to 0.1
    // with all of it.
    const double floor = (p * 0.098 * p + 0.002) * c;
    return clampTo(std::max(floor, toe), 0, 1);
}

// Changes the colour saturation c = (mx - mn) / mx while holding the brightest channel, so a boost
// cannot alter the intensity the curve has set. For {0.8, 0.6, 0.4}, c is 0.5; saturation 100
// makes u = 1 and the result {0.8, 0.4, 0}, while saturation -100 gives grey at 0.8.
std::array<double, 3> referenceBoost(std::array<double, 3> rgb, double vibrance, double saturation) {
    const double mx = std::max({rgb[0], rgb[1], rgb[2]});
    const double mn = std::min({rgb[0], rgb[1], rgb[2]});
    // Black would divide by zero, and a grey has no channel differences to scale, so both come
    // back untouched.
    if (mx <= 1e-12 || mx - mn <= 1e-12) return rgb;
    const double c = clampTo((mx - mn) / mx, 0, 1);
    const double a = clampTo(vibrance / 100, -1, 1);
    const double b = clampTo(saturation / 100, -1, 1);
    // Positive vibrance adds a * (1 - c)^2, which favours pale colours: at a = 1, c = 0.5 rises by
    // 0.25 but c = 0.9 by just 0.01. Negative vibrance scales c down in proportion.
    const double t = a >= 0 ? a * (1 - c) * (1 - c) + c : (a + 1) * c;
    const double u = clampTo(b >= 0 ? t + (1 - t) * b : t * (b + 1), 0, 1);
    if (c <= 1e-12 || std::fabs(u - c) <= 1e-12) return rgb;
    for (double& v : rgb) v = clampTo(mx - (mx - v) * (u / c), 0, mx);
    return rgb;
}

// Minima start at 1 and maxima at 0, the opposite ends of the clamped range, so the first pixel
// replaces them. With no pixels they would stay crossed, which is not what ProcessFloat3 reports
// for an empty run.
struct ReferenceRun {
    std::vector<float> output;
    std::uint64_t blackClipped = 0, highlightClipped = 0, nearBlack = 0, nearWhite = 0;
    double inMin = 1, inMax = 0, outMin = 1, outMax = 0;
};

// Expects interleaved RGB triples. Extremes and counters look at the brightest channel of a pixel,
// taken after clamping on the input side and before the conversion to float on the output side.
ReferenceRun referenceRun(const std::vector<float>& input, const Settings& raw) {
    const Settings n = referenceNormalise(raw);
    const double s = referenceStretch(n.stretchStrength);
    ReferenceRun run;
    for (std::size_t i = 0; i + 2 < input.size(); i += 3) {
        const std::array<double, 3> orig{unit(input[i]), unit(input[i + 1]), unit(input[i + 2])};
        const double m = std::max({orig[0], orig[1], orig[2]});
        // One ratio for the three channels keeps their proportions. At or below 1e-7 the ratio is
        // 0, which avoids dividing by a vanishing m and turns the pixel black.
        const double ratio = m > 1e-7 ? referenceCurve(m, n, s) / m : 0.0;
        const std::array<double, 3> boosted = referenceBoost(
            {unit(orig[0] * ratio), unit(orig[1] * ratio), unit(orig[2] * ratio)}, n.vibrance, n.saturation);
        double top = 0;
        for (int c = 0; c < 3; ++c) {
            // The mix starts from the clamped original, not the raw sample, so opacity 0 still
            // yields values inside [0, 1].
            const double out = unit(orig[static_cast<std::size_t>(c)] +
                                    (boosted[static_cast<std::size_t>(c)] - orig[static_cast<std::size_t>(c)]) *
                                        (n.outputOpacity / 100));
            run.output.push_back(static_cast<float>(out));
            top = std::max(top, out);
        }
        run.inMin = std::min(run.inMin, m);
        run.inMax = std::max(run.inMax, m);
        run.outMin = std::min(run.outMin, top);
        run.outMax = std::max(run.outMax, top);
        // 1/510 is half of one 8-bit step, so these two counters collect pixels within half a
        // level of black or white.
        run.nearBlack += top <= 1.0 / 510 ? 1 : 0;
        run.nearWhite += top >= 509.0 / 510 ? 1 : 0;
        // A pixel counts as clipped if the processing pushed it to the end of the range; one that
        // came in black or white is left out.
        run.blackClipped += (m > 1e-7 && top <= 1e-7) ? 1 : 0;
        run.highlightClipped += (m < 1 - 1e-7 && top >= 1 - 1e-7) ? 1 : 0;
    }
    return run;
}

// ---- fixtures ------------------------------------------------------------------

// Greys, pure and mixed colours, faint and near-white pixels, and samples
// outside [0, 1] or not numbers at all.
std::vector<float> mixedPixels() {
    // The literals form twelve whole pixels and the loop adds 500 more, 512 in all. Keep the
    // length a multiple of three, or the later samples shift to other channels.
    std::vector<float> p{0,    0,     0,     1,     1,    1,    0.5f, 0.25f, 0.1f,  0.2f,  0.4f,  0.8f, 0.4f,
                         0.4f, 0.4f,  1e-8f, 5e-8f, 0,    0.001f, 0.002f, 0.0015f, 0.999f, 0.998f, 0.9995f, -0.5f,
                         0.3f, 1.5f,  0.05f, 0.9f, 0.02f, std::numeric_limits<float>::quiet_NaN(), 0.3f, 0.6f,
                         std::numeric_limits<float>::infinity(), 0.1f, -std::numeric_limits<float>::infinity()};
    // The fixed seed and the wrap-around of unsigned arithmetic give the same pixels on each run.
    // Dropping the low 8 bits leaves 24, which a float holds exactly, so u stays below 1.
    std::uint32_t seed = 99;
    for (int i = 0; i < 3 * 500; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Squared to crowd the dark end, where the toe and the black point act.
        const float u = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
        p.push_back(u * u);
    }
    return p;
}

// The output starts at -1, a value the stretch cannot produce, so a sample left unwritten fails
// the comparison. diagnostics may be null.
std::vector<float> process(const std::vector<float>& input, const Settings& settings, Diagnostics* diagnostics) {
    std::vector<float> output(input.size(), -1.0f);
    arcsinh::ProcessFloat3(input.data(), output.data(), input.size() / 3, settings, diagnostics, CancellationToken{});
    return output;
}

// The fields are, in order, strength, black point, shadow protection, highlight protection,
// vibrance, saturation and opacity.
const Settings kSettingsTable[] = {
    Settings{},                              // the request defaults
    {100, 80, 80, 80, 0, 0, 100},            // strong, protected
    {30, 0, 0, 0, 50, -40, 70},              // no black point, boosted, partly mixed
    {70, 242, 0, 100, -100, 100, 100},       // highest black point, hard toe, full knee
    {0, 0, 75, 0, 0, 0, 100},                // identity strength
    {100, 15, 100, 0, 100, 100, 100},        // soft toe, all boosts
    {250, 300, -20, 180, -300, 400, 150},    // every field beyond its range
};

// ---- tests -----------------------------------------------------------------------

TEST(Arcsinh, MatchesTheFormulaPixelByPixelWithItsStatistics) {
    const std::vector<float> input = mixedPixels();
    for (const Settings& settings : kSettingsTable) {
        SCOPED_TRACE("strength " + std::to_string(settings.stretchStrength) + " black " +
                     std::to_string(settings.blackPoint));
        Diagnostics d;
        const std::vector<float> got = process(input, settings, &d);
        const ReferenceRun want = referenceRun(input, settings);
        ASSERT_EQ(got.size(), want.output.size());
        // The tolerance leaves room for float storage and small differences in evaluation, far
        // below one 8-bit step (about 0.0039). The counters below must match exactly, so both
        // sides have to apply the same thresholds.
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want.output[i], 1e-6) << "sample " << i;
        EXPECT_EQ(d.pixelCount, input.size() / 3);
        EXPECT_EQ(d.blackClippedPixels, want.blackClipped);
        EXPECT_EQ(d.highlightClippedPixels, want.highlightClipped);
        EXPECT_EQ(d.nearBlackPixels, want.nearBlack);
        EXPECT_EQ(d.nearWhitePixels, want.nearWhite);
        EXPECT_DOUBLE_EQ(d.inputMinimum, want.inMin);
        EXPECT_DOUBLE_EQ(d.inputMaximum, want.inMax);
        EXPECT_NEAR(d.outputMinimum, want.outMin, 1e-12);
        EXPECT_NEAR(d.outputMaximum, want.outMax, 1e-12);
        // The reported parameter belongs to the clamped strength: the row with 250 expects 999,
        // the value for 100.
        EXPECT_NEAR(d.stretchParameter, referenceStretch(referenceNormalise(settings).stretchStrength), 1e-9);
        EXPECT_EQ(d.workerCount, 1U);
        EXPECT_GE(d.elapsedMs, 0.0);
    }
}

// The protections are set above zero in the first run on purpose: without a stretch, lin equals
// base, and without a black point the toe is skipped, so neither may show.
TEST(Arcsinh, ZeroStrengthOrOpacityHandsBackTheClampedInput) {
    const std::vector<float> input{0.3f, 1.2f, -1.0f, 1e-8f, 5e-8f, 0.0f, 0.1f, 0.2f, 0.4f, 1, 1, 1};
    // Strength 0 is the identity, except that a pixel whose brightest channel
    // is at most 1e-7 turns black.
    const std::vector<float> identity = process(input, {0, 0, 40, 90, 0, 0, 100}, nullptr);
    EXPECT_EQ(identity, (std::vector<float>{0.3f, 1, 0, 0, 0, 0, 0.1f, 0.2f, 0.4f, 1, 1, 1}));
    // Opacity 0 bypasses everything else.
    const std::vector<float> bypass = process(input, {100, 200, 0, 100, 100, -100, 0}, nullptr);
    // The faint second pixel survives here, unlike in the identity run, because at opacity 0 the
    // mix returns the original sample.
    EXPECT_EQ(bypass, (std::vector<float>{0.3f, 1, 0, 1e-8f, 5e-8f, 0, 0.1f, 0.2f, 0.4f, 1, 1, 1}));
}

// With vibrance and saturation at 0, green and blue must keep their input shares of red: 0.25 /
// 0.5 = 0.5 and 0.1 / 0.5 = 0.2. Red itself reaches about 0.91 on the protected curve, and the
// black point brings it back to about 0.89.
TEST(Arcsinh, StretchKeepsStarColoursAndEndpoints) {
    const std::vector<float> out = process({0.5f, 0.25f, 0.1f, 0, 0, 0, 1, 1, 1}, {100, 40, 60, 30, 0, 0, 100}, nullptr);
    EXPECT_GT(out[0], 0.5f) << "a stretch brightens mid tones";
    EXPECT_NEAR(out[1] / out[0], 0.5, 1e-6);
    EXPECT_NEAR(out[2] / out[0], 0.2, 1e-6);
    EXPECT_EQ(std::vector<float>(out.begin() + 3, out.end()), (std::vector<float>{0, 0, 0, 1, 1, 1}));
}

TEST(Arcsinh, CurveIsMonotonicAndCapsTheBlackPoint) {
    for (const Settings& raw : kSettingsTable) {
        const Settings n = arcsinh::NormalizeSettings(raw);
        const double s = arcsinh::StretchParameter(n.stretchStrength);
        double previous = arcsinh::IntensityCurve(0.0, n, s);
        for (int i = 1; i <= 20000; ++i) {
            const double y = arcsinh::IntensityCurve(i / 20000.0, n, s);
            // The slack of 1e-12 absorbs rounding between neighbouring samples that are nearly
            // equal; a real dip in the curve would be larger.
            ASSERT_GE(y, previous - 1e-12) << "at " << i / 20000.0;
            previous = y;
        }
    }
    // Normalisation stops at 242 levels; a raw 300 handed to the curve is cut at 95 % of the range.
    EXPECT_EQ(arcsinh::NormalizeSettings({50, 300, 75, 50, 0, 0, 100}).blackPoint, 242.0);
    // These settings skip NormalizeSettings, so the curve itself must apply the 0.95 cap. The
    // arcsinh step lifts an input of 0.96 to about 0.99, above the cap, and it must still come out
    // darker than 0.99 does.
    const Settings raw{80, 300, 50, 20, 0, 0, 100};
    for (const double v : {0.949, 0.96, 0.99}) {
        EXPECT_NEAR(arcsinh::IntensityCurve(v, raw, 100.0), referenceCurve(v, raw, 100.0), 1e-12) << v;
    }
    EXPECT_LT(arcsinh::IntensityCurve(0.96, raw, 100.0), arcsinh::IntensityCurve(0.99, raw, 100.0));
}

// A plain min/max clamp would let NaN through. The expected values are read from a default
// Settings, so the test follows a change of defaults.
TEST(Arcsinh, NormalisationSendsNaNToTheDefault) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Settings n = arcsinh::NormalizeSettings({nan, nan, nan, nan, nan, nan, nan});
    const Settings defaults;
    EXPECT_EQ(n.stretchStrength, defaults.stretchStrength);
    EXPECT_EQ(n.blackPoint, defaults.blackPoint);
    EXPECT_EQ(n.shadowProtection, defaults.shadowProtection);
    EXPECT_EQ(n.highlightProtection, defaults.highlightProtection);
    EXPECT_EQ(n.vibrance, defaults.vibrance);
    EXPECT_EQ(n.saturation, defaults.saturation);
    EXPECT_EQ(n.outputOpacity, defaults.outputOpacity);
}

// Null is accepted because the count is 0; with two pixels the same pointers are refused. The
// extremes must read 0, not the starting values of a minimum search.
TEST(Arcsinh, EmptyRunAcceptsNullBuffersAndReportsZeroExtremes) {
    Diagnostics d;
    arcsinh::ProcessFloat3(nullptr, nullptr, 0, Settings{}, &d, CancellationToken{});
    EXPECT_EQ(d.pixelCount, 0U);
    EXPECT_EQ(d.workerCount, 1U);
    EXPECT_EQ(d.inputMinimum, 0.0);
    EXPECT_EQ(d.inputMaximum, 0.0);
    EXPECT_EQ(d.outputMinimum, 0.0);
    EXPECT_EQ(d.outputMaximum, 0.0);
    EXPECT_TRUE(arcsinh::ProcessRgb8(nullptr, 0, Settings{}, &d, CancellationToken{}).empty());
}

TEST(Arcsinh, ManyWorkersGiveTheSameResultAsOne) {
    const std::uint64_t pixels = 1000000;
    std::vector<float> input(3 * pixels);
    // 7919 and 10007 share no factor, so the samples pass through all 10007 levels from 0 to 1
    // before repeating.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 7919) % 10007) / 10006.0f;
    const Settings settings{85, 20, 60, 40, 30, 10, 90};
    Diagnostics whole;
    const std::vector<float> together = process(input, settings, &whole);
    // One million pixels is about 3.8 blocks of 262,144, hence four workers, or fewer on a machine
    // with fewer threads.
    EXPECT_EQ(whole.workerCount, std::min<std::uint64_t>(4, velmora::runtime::hardwareThreads()));

    // Pieces below 262,144 pixels each run on one worker.
    std::vector<float> apart(input.size());
    Diagnostics merged;
    // Five pieces of 200,000 pixels cover the image without a gap. Offsets are tripled because
    // first counts pixels and the buffers hold three floats for each.
    for (std::uint64_t first = 0; first < pixels; first += 200000) {
        Diagnostics piece;
        arcsinh::ProcessFloat3(input.data() + 3 * first, apart.data() + 3 * first, 200000, settings, &piece,
                               CancellationToken{});
        EXPECT_EQ(piece.workerCount, 1U);
        merged.nearBlackPixels += piece.nearBlackPixels;
        merged.nearWhitePixels += piece.nearWhitePixels;
        merged.blackClippedPixels += piece.blackClippedPixels;
        merged.highlightClippedPixels += piece.highlightClippedPixels;
        merged.inputMinimum = std::min(merged.inputMinimum, piece.inputMinimum);
        merged.outputMaximum = std::max(merged.outputMaximum, piece.outputMaximum);
    }
    // Equality is exact: a pixel's result may not depend on where the work was split.
    EXPECT_EQ(together, apart);
    EXPECT_EQ(whole.pixelCount, pixels);
    EXPECT_EQ(whole.nearBlackPixels, merged.nearBlackPixels);
    EXPECT_EQ(whole.nearWhitePixels, merged.nearWhitePixels);
    EXPECT_EQ(whole.blackClippedPixels, merged.blackClippedPixels);
    EXPECT_EQ(whole.highlightClippedPixels, merged.highlightClippedPixels);
    EXPECT_EQ(whole.inputMinimum, merged.inputMinimum);
    EXPECT_EQ(whole.outputMaximum, merged.outputMaximum);
}

// Small blocks stay on the caller; 200,000 pixels convert on several workers.
TEST(Arcsinh, Rgb8EntryRoundsTheFloatResult) {
    for (const std::size_t pixels : {std::size_t{768}, std::size_t{200000}}) {
        std::vector<std::uint8_t> bytes(3 * pixels);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 37 + i / 3) % 256);
        std::vector<float> asFloat(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) asFloat[i] = static_cast<float>(bytes[i]) / 255.0f;
        const Settings settings{60, 10, 50, 50, 20, 0, 100};
        Diagnostics fromBytes;
        Diagnostics fromFloats;
        const std::vector<std::uint8_t> got =
            arcsinh::ProcessRgb8(bytes.data(), pixels, settings, &fromBytes, CancellationToken{});
        const std::vector<float> want = process(asFloat, settings, &fromFloats);
        ASSERT_EQ(got.size(), bytes.size());
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Rounding goes to the nearest level, so 0.5 * 255 = 127.5 becomes 128. Mismatches are
            // counted rather than asserted one by one, which keeps a broken run from printing
            // thousands of lines.
            wrong += got[i] != static_cast<std::uint8_t>(std::lround(static_cast<double>(want[i]) * 255.0));
        }
        EXPECT_EQ(wrong, 0U) << pixels << " pixels";
        EXPECT_EQ(fromBytes.nearBlackPixels, fromFloats.nearBlackPixels);
        EXPECT_EQ(fromBytes.outputMaximum, fromFloats.outputMaximum);
        EXPECT_EQ(fromBytes.workerCount, fromFloats.workerCount);
    }
}

TEST(Arcsinh, RefusesMissingBuffersAndFiredTokens) {
    const auto messageOf = [](auto call) -> std::string {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "<none>";
    };
    std::vector<float> buffer(6, 0.5f);
    EXPECT_EQ(messageOf([&] { arcsinh::ProcessFloat3(nullptr, buffer.data(), 2, Settings{}, nullptr, {}); }),
              "Arcsinh source and destination buffers are required.");
    EXPECT_EQ(messageOf([&] { arcsinh::ProcessFloat3(buffer.data(), nullptr, 2, Settings{}, nullptr, {}); }),
              "Arcsinh source and destination buffers are required.");
    EXPECT_EQ(messageOf([&] { arcsinh::ProcessRgb8(nullptr, 2, Settings{}, nullptr, {}); }),
              "Arcsinh RGB8 source buffer is required.");

    std::atomic<bool> flag{true};
    std::atomic<std::uint64_t> generation{5};
    const std::vector<float> source(3 * 300000, 0.25f);
    std::vector<float> destination(source.size(), -1.0f);
    // The first token fires through its flag, the second because it names generation 4 while the
    // counter already reads 5.
    for (const CancellationToken& fired : {CancellationToken{&flag, nullptr, 0}, CancellationToken{nullptr, &generation, 4}}) {
        EXPECT_THROW(arcsinh::ProcessFloat3(source.data(), destination.data(), 300000, Settings{}, nullptr, fired),
                     velmora::runtime::OperationCancelled);
        // Even a single pixel must notice the token. The temporary vector lives until the end of
        // the full call, so its pointer stays valid.
        EXPECT_THROW(arcsinh::ProcessRgb8(std::vector<std::uint8_t>(3, 1).data(), 1, Settings{}, nullptr, fired),
                     velmora::runtime::OperationCancelled);
    }
    // Untouched -1 values show that cancellation was noticed before the first write.
    EXPECT_TRUE(std::all_of(destination.begin(), destination.end(), [](float v) { return v == -1.0f; }));
}

TEST(Arcsinh, DiagnosticsJsonIsOneCompactLineWithTheNormalisedSettings) {
    Diagnostics d;
    d.pixelCount = 12;
    d.blackClippedPixels = 1;
    d.highlightClippedPixels = 2;
    d.nearBlackPixels = 3;
    d.nearWhitePixels = 4;
    d.workerCount = 2;
    d.inputMinimum = 0.125;
    d.inputMaximum = 0.5;
    d.outputMinimum = 0.0000004;
    d.outputMaximum = 1;
    d.stretchParameter = 999;
    d.elapsedMs = 3.25;
    // Settings go in raw and come out clamped: 120 becomes 100, 300 becomes 242 and -150 becomes
    // -100, while 20.5 is kept. Numbers have six decimals, so 0.0000004 prints as 0.000000. The
    // whole string is compared, so renaming or reordering a field fails here.
    EXPECT_EQ(arcsinh::DiagnosticsJson(d, {120, 300, 75, 50, -150, 20.5, 100}),
              "{\"pixelCount\":12,\"blackClippedPixels\":1,\"highlightClippedPixels\":2,\"nearBlackPixels\":3,"
              "\"nearWhitePixels\":4,\"workerCount\":2,\"inputMinimum\":0.125000,\"inputMaximum\":0.500000,"
              "\"outputMinimum\":0.000000,\"outputMaximum\":1.000000,\"stretchParameter\":999.000000,"
              "\"elapsedMs\":3.250000,\"settings\":{\"stretchStrength\":100.000000,\"blackPoint\":242.000000,"
              "\"shadowProtection\":75.000000,\"highlightProtection\":50.000000,\"vibrance\":-100.000000,"
              "\"saturation\":20.500000,\"outputOpacity\":100.000000}}");
}

TEST(Arcsinh, SelfTestPassesAndNamesItsWorkerCount) {
    // The starting text proves that SelfTest replaces the report instead of appending to it.
    std::string report = "stale";
    EXPECT_TRUE(arcsinh::SelfTest(report)) << report;
    const std::uint64_t workers = std::min<std::uint64_t>(2, velmora::runtime::hardwareThreads());
    EXPECT_EQ(report, "PASS: identity, parallel identity (" + std::to_string(workers) +
                          " workers), endpoints, monotonicity, gamut, colour-ratio and colour-boost checks.\n");
}

}  // namespace
