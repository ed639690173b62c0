/*
 * Checks the registration of star pairs from the judgement of a single match set up to whole
 * frames. The upper calls take the shared solver stage as a function argument, so the tests can
 * pass in a stage that fails, succeeds or returns a chosen homography and see what the cascade and
 * the diagnostics make of it. In a match the first star belongs to the reference and the second to
 * the moving frame, and homographies map moving positions onto reference ones. Failed calls are
 * also checked for what they report and what they leave in their output arguments.
 */
#include "jobs/registration_kit/pair_registration.h"

#include <gtest/gtest.h>

#include <cmath>

#include "jobs/registration_kit/star_matchers.h"
#include "kit_fixtures.h"

using kit::candidateAt;

namespace {

// Sets the method and leaves ok at its default, which has to be false for the cascade to go on to
// its own matchers.
VLRegistrationResult failingSharedStage(const VLCandidates&, const VLCandidates&, std::int32_t, double) {
    VLRegistrationResult result;
    result.method = "standalone-failed";
    return result;
}

// Exact matches of a translation by (5, -3) over a grid of moving positions.
VLMatchList translatedMatches(std::size_t count) {
    VLMatchList matches;
    for (std::size_t i = 0; i < count; ++i) {
        // The steps 37 and 53 share no factor with 600 and 400, so x repeats only after 600
        // matches and y after 400. For i = 17 the moving star is at (20 + 29, 15 + 101) = (49,
        // 116) and its reference at (54, 113).
        const double x = 20.0 + static_cast<double>((i * 37) % 600);
        const double y = 15.0 + static_cast<double>((i * 53) % 400);
        matches.emplace_back(candidateAt(x + 5.0, y - 3.0), candidateAt(x, y));
    }
    return matches;
}

// Leaves matches and inliers empty; a test whose callee reads the matches has to fill them in
// itself.
VLRegistrationResult okResult(double error, std::int32_t inliers, double ratio) {
    VLRegistrationResult r;
    r.ok = true;
    r.homography = cv::Mat::eye(3, 3, CV_64F);
    r.averageError = error;
    r.inlierCount = inliers;
    r.inlierRatio = ratio;
    return r;
}

// Largest absolute difference of any matrix element. It holds for matrices scaled to a last
// element of 1, as the expected one is, and applies one tolerance to the shift in pixels and to
// the linear part alike.
double translationError(const cv::Mat& h, double tx, double ty) {
    const cv::Mat expected = (cv::Mat_<double>(3, 3) << 1, 0, tx, 0, 1, ty, 0, 0, 1);
    return cv::norm(h, expected, cv::NORM_INF);
}

}  // namespace

// Takes the same exact translation at three list lengths, because the length decides whether there
// is a fit and whether a refit follows it.
TEST(MatchSetEvaluation, JudgesTheFitAndItsInliers) {
    // These 24 matches agree perfectly, so the refusal comes from their number. The failed result
    // still carries the method and the matches, with 9999.0 in place of an error.
    const VLRegistrationResult few = VL_evaluateMatchSet("shift", translatedMatches(24));
    EXPECT_FALSE(few.ok);
    EXPECT_EQ(few.method, "shift");
    EXPECT_EQ(few.matches.size(), 24u);
    EXPECT_TRUE(few.homography.empty());
    EXPECT_EQ(few.averageError, 9999.0);

    // Under 80 tight matches: the first fit stands over the whole list, so
    // the outliers count in the error and the inlier list is the whole list.
    VLMatchList withOutliers = translatedMatches(40);
    // Moves three reference stars 30 px sideways; the other 37 matches stay exact.
    for (std::size_t i : {3u, 17u, 29u}) withOutliers[i].first.preciseX += 30.0;
    const VLRegistrationResult small = VL_evaluateMatchSet("triangle-pattern", withOutliers);
    ASSERT_TRUE(small.ok);
    EXPECT_EQ(small.inliers.size(), 40u);
    EXPECT_DOUBLE_EQ(small.averageError, VL_meanReprojectionError(small.homography, withOutliers));
    // The count is separate from the list: the list holds all 40 matches, while the ratio is the
    // count divided by 40.
    EXPECT_DOUBLE_EQ(small.inlierRatio, small.inlierCount / 40.0);

    // Enough tight matches: the refit on them wins and the outliers drop out.
    VLMatchList many = translatedMatches(200);
    // Displaces matches 0, 10, ... 190, which is 20 of 200. The 180 left over give the ratio 180 /
    // 200 = 0.9 expected below.
    for (std::size_t i = 0; i < many.size(); i += 10) many[i].first.preciseY += 30.0;
    const VLRegistrationResult large = VL_evaluateMatchSet("quad-pattern", many);
    ASSERT_TRUE(large.ok);
    EXPECT_LT(translationError(large.homography, 5.0, -3.0), 1e-6);
    EXPECT_EQ(large.inlierCount, 180);
    EXPECT_EQ(large.inliers.size(), 180u);
    EXPECT_DOUBLE_EQ(large.inlierRatio, 0.9);
    EXPECT_LT(large.averageError, 1e-6);
}

