// The Star Reduction and Analyze Stars glue: request settings, the detection
// and prepared-star caches, the GPU attempt with its fallback statistics, and
// the band-wise apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "caches/live_caches.h"
#include "gpu/render_stats.h"
#include "effects/star_reduction_glue.h"
#include "fixtures/star_field.h"
#include "host/handlers.h"
#include "text/base64.h"
#include "text/fields.h"
#include "text/json_reader.h"
#include "gpu_testing.h"

#include "native/support.h"

namespace {

namespace sd = velmora::stardetection;
namespace sr = velmora::starreduction;
namespace gpu = velmora::gpu;
using velmora::nativetest::littleEndian16;
using velmora::nativetest::messageOf;
using velmora::nativetest::publishShared;

// The size shared by skyField, the published sources and both request builders. A preview request
// built from it asks for the whole document at full size.
constexpr int kWidth = 160;
constexpr int kHeight = 120;

// A sky with noise and stars; `maxFwhm` small keeps every star small.
velmora::fixtures::StarField skyField(double peakMax, double fwhmMax, std::uint64_t seed) {
    velmora::fixtures::FieldOptions field;
    field.width = kWidth;
    field.height = kHeight;
    field.background = 0.08;
    field.noiseSigma = 0.004;
    // The scatter gets seed + 1 further down, so the field and the star scatter are not driven by
    // the same number. Tests that need different sources of equal size change just this argument.
    field.seed = seed;
    velmora::fixtures::ScatterOptions scatter;
    scatter.count = 30;
    scatter.peakMin = 0.08;
    scatter.peakMax = peakMax;
    scatter.fwhmMin = 2.2;
    scatter.fwhmMax = fwhmMax;
    scatter.minSeparation = 14;
    scatter.seed = seed + 1;
    return velmora::fixtures::makeStarField(field, scatter);
}

// Publishes the field as 8-bit RGB under the header "160|120" and returns the generation that
// later requests must carry. The 16- and 32-bit tests add the depth as a third header part.
std::uint64_t publishField(const velmora::fixtures::StarField& f) {
    return publishShared(std::to_string(kWidth) + "|" + std::to_string(kHeight),
                         velmora::fixtures::toRgb8(f.image));
}

// Asks for the whole document at its own size. As extra is placed before the closing brace, it
// must be empty or start with a comma.
std::string request(std::uint64_t generation, const std::string& extra = "") {
    return "{\"generation\":" + std::to_string(generation) + ",\"targetWidth\":" + std::to_string(kWidth) +
           ",\"targetHeight\":" + std::to_string(kHeight) + extra + "}";
}

// An answer has four fields parted by pipes: width, height, pixels and diagnostics, the last two
// in Base64. This decodes the fourth; at() throws if the answer has fewer.
std::string diagnosticsOf(const std::string& answer) {
    const std::vector<std::uint8_t> bytes = VL_base64Decode(VL_splitPipeFields(answer, 4).at(3));
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> pixelsOf(const std::string& answer) {
    return VL_base64Decode(VL_splitPipeFields(answer, 4).at(2));
}

// Owning references: an entry compared later stays alive, so a new entry can
// never be told apart from it only by luck of the allocator reusing its address.
struct CacheEntries {
    // The pointers are typed as const void because the tests compare identity alone: the same
    // address means the entry was reused, another address means it was rebuilt.
    std::shared_ptr<const void> detection;
    std::shared_ptr<const void> prepared;
    std::shared_ptr<const void> unitFloats;
};
// Takes a snapshot under the cache's lock, so a caller must not already hold that mutex. An empty
// slot comes back as a null pointer.
CacheEntries entries() {
    auto& cache = VL_sharedLiveSourceCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    return {cache.derived.starReductionDetection.value(), cache.derived.starReductionPrepared.value(),
            cache.derived.unitFloats.value()};
}

TEST(StarReductionSettings, BackgroundProtectionAliasAndReadingTable) {
    struct Case {
        const char* json;
        double detection;  // detector backgroundProtection
        double reduction;  // Star Reduction backgroundProtection
    };
    // With no key given, the detector falls back to 70 and the reduction to 75. A lone
    // backgroundProtection sets both, and detectionBackgroundProtection then overrides the
    // detector's side alone. A finite 400 is limited to 100, while 1e999 counts as not given.
    const Case cases[] = {
        {"{}", 70, 75},
        {"{\"backgroundProtection\":40}", 40, 40},
        {"{\"backgroundProtection\":40,\"detectionBackgroundProtection\":90}", 90, 40},
        {"{\"backgroundProtection\":1e999}", 70, 75},  // not finite: the defaults
        {"{\"backgroundProtection\":400}", 100, 100},
    };
    for (const Case& c : cases) {
        const std::string text = c.json;
        const VL_JsonKeys keys(text);
        EXPECT_EQ(VL_readStarReductionDetectionSettings(keys).backgroundProtection, c.detection) << c.json;
        EXPECT_EQ(VL_readStarReductionSettings(keys).backgroundProtection, c.reduction) << c.json;
    }
    // One "debugView" serves both readers: each takes the other's names as
    // its own default and refuses any other text.
    const std::string misspelt = "{\"debugView\":\"StarMask\"}";
    EXPECT_EQ(messageOf([&] { VL_readStarReductionSettings(VL_JsonKeys(misspelt)); }),
              "\"debugView\" must be one of result, starMask, sizeClasses, effectDelta, overlay, detectionMask, "
              "confidence, sizeClassification, rejectedCandidates; not the text \"StarMask\".");
    const std::string views = "{\"debugView\":\"confidence\",\"snrThreshold\":0.2,\"correctStarProfiles\":false}";
    // The view confidence belongs to the detector, so the reduction reads it as its own default,
    // 0. The threshold of 0.2 is raised to 1.0.
    const sr::Settings s = VL_readStarReductionSettings(VL_JsonKeys(views));
    EXPECT_EQ(s.debugView, 0);
    EXPECT_EQ(s.snrThreshold, 1.0);
    EXPECT_FALSE(s.correctStarProfiles);
    const std::string detectionView = "{\"debugView\":\"confidence\",\"deblendCloseStars\":false}";
    const sd::Settings d = VL_readStarDetectionSettings(VL_JsonKeys(detectionView));
    EXPECT_EQ(d.debugView, sd::DebugView::confidence);
    // Numbers enter the key with four decimals and switches as 1 or 0; the final 0 is
    // deblendCloseStars. The chosen debug view leaves no trace in the key, so changing the view
    // does not call for a new detection.
    EXPECT_EQ(VL_starDetectionSettingsKey(d), "55.0000|0.8000|24.0000|60.0000|70.0000|70.0000|1|1|0");
    const std::string empty = "{}";
    // The preparation key is the detection key with its two further arguments appended, here 0.8
    // as 0.800000 and true as 1. Anything that changes the detection key therefore changes the
    // preparation key as well.
    EXPECT_EQ(VL_starPreparationKey(VL_starDetectionSettingsKey(VL_readStarDetectionSettings(VL_JsonKeys(empty))),
                                    0.8, true),
              "55.0000|0.8000|24.0000|60.0000|70.0000|70.0000|1|1|1|0.800000|1");
}

// Which settings re-run which stage: a reduction-only change reuses both
// entries, a confidence change re-prepares, a maximum-size change re-detects.
TEST(StarReductionCaches, HitAndMissMatrix) {
    // Publishing drops the entries of the source before, so the first preview has to detect and
    // prepare from nothing.
    const std::uint64_t revision = publishField(skyField(0.9, 5.0, 21));
    const std::string first = VL_runStarReductionPreview(request(revision));
    const CacheEntries base = entries();
    ASSERT_NE(base.detection, nullptr);
    ASSERT_NE(base.prepared, nullptr);
    ASSERT_NE(base.unitFloats, nullptr) << "a full-size preview of the whole document keeps its conversion";
    // Finding no zero time in the diagnostics means that preparation was really measured. The
    // repeated request below must show the zero, which marks a hit.
    EXPECT_EQ(diagnosticsOf(first).find("\"catalogPreparationMs\":0.000000"), std::string::npos)
        << "a miss reports its preparation time";

    const std::string again = VL_runStarReductionPreview(request(revision));
    EXPECT_NE(diagnosticsOf(again).find("\"catalogPreparationMs\":0.000000"), std::string::npos);
    // A hit must not alter the picture, so the pixels made from cached stars equal those of the
    // first run.
    EXPECT_EQ(pixelsOf(again), pixelsOf(first));

    struct Case {
        const char* extra;
        bool detects;
        bool prepares;
    };
    // A case that detects also prepares, since prepared stars are derived from the detection. The
    // first case touches settings used after preparation and so rebuilds neither.
    const Case cases[] = {
        {",\"reduction\":80,\"maskSoftness\":10,\"debugView\":\"effectDelta\"", false, false},
        {",\"confidenceThreshold\":60", false, true},
        {",\"correctStarProfiles\":false", false, true},
        {",\"maximumStarSize\":12", true, true},
        {",\"detectionBackgroundProtection\":90", true, true},
    };
    for (const Case& c : cases) {
        // The case before may have left entries under other keys. Running the plain request first
        // makes the comparison show the effect of this case alone.
        VL_runStarReductionPreview(request(revision));  // back to the base entries' keys
        const CacheEntries before = entries();
        VL_runStarReductionPreview(request(revision, c.extra));
        const CacheEntries after = entries();
        // The inequality gives true when the entry was replaced, and that is compared with the
        // expectation. The snapshot in before keeps the old entry alive, so its address can't be
        // taken by the new one.
        EXPECT_EQ(after.detection != before.detection, c.detects) << c.extra;
        EXPECT_EQ(after.prepared != before.prepared, c.prepares) << c.extra;
        EXPECT_EQ(after.unitFloats, before.unitFloats) << c.extra;  // no setting changes the source
    }

    // Analyze Stars shares the detection entry; its debug view is not part of the key.
    VL_runStarReductionPreview(request(revision));
    // This snapshot serves to the end of the test: its old entries are compared with those of the
    // next source too.
    const CacheEntries shared = entries();
    VL_runAnalyzeStarsPreview(request(revision, ",\"debugView\":\"confidence\""));
    EXPECT_EQ(entries().detection, shared.detection);

    // A new source clears both; the old generation is refused.
    const std::uint64_t next = publishField(skyField(0.9, 5.0, 22));
    EXPECT_EQ(messageOf([&] { VL_runStarReductionPreview(request(revision)); }),
              "The Star Reduction source changed before processing started.");
    EXPECT_EQ(messageOf([&] { VL_runAnalyzeStarsPreview(request(revision)); }),
              "The Analyze Stars source changed before processing started.");
    // Generation 0 does not mean the current source, whatever it is; it is refused like an
    // outdated one.
    EXPECT_EQ(messageOf([&] { VL_runStarReductionPreview(request(0)); }),
              "The Star Reduction source changed before processing started.");
    // The refused requests above did not rebuild anything from the new source, so the slot is
    // still empty.
    EXPECT_EQ(entries().unitFloats, nullptr);
    // A preview of 80 x 60 still detects stars for the new source but does not fill the conversion
    // slot, which stays for the full-size request that follows.
    VL_runStarReductionPreview("{\"generation\":" + std::to_string(next) + ",\"targetWidth\":80,\"targetHeight\":60}");
    EXPECT_NE(entries().detection, shared.detection);
    EXPECT_EQ(entries().unitFloats, nullptr) << "only a full-size preview of the whole document converts";
    VL_runStarReductionPreview(request(next));
    EXPECT_NE(entries().unitFloats, nullptr);
    EXPECT_NE(entries().unitFloats, shared.unitFloats);
}

// The checks run from payload to size to cached source. The oversized request carries no
// generation and still gets the size message, which shows that the size is checked before the
// generation. 10000 x 10001 passes the limit by 10000 pixels.
TEST(StarReductionPreview, RefusalsInTheOrderOfTheChecks) {
    EXPECT_EQ(messageOf([] { VL_runStarReductionPreview("[]"); }), "Invalid Star Reduction preview payload.");
    EXPECT_EQ(messageOf([] { VL_runAnalyzeStarsPreview(""); }), "Invalid Analyze Stars preview payload.");
    EXPECT_EQ(
        messageOf([] { VL_runStarReductionPreview("{\"targetWidth\":10000,\"targetHeight\":10001}"); }),
        "The requested Star Reduction preview is too large. 10000 x 10001 is 100010000 pixels; a preview holds at "
        "most 100000000.");
    {
        // Empties the cached source by hand, as no earlier test can be relied on to leave it
        // empty. The braces release the lock before the requests below run.
        auto& cache = VL_sharedLiveSourceCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.pixels.clear();
        cache.width = cache.height = 0;
    }
    EXPECT_EQ(messageOf([] { VL_runStarReductionPreview(request(5)); }),
              "No Star Reduction full-resolution source is cached.");
    EXPECT_EQ(messageOf([] { VL_runAnalyzeStarsPreview(request(5)); }),
              "No Analyze Stars full-resolution source is cached.");
    // This payload has neither width nor height, so the message also shows that a missing source
    // is reported before the band's own fields are looked at.
    EXPECT_EQ(messageOf([] { VL_applyStarReductionBuffer("{\"generation\":5}", {}); }),
              "No Star Reduction full-resolution source is cached.");
}

// The renderer of this build always fails: with fallback the CPU answers and
// the statistics say so; without it the request fails with the renderer's text.
TEST(StarReductionPreview, GpuAttemptStatisticsWithAndWithoutFallback) {
    const std::uint64_t revision = publishField(skyField(0.9, 5.0, 23));
    // The CPU picture is the reference: an answer that came through the fallback has to match it
    // byte for byte.
    const std::string cpu = VL_runStarReductionPreview(request(revision));

    struct Case {
        const char* extra;
        bool fails;
        const char* statsPart;
    };
    // No adapter at all, so that the GPU attempt fails the same way everywhere.
    gpu::testing::setAdapters(std::vector<gpu::testing::SimulatedAdapter>{});
    // The renderer's own text. It reaches the caller unchanged when fallback is off, and follows
    // the fallback sentence in the statistics when fallback is on.
    const std::string stub = "No compatible hardware D3D12 adapter was found.";
    // The auto device falls back in the same way as gpu. In the last case the requested adapter
    // index 3 still shows in the statistics, although no adapter exists.
    const Case cases[] = {
        // The fallback says why the GPU failed.
        {",\"processingDevice\":\"gpu\",\"requestId\":8", false,
         "\"fallback\":true,\"error\":\"D3D12 Star Reduction failed; CPU fallback completed. No compatible hardware "
         "D3D12 adapter was found.\"}"},
        {",\"processingDevice\":\"auto\",\"gpuAdapterIndex\":2", false, "\"status\":\"fallback\",\"backend\":\"CPU\""},
        {",\"processingDevice\":\"gpu\",\"allowCpuFallback\":false,\"gpuAdapterIndex\":3", true, "\"adapterIndex\":3,"},
    };
    // A device name it does not know is refused, never quietly taken as the CPU.
    EXPECT_EQ(messageOf([&] { VL_runStarReductionPreview(request(revision, ",\"processingDevice\":\"GPU\"")); }),
              "\"processingDevice\" must be one of cpu, gpu, auto; not the text \"GPU\".");
    for (const Case& c : cases) {
        const std::string text = request(revision, c.extra);
        if (c.fails) {
            EXPECT_EQ(messageOf([&] { VL_runStarReductionPreview(text); }), stub);
            // The statistics are written even though the request failed, so a caller can still
            // read the reason after the exception.
            EXPECT_NE(VL_lastRenderStatsText().find("\"fallback\":true,\"error\":\"" + stub + "\"}"),
                      std::string::npos);
        } else {
            EXPECT_EQ(pixelsOf(VL_runStarReductionPreview(text)), pixelsOf(cpu)) << c.extra;
        }
        // The statistics describe the latest render, so they are read before the next request
        // replaces them.
        EXPECT_NE(VL_lastRenderStatsText().find(c.statsPart), std::string::npos)
            << c.extra << "\n" << VL_lastRenderStatsText();
    }
    // Puts the adapters back. They are shared by the whole process, so tests that run later would
    // otherwise still find none. The checks in the loop are EXPECTs, which do not leave the test
    // before this line when they fail.
    gpu::testing::reset();
}

// The full-size preview of the whole document reads the kept conversion: the
// engine's run on the source's own bytes, whichever settings came before, and
// the new source's after a publication of the same size.
TEST(StarReductionPreview, FullSizeAnswersTheEngineRunOnTheSource) {
    // The two seeds give sources of equal size. A conversion kept from the first by mistake would
    // fit the second and show up here as wrong pixels.
    for (const std::uint64_t seed : {26, 27}) {
        const velmora::fixtures::StarField f = skyField(0.9, 7.0, seed);
        const std::vector<std::uint8_t> source = velmora::fixtures::toRgb8(f.image);
        const std::uint64_t revision = publishField(f);
        // Three requests run on one publication, so the later two can read the conversion the
        // first left behind. If a run changed that shared data, their answers would differ from
        // the engine's.
        for (const char* extra : {",\"smallReduction\":80", ",\"smallReduction\":40,\"haloProtection\":20",
                                  ",\"debugView\":\"effectDelta\""}) {
            const std::string text = request(revision, extra);
            const std::vector<std::uint8_t> answer = pixelsOf(VL_runStarReductionPreview(text));
            std::shared_ptr<sd::DetectionResult> detection;
            std::shared_ptr<std::vector<sr::PreparedStar>> prepared;
            {
                // The stars are taken from the cache once the preview has filled it. The shared
                // pointers keep them alive after the lock is released.
                auto& cache = VL_sharedLiveSourceCache();
                std::lock_guard<std::mutex> lock(cache.mutex);
                detection = cache.derived.starReductionDetection.value();
                prepared = cache.derived.starReductionPrepared.value();
            }
            const sr::Settings settings = VL_readStarReductionSettings(VL_JsonKeys(text));
            // The engine runs straight on the source bytes with the same stars and settings as the
            // preview. What is left to differ is the way the preview reads its pixels.
            const std::vector<std::uint8_t> expected =
                sr::ProcessRgb8(source.data(), kWidth, kHeight, 0, 0, kWidth, kHeight, *detection, settings, nullptr,
                                prepared.get(), {});
            EXPECT_TRUE(answer == expected) << seed << extra;
        }
    }
}

// At reduction 0 the preview is the region scaled by the plain preview rule:
// processed at no more than the region's own size, answered at the target.
TEST(StarReductionPreview, ZeroReductionAnswersThePlainScaledRegion) {
    const std::uint64_t revision = publishField(skyField(0.9, 5.0, 28));
    // The first region, 140 x 95, is shrunk to 61 x 40. The second, 40 x 30, is enlarged to 97 x
    // 71, so the cap applies. The third reaches past both sides of the 160-wide document and is
    // one row high, down to a single pixel.
    const std::string regions[] = {
        ",\"regionLeft\":10,\"regionTop\":5,\"regionRight\":150,\"regionBottom\":100,\"targetWidth\":61,\"targetHeight\":40",
        ",\"regionLeft\":30,\"regionTop\":20,\"regionRight\":70,\"regionBottom\":50,\"targetWidth\":97,\"targetHeight\":71",
        ",\"regionLeft\":-40,\"regionTop\":7,\"regionRight\":500,\"regionBottom\":8,\"targetWidth\":1,\"targetHeight\":1",
    };
    for (const std::string& extra : regions) {
        const std::string text = "{\"generation\":" + std::to_string(revision) + extra + ",\"reduction\":0}";
        const VL_JsonKeys keys(text);
        // The expected picture is built with the plain preview functions from the same request, so
        // the test compares the two paths and needs no stored image.
        const VL_TonePreviewRequest plain = VL_beginTonePreview(keys, VL_kStarReductionTexts);
        const VL_ToneImage region =
            VL_copyTonePlainRegion(VL_sharedLiveSourceCache(), plain, VL_kStarReductionTexts);
        // These start as the target size and are lowered in place by the cap. For the second
        // region they end at no more than 40 x 30.
        std::int32_t width = plain.targetWidth;
        std::int32_t height = plain.targetHeight;
        VL_capToneTarget(width, height, region.width, region.height);  // never processed past the region
        // The inner call scales to the processing size and the outer one to the size that was
        // asked for. Where the cap changed nothing, both sizes are the same.
        const VL_ToneImage expected =
            VL_scaleToneImage(VL_scaleToneImage(region, width, height), plain.targetWidth, plain.targetHeight);
        const std::string answer = VL_runStarReductionPreview(text);
        // A search from the end limited to position 0 matches a prefix, so this checks the width
        // and height fields at the start of the answer.
        EXPECT_EQ(answer.rfind(std::to_string(plain.targetWidth) + "|" + std::to_string(plain.targetHeight) + "|", 0),
                  0u)
            << extra;
        EXPECT_EQ(pixelsOf(answer), expected.pixels) << extra;
    }
}

TEST(StarReductionPreview, ProgressEndsAtOneThousand) {
    const std::uint64_t revision = publishField(skyField(0.9, 5.0, 24));
    // Cleared first, because the counter outlives a preview and an earlier one may have left it at
    // 1000.
    VL_starReductionPreviewProgress.store(0);
    VL_runStarReductionPreview(request(revision));
    EXPECT_EQ(VL_starReductionPreviewProgress.load(), 1000U);
}

// Stars cores shrink and the sky away from stars stays as it was.
TEST(StarReductionPreview, ReducesStarsAndLeavesTheSky) {
    const velmora::fixtures::StarField f = skyField(0.9, 5.0, 25);
    const std::vector<std::uint8_t> source = velmora::fixtures::toRgb8(f.image);
    const std::uint64_t revision = publishField(f);
    const std::vector<std::uint8_t> out =
        pixelsOf(VL_runStarReductionPreview(request(revision, ",\"reduction\":80,\"smallReduction\":80")));
    ASSERT_EQ(out.size(), source.size());
    // Counts pixels, not stars: several pixels around one centre can each add to it.
    std::size_t darker = 0;
    std::size_t sky = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // Ends as the distance to the closest star centre. The starting value is larger than
            // any distance in the image, so the first star replaces it.
            double nearest = 1e9;
            for (const auto& s : f.stars) nearest = std::min(nearest, std::hypot(s.x - x, s.y - y));
            // The offset of the pixel's first sample. The comparisons read k + 1, so they look at
            // green alone.
            const auto k = static_cast<std::size_t>((y * kWidth + x) * 3);
            if (nearest > 12) {
                // More than 12 pixels from every centre counts as sky and must not change by a
                // single step. The ring between 1 and 12 pixels is not checked, as halos may
                // change there.
                ++sky;
                ASSERT_EQ(out[k + 1], source[k + 1]) << x << "," << y;
            }
            if (nearest < 1.0 && out[k + 1] < source[k + 1]) ++darker;
        }
    }
    // Guards the loop against passing without having tested anything: if the stars left hardly any
    // sky, no pixel would have been compared.
    EXPECT_GT(sky, 1000U);
    EXPECT_GT(darker, 5U);
}

