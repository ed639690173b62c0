// Job files and text files that are not what they claim: folders, pipes,
// devices and files far larger than any job. None may block, swallow memory
// or surface a library's own message.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <future>

#include "addon.h"
#include "jobs/job_files.h"
#include "jobs/job_worker.h"
#include "temp_dir.h"
#include "text/text_files.h"

namespace {

// Runs `work` on another thread and fails (rather than hangs) when it has not
// finished after a few seconds; a reader stuck opening `fifo` is released by
// opening its other end.
template <typename Work>
void finishesPromptly(const std::string& what, const std::string& fifo, Work work) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        done.get();
        return;
    }
    ADD_FAILURE() << what << " blocked";
#if !defined(_WIN32)
    if (!fifo.empty()) {
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
#else
    (void)fifo;
#endif
    done.wait();
}

std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace

TEST(HostileFiles, NonRegularAndOversizedFilesAreRefusedWithoutWaitingOrReading) {
    TempDir dir;
    const std::string folder = dir.file("job_folder");
    std::filesystem::create_directory(folder);
#if !defined(_WIN32)
    const std::string fifo = dir.file("startrail_job_native_fifo.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string device = "/dev/zero";
#else
    // Windows has no named pipes among its files; its devices have reserved names.
    const std::string fifo;
    const std::string device = "NUL";
#endif
    // Sparse: one byte past the limit costs no disk and no reading.
    const std::string oversized = dir.file("oversized.json");
    writeBytes(oversized, "");
    std::filesystem::resize_file(oversized, VL_kTextFileLimit + 1);

    struct Case {
        std::string path;
        std::string refusal;
    };
    std::vector<Case> cases = {
        {folder, "The job file " + folder + " is not a regular file."},
        {device, "The job file " + device + " is not a regular file."},
        {oversized, "The job file " + oversized + " is larger than 64 MiB."},
    };
    if (!fifo.empty()) cases.push_back({fifo, "The job file " + fifo + " is not a regular file."});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        finishesPromptly("reading " + c.path, fifo, [&] {
            EXPECT_EQ(VL_readTextFile(c.path), "");
            EXPECT_EQ(messageOf([&] { VL_checkJobFile(c.path); }), c.refusal);
            EXPECT_EQ(messageOf([&] { (void)VL_dispatchJob(c.path); }), c.refusal);
            VL_backgroundJobWorker(c.path);  // ends, with nowhere to report
        });
    }
    EXPECT_EQ(VL_fileSizeOf(folder), 0u);
    EXPECT_EQ(VL_fileSizeOf(oversized), VL_kTextFileLimit + 1);
    if (!fifo.empty()) {
        finishesPromptly("asking for the fifo", fifo, [&] {
            EXPECT_EQ(VL_fileSizeOf(fifo), 0u);
            EXPECT_TRUE(VL_fileExists(fifo));
        });
    }
}

TEST(HostileFiles, AFileAtTheLimitIsReadWhole) {
    TempDir dir;
    const std::string path = dir.file("big.txt");
    writeBytes(path, "");
    std::filesystem::resize_file(path, VL_kTextFileLimit);
    EXPECT_EQ(VL_readTextFile(path).size(), VL_kTextFileLimit);
    EXPECT_NO_THROW(VL_checkJobFile(path));
    EXPECT_NO_THROW(VL_checkJobFile(dir.file("missing.json")));  // the runner reports it
}
