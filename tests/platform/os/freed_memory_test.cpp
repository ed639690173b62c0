// Frame-sized blocks a worker thread freed, with small records of its own
// still alive between them, must not stay resident: a stack's stages each
// run on fresh threads, and what one stage's threads keep adds to the next
// stage's peak.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "os.h"

namespace {

// Blocks of image size straight from the system: aligned for large pages,
// every byte usable, and impossible sizes refused rather than wrapped.
TEST(LargeBlockMapping, MappedBlocksAreAlignedAndWholeAndImpossibleSizesAreRefused) {
    namespace os = velmora::os;
    if (!os::mapsLargeBlocks()) {
        EXPECT_EQ(os::mapLargeBlock(std::size_t{8} << 20), nullptr);
        return;
    }
    constexpr std::uintptr_t kAlignment = std::uintptr_t{2} << 20;
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4097}, (std::size_t{6} << 20) + 123}) {
        SCOPED_TRACE(bytes);
        auto* block = static_cast<unsigned char*>(os::mapLargeBlock(bytes));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kAlignment, 0u);
        EXPECT_EQ(block[bytes - 1], 0);  // fresh pages
        std::memset(block, 7, bytes);
        EXPECT_EQ(block[bytes - 1], 7);
        os::unmapLargeBlock(block, bytes);
    }
    EXPECT_EQ(os::mapLargeBlock(0), nullptr);
    EXPECT_EQ(os::mapLargeBlock(std::numeric_limits<std::size_t>::max() - 4096), nullptr);
    os::unmapLargeBlock(nullptr, 4096);  // nothing to give back
}

}  // namespace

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

// A mapped block's pages go back the moment it is unmapped, whichever thread
// held it: nothing waits for a trim.
TEST(LargeBlockMapping, UnmappedBlocksLeaveNothingResident) {
    namespace os = velmora::os;
    constexpr std::size_t kFrame = (std::size_t{6} << 20) + 4096;
    constexpr int kFrames = 16;
    const std::uint64_t before = residentBytes();
    std::thread([&] {
        std::vector<void*> frames;
        for (int i = 0; i < kFrames; ++i) {
            frames.push_back(os::mapLargeBlock(kFrame));
            ASSERT_NE(frames.back(), nullptr);
            std::memset(frames.back(), 1, kFrame);
        }
        EXPECT_GT(residentBytes(), before + kFrames * kFrame / 2);
        for (void* frame : frames) os::unmapLargeBlock(frame, kFrame);
    }).join();
    EXPECT_LT(residentBytes(), before + kFrame);
}

}  // namespace
#endif
