// The Dynamic Contrast glue: the LUT kept per source revision and shared by
// previews and band applies, the band refusals and the apply's progress.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "caches/live_caches.h"
#include "effects/dynamic_contrast_glue.h"
#include "fixtures/tone_sky.h"
#include "text/base64.h"
#include "text/fields.h"

#include "native/support.h"

namespace {

namespace dc = velmora::dynamiccontrast;
using velmora::nativetest::littleEndian16;
using velmora::nativetest::messageOf;
using velmora::nativetest::publishShared;

// Here height is the number of rows in the band and top its first row in the document. The extra
// text lands just before the closing brace, so it must bring its own leading comma.
std::string bandRequest(std::uint64_t generation, int width, int height, int top, int bits,
                        const std::string& extra = "") {
    return "{\"generation\":" + std::to_string(generation) + ",\"width\":" + std::to_string(width) +
           ",\"height\":" + std::to_string(height) + ",\"sourceTop\":" + std::to_string(top) +
           ",\"componentSize\":" + std::to_string(bits) + ",\"strength\":80" + extra + "}";
}

// The third of the answer's pipe-separated fields holds the pixels as Base64. Using at() makes a
// short answer throw instead of reading past the vector.
std::vector<std::uint8_t> previewPixels(const std::string& answer) {
    const std::vector<std::string> fields = VL_splitPipeFields(answer, 4);
    return VL_base64Decode(fields.at(2));
}

TEST(DynamicContrastGlue, OneLutPerRevisionServesPreviewsAndBands) {
    const int w = 48;
    const int h = 32;
    const std::vector<std::uint8_t> first = velmora::fixtures::toneSkyRgb8(w, h, 11);
    const std::uint64_t revision = publishShared("48|32", first);
    const std::string preview = "{\"generation\":" + std::to_string(revision) +
                                ",\"targetWidth\":48,\"targetHeight\":32,\"strength\":80}";
    const std::vector<std::uint8_t> before = previewPixels(VL_runDynamicContrastPreview(preview));
    // The table is built over all 48 * 32 = 1536 pixels of the first image, and stays the
    // reference after the cached pixels are swapped.
    const dc::EqualizeLut expected = dc::BuildHistogram(first.data(), static_cast<std::uint64_t>(w) * h, {});
    EXPECT_EQ(before, dc::ProcessRgb8(first.data(), w, h, 0, h, VL_readDynamicContrastSettings(preview), expected,
                                      nullptr, {}));

    // Under the same revision the stored LUT is used, not one of the pixels now
    // in the cache: change them behind the revision's back.
    const std::vector<std::uint8_t> second = velmora::fixtures::toneSkyRgb8(w, h, 12);
    {
        // The lock covers both the swap and the lookup. std::mutex is not recursive, so the lookup
        // is called with the lock already held and must not take it itself. The inner scope frees
        // it before the next preview runs.
        auto& cache = VL_sharedLiveSourceCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.pixels = second;
        EXPECT_EQ(VL_dynamicContrastEqualizeLut(revision, {}).tables, expected.tables);
    }
    // Second image, first image's table: this only matches if the pixels are read from the cache
    // now while the table is the one stored for the revision.
    EXPECT_EQ(previewPixels(VL_runDynamicContrastPreview(preview)),
              dc::ProcessRgb8(second.data(), w, h, 0, h, VL_readDynamicContrastSettings(preview), expected, nullptr, {}));
    VL_DynamicContrastChunkResult band;
    VL_applyDynamicContrastChunk(band, bandRequest(revision, w, 5, 10, 8), {});
    // Rows 10 to 14 start at byte 10 * 48 * 3 = 1440. The engine gets just those five rows,
    // without neighbours, since the whole-image information it needs is in the table.
    EXPECT_EQ(band.output, dc::ProcessRgb8(second.data() + 10 * w * 3, w, 5, 0, 5, band.settings, expected, nullptr, {}));

    // A new revision builds its own.
    const std::uint64_t next = publishShared("48|32", second);
    VL_DynamicContrastChunkResult fresh;
    VL_applyDynamicContrastChunk(fresh, bandRequest(next, w, 5, 10, 8), {});
    const dc::EqualizeLut rebuilt = dc::BuildHistogram(second.data(), static_cast<std::uint64_t>(w) * h, {});
    EXPECT_EQ(fresh.output, dc::ProcessRgb8(second.data() + 10 * w * 3, w, 5, 0, 5, fresh.settings, rebuilt, nullptr, {}));
}

TEST(DynamicContrastGlue, BandRefusalsInTheirOrder) {
    // 4 pixels by 3 rows by 3 channels make 36 samples; the largest is 35 * 1500 = 52500, which
    // fits in 16 bits.
    std::vector<std::uint16_t> samples(4 * 3 * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i * 1500);
    const std::uint64_t revision = publishShared("4|3|16", littleEndian16(samples));
    const VL_ToneTexts& t = VL_kDynamicContrastTexts;
    // Gives the text of the exception, or "<no exception>" when the band is accepted. Each call
    // starts from a fresh result.
    const auto refusal = [](const std::string& request) {
        VL_DynamicContrastChunkResult r;
        return messageOf([&] { VL_applyDynamicContrastChunk(r, request, {}); });
    };
    EXPECT_EQ(refusal(" {}"), t.bandPayload);
    EXPECT_EQ(refusal(bandRequest(revision, 4, 1, 0, 12)), t.bandComponentSize);
    // The source is still present here. The same request at the end of the test, with the pixels
    // cleared, gets bandNoSource instead, so a missing source is reported ahead of a zero
    // generation.
    EXPECT_EQ(refusal(bandRequest(0, 4, 1, 0, 16)), t.bandGeneration);
    // The sentence names the field that differs and both values.
    const auto mismatch = [](const char* bandMatch, const std::string& field) {
        std::string sentence = bandMatch;  // appended: GCC 12 misreads a chain of + here (-Warray-bounds)
        // Drops the final full stop of the sentence so that the detail can follow a colon; the
        // text must therefore not be empty.
        sentence.pop_back();
        return sentence.append(": ").append(field).append(".");
    };
    EXPECT_EQ(refusal(bandRequest(revision, 4, 1, 0, 8)),  // an 8-bit band of a 16-bit document
              mismatch(t.bandMatch, "componentSize is 8, the document's is 16"));
    EXPECT_EQ(refusal(bandRequest(revision, 4, 2, 2, 16)),  // one row past the end
              mismatch(t.bandMatch, "sourceTop + height is 4, past the document's height of 3"));
    // The sum 2147483647 + 1 does not fit in a 32-bit int. It has to be formed in a wider type, or
    // the bounds check could be passed by a negative sum.
    EXPECT_EQ(refusal(bandRequest(revision, 4, 1, 2147483647, 16)),
              mismatch(t.bandMatch, "sourceTop + height is 2147483648, past the document's height of 3"));
    // Row 2 is the last one and 2 + 1 equals the height of 3, so the band is accepted. It must
    // come after the checks above, since it gives up the buffer they rely on.
    EXPECT_EQ(refusal(bandRequest(revision, 4, 1, 2, 16, ",\"releaseSourceCache\":true")), "<no exception>");
    EXPECT_EQ(refusal(bandRequest(revision, 4, 1, 0, 16)), t.bandBuffer);  // released by the band before

    {
        auto& cache = VL_sharedLiveSourceCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.pixels.clear();
    }
    EXPECT_EQ(refusal(bandRequest(0, 4, 1, 0, 16)), t.bandNoSource);
}

TEST(DynamicContrastGlue, SixteenBitBandReportsProgressAndMatchesTheEngine) {
    const int w = 16;
    const int h = 12;
    const std::vector<float> sky = velmora::fixtures::toneSky(w, h, 4);
    std::vector<std::uint16_t> samples(sky.size());
    for (std::size_t i = 0; i < sky.size(); ++i) samples[i] = static_cast<std::uint16_t>(std::lround(sky[i] * 65535.0));
    const std::uint64_t revision = publishShared("16|12|16", littleEndian16(samples));
    std::vector<double> reports;
    VL_DynamicContrastChunkResult result;
    VL_applyDynamicContrastChunk(result, bandRequest(revision, w, 4, 8, 16), [&](double p) { reports.push_back(p); });
    // The exact sequence is pinned, repeats included: 0.05 and 1.0 are each reported twice, and
    // the values never go back.
    EXPECT_EQ(reports, (std::vector<double>{0.05, 0.05, 0.95, 1.0, 1.0}));
    EXPECT_EQ(result.width, w);
    EXPECT_EQ(result.height, 4);
    EXPECT_EQ(result.componentSize, 16);
    EXPECT_EQ(result.settings.strength, 80.0);

    // The cache's 8-bit copy is what the LUT is built from.
    std::vector<std::uint8_t> cached;
    {
        auto& cache = VL_sharedLiveSourceCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        cached = cache.pixels;
    }
    const dc::EqualizeLut lut = dc::BuildHistogram(cached.data(), static_cast<std::uint64_t>(w) * h, {});
    std::vector<float> band(static_cast<std::size_t>(w) * 4 * 3);
    // The band is rows 8 to 11, the last four, so its samples start at 8 * 16 * 3 = 384. They are
    // scaled to 0 to 1 as floats for the engine.
    for (std::size_t i = 0; i < band.size(); ++i) band[i] = static_cast<float>(samples[8 * w * 3 + i]) / 65535.0f;
    const std::vector<float> expected = dc::ProcessRows(band.data(), w, 4, 0, 4, result.settings, lut, nullptr, {}, {});
    std::vector<std::uint16_t> expected16;
    // The clamp comes before the narrowing: 1.01 would round to 66190, which wraps to 654 in 16
    // bits and turns a highlight nearly black.
    for (const float v : expected) expected16.push_back(static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0)));
    EXPECT_EQ(result.output, littleEndian16(expected16));
}

}  // namespace
