#pragma once
// A registration as homography plus residual mesh: its check, point maps both ways and its one-line text form.

#include <cstdint>
#include <string>
#include <string_view>

#include "registration/affine_geometry.h"
#include "registration/ddc_model.h"
#include "registration/homography.h"

namespace velmora::registration {

// The registration of a source frame onto a reference frame: a homography
// (source pixels -> reference pixels) followed by a residual mesh over the
// reference image. A source point s maps to the reference point p with
// p - mesh(p) = H(s), so the reverse map is direct and the forward map a
// fixed-point iteration. Default construction gives the identity record
// (sizes 0, H the identity, mesh disabled), which is not valid.
struct WarpField {
    std::uint64_t sourceWidth = 0;
    std::uint64_t sourceHeight = 0;
    std::uint64_t referenceWidth = 0;
    std::uint64_t referenceHeight = 0;
    Homography homography = kIdentityHomography;
    DdcGrid mesh;  // width and height are the reference's
};

// The field of an affine registration ({a, b, c, d, tx, ty}) between two
// frames of one size: the affine as its homography, no mesh.
WarpField affineWarpField(const Affine& affine, std::uint64_t width, std::uint64_t height);

// Non-zero sizes, a finite and invertible homography and a valid mesh.
bool isWarpFieldValid(const WarpField& field) noexcept;

// The two point maps run once per pixel when a frame is resampled, so they do
// not re-check every mesh node on each call: check the field once with
// isWarpFieldValid (the reader does). A non-finite node of an unchecked mesh
// still makes the maps fail wherever it takes part.

// Source point -> reference point. False when H sends the point to infinity,
// a mesh evaluation fails or the result is not finite.
bool warpPoint(const WarpField& field, double x, double y, double& outX, double& outY) noexcept;

// Reference point -> source point, with the inverse of the field's homography
// computed once by the caller. The outputs are written only on success.
bool warpPointInverse(const WarpField& field, const Homography& inverseHomography, double x, double y,
                      double& outX, double& outY) noexcept;

// One line "WFR1;..." that reads back bit-identically; empty for an invalid field.
std::string serializeWarpField(const WarpField& field);

// True when the text was read and the field is valid. On false the field is
// the identity record, never a half-read one.
bool parseWarpField(std::string_view text, WarpField& field);

}  // namespace velmora::registration