// Builds the request for a band that starts at row top and is rows high, over the full document
// width. The value of bits must match the depth the source was published with, or the band is
// refused.
std::string bandRequest(std::uint64_t generation, int top, int rows, int bits, const std::string& extra = "") {
    return "{\"generation\":" + std::to_string(generation) + ",\"width\":" + std::to_string(kWidth) +
           ",\"height\":" + std::to_string(rows) + ",\"sourceTop\":" + std::to_string(top) +
           ",\"componentSize\":" + std::to_string(bits) + ",\"reduction\":70,\"smallReduction\":70" + extra + "}";
}

// With small stars only, bands stitched together equal one band over the
// whole document: the stars come from the whole-image caches. The bands'
// progress runs once over the document, each band within its share of rows.
TEST(StarReductionApply, StitchedBandsEqualTheWholeRunForSmallStars) {
    const velmora::fixtures::StarField f = skyField(0.5, 3.0, 26);
    std::vector<std::uint16_t> samples(f.image.pixels.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Clamps to 0..1 before scaling, since a value above 1 would not fit 16 bits. For example,
        // 0.08 x 65535 is 5242.8 and becomes 5243.
        samples[i] = static_cast<std::uint16_t>(std::lround(std::clamp(f.image.pixels[i], 0.0F, 1.0F) * 65535.0F));
    }
    const std::uint64_t revision =
        publishShared(std::to_string(kWidth) + "|" + std::to_string(kHeight) + "|16", littleEndian16(samples));
    // One band over all rows is the reference. Its size is 160 x 120 pixels x 3 channels x 2 bytes
    // = 115200.
    const std::vector<std::uint8_t> whole = VL_applyStarReductionBuffer(bandRequest(revision, 0, kHeight, 16), {});
    ASSERT_EQ(whole.size(), static_cast<std::size_t>(kWidth * kHeight * 3 * 2));
    std::vector<std::uint8_t> stitched;
    std::vector<double> reported;
    // The cuts give bands of 37, 3, 3, 47 and 30 rows. The two thin ones are lower than a star's
    // surroundings, so they depend on rows that lie outside the band.
    for (const int top : {0, 37, 40, 43, 90}) {
        // Finds the start of the following band, or the document's end after the last one.
        // Changing the list above means changing this chain too, or the bands would overlap or
        // leave gaps.
        const int next = top == 0 ? 37 : top == 37 ? 40 : top == 40 ? 43 : top == 43 ? 90 : kHeight;
        VL_StarReductionChunkResult band;
        // Marks where this band's reports begin, as the vector collects those of every band.
        const std::size_t first = reported.size();
        VL_applyStarReductionChunk(band, bandRequest(revision, top, next - top, 16),
                                   [&reported](double fraction) { reported.push_back(fraction); });
        EXPECT_EQ(band.height, next - top);
        stitched.insert(stitched.end(), band.output.begin(), band.output.end());
        // Each band must report at least once; back() below needs an element as well.
        ASSERT_GT(reported.size(), first);
        for (std::size_t i = first; i < reported.size(); ++i) {
            // The band of rows 37 to 40 has to stay between 37/120, about 0.308, and 40/120, about
            // 0.333.
            EXPECT_GE(reported[i], static_cast<double>(top) / kHeight);
            EXPECT_LE(reported[i], static_cast<double>(next) / kHeight);
        }
        // A band ends exactly at its lower edge, so the last one ends at 1.0 and the next band
        // starts where this one stopped.
        EXPECT_DOUBLE_EQ(reported.back(), static_cast<double>(next) / kHeight);
    }
    // Over all bands together the progress may stand still but must not go back.
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(stitched, whole);
    // Were nothing reduced, bands and whole would both equal the source and the comparison above
    // would prove nothing.
    EXPECT_NE(whole, littleEndian16(samples)) << "the stars must have been reduced";
}

