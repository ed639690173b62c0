/*
 * Runs the registered sky stack from frame names to the written file on a small synthetic
 * sequence, and checks its report, coverage map, progress and output image. One shared sequence
 * serves frames and mask by name from memory, so only the output touches the disk. The success
 * tests compare runs with and without a mask; the others stop the run at chosen steps, by bad
 * input or by a cancel, and check what is left behind in the result text, the coverage and the
 * output folder.
 */
#include "jobs/sky_blend_kit/sky_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "../temp_dir.h"
#include "fixtures/landscape_sequence.h"
#include "images/image_adapters.h"
#include "jobs/sky_blend_kit/sky_masks.h"
#include "kit_support.h"

namespace fx = velmora::fixtures;

namespace {

// Four 16-bit RGB frames of a sky turning over a fixed foreground, with
// their mask, served from memory by name.
struct Sequence {
    // Keeps its defaults, which give the 256 x 192 canvas the tests expect. The mask size and both
    // sample points are derived from it.
    fx::LandscapeSequenceOptions options;
    std::map<std::string, cv::Mat> images;
    std::vector<std::string> names;

    Sequence() {
        const fx::LandscapeSequence seq = fx::makeLandscapeSequence(options);
        for (std::size_t k = 0; k < seq.frames.size(); ++k) {
            names.push_back("frame" + std::to_string(k));
            images[names.back()] = VL_engineImageToMat(seq.frames[k], CV_16U);
        }
        cv::Mat mask(static_cast<int>(options.height), static_cast<int>(options.width), CV_8UC1);
        // A newly created Mat has no gaps between rows, so one copy fills it. This relies on the
        // fixture's mask having one byte per pixel, row after row.
        std::memcpy(mask.data, seq.mask.data(), seq.mask.size());
        images["mask"] = mask;
    }
    VL_ImageLoader loader() const {
        // The loader keeps a pointer to this object, which must outlive it; the static instance
        // below does. Each call hands out a clone, so a run cannot alter pixels that later tests
        // share, and an unknown name gives an empty image, which the stack reports as a failed
        // load.
        return [this](const std::string& path) {
            const auto found = images.find(path);
            return found == images.end() ? cv::Mat() : found->second.clone();
        };
    }
    // A pixel well inside the sky and one well inside the foreground, mid-frame.
    cv::Point sky() const { return {static_cast<int>(options.width / 2), static_cast<int>(options.height / 4)}; }
    // On the 256 x 192 canvas this is (128, 182), and the sky point is (128, 48).
    cv::Point ground() const { return {static_cast<int>(options.width / 2), static_cast<int>(options.height) - 10}; }
};

const Sequence& sequence() {
    // Built at the first call and then reused, so the frames are generated once for all tests in
    // this file.
    static const Sequence s;
    return s;
}

double meanAbsDifference(const cv::Mat& a, const cv::Mat& b, const cv::Mat& where) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    // Compares the middle channel alone, which is green in RGB and BGR order alike. Only pixels
    // where the mask is nonzero count, and an empty mask would give 0, a perfect match.
    return cv::mean(diff, where)[1];
}

}  // namespace

