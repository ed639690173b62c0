// The protocol every tone effect shares: message tables, the order of the
// checks, regions, halo scaling, block conversions and bands of the shared cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/base64.h"
#include "caches/live_caches.h"
#include "caches/preview.h"
#include "effects/tone_protocol.h"

#include "native/support.h"

namespace {

using velmora::nativetest::littleEndian16;
using velmora::nativetest::messageOf;
using velmora::nativetest::publishShared;

// A w x h RGB8 image whose bytes tell their position.
std::vector<std::uint8_t> positionImage(int w, int h) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
            p[i] = static_cast<std::uint8_t>(x);
            p[i + 1] = static_cast<std::uint8_t>(y);
            p[i + 2] = static_cast<std::uint8_t>(x * 7 + y * 3);
        }
    }
    return p;
}

TEST(ToneMessages, TablesNameEachEffect) {
    const VL_TonePreviewMessages arcsinh = VL_tonePreviewMessages(VL_ToneEffect::kArcsinh, "Overview");
    EXPECT_EQ(arcsinh.payload, "Invalid Arcsinh preview payload.");
    EXPECT_EQ(arcsinh.tooLarge, "The requested Arcsinh preview is too large.");
    EXPECT_EQ(arcsinh.openCv, "Arcsinh could not initialize required OpenCV libraries. ");
    EXPECT_EQ(arcsinh.noSource, "No Arcsinh Overview source is cached.");
    EXPECT_EQ(arcsinh.sourceChanged, "The Arcsinh Overview source changed before rendering started.");

    const VL_TonePreviewMessages contrast = VL_tonePreviewMessages(VL_ToneEffect::kDynamicContrast);
    EXPECT_EQ(contrast.openCv, "Dynamic Contrast preview could not initialize required OpenCV libraries. ");
    EXPECT_EQ(contrast.noSource, "No Dynamic Contrast full-resolution source is cached.");
    EXPECT_EQ(contrast.sourceChanged, "The Dynamic Contrast source changed before processing started.");
    const VL_TonePreviewMessages milkyWay = VL_tonePreviewMessages(VL_ToneEffect::kMilkyWay);
    EXPECT_EQ(milkyWay.payload, "Invalid Milky Way preview payload.");
    EXPECT_EQ(milkyWay.sourceChanged, "The Milky Way source changed before rendering started.");
    EXPECT_EQ(VL_tonePreviewMessages(VL_ToneEffect::kOrton).noSource, "No Orton full-resolution source is cached.");

    const VL_ToneApplyMessages orton = VL_toneApplyMessages(VL_ToneEffect::kOrton);
    EXPECT_EQ(orton.payload, "Invalid Orton chunk payload.");
    EXPECT_EQ(orton.outputRows, "Orton output rows exceed the input band.");
    EXPECT_EQ(orton.componentSize, "Orton chunks support only 8-, 16- or 32-bit components.");
    EXPECT_EQ(orton.tooLarge, "The requested Orton chunk is too large.");
    EXPECT_EQ(orton.byteCount, "Invalid Orton chunk length. Expected ");
    EXPECT_TRUE(VL_toneApplyMessages(VL_ToneEffect::kArcsinh).outputRows.empty());
    EXPECT_THROW(VL_toneApplyMessages(VL_ToneEffect::kDynamicContrast), std::logic_error);

    const VL_ToneBandMessages band = VL_toneBandMessages(VL_ToneEffect::kDynamicContrast);
    EXPECT_EQ(band.componentSize, "Dynamic Contrast supports only 8-, 16- or 32-bit components.");
    EXPECT_EQ(band.bandMatch, "The cached Dynamic Contrast source band does not match the document.");
    EXPECT_EQ(VL_toneBandMessages(VL_ToneEffect::kOrton).generation,
              "The cached Orton source generation is unavailable or stale.");
    EXPECT_THROW(VL_toneBandMessages(VL_ToneEffect::kMilkyWay), std::logic_error);
}

