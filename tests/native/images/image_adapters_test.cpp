/*
 * Checks the conversions between OpenCV matrices and the engine's float image record, along with
 * the pixel and file helpers. The matrices hold integer samples in BGR order and the record holds
 * RGB floats, nominally 0 to 1, so scaling, channel swap, clamping and rounding are tested both
 * ways. Large frames are compared with a single OpenCV pass over the whole matrix. The other tests
 * fix what happens on failure: a refused input leaves the record as it was, and the error text
 * gives the reason.
 */
#include "images/image_adapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "startrail/slices.h"
#include "jobs/temp_dir.h"

using velmora::imaging::ImageBuffer;

TEST(ImageAdapters, RoundTripsBothDepthsAndSwapsChannelOrder) {
    cv::Mat gray16(2, 3, CV_16UC1, cv::Scalar(65535));
    // Row 1, column 2 of a matrix 3 wide is sample 1 * 3 + 2 = 5 of the record, the one black
    // sample checked below.
    gray16.at<std::uint16_t>(1, 2) = 0;
    ImageBuffer image;
    std::string error;
    ASSERT_TRUE(VL_matToEngineImage(gray16, image, error)) << error;
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(image.height, 2u);
    EXPECT_EQ(image.channels, 1u);
    EXPECT_FLOAT_EQ(image.pixels[0], 1.0f);
    EXPECT_FLOAT_EQ(image.pixels[5], 0.0f);
    EXPECT_EQ(VL_engineImageToMat(image, CV_16U).at<std::uint16_t>(0, 0), 65535);
    // The requested depth sets the scale, not the depth the image came from: 1.0 becomes 255 here
    // and 65535 above.
    const cv::Mat as8 = VL_engineImageToMat(image, CV_8U);
    EXPECT_EQ(as8.type(), CV_8UC1);
    EXPECT_EQ(as8.at<std::uint8_t>(0, 0), 255);

    // A view into a larger matrix is not continuous; the adapter must still read rows correctly.
    cv::Mat big(4, 4, CV_8UC3, cv::Scalar(0, 0, 0));
    big.at<cv::Vec3b>(1, 1) = cv::Vec3b(10, 20, 30);
    // The view starts at the coloured pixel. Its rows hold 6 bytes but lie 12 bytes apart, so a
    // reader that assumed packed rows would take the second row from the wrong place.
    const cv::Mat view = big(cv::Rect(1, 1, 2, 2));
    ASSERT_FALSE(view.isContinuous());
    ASSERT_TRUE(VL_matToEngineImage(view, image, error)) << error;
    EXPECT_EQ(image.width, 2u);
    // BGR 10, 20, 30 must arrive as RGB 30, 20, 10, each divided by 255.
    EXPECT_FLOAT_EQ(image.pixels[0], 30.0f / 255.0f);
    EXPECT_FLOAT_EQ(image.pixels[1], 20.0f / 255.0f);
    EXPECT_FLOAT_EQ(image.pixels[2], 10.0f / 255.0f);
    const cv::Mat back = VL_engineImageToMat(image, CV_8U);
    EXPECT_EQ(back.type(), CV_8UC3);
    EXPECT_EQ(back.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
}

TEST(ImageAdapters, ClampsOutOfRangeSamplesOnTheWayBack) {
    // A sample of 0.5 gives 127.5 in 8 bits and 32767.5 in 16 bits, expected as 128 and 32768. NaN
    // must come out as 0.
    const struct {
        float sample;
        int depth;
        double expected;
    } cases[] = {
        {1.7f, CV_8U, 255.0},   {-0.2f, CV_8U, 0.0},     {std::numeric_limits<float>::quiet_NaN(), CV_8U, 0.0},
        {0.5f, CV_8U, 128.0},   {1.7f, CV_16U, 65535.0}, {-0.2f, CV_16U, 0.0},
        {0.5f, CV_16U, 32768.0}, {0.5f, CV_32S, 128.0},  // any other integer code gives 8 bits
    };
    for (const auto& c : cases) {
        ImageBuffer image;
        image.width = 1;
        image.height = 1;
        image.channels = 1;
        image.pixels = {c.sample};
        const cv::Mat mat = VL_engineImageToMat(image, c.depth);
        // A pixel outside the matrix reads as 0, so an empty result could pass the cases that
        // expect 0.
        ASSERT_FALSE(mat.empty());
        EXPECT_EQ(VL_getPixelChannel(mat, 0, 0, 0), c.expected) << c.sample << " depth " << c.depth;
    }
    // The float form keeps every finite sample as it is.
    ImageBuffer image;
    image.width = 4;
    image.height = 1;
    image.channels = 1;
    image.pixels = {1.7f, -0.2f, 0.123456789f, std::numeric_limits<float>::quiet_NaN()};
    const cv::Mat asFloat = VL_engineImageToMat(image, CV_32F);
    ASSERT_EQ(asFloat.type(), CV_32FC1);
    // Compared exactly, as the float form must neither clamp nor round. NaN is the one sample here
    // that changes, to 0.
    EXPECT_EQ(asFloat.at<float>(0, 0), 1.7f);
    EXPECT_EQ(asFloat.at<float>(0, 1), -0.2f);
    EXPECT_EQ(asFloat.at<float>(0, 2), 0.123456789f);
    EXPECT_EQ(asFloat.at<float>(0, 3), 0.0f);
}

// Frames of image size convert in bands of rows side by side, on large
// blocks: every sample must come out as one pass over the whole matrix gives
// it, in both directions, on odd widths, both channel orders and both depths.
TEST(ImageAdapters, FrameSizedConversionsEqualOneWholeMatrixPass) {
    for (const int channels : {1, 3}) {
        for (const int depth : {CV_8U, CV_16U}) {
            SCOPED_TRACE(testing::Message() << "channels " << channels << " depth " << depth);
            const double range = depth == CV_16U ? 65535.0 : 255.0;
            cv::Mat mat(1301, 1031, CV_MAKETYPE(depth, channels));
            // The upper bound is exclusive, so the extra 1 lets 255 or 65535 occur.
            cv::randu(mat, cv::Scalar::all(0), cv::Scalar::all(range + 1));
            ImageBuffer image;
            std::string error;
            // A stop that is asked and never answers yes changes no sample.
            std::atomic<int> asked{0};
            // The counter is atomic because the bands may ask from several threads at once. It
            // counts up from 0, so "below 0" is not reached.
            ASSERT_TRUE(VL_matToEngineImage(mat, image, error, [&asked] { return ++asked < 0; })) << error;
            // More than one question shows that the frame was converted in several pieces.
            EXPECT_GT(asked.load(), 1);
            cv::Mat expected;
            // The reference scales first and swaps the channels afterwards, over the whole matrix
            // at once.
            mat.convertTo(expected, CV_MAKETYPE(CV_32F, channels), 1.0 / range);
            if (channels == 3) cv::cvtColor(expected, expected, cv::COLOR_BGR2RGB);
            // total() counts pixels, so it is multiplied by the channels. Equal sizes also keep
            // the memcmp below inside both buffers.
            ASSERT_EQ(image.pixels.size(), expected.total() * static_cast<std::size_t>(channels));
            // Comparing bytes is stricter than comparing floats, where 0 and -0 count as equal.
            EXPECT_EQ(std::memcmp(image.pixels.data(), expected.data, image.pixels.size() * sizeof(float)), 0);

            // The luminance read alone is the engine's luminance of that record,
            // bit for bit, also from a view whose rows are not packed.
            const ImageBuffer wanted = velmora::startrail::makeLuminanceImage(image);
            ImageBuffer luminance;
            ASSERT_TRUE(VL_matToEngineLuminance(mat, luminance, error)) << error;
            EXPECT_EQ(luminance.width, image.width);
            EXPECT_EQ(luminance.height, image.height);
            EXPECT_EQ(luminance.channels, 1u);
            // Vector equality compares every sample with no tolerance.
            EXPECT_EQ(luminance.pixels, wanted.pixels);
            // The view leaves out columns on both sides, so its rows are 1000 pixels long but 1031
            // apart.
            const cv::Mat view = mat(cv::Rect(3, 2, 1000, 1200));
            ImageBuffer viewImage;
            ASSERT_TRUE(VL_matToEngineImage(view, viewImage, error)) << error;
            ASSERT_TRUE(VL_matToEngineLuminance(view, luminance, error)) << error;
            EXPECT_EQ(luminance.pixels, velmora::startrail::makeLuminanceImage(viewImage).pixels);

            // On the way back, with samples outside 0..1 and NaN among them.
            for (std::size_t i = 0; i < image.pixels.size(); i += 997) {
                // The step of 997 leaves remainder 1 when divided by 3, so indexes 0, 997 and 1994
                // take 1.5, -0.25 and NaN in turn. With three channels this also moves the bad
                // samples through all of them.
                image.pixels[i] = i % 3 == 0 ? 1.5f : i % 3 == 1 ? -0.25f : std::numeric_limits<float>::quiet_NaN();
            }
            // A newly created matrix has its rows packed, so the loop below can walk all samples
            // from the pointer to row 0.
            cv::Mat clamped(mat.rows, mat.cols, CV_MAKETYPE(CV_32F, channels));
            for (std::size_t i = 0; i < image.pixels.size(); ++i) {
                const float v = image.pixels[i];
                // NaN needs its own test because std::clamp would return it unchanged: its
                // comparisons are all false.
                clamped.ptr<float>(0)[i] = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
            }
            if (channels == 3) cv::cvtColor(clamped, clamped, cv::COLOR_RGB2BGR);
            cv::Mat back;
            clamped.convertTo(back, CV_MAKETYPE(depth, channels), range);
            const cv::Mat written = VL_engineImageToMat(image, depth);
            // The types must agree before cv::norm can compare the two matrices.
            ASSERT_EQ(written.type(), back.type());
            EXPECT_EQ(cv::norm(written, back, cv::NORM_INF), 0.0);
        }
    }
}

// A yes ends the conversion before its remaining rows, as a job's cancel
// must, and the failure says it was stopped rather than blaming the frame.
TEST(ImageAdapters, AStoppedConversionEndsEarlyAndSaysSo) {
    const cv::Mat mat(4096, 64, CV_16UC3, cv::Scalar::all(1000));
    ImageBuffer image;
    std::string error;
    std::atomic<int> asked{0};
    // The first question is answered no and the later ones yes, so the stop arrives after work has
    // begun. A conversion that ignored the answers would ask for all 4096 / 64 = 64 pieces.
    EXPECT_FALSE(VL_matToEngineImage(mat, image, error, [&asked] { return ++asked > 1; }));
    EXPECT_EQ(error, "stopped");
    // 64 pieces of 64 rows: each worker asks once more after the first yes at most.
    EXPECT_LT(asked.load(), 64);
}

TEST(ImageAdapters, RefusesWhatTheEnginesCannotTake) {
    const struct {
        cv::Mat mat;
        const char* error;
    } cases[] = {
        {cv::Mat(), "empty input image"},
        {cv::Mat(2, 2, CV_32FC1, cv::Scalar(0.5)), "shared StackingEngine supports 8-bit or 16-bit adapter inputs"},
        {cv::Mat(2, 2, CV_8UC4), "shared StackingEngine adapter currently supports 1 or 3 channels"},
        {cv::Mat(2, 2, CV_8UC2), "shared StackingEngine adapter currently supports 1 or 3 channels"},
    };
    for (const auto& c : cases) {
        ImageBuffer image;
        // The odd width and the single sample act as markers that show whether a refused call
        // wrote to the record.
        image.width = 7;
        image.pixels = {0.25f};
        std::string error;
        EXPECT_FALSE(VL_matToEngineImage(c.mat, image, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(image.width, 7u) << "a refusal leaves the record untouched";
        EXPECT_EQ(image.pixels.size(), 1u);
        // Cleared so that the second check cannot pass on the text left by the first call.
        error.clear();
        EXPECT_FALSE(VL_matToEngineLuminance(c.mat, image, error));
        EXPECT_EQ(error, c.error) << "the luminance alone is refused alike";
        EXPECT_EQ(image.width, 7u);
        EXPECT_EQ(image.pixels.size(), 1u);
    }
    ImageBuffer invalid;  // no samples
    EXPECT_TRUE(VL_engineImageToMat(invalid, CV_8U).empty());
    ImageBuffer tooWide;  // valid geometry, but no matrix can hold 2^31 columns
    // cv::Mat counts columns in an int, whose largest value is 2^31 - 1, so this is the first
    // width that does not fit.
    tooWide.width = std::uint64_t{1} << 31;
    tooWide.height = 1;
    tooWide.channels = 1;
    EXPECT_TRUE(VL_engineImageToMat(tooWide, CV_8U).empty());
}

TEST(ImageAdapters, PixelAccessSaturatesAndRounds) {
    cv::Mat eight(2, 2, CV_8UC3, cv::Scalar(0, 0, 0));
    // Halves go up: 254.5 is stored as 255, where rounding to the even neighbour would give 254.
    // Values out of range stop at 0 or 255, and NaN is stored as 0.
    const struct {
        double value;
        double stored;
    } cases[] = {{254.5, 255}, {254.49, 254}, {300.0, 255}, {-4.0, 0}, {std::nan(""), 0}};
    for (const auto& c : cases) {
        VL_setPixelChannelSaturated(eight, 1, 1, 2, c.value);
        EXPECT_EQ(VL_getPixelChannel(eight, 1, 1, 2), c.stored) << c.value;
        // Reading the element directly as well means that a shared indexing mistake in the two
        // helpers cannot cancel itself out.
        EXPECT_EQ(eight.at<cv::Vec3b>(1, 1)[2], static_cast<std::uint8_t>(c.stored));
    }
    cv::Mat sixteen(1, 2, CV_16UC1, cv::Scalar(0));
    // The matrix has one row and two columns, so this call also shows that the row comes before
    // the column.
    VL_setPixelChannelSaturated(sixteen, 0, 1, 3, 70000.0);  // channel ignored for gray
    EXPECT_EQ(sixteen.at<std::uint16_t>(0, 1), 65535);
    EXPECT_EQ(VL_getPixelChannel(sixteen, 0, 1, 2), 65535.0);

    cv::Mat floats(1, 1, CV_32FC1, cv::Scalar(0.75));
    VL_setPixelChannelSaturated(floats, 0, 0, 0, 1.0);
    EXPECT_EQ(floats.at<float>(0, 0), 0.75f) << "other depths are left alone";
    // Reading an unsupported depth gives 0 and not the stored 0.75; the two-channel matrix below
    // is treated alike.
    EXPECT_EQ(VL_getPixelChannel(floats, 0, 0, 0), 0.0);
    EXPECT_EQ(VL_getPixelChannel(cv::Mat(1, 1, CV_8UC2, cv::Scalar(9, 9)), 0, 0, 0), 0.0);
    // Rows run from 0 to 1 here, so row 2 is the first one outside.
    EXPECT_EQ(VL_getPixelChannel(eight, 2, 0, 0), 0.0) << "outside the matrix";
    VL_setPixelChannelSaturated(eight, 0, -1, 0, 7.0);  // no write, no crash
}

TEST(ImageAdapters, ImageWriterTurnsEveryFailureIntoText) {
    TempDir dir;
    const cv::Mat image(4, 4, CV_16UC1, cv::Scalar(1000));
    std::string error;
    EXPECT_TRUE(VL_writeImageFile(dir.file("out.tif"), image, error)) << error;
    // IMREAD_UNCHANGED keeps the 16-bit samples; the default mode would reduce them to 8 bits and
    // 1000 could not come back.
    EXPECT_EQ(cv::imread(dir.file("out.tif"), cv::IMREAD_UNCHANGED).at<std::uint16_t>(0, 0), 1000);

    // The cases cover the extension, the folder, the image and the path, and each must be told
    // apart by its own wording.
    const struct {
        std::string path;
        cv::Mat image;
        const char* fragment;
    } cases[] = {
        {dir.file("out.unknownext"), image, "file type is not supported"},
        {dir.file("missing/out.tif"), image, "folder does not exist"},
        {dir.file("empty.tif"), cv::Mat(), "image is empty"},
        {"", image, "no output path"},
    };
    for (const auto& c : cases) {
        error.clear();
        EXPECT_FALSE(VL_writeImageFile(c.path, c.image, error)) << c.path;
        EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
        // Searching backwards from position 0 can match at the very start only, so this tests for
        // the common prefix of the message.
        EXPECT_EQ(error.rfind("Failed to write output image", 0), 0u) << error;
    }
}
