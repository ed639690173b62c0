// The Star Trail job end to end, from 16-bit RGB TIFF files to the written
// composite, on the trail scene of the fixtures (a sky turning 0.2 degrees a
// frame about a pole above the frame, over hills, conifers, a tower with a lit
// window, a 5 px pole and a fence; one satellite across frames 14 and 15 and
// one across the last two). Wall time of the whole job at all threads and
// peak resident memory (reset before each run with clear_refs), on the shared
// engine road and on the host road alone (engine made to decline), without
// and with the fixed foreground composite.
//
// Figures of the written result against a plain lighten of the same frames
// rendered without streaks: black_px (all samples 0), edge_loss_px (sky within
// 7 px of the foreground more than 500 ADU darker), sky_loss_px (other sky,
// away from streaks), fg_loss_px (foreground), streak_px and streak_left_px
// (streak pixels still more than 1000 ADU above the lighten), below_min_px
// (darker than the darkest input frame).
//
// The 120-frame rows read the 30 files forward, backward, forward, backward,
// so that neighbours in time stay neighbours on the sky; their memory against
// the 30-frame rows shows whether it grows with the sequence.
// VELMORA_BENCH_TRAIL_SIZE=WxH picks another frame size (default 6000x4000);
// the frames stay in the temporary folder for the next run.
// VELMORA_BENCH_TRAIL_FRAMES=N (2 to 30) runs every row on the first N files
// (the 120-frame rows on four laps of them), the truth figures included.
// VELMORA_BENCH_TRAIL_FREE_MB=N makes both roads see N MiB free. Every job
// names the sky mask, as a user with a mask does; only the foreground rows
// add foreground frames.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "fixtures/trail_scene.h"
#include "jobs/star_trail_job.h"
#include "resident_memory.h"

namespace {

namespace fx = velmora::fixtures;
constexpr int kFiles = 30;
constexpr int kForegroundFiles = 3;

int usedFiles() {
    static const int used = [] {
        const char* text = std::getenv("VELMORA_BENCH_TRAIL_FRAMES");
        const int n = text ? std::atoi(text) : kFiles;
        return n >= 2 && n <= kFiles ? n : kFiles;
    }();
    return used;
}

fx::TrailSceneOptions sceneOptions() {
    fx::TrailSceneOptions options;
    options.width = 6000;
    options.height = 4000;
    options.frames = kFiles;
    if (const char* text = std::getenv("VELMORA_BENCH_TRAIL_SIZE")) {
        int w = 0;
        int h = 0;
        if (std::sscanf(text, "%dx%d", &w, &h) == 2 && w >= 200 && h >= 200) {
            options.width = static_cast<std::uint64_t>(w);
            options.height = static_cast<std::uint64_t>(h);
        }
    }
    return options;
}

cv::Mat toMat(const std::vector<std::uint16_t>& rgb, int width, int height) {
    cv::Mat frame(height, width, CV_16UC3);
    for (int y = 0; y < height; ++y) {
        auto* row = frame.ptr<cv::Vec3w>(y);
        for (int x = 0; x < width; ++x) {
            const std::uint16_t* p = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                           static_cast<std::size_t>(x)) * 3];
            row[x] = cv::Vec3w(p[2], p[1], p[0]);  // the files are BGR
        }
    }
    return frame;
}

std::vector<std::uint16_t> fromMat(const cv::Mat& frame) {
    std::vector<std::uint16_t> rgb(static_cast<std::size_t>(frame.rows) * static_cast<std::size_t>(frame.cols) * 3);
    for (int y = 0; y < frame.rows; ++y) {
        const auto* row = frame.ptr<cv::Vec3w>(y);
        for (int x = 0; x < frame.cols; ++x) {
            std::uint16_t* p = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.cols) +
                                     static_cast<std::size_t>(x)) * 3];
            p[0] = row[x][2];
            p[1] = row[x][1];
            p[2] = row[x][0];
        }
    }
    return rgb;
}

struct BenchFiles {
    fx::TrailScene scene{sceneOptions()};
    std::filesystem::path dir;
    std::vector<std::string> frames;
    std::vector<std::string> foreground;
    std::string mask;
    std::vector<std::uint16_t> cleanLighten;  // RGB ADU
    std::vector<std::uint16_t> darkest;       // per sample, over the streaked frames
};

