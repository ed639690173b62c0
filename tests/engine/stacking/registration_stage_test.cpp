#include "stacking/registration_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/float_field.h"
#include "fixtures/projective_catalogs.h"
#include "fixtures/random.h"
#include "fixtures/star_catalog.h"
#include "fixtures/star_field.h"
#include "registration/pattern_cascade.h"
#include "registration/warp_field.h"
#include "stacking/grouping.h"
#include "stacking/phase_correlation.h"
#include "run_harness.h"

namespace {

namespace fx = velmora::fixtures;
namespace reg = velmora::registration;
using velmora::imaging::CalibrationFrame;
using velmora::stacking::AnalysisCatalog;
using velmora::stacking::Registration;
using velmora::stacking::Result;
using velmora::stardetection::StarRecord;
using velmora::testing::StackRun;

constexpr double kWidth = 3000.0;
constexpr double kHeight = 2000.0;

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool contains(const std::vector<std::string>& texts, const std::string& wanted) {
    return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

// A Light known only by its geometry and setup: the catalog road.
CalibrationFrame geometryLight(const std::string& setup = "", std::uint64_t width = 3000, std::uint64_t height = 2000) {
    CalibrationFrame light;
    light.image.width = width;
    light.image.height = height;
    light.image.channels = 1;
    if (!setup.empty()) light.image.metadata["VLSETUP"] = setup;
    return light;
}

AnalysisCatalog catalogOf(std::vector<StarRecord> stars) {
    AnalysisCatalog catalog;
    catalog.stars = std::move(stars);
    catalog.fwhm = 3.0;
    catalog.eccentricity = 0.1;
    catalog.snr = 40.0;
    catalog.background = 0.1;
    catalog.noise = 0.01;
    catalog.flux = 2.0;
    return catalog;
}

// The sky as the reference sees it.
const std::vector<StarRecord>& sky() {
    static const std::vector<StarRecord> stars = fx::makeStarCatalog(11, 500, kWidth, kHeight);
    return stars;
}

// What a Light sees of the sky when `toReference` carries its pixels onto the
// reference, with centroid noise and, optionally, radial lens distortion
// (r -> r (1 + k r^2), r in half-diagonals) on top.
std::vector<StarRecord> lightStars(const fx::AffineSix& toReference, std::uint64_t seed, double noise = 0.03,
                                   double radial = 0.0) {
    const fx::AffineSix toFrame = fx::invertAffine(toReference);
    std::mt19937_64 random(seed);
    std::normal_distribution<double> jitter(0.0, noise);
    const double halfDiagonal = std::hypot(kWidth, kHeight) / 2.0;
    std::vector<StarRecord> stars;
    for (const StarRecord& s : sky()) {
        fx::StarPoint p = fx::mapAffine(toFrame, {s.x, s.y});
        const double ux = (p.x - kWidth / 2.0) / halfDiagonal;
        const double uy = (p.y - kHeight / 2.0) / halfDiagonal;
        const double factor = 1.0 + radial * (ux * ux + uy * uy);
        p = {kWidth / 2.0 + ux * factor * halfDiagonal, kHeight / 2.0 + uy * factor * halfDiagonal};
        if (p.x < 2.0 || p.y < 2.0 || p.x > kWidth - 3.0 || p.y > kHeight - 3.0) continue;
        StarRecord star = s;
        star.x = p.x + jitter(random);
        star.y = p.y + jitter(random);
        stars.push_back(star);
    }
    return stars;
}

fx::AffineSix shifted(double angleDeg, double dx, double dy, double scale = 1.0) {
    return fx::similarityAbout(angleDeg, scale, {kWidth / 2.0, kHeight / 2.0}, {kWidth / 2.0, kHeight / 2.0},
                               {dx, dy});
}

// Largest distance, over the frame corners, between the record's affine and the truth.
double cornerError(const Registration& r, const fx::AffineSix& truth) {
    double worst = 0.0;
    for (const fx::StarPoint corner : {fx::StarPoint{0, 0}, {kWidth, 0}, {0, kHeight}, {kWidth, kHeight}}) {
        const fx::StarPoint t = fx::mapAffine(truth, corner);
        const double x = r.a * corner.x + r.b * corner.y + r.dx;
        const double y = r.c * corner.x + r.d * corner.y + r.dy;
        worst = std::max(worst, std::hypot(x - t.x, y - t.y));
    }
    return worst;
}

StackRun catalogRun(const std::vector<std::vector<StarRecord>>& lists, const std::vector<std::string>& setups = {}) {
    StackRun run;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        run.lights.push_back(geometryLight(i < setups.size() ? setups[i] : ""));
        run.catalogs.push_back(catalogOf(lists[i]));
    }
    run.settings.stopAfterRegistration = true;
    return run;
}

const velmora::testing::Persisted& lastRegistered(const StackRun& run, std::size_t index) {
    const velmora::testing::Persisted* found = nullptr;
    for (const auto& p : run.persisted) {
        if (p.kind == "Registered" && p.index == index) found = &p;
    }
    EXPECT_NE(found, nullptr);
    return *found;
}

TEST(FreshRegistration, KnownAffinesComeBackAndAreKeyed) {
    const std::vector<fx::AffineSix> truths{shifted(0, 0, 0), shifted(0.7, 31.5, -12.25), shifted(-1.5, -40.0, 22.0),
                                            shifted(1.2, 7.75, 39.5)};
    std::vector<std::vector<StarRecord>> lists{sky()};
    for (std::size_t i = 1; i < truths.size(); ++i) lists.push_back(lightStars(truths[i], 100 + i));
    StackRun run = catalogRun(lists);
    const Result result = run.run();
    ASSERT_EQ(result.error, "");
    EXPECT_TRUE(result.registrationComplete);
    EXPECT_EQ(run.reports.back().message, "Light registration complete");
    EXPECT_EQ(run.reports.back().percent, 100);
    ASSERT_EQ(result.registrations.size(), truths.size());
    EXPECT_EQ(result.registrations[0].mode, "reference");
    for (std::size_t i = 1; i < truths.size(); ++i) {
        SCOPED_TRACE(i);
        const Registration& r = result.registrations[i];
        EXPECT_TRUE(r.valid);
        EXPECT_NE(r.mode.find("+catalog-verified"), std::string::npos) << r.mode;
        // The solver fits its affine on a capped set of bright stars, so a tenth of a pixel, not the
        // hundredth that 0.03 px centroids over hundreds of matches would allow.
        EXPECT_LT(cornerError(r, truths[i]), 0.1);
        EXPECT_GT(r.registrationScore, 80.0);
        EXPECT_DOUBLE_EQ(r.weight, 1.0);  // quality weighting off
        const auto& keys = lastRegistered(run, i).metadata;
        EXPECT_EQ(keys.at("VLREGMOD"), r.mode);
        EXPECT_NEAR(std::stod(keys.at("VLREGX")), r.dx, 1e-6);
        EXPECT_NEAR(std::stod(keys.at("VLROT")), r.rotationDegrees, 1e-6);
        EXPECT_EQ(keys.at("VLQUALITY"), keys.at("VLQUAL"));
        EXPECT_EQ(keys.at("VLACCEPT"), "1");
    }
    // The reference is persisted before the solves and again with its keys.
    std::size_t referenceArtifacts = 0;
    for (const auto& p : run.persisted) referenceArtifacts += p.kind == "Registered" && p.index == 0 ? 1 : 0;
    EXPECT_EQ(referenceArtifacts, 2U);
    EXPECT_EQ(lastRegistered(run, 0).metadata.at("VLREGX"), "0.000000");
    // Settled records are announced after the preliminary ones and after acceptance.
    EXPECT_EQ(run.announced.size(), 2U);
}

// Lights of the reference's own optics turned by any angle (a meridian flip,
// another night on an alt-az mount) are solved by the batched solve itself,
// without the retries that lead to an exclusion.
TEST(FreshRegistration, TurnedLightsOfTheSameOpticsRegister) {
    struct Case {
        const char* name;
        fx::AffineSix truth;
    };
    const std::vector<Case> cases{
        {"meridian flip", shifted(180.0, 14.0, -9.0)},
        {"flip and a little more", shifted(-177.4, -30.0, 22.0)},
        {"another night", shifted(121.5, 6.0, 17.5)},
        {"a quarter turn", shifted(-90.0, 3.0, 4.0)},
        {"just past the same-optics limit", shifted(15.0, -12.0, 8.0)},
    };
    std::vector<std::vector<StarRecord>> lists{sky()};
    for (std::size_t i = 0; i < cases.size(); ++i) lists.push_back(lightStars(cases[i].truth, 200 + i));
    StackRun run = catalogRun(lists);
    const Result result = run.run();
    ASSERT_EQ(result.error, "");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Registration& r = result.registrations[i + 1];
        ASSERT_TRUE(r.valid && r.accepted) << r.mode;
        EXPECT_LT(cornerError(r, cases[i].truth), 0.1);
        EXPECT_EQ(r.mode.find("retry"), std::string::npos) << r.mode;
    }
    for (const std::string& m : run.messages()) {
        EXPECT_EQ(m.find("Image-correlation seed"), std::string::npos) << m;
        EXPECT_EQ(m.find("Excluded"), std::string::npos) << m;
    }
}

