#pragma once
// Star frames as OpenCV matrices for the registration toolkit's tests, drawn
// from the shared star-field generator, and candidate lists with known truth.

#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "fixtures/random.h"
#include "fixtures/star_field.h"
#include "jobs/opencv/image_adapters.h"
#include "jobs/opencv/star_candidates.h"

namespace kit {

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
