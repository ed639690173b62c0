/*
 * Builds a repeatable star field and carries it through quantising, detection, preparation and
 * profile measurement, so a test can go straight to the pixel pass. The result keeps bytes,
 * floats, detection and prepared stars together, all describing the same image.
 */
#pragma once
// A realistic star field for the pixel-pass tests: sky noise, faint to
// saturated stars, detected and prepared the way the live glue does it.

#include <cstdint>
#include <vector>

#include "fixtures/star_field.h"
#include "stardetection/detector.h"
#include "starreduction/star_reduction.h"

namespace starreduction_test {

struct PreparedField {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> rgb;
    std::vector<float> samples;  // the bytes / 255, interleaved RGB
    velmora::stardetection::DetectionResult detection;
    std::vector<velmora::starreduction::PreparedStar> stars;
};

inline PreparedField makePreparedField(std::uint64_t width = 192, std::uint64_t height = 160, std::uint64_t seed = 3) {
    velmora::fixtures::FieldOptions field;
    field.width = width;
    field.height = height;
    field.background = 0.08;
    field.noiseSigma = 0.004;
    field.seed = seed;
    velmora::fixtures::ScatterOptions scatter;
    scatter.count = 40;
    scatter.peakMin = 0.05;
    scatter.peakMax = 1.4;  // the brightest clip: saturated stars
    scatter.fwhmMax = 6.0;
    scatter.minSeparation = 14.0;
    // Derived from the field's seed, so one argument changes both noise and star placement: seed 3
    // scatters with 13.
    scatter.seed = seed + 10;
    const velmora::fixtures::StarField f = velmora::fixtures::makeStarField(field, scatter);

    PreparedField out;
    out.width = static_cast<std::int32_t>(width);
    out.height = static_cast<std::int32_t>(height);
    out.rgb = velmora::fixtures::toRgb8(f.image);
    out.samples.resize(out.rgb.size());
    // Divided from the bytes so that the float and byte passes start from the same values and
    // their outputs can be compared.
    for (std::size_t i = 0; i < out.rgb.size(); ++i) out.samples[i] = static_cast<float>(out.rgb[i] / 255.0);
    const velmora::runtime::CancellationToken never;
    velmora::stardetection::DetectStars(out.detection, out.rgb.data(), out.width, out.height,
                                        velmora::stardetection::Settings{}, never);
    out.stars = velmora::starreduction::PrepareStars(out.detection, 0.8, true, never);
    // Has to come last: it updates the prepared stars in place, using the noise estimated by the
    // detection.
    velmora::starreduction::MeasureStarProfiles(out.stars, out.rgb.data(), out.width, out.height,
                                                out.detection.estimatedNoise, never);
    return out;
}

}  // namespace starreduction_test
