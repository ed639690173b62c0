// The glow renderer, the whole-image entry and the debug overlay.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/math.h"
#include "runtime/counting.h"
#include "starglow/star_glow.h"

namespace velmora::starglow {

// Adds planned star glows to an image, one row at a time. RenderGlowLayer copies the input, has
// the planner turn the catalog into glows, and passes them to AddGlowRows, which sums the glows
// crossing a row into a scratch buffer before composing each pixel once. Summing first matters,
// because the easing here depends on the total glow at a pixel and not on any single star.
// ProcessFloat3 puts the star analysis in front of that path. RenderDebugOverlay stands apart: it
// dims the image and rings detections, candidates or planned stars, using the same planner for the
// last.
void ComposeGlow(float* pixel, const float* glow) noexcept {
    // Where a channel comes within reach of the ceiling, the whole glow is
    // eased by one factor: a channel clipped alone would turn the glow's hue
    // (a blue-white star's glow to neon blue, a red nebula to flat red). The
    // glow fills at most 90 % of the headroom left, so a channel the image
    // had not clipped is never clipped by the glow.
    constexpr double kKnee = 0.5;
    constexpr double kCeiling = 0.9;
    double headroom[3];
    bool eased = false;
    for (int c = 0; c < 3; ++c) {
        // The floor avoids dividing by zero or a negative number where a channel is already at 1
        // or above. There the reach becomes huge, so the whole glow shrinks to almost nothing at
        // that pixel.
        headroom[c] = std::max(1.0 - static_cast<double>(pixel[c]), 1e-6);
        eased = eased || static_cast<double>(glow[c]) > kKnee * headroom[c];
    }
    double scale = 1.0;
    if (eased) {
        double reach = 0.0;
        for (int c = 0; c < 3; ++c) reach = std::max(reach, static_cast<double>(glow[c]) / headroom[c]);
        const double x = (reach - kKnee) / (kCeiling - kKnee);
        // The curve meets the uneased case without a jump: reach 0.5 gives scale 1. Reach 0.9 is
        // brought down to 0.7, a scale of about 0.78, and larger values approach 0.9 without
        // passing it.
        scale = (kKnee + (kCeiling - kKnee) * x / (1.0 + x)) / reach;
    }
    for (int c = 0; c < 3; ++c) {
        const double sum = static_cast<double>(pixel[c]) + scale * static_cast<double>(glow[c]);
        pixel[c] = static_cast<float>(std::clamp(sum, 0.0, 1.0));
    }
}

namespace {

// The glows of `glows` whose boxes meet the rows [rowBegin, rowEnd), in order.
std::vector<std::size_t> glowsInRows(const std::vector<StarGlowPrimitive>& glows, std::int32_t rowBegin,
                                     std::int32_t rowEnd) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < glows.size(); ++i) {
        // Both ranges are half-open, so a box ending at row 8 does not meet a band that starts
        // there.
        if (glows[i].y0 < rowEnd && glows[i].y1 > rowBegin) out.push_back(i);
    }
    return out;
}

// One row's summed glow, each glow added in its order; marks the glows drawn.
void sumRowGlow(std::vector<float>& row, std::int32_t width, std::int32_t py,
                const std::vector<StarGlowPrimitive>& glows, const std::vector<std::size_t>& active,
                const std::uint8_t* skyMask, std::uint8_t* rendered) {
    const std::size_t rowStart = static_cast<std::size_t>(py) * static_cast<std::size_t>(width);
    for (const std::size_t i : active) {
        const StarGlowPrimitive& p = glows[i];
        // The active list was chosen for the whole band, so a glow in it may still miss this row.
        if (py < p.y0 || py >= p.y1) continue;
        const double colour[3] = {p.red, p.green, p.blue};
        for (std::int32_t px = p.x0; px < p.x1; ++px) {
            // The mask has one byte per pixel of the full image. Zero blocks the glow, and a null
            // mask lets it through everywhere.
            if (skyMask != nullptr && skyMask[rowStart + static_cast<std::size_t>(px)] == 0) continue;
            const double d2 = (px - p.x) * (px - p.x) + (py - p.y) * (py - p.y);
            if (d2 > p.supportRadiusSquared) continue;
            // Marked as soon as one unmasked pixel lies within the support circle, however faint
            // the glow is there.
            if (rendered != nullptr) rendered[i] = 1;
            const double t = std::clamp(1.0 - d2 / p.supportRadiusSquared, 0.0, 1.0);
            // Falls smoothly to zero at the support radius, so the glow ends without a visible
            // edge; the exponentials alone would still be above zero there.
            const double window = t * t * (3.0 - 2.0 * t);
            const double core = runtime::math::exp(-d2 / (2.0 * p.sigmaSquared));
            const double halo = runtime::math::exp(-std::sqrt(d2) / p.haloScale);
            // The two shares add up to 1, so at the star's exact centre the value equals the
            // amplitude.
            const double v = (0.58 * core + 0.42 * halo) * p.amplitude * window;
            float* g = row.data() + static_cast<std::size_t>(px) * 3;
            for (std::size_t c = 0; c < 3; ++c) g[c] += static_cast<float>(v * colour[c]);
        }
    }
}

