// The Arcsinh glue: cache choice and its messages, preview answers, and the
// applies at 8, 16 and 32 bits against the engine itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "effects/arcsinh_glue.h"
#include "text/base64.h"
#include "text/fields.h"
#include "caches/live_caches.h"

#include "native/support.h"

namespace {

using velmora::nativetest::messageOf;

namespace arcsinh = velmora::arcsinh;

// Publishes one image in a single chunk: begin takes "w|h" and answers the token that the chunk
// and the commit must carry. The answer is the revision, which a preview request has to pass as
// its "generation". `pixels` holds w * h * 3 bytes, so 144 for 8 x 6.
std::uint64_t publishArcsinh(VL_ArcsinhSourceCache& cache, const std::string& name, int w, int h,
                             const std::vector<std::uint8_t>& pixels) {
    const std::string token = VL_arcsinhCacheBegin(cache, name, std::to_string(w) + "|" + std::to_string(h));
    VL_arcsinhCacheChunkBuffer(cache, name, token + "|0", pixels.data(), pixels.size());
    return std::stoull(VL_arcsinhCacheCommit(cache, name, token));
}

// Because 53 is odd, 256 neighbouring bytes all differ, so a shifted crop or swapped channels show
// up in a comparison. The salt moves the whole pattern: salt 2 starts 2, 55, 108, 161, 214, 11.
std::vector<std::uint8_t> patternRgb(int w, int h, int salt) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 53 + static_cast<std::size_t>(salt)) % 256);
    return p;
}

// Turns the decoded bytes into text, so that the diagnostics can be searched and compared as
// strings.
std::string decode(const std::string& base64) {
    const std::vector<std::uint8_t> bytes = VL_base64Decode(base64);
    return std::string(bytes.begin(), bytes.end());
}

// The diagnostics text without its wall time, which differs run to run.
std::string withoutElapsed(const std::string& json) {
    // Cuts from the key up to and including the next comma: `"a":1,"elapsedMs":0.4,"b":2` becomes
    // `"a":1,"b":2`. The key must be present with another member after it, otherwise both searches
    // give npos-based positions and the result is not the shortened text.
    const std::size_t at = json.find("\"elapsedMs\":");
    const std::size_t end = json.find(',', at);
    return json.substr(0, at) + json.substr(end + 1);
}

// The revisions answered by the two commits, for use as "generation" in the requests.
struct Caches {
    std::uint64_t overview;
    std::uint64_t viewport;
};

// An 8 x 6 overview and a 20 x 10 viewport with different revisions.
Caches publishBoth() {
    Caches c{};
    c.overview = publishArcsinh(VL_arcsinhOverviewCache(), "overview", 8, 6, patternRgb(8, 6, 1));
    // The tests tell the caches apart by revision alone, so equal numbers would let a request that
    // reached the wrong cache pass. Publishing the viewport again replaces the same pixels under a
    // new revision.
    do {
        c.viewport = publishArcsinh(VL_arcsinhViewportCache(), "viewport", 20, 10, patternRgb(20, 10, 2));
    } while (c.viewport == c.overview);
    return c;
}

