/*
 * Checks the displacement mesh, the text form of a warp field and the point maps built on them. A
 * field joins a homography with an optional mesh that has the reference image's size; the mesh is
 * evaluated bilinearly between its nodes. The text tests write a field, read it back and compare
 * bits, then feed broken texts that must leave a default field behind. The map tests send points
 * forward and back again, and check that points without a finite image are reported as failures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "fixtures/random.h"
#include "registration/warp_field.h"
#include "fixtures/numbers.h"

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;

namespace {

using velmora::fixtures::kNaN;

reg::DdcGrid makeGrid(std::uint64_t width, std::uint64_t height, std::uint64_t cols, std::uint64_t rows,
                      std::uint64_t seed, double amplitude) {
    reg::DdcGrid grid{width, height, cols, rows, {}, {}, true};
    fx::Random random(seed);
    for (std::uint64_t k = 0; k < cols * rows; ++k) {
        grid.dx.push_back(amplitude * (2.0 * random.uniform() - 1.0));
        grid.dy.push_back(amplitude * (2.0 * random.uniform() - 1.0));
    }
    return grid;
}

TEST(DdcGrid, ValidityRule) {
    // The node count of an axis may be 2 to 257. Node spacing is (width - 1) / (cols - 1), so a
    // single column would divide by zero and an image one pixel wide would put all columns on one
    // spot.
    EXPECT_TRUE(reg::isDdcGridValid(makeGrid(100, 80, 257, 2, 1, 1.0)));
    EXPECT_FALSE(reg::isDdcGridValid(makeGrid(100, 80, 258, 2, 1, 1.0)));
    EXPECT_FALSE(reg::isDdcGridValid(makeGrid(100, 80, 1, 5, 1, 1.0)));
    EXPECT_FALSE(reg::isDdcGridValid(makeGrid(1, 80, 3, 3, 1, 1.0)));
    reg::DdcGrid shortArray = makeGrid(100, 80, 3, 3, 1, 1.0);
    // Both arrays must hold cols * rows values; here dy is left with 8 of 9.
    shortArray.dy.pop_back();
    EXPECT_FALSE(reg::isDdcGridValid(shortArray));
    for (double bad : {kNaN, std::numeric_limits<double>::infinity()}) {
        reg::DdcGrid grid = makeGrid(100, 80, 3, 3, 1, 1.0);
        grid.dy[4] = bad;
        EXPECT_FALSE(reg::isDdcGridValid(grid));
        grid.enabled = false;  // a disabled grid is valid whatever it holds
        EXPECT_TRUE(reg::isDdcGridValid(grid));
    }
}

TEST(DdcGrid, BilinearEvaluation) {
    // 3 x 2 nodes over a 101 x 51 image: nodes at x = 0, 50, 100 and y = 0, 50.
    reg::DdcModel model;
    // Nodes are stored row by row, so dx is 0, 1, 2 along the top and 3, 4, 5 along the bottom.
    // The point (50, 50) is column 1 of row 1, index 1 * 3 + 1 = 4.
    model.grid = {101, 51, 3, 2, {0, 1, 2, 3, 4, 5}, {10, 20, 30, 40, 50, 60}, true};
    double dx = 0.0, dy = 0.0;
    ASSERT_TRUE(reg::evaluateResidualGrid(model, 50.0, 50.0, dx, dy));
    EXPECT_EQ(dx, 4.0);
    EXPECT_EQ(dy, 50.0);
    // The centre of the first cell is the mean of nodes 0, 1, 3 and 4: (0 + 1 + 3 + 4) / 4 = 2 and
    // (10 + 20 + 40 + 50) / 4 = 30.
    ASSERT_TRUE(reg::evaluateResidualGrid(model, 25.0, 25.0, dx, dy));
    EXPECT_DOUBLE_EQ(dx, 2.0);
    EXPECT_DOUBLE_EQ(dy, 30.0);
    // Beyond the right edge: the right edge column, no extrapolation.
    ASSERT_TRUE(reg::evaluateResidualGrid(model, 1e9, 0.0, dx, dy));
    EXPECT_EQ(dx, 2.0);
    // Both axes are clamped on their own, so this point lands on the lower left node, index 3.
    ASSERT_TRUE(reg::evaluateResidualGrid(model, -5.0, 1e300, dx, dy));
    EXPECT_EQ(dx, 3.0);
    // Halfway down the right edge: (2 + 5) / 2 = 3.5 and (30 + 60) / 2 = 45.
    ASSERT_TRUE(reg::evaluateWarpMesh(model.grid, 100.0, 25.0, dx, dy));
    EXPECT_DOUBLE_EQ(dx, 3.5);
    EXPECT_DOUBLE_EQ(dy, 45.0);

    // A failed evaluation also clears the outputs, which still held 3.5 and 45 here; a caller that
    // ignores the result then adds no shift.
    EXPECT_FALSE(reg::evaluateResidualGrid(model, kNaN, 0.0, dx, dy));
    EXPECT_EQ(dx, 0.0);
    model.grid.dx[0] = kNaN;  // shows as a failed evaluation only where it is used
    EXPECT_FALSE(reg::evaluateResidualGrid(model, 0.0, 0.0, dx, dy));
    EXPECT_TRUE(reg::evaluateResidualGrid(model, 100.0, 50.0, dx, dy));
    EXPECT_FALSE(reg::evaluateWarpMesh(model.grid, 100.0, 50.0, dx, dy));  // an invalid mesh fails everywhere

    model.grid.enabled = false;
    // The 7.0 is a marker that shows whether the call really writes its outputs.
    dx = dy = 7.0;
    EXPECT_FALSE(reg::evaluateResidualGrid(model, 1.0, 1.0, dx, dy));
    EXPECT_EQ(dx, 0.0);
    dx = dy = 7.0;
    // The two functions differ on a disabled grid: the residual grid reports failure, while the
    // mesh reports success with a zero shift, so a field without a mesh can still map points.
    EXPECT_TRUE(reg::evaluateWarpMesh(model.grid, 1.0, 1.0, dx, dy));
    EXPECT_EQ(dx, 0.0);
    EXPECT_EQ(dy, 0.0);
}

// The homography is close to the identity but has a small rotation, shift and tilt, so every one
// of its nine values matters. The mesh takes the reference size, because the reader restores
// exactly that size from the text.
reg::WarpField makeField(bool withMesh) {
    reg::WarpField field;
    field.sourceWidth = 3000;
    field.sourceHeight = 2000;
    field.referenceWidth = 3100;
    field.referenceHeight = 2050;
    field.homography = {1.0012, -0.0231, 41.3, 0.0229, 0.9987, -17.9, 2.1e-7, -1.3e-7, 1.0};
    if (withMesh) field.mesh = makeGrid(3100, 2050, 21, 21, 5, 2.5);
    return field;
}

// Compares the doubles by memory, not by value, so 0.0 and -0.0 count as different and a NaN
// equals the same NaN.
bool sameBits(const reg::WarpField& a, const reg::WarpField& b) {
    const auto bitsEqual = [](const auto& x, const auto& y) {
        // The empty test comes before memcmp because data() of an empty vector may be null.
        return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0);
    };
    return a.sourceWidth == b.sourceWidth && a.sourceHeight == b.sourceHeight && a.referenceWidth == b.referenceWidth &&
           a.referenceHeight == b.referenceHeight && bitsEqual(a.homography, b.homography) &&
           a.mesh.width == b.mesh.width && a.mesh.height == b.mesh.height && a.mesh.cols == b.mesh.cols &&
           a.mesh.rows == b.mesh.rows && a.mesh.enabled == b.mesh.enabled && bitsEqual(a.mesh.dx, b.mesh.dx) &&
           bitsEqual(a.mesh.dy, b.mesh.dy);
}

// Counts the separators plus one, so a text that ended in a semicolon would count one more, empty,
// field.
std::size_t countFields(const std::string& text) {
    std::size_t n = 1;
    for (char c : text) n += c == ';' ? 1 : 0;
    return n;
}

TEST(WarpFieldText, RoundTripsBitExactly) {
    const reg::WarpField plain = makeField(false);
    const std::string plainText = reg::serializeWarpField(plain);
    EXPECT_EQ(plainText,
              "WFR1;3000;2000;3100;2050;1.0012000000000001,-0.023099999999999999,41.299999999999997,0.0229,"
              "0.99870000000000003,-17.899999999999999,2.1e-07,-1.3e-07,1;0;0;0");
    EXPECT_EQ(plainText.substr(plainText.size() - 6), ";0;0;0");
    // The nine fields are the tag, four sizes, the homography as one field, and the mesh's
    // columns, rows and enabled flag.
    EXPECT_EQ(countFields(plainText), 9u);
    reg::WarpField read;
    ASSERT_TRUE(reg::parseWarpField(plainText, read));
    reg::WarpField expected = plain;
    expected.mesh.width = 3100;  // the reader gives the mesh the reference size
    expected.mesh.height = 2050;
    EXPECT_TRUE(sameBits(read, expected));

    reg::WarpField meshed = makeField(true);
    meshed.mesh.dx[7] = 4.9406564584124654e-324;  // a subnormal survives too
    meshed.mesh.dy[8] = -0.0;
    const std::string meshText = reg::serializeWarpField(meshed);
    // Each of the 21 * 21 = 441 nodes adds one field holding its dx and dy.
    EXPECT_EQ(countFields(meshText), 9u + 441u);
    EXPECT_EQ(meshText.find(' '), std::string::npos);
    ASSERT_TRUE(reg::parseWarpField(meshText, read));
    EXPECT_TRUE(sameBits(read, meshed));
    EXPECT_TRUE(std::signbit(read.mesh.dy[8]));
    EXPECT_TRUE(reg::parseWarpField(meshText + ";", read));  // one final separator is tolerated

    // Numbers are written as printf's %.17g writes them.
    reg::WarpField odd = makeField(false);
    // The values make the format choose both notations: 0.1 is written out with 17 digits, while
    // 1e20 and 1e-300 need an exponent. The matrix stays invertible, as the writer refuses a
    // singular one.
    odd.homography = {0.1, 1e20, -1.2345678901234568e+17, 4.9406564584124654e-324, 1.0, 1e-300, 0.0, -0.0, 1.0};
    const std::string oddText = reg::serializeWarpField(odd);
    std::string expectedValues;
    for (std::size_t i = 0; i < 9; ++i) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.17g", odd.homography[i]);
        expectedValues += (i == 0 ? "" : ",") + std::string(buffer);
    }
    EXPECT_NE(oddText.find(";" + expectedValues + ";"), std::string::npos) << oddText;
    ASSERT_TRUE(reg::parseWarpField(oddText, read));
    expected = odd;
    expected.mesh.width = 3100;
    expected.mesh.height = 2050;
    EXPECT_TRUE(sameBits(read, expected));
}

TEST(WarpFieldText, MalformedTextsAreRefusedAndLeaveTheIdentityRecord) {
    const std::string plain = reg::serializeWarpField(makeField(false));
    const std::string meshed = reg::serializeWarpField(makeField(true));
    // A valid beginning shared by the cases, so that each text breaks at the place its name gives
    // and not earlier.
    const std::string head = "WFR1;3000;2000;3100;2050;";
    const std::string h9 = "1,0,0,0,1,0,0,0,1";
    // Some cases need a second look. The singular matrix has 1 * 4 - 2 * 2 = 0, the flag
    // 99999999999 exceeds a 32-bit integer, and a 2 x 2 mesh needs four node fields, so the node
    // "00" is refused for its missing comma and not for its count.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"short", "WFR1"},
        {"space before the tag", " " + plain},
        {"other tag", "WFR2" + plain.substr(4)},
        {"too few fields", head + h9 + ";0;0"},
        {"eight homography values", head + "1,0,0,0,1,0,0,0;0;0;0"},
        {"ten homography values", head + h9 + ",1;0;0;0"},
        {"empty homography value", head + "1,0,,0,1,0,0,0,1;0;0;0"},
        {"letters for a size", "WFR1;abc;2000;3100;2050;" + h9 + ";0;0;0"},
        {"negative size", "WFR1;-3000;2000;3100;2050;" + h9 + ";0;0;0"},
        {"zero size", "WFR1;0;2000;3100;2050;" + h9 + ";0;0;0"},
        {"size out of range", "WFR1;99999999999999999999;2000;3100;2050;" + h9 + ";0;0;0"},
        {"singular homography", head + "1,2,0,2,4,0,0,0,1;0;0;0"},
        {"infinite homography value", head + "1,0,inf,0,1,0,0,0,1;0;0;0"},
        {"disabled mesh with a further field", head + h9 + ";0;0;0;1,1"},
        {"enabled flag out of range", head + h9 + ";2;2;99999999999;0,0;0,0;0,0;0,0"},
        {"mesh node missing", meshed.substr(0, meshed.rfind(';'))},
        {"mesh node without comma", head + h9 + ";2;2;1;0,0;0,0;0,0;00"},
        {"empty mesh node", head + h9 + ";2;2;1;0,0;;0,0;0,0"},
        {"mesh of one column", head + h9 + ";1;2;1;0,0;0,0"},
        {"mesh of 258 columns", head + h9 + ";258;2;1"},
        {"non-finite mesh node", head + h9 + ";2;2;1;0,0;nan,0;0,0;0,0"},
    };
    for (const auto& c : cases) {
        // Starting from a full field with a mesh proves that a refused text resets every member,
        // the node arrays included, and leaves no half-read mixture.
        reg::WarpField field = makeField(true);
        EXPECT_FALSE(reg::parseWarpField(c.text, field)) << c.name;
        EXPECT_TRUE(sameBits(field, reg::WarpField{})) << c.name;
    }
    // Anything after a number's valid prefix is ignored, as the C conversions do.
    reg::WarpField field;
    // The space before the first value and the x after it are both tolerated, unlike the space
    // before the tag, which is refused above.
    EXPECT_TRUE(reg::parseWarpField(head + " 1x,0,0,0,1,0,0,0,1;0;0;0", field));
    EXPECT_TRUE(reg::parseWarpField(head + h9 + ";2;2;1;0,0;0.5,0.25,9;0,0;0,0", field));
    // The second node reads 0.5 and 0.25 and drops the third number, so the 9 does not move into
    // the next node.
    EXPECT_EQ(field.mesh.dy[1], 0.25);
}

// The writer answers an invalid field with an empty string, which the reader refuses in turn, so a
// bad field cannot pass through text unnoticed.
TEST(WarpFieldText, InvalidFieldsWriteNothing) {
    reg::WarpField zero = makeField(false);
    zero.referenceHeight = 0;
    EXPECT_EQ(reg::serializeWarpField(zero), "");
    reg::WarpField singular = makeField(false);
    // The second row is twice the first, so no inverse exists.
    singular.homography = {1, 2, 0, 2, 4, 0, 0, 0, 1};
    EXPECT_EQ(reg::serializeWarpField(singular), "");
    reg::WarpField badMesh = makeField(true);
    badMesh.mesh.dx[3] = kNaN;
    EXPECT_EQ(reg::serializeWarpField(badMesh), "");
}

TEST(WarpFieldMaps, ForwardThenInverseReturnsThePoint) {
    const reg::WarpField plain = makeField(false);
    double x = 0.0, y = 0.0;
    ASSERT_TRUE(reg::warpPoint(plain, 1234.5, 876.25, x, y));
    reg::PointD direct;
    ASSERT_TRUE(reg::applyHomography(plain.homography, {1234.5, 876.25}, direct));
    // Without a mesh the result has to be the homography's own, bit for bit; even a rounding
    // difference would mean extra arithmetic on the way.
    EXPECT_EQ(x, direct.x);
    EXPECT_EQ(y, direct.y);

    const reg::WarpField meshed = makeField(true);
    reg::Homography inverse{};
    // The caller inverts the homography once and passes it to every inverse call, so it must
    // belong to the same field.
    ASSERT_TRUE(reg::invertHomography(meshed.homography, inverse));
    fx::Random random(17);
    for (int i = 0; i < 500; ++i) {
        const double sx = random.uniform() * 2999.0, sy = random.uniform() * 1999.0;
        double rx = 0.0, ry = 0.0, bx = 0.0, by = 0.0;
        ASSERT_TRUE(reg::warpPoint(meshed, sx, sy, rx, ry));
        // The inverse has to undo the mesh shift, up to 2.5 px per axis, as well as the
        // homography; leaving the shift in would miss the 1e-6 px tolerance by far.
        ASSERT_TRUE(reg::warpPointInverse(meshed, inverse, rx, ry, bx, by));
        EXPECT_NEAR(bx, sx, 1e-6);
        EXPECT_NEAR(by, sy, 1e-6);
    }
}

TEST(WarpFieldMaps, PointsSentToInfinityFail) {
    reg::WarpField field = makeField(false);
    field.homography = {1, 0, 0, 0, 1, 0, 0.001, 0, 1};  // w = 0 on the line x = -1000
    double x = 5.0, y = 5.0;
    EXPECT_FALSE(reg::warpPoint(field, -1000.0, 3.0, x, y));
    EXPECT_FALSE(reg::warpPoint(field, kNaN, 3.0, x, y));
    reg::Homography inverse{};
    ASSERT_TRUE(reg::invertHomography(field.homography, inverse));
    // The inverse sends the reference point (1e6, 0) of w = 0 nowhere; outputs stay untouched.
    reg::Homography vanishing = {1, 0, 0, 0, 1, 0, 0.001, 0, -1000};
    x = 5.0;
    // For this matrix w = 0.001 * 1e6 - 1000 = 0. Since y was not reset, the check on it also
    // covers the failed warpPoint calls above.
    EXPECT_FALSE(reg::warpPointInverse(field, vanishing, 1e6, 0.0, x, y));
    EXPECT_EQ(x, 5.0);
    EXPECT_EQ(y, 5.0);
    reg::WarpField badMesh = makeField(true);
    badMesh.mesh.dx[0] = kNaN;
    EXPECT_FALSE(reg::warpPoint(badMesh, 10.0, 10.0, x, y));
    // The inverse still comes from the tilted field, but it maps (10, 10) with w = 0.99, so the
    // failure is due to the mesh alone.
    EXPECT_FALSE(reg::warpPointInverse(badMesh, inverse, 10.0, 10.0, x, y));
}

}  // namespace
