// The protocol every tone effect shares: message tables, the order of the
// checks, regions, halo scaling, block conversions and bands of the shared cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/base64.h"
#include "caches/live_caches.h"
#include "caches/preview.h"
#include "effects/dynamic_contrast_glue.h"
#include "effects/milky_way_glue.h"
#include "effects/orton_glue.h"
#include "effects/arcsinh_glue.h"
#include "effects/star_glow_glue.h"
#include "effects/star_reduction_glue.h"
#include "effects/tone_protocol.h"
#include "text/fields.h"

#include "native/support.h"

namespace {

using velmora::nativetest::littleEndian16;
using velmora::nativetest::messageOf;
using velmora::nativetest::publishShared;

// A w x h RGB8 image whose bytes tell their position.
std::vector<std::uint8_t> positionImage(int w, int h) {
    // The factors are widened before multiplying, so the product is not formed in int.
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
            // Each value keeps only its low 8 bits, so columns 256 apart look the same in all
            // three channels: column 256 has red 0 again. Checks that read a position back from a
            // pixel must use coordinates below 256.
            p[i] = static_cast<std::uint8_t>(x);
            p[i + 1] = static_cast<std::uint8_t>(y);
            p[i + 2] = static_cast<std::uint8_t>(x * 7 + y * 3);
        }
    }
    return p;
}

// The texts of each effect as a list, in table order; "-" for an absent check.
std::vector<std::string> textsOf(const VL_ToneTexts& t, const std::string& cache) {
    // The order is part of the expectation: five preview texts, five chunk texts, then six band
    // texts. A text added to the list shifts the entries after it in each expected list below.
    std::vector<std::string> out;
    for (const char* text : {t.previewPayload, t.previewTooLarge, t.previewOpenCv, t.previewNoSource,
                             t.previewSourceChanged, t.chunkPayload, t.chunkOutputRows, t.chunkComponentSize,
                             t.chunkTooLarge, t.chunkByteCount, t.bandPayload, t.bandComponentSize, t.bandNoSource,
                             t.bandGeneration, t.bandMatch, t.bandBuffer}) {
        // A null text means the effect has no such check. It is replaced here, before VL_toneText
        // would be handed a null pointer.
        out.push_back(text == nullptr ? "-" : VL_toneText(text, cache));
    }
    return out;
}

TEST(ToneMessages, EveryTextOfEachEffectWordForWord) {
    // Arcsinh has no text for output rows and none for bands, hence the dashes. Texts that end in
    // a space, such as "Expected ", are openings to which the details are appended, so the
    // trailing space matters.
    EXPECT_EQ(textsOf(VL_kArcsinhTexts, "Overview"),
              (std::vector<std::string>{
                  "Invalid Arcsinh preview payload.", "The requested Arcsinh preview is too large.",
                  "Arcsinh could not initialize required OpenCV libraries. ", "No Arcsinh Overview source is cached.",
                  "The Arcsinh Overview source changed before rendering started.", "Invalid Arcsinh chunk payload.",
                  "-", "Arcsinh chunks support only 8-, 16- or 32-bit components.",
                  "The requested Arcsinh chunk is too large.", "Invalid Arcsinh chunk length. Expected ", "-", "-",
                  "-", "-", "-", "-"}));
    // Dynamic Contrast has band texts but no chunk texts. Its band payload text nevertheless
    // speaks of a chunk, and its no-source and changed-source sentences are the same for previews
    // and bands.
    EXPECT_EQ(textsOf(VL_kDynamicContrastTexts, "viewport"),
              (std::vector<std::string>{
                  "Invalid Dynamic Contrast preview payload.", "The requested Dynamic Contrast preview is too large.",
                  "Dynamic Contrast preview could not initialize required OpenCV libraries. ",
                  "No Dynamic Contrast full-resolution source is cached.",
                  "The Dynamic Contrast source changed before processing started.", "-", "-", "-", "-", "-",
                  "Invalid Dynamic Contrast chunk payload.",
                  "Dynamic Contrast supports only 8-, 16- or 32-bit components.",
                  "No Dynamic Contrast full-resolution source is cached.",
                  "The Dynamic Contrast source changed before processing started.",
                  "The cached Dynamic Contrast source band does not match the document.",
                  "The cached Dynamic Contrast source buffer is incomplete."}));
    // Milky Way is the reverse: the five chunk texts are all there and the six band texts are all
    // absent.
    EXPECT_EQ(textsOf(VL_kMilkyWayTexts, "viewport"),
              (std::vector<std::string>{
                  "Invalid Milky Way preview payload.", "The requested Milky Way preview is too large.",
                  "Milky Way preview could not initialize required OpenCV libraries. ",
                  "No Milky Way full-resolution source is cached.",
                  "The Milky Way source changed before rendering started.", "Invalid Milky Way chunk payload.",
                  "Milky Way output rows exceed the input band.",
                  "Milky Way chunks support only 8-, 16- or 32-bit components.",
                  "The requested Milky Way chunk is too large.", "Invalid Milky Way chunk length. Expected ", "-", "-",
                  "-", "-", "-", "-"}));
    // Orton has both chunk and band texts, with one gap: no text for a band without a source. An
    // empty cache therefore surfaces through the generation text, as the band test further down
    // checks.
    EXPECT_EQ(textsOf(VL_kOrtonTexts, "viewport"),
              (std::vector<std::string>{
                  "Invalid Orton preview payload.", "The requested Orton preview is too large.",
                  "Orton preview could not initialize required OpenCV libraries. ",
                  "No Orton full-resolution source is cached.", "The Orton source changed before rendering started.",
                  "Invalid Orton chunk payload.", "Orton output rows exceed the input band.",
                  "Orton chunks support only 8-, 16- or 32-bit components.", "The requested Orton chunk is too large.",
                  "Invalid Orton chunk length. Expected ", "-", "-", "-",
                  "The cached Orton source generation is unavailable or stale.",
                  "The cached Orton source band does not match the loaded document.",
                  "The cached Orton source buffer is incomplete."}));
}

