/*
 * Checks what star registration is built from: finding star candidates in a frame, thinning them
 * out evenly over the frame, fitting homographies to matches, measuring their error by zone and
 * validating them. Detection runs on rendered fields with known star positions and on small
 * hand-drawn blobs. The fitting tests generate matches from a known homography, disturb some of
 * them and compare what comes back. Missing input mostly yields an empty list, false or the error
 * value 9999.0; exceptions are expected for a stop request and for an unsupported channel layout.
 */
#include "jobs/registration_kit/star_candidates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "kit_fixtures.h"
#include "runtime/cancellation.h"

using velmora::fixtures::FieldOptions;
using velmora::fixtures::ScatterOptions;

namespace {

// Elements row by row; the last one defaults to 1, the usual scale, so most callers pass eight.
cv::Mat homography(double h00, double h01, double h02, double h10, double h11, double h12, double h20, double h21,
                   double h22 = 1.0) {
    return (cv::Mat_<double>(3, 3) << h00, h01, h02, h10, h11, h12, h20, h21, h22);
}

// Maps each moving point through h to get its reference star, so h fits the returned matches
// without error until a test disturbs them.
VLMatchList matchesUnder(const cv::Mat& h, const std::vector<VLPoint>& movingPoints) {
    VLMatchList matches;
    for (const auto& p : movingPoints) {
        const VLPoint r = VL_applyHomographyToPoint(h, p);
        matches.emplace_back(kit::candidateAt(r.x, r.y), kit::candidateAt(p.x, p.y));
    }
    return matches;
}

}  // namespace

TEST(StarCandidates, CentroidsOfSyntheticStarsWithinATenthOfAPixel) {
    FieldOptions field;
    field.width = 240;
    field.height = 200;
    field.channels = 1;
    field.background = 0.05;
    field.noiseSigma = 0.002;
    ScatterOptions scatter;
    scatter.count = 25;
    scatter.minSeparation = 24.0;
    scatter.peakMin = 0.3;  // SNR 150 and more: centroids good to well under 0.1 px
    scatter.peakMax = 0.8;
    scatter.moffatFraction = 0.0;
    const auto starField = velmora::fixtures::makeStarField(field, scatter);
    const cv::Mat frame = kit::toMat16(starField.image);

    // A cap of 0 means no limit on the number of candidates.
    const auto candidates = VL_detectStarCandidates(frame, 2.5, 0);
    // At least as many, because noise may add candidates; the loop below then asks for one close
    // to each true star.
    ASSERT_GE(candidates.size(), starField.stars.size());
    // Candidates come by falling peak, which the check of the cap below builds on.
    for (std::size_t i = 1; i < candidates.size(); ++i) EXPECT_GE(candidates[i - 1].peak, candidates[i].peak);
    for (const auto& star : starField.stars) {
        // Starts at infinity, so a star without any candidate fails instead of passing by default.
        double nearest = std::numeric_limits<double>::infinity();
        for (const auto& c : candidates) nearest = std::min(nearest, std::hypot(c.preciseX - star.x, c.preciseY - star.y));
        EXPECT_LT(nearest, 0.1) << "star at " << star.x << ", " << star.y;
    }
    // The cap keeps the highest peaks.
    const auto capped = VL_detectStarCandidates(frame, 2.5, 5);
    ASSERT_EQ(capped.size(), 5u);
    // With falling peaks, an equal fifth value means the same five peak heights were kept.
    // Comparing peaks and not positions leaves room for ties.
    EXPECT_EQ(capped[4].peak, candidates[4].peak);
}

