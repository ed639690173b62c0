#pragma once
// Drop geometry of Drizzle: mapped pixels as convex polygons and their areas clipped to output pixels.

#include <algorithm>
#include <array>
#include <cstdint>

namespace velmora::stacking {

// A convex polygon of at most 12 vertices: a mapped square drop, or what is
// left of one after clipping.
struct DropPolygon {
    std::array<double, 12> x;  // vertices beyond `count` are never read
    std::array<double, 12> y;
    std::uint64_t count = 0;
};

// Shoelace area; 0 below three vertices.
double polygonArea(const DropPolygon& polygon) noexcept;

// Area of the part of the polygon inside [xMin, xMax] x [yMin, yMax]
// (Sutherland-Hodgman; a point on a limit counts as inside).
double clipPolygonToPixel(const DropPolygon& polygon, double xMin, double xMax, double yMin, double yMax) noexcept;

// The part of the polygon inside yMin <= y <= yMax: an output row's strip,
// which clipStripToColumns then cuts into that row's pixels. Together they
// give clipPolygonToPixel's area up to rounding, clipping each drop against
// each row once instead of once per pixel.
DropPolygon clipPolygonToRows(const DropPolygon& polygon, double yMin, double yMax) noexcept;

// Area of the part of the strip inside xMin <= x <= xMax; stripMinX and
// stripMaxX are the strip's own x bounds.
double clipStripToColumns(const DropPolygon& strip, double stripMinX, double stripMaxX, double xMin,
                          double xMax) noexcept;

// The bounds of a four-vertex drop whose sides lie along the axes, as a
// registration of shifts, scales and quarter turns makes of a square drop;
// false for any other polygon. Its overlap with a pixel is then the product
// of two interval overlaps, the area clipPolygonToPixel gives up to rounding.
bool axisAlignedBounds(const DropPolygon& drop, double& minX, double& maxX, double& minY, double& maxY) noexcept;

// Length of [low, high] inside [limitLow, limitHigh]; 0 when they only touch or miss.
inline double intervalOverlap(double low, double high, double limitLow, double limitHigh) noexcept {
    return std::max(std::min(high, limitHigh) - std::max(low, limitLow), 0.0);
}

}  // namespace velmora::stacking
