/*
 * Tests the held-out check of a star registration on synthetic lists whose true pairing is known,
 * because each frame list is copied from its reference. The bilinear node grid is tested first, by
 * itself. A smooth wave then separates the check from a plain affine refit: at 3 px the refit
 * fails and the check passes, at 8 px the check fails too. Last come inputs that must be turned
 * down before a debug line is written.
 */
#include "registration/heldout_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/star_catalog.h"
#include "registration/pattern_cascade.h"
#include "test_support.h"

namespace {

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;

constexpr double kPi = 3.14159265358979323846;
constexpr double kWidth = 4000.0;
constexpr double kHeight = 3000.0;

// The reference stars displaced by a smooth wave of `amplitude` px, one
// period across the field on each axis: no single affine absorbs it.
std::vector<reg::StarRecord> waved(const std::vector<reg::StarRecord>& reference, double amplitude) {
    std::vector<reg::StarRecord> frame = reference;
    for (reg::StarRecord& s : frame) {
        // With 3 px, a star at x = 1000 moves by +3 and one at x = 3000 by -3, while x = 0, 2000
        // and 4000 stay put; no linear map of x follows that.
        s.x += amplitude * std::sin(2.0 * kPi * s.x / kWidth);
        s.y += amplitude * std::sin(2.0 * kPi * s.y / kHeight);
    }
    return frame;
}

const reg::Affine kIdentity{1, 0, 0, 1, 0, 0};

TEST(ResidualGrid, InterpolatesBilinearlyAndHoldsTheBorderOutside) {
    // A field linear in the node indices is reproduced exactly between nodes.
    reg::ResidualNodeGrid grid{};
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 7; ++c) grid[static_cast<std::size_t>(r * 7 + c)] = 2.0 + 3.0 * c - 1.5 * r;
    }
    const auto linear = [](double u, double v) { return 2.0 + 3.0 * u - 1.5 * v; };
    for (const reg::Point2 p : {reg::Point2{0, 0}, reg::Point2{1234.5, 777.25}, reg::Point2{4000, 3000},
                                reg::Point2{3999.9, 10}}) {
        EXPECT_NEAR(reg::sampleResidualGrid(kWidth, kHeight, grid, p.x, p.y),
                    linear(6.0 * p.x / kWidth, 4.0 * p.y / kHeight), 1e-12);
    }
    // Both coordinates are clamped: u = 0 and v = 4 give 2 - 6 = -4. The NaN x below counts as 0
    // and gives 2.
    EXPECT_NEAR(reg::sampleResidualGrid(kWidth, kHeight, grid, -500, 9000), linear(0, 4), 1e-12);
    EXPECT_NEAR(reg::sampleResidualGrid(kWidth, kHeight, grid, std::nan(""), 0), linear(0, 0), 1e-12);
}

TEST(HeldOutCheck, ASmoothFieldPassesWhereTheAffineRefitFails) {
    const std::vector<reg::StarRecord> reference = fx::makeStarCatalog(5, 800, kWidth, kHeight);
    const std::vector<reg::StarRecord> frame = waved(reference, 3.0);
    const reg::RegistrationProfile profile = reg::makeRegistrationProfile(0, {4000, 3000, 0.0, false});

    // The same lists must defeat the refit, or the pass below would show nothing that an affine
    // could not do.
    EXPECT_FALSE(reg::refitAffine(reference, frame, kIdentity, "refit", profile).valid);

    const reg::testing::DebugVariable debug;
    ::testing::internal::CaptureStderr();
    const reg::PatternAttempt attempt = reg::checkHeldOutDdc(reference, frame, kIdentity, "held-out", profile);
    const std::string text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(attempt.valid);
    EXPECT_EQ(attempt.method, "held-out");
    EXPECT_EQ(attempt.affine, kIdentity);  // the transform is kept as it is
    EXPECT_EQ(attempt.baseMatches, 800u);
    EXPECT_EQ(attempt.matchSet.pairs.size(), 800u);
    EXPECT_DOUBLE_EQ(attempt.matchFraction, 1.0);
    EXPECT_LE(attempt.matchSet.median, 1.75);
    EXPECT_LE(attempt.matchSet.max, 7.0);
    ASSERT_EQ(reg::testing::linesStartingWith(text, "heldout ddc raw=800 validation=").size(), 1u) << text;
    // The nine characters are the end of the debug line, newline included; the assertion above
    // guarantees that the text is long enough.
    EXPECT_EQ(text.substr(text.size() - 9), " valid=1\n");

    // A wave too strong for the 7 x 5 field: the held-out stars are missed.
    const reg::PatternAttempt strong = reg::checkHeldOutDdc(reference, waved(reference, 8.0), kIdentity, "h", profile);
    EXPECT_FALSE(strong.valid);
    EXPECT_GT(strong.matchSet.median, 1.75);
}

TEST(HeldOutCheck, EarlyReturnsAreNotValidAndSilent) {
    const reg::RegistrationProfile profile = reg::makeRegistrationProfile(0, {4000, 3000, 0.0, false});
    // Perfect pairs, but too few, under an implausible transform, or all in one corner.
    const std::vector<reg::StarRecord> fiftyNine = fx::makeStarCatalog(6, 59, kWidth, kHeight);
    std::vector<reg::StarRecord> corner = fx::makeStarCatalog(7, 200, 1000, 750);
    // The stars end up in x 3000 to 4000 and y 2250 to 3000, a sixteenth of the field, so it is
    // their spread that fails.
    for (reg::StarRecord& s : corner) {
        s.x += 3000.0;
        s.y += 2250.0;
    }
    struct Case {
        const char* name;
        std::vector<reg::StarRecord> stars;
        reg::Affine affine;
        std::uint64_t baseMatches;
    };
    const Case cases[] = {
        {"59 pairs", fiftyNine, kIdentity, 59},
        {"mirrored", fiftyNine, {-1, 0, 0, 1, 0, 0}, 0},
        {"seven of 24 cells at most", corner, kIdentity, 200},
    };
    // Debug output is on, so an empty capture shows that the check returned before its report.
    const reg::testing::DebugVariable debug;
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        const reg::PatternAttempt attempt = reg::checkHeldOutDdc(c.stars, c.stars, c.affine, "h", profile);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_FALSE(attempt.valid) << c.name;
        // The mirrored case expects 0 although the same stars give 59 under the identity: the
        // transform is rejected before pairs are counted.
        EXPECT_EQ(attempt.baseMatches, c.baseMatches) << c.name;
        EXPECT_TRUE(attempt.matchSet.pairs.empty()) << c.name;
        EXPECT_EQ(attempt.matchSet.rms, reg::kInfinity) << c.name;
    }
}

}  // namespace
