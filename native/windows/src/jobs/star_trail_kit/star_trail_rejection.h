#pragma once
// Which pixels of one Star Trail source frame the host path leaves out of the
// lighten merge: its nearest frames in time are registered onto it, so that
// stars line up and only moving things (satellites, aircraft) differ. The mask
// comes from the Star Trail engine's neighbour test when the frames convert to
// image records, otherwise from an outlier test against the neighbours' median
// kept only where the marks look like trails. Masks are 8-bit, one channel,
// the frame's size; non-zero rejects; an empty matrix rejects nothing.
// Nothing here throws for image content; OpenCV errors on malformed matrices
// pass through.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "jobs/job_files.h"
#include "startrail/settings.h"

// Streak-filter and outlier-test figures of one `rejectionMode`.
struct VLTrailRejectionPreset {
    std::int32_t minimumArea = 20;
    std::int32_t minimumLength = 24;
    double minimumElongation = 2.7;
    double baseFraction = 0.09;  // of the full scale, before the threshold factor
};

// "high" and "low" have their own figures; any other text is the medium preset.
VLTrailRejectionPreset VL_trailRejectionPreset(const std::string& rejectionMode);

// The engine's rejection mode for the job's word, compared exactly as the
// host's presets are: "low" and "high", anything else medium.
velmora::startrail::RejectionMode VL_engineRejectionMode(const std::string& rejectionMode);

// Luminance of one pixel in the image's own scale: the sample for one channel,
// Rec. 709 weights over B, G, R otherwise (a fourth channel is ignored).
double VL_starTrailPixelLuminance(const cv::Mat& image, std::int32_t row, std::int32_t column);

// The same for a whole row into `out` (resized to the row's width). Images of
// another depth than 8 or 16 bits, or of 2 or more than 4 channels, read as 0,
// as the one-sample accessor reads them.
void VL_starTrailLuminanceRow(const cv::Mat& image, int row, std::vector<double>& out);

// Registers `neighbor` onto `source` and warps it into the source's pixel grid
// (bilinear, 0 outside its coverage). False, with `registered` and `method`
// cleared, when the frames differ in size or type or the pair does not register.
bool VL_registerLocalWindowNeighbor(const cv::Mat& source, const cv::Mat& neighbor, cv::Mat& registered,
                                    std::string& method);

// 255 where the source's luminance exceeds the median of the registered
// images' luminance by more than `threshold`; registered pixels at 0 (outside
// a neighbour's coverage) do not vote, and a pixel nobody votes on is kept.
cv::Mat VL_buildRawOutlierMask(const cv::Mat& source, const std::vector<cv::Mat>& registered, double threshold);

// The host's own outlier mask, filtered down to trail-like marks. Empty for
// the mode "off" or without registered images.
cv::Mat VL_starTrailBuildRegisteredOutlierMask(const cv::Mat& source, const std::vector<cv::Mat>& registered,
                                               const std::string& rejectionMode, std::int32_t maskGrowPx,
                                               double rejectionThresholdPct, double aircraftSensitivity);

// Keeps the marks of a raw outlier mask that look like trails: long, thin
// components, and (outside "low", with a positive sensitivity) marks on
// straight lines found by a probabilistic Hough transform, which joins dashed
// and blinking aircraft trails; then grows the result by `maskGrowPx`.
cv::Mat VL_detectTrailStreaks(const cv::Mat& rawMask, const std::string& rejectionMode, std::int32_t maskGrowPx,
                              double aircraftSensitivity);

enum class VLRejectionMaskSource { None, Shared, HostFallback };

struct VLRejectionMaskChoice {
    cv::Mat mask;
    VLRejectionMaskSource source = VLRejectionMaskSource::None;
};

// The rejection mask of a source frame from its registered neighbours (in
// neighbour-list order): none with fewer than two, the engine's neighbour test
// when every frame converts to an image record and the test answers a mask of
// the frame's size, the host outlier mask otherwise.
VLRejectionMaskChoice VL_starTrailChooseRejectionMask(const cv::Mat& source, const std::vector<cv::Mat>& registered,
                                                      const VLStarTrailNativeJob& job);
