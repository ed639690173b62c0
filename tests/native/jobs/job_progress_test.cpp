// Every progress write of whole jobs of each kind, on the shared engine's road
// and on the add-on's own road, recorded as the writers ask for them (before
// the progress file's own clamp) with the image loads in between.
#include "jobs/job_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "dense_frames.h"
#include "fixtures/landscape_sequence.h"
#include "fixtures/star_field.h"
#include "images/image_adapters.h"
#include "images/opencv_loader.h"
#include "jobs/progress_file.h"
#include "jobs/sky_blend_job.h"
#include "jobs/stack_job.h"
#include "jobs/star_glow_job.h"
#include "jobs/star_trail_job.h"
#include "temp_dir.h"
#include "text/text_files.h"

namespace fx = velmora::fixtures;

namespace {

struct Event {
    std::string path;  // empty for a load
    std::int32_t percent = 0;
    std::string stage;
};

// The process's progress writes and the loads of the loaders it wraps, in
// the order they happened.
class Timeline {
public:
    Timeline() {
        VL_observeProgressWrites([this](const std::string& path, std::int32_t percent, const std::string& stage) {
            const std::lock_guard<std::mutex> guard(lock_);
            events_.push_back({path, percent, stage});
        });
    }
    ~Timeline() { VL_observeProgressWrites({}); }
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    VL_ImageLoader loader(std::map<std::string, cv::Mat>& images) {
        return [this, &images](const std::string& path) {
            {
                const std::lock_guard<std::mutex> guard(lock_);
                events_.push_back({"", 0, "load " + path});
            }
            // What the job wrote itself (a step's output that the next step
            // reads) comes from the disk.
            const auto found = images.find(path);
            return found == images.end() ? cv::imread(path, cv::IMREAD_UNCHANGED) : found->second.clone();
        };
    }

