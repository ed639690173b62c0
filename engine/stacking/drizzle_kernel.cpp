/*
 * Measures how much of a convex drop falls on an output pixel by cutting the polygon with
 * half-planes and taking the shoelace area of what is left. One path cuts a drop against a pixel's
 * four sides in one call; the other cuts it to a row first, and the caller passes that strip on,
 * with its x bounds, for the column cuts. The functions share no state and take their fast exits
 * from bounding boxes, so a drop that only touches a limit yields zero.
 */
#include "stacking/drizzle_kernel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::stacking {

namespace {

// Keeps the side of the line coordinate == limit where `inside` holds; axis 0
// clips x, axis 1 clips y. At most 12 vertices are kept.
template <int Axis, typename Inside>
DropPolygon clipAgainst(const DropPolygon& in, double limit, Inside inside) noexcept {
    DropPolygon out;  // only the first `count` vertices are ever read
    if (in.count == 0) return out;
    const auto coordinate = [](const DropPolygon& p, std::uint64_t k) { return Axis == 0 ? p.x[k] : p.y[k]; };
    const auto emit = [&out](double x, double y) {
        // Cutting a convex polygon with a line adds at most one vertex, so a four-sided drop has
        // at most 8 after four cuts; the cap keeps other input inside the arrays.
        if (out.count >= 12) return;
        out.x[out.count] = x;
        out.y[out.count] = y;
        ++out.count;
    };
    // Starting with the last vertex as `a` makes the closing edge the first one walked.
    std::uint64_t a = in.count - 1;
    for (std::uint64_t b = 0; b < in.count; a = b, ++b) {
        const double ca = coordinate(in, a);
        const double cb = coordinate(in, b);
        const bool aInside = inside(ca);
        const bool bInside = inside(cb);
        if (aInside != bInside) {
            const double span = cb - ca;
            // Fraction of the way from a to b where the edge meets the limit: from 1 to 3 with
            // limit 2 it is 0.5. The clamp holds the crossing on the edge despite rounding, and a
            // nearly zero span takes a itself instead of dividing by it.
            const double t = std::fabs(span) <= 1e-15 ? 0.0 : std::clamp((limit - ca) / span, 0.0, 1.0);
            emit(in.x[a] + t * (in.x[b] - in.x[a]), in.y[a] + t * (in.y[b] - in.y[a]));
        }
        // The crossing is emitted before b, which keeps the vertices in boundary order as the area
        // sum requires. An edge going out leaves only its crossing, one coming in leaves the
        // crossing and then b.
        if (bInside) emit(in.x[b], in.y[b]);
    }
    return out;
}

}  // namespace

double polygonArea(const DropPolygon& polygon) noexcept {
    if (polygon.count < 3) return 0.0;
    double sum = 0.0;
    for (std::uint64_t k = 0, previous = polygon.count - 1; k < polygon.count; previous = k, ++k) {
        sum += polygon.x[previous] * polygon.y[k] - polygon.x[k] * polygon.y[previous];
    }
    // The sum is twice the signed area, 2 for a unit square; its sign depends on the winding,
    // which fabs removes.
    return 0.5 * std::fabs(sum);
}

