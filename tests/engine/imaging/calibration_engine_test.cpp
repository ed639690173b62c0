/*
 * Checks the calibration of raw sensor frames along its whole path: frames are combined into a
 * median master, a Flat is calibrated and divided by its median into a response, and a Light has
 * Bias and Dark subtracted before it is divided by that response. Tables of small cases hold
 * pixels that can be worked out by hand, with error texts compared word for word. The last test
 * runs the full path on a simulated sensor and judges the result by statistics.
 */
#include "imaging/calibration_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "fixtures/sensor_frames.h"
#include "fixtures/numbers.h"

namespace {

using velmora::imaging::CalibratedLight;
using velmora::imaging::CalibrationEngine;
using velmora::imaging::CalibrationFrame;
using velmora::imaging::CalibrationMasterView;
using velmora::imaging::CalibrationOptions;
using velmora::imaging::FlatResponse;
using velmora::imaging::ImageBuffer;
using velmora::imaging::MasterFrame;
using velmora::imaging::Metadata;

using velmora::fixtures::kNaNf;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Role codes of this test; the engine only tells 0 (Light) from the rest.
constexpr std::uint32_t kLight = 0;
constexpr std::uint32_t kBias = 1;
constexpr std::uint32_t kDark = 2;
constexpr std::uint32_t kFlat = 3;

// Does not check that the pixel count equals width * height * channels, so the caller must pass
// matching sizes.
ImageBuffer image(std::uint64_t width, std::uint64_t height, const std::vector<float>& pixels, std::uint64_t channels = 1,
                  Metadata metadata = {}) {
    ImageBuffer result;
    result.width = width;
    result.height = height;
    result.channels = channels;
    result.pixels.assign(pixels.begin(), pixels.end());
    result.metadata = std::move(metadata);
    return result;
}

ImageBuffer constant(std::uint64_t width, std::uint64_t height, float value, Metadata metadata = {}) {
    return image(width, height, std::vector<float>(static_cast<std::size_t>(width * height), value), 1,
                 std::move(metadata));
}

// The master counts as made from one frame. A Dark whose exposure is left at 0 has no usable
// exposure ratio and is subtracted unscaled.
MasterFrame master(ImageBuffer pixels, std::uint32_t role, double exposure = 0.0) {
    return {std::move(pixels), role, exposure, 1};
}

TEST(BuildMedianMaster, MedianOfTheFiniteSamples) {
    struct Case {
        std::vector<float> values;  // one single-pixel frame each
        float median;               // NaN: no finite sample
    };
    // An even count averages the two middle values: 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5. NaN and
    // both infinities are dropped first, so inf, 4, -inf, 6 gives 5, and a pixel without finite
    // samples becomes NaN.
    const std::vector<Case> cases = {
        {{7.0F}, 7.0F},
        {{1.0F, 5.0F, 2.0F}, 2.0F},
        {{1.0F, 2.0F, 3.0F, 10.0F}, 2.5F},
        {{kNaNf, 1.0F, 3.0F}, 2.0F},
        {{kInf, 4.0F, -kInf, 6.0F}, 5.0F},
        {{kNaNf, kNaNf}, kNaNf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.values));
        std::vector<CalibrationFrame> frames;
        for (const float v : c.values) frames.push_back({constant(1, 1, v), kDark, 30.0});
        // Only the first frame carries this key, so finding it in the master shows that the first
        // frame's metadata is kept.
        frames.front().image.metadata["EXPTIME"] = "30";
        frames.front().exposure = 30.0;
        std::string error = "stale";
        const std::optional<MasterFrame> built = CalibrationEngine::buildMedianMaster(frames, error, 0);
        ASSERT_TRUE(built.has_value()) << error;
        EXPECT_TRUE(error.empty());
        if (std::isnan(c.median)) {
            EXPECT_TRUE(std::isnan(built->image.pixels[0]));
        } else {
            EXPECT_EQ(built->image.pixels[0], c.median);
        }
        // Counts the frames given, including those whose sample was NaN or infinite.
        EXPECT_EQ(built->frameCount, c.values.size());
        EXPECT_EQ(built->role, kDark);
        EXPECT_EQ(built->exposure, 30.0);
        EXPECT_EQ(built->image.metadata.at("EXPTIME"), "30");
    }
}

