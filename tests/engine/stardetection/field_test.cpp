// The detector on synthetic star fields with known truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fixtures/star_field.h"
#include "runtime/parallel.h"
#include "stardetection/detector.h"

namespace {

using velmora::fixtures::FieldOptions;
using velmora::fixtures::ScatterOptions;
using velmora::fixtures::StarField;
using velmora::fixtures::StarProfile;
using velmora::fixtures::TrueStar;
using velmora::runtime::CancellationToken;
using velmora::runtime::OperationCancelled;
using velmora::stardetection::DetectionResult;
using velmora::stardetection::DetectStars;
using velmora::stardetection::Settings;
using velmora::stardetection::StarRecord;

constexpr double kNoise = 3.0 / 255.0;  // well above the 8-bit step, so quantisation is minor

struct Bytes {
    std::int32_t width;
    std::int32_t height;
    std::vector<std::uint8_t> rgb;
};

Bytes toBytes(const StarField& field) {
    return {static_cast<std::int32_t>(field.image.width), static_cast<std::int32_t>(field.image.height),
            velmora::fixtures::toRgb8(field.image)};
}

DetectionResult detect(const Bytes& b, const Settings& s = Settings{}, const CancellationToken& token = {}) {
    DetectionResult r;
    DetectStars(r, b.rgb.data(), b.width, b.height, s, token);
    return r;
}

double peakSnr(const TrueStar& star) { return velmora::fixtures::peakAmplitude(star) / kNoise; }

// The nearest detection within `within` px, or null.
const StarRecord* nearest(const DetectionResult& r, double x, double y, double within) {
    const StarRecord* best = nullptr;
    double bestDistance = within;
    for (const StarRecord& s : r.stars) {
        const double d = std::hypot(s.x - x, s.y - y);
        if (d <= bestDistance) {
            bestDistance = d;
            best = &s;
        }
    }
    return best;
}

bool sameRuns(const StarRecord& a, const StarRecord& b) {
    if (a.runs.size() != b.runs.size() || a.edges.size() != b.edges.size()) return false;
    for (std::size_t i = 0; i < a.runs.size(); ++i)
        if (a.runs[i].y != b.runs[i].y || a.runs[i].x0 != b.runs[i].x0 || a.runs[i].x1 != b.runs[i].x1) return false;
    for (std::size_t i = 0; i < a.edges.size(); ++i)
        if (a.edges[i].x != b.edges[i].x || a.edges[i].y != b.edges[i].y) return false;
    return true;
}

// Every field of every star and candidate, bit for bit.
void expectSameDetection(const DetectionResult& a, const DetectionResult& c) {
    ASSERT_EQ(a.stars.size(), c.stars.size());
    for (std::size_t i = 0; i < a.stars.size(); ++i) {
        const StarRecord& s = a.stars[i];
        const StarRecord& t = c.stars[i];
        EXPECT_TRUE(s.id == t.id && s.x == t.x && s.y == t.y && s.majorAxis == t.majorAxis &&
                    s.minorAxis == t.minorAxis && s.angle == t.angle && s.ellipticity == t.ellipticity &&
                    s.radiusMajor == t.radiusMajor && s.radiusMinor == t.radiusMinor &&
                    s.footprintAngle == t.footprintAngle && s.edgeSoftness == t.edgeSoftness && s.peak == t.peak &&
                    s.flux == t.flux && s.snr == t.snr && s.background == t.background &&
                    s.confidence == t.confidence && s.sizeClass == t.sizeClass && s.clusterId == t.clusterId &&
                    sameRuns(s, t))
            << "star " << i;
    }
    ASSERT_EQ(a.rejected.size(), c.rejected.size());
    for (std::size_t i = 0; i < a.rejected.size(); ++i)
        EXPECT_TRUE(a.rejected[i].x == c.rejected[i].x && a.rejected[i].y == c.rejected[i].y &&
                    a.rejected[i].reason == c.rejected[i].reason && a.rejected[i].strength == c.rejected[i].strength &&
                    a.rejected[i].size == c.rejected[i].size)
            << "candidate " << i;
    EXPECT_EQ(a.clusterCount, c.clusterCount);
    EXPECT_EQ(a.estimatedBackground, c.estimatedBackground);
    EXPECT_EQ(a.estimatedNoise, c.estimatedNoise);
}

// Faint to bright Gaussian and Moffat stars, a few saturated ones and hot
// pixels away from every star.
struct Scene {
    StarField field;
    std::vector<TrueStar> saturated;
    std::vector<std::pair<std::int32_t, std::int32_t>> hotPixels;
    Bytes bytes;
};

Scene makeScene() {
    Scene scene;
    FieldOptions options;
    options.width = 960;
    options.height = 720;
    options.background = 30.0 / 255.0;
    options.noiseSigma = kNoise;
    options.seed = 3;
    ScatterOptions scatter;
    scatter.count = 500;
    scatter.peakMin = 1.5 * kNoise;
    scatter.peakMax = 60.0 * kNoise;
    scatter.seed = 11;
    std::vector<TrueStar> stars = velmora::fixtures::scatterStars(options.width, options.height, scatter);
    // Bright stars replace some scattered ones, so they keep the separation.
    for (std::size_t i = 0; i < stars.size(); i += 50) {
        stars[i].fwhm = 4.0;
        stars[i].flux = velmora::fixtures::fluxForPeak(stars[i].profile, stars[i].fwhm, 2.0, stars[i].beta);
        scene.saturated.push_back(stars[i]);
    }
    scene.field.stars = stars;
    scene.field.image = velmora::fixtures::renderField(options, stars);
    scene.bytes = toBytes(scene.field);
    for (std::int32_t y = 20; y < scene.bytes.height - 20 && scene.hotPixels.size() < 12; y += 37) {
        for (std::int32_t x = 20; x < scene.bytes.width - 20 && scene.hotPixels.size() < 12; x += 53) {
            const bool clear = std::none_of(stars.begin(), stars.end(),
                                            [&](const TrueStar& s) { return std::hypot(s.x - x, s.y - y) < 20.0; });
            if (!clear) continue;
            std::uint8_t* p =
                scene.bytes.rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(scene.bytes.width) +
                                          static_cast<std::size_t>(x)) *
                                             3;
            p[0] = p[1] = p[2] = 255;
            scene.hotPixels.emplace_back(x, y);
        }
    }
    return scene;
}

