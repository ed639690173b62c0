/*
 * Runs whole sky blend jobs from a JSON file in a temporary folder, with fakes in place of the
 * image loader, the engine and the three OpenCV steps. The engine is tried first; if it declines,
 * the sky, foreground and blend steps run in that order, while a cancel or an exception ends the
 * job. A test sets up the fixture, takes its services, lets PlannedSteps replace the steps where
 * needed, and then runs the job. The returned text, the result log, the progress file and the
 * output files are then compared with what that ending requires.
 */
#include "jobs/sky_blend_job.h"
#include "images/temp_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include <opencv2/core.hpp>

#include "small_volume.h"
#include "temp_dir.h"
#include "text/text_files.h"

namespace ls = velmora::landscape;

namespace {

// The full text of a progress file, so an equality check also covers the field order and the
// closing writer line. Cancelled endings are checked by their first two lines instead, which
// leaves their detail open.
std::string progressText(std::int32_t percent, const std::string& stage, const std::string& detail) {
    return "percent=" + std::to_string(percent) + "\nstage=" + stage + "\ndetail=" + detail +
           "\nwriter=module landscape-progress-monotonic-v2\n";
}

// Makes a JSON string: a backslash or a quote gets a backslash in front, so C:\a is written as
// C:\\a and Windows paths survive parsing. Other characters pass unchanged.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// A job folder: frames a.tif, b.tif, the reference r.tif and the mask m.png
// exist as tiny images for the fake loader; the outputs are real files.
struct JobFixture {
    TempDir dir;
    // Keyed by the full path, which has to match the text the job hands to the loader. A path that
    // isn't here loads as an empty image.
    std::map<std::string, cv::Mat> images;
    // Counts loader calls, including those that find nothing, so zero proves that the job ended
    // before it asked for an image.
    int loads = 0;
    std::vector<std::string> engineFirstSamples;
    // Decides how the fake engine ends: this default makes it decline, so the job goes on to the
    // OpenCV steps. An empty text makes it succeed, and the engine's cancellation sentence ends
    // the job as cancelled.
    std::string engineError = "not enough stars were detected in the masked reference";

    JobFixture() {
        for (const char* name : {"a.tif", "b.tif", "r.tif"}) images[dir.file(name)] = cv::Mat(4, 4, CV_8UC1, cv::Scalar(9));
        images[dir.file("m.png")] = cv::Mat(4, 4, CV_8UC1, cv::Scalar(255));
        // The job checks its files on disk before it loads any through the services.
        for (const auto& [file, image] : images) cv::imwrite(file, image);
    }
    std::string path(const char* name) const { return dir.file(name); }
    // Both are text files: read back as written.
    std::string progress() const { return fromTextMode(VL_readTextFile(path("progress.txt"))); }
    std::string log() const { return fromTextMode(VL_readTextFile(path("result.log"))); }

    // `fields` replaces the default value of any key it names.
    std::string writeJob(std::map<std::string, std::string> fields = {}) const {
        // Values are raw JSON, so strings must arrive already quoted. The reference stands between
        // the two other inputs on purpose, which makes its move to the front visible in the steps'
        // input list.
        std::map<std::string, std::string> values = {
            {"inputs", "[{\"path\": " + quoted(path("a.tif")) + "}, {\"path\": " + quoted(path("r.tif")) +
                           "}, {\"path\": " + quoted(path("b.tif")) + "}]"},
            {"referencePath", quoted(path("r.tif"))},
            {"skyMaskPath", quoted(path("m.png"))},
            {"outputs", "{\"sky\": " + quoted(path("sky.tif")) + ", \"foreground\": " + quoted(path("fg.tif")) +
                            ", \"blend\": " + quoted(path("blend.tif")) + "}"},
            {"progress", quoted(path("progress.txt"))},
            {"resultLog", quoted(path("result.log"))},
            {"cancelRequest", quoted(path("cancel.txt"))},
        };
        for (auto& [key, value] : fields) values[key] = value;
        std::string text = "{\"type\": \"skyblend-native-job\"";
        for (const auto& [key, value] : values) {
            // The marker drops the key altogether, which is a different case from a key whose
            // value is an empty string.
            if (value != "<none>") text += ", " + quoted(key) + ": " + value;
        }
        text += "}";
        const std::string job = path("skyblend_job_native.json");
        writeBytes(job, text);
        return job;
    }

