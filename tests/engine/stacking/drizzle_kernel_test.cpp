/*
 * These tests check the geometry that shares a drop, a small convex polygon, among unit pixels
 * centred on whole numbers. The general clip against one pixel is first checked on shapes of known
 * area and, where VELMORA_OPENCV_REFERENCE is defined, against OpenCV. It then serves as the
 * yardstick for two other routes: cutting a row strip into columns, and multiplying interval
 * overlaps for drops whose sides follow the axes. The random cases use fixed seeds, so a trial
 * number in a failure message can be found again.
 */
#include "stacking/drizzle_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#ifdef VELMORA_OPENCV_REFERENCE
#include <opencv2/imgproc.hpp>
#endif

#include "fixtures/random.h"

namespace {

using velmora::fixtures::Random;
using velmora::stacking::axisAlignedBounds;
using velmora::stacking::clipPolygonToPixel;
using velmora::stacking::clipPolygonToRows;
using velmora::stacking::clipStripToColumns;
using velmora::stacking::DropPolygon;
using velmora::stacking::intervalOverlap;
using velmora::stacking::polygonArea;

// Adds the points in the order given and relies on a new polygon starting with a count of zero.
// There is no bounds check, so the list must fit the arrays of `DropPolygon`.
DropPolygon polygon(std::initializer_list<std::pair<double, double>> points) {
    DropPolygon p;
    for (const auto& [x, y] : points) {
        p.x[p.count] = x;
        p.y[p.count] = y;
        ++p.count;
    }
    return p;
}

// A square of side `side` centred at (cx, cy), turned by `angle`.
DropPolygon rotatedSquare(double cx, double cy, double side, double angle) {
    DropPolygon p;
    p.count = 4;
    const double h = side / 2.0;
    // The corners go round the square in order; swapping two would make the outline cross itself
    // and spoil the area. Turning moves them about the centre, so the area stays side * side.
    const double corners[4][2] = {{-h, -h}, {h, -h}, {h, h}, {-h, h}};
    for (int k = 0; k < 4; ++k) {
        p.x[k] = cx + corners[k][0] * std::cos(angle) - corners[k][1] * std::sin(angle);
        p.y[k] = cy + corners[k][0] * std::sin(angle) + corners[k][1] * std::cos(angle);
    }
    return p;
}

TEST(DropKernel, AreasOfSimpleShapes) {
    // Two points enclose nothing, and the result must be exactly zero.
    EXPECT_EQ(polygonArea(polygon({{0, 0}, {1, 1}})), 0.0);
    EXPECT_DOUBLE_EQ(polygonArea(polygon({{0, 0}, {0.5, 0}, {0.5, 0.5}, {0, 0.5}})), 0.25);
    // The same square walked the other way round: the area must not turn negative with the
    // direction.
    EXPECT_DOUBLE_EQ(polygonArea(polygon({{0, 0}, {0, 0.5}, {0.5, 0.5}, {0.5, 0}})), 0.25);
    const DropPolygon unit = polygon({{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}});
    EXPECT_DOUBLE_EQ(clipPolygonToPixel(unit, -0.5, 0.5, -0.5, 0.5), 1.0);
    // Spans 0 to 1 in x against a pixel from -0.5 to 0.5, so exactly half of it falls inside.
    const DropPolygon shifted = polygon({{0, -0.5}, {1, -0.5}, {1, 0.5}, {0, 0.5}});
    EXPECT_DOUBLE_EQ(clipPolygonToPixel(shifted, -0.5, 0.5, -0.5, 0.5), 0.5);
    // Shares only the edge at x = 0.5 with the pixel. Touching must count as zero, without a
    // rounding remainder.
    const DropPolygon touching = polygon({{0.5, -0.5}, {1.5, -0.5}, {1.5, 0.5}, {0.5, 0.5}});
    EXPECT_EQ(clipPolygonToPixel(touching, -0.5, 0.5, -0.5, 0.5), 0.0);
}

#ifdef VELMORA_OPENCV_REFERENCE
// OpenCV takes the points in single precision, so the tolerance is 1e-5 here, against 1e-12 where
// two double results are compared.
TEST(DropKernel, ClippedAreaAgreesWithOpenCvForRotatedSquares) {
    Random random(12);
    for (int trial = 0; trial < 300; ++trial) {
        const DropPolygon drop = rotatedSquare(-1.0 + 2.0 * random.uniform(), -1.0 + 2.0 * random.uniform(),
                                               0.2 + 2.0 * random.uniform(), std::numbers::pi * random.uniform());
        std::vector<cv::Point2f> a;
        for (std::uint64_t k = 0; k < drop.count; ++k) {
            a.emplace_back(static_cast<float>(drop.x[k]), static_cast<float>(drop.y[k]));
        }
        const std::vector<cv::Point2f> pixel{{-0.5F, -0.5F}, {0.5F, -0.5F}, {0.5F, 0.5F}, {-0.5F, 0.5F}};
        std::vector<cv::Point2f> intersection;
        const float expected = cv::intersectConvexConvex(a, pixel, intersection, true);
        EXPECT_NEAR(clipPolygonToPixel(drop, -0.5, 0.5, -0.5, 0.5), std::max(expected, 0.0F), 1e-5) << trial;
    }
}
#endif

// No part of a drop may be lost or counted twice between neighbouring pixels. The pixels 15 to 27
// cover 14.5 to 27.5, while a square of side 1.4 reaches at most 0.99 from its centre, so with
// centres between 20 and 23 nothing falls outside the grid. The sum is divided by the drop's area,
// about 1.96.
TEST(DropKernel, TheOverlapsOfAnInteriorDropSumToOne) {
    Random random(4);
    for (int trial = 0; trial < 50; ++trial) {
        // A drop of pixfrac 0.7 mapped at scale 2 with a rotation: side 1.4.
        const DropPolygon drop = rotatedSquare(20.0 + 3.0 * random.uniform(), 20.0 + 3.0 * random.uniform(), 1.4,
                                               std::numbers::pi * random.uniform());
        double total = 0.0;
        for (int py = 15; py < 28; ++py) {
            for (int px = 15; px < 28; ++px) total += clipPolygonToPixel(drop, px - 0.5, px + 0.5, py - 0.5, py + 0.5);
        }
        EXPECT_NEAR(total / polygonArea(drop), 1.0, 1e-12);
    }
}

TEST(DropKernel, RowStripsCutIntoPixelsGiveThePixelClip) {
    Random random(8);
    for (int trial = 0; trial < 200; ++trial) {
        // Small and large turns, drops smaller and larger than a pixel, some
        // with corners on pixel limits.
        const double angle = trial % 4 == 0 ? 1e-3 * random.uniform() : std::numbers::pi * random.uniform();
        const double cx = trial % 9 == 0 ? 20.5 : 20.0 + 3.0 * random.uniform();
        const DropPolygon drop = rotatedSquare(cx, 20.0 + 3.0 * random.uniform(), 0.2 + 2.5 * random.uniform(), angle);
        for (int py = 15; py < 28; ++py) {
            // The strip is cut once for a row and then reused for each column, which must give the
            // same areas as clipping the whole drop to every pixel.
            const DropPolygon strip = clipPolygonToRows(drop, py - 0.5, py + 0.5);
            // A row the drop does not reach gives an empty strip and leaves both limits at 0. The
            // column cut must then return zero, as the general clip does.
            double minX = 0.0;
            double maxX = 0.0;
            for (std::uint64_t k = 0; k < strip.count; ++k) {
                minX = k == 0 ? strip.x[k] : std::min(minX, strip.x[k]);
                maxX = k == 0 ? strip.x[k] : std::max(maxX, strip.x[k]);
            }
            for (int px = 15; px < 28; ++px) {
                EXPECT_NEAR(clipStripToColumns(strip, minX, maxX, px - 0.5, px + 0.5),
                            clipPolygonToPixel(drop, px - 0.5, px + 0.5, py - 0.5, py + 0.5), 1e-12)
                    << trial << " at " << px << ", " << py;
            }
        }
    }
}

// The square drop of half side d around (x, y) through u = a x + b y + e,
// v = c x + f y + g, computed as Drizzle maps its corners.
DropPolygon mappedDrop(double x, double y, double d, const std::array<double, 6>& m) {
    DropPolygon p;
    p.count = 4;
    const double cx[4] = {x - d, x + d, x + d, x - d};
    const double cy[4] = {y - d, y - d, y + d, y + d};
    for (int k = 0; k < 4; ++k) {
        p.x[k] = m[0] * cx[k] + m[1] * cy[k] + m[4];
        p.y[k] = m[2] * cx[k] + m[3] * cy[k] + m[5];
    }
    return p;
}

TEST(DropKernel, BoxDropsOverlapPixelsAsTheGeneralClipDoes) {
    Random random(9);
    for (int trial = 0; trial < 400; ++trial) {
        // Shifts, uneven scales, quarter and half turns, some landing on pixel limits.
        const double sx = 0.5 + 2.0 * random.uniform();
        const double sy = trial % 5 == 0 ? sx : 0.5 + 2.0 * random.uniform();
        const double e = trial % 7 == 0 ? 0.5 : 10.0 * random.uniform();
        const double g = trial % 7 == 0 ? -0.25 : 10.0 * random.uniform();
        // In order: no turn, a quarter turn, a half turn and three quarters. Quarter turns swap
        // the roles of the axes, so the first side of the drop runs vertically instead of
        // horizontally.
        const std::array<std::array<double, 6>, 4> maps{{{sx, 0, 0, sy, e, g},
                                                        {0, -sy, sx, 0, e, g},
                                                        {-sx, 0, 0, -sy, e, g},
                                                        {0, sy, -sx, 0, e, g}}};
        const std::array<double, 6>& map = maps[static_cast<std::size_t>(trial % 4)];
        // A half side of 0.5 is a drop as large as its source pixel.
        const double d = trial % 3 == 0 ? 0.5 : 0.05 + 0.45 * random.uniform();
        const DropPolygon drop = mappedDrop(std::floor(20.0 * random.uniform()), std::floor(20.0 * random.uniform()), d, map);
        double minX = 0.0;
        double maxX = 0.0;
        double minY = 0.0;
        double maxY = 0.0;
        ASSERT_TRUE(axisAlignedBounds(drop, minX, maxX, minY, maxY)) << trial;
        // A box fills its bounds completely. With d = 0.5, sx = 2 and sy = 1.5 both sides of the
        // comparison are 2 * 1.5 = 3.
        EXPECT_NEAR((maxX - minX) * (maxY - minY), polygonArea(drop), 1e-12) << trial;
        // The range goes past the bounds on purpose. For a pixel beyond a corner both intervals
        // miss, and if the overlap were negative instead of zero, two misses would multiply to a
        // positive area.
        for (double py = std::floor(minY) - 1.0; py <= std::ceil(maxY) + 1.0; py += 1.0) {
            for (double px = std::floor(minX) - 1.0; px <= std::ceil(maxX) + 1.0; px += 1.0) {
                const double product = intervalOverlap(minX, maxX, px - 0.5, px + 0.5) *
                                       intervalOverlap(minY, maxY, py - 0.5, py + 0.5);
                EXPECT_NEAR(product, clipPolygonToPixel(drop, px - 0.5, px + 0.5, py - 0.5, py + 0.5), 1e-12)
                    << trial << " at " << px << ", " << py;
            }
        }
    }
}

TEST(DropKernel, OnlyDropsWithSidesAlongTheAxesAreBoxes) {
    double minX = 0.0;
    double maxX = 0.0;
    double minY = 0.0;
    double maxY = 0.0;
    const double tiny = 1e-9;
    // A turn this small shifts corners that should line up by only 2 * 0.35 * 1e-9 = 7e-10, yet
    // the drop must be refused: a loose tolerance would pass it off as a box.
    const std::array<double, 6> slightlyTurned{std::cos(tiny), -std::sin(tiny), std::sin(tiny), std::cos(tiny), 3.0, 4.0};
    EXPECT_FALSE(axisAlignedBounds(mappedDrop(5.0, 7.0, 0.35, slightlyTurned), minX, maxX, minY, maxY));
    EXPECT_FALSE(axisAlignedBounds(rotatedSquare(5.0, 7.0, 0.7, std::numbers::pi / 4.0), minX, maxX, minY, maxY));
    // Two of its sides follow the axes, but three corners cannot make a box.
    EXPECT_FALSE(axisAlignedBounds(polygon({{0, 0}, {1, 0}, {1, 1}}), minX, maxX, minY, maxY));
    // A sheared parallelogram with two horizontal sides.
    EXPECT_FALSE(axisAlignedBounds(polygon({{0, 0}, {1, 0}, {1.5, 1}, {0.5, 1}}), minX, maxX, minY, maxY));
    // Starts with a vertical side at the larger x, so the bounds have to be sorted into minimum
    // and maximum rather than read off fixed corners.
    ASSERT_TRUE(axisAlignedBounds(polygon({{2, 1}, {2, 3}, {0.5, 3}, {0.5, 1}}), minX, maxX, minY, maxY));
    EXPECT_EQ(minX, 0.5);
    EXPECT_EQ(maxX, 2.0);
    EXPECT_EQ(minY, 1.0);
    EXPECT_EQ(maxY, 3.0);
}

}  // namespace
