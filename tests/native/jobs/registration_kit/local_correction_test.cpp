#include "jobs/registration_kit/local_correction.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../../counted_cancel.h"
#include "kit_fixtures.h"

namespace {

// Matches on a regular grid over a width x height reference whose reference
// star sits at the frame star plus `residual` (identity homography), so every
// match's residual is exactly `residual`.
VLMatchList gridMatches(int columns, int rows, double width, double height, VLPoint residual) {
    VLMatchList matches;
    for (int j = 0; j < rows; ++j) {
        for (int i = 0; i < columns; ++i) {
            const double x = (i + 0.5) * width / columns;
            const double y = (j + 0.5) * height / rows;
            matches.emplace_back(kit::candidateAt(x + residual.x, y + residual.y), kit::candidateAt(x, y));
        }
    }
    return matches;
}

const cv::Mat kIdentity = cv::Mat::eye(3, 3, CV_64F);

TEST(ResidualMeshFit, GainFollowsSampleCountAndLargeResidualsAreLeftOut) {
    struct Case {
        const char* name;
        int count;
        VLPoint residual;
        double expectedGain;  // 0 = no fit
        int samples;
    };
    const Case cases[] = {
        {"18 samples apply 0.75 of the mean", 18, {1.0, 0.5}, 0.75, 18},
        {"9 samples apply 0.475 of it", 9, {1.0, 0.5}, 0.475, 9},
        {"a residual of exactly 8 px takes part", 1, {4.8, 6.4}, 0.2 + 0.55 / 18.0, 1},
        {"one of 8.01 px does not", 1, {4.806, 6.408}, 0.0, 0},
        {"a zero residual is no sample", 5, {0.0, 0.0}, 0.0, 0},
    };
    for (const Case& c : cases) {
        VLMatchList matches;
        for (int i = 0; i < c.count; ++i) {
            const double x = 100.0 + i;  // all close to the node
            matches.emplace_back(kit::candidateAt(x + c.residual.x, 50.0 + c.residual.y), kit::candidateAt(x, 50.0));
        }
        const VLResidualCellFit fit = VL_fitResidualMesh(matches, kIdentity, 105.0, 50.0, 8.0, 220.0);
        EXPECT_EQ(fit.samples, c.samples) << c.name;
        EXPECT_NEAR(fit.shiftX, c.residual.x * c.expectedGain, 1e-9) << c.name;
        EXPECT_NEAR(fit.shiftY, c.residual.y * c.expectedGain, 1e-9) << c.name;
    }
    // Stars beyond three window sigmas of the node are not seen.
    const VLMatchList far = gridMatches(4, 4, 100, 100, {1.0, 0.0});
    EXPECT_EQ(VL_fitResidualMesh(far, kIdentity, 2000.0, 2000.0, 8.0, 220.0).samples, 0);
}

TEST(LocalResidualCorrection, FramesThatNeedNoCorrectionAreLeftAsWarped) {
    const cv::Mat image(200, 300, CV_16UC1, cv::Scalar(1000));
    const cv::Mat mask(200, 300, CV_8UC1, cv::Scalar(255));
    struct Case {
        const char* name;
        VLMatchList matches;
        double maxShift;
    };
    const Case cases[] = {
        {"79 matches are too few", gridMatches(79, 1, 300, 200, {1.5, 0.0}), 0.0},
        // Residuals of 0.1 px in every zone: no trigger fires.
        {"small residuals everywhere", gridMatches(12, 10, 300, 200, {0.1, 0.0}), 0.0},
        // Triggered by the empty corner zones (9999), but the fitted field
        // stays below 0.05 px: counted with its largest shift.
        {"field below 0.05 px", gridMatches(1, 100, 300, 200, {0.06, 0.0}), 0.06 * 0.75},
    };
    for (const Case& c : cases) {
        VLLocalCorrectionStats stats;
        cv::Mat out;
        cv::Mat outMask;
        EXPECT_FALSE(VL_applyLocalResidualCorrection(image, mask, kIdentity, c.matches, 0, 0, out, outMask, &stats))
            << c.name;
        EXPECT_EQ(out.data, image.data) << c.name;
        EXPECT_EQ(outMask.data, mask.data) << c.name;
        EXPECT_EQ(stats.frames, 1) << c.name;
        EXPECT_EQ(stats.skipped, 1) << c.name;
        EXPECT_EQ(stats.residualMatches, static_cast<std::int32_t>(c.matches.size())) << c.name;
        EXPECT_NEAR(stats.maxShiftPx, c.maxShift, 1e-6) << c.name;
        EXPECT_NEAR(stats.sumMaxShiftPx, c.maxShift, 1e-6) << c.name;
    }
}

TEST(LocalResidualCorrection, UniformResidualShiftsImageAndMaskTogether) {
    // A horizontal ramp; every match says the frame sits 1.5 px left of the
    // reference, so every node moves it 0.75 x 1.5 px to the right.
    const int width = 300;
    const int height = 200;
    cv::Mat ramp(height, width, CV_32FC1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) ramp.at<float>(y, x) = static_cast<float>(100 + 10 * x);
    }
    const cv::Mat mask(height, width, CV_8UC1, cv::Scalar(255));
    const VLMatchList matches = gridMatches(12, 10, width, height, {1.5, 0.0});
    VLLocalCorrectionStats stats;
    cv::Mat out;
    cv::Mat outMask;
    ASSERT_TRUE(VL_applyLocalResidualCorrection(ramp, mask, kIdentity, matches, 0, 0, out, outMask, &stats));
    const double shift = 1.5 * 0.75;
    for (int x = 10; x < width - 10; x += 37) {
        EXPECT_NEAR(out.at<float>(100, x), 100 + 10 * (x - shift), 0.2) << x;
        EXPECT_EQ(outMask.at<std::uint8_t>(100, x), 255);
    }
    // Column 0 is pulled from x = -1.125, outside the frame: not covered.
    EXPECT_EQ(outMask.at<std::uint8_t>(100, 0), 0);
    EXPECT_EQ(stats.corrected, 1);
    EXPECT_EQ(stats.strongCells, 441);
    EXPECT_EQ(stats.weakCells, 0);
    EXPECT_NEAR(stats.maxShiftPx, shift, 1e-9);
}