    // The callbacks hold a pointer to this fixture, so it must stay alive and in place for as long
    // as the services are used.
    VL_SkyBlendServices services() {
        VL_SkyBlendServices s;
        s.load = [this](const std::string& p) {
            ++loads;
            const auto found = images.find(p);
            return found == images.end() ? cv::Mat() : found->second;
        };
        s.landscape = [this](ls::LandscapeResult& result, const std::vector<velmora::imaging::ImageBuffer>& frames,
                             const std::vector<std::uint8_t>&, const ls::LandscapeSettings&,
                             const ls::LandscapeProgress& progress, const ls::LandscapeCancel&) {
            result = ls::LandscapeResult{};
            // Reported before the outcome is decided, so a declining engine has already moved the
            // job's progress forward when the OpenCV steps take over.
            progress(60, "Stack sky", "Integrating registered sky frames.");
            result.error = engineError;
            if (!engineError.empty()) return;
            // The first frame serves as all three results, since the tests check that the output
            // files exist and not what they show.
            for (auto* image : {&result.sky, &result.foreground, &result.blend}) {
                *image = frames[0];
            }
            result.report = "report = engine\n";
        };
        return s;
    }
};

// Steps of the OpenCV road that record their calls and answer as planned.
struct PlannedSteps {
    bool skyOk = true;
    bool foregroundOk = true;
    bool blendOk = true;
    // One entry per step begun, in order, with the method given to the sky and foreground steps.
    // It shows both that a step ran and that later ones did not.
    std::vector<std::string> calls;
    std::vector<std::string> skyInputs;
    // Read from disk while the step is still running, because later reports overwrite the same
    // file.
    std::string progressAtSkyHalf;
    std::string progressAtForegroundHalf;
    // Starts at a value that no step sets, so the 7 written by the sky step proves that its
    // coverage was handed on to the blend.
    std::int32_t blendCoverageFrames = -1;
    std::function<void()> duringSky;

    // Replaces the three steps and leaves the loader and the engine as they were. The callbacks
    // point to this object and to the fixture, so both must outlive the run.
    void into(VL_SkyBlendServices& s, const JobFixture& fixture) {
        s.skyStack = [this, &fixture](const std::vector<std::string>& inputs, const std::string&, const std::string&,
                                      std::string& log, const VL_StageProgress& progress, const std::string& method,
                                      VLSkyCoverage& coverage, const VL_CancelPredicate&, const VL_ImageLoader& load) {
            calls.push_back("sky " + method);
            skyInputs = inputs;
            // The frames are loaded once before the hook and once after it. A cancel raised in the
            // hook therefore meets a step that still has loads to make, as a real stack would.
            for (const std::string& input : inputs) (void)load(input);
            if (duringSky) duringSky();
            for (const std::string& input : inputs) (void)load(input);
            progress(50, "Creating Registered Sky Stack", "half");
            progressAtSkyHalf = fixture.progress();
            coverage.frameCount = 7;
            // The log is filled on failure too, because the job takes the reason it reports from
            // there.
            log = skyOk ? "sky log\n" : "sky failure\n";
            return skyOk;
        };
        s.foreground = [this, &fixture](const std::vector<std::string>&, const std::string&, std::string& log,
                                        const VL_StageProgress& progress, const std::string& method,
                                        const VL_ImageLoader&, const VL_CancelPredicate&) {
            calls.push_back("foreground " + method);
            progress(50, "Creating Optional Foreground Stack", "half");
            progressAtForegroundHalf = fixture.progress();
            log = foregroundOk ? "foreground log\n" : "foreground failure\n";
            return foregroundOk;
        };
        s.blend = [this](const std::string&, const std::string&, const std::string&, const std::string&,
                         const std::string&, const VLSkyCoverage& coverage, std::string& log, const VL_ImageLoader&,
                         const VL_CancelPredicate&) {
            calls.push_back("blend");
            blendCoverageFrames = coverage.frameCount;
            log = blendOk ? "blend log\n" : "blend failure\n";
            return blendOk;
        };
    }
};

}  // namespace

