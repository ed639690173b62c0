#pragma once
// A cancel request that comes at a chosen question: no to the first n - 1
// questions and yes from the n-th on (a job's cancel stays yes once given),
// whichever threads ask. Counts every question.

#include <atomic>
#include <cstdint>
#include <functional>

class CountedCancel {
public:
    // 0: never cancels.
    explicit CountedCancel(std::int64_t from) : from_(from) {}
    CountedCancel(const CountedCancel&) = delete;
    CountedCancel& operator=(const CountedCancel&) = delete;

    std::function<bool()> predicate() {
        return [this] {
            const std::int64_t question = asked_.fetch_add(1) + 1;
            return from_ > 0 && question >= from_;
        };
    }
    std::int64_t questions() const { return asked_.load(); }

private:
    const std::int64_t from_;
    std::atomic<std::int64_t> asked_{0};
};
