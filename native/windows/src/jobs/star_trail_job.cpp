/*
 * Runs one Star Trail job from its job file to the text of its result log. The job file is checked
 * and parsed first; the work then runs inside a catch, because steps end the job by throwing
 * through VL_fail and the handlers turn that into a failed or cancelled result. The steps settle a
 * free output name, check side paths and frames, decode the first frame and offer the job to the
 * engine. Only if that declines does the host merge run, sized by threads and memory, followed by
 * the optional foreground stack and composite. Both roads share one cancel predicate and one
 * progress reporter.
 */
#include "jobs/star_trail_job.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "jobs/job_progress.h"
#include "jobs/job_runners.h"
#include "images/image_adapters.h"
#include "images/image_integrity.h"
#include "jobs/star_trail_kit/star_trail_composite.h"
#include "jobs/star_trail_kit/star_trail_host.h"
#include "images/opencv_loader.h"
#include "images/opencv_thread_scope.h"
#include "jobs/progress_file.h"
#include "jobs/star_trail_adapter.h"
#include "images/temp_images.h"
#include "os.h"
#include "runtime/counting.h"
#include "text/failure.h"
#include "text/text_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// Failed with (VL_fail) to end the job as cancelled; the handlers tell it by its text.
const char* const kCancelled = "Star Trail cancelled.";
constexpr std::uint64_t kReservedMemory = 4294967296ull;  // left to the host and the system

// Both sides of a path comparison must go through this: two spellings of one file may differ as
// plain strings.
std::string canonical(const std::string& path) { return velmora::os::comparablePath(path); }

// What the steps share. Apart from the start time and the requested path it holds only references,
// so the job, predicate, services, placement and reporter must outlive it.
struct Run {
    const VLStarTrailNativeJob& job;
    const VL_CancelPredicate& cancel;
    const VL_StarTrailJobServices& services;
    VL_JobProgress& placement;  // where `report` writes; the host road starts its band here
    const VL_StageProgress& report;
    Clock::time_point start;
    // The output path as the job file gave it. It differs from job.output once a numbered name was
    // picked, and the host log then prints both.
    std::string requestedOutput;
};

// An unset path counts as missing. The answer only tells who made a file if it is taken before
// this run writes there.
bool existsNow(const std::string& path) {
    return !path.empty() && velmora::os::pathKind(path) != velmora::os::PathKind::kMissing;
}

// Only files this run created are removed: a side path that named an
// existing file is left, whatever it holds now.
void removeCreated(const std::string& path, bool created) {
    if (!created) return;
    (void)velmora::os::removeFile(path);
}

