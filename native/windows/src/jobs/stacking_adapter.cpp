#include "jobs/stacking_adapter.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "jobs/job_progress.h"
#include "jobs/stack_methods.h"
#include "images/image_adapters.h"
#include "images/image_integrity.h"
#include "images/temp_images.h"
#include "images/tiff_writer.h"
#include "os.h"
#include "runtime/parallel.h"
#include "runtime/progress.h"
#include "stacking/registrations.h"
#include "stacking/stacking_engine.h"

using velmora::imaging::CalibrationFrame;
using velmora::stacking::Result;
using velmora::stacking::Settings;

Result VL_runSharedStackingEngine(std::vector<CalibrationFrame> lights, const Settings& settings,
                                  const velmora::stacking::ProgressCallback& progress,
                                  const velmora::stacking::CancelPredicate& cancel) {
    return velmora::stacking::StackingEngine::run(std::move(lights), {}, {}, {}, settings, progress, {}, {}, {}, {}, {},
                                                  cancel, {}, {});
}

std::int32_t VL_mapEnginePercent(int percent) { return 10 + std::clamp(percent, 0, 100) * 84 / 100; }

Settings VL_stackingSettingsForJob(const TestJobConfig& job) {
    Settings s;
    s.maxAnalysisStars = 1000;
    s.keepAllStars = false;
    s.sigmaLow = 3.0;
    s.sigmaHigh = 3.0;
    // Drizzle rejects inside its own forward mapping and knows no median: a
    // median job drizzles as the plain average, as an average job does.
    const VL_StackMethod* method = VL_findStackMethod(job.method);
    s.integrationMethod = method == nullptr ? VL_kStackAuto.code : method->code;
    if (job.drizzle && s.integrationMethod == VL_kStackMedian.code) s.integrationMethod = VL_kStackAverage.code;
    s.groupingMode = 0;
    s.normalizationMethod = 0;
    s.maxShiftPx = 512.0;
    const VL_StackJobRow& keep = velmora::effects::RowOf(VL_kStackJobRows, &TestJobConfig::qualityKeepPercent);
    s.qualityKeepPercent = std::clamp(job.qualityKeepPercent, static_cast<std::int32_t>(keep.minimum),
                                      static_cast<std::int32_t>(keep.maximum));
    s.qualityWeighting = true;
    s.drizzle = job.drizzle;
    s.drizzleScale = job.drizzleScale;
    s.drizzlePixfrac = job.drizzlePixfrac;
    s.drizzleFillSparseCoverage = true;
    s.bayerDrizzle = false;
    s.stopAfterAnalysis = false;
    s.stopAfterCalibration = false;
    s.stopAfterRegistration = false;
    s.stopAfterNormalization = false;
    s.flagIntegrationComplete = false;
    s.lightsCalibrated = true;
    s.registeredCheckpoint = false;
    s.normalizedCheckpoint = false;
    s.storedRegistrations = false;
    s.storedNormalization = false;
    s.ddcRefinement = true;
    s.ddcResidualLimitPx = 0.5;
    s.runId.clear();
    s.maxThreads = 0;
    s.memoryBudgetBytes = 0;
    return s;
}