const Scene& scene() {
    static const Scene s = makeScene();
    return s;
}

TEST(StarField, CentroidsRecallHotPixelsAndSaturation) {
    const Scene& sc = scene();
    ASSERT_EQ(sc.field.stars.size(), 500U);
    ASSERT_GE(sc.hotPixels.size(), 6U);
    const DetectionResult r = detect(sc.bytes);
    EXPECT_NEAR(r.estimatedBackground, 30.0 / 255.0, 0.5 / 255.0);
    EXPECT_NEAR(r.estimatedNoise, kNoise, 0.15 * kNoise);

    // Recall by signal-to-noise of the peak; matched within 1.5 px.
    const double edges[] = {0.0, 3.0, 5.0, 8.0, 1e9};
    int total[4] = {};
    int found[4] = {};
    double sumSq = 0.0, sumDx = 0.0, sumDy = 0.0, worst = 0.0;
    int bright = 0;
    for (const TrueStar& t : sc.field.stars) {
        const double snr = peakSnr(t);
        int bin = 0;
        while (snr >= edges[bin + 1]) ++bin;
        ++total[bin];
        const StarRecord* s = nearest(r, t.x, t.y, 1.5);
        if (s == nullptr) continue;
        ++found[bin];
        if (snr < 20.0 || snr > 255.0) continue;  // unsaturated stars of SNR 20 and above
        ++bright;
        const double dx = s->x - t.x, dy = s->y - t.y;
        sumDx += dx;
        sumDy += dy;
        sumSq += dx * dx + dy * dy;
        worst = std::max(worst, std::hypot(dx, dy));
    }
    double previous = 0.0;
    for (int b = 0; b < 4; ++b) {
        ASSERT_GE(total[b], 40) << "bin " << b;
        const double recall = static_cast<double>(found[b]) / total[b];
        EXPECT_GE(recall, previous) << "recall fell in SNR bin " << b;
        previous = recall;
        if (b == 0) {
            EXPECT_LT(recall, 0.6);  // below SNR 3 most stars drown in the noise
        }
    }
    EXPECT_EQ(found[3], total[3]) << "a star of SNR 8 or more was missed";

    // A weighted centroid at peak SNR 20 has a statistical floor near
    // 0.8*sqrt(2)/SNR = 0.06 px (radial), so the RMS stays under 0.1 px, with
    // no bias and no outlier beyond a quarter pixel.
    ASSERT_GE(bright, 60);
    EXPECT_LT(std::sqrt(sumSq / bright), 0.1);
    EXPECT_LT(std::abs(sumDx / bright), 0.02);
    EXPECT_LT(std::abs(sumDy / bright), 0.02);
    EXPECT_LT(worst, 0.25);

    // Pure noise: the peak threshold (about 3.7 sigma of the smoothed noise)
    // lets a few dozen noise maxima through on 0.7 megapixels; the admission
    // gates must turn most of them away.
    const auto spurious = std::count_if(r.stars.begin(), r.stars.end(), [&](const StarRecord& s) {
        return std::none_of(sc.field.stars.begin(), sc.field.stars.end(),
                            [&](const TrueStar& t) { return std::hypot(t.x - s.x, t.y - s.y) < 3.0; });
    });
    EXPECT_LE(spurious, 10);

    for (const auto& [x, y] : sc.hotPixels) EXPECT_EQ(nearest(r, x, y, 1.5), nullptr) << x << "," << y;
    ASSERT_GE(sc.saturated.size(), 8U);
    for (const TrueStar& t : sc.saturated) {
        const StarRecord* s = nearest(r, t.x, t.y, 1.5);
        ASSERT_NE(s, nullptr) << t.x << "," << t.y;
        EXPECT_EQ(s->sizeClass, 3U) << t.x << "," << t.y;
        EXPECT_EQ(s->peak, 1.0);
        // One star, not fragments of its clipped top.
        const auto pieces = std::count_if(r.stars.begin(), r.stars.end(), [&](const StarRecord& o) {
            return std::hypot(o.x - t.x, o.y - t.y) < 3.0 * t.fwhm;
        });
        EXPECT_EQ(pieces, 1) << t.x << "," << t.y;
    }
}

