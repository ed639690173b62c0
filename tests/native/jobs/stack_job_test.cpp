/*
 * Checks the stacking job from its text file to the written image, result log and progress file.
 * Frames are served from memory or from small files in a temporary folder, and the stacking run is
 * either a scripted average or the shared engine with its result kept for comparison. The adapter
 * tests call the core with a job structure and compare its message, progress reports and output
 * pixels, while the job tests go through a job file and compare the log and progress file it
 * leaves. The helper objects hand out lambdas that capture them by pointer, so a helper has to
 * outlive the call that uses its lambda. The Drizzle tests also measure what remains of synthetic
 * trails and hot pixels in the stack.
 */
#include "jobs/stack_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <fstream>
#include <iterator>
#include <chrono>

#include <opencv2/imgcodecs.hpp>

#include "fixtures/star_field.h"
#include "images/image_adapters.h"
#include "jobs/progress_file.h"
#include "images/temp_images.h"
#include "stacking/normalization.h"
#include "dense_frames.h"
#include "temp_dir.h"
#include "text/text_files.h"

namespace {

using velmora::imaging::CalibrationFrame;
using velmora::stacking::Result;
using velmora::stacking::Settings;

// Builds the exact bytes expected in the progress file. The text mode conversion is applied here,
// on the expected side, because callers compare with the raw content of the file and do not
// convert what they read. The last line names the writer, so a change of that text in the job has
// to be made here too.
std::string progressText(std::int32_t percent, const std::string& stage, const std::string& detail) {
    return textModeBytes("percent=" + std::to_string(percent) + "\nstage=" + stage + "\ndetail=" + detail +
                         "\nwriter=module landscape-progress-monotonic-v2\n");
}

// Writes each case's text to a job file, reads it back and checks both the resulting fields and
// the single problem sentence. A line that cannot be taken leaves its field as it was, and reading
// goes on with the lines after it.
TEST(StackJobFile, KeysAreReadByTheirOwnRules) {
    struct Case {
        const char* name;
        const char* text;
        // A plain function pointer is enough because the lambdas in the table capture nothing. A
        // check that needed a local variable would no longer convert to this type.
        void (*check)(const TestJobConfig&);
        const char* problem;  // the first line that cannot be taken as written
    };
    // Out of range and unreadable are two different outcomes. The value 250 is a number, so it is
    // clamped to 100 with no problem reported, while abc and 75% are refused and named. The
    // twenty-digit value also counts as a number: in its case the problem sentence names the 75%
    // line after it, not the huge one.
    const Case cases[] = {
        {"blanks around '=' and two inputs", "input = a.tif\n  method =  auto \ninput=b.tif\n",
         [](const TestJobConfig& c) {
             EXPECT_EQ(c.method, "auto");
             EXPECT_EQ(c.inputs, (std::vector<std::string>{"a.tif", "b.tif"}));
         },
         ""},
        {"comment and capital TRUE", "method=auto\n#method=registered-median-homography\ndrizzle=TRUE\n",
         [](const TestJobConfig& c) {
             // The line starting with # would have set the median method had it been read as a
             // key. It neither changes the method nor counts as a problem, since the sentence
             // reported belongs to the drizzle line below it.
             EXPECT_EQ(c.method, "auto");
             EXPECT_FALSE(c.drizzle);
         },
         "drizzle = TRUE is not on or off (1, true, on, yes or 0, false, off, no)."},
        {"switch words", "drizzle=yes\nbayerDrizzle=on\n",
         [](const TestJobConfig& c) {
             EXPECT_TRUE(c.drizzle);
             EXPECT_TRUE(c.bayerDrizzle);
         },
         ""},
        {"keep percent of letters", "qualityKeepPercent=abc\n",
         [](const TestJobConfig& c) { EXPECT_EQ(c.qualityKeepPercent, 100); },
         "qualityKeepPercent = abc is not a whole number (50 to 100)."},
        {"keep percent 250", "qualityKeepPercent=250\n",
         [](const TestJobConfig& c) { EXPECT_EQ(c.qualityKeepPercent, 100); }, ""},
        {"keep percent huge, then with a suffix", "qualityKeepPercent=99999999999999999999\nqualityKeepPercent=75%\n",
         [](const TestJobConfig& c) { EXPECT_EQ(c.qualityKeepPercent, 100); },
         "qualityKeepPercent = 75% is not a whole number (50 to 100)."},
        {"keep percent 75", "qualityKeepPercent=75\n",
         [](const TestJobConfig& c) { EXPECT_EQ(c.qualityKeepPercent, 75); }, ""},
        {"drizzle numbers clamp", "drizzleScale=5\ndrizzlePixfrac=0.05\n",
         [](const TestJobConfig& c) {
             // Both values lie outside their ranges on opposite sides: 5 comes down to the upper
             // limit 3.0 and 0.05 goes up to the lower limit 0.1. Neither is reported as a
             // problem.
             EXPECT_EQ(c.drizzleScale, 3.0);
             EXPECT_EQ(c.drizzlePixfrac, 0.1);
         },
         ""},
        {"letters and NaN leave the fields", "drizzleScale=abc\ndrizzlePixfrac=0.5\ndrizzlePixfrac=nan\n",
         [](const TestJobConfig& c) {
             // The scale keeps its default 1.0 because abc is no number. The pixfrac keeps 0.5
             // from the line before, so nan does not reset a field to its default. Two lines are
             // bad here, and the problem names the first of them.
             EXPECT_EQ(c.drizzleScale, 1.0);
             EXPECT_EQ(c.drizzlePixfrac, 0.5);
         },
         "drizzleScale = abc is not a number."},
        {"paths, case-sensitive keys, lines without '='",
         "Output=x.tif\noutput = /o/out.tif\nprogress=p\nresultLog=r\ncancelRequest=c\ncoverageOutput=cov.tif\nnoise\n",
         [](const TestJobConfig& c) {
             // The earlier line with a capital O in Output is an unknown key and not another
             // spelling, so it neither sets this field nor goes unnoticed. The line noise, which
             // has no '=', comes later and is not what the problem names.
             EXPECT_EQ(c.output, "/o/out.tif");
             EXPECT_EQ(c.progress, "p");
             EXPECT_EQ(c.resultLog, "r");
             EXPECT_EQ(c.cancelRequest, "c");
             EXPECT_EQ(c.coverageOutput, "cov.tif");
             EXPECT_TRUE(c.inputs.empty());
         },
         "the key Output is not one a stack job reads (method, output, progress, resultLog, cancelRequest, "
         "coverageOutput, qualityKeepPercent, drizzle, drizzleScale, drizzlePixfrac, bayerDrizzle, input)."},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder and one file name, so each write has to replace the whole
        // file. Lines left from the case before would change both the fields and the problem.
        writeBytes(dir.file("job.txt"), c.text);
        const TestJobConfig config = VL_readTestJobConfig(dir.file("job.txt"));
        c.check(config);
        EXPECT_EQ(config.problem, c.problem);
    }
    // A job file that does not exist gives a configuration with the defaults, here keep percent
    // 100 and no inputs, and no exception leaves the reader.
    const TestJobConfig missing = VL_readTestJobConfig(dir.file("none.txt"));
    EXPECT_EQ(missing.qualityKeepPercent, 100);
    EXPECT_TRUE(missing.inputs.empty());
}

// Serves in-memory frames by path, or by file name, at once; any other path
// is unreadable.
struct Frames {
    // Loads may run on several threads at once and look this map up without a lock. That holds as
    // long as a test fills the map before it starts the job and leaves it alone until the job
    // returns. The matrices handed out share their pixels with the ones stored here.
    std::map<std::string, cv::Mat> byPath;
    VL_ImageLoader loader() {
        return [this](const std::string& path) {
            auto found = byPath.find(path);
            // Second try with the text after the last separator, so a full path such as
            // /tmp/x/flat1 finds the frame stored as flat1. Without a separator find_last_of gives
            // npos, and npos + 1 wraps to 0, which looks up the whole path again.
            if (found == byPath.end()) found = byPath.find(path.substr(path.find_last_of("/\\") + 1));
            return found == byPath.end() ? cv::Mat() : found->second;
        };
    }
};

// An engine that averages the Lights it is given, or declines.
struct FakeEngine {
    // When not empty, the run returns it straight after its first progress report, with no image,
    // no records and no coverage. That is how a test makes the engine decline.
    std::string error;
    bool throwBadAlloc = false;
    float gain = 1.0f;  // scales the average, to give values beyond 0..1
    // Raised before the run can throw or decline, so a run that fails still counts as one call.
    // Zero therefore proves that the job ended before it reached the engine.
    int calls = 0;
    Settings settings;
    velmora::imaging::ImageBuffer coverage;
    velmora::imaging::Metadata record;         // the stack's record, when not the default
    velmora::imaging::ImageBuffer integrated;  // what the last run gave
    // The run's records; by default every Light registered, the last one
    // left out by the quality selection.
    std::vector<velmora::stacking::Registration> records;
    // Returns a lambda that holds a pointer to this object. Settings and the averaged image are
    // copied back into the fields during the run, so tests can read them afterwards. The cancel
    // predicate is ignored: a cancel has to be noticed by the code around the engine.
    VL_StackingRun run() {
        return [this](std::vector<CalibrationFrame> lights, const Settings& s,
                      const velmora::stacking::ProgressCallback& progress, const velmora::stacking::CancelPredicate&) {
            ++calls;
            settings = s;
            if (throwBadAlloc) throw std::bad_alloc();
            progress(50, "Register", "halfway");
            Result result;
            result.error = error;
            if (!error.empty()) return result;
            // The first Light becomes the accumulator and the others are added to it sample by
            // sample. All Lights must have the same number of samples, since the loop runs over
            // the size of the first one and indexes the others with it.
            result.integrated = lights[0].image;
            for (std::size_t i = 1; i < lights.size(); ++i) {
                for (std::size_t k = 0; k < result.integrated.pixels.size(); ++k) {
                    result.integrated.pixels[k] += lights[i].image.pixels[k];
                }
            }
            // The gain comes after the division. Two Lights of 10 and 13 units give 11.5 units at
            // gain 1, and a gain of 65536 / 11.5 lifts that to 65536 units, one step beyond the
            // 16-bit range.
            for (float& v : result.integrated.pixels) v = v / static_cast<float>(lights.size()) * gain;
            result.integrated.metadata = {{"VLINTMTH", "average"}, {"VLNORMMTH", "automatic-median-mad"},
                                          {"VLREJECT", "7"},       {"VLCROPX", "1"},
                                          {"VLCROPY", "2"},        {"VLCROPW", "8"},
                                          {"VLCROPH", "4"}};
            if (!record.empty()) result.integrated.metadata = record;
            result.registrations = records;
            // Without records from the test, every Light is registered, the first is the reference
            // and the last is not accepted. A job with two inputs therefore logs one stacked Light
            // of two, although the pixels are the average of both.
            if (records.empty()) {
                result.registrations.resize(lights.size());
                for (velmora::stacking::Registration& r : result.registrations) r.valid = true;
                result.registrations.front().mode = "reference";
                result.registrations.back().accepted = false;
            }
            result.coverage = coverage;
            integrated = result.integrated;
            progress(100, "Integrate", "done");
            return result;
        };
    }
};

struct Captured {
    // Guards the list of reports, because inputs are loaded in parallel and a report can come from
    // more than one thread. Tests read the list without the lock, which works because they do so
    // after the job has returned.
    std::mutex lock;
    std::vector<std::pair<std::int32_t, std::string>> reports;
    VL_StageProgress sink() {
        return [this](std::int32_t percent, const std::string& stage, const std::string&) {
            std::lock_guard<std::mutex> guard(lock);
            reports.emplace_back(percent, stage);
        };
    }
};

TEST(StackingAdapter, EnginePercentsMapIntoTheJobBand) {
    // The table fits 10 + 84 * percent / 100 as a whole number: 50 gives 52, and 99 gives 93.16,
    // so 93. Engine values below 0 or above 100 are held at the ends of the band, 10 and 94, which
    // leaves room for loading before it and writing after it.
    const std::pair<int, int> table[] = {{-5, 10}, {0, 10}, {50, 52}, {99, 93}, {100, 94}, {150, 94}};
    for (auto [engine, job] : table) EXPECT_EQ(VL_mapEnginePercent(engine), job) << engine;
}

TEST(StackingAdapter, SettingsFollowTheJob) {
    // Drizzle takes no median: that job drizzles as the average.
    struct Method {
        const char* name;
        int code;
        // Differs from the plain code in the median row alone, where 4 becomes 5, the same code
        // the average has. The sigma and auto rows keep their codes when drizzle is on.
        int drizzleCode;
    };
    const Method methods[] = {{"registered-average-homography", 5, 5},
                              {"registered-median-homography", 4, 5},
                              {"registered-sigma-homography", 1, 1},
                              {"auto", 0, 0}};
    for (auto [method, code, drizzleCode] : methods) {
        TestJobConfig job;
        job.method = method;
        // Below the lower limit on purpose: the settings have to raise 20 to 50, even when the job
        // structure was filled directly and never went through the reader of job files.
        job.qualityKeepPercent = 20;
        const Settings s = VL_stackingSettingsForJob(job);
        EXPECT_EQ(s.integrationMethod, code) << method;
        EXPECT_EQ(s.qualityKeepPercent, 50);
        EXPECT_TRUE(s.lightsCalibrated);
        EXPECT_TRUE(s.qualityWeighting);
        EXPECT_FALSE(s.drizzle);
        job.drizzle = true;
        EXPECT_EQ(VL_stackingSettingsForJob(job).integrationMethod, drizzleCode) << method;
    }
}

// Every refusal has to come before the engine runs, which the zero call count shows. The output
// path lies in a folder that is not expected to exist, so a job that slipped through could not
// leave a file behind either.
TEST(StackingAdapter, RefusesWhatTheEngineCannotTake) {
    Frames frames;
    frames.byPath["gray"] = cv::Mat(8, 8, CV_8UC1, cv::Scalar(9));
    frames.byPath["color"] = cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(9));
    frames.byPath["float"] = cv::Mat(8, 8, CV_32FC1, cv::Scalar(0.5));
    struct Case {
        std::vector<std::string> inputs;
        bool bayer;
        const char* message;
    };
    const Case cases[] = {
        {{"gray"}, false, "at least two inputs are required"},
        {{"gray", "color"}, false, "mixed channel counts are not supported by the Photoshop shared adapter"},
        {{"gray", "missing"}, false, "could not load input: missing"},
        {{"gray", "gray"}, true, "Bayer Drizzle requires one-channel CFA sensor planes"},
    };
    for (const Case& c : cases) {
        TestJobConfig job;
        job.inputs = c.inputs;
        job.bayerDrizzle = c.bayer;
        job.output = "/nonexistent/out.tif";
        FakeEngine engine;
        Captured progress;
        std::string message;
        EXPECT_FALSE(VL_registeredStackStandaloneCore(job, message, {}, progress.sink(), {frames.loader(), engine.run()}));
        // rfind with position 0 finds the text at the very start or not at all, so this is a test
        // for a prefix. The rest is left open because a load failure goes on with a reason in
        // parentheses after the path.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_EQ(engine.calls, 0) << c.message;
    }
    // A float input fails in the conversion with the adapters' own text.
    TestJobConfig job;
    job.inputs = {"gray", "float"};
    FakeEngine engine;
    std::string message;
    // The temporary Captured lives until the end of the full expression, which includes the whole
    // job, so the lambda's pointer to it stays valid during the call. Storing the result of
    // Captured().sink() in a variable first would leave that pointer dangling.
    EXPECT_FALSE(VL_registeredStackStandaloneCore(job, message, {}, Captured().sink(), {frames.loader(), engine.run()}));
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(engine.calls, 0);
}