TEST(ToneRequest, NumbersAreClampedBeforeTheyBecomeIntegers) {
    // The literal 1e999 is beyond the range of a double and stands for a value that is not finite,
    // while 1e12 is finite but too large for 32 bits. The two are treated differently below.
    const std::string text =
        "{\"a\":2.5,\"b\":-2.5,\"c\":1e999,\"d\":-1e999,\"e\":1e12,\"f\":-7.9,\"g\":\"12\",\"h\":3.49}";
    const VL_JsonKeys request(text);
    EXPECT_EQ(VL_toneRoundedInt(request, "a", 0), 3);  // halves away from zero
    EXPECT_EQ(VL_toneRoundedInt(request, "b", 0), -3);
    EXPECT_EQ(VL_toneRoundedInt(request, "c", 4), 4);  // not finite: the default
    EXPECT_EQ(VL_toneRoundedInt(request, "d", 4), 4);
    // A finite number out of range is clamped to the nearest limit and does not fall back to the
    // default, which would be 0 here.
    EXPECT_EQ(VL_toneRoundedInt(request, "e", 0), std::numeric_limits<std::int32_t>::max());
    // A number written as a text is refused naming it, never read as the default.
    EXPECT_EQ(messageOf([&] { VL_toneRoundedInt(request, "g", 5); }), "\"g\" must be a number, not the text \"12\".");
    EXPECT_EQ(VL_toneRoundedInt(request, "h", 0), 3);
    // An absent key gives the default, just as a number that is not finite does.
    EXPECT_EQ(VL_toneRoundedInt(request, "missing", 9), 9);
    EXPECT_EQ(VL_toneGeneration(request, "f"), 0U);  // negative counts as 0
    EXPECT_EQ(VL_toneGeneration(request, "a"), 2U);  // the fraction is dropped
    // Generations take no default argument, so a number that is not finite becomes 0.
    EXPECT_EQ(VL_toneGeneration(request, "c"), 0U);
}

TEST(ToneRegion, ResolvesToANonEmptyRectangleInsideTheImage) {
    // Edges are half-open: right and bottom name the first column and row outside the region, so 0
    // to 100 covers a width of 100.
    struct Case {
        std::int32_t left, top, right, bottom;
        VL_ToneRegion expected;
    };
    // The lower limit is written as -big - 1 because big itself has no counterpart one step
    // further down; together they cover the extremes of the 32-bit range.
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    const Case cases[] = {
        {0, 0, 0, 0, {0, 0, 100, 60}},          // no region keys: the whole image
        {30, 10, 30, 50, {0, 0, 100, 60}},      // zero width: the whole image
        {30, 10, 70, 5, {0, 0, 100, 60}},       // inverted rows: the whole image
        {-50, -5, 10, 4, {0, 0, 10, 4}},        // clipped at the top left
        {90, 50, 500, 500, {90, 50, 100, 60}},  // clipped at the bottom right
        {-big - 1, -big - 1, big, big, {0, 0, 100, 60}},
        {99, 59, big, big, {99, 59, 100, 60}},  // the last pixel
    };
    for (const Case& c : cases) {
        // The image is 100 x 60 in each case, so an expected rectangle of {0, 0, 100, 60} means
        // the whole image.
        const VL_ToneRegion r = VL_resolveToneRegion(c.left, c.top, c.right, c.bottom, 100, 60);
        // Comparing the four edges as one list prints the whole rectangle on a failure, not just
        // the first edge that differs.
        EXPECT_EQ((std::vector<std::int32_t>{r.x0, r.y0, r.x1, r.y1}),
                  (std::vector<std::int32_t>{c.expected.x0, c.expected.y0, c.expected.x1, c.expected.y1}))
            << c.left << "," << c.top << "," << c.right << "," << c.bottom;
    }
    // A region wholly outside the image shows none of it: refused, naming both.
    EXPECT_EQ(messageOf([] { VL_resolveToneRegion(150, 20, 200, 30, 100, 60); }),
              "The preview region 150, 20 to 200, 30 lies wholly outside the 100 x 60 image.");
    // The bottom edge of 0 is exclusive, so the region ends just above row 0. Touching the image's
    // edge does not count as overlapping it.
    EXPECT_EQ(messageOf([] { VL_resolveToneRegion(10, -90, 20, 0, 100, 60); }),
              "The preview region 10, -90 to 20, 0 lies wholly outside the 100 x 60 image.");
    // At the top of the 32-bit range the region is refused too, and the message carries the edges
    // as they were asked for, not clipped ones.
    EXPECT_EQ(messageOf([&] { VL_resolveToneRegion(big - 1, big - 1, big, big, 100, 60); }),
              "The preview region 2147483646, 2147483646 to 2147483647, 2147483647 lies wholly outside the 100 x 60 "
              "image.");
}

// The first steps of a preview on a request text.
VL_TonePreviewRequest beginPreview(const std::string& request, const VL_ToneTexts& texts) {
    // The JSON keys are a temporary that ends with this statement; callers get the finished
    // request by value.
    return VL_beginTonePreview(VL_JsonKeys(request), texts);
}

