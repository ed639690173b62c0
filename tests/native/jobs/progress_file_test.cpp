/*
 * Checks the progress file that a running job rewrites for its host to poll, and the text file
 * helpers beneath it. Most tests write through VL_writeProgressFile, read the file back and
 * compare all its bytes with progressText, so percent, stage, detail and line endings are checked
 * together. Others fill a small volume, plant a link, hold the file open or run eight writers at
 * once, to show that a reader sees a complete old or new file. The global progress path is shared
 * by the whole process, so its test sets it under its lock and clears it afterwards.
 */
#include "jobs/progress_file.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "small_volume.h"
#include "temp_dir.h"
#include "text/kept_writes.h"
#include "text/text_files.h"

namespace {

// Builds the exact bytes expected on disk; textModeBytes puts the line feeds into the platform's
// stored form.
std::string progressText(int percent, const std::string& stage, const std::string& detail) {
    return textModeBytes("percent=" + std::to_string(percent) + "\nstage=" + stage + "\ndetail=" + detail +
                         "\nwriter=module landscape-progress-monotonic-v2\n");
}

// The percent of a complete progress file written by the concurrency test's
// writers, or -1 when the text is anything else.
int completePercent(const std::string& stored) {
    // Back from the platform's text form; a line feed stored any other way is a fault.
    std::string text;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // Drops a carriage return just when a line feed follows it. Encoding the result again and
        // comparing it with the stored bytes then exposes line ends of the wrong or a mixed form.
        if (stored.compare(i, 2, "\r\n") != 0) text.push_back(stored[i]);
    }
    if (textModeBytes(text) != stored) return -1;
    const std::string writer = "\nwriter=module landscape-progress-monotonic-v2\n";
    // The size test must come before the subtraction, which would wrap round for a text shorter
    // than the writer line.
    if (text.rfind("percent=", 0) != 0 || text.size() < writer.size() ||
        text.compare(text.size() - writer.size(), writer.size(), writer) != 0) {
        return -1;
    }
    const auto stage = text.find("\nstage=stage ");
    const auto detail = text.find("\ndetail=detail ");
    // The detail marker is 15 characters long, so adding 16 demands at least one character of
    // detail before the writer line. A file cut off inside the detail fails here or at the writer
    // check.
    if (stage == std::string::npos || detail == std::string::npos || detail + 16 > text.size() - writer.size()) {
        return -1;
    }
    // 8 is the length of "percent=", so the digits run from there up to the stage line.
    const std::string digits = text.substr(8, stage - 8);
    // std::stoi would throw on an empty text and accept trailing characters, so both are ruled out
    // first.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(digits);
}

// One call and the percent it should leave behind, which differs from the one passed when the
// value is clamped or held back.
struct Write {
    int percent;
    const char* stage;
    int expected;  // percent in the file afterwards
};

struct ProgressCase {
    const char* name;
    std::vector<Write> writes;
};

}  // namespace

TEST(ProgressFile, KeepsPercentMonotonicExceptForAFreshStart) {
    // A lower percent is normally replaced by the last one. The exception is a fresh start: the
    // last value is at least 90, the new one at most 10, and the stage is not exactly "Completed"
    // or "Failed". So 95 then 5 gives 5, but a following 3 stays at 5, because the last value is
    // then 5 and no longer high. With 90, 10, 100, 0 both drops are accepted, as the two bounds
    // are inclusive.
    const std::vector<ProgressCase> cases = {
        {"clamped high", {{150, "Run", 100}}},
        {"clamped low", {{-5, "Run", 0}}},
        {"never goes back", {{40, "Run", 40}, {30, "Run", 40}, {41, "Run", 41}}},
        {"low after high starts over", {{95, "Run", 95}, {5, "Restart", 5}, {3, "Run", 5}}},
        {"completed does not start over", {{95, "Run", 95}, {5, "Completed", 95}}},
        {"failed does not start over", {{95, "Run", 95}, {5, "Failed", 95}}},
        {"eleven is not low", {{95, "Run", 95}, {11, "Run", 95}}},
        {"eighty-nine is not high", {{89, "Run", 89}, {5, "Run", 89}}},
        {"bounds of the fresh start", {{90, "Run", 90}, {10, "Run", 10}, {100, "Run", 100}, {0, "Run", 0}}},
        {"stage that only starts with Completed", {{95, "Run", 95}, {5, "Completed.", 5}}},
    };
    TempDir dir;
    int index = 0;
    for (const auto& c : cases) {
        // The last percent is tracked per path, so each case needs its own file to begin without a
        // history.
        const std::string path = dir.file("progress-" + std::to_string(index++) + ".txt");
        for (const auto& w : c.writes) {
            VL_writeProgressFile(path, w.percent, w.stage, "detail text");
            // Stage and detail follow the latest call even when the percent is held at an earlier
            // value.
            EXPECT_EQ(VL_readTextFile(path), progressText(w.expected, w.stage, "detail text"))
                << c.name << " after writing " << w.percent;
        }
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << c.name;
    }
}

