#pragma once
// One frame's star catalog with its summary measures.

#include <vector>

#include "stardetection/star_record.h"

namespace velmora::stacking {

// The star catalog of one frame with its summary measures, filled by the dense
// star detector and by the per-Light analysis. An empty catalog has no stars
// and every measure 0. The first five measures travel into `Registration`.
struct AnalysisCatalog {
    std::vector<stardetection::StarRecord> stars;
    double fwhm = 0.0;          // median star width, pixels
    double eccentricity = 0.0;  // median ellipticity
    double snr = 0.0;           // median peak signal-to-noise ratio
    double background = 0.0;    // sky level
    double noise = 0.0;         // noise standard deviation
    double flux = 0.0;          // median star flux
    double elapsedMs = 0.0;     // time spent measuring
};

}  // namespace velmora::stacking