TEST(MatcherCascade, EarlyAcceptanceAndBestResultRules) {
    // All three limits are inclusive: error up to 0.28, at least 1200 inliers, ratio from 0.65.
    // Each of the next three lines misses a single limit by a small step, so a dropped or swapped
    // comparison shows up.
    EXPECT_TRUE(VL_passesEarlyAcceptance(okResult(0.28, 1200, 0.65)));
    EXPECT_FALSE(VL_passesEarlyAcceptance(okResult(0.28, 1199, 0.65)));
    EXPECT_FALSE(VL_passesEarlyAcceptance(okResult(0.281, 1200, 0.65)));
    EXPECT_FALSE(VL_passesEarlyAcceptance(okResult(0.28, 1200, 0.649)));
    // Figures far inside the limits, so that ok alone can be the ground for refusal. The table
    // below uses it too, where its low error of 0.1 must not count.
    VLRegistrationResult notOk = okResult(0.1, 5000, 1.0);
    notOk.ok = false;
    EXPECT_FALSE(VL_passesEarlyAcceptance(notOk));

    // The rows follow the order of the rules: ok first, then an error difference beyond a small
    // tolerance, then the inlier count, then the ratio. 0.52 against 0.50 is within the tolerance,
    // so 101 inliers beat 100; 0.53 is outside it, so not even 900 inliers help. A full tie keeps
    // the earlier stage's result.
    const struct {
        const char* name;
        VLRegistrationResult best;
        VLRegistrationResult candidate;
        bool replaces;
    } cases[] = {
        {"not ok never replaces", okResult(5.0, 10, 0.1), notOk, false},
        {"ok replaces not ok", notOk, okResult(5.0, 10, 0.1), true},
        {"0.02 worse with more inliers", okResult(0.50, 100, 0.5), okResult(0.52, 101, 0.5), true},
        {"0.03 worse with more inliers", okResult(0.50, 100, 0.5), okResult(0.53, 900, 0.9), false},
        {"0.03 better with fewer inliers", okResult(0.53, 900, 0.9), okResult(0.50, 100, 0.5), true},
        {"equal counts, higher ratio", okResult(0.50, 100, 0.5), okResult(0.51, 100, 0.6), true},
        {"all equal keeps the best", okResult(0.50, 100, 0.5), okResult(0.50, 100, 0.5), false},
    };
    for (const auto& c : cases) EXPECT_EQ(VL_replacesBestResult(c.best, c.candidate), c.replaces) << c.name;
}

TEST(MatcherCascade, LaterStagesWinWhenTheSharedSolverFails) {
    std::vector<VLStarCandidate> reference;
    std::vector<VLStarCandidate> moving;
    kit::makeCandidatePair(150, 1000, {0.0, 1.0, -12.0, 7.0}, 31, reference, moving);
    // The pair is built with the shift (-12, 7), and the homography leads back from moving to
    // reference, hence the opposite signs in the expected (12, -7).
    const VLRegistrationResult shifted = VL_registerStarSets(reference, moving, 100, 4.0, failingSharedStage);
    EXPECT_EQ(shifted.method, "shift");
    ASSERT_TRUE(shifted.ok);
    EXPECT_LT(translationError(shifted.homography, 12.0, -7.0), 0.01);

    kit::makeCandidatePair(150, 1000, {20.0, 1.05, 40.0, -60.0}, 32, reference, moving);
    // With a turn and a scale change no single translation lines the stars up, so the shift stage
    // has to give way to the triangle patterns, which must find all 150 stars.
    const VLRegistrationResult rotated = VL_registerStarSets(reference, moving, 100, 4.0, failingSharedStage);
    EXPECT_EQ(rotated.method, "triangle-pattern");
    ASSERT_TRUE(rotated.ok);
    EXPECT_LT(rotated.averageError, 1e-3);
    EXPECT_EQ(rotated.inlierCount, 150);

    // An ok shared result ends the cascade at once, whatever the later stages would find.
    const VLRegistrationResult shared = VL_registerStarSets(
        reference, moving, 100, 4.0, [](const VLCandidates&, const VLCandidates&, std::int32_t, double) {
            // Poor figures on purpose: 8 inliers at ratio 0.05 are far from early acceptance, and
            // the triangle stage has just solved this same pair well. The stub's result must stand
            // all the same.
            VLRegistrationResult r = okResult(3.0, 8, 0.05);
            r.method = "standalone-stub";
            return r;
        });
    EXPECT_EQ(shared.method, "standalone-stub");
}

