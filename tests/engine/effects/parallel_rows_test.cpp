/*
 * Pins how parallelRows divides rows among threads: the number of workers, the slice each one
 * gets, the cap a thread can set, and how a failure in a slice reaches the caller. The tests
 * record which ranges the body receives and on which threads, then compare them with ceiling
 * division of the rows by the worker count. Expected counts use the machine's own thread count
 * where parallelRows really runs, so results hold on different hardware; two tests skip when fewer
 * than three workers are available.
 */
#include "effects/parallel_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using velmora::effects::parallelRows;
using velmora::effects::parallelRowsSliceBegin;
using velmora::effects::parallelRowsWorkerCount;

// A type of its own lets the catch below take just what the body threw, and begin tells which
// slice it came from.
struct SliceFailure {
    std::uint64_t begin;
};

// The count is the smallest of the rows, the hardware threads, 32 and the pixels divided by 65,536
// rounded up, but at least 1. The last case has both counts at the 64-bit maximum, where rounding
// up by adding first would wrap.
TEST(ParallelRows, WorkerCountFollowsPixelsHardwareAndRows) {
    struct Case {
        std::uint64_t rows, pixels, hardware, workers;
    };
    const Case cases[] = {
        {100, 1000, 16, 1},          // a small plane stays on the caller
        {3, 10000000, 16, 3},        // never more workers than rows
        {1000, 65536, 8, 1},         // one worker per 65,536 pixels ...
        {1000, 65537, 8, 2},         // ... rounded up
        {1000, 1000000000, 64, 32},  // at most 32 threads
        {1000, 1000000000, 0, 1},    // a machine reporting no threads counts as one
        {1000, 0, 8, 1},
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 8, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parallelRowsWorkerCount(c.rows, c.pixels, c.hardware), c.workers)
            << "rows " << c.rows << " pixels " << c.pixels << " hardware " << c.hardware;
    }
    // Slice starts saturate at the row count instead of wrapping.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(parallelRowsSliceBegin(huge, huge / 2 + 1, 2), huge);
    EXPECT_EQ(parallelRowsSliceBegin(5, 2, 3), 5U);
}

// The pixel count alone would ask for many workers, so this shows that zero rows win and no empty
// range is passed to the body.
TEST(ParallelRows, NoRowsAnswersOneWorkerWithoutCallingTheBody) {
    int calls = 0;
    EXPECT_EQ(parallelRows(0, 1000000000, [&](std::uint64_t, std::uint64_t) { ++calls; }), 1U);
    EXPECT_EQ(calls, 0);
}

TEST(ParallelRows, CoversEveryRowOnceInCeilingSlicesWithSliceZeroOnTheCaller) {
    struct Case {
        std::uint64_t rows, pixels;
    };
    // 5 rows on 4 workers cut as 2, 2, 1 and an empty fourth slice.
    const Case cases[] = {{100, 1000}, {5, 4 * 65536}, {3, 10000000}, {1000, 7 * 65536 + 1}, {4000, 4000 * 4000}};
    const std::thread::id caller = std::this_thread::get_id();
    for (const Case& c : cases) {
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> slices;
        std::vector<std::thread::id> threads;
        std::vector<int> visits(static_cast<std::size_t>(c.rows), 0);
        const std::uint64_t workers = parallelRows(c.rows, c.pixels, [&](std::uint64_t begin, std::uint64_t end) {
            // The slices must not overlap, so each thread writes its own elements without the
            // lock. The lock guards the two shared vectors, and pushing to both under it keeps
            // slices[i] and threads[i] from the same call.
            for (std::uint64_t r = begin; r < end; ++r) ++visits[static_cast<std::size_t>(r)];
            const std::lock_guard<std::mutex> lock(mutex);
            slices.emplace_back(begin, end);
            threads.push_back(std::this_thread::get_id());
        });
        const std::uint64_t expectedWorkers =
            parallelRowsWorkerCount(c.rows, c.pixels, velmora::runtime::hardwareThreads());
        EXPECT_EQ(workers, expectedWorkers) << "rows " << c.rows;
        EXPECT_TRUE(std::all_of(visits.begin(), visits.end(), [](int v) { return v == 1; })) << "rows " << c.rows;

        // The returned count includes workers whose slice is empty: 5 rows on 4 workers give per =
        // 2 and starts 0, 2, 4 and 5, so the body runs three times although the answer is 4.
        const std::uint64_t per = (c.rows + workers - 1) / workers;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
        for (std::uint64_t k = 0; k < workers; ++k) {
            const std::uint64_t begin = std::min(k * per, c.rows);
            const std::uint64_t end = std::min(begin + per, c.rows);
            if (begin < end) expected.emplace_back(begin, end);
        }
        // Threads finish in any order, so a copy is sorted; sorting slices itself would break its
        // pairing with threads.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted = slices;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, expected) << "rows " << c.rows;
        for (std::size_t i = 0; i < slices.size(); ++i) {
            // Comparing two truths checks both ways: the slice at row 0 ran on the caller, and no
            // other slice did.
            EXPECT_EQ(threads[i] == caller, slices[i].first == 0) << "slice at row " << slices[i].first;
        }
    }
}

