#include "stardetection/detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/images.h"
#include "runtime/parallel.h"
#include "stardetection/detection_rows.h"
#include "stardetection/diagnostics.h"

namespace {

using velmora::runtime::CancellationToken;
using velmora::runtime::OperationCancelled;
using velmora::stardetection::DebugView;
using velmora::stardetection::DetectionResult;
using velmora::stardetection::DetectStars;
using velmora::stardetection::FootprintPixel;
using velmora::stardetection::FootprintRun;
using velmora::stardetection::RejectedCandidate;
using velmora::stardetection::RejectionReason;
using velmora::stardetection::Settings;
using velmora::stardetection::StarRecord;
using velmora::stardetection::StatsJson;

using Frame = velmora::fixtures::Rgb8Frame;

DetectionResult detect(const Frame& f, const Settings& s = Settings{}) {
    DetectionResult r;
    DetectStars(r, f.rgb.data(), f.width, f.height, s, CancellationToken{});
    return r;
}

const StarRecord* starAt(const DetectionResult& r, double x, double y, double within = 0.5) {
    for (const StarRecord& s : r.stars)
        if (std::hypot(s.x - x, s.y - y) <= within) return &s;
    return nullptr;
}

// A result whose every field differs from what a detection would write.
DetectionResult sentinel() {
    DetectionResult r;
    r.width = -7;
    r.totalStars = 99;
    r.stars.resize(2);
    return r;
}

TEST(DetectStars, RefusesBadInputAndTestsTheTokenFirst) {
    const std::uint8_t byte = 0;
    struct Case {
        const std::uint8_t* pixels;
        std::int32_t width;
        std::int32_t height;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, 4, 4, "Star detection requires a valid RGB image."},
        {&byte, 0, 4, "Star detection requires a valid RGB image."},
        {&byte, 4, -1, "Star detection requires a valid RGB image."},
        // 2^31 pixels would overflow the signed 32-bit pixel indices; refused
        // before a single byte is read.
        {&byte, 65536, 32768, "Star detection requires an image of fewer than 2147483648 pixels."},
        {&byte, 2147483647, 2, "Star detection requires an image of fewer than 2147483648 pixels."},
    };
    for (const Case& c : cases) {
        DetectionResult out = sentinel();
        try {
            DetectStars(out, c.pixels, c.width, c.height, Settings{}, CancellationToken{});
            ADD_FAILURE() << c.width << "x" << c.height << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(out.width, -7);
        EXPECT_EQ(out.totalStars, 99U);

        const std::atomic<bool> fired{true};
        EXPECT_THROW(DetectStars(out, c.pixels, c.width, c.height, Settings{}, CancellationToken{&fired, nullptr, 0}),
                     OperationCancelled);
        const std::atomic<std::uint64_t> generation{5};
        EXPECT_THROW(
            DetectStars(out, c.pixels, c.width, c.height, Settings{}, CancellationToken{nullptr, &generation, 4}),
            OperationCancelled);
    }
}

TEST(DetectStars, UniformGreyHasNoStarsAndTheNoiseFloor) {
    for (const std::uint8_t grey : {std::uint8_t{0}, std::uint8_t{37}, std::uint8_t{255}}) {
        const DetectionResult r = detect(Frame(150, 110, grey));
        EXPECT_TRUE(r.stars.empty());
        EXPECT_TRUE(r.rejected.empty());
        EXPECT_EQ(r.estimatedBackground, static_cast<double>(static_cast<float>(grey / 255.0)));
        EXPECT_DOUBLE_EQ(r.estimatedNoise, 0.35 / 255.0);
        EXPECT_EQ(r.width, 150);
        EXPECT_EQ(r.height, 110);
        EXPECT_EQ(r.averagePeak, 0.0);
    }
}

TEST(Median, SelectsTheMiddleAndAveragesTheTwoMiddlesOfAnEvenCount) {
    using velmora::stardetection::Median;
    EXPECT_EQ(Median({}), 0.0);
    EXPECT_EQ(Median({3.0F}), 3.0);
    EXPECT_EQ(Median({5.0F, 1.0F, 3.0F}), 3.0);
    EXPECT_EQ(Median({4.0F, 1.0F, 3.0F, 2.0F}), 2.5);
    EXPECT_EQ(Median({0.25F, 0.25F, 0.75F, 0.25F}), 0.25);
}

// Frames thinner than the filters and the 3 x 3 neighbourhood: every border
// rule applies at once.
TEST(DetectStars, TinyFramesAreMeasuredWithoutReadingOutside) {
    const std::pair<std::int32_t, std::int32_t> sizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 3}, {5, 4}};
    for (const auto& [w, h] : sizes) {
        Frame f(w, h, 20);
        f.set(w / 2, h / 2, 250);
        if (w > 1) f.set(w / 2 - 1, h / 2, 250);
        DetectionResult r;
        ASSERT_NO_THROW(r = detect(f)) << w << "x" << h;
        EXPECT_EQ(r.width, w);
        EXPECT_EQ(r.height, h);
        EXPECT_EQ(r.totalStars, r.stars.size());
        EXPECT_GT(r.estimatedBackground, 0.0);
        for (const RejectedCandidate& c : r.rejected) {
            EXPECT_TRUE(c.x >= 0 && c.x < w && c.y >= 0 && c.y < h) << w << "x" << h;
        }
    }
}

