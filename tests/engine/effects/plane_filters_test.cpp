/*
 * Checks the box blur, double box blur, maximum and minimum filters on float planes stored row by
 * row. Seeded noise or small hand-made planes go through a filter, and the result is held against
 * a slow reference, a worked value or an identity such as minimum by negation. Averages are
 * compared within a small tolerance, while copies, maxima, minima and the row and column passes
 * must agree exactly. The plane filters' last argument receives a worker count and is null where
 * no test reads it.
 */
#include "effects/plane_filters.h"

#include "runtime/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

using velmora::milkyway::BoxBlurPlane;
using velmora::milkyway::DoubleBoxBlur;
using velmora::milkyway::MaxFilterPlane;

// Steps a 32-bit linear congruential generator whose unsigned arithmetic wraps, then divides the
// upper 24 bits of the state by 2^24. A float holds 24 significant bits, so each sample is exact
// and lies in [0, 1), and a seed always gives the same plane.
std::vector<float> noisePlane(int width, int height, std::uint32_t seed) {
    std::vector<float> plane(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (float& v : plane) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
    }
    return plane;
}

// Box average straight from its definition: every sample outside the plane is
// the nearest edge sample. Separable, each pass rounded to float like the filter.
std::vector<float> referenceBox(const std::vector<float>& s, int w, int h, int r) {
    // The index stays signed until it is clamped, because x + d is negative near the left edge:
    // with n = 5, -2 becomes 0 and 6 becomes 4.
    const auto clampIndex = [](long i, int n) { return static_cast<std::size_t>(std::min<long>(std::max<long>(i, 0), n - 1)); };
    std::vector<float> rowsDone(s.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double sum = 0.0;
            for (long d = -r; d <= r; ++d) sum += s[static_cast<std::size_t>(y) * w + clampIndex(x + d, w)];
            rowsDone[static_cast<std::size_t>(y) * w + x] = static_cast<float>(sum / (2 * r + 1));
        }
    }
    std::vector<float> out(s.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double sum = 0.0;
            for (long d = -r; d <= r; ++d) sum += rowsDone[clampIndex(y + d, h) * w + static_cast<std::size_t>(x)];
            out[static_cast<std::size_t>(y) * w + x] = static_cast<float>(sum / (2 * r + 1));
        }
    }
    return out;
}

// Maximum over the square window clipped to the plane.
std::vector<float> referenceMax(const std::vector<float>& s, int w, int h, int r) {
    std::vector<float> out(s.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float best = s[static_cast<std::size_t>(y) * w + x];
            for (int yy = std::max(y - r, 0); yy <= std::min(y + r, h - 1); ++yy) {
                for (int xx = std::max(x - r, 0); xx <= std::min(x + r, w - 1); ++xx) {
                    best = std::max(best, s[static_cast<std::size_t>(yy) * w + xx]);
                }
            }
            out[static_cast<std::size_t>(y) * w + x] = best;
        }
    }
    return out;
}

// A failed ASSERT leaves only this helper, so the first bad sample ends the comparison while the
// calling test runs on. The size check comes first to keep want[i] in range.
void expectNear(const std::vector<float>& got, const std::vector<float>& want, double tolerance, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], tolerance) << what << " at sample " << i;
    }
}

TEST(PlaneFilters, RadiusZeroOrAOnePixelSideCopiesExactly) {
    struct Case {
        int width, height, radius;
    };
    // A negative radius counts as zero. With a side of one pixel the plane is copied even at
    // radius 3, although the other side has 7 samples that could be averaged.
    const Case cases[] = {{6, 5, 0}, {6, 5, -3}, {1, 7, 3}, {7, 1, 3}};
    for (const Case& c : cases) {
        const std::vector<float> source = noisePlane(c.width, c.height, 7);
        // Starts with one unrelated sample, so the filter has to resize and overwrite the caller's
        // vector.
        std::vector<float> blurred{42.0f};
        BoxBlurPlane(source, blurred, c.width, c.height, c.radius, nullptr);
        EXPECT_EQ(blurred, source);
        EXPECT_EQ(DoubleBoxBlur(source, c.width, c.height, c.radius, nullptr), source);
        EXPECT_EQ(MaxFilterPlane(source, c.width, c.height, c.radius, nullptr), source);
    }
}