// Mixes an 8-bit and a 16-bit Light and expects the depth of the first one. It also pins the whole
// log text, its line order and the complete sequence of progress reports, so a new log line has to
// be added here.
TEST(StackingAdapter, WritesTheStackInTheFirstInputsDepth) {
    TempDir dir;
    Frames frames;
    frames.byPath["a8"] = cv::Mat(6, 10, CV_8UC3, cv::Scalar(0, 100, 200));
    // Multiplying by 257 gives the same brightness in 16 bits, because 65535 = 255 * 257: 100 /
    // 255 equals 25700 / 65535. The average of the two Lights is then again 0, 100 and 200 in 8
    // bits, and a wrong scale for either input would show in the pixel checked below.
    frames.byPath["b16"] = cv::Mat(6, 10, CV_16UC3, cv::Scalar(0, 100 * 257, 200 * 257));
    TestJobConfig job;
    job.method = "auto";
    job.inputs = {"a8", "b16"};
    job.output = dir.file("out.tif");
    job.qualityKeepPercent = 80;
    FakeEngine engine;
    Captured progress;
    std::string message;
    ASSERT_TRUE(VL_registeredStackStandaloneCore(job, message, {}, progress.sink(), {frames.loader(), engine.run()}))
        << message;
    // The values come from three places. The stacked count, reference and dropped Light come from
    // the registration records, the integration, rejection, normalization and crop lines from the
    // image's metadata, and the size and depth from the image to be written. Depth 0 is OpenCV's
    // CV_8U.
    EXPECT_EQ(message,
              "stackAuthority = standalone_StackingEngine\nsharedAdapter = normalized OpenCV 1/3-channel transport\n"
              "inputs = 2\nvalidRegistrations = 1\noutputSize = 10x6\noutputDepth = 0\nclippedSamples = 0\n"
              "qualityKeepPercent = 80\nstackedLights = 1 of 2\nreferenceLight = a8\ndistortionGridsKept = 0 of 1\n"
              "droppedLight = b16: left out by the quality selection (quality 0, keeping 80 %)\n"
              "integrationMethod = average\nrejectedSamples = 7\nnormalizationMethod = automatic-median-mad\n"
              "crop = 1,2,8,4\n");
    const cv::Mat written = cv::imread(job.output, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(written.type(), CV_8UC3);
    EXPECT_EQ(written.at<cv::Vec3b>(3, 4), cv::Vec3b(0, 100, 200));  // BGR as read
    EXPECT_EQ(engine.settings.integrationMethod, 0);
    // The first input's loading announced, each input loaded, the engine's
    // percents mapped to 10..94, and the writing as a step of its own.
    const std::vector<std::pair<std::int32_t, std::string>> expected = {{2, "Loading Images"},  {6, "Loading Images"},
                                                                        {9, "Loading Images"},  {52, "Register"},
                                                                        {94, "Integrate"},      {95, "Writing Final Result"}};
    // An exact comparison, so a report added, lost or moved fails. With two inputs the loading
    // goes 2, 6, 9, then the engine's 50 and 100 arrive as 52 and 94.
    EXPECT_EQ(progress.reports, expected);
    EXPECT_FALSE(std::filesystem::exists(dir.file("cov.tif")));
}

// Drizzle's rejection counts one Light's drops on one output sample as one,
// below and above its bounds.
TEST(StackingAdapter, ALogNamesDrizzlesRejections) {
    TempDir dir;
    Frames frames;
    frames.byPath["a"] = cv::Mat(6, 10, CV_8UC3, cv::Scalar(10, 20, 30));
    frames.byPath["b"] = frames.byPath["a"];
    TestJobConfig job;
    job.method = "auto";
    job.inputs = {"a", "b"};
    job.output = dir.file("out.tif");
    FakeEngine engine;
    // Replaces the default metadata entirely, so there is no VLREJECT entry here. The log then has
    // to form its rejection line from the low and high counts, as 3 low, 41 high, in place of one
    // total.
    engine.record = {{"VLINTMTH", "drizzle-weighted-sigma-clip"},
                     {"VLDRIZREJ", "TWO_PASS_WEIGHTED_SIGMA_PREMAP"},
                     {"VLREJLOW", "3"},
                     {"VLREJHIGH", "41"}};
    std::string message;
    ASSERT_TRUE(VL_registeredStackStandaloneCore(job, message, {}, Captured().sink(), {frames.loader(), engine.run()}))
        << message;
    EXPECT_NE(message.find("\nintegrationMethod = drizzle-weighted-sigma-clip\nrejectedSamples = 3 low, 41 high\n"),
              std::string::npos)
        << message;
}

// The sentence is derived from the log's stackedLights line. Equal counts such as 8 of 8 give the
// plain sentence, 9 of 12 adds the counts and points to the log, and a log without that line is
// treated as if nothing had been left out.
TEST(StackingAdapter, TheLastDetailSaysWhenLightsWereLeftOut) {
    const std::string done = "Stacking finished with the shared Standalone core.";
    const std::pair<const char*, std::string> table[] = {
        {"inputs = 8\nstackedLights = 8 of 8\ncrop = 0,0,4,4\n", done},
        {"inputs = 12\nstackedLights = 9 of 12\n",
         "Stacking finished with the shared Standalone core: 9 of 12 Lights stacked; the result log names the others "
         "and why."},
        {"inputs = 8\n", done},
    };
    for (const auto& [lines, detail] : table) EXPECT_EQ(VL_stackCompletionDetail(lines), detail) << lines;
}

// Every Light the run left out is named with its reason, read from its record.
TEST(StackingAdapter, TheLogNamesEveryDroppedLightWithItsReason) {
    using velmora::stacking::Registration;
    const auto record = [](bool valid, bool accepted, double quality, std::uint64_t stars, std::uint64_t matches) {
        Registration r;
        r.valid = valid;
        r.accepted = accepted;
        r.quality = quality;
        r.frameStars = stars;
        r.matches = matches;
        return r;
    };
    // The sentence expected for a Light that registered and was not accepted, when its quality
    // does not explain why. Both cases use it, for one Light or for two.
    const std::string canvas =
        "its registration would make the canvas more than 4 times as wide or as high as the reference frame\n";
    struct Case {
        int keepPercent;
        std::string dropped;  // the lines of d.tif and e.tif
    };
    const Case cases[] = {
        // d is worse than every stacked Light: the selection left it out; e
        // is better than one, so the selection kept it and the canvas did not.
        {80, "droppedLight = d.tif: left out by the quality selection (quality 40, keeping 80 %)\n"
             "droppedLight = e.tif: " + canvas},
        // Keeping every Light, the selection leaves none out.
        {100, "droppedLight = d.tif: " + canvas + "droppedLight = e.tif: " + canvas},
    };
    TempDir dir;
    Frames frames;
    TestJobConfig job;
    for (const char* name : {"a.tif", "b.tif", "c.tif", "d.tif", "e.tif", "f.tif"}) {
        frames.byPath[name] = cv::Mat(8, 8, CV_16UC1, cv::Scalar(900));
        // The job holds full paths, while the log expected below names Lights by file name alone.
        // The loader still finds the frames, through its second lookup by file name.
        job.inputs.push_back(dir.file(name));
    }
    job.method = "auto";
    job.output = dir.file("out.tif");
    FakeEngine engine;
    // The records stand for a to f in input order. Lights a and f are stacked with qualities 60
    // and 90, b has no stars, c has 35 stars but failed to register, and d and e registered with
    // 40 and 70 but were not accepted. Since a with 60 was stacked, 40 can be blamed on the
    // selection and 70 cannot.
    engine.records = {record(true, true, 60, 40, 38), record(false, false, 0, 0, 0), record(false, false, 0, 35, 4),
                      record(true, false, 40, 40, 37), record(true, false, 70, 40, 39), record(true, true, 90, 41, 40)};
    // A grid kept by a stacked Light counts; one of a Light left out does not.
    engine.records[0].mode = "reference";
    engine.records[2].exclusionReason = "the engine's reason";
    // Light d carries a grid but is not stacked, and f carries one and is. The log must therefore
    // say 1 of 2, where 2 is the number of stacked Lights, a and f.
    engine.records[3].transformText = "DDC1;8;8";
    engine.records[5].transformText = "DDC1;8;8";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keepPercent);
        job.qualityKeepPercent = c.keepPercent;
        std::string message;
        ASSERT_TRUE(VL_registeredStackStandaloneCore(job, message, {}, Captured().sink(), {frames.loader(), engine.run()}))
            << message;
        // The search text ends with the start of the integrationMethod line, so the lines for the
        // dropped Lights must follow each other in input order with nothing in between and none
        // after e.tif.
        EXPECT_NE(
            message.find("stackedLights = 2 of 6\nreferenceLight = a.tif\ndistortionGridsKept = 1 of 2\n"
                         "droppedLight = b.tif: no star was detected\n"
                         "droppedLight = c.tif: registration failed (35 stars detected, 4 matched to the reference): "
                         "the engine's reason\n" +
                         c.dropped + "integrationMethod = "),
            std::string::npos)
            << message;
    }
}

