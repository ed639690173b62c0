#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "stardetection/detector.h"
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

// Stars as a stretch leaves them: linear Gaussians on a dim sky with noise,
// through asinh, quantised to 8 bits as the live cache holds them. Their
// visible edge falls more steeply than any Moffat wing does.
struct StretchedStars {
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    std::vector<std::uint8_t> rgb;
    std::vector<float> samples;
    std::vector<std::pair<double, double>> centres;
    DetectionResult detection;
    std::vector<sr::PreparedStar> stars;
};

struct StretchedStar {
    double x;
    double y;
    double sigma;
    double peak;
};

// `grain(px)` is the linear noise of column px.
StretchedStars renderStretched(const std::vector<StretchedStar>& specs, double (*grain)(int)) {
    StretchedStars out;
    const double k = 1500.0;
    const auto stretch = [&](double linear) { return std::asinh(k * std::max(linear, 0.0)) / std::asinh(k); };
    std::vector<double> linear(static_cast<std::size_t>(StretchedStars::kWidth * StretchedStars::kHeight), 0.0015);
    for (const StretchedStar& star : specs) {
        out.centres.emplace_back(star.x, star.y);
        for (int py = 0; py < StretchedStars::kHeight; ++py) {
            for (int px = 0; px < StretchedStars::kWidth; ++px) {
                const double r2 = (px + 0.5 - star.x) * (px + 0.5 - star.x) + (py + 0.5 - star.y) * (py + 0.5 - star.y);
                linear[static_cast<std::size_t>(py * StretchedStars::kWidth + px)] +=
                    star.peak * std::exp(-r2 / (2.0 * star.sigma * star.sigma));
            }
        }
    }
    std::uint64_t state = 12345;
    const auto gauss = [&] {  // Box-Muller over a fixed LCG: the same grain everywhere
        const auto uniform = [&] {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
        };
        return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
    };
    for (std::size_t i = 0; i < linear.size(); ++i) {
        const double grey = stretch(linear[i] + grain(static_cast<int>(i % StretchedStars::kWidth)) * gauss());
        const double tint[3] = {1.0, 0.97, 0.94};
        for (const double t : tint) {
            const auto byte = static_cast<std::uint8_t>(std::lround(std::clamp(grey * t, 0.0, 1.0) * 255.0));
            out.rgb.push_back(byte);
            out.samples.push_back(static_cast<float>(byte / 255.0));
        }
    }
    const CancellationToken never;
    velmora::stardetection::DetectStars(out.detection, out.rgb.data(), StretchedStars::kWidth, StretchedStars::kHeight,
                                        velmora::stardetection::Settings{}, never);
    out.stars = sr::PrepareStars(out.detection, 0.8, true, never);
    sr::MeasureStarProfiles(out.stars, out.rgb.data(), StretchedStars::kWidth, StretchedStars::kHeight,
                            out.detection.estimatedNoise, never);
    return out;
}

const StretchedStars& stretchedStars() {
    static const StretchedStars f = [] {
        std::vector<StretchedStar> specs;
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 4; ++col) {
                // cores stretched to 0.46 .. 0.6
                specs.push_back({40.0 + 80.0 * col + 0.3 * row, 40.0 + 80.0 * row + 0.2 * col, 1.5 + 0.25 * col,
                                 0.02 + 0.015 * row});
            }
        }
        return renderStretched(specs, [](int) { return 0.0002; });
    }();
    return f;
}

