// The Milky Way glue: the halo-padded preview at full size and scaled, and
// band applies with their output rows and debug views.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "caches/live_caches.h"
#include "effects/milky_way_glue.h"
#include "fixtures/tone_sky.h"
#include "text/base64.h"
#include "text/fields.h"

#include "native/support.h"

namespace {

namespace mw = velmora::milkyway;
using velmora::nativetest::littleEndian16;
using velmora::nativetest::messageOf;
using velmora::nativetest::publishShared;

// A region of four zeros stands for the whole image, as the full-size checks below rely on. Target
// sizes are in preview pixels, region edges in image pixels.
std::string previewRequest(std::uint64_t revision, int l, int t, int r, int b, int tw, int th) {
    return "{\"generation\":" + std::to_string(revision) + ",\"regionLeft\":" + std::to_string(l) +
           ",\"regionTop\":" + std::to_string(t) + ",\"regionRight\":" + std::to_string(r) +
           ",\"regionBottom\":" + std::to_string(b) + ",\"targetWidth\":" + std::to_string(tw) +
           ",\"targetHeight\":" + std::to_string(th) + ",\"enhancementStrength\":80}";
}

struct Answer {
    std::vector<std::uint8_t> pixels;
    std::string json;
};

// Both the third field, the pixels, and the fourth, the JSON report, are Base64. at() throws if
// the answer has fewer fields.
Answer answerOf(const std::string& text) {
    const std::vector<std::string> fields = VL_splitPipeFields(text, 4);
    const std::vector<std::uint8_t> json = VL_base64Decode(fields.at(3));
    return {VL_base64Decode(fields.at(2)), std::string(json.begin(), json.end())};
}

TEST(MilkyWayGlue, FullSizePreviewIsOneEngineRunAndScaledPreviewsReportTheirScale) {
    const int w = 520;
    const int h = 90;
    const std::vector<std::uint8_t> sky = velmora::fixtures::toneSkyRgb8(w, h, 31);
    const std::uint64_t revision = publishShared("520|90", sky);
    const std::string full = previewRequest(revision, 0, 0, 0, 0, w, h);
    const Answer answer = answerOf(VL_runMilkyWayPreview(full));
    EXPECT_EQ(answer.pixels, mw::ProcessRgb8(sky.data(), w, h, 0, h, VL_readMilkyWaySettings(full), nullptr, {}));
    // The closing brace in the searched text also pins samplingScale as the last key of the
    // report, written with six decimals.
    EXPECT_NE(answer.json.find("\"samplingScale\":1.000000}"), std::string::npos) << answer.json;

    // A region inside the image runs on the region plus the halo (225 rows
    // and columns at the defaults, where the image has them): the same as the
    // engine on that crop.
    const int halo = mw::HaloRows(VL_readMilkyWaySettings(full));
    // The crop arithmetic below depends on this value, so another halo stops the test here.
    // Columns 240 - 225 = 15 to 280 + 225 = 505 lie inside the 520 available, but the rows would
    // reach past both ends of the 90, so the crop keeps the full height.
    ASSERT_EQ(halo, 225);
    const Answer inner = answerOf(VL_runMilkyWayPreview(previewRequest(revision, 240, 20, 280, 60, 40, 40)));
    const int x0 = 240 - halo;
    // 40 columns of the region plus 225 on either side make 490.
    const int cropWidth = 40 + 2 * halo;
    std::vector<std::uint8_t> crop;
    for (int y = 0; y < h; ++y) {
        crop.insert(crop.end(), sky.begin() + (y * w + x0) * 3, sky.begin() + (y * w + x0 + cropWidth) * 3);
    }
    // Because the crop starts at row 0 of the image, the region's rows 20 to 59 keep their numbers
    // in it. The engine reads all 90 rows but returns only these 40.
    const std::vector<std::uint8_t> rows =
        mw::ProcessRgb8(crop.data(), cropWidth, h, 20, 40, VL_readMilkyWaySettings(full), nullptr, {});
    std::vector<std::uint8_t> expected;
    for (int y = 0; y < 40; ++y) {
        // The engine returns full crop rows, so the halo columns are cut off here: in each row 225
        // pixels are skipped and the next 40 kept.
        expected.insert(expected.end(), rows.begin() + (y * cropWidth + halo) * 3,
                        rows.begin() + (y * cropWidth + halo + 40) * 3);
    }
    EXPECT_EQ(inner.pixels, expected);

    // The width ratio is 130 / 520 = 0.25, the height ratio 22 / 90, about 0.244. The search below
    // accepts only the first, so rounding of the target height must not show in the reported
    // scale.
    const Answer quarter = answerOf(VL_runMilkyWayPreview(previewRequest(revision, 0, 0, 0, 0, 130, 22)));
    EXPECT_EQ(quarter.pixels.size(), 130u * 22u * 3u);
    EXPECT_NE(quarter.json.find("\"samplingScale\":0.25"), std::string::npos) << quarter.json;
    // 96 / 100 is 0.96, yet the scale reported is 1: a target this close to the region's size is
    // computed at full resolution.
    const Answer near = answerOf(VL_runMilkyWayPreview(previewRequest(revision, 0, 0, 100, 50, 96, 48)));
    EXPECT_NE(near.json.find("\"samplingScale\":1.000000}"), std::string::npos) << near.json;
}

// A crop of a screen's size runs its passes on fewer threads than the
// engine's own row rule gives it: the pixels stay those of the engine.
TEST(MilkyWayGlue, ScreenSizedPreviewOnFewerThreadsIsTheEngineRun) {
    const int w = 1200;
    const int h = 600;
    const std::vector<std::uint8_t> sky = velmora::fixtures::toneSkyRgb8(w, h, 47);
    const std::uint64_t revision = publishShared("1200|600", sky);
    const std::string full = previewRequest(revision, 0, 0, 0, 0, w, h);
    const Answer answer = answerOf(VL_runMilkyWayPreview(full));
    // Filled in by the direct engine run, so that its worker count can be compared with the one in
    // the preview's report.
    mw::Diagnostics engine;
    EXPECT_EQ(answer.pixels, mw::ProcessRgb8(sky.data(), w, h, 0, h, VL_readMilkyWaySettings(full), &engine, {}));
    // Both worker counts are reported, so the two runs did split their rows apart.
    if (engine.workerCount > 2) {
        // The comma after the 2 keeps a count such as 20 from matching.
        EXPECT_NE(answer.json.find("\"workerCount\":2,"), std::string::npos) << answer.json;
    }
}

// Returns a copy of the shared pointer, taken under the cache's lock. The copy keeps the basis
// alive after the cache lets go of it, so a new basis cannot be given the same address and a
// pointer comparison stays meaningful.
std::shared_ptr<VL_MilkyWayPreviewBasis> keptBasis() {
    VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.derived.milkyWayPreview.value();
}

// Empties the slot so that the next preview has to start cold, while the source and its revision
// stay as they are.
void dropKeptBasis() {
    VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    cache.derived.milkyWayPreview = {};
}

// Replaces the last character with a comma, the setting and a new brace, so the request must end
// in its closing brace with nothing after it.
std::string withSetting(const std::string& request, const std::string& setting) {
    return request.substr(0, request.size() - 1) + "," + setting + "}";
}

// A preview keeps its crop's scale decomposition for the next slider move;
// a move of a setting the decomposition depends on, another region or target,
// or a new source makes it again. Kept or made, the answer is the one a cold
// preview gives.
TEST(MilkyWayGlue, KeptDecompositionFollowsTheSourceAndTheSettingsItDependsOn) {
    const int w = 240;
    const int h = 160;
    const std::vector<std::uint8_t> sky = velmora::fixtures::toneSkyRgb8(w, h, 37);
    struct Case {
        const char* what;
        std::string setting;  // added to the base request
        int regionRight;
        int targetWidth;
        bool republish;
        // Whether the second preview must reuse the basis of the first, judged by pointer
        // identity.
        bool kept;
    };
    // The first five settings act after the decomposition and leave it in place; structureScale
    // and haloProtection change it. The region case goes from 240 to 200 columns and from 120 to
    // 100 in the target, so its width ratio stays 0.5 and the region itself is what differs.
    const Case cases[] = {
        {"enhancementStrength", "\"enhancementStrength\":55", w, 120, false, true},
        {"localContrast", "\"localContrast\":60", w, 120, false, true},
        {"maskThreshold", "\"maskThreshold\":40", w, 120, false, true},
        {"starProtection", "\"starProtection\":20", w, 120, false, true},
        {"debugView", "\"debugView\":\"structureMask\"", w, 120, false, true},
        {"structureScale", "\"structureScale\":150", w, 120, false, false},
        {"haloProtection", "\"haloProtection\":30", w, 120, false, false},
        {"region", "\"blendStrength\":100", w - 40, 100, false, false},
        {"target", "\"blendStrength\":100", w, 110, false, false},
        {"new source", "\"blendStrength\":100", w, 120, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint64_t revision = publishShared("240|160", sky);
        // 120 by 80 is also what the moved request asks for when targetWidth is 120, as 120 * 2 /
        // 3 = 80. Cases that keep the width therefore keep the whole target.
        VL_runMilkyWayPreview(previewRequest(revision, 0, 0, w, h, 120, 80));
        const std::shared_ptr<VL_MilkyWayPreviewBasis> before = keptBasis();
        ASSERT_NE(before, nullptr);
        // The pixels are the same ones, so this shows that the basis belongs to a revision and not
        // to the image's content.
        if (c.republish) revision = publishShared("240|160", sky);
        const std::string moved = withSetting(
            previewRequest(revision, 0, 0, c.regionRight, h, c.targetWidth, c.targetWidth * 2 / 3), c.setting);
        const std::string warm = VL_runMilkyWayPreview(moved);
        // This has to be read before the basis is dropped. The drop then makes the second run of
        // the same request a cold one, to compare with the warm answer.
        EXPECT_EQ(keptBasis() == before, c.kept);
        dropKeptBasis();
        EXPECT_EQ(answerOf(warm).pixels, answerOf(VL_runMilkyWayPreview(moved)).pixels);
    }
}

TEST(MilkyWayGlue, BandAppliesReturnTheirOutputRows) {
    const int w = 30;
    const int h = 40;
    const std::vector<float> sky = velmora::fixtures::toneSky(w, h, 6);
    std::vector<std::uint16_t> samples(sky.size());
    for (std::size_t i = 0; i < sky.size(); ++i) samples[i] = static_cast<std::uint16_t>(std::lround(sky[i] * 65535.0));
    const std::vector<std::uint8_t> bytes = littleEndian16(samples);
    // The band holds all 40 rows, of which rows 12 to 21 are wanted; the rest serve as context.
    const std::string request = "{\"width\":30,\"height\":40,\"outputTop\":12,\"outputHeight\":10,\"componentSize\":16,"
                                "\"debugView\":\"starMask\"}";
    VL_MilkyWayChunkResult result;
    VL_applyMilkyWayChunk(result, request, bytes.data(), bytes.size());
    EXPECT_EQ((std::vector<int>{result.width, result.height, result.outputTop, result.outputHeight, result.componentSize}),
              (std::vector<int>{30, 40, 12, 10, 16}));
    EXPECT_EQ(result.settings.debugView, mw::DebugView::starMask);
    std::vector<float> floats(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) floats[i] = static_cast<float>(samples[i]) / 65535.0f;
    // The engine is given the same 40 rows and the same output window, with the settings the glue
    // parsed, so the star mask view is compared as well.
    const std::vector<float> rows = mw::ProcessRows(floats.data(), w, h, 12, 10, result.settings, nullptr, {});
    std::vector<std::uint16_t> expected;
    for (const float v : rows) expected.push_back(static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0)));
    EXPECT_EQ(result.output, littleEndian16(expected));

    const std::string answer = VL_applyMilkyWayChunkBase64(
        "{\"width\":30,\"height\":40,\"componentSize\":16,\"pixelsBase64\":\"" + VL_base64Encode(bytes) + "\"}");
    const std::vector<std::string> fields = VL_splitPipeFields(answer, 5);
    EXPECT_EQ(fields[0] + "|" + fields[1] + "|" + fields[2], "30|40|16");  // all rows without output keys
    EXPECT_EQ(VL_base64Decode(fields[3]).size(), bytes.size());

    // 31 + 10 = 41 is one row past the band's 40. The result still holds the pixels of the earlier
    // apply, so the empty output checked afterwards shows that a refusal clears them instead of
    // leaving old rows to be taken for new ones.
    EXPECT_EQ(messageOf([&] {
                  VL_applyMilkyWayChunk(result, "{\"width\":30,\"height\":40,\"outputTop\":31,\"outputHeight\":10}",
                                        bytes.data(), bytes.size());
              }),
              "Milky Way output rows exceed the input band.");
    EXPECT_TRUE(result.output.empty());
}

}  // namespace
