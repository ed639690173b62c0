#include "images/temp_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "images/image_integrity.h"
#include "images/memory_budget.h"
#include "images/opencv_loader.h"
#include "jobs/temp_dir.h"
#include "text/text_files.h"
#include "jobs/tiff_bytes.h"
#include "os.h"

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

// Built into a fresh string: GCC 12 misreads a move out of a resized by-value
// parameter as an out-of-bounds copy (-Warray-bounds).
std::string padded(const std::string& bytes, std::size_t size) {
    std::string out(size, '\0');
    out.replace(0, std::min(bytes.size(), size), bytes, 0, std::min(bytes.size(), size));
    return out;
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

namespace {

// The file with the first directory entry of `tag` rewritten (the builder's
// directory sits at 8, little-endian).
std::string withEntry(std::string bytes, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                      std::uint32_t value) {
    const std::size_t entries = static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t at = 10 + e * 12;
        if ((static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8) != tag) continue;
        bytes.replace(at + 2, 10, le(type, 2) + le(count, 4) + le(value, 4));
        break;
    }
    return bytes;
}

std::string readWhole(const std::string& path) { return VL_readTextFile(path); }

}  // namespace

// Every reader of a TIFF takes its directory from one parser: a tag listed
// twice, or typed or counted so that readers could differ, refuses the file
// naming it before anything is decoded; BYTE-typed counts, which the decoder
// takes, read the same in the size check as in the decode; values outside
// the file leave it undecodable with a reason. No input changes.
TEST_F(ImageLoading, ReadsATiffDirectoryOneWayForEverySizeCheckAndDecode) {
    TempDir dir;
    TiffLayout tall;  // a 8192 x 100000 16-bit RGB deflate strip in a few bytes
    tall.width = 8192;
    tall.height = 100000;
    tall.samples = 3;
    tall.bits = 16;
    tall.compression = 8;
    tall.sharedBlock = true;
    TiffLayout twiceLong = tall;
    twiceLong.extra = {{257, 4, 1, 16}};
    TiffLayout planar;
    planar.width = 64;
    planar.height = 16;
    planar.samples = 3;
    planar.planar = true;
    planar.extra = {{284, 3, 1, 1}};
    TiffLayout small;
    small.width = 64;
    small.height = 16;
    small.samples = 3;
    small.bits = 16;
    TiffLayout floatPredictor = small;
    floatPredictor.extra = {{317, 11, 1, 0}};
    const std::string refused = " is refused: in its TIFF directory ";
    const std::string readers = ", so readers could take it for images of different sizes or layouts.";
    struct Case {
        const char* name;
        std::string bytes;
        std::string refusal;  // after the path; empty when the file is not refused
    };
    const Case cases[] = {
        {"ImageLength twice", tiffBytes(twiceLong), refused + "ImageLength (257) is listed twice" + readers},
        {"PlanarConfiguration twice", tiffBytes(planar),
         refused + "PlanarConfiguration (284) is listed twice" + readers},
        {"a float Predictor", tiffBytes(floatPredictor),
         refused + "Predictor (317) is of type 11, not an unsigned integer" + readers},
        {"two SamplesPerPixel values", withEntry(tiffBytes(small), 277, 3, 2, 0x00030003u),
         refused + "SamplesPerPixel (277) holds 2 values" + readers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("layout.tif");
        writeBytes(path, c.bytes);
        cv::Mat image;
        try {
            (void)VL_readImageFile(path, cv::IMREAD_UNCHANGED, image);
            ADD_FAILURE() << "read as " << image.cols << " x " << image.rows;
        } catch (const VL_ImageRefused& refusal) {
            EXPECT_EQ(refusal.what(), "The image " + path + c.refusal);
        }
        EXPECT_TRUE(image.empty());
        VL_ImageHeader header;
        EXPECT_NE(VL_checkImageBytes(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), header),
                  VL_ImageIntegrity::kSound);
        EXPECT_EQ(readWhole(path), c.bytes);
    }

    // BYTE-typed SamplesPerPixel and BitsPerSample: the check, the frame check and the decode agree.
    TiffLayout byteTyped = small;
    byteTyped.countsType = 1;
    const std::string bytes = tiffBytes(byteTyped);
    const std::string path = dir.file("byte.tif");
    writeBytes(path, bytes);
    VL_ImageHeader header;
    EXPECT_EQ(VL_checkImageBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), header),
              VL_ImageIntegrity::kSound);
    EXPECT_EQ(VL_describeImageKind(header), "16-bit RGB");
    cv::Mat image;
    ASSERT_EQ(VL_readImageFile(path, cv::IMREAD_UNCHANGED, image), VL_ImageRead::kDecoded);
    EXPECT_EQ(image.type(), CV_16UC3);
    EXPECT_EQ(image.size(), cv::Size(64, 16));
    EXPECT_EQ(readWhole(path), bytes);

    // BitsPerSample's values lie outside the file: nothing decoded, and the reason says where.
    const std::string outside = withEntry(tiffBytes(small), 258, 3, 1793, 0x7fff0000u);
    writeBytes(path, outside);
    EXPECT_EQ(VL_readImageFile(path, cv::IMREAD_UNCHANGED, image), VL_ImageRead::kUndecodable);
    EXPECT_EQ(VL_unreadableImageReason(path), "in its TIFF directory BitsPerSample (258) points outside the file");
    EXPECT_EQ(VL_checkImageBytes(reinterpret_cast<const unsigned char*>(outside.data()), outside.size(), header),
              VL_ImageIntegrity::kDamaged);
    EXPECT_EQ(readWhole(path), outside);
}

