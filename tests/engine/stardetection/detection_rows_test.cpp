/*
 * Checks how detection work is divided among threads: how many workers a row count earns, how a
 * scoped cap lowers that number on the current thread, and how parallelDetectionRows hands each
 * worker one contiguous band. Expected values are derived from hardwareThreads() or WorkerCount,
 * so the tests adapt to the machine they run on.
 */
#include "stardetection/detection_rows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/parallel.h"

namespace {

using velmora::runtime::hardwareThreads;
using velmora::stardetection::CurrentWorkerCap;
using velmora::stardetection::parallelDetectionRows;
using velmora::stardetection::WorkerCapScope;
using velmora::stardetection::WorkerCount;

TEST(WorkerCount, RowsPerWorkerAndCaps) {
    const std::uint64_t hw = hardwareThreads();
    struct Case {
        std::uint64_t cap, rows, minimum, expected;
    };
    // The count is rows / minimum rounded down, at least 1, then limited by the machine and by the
    // cap, where cap 0 means no cap. For example, 95 / 96 gives 0 and is raised to 1, while 192 /
    // 96 gives 2.
    const Case cases[] = {
        {0, 0, 96, 1},
        {0, 95, 96, 1},
        {0, 192, 96, std::min<std::uint64_t>(2, hw)},
        {0, 100000, 96, hw},
        {0, 5, 0, std::min<std::uint64_t>(5, hw)},  // minimum 0 counts as 1
        {1, 100000, 96, 1},
        {2, 100000, 96, std::min<std::uint64_t>(2, hw)},
        {1000, 100000, 96, hw},  // a cap above the machine does not raise the count
    };
    for (const Case& c : cases) {
        // The scope has to be a named object: a temporary would end at the semicolon and lift the
        // cap before WorkerCount runs.
        const WorkerCapScope scope(c.cap);
        EXPECT_EQ(WorkerCount(c.rows, c.minimum), c.expected) << c.cap << " " << c.rows << " " << c.minimum;
    }
}

TEST(WorkerCapScope, IsPerThreadAndRestored) {
    EXPECT_EQ(CurrentWorkerCap(), 0U);
    {
        const WorkerCapScope outer(3);
        {
            const WorkerCapScope inner(5);
            EXPECT_EQ(CurrentWorkerCap(), 5U);
            // 99 is none of the caps in play, so the check below also fails if the thread never
            // writes to it.
            std::uint64_t seen = 99;
            std::thread([&] { seen = CurrentWorkerCap(); }).join();
            EXPECT_EQ(seen, 0U);
        }
        EXPECT_EQ(CurrentWorkerCap(), 3U);
    }
    EXPECT_EQ(CurrentWorkerCap(), 0U);
}

TEST(ParallelDetectionRows, BandsCoverEveryRowOnceInTheirOwnSlices) {
    for (const std::uint64_t rows : {std::uint64_t{1}, std::uint64_t{71}, std::uint64_t{1000}, std::uint64_t{1021}}) {
        const std::uint64_t expected = WorkerCount(rows, 10);
        auto visits = std::make_unique<std::atomic<int>[]>(rows);
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> bands(expected);
        // Band i runs from rows * i / n to rows * (i + 1) / n, rounded down. With 1021 rows and 4
        // bands the limits are 0, 255, 510, 765 and 1021, so the last band takes the extra row.
        const std::uint64_t used =
            parallelDetectionRows(rows, 10, [&](std::uint64_t b, std::uint64_t e, std::uint64_t band) {
                for (std::uint64_t r = b; r < e; ++r) visits[r].fetch_add(1);
                const std::lock_guard lock(mutex);
                bands.at(band) = {b, e};
            });
        EXPECT_EQ(used, expected);
        for (std::uint64_t r = 0; r < rows; ++r) ASSERT_EQ(visits[r].load(), 1) << rows << " row " << r;
        for (std::uint64_t i = 0; i < expected; ++i) {
            EXPECT_EQ(bands[i].first, rows * i / expected);
            EXPECT_EQ(bands[i].second, rows * (i + 1) / expected);
        }
    }
}

TEST(ParallelDetectionRows, RethrowsAWorkersExceptionAfterTheJoin) {
    // With a single thread there would be only band 0, and nothing would throw.
    if (hardwareThreads() < 2) GTEST_SKIP() << "needs two hardware threads";
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
    try {
        parallelDetectionRows(400, 100, [&](std::uint64_t, std::uint64_t, std::uint64_t band) {
            entered.fetch_add(1);
            if (band == 1) throw std::runtime_error("band 1");
            // The pause keeps the other bands busy while band 1 throws, so returning before the
            // join would leave finished short. The final comparison uses entered because the
            // number of bands depends on the machine.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            finished.fetch_add(1);
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "band 1");
        // No band is still running when the caller sees the error.
        EXPECT_EQ(finished.load(), entered.load() - 1);
    }
}

}  // namespace
