/*
 * Draws detection results over a copy of an RGB preview and writes the run's figures as JSON.
 * RenderDebugView works out a Mapping from image pixels to preview pixels, prepares the background
 * for the chosen view, then passes stars or rejected candidates to the draw helpers, which write
 * through a Canvas that drops pixels outside the preview. The drawing happens in a local buffer
 * that replaces the output at the very end. StatsJson is independent of the rendering and shares
 * just the view's name with it.
 */
#include "stardetection/diagnostics.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <system_error>

#include "stardetection/star_record.h"

namespace velmora::stardetection {
namespace {

using Rgb = std::array<double, 3>;

// Indexed by a star's sizeClass, so the order of the rows must follow the class numbers.
constexpr std::array<Rgb, 4> kClassColours{{
    {54, 206, 255},  // small
    {92, 220, 122},  // medium
    {255, 184, 52},  // large
    {255, 72, 116},  // saturated
}};
constexpr Rgb kRejectedColour{255, 72, 72};

// Rounds a preview coordinate; false when it is not finite or far outside any
// preview, so nothing out of range reaches an integer conversion.
bool toPixel(double v, std::int64_t& out) noexcept {
    // The negated comparison also turns NaN away, which `>=` would let through.
    if (!(std::fabs(v) < 4.0e9)) return false;
    out = std::lround(v);
    return true;
}

// Refers to the caller's bytes without owning them: they must outlive the canvas and hold width *
// height * 3 values.
class Canvas {
public:
    Canvas(std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height)
        : bytes_(bytes), width_(width), height_(height) {}

    std::int32_t width() const noexcept { return width_; }
    std::int32_t height() const noexcept { return height_; }

    // Mixes a colour over the pixel. At opacity 0.95 a channel of 100 under a colour of 255
    // becomes 5 + 242.25, stored as 247. Callers may pass positions off the canvas, as the arms of
    // a cross near the border do.
    void blend(std::int64_t x, std::int64_t y, const Rgb& colour, double opacity) noexcept {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        const double a = std::clamp(opacity, 0.0, 1.0);
        std::uint8_t* p = at(x, y);
        for (std::size_t c = 0; c < 3; ++c) {
            const double v = std::clamp(static_cast<double>(p[c]) * (1.0 - a) + colour[c] * a, 0.0, 255.0);
            p[c] = static_cast<std::uint8_t>(std::lround(v));
        }
    }