namespace {

// The memory the probe reports available beyond the live caches' reserve.
std::atomic<std::uint64_t> probedBudget{0};

std::optional<std::uint64_t> probedMemory() { return probedBudget.load() + VL_kLiveCacheMemoryReserve; }

class ProbedBudget {
public:
    explicit ProbedBudget(std::uint64_t bytes) {
        probedBudget = bytes;
        VL_setAvailableMemoryProbe(probedMemory);
    }
    ~ProbedBudget() { VL_setAvailableMemoryProbe(nullptr); }
};

long long peakResidentKiB() {
#if defined(__linux__)
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    }
#endif
    return 0;
}

void restartPeakResident() {
#if defined(__linux__)
    std::ofstream("/proc/self/clear_refs") << "5";
#endif
}

std::string encoded(const cv::Mat& image, const char* extension, const std::vector<int>& params = {}) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(cv::imencode(extension, image, bytes, params));
    return {bytes.begin(), bytes.end()};
}

// The bytes with the big-endian 16-bit sides of the first frame header `marker` set.
std::string jpegSides(std::string bytes, unsigned char marker, std::uint32_t width, std::uint32_t height) {
    const std::size_t at = bytes.find(std::string("\xff") + static_cast<char>(marker));
    bytes.replace(at + 5, 4, be(height, 2) + be(width, 2));
    return bytes;
}

cv::Mat noise(int width, int height, int type) {
    cv::Mat image(height, width, type);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
    return image;
}

}  // namespace

