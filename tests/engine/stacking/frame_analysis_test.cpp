#include "stacking/frame_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fixtures/float_field.h"
#include "fixtures/random.h"
#include "stacking/frame_statistics.h"

namespace {

using velmora::fixtures::FieldStar;
using velmora::fixtures::FloatFieldOptions;
using velmora::fixtures::renderFloatField;
using velmora::fixtures::scatterStars;
using velmora::imaging::ImageBuffer;
using velmora::stacking::analyzeFrame;
using velmora::stacking::AnalysisCatalog;
using velmora::stacking::computeFrameStatistics;
using velmora::stacking::kCatalogClearSnr;
using velmora::stacking::kCatalogMinimumSnr;
using velmora::stacking::localSignalToNoise;
using velmora::stacking::measureBackgroundMap;
using velmora::stacking::measureFrameBackground;
using velmora::stacking::copyAnalysisMeasures;
using velmora::stacking::Registration;
using velmora::stacking::renderDetectionImage;
using velmora::stacking::Settings;
using velmora::stardetection::StarRecord;

TEST(RenderDetectionImage, StretchesFromTheFrameStatistics) {
    FloatFieldOptions options;
    options.width = 800;
    options.height = 500;  // 400000 pixels: statistics sample the even ones only
    options.sky = 0.3;
    options.noiseSigma = 0.02;
    ImageBuffer image = renderFloatField(options, {});
    const auto statistics = computeFrameStatistics(image);
    const float black = statistics.location - 2.5F * statistics.dispersion;
    const float white = statistics.location + 12.0F * statistics.dispersion;
    const float probes[] = {black - 1.0F, white + 1.0F, black + 0.25F * (white - black),
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    const std::uint8_t expected[] = {0, 255, 128, 0, 255};  // sqrt(0.25) * 255 = 127.5
    for (std::size_t i = 0; i < 5; ++i) image.pixels[2 * i + 1] = probes[i];

    const std::vector<std::uint8_t> bytes = renderDetectionImage(image, 0);
    ASSERT_EQ(bytes.size(), 800U * 500U * 3U);
    for (std::size_t i = 0; i < 5; ++i) {
        const std::size_t pixel = 2 * i + 1;
        EXPECT_EQ(bytes[3 * pixel], expected[i]) << i;
        EXPECT_EQ(bytes[3 * pixel + 1], expected[i]) << i;
        EXPECT_EQ(bytes[3 * pixel + 2], expected[i]) << i;
    }
    EXPECT_EQ(renderDetectionImage(image, 1), bytes);
}

TEST(RenderDetectionImage, ColourMosaicFlatAndInvalidFrames) {
    ImageBuffer colour;
    colour.width = 3;
    colour.height = 1;
    colour.channels = 3;
    colour.pixels = {0.4F, 0.4F, 0.4F, 0.3F, 0.5F, 0.7F, 0.6F, 0.6F, 0.6F};
    const std::vector<std::uint8_t> rgb = renderDetectionImage(colour, 0);
    ASSERT_EQ(rgb.size(), 9U);
    EXPECT_LT(rgb[3], rgb[4]);  // channels are stretched one by one
    EXPECT_LT(rgb[4], rgb[5]);

    // A mosaic of a uniform scene renders flat through its CFA luminance.
    ImageBuffer mosaic;
    mosaic.width = 64;
    mosaic.height = 64;
    mosaic.channels = 1;
    for (std::uint64_t y = 0; y < 64; ++y) {
        for (std::uint64_t x = 0; x < 64; ++x) {
            const bool red = x % 2 == 0 && y % 2 == 0;
            const bool blue = x % 2 == 1 && y % 2 == 1;
            mosaic.pixels.push_back(red ? 0.21F : (blue ? 0.22F : 0.2F));
        }
    }
    mosaic.metadata["BAYERPAT"] = "RGGB";
    const std::vector<std::uint8_t> flat = renderDetectionImage(mosaic, 0);
    mosaic.metadata.clear();
    const std::vector<std::uint8_t> raw = renderDetectionImage(mosaic, 0);
    const auto spread = [](const std::vector<std::uint8_t>& bytes) {
        std::uint8_t low = 255;
        std::uint8_t high = 0;
        // Interior pixels only: the border sees fewer neighbours.
        for (std::uint64_t y = 1; y < 63; ++y) {
            for (std::uint64_t x = 1; x < 63; ++x) {
                low = std::min(low, bytes[3 * (y * 64 + x)]);
                high = std::max(high, bytes[3 * (y * 64 + x)]);
            }
        }
        return high - low;
    };
    EXPECT_EQ(spread(flat), 0);
    EXPECT_GT(spread(raw), 50);

    // A constant frame has no spread to stretch: black, not undefined bytes.
    ImageBuffer constant;
    constant.width = 16;
    constant.height = 16;
    constant.channels = 1;
    constant.pixels.assign(256, 0.75F);
    for (const std::uint8_t byte : renderDetectionImage(constant, 0)) ASSERT_EQ(byte, 0);

    constant.pixels.pop_back();
    EXPECT_TRUE(renderDetectionImage(constant, 0).empty());
}

// Sky 0.1, noise 0.004 and 400 round stars of FWHM 3.5 px whose peaks lie 8 to
// 16 noise sigmas above the sky: well above the footprint threshold and around
// the stretch's white point (8 sigmas), where the detector's width is unbiased.
struct KnownField {
    static constexpr double kSky = 0.1;
    static constexpr double kNoise = 0.004;
    static constexpr double kFwhm = 3.5;
    std::vector<FieldStar> stars;
    ImageBuffer image;

    explicit KnownField(std::uint64_t count, std::uint64_t width = 1600, std::uint64_t height = 1200) {
        stars = scatterStars(count, width, height, 20.0, 30.0, kFwhm, 8.0 * kNoise, 16.0 * kNoise, 7);
        FloatFieldOptions options;
        options.width = width;
        options.height = height;
        options.sky = kSky;
        options.noiseSigma = kNoise;
        options.seed = 21;
        image = renderFloatField(options, stars);
    }
};

// A debayered or resampled frame: its noise smoothed by a [1 2 1] / 4 kernel
// in each direction, as interpolation between neighbours does, so that
// neighbouring pixels share it. Its clumps stand no further out of the sky
// than independent noise's would once their shared part is counted; the
// catalog must hold the stars, not hundreds of clumps beside them.
TEST(AnalyzeFrame, NoiseSharedByNeighboursDoesNotFillTheCatalog) {
    constexpr std::uint64_t kWidth = 1000;
    constexpr std::uint64_t kHeight = 800;
    constexpr double kSky = 0.1;
    constexpr double kNoise = 0.01;
    const std::vector<FieldStar> stars = scatterStars(40, kWidth, kHeight, 20.0, 40.0, 4.0, 0.1, 0.5, 3);
    FloatFieldOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.sky = kSky;
    ImageBuffer image = renderFloatField(options, stars);
    FloatFieldOptions noiseOnly = options;
    noiseOnly.sky = 0.0;
    noiseOnly.noiseSigma = kNoise;
    const ImageBuffer noise = renderFloatField(noiseOnly, {});
    const auto at = [&](std::int64_t x, std::int64_t y) {
        x = std::clamp<std::int64_t>(x, 0, kWidth - 1);
        y = std::clamp<std::int64_t>(y, 0, kHeight - 1);
        return static_cast<double>(noise.pixels[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)]);
    };
    for (std::int64_t y = 0; y < static_cast<std::int64_t>(kHeight); ++y) {
        for (std::int64_t x = 0; x < static_cast<std::int64_t>(kWidth); ++x) {
            double sum = 0.0;
            for (std::int64_t v = -1; v <= 1; ++v) {
                for (std::int64_t u = -1; u <= 1; ++u)
                    sum += (2.0 - std::fabs(static_cast<double>(u))) * (2.0 - std::fabs(static_cast<double>(v))) *
                           at(x + u, y + v);
            }
            image.pixels[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)] += static_cast<float>(sum / 16.0);
        }
    }
    const AnalysisCatalog catalog = analyzeFrame(image, Settings{}, 0);
    std::size_t onStars = 0;
    for (const StarRecord& entry : catalog.stars) {
        for (const FieldStar& star : stars) {
            if (std::hypot(entry.x - star.x, entry.y - star.y) < 1.5) {
                ++onStars;
                break;
            }
        }
    }
    EXPECT_GE(onStars, 38U);
    EXPECT_LE(catalog.stars.size(), 60U);
}

