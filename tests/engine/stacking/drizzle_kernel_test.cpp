#include "stacking/drizzle_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fixtures/random.h"

namespace {

using velmora::fixtures::Random;
using velmora::stacking::clipPolygonToPixel;
using velmora::stacking::DropPolygon;
using velmora::stacking::polygonArea;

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
    const double corners[4][2] = {{-h, -h}, {h, -h}, {h, h}, {-h, h}};
    for (int k = 0; k < 4; ++k) {
        p.x[k] = cx + corners[k][0] * std::cos(angle) - corners[k][1] * std::sin(angle);
        p.y[k] = cy + corners[k][0] * std::sin(angle) + corners[k][1] * std::cos(angle);
    }
    return p;
}

TEST(DropKernel, AreasOfSimpleShapes) {
    EXPECT_EQ(polygonArea(polygon({{0, 0}, {1, 1}})), 0.0);
    EXPECT_DOUBLE_EQ(polygonArea(polygon({{0, 0}, {0.5, 0}, {0.5, 0.5}, {0, 0.5}})), 0.25);
    EXPECT_DOUBLE_EQ(polygonArea(polygon({{0, 0}, {0, 0.5}, {0.5, 0.5}, {0.5, 0}})), 0.25);
    const DropPolygon unit = polygon({{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}});
    EXPECT_DOUBLE_EQ(clipPolygonToPixel(unit, -0.5, 0.5, -0.5, 0.5), 1.0);
    const DropPolygon shifted = polygon({{0, -0.5}, {1, -0.5}, {1, 0.5}, {0, 0.5}});
    EXPECT_DOUBLE_EQ(clipPolygonToPixel(shifted, -0.5, 0.5, -0.5, 0.5), 0.5);
    const DropPolygon touching = polygon({{0.5, -0.5}, {1.5, -0.5}, {1.5, 0.5}, {0.5, 0.5}});
    EXPECT_EQ(clipPolygonToPixel(touching, -0.5, 0.5, -0.5, 0.5), 0.0);
}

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

}  // namespace