// Default stream formatting keeps six significant digits and drops trailing zeros, so 2.5 gives
// "2.5" and 3.0 gives "3", where std::to_string would give "3.000000".
std::string formatReal(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Builds the key=value text of a finished host run. It reads the counters the workers left in the
// state, so call it only once the merge is over.
std::string hostLog(const Run& run, const VLStarTrailHostState& state, const VLStarTrailHostSizing& sizing) {
    const VLStarTrailNativeJob& job = run.job;
    std::string log = "Star Trail native job completed.\nstatus=success\n";
    // The key brings its own equals sign; a caller that leaves it out would run key and value
    // together.
    const auto line = [&log](const std::string& key, const std::string& value) { log += key + value + "\n"; };
    line("frames=", std::to_string(job.inputs.size()));
    line("rejectionMode=", job.rejectionMode);
    using J = VLStarTrailNativeJob;
    // Looks the log key up in the job's row table by member pointer, so a key renamed in the table
    // changes here without an edit.
    const auto named = [&line](auto J::*field, const std::string& value) {
        line(std::string(velmora::effects::RowOf(VL_kStarTrailJobRows, field).logName) + "=", value);
    };
    named(&J::temporalWindow, std::to_string(job.temporalWindow));
    named(&J::maskGrowPx, std::to_string(job.maskGrowPx));
    named(&J::sigmaLow, formatReal(job.sigmaLow));
    named(&J::sigmaHigh, formatReal(job.sigmaHigh));
    line("workers=", std::to_string(sizing.workers));
    log += "rejectionAuthority=registered-temporal-window-v2\n";
    line("sharedRejectionFrames=", std::to_string(state.sharedRejectionFrames.load()));
    line("hostRejectionFallbackFrames=", std::to_string(state.hostRejectionFallbackFrames.load()));
    line("registrationMisses=", std::to_string(state.registrationMisses.load()));
    line("cometEnabled=", job.cometEnabled ? "true" : "false");
    named(&J::cometStrength, formatReal(job.cometStrength));
    line("cometDirection=", job.cometDirection);
    line("availablePhysicalRamMB=", VL_formatMegabytes(sizing.freeMemory));
    line("estimatedBytesPerWorkerMB=", VL_formatMegabytes(sizing.bytesPerWorker));
    // Fixed text, the same for each host run whatever its mode, direct lighten included. What the
    // job asked for is in the rejectionMode line above.
    log += "engineMode=shared-registered-temporal-window-v2-streaming-adapter\n"
           "foregroundStackEngine=landscape-fixed-sigma-stack-v44-no-brightness-remap\n"
           "aircraftBlinkRejection=manual-sensitivity-v40\n"
           "memoryMode=single-output-image-current-neighbors-only-no-partial-stacks\n"
           "progressDetail=simple-processed-frames-only\n"
           "rejectionPresetTuning=v40-manual-threshold-and-aircraft-sensitivity\n"
           "skyMaskProcessing=v45-startrail-sky-only-foreground-protected-compile-fix\n"
           "intermediateOutputPolicy=v47-final-output-only-delete-temp-sidecars\n"
           "cometMode=v71-range-fade-all-processing-paths\n"
           "foregroundEdgeRepair=v80-blending-refinement-edge-band-clean-comet-bridge\n";
    line("blendingRefinementEnabled=", job.blendingRefinementEnabled ? "1" : "0");
    line("blendingRefinementStrength=", job.blendingRefinementStrength);
    if (!job.maskInput.empty()) line("maskInput=", job.maskInput);
    if (!job.skyOutput.empty()) line("skyOutput=", job.skyOutput);
    line("rejectedMaskPixels=", std::to_string(state.rejectedMaskPixels.load()));
    // Counted from the start of the whole job, so it includes the frame checks and the engine
    // attempt that came before the host merge.
    line("timingMs=", std::to_string(velmora::runtime::elapsedWholeMs(run.start)));
    if (job.output != run.requestedOutput) line("requestedOutput=", run.requestedOutput);
    line("output=", job.output);
    if (!job.foregroundOutput.empty() && !job.foregroundInputs.empty()) line("foregroundOutput=", job.foregroundOutput);
    return log;
}

// Side outputs the job named but leaves no file at, each with the reason, so
// that nobody waits for them.
std::string notWritten(const char* key, const std::string& path, const std::string& reason) {
    // An unset path yields no text, so callers can append the result unchecked. For the key
    // "skyOutput" the two lines start with skyOutputNotWritten= and skyOutputNotWrittenReason=.
    if (path.empty()) return {};
    return std::string(key) + "NotWritten=" + path + "\n" + key + "NotWrittenReason=" + reason + "\n";
}

// The flag must mean that this run created the file; a side file that was there before is kept and
// gets no line.
std::string removedSideFile(const char* key, const std::string& path, bool removed) {
    if (!removed) return {};
    return std::string(key) + "Removed=" + path + "\n" + key +
           "RemovedReason=a temporary side file of the composite, removed once output was written\n";
}

// The add-on's own merge: workers sized by threads and free memory, the
// optional foreground stack and the sky-mask composite.
std::string runHostRoad(const Run& run, const cv::Mat& first, const std::string& reason) {
    const VLStarTrailNativeJob& job = run.job;
    // Both answers must be taken before the first write below. Later the files would exist in
    // either case, and an existing file of the user could no longer be told from a temporary one.
    const bool skyExisted = existsNow(job.skyOutput);
    const bool foregroundExisted = existsNow(job.foregroundOutput);
    const bool direct = VL_isDirectLightenMode(job.rejectionMode);
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(job.inputs.size(), INT32_MAX));
    // Bytes of one decoded frame: 6000 x 4000 pixels with three 16-bit channels take 6 *
    // 24,000,000 = 144,000,000 bytes.
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(first.elemSize()) * first.total();
    const std::optional<std::uint64_t> free =
        run.services.freeMemory ? run.services.freeMemory() : velmora::os::availablePhysicalMemory();
    // An unknown memory figure goes in as 0, which the sizing reads as no memory limit rather than
    // as no memory.
    const VLStarTrailHostSizing sizing = VL_sizeStarTrailHostPath(frameBytes, first.elemSize1(), n, job.temporalWindow, direct,
                                                                  std::thread::hardware_concurrency(), free.value_or(0));
    // OpenCV's own threads would multiply the workers: one thread each for the
    // whole host path, restored however it ends.
    const VL_OpenCvSingleThreadScope singleThreaded;

    std::unique_ptr<VLStarTrailHostState> state = VL_makeStarTrailHostState(job, first, run.cancel);
    state->report = run.report;
    // The blend needs all three paths. With foreground inputs and output but no mask, the
    // foreground stack is still written further down, and the output holds the plain trail.
    const bool composite = !job.foregroundInputs.empty() && !job.foregroundOutput.empty() && !job.maskInput.empty();
    if (composite) {
        std::string message;
        state->target.skyMask = VL_starTrailLoadBinarySkyMask(job.maskInput, first.cols, first.rows, message);
        // The sky mask is required for a composite, so a bad one fails here, before the long
        // merge, and not after it.
        if (state->target.skyMask.empty())
            VL_fail("Star Trail failed: active sky mask could not be prepared. " + message);
        // The bridge is optional, unlike the sky mask: when its mask cannot be built, both images
        // stay empty and the composite runs without edge refinement. The comet buffer takes the
        // first frame's size and type because the composite ignores one that differs from the sky.
        if (!direct && job.blendingRefinementEnabled) {
            cv::Mat bridge = VL_starTrailBuildThreeZoneBridgeMask(job.maskInput, first.cols, first.rows,
                                                                  job.blendingRefinementStrength, message);
            if (!bridge.empty()) {
                state->target.bridgeMask = bridge;
                state->target.cometBridge = cv::Mat::zeros(first.size(), first.type());
            }
        }
    }

    {
        const std::string detail = std::string(direct ? "Creating a direct Lighten Star Trail without satellite/airplane rejection. "
                                                      : "Creating Star Trails and removing satellite/airplane trails. ") +
                                   "Using " + std::to_string(sizing.workers) + " worker(s) from " +
                                   std::to_string(sizing.hardwareThreads) + " logical CPU thread(s). Free RAM: " +
                                   VL_formatMegabytes(sizing.freeMemory) + " MB.";
        std::lock_guard<std::mutex> guard(state->progressLock);
        run.report(4, direct ? "Building star trails" : "Building star trails with rejection", detail);
    }
    VL_runStarTrailWorkers(*state, sizing.workers);
    // Cancel is tested before the workers' stop flag, so a cancelled job ends as cancelled even if
    // a worker also left an error.
    if (run.cancel()) VL_fail(kCancelled);
    if (state->stop.load()) {
        std::lock_guard<std::mutex> guard(state->workerErrorLock);
        VL_fail(state->workerError.empty() ? "Native Star Trail worker failed." : state->workerError);
    }

    // The composite reads the sky back from disk. With no skyOutput the sky goes to the output
    // path itself, which the composite then reads and overwrites; otherwise it goes to the side
    // file, and output is first written by the composite.
    const bool toSky = composite && !job.skyOutput.empty();
    const std::string writePath = toSky ? job.skyOutput : job.output;
    if (run.cancel()) VL_fail(kCancelled);
    run.report(80, "Writing Star Trail Result",
               composite ? "Writing the masked Star Trail sky result." : "Writing the final Star Trail TIFF.");
    std::string error;
    if (!VL_writeImageFile(writePath, state->target.output, error))
        VL_fail("Star Trail failed: could not write sky output: " + writePath + ". " + error);
    // True only for a side file that was absent before this run. When the sky went straight to
    // output it stays false, so the finished image is never taken for a temporary file.
    const bool skyCreated = toSky && !skyExisted;
    if (run.cancel()) VL_fail(kCancelled);

    bool foregroundCreated = false;
    // Does not depend on the mask: without one the stack is a result of its own and is kept.
    if (!job.foregroundInputs.empty() && !job.foregroundOutput.empty()) {
        run.report(86, "Creating Optional Foreground Stack", "Creating the optional foreground stack.");
        std::string message;
        if (!VL_starTrailForegroundStep(job.foregroundInputs, job.foregroundOutput, message)) VL_fail(message);
        foregroundCreated = !foregroundExisted;
    }

    if (run.cancel()) VL_fail(kCancelled);
    if (composite) {
        run.report(94, "Blending Star Trails with Foreground",
                   "Blending the Star Trail sky, foreground stack and edge refinement with the Photoshop sky mask.");
        std::string message;
        const cv::Mat& bridgeImage = state->target.cometBridge;
        const cv::Mat& bridgeMask = state->target.bridgeMask;
        // The composite tells "no refinement" by null pointers, so empty images are passed as
        // null.
        if (!VL_starTrailCompositeSkyForeground(writePath, job.foregroundOutput, job.maskInput, job.output, message,
                                                bridgeImage.empty() ? nullptr : &bridgeImage,
                                                bridgeMask.empty() ? nullptr : &bridgeMask))
            VL_fail(message);
        // The side files may go only now, since the composite loads them from disk by path.
        removeCreated(job.skyOutput, skyCreated);
        removeCreated(job.foregroundOutput, foregroundCreated);
    }

    run.report(100, "Completed", "Native Star Trail workflow finished.");
    std::string sideFiles;
    if (composite) {
        sideFiles = removedSideFile("skyOutput", job.skyOutput, skyCreated && job.skyOutput != job.output) +
                    removedSideFile("foregroundOutput", job.foregroundOutput,
                                    foregroundCreated && job.foregroundOutput != job.output);
    } else {
        // Without a composite the sky was written to output, so a named skyOutput gets a line that
        // says why no file is there.
        sideFiles = notWritten("skyOutput", job.skyOutput,
                               "no foreground composite (it needs foregroundInputs, foregroundOutput and maskInput): "
                               "the trail is in output");
        // With foreground inputs present the stack was written above, so only their absence needs
        // a reason.
        if (job.foregroundInputs.empty())
            sideFiles += notWritten("foregroundOutput", job.foregroundOutput, "no foregroundInputs were given");
    }
    // The engine's text opens the log, so a reader sees first why the host merge was used.
    return "sharedCoreFallback=" + reason + "\n" + hostLog(run, *state, sizing) + sideFiles;
}