    // Keeps the brighter of the old and new grey, so overlapping footprints neither add up nor
    // depend on the order of the stars. A grey of 0.5 gives level 128.
    void maxBlend(std::int64_t x, std::int64_t y, double grey) noexcept {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        const double g = grey > 0.0 ? std::min(grey, 1.0) : 0.0;  // NaN counts as 0
        const auto level = static_cast<std::uint8_t>(std::lround(g * 255.0));
        std::uint8_t* p = at(x, y);
        for (std::size_t c = 0; c < 3; ++c) p[c] = std::max(p[c], level);
    }

private:
    // Does no bounds check, so callers test x and y first. With a width of 100, pixel (5, 2)
    // starts at byte (2 * 100 + 5) * 3 = 615.
    std::uint8_t* at(std::int64_t x, std::int64_t y) noexcept {
        return bytes_.data() +
               (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 3;
    }

    std::vector<std::uint8_t>& bytes_;
    std::int32_t width_;
    std::int32_t height_;
};

// The image region shown, with right and bottom exclusive, and the preview pixels per image pixel
// on each axis. A region 4000 wide on a preview 1000 wide has sx = 0.25.
struct Mapping {
    std::int64_t left, top, right, bottom;
    double sx, sy;
};

// Preview pixels [first, last] covering [centre - half, centre + half] clipped
// to the preview; false when that is empty.
bool pixelSpan(double centre, double half, std::int32_t size, std::int64_t& first, std::int64_t& last) noexcept {
    // Centre 10.4 with half 3 gives 7 to 14. Centre -20 gives lo = 0 and hi = -17, an empty span.
    // Both ends are clipped while still doubles, so the casts below stay within the preview.
    const double lo = std::max(std::floor(centre) - half, 0.0);
    const double hi = std::min(std::ceil(centre) + half, static_cast<double>(size - 1));
    if (!(lo <= hi)) return false;
    first = static_cast<std::int64_t>(lo);
    last = static_cast<std::int64_t>(hi);
    return true;
}

// Goes over the preview pixels around the star and asks for the footprint's weight at the image
// position of each, so the shape holds at any scale, even with sx and sy unequal.
void drawFootprint(Canvas& canvas, const Mapping& m, const StarRecord& star, double intensity) {
    const double cx = (star.x - static_cast<double>(m.left)) * m.sx;
    const double cy = (star.y - static_cast<double>(m.top)) * m.sy;
    const double extent = std::max(star.radiusMajor, star.radiusMinor) + star.edgeSoftness;
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(extent)) return;
    // The spare image pixel and preview pixel take up the half-pixel offsets that cx and cy leave
    // out but the loop's back-mapping applies.
    const double hx = std::max(std::ceil(m.sx * (extent + 1.0) + 1.0), 1.0);
    const double hy = std::max(std::ceil(m.sy * (extent + 1.0) + 1.0), 1.0);
    std::int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    if (!pixelSpan(cx, hx, canvas.width(), x0, x1) || !pixelSpan(cy, hy, canvas.height(), y0, y1)) return;
    for (std::int64_t py = y0; py <= y1; ++py) {
        const double iy = (static_cast<double>(py) + 0.5) / m.sy + static_cast<double>(m.top) - 0.5;
        for (std::int64_t px = x0; px <= x1; ++px) {
            // Image pixel centres lie at whole coordinates, hence the two halves. With sx = 0.5
            // and left = 100, preview pixel 10 maps to 10.5 / 0.5 + 100 - 0.5 = 120.5, midway
            // between the image pixels 120 and 121 it covers.
            const double ix = (static_cast<double>(px) + 0.5) / m.sx + static_cast<double>(m.left) - 0.5;
            const double weight = EllipticalFootprintWeight(star, ix, iy);
            if (weight > 0.0) canvas.maxBlend(px, py, weight * intensity);
        }
    }
    // In a reduced preview the sample points can miss a tiny star, so its centre pixel is lit
    // regardless of the weights.
    std::int64_t px = 0, py = 0;
    if (toPixel(cx, px) && toPixel(cy, py)) canvas.maxBlend(px, py, intensity);
}

void drawOutline(Canvas& canvas, const Mapping& m, const StarRecord& star, bool markCentre) {
    // Classes above 3 take the last colour instead of reading past the table.
    const Rgb& colour = kClassColours[std::min<std::size_t>(star.sizeClass, 3)];
    const double lastX = canvas.width() - 1;
    const double lastY = canvas.height() - 1;
    for (const FootprintPixel& e : star.edges) {
        if (e.x < m.left || e.x >= m.right || e.y < m.top || e.y >= m.bottom) continue;
        const auto ox = static_cast<double>(e.x - m.left);
        const auto oy = static_cast<double>(e.y - m.top);
        // An edge pixel fills the whole block it covers in the preview, so enlarged outlines have
        // no gaps: with sx = 2.5, ox = 3 fills columns 7 to 9. With sx = 0.25, ox = 5 still fills
        // column 1. The lower bound c0 keeps at least one column.
        const double c0 = std::clamp(std::floor(ox * m.sx), 0.0, lastX);
        const double c1 = std::clamp(std::ceil((ox + 1.0) * m.sx) - 1.0, c0, lastX);
        const double r0 = std::clamp(std::floor(oy * m.sy), 0.0, lastY);
        const double r1 = std::clamp(std::ceil((oy + 1.0) * m.sy) - 1.0, r0, lastY);
        for (auto py = static_cast<std::int64_t>(r0); py <= static_cast<std::int64_t>(r1); ++py)
            for (auto px = static_cast<std::int64_t>(c0); px <= static_cast<std::int64_t>(c1); ++px)
                canvas.blend(px, py, colour, 0.95);
    }
    if (!markCentre) return;
    std::int64_t px = 0, py = 0;
    if (toPixel((star.x - static_cast<double>(m.left)) * m.sx, px) &&
        toPixel((star.y - static_cast<double>(m.top)) * m.sy, py))
        canvas.blend(px, py, colour, 1.0);
}

void drawCross(Canvas& canvas, const Mapping& m, const RejectedCandidate& c, double scale) {
    // Written as a negated test so that a NaN position is skipped too.
    if (!(c.x >= static_cast<double>(m.left) && c.x < static_cast<double>(m.right) &&
          c.y >= static_cast<double>(m.top) && c.y < static_cast<double>(m.bottom)))
        return;
    std::int64_t cx = 0, cy = 0;
    if (!toPixel((c.x - static_cast<double>(m.left)) * m.sx, cx) ||
        !toPixel((c.y - static_cast<double>(m.top)) * m.sy, cy))
        return;
    // The arm grows with the candidate's size in preview pixels, from 2 up to 8: size 6 at scale
    // 0.5 gives 5, so each diagonal is 11 pixels long.
    double half = scale * c.size + 2.0;
    if (!(half >= 2.0)) half = 2.0;  // also a NaN size
    // The cap comes before the rounding, so a huge or infinite size never reaches the integer
    // conversion.
    const std::int64_t h = std::min<std::int64_t>(std::lround(std::min(half, 8.0)), 8);
    for (std::int64_t d = -h; d <= h; ++d) {
        canvas.blend(cx + d, cy + d, kRejectedColour, 0.9);
        canvas.blend(cx + d, cy - d, kRejectedColour, 0.9);
    }
}

void appendNumber(std::string& text, double value) {
    if (!std::isfinite(value)) {  // JSON has no NaN or infinity
        text += "null";
        return;
    }
    // to_chars ignores the process locale, which the host may have changed.
    std::array<char, 400> buffer{};
    // The longest finite double in this form takes 317 characters (sign, 309 digits, point, 6
    // decimals), so it fits the buffer.
    const auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 6);
    if (error != std::errc()) {
        text += "null";
        return;
    }
    text.append(buffer.data(), end);
}

}  // namespace

