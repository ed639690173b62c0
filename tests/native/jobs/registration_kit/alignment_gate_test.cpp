/*
 * Tests the gate that drops frames whose alignment to the first frame is too poor for stacking.
 * FakeFrames supplies both the image loader and the registration: the loader returns a tiny image
 * whose pixel value is an id, and the registration looks that id up to report a prepared result.
 * This fixes the figures exactly, so limits, kept paths, progress values and log lines can be
 * compared literally. The last test runs the real registration on rendered frames instead.
 */
#include "jobs/registration_kit/alignment_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "kit_fixtures.h"

namespace {

// Gives a successful result in which just the three figures the gate judges vary; the others are
// fixed so that they can be recognised in the log lines.
VLRegistrationDiagnostics figures(double error, double ratio, std::int32_t inliers) {
    VLRegistrationDiagnostics d;
    d.ok = true;
    d.reason = "ok";
    d.method = "shift";
    d.movingStars = 1500;
    d.matches = 1400;
    d.inliers = inliers;
    d.inlierRatio = ratio;
    d.averageError = error;
    d.medianError = 0.25;
    d.maxError = 1.5;
    d.centerError = 0.2;
    d.edgeError = 0.3;
    d.cornerError = 0.4;
    return d;
}

// Frames are tiny images whose one pixel names the outcome their registration reports.
struct FakeFrames {
    std::map<std::string, cv::Mat> images;
    std::map<int, std::pair<bool, VLRegistrationDiagnostics>> outcomes;

    // The id is stored in 8-bit pixels, so it must lie between 0 and 255 and be different for each
    // frame.
    void add(const std::string& path, int id, bool registered, const VLRegistrationDiagnostics& d) {
        images[path] = cv::Mat(4, 4, CV_8UC1, cv::Scalar(id));
        outcomes[id] = {registered, d};
    }
    VL_ImageLoader loader() const {
        // The returned function keeps a pointer to this object, which therefore has to outlive the
        // gate call; the same holds for registration().
        return [this](const std::string& path) {
            auto found = images.find(path);
            // An empty image stands for a file that could not be loaded.
            return found == images.end() ? cv::Mat() : found->second;
        };
    }
    VL_DiagnosedRegistration registration() const {
        return [this](const cv::Mat&, const cv::Mat& moving, cv::Mat& homography, VLRegistrationDiagnostics& d) {
            // Throws for an id without a prepared outcome, so a frame that should have been turned
            // away earlier cannot pass unnoticed.
            const auto& outcome = outcomes.at(moving.at<std::uint8_t>(0, 0));
            d = outcome.second;
            // The identity is filled in even for a failed registration; the outcome comes from the
            // returned flag and the figures.
            homography = cv::Mat::eye(3, 3, CV_64F);
            return outcome.first;
        };
    }
};

void ignoreProgress(std::int32_t, const std::string&, const std::string&) {}

}  // namespace

TEST(AlignmentGate, LimitsInOrder) {
    VLRegistrationDiagnostics failed = figures(9999.0, 0.0, 0);
    failed.reason = "too few star matches";
    // All three limits are inclusive: an error of 0.35, a ratio of 0.65 and 900 inliers together
    // pass. They are tested in that order and the first one broken gives the text, so a frame
    // failing all three reports the error. An unregistered frame reports its own reason, although
    // its figures would break the limits too.
    const struct {
        bool registered;
        VLRegistrationDiagnostics d;
        const char* rejection;
    } cases[] = {
        {true, figures(0.35, 0.65, 900), ""},
        {true, figures(0.351, 0.65, 900), "alignment error too high for high precision gate"},
        {true, figures(0.35, 0.649, 900), "inlier ratio too low for high precision gate"},
        {true, figures(0.35, 0.65, 899), "not enough reliable inliers for high precision gate"},
        {true, figures(0.351, 0.649, 899), "alignment error too high for high precision gate"},
        {true, figures(0.35, 0.649, 899), "inlier ratio too low for high precision gate"},
        {false, failed, "too few star matches"},
    };
    for (const auto& c : cases) EXPECT_EQ(VL_alignmentGateRejection(c.registered, c.d), c.rejection);
}

