// The parallel TIFF writers against OpenCV's: the same bytes for every image a
// job writes, whatever the strip layout and the number of bands, through
// libtiff's codec (where the build has it) and through OpenCV's encoder with
// the file laid out by us (the Windows build's road, tested everywhere).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "images/image_adapters.h"
#include "images/tiff_writer.h"
#include "jobs/small_volume.h"
#include "jobs/temp_dir.h"
#include "os.h"

namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum class Content { skyWithStars, flat, ramp };

// A sky frame as a stack comes out: gradient, noise and a few bright stars
// (noise makes LZW's table fill and restart within a strip); or a flat field
// and a slow ramp, which LZW compresses far.
cv::Mat makeImage(int width, int height, int type, Content content, std::uint64_t seed) {
    cv::Mat image(height, width, type);
    const int depth = CV_MAT_DEPTH(type);
    const double top = depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 1.0;
    if (content == Content::flat) {
        image.setTo(cv::Scalar::all(top * 0.1));
        return image;
    }
    // Row by row through OpenCV's own loops: the large cases stay quick under the sanitizers.
    cv::RNG rng(seed);
    const int samples = width * image.channels();
    cv::Mat across(1, samples, CV_64F);
    for (int x = 0; x < samples; ++x) across.at<double>(0, x) = 0.05 + 0.05 * x / samples;
    cv::Mat noise(1, samples, CV_64F, cv::Scalar(0.0));
    cv::Mat values;
    for (int y = 0; y < height; ++y) {
        if (content != Content::ramp) rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.01);
        cv::add(across, noise, values);
        values += 0.1 * y / height;
        values.reshape(image.channels(), 1).convertTo(image.row(y), type, top);
    }
    if (content == Content::skyWithStars) {
        for (int k = 0; k < 20; ++k) {
            const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
            cv::circle(image, centre, 2, cv::Scalar::all(top * 0.9), cv::FILLED);
        }
    }
    return image;
}

using Writer = bool (*)(const std::string&, const cv::Mat&, std::string&, const std::vector<int>&,
                        const std::function<bool()>&);

struct Road {
    const char* name;
    Writer write;
};

// On Windows both name the same road.
const Road kRoads[] = {
    {"parallel writer", VL_writeImageFileInParallel},
    {"bands encoded by OpenCV", VL_writeTiffFromEncodedBands},
};

struct Case {
    const char* name;
    int width;
    int height;
    int type;
    Content content;
    std::vector<int> params;
    const char* extension;
};