// A stop request is asked band by band: the bands' blur must be the whole
// frame's, to the bit, and a request answered yes ends the search.
TEST(StarCandidates, AskedStopKeepsTheResultOrEndsTheSearch) {
    FieldOptions field;
    field.width = 420;
    field.height = 700;  // several bands, the last one short
    field.channels = 1;
    field.background = 0.05;
    field.noiseSigma = 0.004;
    ScatterOptions scatter;
    scatter.count = 220;
    scatter.minSeparation = 10.0;
    scatter.peakMin = 0.05;
    scatter.peakMax = 0.8;
    const cv::Mat frame = kit::toMat16(velmora::fixtures::makeStarField(field, scatter).image);

    // The reference run has no predicate and so nothing to ask between bands.
    const auto whole = VL_detectStarCandidates(frame, 2.5, 0);
    int asked = 0;
    const auto banded = VL_detectStarCandidates(frame, 2.5, 0, [&asked] {
        ++asked;
        return false;
    });
    ASSERT_GE(whole.size(), 150u);
    ASSERT_EQ(banded.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // Exact comparison on purpose: if a band's blur saw wrong neighbours at its borders, the
        // centroids there would differ by tiny amounts that a tolerance could hide.
        EXPECT_EQ(banded[i].preciseX, whole[i].preciseX) << i;
        EXPECT_EQ(banded[i].preciseY, whole[i].preciseY) << i;
        EXPECT_EQ(banded[i].area, whole[i].area) << i;
        EXPECT_EQ(banded[i].peak, whole[i].peak) << i;
    }
    EXPECT_GE(asked, 6);  // three blur bands, three row bands, between the steps

    // Stops at the first question, at the second and at the very last one, whose number is known
    // from the full run because the same frame leads to the same questions.
    for (int yesFrom : {1, 2, asked}) {
        int question = 0;
        EXPECT_THROW(VL_detectStarCandidates(frame, 2.5, 0, [&] { return ++question >= yesFrom; }),
                     velmora::runtime::OperationCancelled)
            << yesFrom;
        // No further question may follow the one answered yes.
        EXPECT_EQ(question, yesFrom);
    }
}

TEST(StarCandidates, BlobSizeLimitAndFlatFrames) {
    // A bright bar grows by a one-pixel ring in the smoothed mask, less the
    // four diagonal corners: a w x h bar becomes a (w+2)(h+2)-4 pixel blob.
    cv::Mat frame(160, 160, CV_8UC1, cv::Scalar(0));
    frame(cv::Rect(20, 20, 2, 29)).setTo(200);   // 4 x 31 - 4 = 120 pixels
    frame(cv::Rect(100, 20, 3, 23)).setTo(200);  // 5 x 25 - 4 = 121 pixels
    frame(cv::Rect(60, 110, 2, 2)).setTo(200);   // a small star touching ...
    frame(cv::Rect(62, 112, 2, 2)).setTo(200);   // ... another only at a corner: one blob
    const auto candidates = VL_detectStarCandidates(frame, 0.0, 0);
    // The 120-pixel bar and the pair of squares remain, which puts the size limit at exactly 120
    // pixels.
    ASSERT_EQ(candidates.size(), 2u);
    bool sawBar = false;
    for (const auto& c : candidates) {
        if (c.x < 40) {
            sawBar = true;
            EXPECT_EQ(c.area, 120);
            // The bar covers columns 20 and 21 and rows 20 to 48, so its centre is at (20.5, 34).
            EXPECT_NEAR(c.preciseX, 20.5, 0.05);
            EXPECT_NEAR(c.preciseY, 34.0, 0.05);
        } else {
            // The squares together span columns 60 to 63 and rows 110 to 113, with the centre at
            // (61.5, 111.5). Two separate candidates would lie near 60.5 and 62.5.
            EXPECT_NEAR(c.preciseX, 61.5, 0.2) << "the two diagonal squares form one candidate";
            EXPECT_NEAR(c.preciseY, 111.5, 0.2);
        }
        EXPECT_LT(c.x, 90) << "the 121-pixel bar is discarded";
    }
    // The count of two would also hold with a wrong pair of blobs; this makes sure the bar was
    // among them.
    EXPECT_TRUE(sawBar);

    // No image and flat images are valid input without stars and give an empty list, whereas two
    // channels are a layout the detector refuses with an exception.
    EXPECT_TRUE(VL_detectStarCandidates(cv::Mat(), 2.5, 0).empty());
    EXPECT_TRUE(VL_detectStarCandidates(cv::Mat(50, 50, CV_8UC3, cv::Scalar(9, 9, 9)), 2.5, 0).empty());
    EXPECT_TRUE(VL_detectStarCandidates(cv::Mat(64, 64, CV_16UC4, cv::Scalar::all(0)), 2.5, 0).empty());
    EXPECT_THROW(VL_detectStarCandidates(cv::Mat(20, 20, CV_8UC2, cv::Scalar(1, 200)), 2.5, 0), std::invalid_argument);
}

