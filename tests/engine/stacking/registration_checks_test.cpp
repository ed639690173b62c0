/*
 * Checks the star-based test of a registration, the rule that lets a candidate replace the current
 * one, and the helpers around them. Seeded random star lists are carried through a known affine by
 * moved, so verifyRegistrationOnStars can be held against the truth. The acceptance and copy tests
 * skip the matching and start from the hand-made record of passedCheck. The last tests cover
 * affine arithmetic and the catalog built for wide-field work.
 */
#include "stacking/registration_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "fixtures/random.h"

namespace {

using velmora::fixtures::Random;
using velmora::stacking::acceptRegistration;
using velmora::stacking::Affine;
using velmora::stacking::buildWideFieldCatalog;
using velmora::stacking::composeAffine;
using velmora::stacking::copyCheckToRegistration;
using velmora::stacking::maxAffineDisplacement;
using velmora::stacking::Registration;
using velmora::stacking::RegistrationCheck;
using velmora::stacking::verifyRegistrationOnStars;
using velmora::stardetection::StarRecord;

// Residuals read as infinite when a check has too few matches to measure, so a failed check cannot
// look like a precise one.
constexpr double kInf = std::numeric_limits<double>::infinity();

// `count` stars over a width x height box, positions noisy by `noise`.
std::vector<StarRecord> stars(std::size_t count, double x0, double y0, double width, double height, std::uint64_t seed) {
    // The generator is local, so a seed gives the same list on each call; lists that should differ
    // need different seeds.
    Random random(seed);
    std::vector<StarRecord> list(count);
    for (std::size_t k = 0; k < count; ++k) {
        // Ids start at 1 because 0 stands for a star without an id, as in the wide-field test
        // below.
        list[k].id = k + 1;
        list[k].x = x0 + width * random.uniform();
        list[k].y = y0 + height * random.uniform();
    }
    return list;
}

// Carries stars through an affine stored as {xx, xy, yx, yy, shift x, shift y}. Order and ids stay
// those of the source, and the noise is added to each axis separately.
std::vector<StarRecord> moved(const std::vector<StarRecord>& source, const Affine& a, double noise, std::uint64_t seed) {
    Random random(seed);
    std::vector<StarRecord> list = source;
    for (StarRecord& s : list) {
        // Both inputs are saved first, since the new y needs the old x after s.x has been
        // overwritten.
        const double x = s.x;
        const double y = s.y;
        s.x = a[0] * x + a[1] * y + a[4] + noise * random.normal();
        s.y = a[2] * x + a[3] * y + a[5] + noise * random.normal();
    }
    return list;
}

TEST(RegistrationCheck, CorrectsAConstantOffsetAndMeasuresResiduals) {
    const std::vector<StarRecord> source = stars(400, 0, 0, 3000, 2000, 1);
    const Affine truth{0.999, -0.02, 0.02, 0.999, 40.0, -25.0};
    const std::vector<StarRecord> reference = moved(source, truth, 0.2, 2);
    Affine off = truth;
    off[4] -= 2.0;  // 2 px off: matched at 10 px, then corrected by the median
    const RegistrationCheck check = verifyRegistrationOnStars(reference, source, off, nullptr);
    EXPECT_TRUE(check.passed);
    EXPECT_NEAR(check.affine[4], truth[4], 0.05);
    EXPECT_NEAR(check.affine[5], truth[5], 0.05);
    // A few stars may be lost or paired wrongly in a random field, so the count has a little room
    // below 400.
    EXPECT_GE(check.matches, 390U);
    EXPECT_EQ(check.occupiedCells, 24U);
    // Both lists hold 400 stars, so the fraction is the same whichever of them it is taken over.
    EXPECT_NEAR(check.matchFraction, static_cast<double>(check.matches) / 400.0, 1e-12);
    // Distances of 2-D Gaussian offsets of sigma 0.2: RMS 0.2 * sqrt(2).
    EXPECT_NEAR(check.rmsResidual, 0.283, 0.03);
    EXPECT_LE(check.medianResidual, check.p90Residual);
    EXPECT_LE(check.p90Residual, check.p95Residual);
    EXPECT_LE(check.p99Residual, check.maxResidual);
    EXPECT_LE(check.robustMaxResidual, check.maxResidual);
    EXPECT_GT(check.centerRms, 0.0);
    EXPECT_GT(check.edgeRms, 0.0);
}

TEST(RegistrationCheck, FailsOnTooFewMatchesOrCoverage) {
    const Affine identity{1, 0, 0, 1, 0, 0};
    // 100 source and 1000 reference stars need 8 matches; 7 are not enough.
    std::vector<StarRecord> reference = stars(1000, 0, 0, 4000, 3000, 3);
    std::vector<StarRecord> source = stars(93, 5000, 5000, 100, 100, 4);  // far away: never match
    // Copies of reference stars 0, 100 and so on up to 600 match exactly under the identity and
    // bring the source to 100 stars.
    for (std::size_t k = 0; k < 7; ++k) source.push_back(reference[k * 100]);
    RegistrationCheck check = verifyRegistrationOnStars(reference, source, identity, nullptr);
    EXPECT_FALSE(check.passed);
    // Below the minimum the seven pairs are not reported: the count falls back to 0 and the
    // residuals to infinity.
    EXPECT_EQ(check.matches, 0U);
    EXPECT_EQ(check.rmsResidual, kInf);
    EXPECT_EQ(check.edgeRms, kInf);
    // Star 900 is not among the seven copied before, so it adds a new pair and reaches the minimum
    // of 8.
    source.push_back(reference[900]);
    check = verifyRegistrationOnStars(reference, source, identity, nullptr);
    EXPECT_EQ(check.matches, 8U);

    // Every match in one corner: one cell, however small the residuals.
    std::vector<StarRecord> corner = stars(60, 0, 0, 300, 300, 5);
    std::vector<StarRecord> far = stars(60, 3000, 2000, 1, 1, 6);  // sets the frame extent
    // Sixty stars in a 300 x 300 corner plus one near (3000, 2000). Without that one the extent
    // would shrink to the corner, and the same matches would spread over more cells.
    std::vector<StarRecord> frame = corner;
    frame.insert(frame.end(), far.begin(), far.begin() + 1);
    check = verifyRegistrationOnStars(corner, frame, identity, nullptr);
    EXPECT_EQ(check.occupiedCells, 1U);
    // The matched stars are identical, so the residual is exactly 0 and the verdict must come from
    // the coverage.
    EXPECT_EQ(check.rmsResidual, 0.0);
    EXPECT_FALSE(check.passed);

    // With no reference stars the affine passed in comes back unchanged, here with its scale of 2.
    const RegistrationCheck empty = verifyRegistrationOnStars({}, frame, {2, 0, 0, 2, 1, 1}, nullptr);
    EXPECT_FALSE(empty.passed);
    EXPECT_EQ(empty.affine[0], 2.0);
    EXPECT_EQ(empty.medianResidual, kInf);
}

// Baseline for the acceptance and copy tests. Round figures make the limits easy to reckon: 95 %
// of 100 matches is 95, and 5 % of a robust maximum of 3.0 is 0.15.
RegistrationCheck passedCheck() {
    RegistrationCheck check;
    check.matches = 100;
    check.occupiedCells = 20;
    check.rmsResidual = 1.0;
    check.p95Residual = 2.0;
    check.p99Residual = 3.0;
    check.robustMaxResidual = 3.0;
    check.edgeRms = 1.2;
    check.passed = true;
    return check;
}

TEST(RegistrationCheck, AcceptanceTable) {
    const RegistrationCheck current = passedCheck();
    RegistrationCheck failedCurrent = current;
    failedCurrent.passed = false;
    const struct {
        const char* why;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*edit)(RegistrationCheck&);
        bool expected;
    } cases[] = {
        {"equal", [](RegistrationCheck&) {}, true},
        {"not passed", [](RegistrationCheck& c) { c.passed = false; }, false},
        {"95% of the matches", [](RegistrationCheck& c) { c.matches = 95; }, true},
        {"94% of the matches", [](RegistrationCheck& c) { c.matches = 94; }, false},
        {"one cell fewer", [](RegistrationCheck& c) { c.occupiedCells = 19; }, true},
        {"two cells fewer", [](RegistrationCheck& c) { c.occupiedCells = 18; }, false},
        {"RMS at the factor", [](RegistrationCheck& c) { c.rmsResidual = 0.9; }, true},
        {"RMS above the factor", [](RegistrationCheck& c) { c.rmsResidual = 0.91; }, false},
        {"P95 1% up", [](RegistrationCheck& c) { c.p95Residual = 2.02; }, true},
        {"P95 2% up", [](RegistrationCheck& c) { c.p95Residual = 2.04; }, false},
        {"P99 2% up", [](RegistrationCheck& c) { c.p99Residual = 3.06; }, false},
        {"robust max +0.15 (within 5%)", [](RegistrationCheck& c) { c.robustMaxResidual = 3.15; }, true},
        {"robust max +0.2", [](RegistrationCheck& c) { c.robustMaxResidual = 3.2; }, false},
        {"edge 2% up", [](RegistrationCheck& c) { c.edgeRms = 1.23; }, false},
    };
    for (const auto& c : cases) {
        RegistrationCheck candidate = current;
        // The candidate starts exactly at the RMS limit, 0.9 * 1.0, so an unedited row passes and
        // a refused row fails through its own edit. The edit has to run afterwards, or the rows
        // that set the RMS would be overwritten.
        candidate.rmsResidual = 0.9;
        c.edit(candidate);
        EXPECT_EQ(acceptRegistration(candidate, current, 0.9), c.expected) << c.why;
    }
    // Ten matches against 100 and an RMS over the factor would both be refused if the current
    // check had passed.
    RegistrationCheck worse = current;
    worse.matches = 10;
    EXPECT_TRUE(acceptRegistration(worse, failedCurrent, 0.9));  // anything passed beats a failed check
    // The factor of 1.0 below lets the equal RMS through, which leaves the edge figure as the one
    // difference. A current value of 0 switches that comparison off, so even 50 is accepted.
    RegistrationCheck noEdge = current;
    noEdge.edgeRms = 0.0;
    RegistrationCheck edgy = current;
    edgy.edgeRms = 50.0;
    EXPECT_TRUE(acceptRegistration(edgy, noEdge, 1.0));  // no edge figure to compare with
}

