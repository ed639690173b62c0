/*
 * Checks the exact pixels RenderDebugView writes for a small hand-built detection, view by view.
 * Most tests take the result of sample(), alter it where needed, draw it through render() over a
 * flat grey preview of value 100 and read single pixels back with at(), so each expected colour
 * can be worked out by hand from a blend weight and the grey. The remaining tests cover refused
 * input, an unknown view, and coordinates and radii at the limits of their types.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/images.h"
#include "stardetection/diagnostics.h"

namespace {

using velmora::runtime::CancellationToken;
using velmora::runtime::OperationCancelled;
using velmora::stardetection::DebugView;
using velmora::stardetection::DetectionResult;
using velmora::stardetection::RejectedCandidate;
using velmora::stardetection::RenderDebugView;
using velmora::stardetection::StarRecord;

using Pixel = std::array<int, 3>;
using Preview = velmora::fixtures::Rgb8Frame;

// Rows are stored top to bottom without padding, three bytes per pixel: (9, 10) at width 20 starts
// at byte (10 * 20 + 9) * 3 = 627. The casts come before the multiplication so that it is done in
// size_t. There is no bounds check, so x and y must lie inside the image.
Pixel at(const std::vector<std::uint8_t>& rgb, std::int32_t width, std::int32_t x, std::int32_t y) {
    const std::size_t i =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// The four zero defaults form the empty rectangle, which selects the whole image. Every call
// starts from an empty vector, so nothing from an earlier view can leak into the result.
std::vector<std::uint8_t> render(const Preview& p, const DetectionResult& r, DebugView view, std::int32_t left = 0,
                                 std::int32_t top = 0, std::int32_t right = 0, std::int32_t bottom = 0) {
    std::vector<std::uint8_t> out;
    RenderDebugView(out, p.rgb.data(), p.width, p.height, r, left, top, right, bottom, view, CancellationToken{});
    return out;
}

// A 20 x 20 detection with one small star at (10, 10) whose outline is a
// single pixel at (9, 10), and one rejected candidate.
DetectionResult sample() {
    DetectionResult r;
    r.width = 20;
    r.height = 20;
    StarRecord s;
    s.x = 10;
    s.y = 10;
    s.radiusMajor = s.radiusMinor = 3.0;
    s.edgeSoftness = 0.6;
    s.confidence = 0.5;
    s.sizeClass = 0;
    // The outline is deliberately not the circle of radius 3: the overlay and size class tests
    // find colour only at this listed pixel, while the mask and confidence tests follow the
    // radius.
    s.edges = {{9, 10}};
    r.stars.push_back(s);
    RejectedCandidate c;
    c.x = 4;
    c.y = 15;
    c.size = 1;
    r.rejected.push_back(c);
    return r;
}

TEST(RenderDebugView, RefusesAMissingPreviewAfterTheToken) {
    const DetectionResult r = sample();
    std::vector<std::uint8_t> out{1, 2, 3};
    const std::uint8_t byte = 0;
    // One fault per case: no pixels, a zero width, a negative height. The non-null pointer leads
    // to a single byte, so the refusal has to come before any pixel is read.
    const struct {
        const std::uint8_t* pixels;
        std::int32_t w, h;
    } cases[] = {{nullptr, 4, 4}, {&byte, 0, 4}, {&byte, 4, -2}};
    for (const auto& c : cases) {
        try {
            RenderDebugView(out, c.pixels, c.w, c.h, r, 0, 0, 0, 0, DebugView::overlay, CancellationToken{});
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Debug rendering requires a valid RGB preview.");
        }
        // The same bad arguments with a token that has already fired: OperationCancelled must win
        // over invalid_argument, which fixes the order of the two checks.
        const std::atomic<bool> fired{true};
        EXPECT_THROW(RenderDebugView(out, c.pixels, c.w, c.h, r, 0, 0, 0, 0, DebugView::overlay,
                                     CancellationToken{&fired, nullptr, 0}),
                     OperationCancelled);
    }
    // The same vector went through every refused and cancelled call, so its old contents must
    // survive both kinds of failure.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(RenderDebugView, OverlayAndSizeClassesColourOutlineAndCentre) {
    const Preview p(20, 20, 100);
    const DetectionResult r = sample();
    const auto overlay = render(p, r, DebugView::overlay);  // empty rectangle: the whole image
    // 0.95 of (54, 206, 255) over 100.
    EXPECT_EQ(at(overlay, 20, 9, 10), (Pixel{56, 201, 247}));
    // The centre is not in the outline list, so this colour comes from the centre mark, which is
    // drawn at full strength without any grey mixed in.
    EXPECT_EQ(at(overlay, 20, 10, 10), (Pixel{54, 206, 255}));
    EXPECT_EQ(at(overlay, 20, 11, 10), (Pixel{100, 100, 100}));

    // Dimmed to 0.42 and no centre mark.
    const auto classes = render(p, r, DebugView::sizeClassification);
    EXPECT_EQ(at(classes, 20, 9, 10), (Pixel{53, 198, 244}));  // 0.95 of the colour over 42
    EXPECT_EQ(at(classes, 20, 10, 10), (Pixel{42, 42, 42}));

    // Twice the scale: the outline pixel covers a 2 x 2 block.
    const Preview big(40, 40, 100);
    // The 20 x 20 rectangle fills a 40 x 40 preview, so detection pixel (9, 10) lands on columns
    // 18 to 19 and rows 20 to 21.
    const auto scaled = render(big, r, DebugView::overlay, 0, 0, 20, 20);
    for (const auto& [x, y] : {std::pair{18, 20}, {19, 20}, {18, 21}, {19, 21}})
        EXPECT_EQ(at(scaled, 40, x, y), (Pixel{56, 201, 247})) << x << "," << y;
    EXPECT_EQ(at(scaled, 40, 17, 20), (Pixel{100, 100, 100}));

    // An outline pixel outside the rectangle is not drawn.
    const auto cropped = render(Preview(10, 10, 100), r, DebugView::sizeClassification, 10, 10, 20, 20);
    // The rectangle begins at column 10, one to the right of the outline pixel at x = 9. The
    // star's centre is inside, but this view does not mark it, so the whole output is the dimmed
    // grey, 0.42 * 100 = 42.
    for (std::int32_t y = 0; y < 10; ++y)
        for (std::int32_t x = 0; x < 10; ++x) EXPECT_EQ(at(cropped, 10, x, y), (Pixel{42, 42, 42}));
}

TEST(RenderDebugView, MaskAndConfidenceAreSoftFootprints) {
    const Preview p(20, 20, 100);
    const DetectionResult r = sample();
    const auto mask = render(p, r, DebugView::detectionMask);
    EXPECT_EQ(at(mask, 20, 10, 10), (Pixel{255, 255, 255}));
    EXPECT_EQ(at(mask, 20, 0, 0), (Pixel{0, 0, 0}));
    // 3 px out along a row is the outline: weight 0.5.
    EXPECT_EQ(at(mask, 20, 13, 10), (Pixel{128, 128, 128}));
    EXPECT_EQ(at(mask, 20, 14, 10), (Pixel{0, 0, 0}));

    const auto confidence = render(p, r, DebugView::confidence);
    EXPECT_EQ(at(confidence, 20, 10, 10), (Pixel{128, 128, 128}));  // intensity 0.5
    // The confidence scales the footprint weight: 0.5 * 0.5 * 255 = 63.75, rounded to 64.
    EXPECT_EQ(at(confidence, 20, 13, 10), (Pixel{64, 64, 64}));
}

TEST(RenderDebugView, RejectedCandidatesAreCrossesOfBoundedSize) {
    const Preview p(20, 20, 100);
    DetectionResult r = sample();
    const Pixel red{240, 75, 75};  // 0.9 of (255, 72, 72) over 100
    // Size 1 at scale 1: half-size lround(1 + 2) = 3.
    auto out = render(p, r, DebugView::rejectedCandidates);
    for (int d = -3; d <= 3; ++d) {
        if (d == 0) continue;
        EXPECT_EQ(at(out, 20, 4 + d, 15 + d), red) << d;
        EXPECT_EQ(at(out, 20, 4 + d, 15 - d), red) << d;
    }
    // The second stroke blends over the already rounded first one: 0.9 * 255 + 0.1 * 240 = 253.5,
    // which becomes 254. This is why the loop above skips d = 0.
    EXPECT_EQ(at(out, 20, 4, 15), (Pixel{254, 72, 72}));     // on both strokes: blended twice
    EXPECT_EQ(at(out, 20, 0, 11), (Pixel{100, 100, 100}));   // d = -4 is beyond the cross
    EXPECT_EQ(at(out, 20, 10, 10), (Pixel{100, 100, 100}));  // stars are not drawn in this view

    // Size 40 is capped at half-size 8: from (10, 10) the cross reaches (2, 2) and (18, 18) only.
    r.rejected[0] = {10, 10, 40, 0.5, velmora::stardetection::RejectionReason::Size};
    out = render(p, r, DebugView::rejectedCandidates);
    EXPECT_EQ(at(out, 20, 2, 2), red);
    EXPECT_EQ(at(out, 20, 18, 2), red);
    EXPECT_EQ(at(out, 20, 1, 1), (Pixel{100, 100, 100}));
    EXPECT_EQ(at(out, 20, 19, 19), (Pixel{100, 100, 100}));

    // Candidates with positions no preview can hold are skipped, not converted.
    r.rejected[0].x = std::numeric_limits<double>::quiet_NaN();
    // NaN and 1e300 are two different cases, not a number and finite but far out of range;
    // converting either to an integer is undefined behaviour in C++.
    r.rejected.push_back({1e300, 5, 1, 0.5, velmora::stardetection::RejectionReason::Weak});
    EXPECT_EQ(render(p, r, DebugView::rejectedCandidates), p.rgb);
}

TEST(RenderDebugView, UnknownViewReturnsTheUnchangedPreview) {
    Preview p(13, 7, 0);
    // The values wrap at 256 and differ from byte to byte, so a shifted copy or swapped channels
    // would show up in the comparison.
    for (std::size_t i = 0; i < p.rgb.size(); ++i) p.rgb[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(render(p, sample(), static_cast<DebugView>(7)), p.rgb);
}

TEST(RenderDebugView, ExtremeRectangleAndStarsDoNotOverflow) {
    const Preview p(16, 16, 100);
    DetectionResult r = sample();
    StarRecord wild;
    wild.x = std::numeric_limits<double>::infinity();
    wild.y = 3;
    wild.edges = {{0, 0}};
    r.stars.push_back(wild);
    StarRecord huge;
    huge.x = 8;
    huge.y = 8;
    huge.radiusMajor = 1e308;
    r.stars.push_back(huge);
    // The rectangle's width, hi - lo = 2^32 - 1, does not fit in 32 signed bits, and squaring the
    // radius of 1e308 would exceed the range of a double. Only completion and the output size are
    // checked here, not the colours.
    const std::int32_t lo = std::numeric_limits<std::int32_t>::min();
    const std::int32_t hi = std::numeric_limits<std::int32_t>::max();
    for (const DebugView view : {DebugView::overlay, DebugView::detectionMask, DebugView::rejectedCandidates}) {
        std::vector<std::uint8_t> out;
        RenderDebugView(out, p.rgb.data(), p.width, p.height, r, lo, lo, hi, hi, view, CancellationToken{});
        EXPECT_EQ(out.size(), p.rgb.size());
    }
}

}  // namespace
