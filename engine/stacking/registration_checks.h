#pragma once
// Verifying a Light's registration on its stars, and whether a new check should replace the kept one.

#include <cstdint>
#include <vector>

#include "registration/projective_options.h"
#include "stacking/records.h"
#include "stacking/residual_grid.h"
#include "stardetection/star_record.h"

namespace velmora::stacking {

// How well an affine (and optional grid) carries a Light's stars onto the
// reference stars. A check that fails early keeps the affine it was given (or
// its refined translation), zero counts and infinite residuals.
struct RegistrationCheck {
    Affine affine{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
    std::uint64_t matches = 0;
    std::uint64_t occupiedCells = 0;  // of a 6 x 4 grid over the frame
    double matchFraction = 0.0;
    double rmsResidual = registration::kInfinity;
    double medianResidual = registration::kInfinity;
    double p90Residual = registration::kInfinity;
    double p95Residual = registration::kInfinity;
    double p99Residual = registration::kInfinity;
    double maxResidual = registration::kInfinity;
    double robustMaxResidual = registration::kInfinity;
    double centerRms = registration::kInfinity;
    double edgeRms = registration::kInfinity;
    bool passed = false;
};

// Matches within 10 px, moves the translation by the median offset, matches
// again within 3.5 px and measures the residuals. Passes at an RMS of at most
// 2.5 px with matches in at least 4 of the 24 cells.
RegistrationCheck verifyRegistrationOnStars(const std::vector<stardetection::StarRecord>& reference,
                                            const std::vector<stardetection::StarRecord>& source,
                                            const Affine& affine, const ResidualGrid* grid);

// Whether `candidate` should replace `current`: it must pass, and against a
// passed current check keep its matches, coverage, tails and edge residuals
// while its RMS stays within `rmsFactor` of the current one.
bool acceptRegistration(const RegistrationCheck& candidate, const RegistrationCheck& current, double rmsFactor);

// The counts and residual statistics; not the affine, not the passed flag.
void copyCheckToRegistration(Registration& registration, const RegistrationCheck& check);

// p -> a(b(p)).
Affine composeAffine(const Affine& a, const Affine& b) noexcept;

// Largest |A(p) - p| over the four corners (0, 0)..(w, h) and the centre.
double maxAffineDisplacement(const Affine& affine, double width, double height) noexcept;

// The wide-field solver's catalog of a Light: analysis positions on an image
// whose longer side is at most 6144 pixels, unique ids, and the brightest
// usable measure as flux. std::invalid_argument for a zero size.
registration::ProjectiveCatalog buildWideFieldCatalog(const std::vector<stardetection::StarRecord>& stars,
                                                      std::uint64_t width, std::uint64_t height);

}  // namespace velmora::stacking
