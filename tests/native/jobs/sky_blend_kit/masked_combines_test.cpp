/*
 * Checks the step that loads frames for a combine, then the average and the sigma-clipped combine
 * that merge those frames pixel by pixel under optional masks. Frames are tiny matrices built in
 * memory, so each expected value can be worked out by hand. The loader tests feed named frames
 * through a substitute loader, while the combine tests pass matrices straight in and read the
 * result, the status text and the recorded progress. Combine workers may run at the same time, so
 * row reports are sorted before they are compared and a cancelled run is held to an upper bound of
 * questions.
 */
#include "jobs/sky_blend_kit/masked_combines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "../../counted_cancel.h"
#include "kit_support.h"

namespace {

// Width comes first here, whereas cv::Mat takes rows first, so gray8(5, 300, 1) is 300 rows of 5
// pixels. Row-count tests depend on this order.
cv::Mat gray8(int width, int height, int value) { return cv::Mat(height, width, CV_8UC1, cv::Scalar(value)); }

// Each refusal must leave its own text in `error`, and mismatch and load errors must end with the
// name of the frame at fault.
TEST(CombineLoading, ChecksEveryFrameAgainstTheFirst) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::string error;
    };
    // A name absent from this map comes back as an empty matrix, which is how "gone" plays a file
    // that cannot be read.
    const auto load = kit::servingFrames({
        {"a", gray8(8, 6, 1)},
        {"b", gray8(8, 6, 2)},
        {"narrow", gray8(7, 6, 2)},
        {"colour", cv::Mat(6, 8, CV_8UC3, cv::Scalar::all(2))},
        {"float", cv::Mat(6, 8, CV_32FC1, cv::Scalar(0.5))},
        {"float2", cv::Mat(6, 8, CV_32FC1, cv::Scalar(0.5))},
        {"two", cv::Mat(6, 8, CV_8UC2, cv::Scalar::all(2))},
        {"two2", cv::Mat(6, 8, CV_8UC2, cv::Scalar::all(2))},
    });
    // Both float frames agree in size and type, as do both two-channel frames, so these cases get
    // past the comparison with the first frame and have to be refused for the format itself.
    const Case cases[] = {
        {"none", {}, "at least two input images are required."},
        {"one", {"a"}, "at least two input images are required."},
        {"one pixel narrower", {"a", "narrow"}, "input image size/type mismatch: narrow"},
        {"colour after gray", {"a", "colour"}, "input image size/type mismatch: colour"},
        {"missing", {"a", "b", "gone"}, "could not load input: gone"},
        {"float", {"float", "float2"}, "only 8-bit and 16-bit images are supported."},
        {"two channels", {"two", "two2"}, "only 1, 3 or 4 channel images are supported."},
    };
    for (const Case& c : cases) {
        std::vector<cv::Mat> frames;
        std::string error;
        EXPECT_FALSE(VL_loadFramesForCombine(c.paths, frames, error, {}, 10, "Stage", load)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }

    // Values 1 and 2 differ so that reading 2 from the second entry proves the frames keep the
    // order of the paths.
    std::vector<cv::Mat> frames;
    std::string error;
    ASSERT_TRUE(VL_loadFramesForCombine({"a", "b"}, frames, error, {}, 10, "Stage", load));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].at<std::uint8_t>(0, 0), 2);
}

TEST(CombineLoading, ReportsEachFrameWithinItsSpan) {
    kit::Reports reports;
    std::vector<cv::Mat> frames;
    std::string error;
    const auto load = [](const std::string&) { return gray8(4, 4, 9); };
    ASSERT_TRUE(VL_loadFramesForCombine({"1", "2", "3", "4"}, frames, error, reports.sink(), 10, "Loading", load));
    ASSERT_EQ(reports.all.size(), 4u);
    // The span of 10 is shared by frames done: 10 x 1 / 4 = 2.5 gives 3, then 5, then 7.5 gives 8,
    // then 10, so halves round up.
    const std::int32_t percents[] = {3, 5, 8, 10};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(reports.all[k].percent, percents[k]);
        EXPECT_EQ(reports.all[k].stage, "Loading");
        EXPECT_EQ(reports.all[k].detail, "Loaded frame " + std::to_string(k + 1) + " of 4.");
    }
}

