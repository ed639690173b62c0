#pragma once
// The cancel-request file of a native job: the plugin writes "cancel" (or
// "CANCEL") into it to stop the job. Each job builds one predicate over the
// file's path and hands it to every step; the file is re-read at most every
// 100 ms however often the predicate is asked, and once it has answered yes it
// keeps answering yes for the rest of the job.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "jobs/job_files.h"

using VL_CancelPredicate = std::function<bool()>;
using VL_SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

struct VL_CancelRequestState {
    std::string path;
    std::atomic<bool> cancelled{false};
    std::mutex lock;  // guards lastRead and serialises the file reads
    std::chrono::steady_clock::time_point lastRead;
    VL_SteadyNow now;
};

// The predicate's one question; safe from any number of threads.
bool VL_askCancelRequested(VL_CancelRequestState& state);

// A predicate over `path`; an empty path never cancels and never reads. The
// first question reads the file at once (the last read counts as one second
// before the job began). `now` is the clock, replaceable for tests.
VL_CancelPredicate VL_makeCancelPredicate(const std::string& path,
                                          VL_SteadyNow now = [] { return std::chrono::steady_clock::now(); });

VL_CancelPredicate VL_makeSkyBlendCancelPredicate(const VLSkyBlendNativeJob& job);
VL_CancelPredicate VL_makeStarTrailCancelPredicate(const VLStarTrailNativeJob& job);

// Cancelled results: progress 100 "Cancelled" with the job's sentence, then the
// result log; both answer the log text.
inline constexpr const char* VL_kDuskpileCancelledLog = "Duskpile native job cancelled.\nstatus=cancelled\n";
inline constexpr const char* VL_kSkyBlendCancelledLog =
    "Landscape Stacking native job cancelled.\nstatus=cancelled\n";

// The stack job's writer also clears the running stack job's progress path.
std::string VL_writeDuskpileCancelled(const std::string& progressPath, const std::string& resultLogPath);
std::string VL_writeSkyBlendCancelled(const VLSkyBlendNativeJob& job);