double clipPolygonToPixel(const DropPolygon& polygon, double xMin, double xMax, double yMin, double yMax) noexcept {
    // A stage whose limit no vertex crosses returns the polygon unchanged, so
    // it is skipped; a drop inside the pixel needs no clipping at all.
    double minX = std::numeric_limits<double>::infinity();
    double maxX = -minX;
    double minY = minX;
    double maxY = -minX;
    for (std::uint64_t k = 0; k < polygon.count; ++k) {
        minX = std::min(minX, polygon.x[k]);
        maxX = std::max(maxX, polygon.x[k]);
        minY = std::min(minY, polygon.y[k]);
        maxY = std::max(maxY, polygon.y[k]);
    }
    if (polygon.count < 3 || maxX <= xMin || minX >= xMax || maxY <= yMin || minY >= yMax) return 0.0;  // no interior overlap
    const DropPolygon* current = &polygon;
    // Two buffers are enough for four cuts: a stage reads the latest result and writes the other
    // buffer.
    DropPolygon stages[2];
    int next = 0;
    const auto stage = [&](bool needed, auto clip) {
        if (!needed) return;
        stages[next] = clip(*current);
        current = &stages[next];
        next ^= 1;
    };
    // The bounds are those of the uncut polygon. Cutting can only shrink them, so a later stage
    // may run without need but is never wrongly skipped.
    stage(!(minX >= xMin), [xMin](const DropPolygon& p) { return clipAgainst<0>(p, xMin, [xMin](double v) { return v >= xMin; }); });
    stage(!(maxX <= xMax), [xMax](const DropPolygon& p) { return clipAgainst<0>(p, xMax, [xMax](double v) { return v <= xMax; }); });
    stage(!(minY >= yMin), [yMin](const DropPolygon& p) { return clipAgainst<1>(p, yMin, [yMin](double v) { return v >= yMin; }); });
    stage(!(maxY <= yMax), [yMax](const DropPolygon& p) { return clipAgainst<1>(p, yMax, [yMax](double v) { return v <= yMax; }); });
    return polygonArea(*current);
}

DropPolygon clipPolygonToRows(const DropPolygon& polygon, double yMin, double yMax) noexcept {
    double minY = std::numeric_limits<double>::infinity();
    double maxY = -minY;
    for (std::uint64_t k = 0; k < polygon.count; ++k) {
        minY = std::min(minY, polygon.y[k]);
        maxY = std::max(maxY, polygon.y[k]);
    }
    if (polygon.count < 3 || maxY <= yMin || minY >= yMax) return {};
    if (minY >= yMin && maxY <= yMax) return polygon;
    if (!(minY >= yMin)) {
        const DropPolygon low = clipAgainst<1>(polygon, yMin, [yMin](double v) { return v >= yMin; });
        return maxY <= yMax ? low : clipAgainst<1>(low, yMax, [yMax](double v) { return v <= yMax; });
    }
    return clipAgainst<1>(polygon, yMax, [yMax](double v) { return v <= yMax; });
}

double clipStripToColumns(const DropPolygon& strip, double stripMinX, double stripMaxX, double xMin,
                          double xMax) noexcept {
    // The passed bounds must enclose the strip: bounds that are too narrow would skip a needed cut
    // and count area outside the column, while wider ones only cost an extra cut.
    if (strip.count < 3 || stripMaxX <= xMin || stripMinX >= xMax) return 0.0;
    if (stripMinX >= xMin && stripMaxX <= xMax) return polygonArea(strip);
    if (!(stripMinX >= xMin)) {
        const DropPolygon left = clipAgainst<0>(strip, xMin, [xMin](double v) { return v >= xMin; });
        if (stripMaxX <= xMax) return polygonArea(left);
        return polygonArea(clipAgainst<0>(left, xMax, [xMax](double v) { return v <= xMax; }));
    }
    return polygonArea(clipAgainst<0>(strip, xMax, [xMax](double v) { return v <= xMax; }));
}

bool axisAlignedBounds(const DropPolygon& drop, double& minX, double& maxX, double& minY, double& maxY) noexcept {
    if (drop.count != 4) return false;
    const auto& x = drop.x;
    const auto& y = drop.y;
    // Sides 0-1 and 2-3 horizontal with 1-2 and 3-0 vertical, or the other way round.
    const bool upright = y[0] == y[1] && y[2] == y[3] && x[1] == x[2] && x[3] == x[0];
    const bool turned = x[0] == x[1] && x[2] == x[3] && y[1] == y[2] && y[3] == y[0];
    // The comparisons are exact, so a drop tilted even by rounding is refused, and the four
    // outputs are then left unwritten.
    if (!upright && !turned) return false;
    // Vertices 0 and 2 are opposite corners in both layouts, so they alone give the bounds: (2,1)
    // and (4,5) give x 2..4 and y 1..5, whatever the winding or mirroring.
    minX = std::min(x[0], x[2]);
    maxX = std::max(x[0], x[2]);
    minY = std::min(y[0], y[2]);
    maxY = std::max(y[0], y[2]);
    return true;
}

}  // namespace velmora::stacking
