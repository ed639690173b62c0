/*
 * Runs the Orton glow on small float RGB images and compares the returned rows, the diagnostics
 * and the progress reports with worked values. Settings are positional braces: blur amount, black
 * point, glow strength, saturation, vibrance and last a factor on the blur radius, so a field
 * added in between would silently shift these cases. The two integers after width and height pick
 * the first output row and the number of rows. BlurRadius feeds HaloRowsForRadius, which tells a
 * caller how many extra rows a band needs to match a full run.
 */
#include "effects/orton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/exception_text.h"
#include "fixtures/tone_sky.h"

namespace {

namespace orton = velmora::orton;

using velmora::fixtures::messageOf;

TEST(OrtonSelfTest, Passes) {
    std::string report;
    EXPECT_TRUE(orton::SelfTest(report)) << report;
    // The report is compared whole, so any change to the wording SelfTest writes on success has to
    // be made here too.
    EXPECT_EQ(report,
              "identity, interleaved RGB blur equivalence, midtone coverage, soft black-point selectivity, gamut, "
              "deterministic glow, colour controls and halo-safe chunk equivalence passed");
}

// Saturation and vibrance are 30 in the first run, yet glow strength 0 must hand back the input
// with nothing but clamping: sample 3 (1.4) returns as 1 and sample 4 (-0.3) as 0.
TEST(OrtonGlow, ZeroStrengthIsTheClampedInputAndNoBlackPointGivesTheFullWeight) {
    std::vector<float> sky = velmora::fixtures::toneSky(50, 40, 13);
    sky[3] = 1.4f;
    sky[4] = -0.3f;
    orton::Diagnostics d;
    const std::vector<float> same = orton::ProcessFloat3(sky.data(), 50, 40, 0, 40, {60, 40, 0, 30, 30, 1}, &d, {}, {});
    for (std::size_t i = 0; i < sky.size(); ++i) ASSERT_EQ(same[i], std::clamp(sky[i], 0.0f, 1.0f)) << i;
    EXPECT_EQ(d.meanGlowWeight, 0.0);

    // Black point 0 holds no pixel back, so the mean weight is the strength alone, 35 / 100 =
    // 0.35, whatever the sky holds.
    orton::ProcessFloat3(sky.data(), 50, 40, 0, 40, {60, 0, 35, 0, 0, 1}, &d, {}, {});
    EXPECT_NEAR(d.meanGlowWeight, 0.35, 1e-12);
    // A high black point withdraws the glow from the dark parts more than from bright ones.
    const std::vector<float> dim(20 * 20 * 3, 0.1f);
    // Both fields are flat and share their settings, so the two mean weights differ by the level
    // alone, 0.1 against 0.6.
    const std::vector<float> mid(20 * 20 * 3, 0.6f);
    orton::Diagnostics darkD;
    orton::Diagnostics midD;
    orton::ProcessFloat3(dim.data(), 20, 20, 0, 20, {10, 60, 50, 0, 0, 1}, &darkD, {}, {});
    orton::ProcessFloat3(mid.data(), 20, 20, 0, 20, {10, 60, 50, 0, 0, 1}, &midD, {}, {});
    EXPECT_LT(darkD.meanGlowWeight, midD.meanGlowWeight);
}

TEST(OrtonGlow, BlackAndWhitePixelsUnderTheGlow) {
    // A black pixel in a bright field gets only the glow; a white one stays white.
    std::vector<float> field(9 * 9 * 3, 0.9f);
    // The centre pixel (4, 4) starts at sample (4 × 9 + 4) × 3 = 120; the next loop whitens the
    // corner pixel (0, 0).
    for (int c = 0; c < 3; ++c) field[(4 * 9 + 4) * 3 + static_cast<std::size_t>(c)] = 0.0f;
    for (int c = 0; c < 3; ++c) field[static_cast<std::size_t>(c)] = 1.0f;
    const std::vector<float> out = orton::ProcessFloat3(field.data(), 9, 9, 0, 9, {0, 0, 40, 0, 0, 1}, nullptr, {}, {});
    // blurAmount 0: the glow of the black pixel is its own squared value, screened: 0.
    EXPECT_EQ(out[(4 * 9 + 4) * 3], 0.0f);
    EXPECT_EQ(out[0], 1.0f);
    // Blur amount 6 brings the 0.9 neighbours into the black pixel's glow, so it rises. White
    // holds because screening 1 with a value v gives 1 - (1 - 1) × (1 - v) = 1.
    const std::vector<float> blurred = orton::ProcessFloat3(field.data(), 9, 9, 0, 9, {6, 0, 40, 0, 0, 1}, nullptr, {}, {});
    EXPECT_GT(blurred[(4 * 9 + 4) * 3], 0.1f);
    EXPECT_EQ(blurred[0], 1.0f);
}

TEST(OrtonGlow, ProgressRunsThroughItsTwelveValues) {
    const std::vector<float> sky = velmora::fixtures::toneSky(20, 16, 1);
    for (const double blur : {0.0, 25.0}) {
        std::vector<double> reports;
        orton::Diagnostics d;
        orton::ProcessFloat3(sky.data(), 20, 16, 0, 16, {blur, 0, 25, 0, 0, 1}, &d,
                             [&](double p) { reports.push_back(p); }, {});
        // After 0.01 come eight equal steps of 0.10625 that end at 0.88, then 0.9, 0.99 and 1. A
        // blur of 0 must report the same twelve values as a real one.
        const std::vector<double> expected{0.01,   0.13625, 0.2425, 0.34875, 0.455, 0.56125,
                                           0.6675, 0.77375, 0.88,   0.9,     0.99,  1.0};
        ASSERT_EQ(reports.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(reports[i], expected[i], 1e-12) << i;
        EXPECT_EQ(d.blurRadius, static_cast<int>(blur));
        // The margin over the radius is not constant: 2 rows at radius 0, 4 at 25 and, below, 3 at
        // 500.
        EXPECT_EQ(d.haloRows, blur == 0.0 ? 2 : 29);
    }
    // Below half a pixel the radius rounds to 0.
    orton::Diagnostics d;
    orton::ProcessFloat3(sky.data(), 20, 16, 0, 16, {10, 0, 25, 0, 0, 0.04}, &d, {}, {});
    // 10 × 0.04 = 0.4, which rounds down.
    EXPECT_EQ(d.blurRadius, 0);
    EXPECT_EQ(orton::HaloRowsForRadius(orton::BlurRadius(orton::Settings{})), 104);
    EXPECT_EQ(orton::HaloRowsForRadius(500), 503);
}

TEST(OrtonGlow, HaloPaddedBandsEqualTheFullRun) {
    const int w = 90;
    const int h = 160;
    const std::vector<float> sky = velmora::fixtures::toneSky(w, h, 17);
    const orton::Settings s{30, 20, 60, 15, -10, 1};
    const int halo = orton::HaloRowsForRadius(orton::BlurRadius(s));
    const std::vector<float> full = orton::ProcessFloat3(sky.data(), w, h, 0, h, s, nullptr, {}, {});
    const std::size_t row = static_cast<std::size_t>(w) * 3;
    for (int top = 0; top < h; top += 50) {
        const int rows = std::min(50, h - top);
        // The padding stops at the image's edges, so the first band has no rows above it and its
        // output starts at row 0 of the band. Elsewhere the output starts top - first rows down,
        // which is what the call passes.
        const int first = std::max(0, top - halo);
        const int last = std::min(h, top + rows + halo);
        const std::vector<float> band(sky.begin() + static_cast<std::ptrdiff_t>(first * row),
                                      sky.begin() + static_cast<std::ptrdiff_t>(last * row));
        const std::vector<float> out = orton::ProcessFloat3(band.data(), w, last - first, top - first, rows, s, nullptr, {}, {});
        // Sample i of a band lies top rows further down in the full run. The tolerance leaves room
        // for float rounding, as sums over a band and over the whole image need not round alike.
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], full[top * row + i], 2e-5) << top << " " << i;
    }
}