// The column spans the boxes of the glows on row `py` cover, merged.
void rowSpans(const std::vector<StarGlowPrimitive>& glows, const std::vector<std::size_t>& active, std::int32_t py,
              std::vector<std::pair<std::int32_t, std::int32_t>>& spans) {
    spans.clear();
    for (const std::size_t i : active) {
        if (py >= glows[i].y0 && py < glows[i].y1) spans.emplace_back(glows[i].x0, glows[i].x1);
    }
    std::sort(spans.begin(), spans.end());
    std::size_t kept = 0;
    for (const auto& span : spans) {
        // Sorting by left edge makes one comparison with the last kept span enough. Touching spans
        // merge too: [2,6), [6,9) and [12,15) become [2,9) and [12,15). Writing in place works
        // because kept never passes the span being read.
        if (kept > 0 && span.first <= spans[kept - 1].second) {
            spans[kept - 1].second = std::max(spans[kept - 1].second, span.second);
        } else {
            spans[kept++] = span;
        }
    }
    spans.resize(kept);
}

}  // namespace

// Rows are independent of one another, so an image can be handled in bands with the same pixels as
// in one call. The image, layer and mask pointers must be those of the full image, since rows are
// addressed by absolute number, and the band must lie inside it.
void AddGlowRows(float* image, float* glowLayer, std::int32_t width, const std::vector<StarGlowPrimitive>& glows,
                 const std::uint8_t* skyMask, std::int32_t rowBegin, std::int32_t rowEnd, std::uint8_t* rendered) {
    const std::vector<std::size_t> active = glowsInRows(glows, rowBegin, rowEnd);
    if (active.empty() || width < 1) return;
    const std::size_t rowSamples = static_cast<std::size_t>(width) * 3;
    // Holds one full row of glow and must be all zero when a row begins, because glows are added
    // to it.
    std::vector<float> row(rowSamples, 0.0F);
    std::vector<std::pair<std::int32_t, std::int32_t>> spans;
    for (std::int32_t py = rowBegin; py < rowEnd; ++py) {
        // Only the spans the row's boxes cover are summed, composed and cleared.
        rowSpans(glows, active, py, spans);
        if (spans.empty()) continue;
        sumRowGlow(row, width, py, glows, active, skyMask, rendered);
        const std::size_t offset = static_cast<std::size_t>(py) * rowSamples;
        for (const auto& [left, right] : spans) {
            const auto begin = static_cast<std::size_t>(left) * 3;
            const auto end = static_cast<std::size_t>(right) * 3;
            for (std::size_t k = begin; k < end; k += 3) {
                // Pixels without glow keep their exact input value, even one outside 0..1, which
                // composing would clamp.
                if (row[k] == 0.0F && row[k + 1] == 0.0F && row[k + 2] == 0.0F) continue;
                if (glowLayer != nullptr) {
                    // The layer receives the summed glow before easing, so near the ceiling it can
                    // hold more than the image gained.
                    for (std::size_t c = 0; c < 3; ++c) glowLayer[offset + k + c] += row[k + c];
                }
                ComposeGlow(image + offset + k, row.data() + k);
            }
            // Restores the zero row for the next pass; otherwise this row's glow would smear down
            // the image.
            std::fill(row.begin() + static_cast<std::ptrdiff_t>(begin), row.begin() + static_cast<std::ptrdiff_t>(end),
                      0.0F);
        }
    }
}