TEST(MaskedCombines, AdmittedSamplesAreCombinedPerPixel) {
    // One 8-bit pixel per case; `admitted` false means that frame's mask is 0 there.
    struct Case {
        const char* name;
        std::vector<int> samples;
        std::vector<bool> admitted;  // empty: no masks at all
        int average;
        int sigma;
    };
    const std::vector<bool> none;
    // The clip keeps samples within two population deviations of the mean. Four 100s and a 200
    // have mean 120 and deviation 40, so the bound is exactly 200 and the 200 stays. With five
    // 100s the mean is 116.67 and the deviation 37.27, the bound falls to 191.2 and the 200 goes.
    // Where no mask admits a sample, the average is 0 but the sigma combine gives 40, the first
    // frame's sample.
    const Case cases[] = {
        {"half rounds up", {10, 21}, none, 16, 16},
        {"upper bound is included", {100, 100, 100, 100, 200}, none, 120, 120},
        {"outlier beyond two sigma", {100, 100, 100, 100, 100, 200}, none, 117, 100},
        {"masked samples do not count", {10, 21, 250}, {true, true, false}, 16, 16},
        {"every frame masked", {40, 90}, {false, false}, 0, 40},
        {"all admitted by masks", {30, 31, 32}, {true, true, true}, 31, 31},
    };
    for (const Case& c : cases) {
        std::vector<cv::Mat> frames;
        std::vector<cv::Mat> masks;
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            frames.push_back(gray8(1, 1, c.samples[i]));
            // With no `admitted` list the mask vector stays empty, which has to mean that every
            // sample counts.
            if (!c.admitted.empty()) masks.push_back(gray8(1, 1, c.admitted[i] ? 255 : 0));
        }
        cv::Mat average;
        cv::Mat sigma;
        std::string status;
        // The braces hold the progress sink (none here), the first and last percent of the band,
        // the stage name and the phrase from which the details are built.
        ASSERT_TRUE(VL_averageCombineImagesWithMasks(frames, masks, average, status, {{}, 0, 100, "S", "P"})) << c.name;
        ASSERT_TRUE(VL_sigmaCombineImagesWithMasks(frames, masks, sigma, status, {{}, 0, 100, "S", "P"})) << c.name;
        ASSERT_EQ(average.type(), CV_8UC1) << c.name;
        EXPECT_EQ(average.at<std::uint8_t>(0, 0), c.average) << c.name;
        EXPECT_EQ(sigma.at<std::uint8_t>(0, 0), c.sigma) << c.name;
    }
}

TEST(MaskedCombines, TheJobMethodPicksTheCombineAndItsDetail) {
    // An outlier beyond two sigma tells the two combines apart.
    std::vector<cv::Mat> frames(5, gray8(1, 1, 100));
    // The average is 700 / 6 = 116.67, so 117, while the clip drops the 200 and leaves 100.
    frames.push_back(gray8(1, 1, 200));
    const struct {
        const char* method;
        int value;
        const char* detail;
    } cases[] = {
        {"average", 117, "Average combining frames."},
        {"sigma", 100, "Sigma combining frames."},
        {"auto", 100, "Sigma combining frames."},  // every other method clips
    };
    for (const auto& c : cases) {
        kit::Reports reports;
        cv::Mat result;
        std::string status;
        ASSERT_TRUE(VL_combineImagesWithMasks(c.method, frames, {}, result, status,
                                              {reports.sink(), 0, 100, "S", "combining frames"}))
            << c.method;
        EXPECT_EQ(result.at<std::uint8_t>(0, 0), c.value) << c.method;
        ASSERT_FALSE(reports.all.empty()) << c.method;
        // The first report carries the combine's name in front of the caller's phrase, so it shows
        // which combine was really chosen, even for "auto".
        EXPECT_EQ(reports.all[0].detail, c.detail) << c.method;
    }
}

TEST(MaskedCombines, ChannelsAndPixelsAreCombinedApart) {
    // 16-bit BGRA frames of two pixels, masked differently per pixel.
    cv::Mat a(1, 2, CV_16UC4, cv::Scalar(1000, 2000, 65535, 10));
    // Unmasked, the channels average to 2000, 2000.5 rounded up to 2001, 65535 and 15. The third
    // channel sums to 131070, more than 16 bits hold, so a sum kept in the sample type would wrap.
    // Alpha is averaged like the colours.
    cv::Mat b(1, 2, CV_16UC4, cv::Scalar(3000, 2001, 65535, 20));
    cv::Mat maskA(1, 2, CV_8UC1, cv::Scalar(255));
    cv::Mat maskB(1, 2, CV_8UC1, cv::Scalar(255));
    // Frame b is shut out of the second pixel only, so that pixel must equal frame a while the
    // first is still a mean of both.
    maskB.at<std::uint8_t>(0, 1) = 0;
    cv::Mat average;
    std::string status;
    ASSERT_TRUE(VL_averageCombineImagesWithMasks({a, b}, {maskA, maskB}, average, status, {{}, 0, 1, "S", "P"}));
    EXPECT_EQ(average.at<cv::Vec4w>(0, 0), cv::Vec4w(2000, 2001, 65535, 15));
    EXPECT_EQ(average.at<cv::Vec4w>(0, 1), cv::Vec4w(1000, 2000, 65535, 10));
    // An empty mask in the list admits its whole frame.
    ASSERT_TRUE(VL_averageCombineImagesWithMasks({a, b}, {maskA, cv::Mat()}, average, status, {{}, 0, 1, "S", "P"}));
    EXPECT_EQ(average.at<cv::Vec4w>(0, 1), cv::Vec4w(2000, 2001, 65535, 15));
}