TEST(PairRegistration, RegistersShiftedStarFramesWithTheSharedSolver) {
    const kit::FramePair pair = kit::makeShiftedPair(10.0, -5.0);
    cv::Mat homography;
    VLMatchList inliers;
    ASSERT_TRUE(VL_registerFramePair(pair.reference, pair.moving, 2.5, 4500, 500, 12.0, homography, &inliers));
    // The moving frame is displaced by (10, -5), so mapping it back takes (-10, 5).
    EXPECT_LT(translationError(homography, -10.0, 5.0), 0.2);
    EXPECT_GE(inliers.size(), 100u);

    VLRegistrationDiagnostics diagnostics;
    // The inlier list is optional here; null means the caller wants the diagnostics without it.
    ASSERT_TRUE(VL_registerWithDiagnostics(pair.reference, pair.moving, 2.5, 4500, 500, 12.0, homography, diagnostics,
                                           nullptr));
    EXPECT_EQ(diagnostics.reason, "ok");
    EXPECT_TRUE(diagnostics.ok);
    // rfind with start position 0 can match at the beginning only, which makes it a prefix test.
    // The shared solver's variants are told apart by what follows the prefix.
    EXPECT_EQ(diagnostics.method.rfind("standalone-", 0), 0u) << diagnostics.method;
    EXPECT_GE(diagnostics.refStars, 140);
    EXPECT_LT(diagnostics.averageError, 0.2);
    EXPECT_LT(diagnostics.medianError, 0.2);

    // A frame without stars: no registration, outputs untouched.
    const cv::Mat blank(pair.moving.size(), pair.moving.type(), cv::Scalar(3000));
    // Seven times the identity and a list of one match serve as markers: a write to either output
    // would change the values checked after the call.
    cv::Mat untouched = cv::Mat::eye(3, 3, CV_64F) * 7.0;
    VLMatchList keep = {VLStarMatch(candidateAt(1, 1), candidateAt(2, 2))};
    EXPECT_FALSE(VL_registerFramePair(pair.reference, blank, 2.5, 4500, 500, 12.0, untouched, &keep));
    EXPECT_EQ(untouched.at<double>(0, 0), 7.0);
    EXPECT_EQ(keep.size(), 1u);
    // diagnostics still holds "ok" from the successful run above, so the reason checked next must
    // have been written by this call.
    EXPECT_FALSE(VL_registerWithDiagnostics(pair.reference, blank, 2.5, 4500, 500, 12.0, homography, diagnostics,
                                            nullptr));
    EXPECT_EQ(diagnostics.reason, "too few stars in moving frame");

    // An ok stage whose homography collapses the frame is no pair registration.
    const VL_SharedRegistrationStage collapsing = [](const VLCandidates&, const VLCandidates&, std::int32_t, double) {
        VLRegistrationResult r = okResult(0.1, 30, 1.0);
        // Sends each point to (5, 5), so the frame's area becomes zero although the stage reports
        // ok with a ratio of 1.
        r.homography = (cv::Mat_<double>(3, 3) << 0, 0, 5, 0, 0, 5, 0, 0, 1);
        r.matches = translatedMatches(30);
        return r;
    };
    // The markers from the blank frame are still in place and must survive this later kind of
    // failure too.
    EXPECT_FALSE(VL_registerFramePair(pair.reference, pair.moving, 2.5, 4500, 500, 12.0, untouched, &keep, collapsing));
    EXPECT_EQ(untouched.at<double>(0, 0), 7.0);
    EXPECT_EQ(keep.size(), 1u);
}

