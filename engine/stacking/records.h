#pragma once
// The per-Light record of a stacking run, and the signal a cancelled stage throws.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::stacking {

// Per-Light record of a stacking run. Two flags must not be confused:
// `valid` says the Light is usable (after star analysis: its catalog holds a
// star; after registration: the registration passed), `accepted` says it takes
// part in the integration (kept by quality selection; written as VLACCEPT).
// Elsewhere in the engine the same record and its helpers go by other names:
//   valid = "accepted", accepted = "selected", rotationDegrees = "rotation",
//   rmsResidual..robustMaxResidual = rms, median, p90, p95, p99, rawMax,
//   robustMax; centerRms/edgeRms = center/edge; occupiedCells = coveredCells;
//   edgeDistortion = nonlinearCandidate; normMedianBefore/normMadBefore/
//   normMedianAfter/normMadAfter = normMedian0/normMad0/normMedian1/normMad1;
//   verifyRegistrationOnStars/RegistrationCheck = fitFrameResidualGrid/
//   FrameResidualFit; copyCheckToRegistration = copyFitStatistics;
//   canvasAffine = offsetAffineToCanvas; maxAffineDisplacement = maxCornerShift;
//   buildWideFieldCatalog = prepareReferenceIndex; fitResidualGridFromMatches =
//   refineResidualGridIncrement; addResidualGrids = combineResidualGrids;
//   remapResidualGrid = transformResidualGrid; groupKeySlug = filterSlug.
// The names used in code are the first of each pair.
struct Registration {
    // Frame-to-reference affine: reference x = a*x + b*y + dx, y = c*x + d*y + dy.
    double dx = 0.0;  // VLREGX
    double dy = 0.0;  // VLREGY
    double a = 1.0;
    double b = 0.0;
    double c = 0.0;
    double d = 1.0;
    double rotationDegrees = 0.0;  // VLROT
    double scale = 1.0;            // VLSCALE
    std::string mode;              // registration method name, VLREGMOD
    std::string transformText;     // stored "WFR1;" warp or "DDC1;" grid, or empty

    // Residuals of the matched stars, pixels.
    double rmsResidual = 0.0;  // VLRESID
    double medianResidual = 0.0;
    double p90Residual = 0.0;
    double p95Residual = 0.0;
    double p99Residual = 0.0;
    double maxResidual = 0.0;
    double robustMaxResidual = 0.0;  // largest residual inside the outlier bound
    double matchFraction = 0.0;      // matches / the smaller star count
    double centerRms = 0.0;          // matches inside the central box
    double edgeRms = 0.0;            // matches outside it
    std::uint64_t occupiedCells = 0;  // of the 6 x 4 grid over the frame
    bool edgeDistortion = false;
    std::uint64_t referenceStars = 0;
    std::uint64_t frameStars = 0;
    std::uint64_t matches = 0;
    bool valid = false;
    double registrationScore = 0.0;  // VLREGSCR
    std::string exclusionReason;     // why the run could not register the Light; empty while valid

    // Star analysis of the Light.
    double fwhm = 0.0;          // VLFWHM
    double eccentricity = 0.0;  // VLECC
    double snr = 0.0;           // VLSNR
    double background = 0.0;    // VLBG
    double noise = 0.0;         // VLNOISE

    // Quality scoring, 0 to 100, and integration.
    double transparency = 0.0;  // VLTRANS
    double cloud = 0.0;         // VLCLOUD
    double quality = 0.0;       // VLQUALITY, alias VLQUAL
    double weight = 1.0;        // VLWEIGHT
    bool accepted = true;       // VLACCEPT

    // Normalization applied to the Light.
    double normScale = 1.0;         // VLNSCALE
    double normOffset = 0.0;        // VLNOFF
    double normMedianBefore = 0.0;  // VLNMED0
    double normMadBefore = 0.0;     // VLNMAD0
    double normMedianAfter = 0.0;   // VLNMED1
    double normMadAfter = 0.0;      // VLNMAD1
    // Per channel plane of a colour Light (VLNSCLn, VLNOFFn, n from 1); empty
    // for mono, whose plane is the pair above.
    std::vector<double> normPlaneScale;
    std::vector<double> normPlaneOffset;
};

// Thrown wherever the stacking engine's cancel predicate answers yes; only the
// stacking run catches it. Deliberately outside the std::exception family.
struct CancellationRequested {};

}  // namespace velmora::stacking
