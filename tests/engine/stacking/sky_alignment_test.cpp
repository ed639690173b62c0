#include "stacking/sky_alignment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fixtures/star_catalog.h"
#include "run_harness.h"
#include "stacking/registration_stage.h"

namespace {

namespace fx = velmora::fixtures;
using velmora::stacking::AnalysisCatalog;
using velmora::stacking::PointMap;
using velmora::stacking::Registration;
using velmora::stacking::SkyAlignment;
using velmora::stardetection::StarRecord;

constexpr double kW = 3000.0;
constexpr double kH = 2000.0;
// The pole the sky turns about, above the frame: every part of the frame moves differently.
const fx::StarPoint kPole{1800.0, -1500.0};

PointMap affineMap(const fx::AffineSix& m) {
    return [m](double x, double y, double& ox, double& oy) {
        const fx::StarPoint p = fx::mapAffine(m, {x, y});
        ox = p.x;
        oy = p.y;
        return true;
    };
}

// Frame -> reference of a Light taken after the sky turned by `degrees`.
fx::AffineSix turned(double degrees) { return fx::similarityAbout(-degrees, 1.0, kPole, kPole, {0.0, 0.0}); }

// The reference's stars as a Light sees them through `toReference`, jittered.
std::vector<StarRecord> seenThrough(const std::vector<StarRecord>& reference, const fx::AffineSix& toReference,
                                    std::uint64_t seed) {
    const fx::AffineSix toFrame = fx::invertAffine(toReference);
    std::mt19937_64 random(seed);
    std::normal_distribution<double> jitter(0.0, 0.05);
    std::vector<StarRecord> stars;
    for (const StarRecord& s : reference) {
        const fx::StarPoint p = fx::mapAffine(toFrame, {s.x, s.y});
        if (p.x < 2.0 || p.y < 2.0 || p.x > kW - 3.0 || p.y > kH - 3.0) continue;
        StarRecord star = s;
        star.x = p.x + jitter(random);
        star.y = p.y + jitter(random);
        stars.push_back(star);
    }
    return stars;
}

// Sky stars above a horizon at two thirds of the height, foreground detail
// (lit windows, branch tips) below it, as bright as stars and fixed.
struct FixedCamera {
    std::vector<StarRecord> sky;
    std::vector<StarRecord> foreground;
    FixedCamera() {
        for (StarRecord& s : fx::makeStarCatalog(3, 900, kW, kH)) {
            if (s.y < kH * 2.0 / 3.0) sky.push_back(s);
        }
        for (StarRecord& s : fx::makeStarCatalog(4, 1200, kW, kH)) {
            if (s.y > kH * 2.0 / 3.0 + 20.0) foreground.push_back(s);
        }
    }
    std::vector<StarRecord> reference() const { return join(sky, foreground); }
    std::vector<StarRecord> light(double degrees, std::uint64_t seed) const {
        std::vector<StarRecord> seen;
        for (StarRecord& s : seenThrough(sky, turned(degrees), seed)) {
            if (s.y < kH * 2.0 / 3.0) seen.push_back(s);  // the hills hide what sank below them
        }
        return join(seen, foreground);
    }
    static std::vector<StarRecord> join(std::vector<StarRecord> a, const std::vector<StarRecord>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

TEST(SkyAlignment, FixedCameraIsAlignedOnItsSkyNotItsForeground) {
    const FixedCamera scene;
    ASSERT_GT(scene.foreground.size(), scene.sky.size() / 2);
    for (const double degrees : {0.5, 2.0, 6.0}) {
        SCOPED_TRACE(degrees);
        const std::vector<StarRecord> light = scene.light(degrees, 7);
        const SkyAlignment foreground =
            velmora::stacking::checkSkyAlignment(scene.reference(), light, affineMap({1, 0, 0, 1, 0, 0}), kW, kH);
        EXPECT_FALSE(foreground.passed) << velmora::stacking::describeSkyAlignment(foreground);
        const SkyAlignment sky =
            velmora::stacking::checkSkyAlignment(scene.reference(), light, affineMap(turned(degrees)), kW, kH);
        EXPECT_TRUE(sky.passed) << velmora::stacking::describeSkyAlignment(sky);
        // Foreground the turn carries off the reference frame is not counted.
        EXPECT_GT(sky.fixedStars, scene.foreground.size() / 2);
        EXPECT_LE(sky.fixedStars, scene.foreground.size());
        EXPECT_LT(sky.heldOutRms, 0.2);
    }
}

TEST(SkyAlignment, FieldTurningAboutAPointOutsideTheFrame) {
    const std::vector<StarRecord> reference = fx::makeStarCatalog(5, 800, kW, kH);
    const fx::AffineSix truth = turned(3.0);
    const std::vector<StarRecord> light = seenThrough(reference, truth, 9);
    EXPECT_TRUE(velmora::stacking::checkSkyAlignment(reference, light, affineMap(truth), kW, kH).passed);
    // The shift that is right at the frame's lower-left corner, nearest the
    // pole's foot, and further off everywhere else.
    const fx::StarPoint corner = fx::mapAffine(truth, {0.0, kH});
    const fx::AffineSix shift{1, 0, 0, 1, corner.x, corner.y - kH};
    const SkyAlignment shifted = velmora::stacking::checkSkyAlignment(reference, light, affineMap(shift), kW, kH);
    EXPECT_FALSE(shifted.passed) << velmora::stacking::describeSkyAlignment(shifted);
    EXPECT_GT(shifted.matches, 0U);
}

TEST(SkyAlignment, BunchedStars) {
    const fx::AffineSix truth = fx::similarityAbout(0.4, 1.0, {kW / 2, kH / 2}, {kW / 2, kH / 2}, {12.0, -7.0});
    // Stars in one corner only, in both frames: they are all the field shows.
    std::vector<StarRecord> corner;
    for (StarRecord& s : fx::makeStarCatalog(6, 2000, kW, kH)) {
        if (s.x > kW * 0.6 && s.y > kH * 0.6) corner.push_back(s);
    }
    const SkyAlignment alone =
        velmora::stacking::checkSkyAlignment(corner, seenThrough(corner, truth, 3), affineMap(truth), kW, kH);
    EXPECT_TRUE(alone.passed) << velmora::stacking::describeSkyAlignment(alone);

    // Stars over the whole field, and a transform right about one corner
    // only (a 1 % scale error about it): the pairs bunch there.
    const std::vector<StarRecord> field = fx::makeStarCatalog(8, 800, kW, kH);
    const std::vector<StarRecord> light = seenThrough(field, truth, 4);
    const fx::StarPoint anchor = fx::mapAffine(truth, {kW * 0.9, kH * 0.9});
    const fx::AffineSix zoom = fx::similarityAbout(0.4, 1.01, {kW * 0.9, kH * 0.9}, anchor, {0.0, 0.0});
    const SkyAlignment bunched = velmora::stacking::checkSkyAlignment(field, light, affineMap(zoom), kW, kH);
    EXPECT_FALSE(bunched.passed) << velmora::stacking::describeSkyAlignment(bunched);
    EXPECT_GT(bunched.matches, 0U);
}

// The wide-field candidate list judges a Light's fit on the sky pairs the
// check kept: a record whose fit statistics carry a fixed foreground (high
// RMS, flagged nonlinear) is no candidate while its sky lands clean, and a
// bent field stays one through its edge pairs.
TEST(SkyAlignment, WideFieldCandidatesAreJudgedOnTheSky) {
    Registration inflated;
    inflated.valid = true;
    inflated.rmsResidual = 0.9;
    inflated.centerRms = 0.6;
    inflated.edgeRms = 0.9;
    inflated.edgeDistortion = true;
    const auto sky = [](bool passed, double rms, double center, double edge) {
        SkyAlignment a;
        a.checked = true;
        a.passed = passed;
        a.skyRms = rms;
        a.skyCenterRms = center;
        a.skyEdgeRms = edge;
        return a;
    };
    struct Case {
        const char* name;
        bool valid;
        bool hasSky;
        SkyAlignment sky;
        bool candidate;
    };
    const std::vector<Case> cases{
        {"clean sky", true, true, sky(true, 0.1, 0.1, 0.1), false},
        {"sky RMS above 0.55", true, true, sky(true, 0.6, 0.6, 0.6), true},
        {"sky edges bent", true, true, sky(true, 0.5, 0.3, 0.8), true},
        {"sky check failed: the fit's own statistics", true, true, sky(false, 0.1, 0.1, 0.1), true},
        {"no sky check", true, false, SkyAlignment{}, true},
        {"not registered", false, true, sky(true, 0.1, 0.1, 0.1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registration r = inflated;
        r.valid = c.valid;
        EXPECT_EQ(velmora::stacking::isWideFieldCandidate(r, 3000, 2000, 100, c.hasSky ? &c.sky : nullptr),
                  c.candidate);
    }

    // Measured: a fixed camera's Light under its sky's transform, and a sky
    // seen through a lens that bends the corners by 2.5 px, under the affine
    // that is right at the centre.
    const FixedCamera scene;
    const SkyAlignment fixed =
        velmora::stacking::checkSkyAlignment(scene.reference(), scene.light(2.0, 5), affineMap(turned(2.0)), kW, kH);
    ASSERT_TRUE(fixed.passed) << velmora::stacking::describeSkyAlignment(fixed);
    EXPECT_LT(fixed.skyRms, 0.15);
    EXPECT_FALSE(velmora::stacking::isWideFieldCandidate(inflated, 3000, 2000, 100, &fixed));

    const std::vector<StarRecord> reference = fx::makeStarCatalog(5, 800, kW, kH);
    const double halfDiagonal = std::hypot(kW / 2, kH / 2);
    std::vector<StarRecord> bent = seenThrough(reference, {1, 0, 0, 1, 0, 0}, 9);
    for (StarRecord& s : bent) {
        const double dx = s.x - kW / 2;
        const double dy = s.y - kH / 2;
        const double k = 2.5 * std::pow(std::hypot(dx, dy) / halfDiagonal, 2) / halfDiagonal;
        s.x += k * dx;
        s.y += k * dy;
    }
    const SkyAlignment lens =
        velmora::stacking::checkSkyAlignment(reference, bent, affineMap({1, 0, 0, 1, 0, 0}), kW, kH);
    ASSERT_TRUE(lens.passed) << velmora::stacking::describeSkyAlignment(lens);
    EXPECT_GT(lens.skyEdgeRms, 2.0 * lens.skyCenterRms);
    Registration clean = inflated;
    clean.rmsResidual = clean.centerRms = clean.edgeRms = 0.1;
    clean.edgeDistortion = false;
    EXPECT_TRUE(velmora::stacking::isWideFieldCandidate(clean, 3000, 2000, 100, &lens));
}

// A fixed camera's reference and three Lights, registered on their
// foreground as a solve may do: Lights 2 and 3 show the sky turned by 1 and 4
// degrees, Light 4 a sky the reference does not show.
struct ForegroundRegistered {
    FixedCamera scene;
    velmora::testing::StageHarness harness;
    velmora::stacking::RegistrationPlan plan{harness.context};

    ForegroundRegistered() {
        for (int i = 0; i < 4; ++i) {
            velmora::imaging::CalibrationFrame light;
            light.image.width = 3000;
            light.image.height = 2000;
            light.image.channels = 1;
            harness.lights.push_back(light);
        }
        harness.result.registrations.assign(4, Registration{});
        const auto catalog = [](std::vector<StarRecord> stars) {
            AnalysisCatalog c;
            c.stars = std::move(stars);
            return c;
        };
        std::vector<StarRecord> stranger = fx::makeStarCatalog(12, 600, kW, kH * 2.0 / 3.0);
        stranger.insert(stranger.end(), scene.foreground.begin(), scene.foreground.end());
        plan.catalogs = {catalog(scene.reference()), catalog(scene.light(1.0, 1)), catalog(scene.light(4.0, 2)),
                         catalog(stranger)};
        plan.skyRetried.assign(4, false);
        for (std::size_t i = 1; i < 4; ++i) {
            Registration& r = harness.result.registrations[i];
            velmora::stacking::setAffine(r, {1.0, 0.0, 0.0, 1.0, 0.0, 0.0});
            r.valid = r.accepted = true;
            r.mode = "shift-affine-refit+catalog-verified";
        }
    }
};

// Lights registered on their foreground are solved again on the sky alone,
// and a Light whose sky cannot be found is excluded with its reason, never
// kept as registered.
TEST(SkyAlignment, StageRegistersTheSkyOrExcludesTheLight) {
    ForegroundRegistered stage;
    velmora::stacking::dropMisalignedLights(stage.plan);
    const std::vector<Registration>& records = stage.harness.result.registrations;

    for (std::size_t i = 1; i < 3; ++i) {
        const Registration& r = records[i];
        ASSERT_TRUE(r.valid) << i;
        const fx::AffineSix truth = turned(i == 1 ? 1.0 : 4.0);
        for (const fx::StarPoint p : {fx::StarPoint{0, 0}, {kW, 0}, {0, kH}, {kW, kH}}) {
            const fx::StarPoint t = fx::mapAffine(truth, p);
            EXPECT_LT(std::hypot(r.a * p.x + r.b * p.y + r.dx - t.x, r.c * p.x + r.d * p.y + r.dy - t.y), 0.5) << i;
        }
        EXPECT_EQ(r.mode.rfind("sky-retry-", 0), 0U) << r.mode;
        EXPECT_EQ(stage.harness.lights[i].image.metadata.at("VLREGMOD"), r.mode);
        EXPECT_EQ(r.exclusionReason, "");
    }
    EXPECT_FALSE(records[3].valid);
    EXPECT_EQ(records[3].exclusionReason.rfind("its transform does not carry its sky onto the reference's: stars "
                                               "align in ",
                                               0),
              0U)
        << records[3].exclusionReason;
    bool named = false;
    for (const auto& report : stage.harness.reports) {
        named = named || report.message.rfind("Excluded Light 4 \xC2\xB7 stars align in ", 0) == 0;
    }
    EXPECT_TRUE(named);
}

// The stage keeps the check each Light passed, its own or its retry's, for
// the wide-field candidate list; an excluded Light has none.
TEST(SkyAlignment, StageKeepsTheSkyCheckEachLightPassed) {
    ForegroundRegistered stage;
    Registration& onSky = stage.harness.result.registrations[1];
    velmora::stacking::setAffine(onSky, turned(1.0));
    onSky.rmsResidual = 0.9;  // its fit also paired the foreground
    onSky.edgeDistortion = true;
    velmora::stacking::dropMisalignedLights(stage.plan);
    const std::vector<SkyAlignment>& checks = stage.plan.skyChecks;
    ASSERT_EQ(checks.size(), 4U);
    EXPECT_FALSE(checks[0].checked);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(checks[i].passed) << i;
        EXPECT_LT(checks[i].skyRms, 0.15) << i;
    }
    EXPECT_EQ(stage.harness.result.registrations[1].mode, "shift-affine-refit+catalog-verified");
    EXPECT_EQ(stage.harness.result.registrations[2].mode.rfind("sky-retry-", 0), 0U);
    EXPECT_FALSE(checks[3].passed);
    EXPECT_FALSE(velmora::stacking::isWideFieldCandidate(stage.harness.result.registrations[1], 3000, 2000,
                                                         stage.plan.catalogs[1].stars.size(), &checks[1]));
}

// The sky retries' solves hear the run's cancel: a yes at any ask while the
// Lights are judged, the first or one deep inside a solve, ends the stage
// with the run's cancellation, asks nothing more and changes no record; a
// cancel that stays no is asked all through the solves and changes nothing.
TEST(SkyAlignment, StageStopsAtTheCancelWhereverItComes) {
    int asked = 0;
    int judging = 0;  // the asks before the first report, which follows the judging
    {
        ForegroundRegistered stage;
        stage.harness.settings.maxThreads = 1;  // one ask after another
        stage.harness.cancel = [&asked] { return ++asked < 0; };
        stage.harness.progress = [&](int, const std::string&, const std::string&) {
            if (judging == 0) judging = asked - 1;
        };
        velmora::stacking::dropMisalignedLights(stage.plan);
        ASSERT_TRUE(stage.harness.result.registrations[1].valid);
        ASSERT_EQ(stage.harness.result.registrations[1].mode.rfind("sky-retry-", 0), 0U);
    }
    // The stage alone asks once, and twice a Light; the rest are the solves'.
    ASSERT_GT(judging, 100) << "the solves ask as they go, not only the stage";
    for (const int step : {1, 2, judging / 3, judging}) {
        SCOPED_TRACE(step);
        ForegroundRegistered stage;
        stage.harness.settings.maxThreads = 1;
        int calls = 0;
        stage.harness.cancel = [&calls, step] { return ++calls >= step; };
        EXPECT_THROW(velmora::stacking::dropMisalignedLights(stage.plan), velmora::stacking::CancellationRequested);
        EXPECT_EQ(calls, step) << "nothing asked after the cancel";
        for (std::size_t i = 1; i < 4; ++i) {
            const Registration& r = stage.harness.result.registrations[i];
            EXPECT_TRUE(r.valid) << i;
            EXPECT_EQ(r.mode, "shift-affine-refit+catalog-verified") << i;
        }
        EXPECT_TRUE(stage.harness.reports.empty());
    }
    // Side by side, a yes heard by one lane stops them all, and still no
    // record changes.
    ForegroundRegistered stage;
    std::atomic<int> calls{0};
    stage.harness.cancel = [&calls, judging] { return ++calls >= judging / 2; };
    EXPECT_THROW(velmora::stacking::dropMisalignedLights(stage.plan), velmora::stacking::CancellationRequested);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(stage.harness.result.registrations[i].mode, "shift-affine-refit+catalog-verified") << i;
    }
    EXPECT_TRUE(stage.harness.reports.empty());
}

}  // namespace