TEST(ParallelRows, WorkerCapHoldsForItsThreadWhileItLivesInnermostFirst) {
    using velmora::effects::RowWorkerCap;
    const std::uint64_t rows = 64;
    // One worker's worth of pixels per row asks for 64 workers, so only the hardware and the limit
    // of 32 decide the uncapped count. It must be at least 3 to differ from the cap of 2.
    const std::uint64_t pixels = rows * 65536;
    const std::uint64_t uncapped = parallelRowsWorkerCount(rows, pixels, velmora::runtime::hardwareThreads());
    if (uncapped < 3) GTEST_SKIP() << "needs three hardware threads";
    const auto run = [&] {
        std::vector<int> visits(rows, 0);
        const std::uint64_t workers = parallelRows(rows, pixels, [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t r = begin; r < end; ++r) ++visits[static_cast<std::size_t>(r)];
        });
        EXPECT_TRUE(std::all_of(visits.begin(), visits.end(), [](int v) { return v == 1; }));
        return workers;
    };
    {
        const RowWorkerCap two(2);
        EXPECT_EQ(run(), 2U);
        {
            const RowWorkerCap one(1);
            EXPECT_EQ(run(), 1U);
            // Another thread's passes keep their own (absent) cap.
            std::uint64_t elsewhere = 0;
            // Joining at once makes it safe to read elsewhere on the next line.
            std::thread([&] { elsewhere = run(); }).join();
            EXPECT_EQ(elsewhere, uncapped);
        }
        // The inner cap has gone out of scope, so the outer one counts again.
        EXPECT_EQ(run(), 2U);
        // A cap of 0 means no cap, and as the innermost it lifts the cap of 2 that is still alive.
        const RowWorkerCap none(0);
        EXPECT_EQ(run(), uncapped);
    }
    EXPECT_EQ(run(), uncapped);
}

TEST(ParallelRows, TwoFailingSlicesGiveTheCallerOneExceptionAfterEveryThreadEnded) {
    const std::uint64_t rows = 64;
    const std::uint64_t pixels = rows * 65536;
    const std::uint64_t workers = parallelRowsWorkerCount(rows, pixels, velmora::runtime::hardwareThreads());
    if (workers < 3) GTEST_SKIP() << "needs three hardware threads";
    // With 3 workers per is 22, so slices 1 and 2 start at rows 22 and 44.
    const std::uint64_t per = (rows + workers - 1) / workers;
    std::atomic<int> running{0};
    std::atomic<int> thrown{0};
    bool caught = false;
    try {
        parallelRows(rows, pixels, [&](std::uint64_t begin, std::uint64_t) {
            // The count goes up before the throw, which releases the slices waiting below.
            if (begin == per || begin == 2 * per) {  // slices 1 and 2 fail at once
                thrown.fetch_add(1);
                throw SliceFailure{begin};
            }
            // Every other slice that began stays busy past the first failure.
            running.fetch_add(1);
            // The deadline keeps the test from hanging if no slice ever fails.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (thrown.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            // The pause holds running above 0 for a while after the failure, so a parallelRows
            // that rethrew before joining its threads would be seen in the catch.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            running.fetch_sub(1);
        });
    } catch (const SliceFailure& failure) {
        caught = true;
        EXPECT_TRUE(failure.begin == per || failure.begin == 2 * per) << failure.begin;
        EXPECT_EQ(running.load(), 0) << "a slice was still running when the exception arrived";
    }
    EXPECT_TRUE(caught);
}

}  // namespace
