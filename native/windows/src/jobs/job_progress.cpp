/*
 * Places job percents in the band that remains after a fallback and passes them to a sink or the
 * progress file. One mutex guards the floor, the highest percent and the held end report. A
 * separate relay queues reports from working threads and hands them to a slow sink in order, so
 * the work does not wait for it.
 */
#include "jobs/job_progress.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <utility>

#include "jobs/progress_file.h"
#include "runtime/parallel.h"

VL_JobProgress::VL_JobProgress(std::string path, VL_StageProgress sink)
    : path_(std::move(path)), sink_(std::move(sink)) {}

void VL_JobProgress::operator()(std::int32_t percent, const std::string& stage, const std::string& detail) {
    // Held while writing, so that two threads' reports reach the file in the
    // order their percents were placed.
    const std::lock_guard<std::mutex> guard(lock_);
    // With a floor of 40, a report of 50 is placed at 40 + 60 * 50 / 100 = 70, and 99 at 99.
    const std::int32_t p = std::clamp(percent, 0, 100);
    // Truncated, so that only the road's own 100 (its end) reaches 100.
    const std::int32_t placed = floor_ + (100 - floor_) * p / 100;
    // A lower report arriving late is still written, but does not pull down the floor fallBack()
    // will take.
    highest_ = std::max(highest_, placed);
    if (holding_ && placed >= 100) {
        end_ = Report{placed, stage, detail};
        held_ = true;
        return;
    }
    write(Report{placed, stage, detail});
}

// Callers hold lock_, so the sink must not call back into this object: the mutex is not recursive.
void VL_JobProgress::write(const Report& report) {
    if (sink_) {
        sink_(report.percent, report.stage, report.detail);
    } else {
        VL_writeProgressFile(path_, report.percent, report.stage, report.detail);
    }
}

void VL_JobProgress::holdEnd() {
    const std::lock_guard<std::mutex> guard(lock_);
    holding_ = true;
}

void VL_JobProgress::releaseEnd() {
    const std::lock_guard<std::mutex> guard(lock_);
    holding_ = false;
    if (held_) write(end_);
    // Cleared so that a second release does not write the same end again.
    held_ = false;
}

void VL_JobProgress::fallBack() {
    const std::lock_guard<std::mutex> guard(lock_);
    floor_ = highest_;
}

VL_StageProgress VL_JobProgress::reporter() {
    return [this](std::int32_t percent, const std::string& stage, const std::string& detail) {
        (*this)(percent, stage, detail);
    };
}

void VL_relayProgress(const VL_StageProgress& sink, const std::function<void(const VL_StageProgress& report)>& work) {
    struct Report {
        std::int32_t percent = 0;
        std::string stage;
        std::string detail;
    };
    std::mutex lock;
    std::condition_variable posted;
    std::deque<Report> queue;
    bool closed = false;  // work has returned: what is queued is the last
    // Captures the locals by reference: work must not leave a thread or a copy behind that reports
    // after this call returns.
    const VL_StageProgress report = [&](std::int32_t percent, const std::string& stage, const std::string& detail) {
        {
            const std::lock_guard<std::mutex> guard(lock);
            queue.push_back(Report{percent, stage, detail});
        }
        posted.notify_one();
    };
    const auto close = [&] {
        {
            const std::lock_guard<std::mutex> guard(lock);
            closed = true;
        }
        posted.notify_one();
    };
    velmora::runtime::runBeside(
        true,
        [&] {
            // Closes on a throw too; otherwise the sink's loop would wait forever and the
            // exception could not leave.
            try {
                work(report);
            } catch (...) {
                close();
                throw;
            }
            close();
        },
        [&] {
            std::unique_lock<std::mutex> guard(lock);
            for (;;) {
                posted.wait(guard, [&] { return closed || !queue.empty(); });
                // Empty here means closed as well, so queued reports are delivered before the loop
                // ends.
                if (queue.empty()) return;
                Report next = std::move(queue.front());
                queue.pop_front();
                // Unlocked while the sink runs, so reporters can keep queueing.
                guard.unlock();
                if (sink) sink(next.percent, next.stage, next.detail);
                guard.lock();
            }
        });
}

std::int32_t VL_roundPercent(double value) {
    if (!std::isfinite(value)) return 0;
    // The clamp keeps the value within int32 range, where the cast is defined. 2.5 gives 3 and
    // -2.5 gives -3.
    return static_cast<std::int32_t>(std::round(std::clamp(value, -1e9, 1e9)));
}

std::int32_t VL_stepPercent(std::int32_t lo, std::int32_t hi, std::uint64_t done, std::uint64_t count) {
    // No steps counts as finished. Otherwise 1 of 8 in the band 10 to 30 is 10 + round(2.5) = 13,
    // and done beyond count stays at hi.
    if (count == 0) return hi;
    const double share = static_cast<double>(std::min(done, count)) / static_cast<double>(count);
    return lo + VL_roundPercent(static_cast<double>(hi - lo) * share);
}
