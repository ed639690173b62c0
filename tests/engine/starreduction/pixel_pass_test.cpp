#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "starreduction/star_reduction.h"
#include "field.h"

namespace {

namespace sr = velmora::starreduction;
using starreduction_test::makePreparedField;
using starreduction_test::PreparedField;
using velmora::runtime::CancellationToken;
using velmora::runtime::OperationCancelled;
using velmora::stardetection::DetectionResult;

const CancellationToken kNever{};

const PreparedField& field() {
    static const PreparedField f = makePreparedField();
    return f;
}

std::vector<float> runWhole(const PreparedField& f, const sr::Settings& s, sr::Diagnostics* d = nullptr,
                            const std::vector<sr::PreparedStar>* stars = nullptr) {
    return sr::ProcessFloat3(f.samples.data(), f.width, f.height, 0, 0, f.width, f.height, f.detection, s, d, {},
                             stars != nullptr ? stars : &f.stars, kNever);
}

sr::Settings strong() {
    sr::Settings s;
    s.reduction = s.smallReduction = s.mediumReduction = s.largeReduction = s.saturatedReduction = 80;
    return s;
}

TEST(ProcessFloat3, TheFieldHasStarsOfEveryBrightness) {
    const PreparedField& f = field();
    ASSERT_GE(f.detection.stars.size(), 20U);
    bool large = false;
    for (const auto& s : f.stars) large = large || s.sizeClass >= 2;
    EXPECT_TRUE(large) << "no large or saturated star: the fixture would not exercise the bright paths";
}

// Only darkens; every pixel no star claims is copied; reduction 0 is the identity.
TEST(ProcessFloat3, NeverBrightensCopiesUnclaimedPixelsAndIsTheIdentityAtZero) {
    const PreparedField& f = field();
    sr::Diagnostics d;
    const std::vector<float> out = runWhole(f, strong(), &d);
    sr::Settings maskView = strong();
    maskView.debugView = 1;
    const std::vector<float> mask = runWhole(f, maskView);
    std::size_t claimed = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_LE(out[i], std::min(std::max(f.samples[i], 0.0F), 1.0F)) << "sample " << i;
        if (mask[i] == 0.0F) {
            ASSERT_EQ(out[i], f.samples[i]) << "unclaimed sample " << i;
        } else {
            ++claimed;
        }
    }
    EXPECT_GT(claimed, 300U);
    EXPECT_GT(d.affectedPixelCount, 100U);
    EXPECT_GT(d.maximumAbsoluteDelta, 0.05);

    sr::Settings zero = strong();
    zero.reduction = 0;
    sr::Diagnostics dz;
    const std::vector<float> same = runWhole(f, zero, &dz);
    for (std::size_t i = 0; i < same.size(); ++i) ASSERT_NEAR(same[i], f.samples[i], 1e-7) << i;
    EXPECT_EQ(dz.selectedStarCount, d.selectedStarCount) << "the records still exist at reduction 0";
}

TEST(ProcessFloat3, ReversedRecordsGiveTheSameOutput) {
    const PreparedField& f = field();
    const std::vector<sr::PreparedStar> reversed(f.stars.rbegin(), f.stars.rend());
    const std::vector<float> forward = runWhole(f, strong());
    const std::vector<float> backward = runWhole(f, strong(), nullptr, &reversed);
    double largest = 0;
    for (std::size_t i = 0; i < forward.size(); ++i) largest = std::max(largest, std::abs(double(forward[i]) - backward[i]));
    EXPECT_LE(largest, 1e-6);
}

// A crop processed on its own equals the crop of the whole run, away from the
// crop's edges (neighbour and ring-guard samples clamp to the image).
TEST(ProcessFloat3, ASubRegionRunEqualsTheCropOfTheWholeRun) {
    const PreparedField& f = field();
    const std::vector<float> whole = runWhole(f, strong());
    const std::int32_t left = 37, top = 29, right = 151, bottom = 133, margin = 16;
    const std::int32_t cw = right - left, ch = bottom - top;
    std::vector<float> crop(static_cast<std::size_t>(cw * ch * 3));
    for (std::int32_t y = 0; y < ch; ++y) {
        std::copy_n(f.samples.begin() + ((y + top) * f.width + left) * 3, cw * 3, crop.begin() + y * cw * 3);
    }
    const std::vector<float> part = sr::ProcessFloat3(crop.data(), cw, ch, left, top, right, bottom, f.detection,
                                                      strong(), nullptr, {}, &f.stars, kNever);
    std::size_t changed = 0;
    for (std::int32_t y = margin; y < ch - margin; ++y) {
        for (std::int32_t x = margin; x < cw - margin; ++x) {
            for (std::int32_t c = 0; c < 3; ++c) {
                const float a = part[static_cast<std::size_t>((y * cw + x) * 3 + c)];
                const float b = whole[static_cast<std::size_t>(((y + top) * f.width + x + left) * 3 + c)];
                ASSERT_EQ(a, b) << x << "," << y;
                if (b != f.samples[static_cast<std::size_t>(((y + top) * f.width + x + left) * 3 + c)]) ++changed;
            }
        }
    }
    EXPECT_GT(changed, 50U) << "the interior must hold reduced stars";
}

