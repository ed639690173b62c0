/*
 * Checks how the star-trail job turns a sky mask into binary form, builds a soft band along the
 * horizon, joins sky and foreground, and produces the foreground image itself. The tests pass
 * small synthetic images through real files in a TempDir, because the functions take paths, and
 * then compare pixels and the exact status message. The messages count as part of the contract:
 * some calls replace the caller's string, some append to it and some leave it alone, so tests seed
 * it with a known word first. Pixel values are picked so that the expected result can be worked
 * out by hand.
 */
#include "jobs/star_trail_kit/star_trail_composite.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "jobs/temp_dir.h"

namespace {

// The file extension in the name selects OpenCV's encoder. A failed write is recorded with EXPECT,
// so the path still comes back and the calling test goes on to its own checks.
std::string written(const TempDir& dir, const std::string& name, const cv::Mat& image) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(cv::imwrite(path, image)) << name;
    return path;
}

// Top half sky, bottom half foreground.
cv::Mat horizonMask(int width, int height) {
    // Integer division puts the boundary at height / 2: for a height of 160, rows 0 to 79 are 255
    // and row 80 is the first foreground row.
    cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
    mask(cv::Rect(0, 0, width, height / 2)).setTo(255);
    return mask;
}

}  // namespace

// A pixel counts as sky from half of its depth's range upwards, so 128 and 32768 pass while 127
// and 32767 do not. Colour masks are judged by weighted luminance: pure red gives 0.2126 x 255,
// about 54, and stays foreground although one channel is at its maximum.
TEST(StarTrailSkyMask, HalfScaleIsSkyInEveryMaskForm) {
    TempDir dir;
    const struct {
        const char* name;
        cv::Mat mask;
        bool sky;
    } cases[] = {
        {"gray8 128.png", cv::Mat(2, 3, CV_8UC1, cv::Scalar(128)), true},
        {"gray8 127.png", cv::Mat(2, 3, CV_8UC1, cv::Scalar(127)), false},
        {"gray16 32768.png", cv::Mat(2, 3, CV_16UC1, cv::Scalar(32768)), true},
        {"gray16 32767.png", cv::Mat(2, 3, CV_16UC1, cv::Scalar(32767)), false},
        {"bgr 128.png", cv::Mat(2, 3, CV_8UC3, cv::Scalar(128, 128, 128)), true},
        {"red only.png", cv::Mat(2, 3, CV_8UC3, cv::Scalar(0, 0, 255)), false},  // 0.2126 of full scale
        {"bgra, alpha ignored.png", cv::Mat(2, 3, CV_8UC4, cv::Scalar(200, 200, 200, 0)), true},
    };
    for (const auto& c : cases) {
        std::string message;
        // The images have 2 rows and 3 columns while the loader takes width before height, hence
        // 3, 2. A fully sky mask therefore counts 6 pixels.
        const cv::Mat binary = VL_starTrailLoadBinarySkyMask(written(dir, c.name, c.mask), 3, 2, message);
        ASSERT_EQ(binary.type(), CV_8UC1) << c.name;
        EXPECT_EQ(cv::countNonZero(binary), c.sky ? 6 : 0) << c.name;
        // A default Mat also reports type CV_8UC1, so the message is what tells an all-foreground
        // mask from a failed load.
        EXPECT_EQ(message, "sky mask loaded as binary processing mask.") << c.name;
    }

    // The seeded word shows that a call without a mask path returns an empty Mat and does not
    // touch the message, whereas the size mismatch below replaces it.
    std::string message = "kept";
    EXPECT_TRUE(VL_starTrailLoadBinarySkyMask("", 3, 2, message).empty());
    EXPECT_EQ(message, "kept");
    const std::string wrongSize = written(dir, "wrong.png", cv::Mat(3, 3, CV_8UC1, cv::Scalar(255)));
    EXPECT_TRUE(VL_starTrailLoadBinarySkyMask(wrongSize, 3, 2, message).empty());
    EXPECT_EQ(message, "sky mask size mismatch.");
}

