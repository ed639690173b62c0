// The stack job end to end on 8 Lights of 6000 x 4000 16-bit (sky gradient,
// noise, hot pixels, a dense star field shifted a few pixels per Light, a
// satellite trail in one), written as TIFF files: wall time of the whole job
// at all threads, on the road the shared engine takes and on the OpenCV road
// alone (engine made to decline), with the peak resident memory, the CPU
// seconds and the page faults of each. Where
// the distribution's siril is installed, its registration and sigma stack of
// the same files run next, with the ratio of our wall time to its.
// VELMORA_BENCH_STACK_SIZE=WxH picks another frame size for a quick run;
// VELMORA_BENCH_STACK_LIGHTS=N another Light count (2 to 64);
// VELMORA_BENCH_STACK_RGB=1 writes RGB Lights (each channel its own noise);
// VELMORA_BENCH_STACK_FLIP=1 turns the second half of the Lights by 180
// degrees, as a meridian flip does;
// VELMORA_BENCH_STACK_KEEP=<file> keeps a copy of the engine road's written
// stack there, to compare builds byte for byte.
// VELMORA_BENCH_REAL_LIGHTS=<folder> adds the same comparison on real Lights:
// every TIFF in that folder, in name order (the first is the reference).
// VELMORA_BENCH_STACK_TRACE=<file> appends every engine progress line of the
// engine-road runs there, with the milliseconds since the engine began, to
// see where the wall time goes.

#include <benchmark/benchmark.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <algorithm>

#include <unistd.h>

#include <opencv2/core.hpp>

#include "fixtures/float_field.h"
#include "fixtures/random.h"
#include "images/image_adapters.h"
#include "jobs/stack_job.h"
#include "noisy_frame.h"
#include "resident_memory.h"

namespace {

struct JobSet {
    std::string dir;
    std::string job;
    std::string result;
};

void frameSize(std::uint64_t& width, std::uint64_t& height) {
    width = 6000;
    height = 4000;
    if (const char* text = std::getenv("VELMORA_BENCH_STACK_SIZE")) {
        unsigned long w = 0;
        unsigned long h = 0;
        if (std::sscanf(text, "%lux%lu", &w, &h) == 2 && w >= 200 && h >= 200) {
            width = w;
            height = h;
        }
    }
}

int lightCount() {
    if (const char* text = std::getenv("VELMORA_BENCH_STACK_LIGHTS")) {
        const long n = std::strtol(text, nullptr, 10);
        if (n >= 2 && n <= 64) return static_cast<int>(n);
    }
    return 8;
}

bool switchOn(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr && std::string(text) == "1";
}

// Three channels of different colour from one mono Light: each keeps the stars
// and sky scaled, with its own added noise so that the channels differ.
velmora::imaging::ImageBuffer toRgb(const velmora::imaging::ImageBuffer& mono, std::uint64_t seed) {
    constexpr double kAdu = 1.0 / 65535.0;
    constexpr double kGain[3] = {1.0, 0.85, 0.7};
    velmora::imaging::ImageBuffer rgb;
    rgb.width = mono.width;
    rgb.height = mono.height;
    rgb.channels = 3;
    rgb.pixels.resize(mono.pixels.size() * 3);
    velmora::fixtures::Random random(seed);
    for (std::size_t i = 0; i < mono.pixels.size(); ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            const double adu = static_cast<double>(mono.pixels[i]) / kAdu * kGain[c] + 12.0 * random.normal();
            rgb.pixels[i * 3 + c] = static_cast<float>(std::clamp(std::round(adu), 0.0, 65535.0) * kAdu);
        }
    }
    return rgb;
}

std::string createdDir;  // removed when the program ends

