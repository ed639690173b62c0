/*
 * Merges a sequence of frames into one output image by keeping the brighter sample at each
 * position, with the work spread over threads. The state is built first; workers then draw frame
 * indices from its atomic counter, and a frame passes through loading, neighbour registration,
 * mask choice and merge before it is counted. Direct lighten skips registration and mask choice.
 * Output and comet bridge are shared under row locks, progress and the first error text under a
 * lock of their own. Masks and bridge must be set after the state is built, because preparing the
 * target clears them, and before the workers start.
 */
#include "jobs/star_trail_kit/star_trail_host.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "jobs/star_trail_kit/star_trail_rejection.h"
#include "images/opencv_thread_scope.h"
#include "jobs/progress_file.h"
#include "runtime/parallel.h"
#include "images/temp_images.h"
#include "text/failure.h"

namespace {

constexpr std::int32_t kCancelRowStride = 32;
constexpr const char* kLightenStage = "Creating Star Trails";
constexpr const char* kRejectionStage = "Creating Star Trails and Removing Satellite and Plane Trails";

// An empty predicate means that the work cannot be cancelled. The failure travels as an exception
// through the merge and frame steps up to the worker loop, which stores its text and stops the
// other workers.
void checkCancel(const VL_CancelPredicate& cancel) {
    if (cancel && cancel()) VL_fail(VL_kStarTrailCancelledText);
}

// The detail is built from the processed count read under the progress lock,
// the same count the percent is made from, so a report that loses the race for
// the lock never writes an older count than the file already shows.
template <typename Detail>
void report(VLStarTrailHostState& state, const char* stage, const Detail& detail) {
    // The lock is held while the detail is built and delivered, so a callback in `state.report`
    // must not report on the same state again: the mutex is not recursive.
    std::lock_guard<std::mutex> guard(state.progressLock);
    const std::int32_t k = state.processedFrames.load();
    const std::int32_t percent = VL_starTrailHostProgressPercent(k, state.frameCount);
    if (state.report) {
        state.report(percent, stage, detail(k));
    } else {
        VL_writeProgressFile(state.job.progress, percent, stage, detail(k));
    }
}

const char* mergeStage(const VLStarTrailHostState& state) {
    return state.directLighten ? kLightenStage : kRejectionStage;
}

std::string frameOf(std::int32_t index, std::int32_t count) {
    return std::to_string(index + 1) + " of " + std::to_string(count);
}

auto processedDetail(const VLStarTrailHostState& state) {
    // The frame count is captured by value, so the returned callable holds no reference to the
    // state.
    return [n = state.frameCount](std::int32_t k) {
        return "Processed frames " + std::to_string(k) + " of " + std::to_string(n) + ".";
    };
}

// Testing `a` for emptiness makes an unreadable frame passed first fail the match, even against an
// empty `b`.
bool sameGeometry(const cv::Mat& a, const cv::Mat& b) {
    return !a.empty() && a.rows == b.rows && a.cols == b.cols && a.type() == b.type();
}

// An empty mask passes because the merge treats it as absent. A filled one must be 8-bit with one
// channel, since mergeRow walks it as one byte per pixel.
bool usableMask(const cv::Mat& mask, const cv::Mat& frame) {
    return mask.empty() || (mask.rows == frame.rows && mask.cols == frame.cols && mask.type() == CV_8UC1);
}

// Stored as the one-sample writer stores: saturated, rounded half up.
template <typename T>
T saturateUp(double v, double top) {
    // NaN fails this comparison and becomes 0 before the integer cast. With a top of 255, 99.5 is
    // stored as 100, 99.4 as 99 and 300 as 255.
    v = v > 0.0 ? v : 0.0;
    v = v < top ? v : top;
    return static_cast<T>(static_cast<std::uint32_t>(v + 0.5));
}

// Lightens one row; the caller must hold that row's lock. Comparing the unrounded value with the
// rounded one in the output does not make the result depend on frame order: once 100.6 is stored
// as 101, a later 100.7 is not greater and 101 stays, and the reverse order also ends at 101.
template <typename T>
void mergeRow(VLLightenTarget& target, const cv::Mat& source, const cv::Mat& rejection, int y, double weight) {
    constexpr double top = sizeof(T) == 1 ? 255.0 : 65535.0;
    const int channels = source.channels();
    const int weighted = channels == 4 ? 3 : channels;  // alpha keeps its full value
    const T* in = source.ptr<T>(y);
    T* out = target.output.ptr<T>(y);
    // The bridge needs both its band and its image. If either is empty, the band pointer stays
    // null and the bridge step is skipped.
    const bool bridge = !target.bridgeMask.empty() && !target.cometBridge.empty();
    const std::uint8_t* band = bridge ? target.bridgeMask.ptr<std::uint8_t>(y) : nullptr;
    T* comet = bridge ? target.cometBridge.ptr<T>(y) : nullptr;
    const std::uint8_t* sky = target.skyMask.empty() ? nullptr : target.skyMask.ptr<std::uint8_t>(y);
    const std::uint8_t* reject = rejection.empty() ? nullptr : rejection.ptr<std::uint8_t>(y);
    for (int x = 0; x < source.cols; ++x) {
        const std::size_t base = static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
        // The bridge is fed before the sky and rejection tests because those skip the pixel;
        // placed after them, it would get nothing from the foreground side of the band. The band
        // value serves as a yes or no here, and a fourth channel of the bridge is left as it was.
        if (band != nullptr && band[x] != 0) {
            for (int c = 0; c < weighted; ++c) {
                const double v = static_cast<double>(in[base + static_cast<std::size_t>(c)]) * weight;
                T& b = comet[base + static_cast<std::size_t>(c)];
                if (v > static_cast<double>(b)) b = saturateUp<T>(v, top);
            }
        }
        if (sky != nullptr && sky[x] == 0) continue;
        if (reject != nullptr && reject[x] != 0) continue;
        for (int c = 0; c < channels; ++c) {
            double v = static_cast<double>(in[base + static_cast<std::size_t>(c)]);
            // Alpha is exempt from the fade: at weight 0 a frame adds no colour, yet its alpha
            // still reaches the output at accepted pixels.
            if (c < weighted) v *= weight;
            T& o = out[base + static_cast<std::size_t>(c)];
            if (v > static_cast<double>(o)) o = saturateUp<T>(v, top);
        }
    }
}

// A cancel during the decode of a large frame or the retry waits is seen
// there and ends the frame as cancelled, not as an unreadable input.
cv::Mat loadFrame(const std::string& path, const VL_CancelPredicate& cancel) {
    // The guard holds `cancel` by reference and lives until the return, so it covers both the load
    // and the question asked after it.
    const VL_ImageReadStop stop([&cancel] { return cancel && cancel(); });
    cv::Mat image = VL_loadImageWithRetry(path, cv::IMREAD_UNCHANGED, VL_kStarTrailFloatCopies);
    if (image.empty() && VL_ImageReadStop::asked()) VL_fail(VL_kStarTrailCancelledText);
    return image;
}

}  // namespace

