#include "effects/milky_way.h"
#include "effects/plane_filters.h"
#include "effects/tone_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/exception_text.h"
#include "fixtures/random.h"
#include "fixtures/tone_sky.h"

namespace {

namespace mw = velmora::milkyway;

using velmora::fixtures::messageOf;

TEST(MilkyWaySelfTest, Passes) {
    std::string report;
    EXPECT_TRUE(mw::SelfTest(report)) << report;
    // Only the worker count varies (no <regex>: GCC 12's warns under ASan).
    const std::string head = "PASS: identity, multi-worker processing (";
    const std::string tail =
        " workers), gamut, normalized masks, expanded star/halo and bright-region protection, halo chunk "
        "equivalence and debug-view checks.\n";
    ASSERT_TRUE(report.starts_with(head) && report.ends_with(tail)) << report;
    const std::string workers = report.substr(head.size(), report.size() - head.size() - tail.size());
    EXPECT_TRUE(!workers.empty() && workers.find_first_not_of("0123456789") == std::string::npos) << report;
}

TEST(MilkyWayHalo, FollowsTheScaleAndTheMaskSoftness) {
    // Defaults: the silhouette classes reach 2 + 2 × 8 + 48 rows, the
    // threshold carried to them 72, their refinement 24 and clean-up 1 more
    // (163), and the ground-side hold-back over them closes 30 + 24 rows and
    // fades over 6: 2 + 223.
    EXPECT_EQ(mw::HaloRows(mw::DefaultSettings()), 225);
    mw::Settings plain = mw::DefaultSettings();
    plain.haloProtection = 0;  // no silhouette classes: the star protection's 48 + 4 + 24 is the widest
    EXPECT_EQ(mw::HaloRows(plain), 78);
    mw::Settings small = mw::DefaultSettings();
    small.samplingScale = 0.05;
    small.structureScale = 50;
    EXPECT_EQ(mw::HaloRows(small), 23);
    small.samplingScale = 0.0;  // clamped to 0.05 first
    EXPECT_EQ(mw::HaloRows(small), 23);
}

// Mean change (in 8-bit levels of the channel mean) of the sky `d` rows above
// the ridge and of the ground `d` rows below it, over columns away from the
// pole and the frame's sides.
struct Rim {
    double sky[16] = {};
    double ground[13] = {};
};

Rim rimOf(const std::vector<float>& in, const std::vector<float>& out, int w, int h) {
    Rim rim;
    const auto change = [&](int x, int y) {
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
        return ((out[i] + out[i + 1] + out[i + 2]) - (in[i] + in[i + 1] + in[i + 2])) / 3.0 * 255.0;
    };
    int columns = 0;
    for (int x = 8; x < w - 8; ++x) {
        if (std::abs(x - w / 3) < 40) continue;
        const int ridge = velmora::fixtures::toneSkylineRidge(x, w, h);
        for (int d = 1; d <= 15; ++d) rim.sky[d] += change(x, ridge - d);
        for (int d = 1; d <= 12; ++d) rim.ground[d] += change(x, ridge + d - 1);
        ++columns;
    }
    for (double& v : rim.sky) v /= columns;
    for (double& v : rim.ground) v /= columns;
    return rim;
}

TEST(MilkyWaySkyline, NoRimLightsAboveASilhouetteNorDarkensTheGroundBelow) {
    const int w = 320;
    const int h = 240;
    const std::vector<float> scene = velmora::fixtures::toneSkyline(w, h, 12);
    struct Case {
        double enhancement, contrast;
    };
    for (const Case c : {Case{35, 25}, Case{80, 60}}) {
        mw::Settings s = mw::DefaultSettings();
        s.enhancementStrength = c.enhancement;
        s.localContrast = c.contrast;
        const Rim kept = rimOf(scene, mw::ProcessRows(scene.data(), w, h, 0, h, s, nullptr, {}), w, h);
        for (int d = 1; d <= 15; ++d) EXPECT_LE(kept.sky[d], 2.0) << c.enhancement << " sky " << d;
        for (int d = 1; d <= 12; ++d) EXPECT_GE(kept.ground[d], -2.0) << c.enhancement << " ground " << d;

        // Without halo protection the plain base lights the rim: the scene shows the fault.
        s.haloProtection = 0;
        const Rim plain = rimOf(scene, mw::ProcessRows(scene.data(), w, h, 0, h, s, nullptr, {}), w, h);
        EXPECT_GT(*std::max_element(plain.sky + 1, plain.sky + 16), 4.0) << c.enhancement;
    }
}

// A stretched night landscape: grainy sky at about a quarter of full scale
// with a faint glow and stars, dark hills across the lower part, and a pole
// (or a tower) `thickness` columns wide rising `rise` rows above them at the
// middle, its top `roof` rows lit `roofShade` brighter than the rest of the
// ground (negative: darker). `bare`: the same sky with no ground at all.
struct PoleScene {
    int w, h, pole, thickness, top;
    std::vector<float> rgb;
};

PoleScene poleScene(int w, int h, int rise, int thickness, int roof, double roofShade, std::uint64_t seed,
                    bool bare = false) {
    velmora::fixtures::Random random(seed);
    PoleScene s{w, h, w / 2, thickness, 0,
                std::vector<float>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3)};
    const auto ridge = [&](int x) {
        const double u = static_cast<double>(x) / w;
        return static_cast<int>(std::lround(h * (0.72 + 0.04 * std::sin(9.0 * u) + 0.015 * std::sin(23.0 * u + 1.0))));
    };
    s.top = ridge(s.pole) - rise;
    std::vector<double> lum(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double across = static_cast<double>(y) / h - 0.15 - 0.2 * (static_cast<double>(x) / w - 0.5);
            lum[static_cast<std::size_t>(y * w + x)] =
                0.24 + 0.05 * std::exp(-across * across / 0.01) + 0.012 * random.normal();
        }
    }
    for (int k = 0; k < w * h / 300; ++k) {
        const double cx = random.uniform() * w;
        const double cy = random.uniform() * h;
        const double peak = 0.05 + 0.6 * random.uniform() * random.uniform();
        const double sigma = 0.7 + 0.6 * random.uniform();
        // None right over the pole's top, where the sky's change is measured.
        if (cx > s.pole - 12.0 && cx < s.pole + thickness + 12.0 && std::abs(cy - s.top) < 24.0) continue;
        for (int y = std::max(0, static_cast<int>(cy) - 4); y <= std::min(h - 1, static_cast<int>(cy) + 4); ++y) {
            for (int x = std::max(0, static_cast<int>(cx) - 4); x <= std::min(w - 1, static_cast<int>(cx) + 4); ++x) {
                lum[static_cast<std::size_t>(y * w + x)] +=
                    peak * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2.0 * sigma * sigma));
            }
        }
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool onPole = x >= s.pole && x < s.pole + thickness && y >= s.top;
            const bool ground = !bare && (y >= ridge(x) || onPole);
            double v = lum[static_cast<std::size_t>(y * w + x)];
            if (ground) v = 0.065 + 0.01 * std::sin(0.7 * x + 0.3 * y) * std::sin(0.2 * y) + 0.004 * random.normal();
            if (onPole && y < s.top + roof) v += roofShade;
            float* p = &s.rgb[static_cast<std::size_t>(y * w + x) * 3];
            p[0] = static_cast<float>(std::clamp(v * 1.03, 0.0, 1.0));
            p[1] = static_cast<float>(std::clamp(v, 0.0, 1.0));
            p[2] = static_cast<float>(std::clamp(v * 0.95, 0.0, 1.0));
        }
    }
    return s;
}

