// Image files that are cut short while they are read, that declare far more
// pixels than they hold, that vanish, are damaged or hold a kind of image a
// stack cannot take. The process must survive, the job must end naming the
// file, and no input may change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "caches/live_caches.h"
#include "jobs/registration_kit/gate_services.h"
#include "images/opencv_loader.h"
#include "jobs/sky_blend_job.h"
#include "jobs/stack_job.h"
#include "jobs/star_trail_job.h"
#include "images/temp_images.h"
#include "temp_dir.h"
#include "text/text_files.h"
#include "tiff_bytes.h"

class ImageInputs : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(VL_ensureOpenCvLoaded(error)) << error;
    }
};

namespace {

using velmora::imaging::CalibrationFrame;

std::size_t hashOf(const std::string& path) { return std::hash<std::string>{}(VL_readTextFile(path)); }

// A run of the stacking engine that averages nothing: the first Light is the stack.
VL_StackingRun firstLightRun() {
    return [](std::vector<CalibrationFrame> lights, const velmora::stacking::Settings&,
              const velmora::stacking::ProgressCallback&, const velmora::stacking::CancelPredicate&) {
        velmora::stacking::Result result;
        result.integrated = lights[0].image;
        result.registrations.resize(lights.size());
        return result;
    };
}

struct StackRun {
    std::string progress;  // the progress file, in text mode
    std::string log;
};

StackRun runStack(const TempDir& dir, const std::vector<std::string>& inputs, const VL_ImageLoader& load) {
    std::string text = "method=auto\nprogress=" + dir.file("progress.txt") + "\nresultLog=" + dir.file("result.log") +
                       "\noutput=" + dir.file("stack.tif") + "\n";
    for (const std::string& input : inputs) text += "input=" + input + "\n";
    writeBytes(dir.file("job.txt"), text);
    (void)VL_runDuskpileJobWith(dir.file("job.txt"), {load, firstLightRun()});
    return {fromTextMode(VL_readTextFile(dir.file("progress.txt"))), fromTextMode(VL_readTextFile(dir.file("result.log")))};
}

std::string failedLine(const std::string& detail) { return "percent=100\nstage=Failed\ndetail=" + detail + "\n"; }

// A 16-bit RGB frame of 2000 x 1500 (18 MB) whose directory comes first.
std::string largeFrame() {
    TiffLayout layout;
    layout.width = 2000;
    layout.height = 1500;
    layout.samples = 3;
    layout.bits = 16;
    layout.rowsPerStrip = 16;
    return tiffBytes(layout);
}

}  // namespace

// Reads race a writer that rewrites the file and cuts it to 4 KB, over and
// over: a reader decoding from a view of the file would fault on the cut pages.
TEST_F(ImageInputs, ReadsSurviveAFileCutShortAgainAndAgain) {
    TempDir dir;
    const std::string path = dir.file("frame.tif");
    const std::string whole = largeFrame();
    writeBytes(path, whole);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Windows refuses a change while a reader holds the file: the next round tries again.
        std::error_code refused;
        while (!stop.load()) {
            writeBytes(path, whole);
            std::filesystem::resize_file(nativePath(path), 4096, refused);
        }
    });
    int decoded = 0;
    for (int i = 0; i < 40; ++i) {
        cv::Mat image;
        const VL_ImageRead answer = VL_readImageFile(path, cv::IMREAD_UNCHANGED, image);
        if (answer == VL_ImageRead::kDecoded) {
            ++decoded;
            EXPECT_EQ(image.size(), cv::Size(2000, 1500));
            EXPECT_EQ(image.type(), CV_16UC3);
        } else {
            EXPECT_TRUE(image.empty());
            EXPECT_NE(answer, VL_ImageRead::kNotRegular);
        }
    }
    stop = true;
    writer.join();
    RecordProperty("decoded", decoded);
}