TEST(AnalyzeFrame, MeasuresSkyNoiseAndFwhmOfAKnownField) {
    const KnownField field(400);
    Settings settings;
    settings.maxAnalysisStars = 300;  // the confident stars; noise peaks rank below them
    const AnalysisCatalog catalog = analyzeFrame(field.image, settings, 0);
    ASSERT_EQ(catalog.stars.size(), 300U);
    std::uint64_t onTrueStars = 0;
    for (const StarRecord& star : catalog.stars) {
        for (const FieldStar& truth : field.stars) {
            if (std::hypot(star.x - truth.x, star.y - truth.y) < 0.5) {
                ++onTrueStars;
                break;
            }
        }
    }
    EXPECT_GE(onTrueStars, 295U);
    EXPECT_NEAR(catalog.background, KnownField::kSky, 0.05 * KnownField::kNoise);
    EXPECT_NEAR(catalog.noise, KnownField::kNoise, 0.05 * KnownField::kNoise);
    EXPECT_NEAR(catalog.fwhm, KnownField::kFwhm, 0.05 * KnownField::kFwhm);
    EXPECT_GT(catalog.snr, 8.0);  // the peaks' range in noise sigmas
    EXPECT_LT(catalog.snr, 16.0);
    EXPECT_LT(catalog.eccentricity, 0.3);
    EXPECT_GT(catalog.flux, 0.0);
    EXPECT_GT(catalog.elapsedMs, 0.0);

    Registration registration;
    copyAnalysisMeasures(registration, catalog);
    EXPECT_EQ(registration.fwhm, catalog.fwhm);
    EXPECT_EQ(registration.eccentricity, catalog.eccentricity);
    EXPECT_EQ(registration.snr, catalog.snr);
    EXPECT_EQ(registration.background, catalog.background);
    EXPECT_EQ(registration.noise, catalog.noise);
}