// The largest loss over the 12 rows under the top of the scene's pole and the
// largest gain over the 15 rows of sky above it (mean change over its
// columns, in 8-bit levels), at the defaults and at 80/60.
void expectCleanTop(const PoleScene& scene, const std::string& what) {
    struct Case {
        double enhancement, contrast;
    };
    for (const Case c : {Case{35, 25}, Case{80, 60}}) {
        mw::Settings s = mw::DefaultSettings();
        s.enhancementStrength = c.enhancement;
        s.localContrast = c.contrast;
        const std::vector<float> out = mw::ProcessRows(scene.rgb.data(), scene.w, scene.h, 0, scene.h, s, nullptr, {});
        const auto change = [&](int y) {
            double sum = 0.0;
            for (int x = scene.pole; x < scene.pole + scene.thickness; ++x) {
                const std::size_t i = static_cast<std::size_t>(y * scene.w + x) * 3;
                for (int k = 0; k < 3; ++k) sum += out[i + k] - scene.rgb[i + k];
            }
            return sum / (3.0 * scene.thickness) * 255.0;
        };
        for (int d = 1; d <= 12; ++d) EXPECT_GE(change(scene.top + d - 1), -2.0) << what << ", " << c.enhancement << ": top " << d;
        for (int d = 1; d <= 15; ++d) EXPECT_LE(change(scene.top - d), 2.0) << what << ", " << c.enhancement << ": sky " << d;
    }
}