// The image and layer are always sized for the area, zeroed when rgb is null. If amount, strength
// or opacity is zero, the image is a plain copy and the counts stay unfilled.
GlowRenderResult RenderGlowLayer(const float* rgb, std::int32_t width, std::int32_t height, const StarCatalog& catalog,
                                 const Settings& settings, const std::uint8_t* skyMask, std::int32_t originX,
                                 std::int32_t originY) {
    const auto start = std::chrono::steady_clock::now();
    const Settings s = NormalizeSettings(settings);
    // Each side is widened before multiplying, so a large area does not overflow a 32-bit product.
    const std::size_t n =
        width > 0 && height > 0 ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height) : 0;
    GlowRenderResult out;
    out.image.assign(n * 3, 0.0F);
    out.glowLayer.assign(n * 3, 0.0F);
    if (rgb == nullptr || n == 0) return out;
    std::copy(rgb, rgb + n * 3, out.image.begin());
    if (!(s.amount > 0.0) || !(s.glowStrength > 0.0) || !(s.outputOpacity > 0.0)) return out;

    const std::vector<StarGlowPrimitive> glows = BuildGlowPrimitives(catalog, width, height, s, originX, originY);
    // One flag per glow rather than a counter, so a star touching many rows counts once. Planned
    // stars hidden wholly by the mask are not counted.
    std::vector<std::uint8_t> rendered(glows.size(), 0);
    AddGlowRows(out.image.data(), out.glowLayer.data(), width, glows, skyMask, 0, height, rendered.data());
    out.renderedStars = static_cast<std::uint64_t>(std::count(rendered.begin(), rendered.end(), std::uint8_t{1}));
    out.detectedStars = catalog.detectedStars;
    out.characterizedStars = catalog.characterizedStars;
    out.rejectedCandidates = catalog.rejectedCandidates;
    out.rescuedStars = catalog.rescuedStars;
    out.elapsedMs = runtime::elapsedMs(start);
    return out;
}

GlowRenderResult ProcessFloat3(const float* rgb, std::int32_t width, std::int32_t height, const Settings& settings,
                               const std::uint8_t* skyMask) {
    const Settings s = NormalizeSettings(settings);
    // Skips the analysis when nothing could be drawn. The call below then gets an empty catalog
    // and leaves by one of its early returns.
    if (rgb != nullptr && width > 0 && height > 0 && s.amount > 0.0 && s.glowStrength > 0.0 && s.outputOpacity > 0.0) {
        const StarCatalog catalog = AnalyzeFloat3(rgb, width, height, s, skyMask);
        return RenderGlowLayer(rgb, width, height, catalog, s, skyMask, 0, 0);
    }
    return RenderGlowLayer(rgb, width, height, StarCatalog{}, s, skyMask, 0, 0);
}

// Colours the pixels whose distance from the centre is within thickness of the radius: radius 5
// and thickness 1 cover distances 4 to 6. Parts outside the image are cut off.
void DrawRing(std::vector<float>& image, std::int32_t width, std::int32_t height, double cx, double cy, double radius,
              const float colour[3], std::int32_t thickness) {
    if (width < 1 || height < 1 || !std::isfinite(cx) || !std::isfinite(cy)) return;
    const double outer = radius + thickness;
    const double inner = std::max(radius - thickness, 0.0);
    // The margin of 1 makes up for rounding the centre, which can shift the box by half a pixel.
    const double half = std::max(std::ceil(outer + 1.0), 3.0);
    const double ix = std::round(cx);
    const double iy = std::round(cy);
    // Bounds in double first, so a far-off centre never overflows an integer.
    const double left = std::max(ix - half, 0.0);
    const double right = std::min(ix + half, width - 1.0);
    const double top = std::max(iy - half, 0.0);
    const double bottom = std::min(iy + half, height - 1.0);
    if (left > right || top > bottom) return;
    for (auto py = static_cast<std::int32_t>(top); py <= static_cast<std::int32_t>(bottom); ++py) {
        for (auto px = static_cast<std::int32_t>(left); px <= static_cast<std::int32_t>(right); ++px) {
            const double d2 = (px - cx) * (px - cx) + (py - cy) * (py - cy);
            if (d2 < inner * inner || d2 > outer * outer) continue;
            float* p = image.data() + (static_cast<std::size_t>(py) * static_cast<std::size_t>(width) +
                                       static_cast<std::size_t>(px)) * 3;
            // Taking the larger value means a ring never darken a pixel, and crossing rings blend
            // whatever their order.
            for (int c = 0; c < 3; ++c) p[c] = std::max(p[c], colour[c]);
        }
    }
}