// A viewer's measure of one star: rings of 1 px about its centre, each
// ring's median luminance above the sky (the median of the ring 16..22 px
// out) in units of the sky's robust spread there.
std::vector<double> ringExcess(const std::vector<float>& image, double x, double y, double* spread) {
    const int w = StretchedStars::kWidth;
    std::vector<std::vector<double>> rings(23);
    for (int py = static_cast<int>(y) - 23; py <= static_cast<int>(y) + 23; ++py) {
        for (int px = static_cast<int>(x) - 23; px <= static_cast<int>(x) + 23; ++px) {
            const double d = std::hypot(px + 0.5 - x, py + 0.5 - y);
            if (d >= 23.0) continue;
            const std::size_t k = static_cast<std::size_t>(py * w + px) * 3;
            rings[static_cast<std::size_t>(d)].push_back(0.2126 * image[k] + 0.7152 * image[k + 1] +
                                                          0.0722 * image[k + 2]);
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> sky;
    for (std::size_t r = 16; r < 23; ++r) sky.insert(sky.end(), rings[r].begin(), rings[r].end());
    const double level = median(sky);
    std::vector<double> deviation;
    for (const double v : sky) deviation.push_back(std::abs(v - level));
    *spread = std::max(1.4826 * median(deviation), 1e-6);
    std::vector<double> out;
    for (std::size_t r = 0; r < 16; ++r) out.push_back((median(rings[r]) - level) / *spread);
    return out;
}

// Where the ring medians fall to 3 spreads, interpolated between rings.
double visibleRadius(const std::vector<double>& excess) {
    for (std::size_t r = 1; r < excess.size(); ++r) {
        if (excess[r] <= 3.0) {
            return static_cast<double>(r) - 1.0 + (excess[r - 1] - 3.0) / std::max(excess[r - 1] - excess[r], 1e-9);
        }
    }
    return static_cast<double>(excess.size());
}

// A stretched star's contracted edge lands where the contraction puts it:
// the large class's 0.68 at the defaults leaves the stars at about 0.7 of
// their visible radius (by the fitted wing's ratio alone they stay at 0.74 to 0.78),
// and the reduced profile falls to the sky without a shelf or a rim left at
// the old edge.
TEST(ProcessFloat3, AStretchedStarsVisibleEdgeMovesInAsTheContractionSays) {
    const StretchedStars& f = stretchedStars();
    const std::vector<float> out =
        sr::ProcessFloat3(f.samples.data(), StretchedStars::kWidth, StretchedStars::kHeight, 0, 0,
                          StretchedStars::kWidth, StretchedStars::kHeight, f.detection, sr::Settings{}, nullptr, {},
                          &f.stars, kNever);
    std::vector<double> ratios;
    for (const auto& [x, y] : f.centres) {
        const auto star = std::min_element(f.stars.begin(), f.stars.end(), [&](const auto& a, const auto& b) {
            return std::hypot(a.x - x, a.y - y) < std::hypot(b.x - x, b.y - y);
        });
        ASSERT_LT(std::hypot(star->x - x, star->y - y), 1.5) << x << "," << y;
        if (star->sizeClass != 2) continue;
        double spread = 0.0;
        const std::vector<double> before = ringExcess(f.samples, x, y, &spread);
        double unused = 0.0;
        std::vector<double> after = ringExcess(out, x, y, &unused);
        for (double& v : after) v = v * unused / spread;  // judged against the sky's spread before
        const double rb = visibleRadius(before);
        ASSERT_GT(rb, 3.0) << x << "," << y;
        ratios.push_back(visibleRadius(after) / rb);
        EXPECT_LE(ratios.back(), 0.76) << x << "," << y << " before " << rb;
        for (std::size_t r = 1; r < after.size(); ++r) {
            EXPECT_LE(after[r], after[r - 1] + 1.5) << x << "," << y << " ring " << r;
            EXPECT_GE(after[r], -2.0) << x << "," << y << " ring " << r;
        }
    }
    ASSERT_GE(ratios.size(), 6U) << "too few large stars: the fixture no longer exercises the class";
    std::sort(ratios.begin(), ratios.end());
    EXPECT_LE(ratios[ratios.size() / 2], 0.72);
}

// A white star on a pink nebula. Dimming the whole pixel, sky and star
// alike, left a large star's reduced halo a grey disc at the sky's
// brightness; what is left there must be the sky and less white light: the
// same excess in every channel.
TEST(ProcessFloat3, ABrightStarsReducedHaloKeepsTheSkysColour) {
    const int w = 96;
    const int h = 96;
    const double sky[3] = {0.50, 0.28, 0.20};
    std::vector<float> source(static_cast<std::size_t>(w * h * 3));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double r2 = (x - 48.0) * (x - 48.0) + (y - 48.0) * (y - 48.0);
            const double star = 1.3 * std::pow(1.0 + r2 / (4.5 * 4.5), -3.0);  // white, clipped in the middle
            for (int c = 0; c < 3; ++c)
                source[static_cast<std::size_t>((y * w + x) * 3 + c)] = static_cast<float>(std::min(sky[c] + star, 1.0));
        }
    }
    std::vector<std::uint8_t> rgb(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) rgb[i] = static_cast<std::uint8_t>(std::lround(source[i] * 255.0));
    DetectionResult detected;
    velmora::stardetection::DetectStars(detected, rgb.data(), w, h, velmora::stardetection::Settings{}, kNever);
    std::vector<sr::PreparedStar> stars = sr::PrepareStars(detected, 0.8, true, kNever);
    sr::MeasureStarProfiles(stars, rgb.data(), w, h, detected.estimatedNoise, kNever);
    ASSERT_TRUE(std::any_of(stars.begin(), stars.end(), [](const sr::PreparedStar& s) { return s.sizeClass >= 2; }));
    for (const double strength : {30.0, 100.0}) {
        sr::Settings s;
        s.reduction = s.smallReduction = s.mediumReduction = s.largeReduction = s.saturatedReduction = strength;
        const std::vector<float> out =
            sr::ProcessFloat3(source.data(), w, h, 0, 0, w, h, detected, s, nullptr, {}, &stars, kNever);
        const auto at = [&](const std::vector<float>& image, int x, int y, int c) {
            return static_cast<double>(image[static_cast<std::size_t>((y * w + x) * 3 + c)]);
        };
        int halo = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const double starIn = at(source, x, y, 1) - sky[1];
                const double starOut = at(out, x, y, 1) - sky[1];
                // Unclipped halo pixels that lost at least a fifth of the star's light.
                if (at(source, x, y, 0) >= 0.98 || starIn < 0.05 || starOut > 0.8 * starIn) continue;
                ++halo;
                EXPECT_NEAR(at(out, x, y, 0) - sky[0], starOut, 0.03) << strength << ": " << x << "," << y;
                EXPECT_NEAR(at(out, x, y, 2) - sky[2], starOut, 0.03) << strength << ": " << x << "," << y;
            }
        }
        EXPECT_GE(halo, 20) << strength;
        EXPECT_LT(at(out, 48, 48, 1), 0.99) << strength << ": the clipped core is dimmed";
    }
}