TEST(PlaneFilters, BoxBlurRepeatsTheEdgeSamples) {
    // Rows of [1, 0, 0]: at x = 0 the left edge sample counts twice.
    const std::vector<float> rows{1, 0, 0, 1, 0, 0, 1, 0, 0};
    std::vector<float> blurred;
    BoxBlurPlane(rows, blurred, 3, 3, 1, nullptr);
    for (int y = 0; y < 3; ++y) {
        // The clamped windows are 1, 1, 0 at x = 0, then 1, 0, 0, then 0, 0, 0. All rows are
        // equal, so the column pass changes nothing.
        EXPECT_NEAR(blurred[static_cast<std::size_t>(3 * y)], 2.0 / 3.0, 1e-7);
        EXPECT_NEAR(blurred[static_cast<std::size_t>(3 * y + 1)], 1.0 / 3.0, 1e-7);
        EXPECT_NEAR(blurred[static_cast<std::size_t>(3 * y + 2)], 0.0, 1e-7);
    }
    // A radius beyond the plane still averages exactly: 6 copies of the near
    // edge and 5 of the far one along each axis.
    const std::vector<float> square{1, 0, 0, 0};
    BoxBlurPlane(square, blurred, 2, 2, 5, nullptr);
    const double near = 6.0 / 11.0;
    const double far = 5.0 / 11.0;
    EXPECT_NEAR(blurred[0], near * near, 1e-7);
    EXPECT_NEAR(blurred[1], far * near, 1e-7);
    EXPECT_NEAR(blurred[2], near * far, 1e-7);
    EXPECT_NEAR(blurred[3], far * far, 1e-7);
}

TEST(PlaneFilters, MatchBruteForceOnNoiseAcrossRadiiAndWorkerCounts) {
    struct Case {
        int width, height, radius;
    };
    // 300 x 260 is 78,000 samples: two workers per pass where the machine has them.
    const Case cases[] = {{7, 5, 1}, {7, 5, 9}, {300, 260, 1}, {300, 260, 6}, {120, 100, 150}, {2, 300, 4}};
    for (const Case& c : cases) {
        const std::vector<float> source = noisePlane(c.width, c.height, static_cast<std::uint32_t>(c.radius * 31 + c.width));
        std::vector<float> blurred;
        BoxBlurPlane(source, blurred, c.width, c.height, c.radius, nullptr);
        const std::vector<float> once = referenceBox(source, c.width, c.height, c.radius);
        expectNear(blurred, once, 2e-6, "box");
        // The reference blurs its own float result again, so rounding from both rounds adds up and
        // the tolerance doubles. A maximum only picks an existing sample, so it is compared
        // exactly.
        expectNear(DoubleBoxBlur(source, c.width, c.height, c.radius, nullptr),
                   referenceBox(once, c.width, c.height, c.radius), 4e-6, "double box");
        EXPECT_EQ(MaxFilterPlane(source, c.width, c.height, c.radius, nullptr),
                  referenceMax(source, c.width, c.height, c.radius));
    }
}

// The erosion is the dilation of the negated plane, negated, to the bit: ties
// and zeros of both signs included, in both storage kinds.
TEST(PlaneFilters, MinimumIsTheNegatedMaximumOfTheNegatedPlane) {
    const int w = 41;
    const int h = 33;
    std::vector<float> plane = noisePlane(w, h, 7);
    // Zeros alternate in sign: index 0 is +0, index 3 is -0. The next loop lays equal 0.25 samples
    // over every fifth index and replaces some zeros, such as the one at 6.
    for (std::size_t i = 0; i < plane.size(); i += 3) plane[i] = (i / 3) % 2 == 0 ? 0.0f : -0.0f;
    for (std::size_t i = 1; i < plane.size(); i += 5) plane[i] = 0.25f;
    // Compares bit patterns, because +0.0f == -0.0f would hide a wrong sign. The generic parameter
    // takes both the float vector and Plane.
    const auto bits = [](const auto& v) {
        std::vector<std::uint32_t> out(v.size());
        std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
        return out;
    };
    // Radius 0 leaves a window of one sample; 40 equals w - 1, so each window then covers the
    // whole plane.
    for (const int radius : {0, 1, 3, 40}) {
        SCOPED_TRACE(radius);
        std::vector<float> negated(plane);
        for (float& v : negated) v = -v;
        std::vector<float> expected = MaxFilterPlane(negated, w, h, radius, nullptr);
        for (float& v : expected) v = -v;
        EXPECT_EQ(bits(velmora::milkyway::MinFilterPlane(plane, w, h, radius, nullptr)), bits(expected));
        const velmora::milkyway::Plane own(plane.begin(), plane.end());
        EXPECT_EQ(bits(velmora::milkyway::MinFilterPlane(own, w, h, radius, nullptr)), bits(expected));
    }
}

