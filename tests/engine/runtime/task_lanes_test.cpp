#include "runtime/task_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using velmora::runtime::LaneTask;
using velmora::runtime::runWithTaskLanes;
using velmora::runtime::TaskLanes;

// A signal one side raises and the other waits for, with a bound, so that a
// broken helper fails instead of hanging.
struct Signal {
    std::promise<void> raised;
    std::shared_future<void> heard = raised.get_future().share();
    void raise() { raised.set_value(); }
    bool wait() const { return heard.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
};

struct Ran {
    int value = 0;
    std::thread::id on;
};

TEST(RunWithTaskLanes, StartedTasksRunOnTheLanesAtOnceAndEachResultReachesItsTask) {
    // Each task waits until all three run: lanes that took them in turn fail here.
    constexpr int kTasks = 3;
    std::atomic<int> running{0};
    Signal allRunning;
    const auto caller = std::this_thread::get_id();
    runWithTaskLanes<Ran>(kTasks, [&](TaskLanes<Ran>& lanes) {
        std::vector<LaneTask<Ran>> tasks;
        for (int i = 0; i < kTasks; ++i) {
            tasks.push_back(lanes.start([&, i] {
                if (running.fetch_add(1) + 1 == kTasks) allRunning.raise();
                EXPECT_TRUE(allRunning.wait());
                return Ran{i * i, std::this_thread::get_id()};
            }));
        }
        ASSERT_TRUE(allRunning.wait());
        for (int i = kTasks - 1; i >= 0; --i) {
            const Ran ran = tasks[static_cast<std::size_t>(i)].get();
            EXPECT_EQ(ran.value, i * i);
            EXPECT_NE(ran.on, caller);
            EXPECT_FALSE(tasks[static_cast<std::size_t>(i)].valid());
        }
    });
}

TEST(RunWithTaskLanes, ATaskNoLaneHasBegunRunsOnTheCallerWhenItIsNeeded) {
    // The one lane is held by the first task until the caller has the second.
    Signal begun;
    Signal release;
    const auto caller = std::this_thread::get_id();
    runWithTaskLanes<Ran>(1, [&](TaskLanes<Ran>& lanes) {
        LaneTask<Ran> first = lanes.start([&] {
            begun.raise();
            EXPECT_TRUE(release.wait());
            return Ran{1, std::this_thread::get_id()};
        });
        ASSERT_TRUE(begun.wait());
        LaneTask<Ran> second = lanes.start([] { return Ran{2, std::this_thread::get_id()}; });
        const Ran two = second.get();
        release.raise();
        const Ran one = first.get();
        EXPECT_EQ(two.value, 2);
        EXPECT_EQ(two.on, caller);
        EXPECT_EQ(one.value, 1);
        EXPECT_NE(one.on, caller);
    });
}

struct TaskFailure {};
struct MainFailure {};

TEST(RunWithTaskLanes, FailuresReachTheirOwnTakerAndNoTaskOutlivesTheCall) {
    // A task's exception goes to its get() alone, and discard() lets it go.
    runWithTaskLanes<int>(2, [&](TaskLanes<int>& lanes) {
        LaneTask<int> failing = lanes.start([]() -> int { throw TaskFailure{}; });
        LaneTask<int> discarded = lanes.start([]() -> int { throw TaskFailure{}; });
        LaneTask<int> sound = lanes.start([] { return 7; });
        EXPECT_THROW(failing.get(), TaskFailure);
        discarded.discard();
        EXPECT_EQ(sound.get(), 7);
    });

    // The caller's exception comes out once the task under way has finished.
    std::atomic<bool> finished{false};
    Signal begun;
    Signal thrown;
    EXPECT_THROW(runWithTaskLanes<int>(1,
                                       [&](TaskLanes<int>& lanes) {
                                           lanes.start([&] {
                                               begun.raise();
                                               EXPECT_TRUE(thrown.wait());
                                               std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                               finished = true;
                                               return 0;
                                           });
                                           EXPECT_TRUE(begun.wait());
                                           thrown.raise();
                                           throw MainFailure{};
                                       }),
                 MainFailure);
    EXPECT_TRUE(finished.load());
}

}  // namespace
