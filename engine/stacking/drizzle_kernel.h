#pragma once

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

}  // namespace velmora::stacking