bool VL_isDirectLightenMode(const std::string& rejectionMode) {
    static const char* const words[] = {"off", "Off", "false", "disabled", "none", "0"};
    return std::any_of(std::begin(words), std::end(words), [&](const char* w) { return rejectionMode == w; });
}

void VL_prepareLightenTarget(VLLightenTarget& target, const cv::Mat& firstFrame, const VLStarTrailNativeJob* job,
                             std::int32_t frameCount, VL_CancelPredicate cancel) {
    target.output = cv::Mat::zeros(firstFrame.size(), firstFrame.type());
    // A mutex can be neither copied nor moved, so the whole vector is replaced instead of resized.
    // No worker may be using the target at this point.
    target.rowLocks = std::vector<std::mutex>(static_cast<std::size_t>(std::max(firstFrame.rows, 0)));
    target.skyMask.release();
    target.bridgeMask.release();
    target.cometBridge.release();
    // The target keeps the pointer, not a copy, so the job must outlive the merge.
    target.job = job;
    target.frameCount = frameCount;
    target.cancel = std::move(cancel);
}

std::unique_ptr<VLStarTrailHostState> VL_makeStarTrailHostState(const VLStarTrailNativeJob& job,
                                                                const cv::Mat& firstFrame,
                                                                VL_CancelPredicate cancel) {
    auto state = std::make_unique<VLStarTrailHostState>();
    // The state needs its own predicate, so it is copied here before the parameter is moved into
    // the target below.
    state->cancel = cancel;
    state->job = job;
    state->firstFrame = firstFrame;
    state->frameCount = static_cast<std::int32_t>(std::min<std::size_t>(job.inputs.size(), INT32_MAX));
    // Integer division: a window of 5 gives 2, while 1 or 0 gives 1, so at least one frame on
    // either side is sought.
    state->halfWindow = std::max(1, job.temporalWindow / 2);
    state->directLighten = VL_isDirectLightenMode(job.rejectionMode);
    // The target points at the job copy inside the heap-allocated state, an address that stays
    // valid when the unique_ptr is moved.
    VL_prepareLightenTarget(state->target, firstFrame, &state->job, state->frameCount, std::move(cancel));
    return state;
}

