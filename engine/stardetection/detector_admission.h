#pragma once
// The detector's admission step: each peak measured and judged a star or a rejected candidate.

#include <cstdint>
#include <vector>

#include "runtime/cancellation.h"
#include "stardetection/detection_result.h"
#include "stardetection/detector_frame.h"
#include "stardetection/detector_grain.h"
#include "stardetection/settings.h"

namespace velmora::stardetection::detail {

// What the admission of one peak reads: the images, its sums and the limits
// that follow from the settings.
struct AdmissionInputs {
    const Frame& f;
    const InputPixels& pixels;
    const float* residual;
    const float* background;
    const Thresholds& thresholds;
    const LocalNoise& localNoise;
    const ChannelGrain& channelGrain;
    const GrainFloor& grainFloor;
    const NoLight& noLight;
    double noise;
    double skyScatter;  // measureSkyScatter; 0 leaves it out (stacking's catalogs)
    const Settings& s;
};

// Every peak in order becomes a star or a rejected candidate (the first 5000
// of them are recorded unless catalogOnly). starOfPeak maps each peak to its
// star, -1 for none.
//
// The verdicts are independent of each other, so chunks of peaks are judged
// side by side, each into lists of its own, and joined in chunk order: the
// stars and the recorded candidates come out exactly as from one walk. The
// peaks come strongest first and the strong ones cost the most to judge, so
// the chunks are small and taken by the workers as they free up.
void admitStars(const AdmissionInputs& in, const PeakList& peaks, const Accumulator* acc,
                const std::vector<std::uint32_t>& labelOf, DetectionResult& result,
                std::vector<std::int32_t>& starOfPeak, const CancellationToken& token);

}  // namespace velmora::stardetection::detail
