#pragma once
// Stack job inputs: a dense 16-bit star field drifting a little per frame.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "fixtures/star_field.h"
#include "images/image_adapters.h"

// A dense star field seen through small shifts: frames the gates keep.
inline std::vector<cv::Mat> denseShiftedFrames(int count) {
    velmora::fixtures::ScatterOptions scatter;
    scatter.count = 1800;
    scatter.margin = 20.0;
    scatter.minSeparation = 9.0;
    scatter.peakMin = 0.2;
    scatter.peakMax = 0.8;
    scatter.fwhmMin = 2.2;
    scatter.fwhmMax = 2.8;
    scatter.moffatFraction = 0.0;
    scatter.seed = 11;
    const auto stars = velmora::fixtures::scatterStars(560, 440, scatter);
    std::vector<cv::Mat> frames;
    for (int k = 0; k < count; ++k) {
        auto moved = stars;
        for (auto& s : moved) {
            s.x += 1.5 * k;
            s.y -= 1.0 * k;
        }
        velmora::fixtures::FieldOptions field;
        field.width = 560;
        field.height = 440;
        field.channels = 1;
        field.background = 0.05;
        field.noiseSigma = 0.004;
        field.seed = 40 + static_cast<std::uint64_t>(k);
        frames.push_back(VL_engineImageToMat(velmora::fixtures::renderField(field, moved), CV_16U));
    }
    return frames;
}