TEST(TonePreview, FirstStepsRefuseInOrder) {
    const VL_ToneTexts& m = VL_kMilkyWayTexts;
    // The object must start at the first character: an empty text, a leading space and an array
    // around the object are each refused as an invalid payload.
    EXPECT_EQ(messageOf([&] { beginPreview("", m); }), std::string(m.previewPayload));
    EXPECT_EQ(messageOf([&] { beginPreview(" {}", m); }), std::string(m.previewPayload));
    EXPECT_EQ(messageOf([&] { beginPreview("[{}]", m); }), std::string(m.previewPayload));
    // One row above the budget is refused: 10000 * 10001 is 100010000, against a limit of
    // 100000000. The numbers are appended to the fixed text.
    EXPECT_EQ(
        messageOf([&] { beginPreview("{\"targetWidth\":10000,\"targetHeight\":10001}", m); }),
        std::string(m.previewTooLarge) + " 10000 x 10001 is 100010000 pixels; a preview holds at most 100000000.");
    // Exactly 100000000 pixels is still allowed, so the limit is inclusive.
    const VL_TonePreviewRequest largest =
        beginPreview("{\"targetWidth\":10000,\"targetHeight\":10000,\"generation\":-3}", m);
    EXPECT_EQ(largest.targetWidth * largest.targetHeight, 100000000);
    EXPECT_EQ(largest.generation, 0U);
    // Target sides below 1 are raised to 1 instead of being refused, so later steps can count on
    // at least one pixel.
    const VL_TonePreviewRequest smallest = beginPreview("{\"targetWidth\":0,\"targetHeight\":-20,\"generation\":1}", m);
    EXPECT_EQ(smallest.targetWidth, 1);
    EXPECT_EQ(smallest.targetHeight, 1);

    // A superseded request is cancelled before its own size is looked at; the
    // generation it carries is raised all the same when it is the newest.
    const std::uint64_t g = VL_raisePreviewGeneration(0) + 5;
    // The preview generation is shared by the whole process, so the test works relative to the
    // value it finds instead of assuming a fresh start.
    VL_raisePreviewGeneration(g);
    // The size would be refused as well, so getting the cancellation shows which check comes
    // first.
    EXPECT_THROW(beginPreview("{\"cancelGeneration\":" + std::to_string(g - 1) +
                                         ",\"targetWidth\":100000,\"targetHeight\":100000}",
                                     m),
                 velmora::runtime::OperationCancelled);
    // This generation is the newest, so the request gets as far as the size check. The pixel count
    // of 10000000000 needs more than 32 bits and must not wrap into the allowed range.
    EXPECT_EQ(messageOf([&] {
                  beginPreview("{\"cancelGeneration\":" + std::to_string(g + 1) +
                                          ",\"targetWidth\":100000,\"targetHeight\":100000}",
                                      m);
              }),
              std::string(m.previewTooLarge) +
                  " 100000 x 100000 is 10000000000 pixels; a preview holds at most 100000000.");
    // The refused request has still raised the generation, so older previews stay cancelled even
    // though this one yields nothing.
    EXPECT_EQ(VL_currentPreviewGeneration(), g + 1);
    // A request carrying the same generation as the current one is not superseded; only a lower
    // one is.
    const VL_TonePreviewRequest current = beginPreview(
        "{\"cancelGeneration\":" + std::to_string(g + 1) + ",\"generation\":1,\"targetWidth\":1,\"targetHeight\":1}", m);
    EXPECT_NO_THROW(VL_tonePreviewAnswer(current.token, VL_ToneImage{1, 1, {1, 2, 3}}, 1, 1, "{}"));
    // Raising the generation between the first steps and the answer makes the token stale: the
    // finished image is then dropped, where the same call passed just before.
    VL_raisePreviewGeneration(g + 2);
    EXPECT_THROW(VL_tonePreviewAnswer(current.token, VL_ToneImage{1, 1, {1, 2, 3}}, 1, 1, "{}"),
                 velmora::runtime::OperationCancelled);
}

// A misspelt key would run with its default unseen: every request family
// refuses it before any work, naming the key; the keys a family does read,
// its own and the other reader's of a shared request, pass.
TEST(RequestKeys, AnUnknownKeyIsRefusedByEveryFamily) {
    // The object is left open on purpose: each case appends its known keys, and the loop adds the
    // misspelt key or just the closing brace.
    const std::string head = "{\"generation\":1,\"targetWidth\":4,\"targetHeight\":4,";
    // Builds the start of the expected refusal, up to the list of settings. Most cases stop at
    // "its settings are ", so a new setting in those families does not break the test; the Arcsinh
    // case spells the list out in full.
    const auto names = [](const std::string& what, const std::string& settings) {
        return "The " + what + " holds the key \"strenght\", which it does not read; " + settings;
    };
    struct Case {
        const char* family;
        std::function<void(const std::string&)> read;
        // These keys follow a comma in the open object, so the text must neither begin nor end
        // with one.
        std::string known;    // a request body of keys the family reads
        std::string refusal;  // the start of the refusal of "strenght"
    };
    const std::vector<Case> cases{
        {"Arcsinh preview", [](const std::string& r) { VL_runArcsinhPreview(r); },
         "\"stretchFactor\":20,\"sourceCache\":\"overview\"",
         names("Arcsinh request",
               "its settings are blackPoint, highlightProtection, outputOpacity, saturation, "
               "shadowProtection, sourceCache, stretchFactor, stretchStrength, vibrance.")},
        {"Milky Way settings", [](const std::string& r) { VL_readMilkyWaySettings(r); },
         "\"debugView\":\"starMask\",\"samplingScale\":0.5,\"outputTop\":0",
         names("Milky Way request", "its settings are ")},
        {"Orton band",
         [](const std::string& r) {
             // One request text serves two readers here, the band reader and the settings reader.
             // Each must accept the keys that belong to the other, or no band request could pass
             // both.
             VL_readToneBandRequest(VL_JsonKeys(r));
             VL_readOrtonSettings(r);
         },
         "\"sourceTop\":0,\"releaseSourceCache\":false", names("Orton request", "its settings are ")},
        {"Analyze Stars", [](const std::string& r) { VL_readAnalyzeStarsRequest(VL_JsonKeys(r)); },
         "\"deblendCloseStars\":true,\"reduction\":40,\"debugView\":\"overlay\"",
         names("Analyze Stars request", "its settings are ")},
        {"Star Reduction preview", [](const std::string& r) { VL_readStarReductionPreviewRequest(VL_JsonKeys(r)); },
         "\"detectionSensitivity\":50,\"processingDevice\":\"cpu\",\"correctStarProfiles\":false",
         names("Star Reduction request", "its settings are ")},
        {"Star Glow preview", [](const std::string& r) { VL_readStarGlowPreviewRequest(VL_JsonKeys(r)); },
         "\"glowSize\":8,\"controlMode\":\"advanced\",\"maskEdge\":2", names("Star Glow request", "its settings are ")},
        {"Star Glow analysis",
         [](const std::string& r) {
             // The analysis reads the same text again after the settings, so the known keys have
             // to pass both calls.
             VL_readStarGlowSettings(r);
             VL_analyzeStarGlowCatalog(r);
         },
         "\"starSelection\":50", names("Star Glow request", "its settings are ")},
        {"shared source preview", [](const std::string& r) { VL_renderSharedLiveSourcePreview(r); },
         "\"regionLeft\":0,\"cancelGeneration\":0",
         names("shared live source preview request", "it reads cancelGeneration, ")},
    };
    for (const Case& c : cases) {
        const std::string message = messageOf([&] { c.read(head + c.known + ",\"strenght\":80}"); });
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test: it gives 0 for a match and npos otherwise.
        EXPECT_EQ(message.rfind(c.refusal, 0), 0U) << c.family << ": " << message;
        // The known keys alone get past the check: whatever stops them later is not about a key.
        const std::string known = messageOf([&] { c.read(head + c.known + "}"); });
        // The call may still fail for another reason, so the test looks only for the phrase that
        // marks an unknown key.
        EXPECT_EQ(known.find("does not read"), std::string::npos) << c.family << ": " << known;
    }
}

