/*
 * Checks the alignment of a series of sky frames onto its middle frame: the gate that accepts or
 * skips a frame, the per-frame results and log, progress, failure and cancelling. Most runs
 * replace the pair registration with a planned one that recognises a frame by its pixel value, so
 * that each result can be traced to its frame. The last two tests register rendered star frames
 * with the default registration instead. Frames are handled in parallel, so shared records in
 * callbacks are locked and anything that arrives in thread order is sorted or compared without
 * regard to order.
 */
#include "jobs/registration_kit/sky_registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "kit_fixtures.h"
#include "fixtures/numbers.h"

namespace {

using velmora::fixtures::kNaN;

// Figures that pass every limit of the sky gate with room to spare.
VLRegistrationDiagnostics passing() {
    // Each gate case starts from these figures and changes what it tests, so a rejection can be
    // traced to the changed fields.
    VLRegistrationDiagnostics d;
    d.ok = true;
    d.method = "shift";
    d.movingStars = 400;
    d.matches = 300;
    d.inliers = 200;
    d.inlierRatio = 0.6;
    d.averageError = 0.4;
    d.medianError = 0.3;
    d.edgeError = 0.5;
    d.cornerError = 0.6;
    return d;
}

// Frames are tiny images whose one pixel is their index; the registration
// answers the outcome planned for the moving frame and records its anchor.
struct PlannedRegistration {
    // Keyed by frame index; the bool is the registration's return value, the diagnostics are what
    // it reports. It is filled before the run and only read during it, so it needs no lock.
    std::map<int, std::pair<bool, VLRegistrationDiagnostics>> outcomes;
    // Guards anchors and calls, which several worker threads update.
    std::mutex lock;
    // One entry per call, in the order the threads got there, not in frame order.
    std::vector<int> anchors;
    int calls = 0;

    // The returned function keeps a pointer to this object, so the plan has to outlive each run
    // that uses it.
    VL_SkyPairRegistration function() {
        return [this](const cv::Mat& anchor, const cv::Mat& moving, cv::Mat& homography,
                      VLRegistrationDiagnostics& d, VLMatchList* inliers) {
            const int id = moving.at<std::uint8_t>(0, 0);
            {
                // Held for the recording alone, so the planned registrations can otherwise
                // overlap.
                std::lock_guard<std::mutex> guard(lock);
                anchors.push_back(anchor.at<std::uint8_t>(0, 0));
                ++calls;
            }
            // at() throws for an index without a plan. A test leaves the anchor out of the map,
            // and registering the anchor against itself would then not go unnoticed.
            const auto& outcome = outcomes.at(id);
            d = outcome.second;
            // The x shift equals the frame index, and so does the length of the match list below.
            // A result stored in the wrong slot is thereby visible: frame 4 must end up with a
            // shift of 4 and four matches.
            homography = (cv::Mat_<double>(3, 3) << 1, 0, id, 0, 1, 0, 0, 0, 1);
            if (inliers != nullptr) inliers->assign(static_cast<std::size_t>(id), VLStarMatch{});
            return outcome.first;
        };
    }
};

// The tag is stored in an 8-bit pixel, so indexes stay distinct up to 255.
std::vector<cv::Mat> taggedFrames(int count) {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i) frames.emplace_back(4, 4, CV_8UC1, cv::Scalar(i));
    return frames;
}

}  // namespace

