#include "effects/milky_way.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/exception_text.h"
#include "fixtures/tone_sky.h"

namespace {

namespace mw = velmora::milkyway;

using velmora::fixtures::messageOf;

TEST(MilkyWaySelfTest, Passes) {
    std::string report;
    EXPECT_TRUE(mw::SelfTest(report)) << report;
    EXPECT_TRUE(std::regex_match(report, std::regex(R"(PASS: identity, multi-worker processing \(\d+ workers\), gamut, normalized masks, expanded star/halo and bright-region protection, halo chunk equivalence and debug-view checks\.\n)")))
        << report;
}

TEST(MilkyWayHalo, FollowsTheScaleAndTheMaskSoftness) {
    EXPECT_EQ(mw::HaloRows(mw::DefaultSettings()), 50);
    mw::Settings small = mw::DefaultSettings();
    small.samplingScale = 0.05;
    small.structureScale = 50;
    EXPECT_EQ(mw::HaloRows(small), 8);
    small.samplingScale = 0.0;  // clamped to 0.05 first
    EXPECT_EQ(mw::HaloRows(small), 8);
}

TEST(MilkyWayRows, HaloPaddedBandsEqualTheFullRun) {
    const int w = 160;
    const int h = 200;
    const std::vector<float> sky = velmora::fixtures::toneSky(w, h, 21);
    // Applies run at full resolution, samplingScale 1. The halo is the largest
    // single support, not their sum, so smaller structure scales stitch less
    // exactly (about 2e-4 at samplingScale 0.3).
    for (const double structure : {100.0, 200.0}) {
        mw::Settings s = mw::DefaultSettings();
        s.structureScale = structure;
        s.enhancementStrength = 70;
        const int halo = mw::HaloRows(s);
        const std::vector<float> full = mw::ProcessRows(sky.data(), w, h, 0, h, s, nullptr, {});
        const std::size_t row = static_cast<std::size_t>(w) * 3;
        for (int top = 0; top < h; top += 64) {
            const int rows = std::min(64, h - top);
            const int first = std::max(0, top - halo);
            const int last = std::min(h, top + rows + halo);
            const std::vector<float> band(sky.begin() + static_cast<std::ptrdiff_t>(first * row),
                                          sky.begin() + static_cast<std::ptrdiff_t>(last * row));
            const std::vector<float> out = mw::ProcessRows(band.data(), w, last - first, top - first, rows, s, nullptr, {});
            ASSERT_EQ(out.size(), rows * row);
            for (std::size_t i = 0; i < out.size(); ++i) {
                ASSERT_NEAR(out[i], full[top * row + i], 2e-5) << "structure " << structure << " band " << top << " sample " << i;
            }
        }
    }
}

TEST(MilkyWayRows, NoBlendAndAUniformBandLeaveTheInput) {
    std::vector<float> sky = velmora::fixtures::toneSky(40, 30, 8);
    sky[5] = 1.7f;
    mw::Settings off = mw::DefaultSettings();
    off.blendStrength = 0;
    mw::Diagnostics d;
    const std::vector<float> out = mw::ProcessRows(sky.data(), 40, 30, 0, 30, off, &d, {});
    for (std::size_t i = 0; i < sky.size(); ++i) ASSERT_EQ(out[i], std::clamp(sky[i], 0.0f, 1.0f)) << i;
    EXPECT_EQ(d.maximumAbsoluteDelta, 0.0);

    const std::vector<float> grey(30 * 20 * 3, 0.4f);
    const std::vector<float> same = mw::ProcessRows(grey.data(), 30, 20, 0, 20, mw::DefaultSettings(), &d, {});
    for (const float v : same) ASSERT_NEAR(v, 0.4f, 1e-6f);
    EXPECT_LT(d.maximumStructureMask, 1e-6);
}

TEST(MilkyWayRows, DebugViewsAreGreyAndAnUnknownViewIsTheResult) {
    const std::vector<float> sky = velmora::fixtures::toneSky(48, 40, 2);
    for (int view = 1; view <= 6; ++view) {
        mw::Settings s = mw::DefaultSettings();
        s.debugView = static_cast<mw::DebugView>(view);
        const std::vector<float> out = mw::ProcessRows(sky.data(), 48, 40, 0, 40, s, nullptr, {});
        for (std::size_t i = 0; i < out.size(); i += 3) {
            ASSERT_TRUE(out[i] >= 0.0f && out[i] <= 1.0f && out[i] == out[i + 1] && out[i] == out[i + 2]) << view;
        }
        EXPECT_EQ(mw::ParseDebugView(mw::DebugViewName(s.debugView)), s.debugView);
    }
    EXPECT_EQ(mw::ParseDebugView("result"), mw::DebugView::result);
    EXPECT_EQ(mw::ParseDebugView("StarMask"), mw::DebugView::result);
    mw::Settings odd = mw::DefaultSettings();
    odd.debugView = static_cast<mw::DebugView>(42);
    EXPECT_EQ(mw::ProcessRows(sky.data(), 48, 40, 0, 40, odd, nullptr, {}),
              mw::ProcessRows(sky.data(), 48, 40, 0, 40, mw::DefaultSettings(), nullptr, {}));
    const std::string json = mw::DiagnosticsJson({}, odd);
    EXPECT_NE(json.find(",\"debugView\":\"result\",\"settings\":{\"enhancementStrength\":35.000000,"), std::string::npos)
        << json;
    EXPECT_EQ(json.find(",,"), std::string::npos) << json;
    EXPECT_EQ(json.substr(json.size() - 27), ",\"samplingScale\":1.000000}}");
}

TEST(MilkyWayRows, RefusesRowsOutsideTheBand) {
    const std::vector<float> band(5 * 4 * 3, 0.3f);
    const auto run = [&](const float* p, int top, int rows) {
        return messageOf([&] { mw::ProcessRows(p, 5, 4, top, rows, mw::DefaultSettings(), nullptr, {}); });
    };
    EXPECT_EQ(run(nullptr, 0, 1), "Milky Way source dimensions and pixels are required.");
    EXPECT_EQ(run(band.data(), 1, 4), "Milky Way output rows are outside the source band.");
    EXPECT_EQ(run(band.data(), 0, 0), "Milky Way output rows are outside the source band.");
    EXPECT_EQ(run(band.data(), 1, 3), "<no exception>");
    EXPECT_EQ(messageOf([] { mw::ProcessRgb8(nullptr, 5, 4, 0, 4, mw::DefaultSettings(), nullptr, {}); }),
              "Milky Way RGB8 source buffer is required.");
}

}  // namespace