// Ten samples cut into chunks of 3, 3, 3 and 1 with four threads, one chunk
// with one thread: every sample gets its own median either way.
TEST(BuildMedianMaster, ChunksCoverEverySample) {
    std::vector<CalibrationFrame> frames;
    for (int k = 0; k < 5; ++k) {
        std::vector<float> pixels;
        // The five values of a pixel differ, since 3k mod 11 does not repeat for k below 5. Pixel
        // 0 gets 0, 3, 6, 9, 1 with median 3, and pixel 1 gets 7, 10, 2, 5, 8 with median 7, so a
        // shifted chunk would show.
        for (int i = 0; i < 10; ++i) pixels.push_back(static_cast<float>((i * 7 + k * 3) % 11));
        frames.push_back({image(5, 2, pixels), kBias, 0.0});
    }
    velmora::imaging::PixelVector expected;
    for (int i = 0; i < 10; ++i) {
        std::vector<float> stack;
        for (const CalibrationFrame& frame : frames) stack.push_back(frame.image.pixels[static_cast<std::size_t>(i)]);
        std::sort(stack.begin(), stack.end());
        expected.push_back(stack[2]);
    }
    for (const std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{4}, std::uint64_t{0}}) {
        std::string error;
        const std::optional<MasterFrame> built = CalibrationEngine::buildMedianMaster(frames, error, limit);
        ASSERT_TRUE(built.has_value()) << error;
        EXPECT_EQ(built->image.pixels, expected) << limit;
    }
}

