/*
 * Holds the banded warp and remap to OpenCV's exact results and checks how they react to a stop
 * request. Two tests send the same seeded noise through OpenCV and through the banded call, then
 * demand equal size, type and samples with no tolerance. The third counts how often the stop
 * predicate is asked, which reveals the number of bands, and checks that a yes at the last or
 * first question makes the call return false.
 */
#include "images/banded_warps.h"

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "counted_cancel.h"

namespace {

cv::Mat noise(int width, int height, int type, std::uint64_t seed) {
    cv::Mat image(height, width, type);
    cv::RNG rng(seed);
    // The upper bound is exclusive, so 256 and 65536 let the largest sample value occur. A depth
    // other than 8-bit is filled as 16-bit.
    rng.fill(image, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_8U ? 256 : 65536);
    return image;
}

// Exactly the same samples, size and type.
void expectSameBytes(const cv::Mat& ours, const cv::Mat& opencv, const std::string& name) {
    // Size and type are asserted first because cv::norm throws on matrices that do not match.
    ASSERT_EQ(ours.size(), opencv.size()) << name;
    ASSERT_EQ(ours.type(), opencv.type()) << name;
    EXPECT_EQ(cv::norm(ours, opencv, cv::NORM_INF), 0.0) << name;
}

cv::Mat homography(double degrees, double scale, double tx, double ty, double px, double py) {
    // The upper left 2 x 2 part turns and scales, the last column shifts and the bottom row adds
    // perspective. With 0 degrees and scale 1 only the shift and the perspective terms are left.
    const double a = degrees * CV_PI / 180.0;
    return (cv::Mat_<double>(3, 3) << scale * std::cos(a), -scale * std::sin(a), tx, scale * std::sin(a),
            scale * std::cos(a), ty, px, py, 1.0);
}

TEST(BandedWarps, PerspectiveWarpGivesOpenCvsBytes) {
    struct Case {
        const char* name;
        cv::Size source;
        cv::Size canvas;
        int type;
        cv::Mat homography;
    };
    // Sizes off every block boundary (OpenCV's 16 x 64 warp blocks, its
    // remap's 128-row blocks), one smaller than a block; rotations, a scale,
    // perspective terms and a matrix in single precision.
    const Case cases[] = {
        {"turned and shifted 16-bit RGB", {517, 300}, {517, 300}, CV_16UC3, homography(7.0, 1.0, 12.3, -8.7, 0, 0)},
        {"perspective 8-bit gray, larger canvas",
         {300, 517},
         {333, 541},
         CV_8UC1,
         homography(-3.0, 1.02, 4.5, 6.25, 2e-4, -1.5e-4)},
        {"fractional shift 8-bit BGRA", {61, 9}, {61, 9}, CV_8UC4, homography(0.0, 1.0, 0.37, -0.61, 0, 0)},
        {"small turn 16-bit gray, single precision",
         {1000, 260},
         {1000, 260},
         CV_16UC1,
         [] {
             cv::Mat m;
             homography(0.1, 0.999, -3.2, 1.7, 1e-7, 0).convertTo(m, CV_32F);
             return m;
         }()},
    };
    const int interpolations[] = {cv::INTER_LANCZOS4, cv::INTER_CUBIC, cv::INTER_LINEAR, cv::INTER_NEAREST};
    std::uint64_t seed = 1;
    for (const Case& c : cases) {
        // Each case gets its own seed, so its noise differs from the others but is the same on
        // every run.
        const cv::Mat source = noise(c.source.width, c.source.height, c.type, seed++);
        for (const int interpolation : interpolations) {
            const std::string name = std::string(c.name) + ", interpolation " + std::to_string(interpolation);
            cv::Mat opencv;
            // The inverse-map flag is not set, so the matrix leads from source to canvas; the
            // banded call must read it the same way to match.
            cv::warpPerspective(source, opencv, c.homography, c.canvas, interpolation, cv::BORDER_CONSTANT,
                                cv::Scalar::all(0));
            cv::Mat ours;
            ASSERT_TRUE(
                VL_warpPerspectiveInBands(source, ours, c.homography, c.canvas, interpolation, cv::Scalar::all(0), {}))
                << name;
            expectSameBytes(ours, opencv, name);
        }
    }
}

TEST(BandedWarps, RemapGivesOpenCvsBytes) {
    struct Case {
        const char* name;
        cv::Size size;
        int type;
        int interpolation;
    };
    const Case cases[] = {
        {"16-bit RGB, Lanczos", {517, 300}, CV_16UC3, cv::INTER_LANCZOS4},
        {"8-bit gray mask, nearest", {517, 300}, CV_8UC1, cv::INTER_NEAREST},
        {"16-bit gray, wide and short", {1000, 100}, CV_16UC1, cv::INTER_LANCZOS4},
    };
    std::uint64_t seed = 7;
    for (const Case& c : cases) {
        const cv::Mat source = noise(c.size.width, c.size.height, c.type, seed++);
        // A smooth shift field of a few pixels, as the residual correction makes.
        cv::Mat mapX(c.size, CV_32FC1);
        cv::Mat mapY(c.size, CV_32FC1);
        for (int y = 0; y < c.size.height; ++y) {
            for (int x = 0; x < c.size.width; ++x) {
                // The x shift varies with the row and the y shift with the column. Output (0, 0)
                // reads source x = 0.4 and y = 0 + 1.7 - 0.2 = 1.5, between samples, and positions
                // past an edge bring in the border value.
                mapX.at<float>(y, x) = static_cast<float>(x - 2.3 * std::sin(y / 41.0) + 0.4);
                mapY.at<float>(y, x) = static_cast<float>(y + 1.7 * std::cos(x / 57.0) - 0.2);
            }
        }
        cv::Mat opencv;
        cv::remap(source, opencv, mapX, mapY, c.interpolation, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::Mat ours;
        ASSERT_TRUE(VL_remapInBands(source, ours, mapX, mapY, c.interpolation, cv::Scalar::all(0), {})) << c.name;
        expectSameBytes(ours, opencv, c.name);
    }
}

TEST(BandedWarps, StopIsAskedBeforeEachBandAndEndsTheCall) {
    // Bands of 16 rows, the last one shorter; frames under 16 rows are one
    // band. (The warp's bands are OpenCV's block rows: 16 on frames at least
    // 64 wide.)
    struct Case {
        int rows;
        std::int64_t bands;
    };
    // The band count is rows / 16 rounded up: 100 / 16 = 6.25 gives 7, and 517 / 16 = 32.3 gives
    // 33.
    const Case cases[] = {{9, 1}, {16, 1}, {100, 7}, {517, 33}};
    const cv::Mat shift = homography(0.0, 1.0, 1.5, 0.5, 0, 0);
    for (const Case& c : cases) {
        // A width of 70 stays above the 64 columns that the warp's 16-row bands depend on.
        const cv::Mat source = noise(70, c.rows, CV_16UC1, 3);
        // Constant maps are enough, as this test looks at the questions asked and not at the
        // samples.
        const cv::Mat mapX(c.rows, 70, CV_32FC1, cv::Scalar(3.5));
        const cv::Mat mapY(c.rows, 70, CV_32FC1, cv::Scalar(2.0));
        const auto warp = [&](const std::function<bool()>& stop) {
            cv::Mat out;
            return VL_warpPerspectiveInBands(source, out, shift, source.size(), cv::INTER_LANCZOS4, cv::Scalar::all(0),
                                             stop);
        };
        const auto remap = [&](const std::function<bool()>& stop) {
            cv::Mat out;
            return VL_remapInBands(source, out, mapX, mapY, cv::INTER_LANCZOS4, cv::Scalar::all(0), stop);
        };
        for (const auto& [name, call] :
             {std::pair<const char*, std::function<bool(const std::function<bool()>&)>>{"warp", warp},
              {"remap", remap}}) {
            CountedCancel never(0);
            EXPECT_TRUE(call(never.predicate())) << name << " " << c.rows;
            // Equality shows one question for each band, with none skipped and none repeated.
            EXPECT_EQ(never.questions(), c.bands) << name << " " << c.rows;
            // A cancel at the last band's question still ends the call.
            CountedCancel last(c.bands);
            EXPECT_FALSE(call(last.predicate())) << name << " " << c.rows;
            EXPECT_EQ(last.questions(), c.bands) << name << " " << c.rows;
            // A cancel at the first: the workers start no band after it, so
            // at most one question more per other worker.
            CountedCancel first(1);
            EXPECT_FALSE(call(first.predicate())) << name << " " << c.rows;
            // With 8 threads and 33 bands the limit is 8; with a single band it is 1. The template
            // argument is needed because getNumThreads returns int.
            EXPECT_LE(first.questions(), std::min<std::int64_t>(c.bands, cv::getNumThreads())) << name << " " << c.rows;
        }
    }
}

}  // namespace