// The peak ranges of the three strengths do not overlap, so a mixed-up strength fails the test. An
// unrecognised strength is treated as standard, both in its peak and in the word reported.
TEST(StarTrailBridgeMask, SoftBandAlongTheHorizonOnly) {
    TempDir dir;
    const std::string horizon = written(dir, "horizon.png", horizonMask(200, 160));
    const struct {
        const char* strength;
        const char* word;
        int peakAtLeast;
        int peakAtMost;
    } cases[] = {{"subtle", "subtle", 150, 166}, {"standard", "standard", 190, 210}, {"strong", "strong", 225, 243},
                 {"unknown", "standard", 190, 210}};
    for (const auto& c : cases) {
        // The bridge builder appends its status after a newline instead of replacing the text, so
        // whatever an earlier step reported must still be in front.
        std::string message = "first";
        const cv::Mat band = VL_starTrailBuildThreeZoneBridgeMask(horizon, 200, 160, c.strength, message);
        ASSERT_EQ(band.type(), CV_8UC1) << c.strength;
        EXPECT_EQ(message, std::string("first\nedgeBandBridgeMask=v80-blending-refinement-") + c.word);
        double peak = 0.0;
        cv::minMaxLoc(band, nullptr, &peak);
        EXPECT_GE(peak, c.peakAtLeast) << c.strength;
        EXPECT_LE(peak, c.peakAtMost) << c.strength;
        // Mat::at takes row before column: row 80, column 100 is the first foreground row in the
        // middle of the image.
        EXPECT_GT(band.at<std::uint8_t>(80, 100), 0) << c.strength;  // on the horizon
        EXPECT_EQ(band.at<std::uint8_t>(0, 100), 0) << c.strength;   // deep sky
        EXPECT_EQ(band.at<std::uint8_t>(159, 100), 0) << c.strength; // deep foreground
    }

    // A mask without any boundary is valid input and gives a full mask of zeros. Callers can tell
    // this from the empty Mat that a failed load or size mismatch returns.
    std::string message;
    const std::string allSky = written(dir, "sky.png", cv::Mat(160, 200, CV_8UC1, cv::Scalar(255)));
    const cv::Mat none = VL_starTrailBuildThreeZoneBridgeMask(allSky, 200, 160, "strong", message);
    ASSERT_FALSE(none.empty());
    EXPECT_EQ(cv::countNonZero(none), 0);

    // The stored mask is 200 wide but 100 is asked for. The result is empty, and the reason is
    // still appended to the message.
    message = "m";
    EXPECT_TRUE(VL_starTrailBuildThreeZoneBridgeMask(horizon, 100, 160, "strong", message).empty());
    EXPECT_EQ(message, "m\nedgeBandBridgeMask=skipped-mask-load-or-size-mismatch");
}