TEST(TiffWriter, WritesTheSameBytesAsOpenCvsWriter) {
    const std::vector<int> none = {cv::IMWRITE_TIFF_COMPRESSION, 1};
    const std::vector<int> lzw = {cv::IMWRITE_TIFF_COMPRESSION, 5};
    const std::vector<Case> cases = {
        // 16-bit mono rows wider than 8 KiB: one row per strip, as the stack job's stacks.
        {"mono16 wide sky", 6000, 300, CV_16UC1, Content::skyWithStars, {}, ".tif"},
        {"mono16 wide flat", 6000, 40, CV_16UC1, Content::flat, {}, ".tif"},
        {"mono16 wide sky, one whole round and a part written beside the next's encoding", 6000, 800, CV_16UC1,
         Content::skyWithStars, {}, ".tif"},
        {"mono16 odd, several rows per strip, short last strip", 1001, 333, CV_16UC1, Content::skyWithStars, {}, ".tif"},
        {"mono16 one row", 4097, 1, CV_16UC1, Content::skyWithStars, {}, ".tiff"},
        {"mono16 given LZW", 777, 55, CV_16UC1, Content::ramp, lzw, ".tif"},
        {"mono16 uncompressed", 2049, 31, CV_16UC1, Content::skyWithStars, none, ".tif"},
        {"mono8 one pixel", 1, 1, CV_8UC1, Content::flat, {}, ".tif"},
        {"mono8 odd, one strip", 7, 5, CV_8UC1, Content::skyWithStars, {}, ".tif"},
        {"mono8 more bands than one round", 8200, 8200, CV_8UC1, Content::ramp, {}, ".tif"},
        // Strip byte counts stored as 16-bit numbers: several small LZW strips.
        {"mono8 LZW strips under 6.4 KiB", 5000, 37, CV_8UC1, Content::skyWithStars, {}, ".tif"},
        // Sizes past 16 bits, stored as 32-bit numbers.
        {"mono8 wider than 65535", 70000, 3, CV_8UC1, Content::skyWithStars, {}, ".tif"},
        {"mono8 taller than 65535, one column", 1, 70001, CV_8UC1, Content::skyWithStars, {}, ".tif"},
        {"rgb16 one column, a strip short at the end", 1, 3001, CV_16UC3, Content::skyWithStars, {}, ".tif"},
        {"rgb8 odd", 641, 123, CV_8UC3, Content::skyWithStars, {}, ".TIF"},
        {"rgb16 wide", 3001, 71, CV_16UC3, Content::skyWithStars, {}, ".tif"},
        {"rgb16 one row", 5, 1, CV_16UC3, Content::ramp, {}, ".tif"},
        {"rgb8 uncompressed, two rows a strip, 16-bit byte counts", 1365, 97, CV_8UC3, Content::skyWithStars, none, ".tif"},
        {"float mono", 333, 47, CV_32FC1, Content::skyWithStars, {}, ".tif"},
        {"float mono uncompressed given", 2500, 9, CV_32FC1, Content::skyWithStars, none, ".tif"},
        {"float rgb uncompressed given", 129, 17, CV_32FC3, Content::skyWithStars, none, ".tif"},
        // Left to OpenCV's writer: its lossy float encoding, other file types.
        {"float rgb default", 64, 8, CV_32FC3, Content::skyWithStars, {}, ".tif"},
        {"png", 300, 20, CV_16UC1, Content::skyWithStars, {}, ".png"},
    };
    TempDir dir;
    std::uint64_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat image = makeImage(c.width, c.height, c.type, c.content, seed++);
        const std::string reference = dir.file(std::string("opencv") + c.extension);
        std::string error;
        ASSERT_TRUE(VL_writeImageFile(reference, image, error, c.params)) << error;
        const std::string expected = fileBytes(reference);
        ASSERT_FALSE(expected.empty());
        for (const Road& road : kRoads) {
            SCOPED_TRACE(road.name);
            const std::string ours = dir.file(std::string("ours") + c.extension);
            ASSERT_TRUE(road.write(ours, image, error, c.params, {})) << error;
            EXPECT_TRUE(fileBytes(ours) == expected);
            if (c.type == CV_32FC3 && c.params.empty()) continue;  // OpenCV's lossy float encoding
            const cv::Mat decoded = cv::imread(ours, cv::IMREAD_UNCHANGED);
            ASSERT_EQ(decoded.type(), image.type());
            ASSERT_EQ(decoded.size(), image.size());
            EXPECT_EQ(cv::norm(decoded, image, cv::NORM_INF), 0.0);
        }
    }
}

TEST(TiffWriter, AFolderThatCannotBeWrittenFailsAsOpenCvsWriterDoes) {
    TempDir dir;
    const std::string path = dir.file("missing") + kPathSeparator + "stack.tif";
    const cv::Mat image = makeImage(100, 10, CV_16UC1, Content::skyWithStars, 7);
    std::string reference;
    EXPECT_FALSE(VL_writeImageFile(path, image, reference));
    EXPECT_NE(reference.find("cannot be written"), std::string::npos);
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        std::string ours;
        EXPECT_FALSE(road.write(path, image, ours, {}, {}));
        EXPECT_EQ(ours, reference);
    }
}

// A disk that fills during the write: the job's sentence says so, and no
// partial file stays under the output's name.
TEST(TiffWriter, AFullDiskFailsAndLeavesNoPartialFile) {
    SmallVolume volume(2 << 20);
    if (!volume.why().empty()) GTEST_SKIP() << volume.why();
    cv::Mat image(1000, 2000, CV_16UC3);  // 12 MB that LZW cannot shrink
    cv::RNG(3).fill(image, cv::RNG::UNIFORM, 0, 65536);
    const std::string path = volume.file("stack.tif");
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        std::string error;
        EXPECT_FALSE(road.write(path, image, error, {}, {}));
        EXPECT_NE(error.find("the disk is full"), std::string::npos) << error;
        EXPECT_FALSE(std::ifstream(path).good());
    }
}

