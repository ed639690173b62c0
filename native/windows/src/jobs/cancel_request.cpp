/*
 * Answers whether a job has been asked to stop, and writes the files a stopped job leaves behind.
 * Copies of one predicate share a single state, so a yes found by one thread reaches the others
 * through an atomic flag without another file read. The two writers of cancelled results put the
 * log down before the progress file and hand the log text back.
 */
#include "jobs/cancel_request.h"

#include <utility>

#include "jobs/progress_file.h"
#include "text/text_files.h"

bool VL_askCancelRequested(VL_CancelRequestState& state) {
    if (state.cancelled.load(std::memory_order_acquire)) return true;
    if (state.path.empty()) return false;
    std::lock_guard<std::mutex> guard(state.lock);
    // Another thread may have found the request while this one waited for the lock.
    if (state.cancelled.load(std::memory_order_acquire)) return true;
    const auto now = state.now();
    // An age of 99,999,999 ns still answers no; from 100,000,000 ns on the file is read again.
    if (now - state.lastRead <= std::chrono::nanoseconds(99'999'999)) return false;
    state.lastRead = now;
    const std::string text = VL_readTextFile(state.path);
    if (text.find("cancel") == std::string::npos && text.find("CANCEL") == std::string::npos) return false;
    state.cancelled.store(true, std::memory_order_release);
    return true;
}

VL_CancelPredicate VL_makeCancelPredicate(const std::string& path, VL_SteadyNow now) {
    auto state = std::make_shared<VL_CancelRequestState>();
    state->path = path;
    // The clock is called before the next line moves it into the state and leaves `now` unusable.
    state->lastRead = now() - std::chrono::seconds(1);
    state->now = std::move(now);
    return [state] { return VL_askCancelRequested(*state); };
}

VL_CancelPredicate VL_makeSkyBlendCancelPredicate(const VLSkyBlendNativeJob& job) {
    return VL_makeCancelPredicate(job.cancelRequest);
}

VL_CancelPredicate VL_makeStarTrailCancelPredicate(const VLStarTrailNativeJob& job) {
    return VL_makeCancelPredicate(job.cancelRequest);
}

std::string VL_writeDuskpileCancelled(const std::string& progressPath, const std::string& resultLogPath) {
    const std::string text = VL_kDuskpileCancelledLog;
    // The log first: the plugin reads it as soon as it sees 100.
    VL_writeTextFileIfPathSet(resultLogPath, text);
    VL_writeProgressFile(progressPath, 100, "Cancelled", "Stacking stopped safely. No new result will be opened.");
    auto& global = VL_globalProgressPath();
    std::lock_guard<std::mutex> guard(global.lock);
    global.path.clear();
    return text;
}

std::string VL_writeSkyBlendCancelled(const VLSkyBlendNativeJob& job) {
    const std::string text = VL_kSkyBlendCancelledLog;
    VL_writeTextFileIfPathSet(job.resultLog, text);
    VL_writeProgressFile(job.progress, 100, "Cancelled",
                         "Landscape Stacking stopped safely. No new result will be opened.");
    return text;
}