// Returns string literals, which the caller must not free. A value outside the listed cases is
// named "overlay" as well.
const char* DebugViewName(DebugView view) noexcept {
    switch (view) {
        case DebugView::detectionMask:
            return "detectionMask";
        case DebugView::confidence:
            return "confidence";
        case DebugView::sizeClassification:
            return "sizeClassification";
        case DebugView::rejectedCandidates:
            return "rejectedCandidates";
        default:
            return "overlay";
    }
}

// Throws on cancellation or an invalid preview, and `out` then keeps its old contents. `preview`
// must hold previewWidth * previewHeight * 3 bytes; it is not read after the copy, so it may point
// into `out`.
void RenderDebugView(std::vector<std::uint8_t>& out, const std::uint8_t* preview, std::int32_t previewWidth,
                     std::int32_t previewHeight, const DetectionResult& result, std::int32_t left, std::int32_t top,
                     std::int32_t right, std::int32_t bottom, DebugView view, const runtime::CancellationToken& token) {
    runtime::throwIfCancelled(token);
    if (preview == nullptr || previewWidth < 1 || previewHeight < 1)
        throw std::invalid_argument("Debug rendering requires a valid RGB preview.");

    Mapping m{left, top, right, bottom, 0.0, 0.0};
    // An empty or reversed region stands for the whole image.
    if (m.right <= m.left || m.bottom <= m.top) m = {0, 0, result.width, result.height, 0.0, 0.0};
    // 64-bit spans: right - left of two 32-bit values can exceed 32 bits.
    m.sx = static_cast<double>(previewWidth) / static_cast<double>(std::max<std::int64_t>(m.right - m.left, 1));
    // The minimum span of 1 avoids a division by zero when the result has no size either.
    m.sy = static_cast<double>(previewHeight) / static_cast<double>(std::max<std::int64_t>(m.bottom - m.top, 1));
    // The geometric mean gives crosses one length when the axes differ: 0.25 and 1 give 0.5.
    const double scale = std::sqrt(m.sx * m.sy);

    const std::size_t bytes = static_cast<std::size_t>(previewWidth) * static_cast<std::size_t>(previewHeight) * 3;
    std::vector<std::uint8_t> canvasBytes(preview, preview + bytes);
    if (view == DebugView::detectionMask || view == DebugView::confidence) {
        // These views need a black start, because maxBlend can only brighten and the preview would
        // show through.
        std::fill(canvasBytes.begin(), canvasBytes.end(), std::uint8_t{0});
    } else if (view == DebugView::sizeClassification) {
        // Darkens the preview under the class colours: 200 becomes 84.
        for (std::uint8_t& b : canvasBytes) b = static_cast<std::uint8_t>(std::lround(b * 0.42));
    }
    Canvas canvas(canvasBytes, previewWidth, previewHeight);

    for (const StarRecord& star : result.stars) {
        runtime::throwIfCancelled(token);
        switch (view) {
            case DebugView::detectionMask:
                drawFootprint(canvas, m, star, 1.0);
                break;
            case DebugView::confidence:
                drawFootprint(canvas, m, star, star.confidence);
                break;
            case DebugView::overlay:
                drawOutline(canvas, m, star, true);
                break;
            case DebugView::sizeClassification:
                drawOutline(canvas, m, star, false);
                break;
            // The rejected view draws no stars; its crosses follow after this loop.
            default:
                break;
        }
    }
    if (view == DebugView::rejectedCandidates) {
        for (const RejectedCandidate& c : result.rejected) {
            runtime::throwIfCancelled(token);
            drawCross(canvas, m, c, scale);
        }
    }
    // Handed over last, so a cancelled run never leaves a half-drawn picture in `out`.
    out = std::move(canvasBytes);
}

