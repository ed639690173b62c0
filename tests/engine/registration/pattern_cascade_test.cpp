#include "registration/pattern_cascade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <functional>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "fixtures/star_catalog.h"
#include "runtime/parallel.h"
#include "test_support.h"

namespace {

namespace reg = velmora::registration;
namespace fx = velmora::fixtures;
using reg::testing::star;

constexpr double kPi = 3.14159265358979323846;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

reg::PatternAttempt attemptWith(bool valid, double mean, std::uint64_t pairs, std::uint64_t baseMatches,
                                double fraction, const char* method) {
    reg::PatternAttempt attempt;
    attempt.valid = valid;
    attempt.matchSet.mean = mean;
    attempt.matchSet.pairs.resize(pairs);
    attempt.baseMatches = baseMatches;
    attempt.matchFraction = fraction;
    attempt.method = method;
    return attempt;
}

TEST(PatternCascade, FewerThanThreeStarsGiveTheDefaultSolution) {
    const std::vector<reg::StarRecord> two = {star(10, 10), star(200, 40)};
    const std::vector<reg::StarRecord> many = fx::makeStarCatalog(1, 100, 1000, 1000);
    for (const reg::Solution& s : {reg::registerStarPatterns(two, many, {}), reg::registerStarPatterns(many, two, {})}) {
        EXPECT_FALSE(s.valid);
        EXPECT_FALSE(s.usedFallback);
        EXPECT_TRUE(s.method.empty());
        EXPECT_EQ(s.affine, (reg::Affine{1, 0, 0, 1, 0, 0}));
        EXPECT_EQ(s.referenceStars, 0u);
        EXPECT_EQ(s.frameStars, 0u);
        EXPECT_EQ(s.matches, 0u);
        EXPECT_EQ(s.elapsedMs, 0.0);
        EXPECT_EQ(s.scale, 1.0);
    }
}

TEST(PatternCascade, IdenticalListsStopAfterTheShiftStage) {
    const std::vector<reg::StarRecord> field = fx::makeStarCatalog(2, 500, 4000, 3000);
    reg::RegistrationProfile profile = reg::makeRegistrationProfile(1, {4000, 3000, 0.0, false});

    // Every later stage that runs writes a debug line; none may appear.
    const reg::testing::DebugVariable debug;
    ::testing::internal::CaptureStderr();
    const reg::Solution shift = reg::registerStarPatterns(field, field, profile);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(shift.valid);
    EXPECT_FALSE(shift.usedFallback);
    EXPECT_EQ(shift.method, "shift-affine-refit");
    EXPECT_EQ(shift.matches, 500u);
    EXPECT_EQ(shift.referenceStars, 500u);
    EXPECT_EQ(shift.frameStars, 500u);
    EXPECT_NEAR(shift.rotationDeg, 0.0, 1e-9);
    EXPECT_NEAR(shift.scale, 1.0, 1e-12);
    EXPECT_NEAR(shift.rmsResidual, 0.0, 1e-9);
    EXPECT_EQ(shift.residualSamples.size(), 500u);
    EXPECT_GT(shift.elapsedMs, 0.0);

    profile.useSeed = true;
    const reg::Solution seeded = reg::registerStarPatterns(field, field, profile);
    EXPECT_TRUE(seeded.valid);
    EXPECT_EQ(seeded.method, "image-seed-affine-refit");
}

TEST(PatternCascade, KeepBestPrefersLowerMeansThenMorePairs) {
    reg::AttemptSlots slots;
    slots.bestValid = attemptWith(false, reg::kInfinity, 0, 10, 0.0, "seed");
    slots.mostMatches = slots.bestValid;

    reg::keepBestPatternAttempt(slots, attemptWith(true, 0.30, 400, 600, 0.66, "a"));
    EXPECT_EQ(slots.bestValid.method, "a");  // any valid attempt beats an invalid one
    // Means within 0.025: more pairs win.
    reg::keepBestPatternAttempt(slots, attemptWith(true, 0.32, 500, 900, 0.55, "b"));
    EXPECT_EQ(slots.bestValid.method, "b");
    // Clearly worse mean: kept out whatever its count, yet it has the most pairs.
    reg::keepBestPatternAttempt(slots, attemptWith(true, 0.40, 900, 1000, 0.9, "c"));
    EXPECT_EQ(slots.bestValid.method, "b");
    EXPECT_EQ(slots.mostMatches.method, "c");
    // Clearly better mean wins with fewer pairs.
    reg::keepBestPatternAttempt(slots, attemptWith(true, 0.25, 300, 400, 0.75, "d"));
    EXPECT_EQ(slots.bestValid.method, "d");
    // Same pairs: the larger match fraction; a full tie keeps the earlier.
    reg::keepBestPatternAttempt(slots, attemptWith(true, 0.26, 300, 350, 0.86, "e"));
    EXPECT_EQ(slots.bestValid.method, "e");
    reg::keepBestPatternAttempt(slots, attemptWith(true, 0.26, 300, 350, 0.86, "f"));
    EXPECT_EQ(slots.bestValid.method, "e");
    // Invalid attempts only compete for the most pairs, ties going to more base matches.
    reg::keepBestPatternAttempt(slots, attemptWith(false, 0.1, 900, 1500, 0.6, "g"));
    EXPECT_EQ(slots.bestValid.method, "e");
    EXPECT_EQ(slots.mostMatches.method, "g");
    reg::keepBestPatternAttempt(slots, attemptWith(false, 0.1, 900, 1500, 0.6, "h"));
    EXPECT_EQ(slots.mostMatches.method, "g");
}

TEST(PatternCascade, SolutionSamplesAndEdgeIndicators) {
    // A 50 x 50 lattice paired with itself; residuals are put on by hand.
    std::vector<reg::StarRecord> frame;
    for (int r = 0; r < 50; ++r) {
        for (int c = 0; c < 50; ++c) frame.push_back(star(40.0 * c, 30.0 * r));
    }
    reg::PatternAttempt attempt;
    attempt.affine = {std::cos(0.5), -std::sin(0.5), std::sin(0.5), std::cos(0.5), 0, 0};
    attempt.method = "m";
    attempt.valid = true;
    for (std::uint64_t k = 0; k < frame.size(); ++k) attempt.matchSet.pairs.push_back({k, k});
    std::vector<reg::StarRecord> reference;
    for (const reg::StarRecord& s : frame) {
        const reg::Point2 p = reg::applyAffine(attempt.affine, s.x, s.y);
        reference.push_back(star(p.x, p.y));
    }
    reg::computeMatchStatistics(attempt.matchSet, reference, frame, attempt.affine);

    const reg::Solution all = reg::buildSolution(attempt, reference, frame, 3000, 2600);
    EXPECT_EQ(all.referenceStars, 3000u);
    EXPECT_EQ(all.frameStars, 2600u);
    EXPECT_EQ(all.matches, 2500u);
    EXPECT_NEAR(all.rotationDeg, 0.5 * 180.0 / kPi, 1e-9);
    EXPECT_NEAR(all.scale, 1.0, 1e-12);
    ASSERT_EQ(all.residualSamples.size(), 2048u);  // the first 2048 pairs
    EXPECT_EQ(all.residualSamples.back().frameX, frame[2047].x);
    EXPECT_EQ(all.residualSamples.back().frameY, frame[2047].y);
    EXPECT_EQ(all.occupiedCells, 24u);
    EXPECT_FALSE(all.edgeDistortion);

    // 40 full rows: fewer than 2048 pairs, all sampled. Residuals of 1 px
    // on the outer ring of the sampled extent only: the edges are distorted.
    attempt.matchSet.pairs.resize(40 * 50);
    attempt.matchSet.max = 1.0;
    std::vector<reg::StarRecord> bent = reference;
    for (std::size_t k = 0; k < attempt.matchSet.pairs.size(); ++k) {
        const double u = frame[k].x / (40.0 * 49);
        const double v = frame[k].y / (30.0 * 39);
        if (u < 0.2 || u > 0.8 || v < 0.2 || v > 0.8) bent[k].x += 1.0;
    }
    const reg::Solution edges = reg::buildSolution(attempt, bent, frame, 2500, 2500);
    ASSERT_EQ(edges.residualSamples.size(), 2000u);
    EXPECT_NEAR(edges.residualSamples.front().dx, 1.0, 1e-9);
    EXPECT_NEAR(edges.residualSamples.front().distance, 1.0, 1e-9);
    EXPECT_NEAR(edges.innerMeanResidual, 0.0, 1e-9);
    EXPECT_NEAR(edges.outerMeanResidual, 1.0, 1e-9);
    EXPECT_TRUE(edges.edgeDistortion);

    attempt.matchSet.pairs.resize(11);  // too few samples to judge
    EXPECT_FALSE(reg::buildSolution(attempt, bent, frame, 2500, 2500).edgeDistortion);
}

// Residuals of 0.3 px, `extra` px more on the pairs `bend` picks, on a
// 50 x 40 lattice: the distortion flag of the solution.
bool flaggedWith(const std::function<bool(double u, double v, std::size_t k)>& bend, double extra,
                 double* outerMean = nullptr, double* innerMean = nullptr) {
    std::vector<reg::StarRecord> frame;
    for (int r = 0; r < 40; ++r) {
        for (int c = 0; c < 50; ++c) frame.push_back(star(40.0 * c, 30.0 * r));
    }
    reg::PatternAttempt attempt;
    attempt.method = "m";
    attempt.valid = true;
    std::vector<reg::StarRecord> reference = frame;
    for (std::size_t k = 0; k < frame.size(); ++k) {
        attempt.matchSet.pairs.push_back({k, k});
        const double u = frame[k].x / (40.0 * 49);
        const double v = frame[k].y / (30.0 * 39);
        reference[k].x += (k % 2 == 0 ? 1.0 : -1.0) * (0.3 + (bend(u, v, k) ? extra : 0.0));
    }
    reg::computeMatchStatistics(attempt.matchSet, reference, frame, attempt.affine);
    const reg::Solution solution = reg::buildSolution(attempt, reference, frame, 2000, 2000);
    if (outerMean != nullptr) *outerMean = solution.outerMeanResidual;
    if (innerMean != nullptr) *innerMean = solution.innerMeanResidual;
    return solution.edgeDistortion;
}

TEST(PatternCascade, DistortionFlagNeedsBentEdgesNotOneOutlyingMatch) {
    // Undistorted, with one match 1.3 px off: an outlier, not a bent field.
    EXPECT_FALSE(flaggedWith([](double, double, std::size_t k) { return k == 777; }, 1.0));
    // Nor do a few dozen of them spread over the field (1% of the matches).
    EXPECT_FALSE(flaggedWith([](double, double, std::size_t k) { return k % 97 == 3; }, 1.0));
    // The outermost ring of the field (9% of the matches) bent by 1.2 px:
    // distorted, though the outer mean alone stays within its rule; so are
    // the four corners alone.
    double outer = 0.0;
    double inner = 0.0;
    const auto ring = [](double u, double v, std::size_t) { return u < 0.01 || u > 0.99 || v < 0.01 || v > 0.99; };
    EXPECT_TRUE(flaggedWith(ring, 0.9, &outer, &inner));
    EXPECT_LE(outer, std::max(1.3 * inner, 0.5));
    EXPECT_FALSE(flaggedWith(ring, 0.6));  // 0.9 px there: within a pixel
    const auto corners = [](double u, double v, std::size_t) { return (u < 0.05 || u > 0.95) && (v < 0.05 || v > 0.95); };
    EXPECT_TRUE(flaggedWith(corners, 0.9));
}

// RMS over the matched stars of the distance between where the solution and
// the true transform put each star's noise-free frame position.
struct Recovery {
    double rmsError = 0.0;
    std::uint64_t counted = 0;
};

Recovery truthError(const reg::Solution& solution, const fx::StarPair& pair) {
    std::unordered_map<std::uint64_t, std::size_t> frameAt;
    for (std::size_t j = 0; j < pair.frame.size(); ++j) {
        frameAt[std::bit_cast<std::uint64_t>(pair.frame[j].x) * 31 + std::bit_cast<std::uint64_t>(pair.frame[j].y)] = j;
    }
    Recovery recovery;
    double sum = 0.0;
    for (const reg::ResidualSample& sample : solution.residualSamples) {
        const auto found =
            frameAt.find(std::bit_cast<std::uint64_t>(sample.frameX) * 31 + std::bit_cast<std::uint64_t>(sample.frameY));
        if (found == frameAt.end() || pair.frameCatalogIndex[found->second] < 0) continue;
        const fx::StarPoint q = pair.frameTruePosition[found->second];
        const reg::Point2 fitted = reg::applyAffine(solution.affine, q.x, q.y);
        const fx::StarPoint truth = fx::mapAffine(pair.frameToReference, q);
        sum += (fitted.x - truth.x) * (fitted.x - truth.x) + (fitted.y - truth.y) * (fitted.y - truth.y);
        ++recovery.counted;
    }
    recovery.rmsError = std::sqrt(sum / static_cast<double>(std::max<std::uint64_t>(recovery.counted, 1)));
    return recovery;
}

TEST(PatternCascade, RecoversLargeRotationsScalesAndShiftsWithinTheNoise) {
    constexpr double kNoise = 0.2;  // px per axis, in each list's own pixels
    struct Case {
        double angle, scale, shiftX, shiftY, missing, extra;
        std::uint64_t density;
        std::uint32_t mode;
    };
    const Case cases[] = {
        {0.0, 1.0, 850.0, -600.0, 0.10, 0.10, 1500, 0},
        {37.0, 1.0, -400.0, 300.0, 0.20, 0.20, 2000, 1},
        {-120.0, 0.5, 500.0, 350.0, 0.30, 0.30, 2000, 1},
        {180.0, 2.0, 60.0, -40.0, 0.10, 0.10, 2500, 1},
    };
    for (const Case& c : cases) {
        const std::string name = "angle " + std::to_string(c.angle) + " scale " + std::to_string(c.scale);
        fx::StarPairSetup setup;
        setup.seed = 41;
        setup.referenceDensityStars = c.density;
        setup.frameToReference =
            fx::similarityAbout(c.angle, c.scale, {2000 / c.scale, 1500 / c.scale}, {2000, 1500}, {c.shiftX, c.shiftY});
        setup.noiseSigma = kNoise;
        setup.missingFraction = c.missing;
        setup.extraFraction = c.extra;
        const fx::StarPair pair = fx::makeStarPair(setup);
        const reg::Solution solution = reg::registerStarPatterns(
            pair.reference, pair.frame, reg::makeRegistrationProfile(c.mode, {4000, 3000, 0.0, false}));
        ASSERT_TRUE(solution.valid) << name;
        EXPECT_FALSE(solution.usedFallback) << name;
        EXPECT_NEAR(solution.rotationDeg, c.angle == 180.0 ? 180.0 * std::copysign(1.0, solution.rotationDeg) : c.angle,
                    0.01)
            << name;
        EXPECT_NEAR(solution.scale, c.scale, 1e-4 * c.scale) << name;

        // Both positions carry the noise; the frame's is scaled into
        // reference pixels. A least-squares affine over N pairs misplaces
        // the stars it was fitted on by sigma * sqrt(6 / N) RMS (six
        // parameters); twice that is beyond the chi-square tail (p < 1e-3).
        const double sigma = kNoise * std::sqrt(1.0 + c.scale * c.scale);
        const Recovery recovery = truthError(solution, pair);
        ASSERT_GE(recovery.counted, solution.matches * 95 / 100) << name;
        const double bound = 2.0 * sigma * std::sqrt(6.0 / static_cast<double>(solution.matches));
        ASSERT_LE(bound, 0.05) << name << ": too few matches for the target";
        EXPECT_LE(recovery.rmsError, bound) << name << " with " << solution.matches << " matches";
    }
}

TEST(PatternCascade, UnrelatedFieldsNeverRegister) {
    // Random pairs over the profiles of the same setup, another setup and
    // fixed-camera sequences, run concurrently as the stacking run does.
    // Under the sanitizers, which slow the search several times over, a
    // quarter of the pairs keeps the run short while still covering the code.
    const std::uint64_t count = kSanitized ? 50 : 200;
    constexpr std::uint64_t kSizes[] = {40, 60, 90};
    constexpr std::uint32_t kModes[] = {0, 2, 1};
    std::vector<reg::Solution> solutions(static_cast<std::size_t>(count));
    velmora::runtime::parallelFor(count, velmora::runtime::hardwareThreads(), [&](std::uint64_t k) {
        const std::uint64_t size = kSizes[k % 3];
        const std::vector<reg::StarRecord> a = fx::makeStarCatalog(1000 + 2 * k, size, 4000, 3000);
        const std::vector<reg::StarRecord> b = fx::makeStarCatalog(1001 + 2 * k, size + k % 7, 4000, 3000);
        const reg::RegistrationProfile profile = reg::makeRegistrationProfile(kModes[k / 3 % 3], {4000, 3000, 0.0, false});
        solutions[k] = reg::registerStarPatterns(a, b, profile);
    });
    for (std::uint64_t k = 0; k < count; ++k) {
        EXPECT_FALSE(solutions[k].valid) << "pair " << k << ": " << solutions[k].method << " with "
                                         << solutions[k].matches << " matches";
    }
}

TEST(PatternCascade, CrowdedUnrelatedFieldsNeverRegister) {
    // Dense fields are where chance neighbours are many.
    for (const std::uint32_t mode : {0u, 1u}) {
        const std::vector<reg::StarRecord> a = fx::makeStarCatalog(70 + mode, 2500, 4000, 3000);
        const std::vector<reg::StarRecord> b = fx::makeStarCatalog(80 + mode, 2500, 4000, 3000);
        const reg::Solution s = reg::registerStarPatterns(a, b, reg::makeRegistrationProfile(mode, {4000, 3000, 0.0, false}));
        EXPECT_FALSE(s.valid) << mode << ": " << s.method << " with " << s.matches;
    }
}

TEST(PatternCascade, HeldOutCheckRescuesTheSmoothlyDistortedPentagonStage) {
    const std::vector<reg::StarRecord> reference = fx::makeStarCatalog(5, 300, 4000, 3000);
    const auto waved = [&](double amplitude) {
        std::vector<reg::StarRecord> frame = reference;
        for (reg::StarRecord& s : frame) {
            s.x += amplitude * std::sin(2.0 * kPi * s.x / 4000.0);
            s.y += amplitude * std::sin(2.0 * kPi * s.y / 3000.0);
        }
        return frame;
    };
    const reg::RegistrationProfile profile = reg::makeRegistrationProfile(0, {4000, 3000, 0.0, false});

    const reg::Solution rescued = reg::registerStarPatterns(reference, waved(3.0), profile);
    EXPECT_TRUE(rescued.valid);
    EXPECT_FALSE(rescued.usedFallback);
    EXPECT_EQ(rescued.method, "pentagon-pattern-affine-refit+heldout-ddc");

    // Stronger: nothing is valid, and the attempt with the most pairs is
    // handed back as a fallback, never as a valid solution.
    const reg::Solution fallback = reg::registerStarPatterns(reference, waved(8.0), profile);
    EXPECT_FALSE(fallback.valid);
    EXPECT_TRUE(fallback.usedFallback);
    EXPECT_GE(fallback.matches, 12u);
    EXPECT_FALSE(fallback.method.empty());
}

}  // namespace

