/*
 * Checks the star reduction stages against small hand-built inputs: settings clamping, turning
 * detector records into prepared stars, joining detector pieces, sharing rows among workers,
 * choosing which stars to reduce, and measuring profiles in painted RGB images. The tests call the
 * stages separately rather than as one pipeline, so a prepared star handed to a later stage is
 * filled in by hand. Small builders supply a baseline star, and table-driven tests change a few
 * fields per case. The expected numbers pin behaviour at boundaries, so a changed constant in the
 * library shows up here as a failed comparison.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "starreduction/row_runner.h"
#include "starreduction/star_fields.h"
#include "starreduction/star_reduction.h"

namespace {

namespace sr = velmora::starreduction;
using velmora::runtime::CancellationToken;
using velmora::runtime::OperationCancelled;
using velmora::stardetection::DetectionResult;
using velmora::stardetection::StarRecord;

// Default token shared by the tests that must run to completion; the cancellation test builds its
// own.
const CancellationToken kNever{};

// Comparisons with NaN are false, so the order in which the two bounds are applied decides where a
// NaN ends up. Here it has to come out as a real number: 20 for snrThreshold, 100 for maskSoftness
// and 1.0 from Clamp01. Swapping the two bounds would change these results while ordinary values
// still passed.
TEST(StarReductionSettings, ClampEveryRowUpperBoundFirst) {
    struct Case {
        const char* key;
        double in;
        double out;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"snrThreshold", 0.2, 1.0},  {"maskExpansion", 9.0, 6.0}, {"reduction", -5.0, 0.0},
        {"snrThreshold", nan, 20.0}, {"maskSoftness", nan, 100.0}, {"edgeProtection", 42.5, 42.5},
    };
    for (const Case& c : cases) {
        for (const sr::SettingRow& row : sr::kSettingRows) {
            if (std::string(row.key) != c.key) continue;
            sr::Settings s;
            // The row's field is a pointer to member, so one loop can write and read back
            // whichever setting the row describes.
            s.*row.field = c.in;
            EXPECT_EQ(sr::NormalizeSettings(s).*row.field, c.out) << c.key << " " << c.in;
        }
    }
    // The record's initialisers are the table's defaults, inside their ranges.
    const sr::Settings defaults;
    // Normalising the defaults must change nothing. A default edited in the record but not in the
    // table fails the first check, and one outside its own range fails the second.
    for (const sr::SettingRow& row : sr::kSettingRows) {
        EXPECT_EQ(defaults.*row.field, row.fallback) << row.key;
        EXPECT_EQ(sr::NormalizeSettings(defaults).*row.field, row.fallback) << row.key;
    }
    EXPECT_EQ(sr::Clamp01(nan), 1.0);
}

// The lookup is case-sensitive: "StarMask" does not match "starMask" and falls back to 0. In the
// other direction an index without a view, such as 7, gives "result" instead of a null pointer.
TEST(StarReductionSettings, DebugViewNamesAreExact) {
    EXPECT_EQ(sr::DebugViewFromName("starMask"), 1);
    EXPECT_EQ(sr::DebugViewFromName("effectDelta"), 3);
    EXPECT_EQ(sr::DebugViewFromName("StarMask"), 0);
    EXPECT_STREQ(sr::DebugViewName(2), "sizeClasses");
    EXPECT_STREQ(sr::DebugViewName(7), "result");
}

// The width orientation (31) and the profile orientation (8) differ on purpose, as do the widths
// and the radii passed in, so a test can tell from the result which set of measurements was used.
StarRecord record(double x, double y, double rx, double ry, std::uint32_t sizeClass) {
    StarRecord s;
    s.x = x;
    s.y = y;
    sr::fields::setWidths(s, 3.0, 1.2);
    sr::fields::setOrientations(s, 31.0, 8.0);
    sr::fields::setProfileRadii(s, rx, ry);
    s.confidence = 0.95;
    s.sizeClass = sizeClass;
    return s;
}

TEST(PrepareStars, MaskAxesFollowTheProfileToggleAndBrightMasksAreRegularised) {
    struct Case {
        std::uint32_t sizeClass;
        double rx;
        double ry;
        // The ratio is capped by size class while the product of the axes is kept. For class 2
        // with radii 4 and 1 the product is 4 and the ratio becomes 1.45, so the axes are sqrt(4 *
        // 1.45) = 2.41 and 4 / 2.41 = 1.66. Class 1 keeps its full 4 to 1.
        double ratio;  // expected major / minor
    };
    // The last case swaps the radii and expects 1 / 1.45: the axes are not sorted by length, so
    // maskMajor can be the shorter one. Sorting them without turning the orientation would rotate
    // the mask by 90 degrees.
    const Case cases[] = {{2, 4.0, 1.0, 1.45}, {3, 4.0, 1.0, 1.28}, {1, 4.0, 1.0, 4.0}, {2, 1.0, 4.0, 1.0 / 1.45}};
    for (const Case& c : cases) {
        DetectionResult d;
        d.stars.push_back(record(10, 10, c.rx, c.ry, c.sizeClass));
        const std::vector<sr::PreparedStar> p = sr::PrepareStars(d, 0.8, true, kNever);
        ASSERT_EQ(p.size(), 1U);
        EXPECT_NEAR(p[0].maskMajor / p[0].maskMinor, c.ratio, 1e-9) << c.sizeClass;
        EXPECT_NEAR(p[0].maskMajor * p[0].maskMinor, 4.0, 1e-9) << "area is kept";
        EXPECT_EQ(p[0].maskOrientation, 8.0);
    }
    // With the profile toggle off, the mask takes the width 3.0 and its orientation 31, not the
    // profile radius 2.0 and orientation 8.
    DetectionResult d;
    d.stars.push_back(record(10, 10, 2.0, 1.8, 2));
    const std::vector<sr::PreparedStar> widths = sr::PrepareStars(d, 0.8, false, kNever);
    EXPECT_EQ(widths[0].maskMajor, 3.0);
    EXPECT_EQ(widths[0].maskOrientation, 31.0);
}

TEST(PrepareStars, RelativeRadiusIsAgainstTheMedianAndAnEmptyDetectionGivesNothing) {
    DetectionResult d;
    EXPECT_TRUE(sr::PrepareStars(d, 0.8, true, kNever).empty());
    d.stars.push_back(record(10, 10, 1, 1, 0));
    d.stars.push_back(record(30, 10, 1, 1, 0));
    // Widths 1 and 2 have the median 1.5, the mean of the two middle values, which gives 0.667 and
    // 1.333. The profile radii are equal for both stars, so a relative radius taken from them
    // would be 1 for both and fail, even though the profile toggle is on.
    sr::fields::setWidths(d.stars[0], 1.0, 1.0);
    sr::fields::setWidths(d.stars[1], 2.0, 2.0);
    const std::vector<sr::PreparedStar> p = sr::PrepareStars(d, 0.8, true, kNever);
    ASSERT_EQ(p.size(), 2U);
    EXPECT_NEAR(p[0].relativeRadius, 1.0 / 1.5, 1e-12);
    EXPECT_NEAR(p[1].relativeRadius, 2.0 / 1.5, 1e-12);
}

// The detection is empty, so the token has to be checked before any early return for having no
// stars. The token holds the address of the flag, which therefore has to outlive it.
TEST(PrepareStars, AFiredTokenStopsIt) {
    std::atomic<bool> flag{true};
    CancellationToken token;
    token.cancelFlag = &flag;
    DetectionResult d;
    EXPECT_THROW(sr::PrepareStars(d, 0.8, true, token), OperationCancelled);
}

// The stars list holds pointers into the merged records. A memberwise copy would leave the copy's
// pointers aimed at the source's records, hence the static assertion; a move has to keep them
// pointing into the records that the new object now owns.
TEST(CollectStarComponents, MovedComponentsStillPointIntoTheirOwnRecords) {
    static_assert(!std::is_copy_constructible_v<sr::StarComponents>);
    DetectionResult d;
    d.settings.maximumStarSize = 24;
    // Five pieces of one cluster form a cross with arms of 2 px around (40, 40), so the joined
    // record has to land on the centre.
    for (const auto& p : {std::pair{40.0, 40.0}, {42.0, 40.0}, {38.0, 40.0}, {40.0, 42.0}, {40.0, 38.0}}) {
        StarRecord s = record(p.first, p.second, 1.4, 1.4, 0);
        s.peak = 0.98;
        s.flux = 4.0;
        s.confidence = 0.92;
        s.clusterId = 9;
        d.stars.push_back(s);
    }
    sr::StarComponents original = sr::CollectStarComponents(d, 0.8);
    ASSERT_EQ(original.merged.size(), 1U);
    const sr::StarComponents moved = std::move(original);
    ASSERT_EQ(moved.stars.size(), 1U);
    EXPECT_EQ(moved.stars[0], &moved.merged[0]);
    EXPECT_NEAR(moved.stars[0]->x, 40.0, 1e-9);
}

// The detector splits the flat top of a star far past saturation into pieces
// along its rim: three or more saturated pieces of one cluster become one
// saturated record on the star; a close pair of saturated stars stays two.
TEST(CollectStarComponents, SaturatedPiecesOfOneStarKnotIntoOneRecordAndAPairStays) {
    DetectionResult d;
    d.settings.maximumStarSize = 24;
    const auto saturated = [&](double x, double y, std::int32_t cluster) {
        StarRecord s = record(x, y, 7.0, 3.5, 3);
        s.peak = 1.0;
        s.flux = 60.0;
        s.confidence = 0.82;
        s.clusterId = cluster;
        d.stars.push_back(s);
    };
    // Eight pieces sit evenly on a rim of radius 6, about 4.6 px from their neighbours. No piece
    // lies at the centre (100, 80), so the joined record can get there only by combining them.
    for (int k = 0; k < 8; ++k) {
        const double phi = k * std::numbers::pi / 4.0;
        saturated(100.0 + 6.0 * std::cos(phi), 80.0 + 6.0 * std::sin(phi), 1);
    }
    // Two saturated stars sharing a cluster are below the three pieces needed for a knot, so they
    // stay separate although their cluster id matches.
    saturated(200.0, 80.0, 2);
    saturated(214.0, 80.0, 2);
    const sr::StarComponents c = sr::CollectStarComponents(d, 0.8);
    ASSERT_EQ(c.merged.size(), 1U);
    EXPECT_NEAR(c.merged[0].x, 100.0, 0.5);
    EXPECT_NEAR(c.merged[0].y, 80.0, 0.5);
    EXPECT_EQ(c.merged[0].sizeClass, 3U);
    EXPECT_EQ(c.stars.size(), 3U);  // the pair and the knot's record
}

// The count is the work divided by 98304, rounded up, then limited by the rows, the available
// threads and a cap of 32. Thus 98304 gives 1 and 98305 gives 2; 10000000 would ask for 102
// workers, but three rows allow 3. With no rows the body is not called and the reported count is
// still 1.
TEST(ParallelForRows, WorkerCountAndRangesCoverEveryRowOnce) {
    EXPECT_EQ(sr::rowWorkerCount(3, 10000000, 16), 3U);
    EXPECT_EQ(sr::rowWorkerCount(1000, 98304, 16), 1U);
    EXPECT_EQ(sr::rowWorkerCount(1000, 98305, 16), 2U);
    EXPECT_EQ(sr::rowWorkerCount(1000, 1ULL << 40, 64), 32U);
    EXPECT_EQ(sr::parallelForRows(0, 100, [](std::int32_t, std::int32_t) { FAIL(); }), 1U);

    // 997 is prime, so no split into 2 to 32 workers comes out even and the remainder rows are
    // exercised. The counters are atomic because ranges may run at the same time; a gap shows as 0
    // and an overlap as 2.
    std::vector<std::atomic<int>> visits(997);
    sr::parallelForRows(997, 997ULL * 98304, [&](std::int32_t begin, std::int32_t end) {
        for (std::int32_t i = begin; i < end; ++i) visits[static_cast<std::size_t>(i)].fetch_add(1);
    });
    for (const auto& v : visits) EXPECT_EQ(v.load(), 1);
}

TEST(ParallelForRows, AWorkerExceptionReachesTheCaller) {
    EXPECT_THROW(sr::parallelForRows(64, 64ULL * 98304,
                                     [](std::int32_t begin, std::int32_t) {
                                         // The range starting at row 0 finishes normally, so the
                                         // exception comes from a later one. An exception escaping
                                         // a thread's function would end the program, so it has to
                                         // be carried back to the calling thread.
                                         if (begin > 0) throw std::runtime_error("worker");
                                     }),
                 std::runtime_error);
}

// ---- reduction records ------------------------------------------------------

TEST(ContractionScale, EndPointsPerClass) {
    // Full-strength scales for classes 0 to 3; the brighter classes shrink less. Strength 0 has to
    // give exactly 1.0, meaning no contraction, and an unknown class such as 9 behaves like class
    // 0.
    const double atOne[4] = {0.25, 0.25, 0.42, 0.54};
    for (std::uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(sr::ContractionScale(c, 0.0), 1.0) << c;
        EXPECT_NEAR(sr::ContractionScale(c, 1.0), atOne[c], 1e-12) << c;
    }
    EXPECT_EQ(sr::ContractionScale(9, 1.0), sr::ContractionScale(0, 1.0));
}

// Baseline for the gate cases, which change just the fields under test. Its model fields keep
// their defaults, so it counts as an unmeasured star.
sr::PreparedStar gateStar() {
    sr::PreparedStar p;
    p.x = p.y = 20;
    p.sigmaX = p.sigmaY = 2;
    p.peak = 0.6;
    p.flux = 20;
    p.snr = 50;
    p.detectorConfidence = 0.9;
    return p;
}

TEST(BuildReductionStars, Gates) {
    DetectionResult d;
    d.estimatedNoise = 0.004;
    struct Case {
        const char* what;
        // A plain function pointer, so the case lambdas must not capture anything.
        void (*change)(sr::PreparedStar&, sr::Settings&);
        const char* reason;  // null: accepted
        double weight;       // checked when positive
    };
    const Case cases[] = {
        {"confidence 0.79 at threshold 80", [](sr::PreparedStar& p, sr::Settings&) { p.detectorConfidence = 0.79; },
         sr::kSkipConfidence, 0},
        {"confidence 0.8 at threshold 80", [](sr::PreparedStar& p, sr::Settings&) { p.detectorConfidence = 0.8; },
         nullptr, 0},
        {"faint integrated signal", [](sr::PreparedStar& p, sr::Settings&) { p.flux = 0.01; }, sr::kSkipWeight, 0},
        {"faint but saturated", [](sr::PreparedStar& p, sr::Settings&) {
             // The same flux of 0.01 is rejected in the case above; size class 3 is what lets this
             // star through.
             p.flux = 0.01;
             p.sizeClass = 3;
         },
         nullptr, 0},
        {"edge at protection 35", [](sr::PreparedStar& p, sr::Settings&) { p.isolation = 0.05; }, sr::kSkipIsolation, 0},
        {"edge at protection 10, measured and valid",
         [](sr::PreparedStar& p, sr::Settings& s) {
             p.isolation = 0.05;
             p.modelAmplitude = 0.5;
             p.modelConfidence = 1.0;
             s.edgeProtection = 10;
         },
         nullptr, 0.198},
        {"measured but invalid model",
         [](sr::PreparedStar& p, sr::Settings&) {
             // A non-zero amplitude marks the star as measured, and only then does an invalid
             // model reject it. Unmeasured stars pass this gate without a model.
             p.modelAmplitude = 0.5;
             p.modelValid = false;
         },
         sr::kSkipModel, 0},
    };
    for (const Case& c : cases) {
        sr::PreparedStar p = gateStar();
        sr::Settings s;
        c.change(p, s);
        const auto records = sr::BuildReductionStars(d, s, {p}, kNever);
        EXPECT_EQ(records.size(), c.reason == nullptr ? 1U : 0U) << c.what;
        // The builder and the reason function have to agree about each star. EXPECT_STREQ treats
        // two null pointers as equal, so accepted cases go through the same line.
        EXPECT_STREQ(sr::ReductionSkipReason(p, s, d.estimatedNoise), c.reason) << c.what;
        // The emptiness check keeps a wrongly rejected star from indexing an empty vector after
        // the count check has already reported the failure.
        if (c.weight > 0 && !records.empty()) {
            EXPECT_NEAR(records[0].reductionWeight, c.weight, 1e-9) << c.what;
        }
    }
}

TEST(BuildReductionStars, ZeroReductionKeepsTheRecordsButContractsNothing) {
    DetectionResult d;
    sr::Settings s;
    s.reduction = 0;
    const auto records = sr::BuildReductionStars(d, s, {gateStar()}, kNever);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].contractionScale, 1.0);
    EXPECT_EQ(records[0].coreReduction, 0.0);
    // An unmeasured star takes its widths and a beta of 2.5.
    EXPECT_EQ(records[0].coreRadius, 2.0);
    EXPECT_EQ(records[0].moffatBeta, 2.5);
}

// ---- profile measurement ------------------------------------------------------

TEST(MeasureStarProfiles, TinyOrMissingImagesLeaveStarsUnchanged) {
    // One RGB pixel, exactly enough for the 1 by 1 call; the second call gives a plausible size
    // with a null image.
    const std::vector<std::uint8_t> pixel(3, 200);
    std::vector<sr::PreparedStar> stars{gateStar()};
    sr::MeasureStarProfiles(stars, pixel.data(), 1, 1, 0.01, kNever);
    sr::MeasureStarProfiles(stars, nullptr, 64, 64, 0.01, kNever);
    EXPECT_EQ(stars[0].coreRadius, sr::PreparedStar{}.coreRadius);
    EXPECT_EQ(stars[0].isolation, 1.0);
    EXPECT_EQ(stars[0].supportRadius, 3.0);
}

// A large star placed 5 px off its core is pulled back, by at most the limit.
// A saturated disc's centre is its plateau's, not its upper rim's (where the
// scan meets its first brightest pixel), and not pulled towards a separate
// saturated neighbour within reach.
TEST(MeasureStarProfiles, AFlatTopIsAnchoredOnItsOwnPlateau) {
    const int w = 96;
    const int h = 64;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * h * 3));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Distances run from pixel centres, hence the 0.5. The plateaus have radii 7 and 4
            // with centres 14 px apart, leaving a 3 px gap. On the central row the two pixels in
            // that gap reach about 0.79, or 203 of 255, so the saturated areas do not touch.
            const double a = std::hypot(x + 0.5 - 40.5, y + 0.5 - 32.5) - 7.0;  // outside the plateau when > 0
            const double b = std::hypot(x + 0.5 - 54.5, y + 0.5 - 32.5) - 4.0;
            const double v = 0.08 + 0.92 * std::exp(-std::max(a, 0.0) / 1.5) + 0.92 * std::exp(-std::max(b, 0.0) / 1.5);
            for (int c = 0; c < 3; ++c) {
                // Inside a plateau the other star's tail lifts the sum above 1, so it is clipped
                // before the cast; otherwise a value over 255 would not fit the byte.
                rgb[static_cast<std::size_t>((y * w + x) * 3 + c)] = static_cast<std::uint8_t>(std::lround(std::min(v, 1.0) * 255));
            }
        }
    }
    sr::PreparedStar p;
    p.x = 39.0;
    p.y = 29.0;
    p.sigmaX = p.sigmaY = 6.0;
    p.maskMajor = p.maskMinor = 12.0;
    p.background = 0.08;
    p.sizeClass = 3;
    std::vector<sr::PreparedStar> stars{p};
    sr::MeasureStarProfiles(stars, rgb.data(), w, h, 0.004, kNever);
    EXPECT_NEAR(stars[0].x, 40.5, 0.5);
    EXPECT_NEAR(stars[0].y, 32.5, 0.5);
    EXPECT_TRUE(stars[0].modelValid);

    // The detector's two halves of that disc land on one plateau: one star,
    // measured once.
    sr::PreparedStar left = p;
    left.x = 37.0;
    left.y = 32.5;
    sr::PreparedStar right = p;
    right.x = 44.0;
    right.y = 32.5;
    std::vector<sr::PreparedStar> halves{left, right};
    sr::MeasureStarProfiles(halves, rgb.data(), w, h, 0.004, kNever);
    // The halves start 7 px apart and must meet within 1 px. Exactly one may then keep a valid
    // model, but the test leaves open which one, so the same light is not reduced twice.
    ASSERT_LE(std::hypot(halves[0].x - halves[1].x, halves[0].y - halves[1].y), 1.0);
    EXPECT_NE(halves[0].modelValid, halves[1].modelValid);
}

TEST(MeasureStarProfiles, AnchoringMovesALargeStarTowardsItsCoreWithinTheLimit) {
    const int w = 64;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * w * 3));
    for (int y = 0; y < w; ++y) {
        for (int x = 0; x < w; ++x) {
            const double dx = x + 0.5 - 30.0;
            const double dy = y + 0.5 - 32.0;
            const double v = 0.05 + 0.8 * std::exp(-(dx * dx + dy * dy) / (2 * 3.0 * 3.0));
            for (int c = 0; c < 3; ++c) rgb[static_cast<std::size_t>((y * w + x) * 3 + c)] =
                static_cast<std::uint8_t>(std::lround(v * 255));
        }
    }
    struct Case {
        double sigma;
        double mask;
        double expectDistance;  // to the core afterwards, at most
    };
    // The second star's limit is 2 px, so it stops 3 px short of the core.
    for (const Case& c : {Case{5.0, 8.0, 1.0}, Case{1.0, 1.0, 3.0 + 1e-3}}) {
        sr::PreparedStar p;
        p.x = 35;
        p.y = 32;
        p.sigmaX = p.sigmaY = c.sigma;
        p.maskMajor = p.maskMinor = c.mask;
        p.background = 0.05;
        p.sizeClass = 2;
        std::vector<sr::PreparedStar> stars{p};
        sr::MeasureStarProfiles(stars, rgb.data(), w, w, 0.004, kNever);
        const double a = std::max(c.sigma, 1.0);
        const double r = std::max(std::min(1.2 * std::max(c.mask, a), 16.0), 3.0);
        const double limit = std::min(std::max(1.15 * a, 2.0), 0.78 * r);
        // Together the two checks pin the second star: it may move at most 2 px and must end
        // within about 3 px of the core, so it has to take the full step straight towards it.
        EXPECT_LE(std::hypot(stars[0].x - 35, stars[0].y - 32), limit + 1e-9) << c.sigma;
        EXPECT_LE(std::hypot(stars[0].x - 30, stars[0].y - 32), c.expectDistance) << c.sigma;
    }
}

// A stretched bright star has a flat top and a steep flank; its best fit is a
// steep, wide Moffat whose core radius lies out in the faint wing. Light of
// small neighbours there, or nearer in where the star still stands, must not
// count as the star's own asymmetry.
TEST(MeasureStarProfiles, ANearlyClippedFlatTopWithBrightNeighboursFitsAsAStar) {
    const int w = 96;
    const int h = 64;
    const auto stretched = [](double r, double sigma) {
        // The profile stays near 0.86 in the middle, is still 0.84 at r = 2.3, falls to 0.48 at
        // 4.6 and to 0.06 at 6.9. With the 0.1 background the top reaches 0.96, just short of
        // clipping.
        return 0.86 * (1.0 - std::exp(-6.0 * std::exp(-r * r / (2.0 * sigma * sigma))));
    };
    // Three small stars 30 degrees apart at this distance from the bright one.
    for (const double neighbourDistance : {10.5, 7.0}) {
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * h * 3));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double v = 0.1 + stretched(std::hypot(x + 0.5 - 40.0, y + 0.5 - 32.0), 2.3);
                // The neighbours all lie within one 60 degree sector, so their light is strongly
                // one-sided. At 7 px they stand at the foot of the star's flank, at 10.5 px well
                // outside it.
                for (const double angle : {0.0, std::numbers::pi / 6.0, std::numbers::pi / 3.0}) {
                    const double d = std::hypot(x + 0.5 - 40.0 - neighbourDistance * std::cos(angle),
                                                y + 0.5 - 32.0 - neighbourDistance * std::sin(angle));
                    v += 0.8 * std::exp(-d * d / (2.0 * 1.5 * 1.5));
                }
                for (int c = 0; c < 3; ++c) {
                    rgb[static_cast<std::size_t>((y * w + x) * 3 + c)] =
                        static_cast<std::uint8_t>(std::lround(std::min(v, 1.0) * 255));
                }
            }
        }
        for (const std::uint32_t sizeClass : {2U, 3U}) {
            sr::PreparedStar p;
            p.x = 40.0;
            p.y = 32.0;
            // The given width of 7 is far above the 2.3 the star was painted with, so a valid
            // model has to come from the pixels and not from the starting width.
            p.sigmaX = p.sigmaY = 7.0;
            p.maskMajor = p.maskMinor = 7.0;
            p.background = 0.1;
            p.sizeClass = sizeClass;
            std::vector<sr::PreparedStar> stars{p};
            sr::MeasureStarProfiles(stars, rgb.data(), w, h, 0.01, kNever);
            EXPECT_TRUE(stars[0].modelValid) << "neighbours at " << neighbourDistance << " px, class " << sizeClass
                                             << ", confidence " << stars[0].modelConfidence;
        }
    }
}

}  // namespace
