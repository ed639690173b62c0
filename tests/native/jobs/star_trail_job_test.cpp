/*
 * Exercises the star trail job from the bottom up: the decoded frame cache and the sizing
 * arithmetic are called directly, then whole runs go through VL_runStarTrailNativeJobWith. The
 * tests that run jobs render a synthetic star field into a temporary directory, write a JSON job
 * over those files, and compare the returned log, the files left behind and the reported progress.
 * The channel count picks the road: one-channel frames go through the shared engine, while
 * four-channel frames are refused by it and fall back to the host path unless window integration
 * is on. Where no rejection is expected, the reference image is the per-pixel maximum of the
 * rendered frames, matched exactly.
 */
#include "jobs/star_trail_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "jobs/star_trail_kit/star_trail_host.h"
#include "images/opencv_loader.h"
#include "jobs/star_trail_adapter.h"
#include "temp_dir.h"
#include "text/text_files.h"
#include "tiff_bytes.h"

namespace {

// Unsigned 64-bit, because the memory figures below start at 4 * kGiB, which no longer fits in 32
// bits.
constexpr std::uint64_t kGiB = 1ull << 30;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the
// calling test is marked failed but carries on with its next statement.
void loadOpenCv() {
    std::string error;
    ASSERT_TRUE(VL_ensureOpenCvLoaded(error)) << error;
}

// A 16-bit grey star field turning 0.4 degrees per frame about a point off
// the image, with sky noise.
cv::Mat renderFrame(int frame, int width = 200, int height = 150) {
    // The star generator has the same seed for every frame, so position and brightness repeat and
    // only the rotation moves a star. The ranges reach 30 pixels past each edge so that stars can
    // turn into view from outside.
    std::mt19937 stars(7);
    std::uniform_real_distribution<double> ux(-30.0, width + 30.0), uy(-30.0, height + 30.0), ua(6000.0, 30000.0);
    cv::Mat image(height, width, CV_16UC1);
    // The noise seed depends on the frame number: frames differ from one another, yet each one
    // comes out the same whenever it is rendered again.
    std::mt19937 rng(static_cast<unsigned>(100 + frame));
    std::normal_distribution<double> noise(3000.0, 150.0);
    cv::Mat_<double> field(height, width);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) field(y, x) = noise(rng);
    // Frame 1 is turned by 0.4 degrees, about 0.00698 radians. The middle of a 200 x 150 image,
    // (100, 75), lies about 410 pixels from the centre of rotation, so a star there moves nearly 3
    // pixels per frame, enough to leave a trail.
    const double angle = 0.4 * frame * 3.14159265358979 / 180.0;
    const double cx = -150.0, cy = 400.0;
    for (int i = 0; i < 120; ++i) {
        const double x0 = ux(stars), y0 = uy(stars), amplitude = ua(stars);
        const double sx = cx + std::cos(angle) * (x0 - cx) - std::sin(angle) * (y0 - cy);
        const double sy = cy + std::sin(angle) * (x0 - cx) + std::cos(angle) * (y0 - cy);
        // Each star is a Gaussian of sigma 1.3 drawn on an 11 x 11 patch. At 5 pixels from the
        // centre it has fallen to about 0.0006 of its peak, so cutting it off there leaves no
        // visible edge.
        for (int y = static_cast<int>(sy) - 5; y <= static_cast<int>(sy) + 5; ++y)
            for (int x = static_cast<int>(sx) - 5; x <= static_cast<int>(sx) + 5; ++x) {
                // Stars are placed outside the image on purpose, so a patch may lie partly or
                // wholly off it; without this test the write would go past the field.
                if (x < 0 || y < 0 || x >= width || y >= height) continue;
                field(y, x) += amplitude * std::exp(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / (2 * 1.3 * 1.3));
            }
    }
    // The sum is kept in double until here so that overlapping stars add up without wrapping; the
    // conversion rounds and saturates at 65535.
    field.convertTo(image, CV_16U);
    return image;
}

// The two lists run in parallel: frames[i] holds the pixels that were written to paths[i], so a
// test can work out the expected trail without reading the inputs back.
struct Sequence {
    std::vector<std::string> paths;
    std::vector<cv::Mat> frames;
};

// Writes frame0.tif, frame1.tif and so on. With channels == 4 the grey value is repeated in blue,
// green and red and the alpha is 65535; any other value leaves the frame grey.
Sequence writeSequence(const TempDir& dir, int count, int channels = 1) {
    Sequence s;
    for (int f = 0; f < count; ++f) {
        cv::Mat frame = renderFrame(f);
        if (channels == 4) cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGRA);
        s.paths.push_back(dir.file("frame" + std::to_string(f) + ".tif"));
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(cv::imwrite(s.paths.back(), frame));
        s.frames.push_back(frame);
    }
    return s;
}

std::string quoted(const std::string& text) { return jsonString(text); }

// The comma goes before every item but the first, so an empty list gives "[]" and one path gives
// no stray comma.
std::string jsonList(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? "," : "") + quoted(paths[i]);
    return out + "]";
}

// A job file over `inputs` with the output, progress and log in `dir`, plus
// any further members.
std::string writeJob(const TempDir& dir, const std::vector<std::string>& inputs, const std::string& extra = "") {
    // The job file has a fixed name, so a second call with the same directory replaces the first
    // job. The output is also fixed at trail.tif, which is how a second run in one directory meets
    // an existing output. `extra` is pasted in before the closing brace and so must start with its
    // own comma when not empty.
    const std::string path = dir.file("startrail_job_native.json");
    writeBytes(path, "{\"type\":\"startrail-native-job\",\"inputs\":" + jsonList(inputs) +
                         ",\"output\":" + quoted(dir.file("trail.tif")) + ",\"progress\":" +
                         quoted(dir.file("progress.txt")) + ",\"resultLog\":" + quoted(dir.file("result.log")) +
                         extra + "}");
    return path;
}