TEST(MaskedCombines, RefusalsNameTheCombine) {
    cv::Mat result;
    std::string status;
    EXPECT_FALSE(VL_averageCombineImagesWithMasks({}, {}, result, status, {{}, 0, 1, "S", "P"}));
    EXPECT_EQ(status, "Average combine failed: no images.");
    EXPECT_FALSE(VL_sigmaCombineImagesWithMasks({}, {}, result, status, {{}, 0, 1, "S", "P"}));
    EXPECT_EQ(status, "Sigma combine failed: no images.");

    // The row loops index every frame and mask like the first frame.
    const std::vector<cv::Mat> uneven = {gray8(4, 4, 1), gray8(3, 4, 1)};
    // The second frame is 3 wide against 4, so indexing it like the first would run past its rows.
    EXPECT_FALSE(VL_sigmaCombineImagesWithMasks(uneven, {}, result, status, {{}, 0, 1, "S", "P"}));
    EXPECT_EQ(status, "Sigma combine failed: frame size/type mismatch.");
    const std::vector<cv::Mat> even = {gray8(4, 4, 1), gray8(4, 4, 1)};
    // This mask has 3 rows for frames of 4.
    EXPECT_FALSE(VL_averageCombineImagesWithMasks(even, {gray8(4, 3, 255)}, result, status, {{}, 0, 1, "S", "P"}));
    EXPECT_EQ(status, "Average combine failed: mask size/type mismatch.");

    // A depth the loader would refuse is left at zero rather than misread.
    const std::vector<cv::Mat> floats = {cv::Mat(2, 2, CV_32FC1, cv::Scalar(0.5)),
                                         cv::Mat(2, 2, CV_32FC1, cv::Scalar(0.5))};
    ASSERT_TRUE(VL_sigmaCombineImagesWithMasks(floats, {}, result, status, {{}, 0, 1, "S", "P"}));
    EXPECT_EQ(cv::countNonZero(result), 0);
}

TEST(MaskedCombines, AverageReportsOnlyItsBandEnds) {
    kit::Reports reports;
    cv::Mat result;
    std::string status;
    ASSERT_TRUE(VL_averageCombineImagesWithMasks({gray8(5, 300, 1), gray8(5, 300, 3)}, {}, result, status,
                                                 {reports.sink(), 76, 94, "Stacking Sky", "Average combining"}));
    ASSERT_EQ(reports.all.size(), 2u);
    EXPECT_EQ(reports.all[0].percent, 76);
    EXPECT_EQ(reports.all[0].detail, "Average combining.");
    EXPECT_EQ(reports.all[1].percent, 94);
    EXPECT_EQ(reports.all[1].detail, "Average combining complete.");
    EXPECT_EQ(reports.all[1].stage, "Stacking Sky");
    // The comparison yields 255 where a pixel equals (1 + 3) / 2 = 2, so the count is 1500 only if
    // all 300 x 5 pixels are right.
    EXPECT_EQ(cv::countNonZero(result == 2), 1500);
}