// An unlisted view value falls to the last branch, which shows planned against unplanned stars. An
// empty area gives an empty result, and a null rgb gives a black image without rings.
std::vector<float> RenderDebugOverlay(const float* rgb, std::int32_t width, std::int32_t height,
                                      const StarCatalog& catalog, const Settings& settings, std::uint32_t view,
                                      std::int32_t originX, std::int32_t originY) {
    if (width < 1 || height < 1) return {};
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    std::vector<float> out(n, 0.0F);
    if (rgb == nullptr) return out;
    // Dimming leaves even white at 0.42, so the rings stand out against bright stars.
    for (std::size_t i = 0; i < n; ++i) out[i] = std::clamp(rgb[i] * 0.42F, 0.0F, 1.0F);
    const auto ring = [&](double x, double y, double radius, const float (&colour)[3], std::int32_t thickness) {
        DrawRing(out, width, height, x - originX, y - originY, radius, colour, thickness);
    };
    // The geometric mean stands for an elongated star: sigmas 2 and 8 give 4. The floor keeps the
    // result at 0.5 or more.
    const auto radiusOf = [](double sx, double sy) { return std::sqrt(std::max(sx * sy, 0.25)); };
    if (view == static_cast<std::uint32_t>(OverlayView::detection)) {
        for (const DetectedStar& d : catalog.detections) {
            static const float kColours[4][3] = {{0.1F, 0.78F, 1.0F}, {0.15F, 1.0F, 0.3F}, {1.0F, 0.82F, 0.1F},
                                                 {1.0F, 0.15F, 1.0F}};
            ring(d.x, d.y, std::clamp(radiusOf(d.sigmaX, d.sigmaY) + 2.5, 3.0, 28.0), kColours[d.sizeClass <= 3 ? d.sizeClass : 0], 1);
        }
    } else if (view == static_cast<std::uint32_t>(OverlayView::catalog)) {
        for (const CandidateRecord& c : catalog.candidates) {
            static const float kFallback[3] = {1.0F, 0.15F, 1.0F};
            static const float kAccepted[3] = {0.1F, 1.0F, 0.35F};
            static const float kIsolation[3] = {1.0F, 0.55F, 0.08F};
            static const float kEvidence[3] = {1.0F, 0.92F, 0.1F};
            static const float kOther[3] = {1.0F, 0.18F, 0.12F};
            const auto reason = static_cast<RejectionReason>(c.reason);
            const float(&colour)[3] = reason == RejectionReason::accepted ? (c.fallback != 0 ? kFallback : kAccepted)
                                      : reason == RejectionReason::low_isolation        ? kIsolation
                                      : reason == RejectionReason::low_stellar_evidence ? kEvidence
                                                                                        : kOther;
            ring(c.x, c.y, std::clamp(c.radius + 3.0, 3.5, 34.0), colour, 1);
        }
    } else {
        std::unordered_set<std::uint64_t> chosen;
        // Uses the same planner and origin as the renderer, so with equal inputs the marked stars
        // are those it would plan.
        for (const StarGlowPrimitive& p : BuildGlowPrimitives(catalog, width, height, settings, originX, originY)) {
            chosen.insert(p.catalogIndex);
        }
        static const float kChosen[3] = {0.1F, 1.0F, 0.3F};
        static const float kOther[3] = {0.2F, 0.48F, 0.78F};
        for (std::size_t i = 0; i < catalog.stars.size(); ++i) {
            const CatalogStar& s = catalog.stars[i];
            if (chosen.count(i) != 0) {
                // Planned stars get a wider and thicker ring, so they can be told apart by more
                // than colour.
                ring(s.x, s.y, std::clamp(s.radius + 4.0, 3.5, 36.0), kChosen, 2);
            } else {
                ring(s.x, s.y, std::clamp(s.radius + 2.5, 3.5, 36.0), kOther, 1);
            }
        }
    }
    return out;
}

}  // namespace velmora::starglow
