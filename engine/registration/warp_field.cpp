/*
 * Maps points between a source frame and its reference through a homography and an optional
 * residual mesh, and converts the pair to and from text. The forward map iterates because the mesh
 * is indexed by the reference point being sought; the inverse map reads the mesh directly. Writing
 * and reading both end in the same validity check, so an invalid field is neither written out nor
 * handed back by the reader.
 */
#include "registration/warp_field.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "registration/record_text.h"

namespace velmora::registration {

namespace {

constexpr int kFixedPointSteps = 8;
constexpr double kFixedPointTolerance = 1e-6;
constexpr std::size_t kHeaderFields = 9;

// The outputs are written only after every check has passed. A denominator near zero means the
// point goes to infinity.
bool mapProjective(const Homography& h, double x, double y, double& outX, double& outY) noexcept {
    const double w = h[6] * x + h[7] * y + h[8];
    if (!std::isfinite(w) || std::fabs(w) < 1e-12) return false;
    const double u = (h[0] * x + h[1] * y + h[2]) / w;
    const double v = (h[3] * x + h[4] * y + h[5]) / w;
    if (!std::isfinite(u) || !std::isfinite(v)) return false;
    outX = u;
    outY = v;
    return true;
}

// Seventeen significant digits are enough for any finite double to read back exactly, and
// std::to_chars ignores the locale, so the decimal sign cannot turn into the comma used as
// separator.
void appendDouble(std::string& text, double value) {
    std::array<char, 40> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::general, 17);
    if (error != std::errc{}) return;  // cannot happen: 40 characters hold any double at 17 digits
    text.append(buffer.data(), end);
}

// Fills the field as it goes, so a false return leaves it half-written; parseWarpField does the
// reset. Index 0 holds the tag, hence the numbers start at 1.
bool readField(std::string_view text, WarpField& field) {
    if (text.size() < 5 || text.substr(0, 5) != "WFR1;") return false;
    const std::vector<std::string_view> fields = splitRecordFields(text, ';');
    if (fields.size() < kHeaderFields) return false;
    if (!readRecordNumber(fields[1], field.sourceWidth) || !readRecordNumber(fields[2], field.sourceHeight) ||
        !readRecordNumber(fields[3], field.referenceWidth) || !readRecordNumber(fields[4], field.referenceHeight)) {
        return false;
    }
    const std::vector<std::string_view> values = splitRecordFields(fields[5], ',');
    if (values.size() != 9) return false;
    for (std::size_t i = 0; i < 9; ++i) {
        if (!readRecordNumber(values[i], field.homography[i])) return false;
    }
    DdcGrid& mesh = field.mesh;
    mesh.width = field.referenceWidth;
    mesh.height = field.referenceHeight;
    std::int32_t enabled = 0;
    if (!readRecordNumber(fields[6], mesh.cols) || !readRecordNumber(fields[7], mesh.rows) ||
        !readRecordNumber(fields[8], enabled)) {
        return false;
    }
    mesh.enabled = enabled != 0;
    // Without a mesh nothing may follow the header, so trailing fields make the text invalid.
    if (!mesh.enabled) return fields.size() == kHeaderFields;

    // Checked before the multiplication so that huge counts cannot overflow the product.
    if (mesh.cols < 1 || mesh.cols > kMaxDdcLattice || mesh.rows < 1 || mesh.rows > kMaxDdcLattice) return false;
    const std::uint64_t nodes = mesh.cols * mesh.rows;  // at most 257 * 257
    // Comparing with the fields present before allocating ties the memory used to the length of
    // the text. A 3 by 2 mesh needs 6 nodes, so 15 fields in all.
    if (fields.size() - kHeaderFields != nodes) return false;
    mesh.dx.assign(static_cast<std::size_t>(nodes), 0.0);
    mesh.dy.assign(static_cast<std::size_t>(nodes), 0.0);
    for (std::size_t k = 0; k < nodes; ++k) {
        if (!readRecordNode(fields[kHeaderFields + k], mesh.dx[k], mesh.dy[k])) return false;
    }
    return true;
}

}  // namespace