TEST(MaskedCombines, SigmaRowReportsAreThinned) {
    // max(rows / 50, 16) rows per report, and the last row always.
    struct Case {
        int rows;
        std::vector<int> reportedRows;
    };
    // For 1000 rows the step is max(20, 16) = 20, and row 1000 is itself a multiple, so it must
    // not be reported twice.
    std::vector<int> thousand;
    for (int d = 20; d <= 1000; d += 20) thousand.push_back(d);
    // For 500 rows, 500 / 50 = 10 is raised to 16. The last multiple is 496, so row 500 needs a
    // report of its own. With 10 rows no multiple is reached and only the last row reports.
    std::vector<int> fiveHundred;
    for (int d = 16; d <= 496; d += 16) fiveHundred.push_back(d);
    fiveHundred.push_back(500);
    const Case cases[] = {{1000, thousand}, {500, fiveHundred}, {10, {10}}};
    for (const Case& c : cases) {
        kit::Reports reports;
        cv::Mat result;
        std::string status;
        ASSERT_TRUE(VL_sigmaCombineImagesWithMasks({gray8(1, c.rows, 1), gray8(1, c.rows, 1)}, {}, result, status,
                                                   {reports.sink(), 76, 94, "Stage", "Sigma combining"}));
        ASSERT_FALSE(reports.all.empty());
        EXPECT_EQ(reports.all[0].percent, 76);
        EXPECT_EQ(reports.all[0].detail, "Sigma combining.");
        std::vector<std::pair<int, std::int32_t>> rows;  // workers may report out of order
        // Entry 0 is the opening detail, which has no row numbers. Everything after it must parse
        // as a row report, so a closing "complete" detail would fail here.
        for (std::size_t i = 1; i < reports.all.size(); ++i) {
            int d = 0;
            int total = 0;
            ASSERT_EQ(std::sscanf(reports.all[i].detail.c_str(), "Sigma combining row %d of %d.", &d, &total), 2);
            EXPECT_EQ(total, c.rows);
            rows.emplace_back(d, reports.all[i].percent);
        }
        std::sort(rows.begin(), rows.end());
        ASSERT_EQ(rows.size(), c.reportedRows.size()) << c.rows;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const int d = c.reportedRows[i];
            EXPECT_EQ(rows[i].first, d) << c.rows;
            // The percent is rounded twice, first to a whole share of the rows and then into the
            // band from 76 to 94. Row 16 of 500 is 3.2, so 3, and 18 x 0.03 = 0.54 gives 1, hence
            // 77.
            const long q = std::lround(100.0 * d / c.rows);
            EXPECT_EQ(rows[i].second, 76 + std::lround(18.0 * static_cast<double>(q) / 100.0)) << c.rows << " " << d;
        }
    }
}

TEST(MaskedCombines, ACancelStopsTheRowsAndSaysSo) {
    using Combine = bool (*)(const std::vector<cv::Mat>&, const std::vector<cv::Mat>&, cv::Mat&, std::string&,
                             const VL_CombineReport&);
    // Both combines run at both sample depths, so a cancel check missing from one of these paths
    // would show.
    const struct {
        const char* name;
        Combine combine;
        int type;
        const char* cancelled;
    } cases[] = {
        {"average 8-bit", VL_averageCombineImagesWithMasks, CV_8UC3, "Average combine cancelled."},
        {"average 16-bit", VL_averageCombineImagesWithMasks, CV_16UC1, "Average combine cancelled."},
        {"sigma 8-bit", VL_sigmaCombineImagesWithMasks, CV_8UC1, "Sigma combine cancelled."},
        {"sigma 16-bit", VL_sigmaCombineImagesWithMasks, CV_16UC3, "Sigma combine cancelled."},
    };
    constexpr int kRows = 600;
    for (const auto& c : cases) {
        std::vector<cv::Mat> frames;
        for (int i = 0; i < 5; ++i) {
            frames.emplace_back(kRows, 37, c.type);
            cv::randu(frames.back(), 0, 250);
        }
        // The list has a mask admitting everything, an empty one and one admitting nothing, and is
        // shorter than the five frames, which the combine must accept.
        const std::vector<cv::Mat> masks = {gray8(37, kRows, 255), cv::Mat(), gray8(37, kRows, 0)};
        cv::Mat plain;
        std::string status;
        ASSERT_TRUE(c.combine(frames, masks, plain, status, {{}, 0, 1, "S", "P", {}})) << c.name;

        // Asked once a row; never cancelling changes nothing.
        CountedCancel never(0);
        cv::Mat asked;
        ASSERT_TRUE(c.combine(frames, masks, asked, status, {{}, 0, 1, "S", "P", never.predicate()})) << c.name;
        // The count must match exactly, so a question outside the row loop would break this as
        // surely as a skipped row.
        EXPECT_EQ(never.questions(), kRows) << c.name;
        EXPECT_EQ(cv::norm(asked, plain, cv::NORM_INF), 0.0) << c.name;

        // A cancel at the tenth row's question: no row starts after it.
        CountedCancel cancel(10);
        cv::Mat stopped;
        // Clearing the text left by the earlier calls makes sure that the message checked below
        // comes from the cancelled one.
        status.clear();
        EXPECT_FALSE(c.combine(frames, masks, stopped, status, {{}, 0, 1, "S", "P", cancel.predicate()})) << c.name;
        EXPECT_EQ(status, c.cancelled) << c.name;
        // Only an upper bound is checked, because other workers may still ask for their own rows
        // around the moment of the cancel.
        EXPECT_LT(cancel.questions(), kRows) << c.name;
    }
}

}  // namespace