TEST(ToneMessages, EveryTextOfTheThreeTablesWordForWord) {
    struct PreviewRow {
        VL_ToneEffect effect;
        std::vector<std::string> texts;  // payload, too large, OpenCV, no source, source changed
    };
    const PreviewRow previews[] = {
        {VL_ToneEffect::kArcsinh,
         {"Invalid Arcsinh preview payload.", "The requested Arcsinh preview is too large.",
          "Arcsinh could not initialize required OpenCV libraries. ", "No Arcsinh viewport source is cached.",
          "The Arcsinh viewport source changed before rendering started."}},
        {VL_ToneEffect::kDynamicContrast,
         {"Invalid Dynamic Contrast preview payload.", "The requested Dynamic Contrast preview is too large.",
          "Dynamic Contrast preview could not initialize required OpenCV libraries. ",
          "No Dynamic Contrast full-resolution source is cached.",
          "The Dynamic Contrast source changed before processing started."}},
        {VL_ToneEffect::kMilkyWay,
         {"Invalid Milky Way preview payload.", "The requested Milky Way preview is too large.",
          "Milky Way preview could not initialize required OpenCV libraries. ",
          "No Milky Way full-resolution source is cached.", "The Milky Way source changed before rendering started."}},
        {VL_ToneEffect::kOrton,
         {"Invalid Orton preview payload.", "The requested Orton preview is too large.",
          "Orton preview could not initialize required OpenCV libraries. ", "No Orton full-resolution source is cached.",
          "The Orton source changed before rendering started."}},
    };
    for (const PreviewRow& row : previews) {
        const VL_TonePreviewMessages m = VL_tonePreviewMessages(row.effect, "viewport");
        EXPECT_EQ((std::vector<std::string>{m.payload, m.tooLarge, m.openCv, m.noSource, m.sourceChanged}), row.texts);
    }

    struct ApplyRow {
        VL_ToneEffect effect;
        std::vector<std::string> texts;  // payload, output rows, component size, too large, byte count
    };
    const ApplyRow applies[] = {
        {VL_ToneEffect::kArcsinh,
         {"Invalid Arcsinh chunk payload.", "", "Arcsinh chunks support only 8-, 16- or 32-bit components.",
          "The requested Arcsinh chunk is too large.", "Invalid Arcsinh chunk length. Expected "}},
        {VL_ToneEffect::kMilkyWay,
         {"Invalid Milky Way chunk payload.", "Milky Way output rows exceed the input band.",
          "Milky Way chunks support only 8-, 16- or 32-bit components.", "The requested Milky Way chunk is too large.",
          "Invalid Milky Way chunk length. Expected "}},
        {VL_ToneEffect::kOrton,
         {"Invalid Orton chunk payload.", "Orton output rows exceed the input band.",
          "Orton chunks support only 8-, 16- or 32-bit components.", "The requested Orton chunk is too large.",
          "Invalid Orton chunk length. Expected "}},
    };
    for (const ApplyRow& row : applies) {
        const VL_ToneApplyMessages m = VL_toneApplyMessages(row.effect);
        EXPECT_EQ((std::vector<std::string>{m.payload, m.outputRows, m.componentSize, m.tooLarge, m.byteCount}),
                  row.texts);
    }

    struct BandRow {
        VL_ToneEffect effect;
        std::vector<std::string> texts;  // payload, component size, no source, generation, band match, buffer
    };
    const BandRow bands[] = {
        {VL_ToneEffect::kDynamicContrast,
         {"Invalid Dynamic Contrast chunk payload.", "Dynamic Contrast supports only 8-, 16- or 32-bit components.",
          "No Dynamic Contrast full-resolution source is cached.",
          "The Dynamic Contrast source changed before processing started.",
          "The cached Dynamic Contrast source band does not match the document.",
          "The cached Dynamic Contrast source buffer is incomplete."}},
        {VL_ToneEffect::kOrton,
         {"", "", "", "The cached Orton source generation is unavailable or stale.",
          "The cached Orton source band does not match the loaded document.",
          "The cached Orton source buffer is incomplete."}},
    };
    for (const BandRow& row : bands) {
        const VL_ToneBandMessages m = VL_toneBandMessages(row.effect);
        EXPECT_EQ((std::vector<std::string>{m.payload, m.componentSize, m.noSource, m.generation, m.bandMatch,
                                            m.buffer}),
                  row.texts);
    }
}

