/*
 * Checks how a landscape job record becomes an engine run: its numbers are turned into engine
 * settings, its sky mask into bytes, and its inputs are loaded, handed to the engine and written
 * out as three images. FakeLandscape replaces the loader and the engine through
 * VL_LandscapeServices, so inputs are found by plain names and no stars need detecting. The
 * outputs are real files in a temporary folder, which lets the tests read them back and see which
 * ones remain after a failure or a cancellation.
 */
#include "jobs/landscape_adapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "temp_dir.h"
#include "text/text_files.h"
#include "fixtures/numbers.h"

namespace ls = velmora::landscape;
using velmora::imaging::ImageBuffer;

namespace {

using velmora::fixtures::kNaN;

// Images by path; the engine is replaced by one that records what it was
// given and answers planned images filled with one value.
struct FakeLandscape {
    std::map<std::string, cv::Mat> images;
    // Appended to on every run and never cleared, so it shows one run's frames only while the fake
    // has been used once.
    std::vector<float> firstSamples;  // the first sample of every frame handed to the engine
    std::vector<std::uint8_t> mask;
    ls::LandscapeSettings settings;
    std::string error;
    // Lets the refusal and cancellation tests tell a job stopped early from one that reached the
    // engine.
    int runs = 0;
    // The first and last values lie outside 0..100 on purpose, to show that the adapter clamps
    // what an engine reports.
    std::vector<int> reports = {-5, 40, 120};

    // Both lambdas hold this, so the fake must outlive the services it returns. Since they share
    // its members, a test can call services() again and still count all runs together.
    VL_LandscapeServices services() {
        VL_LandscapeServices s;
        s.load = [this](const std::string& path) {
            const auto found = images.find(path);
            // An unknown name gives an empty image, as cv::imread does for a file it cannot read.
            // A known one shares its pixels with the map's entry, because copying a cv::Mat copies
            // only the header.
            return found == images.end() ? cv::Mat() : found->second;
        };
        s.run = [this](ls::LandscapeResult& result, const std::vector<ImageBuffer>& frames,
                       const std::vector<std::uint8_t>& skyMask, const ls::LandscapeSettings& given,
                       const ls::LandscapeProgress& progress, const ls::LandscapeCancel&) {
            ++runs;
            result = ls::LandscapeResult{};
            for (const ImageBuffer& frame : frames) firstSamples.push_back(frame.pixels[0]);
            mask = skyMask;
            settings = given;
            for (int percent : reports) progress(percent, "Stage", "detail");
            result.error = error;
            // A failing engine leaves the three images empty, so the adapter has nothing to write
            // and must pass the error on.
            if (!error.empty()) return;
            // Each image gets its own value, so outputs written to each other's paths would show
            // up in the files. Size and channels follow the first frame.
            for (auto [image, value] : {std::pair{&result.sky, 0.25f}, std::pair{&result.foreground, 0.5f},
                                        std::pair{&result.blend, 0.75f}}) {
                image->width = frames[0].width;
                image->height = frames[0].height;
                image->channels = frames[0].channels;
                image->pixels.assign(frames[0].pixels.size(), value);
            }
            result.report = "engine report line\n";
        };
        return s;
    }
};

// skyMaskPath is a name to look up in the fake's images, while the outputs and the progress file
// are real paths inside the test's folder.
VLSkyBlendNativeJob jobIn(const TempDir& dir) {
    VLSkyBlendNativeJob job;
    job.skyMaskPath = "mask";
    job.skyOutput = dir.file("sky.tif");
    job.foregroundOutput = dir.file("foreground.tif");
    job.blendOutput = dir.file("blend.tif");
    job.progress = dir.file("progress.txt");
    return job;
}

}  // namespace

