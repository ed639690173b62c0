#pragma once
// The star detector's shared working records: frame, input pixels, planes, per-peak sums, thresholds.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "imaging/pixel_vector.h"
#include "runtime/cancellation.h"
#include "runtime/large_blocks.h"
#include "stardetection/detection_result.h"
#include "stardetection/detector.h"
#include "stardetection/settings.h"

namespace velmora::stardetection::detail {

using runtime::CancellationToken;
using runtime::throwIfCancelled;

constexpr std::size_t kCheckEvery = 16384;  // token test stride of the index walks

constexpr std::uint32_t kBelowFootprint = 0xFFFFFFFFU;  // label image: at or below the footprint threshold

constexpr std::uint64_t kQuietTileRows = 4;  // fewest rows of grain tiles worth a worker of their own

// A plane of image size lives on a large block, which faults in a fraction
// of the small pages' time; a smaller one comes from malloc.
struct FreeMemory {
    std::size_t bytes = 0;
    void operator()(void* p) const noexcept {
        if (bytes >= runtime::kLargeBlockBytes) {
            runtime::releaseLargeBlock(p, bytes);
        } else {
            std::free(p);
        }
    }
};

// Storage of a working image of 4-byte samples, kept in the workspace. It is
// not value-initialised: the parallel pass that fills it first touches its
// pages on the workers, not a serial memset on the calling thread. Once its
// samples are dead, the same pages can begin a new life as another 4-byte
// type, which spares the page faults of a fresh allocation.
class Plane {
public:
    template <typename T>
    T* startAs(std::size_t count) {
        static_assert(sizeof(T) == 4 && std::is_trivially_default_constructible_v<T> &&
                      std::is_trivially_destructible_v<T>);
        reserveBytes(count * 4);
        return ::new (memory_.get()) T[count];  // no initialisation, no overhead for trivial types
    }
    // Raw storage for `bytes`, kept when it is already large enough.
    void* reserveBytes(std::size_t bytes) {
        if (bytes > bytes_) {
            memory_.reset();
            bytes_ = 0;
            const std::size_t size = std::max<std::size_t>(bytes, 1);
            void* block = size >= runtime::kLargeBlockBytes ? runtime::allocateLargeBlock(size) : std::malloc(size);
            if (block == nullptr) throw std::bad_alloc();
            memory_ = std::unique_ptr<void, FreeMemory>(block, FreeMemory{size});
            bytes_ = bytes;
        }
        return memory_.get();
    }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    std::size_t bytes_ = 0;
    std::unique_ptr<void, FreeMemory> memory_;
};

// Per-peak sums over its footprint.
struct Accumulator {
    std::int32_t count = 0;      // footprint pixels
    std::int32_t core = 0;       // bright pixels next to the peak
    std::int32_t saturated = 0;  // pixels with a colour byte of 252 or more
    double sumW = 0.0;
    double sumXW = 0.0;
    double sumYW = 0.0;
    double sumXXW = 0.0;
    double sumYYW = 0.0;
    double sumXYW = 0.0;
    double sumR = 0.0;
    // Bounding box of the footprint, so its runs and outline can be listed
    // without another walk over the whole label image.
    std::int32_t minX = std::numeric_limits<std::int32_t>::max();
    std::int32_t maxX = -1;
    std::int32_t minY = std::numeric_limits<std::int32_t>::max();
    std::int32_t maxY = -1;
};

// Geometry shared by the passes; every index fits in 32 bits, sizes in size_t.
struct Frame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::size_t w = 0;
    std::size_t n = 0;
};

// Channel weights of the luminance, pre-multiplied per byte value. The sum is
// formed in the same order as (0.7152 G + 0.2126 R + 0.0722 B) / 255.
struct LuminanceTable {
    std::array<double, 256> red{};
    std::array<double, 256> green{};
    std::array<double, 256> blue{};
    std::array<float, 256> grey{};  // a byte in all three channels
    LuminanceTable() {
        for (int v = 0; v < 256; ++v) {
            red[static_cast<std::size_t>(v)] = 0.2126 * v;
            green[static_cast<std::size_t>(v)] = 0.7152 * v;
            blue[static_cast<std::size_t>(v)] = 0.0722 * v;
        }
        for (std::size_t v = 0; v < 256; ++v) {
            const std::uint8_t byte[3] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v),
                                          static_cast<std::uint8_t>(v)};
            grey[v] = (*this)(byte);
        }
    }
    float operator()(const std::uint8_t* rgb) const noexcept {
        return static_cast<float>((green[rgb[1]] + red[rgb[0]] + blue[rgb[2]]) / 255.0);
    }
};

inline const LuminanceTable& luminanceTable() {
    static const LuminanceTable table;
    return table;
}

// The input image: interleaved RGB, or grey with one byte a pixel that stands
// for that byte in all three channels.
struct InputPixels {
    const std::uint8_t* bytes = nullptr;
    bool grey = false;

    float luminance(std::size_t i) const noexcept {
        const LuminanceTable& table = luminanceTable();
        return grey ? table.grey[bytes[i]] : table(bytes + 3 * i);
    }
    bool saturated(std::size_t i) const noexcept { return IsSaturatedPixel(bytes, grey, i); }
    std::uint8_t brightestChannel(std::size_t i) const noexcept {
        if (grey) return bytes[i];
        const std::uint8_t* rgb = bytes + 3 * i;
        return std::max({rgb[0], rgb[1], rgb[2]});
    }
};

// A list of peaks. A frame's lists reach tens of megabytes: at that size they
// come on large pages, since small ones cost a fault each.
using PeakList = std::vector<PeakCandidate, imaging::DefaultInitAllocator<PeakCandidate>>;

// ---------------------------------------------------------------------------
// The steps of a detection, in the order the driver runs them.

// Thresholds derived from the noise and the settings, all in luminance units.
struct Thresholds {
    double smoothedNoise = 0.0;       // noise of the (1, 2, 1) smoothed residual
    double peakThreshold = 0.0;       // a peak's smoothed value must reach it
    double footprintThreshold = 0.0;  // footprint pixels lie above it
    double minimumPeak = 0.0;         // the weakest peak a star may have
};

}  // namespace velmora::stardetection::detail