TEST(ToneRequest, NumbersAreClampedBeforeTheyBecomeIntegers) {
    const std::string request =
        "{\"a\":2.5,\"b\":-2.5,\"c\":1e999,\"d\":-1e999,\"e\":1e12,\"f\":-7.9,\"g\":\"12\",\"h\":3.49}";
    EXPECT_EQ(VL_toneRoundedInt(request, "a", 0), 3);  // halves away from zero
    EXPECT_EQ(VL_toneRoundedInt(request, "b", 0), -3);
    EXPECT_EQ(VL_toneRoundedInt(request, "c", 4), 4);  // not finite: the default
    EXPECT_EQ(VL_toneRoundedInt(request, "d", 4), 4);
    EXPECT_EQ(VL_toneRoundedInt(request, "e", 0), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(VL_toneRoundedInt(request, "g", 5), 5);  // a string is no number
    EXPECT_EQ(VL_toneRoundedInt(request, "h", 0), 3);
    EXPECT_EQ(VL_toneRoundedInt(request, "missing", 9), 9);
    EXPECT_EQ(VL_toneGeneration(request, "f"), 0U);  // negative counts as 0
    EXPECT_EQ(VL_toneGeneration(request, "a"), 2U);  // the fraction is dropped
    EXPECT_EQ(VL_toneGeneration(request, "c"), 0U);
}

TEST(ToneRegion, ResolvesToANonEmptyRectangleInsideTheImage) {
    struct Case {
        std::int32_t left, top, right, bottom;
        VL_ToneRegion expected;
    };
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    const Case cases[] = {
        {0, 0, 0, 0, {0, 0, 100, 60}},            // no region keys: the whole image
        {30, 10, 30, 50, {0, 0, 100, 60}},        // zero width: the whole image
        {30, 10, 70, 5, {0, 0, 100, 60}},         // inverted rows: the whole image
        {-50, -5, 10, 4, {0, 0, 10, 4}},          // clipped at the top left
        {150, 20, 200, 30, {99, 20, 100, 30}},    // right of the image: the last column
        {10, 70, 20, 90, {10, 59, 20, 60}},       // below the image: the last row
        {90, 50, 500, 500, {90, 50, 100, 60}},    // clipped at the bottom right
        {-big - 1, -big - 1, big, big, {0, 0, 100, 60}},
        {big - 1, big - 1, big, big, {99, 59, 100, 60}},
    };
    for (const Case& c : cases) {
        const VL_ToneRegion r = VL_resolveToneRegion(c.left, c.top, c.right, c.bottom, 100, 60);
        EXPECT_EQ((std::vector<std::int32_t>{r.x0, r.y0, r.x1, r.y1}),
                  (std::vector<std::int32_t>{c.expected.x0, c.expected.y0, c.expected.x1, c.expected.y1}))
            << c.left << "," << c.top << "," << c.right << "," << c.bottom;
    }
}

TEST(TonePreview, FirstStepsRefuseInOrder) {
    const VL_TonePreviewMessages m = VL_tonePreviewMessages(VL_ToneEffect::kMilkyWay);
    EXPECT_EQ(messageOf([&] { VL_beginTonePreview("", m); }), m.payload);
    EXPECT_EQ(messageOf([&] { VL_beginTonePreview(" {}", m); }), m.payload);
    EXPECT_EQ(messageOf([&] { VL_beginTonePreview("[{}]", m); }), m.payload);
    EXPECT_EQ(messageOf([&] { VL_beginTonePreview("{\"targetWidth\":10000,\"targetHeight\":10001}", m); }),
              m.tooLarge);
    const VL_TonePreviewRequest largest =
        VL_beginTonePreview("{\"targetWidth\":10000,\"targetHeight\":10000,\"generation\":-3}", m);
    EXPECT_EQ(largest.targetWidth * largest.targetHeight, 100000000);
    EXPECT_EQ(largest.generation, 0U);
    const VL_TonePreviewRequest smallest = VL_beginTonePreview("{\"targetWidth\":0,\"targetHeight\":-20}", m);
    EXPECT_EQ(smallest.targetWidth, 1);
    EXPECT_EQ(smallest.targetHeight, 1);

    // A superseded request is cancelled before its own size is looked at; the
    // generation it carries is raised all the same when it is the newest.
    const std::uint64_t g = VL_raisePreviewGeneration(0) + 5;
    VL_raisePreviewGeneration(g);
    EXPECT_THROW(VL_beginTonePreview("{\"cancelGeneration\":" + std::to_string(g - 1) +
                                         ",\"targetWidth\":100000,\"targetHeight\":100000}",
                                     m),
                 velmora::runtime::OperationCancelled);
    EXPECT_EQ(messageOf([&] {
                  VL_beginTonePreview("{\"cancelGeneration\":" + std::to_string(g + 1) +
                                          ",\"targetWidth\":100000,\"targetHeight\":100000}",
                                      m);
              }),
              m.tooLarge);
    EXPECT_EQ(VL_currentPreviewGeneration(), g + 1);
    const VL_TonePreviewRequest current = VL_beginTonePreview("{\"cancelGeneration\":" + std::to_string(g + 1) + "}", m);
    EXPECT_NO_THROW(VL_tonePreviewAnswer(current.token, VL_ToneImage{1, 1, {1, 2, 3}}, "{}"));
    VL_raisePreviewGeneration(g + 2);
    EXPECT_THROW(VL_tonePreviewAnswer(current.token, VL_ToneImage{1, 1, {1, 2, 3}}, "{}"),
                 velmora::runtime::OperationCancelled);
}

TEST(TonePreview, AnswerJoinsSizePixelsAndDiagnostics) {
    const VL_ToneImage image{2, 1, {0, 1, 2, 250, 251, 252}};
    EXPECT_EQ(VL_tonePreviewAnswer({}, image, "{\"a\":1}"),
              "2|1|" + VL_base64Encode(image.pixels) + "|" + VL_base64Encode({'{', '"', 'a', '"', ':', '1', '}'}));
}

TEST(TonePreview, HaloBandPadsScalesAndCutsTheRegionBackOut) {
    const int W = 400;
    const int H = 300;
    const std::uint64_t revision = publishShared("400|300", positionImage(W, H));
    const VL_TonePreviewMessages m = VL_tonePreviewMessages(VL_ToneEffect::kOrton);
    const auto request = [&](int l, int t, int r, int b, int tw, int th) {
        return VL_beginTonePreview("{\"generation\":" + std::to_string(revision) + ",\"regionLeft\":" +
                                       std::to_string(l) + ",\"regionTop\":" + std::to_string(t) +
                                       ",\"regionRight\":" + std::to_string(r) + ",\"regionBottom\":" +
                                       std::to_string(b) + ",\"targetWidth\":" + std::to_string(tw) +
                                       ",\"targetHeight\":" + std::to_string(th) + "}",
                                   m);
    };

    // The halo stops at the image's edges.
    VL_ToneHaloBand band = VL_copyToneHaloRegion(VL_sharedLiveSourceCache(), request(5, 100, 105, 200, 100, 100), m, 8);
    EXPECT_EQ(band.padded.width, 113);  // 5 columns left of the region, 8 right
    EXPECT_EQ(band.padded.height, 116);
    EXPECT_EQ(band.leftInset, 5);
    EXPECT_EQ(band.topInset, 8);
    EXPECT_EQ(band.padded.pixels[0], 0);    // x of the first padded pixel
    EXPECT_EQ(band.padded.pixels[1], 92);   // y of the first padded pixel

    // A scale of exactly 0.95 is kept; the engine then sees the full-resolution band.
    VL_scaleToneHaloBand(band, 95, 95);
    EXPECT_EQ(band.samplingScale, 1.0);
    EXPECT_EQ(band.padded.width, 113);
    EXPECT_EQ(band.innerWidth, 100);
    // An identity engine hands the inner rows back; the cut-out equals the region.
    const auto innerRows = [](const VL_ToneHaloBand& b) {
        const std::size_t row = static_cast<std::size_t>(b.padded.width) * 3;
        return std::vector<std::uint8_t>(b.padded.pixels.begin() + static_cast<std::ptrdiff_t>(row * b.topInset),
                                         b.padded.pixels.begin() +
                                             static_cast<std::ptrdiff_t>(row * (b.topInset + b.innerHeight)));
    };
    const VL_ToneImage same = VL_finishToneHaloPreview(band, innerRows(band), 100, 100);
    const VL_ToneImage plain = VL_copyTonePlainRegion(VL_sharedLiveSourceCache(), request(5, 100, 105, 200, 100, 100), m);
    EXPECT_EQ(same.pixels, plain.pixels);
    EXPECT_THROW(VL_finishToneHaloPreview(band, std::vector<std::uint8_t>(3), 100, 100), std::logic_error);

    // Just below 0.95 the padded copy shrinks and the insets follow.
    VL_ToneHaloBand shrunk = VL_copyToneHaloRegion(VL_sharedLiveSourceCache(), request(100, 50, 300, 250, 189, 150), m, 20);
    EXPECT_EQ(shrunk.padded.width, 240);
    EXPECT_EQ(shrunk.padded.height, 240);
    VL_scaleToneHaloBand(shrunk, 189, 150);  // 189 / 200 = 0.945
    EXPECT_EQ(shrunk.padded.width, 227);     // lround(240 × 0.945)
    EXPECT_EQ(shrunk.padded.height, 227);
    const double s = 227.0 / 240.0;
    EXPECT_DOUBLE_EQ(shrunk.samplingScale, s);
    EXPECT_EQ(shrunk.leftInset, std::lround(20 * s));
    EXPECT_EQ(shrunk.topInset, std::lround(20 * s));
    EXPECT_EQ(shrunk.innerWidth, std::lround(220 * s) - std::lround(20 * s));
    const VL_ToneImage preview = VL_finishToneHaloPreview(shrunk, innerRows(shrunk), 189, 150);
    EXPECT_EQ(preview.width, 189);
    EXPECT_EQ(preview.height, 150);
    EXPECT_EQ(preview.pixels.size(), 189u * 150u * 3u);
    // Red holds x: the preview's left column must come from the region's left edge.
    EXPECT_NEAR(preview.pixels[0], 100, 2);
    EXPECT_NEAR(preview.pixels[(149u * 189u + 188u) * 3u + 1u], 249, 2);
}

TEST(TonePreview, PlainScalingKeepsEqualSizesAndResizesOtherwise) {
    // Two flat 2 x 2 blocks: any area average of a block is the block's value.
    const std::vector<std::uint8_t> blocks{10, 20, 30, 10, 20, 30, 200, 210, 220, 200, 210, 220,
                                           10, 20, 30, 10, 20, 30, 200, 210, 220, 200, 210, 220};
    const VL_ToneImage image{4, 2, blocks};
    EXPECT_EQ(VL_scaleToneImage(image, 4, 2).pixels, blocks);
    const VL_ToneImage half = VL_scaleToneImage(image, 2, 1);
    EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{10, 20, 30, 200, 210, 220}));
    const VL_ToneImage grown = VL_scaleToneImage(image, 8, 4);
    ASSERT_EQ(grown.pixels.size(), 8u * 4u * 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(grown.pixels.begin(), grown.pixels.begin() + 3),
              (std::vector<std::uint8_t>{10, 20, 30}));
    EXPECT_EQ(std::vector<std::uint8_t>(grown.pixels.end() - 3, grown.pixels.end()),
              (std::vector<std::uint8_t>{200, 210, 220}));
    const VL_ToneImage mixed = VL_scaleToneImage(image, 2, 4);  // one side shrinks: area
    EXPECT_EQ(mixed.width, 2);
    EXPECT_EQ(mixed.height, 4);
    EXPECT_EQ(std::vector<std::uint8_t>(mixed.pixels.begin(), mixed.pixels.begin() + 6),
              (std::vector<std::uint8_t>{10, 20, 30, 200, 210, 220}));
}