TEST(TonePreview, AnswerJoinsSizePixelsAndDiagnostics) {
    const VL_ToneImage image{2, 1, {0, 1, 2, 250, 251, 252}};
    // Both the pixels and the diagnostics travel as base64, whose alphabet has no pipe, so neither
    // can add a field to the answer. The default token does not cancel.
    EXPECT_EQ(VL_tonePreviewAnswer({}, image, 2, 1, "{\"a\":1}"),
              "2|1|" + VL_base64Encode(image.pixels) + "|" + VL_base64Encode({'{', '"', 'a', '"', ':', '1', '}'}));
}

TEST(TonePreview, HaloBandPadsScalesAndCutsTheRegionBackOut) {
    const int W = 400;
    const int H = 300;
    // Both sides of the image exceed 256, so its bytes repeat; the positions read back below stay
    // at 249 or less.
    const std::uint64_t revision = publishShared("400|300", positionImage(W, H));
    const VL_ToneTexts& m = VL_kOrtonTexts;
    // The region and target sizes vary while the generation stays that of the published image. The
    // request goes through the same first steps as a real preview.
    const auto request = [&](int l, int t, int r, int b, int tw, int th) {
        return beginPreview("{\"generation\":" + std::to_string(revision) + ",\"regionLeft\":" +
                                       std::to_string(l) + ",\"regionTop\":" + std::to_string(t) +
                                       ",\"regionRight\":" + std::to_string(r) + ",\"regionBottom\":" +
                                       std::to_string(b) + ",\"targetWidth\":" + std::to_string(tw) +
                                       ",\"targetHeight\":" + std::to_string(th) + "}",
                                   m);
    };

    // The halo stops at the image's edges.
    VL_ToneHaloBand band = VL_copyToneHaloRegion(VL_sharedLiveSourceCache(), request(5, 100, 105, 200, 100, 100), m, 8);
    // Horizontally 5 + 100 + 8 = 113, since only 5 columns exist left of the region. Vertically
    // there is room on both sides: 8 + 100 + 8 = 116.
    EXPECT_EQ(band.padded.width, 113);  // 5 columns left of the region, 8 right
    EXPECT_EQ(band.padded.height, 116);
    EXPECT_EQ(band.leftInset, 5);
    EXPECT_EQ(band.topInset, 8);
    EXPECT_EQ(band.padded.pixels[0], 0);    // x of the first padded pixel
    EXPECT_EQ(band.padded.pixels[1], 92);   // y of the first padded pixel

    // A scale of exactly 0.95 is kept; the engine then sees the full-resolution band.
    VL_scaleToneHaloBand(band, 95, 95);
    // A sampling scale of 1 tells that the band was left alone, with sizes and insets as copied,
    // although the target of 95 is smaller than the region.
    EXPECT_EQ(band.samplingScale, 1.0);
    EXPECT_EQ(band.padded.width, 113);
    EXPECT_EQ(band.innerWidth, 100);
    // An identity engine hands the inner rows back; the cut-out equals the region.
    const auto innerRows = [](const VL_ToneHaloBand& b) {
        // Only rows are cut here. The result keeps the padded width, which is the layout
        // VL_finishToneHaloPreview takes from an engine; it removes the side columns itself.
        const std::size_t row = static_cast<std::size_t>(b.padded.width) * 3;
        return std::vector<std::uint8_t>(b.padded.pixels.begin() + static_cast<std::ptrdiff_t>(row * b.topInset),
                                         b.padded.pixels.begin() +
                                             static_cast<std::ptrdiff_t>(row * (b.topInset + b.innerHeight)));
    };
    // The target equals the region's 100 x 100, so no resize blurs the comparison and the pixels
    // must agree exactly with the plain copy.
    const VL_ToneImage same = VL_finishToneHaloPreview(band, innerRows(band), 100, 100);
    const VL_ToneImage plain = VL_copyTonePlainRegion(VL_sharedLiveSourceCache(), request(5, 100, 105, 200, 100, 100), m);
    EXPECT_EQ(same.pixels, plain.pixels);
    // A row buffer that does not fit the band's size is a programming error and throws, so three
    // bytes are not mistaken for 100 rows.
    EXPECT_THROW(VL_finishToneHaloPreview(band, std::vector<std::uint8_t>(3), 100, 100), std::logic_error);

    // A halo far beyond the image pads to the whole image; no bound overflows.
    const VL_ToneHaloBand whole = VL_copyToneHaloRegion(VL_sharedLiveSourceCache(), request(5, 100, 105, 200, 100, 100),
                                                        m, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(whole.padded.width, W);
    EXPECT_EQ(whole.padded.height, H);
    // The padding starts at the image's corner, so the insets are simply the region's own left and
    // top edges.
    EXPECT_EQ(whole.leftInset, 5);
    EXPECT_EQ(whole.topInset, 100);

    // Just below 0.95 the padded copy shrinks and the insets follow.
    VL_ToneHaloBand shrunk = VL_copyToneHaloRegion(VL_sharedLiveSourceCache(), request(100, 50, 300, 250, 189, 150), m, 20);
    // The region is 200 x 200 and lies at least 20 pixels from each edge, so the halo is complete:
    // 20 + 200 + 20 = 240.
    EXPECT_EQ(shrunk.padded.width, 240);
    EXPECT_EQ(shrunk.padded.height, 240);
    // One scale serves both axes, and it is the larger of the two ratios: 150 / 200 is only 0.75
    // and would give 180 rows, too few columns for the target width of 189.
    VL_scaleToneHaloBand(shrunk, 189, 150);  // 189 / 200 = 0.945
    EXPECT_EQ(shrunk.padded.width, 227);     // lround(240 × 0.945)
    EXPECT_EQ(shrunk.padded.height, 227);
    // The scale is taken from the rounded size and not from the request: 227 / 240 is about
    // 0.9458, against the 0.945 asked for. The insets below follow the real one.
    const double s = 227.0 / 240.0;
    EXPECT_DOUBLE_EQ(shrunk.samplingScale, s);
    EXPECT_EQ(shrunk.leftInset, std::lround(20 * s));
    EXPECT_EQ(shrunk.topInset, std::lround(20 * s));
    // The inner width is the difference of two rounded edges, not a rounded width: 220 * s rounds
    // to 208 and 20 * s to 19, which leaves 189. Rounding this way keeps the inset and the width
    // consistent with the right edge.
    EXPECT_EQ(shrunk.innerWidth, std::lround(220 * s) - std::lround(20 * s));
    // The inner part is 189 x 189 at this point, so the height still has to shrink to 150; the
    // width already fits.
    const VL_ToneImage preview = VL_finishToneHaloPreview(shrunk, innerRows(shrunk), 189, 150);
    EXPECT_EQ(preview.width, 189);
    EXPECT_EQ(preview.height, 150);
    EXPECT_EQ(preview.pixels.size(), 189u * 150u * 3u);
    // Red holds x: the preview's left column must come from the region's left edge.
    EXPECT_NEAR(preview.pixels[0], 100, 2);
    // This is the green byte of the last pixel, and green holds y: the region ends before row 250,
    // so about 249 is expected. The tolerance of 2 leaves room for the averaging.
    EXPECT_NEAR(preview.pixels[(149u * 189u + 188u) * 3u + 1u], 249, 2);
}

TEST(TonePreview, ScalingStraightFromTheCacheEqualsCopyThenScale) {
    const int W = 300;
    const int H = 200;
    const std::uint64_t revision = publishShared("300|200", positionImage(W, H));
    const VL_ToneTexts& m = VL_kOrtonTexts;
    const auto request = [&](int l, int t, int r, int b, int tw, int th) {
        return beginPreview("{\"generation\":" + std::to_string(revision) + ",\"regionLeft\":" + std::to_string(l) +
                                ",\"regionTop\":" + std::to_string(t) + ",\"regionRight\":" + std::to_string(r) +
                                ",\"regionBottom\":" + std::to_string(b) + ",\"targetWidth\":" + std::to_string(tw) +
                                ",\"targetHeight\":" + std::to_string(th) + "}",
                            m);
    };
    // A reference, not a copy: both roads below must read the same shared cache.
    auto& cache = VL_sharedLiveSourceCache();
    struct Case {
        int l, t, r, b, tw, th;
    };
    // The cases cover the whole image, the region's own size, a target larger on both axes, one
    // larger on a single axis, and the two sides of the 0.95 limit: 189 / 200 is 0.945 and 190 /
    // 200 is exactly 0.95.
    for (const Case& c : {Case{0, 0, 0, 0, 97, 61}, Case{10, 20, 110, 70, 100, 50}, Case{10, 20, 110, 70, 250, 130},
                          Case{10, 20, 110, 70, 50, 90}, Case{40, 30, 240, 180, 189, 150}, Case{40, 30, 240, 180, 190, 150}}) {
        const VL_TonePreviewRequest r = request(c.l, c.t, c.r, c.b, c.tw, c.th);
        const VL_ToneImage direct = VL_copyToneScaledRegion(cache, r, m);
        const VL_ToneImage region = VL_copyTonePlainRegion(cache, r, m);
        // Never scaled up past the region: a larger target answers the region's own size on that axis.
        const int tw = std::min(c.tw, region.width);
        // Each axis is limited on its own: for the 100 x 50 region a target of 250 x 130 gives 100
        // x 50, and one of 50 x 90 gives 50 x 50.
        const int th = std::min(c.th, region.height);
        const VL_ToneImage stepwise = VL_scaleToneImage(region, tw, th);
        // The pixels must be equal byte for byte, not merely close, so a change to the resampling
        // on one road has to be made on the other as well.
        EXPECT_EQ(direct.pixels, stepwise.pixels) << c.tw << "x" << c.th;
        EXPECT_EQ(direct.width, tw);
        EXPECT_EQ(direct.height, th);

        // With a halo of 30 the regions that start at column 10 are clipped on the left, so uneven
        // insets are compared too.
        VL_ToneHaloBand copied = VL_copyToneHaloRegion(cache, r, m, 30);
        // The halo road gets the target as requested, without the limit applied above; deciding
        // whether to shrink is left to the scaling itself.
        VL_scaleToneHaloBand(copied, c.tw, c.th);
        const VL_ToneHaloBand band = VL_copyScaledToneHaloRegion(cache, r, m, 30);
        EXPECT_EQ(band.padded.pixels, copied.padded.pixels) << c.tw << "x" << c.th;
        // The integers are turned into doubles so that one comparison covers the sizes, the insets
        // and the scale; values this small convert exactly.
        EXPECT_EQ((std::vector<double>{double(band.padded.width), double(band.padded.height), double(band.leftInset),
                                       double(band.topInset), double(band.innerWidth), double(band.innerHeight),
                                       band.samplingScale}),
                  (std::vector<double>{double(copied.padded.width), double(copied.padded.height),
                                       double(copied.leftInset), double(copied.topInset), double(copied.innerWidth),
                                       double(copied.innerHeight), copied.samplingScale}));
    }
}

TEST(TonePreview, PlainScalingKeepsEqualSizesAndResizesOtherwise) {
    // Two flat 2 x 2 blocks: any area average of a block is the block's value.
    const std::vector<std::uint8_t> blocks{10, 20, 30, 10, 20, 30, 200, 210, 220, 200, 210, 220,
                                           10, 20, 30, 10, 20, 30, 200, 210, 220, 200, 210, 220};
    const VL_ToneImage image{4, 2, blocks};
    // An equal size must give the bytes back untouched.
    EXPECT_EQ(VL_scaleToneImage(image, 4, 2).pixels, blocks);
    // Each output pixel covers exactly one 2 x 2 block, so no value of the other block may leak
    // in.
    const VL_ToneImage half = VL_scaleToneImage(image, 2, 1);
    EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{10, 20, 30, 200, 210, 220}));
    // Only the outer corners are checked after enlarging, because pixels near the border between
    // the blocks may be a blend of both.
    const VL_ToneImage grown = VL_scaleToneImage(image, 8, 4);
    ASSERT_EQ(grown.pixels.size(), 8u * 4u * 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(grown.pixels.begin(), grown.pixels.begin() + 3),
              (std::vector<std::uint8_t>{10, 20, 30}));
    EXPECT_EQ(std::vector<std::uint8_t>(grown.pixels.end() - 3, grown.pixels.end()),
              (std::vector<std::uint8_t>{200, 210, 220}));
    // The width halves while the height doubles. The first six bytes are the whole top row, one
    // pixel from each block.
    const VL_ToneImage mixed = VL_scaleToneImage(image, 2, 4);  // one side shrinks: area
    EXPECT_EQ(mixed.width, 2);
    EXPECT_EQ(mixed.height, 4);
    EXPECT_EQ(std::vector<std::uint8_t>(mixed.pixels.begin(), mixed.pixels.begin() + 6),
              (std::vector<std::uint8_t>{10, 20, 30, 200, 210, 220}));
}