const JobSet& jobSet() {
    static const JobSet set = [] {
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        frameSize(width, height);
        JobSet s;
        // One folder per process: other runs may share the machine.
        s.dir = (std::filesystem::temp_directory_path() /
                 ("velmora-bench-stack-job-" + std::to_string(static_cast<long>(getpid()))))
                    .string();
        std::filesystem::create_directories(s.dir);
        createdDir = s.dir;
        constexpr double kAdu = 1.0 / 65535.0;
        // Enough stars for the alignment gate (900 tight matches), not so many that
        // the detector's 4500-star cap lowers the inlier ratio below its limit.
        const auto stars = velmora::fixtures::scatterStars(width * height / 8000, width, height, 12.0, 8.0, 3.0,
                                                          800.0 * kAdu, 30000.0 * kAdu, 5);
        std::ofstream job(s.dir + "/job.txt");
        job << "method=auto\noutput=" << s.dir << "/stack.tif\nprogress=" << s.dir << "/progress.txt\nresultLog=" << s.dir
            << "/result.log\n";
        const int count = lightCount();
        const bool rgb = switchOn("VELMORA_BENCH_STACK_RGB");
        const bool flip = switchOn("VELMORA_BENCH_STACK_FLIP");
        for (int k = 0; k < count; ++k) {
            auto moved = stars;
            for (auto& star : moved) {
                star.x += 3.0 * k;
                star.y -= 2.0 * k;
            }
            velmora::bench::NoisyFrame frame = velmora::bench::makeNoisyFrame(width, height, 100 + static_cast<std::uint64_t>(k));
            velmora::fixtures::FloatFieldOptions options;
            options.width = width;
            options.height = height;
            options.sky = 0.0;
            options.noiseSigma = 0.0;
            const velmora::imaging::ImageBuffer field = velmora::fixtures::renderFloatField(options, moved);
            for (std::size_t i = 0; i < field.pixels.size(); ++i) frame.image.pixels[i] += field.pixels[i];
            if (k == 5) {  // a satellite trail
                for (std::uint64_t x = 0; x < width; ++x) {
                    const std::uint64_t y = height / 5 + x / 2;
                    if (y < height) frame.image.pixels[y * width + x] = static_cast<float>(30000.0 * kAdu);
                }
            }
            // A 180-degree turn of the whole frame is its samples in reverse order.
            if (flip && k >= count / 2) std::reverse(frame.image.pixels.begin(), frame.image.pixels.end());
            if (rgb) frame.image = toRgb(frame.image, 500 + static_cast<std::uint64_t>(k));
            const std::string path = s.dir + "/light" + std::to_string(k + 1) + ".tif";
            std::string error;
            VL_writeImageFile(path, VL_engineImageToMat(frame.image, CV_16U), error);
            job << "input=" << path << "\n";
        }
        return s;
    }();
    return set;
}

// When the job under way began, so that the trace places the engine within it.
std::chrono::steady_clock::time_point jobStart;

void traceJobEnd() {
    const char* trace = std::getenv("VELMORA_BENCH_STACK_TRACE");
    if (trace == nullptr || *trace == '\0') return;
    std::ofstream out(trace, std::ios::app);
    // The steady clock's own seconds too, to cut a profile recorded on the same clock to the job.
    const auto now = std::chrono::steady_clock::now();
    char clock[96];
    std::snprintf(clock, sizeof clock, " (steady clock %.6f to %.6f s)",
                  std::chrono::duration<double>(jobStart.time_since_epoch()).count(),
                  std::chrono::duration<double>(now.time_since_epoch()).count());
    out << "job ended " << std::chrono::duration_cast<std::chrono::milliseconds>(now - jobStart).count()
        << " ms after it began" << clock << "\n";
}