TEST(LandscapeAdapter, MapsTheJobOntoEngineSettings) {
    struct Case {
        const char* name;
        double expand;
        double overlap;
        double feather;
        std::int32_t effectiveExpand;
        std::int32_t effectiveFeather;
    };
    // The expected expansion agrees with expandPx plus blendOverlapPx, rounded and held to 0..200:
    // 2.4 + 4 = 6.4 gives 6, and 250 + 250 gives 200. A feather of 7.5 rounds up to 8, and one
    // that is not finite gives 18. Infinity with a NaN overlap gives 4, the same as expand 0 with
    // overlap 4.
    const Case cases[] = {
        {"expand 2.4 with overlap 4", 2.4, 4.0, 18.0, 6, 18},
        {"feather above its range", 0.0, 4.0, 500.0, 4, 200},
        {"feather not finite", 0.0, 4.0, kNaN, 4, 18},
        {"overlap not finite, expand infinite", std::numeric_limits<double>::infinity(), kNaN, 18.0, 4, 18},
        {"negative radii", -3.0, -4.0, -1.0, 0, 0},
        {"both at their top", 250.0, 250.0, 7.5, 200, 8},
    };
    for (const Case& c : cases) {
        VLSkyBlendNativeJob job;
        job.expandPx = c.expand;
        job.blendOverlapPx = c.overlap;
        job.featherPx = c.feather;
        const ls::LandscapeSettings s = VL_landscapeSettingsForJob(job);
        EXPECT_EQ(s.maskExpandPx, c.effectiveExpand) << c.name;
        EXPECT_EQ(s.maskFeatherPx, c.effectiveFeather) << c.name;
    }
    VLSkyBlendNativeJob job;
    job.sigmaLow = 2.5;
    job.sigmaHigh = 1.75;
    // Only the exact lower-case "average" turns clipping off; "Average" does not match and keeps
    // it on, like every other method here.
    for (auto [method, clipping] : {std::pair{"average", 0u}, std::pair{"Average", 1u}, std::pair{"auto", 1u},
                                    std::pair{"median", 1u}}) {
        job.stackMethod = method;
        const ls::LandscapeSettings s = VL_landscapeSettingsForJob(job);
        EXPECT_EQ(s.sigmaClipping, clipping) << method;
        // 2.5 and 1.75 are exact in binary, so converting them from double to float loses nothing
        // and they can be compared for equality.
        EXPECT_EQ(s.sigmaLow, 2.5f);
        EXPECT_EQ(s.sigmaHigh, 1.75f);
        // These engine settings have no counterpart set in the job, and must come out the same
        // whatever the stack method.
        EXPECT_EQ(s.searchRadiusPx, 500);
        EXPECT_EQ(s.detectionStarBudget, 1000u);
        EXPECT_EQ(s.registrationStarBudget, 4500u);
        EXPECT_EQ(s.catalogMaximumDimension, 6144u);
        EXPECT_EQ(s.workerLimit, 0u);
    }
}

TEST(LandscapeAdapter, SkyMaskBecomesOneBytePerPixel) {
    // The 16-bit range is scaled to 8 bits: 65535 gives 255, and 32768 * 255 / 65535 = 127.502
    // rounds to 128.
    cv::Mat wide(1, 3, CV_16UC1);
    wide.at<std::uint16_t>(0, 0) = 65535;
    wide.at<std::uint16_t>(0, 1) = 32768;
    wide.at<std::uint16_t>(0, 2) = 0;
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(VL_validateSkyMask(wide, 3, 1, bytes, error)) << error;
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{255, 128, 0}));

    // The colour channels are equal, so the grey value is 200 whatever the weights, and the alpha
    // of 0 must not darken the mask.
    const cv::Mat bgra(2, 2, CV_8UC4, cv::Scalar(200, 200, 200, 0));
    ASSERT_TRUE(VL_validateSkyMask(bgra, 2, 2, bytes, error)) << error;
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>(4, 200)));
    // A view with a row stride larger than its width.
    cv::Mat big(4, 4, CV_8UC1, cv::Scalar(0));
    // Row 2, column 1 of the large image is row 1, column 0 of the view that starts at (1, 1),
    // hence index 2 of the four bytes. Code that read the pixels as one unbroken block would take
    // the wrong ones, as the rows are 4 bytes apart.
    big.at<std::uint8_t>(2, 1) = 9;
    ASSERT_TRUE(VL_validateSkyMask(big(cv::Rect(1, 1, 2, 2)), 2, 2, bytes, error));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 0, 9, 0}));

    const struct {
        cv::Mat mask;
        const char* error;
    } refusals[] = {
        {cv::Mat(), "sky mask is empty"},
        {cv::Mat(2, 3, CV_8UC1, cv::Scalar(0)), "sky mask dimensions do not match the reference"},
        {cv::Mat(2, 2, CV_8UC2, cv::Scalar(0)), "unsupported sky mask channel count"},
        {cv::Mat(2, 2, CV_32FC1, cv::Scalar(0)), "sky mask must be 8-bit or 16-bit"},
    };
    // Apart from the first two, the masks have the right size, so each gets past the size check
    // and is refused for the reason given. The reference is 2 wide and 2 high, which the mask of 2
    // rows and 3 columns misses by its width.
    for (const auto& r : refusals) {
        EXPECT_FALSE(VL_validateSkyMask(r.mask, 2, 2, bytes, error));
        EXPECT_EQ(error, r.error);
    }
}