TEST(ToneChunk, ChecksComeInTheirOrderWithTheirMessages) {
    const VL_ToneTexts& m = VL_kMilkyWayTexts;
    // The argument true turns banded output on, so the output rows are read and checked.
    const auto read = [&](const std::string& request, const std::uint8_t* bytes, std::size_t length) {
        return VL_readToneChunkRequest(VL_JsonKeys(request), m, true, bytes, length);
    };
    const std::vector<std::uint8_t> six(6, 1);
    struct Case {
        std::string request;
        std::size_t length;
        std::string message;
    };
    // Several cases break two rules at once to pin the order: rows before component size,
    // component size before pixel count, pixel count before byte count. The pixel limit lies
    // between 5000 x 10000 = 50000000, which passes on to the byte count, and 7071 x 7072 =
    // 50006112, which is refused.
    const Case cases[] = {
        {"{\"height\":10,\"outputTop\":3,\"outputHeight\":8,\"componentSize\":12}", 6, std::string(m.chunkOutputRows)},
        {"{\"height\":10,\"outputTop\":2147483647,\"outputHeight\":5}", 6, std::string(m.chunkOutputRows)},
        {"{\"height\":10,\"outputTop\":1e12,\"outputHeight\":1e12}", 6, std::string(m.chunkOutputRows)},
        {"{\"height\":10,\"outputTop\":1}", 6, std::string(m.chunkOutputRows)},  // outputHeight defaults to the height
        {"{\"componentSize\":12,\"width\":7071,\"height\":7072}", 6, std::string(m.chunkComponentSize)},
        {"{\"componentSize\":24}", 6, std::string(m.chunkComponentSize)},
        {"{\"width\":7071,\"height\":7072}", 6, std::string(m.chunkTooLarge)},
        {"{\"width\":5000,\"height\":10000}", 6, std::string(m.chunkByteCount) + "150000000 bytes, received 6."},
        {"{\"width\":2,\"height\":3,\"componentSize\":16}", 35, std::string(m.chunkByteCount) + "36 bytes, received 35."},
        {"{\"width\":1e999,\"height\":-4,\"componentSize\":32}", 6, std::string(m.chunkByteCount) + "12 bytes, received 6."},
    };
    // One buffer serves all the cases; only the stated length differs, and none states more than
    // the 64 bytes held here.
    std::vector<std::uint8_t> bytes(64, 0);
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf([&] { read(c.request, bytes.data(), c.length); }), c.message)
            << c.request;
    }
    // Width 2 with the default height of 1 and 8-bit components needs 2 * 1 * 3 = 6 bytes, so the
    // length itself fits. The null pointer makes it count as 0 received.
    EXPECT_EQ(messageOf([&] { read("{\"width\":2}", nullptr, 6); }),
              std::string(m.chunkByteCount) + "6 bytes, received 0.");
    // Rows 3 to 9 end exactly at the height of 10, which is allowed. The byte buffer is a
    // temporary that is gone after this statement, so only the numbers may be read from the
    // result.
    const VL_ToneChunkRequest ok =
        read("{\"width\":2,\"height\":10,\"outputTop\":3,\"outputHeight\":7}", std::vector<std::uint8_t>(60).data(), 60);
    EXPECT_EQ(ok.outputTop, 3);
    EXPECT_EQ(ok.outputHeight, 7);
    // The count covers the whole input band, 2 * 10 * 3 = 60, and not just the 7 output rows.
    EXPECT_EQ(ok.expectedBytes, 60U);
    // Without banded output the keys are not read at all.
    EXPECT_EQ(VL_readToneChunkRequest(VL_JsonKeys("{\"outputTop\":5}"), m, false, six.data(), 3).outputHeight, 1);
}

