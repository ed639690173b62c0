#pragma once
// The float image record every engine passes around, with its metadata and geometry check.

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "imaging/pixel_vector.h"

namespace velmora::imaging {

// Image metadata: FITS-style keys and the engine's own keys, text to text.
using Metadata = std::unordered_map<std::string, std::string>;

// The float image record every engine passes around. Samples are interleaved
// by pixel, rows top to bottom; sample c of (x, y) is at (y*width + x)*channels + c.
struct ImageBuffer {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t channels = 0;
    PixelVector pixels;
    Metadata metadata;

    // Geometry is checked before it is multiplied, so the test cannot overflow.
    bool isValid() const noexcept {
        if (width == 0 || height == 0) return false;
        if (channels != 1 && channels != 3) return false;
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        if (width > kMax / height) return false;
        if (width * height > kMax / channels) return false;
        return pixels.size() == width * height * channels;
    }
};

// A record of the reference's geometry and metadata with every sample zero.
inline ImageBuffer zeroedLike(const ImageBuffer& reference) {
    ImageBuffer image;
    image.width = reference.width;
    image.height = reference.height;
    image.channels = reference.channels;
    image.metadata = reference.metadata;
    image.pixels.assign(reference.pixels.size(), 0.0f);
    return image;
}

}  // namespace velmora::imaging