TEST(StackingAdapter, DrizzleCoverageIsWrittenAsFloatInBgrOrder) {
    TempDir dir;
    Frames frames;
    frames.byPath["a"] = cv::Mat(4, 5, CV_16UC3, cv::Scalar::all(1000));
    frames.byPath["b"] = cv::Mat(4, 5, CV_16UC3, cv::Scalar::all(3000));
    FakeEngine engine;
    engine.coverage.width = 5;
    engine.coverage.height = 4;
    engine.coverage.channels = 3;
    // Twenty pixels for the 5 x 4 map, with a different value in each of the three channels. Equal
    // values would hide a swap of the channel order.
    for (int i = 0; i < 20; ++i) engine.coverage.pixels.insert(engine.coverage.pixels.end(), {1.2345f, 2.7183f, 3.1416f});
    for (const char* coverage : {"cov.tif", ""}) {
        TestJobConfig job;
        job.method = "registered-median-homography";
        job.drizzle = true;
        job.drizzleScale = 2.0;
        job.inputs = {"a", "b"};
        job.output = dir.file("drizzle.tif");
        // The second pass leaves the path empty. The job must still succeed, and its log still has
        // a coverageOutput line with nothing after the equals sign.
        job.coverageOutput = *coverage ? dir.file(coverage) : "";
        std::string message;
        ASSERT_TRUE(VL_registeredStackStandaloneCore(job, message, {}, Captured().sink(), {frames.loader(), engine.run()}))
            << message;
        EXPECT_NE(
            message.find("outputDepth = 5\nfloatOutput = Drizzle at scale 2 spreads each Light's samples below the "
                         "integer step\nqualityKeepPercent = 100\ndrizzleScale = 2\ndrizzlePixfrac = 1\n"
                         "drizzleLowFrameWarning = true\ncoverageOutput = " +
                         job.coverageOutput + "\n"),
            std::string::npos)
            << message;
        // The job asks for the median, but with Drizzle on the engine has to receive the code of
        // the average. This checks the rule of the settings test again on the whole path through
        // the core.
        EXPECT_EQ(engine.settings.integrationMethod, 5);
        if (job.coverageOutput.empty()) continue;
        const cv::Mat written = cv::imread(job.coverageOutput, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(written.type(), CV_32FC3);
        // Exact: OpenCV's default for three float channels would round them.
        const cv::Vec3f sample = written.at<cv::Vec3f>(2, 3);
        // The engine's buffer holds 1.2345, 2.7183, 3.1416 in RGB order and OpenCV reads BGR, so
        // the three values come back reversed. The comparison is exact, which a file with rounded
        // samples would not pass.
        EXPECT_EQ(sample, cv::Vec3f(3.1416f, 2.7183f, 1.2345f));
    }
}

// A coverage map of a few hundred megabytes takes a while to copy before it
// is written: a cancel at any ask once the map is being written ends the job
// cancelled, with neither the stack nor the map left behind.
TEST(StackingAdapter, ACancelWhileTheCoverageIsWrittenLeavesNoOutput) {
    // One run that is never cancelled first counts how often the job asks after the map's writing
    // is announced. The job is then repeated once for each of those asks, with the answer turning
    // to yes at that ask, so every point where a cancel can be noticed is tried in turn.
    TempDir dir;
    Frames frames;
    frames.byPath["a"] = cv::Mat(300, 4, CV_16UC3, cv::Scalar::all(1000));
    frames.byPath["b"] = cv::Mat(300, 4, CV_16UC3, cv::Scalar::all(3000));
    FakeEngine engine;
    engine.coverage.width = 4;
    engine.coverage.height = 300;  // several bands of rows
    engine.coverage.channels = 3;
    engine.coverage.pixels.assign(4 * 300 * 3, 1.5f);
    TestJobConfig job;
    job.method = "registered-average-homography";
    job.drizzle = true;
    job.drizzleScale = 2.0;
    job.inputs = {"a", "b"};
    job.output = dir.file("drizzle.tif");
    job.coverageOutput = dir.file("cov.tif");
    // Asks counted from the moment the map's writing is announced.
    std::atomic<int> asks{0};
    std::atomic<bool> writing{false};
    const auto progress = [&](std::int32_t, const std::string&, const std::string& detail) {
        if (detail.rfind("Writing the Drizzle coverage map", 0) == 0) writing = true;
    };
    const auto counting = [&](int yesFrom) {
        // The test of writing comes first and stops the expression there, so asks before the
        // announcement are neither counted nor answered yes. From then on, yesFrom = 3 answers no,
        // no, yes and stays at yes. The limit 1 << 30 is far out of reach and serves as never.
        return VL_CancelPredicate([&asks, &writing, yesFrom] { return writing && ++asks >= yesFrom; });
    };
    std::string message;
    ASSERT_TRUE(
        VL_registeredStackStandaloneCore(job, message, counting(1 << 30), progress, {frames.loader(), engine.run()}))
        << message;
    const int total = asks.load();
    // At least two asks are required, otherwise the loop below would not show that a cancel is
    // noticed at more than one point of the writing.
    ASSERT_GT(total, 1);
    for (int k = 1; k <= total; ++k) {
        // Both have to be reset before each repeat. With writing still true, the asks made during
        // loading would be counted and the cancel would strike before the map is written.
        asks = 0;
        writing = false;
        message.clear();
        std::filesystem::remove(job.output);  // the quiet run's
        // Without these removals the files of the uncancelled run would still be there, and the
        // checks for absent outputs would fail whatever the cancelled run did.
        std::filesystem::remove(job.coverageOutput);
        EXPECT_FALSE(
            VL_registeredStackStandaloneCore(job, message, counting(k), progress, {frames.loader(), engine.run()}));
        EXPECT_EQ(message, "Stacking cancelled.") << "yes from ask " << k << " of " << total;
        EXPECT_FALSE(std::filesystem::exists(job.output)) << k;
        EXPECT_FALSE(std::filesystem::exists(job.coverageOutput)) << k;
    }
}

// The written depth follows the first Light, except that a Drizzle above scale 1 is written as
// 32-bit float when the file type can hold it. The fake engine does not enlarge anything, so even
// the scale 2 cases give 4 x 5 images and the pixel counts stay easy to check.
TEST(StackingAdapter, KeepsTheFirstLightsDepthAndCountsWhatItClips) {
    TempDir dir;
    struct Case {
        const char* name;
        int type;  // of both inputs
        bool drizzle;
        double scale;
        // Pushes the averaged values out of 0..1. In 8 bits the mono average 11.5 / 255 times 30
        // is 1.35, so all 20 samples clip. With gain -1 the three-channel case turns all its
        // samples negative, which makes 4 * 5 * 3 = 60 clipped ones.
        float gain;
        const char* output;
        int writtenType;
        // In the float cases a floatOutput line follows the depth and there is no clippedSamples
        // line. In the others clippedSamples follows directly, with 0 when nothing was clipped.
        // OpenCV's codes are 0 for 8-bit, 2 for 16-bit and 5 for float.
        const char* depthLines;  // the log's, from outputDepth on
    };
    // Constant 4 x 5 inputs: every sample of a case is clipped, or none.
    const Case cases[] = {
        {"16-bit average", CV_16UC1, false, 1.0, 1.0f, "a.tif", CV_16UC1, "outputDepth = 2\nclippedSamples = 0\n"},
        {"Drizzle at scale 1", CV_16UC1, true, 1.0, 1.0f, "b.tif", CV_16UC1, "outputDepth = 2\nclippedSamples = 0\n"},
        {"Drizzle at scale 2", CV_16UC1, true, 2.0, 1.0f, "c.tif", CV_32FC1,
         "outputDepth = 5\nfloatOutput = Drizzle at scale 2 spreads each Light's samples below the integer step\n"},
        {"RGB Drizzle at scale 1.5", CV_16UC3, true, 1.5, 1.0f, "d.tiff", CV_32FC3,
         "outputDepth = 5\nfloatOutput = Drizzle at scale 1.5 spreads each Light's samples below the integer step\n"},
        {"8-bit values beyond 1", CV_8UC1, false, 1.0, 30.0f, "e.TIF", CV_8UC1,
         "outputDepth = 0\nclippedSamples = 20\n"},
        {"negative values", CV_16UC3, false, 1.0, -1.0f, "f.tif", CV_16UC3, "outputDepth = 2\nclippedSamples = 60\n"},
        // The mono average is 11.5 units: these gains put it a quarter step
        // beyond 1, which rounds to the top, and a whole step, which does not.
        {"16-bit within half a step of 1", CV_16UC1, false, 1.0, 65535.25f / 11.5f, "h.tif", CV_16UC1,
         "outputDepth = 2\nclippedSamples = 0\n"},
        {"16-bit a step beyond 1", CV_16UC1, false, 1.0, 65536.0f / 11.5f, "i.tif", CV_16UC1,
         "outputDepth = 2\nclippedSamples = 20\n"},
        {"8-bit a step beyond 1", CV_8UC1, false, 1.0, 256.0f / 11.5f, "j.tif", CV_8UC1,
         "outputDepth = 0\nclippedSamples = 20\n"},
        {"PNG holds no float", CV_16UC1, true, 2.0, 1.0f, "g.png", CV_16UC1, "outputDepth = 2\nclippedSamples = 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frames frames;
        frames.byPath["a"] = cv::Mat(4, 5, c.type, cv::Scalar(10, 20, 30));
        frames.byPath["b"] = cv::Mat(4, 5, c.type, cv::Scalar(13, 201, 99));
        FakeEngine engine;
        engine.gain = c.gain;
        TestJobConfig job;
        job.method = "auto";
        job.drizzle = c.drizzle;
        job.drizzleScale = c.scale;
        job.inputs = {"a", "b"};
        job.output = dir.file(c.output);
        std::string message;
        ASSERT_TRUE(VL_registeredStackStandaloneCore(job, message, {}, Captured().sink(), {frames.loader(), engine.run()}))
            << message;
        // The line break in front and the start of the next line behind pin the block on both
        // sides. A float case that also logged clipped samples would fail here, although its own
        // lines were all present.
        EXPECT_NE(message.find(std::string("\n") + c.depthLines + "qualityKeepPercent = "), std::string::npos)
            << message;
        const cv::Mat written = cv::imread(job.output, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(written.type(), c.writtenType);
        if (written.depth() != CV_32F) continue;
        // Every sample as the run gave it, three channels included.
        const velmora::imaging::PixelVector& samples = engine.integrated.pixels;
        const int channels = written.channels();
        for (int i = 0; i < 20; ++i) {
            for (int k = 0; k < channels; ++k) {
                // Channel k of OpenCV's BGR pixel is channel channels - 1 - k of the engine's RGB
                // pixel: for three channels blue, 0, is compared with sample 2, and for one
                // channel the index stays 0. Reading on from the first row's pointer works because
                // an image from imread is stored without gaps between its rows.
                EXPECT_EQ(written.ptr<float>(0)[i * channels + k], samples[static_cast<std::size_t>(i * channels + channels - 1 - k)])
                    << "sample " << i << " channel " << k;
            }
        }
    }
}

// A stack of several hundred thousand samples is checked in slices: a sample
// beyond the range anywhere, in the first slice or the last, is counted and
// clipped; the file keeps the Lights' 16 bits.
TEST(StackingAdapter, SamplesBeyondTheRangeAnywhereInALargeStackAreCounted) {
    TempDir dir;
    constexpr int kRows = 600;
    constexpr int kColumns = 1000;
    const struct {
        const char* name;
        int row, column;  // the bright sample; -1: none
        const char* clipped;
    } cases[] = {{"first sample", 0, 0, "clippedSamples = 1\n"},
                 {"last sample", kRows - 1, kColumns - 1, "clippedSamples = 1\n"},
                 {"none", -1, -1, "clippedSamples = 0\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frames frames;
        for (const char* name : {"a", "b"}) {
            cv::Mat light(kRows, kColumns, CV_16UC1, cv::Scalar(1000));
            // At gain 1.5 this sample reaches 1.5 and is clipped, while the 1000 units around it
            // become 1500. Both Lights get it at the same place, so the average keeps the full
            // value instead of halving it into the range.
            if (c.row >= 0) light.at<std::uint16_t>(c.row, c.column) = 65535;
            frames.byPath[name] = light;
        }
        FakeEngine engine;
        engine.gain = 1.5f;  // 1000 units stay far inside the range, the bright sample leaves it
        TestJobConfig job;
        job.method = "auto";
        job.inputs = {"a", "b"};
        job.output = dir.file(std::string(c.name) + ".tif");
        std::string message;
        ASSERT_TRUE(VL_registeredStackStandaloneCore(job, message, {}, Captured().sink(), {frames.loader(), engine.run()}))
            << message;
        EXPECT_NE(message.find(c.clipped), std::string::npos) << message;
        const cv::Mat written = cv::imread(job.output, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(written.type(), CV_16UC1);
        if (c.row >= 0) {
            // The clipped sample has to be written as the largest value. A conversion that wrapped
            // around instead would leave some other number at this place.
            EXPECT_EQ(written.at<std::uint16_t>(c.row, c.column), 65535);
        }
    }
}

struct JobFiles {
    // Declared first because members are initialized in the order of their declaration and the
    // four paths below are made from it.
    TempDir dir;
    std::string job = dir.file("job.txt");
    std::string progress = dir.file("progress.txt");
    std::string log = dir.file("result.log");
    std::string output = dir.file("stack.tif");
    // A bare input name becomes a file of that name in the folder: the job
    // checks its inputs on disk before the frames are served from memory.
    void write(const std::string& body) const {
        // Puts the progress, log and output lines in front of the given body and rewrites the bare
        // inputs. For example input=flat1 becomes input= plus the full path in the folder, and a
        // small file is created there. An input that already contains a separator is passed on as
        // it is.
        std::istringstream lines(body);
        std::string text = "progress=" + progress + "\nresultLog=" + log + "\noutput=" + output + "\n";
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("input=", 0) == 0 && line.find_first_of("/\\") == std::string::npos) {
                line = "input=" + dir.file(line.substr(6));
                // The line has just been replaced, so its text from position 6 on is now the full
                // path. The content is no image, so these inputs depend on an in-memory loader. A
                // name that the loader does not know still exists on disk, and therefore fails at
                // loading and not at the check before it.
                writeBytes(line.substr(6), "frame");
            }
            text += line + "\n";
        }
        writeBytes(job, text);
    }
};

// A run of the shared engine that keeps what it gave.
struct KeptRun {
    Result kept;
    VL_StackingRun run() {
        return [this](std::vector<CalibrationFrame> lights, const Settings& settings,
                      const velmora::stacking::ProgressCallback& progress, const velmora::stacking::CancelPredicate& cancel) {
            // Runs the shared engine and keeps a copy before returning the result. The caller may
            // change or consume what it gets without touching the copy the test compares with. A
            // second run replaces the first one's copy.
            kept = VL_runSharedStackingEngine(std::move(lights), settings, progress, cancel);
            return kept;
        };
    }
};

// Runs the shared engine on dense shifted frames and compares the written float file with the
// engine's own result in two ways: sample by sample, and by the total signal relative to an input
// frame.
TEST(StackingAdapter, ScaleTwoDrizzleKeepsTheFloatResultsFluxInTheFile) {
    TempDir dir;
    Frames frames;
    TestJobConfig job;
    const std::vector<cv::Mat> dense = denseShiftedFrames(3);
    for (std::size_t k = 0; k < dense.size(); ++k) {
        job.inputs.push_back("light" + std::to_string(k));
        frames.byPath[job.inputs.back()] = dense[k];
    }
    job.method = "auto";
    job.drizzle = true;
    job.drizzleScale = 2.0;
    job.drizzlePixfrac = 0.7;
    job.output = dir.file("drizzle.tif");
    KeptRun engine;
    const Result& kept = engine.kept;
    std::string message;
    ASSERT_TRUE(VL_registeredStackStandaloneCore(job, message, {}, Captured().sink(), {frames.loader(), engine.run()}))
        << message;
    EXPECT_NE(message.find("outputDepth = 5\n"), std::string::npos) << message;
    const cv::Mat written = cv::imread(job.output, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(written.type(), CV_32FC1);
    ASSERT_EQ(static_cast<std::uint64_t>(written.cols), kept.integrated.width);
    // Sample by sample: sums in two orders differ in their last bits.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < kept.integrated.pixels.size(); ++i) {
        const float v = kept.integrated.pixels[i];
        const float w = written.ptr<float>()[i];
        // Samples that are not finite in the engine's result are skipped. NaN differs from
        // everything, itself included, so without the test of isfinite each of those samples would
        // be counted as a difference.
        differing += std::isfinite(v) && v != w ? 1 : 0;
    }
    EXPECT_EQ(differing, 0U);
    // Total flux: each output pixel holds a quarter of an input pixel's
    // signal, so four of them give back the frames' mean level.
    const double inputMean = cv::mean(dense[0])[0] / 65535.0;
    const double outputMean = cv::mean(written)[0] * 4.0;
    EXPECT_NEAR(outputMean, inputMean, 0.02 * inputMean);
}

// Eight dithered 16-bit Lights of one star field: a satellite trail across
// one of them and the same 60 hot pixels on every one, as a sensor leaves them.
constexpr std::uint64_t kSetWidth = 400;
constexpr std::uint64_t kSetHeight = 300;
constexpr double kSetSky = 0.05;
// The trail adds 0.3 and the hot pixels are set to 0.9, both far above this noise and the sky of
// 0.05. That makes them clear outliers in a single Light.
constexpr double kSetNoise = 0.004;
constexpr std::size_t kTrailLight = 5;
constexpr int kTrailTop = 140;  // the trail covers rows 140..142 of its Light
constexpr int kTrailRows = 3;

struct SpeckledSet {
    std::vector<cv::Mat> lights;
    // Serves as a map of where star light falls, in the pixel grid of Light 0. Being free of
    // noise, it can be compared with a threshold below the noise level.
    velmora::imaging::ImageBuffer reference;  // Light 0 without noise, trail or hot pixels
    // The positions are the same on the sensor of all eight Lights. Because the scene is shifted
    // between Lights, one hot pixel lands on different canvas pixels after registration, and there
    // it is an outlier among the other Lights' values.
    std::vector<std::array<int, 3>> hot;      // x, y, channel
};

// Light k's pixel p shows the scene at p + kSetShifts[k].
const std::array<std::array<double, 2>, 8> kSetShifts{{{0.0, 0.0},
                                                        {2.4, -1.7},
                                                        {-3.3, 1.2},
                                                        {4.6, 3.1},
                                                        {-1.8, -4.4},
                                                        {1.3, 2.6},
                                                        {-4.7, 1.9},
                                                        {3.2, -3.6}}};

// Builds the same set each time for a given channel count, since all seeds are fixed. One star
// scene is shifted for each Light and rendered with its own noise, then the trail and the hot
// pixels are added, and the result is converted to a 16-bit matrix like a loaded file.
SpeckledSet speckledSet(std::uint64_t channels) {
    velmora::fixtures::ScatterOptions scatter;
    scatter.count = 900;
    scatter.margin = 4.0;
    scatter.minSeparation = 9.0;
    scatter.peakMin = 0.2;
    scatter.peakMax = 0.8;
    scatter.fwhmMin = 2.2;
    scatter.fwhmMax = 2.8;
    scatter.moffatFraction = 0.0;
    scatter.seed = 23;
    const auto scene = velmora::fixtures::scatterStars(kSetWidth, kSetHeight, scatter);
    SpeckledSet set;
    std::uint64_t state = 77;
    // A small linear congruential generator whose overflow is the defined wrap of unsigned
    // arithmetic. The high bits are used because the low bits of such a generator repeat after
    // short periods.
    const auto next = [&state](std::uint64_t range) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((state >> 33) % range);
    };
    for (int i = 0; i < 60; ++i) {
        // Keeps hot pixels 10 pixels away from the borders: x runs from 10 to 389 and y from 10 to
        // 289. The braces guarantee that x is drawn before y, so the positions do not depend on
        // the compiler. With three channels the remainder puts 20 of the 60 into each one.
        set.hot.push_back({10 + next(kSetWidth - 20), 10 + next(kSetHeight - 20), i % static_cast<int>(channels)});
    }
    velmora::fixtures::FieldOptions field;
    field.width = kSetWidth;
    field.height = kSetHeight;
    field.channels = channels;
    field.background = kSetSky;
    for (std::size_t k = 0; k < kSetShifts.size(); ++k) {
        auto seen = scene;
        for (auto& star : seen) {
            // The shift is subtracted because pixel p shows the scene at p plus the shift. With
            // the second shift, 2.4 and -1.7, a star at (100, 50) in the scene appears at (97.6,
            // 51.7) in that Light.
            star.x -= kSetShifts[k][0];
            star.y -= kSetShifts[k][1];
        }
        if (k == 0) {
            field.noiseSigma = 0.0;
            set.reference = velmora::fixtures::renderField(field, seen);
        }
        // Has to be set again after the noiseless reference, because the same options object
        // renders all the images. The seed changes with k, so the noise of one Light is not
        // repeated in another.
        field.noiseSigma = kSetNoise;
        field.seed = 300 + k;
        velmora::imaging::ImageBuffer light = velmora::fixtures::renderField(field, seen);
        // The test of k sits in the loop condition, so for the other seven Lights the loop ends at
        // once. The trail covers the full width in all channels.
        for (int y = kTrailTop; k == kTrailLight && y < kTrailTop + kTrailRows; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * kSetWidth * channels;
            for (std::size_t i = row; i < row + kSetWidth * channels; ++i) light.pixels[i] += 0.3f;
        }
        for (const auto& [x, y, c] : set.hot) {
            // Sets the sample instead of adding to it, and runs after the trail. A hot pixel under
            // the trail therefore has 0.9 like the others and not 1.2.
            light.pixels[(static_cast<std::size_t>(y) * kSetWidth + static_cast<std::size_t>(x)) * channels +
                         static_cast<std::size_t>(c)] = 0.9f;
        }
        set.lights.push_back(VL_engineImageToMat(light, CV_16U));
    }
    return set;
}

// What is left of the trail and of the hot pixels in a scale-2 Drizzle stack,
// in units of the stack's own sky noise, judged on 2 x 2 sums of its pixels
// (one Light pixel each) away from the stars.
struct Leftovers {
    double trail = 0.0;  // mean over the trail's pixels
    double hot = 0.0;    // mean over every landing of a hot pixel
    std::size_t trailCells = 0;
    std::size_t hotCells = 0;
};

// Works in canvas pixels, the size of one Light pixel, and moves between the canvas and a Light
// through the registration records. It first measures the level and noise of clean sky, then
// expresses the cells on the trail and at the hot landings in units of that noise. It relies on a
// scale 2 stack and on one record per Light in input order.
Leftovers leftoversOf(const Result& run, const SpeckledSet& set) {
    const velmora::imaging::ImageBuffer& stack = run.integrated;
    const std::uint64_t channels = stack.channels;
    const double originX = velmora::stacking::metadataDouble(stack, "VLCANVX", NAN);
    const double originY = velmora::stacking::metadataDouble(stack, "VLCANVY", NAN);
    const std::int64_t cellsX = static_cast<std::int64_t>(stack.width / 2);
    const std::int64_t cellsY = static_cast<std::int64_t>(stack.height / 2);
    // Canvas pixel X is output pixels 2X and 2X + 1 (the canvas maps as
    // (X + 0.5) * 2 - 0.5).
    const auto cell = [&](std::int64_t x, std::int64_t y, std::uint64_t c) {
        double sum = 0.0;
        for (std::int64_t oy = 2 * y; oy < 2 * y + 2; ++oy) {
            for (std::int64_t ox = 2 * x; ox < 2 * x + 2; ++ox) {
                sum += stack.pixels[(static_cast<std::size_t>(oy) * stack.width + static_cast<std::size_t>(ox)) * channels + c];
            }
        }
        return sum;
    };
    // Light k's pixel (x, y) on the canvas, through its registration.
    const auto toCanvas = [&](std::size_t k, double x, double y) {
        const velmora::stacking::Registration& r = run.registrations[k];
        return std::array<double, 2>{r.a * x + r.b * y + r.dx + originX, r.c * x + r.d * y + r.dy + originY};
    };
    // Canvas pixel back to Light k's pixel (the registrations are shifts).
    const auto toLight = [&](std::size_t k, double x, double y) {
        const velmora::stacking::Registration& r = run.registrations[k];
        return std::array<double, 2>{x - originX - r.dx, y - originY - r.dy};
    };
    // Sky: star light below half the noise within a pixel on the noiseless first Light.
    const auto sky = [&](std::int64_t x, std::int64_t y) {
        const auto [lx, ly] = toLight(0, static_cast<double>(x), static_cast<double>(y));
        const auto px = static_cast<std::int64_t>(std::llround(lx));
        const auto py = static_cast<std::int64_t>(std::llround(ly));
        // The margin of 8 pixels is wider than the largest shift, 4.7, so a cell that passes lies
        // inside the field of all eight Lights. It also keeps the 3 x 3 neighbourhood read below
        // inside the reference image.
        if (px < 8 || py < 8 || px + 8 >= static_cast<std::int64_t>(kSetWidth) ||
            py + 8 >= static_cast<std::int64_t>(kSetHeight)) {
            return false;
        }
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                const std::size_t at = (static_cast<std::size_t>(py + dy) * kSetWidth + static_cast<std::size_t>(px + dx)) *
                                       set.reference.channels;
                if (set.reference.pixels[at] > kSetSky + 0.5 * kSetNoise) return false;
            }
        }
        return true;
    };
    const auto onTrail = [&](std::int64_t x, std::int64_t y) {
        const double row = toLight(kTrailLight, static_cast<double>(x), static_cast<double>(y))[1];
        // Reaches 1.5 pixels past the trail's first and last rows, 140 and 142, so it holds
        // between 138.5 and 143.5. This wider band is left out of the background and of the hot
        // landings, because resampling spreads a trail pixel over its neighbours.
        return row > kTrailTop - 1.5 && row < kTrailTop + kTrailRows + 0.5;
    };
    // Holds the landings by channel, one for each Light and hot pixel, rounded to the nearest
    // canvas pixel. With eight Lights and 60 hot pixels that makes 480 landings over all channels.
    std::vector<std::vector<std::array<std::int64_t, 2>>> hotCells(channels);
    for (std::size_t k = 0; k < run.registrations.size(); ++k) {
        for (const auto& [x, y, c] : set.hot) {
            const auto [cx, cy] = toCanvas(k, x, y);
            hotCells[static_cast<std::size_t>(c)].push_back(
                {static_cast<std::int64_t>(std::llround(cx)), static_cast<std::int64_t>(std::llround(cy))});
        }
    }
    const auto nearHot = [&](std::int64_t x, std::int64_t y) {
        // Looks through the landings of all channels, so a cell close to a hot pixel of one
        // channel is left out of the background and trail of the others too. The distance of 1
        // covers the spread to the neighbouring cells.
        for (const auto& list : hotCells) {
            for (const auto& [hx, hy] : list) {
                if (std::abs(hx - x) <= 1 && std::abs(hy - y) <= 1) return true;
            }
        }
        return false;
    };

    Leftovers left;
    for (std::uint64_t c = 0; c < channels; ++c) {
        std::vector<double> background;
        for (std::int64_t y = 0; y < cellsY; ++y) {
            for (std::int64_t x = 0; x < cellsX; ++x) {
                if (sky(x, y) && !onTrail(x, y) && !nearHot(x, y)) background.push_back(cell(x, y, c));
            }
        }
        // Takes its values by copy because nth_element reorders them, while the caller still uses
        // its own list. For an even count it gives the upper of the two middle values, and the
        // list must not be empty.
        const auto median = [](std::vector<double> values) {
            std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
            return values[values.size() / 2];
        };
        const double level = median(background);
        // The level is taken before this line overwrites the cells with their distances from it.
        // The median of those distances times 1.4826 estimates the standard deviation of normal
        // noise, and a few stray cells hardly move it, unlike a plain standard deviation.
        for (double& v : background) v = std::abs(v - level);
        const double sigma = 1.4826 * median(background);
        for (std::int64_t y = 0; y < cellsY; ++y) {
            for (std::int64_t x = 0; x < cellsX; ++x) {
                const double row = toLight(kTrailLight, static_cast<double>(x), static_cast<double>(y))[1];
                // Narrower than onTrail: a cell counts when its row in the trail's Light lies
                // within 140..142. Cells in the strip between the two limits belong neither to the
                // trail nor to the background, since they would carry a fraction of the trail.
                if (row < kTrailTop || row > kTrailTop + kTrailRows - 1 || !sky(x, y) || nearHot(x, y)) continue;
                left.trail += (cell(x, y, c) - level) / sigma;
                ++left.trailCells;
            }
        }
        for (const auto& [x, y] : hotCells[c]) {
            // The bounds are tested first because a landing near the edge of a Light can fall
            // outside the cells, and cell() would then read beyond the stack. Landings on stars or
            // on the trail are skipped, as their excess would not come from the hot pixel.
            if (x < 0 || y < 0 || x >= cellsX || y >= cellsY || !sky(x, y) || onTrail(x, y)) continue;
            left.hot += (cell(x, y, c) - level) / sigma;
            ++left.hotCells;
        }
    }
    // The maximum with 1 avoids a division by zero when no cell qualified. The result is then 0,
    // which looks like a perfect rejection, so a caller has to check the cell counts as well.
    left.trail /= static_cast<double>(std::max<std::size_t>(left.trailCells, 1));
    left.hot /= static_cast<double>(std::max<std::size_t>(left.hotCells, 1));
    return left;
}

