#pragma once
// The held-out residual-field check that can still accept a pentagon transform whose affine refit failed.

#include <array>
#include <string>
#include <vector>

#include "registration/affine_geometry.h"

namespace velmora::registration {

// 7 x 5 nodes over the frame's extent, node (c, r) at (c / 6, r / 4) of it, row by row.
using ResidualNodeGrid = std::array<double, 35>;

// A second chance for a pentagon transform whose affine refit failed: does the
// transform plus a smooth residual field, learnt on four fifths of the matched
// pairs, predict the held-out fifth? A passing attempt keeps the transform as
// it is; the field is not kept.
PatternAttempt checkHeldOutDdc(const std::vector<StarRecord>& reference, const std::vector<StarRecord>& frame,
                               const Affine& affine, const std::string& method, const RegistrationProfile& profile);

// Bilinear value of the node grid at frame position (x, y), the extent being
// width x height; positions outside the extent take the border value.
double sampleResidualGrid(double width, double height, const ResidualNodeGrid& grid, double x, double y) noexcept;

}  // namespace velmora::registration