TEST(ProcessFloat3, OnlyRecordsReachingTheRegionAreCounted) {
    DetectionResult d;
    std::vector<sr::PreparedStar> stars(2);
    stars[0].x = 50;  // reach about 3.8 + softness: touches [0, 48)
    stars[1].x = 80;
    for (auto& s : stars) {
        s.y = 5;
        s.peak = 0.8;
        s.flux = 50;
        s.snr = 50;
        s.detectorConfidence = 1;
    }
    const std::vector<float> image(48 * 10 * 3, 0.1F);
    sr::Diagnostics diag;
    sr::ProcessFloat3(image.data(), 48, 10, 0, 0, 48, 10, d, sr::Settings{}, &diag, {}, &stars, kNever);
    EXPECT_EQ(diag.selectedStarCount, 1U);
}

TEST(ProcessFloat3, DebugViewsOnAnEmptyCatalog) {
    DetectionResult d;
    const std::vector<sr::PreparedStar> none;
    const std::vector<float> image(8 * 4 * 3, 0.5F);
    sr::Settings s;
    s.debugView = 1;
    for (const float v : sr::ProcessFloat3(image.data(), 8, 4, 0, 0, 8, 4, d, s, nullptr, {}, &none, kNever)) {
        ASSERT_EQ(v, 0.0F);
    }
    s.debugView = 2;
    for (const float v : sr::ProcessFloat3(image.data(), 8, 4, 0, 0, 8, 4, d, s, nullptr, {}, &none, kNever)) {
        ASSERT_FLOAT_EQ(v, 0.09F);
    }
}

TEST(ProcessFloat3, RefusalsAndCancellation) {
    DetectionResult d;
    const std::vector<float> image(4 * 4 * 3, 0.5F);
    const auto message = [&](auto call) {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    const sr::Settings s;
    EXPECT_EQ(message([&] { sr::ProcessFloat3(nullptr, 4, 4, 0, 0, 4, 4, d, s, nullptr, {}, nullptr, kNever); }),
              "Star Reduction source pixels and dimensions are required.");
    EXPECT_EQ(message([&] { sr::ProcessFloat3(image.data(), 0, 4, 0, 0, 4, 4, d, s, nullptr, {}, nullptr, kNever); }),
              "Star Reduction source pixels and dimensions are required.");
    EXPECT_EQ(message([&] { sr::ProcessFloat3(image.data(), 4, 4, 4, 0, 4, 4, d, s, nullptr, {}, nullptr, kNever); }),
              "Star Reduction document region is invalid.");
    EXPECT_EQ(message([&] { sr::ProcessRgb8(nullptr, 4, 4, 0, 0, 4, 4, d, s, nullptr, nullptr, kNever); }),
              "Star Reduction RGB source is required.");
    std::atomic<bool> flag{true};
    CancellationToken fired;
    fired.cancelFlag = &flag;
    EXPECT_THROW(sr::ProcessFloat3(image.data(), 4, 4, 0, 0, 4, 4, d, s, nullptr, {}, nullptr, fired),
                 OperationCancelled);
}

TEST(ProcessFloat3, ProgressRisesToOne) {
    const PreparedField& f = field();
    std::vector<double> seen;
    sr::ProcessFloat3(f.samples.data(), f.width, f.height, 0, 0, f.width, f.height, f.detection, strong(), nullptr,
                      [&](double p) { seen.push_back(p); }, &f.stars, kNever);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1.0);
}

TEST(ProcessRgb8, AgreesWithTheFloatPassRoundedToBytes) {
    const PreparedField& f = field();
    const std::vector<float> floats = runWhole(f, strong());
    const std::vector<std::uint8_t> bytes = sr::ProcessRgb8(f.rgb.data(), f.width, f.height, 0, 0, f.width, f.height,
                                                            f.detection, strong(), nullptr, &f.stars, kNever);
    ASSERT_EQ(bytes.size(), floats.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        ASSERT_EQ(bytes[i], std::lround(std::min(std::max(double(floats[i]), 0.0), 1.0) * 255.0)) << i;
    }
}

TEST(DiagnosticsJson, DefaultRecordAndSettings) {
    EXPECT_EQ(sr::DiagnosticsJson(sr::Diagnostics{}, sr::Settings{}),
              "{\"inputPixelCount\":0,\"affectedPixelCount\":0,\"selectedStarCount\":0,\"workerCount\":1,"
              "\"meanMaskWeight\":0.000000,\"meanAbsoluteDelta\":0.000000,\"maximumAbsoluteDelta\":0.000000,"
              "\"catalogPreparationMs\":0.000000,\"maskRasterMs\":0.000000,\"neighborhoodMs\":0.000000,"
              "\"blendMs\":0.000000,\"elapsedMs\":0.000000,\"reduction\":30.000000,\"snrThreshold\":5.000000,"
              "\"correctStarProfiles\":true,\"debugView\":\"result\"}");
    sr::Settings s;
    s.debugView = 3;
    s.correctStarProfiles = false;
    const std::string json = sr::DiagnosticsJson(sr::Diagnostics{}, s);
    EXPECT_NE(json.find("\"correctStarProfiles\":false,\"debugView\":\"effectDelta\"}"), std::string::npos);
}