// Small files of each format whose headers claim far more image than their
// bytes could unpack to: refused from the header, with memory to spare, in
// a sentence naming the file, and without anything near the decoded size
// being allocated.
TEST_F(ImageLoading, RefusesFilesClaimingMoreImageThanTheirBytesCanHold) {
    const ProbedBudget budget(std::uint64_t{64} << 30);
    TempDir dir;
    TiffLayout tiles;
    tiles.width = 32768;
    tiles.height = 32768;
    tiles.tileWidth = 256;
    tiles.tileHeight = 256;
    tiles.sharedBlock = true;
    std::string pngBomb = encoded(cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)), ".png");
    pngBomb.replace(16, 8, be(32768, 4) + be(32768, 4));
    struct Case {
        const char* file;
        std::string bytes;
        const char* declared;
        const char* ratio = ": more than 4096 decoded bytes for each byte of the file";
    };
    // As much as a deflate stream of zeros packs a gigabyte into: beyond what a picture that large packs to.
    const std::string honestZeros = pngBomb + std::string(std::size_t{1} << 20, '\0');
    const Case cases[] = {
        {"progressive.jpg",
         jpegSides(encoded(noise(64, 64, CV_8UC3), ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 0xC2, 32000, 32000),
         "32000 x 32000 8-bit RGB image, 2.86 GiB"},
        {"zeros.png", pngBomb, "32768 x 32768 8-bit gray image, 1.00 GiB"},
        {"tiles.tif", tiffBytes(tiles), "32768 x 32768 8-bit gray image, 1.00 GiB"},
        {"header.bmp",
         "BM" + std::string(12, '\0') + le(40, 4) + le(30000, 4) + le(30000, 4) + le(1, 2) + le(24, 2) +
             std::string(24, '\0'),
         "30000 x 30000 8-bit RGB image, 2.51 GiB"},
        {"header.pgm", "P5 30000 30000 255\n" + std::string(64, '\0'), "30000 x 30000 8-bit gray image, 858.31 MiB"},
        {"megabyte.png", honestZeros, "32768 x 32768 8-bit gray image, 1.00 GiB",
         ": more than 256 decoded bytes for each byte of the file, which no picture of more than 512.00 MiB packs "
         "into."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.file(c.file);
        writeBytes(path, c.bytes);
        restartPeakResident();
        const long long before = peakResidentKiB();
        cv::Mat image;
        try {
            (void)VL_readImageFile(path, cv::IMREAD_UNCHANGED, image);
            ADD_FAILURE() << "decoded to " << image.cols << " x " << image.rows;
        } catch (const VL_ImageRefused& refused) {
            const std::string prefix = "The image " + path + " is refused: its header declares a " + c.declared +
                                       " once decoded, from a file of ";
            EXPECT_EQ(std::string(refused.what()).rfind(prefix, 0), 0u) << refused.what();
            EXPECT_NE(std::string(refused.what()).find(c.ratio), std::string::npos) << refused.what();
        }
        EXPECT_LT(peakResidentKiB() - before, 64 << 10) << "KiB";
        EXPECT_EQ(readWhole(path), c.bytes);
    }
}

// Where the tighter figure for huge images falls, from headers alone: the
// decoded bytes and a progressive JPEG's coefficients against the file's
// size; an image of up to 512 MiB keeps the looser figure.
TEST_F(ImageLoading, HugeImagesAreHeldToTheirPicturesRatioWithTheDecodersBuffers) {
    std::string png = encoded(cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)), ".png");
    png.replace(16, 8, be(32768, 4) + be(32768, 4));  // 1 GiB
    std::string small = png;
    small.replace(16, 8, be(8192, 4) + be(8192, 4));  // 64 MiB
    const std::string jpeg =
        jpegSides(encoded(noise(64, 64, CV_8UC1), ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 0xC2, 32000, 32000);
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    struct Case {
        const char* name;
        const std::string& bytes;
        std::uint64_t fileBytes;
        const char* refusal;  // the end of the sentence, or null when accepted
    };
    const Case cases[] = {
        {"1 GiB from 1 MiB", png, kMiB, "from a file of 1.00 MiB: more than 256 decoded bytes"},
        {"1 GiB from 8 MiB", png, 8 * kMiB, nullptr},
        {"64 MiB from 32 KiB", small, 32 << 10, nullptr},
        // 976.56 MiB decoded is 162 to one; with its 1.91 GiB of coefficients, 488.
        {"progressive from 6 MiB", jpeg, 6 * kMiB,
         "976.56 MiB once decoded (2.86 GiB with the decoder's own buffers), from a file of 6.00 MiB: more than 256"},
        {"progressive from 16 MiB", jpeg, 16 * kMiB, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VL_ImageHeader header =
            VL_readImageHeader(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
        ASSERT_GT(header.width, 0u);
        try {
            VL_checkCompressionRatio("picture", header, c.fileBytes);
            EXPECT_EQ(c.refusal, nullptr) << "accepted";
        } catch (const VL_ImageRefused& refused) {
            ASSERT_NE(c.refusal, nullptr) << refused.what();
            EXPECT_NE(std::string(refused.what()).find(c.refusal), std::string::npos) << refused.what();
        }
    }
}

// A PNM header is sized as the decoder reads it: the byte that ends a number
// goes with it (a '#' right after a number is no comment) and a comment may
// end at a carriage return. Sizing it otherwise let a small file decode to
// an image its check never saw.
TEST_F(ImageLoading, SizesAPnmHeaderAsTheDecoderReadsIt) {
    if (!cv::haveImageWriter(".pgm")) GTEST_SKIP() << "this OpenCV decodes no PNM";
    const std::string cases[] = {
        "P5 5# 9\n255\n" + std::string(45, '\1'),
        "P4\n#c\r7 3\n" + std::string(3, '\1'),
        "P6\n# x\n4 2\n65535\n" + std::string(48, '\1'),
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 12));
        const VL_ImageHeader header =
            VL_readImageHeader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        const cv::Mat image = cv::imdecode(
            cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data())), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(header.width, static_cast<std::uint64_t>(image.cols));
        EXPECT_EQ(header.height, static_cast<std::uint64_t>(image.rows));
        EXPECT_EQ(header.bytesPerSample, image.elemSize1());
    }
}