// A frame cut short by another program just before or while the stack job
// decodes it: the job ends Failed naming the frame (or, when the whole file
// was read before the cut, Completed), and the other frame is untouched.
TEST_F(ImageInputs, AFrameCutShortEndsTheStackJobNamingIt) {
    struct Case {
        const char* name;
        bool cutBeforeDecode;
    };
    const Case cases[] = {{"cut before its decode", true}, {"cut while the frames are decoded", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string first = dir.file("first.tif");
        const std::string second = dir.file("second.tif");
        writeBytes(first, largeFrame());
        writeBytes(second, largeFrame());
        const std::size_t firstHash = hashOf(first);
        std::thread cutter;
        const VL_ImageLoader load = [&](const std::string& path) {
            if (path == second) {
                if (c.cutBeforeDecode) {
                    std::filesystem::resize_file(nativePath(second), 4096);
                } else {
                    cutter = std::thread([&] {
                        std::error_code refused;  // Windows: not while the job reads it
                        std::filesystem::resize_file(nativePath(second), 4096, refused);
                    });
                }
            }
            return VL_loadJobImage(path);
        };
        const StackRun run = runStack(dir, {first, second}, load);
        if (cutter.joinable()) cutter.join();
        const std::string failed = failedLine("Duskpile failed: could not load input: " + second +
                                              " (it is a 2000 x 1500 16-bit RGB TIFF whose image data is damaged or "
                                              "cut short)");
        if (c.cutBeforeDecode || run.progress.find("stage=Completed") == std::string::npos) {
            EXPECT_EQ(run.progress.rfind(failed, 0), 0u) << run.progress;
            EXPECT_NE(run.log.find(second), std::string::npos) << run.log;
        }
        EXPECT_EQ(hashOf(first), firstHash);
    }
}

// Small files whose headers declare images far beyond the memory available
// (here 256 MiB) or beyond any image's pixel count: refused from the header
// with a sentence naming the file and the size, before anything near the
// decoded size is allocated; a stack job with one ends Failed with it.
TEST_F(ImageInputs, DecompressionBombsAreRefusedFromTheirHeaders) {
    VL_setAvailableMemoryProbe([]() -> std::optional<std::uint64_t> { return (768ull << 20); });
    TempDir dir;
    const auto tiff = [](std::uint32_t width, std::uint32_t height, std::uint16_t samples, std::uint16_t bits,
                         std::uint16_t compression, std::uint32_t tile, std::uint32_t rowsPerStrip) {
        TiffLayout layout;
        layout.width = width;
        layout.height = height;
        layout.samples = samples;
        layout.bits = bits;
        layout.compression = compression;
        layout.tileWidth = tile;
        layout.tileHeight = tile;
        layout.rowsPerStrip = rowsPerStrip;
        layout.sharedBlock = true;
        return tiffBytes(layout);
    };
    // A PNG with only its signature, header and end: 30000 x 30000 16-bit RGBA.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) +
                      std::string("\0\0\x75\x30\0\0\x75\x30\x10\x06\0\0\0", 13) + std::string(4, '\0') +
                      std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    struct Case {
        const char* file;
        std::string bytes;
        std::string declared;  // what the sentence says of the image
        std::string beyond;
    };
    const std::string memory = "more than the 256.00 MiB of memory available for it.";
    const Case cases[] = {
        // Every tile points at one 64 KB block of zeros: a 200 KB file that really decodes to 1 GiB.
        {"tiled.tif", tiff(32768, 32768, 1, 8, 1, 256, 0), "32768 x 32768 8-bit gray image, 1.00 GiB", memory},
        {"strip.tif", tiff(30000, 30000, 3, 16, 8, 0, 0), "30000 x 30000 16-bit RGB image, 5.03 GiB", memory},
        {"deflate.tif", tiff(20000, 20000, 1, 8, 8, 0, 16), "20000 x 20000 8-bit gray image, 381.47 MiB", memory},
        {"gigapixels.tif", tiff(100000, 100000, 1, 8, 8, 0, 0), "100000 x 100000 8-bit gray image, 9.31 GiB",
         "more than the 1073741824 pixels (sides up to 1048576) an image may have."},
        {"huge.png", png, "30000 x 30000 16-bit RGBA image, 6.71 GiB", memory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.file(c.file);
        writeBytes(path, c.bytes);
        ASSERT_LT(c.bytes.size(), 1u << 20);
        const std::string sentence =
            "The image " + path + " is refused: its header declares a " + c.declared + " once decoded, " + c.beyond;
#if defined(__linux__)
        // The peak resident size starts again from the current one.
        std::ofstream("/proc/self/clear_refs") << "5";
        const auto residentKiB = [](const char* field) {
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
            }
            return -1LL;
        };
        const long long before = residentKiB("VmRSS:");
#endif
        cv::Mat image;
        try {
            (void)VL_readImageFile(path, cv::IMREAD_UNCHANGED, image);
            ADD_FAILURE() << "decoded to " << image.cols << " x " << image.rows;
        } catch (const VL_ImageRefused& refused) {
            EXPECT_EQ(refused.what(), sentence);
        }
#if defined(__linux__)
        const long long grown = residentKiB("VmHWM:") - before;
        EXPECT_LT(grown, 64 << 10) << "KiB";
#endif
    }

    // In a job: the first frame is fine, the second a bomb.
    const std::string good = dir.file("good.tif");
    ASSERT_TRUE(cv::imwrite(good, cv::Mat(48, 64, CV_8UC1, cv::Scalar(40))));
    const std::string bomb = dir.file("tiled.tif");
    const std::size_t bombHash = hashOf(bomb);
    const StackRun run = runStack(dir, {good, bomb}, VL_loadJobImage);
    const std::string sentence = "Duskpile failed: The image " + bomb + " is refused: its header declares a " +
                                 cases[0].declared + " once decoded, " + memory;
    EXPECT_EQ(run.progress.rfind(failedLine(sentence), 0), 0u) << run.progress;
    EXPECT_EQ(hashOf(bomb), bombHash);
    // The Star Trail engine reads its frames over the whole run: the job
    // refuses the bomb from its header before it decodes the first frame.
    writeBytes(dir.file("startrail_job_native.json"),
               "{\"type\":\"startrail-native-job\",\"inputs\":[" + jsonString(good) + "," + jsonString(bomb) +
                   "],\"output\":" + jsonString(dir.file("trail.tif")) + ",\"progress\":" +
                   jsonString(dir.file("trail.txt")) + ",\"resultLog\":" + jsonString(dir.file("trail.log")) + "}");
    VL_StarTrailJobServices trail;
    int engineRuns = 0;
    trail.engine = [&engineRuns](const VLStarTrailNativeJob&, const cv::Mat&, std::string&, const VL_CancelPredicate&) {
        ++engineRuns;
        return false;
    };
    (void)VL_runStarTrailNativeJobWith(dir.file("startrail_job_native.json"), trail);
    const std::string trailShown = fromTextMode(VL_readTextFile(dir.file("trail.txt")));
    const std::string refusal = sentence.substr(std::string("Duskpile failed: ").size());
    EXPECT_EQ(trailShown.rfind(failedLine("Star Trail failed: " + refusal), 0), 0u) << trailShown;
    EXPECT_EQ(engineRuns, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("trail.tif")));
    EXPECT_EQ(hashOf(bomb), bombHash);
    // Zav Overe names its failure as its other refusals do, whether the bomb is a frame or the mask.
    for (const bool asMask : {false, true}) {
        SCOPED_TRACE(asMask ? "mask" : "frame");
        const std::string progress = dir.file(asMask ? "sky_mask.txt" : "sky_frame.txt");
        writeBytes(dir.file("skyblend_job_native.json"),
                   "{\"type\":\"skyblend-native-job\",\"inputs\":[{\"path\":" + jsonString(good) +
                       "},{\"path\":" + jsonString(asMask ? good : bomb) + "}],\"referencePath\":" + jsonString(good) +
                       ",\"skyMaskPath\":" + jsonString(asMask ? bomb : good) + ",\"outputs\":{\"sky\":" +
                       jsonString(dir.file("sky.tif")) + ",\"foreground\":" + jsonString(dir.file("fg.tif")) +
                       ",\"blend\":" + jsonString(dir.file("blend.tif")) + "},\"progress\":" + jsonString(progress) +
                       ",\"resultLog\":" + jsonString(dir.file("sky.log")) + "}");
        VL_SkyBlendServices sky;
        sky.landscape = [&engineRuns](velmora::landscape::LandscapeResult&,
                                      const std::vector<velmora::imaging::ImageBuffer>&,
                                      const std::vector<std::uint8_t>&, const velmora::landscape::LandscapeSettings&,
                                      const velmora::landscape::LandscapeProgress&,
                                      const velmora::landscape::LandscapeCancel&) { ++engineRuns; };
        (void)VL_runSkyBlendNativeJobWith(dir.file("skyblend_job_native.json"), sky);
        const std::string skyShown = fromTextMode(VL_readTextFile(progress));
        EXPECT_EQ(skyShown.rfind(failedLine("Zav Overe failed: " + refusal), 0), 0u) << skyShown;
        EXPECT_NE(fromTextMode(VL_readTextFile(dir.file("sky.log"))).find("error=Zav Overe failed: " + refusal),
                  std::string::npos);
        EXPECT_EQ(engineRuns, 0);
        EXPECT_FALSE(std::filesystem::exists(dir.file("blend.tif")));
        EXPECT_EQ(hashOf(bomb), bombHash);
    }

    // 64 MiB decoded fits alone, but not with the float copies each job
    // keeps of a frame: refused by every job's loader, accepted by a plain read.
    const std::string fits = dir.file("fits.tif");
    writeBytes(fits, tiff(8192, 8192, 1, 8, 1, 256, 0));
    const std::size_t fitsHash = hashOf(fits);
    const std::string declared = "The image " + fits + " is refused: its header declares a 8192 x 8192 8-bit gray "
                                 "image, 64.00 MiB once decoded, and ";
    struct Copies {
        const char* job;
        std::uint64_t copies;
        std::string working;
    };
    const Copies kinds[] = {{"stack", VL_kStackFloatCopies, "576.00 MiB with the 2"},
                            {"Star Trail", VL_kStarTrailFloatCopies, "1.06 GiB with the 4"},
                            {"Zav Overe", VL_kLandscapeFloatCopies, "1.06 GiB with the 4"},
                            {"Star Glow", VL_kStarGlowFloatCopies, "832.00 MiB with the 3"}};
    for (const Copies& kind : kinds) {
        SCOPED_TRACE(kind.job);
        cv::Mat image;
        try {
            (void)VL_readImageFile(fits, cv::IMREAD_UNCHANGED, image, kind.copies);
            ADD_FAILURE() << "decoded to " << image.cols << " x " << image.rows;
        } catch (const VL_ImageRefused& refused) {
            EXPECT_EQ(refused.what(), declared + kind.working + " 32-bit float working copies the job keeps of it, " +
                                          memory);
        }
    }
    cv::Mat plain;
    EXPECT_EQ(VL_readImageFile(fits, cv::IMREAD_UNCHANGED, plain), VL_ImageRead::kDecoded);
    plain.release();
    const StackRun copies = runStack(dir, {good, fits}, VL_StackJobServices{}.load);
    EXPECT_EQ(copies.progress.rfind(failedLine("Duskpile failed: " + declared + kinds[0].working +
                                               " 32-bit float working copies the job keeps of it, " + memory),
                                    0),
              0u)
        << copies.progress;
    EXPECT_FALSE(std::filesystem::exists(dir.file("stack.tif")));
    EXPECT_EQ(hashOf(fits), fitsHash);
    VL_setAvailableMemoryProbe(nullptr);
}

