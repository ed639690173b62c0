/*
 * Checks how a list of frames is registered onto its first frame: the homographies, the match
 * lists, the bounding box of the mapped frames, the progress reports and the error text. The run
 * helper fixes the settings and passes everything through Outputs and ProgressLog, so each case
 * differs only in its frames.
 */
#include "jobs/registration_kit/homography_transforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "kit_fixtures.h"

namespace {

// Reports may come from several threads, hence the lock. The sink keeps a pointer to this object,
// which must outlive the run.
struct ProgressLog {
    std::mutex lock;
    std::vector<std::pair<std::int32_t, std::string>> reports;
    VL_StageProgress sink() {
        return [this](std::int32_t percent, const std::string& stage, const std::string& detail) {
            std::lock_guard<std::mutex> guard(lock);
            EXPECT_EQ(stage, "Aligning Frames");
            reports.emplace_back(percent, detail);
        };
    }
    // Orders reports by percent, then text, so the order in which workers finish does not matter.
    // It takes no lock, so call it after the run has returned.
    std::vector<std::pair<std::int32_t, std::string>> sorted() {
        auto copy = reports;
        std::sort(copy.begin(), copy.end());
        return copy;
    }
};

struct Outputs {
    std::vector<cv::Mat> homographies;
    std::vector<VLMatchList> matches;
    // No case expects -1, so a bound that was never written shows up as a failure.
    double minX = -1, minY = -1, maxX = -1, maxY = -1;
    std::string error;
};

bool run(const std::vector<cv::Mat>& frames, Outputs& out, ProgressLog& progress) {
    return VL_computeHomographyTransformsParallel(frames, 2.5, 4500, 500, 12.0, out.homographies, out.matches,
                                                  out.minX, out.minY, out.maxX, out.maxY, out.error,
                                                  progress.sink());
}

}  // namespace

TEST(HomographyTransforms, IdenticalAndShiftedFrames) {
    const kit::FramePair pair = kit::makeShiftedPair(10.0, -5.0);
    const double w = pair.reference.cols;
    const double h = pair.reference.rows;
    {
        Outputs out;
        ProgressLog progress;
        ASSERT_TRUE(run({pair.reference, pair.reference}, out, progress)) << out.error;
        // The infinity norm is the largest difference in a single matrix element.
        EXPECT_LT(cv::norm(out.homographies[1], cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-3);
        EXPECT_NEAR(out.minX, 0.0, 1e-3);
        EXPECT_NEAR(out.minY, 0.0, 1e-3);
        EXPECT_NEAR(out.maxX, w, 1e-3);
        EXPECT_NEAR(out.maxY, h, 1e-3);
        // Frame 0 is the reference and is not matched against itself, so its list stays empty.
        EXPECT_TRUE(out.matches[0].empty());
        EXPECT_FALSE(out.matches[1].empty());
        // Percent runs from 42 to 58 over the frames after the reference. With two frames the
        // single step is all 16 points.
        const std::vector<std::pair<std::int32_t, std::string>> expected = {
            {42, "Computing homography transforms."}, {58, "Registered frame 2 of 2."}};
        EXPECT_EQ(progress.sorted(), expected);
    }
    {
        // The moving stars sit at +(10, -5): the frame maps onto the reference shifted by (-10, +5).
        Outputs out;
        ProgressLog progress;
        // Stars moved by (-10, 5) map back by (10, -5), so the box grows 10 px right and 5 px up.
        // Its other two edges are the reference's own, hence their far tighter tolerance.
        const kit::FramePair back = kit::makeShiftedPair(-10.0, 5.0);
        ASSERT_TRUE(run({back.reference, back.moving}, out, progress)) << out.error;
        EXPECT_NEAR(out.minX, 0.0, 1e-9);
        EXPECT_NEAR(out.minY, -5.0, 0.2);
        EXPECT_NEAR(out.maxX, w + 10.0, 0.2);
        EXPECT_NEAR(out.maxY, h, 1e-9);
    }
    {
        Outputs out;
        ProgressLog progress;
        ASSERT_TRUE(run({pair.reference}, out, progress));
        // A lone frame needs no fit, so its matrix must be exactly the identity.
        EXPECT_EQ(cv::norm(out.homographies[0], cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 0.0);
        EXPECT_TRUE(out.matches[0].empty());
        EXPECT_EQ(out.maxX, w);
        EXPECT_EQ(out.maxY, h);
        EXPECT_EQ(progress.reports.size(), 1u);
    }
}

TEST(HomographyTransforms, TheLowestFailingFrameNamesTheError) {
    const kit::FramePair pair = kit::makeShiftedPair(4.0, 3.0);
    const cv::Mat blank(pair.reference.size(), pair.reference.type(), cv::Scalar(2000));
    Outputs out;
    ProgressLog progress;
    // The blank frames are inputs 3 and 5 counted from one, and the error must name 3.
    EXPECT_FALSE(run({pair.reference, pair.moving, blank, pair.moving, blank}, out, progress));
    EXPECT_EQ(out.error, "homography failed for input index 3");
    // With four frames to register each step is 16 / 4 = 4 points. The failing frame 3 still
    // reports, at 42 + 2 x 4 = 50, and nothing after it does.
    const std::vector<std::pair<std::int32_t, std::string>> expected = {
        {42, "Computing homography transforms."}, {46, "Registered frame 2 of 5."}, {50, "Registered frame 3 of 5."}};
    EXPECT_EQ(progress.sorted(), expected);

    // A frame the detector refuses fails like any other, without escaping the worker.
    const cv::Mat twoChannels(pair.reference.size(), CV_16UC2, cv::Scalar(1, 2));
    EXPECT_FALSE(run({pair.reference, twoChannels}, out, progress));
    // Only the prefix is compared, because the detector's own message follows the colon.
    EXPECT_EQ(out.error.rfind("homography failed for input index 2: ", 0), 0u) << out.error;

    EXPECT_FALSE(run({}, out, progress));
    EXPECT_EQ(out.error, "no images loaded");
}