namespace {

// A turned frame: the shift stage cannot take it, the matchers after it can.
fx::StarPair turnedPair() {
    fx::StarPairSetup setup;
    setup.seed = 41;
    setup.referenceDensityStars = 2000;
    setup.frameToReference = fx::similarityAbout(37.0, 1.0, {2000, 1500}, {2000, 1500}, {-400.0, 300.0});
    setup.noiseSigma = 0.2;
    setup.missingFraction = 0.2;
    setup.extraFraction = 0.2;
    return fx::makeStarPair(setup);
}

}  // namespace

// A cancel is asked between the matchers and within them; once it answers
// yes the cascade gives up with an invalid solution, without running the
// matchers still to come. One that never answers yes changes nothing.
TEST(PatternCascade, ACancelGivesUpAndOneThatNeverFiresChangesNothing) {
    const fx::StarPair pair = turnedPair();
    reg::RegistrationImageInfo info{4000, 3000, 0.0, false};
    const reg::Solution plain = reg::registerStarPatterns(pair.reference, pair.frame, reg::makeRegistrationProfile(1, info));
    ASSERT_TRUE(plain.valid);

    std::atomic<int> asked{0};
    const std::function<bool()> never = [&asked] {
        ++asked;
        return false;
    };
    info.cancel = &never;
    const reg::Solution heard = reg::registerStarPatterns(pair.reference, pair.frame, reg::makeRegistrationProfile(1, info));
    EXPECT_GT(asked.load(), 1);
    EXPECT_TRUE(heard.valid);
    EXPECT_EQ(heard.affine, plain.affine);
    EXPECT_EQ(heard.method, plain.method);
    EXPECT_EQ(heard.matches, plain.matches);

    for (const int firstYes : {1, 2, 20}) {
        SCOPED_TRACE(firstYes);
        asked = 0;
        const std::function<bool()> later = [&asked, firstYes] { return ++asked >= firstYes; };
        info.cancel = &later;
        const reg::Solution cancelled =
            reg::registerStarPatterns(pair.reference, pair.frame, reg::makeRegistrationProfile(1, info));
        EXPECT_FALSE(cancelled.valid);
        EXPECT_LE(asked.load(), firstYes + 1);  // and once more before the next matcher
        // The sequence cascade gives up too, without its second try.
        asked = 0;
        EXPECT_FALSE(reg::registerSequenceFrame(pair.reference, pair.frame, info).valid);
        EXPECT_LE(asked.load(), firstYes + 2);
    }
}