namespace {

// What loading may hold at once when the run names no memory budget (the engine's own default).
constexpr std::uint64_t kDefaultLoadingBudget = std::uint64_t{2} << 30;

constexpr int kTiffUncompressed = 1;

// Uncompressed: OpenCV's default for three float channels is a lossy encoding.
std::vector<int> floatParams() { return {cv::IMWRITE_TIFF_COMPRESSION, kTiffUncompressed}; }

// The samples the integer form clips: those more than half a step outside
// 0..1 (one within half a step rounds to the range's end like any value
// inside it). Bright stars normalized a little above the reference's white,
// a sky a little below its black: clipped as any integer file clips them, and
// counted for the log rather than turning the whole stack into float.
std::uint64_t countClippedSamples(const velmora::imaging::ImageBuffer& integrated, int integerDepth) {
    const double halfStep = 0.5 / (integerDepth == CV_16U ? 65535.0 : 255.0);
    // A pass over the whole stack between the engine and the write: on one
    // thread it alone costs what the conversion on all of them does.
    constexpr std::uint64_t kSamplesPerSlice = 262144;
    std::atomic<std::uint64_t> clipped{0};
    const float* const samples = integrated.pixels.data();
    velmora::runtime::parallelForRange(
        integrated.pixels.size(), kSamplesPerSlice,
        [&](std::uint64_t begin, std::uint64_t end) {
            const auto found = std::count_if(samples + begin, samples + end, [halfStep](float v) {
                return std::isfinite(v) && (v < -halfStep || v > 1.0 + halfStep);
            });
            clipped.fetch_add(static_cast<std::uint64_t>(found), std::memory_order_relaxed);
        },
        0);
    return clipped.load(std::memory_order_relaxed);
}

// Only a TIFF holds the float form; other formats keep the integer one.
bool namesTiff(const std::string& path) {
    const std::string extension = VL_fileExtensionOf(path);
    std::string lower;
    for (const char ch : extension) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    return lower == ".tif" || lower == ".tiff";
}

// Drizzle above scale 1 spreads each input sample's flux over several output
// pixels, below the integer step: only that stack is written as float (and
// only where the file type holds it). Any other keeps the first Light's depth.
bool writesFloat(const Settings& settings, const std::string& output) {
    return settings.drizzle && settings.drizzleScale > 1.0 && namesTiff(output);
}

// The coverage samples as a float matrix in the writer's channel order;
// empty when the cancel stopped it. A few hundred megabytes take a while to
// fault in, so the cancel is asked between bands of rows.
cv::Mat coverageMatrix(const velmora::imaging::ImageBuffer& coverage, const VL_CancelPredicate& cancel) {
    const int channels = static_cast<int>(coverage.channels);
    constexpr std::uint64_t kLargestSide = 1u << 30;
    if (coverage.width > kLargestSide || coverage.height > kLargestSide) return {};  // the writer refuses empty
    cv::Mat mat(static_cast<int>(coverage.height), static_cast<int>(coverage.width), CV_32FC(channels));
    const std::size_t rowSamples = static_cast<std::size_t>(coverage.width) * coverage.channels;
    constexpr int kRowsPerLook = 64;
    for (int top = 0; top < mat.rows; top += kRowsPerLook) {
        if (cancel && cancel()) return {};
        const int bottom = std::min(mat.rows, top + kRowsPerLook);
        for (int y = top; y < bottom; ++y) {
            std::memcpy(mat.ptr<float>(y), coverage.pixels.data() + static_cast<std::size_t>(y) * rowSamples,
                        rowSamples * sizeof(float));
        }
        cv::Mat band = mat.rowRange(top, bottom);
        if (channels == 3) cv::cvtColor(band, band, cv::COLOR_RGB2BGR);
    }
    return mat;
}

constexpr const char* kAcceptedLights = "a stack takes 8-bit or 16-bit gray or RGB images (TIFF, PNG, JPEG, BMP or PNM)";

// One input as the engine takes it. `channels` stays 0 when the file did not
// load; `error` holds the load or conversion failure.
struct LoadedInput {
    CalibrationFrame light;
    int channels = 0;
    int depth = -1;
    bool cancelled = false;
    bool stopped = false;    // its load was stopped: the job was cancelled or an earlier input failed
    bool abandoned = false;  // stopped because an earlier input failed
    std::string error;
};

// `stop` is the load's VL_ImageReadStop question, asked again by the
// conversion's threads.
void loadInput(const std::string& path, const VL_ImageLoader& load, LoadedInput& input,
               const std::function<bool()>& stop) {
    cv::Mat image;
    try {
        image = load(path);
    } catch (const VL_ImageRefused& refused) {
        input.error = refused.what();  // names the file and the size
        return;
    }
    if (image.empty()) {
        // A load the job stopped names no fault of the file.
        input.stopped = VL_ImageReadStop::asked();
        input.error = input.stopped ? std::string("stopped")
                                    : "could not load input: " + path + " (" + VL_unreadableImageReason(path) + ")";
        return;
    }
    input.channels = image.channels();
    input.depth = image.depth();
    if (!VL_matToEngineImage(image, input.light.image, input.error, stop)) {
        if (stop()) {
            input.stopped = true;
            input.light.image = {};
            return;
        }
        input.error = "the input " + path + " is a " + VL_describeMatKind(image) + " image; " + kAcceptedLights;
        return;
    }
    input.light.role = 0;
    input.light.exposure = 0.0;
}

// The samples of a TIFF's first image (width x height x samples per pixel)
// as the frame check and the decoder's size check read its directory, or 0
// when the file is not a TIFF, its directory does not say, or a layout tag in
// it could be read two ways (the load refuses such a file). Only sizes the
// loading: the decoder still decides whether the file loads.
std::uint64_t tiffSamplesFromHeader(const std::string& path, const std::function<bool()>& stop) {
    const VL_ImageHeader header = VL_readTiffFileHeader(path, stop);
    if (header.container.empty() || header.layoutFault != VL_TiffLayoutFault::kNone) return 0;
    // Saturated well below where the bytes of the samples would wrap.
    constexpr std::uint64_t kMostSamples = std::uint64_t{1} << 50;
    constexpr std::uint64_t kSideLimit = std::uint64_t{1} << 32;  // a BigTIFF's sides may pass it
    if (header.width >= kSideLimit || header.height >= kSideLimit) return kMostSamples;
    const std::uint64_t pixels = header.width * header.height;
    return header.samples != 0 && pixels > kMostSamples / header.samples ? kMostSamples : pixels * header.samples;
}

// The loaded Lights in input order, or the first input's failure: a refused
// frame, a cancel, or a channel count other than the first input's.
bool collectLights(std::vector<LoadedInput>& inputs, std::vector<CalibrationFrame>& lights, int& depth,
                   std::string& message, bool& inputRefused) {
    const int channels = inputs[0].channels;
    depth = inputs[0].depth;
    lights.reserve(inputs.size());
    for (LoadedInput& input : inputs) {
        if (input.abandoned) continue;  // an earlier input's failure comes first
        if (input.cancelled) {
            message = "Stacking cancelled.";
        } else if (input.channels == 0) {
            message = input.error;
            inputRefused = true;
        } else if (!input.error.empty()) {
            // A frame of a kind no stack takes says more than its mismatch with the first.
            message = input.error;
            inputRefused = true;
        } else if (input.channels != channels) {
            message = "mixed channel counts are not supported by the Photoshop shared adapter";
        } else {
            lights.push_back(std::move(input.light));
            continue;
        }
        return false;
    }
    return true;
}

// Loads and converts every input, several at once as far as the run's memory
// budget allows for their decoded matrices, and reports each loaded one. The
// first input's header sizes the others; one that cannot be read that way is
// loaded alone first. The outcome reads as if the inputs were taken in order:
// the first one that fails names the failure. Every input before it was
// claimed earlier and finishes; the loads after it stop at once (between the
// bands of their decodes), as a cancel stops them all, so that a damaged
// frame fails the job without waiting for the frames after it. `check` comes
// first and can end the job before any decode.
bool loadLights(const TestJobConfig& job, const Settings& settings, const VL_CancelPredicate& cancel,
                const VL_StageProgress& progress, const VL_ImageLoader& load, const VL_FrameCheck& check,
                std::vector<CalibrationFrame>& lights, int& depth, std::string& message, bool& inputRefused) {
    const std::size_t total = job.inputs.size();
    std::vector<LoadedInput> inputs(total);
    velmora::runtime::ProgressCounter loaded(total);
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> firstFailed{total};
    const auto cancelled = [&cancel] { return cancel && cancel(); };
    // Loads input i; false when it failed or the job was cancelled.
    const auto take = [&](std::size_t i) {
        LoadedInput& input = inputs[i];
        input.cancelled = cancelled();
        if (!input.cancelled) {
            const std::function<bool()> stopLoad = [&] {
                return firstFailed.load(std::memory_order_relaxed) < i || cancelled();
            };
            const VL_ImageReadStop stop(stopLoad);
            loadInput(job.inputs[i], load, input, stopLoad);
            if (input.stopped && cancelled()) {
                input.cancelled = true;
            } else if (input.stopped) {
                input.abandoned = true;
            }
        }
        if (input.cancelled || !input.error.empty()) {
            if (!input.abandoned) {
                std::size_t seen = firstFailed.load(std::memory_order_relaxed);
                while (i < seen && !firstFailed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
                }
            }
            failed.store(true, std::memory_order_relaxed);
            return false;
        }
        loaded.finishOne([&](std::uint64_t done, std::uint64_t all) {
            if (!progress) return;
            progress(VL_stepPercent(2, 9, done, all), "Loading Images",
                     "Loaded frame " + std::to_string(done) + " of " + std::to_string(all) + ": " +
                         VL_fileNameOf(job.inputs[i]) + ".");
        });
        return true;
    };
    if (progress) {
        progress(VL_stepPercent(2, 9, 0, total), "Loading Images",
                 "Loading frame 1 of " + std::to_string(total) + ": " + VL_fileNameOf(job.inputs[0]) + ".");
    }
    // A damaged Light that the checks of the files find, with every Light
    // before it sound, is the one the loads would fail on first: the job
    // ends without decoding the Lights before it.
    if (check) {
        if (const std::optional<std::size_t> damaged = check(job.inputs, cancelled)) {
            const std::string& path = job.inputs[*damaged];
            message = "could not load input: " + path + " (" + VL_unreadableImageReason(path) + ")";
            inputRefused = true;
            return false;
        }
    }
    std::uint64_t samples = tiffSamplesFromHeader(job.inputs[0], cancelled);
    std::size_t first = 0;
    if (samples == 0 && take(0)) {
        const velmora::imaging::ImageBuffer& image = inputs[0].light.image;
        samples = image.width * image.height * image.channels;
        first = 1;
    }
    if (!failed.load(std::memory_order_relaxed) && first < total) {
        const std::uint64_t budget = settings.memoryBudgetBytes != 0 ? settings.memoryBudgetBytes : kDefaultLoadingBudget;
        // A decoded matrix is counted at the float size: the decoder's own buffers come on top of its samples.
        const std::uint64_t perInput = std::max<std::uint64_t>(samples, 1) * sizeof(float);
        const velmora::runtime::SlicePolicy policy{.unitsPerWorker = perInput,
                                                   .wholeUnitsOnly = true,
                                                   .caller = velmora::runtime::CallerRole::runsWorkerZero,
                                                   .dynamic = true};
        const std::uint64_t rest = total - first;
        const std::uint64_t workers =
            velmora::runtime::workerCount(policy, budget, velmora::runtime::hardwareThreads(), rest);
        velmora::runtime::runSlices(policy, rest, workers, [&](std::uint64_t s) {
            if (!failed.load(std::memory_order_relaxed)) take(first + static_cast<std::size_t>(s));
        });
    }

    return collectLights(inputs, lights, depth, message, inputRefused);
}

// A key of the integrated image's record, or empty when the run wrote none.
std::string recordValue(const velmora::imaging::ImageBuffer& image, const char* key) {
    const auto found = image.metadata.find(key);
    return found == image.metadata.end() ? std::string() : found->second;
}

// Why the run left a Light out, read from its record. A registered Light is
// left out either by the quality selection, which keeps the best Lights and
// so never drops one better than a Light it kept, or, kept, by the canvas cap.
std::string dropReason(const velmora::stacking::Registration& record, double lowestStackedQuality, int keepPercent) {
    if (!record.valid) {
        if (record.frameStars == 0) return "no star was detected";
        return "registration failed (" + std::to_string(record.frameStars) + " stars detected, " +
               std::to_string(record.matches) + " matched to the reference)" +
               (record.exclusionReason.empty() ? "" : ": " + record.exclusionReason);
    }
    if (keepPercent < 100 && record.quality <= lowestStackedQuality) {
        std::ostringstream text;
        text << "left out by the quality selection (quality " << std::lround(record.quality) << ", keeping "
             << keepPercent << " %)";
        return text.str();
    }
    return "its registration would make the canvas more than 4 times as wide or as high as the reference frame";
}

// The Light the others were registered to, and how many stacked Lights kept
// a distortion grid (or warp) beyond their transform.
void describeReferenceAndGrids(std::ostream& lines, const TestJobConfig& job,
                               const std::vector<velmora::stacking::Registration>& records, std::size_t stacked) {
    std::size_t gridded = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const velmora::stacking::Registration& record = records[i];
        if (record.mode == "reference" && i < job.inputs.size()) {
            lines << "referenceLight = " << VL_fileNameOf(job.inputs[i]) << "\n";
        }
        const std::string& text = record.transformText;
        const bool grid = text.rfind("DDC1;", 0) == 0 || text.rfind("WFR1;", 0) == 0;
        if (grid && velmora::stacking::takesPartInStack(record)) ++gridded;
    }
    lines << "distortionGridsKept = " << gridded << " of " << stacked << "\n";
}