    // The writes to `path`, and whether one came before the first load.
    std::vector<Event> writesTo(const std::string& path, bool& beforeAnyLoad) {
        const std::lock_guard<std::mutex> guard(lock_);
        std::vector<Event> writes;
        bool loaded = false;
        beforeAnyLoad = false;
        for (const Event& e : events_) {
            if (e.path.empty()) loaded = true;
            if (e.path != path) continue;
            if (writes.empty()) beforeAnyLoad = !loaded;
            writes.push_back(e);
        }
        return writes;
    }

private:
    std::mutex lock_;
    std::vector<Event> events_;
};

std::string listed(const std::vector<Event>& writes) {
    std::string text;
    for (const Event& w : writes) text += std::to_string(w.percent) + " " + w.stage + "\n";
    return text;
}

// What every job's progress must show: percents that never fall, from
// `floor` on once the fallback road reports (`fallbackStage` is its first
// stage), a loading report per input (when `loadingStage` is given), writing
// as its own step below 100, and one end.
struct Expect {
    const char* end = "Completed";
    const char* loadingStage = nullptr;
    std::size_t inputs = 0;
    const char* writingStage = "Writing Final Result";
    const char* fallbackStage = nullptr;
    std::int32_t floor = 0;
};

void expectRisingProgress(const std::vector<Event>& writes, const Expect& expect) {
    ASSERT_FALSE(writes.empty());
    SCOPED_TRACE(listed(writes));
    for (std::size_t i = 1; i < writes.size(); ++i) {
        EXPECT_GE(writes[i].percent, writes[i - 1].percent) << "write " << i << " (" << writes[i].stage << ")";
    }
    EXPECT_EQ(writes.back().percent, 100);
    EXPECT_EQ(writes.back().stage, expect.end);
    if (expect.loadingStage != nullptr) {
        std::size_t loading = 0;
        for (const Event& w : writes) loading += w.stage == expect.loadingStage ? 1 : 0;
        EXPECT_GE(loading, expect.inputs);
    }
    if (expect.writingStage != nullptr) {
        bool writing = false;
        for (std::size_t i = 0; i + 1 < writes.size(); ++i) writing |= writes[i].stage == expect.writingStage;
        EXPECT_TRUE(writing) << "no \"" << expect.writingStage << "\" step before the end";
        EXPECT_LT(writes[writes.size() - 2].percent, 100);
    }
    if (expect.fallbackStage != nullptr) {
        bool fellBack = false;
        for (const Event& w : writes) {
            fellBack |= w.stage == expect.fallbackStage;
            if (fellBack) {
                EXPECT_GE(w.percent, expect.floor) << w.stage;
            }
        }
        EXPECT_TRUE(fellBack) << "the fallback road never reported \"" << expect.fallbackStage << "\"";
    }
}

// ---------------------------------------------------------------------------
// Stack job: the shared stacking engine, and the OpenCV road after the engine
// failed at its very end.

// A job that completed, on the fallback road exactly when its engine failed
// late, reported before it loaded anything and never fell.
void expectCompletedRun(const std::string& log, bool engineFailsLate, Timeline& timeline, const std::string& progress,
                        const Expect& expect) {
    ASSERT_NE(log.find("completed"), std::string::npos) << log;
    EXPECT_EQ(log.find("sharedCoreFallback") != std::string::npos, engineFailsLate) << log;
    bool firstBeforeLoad = false;
    const std::vector<Event> writes = timeline.writesTo(progress, firstBeforeLoad);
    EXPECT_TRUE(firstBeforeLoad) << "the job reported nothing before it loaded its first frame";
    expectRisingProgress(writes, expect);
}

// The job checks that every input exists before it loads any: the frames are
// on disk as well as in the recorder's map.
std::map<std::string, cv::Mat> shiftedStarFrames(int count, const TempDir& dir, std::string& inputLines) {
    std::map<std::string, cv::Mat> frames;
    const std::vector<cv::Mat> dense = denseShiftedFrames(count);
    for (int k = 0; k < count; ++k) {
        const std::string name = dir.file("light" + std::to_string(k) + ".tif");
        frames[name] = dense[static_cast<std::size_t>(k)];
        cv::imwrite(name, frames[name]);
        inputLines += "input=" + name + "\n";
    }
    return frames;
}

TEST(JobProgress, AStackJobRisesOnTheEngineRoadAndOnTheFallbackRoad) {
    for (const bool engineFailsLate : {false, true}) {
        SCOPED_TRACE(engineFailsLate ? "fallback road" : "engine road");
        TempDir dir;
        std::string inputs;
        std::map<std::string, cv::Mat> frames = shiftedStarFrames(5, dir, inputs);
        const std::string progress = dir.file("progress.txt");
        writeBytes(dir.file("job.txt"), "progress=" + progress + "\nresultLog=" + dir.file("result.log") +
                                            "\noutput=" + dir.file("stack.tif") +
                                            "\nmethod=auto\nqualityKeepPercent=100\n" + inputs);
        Timeline timeline;
        VL_StackJobServices services;
        services.load = timeline.loader(frames);
        if (engineFailsLate) {
            services.run = [](std::vector<velmora::imaging::CalibrationFrame> lights,
                              const velmora::stacking::Settings& settings,
                              const velmora::stacking::ProgressCallback& report,
                              const velmora::stacking::CancelPredicate& cancel) {
                velmora::stacking::Result result = VL_runSharedStackingEngine(std::move(lights), settings, report, cancel);
                result.error = "failed at its last step for this test";
                return result;
            };
        }
        const std::string log = VL_runDuskpileJobWith(dir.file("job.txt"), services);
        Expect expect;
        expect.loadingStage = "Loading Images";
        expect.inputs = frames.size();
        // The engine's road maps its percents to 10..94; failing at its end
        // leaves the OpenCV road 94..100.
        if (engineFailsLate) {
            expect.fallbackStage = "Checking Frame Quality";
            expect.floor = 94;
        }
        expectCompletedRun(log, engineFailsLate, timeline, progress, expect);
    }
}

// ---------------------------------------------------------------------------
// Zav Overe job: the shared Landscape engine, and the OpenCV road after the
// engine failed at its last step.

std::string jsonText(const std::string& text) { return jsonString(text); }

TEST(JobProgress, ALandscapeJobRisesOnTheEngineRoadAndOnTheFallbackRoad) {
    const fx::LandscapeSequenceOptions options;
    const fx::LandscapeSequence sequence = fx::makeLandscapeSequence(options);
    for (const bool engineFailsLate : {false, true}) {
        SCOPED_TRACE(engineFailsLate ? "fallback road" : "engine road");
        TempDir dir;
        std::map<std::string, cv::Mat> images;
        std::string list;
        for (std::size_t k = 0; k < sequence.frames.size(); ++k) {
            const std::string path = dir.file("frame" + std::to_string(k) + ".tif");
            images[path] = VL_engineImageToMat(sequence.frames[k], CV_16U);
            cv::imwrite(path, images[path]);
            list += std::string(k ? "," : "") + "{\"path\":" + jsonText(path) + "}";
        }
        cv::Mat mask(static_cast<int>(options.height), static_cast<int>(options.width), CV_8UC1);
        std::memcpy(mask.data, sequence.mask.data(), sequence.mask.size());
        images[dir.file("mask.png")] = mask;
        cv::imwrite(dir.file("mask.png"), mask);
        const std::string progress = dir.file("progress.txt");
        writeBytes(dir.file("skyblend_job_native.json"),
                   "{\"type\":\"skyblend-native-job\",\"inputs\":[" + list + "],\"referencePath\":" +
                       jsonText(dir.file("frame0.tif")) + ",\"skyMaskPath\":" + jsonText(dir.file("mask.png")) +
                       ",\"outputs\":{\"sky\":" + jsonText(dir.file("sky.tif")) + ",\"foreground\":" +
                       jsonText(dir.file("fg.tif")) + ",\"blend\":" + jsonText(dir.file("blend.tif")) +
                       "},\"progress\":" + jsonText(progress) + ",\"resultLog\":" + jsonText(dir.file("result.log")) + "}");

        Timeline timeline;
        VL_SkyBlendServices services;
        services.load = timeline.loader(images);
        if (engineFailsLate) {
            services.landscape = [](velmora::landscape::LandscapeResult& result,
                                    const std::vector<velmora::imaging::ImageBuffer>& frames,
                                    const std::vector<std::uint8_t>& skyMask,
                                    const velmora::landscape::LandscapeSettings& settings,
                                    const velmora::landscape::LandscapeProgress& report,
                                    const velmora::landscape::LandscapeCancel& cancel) {
                VL_runSharedLandscapeEngine(result, frames, skyMask, settings, report, cancel);
                result.error = "failed at its last step for this test";
            };
        }
        const std::string log = VL_runSkyBlendNativeJobWith(dir.file("skyblend_job_native.json"), services);
        Expect expect;
        expect.loadingStage = "Loading Images";
        expect.inputs = sequence.frames.size();
        if (engineFailsLate) {
            // The engine's 100 is the job's 95; the OpenCV road writes its
            // outputs inside its own steps.
            expect.writingStage = nullptr;
            expect.fallbackStage = "Creating Registered Sky Stack";
            expect.floor = 95;
        }
        expectCompletedRun(log, engineFailsLate, timeline, progress, expect);
    }
}

// ---------------------------------------------------------------------------
// Star Trail job: the streaming engine, and the host road that four-channel
// frames take.

cv::Mat starTrailFrame(int frame, int channels) {
    fx::ScatterOptions scatter;
    scatter.count = 120;
    scatter.margin = 8.0;
    scatter.minSeparation = 8.0;
    scatter.seed = 3;
    auto stars = fx::scatterStars(200, 150, scatter);
    for (auto& s : stars) s.x += 0.8 * frame;
    fx::FieldOptions field;
    field.width = 200;
    field.height = 150;
    field.channels = 1;
    field.background = 0.05;
    field.noiseSigma = 0.003;
    field.seed = 70 + static_cast<std::uint64_t>(frame);
    cv::Mat image = VL_engineImageToMat(fx::renderField(field, stars), CV_16U);
    if (channels == 4) cv::cvtColor(image, image, cv::COLOR_GRAY2BGRA);
    return image;
}

TEST(JobProgress, AStarTrailJobRisesOnTheEngineRoadAndOnTheHostRoad) {
    std::string error;
    ASSERT_TRUE(VL_ensureOpenCvLoaded(error)) << error;
    for (const int channels : {1, 4}) {
        SCOPED_TRACE(channels == 1 ? "engine road" : "host road");
        TempDir dir;
        std::string list;
        for (int f = 0; f < 4; ++f) {
            const std::string path = dir.file("frame" + std::to_string(f) + ".tif");
            ASSERT_TRUE(cv::imwrite(path, starTrailFrame(f, channels)));
            list += std::string(f ? "," : "") + jsonText(path);
        }
        const std::string progress = dir.file("progress.txt");
        writeBytes(dir.file("startrail_job_native.json"),
                   "{\"type\":\"startrail-native-job\",\"inputs\":[" + list + "],\"output\":" +
                       jsonText(dir.file("trail.tif")) + ",\"progress\":" + jsonText(progress) +
                       ",\"resultLog\":" + jsonText(dir.file("result.log")) + ",\"rejectionMode\":\"none\"}");
        Timeline timeline;
        const std::string log = VL_runStarTrailNativeJobWith(dir.file("startrail_job_native.json"), {});
        ASSERT_NE(log.find("status=success"), std::string::npos) << log;
        EXPECT_EQ(log.find("standalone_StarTrailEngine") != std::string::npos, channels == 1) << log;

        bool firstBeforeLoad = false;
        const std::vector<Event> writes = timeline.writesTo(progress, firstBeforeLoad);
        Expect expect;
        expect.writingStage = "Writing Star Trail Result";
        if (channels == 4) {
            expect.fallbackStage = "Building star trails";
            expect.floor = 1;
        }
        expectRisingProgress(writes, expect);
    }
}

// ---------------------------------------------------------------------------
// Star Glow job, whose input grows while the job waits for it to settle.

struct GrowingInput {
    std::string path;
    int sleeps = 0;
    std::chrono::steady_clock::time_point now{};
};

cv::Mat starGlowImage(std::uint64_t seed) {
    fx::FieldOptions field;
    field.width = 128;
    field.height = 96;
    field.channels = 3;
    field.background = 0.08;
    field.noiseSigma = 0.004;
    field.seed = seed;
    fx::ScatterOptions scatter;
    scatter.count = 15;
    scatter.peakMax = 0.9;
    scatter.minSeparation = 14;
    return VL_engineImageToMat(fx::makeStarField(field, scatter).image, CV_16U);
}

TEST(JobProgress, AStarGlowJobRisesWhileItsInputSettlesAndThrough) {
    TempDir dir;
    GrowingInput input{dir.file("input.tif")};
    ASSERT_TRUE(cv::imwrite(input.path, starGlowImage(1)));
    const std::string progress = dir.file("progress.txt");
    writeBytes(dir.file("job.json"), "{\"type\":\"star-glow-native-job\",\"inputPath\":" + jsonText(input.path) +
                                         ",\"outputPath\":" + jsonText(dir.file("out.tif")) + ",\"resultLog\":" +
                                         jsonText(dir.file("result.log")) + ",\"progress\":" + jsonText(progress) + "}");
    // The host rewrites the image once the job has seen it stable a few
    // times: the stable count starts over.
    const VL_StarGlowJobClock clock{[&input] { return input.now; },
                                    [&input](std::chrono::milliseconds ms) {
                                        input.now += ms;
                                        if (++input.sleeps == 4) {
                                            cv::Mat larger = starGlowImage(2);
                                            cv::resize(larger, larger, cv::Size(160, 120));
                                            cv::imwrite(input.path, larger);
                                        }
                                    }};
    Timeline timeline;
    const std::string log = VL_runStarGlowJobFile(dir.file("job.json"), clock);
    ASSERT_NE(log.find("status = success"), std::string::npos) << log;
    bool firstBeforeLoad = false;
    Expect expect;
    expectRisingProgress(timeline.writesTo(progress, firstBeforeLoad), expect);
}

// ---------------------------------------------------------------------------

TEST(JobProgress, AFallbackRoadReportsInsideTheBandThatRemains) {
    std::vector<std::pair<std::int32_t, std::string>> seen;
    VL_JobProgress placement("", [&seen](std::int32_t percent, const std::string& stage, const std::string&) {
        seen.emplace_back(percent, stage);
    });
    placement(40, "first", "");
    placement(99, "first", "");
    placement.fallBack();
    // The second road's own 0..100 lands in 99..100, and only its end on 100.
    for (const std::int32_t p : {0, 10, 50, 99, 100}) placement(p, "second", "");
    placement.fallBack();
    placement(-5, "third", "");
    placement(250, "third", "");
    const std::vector<std::pair<std::int32_t, std::string>> expected = {
        {40, "first"},  {99, "first"},   {99, "second"}, {99, "second"},
        {99, "second"}, {99, "second"}, {100, "second"}, {100, "third"}, {100, "third"}};
    EXPECT_EQ(seen, expected);

    std::vector<std::int32_t> percents;
    VL_JobProgress early("", [&percents](std::int32_t percent, const std::string&, const std::string&) {
        percents.push_back(percent);
    });
    early(20, "first", "");
    early.fallBack();
    for (const std::int32_t p : {0, 25, 50, 100}) early(p, "second", "");
    EXPECT_EQ(percents, (std::vector<std::int32_t>{20, 20, 40, 60, 100}));
}

// Reports from several threads all reach the sink, each thread's in its own
// order, one sink call at a time, before the relay returns; an exception
// from the work leaves the relay after what was reported before it.
TEST(JobProgress, ARelayHandsEveryReportOnInOrder) {
    constexpr int kThreads = 4;
    constexpr int kReports = 200;
    std::vector<std::vector<std::int32_t>> seen(kThreads);
    std::atomic<int> inside{0};
    bool overlapped = false;
    VL_relayProgress(
        [&](std::int32_t percent, const std::string& stage, const std::string&) {
            overlapped |= inside.fetch_add(1) != 0;
            seen[static_cast<std::size_t>(std::stoi(stage))].push_back(percent);
            inside.fetch_sub(1);
        },
        [&](const VL_StageProgress& report) {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&report, t] {
                    for (int k = 0; k < kReports; ++k) report(k, std::to_string(t), "");
                });
            }
            for (std::thread& thread : threads) thread.join();
        });
    EXPECT_FALSE(overlapped);
    std::vector<std::int32_t> inOrder(kReports);
    for (int k = 0; k < kReports; ++k) inOrder[static_cast<std::size_t>(k)] = k;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<std::size_t>(t)], inOrder) << "thread " << t;

    std::vector<std::string> stages;
    EXPECT_THROW(VL_relayProgress([&](std::int32_t, const std::string& stage,
                                      const std::string&) { stages.push_back(stage); },
                                  [](const VL_StageProgress& report) {
                                      report(10, "before", "");
                                      report(20, "last", "");
                                      throw std::runtime_error("the work failed");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(stages, (std::vector<std::string>{"before", "last"}));
}

// A sink that takes long (a rename on a busy disk) does not hold the work:
// here the sink waits until the work has made all its reports, which it could
// never do if each report waited for the sink. The wait gives up after a
// minute so that such a fault fails the test instead of hanging it.
TEST(JobProgress, ASlowSinkDoesNotHoldTheWork) {
    constexpr int kReports = 50;
    std::mutex lock;
    std::condition_variable allPosted;
    int posted = 0;
    bool releasedByTheWork = false;
    int written = 0;
    VL_relayProgress(
        [&](std::int32_t, const std::string&, const std::string&) {
            std::unique_lock<std::mutex> guard(lock);
            if (written++ == 0) {
                releasedByTheWork =
                    allPosted.wait_for(guard, std::chrono::minutes(1), [&] { return posted == kReports; });
            }
        },
        [&](const VL_StageProgress& report) {
            for (int k = 0; k < kReports; ++k) {
                report(k, "step", "");
                const std::lock_guard<std::mutex> guard(lock);
                ++posted;
                allPosted.notify_all();
            }
        });
    EXPECT_TRUE(releasedByTheWork);
    EXPECT_EQ(written, kReports);
}

}  // namespace