// Colour is taken whole from the sky or the foreground by the binary mask, while alpha is the
// larger of the two inputs. The foreground alpha is lowered to 100 at (0, 0) so that the sky's 500
// wins there, and 40000 wins elsewhere.
TEST(StarTrailComposite, HardCutAlphaMaxAndCometBridge) {
    TempDir dir;
    const cv::Mat sky(2, 3, CV_16UC4, cv::Scalar(1000, 2000, 3000, 500));
    cv::Mat foreground(2, 3, CV_16UC4, cv::Scalar(10, 20, 30, 40000));
    foreground.at<cv::Vec4w>(0, 0)[3] = 100;
    // 128 is the lowest sky value and 127 the highest foreground value, so pixel (1, 2) alone
    // comes from the foreground.
    cv::Mat mask(2, 3, CV_8UC1, cv::Scalar(128));
    mask.at<std::uint8_t>(1, 2) = 127;
    const std::string skyPath = written(dir, "sky.tif", sky);
    const std::string foregroundPath = written(dir, "fg.tif", foreground);
    const std::string maskPath = written(dir, "mask.png", mask);
    const std::string out = dir.file("out.tif");

    std::string message;
    ASSERT_TRUE(VL_starTrailCompositeSkyForeground(skyPath, foregroundPath, maskPath, out, message, nullptr, nullptr))
        << message;
    EXPECT_EQ(message, "Composite success. edgeBandBridge=v79;enabled=off");
    // IMREAD_UNCHANGED is needed here: the default flags would reduce the image to 8-bit BGR and
    // drop the alpha.
    cv::Mat result = cv::imread(out, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(result.type(), CV_16UC4);
    EXPECT_EQ(result.at<cv::Vec4w>(0, 1), cv::Vec4w(1000, 2000, 3000, 40000));
    EXPECT_EQ(result.at<cv::Vec4w>(0, 0), cv::Vec4w(1000, 2000, 3000, 500));
    EXPECT_EQ(result.at<cv::Vec4w>(1, 2), cv::Vec4w(10, 20, 30, 40000));

    // The comet image is mixed over the finished hard cut with weight band / 255. At (0, 1) the
    // weight is 1 and the colour becomes 6000. At (1, 2) it is 51 / 255 = 0.2, so blue is 0.8 x 10
    // + 0.2 x 6000 = 1208. Alpha keeps its hard-cut value although the comet's is 0, and a band of
    // 0 leaves (0, 0) as it was.
    const cv::Mat comet(2, 3, CV_16UC4, cv::Scalar(6000, 6000, 6000, 0));
    cv::Mat band = cv::Mat::zeros(2, 3, CV_8UC1);
    band.at<std::uint8_t>(0, 1) = 255;
    band.at<std::uint8_t>(1, 2) = 51;  // weight 0.2 over the foreground
    ASSERT_TRUE(VL_starTrailCompositeSkyForeground(skyPath, foregroundPath, maskPath, out, message, &comet, &band));
    EXPECT_EQ(message, "Composite success. edgeBandBridge=v79;enabled=on");
    result = cv::imread(out, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(result.at<cv::Vec4w>(0, 1), cv::Vec4w(6000, 6000, 6000, 40000));
    EXPECT_EQ(result.at<cv::Vec4w>(1, 2), cv::Vec4w(1208, 1216, 1224, 40000));
    EXPECT_EQ(result.at<cv::Vec4w>(0, 0), cv::Vec4w(1000, 2000, 3000, 500));

    // A comet bridge of another type switches the refinement off; that is no error.
    const cv::Mat comet8(2, 3, CV_8UC4, cv::Scalar::all(255));
    ASSERT_TRUE(VL_starTrailCompositeSkyForeground(skyPath, foregroundPath, maskPath, out, message, &comet8, &band));
    EXPECT_EQ(message, "Composite success. edgeBandBridge=v79;enabled=off");
}

// Starting from inputs that match, each case spoils one thing, so the message can be tied to its
// cause. The gray foreground has the right size but one channel instead of three, and the large
// mask has one row too many.
TEST(StarTrailComposite, RefusesMissingPathsAndMismatchedImages) {
    TempDir dir;
    const std::string sky = written(dir, "sky.png", cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(9)));
    const std::string fg = written(dir, "fg.png", cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(1)));
    const std::string fgGray = written(dir, "fg1.png", cv::Mat(4, 4, CV_8UC1, cv::Scalar::all(1)));
    const std::string mask = written(dir, "mask.png", cv::Mat(4, 4, CV_8UC1, cv::Scalar::all(255)));
    const std::string bigMask = written(dir, "big.png", cv::Mat(5, 4, CV_8UC1, cv::Scalar::all(255)));
    const std::string out = dir.file("out.png");
    const struct {
        std::string sky, fg, mask, out, message;
    } cases[] = {
        {sky, fg, "", out, "Composite failed: missing sky, foreground, mask or output path."},
        {sky, fg, mask, "", "Composite failed: missing sky, foreground, mask or output path."},
        {sky, fgGray, mask, out, "Composite failed: sky and foreground size/type mismatch."},
        {sky, fg, bigMask, out, "Composite failed: mask size mismatch."},
        {sky, fg, mask, dir.file("missing/out.png"), "Composite failed: could not write output: " + dir.file("missing/out.png")},
    };
    for (const auto& c : cases) {
        std::string message;
        EXPECT_FALSE(VL_starTrailCompositeSkyForeground(c.sky, c.fg, c.mask, c.out, message, nullptr, nullptr));
        EXPECT_EQ(message, c.message);
    }
}