TEST(LocalResidualCorrection, NodeShiftsAreCappedAtFourPixels) {
    const cv::Mat image(200, 300, CV_8UC1, cv::Scalar(50));
    const cv::Mat mask(200, 300, CV_8UC1, cv::Scalar(255));
    // Residual (4.8, 6.4), length 8: the fit gives 6 px, capped to 4.
    const VLMatchList matches = gridMatches(12, 10, 300, 200, {4.8, 6.4});
    VLLocalCorrectionStats stats;
    cv::Mat out;
    cv::Mat outMask;
    ASSERT_TRUE(VL_applyLocalResidualCorrection(image, mask, kIdentity, matches, 0, 0, out, outMask, &stats));
    EXPECT_NEAR(stats.maxShiftPx, 4.0, 1e-9);
    // Pulled from (x - 2.4, y - 3.2): the top rows come from outside.
    EXPECT_EQ(outMask.at<std::uint8_t>(2, 150), 0);
    EXPECT_EQ(outMask.at<std::uint8_t>(4, 150), 255);
}

TEST(LocalResidualCorrection, WarpPlacesTheFrameOnTheCanvas) {
    const kit::FramePair pair = kit::makeShiftedPair(0.0, 0.0);
    cv::Mat homography = cv::Mat::eye(3, 3, CV_64F);
    homography.at<double>(0, 2) = 10.0;  // frame -> reference: 10 px right
    cv::Mat translation = cv::Mat::eye(3, 3, CV_64F);
    translation.at<double>(1, 2) = 5.0;  // reference -> canvas: 5 px down
    cv::Mat warped;
    cv::Mat mask;
    VLLocalCorrectionStats stats;
    VL_warpFrameWithLocalCorrection(pair.moving, homography, translation, pair.moving.cols + 10,
                                    pair.moving.rows + 5, {}, 0, 5, warped, mask, &stats);
    ASSERT_EQ(warped.size(), cv::Size(pair.moving.cols + 10, pair.moving.rows + 5));
    EXPECT_EQ(warped.type(), pair.moving.type());
    EXPECT_EQ(mask.at<std::uint8_t>(4, 50), 0);
    EXPECT_EQ(mask.at<std::uint8_t>(50, 9), 0);
    EXPECT_EQ(mask.at<std::uint8_t>(50, 10), 255);
    EXPECT_NEAR(warped.at<std::uint16_t>(50 + 5, 40 + 10), pair.moving.at<std::uint16_t>(50, 40), 1);
    EXPECT_EQ(stats.skipped, 1);  // no matches: nothing to correct
}

