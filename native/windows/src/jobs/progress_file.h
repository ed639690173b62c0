#pragma once
// The progress file that the plugin polls while a native job runs: four lines
// ("percent=", "stage=", "detail=", "writer=") replaced as a whole, so a reader
// sees either the previous or the new complete file.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Rewrites the progress file at `path` (nothing when empty). The percentage is
// clamped to 0..100 and never goes back on a path, except that a low value
// (0..10) after a high one (90 or more) starts the file over unless the stage
// is "Completed" or "Failed".
void VL_writeProgressFile(const std::string& path, std::int32_t percent, const std::string& stage,
                          const std::string& detail);

// Sees every progress write as its writer asked for it (before the clamp
// above), in the order the writes reach their files; empty to stop. For
// tests that follow a whole job.
using VL_ProgressWriteObserver =
    std::function<void(const std::string& path, std::int32_t percent, const std::string& stage)>;
void VL_observeProgressWrites(VL_ProgressWriteObserver observer);

// The progress path of the running stack job, empty when none runs. Lock order:
// `lock` before the progress writer's own lock, never after it. Created on
// first use and never destroyed, since detached job threads may outlive unload.
struct VL_GlobalProgressPath {
    std::mutex lock;
    std::string path;
};
VL_GlobalProgressPath& VL_globalProgressPath();

// Writes the progress file of the running stack job, if any.
void VL_reportGlobalProgress(std::int32_t percent, const std::string& stage, const std::string& detail);