// Just the exact text "overview" selects the overview; "Overview" or no name at all reaches the
// viewport, while the message repeats the name as it was sent. The differing revisions prove which
// cache answered.
TEST(ArcsinhPreview, ChoosesTheCacheByExactNameAndNamesItAsRequested) {
    const Caches c = publishBoth();
    const std::string ov = std::to_string(c.overview);
    const std::string vp = std::to_string(c.viewport);
    struct Case {
        std::string request;
        std::string outcome;  // the message, or the answer's width and height
    };
    // Several rows are wrong in two ways to fix the order of the checks. For example, 10000 x
    // 10001 comes with generation 0, which matches neither cache, yet the size is what gets
    // reported.
    const Case cases[] = {
        {"", "Invalid Arcsinh preview payload."},
        {" {\"generation\":" + vp + "}", "Invalid Arcsinh preview payload."},
        {"{\"generation\":0,\"targetWidth\":10000,\"targetHeight\":10001}",
         "The requested Arcsinh preview is too large. 10000 x 10001 is 100010000 pixels; a preview holds at most "
         "100000000."},
        {"{\"generation\":" + ov + ",\"sourceCache\":\"overview\",\"targetWidth\":3,\"targetHeight\":2}", "3|2"},
        {"{\"generation\":" + ov + ",\"targetWidth\":3,\"targetHeight\":1}",
         "The Arcsinh viewport source changed before rendering started."},
        {"{\"generation\":" + vp + ",\"sourceCache\":\"Overview\",\"targetWidth\":4,\"targetHeight\":1}", "4|1"},
        {"{\"generation\":0,\"sourceCache\":\"Overview\",\"targetWidth\":1,\"targetHeight\":1}",
         "The Arcsinh Overview source changed before rendering started."},
        // Without a usable target size or a generation the answer names the key.
        {"{\"generation\":" + vp + ",\"targetWidth\":4}",
         "The preview request needs \"targetHeight\" as a number of pixels (not a text)."},
        {"{\"generation\":" + vp + ",\"targetWidth\":\"4\",\"targetHeight\":1}",
         "The preview request needs \"targetWidth\" as a number of pixels (not a text)."},
        {"{\"targetWidth\":4,\"targetHeight\":1}",
         "The preview request has no \"generation\": pass the generation the source cache's commit answered."},
        // The largest target passes the size check and fails only at the source.
        {"{\"generation\":0,\"targetWidth\":10000,\"targetHeight\":10000}",
         "The Arcsinh viewport source changed before rendering started."},
    };
    for (const Case& k : cases) {
        // A successful answer is thrown as an exception too, so successes and refusals both end up
        // as one string to compare with the table.
        const std::string outcome = messageOf([&] {
            const std::vector<std::string> fields = VL_splitPipeFields(VL_runArcsinhPreview(k.request), 4);
            throw std::runtime_error(fields.at(0) + "|" + fields.at(1));
        });
        EXPECT_EQ(outcome, k.outcome) << k.request;
    }

    {
        // Empties the pixels and leaves the revision alone, so `vp` remains the right generation
        // and the refusal below can come just from the missing pixels. The inner scope releases
        // the mutex before the next preview runs.
        auto& viewport = VL_arcsinhViewportCache();
        std::lock_guard<std::mutex> lock(viewport.mutex);
        viewport.pixels.clear();
    }
    const std::string target = ",\"targetWidth\":1,\"targetHeight\":1";
    EXPECT_EQ(messageOf([&] { VL_runArcsinhPreview("{\"generation\":" + vp + target + "}"); }),
              "No Arcsinh viewport source is cached.");
    // Generation 0 is wrong as well, but the missing source is reported first.
    EXPECT_EQ(messageOf([&] { VL_runArcsinhPreview("{\"generation\":0,\"sourceCache\":\"Overview\"" + target + "}"); }),
              "No Arcsinh Overview source is cached.");
    // The overview still has its pixels, so the same generation 0 now fails as a changed source.
    EXPECT_EQ(messageOf([&] { VL_runArcsinhPreview("{\"generation\":0,\"sourceCache\":\"overview\"" + target + "}"); }),
              "The Arcsinh overview source changed before rendering started.");
}

TEST(ArcsinhPreview, AnswersTheStretchedRegionAndItsDiagnostics) {
    const Caches c = publishBoth();
    const std::vector<std::uint8_t> viewport = patternRgb(20, 10, 2);
    // Columns 3 … 9, rows 2 … 6 at their own size: no resampling.
    std::vector<std::uint8_t> crop;
    for (int y = 2; y < 7; ++y) {
        // Three bytes per pixel in rows of 20: row 2 starts at byte (2 * 20 + 3) * 3 = 129 and
        // contributes 21 bytes.
        const auto row = viewport.begin() + (y * 20 + 3) * 3;
        crop.insert(crop.end(), row, row + 7 * 3);
    }
    // The right and bottom edges are exclusive: 10 - 3 = 7 and 7 - 2 = 5 equal the target size,
    // which is what allows an exact comparison with the engine.
    const std::string request = "{\"generation\":" + std::to_string(c.viewport) +
                                ",\"regionLeft\":3,\"regionTop\":2,\"regionRight\":10,\"regionBottom\":7,"
                                "\"targetWidth\":7,\"targetHeight\":5,\"stretchFactor\":80,\"blackPoint\":300,"
                                "\"vibrance\":25}";
    const std::vector<std::string> fields = VL_splitPipeFields(VL_runArcsinhPreview(request), 5);
    // Stops here on a wrong count, since the fields are indexed below: width, height, pixels and
    // diagnostics, the last two in base64.
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], "7");
    EXPECT_EQ(fields[1], "5");

    arcsinh::Settings settings;
    // The request sends this value under the key "stretchFactor".
    settings.stretchStrength = 80;
    settings.blackPoint = 242;  // 300 clamped
    settings.vibrance = 25;
    arcsinh::Diagnostics expected;
    // 35 is the pixel count of the 7 x 5 crop, not its byte count.
    const std::vector<std::uint8_t> stretched = arcsinh::ProcessRgb8(crop.data(), 35, settings, &expected, {});
    EXPECT_EQ(VL_base64Decode(fields[2]), stretched);
    const std::string json = decode(fields[3]);
    EXPECT_EQ(withoutElapsed(json), withoutElapsed(arcsinh::DiagnosticsJson(expected, settings)));
    // Checks literal text besides the formatter's own output, and shows that the diagnostics
    // report the clamped 242 rather than the requested 300.
    EXPECT_NE(json.find("\"stretchStrength\":80.000000,\"blackPoint\":242.000000"), std::string::npos) << json;

    // "stretchStrength" wins over "stretchFactor".
    const std::vector<std::string> both =
        VL_splitPipeFields(VL_runArcsinhPreview("{\"generation\":" + std::to_string(c.viewport) +
                                                ",\"targetWidth\":1,\"targetHeight\":1,"
                                                "\"stretchFactor\":80,\"stretchStrength\":20}"),
                           4);
    EXPECT_NE(decode(both.at(3)).find("\"stretchStrength\":20.000000"), std::string::npos);
}