TEST(PairRegistration, DiagnosticsReasons) {
    VLCandidates stars80;
    // A grid of 10 columns and 8 rows, 30 px apart, reaching from (10, 10) to (280, 220) and so
    // inside the 400 x 300 frames used below.
    for (int i = 0; i < 80; ++i) stars80.push_back(candidateAt(10.0 + (i % 10) * 30.0, 10.0 + (i / 10) * 30.0));
    // One star short of the 80 that each frame must have.
    const VLCandidates stars79(stars80.begin(), stars80.end() - 1);
    // Builds a stage with a chosen error and homography. Both are captured by value, but copies of
    // a cv::Mat share their data, so stages made from the same matrix refer to one buffer.
    auto stub = [](double error, cv::Mat h) {
        return [error, h](const VLCandidates&, const VLCandidates&, std::int32_t, double) {
            VLRegistrationResult r = okResult(error, 30, 1.0);
            r.homography = h;
            r.matches = translatedMatches(30);
            r.method = "standalone-stub";
            return r;
        };
    };
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
    const cv::Mat collapse = (cv::Mat_<double>(3, 3) << 0, 0, 5, 0, 0, 5, 0, 0, 1);
    // The star lists are held by reference and must outlive the table. With the limit of 12.0
    // passed below, an error of 7.0 gives a warning and still registers, while 12.5 fails. A
    // collapsed homography after a warning must replace the warning with the failure's reason.
    const struct {
        const char* name;
        const VLCandidates& reference;
        const VLCandidates& moving;
        VL_SharedRegistrationStage stage;
        bool ok;
        const char* reason;
    } cases[] = {
        {"reference stars", stars79, stars80, stub(0.5, identity), false, "too few stars in reference frame"},
        {"moving stars", stars80, stars79, stub(0.5, identity), false, "too few stars in moving frame"},
        {"warning", stars80, stars80, stub(7.0, identity), true, "warning: elevated alignment error"},
        {"too high", stars80, stars80, stub(12.5, identity), false, "average alignment error too high"},
        {"collapsed", stars80, stars80, stub(0.5, collapse), false, "homography collapsed image area"},
        {"collapsed after warning", stars80, stars80, stub(7.0, collapse), false, "homography collapsed image area"},
        {"plain", stars80, stars80, stub(0.5, identity), true, "ok"},
    };
    for (const auto& c : cases) {
        cv::Mat homography;
        VLRegistrationDiagnostics diagnostics;
        // A leftover text in the output shows whether the call sets the reason on each path,
        // success included.
        diagnostics.reason = "stale";
        const bool ok = VL_diagnoseRegistration(c.reference, c.moving, cv::Size(400, 300), cv::Size(400, 300), 500,
                                                12.0, homography, diagnostics, nullptr, c.stage);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(diagnostics.ok, c.ok) << c.name;
        EXPECT_EQ(diagnostics.reason, c.reason) << c.name;
    }
    // Figures of a run that got through the cascade.
    cv::Mat homography;
    VLRegistrationDiagnostics diagnostics;
    VLMatchList inliers;
    ASSERT_TRUE(VL_diagnoseRegistration(stars80, stars80, cv::Size(700, 500), cv::Size(400, 300), 500, 12.0,
                                        homography, diagnostics, &inliers, stub(0.5, identity)));
    EXPECT_EQ(diagnostics.matches, 30);
    EXPECT_EQ(diagnostics.inliers, 30);
    EXPECT_EQ(diagnostics.method, "standalone-stub");
    EXPECT_EQ(inliers.size(), 30u) << "no inliers in the stage result: all its matches";
    // The stage claims an error of 0.5, yet the median is about 5.83: it is measured anew from the
    // matches and the homography instead of being taken over.
    EXPECT_NEAR(diagnostics.medianError, std::hypot(5.0, 3.0), 1e-9) << "errors of the matches under identity";
    EXPECT_NE(diagnostics.centerError, 9999.0);

    // Unrelated star lists: no stage finds a usable homography.
    VLCandidates reference;
    VLCandidates moving;
    VLCandidates unused;
    // The two calls use different seeds, and one list is kept from each, so reference and moving
    // share no transform. The shared stage fails as well, which leaves the cascade with nothing.
    kit::makeCandidatePair(80, 900, {}, 21, reference, unused);
    kit::makeCandidatePair(80, 900, {}, 22, unused, moving);
    EXPECT_FALSE(VL_diagnoseRegistration(reference, moving, cv::Size(900, 900), cv::Size(900, 900), 500, 12.0,
                                         homography, diagnostics, nullptr, failingSharedStage));
    EXPECT_EQ(diagnostics.reason, "homography estimation failed");
}