TEST(SkyStack, StacksTheSkyOnTheMiddleFrameAndHandsOnItsCoverage) {
    const Sequence& seq = sequence();
    TempDir dir;
    const std::string output = dir.file("sky.tif");
    std::string result;
    VLSkyCoverage coverage;
    // Guards both lists, so the callback may be called from several threads at once.
    std::mutex lock;
    std::vector<std::int32_t> percents;
    std::vector<std::string> details;
    const VL_StageProgress progress = [&](std::int32_t percent, const std::string& stage, const std::string& detail) {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(stage, "Creating Registered Sky Stack");
        percents.push_back(percent);
        details.push_back(detail);
    };
    ASSERT_TRUE(VL_registeredSigmaReferenceCanvas(seq.names, output, "mask", result, progress, "auto", coverage, {},
                                                  seq.loader()))
        << result;
    // rfind with position 0 can match only at the start, so this is a prefix test. It also shows
    // that "auto" settles on sigma for four frames.
    EXPECT_EQ(result.rfind("Reference-canvas sky stack success.\noutput = " + output +
                               "\ninputs = 4\nstackMethod = sigma\ncanvas = 256 x 192\nskyRegistrationMask = on\n",
                           0),
              0u)
        << result;
    // The report counts from one: anchor 3 of 4 is index 2, the image named frame2 used further
    // down.
    for (const char* line : {"skyRegistrationAnchorFrame = 3 / 4\n", "skyRegistrationUsedFrames = 4 / 4\n",
                             "skyStackMask = on\n", "localCorrection"}) {
        EXPECT_NE(result.find(line), std::string::npos) << line << "\n" << result;
    }
    EXPECT_EQ(result.back(), '\n');

    // Every frame covers the open sky; the stack mask keeps them all off the foreground.
    ASSERT_EQ(coverage.map.type(), CV_16UC1);
    ASSERT_EQ(coverage.map.size(), cv::Size(256, 192));
    EXPECT_EQ(coverage.frameCount, 4);
    EXPECT_EQ(coverage.map.at<std::uint16_t>(seq.sky()), 4);
    EXPECT_EQ(coverage.map.at<std::uint16_t>(seq.ground()), 0);
    // The stack holds every pixel the blend takes any sky from: its ramp
    // begins on the line where the stack mask begins.
    const cv::Mat blendSky = VL_skyInsideEdge(seq.images.at("mask"));
    // Without this floor an empty blend mask would pass the next check trivially. 256 * 100 is
    // 25600 of the 49152 pixels.
    EXPECT_GT(cv::countNonZero(blendSky), 256 * 100);
    // Comparisons give 255 where they hold, so the AND leaves just the pixels that the blend wants
    // and no frame covers.
    EXPECT_EQ(cv::countNonZero(blendSky & (coverage.map == 0)), 0);

    // The stars sit where the middle frame has them: the stack is closer to it
    // in the sky than the first frame, whose sky is turned by a degree.
    const cv::Mat stacked = cv::imread(output, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(stacked.type(), CV_16UC3);
    const cv::Mat& anchor = seq.images.at("frame2");
    // Limits both errors to pixels that all four frames reach, so the foreground and thinly
    // covered edges do not sway the comparison.
    const cv::Mat openSky = coverage.map == 4;
    const double stackError = meanAbsDifference(stacked, anchor, openSky);
    const double turnedError = meanAbsDifference(seq.images.at("frame0"), anchor, openSky);
    EXPECT_LT(stackError, 0.5 * turnedError) << stackError << " vs " << turnedError;

    EXPECT_EQ(percents.front(), 0);
    // The stage stops at 98 and does not report 100 itself. The sort check below allows repeated
    // values but no step back.
    EXPECT_EQ(percents.back(), 98);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // Registration counts the three moving frames without the anchor, while warping counts all
    // four.
    for (const char* detail : {"Preparing sky registration mask.", "Aligning sky frames against the middle reference frame.",
                               "Registered sky frame 3 of 3.", "Warped sky frame 4 of 4.",
                               "Checking usable sky coverage.", "Combining registered sky stack."}) {
        EXPECT_NE(std::find(details.begin(), details.end(), detail), details.end()) << detail;
    }
}

TEST(SkyStack, WithoutAMaskPathEveryWarpedPixelCounts) {
    const Sequence& seq = sequence();
    TempDir dir;
    std::string result;
    VLSkyCoverage coverage;
    // The empty progress and cancel callbacks are valid arguments, and so is an empty mask path.
    ASSERT_TRUE(VL_registeredSigmaReferenceCanvas(seq.names, dir.file("sky.tif"), "", result, {}, "average", coverage,
                                                  {}, seq.loader()))
        << result;
    EXPECT_NE(result.find("\nstackMethod = average\ncanvas = 256 x 192\nskyRegistrationMask = off | no mask path "
                          "supplied\n"),
              std::string::npos)
        << result;
    EXPECT_NE(result.find("skyStackMask = off | no mask path supplied\n"), std::string::npos);
    // Compared with the reported frame count instead of a fixed 4, so the check does not depend on
    // how many frames pass registration.
    EXPECT_EQ(coverage.map.at<std::uint16_t>(seq.ground()), coverage.frameCount);
}

TEST(SkyStack, FailuresNameTheirStep) {
    const Sequence& seq = sequence();
    TempDir dir;
    std::string result;
    VLSkyCoverage coverage;
    // A marker value: the two failures that come before warping must leave the coverage alone, and
    // it is checked after both.
    coverage.frameCount = 99;  // what an earlier step left

    EXPECT_FALSE(VL_registeredSigmaReferenceCanvas({"frame0", "missing"}, dir.file("sky.tif"), "mask", result, {},
                                                   "auto", coverage, {}, seq.loader()));
    EXPECT_EQ(result, "Reference-canvas sky stack failed: could not load input: missing");

    // Frames without stars: no moving frame passes the gate.
    std::map<std::string, cv::Mat> blank = {{"a", cv::Mat(192, 256, CV_16UC3, cv::Scalar(5000, 5000, 5000))},
                                            {"b", cv::Mat(192, 256, CV_16UC3, cv::Scalar(5000, 5000, 5000))}};
    // Throws for any other name, which also shows that an empty mask path is not passed to the
    // loader.
    const VL_ImageLoader blankLoader = [&blank](const std::string& path) { return blank.at(path); };
    EXPECT_FALSE(VL_registeredSigmaReferenceCanvas({"a", "b"}, dir.file("sky.tif"), "", result, {}, "auto", coverage,
                                                   {}, blankLoader));
    EXPECT_EQ(result.rfind("Reference-canvas sky stack failed: robust sky registration rejected all moving frames\n"
                           "skyRegistrationQualityGate = on\n",
                           0),
              0u)
        << result;
    const std::string maskText = "\nskyRegistrationMask = off | no mask path supplied\n";
    // The mask's log closes the failure text, after the details of the quality gate, so the tail
    // is compared here.
    EXPECT_EQ(result.substr(result.size() - maskText.size()), maskText);
    EXPECT_EQ(coverage.frameCount, 99);

    // The parent folder is missing, so loading, registration and stacking all succeed and only the
    // final write fails.
    const std::string unwritable = dir.file("no-such-folder/sky.tif");
    EXPECT_FALSE(VL_registeredSigmaReferenceCanvas(seq.names, unwritable, "mask", result, {}, "auto", coverage, {},
                                                   seq.loader()));
    EXPECT_EQ(result, "Reference-canvas sky stack failed: could not write output: " + unwritable +
                          "\nFailed to write output image " + unwritable +
                          ": the folder does not exist or cannot be written.");
    EXPECT_EQ(coverage.frameCount, 4);  // the warped frames' coverage stands

    // Answers yes from the first question on. No earlier call in this test wrote sky.tif, so its
    // absence below speaks for this run.
    EXPECT_FALSE(VL_registeredSigmaReferenceCanvas(seq.names, dir.file("sky.tif"), "mask", result, {}, "auto",
                                                   coverage, [] { return true; }, seq.loader()));
    EXPECT_EQ(result, "Reference-canvas sky stack cancelled.");
    EXPECT_FALSE(std::filesystem::exists(dir.file("sky.tif")));
}

TEST(SkyStack, ACancelInsideAWarpTheCombineOrTheWriteLeavesNoOutput) {
    // Each cancel comes at a question that only the step itself asks: the
    // first frame's warp after the check before it, a row of the combine
    // after the check that follows it would have let it finish, and a round
    // of the write's strips, after the file was opened.
    const struct {
        const char* where;
        // The progress detail that starts the count; question then says which cancel query after
        // it is answered with yes.
        const char* after;
        std::int64_t question;
        // A detail that would appear only if the step had run to its end in spite of the cancel.
        // The write has none, hence the null check below.
        const char* neverReported;
    } cases[] = {
        {"a frame's warp", "Warping aligned sky frames.", 2, "Warped sky frame 1 of 4."},
        {"the combine", "Combining registered sky stack.", 5, "Writing registered sky stack output."},
        {"the write", "Writing registered sky stack output.", 1, nullptr},
    };
    const Sequence& seq = sequence();
    for (const auto& c : cases) {
        // A new folder for each case, so no output of an earlier one can be mistaken for this
        // run's.
        TempDir dir;
        const std::string output = dir.file("sky.tif");
        // One object supplies both callbacks and must be passed as both: it sees the detail
        // through progress and answers through cancel.
        kit::CancelAfterDetail cancel(c.after, c.question);
        std::string result;
        VLSkyCoverage coverage;
        EXPECT_FALSE(VL_registeredSigmaReferenceCanvas(seq.names, output, "mask", result, cancel.progress(), "auto",
                                                       coverage, cancel.cancel(), seq.loader()))
            << c.where;
        EXPECT_EQ(result, "Reference-canvas sky stack cancelled.") << c.where;
        // In the write case the file had already been opened, so it has to be gone again, not
        // merely never created.
        EXPECT_FALSE(std::filesystem::exists(output)) << c.where;
        if (c.neverReported != nullptr) {
            EXPECT_FALSE(cancel.reported(c.neverReported)) << c.where;
        }
    }
}
