// How the POSIX build reads the kernel's memory files.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../native/jobs/temp_dir.h"
#include "os.h"
#include "os_posix_memory.h"

namespace {

using velmora::os::posix::availableMemoryFrom;

constexpr std::uint64_t kFallback = 777;

// A fake /proc and /sys/fs/cgroup under one temporary folder.
class MemoryTree {
public:
    MemoryTree() {
        std::filesystem::create_directories(proc() + "/self");
        std::filesystem::create_directories(cgroup());
    }
    std::string proc() const { return dir_.path() + "/proc"; }
    std::string cgroup() const { return dir_.path() + "/cgroup"; }
    void put(const std::string& relative, const std::string& text) const {
        const std::filesystem::path path = dir_.path() + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        writeBytes(path.string(), text);
    }
    std::uint64_t available() const { return availableMemoryFrom(proc(), cgroup(), kFallback); }

private:
    TempDir dir_;
};

const char* kMeminfo = "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n";
constexpr std::uint64_t kMemAvailable = 8000000ull * 1024;

TEST(AvailableMemory, MemAvailableWithoutLimitsAndFallbackWithoutTheFigure) {
    MemoryTree tree;
    tree.put("proc/meminfo", kMeminfo);
    EXPECT_EQ(tree.available(), kMemAvailable);
    tree.put("proc/self/cgroup", "0::/\n4:memory:/\n");
    EXPECT_EQ(tree.available(), kMemAvailable);

    tree.put("proc/meminfo", "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n");
    EXPECT_EQ(tree.available(), kFallback);
}

TEST(AvailableMemory, UnifiedGroupAndAncestorsCapTheFigure) {
    MemoryTree tree;
    tree.put("proc/meminfo", kMeminfo);
    tree.put("proc/self/cgroup", "0::/outer/inner\n");
    // inner: 1000 - (400 - 100 reclaimable) = 700 of headroom
    tree.put("cgroup/outer/inner/memory.max", "1000\n");
    tree.put("cgroup/outer/inner/memory.current", "400\n");
    tree.put("cgroup/outer/inner/memory.stat", "anon 300\ninactive_file 100\nactive_file 0\n");
    EXPECT_EQ(tree.available(), 700u);

    // An ancestor with less headroom wins; "max" means no limit at that level.
    tree.put("cgroup/outer/memory.max", "900\n");
    tree.put("cgroup/outer/memory.current", "850\n");
    EXPECT_EQ(tree.available(), 50u);
    tree.put("cgroup/outer/memory.max", "max\n");
    EXPECT_EQ(tree.available(), 700u);

    // Usage at or above the limit leaves nothing.
    tree.put("cgroup/outer/inner/memory.current", "5000\n");
    EXPECT_EQ(tree.available(), 0u);
}

TEST(AvailableMemory, LegacyMemoryControllerAndNamespacedMounts) {
    MemoryTree tree;
    tree.put("proc/meminfo", kMeminfo);
    tree.put("proc/self/cgroup", "5:cpu,cpuacct:/job\n4:blkio,memory:/job\n0::/\n");
    tree.put("cgroup/memory/job/memory.limit_in_bytes", "4096\n");
    tree.put("cgroup/memory/job/memory.usage_in_bytes", "1024\n");
    tree.put("cgroup/memory/job/memory.stat", "cache 24\ntotal_inactive_file 24\n");
    EXPECT_EQ(tree.available(), 4096u - 1000u);

    // A namespaced mount shows the process's own group at the root, so a
    // path that is missing below the mount is read at the mount itself.
    tree.put("proc/self/cgroup", "0::/elsewhere/job\n");
    tree.put("cgroup/memory.max", "2048\n");
    tree.put("cgroup/memory.current", "48\n");
    EXPECT_EQ(tree.available(), 2000u);
}

}  // namespace
#endif