// A Drizzle job rejects what the job's method rejects: the trail and the hot
// pixels leave the stack; an average job keeps them, as asked.
TEST(StackingAdapter, DrizzleRejectsATrailAndHotPixelsUnlessTheJobAsksForTheAverage) {
    struct Case {
        const char* method;
        std::uint64_t channels;
        const char* integration;
    };
    const Case cases[] = {
        {"auto", 1, "drizzle-weighted-sigma-clip"},
        {"registered-sigma-homography", 3, "drizzle-weighted-sigma-clip"},
        {"registered-average-homography", 1, "drizzle-weighted-average"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " with " + std::to_string(c.channels) + " channel(s)");
        const SpeckledSet set = speckledSet(c.channels);
        Frames frames;
        TestJobConfig job;
        for (std::size_t k = 0; k < set.lights.size(); ++k) {
            job.inputs.push_back("light" + std::to_string(k) + ".tif");
            frames.byPath[job.inputs.back()] = set.lights[k];
        }
        job.method = c.method;
        job.drizzle = true;
        job.drizzleScale = 2.0;
        job.drizzlePixfrac = 0.7;
        job.output = dir.file("drizzle.tif");
        KeptRun engine;
        std::string message;
        ASSERT_TRUE(VL_registeredStackStandaloneCore(job, message, {}, Captured().sink(), {frames.loader(), engine.run()}))
            << message;
        // Must hold before anything is measured. If the trail's Light had been left out of the
        // stack, the trail would be gone without any rejection, and the small leftovers would
        // prove nothing.
        ASSERT_NE(message.find("stackedLights = 8 of 8\n"), std::string::npos) << message;
        EXPECT_NE(message.find(std::string("integrationMethod = ") + c.integration + "\n"), std::string::npos) << message;
        const Leftovers left = leftoversOf(engine.kept, set);
        // Guards against a result of zero that comes from too few cells. The trail offers at most
        // 400 * 3 = 1200 cells per channel before stars and hot landings are taken out, and there
        // are 480 hot landings over all channels.
        ASSERT_GT(left.trailCells, 300u * c.channels);
        ASSERT_GT(left.hotCells, 150u);
        if (std::string(c.integration) == "drizzle-weighted-average") {
            // Kept, the trail adds 0.3 / 8 of a Light pixel: far above the noise.
            EXPECT_GT(left.trail, 10.0);
            EXPECT_GT(left.hot, 10.0);
        } else {
            // Takes the absolute value because a rejection that removed too much would leave a dip
            // below the sky, which is as wrong as a remaining trail.
            EXPECT_LT(std::abs(left.trail), 1.5);
            EXPECT_LT(std::abs(left.hot), 2.5);
        }
    }
}

