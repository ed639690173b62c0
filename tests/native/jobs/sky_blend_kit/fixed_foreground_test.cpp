#include "jobs/sky_blend_kit/fixed_foreground.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../temp_dir.h"
#include "kit_support.h"

namespace {

// Six 8-bit BGR frames, 40 wide and 16 high, written as PNG files: five at
// 10 and one at 21 in every sample, with a hot pixel of 250 in the first.
std::vector<std::string> writeFrames(const TempDir& dir) {
    std::vector<std::string> paths;
    const int values[] = {10, 10, 10, 10, 10, 21};
    for (int i = 0; i < 6; ++i) {
        cv::Mat frame(16, 40, CV_8UC3, cv::Scalar::all(values[i]));
        if (i == 0) frame.at<cv::Vec3b>(5, 7) = {250, 250, 250};
        paths.push_back(dir.file("frame" + std::to_string(i) + ".png"));
        cv::imwrite(paths.back(), frame);
    }
    return paths;
}

TEST(FixedForeground, StacksWithTheMethodAndLogsTheRun) {
    // Per method: the value at an ordinary pixel and at the hot pixel; the
    // sigma clip drops the 21 (beyond 11.83 + 2 x 4.10) and the 250.
    struct Case {
        const char* method;
        const char* logged;
        int plain;
        int hot;
    };
    const Case cases[] = {
        {"average", "average", 12, 52},  // 71 / 6 = 11.83; 311 / 6 = 51.83
        {"sigma", "sigma", 10, 12},      // 61 / 5 = 12.2 at the hot pixel
        {"auto", "sigma", 10, 12},
        {"median", "sigma", 10, 12},
        {"Average", "sigma", 10, 12},
    };
    TempDir dir;
    const std::vector<std::string> inputs = writeFrames(dir);
    for (const Case& c : cases) {
        const std::string output = dir.file(std::string("fg_") + c.method + ".tif");
        std::string result;
        ASSERT_TRUE(VL_createFixedForegroundStack(inputs, output, result, {}, c.method, kit::readNow)) << result;
        EXPECT_EQ(result, "Fixed foreground stack success.\noutput = " + output +
                              "\ninputs = 6\nstackMethod = " + c.logged + "\ncanvas = 40 x 16\n");
        const cv::Mat written = cv::imread(output, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(written.type(), CV_8UC3) << c.method;
        ASSERT_EQ(written.size(), cv::Size(40, 16)) << c.method;
        EXPECT_EQ(written.at<cv::Vec3b>(12, 30), cv::Vec3b::all(static_cast<std::uint8_t>(c.plain))) << c.method;
        EXPECT_EQ(written.at<cv::Vec3b>(5, 7), cv::Vec3b::all(static_cast<std::uint8_t>(c.hot))) << c.method;
    }
}

TEST(FixedForeground, ReportsItsOwnPlan) {
    TempDir dir;
    const std::vector<std::string> inputs = writeFrames(dir);
    kit::Reports reports;
    std::string result;
    ASSERT_TRUE(VL_createFixedForegroundStack(inputs, dir.file("fg.png"), result, reports.sink(), "sigma",
                                              kit::readNow));
    std::vector<std::int32_t> percents;
    for (const auto& r : reports.all) {
        EXPECT_EQ(r.stage, "Creating Optional Foreground Stack");
        percents.push_back(r.percent);
    }
    // Six loads within 25; the combine at 30, its one row report (16 rows) at 90, then 95.
    EXPECT_EQ(percents, (std::vector<std::int32_t>{0, 4, 8, 13, 17, 21, 25, 30, 90, 95}));
    EXPECT_EQ(reports.all.front().detail, "Loading foreground frames.");
    EXPECT_EQ(reports.all[1].detail, "Loaded frame 1 of 6.");
    EXPECT_EQ(reports.all[7].detail, "Sigma combining fixed foreground stack.");
    EXPECT_EQ(reports.all[8].detail, "Sigma combining fixed foreground stack row 16 of 16.");
    EXPECT_EQ(reports.all.back().detail, "Writing foreground stack output.");
}

TEST(FixedForeground, FailuresWriteNothing) {
    TempDir dir;
    std::vector<std::string> inputs = writeFrames(dir);
    inputs[1] = dir.file("missing.png");
    const std::string output = dir.file("fg.tif");
    std::string result;
    EXPECT_FALSE(VL_createFixedForegroundStack(inputs, output, result, {}, "average", kit::readNow));
    EXPECT_EQ(result, "Fixed foreground stack failed: could not load input: " + inputs[1]);
    EXPECT_FALSE(std::filesystem::exists(output));

    EXPECT_FALSE(VL_createFixedForegroundStack({inputs[0]}, output, result, {}, "average", kit::readNow));
    EXPECT_EQ(result, "Fixed foreground stack failed: at least two input images are required.");

    const std::string unwritable = dir.file("no/such/folder/fg.tif");
    EXPECT_FALSE(VL_createFixedForegroundStack(writeFrames(dir), unwritable, result, {}, "sigma", kit::readNow));
    EXPECT_EQ(result, "Fixed foreground stack failed: could not write output: " + unwritable);
}

TEST(FixedForeground, ACancelInsideTheCombineOrTheWriteLeavesNoOutput) {
    // The third question after the combine began is one of its rows (the
    // check after it and the write's one round would ask only twice); the
    // first after the write began is its round of strips, after the file
    // was opened.
    const struct {
        const char* where;
        const char* after;
        std::int64_t question;
        bool writeBegun;
    } cases[] = {
        {"the combine", "Sigma combining fixed foreground stack.", 3, false},
        {"the write", "Writing foreground stack output.", 1, true},
    };
    TempDir dir;
    const std::vector<std::string> inputs = writeFrames(dir);
    for (const auto& c : cases) {
        const std::string output = dir.file("fg.tif");
        kit::CancelAfterDetail cancel(c.after, c.question);
        std::string result;
        EXPECT_FALSE(VL_createFixedForegroundStack(inputs, output, result, cancel.progress(), "sigma", kit::readNow,
                                                   cancel.cancel()))
            << c.where;
        EXPECT_EQ(result, "Fixed foreground stack cancelled.") << c.where;
        EXPECT_FALSE(std::filesystem::exists(output)) << c.where;
        EXPECT_EQ(cancel.reported("Writing foreground stack output."), c.writeBegun) << c.where;
    }
}

}  // namespace
