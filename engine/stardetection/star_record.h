#pragma once
// The star record both detectors produce and every consumer reads, with its pixel footprint.

#include <cstdint>
#include <vector>

namespace velmora::stardetection {

// The pixels x0..x1 (inclusive) of row y.
struct FootprintRun {
    std::int32_t y = 0;
    std::int32_t x0 = 0;
    std::int32_t x1 = 0;
};

struct FootprintPixel {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// One star, as both star detectors produce it and registration, stacking, the
// sequence engines and the star effects read it. Pixel (i, j) is centred at
// (i, j). Confidence lies in [0, 1]; it is the key registration orders stars by.
struct StarRecord {
    std::uint64_t id = 0;  // 1-based
    double x = 0.0;
    double y = 0.0;
    double majorAxis = 1.0;
    double minorAxis = 1.0;
    double angle = 0.0;  // degrees, orientation of the major axis
    double ellipticity = 0.0;
    double radiusMajor = 1.0;     // footprint ellipse, along footprintAngle
    double radiusMinor = 1.0;     // footprint ellipse, across it
    double footprintAngle = 0.0;  // degrees
    double edgeSoftness = 0.6;    // half-width of the soft footprint edge, pixels
    double peak = 0.0;
    double flux = 0.0;
    double background = 0.0;
    double snr = 0.0;
    double confidence = 0.0;
    std::uint32_t sizeClass = 0;  // 0 small, 1 medium, 2 large, 3 saturated
    std::int32_t clusterId = -1;  // -1 without a close neighbour
    // The footprint reaches the first or last row or column: the star may
    // go on beyond the frame, so its centroid is that of the visible part.
    bool touchesBorder = false;
    std::vector<FootprintRun> runs;
    std::vector<FootprintPixel> edges;  // outline pixels
};

// How far (px, py), in the detected image's pixels, lies inside the star's soft
// footprint ellipse: 1 well inside, 0 well outside, exactly 0.5 on the outline,
// with a smoothstep across an edge band of +-edgeSoftness pixels.
double EllipticalFootprintWeight(const StarRecord& star, double px, double py) noexcept;

}  // namespace velmora::stardetection