TEST(ToneChunk, ChecksComeInTheirOrderWithTheirMessages) {
    const VL_ToneApplyMessages m = VL_toneApplyMessages(VL_ToneEffect::kMilkyWay);
    const std::vector<std::uint8_t> six(6, 1);
    struct Case {
        std::string request;
        std::size_t length;
        std::string message;
    };
    const Case cases[] = {
        {"{\"height\":10,\"outputTop\":3,\"outputHeight\":8,\"componentSize\":12}", 6, m.outputRows},
        {"{\"height\":10,\"outputTop\":2147483647,\"outputHeight\":5}", 6, m.outputRows},
        {"{\"height\":10,\"outputTop\":1e12,\"outputHeight\":1e12}", 6, m.outputRows},
        {"{\"height\":10,\"outputTop\":1}", 6, m.outputRows},  // outputHeight defaults to the height
        {"{\"componentSize\":12,\"width\":7071,\"height\":7072}", 6, m.componentSize},
        {"{\"componentSize\":24}", 6, m.componentSize},
        {"{\"width\":7071,\"height\":7072}", 6, m.tooLarge},
        {"{\"width\":5000,\"height\":10000}", 6, m.byteCount + "150000000 bytes, received 6."},
        {"{\"width\":2,\"height\":3,\"componentSize\":16}", 35, m.byteCount + "36 bytes, received 35."},
        {"{\"width\":1e999,\"height\":-4,\"componentSize\":32}", 6, m.byteCount + "12 bytes, received 6."},
    };
    std::vector<std::uint8_t> bytes(64, 0);
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf([&] { VL_readToneChunkRequest(c.request, m, true, bytes.data(), c.length); }), c.message)
            << c.request;
    }
    EXPECT_EQ(messageOf([&] { VL_readToneChunkRequest("{\"width\":2}", m, true, nullptr, 6); }),
              m.byteCount + "6 bytes, received 0.");
    const VL_ToneChunkRequest ok =
        VL_readToneChunkRequest("{\"width\":2,\"height\":10,\"outputTop\":3,\"outputHeight\":7}", m, true,
                                std::vector<std::uint8_t>(60).data(), 60);
    EXPECT_EQ(ok.outputTop, 3);
    EXPECT_EQ(ok.outputHeight, 7);
    EXPECT_EQ(ok.expectedBytes, 60U);
    // Without banded output the keys are not read at all.
    EXPECT_EQ(VL_readToneChunkRequest("{\"outputTop\":5}", m, false, six.data(), 3).outputHeight, 1);
}