// One frame must come through bit for bit, while several are averaged after outlier rejection.
// Different channel values, a full-scale 65535 and one odd pixel make a swapped channel, a rescale
// or a shift show up.
TEST(StarTrailForeground, OneFrameIsCopiedMoreAreSigmaStacked) {
    TempDir dir;
    cv::Mat single(3, 4, CV_16UC3, cv::Scalar(100, 2000, 65535));
    single.at<cv::Vec3w>(1, 2) = cv::Vec3w(1, 2, 3);
    const std::string out = dir.file("fg.tif");
    std::string message;
    ASSERT_TRUE(VL_starTrailForegroundStep({written(dir, "one.tif", single)}, out, message)) << message;
    EXPECT_EQ(message, "Foreground stack success. method=single-frame-no-brightness-match");
    const cv::Mat copy = cv::imread(out, cv::IMREAD_UNCHANGED);
    // The type is asserted first because cv::norm needs both images to have the same type. A
    // maximum difference of 0 then means equal samples throughout.
    ASSERT_EQ(copy.type(), CV_16UC3);
    EXPECT_EQ(cv::norm(copy, single, cv::NORM_INF), 0.0);

    const std::string a = written(dir, "a.png", cv::Mat(4, 4, CV_8UC1, cv::Scalar(10)));
    const std::string b = written(dir, "b.png", cv::Mat(4, 4, CV_8UC1, cv::Scalar(21)));
    ASSERT_TRUE(VL_starTrailForegroundStep({a, b}, dir.file("stack.png"), message)) << message;
    // rfind with position 0 can match at the start of the text only, so this is a prefix test and
    // the stacker may add further lines after it.
    EXPECT_EQ(message.rfind("Foreground stack success. "
                            "method=landscape-fixed-sigma-stack-no-startrail-rejection-no-brightness-remap\n"
                            "Fixed foreground stack success.\n",
                            0),
              0u)
        << message;
    // The mean of 10 and 21 is 15.5, which is stored as 16; cutting off the fraction would give
    // 15.
    EXPECT_EQ(cv::imread(dir.file("stack.png"), cv::IMREAD_UNCHANGED).at<std::uint8_t>(2, 2), 16);

    // The second frame has 5 rows instead of 4. The step puts its own failure line in front of the
    // stacker's, and both are expected.
    const std::string odd = written(dir, "odd.png", cv::Mat(5, 4, CV_8UC1, cv::Scalar(21)));
    EXPECT_FALSE(VL_starTrailForegroundStep({a, odd}, dir.file("bad.png"), message));
    EXPECT_EQ(message.rfind("Foreground failed: Landscape fixed foreground stack failed.\nFixed foreground stack failed: ", 0),
              0u)
        << message;

    // With no frames or no output path there is nothing to do: the step reports success and leaves
    // the message alone, so a caller must not take true as proof that a file was written.
    message = "untouched";
    EXPECT_TRUE(VL_starTrailForegroundStep({}, out, message));
    EXPECT_TRUE(VL_starTrailForegroundStep({a, b}, "", message));
    EXPECT_EQ(message, "untouched");
}
