/*
 * Tests the filter that ranks frames by the size of their stars and keeps the best share. The
 * first two tests take its steps separately: VL_summarizeFrameStars turns star candidates into
 * figures and a verdict, and VL_rankFrameQuality orders those figures and marks the frames to
 * keep. The last test runs the whole filter over rendered star fields, one unreadable path and one
 * image the detector refuses. It then checks the order of the kept paths, the progress values and
 * the log.
 */
#include "jobs/registration_kit/frame_quality_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "kit_fixtures.h"

namespace {

// The first candidates in the list get the bright area and the rest the normal one. The peak of
// 200 is the same for all, so the average brightness is known in advance.
std::vector<VLStarCandidate> candidatesWithAreas(std::size_t count, std::int32_t brightArea, std::size_t bright,
                                                 std::int32_t area) {
    std::vector<VLStarCandidate> list;
    for (std::size_t i = 0; i < count; ++i) {
        VLStarCandidate c = kit::candidateAt(10.0 + static_cast<double>(i), 10.0);
        c.area = i < bright ? brightArea : area;
        c.peak = 200;
        list.push_back(c);
    }
    return list;
}

// Sets just the fields the ranking tests depend on; the index is what the ranking returns.
VLFrameQualityMetrics rankable(std::int32_t index, std::int32_t stars, double medianArea) {
    VLFrameQualityMetrics m;
    m.index = index;
    m.stars = stars;
    m.medianArea = medianArea;
    return m;
}

}  // namespace

TEST(FrameQuality, StarSampleAndVerdict) {
    // Up to 80 stars nothing is skipped. Above that the skipped counts fit one in twenty, rounded
    // down and capped at 20: 81 gives 4, 100 gives 5, and 1000 gives 20 instead of 50. For 80
    // stars or more the score is 100 minus the median area, not below 0, so 48 gives 52 and 120
    // gives 0. With 79 stars it is 0 whatever their size.
    const struct {
        std::size_t stars;
        std::size_t brightOutliers;  // brightest candidates given a huge area
        std::int32_t area;
        std::int32_t sampled;
        double medianArea;
        double score;
        const char* reason;
    } cases[] = {
        {79, 0, 10, 79, 10.0, 0.0, "very few stars"},
        {80, 0, 10, 80, 10.0, 90.0, "ok"},                   // 80: nothing skipped
        {81, 4, 10, 77, 10.0, 90.0, "ok"},                   // 81: the 4 brightest skipped
        {1000, 20, 12, 980, 12.0, 88.0, "ok"},               // 1000: 20 skipped
        {5000, 20, 12, 1500, 12.0, 88.0, "ok"},              // at most 1500 sampled
        {100, 5, 48, 95, 48.0, 52.0, "large/soft stars"},
        {100, 5, 58, 95, 58.0, 42.0, "very large/soft stars"},
        {100, 5, 120, 95, 120.0, 0.0, "very large/soft stars"},
        {0, 0, 0, 0, 0.0, 0.0, "no stars detected"},
    };
    for (const auto& c : cases) {
        VLFrameQualityMetrics m;
        VL_summarizeFrameStars(m, candidatesWithAreas(c.stars, 999, c.brightOutliers, c.area));
        // The star count covers all candidates, while the sampled count leaves out the skipped
        // ones and those beyond the limit.
        EXPECT_EQ(m.stars, static_cast<std::int32_t>(c.stars));
        EXPECT_EQ(m.sampled, c.sampled) << c.stars;
        EXPECT_DOUBLE_EQ(m.medianArea, c.medianArea) << c.stars;
        EXPECT_DOUBLE_EQ(m.score, c.score) << c.stars;
        EXPECT_DOUBLE_EQ(m.compact, m.score);
        EXPECT_EQ(m.reason, c.reason) << c.stars;
    }
    // Even sample: mean of the two middle areas; radius of the disc of that area.
    VLFrameQualityMetrics m;
    auto list = candidatesWithAreas(80, 0, 0, 10);
    // Half the areas are 10 and half 14, and at exactly 80 stars none is skipped, so the median is
    // (10 + 14) / 2 = 12.
    for (std::size_t i = 40; i < 80; ++i) list[i].area = 14;
    VL_summarizeFrameStars(m, list);
    EXPECT_DOUBLE_EQ(m.medianArea, 12.0);
    EXPECT_NEAR(m.medianRadius, std::sqrt(12.0 / 3.141592653589793), 1e-12);
    EXPECT_DOUBLE_EQ(m.avgBrightness, 200.0);
}