TEST(SkyBlendJob, ReferenceFirstInputList) {
    // Both copies of r are replaced by one at the front, while the repeated a stays. A reference
    // missing from the list is still put first, and an empty one leaves the list as it was.
    EXPECT_EQ(VL_buildReferenceFirstInputList({"a", "r", "b", "r", "a"}, "r"),
              (std::vector<std::string>{"r", "a", "b", "a"}));
    EXPECT_EQ(VL_buildReferenceFirstInputList({"a", "b"}, "r"), (std::vector<std::string>{"r", "a", "b"}));
    EXPECT_EQ(VL_buildReferenceFirstInputList({"a", "b"}, ""), (std::vector<std::string>{"a", "b"}));
    // Only a byte-for-byte equal text counts as the reference.
    EXPECT_EQ(VL_buildReferenceFirstInputList({"./r", "R"}, "r"), (std::vector<std::string>{"r", "./r", "R"}));
}

TEST(SkyBlendJob, StepPercentsMapIntoTheirBandsAndNeverGoBack) {
    // The step's percent is held to 0 to 100, scaled into the band and rounded with halves going
    // up: 10 + 45 * 0.5 = 32.5 gives 33, and 55 + 25 * 0.01 = 55.25 gives 55.
    const struct {
        std::int32_t lo, hi, step, job;
    } cases[] = {{10, 55, 50, 33}, {55, 80, 50, 68}, {10, 55, 0, 10}, {10, 55, 100, 55},
                 {10, 55, 250, 55}, {10, 55, -4, 10}, {55, 80, 1, 55}, {55, 80, 2, 56}};
    for (const auto& c : cases) EXPECT_EQ(VL_skyBlendBandPercent(c.lo, c.hi, c.step), c.job) << c.lo << " " << c.step;

    TempDir dir;
    VL_SkyBlendProgressState state;
    state.path = dir.file("progress.txt");
    VL_reportSkyBlendProgress(state, 40, "S", "first");
    // A lower percent is raised to the highest one reported so far, but its stage and detail still
    // replace the old ones.
    VL_reportSkyBlendProgress(state, 20, "S", "second");
    EXPECT_EQ(fromTextMode(VL_readTextFile(state.path)), progressText(40, "S", "second"));
    EXPECT_EQ(state.highest, 40);
}

