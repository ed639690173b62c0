// The Orton glue: the halo of its previews, bands loaded from the shared
// cache, and applies with their rising progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "caches/live_caches.h"
#include "effects/orton_glue.h"
#include "fixtures/tone_sky.h"
#include "text/base64.h"
#include "text/fields.h"

#include "native/support.h"

namespace {

namespace orton = velmora::orton;
using velmora::nativetest::littleEndian16;
using velmora::nativetest::messageOf;
using velmora::nativetest::publishShared;

// A preview answer is four fields joined by pipes, and the pixels are the third, in base64. The
// at() call throws when the answer has fewer fields, so a malformed answer fails the test instead
// of reading past the list.
std::vector<std::uint8_t> previewPixels(const std::string& answer) {
    return VL_base64Decode(VL_splitPipeFields(answer, 4).at(2));
}

// Columns [x0, x1) of every row of an RGB8 image.
std::vector<std::uint8_t> columns(const std::vector<std::uint8_t>& image, int width, int height, int x0, int x1) {
    std::vector<std::uint8_t> out;
    for (int y = 0; y < height; ++y) {
        // Offsets count bytes, three to a pixel, so the range must lie within the row: x1 may
        // equal width but not pass it, or bytes of the next row would slip in.
        out.insert(out.end(), image.begin() + (y * width + x0) * 3, image.begin() + (y * width + x1) * 3);
    }
    return out;
}

TEST(OrtonGlue, PreviewsPadTheRegionByTheGlowsReach) {
    const int w = 420;
    const int h = 40;
    const std::vector<std::uint8_t> sky = velmora::fixtures::toneSkyRgb8(w, h, 41);
    const std::uint64_t revision = publishShared("420|40", sky);
    // The settings text starts with its own comma because it is spliced into an open JSON object;
    // halo is the padding expected on each side, in pixels.
    struct Case {
        std::string settings;
        int halo;
    };
    // Even the widest halo stays clear of the side edges: 200 - 104 is column 96 and 240 + 104 is
    // column 344 of 420, so both sides get their full padding. The target of 40 x 20 equals the
    // region, which keeps resizing out of the comparison.
    for (const Case& c : {Case{"", 104}, Case{",\"blurAmount\":0", 2}, Case{",\"blurAmount\":1", 5}}) {
        const std::string request = "{\"generation\":" + std::to_string(revision) +
                                    ",\"regionLeft\":200,\"regionTop\":10,\"regionRight\":240,\"regionBottom\":30,"
                                    "\"targetWidth\":40,\"targetHeight\":20,\"glowStrength\":70" + c.settings + "}";
        const std::vector<std::uint8_t> crop = columns(sky, w, h, 200 - c.halo, 240 + c.halo);
        const int cropWidth = 40 + 2 * c.halo;
        // The engine reads all 40 rows and returns rows 10 to 29 at the full cropped width, so the
        // halo columns still have to be cut off before comparing.
        const std::vector<std::uint8_t> rows =
            orton::ProcessRgb8(crop.data(), cropWidth, h, 10, 20, VL_readOrtonSettings(request), nullptr, {});
        EXPECT_EQ(previewPixels(VL_runOrtonPreview(request)), columns(rows, cropWidth, 20, c.halo, c.halo + 40))
            << c.settings;
    }
}

TEST(OrtonGlue, BandLoadsRefuseStaleMismatchedAndReleasedSources) {
    const std::uint64_t eight = publishShared("4|3", std::vector<std::uint8_t>(36, 9));
    const auto load = [](std::uint64_t generation, int top, int height, int bits, bool release = false) {
        return VL_loadOrtonSourceBand("{\"generation\":" + std::to_string(generation) + ",\"width\":4,\"height\":" +
                                      std::to_string(height) + ",\"sourceTop\":" + std::to_string(top) +
                                      ",\"componentSize\":" + std::to_string(bits) +
                                      (release ? ",\"releaseSourceCache\":true}" : "}"));
    };
    const VL_ToneTexts& t = VL_kOrtonTexts;
    // Generation 0 is refused although a source has just been published.
    EXPECT_EQ(messageOf([&] { load(0, 0, 1, 8); }), t.bandGeneration);
    // The sentence names the field that differs and both values.
    const auto mismatch = [](const char* bandMatch, const std::string& field) {
        const std::string sentence = bandMatch;
        return sentence.substr(0, sentence.size() - 1) + ": " + field + ".";
    };
    // Width, rows and generation all match here, so the component size alone causes the refusal.
    EXPECT_EQ(messageOf([&] { load(eight, 0, 1, 16); }), mismatch(t.bandMatch, "componentSize is 16, the document's is 8"));
    EXPECT_EQ(messageOf([&] { load(eight, 1, 3, 8); }),
              mismatch(t.bandMatch, "sourceTop + height is 4, past the document's height of 3"));
    // Row 2 is the last one: 4 pixels of 3 bytes make 12.
    EXPECT_EQ(load(eight, 2, 1, 8, true), std::vector<std::uint8_t>(12, 9));

    std::vector<std::uint16_t> samples(36);
    // The largest value is 35 * 999 = 34965, so no sample wraps at 16 bits and each one is
    // distinct; a band taken from the wrong row would show.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i * 999);
    const std::vector<std::uint8_t> bytes = littleEndian16(samples);
    const std::uint64_t sixteen = publishShared("4|3|16", bytes);
    // A row is 4 pixels * 3 channels * 2 bytes = 24 bytes, so rows 1 and 2 start at byte 24. The
    // release takes effect after the copy: this call still returns its band.
    EXPECT_EQ(load(sixteen, 1, 2, 16, true), std::vector<std::uint8_t>(bytes.begin() + 24, bytes.end()));
    // The generation still matches, but the 16-bit samples went with the release above, so even a
    // valid band is refused.
    EXPECT_EQ(messageOf([&] { load(sixteen, 0, 1, 16); }), t.bandBuffer);
    // The 8-bit copy stays for previews.
    EXPECT_NO_THROW(VL_runOrtonPreview("{\"generation\":" + std::to_string(sixteen) + ",\"targetWidth\":4,\"targetHeight\":3}"));
}

TEST(OrtonGlue, AppliesReportRisingProgressAndMatchTheEngine) {
    const int w = 24;
    const int h = 30;
    const std::vector<float> sky = velmora::fixtures::toneSky(w, h, 3);
    const std::string request = "{\"width\":24,\"height\":30,\"outputTop\":8,\"outputHeight\":12,\"componentSize\":32,"
                                "\"blurAmount\":12,\"glowStrength\":60}";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(sky.data());
    std::vector<double> reports;
    VL_OrtonChunkResult result;
    // Reports are compared as exact doubles, which is why the expected steps below are spelled as
    // 0.03 + 0.85 * k / 8 and not as rounded decimals; the first is 0.13625.
    VL_applyOrtonChunk(result, request, bytes, sky.size() * 4, [&](double p) { reports.push_back(p); });
    // The engine's 0.01 lies below the first report, and its 0.99 and 1.0 come
    // before the conversion back: only rises reach the callback.
    EXPECT_EQ(reports, (std::vector<double>{0.04, 0.03 + 0.85 * 1 / 8, 0.03 + 0.85 * 2 / 8, 0.03 + 0.85 * 3 / 8,
                                            0.03 + 0.85 * 4 / 8, 0.03 + 0.85 * 5 / 8, 0.03 + 0.85 * 6 / 8,
                                            0.03 + 0.85 * 7 / 8, 0.88, 0.9, 0.96, 1.0}));

    // The reference run takes the settings parsed by the chunk call, so any difference lies in the
    // handling of the bytes and not in the reading of the request.
    const std::vector<float> rows = orton::ProcessFloat3(sky.data(), w, h, 8, 12, result.settings, nullptr, {}, {});
    ASSERT_EQ(result.output.size(), rows.size() * 4);
    // Comparing bytes demands bit-identical floats: 24 * 12 * 3 samples of 4 bytes, 3456 in all.
    EXPECT_EQ(std::memcmp(result.output.data(), rows.data(), result.output.size()), 0);
    EXPECT_EQ(result.diagnostics.blurRadius, 12);
    EXPECT_EQ(result.diagnostics.haloRows, 14);

    // Rows 20 to 30 would need 31 input rows and the band has 30, so the last one is too many.
    EXPECT_EQ(messageOf([&] {
                  VL_applyOrtonChunk(result, "{\"width\":24,\"height\":30,\"outputTop\":20,\"outputHeight\":11}", bytes,
                                     sky.size() * 4, {});
              }),
              "Orton output rows exceed the input band.");
}

}  // namespace