TEST(ArcsinhApply, RefusesInTheOrderOfItsChecksAndLeavesAnEmptyRecord) {
    // Longer than any length passed below, so the pointer covers the bytes the call is told about.
    const std::vector<std::uint8_t> bytes(64, 9);
    struct Case {
        std::string request;
        std::size_t length;
        std::string message;
    };
    // Each later row passes the checks before it and breaks the next: component size, then pixel
    // count, then length. The last expects 2 * 3 pixels * 3 channels * 2 bytes = 36.
    const Case cases[] = {
        {"", 6, "Invalid Arcsinh chunk payload."},
        {"\n{}", 6, "Invalid Arcsinh chunk payload."},
        {"{\"componentSize\":12,\"width\":7071,\"height\":7072}", 6,
         "Arcsinh chunks support only 8-, 16- or 32-bit components."},
        {"{\"width\":7071,\"height\":7072,\"componentSize\":16}", 6, "The requested Arcsinh chunk is too large."},
        {"{\"width\":2,\"height\":3,\"componentSize\":16}", 35,
         "Invalid Arcsinh chunk length. Expected 36 bytes, received 35."},
    };
    for (const Case& c : cases) {
        VL_ArcsinhChunkResult result;
        // Stale values go in first, so that a refusal which left the record untouched would be
        // noticed.
        result.width = 77;
        result.output = {1, 2, 3};
        EXPECT_EQ(messageOf([&] { VL_applyArcsinhChunk(result, c.request, bytes.data(), c.length); }), c.message);
        // The record is checked for refusals after parsing; for an unreadable payload nothing is
        // claimed about it.
        if (c.message.rfind("Invalid Arcsinh chunk payload", 0) != 0) {
            EXPECT_EQ(result.width, 0);
            EXPECT_TRUE(result.output.empty());
        }
    }
    // Without "componentSize" the block counts as 8-bit, hence 2 * 1 * 3 = 6 bytes, and without
    // pixels in the request 0 are received.
    EXPECT_EQ(messageOf([] { VL_applyArcsinhChunkBase64("{\"width\":2,\"height\":1}"); }),
              "Invalid Arcsinh chunk length. Expected 6 bytes, received 0.");
}