TEST(ToneChunk, ComponentsConvertBothWays) {
    const auto u16 = littleEndian16({0, 65535, 32768});
    // The converter returns a bare array without a length, so the count is needed again to copy it
    // into a vector that can be compared.
    const auto toFloat = [](const std::vector<std::uint8_t>& bytes, std::size_t count, std::int32_t bits) {
        const std::unique_ptr<float[]> values = VL_toneComponentsToFloat(bytes.data(), count, bits);
        return std::vector<float>(values.get(), values.get() + count);
    };
    // Full scale is 65535 and not 65536, so the largest sample becomes exactly 1; 32768
    // accordingly lands a little above one half.
    EXPECT_EQ(toFloat(u16, 3, 16), (std::vector<float>{0.0f, 1.0f, 32768.0f / 65535.0f}));
    EXPECT_EQ(toFloat({0, 255, 128}, 3, 8), (std::vector<float>{0.0f, 1.0f, 128.0f / 255.0f}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Two values in range, one on each side outside it, and two that are not finite: together they
    // exercise rounding, clamping and the special cases.
    const std::vector<float> results{1.0f, 0.5f, -0.2f, 1.7f, nan, inf};
    // Halves round up: 0.5 * 255 = 127.5 becomes 128. Values outside 0 to 1 are clamped, infinity
    // counts as too large, and NaN becomes 0.
    EXPECT_EQ(VL_toneFloatToComponents(results.data(), 6, 8), (std::vector<std::uint8_t>{255, 128, 0, 255, 0, 255}));
    // The same rules hold at 16 bits, where 0.5 * 65535 = 32767.5 becomes 32768; the bytes are
    // little endian.
    EXPECT_EQ(VL_toneFloatToComponents(results.data(), 6, 16),
              littleEndian16({65535, 32768, 0, 65535, 0, 65535}));
    // Six floats of four bytes make 24. They are compared as memory because NaN is not equal to
    // itself and would fail an ordinary comparison.
    const std::vector<std::uint8_t> raw = VL_toneFloatToComponents(results.data(), 6, 32);
    ASSERT_EQ(raw.size(), 24u);
    EXPECT_EQ(std::memcmp(raw.data(), results.data(), raw.size()), 0) << "32-bit results leave unchanged";
    // At 32 bits the value 1.7 survives the way out and back, so neither direction clamps it.
    EXPECT_EQ(toFloat(raw, 6, 32)[3], 1.7f);

    // The first three numbers stay plain text; the bytes 1 and 2 become AQI= and the diagnostics
    // {} become e30=.
    EXPECT_EQ(VL_toneChunkAnswer(1, 2, 16, {1, 2}, "{}"), "1|2|16|AQI=|e30=");
}

TEST(ToneBand, CopiesMatchingRowsAndReleasesFullPrecisionOnRequest) {
    // 3 x 4 document, 16-bit; rows are 18 bytes.
    std::vector<std::uint16_t> samples(3 * 4 * 3);
    // The largest sample is 35 * 1000 = 35000, which fits 16 bits, so all 36 samples differ and a
    // wrong offset is visible.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i * 1000);
    const std::vector<std::uint8_t> bytes = littleEndian16(samples);
    const std::uint64_t revision = publishShared("3|4|16", bytes);
    const VL_ToneTexts& m = VL_kOrtonTexts;
    // The lambda takes the top before the height, while the request struct holds the height before
    // the top; the order of the initializers matters, as both are integers.
    const auto band = [&](std::uint64_t generation, int top, int height, int bits, bool release = false) {
        return VL_ToneBandRequest{generation, 3, height, top, bits, release};
    };

    // Generations must match exactly: 0 is refused, and so is one that is newer than the published
    // source.
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(0, 0, 1, 16), m); }), std::string(m.bandGeneration));
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(revision + 1, 0, 1, 16), m); }), std::string(m.bandGeneration));
    // The sentence names the field that differs and both values.
    const auto mismatch = [](const char* bandMatch, const std::string& field) {
        const std::string sentence = bandMatch;
        return sentence.substr(0, sentence.size() - 1) + ": " + field + ".";
    };
    // The document was published with 16-bit samples, so an 8-bit request is refused rather than
    // answered from the RGB8 copy.
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(revision, 0, 1, 8), m); }),
              mismatch(m.bandMatch, "componentSize is 8, the document's is 16"));
    // Rows 2 to 4 are asked for, but the last row is 3: the bound 2 + 3 = 5 passes the height of
    // 4.
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(revision, 2, 3, 16), m); }),
              mismatch(m.bandMatch, "sourceTop + height is 5, past the document's height of 4"));
    // A top near the 32-bit limit must not wrap the bound into range.
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(revision, 2147483647, 2, 16), m); }),
              mismatch(m.bandMatch, "sourceTop + height is 2147483649, past the document's height of 4"));
    // A band always spans whole rows, so its width has to equal the document's; a different one
    // would give the rows another stride.
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(VL_ToneBandRequest{revision, 4, 1, 0, 16, false}, m); }),
              mismatch(m.bandMatch, "width is 4, the document's is 3"));

    // Rows 1 and 2 are bytes 18 to 53. Without the release flag the samples stay cached, which the
    // next call relies on.
    EXPECT_EQ(VL_copyToneBand(band(revision, 1, 2, 16, false), m),
              std::vector<std::uint8_t>(bytes.begin() + 18, bytes.begin() + 54));
    // The last two rows are copied first and the samples released afterwards, so the caller still
    // gets its data.
    EXPECT_EQ(VL_copyToneBand(band(revision, 2, 2, 16, true), m),
              std::vector<std::uint8_t>(bytes.begin() + 36, bytes.end()));
    {
        // The cache is read under its mutex, and the braces give the lock back before the band
        // calls that follow.
        auto& cache = VL_sharedLiveSourceCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        // The capacity is checked instead of the size: a cleared vector is empty but may hold on
        // to its memory, and the release is meant to give that memory back.
        EXPECT_EQ(cache.fullPrecision.capacity(), 0u);
        EXPECT_FALSE(cache.pixels.empty());
    }
    // The generation, size and component type still match; what is gone is the buffer, so the
    // refusal comes from the last check.
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(revision, 0, 1, 16), m); }), std::string(m.bandBuffer));

    // The shared cache holding a 16-bit source always has its RGB8 pixels;
    // an 8-bit band never releases anything.
    const std::uint64_t eight = publishShared("3|4", std::vector<std::uint8_t>(36, 7));
    // The release flag is set here, yet the same row must be readable once more below. A row is 3
    // * 3 = 9 bytes.
    EXPECT_EQ(VL_copyToneBand(band(eight, 3, 1, 8, true), m),
              std::vector<std::uint8_t>(9, 7));
    EXPECT_EQ(VL_copyToneBand(band(eight, 3, 1, 8), m), std::vector<std::uint8_t>(9, 7));

    // With a no-source text the empty cache is reported before the generation.
    const VL_ToneTexts& contrast = VL_kDynamicContrastTexts;
    {
        // Only the pixels are emptied, under the lock, to imitate a cache without a source.
        auto& cache = VL_sharedLiveSourceCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.pixels.clear();
    }
    // The same request with generation 0 goes to two effects. Dynamic Contrast has a no-source
    // text and reports that first; Orton has none, so its generation check answers instead.
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(0, 0, 1, 8), contrast); }), std::string(contrast.bandNoSource));
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(0, 0, 1, 8), m); }), std::string(m.bandGeneration));
}

}  // namespace