TEST(FreshRegistration, UnmatchableLightIsExcludedAndTheRunGoesOn) {
    std::vector<StarRecord> stray = fx::makeStarCatalog(99, 6, kWidth, kHeight);
    StackRun run = catalogRun({sky(), stray, lightStars(shifted(0.3, 12, 5), 7)});
    const Result result = run.run();
    ASSERT_EQ(result.error, "");
    EXPECT_FALSE(result.registrations[1].valid);
    EXPECT_FALSE(result.registrations[1].accepted);
    EXPECT_DOUBLE_EQ(result.registrations[1].weight, 0.0);
    EXPECT_TRUE(result.registrations[2].valid);
    EXPECT_TRUE(contains(run.messages(), "Excluded Light 2 \xC2\xB7 registration failed (6 stars detected)"));
    EXPECT_EQ(result.registrations[1].exclusionReason.rfind("no star pattern of the Light matched", 0), 0U)
        << result.registrations[1].exclusionReason;
    EXPECT_EQ(result.registrations[2].exclusionReason, "");
    for (const auto& p : run.persisted) EXPECT_NE(p.index, 1U);  // an excluded Light gets neither keys nor artifact
}

// A small noisy set whose third Light's strongest correlation peak is false:
// a fixed pattern lies 112 px right of and 32 px below where the reference
// shows it, and outweighs the sky's broad structure that moves with the stars.
// That Light's catalog leads with 900 noise entries, as a noisy frame's did
// when noise outranked stars, placed where no plausible transform can carry
// them onto the reference: every proposal the star patterns make from them is
// refused, so the search without a seed fails whatever the build, and only a
// seeded solve brings its stars together. The false peak's seed lies over
// 100 px off, so it fails as surely; a later peak's succeeds.
TEST(FreshRegistration, AFalseCorrelationPeakIsFollowedByTheNextPeaks) {
    constexpr std::uint64_t kW = 1024;
    constexpr std::uint64_t kH = 768;
    const std::vector<StarRecord> stars = fx::makeStarCatalog(17, 200, kW, kH);
    const std::vector<std::array<double, 2>> shifts{{0.0, 0.0}, {37.0, -21.0}, {-145.5, 81.25}};  // reference - frame
    fx::Random random(5);
    std::vector<fx::FieldStar> blobs;
    for (int k = 0; k < 160; ++k) {
        const double x = -300.0 + 1624.0 * random.uniform();
        const double y = -300.0 + 1368.0 * random.uniform();
        blobs.push_back({x, y, 30.0 + 40.0 * random.uniform(), 0.1 + 0.5 * random.uniform()});
    }
    StackRun run;
    for (std::size_t i = 0; i < shifts.size(); ++i) {
        std::vector<fx::FieldStar> seen = blobs;
        for (fx::FieldStar& blob : seen) {
            blob.x -= shifts[i][0];
            blob.y -= shifts[i][1];
        }
        fx::FloatFieldOptions options;
        options.width = kW;
        options.height = kH;
        options.noiseSigma = 0.01;
        options.seed = 8 + i;
        CalibrationFrame light;
        light.image = fx::renderFloatField(options, seen);
        std::vector<StarRecord> list;
        if (i == 2) {
            fx::addFixedPattern(light.image, 312, 232, 192, 0.5, 4);
            // 180 in each of the five rows of cells the matchers balance their
            // leading stars over, more than any matcher reads: they see no star.
            for (int k = 0; k < 900; ++k) {
                StarRecord noise;
                noise.x = 5000.0 + 1000.0 * random.uniform();
                noise.y = (static_cast<double>(k % 5) + 0.3 + 0.4 * random.uniform()) * static_cast<double>(kH) / 5.0;
                list.push_back(noise);
            }
        }
        if (i == 0) fx::addFixedPattern(light.image, 200, 200, 192, 0.5, 4);
        for (StarRecord s : stars) {
            s.x -= shifts[i][0];
            s.y -= shifts[i][1];
            if (s.x > 3.0 && s.y > 3.0 && s.x < kW - 4.0 && s.y < kH - 4.0) list.push_back(s);
        }
        run.lights.push_back(std::move(light));
        run.catalogs.push_back(catalogOf(std::move(list)));
    }
    const auto peaks = velmora::stacking::phaseCorrelationPeaks(run.lights[0].image, run.lights[2].image, 512.0, 4);
    ASSERT_EQ(peaks[0], std::make_pair(-112.0, -32.0));  // the set is as meant
    const auto unseeded = reg::makeRegistrationProfile(0, {kW, kH, static_cast<double>(kW), false});
    ASSERT_FALSE(reg::registerStarPatterns(run.catalogs[0].stars, run.catalogs[2].stars, unseeded).valid);
    run.settings.stopAfterRegistration = true;
    const Result result = run.run();
    ASSERT_EQ(result.error, "");
    for (std::size_t i = 1; i < shifts.size(); ++i) {
        SCOPED_TRACE(i);
        const Registration& r = result.registrations[i];
        ASSERT_TRUE(r.valid);
        EXPECT_NEAR(r.dx, shifts[i][0], 0.05) << r.mode;
        EXPECT_NEAR(r.dy, shifts[i][1], 0.05);
    }
    EXPECT_TRUE(contains(run.messages(), "Image-correlation seed for Light 3 \xC2\xB7 -112.000000, -32.000000"));
    EXPECT_GE(std::count_if(run.reports.begin(), run.reports.end(),
                            [](const auto& report) {
                                return report.message.rfind("Image-correlation seed for Light 3", 0) == 0;
                            }),
              2);
}