// A saturated star the gates keep is named with its reason; one outside the
// region is not, nor a piece lying in the core of a reduced saturated star.
TEST(ProcessFloat3, KeptSaturatedStarsAreNamedWithTheirReason) {
    const PreparedField& f = field();
    sr::PreparedStar reduced;
    reduced.x = 30;
    reduced.y = 30;
    reduced.sigmaX = reduced.sigmaY = 4;
    reduced.peak = 1;
    reduced.flux = 200;
    reduced.snr = 80;
    reduced.detectorConfidence = 0.9;
    reduced.sizeClass = 3;
    reduced.modelAmplitude = 0.6;
    reduced.coreRadius = 3;
    reduced.plateauRadius = 2;
    sr::PreparedStar piece = reduced;  // 4 px from the reduced star's centre, within core + plateau
    piece.x = 34;
    piece.isolation = 0;
    sr::PreparedStar lone = piece;  // far from it
    lone.x = 70;
    lone.y = 50;
    sr::PreparedStar outside = lone;
    outside.x = -20;
    const std::vector<sr::PreparedStar> stars{reduced, piece, lone, outside};
    sr::Diagnostics d;
    runWhole(f, strong(), &d, &stars);
    ASSERT_EQ(d.keptSaturatedStars.size(), 1U);
    EXPECT_EQ(d.keptSaturatedStars[0].x, 70);
    EXPECT_EQ(d.keptSaturatedStars[0].y, 50);
    EXPECT_STREQ(d.keptSaturatedStars[0].reason, sr::kSkipIsolation);
    EXPECT_NE(sr::DiagnosticsJson(d, strong())
                  .find(",\"debugView\":\"result\",\"keptSaturatedStars\":[{\"x\":70.000000,\"y\":50.000000,"
                        "\"reason\":\"not isolated from its surroundings\"}]}"),
              std::string::npos);
}

// Detection records put pixel (i, j) at (i, j); the pass and the anchoring
// scan put its centre at (i + 0.5, j + 0.5). Measured here on a star drawn at
// pixel centre (40, 30) and detected there: as a small or medium star its
// mask centroid lies half a pixel up and left of it; as a large or saturated
// star the anchoring scan moves its record by (+0.5, +0.5), so the mask sits
// on the star.
TEST(ProcessFloat3, MaskCentroidAgainstADetectedStar) {
    const int w = 80, h = 60;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * h * 3));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double dx = x - 40.0, dy = y - 30.0;
            const double v = 0.06 + 0.4 * std::exp(-(dx * dx + dy * dy) / (2 * 1.6 * 1.6));
            for (int ch = 0; ch < 3; ++ch) {
                rgb[static_cast<std::size_t>((y * w + x) * 3 + ch)] = static_cast<std::uint8_t>(std::lround(v * 255));
            }
        }
    }
    DetectionResult detected;
    velmora::stardetection::DetectStars(detected, rgb.data(), w, h, velmora::stardetection::Settings{}, kNever);
    ASSERT_EQ(detected.stars.size(), 1U);
    EXPECT_NEAR(detected.stars[0].x, 40.0, 0.05);
    EXPECT_NEAR(detected.stars[0].y, 30.0, 0.05);

    struct Case {
        std::uint32_t sizeClass;
        double centroid;  // of the mask, x; y is 10 less
    };
    for (const Case& c : {Case{0, 39.5}, Case{1, 39.5}, Case{2, 40.0}, Case{3, 40.0}}) {
        DetectionResult d = detected;
        d.stars[0].sizeClass = c.sizeClass;
        std::vector<sr::PreparedStar> stars = sr::PrepareStars(d, 0.8, true, kNever);
        sr::MeasureStarProfiles(stars, rgb.data(), w, h, d.estimatedNoise, kNever);
        sr::Settings s;
        s.debugView = 1;
        const std::vector<std::uint8_t> mask =
            sr::ProcessRgb8(rgb.data(), w, h, 0, 0, w, h, d, s, nullptr, &stars, kNever);
        double sum = 0, sx = 0, sy = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const double m = mask[static_cast<std::size_t>((y * w + x) * 3)];
                sum += m;
                sx += m * x;
                sy += m * y;
            }
        }
        ASSERT_GT(sum, 0) << c.sizeClass;
        EXPECT_NEAR(sx / sum, c.centroid, 0.1) << c.sizeClass;
        EXPECT_NEAR(sy / sum, c.centroid - 10.0, 0.1) << c.sizeClass;
    }
}

}  // namespace