// The merge takes the range from 5 to 75 percent: 10 of 40 frames give 17.5, rounded to 18, hence
// 23. The cap of 78 matters only if more frames are counted than exist, and a frame count of 0 is
// divided as 1.
std::int32_t VL_starTrailHostProgressPercent(std::int32_t processed, std::int32_t frameCount) {
    const double share = 70.0 * static_cast<double>(processed) / static_cast<double>(std::max(frameCount, 1));
    return static_cast<std::int32_t>(std::min(5.0 + std::round(share), 78.0));
}

// A cancel noticed between frames ends the loop without an error text, while one noticed inside a
// frame arrives as an exception and is stored. An empty `workerError` therefore does not prove
// that every frame was merged.
void VL_starTrailWorkerLoop(VLStarTrailHostState& state, std::int32_t worker, const std::atomic<bool>& poolStop) {
    for (;;) {
        if (state.stop.load() || poolStop.load()) return;
        try {
            if (state.cancel && state.cancel()) return;
            // Each index is handed out once without a lock. The counter runs past the end, by one
            // for each worker that finds nothing left, so it must not be read as a number of
            // finished frames.
            const std::int32_t i = state.nextFrameIndex.fetch_add(1);
            if (i >= state.frameCount) return;
            VL_starTrailProcessSourceFrame(state, i, worker);
            // Raised after the merge and before the report, so the percent includes this frame and
            // leaves out those still in work.
            state.processedFrames.fetch_add(1);
            report(state, mergeStage(state), processedDetail(state));
        } catch (const std::exception& e) {
            // The first text wins, and later failures are dropped. The other workers see the stop
            // flag before they take another frame, not in the middle of one.
            std::lock_guard<std::mutex> guard(state.workerErrorLock);
            if (state.workerError.empty()) state.workerError = e.what();
            state.stop.store(true);
            return;
        } catch (...) {
            std::lock_guard<std::mutex> guard(state.workerErrorLock);
            if (state.workerError.empty()) state.workerError = VL_kStarTrailUnknownWorkerError;
            state.stop.store(true);
            return;
        }
    }
}

void VL_runStarTrailWorkers(VLStarTrailHostState& state, std::int32_t workers) {
    // Each worker is one frame's thread: OpenCV's own threads would multiply them.
    const VL_OpenCvSingleThreadScope singleThreaded;
    // The loop never throws: only a thread that could not be started fails
    // the pool, whose stop then ends the others at their next frame.
    velmora::runtime::runOnWorkerThreads(static_cast<std::uint64_t>(std::max(workers, 1)),
                                         [&state](std::uint64_t worker, const std::atomic<bool>& stop) {
                                             VL_starTrailWorkerLoop(state, static_cast<std::int32_t>(worker), stop);
                                         });
}

void VL_addTemporalNeighbor(std::int32_t frameCount, std::int32_t sourceIndex, std::vector<std::int32_t>& neighbors,
                            std::int32_t candidate) {
    if (candidate < 0 || candidate >= frameCount || candidate == sourceIndex) return;
    if (std::find(neighbors.begin(), neighbors.end(), candidate) != neighbors.end()) return;
    neighbors.push_back(candidate);
}

