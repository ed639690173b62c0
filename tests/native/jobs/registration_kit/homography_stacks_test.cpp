/*
 * Checks the legacy stacking path from its parts up to whole runs: a canvas built from a bounding
 * box, the combining of covered samples, then the three stack entry points. The kMembers table
 * lets one test body drive Average, Median and Sigma, while Reports catches their progress. Full
 * runs read TIFFs written by writeShiftedFrames, whose known shifts fix the expected canvas size
 * and whose noise-free field is the yardstick for the stacked pixels.
 */
#include "jobs/registration_kit/homography_stacks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>

#include <opencv2/imgcodecs.hpp>

#include "../temp_dir.h"
#include "kit_fixtures.h"

namespace {

using velmora::fixtures::TrueStar;

struct Reports {
    std::mutex lock;
    std::vector<std::tuple<std::int32_t, std::string, std::string>> all;
    // The callback holds a pointer to this object, so Reports must outlive the call that uses it.
    // The lock covers appends alone; tests read `all` after the call has returned.
    VL_StageProgress sink() {
        return [this](std::int32_t percent, const std::string& stage, const std::string& detail) {
            std::lock_guard<std::mutex> guard(lock);
            all.emplace_back(percent, stage, detail);
        };
    }
};

TEST(LegacyCanvas, BoxGivesCanvasAndReferencePlacement) {
    struct Case {
        const char* name;
        double minX, minY, maxX, maxY;
        bool ok;
        std::int32_t offsetX, offsetY, width, height;
    };
    // The reference is 400 x 300, or 120000 pixels. A box of 800 x 600 is 480000, exactly four
    // times that, and passes; 801 x 600 is 480600 and is refused.
    const Case cases[] = {
        {"reference rectangle", 0, 0, 400, 300, true, 0, 0, 400, 300},
        {"an edge just beyond it widens by one", -0.01, 0, 400, 300, true, 1, 0, 401, 300},
        {"translation by (+10, -5)", 0, -5, 410, 300, true, 0, 5, 410, 305},
        {"four times the area still fits", -400, 0, 400, 600, true, 400, 0, 800, 600},
        {"more than four times is refused", -400, 0, 401, 600, false, 0, 0, 0, 0},
        {"not finite", 0, 0, NAN, 300, false, 0, 0, 0, 0},
        {"not holding the reference", 0, 0, 399, 300, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        VLLegacyCanvas canvas;
        std::string reason;
        ASSERT_EQ(VL_legacyCanvasFromBox(c.minX, c.minY, c.maxX, c.maxY, 400, 300, canvas, reason), c.ok) << c.name;
        // A refused box must give a reason. Its canvas is not looked at, so the zeros in those
        // rows are only placeholders.
        if (!c.ok) {
            EXPECT_FALSE(reason.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(canvas.offsetX, c.offsetX) << c.name;
        EXPECT_EQ(canvas.offsetY, c.offsetY) << c.name;
        EXPECT_EQ(canvas.width, c.width) << c.name;
        EXPECT_EQ(canvas.height, c.height) << c.name;
        // The matrix must carry the same offset as the integer fields, so that reference pixel (0,
        // 0) lands at (offsetX, offsetY) on the canvas.
        EXPECT_EQ(canvas.translation.at<double>(0, 2), c.offsetX) << c.name;
        EXPECT_EQ(canvas.translation.at<double>(1, 2), c.offsetY) << c.name;
    }
}

TEST(LegacyCombine, CoveredSamplesAreCombinedPerMember) {
    // One pixel per case; samples with a zero mask value do not cover it.
    struct Case {
        const char* name;
        VL_LegacyCombine kind;
        std::vector<double> samples;
        std::vector<bool> covering;
        double expected;
    };
    // Mean 19, population deviation 27: the 100 lies three deviations out and is dropped, leaving
    // 10. In the inclusive case the mean is 120 and the deviation 40, so 200 lies exactly two
    // deviations out and must stay, or the result would be 100.
    const std::vector<double> tenNines = {10, 10, 10, 10, 10, 10, 10, 10, 10, 100};
    const Case cases[] = {
        {"median of two truncates the mean", VL_LegacyCombine::Median, {10, 11}, {true, true}, 10},
        {"median of three", VL_LegacyCombine::Median, {40, 10, 11}, {true, true, true}, 11},
        {"median skips uncovered frames", VL_LegacyCombine::Median, {40, 10, 11}, {false, true, true}, 10},
        {"nothing covers: 0", VL_LegacyCombine::Median, {40, 10}, {false, false}, 0},
        {"sigma: bounds are inclusive", VL_LegacyCombine::Sigma, {100, 100, 100, 100, 200}, {1, 1, 1, 1, 1}, 120},
        {"sigma drops the outlier", VL_LegacyCombine::Sigma, tenNines, std::vector<bool>(10, true), 10},
        {"sigma of one sample", VL_LegacyCombine::Sigma, {77, 5}, {true, false}, 77},
        {"average of covered samples", VL_LegacyCombine::Average, {10, 11, 90}, {true, true, false}, 10.5},
        {"average: nothing covers", VL_LegacyCombine::Average, {10}, {false}, 0},
    };
    for (const Case& c : cases) {
        // Both depths run through the same table, so sample values have to fit in 8 bits.
        for (int type : {CV_8UC1, CV_16UC1}) {
            std::vector<cv::Mat> frames;
            std::vector<cv::Mat> masks;
            for (std::size_t f = 0; f < c.samples.size(); ++f) {
                frames.emplace_back(1, 2, type, cv::Scalar(c.samples[f]));
                masks.emplace_back(1, 2, CV_8UC1, cv::Scalar(c.covering[f] ? 255 : 0));
            }
            // Coverage now differs between neighbouring pixels, so the value checked at column 0
            // must come from that pixel's own mask values.
            masks[0].at<std::uint8_t>(0, 1) = 0;  // the second pixel misses the first frame
            Reports reports;
            const cv::Mat result = VL_combineLegacyFrames(c.kind, frames, masks, reports.sink());
            cv::Mat asDouble;
            // Converting to double lets one comparison serve 8-bit, 16-bit and float results. The
            // 10.5 expected of Average is exact in float, so no tolerance is needed.
            result.convertTo(asDouble, CV_64F);
            EXPECT_DOUBLE_EQ(asDouble.at<double>(0, 0), c.expected) << c.name << " type " << type;
            // Average keeps fractions and so returns float, while Median and Sigma stay at the
            // input depth. That is why the median of 10 and 11 is 10, not 10.5.
            EXPECT_EQ(result.depth(), c.kind == VL_LegacyCombine::Average ? CV_32F : CV_MAT_DEPTH(type)) << c.name;
            ASSERT_FALSE(reports.all.empty());
            EXPECT_EQ(std::get<1>(reports.all.front()), "Combining Loaded Images");
        }
    }
}

// The three entry points share one signature, so a plain function pointer is enough. The name is
// also the word that opens their result text.
struct Member {
    const char* name;
    bool (*stack)(const std::vector<std::string>&, const std::string&, std::string&, const VL_LegacyStackServices&);
};
// The refusal cases pick a row by index (0 Average, 1 Median, 2 Sigma), so reordering this table
// changes which function they call.
const Member kMembers[] = {{"Average", VL_registeredAverageHomography},
                           {"Median", VL_registeredMedianHomography},
                           {"Sigma", VL_registeredSigmaHomography}};

TEST(LegacyStacks, RefusalsAreOneSentenceEach) {
    // The loader serves named test frames at once; other paths are unreadable.
    std::map<std::string, cv::Mat> files = {
        {"a8", cv::Mat(20, 30, CV_8UC1, cv::Scalar(5))},       {"b8", cv::Mat(20, 30, CV_8UC1, cv::Scalar(5))},
        {"c8", cv::Mat(20, 30, CV_8UC1, cv::Scalar(5))},       {"wide", cv::Mat(20, 31, CV_8UC1, cv::Scalar(5))},
        {"a16", cv::Mat(20, 30, CV_16UC1, cv::Scalar(5))},     {"f32", cv::Mat(20, 30, CV_32FC1, cv::Scalar(5))},
        {"two", cv::Mat(20, 30, CV_8UC2, cv::Scalar::all(5))},
    };
    struct Case {
        int member;
        std::vector<std::string> inputs;
        std::string expected;
    };
    // Inputs in a case agree in everything but the point under test. Two f32 frames match each
    // other, for instance, so the run gets past the mismatch check and reaches the depth check.
    // Sigma's lists hold three names because two would already be refused for their number.
    const Case cases[] = {
        {0, {"a8"}, "Average stack failed: at least two input files are required."},
        {1, {"a8"}, "Median stack failed: at least two input files are required."},
        {2, {"a8", "b8"}, "Sigma stack failed: at least three input files are required."},
        {1, {"a8", "b8", "missing"}, "Median stack failed: could not load input: missing"},
        {0, {"a8", "wide"}, "Average stack failed: input image size/type mismatch: wide"},
        {2, {"a8", "a16", "b8"}, "Sigma stack failed: input image size/type mismatch: a16"},
        {1, {"f32", "f32"}, "Median stack failed: only 8-bit and 16-bit images are currently supported."},
        {2, {"two", "two", "two"}, "Sigma stack failed: only 1, 3 or 4 channel images are currently supported."},
        {0, {"two", "two"}, "Average stack failed: only 1, 3 or 4 channel images are currently supported."},
        // Flat frames have no stars to register.
        {0, {"a8", "b8"}, "Average stack failed: homography failed for input index 2"},
    };
    for (const Case& c : cases) {
        const Member& m = kMembers[c.member];
        Reports reports;
        VL_LegacyStackServices services;
        services.progress = reports.sink();
        // Asking count first keeps operator[] from adding an empty entry for an unknown path; the
        // empty matrix stands for a failed load.
        services.load = [&](const std::string& path) { return files.count(path) ? files[path] : cv::Mat(); };
        // Starting from other text shows that the message replaces what was there and is not
        // appended to it.
        std::string result = "earlier text";
        EXPECT_FALSE(m.stack(c.inputs, "/nonexistent/out.tif", result, services)) << c.expected;
        EXPECT_EQ(result, c.expected);
        // Too few inputs must be refused before the first progress report is sent.
        if (c.expected.find("at least") != std::string::npos) {
            EXPECT_TRUE(reports.all.empty()) << c.expected;
        }
    }
}

// Three frames of one star field seen through shifts; the truth is the
// noise-free field on the reference's grid.
struct ShiftedStack {
    std::vector<std::string> paths;
    cv::Mat truth;
    cv::Mat reference;
};

// All frames share the star positions of seed 21 but take noise seeds 300 to 302, so their noise
// is independent and combining them can reduce it.
ShiftedStack writeShiftedFrames(const TempDir& dir) {
    const auto stars = kit::smallFieldStars(21);
    auto clean = kit::smallField(21);
    clean.noiseSigma = 0.0;
    ShiftedStack stack;
    stack.truth = kit::toMat16(velmora::fixtures::renderField(clean, stars));
    // These move the stars, so each frame maps back by the opposite amount: (7, -4) puts frame 1
    // at 7 px left and 4 px down of the reference.
    const double shifts[3][2] = {{0, 0}, {7.0, -4.0}, {-5.0, 3.0}};
    for (int k = 0; k < 3; ++k) {
        const cv::Mat frame = kit::toMat16(velmora::fixtures::renderField(
            kit::smallField(300 + static_cast<std::uint64_t>(k)), kit::shiftedStars(stars, shifts[k][0], shifts[k][1])));
        if (k == 0) stack.reference = frame;
        stack.paths.push_back(dir.file("light" + std::to_string(k) + ".tif"));
        cv::imwrite(stack.paths.back(), frame);
    }
    return stack;
}

// Root mean square over channel 0 of two equally sized images. Converting to double first matters:
// a 16-bit unsigned subtraction would clip negative differences to 0.
double rmsDifference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat da;
    cv::Mat db;
    a.convertTo(da, CV_64F);
    b.convertTo(db, CV_64F);
    const cv::Mat diff = da - db;
    return std::sqrt(cv::mean(diff.mul(diff))[0]);
}

TEST(LegacyStacks, ShiftedStarFieldsStackOntoOneCanvas) {
    TempDir dir;
    const ShiftedStack input = writeShiftedFrames(dir);
    for (const Member& m : kMembers) {
        Reports reports;
        VL_LegacyStackServices services;
        services.progress = reports.sink();
        const std::string output = dir.file(std::string(m.name) + ".tif");
        std::string result;
        ASSERT_TRUE(m.stack(input.paths, output, result, services)) << m.name << ": " << result;

        // The frames reach 7 px left, 5 px right, 3 px up and 4 px down of the
        // reference (a fitted shift may round the canvas up by one pixel).
        const cv::Mat stacked = cv::imread(output, cv::IMREAD_UNCHANGED);
        // A hard stop, because the pixel reads below take the data as 16-bit single channel.
        ASSERT_EQ(stacked.type(), CV_16UC1) << m.name;
        // Width is 360 + 7 + 5 = 372 and height is 280 + 3 + 4 = 287, each with one pixel of
        // rounding allowed.
        EXPECT_TRUE(stacked.cols == 372 || stacked.cols == 373) << m.name << " " << stacked.cols;
        EXPECT_TRUE(stacked.rows == 287 || stacked.rows == 288) << m.name << " " << stacked.rows;
        EXPECT_NE(result.find("canvas = " + std::to_string(stacked.cols) + " x " + std::to_string(stacked.rows) +
                              "\n"),
                  std::string::npos)
            << result;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; further lines may follow.
        EXPECT_EQ(result.rfind(std::string(m.name) + " stack success.\noutput = " + output + "\ninputs = 3\n", 0), 0u)
            << result;

        // On the reference's grid the stack is closer to the truth than the
        // reference alone (three frames: noise down by about sqrt(3)).
        const cv::Rect inner(12, 12, 336, 256);
        // The inner area leaves out 12 px on each side, more than the largest shift of 7, so all
        // three frames cover it and missing samples cannot skew the comparison.
        const double single = rmsDifference(input.reference(inner), input.truth(inner));
        double stackedError = 1e300;
        // Rounding up may put the reference at column 7 or 8 and row 3 or 4. All four placements
        // are tried and the smallest error is taken as the aligned one.
        for (int ox : {7, 8}) {
            for (int oy : {3, 4}) {
                const cv::Mat onReference = stacked(cv::Rect(ox, oy, 360, 280));
                stackedError = std::min(stackedError, rmsDifference(onReference(inner), input.truth(inner)));
            }
        }
        // Perfect averaging of three frames would give a ratio near 0.58; 0.8 leaves room for
        // resampling and for less efficient combining.
        EXPECT_LT(stackedError, single * 0.8) << m.name << " single " << single << " stacked " << stackedError;
        // The corner no frame covers stays 0.
        EXPECT_EQ(stacked.at<std::uint16_t>(0, 0), 0) << m.name;

        const auto& first = reports.all.front();
        EXPECT_EQ(std::get<0>(first), 35);
        EXPECT_EQ(std::get<1>(first), "Loading Images");
        const auto& last = reports.all.back();
        EXPECT_EQ(std::get<0>(last), 94);
        EXPECT_EQ(std::get<1>(last), "Writing Final Result");
        // Report 0 opens the stage, so the third frame's report sits at index 3. This relies on
        // loading being reported in frame order.
        EXPECT_EQ(std::get<2>(reports.all[3]), "Loading frame 3 of 3.");
        EXPECT_EQ(std::get<0>(reports.all[3]), 40);
    }
}

TEST(LegacyStacks, UnwritableOutputIsAWriteFailure) {
    TempDir dir;
    const ShiftedStack input = writeShiftedFrames(dir);
    // The folder is never created and imwrite does not make folders, so the inputs load and stack
    // normally and the failure comes at the final write.
    const std::string output = dir.file("missing-folder/out.tif");
    std::string result;
    VL_LegacyStackServices services;
    services.progress = [](std::int32_t, const std::string&, const std::string&) {};
    EXPECT_FALSE(VL_registeredMedianHomography(input.paths, output, result, services));
    EXPECT_EQ(result, "Median stack failed: could not write output: " + output);
}

}  // namespace