// Takes the job through its checks in rising order of cost: settings and paths, then OpenCV, then
// the frames, then the decode of the first one. Returns the success log of the road that finished
// the job; every other end leaves through VL_fail.
std::string runSteps(Run& run) {
    const VLStarTrailNativeJob& job = run.job;
    if (run.cancel()) VL_fail(kCancelled);
    if (job.inputs.size() < 2) VL_fail("Star Trail failed: at least two input frames are required.");
    if (job.output.empty()) VL_fail("Star Trail failed: no output path was provided.");

    // A copy, so the job as asked stays readable beside it. numberedRun refers to this local,
    // which is why the host road must finish before this function returns.
    VLStarTrailNativeJob numbered = job;
    numbered.output = VL_makeUniqueOutputPath(job.output);
    if (numbered.output.empty()) VL_fail("Star Trail failed: no free output filename was found for " + job.output);
    if (numbered.output != job.output)
        run.report(1, "Output filename", "Existing output found. Using a numbered filename instead.");
    // The requested name is passed as well as the numbered one. If trail.tif exists and another
    // name was chosen, a skyOutput of trail.tif is still refused, since writing it would replace
    // the file the numbering was meant to keep.
    const std::string conflict = VL_starTrailSideOutputConflict(numbered, job.output);
    if (!conflict.empty()) VL_fail(conflict);
    Run numberedRun{numbered, run.cancel, run.services, run.placement, run.report, run.start, job.output};

    run.report(1, "Preparing Native Engine", "Preparing native OpenCV image engine.");
    std::string error;
    // Has to come before the frame checks and the decode below, which rely on OpenCV.
    if (!VL_ensureOpenCvLoaded(error)) VL_fail("Star Trail failed before processing. " + error);

    // At 1: the engine's first report, the reference frame's, is its 1.
    run.report(1, "Loading Images", "Loading first star trail frame.");
    // The engine reads the frames over the whole run: a damaged one the
    // checks find, with every frame before it sound, fails the job at once.
    if (const std::optional<std::size_t> damaged =
            VL_firstDamagedFrame(job.inputs, VL_kStarTrailFloatCopies, run.cancel)) {
        const std::string& path = job.inputs[*damaged];
        VL_fail("Star Trail failed: " + VL_sequenceFrameProblem(path, cv::Mat(), cv::Mat()));
    }
    // The engine decodes the frames over the whole run: one it would refuse
    // for its size fails the job before the first is decoded.
    try {
        // A refusal comes as its own exception type; it is thrown again as a job failure so that
        // its text carries the usual prefix.
        VL_refuseFramesBeyondMemory(job.inputs, VL_kStarTrailFloatCopies);
    } catch (const VL_ImageRefused& refused) {
        VL_fail(std::string("Star Trail failed: ") + refused.what());
    }
    const std::string& firstPath = job.inputs.front();
    cv::Mat first;
    {
        // The cancel predicate applies to this one read; the braces end its scope before the
        // engine starts.
        const VL_ImageReadStop stop(run.cancel);
        first = VL_loadImageWithRetry(firstPath, cv::IMREAD_UNCHANGED, VL_kStarTrailFloatCopies);
    }
    // A cancelled read also leaves the image empty, so cancel is tested first. In the other order
    // a cancel would be logged as a damaged frame.
    if (first.empty() && run.cancel()) VL_fail(kCancelled);
    if (first.empty()) VL_fail("Star Trail failed: " + VL_sequenceFrameProblem(firstPath, first, first));
    // Depth and channel count are settled on the first frame, before either road starts. The
    // composite works on 8-bit or 16-bit samples only and refuses other kinds too, but by then the
    // whole merge would have been spent.
    if (first.depth() != CV_8U && first.depth() != CV_16U)
        VL_fail("Star Trail failed: the input " + firstPath + " is a " + VL_describeMatKind(first) +
                " image; only 8-bit and 16-bit images are supported.");
    if (first.channels() != 1 && first.channels() != 3 && first.channels() != 4)
        VL_fail("Star Trail failed: the input " + firstPath + " is a " + VL_describeMatKind(first) +
                " image; only 1, 3 or 4 channel images are supported.");

    std::string text;
    // Only the built-in core can set this. An engine supplied through the services leaves it
    // false, so its refusal of an input goes on to the host road.
    bool inputRefused = false;
    // Either engine gets the job with the numbered output, so an existing file is not overwritten.
    // On failure `text` holds the reason; on success it becomes part of the log.
    const bool done = run.services.engine ? run.services.engine(numbered, first, text, run.cancel)
                                          : VL_starTrailStandaloneCore(numbered, first, text, run.cancel, run.report,
                                                                       run.services.freeMemory, &inputRefused);
    if (done) {
        run.report(100, "Completed", "Star Trail finished with the shared Standalone core.");
        const std::string why = "the shared core writes the finished image to output only";
        return "Star Trail shared Standalone core completed.\nstatus=success\n" + text +
               notWritten("skyOutput", job.skyOutput, why) + notWritten("foregroundOutput", job.foregroundOutput, why);
    }
    // A cancel is recognised by its exact text. An engine that words it differently would send a
    // cancelled job on to the checks below.
    if (text == kCancelled) VL_fail(kCancelled);
    // A frame that vanished, is damaged or does not match the first: the
    // host road would fail on it too, in vaguer words.
    if (inputRefused) VL_fail("Star Trail failed: " + text);
    if (job.windowIntegrationEnabled)
        VL_fail(
            "Star Trail Window Integration requires the shared RGB/mono core and cannot use the legacy host "
            "fallback: " +
            text);
    // Must come before the host road's first report, which starts again at 4 after the engine may
    // have reported far more.
    run.placement.fallBack();
    return runHostRoad(numberedRun, first, text);
}

}  // namespace

