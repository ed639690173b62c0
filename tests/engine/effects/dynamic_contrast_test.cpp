/*
 * Tests a contrast effect that works in two stages: BuildHistogram derives one equalising table
 * per channel from the full image, then ProcessRows or ProcessRgb8 applies those tables to a band
 * of rows. The table must therefore exist before any rows are processed, and the bands of one
 * image must share it. The tests check the table's shape, the refusals, the neutral setting, the
 * equality of banded and whole runs, progress reports and the 8-bit entry.
 */
#include "effects/dynamic_contrast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/exception_text.h"
#include "fixtures/tone_sky.h"

namespace {

namespace dc = velmora::dynamiccontrast;
using velmora::runtime::CancellationToken;

using velmora::fixtures::messageOf;

// Takes interleaved RGB bytes; the length should be a multiple of three, since the division drops
// a remainder.
dc::EqualizeLut lutOf(const std::vector<std::uint8_t>& rgb) { return dc::BuildHistogram(rgb.data(), rgb.size() / 3, {}); }

TEST(DynamicContrastSelfTest, Passes) {
    std::string report;
    EXPECT_TRUE(dc::SelfTest(report)) << report;
    EXPECT_EQ(report, "identity, equalize LUT, multithreading, gamut, color controls and chunk equivalence passed");
}

TEST(DynamicContrastLut, FlatChannelsAreIdentityAndOthersRiseToOne) {
    // Red is the same everywhere; green takes two levels; blue ramps.
    std::vector<std::uint8_t> rgb;
    // Green gets 100 pixels at level 10 and 200 at level 200. Blue runs through 0 to 255 once and
    // then repeats 0 to 43.
    for (int i = 0; i < 300; ++i) {
        rgb.push_back(90);
        rgb.push_back(i < 100 ? 10 : 200);
        rgb.push_back(static_cast<std::uint8_t>(i % 256));
    }
    const dc::EqualizeLut lut = lutOf(rgb);
    EXPECT_EQ(lut.pixelCount, 300u);
    // A channel with a single level has no range to spread, so its table is simply i / 255.
    for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(lut.tables[0][i], static_cast<float>(static_cast<double>(i) / 255.0));
    // Levels up to the lowest occupied one map to 0; the top occupied one to 1.
    EXPECT_EQ(lut.tables[1][10], 0.0f);
    // No pixel lies between levels 10 and 200, so the table stays at 0 up to 199 and jumps to 1 at
    // 200.
    EXPECT_EQ(lut.tables[1][199], 0.0f);
    EXPECT_EQ(lut.tables[1][200], 1.0f);
    for (std::size_t c = 1; c < 3; ++c) {
        for (std::size_t i = 1; i < 256; ++i) EXPECT_LE(lut.tables[c][i - 1], lut.tables[c][i]);
        EXPECT_EQ(lut.tables[c][255], 1.0f);
    }
    EXPECT_EQ(messageOf([] { dc::BuildHistogram(nullptr, 5, {}); }), "Dynamic Contrast histogram source is required.");
    EXPECT_EQ(messageOf([&] { dc::BuildHistogram(rgb.data(), 0, {}); }), "Dynamic Contrast histogram source is required.");
}

TEST(DynamicContrastRows, RefusesBadBandsAndAnUnbuiltLut) {
    const std::vector<float> band(4 * 3 * 3, 0.5f);
    const dc::EqualizeLut lut = lutOf(std::vector<std::uint8_t>(12, 128));
    // The band is 4 pixels wide and 3 rows high; the varying arguments are the pixels, the first
    // output row, the row count and the table.
    const auto run = [&](const float* p, int top, int rows, const dc::EqualizeLut& l) {
        return messageOf([&] { dc::ProcessRows(p, 4, 3, top, rows, {}, l, nullptr, {}, {}); });
    };
    EXPECT_EQ(run(nullptr, 0, 3, lut), "Dynamic Contrast source dimensions and pixels are required.");
    EXPECT_EQ(run(band.data(), 1, 3, lut), "Dynamic Contrast output rows are outside the source band.");
    // The largest int plus one row would overflow a signed sum, so the bounds check has to refuse
    // this without computing top + rows.
    EXPECT_EQ(run(band.data(), 2147483647, 1, lut), "Dynamic Contrast output rows are outside the source band.");
    EXPECT_EQ(run(band.data(), 0, 3, dc::EqualizeLut{}), "Dynamic Contrast requires a full-image Equalize LUT.");
    EXPECT_EQ(run(band.data(), 1, 2, lut), "<no exception>");  // the last row is inside
}

TEST(DynamicContrastRows, ZeroStrengthIsTheClampedInput) {
    std::vector<float> band = velmora::fixtures::toneSky(64, 40, 3);
    // Two samples outside the range make the clamp visible: they must come back as 0 and 1.
    band[0] = -0.5f;
    band[1] = 1.5f;
    const dc::EqualizeLut lut = lutOf(velmora::fixtures::toneSkyRgb8(64, 40, 3));
    dc::Diagnostics d;
    const std::vector<float> out = dc::ProcessRows(band.data(), 64, 40, 0, 40, {0, 60, -40, 80, 80}, lut, &d, {}, {});
    for (std::size_t i = 0; i < band.size(); ++i) ASSERT_EQ(out[i], std::clamp(band[i], 0.0f, 1.0f)) << i;
    // The change is measured from the clamped input: the two samples moved by 0.5 each, yet the
    // mean must be exactly 0.
    EXPECT_EQ(d.meanAbsoluteDelta, 0.0);
    EXPECT_EQ(d.outputPixelCount, 64u * 40u);
}

TEST(DynamicContrastRows, BandsWithTheImageLutEqualOneRun) {
    const int w = 200;
    const int h = 150;
    const std::vector<float> sky = velmora::fixtures::toneSky(w, h, 5);
    // Built once from the whole image. A table made from each band would follow that band's own
    // histogram and leave visible seams.
    const dc::EqualizeLut lut = lutOf(velmora::fixtures::toneSkyRgb8(w, h, 5));
    const dc::Settings s{80, 10, 35, 30, -20};
    const std::vector<float> whole = dc::ProcessRows(sky.data(), w, h, 0, h, s, lut, nullptr, {}, {});
    const std::size_t row = static_cast<std::size_t>(w) * 3;
    // The bands cover rows 0, 1 to 60 and 61 to 149, so together they make up the 150 rows,
    // including a band of a single row.
    for (const auto& [top, rows] : std::vector<std::pair<int, int>>{{0, 1}, {1, 60}, {61, 89}}) {
        // A band that starts at its first output row, as the glue sends it, and
        // one that carries rows above it.
        const std::vector<float> own = dc::ProcessRows(sky.data() + top * row, w, rows, 0, rows, s, lut, nullptr, {}, {});
        const std::vector<float> inner = dc::ProcessRows(sky.data(), w, h, top, rows, s, lut, nullptr, {}, {});
        const std::vector<float> expected(whole.begin() + top * static_cast<std::ptrdiff_t>(row),
                                          whole.begin() + (top + rows) * static_cast<std::ptrdiff_t>(row));
        // Exact equality in both forms means a pixel's result may not depend on the rows above it
        // or on its place in the band.
        EXPECT_EQ(own, expected) << top;
        EXPECT_EQ(inner, expected) << top;
    }
}

TEST(DynamicContrastRows, FlatContrastLineAndProgress) {
    const std::vector<float> band = velmora::fixtures::toneSky(32, 8, 9);
    const dc::EqualizeLut lut = lutOf(velmora::fixtures::toneSkyRgb8(32, 8, 9));
    std::vector<double> reports;
    // contrast −100 flattens the line at 0.5; strength 50 takes it whole.
    const std::vector<float> out = dc::ProcessRows(band.data(), 32, 8, 0, 8, {50, 40, -100, 30, 30}, lut, nullptr,
                                                   [&](double p) { reports.push_back(p); }, {});
    for (const float v : out) ASSERT_NEAR(v, 0.5f, 1e-6f);
    // Even this small band reports a start, the end of the row work and completion, in that order.
    // The callback appends without a lock, so the calls must not overlap.
    EXPECT_EQ(reports, (std::vector<double>{0.05, 0.95, 1.0}));
}

TEST(DynamicContrastRows, EightBitEntryConvertsLikeTheFloatPath) {
    const std::vector<std::uint8_t> rgb = velmora::fixtures::toneSkyRgb8(30, 20, 2);
    const dc::EqualizeLut lut = lutOf(rgb);
    std::vector<float> floats(rgb.size());
    for (std::size_t i = 0; i < rgb.size(); ++i) floats[i] = static_cast<float>(rgb[i]) / 255.0f;
    const dc::Settings s{70, 15, 20, 20, 20};
    const std::vector<float> reference = dc::ProcessRows(floats.data(), 30, 20, 4, 10, s, lut, nullptr, {}, {});
    const std::vector<std::uint8_t> bytes = dc::ProcessRgb8(rgb.data(), 30, 20, 4, 10, s, lut, nullptr, {});
    ASSERT_EQ(bytes.size(), reference.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The byte entry should equal the float result rounded to the nearest level, here for
        // output rows 4 to 13 of a 20-row source.
        ASSERT_EQ(bytes[i], std::lround(std::clamp(reference[i], 0.0f, 1.0f) * 255.0)) << i;
    }
}

}  // namespace