TEST(StarCandidates, SpreadSelectionCapsEachCell) {
    std::vector<VLStarCandidate> candidates;
    for (int i = 0; i < 200; ++i) candidates.push_back(kit::candidateAt(5.0, 5.0, 250));  // one crowded cell
    candidates.push_back(kit::candidateAt(100.0, 100.0, 10));                              // x = width: last column
    candidates.push_back(kit::candidateAt(-3.0, 50.0, 20));                                // negative: first column
    auto selected = VL_selectSpreadStars(candidates, 100, 100, 0);
    // The crowded cell gives 180 of its 200 stars, and the two stars at the border come on top.
    // Positions on or beyond the border are moved into the nearest cell, not dropped.
    ASSERT_EQ(selected.size(), 182u);
    EXPECT_EQ(selected[180].peak, 20);
    EXPECT_EQ(selected[181].peak, 10);

    // The last argument caps the total; 0, as above, means no cap.
    selected = VL_selectSpreadStars(candidates, 100, 100, 3);
    EXPECT_EQ(selected.size(), 3u);
    // Without a width there are no cells to sort into, so nothing is selected.
    EXPECT_TRUE(VL_selectSpreadStars(candidates, 0, 100, 0).empty());
    EXPECT_TRUE(VL_selectSpreadStars({}, 100, 100, 0).empty());
}

TEST(HomographyFit, DltRecoversAKnownHomographyAndRefitDropsOutliers) {
    const cv::Mat truth = homography(1.02, -0.05, 14.0, 0.04, 0.98, -9.0, 2e-5, -1e-5);
    std::vector<VLPoint> points;
    // The steps scatter 40 distinct points over about 900 x 700 px; points on one line would not
    // determine a homography.
    for (int i = 0; i < 40; ++i) points.push_back({37.0 + (i * 97) % 900, 21.0 + (i * 53) % 700});
    VLMatchList matches = matchesUnder(truth, points);
    cv::Mat fitted;
    ASSERT_TRUE(VL_fitHomographyDlt(matches, fitted));
    // Compares where the points go instead of the matrix elements, since that is what the fit is
    // used for.
    for (const auto& p : points) {
        const VLPoint a = VL_applyHomographyToPoint(truth, p);
        const VLPoint b = VL_applyHomographyToPoint(fitted, p);
        EXPECT_NEAR(a.x, b.x, 1e-6);
        EXPECT_NEAR(a.y, b.y, 1e-6);
    }
    EXPECT_LT(VL_meanReprojectionError(fitted, matches), 1e-6);

    // Two outliers: the refit on the matches within 5 px of the first fit recovers the truth.
    matches[5].first.preciseX += 12.0;
    matches[30].first.preciseY -= 12.0;
    std::int32_t inliers = 0;
    ASSERT_TRUE(VL_fitHomographyWithInlierRefit(matches, fitted, 5.0, inliers));
    EXPECT_EQ(inliers, 38);
    // At a tolerance of 1e-6 the 38 matches qualify only if the refit shed the outliers' influence
    // completely.
    EXPECT_EQ(VL_selectInliersByError(matches, fitted, 1e-6).size(), 38u);

    // Fewer than 4 inliers: the first fit stands, with the count set.
    VLMatchList scattered = matchesUnder(truth, {{10, 10}, {500, 20}, {30, 600}, {700, 650}, {300, 300}});
    // Offsets of 0, 60, 240, 540 and 960 px. Five matches give ten equations for eight unknowns,
    // so unlike four matches they cannot in general be met exactly, and errors above 0.001 remain.
    for (std::size_t i = 0; i < scattered.size(); ++i) scattered[i].first.preciseY += 60.0 * static_cast<double>(i * i);
    cv::Mat first;
    ASSERT_TRUE(VL_fitHomographyDlt(scattered, first));
    // An impossible count, so the check below shows that it was written even though no refit took
    // place.
    inliers = -1;
    ASSERT_TRUE(VL_fitHomographyWithInlierRefit(scattered, fitted, 0.001, inliers));
    EXPECT_LT(inliers, 4);
    // Zero difference: the result is the first fit itself, not another estimate near it.
    EXPECT_EQ(cv::norm(fitted, first, cv::NORM_INF), 0.0);

    cv::Mat untouched = homography(1, 0, 0, 0, 1, 0, 0, 0);
    // Three matches give six equations for eight unknowns. The fit is refused and the output keeps
    // its old content.
    EXPECT_FALSE(VL_fitHomographyDlt(VLMatchList(matches.begin(), matches.begin() + 3), untouched));
    EXPECT_EQ(untouched.at<double>(0, 0), 1.0);
    EXPECT_EQ(VL_meanReprojectionError(truth, {}), 9999.0);
    EXPECT_TRUE(VL_selectInliersByError(matches, cv::Mat(), 5.0).empty());
}

