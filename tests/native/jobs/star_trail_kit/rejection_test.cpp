/*
 * Checks the steps that decide which pixels of a frame are a passing streak and not part of the
 * star field. A frame is compared with the median of its registered neighbours, the raw marks are
 * filtered by shape and joined by a Hough line search, and the accepted marks are grown into a
 * rejection mask. The tests take these stages one by one with drawn shapes and flat images, then
 * check which outlier test is chosen and how a neighbour is aligned. An empty mask is a normal
 * result and means nothing is rejected, so tests check for it before reading a pixel.
 */
#include "jobs/star_trail_kit/star_trail_rejection.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "images/opencv_thread_scope.h"
#include "jobs/registration_kit/kit_fixtures.h"

// Each test holds OpenCV to one thread, as the host path's workers that call
// these functions do: OpenCV's own pool is uninstrumented, so memory it
// allocates and the test frees would read as a race under ThreadSanitizer.

namespace {

cv::Mat blankMask() { return cv::Mat::zeros(240, 320, CV_8UC1); }

cv::Mat dashedLine() {
    // Dashes of 6 x 2 pixels every 12 pixels: each too small to be a streak alone.
    cv::Mat raw = blankMask();
    // Gives 23 dashes with gaps of 6 pixels, the last starting at x = 284. Only a line search
    // across the gaps can see them as one mark.
    for (int x = 20; x + 6 <= 300; x += 12) cv::rectangle(raw, cv::Rect(x, 120, 6, 2), cv::Scalar(255), cv::FILLED);
    return raw;
}

cv::Mat withRect(cv::Rect r) {
    cv::Mat raw = blankMask();
    cv::rectangle(raw, r, cv::Scalar(255), cv::FILLED);
    return raw;
}

// One pixel thick and hollow, so the bounding box is large while few pixels are set. Probes for it
// must lie on the edge.
cv::Mat outline(cv::Rect r) {
    cv::Mat raw = blankMask();
    cv::rectangle(raw, r, cv::Scalar(255), 1);
    return raw;
}

}  // namespace

TEST(TrailStreaks, KeepsOnlyTrailShapedMarks) {
    const VL_OpenCvSingleThreadScope asInTheWorkers;
    // The mode sets how long a mark must be and whether lines are searched for at all; the
    // sensitivity drives that search, and 0 turns it off. The probe is a cv::Point, so x comes
    // before y, unlike the row and column order of at() with two indices.
    const struct {
        const char* name;
        cv::Mat raw;
        const char* mode;
        double sensitivity;
        cv::Point probe;
        bool rejected;
    } cases[] = {
        {"3x3 blob", withRect({100, 100, 3, 3}), "medium", 35.0, {101, 101}, false},
        {"40x2 line", withRect({100, 100, 40, 2}), "medium", 35.0, {120, 100}, true},
        {"30x2 line, low: too short", withRect({100, 100, 30, 2}), "low", 35.0, {120, 100}, false},
        // Elongation 2.5 is short of 2.7, but a long side of 50 >= 2 x 24 makes it a streak.
        {"50x20 outline", outline({50, 50, 50, 20}), "medium", 0.0, {70, 50}, true},
        {"40x20 outline", outline({50, 50, 40, 20}), "medium", 0.0, {70, 50}, false},
        {"dashed line, medium", dashedLine(), "medium", 35.0, {22, 120}, true},
        {"dashed line, high", dashedLine(), "high", 35.0, {22, 120}, true},
        {"dashed line, low: no Hough", dashedLine(), "low", 100.0, {22, 120}, false},
        {"dashed line, sensitivity 0", dashedLine(), "medium", 0.0, {22, 120}, false},
    };
    for (const auto& c : cases) {
        const cv::Mat streaks = VL_detectTrailStreaks(c.raw, c.mode, 0, c.sensitivity);
        // An empty result counts as not rejected; reading a pixel from it would be out of bounds.
        const bool rejected = !streaks.empty() && streaks.at<std::uint8_t>(c.probe) != 0;
        EXPECT_EQ(rejected, c.rejected) << c.name;
        if (!streaks.empty()) {
            EXPECT_EQ(streaks.type(), CV_8UC1) << c.name;
            // Marks are kept, never invented: nothing outside a Hough line's reach.
            EXPECT_EQ(streaks.at<std::uint8_t>(10, 10), 0) << c.name;
        }
    }
}

