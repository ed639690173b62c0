#include "images/tiff_bands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "images/opencv_loader.h"
#include "jobs/tiff_bytes.h"

class TiffBands : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(VL_ensureOpenCvLoaded(error)) << error;
    }
};

namespace {

std::vector<unsigned char> encoded(const cv::Mat& image, const std::vector<int>& params) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(cv::imencode(".tif", image, bytes, params));
    return bytes;
}

std::vector<unsigned char> asBytes(const std::string& text) { return {text.begin(), text.end()}; }

cv::Mat noise(int rows, int cols, int type) {
    cv::Mat image(rows, cols, type);
    cv::RNG rng(7);
    rng.fill(image, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
    return image;
}

// What VL_readImageFile hands the bands: a matrix of its own allocator, empty.
VL_TiffBands decodeInBands(const std::vector<unsigned char>& bytes, cv::Mat& image, std::size_t bandBytes,
                           const std::function<bool()>& stop = {}, int flags = cv::IMREAD_UNCHANGED) {
    return VL_decodeTiffInBands(bytes.data(), bytes.size(), flags, image, stop, bandBytes);
}

}  // namespace

// Band by band, the image is the one the decoder gives for the whole file, for
// each codec and layout the jobs meet: OpenCV's own strips (8 KiB of rows), a
// directory before the data, one strip for the whole image (raw rows are cut
// anywhere) and strips that a band's rows straddle.
TEST_F(TiffBands, DecodeAsTheWholeFileDoes) {
    TiffLayout oneStrip;
    oneStrip.width = 301;
    oneStrip.height = 97;
    oneStrip.samples = 3;
    oneStrip.bits = 16;
    TiffLayout sevenRows = oneStrip;
    sevenRows.rowsPerStrip = 7;
    TiffLayout gray = sevenRows;
    gray.samples = 1;
    gray.bits = 8;
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        std::size_t bandBytes;
    };
    const Case cases[] = {
        {"16-bit RGB, LZW", encoded(noise(120, 333, CV_16UC3), {}), 9000},
        {"8-bit gray, uncompressed", encoded(noise(150, 257, CV_8UC1), {cv::IMWRITE_TIFF_COMPRESSION, 1}), 3000},
        {"16-bit gray, deflate", encoded(noise(90, 211, CV_16UC1), {cv::IMWRITE_TIFF_COMPRESSION, 8}), 5000},
        {"8-bit RGBA, PackBits", encoded(noise(80, 190, CV_8UC4), {cv::IMWRITE_TIFF_COMPRESSION, 32773}), 4000},
        {"16-bit RGB, one raw strip", asBytes(tiffBytes(oneStrip)), 5000},
        {"16-bit RGB, raw strips of 7 rows", asBytes(tiffBytes(sevenRows)), 5000},
        {"8-bit gray, raw strips of 7 rows, one row a band", asBytes(tiffBytes(gray)), 301},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat whole = cv::imdecode(c.bytes, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(whole.empty());
        cv::Mat banded;
        ASSERT_EQ(decodeInBands(c.bytes, banded, c.bandBytes), VL_TiffBands::kDecoded);
        ASSERT_EQ(banded.size(), whole.size());
        ASSERT_EQ(banded.type(), whole.type());
        EXPECT_EQ(cv::norm(banded, whole, cv::NORM_INF), 0.0);
    }
}

// The stop is asked before every band, and the first yes ends the decode
// with nothing.
TEST_F(TiffBands, StopsBetweenBands) {
    const std::vector<unsigned char> bytes = encoded(noise(100, 100, CV_16UC3), {cv::IMWRITE_TIFF_COMPRESSION, 1});
    int asked = 0;
    cv::Mat image;
    EXPECT_EQ(decodeInBands(bytes, image, 6000, [&] { return ++asked == 3; }), VL_TiffBands::kStopped);
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(image.empty());

    asked = 0;
    EXPECT_EQ(decodeInBands(bytes, image, 6000, [&] { return ++asked > 1000; }), VL_TiffBands::kDecoded);
    EXPECT_EQ(asked, 10);  // 100 rows of 600 bytes, 10 rows a band
}

// Layouts the bands do not take, and strips the file does not hold, are left
// to the decoder whole.
TEST_F(TiffBands, LeavesOtherLayoutsToTheDecoder) {
    TiffLayout tiled;
    tiled.width = 128;
    tiled.height = 128;
    tiled.tileWidth = 16;
    tiled.tileHeight = 16;
    TiffLayout planar;
    planar.width = 200;
    planar.height = 100;
    planar.samples = 3;
    planar.planar = true;
    planar.rowsPerStrip = 10;
    TiffLayout cut;
    cut.width = 200;
    cut.height = 100;
    cut.rowsPerStrip = 10;
    const std::vector<unsigned char> small = encoded(noise(40, 40, CV_8UC1), {cv::IMWRITE_TIFF_COMPRESSION, 1});
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        int flags;
        VL_TiffBands answer;
    };
    const Case cases[] = {
        {"tiles", asBytes(tiffBytes(tiled)), cv::IMREAD_UNCHANGED, VL_TiffBands::kNotBanded},
        {"planar", asBytes(tiffBytes(planar)), cv::IMREAD_UNCHANGED, VL_TiffBands::kNotBanded},
        {"float", encoded(cv::Mat(100, 100, CV_32FC1, cv::Scalar(0.5)), {}), cv::IMREAD_UNCHANGED,
         VL_TiffBands::kNotBanded},
        {"smaller than two bands", small, cv::IMREAD_UNCHANGED, VL_TiffBands::kNotBanded},
        {"converted on reading", encoded(noise(100, 100, CV_16UC3), {}), cv::IMREAD_GRAYSCALE,
         VL_TiffBands::kNotBanded},
        {"not a TIFF", {'P', '5', ' ', '1', ' ', '1', ' ', '2', '5', '5', '\n', 0}, cv::IMREAD_UNCHANGED,
         VL_TiffBands::kNotBanded},
        {"strips beyond the end of the file", asBytes(tiffBytes(cut).substr(0, 12000)), cv::IMREAD_UNCHANGED,
         VL_TiffBands::kNotBanded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat image;
        EXPECT_EQ(decodeInBands(c.bytes, image, 2000, {}, c.flags), c.answer);
        EXPECT_TRUE(image.empty());
    }
}

// Where the image data ends: past the end of a file cut short, at its end
// when whole; unknown when the directory does not list the strips.
TEST_F(TiffBands, TellsWhereTheImageDataEnds) {
    TiffLayout layout;
    layout.width = 64;
    layout.height = 48;
    layout.samples = 3;
    layout.bits = 16;
    layout.rowsPerStrip = 5;
    const std::string whole = tiffBytes(layout);
    const auto end = [](const std::string& bytes) {
        return VL_tiffDataEnd(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    EXPECT_EQ(end(whole), whole.size());
    const std::string cut = whole.substr(0, 400);
    ASSERT_TRUE(end(cut).has_value());
    EXPECT_EQ(*end(cut), whole.size());
    EXPECT_FALSE(end(whole.substr(0, 60)).has_value());  // the directory itself cut short
    EXPECT_FALSE(end("II*\0\0\0\0\0").has_value());
    const std::vector<unsigned char> written = encoded(noise(30, 30, CV_8UC3), {});
    const auto writtenEnd = VL_tiffDataEnd(written.data(), written.size());
    ASSERT_TRUE(writtenEnd.has_value());
    EXPECT_LE(*writtenEnd, written.size());  // OpenCV's writer puts its directory after the data
}