TEST(PlaneFilters, ColumnPassIsTheRowPassOfTheTransposedPlane) {
    // Bit for bit, over any split of the columns, so rows and columns blur alike.
    const int w = 37;
    const int h = 23;
    const std::vector<float> plane = noisePlane(w, h, 99);
    std::vector<float> transposed(plane.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) transposed[static_cast<std::size_t>(x) * h + y] = plane[static_cast<std::size_t>(y) * w + x];
    for (const int r : {1, 4, 30}) {
        std::vector<float> rows(plane.size());
        // The last two arguments are a half-open range, here all w rows of the transposed plane.
        // The columns are done in two pieces, 0 to 10 and 10 to 37, into one buffer. Radius 30
        // exceeds the 23 samples of a line.
        velmora::milkyway::BoxBlurRows(transposed.data(), rows.data(), h, r, 0, static_cast<std::uint64_t>(w));
        std::vector<float> columns(plane.size());
        velmora::milkyway::BoxBlurColumns(plane.data(), columns.data(), w, h, r, 0, 10);
        velmora::milkyway::BoxBlurColumns(plane.data(), columns.data(), w, h, r, 10, static_cast<std::uint64_t>(w));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(columns[static_cast<std::size_t>(y) * w + x], rows[static_cast<std::size_t>(x) * h + y]) << r;
    }
}

TEST(PlaneFilters, MaximumSpreadsABrightSampleToAClippedSquare) {
    std::vector<float> plane(10 * 8, 0.0f);
    // From (1, 1) radius 2 reaches -1 to 3 on both axes; clipping leaves 0 to 3, a square of 16
    // samples.
    plane[1 * 10 + 1] = 1.0f;
    const std::vector<float> dilated = MaxFilterPlane(plane, 10, 8, 2, nullptr);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 10; ++x) {
            EXPECT_EQ(dilated[static_cast<std::size_t>(y * 10 + x)], (x <= 3 && y <= 3) ? 1.0f : 0.0f)
                << x << "," << y;
        }
    }
}

TEST(PlaneFilters, WorkerReportKeepsTheLargestCount) {
    const std::vector<float> source = noisePlane(300, 260, 3);
    // A machine with one hardware thread can only report 1, hence the minimum.
    const std::uint64_t expected = std::min<std::uint64_t>(2, velmora::runtime::hardwareThreads());
    std::uint64_t report = 0;
    DoubleBoxBlur(source, 300, 260, 3, &report);
    EXPECT_EQ(report, expected);
    report = 99;
    MaxFilterPlane(source, 300, 260, 3, &report);
    EXPECT_EQ(report, 99U) << "the report is never lowered";
    report = 0;
    MaxFilterPlane(source, 300, 260, 0, &report);
    EXPECT_EQ(report, 0U) << "a plain copy runs no pass";
}

TEST(PlaneFilters, PlaneOfTheWrongSizeIsRefused) {
    const std::vector<float> source(10, 0.5f);
    std::vector<float> out;
    EXPECT_THROW(BoxBlurPlane(source, out, 4, 4, 1, nullptr), std::invalid_argument);
    EXPECT_THROW(MaxFilterPlane(source, 4, 4, 1, nullptr), std::invalid_argument);
}

}  // namespace
