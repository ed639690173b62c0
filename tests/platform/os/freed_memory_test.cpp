// Frame-sized blocks a worker thread freed, with small records of its own
// still alive between them, must not stay resident: a stack's stages each
// run on fresh threads, and what one stage's threads keep adds to the next
// stage's peak.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "os.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <unistd.h>

namespace {

std::uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::unique_ptr<char[]> touchedBlock(std::size_t bytes) {
    std::unique_ptr<char[]> block(new char[bytes]);
    std::memset(block.get(), 1, bytes);
    return block;
}

TEST(FreedMemory, FramesFreedOnAWorkerThreadLeaveNothingResident) {
    constexpr std::size_t kFrame = std::size_t{6} << 20;
    constexpr int kFrames = 16;
    const std::uint64_t before = residentBytes();
    std::vector<std::unique_ptr<char[]>> records;
    std::thread([&] {
        // One frame freed first: the allocator's own threshold would rise
        // above frames from then on.
        touchedBlock(kFrame).reset();
        std::vector<std::unique_ptr<char[]>> frames;
        for (int i = 0; i < kFrames; ++i) {
            frames.push_back(touchedBlock(kFrame));
            records.push_back(touchedBlock(std::size_t{64} << 10));
        }
    }).join();
    velmora::os::releaseFreedMemory();
    // The records themselves hold 1 MiB.
    EXPECT_LT(residentBytes(), before + kFrames * kFrame / 4);
}

}  // namespace
#endif