TEST(RegistrationCheck, CopiesStatisticsButNotTheAffineOrTheVerdict) {
    RegistrationCheck check = passedCheck();
    // Far from the identity, so a copied affine would show up as a = 2 and dx = 5 in the
    // registration.
    check.affine = {2, 0, 0, 2, 5, 5};
    check.medianResidual = 0.7;
    check.p90Residual = 1.5;
    check.maxResidual = 4.0;
    check.matchFraction = 0.4;
    check.centerRms = 0.8;
    Registration registration;
    // The check has passed while the registration is not valid, so copying the verdict would flip
    // this flag.
    registration.valid = false;
    copyCheckToRegistration(registration, check);
    EXPECT_EQ(registration.matches, 100U);
    EXPECT_EQ(registration.occupiedCells, 20U);
    EXPECT_EQ(registration.matchFraction, 0.4);
    EXPECT_EQ(registration.rmsResidual, 1.0);
    EXPECT_EQ(registration.medianResidual, 0.7);
    EXPECT_EQ(registration.p90Residual, 1.5);
    EXPECT_EQ(registration.p95Residual, 2.0);
    EXPECT_EQ(registration.p99Residual, 3.0);
    EXPECT_EQ(registration.maxResidual, 4.0);
    EXPECT_EQ(registration.robustMaxResidual, 3.0);
    EXPECT_EQ(registration.centerRms, 0.8);
    EXPECT_EQ(registration.edgeRms, 1.2);
    EXPECT_EQ(registration.a, 1.0);
    EXPECT_EQ(registration.dx, 0.0);
    EXPECT_FALSE(registration.valid);
}