TEST(ProgressFile, PathsAreIndependentAndEmptyPathWritesNothing) {
    TempDir dir;
    const std::string a = dir.file("a.txt");
    const std::string b = dir.file("b.txt");
    VL_writeProgressFile(a, 60, "A", "");
    VL_writeProgressFile(b, 20, "B", "");
    // The write to b in between must not disturb what is remembered for a, so 30 is still held at
    // 60.
    VL_writeProgressFile(a, 30, "A", "");
    EXPECT_EQ(VL_readTextFile(a), progressText(60, "A", ""));
    EXPECT_EQ(VL_readTextFile(b), progressText(20, "B", ""));

    VL_writeProgressFile("", 50, "none", "none");
    // An empty path plus the scratch suffix would be a file called ".tmp" in the working
    // directory.
    EXPECT_FALSE(std::filesystem::exists(".tmp"));
}

TEST(ProgressFile, AFailedWriteKeepsThePreviousFile) {
    SmallVolume volume(64 * 1024);
    // A volume that cannot be set up gives its reason here, and the test is skipped instead of
    // failing.
    if (!volume.why().empty()) GTEST_SKIP() << volume.why();
    const std::string path = volume.file("progress.txt");
    VL_writeProgressFile(path, 20, "Before", "kept");
    // Every write now fails as on a full disk.
    ASSERT_GT(volume.fill("filler"), 0u);
    // The long detail makes the new text far larger than the few bytes a filled volume might still
    // have to spare.
    VL_writeProgressFile(path, 50, "After", std::string(8192, 'x'));
    EXPECT_EQ(VL_readTextFile(path), progressText(20, "Before", "kept"));
    // A half-written scratch file would go on using up space on a disk that is already full, so
    // nothing but the two known files may remain.
    for (const auto& entry : std::filesystem::directory_iterator(volume.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "progress.txt" || name == "filler") << name << " stayed behind";
    }
}

// A disk that fills while a job ends and empties a few seconds later: the
// job's last progress and its log are kept and land once there is space
// again, the latest of each file winning over the writes it replaced.
TEST(ProgressFile, TheLastWritesTheFullDiskRefusedLandOnceSpaceIsBack) {
    SmallVolume volume(64 * 1024);
    if (!volume.why().empty()) GTEST_SKIP() << volume.why();
    const std::string progress = volume.file("progress.txt");
    const std::string log = volume.file("result.log");
    VL_writeProgressFile(progress, 54, "Blending", "halfway");
    VL_writeTextFileIfPathSet(log, "status = running\n");
    ASSERT_GT(volume.fill("filler"), 0u);
    VL_writeProgressFile(progress, 60, "Blending", std::string(8192, 'x'));
    // Replaces the refused write at 60: for each path just the newest text is kept, so the long
    // "Blending" detail must not turn up later.
    VL_writeProgressFile(progress, 100, "Failed", "Zav Overe failed: the disk is full.");
    VL_writeTextFileIfPathSet(log, "status = failed\n" + std::string(8192, 'y'));
    EXPECT_EQ(VL_readTextFile(progress), progressText(54, "Blending", "halfway"));
    EXPECT_EQ(VL_readTextFile(log), textModeBytes("status = running\n"));
    // One write waits for the progress file and one for the log; the count is for the process and
    // not for this volume, hence a lower bound.
    EXPECT_GE(VL_keptWriteCount(), 2u);

    // From here on the test makes no further write call, so the kept texts have to land without a
    // new one to prompt them.
    std::filesystem::remove(volume.file("filler"));
    const std::string lastProgress = progressText(100, "Failed", "Zav Overe failed: the disk is full.");
    const std::string lastLog = textModeBytes("status = failed\n" + std::string(8192, 'y'));
    // The wait ends as soon as both files match. If the 20 seconds run out, the loop simply ends
    // and the comparisons below report what is missing.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((VL_readTextFile(progress) != lastProgress || VL_readTextFile(log) != lastLog) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(VL_readTextFile(progress), lastProgress);
    EXPECT_EQ(VL_readTextFile(log), lastLog);
    for (const auto& entry : std::filesystem::directory_iterator(volume.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "progress.txt" || name == "result.log") << name << " stayed behind";
    }
}