TEST(SkyRegistrationGate, LimitsAndTheirOrder) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because none of the case lambdas captures anything.
        void (*change)(VLRegistrationDiagnostics&);
        const char* reason;  // "ok" when used
    };
    // Most limits get one row on the limit, which passes, and one just past it, which fails. NaN
    // must be rejected although each ordered comparison with it is false, so a test of the form
    // "worse than the limit" would let it through. An edge or corner error that was not measured
    // is no ground for rejection, since a zone may simply hold no matches.
    const Case cases[] = {
        {"all good", [](VLRegistrationDiagnostics&) {}, "ok"},
        {"80 inliers", [](VLRegistrationDiagnostics& d) { d.inliers = 80; }, "ok"},
        {"79 inliers", [](VLRegistrationDiagnostics& d) { d.inliers = 79; }, "not enough reliable inliers"},
        {"ratio 0.25", [](VLRegistrationDiagnostics& d) { d.inlierRatio = 0.25; }, "ok"},
        {"ratio 0.2499", [](VLRegistrationDiagnostics& d) { d.inlierRatio = 0.2499; }, "inlier ratio too low"},
        {"ratio NaN", [](VLRegistrationDiagnostics& d) { d.inlierRatio = kNaN; }, "inlier ratio too low"},
        {"average 1.1", [](VLRegistrationDiagnostics& d) { d.averageError = 1.1; }, "ok"},
        {"average 1.1001", [](VLRegistrationDiagnostics& d) { d.averageError = 1.1001; }, "average error too high"},
        {"median 0.85", [](VLRegistrationDiagnostics& d) { d.medianError = 0.85; }, "ok"},
        {"median 0.8501", [](VLRegistrationDiagnostics& d) { d.medianError = 0.8501; }, "median error too high"},
        {"edge 3.5", [](VLRegistrationDiagnostics& d) { d.edgeError = 3.5; }, "ok"},
        {"edge 3.6", [](VLRegistrationDiagnostics& d) { d.edgeError = 3.6; }, "edge error too high"},
        {"edge unmeasured", [](VLRegistrationDiagnostics& d) { d.edgeError = VL_kNoError; }, "ok"},
        {"edge NaN", [](VLRegistrationDiagnostics& d) { d.edgeError = kNaN; }, "edge error too high"},
        {"corner 5", [](VLRegistrationDiagnostics& d) { d.cornerError = 5.0; }, "ok"},
        {"corner 5.01", [](VLRegistrationDiagnostics& d) { d.cornerError = 5.01; }, "corner error too high"},
        {"corner unmeasured", [](VLRegistrationDiagnostics& d) { d.cornerError = VL_kNoError; }, "ok"},
        {"inliers before average",
         [](VLRegistrationDiagnostics& d) {
             // Inliers and average both fail here; the inlier count is judged first and names the
             // reason.
             d.inliers = 10;
             d.averageError = 3.0;
         },
         "not enough reliable inliers"},
        {"a passing warning stays",
         [](VLRegistrationDiagnostics& d) { d.reason = "warning: elevated alignment error"; },
         "warning: elevated alignment error"},
        {"not ok keeps its reason",
         [](VLRegistrationDiagnostics& d) {
             // The count of 5 would fail the gate too, but a registration that is not ok keeps its
             // own, earlier reason.
             d.ok = false;
             d.inliers = 5;
             d.reason = "homography rejected";
         },
         "homography rejected"},
    };
    for (const Case& c : cases) {
        VLRegistrationDiagnostics d = passing();
        c.change(d);
        std::string reason;
        const bool used = VL_passesSkyRegistrationGate(true, d, reason);
        // The expected verdict is derived from the expected reason: a frame is used when the
        // reason is "ok" or begins with "warning".
        EXPECT_EQ(used, std::string(c.reason) == "ok" || std::string(c.reason).rfind("warning", 0) == 0) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
    }
    VLRegistrationDiagnostics failed = passing();
    failed.reason = "too few stars in moving frame";
    std::string reason;
    // The diagnostics still say ok with good figures, so this refusal rests on the registration's
    // return value, the first argument.
    EXPECT_FALSE(VL_passesSkyRegistrationGate(false, failed, reason));
    EXPECT_EQ(reason, "too few stars in moving frame");
}

