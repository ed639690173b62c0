#include "registration/warp_field.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace velmora::registration {

namespace {

constexpr int kFixedPointSteps = 8;
constexpr double kFixedPointTolerance = 1e-6;
constexpr std::size_t kHeaderFields = 9;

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

// Fields between separators, as repeated line reading with `separator` as the
// delimiter would give them: empty fields are kept, one final separator adds none.
std::vector<std::string_view> splitFields(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find(separator, begin);
        if (end == std::string_view::npos) {
            fields.push_back(text.substr(begin));
            break;
        }
        fields.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return fields;
}

// Number readers in the manner of the C library conversions: leading white
// space skipped, the longest valid prefix converted, the rest of the field
// ignored. No convertible prefix or a value out of range is a failure. A
// leading '-' on an unsigned field is a failure too (the C conversion would
// wrap it round to a huge size).
std::string_view skipSpace(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\v' || s[i] == '\f' || s[i] == '\r')) {
        ++i;
    }
    s.remove_prefix(i);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return s;
}

template <typename Integer>
bool readInteger(std::string_view field, Integer& out) noexcept {
    const std::string_view s = skipSpace(field);
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
    return error == std::errc{} && end != s.data();
}

bool readDouble(std::string_view field, double& out) noexcept {
    const std::string_view s = skipSpace(field);
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    return error == std::errc{} && end != s.data();
}

void appendDouble(std::string& text, double value) {
    std::array<char, 40> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::general, 17);
    if (error != std::errc{}) return;  // cannot happen: 40 characters hold any double at 17 digits
    text.append(buffer.data(), end);
}

bool readField(std::string_view text, WarpField& field) {
    if (text.size() < 5 || text.substr(0, 5) != "WFR1;") return false;
    const std::vector<std::string_view> fields = splitFields(text, ';');
    if (fields.size() < kHeaderFields) return false;
    if (!readInteger(fields[1], field.sourceWidth) || !readInteger(fields[2], field.sourceHeight) ||
        !readInteger(fields[3], field.referenceWidth) || !readInteger(fields[4], field.referenceHeight)) {
        return false;
    }
    const std::vector<std::string_view> values = splitFields(fields[5], ',');
    if (values.size() != 9) return false;
    for (std::size_t i = 0; i < 9; ++i) {
        if (!readDouble(values[i], field.homography[i])) return false;
    }
    DdcGrid& mesh = field.mesh;
    mesh.width = field.referenceWidth;
    mesh.height = field.referenceHeight;
    std::int32_t enabled = 0;
    if (!readInteger(fields[6], mesh.cols) || !readInteger(fields[7], mesh.rows) || !readInteger(fields[8], enabled)) {
        return false;
    }
    mesh.enabled = enabled != 0;
    if (!mesh.enabled) return fields.size() == kHeaderFields;

    if (mesh.cols < 1 || mesh.cols > kMaxDdcLattice || mesh.rows < 1 || mesh.rows > kMaxDdcLattice) return false;
    const std::uint64_t nodes = mesh.cols * mesh.rows;  // at most 257 * 257
    if (fields.size() - kHeaderFields != nodes) return false;
    mesh.dx.assign(static_cast<std::size_t>(nodes), 0.0);
    mesh.dy.assign(static_cast<std::size_t>(nodes), 0.0);
    for (std::size_t k = 0; k < nodes; ++k) {
        const std::string_view node = fields[kHeaderFields + k];
        const std::size_t comma = node.find(',');
        if (node.empty() || comma == std::string_view::npos) return false;
        if (!readDouble(node.substr(0, comma), mesh.dx[k]) || !readDouble(node.substr(comma + 1), mesh.dy[k])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool isWarpFieldValid(const WarpField& field) noexcept {
    if (field.sourceWidth == 0 || field.sourceHeight == 0 || field.referenceWidth == 0 || field.referenceHeight == 0) {
        return false;
    }
    for (double v : field.homography) {
        if (!std::isfinite(v)) return false;
    }
    Homography inverse{};
    return isDdcGridValid(field.mesh) && invertHomography(field.homography, inverse);
}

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
        if (moved < kFixedPointTolerance) break;
    }
    return std::isfinite(px) && std::isfinite(py);
}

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
    text += ';' + std::to_string(mesh.cols) + ';' + std::to_string(mesh.rows) + ';' + (mesh.enabled ? "1" : "0");
    if (mesh.enabled) {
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