// Candidates too small to be stars still report their peak pixel, which shows
// which of two equal maxima became the peak, and which peaks survived.
TEST(DetectStars, PeakTiesAndCloseStarSuppression) {
    struct Dot {
        std::int32_t x, y;
        std::uint8_t v;
    };
    struct Case {
        const char* name;
        std::vector<Dot> dots;
        bool deblend;
        std::vector<std::pair<double, double>> peaks;  // the rejected candidates, brightest first
    };
    const Case cases[] = {
        {"equal pair on a row: the left one", {{30, 20, 200}, {31, 20, 200}}, true, {{30, 20}}},
        {"equal pair in a column: the upper one", {{30, 20, 200}, {30, 21, 200}}, true, {{30, 20}}},
        {"3 px apart, deblending", {{30, 20, 220}, {33, 20, 150}}, true, {{30, 20}, {33, 20}}},
        {"3 px apart, no deblending: the fainter goes", {{30, 20, 220}, {33, 20, 150}}, false, {{30, 20}}},
        {"sqrt(10) px apart, no deblending: both stay", {{30, 20, 220}, {33, 21, 150}}, false, {{30, 20}, {33, 21}}},
        {"fainter first in raster order", {{30, 20, 150}, {32, 21, 220}}, false, {{32, 21}}},
    };
    for (const Case& c : cases) {
        Frame f(64, 48, 30);
        for (const Dot& d : c.dots) f.set(d.x, d.y, d.v);
        Settings s;
        s.deblendCloseStars = c.deblend;
        const DetectionResult r = detect(f, s);
        EXPECT_TRUE(r.stars.empty()) << c.name;
        ASSERT_EQ(r.rejected.size(), c.peaks.size()) << c.name;
        for (std::size_t i = 0; i < c.peaks.size(); ++i) {
            EXPECT_EQ(r.rejected[i].x, c.peaks[i].first) << c.name;
            EXPECT_EQ(r.rejected[i].y, c.peaks[i].second) << c.name;
            EXPECT_EQ(r.rejected[i].reason, RejectionReason::Weak) << c.name;  // fewer than 3 core pixels
        }
    }
}