TEST(SkyBlendJob, RefusesBadJobsBeforeAnyImageWork) {
    JobFixture f;
    const std::string tooFew =
        "Zav Overe failed: at least two input files are required. Parsed inputs=1. Check "
        "skyblend_job_native.json inputs[].path entries.";
    const std::string& d = f.dir.path();
    // The first case breaks three rules at once and expects the input count to be named, which
    // fixes the order of the checks. Files are compared by what the path leads to, so a ./ in the
    // middle doesn't hide a clash. The message shows both spellings where they differ and a single
    // path where they agree.
    const struct {
        const char* name;
        std::map<std::string, std::string> fields;
        std::string text;
    } cases[] = {
        {"one input, no reference, no mask",
         {{"inputs", "[" + quoted(f.path("a.tif")) + "]"}, {"referencePath", "\"\""}, {"skyMaskPath", "<none>"}},
         tooFew},
        {"no reference", {{"referencePath", "\"\""}}, "Zav Overe failed: referencePath is empty."},
        {"no mask", {{"skyMaskPath", "\"\""}}, "Zav Overe failed: skyMaskPath is empty."},
        {"no blend output",
         {{"outputs", "{\"sky\": " + quoted(f.path("s.tif")) + ", \"foreground\": " + quoted(f.path("f.tif")) + "}"}},
         "Zav Overe failed: one or more output paths are empty."},
        {"an output over an input, spelt otherwise",
         {{"outputs", "{\"sky\": " + quoted(f.dir.path() + "/./a.tif") + ", \"foreground\": " +
                          quoted(f.path("f.tif")) + ", \"blend\": " + quoted(f.path("x.tif")) + "}"}},
         "Zav Overe failed: outputs.sky (" + d + "/./a.tif) and inputs[0] (" + f.path("a.tif") + ") name the same file"},
        {"an output over the mask",
         {{"outputs", "{\"sky\": " + quoted(f.path("s.tif")) + ", \"foreground\": " + quoted(f.path("m.png")) +
                          ", \"blend\": " + quoted(f.path("x.tif")) + "}"}},
         "Zav Overe failed: outputs.foreground and skyMaskPath name the same file: " + f.path("m.png")},
        {"two outputs on one file",
         {{"outputs", "{\"sky\": " + quoted(f.path("s.tif")) + ", \"foreground\": " + quoted(f.path("f.tif")) +
                          ", \"blend\": " + quoted(f.path("./s.tif")) + "}"}},
         "Zav Overe failed: outputs.sky (" + f.path("s.tif") + ") and outputs.blend (" + f.path("./s.tif") +
             ") name the same file"},
    };
    for (const auto& c : cases) {
        const std::string job = f.writeJob(c.fields);
        // Every refusal's log has the one failure shape, the sentence as its error=.
        const std::string log = "Zav Overe native job failed.\nstatus=failed\nerror=" + c.text + "\n";
        // The text is both returned and written to the result log, so the two are held to the same
        // string here and in the tests below.
        EXPECT_EQ(VL_runSkyBlendNativeJobWith(job, f.services()), log) << c.name;
        EXPECT_EQ(f.log(), log) << c.name;
        EXPECT_EQ(f.progress(), progressText(100, "Failed", c.text)) << c.name;
        // Removed so that the next case has to write its own progress file. The fixture is shared
        // by all cases, which also makes the load count below a total over all of them.
        std::filesystem::remove(f.path("progress.txt"));
    }
    EXPECT_EQ(f.loads, 0);
    for (const char* name : {"s.tif", "f.tif", "x.tif", "sky.tif"}) EXPECT_FALSE(std::filesystem::exists(f.path(name)));
}

TEST(SkyBlendJob, APreWrittenCancelFileEndsTheJobBeforeAnyImageWork) {
    JobFixture f;
    // Upper case here and lower case in a later test: the job has to accept both.
    writeBytes(f.path("cancel.txt"), "CANCEL");
    const std::string job = f.writeJob();
    EXPECT_EQ(VL_runSkyBlendNativeJobWith(job, f.services()), VL_kSkyBlendCancelledLog);
    EXPECT_EQ(f.log(), VL_kSkyBlendCancelledLog);
    // rfind with position 0 can match at the start alone, so this is a test for a prefix.
    EXPECT_EQ(f.progress().rfind("percent=100\nstage=Cancelled\n", 0), 0u);
    EXPECT_EQ(f.loads, 0);
}