TEST(SkyRegistration, EveryFrameGoesOntoTheMiddleFrameAndIsLoggedInFrameOrder) {
    // The index is the count divided by two, rounded down: 5 frames give 2, the true middle, and
    // an even count such as 4 gives the later of the two middle frames.
    EXPECT_EQ(VL_skyAnchorIndex(2), 1u);
    EXPECT_EQ(VL_skyAnchorIndex(4), 2u);
    EXPECT_EQ(VL_skyAnchorIndex(5), 2u);

    PlannedRegistration plan;
    // Two ways to be skipped: this frame registers but misses the gate by one inlier, while the
    // next one fails in the registration itself.
    VLRegistrationDiagnostics few = passing();
    few.inliers = 79;
    VLRegistrationDiagnostics noStars = passing();
    noStars.ok = false;
    noStars.reason = "too few stars in moving frame";
    // Index 2 has no entry because it is the anchor of five frames.
    plan.outcomes = {{0, {true, passing()}}, {1, {true, few}}, {3, {false, noStars}}, {4, {true, passing()}}};
    std::vector<cv::Mat> homographies;
    std::vector<VLMatchList> matches;
    std::vector<std::uint8_t> used;
    std::string log = "stale";
    std::string error;
    std::mutex lock;
    std::vector<std::int32_t> percents;
    // May be called from worker threads, hence the lock around the list.
    const VL_StageProgress progress = [&](std::int32_t percent, const std::string& stage, const std::string&) {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(stage, "Creating Registered Sky Stack");
        percents.push_back(percent);
    };
    ASSERT_TRUE(VL_computeSkyHomographyTransformsParallelRobust(taggedFrames(5), 2.5, 12.0, homographies, matches,
                                                                used, log, error, progress, {}, plan.function()));
    // Four calls for five frames, since the anchor is not registered.
    EXPECT_EQ(plan.calls, 4);
    EXPECT_TRUE(std::all_of(plan.anchors.begin(), plan.anchors.end(), [](int a) { return a == 2; }));
    // The anchor counts as used, next to frames 0 and 4.
    EXPECT_EQ(used, (std::vector<std::uint8_t>{1, 0, 1, 0, 1}));
    // Exactly zero: the anchor's matrix is a true identity, not an estimate close to one.
    EXPECT_EQ(cv::norm(homographies[2], cv::Mat::eye(3, 3, CV_64F)), 0.0);
    EXPECT_EQ(homographies[4].at<double>(0, 2), 4.0);
    // The plan did hand out a matrix and a match for frame 1; a frame rejected by the gate must
    // not keep them.
    EXPECT_TRUE(homographies[1].empty() && homographies[3].empty());
    EXPECT_EQ(matches[4].size(), 4u);
    EXPECT_TRUE(matches[1].empty() && matches[2].empty());
    // Reports can arrive in any order, so they are sorted first. Four moving frames make steps of
    // 25 percent after the initial 0.
    std::sort(percents.begin(), percents.end());
    EXPECT_EQ(percents, (std::vector<std::int32_t>{0, 25, 50, 75, 100}));

    const auto logLines = kit::lines(log);
    ASSERT_EQ(logLines.size(), 18u) << log;
    // The log counts frames from one, so anchor index 2 appears as 3.
    EXPECT_EQ(logLines[2], "skyRegistrationAnchorFrame = 3 / 5");
    EXPECT_EQ(logLines[4], "skyRegistrationUsedFrames = 3 / 5");
    EXPECT_EQ(logLines[5], "skyRegistrationSkippedFrames = 2");
    EXPECT_EQ(logLines[6], "skyRegistrationGateAverageErrorMax = 1.1");
    EXPECT_EQ(logLines[9], "skyRegistrationGateCornerErrorMax = 5");
    EXPECT_EQ(logLines[11], "skyRegistrationGateInlierRatioMin = 0.25");
    // Compared as a prefix because the thread count that follows depends on the machine.
    EXPECT_EQ(logLines[12].rfind("performanceSkyRegistration = parallel middle-anchor frame alignment, threads=", 0),
              0u);
    // The one line compared in full. It fixes the order of the fields and the three decimals of
    // the figures, such as 0.6 written as 0.600.
    EXPECT_EQ(logLines[13],
              "skyRegistrationFrame 1 = used | reason=ok | anchorFrame=3 | mode=shift | stars=400 | matches=300 | "
              "inliers=200 | ratio=0.600 | avg=0.400 | median=0.300 | edge=0.500 | corner=0.600");
    EXPECT_EQ(logLines[14].rfind("skyRegistrationFrame 2 = skipped | reason=not enough reliable inliers | ", 0), 0u);
    EXPECT_EQ(logLines[15], "skyRegistrationFrame 3 = registration-anchor | used | mode=middle-reference");
    EXPECT_EQ(logLines[16].rfind("skyRegistrationFrame 4 = skipped | reason=too few stars in moving frame | ", 0), 0u);
    EXPECT_EQ(logLines[17].rfind("skyRegistrationFrame 5 = used | ", 0), 0u);
}

TEST(SkyRegistration, FailsWhenNoMovingFramePassesOrTheJobIsCancelled) {
    PlannedRegistration plan;
    VLRegistrationDiagnostics rough = passing();
    // Just past the average limit of 1.1, so the only moving frame is skipped by the gate.
    rough.averageError = 1.1001;
    plan.outcomes = {{0, {true, rough}}};
    std::vector<cv::Mat> homographies;
    std::vector<VLMatchList> matches;
    std::vector<std::uint8_t> used;
    std::string log;
    std::string error;
    // Two frames: the second is the anchor, the first the only moving frame.
    EXPECT_FALSE(VL_computeSkyHomographyTransformsParallelRobust(taggedFrames(2), 2.5, 12.0, homographies, matches,
                                                                 used, log, error, {}, {}, plan.function()));
    EXPECT_EQ(plan.anchors, (std::vector<int>{1}));
    // The error repeats the whole log after its first line, so the reason for each skipped frame
    // reaches whoever sees just the error.
    EXPECT_EQ(error, "robust sky registration rejected all moving frames\n" + log);
    EXPECT_NE(log.find("skyRegistrationFrame 1 = skipped | reason=average error too high"), std::string::npos);

    plan.calls = 0;
    error.clear();
    // The predicate says yes from the first question, so no registration may start. The error is
    // then the plain cancel text, without the log.
    EXPECT_FALSE(VL_computeSkyHomographyTransformsParallelRobust(taggedFrames(2), 2.5, 12.0, homographies, matches,
                                                                 used, log, error, {}, [] { return true; },
                                                                 plan.function()));
    EXPECT_EQ(plan.calls, 0);
    EXPECT_EQ(error, "sky registration cancelled");

    // An empty series has no middle frame and is refused with a reason of its own.
    EXPECT_FALSE(VL_computeSkyHomographyTransformsParallelRobust({}, 2.5, 12.0, homographies, matches, used, log,
                                                                 error, {}));
    EXPECT_EQ(error, "no images loaded");
}