TEST(ArcsinhApply, StretchesBlocksOfEachComponentSizeLikeTheEngine) {
    const int width = 37;
    const int height = 11;
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    // The closing brace is left off on purpose: each apply below appends its component size and
    // closes the object. The settings that follow must repeat these numbers.
    const std::string request = "{\"width\":37,\"height\":11,\"stretchStrength\":90,\"blackPoint\":20,"
                                "\"shadowProtection\":40,\"saturation\":15,\"outputOpacity\":85";
    arcsinh::Settings settings;
    settings.stretchStrength = 90;
    settings.blackPoint = 20;
    settings.shadowProtection = 40;
    settings.saturation = 15;
    settings.outputOpacity = 85;

    // 16 bits: every third sample near the top of the range, so rounding at 65535 shows.
    std::vector<float> values(pixels * 3);
    std::vector<std::uint8_t> block16(pixels * 6);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Channel 0 runs from 65535 down to 64317 over the 407 pixels; the other two channels are
        // scattered over the whole range.
        const auto v = static_cast<std::uint16_t>(i % 3 == 0 ? 65535 - i : (i * 2654435761u) % 65536);
        // Samples are stored low byte first: 65532 becomes FC FF. The engine gets the same sample
        // divided by 65535, so full scale is exactly 1.
        block16[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        block16[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        values[i] = static_cast<float>(v) / 65535.0f;
    }
    std::vector<float> stretched(values.size());
    arcsinh::Diagnostics engine;
    arcsinh::ProcessFloat3(values.data(), stretched.data(), pixels, settings, &engine, {});

    VL_ArcsinhChunkResult r16;
    VL_applyArcsinhChunk(r16, request + ",\"componentSize\":16}", block16.data(), block16.size());
    ASSERT_EQ(r16.output.size(), block16.size());
    for (std::size_t i = 0; i < stretched.size(); ++i) {
        // The expected sample is rounded to nearest, not cut off: 0.5 * 65535 = 32767.5 gives
        // 32768.
        const auto want = static_cast<std::uint16_t>(std::lround(static_cast<double>(stretched[i]) * 65535.0));
        ASSERT_EQ(r16.output[2 * i] | (r16.output[2 * i + 1] << 8), want) << "sample " << i;
    }
    EXPECT_EQ(r16.width, width);
    EXPECT_EQ(r16.height, height);
    EXPECT_EQ(r16.componentSize, 16);
    EXPECT_EQ(r16.settings.outputOpacity, 85.0);
    // The diagnostics must equal those of one engine pass over the whole block.
    EXPECT_EQ(r16.diagnostics.nearBlackPixels, engine.nearBlackPixels);
    EXPECT_EQ(r16.diagnostics.outputMaximum, engine.outputMaximum);
    EXPECT_EQ(VL_applyArcsinhBuffer(request + ",\"componentSize\":16}", block16.data(), block16.size()), r16.output);

    // 32 bits: floats as stored, also out of range and not numbers.
    std::vector<float> floats(values);
    floats[0] = 1.5f;
    floats[1] = -0.25f;
    floats[2] = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::uint8_t> block32(floats.size() * 4);
    std::memcpy(block32.data(), floats.data(), block32.size());
    std::vector<float> want32(floats.size());
    arcsinh::ProcessFloat3(floats.data(), want32.data(), pixels, settings, nullptr, {});
    VL_ArcsinhChunkResult r32;
    VL_applyArcsinhChunk(r32, request + ",\"componentSize\":32}", block32.data(), block32.size());
    ASSERT_EQ(r32.output.size(), block32.size());
    // Compares bits, which is stricter than comparing floats: 0 and -0 would count as different.
    EXPECT_EQ(std::memcmp(r32.output.data(), want32.data(), block32.size()), 0);
    // (1.5, −0.25, NaN) enters as (1, 0, 0): pure red at full scale stays so.
    float first[3];
    std::memcpy(first, r32.output.data(), sizeof first);
    EXPECT_EQ(std::vector<float>(first, first + 3), (std::vector<float>{1.0f, 0.0f, 0.0f}));

    // 8 bits: the engine's RGB8 entry; and the base64 variant answers the same bytes.
    std::vector<std::uint8_t> block8(pixels * 3);
    for (std::size_t i = 0; i < block8.size(); ++i) block8[i] = static_cast<std::uint8_t>((i * 97) % 256);
    arcsinh::Diagnostics rgb8;
    const std::vector<std::uint8_t> want8 = arcsinh::ProcessRgb8(block8.data(), pixels, settings, &rgb8, {});
    // The answer is width, height, component size, pixels and diagnostics. Base64 contains no pipe
    // character, so the last two cannot break the split.
    const std::vector<std::string> answer = VL_splitPipeFields(
        VL_applyArcsinhChunkBase64(request + ",\"componentSize\":8,\"pixelsBase64\":\"" + VL_base64Encode(block8) +
                                   "\"}"),
        6);
    ASSERT_EQ(answer.size(), 5u);
    EXPECT_EQ(answer[0] + "|" + answer[1] + "|" + answer[2], "37|11|8");
    EXPECT_EQ(VL_base64Decode(answer[3]), want8);
    EXPECT_EQ(withoutElapsed(decode(answer[4])), withoutElapsed(arcsinh::DiagnosticsJson(rgb8, settings)));
}

}  // namespace