// Registration fits its transform to the catalog's positions, so a star's
// position must be its true centre to within its noise, whatever its sub-pixel
// phase. For a Gaussian star of peak A over per-pixel noise n the best
// attainable error is about 0.8 n / A px per axis; five times that holds here.
TEST(AnalyzeFrame, PositionsAreTheStarsCentresAtAnySubPixelPhase) {
    struct Case {
        double fx;
        double fy;
        double snr;  // peak over the per-pixel noise
    };
    const Case cases[] = {
        {0.00, 0.00, 50},   {0.25, 0.50, 50},   {0.50, 0.13, 50},   {0.88, 0.71, 50},
        {0.00, 0.50, 300},  {0.13, 0.37, 300},  {0.25, 0.25, 300},  {0.37, 0.88, 300},
        {0.50, 0.50, 300},  {0.63, 0.00, 300},  {0.71, 0.29, 300},  {0.88, 0.63, 300},
        {0.00, 0.25, 1000}, {0.13, 0.88, 1000}, {0.29, 0.50, 1000}, {0.37, 0.00, 1000},
        {0.50, 0.71, 1000}, {0.63, 0.37, 1000}, {0.75, 0.13, 1000}, {0.88, 0.88, 1000},
    };
    constexpr double kNoise = 0.0005;
    constexpr double kSpacing = 50.0;
    std::vector<FieldStar> stars;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const double x = kSpacing * static_cast<double>(1 + k % 5) + cases[k].fx;
        const double y = kSpacing * static_cast<double>(1 + k / 5) + cases[k].fy;
        stars.push_back({x, y, 3.2, cases[k].snr * kNoise});
    }
    FloatFieldOptions options;
    options.width = 300;
    options.height = 250;
    options.sky = 0.05;
    options.noiseSigma = kNoise;
    options.seed = 5;
    const AnalysisCatalog catalog = analyzeFrame(renderFloatField(options, stars), Settings{}, 0);

    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto found = std::find_if(catalog.stars.begin(), catalog.stars.end(), [&](const StarRecord& s) {
            return std::hypot(s.x - stars[k].x, s.y - stars[k].y) < 1.5;
        });
        ASSERT_NE(found, catalog.stars.end()) << k;
        const double tolerance = 5.0 * 0.8 / cases[k].snr;
        EXPECT_NEAR(found->x, stars[k].x, tolerance) << "phase " << cases[k].fx << ", " << cases[k].fy << " snr "
                                                     << cases[k].snr;
        EXPECT_NEAR(found->y, stars[k].y, tolerance) << "phase " << cases[k].fx << ", " << cases[k].fy << " snr "
                                                     << cases[k].snr;
    }
}

// The catalog's rank keys of each star, as analyzeFrame forms them.
std::vector<double> rankOf(const ImageBuffer& image, const std::vector<StarRecord>& stars) {
    const auto map = measureBackgroundMap(image, measureFrameBackground(image, 0), 0);
    std::vector<double> snr = localSignalToNoise(image, stars, map, 0);
    for (double& v : snr) v = std::min(v, kCatalogClearSnr);
    return snr;
}