// Works out what one worker holds, then takes the smallest of the memory limit, the CPU limit and
// the frame count. Example: 144,000,000-byte 16-bit frames, 100 of them, window 5, 16 threads and
// 16 GiB free. A worker holds 8 frames (1,152,000,000 bytes) and 5 float copies (1,440,000,000),
// in all 2,592,000,000 bytes. The 12 GiB above the reserve fit 4 such workers, the CPU limit is
// 13, so 4 run.
VLStarTrailHostSizing VL_sizeStarTrailHostPath(std::uint64_t frameBytes, std::uint64_t bytesPerSample,
                                               std::int32_t frameCount,
                                               std::int32_t temporalWindow, bool directLighten,
                                               unsigned hardwareThreads, std::uint64_t freeMemory) {
    VLStarTrailHostSizing s;
    const std::uint64_t n = static_cast<std::uint64_t>(std::max(frameCount, 0));
    // Neighbours on each side of a frame, at least one: window 5 gives 2, and windows up to 3 give
    // 1.
    const std::uint64_t halfWindow = static_cast<std::uint64_t>(std::max(1, temporalWindow / 2));
    s.hardwareThreads = hardwareThreads == 0 ? 4 : hardwareThreads;
    // 80 percent rounded up: 4 threads give 4, 8 give 7 and 16 give 13.
    s.cpuLimit = std::max<std::uint64_t>(1, (80 * s.hardwareThreads + 99) / 100);
    s.frameBytes = frameBytes;
    s.freeMemory = freeMemory;
    if (directLighten) {
        // Direct lighten makes no outlier test, so the float copies stay at 0 and the window does
        // not matter.
        s.framesHeld = 3;
    } else {
        // At most 5 neighbours a side are counted, however wide the window is.
        const std::uint64_t h = std::max<std::uint64_t>(1, std::min<std::uint64_t>(halfWindow, 5));
        // Neighbours in all, never more than the other frames there are. The test for 0 keeps the
        // unsigned n - 1 from wrapping to a huge count.
        const std::uint64_t k = std::min(2 * h, n == 0 ? 0 : n - 1);
        s.framesHeld = std::max<std::uint64_t>(4, k + 4);
        // Samples in a frame times the 4 bytes of a float. An 8-bit frame grows fourfold and a
        // 16-bit one twofold; a sample size of 0 counts as 1 to avoid dividing by zero.
        const std::uint64_t floatFrameBytes = frameBytes / std::max<std::uint64_t>(1, bytesPerSample) * 4;
        // k + 1 copies, the frame itself and its neighbours. The division tests for overflow
        // before the product is formed.
        s.floatCopiesBytes = floatFrameBytes > UINT64_MAX / (k + 1) ? UINT64_MAX : floatFrameBytes * (k + 1);
    }
    // A frame of more than 2^61 bytes cannot exist; saturate instead of wrapping.
    s.bytesPerWorker = frameBytes > UINT64_MAX / s.framesHeld ? UINT64_MAX : frameBytes * s.framesHeld;
    // The sum saturates as well: a wrapped, small total would let far too many workers start.
    s.bytesPerWorker =
        s.floatCopiesBytes > UINT64_MAX - s.bytesPerWorker ? UINT64_MAX : s.bytesPerWorker + s.floatCopiesBytes;
    // At or below the reserve the unsigned subtraction would wrap or leave nothing, so only the
    // CPU limit counts. Above it, at least one worker is allowed even if its memory does not fit.
    s.memoryLimit = freeMemory <= kReservedMemory || s.bytesPerWorker == 0
                        ? s.cpuLimit
                        : std::max<std::uint64_t>(1, (freeMemory - kReservedMemory) / s.bytesPerWorker);
    // More workers than frames would have nothing to do; the outer maximum still gives 1 for an
    // empty sequence.
    const std::uint64_t workers = std::max<std::uint64_t>(1, std::min({s.memoryLimit, s.cpuLimit, n}));
    s.workers = static_cast<std::int32_t>(std::min<std::uint64_t>(workers, INT32_MAX));
    return s;
}