TEST(SkyBlendJob, TheEngineRoadWritesItsOutputsAndEndsCompleted) {
    JobFixture f;
    f.engineError.clear();
    PlannedSteps steps;
    VL_SkyBlendServices services = f.services();
    // The steps are installed although the engine succeeds, so that an empty call list proves the
    // OpenCV road was not entered.
    steps.into(services, f);
    const std::string text = VL_runSkyBlendNativeJobWith(f.writeJob(), services);
    EXPECT_EQ(text.rfind("Zav Overe shared Standalone core completed.\nlandscapeAuthority = ", 0), 0u) << text;
    EXPECT_NE(text.find("\ninputs = 3\n"), std::string::npos) << text;
    // The engine's report has 16 characters and must close the text, after the lines the job adds
    // itself.
    EXPECT_EQ(text.substr(text.size() - 16), "report = engine\n");
    EXPECT_EQ(f.log(), text);
    EXPECT_EQ(f.progress(), progressText(100, "Completed", "Zav Overe finished with the shared Standalone core."));
    EXPECT_TRUE(steps.calls.empty());
    for (const char* name : {"sky.tif", "fg.tif", "blend.tif"}) EXPECT_TRUE(std::filesystem::exists(f.path(name)));
}

TEST(SkyBlendJob, TheOpenCvRoadRunsItsStepsInTheirBandsWhenTheEngineDeclines) {
    JobFixture f;
    PlannedSteps steps;
    VL_SkyBlendServices services = f.services();
    steps.into(services, f);
    // The job asks for median, yet the call list below expects both stacks to be handed sigma.
    const std::string text = VL_runSkyBlendNativeJobWith(f.writeJob({{"stackMethod", "\"median\""}}), services);
    // The reason the engine gave for declining heads the final text, followed by the job's own
    // lines and then the three step logs in running order.
    EXPECT_EQ(text,
              "sharedCoreFallback = not enough stars were detected in the masked reference\n"
              "Zav Overe Native completed.\ninputs = 3\nreference = " +
                  f.path("r.tif") + "\nskyMask = " + f.path("m.png") + "\nsky log\nforeground log\nblend log\n");
    EXPECT_EQ(f.log(), text);
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"sky sigma", "foreground sigma", "blend"}));
    EXPECT_EQ(steps.skyInputs, (std::vector<std::string>{f.path("r.tif"), f.path("a.tif"), f.path("b.tif")}));
    // The engine's 60 is the job's 61, where it declined: the road's own
    // percents (33 and 68 at these halves) go into the band that remains.
    EXPECT_EQ(steps.progressAtSkyHalf, progressText(73, "Creating Registered Sky Stack", "half"));
    // From 61 there are 39 points left. The sky half gives 61 + 39 * 0.33 = 73.87 and this one 61
    // + 39 * 0.68 = 87.52, and both are cut to whole percents, 73 and 87.
    EXPECT_EQ(steps.progressAtForegroundHalf, progressText(87, "Creating Optional Foreground Stack", "half"));
    EXPECT_EQ(steps.blendCoverageFrames, 7);
    EXPECT_EQ(f.progress(), progressText(100, "Completed", "Zav Overe finished successfully."));
}

TEST(SkyBlendJob, AFailedStepEndsTheJobWithItsOwnLog) {
    const struct {
        const char* name;
        void (*plan)(PlannedSteps&);
        // The step's log appears twice: without its line break as the reason in the error line,
        // and then in full below it. The progress detail carries the same reason after a shorter
        // sentence.
        const char* text;
        const char* detail;
        // Steps begun, including the one that fails, so a failed sky stack must leave the count at
        // 1.
        std::size_t calls;
    } cases[] = {
        // Each step's own sentence, then the reason the step's log gives.
        {"sky", [](PlannedSteps& s) { s.skyOk = false; },
         "Zav Overe native job failed.\nstatus=failed\nerror=Zav Overe failed during sky stack. sky failure\n"
         "sky failure\n",
         "Sky stack failed. sky failure", 1},
        {"foreground", [](PlannedSteps& s) { s.foregroundOk = false; },
         "Zav Overe native job failed.\nstatus=failed\nerror=Zav Overe failed during foreground stack. foreground "
         "failure\nforeground failure\n",
         "Foreground stack failed. foreground failure", 2},
        {"blend", [](PlannedSteps& s) { s.blendOk = false; },
         "Zav Overe native job failed.\nstatus=failed\nerror=Zav Overe failed during blend preview. blend failure\n"
         "blend failure\n",
         "Blend preview failed. blend failure", 3},
    };
    for (const auto& c : cases) {
        JobFixture f;
        PlannedSteps steps;
        c.plan(steps);
        VL_SkyBlendServices services = f.services();
        steps.into(services, f);
        EXPECT_EQ(VL_runSkyBlendNativeJobWith(f.writeJob(), services), c.text) << c.name;
        EXPECT_EQ(f.log(), c.text) << c.name;
        EXPECT_EQ(f.progress(), progressText(100, "Failed", c.detail)) << c.name;
        EXPECT_EQ(steps.calls.size(), c.calls) << c.name;
    }
}