// A stop asked between rounds of strips (a job's cancel) ends the write:
// the partial file is removed and the error says so. A stop that stays no is
// asked once a round and changes no byte.
TEST(TiffWriter, AStopBetweenRoundsRemovesThePartialFile) {
    TempDir dir;
    cv::Mat image(1500, 2000, CV_16UC3);  // 18 MB: three rounds of strips
    cv::RNG(5).fill(image, cv::RNG::UNIFORM, 0, 65536);
    const std::string reference = dir.file("opencv.tif");
    const std::string path = dir.file("stack.tif");
    std::string error;
    ASSERT_TRUE(VL_writeImageFile(reference, image, error));
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        int asked = 0;
        ASSERT_TRUE(road.write(path, image, error, {}, [&asked] {
            ++asked;
            return false;
        }));
        EXPECT_EQ(asked, 3);
        EXPECT_EQ(fileBytes(path), fileBytes(reference));

        for (const int firstYes : {1, 2, 3}) {
            SCOPED_TRACE(firstYes);
            asked = 0;
            error.clear();
            EXPECT_FALSE(road.write(path, image, error, {}, [&] { return ++asked >= firstYes; }));
            EXPECT_EQ(asked, firstYes);
            EXPECT_FALSE(std::ifstream(path).good());
            EXPECT_EQ(error, "Writing " + path + " was stopped; the partial file was removed.");
        }
    }
}

// What OpenCV's writer writes whole (here a PNG) is heard once it is done:
// the file goes all the same.
TEST(TiffWriter, AStopDuringOpenCvsWholeWriteRemovesTheFile) {
    TempDir dir;
    const cv::Mat image = makeImage(300, 20, CV_16UC1, Content::skyWithStars, 9);
    const std::string path = dir.file("stack.png");
    std::string error;
    EXPECT_FALSE(VL_writeTiffFromEncodedBands(path, image, error, {}, [] { return true; }));
    EXPECT_FALSE(std::ifstream(path).good());
    EXPECT_EQ(error, "Writing " + path + " was stopped; the file was removed.");
}

// A link to an input put at the output's name once the job has checked its
// paths (a symbolic or a hard link): every writer replaces the link with the
// finished output, the input keeps every byte, and no scratch file stays.
TEST(TiffWriter, ALinkPutAtTheOutputsNameNeverLetsAWriteReachTheInput) {
    const cv::Mat image = makeImage(300, 200, CV_16UC3, Content::skyWithStars, 11);
    const Road roads[] = {
        kRoads[0],
        kRoads[1],
        {"OpenCV's encoder",
         [](const std::string& path, const cv::Mat& m, std::string& error, const std::vector<int>& params,
            const std::function<bool()>&) { return VL_writeImageFile(path, m, error, params); }},
    };
    struct Link {
        const char* name;
        void (*make)(const std::string& target, const std::string& link);
    };
    const Link links[] = {
#if !defined(_WIN32)
        {"symbolic link",
         [](const std::string& target, const std::string& link) { std::filesystem::create_symlink(target, link); }},
#endif
        {"hard link",
         [](const std::string& target, const std::string& link) { std::filesystem::create_hard_link(target, link); }},
    };
    for (const Link& link : links) {
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(link.name) + ", " + road.name);
            TempDir dir;
            const std::string input = dir.file("light.tif");
            const std::string output = dir.file("stack.tif");
            std::string error;
            ASSERT_TRUE(VL_writeImageFile(input, makeImage(64, 48, CV_8UC1, Content::ramp, 1), error));
            const std::string before = fileBytes(input);
            // The first write passes the checks; the link comes before the second.
            ASSERT_TRUE(road.write(output, image, error, {}, {})) << error;
            std::filesystem::remove(output);
            link.make(input, output);
            ASSERT_TRUE(road.write(output, image, error, {}, {})) << error;
            EXPECT_EQ(fileBytes(input), before);
            EXPECT_FALSE(std::filesystem::is_symlink(output));
            const cv::Mat back = cv::imread(output, cv::IMREAD_UNCHANGED);
            EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
        }
    }
}

// The same race against the piecewise output: the link comes between the
// first and the last piece.
TEST(TiffWriter, AnOutputFileReplacesALinkPutAtItsNameWhileItIsWritten) {
    TempDir dir;
    const std::string input = dir.file("light.tif");
    const std::string output = dir.file("out.tif");
    writeBytes(input, "the input's own bytes");
    velmora::os::OutputFile file(output);
    ASSERT_TRUE(file.append("first ", 6));
    std::filesystem::create_hard_link(input, output);
    ASSERT_TRUE(file.append("second", 6));
    ASSERT_TRUE(file.writeAt(0, "FIRST", 5));
    ASSERT_TRUE(file.close());
    EXPECT_EQ(fileBytes(input), "the input's own bytes");
    EXPECT_EQ(fileBytes(output), "FIRST second");

    // Dropped unclosed (a stopped write): nothing is put in place and no scratch file stays.
    {
        velmora::os::OutputFile dropped(dir.file("dropped.tif"));
        ASSERT_TRUE(dropped.append("partial", 7));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("dropped.tif")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

}  // namespace
