/*
 * Runs the whole streaming star trail merge on small synthetic skies and checks its pixels, its
 * log, its errors and the way it reads frames. makeSequence builds the frames, Loader serves them
 * through the callbacks of a StreamingInput while counting reads, and each test replaces or adds
 * callbacks to provoke one behaviour. Results are mostly compared with a second run or with the
 * source frames rather than with stored pixels. The callbacks hold references to the frames,
 * counters and loader, so these must outlive the run.
 */
#include <gtest/gtest.h>

#ifdef VELMORA_OPENCV_REFERENCE
#include <opencv2/core.hpp>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "startrail/slices.h"
#include "startrail/streaming_run.h"

namespace velmora::startrail {
namespace {

// The fixed coordinates below depend on this size: the streak covers columns 10 to 189 of rows 70
// and 71, and the mask test uses column 50 of rows 40 and 41.
constexpr std::uint64_t kW = 200, kH = 150;

// A fixed-camera sky: the same stars in every frame, fresh noise, and a
// satellite streak across frame `streakFrame` only.
std::vector<imaging::ImageBuffer> makeSequence(std::uint64_t n, std::uint64_t streakFrame) {
    // The seed makes the sequence repeatable within one standard library. The distributions are
    // not specified bit for bit, so pixel values can differ between libraries and should not be
    // hard-coded.
    std::mt19937 rng(3);
    // The margin of 6 keeps each 9 x 9 star patch inside the frame, because the drawing loop has
    // no bounds check: a star at x = 194 reaches column 198 of 0 to 199.
    std::uniform_real_distribution<double> ux(6.0, kW - 6.0), uy(6.0, kH - 6.0), ua(0.3, 0.8);
    std::vector<std::array<double, 3>> stars;
    for (int s = 0; s < 150; ++s) stars.push_back({ux(rng), uy(rng), ua(rng)});
    std::vector<imaging::ImageBuffer> frames;
    for (std::uint64_t f = 0; f < n; ++f) {
        imaging::ImageBuffer img;
        img.width = kW;
        img.height = kH;
        img.channels = 3;
        img.metadata["DATE-OBS"] = "x";
        img.pixels.assign(kW * kH * 3, 0.0f);
        // The mean lies 15 standard deviations above zero, so background samples are in practice
        // positive. The generator runs on from frame to frame, which gives each frame different
        // noise.
        std::normal_distribution<float> noise(0.06f, 0.004f);
        for (float& v : img.pixels) v = noise(rng);
        for (const auto& st : stars)
            for (long y = std::lround(st[1]) - 4; y <= std::lround(st[1]) + 4; ++y)
                for (long x = std::lround(st[0]) - 4; x <= std::lround(st[0]) + 4; ++x) {
                    const double dx = static_cast<double>(x) - st[0], dy = static_cast<double>(y) - st[1];
                    // At 4 pixels from the centre the star has dropped to exp(-6.4), about 0.0017
                    // of its peak. That is below the noise, so cutting the patch off there leaves
                    // no edge. The value is added, so overlapping stars build up.
                    const auto v = static_cast<float>(st[2] * std::exp(-(dx * dx + dy * dy) / 2.5));
                    for (std::uint64_t c = 0; c < 3; ++c)
                        img.pixels[(static_cast<std::uint64_t>(y) * kW + static_cast<std::uint64_t>(x)) * 3 + c] += v;
                }
        // The streak overwrites 180 x 2 pixels, stars included. An index beyond the sequence, such
        // as 99 for two frames, gives a sky without a streak.
        if (f == streakFrame)
            for (std::uint64_t x = 10; x < 190; ++x)
                for (std::uint64_t y = 70; y < 72; ++y)
                    for (std::uint64_t c = 0; c < 3; ++c) img.pixels[(y * kW + x) * 3 + c] = 0.95f;
        frames.push_back(std::move(img));
    }
    return frames;
}

// Serves frames from memory and records how often each was read and how many reads overlapped. It
// keeps a reference to the frames and hands out a callback holding its own address, so both must
// stay in place until the run has ended.
struct Loader {
    const std::vector<imaging::ImageBuffer>& frames;
    std::map<std::uint64_t, std::atomic<int>> loads;
    std::atomic<int> running{0}, most{0};
    explicit Loader(const std::vector<imaging::ImageBuffer>& f) : frames(f) {
        // The entries are created up front because reads can come from several threads.
        // Incrementing an existing atomic is fine then, but inserting into the map would be a data
        // race.
        for (std::uint64_t i = 0; i < f.size(); ++i) loads[i] = 0;
    }
    StreamingInput input() {
        StreamingInput in;
        in.frameCount = frames.size();
        in.loadFrame = [this](std::uint64_t i, imaging::ImageBuffer& out, std::string&) {
            const int now = running.fetch_add(1) + 1;
            // Raises the recorded peak to this read's count. A failed exchange reloads seen, so
            // the loop ends once the peak is at least as high, even if another read raised it
            // meanwhile.
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            ++loads[i];
            out = frames[i];
            // Lowered only after the copy, so that the whole read counts as overlapping.
            running.fetch_sub(1);
            return true;
        };
        return in;
    }
};

// The exact log of a four-frame run without rejection. sigmaLow is 0.5 although the test asks for
// 0.1, which shows that the run clamps its settings before it reports them.
const char* const kOffLog =
    "Star Trail native core completed\nframes=4\nstreaming=memory-bounded-temporal-luminance-v1\n"
    "analysisAuthority=stacking-UniversalRegistrationCatalog\n"
    "registrationAuthority=native-shared-forward-window-landscape-registration\n"
    "registrationCatalogMaxDimension=6144\nregistrationCatalogMaximumStars=500\n"
    "catalogAnalysisWorkers=0-memory-bounded\nregisteredWarpSampling=exact-widefield-plus-bilinear-pixels\n"
    "cleanupMode=registered-exclusion\nrejectedPixelAction=skip-current-original-pixel\n"
    "starPreservation=original-rgb-only-no-registered-output\nparallelPixelKernels=on\n"
    "peakTemporalLuminanceFrames=0\ncachedCatalogs=0\ncachedTransforms=0\ncachedRejectionMasks=0\n"
    "rejection=off\nrejectionMode=off\ntemporalWindow=5\nmaskGrowPx=0\nsigmaLow=0.5\nsigmaHigh=3\n"
    "rejectionThresholdPct=220\naircraftSensitivity=35\n"
    "rejectionThresholdPctAndAircraftSensitivity=fallback-road-only\n"
    "rejectionAuthority=forward-window-registered-evidence-exclusion-v34\n"
    "detectedFrames=0\nwindowNeighbors=0-0\nincompleteWindowFrames=0\nregistrationPairs=0/0\n"
    "rawRejectedPixels=0\nfilteredRejectedPixels=0\ncomet=off\nforeground=off\n";

TEST(StarTrailRun, RejectionOffIsThePlainLightenMergeAndLog) {
    std::vector<imaging::ImageBuffer> frames = makeSequence(4, 1);
    frames[2].pixels[5] = -2.0f;  // negative samples never reach the trail
    Loader loader(frames);
    StreamingInput input = loader.input();
    bool maskHook = false;
    // Sets the flag if the run asks for a mask at all; with rejection off it must not.
    input.lookupRejectionMask = [&](std::uint64_t, std::vector<std::uint8_t>&) { return maskHook = true; };
    Settings settings;
    settings.rejection = false;
    settings.sigmaLow = 0.1f;
    std::vector<std::string> stages;
    // The callback appends without a lock, so it relies on progress being reported by one thread
    // at a time.
    const StarTrailResult r = runStreamingStarTrail(
        input, {}, settings, [&](int, const std::string& stage, const std::string&) { stages.push_back(stage); },
        nullptr);
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_EQ(r.trail.pixels.size(), kW * kH * 3);
#ifdef VELMORA_OPENCV_REFERENCE
    // The reference starts at zero and takes the maximum, which is why a negative sample cannot
    // win. Each Mat is a view of the frame's own memory, with the three channels laid out as a row
    // of 600 single values.
    cv::Mat expected(static_cast<int>(kH), static_cast<int>(kW * 3), CV_32F, cv::Scalar(0));
    for (auto& f : frames) {
        cv::Mat m(static_cast<int>(kH), static_cast<int>(kW * 3), CV_32F, f.pixels.data());
        cv::max(expected, m, expected);
    }
    // Comparing bytes demands identical floats, down to the sign of a zero.
    EXPECT_EQ(0, std::memcmp(r.trail.pixels.data(), expected.ptr<float>(), r.trail.pixels.size() * sizeof(float)));
#endif
    EXPECT_EQ(r.trail.metadata, frames[0].metadata);
    // Without a sky mask there is no ground to blend in, so the composite equals the trail.
    EXPECT_EQ(r.composite.pixels, r.trail.pixels);
    EXPECT_TRUE(r.foreground.pixels.empty());
    EXPECT_EQ(r.log, kOffLog);
    EXPECT_FALSE(maskHook);
    // Frame 0 is read once as the reference and again when it is merged; the others are read just
    // for the merge.
    for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(loader.loads[i].load(), i == 0 ? 2 : 1);
    ASSERT_EQ(stages.size(), 6u);
    EXPECT_EQ(stages[1], "Creating Star Trails");
    EXPECT_EQ(stages.back(), "Completed");
}

TEST(StarTrailRun, StreakInOneFrameIsRemovedAndNothingElseChanges) {
    const std::vector<imaging::ImageBuffer> frames = makeSequence(6, 3);
    Loader plainLoader(frames);
    Settings off;
    off.rejection = false;
    // The same frames merged without rejection give the baseline for all pixels outside the
    // streak.
    const StarTrailResult plain = runStreamingStarTrail(plainLoader.input(), {}, off, nullptr, nullptr);
    ASSERT_TRUE(plain.error.empty());

    Loader loader(frames);
    StreamingInput input = loader.input();
    std::vector<std::uint64_t> storedMasks;
    // Masks hold one byte per pixel. The indices are recorded in call order, so the comparison
    // with 0 to 5 also checks that masks are stored in frame order.
    input.storeRejectionMask = [&](std::uint64_t i, const std::vector<std::uint8_t>& mask) {
        EXPECT_EQ(mask.size(), kW * kH);
        storedMasks.push_back(i);
    };
    Settings on;
    // A window of 3 is the frame itself and two neighbours, which is what the log lines checked at
    // the end report: 2-2 neighbours and a peak of 3 luminance images.
    on.temporalWindow = 3;
    const StarTrailResult r = runStreamingStarTrail(input, {}, on, nullptr, nullptr);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_LE(loader.most.load(), 2);
    for (std::uint64_t i = 0; i < 6; ++i) EXPECT_LE(loader.loads[i].load(), 3) << i;
    EXPECT_EQ(storedMasks, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    // The streak has 360 pixels and at least 340 must be rejected, which leaves room for its ends.
    // In the other frames a single rejected pixel is a failure.
    for (std::uint64_t i = 0; i < 6; ++i)
        if (i == 3)
            EXPECT_GE(r.rejectedPixelsPerFrame[i], 2u * 170);
        else
            EXPECT_EQ(r.rejectedPixelsPerFrame[i], 0u) << i;
    std::uint64_t streakPixelsChanged = 0;
    for (std::uint64_t p = 0; p < kW * kH; ++p) {
        const std::uint64_t y = p / kW, x = p % kW;
        const bool streak = y >= 70 && y < 72 && x >= 10 && x < 190;
        for (std::uint64_t c = 0; c < 3; ++c) {
            const float got = r.trail.pixels[p * 3 + c];
            if (!streak) {
                // Exact equality, since rejection must not alter a sample away from the streak.
                // The assertion stops at the first difference instead of reporting up to 90000 of
                // them.
                ASSERT_EQ(got, plain.trail.pixels[p * 3 + c]) << x << "," << y;
            } else if (got < 0.9f) {
                ++streakPixelsChanged;
            }
        }
    }
    // A streak sample is 0.95, so a value under 0.9 means another frame supplied it. At least 1020
    // of the 1080 samples must have changed; the slack also covers bright stars beneath the
    // streak.
    EXPECT_GE(streakPixelsChanged, 3u * 2 * 170);
    EXPECT_NE(r.log.find("rejection=on\nrejectionMode=medium\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("windowNeighbors=2-2\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("peakTemporalLuminanceFrames=3\n"), std::string::npos) << r.log;
}

// Reading window neighbours ahead on several tasks changes when frames are
// read, never the result: every frame is still read at most three times and
// no more loads run at once than the neighbours read ahead and the next frame.
TEST(StarTrailRun, NeighboursReadAheadChangeOnlyHowManyLoadsRunAtOnce) {
    const std::vector<imaging::ImageBuffer> frames = makeSequence(7, 4);
    std::vector<StarTrailResult> results;
    // The run without read-ahead comes first and is the one the others are compared with.
    for (const std::uint64_t ahead : {0u, 2u, 6u}) {
        Loader loader(frames);
        StreamingInput input = loader.input();
        input.neighborReadAhead = ahead;
        results.push_back(runStreamingStarTrail(input, {}, Settings{}, nullptr, nullptr));
        // Taken after push_back, because growing the vector can move the earlier results.
        const StarTrailResult& r = results.back();
        ASSERT_TRUE(r.error.empty()) << ahead << ": " << r.error;
        // The bound is 2 loads for 0 ahead, 3 for 2 and 7 for 6: with no read-ahead one neighbour
        // can still load beside the next frame.
        EXPECT_LE(loader.most.load(), static_cast<int>(std::max<std::uint64_t>(ahead, 1) + 1)) << ahead;
        for (std::uint64_t i = 0; i < frames.size(); ++i) EXPECT_LE(loader.loads[i].load(), 3) << ahead << " " << i;
        EXPECT_GE(r.rejectedPixelsPerFrame[4], 2u * 170) << ahead;
        EXPECT_EQ(r.rejectedPixelsPerFrame, results.front().rejectedPixelsPerFrame) << ahead;
        // Equal logs mean that the read-ahead setting must not show up in the text.
        EXPECT_EQ(r.log, results.front().log) << ahead;
        EXPECT_TRUE(r.trail.pixels == results.front().trail.pixels) << ahead;
    }
}

// With the caller's luminance reader the window neighbours come through it:
// whole frames are read only as the reference, to be analysed and merged, and the trail and the
// masks are those of the run without it. A reader that answers anything but
// one plane of the frame's size ends the run.
TEST(StarTrailRun, NeighboursComeThroughTheLuminanceReaderWhenThereIsOne) {
    const std::vector<imaging::ImageBuffer> frames = makeSequence(7, 4);
    Loader plainLoader(frames);
    const StarTrailResult plain = runStreamingStarTrail(plainLoader.input(), {}, Settings{}, nullptr, nullptr);
    ASSERT_TRUE(plain.error.empty()) << plain.error;

    for (const std::uint64_t ahead : {0u, 3u}) {
        Loader loader(frames);
        StreamingInput input = loader.input();
        input.neighborReadAhead = ahead;
        std::map<std::uint64_t, std::atomic<int>> luminanceReads;
        // Filled before the run for the same reason as in Loader: the reader may be called from
        // several threads, which must not insert.
        for (std::uint64_t i = 0; i < frames.size(); ++i) luminanceReads[i] = 0;
        input.loadLuminance = [&](std::uint64_t i, imaging::ImageBuffer& out, std::string&) {
            ++luminanceReads[i];
            out = makeLuminanceImage(frames[i]);
            return true;
        };
        const StarTrailResult r = runStreamingStarTrail(input, {}, Settings{}, nullptr, nullptr);
        ASSERT_TRUE(r.error.empty()) << ahead << ": " << r.error;
        // The first frame is also the reference; every later one is first
        // met as a neighbour of the frame merged before it.
        for (std::uint64_t i = 0; i < frames.size(); ++i) {
            EXPECT_LE(loader.loads[i].load(), i == 0 ? 3 : 2) << ahead << " " << i;
            // Frame 0 is exempt because it has no earlier frame whose window could ask for it.
            if (i > 0) {
                EXPECT_GE(luminanceReads[i].load(), 1) << ahead << " " << i;
            }
        }
        EXPECT_EQ(r.rejectedPixelsPerFrame, plain.rejectedPixelsPerFrame) << ahead;
        EXPECT_TRUE(r.trail.pixels == plain.trail.pixels) << ahead;
    }

    // Each entry breaks one property of a correct plane: three channels declared for one plane of
    // samples, a width of 199 instead of 200, or no samples behind a valid geometry.
    const std::function<void(imaging::ImageBuffer&)> wrong[] = {
        [](imaging::ImageBuffer& out) { out.channels = 3; },
        [](imaging::ImageBuffer& out) { --out.width; },
        [](imaging::ImageBuffer& out) { out.pixels.clear(); },
    };
    for (const auto& spoil : wrong) {
        Loader loader(frames);
        StreamingInput input = loader.input();
        input.loadLuminance = [&](std::uint64_t i, imaging::ImageBuffer& out, std::string&) {
            out = makeLuminanceImage(frames[i]);
            spoil(out);
            return true;
        };
        const StarTrailResult r = runStreamingStarTrail(input, {}, Settings{}, nullptr, nullptr);
        EXPECT_FALSE(r.error.empty());
        // An ended run must hand back no usable composite, so a caller cannot mistake a partial
        // merge for a result.
        EXPECT_FALSE(r.composite.isValid());
    }
}

// Once the first frames are done, every frame and every window neighbour is
// read into the storage of one done with (no fresh frame-size block per
// read), always with an empty geometry: a read that answers success without
// writing the frame ends the run rather than merging the stale samples.
TEST(StarTrailRun, ReadsReuseTheStorageOfImagesDoneWith) {
    const std::vector<imaging::ImageBuffer> frames = makeSequence(9, 4);
    std::mutex lock;
    std::map<std::uint64_t, std::size_t> frameStorage, luminanceStorage;  // capacity met by each index's last read
    bool geometryLeft = false;
    // No index equals the frame count, so in the first run each read writes its frame. The
    // callbacks see this variable by reference, and setting it to 5 later changes their behaviour.
    std::uint64_t silentFrame = frames.size();
    StreamingInput input;
    input.frameCount = frames.size();
    input.neighborReadAhead = 2;
    // Whether index i was read before.
    const auto note = [&](std::map<std::uint64_t, std::size_t>& storage, std::uint64_t i,
                          const imaging::ImageBuffer& out) {
        // Reads run on several tasks here, so the lock covers both maps and the flag.
        const std::lock_guard<std::mutex> guard(lock);
        const bool again = storage.count(i) != 0;
        storage[i] = out.pixels.capacity();
        geometryLeft = geometryLeft || out.width != 0 || out.height != 0 || out.channels != 0;
        return again;
    };
    input.loadFrame = [&](std::uint64_t i, imaging::ImageBuffer& out, std::string&) {
        // Must come before the write: the capacity noted is that of the storage handed in, and
        // afterwards it would be large enough in any case.
        const bool again = note(frameStorage, i, out);
        // The first read of the silent frame is honest, so the run gets through its analysis. The
        // repeat read reports success but leaves the image as it was handed in.
        if (!(again && i == silentFrame)) out = frames[i];
        return true;
    };
    input.loadLuminance = [&](std::uint64_t i, imaging::ImageBuffer& out, std::string&) {
        note(luminanceStorage, i, out);
        const imaging::ImageBuffer luminance = makeLuminanceImage(frames[i]);
        // The samples go into the vector that was handed in. The geometry arrives as zero, so all
        // three fields have to be set as well.
        imaging::resizeForOverwrite(out.pixels, luminance.pixels.size());
        std::copy(luminance.pixels.begin(), luminance.pixels.end(), out.pixels.begin());
        out.width = luminance.width;
        out.height = luminance.height;
        out.channels = 1;
        return true;
    };
    const StarTrailResult r = runStreamingStarTrail(input, {}, Settings{}, nullptr, nullptr);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_FALSE(geometryLeft);
    for (std::uint64_t i = 2; i < frames.size(); ++i) EXPECT_GE(frameStorage[i], kW * kH * 3) << i;
    // The first window and the two reads ahead of it come before any image leaves the window.
    for (std::uint64_t i = 7; i < frames.size(); ++i) EXPECT_GE(luminanceStorage[i], kW * kH) << i;
    Loader plainLoader(frames);
    const StarTrailResult plain = runStreamingStarTrail(plainLoader.input(), {}, Settings{}, nullptr, nullptr);
    EXPECT_TRUE(r.trail.pixels == plain.trail.pixels);
    EXPECT_EQ(r.rejectedPixelsPerFrame, plain.rejectedPixelsPerFrame);

    // Cleared so that the first read of frame 5 in the next run does not count as a repeat and
    // stay silent too early.
    frameStorage.clear();
    luminanceStorage.clear();
    silentFrame = 5;
    const StarTrailResult silent = runStreamingStarTrail(input, {}, Settings{}, nullptr, nullptr);
    // The zero geometry gives the silent read away; with the old size still in place the stale
    // samples would have matched.
    EXPECT_EQ(silent.error, "Star Trail frame size or channel mismatch");
    EXPECT_FALSE(silent.composite.isValid());
}

// A merge that ends early, on a read that fails or on a cancel, returns only
// once no read it started is still under way: the caller may free its loader
// and frames as soon as the run returns.
TEST(StarTrailRun, AMergeEndedEarlyLeavesNoReadRunning) {
    const std::vector<imaging::ImageBuffer> frames = makeSequence(9, 4);
    for (const bool cancelled : {false, true}) {
        Loader loader(frames);
        StreamingInput input = loader.input();
        input.neighborReadAhead = 3;
        // Counts separately from Loader, whose counter would miss the time a read spends sleeping
        // or waiting in the wrapper.
        std::atomic<int> inFlight{0};
        std::atomic<bool> stop{false};
        // The original callback is copied into the capture before the assignment replaces it; a
        // reference would make the wrapper call itself.
        input.loadFrame = [&, plain = input.loadFrame](std::uint64_t i, imaging::ImageBuffer& out, std::string& e) {
            const int others = inFlight.fetch_add(1);
            bool ok = false;
            // The loader has counted this frame only if an earlier read went through it, so the
            // first read succeeds and a later one fails.
            if (!cancelled && i == 6 && loader.loads[i].load() >= 1) {  // its read after the analysis
                // Fails while another read is under way, when one was started (waited for at most 2 s).
                for (int k = 0; k < 2000 && others == 0 && inFlight.load() < 2; ++k)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                e = "frame 7 unreadable";
            } else {
                // Slow reads, so that some are under way when the merge ends.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ok = plain(i, out, e);
            }
            inFlight.fetch_sub(1);
            return ok;
        };
        const ProgressFunction progress = [&](int, const std::string&, const std::string& detail) {
            // The cancel hangs on this exact progress text. If the wording changes, the flag stays
            // false, the run completes and the error check below fails.
            if (cancelled && detail == "Processing frame 4 of 9.") stop = true;
        };
        const StarTrailResult r = runStreamingStarTrail(input, {}, Settings{}, progress, [&] { return stop.load(); });
        EXPECT_EQ(r.error, cancelled ? "Star Trail cancelled." : "frame 7 unreadable");
        EXPECT_FALSE(r.composite.isValid());
        // A read left behind would most likely still be in its sleep and show up here. After this
        // line the loader and the counters that it uses are destroyed.
        EXPECT_EQ(inFlight.load(), 0) << cancelled;
    }
}

// A pixel that every frame rejects takes the darkest of its rejected
// samples, never black; one that some frame keeps takes only kept samples.
TEST(StarTrailRun, PixelsRejectedEverywhereTakeTheirDarkestSample) {
    const std::vector<imaging::ImageBuffer> frames = makeSequence(4, 2);
    Loader loader(frames);
    StreamingInput input = loader.input();
    // Both pixels lie well away from the streak rows, so the supplied masks alone decide what
    // happens to them.
    constexpr std::uint64_t kEverywhere = 40 * kW + 50, kOnceKept = 41 * kW + 50;
    // Returning true supplies a ready mask for the frame. Frame 1 is the one frame that keeps the
    // second pixel. The lambda needs no capture because the two positions are constants.
    input.lookupRejectionMask = [](std::uint64_t i, std::vector<std::uint8_t>& mask) {
        mask.assign(kW * kH, 0);
        mask[kEverywhere] = 255;
        if (i != 1) mask[kOnceKept] = 255;
        return true;
    };
    const StarTrailResult r = runStreamingStarTrail(input, {}, Settings{}, nullptr, nullptr);
    ASSERT_TRUE(r.error.empty()) << r.error;
    for (std::uint64_t c = 0; c < 3; ++c) {
        float darkest = frames[0].pixels[kEverywhere * 3 + c];
        for (const auto& f : frames) darkest = std::min(darkest, f.pixels[kEverywhere * 3 + c]);
        // Makes sure that the darkest sample differs from black, so the next check can tell the
        // two apart.
        EXPECT_GT(darkest, 0.0f);
        EXPECT_EQ(r.trail.pixels[kEverywhere * 3 + c], darkest) << c;
        // Frame 1's sample must appear even where a rejected frame is brighter.
        EXPECT_EQ(r.trail.pixels[kOnceKept * 3 + c], frames[1].pixels[kOnceKept * 3 + c]) << c;
    }
}

TEST(StarTrailRun, ForegroundMedianCompositeAndErrors) {
    std::vector<imaging::ImageBuffer> frames = makeSequence(2, 99);
    // The ground frames copy a sky frame for its geometry and are then filled with the constants 1
    // to 4, so the median can be read off directly.
    std::vector<imaging::ImageBuffer> ground(4, frames[0]);
    for (std::size_t k = 0; k < 4; ++k) std::fill(ground[k].pixels.begin(), ground[k].pixels.end(), float(k + 1));
    Loader loader(frames);
    StreamingInput input = loader.input();
    input.foregroundFrameCount = 4;
    input.loadForegroundFrame = [&](std::uint64_t k, imaging::ImageBuffer& out, std::string&) {
        out = ground[k];
        return true;
    };
    std::vector<std::uint8_t> sky(kW * kH, 255);
    // The first 15000 pixels are sky and the rest are ground. The first composite sample must
    // therefore come from the trail and the last from the median.
    std::fill(sky.begin() + kW * kH / 2, sky.end(), 0);
    Settings s;
    s.rejection = false;
    s.blendingRefinementEnabled = false;
    StarTrailResult r = runStreamingStarTrail(input, sky, s, nullptr, nullptr);
    ASSERT_TRUE(r.error.empty()) << r.error;
    for (const float v : r.foreground.pixels) ASSERT_EQ(v, 3.0f);  // upper middle of 1..4
    EXPECT_EQ(r.composite.pixels[0], r.trail.pixels[0]);
    EXPECT_EQ(r.composite.pixels.back(), 3.0f);
    EXPECT_NE(r.log.find("foreground=on\n"), std::string::npos);

    input.foregroundFrameCount = 2;
    r = runStreamingStarTrail(input, sky, s, nullptr, nullptr);
    // Two frames are averaged, (1 + 2) / 2 = 1.5, unlike the four frames above, where the upper
    // middle value is taken.
    for (const float v : r.foreground.pixels) ASSERT_EQ(v, 1.5f);

    struct Case {
        const char* name;
        // A std::function is needed here because one of the cases captures the frames.
        std::function<void(StreamingInput&, std::vector<std::uint8_t>&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"one frame", [](StreamingInput& in, auto&) { in.frameCount = 1; },
         "at least two loadable Star Trail frames are required"},
        {"bad reference",
         [](StreamingInput& in, auto&) {
             // Reports success without filling the image, so the reference has no size or
             // channels.
             in.loadFrame = [](std::uint64_t, imaging::ImageBuffer&, std::string&) { return true; };
         },
         "unsupported reference image"},
        {"mask size", [](StreamingInput&, std::vector<std::uint8_t>& m) { m.pop_back(); },
         "sky mask size does not match the sequence"},
        {"no ground loader", [](StreamingInput& in, auto&) { in.loadForegroundFrame = nullptr; },
         "foreground frame loader is missing"},
        {"frame message",
         [&](StreamingInput& in, auto&) {
             // This inner lambda is still called after the outer one has returned, so it refers
             // only to the test's frames and its own parameters.
             in.loadFrame = [&](std::uint64_t i, imaging::ImageBuffer& out, std::string& e) {
                 if (i == 1) {
                     e = "unreadable frame 2";
                     return false;
                 }
                 out = frames[i];
                 return true;
             };
         },
         "unreadable frame 2"},
    };
    for (const Case& c : cases) {
        // Each case spoils its own copy of the input and mask, so every error has one cause.
        StreamingInput copy = input;
        std::vector<std::uint8_t> mask = sky;
        c.change(copy, mask);
        EXPECT_EQ(runStreamingStarTrail(copy, mask, s, nullptr, nullptr).error, c.error) << c.name;
    }
    // The input is the unspoiled one and the callback asks to stop from the first poll, so the
    // cancel is the sole reason for the error.
    EXPECT_EQ(runStreamingStarTrail(input, sky, s, nullptr, [] { return true; }).error, "Star Trail cancelled.");
}

}  // namespace
}  // namespace velmora::startrail