// Collects the progress calls of one run in order, keeping percent and stage and dropping the
// detail text. The function from sink() holds a pointer to this object, so the object must outlive
// the run. The lock covers the appends; the tests read `seen` without it once the run has
// returned.
struct Reports {
    std::mutex lock;
    std::vector<std::pair<std::int32_t, std::string>> seen;
    VL_StageProgress sink() {
        return [this](std::int32_t percent, const std::string& stage, const std::string&) {
            std::lock_guard<std::mutex> guard(lock);
            seen.emplace_back(percent, stage);
        };
    }
};

// Matches a whole line, not a part of one: "frames = 4" is not found in "frames = 40". The newline
// put in front lets the first line match too; a last line without a line end does not match.
bool hasLine(const std::string& log, const std::string& line) {
    return ("\n" + log).find("\n" + line + "\n") != std::string::npos;
}

// Follows which frames stay cached by giving each file a one-value image and later changing the
// files on disk: an old value means the cached frame was returned, a new one means the file was
// decoded again.
TEST(StarTrailDecodedFrameCache, FirstFrameIsAHitAndFramesReadTwiceGoFirst) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int k = 0; k < 8; ++k) {
        paths.push_back(dir.file("f" + std::to_string(k) + ".png"));
        ASSERT_TRUE(cv::imwrite(paths.back(), cv::Mat(4, 4, CV_8UC1, cv::Scalar(k))));
    }
    // A decode shows in the value: the files are rewritten after the first reads.
    const auto valueOf = [](const cv::Mat& m) { return m.empty() ? -1 : static_cast<int>(m.at<std::uint8_t>(0, 0)); };
    // Adds 100 to the file's value, so a read of frame 3 yields 3 from the cache and 103 from the
    // disk.
    const auto rewrite = [&](int k) { ASSERT_TRUE(cv::imwrite(paths[k], cv::Mat(4, 4, CV_8UC1, cv::Scalar(100 + k)))); };

    VLStarTrailNativeJob job;
    job.inputs = paths;
    VLDecodedFrameCache seeded;
    seeded.capacity = VL_decodedFrameCacheCapacity(job);
    EXPECT_EQ(seeded.capacity, 6u);
    const cv::Mat first(4, 4, CV_8UC1, cv::Scalar(42));
    VL_seedDecodedFrameCache(seeded, job, first);
    // Compares buffer addresses, not pixels: the seeded frame has to come back as the same memory.
    // The file for this path holds 0 while the seeded frame holds 42, so a decode would also give
    // other pixels.
    EXPECT_EQ(VL_getCachedDecodedFrame(seeded, paths[0]).data, first.data) << "the runner's frame, not a decode";

    // Seven distinct paths through capacity 6: the eighth read of the first decodes again.
    VLDecodedFrameCache evicting;
    evicting.capacity = 6;
    // The first six reads fill the cache and the seventh pushes out path 0, the least recently
    // used. Its file is then changed to 100, and reading 100 shows that the entry was really gone.
    for (int k = 0; k < 7; ++k) EXPECT_EQ(valueOf(VL_getCachedDecodedFrame(evicting, paths[k])), k);
    EXPECT_EQ(evicting.entries.size(), 6u);
    rewrite(0);
    EXPECT_EQ(valueOf(VL_getCachedDecodedFrame(evicting, paths[0])), 100);

    // A path read a second time has had its use (a neighbour, then the frame
    // merged) and goes before any read once: after 0..5, 2 again, 0 again and
    // 6, 2 goes; then 7 pushes out 0.
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(cv::imwrite(paths[k], cv::Mat(4, 4, CV_8UC1, cv::Scalar(k))));
    VLDecodedFrameCache protecting;
    protecting.capacity = 6;
    // These six reads leave every entry read once. The second reads of 2 and then 0 mark those two
    // as used up, with 2 the older of the pair, which settles the order in which they leave.
    for (int k = 0; k < 6; ++k) VL_getCachedDecodedFrame(protecting, paths[k]);
    VL_getCachedDecodedFrame(protecting, paths[2]);
    VL_getCachedDecodedFrame(protecting, paths[0]);
    VL_getCachedDecodedFrame(protecting, paths[6]);
    // Changes the files only after they are cached, so the last reads can tell a decode (102 for
    // path 2) from a kept frame (still 3 for path 3).
    for (int k = 0; k < 6; ++k) rewrite(k);
    EXPECT_EQ(protecting.entries.count(paths[2]), 0u) << "read twice, and the least recent of those";
    EXPECT_EQ(protecting.entries.count(paths[0]), 1u);
    // The cache now holds 0, 1, 3, 4, 5 and 6. Path 0 was used more recently than 1, 3, 4 and 5,
    // so plain least-recently-used order would have dropped 1; having been read twice outweighs
    // that.
    VL_getCachedDecodedFrame(protecting, paths[7]);
    EXPECT_EQ(protecting.entries.count(paths[0]), 0u) << "read twice goes before read once";
    // None read twice now: the least recently used goes, 1.
    EXPECT_EQ(valueOf(VL_getCachedDecodedFrame(protecting, paths[2])), 102);
    EXPECT_EQ(protecting.entries.count(paths[1]), 0u);
    EXPECT_EQ(valueOf(VL_getCachedDecodedFrame(protecting, paths[3])), 3);

    // The capacity is one more than the window for windows 1 to 9, as 5 gives 6. A window of 15
    // gives the same 10 as a window of 9, so the memory held stays bounded.
    const std::pair<std::int32_t, std::uint64_t> windows[] = {{3, 4}, {5, 6}, {9, 10}, {1, 2}, {15, 10}};
    for (auto [window, capacity] : windows) {
        job.temporalWindow = window;
        EXPECT_EQ(VL_decodedFrameCacheCapacity(job), capacity) << window;
    }
    // Window integration overrides the window: the job still has the temporalWindow of 15 left by
    // the loop, yet the capacity drops to 1.
    job.windowIntegrationEnabled = true;
    EXPECT_EQ(VL_decodedFrameCacheCapacity(job), 1u);
}