std::vector<std::int32_t> VL_starTrailNeighborIndices(std::int32_t frameCount, std::int32_t sourceIndex,
                                                      std::int32_t halfWindow) {
    const std::int32_t h = std::max(1, std::min(halfWindow, 5));
    // At most 10 neighbours, or all the other frames when the sequence is shorter; a single frame
    // gives 0.
    const auto wanted = static_cast<std::size_t>(std::max(0, std::min(2 * h, frameCount - 1)));
    std::vector<std::int32_t> neighbors;
    neighbors.reserve(wanted);
    for (std::int32_t d = 1; d <= h; ++d) {
        VL_addTemporalNeighbor(frameCount, sourceIndex, neighbors, sourceIndex - d);
        VL_addTemporalNeighbor(frameCount, sourceIndex, neighbors, sourceIndex + d);
    }
    // Near an end of the sequence the first loop falls short and the search goes on at the other
    // side. With 10 frames, source 1 and h = 2 it has found 0, 2 and 3 of the 4 wanted, and
    // distance 3 adds frame 4. The list cannot overshoot, because one side is exhausted by now and
    // a step adds at most one frame.
    for (std::int32_t d = h + 1; d <= 2 * h + 2 && neighbors.size() < wanted; ++d) {
        VL_addTemporalNeighbor(frameCount, sourceIndex, neighbors, sourceIndex - d);
        VL_addTemporalNeighbor(frameCount, sourceIndex, neighbors, sourceIndex + d);
    }
    return neighbors;
}

// An unreadable or unfitting source frame ends the job, while a neighbour of that kind is merely
// left out. The mask is finished before any output row is locked, so slow registration does not
// hold up the merges of other workers.
void VL_starTrailProcessSourceFrame(VLStarTrailHostState& state, std::int32_t i, std::int32_t /*worker*/) {
    const std::int32_t n = state.frameCount;
    checkCancel(state.cancel);
    report(state, mergeStage(state), [&](std::int32_t k) {
        return "Loading source frame " + frameOf(i, n) + ". Completed " + std::to_string(k) + " frame(s).";
    });
    const std::string& path = state.job.inputs[static_cast<std::size_t>(i)];
    const cv::Mat source = loadFrame(path, state.cancel);
    if (const std::string problem = VL_sequenceFrameProblem(path, source, state.firstFrame); !problem.empty())
        VL_fail("Star Trail failed: " + problem);

    cv::Mat rejection;
    if (!state.directLighten) {
        std::vector<cv::Mat> registered;
        for (const std::int32_t j : VL_starTrailNeighborIndices(n, i, state.halfWindow)) {
            checkCancel(state.cancel);
            report(state, kRejectionStage, [&](std::int32_t k) {
                return "Registering nearby frames for source frame " + frameOf(i, n) + ". Completed " +
                       std::to_string(k) + " frame(s).";
            });
            const cv::Mat neighbor = loadFrame(state.job.inputs[static_cast<std::size_t>(j)], state.cancel);
            // Not counted as a registration miss: that counter is for neighbours of the right
            // shape that could not be aligned.
            if (!sameGeometry(neighbor, state.firstFrame)) continue;
            cv::Mat warped;
            std::string method;
            if (VL_registerLocalWindowNeighbor(source, neighbor, warped, method)) {
                registered.push_back(std::move(warped));
            } else {
                state.registrationMisses.fetch_add(1);
            }
        }
        report(state, kRejectionStage, processedDetail(state));
        checkCancel(state.cancel);
        report(state, kRejectionStage, [&](std::int32_t) {
            return "Analyzing registered neighbors for source frame " + frameOf(i, n) + ".";
        });
        VLRejectionMaskChoice choice = VL_starTrailChooseRejectionMask(source, registered, state.job);
        if (choice.source == VLRejectionMaskSource::Shared) state.sharedRejectionFrames.fetch_add(1);
        if (choice.source == VLRejectionMaskSource::HostFallback) state.hostRejectionFallbackFrames.fetch_add(1);
        // The warped neighbours are full-size images and the mask no longer needs them, so their
        // memory is given back before the merge.
        registered.clear();
        rejection = std::move(choice.mask);
        // This counts marks over the whole frame, foreground included, because the sky mask is
        // applied later in the merge.
        if (!rejection.empty())
            state.rejectedMaskPixels.fetch_add(static_cast<std::uint64_t>(cv::countNonZero(rejection)));
    }

    report(state, mergeStage(state), processedDetail(state));
    checkCancel(state.cancel);
    report(state, mergeStage(state), [&](std::int32_t) {
        return "Combining accepted pixels from source frame " + frameOf(i, n) + ".";
    });
    VL_accumulateLighten(state.target, source, rejection, i);
}