TEST(OrtonGlow, RefusalsAndTheDiagnosticsLine) {
    const std::vector<float> band(6 * 5 * 3, 0.4f);
    // The band has 5 rows: 2 + 4 = 6 runs past its end, -1 starts before it, and 1 + 4 = 5 just
    // fits.
    const auto run = [&](const float* p, int top, int rows) {
        return messageOf([&] { orton::ProcessFloat3(p, 6, 5, top, rows, {}, nullptr, {}, {}); });
    };
    EXPECT_EQ(run(nullptr, 0, 1), "Orton source dimensions and pixels are required.");
    EXPECT_EQ(run(band.data(), 2, 4), "Orton output rows are outside the source band.");
    EXPECT_EQ(run(band.data(), -1, 2), "Orton output rows are outside the source band.");
    EXPECT_EQ(run(band.data(), 1, 4), "<no exception>");

    // Comparing from blurAmount to the end of the string fixes the order of the settings, their
    // six decimals and the closing brace. The amount 700 is printed as given.
    const std::string json = orton::DiagnosticsJson({}, {700, 0, 25, 0, 0, 0.5});
    EXPECT_EQ(json.substr(json.find("\"blurAmount\"")),
              "\"blurAmount\":700.000000,\"blackPoint\":0.000000,\"glowStrength\":25.000000,\"saturation\":0.000000,"
              "\"vibrance\":0.000000}");
}

}  // namespace
