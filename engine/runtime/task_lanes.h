#pragma once
// Work handed to a few lanes while the caller goes on, each result taken when the caller needs it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/parallel.h"

namespace velmora::runtime {

template <typename Result>
class TaskLanes;

// A result on its way from a lane. get() waits for it and rethrows what the
// work threw; work no lane has begun yet runs on the caller instead, so a
// wait never depends on a lane coming free. Taken once, and only while the
// lanes it came from run.
template <typename Result>
class LaneTask {
public:
    LaneTask() = default;
    bool valid() const noexcept { return state_ != nullptr; }
    Result get();
    // Waits as get() does and lets the result, or the failure, go.
    void discard() { finish(); }

private:
    friend class TaskLanes<Result>;
    struct State {
        enum class Phase { queued, running, done, dropped } phase = Phase::queued;
        std::function<Result()> work;
        std::optional<Result> result;
        std::exception_ptr failure;
    };
    LaneTask(TaskLanes<Result>* lanes, std::shared_ptr<State> state) : lanes_(lanes), state_(std::move(state)) {}
    std::shared_ptr<State> finish();

    TaskLanes<Result>* lanes_ = nullptr;
    std::shared_ptr<State> state_;
};

// The queue between the caller and the lanes of runWithTaskLanes.
template <typename Result>
class TaskLanes {
public:
    // Queues `work` for the next free lane, in the order started.
    LaneTask<Result> start(std::function<Result()> work) {
        auto state = std::make_shared<State>();
        state->work = std::move(work);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(state);
        }
        changed_.notify_all();
        return LaneTask<Result>(this, std::move(state));
    }

private:
    using State = typename LaneTask<Result>::State;
    using Phase = typename State::Phase;
    friend class LaneTask<Result>;
    template <typename R, typename Main>
    friend void runWithTaskLanes(std::uint64_t, const Main&);

    // Runs a task the caller (under `lock`) found queued, then marks it done.
    void run(State& state, std::unique_lock<std::mutex>& lock) {
        state.phase = Phase::running;
        lock.unlock();
        try {
            state.result.emplace(state.work());
        } catch (...) {
            state.failure = std::current_exception();
        }
        state.work = nullptr;
        lock.lock();
        state.phase = Phase::done;
        changed_.notify_all();
    }

    // A lane: takes queued tasks until the queue is closed, or until the
    // primitive's `stop` says the run is ending without the caller's work
    // (a lane that could not start), which is looked at between waits.
    void serve(const std::atomic<bool>& stop) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait_for(lock, std::chrono::milliseconds(20),
                              [&] { return closed_ || !queue_.empty() || stop.load(std::memory_order_acquire); });
            if (closed_ || stop.load(std::memory_order_acquire)) return;
            if (queue_.empty()) continue;
            const std::shared_ptr<State> state = std::move(queue_.front());
            queue_.pop_front();
            if (state->phase == Phase::queued) run(*state, lock);
        }
    }

    // Tasks not yet begun are dropped; the lanes finish what they run and end.
    void close() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            for (const std::shared_ptr<State>& state : queue_) {
                if (state->phase == Phase::queued) state->phase = Phase::dropped;
            }
            queue_.clear();
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<State>> queue_;
    bool closed_ = false;
};

template <typename Result>
std::shared_ptr<typename LaneTask<Result>::State> LaneTask<Result>::finish() {
    std::unique_lock<std::mutex> lock(lanes_->mutex_);
    if (state_->phase == State::Phase::queued) lanes_->run(*state_, lock);
    lanes_->changed_.wait(lock, [&] { return state_->phase == State::Phase::done; });
    return std::move(state_);
}

template <typename Result>
Result LaneTask<Result>::get() {
    const std::shared_ptr<State> state = finish();
    if (state->failure) std::rethrow_exception(state->failure);
    return std::move(*state->result);
}

// Runs main(lanes) on the calling thread while `count` worker threads (at
// least one) run the tasks it starts. When main returns or throws, tasks not
// yet begun are dropped and the lanes finish the ones under way; every thread
// is joined before main's exception reaches the caller. A task's own
// exception goes to its get().
template <typename Result, typename Main>
void runWithTaskLanes(std::uint64_t count, const Main& main) {
    TaskLanes<Result> lanes;
    runOnWorkerThreads(
        std::max<std::uint64_t>(count, 1) + 1,
        [&](std::uint64_t worker, const std::atomic<bool>& stop) {
            if (worker != 0) {
                lanes.serve(stop);
                return;
            }
            try {
                main(lanes);
            } catch (...) {
                lanes.close();
                throw;
            }
            lanes.close();
        },
        CallerRole::runsWorkerZero);
}

}  // namespace velmora::runtime