TEST(TrailStreaks, GrowsByMaskGrowAndIsEmptyWithoutMarks) {
    const VL_OpenCvSingleThreadScope asInTheWorkers;
    EXPECT_TRUE(VL_detectTrailStreaks(blankMask(), "medium", 2, 35.0).empty());
    EXPECT_TRUE(VL_detectTrailStreaks(cv::Mat(), "medium", 2, 35.0).empty());
    // A blob that is dropped may give an empty mask or one of zeros, and the count accepts both.
    EXPECT_EQ(cv::countNonZero(VL_detectTrailStreaks(withRect({100, 100, 3, 3}), "medium", 2, 35.0)), 0);

    const cv::Mat line = withRect({100, 100, 40, 2});
    // Sensitivity 0 leaves out the line search, so the mask holds the drawn rectangle alone: 40 x
    // 2 = 80 pixels.
    const cv::Mat plain = VL_detectTrailStreaks(line, "medium", 0, 0.0);
    // The line covers rows 100 and 101. Growing by 3 must reach row 98 above and row 104, three
    // below, but not row 106, five below.
    const cv::Mat grown = VL_detectTrailStreaks(line, "medium", 3, 0.0);
    EXPECT_EQ(cv::countNonZero(plain), 80);
    EXPECT_EQ(plain.at<std::uint8_t>(98, 120), 0);
    EXPECT_NE(grown.at<std::uint8_t>(98, 120), 0);
    EXPECT_NE(grown.at<std::uint8_t>(104, 120), 0);
    EXPECT_EQ(grown.at<std::uint8_t>(106, 120), 0);
}

TEST(TrailOutliers, SixteenBitThresholdAgainstTheNeighbourMedian) {
    const VL_OpenCvSingleThreadScope asInTheWorkers;
    // Neighbours at 100, 120 and 5000: median 120, T = 65535 x 0.09 x 2.2 = 12976.
    const std::vector<cv::Mat> neighbors = {cv::Mat(60, 80, CV_16UC1, cv::Scalar(100)),
                                            cv::Mat(60, 80, CV_16UC1, cv::Scalar(120)),
                                            cv::Mat(60, 80, CV_16UC1, cv::Scalar(5000))};
    // The threshold applies to the difference from the median, not to the level. 13000 is above
    // 12976, but 13000 - 120 = 12880 is not, so it stays unmarked; 20000 - 120 = 19880 is marked.
    for (const auto& [level, marked] : {std::pair{5000, false}, std::pair{13000, false}, std::pair{20000, true}}) {
        cv::Mat source(60, 80, CV_16UC1, cv::Scalar(100));
        cv::rectangle(source, cv::Rect(10, 30, 40, 2), cv::Scalar(level), cv::FILLED);
        // Arguments after the mode are the mask growth, the threshold in percent and the line
        // sensitivity. 220 percent is the factor 2.2 in the worked threshold above.
        const cv::Mat mask = VL_starTrailBuildRegisteredOutlierMask(source, neighbors, "medium", 0, 220.0, 35.0);
        EXPECT_EQ(!mask.empty() && mask.at<std::uint8_t>(30, 20) != 0, marked) << level;
        if (!mask.empty()) {
            EXPECT_EQ(mask.at<std::uint8_t>(10, 20), 0) << level;
        }
    }
    // The threshold factor is limited to 2.2: 500 percent marks what 220 does.
    cv::Mat source(60, 80, CV_16UC1, cv::Scalar(100));
    cv::rectangle(source, cv::Rect(10, 30, 40, 2), cv::Scalar(20000), cv::FILLED);
    // Without the limit, a factor of 5 would give a threshold of about 29491, and the streak at
    // 20000 would go unmarked.
    EXPECT_FALSE(VL_starTrailBuildRegisteredOutlierMask(source, neighbors, "medium", 0, 500.0, 35.0).empty());
    // Mode off and an empty neighbour list both give an empty mask, though the same source is
    // marked just above.
    EXPECT_TRUE(VL_starTrailBuildRegisteredOutlierMask(source, neighbors, "off", 0, 220.0, 35.0).empty());
    EXPECT_TRUE(VL_starTrailBuildRegisteredOutlierMask(source, {}, "medium", 0, 220.0, 35.0).empty());
}

// A neighbour pixel that is 0 in its channels is taken as outside that frame's coverage and left
// out of the median. If it voted, the edge strips left by registration would make ordinary sky
// look like an outlier.
TEST(TrailOutliers, UncoveredNeighbourPixelsDoNotVote) {
    const VL_OpenCvSingleThreadScope asInTheWorkers;
    cv::Mat source(20, 20, CV_8UC3, cv::Scalar(250, 250, 250));
    cv::Mat a(20, 20, CV_8UC3, cv::Scalar(10, 10, 10));
    cv::Mat b = a.clone();
    a(cv::Rect(0, 0, 10, 20)).setTo(cv::Scalar::all(0));  // outside both neighbours' coverage
    b(cv::Rect(0, 0, 10, 20)).setTo(cv::Scalar::all(0));
    b(cv::Rect(10, 0, 5, 20)).setTo(cv::Scalar::all(0));  // only `a` covers these columns
    // Columns 0 to 9 have no voter and stay 0 although the source is 250. Columns 10 to 14 have
    // only the value 10 from one neighbour, and the difference of 240 exceeds 50.
    const cv::Mat raw = VL_buildRawOutlierMask(source, {a, b}, 50.0);
    EXPECT_EQ(raw.at<std::uint8_t>(5, 5), 0);
    EXPECT_EQ(raw.at<std::uint8_t>(5, 12), 255);
    EXPECT_EQ(raw.at<std::uint8_t>(5, 17), 255);
    // Even count: the mean of the two middle values (10 and 210 give 110).
    cv::Mat c(20, 20, CV_8UC3, cv::Scalar(210, 210, 210));
    // The difference is 250 - 110 = 140, so a threshold of 139 marks the pixel and 141 does not.
    // The clone is refilled with 10 because the left columns were zeroed above; left at 0, they
    // would not vote, and the median would be 210.
    EXPECT_EQ(VL_buildRawOutlierMask(source, {a.clone().setTo(cv::Scalar::all(10)), c}, 139.0).at<std::uint8_t>(0, 0),
              255);
    EXPECT_EQ(VL_buildRawOutlierMask(source, {a.clone().setTo(cv::Scalar::all(10)), c}, 141.0).at<std::uint8_t>(0, 0),
              0);
}

