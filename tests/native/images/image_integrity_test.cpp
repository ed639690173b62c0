#include "images/image_integrity.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "images/opencv_loader.h"
#include "jobs/temp_dir.h"
#include "jobs/tiff_bytes.h"

class ImageIntegrity : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(VL_ensureOpenCvLoaded(error)) << error;
    }
};

namespace {

using Integrity = VL_ImageIntegrity;

std::string encoded(const std::string& extension, const cv::Mat& image, const std::vector<int>& params = {}) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(cv::imencode(extension, image, bytes, params));
    return std::string(bytes.begin(), bytes.end());
}

// A frame with grain, so that its compressed data fills many bytes.
cv::Mat grainy(int type, int seed) {
    cv::Mat image(48, 64, type);
    cv::RNG(static_cast<std::uint64_t>(seed)).fill(image, cv::RNG::UNIFORM, 0, 4000);
    return image;
}

std::string be32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// A PNG chunk; `crcDelta` spoils its checksum.
std::string chunk(const std::string& type, const std::string& data, std::uint32_t crcDelta = 0) {
    const std::string body = type + data;
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(VL_crc32(bytes, body.size()) + crcDelta);
}

// The PNG with `extra` placed right after its header chunk.
std::string withChunkAfterHeader(const std::string& png, const std::string& extra) {
    return png.substr(0, 33) + extra + png.substr(33);
}

std::string replaced(std::string bytes, std::size_t at, const std::string& with) {
    bytes.replace(at, with.size(), with);
    return bytes;
}

// Whether the decoder the loader uses gives an image, and which.
cv::Mat decoded(const std::string& bytes) {
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data()));
    try {
        return cv::imdecode(buffer, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        return {};
    }
}

std::string uncompressedTiff() {
    TiffLayout layout;
    layout.width = 64;
    layout.height = 48;
    layout.samples = 3;
    layout.bits = 16;
    layout.rowsPerStrip = 8;
    return tiffBytes(layout);  // directory first
}

// The classic little-endian TIFF with its `from` entry's tag made `to`.
std::string withTagRenamed(std::string tiff, std::uint16_t from, std::uint16_t to) {
    const auto u = [&tiff](std::size_t at, int width) {
        std::size_t value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(tiff[at + static_cast<std::size_t>(i)]);
        return value;
    };
    const std::size_t directory = u(4, 4);
    for (std::size_t i = 0; i < u(directory, 2); ++i) {
        const std::size_t at = directory + 2 + 12 * i;
        if (u(at, 2) != from) continue;
        tiff[at] = static_cast<char>(to & 0xff);
        tiff[at + 1] = static_cast<char>(to >> 8);
    }
    return tiff;
}

}  // namespace

TEST(ImageIntegrityCrc, MatchesTheStandardCheckValueInOneGoOrInPieces) {
    const std::string text = "123456789";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    EXPECT_EQ(VL_crc32(bytes, text.size()), 0xCBF43926u);
    // Long enough for the eight-byte steps, split off their boundary.
    const std::string longer = "The quick brown fox jumps over the lazy dog, twice: the quick brown fox.";
    const auto* all = reinterpret_cast<const unsigned char*>(longer.data());
    EXPECT_EQ(VL_crc32(all + 13, longer.size() - 13, VL_crc32(all, 13)), VL_crc32(all, longer.size()));
    EXPECT_EQ(VL_crc32(all, 0, 0x1234u), 0x1234u);
}