// A frame that vanishes after the job's path check, one whose data is
// damaged, and kinds of image a stack cannot take: the job ends Failed at
// once, naming the frame and what is wrong with it, and no input changes.
TEST_F(ImageInputs, VanishedDamagedAndUnsupportedFramesFailTheStackJobNamingThem) {
    TempDir dir;
    const std::string good = dir.file("good.tif");
    ASSERT_TRUE(cv::imwrite(good, cv::Mat(48, 64, CV_16UC1, cv::Scalar(4000))));
    TiffLayout rgb;
    rgb.width = 64;
    rgb.height = 48;
    rgb.samples = 3;
    rgb.bits = 16;
    const std::string damaged = tiffBytes(rgb).substr(0, 400);
    TiffLayout planar = rgb;
    planar.planar = true;
    const std::string accepted = "; a stack takes 8-bit or 16-bit gray or RGB images (TIFF, PNG, JPEG, BMP or PNM)";

    struct Case {
        const char* name;
        std::string file;
        std::function<void(const std::string&)> write;
        bool vanishes;
        std::string detail;  // after "Duskpile failed: "; <f> stands for the frame's path
    };
    const auto image = [](cv::Mat mat) {
        return [mat](const std::string& path) { ASSERT_TRUE(cv::imwrite(path, mat)); };
    };
    const auto bytes = [](std::string content) {
        return [content](const std::string& path) { writeBytes(path, content); };
    };
    const Case cases[] = {
        {"vanished", "gone.tif", image(cv::Mat(48, 64, CV_16UC1, cv::Scalar(10))), true,
         "could not load input: <f> (the file no longer exists)"},
        {"damaged", "damaged.tif", bytes(damaged), false,
         "could not load input: <f> (it is a 64 x 48 16-bit RGB TIFF whose image data is damaged or cut short)"},
        {"not an image", "text.tif", bytes("just some text, not a frame"), false,
         "could not load input: <f> (it is not a TIFF, PNG, JPEG, BMP or PNM image (first bytes: 6a 75 73 74 20 73 "
         "6f 6d 65 20 74 65 78 74 2c 20))"},
        {"float", "float.tif", image(cv::Mat(48, 64, CV_32FC1, cv::Scalar(0.5))), false,
         "the input <f> is a 32-bit float gray image" + accepted},
        {"int16", "signed.tif", image(cv::Mat(48, 64, CV_16SC1, cv::Scalar(-5))), false,
         "the input <f> is a 16-bit signed gray image" + accepted},
        {"RGBA", "alpha.png", image(cv::Mat(48, 64, CV_8UC4, cv::Scalar(1, 2, 3, 4))), false,
         "the input <f> is a 8-bit RGBA image" + accepted},
        {"planar", "planar.tif", bytes(tiffBytes(planar)), false,
         "could not load input: <f> (it is a 64 x 48 16-bit RGB, planar TIFF, and samples stored as separate planes "
         "cannot be read)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string frame = dir.file(c.file);
        c.write(frame);
        const std::size_t goodHash = hashOf(good);
        const std::size_t frameHash = hashOf(frame);
        const VL_ImageLoader load = [&](const std::string& path) {
            if (c.vanishes && path == frame) std::remove(frame.c_str());
            return VL_loadJobImage(path);
        };
        // The odd frame first: its fault, not a mismatch with the good one, is the news.
        const StackRun run = runStack(dir, {frame, good}, load);
        std::string detail = "Duskpile failed: " + c.detail;
        detail.replace(detail.find("<f>"), 3, frame);
        EXPECT_EQ(run.progress.rfind(failedLine(detail), 0), 0u) << run.progress;
        EXPECT_NE(run.log.find(detail), std::string::npos) << run.log;
        EXPECT_FALSE(std::filesystem::exists(dir.file("stack.tif")));
        EXPECT_EQ(hashOf(good), goodHash);
        if (!c.vanishes) {
            EXPECT_EQ(hashOf(frame), frameHash);
        }
    }
}

// A damaged frame, or a cancel, while the frames beside it are still being
// loaded: the loads of the frames after it are told to stop (each held here
// until it is) instead of running to their end, and the job ends Failed
// naming the frame, or Cancelled, with no output and no input changed. Frame
// 3 goes wrong once frames 1 and 2 have loaded: those before it finish, so
// that the first frame in order that fails is the one named.
TEST_F(ImageInputs, ADamagedFrameOrACancelStopsTheLoadsBesideIt) {
    struct Case {
        const char* name;
        bool damaged;  // else the job is cancelled while frame 3 loads
    };
    const Case cases[] = {{"damaged frame", true}, {"cancel", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> frames;
        for (int i = 0; i < 6; ++i) {
            frames.push_back(dir.file("frame" + std::to_string(i) + ".tif"));
            ASSERT_TRUE(cv::imwrite(frames.back(), cv::Mat(48, 64, CV_16UC1, cv::Scalar(1000 + i))));
        }
        std::vector<unsigned char> png;
        cv::Mat grain(48, 64, CV_8UC1);
        cv::RNG(3).fill(grain, cv::RNG::UNIFORM, 0, 256);  // image data of about 3 KB
        ASSERT_TRUE(cv::imencode(".png", grain, png));
        std::string damaged(png.begin(), png.end());
        damaged.replace(200, 20, std::string(20, '\x5a'));  // inside the image data; the end chunk stays
        if (c.damaged) {
            frames[2] = dir.file("damaged.png");
            writeBytes(frames[2], damaged);
        }
        std::vector<std::size_t> hashes;
        for (const std::string& frame : frames) hashes.push_back(hashOf(frame));
        const std::string cancel = dir.file("cancel.txt");
        std::atomic<int> loadedBefore{0};
        std::atomic<int> began{0};
        std::atomic<int> toldToStop{0};
        // Bounds that only a load never told to stop, or frames never loaded, reach.
        const auto waitFor = [](const std::function<bool()>& done) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done() && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        const VL_ImageLoader load = [&](const std::string& path) {
            if (path == frames[0] || path == frames[1]) {
                cv::Mat image = VL_loadJobImage(path);
                ++loadedBefore;
                return image;
            }
            if (path == frames[2]) {
                waitFor([&] { return loadedBefore.load() == 2; });
                if (!c.damaged) writeBytes(cancel, "cancel");
            } else {
                ++began;
                waitFor([] { return VL_ImageReadStop::asked(); });
                if (VL_ImageReadStop::asked()) ++toldToStop;
            }
            return VL_loadJobImage(path);
        };
        std::string text = "method=auto\nprogress=" + dir.file("progress.txt") + "\nresultLog=" +
                           dir.file("result.log") + "\noutput=" + dir.file("stack.tif") + "\ncancelRequest=" + cancel +
                           "\n";
        for (const std::string& frame : frames) text += "input=" + frame + "\n";
        writeBytes(dir.file("job.txt"), text);
        (void)VL_runDuskpileJobWith(dir.file("job.txt"), {load, firstLightRun()});
        const std::string progress = fromTextMode(VL_readTextFile(dir.file("progress.txt")));
        if (c.damaged) {
            EXPECT_EQ(progress.rfind(failedLine("Duskpile failed: could not load input: " + frames[2] +
                                                " (it is a 64 x 48 8-bit gray PNG whose image data is damaged or cut "
                                                "short)"),
                                     0),
                      0u)
                << progress;
        } else {
            EXPECT_EQ(progress.rfind("percent=100\nstage=Cancelled\n", 0), 0u) << progress;
        }
        EXPECT_EQ(toldToStop.load(), began.load());
        RecordProperty(std::string(c.name) + " loads stopped", began.load());
        EXPECT_FALSE(std::filesystem::exists(dir.file("stack.tif")));
        for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(hashOf(frames[i]), hashes[i]) << frames[i];
    }
}

// A damaged frame of each ordinary shape among sound ones, third of four:
// every job that loads frames ends Failed naming it and why, from checks of
// the files alone (no frame is decoded, no engine runs), with no output and
// no input changed.
TEST_F(ImageInputs, ADamagedFrameFailsEachJobNamingItBeforeAnyFrameIsDecoded) {
    TiffLayout layout;
    layout.width = 64;
    layout.height = 48;
    layout.samples = 3;
    layout.bits = 16;
    layout.rowsPerStrip = 8;
    const std::string tiff = tiffBytes(layout);  // uncompressed, directory first
    cv::Mat grain(48, 64, CV_16UC3);
    cv::RNG(5).fill(grain, cv::RNG::UNIFORM, 0, 60000);
    std::vector<unsigned char> encoded;
    ASSERT_TRUE(cv::imencode(".png", grain, encoded));
    const std::string png(encoded.begin(), encoded.end());
    const auto overwritten = [](std::string bytes, std::size_t at, std::size_t count, char with) {
        return bytes.replace(at, count, std::string(count, with));
    };
    const std::string damaged = "whose image data is damaged or cut short)";
    const std::string noImage = "(it is not a TIFF, PNG, JPEG, BMP or PNM image (first bytes: 00 00 00 00 00 00 00 00 "
                                "00 00 00 00 00 00 00 00))";
    struct Shape {
        const char* name;
        const char* file;
        std::string bytes;
        std::string why;
    };
    const Shape shapes[] = {
        {"cut short", "cut.tif", tiff.substr(0, tiff.size() / 2), "(it is a 64 x 48 16-bit RGB TIFF " + damaged},
        {"garbage mid-file", "garbage.png", overwritten(png, png.size() / 2, 64, '\x5a'),
         "(it is a 64 x 48 16-bit RGB PNG " + damaged},
        {"zeroed TIFF header", "zeroed.tif", overwritten(tiff, 0, 16, '\0'), noImage},
        {"zeroed PNG header", "zeroed.png", overwritten(png, 0, 16, '\0'), noImage},
    };
    enum class Job { kStack, kStarTrail, kZavOvere };
    for (const Job kind : {Job::kStack, Job::kStarTrail, Job::kZavOvere}) {
        for (const Shape& shape : shapes) {
            const char* jobName = kind == Job::kStack ? "stack" : kind == Job::kStarTrail ? "Star Trail" : "Zav Overe";
            SCOPED_TRACE(std::string(jobName) + ", " + shape.name);
            TempDir dir;
            std::vector<std::string> frames;
            for (int i = 0; i < 4; ++i) {
                frames.push_back(i == 2 ? dir.file(shape.file) : dir.file("frame" + std::to_string(i) + ".tif"));
                writeBytes(frames.back(), i == 2 ? shape.bytes : tiff);
            }
            const std::string mask = dir.file("mask.png");
            ASSERT_TRUE(cv::imwrite(mask, cv::Mat(48, 64, CV_8UC1, cv::Scalar(255))));
            std::vector<std::size_t> hashes;
            for (const std::string& frame : frames) hashes.push_back(hashOf(frame));
            std::atomic<int> loads{0};
            const VL_ImageLoader load = [&loads](const std::string& path) {
                ++loads;
                return VL_loadJobImage(path);
            };
            int engineRuns = 0;
            const std::string progress = dir.file("progress.txt");
            const std::string output = dir.file("out.tif");
            std::string inputs;
            for (const std::string& frame : frames) inputs += (inputs.empty() ? "" : ",") + jsonString(frame);
            const std::string common = ",\"progress\":" + jsonString(progress) + ",\"resultLog\":" +
                                       jsonString(dir.file("result.log")) + "}";
            std::string prefix;
            if (kind == Job::kStack) {
                prefix = "Duskpile failed: ";
                std::string text = "method=auto\nprogress=" + progress + "\nresultLog=" + dir.file("result.log") +
                                   "\noutput=" + output + "\n";
                for (const std::string& frame : frames) text += "input=" + frame + "\n";
                writeBytes(dir.file("job.txt"), text);
                const VL_StackingRun run = [&engineRuns](std::vector<CalibrationFrame>,
                                                         const velmora::stacking::Settings&,
                                                         const velmora::stacking::ProgressCallback&,
                                                         const velmora::stacking::CancelPredicate&) {
                    ++engineRuns;
                    return velmora::stacking::Result{};
                };
                (void)VL_runDuskpileJobWith(dir.file("job.txt"), {load, run});
            } else if (kind == Job::kStarTrail) {
                prefix = "Star Trail failed: ";
                writeBytes(dir.file("startrail_job_native.json"),
                           "{\"type\":\"startrail-native-job\",\"inputs\":[" + inputs + "],\"output\":" +
                               jsonString(output) + common);
                VL_StarTrailJobServices services;
                services.engine = [&engineRuns](const VLStarTrailNativeJob&, const cv::Mat&, std::string&,
                                                const VL_CancelPredicate&) {
                    ++engineRuns;
                    return false;
                };
                (void)VL_runStarTrailNativeJobWith(dir.file("startrail_job_native.json"), services);
            } else {
                prefix = "Zav Overe failed: ";
                writeBytes(dir.file("skyblend_job_native.json"),
                           "{\"type\":\"skyblend-native-job\",\"inputs\":[" + inputs + "],\"referencePath\":" +
                               jsonString(frames[0]) + ",\"skyMaskPath\":" + jsonString(mask) +
                               ",\"outputs\":{\"sky\":" + jsonString(dir.file("sky.tif")) + ",\"foreground\":" +
                               jsonString(dir.file("foreground.tif")) + ",\"blend\":" + jsonString(output) + "}" +
                               common);
                VL_SkyBlendServices services;
                services.load = load;
                services.landscape = [&engineRuns](velmora::landscape::LandscapeResult&,
                                                   const std::vector<velmora::imaging::ImageBuffer>&,
                                                   const std::vector<std::uint8_t>&,
                                                   const velmora::landscape::LandscapeSettings&,
                                                   const velmora::landscape::LandscapeProgress&,
                                                   const velmora::landscape::LandscapeCancel&) { ++engineRuns; };
                (void)VL_runSkyBlendNativeJobWith(dir.file("skyblend_job_native.json"), services);
            }
            const std::string detail = prefix + "could not load input: " + frames[2] + " " + shape.why;
            const std::string shown = fromTextMode(VL_readTextFile(progress));
            EXPECT_EQ(shown.rfind(failedLine(detail), 0), 0u) << shown;
            EXPECT_NE(fromTextMode(VL_readTextFile(dir.file("result.log"))).find(detail), std::string::npos);
            EXPECT_EQ(loads.load(), 0);
            EXPECT_EQ(engineRuns, 0);
            EXPECT_FALSE(std::filesystem::exists(output));
            for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(hashOf(frames[i]), hashes[i]) << frames[i];
        }
    }
}