// Sizes, classes and saturation on shapes whose footprints are known exactly.
TEST(DetectStars, SizeClassesSaturationAndCatalogOnly) {
    Frame f(200, 64, 30);
    f.pyramid(20, 30, 1, 200, 40);   // 9 px: equivalent radius 1.69, small
    f.pyramid(60, 30, 2, 200, 30);   // 25 px: 2.82, medium
    f.pyramid(110, 30, 4, 200, 20);  // 81 px: 5.08, large
    f.pyramid(170, 30, 2, 255, 30);  // saturated centre, any size
    Settings s;
    s.maximumStarSize = 8;
    const DetectionResult r = detect(f, s);
    ASSERT_EQ(r.stars.size(), 4U);
    const struct {
        double x;
        std::uint32_t sizeClass;
        int count;
    } expected[] = {{20, 0, 9}, {60, 1, 25}, {110, 2, 81}, {170, 3, 25}};
    for (const auto& e : expected) {
        const StarRecord* star = starAt(r, e.x, 30);
        ASSERT_NE(star, nullptr) << e.x;
        EXPECT_EQ(star->sizeClass, e.sizeClass) << e.x;
        int pixels = 0;
        for (const FootprintRun& run : star->runs) pixels += run.x1 - run.x0 + 1;
        EXPECT_EQ(pixels, e.count) << e.x;
        EXPECT_NEAR(star->ellipticity, 0.0, 1e-9);
    }
    EXPECT_EQ(r.smallStars, 1U);
    EXPECT_EQ(r.mediumStars, 1U);
    EXPECT_EQ(r.largeStars, 1U);
    EXPECT_EQ(r.saturatedStars, 1U);
    for (std::size_t i = 0; i < r.stars.size(); ++i) EXPECT_EQ(r.stars[i].id, i + 1);

    // Saturated stars can be turned away as a shape fault.
    Settings strict = s;
    strict.handleSaturatedStars = false;
    const DetectionResult without = detect(f, strict);
    EXPECT_EQ(without.stars.size(), 3U);
    EXPECT_EQ(starAt(without, 170, 30), nullptr);
    const auto rejectedSaturated = std::count_if(
        without.rejected.begin(), without.rejected.end(),
        [](const RejectedCandidate& c) { return c.reason == RejectionReason::Shape && std::abs(c.x - 170) <= 1; });
    EXPECT_EQ(rejectedSaturated, 1);

    // catalogOnly drops the diagnostics but not a single measurement.
    Settings compact = s;
    compact.catalogOnly = true;
    const DetectionResult c = detect(f, compact);
    ASSERT_EQ(c.stars.size(), r.stars.size());
    for (std::size_t i = 0; i < c.stars.size(); ++i) {
        EXPECT_EQ(c.stars[i].x, r.stars[i].x);
        EXPECT_EQ(c.stars[i].y, r.stars[i].y);
        EXPECT_EQ(c.stars[i].majorAxis, r.stars[i].majorAxis);
        EXPECT_EQ(c.stars[i].confidence, r.stars[i].confidence);
        EXPECT_EQ(c.stars[i].sizeClass, r.stars[i].sizeClass);
        EXPECT_TRUE(c.stars[i].runs.empty());
        EXPECT_TRUE(c.stars[i].edges.empty());
        EXPECT_EQ(c.stars[i].clusterId, -1);
    }
    EXPECT_TRUE(c.rejected.empty());
    EXPECT_EQ(c.averageConfidence, r.averageConfidence);
}

// The flag follows the footprint, one pixel in or out, with or without the
// runs that show it.
TEST(DetectStars, FlagsFootprintsThatReachTheBorder) {
    Frame f(96, 64, 30);
    const struct {
        std::int32_t x;
        std::int32_t y;
        bool touches;
    } cases[] = {{1, 20, true},  {3, 44, false}, {94, 20, true}, {92, 44, false},
                 {30, 1, true},  {60, 3, false}, {30, 62, true}, {60, 60, false}};
    for (const auto& c : cases) {  // a 5x5 pyramid, cut where it leaves the frame
        for (std::int32_t y = std::max(c.y - 2, 0); y <= std::min(c.y + 2, f.height - 1); ++y)
            for (std::int32_t x = std::max(c.x - 2, 0); x <= std::min(c.x + 2, f.width - 1); ++x)
                f.set(x, y, static_cast<std::uint8_t>(200 - 30 * std::max(std::abs(x - c.x), std::abs(y - c.y))));
    }
    const DetectionResult r = detect(f);
    Settings compact;
    compact.catalogOnly = true;
    const DetectionResult c = detect(f, compact);
    ASSERT_EQ(c.stars.size(), r.stars.size());
    for (const auto& e : cases) {
        const StarRecord* star = starAt(r, e.x, e.y, 1.5);
        ASSERT_NE(star, nullptr) << e.x << ", " << e.y;
        EXPECT_EQ(star->touchesBorder, e.touches) << e.x << ", " << e.y;
        const bool runsReach = std::any_of(star->runs.begin(), star->runs.end(), [&](const FootprintRun& run) {
            return run.x0 == 0 || run.x1 == f.width - 1 || run.y == 0 || run.y == f.height - 1;
        });
        EXPECT_EQ(runsReach, e.touches) << e.x << ", " << e.y;
        EXPECT_EQ(c.stars[static_cast<std::size_t>(star - r.stars.data())].touchesBorder, e.touches);
    }
}