TEST(AnalyzeFrame, CapKeepsTheBestRankedStarsInAFixedOrder) {
    const KnownField field(1700, 2000, 1500);
    Settings settings;
    settings.keepAllStars = true;
    const AnalysisCatalog all = analyzeFrame(field.image, settings, 0);
    ASSERT_GT(all.stars.size(), 1500U);
    const std::vector<double> rank = rankOf(field.image, all.stars);
    for (std::size_t i = 1; i < all.stars.size(); ++i) {
        const StarRecord& before = all.stars[i - 1];
        const StarRecord& after = all.stars[i];
        ASSERT_GE(rank[i - 1], rank[i]) << i;
        if (rank[i - 1] != rank[i]) continue;
        ASSERT_GE(before.confidence, after.confidence) << i;
        if (before.confidence == after.confidence) {
            ASSERT_GE(before.flux, after.flux) << i;
            if (before.flux == after.flux) {
                ASSERT_LT(before.id, after.id) << i;
            }
        }
    }
    // Its stars stand 8 to 16 sigmas out of the sky: every one is clear of
    // the noise, so the detector's confidence orders them as before.
    std::size_t clear = 0;
    while (clear < rank.size() && rank[clear] == kCatalogClearSnr) ++clear;
    EXPECT_GE(clear, 1500U);

    // A cap that falls inside a run of equal confidences, where the measured
    // flux decides who stays, as well as the stack job's.
    std::size_t insideTie = 1;
    while (insideTie < all.stars.size() && all.stars[insideTie - 1].confidence != all.stars[insideTie].confidence)
        ++insideTie;
    ASSERT_LT(insideTie, all.stars.size());
    settings.keepAllStars = false;
    AnalysisCatalog capped;
    for (const std::size_t cap : {insideTie, std::size_t{1000}}) {
        settings.maxAnalysisStars = cap;
        capped = analyzeFrame(field.image, settings, 1);
        ASSERT_EQ(capped.stars.size(), cap);
        for (std::size_t i = 0; i < capped.stars.size(); ++i) {
            ASSERT_EQ(capped.stars[i].id, all.stars[i].id) << cap << " " << i;
            ASSERT_EQ(capped.stars[i].x, all.stars[i].x) << cap << " " << i;
            ASSERT_EQ(capped.stars[i].flux, all.stars[i].flux) << cap << " " << i;
            ASSERT_EQ(capped.stars[i].snr, all.stars[i].snr) << cap << " " << i;
        }
        // The measures describe the kept stars only, while sky and noise are the frame's.
        EXPECT_EQ(capped.background, all.background);
        EXPECT_EQ(capped.noise, all.noise);
    }

    // Working memory kept from another frame changes nothing.
    velmora::stacking::AnalysisWorkspace workspace;
    EXPECT_FALSE(analyzeFrame(KnownField(400).image, settings, 1, workspace).stars.empty());
    const AnalysisCatalog reused = analyzeFrame(field.image, settings, 1, workspace);
    ASSERT_EQ(reused.stars.size(), capped.stars.size());
    for (std::size_t i = 0; i < reused.stars.size(); ++i) {
        ASSERT_EQ(reused.stars[i].id, capped.stars[i].id) << i;
        ASSERT_EQ(reused.stars[i].x, capped.stars[i].x) << i;
        ASSERT_EQ(reused.stars[i].flux, capped.stars[i].flux) << i;
    }
    EXPECT_EQ(reused.noise, capped.noise);
}

// Every field of every star, bit for bit.
void expectSameCatalog(const AnalysisCatalog& a, const AnalysisCatalog& b, const char* label) {
    ASSERT_EQ(a.stars.size(), b.stars.size()) << label;
    for (std::size_t i = 0; i < a.stars.size(); ++i) {
        const StarRecord& s = a.stars[i];
        const StarRecord& t = b.stars[i];
        ASSERT_TRUE(s.id == t.id && s.x == t.x && s.y == t.y && s.majorAxis == t.majorAxis &&
                    s.minorAxis == t.minorAxis && s.angle == t.angle && s.ellipticity == t.ellipticity &&
                    s.peak == t.peak && s.flux == t.flux && s.background == t.background && s.snr == t.snr &&
                    s.confidence == t.confidence && s.sizeClass == t.sizeClass)
            << label << " star " << i;
    }
    EXPECT_TRUE(a.fwhm == b.fwhm && a.eccentricity == b.eccentricity && a.snr == b.snr &&
                a.background == b.background && a.noise == b.noise && a.flux == b.flux)
        << label;
}

// A noisy sky gives the detector a great many noise peaks, so every pass is
// split over threads (peaks sorted and judged in bands, samples gathered in
// slices, footprints flooded in bands): the catalog must not depend on how.
// A raw mosaic goes through the CFA luminance instead.
TEST(AnalyzeFrame, SameCatalogWhateverTheThreadCount) {
    struct Case {
        const char* label;
        std::uint64_t width;
        std::uint64_t height;
        bool mosaic;
    };
    for (const Case& c : {Case{"noisy sky", 1600, 1400, false}, Case{"mosaic", 640, 480, true}}) {
        FloatFieldOptions options;
        options.width = c.width;
        options.height = c.height;
        options.sky = 0.02;
        options.noiseSigma = 0.0006;
        options.seed = 5;
        ImageBuffer image =
            renderFloatField(options, scatterStars(60, c.width, c.height, 10.0, 12.0, 3.2, 0.0005, 0.5, 9));
        for (std::uint64_t y = 0; y < c.height; ++y)  // a 20% gradient across the frame
            for (std::uint64_t x = 0; x < c.width; ++x)
                image.pixels[y * c.width + x] += static_cast<float>(0.004 * static_cast<double>(x) /
                                                                    static_cast<double>(c.width));
        if (c.mosaic) image.metadata["BAYERPAT"] = "RGGB";
        Settings settings;
        settings.keepAllStars = true;
        const AnalysisCatalog one = analyzeFrame(image, settings, 1);
        ASSERT_GT(one.stars.size(), 60U) << c.label;
        expectSameCatalog(one, analyzeFrame(image, settings, 3), c.label);
        velmora::stacking::AnalysisWorkspace workspace;
        expectSameCatalog(one, analyzeFrame(image, settings, 0, workspace), c.label);
    }
}