TEST(LocalResidualCorrection, ACancelInEitherResamplingLeavesNoFrame) {
    // A frame whose residuals call for the correction: 13 bands of 16 rows in
    // the warp, a question after the mask's warp, 13 bands in the remap.
    cv::Mat image(200, 300, CV_16UC3);
    cv::randu(image, 0, 60000);
    const VLMatchList matches = gridMatches(12, 10, 300, 200, {1.5, 0.0});
    const cv::Mat shift = (cv::Mat_<double>(3, 3) << 1, 0, 0.25, 0, 1, -0.5, 0, 0, 1);
    const auto warp = [&](const std::function<bool()>& stop, cv::Mat& warped, cv::Mat& mask,
                          VLLocalCorrectionStats& stats) {
        return VL_warpFrameWithLocalCorrection(image, shift, kIdentity, 300, 200, matches, 0, 0, warped, mask, &stats,
                                               stop);
    };
    cv::Mat expected;
    cv::Mat expectedMask;
    VLLocalCorrectionStats expectedStats;
    CountedCancel never(0);
    ASSERT_TRUE(warp(never.predicate(), expected, expectedMask, expectedStats));
    ASSERT_EQ(expectedStats.corrected, 1);
    EXPECT_EQ(never.questions(), 27);
    // The same frame as without a cancel check.
    cv::Mat plain;
    cv::Mat plainMask;
    VLLocalCorrectionStats plainStats;
    ASSERT_TRUE(warp({}, plain, plainMask, plainStats));
    EXPECT_EQ(cv::norm(plain, expected, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(plainMask, expectedMask, cv::NORM_INF), 0.0);

    const struct {
        const char* where;
        std::int64_t question;
    } cases[] = {{"inside the warp", 5}, {"between the warps", 14}, {"inside the correction's remap", 20}};
    for (const auto& c : cases) {
        CountedCancel cancel(c.question);
        cv::Mat warped;
        cv::Mat mask;
        VLLocalCorrectionStats stats;
        EXPECT_FALSE(warp(cancel.predicate(), warped, mask, stats)) << c.where;
        EXPECT_TRUE(warped.empty()) << c.where;
        EXPECT_TRUE(mask.empty()) << c.where;
        EXPECT_EQ(stats.corrected, 0) << c.where;
    }
}

TEST(LocalCorrectionSummary, LinesFollowTheCounters) {
    EXPECT_EQ(VL_appendLocalCorrectionSummary(VLLocalCorrectionStats{}), "localCorrection = not used");
    VLLocalCorrectionStats stats;
    stats.frames = 3;
    stats.corrected = 2;
    stats.skipped = 1;
    stats.residualMatches = 412;
    stats.strongCells = 800;
    stats.weakCells = 12;
    stats.maxShiftPx = 1.23456;
    stats.sumMaxShiftPx = 2.5;
    EXPECT_EQ(VL_appendLocalCorrectionSummary(stats),
              "localCorrection = on\nlocalCorrectionMode = adaptive\nmesh = 21 x 21\n"
              "localCorrectionFrames = 2 / 3\nlocalCorrectionSkipped = 1\n"
              "localCorrectionResidualMatches = 412\nlocalCorrectionStrongCells = 800\n"
              "localCorrectionWeakCells = 12\nlocalCorrectionMaxPx = 1.235\nlocalCorrectionAvgMaxPx = 0.833");
}

}  // namespace
