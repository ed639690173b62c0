/*
 * Exercises the frame loop that builds a star trail on the host: neighbour choice, comet fading,
 * the per-pixel Lighten merge, and the workers that load frames, reject outliers and merge the
 * rest into one shared target. The end-to-end tests write a synthetic sequence to disk, build a
 * host state from a job and the first frame, run the workers on it and then read the output,
 * counters and error text from that state. Expected trails are computed directly from the
 * in-memory frames. The remaining tests cover cancellation, failure and the scope that holds
 * OpenCV to one thread.
 */
#include "jobs/star_trail_kit/star_trail_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "images/opencv_thread_scope.h"
#include "jobs/temp_dir.h"
#include "jobs/registration_kit/kit_fixtures.h"

namespace {

constexpr int kFrames = 4;
constexpr int kStreakFrame = 2;
// Both the value drawn for the streak and the base of the limit in expectStreakRemoved, which
// skips places where the other frames reach half of it, 15000.
constexpr double kStreakLevel = 30000.0;

// A drifting 16-bit star field (so neighbours need registering) with a
// satellite streak across frame 2. Four channels: B, G, R scaled apart and an
// alpha that differs per frame.
struct Sequence {
    // The paths and frames run in parallel: frames[i] is the image that was written to paths[i].
    // Keeping the directory in the same struct ties its lifetime to the paths that point into it.
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<cv::Mat> frames;
};

// Drawing and checking share this one mask, so both mean the same pixels. The end points are fixed
// and lie inside the 360 x 280 frames.
cv::Mat streakMask(cv::Size size) {
    cv::Mat m = cv::Mat::zeros(size, CV_8UC1);
    cv::line(m, cv::Point(20, 40), cv::Point(340, 230), cv::Scalar(255), 2);
    return m;
}

// Returns void because ASSERT_TRUE needs that. A failed write ends this helper, not the calling
// test.
void writeSequence(Sequence& s, int channels) {
    const auto stars = kit::smallFieldStars(11);
    for (int i = 0; i < kFrames; ++i) {
        // The same stars are drawn in each frame, moved by (1.0, 0.6) per step, so frame 3 is off
        // by (3.0, 1.8). The field seed changes with the frame.
        cv::Mat gray = kit::toMat16(velmora::fixtures::renderField(kit::smallField(40 + static_cast<std::uint64_t>(i)),
                                                                   kit::shiftedStars(stars, 1.0 * i, 0.6 * i)));
        cv::Mat frame;
        if (channels == 1) {
            frame = gray;
        } else {
            std::vector<cv::Mat> planes = {gray * 0.8, gray, gray * 0.9};
            // Alpha rises from 20000 in frame 0 to 47000 in frame 3, so the maximum names the
            // frame it came from. It would still fit 16 bits at frame 5 (65000) but saturate at
            // frame 6.
            if (channels == 4) planes.push_back(cv::Mat(gray.size(), CV_16UC1, cv::Scalar(20000 + 9000 * i)));
            cv::merge(planes, frame);
        }
        // Painted after the merge so that the channel scales do not apply and the streak is
        // equally bright in each channel. This overwrites alpha too: 30000 instead of frame 2's
        // 38000.
        if (i == kStreakFrame) frame.setTo(cv::Scalar::all(kStreakLevel), streakMask(gray.size()));
        s.paths.push_back(s.dir.file("frame" + std::to_string(i) + ".tif"));
        ASSERT_TRUE(cv::imwrite(s.paths.back(), frame));
        s.frames.push_back(frame);
    }
}

VLStarTrailNativeJob jobFor(const Sequence& s, const std::string& mode) {
    VLStarTrailNativeJob job;
    job.inputs = s.paths;
    job.rejectionMode = mode;
    return job;
}

cv::Mat plainLighten(const std::vector<cv::Mat>& frames) {
    // The clone matters: a Mat copy shares its pixels, and assigning the maximum back to it would
    // overwrite the caller's first frame. The list must not be empty.
    cv::Mat out = frames.front().clone();
    for (const cv::Mat& f : frames) out = cv::max(out, f);
    return out;
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
    // Size and type come first because cv::norm throws on images that differ in either; the short
    // circuit keeps it from being called then.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// 255 where any sample of `a` differs from `b` (`greater`: is above it).
cv::Mat pixelsWhere(const cv::Mat& a, const cv::Mat& b, int comparison) {
    cv::Mat any = cv::Mat::zeros(a.size(), CV_8UC1);
    std::vector<cv::Mat> pa;
    std::vector<cv::Mat> pb;
    // Compared plane by plane because cv::compare on a multi-channel image gives a multi-channel
    // mask, while callers need one byte per pixel. Both images must have the same size and channel
    // count.
    cv::split(a, pa);
    cv::split(b, pb);
    for (std::size_t c = 0; c < pa.size(); ++c) {
        cv::Mat hit;
        cv::compare(pa[c], pb[c], hit, comparison);
        any |= hit;
    }
    return any;
}

// Brightest sample of each pixel's 7 x 7 surroundings over all channels.
cv::Mat localPeak(const cv::Mat& image) {
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    cv::Mat peak = planes[0].clone();
    // Stops after three planes, so alpha is left out. The alpha of the other frames reaches 47000,
    // above the 15000 limit used by the caller, and would mark the whole image as hidden.
    for (std::size_t c = 1; c < std::min<std::size_t>(planes.size(), 3); ++c) peak = cv::max(peak, planes[c]);
    cv::dilate(peak, peak, cv::Mat::ones(7, 7, CV_8UC1));
    return peak;
}

// On the streak the trail is only what the other frames bring, except beside
// stars about as bright as the streak, which the neighbour tests compare
// against (a streak crossing such a star is no outlier there). Away from it,
// the plain Lighten but for a few pixels the rejection may take from noise.
void expectStreakRemoved(const cv::Mat& trail, const std::vector<cv::Mat>& frames) {
    // Copying the vector copies Mat headers only, so erasing the streak frame here leaves the
    // caller's list and pixels as they were.
    std::vector<cv::Mat> others = frames;
    others.erase(others.begin() + kStreakFrame);
    const cv::Mat othersTrail = plainLighten(others);
    const cv::Mat streak = streakMask(trail.size());
    const cv::Mat hidden = localPeak(othersTrail) >= kStreakLevel * 0.5;
    // One-sided on purpose: the trail may be darker than the other frames' maximum where a pixel
    // was rejected, but must not be brighter, since that light could come from the streak frame
    // alone.
    EXPECT_EQ(cv::countNonZero(pixelsWhere(trail, othersTrail, cv::CMP_GT) & streak & ~hidden), 0);
    EXPECT_LT(cv::countNonZero(streak & hidden), cv::countNonZero(streak) / 4);  // most of it is tested
    cv::Mat near;
    // A 25 x 25 kernel widens the streak by 12 pixels on each side, which keeps grown rejection
    // masks out of the comparison with the plain Lighten.
    cv::dilate(streak, near, cv::Mat::ones(25, 25, CV_8UC1));
    EXPECT_LE(cv::countNonZero(pixelsWhere(trail, plainLighten(frames), cv::CMP_NE) & ~near), 10);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    // If the file cannot be opened, nothing is inserted and the result is an empty string, so the
    // caller's search for text fails instead of this helper.
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Distance grows step by step, with the earlier frame before the later one, until twice the half
// window is collected or the frames run out. For 10 frames, index 1 and half window 2, distance 1
// gives 0 and 2, distance 2 gives 3, and distance 3 gives 4.
TEST(StarTrailNeighbors, NearestFirstReachingFurtherNearTheEnds) {
    const struct {
        std::int32_t n, i, halfWindow;
        std::vector<std::int32_t> expected;
    } cases[] = {
        {10, 0, 2, {1, 2, 3, 4}},
        {10, 1, 2, {0, 2, 3, 4}},
        {10, 5, 2, {4, 6, 3, 7}},
        {10, 9, 2, {8, 7, 6, 5}},
        {2, 0, 2, {1}},
        {2, 1, 4, {0}},
        {3, 1, 1, {0, 2}},
        {20, 10, 7, {9, 11, 8, 12, 7, 13, 6, 14, 5, 15}},  // half window capped at 5
        {1, 0, 2, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VL_starTrailNeighborIndices(c.n, c.i, c.halfWindow), c.expected) << c.n << " " << c.i;
    }
}

// Strength is the percentage of frames that fade: 50 percent of 10 gives L = 5, and the weight is
// i / (L - 1), so frame 1 gets 0.25 and frame 4 reaches 1. Reverse counts from the other end, both
// takes the smaller of the two, and an unknown direction acts as forward.
TEST(StarTrailComet, FadeWeightsPerDirection) {
    VLStarTrailNativeJob job;
    job.cometEnabled = true;
    job.cometStrength = 50.0;
    const struct {
        const char* direction;
        std::vector<double> weights;
    } cases[] = {
        {"forward", {0, 0.25, 0.5, 0.75, 1, 1, 1, 1, 1, 1}},
        {"reverse", {1, 1, 1, 1, 1, 1, 0.75, 0.5, 0.25, 0}},
        {"both", {0, 0.25, 0.5, 0.75, 1, 1, 0.75, 0.5, 0.25, 0}},
        {"sideways", {0, 0.25, 0.5, 0.75, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        job.cometDirection = c.direction;
        for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(VL_cometFadeWeight(job, 10, i), c.weights[i]) << c.direction << i;
    }
    job.cometDirection = "forward";
    job.cometStrength = 10.0;  // L = 1 still fades over two frames
    EXPECT_DOUBLE_EQ(VL_cometFadeWeight(job, 10, 0), 0.0);
    EXPECT_DOUBLE_EQ(VL_cometFadeWeight(job, 10, 1), 1.0);
    // Zero strength, a single frame and a disabled comet each mean full weight. Without this, a
    // one-frame job would get weight 0 and come out black.
    job.cometStrength = 0.0;
    EXPECT_DOUBLE_EQ(VL_cometFadeWeight(job, 10, 0), 1.0);
    job.cometStrength = 50.0;
    EXPECT_DOUBLE_EQ(VL_cometFadeWeight(job, 1, 0), 1.0);
    job.cometEnabled = false;
    EXPECT_DOUBLE_EQ(VL_cometFadeWeight(job, 10, 0), 1.0);
}

TEST(StarTrailHostText, MegabytesAndDirectLightenWords) {
    // Sizes are rounded to whole units of 1048576 bytes, so one byte short of a unit still prints
    // as 1.
    EXPECT_EQ(VL_formatMegabytes(4294967296ull), "4096");
    EXPECT_EQ(VL_formatMegabytes(1048575ull), "1");
    EXPECT_EQ(VL_formatMegabytes(0), "0");
    // The words are matched exactly, without trimming or general case folding: Off is accepted,
    // but OFF and None are not. Other tests rely on None to keep rejection running.
    for (const char* word : {"off", "Off", "false", "disabled", "none", "0"}) EXPECT_TRUE(VL_isDirectLightenMode(word)) << word;
    for (const char* word : {"None", "OFF", "False", "low", "medium", "high", "", " none", "0 "})
        EXPECT_FALSE(VL_isDirectLightenMode(word)) << word;
}

TEST(StarTrailLighten, MasksCometAndAlphaPerPixel) {
    VLStarTrailNativeJob job;
    job.cometEnabled = true;
    job.cometStrength = 50.0;  // frame 2 of 10 weighs 0.5
    const cv::Mat first(4, 3, CV_16UC4, cv::Scalar::all(0));
    VLLightenTarget target;
    // The masks are assigned after this call so that the test's own values are the ones used by
    // the merge. The frame count of 10 sets the fade length.
    VL_prepareLightenTarget(target, first, &job, 10, {});
    target.skyMask = cv::Mat(4, 3, CV_8UC1, cv::Scalar(255));
    target.skyMask.row(3).setTo(0);  // foreground row
    target.bridgeMask = cv::Mat::zeros(4, 3, CV_8UC1);
    target.bridgeMask.row(3).setTo(200);
    target.cometBridge = cv::Mat::zeros(4, 3, CV_16UC4);
    cv::Mat rejection = cv::Mat::zeros(4, 3, CV_8UC1);
    rejection.at<std::uint8_t>(1, 1) = 255;

    const cv::Mat frame(4, 3, CV_16UC4, cv::Scalar(1001, 2000, 3000, 40000));
    // At weight 0.5, blue 1001 becomes 500.5 and is stored as 501, while alpha stays at its
    // unweighted 40000. A rejected or foreground pixel keeps what the output held. The bridge
    // collects colour where its band is set and leaves its own alpha at 0.
    VL_accumulateLighten(target, frame, rejection, 2);
    EXPECT_EQ(target.output.at<cv::Vec4w>(0, 0), cv::Vec4w(501, 1000, 1500, 40000));  // 500.5 rounds up
    EXPECT_EQ(target.output.at<cv::Vec4w>(1, 1), cv::Vec4w(0, 0, 0, 0));              // rejected
    EXPECT_EQ(target.output.at<cv::Vec4w>(3, 0), cv::Vec4w(0, 0, 0, 0));              // foreground
    EXPECT_EQ(target.cometBridge.at<cv::Vec4w>(3, 0), cv::Vec4w(501, 1000, 1500, 0));  // band ignores the masks
    EXPECT_EQ(target.cometBridge.at<cv::Vec4w>(0, 0), cv::Vec4w(0, 0, 0, 0));

    // Lighten keeps the per-sample maximum whichever frame brings it.
    const cv::Mat dimmer(4, 3, CV_16UC4, cv::Scalar(4000, 100, 100, 10000));
    // Frame 5 has weight 1, and an empty rejection mask rejects nothing, so pixel (1, 1) now
    // receives its first light. At (0, 0) blue comes from this frame and the other samples from
    // the earlier one.
    VL_accumulateLighten(target, dimmer, cv::Mat(), 5);
    EXPECT_EQ(target.output.at<cv::Vec4w>(0, 0), cv::Vec4w(4000, 1000, 1500, 40000));
    EXPECT_EQ(target.output.at<cv::Vec4w>(1, 1), cv::Vec4w(4000, 100, 100, 10000));

    // A frame with another channel count, or a rejection mask with another row count, is refused
    // by exception before it can be merged.
    EXPECT_THROW(VL_accumulateLighten(target, cv::Mat(4, 3, CV_16UC3), cv::Mat(), 0), std::invalid_argument);
    EXPECT_THROW(VL_accumulateLighten(target, frame, cv::Mat::zeros(5, 3, CV_8UC1), 0), std::invalid_argument);

    target.cancel = [] { return true; };
    // Must be a clone, because a plain Mat copy would share pixels with the output and the
    // comparison below could not fail.
    const cv::Mat before = target.output.clone();
    // Caught by hand in order to check the text. The white frame would change the output if even
    // one row were merged before the cancel was noticed.
    try {
        VL_accumulateLighten(target, cv::Mat(4, 3, CV_16UC4, cv::Scalar::all(65535)), cv::Mat(), 9);
        FAIL() << "no cancellation";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Star Trail cancelled.");
    }
    EXPECT_TRUE(sameBytes(target.output, before));
}

TEST(StarTrailHostPath, DirectLightenIsThePlainMaximum) {
    Sequence s;
    writeSequence(s, 3);
    VLStarTrailNativeJob job = jobFor(s, "none");
    job.progress = s.dir.file("progress.txt");
    auto state = VL_makeStarTrailHostState(job, s.frames.front(), {});
    ASSERT_TRUE(state->directLighten);
    // Three workers share four frames. The maximum does not depend on the order of merging, so the
    // result can be compared byte for byte.
    VL_runStarTrailWorkers(*state, 3);
    EXPECT_FALSE(state->stop.load()) << state->workerError;
    EXPECT_EQ(state->processedFrames.load(), kFrames);
    EXPECT_TRUE(sameBytes(state->target.output, plainLighten(s.frames)));
    EXPECT_EQ(state->sharedRejectionFrames.load() + state->hostRejectionFallbackFrames.load(), 0u);
    const std::string progress = readFile(job.progress);
    // The frame loop reports 75 percent when its last frame is done, not 100.
    EXPECT_NE(progress.find("percent=75\nstage=Creating Star Trails\ndetail=Processed frames 4 of 4."),
              std::string::npos)
        << progress;
}

TEST(StarTrailHostPath, RejectionRemovesTheStreakAndIsIndependentOfWorkerCount) {
    Sequence s;
    writeSequence(s, 1);
    const VLStarTrailNativeJob job = jobFor(s, "None");  // capitalised: not a direct Lighten word
    // Each run needs a state of its own, because output and counters accumulate in it.
    auto one = VL_makeStarTrailHostState(job, s.frames.front(), {});
    auto four = VL_makeStarTrailHostState(job, s.frames.front(), {});
    ASSERT_FALSE(one->directLighten);
    VL_runStarTrailWorkers(*one, 1);
    VL_runStarTrailWorkers(*four, 4);
    ASSERT_FALSE(one->stop.load()) << one->workerError;
    ASSERT_FALSE(four->stop.load()) << four->workerError;
    EXPECT_TRUE(sameBytes(one->target.output, four->target.output));

    EXPECT_EQ(one->registrationMisses.load(), 0u);
    // One-channel frames take the shared outlier test, and each frame is counted once. With no
    // registration misses, the rejection had aligned neighbours to work with.
    EXPECT_EQ(one->sharedRejectionFrames.load(), static_cast<std::uint64_t>(kFrames));
    EXPECT_GT(one->rejectedMaskPixels.load(), 0u);
    expectStreakRemoved(one->target.output, s.frames);
}

TEST(StarTrailHostPath, FourChannelFramesUseTheHostOutlierTest) {
    Sequence s;
    writeSequence(s, 4);
    auto state = VL_makeStarTrailHostState(jobFor(s, "medium"), s.frames.front(), {});
    VL_runStarTrailWorkers(*state, 2);
    ASSERT_FALSE(state->stop.load()) << state->workerError;
    // Four channels move all the frames from the shared test to the host's own, and the two
    // counters show which one ran.
    EXPECT_EQ(state->hostRejectionFallbackFrames.load(), static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(state->sharedRejectionFrames.load(), 0u);
    expectStreakRemoved(state->target.output, s.frames);
    cv::Mat planes[4];
    cv::split(state->target.output, planes);
    double lowestAlpha = 0.0;
    cv::minMaxLoc(planes[3], &lowestAlpha);
    EXPECT_EQ(lowestAlpha, 20000.0 + 9000.0 * (kFrames - 1));  // the last frame's alpha, the largest
}

TEST(StarTrailHostPath, FirstWorkerFailureStopsTheJob) {
    Sequence s;
    writeSequence(s, 1);
    // Overwrites the file only; the state is still built from the good first frame in memory, so
    // the bad size is found when a worker loads frame 2.
    ASSERT_TRUE(cv::imwrite(s.paths[2], cv::Mat(10, 10, CV_16UC1, cv::Scalar(7))));
    auto state = VL_makeStarTrailHostState(jobFor(s, "off"), s.frames.front(), {});
    // One worker makes the count exact: frames 0 and 1 finish, frame 2 fails and frame 3 is not
    // begun. With more workers, frame 3 could already be running.
    VL_runStarTrailWorkers(*state, 1);
    EXPECT_TRUE(state->stop.load());
    EXPECT_EQ(state->workerError, "Star Trail failed: the input " + s.paths[2] +
                                      " is a 10 x 10 16-bit gray image; every frame must be a 360 x 280 16-bit gray "
                                      "image like the first");
    EXPECT_EQ(state->processedFrames.load(), 2);  // frames after the failure are never started
}

TEST(StarTrailHostPath, CancelStopsBetweenFrames) {
    Sequence s;
    writeSequence(s, 1);
    // Atomic because the callback runs on worker threads. A single worker keeps the order of the
    // questions fixed.
    std::atomic<int> asked{0};
    // Yes from the fourth question on (the loop, the step's start, before the merge, then the merge's
    // first row): the step throws the cancellation text and no frame is completed.
    auto state = VL_makeStarTrailHostState(jobFor(s, "off"), s.frames.front(), [&] { return ++asked > 3; });
    VL_runStarTrailWorkers(*state, 1);
    EXPECT_EQ(state->processedFrames.load(), 0);
    EXPECT_EQ(state->workerError, "Star Trail cancelled.");

    // Here the loop's own first question is answered yes, so the workers leave before taking a
    // frame. That is a quiet end without the stop flag, and it shows that the output starts black,
    // not as a copy of the first frame.
    auto never = VL_makeStarTrailHostState(jobFor(s, "off"), s.frames.front(), [] { return true; });
    VL_runStarTrailWorkers(*never, 2);
    EXPECT_EQ(never->processedFrames.load(), 0);
    EXPECT_FALSE(never->stop.load());
    EXPECT_EQ(cv::countNonZero(never->target.output), 0);
}

// A frame the loader waits for (missing, as while a copy is still arriving):
// a cancel during the wait ends the frame cancelled, not as an unreadable
// input once the waits run out.
TEST(StarTrailHostPath, CancelDuringAFramesLoadEndsCancelled) {
    Sequence s;
    writeSequence(s, 1);
    // Removed after writing, so the path is still in the job and the first frame in memory still
    // gives the state its format.
    std::filesystem::remove(s.paths[0]);
    std::atomic<int> asked{0};
    // No for the loop and the step's start; yes from the load's first wait on.
    auto state = VL_makeStarTrailHostState(jobFor(s, "off"), s.frames.front(), [&] { return ++asked > 2; });
    VL_runStarTrailWorkers(*state, 1);
    EXPECT_EQ(state->workerError, "Star Trail cancelled.");
    EXPECT_EQ(state->processedFrames.load(), 0);
}

// The thread count is global to the process, so overlapping scopes must share the saved value. If
// each scope restored what it had found, the second would put back 1.
TEST(OpenCvThreadScope, LastOverlappingScopeRestoresTheCount) {
    cv::setNumThreads(3);
    // Read back instead of assuming 3, since an OpenCV build may grant a different number.
    const int before = cv::getNumThreads();
    auto first = std::make_unique<VL_OpenCvSingleThreadScope>();
    EXPECT_EQ(cv::getNumThreads(), 1);
    auto second = std::make_unique<VL_OpenCvSingleThreadScope>();
    first.reset();  // the job that started first ends first
    EXPECT_EQ(cv::getNumThreads(), 1);
    second.reset();
    EXPECT_EQ(cv::getNumThreads(), before);
}