namespace {

// A landscape's frame: the sky turned about a point above the field, the
// foreground's detections at the very same pixels. No attempt is good enough
// to end the cascade early, so every matcher runs.
fx::StarPair foregroundPair() {
    fx::StarPairSetup setup;
    setup.seed = 7;
    setup.referenceDensityStars = 900;
    setup.frameToReference = fx::similarityAbout(1.2, 1.0, {1500, -1500}, {1500, -1500}, {0.0, 0.0});
    setup.noiseSigma = 0.35;
    setup.missingFraction = 0.1;
    setup.extraFraction = 0.1;
    fx::StarPair pair = fx::makeStarPair(setup);
    for (const reg::StarRecord& fixed : fx::makeStarCatalog(8, 120, 4000, 900)) {
        reg::StarRecord low = fixed;
        low.y += 2100.0;
        pair.reference.push_back(low);
        pair.frame.push_back(low);
    }
    return pair;
}

std::size_t pentagonLines(const std::string& text) { return reg::testing::linesStartingWith(text, "pentagons").size(); }

void expectSameSolution(const reg::Solution& actual, const reg::Solution& expected) {
    EXPECT_EQ(actual.valid, expected.valid);
    EXPECT_EQ(actual.method, expected.method);
    EXPECT_EQ(actual.affine, expected.affine);
    EXPECT_EQ(actual.matches, expected.matches);
    EXPECT_EQ(actual.rmsResidual, expected.rmsResidual);
}

}  // namespace

