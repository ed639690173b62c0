/*
 * Follows a sky mask from its path to usable pixels: a named file or its existing variants are
 * picked, the image is brought to 8-bit gray, then it is thresholded and eroded for stacking or
 * for registration. Most images come from a reader that serves them from memory, so a case can set
 * exact pixel values, while a temporary folder is used where existence on disk matters. Log texts
 * are compared whole, so a changed word in a message fails a test just as a changed pixel does.
 */
#include "jobs/sky_blend_kit/sky_masks.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "../temp_dir.h"
#include "kit_support.h"

namespace {

// The extension begins at the last dot behind the last separator, be it a slash or a backslash. A
// dot in a folder name must not count: /frames.old/mask gains .tif at its end instead of being cut
// to /frames.tif.
TEST(SkyMaskPaths, ExtensionIsReplacedOnlyInTheFileName) {
    const std::pair<const char*, const char*> cases[] = {
        {"sky.png", "sky.tif"},
        {"/masks/sky.tiff", "/masks/sky.tif"},
        {"mask", "mask.tif"},
        {"D:\\frames.old\\mask", "D:\\frames.old\\mask.tif"},
        {"/frames.old/mask", "/frames.old/mask.tif"},
        {"/frames.old/mask.v2.png", "/frames.old/mask.v2.tif"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(VL_replaceExtension(path, ".tif"), expected) << path;
}

TEST(SkyMaskPaths, NamedFileWinsAndOnlyExistingVariantsAreTried) {
    TempDir dir;
    const cv::Mat tiny(2, 2, CV_8UC1, cv::Scalar(200));
    const std::string named = dir.file("sky.tiff");

    // Nothing on disk: the named path alone, for the loader to wait on.
    EXPECT_EQ(VL_skyMaskCandidates(named), std::vector<std::string>{named});

    // Missing named file: its existing variants in byte order, never the missing ones.
    cv::imwrite(dir.file("sky.tif"), tiny);
    // Written after the .tif yet expected before it, so the order comes from the names and not
    // from when the files were made.
    cv::imwrite(dir.file("sky.png"), tiny);
    EXPECT_EQ(VL_skyMaskCandidates(named), (std::vector<std::string>{dir.file("sky.png"), dir.file("sky.tif")}));

    // Present named file: a stale variant next to it is not looked at.
    cv::imwrite(named, tiny);
    EXPECT_EQ(VL_skyMaskCandidates(named), std::vector<std::string>{named});

    // A folder that bears a variant's name is not a mask file, so the answer falls back to the
    // named path alone.
    std::filesystem::create_directory(dir.file("folder.tif"));
    EXPECT_EQ(VL_skyMaskCandidates(dir.file("folder.png")), std::vector<std::string>{dir.file("folder.png")});
    EXPECT_TRUE(VL_skyMaskCandidates("").empty());
}

TEST(SkyMaskLoad, DepthsAndChannelsBecomeEightBitGray) {
    struct Case {
        const char* name;
        cv::Mat image;
        std::vector<int> expected;  // the three pixels of the loaded row
        bool converted;
    };
    // Integer depth is scaled by the full range of its type: 65535 / 257 = 255 and 32768 / 257 =
    // 127.5, which rounds to 128.
    cv::Mat sixteen(1, 3, CV_16UC1);
    sixteen.at<std::uint16_t>(0, 0) = 65535;
    sixteen.at<std::uint16_t>(0, 1) = 32768;
    sixteen.at<std::uint16_t>(0, 2) = 0;
    // 4000 / 257 = 15.6, which becomes 16. Scaling by the image's own maximum would give 255 here
    // and turn a dark mask into full sky.
    cv::Mat dim(1, 3, CV_16UC1, cv::Scalar(4000));
    dim.at<std::uint16_t>(0, 2) = 0;
    // Floats have no fixed range, so the largest value, 0.5, maps to 255 and 0.25 to half of that.
    cv::Mat floats(1, 3, CV_32FC1);
    floats.at<float>(0, 0) = 0.5f;
    floats.at<float>(0, 1) = 0.25f;
    floats.at<float>(0, 2) = 0.0f;
    cv::Mat colour(1, 3, CV_8UC3, cv::Scalar(255, 255, 255));
    colour.at<cv::Vec3b>(0, 1) = {0, 0, 255};  // pure red: 0.299 x 255
    colour.at<cv::Vec3b>(0, 2) = {0, 0, 0};
    // The white pixels have alpha 0 and the black one full alpha, so the result would change if
    // alpha took part in the gray value.
    cv::Mat withAlpha(1, 3, CV_16UC4, cv::Scalar(65535, 65535, 65535, 0));
    withAlpha.at<cv::Vec4w>(0, 2) = {0, 0, 0, 65535};
    const Case cases[] = {
        {"16-bit full scale", sixteen, {255, 128, 0}, true},
        {"16-bit dim mask keeps its 65535 scale", dim, {16, 16, 0}, true},
        {"float scaled by its own maximum", floats, {255, 128, 0}, true},
        {"8-bit colour to gray", colour, {255, 76, 0}, false},
        {"16-bit with alpha", withAlpha, {255, 255, 0}, true},
        {"8-bit gray as it is", cv::Mat(1, 3, CV_8UC1, cv::Scalar(7)), {7, 7, 7}, false},
    };
    TempDir dir;
    const std::string path = dir.file("sky.png");
    // These bytes are no image. The pixels come from the reader built anew for each case, which is
    // how one path can yield six different masks.
    writeBytes(path, "placeholder");
    for (const Case& c : cases) {
        std::string text;
        const cv::Mat mask = VL_loadSkyMask(path, text, kit::servingFrames({{path, c.image}}));
        // Type and size must stop the test on a mismatch, because at() below trusts both when it
        // reads the row.
        ASSERT_EQ(mask.type(), CV_8UC1) << c.name;
        ASSERT_EQ(mask.size(), cv::Size(3, 1)) << c.name;
        for (int x = 0; x < 3; ++x) EXPECT_EQ(mask.at<std::uint8_t>(0, x), c.expected[static_cast<std::size_t>(x)]) << c.name;
        // Only a change of depth is reported as a conversion: 8-bit colour also becomes gray, but
        // its text has no suffix.
        EXPECT_EQ(text, "loaded sky mask: " + path + (c.converted ? " converted to 8-bit" : "")) << c.name;
    }
}

TEST(SkyMaskLoad, UnusableMasksListWhatWasTried) {
    TempDir dir;
    const std::string twoChannel = dir.file("two.png");
    // Puts the path on disk, so the message reads exists=yes and the rejection is due to the two
    // channels alone.
    writeBytes(twoChannel, "placeholder");
    std::string text;
    EXPECT_TRUE(VL_loadSkyMask(twoChannel, text, kit::servingFrames({{twoChannel, cv::Mat(4, 4, CV_8UC2)}})).empty());
    EXPECT_EQ(text, "could not load sky mask. Tried: " + twoChannel + " exists=yes; ");

    const std::string missing = dir.file("missing.png");
    // The text still holds the previous failure. The exact comparison below shows that it is
    // replaced, not appended to.
    EXPECT_TRUE(VL_loadSkyMask(missing, text, kit::readNow).empty());
    EXPECT_EQ(text, "could not load sky mask. Tried: " + missing + " exists=no; ");

    // A real file on disk through the reader, found as a variant.
    cv::imwrite(dir.file("real.tif"), cv::Mat(5, 6, CV_16UC1, cv::Scalar(65535)));
    const cv::Mat loaded = VL_loadSkyMask(dir.file("real.png"), text, kit::readNow);
    ASSERT_EQ(loaded.size(), cv::Size(6, 5));
    // Mat takes rows first and Size takes width first, so 5 rows by 6 columns are 30 pixels, all
    // at 65535 / 257 = 255.
    EXPECT_EQ(cv::countNonZero(loaded == 255), 30);
    EXPECT_EQ(text, "loaded sky mask: " + dir.file("real.tif") + " converted to 8-bit");
}

// A 100 x 100 mask: foreground 128 (not sky for a strict threshold) with a
// sky rectangle of 129 in the top-left corner.
cv::Mat cornerSky(int width, int height) {
    cv::Mat mask(100, 100, CV_8UC1, cv::Scalar(128));
    // The rectangle is a view into mask, so setting it writes through to the image that is
    // returned.
    mask(cv::Rect(0, 0, width, height)).setTo(129);
    return mask;
}

TEST(SkyStackMask, ErodesAwayFromTheSkylineOnlyAndNeedsOnePercent) {
    // The corner rectangle shrinks by the 4 px kernel radius on its inner
    // sides only: 14 x 14 keeps 10 x 10 = 1 % of the canvas, 15 x 13 keeps 99.
    struct Case {
        const char* name;
        cv::Mat image;
        // Width by height, unlike the rows-first images: the last case grows 50 x 40 to 100 x 80,
        // and all 8000 pixels survive because the image border does not erode.
        cv::Size canvas;
        bool ok;
        std::int64_t pixels;
    };
    const Case cases[] = {
        {"exactly one percent", cornerSky(14, 14), {100, 100}, true, 100},
        {"one pixel short", cornerSky(15, 13), {100, 100}, false, 0},
        {"all sky resized to the canvas", cv::Mat(40, 50, CV_8UC1, cv::Scalar(255)), {100, 80}, true, 8000},
    };
    const std::string path = "/masks/sky.png";
    for (const Case& c : cases) {
        // Starts out filled, so that an empty mask after a failure proves it was cleared.
        cv::Mat mask(3, 3, CV_8UC1);
        std::string log;
        const bool ok = VL_buildSkyStackMask(path, c.canvas, mask, log, kit::servingFrames({{path, c.image}}));
        ASSERT_EQ(ok, c.ok) << c.name;
        if (!ok) {
            EXPECT_TRUE(mask.empty()) << c.name;
            EXPECT_EQ(log,
                      "skyStackMask = failed\n"
                      "skyStackMaskReason = too few usable sky pixels after edge protection erosion\n")
                << c.name;
            continue;
        }
        ASSERT_EQ(mask.size(), c.canvas) << c.name;
        EXPECT_EQ(cv::countNonZero(mask == 255), c.pixels) << c.name;
        const std::int64_t total = static_cast<std::int64_t>(c.canvas.area());
        // The two successful cases give 8000 / 8000 and 100 / 10000, so these are the only
        // percentages needed.
        const std::string percent = c.pixels == total ? "100.00" : "1.00";
        EXPECT_EQ(log, "skyStackMask = on\nskyStackMaskSource = " + path + "\nskyStackMaskLoad = loaded sky mask: " +
                           path + "\nskyStackMaskThreshold = 128\nskyStackMaskErosion = 4 px\nskyStackMaskPixels = " +
                           std::to_string(c.pixels) + " / " + std::to_string(total) +
                           "\nskyStackMaskPercent = " + percent + "\n")
            << c.name;
    }

    cv::Mat mask;
    std::string log;
    // The loader's own text becomes the reason unchanged, which is why a "; " stands before the
    // line break.
    EXPECT_FALSE(VL_buildSkyStackMask("/none.png", {10, 10}, mask, log, kit::servingFrames({})));
    EXPECT_EQ(log, "skyStackMask = failed\nskyStackMaskReason = could not load sky mask. Tried: /none.png exists=no; \n");
}

TEST(SkyRegistrationMask, BlanksTheForegroundOfEveryFrame) {
    // Sky (30, above the threshold of 24) over the top half, foreground (24) below.
    cv::Mat image(60, 40, CV_8UC1, cv::Scalar(24));
    image(cv::Rect(0, 0, 40, 30)).setTo(30);
    const std::string path = "/masks/sky.png";
    const auto load = kit::servingFrames({{path, image}});
    const std::vector<cv::Mat> frames = {cv::Mat(60, 40, CV_16UC3, cv::Scalar(100, 200, 300)),
                                         cv::Mat(60, 40, CV_16UC3, cv::Scalar(400, 500, 600))};

    // Holds one stale entry, so a size of 2 afterwards shows that the list is replaced rather than
    // extended.
    std::vector<cv::Mat> masked{cv::Mat()};
    std::string log;
    ASSERT_TRUE(VL_buildSkyRegistrationMask(frames, path, masked, log, load));
    ASSERT_EQ(masked.size(), 2u);
    // The 15 px kernel pulls the skyline up by 7 rows; frames stay untouched.
    const std::int64_t skyPixels = 23 * 40;
    for (std::size_t i = 0; i < 2; ++i) {
        // Of the 30 sky rows 23 remain, rows 0 to 22. Row 22 must keep its values and row 23 must
        // be black, which pins the edge to a single row.
        EXPECT_EQ(masked[i].at<cv::Vec3w>(22, 5), frames[i].at<cv::Vec3w>(22, 5));
        EXPECT_EQ(masked[i].at<cv::Vec3w>(23, 5), cv::Vec3w(0, 0, 0));
        // The far corner is blanked in the copy, so its old value here shows that the input frames
        // do not share pixels with the result.
        EXPECT_EQ(frames[i].at<cv::Vec3w>(59, 39)[0], i == 0 ? 100 : 400);
        cv::Mat gray;
        // Channel 2 is 300 or 600 throughout the inputs, so its nonzero pixels are exactly the
        // ones left unblanked.
        cv::extractChannel(masked[i], gray, 2);
        EXPECT_EQ(cv::countNonZero(gray), skyPixels);
    }
    EXPECT_EQ(log, "skyRegistrationMask = on\nskyRegistrationMaskSource = " + path +
                       "\nskyRegistrationMaskLoad = loaded sky mask: " + path +
                       "\nskyRegistrationMaskPixels = 920 / 2400\nskyRegistrationMaskPercent = 38.33"
                       "\nskyRegistrationMaskErosion = 15 px\n");

    // 2 % is required: a 7-row sky band keeps nothing after erosion.
    cv::Mat thin(60, 40, CV_8UC1, cv::Scalar(0));
    // Erosion takes 7 rows from the inner side, leaving 0 of the 48 pixels that 2 % of 2400 asks
    // for.
    thin(cv::Rect(0, 0, 40, 7)).setTo(255);
    // The list still has the two frames of the successful call, and a failure must empty it.
    EXPECT_FALSE(VL_buildSkyRegistrationMask(frames, path, masked, log, kit::servingFrames({{path, thin}})));
    EXPECT_TRUE(masked.empty());
    EXPECT_EQ(log, "skyRegistrationMask = failed\n"
                   "skyRegistrationMaskReason = too few usable sky pixels after mask erosion\n");

    // Having no frames counts as skipped, not failed, even though this reader could serve the
    // mask.
    EXPECT_FALSE(VL_buildSkyRegistrationMask({}, path, masked, log, load));
    EXPECT_EQ(log, "skyRegistrationMask = skipped | no source images\n");
}

}  // namespace
