// The preview generation, request tokens, the cache preview and the invert preview.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "text/base64.h"
#include "caches/live_caches.h"
#include "caches/preview.h"

#include "native/support.h"

namespace {

using velmora::nativetest::messageOf;

// Checks how preview requests are cancelled, read and rendered, and how the invert preview changes
// pixels. The preview generation is a shared counter that goes up but not down, so tests take its
// current value and work upward from there. A cache preview needs a published source first: the
// revision answered by the publication goes into the request as its generation, and the answer
// comes back as width, height and base64 pixels joined by bars. Expected samples are worked out by
// hand from a tiny source, or by a plain reference loop.
TEST(PreviewGeneration, OnlyRisesAndAnswersTheCurrentValue) {
    const std::uint64_t base = VL_currentPreviewGeneration() + 100;
    EXPECT_EQ(VL_setPreviewGeneration(std::to_string(base)), std::to_string(base));
    EXPECT_EQ(VL_setPreviewGeneration(std::to_string(base - 7)), std::to_string(base));
    EXPECT_EQ(VL_setPreviewGeneration(""), std::to_string(base));
    EXPECT_EQ(VL_setPreviewGeneration("0"), std::to_string(base));
    // Leading white space and text after the digits are tolerated, so this reads as base + 1. An
    // empty text changes nothing, while a text without a leading number is refused, and so is a
    // negative one.
    EXPECT_EQ(VL_setPreviewGeneration(" " + std::to_string(base + 1) + "x"), std::to_string(base + 1));
    EXPECT_EQ(messageOf([] { VL_setPreviewGeneration("-1"); }),
              "The field \"generation\" must be a whole number of 0 or more, not \"-1\".");
    EXPECT_EQ(messageOf([] { VL_setPreviewGeneration("soon"); }),
              "The field \"generation\" must be a whole number of 0 or more, not \"soon\".");
    EXPECT_EQ(VL_currentPreviewGeneration(), base + 1);
}

TEST(PreviewGeneration, TokensWatchTheGenerationOfTheirRequest) {
    // None of these requests carries a generation that can be watched, so the token holds a null
    // pointer and does not count as cancelled.
    for (const char* request : {R"({})", R"({"cancelGeneration":0})", R"({"cancelGeneration":-4})",
                                R"({"cancelGeneration":"7"})", R"({"cancelGeneration":NaN})",
                                R"({"cancelGeneration":0.9})"}) {
        const auto token = VL_previewCancelToken(request);
        EXPECT_EQ(token.generation, nullptr) << request;
        EXPECT_FALSE(velmora::runtime::isCancelled(token)) << request;
    }
    const std::uint64_t g = VL_currentPreviewGeneration() + 10;
    // The fraction is dropped, so the token expects g. Making a token also raises the shared
    // generation when the request's number is higher.
    const auto current = VL_previewCancelToken("{\"cancelGeneration\":" + std::to_string(g) + ".7}");
    EXPECT_EQ(VL_currentPreviewGeneration(), g);  // the request raised the generation
    EXPECT_EQ(current.expectedGeneration, g);
    EXPECT_FALSE(velmora::runtime::isCancelled(current));
    const auto older = VL_previewCancelToken("{\"cancelGeneration\":" + std::to_string(g - 1) + "}");
    EXPECT_TRUE(velmora::runtime::isCancelled(older));  // cancelled from the start
    // The token itself is not touched. It is cancelled because the shared generation has moved
    // past the number it expects.
    VL_raisePreviewGeneration(g + 1);
    EXPECT_TRUE(velmora::runtime::isCancelled(current));
}

TEST(CachePreview, ChoosesTheSmallestLevelThatKeepsTheTargetResolution) {
    std::vector<VL_LiveCacheLevel> levels(2);
    levels[0].width = levels[0].height = 2048;
    levels[1].width = levels[1].height = 1024;
    // The answer is an index into the levels, or -1 for the full-size pixels. For a 4096 region
    // the 1024 level just suffices for a target of 1024; a target of 1025 needs the 2048 level,
    // and 4096 needs the source itself.
    const struct {
        std::int32_t region;
        std::int32_t target;
        int level;
    } cases[] = {
        {4096, 512, 1},   // whole image
        {1024, 512, 0},   // 2048 gives 512.5 and is taken; 1024 gives 256.5 and stops the walk
        {4096, 1024, 1},
        {4096, 1025, 0},
        {4096, 4096, -1},
        {100, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VL_selectLiveCacheLevel(levels, 4096, 4096, c.region, c.region, c.target, c.target), c.level)
            << c.region << " -> " << c.target;
    }
    // Each axis must keep its resolution: a wide target on a tall region stays at full size.
    EXPECT_EQ(VL_selectLiveCacheLevel(levels, 4096, 4096, 4096, 64, 64, 64), -1);
}

// A 4 x 2 source whose red channel varies, green 0 and blue 255:
//   row 0: 0 40 80 120     row 1: 200 100 50 0
std::uint64_t publishTinySource() {
    const std::uint8_t red[8] = {0, 40, 80, 120, 200, 100, 50, 0};
    std::vector<std::uint8_t> rgb;
    // Green and blue stay constant, so a channel mix-up or an offset that is not a multiple of
    // three shows at once.
    for (std::uint8_t r : red) rgb.insert(rgb.end(), {r, 0, 255});
    return std::stoull(VL_starGlowCacheSource("4|2|" + VL_base64Encode(rgb)));
}

struct Preview {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> rgb;
    std::uint8_t red(int x, int y) const { return rgb[static_cast<std::size_t>((y * width + x) * 3)]; }
};

// Splits the answer at its first two bars; the base64 alphabet has no bar, so the rest is the
// pixel data. The braces are added here, and callers pass the fields alone. A refusal is thrown
// out to the caller.
Preview preview(const std::string& requestBody) {
    const std::string answer = VL_renderSharedLiveSourcePreview("{" + requestBody + "}");
    const auto first = answer.find('|');
    const auto second = answer.find('|', first + 1);
    Preview p;
    p.width = std::stoi(answer.substr(0, first));
    p.height = std::stoi(answer.substr(first + 1, second - first - 1));
    p.rgb = VL_base64Decode(answer.substr(second + 1));
    return p;
}

TEST(CachePreview, SamplesBilinearlyWithTheEdgeFractionsOfTheUnclampedPosition) {
    const std::string generation = "\"generation\":" + std::to_string(publishTinySource());

    // Each output pixel covers 2 x 2 source pixels, and its centre falls at 0.5 or 2.5 across and
    // 0.5 down. The second one blends (80 + 120) / 2 = 100 with (50 + 0) / 2 = 25 to 62.5.
    const Preview half = preview(generation + R"(,"targetWidth":2,"targetHeight":1)");
    ASSERT_EQ(half.rgb.size(), 6u);
    EXPECT_EQ(half.red(0, 0), 85);  // (20, 150) blended half way
    EXPECT_EQ(half.red(1, 0), 63);  // 62.5 rounds away from zero
    EXPECT_EQ(half.rgb[1], 0);
    EXPECT_EQ(half.rgb[2], 255);

    const Preview up = preview(generation + R"(,"targetWidth":8,"targetHeight":4)");
    ASSERT_EQ(up.rgb.size(), 8u * 4u * 3u);
    // The column blends are 0.25 x 0 + 0.75 x 40 = 30 and 0.25 x 200 + 0.75 x 100 = 125, and the
    // rows give 0.25 x 30 + 0.75 x 125 = 101.25. The fraction comes from the position before
    // clamping; clamping the position first would give 0 here.
    EXPECT_EQ(up.red(0, 0), 101);  // position -0.25 on both axes: rows and columns 0 and 1 at 0.75
    EXPECT_EQ(up.red(7, 0), 30);   // last column alone, rows 0 and 1 at 0.75
    EXPECT_EQ(up.red(7, 3), 0);
    EXPECT_EQ(up.red(3, 1), 59);   // x 1.25, y 0.25: 50 and 87.5 blend to 59.375
}

TEST(CachePreview, ATargetWiderThanItsColumnStripsIsSampledWhole) {
    const std::string generation = "\"generation\":" + std::to_string(publishTinySource());
    const int width = 10001;  // several strips of columns and a ragged last one
    const Preview wide = preview(generation + R"(,"targetWidth":10001,"targetHeight":2)");
    ASSERT_EQ(wide.rgb.size(), static_cast<std::size_t>(width) * 2u * 3u);

    // Reference: each output column samples the two-row source linearly
    // between its neighbouring columns, clamped at the edges; rows 0 and 1
    // land exactly on the source rows.
    const double red[2][4] = {{0, 40, 80, 120}, {200, 100, 50, 0}};
    int wrong = 0;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < width; ++x) {
            // Maps the centre of the output column to source columns. The fraction below is taken
            // from the unclamped floor, so for x = 0 the position is just above -0.5 and columns 0
            // and 1 blend about half and half.
            const double position = (x + 0.5) * 4.0 / width - 0.5;
            const double below = std::floor(position);
            const int a = static_cast<int>(std::clamp(below, 0.0, 3.0));
            const int b = std::min(a + 1, 3);
            const double t = std::clamp(position - below, 0.0, 1.0);
            const double expected = red[y][a] + (red[y][b] - red[y][a]) * t;
            const std::size_t at = static_cast<std::size_t>((y * width + x) * 3);
            // The byte may differ from the exact value by half a step of rounding; 1e-9 covers
            // floating-point error. Misses are counted so that a fault gives one failure, not
            // thousands.
            if (std::abs(wide.rgb[at] - expected) > 0.5 + 1e-9 || wide.rgb[at + 1] != 0 || wide.rgb[at + 2] != 255) {
                ++wrong;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(CachePreview, ClampsTheRegionToTheImage) {
    const std::string generation = "\"generation\":" + std::to_string(publishTinySource());
    const Preview whole = preview(generation + R"(,"targetWidth":3,"targetHeight":2)");
    const struct {
        // A region without width or height, or with its sides reversed, counts as the whole image.
        // One that reaches beyond the image is cut back to it, which here gives the whole image as
        // well.
        const char* region;
        const char* meaning;
    } wholeImage[] = {
        {"", "no region"},
        {R"(,"regionLeft":2,"regionRight":2,"regionTop":0,"regionBottom":2)", "right equal to left"},
        {R"(,"regionLeft":0,"regionRight":4,"regionTop":1,"regionBottom":0)", "bottom above top"},
        {R"(,"regionLeft":-5,"regionRight":40,"regionTop":-1.4,"regionBottom":1e12)", "oversized region"},
    };
    for (const auto& c : wholeImage) {
        EXPECT_EQ(preview(generation + c.region + R"(,"targetWidth":3,"targetHeight":2)").rgb, whole.rgb) << c.meaning;
    }

    // Wholly to the right of the image: the last column (120 over 0) stretched to the target width. Its
    // first output column lies left of the column's centre and so blends in column 2 (80 over 50) by 1/3.
    const Preview last = preview(generation + R"(,"regionLeft":10,"regionRight":20,"regionTop":0,"regionBottom":2,)"
                                              R"("targetWidth":3,"targetHeight":1)");
    // The region becomes column 3 alone, but sampling may still read its neighbour. The position
    // is 3 + 0.5 / 3 - 0.5 = 2.67, so the rows give 106.67 and 16.67, and half way between them is
    // 61.67, rounded to 62.
    EXPECT_EQ(last.red(0, 0), 62);
    EXPECT_EQ(last.red(1, 0), 60);
    EXPECT_EQ(last.red(2, 0), 60);

    // Region values are rounded half away from zero: 0.5 .. 2.5 becomes columns 1 and 2 of row 0.
    const Preview rounded = preview(generation + R"(,"regionLeft":0.5,"regionRight":2.5,"regionTop":0,)"
                                                 R"("regionBottom":0.5,"targetWidth":2,"targetHeight":1)");
    EXPECT_EQ(rounded.red(0, 0), 40);
    EXPECT_EQ(rounded.red(1, 0), 80);
}

TEST(CachePreview, RefusesBadStaleAndOversizedRequests) {
    const std::uint64_t revision = publishTinySource();
    const std::string generation = "\"generation\":" + std::to_string(revision);
    // The text must start with a brace; even a leading space is refused. An empty object lacks
    // several keys, and the width is the one named. The generation must equal the revision, so one
    // lower and one higher are both stale. A target of exactly 100000000 pixels is still within
    // the limit.
    const struct {
        std::string request;
        std::string message;
    } refusals[] = {
        {"", "Invalid shared live source preview payload."},
        {" {}", "Invalid shared live source preview payload."},
        {"[]", "Invalid shared live source preview payload."},
        // Without a usable target size or a generation the answer names the key.
        {"{}", "The preview request needs \"targetWidth\" as a number of pixels (not a text)."},
        {R"({"generation":1,"targetWidth":2,"targetHeight":"2"})",
         "The preview request needs \"targetHeight\" as a number of pixels (not a text)."},
        {R"({"targetWidth":2,"targetHeight":2})",
         "The preview request has no \"generation\": pass the generation the source cache's commit answered."},
        {R"({"generation":0,"targetWidth":1,"targetHeight":1})",
         "The shared live source cache is unavailable or stale."},
        {"{\"generation\":" + std::to_string(revision - 1) + R"(,"targetWidth":1,"targetHeight":1})",
         "The shared live source cache is unavailable or stale."},
        {"{\"generation\":" + std::to_string(revision + 1) + R"(,"targetWidth":1,"targetHeight":1})",
         "The shared live source cache is unavailable or stale."},
        // Passes the size check, so it fails only later, as stale.
        {R"({"generation":0,"targetWidth":10000,"targetHeight":10000})",
         "The shared live source cache is unavailable or stale."},
        {"{" + generation + R"(,"targetWidth":10000,"targetHeight":10001})",
         "The shared live source preview target is too large. 10000 x 10001 is 100010000 pixels; a preview holds at "
         "most 100000000."},
        // A side beyond the 32-bit range saturates and is refused, not taken as 1.
        {"{" + generation + R"(,"targetWidth":3e9,"targetHeight":1})",
         "The shared live source preview target is too large. 2147483647 x 1 is 2147483647 pixels; a preview holds "
         "at most 100000000."},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(messageOf([&] { VL_renderSharedLiveSourcePreview(r.request); }), r.message) << r.request;
    }

    const std::uint64_t g = VL_currentPreviewGeneration() + 5;
    VL_raisePreviewGeneration(g);
    // The generation is current but the request asks on behalf of g - 1, which is already
    // overtaken. It has no target size either, yet cancellation is what gets reported.
    EXPECT_THROW(VL_renderSharedLiveSourcePreview("{" + generation + ",\"cancelGeneration\":" + std::to_string(g - 1) + "}"),
                 velmora::runtime::OperationCancelled);
    // Cancellation is checked before the request is read any further.
    EXPECT_THROW(VL_renderSharedLiveSourcePreview(R"({"generation":0,"cancelGeneration":1})"),
                 velmora::runtime::OperationCancelled);
    // A request whose cancel generation equals the current one is rendered: one pixel, three
    // bytes.
    EXPECT_EQ(preview(generation + ",\"targetWidth\":1,\"targetHeight\":1,\"cancelGeneration\":" + std::to_string(g))
                  .rgb.size(),
              3u);
}

TEST(InvertPreview, BlendsTowardTheInverseAndLeavesAlphaAndTailsAlone) {
    // Two four-byte pixels with alpha 7 and 99, then two bytes that do not make up a pixel. Alpha
    // and the two spare bytes must come back unchanged.
    const std::vector<std::uint8_t> pixels{0, 10, 255, 7, 100, 200, 127, 99, 1, 2};
    const auto run = [&](const std::string& amount) {
        return VL_base64Decode(VL_previewInvert(amount + "|" + VL_base64Encode(pixels)));
    };
    // The amount is a percentage held to 0..100; NaN acts as 100. At 50 every colour lands on
    // 127.5 and rounds to 128. " 25xyz" reads as 25: 10 moves a quarter of the way to 245, giving
    // 68.75 and so 69, and 255 gives 191.25 and so 191.
    const struct {
        std::string amount;
        std::vector<std::uint8_t> expected;
    } cases[] = {
        {"0", pixels},
        {"-20", pixels},
        {"100", {255, 245, 0, 7, 155, 55, 128, 99, 1, 2}},
        {"250", {255, 245, 0, 7, 155, 55, 128, 99, 1, 2}},
        {"nan", {255, 245, 0, 7, 155, 55, 128, 99, 1, 2}},
        {"50", {128, 128, 128, 7, 128, 128, 128, 99, 1, 2}},
        {" 25xyz", {64, 69, 191, 7, 114, 164, 127, 99, 1, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.amount), c.expected) << c.amount;

    // With the bar present, an empty image is valid and gives an empty answer. Without a bar the
    // payload is refused, however good the amount is.
    EXPECT_EQ(VL_previewInvert("100|"), "");
    EXPECT_EQ(messageOf([] { VL_previewInvert(""); }), "Invalid preview payload.");
    EXPECT_EQ(messageOf([] { VL_previewInvert("100"); }), "Invalid preview payload.");
    EXPECT_EQ(messageOf([] { VL_previewInvert("|AAAA"); }), "The field \"amount\" must be a number, not \"\".");
    EXPECT_EQ(messageOf([] { VL_previewInvert("strong|AAAA"); }),
              "The field \"amount\" must be a number, not \"strong\".");
    // 1e400 is a well-formed number but larger than a double can hold, so it is refused as out of
    // range and not treated as 100.
    EXPECT_EQ(messageOf([] { VL_previewInvert("1e400|AAAA"); }), "The field \"amount\" is out of range: \"1e400\".");
}

}  // namespace