// Gathers the paths that must not be overwritten, each with the words that name it in a message,
// then compares both side outputs with the list. The first match ends the search, so the outputs
// are reported ahead of inputs and mask.
std::string VL_starTrailSideOutputConflict(const VLStarTrailNativeJob& job, const std::string& requestedOutput) {
    struct Named {
        const char* what;
        std::string path;
    };
    std::vector<Named> taken;
    for (const std::string* path : {&job.output, &requestedOutput}) {
        if (!path->empty()) taken.push_back({"the output", canonical(*path)});
    }
    for (const std::string& input : job.inputs) taken.push_back({"an input", canonical(input)});
    for (const std::string& input : job.foregroundInputs) taken.push_back({"a foreground input", canonical(input)});
    if (!job.maskInput.empty()) taken.push_back({"the mask", canonical(job.maskInput)});

    const std::pair<const char*, const std::string*> sides[] = {{"skyOutput", &job.skyOutput},
                                                               {"foregroundOutput", &job.foregroundOutput}};
    for (const auto& [key, path] : sides) {
        if (path->empty()) continue;
        const std::string target = canonical(*path);
        for (const Named& other : taken) {
            if (other.path == target)
                return std::string("Star Trail failed: ") + key + " names " + other.what + ": " + *path;
        }
    }
    // Both must be set, or two unset side outputs would count as the same file.
    if (!job.skyOutput.empty() && !job.foregroundOutput.empty() &&
        canonical(job.skyOutput) == canonical(job.foregroundOutput))
        return "Star Trail failed: skyOutput and foregroundOutput name the same file: " + job.skyOutput;
    return {};
}