// Each verdict agrees with the decoder: a sound file decodes to its header's
// size and kind, a damaged one does not decode at all.
TEST_F(ImageIntegrity, JudgesDamageShapesAsTheDecoderWould) {
    const std::string gray8 = encoded(".png", grainy(CV_8UC1, 1));
    const std::string rgb16 = encoded(".png", grainy(CV_16UC3, 2));
    const std::string lastDirectory =
        encoded(".tif", grainy(CV_16UC3, 3), {cv::IMWRITE_TIFF_COMPRESSION, 1});  // directory after the data
    const std::string lzw = encoded(".tif", grainy(CV_16UC3, 4));
    const std::string tiff = uncompressedTiff();
    TiffLayout floating;
    floating.width = 64;
    floating.height = 48;
    floating.bits = 32;
    floating.sampleFormat = 3;
    const std::string noData = std::string("II*\0\x08\0\0\0\x02\0", 10) +
                               std::string("\x00\x01\x04\0\x01\0\0\0\x40\0\0\0", 12) +
                               std::string("\x01\x01\x04\0\x01\0\0\0\x30\0\0\0", 12) + std::string(4, '\0');
    TiffLayout oneStrip;
    oneStrip.width = 64;
    oneStrip.height = 48;
    // Without byte counts the decoder estimates them from the rows and may read the image.
    const std::string noCounts = withTagRenamed(tiffBytes(oneStrip), 279, 65000);
    const std::string noCountsStrips = withTagRenamed(tiff, 279, 65000);
    const std::size_t rgbMiddle = rgb16.size() / 2;
    // The length of the first data chunk (after the header chunk) made to reach past the file.
    const std::string runsPast = replaced(rgb16, 33, be32(0x10000000u));

    struct Case {
        const char* name;
        std::string bytes;
        Integrity verdict;
    };
    const Case cases[] = {
        {"8-bit gray PNG", gray8, Integrity::kSound},
        {"16-bit RGB PNG", rgb16, Integrity::kSound},
        {"PNG with garbage in its image data", replaced(rgb16, rgbMiddle, std::string(64, '\x5a')),
         Integrity::kDamaged},
        {"PNG with a zeroed header", replaced(rgb16, 0, std::string(16, '\0')), Integrity::kDamaged},
        {"PNG whose chunks run past the file", runsPast, Integrity::kDamaged},
        {"PNG cut short", rgb16.substr(0, rgbMiddle), Integrity::kUnsure},
        {"PNG with a damaged text chunk", withChunkAfterHeader(rgb16, chunk("tEXt", std::string("a\0b", 3), 1)),
         Integrity::kUnsure},
        {"PNG with a transparent colour", withChunkAfterHeader(gray8, chunk("tRNS", std::string(2, '\0'))),
         Integrity::kUnsure},
        {"uncompressed TIFF, directory first", tiff, Integrity::kSound},
        {"uncompressed TIFF, directory last", lastDirectory, Integrity::kSound},
        {"uncompressed TIFF with garbage in its data", replaced(tiff, tiff.size() / 2, std::string(64, '\x5a')),
         Integrity::kSound},
        {"TIFF cut short, directory first", tiff.substr(0, tiff.size() / 2), Integrity::kDamaged},
        {"TIFF cut short, directory last", lastDirectory.substr(0, lastDirectory.size() / 2), Integrity::kUnsure},
        {"TIFF with a zeroed header", replaced(tiff, 0, std::string(16, '\0')), Integrity::kDamaged},
        {"TIFF that lists no image data", noData, Integrity::kDamaged},
        {"TIFF without byte counts, one strip", noCounts, Integrity::kUnsure},
        {"TIFF without byte counts, several strips", noCountsStrips, Integrity::kUnsure},
        {"LZW TIFF", lzw, Integrity::kUnsure},
        {"float TIFF", tiffBytes(floating), Integrity::kUnsure},
        {"JPEG", encoded(".jpg", grainy(CV_8UC3, 5)), Integrity::kUnsure},
        {"text", "not an image, only some words", Integrity::kDamaged},
        {"four bytes", "II*\0", Integrity::kUnsure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VL_ImageHeader header;
        const Integrity verdict =
            VL_checkImageBytes(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), header);
        EXPECT_EQ(verdict, c.verdict);
        const cv::Mat image = decoded(c.bytes);
        if (verdict == Integrity::kSound) {
            ASSERT_FALSE(image.empty());
            EXPECT_EQ(static_cast<std::uint64_t>(image.cols), header.width);
            EXPECT_EQ(static_cast<std::uint64_t>(image.rows), header.height);
            EXPECT_EQ(static_cast<std::uint64_t>(image.channels()), header.samples);
            EXPECT_EQ(image.elemSize1(), header.bytesPerSample);
        } else if (verdict == Integrity::kDamaged) {
            EXPECT_TRUE(image.empty());
        }
    }
}