// Large clipped stars: their dark-ring guard samples up to 0.7 core radii out,
// beyond the six rows of context that suffice for small stars. Bands of every
// height below must equal the whole run at each of their edges.
TEST(StarReductionApply, BandsEqualTheWholeRunAroundLargeClippedStars) {
    // This test has its own, larger document: stars up to 14 pixels wide at half maximum need the
    // margin of 24 and the spacing of 48 set below.
    constexpr int kBigWidth = 200;
    constexpr int kBigHeight = 180;
    velmora::fixtures::FieldOptions field;
    field.width = kBigWidth;
    field.height = kBigHeight;
    field.background = 0.12;
    field.noiseSigma = 0.004;
    field.seed = 61;
    velmora::fixtures::ScatterOptions scatter;
    scatter.count = 7;
    scatter.margin = 24;
    scatter.minSeparation = 48;
    scatter.peakMin = 1.5;  // clipped cores, flat tops
    scatter.peakMax = 3.0;
    scatter.fwhmMin = 9.0;
    scatter.fwhmMax = 14.0;
    scatter.seed = 62;
    const velmora::fixtures::StarField f = velmora::fixtures::makeStarField(field, scatter);
    std::vector<std::uint16_t> samples(f.image.pixels.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Peaks between 1.5 and 3.0 are cut to 1 here, which gives the flat, saturated tops this
        // test needs.
        samples[i] = static_cast<std::uint16_t>(std::lround(std::clamp(f.image.pixels[i], 0.0F, 1.0F) * 65535.0F));
    }
    const std::uint64_t revision = publishShared(
        std::to_string(kBigWidth) + "|" + std::to_string(kBigHeight) + "|16", littleEndian16(samples));
    // Stands in for bandRequest, which is tied to the smaller width. The reductions are set to 100
    // so that a difference at a band's edge shows as strongly as it can.
    const auto band = [&](int top, int rows) {
        return "{\"generation\":" + std::to_string(revision) + ",\"width\":" + std::to_string(kBigWidth) +
               ",\"height\":" + std::to_string(rows) + ",\"sourceTop\":" + std::to_string(top) +
               ",\"componentSize\":16,\"reduction\":100,\"largeReduction\":100,\"saturatedReduction\":100}";
    };
    const std::vector<std::uint8_t> whole = VL_applyStarReductionBuffer(band(0, kBigHeight), {});
    ASSERT_EQ(whole.size(), samples.size() * 2);
    ASSERT_NE(whole, littleEndian16(samples)) << "the stars must have been reduced";
    // 200 pixels x 3 channels x 2 bytes = 1200 bytes. The failure text divides the first differing
    // byte by this, so byte 2500 is reported as row 2.
    const std::size_t rowBytes = static_cast<std::size_t>(kBigWidth) * 3 * 2;
    // With height 1 every row border is also a band border. Height 7 does not divide 180 and
    // leaves a last band of 5 rows, while 45 gives four equal bands.
    for (const int rows : {1, 7, 16, 45}) {
        std::vector<std::uint8_t> stitched;
        for (int top = 0; top < kBigHeight; top += rows) {
            // The last band is cut to the rows that remain, because a band that reaches past the
            // document is refused.
            const std::vector<std::uint8_t> part =
                VL_applyStarReductionBuffer(band(top, std::min(rows, kBigHeight - top)), {});
            stitched.insert(stitched.end(), part.begin(), part.end());
        }
        // The loop and std::mismatch below both index stitched by the length of whole, so the
        // sizes have to agree first.
        ASSERT_EQ(stitched.size(), whole.size());
        std::size_t differing = 0;
        int worst = 0;
        // Moves on by one 16-bit sample at a time, low byte first, so differences are counted in
        // samples and measured in steps of 65535.
        for (std::size_t i = 0; i < whole.size(); i += 2) {
            const int a = whole[i] | (whole[i + 1] << 8);
            const int b = stitched[i] | (stitched[i + 1] << 8);
            if (a != b) ++differing;
            worst = std::max(worst, std::abs(a - b));
        }
        EXPECT_EQ(differing, 0U) << "bands of " << rows << " rows: worst " << worst << " of 65535, first row "
                                 << (std::mismatch(whole.begin(), whole.end(), stitched.begin()).first - whole.begin()) /
                                        static_cast<std::ptrdiff_t>(rowBytes);
    }
}