TEST(BuildMedianMaster, RejectsMixedOrInvalidFrames) {
    // Fifteen pixels for a 4 x 4 frame make the image invalid. The 48 pixels of the colour frame
    // fit 4 x 4 x 3, so only its channel count clashes with the Bias.
    ImageBuffer truncated = constant(4, 4, 1.0F);
    truncated.pixels.pop_back();
    ImageBuffer colour = image(4, 4, std::vector<float>(48, 1.0F), 3);
    const CalibrationFrame bias = {constant(4, 4, 1.0F), kBias, 0.0};
    struct Case {
        const char* name;
        std::vector<CalibrationFrame> frames;
        const char* error;
    };
    const char* const mixed = "Master frames must share role, dimensions and channel count.";
    const char* const invalid = "Master input must contain valid calibration frames.";
    // The first frame must be valid on its own and sets role and geometry for the rest. A fault
    // there gives the invalid text, while a later frame that differs or is itself invalid gives
    // the mixed text.
    const std::vector<Case> cases = {
        {"none", {}, "At least one calibration frame is required."},
        {"a Light first", {{constant(4, 4, 1.0F), kLight, 0.0}, bias}, invalid},
        {"an invalid image first", {{truncated, kBias, 0.0}, bias}, invalid},
        {"another role", {bias, {constant(4, 4, 1.0F), kDark, 0.0}}, mixed},
        {"another size", {bias, {constant(4, 5, 1.0F), kBias, 0.0}}, mixed},
        {"another channel count", {bias, {colour, kBias, 0.0}}, mixed},
        {"an invalid image later", {bias, {truncated, kBias, 0.0}}, mixed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(CalibrationEngine::buildMedianMaster(c.frames, error, 0).has_value());
        EXPECT_EQ(error, c.error);
    }
}

TEST(ParseCfaPattern, TokensAndOddOffsets) {
    struct Case {
        Metadata metadata;
        const char* pattern;
    };
    // Only the parity of an offset matters, not its sign. An odd x offset swaps the letters within
    // each row, RGGB to GRBG; an odd y offset swaps the two rows, so x 1 and y 3 together give
    // BGGR. Letter case, blanks and quotes in the value do not matter, and letters after the
    // fourth are ignored.
    const std::vector<Case> cases = {
        {{{"BAYERPAT", "RGGB"}}, "RGGB"},
        {{{"BAYERPAT", "rggb"}, {"XBAYROFF", "1"}}, "GRBG"},
        {{{"BAYERPAT", "rggb"}, {"XBAYROFF", "1"}, {"YBAYROFF", "3"}}, "BGGR"},
        {{{"BAYERPAT", "RGGB"}, {"BAYOFFY", "1"}}, "GBRG"},
        {{{"BAYERPAT", "BGGR"}, {"XOFFSET", "-1"}}, "GBRG"},
        {{{"BAYERPAT", "RGGB"}, {"XBAYROFF", "2"}, {"YBAYROFF", "-4"}}, "RGGB"},
        {{{"BAYERPAT", "RGGBX"}}, "RGGB"},
        {{{"BAYERPAT", "RGB"}}, ""},
        {{{"COLORTYP", " 'gb rg' "}}, "GBRG"},
        {{{"BAYERPAT", ""}, {"CFA", "bggr"}}, "BGGR"},
        {{{"bayerpat", "RGGB"}}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CalibrationEngine::parseCfaPattern(c.metadata), c.pattern) << ::testing::PrintToString(c.metadata);
    }
}

TEST(PrepareFlatResponse, CalibratedFlatAndDivisors) {
    // c = Flat - Flat-dark = 8, 10, ..., 22 over a 4 x 2 image.
    const MasterFrame flat = master(image(4, 2, {10, 12, 14, 16, 18, 20, 22, 24}), kFlat);
    const MasterFrame flatDark = master(constant(4, 2, 2.0F), kDark);
    const MasterFrame bias = master(constant(4, 2, 6.0F), kBias);
    const CalibrationOptions options;
    const std::vector<float> calibrated = {8, 10, 12, 14, 16, 18, 20, 22};
    // The Flat less Bias 6 instead of Flat-dark 2, so each sample is 4 lower than in calibrated.
    const std::vector<float> lessBias = {4, 6, 8, 10, 12, 14, 16, 18};

    struct Case {
        const char* name;
        CalibrationMasterView masters;
        Metadata metadata;
        bool normalize;
        std::vector<float> numerators;
        std::vector<float> divisors;  // per sample
    };
    // Bayer phases of the 4 x 2 image: 0 1 0 1 / 2 3 2 3; medians 10, 12, 18, 20.
    const std::vector<float> phaseDivisors = {10, 12, 10, 12, 18, 20, 18, 20};
    // Masters are listed as Bias, Dark, Flat, Flat-dark. Each global divisor is the mean of the
    // two middle samples of eight: 15 from 14 and 16, 11 from 10 and 12, 17 from 16 and 18. Phases
    // follow position, not colour: the two green positions of GRBG keep separate medians, 10 and
    // 20. Without normalization the divisor is 1 even when a pattern is present.
    const std::vector<Case> cases = {
        {"Flat-dark wins over Bias",
         {&bias, nullptr, &flat, &flatDark},
         {},
         true,
         calibrated,
         std::vector<float>(8, 15)},
        {"Bias without Flat-dark", {&bias, nullptr, &flat, nullptr}, {}, true, lessBias, std::vector<float>(8, 11)},
        {"Flat alone",
         {nullptr, nullptr, &flat, nullptr},
         {},
         true,
         {10, 12, 14, 16, 18, 20, 22, 24},
         std::vector<float>(8, 17)},
        {"CFA phases", {nullptr, nullptr, &flat, &flatDark}, {{"BAYERPAT", "GRBG"}}, true, calibrated, phaseDivisors},
        {"no normalization",
         {nullptr, nullptr, &flat, &flatDark},
         {{"BAYERPAT", "RGGB"}},
         false,
         calibrated,
         std::vector<float>(8, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationOptions caseOptions = options;
        caseOptions.normalizeFlat = c.normalize;
        const CalibrationFrame light = {constant(4, 2, 100.0F, c.metadata), kLight, 60.0};
        std::string error = "stale";
        const std::optional<FlatResponse> response =
            CalibrationEngine::prepareFlatResponse(light, c.masters, caseOptions, error);
        ASSERT_TRUE(response.has_value()) << error;
        EXPECT_TRUE(error.empty());
        EXPECT_TRUE(response->isValidFor(light.image));
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(response->response[i], c.numerators[i] / c.divisors[i]) << i;
    }

    // A colour Light ignores the pattern: one global divisor over all samples.
    const MasterFrame colourFlat = master(image(2, 1, {2, 4, 6, 8, 10, 12}, 3), kFlat);
    const CalibrationFrame colourLight = {image(2, 1, std::vector<float>(6, 1.0F), 3, {{"BAYERPAT", "RGGB"}}), kLight,
                                          1.0};
    std::string error;
    const std::optional<FlatResponse> colour =
        CalibrationEngine::prepareFlatResponse(colourLight, {nullptr, nullptr, &colourFlat, nullptr}, options, error);
    ASSERT_TRUE(colour.has_value()) << error;
    EXPECT_EQ(colour->response, (std::vector<float>{2.0F / 7, 4.0F / 7, 6.0F / 7, 8.0F / 7, 10.0F / 7, 12.0F / 7}));

    // Dead samples do not enter the median and pass into the response as they are.
    const MasterFrame deadFlat = master(image(4, 1, {kNaNf, 0.0F, 4.0F, 6.0F}), kFlat);
    const std::optional<FlatResponse> dead = CalibrationEngine::prepareFlatResponse(
        {constant(4, 1, 1.0F), kLight, 1.0}, {nullptr, nullptr, &deadFlat, nullptr}, options, error);
    ASSERT_TRUE(dead.has_value()) << error;
    EXPECT_TRUE(std::isnan(dead->response[0]));
    EXPECT_EQ(dead->response[1], 0.0F);
    EXPECT_EQ(dead->response[2], 0.8F);
}

TEST(PrepareFlatResponse, Failures) {
    const MasterFrame flat = master(constant(4, 4, 10.0F), kFlat);
    // Positive but too small: 1e-7 lies below the smallest response the engine accepts, so no
    // sample is left for a median.
    const MasterFrame dimFlat = master(constant(4, 4, 1e-7F), kFlat);
    // In an image one pixel wide x is always 0, so phases 1 and 3 of a mosaic have no samples.
    const MasterFrame narrowFlat = master(constant(1, 4, 10.0F), kFlat);
    const MasterFrame smallBias = master(constant(4, 3, 1.0F), kBias);
    const MasterFrame smallDark = master(constant(4, 3, 1.0F), kDark);
    const CalibrationFrame light = {constant(4, 4, 100.0F), kLight, 1.0};
    const CalibrationFrame cfaLight = {constant(4, 4, 100.0F, {{"BAYERPAT", "RGGB"}}), kLight, 1.0};
    const CalibrationFrame narrowCfa = {constant(1, 4, 100.0F, {{"BAYERPAT", "RGGB"}}), kLight, 1.0};
    struct Case {
        const char* name;
        CalibrationFrame light;
        CalibrationMasterView masters;
        bool prepared;
        const char* error;
    };
    // The 4 x 3 masters fail where they take part in the Flat calibration, as Bias or as
    // Flat-dark. The Dark takes no part, so its size does not matter here. The narrow Flat matches
    // its Light in size and fails only for its missing phases.
    const std::vector<Case> cases = {
        {"no Flat master", light, {nullptr, nullptr, nullptr, nullptr}, false, ""},
        {"not a Light",
         {light.image, kFlat, 1.0},
         {nullptr, nullptr, &flat, nullptr},
         false,
         "A valid light frame is required to prepare the Flat response."},
        {"Bias of another size",
         light,
         {&smallBias, nullptr, &flat, nullptr},
         false,
         "Every Flat calibration master must match the light geometry."},
        {"Flat-dark of another size",
         light,
         {nullptr, nullptr, &flat, &smallBias},
         false,
         "Every Flat calibration master must match the light geometry."},
        {"Dark is not used", light, {nullptr, &smallDark, &flat, nullptr}, true, ""},
        {"nothing above the minimum",
         light,
         {nullptr, nullptr, &dimFlat, nullptr},
         false,
         "The calibrated flat has no positive response."},
        {"one pixel wide mosaic",
         narrowCfa,
         {nullptr, nullptr, &narrowFlat, nullptr},
         false,
         "The calibrated CFA flat has an empty Bayer phase."},
        {"mosaic", cfaLight, {nullptr, nullptr, &flat, nullptr}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error = "stale";
        // The text starts as stale and must equal c.error afterwards, so the call has to set it on
        // failure and success alike.
        EXPECT_EQ(CalibrationEngine::prepareFlatResponse(c.light, c.masters, CalibrationOptions{}, error).has_value(),
                  c.prepared);
        EXPECT_EQ(error, c.error);
    }
}

TEST(CalibrateLight, BiasDarkScalingAndDeadFlatPixels) {
    const MasterFrame bias = master(constant(3, 2, 10.0F), kBias);
    const MasterFrame dark = master(constant(3, 2, 30.0F), kDark, 60.0);
    const MasterFrame darkWithoutExposure = master(constant(3, 2, 30.0F), kDark, 0.0);
    // 120 s / 1e-300 s is far beyond the float range: the Dark is scaled by infinity.
    const MasterFrame darkOfTinyExposure = master(constant(3, 2, 30.0F), kDark, 1e-300);
    const CalibrationFrame light = {constant(3, 2, 100.0F, {{"FILTER", "L"}}), kLight, 120.0};
    struct Case {
        const char* name;
        CalibrationMasterView masters;
        bool scaleDark;
        float value;
    };
    // With Bias 10 and Dark 30 the dark signal alone is 20. The ratio 120 / 60 = 2 gives 100 - 10
    // - 40 = 50; unscaled it gives 70. Without Bias the Dark is subtracted whole, 100 - 30 = 70,
    // even with scaling on, because scaling would also multiply the bias level it still contains.
    const std::vector<Case> cases = {
        {"L - B - 2 (D - B)", {&bias, &dark, nullptr, nullptr}, true, 50.0F},
        {"no scaling asked", {&bias, &dark, nullptr, nullptr}, false, 70.0F},
        {"Dark without exposure", {&bias, &darkWithoutExposure, nullptr, nullptr}, true, 70.0F},
        {"ratio beyond the float range", {&bias, &darkOfTinyExposure, nullptr, nullptr}, true, -kInf},
        {"L - D without Bias", {nullptr, &dark, nullptr, nullptr}, true, 70.0F},
        {"Bias only", {&bias, nullptr, nullptr, nullptr}, true, 90.0F},
        {"nothing", {nullptr, nullptr, nullptr, nullptr}, true, 100.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationOptions options;
        options.scaleDarkByExposure = c.scaleDark;
        const CalibratedLight calibrated = CalibrationEngine::calibrateLight(light, c.masters, nullptr, options);
        ASSERT_TRUE(calibrated.error.empty()) << calibrated.error;
        EXPECT_EQ(calibrated.image.pixels, velmora::imaging::PixelVector(6, c.value));
        // The mark is set even when no master was given, and the Light's own keys survive.
        EXPECT_EQ(calibrated.image.metadata.at("VELMORA_CALIBRATED"), "true");
        EXPECT_EQ(calibrated.image.metadata.at("FILTER"), "L");
        EXPECT_EQ(calibrated.image.width, 3U);
    }

    // Dead Flat samples carry no signal: NaN, which integration skips.
    const MasterFrame flat = master(constant(3, 2, 1.0F), kFlat);
    // The division uses this response, not the pixels of the Flat master, which are all 1. Bias
    // leaves 90, so 2.0 gives 45 and 0.5 gives 180. Zero, NaN, 1e-6 and -1 become NaN; 1e-6 is
    // positive but still too small to divide by.
    const FlatResponse response = {3, 2, 1, {2.0F, 0.0F, kNaNf, 1e-6F, -1.0F, 0.5F}};
    const CalibratedLight flattened =
        CalibrationEngine::calibrateLight(light, {&bias, nullptr, &flat, nullptr}, &response, CalibrationOptions{});
    ASSERT_TRUE(flattened.error.empty()) << flattened.error;
    EXPECT_EQ(flattened.image.pixels[0], 45.0F);
    for (const std::size_t i : {1U, 2U, 3U, 4U}) EXPECT_TRUE(std::isnan(flattened.image.pixels[i])) << i;
    EXPECT_EQ(flattened.image.pixels[5], 180.0F);
}

TEST(CalibrateLight, Failures) {
    const CalibrationFrame light = {constant(3, 2, 100.0F), kLight, 60.0};
    const MasterFrame flat = master(constant(3, 2, 1.0F), kFlat);
    const MasterFrame smallDark = master(constant(2, 2, 1.0F), kDark);
    const FlatResponse fitting = {3, 2, 1, std::vector<float>(6, 1.0F)};
    const FlatResponse small = {2, 2, 1, std::vector<float>(4, 1.0F)};
    const char* const geometry = "Every calibration master must match the light geometry.";
    const char* const needsResponse = "A prepared Flat response matching the Light is required.";
    struct Case {
        const char* name;
        CalibrationFrame light;
        CalibrationMasterView masters;
        const FlatResponse* response;
        const char* error;
    };
    // A Flat master needs a prepared response, and a response must have the Light's size, 3 x 2.
    // The role counts as well as the pixels: the same image tagged as Bias is refused as a Light.
    const std::vector<Case> cases = {
        {"not a Light", {light.image, kBias, 0.0}, {}, nullptr, "A valid light frame is required."},
        {"empty Light", {ImageBuffer{}, kLight, 0.0}, {}, nullptr, "A valid light frame is required."},
        {"Dark of another size", light, {nullptr, &smallDark, nullptr, nullptr}, nullptr, geometry},
        {"Flat without response", light, {nullptr, nullptr, &flat, nullptr}, nullptr, needsResponse},
        {"response of another size", light, {nullptr, nullptr, &flat, nullptr}, &small, needsResponse},
        // A response is applied whenever given, so it is checked without a Flat too.
        {"stray response of another size", light, {}, &small, needsResponse},
        {"stray response that fits", light, {}, &fitting, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CalibratedLight result = CalibrationEngine::calibrateLight(c.light, c.masters, c.response, {});
        EXPECT_EQ(result.error, c.error);
        // A failed call returns no pixels and a successful one does, so either field tells the two
        // apart.
        EXPECT_EQ(result.image.pixels.empty(), result.error[0] != '\0');
    }
}

// A synthetic mosaic sensor with a bias pattern, dark current and hot pixels,
// vignetting and per-colour gains: masters from nine frames each calibrate a
// Light back to the sky seen through the Flat's per-phase median response,
// with the noise the frames carry. Hot pixels need the 2x dark scaling.
TEST(SyntheticSensor, CalibratesBackToTheSkyWithinTheNoise) {
    velmora::fixtures::SensorModel model;
    model.width = 96;
    model.height = 64;
    constexpr int kMasterFrames = 9;
    constexpr double kDarkExposure = 60.0;
    constexpr double kLightExposure = 120.0;
    const std::size_t n = static_cast<std::size_t>(model.width * model.height);

    // Builds one master from nine simulated exposures. Frame k uses seedBase + k and the bases lie
    // 100 apart, so no two master frames share a seed, nor does one share the Light's 400. The
    // check is EXPECT because a fatal ASSERT needs a function returning void, and this lambda
    // returns the master.
    const auto masterOf = [&](std::uint32_t role, double exposure, float signal, std::uint64_t seedBase) {
        std::vector<CalibrationFrame> frames;
        // A signal of 0 passes an empty level rather than a plane of zeros, for frames taken
        // without light.
        const std::vector<float> level = signal > 0.0F ? std::vector<float>(n, signal) : std::vector<float>();
        for (int k = 0; k < kMasterFrames; ++k) {
            frames.push_back(
                {velmora::fixtures::exposeSensor(model, level, exposure, seedBase + static_cast<std::uint64_t>(k)),
                 role, exposure});
        }
        std::string error;
        std::optional<MasterFrame> built = CalibrationEngine::buildMedianMaster(frames, error, 0);
        EXPECT_TRUE(built.has_value()) << error;
        return *built;
    };
    const MasterFrame bias = masterOf(kBias, 0.0, 0.0F, 100);
    const MasterFrame dark = masterOf(kDark, kDarkExposure, 0.0F, 200);
    // The Flat has exposure 0 like the Bias frames, so the Bias is what gets subtracted from it
    // and no Flat-dark is made.
    const MasterFrame flat = masterOf(kFlat, 0.0, 20000.0F, 300);

    std::vector<float> sky(n);
    for (std::uint64_t y = 0; y < model.height; ++y) {
        for (std::uint64_t x = 0; x < model.width; ++x) {
            sky[y * model.width + x] = 800.0F + 2.0F * static_cast<float>(x) + 1.0F * static_cast<float>(y);
        }
    }
    // Exposes, prepares and calibrates one Light, then fills phaseDivisor with the divisor
    // expected at each pixel. Both calls use seed 400, so their inputs differ only in whether the
    // metadata holds a Bayer pattern.
    const auto calibrate = [&](const Metadata& metadata, std::vector<float>& phaseDivisor) {
        CalibrationFrame light = {velmora::fixtures::exposeSensor(model, sky, kLightExposure, 400), kLight,
                                  kLightExposure};
        // Must be set before the response is prepared, since the pattern is read from the Light.
        light.image.metadata = metadata;
        const CalibrationMasterView view = {&bias, &dark, &flat, nullptr};
        std::string error;
        const std::optional<FlatResponse> response =
            CalibrationEngine::prepareFlatResponse(light, view, CalibrationOptions{}, error);
        EXPECT_TRUE(response.has_value()) << error;
        const CalibratedLight calibrated = CalibrationEngine::calibrateLight(light, view, &*response, {});
        EXPECT_TRUE(calibrated.error.empty()) << calibrated.error;
        // What the Flat was divided by: the median of the noiseless response
        // over each phase with the pattern, over the whole mosaic without.
        std::vector<std::vector<double>> phases(4);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t x = i % model.width;
            const std::uint64_t y = i / model.width;
            // The phase is column parity plus twice row parity: x = 3, y = 2 gives 1 + 0 = 1.
            // Without metadata every pixel falls into phase 0, so its median is the global one and
            // phases 1 to 3 stay empty.
            const std::size_t phase = metadata.empty() ? 0 : (x & 1U) + 2 * (y & 1U);
            phases[phase].push_back(velmora::fixtures::sensorResponse(model, x, y));
        }
        std::vector<double> medians(4, 0.0);
        for (std::size_t p = 0; p < 4; ++p) {
            if (phases[p].empty()) continue;
            std::sort(phases[p].begin(), phases[p].end());
            const std::size_t m = phases[p].size();
            medians[p] = m % 2 == 1 ? phases[p][m / 2] : 0.5 * (phases[p][m / 2 - 1] + phases[p][m / 2]);
        }
        phaseDivisor.assign(n, 0.0F);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::size_t phase = metadata.empty() ? 0 : (i % model.width & 1U) + 2 * (i / model.width & 1U);
            phaseDivisor[i] = static_cast<float>(medians[phase]);
        }
        return calibrated.image;
    };

    // v = L - B - 2 (D - B) = L - 2D + B; a median of nine frames has about
    // 1.46 / 9 of the variance of one.
    const double masterVariance = 1.46 / kMasterFrames * model.readNoise * model.readNoise;
    // The Dark enters with weight 2 and the Bias with weight 1, so the master variance counts 4 +
    // 1 = 5 times. With 1.46 / 9 = 0.162 the total is 1 + 0.81, and noise is about 1.35 times the
    // read noise.
    const double noise = std::sqrt(model.readNoise * model.readNoise + 5.0 * masterVariance);

    std::vector<float> divisor;
    const ImageBuffer calibrated = calibrate({{"BAYERPAT", "RGGB"}}, divisor);
    std::vector<double> phaseSum(4, 0.0);
    std::vector<double> phaseCount(4, 0.0);
    double squares = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t x = i % model.width;
        const std::uint64_t y = i / model.width;
        // The subtracted Light holds sky * response and the normalized Flat holds response /
        // median, so the quotient is sky * median: vignetting cancels and the divisor remains.
        const double expected = static_cast<double>(sky[i]) * static_cast<double>(divisor[i]);
        // The Light's noise, seen through the response the pixel was divided by.
        const double scale = static_cast<double>(divisor[i]) / velmora::fixtures::sensorResponse(model, x, y);
        const double z = (static_cast<double>(calibrated.pixels[i]) - expected) / (noise * scale);
        const std::size_t phase = (x & 1U) + 2 * (y & 1U);
        phaseSum[phase] += z;
        phaseCount[phase] += 1.0;
        squares += z * z;
    }
    const double rms = std::sqrt(squares / static_cast<double>(n));
    // If the noise model holds, z has unit variance and rms is close to 1. Hot pixels left behind
    // by a wrong Dark scaling would push it up.
    EXPECT_GT(rms, 0.85);
    EXPECT_LT(rms, 1.15);
    // Each phase has 6144 / 4 = 1536 pixels, so the mean of z has a standard deviation of about
    // 0.026 and may be off by five of those, about 0.13. This can catch a constant offset too
    // small to move rms.
    for (std::size_t p = 0; p < 4; ++p)
        EXPECT_LT(std::fabs(phaseSum[p] / phaseCount[p]), 5.0 / std::sqrt(phaseCount[p])) << p;

    // The per-phase divisors keep the sensor's colour response (red at 0.6 of
    // green); one global divisor would flatten the mosaic's colours away.
    const auto phaseMeanOverSky = [&](const ImageBuffer& result, std::size_t phase) {
        double sum = 0.0;
        double count = 0.0;
        for (std::uint64_t i = 0; i < n; ++i) {
            if ((i % model.width & 1U) + 2 * (i / model.width & 1U) != phase) continue;
            sum += static_cast<double>(result.pixels[i]) / static_cast<double>(sky[i]);
            count += 1.0;
        }
        return sum / count;
    };
    const double gainRatio = model.phaseGain[0] / model.phaseGain[1];
    EXPECT_NEAR(phaseMeanOverSky(calibrated, 0) / phaseMeanOverSky(calibrated, 1), gainRatio, 0.01);
    // This call overwrites divisor, so the z scores above must be finished before it. One median
    // now serves all phases, so red and green both come back as sky times the same number and
    // their ratio is 1.
    const ImageBuffer global = calibrate({}, divisor);
    EXPECT_NEAR(phaseMeanOverSky(global, 0) / phaseMeanOverSky(global, 1), 1.0, 0.01);
}

}  // namespace
