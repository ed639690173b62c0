#pragma once
// The sample vector of an image: a float vector that skips zero-filling on resize and takes large blocks.

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/large_blocks.h"

namespace velmora::imaging {

// An allocator whose value-less construct default-initialises, so resize(n)
// on a vector of floats leaves the new samples unwritten: a caller that is
// about to overwrite every sample does not pay for a first pass over memory.
// Under AddressSanitizer the new floats are NaN instead, so tests that read a
// sample nobody wrote see it. Storage of image size comes as a large block.
template <typename T, typename Base = runtime::LargeBlockAllocator<T, runtime::kLargeBlockBytes>>
class DefaultInitAllocator : public Base {
    using Traits = std::allocator_traits<Base>;

public:
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U, typename Traits::template rebind_alloc<U>>;
    };

    using Base::Base;
    DefaultInitAllocator() = default;
    template <typename U, typename B>
    DefaultInitAllocator(const DefaultInitAllocator<U, B>& other) noexcept : Base(other) {}

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
#if defined(__SANITIZE_ADDRESS__)
        if constexpr (std::is_floating_point_v<U>) {
            ::new (static_cast<void*>(p)) U(std::numeric_limits<U>::quiet_NaN());
            return;
        }
#endif
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        Traits::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
    }
};

// The sample store of an image. resize(n) and PixelVector(n) leave new samples
// unwritten; use resize(n, 0.0F), assign(n, value) or PixelVector(n, value)
// wherever a sample may be read before it is written.
using PixelVector = std::vector<float, DefaultInitAllocator<float>>;

// Sizes `pixels` for a caller that writes every sample before reading any.
inline void resizeForOverwrite(PixelVector& pixels, std::size_t count) { pixels.resize(count); }

}  // namespace velmora::imaging