TEST(StarField, SameCatalogWithOneAndEightWorkers) {
    const Bytes& b = scene().bytes;
    Settings one;
    one.workerCap = 1;
    Settings eight;
    eight.workerCap = 8;
    const DetectionResult a = detect(b, one);
    const DetectionResult c = detect(b, eight);
    EXPECT_EQ(a.workerCount, 1U);
    EXPECT_EQ(c.workerCount, std::min<std::uint64_t>(8, velmora::runtime::hardwareThreads()));
    ASSERT_GT(a.stars.size(), 300U);
    expectSameDetection(a, c);
}

// A workspace kept across frames of different sizes and settings holds no
// trace of an earlier frame: every result equals that of a fresh workspace.
TEST(StarField, AKeptWorkspaceGivesTheResultsOfAFreshOne) {
    const Bytes& large = scene().bytes;
    FieldOptions options;
    options.width = 400;
    options.height = 300;
    options.background = 60.0 / 255.0;
    options.noiseSigma = kNoise;
    options.seed = 8;
    ScatterOptions scatter;
    scatter.count = 60;
    scatter.peakMin = 5.0 * kNoise;
    scatter.peakMax = 80.0 * kNoise;
    scatter.seed = 4;
    const Bytes small = toBytes(velmora::fixtures::makeStarField(options, scatter));
    Settings catalog;
    catalog.catalogOnly = true;
    Settings strict;
    strict.deblendCloseStars = false;
    strict.detectionSensitivity = 80;
    velmora::stardetection::DetectionWorkspace workspace;
    const std::pair<const Bytes*, Settings> runs[] = {
        {&large, Settings{}}, {&small, strict}, {&large, catalog}, {&small, Settings{}}, {&large, strict}};
    for (const auto& [bytes, settings] : runs) {
        DetectionResult kept;
        DetectStars(kept, bytes->rgb.data(), bytes->width, bytes->height, settings, {}, workspace);
        const DetectionResult fresh = detect(*bytes, settings);
        ASSERT_GT(fresh.stars.size(), 30U);
        expectSameDetection(fresh, kept);
    }
    EXPECT_GE(workspace.heldBytes(), large.rgb.size() * 4);  // three 4-byte planes of the largest frame
    workspace.release();
    EXPECT_EQ(workspace.heldBytes(), 0U);
}