// A decode reserves the image, the decoder's own buffers (a whole-image
// strip, a progressive JPEG's coefficients) and the job's float copies from
// one process-wide reservation: one that could never fit is refused naming
// the file and the bytes, though the image alone would fit.
TEST_F(ImageLoading, CountsTheDecodersOwnBuffersInTheMemoryADecodeReserves) {
    const ProbedBudget budget(std::uint64_t{20} << 20);
    TempDir dir;
    TiffLayout strip;  // 16 MiB decoded
    strip.width = 4096;
    strip.height = 4096;
    TiffLayout strips = strip;
    strips.rowsPerStrip = 64;
    const cv::Mat sky = noise(2048, 2048, CV_8UC3);  // 12 MiB decoded, 24 MiB of coefficients
    struct Case {
        const char* file;
        std::string bytes;
        std::string peak;  // empty: decoded
    };
    const Case cases[] = {
        {"one-strip.tif", tiffBytes(strip), "32.00 MiB"},
        {"strips.tif", tiffBytes(strips), ""},
        {"progressive.jpg", encoded(sky, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), "36.00 MiB"},
        {"baseline.jpg", encoded(sky, ".jpg"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.file(c.file);
        writeBytes(path, c.bytes);
        cv::Mat image;
        try {
            EXPECT_EQ(VL_readImageFile(path, cv::IMREAD_UNCHANGED, image), VL_ImageRead::kDecoded);
            EXPECT_TRUE(c.peak.empty()) << "decoded";
        } catch (const VL_ImageRefused& refused) {
            EXPECT_EQ(refused.what(), "The image " + path + " is refused: decoding it takes " + c.peak +
                                          " (the image, the decoder's own buffers and the 0 32-bit float working "
                                          "copies the job keeps of it), more than the 20.00 MiB of memory available "
                                          "for it.");
        }
        EXPECT_EQ(VL_reservedDecodeMemory(), 0u);
        EXPECT_EQ(readWhole(path), c.bytes);
    }
}

// Loads side by side share the reservation: never more reserved at once
// than the budget, each load waits for its turn (and hears a stop while it
// waits), and all of them decode.
TEST_F(ImageLoading, LoadsSideBySideWaitForTheirShareOfOneReservation) {
    const std::uint64_t budgetBytes = std::uint64_t{40} << 20;
    const ProbedBudget budget(budgetBytes);
    TempDir dir;
    TiffLayout layout;  // 16 MiB and a strip's buffer each: two fit at once, not three
    layout.width = 4096;
    layout.height = 4096;
    layout.rowsPerStrip = 64;
    const std::string path = dir.file("light.tif");
    const std::string bytes = tiffBytes(layout);
    writeBytes(path, bytes);

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> most{0};
    std::thread watcher([&] {
        while (!done) {
            most = std::max(most.load(), VL_reservedDecodeMemory());
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> loads;
    std::atomic<int> decoded{0};
    for (int i = 0; i < 6; ++i) {
        loads.emplace_back([&] {
            cv::Mat image;
            if (VL_readImageFile(path, cv::IMREAD_UNCHANGED, image) == VL_ImageRead::kDecoded &&
                image.size() == cv::Size(4096, 4096)) {
                ++decoded;
            }
        });
    }
    for (std::thread& load : loads) load.join();
    done = true;
    watcher.join();
    EXPECT_EQ(decoded, 6);
    EXPECT_GT(most.load(), 0u);
    EXPECT_LE(most.load(), budgetBytes);

    // The whole budget held elsewhere: the load waits, hears its stop, and
    // decodes once the memory is returned.
    ASSERT_EQ(VL_reserveDecodeMemory(budgetBytes, {}), VL_DecodeShare::kGranted);
    std::atomic<bool> stop{false};
    std::atomic<int> answer{-1};
    std::thread waiting([&] {
        const VL_ImageReadStop scope([&] { return stop.load(); });
        cv::Mat image;
        answer = static_cast<int>(VL_readImageFile(path, cv::IMREAD_UNCHANGED, image));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(answer, -1);  // still waiting for its share
    stop = true;
    waiting.join();
    EXPECT_EQ(answer, static_cast<int>(VL_ImageRead::kStopped));
    VL_returnDecodeMemory(budgetBytes);
    cv::Mat image;
    EXPECT_EQ(VL_readImageFile(path, cv::IMREAD_UNCHANGED, image), VL_ImageRead::kDecoded);
    EXPECT_EQ(VL_reservedDecodeMemory(), 0u);
    EXPECT_EQ(readWhole(path), bytes);
}

// A PNG is decoded in one call no band can split: a stop asked while the
// decoder works ends the read at once, and the abandoned decode keeps its
// share of the reservation until it is done, then returns it. Without a stop
// the same file decodes as before.
TEST_F(ImageLoading, AStopLeavesAWholeFileDecodeToFinishAloneHoldingItsShare) {
    const ProbedBudget budget(std::uint64_t{1} << 30);
    TempDir dir;
    cv::Mat noise(3072, 4096, CV_8UC1);
    cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
    const std::string path = dir.file("light.png");
    ASSERT_TRUE(cv::imwrite(path, noise, {cv::IMWRITE_PNG_COMPRESSION, 1}));

    // The looks before the decode holds its share (between the pieces of the
    // file's read) and the first one after answer no; every later look, yes.
    int looksWhileReserved = 0;
    cv::Mat image;
    VL_ImageRead answer = VL_ImageRead::kDecoded;
    {
        const VL_ImageReadStop scope([&] { return VL_reservedDecodeMemory() > 0 && ++looksWhileReserved > 1; });
        answer = VL_readImageFile(path, cv::IMREAD_UNCHANGED, image);
    }
    EXPECT_EQ(answer, VL_ImageRead::kStopped);
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(looksWhileReserved, 2);
    EXPECT_GE(VL_reservedDecodeMemory(), noise.total());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (VL_reservedDecodeMemory() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(VL_reservedDecodeMemory(), 0u);

    ASSERT_EQ(VL_readImageFile(path, cv::IMREAD_UNCHANGED, image), VL_ImageRead::kDecoded);
    EXPECT_EQ(cv::norm(image, noise, cv::NORM_INF), 0.0);
}

// A large file is read in pieces with a look between them: a stop asked while
// it is read ends the load before anything is reserved or decoded.
TEST_F(ImageLoading, AStopEndsTheReadOfALargeFileBetweenItsPieces) {
    TempDir dir;
    cv::Mat noise(2048, 4096, CV_16UC1);
    cv::RNG(9).fill(noise, cv::RNG::UNIFORM, 0, 65536);
    const std::string path = dir.file("light.tif");
    ASSERT_TRUE(cv::imwrite(path, noise, {cv::IMWRITE_TIFF_COMPRESSION, 1}));  // one 16 MiB read, no codec
    ASSERT_GT(velmora::os::regularFileSize(path).value_or(0), 3 * velmora::os::kStoppableReadBytes);

    int looks = 0;
    cv::Mat image;
    VL_ImageRead answer = VL_ImageRead::kDecoded;
    {
        const VL_ImageReadStop scope([&looks] { return ++looks == 2; });
        answer = VL_readImageFile(path, cv::IMREAD_UNCHANGED, image);
    }
    EXPECT_EQ(answer, VL_ImageRead::kStopped);
    EXPECT_EQ(looks, 2);
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(VL_reservedDecodeMemory(), 0u);
}