TEST(MilkyWaySkyline, APoleFarAboveTheHillsKeepsItsTopAndTheSkyOverIt) {
    // Open sky beyond the large scale's reach of every silhouette, all around
    // the pole's top: classed by its own grain, half of it once counted as
    // ground and lit the pole's base (the top lost 9 levels at the defaults).
    for (const std::uint64_t seed : {3u, 4u}) expectCleanTop(poleScene(320, 320, 110, 5, 0, 0.0, seed), "pole");
}

TEST(MilkyWaySkyline, ATowerKeepsTheShadeUnderItsRoof) {
    // A tower whose top is darker (or lighter) than the rest of it: under the
    // roof its bases see only the tower below, and the wide terms pushed that
    // shade into a black (or glowing) band along the roof.
    for (const double shade : {-0.03, 0.03}) expectCleanTop(poleScene(320, 320, 110, 40, 15, shade, 5), "tower");
}

TEST(MilkyWaySkyline, LitPatchesOfTheGroundKeepTheirShade) {
    // Patches of the ground lit past the silhouette threshold were classed
    // with the sky, one pixel at a time: their wide bases reached into the sky
    // and cut them out as hard-edged dark blotches (down to -30 levels).
    PoleScene scene = poleScene(480, 320, 0, 0, 0, 0.0, 6);
    std::vector<int> ridge(static_cast<std::size_t>(scene.w), scene.h);
    for (int x = 0; x < scene.w; ++x) {
        for (int y = 0; y < scene.h && ridge[static_cast<std::size_t>(x)] == scene.h; ++y) {
            if (scene.rgb[static_cast<std::size_t>(y * scene.w + x) * 3 + 1] < 0.12f)
                ridge[static_cast<std::size_t>(x)] = y;
        }
    }
    for (int k = 0; k < 7; ++k) {
        const double cx = 40.0 + 65.0 * k;
        const double cy = ridge[static_cast<std::size_t>(cx)] + 14.0 + 4.0 * (k % 3);
        for (int y = 0; y < scene.h; ++y) {
            for (int x = 0; x < scene.w; ++x) {
                const double u = (x - cx) / (10.0 + 3.0 * (k % 4));
                const double v = (y - cy) / 5.0;
                if (y <= ridge[static_cast<std::size_t>(x)] + 2 || u * u + v * v > 1.0) continue;
                for (int c = 0; c < 3; ++c) scene.rgb[static_cast<std::size_t>(y * scene.w + x) * 3 + c] += 0.09f;
            }
        }
    }
    struct Case {
        double enhancement, contrast;
    };
    for (const Case c : {Case{35, 25}, Case{80, 60}}) {
        mw::Settings s = mw::DefaultSettings();
        s.enhancementStrength = c.enhancement;
        s.localContrast = c.contrast;
        const std::vector<float> out = mw::ProcessRows(scene.rgb.data(), scene.w, scene.h, 0, scene.h, s, nullptr, {});
        int darkened = 0;
        double worst = 0.0;
        for (int x = 0; x < scene.w; ++x) {
            const int top = ridge[static_cast<std::size_t>(x)];
            for (int y = top; y < std::min(scene.h, top + 80); ++y) {
                const std::size_t i = static_cast<std::size_t>(y * scene.w + x) * 3;
                double change = 0.0;
                for (int k = 0; k < 3; ++k) change += (out[i + k] - scene.rgb[i + k]) / 3.0 * 255.0;
                darkened += change < -6.0 ? 1 : 0;
                worst = std::min(worst, change);
            }
        }
        EXPECT_EQ(darkened, 0) << c.enhancement << ": worst " << worst;
    }
}