// A link named like the scratch file, to an input, is neither followed nor
// removed: the input keeps its bytes and the progress file is written.
TEST(ProgressFile, ALinkAtTheScratchNameNeverReachesItsTarget) {
    TempDir dir;
    const std::string path = dir.file("progress.txt");
    const std::string input = dir.file("frame.tif");
    writeBytes(input, "frame bytes");
    std::error_code error;
    // The error_code form does not throw, so an account or file system that refuses links leads to
    // a skip.
    std::filesystem::create_symlink(input, path + ".tmp", error);
    if (error) GTEST_SKIP() << "cannot make a link here: " << error.message();
    VL_writeProgressFile(path, 40, "Stacking", "detail");
    EXPECT_EQ(VL_readTextFile(input), "frame bytes");
    EXPECT_EQ(VL_readTextFile(path), progressText(40, "Stacking", "detail"));
    // Still being a link shows that the writer did not delete the name, replace it or rename it
    // onto the progress file.
    EXPECT_TRUE(std::filesystem::is_symlink(path + ".tmp"));
}

TEST(ProgressFile, ConcurrentWritersNeverExposeAPartialOrMissingFile) {
    TempDir dir;
    const std::string path = dir.file("progress.txt");
    constexpr int kThreads = 8;
    constexpr int kWrites = 150;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while threads are
        // running. The rest is captured by reference, so the threads must be joined before these
        // locals go away.
        writers.emplace_back([&, t] {
            // 11..100 stays clear of the fresh-start rule.
            for (int i = 0; i < kWrites; ++i) {
                // Integer steps spread 150 writes over the range: i = 0 gives 11, i = 75 gives 11
                // + 6675 / 149 = 55, and i = 149 gives exactly 100.
                VL_writeProgressFile(path, 11 + i * 89 / (kWrites - 1), "stage " + std::to_string(t),
                                     "detail " + std::to_string(t) + "-" + std::to_string(i));
            }
            --running;
        });
    }
    bool seen = false;
    int lastPercent = 0;
    int reads = 0;
    int bad = 0;
    while (running.load() > 0) {
        // Polled as the host polls, not in a tight loop: on Windows an open
        // reader holds off the replace, and a reader that never lets go would
        // starve the writers.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string text = VL_readTextFile(path);
        // An empty read is excused just until the first text has been seen. After that it means
        // that the file was missing or empty for a moment, and completePercent turns it into -1.
        if (text.empty() && !seen) continue;  // before the first write
        seen = true;
        ++reads;
        const int percent = completePercent(text);
        if (percent < 0) {
            ++bad;
            ADD_FAILURE() << "partial or missing progress file: [" << text << "]";
            // Ends the polling after six bad reads to keep the output short; the writers are still
            // joined below, since destroying a running std::thread ends the process.
            if (bad > 5) break;
            continue;
        }
        // Eight threads report their own percents in any order, yet successive reads may not go
        // down.
        EXPECT_GE(percent, lastPercent);
        lastPercent = percent;
    }
    for (auto& w : writers) w.join();
    EXPECT_GT(reads, 0);
    // Each writer finishes at 100 and a lower value cannot replace it, so the final percent does
    // not depend on which thread came last.
    EXPECT_EQ(fromTextMode(VL_readTextFile(path)).rfind("percent=100\n", 0), 0u);
}