// What the run made: how many Lights went into the stack and why the others
// did not, the methods the engine actually used (a job's "auto" names none),
// and the rectangle that holds no uncovered edge, in the written image's pixels.
void describeStack(std::ostream& lines, const TestJobConfig& job, const Settings& settings, const Result& run) {
    const std::vector<velmora::stacking::Registration>& records = run.registrations;
    std::size_t stacked = 0;
    double lowestStackedQuality = std::numeric_limits<double>::infinity();
    for (const velmora::stacking::Registration& record : records) {
        if (!velmora::stacking::takesPartInStack(record)) continue;
        ++stacked;
        lowestStackedQuality = std::min(lowestStackedQuality, record.quality);
    }
    lines << "stackedLights = " << stacked << " of " << job.inputs.size() << "\n";
    describeReferenceAndGrids(lines, job, records, stacked);
    for (std::size_t i = 0; i < records.size() && i < job.inputs.size(); ++i) {
        if (velmora::stacking::takesPartInStack(records[i])) continue;
        lines << "droppedLight = " << VL_fileNameOf(job.inputs[i]) << ": "
              << dropReason(records[i], lowestStackedQuality, settings.qualityKeepPercent) << "\n";
    }
    const velmora::imaging::ImageBuffer& stack = run.integrated;
    if (const std::string method = recordValue(stack, "VLINTMTH"); !method.empty()) {
        lines << "integrationMethod = " << method << "\n";
    }
    if (const std::string rejected = recordValue(stack, "VLREJECT"); !rejected.empty()) {
        lines << "rejectedSamples = " << rejected << "\n";
    } else if (recordValue(stack, "VLDRIZREJ") == "TWO_PASS_WEIGHTED_SIGMA_PREMAP") {
        // Drizzle counts one Light's drops on one output sample as one.
        lines << "rejectedSamples = " << recordValue(stack, "VLREJLOW") << " low, " << recordValue(stack, "VLREJHIGH")
              << " high\n";
    }
    if (const std::string method = recordValue(stack, "VLNORMMTH"); !method.empty()) {
        lines << "normalizationMethod = " << method << "\n";
    }
    const std::string crop[] = {recordValue(stack, "VLCROPX"), recordValue(stack, "VLCROPY"),
                                recordValue(stack, "VLCROPW"), recordValue(stack, "VLCROPH")};
    if (std::none_of(std::begin(crop), std::end(crop), [](const std::string& v) { return v.empty(); })) {
        lines << "crop = " << crop[0] << "," << crop[1] << "," << crop[2] << "," << crop[3] << "\n";
    }
}