TEST(SkyBlendJob, ACancelOnTheOpenCvRoadRemovesTheOutputsItWrote) {
    // Each step writes its output when it finishes; the cancel comes inside a
    // later step. A file at an output path that this run did not write (an
    // earlier run's foreground) stays.
    enum class Cancel { InForeground, AtForegroundLoad, InBlend, AfterBlendWritten };
    // The last column lists the files that must exist afterwards. When the blend stops, the sky
    // and foreground of this run are both removed and nothing is left. When the blend is already
    // written, the job counts as finished and keeps all three.
    const struct {
        const char* name;
        Cancel when;
        std::vector<const char*> left;
    } cases[] = {
        {"a foreground stack that stops", Cancel::InForeground, {"fg.tif"}},
        {"the foreground's next frame load", Cancel::AtForegroundLoad, {"fg.tif"}},
        {"a blend that stops", Cancel::InBlend, {}},
        {"a blend written before the cancel is heard", Cancel::AfterBlendWritten, {"sky.tif", "fg.tif", "blend.tif"}},
    };
    for (const auto& c : cases) {
        JobFixture f;
        // Atomic, so the job may ask for it from whichever thread it likes.
        std::atomic<bool> cancelNow{false};
        const bool foregroundWrites = c.when != Cancel::InForeground && c.when != Cancel::AtForegroundLoad;
        // Puts a file at the output path that this run doesn't write, to show that clean-up goes
        // by what was written and not by the list of output paths.
        if (!foregroundWrites) writeBytes(f.path("fg.tif"), "an earlier run's foreground");
        VL_SkyBlendServices services = f.services();
        services.cancel = [&cancelNow] { return cancelNow.load(); };
        services.skyStack = [](const std::vector<std::string>&, const std::string& output, const std::string&,
                               std::string& log, const VL_StageProgress&, const std::string&, VLSkyCoverage&,
                               const VL_CancelPredicate&, const VL_ImageLoader&) {
            writeBytes(output, "sky");
            log = "sky log\n";
            return true;
        };
        services.foreground = [&](const std::vector<std::string>& inputs, const std::string& output, std::string& log,
                                  const VL_StageProgress&, const std::string&, const VL_ImageLoader& load,
                                  const VL_CancelPredicate& cancel) {
            if (foregroundWrites) {
                writeBytes(output, "foreground");
                log = "foreground log\n";
                return true;
            }
            cancelNow = true;
            // The loader given to a step is the job's own, which must hear the cancel at this call
            // even if the step doesn't ask.
            if (c.when == Cancel::AtForegroundLoad) (void)load(inputs.front());
            log = "Fixed foreground stack cancelled.";
            // A stopped step returns false just as a failed one does. The job has to tell them
            // apart by the cancel request and end as cancelled, not failed.
            return !cancel();
        };
        services.blend = [&](const std::string&, const std::string&, const std::string&, const std::string&,
                             const std::string& output, const VLSkyCoverage&, std::string& log, const VL_ImageLoader&,
                             const VL_CancelPredicate&) {
            // Raised before the blend decides how to end, so both blend cases have a cancel
            // pending and differ only in whether the output gets written.
            cancelNow = true;
            if (c.when == Cancel::InBlend) {
                log = "Blend cancelled.";
                return false;
            }
            writeBytes(output, "blend");
            log = "blend log\n";
            return true;
        };
        const std::string text = VL_runSkyBlendNativeJobWith(f.writeJob(), services);
        if (c.when == Cancel::AfterBlendWritten) {
            EXPECT_EQ(f.progress(), progressText(100, "Completed", "Zav Overe finished successfully.")) << c.name;
        } else {
            EXPECT_EQ(text, VL_kSkyBlendCancelledLog) << c.name;
            EXPECT_EQ(f.log(), VL_kSkyBlendCancelledLog) << c.name;
            EXPECT_EQ(f.progress().rfind("percent=100\nstage=Cancelled\n", 0), 0u) << c.name << "\n" << f.progress();
        }
        for (const char* name : {"sky.tif", "fg.tif", "blend.tif"}) {
            // The name is turned into a std::string so that the text is compared; two char
            // pointers would be compared by address.
            const bool left = std::find(c.left.begin(), c.left.end(), std::string(name)) != c.left.end();
            EXPECT_EQ(std::filesystem::exists(f.path(name)), left) << c.name << ": " << name;
        }
    }
}