// A 24-megapixel RGB 16-bit frame: each neighbour read ahead is charged its
// cached decoded frame, the file's bytes and its luminance (366 MiB); 4 GiB
// stay reserved and the run's own frames (2197 MiB) first. Two reads keep
// pace with the merge, however much is free.
TEST(StarTrailDecodedFrameCache, NeighboursReadAheadFitTheFreeMemoryAndTheCores) {
    // The matrix header claims 4000 x 6000 pixels but points at this single sample, which avoids
    // allocating 137 MiB. Any code that touched a pixel beyond the first would read outside the
    // variable.
    static std::uint16_t sample = 0;
    const cv::Mat frame(4000, 6000, CV_16UC3, &sample);  // only its size and type are read
    constexpr std::uint64_t kMiB = 1ull << 20;
    // The reserve and the run's own frames take 4096 + 2197 = 6293 MiB. One neighbour fits from
    // about 6659 MiB and two from about 7025, so 7000 gives 1 and 7300 gives 2. The result never
    // falls to 0 in these rows, even with no free memory, and 65536 MiB still gives only 2. One
    // thread or an unknown count gives 1.
    const struct {
        std::uint64_t availableMiB, threads, expected;
    } cases[] = {{0, 8, 1},    {4096, 8, 1},  {6600, 8, 1},  {7000, 8, 1},
                 {7300, 8, 2}, {65536, 8, 2}, {65536, 1, 1}, {65536, 0, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(VL_starTrailNeighborReadAhead(c.availableMiB * kMiB, frame, 6, c.threads), c.expected)
            << c.availableMiB << " MiB, " << c.threads << " threads";
}

// The engine and the host path read the same word by different rules, and this table pins both.
// The engine turns rejection off for the exact word "off" alone; the host path takes plain Lighten
// for several spellings. "Off" therefore keeps rejection on in the engine but means Lighten on the
// host path.
TEST(StarTrailRunner, RejectionWordsOfTheEngineAndOfTheHostPath) {
    using Mode = velmora::startrail::RejectionMode;
    struct Case {
        const char* mode;
        bool engineRejection;
        bool directLighten;
        Mode engineMode;
    };
    // Matching is by exact case: "none" is a Lighten word and "None" is not, "high" selects the
    // high mode and "High" falls back to medium. The empty word counts as rejection at medium on
    // both roads.
    const Case cases[] = {{"off", false, true, Mode::medium},    {"Off", true, true, Mode::medium},
                          {"false", true, true, Mode::medium},   {"disabled", true, true, Mode::medium},
                          {"none", true, true, Mode::medium},    {"0", true, true, Mode::medium},
                          {"None", true, false, Mode::medium},   {"OFF", true, false, Mode::medium},
                          {"medium", true, false, Mode::medium}, {"low", true, false, Mode::low},
                          {"high", true, false, Mode::high},     {"High", true, false, Mode::medium},
                          {"", true, false, Mode::medium}};
    for (const Case& c : cases) {
        VLStarTrailNativeJob job;
        job.rejectionMode = c.mode;
        const velmora::startrail::Settings s = VL_starTrailEngineSettings(job);
        EXPECT_EQ(s.rejection, c.engineRejection) << c.mode;
        EXPECT_EQ(s.rejectionMode, c.engineMode) << c.mode;
        EXPECT_EQ(VL_isDirectLightenMode(c.mode), c.directLighten) << c.mode;
    }
}

// Checks the copying of job fields into engine settings, where doubles become floats, and the two
// words that turn into numbers.
TEST(StarTrailRunner, EngineSettingsFollowTheJob) {
    VLStarTrailNativeJob job;
    job.temporalWindow = 7;
    job.registrationMaximumStars = 1200;
    job.maskGrowPx = 3;
    job.sigmaLow = 2.5;
    job.rejectionThresholdPct = 150.0;
    job.aircraftSensitivity = 60.0;
    job.cometEnabled = true;
    job.cometStrength = 30.0;
    job.windowIntegrationEnabled = true;
    job.blendingRefinementEnabled = false;
    const velmora::startrail::Settings s = VL_starTrailEngineSettings(job);
    EXPECT_EQ(s.temporalWindow, 7);
    EXPECT_EQ(s.registrationCatalogMaximumStars, 1200u);
    EXPECT_EQ(s.maskGrowPx, 3);
    EXPECT_FLOAT_EQ(s.sigmaLow, 2.5f);
    EXPECT_FLOAT_EQ(s.rejectionThresholdPct, 150.0f);
    EXPECT_FLOAT_EQ(s.aircraftSensitivity, 60.0f);
    EXPECT_TRUE(s.comet);
    EXPECT_FLOAT_EQ(s.cometStrength, 30.0f);
    EXPECT_TRUE(s.windowIntegrationEnabled);
    EXPECT_FALSE(s.blendingRefinementEnabled);
    // An unknown direction is taken as forward: "Both" with a capital is not recognised and gives
    // 0, not 2.
    const std::pair<const char*, std::int32_t> directions[] = {{"forward", 0}, {"reverse", 1}, {"both", 2}, {"Both", 0}};
    for (auto [word, code] : directions) {
        job.cometDirection = word;
        EXPECT_EQ(VL_starTrailEngineSettings(job).cometDirection, code) << word;
    }
    // The word becomes a number that doubles at each step: 2, 4, 8. An unknown word gets the value
    // of "standard".
    const std::pair<const char*, std::int32_t> strengths[] = {{"subtle", 2}, {"standard", 4}, {"strong", 8}, {"x", 4}};
    for (auto [word, radius] : strengths) {
        job.blendingRefinementStrength = word;
        EXPECT_EQ(VL_starTrailEngineSettings(job).blendingRefinementStrength, radius) << word;
    }
}

TEST(StarTrailRunner, HostWorkersAreBoundedByThreadsAndFreeMemory) {
    // The 64-bit factor matters further down: 3 * kRgb16 * 5 is 2,160,000,000, which is more than
    // a signed 32-bit integer can hold.
    constexpr std::uint64_t kRgb16 = 6000ull * 4000 * 3 * 2;
    // Eight 16-bit frames, plus float copies of the frame and its four neighbours.
    const VLStarTrailHostSizing example = VL_sizeStarTrailHostPath(kRgb16, 2, 100, 5, false, 8, 16 * kGiB);
    EXPECT_EQ(example.frameBytes, 144000000u);
    EXPECT_EQ(example.framesHeld, 8u);
    EXPECT_EQ(example.floatCopiesBytes, 5u * 288000000u);
    EXPECT_EQ(example.bytesPerWorker, 2592000000u);
    EXPECT_EQ(example.memoryLimit, 4u);
    EXPECT_EQ(example.cpuLimit, 7u);
    EXPECT_EQ(example.workers, 4);

    struct Case {
        const char* name;
        std::int32_t frames, window;
        bool direct;
        unsigned threads;
        std::uint64_t freeMemory;
        std::int32_t workers;
    };
    // Every row uses the same frame size and changes one of the limits: frame count, threads or
    // free memory. Free memory of 0 means unknown and sets no memory limit, and neither does
    // exactly 4 GiB. One byte more switches the limit on, and it then gives 1 worker because a run
    // needs at least one. Plain Lighten needs no float copies, so 15 frames' worth above the
    // reserve is enough for 5 workers.
    const Case cases[] = {
        {"exactly 4 GiB free: no memory limit", 100, 5, false, 8, 4 * kGiB, 7},
        {"free memory unknown", 100, 5, false, 16, 0, 13},
        {"frames alone fit, float copies do not: one", 100, 5, false, 8, 4 * kGiB + 1152000000, 1},
        {"two workers' frames and float copies above the reserve", 100, 5, false, 8, 4 * kGiB + 2 * 2592000000ull, 2},
        {"below one worker: still one", 100, 5, false, 8, 4 * kGiB + 1, 1},
        {"no more workers than frames", 3, 5, false, 8, 64 * kGiB, 3},
        {"threads unknown count as 4", 100, 5, false, 0, 0, 4},
        {"plain Lighten holds 3 frames", 100, 5, true, 32, 4 * kGiB + 3 * kRgb16 * 5, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VL_sizeStarTrailHostPath(kRgb16, 2, c.frames, c.window, c.direct, c.threads, c.freeMemory).workers,
                  c.workers)
            << c.name;
    }
    // Two frames: one neighbour each, the frame and three working images charged besides.
    EXPECT_EQ(VL_sizeStarTrailHostPath(kRgb16, 2, 2, 9, false, 8, 0).framesHeld, 5u);
    // With enough frames the window of 9 counts in full: 8 neighbours, the frame itself and 3
    // working images.
    EXPECT_EQ(VL_sizeStarTrailHostPath(kRgb16, 2, 100, 9, false, 8, 0).framesHeld, 12u);
}

// A side output must not overwrite something the job reads or writes. The check is tried first on
// paths alone, none of which exist on disk, and then through the runner with real files.
TEST(StarTrailRunner, SideOutputsMayNotNameAnyOtherFileOfTheJob) {
    TempDir dir;
    VLStarTrailNativeJob job;
    job.inputs = {dir.file("a.tif"), dir.file("b.tif")};
    job.foregroundInputs = {dir.file("fg.tif")};
    job.maskInput = dir.file("mask.png");
    // The output has already been renumbered here while `requested` keeps the name the user asked
    // for. Both are off limits to a side output, and the table tries each.
    job.output = dir.file("trail_1.tif");
    const std::string requested = dir.file("trail.tif");
    struct Case {
        std::string sky, foreground, expected;
    };
    // An empty expected text means no conflict, and an empty side output is simply not requested.
    // "/./" and "//" in a path do not hide a match, but the message quotes the path as the job
    // spelled it. When the two side outputs collide, the sky spelling is the one quoted.
    const Case cases[] = {
        {dir.file("sky.tif"), dir.file("fgstack.tif"), ""},
        {"", "", ""},
        {dir.path() + "/./a.tif", "", "Star Trail failed: skyOutput names an input: " + dir.path() + "/./a.tif"},
        {"", requested, "Star Trail failed: foregroundOutput names the output: " + requested},
        {job.output, "", "Star Trail failed: skyOutput names the output: " + job.output},
        {"", dir.file("fg.tif"), "Star Trail failed: foregroundOutput names a foreground input: " + dir.file("fg.tif")},
        {dir.file("mask.png"), "", "Star Trail failed: skyOutput names the mask: " + dir.file("mask.png")},
        {dir.file("side.tif"), dir.path() + "//side.tif",
         "Star Trail failed: skyOutput and foregroundOutput name the same file: " + dir.file("side.tif")},
    };
    for (const Case& c : cases) {
        job.skyOutput = c.sky;
        job.foregroundOutput = c.foreground;
        EXPECT_EQ(VL_starTrailSideOutputConflict(job, requested), c.expected);
    }

    // Through the runner: refused before any image is written.
    loadOpenCv();
    const Sequence seq = writeSequence(dir, 2);
    const std::string jobPath = writeJob(dir, seq.paths, ",\"skyOutput\":" + quoted(seq.paths[1]));
    const std::string log = VL_runStarTrailNativeJobWith(jobPath, {});
    // The runner words this conflict differently from the direct check above, giving the position
    // in the list, inputs[1], as well as the path.
    EXPECT_EQ(log, "Star Trail native job failed.\nstatus=failed\nerror=Star Trail failed: skyOutput and inputs[1] "
                   "name the same file: " +
                       seq.paths[1] + "\n");
    EXPECT_FALSE(exists(dir.file("trail.tif")));
    EXPECT_EQ(fromTextMode(VL_readTextFile(dir.file("result.log"))), log);
}

// With rejection off the engine's trail must be the per-pixel maximum of the frames, to the last
// grey level. The second run in the same directory covers the numbered output and a side output
// that this road does not write.
TEST(StarTrailRunner, EngineRoadWritesTheTrailAndLogsWhichRejectionRan) {
    loadOpenCv();
    TempDir dir;
    const Sequence seq = writeSequence(dir, 4);
    // Starts from a copy so that the maximum is not written into the first frame's own buffer,
    // which seq still holds and the loop reads again.
    cv::Mat lighten = seq.frames[0].clone();
    for (const cv::Mat& frame : seq.frames) cv::max(lighten, frame, lighten);

    const std::string off = VL_runStarTrailNativeJobWith(writeJob(dir, seq.paths, ",\"rejectionMode\":\"off\""), {});
    // rfind with start 0 only tries a match at the very beginning, so this asks whether the log
    // starts with these lines, in this order.
    ASSERT_EQ(off.rfind("Star Trail shared Standalone core completed.\nstatus=success\n"
                        "starTrailAuthority = standalone_StarTrailEngine\noutput=" + dir.file("trail.tif") + "\n",
                        0),
              0u)
        << off;
    EXPECT_TRUE(hasLine(off, "rejection=off")) << off;
    EXPECT_TRUE(hasLine(off, "decodedFrameCache = bounded-lru;capacity=6")) << off;
    EXPECT_TRUE(hasLine(off, "frames = 4")) << off;
    EXPECT_TRUE(hasLine(off, "rejectedPixels = 0")) << off;
    const cv::Mat trail = cv::imread(dir.file("trail.tif"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(trail.type(), CV_16UC1);
    EXPECT_EQ(cv::norm(trail, lighten, cv::NORM_INF), 0.0);
    EXPECT_EQ(fromTextMode(VL_readTextFile(dir.file("result.log"))), off);
    EXPECT_EQ(fromTextMode(VL_readTextFile(dir.file("progress.txt"))).rfind("percent=100\nstage=Completed\n", 0), 0u);

    // Again, into a numbered output since trail.tif now exists.
    Reports reports;
    VL_StarTrailJobServices services;
    services.progress = reports.sink();
    const std::string again = VL_runStarTrailNativeJobWith(
        writeJob(dir, seq.paths, ",\"rejectionMode\":\"off\",\"skyOutput\":" + quoted(dir.file("sky.tif"))), services);
    EXPECT_TRUE(hasLine(again, "output=" + dir.file("trail_1.tif"))) << again;
    // A side output the shared core does not write is named with the reason.
    EXPECT_TRUE(hasLine(again, "skyOutputNotWritten=" + dir.file("sky.tif"))) << again;
    EXPECT_TRUE(hasLine(again, "skyOutputNotWrittenReason=the shared core writes the finished image to output only"))
        << again;
    EXPECT_FALSE(exists(dir.file("sky.tif")));
    EXPECT_TRUE(exists(dir.file("trail_1.tif")));
    // Checked with ASSERT because the next lines index the first two reports. The renaming is
    // reported before the engine is prepared, both at 1 percent.
    ASSERT_GE(reports.seen.size(), 2u);
    EXPECT_EQ(reports.seen[0], (std::pair<std::int32_t, std::string>{1, "Output filename"}));
    EXPECT_EQ(reports.seen[1], (std::pair<std::int32_t, std::string>{1, "Preparing Native Engine"}));
    EXPECT_EQ(cv::norm(cv::imread(dir.file("trail.tif"), cv::IMREAD_UNCHANGED), lighten, cv::NORM_INF), 0.0)
        << "the existing output is left alone";
}

// Calls the adapter without the runner, so each refusal text is seen before the runner turns it
// into a fallback or a failure. The first frame is passed in as an image; the others are read from
// job.inputs.
TEST(StarTrailRunner, AdapterRefusesWhatTheEngineCannotTake) {
    loadOpenCv();
    TempDir dir;
    const Sequence seq = writeSequence(dir, 3);
    VLStarTrailNativeJob job;
    job.inputs = seq.paths;
    job.output = dir.file("trail.tif");
    job.rejectionMode = "off";
    std::string text;

    // The pixels are left unset, as the four channels alone bring the refusal.
    EXPECT_FALSE(VL_starTrailStandaloneCore(job, cv::Mat(150, 200, CV_16UC4), text, {}));
    EXPECT_EQ(text, "shared StarTrailEngine streaming adapter currently supports 1 or 3 channels");

    bool refused = false;
    // cv::Mat takes rows before columns, so (150, 201) is the image that the message calls 201 x
    // 150. Only the width is off by one; the later 8-bit case has the right size and the wrong
    // depth.
    ASSERT_TRUE(cv::imwrite(seq.paths[2], cv::Mat(150, 201, CV_16UC1, cv::Scalar(5))));
    EXPECT_FALSE(VL_starTrailStandaloneCore(job, seq.frames[0], text, {}, {}, {}, &refused));
    EXPECT_EQ(text, "the input " + seq.paths[2] +
                        " is a 201 x 150 16-bit gray image; every frame must be a 200 x 150 16-bit gray image like the "
                        "first");
    EXPECT_TRUE(refused);
    ASSERT_TRUE(cv::imwrite(seq.paths[2], cv::Mat(150, 200, CV_8UC1, cv::Scalar(5))));
    EXPECT_FALSE(VL_starTrailStandaloneCore(job, seq.frames[0], text, {}));
    EXPECT_EQ(text, "the input " + seq.paths[2] +
                        " is a 200 x 150 8-bit gray image; every frame must be a 200 x 150 16-bit gray image like the "
                        "first");

    // Puts the good frame back, so that the next refusal can come only from the foreground input
    // without a mask. The foreground is cleared again before the cancel case for the same reason.
    ASSERT_TRUE(cv::imwrite(seq.paths[2], seq.frames[2]));
    job.foregroundInputs = {seq.paths[0]};
    EXPECT_FALSE(VL_starTrailStandaloneCore(job, seq.frames[0], text, {}));
    EXPECT_EQ(text, "sky mask is empty");
    EXPECT_FALSE(exists(job.output));

    job.foregroundInputs.clear();
    int asked = 0;
    // The predicate says no the first time and yes from the second call on, so the cancel arrives
    // after work has begun. No output may be left at that point either.
    EXPECT_FALSE(VL_starTrailStandaloneCore(job, seq.frames[0], text, [&asked] { return ++asked > 1; }));
    EXPECT_EQ(text, "Star Trail cancelled.");
    EXPECT_FALSE(exists(job.output));
}

// A frame after the first that vanishes once the job has checked its paths,
// is damaged, is of a kind no trail takes or of another size: the job ends
// Failed naming it and what is wrong (not a mismatch from the host road it
// used to fall back to), writes no output and changes no input.
TEST(StarTrailRunner, BadFramesFailTheJobNamingThem) {
    loadOpenCv();
    TiffLayout layout;
    layout.width = 200;
    layout.height = 150;
    layout.bits = 16;
    const std::string like = " image; every frame must be a 200 x 150 16-bit gray image like the first";
    struct Case {
        const char* name;
        // Puts the odd file in place before the run. The vanishing case writes a good frame here,
        // since that file has to pass the path check before it is removed.
        std::function<void(const std::string&)> write;
        bool vanishes;
        std::string detail;  // after "Star Trail failed: "; <f> stands for the frame's path
    };
    const auto image = [](cv::Mat mat) {
        return [mat](const std::string& path) { ASSERT_TRUE(cv::imwrite(path, mat)); };
    };
    // The damaged file keeps only the first 400 bytes of a TIFF whose pixels alone take 60,000, so
    // it can still be described in the message but not decoded. The float and wrong-size files
    // decode well and fail only the comparison with the first frame.
    const Case cases[] = {
        {"vanished", image(renderFrame(1)), true, "could not load input: <f> (the file no longer exists)"},
        {"damaged", [&](const std::string& path) { writeBytes(path, tiffBytes(layout).substr(0, 400)); }, false,
         "could not load input: <f> (it is a 200 x 150 16-bit gray TIFF whose image data is damaged or cut short)"},
        {"float", image(cv::Mat(150, 200, CV_32FC1, cv::Scalar(0.5))), false,
         "the input <f> is a 200 x 150 32-bit float gray" + like},
        {"other size", image(cv::Mat(150, 201, CV_16UC1, cv::Scalar(5))), false,
         "the input <f> is a 201 x 150 16-bit gray" + like},
    };
    // Runs the table with plain Lighten and again with rejection, because both have to name the
    // bad frame in the same words.
    for (const bool rejection : {false, true}) {
        for (const Case& c : cases) {
            // A missing file is waited for 6 s, as one the host is still writing: once is enough.
            if (rejection && c.vanishes) continue;
            SCOPED_TRACE(std::string(c.name) + (rejection ? ", rejection" : ", lighten"));
            TempDir dir;
            Sequence seq = writeSequence(dir, 3);
            const std::string& frame = seq.paths[1];
            c.write(frame);
            std::vector<std::size_t> hashes;
            // Taken after the odd frame has been written, so the damaged file too must come out of
            // the run byte for byte as it went in.
            for (const std::string& path : seq.paths) hashes.push_back(std::hash<std::string>{}(VL_readTextFile(path)));
            VL_StarTrailJobServices services;
            // The first frame is loaded once the paths are checked: the odd frame goes then.
            std::string last;
            // Removes the file from inside the progress call, which puts the loss at a fixed point
            // of the run without any timing. `last` is overwritten on each report and so ends up
            // holding the final one.
            services.progress = [&](std::int32_t percent, const std::string& stage, const std::string& text) {
                if (c.vanishes && stage == "Loading Images") std::filesystem::remove(nativePath(frame));
                last = std::to_string(percent) + " " + stage + ": " + text;
            };
            const std::string log = VL_runStarTrailNativeJobWith(
                writeJob(dir, seq.paths, rejection ? "" : ",\"rejectionMode\":\"off\""), services);
            std::string detail = "Star Trail failed: " + c.detail;
            // Every detail in the table contains <f>; a new case without it would make replace
            // throw, since find would return npos.
            detail.replace(detail.find("<f>"), 3, frame);
            EXPECT_EQ(last, "100 Failed: " + detail);
            EXPECT_EQ(log, "Star Trail native job failed.\nstatus=failed\nerror=" + detail + "\n");
            EXPECT_FALSE(exists(dir.file("trail.tif")));
            for (std::size_t i = 0; i < seq.paths.size(); ++i) {
                if (i == 1 && c.vanishes) continue;
                EXPECT_EQ(std::hash<std::string>{}(VL_readTextFile(seq.paths[i])), hashes[i]) << seq.paths[i];
            }
        }
    }
}

// Four channels are refused by the engine, and window integration exists only there, so the job
// has to fail instead of falling back to the host path. The error keeps the engine's own reason
// after the colon.
TEST(StarTrailRunner, FourChannelsLeaveTheEngineAndWindowIntegrationThenFails) {
    loadOpenCv();
    TempDir dir;
    const Sequence seq = writeSequence(dir, 2, 4);
    const std::string log =
        VL_runStarTrailNativeJobWith(writeJob(dir, seq.paths, ",\"windowIntegrationEnabled\":true"), {});
    const std::string error =
        "Star Trail Window Integration requires the shared RGB/mono core and cannot use the legacy host fallback: "
        "shared StarTrailEngine streaming adapter currently supports 1 or 3 channels";
    EXPECT_EQ(log, "Star Trail native job failed.\nstatus=failed\nerror=" + error + "\n");
    EXPECT_EQ(fromTextMode(VL_readTextFile(dir.file("progress.txt"))).rfind("percent=100\nstage=Failed\ndetail=" + error + "\n", 0), 0u);
    EXPECT_FALSE(exists(dir.file("trail.tif")));
}

// Without window integration the same refusal sends the job to the host path, and the log must
// start with the reason for the fallback. Both runs share one directory, so the order of the two
// cases matters.
TEST(StarTrailRunner, FourChannelsGoDownTheHostPathWithItsOwnLog) {
    loadOpenCv();
    TempDir dir;
    const Sequence seq = writeSequence(dir, 3, 4);
    cv::Mat lighten = seq.frames[0].clone();
    for (const cv::Mat& frame : seq.frames) cv::max(lighten, frame, lighten);
    struct Case {
        const char* mode;
        const char* stage;
        const char* output;
        const char* maskedFrames;  // four channels: the engine's neighbour test cannot take them
    };
    // The second run finds trail.tif and writes a numbered file.
    const Case cases[] = {{"none", "Building star trails", "trail.tif", "hostRejectionFallbackFrames=0"},
                          {"None", "Building star trails with rejection", "trail_1.tif", "hostRejectionFallbackFrames=3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Reports reports;
        VL_StarTrailJobServices services;
        services.progress = reports.sink();
        // One byte above the reserve switches the memory limit on and leaves room for less than
        // one worker, so the run uses 1 whatever machine it is on. In whole megabytes the figure
        // is still 4096.
        services.freeMemory = [] { return std::optional<std::uint64_t>(4 * kGiB + 1); };
        const std::string log = VL_runStarTrailNativeJobWith(
            writeJob(dir, seq.paths, std::string(",\"rejectionMode\":\"") + c.mode + "\""), services);
        ASSERT_EQ(log.rfind("sharedCoreFallback=shared StarTrailEngine streaming adapter currently supports 1 or 3 "
                            "channels\nStar Trail native job completed.\nstatus=success\nframes=3\nrejectionMode=" +
                                std::string(c.mode) + "\n",
                            0),
                  0u)
            << log;
        EXPECT_TRUE(hasLine(log, "workers=1")) << "one worker's frames fit above the reserve";
        EXPECT_TRUE(hasLine(log, "availablePhysicalRamMB=4096")) << log;
        EXPECT_TRUE(hasLine(log, "output=" + dir.file(c.output))) << log;
        const bool numbered = std::string(c.output) != "trail.tif";
        // The requestedOutput line must be there when the name was changed and absent when it was
        // not, so the search result is compared with `numbered` instead of being expected true.
        EXPECT_EQ(log.find("requestedOutput=" + dir.file("trail.tif") + "\noutput=") != std::string::npos, numbered);
        EXPECT_EQ(reports.seen.front().second, numbered ? "Output filename" : "Preparing Native Engine");
        EXPECT_NE(std::find(reports.seen.begin(), reports.seen.end(), std::pair<std::int32_t, std::string>{4, c.stage}),
                  reports.seen.end());
        EXPECT_EQ(reports.seen.back(), (std::pair<std::int32_t, std::string>{100, "Completed"}));
        EXPECT_TRUE(hasLine(log, c.maskedFrames)) << log;
        // Nothing crosses this sky: with or without rejection the merge is the plain Lighten.
        EXPECT_TRUE(hasLine(log, "rejectedMaskPixels=0")) << log;
        const cv::Mat trail = cv::imread(dir.file(c.output), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(trail.type(), CV_16UC4);
        EXPECT_EQ(cv::norm(trail, lighten, cv::NORM_INF), 0.0);
    }
}

// Composites a sky over a foreground on the host path. The two side outputs differ in one point,
// that fgstack.tif exists before the run and sky.tif does not, and only the one the run created
// may be removed.
TEST(StarTrailRunner, HostCompositeRemovesOnlyTheSideFilesItCreated) {
    loadOpenCv();
    TempDir dir;
    const Sequence seq = writeSequence(dir, 2, 4);
    cv::Mat lighten;
    cv::max(seq.frames[0], seq.frames[1], lighten);
    const cv::Mat ground(150, 200, CV_16UC4, cv::Scalar(1234, 1234, 1234, 65535));
    ASSERT_TRUE(cv::imwrite(dir.file("ground.tif"), ground));
    cv::Mat mask(150, 200, CV_8UC1, cv::Scalar(0));
    // Rows 0 to 74 are sky and take the trail; rows 75 to 149 stay 0 and take the foreground
    // image. The two halves are compared separately below.
    mask.rowRange(0, 75).setTo(255);
    ASSERT_TRUE(cv::imwrite(dir.file("mask.png"), mask));
    writeBytes(dir.file("fgstack.tif"), "the user's own file");  // named as a side output, so not ours to remove
    const std::string sides = ",\"foregroundInputs\":[" + quoted(dir.file("ground.tif")) + "],\"maskInput\":" +
                              quoted(dir.file("mask.png")) + ",\"skyOutput\":" + quoted(dir.file("sky.tif")) +
                              ",\"foregroundOutput\":" + quoted(dir.file("fgstack.tif")) +
                              ",\"blendingRefinementEnabled\":false";

    const std::string log = VL_runStarTrailNativeJobWith(writeJob(dir, seq.paths, sides), {});
    // The search text starts with a line end because the fallback reason comes first in the log,
    // so this text is not at its beginning.
    ASSERT_NE(log.find("\nStar Trail native job completed.\nstatus=success\n"), std::string::npos) << log;
    EXPECT_TRUE(hasLine(log, "skyOutput=" + dir.file("sky.tif"))) << log;
    EXPECT_TRUE(hasLine(log, "foregroundOutput=" + dir.file("fgstack.tif"))) << log;
    EXPECT_FALSE(exists(dir.file("sky.tif"))) << "written by the run, then removed";
    EXPECT_TRUE(hasLine(log, "skyOutputRemoved=" + dir.file("sky.tif"))) << log;
    EXPECT_EQ(log.find("foregroundOutputRemoved="), std::string::npos) << log;
    EXPECT_TRUE(exists(dir.file("fgstack.tif")));
    const cv::Mat out = cv::imread(dir.file("trail.tif"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(out.type(), CV_16UC4);
    EXPECT_EQ(cv::norm(out.rowRange(0, 75), lighten.rowRange(0, 75), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(out.rowRange(75, 150), ground.rowRange(75, 150), cv::NORM_INF), 0.0);

    // A mask of another size stops the job before any merge.
    ASSERT_TRUE(cv::imwrite(dir.file("mask.png"), cv::Mat(10, 10, CV_8UC1, cv::Scalar(255))));
    const std::string refused = VL_runStarTrailNativeJobWith(writeJob(dir, seq.paths, sides), {});
    EXPECT_EQ(refused, "Star Trail native job failed.\nstatus=failed\nerror=Star Trail failed: active sky mask could "
                       "not be prepared. sky mask size mismatch.\n");
    // trail.tif is left from the first run, so the refused run would have written trail_1.tif;
    // that is the name to look for.
    EXPECT_FALSE(exists(dir.file("trail_1.tif")));
}

// Whatever way a run ends, the last report is 100 with the matching stage, and the result file
// already holds the final log by then. The cases end before the engine, inside it by cancelling,
// or by an exception.
TEST(StarTrailRunner, EveryEndIsReportedAt100) {
    loadOpenCv();
    TempDir dir;
    const Sequence seq = writeSequence(dir, 2);
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        std::string extra;
        VL_StarTrailEngineRoad engine;
        std::string stage;
        std::string log;
        int engineCalls;
    };
    int calls = 0;
    // Wraps a small body as an engine and counts its calls, so a test can see whether the job got
    // that far and that it did not try twice. `calls` is captured by reference and must outlive
    // every case.
    const auto engine = [&calls](auto body) {
        return [&calls, body](const VLStarTrailNativeJob&, const cv::Mat&, std::string& text, const VL_CancelPredicate&) {
            ++calls;
            return body(text);
        };
    };
    // The request is recognised inside other words: the file need not consist of CANCEL alone.
    writeBytes(dir.file("cancel.txt"), "please CANCEL now");
    const std::string failed = "Star Trail native job failed.\nstatus=failed\nerror=";
    // The bodies that only throw state their return type, since a lambda without a return
    // statement would otherwise return void and not fit the engine's signature. Throwing an int
    // checks that exceptions outside std::exception are also turned into a failed job.
    const Case cases[] = {
        {"one input", {seq.paths[0]}, "", {}, "Failed",
         failed + "Star Trail failed: at least two input frames are required.\n", 0},
        {"cancel file written before the start", seq.paths, ",\"cancelRequest\":" + quoted(dir.file("cancel.txt")),
         {}, "Cancelled", "Star Trail native job cancelled.\nstatus=cancelled\n", 0},
        {"cancelled in the engine: no fallback", seq.paths, "",
         engine([](std::string& text) { text = "Star Trail cancelled."; return false; }), "Cancelled",
         "Star Trail native job cancelled.\nstatus=cancelled\n", 1},
        {"engine exception", seq.paths, "",
         engine([](std::string&) -> bool { throw std::runtime_error("engine broke"); }), "Failed",
         failed + "engine broke\n", 1},
        {"not a standard exception", seq.paths, "", engine([](std::string&) -> bool { throw 7; }), "Failed",
         failed + "Unknown native Star Trail error.\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        Reports reports;
        VL_StarTrailJobServices services;
        services.engine = c.engine;
        // The plugin reads the log as soon as it sees 100: it must be final by then.
        std::filesystem::remove(dir.file("result.log"));
        // Starts with a text no log can equal, so a run that never reports 100 fails the
        // comparison. The old result.log is removed first for a like reason: a log left by the
        // case before must not be read as this one's.
        std::string logAt100 = "(no 100 reported)";
        services.progress = [&logAt100, &dir, sink = reports.sink()](
                                std::int32_t percent, const std::string& stage, const std::string& detail) {
            // Reads the file during the callback, before the run goes on, because a look after the
            // run could not tell whether the log was written before or after the report.
            if (percent >= 100) logAt100 = fromTextMode(VL_readTextFile(dir.file("result.log")));
            sink(percent, stage, detail);
        };
        const std::string log = VL_runStarTrailNativeJobWith(writeJob(dir, c.inputs, c.extra), services);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(fromTextMode(VL_readTextFile(dir.file("result.log"))), log);
        EXPECT_EQ(logAt100, log);
        ASSERT_FALSE(reports.seen.empty());
        EXPECT_EQ(reports.seen.back(), (std::pair<std::int32_t, std::string>{100, c.stage}));
        EXPECT_EQ(calls, c.engineCalls);
        EXPECT_FALSE(exists(dir.file("trail.tif")));
    }
}

}  // namespace