TEST(ToneChunk, ComponentsConvertBothWays) {
    const auto u16 = littleEndian16({0, 65535, 32768});
    const auto toFloat = [](const std::vector<std::uint8_t>& bytes, std::size_t count, std::int32_t bits) {
        const std::unique_ptr<float[]> values = VL_toneComponentsToFloat(bytes.data(), count, bits);
        return std::vector<float>(values.get(), values.get() + count);
    };
    EXPECT_EQ(toFloat(u16, 3, 16), (std::vector<float>{0.0f, 1.0f, 32768.0f / 65535.0f}));
    EXPECT_EQ(toFloat({0, 255, 128}, 3, 8), (std::vector<float>{0.0f, 1.0f, 128.0f / 255.0f}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> results{1.0f, 0.5f, -0.2f, 1.7f, nan, inf};
    EXPECT_EQ(VL_toneFloatToComponents(results.data(), 6, 8), (std::vector<std::uint8_t>{255, 128, 0, 255, 0, 255}));
    EXPECT_EQ(VL_toneFloatToComponents(results.data(), 6, 16),
              littleEndian16({65535, 32768, 0, 65535, 0, 65535}));
    const std::vector<std::uint8_t> raw = VL_toneFloatToComponents(results.data(), 6, 32);
    ASSERT_EQ(raw.size(), 24u);
    EXPECT_EQ(std::memcmp(raw.data(), results.data(), raw.size()), 0) << "32-bit results leave unchanged";
    EXPECT_EQ(toFloat(raw, 6, 32)[3], 1.7f);

    EXPECT_EQ(VL_toneChunkAnswer(1, 2, 16, {1, 2}, "{}"), "1|2|16|AQI=|e30=");
}

TEST(ToneBand, CopiesMatchingRowsAndReleasesFullPrecisionOnRequest) {
    // 3 x 4 document, 16-bit; rows are 18 bytes.
    std::vector<std::uint16_t> samples(3 * 4 * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i * 1000);
    const std::vector<std::uint8_t> bytes = littleEndian16(samples);
    const std::uint64_t revision = publishShared("3|4|16", bytes);
    const VL_ToneBandMessages m = VL_toneBandMessages(VL_ToneEffect::kOrton);
    const auto band = [&](std::uint64_t generation, int top, int height, int bits) {
        return VL_ToneBandRequest{generation, 3, height, top, bits};
    };

    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(0, 0, 1, 16), "{}", m); }), m.generation);
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(revision + 1, 0, 1, 16), "{}", m); }), m.generation);
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(revision, 0, 1, 8), "{}", m); }), m.bandMatch);
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(revision, 2, 3, 16), "{}", m); }), m.bandMatch);
    // A top near the 32-bit limit must not wrap the bound into range.
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(revision, 2147483647, 2, 16), "{}", m); }), m.bandMatch);
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(VL_ToneBandRequest{revision, 4, 1, 0, 16}, "{}", m); }), m.bandMatch);

    EXPECT_EQ(VL_copyToneBand(band(revision, 1, 2, 16), "{\"releaseSourceCache\":false}", m),
              std::vector<std::uint8_t>(bytes.begin() + 18, bytes.begin() + 54));
    EXPECT_EQ(VL_copyToneBand(band(revision, 2, 2, 16), "{\"releaseSourceCache\":true}", m),
              std::vector<std::uint8_t>(bytes.begin() + 36, bytes.end()));
    {
        auto& cache = VL_sharedLiveSourceCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        EXPECT_EQ(cache.fullPrecision.capacity(), 0u);
        EXPECT_FALSE(cache.pixels.empty());
    }
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(revision, 0, 1, 16), "{}", m); }), m.buffer);

    // The shared cache holding a 16-bit source always has its RGB8 pixels;
    // an 8-bit band never releases anything.
    const std::uint64_t eight = publishShared("3|4", std::vector<std::uint8_t>(36, 7));
    EXPECT_EQ(VL_copyToneBand(band(eight, 3, 1, 8), "{\"releaseSourceCache\":true}", m),
              std::vector<std::uint8_t>(9, 7));
    EXPECT_EQ(VL_copyToneBand(band(eight, 3, 1, 8), "{}", m), std::vector<std::uint8_t>(9, 7));

    // With a no-source text the empty cache is reported before the generation.
    const VL_ToneBandMessages contrast = VL_toneBandMessages(VL_ToneEffect::kDynamicContrast);
    {
        auto& cache = VL_sharedLiveSourceCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.pixels.clear();
    }
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(0, 0, 1, 8), "{}", contrast); }), contrast.noSource);
    EXPECT_EQ(messageOf([&] { VL_copyToneBand(band(0, 0, 1, 8), "{}", m); }), m.generation);
}

}  // namespace
