#include "images/temp_images.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "images/opencv_loader.h"
#include "jobs/temp_dir.h"
#include "text/text_files.h"
#include "jobs/tiff_bytes.h"

namespace {

std::string le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

std::string be(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

std::string padded(std::string bytes, std::size_t size) {
    bytes.resize(size, '\0');
    return bytes;
}

std::string classicTiff(std::uint64_t offset, std::size_t size) {
    return padded("II" + le(42, 2) + le(offset, 4), size);
}

std::string bigTiff(std::uint64_t offsetSize, std::uint64_t offset, std::size_t size) {
    return padded("II" + le(43, 2) + le(offsetSize, 2) + le(0, 2) + le(offset, 8), size);
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

std::string png(std::uint32_t width, std::uint32_t height, bool withEnd, std::size_t bodyBytes = 0) {
    std::string out = kPngSignature + be(13, 4) + "IHDR" + be(width, 4) + be(height, 4) +
                      std::string("\x08\x02\x00\x00\x00", 5) + be(0, 4);  // depth, colour, ..., crc
    out += std::string(bodyBytes, 'x');
    if (withEnd) out += be(0, 4) + "IEND" + be(0xae426082u, 4);
    return out;
}

struct Readiness {
    const char* name;
    std::string bytes;
    bool ready;
    const char* container;
    const char* reason;
};

}  // namespace

TEST(TemporaryImages, ReadinessOfHeadersBuiltByteByByte) {
    const std::vector<Readiness> cases = {
        {"tiff smaller than header", padded("II", 10), false, "TIFF", "file is smaller than a TIFF header"},
        {"tiff directory count present", classicTiff(98, 100), true, "TIFF", ""},
        {"tiff directory count cut", classicTiff(99, 100), false, "TIFF",
         "first TIFF directory is not fully present yet"},
        {"tiff offset zero", classicTiff(0, 100), false, "TIFF", "first TIFF directory is not fully present yet"},
        {"big-endian tiff", padded("MM" + be(42, 2) + be(8, 4), 64), true, "TIFF", ""},
        {"mixed byte order", padded("IM" + le(42, 2), 64), false, "unknown", "unsupported temporary image signature"},
        {"tiff version 44", padded("II" + le(44, 2) + le(8, 4), 64), false, "TIFF", "unsupported TIFF header version"},
        {"bigtiff ready", bigTiff(8, 198, 200), true, "TIFF", ""},
        {"bigtiff directory cut", bigTiff(8, 199, 200), false, "TIFF",
         "first TIFF directory is not fully present yet"},
        {"bigtiff offset size 4", bigTiff(4, 16, 200), false, "TIFF", "invalid BigTIFF header"},
        {"bigtiff offset near the top", bigTiff(8, 0xffffffffffffffffull, 200), false, "TIFF",
         "first TIFF directory is not fully present yet"},
        {"bigtiff offset wrapping to zero", bigTiff(8, 0xfffffffffffffffeull, 200), false, "TIFF",
         "first TIFF directory is not fully present yet"},
        {"png complete", png(3, 2, true), true, "PNG", ""},
        {"png of 44 bytes", padded(kPngSignature + be(13, 4) + "IHDR" + be(1, 4) + be(1, 4), 44), false, "PNG",
         "file is smaller than a complete PNG container"},
        {"png zero width", png(0, 2, true), false, "PNG", "PNG dimensions are invalid"},
        {"png without IEND", png(3, 2, false, 40), false, "PNG", "PNG IEND chunk is not present yet"},
        {"png broken IHDR", padded(kPngSignature + be(14, 4) + "IHDR", 60), false, "PNG",
         "PNG IHDR chunk is incomplete"},
        {"short signature", "II*", false, "", "image signature is incomplete"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("image.bin");
        writeBytes(path, c.bytes);
        std::string container = "stale";
        std::string reason = "stale";
        EXPECT_EQ(VL_validateTemporaryImage(path, VL_fileSizeOf(path), container, reason), c.ready) << c.name;
        EXPECT_EQ(container, c.container) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
    }

    std::string container = "stale";
    std::string reason;
    EXPECT_FALSE(VL_validateTemporaryImage(dir.file("missing.tif"), 0, container, reason));
    EXPECT_EQ(container, "");
    EXPECT_EQ(reason, "file is not readable yet");

    // A file still growing: the size the caller measured decides.
    writeBytes(dir.file("growing.tif"), classicTiff(98, 100));
    EXPECT_FALSE(VL_validateTiffReadiness(dir.file("growing.tif"), 99, reason));
    EXPECT_EQ(reason, "first TIFF directory is not fully present yet");
}

TEST(TemporaryImages, DescribesTheFileHead) {
    TempDir dir;
    writeBytes(dir.file("a.tif"), classicTiff(8, 40));
    EXPECT_EQ(VL_describeFileHead(dir.file("a.tif")), "49 49 2a 00 08 00 00 00 00 00 00 00 00 00 00 00");
    writeBytes(dir.file("short"), std::string("\xff\x01", 2));
    EXPECT_EQ(VL_describeFileHead(dir.file("short")), "ff 01");
    writeBytes(dir.file("empty"), "");
    EXPECT_EQ(VL_describeFileHead(dir.file("empty")), "");
    EXPECT_EQ(VL_describeFileHead(dir.file("missing")), "unavailable");
}

class ImageLoading : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(VL_ensureOpenCvLoaded(error)) << error;
    }
    static std::vector<unsigned char> encodedPng() {
        cv::Mat image(4, 6, CV_16UC3, cv::Scalar(1000, 2000, 3000));
        std::vector<unsigned char> bytes;
        cv::imencode(".png", image, bytes);
        return bytes;
    }
};

TEST_F(ImageLoading, DecodesFromMemoryOnlyWhatIsThere) {
    TempDir dir;
    writeBytes(dir.file("empty.png"), "");
    EXPECT_TRUE(VL_decodeImageFromFileBytes(dir.file("empty.png"), cv::IMREAD_UNCHANGED).empty());
    EXPECT_TRUE(VL_decodeImageFromFileBytes(dir.file("missing.png"), cv::IMREAD_UNCHANGED).empty());
    writeBytes(dir.file("junk.png"), "not an image at all");
    EXPECT_TRUE(VL_decodeImageFromFileBytes(dir.file("junk.png"), cv::IMREAD_UNCHANGED).empty());

    const auto bytes = encodedPng();
    writeBytes(dir.file("image.png"), std::string(bytes.begin(), bytes.end()));
    const cv::Mat image = VL_decodeImageFromFileBytes(dir.file("image.png"), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(image.cols, 6);
    EXPECT_EQ(image.rows, 4);
    EXPECT_EQ(image.type(), CV_16UC3);
    EXPECT_EQ(image.at<cv::Vec3w>(3, 5), cv::Vec3w(1000, 2000, 3000));
}

TEST_F(ImageLoading, WaitsForAFileThatTheHostIsStillWriting) {
    TempDir dir;
    const std::string path = dir.file("late.png");
    const auto bytes = encodedPng();
    writeBytes(path, std::string(bytes.begin(), bytes.begin() + 20));  // a partial file first
    std::thread host([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        writeBytes(path, std::string(bytes.begin(), bytes.end()));
    });
    const cv::Mat image = VL_loadImageWithRetry(path, cv::IMREAD_UNCHANGED);
    host.join();
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(image.size(), cv::Size(6, 4));

    EXPECT_TRUE(VL_loadImageWithRetryFor(dir.file("never.png"), cv::IMREAD_UNCHANGED, std::chrono::milliseconds(5),
                                         std::chrono::milliseconds(40))
                    .empty());
}

// A file whose container is whole but whose data is damaged, and that no
// writer touches, is given up after the short watch for a writer, not after
// a pause of the retry loop: with a pause of 20 s, an answer within it shows
// that the loader never slept one. Files that cannot be whole yet (cut before
// a PNG's end or a TIFF's directory) are still waited for, as above.
TEST_F(ImageLoading, GivesUpADamagedFileWithoutWaitingOutAPause) {
    TempDir dir;
    TiffLayout layout;
    layout.width = 64;
    layout.height = 48;
    layout.samples = 3;
    layout.bits = 16;
    const std::string whole = tiffBytes(layout);  // its directory first, then the data
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"data cut short", whole.substr(0, 400)},
        {"not an image", "some text that was saved with an image's name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("damaged.tif");
        writeBytes(path, c.bytes);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(VL_loadImageWithRetryFor(path, cv::IMREAD_UNCHANGED, std::chrono::seconds(20),
                                             std::chrono::seconds(20))
                        .empty());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(VL_readTextFile(path), c.bytes);
    }
}
