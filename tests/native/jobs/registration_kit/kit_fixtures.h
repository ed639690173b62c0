#pragma once
// Star frames as OpenCV matrices for the registration toolkit's tests, drawn
// from the shared star-field generator, candidate lists with known truth, and
// the lines of the logs the toolkit writes.

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fixtures/random.h"
#include "fixtures/star_field.h"
#include "images/image_adapters.h"
#include "jobs/registration_kit/star_candidates.h"

namespace kit {

// A log's lines, without their line ends.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A 16-bit gray frame of the field.
inline cv::Mat toMat16(const velmora::imaging::ImageBuffer& image) { return VL_engineImageToMat(image, CV_16U); }

inline VLStarCandidate candidateAt(double x, double y, std::int32_t peak = 100) {
    VLStarCandidate c;
    c.preciseX = x;
    c.preciseY = y;
    c.x = static_cast<std::int32_t>(std::round(x));
    c.y = static_cast<std::int32_t>(std::round(y));
    c.area = 9;
    c.peak = peak;
    return c;
}

// Moving-frame stars: a rotation by `degrees` and a scale about the origin,
// then a shift, of the reference positions; so the moving -> reference map is
// its inverse.
struct Similarity {
    double degrees = 0.0;
    double scale = 1.0;
    double dx = 0.0;
    double dy = 0.0;
};

inline VLPoint applySimilarity(const Similarity& s, double x, double y) {
    const double r = s.degrees * 3.14159265358979323846 / 180.0;
    return {s.scale * (std::cos(r) * x - std::sin(r) * y) + s.dx, s.scale * (std::sin(r) * x + std::cos(r) * y) + s.dy};
}

// `count` random reference candidates inside [margin, size - margin], peaks
// descending, and their moving counterparts under the similarity, same order.
inline void makeCandidatePair(std::size_t count, double size, const Similarity& s, std::uint64_t seed,
                              std::vector<VLStarCandidate>& reference, std::vector<VLStarCandidate>& moving) {
    velmora::fixtures::Random random(seed);
    reference.clear();
    moving.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const double x = 50.0 + random.uniform() * (size - 100.0);
        const double y = 50.0 + random.uniform() * (size - 100.0);
        const auto peak = static_cast<std::int32_t>(250 - i % 200);
        reference.push_back(candidateAt(x, y, peak));
        const VLPoint m = applySimilarity(s, x, y);
        moving.push_back(candidateAt(m.x, m.y, peak));
    }
}

}  // namespace kit

namespace kit {

// A reference star frame and a moving frame whose stars sit at
// reference + (shiftX, shiftY), with independent noise: the moving -> reference
// homography is a translation by (-shiftX, -shiftY).
struct FramePair {
    cv::Mat reference;
    cv::Mat moving;
};

inline std::vector<velmora::fixtures::TrueStar> shiftedStars(const std::vector<velmora::fixtures::TrueStar>& stars,
                                                             double shiftX, double shiftY) {
    auto moved = stars;
    for (auto& s : moved) {
        s.x += shiftX;
        s.y += shiftY;
    }
    return moved;
}

inline velmora::fixtures::FieldOptions smallField(std::uint64_t seed) {
    velmora::fixtures::FieldOptions field;
    field.width = 360;
    field.height = 280;
    field.channels = 1;
    field.background = 0.05;
    field.noiseSigma = 0.003;
    field.seed = seed;
    return field;
}

inline std::vector<velmora::fixtures::TrueStar> smallFieldStars(std::uint64_t seed) {
    velmora::fixtures::ScatterOptions scatter;
    scatter.count = 160;
    scatter.margin = 24.0;
    scatter.minSeparation = 14.0;
    scatter.peakMin = 0.15;
    scatter.peakMax = 0.7;
    scatter.moffatFraction = 0.0;
    scatter.seed = seed;
    return velmora::fixtures::scatterStars(360, 280, scatter);
}

inline FramePair makeShiftedPair(double shiftX, double shiftY, std::uint64_t seed = 5) {
    const auto stars = smallFieldStars(seed);
    return {toMat16(velmora::fixtures::renderField(smallField(seed), stars)),
            toMat16(velmora::fixtures::renderField(smallField(seed + 100), shiftedStars(stars, shiftX, shiftY)))};
}

}  // namespace kit
