#pragma once

#include <cstdint>
#include <vector>

#include "imaging/image_buffer.h"
#include "stacking/analysis_catalog.h"
#include "stacking/records.h"
#include "stacking/settings.h"
#include "stardetection/workspace.h"

namespace velmora::stacking {

// The 8-bit RGB image the star detector takes: the frame stretched from
// location - 2.5 dispersion to location + 12 dispersion with a square-root
// curve; a mosaic is rendered through its CFA luminance, NaN renders black.
// Empty for an invalid image.
std::vector<std::uint8_t> renderDetectionImage(const imaging::ImageBuffer& image, std::uint64_t maxThreads);

// Star analysis of one Light: detection on the rendered image, photometry on
// the float data, stars ordered by confidence then flux (then id, so runs
// repeat) and capped by the settings, and the catalog's median measures.
// Stars cut by the frame border are left out: their centroids lie inward of
// the true centres, and registration would match them to the whole star.
// maxThreads 0 means no limit. A frame that cannot be analysed (invalid, or
// too large for the detector) gives an empty catalog.
AnalysisCatalog analyzeFrame(const imaging::ImageBuffer& image, const Settings& settings, std::uint64_t maxThreads);

// The working memory of analyzeFrame: the detection image and the detector's
// planes. A caller that analyses frame after frame on one thread keeps one and
// passes it to every call, so this memory is not faulted in afresh per frame;
// the catalog is the same either way. One analysis at a time per workspace.
struct AnalysisWorkspace {
    std::vector<std::uint8_t> detectionImage;
    stardetection::DetectionWorkspace detection;
};

AnalysisCatalog analyzeFrame(const imaging::ImageBuffer& image, const Settings& settings, std::uint64_t maxThreads,
                             AnalysisWorkspace& workspace);

// Copies FWHM, eccentricity, SNR, background and noise into the registration.
void copyAnalysisMeasures(Registration& registration, const AnalysisCatalog& catalog);

}  // namespace velmora::stacking