TEST(HomographyFit, PointMappingAndThreePointAffine) {
    // The third coordinate is 1e-10, too close to zero to divide by, so the point stays at (2 + 3,
    // 5 + 4) = (5, 9). With 2.0 in its place, the next case gives 5 / 2 = 2.5.
    const VLPoint undivided = VL_applyHomographyToPoint(homography(1, 0, 3, 0, 1, 4, 0, 0, 1e-10), {2.0, 5.0});
    EXPECT_DOUBLE_EQ(undivided.x, 5.0);
    EXPECT_DOUBLE_EQ(undivided.y, 9.0);
    const VLPoint divided = VL_applyHomographyToPoint(homography(1, 0, 3, 0, 1, 4, 0, 0, 2.0), {2.0, 5.0});
    EXPECT_DOUBLE_EQ(divided.x, 2.5);

    const VLPoint source[3] = {{0, 0}, {10, 0}, {0, 10}};
    const VLPoint destination[3] = {{5, 7}, {5, 27}, {-25, 7}};  // rotate 90 degrees, scale 2, shift (5, 7)
    // Three point pairs fix the six unknowns of an affine map exactly, so the least squares
    // solution has to reproduce them.
    const cv::Mat affine = VL_solveAffineLeastSquares(source, destination);
    // cv::Size is width before height: three columns and two rows.
    ASSERT_EQ(affine.size(), cv::Size(3, 2));
    // Each column follows from one source point. (10, 0) goes to (5, 27), which less the shift (5,
    // 7) and divided by 10 gives (0, 2); (0, 10) goes to (-25, 7), which gives (-3, 0).
    const cv::Mat expected = (cv::Mat_<double>(2, 3) << 0, -3, 5, 2, 0, 7);
    EXPECT_LT(cv::norm(affine, expected, cv::NORM_INF), 1e-9);
}