// Renders the files once (kept for the next run) and the truth figures.
const BenchFiles& benchFiles() {
    static const BenchFiles files = [] {
        BenchFiles f;
        const auto& o = f.scene.options();
        const int w = static_cast<int>(o.width), h = static_cast<int>(o.height);
        f.dir = std::filesystem::temp_directory_path() /
                ("velmora-bench-trailscene-" + std::to_string(w) + "x" + std::to_string(h));
        std::filesystem::create_directories(f.dir);
        std::vector<std::uint16_t> rgb;
        for (int k = 0; k < usedFiles(); ++k) {
            const std::string path = (f.dir / ("frame" + std::to_string(k) + ".tif")).string();
            const std::string clean = (f.dir / ("clean" + std::to_string(k) + ".tif")).string();
            if (!std::filesystem::exists(path)) {
                f.scene.renderAdu(static_cast<std::uint64_t>(k), true, rgb);
                cv::imwrite(path, toMat(rgb, w, h));
            }
            // The truth: the lighten of the clean frames, the darkest of the streaked ones.
            std::vector<std::uint16_t> cleanRgb;
            if (!std::filesystem::exists(clean)) {
                f.scene.renderAdu(static_cast<std::uint64_t>(k), false, cleanRgb);
                cv::imwrite(clean, toMat(cleanRgb, w, h));
            } else {
                cleanRgb = fromMat(cv::imread(clean, cv::IMREAD_UNCHANGED));
            }
            rgb = fromMat(cv::imread(path, cv::IMREAD_UNCHANGED));
            if (f.cleanLighten.empty()) {
                f.cleanLighten = cleanRgb;
                f.darkest = rgb;
            } else {
                for (std::size_t s = 0; s < rgb.size(); ++s) {
                    f.cleanLighten[s] = std::max(f.cleanLighten[s], cleanRgb[s]);
                    f.darkest[s] = std::min(f.darkest[s], rgb[s]);
                }
            }
            f.frames.push_back(path);
        }
        for (int k = 0; k < kForegroundFiles; ++k) {
            const std::string path = (f.dir / ("foreground" + std::to_string(k) + ".tif")).string();
            if (!std::filesystem::exists(path))
                cv::imwrite(path, toMat(fx::toAdu(f.scene.renderForeground(static_cast<std::uint64_t>(k))), w, h));
            f.foreground.push_back(path);
        }
        f.mask = (f.dir / "skymask.png").string();
        if (!std::filesystem::exists(f.mask)) {
            cv::Mat mask(h, w, CV_8UC1);
            std::copy(f.scene.skyMask().begin(), f.scene.skyMask().end(), mask.ptr<std::uint8_t>(0));
            cv::imwrite(f.mask, mask);
        }
        return f;
    }();
    return files;
}

double residentNowMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0.0;
}

// Where the time and the memory go: the job's progress file and the resident
// size read every 50 ms; the seconds spent in each stage and the largest
// resident size seen in it above `base` MiB printed to stderr when the run
// ends.
class StageClock {
public:
    StageClock(std::string path, double base) : path_(std::move(path)), base_(base), thread_([this] { poll(); }) {}
    ~StageClock() {
        stop_ = true;
        thread_.join();
        std::fprintf(stderr, "stages:");
        for (const auto& [order, entry] : stages_)
            std::fprintf(stderr, " [%s %.1fs %.0fMB]", entry.name.c_str(), entry.seconds, entry.residentMiB - base_);
        std::fprintf(stderr, "\n");
    }

private:
    struct Stage {
        std::string name;
        double seconds = 0.0;
        double residentMiB = 0.0;
    };
    void poll() {
        using clock = std::chrono::steady_clock;
        std::string current;
        double resident = 0.0;
        auto since = clock::now();
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            resident = std::max(resident, residentNowMiB());
            std::ifstream in(path_);
            std::string line, stage;
            while (std::getline(in, line))
                if (line.starts_with("stage=")) stage = line.substr(6);
            const auto now = clock::now();
            if (stage.empty() || stage == current) continue;
            account(current, std::chrono::duration<double>(now - since).count(), resident);
            current = stage;
            since = now;
            resident = 0.0;
        }
        account(current, std::chrono::duration<double>(clock::now() - since).count(), resident);
    }
    void account(const std::string& stage, double seconds, double resident) {
        if (stage.empty()) return;
        for (auto& [order, entry] : stages_)
            if (entry.name == stage) {
                entry.seconds += seconds;
                entry.residentMiB = std::max(entry.residentMiB, resident);
                return;
            }
        stages_[stages_.size()] = {stage, seconds, resident};
    }

    std::string path_;
    double base_ = 0.0;
    std::atomic<bool> stop_{false};
    std::map<std::size_t, Stage> stages_;
    std::thread thread_;
};

long pageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string writeJob(int frames, bool foreground, std::string& output) {
    const BenchFiles& files = benchFiles();
    std::string inputs;
    const int used = usedFiles();
    for (int k = 0; k < frames / kFiles * used; ++k) {
        const int lap = k / used;
        const int at = k % used;
        inputs += (k ? "," : "") + quoted(files.frames[static_cast<std::size_t>(lap % 2 == 0 ? at : used - 1 - at)]);
    }
    output = (files.dir / "trail.tif").string();
    std::filesystem::remove(output);
    const std::string job = (files.dir / "startrail_job_native.json").string();
    std::ofstream out(job);
    out << "{\"type\":\"startrail-native-job\",\"inputs\":[" << inputs << "],\"output\":" << quoted(output)
        << ",\"progress\":" << quoted((files.dir / "progress.txt").string()) << ",\"rejectionMode\":\"medium\""
        << ",\"maskInput\":" << quoted(files.mask);
    if (foreground) {
        std::string list;
        for (const std::string& path : files.foreground) list += (list.empty() ? "" : ",") + quoted(path);
        out << ",\"foregroundInputs\":[" << list << "]"
            << ",\"foregroundOutput\":" << quoted((files.dir / "foreground.tif").string())
            << ",\"skyOutput\":" << quoted((files.dir / "sky.tif").string());
    }
    out << "}";
    return job;
}

std::string logValue(const std::string& log, const std::string& key) {
    const std::size_t at = log.find("\n" + key);
    if (at == std::string::npos) return {};
    return log.substr(at + 1, log.find('\n', at + 1) - at - 1);
}

// range(0): 0 the shared engine road, 1 the host road alone; range(1): frames;
// range(2): 1 with the foreground composite.
void StarTrailJob(benchmark::State& state) {
    std::string output;
    const std::string job = writeJob(static_cast<int>(state.range(1)), state.range(2) == 1, output);
    VL_StarTrailJobServices services;
    if (state.range(0) == 1) {
        services.engine = [](const VLStarTrailNativeJob&, const cv::Mat&, std::string& text, const VL_CancelPredicate&) {
            text = "declined for the benchmark";
            return false;
        };
    }
    if (const char* text = std::getenv("VELMORA_BENCH_TRAIL_FREE_MB")) {
        const std::uint64_t free = std::strtoull(text, nullptr, 10) << 20;
        services.freeMemory = [free] { return std::optional<std::uint64_t>(free); };
    }
    std::string log;
    double peak = 0.0;
    double base = 0.0;
    double cpu = 0.0;
    long faults = 0;
    for (auto _ : state) {
        base = residentNowMiB();
        const double cpuBefore = velmora::bench::processCpuSeconds();
        const long faultsBefore = pageFaults();
        velmora::bench::resetResidentPeak();
        std::filesystem::remove(benchFiles().dir / "progress.txt");
        StageClock clock((benchFiles().dir / "progress.txt").string(), base);
        log = VL_runStarTrailNativeJobWith(job, services);
        peak = velmora::bench::residentPeakMiB();
        cpu = velmora::bench::processCpuSeconds() - cpuBefore;
        faults = pageFaults() - faultsBefore;
        benchmark::DoNotOptimize(log);
    }
    if (log.find("status=success") == std::string::npos) {
        state.SkipWithError(log.c_str());
        return;
    }
    // The truth images of the figures stay resident through the run; the
    // job's own peak is what it adds to them.
    state.counters["peak_MB"] = peak - base;
    // The run's own work, without the scene's setup and figures: on a shared
    // machine these do not depend on the load as the wall time does.
    state.counters["cpu_s"] = cpu;
    state.counters["page_faults"] = static_cast<double>(faults);
    const BenchFiles& files = benchFiles();
    const cv::Mat written = cv::imread(output, cv::IMREAD_UNCHANGED);
    if (written.type() == CV_16UC3) {
        const fx::TrailFigures f = fx::measureTrail(files.scene, fromMat(written), files.cleanLighten, files.darkest);
        state.counters["black_px"] = static_cast<double>(f.blackPixels);
        state.counters["edge_loss_px"] = static_cast<double>(f.darkerBesideEdges);
        state.counters["sky_loss_px"] = static_cast<double>(f.darkerElsewhere);
        state.counters["fg_loss_px"] = static_cast<double>(f.darkerForeground);
        state.counters["streak_px"] = static_cast<double>(f.streakPixels);
        state.counters["streak_left_px"] = static_cast<double>(f.streakResidue);
        state.counters["below_min_px"] = static_cast<double>(f.belowDarkestInput);
    }
    std::string label;
    for (const char* key : {"registrationPairs=", "windowNeighbors=", "workers=", "catalogAnalysisWorkers="}) {
        const std::string line = logValue(log, key);
        if (!line.empty()) label += line + " ";
    }
    state.SetLabel(label);
}

}  // namespace

BENCHMARK(StarTrailJob)
    ->Args({0, 30, 0})
    ->Args({0, 30, 1})
    ->Args({0, 120, 0})
    ->Args({1, 30, 1})
    ->ArgNames({"hostRoad", "frames", "foreground"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