TEST(FreshRegistration, CancelDuringTheSolvesKeepsThePreliminaryRecords) {
    StackRun run = catalogRun({sky(), lightStars(shifted(0.3, 12, 5), 7), lightStars(shifted(-0.2, -8, 3), 8)});
    run.cancel = [&run] {
        return !run.reports.empty() && run.reports.back().message.rfind("Solved reference patterns", 0) == 0;
    };
    const Result result = run.run();
    EXPECT_EQ(result.error, "Stack cancelled.");
    ASSERT_EQ(result.registrations.size(), 3U);
    EXPECT_EQ(result.registrations[0].mode, "reference");
    EXPECT_TRUE(result.registrations[1].mode.empty());  // never reached the sequential pass
    EXPECT_FALSE(result.registrationComplete);
}

TEST(FreshRegistration, ReferenceNeedsThreeStars) {
    for (const std::size_t count : {std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE(count);
        std::vector<StarRecord> few(sky().begin(), sky().begin() + static_cast<std::ptrdiff_t>(count));
        StackRun run = catalogRun({few});
        const Result result = run.run();
        EXPECT_EQ(result.error, count < 3 ? "Too few stars were detected in the reference Light." : "");
        EXPECT_TRUE(contains(run.messages(), "Reference catalog \xC2\xB7 " + std::to_string(count) +
                                                 " stars \xC2\xB7 persisted checkpoint"));
    }
}

TEST(FreshRegistration, SecondSetupChainsThroughItsNewestAnchor) {
    // Setup B sees the sky through other optics: rotated and scaled.
    const auto optics = [](double dx) { return shifted(25.0, dx, 10.0, 1.15); };
    StackRun run = catalogRun({sky(), lightStars(shifted(0.4, 10, 3), 1), lightStars(optics(0), 2),
                               lightStars(optics(15), 3), lightStars(optics(-20), 4)},
                              {"A", "A", "B", "B", "B"});
    const Result result = run.run();
    ASSERT_EQ(result.error, "");
    const std::vector<std::string> messages = run.messages();
    EXPECT_TRUE(contains(messages, "Verified global cross-setup anchor Light 3"));
    EXPECT_TRUE(contains(messages, "Reused global-bound setup anchor Light 3"));
    EXPECT_TRUE(contains(messages, "Reused global-bound setup anchor Light 4"));  // Light 5: newest first
    for (std::size_t i = 1; i < 5; ++i) EXPECT_TRUE(result.registrations[i].valid) << i;
    EXPECT_EQ(result.registrations[2].mode.rfind("setup-anchor-", 0), std::string::npos);
    EXPECT_EQ(result.registrations[3].mode.rfind("setup-anchor-", 0), 0U) << result.registrations[3].mode;
    EXPECT_EQ(result.registrations[4].mode.rfind("setup-anchor-", 0), 0U) << result.registrations[4].mode;
    EXPECT_LT(cornerError(result.registrations[4], optics(-20)), 0.1);
}

TEST(FreshRegistration, AnchorListKeepsTheNewestEight) {
    std::vector<std::size_t> anchors{0};
    for (std::size_t i = 1; i <= 12; ++i) velmora::stacking::addSetupAnchor(anchors, i);
    velmora::stacking::addSetupAnchor(anchors, 12);  // already there
    EXPECT_EQ(anchors, (std::vector<std::size_t>{5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(FreshRegistration, SolverVerificationRule) {
    struct Case {
        const char* name;
        std::uint64_t matches;
        double rms;
        double shift;
        bool anchorUsed;
        bool verified;
    };
    const std::vector<Case> cases{
        {"8 matches at 1.0 px", 8, 1.0, 0.0, false, true},
        {"7 matches", 7, 1.0, 0.0, false, false},
        {"RMS above 1 px", 8, 1.01, 0.0, false, false},
        {"RMS not finite", 50, std::nan(""), 0.0, false, false},
        {"shift beyond 1.5 x maxShiftPx", 20, 0.3, 800.0, false, false},
        {"far shift through an anchor", 20, 0.3, 800.0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reg::Solution solution;
        solution.valid = true;
        solution.matches = c.matches;
        solution.rmsResidual = c.rms;
        const velmora::stacking::Affine affine{1, 0, 0, 1, c.shift, 0};
        EXPECT_EQ(velmora::stacking::isSolverVerified(solution, c.anchorUsed, affine, 3000, 2000, 512.0), c.verified);
    }
}

TEST(FreshRegistration, RadialDistortionIsAdmittedAsAGrid) {
    // About 4 px at the corners: more than any affine can absorb.
    const fx::AffineSix truth = shifted(0.5, 18.0, -9.0);
    StackRun run = catalogRun({sky(), lightStars(truth, 5, 0.03, 0.004)});
    run.settings.ddcResidualLimitPx = 0.5;
    const Result result = run.run();
    ASSERT_EQ(result.error, "");
    const Registration& r = result.registrations[1];
    ASSERT_TRUE(r.valid);
    EXPECT_NE(r.mode.find("+ddc-grid"), std::string::npos) << r.mode;
    EXPECT_LE(r.rmsResidual, 0.5);
    const velmora::stacking::ResidualGrid grid = velmora::stacking::parseResidualGrid(r.transformText);
    ASSERT_TRUE(velmora::stacking::isResidualGridValid(grid));
    EXPECT_EQ(velmora::stacking::serializeResidualGrid(grid), r.transformText);
    bool diagnostic = false;
    for (const std::string& m : run.messages()) diagnostic |= m.rfind("DDC diagnostic Light 2 \xC2\xB7 setup unassigned", 0) == 0;
    EXPECT_TRUE(diagnostic);
}

// Largest distance, over the frame corners, between the record's whole map
// (its affine and its grid, if any) and the truth of lightStars with its
// radial term; and the same for the affine alone.
struct CornerErrors {
    double mapped = 0.0;
    double affine = 0.0;
};

CornerErrors cornerErrors(const Registration& r, const fx::AffineSix& truth, double radial) {
    const velmora::stacking::ResidualGrid grid = velmora::stacking::parseResidualGrid(r.transformText);
    const double halfDiagonal = std::hypot(kWidth, kHeight) / 2.0;
    CornerErrors errors;
    for (const fx::StarPoint corner : {fx::StarPoint{0, 0}, {kWidth - 1, 0}, {0, kHeight - 1}, {kWidth - 1, kHeight - 1}}) {
        // The undistorted frame point the lens put at the corner.
        fx::StarPoint q = corner;
        for (int i = 0; i < 40; ++i) {
            const double ux = (q.x - kWidth / 2.0) / halfDiagonal;
            const double uy = (q.y - kHeight / 2.0) / halfDiagonal;
            const double factor = 1.0 + radial * (ux * ux + uy * uy);
            q.x += corner.x - (kWidth / 2.0 + ux * factor * halfDiagonal);
            q.y += corner.y - (kHeight / 2.0 + uy * factor * halfDiagonal);
        }
        const fx::StarPoint t = fx::mapAffine(truth, q);
        const double x = r.a * corner.x + r.b * corner.y + r.dx;
        const double y = r.c * corner.x + r.d * corner.y + r.dy;
        const auto [gx, gy] = velmora::stacking::sampleResidualGrid(grid, corner.x, corner.y);
        errors.affine = std::max(errors.affine, std::hypot(x - t.x, y - t.y));
        errors.mapped = std::max(errors.mapped, std::hypot(x + gx - t.x, y + gy - t.y));
    }
    return errors;
}

// A distortion grid is kept only where it carries stars nearer the truth than
// the affine: on an undistorted field (centroid noise alone, which a grid
// fitted to the same stars would chase) the map stays within 10 % of the
// affine's corner error, or a tenth of the 0.1 px centroid noise; where the
// lens bends the field beyond what an affine absorbs, the grid stays and
// lowers the corner error.
TEST(FreshRegistration, DistortionGridIsKeptOnlyWhereItHelps) {
    struct Case {
        const char* name;
        double radial;
        bool bent;
    };
    const std::vector<Case> cases{{"undistorted", 0.0, false}, {"mild radial", 0.0006, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fx::AffineSix> truths{shifted(0, 0, 0)};
        std::vector<std::vector<StarRecord>> lists{sky()};
        for (std::size_t i = 1; i < 4; ++i) {
            truths.push_back(shifted(0.4 * static_cast<double>(i), 9.0 * static_cast<double>(i), -5.0));
            lists.push_back(lightStars(truths[i], 300 + i, 0.1, c.radial));
        }
        StackRun run = catalogRun(lists);
        const Result result = run.run();
        ASSERT_EQ(result.error, "");
        for (std::size_t i = 1; i < truths.size(); ++i) {
            SCOPED_TRACE(i);
            const Registration& r = result.registrations[i];
            ASSERT_TRUE(r.valid);
            const CornerErrors e = cornerErrors(r, truths[i], c.radial);
            if (c.bent) {
                EXPECT_GE(e.affine, 0.3);  // the set is as meant
                EXPECT_TRUE(velmora::stacking::isResidualGridValid(
                    velmora::stacking::parseResidualGrid(r.transformText)))
                    << r.mode;
                EXPECT_LT(e.mapped, 0.7 * e.affine) << r.mode;
            } else {
                EXPECT_LE(e.mapped, std::max(1.1 * e.affine, e.affine + 0.01)) << r.mode;
            }
        }
    }
}

// A grid that chases centroid noise looks better on the stars it was fitted
// to, whatever it does elsewhere; judged on stars held out of the fit it is
// dropped for the plain affine, while a grid that models real lens distortion
// stays as it was.
TEST(FreshRegistration, GridsAreJudgedOnHeldOutStars) {
    const fx::AffineSix flat = shifted(0.3, 11.0, -6.0);
    const fx::AffineSix bent = shifted(-0.2, -8.0, 13.0);
    const std::vector<StarRecord> flatStars = lightStars(flat, 41, 0.1);
    const std::vector<StarRecord> bentStars = lightStars(bent, 42, 0.1, 0.0006);

    velmora::stacking::ResidualGrid noise;
    noise.sourceWidth = noise.referenceWidth = 3000;
    noise.sourceHeight = noise.referenceHeight = 2000;
    noise.columns = 17;
    noise.rows = 13;
    fx::Random random(9);
    for (std::uint64_t k = 0; k < noise.columns * noise.rows; ++k) {
        noise.dx.push_back(0.5 * (random.uniform() - 0.5));
        noise.dy.push_back(0.5 * (random.uniform() - 0.5));
    }
    const velmora::stacking::Affine bentAffine{bent[0], bent[1], bent[2], bent[3], bent[4], bent[5]};
    const velmora::stacking::ResidualGrid lens = velmora::stacking::fitResidualGridFromMatches(
        sky(), bentStars, bentAffine, 3000, 2000, 3000, 2000, nullptr, 4.0);
    ASSERT_TRUE(velmora::stacking::isResidualGridValid(lens));

    velmora::testing::StageHarness harness;
    harness.lights = {geometryLight(), geometryLight(), geometryLight()};
    harness.result.registrations.assign(3, Registration{});
    const std::vector<std::pair<fx::AffineSix, const velmora::stacking::ResidualGrid*>> lights{{flat, &noise},
                                                                                             {bent, &lens}};
    for (std::size_t i = 0; i < lights.size(); ++i) {
        Registration& r = harness.result.registrations[i + 1];
        const fx::AffineSix& m = lights[i].first;
        velmora::stacking::setAffine(r, {m[0], m[1], m[2], m[3], m[4], m[5]});
        r.valid = r.accepted = true;
        r.mode = "shift-affine-refit+catalog-verified+ddc-grid";
        r.transformText = velmora::stacking::serializeResidualGrid(*lights[i].second);
    }
    velmora::stacking::RegistrationPlan plan(harness.context);
    plan.catalogs = {catalogOf(sky()), catalogOf(flatStars), catalogOf(bentStars)};
    const std::string lensText = harness.result.registrations[2].transformText;
    velmora::stacking::keepGeneralisingGrids(plan);

    const Registration& dropped = harness.result.registrations[1];
    EXPECT_EQ(dropped.transformText, "");
    EXPECT_TRUE(endsWith(dropped.mode, "+heldout-affine")) << dropped.mode;
    EXPECT_LT(cornerError(dropped, flat), 0.1);
    EXPECT_LT(dropped.rmsResidual, 0.2);  // the plain fit's statistics, not the grid's
    EXPECT_EQ(harness.lights[1].image.metadata.at("VLREGMOD"), dropped.mode);
    const Registration& kept = harness.result.registrations[2];
    EXPECT_EQ(kept.transformText, lensText);
    EXPECT_EQ(kept.mode, "shift-affine-refit+catalog-verified+ddc-grid");
}

TEST(FreshRegistration, WideFieldCandidateRule) {
    struct Case {
        const char* name;
        bool valid;
        double rms;
        double center;
        double edge;
        bool nonlinear;
        std::size_t stars;
        std::uint64_t width;
        bool candidate;
    };
    const std::vector<Case> cases{
        {"edge 0.6 is not outer-biased", true, 0.5, 0.4, 0.6, false, 100, 3000, false},
        {"edge 0.8 is", true, 0.5, 0.4, 0.8, false, 100, 3000, true},
        {"RMS above 0.55", true, 0.56, 0.5, 0.5, false, 100, 3000, true},
        {"flagged nonlinear", true, 0.2, 0.2, 0.2, true, 100, 3000, true},
        {"not registered", false, 0.0, 0.0, 0.0, false, 100, 3000, true},
        {"too few stars", false, 0.0, 0.0, 0.0, false, 15, 3000, false},
        {"no geometry", false, 0.0, 0.0, 0.0, false, 100, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registration r;
        r.valid = c.valid;
        r.rmsResidual = c.rms;
        r.centerRms = c.center;
        r.edgeRms = c.edge;
        r.edgeDistortion = c.nonlinear;
        EXPECT_EQ(velmora::stacking::isWideFieldCandidate(r, c.width, 2000, c.stars), c.candidate);
    }
}

TEST(FreshRegistration, WideFieldPromotionNeedsABetterNonlinearFit) {
    struct Case {
        const char* name;
        bool registered;
        const char* method;
        bool mesh;
        double auditRms;
        bool promoted;
    };
    const std::vector<Case> cases{
        {"unregistered Light takes any result", false, "wide-field-affine", false, 0.9, true},
        {"projective result beating the fit", true, "wide-field-projective", false, 0.3, true},
        {"mesh beating the fit", true, "wide-field-affine+reference-mesh-21x21", true, 0.3, true},
        {"projective result worse than the grid fit", true, "wide-field-projective", false, 0.7, false},
        {"plain affine result", true, "wide-field-affine", false, 0.1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registration current;
        current.valid = c.registered;
        current.rmsResidual = 0.6;
        reg::WideFieldResult result;
        result.success = true;
        result.method = c.method;
        result.field.mesh.enabled = c.mesh;
        result.auditFinal.rms = c.auditRms;
        EXPECT_EQ(velmora::stacking::promotesWideField(current, result), c.promoted);
    }
    reg::WideFieldResult failed;
    failed.method = "wide-field-projective";
    EXPECT_FALSE(velmora::stacking::promotesWideField(Registration{}, failed));
}

std::vector<StarRecord> starsOf(const reg::ProjectiveCatalog& catalog) {
    std::vector<StarRecord> stars;
    for (const reg::ProjectiveStar& s : catalog.stars) {
        StarRecord star;
        star.id = s.id;
        star.x = s.imageX;
        star.y = s.imageY;
        star.flux = s.flux;
        star.snr = s.flux;
        star.peak = s.flux;
        stars.push_back(star);
    }
    std::stable_sort(stars.begin(), stars.end(), [](const StarRecord& l, const StarRecord& r) { return l.flux > r.flux; });
    double brightest = stars.empty() ? 1.0 : std::max(stars.front().flux, 1e-12);
    for (StarRecord& s : stars) s.confidence = s.flux / brightest;
    return stars;
}

TEST(FreshRegistration, StrongPerspectiveFrameIsPromotedToAWarpField) {
    fx::WideFieldSetup setup;
    setup.seed = 5;
    setup.skyStars = 350;
    setup.imageWidth = 1200;  // small frames keep the failing affine search short
    setup.imageHeight = 800;
    setup.reference = {0.0, 0.0, 0.0, 600.0};
    setup.source = {9.0, 6.0, 3.0, 600.0};  // a 100-degree field pointed 11 degrees away
    const fx::WideFieldPair pair = fx::makeWideFieldPair(setup);
    StackRun run;
    for (const auto* catalog : {&pair.reference, &pair.source}) {
        run.lights.push_back(geometryLight("", 1200, 800));
        run.catalogs.push_back(catalogOf(starsOf(*catalog)));
    }
    run.settings.stopAfterRegistration = true;
    const Result result = run.run();
    ASSERT_EQ(result.error, "");
    const Registration& r = result.registrations[1];
    ASSERT_TRUE(r.valid);
    EXPECT_TRUE(endsWith(r.mode, "+auto-promoted")) << r.mode;
    EXPECT_EQ(r.occupiedCells, 24U);
    EXPECT_LT(r.rmsResidual, 0.5);  // audited on held-out stars of 0.1 px centroids
    reg::WarpField field;
    ASSERT_TRUE(reg::parseWarpField(r.transformText, field)) << r.transformText.substr(0, 40);
    bool announced = false;
    for (const std::string& m : run.messages()) announced |= m.rfind("Wide-Field registration promoted Light 2", 0) == 0;
    EXPECT_TRUE(announced);
}

// The message with every "<digits> ms" written "# ms": clock readings vary.
// (Written out: GCC 12's <regex> warns of uninitialised members under ASan.)
std::string maskClock(const std::string& message) {
    std::string out;
    for (std::size_t i = 0; i < message.size();) {
        std::size_t end = i;
        while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
        if (end > i && message.compare(end, 3, " ms") == 0) {
            out += "# ms";
            i = end + 3;
        } else if (end > i) {
            out.append(message, i, end - i);
            i = end;
        } else {
            out += message[i++];
        }
    }
    return out;
}

// What a run reports and records, in order, with clock readings masked.
std::vector<std::string> outcome(const std::vector<velmora::testing::Report>& reports, const Result& result) {
    std::vector<std::string> lines;
    for (const auto& report : reports) {
        lines.push_back(std::to_string(report.percent) + " " + report.stage + " " + maskClock(report.message));
    }
    for (const Registration& r : result.registrations) {
        std::ostringstream line;
        line << std::hexfloat << r.a << ' ' << r.b << ' ' << r.c << ' ' << r.d << ' ' << r.dx << ' ' << r.dy << ' '
             << r.rotationDegrees << ' ' << r.scale << ' ' << r.rmsResidual << ' ' << r.medianResidual << ' '
             << r.p90Residual << ' ' << r.p95Residual << ' ' << r.p99Residual << ' ' << r.maxResidual << ' '
             << r.robustMaxResidual << ' ' << r.matchFraction << ' ' << r.centerRms << ' ' << r.edgeRms << ' '
             << r.occupiedCells << ' ' << r.edgeDistortion << ' ' << r.referenceStars << ' ' << r.frameStars << ' '
             << r.matches << ' ' << r.valid << ' ' << r.accepted << ' ' << r.registrationScore << ' ' << r.quality
             << ' ' << r.weight << ' ' << r.mode << ' ' << r.transformText;
        lines.push_back(line.str());
    }
    lines.push_back(result.error);
    return lines;
}

// The per-Light work runs side by side; messages, records, chaining and the
// wide-field promotions must come out as one thread makes them.
TEST(FreshRegistration, SameOutcomeAtAnyThreadCount) {
    // Setup B chains through its anchor in order while the Lights of the
    // reference's setup pass side by side; one of them, its centroids poor
    // (its sky pairs off by 0.6 px), is a wide-field candidate.
    const auto optics = [](double dx) { return shifted(2.0, dx, 10.0, 1.02); };
    std::vector<std::vector<std::string>> outcomes;
    for (const std::uint64_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        StackRun run = catalogRun({sky(), lightStars(optics(0), 2), lightStars(shifted(1.1, 35, -30), 5, 0.45, 0.002),
                                   lightStars(optics(15), 4)},
                                  {"A", "B", "A", "B"});
        run.settings.ddcRefinement = true;
        run.settings.maxThreads = threads;
        run.settings.memoryBudgetBytes = 1;  // one analysis job at any thread count: the same batch lines
        const Result result = run.run();
        ASSERT_EQ(result.error, "");
        const std::vector<std::string> messages = run.messages();
        EXPECT_TRUE(contains(messages, "Reused global-bound setup anchor Light 2"));
        EXPECT_TRUE(contains(messages, "Evaluating shared Wide-Field registration for 1 candidate frame(s)"));
        outcomes.push_back(outcome(run.reports, result));
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
}

// A lens distortion shared by every Light is learned once from all of them
// (their matches pooled) and refined per Light side by side: the model, the
// records and the messages come out as one thread makes them.
TEST(FreshRegistration, SharedDistortionIsLearnedTheSameAtAnyThreadCount) {
    std::vector<std::vector<StarRecord>> lists{sky()};
    for (std::size_t i = 1; i < 6; ++i) {
        lists.push_back(lightStars(shifted(0.3 * static_cast<double>(i), 7.0 * static_cast<double>(i), -4.0),
                                   40 + i, 0.05, 0.002));
    }
    std::vector<std::vector<std::string>> outcomes;
    for (const std::uint64_t threads : {1, 4, 0}) {
        SCOPED_TRACE(threads);
        StackRun run = catalogRun(lists);
        run.settings.maxThreads = threads;
        run.settings.memoryBudgetBytes = 1;  // one analysis job at any thread count: the same batch lines
        const Result result = run.run();
        ASSERT_EQ(result.error, "");
        EXPECT_TRUE(contains(run.messages(), "Global DDC learned from 5 frames in setup " +
                                                 velmora::stacking::setupIdentity(geometryLight().image)));
        outcomes.push_back(outcome(run.reports, result));
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    EXPECT_EQ(outcomes[0], outcomes[2]);
}

// With threads to spare the Lights the batched solves mark are worked out
// beside the pass. A marked Light that is no candidate in the end must change
// nothing, and a candidate nobody marked must still be worked out at the
// stage: the outcome of one thread, where everything waits for the stage.
TEST(FreshRegistration, WideFieldWorkAheadGivesTheStageOutcome) {
    std::vector<std::vector<std::string>> outcomes;
    for (const std::uint64_t threads : {1, 3}) {
        SCOPED_TRACE(threads);
        velmora::testing::StageHarness harness;
        harness.settings.maxThreads = threads;
        harness.lights = {geometryLight(), geometryLight(), geometryLight()};
        harness.catalogs = {catalogOf(sky()), catalogOf(lightStars(shifted(0.5, 12, -7), 3)),
                            catalogOf(lightStars(shifted(1.0, -20, 15), 4))};
        harness.result.registrations.assign(3, Registration{});
        harness.result.registrations[0].valid = true;
        harness.result.registrations[1].valid = true;  // a clean fit: no candidate
        harness.result.registrations[1].rmsResidual = 0.2;
        velmora::stacking::RegistrationPlan plan(harness.context);
        plan.catalogs = harness.catalogs;
        velmora::stacking::WideFieldWork work(3);
        velmora::stacking::solveBesideWideField(plan, work, [](velmora::stacking::WideFieldWork* ahead) {
            if (ahead != nullptr) velmora::stacking::askWideField(*ahead, 1);
        });
        EXPECT_EQ(work.entries[1].detected, threads > 1);
        EXPECT_FALSE(work.entries[2].detected);
        velmora::stacking::promoteWideFieldLights(plan, work);
        std::vector<std::string> messages;
        for (const auto& report : harness.reports) messages.push_back(report.message);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.front(), "Evaluating shared Wide-Field registration for 1 candidate frame(s)");
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
            return m.rfind("Wide-Field registration promoted Light 3", 0) == 0;
        }));
        outcomes.push_back(outcome(harness.reports, harness.result));
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
}

TEST(FreshRegistration, RegistrationScore) {
    Registration r;
    r.referenceStars = 200;
    r.frameStars = 300;
    r.matches = 200;
    EXPECT_DOUBLE_EQ(velmora::stacking::registrationScore(r), 100.0);
    r.rmsResidual = 0.75;
    r.matches = 100;
    EXPECT_NEAR(velmora::stacking::registrationScore(r), 41.41, 0.005);
    r.rmsResidual = std::nan("");
    EXPECT_DOUBLE_EQ(velmora::stacking::registrationScore(r), 0.0);
}

TEST(FreshRegistration, NoRegisteredLightEndsTheRun) {
    velmora::testing::StageHarness harness;
    harness.lights = {geometryLight(), geometryLight()};
    harness.result.registrations.assign(2, Registration{});
    velmora::stacking::RegistrationPlan plan(harness.context);
    plan.catalogs.assign(2, catalogOf(sky()));
    EXPECT_FALSE(velmora::stacking::acceptRegistrations(plan));
    EXPECT_EQ(harness.result.error, "No Light frame could be registered.");
}

TEST(FreshRegistration, PixelLightsAreAnalysedAndAStarlessOneIsExcluded) {
    fx::FieldOptions field;
    field.width = 320;
    field.height = 240;
    field.channels = 1;
    field.noiseSigma = 0.004;
    fx::ScatterOptions scatter;
    scatter.count = 70;
    scatter.seed = 3;
    const std::vector<fx::TrueStar> stars = fx::scatterStars(320, 240, scatter);
    std::vector<fx::TrueStar> moved = stars;
    for (fx::TrueStar& s : moved) {
        s.x -= 9.5;
        s.y += 4.25;
    }
    std::vector<CalibrationFrame> frames;
    field.seed = 1;
    frames.push_back({fx::renderField(field, stars), 0, 30.0});
    field.seed = 2;
    frames.push_back({fx::renderField(field, moved), 0, 30.0});
    field.seed = 3;
    frames.push_back({fx::renderField(field, {}), 0, 30.0});
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop);
        StackRun run;
        run.lights = frames;
        run.settings.lightsCalibrated = true;
        run.settings.stopAfterRegistration = stop;
        run.settings.memoryBudgetBytes = 40ULL * 1024 * 1024;  // one job: analysis reported per Light
        const Result result = run.run();
        ASSERT_EQ(result.error, "");
        const std::vector<std::string> messages = run.messages();
        EXPECT_TRUE(contains(messages, "Analyzed star catalogs 2 of 3"));
        EXPECT_TRUE(contains(messages, "Analyzed star catalogs 3 of 3"));
        EXPECT_TRUE(result.registrations[1].valid);
        EXPECT_NEAR(result.registrations[1].dx, 9.5, 0.1);
        EXPECT_NEAR(result.registrations[1].dy, -4.25, 0.1);
        EXPECT_FALSE(result.registrations[2].valid);
        EXPECT_FALSE(result.registrations[2].accepted);
        // Past acceptance the road hands the two registered Lights to the stack tail.
        EXPECT_EQ(result.registrationComplete, stop);
        EXPECT_EQ(result.integrated.isValid(), !stop);
    }
}

}  // namespace