TEST(StarReductionApply, RefusalsAndTheSourceRelease) {
    const velmora::fixtures::StarField f = skyField(0.5, 3.0, 27);
    // The field lends just its sample count; each sample is a flat 1000, since this test looks at
    // messages and sizes and not at stars.
    std::vector<std::uint16_t> samples(f.image.pixels.size(), 1000);
    const std::uint64_t revision =
        publishShared(std::to_string(kWidth) + "|" + std::to_string(kHeight) + "|16", littleEndian16(samples));
    struct Case {
        std::string json;
        std::string message;
    };
    // Each case breaks one thing. A depth of 24 is unsupported in general, while 8 is supported
    // but differs from the document's 16. Four rows from row 117 end at 121, one past the height
    // of 120.
    const Case cases[] = {
        {"", "Invalid Star Reduction chunk payload."},
        {bandRequest(revision, 0, 4, 24), "Star Reduction supports only 8-, 16- or 32-bit components."},
        {bandRequest(revision, 0, 4, 8),
         "The cached Star Reduction source band does not match the document: componentSize is 8, the document's is "
         "16."},
        {bandRequest(revision, kHeight - 3, 4, 16),
         "The cached Star Reduction source band does not match the document: sourceTop + height is " +
             std::to_string(kHeight + 1) + ", past the document's height of " + std::to_string(kHeight) + "."},
        {bandRequest(revision + 1, 0, 4, 16), "The Star Reduction source changed before processing started."},
    };
    for (const Case& c : cases) EXPECT_EQ(messageOf([&] { VL_applyStarReductionBuffer(c.json, {}); }), c.message);

    // A 16-bit band may release the full-precision samples; the next one then fails.
    EXPECT_EQ(VL_applyStarReductionBuffer(bandRequest(revision, 0, 3, 16, ",\"releaseSourceCache\":true"), {}).size(),
              static_cast<std::size_t>(kWidth * 3 * 3 * 2));
    // The generation is still the current one, so the message is about the missing samples and not
    // about a changed source.
    EXPECT_EQ(messageOf([&] { VL_applyStarReductionBuffer(bandRequest(revision, 3, 3, 16), {}); }),
              "The cached Star Reduction source buffer is incomplete.");
}