TEST(SkyBlendJob, CancellationOnEitherRoadAndExceptionsEndTheJob) {
    {  // The engine reports its own cancellation.
        JobFixture f;
        // This text must be taken as a cancellation and not as a declining engine, or the OpenCV
        // steps would start after the user had stopped the job.
        f.engineError = "Landscape stack cancelled.";
        PlannedSteps steps;
        VL_SkyBlendServices services = f.services();
        steps.into(services, f);
        EXPECT_EQ(VL_runSkyBlendNativeJobWith(f.writeJob(), services), VL_kSkyBlendCancelledLog);
        EXPECT_TRUE(steps.calls.empty());
    }
    {  // A cancel file written while the sky stack loads its frames stops it at the next frame.
        JobFixture f;
        PlannedSteps steps;
        steps.duringSky = [&f] {
            writeBytes(f.path("cancel.txt"), "cancel");
            std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the file is re-read at most every 100 ms
        };
        VL_SkyBlendServices services = f.services();
        steps.into(services, f);
        EXPECT_EQ(VL_runSkyBlendNativeJobWith(f.writeJob(), services), VL_kSkyBlendCancelledLog);
        EXPECT_EQ(f.log(), VL_kSkyBlendCancelledLog);
        EXPECT_EQ(f.progress().rfind("percent=100\nstage=Cancelled\n", 0), 0u) << f.progress();
        // The sky step was entered, but the cancel met in its second round of loads keeps the
        // foreground and blend from starting.
        EXPECT_EQ(steps.calls, (std::vector<std::string>{"sky sigma"}));
    }
    {  // A cancel asked while the sky mask is read ends the job there, before any frame is loaded.
        JobFixture f;
        int asks = 0;
        bool heardInTheRead = false;
        VL_SkyBlendServices services = f.services();
        services.cancel = [&] {
            // The first ask is answered no, so the job gets past its opening check. The second
            // must come from within an image read, which the installed read stop shows, and from
            // then on the answer stays yes.
            if (++asks == 2) heardInTheRead = VL_ImageReadStop::installed();
            return asks >= 2;
        };
        EXPECT_EQ(VL_runSkyBlendNativeJobWith(f.writeJob(), services), VL_kSkyBlendCancelledLog);
        EXPECT_TRUE(heardInTheRead);
        EXPECT_EQ(f.loads, 0);
        EXPECT_EQ(f.progress().rfind("percent=100\nstage=Cancelled\n", 0), 0u) << f.progress();
        for (const char* name : {"sky.tif", "fg.tif", "blend.tif"}) EXPECT_FALSE(std::filesystem::exists(f.path(name)));
    }
    {  // An exception from a step.
        JobFixture f;
        PlannedSteps steps;
        // Thrown between the two rounds of loads. The exception's message alone becomes the error
        // and the progress detail, without the sentence about the sky stack that an ordinary
        // failure gets.
        steps.duringSky = [] { throw std::runtime_error("out of memory for the warp"); };
        VL_SkyBlendServices services = f.services();
        steps.into(services, f);
        const std::string text = VL_runSkyBlendNativeJobWith(f.writeJob(), services);
        EXPECT_EQ(text, "Zav Overe native job failed.\nstatus=failed\nerror=out of memory for the warp\n");
        EXPECT_EQ(f.log(), text);
        EXPECT_EQ(f.progress(), progressText(100, "Failed", "out of memory for the warp"));
    }
}