TEST(LandscapeAdapter, RunsTheEngineOnTheListAndWritesTheThreeOutputs) {
    TempDir dir;
    FakeLandscape fake;
    // cv::Mat takes rows before columns, so this is 4 wide and 3 high. A white reference and a
    // black second frame make the first samples 1.0 and 0.0, which proves both the scaling to 0..1
    // and the order of the frames.
    fake.images["ref"] = cv::Mat(3, 4, CV_16UC3, cv::Scalar(65535, 65535, 65535));
    fake.images["b"] = cv::Mat(3, 4, CV_16UC3, cv::Scalar(0, 0, 0));
    fake.images["mask"] = cv::Mat(3, 4, CV_16UC1, cv::Scalar(32768));
    VLSkyBlendNativeJob job = jobIn(dir);
    job.expandPx = 2.4;
    job.blendOverlapPx = 4.0;
    std::string text;
    VL_LandscapeServices services = fake.services();
    std::vector<std::pair<std::int32_t, std::string>> reports;
    services.progress = [&reports](std::int32_t percent, const std::string& stage, const std::string&) {
        reports.emplace_back(percent, stage);
    };
    ASSERT_TRUE(VL_landscapeStandaloneCore(job, {"ref", "b"}, text, {}, services)) << text;
    EXPECT_EQ(fake.firstSamples, (std::vector<float>{1.0f, 0.0f}));
    // The mask has 3 * 4 = 12 pixels, each 32768 reduced to 128.
    EXPECT_EQ(fake.mask, std::vector<std::uint8_t>(12, 128));
    EXPECT_EQ(fake.settings.maskExpandPx, 6);
    // The text gives the job's own numbers beside the effective one, 2.4 and 4 next to 6, and ends
    // with the engine's report unchanged.
    EXPECT_EQ(text,
              "landscapeAuthority = standalone_LandscapeStackEngine\n"
              "sharedAdapter = normalized OpenCV image/mask transport\n"
              "inputs = 2\nintegration = sigma\nsigmaLow = 3\nsigmaHigh = 3\n"
              "maskExpandPx = 2.4\nblendOverlapPx = 4\neffectiveMaskExpandPx = 6\nmaskFeatherPx = 18\n"
              "engine report line\n");
    // 16-bit inputs give 16-bit outputs, each image at its own path.
    for (auto [path, value] : {std::pair{job.skyOutput, 16384}, std::pair{job.foregroundOutput, 32768},
                               std::pair{job.blendOutput, 49151}}) {
        // Without IMREAD_UNCHANGED OpenCV would convert the image to 8 bits, and the type check
        // below could not hold.
        const cv::Mat written = cv::imread(path, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(written.type(), CV_16UC3) << path;
        // The fake's values times 65535 are 16383.75, 32767.5 and 49151.25; the tolerance of 1
        // leaves the rounding open. The pixel is the last one, so an image written only in part
        // would be noticed.
        EXPECT_NEAR(written.at<cv::Vec3w>(2, 3)[1], value, 1) << path;
    }
    // Loading in 2..9, the engine's percents (clamped) in 10..95, each output
    // written in a step of its own; the job's 100 is the runner's, once the
    // outputs are on disk.
    const std::vector<std::pair<std::int32_t, std::string>> expected = {
        {2, "Loading Images"}, {6, "Loading Images"}, {9, "Loading Images"},
        {10, "Stage"}, {44, "Stage"}, {95, "Stage"},
        {96, "Writing Final Result"}, {97, "Writing Final Result"}, {98, "Writing Final Result"}};
    // The fake's 40 lands at 10 + 40 * 85 / 100 = 44, while -5 and 120 are clamped to the ends, 10
    // and 95. Comparing the whole list also fixes the order and forbids extra reports.
    EXPECT_EQ(reports, expected);
}

TEST(LandscapeAdapter, RefusesBeforeTheEngineRuns) {
    TempDir dir;
    FakeLandscape fake;
    fake.images["a8"] = cv::Mat(3, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    fake.images["b8"] = cv::Mat(3, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    fake.images["a16"] = cv::Mat(3, 4, CV_16UC3, cv::Scalar(1, 2, 3));
    fake.images["narrow"] = cv::Mat(3, 3, CV_8UC3, cv::Scalar(1, 2, 3));
    fake.images["rgba"] = cv::Mat(3, 4, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    fake.images["mask"] = cv::Mat(3, 4, CV_8UC1, cv::Scalar(255));
    fake.images["smallMask"] = cv::Mat(2, 2, CV_8UC1, cv::Scalar(255));
    struct Case {
        std::vector<std::string> inputs;
        const char* mask;
        const char* text;
    };
    // Each row spoils one thing and leaves the rest valid, so the text names the check that
    // stopped it. "missing" is neither among the fake's images nor on disk: as an input it is
    // reported by name, as a mask it counts as empty.
    const Case cases[] = {
        {{"a8", "a16"}, "mask", "Landscape shared adapter requires one bit depth and channel count"},
        {{"a8", "missing"}, "mask", "could not load input: missing (the file no longer exists)"},
        {{"a8", "narrow"}, "mask", "Landscape shared adapter requires equal input geometry"},
        {{"a8"}, "mask", "at least two Landscape inputs are required"},
        {{"a8", "b8"}, "smallMask", "sky mask dimensions do not match the reference"},
        {{"a8", "b8"}, "missing", "sky mask is empty"},
    };
    for (const Case& c : cases) {
        VLSkyBlendNativeJob job = jobIn(dir);
        job.skyMaskPath = c.mask;
        std::string text;
        EXPECT_FALSE(VL_landscapeStandaloneCore(job, c.inputs, text, {}, fake.services()));
        EXPECT_EQ(text, c.text);
    }
    // Four channels: the converter's own refusal.
    std::string text;
    // The mask here is valid, so the refusal comes from the channel count. Its wording belongs to
    // the converter, and the test asks only that there is some text.
    EXPECT_FALSE(VL_landscapeStandaloneCore(jobIn(dir), {"rgba", "rgba"}, text, {}, fake.services()));
    EXPECT_FALSE(text.empty());
    // The fake served every case above, so this one check covers them all.
    EXPECT_EQ(fake.runs, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("sky.tif")));
}

TEST(LandscapeAdapter, EngineFailuresAndCancellation) {
    TempDir dir;
    FakeLandscape fake;
    // One-channel 8-bit frames are accepted too, and the same name may be listed twice.
    fake.images["a"] = cv::Mat(3, 4, CV_8UC1, cv::Scalar(7));
    fake.images["mask"] = cv::Mat(3, 4, CV_8UC1, cv::Scalar(255));
    std::string text;
    fake.error = "not enough stars were detected in the masked reference";
    EXPECT_FALSE(VL_landscapeStandaloneCore(jobIn(dir), {"a", "a"}, text, {}, fake.services()));
    EXPECT_EQ(text, fake.error);

    fake.error.clear();
    EXPECT_FALSE(VL_landscapeStandaloneCore(jobIn(dir), {"a", "a"}, text, [] { return true; }, fake.services()));
    EXPECT_EQ(text, "Landscape stack cancelled.");
    // The single run is the failed one above; a job cancelled from the start never reaches the
    // engine.
    EXPECT_EQ(fake.runs, 1);

    // Cancelled while the engine ran: nothing is written.
    int asked = 0;
    // Answers no twice and yes from the third question on. The moment of cancelling therefore
    // depends on how often the adapter asks, and an added or removed question would shift it.
    const VL_CancelPredicate lateCancel = [&asked] { return ++asked > 2; };
    EXPECT_FALSE(VL_landscapeStandaloneCore(jobIn(dir), {"a", "a"}, text, lateCancel, fake.services()));
    EXPECT_EQ(text, "Landscape stack cancelled.");
    EXPECT_FALSE(std::filesystem::exists(dir.file("sky.tif")));

#if !defined(_WIN32)  // there OpenCV's writer writes each output in one call
    // Cancelled while the outputs are written: the one being written stops
    // between its rounds of strips, and those written before it go too.
    // Like the job's, the predicate keeps its yes.
    const VLSkyBlendNativeJob writing = jobIn(dir);
    bool seen = false;
    const VL_CancelPredicate cancelOnForeground = [&writing, &seen] {
        // The answer has to be remembered: once the foreground file is deleted as part of the
        // cancellation, the test for its existence would say no again.
        return seen = seen || std::filesystem::exists(writing.foregroundOutput);
    };
    EXPECT_FALSE(VL_landscapeStandaloneCore(writing, {"a", "a"}, text, cancelOnForeground, fake.services()));
    EXPECT_EQ(text, "Landscape stack cancelled.");
    for (const std::string* output : {&writing.skyOutput, &writing.foregroundOutput, &writing.blendOutput}) {
        EXPECT_FALSE(std::filesystem::exists(*output)) << *output;
    }
#endif

    // Outputs are written in the order sky, foreground, blend. The folder for the second does not
    // exist, so the job stops there: the sky image already written stays, unlike after a
    // cancellation, and the blend is not begun.
    VLSkyBlendNativeJob job = jobIn(dir);
    job.foregroundOutput = dir.file("no-such-folder/foreground.tif");
    EXPECT_FALSE(VL_landscapeStandaloneCore(job, {"a", "a"}, text, {}, fake.services()));
    EXPECT_EQ(text, "Landscape shared adapter could not write all requested outputs");
    EXPECT_TRUE(std::filesystem::exists(job.skyOutput));
    EXPECT_FALSE(std::filesystem::exists(job.blendOutput));
}