std::string StatsJson(const DetectionResult& result, DebugView view) {
    std::string text = "{";
    bool first = true;
    // Puts the comma before every member but the first. Names go in unescaped, so they must not
    // contain quotes, backslashes or control characters.
    const auto key = [&](const char* name) {
        if (!first) text += ',';
        first = false;
        text += '"';
        text += name;
        text += "\":";
    };
    const auto integer = [&](const char* name, std::uint64_t value) {
        key(name);
        text += std::to_string(value);
    };
    const auto number = [&](const char* name, double value) {
        key(name);
        appendNumber(text, value);
    };
    integer("totalStars", result.totalStars);
    integer("smallStars", result.smallStars);
    integer("mediumStars", result.mediumStars);
    integer("largeStars", result.largeStars);
    integer("saturatedStars", result.saturatedStars);
    integer("clusterCount", result.clusterCount);
    integer("rejectedCandidates", result.rejectedCandidates);
    number("averagePeak", result.averagePeak);
    number("averageRadius", result.averageRadius);
    number("averageEllipticity", result.averageEllipticity);
    number("averageConfidence", result.averageConfidence);
    number("estimatedBackground", result.estimatedBackground);
    number("estimatedNoise", result.estimatedNoise);
    integer("workerCount", result.workerCount);
    number("elapsedMs", result.elapsedMs);
    // The one string value, so its quotes are written here by hand, the last together with the
    // closing brace.
    key("debugView");
    text += '"';
    text += DebugViewName(view);
    text += "\"}";
    return text;
}

}  // namespace velmora::stardetection