// The volume holding the outputs, progress and log fills at the engine's
// first report past 40 and empties once the job has given up: the job ends
// at 100 Failed with its final log, both landing once there is space again,
// and no input changes.
TEST(SkyBlendJob, ADiskThatFillsMidJobEndsItFailedOnceSpaceIsBack) {
    SmallVolume volume(256 * 1024);
    // Where such a volume can't be set up, the test is skipped with the reason instead of failing.
    if (!volume.why().empty()) GTEST_SKIP() << volume.why();
    JobFixture f;
    // The engine succeeds, so the failure has to come from writing to the full volume. The inputs,
    // job file and cancel path stay in the fixture's own folder.
    f.engineError.clear();
    std::map<std::string, std::string> inputs;
    for (const char* name : {"a.tif", "b.tif", "r.tif", "m.png"}) inputs[name] = VL_readTextFile(f.path(name));
    VL_SkyBlendServices services = f.services();
    bool filled = false;
    // The capture copies the fixture's engine before the assignment replaces it; calling
    // services.landscape from inside would call this wrapper again without end.
    services.landscape = [engine = services.landscape, &volume, &filled](
                             ls::LandscapeResult& result, const std::vector<velmora::imaging::ImageBuffer>& frames,
                             const std::vector<std::uint8_t>& mask, const ls::LandscapeSettings& settings,
                             const ls::LandscapeProgress& progress, const ls::LandscapeCancel& cancel) {
        const ls::LandscapeProgress filling = [&](int percent, const std::string& stage, const std::string& detail) {
            // The report is passed on before the volume fills, so the job gets to handle it while
            // there is still space. The flag keeps a later report from filling the volume a second
            // time.
            progress(percent, stage, detail);
            if (percent > 40 && !filled) filled = volume.fill("filler") > 0;
        };
        engine(result, frames, mask, settings, filling, cancel);
    };
    const auto on = [&volume](const char* name) { return quoted(volume.file(name)); };
    const std::string text = VL_runSkyBlendNativeJobWith(
        f.writeJob({{"outputs", "{\"sky\": " + on("sky.tif") + ", \"foreground\": " + on("fg.tif") +
                                    ", \"blend\": " + on("blend.tif") + "}"},
                    {"progress", on("progress.txt")},
                    {"resultLog", on("result.log")}}),
        services);
    // If the volume never filled, the checks below would say nothing about a full disk, so the
    // test stops here.
    ASSERT_TRUE(filled);
    // Only the start is fixed, because the rest of the sentence depends on which write failed and
    // how.
    EXPECT_EQ(text.rfind("Zav Overe native job failed.\nstatus=failed\nerror=", 0), 0u) << text;

    // Space has to come back before the log and progress are read, since the final versions can't
    // land on a full volume.
    const std::string shown = volume.emptyAndAwaitTheEnd("filler", text);
    EXPECT_EQ(fromTextMode(VL_readTextFile(volume.file("result.log"))), text);
    EXPECT_EQ(shown.rfind("percent=100\nstage=Failed\ndetail=", 0), 0u) << shown;
    // Compared byte for byte with the copies taken before the run, mask included.
    for (const auto& [name, bytes] : inputs) EXPECT_EQ(VL_readTextFile(f.path(name.c_str())), bytes) << name;
}