TEST(StarReductionApply, ThirtyTwoBitValuesAboveOneStayAndTheResultViewIsForced) {
    // Each sample lies above 1, a value the integer depths can't hold, so any limit to 0..1 along
    // the way would show in the result.
    std::vector<float> samples(static_cast<std::size_t>(kWidth * kHeight * 3), 1.5F);
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    const std::uint64_t revision =
        publishShared(std::to_string(kWidth) + "|" + std::to_string(kHeight) + "|32", bytes);
    VL_StarReductionChunkResult band;
    VL_applyStarReductionChunk(band, bandRequest(revision, 10, 3, 32, ",\"debugView\":\"starMask\""), {});
    // The request asked for starMask, yet the apply runs with view 0. Otherwise a mask would be
    // written into the document in place of the picture.
    EXPECT_EQ(band.settings.debugView, 0);
    ASSERT_EQ(band.output.size(), static_cast<std::size_t>(kWidth * 3 * 3 * 4));
    float first = 0;
    // Copying the bytes avoids reading a float through a pointer to byte storage. A first sample
    // of exactly 1.5 shows that it was neither limited nor rounded.
    std::memcpy(&first, band.output.data(), 4);
    EXPECT_EQ(first, 1.5F);
}

TEST(RenderStats, DefaultRecordJson) {
    // Pins the names, their order and the number formats for an untouched record. Times have three
    // decimals, and an adapter index of -1 stands where no adapter was used.
    EXPECT_EQ(VL_renderStatsJsonText(VL_GpuPreviewRenderStats{}),
              "{\"status\":\"ok\",\"backend\":\"CPU\",\"adapterName\":\"\",\"adapterIndex\":-1,\"requestId\":0,"
              "\"cropPreparationMs\":0.000,\"prepareMs\":0.000,\"compileMs\":0.000,\"uploadMs\":0.000,"
              "\"gpuUploadMs\":0.000,\"gpuDispatchMs\":0.000,\"executeReadbackMs\":0.000,\"gpuReadbackMs\":0.000,"
              "\"imageEncodingMs\":0.000,\"totalMs\":0.000,\"outputWidth\":0,\"outputHeight\":0,"
              "\"internalWidth\":0,\"internalHeight\":0,\"preparedStars\":0,\"tileReferences\":0,"
              "\"pipelineCacheHit\":false,\"previewCacheHit\":false,\"fallback\":false,\"error\":\"\"}");
    // The fallback flag is left false here, yet the status below becomes fallback: an error text
    // is enough to change it.
    VL_GpuPreviewRenderStats s;
    s.totalMs = 12.3456;
    s.error = "a \"quoted\" text";
    const std::string json = VL_renderStatsJsonText(s);
    EXPECT_EQ(json.rfind("{\"status\":\"fallback\"", 0), 0U);
    // Times are rounded, not cut, to three decimals: 12.3456 gives 12.346.
    EXPECT_NE(json.find("\"totalMs\":12.346,"), std::string::npos);
    // Quotes inside the error must be escaped, or they would end the JSON string early.
    EXPECT_NE(json.find("\"error\":\"a \\\"quoted\\\" text\"}"), std::string::npos);
}

}  // namespace