// Three star frames shifted against each other: the homographies found map
// each onto the middle frame's stars.
TEST(SkyRegistration, RegistersRealStarFramesOntoTheMiddleFrame) {
    const auto stars = kit::smallFieldStars(7);
    // The middle frame is unshifted, so the stars' base positions are also the anchor's.
    const double shifts[3][2] = {{-4.0, 3.0}, {0.0, 0.0}, {5.5, -2.5}};
    std::vector<cv::Mat> frames;
    for (int k = 0; k < 3; ++k) {
        frames.push_back(kit::toMat16(velmora::fixtures::renderField(
            kit::smallField(40 + static_cast<std::uint64_t>(k)), kit::shiftedStars(stars, shifts[k][0], shifts[k][1]))));
    }
    std::vector<cv::Mat> homographies;
    std::vector<VLMatchList> matches;
    std::vector<std::uint8_t> used;
    std::string log;
    std::string error;
    ASSERT_TRUE(VL_computeSkyHomographyTransformsParallelRobust(frames, 2.5, 12.0, homographies, matches, used, log,
                                                                error, {}))
        << error;
    EXPECT_EQ(used, (std::vector<std::uint8_t>{1, 1, 1})) << log;
    // Leaves out the anchor, whose homography says nothing about the registration.
    for (int k : {0, 2}) {
        const cv::Mat& h = homographies[static_cast<std::size_t>(k)];
        ASSERT_FALSE(h.empty());
        // A point of frame k maps onto the same star in the middle frame.
        const cv::Mat p = h * (cv::Mat_<double>(3, 1) << 180.0, 140.0, 1.0);
        // Dividing by the third coordinate makes the check independent of the matrix scale. For
        // frame 0 the point (180, 140) must land at (184, 137), its shift of (-4, 3) taken back.
        EXPECT_NEAR(p.at<double>(0) / p.at<double>(2), 180.0 - shifts[k][0], 0.15) << k;
        EXPECT_NEAR(p.at<double>(1) / p.at<double>(2), 140.0 - shifts[k][1], 0.15) << k;
        // A used frame has passed the gate, which asks for at least 80 inliers.
        EXPECT_GE(matches[static_cast<std::size_t>(k)].size(), 80u);
    }
}

// A cancel that comes once every frame has started is still seen inside the
// frames' own registration: the call ends cancelled, not registered.
TEST(SkyRegistration, ACancelDuringTheFramesRegistrationEndsTheCall) {
    const auto stars = kit::smallFieldStars(7);
    std::vector<cv::Mat> frames;
    for (int k = 0; k < 3; ++k) {
        frames.push_back(kit::toMat16(velmora::fixtures::renderField(
            kit::smallField(40 + static_cast<std::uint64_t>(k)), kit::shiftedStars(stars, 2.0 * k, -1.0 * k))));
    }
    std::vector<cv::Mat> homographies;
    std::vector<VLMatchList> matches;
    std::vector<std::uint8_t> used;
    std::string log;
    std::string error;
    // The two moving frames' own checks before they start answer no.
    std::atomic<int> questions{0};
    // Answers no to questions 1 and 2 and yes from the third on.
    const VL_CancelPredicate lateCancel = [&questions] { return ++questions > 2; };
    EXPECT_FALSE(VL_computeSkyHomographyTransformsParallelRobust(frames, 2.5, 12.0, homographies, matches, used, log,
                                                                 error, {}, lateCancel));
    EXPECT_EQ(error, "sky registration cancelled");

    // Asked and never answered yes, the result is the one without a cancel.
    std::vector<cv::Mat> plainHomographies;
    std::vector<VLMatchList> plainMatches;
    ASSERT_TRUE(VL_computeSkyHomographyTransformsParallelRobust(frames, 2.5, 12.0, plainHomographies, plainMatches,
                                                                used, log, error, {}))
        << error;
    // Passing a predicate may change how the work is divided, but not its outcome, which is
    // compared with the run that had none.
    ASSERT_TRUE(VL_computeSkyHomographyTransformsParallelRobust(frames, 2.5, 12.0, homographies, matches, used, log,
                                                                error, {}, [] { return false; }))
        << error;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        // Compared without tolerance: neither the questions nor the thread order may alter a
        // single element.
        EXPECT_EQ(cv::norm(homographies[k], plainHomographies[k], cv::NORM_INF), 0.0) << k;
        EXPECT_EQ(matches[k].size(), plainMatches[k].size()) << k;
    }
}
