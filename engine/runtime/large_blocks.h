#pragma once
// Blocks of image size: whole frames, canvases, planes. Fresh pages of such a
// block are faulted in one small page at a time, which on a virtual machine
// costs as much as the arithmetic of a whole stage; a block aligned to the
// large page size lets the system back it with large pages where it is asked
// to. Asking is the platform's business: it installs the advice once, and
// until it does (or where it has none) a block is only aligned.

#include <cstddef>
#include <memory>

namespace velmora::runtime {

// Blocks from this size on are large blocks.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{4} << 20;
// Their alignment: the large page size of the common 64-bit systems.
inline constexpr std::size_t kLargeBlockAlignment = std::size_t{2} << 20;

// Tells the system how a fresh block will be used; must not touch its pages.
using LargeBlockAdvice = void (*)(void* block, std::size_t bytes) noexcept;

// Installs the advice for blocks allocated from now on; nullptr removes it.
// Blocks are released the same way whether or not advice was given.
void setLargeBlockAdvice(LargeBlockAdvice advice) noexcept;

// The platform's way of taking a block straight from the system and giving
// it straight back. The C allocator keeps what it is given back in pools of
// the thread that freed it and, once it has taken a block of image size
// apart, keeps taking such blocks from those pools: a run's frames then stay
// resident, stage after stage, under its peak. A mapped block's pages go
// back when it is released, and the allocator's pools are left to the small
// allocations. `map` returns a block aligned to kLargeBlockAlignment with its
// pages untouched, or nullptr; `unmap` takes back exactly what `map` gave.
struct LargeBlockMapping {
    void* (*map)(std::size_t bytes) noexcept;
    void (*unmap)(void* block, std::size_t bytes) noexcept;
};

// Installs the mapping for the rest of the process; true when installed.
// Refused (false) once any large block has been allocated, since a block the
// C++ allocator gave must never reach `unmap`, and after a first install.
bool setLargeBlockMapping(LargeBlockMapping mapping) noexcept;

// A block of `bytes` (at least kLargeBlockBytes would be worth it), aligned to
// kLargeBlockAlignment, pages untouched; throws std::bad_alloc.
void* allocateLargeBlock(std::size_t bytes);
void releaseLargeBlock(void* block, std::size_t bytes) noexcept;

// For storage an allocator of its own cannot serve (a text, a byte vector an
// interface hands on): gives the installed advice over `bytes` of storage that
// is reserved but not yet touched. Storage under kLargeBlockBytes is left alone.
void adviseFreshStorage(void* storage, std::size_t bytes) noexcept;

// `count` value-initialised elements in storage advised before the fill first
// touches it, so that a text or byte vector of image size faults in a few
// large steps too.
template <typename Container>
Container freshLargeContainer(std::size_t count) {
    Container container;
    container.reserve(count);
    adviseFreshStorage(container.data(), count * sizeof(typename Container::value_type));
    container.resize(count);
    return container;
}

// Hands the system back the pages of freed blocks that the allocator keeps
// for reuse. Threads of a stage free their blocks into pools of their own,
// which a later stage's threads never reuse, so a run holds each stage's
// peak on top of the next one's. Cheap enough for a stage boundary; does
// nothing until the platform installs its way of doing it.
using FreedMemoryRelease = void (*)() noexcept;
void setFreedMemoryRelease(FreedMemoryRelease release) noexcept;
void releaseFreedMemory() noexcept;

// While one lives on a thread, the large blocks that thread releases are
// kept (a few) for its next allocations of the same size, and released when
// the outermost one ends. A pipeline of image-size passes then reuses its
// pages instead of having the system clear fresh ones for every plane. A
// reused block holds stale samples: only for storage written before it is read.
class LargeBlockReuse {
public:
    LargeBlockReuse() noexcept;
    ~LargeBlockReuse();
    LargeBlockReuse(const LargeBlockReuse&) = delete;
    LargeBlockReuse& operator=(const LargeBlockReuse&) = delete;
};

// For containers of scratch tables that may fill megabytes at once, one fresh
// small page at a time: storage of at least `kMinBytes` is a large block,
// whose pages fault in a few large steps; smaller storage is as usual.
template <typename T, std::size_t kMinBytes = kLargeBlockAlignment>
struct LargeBlockAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = LargeBlockAllocator<U, kMinBytes>;
    };
    LargeBlockAllocator() = default;
    template <typename U>
    LargeBlockAllocator(const LargeBlockAllocator<U, kMinBytes>& /*other*/) noexcept {}

    T* allocate(std::size_t n) {
        if (large(n)) return static_cast<T*>(allocateLargeBlock(n * sizeof(T)));
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (large(n)) {
            releaseLargeBlock(p, n * sizeof(T));
            return;
        }
        std::allocator<T>::deallocate(p, n);
    }

private:
    static bool large(std::size_t n) noexcept { return n >= kMinBytes / sizeof(T); }
};

}  // namespace velmora::runtime
