/*
 * Checks the blend of a sky stack over a foreground stack, from its row helpers up to the whole
 * job on image files. The first tests give the weight, composite and crop functions small matrices
 * with hand-worked results. The later ones write stacks and a mask to a temporary folder, run the
 * blend and compare the output image and the result text. Along the way the mask is thresholded
 * and inset, a distance map becomes weights, the two stacks are mixed, and the coverage map
 * decides which borders are cut. Failures and cancels must each end in one text and no output
 * file.
 */
#include "jobs/sky_blend_kit/sky_blend.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "../../counted_cancel.h"
#include "../temp_dir.h"
#include "jobs/sky_blend_kit/sky_masks.h"
#include "kit_support.h"

namespace {

// The weight is t x t x (3 - 2t) with t = distance / 18, held at 1 from 18 px on. At 4.5 px t is
// 0.25, so 0.0625 x 2.5 = 0.15625. Outside the inset sky the weight is 0 whatever the distance
// says.
TEST(BlendWeight, SmoothstepOfTheDistanceInsideTheSky) {
    struct Case {
        std::uint8_t sky;
        float distance;
        float weight;
    };
    const Case cases[] = {
        {255, 0.0f, 0.0f}, {255, 4.5f, 0.15625f}, {255, 9.0f, 0.5f}, {255, 13.5f, 0.84375f},
        {255, 18.0f, 1.0f}, {255, 40.0f, 1.0f},    {0, 9.0f, 0.0f},   {0, 40.0f, 0.0f},
    };
    const int n = static_cast<int>(std::size(cases));
    cv::Mat inset(1, n, CV_8UC1);
    cv::Mat distance(1, n, CV_32FC1);
    for (int i = 0; i < n; ++i) {
        inset.at<std::uint8_t>(0, i) = cases[i].sky;
        distance.at<float>(0, i) = cases[i].distance;
    }
    // Starting from -1, a value no weight can take, shows up any pixel the function fails to
    // write.
    cv::Mat weight(1, n, CV_32FC1, cv::Scalar(-1));
    VL_blendWeightRows(inset, distance, weight, cv::Range(0, 1));
    for (int i = 0; i < n; ++i)
        EXPECT_FLOAT_EQ(weight.at<float>(0, i), cases[i].weight) << "distance " << cases[i].distance;
}

TEST(BlendWeight, CompositeMixesPerChannelAndSaturates) {
    cv::Mat sky(1, 3, CV_8UC3, cv::Scalar(200, 100, 255));
    cv::Mat foreground(1, 3, CV_8UC3, cv::Scalar(0, 50, 255));
    // The out-of-range weights would give wrong values if used as they are: at 1.5 the second
    // channel would be 100 x 1.5 - 50 x 0.5 = 125 instead of 100, and at -1 it would be 0 instead
    // of 50.
    cv::Mat weight(1, 3, CV_32FC1);
    weight.at<float>(0, 0) = 0.5f;
    weight.at<float>(0, 1) = 1.5f;   // clamped to the sky alone
    weight.at<float>(0, 2) = -1.0f;  // clamped to the foreground alone
    cv::Mat output = cv::Mat::zeros(1, 3, CV_8UC3);
    VL_blendCompositeRows(sky, foreground, weight, output, cv::Range(0, 1));
    // Half of each stack gives 100 and 75 in the first two channels, and equal samples of 255 must
    // stay 255.
    EXPECT_EQ(output.at<cv::Vec3b>(0, 0), cv::Vec3b(100, 75, 255));
    EXPECT_EQ(output.at<cv::Vec3b>(0, 1), cv::Vec3b(200, 100, 255));
    EXPECT_EQ(output.at<cv::Vec3b>(0, 2), cv::Vec3b(0, 50, 255));
}

// A 100 x 100 all-sky mask and a coverage map of `frames` everywhere but in
// the given rectangles, which get `poorFrames`.
struct CropFixture {
    cv::Mat sky = cv::Mat(100, 100, CV_8UC1, cv::Scalar(255));
    cv::Mat coverage;
    CropFixture(std::uint16_t frames, std::vector<cv::Rect> poor, std::uint16_t poorFrames = 0)
        : coverage(100, 100, CV_16UC1, cv::Scalar(frames)) {
        // Indexing with a rectangle gives a view on the same pixels, so setTo writes into the map
        // itself. The rectangles must lie inside 100 x 100.
        for (const cv::Rect& r : poor) coverage(r).setTo(poorFrames);
    }
};

// A border line is cut while more than a tenth of its sky pixels were reached by too few frames,
// and 4 px of padding are then added to each side that was cut. Thirty poor rows at the top give
// 30 + 4 = 34 and leave 66 of 100; five poor columns on each side give 9 and 9 and leave 82.
TEST(CoverageCrop, TrimsPoorlyCoveredBordersWithPadding) {
    struct Case {
        const char* name;
        CropFixture fixture;
        cv::Rect kept;
        std::string cuts;
    };
    // Rows 0..10 poor, but row 10 has 2 sky pixels: fewer than 3 % of the width.
    CropFixture fewSkyRow(10, {cv::Rect(0, 0, 100, 11)});
    // Row 10 keeps just two sky pixels, too few to judge it by, so the trim ends after rows 0 to 9
    // and the cut is 10 + 4 = 14 although row 10 is poorly covered too.
    fewSkyRow.sky.row(10).setTo(0);
    fewSkyRow.sky.at<std::uint8_t>(10, 50) = 255;
    fewSkyRow.sky.at<std::uint8_t>(10, 51) = 255;
    const Case cases[] = {
        {"full coverage", CropFixture(10, {}), {0, 0, 100, 100}, "left=0, top=0, right=0, bottom=0"},
        {"top 30 rows poor", CropFixture(10, {cv::Rect(0, 0, 100, 30)}), {0, 34, 100, 66},
         "left=0, top=34, right=0, bottom=0"},
        {"5 of 10 frames is below the required 6", CropFixture(10, {cv::Rect(0, 90, 100, 10)}, 5),
         {0, 0, 100, 86}, "left=0, top=0, right=0, bottom=14"},
        // Each row is then exactly a tenth bad, which does not make it poor.
        {"poor side columns", CropFixture(10, {cv::Rect(0, 0, 5, 100), cv::Rect(95, 0, 5, 100)}),
         {9, 0, 82, 100}, "left=9, top=0, right=9, bottom=0"},
        {"a row of little sky stops the trim", fewSkyRow, {0, 14, 100, 86}, "left=0, top=14, right=0, bottom=0"},
    };
    for (const Case& c : cases) {
        std::string log;
        const cv::Rect kept = VL_autoCoverageCrop(c.fixture.coverage, 10, c.fixture.sky, log);
        EXPECT_EQ(kept, c.kept) << c.name;
        // The log says "on" exactly when something was cut; a map that leads to no cut reads "off"
        // but still lists all its settings, unlike the refusals that give a reason.
        const bool on = c.kept != cv::Rect(0, 0, 100, 100);
        EXPECT_EQ(log, std::string("autoCoverageCrop = ") + (on ? "on" : "off") +
                           "\nautoCoverageCropMode = sky-stack contribution coverage\nautoCoverageCropFrames = 10"
                           "\nautoCoverageCropMinFrames = 6\nautoCoverageCropRequiredRatio = 0.60"
                           "\nautoCoverageCropMaxBadSkyRatio = 0.10\nautoCoverageCropPaddingPx = 4"
                           "\nautoCoverageCropRect = x=" +
                           std::to_string(c.kept.x) + ", y=" + std::to_string(c.kept.y) +
                           ", w=" + std::to_string(c.kept.width) + ", h=" + std::to_string(c.kept.height) +
                           "\nautoCoverageCropPixels = " + c.cuts + "\n")
            << c.name;
    }
}

// Without a usable map the crop must hand back the whole image, so the blend can go on uncropped.
// An empty map, a single frame and a map of another type share one reason, while a wrong size has
// its own.
TEST(CoverageCrop, StaysOffWithoutAUsableMap) {
    const CropFixture full(2, {});
    std::string log;
    const cv::Rect whole(0, 0, 100, 100);
    EXPECT_EQ(VL_autoCoverageCrop(cv::Mat(), 10, full.sky, log), whole);
    EXPECT_EQ(log, "autoCoverageCrop = off | reason=no coverage map\n");
    EXPECT_EQ(VL_autoCoverageCrop(full.coverage, 1, full.sky, log), whole);
    EXPECT_EQ(log, "autoCoverageCrop = off | reason=no coverage map\n");
    cv::Mat wrongType;
    // The values stay the same and only the sample type changes, so the refusal can come from
    // nothing but the type.
    full.coverage.convertTo(wrongType, CV_32F);
    EXPECT_EQ(VL_autoCoverageCrop(wrongType, 10, full.sky, log), whole);
    EXPECT_EQ(log, "autoCoverageCrop = off | reason=no coverage map\n");
    // One column short is enough to refuse, since the map and the mask are read at the same
    // coordinates.
    EXPECT_EQ(VL_autoCoverageCrop(full.coverage(cv::Rect(0, 0, 99, 100)), 10, full.sky, log), whole);
    EXPECT_EQ(log, "autoCoverageCrop = off | reason=coverage size mismatch\n");

    // Two frames need both: one frame short everywhere trims to the last line.
    EXPECT_EQ(VL_autoCoverageCrop(CropFixture(1, {}).coverage, 2, full.sky, log).area(), 1);
    // Six tenths of 2 frames is 1.2, which must become 2. A coverage of 1 is then poor everywhere,
    // and the trim has to stop at one row and one column rather than reach an empty rectangle.
    EXPECT_NE(log.find("autoCoverageCropMinFrames = 2\n"), std::string::npos);
}

// An 80 x 60 landscape: sky stack at 60000 with one star, foreground stack at
// 1000, and a mask whose sky (129) fills the top 30 rows over a foreground
// of 128, which the blend's strict threshold takes for foreground.
struct Landscape {
    // The folder is declared first because members are initialised in order of declaration and the
    // paths below are built from it. It is also destroyed last.
    TempDir dir;
    std::string sky = dir.file("sky.tif");
    std::string foreground = dir.file("foreground.tif");
    std::string mask = dir.file("mask.png");
    std::string output = dir.file("blend.tif");
    Landscape() {
        cv::Mat skyStack(60, 80, CV_16UC3, cv::Scalar::all(60000));
        // The star sits in row 3, far enough above the sky edge for the sky weight to be 1, so it
        // must come through unmixed.
        skyStack.at<cv::Vec3w>(3, 40) = cv::Vec3w::all(65535);
        cv::imwrite(sky, skyStack);
        cv::imwrite(foreground, cv::Mat(60, 80, CV_16UC3, cv::Scalar::all(1000)));
        cv::Mat skyMask(60, 80, CV_8UC1, cv::Scalar(128));
        // The range excludes its end, so the sky is rows 0 to 29. The values 129 and 128 lie on
        // either side of the threshold, so a comparison that let 128 count as sky would turn the
        // whole image into sky.
        skyMask.rowRange(0, 30).setTo(129);
        cv::imwrite(mask, skyMask);
    }
};

TEST(SkyBlend, SkyAboveForegroundBelowAndARampBetween) {
    Landscape scene;
    // Ten of ten frames everywhere means no crop, so output rows can be compared directly with
    // mask rows.
    const VLSkyCoverage coverage{cv::Mat(60, 80, CV_16UC1, cv::Scalar(10)), 10};
    std::string result;
    ASSERT_TRUE(VL_blendSkyForegroundWithMask(scene.sky, scene.foreground, "/ref.tif", scene.mask, scene.output,
                                              coverage, result, kit::readNow))
        << result;
    const cv::Mat out = cv::imread(scene.output, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(out.type(), CV_16UC3);
    ASSERT_EQ(out.size(), cv::Size(80, 60));
    EXPECT_EQ(out.at<cv::Vec3w>(3, 40), cv::Vec3w::all(65535));  // the star is kept sharp
    EXPECT_EQ(out.at<cv::Vec3w>(3, 41), cv::Vec3w::all(60000));
    // The 9 x 9 inset pulls the sky edge from row 29 to row 25; below it the
    // foreground stands alone, above it the weight rises without a dip.
    std::int64_t ramp = 0;
    // The highest 16-bit value lets the first row pass. From there each row may only equal or fall
    // below the one above it.
    int previous = 65535;
    for (int y = 0; y < 60; ++y) {
        const int v = out.at<cv::Vec3w>(y, 10)[0];
        if (y >= 26) {
            EXPECT_EQ(v, 1000) << y;
        }
        EXPECT_LE(v, previous) << y;
        previous = v;
        for (int x = 0; x < 80; ++x) {
            // A weight in (0, 0.999) puts the sample in (1000, 59941).
            const int sample = out.at<cv::Vec3w>(y, x)[1];
            // The upper limit is 1000 + 0.999 x 59000 = 59941. Counting the ramp from the written
            // image gives an independent figure for the edge ramp line of the result text below.
            if (sample > 1000 && sample < 59941) ++ramp;
        }
    }
    EXPECT_EQ(out.at<cv::Vec3w>(0, 10)[0], 60000);
    EXPECT_GT(ramp, 10 * 80);  // about 18 px of feather
    // The inset leaves rows 0 to 25 as sky, which is 26 x 80 = 2080 of 4800 pixels, or 43.33
    // percent. The reference path appears only in the text: no such file is written here, and the
    // blend must succeed without it.
    EXPECT_EQ(result, "Blend preview success.\noutput = " + scene.output + "\nmask = " + scene.mask +
                          "\nmaskLoad = loaded sky mask: " + scene.mask +
                          "\nblendMaskMode = foreground stack base + registered sky stack + inset smoothstep feather"
                          "\nreference = /ref.tif\nreferenceUsage = alignment only, not mixed into final composite"
                          "\nblendMaskThreshold = 128\nblendMaskHoleClosePx = 0\nblendMaskInsetPx = 4"
                          "\nblendMaskFeatherPx = 18\nblendMaskSkyPixels = 2080 / 4800\nblendMaskSkyPercent = 43.33"
                          "\nblendMaskEdgeRampPixels = " +
                          std::to_string(ramp) +
                          "\nautoCoverageCrop = off\nautoCoverageCropMode = sky-stack contribution coverage"
                          "\nautoCoverageCropFrames = 10\nautoCoverageCropMinFrames = 6"
                          "\nautoCoverageCropRequiredRatio = 0.60\nautoCoverageCropMaxBadSkyRatio = 0.10"
                          "\nautoCoverageCropPaddingPx = 4\nautoCoverageCropRect = x=0, y=0, w=80, h=60"
                          "\nautoCoverageCropPixels = left=0, top=0, right=0, bottom=0"
                          "\nforegroundProtection = no-reference final composite + inset sky edge + smoothstep "
                          "feather + auto coverage crop\n");
}

// A skyline: a ridge, a 3 px pole, a tree whose tip ends in one pixel and a
// one-pixel speck in the sky. Whatever the mask calls foreground, however
// thin, stays the foreground stack; the ramp lies wholly inside the sky and
// ends 18 px past the inset.
TEST(SkyBlend, ThinForegroundStaysWholeAndTheRampLiesInsideTheSky) {
    TempDir dir;
    const int w = 120;
    const int h = 90;
    cv::Mat mask(h, w, CV_8UC1, cv::Scalar(255));
    // The ridge fills rows 70 to 89, and the pole and the tree stand on it, ending at row 69.
    mask.rowRange(70, h).setTo(0);
    mask(cv::Rect(30, 20, 3, 50)).setTo(0);
    // The tree widens by one pixel on each side every four rows, from 1 px at row 40 to 15 px at
    // row 69, where (69 - 40) / 4 = 7.
    for (int y = 40; y < 70; ++y) mask(cv::Rect(80 - (y - 40) / 4, y, 2 * ((y - 40) / 4) + 1, 1)).setTo(0);
    // A lone pixel is the first thing a hole-closing or smoothing step on the mask would swallow,
    // so it guards against adding one.
    mask.at<std::uint8_t>(10, 100) = 0;
    const std::string sky = dir.file("sky.tif");
    const std::string foreground = dir.file("foreground.tif");
    const std::string maskPath = dir.file("mask.png");
    const std::string output = dir.file("blend.tif");
    cv::imwrite(sky, cv::Mat(h, w, CV_16UC3, cv::Scalar::all(60000)));
    cv::imwrite(foreground, cv::Mat(h, w, CV_16UC3, cv::Scalar::all(1000)));
    cv::imwrite(maskPath, mask);
    std::string result;
    ASSERT_TRUE(VL_blendSkyForegroundWithMask(sky, foreground, "", maskPath, output,
                                              {cv::Mat(h, w, CV_16UC1, cv::Scalar(10)), 10}, result, kit::readNow))
        << result;
    const cv::Mat out = cv::imread(output, cv::IMREAD_UNCHANGED);
    // The loops below use the same coordinates for output and mask, which holds only while nothing
    // is cropped.
    ASSERT_EQ(out.size(), mask.size());
    cv::Mat distance;
    // This gives each sky pixel its distance to the nearest foreground pixel of the mask as drawn,
    // before any inset. The precise variant avoids the error of the small-mask approximations,
    // which would blur the limit below.
    cv::distanceTransform(mask, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    // The limit is the inset plus the 18 px feather plus one pixel of slack. Sky beyond it must be
    // the pure sky stack; nearer sky may hold any mixture and is only counted.
    const float rampEnd = static_cast<float>(VL_kSkyEdgeInsetPx + 18 + 1);
    int mixedForeground = 0;
    int mixedFarSky = 0;
    int ramp = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int v = out.at<cv::Vec3w>(y, x)[0];
            if (mask.at<std::uint8_t>(y, x) == 0) {
                // Wrong pixels are summed and checked once after the loops, so a broken blend
                // gives one failure with a count instead of thousands of them.
                mixedForeground += v != 1000 ? 1 : 0;
            } else if (distance.at<float>(y, x) > rampEnd) {
                mixedFarSky += v != 60000 ? 1 : 0;
            } else {
                ramp += v > 1000 && v < 60000 ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(mixedForeground, 0);
    EXPECT_EQ(mixedFarSky, 0);
    EXPECT_GT(ramp, 10 * w);
}

TEST(SkyBlend, CropFollowsTheCoverageHandedIn) {
    Landscape scene;
    struct Case {
        const char* name;
        VLSkyCoverage coverage;
        cv::Size size;
        const char* cropLine;
    };
    cv::Mat poorTop(60, 80, CV_16UC1, cv::Scalar(10));
    // Three frames fall short of the 6 required out of 10, so the ten top rows go, and with 4 px
    // of padding the height becomes 60 - 14 = 46.
    poorTop.rowRange(0, 10).setTo(3);
    const Case cases[] = {
        {"no sky stack ran", {}, {80, 60}, "autoCoverageCrop = off | reason=no coverage map\n"},
        {"top rows reached by 3 of 10 frames", {poorTop, 10}, {80, 46}, "autoCoverageCrop = on\n"},
    };
    for (const Case& c : cases) {
        std::string result;
        ASSERT_TRUE(VL_blendSkyForegroundWithMask(scene.sky, scene.foreground, "", scene.mask, scene.output,
                                                  c.coverage, result, kit::readNow))
            << c.name;
        EXPECT_EQ(cv::imread(scene.output, cv::IMREAD_UNCHANGED).size(), c.size) << c.name;
        EXPECT_NE(result.find(c.cropLine), std::string::npos) << c.name;
    }
}

TEST(SkyBlend, EachFailureIsOneTextAndNoOutput) {
    Landscape scene;
    const std::string eightBit = scene.dir.file("eight.tif");
    // The size matches the sky stack and only the depth differs, so this reaches the type half of
    // the mismatch check.
    cv::imwrite(eightBit, cv::Mat(60, 80, CV_8UC3, cv::Scalar::all(10)));
    const std::string missing = scene.dir.file("missing.tif");
    const std::string nowhere = scene.dir.file("no/folder/blend.tif");
    struct Case {
        std::string sky, foreground, mask, output, text;
    };
    // Each case breaks a single input, so its text can come from one step only. The mask error
    // also lists the paths that were tried and whether they exist.
    const Case cases[] = {
        {missing, scene.foreground, scene.mask, scene.output, "Blend failed: could not load sky stack: " + missing},
        {scene.sky, missing, scene.mask, scene.output, "Blend failed: could not load foreground stack: " + missing},
        {scene.sky, scene.foreground, missing, scene.output,
         "Blend failed: could not load sky mask: " + missing + "\ncould not load sky mask. Tried: " + missing +
             " exists=no; "},
        {scene.sky, eightBit, scene.mask, scene.output, "Blend failed: sky and foreground size/type mismatch."},
        {scene.sky, scene.foreground, scene.mask, nowhere, "Blend failed: could not write output: " + nowhere},
    };
    for (const Case& c : cases) {
        std::string result;
        EXPECT_FALSE(VL_blendSkyForegroundWithMask(c.sky, c.foreground, "", c.mask, c.output, {}, result,
                                                   kit::readNow));
        EXPECT_EQ(result, c.text);
        // Most cases share one output path that nothing has written before, so a file left behind
        // by an earlier case would be noticed as well.
        EXPECT_FALSE(std::filesystem::exists(c.output)) << c.text;
    }
}

TEST(SkyBlend, ACancelAtAnyQuestionLeavesNoOutput) {
    // The questions of one blend, in order: after each of the three loads,
    // after the distance map, before each band of 16 rows of the weights and
    // of the composite (4 each at 60 rows), before the write, and before the
    // write's one round of strips, once the file is open.
    Landscape scene;
    const VLSkyCoverage coverage{cv::Mat(60, 80, CV_16UC1, cv::Scalar(10)), 10};
    CountedCancel never(0);
    std::string result;
    ASSERT_TRUE(VL_blendSkyForegroundWithMask(scene.sky, scene.foreground, "", scene.mask, scene.output, coverage,
                                              result, kit::readNow, never.predicate()))
        << result;
    // The sum is 3 loads, 1 distance map, 4 weight bands, 4 composite bands, 1 before the write
    // and 1 inside it. Sixty rows in bands of 16 make 3.75, so 4 bands. A changed band size or an
    // added check needs a new total here and in the loop below.
    ASSERT_EQ(never.questions(), 14);
    const cv::Mat written = cv::imread(scene.output, cv::IMREAD_UNCHANGED);
    // Removing the first output makes the comparison below read a file that the run without a
    // predicate wrote itself.
    std::filesystem::remove(scene.output);
    std::string plainResult;
    ASSERT_TRUE(VL_blendSkyForegroundWithMask(scene.sky, scene.foreground, "", scene.mask, scene.output, coverage,
                                              plainResult, kit::readNow));
    EXPECT_EQ(cv::norm(written, cv::imread(scene.output, cv::IMREAD_UNCHANGED), cv::NORM_INF), 0.0);
    EXPECT_EQ(result, plainResult);
    std::filesystem::remove(scene.output);

    // Each round cancels at a different question and so covers every stage of the blend.
    for (std::int64_t question = 1; question <= 14; ++question) {
        CountedCancel cancel(question);
        EXPECT_FALSE(VL_blendSkyForegroundWithMask(scene.sky, scene.foreground, "", scene.mask, scene.output, coverage,
                                                   result, kit::readNow, cancel.predicate()))
            << question;
        EXPECT_EQ(result, "Blend cancelled.") << question;
        // At question 14 the output file has already been opened, so passing there takes a removal
        // of the partial file, not just an early return.
        EXPECT_FALSE(std::filesystem::exists(scene.output)) << question;
    }
}

}  // namespace