TEST(ProgressFile, AReaderHoldingTheFileDelaysTheWriteWithoutLosingIt) {
    TempDir dir;
    const std::string path = dir.file("progress.txt");
    VL_writeProgressFile(path, 40, "Running", "before");
    // Open the way a host's script reads it; Windows refuses to replace a
    // file while it is open, whatever the sharing.
    auto reader = std::make_unique<std::ifstream>(std::filesystem::u8path(path), std::ios::binary);
    ASSERT_TRUE(reader->is_open());
    std::thread closer([&reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        reader.reset();
    });
    // Starts while the reader normally still has the file open for about 60 ms; where an open file
    // blocks the replace, the call has to outlast that time.
    VL_writeProgressFile(path, 100, "Completed", "after");
    closer.join();
    EXPECT_EQ(VL_readTextFile(path), progressText(100, "Completed", "after"));
}

TEST(ProgressFile, GlobalProgressWritesOnlyWhileAStackJobIsSet) {
    TempDir dir;
    const std::string path = dir.file("stack-progress.txt");
    auto& global = VL_globalProgressPath();
    {
        // The guard ends with this block, before the report call, which is then free to take the
        // same lock.
        std::lock_guard<std::mutex> guard(global.lock);
        global.path = path;
    }
    VL_reportGlobalProgress(35, "Creating Stacked Image", "median");
    EXPECT_EQ(VL_readTextFile(path), progressText(35, "Creating Stacked Image", "median"));
    {
        std::lock_guard<std::mutex> guard(global.lock);
        // Clearing the path ends the job as far as reporting goes, and also keeps later tests in
        // this process from writing to a deleted folder.
        global.path.clear();
    }
    VL_reportGlobalProgress(80, "Later", "ignored");
    EXPECT_EQ(VL_readTextFile(path), progressText(35, "Creating Stacked Image", "median"));
}

TEST(TextFiles, ReadWriteAndSize) {
    TempDir dir;
    // A missing file reads as empty with size 0, just like the empty file further down;
    // VL_fileExists is what tells them apart.
    EXPECT_EQ(VL_readTextFile(dir.file("missing")), "");
    EXPECT_EQ(VL_fileSizeOf(dir.file("missing")), 0u);
    EXPECT_FALSE(VL_fileExists(dir.file("missing")));

    writeBytes(dir.file("empty"), "");
    EXPECT_EQ(VL_readWholeTextFile(dir.file("empty")), "");
    EXPECT_EQ(VL_fileSizeOf(dir.file("empty")), 0u);
    EXPECT_TRUE(VL_fileExists(dir.file("empty")));

    // The explicit length is needed because the text contains a zero byte, at which the plain
    // constructor would stop after four characters.
    const std::string bytes("a\r\nb\0c\xff", 7);
    // VL_writeTextFile stores the bytes as given, while VL_writeTextFileIfPathSet below converts
    // line feeds.
    ASSERT_TRUE(VL_writeTextFile(dir.file("bytes"), bytes));
    EXPECT_EQ(VL_readTextFile(dir.file("bytes")), bytes);
    EXPECT_EQ(VL_fileSizeOf(dir.file("bytes")), 7u);

    EXPECT_FALSE(VL_writeTextFile("", "x"));
    // A missing parent folder is a failure and is not created.
    EXPECT_FALSE(VL_writeTextFile(dir.file("no-such-folder/log.txt"), "x"));
#if !defined(_WIN32)
    // This device opens normally and refuses the data with a disk-full error, so success cannot be
    // judged from the open alone.
    EXPECT_FALSE(VL_writeTextFile("/dev/full", "a write that cannot complete"));
#endif

    // Result logs are text files: line feeds are stored the platform's way.
    VL_writeTextFileIfPathSet(dir.file("log.txt"), "line one\nline two\n");
    EXPECT_EQ(VL_readTextFile(dir.file("log.txt")), textModeBytes("line one\nline two\n"));
    // The second text is shorter than the first, so a leftover tail would show that the old
    // content was not cut off.
    VL_writeTextFileIfPathSet(dir.file("log.txt"), "short\n");
    EXPECT_EQ(VL_readTextFile(dir.file("log.txt")), textModeBytes("short\n"));
}