// A grey image is read as its RGB image with the byte in all three channels:
// every field equal, saturated stars and hot pixels included, with a kept
// workspace shared between the two kinds of call.
TEST(StarField, GreyInputGivesTheResultOfItsRgbImage) {
    const Bytes& b = scene().bytes;
    std::vector<std::uint8_t> grey(b.rgb.size() / 3);
    for (std::size_t i = 0; i < grey.size(); ++i) {
        ASSERT_TRUE(b.rgb[3 * i] == b.rgb[3 * i + 1] && b.rgb[3 * i] == b.rgb[3 * i + 2]);
        grey[i] = b.rgb[3 * i];
    }
    Settings catalog;
    catalog.catalogOnly = true;
    velmora::stardetection::DetectionWorkspace workspace;
    for (const Settings& settings : {Settings{}, catalog}) {
        const DetectionResult rgb = detect(b, settings);
        ASSERT_GT(rgb.saturatedStars, 0U);
        DetectionResult fromGrey;
        velmora::stardetection::DetectGreyStars(fromGrey, grey.data(), b.width, b.height, settings, {}, workspace);
        expectSameDetection(rgb, fromGrey);
        EXPECT_EQ(fromGrey.saturatedStars, rgb.saturatedStars);
    }
    DetectionResult none;
    EXPECT_THROW(velmora::stardetection::DetectGreyStars(none, nullptr, b.width, b.height, Settings{}, {}, workspace),
                 std::invalid_argument);
}

// Bright stars straddling the row bands of every worker count up to four:
// their footprints are grown and measured across band boundaries and must
// come out as with a single worker.
TEST(StarField, FootprintsAcrossWorkerBandsMatchASingleWorker) {
    FieldOptions options;
    options.width = 480;
    options.height = 400;
    options.background = 30.0 / 255.0;
    options.noiseSigma = kNoise;
    options.seed = 21;
    std::vector<TrueStar> stars;
    double x = 30.0;
    for (const double row : {100.0, 133.3, 200.0, 266.7, 300.0, 99.5, 200.5}) {
        for (const StarProfile profile : {StarProfile::Gaussian, StarProfile::Moffat}) {
            TrueStar star;
            star.x = x;
            star.y = row;
            star.fwhm = profile == StarProfile::Gaussian ? 7.0 : 4.0;
            star.profile = profile;
            star.flux = velmora::fixtures::fluxForPeak(profile, star.fwhm, x < 240 ? 1.5 : 0.3, star.beta);
            stars.push_back(star);
            x += 30.0;
        }
    }
    StarField field;
    field.stars = stars;
    field.image = velmora::fixtures::renderField(options, stars);
    const Bytes b = toBytes(field);
    Settings single;
    single.workerCap = 1;
    const DetectionResult reference = detect(b, single);
    ASSERT_GE(reference.stars.size(), stars.size());
    for (const std::uint64_t cap : {2U, 3U, 4U}) {
        Settings s;
        s.workerCap = cap;
        const DetectionResult r = detect(b, s);
        ASSERT_EQ(r.stars.size(), reference.stars.size()) << cap;
        for (std::size_t i = 0; i < r.stars.size(); ++i) {
            const StarRecord& a = reference.stars[i];
            const StarRecord& c = r.stars[i];
            EXPECT_TRUE(a.x == c.x && a.y == c.y && a.flux == c.flux && a.majorAxis == c.majorAxis &&
                        a.sizeClass == c.sizeClass && a.clusterId == c.clusterId && sameRuns(a, c))
                << "cap " << cap << " star " << i << " at " << a.x << "," << a.y;
        }
        EXPECT_EQ(r.rejected.size(), reference.rejected.size()) << cap;
    }
}

