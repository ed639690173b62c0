/*
 * Tests the parallel loops from the arithmetic up: slice and worker counts are checked as plain
 * functions against tables, and the running loops are then compared with what those functions
 * predict. Bodies report through atomics or under a mutex, and the results are read after the loop
 * has returned, when its threads have been joined. The failure tests count the bodies still
 * running when the exception arrives. Predictions that depend on the machine are computed from
 * hardwareThreads() instead of being written down.
 */
#include "runtime/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

using velmora::runtime::hardwareThreads;
using velmora::runtime::itemWorkerCount;
using velmora::runtime::parallelFor;
using velmora::runtime::parallelForRange;
using velmora::runtime::rangeSliceBegin;
using velmora::runtime::rangeSliceCount;
using velmora::runtime::runOnWorkerThreads;

// Used for overflow cases, and in the worker table as an item count too large to act as a cap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Not a std::exception, so a rethrow that sliced or wrapped it would not be caught as one.
struct BodyFailure {
    // Start of the slice, item or worker number, depending on the test; it tells which body threw.
    std::uint64_t where;
};

// Waits (bounded, so a broken loop fails instead of hanging) until `ready` holds.
template <typename Ready>
bool waitFor(const Ready& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before the deadline, so one that already holds returns at once.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// One counter per index, so a double or missing visit shows up as a count other than 1.
class VisitCounts {
public:
    // make_unique value-initializes the array, so the counters start at 0.
    explicit VisitCounts(std::uint64_t count) : counts_(std::make_unique<std::atomic<int>[]>(count)), count_(count) {}
    // Const because only the counters behind the pointer change. The index is not checked and must
    // be below the count given at construction.
    void visit(std::uint64_t i) const { counts_[i].fetch_add(1); }
    // Meaningful once the loop has returned; during the run an index not yet visited would read as
    // 0. A count of 0 gives true.
    bool eachExactlyOnce() const {
        for (std::uint64_t i = 0; i < count_; ++i) {
            if (counts_[i].load() != 1) return false;
        }
        return true;
    }

private:
    std::unique_ptr<std::atomic<int>[]> counts_;
    std::uint64_t count_;
};

// --- the range loop ----------------------------------------------------------

struct SliceCase {
    // The hardware count is an input here, so the expected slices do not depend on the machine
    // running the test.
    std::uint64_t count, grain, maxThreads, hardware, slices;
};

TEST(ParallelForRange, SliceCount) {
    // The result is the smallest of ceil(count / grain), the hardware and, unless it is 0, the
    // limit. For 10000000 samples with grain 262144 these are 39, 16 and 3, so 3 slices.
    const SliceCase cases[] = {
        {0, 32, 0, 8, 0},             // empty range: nothing to run
        {100, 32, 0, 8, 4},           // ceil(100 / 32) slices
        {20, 32, 0, 8, 1},            // below the grain: inline
        {262144, 262144, 8, 16, 1},   // exactly one grain: inline
        {262145, 262144, 8, 16, 2},   // one sample over: two slices
        {10, 16, 0, 16, 1},           // fewer rows than the grain
        {10000000, 262144, 3, 16, 3},  // the worker limit wins
        {1000, 1, 0, 4, 4},           // no limit: the hardware
        {1000, 1, 16, 4, 4},          // a limit above the hardware buys no threads
        {1000, 1, 0, 0, 1},           // a machine reporting no threads counts as one
        {5, 0, 0, 8, 5},              // grain 0 counts as 1 instead of dividing by zero
        {kMax, 1, 0, 8, 8},           // huge counts do not overflow the slice count
        {kMax, kMax, 0, 8, 1},
    };
    for (const SliceCase& c : cases) {
        EXPECT_EQ(rangeSliceCount(c.count, c.grain, c.maxThreads, c.hardware), c.slices)
            << "count " << c.count << " grain " << c.grain << " limit " << c.maxThreads << " hw " << c.hardware;
    }
}

TEST(ParallelForRange, SliceBoundaries) {
    struct BoundaryCase {
        std::uint64_t count, slices;
        std::vector<std::uint64_t> begins;  // slices + 1 entries, the last being count
    };
    // Slice s begins at floor(s * count / slices). For 7 items in 3 slices that is 0, 7 / 3 = 2,
    // 14 / 3 = 4 and 7, so the sizes are 2, 2 and 3.
    const BoundaryCase cases[] = {
        {100, 4, {0, 25, 50, 75, 100}},
        {262145, 2, {0, 131072, 262145}},
        {10000000, 3, {0, 3333333, 6666666, 10000000}},
        {7, 3, {0, 2, 4, 7}},
    };
    for (const BoundaryCase& c : cases) {
        // Runs up to and including the slice count, because the begin after the last slice serves
        // as its end.
        for (std::uint64_t s = 0; s <= c.slices; ++s) {
            EXPECT_EQ(rangeSliceBegin(c.count, c.slices, s), c.begins[s]) << "count " << c.count << " slice " << s;
        }
    }
    // Near the top of the range the product s * count would overflow; the
    // slices must still be consecutive, cover everything and differ by at most one.
    for (const std::uint64_t slices : {2ULL, 3ULL, 7ULL, 64ULL}) {
        // Dividing this count by 2, 3, 7 and 64 leaves 0, 1, 3 and 58, so both an even split and
        // uneven ones are covered.
        const std::uint64_t count = kMax - 5;
        const std::uint64_t base = count / slices;
        EXPECT_EQ(rangeSliceBegin(count, slices, 0), 0U);
        EXPECT_EQ(rangeSliceBegin(count, slices, slices), count);
        for (std::uint64_t s = 0; s < slices; ++s) {
            // The subtraction is unsigned: a begin that went backwards would wrap to a huge size
            // and fail the check below.
            const std::uint64_t size = rangeSliceBegin(count, slices, s + 1) - rangeSliceBegin(count, slices, s);
            EXPECT_TRUE(size == base || size == base + 1) << "slices " << slices << " slice " << s;
        }
    }
}

TEST(ParallelForRange, CoversEveryIndexOnceInTheSlicesOfTheRule) {
    struct RunCase {
        std::uint64_t count, grain, maxThreads;
    };
    // The mix holds ranges below their grain, a range one over it, and limits that may lie above
    // or below the hardware.
    const RunCase cases[] = {
        {1, 1, 0}, {2, 1, 2}, {20, 32, 0}, {100, 32, 0}, {100, 1, 3}, {1000, 7, 0}, {1000, 1, 64}, {262145, 262144, 8},
    };
    const std::thread::id caller = std::this_thread::get_id();
    for (const RunCase& c : cases) {
        VisitCounts visits(c.count);
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
        std::set<std::thread::id> threads;
        parallelForRange(
            c.count, c.grain,
            [&](std::uint64_t begin, std::uint64_t end) {
                // Visits stay outside the lock because the counters are atomic; only the two
                // containers below need the mutex.
                for (std::uint64_t i = begin; i < end; ++i) visits.visit(i);
                const std::lock_guard<std::mutex> lock(mutex);
                seen.emplace_back(begin, end);
                threads.insert(std::this_thread::get_id());
            },
            c.maxThreads);

        EXPECT_TRUE(visits.eachExactlyOnce()) << "count " << c.count;
        // Same inputs as the loop had, plus the real hardware count, so the prediction follows the
        // machine.
        const std::uint64_t slices = rangeSliceCount(c.count, c.grain, c.maxThreads, hardwareThreads());
        // Slices finish in any order, so they are sorted by begin before the comparison.
        std::sort(seen.begin(), seen.end());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
        for (std::uint64_t s = 0; s < std::max<std::uint64_t>(slices, 1); ++s) {
            const std::uint64_t n = std::max<std::uint64_t>(slices, 1);
            // With 100 items, grain 1 and a limit of 3, a machine with at least three threads
            // gives (0, 33), (33, 66) and (66, 100).
            expected.emplace_back(rangeSliceBegin(c.count, n, s), rangeSliceBegin(c.count, n, s + 1));
        }
        EXPECT_EQ(seen, expected) << "count " << c.count << " grain " << c.grain;
        // Decided by the predicted count and not by the case, since a machine with one hardware
        // thread runs each of these cases inline.
        if (slices < 2) {
            EXPECT_EQ(threads, std::set<std::thread::id>{caller}) << "a single slice runs inline";
        } else {
            EXPECT_EQ(threads.count(caller), 0U) << "the caller only waits";
        }
    }
}

TEST(ParallelForRange, EmptyRangeNeverCallsTheBody) {
    int calls = 0;
    // Not even an empty slice (0, 0) may be handed over, although eight threads are allowed.
    parallelForRange(0, 1, [&](std::uint64_t, std::uint64_t) { ++calls; }, 8);
    EXPECT_EQ(calls, 0);
}

TEST(ParallelForRange, FailingSliceReachesTheCallerAfterEveryThreadJoined) {
    const std::uint64_t count = 64;
    std::atomic<int> running{0};
    std::atomic<int> started{0};
    const auto body = [&](std::uint64_t begin, std::uint64_t) {
        running.fetch_add(1);
        started.fetch_add(1);
        // The first slice starts at 0 however many slices the machine gives, so exactly one body
        // throws.
        if (begin == 0) {
            // Must come before the throw, which skips the decrement at the end; otherwise the
            // counter could not return to 0.
            running.fetch_sub(1);
            throw BodyFailure{begin};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // still busy when slice 0 fails
        running.fetch_sub(1);
    };
    bool caught = false;
    try {
        parallelForRange(count, 1, body, 8);
    } catch (const BodyFailure& failure) {
        caught = true;
        EXPECT_EQ(failure.where, 0U);
        EXPECT_EQ(running.load(), 0) << "a slice was still running when the exception arrived";
    }
    EXPECT_TRUE(caught);
    const int startedAtCatch = started.load();
    // Longer than the 20 ms a slice sleeps, which gives a slice left behind time to start and be
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(started.load(), startedAtCatch) << "a slice started after the loop returned";
}

// --- the item loop -------------------------------------------------------------

TEST(ParallelFor, WorkerCount) {
    // The smaller of the item count and the thread count, with 0 threads taken as 1. No hardware
    // count goes in, so a caller asking for 4 threads gets 4 on a smaller machine too.
    EXPECT_EQ(itemWorkerCount(5, 0), 1U);
    EXPECT_EQ(itemWorkerCount(5, 1), 1U);
    EXPECT_EQ(itemWorkerCount(3, 8), 3U);
    EXPECT_EQ(itemWorkerCount(1000, 4), 4U);
    EXPECT_EQ(itemWorkerCount(0, 4), 0U);
}

TEST(ParallelFor, CoversEveryIndexOnce) {
    for (const std::uint64_t count : {1ULL, 2ULL, 3ULL, 11ULL, 1000ULL}) {
        // Together with the item counts this covers more threads than items, such as 32 for 1, and
        // many items for few threads, where workers compete for the next index.
        for (const std::uint64_t threads : {2ULL, 3ULL, 4ULL, 8ULL, 32ULL}) {
            VisitCounts visits(count);
            parallelFor(count, threads, [&](std::uint64_t i) { visits.visit(i); });
            EXPECT_TRUE(visits.eachExactlyOnce()) << "count " << count << " threads " << threads;
        }
    }
}

TEST(ParallelFor, OneWorkerRunsInOrderOnTheCaller) {
    for (const std::uint64_t threads : {0ULL, 1ULL}) {
        // Needs no lock because a single worker runs on the calling thread; the order check relies
        // on that too.
        std::vector<std::uint64_t> order;
        bool onCaller = true;
        const std::thread::id caller = std::this_thread::get_id();
        parallelFor(5, threads, [&](std::uint64_t i) {
            order.push_back(i);
            onCaller = onCaller && std::this_thread::get_id() == caller;
        });
        EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
        EXPECT_TRUE(onCaller);
    }
    int calls = 0;
    parallelFor(0, 8, [&](std::uint64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(ParallelFor, ThreeItemsOnEightThreadsRunOnThreeThreadsAtOnce) {
    // Each item waits for the other two, so this passes only if three distinct
    // workers hold one item each at the same time.
    std::atomic<int> arrived{0};
    // Atomic because several workers may write it.
    std::atomic<bool> allMet{true};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    parallelFor(3, 8, [&](std::uint64_t) {
        arrived.fetch_add(1);
        // The arrival count never goes down, so a worker that looks late still sees 3. If one
        // worker had to run two of the items, its first wait would time out.
        if (!waitFor([&] { return arrived.load() == 3; })) allMet = false;
        const std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
    });
    EXPECT_TRUE(allMet.load());
    // Eight threads were allowed, but min(3, 8) = 3 workers run, and the calling thread is not
    // among them.
    EXPECT_EQ(threads.size(), 3U);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0U);
}

TEST(ParallelFor, InlineFailureStopsAtTheFailingItem) {
    std::vector<std::uint64_t> ran;
    EXPECT_THROW(parallelFor(5, 1,
                             [&](std::uint64_t i) {
                                 // Throws before the item is recorded, and items 3 and 4 are not
                                 // reached, so the list ends at 1.
                                 if (i == 2) throw BodyFailure{i};
                                 ran.push_back(i);
                             }),
                 BodyFailure);
    EXPECT_EQ(ran, (std::vector<std::uint64_t>{0, 1}));
}

TEST(ParallelFor, WorkerFailureReachesTheCallerAfterEveryThreadJoined) {
    std::atomic<int> running{0};
    std::atomic<std::uint64_t> started{0};
    const auto body = [&](std::uint64_t i) {
        running.fetch_add(1);
        started.fetch_add(1);
        // Chosen by item, so the failure occurs once whichever worker picks it up.
        if (i == 3) {
            running.fetch_sub(1);
            throw std::runtime_error("item 3 failed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        running.fetch_sub(1);
    };
    bool caught = false;
    try {
        // Run to the end, this would take about half a second (1000 items of 2 ms on 4 workers),
        // so plenty of items remain when item 3 fails.
        parallelFor(1000, 4, body);
    } catch (const std::runtime_error& error) {
        caught = true;
        EXPECT_STREQ(error.what(), "item 3 failed");
        EXPECT_EQ(running.load(), 0) << "an item was still running when the exception arrived";
    }
    EXPECT_TRUE(caught);
    const std::uint64_t startedAtCatch = started.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The two readings are compared with each other and not with a fixed number, because how many
    // items start before the failure depends on timing.
    EXPECT_EQ(started.load(), startedAtCatch) << "an item started after the loop returned";
}

// --- the shared primitive ----------------------------------------------------

TEST(RunOnWorkerThreads, FailureRaisesStopForTheOthersAndTheFirstOneWins) {
    // Once all four run, worker 0 fails; the others keep going until they see
    // the stop request and then fail too. Only the first failure may reach the caller.
    std::atomic<int> started{0};
    std::atomic<int> sawStop{0};
    try {
        runOnWorkerThreads(4, [&](std::uint64_t worker, const std::atomic<bool>& stop) {
            started.fetch_add(1);
            if (worker == 0) {
                // Without this wait the stop request could be raised before the other workers had
                // started.
                waitFor([&] { return started.load() == 4; });
                throw BodyFailure{0};
            }
            // The others throw only after this wait, normally once stop is set. This puts worker
            // 0's failure first and makes the expected winner certain.
            if (waitFor([&] { return stop.load(); })) sawStop.fetch_add(1);
            throw BodyFailure{worker};
        });
        ADD_FAILURE() << "no exception reached the caller";
    } catch (const BodyFailure& failure) {
        EXPECT_EQ(failure.where, 0U);
    }
    // Workers 1 to 3 each saw the request before throwing; worker 0 does not count itself.
    EXPECT_EQ(sawStop.load(), 3);
}

TEST(RunOnWorkerThreads, RunsEachWorkerOnceOffTheCaller) {
    std::mutex mutex;
    std::vector<std::uint64_t> workers;
    std::set<std::thread::id> threads;
    runOnWorkerThreads(5, [&](std::uint64_t worker, const std::atomic<bool>& stop) {
        // No worker fails here, so the stop request must stay down.
        EXPECT_FALSE(stop.load());
        const std::lock_guard<std::mutex> lock(mutex);
        workers.push_back(worker);
        threads.insert(std::this_thread::get_id());
    });
    std::sort(workers.begin(), workers.end());
    // Equality after sorting rules out a missing, repeated or out-of-range worker number in one
    // step.
    EXPECT_EQ(workers, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0U);
}

TEST(RunOnWorkerThreads, CallerRunsWorkerZeroAfterStartingTheOthers) {
    // Worker 0 waits until every other worker runs: it can only finish if the
    // others were started before the caller began it.
    std::atomic<int> started{0};
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::thread::id>> seen;
    bool allMet = false;
    runOnWorkerThreads(
        4,
        [&](std::uint64_t worker, const std::atomic<bool>&) {
            started.fetch_add(1);
            // A plain bool is enough: worker 0 alone writes it, and it is read after the call has
            // returned.
            if (worker == 0) allMet = waitFor([&] { return started.load() == 4; });
            const std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(worker, std::this_thread::get_id());
        },
        velmora::runtime::CallerRole::runsWorkerZero);
    EXPECT_TRUE(allMet);
    ASSERT_EQ(seen.size(), 4U);
    for (const auto& [worker, thread] : seen) {
        // Checks both directions: worker 0 ran on the calling thread, and no other worker did.
        EXPECT_EQ(thread == std::this_thread::get_id(), worker == 0) << "worker " << worker;
    }
}

TEST(RunOnWorkerThreads, CallerFailureInWorkerZeroStopsAndJoinsTheOthers) {
    std::atomic<int> running{0};
    std::atomic<int> sawStop{0};
    try {
        runOnWorkerThreads(
            3,
            [&](std::uint64_t worker, const std::atomic<bool>& stop) {
                if (worker == 0) {
                    // Makes sure both others are running before the failure, so the join has
                    // something to wait for.
                    waitFor([&] { return running.load() == 2; });
                    throw BodyFailure{0};
                }
                running.fetch_add(1);
                // Counts the workers released by the stop request and not by the 30 second bound.
                if (waitFor([&] { return stop.load(); })) sawStop.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // still busy when the caller fails
                running.fetch_sub(1);
            },
            velmora::runtime::CallerRole::runsWorkerZero);
        ADD_FAILURE() << "no exception reached the caller";
    } catch (const BodyFailure& failure) {
        EXPECT_EQ(failure.where, 0U);
        // The exception starts on the calling thread itself, so the helper has to hold it back
        // until the other two have been joined; they use locals of this test by reference.
        EXPECT_EQ(running.load(), 0) << "a worker was still running when the exception arrived";
    }
    EXPECT_EQ(sawStop.load(), 2);
}

}  // namespace

// --- the worker rule ---------------------------------------------------------

namespace {

namespace rt = velmora::runtime;

TEST(WorkerRule, CeilDivNeverOverflows) {
    // {n, d, ceil(n / d)}; (kMax + 2 - 1) / 2 would wrap to 0.
    const std::uint64_t cases[][3] = {{0, 7, 0}, {7, 7, 1}, {8, 7, 2}, {kMax, 1, kMax}, {kMax, 2, kMax / 2 + 1}};
    for (const auto& c : cases) EXPECT_EQ(rt::ceilDiv(c[0], c[1]), c[2]) << c[0] << " / " << c[1];
}

TEST(WorkerRule, WorkerCountFollowsEachPartOfThePolicy) {
    struct Case {
        const char* name;
        rt::SlicePolicy policy;
        std::uint64_t work, hardware, items, workers;
    };
    // The work is first turned into units: 21 at 10 per worker gives 3, or 2 for 29 when only
    // whole units count. The caps then lower the number and at least one worker remains, except
    // that 0 items give 0 workers. Fields left out of a policy keep their defaults.
    const Case cases[] = {
        {"a started unit earns a worker", {.unitsPerWorker = 10}, 21, 8, kMax, 3},
        {"only whole units count", {.unitsPerWorker = 10, .wholeUnitsOnly = true}, 29, 8, kMax, 2},
        {"less than a whole unit still gets one worker", {.unitsPerWorker = 10, .wholeUnitsOnly = true}, 9, 8, kMax, 1},
        {"no work still gets one worker", {.unitsPerWorker = 10}, 0, 8, kMax, 1},
        {"a units of 0 counts as 1", {.unitsPerWorker = 0}, 5, 8, kMax, 5},
        {"the hardware caps", {}, 100, 8, kMax, 8},
        {"a hardware count of 0 counts as 1", {}, 100, 0, kMax, 1},
        {"the loop's cap below the hardware", {.maxWorkers = 3}, 100, 8, kMax, 3},
        {"the hardware below the loop's cap", {.maxWorkers = 32}, 100, 8, kMax, 8},
        {"a cap without the hardware", {.maxWorkers = 32, .hardwareBound = false}, 100, 8, kMax, 32},
        {"the items cap", {}, 100, 8, 5, 5},
        {"no items, no workers", {}, 100, 8, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(rt::workerCount(c.policy, c.work, c.hardware, c.items), c.workers) << c.name;
}

TEST(WorkerRule, ChunkSlicesStopAtTheEndWithoutOverflow) {
    EXPECT_EQ(rt::chunkSliceBegin(10, 4, 2), 8U);
    // Slice 3 would begin at 3 * 4 = 12 and is cut back to the count of 10.
    EXPECT_EQ(rt::chunkSliceBegin(10, 4, 3), 10U);
    // Twice kMax / 2 + 1 is 2^64, which wraps to 0 in 64 bits; the begin must still come out as
    // the end of the range.
    EXPECT_EQ(rt::chunkSliceBegin(kMax, kMax / 2 + 1, 2), kMax);
}

// Both shapes cover [0, count) once in disjoint slices, whatever the workers;
// the chunked shape never hands a body an empty slice.
TEST(WorkerRule, ParallelSlicesCoverTheRangeOnceInBothShapes) {
    // One policy lets the caller work as worker 0, the other leaves it waiting and caps the
    // workers at 3. One unit per worker makes even short ranges split where the hardware allows.
    const rt::SlicePolicy policies[] = {{.unitsPerWorker = 1, .caller = rt::CallerRole::runsWorkerZero},
                                        {.unitsPerWorker = 1, .maxWorkers = 3}};
    for (const rt::SlicePolicy& policy : policies) {
        for (rt::SliceShape shape : {rt::SliceShape::even, rt::SliceShape::chunked}) {
            for (std::uint64_t count : {1U, 2U, 7U, 10U, 1000U}) {
                VisitCounts counts(count);
                // Set from worker threads, hence atomic. The check applies to both shapes: with no
                // more workers than items, an even split leaves no slice empty.
                std::atomic<bool> emptySlice{false};
                const std::uint64_t workers =
                    rt::parallelSlices(policy, shape, count, count, [&](std::uint64_t begin, std::uint64_t end) {
                        if (begin >= end) emptySlice = true;
                        for (std::uint64_t i = begin; i < end; ++i) {
                            counts.visit(i);
                        }
                    });
                EXPECT_TRUE(counts.eachExactlyOnce()) << count;
                EXPECT_FALSE(emptySlice.load()) << count;
                // The count doubles as work and as items, so a range of 2 gets at most 2 workers.
                EXPECT_EQ(workers, rt::workerCount(policy, count, hardwareThreads(), count)) << count;
            }
        }
    }
    // An empty range returns 1 without calling the body, whereas workerCount with 0 items gives 0.
    EXPECT_EQ(rt::parallelSlices({}, rt::SliceShape::even, 0, 100, [](std::uint64_t, std::uint64_t) { FAIL(); }), 1U);
}

TEST(WorkerRule, ElapsedMillisecondsCountFromTheStart) {
    const auto start = rt::SteadyClock::now();
    // A computed time point replaces a real wait, so the elapsed time is exact.
    const auto later = start + std::chrono::microseconds(2500);
    EXPECT_DOUBLE_EQ(rt::elapsedMs(start, later), 2.5);
    // The whole-number form drops the fraction: 2500 microseconds are 2.5 ms and count as 2.
    EXPECT_EQ(rt::elapsedWholeMs(start, later), 2);
}

}  // namespace
