#pragma once
// A realistic 24 MP noisy Light with its true stars, for the benchmarks.

// A realistic 24-megapixel Light as a new user's 16-bit mono document: sky of
// about 1200 ADU rising 20% from left to right, Gaussian noise of 38 ADU,
// Gaussian stars of FWHM 3.2 px over four decades of brightness, and hot
// pixels; samples are whole ADU divided by 65535, as a 16-bit file loads. Few
// stars and much sky, as in a short sub-exposure.
// Deterministic by seed. The stars are the truth for counting real detections.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fixtures/float_field.h"
#include "fixtures/random.h"
#include "imaging/image_buffer.h"

namespace velmora::bench {

struct NoisyFrame {
    imaging::ImageBuffer image;
    std::vector<fixtures::FieldStar> stars;  // peaks in image units (ADU / 65535)
};

inline NoisyFrame makeNoisyFrame(std::uint64_t width = 6000, std::uint64_t height = 4000, std::uint64_t seed = 21) {
    constexpr double kAdu = 1.0 / 65535.0;
    NoisyFrame frame;
    frame.stars = fixtures::scatterStars(200, width, height, 10.0, 12.0, 3.2, 20.0 * kAdu, 40000.0 * kAdu, seed);
    fixtures::FloatFieldOptions options;
    options.width = width;
    options.height = height;
    options.sky = 0.0;
    options.noiseSigma = 38.0 * kAdu;
    options.seed = seed + 1;
    frame.image = fixtures::renderFloatField(options, frame.stars);
    auto& pixels = frame.image.pixels;
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            const double sky = 1200.0 * (0.9 + 0.2 * static_cast<double>(x) / static_cast<double>(width - 1));
            float& v = pixels[static_cast<std::size_t>(y * width + x)];
            const double adu = std::clamp(std::round(static_cast<double>(v) / kAdu + sky), 0.0, 65535.0);
            v = static_cast<float>(adu * kAdu);
        }
    }
    fixtures::Random random(seed + 2);
    for (int k = 0; k < 60; ++k) {
        const std::uint64_t i = random.below(width * height);
        pixels[static_cast<std::size_t>(i)] = static_cast<float>((20000.0 + 45535.0 * random.uniform()) * kAdu);
    }
    return frame;
}

}  // namespace velmora::bench