// The shape checks come before the first row, so a frame that does not fit leaves the target
// unchanged. A cancel during the loop does not: rows merged by then stay, and the output holds
// part of the frame.
void VL_accumulateLighten(VLLightenTarget& target, const cv::Mat& source, const cv::Mat& rejectionMask,
                          std::int32_t sourceIndex) {
    if (!sameGeometry(source, target.output) || target.rowLocks.size() != static_cast<std::size_t>(source.rows))
        throw std::invalid_argument("Star Trail failed: a frame does not match the output image.");
    if (source.depth() != CV_8U && source.depth() != CV_16U)
        throw std::invalid_argument("Star Trail failed: only 8-bit and 16-bit images are supported.");
    if (!usableMask(rejectionMask, source) || !usableMask(target.skyMask, source) ||
        !usableMask(target.bridgeMask, source) || !(target.cometBridge.empty() || sameGeometry(target.cometBridge, source)))
        throw std::invalid_argument("Star Trail failed: a mask does not match the output image.");
    const double weight =
        target.job != nullptr ? VL_cometFadeWeight(*target.job, target.frameCount, sourceIndex) : 1.0;
    for (int y = 0; y < source.rows; ++y) {
        // Asked at rows 0, 32, 64 and so on, before the row lock is taken, so a slow predicate
        // keeps no other worker waiting for the row.
        if (y % kCancelRowStride == 0) checkCancel(target.cancel);
        std::lock_guard<std::mutex> guard(target.rowLocks[static_cast<std::size_t>(y)]);
        if (source.depth() == CV_8U) {
            mergeRow<std::uint8_t>(target, source, rejectionMask, y, weight);
        } else {
            mergeRow<std::uint16_t>(target, source, rejectionMask, y, weight);
        }
    }
}

// The strength is the percentage of the sequence that the ramp covers. With 10 frames and strength
// 50, r is 5 and d is 4: forward gives 0, 0.25, 0.5, 0.75, 1 and stays at 1, while reverse stays
// at 1 up to index 5 and falls to 0 at index 9.
double VL_cometFadeWeight(const VLStarTrailNativeJob& job, std::int32_t frameCount, std::int32_t frameIndex) {
    // NaN compares false everywhere: it leaves the comet off instead of reaching a cast.
    if (!job.cometEnabled || !(job.cometStrength > 0.0) || frameCount <= 1) return 1.0;
    const double n = static_cast<double>(frameCount);
    const double i = static_cast<double>(frameIndex);
    const double length = std::min(std::ceil(std::min(job.cometStrength, 100.0) * n / 100.0), n);
    // A ramp of at least two frames keeps d from being 0. Strength 1 over 10 frames gives length
    // 1, raised to 2, and the fade then changes a single frame.
    const double r = std::max(length, 2.0);
    const double d = r - 1.0;
    const auto ramp = [d](double k) { return std::clamp(k / d, 0.0, 1.0); };
    if (job.cometDirection == "reverse") return i < n - r ? 1.0 : ramp(n - i - 1.0);
    if (job.cometDirection == "both") {
        const double rise = i < r ? ramp(i) : 1.0;
        // Where the two ramps overlap, the lower one counts: at strength 100 over 10 frames, index
        // 3 has a rise of 3/9 and a fall of 6/9 and gets 3/9.
        const double w = i >= n - r ? std::min(ramp(n - i - 1.0), rise) : rise;
        return std::clamp(w, 0.0, 1.0);
    }
    // Any other direction text, an empty one included, is treated as forward.
    return i >= r ? 1.0 : ramp(i);
}

std::string VL_formatMegabytes(std::uint64_t bytes) {
    std::ostringstream text;
    // Dividing as double keeps the fraction for the stream to round: 1992294 bytes, about 1.9 MiB,
    // print as 2, where integer division would give 1.
    text << std::fixed << std::setprecision(0) << static_cast<double>(bytes) / 1048576.0;
    return text.str();
}
