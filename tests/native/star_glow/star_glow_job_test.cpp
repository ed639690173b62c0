// The Star Glow native job on small TIFF files, with a clock the test drives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "fixtures/star_field.h"
#include "jobs/job_paths.h"
#include "jobs/progress_file.h"
#include "jobs/star_glow_job.h"
#include "text/text_files.h"

#include "native/jobs/small_volume.h"
#include "native/jobs/temp_dir.h"
#include "native/jobs/tiff_bytes.h"

namespace {

// Virtual time: each sleep moves the clock on; nothing really waits.
struct VirtualClock {
    // Time starts at the clock's epoch. The member is open to the tests, so one with its own sleep
    // function can move it directly, as the full-disk test does.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{};
    // Both functions hold a pointer to this object, so the VirtualClock has to outlive every job
    // run that uses the returned clock. A sleep of 500 ms adds 500 ms to now and returns at once.
    VL_StarGlowJobClock clock() {
        return {[this] { return now; }, [this](std::chrono::milliseconds ms) { now += ms; }};
    }
};

// Writes an 8-bit colour TIFF of 128 x 96 with 15 scattered stars on a dim, noisy sky, and returns
// its path. The sky level of 0.08 is what the render test relies on when it tells a composite from
// a bare glow layer.
std::string writeStarTiff(const TempDir& dir) {
    velmora::fixtures::FieldOptions field;
    field.width = 128;
    field.height = 96;
    field.background = 0.08;
    field.noiseSigma = 0.004;
    velmora::fixtures::ScatterOptions scatter;
    scatter.count = 15;
    scatter.peakMax = 0.9;
    scatter.minSeparation = 14;
    const std::vector<std::uint8_t> rgb = velmora::fixtures::toRgb8(velmora::fixtures::makeStarField(field, scatter).image);
    // Mat takes rows before columns, so the height of 96 comes first. One running index works
    // below because a newly allocated Mat has no gaps between its rows.
    cv::Mat bgr(96, 128, CV_8UC3);
    for (int i = 0; i < 96 * 128; ++i) {
        // The fixture gives R, G, B while imwrite expects B, G, R, so the outer two channels trade
        // places. Without the swap the file would hold red as blue.
        bgr.data[i * 3] = rgb[static_cast<std::size_t>(i * 3 + 2)];
        bgr.data[i * 3 + 1] = rgb[static_cast<std::size_t>(i * 3 + 1)];
        bgr.data[i * 3 + 2] = rgb[static_cast<std::size_t>(i * 3)];
    }
    const std::string path = dir.file("input.tif");
    cv::imwrite(path, bgr);
    return path;
}

// Builds a job whose files all lie in dir. The text of extra goes in right before the closing
// brace, so it must be empty or start with a comma.
std::string jobText(const TempDir& dir, const std::string& input, const std::string& extra) {
    return "{\"type\":\"star-glow-native-job\",\"inputPath\":" + jsonString(input) + ",\"outputPath\":" +
           jsonString(dir.file("out.tif")) + ",\"resultLog\":" + jsonString(dir.file("result.log")) +
           ",\"progress\":" + jsonString(dir.file("progress.txt")) + ",\"starAmount\":80,\"glowStrength\":2" +
           extra + "}";
}

TEST(StarGlowJob, RendersGlowOnlyAndFinalAsSixteenBitImages) {
    // Each mode gets its own directory, so an image, log or progress file from the first run can't
    // satisfy the checks of the second.
    for (const std::string mode : {"glowOnly", "final"}) {
        TempDir dir;
        const std::string input = writeStarTiff(dir);
        // A GPU asked for: the log says where the job rendered and why.
        const bool gpu = mode == "glowOnly";
        writeBytes(dir.file("job.json"), jobText(dir, input,
                                                 ",\"outputMode\":\"" + mode + "\",\"liveCatalogGeneration\":4" +
                                                     (gpu ? ",\"processingDevice\":\"gpu\"" : "")));
        VirtualClock time;
        const std::string log = VL_runStarGlowJobFile(dir.file("job.json"), time.clock());
        // The caller gets the same log that lands on disk. The file's text goes through
        // fromTextMode before it is compared; the returned log is compared as it is.
        EXPECT_EQ(log, fromTextMode(VL_readTextFile(dir.file("result.log"))));
        EXPECT_EQ(log.rfind("Native Star Glow result.\njob = ", 0), 0U);
        for (const char* line : {"opencvDllStatus = ready\n", "inputFileStableChecks = 8 / 8\n", "canvas = 128 x 96\n",
                                 "starGlowAuthority = standalone_StarGlowProcessor\n", "legacyLiveCatalogIgnored = 4\n",
                                 "write = success\nstatus = success\n"}) {
            EXPECT_NE(log.find(line), std::string::npos) << mode << ": " << line << "\n" << log;
        }
        EXPECT_NE(log.find("starGlowDevice = CPU\n"), std::string::npos) << log;
        // This compares two booleans: the reason line must be there in the glowOnly run, which
        // asked for the GPU, and must be absent in the final run, which did not.
        EXPECT_EQ(log.find("starGlowDeviceReason = processingDevice gpu asked;") != std::string::npos, gpu) << log;
        EXPECT_NE(log.find(mode == "final" ? "starGlowAdapterMode = composite\n" : "starGlowAdapterMode = glow-layer\n"),
                  std::string::npos);
        EXPECT_NE(fromTextMode(VL_readTextFile(dir.file("progress.txt"))).find("percent=100\nstage=Completed\n"), std::string::npos);
        // Without IMREAD_UNCHANGED, imread would convert to 8 bits and the check for CV_16UC3
        // would fail on a correct file.
        const cv::Mat out = cv::imread(dir.file("out.tif"), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(out.type(), CV_16UC3);
        double lo = 0, hi = 0;
        // minMaxLoc takes a single channel, so reshape(1) lays the three channels out as one. The
        // limits then cover every sample of every colour.
        cv::minMaxLoc(out.reshape(1), &lo, &hi);
        EXPECT_GT(hi, 1000.0) << mode;
        // The glow layer alone is black away from the stars; the composite keeps the sky.
        if (mode == "final") {
            // A sky of 0.08 is about 5243 of 65535, so a floor of 3000 leaves room for the noise
            // and still fails on an image whose sky went black.
            EXPECT_GT(lo, 3000.0);
        } else {
            EXPECT_EQ(lo, 0.0);
        }
    }
}

// The plugin reads the result log as soon as it sees 100: the log must be
// final then, never "status = running".
TEST(StarGlowJob, ProgressShowsOneHundredOnlyOnceTheLogIsFinal) {
    TempDir dir;
    const std::string input = writeStarTiff(dir);
    struct Case {
        const char* name;
        std::string extra;
        const char* ending;
    };
    const Case cases[] = {
        {"completed", ",\"outputMode\":\"final\"", "status = success\n"},
        {"failed", ",\"outputMode\":\"final\",\"skyMaskPath\":" + jsonString(dir.file("none.png")) +
                       ",\"useSkyMask\":true",
         "error = Star Glow failed: skyMaskPath does not exist: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir.file("job.json"), jobText(dir, input, c.extra));
        // Both cases use one directory. Without this removal, the failing run could find the
        // finished log of the completed run and pass on it.
        std::remove(dir.file("result.log").c_str());
        std::vector<std::string> logsAt100;
        // The observer reads the log from inside the progress notification, which captures what a
        // reader woken by 100 would find at that moment. Writes to other paths and lower
        // percentages are passed over.
        VL_observeProgressWrites([&](const std::string& path, std::int32_t percent, const std::string&) {
            if (path == dir.file("progress.txt") && percent >= 100) {
                logsAt100.push_back(fromTextMode(VL_readTextFile(dir.file("result.log"))));
            }
        });
        VirtualClock time;
        const std::string log = VL_runStarGlowJobFile(dir.file("job.json"), time.clock());
        // The observer refers to locals of this iteration, so it is taken off before they go out
        // of scope, and before the ASSERT below can leave the test.
        VL_observeProgressWrites({});
        ASSERT_EQ(logsAt100.size(), 1u);
        EXPECT_EQ(logsAt100.front(), log);
        EXPECT_NE(log.find(c.ending), std::string::npos) << log;
    }
}

TEST(StarGlowJob, EveryFailureEndsInTheFailedLogAndProgress) {
    TempDir dir;
    const std::string input = writeStarTiff(dir);
    writeBytes(dir.file("small.tif"), std::string(100, 'x'));
    struct Case {
        std::string json;
        std::string message;
    };
    // These cases name the progress file with the key progressPath, where jobText uses progress.
    // The checks below expect the same file to be written either way.
    const std::string paths =
        "\"resultLog\":" + jsonString(dir.file("result.log")) + ",\"progressPath\":" + jsonString(dir.file("progress.txt"));
    // The cases also pin the order of the checks: the first lacks inputPath too but is refused for
    // its type, and the second lacks both paths but is refused for the input. The 60 seconds of
    // the last case pass in virtual time.
    const Case cases[] = {
        {"{\"type\":\"other\"," + paths + "}", "Job type is not star-glow-native-job."},
        {"{\"type\":\"star-glow-native-job\"," + paths + "}", "Missing inputPath."},
        {"{\"type\":\"star-glow-native-job\",\"inputPath\":" + jsonString(input) + "," + paths + "}", "Missing outputPath."},
        {jobText(dir, input, ",\"useSkyMask\":true"), "Sky Only is enabled, but sky mask could not be loaded."},
        {jobText(dir, dir.file("small.tif"), ""),
         "The exported temporary image never became complete within 60 seconds. Last validation: file size was not "
         "stable"},
    };
    for (const Case& c : cases) {
        std::remove(dir.file("progress.txt").c_str());
        writeBytes(dir.file("job.json"), c.json);
        VirtualClock time;
        const std::string log = VL_runStarGlowJobFile(dir.file("job.json"), time.clock());
        EXPECT_NE(log.find("status = failed\nerror = " + c.message + "\n"), std::string::npos) << log;
        EXPECT_EQ(fromTextMode(VL_readTextFile(dir.file("result.log"))), log) << c.message;
        EXPECT_NE(fromTextMode(VL_readTextFile(dir.file("progress.txt"))).find("percent=100\nstage=Failed\ndetail=" + c.message),
                  std::string::npos)
            << VL_readTextFile(dir.file("progress.txt"));
    }
    // Without a job file the failure has nowhere to go but to the caller.
    try {
        (void)VL_runStarGlowJobFile(dir.file("missing.json"), VirtualClock{}.clock());
        ADD_FAILURE() << "a missing job file was taken";
    } catch (const VL_JobRefused& refused) {
        EXPECT_STREQ(refused.what(), "Could not read Star Glow job JSON.");
    }
}

// The exported input is cut short, or removed, by another program just as
// the job decodes it (the job's clock pauses right before the decode): the
// job ends Failed naming the file and what became of it.
TEST(StarGlowJob, AnInputCutShortAtItsDecodeFailsTheJobNamingIt) {
    TempDir dir;
    const std::string input = dir.file("input.tif");
    TiffLayout layout;
    layout.width = 640;
    layout.height = 480;
    layout.samples = 3;
    layout.rowsPerStrip = 16;
    struct Case {
        const char* name;
        bool removed;
        std::string reason;
    };
    const Case cases[] = {
        {"cut to 4 KB", false, "it is a 640 x 480 8-bit RGB TIFF whose image data is damaged or cut short"},
        {"removed", true, "the file no longer exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The input is written afresh for each case, since the case before has cut or removed it.
        writeBytes(input, tiffBytes(layout));
        writeBytes(dir.file("job.json"), jobText(dir, input, ""));
        VirtualClock time;
        VL_StarGlowJobClock clock = time.clock();
        // The original sleep is copied before it is replaced. Calling clock.sleep from inside the
        // new function would call itself without end.
        const auto sleep = clock.sleep;
        clock.sleep = [&](std::chrono::milliseconds ms) {
            if (ms == std::chrono::milliseconds(500)) {  // the pause before the decode
                if (c.removed) {
                    std::remove(input.c_str());
                } else {
                    // At 8 bits the picture needs 640 x 480 x 3 = 921600 bytes, so 4096 bytes
                    // can't hold it, yet the expected message still gives its size and type.
                    std::filesystem::resize_file(nativePath(input), 4096);
                }
            }
            // Virtual time must still move on, or a wait that watches the clock would not see its
            // time pass.
            sleep(ms);
        };
        const std::string log = VL_runStarGlowJobFile(dir.file("job.json"), clock);
        const std::string message =
            "OpenCV could not decode the completed temporary image with either imread or in-memory imdecode: " + input +
            " (" + c.reason + ").";
        EXPECT_NE(log.find("status = failed\nerror = " + message + "\n"), std::string::npos) << log;
        EXPECT_NE(fromTextMode(VL_readTextFile(dir.file("progress.txt"))).find("percent=100\nstage=Failed\ndetail=" + message),
                  std::string::npos);
    }
}

}  // namespace

// The volume holding the output, progress and log fills while the job waits
// before its decode and empties once the job has given up: the job ends at
// 100 Failed with its final log, both landing once there is space again, and
// the input is unchanged.
TEST(StarGlowJob, ADiskThatFillsMidJobEndsItFailedOnceSpaceIsBack) {
    SmallVolume volume(256 * 1024);
    if (!volume.why().empty()) GTEST_SKIP() << volume.why();
    TempDir dir;
    const std::string input = writeStarTiff(dir);
    const std::string inputBytes = VL_readTextFile(input);
    // The input and the job file stay off the small volume, so filling it affects just what the
    // job writes. The output needs 128 x 96 x 3 x 2 = 73728 bytes of samples, which fit in 256 KB
    // until the filler is there.
    writeBytes(dir.file("job.json"), "{\"type\":\"star-glow-native-job\",\"inputPath\":" + jsonString(input) +
                                         ",\"outputPath\":" + jsonString(volume.file("out.tif")) +
                                         ",\"resultLog\":" + jsonString(volume.file("result.log")) +
                                         ",\"progress\":" + jsonString(volume.file("progress.txt")) +
                                         ",\"starAmount\":80,\"glowStrength\":2}");
    VirtualClock time;
    VL_StarGlowJobClock clock = time.clock();
    // Keeps a second 500 ms pause from filling the volume again once a fill has worked, and lets
    // the ASSERT after the run prove that the disk really was filled.
    bool filled = false;
    clock.sleep = [&time, &volume, &filled](std::chrono::milliseconds ms) {
        time.now += ms;
        // The settling pause right before the decode.
        if (ms == std::chrono::milliseconds(500) && !filled) filled = volume.fill("filler") > 0;
    };
    const std::string log = VL_runStarGlowJobFile(dir.file("job.json"), clock);
    ASSERT_TRUE(filled);
    EXPECT_NE(log.find("status = failed\n"), std::string::npos) << log;

    // The files are looked at after the filler is gone, because the final log and progress may
    // land no earlier than that.
    const std::string shown = volume.emptyAndAwaitTheEnd("filler", log);
    EXPECT_EQ(fromTextMode(VL_readTextFile(volume.file("result.log"))), log);
    EXPECT_EQ(shown.rfind("percent=100\nstage=Failed\ndetail=", 0), 0u) << shown;
    EXPECT_EQ(VL_readTextFile(input), inputBytes);
}