// The stacking run solves a Light without an angle limit first and, where
// that finds the field within the limit, once more with it; the second solve
// takes the matchers' proposals from the first instead of searching again,
// and must end where a solve of its own would.
TEST(PatternCascade, ASecondSolveTakingTheFirstsProposalsEndsWhereItsOwnWould) {
    const fx::StarPair pairs[] = {foregroundPair(), turnedPair()};
    for (const fx::StarPair& pair : pairs) {
        const reg::RegistrationProfile limited = reg::makeRegistrationProfile(0, {4000, 3000, 0.0, true});
        reg::RegistrationProfile turned = limited;
        turned.maxAngleDeg = 180.0;
        turned.patternsOnly = true;
        const reg::testing::DebugVariable debug;

        reg::CascadeMemo memo;
        ::testing::internal::CaptureStderr();
        reg::registerStarPatterns(pair.reference, pair.frame, turned, memo);
        const std::size_t first = pentagonLines(::testing::internal::GetCapturedStderr());
        ::testing::internal::CaptureStderr();
        const reg::Solution own = reg::registerStarPatterns(pair.reference, pair.frame, limited);
        const std::size_t searched = pentagonLines(::testing::internal::GetCapturedStderr());
        ::testing::internal::CaptureStderr();
        const reg::Solution taken = reg::registerStarPatterns(pair.reference, pair.frame, limited, memo);
        EXPECT_EQ(pentagonLines(::testing::internal::GetCapturedStderr()), 0u);
        EXPECT_EQ(first, 1u);
        expectSameSolution(taken, own);
        if (&pair == &pairs[0]) {
            // The case this is for: the limited solve searches patterns too.
            EXPECT_EQ(searched, 1u);
            EXPECT_TRUE(own.valid);
            EXPECT_NEAR(own.rotationDeg, 1.2, 0.05);
        }
    }

    // A search a cancel cut short (within the pentagon matcher, which asks
    // every 16 candidates) leaves nothing for the next solve to take.
    const fx::StarPair pair = foregroundPair();
    reg::RegistrationImageInfo info{4000, 3000, 0.0, true};
    int asked = 0;
    const std::function<bool()> cancel = [&asked] { return ++asked >= 4; };
    info.cancel = &cancel;
    reg::RegistrationProfile cut = reg::makeRegistrationProfile(0, info);
    cut.patternsOnly = true;
    reg::CascadeMemo memo;
    EXPECT_FALSE(reg::registerStarPatterns(pair.reference, pair.frame, cut, memo).valid);
    EXPECT_GE(asked, 4);
    EXPECT_EQ(memo.found, (std::array<std::int8_t, reg::kCascadeStages>{}));
    info.cancel = nullptr;
    const reg::RegistrationProfile plain = reg::makeRegistrationProfile(0, info);
    expectSameSolution(reg::registerStarPatterns(pair.reference, pair.frame, plain, memo),
                       reg::registerStarPatterns(pair.reference, pair.frame, plain));
}