// Checks the ordinary stack and the Drizzle at scale 1 with the shared engine: both keep the 16
// bits of their Lights, and the file holds the engine's values rounded to that depth.
TEST(StackingAdapter, AnOrdinaryStackOfSixteenBitLightsStaysSixteenBit) {
    TempDir dir;
    Frames frames;
    const std::vector<cv::Mat> dense = denseShiftedFrames(3);
    std::vector<std::string> inputs;
    for (std::size_t k = 0; k < dense.size(); ++k) {
        inputs.push_back("light" + std::to_string(k));
        frames.byPath[inputs.back()] = dense[k];
    }
    struct Case {
        const char* name;
        bool drizzle;
    };
    for (const Case c : {Case{"registered stack", false}, Case{"Drizzle at scale 1", true}}) {
        SCOPED_TRACE(c.name);
        TestJobConfig job;
        job.inputs = inputs;
        job.method = "auto";
        job.drizzle = c.drizzle;
        job.drizzleScale = 1.0;
        job.output = dir.file(std::string(c.drizzle ? "drizzle" : "stack") + ".tif");
        KeptRun engine;
        std::string message;
        ASSERT_TRUE(VL_registeredStackStandaloneCore(job, message, {}, Captured().sink(), {frames.loader(), engine.run()}))
            << message;
        const velmora::imaging::PixelVector& samples = engine.kept.integrated.pixels;
        // Uncovered samples are NaN and written as 0; every other one lies in 0..1.
        float low = 1.0f;
        float high = 0.0f;
        for (const float v : samples) {
            if (!std::isfinite(v)) continue;
            low = std::min(low, v);
            high = std::max(high, v);
        }
        ASSERT_GE(low, 0.0f);
        ASSERT_LE(high, 1.0f);
        EXPECT_NE(message.find("outputDepth = 2\n"), std::string::npos) << message;
        const cv::Mat written = cv::imread(job.output, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(written.type(), CV_16UC1);
        ASSERT_EQ(written.total(), samples.size());
        int worst = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Computes the 16-bit value on its own instead of calling the adapter's conversion, so
            // 0.25 becomes 16384. A difference of one unit is allowed below, as two ways of
            // rounding can disagree near a half.
            const int expected = std::isfinite(samples[i]) ? static_cast<int>(std::lround(samples[i] * 65535.0f)) : 0;
            worst = std::max(worst, std::abs(written.ptr<std::uint16_t>(0)[i] - expected));
        }
        EXPECT_LE(worst, 1);
    }
}