// The refusals that read no input; empty when the job may run.
std::string refusalBeforeLoading(const TestJobConfig& job) {
    if (job.inputs.size() < 2) return "at least two inputs are required";
    if (job.bayerDrizzle) {
        return "Bayer Drizzle requires one-channel CFA sensor planes with retained Bayer metadata; the Photoshop "
               "raster "
               "adapter receives already developed TIFF/PNG/JPEG pixels. Use the Standalone RAW/FITS workflow for "
               "Bayer Drizzle.";
    }
    return {};
}

// How the stack went to its file.
struct WrittenStack {
    int integerDepth = CV_8U;  // the first Light's depth
    bool asFloat = false;
    std::uint64_t clipped = 0;  // samples beyond the integer range
    int width = 0;
    int height = 0;
};

// Writes the stack in the first Light's depth, or as float where Drizzle
// needs it; false with `message` set when it cannot.
bool writeStack(const TestJobConfig& job, const Settings& settings, const Result& run, int depth,
                const VL_CancelPredicate& cancel, const VL_StageProgress& progress, WrittenStack& written,
                std::string& message) {
    written.integerDepth = depth == CV_16U ? CV_16U : CV_8U;
    written.asFloat = writesFloat(settings, job.output);
    written.clipped = written.asFloat ? 0 : countClippedSamples(run.integrated, written.integerDepth);
    const cv::Mat stacked =
        VL_engineImageToMat(run.integrated, written.asFloat ? CV_32F : written.integerDepth, cancel);
    if (stacked.empty() && cancel && cancel()) {
        message = "Stacking cancelled.";
        return false;
    }
    progress(95, "Writing Final Result", "Writing the stacked image: " + VL_fileNameOf(job.output) + ".");
    std::string writeError;
    if (stacked.empty() || !VL_writeImageFileInParallel(job.output, stacked, writeError,
                                                        written.asFloat ? floatParams() : std::vector<int>{}, cancel)) {
        message = cancel && cancel()
                      ? "Stacking cancelled."
                      : "shared StackingEngine could not write output: " + job.output + ". " + writeError;
        return false;
    }
    written.width = stacked.cols;
    written.height = stacked.rows;
    return true;
}

