#pragma once
// The Star Trail job's own merge, used when the shared engine declines a job:
// a few worker threads take source frames from a shared counter; each loads
// its frame, registers its nearest frames in time onto it, builds the frame's
// satellite and aircraft mask from them and merges the accepted sky pixels into
// the one output image by lighten (per-sample maximum), optionally faded by the
// comet weight. Lighten is a maximum, so the order in which workers finish
// does not change the output. Frames keep their own depth (8 or 16 bits) and
// channel count (1, 3 or 4).
//
// Errors: a step throws std::runtime_error with the job's sentence ("Star
// Trail cancelled." on cancellation); the worker loop catches it, keeps the
// first text and stops the other workers. The runner reads the outcome from
// the state after joining.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "jobs/cancel_request.h"
#include "jobs/job_files.h"
#include "jobs/registration_kit/gate_services.h"

inline constexpr const char* VL_kStarTrailCancelledText = "Star Trail cancelled.";
inline constexpr const char* VL_kStarTrailUnknownWorkerError = "Unknown native Star Trail worker error.";

// The merge without any rejection is asked for by exactly one of "off", "Off",
// "false", "disabled", "none" or "0"; any other text, "None" included, means
// rejection with registered neighbours.
bool VL_isDirectLightenMode(const std::string& rejectionMode);

// The accumulation target. `output`, `cometBridge` and the row locks are
// written by the workers; a row of both images only under that row's lock.
struct VLLightenTarget {
    cv::Mat output;                    // first frame's size and type, zeros at the start
    std::vector<std::mutex> rowLocks;  // one per output row
    cv::Mat skyMask;                   // 8-bit, 255 sky, 0 foreground; empty: every pixel is sky
    cv::Mat bridgeMask;                // 8-bit edge band; empty: no comet bridge
    cv::Mat cometBridge;               // output's size and type, zeros at the start; empty: none
    const VLStarTrailNativeJob* job = nullptr;  // comet settings; none: every weight is 1
    std::int32_t frameCount = 0;
    VL_CancelPredicate cancel;  // asked every 32 rows; may be empty
};

// Output of `firstFrame`'s size and type at zero, one lock per row; the masks
// and the comet bridge stay empty.
void VL_prepareLightenTarget(VLLightenTarget& target, const cv::Mat& firstFrame, const VLStarTrailNativeJob* job,
                             std::int32_t frameCount, VL_CancelPredicate cancel);

// State shared by the workers of one job. Not copyable; made by
// VL_makeStarTrailHostState and kept alive until every worker has been joined.
struct VLStarTrailHostState {
    VL_CancelPredicate cancel;  // must be safe to ask from several threads at once
    VLStarTrailNativeJob job;
    cv::Mat firstFrame;
    std::int32_t frameCount = 0;
    std::int32_t halfWindow = 1;
    bool directLighten = false;

    std::atomic<std::int32_t> nextFrameIndex{0};
    std::atomic<std::int32_t> processedFrames{0};
    std::atomic<std::uint64_t> registrationMisses{0};
    std::atomic<std::uint64_t> sharedRejectionFrames{0};
    std::atomic<std::uint64_t> hostRejectionFallbackFrames{0};
    std::atomic<std::uint64_t> rejectedMaskPixels{0};
    std::atomic<bool> stop{false};

    std::mutex workerErrorLock;
    std::string workerError;  // first failure, guarded by workerErrorLock

    std::mutex progressLock;  // serialises the job's progress reports
    VL_StageProgress report;  // empty: the job's progress file
    VLLightenTarget target;
};

// A state for `job` over its `inputs`: frame count, half window
// max(1, temporalWindow / 2), the direct-Lighten choice from `rejectionMode`,
// and a prepared lighten target whose comet weights read the state's own copy
// of the job. The runner adds the sky mask, bridge mask and comet bridge.
std::unique_ptr<VLStarTrailHostState> VL_makeStarTrailHostState(const VLStarTrailNativeJob& job,
                                                                const cv::Mat& firstFrame,
                                                                VL_CancelPredicate cancel);

// Thread body: takes frames until none is left, the job is cancelled, a
// worker has failed or `poolStop` is raised. Never throws.
void VL_starTrailWorkerLoop(VLStarTrailHostState& state, std::int32_t worker, const std::atomic<bool>& poolStop);

// Runs the worker loop on `workers` threads (at least one) and joins them all.
void VL_runStarTrailWorkers(VLStarTrailHostState& state, std::int32_t workers);

// The whole step for one source frame: load, register the neighbours, choose
// the rejection mask, merge. Throws on failure and on cancellation.
void VL_starTrailProcessSourceFrame(VLStarTrailHostState& state, std::int32_t sourceIndex, std::int32_t worker);

// Appends `candidate` when it lies in [0, frameCount), is not the source and is not listed yet.
void VL_addTemporalNeighbor(std::int32_t frameCount, std::int32_t sourceIndex, std::vector<std::int32_t>& neighbors,
                            std::int32_t candidate);

// The neighbours of a source frame, nearest first and earlier before later:
// min(2h, n - 1) of them with h = max(1, min(halfWindow, 5)), reaching further
// to one side near the ends of the sequence.
std::vector<std::int32_t> VL_starTrailNeighborIndices(std::int32_t frameCount, std::int32_t sourceIndex,
                                                      std::int32_t halfWindow);

// Merges one frame into the target: comet-weighted lighten (alpha of a
// 4-channel frame at full weight) outside the foreground and the rejection
// mask, and the comet bridge inside the bridge band whatever the masks say.
// Throws "Star Trail cancelled." when the target's cancel predicate answers
// yes, and std::invalid_argument for a frame or mask of another size or type.
void VL_accumulateLighten(VLLightenTarget& target, const cv::Mat& source, const cv::Mat& rejectionMask,
                          std::int32_t sourceIndex);

// The comet fade weight in [0, 1] of frame `frameIndex` of `frameCount`: a
// forward comet starts at 0 on the first frame, a reverse one ends at 0 on
// the last, "both" does both; 1 when the comet is off.
double VL_cometFadeWeight(const VLStarTrailNativeJob& job, std::int32_t frameCount, std::int32_t frameIndex);

// The byte count in whole MiB, rounded to nearest ("4096" for 4 GiB).
std::string VL_formatMegabytes(std::uint64_t bytes);

// Progress percent of the host path with `processed` of `frameCount` frames done.
std::int32_t VL_starTrailHostProgressPercent(std::int32_t processed, std::int32_t frameCount);