// The engine with its progress lines traced to VELMORA_BENCH_STACK_TRACE, when set.
VL_StackJobServices tracedServices(const std::string& name) {
    VL_StackJobServices services;
    const char* trace = std::getenv("VELMORA_BENCH_STACK_TRACE");
    if (trace == nullptr || *trace == '\0') return services;
    const std::string path = trace;
    services.run = [path, name](std::vector<velmora::imaging::CalibrationFrame> frames,
                                const velmora::stacking::Settings& settings,
                                const velmora::stacking::ProgressCallback& progress,
                                const velmora::stacking::CancelPredicate& cancel) {
        std::ofstream out(path, std::ios::app);
        const auto start = std::chrono::steady_clock::now();
        out << "== " << name << " (engine entered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(start - jobStart).count() << " ms after the job began)\n";
        const velmora::stacking::ProgressCallback traced = [&](int percent, const std::string& stage,
                                                               const std::string& message) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            out << ms.count() << " ms " << percent << "% " << stage << ": " << message << "\n";
            if (progress) progress(percent, stage, message);
        };
        return VL_runSharedStackingEngine(std::move(frames), settings, traced, cancel);
    };
    return services;
}

// Wall seconds of the last engine-road run, for the comparison below.
double engineRoadSeconds = 0.0;

void StackJob(benchmark::State& state) {
    const JobSet& set = jobSet();
    VL_StackJobServices services = tracedServices("generated set");
    if (state.range(0) == 1) {
        services.run = [](std::vector<velmora::imaging::CalibrationFrame>, const velmora::stacking::Settings&,
                          const velmora::stacking::ProgressCallback&, const velmora::stacking::CancelPredicate&) {
            velmora::stacking::Result declined;
            declined.error = "declined for the benchmark";
            return declined;
        };
    }
    std::string result;
    velmora::bench::resetResidentPeak();
    double cpu = 0.0;
    double faults = 0.0;
    for (auto _ : state) {
        const double cpuBefore = velmora::bench::processCpuSeconds();
        const double faultsBefore = velmora::bench::processPageFaults();
        const auto start = std::chrono::steady_clock::now();
        jobStart = start;
        result = VL_runDuskpileJobWith(set.job.empty() ? set.dir + "/job.txt" : set.job, services);
        traceJobEnd();
        if (state.range(0) == 0) {
            engineRoadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (const char* keep = std::getenv("VELMORA_BENCH_STACK_KEEP")) {
                std::error_code ignored;
                std::filesystem::copy_file(set.dir + "/stack.tif", keep, std::filesystem::copy_options::overwrite_existing,
                                           ignored);
            }
        }
        cpu += velmora::bench::processCpuSeconds() - cpuBefore;
        faults += velmora::bench::processPageFaults() - faultsBefore;
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(result.substr(0, result.find('\n', result.find("stack ") + 1)));
    state.counters["cpu_s"] = cpu;
    state.counters["page_faults"] = faults;
    state.counters["threads"] = cv::getNumThreads();
    state.counters["peak_rss_mb"] = velmora::bench::residentPeakMiB();
}

// The distribution's siril, where installed, on the same files: star
// registration and a sigma-clipped stack (3/3, additive-scale normalization),
// from the TIFFs to its written result. ours_over_siril is the engine road's
// wall time over siril's.
std::string sirilProgram() {
    for (const char* name : {"siril-cli", "siril"}) {
        const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return name;
    }
    return {};
}

// Runs siril's registration and sigma stack over `lights`, linked into
// `work` under names that keep their order.
void runSiril(benchmark::State& state, const std::vector<std::string>& lights, const std::string& work,
              double oursSeconds) {
    const std::string program = sirilProgram();
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    for (std::size_t k = 0; k < lights.size(); ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "light%03zu%s", k + 1,
                      std::filesystem::path(lights[k]).extension().string().c_str());
        std::filesystem::create_symlink(lights[k], work + "/" + name);
    }
    {
        std::ofstream script(work + "/stack.ssf");
        script << "requires 1.0.0\n"
               << "convert light -out=seq\n"
               << "cd seq\n"
               << "register light\n"
               << "stack r_light rej s 3 3 -norm=addscale -out=../siril_stack\n";
    }
    const std::string command = program + " -d " + work + " -s " + work + "/stack.ssf > " + work + "/siril.log 2>&1";
    int status = 0;
    for (auto _ : state) {
        std::filesystem::remove_all(work + "/seq");
        const auto start = std::chrono::steady_clock::now();
        status = std::system(command.c_str());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != 0) {
            state.SkipWithError(("siril failed; see " + work + "/siril.log").c_str());
            break;
        }
        state.counters["siril_s"] = seconds;
        if (oursSeconds > 0.0) state.counters["ours_over_siril"] = oursSeconds / seconds;
    }
    state.SetLabel(program);
}