// Writes the Drizzle coverage where the job asks for it; false with `message`
// set when it cannot.
bool writeCoverage(const TestJobConfig& job, const Result& run, const VL_CancelPredicate& cancel,
                   const VL_StageProgress& progress, std::string& message) {
    if (!job.drizzle || !run.coverage.isValid() || job.coverageOutput.empty()) return true;
    progress(97, "Writing Final Result",
             "Writing the Drizzle coverage map: " + VL_fileNameOf(job.coverageOutput) + ".");
    std::string writeError;
    if (VL_writeImageFileInParallel(job.coverageOutput, coverageMatrix(run.coverage, cancel), writeError, floatParams(),
                                    cancel)) {
        return true;
    }
    if (cancel && cancel()) {
        // A cancelled job leaves no output: the stack written above goes too.
        (void)velmora::os::removeFile(job.output);
        message = "Stacking cancelled.";
        return false;
    }
    message = "shared StackingEngine could not write float Drizzle coverage: " + job.coverageOutput;
    return false;
}

std::string resultLog(const TestJobConfig& job, const Settings& settings, const Result& run,
                      const WrittenStack& written) {
    const auto accepted = std::count_if(run.registrations.begin(), run.registrations.end(),
                                        [](const velmora::stacking::Registration& r) { return r.accepted; });
    std::ostringstream lines;
    lines << "stackAuthority = standalone_StackingEngine\n"
          << "sharedAdapter = normalized OpenCV 1/3-channel transport\n"
          << "inputs = " << job.inputs.size() << "\n"
          << "validRegistrations = " << accepted << "\n"
          << "outputSize = " << written.width << "x" << written.height << "\n"
          << "outputDepth = " << (written.asFloat ? CV_32F : written.integerDepth) << "\n";
    if (written.asFloat) {
        lines << "floatOutput = Drizzle at scale " << job.drizzleScale
              << " spreads each Light's samples below the integer step\n";
    } else {
        lines << "clippedSamples = " << written.clipped << "\n";
    }
    using J = TestJobConfig;
    const auto named = [](auto J::*field) { return velmora::effects::RowOf(VL_kStackJobRows, field).logName; };
    lines << named(&J::qualityKeepPercent) << " = " << settings.qualityKeepPercent << "\n";
    if (job.drizzle) {
        lines << named(&J::drizzleScale) << " = " << job.drizzleScale << "\n"
              << named(&J::drizzlePixfrac) << " = " << job.drizzlePixfrac << "\n"
              << "drizzleLowFrameWarning = " << (job.inputs.size() < 20 ? "true" : "false") << "\n"
              << named(&J::coverageOutput) << " = " << job.coverageOutput << "\n";
    }
    describeStack(lines, job, settings, run);
    return lines.str();
}

}  // namespace