TEST(DetectStars, FootprintRunsAndOutlineOfASquare) {
    Frame f(48, 48, 30);
    f.plateau(24, 24, 1, 200);
    const DetectionResult r = detect(f);
    ASSERT_EQ(r.stars.size(), 1U);
    const StarRecord& s = r.stars[0];
    EXPECT_DOUBLE_EQ(s.x, 24.0);
    EXPECT_DOUBLE_EQ(s.y, 24.0);
    // Uniform weights over a 3x3 square: variance 2/3 on each axis.
    EXPECT_NEAR(s.majorAxis, 2.0 * std::sqrt(2.0 / 3.0), 1e-9);
    ASSERT_EQ(s.runs.size(), 3U);
    for (std::int32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(s.runs[static_cast<std::size_t>(k)].y, 23 + k);
        EXPECT_EQ(s.runs[static_cast<std::size_t>(k)].x0, 23);
        EXPECT_EQ(s.runs[static_cast<std::size_t>(k)].x1, 25);
    }
    // Every pixel but the centre touches the outside; raster order.
    ASSERT_EQ(s.edges.size(), 8U);
    for (const FootprintPixel& e : s.edges) EXPECT_FALSE(e.x == 24 && e.y == 24);
    EXPECT_TRUE(std::is_sorted(s.edges.begin(), s.edges.end(), [](const FootprintPixel& a, const FootprintPixel& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    }));
}

TEST(DetectStars, ClustersLinkStarsWithinTheirLinkDistance) {
    // A 5x5 square has majorAxis 2*sqrt(2), so its link distance to a twin is
    // 2.2 * 5.66 = 12.4 px.
    struct Case {
        std::int32_t gap;
        bool linked;
    };
    for (const Case c : {Case{12, true}, Case{14, false}}) {
        Frame f(120, 64, 30);
        f.plateau(30, 32, 2, 160);
        f.plateau(30 + c.gap, 32, 2, 160);
        f.plateau(100, 32, 2, 160);  // alone
        const DetectionResult r = detect(f);
        ASSERT_EQ(r.stars.size(), 3U) << c.gap;
        const StarRecord* a = starAt(r, 30, 32, 1.0);
        const StarRecord* b = starAt(r, 30 + c.gap, 32, 1.0);
        const StarRecord* alone = starAt(r, 100, 32, 1.0);
        ASSERT_TRUE(a && b && alone) << c.gap;
        EXPECT_EQ(alone->clusterId, -1);
        if (c.linked) {
            EXPECT_EQ(r.clusterCount, 1U);
            EXPECT_EQ(a->clusterId, 0);
            EXPECT_EQ(b->clusterId, 0);
        } else {
            EXPECT_EQ(r.clusterCount, 0U);
            EXPECT_EQ(a->clusterId, -1);
            EXPECT_EQ(b->clusterId, -1);
        }
    }
}

// Three squares on a flat frame, small enough that every count can be worked
// out by hand (background window 15 px, so each square's pixels share one
// background value and its weights are uniform):
// - 3x3 of 200 at (20, 24): peak 200/255, axes 2*sqrt(2/3) = 1.632993, small;
//   confidence 0.46 + 0.18*S(6/13) + 0.18 + 0.18 = 0.899636 (S the smoothstep).
// - 5x5 of 160 at (48, 24): peak 160/255, axes 2*sqrt(2) = 2.828427, medium;
//   ring mean 9/56 of the square's residual, every confidence term saturates: 1.
// - 3x3 of 255 at (76, 24): saturated, otherwise like the first.
// Averages: peak 615/765 = 0.803922, radius (2*1.632993 + 2.828427)/3 =
// 2.031471, confidence (2*0.899636 + 1)/3 = 0.933091.
// Background 40/255 = 0.156863; no noise on a flat frame, so the floor 0.35/255.
// 48 rows and 96 columns give one worker in every pass.
TEST(StatsJson, GoldenTextOfAHandCheckedDetection) {
    Frame f(96, 48, 40);
    f.plateau(20, 24, 1, 200);
    f.plateau(48, 24, 2, 160);
    f.plateau(76, 24, 1, 255);
    Settings s;
    s.maximumStarSize = 8;
    s.backgroundProtection = 0;
    DetectionResult r = detect(f, s);
    ASSERT_EQ(r.stars.size(), 3U);
    EXPECT_NEAR(starAt(r, 20, 24, 1e-9)->confidence, 0.899635867, 1e-9);
    r.elapsedMs = 1.25;  // the one value that is not reproducible
    EXPECT_EQ(StatsJson(r, DebugView::confidence),
              "{\"totalStars\":3,\"smallStars\":1,\"mediumStars\":1,\"largeStars\":0,\"saturatedStars\":1,"
              "\"clusterCount\":0,\"rejectedCandidates\":0,\"averagePeak\":0.803922,\"averageRadius\":2.031471,"
              "\"averageEllipticity\":0.000000,\"averageConfidence\":0.933091,\"estimatedBackground\":0.156863,"
              "\"estimatedNoise\":0.001373,\"workerCount\":1,\"elapsedMs\":1.250000,"
              "\"debugView\":\"confidence\"}");
}

