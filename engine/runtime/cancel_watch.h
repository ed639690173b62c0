#pragma once
// A cancellation token over a caller's cancel question: engines that test a
// token at their checkpoints (the star detector) can then be stopped by a run
// that only has a function to ask.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/cancellation.h"

namespace velmora::runtime {

// While it lives, a thread of its own asks `cancel` every `period` and fires
// the token once it answers yes (and then stops asking). An empty question
// starts no thread and the token never fires. The question must outlive the
// watch and tolerate being asked from its thread.
class CancelWatch {
public:
    explicit CancelWatch(const std::function<bool()>& cancel,
                         std::chrono::milliseconds period = std::chrono::milliseconds(20)) {
        token_.cancelFlag = &fired_;
        if (!cancel) return;
        // Asked once before the work starts, so that a cancel already given
        // stops it at its first checkpoint rather than racing the watcher.
        if (cancel()) {
            fired_.store(true, std::memory_order_relaxed);
            return;
        }
        watcher_ = std::thread([this, &cancel, period] {
            std::unique_lock<std::mutex> lock(lock_);
            while (!done_) {
                lock.unlock();
                const bool yes = cancel();
                lock.lock();
                if (yes) {
                    fired_.store(true, std::memory_order_relaxed);
                    return;
                }
                wake_.wait_for(lock, period, [this] { return done_; });
            }
        });
    }

    ~CancelWatch() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        wake_.notify_all();
        if (watcher_.joinable()) watcher_.join();
    }

    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

    const CancellationToken& token() const { return token_; }
    bool fired() const { return fired_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> fired_{false};
    CancellationToken token_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace velmora::runtime