// A preview answers exactly the size asked for, shrinking or enlarging its
// region alike, on the plain road (Dynamic Contrast) and the halo road
// (Orton, Milky Way); past the pixel budget it is refused naming the size.
TEST(TonePreview, AnswersTheTargetSizeWithinThePixelBudget) {
    // At 120 x 80 the first size below halves each side, the second keeps it and the third
    // enlarges it 2.5 times.
    const std::uint64_t revision = publishShared("120|80", positionImage(120, 80));
    const struct {
        const char* region;  // the request's region keys, or none: the whole image
        int width;
        int height;
    } sizes[] = {
        {"", 60, 40},    // smaller
        {"", 120, 80},   // equal
        {"", 300, 200},  // larger
        {",\"regionLeft\":10,\"regionTop\":10,\"regionRight\":30,\"regionBottom\":20", 97,
         61},           // a small region, enlarged
        {"", 2000, 1},  // far from the region's shape
        {"", 1, 1},
    };
    using Preview = std::string (*)(const std::string&);
    // Naming the pointer type gives the three entry points one common type, so a single loop can
    // run the same sizes through each of them.
    for (const Preview run :
         {Preview{&VL_runDynamicContrastPreview}, Preview{&VL_runOrtonPreview}, Preview{&VL_runMilkyWayPreview}}) {
        for (const auto& s : sizes) {
            // The region text brings its own leading comma, so an empty one still leaves valid
            // JSON and asks for the whole image.
            const std::string request = "{\"generation\":" + std::to_string(revision) + s.region +
                                        ",\"targetWidth\":" + std::to_string(s.width) +
                                        ",\"targetHeight\":" + std::to_string(s.height) + "}";
            const std::vector<std::string> fields = VL_splitPipeFields(run(request), 4);
            ASSERT_EQ(fields.size(), 4u) << request;
            EXPECT_EQ(fields[0] + "x" + fields[1], std::to_string(s.width) + "x" + std::to_string(s.height)) << request;
            // The size fields alone could be right while the pixels are not, so the decoded length
            // is checked as well: 300 x 200 needs 180000 bytes.
            EXPECT_EQ(VL_base64Decode(fields[2]).size(), static_cast<std::size_t>(s.width) * s.height * 3) << request;
        }
        // The width alone equals the whole budget, and the second row doubles it. The refusal
        // depends on the product, not on either side.
        const std::string refusal = messageOf([&] {
            run("{\"generation\":" + std::to_string(revision) + ",\"targetWidth\":100000000,\"targetHeight\":2}");
        });
        // Only the end of the message is compared, because it begins with the name of the effect,
        // which differs from one preview to the next.
        EXPECT_TRUE(
            refusal.ends_with(" preview is too large. 100000000 x 2 is 200000000 pixels; a preview holds at "
                              "most 100000000."))
            << refusal;
    }
}