// A file judged damaged is looked at again after a pause: a writer that
// rewrites it or appends to it meanwhile leaves the loads to decide.
TEST_F(ImageIntegrity, AFileChangedWhileItIsWatchedIsNotCalledDamaged) {
    const std::string good = uncompressedTiff();
    const std::string cut = good.substr(0, good.size() / 2);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> meanwhile;
        bool damaged;
    };
    const Case cases[] = {
        {"left alone", [](const std::string&) {}, true},
        {"rewritten whole", [&good](const std::string& path) { writeBytes(path, good); }, false},
        {"grown", [&good](const std::string& path) { writeBytes(path, good.substr(0, good.size() * 3 / 4)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("frame.tif");
        writeBytes(path, cut);
        bool changed = false;
        // The first look at the stop comes within the pause, after the first judgement.
        const auto stop = [&] {
            if (!changed) c.meanwhile(path);
            changed = true;
            return false;
        };
        VL_ImageHeader header;
        const Integrity verdict = VL_checkImageFile(path, header, stop);
        EXPECT_TRUE(changed);
        EXPECT_EQ(verdict == Integrity::kDamaged, c.damaged);
    }
    TempDir dir;
    VL_ImageHeader header;
    EXPECT_EQ(VL_checkImageFile(dir.file("missing.tif"), header, {}), Integrity::kUnsure);
    EXPECT_EQ(VL_checkImageFile(dir.path(), header, {}), Integrity::kUnsure);
}

TEST_F(ImageIntegrity, NamesADamagedFrameOnlyWhenEveryFrameBeforeItIsSound) {
    TempDir dir;
    const std::string png = encoded(".png", grainy(CV_16UC3, 7));
    const std::map<std::string, std::string> files = {
        {"sound.tif", uncompressedTiff()},
        {"sound.png", png},
        {"damaged.png", replaced(png, png.size() / 2, std::string(64, '\x5a'))},
        {"zeroed.tif", replaced(uncompressedTiff(), 0, std::string(16, '\0'))},
        {"lzw.tif", encoded(".tif", grainy(CV_16UC3, 8))},
        {"wider.png", encoded(".png", cv::Mat(48, 65, CV_16UC3, cv::Scalar(9, 9, 9)))},
        {"gray.png", encoded(".png", grainy(CV_16UC1, 9))},
    };
    for (const auto& [name, bytes] : files) writeBytes(dir.file(name), bytes);
    struct Case {
        std::vector<std::string> frames;
        std::optional<std::size_t> named;
    };
    const Case cases[] = {
        {{"sound.tif", "sound.png", "damaged.png", "sound.tif"}, 2},
        {{"damaged.png", "sound.tif"}, 0},
        {{"sound.png", "zeroed.tif", "damaged.png"}, 1},
        {{"sound.tif", "sound.tif", "sound.png"}, std::nullopt},
        // A frame only a decode can judge, or one that a load would refuse
        // for its size or kind, may fail first: the loads decide.
        {{"sound.tif", "lzw.tif", "damaged.png"}, std::nullopt},
        {{"sound.tif", "wider.png", "damaged.png"}, std::nullopt},
        {{"sound.tif", "gray.png", "damaged.png"}, std::nullopt},
        {{"sound.tif", "missing.tif", "damaged.png"}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<std::string> paths;
        std::string trace;
        for (const std::string& frame : c.frames) {
            paths.push_back(dir.file(frame));
            trace += frame + " ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(VL_firstDamagedFrame(paths, 2, {}), c.named);
    }
    // A stopped check names nothing.
    const std::vector<std::string> damagedSecond = {dir.file("sound.tif"), dir.file("damaged.png")};
    EXPECT_EQ(VL_firstDamagedFrame(damagedSecond, 2, [] { return true; }), std::nullopt);
}

// A frame of tens of megabytes is checksummed in pieces, looking at the stop between them.
TEST(ImageIntegrityStop, EndsTheChecksumsOfALargeChunkWhenAsked) {
    const std::string ihdr = be32(64) + be32(48) + std::string("\x10\x02\x00\x00\x00", 5);
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
                            chunk("IDAT", std::string(std::size_t{40} << 20, '\0')) + chunk("IEND", "");
    const auto* bytes = reinterpret_cast<const unsigned char*>(png.data());
    VL_ImageHeader header;
    int looks = 0;
    EXPECT_EQ(VL_checkImageBytes(bytes, png.size(), header, [&looks] { return ++looks > 0; }), Integrity::kUnsure);
    EXPECT_EQ(looks, 1);
    looks = 0;
    // Checksums alone: data that would not inflate passes them.
    EXPECT_EQ(VL_checkImageBytes(bytes, png.size(), header, [&looks] { return ++looks < 0; }), Integrity::kSound);
    EXPECT_GE(looks, 1);
}

// A TIFF of megabytes with its directory first is judged from its head; one
// whose strip lists reach past that head is read whole.
TEST_F(ImageIntegrity, JudgesALargeTiffFromItsDirectoryWhereverItsListsLie) {
    TiffLayout wide;
    wide.width = 1024;
    wide.height = 512;
    wide.samples = 3;
    wide.bits = 16;
    wide.rowsPerStrip = 16;
    TiffLayout tall;
    tall.width = 2;
    tall.height = 140000;
    tall.rowsPerStrip = 1;  // strip lists of 560 KB each
    struct Case {
        const char* name;
        std::string bytes;
        Integrity verdict;
    };
    const std::string wideBytes = tiffBytes(wide);
    const std::string tallBytes = tiffBytes(tall);
    const Case cases[] = {
        {"wide", wideBytes, Integrity::kSound},
        {"wide, cut short", wideBytes.substr(0, wideBytes.size() * 2 / 3), Integrity::kDamaged},
        {"tall", tallBytes, Integrity::kSound},
        {"tall, cut short", tallBytes.substr(0, tallBytes.size() - 100), Integrity::kDamaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeBytes(dir.file("frame.tif"), c.bytes);
        VL_ImageHeader header;
        EXPECT_EQ(VL_checkImageFile(dir.file("frame.tif"), header, {}), c.verdict);
        if (c.verdict == Integrity::kSound) {
            EXPECT_EQ(header.width, std::string(c.name) == "wide" ? 1024u : 2u);
            EXPECT_EQ(header.height, std::string(c.name) == "wide" ? 512u : 140000u);
        }
    }
    // The wide one as the decoder sees it, whole and cut short.
    EXPECT_EQ(decoded(wideBytes).cols, 1024);
    EXPECT_TRUE(decoded(cases[1].bytes).empty());
}
