/*
 * Drives runLanesInOrder with two callbacks: one works on an item in a given lane, the other takes
 * the results. With several lanes, items overlap on different threads, yet results reach the
 * calling thread in item order. The run ends early when the taking callback answers false or when
 * either callback throws. Where order matters, a Signal forces it, so the outcome does not hang on
 * scheduling luck.
 */
#include "runtime/ordered_lanes.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmora::runtime::runLanesInOrder;

// Carries the item number, so a test can tell which of several throws reached the caller.
struct ItemFailure {
    std::uint64_t item;
};

// A signal one item raises and others wait for, with a bound, so that a
// broken helper fails instead of hanging.
struct Signal {
    // A promise can be fulfilled once; a second raise() would throw, so a test must let exactly
    // one item raise it.
    std::promise<void> raised;
    // Built from the promise above, so the two members must stay in this order. Being shared, it
    // lets several items wait on one signal.
    std::shared_future<void> heard = raised.get_future().share();
    void raise() { raised.set_value(); }
    bool wait() const { return heard.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
};

TEST(RunLanesInOrder, LanesRunAheadOfASlowItemAndTheCallerTakesResultsInOrder) {
    // Item 0 finishes only after items 1 to 4 have: a helper that handed
    // results over as they complete, or ran the items in turn, fails here.
    constexpr std::uint64_t kLanes = 3;
    std::atomic<int> laterDone{0};
    Signal fourDone;
    // Number of items at work in each lane at this moment; more than one means the lane was
    // shared.
    std::array<std::atomic<int>, kLanes> inLane{};
    std::atomic<bool> laneShared{false};
    std::vector<std::uint64_t> taken;
    const auto caller = std::this_thread::get_id();
    bool onCaller = true;
    runLanesInOrder(
        12, kLanes,
        [&](std::uint64_t i, std::uint64_t lane) {
            // fetch_add returns the earlier value, so anything but 0 means another item was still
            // in this lane. at() also rejects a lane number of 3 or more.
            if (inLane.at(lane).fetch_add(1) != 0) laneShared = true;
            if (i == 0) {
                EXPECT_TRUE(fourDone.wait());
            }
            // Of items 1 to 4, the last to finish sees the earlier value 3 and alone raises the
            // signal.
            if (i >= 1 && i <= 4 && laterDone.fetch_add(1) == 3) fourDone.raise();
            inLane.at(lane).fetch_sub(1);
            return std::to_string(i * i);
        },
        [&](std::uint64_t i, std::string result) {
            // Plain variables are enough in this callback as long as it runs on the calling
            // thread, which is what this line checks.
            onCaller = onCaller && std::this_thread::get_id() == caller;
            EXPECT_EQ(result, std::to_string(i * i));
            taken.push_back(i);
            return true;
        });
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_TRUE(onCaller);
    EXPECT_FALSE(laneShared) << "two threads worked in one lane at once";
}

TEST(RunLanesInOrder, TheFirstFailureInItemOrderWinsAfterEverythingBeforeIt) {
    // Item 6 throws first in time; items 3 and 4 finish after it, 3 with a
    // result and 4 with a throw. The caller takes 0 to 3 and then hears 4.
    Signal sixThrew;
    std::vector<std::uint64_t> taken;
    try {
        runLanesInOrder(
            10, 3,
            [&](std::uint64_t i, std::uint64_t) {
                if (i == 3 || i == 4) {
                    // While 3 and 4 wait here they hold two of the three lanes; the third must get
                    // through 5 and reach 6. With only two lanes, 6 could not start and the wait
                    // would time out.
                    EXPECT_TRUE(sixThrew.wait());
                }
                if (i == 4) throw ItemFailure{4};
                if (i == 6) {
                    sixThrew.raise();
                    throw ItemFailure{6};
                }
                return i;
            },
            [&](std::uint64_t i, std::uint64_t result) {
                EXPECT_EQ(result, i);
                taken.push_back(i);
                return true;
            });
        ADD_FAILURE() << "no exception reached the caller";
    } catch (const ItemFailure& failure) {
        // Item 6 threw earlier, but its turn would come after 4, so its failure is dropped.
        EXPECT_EQ(failure.item, 4U);
    }
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(RunLanesInOrder, TheCallerEndsTheRunByAnswerOrByThrowing) {
    for (const bool throws : {false, true}) {
        std::atomic<int> running{0};
        std::vector<std::uint64_t> taken;
        // Starts at a value the counter cannot take, so a run that never got to the sampling would
        // show.
        int runningAtEnd = -1;
        try {
            runLanesInOrder(
                200, 4,
                [&](std::uint64_t i, std::uint64_t) {
                    running.fetch_add(1);
                    // Keeps items of other lanes in flight while item 3 is being taken.
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    running.fetch_sub(1);
                    return i;
                },
                [&](std::uint64_t i, std::uint64_t) {
                    taken.push_back(i);
                    if (i == 3 && throws) throw ItemFailure{i};
                    // True for 0, 1 and 2, false for 3. Item 3 has been recorded by then, so both
                    // ways of ending leave the same list.
                    return i < 3;
                });
            runningAtEnd = running.load();
            EXPECT_FALSE(throws);
        } catch (const ItemFailure& failure) {
            runningAtEnd = running.load();
            EXPECT_TRUE(throws);
            EXPECT_EQ(failure.item, 3U);
        }
        EXPECT_EQ(taken, (std::vector<std::uint64_t>{0, 1, 2, 3})) << "throws " << throws;
        EXPECT_EQ(runningAtEnd, 0) << "an item was still running when the run ended";
    }
}

TEST(RunLanesInOrder, OneLaneRunsEachItemThenHandsItOverOnTheCaller) {
    const auto caller = std::this_thread::get_id();
    std::string trace;
    runLanesInOrder(
        3, 1,
        [&](std::uint64_t i, std::uint64_t lane) {
            EXPECT_EQ(lane, 0U);
            EXPECT_EQ(std::this_thread::get_id(), caller);
            trace += "p" + std::to_string(i);
            return i;
        },
        [&](std::uint64_t i, std::uint64_t) {
            trace += "c" + std::to_string(i);
            return true;
        });
    // Strict alternation: with one lane, no item is worked on before the result of the previous
    // one has been taken.
    EXPECT_EQ(trace, "p0c0p1c1p2c2");
}

}  // namespace
