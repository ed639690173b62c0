#pragma once
// One job's progress as its steps and roads report it, in report order,
// whichever thread reports. A job that falls back from one road to another
// (the shared engine failing late, the add-on's own road taking over) must not
// restart its percents: after fallBack() the next road's own 0..100 is
// written inside the band that remains, from the highest percent written so
// far up to 100. Parallel loops count and report through
// velmora::runtime::ProgressCounter; this class only places and forwards.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "text/path_names.h"

// One report: percent, stage, detail. Every step and road reports through it.
using VL_StageProgress =
    std::function<void(std::int32_t percent, const std::string& stage, const std::string& detail)>;

class VL_JobProgress {
public:
    // Reports go to the progress file at `path`, or to `sink` when it is set.
    explicit VL_JobProgress(std::string path, VL_StageProgress sink = {});
    VL_JobProgress(const VL_JobProgress&) = delete;
    VL_JobProgress& operator=(const VL_JobProgress&) = delete;

    void operator()(std::int32_t percent, const std::string& stage, const std::string& detail);

    // Later percents p (clamped to 0..100) are written as h + (100 - h) * p / 100,
    // rounded down, h being the highest percent written until now.
    void fallBack();

    // A reporter for the steps that take one; this object must outlive it.
    VL_StageProgress reporter();

    // The plugin reads the result log as soon as it sees 100: from holdEnd()
    // on, a report placed at 100 is kept (the last one wins) until
    // releaseEnd(), which the runner calls once its result log is final.
    void holdEnd();
    void releaseEnd();

private:
    struct Report {
        std::int32_t percent = 0;
        std::string stage;
        std::string detail;
    };
    void write(const Report& report);

    std::mutex lock_;
    const std::string path_;
    const VL_StageProgress sink_;
    std::int32_t floor_ = 0;
    std::int32_t highest_ = 0;
    bool holding_ = false;
    bool held_ = false;
    Report end_;
};

// Runs `work` on the calling thread with a reporter that hands each report
// to `sink` on a thread of its own, in the order reported, and returns once
// `work` has returned (or thrown) and every report has reached the sink: a
// progress file is replaced by a rename, which on a busy disk can hold the
// reporter for tens of milliseconds, and a job reports a hundred times and
// more. The reporter may be called from any thread; `sink` is called from one
// thread at a time. An exception from `work` or `sink` leaves the call once
// both threads are joined.
void VL_relayProgress(const VL_StageProgress& sink, const std::function<void(const VL_StageProgress& report)>& work);

// Halves away from zero, for progress percents.
std::int32_t VL_roundPercent(double value);

// `done` of `count` steps as a percent of the band [lo, hi].
std::int32_t VL_stepPercent(std::int32_t lo, std::int32_t hi, std::uint64_t done, std::uint64_t count);