TEST(TrailRejectionChoice, EngineTestFirstHostTestForFourChannels) {
    const VL_OpenCvSingleThreadScope asInTheWorkers;
    VLStarTrailNativeJob job;
    const cv::Mat gray(40, 50, CV_16UC1, cv::Scalar(1000));
    const std::vector<cv::Mat> two = {gray.clone(), gray.clone()};

    // One neighbour is too few for a median test, so no test is run and the source is None.
    EXPECT_EQ(VL_starTrailChooseRejectionMask(gray, {gray.clone()}, job).source, VLRejectionMaskSource::None);
    EXPECT_TRUE(VL_starTrailChooseRejectionMask(gray, {gray.clone()}, job).mask.empty());

    // The shared test returns a full-size mask even when nothing is marked, so its source and an
    // all-zero mask together mean tested and found clear.
    const VLRejectionMaskChoice shared = VL_starTrailChooseRejectionMask(gray, two, job);
    EXPECT_EQ(shared.source, VLRejectionMaskSource::Shared);
    ASSERT_EQ(shared.mask.size(), gray.size());
    EXPECT_EQ(cv::countNonZero(shared.mask), 0);

    // Image records hold 1 or 3 channels, so a 4-channel frame takes the host test.
    cv::Mat bgra(40, 50, CV_16UC4, cv::Scalar(1000, 1000, 1000, 65535));
    cv::Mat streaked = bgra.clone();
    // Alpha stays equal to the neighbours', so the mark comes from the colour channels, which
    // differ by 59000. The bar ends at column 46 of 50, inside the frame.
    cv::rectangle(streaked, cv::Rect(2, 20, 45, 2), cv::Scalar(60000, 60000, 60000, 65535), cv::FILLED);
    const VLRejectionMaskChoice host = VL_starTrailChooseRejectionMask(streaked, {bgra, bgra}, job);
    EXPECT_EQ(host.source, VLRejectionMaskSource::HostFallback);
    ASSERT_FALSE(host.mask.empty());
    EXPECT_NE(host.mask.at<std::uint8_t>(20, 20), 0);
    EXPECT_EQ(host.mask.at<std::uint8_t>(5, 20), 0);
}

// On success the neighbour is resampled to the size and type of the source, so the median can
// compare the same pixel position in both.
TEST(TrailNeighborRegistration, WarpsTheNeighbourOntoTheSourceGrid) {
    const VL_OpenCvSingleThreadScope asInTheWorkers;
    const kit::FramePair pair = kit::makeShiftedPair(7.0, -5.0);
    cv::Mat registered;
    std::string method;
    ASSERT_TRUE(VL_registerLocalWindowNeighbor(pair.reference, pair.moving, registered, method));
    EXPECT_EQ(method, "registered-local-window");
    ASSERT_EQ(registered.size(), pair.reference.size());
    ASSERT_EQ(registered.type(), pair.reference.type());
    // Uncovered strip at the moving frame's far edge stays 0.
    EXPECT_EQ(registered.at<std::uint16_t>(140, 356), 0);
    // Keeps the comparison away from the borders, where the warped frame has no data and the zeros
    // would count as error.
    const cv::Rect inner(20, 20, 300, 220);
    const double aligned = cv::norm(registered(inner), pair.reference(inner), cv::NORM_L1);
    const double unaligned = cv::norm(pair.moving(inner), pair.reference(inner), cv::NORM_L1);
    // The two frames are not expected to match exactly after warping, so the test asks for less
    // than half of the unaligned difference.
    EXPECT_LT(aligned, unaligned * 0.5);

    // Both outputs are filled beforehand to show that a failure clears them. Otherwise a caller
    // that reuses the variables could take the previous neighbour for this one.
    registered = pair.reference.clone();
    method = "stale";
    EXPECT_FALSE(VL_registerLocalWindowNeighbor(pair.reference, pair.moving(cv::Rect(0, 0, 100, 100)).clone(),
                                                registered, method));
    EXPECT_TRUE(registered.empty());
    EXPECT_TRUE(method.empty());
    // Same size as the reference but completely flat, so there are no stars to match and
    // registration has to report failure.
    EXPECT_FALSE(VL_registerLocalWindowNeighbor(pair.reference, cv::Mat(280, 360, CV_16UC1, cv::Scalar(500)),
                                                registered, method));
}