// Lights side by side: each catalog is the one analyzeFrame gives alone, and
// they reach the caller in order, on its own thread, whatever the lanes and
// threads (more lanes than Lights included).
TEST(AnalyzeFrames, SideBySideHandsEachLightsOwnCatalogOverInOrder) {
    std::vector<ImageBuffer> frames;
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        FloatFieldOptions options;
        options.width = 480;
        options.height = 360;
        options.sky = 0.02;
        options.noiseSigma = 0.0006;
        options.seed = seed;
        frames.push_back(
            renderFloatField(options, scatterStars(20 + 10 * seed, 480, 360, 8.0, 8.0, 2.6, 0.002, 0.4, seed)));
    }
    std::vector<const ImageBuffer*> images;
    for (const ImageBuffer& frame : frames) images.push_back(&frame);
    Settings settings;
    std::vector<AnalysisCatalog> alone;
    for (const ImageBuffer& frame : frames) alone.push_back(analyzeFrame(frame, settings, 1));
    struct Case {
        std::uint64_t lanes;
        std::uint64_t threads;
    };
    for (const Case c : {Case{1, 0}, Case{2, 0}, Case{3, 3}, Case{4, 1}, Case{8, 0}}) {
        std::vector<std::size_t> order;
        std::vector<AnalysisCatalog> catalogs;
        bool onCaller = true;
        const std::thread::id caller = std::this_thread::get_id();
        velmora::stacking::AnalysisWorkspace workspace;
        velmora::stacking::analyzeFrames(images, settings, c.threads, c.lanes, workspace,
                                         [&](std::size_t i, AnalysisCatalog&& catalog) {
                                             onCaller = onCaller && std::this_thread::get_id() == caller;
                                             order.push_back(i);
                                             catalogs.push_back(std::move(catalog));
                                         });
        ASSERT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4})) << c.lanes;
        EXPECT_TRUE(onCaller) << c.lanes;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_FALSE(alone[i].stars.empty());
            expectSameCatalog(alone[i], catalogs[i], "side by side");
        }
    }
}

// A caller that stops the run (a cancel) from its hand-over gets its
// exception back once every lane is joined, and no later Light after it.
TEST(AnalyzeFrames, AnExceptionFromTheHandOverEndsTheAnalysis) {
    FloatFieldOptions options;
    options.width = 320;
    options.height = 240;
    options.noiseSigma = 0.001;
    const ImageBuffer frame = renderFloatField(options, scatterStars(20, 320, 240, 8.0, 8.0, 2.6, 0.01, 0.4, 3));
    const std::vector<const ImageBuffer*> images(12, &frame);
    for (const std::uint64_t lanes : {std::uint64_t{1}, std::uint64_t{4}}) {
        std::vector<std::size_t> handed;
        velmora::stacking::AnalysisWorkspace workspace;
        EXPECT_THROW(velmora::stacking::analyzeFrames(images, Settings{}, 0, lanes, workspace,
                                                     [&](std::size_t i, AnalysisCatalog&&) {
                                                         handed.push_back(i);
                                                         if (i == 2) throw std::runtime_error("stop");
                                                     }),
                     std::runtime_error)
            << lanes;
        EXPECT_EQ(handed, (std::vector<std::size_t>{0, 1, 2})) << lanes;
    }
}

// One thread per 4 MP of the largest Light, within the threads, the Lights
// and the working memories the budget holds.
TEST(AnalyzeFrames, LightsAtOnceFollowTheFrameSize) {
    struct Case {
        std::uint64_t pixels, lights, threads, memoryJobs, expected;
    };
    constexpr std::uint64_t kMp = std::uint64_t{1} << 20;
    for (const Case c : {Case{2 * kMp, 8, 8, 64, 8}, Case{2 * kMp, 3, 8, 64, 3}, Case{2 * kMp, 8, 8, 6, 6},
                         Case{2 * kMp, 20, 8, 64, 8}, Case{6 * kMp, 20, 8, 64, 4}, Case{24 * kMp, 8, 8, 2, 1},
                         Case{24 * kMp, 8, 32, 64, 5}, Case{2 * kMp, 8, 1, 64, 1}, Case{0, 8, 8, 0, 1}}) {
        EXPECT_EQ(velmora::stacking::analysisLightsAtOnce(c.pixels, c.lights, c.threads, c.memoryJobs), c.expected)
            << c.pixels << " px, " << c.lights << " Lights, " << c.threads << " threads";
    }
}

