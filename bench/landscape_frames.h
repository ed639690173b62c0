// The sky of the landscape benchmarks' RGB frames: a glow growing towards the
// top of the frame and 400 hot pixels, as real frames carry.
#pragma once

#include <cstdint>

#include "fixtures/random.h"
#include "imaging/image_buffer.h"

inline void addSkyGlowAndHotPixels(velmora::imaging::ImageBuffer& frame, std::uint64_t seed) {
    for (std::uint64_t y = 0; y < frame.height; ++y) {
        const float glow = 0.04f * static_cast<float>(frame.height - y) / static_cast<float>(frame.height);
        for (std::uint64_t i = y * frame.width * 3; i < (y + 1) * frame.width * 3; ++i) frame.pixels[i] += glow;
    }
    velmora::fixtures::Random random(seed);
    for (int h = 0; h < 400; ++h) {
        const std::uint64_t p = random.below(frame.width * frame.height);
        for (std::uint64_t c = 0; c < 3; ++c) frame.pixels[p * 3 + c] = 0.9f;
    }
}