void SirilRegisterSigmaStack(benchmark::State& state) {
    const JobSet& set = jobSet();
    std::vector<std::string> lights;
    for (int k = 1; k <= lightCount(); ++k) lights.push_back(set.dir + "/light" + std::to_string(k) + ".tif");
    runSiril(state, lights, set.dir + "/siril", engineRoadSeconds);
}

// The real Lights named by VELMORA_BENCH_REAL_LIGHTS, or none.
const std::vector<std::string>& realLights() {
    static const std::vector<std::string> lights = [] {
        std::vector<std::string> found;
        const char* folder = std::getenv("VELMORA_BENCH_REAL_LIGHTS");
        if (folder == nullptr || *folder == '\0') return found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            std::string extension = entry.path().extension().string();
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (entry.is_regular_file() && (extension == ".tif" || extension == ".tiff")) {
                found.push_back(std::filesystem::absolute(entry.path()).string());
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }();
    return lights;
}

std::string realDir() {
    static const std::string dir = [] {
        const std::string d = (std::filesystem::temp_directory_path() /
                               ("velmora-bench-real-lights-" + std::to_string(static_cast<long>(getpid()))))
                                  .string();
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

double realEngineSeconds = 0.0;

// The stack job on the real Lights, with the same settings as the generated set.
void RealLightsStackJob(benchmark::State& state) {
    const std::vector<std::string>& lights = realLights();
    const std::string dir = realDir();
    {
        std::ofstream job(dir + "/job.txt");
        job << "method=auto\noutput=" << dir << "/stack.tif\nprogress=" << dir << "/progress.txt\nresultLog=" << dir
            << "/result.log\n";
        for (const std::string& path : lights) job << "input=" << path << "\n";
    }
    const VL_StackJobServices services = tracedServices("real Lights");
    std::string result;
    double cpu = 0.0;
    for (auto _ : state) {
        const double cpuBefore = velmora::bench::processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        jobStart = start;
        result = VL_runDuskpileJobWith(dir + "/job.txt", services);
        traceJobEnd();
        realEngineSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += velmora::bench::processCpuSeconds() - cpuBefore;
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(result.substr(0, result.find('\n', result.find("stack ") + 1)));
    state.counters["lights"] = static_cast<double>(lights.size());
    state.counters["cpu_s"] = cpu;
}

void SirilRealLights(benchmark::State& state) {
    runSiril(state, realLights(), realDir() + "/siril", realEngineSeconds);
}

}  // namespace

// 0: the shared engine first (with its fallback); 1: the OpenCV road alone.
BENCHMARK(StackJob)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!sirilProgram().empty()) {
        benchmark::RegisterBenchmark("SirilRegisterSigmaStack", SirilRegisterSigmaStack)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    if (realLights().empty()) {
        std::fprintf(stderr,
                     "VELMORA_BENCH_REAL_LIGHTS names no folder of TIFF Lights: the real-Lights cases are skipped\n");
    } else {
        benchmark::RegisterBenchmark("RealLightsStackJob", RealLightsStackJob)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        if (!sirilProgram().empty()) {
            benchmark::RegisterBenchmark("SirilRealLights", SirilRealLights)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    if (!createdDir.empty()) std::filesystem::remove_all(createdDir, ignored);
    if (!realLights().empty()) std::filesystem::remove_all(realDir(), ignored);
    return 0;
}
