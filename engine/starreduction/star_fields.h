#pragma once
// The star record's fields under the names this engine uses. The detector
// names them after what it measures (majorAxis, radiusMajor, edgeSoftness,
// background); this engine reads them as widths, profile radii, shape and
// local background. This header is the one place the two vocabularies meet.

#include "stardetection/star_record.h"

namespace velmora::starreduction::fields {

using stardetection::StarRecord;

// Twice the square roots of the footprint's second-moment eigenvalues.
inline double sigmaX(const StarRecord& s) noexcept { return s.majorAxis; }
inline double sigmaY(const StarRecord& s) noexcept { return s.minorAxis; }
inline double orientation(const StarRecord& s) noexcept { return s.angle; }
// The footprint ellipse's semi-axes and orientation.
inline double profileRadiusX(const StarRecord& s) noexcept { return s.radiusMajor; }
inline double profileRadiusY(const StarRecord& s) noexcept { return s.radiusMinor; }
inline double profileOrientation(const StarRecord& s) noexcept { return s.footprintAngle; }
inline double shape(const StarRecord& s) noexcept { return s.edgeSoftness; }
inline double localBackground(const StarRecord& s) noexcept { return s.background; }

// Writers for the records this engine makes itself.
inline void setWidths(StarRecord& s, double x, double y) noexcept {
    s.majorAxis = x;
    s.minorAxis = y;
}
inline void setProfileRadii(StarRecord& s, double x, double y) noexcept {
    s.radiusMajor = x;
    s.radiusMinor = y;
}
inline void setOrientations(StarRecord& s, double orientationDegrees, double profileDegrees) noexcept {
    s.angle = orientationDegrees;
    s.footprintAngle = profileDegrees;
}
inline void setShape(StarRecord& s, double value) noexcept { s.edgeSoftness = value; }
inline void setLocalBackground(StarRecord& s, double value) noexcept { s.background = value; }

}  // namespace velmora::starreduction::fields