TEST(FrameQuality, KeepCountsAndRanking) {
    // The percentage is held between 50 and 100 and the count is rounded up: 30% of 10 frames
    // keeps 5, 150% keeps 10, and 60% of 7 is 4.2 and keeps 5. The minimum then raises the count,
    // but not beyond the frames there are: 4 frames at 50% keep 3, and 2 frames keep 2.
    const struct {
        std::size_t frames;
        std::int32_t percent;
        std::int32_t minimum;
        std::size_t kept;
    } counts[] = {{10, 50, 3, 5}, {4, 50, 3, 3}, {2, 50, 3, 2}, {10, 30, 1, 5}, {10, 150, 1, 10}, {7, 60, 0, 5}};
    for (const auto& c : counts) {
        std::vector<VLFrameQualityMetrics> metrics;
        for (std::size_t i = 0; i < c.frames; ++i) metrics.push_back(rankable(static_cast<std::int32_t>(i), 200, 10.0));
        const auto kept = VL_rankFrameQuality(metrics, c.percent, c.minimum);
        EXPECT_EQ(kept.size(), c.kept) << c.frames << " frames at " << c.percent << "%";
        // The ranking also sets the used flag in the caller's list, and this must agree with the
        // number of indices returned.
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(metrics.begin(), metrics.end(),
                                                         [](const auto& m) { return m.used; })),
                  c.kept);
    }

    std::vector<VLFrameQualityMetrics> metrics = {
        rankable(0, 200, 20.0), rankable(1, 79, 5.0),  // too few stars: after every valid frame
        rankable(2, 200, 12.0), rankable(3, 200, 20.0),  // equal areas: input order
        rankable(4, 0, 0.0),    rankable(5, 300, 0.0),   // no area: invalid
    };
    // Invalid frames rank among themselves by area as well.
    const auto kept = VL_rankFrameQuality(metrics, 100, 0);
    // Valid frames come first by area: 2 with 12, then 0 and 3 tied at 20. Then follow the invalid
    // ones: 4 and 5 tied at 0, and 1 with 5, although its area is smaller than that of each valid
    // frame.
    EXPECT_EQ(kept, (std::vector<std::int32_t>{2, 0, 3, 4, 5, 1}));
    // Half of six is 3; the minimum of 8 raises that and the number of frames limits it to 6.
    EXPECT_TRUE(VL_rankFrameQuality(metrics, 50, 8).size() == 6u);
}

TEST(FrameQuality, GateMeasuresRanksAndLogs) {
    std::map<std::string, cv::Mat> images;
    // Star widths for frames 1 to 3. The second is the sharpest and the third the softest, which
    // fixes the expected ranking.
    const double widths[] = {3.8, 2.2, 5.0};
    for (int i = 0; i < 3; ++i) {
        auto stars = kit::smallFieldStars(40 + static_cast<std::uint64_t>(i));
        for (auto& s : stars) s.fwhm = widths[i];
        images["frame" + std::to_string(i + 1)] =
            kit::toMat16(velmora::fixtures::renderField(kit::smallField(50 + static_cast<std::uint64_t>(i)), stars));
    }
    images["frame5"] = cv::Mat(40, 40, CV_8UC2, cv::Scalar(1, 2));  // refused by the detector
    // No image exists for "frame4", so the loader returns an empty one for it.
    const std::vector<std::string> inputs = {"frame1", "frame2", "frame3", "frame4", "frame5"};
    std::mutex lock;
    std::vector<std::int32_t> percents;
    const VL_StageProgress progress = [&](std::int32_t percent, const std::string& stage, const std::string&) {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(stage, "Checking Frame Quality");
        percents.push_back(percent);
    };
    const VL_ImageLoader load = [&images](const std::string& path) {
        auto found = images.find(path);
        return found == images.end() ? cv::Mat() : found->second;
    };

    std::string log = "stale";
    const auto kept = VL_filterInputsByFrameQuality(inputs, 50, 2, log, load, progress);
    // Half of five frames rounds up to 3. The paths come back best first and not in input order.
    EXPECT_EQ(kept, (std::vector<std::string>{"frame2", "frame1", "frame3"}));
    std::sort(percents.begin(), percents.end());
    // The start at 10 plus one report per frame in steps of 2.5, rounded down: 12.5 gives 12 and
    // 22.5 gives 22. The two frames that could not be measured are counted as well.
    EXPECT_EQ(percents, (std::vector<std::int32_t>{10, 12, 15, 17, 20, 22}));

    const auto logLines = kit::lines(log);
    // Four heading lines, five frame lines and two totals.
    ASSERT_EQ(logLines.size(), 11u) << log;
    EXPECT_EQ(logLines[0], "Frame quality filter:");
    EXPECT_EQ(logLines[1], "qualityKeepPercent = 50");
    EXPECT_EQ(logLines[2], "Ranking method = smaller median star area is better");
    EXPECT_EQ(logLines[3].rfind("Quality reference frame = original frame 2 | medianArea=", 0), 0u);
    // Frame lines keep the input order although the result is ranked.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(logLines[4 + static_cast<std::size_t>(i)].rfind("Frame " + std::to_string(i + 1) + ": ", 0), 0u);
    EXPECT_NE(logLines[4].find(": used | score="), std::string::npos);
    EXPECT_NE(logLines[4].find(" | reason=ok"), std::string::npos);
    EXPECT_EQ(logLines[7],
              "Frame 4: skipped | score=0.00 | stars=0 | sampled=0 | medianArea=0.00 | medianRadius=0.00 | "
              "avgBrightness=0.00 | backgroundMean=0.00 | backgroundStdDev=0.00 | compact=0.00 | count=0.00 | "
              "brightness=0.00 | background=0.00 | reason=could not load image");
    EXPECT_NE(logLines[8].find(": skipped | "), std::string::npos);
    // A detector failure becomes this frame's reason, so one bad image does not stop the other
    // frames from being ranked.
    EXPECT_NE(logLines[8].find("reason=could not measure frame: "), std::string::npos);
    EXPECT_EQ(logLines[9], "Used frames after quality filter: 3 / 5");
    EXPECT_EQ(logLines[10], "Skipped by quality filter: 2");

    EXPECT_TRUE(VL_filterInputsByFrameQuality({}, 50, 2, log, load, progress).empty());
    // An empty list still clears the log of the previous run.
    EXPECT_TRUE(log.empty());
}