TEST(StatsJson, DefaultResultAndViewNames) {
    const DetectionResult empty;
    EXPECT_EQ(StatsJson(empty, static_cast<DebugView>(9)),
              "{\"totalStars\":0,\"smallStars\":0,\"mediumStars\":0,\"largeStars\":0,\"saturatedStars\":0,"
              "\"clusterCount\":0,\"rejectedCandidates\":0,\"averagePeak\":0.000000,\"averageRadius\":0.000000,"
              "\"averageEllipticity\":0.000000,\"averageConfidence\":0.000000,\"estimatedBackground\":0.000000,"
              "\"estimatedNoise\":0.000000,\"workerCount\":1,\"elapsedMs\":0.000000,\"debugView\":\"overlay\"}");
    const std::pair<DebugView, const char*> names[] = {
        {DebugView::overlay, "\"overlay\"}"},
        {DebugView::detectionMask, "\"detectionMask\"}"},
        {DebugView::confidence, "\"confidence\"}"},
        {DebugView::sizeClassification, "\"sizeClassification\"}"},
        {DebugView::rejectedCandidates, "\"rejectedCandidates\"}"},
        {static_cast<DebugView>(-1), "\"overlay\"}"},
    };
    for (const auto& [view, tail] : names) {
        const std::string text = StatsJson(empty, view);
        EXPECT_EQ(text.substr(text.size() - std::string(tail).size()), tail);
    }
    // Large and non-finite numbers stay valid JSON.
    DetectionResult odd;
    odd.averagePeak = 1e20;
    odd.averageRadius = std::nan("");
    const std::string text = StatsJson(odd, DebugView::overlay);
    EXPECT_NE(text.find("\"averagePeak\":100000000000000000000.000000,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"averageRadius\":null,"), std::string::npos) << text;
}

// A stretch lifts a bright star's wide Gaussian into a broad, nearly flat top
// below full scale, whose ring 3 to 5 px out stands close to its peak as
// nebula structure does. Such stars, cores at 91 to 97 % with not two bytes
// clipped, are what the eye sees as the big white stars; the structure test
// once rejected every one of them.
TEST(DetectStars, BroadBrightCoresBelowClippingAreStars) {
    constexpr std::int32_t kW = 420;
    constexpr std::int32_t kH = 120;
    constexpr double kSky = 50.0;
    const std::vector<double> cores = {232.0, 236.0, 240.0, 244.0, 247.0};
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kW) * kH * 3);
    std::uint64_t state = 77;
    const auto noise = [&state] {  // two uniform draws: a triangular spread of about 1.2 levels
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double a = static_cast<double>(state >> 40) / 16777216.0;
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double b = static_cast<double>(state >> 40) / 16777216.0;
        return 3.0 * (a + b - 1.0);
    };
    for (std::int32_t y = 0; y < kH; ++y) {
        for (std::int32_t x = 0; x < kW; ++x) {
            double v = kSky;
            for (std::size_t k = 0; k < cores.size(); ++k) {
                const double dx = x - (50.0 + 80.0 * static_cast<double>(k));
                const double dy = y - 60.0;
                const double g = std::exp(-(dx * dx + dy * dy) / (2.0 * 3.2 * 3.2));
                v += (cores[k] - kSky) * std::asinh(400.0 * g) / std::asinh(400.0);  // the stretch's flat top
            }
            const auto byte = static_cast<std::uint8_t>(std::clamp(std::lround(v + noise()), 0L, 251L));
            for (int c = 0; c < 3; ++c) rgb[(static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(c)] = byte;
        }
    }
    DetectionResult r;
    DetectStars(r, rgb.data(), kW, kH, Settings{}, CancellationToken{});
    for (std::size_t k = 0; k < cores.size(); ++k) {
        const double x = 50.0 + 80.0 * static_cast<double>(k);
        EXPECT_TRUE(std::any_of(r.stars.begin(), r.stars.end(),
                                [&](const StarRecord& s) { return std::hypot(s.x - x, s.y - 60.0) <= 1.5; }))
            << "core " << cores[k];
    }
    // Not clipped: they keep the size class of their footprint.
    EXPECT_EQ(r.saturatedStars, 0U);
}

}  // namespace