TEST(AlignmentGate, KeepsTheReferenceFirstAndLogsInInputOrder) {
    FakeFrames frames;
    frames.add("f1", 1, true, figures(0.1, 0.9, 2000));
    frames.add("f2", 2, true, figures(0.351, 0.9, 2000));
    frames.add("f3", 3, true, figures(0.2, 0.8, 1500));
    VLRegistrationDiagnostics fewStars = figures(9999.0, 0.0, 0);
    fewStars.reason = "too few stars in moving frame";
    fewStars.method = "";
    fewStars.movingStars = 42;
    fewStars.matches = 0;
    frames.add("f4", 4, false, fewStars);
    frames.add("f5", 5, true, figures(0.3, 0.7, 950));
    // Has no prepared outcome, so the gate must reject it before registration is called.
    frames.images["f6"] = cv::Mat(4, 4, CV_16UC1, cv::Scalar(6));  // same size, other depth

    std::mutex lock;
    std::vector<std::int32_t> percents;
    const VL_StageProgress progress = [&](std::int32_t percent, const std::string& stage, const std::string& detail) {
        // Frames are checked in parallel, so this callback may run on several threads at once.
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(stage, "Checking Frame Alignment");
        // The opening report at 25 comes before a frame has been checked and has a different
        // detail text.
        if (percent > 25) {
            EXPECT_EQ(detail.rfind("Checked alignment ", 0), 0u);
        }
        percents.push_back(percent);
    };
    // Old content shows whether the gate replaces the log or adds to it.
    std::string log = "stale";
    // The minimum of 4 is more than the three frames that pass. That adds a warning to the log but
    // does not bring skipped frames back.
    const auto kept = VL_filterInputsByAlignmentQuality({"f1", "f2", "f3", "f4", "f5"}, 4, log, frames.loader(),
                                                        progress, frames.registration());
    EXPECT_EQ(kept, (std::vector<std::string>{"f1", "f3", "f5"}));
    // Sorted because the order in which parallel calls arrive is not fixed. What counts is the
    // start at 25 and one step of 2 for each of the four frames compared with the reference,
    // ending at 33.
    std::sort(percents.begin(), percents.end());
    EXPECT_EQ(percents, (std::vector<std::int32_t>{25, 27, 29, 31, 33}));
    const auto logLines = kit::lines(log);
    // A heading, five frame lines, two totals, the warning and the performance line.
    ASSERT_EQ(logLines.size(), 10u) << log;
    EXPECT_EQ(logLines[0], "Alignment quality gate:");
    EXPECT_EQ(logLines[1], "Frame 1: reference | used");
    // Skipped lines include the star count; the used line for frame 3 below leaves it out.
    EXPECT_EQ(logLines[2],
              "Frame 2: skipped | alignment error too high for high precision gate | mode=shift | stars=1500 | "
              "matches=1400 | inliers=2000 | ratio=0.900000 | avgError=0.351000 | medianError=0.250000 | "
              "maxError=1.500000 | centerError=0.200000 | edgeError=0.300000 | cornerError=0.400000");
    EXPECT_EQ(logLines[3],
              "Frame 3: used | mode=shift | matches=1400 | inliers=1500 | ratio=0.800000 | avgError=0.200000 | "
              "medianError=0.250000 | maxError=1.500000 | centerError=0.200000 | edgeError=0.300000 | "
              "cornerError=0.400000");
    EXPECT_EQ(logLines[4].rfind("Frame 4: skipped | too few stars in moving frame | mode= | stars=42 | matches=0 | "
                                "inliers=0 | ratio=0.000000 | avgError=9999.000000",
                                0),
              0u)
        << logLines[4];
    EXPECT_EQ(logLines[5].rfind("Frame 5: used | ", 0), 0u);
    EXPECT_EQ(logLines[6], "Used frames after alignment gate: 3 / 5");
    EXPECT_EQ(logLines[7], "Skipped by alignment gate: 2");
    EXPECT_EQ(logLines[8], "Warning: alignment gate left too few frames for selected method.");
    EXPECT_EQ(logLines[9].rfind("performanceAlignment = parallel frames, threads=", 0), 0u);

    // Missing and mismatched frames, and no warning when the minimum is met.
    const auto second = VL_filterInputsByAlignmentQuality({"f1", "missing", "f6", "f3"}, 2, log, frames.loader(),
                                                          ignoreProgress, frames.registration());
    EXPECT_EQ(second, (std::vector<std::string>{"f1", "f3"}));
    // The number is the position in the input list, not in the file name; these lines end after
    // the reason because there are no figures to print.
    EXPECT_NE(log.find("Frame 2: skipped | could not load image\n"), std::string::npos);
    EXPECT_NE(log.find("Frame 3: skipped | size/type mismatch\n"), std::string::npos);
    EXPECT_EQ(log.find("Warning"), std::string::npos);
}

TEST(AlignmentGate, ShortListsAndAMissingReference) {
    FakeFrames frames;
    frames.add("f1", 1, true, figures(0.1, 0.9, 2000));
    std::string log = "stale";
    // A single frame has nothing to be compared with, so it is returned unchecked with an empty
    // log, even though the minimum is 3.
    EXPECT_EQ(VL_filterInputsByAlignmentQuality({"f1"}, 3, log, frames.loader(), ignoreProgress,
                                                frames.registration()),
              (std::vector<std::string>{"f1"}));
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(VL_filterInputsByAlignmentQuality({}, 3, log, frames.loader(), ignoreProgress, frames.registration())
                    .empty());
    const std::vector<std::string> inputs = {"gone", "f1"};
    // Without a reference no frame can be judged, so the whole list comes back unfiltered, the
    // unreadable first path included, and the log tells the caller why.
    EXPECT_EQ(VL_filterInputsByAlignmentQuality(inputs, 3, log, frames.loader(), ignoreProgress,
                                                frames.registration()),
              inputs);
    EXPECT_EQ(log, "Alignment quality gate failed: could not load reference frame.\n");
}

TEST(AlignmentGate, RealRegistrationOfASparseFieldFallsShortOfTheInlierLimit) {
    const kit::FramePair pair = kit::makeShiftedPair(6.0, 2.0);
    std::map<std::string, cv::Mat> images = {{"ref", pair.reference}, {"moving", pair.moving}};
    std::string log;
    // Leaving out the last argument selects the built-in registration.
    const auto kept = VL_filterInputsByAlignmentQuality(
        {"ref", "moving"}, 1, log, [&images](const std::string& p) { return images.at(p); }, ignoreProgress);
    EXPECT_EQ(kept, (std::vector<std::string>{"ref"}));
    // Inliers are tested last, so this reason also shows that the real pair met the error and
    // ratio limits. Just the start of the mode is compared, which leaves the chosen method open.
    EXPECT_NE(log.find("Frame 2: skipped | not enough reliable inliers for high precision gate | mode=standalone-"),
              std::string::npos)
        << log;
}