TEST(HomographyFit, ZoneStatistics) {
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
    // Puts the reference star at (u, v) and the moving one beside it, so under the identity the
    // match's error is exactly the given number.
    auto errorMatch = [](double u, double v, double error) {
        return VLStarMatch(kit::candidateAt(u, v), kit::candidateAt(u + error, v));
    };
    // 100 x 100 frame: centre (50, 50), corner (10, 10), edge (50, 5); no corner-zone match in the second list.
    const VLMatchList matches = {errorMatch(50, 50, 1.0), errorMatch(52, 48, 3.0), errorMatch(10, 10, 4.0),
                                 errorMatch(50, 5, 8.0)};
    const auto stats = VL_computeAlignmentErrorStats(identity, matches, 100, 100);
    // The errors are 1, 3, 4 and 8: their mean is 16 / 4 = 4, the median (3 + 4) / 2 = 3.5 and the
    // centre zone's mean (1 + 3) / 2 = 2.
    EXPECT_DOUBLE_EQ(stats.averageError, 4.0);
    EXPECT_DOUBLE_EQ(stats.medianError, 3.5);  // mean of the two middle values
    EXPECT_DOUBLE_EQ(stats.maxError, 8.0);
    EXPECT_DOUBLE_EQ(stats.centerError, 2.0);
    EXPECT_DOUBLE_EQ(stats.cornerError, 4.0);
    EXPECT_DOUBLE_EQ(stats.edgeError, 8.0);

    // A zone without matches reports 9999.0 rather than 0, which would look like a perfect fit. No
    // matches at all, no matrix or no frame width give the same value.
    const auto noCorner = VL_computeAlignmentErrorStats(identity, {errorMatch(50, 50, 1.0)}, 100, 100);
    EXPECT_DOUBLE_EQ(noCorner.medianError, 1.0);
    EXPECT_EQ(noCorner.cornerError, 9999.0);
    EXPECT_EQ(noCorner.edgeError, 9999.0);
    EXPECT_EQ(VL_computeAlignmentErrorStats(identity, {}, 100, 100).averageError, 9999.0);
    EXPECT_EQ(VL_computeAlignmentErrorStats(cv::Mat(), matches, 100, 100).medianError, 9999.0);
    EXPECT_EQ(VL_computeAlignmentErrorStats(identity, matches, 0, 100).maxError, 9999.0);
}

TEST(HomographyFit, ValidationTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The rows follow the checks from the matrix form through its elements and mapped corners to
    // the area. Scaling both axes by 0.5 leaves 0.25 of the area and 1.8 makes it 3.24, both out
    // of range, while 0.6 leaves 0.36 and passes. The overflow row has finite elements, but 1e308
    // times a width of 400 exceeds a double. A collapsed area has its own reason, ahead of the
    // ratio's.
    const struct {
        const char* name;
        cv::Mat h;
        bool ok;
        const char* reason;
    } cases[] = {
        {"translation", homography(1, 0, 10, 0, 1, -5, 0, 0), true, "ok"},
        {"mild perspective", homography(1, 0, 0, 0, 1, 0, 1e-5, 0), true, "ok"},
        {"empty", cv::Mat(), false, "invalid homography matrix"},
        {"2 x 3", cv::Mat::eye(2, 3, CV_64F), false, "invalid homography matrix"},
        {"single precision", cv::Mat::eye(3, 3, CV_32F), false, "invalid homography matrix"},
        {"NaN element", homography(1, 0, nan, 0, 1, 0, 0, 0), false, "homography contains non-finite value"},
        {"corner overflows", homography(1e308, 0, 0, 0, 1, 0, 0, 0), false,
         "homography maps corners to invalid coordinates"},
        {"collapsed", homography(0, 0, 5, 0, 0, 5, 0, 0), false, "homography collapsed image area"},
        {"half scale", homography(0.5, 0, 0, 0, 0.5, 0, 0, 0), false, "homography area ratio out of range"},
        {"double scale", homography(1.8, 0, 0, 0, 1.8, 0, 0, 0), false, "homography area ratio out of range"},
        {"just inside", homography(0.6, 0, 0, 0, 0.6, 0, 0, 0), true, "ok"},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_EQ(VL_validateHomography(c.h, 400, 300, reason), c.ok) << c.name;
        // The reason is compared on success too, where it must read "ok".
        EXPECT_EQ(reason, c.reason) << c.name;
    }
}