// Stars on a quiet strip of dark sky in a frame whose other sky is grainy:
// the frame-wide noise is several times the strip's own spread. The
// background protection counted in it held the visible rim of each reduced
// star at about two spreads above the sky, a ring around a shrunken core.
TEST(ProcessFloat3, AStarOnQuietSkyInAGrainyFrameLeavesNoRim) {
    static const StretchedStars f = renderStretched(
        {{56.0, 48.0, 1.75, 0.03}, {56.3, 120.0, 2.0, 0.03}, {55.8, 192.0, 2.25, 0.03}},
        [](int px) { return px < 112 ? 0.00008 : 0.0005; });
    const std::vector<float> out =
        sr::ProcessFloat3(f.samples.data(), StretchedStars::kWidth, StretchedStars::kHeight, 0, 0,
                          StretchedStars::kWidth, StretchedStars::kHeight, f.detection, sr::Settings{}, nullptr, {},
                          &f.stars, kNever);
    for (const auto& [x, y] : f.centres) {
        const auto star = std::min_element(f.stars.begin(), f.stars.end(), [&](const auto& a, const auto& b) {
            return std::hypot(a.x - x, a.y - y) < std::hypot(b.x - x, b.y - y);
        });
        ASSERT_LT(std::hypot(star->x - x, star->y - y), 1.5) << x << "," << y;
        double spread = 0.0;
        const std::vector<double> before = ringExcess(f.samples, x, y, &spread);
        ASSERT_GT(f.detection.estimatedNoise, 2.5 * spread) << "the frame's noise no longer outweighs the strip's";
        EXPECT_GT(star->skyNoise, 0.5 * spread) << x << "," << y;
        EXPECT_LT(star->skyNoise, 2.0 * spread) << x << "," << y;

        double unused = 0.0;
        std::vector<double> after = ringExcess(out, x, y, &unused);
        for (double& v : after) v = v * unused / spread;
        // The old visible edge, where the star stood 3 .. 12 spreads above the
        // sky, sinks below sight (the rim was held at 3 or more), and the
        // middle still loses its share.
        double inside = 0.0;
        int edge = 0;
        for (std::size_t r = 0; r < before.size() && (r == 0 || before[r] < before[r - 1]); ++r) {
            if (before[r] > 15.0) inside = std::max(inside, (before[r] - after[r]) / before[r]);
            if (before[r] > 3.0 && before[r] <= 12.0) {
                ++edge;
                EXPECT_LT(after[r], 2.0) << x << "," << y << " ring " << r << " stood " << before[r];
            }
        }
        ASSERT_GT(edge, 0) << x << "," << y;
        EXPECT_GT(inside, 0.25) << x << "," << y;
        EXPECT_LE(visibleRadius(after) / visibleRadius(before), 0.8) << x << "," << y;
    }
}

}  // namespace
