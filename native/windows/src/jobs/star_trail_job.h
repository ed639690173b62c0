#pragma once
// The Star Trail job runner: the shared streaming engine first; when it
// declines or fails (never after a cancel, never with Window Integration) the
// add-on's own multi-threaded lighten merge, then the optional foreground
// stack and sky-mask composite. VL_runStarTrailNativeJob (job_runners.h) runs
// it with the job's own services.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "jobs/cancel_request.h"
#include "jobs/job_files.h"
#include "jobs/job_paths.h"
#include "jobs/registration_kit/gate_services.h"

// How many host workers fit: 80 percent of the hardware threads, and the
// free memory above a 4 GiB reserve divided by what one worker holds. A
// rejecting worker holds, besides its frames, 32-bit float copies of the
// frame and its neighbours for the outlier test; leaving them out undercounts
// a worker about twofold and lets a long 24 MP sequence exhaust memory.
struct VLStarTrailHostSizing {
    std::uint64_t hardwareThreads = 0;
    std::uint64_t cpuLimit = 0;
    std::uint64_t frameBytes = 0;
    std::uint64_t freeMemory = 0;
    std::uint64_t framesHeld = 0;
    std::uint64_t floatCopiesBytes = 0;  // the float working copies of a rejecting worker
    std::uint64_t bytesPerWorker = 0;
    std::uint64_t memoryLimit = 0;
    std::int32_t workers = 1;
};

// `hardwareThreads` 0 counts as 4; `freeMemory` 0 (unknown) or up to 4 GiB
// leaves only the CPU limit.
VLStarTrailHostSizing VL_sizeStarTrailHostPath(std::uint64_t frameBytes, std::uint64_t bytesPerSample,
                                               std::int32_t frameCount,
                                               std::int32_t temporalWindow, bool directLighten,
                                               unsigned hardwareThreads, std::uint64_t freeMemory);

// Empty when the side outputs are usable; otherwise the failure text. A side
// output may name neither the output, the requested output, an input, a
// foreground input nor the mask, nor the other side output, compared as
// canonical paths: the host path writes and later deletes them.
std::string VL_starTrailSideOutputConflict(const VLStarTrailNativeJob& job, const std::string& requestedOutput);

// Every path of the job for the shared path check.
VL_JobPaths VL_starTrailJobPaths(const std::string& jobPath, const VLStarTrailNativeJob& job);

using VL_StarTrailEngineRoad =
    std::function<bool(const VLStarTrailNativeJob& job, const cv::Mat& firstFrame, std::string& text,
                       const VL_CancelPredicate& cancel)>;

// Where the runner runs the engine, asks for free memory and sends its own
// reports; tests and benchmarks put their own in. Empty members take the
// job's own: the shared engine adapter, the operating system's figure and
// the job's progress file.
struct VL_StarTrailJobServices {
    VL_StarTrailEngineRoad engine;
    std::function<std::optional<std::uint64_t>()> freeMemory;
    VL_StageProgress progress;
};

// Runs the job file to its end; every failure, an exception included, ends at
// progress 100 "Failed" with its result log. Answers the result-log text.
std::string VL_runStarTrailNativeJobWith(const std::string& jobPath, const VL_StarTrailJobServices& services);