TEST(AffineHelpers, ComposeAndDisplacement) {
    const Affine a{0.8, -0.6, 0.6, 0.8, 10.0, -4.0};
    const Affine b{2.0, 0.5, -0.25, 1.5, 3.0, 7.0};
    // The right-hand affine is applied first. The origin goes through b to (3, 7) and then through
    // a to (8.2, 3.4).
    const Affine ab = composeAffine(a, b);
    // Three points that do not lie on one line determine an affine completely, so agreement on
    // them covers all six coefficients.
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {13.0, -2.5}, {400.0, 300.0}}) {
        const double bx = b[0] * x + b[1] * y + b[4];
        const double by = b[2] * x + b[3] * y + b[5];
        EXPECT_NEAR(ab[0] * x + ab[1] * y + ab[4], a[0] * bx + a[1] * by + a[4], 1e-9);
        EXPECT_NEAR(ab[2] * x + ab[3] * y + ab[5], a[2] * bx + a[3] * by + a[5], 1e-9);
    }
    // A pure shift moves each corner by the same distance, here hypot(3, 4) = 5.
    EXPECT_DOUBLE_EQ(maxAffineDisplacement({1, 0, 0, 1, 3, 4}, 100, 50), 5.0);
    // A 2x scale moves the far corner (w, h), not (w - 1, h - 1), the most.
    EXPECT_DOUBLE_EQ(maxAffineDisplacement({2, 0, 0, 2, 0, 0}, 30, 40), 50.0);
}