WarpField affineWarpField(const Affine& affine, std::uint64_t width, std::uint64_t height) {
    WarpField field;
    field.sourceWidth = width;
    field.sourceHeight = height;
    field.referenceWidth = width;
    field.referenceHeight = height;
    // The translation sits at indices 4 and 5 of the affine but in the third column here. {1, 0,
    // 0, 1, 5, -3} sends (10, 10) to (15, 7).
    field.homography = {affine[0], affine[1], affine[4], affine[2], affine[3], affine[5], 0.0, 0.0, 1.0};
    return field;
}

bool isWarpFieldValid(const WarpField& field) noexcept {
    if (field.sourceWidth == 0 || field.sourceHeight == 0 || field.referenceWidth == 0 || field.referenceHeight == 0) {
        return false;
    }
    for (double v : field.homography) {
        if (!std::isfinite(v)) return false;
    }
    // The inverse is discarded; only whether it exists matters here.
    Homography inverse{};
    return isDdcGridValid(field.mesh) && invertHomography(field.homography, inverse);
}

// Solves p = H(s) + mesh(p), starting from p = H(s). With H(s) = (100, 50) and a mesh shift of (2,
// 0) everywhere, the first step gives (102, 50) and the second moves nothing, so it stops. The
// outputs follow each step and may have changed even when the result is false.
bool warpPoint(const WarpField& field, double x, double y, double& outX, double& outY) noexcept {
    double hx = 0.0;
    double hy = 0.0;
    if (!mapProjective(field.homography, x, y, hx, hy)) return false;
    outX = hx;
    outY = hy;
    if (!field.mesh.enabled) return true;
    double px = hx;
    double py = hy;
    for (int step = 0; step < kFixedPointSteps; ++step) {
        double mx = 0.0;
        double my = 0.0;
        if (!evaluateWarpMeshShape(field.mesh, px, py, mx, my)) return false;
        const double nx = hx + mx;
        const double ny = hy + my;
        const double moved = std::hypot(nx - px, ny - py);
        px = nx;
        py = ny;
        outX = px;
        outY = py;
        // Using up the steps is no failure: the last estimate stands if it is finite. A NaN move
        // never satisfies this test and is caught by the final check.
        if (moved < kFixedPointTolerance) break;
    }
    return std::isfinite(px) && std::isfinite(py);
}

// No iteration is needed, since the reference point is known: (102, 50) less a shift of (2, 0) is
// (100, 50), which goes through the inverse homography.
bool warpPointInverse(const WarpField& field, const Homography& inverseHomography, double x, double y,
                      double& outX, double& outY) noexcept {
    double mx = 0.0;
    double my = 0.0;
    if (!evaluateWarpMeshShape(field.mesh, x, y, mx, my)) return false;
    return mapProjective(inverseHomography, x - mx, y - my, outX, outY);
}

std::string serializeWarpField(const WarpField& field) {
    if (!isWarpFieldValid(field)) return {};
    std::string text = "WFR1;";
    text += std::to_string(field.sourceWidth) + ';' + std::to_string(field.sourceHeight) + ';' +
            std::to_string(field.referenceWidth) + ';' + std::to_string(field.referenceHeight) + ';';
    for (std::size_t i = 0; i < 9; ++i) {
        if (i != 0) text += ',';
        appendDouble(text, field.homography[i]);
    }
    const DdcGrid& mesh = field.mesh;
    // The lattice size is written even for a disabled mesh, because the reader expects all nine
    // header fields.
    text += ';' + std::to_string(mesh.cols) + ';' + std::to_string(mesh.rows) + ';' + (mesh.enabled ? "1" : "0");
    if (mesh.enabled) {
        // Nodes go out in storage order, and the reader puts them back by the same index.
        for (std::size_t k = 0; k < mesh.dx.size(); ++k) {
            text += ';';
            appendDouble(text, mesh.dx[k]);
            text += ',';
            appendDouble(text, mesh.dy[k]);
        }
    }
    return text;
}

bool parseWarpField(std::string_view text, WarpField& field) {
    // Starts from the defaults so nothing of the caller's earlier field, such as old mesh nodes,
    // survives into the result.
    field = WarpField{};
    bool ok = false;
    try {
        ok = readField(text, field) && isWarpFieldValid(field);
    } catch (...) {
        ok = false;  // allocation failure
    }
    if (!ok) field = WarpField{};
    return ok;
}

}  // namespace velmora::registration
