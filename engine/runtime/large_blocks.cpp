/*
 * Hands out and takes back image-size blocks, through an installed pair of mapping functions or
 * else through aligned operator new. While a reuse scope is open on a thread, blocks released
 * there wait in a short list for a request of the same size. The mapping has to be installed
 * before the first allocation, because freeing looks only at one process-wide flag to choose the
 * way back. The advice and release hooks are optional and skipped when null.
 */
#include "runtime/large_blocks.h"

#include <array>
#include <atomic>
#include <new>

namespace velmora::runtime {

namespace {
std::atomic<LargeBlockAdvice> installedAdvice{nullptr};
// Written once, before the first block, and read by every allocation after.
LargeBlockMapping installedMapping{nullptr, nullptr};
std::atomic<bool> mappingInstalled{false};
std::atomic<bool> blockAllocated{false};
std::atomic<FreedMemoryRelease> installedRelease{nullptr};

// Enough for the temporaries of one pass chain; more would only raise the peak.
constexpr std::size_t kKeptBlocks = 4;

struct KeptBlock {
    void* block = nullptr;
    std::size_t bytes = 0;
};

struct ReuseState {
    int depth = 0;
    std::size_t count = 0;
    std::array<KeptBlock, kKeptBlocks> kept{};
};

// One per thread, so the list needs no lock; a block joins the list of the thread that releases
// it, whichever thread allocated it.
thread_local ReuseState reuse;

void freeBlock(void* block, std::size_t bytes) noexcept {
    if (mappingInstalled.load(std::memory_order_acquire)) {
        // operator delete accepts null by itself; here null is filtered out so that unmap never
        // receives it.
        if (block != nullptr) installedMapping.unmap(block, bytes);
        return;
    }
    // The unsized form: the sized one is declared only where the compiler
    // enables sized deallocation, which clang before 19 does not by default.
    ::operator delete (block, std::align_val_t{kLargeBlockAlignment});
}

void* newBlock(std::size_t bytes) {
    // Raised before the block is obtained. The cheap load first spares later allocations a write
    // to a shared flag.
    if (!blockAllocated.load(std::memory_order_relaxed)) blockAllocated.store(true, std::memory_order_seq_cst);
    if (mappingInstalled.load(std::memory_order_acquire)) {
        void* block = installedMapping.map(bytes);
        if (block == nullptr) throw std::bad_alloc();
        return block;
    }
    return ::operator new (bytes, std::align_val_t{kLargeBlockAlignment});
}

void* takeKept(std::size_t bytes) noexcept {
    for (std::size_t i = 0; i < reuse.count; ++i) {
        if (reuse.kept[i].bytes != bytes) continue;
        void* block = reuse.kept[i].block;
        // The last entry fills the gap: taking slot 0 of three moves slot 2 there and leaves two.
        reuse.kept[i] = reuse.kept[--reuse.count];
        return block;
    }
    return nullptr;
}
}  // namespace

LargeBlockReuse::LargeBlockReuse() noexcept { ++reuse.depth; }

LargeBlockReuse::~LargeBlockReuse() {
    // Only the outermost scope frees the list; inner ones leave it for the scope around them.
    if (--reuse.depth > 0) return;
    for (std::size_t i = 0; i < reuse.count; ++i) freeBlock(reuse.kept[i].block, reuse.kept[i].bytes);
    reuse.count = 0;
}

void setLargeBlockAdvice(LargeBlockAdvice advice) noexcept {
    installedAdvice.store(advice, std::memory_order_release);
}

bool setLargeBlockMapping(LargeBlockMapping mapping) noexcept {
    static std::atomic<bool> claimed{false};
    if (mapping.map == nullptr || mapping.unmap == nullptr) return false;
    // The claim comes last, so a call refused for null functions or an earlier block does not use
    // up the single install.
    if (blockAllocated.load(std::memory_order_seq_cst) || claimed.exchange(true)) return false;
    installedMapping = mapping;
    // Stored after the functions are written; the acquire loads that see true therefore see both
    // pointers.
    mappingInstalled.store(true, std::memory_order_release);
    return true;
}

void setFreedMemoryRelease(FreedMemoryRelease release) noexcept {
    installedRelease.store(release, std::memory_order_release);
}

void releaseFreedMemory() noexcept {
    if (const FreedMemoryRelease release = installedRelease.load(std::memory_order_acquire)) release();
}

void* allocateLargeBlock(std::size_t bytes) {
    if (reuse.depth > 0) {
        // A kept block skips the advice, which is given only to fresh ones.
        if (void* kept = takeKept(bytes)) return kept;
    }
    void* block = newBlock(bytes);
    if (const LargeBlockAdvice advice = installedAdvice.load(std::memory_order_acquire)) advice(block, bytes);
    return block;
}

void adviseFreshStorage(void* storage, std::size_t bytes) noexcept {
    if (storage == nullptr || bytes < kLargeBlockBytes) return;
    if (const LargeBlockAdvice advice = installedAdvice.load(std::memory_order_acquire)) advice(storage, bytes);
}

void releaseLargeBlock(void* block, std::size_t bytes) noexcept {
    // The size must be the one allocated, since it is both the key for reuse and what unmap
    // receives. With the list full, the block is freed at once.
    if (reuse.depth > 0 && reuse.count < kKeptBlocks && block != nullptr) {
        reuse.kept[reuse.count++] = {block, bytes};
        return;
    }
    freeBlock(block, bytes);
}

}  // namespace velmora::runtime
