/*
 * Tests the two parallel index loops, one plain and one that also reports how many indices are
 * done. They must run each index once at any thread limit, stay on the calling thread at a limit
 * of 0 or 1, and report progress from the caller in rising counts. When a body throws, the caller
 * receives that exception after the running bodies have ended, and the indices still waiting are
 * dropped.
 */
#include "landscape/index_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::landscape {
namespace {

TEST(IndexLoops, EveryIndexRunsOnceAtAnyThreadLimit) {
    for (const std::uint64_t limit : {0u, 1u, 3u, 8u, 64u}) {
        constexpr std::uint64_t kCount = 257;
        // Built at full length with zeroed counters, since atomics cannot be moved by a growing
        // vector. Atomic counters also make an index that two workers took show as 2.
        std::vector<std::atomic<int>> runs(kCount);
        parallelForIndices(kCount, limit, [&](std::uint64_t i) { runs[i].fetch_add(1); });
        std::vector<std::atomic<int>> progressRuns(kCount);
        std::vector<std::uint64_t> reported;
        parallelForIndicesWithProgress(
            kCount, limit, [&](std::uint64_t i) { progressRuns[i].fetch_add(1); },
            [&](std::uint64_t done) { reported.push_back(done); });
        for (std::uint64_t i = 0; i < kCount; ++i) {
            ASSERT_EQ(runs[i].load(), 1) << "limit " << limit << " index " << i;
            ASSERT_EQ(progressRuns[i].load(), 1) << "limit " << limit << " index " << i;
        }
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ(reported.back(), kCount);
        // Counts may skip values but must rise strictly, so a repeated or late report fails.
        for (std::size_t k = 1; k < reported.size(); ++k) EXPECT_LT(reported[k - 1], reported[k]);
    }
}

TEST(IndexLoops, LimitOfZeroOrOneRunsInOrderOnTheCaller) {
    const std::thread::id caller = std::this_thread::get_id();
    for (const std::uint64_t limit : {0u, 1u}) {
        std::vector<std::uint64_t> order;
        bool offCaller = false;
        // The flag and the list are plain objects without a lock, which works because both limits
        // must keep the bodies on this thread.
        parallelForIndices(10, limit, [&](std::uint64_t i) {
            offCaller = offCaller || std::this_thread::get_id() != caller;
            order.push_back(i);
        });
        EXPECT_FALSE(offCaller);
        EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }
}

TEST(IndexLoops, InlineProgressStepsAndEmptyRange) {
    std::vector<std::uint64_t> reported;
    parallelForIndicesWithProgress(45, 1, [](std::uint64_t) {}, [&](std::uint64_t done) { reported.push_back(done); });
    std::vector<std::uint64_t> expected;
    // 45 indices on the caller report at 2, 4 and so on up to 44, and then the odd remainder
    // brings a last report of 45.
    for (std::uint64_t k = 2; k <= 44; k += 2) expected.push_back(k);
    expected.push_back(45);
    EXPECT_EQ(reported, expected);

    reported.clear();
    int bodies = 0;
    // With no indices neither callback runs, so there is not even a report of zero.
    parallelForIndicesWithProgress(0, 8, [&](std::uint64_t) { ++bodies; },
                                   [&](std::uint64_t done) { reported.push_back(done); });
    EXPECT_EQ(bodies, 0);
    EXPECT_TRUE(reported.empty());
}

TEST(IndexLoops, ThreadedProgressIsReportedOnTheCallerOnly) {
    const std::thread::id caller = std::this_thread::get_id();
    bool offCaller = false;
    std::vector<std::uint64_t> reported;
    // Forty sleeps of 5 ms spread over four threads last about 50 ms, which gives the caller time
    // to report while work is still going on.
    parallelForIndicesWithProgress(
        40, 4, [](std::uint64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); },
        [&](std::uint64_t done) {
            offCaller = offCaller || std::this_thread::get_id() != caller;
            reported.push_back(done);
        });
    EXPECT_FALSE(offCaller);
    ASSERT_FALSE(reported.empty());
    EXPECT_GT(reported.front(), 0u);
    EXPECT_EQ(reported.back(), 40u);
}

TEST(IndexLoops, FirstExceptionReachesTheCallerAfterAllWorkersJoined) {
    for (const bool withProgress : {false, true}) {
        constexpr std::uint64_t kCount = 400;
        std::atomic<int> active{0};
        std::atomic<std::uint64_t> started{0};
        std::vector<std::uint64_t> reported;
        const auto body = [&](std::uint64_t i) {
            active.fetch_add(1);
            started.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Lowered before the throw, so the failing body does not count as still running and a
            // nonzero value in the handler means that another one is.
            active.fetch_sub(1);
            if (i == 3) throw std::runtime_error("body 3 failed");
        };
        try {
            if (withProgress) {
                parallelForIndicesWithProgress(kCount, 4, body, [&](std::uint64_t done) { reported.push_back(done); });
            } else {
                parallelForIndices(kCount, 4, body);
            }
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "body 3 failed");
            EXPECT_EQ(active.load(), 0) << "a body was still running after the loop returned";
        }
        // Index 3 fails within the first few milliseconds of work that would take four workers
        // about 200 ms, so a loop that stops handing out indices cannot reach 400.
        EXPECT_LT(started.load(), kCount) << "workers kept taking indices after the failure";
        // A failed run must not report the full count, which a caller could take for completion.
        for (const std::uint64_t done : reported) EXPECT_LT(done, kCount);
    }
}

}  // namespace
}  // namespace velmora::landscape