bool VL_registeredStackStandaloneCore(const TestJobConfig& job, std::string& message, const VL_CancelPredicate& cancel,
                                      const VL_StageProgress& progress, const VL_StackJobServices& services,
                                      bool* inputRefused) {
    bool refused = false;
    if (inputRefused != nullptr) *inputRefused = false;
    if (std::string refusal = refusalBeforeLoading(job); !refusal.empty()) {
        message = std::move(refusal);
        return false;
    }

    const Settings settings = VL_stackingSettingsForJob(job);
    std::vector<CalibrationFrame> lights;
    int depth = -1;
    bool loaded = false;
    Result run;
    // The loads and the engine report well over a hundred times, each a
    // progress file replaced on the disk: they go to the file beside the
    // work, not in its way.
    VL_relayProgress(progress, [&](const VL_StageProgress& relayed) {
        loaded = loadLights(job, settings, cancel, relayed, services.load, services.check, lights, depth, message, refused);
        if (!loaded) return;
        // The engine's stages overlap (its catalog analysis runs to 50, the
        // registration that follows starts at 35): the job holds its highest
        // percent until the engine passes it. Reports arrive one at a time (a
        // parallel pass reports under its counter's lock).
        std::int32_t held = 0;
        const velmora::stacking::ProgressCallback onProgress = [&relayed, &held](int percent, const std::string& stage,
                                                                                const std::string& detail) {
            held = std::max(held, VL_mapEnginePercent(percent));
            relayed(held, stage, detail);
        };
        run = services.run(std::move(lights), settings, onProgress, cancel);
    });
    if (!loaded) {
        if (inputRefused != nullptr) *inputRefused = refused;
        return false;
    }
    if (!run.error.empty() || !run.integrated.isValid()) {
        message = run.error.empty() ? "shared StackingEngine returned no integrated image" : run.error;
        return false;
    }
    WrittenStack written;
    if (!writeStack(job, settings, run, depth, cancel, progress, written, message)) return false;
    if (!writeCoverage(job, run, cancel, progress, message)) return false;
    message = resultLog(job, settings, run, written);
    return true;
}

std::string VL_stackCompletionDetail(const std::string& resultLines) {
    const std::string done = "Stacking finished with the shared Standalone core.";
    constexpr std::string_view kKey = "\nstackedLights = ";
    const std::size_t at = resultLines.find(kKey);
    if (at == std::string::npos) return done;
    const std::size_t from = at + kKey.size();
    const std::string counts = resultLines.substr(from, resultLines.find('\n', from) - from);
    const std::size_t of = counts.find(" of ");
    if (of == std::string::npos || counts.substr(0, of) == counts.substr(of + 4)) return done;
    return "Stacking finished with the shared Standalone core: " + counts +
           " Lights stacked; the result log names the others and why.";
}