TEST(MilkyWaySkyline, SkyFarFromEverySilhouetteKeepsThePlainEnhancement) {
    // The silhouette handling reaches a bounded distance: beyond it the sky
    // (the band a photographer runs the effect for) gets exactly what the
    // same sky with no foreground at all gets.
    const PoleScene scene = poleScene(320, 480, 110, 5, 0, 0.0, 3);
    const PoleScene bare = poleScene(320, 480, 110, 5, 0, 0.0, 3, true);
    std::vector<float> ground(static_cast<std::size_t>(scene.w) * static_cast<std::size_t>(scene.h));
    for (std::size_t i = 0; i < ground.size(); ++i) ground[i] = scene.rgb[3 * i + 1] < 0.12f ? 1.0f : 0.0f;
    const std::vector<float> near = mw::MaxFilterPlane(ground, scene.w, scene.h, 100, nullptr);
    mw::Settings s = mw::DefaultSettings();
    s.enhancementStrength = 80;
    s.localContrast = 60;
    const std::vector<float> kept = mw::ProcessRows(scene.rgb.data(), scene.w, scene.h, 0, scene.h, s, nullptr, {});
    const std::vector<float> plain = mw::ProcessRows(bare.rgb.data(), bare.w, bare.h, 0, bare.h, s, nullptr, {});
    std::size_t far = 0;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < near.size(); ++i) {
        if (near[i] > 0.0f) continue;
        ++far;
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(scene.rgb[3 * i + k], bare.rgb[3 * i + k]) << "pixel " << i;
            ASSERT_EQ(kept[3 * i + k], plain[3 * i + k]) << "pixel " << i;
            changed += kept[3 * i + k] != scene.rgb[3 * i + k] ? 1 : 0;
        }
    }
    EXPECT_GT(far, 20000u);
    EXPECT_GT(changed, far);  // the effect does work there
}

TEST(MilkyWayRows, HaloPaddedBandsEqualTheFullRun) {
    const int w = 160;
    const int h = 400;
    // A skyline across the middle: the silhouette classes reach farthest.
    const std::vector<float> sky = velmora::fixtures::toneSkyline(w, h, 21);
    // Applies run at full resolution, samplingScale 1. The halo is the whole
    // reach of an output row's inputs, so bands stitch to float precision.
    for (const double structure : {50.0, 100.0, 200.0}) {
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

// The RGB8 entries read bytes and write bytes in their output pass; they
// answer what the float run answers between the two conversions, kept
// decomposition or not, on a skyline (the silhouette planes) and off it.
TEST(MilkyWayRows, Rgb8RunsEqualTheFloatRunBetweenTheConversions) {
    const int w = 150;
    const int h = 120;
    std::vector<std::uint8_t> bytes;
    for (const float v : velmora::fixtures::toneSkyline(w, h, 5)) bytes.push_back(velmora::effects::UnitFloatToByte(v));
    const std::vector<float> floats = velmora::effects::BytesToUnitFloats(bytes.data(), bytes.size());
    struct Case {
        const char* what;
        double structureScale, haloProtection;
        mw::DebugView view;
        int top, rows;
    };
    const Case cases[] = {{"defaults", 100, 75, mw::DebugView::result, 0, h},
                          {"rows", 60, 75, mw::DebugView::result, 30, 50},
                          {"no silhouettes", 100, 0, mw::DebugView::result, 10, 100},
                          {"star mask", 150, 40, mw::DebugView::starMask, 0, h}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mw::Settings s = mw::DefaultSettings();
        s.structureScale = c.structureScale;
        s.haloProtection = c.haloProtection;
        s.debugView = c.view;
        s.enhancementStrength = 80;
        mw::Diagnostics fromFloats;
        const std::vector<std::uint8_t> expected = velmora::effects::UnitFloatsToBytes(
            mw::ProcessRows(floats.data(), w, h, c.top, c.rows, s, &fromFloats, {}));
        mw::Diagnostics direct;
        EXPECT_EQ(mw::ProcessRgb8(bytes.data(), w, h, c.top, c.rows, s, &direct, {}), expected);
        const mw::Decomposition kept = mw::DecomposeRgb8(bytes.data(), w, h, s, {});
        mw::Diagnostics decomposed;
        EXPECT_EQ(mw::ProcessDecomposedRgb8(kept, bytes.data(), c.top, c.rows, s, &decomposed, {}), expected);
        for (const mw::Diagnostics& d : {direct, decomposed}) {
            EXPECT_EQ(d.protectedPixelCount, fromFloats.protectedPixelCount);
            EXPECT_EQ(d.gamutLimitedPixelCount, fromFloats.gamutLimitedPixelCount);
            EXPECT_EQ(d.meanAbsoluteDelta, fromFloats.meanAbsoluteDelta);
            EXPECT_EQ(d.maximumStarMask, fromFloats.maximumStarMask);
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
