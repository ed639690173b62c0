/*
 * Tests the predicate a job polls to learn whether its cancel file asks it to stop, and the
 * progress and log texts a cancelled job leaves. Most predicate tests write a file in a temporary
 * folder, build a predicate on its path and call it. The timing test also passes in a hand-moved
 * clock, so the 100 ms between reads is checked without sleeping. The last test shares the
 * process-wide progress path, which it touches only under its lock.
 */
#include "jobs/cancel_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "jobs/progress_file.h"
#include "temp_dir.h"
#include "text/text_files.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A clock the test moves by hand.
struct ManualClock {
    // Held by shared pointer so that readers already handed out see every later advance.
    std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point{} + std::chrono::hours(1));
    VL_SteadyNow reader() const {
        // The lambda owns a copy of the pointer, so the time outlives this struct if the predicate
        // does.
        auto shared = now;
        return [shared] { return *shared; };
    }
    void advance(milliseconds step) const { *now += step; }
};

}  // namespace

// The word may stand anywhere in the file, but only in all lower or all upper case: "CANCELLED"
// matches through its first six letters, "Cancel" does not.
TEST(CancelRequest, ContentTable) {
    TempDir dir;
    const struct {
        const char* content;
        bool cancels;
    } cases[] = {
        {"cancel", true},
        {"CANCEL", true},
        {"please cancel the job now", true},
        {"CANCELLED", true},
        {"Cancel", false},
        {"", false},
        {"stop", false},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("cancel.txt");
        writeBytes(path, c.content);
        // Each case needs a fresh predicate, since a yes sticks and a no is kept for 100 ms.
        EXPECT_EQ(VL_makeCancelPredicate(path)(), c.cancels) << '"' << c.content << '"';
    }
}

TEST(CancelRequest, ReadsAtMostEveryHundredMillisecondsAndStaysCancelled) {
    TempDir dir;
    const std::string path = dir.file("cancel.txt");
    ManualClock clock;
    auto cancelled = VL_makeCancelPredicate(path, clock.reader());

    // This call makes the first read, so the 100 ms count from here.
    EXPECT_FALSE(cancelled()) << "missing file";
    writeBytes(path, "cancel");
    clock.advance(milliseconds(50));
    EXPECT_FALSE(cancelled()) << "within 100 ms the first read still answers";
    clock.advance(milliseconds(49));
    EXPECT_FALSE(cancelled()) << "99 ms after the read";
    // 50 + 49 + 2 = 101 ms since that read.
    clock.advance(milliseconds(2));
    EXPECT_TRUE(cancelled()) << "re-read after more than 100 ms";

    std::remove(path.c_str());
    clock.advance(milliseconds(500));
    EXPECT_TRUE(cancelled()) << "sticky after the file is deleted";
    writeBytes(path, "resume");
    clock.advance(milliseconds(500));
    EXPECT_TRUE(cancelled()) << "sticky whatever the file says later";
}

TEST(CancelRequest, EmptyPathNeverCancelsAndNeverReadsTheClock) {
    int clockReads = 0;
    auto cancelled = VL_makeCancelPredicate("", [&clockReads] {
        ++clockReads;
        return Clock::now();
    });
    // Taken after construction, so a clock read made while building the predicate would not count
    // against the asks.
    const int readsAtStart = clockReads;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(cancelled());
    EXPECT_EQ(clockReads, readsAtStart);
}

TEST(CancelRequest, ManyThreadsShareOneAnswer) {
    TempDir dir;
    const std::string path = dir.file("cancel.txt");
    writeBytes(path, "CANCEL");
    auto cancelled = VL_makeCancelPredicate(path);
    std::atomic<int> yes{0};
    std::vector<std::thread> threads;
    // Eight threads asking 100 times each give 800, so a single no lowers the sum.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                if (cancelled()) ++yes;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The first asker reads the file under the lock; every later ask sees the flag.
    EXPECT_EQ(yes.load(), 800);
}

TEST(CancelRequest, CancelledResultsWriteProgressThenLog) {
    TempDir dir;
    VLSkyBlendNativeJob job;
    job.progress = dir.file("progress.txt");
    job.resultLog = dir.file("result.txt");
    EXPECT_EQ(VL_writeSkyBlendCancelled(job), "Landscape Stacking native job cancelled.\nstatus=cancelled\n");
    EXPECT_EQ(fromTextMode(VL_readTextFile(job.resultLog)), VL_kSkyBlendCancelledLog);
    const std::string progress = fromTextMode(VL_readTextFile(job.progress));
    EXPECT_NE(progress.find("percent=100\nstage=Cancelled\ndetail=Landscape Stacking stopped safely. No new result "
                            "will be opened.\n"),
              std::string::npos)
        << progress;

    {
        // The inner scope releases the lock before the cancelled write below, which is expected to
        // clear this path itself.
        auto& global = VL_globalProgressPath();
        std::lock_guard<std::mutex> guard(global.lock);
        global.path = dir.file("stack-progress.txt");
    }
    const std::string log = VL_writeDuskpileCancelled(dir.file("stack-progress.txt"), dir.file("stack-result.txt"));
    EXPECT_EQ(log, "Duskpile native job cancelled.\nstatus=cancelled\n");
    EXPECT_EQ(fromTextMode(VL_readTextFile(dir.file("stack-result.txt"))), log);
    EXPECT_NE(fromTextMode(VL_readTextFile(dir.file("stack-progress.txt")))
                  .find("stage=Cancelled\ndetail=Stacking stopped safely. No new result will be opened.\n"),
              std::string::npos);
    auto& global = VL_globalProgressPath();
    std::lock_guard<std::mutex> guard(global.lock);
    EXPECT_TRUE(global.path.empty());
}
