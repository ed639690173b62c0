#include "runtime/large_blocks.h"

#include <atomic>
#include <new>

namespace velmora::runtime {

namespace {
std::atomic<LargeBlockAdvice> installedAdvice{nullptr};
std::atomic<FreedMemoryRelease> installedRelease{nullptr};
}  // namespace

void setLargeBlockAdvice(LargeBlockAdvice advice) noexcept {
    installedAdvice.store(advice, std::memory_order_release);
}

void setFreedMemoryRelease(FreedMemoryRelease release) noexcept {
    installedRelease.store(release, std::memory_order_release);
}

void releaseFreedMemory() noexcept {
    if (const FreedMemoryRelease release = installedRelease.load(std::memory_order_acquire)) release();
}

void* allocateLargeBlock(std::size_t bytes) {
    void* block = ::operator new(bytes, std::align_val_t{kLargeBlockAlignment});
    if (const LargeBlockAdvice advice = installedAdvice.load(std::memory_order_acquire)) advice(block, bytes);
    return block;
}

void releaseLargeBlock(void* block, std::size_t bytes) noexcept {
    // The unsized form: the sized one is declared only where the compiler
    // enables sized deallocation, which clang before 19 does not by default.
    (void)bytes;
    ::operator delete(block, std::align_val_t{kLargeBlockAlignment});
}

}  // namespace velmora::runtime
