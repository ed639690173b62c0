// The Star Glow glue: the request record, the float conversion, the sky masks
// and the global analysis kept in the shared cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "gpu/render_stats.h"
#include "effects/star_glow_glue.h"
#include "fixtures/star_field.h"
#include "text/base64.h"
#include "text/fields.h"
#include "gpu_testing.h"

#include "native/support.h"
#include "native/jobs/temp_dir.h"
#include "native/jobs/tiff_bytes.h"

namespace {

using velmora::nativetest::messageOf;
using velmora::nativetest::publishShared;

// Each part reads small JSON texts through VL_readStarGlowSettings: an empty text gives the
// defaults, the table checks one number per request, and the last part checks the named choices
// and their refusals.
TEST(StarGlowSettings, AliasesClampsAndDefaults) {
    const VL_StarGlowRequestSettings d = VL_readStarGlowSettings("");
    EXPECT_EQ(d.amount, 30);
    EXPECT_EQ(d.colorSaturation, 1200);
    EXPECT_EQ(d.detectionSensitivity, 85);
    EXPECT_EQ(d.debugView, "result");
    EXPECT_FALSE(d.advancedControl);

    struct Case {
        const char* json;
        double VL_StarGlowRequestSettings::*field;
        double expected;
    };
    using R = VL_StarGlowRequestSettings;
    // The rows fix three rules. The newer key wins over its alias, so starGlowAmount 70 beats
    // starAmount 10, and largeGlowSize fills glowSize only when that is absent. Values are held to
    // their range, as 500 becomes 160. The splits stay apart: 2 and 3 become 5 and 6, and a medium
    // split of 97 leaves the large one at 96. A number too big for a double, 1e999, gives the
    // default 30 and not the range's end.
    const Case cases[] = {
        {"{\"starAmount\":10,\"starGlowAmount\":70}", &R::amount, 70},
        {"{\"starAmount\":10}", &R::amount, 10},
        {"{\"smallStarInclusion\":20,\"starSelection\":90}", &R::smallStarInclusion, 90},
        {"{\"starSelection\":-5}", &R::smallStarInclusion, 0},
        {"{\"largeGlowSize\":20}", &R::glowSize, 20},
        {"{\"largeGlowSize\":20}", &R::largeGlowSize, 20},
        {"{\"largeGlowSize\":20,\"glowSize\":6}", &R::glowSize, 6},
        {"{\"largeGlowSize\":20,\"glowSize\":6}", &R::largeGlowSize, 20},
        {"{\"glowSize\":500}", &R::glowSize, 160},
        {"{\"mediumSplit\":2,\"largeSplit\":3}", &R::mediumSplit, 5},
        {"{\"mediumSplit\":2,\"largeSplit\":3}", &R::largeSplit, 6},
        {"{\"mediumSplit\":97}", &R::largeSplit, 96},
        {"{\"colorSaturation\":3000}", &R::colorSaturation, 2400},
        {"{\"outputOpacity\":150}", &R::outputOpacity, 100},
        {"{\"glowStrength\":5}", &R::glowStrength, 3},
        {"{\"starAmount\":1e999}", &R::amount, 30},
    };
    // The pointer to member picks the field a row is about, so one loop serves them all. Exact
    // comparison of doubles holds here because the expected values are whole numbers.
    for (const Case& c : cases) EXPECT_EQ(VL_readStarGlowSettings(c.json).*c.field, c.expected) << c.json;
    EXPECT_TRUE(VL_readStarGlowSettings("{\"controlMode\":\"advanced\"}").advancedControl);
    EXPECT_EQ(VL_readStarGlowSettings("{\"debugView\":\"catalog\",\"outputMode\":\"final\"}").outputMode, "final");
    // A choice spelt otherwise is refused naming it, never run as the default.
    const struct {
        // Choices match by exact spelling: "advanced" is accepted above, "Advanced" is refused.
        // The message lists the allowed words and says whether the offending value was a text or a
        // number.
        const char* json;
        const char* refusal;
    } refused[] = {
        {"{\"debugView\":\"overlay\"}",
         "\"debugView\" must be one of result, detection, catalog, selection; not the text \"overlay\"."},
        {"{\"controlMode\":\"Advanced\"}",
         "\"controlMode\" must be one of simple, advanced; not the text \"Advanced\"."},
        {"{\"outputMode\":\"Final X\"}", "\"outputMode\" must be one of glowOnly, final; not the text \"Final X\"."},
        {"{\"outputMode\":1}", "\"outputMode\" must be one of glowOnly, final; not the number 1."},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(messageOf([&] { VL_readStarGlowSettings(c.json); }), c.refusal) << c.json;
    }
}

// Covers one input of each kind: 16-bit grey, which is scaled and spread over three channels, a
// two-channel image, which is refused, and floats, which are only cut off below.
TEST(StarGlowImages, FloatBgrScalesAndRefusesOddChannelCounts) {
    cv::Mat grey(2, 2, CV_16UC1, cv::Scalar(65535));
    // at() takes row then column, so this is the second pixel of the first row. It expects 32768 /
    // 65535, slightly above one half, which a divisor of 65536 would miss.
    grey.at<std::uint16_t>(0, 1) = 32768;
    double scale = 0;
    const cv::Mat f = VL_toFloatBgr(grey, &scale);
    EXPECT_EQ(scale, 65535);
    ASSERT_EQ(f.type(), CV_32FC3);
    // Index 2 is red in BGR order and index 0 is blue; a grey input has to reach both.
    EXPECT_FLOAT_EQ(f.at<cv::Vec3f>(0, 0)[2], 1.0F);
    EXPECT_FLOAT_EQ(f.at<cv::Vec3f>(0, 1)[0], 32768.0F / 65535.0F);
    EXPECT_EQ(messageOf([] { VL_toFloatBgr(cv::Mat(2, 2, CV_8UC2, cv::Scalar(1, 2)), nullptr); }),
              "Unsupported channel count.");
    // Float input is not divided by anything. Below zero it is raised to 0, while 2.0 stays, so
    // highlights above 1 are not lost.
    cv::Mat negative(1, 1, CV_32FC3, cv::Scalar(-0.5, 0.25, 2.0));
    const cv::Vec3f v = VL_toFloatBgr(negative, &scale).at<cv::Vec3f>(0, 0);
    EXPECT_EQ(v, cv::Vec3f(0.0F, 0.25F, 2.0F));
}

// The mask is dark in columns 0 to 9 and 128 from column 10 on, with a single 127 at row 5, column
// 29. These two values sit on either side of the cut: 128 becomes 255 and 127 becomes 0.
TEST(StarGlowImages, LiveSkyMaskRegionBinarisationAndEdge) {
    TempDir dir;
    const std::string path = dir.path() + "/mask.png";
    cv::Mat mask(20, 30, CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(10, 0, 20, 20)) = 128;
    mask.at<std::uint8_t>(5, 29) = 127;
    ASSERT_TRUE(cv::imwrite(path, mask));

    // The region covers the whole mask and the answer has the mask's own size, so no resampling
    // blurs the cut and single pixels can be checked.
    const cv::Mat same = VL_loadLiveSkyMask(path, cv::Size(30, 20), 0, 0, 30, 20, 0);
    ASSERT_EQ(same.size(), cv::Size(30, 20));
    EXPECT_EQ(same.at<std::uint8_t>(0, 10), 255);
    EXPECT_EQ(same.at<std::uint8_t>(5, 29), 0);
    EXPECT_EQ(same.at<std::uint8_t>(0, 9), 0);
    // Right of the mask: a one-column strip at the last column.
    const cv::Mat strip = VL_loadLiveSkyMask(path, cv::Size(1, 20), 50, 0, 60, 20, 0);
    // The region starts at column 50 of a mask 30 wide. Row 5 is dark and row 6 is sky, which is
    // the pattern of column 29 alone, so the last column is what gets repeated.
    EXPECT_EQ(strip.at<std::uint8_t>(5, 0), 0);
    EXPECT_EQ(strip.at<std::uint8_t>(6, 0), 255);
    // An edge grows or shrinks the sky.
    EXPECT_EQ(VL_loadLiveSkyMask(path, cv::Size(30, 20), 0, 0, 30, 20, -1).at<std::uint8_t>(10, 9), 255);
    // Pixel (10, 20) lies ten columns inside the sky, which starts at column 10. A positive edge
    // of 45 eats past it, while the -1 above adds column 9, just outside.
    EXPECT_EQ(VL_loadLiveSkyMask(path, cv::Size(30, 20), 0, 0, 30, 20, 45).at<std::uint8_t>(10, 20), 0);
    EXPECT_TRUE(VL_loadLiveSkyMask("", cv::Size(30, 20), 0, 0, 30, 20, 0).empty());

    std::ostringstream log;
    // A job asks for 60 x 40 from a 30 x 20 mask, so the loader has to resize and note that in the
    // log.
    const cv::Mat job = VL_loadJobSkyMask(path, cv::Size(60, 40), log);
    EXPECT_EQ(job.size(), cv::Size(60, 40));
    // rfind with position 0 matches only at the start, so this is a prefix test. The pixel count
    // that follows is left open.
    EXPECT_EQ(log.str().rfind("skyMaskResize = 60 x 40\nskyMaskLoad = loaded\nskyMaskPixels = ", 0), 0U) << log.str();
}

// Defaults exist twice, in the record's own initialisers and in the table's fallback column.
// Whoever changes one has to change the other, and the fallback must lie between the row's minimum
// and maximum.
TEST(StarGlowSettings, TableDefaultsAreTheRecordsAndLieInTheirRanges) {
    const VL_StarGlowRequestSettings record;
    for (const VL_StarGlowSettingRow& row : VL_kStarGlowSettingRows) {
        EXPECT_EQ(record.*row.field, row.fallback) << row.key;
        EXPECT_LE(row.minimum, row.fallback) << row.key;
        EXPECT_LE(row.fallback, row.maximum) << row.key;
    }
}

// With 100 stars in the catalog the default amount of 30 selects 3, and an amount of 0.04 selects
// none.
TEST(StarGlowCatalogSelection, CountTable) {
    std::vector<VL_PortableGlowStar> catalog(100);
    VL_StarGlowRequestSettings r;
    EXPECT_EQ(VL_selectStarGlowCatalogStars(catalog, r).size(), 3U);  // amount 30
    r.amount = 0.04;
    EXPECT_TRUE(VL_selectStarGlowCatalogStars(catalog, r).empty());
    // The amount is still 0.04 here, which selected nothing in simple mode. In advanced mode one
    // star is kept even at an inclusion of 0; only an empty catalog gives an empty selection.
    r.advancedControl = true;
    r.smallStarInclusion = 0;
    EXPECT_EQ(VL_selectStarGlowCatalogStars(catalog, r).size(), 1U);
    EXPECT_TRUE(VL_selectStarGlowCatalogStars({}, r).empty());
}

// A 160 x 120 field of 25 stars in the shared live cache; answers its revision.
std::uint64_t publishStarField(std::uint64_t seed) {
    // Width and height appear again in the "160|120" key below, and the two must agree, since the
    // shared cache is told the size only by that text.
    velmora::fixtures::FieldOptions field;
    field.width = 160;
    field.height = 120;
    field.background = 0.08;
    field.noiseSigma = 0.004;
    // Only the field's seed follows the argument; the scatter keeps its default seed. The same
    // argument gives the same pixels again, but each publication gets a revision of its own.
    field.seed = seed;
    velmora::fixtures::ScatterOptions scatter;
    scatter.count = 25;
    scatter.peakMax = 1.0;
    scatter.minSeparation = 14;
    return publishShared("160|120", velmora::fixtures::toRgb8(velmora::fixtures::makeStarField(field, scatter).image));
}

// An analysis is tied to the revision it was asked for and to the sensitivity. Requests that agree
// in both get the stored text back, and a revision that is not the current one is refused before
// any work starts.
TEST(StarGlowAnalysis, AnswersFromItsCacheAndRefusesStaleSources) {
    const std::uint64_t revision = publishStarField(velmora::fixtures::FieldOptions{}.seed);
    const std::string first = VL_analyzeStarGlowCatalog("{\"generation\":" + std::to_string(revision) + "}");
    const std::vector<std::string> fields = VL_splitPipeFields(first, 3);
    // The answer is three fields split by pipes: a number first and the log last, in base64 so
    // that its line feeds and any pipes cannot disturb the split.
    ASSERT_EQ(fields.size(), 3U);
    // 25 stars are scattered, and the bound of 5 is loose on purpose of robustness: small changes
    // in detection do not break it.
    EXPECT_GT(std::stoul(fields[0]), 5U);
    const std::vector<std::uint8_t> log = VL_base64Decode(fields[2]);
    EXPECT_EQ(std::string(log.begin(), log.end()).rfind("starGlowAuthority = standalone_StarGlowProcessor\n", 0), 0U);

    // The same sensitivity, another amount, or the bare-number form: the stored answer.
    EXPECT_EQ(VL_analyzeStarGlowCatalog("{\"generation\":" + std::to_string(revision) + ",\"starAmount\":90}"), first);
    // The bare form takes the leading digits and lets the trailing "x" pass. Without a leading
    // digit, as in "abc" below, there is no number to take and the request is refused.
    EXPECT_EQ(VL_analyzeStarGlowCatalog(std::to_string(revision) + "x"), first);
    EXPECT_EQ(messageOf([&] { VL_analyzeStarGlowCatalog("{\"generation\":" + std::to_string(revision + 1) + "}"); }),
              "The Star Glow source cache changed before global analysis started.");
    EXPECT_EQ(messageOf([] { VL_analyzeStarGlowCatalog("abc"); }),
              "The field \"generation\" must be a whole number of 0 or more, not \"abc\".");
}

// Counts the analyses that got as far as storing their result; when asked,
// publishes the shared source again from inside the next one.
int gAnalysesRun = 0;
// Empty means that countAndCommit only counts. Filled with RGB bytes of a 160 x 120 frame, it asks
// for one publication during the next analysis.
std::vector<std::uint8_t> gCommitDuringAnalysis;

// Installed as VL_starGlowAnalysisStoreHook, which runs when an analysis is about to store its
// result. A publication made here falls exactly between the work and the store, a moment that
// threads could hit only by luck.
void countAndCommit() {
    ++gAnalysesRun;
    if (gCommitDuringAnalysis.empty()) return;
    // The bytes are taken out before publishing, so the request is used up and a later analysis
    // runs undisturbed.
    const std::vector<std::uint8_t> bytes = std::move(gCommitDuringAnalysis);
    gCommitDuringAnalysis.clear();
    publishShared("160|120", bytes);
}

// The same frame is published again while its analysis is under way. The analysis must then report
// the change and store nothing, and the next request, for the new revision, must run in full.
TEST(StarGlowAnalysis, ACommitDuringAnalysisStoresNothing) {
    velmora::fixtures::FieldOptions field;
    field.width = 160;
    field.height = 120;
    field.seed = 11;
    velmora::fixtures::ScatterOptions scatter;
    scatter.count = 20;
    scatter.minSeparation = 14;
    const std::vector<std::uint8_t> bytes =
        velmora::fixtures::toRgb8(velmora::fixtures::makeStarField(field, scatter).image);
    const auto generation = [](std::uint64_t r) { return "{\"generation\":" + std::to_string(r) + "}"; };
    // The hook is a global, so it is taken out by a destructor: a failing ASSERT returns from the
    // test early, and later tests would otherwise still call into countAndCommit.
    struct HookGuard {
        HookGuard() { VL_starGlowAnalysisStoreHook = &countAndCommit; }
        ~HookGuard() {
            VL_starGlowAnalysisStoreHook = nullptr;
            gCommitDuringAnalysis.clear();
        }
    } hook;
    // The counter is global too and starts from zero here, so that the counts below belong to this
    // test alone.
    gAnalysesRun = 0;

    const std::uint64_t revision = publishShared("160|120", bytes);
    // Armed only after the first publication, so that the one extra commit comes from inside the
    // analysis.
    gCommitDuringAnalysis = bytes;
    EXPECT_EQ(messageOf([&] { VL_analyzeStarGlowCatalog(generation(revision)); }),
              "The Star Glow source cache changed during global analysis.");
    // One run shows that the analysis got as far as the hook. A refusal at the start would have
    // left the counter at 0.
    EXPECT_EQ(gAnalysesRun, 1);
    {
        VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
        // The enclosing block ends the lock before the next analysis, which works on the same
        // cache; a std::mutex must not be locked twice by one thread.
        const std::lock_guard<std::mutex> lock(cache.mutex);
        // The bytes were identical, yet the revision rose by one. Staleness goes by revision and
        // not by content.
        ASSERT_EQ(cache.revision, revision + 1);
        // Nothing was kept: neither for the old revision nor for the new one.
        EXPECT_EQ(cache.derived.starGlowAnalysis.value(), nullptr);
    }

    // The new source is analysed afresh; left alone, a repeat is answered
    // from the cache without running again.
    const std::string fresh = VL_analyzeStarGlowCatalog(generation(revision + 1));
    // The second run finds no pending commit, so it stores its result. The repeat below gets the
    // same text and leaves the count at 2.
    EXPECT_EQ(gAnalysesRun, 2);
    EXPECT_EQ(VL_analyzeStarGlowCatalog(generation(revision + 1)), fresh);
    EXPECT_EQ(gAnalysesRun, 2);
}


// Leaves the cache ready for previews: a fresh revision with its catalog stored. `extra` is pasted
// in before the closing brace, so it has to begin with a comma.
std::uint64_t publishAndAnalyze(const std::string& extra = "") {
    const std::uint64_t revision = publishStarField(5);
    VL_analyzeStarGlowCatalog("{\"generation\":" + std::to_string(revision) + extra + "}");
    return revision;
}

// A plain preview has three fields: width, height and the RGB bytes in base64. A debug view adds a
// fourth, its diagnostic text, hence the limit of 4.
std::vector<std::string> previewFields(const std::string& answer) { return VL_splitPipeFields(answer, 4); }

// Every preview request says how large an answer it wants.
const std::string kTarget = ",\"targetWidth\":8,\"targetHeight\":6";

// A preview does not analyse on its own. It needs a stored catalog that matches both the revision
// and the detection sensitivity, and refuses with the same message when either differs.
TEST(StarGlowPreview, NeedsTheAnalysisOfThisSourceAndSensitivity) {
    velmora::fixtures::FieldOptions field;
    field.width = 40;
    field.height = 30;
    // Published without an analysis, so this revision has no catalog.
    const std::uint64_t revision =
        publishShared("40|30", velmora::fixtures::toRgb8(velmora::fixtures::makeStarField(field, {}).image));
    EXPECT_EQ(messageOf([&] { VL_runStarGlowPreview("{\"generation\":" + std::to_string(revision) + kTarget + "}"); }),
              "The global Star Glow catalog has not been analyzed yet.");
    // The analysis ran with the default sensitivity of 85, so the request below with 40 finds no
    // catalog of its own.
    const std::uint64_t analysed = publishAndAnalyze();
    EXPECT_EQ(messageOf([&] {
                  VL_runStarGlowPreview("{\"generation\":" + std::to_string(analysed) + kTarget + ",\"detectionSensitivity\":40}");
              }),
              "The global Star Glow catalog has not been analyzed yet.");
    // The legacy form has six fields, as in the size table of the next test; five are refused.
    EXPECT_EQ(messageOf([] { VL_runStarGlowPreview("1|2|3|4|5"); }), "Invalid Star Glow render payload.");
    // The margin is the extra border rendered around a region so that glows from stars outside it
    // still reach in. A size of 9 gives 69 pixels, and 160, the top of the setting's range, gives
    // 512. With the first argument true there is none.
    EXPECT_EQ(VL_starGlowPreviewMargin(false, 9), 69);
    EXPECT_EQ(VL_starGlowPreviewMargin(false, 160), 512);
    EXPECT_EQ(VL_starGlowPreviewMargin(true, 9), 0);
}

// The first part compares a glow with the untouched source byte by byte; the second checks that
// the answer's size is the target's for regions of other sizes and shapes.
TEST(StarGlowPreview, GlowOnlyAddsAndSizesFollowTheTarget) {
    const std::uint64_t revision = publishAndAnalyze();
    // The object is left open: each request adds its own fields and the closing brace.
    const std::string base = "{\"generation\":" + std::to_string(revision) + ",\"starAmount\":80,\"glowStrength\":2";
    const auto full = previewFields(VL_runStarGlowPreview(base + ",\"targetWidth\":160,\"targetHeight\":120}"));
    ASSERT_EQ(full.size(), 3U);
    EXPECT_EQ(full[0] + "x" + full[1], "160x120");
    // Amount 0 plans no glow: the source itself.
    const std::vector<std::uint8_t> plain = VL_base64Decode(previewFields(VL_runStarGlowPreview(
        "{\"generation\":" + std::to_string(revision) + ",\"starAmount\":0,\"targetWidth\":160,\"targetHeight\":120}"))[2]);
    const std::vector<std::uint8_t> glow = VL_base64Decode(full[2]);
    // Both targets equal the 160 x 120 source, so nothing is resized and each side has 160 * 120 *
    // 3 = 57600 bytes that can be compared in place.
    ASSERT_EQ(glow.size(), plain.size());
    std::size_t brighter = 0;
    for (std::size_t i = 0; i < glow.size(); ++i) {
        // A glow only adds light, so no byte may fall below the source. The ASSERT stops at the
        // first that does, instead of reporting thousands.
        ASSERT_GE(glow[i], plain[i]);
        if (glow[i] > plain[i]) ++brighter;
    }
    // Without this count a preview that drew no glow at all would pass the loop above.
    EXPECT_GT(brighter, 100U);

    // The answer is the size asked for, whatever the region's size and shape;
    // past the pixel budget the request is refused naming its size.
    const std::string region = ",\"regionLeft\":20,\"regionTop\":30,\"regionRight\":120,\"regionBottom\":80";
    const struct {
        std::string request;
        const char* size;
    } sizes[] = {
        {base + region + ",\"targetWidth\":40,\"targetHeight\":40}", "40x40"},      // shrunk, another shape
        {base + region + ",\"targetWidth\":50,\"targetHeight\":25}", "50x25"},      // shrunk, same shape
        {base + region + ",\"targetWidth\":100,\"targetHeight\":50}", "100x50"},    // the region itself
        {base + region + ",\"targetWidth\":400,\"targetHeight\":400}", "400x400"},  // enlarged
        {base + ",\"targetWidth\":2000,\"targetHeight\":1}", "2000x1"},
        {std::to_string(revision) + "|30|1|100|80|80", "80x80"},  // the legacy form
    };
    for (const auto& c : sizes) {
        const auto answer = previewFields(VL_runStarGlowPreview(c.request));
        ASSERT_EQ(answer.size(), 3U) << c.request;
        EXPECT_EQ(answer[0] + "x" + answer[1], c.size) << c.request;
        // Three bytes per pixel without row padding: 40 x 40 must decode to 4800 bytes.
        EXPECT_EQ(VL_base64Decode(answer[2]).size(),
                  static_cast<std::size_t>(std::stoi(answer[0])) * static_cast<std::size_t>(std::stoi(answer[1])) * 3)
            << c.request;
    }
    // Both request forms have to give this text, so the limit holds whichever way the target size
    // came in.
    const std::string tooLarge =
        "The requested Star Glow preview is too large. 100000000 x 2 is 200000000 pixels; a preview holds at most "
        "100000000.";
    EXPECT_EQ(messageOf([&] { VL_runStarGlowPreview(base + ",\"targetWidth\":100000000,\"targetHeight\":2}"); }),
              tooLarge);
    EXPECT_EQ(messageOf([&] { VL_runStarGlowPreview(std::to_string(revision) + "|30|1|100|100000000|2"); }), tooLarge);
}

// Covers what surrounds the rendering: the answer kept under a signature, the fall back from GPU
// to CPU, and the debug view with its extra field. The render statistics tell which way a request
// went.
TEST(StarGlowPreview, AnswerCacheGpuFallbackAndDebugViews) {
    const std::uint64_t revision = publishAndAnalyze();
    const std::string base = "{\"generation\":" + std::to_string(revision) + ",\"targetWidth\":160,\"targetHeight\":120";
    const std::string first = VL_runStarGlowPreview(base + ",\"renderSignature\":\"s1\",\"requestId\":1}");
    // The signature alone stands for the settings: the amount differs here, yet the stored answer
    // comes back. A host therefore has to change the signature whenever a setting changes.
    EXPECT_EQ(VL_runStarGlowPreview(base + ",\"renderSignature\":\"s1\",\"requestId\":2,\"starAmount\":90}"), first);
    const std::string stats = VL_lastRenderStatsText();
    // Even an answer from the cache renews the statistics, which carry the id of the request just
    // served.
    EXPECT_NE(stats.find("\"requestId\":2,"), std::string::npos) << stats;
    EXPECT_NE(stats.find("\"previewCacheHit\":true"), std::string::npos) << stats;

    // No adapter at all, so that the GPU attempt fails the same way everywhere.
    velmora::gpu::testing::setAdapters(std::vector<velmora::gpu::testing::SimulatedAdapter>{});
    // Falling back is allowed unless the request says otherwise, so this one succeeds on the CPU
    // and the GPU's error appears only in the statistics.
    VL_runStarGlowPreview(base + ",\"processingDevice\":\"gpu\"}");
    EXPECT_NE(VL_lastRenderStatsText().find(
                  "\"fallback\":true,\"error\":\"No compatible hardware D3D12 adapter was found.\"}"),
              std::string::npos)
        << VL_lastRenderStatsText();
    // With the fallback forbidden, the same error becomes the request's own failure.
    EXPECT_EQ(messageOf([&] { VL_runStarGlowPreview(base + ",\"processingDevice\":\"gpu\",\"allowCpuFallback\":false}"); }),
              "No compatible hardware D3D12 adapter was found.");

    // A debug view asks for the GPU here while no adapter exists, and still reports no fallback:
    // it does not count as a failed GPU attempt.
    const auto overlay = previewFields(VL_runStarGlowPreview(base + ",\"debugView\":\"catalog\",\"processingDevice\":\"gpu\"}"));
    ASSERT_EQ(overlay.size(), 4U);
    const std::vector<std::uint8_t> text = VL_base64Decode(overlay[3]);
    EXPECT_EQ(std::string(text.begin(), text.end()).rfind("starGlowDiagnosticVersion = 2\n", 0), 0U);
    EXPECT_NE(VL_lastRenderStatsText().find("\"fallback\":false"), std::string::npos);
    // The simulated adapter list is global, so it is put back for the tests that follow.
    velmora::gpu::testing::reset();
}

// A sky mask sends the request to the CPU. That counts as a fallback, so it is noted in the
// statistics, or refused when the fallback is forbidden.
TEST(StarGlowPreview, SkyMaskOnlyOnTheCpu) {
    TempDir dir;
    const std::string path = dir.path() + "/sky.png";
    ASSERT_TRUE(cv::imwrite(path, cv::Mat(120, 160, CV_8UC1, cv::Scalar(255))));
    const std::uint64_t revision = publishAndAnalyze();
    // The mask's path travels as base64, which needs no JSON escaping whatever separators or
    // letters the path holds. The object stays open for the fields that differ.
    const std::string base = "{\"generation\":" + std::to_string(revision) +
                             ",\"targetWidth\":160,\"targetHeight\":120,\"useSkyMask\":true,\"skyMaskPathBase64\":\"" +
                             VL_base64Encode(std::vector<std::uint8_t>(path.begin(), path.end())) + "\"";
    VL_runStarGlowPreview(base + ",\"processingDevice\":\"auto\"}");
    EXPECT_NE(VL_lastRenderStatsText().find("\"error\":\"Sky-mask preview currently uses the CPU path.\""),
              std::string::npos);
    EXPECT_EQ(messageOf([&] { VL_runStarGlowPreview(base + ",\"processingDevice\":\"auto\",\"allowCpuFallback\":false}"); }),
              "Sky-mask preview currently uses the CPU path.");
    // The two refusals below share their first sentence and differ in the second, which tells a
    // missing path from a path to a missing file.
    EXPECT_EQ(messageOf([&] {
                  VL_runStarGlowPreview("{\"generation\":" + std::to_string(revision) + kTarget + ",\"useSkyMask\":true}");
              }),
              "Sky Only is enabled, but the live sky mask could not be loaded. The request names no skyMaskPath.");
    // A mask that is not there is named as such, not waited on with the loader's retries.
    EXPECT_EQ(messageOf([&] {
                  VL_runStarGlowPreview("{\"generation\":" + std::to_string(revision) + kTarget +
                                        ",\"useSkyMask\":true,\"skyMaskPath\":\"/nonexistent/sky.png\"}");
              }),
              "Sky Only is enabled, but the live sky mask could not be loaded. /nonexistent/sky.png does not exist.");
}

// The live sky mask is re-exported by the plugin while previews run: cut
// short before a preview reads it, or cut and rewritten over and over while
// previews decode it. A preview answers or refuses with its sky-mask error;
// the process never faults on the cut pages.
TEST(StarGlowPreview, ASkyMaskCutShortIsAnErrorNeverAFault) {
    TempDir dir;
    const std::string path = dir.file("sky.tif");
    TiffLayout layout;
    // One 8-bit sample per pixel in strips of 64 rows gives 47 strips of 256000 bytes. The
    // directory and its arrays end at byte 522, so a cut at 4096 leaves them whole and keeps only
    // the first 3574 bytes of image data.
    layout.width = 4000;
    layout.height = 3000;
    layout.rowsPerStrip = 64;
    const std::string whole = tiffBytes(layout);  // 12 MB, its directory first
    const std::uint64_t revision = publishAndAnalyze();
    const std::string request = "{\"generation\":" + std::to_string(revision) +
                                ",\"targetWidth\":160,\"targetHeight\":120,\"useSkyMask\":true,"
                                "\"processingDevice\":\"cpu\",\"skyMaskPathBase64\":\"" +
                                VL_base64Encode(std::vector<std::uint8_t>(path.begin(), path.end())) + "\"}";
    const std::string refusal =
        "Sky Only is enabled, but the live sky mask could not be loaded. " + path + " could not be read as an image.";
    struct Case {
        const char* name;
        bool rewrittenWhileRead;
    };
    for (const Case c : {Case{"cut before the preview", false}, Case{"cut and rewritten while read", true}}) {
        SCOPED_TRACE(c.name);
        writeBytes(path, whole);
        // Atomic because the exporter thread reads it while this thread sets it.
        std::atomic<bool> stop{false};
        std::thread exporter;
        if (c.rewrittenWhileRead) {
            exporter = std::thread([&] {
                // Windows refuses a change while a reader holds the file: the next round tries again.
                std::error_code refused;
                // Each round restores the whole file and cuts it again, so a preview may meet the
                // mask whole, cut, or changing under its read.
                while (!stop.load()) {
                    writeBytes(path, whole);
                    // The overload with an error code is needed here: an exception that left the
                    // thread's function would end the whole process.
                    std::filesystem::resize_file(nativePath(path), 4096, refused);
                }
            });
        } else {
            // No reader is active yet, so this overload may throw: a cut that failed would make
            // the case meaningless.
            std::filesystem::resize_file(nativePath(path), 4096);
        }
        // One preview settles the fixed case. The racing case takes 12, since each meets the file
        // at a different moment.
        for (int i = 0; i < (c.rewrittenWhileRead ? 12 : 1); ++i) {
            const std::string answer = messageOf([&] { VL_runStarGlowPreview(request); });
            // A preview that read a whole mask answers; any other answers the refusal.
            if (!c.rewrittenWhileRead || answer != "<no exception>") {
                EXPECT_EQ(answer, refusal);
            }
        }
        // Set before the join, as the exporter loops until it sees the flag. In the first case no
        // thread was started, and joining it would throw, hence the check.
        stop = true;
        if (exporter.joinable()) exporter.join();
    }
}

// The engine's composite of the padded crop, cut to the region, shrunk with
// area averaging and rounded: what a CPU preview must answer byte for byte.
std::vector<std::uint8_t> engineComposite(const std::vector<std::uint8_t>& rgb, int width, const cv::Rect& padded,
                                          const cv::Rect& region, cv::Size target, const std::string& settings,
                                          const cv::Mat& skyMask) {
    // Copies the padded crop as interleaved floats from 0 to 1. Here x counts samples and not
    // pixels, so both of its ends are multiplied by 3.
    std::vector<float> area;
    for (int y = padded.y; y < padded.y + padded.height; ++y) {
        for (int x = padded.x * 3; x < (padded.x + padded.width) * 3; ++x) {
            area.push_back(static_cast<float>(rgb[static_cast<std::size_t>(y) * width * 3 + x] / 255.0));
        }
    }
    std::shared_ptr<VL_StarGlowCatalogState> state;
    {
        // The lock is held just long enough to copy the shared pointer, which then keeps the
        // catalog alive through any later publication. The analysis must already be stored, since
        // value() is null without one.
        VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
        const std::lock_guard<std::mutex> lock(cache.mutex);
        state = cache.derived.starGlowAnalysis.value()->catalogState;
    }
    // The settings take the same way as a request's, through reader and engine conversion, so
    // defaults, aliases and limits cannot differ between the two sides.
    const velmora::starglow::Settings engine = VL_starGlowPreviewEngineSettings(VL_readStarGlowSettings(settings));
    // The catalog belongs to the whole source, so the crop's origin goes along to place its stars
    // within the crop.
    std::vector<float> image =
        velmora::starglow::RenderGlowLayer(area.data(), padded.width, padded.height, state->catalog, engine,
                                           skyMask.empty() ? nullptr : skyMask.data, padded.x, padded.y)
            .image;
    // This Mat only wraps the floats of `image`, and `cut` is a view into it, so the vector has to
    // live until the last row is read.
    const cv::Mat all(padded.height, padded.width, CV_32FC3, image.data());
    // Moves the region from source to crop coordinates: a region at x 200 in a crop that starts at
    // x 150 would begin at column 50.
    cv::Mat cut = all(region - padded.tl());
    cv::Mat scaled = cut;
    if (target != region.size()) cv::resize(cut, scaled, target, 0.0, 0.0, cv::INTER_AREA);
    std::vector<std::uint8_t> out;
    for (int y = 0; y < scaled.rows; ++y) {
        for (int x = 0; x < scaled.cols * 3; ++x) {
            // The clamp comes before the rounding because glow may lift a sample past 1: at 1.3 it
            // gives 255, where 331.5 would not fit a byte.
            out.push_back(
                static_cast<std::uint8_t>(std::lround(std::clamp(scaled.ptr<float>(y)[x], 0.0F, 1.0F) * 255.0)));
        }
    }
    return out;
}

// A 720 x 540 field of 260 stars, 8-bit RGB.
std::vector<std::uint8_t> compositeField(std::uint64_t seed) {
    velmora::fixtures::FieldOptions field;
    field.width = 720;
    field.height = 540;
    field.background = 0.08;
    field.noiseSigma = 0.004;
    field.seed = seed;
    velmora::fixtures::ScatterOptions scatter;
    scatter.count = 260;
    scatter.peakMax = 1.0;
    scatter.minSeparation = 12;
    // The scatter's seed moves along with the field's, so two seeds give two different pictures of
    // the same size.
    scatter.seed = seed + 1;
    return velmora::fixtures::toRgb8(velmora::fixtures::makeStarField(field, scatter).image);
}

// The key repeats compositeField's size. The analysis uses the default sensitivity, so previews
// that name none find its catalog.
std::uint64_t publishAnalysed(const std::vector<std::uint8_t>& rgb) {
    const std::uint64_t revision = publishShared("720|540", rgb);
    VL_analyzeStarGlowCatalog("{\"generation\":" + std::to_string(revision) + "}");
    return revision;
}

// Rows split over threads, glows added in place, the composite alone: the
// same bytes as the engine's whole render, at fit, at full size, on a region
// with its margin and under a sky mask. The previews keep their crop between
// requests: one rendered with wider glows first leaves nothing behind, and a
// new source of the same size is never answered from the old one's crop.
TEST(StarGlowPreview, BandedRenderAnswersTheEngineCompositeByteForByte) {
    std::vector<std::uint8_t> rgb = compositeField(78);
    std::uint64_t revision = publishAnalysed(rgb);
    TempDir dir;
    const std::string maskPath = dir.path() + "/sky.png";
    cv::Mat sky(540, 720, CV_8UC1, cv::Scalar(255));
    // Sky is left in rows 0 to 299, so the expected composite depends on the mask being applied at
    // the right place.
    sky(cv::Rect(0, 300, 720, 240)).setTo(0);
    ASSERT_TRUE(cv::imwrite(maskPath, sky));

    // Kept without braces, because it is pasted into the request and, with braces added, handed to
    // engineComposite. Both sides thus see the same settings.
    const std::string settings = "\"starAmount\":90,\"glowStrength\":2.5,\"largeGlowSize\":14";
    const cv::Rect whole(0, 0, 720, 540);
    const cv::Rect region(200, 150, 300, 200);
    // largeGlowSize also sets glowSize when that is absent, so 14 is the size the margin has to be
    // worked out for.
    const int margin = VL_starGlowPreviewMargin(false, 14);
    // The intersection with `whole` trims the part of the margin that would reach past the
    // picture.
    const cv::Rect padded =
        cv::Rect(region.x - margin, region.y - margin, region.width + 2 * margin, region.height + 2 * margin) & whole;
    const std::string wider = "\"starAmount\":100,\"glowStrength\":3,\"largeGlowSize\":40";
    struct Case {
        const char* name;
        cv::Rect region;
        cv::Rect padded;
        cv::Size target;
        bool skyMask;
        bool newSource;
    };
    // The new source comes last: it replaces `rgb` and `revision`, which the cases before it
    // share.
    for (const Case& c : {Case{"fit", whole, whole, {240, 180}, false, false},
                          Case{"full size", whole, whole, {720, 540}, false, false},
                          Case{"region at 100 %", region, padded, {300, 200}, false, false},
                          Case{"sky mask", whole, whole, {360, 270}, true, false},
                          Case{"new source", whole, whole, {240, 180}, false, true}}) {
        SCOPED_TRACE(c.name);
        if (c.newSource) {
            rgb = compositeField(79);
            revision = publishAnalysed(rgb);
        }
        const std::string head = "{\"generation\":" + std::to_string(revision) + ",";
        std::string request = ",\"targetWidth\":" + std::to_string(c.target.width) +
                              ",\"targetHeight\":" + std::to_string(c.target.height);
        // A request without region fields means the whole picture, so both ways of asking are
        // covered.
        if (c.region != whole) {
            request += ",\"regionLeft\":" + std::to_string(c.region.x) +
                       ",\"regionTop\":" + std::to_string(c.region.y) +
                       ",\"regionRight\":" + std::to_string(c.region.br().x) +
                       ",\"regionBottom\":" + std::to_string(c.region.br().y);
        }
        cv::Mat mask;
        if (c.skyMask) {
            request += ",\"useSkyMask\":true,\"skyMaskPathBase64\":\"" +
                       VL_base64Encode(std::vector<std::uint8_t>(maskPath.begin(), maskPath.end())) + "\"";
            // Loaded over the full source with the preview's own loader, so the expected side
            // masks exactly the same pixels.
            mask = VL_loadLiveSkyMask(maskPath, whole.size(), 0, 0, 720, 540, 0);
        }
        // Its answer is dropped. It renders wider and stronger glows first, so that any light left
        // in the kept crop would show up in the next answer.
        VL_runStarGlowPreview(head + wider + request + "}");
        const auto answer = previewFields(VL_runStarGlowPreview(head + settings + request + "}"));
        ASSERT_EQ(answer.size(), 3U);
        const std::vector<std::uint8_t> expected =
            engineComposite(rgb, 720, c.padded, c.region, c.target, "{" + settings + "}", mask);
        EXPECT_TRUE(VL_base64Decode(answer[2]) == expected);
    }
}

// The analysis keeps its copy of the source as the first fit preview's crop:
// the answer is the one a crop copied by the preview gives, a crop a preview
// kept since the publication is left in place, and a new publication drops it.
TEST(StarGlowPreview, TheAnalysedCopyServesTheFirstFitPreviewUntilTheSourceChanges) {
    const std::vector<std::uint8_t> rgb = compositeField(81);
    // Asks the cache whether the crop of the full picture is kept for this revision. The lock is
    // needed because the cache is shared, and it ends before any preview runs.
    const auto wholeCrop = [](std::uint64_t revision) {
        VL_SharedLiveSourceCache& cache = VL_sharedLiveSourceCache();
        const std::lock_guard<std::mutex> lock(cache.mutex);
        return cache.derived.starGlowCrop.find(revision, "0,0,720,540") != nullptr;
    };
    const auto fit = [](std::uint64_t revision) {
        return VL_runStarGlowPreview("{\"generation\":" + std::to_string(revision) +
                                     ",\"targetWidth\":240,\"targetHeight\":180,\"starAmount\":90}");
    };
    const std::uint64_t handed = publishAnalysed(rgb);
    EXPECT_TRUE(wholeCrop(handed));
    const std::string fromAnalysis = fit(handed);

    // The same bytes again, so a later answer can be compared with the first; only the revision is
    // new, and that alone drops the old crop.
    const std::uint64_t copied = publishAnalysed(rgb);
    EXPECT_FALSE(wholeCrop(handed));
    EXPECT_TRUE(wholeCrop(copied));
    // A region preview keeps its own crop in the one slot; the next analysis leaves it.
    VL_runStarGlowPreview("{\"generation\":" + std::to_string(copied) +
                          ",\"targetWidth\":100,\"targetHeight\":100,\"regionLeft\":300,\"regionTop\":200,"
                          "\"regionRight\":400,\"regionBottom\":300}");
    EXPECT_FALSE(wholeCrop(copied));
    // 60 differs from the stored sensitivity of 85, so it needs an analysis of its own, and 85
    // then needs another. Ending on 85 leaves the catalog that fit() asks for by default.
    for (const char* sensitivity : {"60", "85"}) {
        VL_analyzeStarGlowCatalog("{\"generation\":" + std::to_string(copied) +
                                  ",\"detectionSensitivity\":" + sensitivity + "}");
    }
    EXPECT_FALSE(wholeCrop(copied));
    // The slot does not hold the whole picture now, so this preview has to copy its own crop, and
    // must still match the answer made from the analysis's copy.
    EXPECT_EQ(fit(copied), fromAnalysis);
}

// Previews running at once share one kept crop at most one at a time: each
// answers what it answers alone, whatever the others add to their floats.
TEST(StarGlowPreview, PreviewsAtOnceAnswerAsAlone) {
    const std::uint64_t revision = publishAnalysed(compositeField(80));
    const std::string head =
        "{\"generation\":" + std::to_string(revision) + ",\"targetWidth\":240,\"targetHeight\":180";
    // One strong, wide glow and one weak one, so that light leaking from one preview into the
    // other would change bytes.
    const std::string requests[] = {head + ",\"starAmount\":100,\"glowStrength\":3,\"largeGlowSize\":40}",
                                    head + ",\"starAmount\":40,\"glowStrength\":1}"};
    const std::string alone[] = {VL_runStarGlowPreview(requests[0]), VL_runStarGlowPreview(requests[1])};
    // If both answers were equal, a preview that returned the other request's picture would go
    // unnoticed.
    ASSERT_NE(alone[0], alone[1]);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // Four threads run three previews each. With k = (t + i) % 2, threads 0 and 2 begin with the
    // first request, 1 and 3 with the second, and each then alternates.
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value, as the loop changes it while the threads run. The rest is
        // captured by reference and outlives them, because they are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                const int k = (t + i) % 2;
                if (VL_runStarGlowPreview(requests[k]) != alone[k]) ++mismatches;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