// Lists the output as the job file names it, since this runs before a numbered name is chosen.
// Optional paths are entered even when they are empty.
VL_JobPaths VL_starTrailJobPaths(const std::string& jobPath, const VLStarTrailNativeJob& job) {
    VL_JobPaths paths;
    VL_addIndexedPaths(paths.images, "inputs", job.inputs);
    VL_addIndexedPaths(paths.images, "foregroundInputs", job.foregroundInputs);
    paths.images.push_back({"maskInput", job.maskInput});
    paths.reads = {{"the job file", jobPath}, {"cancelRequest", job.cancelRequest}};
    paths.outputs = {{"output", job.output}, {"skyOutput", job.skyOutput}, {"foregroundOutput", job.foregroundOutput}};
    paths.progress.path = job.progress;
    paths.resultLog.path = job.resultLog;
    return paths;
}

std::string VL_runStarTrailNativeJobWith(const std::string& jobPath, const VL_StarTrailJobServices& services) {
    const Clock::time_point start = Clock::now();
    if (const std::string problem = VL_jsonJobFileProblem(jobPath, &VL_starTrailJobKeys()); !problem.empty()) {
        const std::string message = "Star Trail failed: " + problem;
        VL_refuseJsonJobFile(jobPath, message, "Star Trail native job failed.\nstatus=failed\nerror=" + message + "\n");
    }
    const VLStarTrailNativeJob job = VL_parseStarTrailJob(jobPath);
    // A non-empty text means the job was refused: it is returned at once, before the progress
    // placement exists and outside the handlers below.
    if (std::string log = VL_refuseJobOnPathProblem(VL_starTrailJobPaths(jobPath, job), "Star Trail"); !log.empty()) return log;
    VL_JobProgress placement(job.progress, services.progress);
    // The end of progress is held from here until the result log has been written. Keep holdEnd
    // ahead of the first report, and releaseEnd after the log.
    placement.holdEnd();
    const VL_StageProgress report = placement.reporter();
    std::string result;
    // Every end is visible in the job's own files: a failure of any step, an
    // OpenCV exception or an allocation that fails ends the job as failed.
    try {
        // Built inside the try, so that a failure to set up cancelling also ends as a failed job
        // with a log.
        const VL_CancelPredicate cancel = VL_makeStarTrailCancelPredicate(job);
        Run run{job, cancel, services, placement, report, start, job.output};
        result = runSteps(run);
    } catch (const std::exception& e) {
        // Compares the characters, not the pointers, since the exception carries its own copy of
        // the text.
        if (std::string(e.what()) == kCancelled) {
            report(100, "Cancelled", "Star Trail processing stopped safely. No result will be opened.");
            result = "Star Trail native job cancelled.\nstatus=cancelled\n";
        } else {
            report(100, "Failed", e.what());
            result = std::string("Star Trail native job failed.\nstatus=failed\nerror=") + e.what() + "\n";
        }
    } catch (...) {
        report(100, "Failed", "Unknown native Star Trail error.");
        result = "Star Trail native job failed.\nstatus=failed\nerror=Unknown native Star Trail error.\n";
    }
    // Reached from success, cancel and failure alike. It must stay ahead of releaseEnd, so that
    // the log is there when the end shows.
    VL_writeTextFileIfPathSet(job.resultLog, result);
    placement.releaseEnd();
    return result;
}

std::string VL_runStarTrailNativeJob(const std::string& jobPath) { return VL_runStarTrailNativeJobWith(jobPath, {}); }