// The Lights of whole rounds take an equal share of the threads; those of a
// last, partial round take the threads the idle lanes leave, so that no
// thread idles for a whole Light's time (20 Lights on 8 lanes: the last 4 on
// 2 threads each), and never more threads in all than there are.
TEST(AnalyzeFrames, ALastPartialRoundTakesTheIdleLanesThreads) {
    struct Case {
        std::size_t lights;
        std::uint64_t lanes, threads;
        std::vector<std::uint64_t> expected;  // per Light
    };
    const Case cases[] = {
        {20, 8, 8, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2}},
        {8, 6, 8, {1, 1, 1, 1, 1, 1, 4, 4}},
        {8, 8, 8, {1, 1, 1, 1, 1, 1, 1, 1}},
        {10, 4, 8, {2, 2, 2, 2, 2, 2, 2, 2, 4, 4}},
        {11, 8, 8, {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2}},
        {13, 8, 8, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},  // 5 left: one thread each
        {3, 2, 3, {1, 1, 3}},
        {5, 8, 8, {1, 1, 1, 1, 1}},  // more lanes than Lights
    };
    for (const Case& c : cases) {
        std::vector<std::uint64_t> threads;
        for (std::size_t i = 0; i < c.lights; ++i) {
            threads.push_back(velmora::stacking::analysisThreadsForLight(i, c.lights, c.lanes, c.threads));
        }
        EXPECT_EQ(threads, c.expected) << c.lights << " Lights on " << c.lanes << " lanes";
    }
}