// With several loads under way, a later input can fail before an earlier one. The message must
// still be the one that loading in order would give, whatever order the threads finish in.
TEST(StackingAdapter, LoadsInParallelAndFailsAsInOrder) {
    Frames frames;
    frames.byPath["gray"] = cv::Mat(8, 8, CV_16UC1, cv::Scalar(900));
    frames.byPath["color"] = cv::Mat(8, 8, CV_16UC3, cv::Scalar::all(900));
    frames.byPath["float"] = cv::Mat(8, 8, CV_32FC1, cv::Scalar(0.5));
    struct Case {
        std::vector<std::string> inputs;
        int cancelAfter;  // cancel answers true from this call on; -1 never
        const char* message;
    };
    const std::vector<std::string> twelve(12, "gray");
    // Gives the twelve good inputs with some replaced by position. In the case with changes at 5
    // and 9 both files are unreadable, and the message has to name missing-5. A color image at 3
    // likewise comes before the unreadable file at 7.
    auto with = [&twelve](std::initializer_list<std::pair<std::size_t, const char*>> changes) {
        std::vector<std::string> inputs = twelve;
        for (auto [at, name] : changes) inputs[at] = name;
        return inputs;
    };
    const Case cases[] = {
        {twelve, -1, ""},
        {with({{5, "missing-5"}, {9, "missing-9"}}), -1, "could not load input: missing-5 (the file no longer exists)"},
        {with({{3, "color"}, {7, "missing-7"}}), -1, "mixed channel counts are not supported by the Photoshop shared adapter"},
        {with({{6, "float"}, {10, "missing-10"}}), -1,
         "the input float is a 32-bit float gray image; a stack takes 8-bit or 16-bit gray or RGB images (TIFF, PNG, "
         "JPEG, BMP or PNM)"},
        {with({{0, "missing-0"}}), -1, "could not load input: missing-0 (the file no longer exists)"},
        {twelve, 0, "Stacking cancelled."},
        {twelve, 4, "Stacking cancelled."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TestJobConfig job;
        job.inputs = c.inputs;
        // Writing to this path is expected to fail, so the good case returns false like the
        // others. It is told apart by its empty message and by the engine's call count of 1.
        job.output = "/nonexistent/out.tif";
        std::atomic<int> asked{0};
        // The counter is read before it is raised, so cancelAfter = 4 answers no four times and
        // yes from the fifth ask on, and 0 answers yes at once. With -1 the first condition fails
        // and nothing is counted. It is atomic because the loading threads may ask at the same
        // time.
        const VL_CancelPredicate cancel = [&]() { return c.cancelAfter >= 0 && asked++ >= c.cancelAfter; };
        FakeEngine engine;
        Captured progress;
        std::string message;
        EXPECT_FALSE(VL_registeredStackStandaloneCore(job, message, cancel, progress.sink(), {frames.loader(), engine.run()}));
        std::vector<std::int32_t> loading;
        for (const auto& [percent, stage] : progress.reports) {
            if (stage == "Loading Images") loading.push_back(percent);
        }
        // Reports from parallel loads must not step back, even when the inputs finish in another
        // order than they started. Equal neighbours are allowed, since 13 reports have to fit into
        // the few percents from 2 to 9.
        EXPECT_TRUE(std::is_sorted(loading.begin(), loading.end()));
        if (*c.message == '\0') {
            // The first input announced, every input loaded and reported; the
            // engine ran (and the write failed).
            EXPECT_EQ(engine.calls, 1);
            EXPECT_EQ(engine.integrated.width, 8u);
            ASSERT_EQ(loading.size(), 13u);
            EXPECT_EQ(loading.back(), 9);
            continue;
        }
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(engine.calls, 0);
        // Thirteen reports would mean the announcement and all twelve inputs loaded. A failure or
        // a cancel has to show fewer.
        EXPECT_LT(loading.size(), 13u);
    }
}

// Bytes of a little-endian classic TIFF: the header, then one directory of
// the given (tag, value) LONG entries, and no image data.
std::string tiffHeaderOnly(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries,
                           std::uint32_t directoryAt = 8) {
    std::string bytes = {'I', 'I', 42, 0};
    // Writes the lowest byte first, as the II mark at the start promises. For example put(257, 2)
    // appends the bytes 1 and 1, and put(8, 4) appends 8, 0, 0, 0.
    const auto put = [&bytes](std::uint64_t value, int count) {
        for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    // The default 8 is the length of the header, so the directory follows it directly. A larger
    // value makes the header point elsewhere, and 1000000 lies far beyond the end of these few
    // bytes.
    put(directoryAt, 4);
    put(entries.size(), 2);
    for (auto [tag, value] : entries) {
        put(tag, 2);
        put(4, 2);  // LONG
        put(1, 4);
        put(value, 4);
    }
    // An offset of 0 for the next directory ends the chain, so the file declares exactly one
    // image.
    put(0, 4);
    return bytes;
}

// Real TIFF files, sized from the first one's header: every input may start
// loading at once, and the outcome still reads as if they loaded in order,
// also when the first file's header is unreadable or lies.
TEST(StackingAdapter, LoadsTiffFilesAllAtOnceAndFailsAsInOrder) {
    TempDir dir;
    const std::string good = dir.file("good.tif");
    std::string error;
    ASSERT_TRUE(VL_writeImageFile(good, cv::Mat(30, 40, CV_16UC1, cv::Scalar(1200)), error)) << error;
    // Reads the written file back as raw bytes. The binary mode matters, because these bytes are
    // written out again as the good inputs and cut in half for a damaged one, and a converted line
    // end would corrupt them.
    const std::string goodBytes = [&good] {
        std::ifstream in(good, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    const std::map<std::string, std::string> bad = {
        {"truncated-header.tif", "II*"},
        {"text.tif", "not an image at all\n"},
        {"directory-beyond-end.tif", tiffHeaderOnly({{256, 40}, {257, 30}}, 1000000)},
        {"header-without-data.tif", tiffHeaderOnly({{256, 40}, {257, 30}, {277, 1}})},
        {"huge-header-without-data.tif", tiffHeaderOnly({{256, 4000000000u}, {257, 4000000000u}, {277, 65535}})},
        {"half-a-file.tif", goodBytes.substr(0, goodBytes.size() / 2)},
        // The decoder takes the first ImageLength: a small size from the last must not size the loads.
        {"length-twice.tif", tiffHeaderOnly({{256, 40}, {257, 4000000000u}, {257, 30}, {277, 1}})},
    };
    for (const auto& [name, bytes] : bad) writeBytes(dir.file(name), bytes);

    struct Case {
        std::vector<std::pair<std::size_t, std::string>> changes;  // input index, bad file name
        std::size_t failing;  // the input the message names; none when past the inputs
        // Decides which behaviour is tested. When true, input 0 waits inside its load until a
        // second load has begun. When false, the test expects input 0 to be the only load started,
        // because its failure ends the job before the others begin.
        bool sizedByHeader;   // input 0 starts loading beside the others
    };
    const std::size_t none = 99;
    const std::vector<Case> cases = {
        {{}, none, true},
        {{{5, "text.tif"}, {9, "half-a-file.tif"}}, 5, true},
        // A header that sizes the run: the first file fails beside the others.
        {{{0, "header-without-data.tif"}, {3, "text.tif"}}, 0, true},
        // No size from the header: the first file loads alone, and its failure
        // ends the loading; so does one whose size leaves room for one load.
        {{{0, "truncated-header.tif"}}, 0, false},
        {{{0, "text.tif"}}, 0, false},
        {{{0, "directory-beyond-end.tif"}}, 0, false},
        {{{0, "half-a-file.tif"}}, 0, false},
        {{{0, "huge-header-without-data.tif"}}, 0, false},
        {{{0, "length-twice.tif"}}, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> inputs;
        for (int i = 0; i < 12; ++i) inputs.push_back(dir.file("light" + std::to_string(i) + ".tif"));
        // All twelve files are written anew for each case, and the bad ones are put in place
        // afterwards. Otherwise a damaged file from the case before would remain and change which
        // input fails.
        for (const std::string& input : inputs) writeBytes(input, goodBytes);
        for (const auto& [at, name] : c.changes) writeBytes(inputs[at], bad.at(name));
        SCOPED_TRACE(c.changes.empty() ? "all good" : c.changes.front().second);
        // Input 0 waits (a while at most) for another input to start loading.
        std::atomic<int> started{0};
        std::atomic<bool> overlapped{false};
        const VL_ImageLoader load = [&](const std::string& path) {
            ++started;
            if (path == inputs[0] && c.sizedByHeader) {
                // The limit of 20 seconds turns a loader that works strictly one by one into a
                // failed check instead of a test that hangs: input 0 would otherwise wait for a
                // second start that can only come after it returns.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (started.load() < 2 && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                overlapped = started.load() >= 2;
            }
            // Decodes the real file. Both durations are zero so that the damaged files do not hold
            // the test up with waiting.
            return VL_loadImageWithRetryFor(path, cv::IMREAD_UNCHANGED, std::chrono::milliseconds(0),
                                            std::chrono::milliseconds(0));
        };
        TestJobConfig job;
        job.inputs = inputs;
        job.output = dir.file("stack.tif");
        FakeEngine engine;
        std::string message;
        // The loads alone: the files' checks before them would end most of these cases undecoded.
        const bool stacked =
            VL_registeredStackStandaloneCore(job, message, {}, Captured().sink(), {load, engine.run(), VL_FrameCheck{}});
        if (c.sizedByHeader) {
            EXPECT_TRUE(overlapped);
        }
        if (c.failing == none) {
            EXPECT_TRUE(stacked) << message;
            EXPECT_EQ(engine.calls, 1);
            EXPECT_EQ(engine.integrated.width, 40u);
            continue;
        }
        EXPECT_FALSE(stacked);
        // A header beyond any image's size or read two ways is refused as such; the others name why they did
        // not load.
        const auto failingIs = [&c](const char* name) {
            return std::any_of(c.changes.begin(), c.changes.end(), [&c, name](const auto& change) {
                return change.first == c.failing && change.second == name;
            });
        };
        const std::string refused = "The image " + inputs[c.failing] + " is refused: ";
        // Chooses the expected beginning of the message. A header with an impossible size or with
        // ImageLength listed twice is refused with its own reason, and any other damage gives the
        // general load failure followed by a reason in parentheses.
        const std::string expected =
            failingIs("huge-header-without-data.tif") ? refused + "its header declares a 4000000000 x 4000000000 "
            : failingIs("length-twice.tif") ? refused + "in its TIFF directory ImageLength (257) is listed twice"
                                            : "could not load input: " + inputs[c.failing] + " (";
        EXPECT_EQ(message.rfind(expected, 0), 0u) << message;
        EXPECT_EQ(engine.calls, 0);
        if (!c.sizedByHeader) {
            EXPECT_EQ(started.load(), 1);
        }
    }
}

// When the engine returns an error for an auto job without Drizzle, the job goes on with its own
// median stack. The log has to open with the engine's reason, so that the change of road can be
// seen.
TEST(StackJob, AutoFallsBackToTheOpenCvRoadWhenTheEngineDeclines) {
    Frames frames;
    std::string inputs;
    const std::vector<cv::Mat> dense = denseShiftedFrames(7);
    for (std::size_t k = 0; k < dense.size(); ++k) {
        const std::string name = "light" + std::to_string(k) + ".tif";
        frames.byPath[name] = dense[k];
        inputs += "input=" + name + "\n";
    }
    JobFiles files;
    // Keeping 50 percent of seven frames is 3.5, and the log expected below says inputs = 4, so
    // the count is rounded up.
    files.write("method=auto\nqualityKeepPercent=50\n" + inputs);
    FakeEngine engine;
    engine.error = "declined for this test";
    const std::string result = VL_runDuskpileJobWith(files.job, {frames.loader(), engine.run()});

    EXPECT_EQ(engine.calls, 1);
    // Compares the beginning up to the first timing, whose value differs from run to run. The
    // later part of the log is checked with a search instead.
    EXPECT_EQ(result.rfind("sharedCoreFallback = declined for this test\nDuskpile Hybrid stack completed.\n"
                           "selectedMethod = registered-median-homography\ntimingQualityMs = ",
                           0),
              0u)
        << result;
    EXPECT_NE(result.find("Median stack success.\noutput = " + files.output + "\ninputs = 4\n"), std::string::npos)
        << result;
    // The log is stored in text mode form, so it is converted back before it is compared with the
    // string the job returned. The progress file below is compared the other way round, with the
    // expected text already converted.
    EXPECT_EQ(fromTextMode(VL_readTextFile(files.log)), result);
    EXPECT_EQ(VL_readTextFile(files.progress), progressText(100, "Completed", "Stacking finished successfully."));
    const cv::Mat stacked = cv::imread(files.output, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(stacked.type(), CV_16UC1);
    EXPECT_GE(stacked.cols, 560);
}

// Each case ends a job in a different way and checks the returned text, the log, the progress file
// and the number of engine runs together. Drizzle jobs do not fall back to another stack when the
// engine fails, while a sigma job does and then fails in the fallback for lack of frames.
TEST(StackJob, EndingsBeforeAndInsteadOfStacking) {
    Frames frames;
    frames.byPath["flat1"] = cv::Mat(60, 80, CV_16UC1, cv::Scalar(500));
    frames.byPath["flat2"] = cv::Mat(60, 80, CV_16UC1, cv::Scalar(500));
    struct Case {
        const char* name;
        std::string body;
        std::string engineError;  // empty: the engine averages
        // Makes the engine throw instead of returning an error. Such a job does not fall back: it
        // ends as failed, with the text of the exception as its reason.
        bool throwInEngine;
        std::string result;  // whole, or the beginning when it ends in "..."
        std::string progressStage;
        std::string progressDetail;  // empty: the result
        int engineCalls;
    };
    const Case cases[] = {
        {"invalid method", "method=best\ninput=flat1\ninput=flat2\n", "", false,
         "Duskpile native job failed.\nstatus=failed\nerror=Duskpile Hybrid test does not accept method = best; it "
         "accepts registered-average-homography, registered-median-homography, registered-sigma-homography or "
         "auto.\n",
         "Failed", "", 0},
        // The short name of an accepted text is not accepted, and not listed.
        {"short method name", "method=sigma\ninput=flat1\ninput=flat2\n", "", false,
         "Duskpile native job failed.\nstatus=failed\nerror=Duskpile Hybrid test does not accept method = sigma; it "
         "accepts registered-average-homography, registered-median-homography, registered-sigma-homography or "
         "auto.\n",
         "Failed", "", 0},
        {"too few inputs", "method=auto\ninput=flat1\n", "", false,
         "Duskpile native job failed.\nstatus=failed\nerror=Duskpile Hybrid test failed: at least two inputs are "
         "required.\n",
         "Failed", "", 0},
        {"drizzle with an unloadable input", "method=auto\ndrizzle=1\ninput=flat1\ninput=missing.tif\n", "", false,
         "Duskpile native job failed.\nstatus=failed\nerror=Duskpile shared Drizzle failed closed. could not load "
         "input: ...",
         "Failed", "", 0},
        {"drizzle with a failing engine", "method=auto\ndrizzle=on\ninput=flat1\ninput=flat2\n", "no stars", false,
         "Duskpile native job failed.\nstatus=failed\nerror=Duskpile shared Drizzle failed closed. no stars\n",
         "Failed", "", 1},
        // The stack's own sentence is followed by the reason its log gives.
        {"sigma left with two frames", "method=registered-sigma-homography\ninput=flat1\ninput=flat2\n", "no", false,
         "Duskpile native job failed.\nstatus=failed\nerror=Stacking failed. Quality/alignment gates left too few "
         "frames for selected method.\nDuskpile Hybrid stack failed.\nselectedMethod = "
         "registered-sigma-homography\n...",
         "Failed", "", 1},
        // A typo ends the job before any frame is read, naming the line.
        {"a value that is not a number", "method=auto\nqualityKeepPercent=abc\ninput=flat1\ninput=flat2\n", "", false,
         "Duskpile native job failed.\nstatus=failed\nerror=Duskpile failed: in the job file ...", "Failed", "", 0},
        {"engine success", "method=registered-median-homography\ninput=flat1\ninput=flat2\n", "", false,
         "Duskpile shared Standalone stack completed.\nstackAuthority = standalone_StackingEngine\n...", "Completed",
         "Stacking finished with the shared Standalone core: 1 of 2 Lights stacked; the result log names the "
         "others and why.",
         1},
        {"an exception ends the job as failed", "method=auto\ninput=flat1\ninput=flat2\n", "", true,
         "Duskpile native job failed.\nstatus=failed\nerror=std::bad_alloc\n", "Failed", "std::bad_alloc", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobFiles files;
        files.write(c.body);
        FakeEngine engine;
        engine.error = c.engineError;
        engine.throwBadAlloc = c.throwInEngine;
        const std::string result = VL_runDuskpileJobWith(files.job, {frames.loader(), engine.run()});
        // A trailing "..." in the table is a marker and not part of the text. It is cut off, and
        // the rest is compared as a prefix, for results that go on with paths, reasons or logs
        // that the table does not spell out.
        const bool prefix = c.result.size() > 3 && c.result.compare(c.result.size() - 3, 3, "...") == 0;
        if (prefix) {
            EXPECT_EQ(result.rfind(c.result.substr(0, c.result.size() - 3), 0), 0u) << result;
        } else {
            EXPECT_EQ(result, c.result);
        }
        EXPECT_EQ(fromTextMode(VL_readTextFile(files.log)), result);
        // A failure's progress detail is its log's error= line.
        const std::size_t error = result.find("\nerror=");
        const std::string sentence =
            error == std::string::npos ? result : result.substr(error + 7, result.find('\n', error + 7) - error - 7);
        EXPECT_EQ(VL_readTextFile(files.progress),
                  progressText(100, c.progressStage, c.progressDetail.empty() ? sentence : c.progressDetail));
        EXPECT_EQ(engine.calls, c.engineCalls);
    }
}

// The plugin reads the result log as soon as the progress file shows 100: on
// every road the log is final by then.
TEST(StackJob, ProgressReachesOneHundredOnlyOnceTheLogIsFinal) {
    Frames frames;
    frames.byPath["flat1"] = cv::Mat(60, 80, CV_16UC1, cv::Scalar(500));
    frames.byPath["flat2"] = cv::Mat(60, 80, CV_16UC1, cv::Scalar(500));
    struct Case {
        const char* name;
        std::string body;
        std::string engineError;
        bool throwInEngine;
    };
    const Case cases[] = {
        {"engine success", "method=registered-average-homography\ninput=flat1\ninput=flat2\n", "", false},
        {"fallback that fails", "method=registered-sigma-homography\ninput=flat1\ninput=flat2\n", "no", false},
        {"refused method", "method=sigma\ninput=flat1\ninput=flat2\n", "", false},
        {"exception", "method=auto\ninput=flat1\ninput=flat2\n", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobFiles files;
        files.write(c.body);
        FakeEngine engine;
        engine.error = c.engineError;
        engine.throwBadAlloc = c.throwInEngine;
        std::vector<std::string> logsAt100;
        VL_observeProgressWrites([&](const std::string& path, std::int32_t percent, const std::string&) {
            // Filters by path because the observer is not tied to one job. Each report of 100 adds
            // one entry, so the size of 1 checked below also means that 100 is reported exactly
            // once.
            if (path == files.progress && percent >= 100) logsAt100.push_back(VL_readTextFile(files.log));
        });
        const std::string result = VL_runDuskpileJobWith(files.job, {frames.loader(), engine.run()});
        // The observer holds references to variables of this loop pass and has to be removed
        // before they go out of scope. This is done ahead of the ASSERT, which would leave the
        // function on failure with the observer still set.
        VL_observeProgressWrites({});
        ASSERT_EQ(logsAt100.size(), 1u);
        EXPECT_EQ(fromTextMode(logsAt100.front()), result);
    }
}

TEST(StackJob, TooFewFramesNamesTheGateLogs) {
    Frames frames;
    frames.byPath["flat1"] = cv::Mat(60, 80, CV_16UC1, cv::Scalar(500));
    frames.byPath["flat2"] = cv::Mat(60, 80, CV_16UC1, cv::Scalar(500));
    JobFiles files;
    // The engine declines with "no", so the job reaches its own sigma stack. Two constant frames
    // leave it too few to work with, and it must fail with the sentence about the gates and leave
    // no output file.
    files.write("method=registered-sigma-homography\ninput=flat1\ninput=flat2\n");
    FakeEngine engine;
    engine.error = "no";
    const std::string result = VL_runDuskpileJobWith(files.job, {frames.loader(), engine.run()});
    EXPECT_NE(result.find("Quality/alignment gates left too few frames for selected method.\n"), std::string::npos)
        << result;
    EXPECT_FALSE(std::filesystem::exists(files.output));
}

TEST(StackJob, AnOutputThatNamesAnInputIsRefusedBeforeAnythingIsWritten) {
    JobFiles files;
    const std::string input = files.dir.file("light.tif");
    writeBytes(input, "original bytes");
    for (const std::string key : {"output", "coverageOutput"}) {
        // The same file reached through another spelling of its path.
        const std::string alias = files.dir.path() + "/./sub/../light.tif";
        std::filesystem::create_directory(files.dir.file("sub"));
        // Written directly and not through write(), which would add its own output line in front
        // of the one under test. The input is listed twice so that the job has two inputs, and the
        // refusal names the first of them as input[0].
        writeBytes(files.job, "method=auto\nprogress=" + files.progress + "\nresultLog=" + files.log +
                                  "\noutput=" + (key == "output" ? alias : files.output) + "\n" +
                                  (key == "coverageOutput" ? "drizzle=1\ncoverageOutput=" + alias + "\n" : "") +
                                  "input=" + input + "\ninput=" + input + "\n");
        FakeEngine engine;
        const std::string result = VL_runDuskpileJobWith(files.job, {VL_loadJobImage, engine.run()});
        EXPECT_EQ(result, "Duskpile native job failed.\nstatus=failed\nerror=Duskpile failed: " + key + " (" + alias +
                              ") and input[0] (" + input + ") name the same file\n");
        EXPECT_EQ(engine.calls, 0);
        // The input must keep its content. The text is no image either, so a job that tried to
        // load it first would end with another message than the one expected above.
        EXPECT_EQ(VL_readTextFile(input), "original bytes");
    }
}

// The request file exists before the job starts, so the job has to end cancelled without running
// the engine. The loader knows no frames at all, which means that an attempt to load would end as
// failed and not as cancelled.
TEST(StackJob, ACancelRequestBeforeStartEndsCancelled) {
    JobFiles files;
    const std::string cancel = files.dir.file("cancel.txt");
    writeBytes(cancel, "cancel");
    files.write("method=auto\ninput=a\ninput=b\ncancelRequest=" + cancel + "\n");
    FakeEngine engine;
    Frames none;
    EXPECT_EQ(VL_runDuskpileJobWith(files.job, {none.loader(), engine.run()}),
              "Duskpile native job cancelled.\nstatus=cancelled\n");
    EXPECT_EQ(engine.calls, 0);
    EXPECT_EQ(VL_readTextFile(files.progress),
              progressText(100, "Cancelled", "Stacking stopped safely. No new result will be opened."));
}

}  // namespace