// The footprint flood works in bands of rows and floods again whole what
// crosses between them. Stars placed at every offset across one such
// boundary (row 128) must be measured exactly like the same stars 192 rows
// lower, well inside a band: the same pixels, shifted, and the same flux.
TEST(StarField, StarsAcrossAFloodBandBoundaryAreMeasuredWhole) {
    FieldOptions options;
    options.width = 480;
    options.height = 512;
    options.background = 30.0 / 255.0;
    options.noiseSigma = 0.0;  // shifted copies must give the same bytes
    constexpr double kShift = 192.0;
    std::vector<TrueStar> stars;
    for (int i = 0; i < 11; ++i) {
        for (const double shift : {0.0, kShift}) {
            TrueStar star;
            star.x = 30.25 + 40.0 * i;  // binary fractions, so a shift keeps every pixel's value
            star.y = 123.25 + 1.0 * i + shift;
            star.fwhm = 5.0;
            star.flux = velmora::fixtures::fluxForPeak(StarProfile::Gaussian, star.fwhm, 0.6, star.beta);
            stars.push_back(star);
        }
    }
    StarField field;
    field.stars = stars;
    field.image = velmora::fixtures::renderField(options, stars);
    const DetectionResult r = detect(toBytes(field));
    ASSERT_EQ(r.stars.size(), stars.size());
    for (int i = 0; i < 11; ++i) {
        const StarRecord* across = nearest(r, 30.25 + 40.0 * i, 123.25 + 1.0 * i, 1.0);
        const StarRecord* inside = nearest(r, 30.25 + 40.0 * i, 123.25 + 1.0 * i + kShift, 1.0);
        ASSERT_TRUE(across != nullptr && inside != nullptr) << i;
        EXPECT_LT(across->runs.front().y, 128) << i;
        EXPECT_GE(across->runs.back().y, 128) << i;
        ASSERT_EQ(across->runs.size(), inside->runs.size()) << i;
        for (std::size_t k = 0; k < across->runs.size(); ++k) {
            const auto& a = across->runs[k];
            const auto& b = inside->runs[k];
            EXPECT_TRUE(a.y + static_cast<std::int32_t>(kShift) == b.y && a.x0 == b.x0 && a.x1 == b.x1)
                << i << " run " << k;
        }
        EXPECT_EQ(across->flux, inside->flux) << i;
        EXPECT_EQ(across->x, inside->x) << i;
        EXPECT_NEAR(across->y + kShift, inside->y, 1e-9) << i;
        EXPECT_NEAR(across->majorAxis, inside->majorAxis, 1e-9) << i;
    }
}

// Stops, whichever pass it is in, when another thread fires the token; the
// caller's result stays as it was. A detection that wins the race must be
// whole; at least one of the short delays has to catch it running.
TEST(StarField, CancelledFromAnotherThreadLeavesNoResult) {
    const Bytes& b = scene().bytes;
    for (const bool useFlag : {true, false}) {
        int cancellations = 0;
        for (const int delayMs : {0, 1, 2, 4}) {
            std::atomic<bool> flag{false};
            std::atomic<std::uint64_t> generation{1};
            const CancellationToken token =
                useFlag ? CancellationToken{&flag, nullptr, 0} : CancellationToken{nullptr, &generation, 1};
            DetectionResult out;
            out.width = -3;
            out.totalStars = 77;
            std::atomic<bool> started{false};
            bool cancelled = false;
            std::thread worker([&] {
                started = true;
                try {
                    DetectStars(out, b.rgb.data(), b.width, b.height, Settings{}, token);
                } catch (const OperationCancelled&) {
                    cancelled = true;
                }
            });
            while (!started) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            if (useFlag)
                flag = true;
            else
                generation = 2;
            worker.join();
            if (cancelled) {
                ++cancellations;
                EXPECT_EQ(out.width, -3);
                EXPECT_EQ(out.totalStars, 77U);
                EXPECT_TRUE(out.stars.empty());
            } else {
                EXPECT_EQ(out.width, b.width);
                EXPECT_EQ(out.totalStars, out.stars.size());
                EXPECT_GT(out.totalStars, 300U);
            }
        }
        EXPECT_GE(cancellations, 1) << (useFlag ? "flag" : "generation");
    }
}

}  // namespace