// 16-bit data far below full scale still clips to a flat 255 plateau in the
// detection image, where the detector can find two maxima; each such star must
// come out as one entry on its true centre. Stars whose plateaus are apart stay
// apart however close their halos, and faint close pairs are left alone.
TEST(AnalyzeFrame, OneEntryPerStarOnASaturatedPlateau) {
    constexpr double kAdu = 1.0 / 65535.0;
    FloatFieldOptions options;
    options.width = 400;
    options.height = 470;
    options.sky = 1200.0 * kAdu;
    options.noiseSigma = 38.0 * kAdu;
    options.seed = 3;
    std::vector<FieldStar> stars = scatterStars(36, 400, 400, 20.0, 25.0, 3.0, 500.0 * kAdu, 40000.0 * kAdu, 7);
    const std::size_t scattered = stars.size();
    const FieldStar brightPair[] = {{100.0, 430.3, 3.0, 20000.0 * kAdu}, {109.4, 430.6, 3.0, 16000.0 * kAdu}};
    const FieldStar faintPair[] = {{300.2, 430.0, 3.0, 220.0 * kAdu}, {305.0, 430.4, 3.0, 220.0 * kAdu}};
    stars.insert(stars.end(), std::begin(brightPair), std::end(brightPair));
    stars.insert(stars.end(), std::begin(faintPair), std::end(faintPair));
    const ImageBuffer image = renderFloatField(options, stars);

    Settings settings;
    settings.keepAllStars = true;
    const AnalysisCatalog catalog = analyzeFrame(image, settings, 0);
    const auto entriesNear = [&](const FieldStar& truth, double radius) {
        std::vector<const StarRecord*> near;
        for (const StarRecord& star : catalog.stars)
            if (std::hypot(star.x - truth.x, star.y - truth.y) < radius) near.push_back(&star);
        return near;
    };
    std::size_t bright = 0;
    for (std::size_t i = 0; i < scattered; ++i) {
        if (stars[i].peak < 1500.0 * kAdu) continue;
        ++bright;
        const auto near = entriesNear(stars[i], 5.0);
        ASSERT_EQ(near.size(), 1U) << "star " << i << " at " << stars[i].x << ", " << stars[i].y;
        EXPECT_LT(std::hypot(near[0]->x - stars[i].x, near[0]->y - stars[i].y), 0.3) << "star " << i;
        EXPECT_EQ(near[0]->sizeClass, 3U) << "star " << i;
    }
    EXPECT_GT(bright, 20U);
    for (const FieldStar& truth : brightPair) {
        const auto near = entriesNear(truth, 2.0);
        ASSERT_EQ(near.size(), 1U) << truth.x;
        EXPECT_LT(std::hypot(near[0]->x - truth.x, near[0]->y - truth.y), 0.3) << truth.x;
    }
    for (const FieldStar& truth : faintPair) {
        const auto near = entriesNear(truth, 1.5);
        ASSERT_EQ(near.size(), 1U) << truth.x;
        EXPECT_NE(near[0]->sizeClass, 3U) << truth.x;
    }
    std::vector<std::uint64_t> ids;
    for (const StarRecord& star : catalog.stars) ids.push_back(star.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// A star cut by the border is measured on its visible part, a pixel or two
// inward of its centre, and would be matched to the whole star in another
// frame: it stays out of the catalog, even when it outshines the whole stars
// under the cap. A whole star a few pixels from the border stays, on its centre.
TEST(AnalyzeFrame, LeavesOutStarsCutByTheBorder) {
    constexpr std::uint64_t kWidth = 240;
    constexpr std::uint64_t kHeight = 180;
    constexpr double kLast = 239.0;
    constexpr double kBottom = 179.0;
    FloatFieldOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.sky = 0.1;
    options.noiseSigma = 0.002;
    options.seed = 11;
    std::vector<FieldStar> whole = scatterStars(10, kWidth, kHeight, 40.0, 25.0, 3.0, 0.05, 0.1, 4);
    const FieldStar nearBorder[] = {
        {7.0, 130.0, 3.0, 0.06}, {kLast - 7.0, 60.0, 3.0, 0.06}, {60.0, 7.0, 3.0, 0.06}, {180.0, kBottom - 7.0, 3.0, 0.06}};
    whole.insert(whole.end(), std::begin(nearBorder), std::end(nearBorder));
    // Bright enough that even the visible part holds more flux than any whole star.
    const std::vector<FieldStar> cut = {{0.6, 60.0, 3.0, 0.4},
                                        {kLast - 0.6, 120.0, 3.0, 0.4},
                                        {120.0, 0.6, 3.0, 0.4},
                                        {90.0, kBottom - 0.6, 3.0, 0.4},
                                        {kLast - 0.6, kBottom - 0.6, 3.0, 0.4}};
    std::vector<FieldStar> all = whole;
    all.insert(all.end(), cut.begin(), cut.end());
    const ImageBuffer image = renderFloatField(options, all);

    Settings settings;
    settings.keepAllStars = true;
    const AnalysisCatalog everything = analyzeFrame(image, settings, 0);
    for (const FieldStar& truth : cut) {
        for (const StarRecord& star : everything.stars)
            EXPECT_GT(std::hypot(star.x - truth.x, star.y - truth.y), 4.0) << truth.x << ", " << truth.y;
    }

    settings.keepAllStars = false;
    settings.maxAnalysisStars = whole.size();
    const AnalysisCatalog capped = analyzeFrame(image, settings, 0);
    ASSERT_EQ(capped.stars.size(), whole.size());
    for (const FieldStar& truth : whole) {
        const auto near = std::count_if(capped.stars.begin(), capped.stars.end(), [&](const StarRecord& star) {
            return std::hypot(star.x - truth.x, star.y - truth.y) < 0.25;
        });
        EXPECT_EQ(near, 1) << truth.x << ", " << truth.y;
    }
}

// The noisy Light in small: 16-bit sky of 1200 ADU rising 20% left
// to right, noise of 38 ADU, 150 stars over four decades of peak, hot pixels.
// The detector admits many noise peaks, most on the dark side; the capped
// catalog ranks every star that stands out of the noise ahead of them and
// keeps few of them.
TEST(AnalyzeFrame, NoisePeaksOfAGradientsDarkSideRankBelowTheStars) {
    constexpr double kAdu = 1.0 / 65535.0;
    constexpr std::uint64_t kW = 1600;
    constexpr std::uint64_t kH = 1200;
    const std::vector<FieldStar> stars = scatterStars(150, kW, kH, 10.0, 12.0, 3.2, 20.0 * kAdu, 40000.0 * kAdu, 21);
    FloatFieldOptions options;
    options.width = kW;
    options.height = kH;
    options.sky = 0.0;
    options.noiseSigma = 38.0 * kAdu;
    options.seed = 22;
    ImageBuffer image = renderFloatField(options, stars);
    for (std::uint64_t y = 0; y < kH; ++y) {
        for (std::uint64_t x = 0; x < kW; ++x) {
            const double sky = 1200.0 * (0.9 + 0.2 * static_cast<double>(x) / static_cast<double>(kW - 1));
            float& v = image.pixels[y * kW + x];
            v = static_cast<float>(std::clamp(std::round(static_cast<double>(v) / kAdu + sky), 0.0, 65535.0) * kAdu);
        }
    }
    velmora::fixtures::Random random(23);
    for (int k = 0; k < 20; ++k) {
        image.pixels[random.below(kW * kH)] = static_cast<float>((20000.0 + 45535.0 * random.uniform()) * kAdu);
    }
    const auto isTrue = [&](const StarRecord& s) {
        return std::any_of(stars.begin(), stars.end(),
                           [&](const FieldStar& t) { return std::hypot(s.x - t.x, s.y - t.y) <= 1.5; });
    };

    Settings settings;
    settings.keepAllStars = true;
    const AnalysisCatalog all = analyzeFrame(image, settings, 0);
    const std::vector<double> rank = rankOf(image, all.stars);
    std::size_t falseAdmitted = 0;
    std::size_t standingOut = 0;  // true stars at or above the catalog's floor
    for (std::size_t i = 0; i < all.stars.size(); ++i) {
        if (!isTrue(all.stars[i])) {
            ++falseAdmitted;
        } else if (rank[i] >= kCatalogMinimumSnr) {
            ++standingOut;
        }
    }
    ASSERT_GT(falseAdmitted, 50U);  // the frame is as noisy as meant: noise peaks do enter the analysis
    ASSERT_GT(standingOut, 60U);

    settings.keepAllStars = false;
    settings.maxAnalysisStars = 1000;
    const AnalysisCatalog catalog = analyzeFrame(image, settings, 0);
    std::size_t trueKept = 0;
    for (const StarRecord& s : catalog.stars) trueKept += isTrue(s) ? 1 : 0;
    // Every star that stands out of its local noise stays, and little else does.
    EXPECT_EQ(trueKept, standingOut);
    EXPECT_GE(static_cast<double>(trueKept), 0.9 * static_cast<double>(catalog.stars.size()));
}

TEST(AnalyzeFrame, StarlessAndInvalidFrames) {
    FloatFieldOptions options;
    options.width = 400;
    options.height = 300;
    options.sky = 0.2;
    const ImageBuffer flat = renderFloatField(options, {});
    const AnalysisCatalog starless = analyzeFrame(flat, Settings{}, 0);
    EXPECT_TRUE(starless.stars.empty());
    EXPECT_EQ(starless.fwhm, 0.0);
    EXPECT_EQ(starless.eccentricity, 0.0);
    EXPECT_EQ(starless.snr, 0.0);
    EXPECT_EQ(starless.flux, 0.0);
    EXPECT_FLOAT_EQ(static_cast<float>(starless.background), 0.2F);
    EXPECT_EQ(starless.noise, 1e-12);

    ImageBuffer broken = flat;
    broken.channels = 3;
    const AnalysisCatalog invalid = analyzeFrame(broken, Settings{}, 0);
    EXPECT_TRUE(invalid.stars.empty());
    EXPECT_EQ(invalid.background, 0.0);
    EXPECT_EQ(invalid.noise, 0.0);
    EXPECT_EQ(invalid.elapsedMs, 0.0);
}

}  // namespace

namespace {

// The run's cancel reaches into a Light's detection: a yes stops it there
// (no catalog is handed on) with the run's cancellation; a cancel that stays
// no is asked and changes no catalog.
TEST(AnalyzeFrames, ACancelStopsTheDetectionAndOneThatStaysNoChangesNothing) {
    const KnownField first(300);
    const KnownField second(250, 1400, 1000);
    const std::vector<const ImageBuffer*> images = {&first.image, &second.image};
    const Settings settings;
    std::atomic<int> asked{0};
    const velmora::stacking::CancelPredicate no = [&asked] {
        ++asked;
        return false;
    };
    // One Light after another, and side by side.
    for (const std::uint64_t lanes : {1u, 2u}) {
        std::vector<AnalysisCatalog> catalogs;
        velmora::stacking::AnalysisWorkspace workspace;
        velmora::stacking::analyzeFrames(
            images, settings, 0, lanes, workspace,
            [&](std::size_t, AnalysisCatalog&& c) { catalogs.push_back(std::move(c)); }, no);
        EXPECT_GE(asked.load(), 2) << lanes;
        ASSERT_EQ(catalogs.size(), 2u) << lanes;
        for (std::size_t i = 0; i < 2; ++i) {
            const AnalysisCatalog alone = analyzeFrame(*images[i], settings, 0);
            ASSERT_EQ(catalogs[i].stars.size(), alone.stars.size()) << lanes << " " << i;
            for (std::size_t s = 0; s < alone.stars.size(); ++s)
                ASSERT_EQ(catalogs[i].stars[s].x, alone.stars[s].x) << lanes << " " << i;
        }

        catalogs.clear();
        const velmora::stacking::CancelPredicate yes = [] { return true; };
        EXPECT_THROW(velmora::stacking::analyzeFrames(
                         images, settings, 0, lanes, workspace,
                         [&](std::size_t, AnalysisCatalog&& c) { catalogs.push_back(std::move(c)); }, yes),
                     velmora::stacking::CancellationRequested)
            << lanes;
        EXPECT_TRUE(catalogs.empty()) << lanes;
        asked = 0;
    }
}

}  // namespace