TEST(WideFieldCatalog, ScalesLargeFramesAndKeepsIdsUnique) {
    std::vector<StarRecord> list(4);
    list[0].id = 7;
    list[0].x = 100.0;
    list[0].y = 50.0;
    list[0].snr = 30.0;
    list[1].id = 7;  // duplicate
    // Each star offers a different figure to stand in for the flux: star 0 its snr, star 1 its
    // peak because the snr is NaN, and star 2 its confidence. The negative flux of star 3 must end
    // as 0.
    list[1].peak = 0.4;
    list[1].snr = std::nan("");
    list[2].id = 0;  // none
    list[2].confidence = 0.9;
    list[3].id = (std::uint64_t{1} << 62) + 2;  // takes the value star 1 would get first
    list[3].flux = -5.0;
    const auto catalog = buildWideFieldCatalog(list, 12288, 8192);
    EXPECT_EQ(catalog.analysisWidth, 6144U);
    EXPECT_EQ(catalog.analysisHeight, 4096U);
    EXPECT_EQ(catalog.imageWidth, 12288U);
    ASSERT_EQ(catalog.stars.size(), 4U);
    EXPECT_EQ(catalog.stars[0].id, 7U);
    // Replacement ids are 2^62 plus the position counted from 1, handed out in list order. Star 1
    // therefore gets 2^62 + 2, which star 3 brought along, and star 3 has to move to 2^62 + 4.
    EXPECT_EQ(catalog.stars[1].id, (std::uint64_t{1} << 62) + 2);
    EXPECT_EQ(catalog.stars[2].id, (std::uint64_t{1} << 62) + 3);
    EXPECT_EQ(catalog.stars[3].id, (std::uint64_t{1} << 62) + 4);  // its own id was taken by star 1
    // Scaling works on pixel edges, half a pixel off the centre coordinates: (100 + 0.5) / 2 - 0.5
    // = 49.75, not 50. The image coordinates keep the full-size position.
    EXPECT_DOUBLE_EQ(catalog.stars[0].x, 100.5 / 2.0 - 0.5);
    EXPECT_DOUBLE_EQ(catalog.stars[0].imageY, 50.0);
    EXPECT_EQ(catalog.stars[0].flux, 30.0);
    EXPECT_EQ(catalog.stars[1].flux, 0.4);
    EXPECT_EQ(catalog.stars[2].flux, 0.9);
    EXPECT_EQ(catalog.stars[3].flux, 0.0);

    // A frame of this size keeps its own dimensions, so the star positions pass through unscaled.
    const auto small = buildWideFieldCatalog(list, 3000, 2000);
    EXPECT_EQ(small.analysisWidth, 3000U);
    EXPECT_DOUBLE_EQ(small.stars[0].x, 100.0);
    EXPECT_THROW(buildWideFieldCatalog(list, 0, 2000), std::invalid_argument);
}

}  // namespace
