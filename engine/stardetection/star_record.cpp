/*
 * Turns a point into a soft footprint weight by rotating it into the ellipse's axes and passing
 * its scaled distance from the outline through a smoothstep.
 */
#include "stardetection/star_record.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::stardetection {

double EllipticalFootprintWeight(const StarRecord& star, double px, double py) noexcept {
    const double theta = star.footprintAngle * std::numbers::pi / 180.0;
    // The floors keep the divisions below away from zero.
    const double a = std::max(star.radiusMajor, 0.2);
    const double b = std::max(star.radiusMinor, 0.2);
    const double s = std::max(star.edgeSoftness, 0.1);

    const double dx = px - star.x;
    const double dy = py - star.y;
    const double u = dx * std::cos(theta) + dy * std::sin(theta);
    const double v = dy * std::cos(theta) - dx * std::sin(theta);
    const double rho = std::sqrt(u * u / (a * a) + v * v / (b * b));
    // Exact along the minor axis, shorter along the major: with radii 4 and 2, one pixel beyond
    // the major end gives 0.5.
    const double d = (rho - 1.0) * std::min(a, b);  // signed distance from the outline, pixels

    if (d >= s) return 0.0;
    if (d <= -s) return 1.0;
    const double t = (d + s) / (2.0 * s);
    return 1.0 - t * t * (3.0 - 2.0 * t);
}

}  // namespace velmora::stardetection
