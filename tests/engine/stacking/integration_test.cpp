/*
 * Checks how a stack of frames becomes one master, from a single pixel's samples up to whole
 * images. combineSamples is first held to hand-worked values and then serves as the reference that
 * integrate() must match bit for bit. Statistical tests compare masters with a rendered truth
 * image and with the plain average. The rest cover thread use, cancellation, refused input,
 * clamped sigmas, weights, metadata and the limits on the worker count. Among the method codes, 0
 * chooses automatically, 1 to 3 reject outliers, 4 is the median and 5 the plain average.
 */
#include "stacking/integration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/images.h"
#include "fixtures/random.h"
#include "fixtures/sensor_frames.h"
#include "runtime/parallel.h"
#include "stacking/records.h"
#include "fixtures/numbers.h"

namespace {

using velmora::fixtures::bitIdentical;
using velmora::fixtures::monoFrame;
using velmora::imaging::CalibrationFrame;
using velmora::imaging::ImageBuffer;
using velmora::stacking::CancellationRequested;
using velmora::stacking::chooseIntegrationThreads;
using velmora::stacking::CombinedSample;
using velmora::stacking::combineSamples;
using velmora::stacking::integrate;
using velmora::stacking::Settings;

using velmora::fixtures::kNaNf;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Takes the images by value and moves each one into its frame, so a caller that passes a named
// vector keeps its own pixels for later comparison. The whole stack gets role 0 and an exposure of
// 60.
std::vector<CalibrationFrame> asFrames(std::vector<ImageBuffer> images) {
    std::vector<CalibrationFrame> frames;
    for (ImageBuffer& image : images) frames.push_back({std::move(image), 0, 60.0});
    return frames;
}

// A maxThreads of 0 leaves the worker count to the engine, and 1 keeps the work on the calling
// thread. The sigmas stay at the defaults of Settings, which tests that pass 3.0 to combineSamples
// by hand depend on.
Settings withMethod(std::int32_t method, std::uint64_t maxThreads = 0) {
    Settings settings;
    settings.integrationMethod = method;
    settings.maxThreads = maxThreads;
    return settings;
}

TEST(CombineSamples, MethodsOnSmallStacks) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::vector<double> weights;
        std::int32_t method;
        double sigma;
        float value;  // NaN: expect an invalid result
        double low;
        double high;
    };
    // The samples add up to 110, so the plain mean is 110 / 11 = 10, while a method that drops the
    // 100 gives exactly 1.
    const std::vector<float> tenOnesAndOutlier = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 100};
    const std::vector<double> unit(11, 1.0);
    // Ten equal samples: MAD 0, so sigma takes its floor |median| * 1e-6.
    const double low = 1.0 - 3e-6;
    const double high = 1.0 + 3e-6;
    // Two samples are too few to judge a spread, so the clipping methods return the weighted mean
    // (1 * 1 + 3 * 3) / 4 = 2.5 with infinite bounds. Winsorizing pulls the 100 down to 1.000003
    // instead of dropping it, which gives 1 + 3e-6 / 11, about 1.00000027. In the weighted clip
    // the upper bound is about 7.45, so the 100 goes and (2 + 2 + 3 + 4) / 5 = 2.2 remains.
    const std::vector<Case> cases = {
        {"nothing to combine", {}, {}, 1, 3.0, kNaNf, -kInf, kInf},
        {"median of an even count", {10, 1, 3, 2}, {1, 1, 1, 1}, 4, 3.0, 2.5F, -kInf, kInf},
        {"two samples average clip", {1, 3}, {1, 3}, 1, 3.0, 2.5F, -kInf, kInf},
        {"two samples winsorized", {1, 3}, {1, 3}, 2, 3.0, 2.5F, -kInf, kInf},
        {"two samples median clip", {1, 3}, {1, 3}, 3, 3.0, 2.5F, -kInf, kInf},
        {"average keeps the outlier", tenOnesAndOutlier, unit, 5, 3.0, 10.0F, -kInf, kInf},
        {"average clip drops it", tenOnesAndOutlier, unit, 1, 3.0, 1.0F, low, high},
        {"winsorized clamps it", tenOnesAndOutlier, unit, 2, 3.0, 1.0000002F, low, high},
        {"median clip", tenOnesAndOutlier, unit, 3, 3.0, 1.0F, low, high},
        {"unknown code clips the average", tenOnesAndOutlier, unit, 42, 3.0, 1.0F, low, high},
        {"sigma not usable", tenOnesAndOutlier, unit, 1, 0.0, kNaNf, -kInf, kInf},
        // Median 3, MAD 1: the bounds are 3 -/+ 3 * 1.4826, so 100 goes and 1..4 stay.
        {"weighted clip",
         {1, 2, 3, 4, 100},
         {2, 1, 1, 1, 5},
         1,
         3.0,
         2.2F,
         3.0 - 3 * 1.482602218505602,
         3.0 + 3 * 1.482602218505602},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CombinedSample result = combineSamples(c.samples, c.weights, c.method, c.sigma, c.sigma);
        // NaN never equals itself, so cases without a result need their own branch. The bounds are
        // compared for them too and have to stay infinite.
        if (std::isnan(c.value)) {
            EXPECT_FALSE(result.valid);
            EXPECT_TRUE(std::isnan(result.value));
        } else {
            EXPECT_TRUE(result.valid);
            EXPECT_EQ(result.value, c.value);
        }
        EXPECT_DOUBLE_EQ(result.low, c.low);
        EXPECT_DOUBLE_EQ(result.high, c.high);
    }
}

// Sixteen noisy frames of a known sky with trails and hot pixels: the
// rejecting methods land within a few sigma/sqrt(N) of the truth everywhere,
// the plain average carries the trails and hot pixels into the master.
TEST(Integrate, RejectionRecoversTheTruthAndRemovesTrailsAndHotPixels) {
    velmora::fixtures::OutlierStackOptions options;
    const velmora::fixtures::OutlierStack stack = velmora::fixtures::renderOutlierStack(options);
    const std::vector<CalibrationFrame> frames = asFrames(stack.frames);
    // Averaging N independent samples divides their noise by sqrt(N); with sixteen frames this is
    // a quarter of one frame's noise. Every tolerance below is a multiple of it.
    const double sigmaOfMean = options.noiseSigma / std::sqrt(static_cast<double>(options.frames));

    struct Method {
        std::int32_t code;
        double efficiency;  // noise of the estimator relative to the plain mean
    };
    // Median-based estimators are noisier by sqrt(pi / 2); 3-sigma clipping
    // of clean Gaussian samples costs a few percent.
    for (const Method method : {Method{0, 1.1}, Method{1, 1.1}, Method{2, 1.1}, Method{3, 1.3}, Method{4, 1.3}}) {
        SCOPED_TRACE(method.code);
        const ImageBuffer master = integrate(frames, {}, withMethod(method.code), {});
        ASSERT_EQ(master.pixels.size(), stack.truth.pixels.size());
        double squares = 0.0;
        double worst = 0.0;
        double worstOutlier = 0.0;
        for (std::size_t i = 0; i < master.pixels.size(); ++i) {
            const double error = static_cast<double>(master.pixels[i]) - static_cast<double>(stack.truth.pixels[i]);
            squares += error * error;
            worst = std::max(worst, std::fabs(error));
            // Trail and hot pixels are also tracked on their own, so a failure shows whether
            // rejection or the ordinary pixels went wrong.
            if (stack.trailMask[i] != 0 || stack.hotMask[i] != 0)
                worstOutlier = std::max(worstOutlier, std::fabs(error));
        }
        const double rms = std::sqrt(squares / static_cast<double>(master.pixels.size()));
        const double expected = sigmaOfMean * method.efficiency;
        EXPECT_LT(rms, 1.15 * expected);
        EXPECT_GT(rms, 0.7 * sigmaOfMean);  // noise is averaged, not smoothed away
        EXPECT_LT(worst, 5.5 * expected);
        EXPECT_LT(worstOutlier, 5.5 * expected);
    }

    const ImageBuffer average = integrate(frames, {}, withMethod(5), {});
    double trailExcess = 0.0;
    double hotExcess = 0.0;
    for (std::size_t i = 0; i < average.pixels.size(); ++i) {
        const double error = static_cast<double>(average.pixels[i]) - static_cast<double>(stack.truth.pixels[i]);
        if (stack.trailMask[i] != 0) trailExcess = std::max(trailExcess, error);
        if (stack.hotMask[i] != 0) hotExcess = std::max(hotExcess, error);
    }
    const double frameCount = static_cast<double>(options.frames);
    // An outlier of amplitude A in one of N frames shifts the mean by A / N, and five sigma are
    // allowed for noise. This also proves that the frames do hold outliers, without which the
    // rejection loop above would pass for nothing.
    EXPECT_GT(trailExcess, options.trailAmplitude / frameCount - 5.0 * sigmaOfMean);
    EXPECT_GT(hotExcess, options.hotAmplitude / frameCount - 5.0 * sigmaOfMean);
}

// `auto` at 3 to 12 Lights: the sky noise within 2 % of the plain average's
// (clipping against a spread judged on a few samples costs 5 to 15 %), a
// one-Light trail at 33 sigma of one Light well under the stack's noise, and
// hot pixels gone.
TEST(Integrate, AutomaticRejectionKeepsTheAveragesNoiseAndLeavesNoLine) {
    for (const std::uint64_t n : {3U, 5U, 6U, 8U, 12U}) {
        SCOPED_TRACE(n);
        velmora::fixtures::OutlierStackOptions options;
        options.width = 256;
        options.height = 128;
        options.frames = n;
        options.trailFrames = 1;
        // A plain average would leave this trail in plain sight: with a noise of 0.01 in one
        // Light, eight Lights keep 0.33 / 8 = 0.041 of it over a stack noise of 0.0035, about 12
        // times as much.
        options.trailAmplitude = 0.33;
        options.hotAmplitude = 2.0;
        options.seed = 40 + n;
        const velmora::fixtures::OutlierStack stack = velmora::fixtures::renderOutlierStack(options);
        const std::vector<CalibrationFrame> frames = asFrames(stack.frames);
        const ImageBuffer automatic = integrate(frames, {}, withMethod(0), {});
        const ImageBuffer average = integrate(frames, {}, withMethod(5), {});
        double squares[2] = {0.0, 0.0};
        double trail = 0.0;
        double hot = 0.0;
        std::uint64_t clean = 0;
        std::uint64_t trailPixels = 0;
        std::uint64_t hotPixels = 0;
        for (std::size_t i = 0; i < automatic.pixels.size(); ++i) {
            const double error = static_cast<double>(automatic.pixels[i] - stack.truth.pixels[i]);
            // Pixels with both a trail and a hot sample enter none of the three sums. The last
            // branch can test the trail mask alone, because pixels that are only hot were taken by
            // the branch before it.
            if (stack.trailMask[i] != 0 && stack.hotMask[i] == 0) {
                // The errors are summed with their sign, so noise cancels over many pixels and the
                // mean shows what brightness the outlier left behind.
                trail += error;
                ++trailPixels;
            } else if (stack.hotMask[i] != 0 && stack.trailMask[i] == 0) {
                hot += error;
                ++hotPixels;
            } else if (stack.trailMask[i] == 0) {
                squares[0] += error * error;
                // The plain average is measured on the same clean pixels of the same frames, so
                // both figures contain the same noise and a margin of 2 % can be resolved.
                const double plain = static_cast<double>(average.pixels[i] - stack.truth.pixels[i]);
                squares[1] += plain * plain;
                ++clean;
            }
        }
        const double stackNoise = std::sqrt(squares[1] / static_cast<double>(clean));
        EXPECT_LT(std::sqrt(squares[0] / static_cast<double>(clean)), 1.02 * stackNoise);
        // The means below divide by these counts, so a stack with too few marked pixels has to end
        // the test here rather than produce a meaningless ratio.
        ASSERT_GT(trailPixels, 100U);
        ASSERT_GT(hotPixels, 20U);
        // From eight Lights on, the mean residue has to stay under half the stack's noise. Smaller
        // stacks give rejection less to judge by and are allowed about one and a half times that
        // noise.
        EXPECT_LT(trail / static_cast<double>(trailPixels) / stackNoise, n < 8 ? 1.5 : 0.5);
        EXPECT_LT(hot / static_cast<double>(hotPixels) / stackNoise, n < 8 ? 1.6 : 0.5);
    }
}

// Three chunks of work and a partial one: the same bits whatever the number
// of workers, and every index combined as combineSamples combines it alone.
TEST(Integrate, OutputDoesNotDependOnTheThreadCount) {
    velmora::fixtures::OutlierStackOptions options;
    options.width = 1024;
    options.height = 520;  // 532480 samples: 3 tasks claiming 16384 at a time, the last claim 8192
    options.frames = 4;
    options.trailFrames = 2;
    options.hotPixelsPerFrame = 500;
    velmora::fixtures::OutlierStack stack = velmora::fixtures::renderOutlierStack(options);
    // The highest index is 4999 * 97 = 484903, inside the 532480 samples, so the holes fall in the
    // first two chunks of 262144.
    for (std::size_t i = 0; i < 5000; ++i) stack.frames[1].pixels[i * 97] = kNaNf;  // uncovered samples
    const std::vector<CalibrationFrame> frames = asFrames(stack.frames);
    const std::vector<double> weights = {1.0, 0.5, 0.8, 0.3};

    const ImageBuffer single = integrate(frames, weights, withMethod(2, 1), {});
    for (const std::uint64_t threads : {std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{0}}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(bitIdentical(integrate(frames, weights, withMethod(2, threads), {}), single));
    }

    const auto count = single.pixels.size();
    // integrate() clips against a noise floor taken from the whole stack, which the samples of one
    // pixel cannot supply. The reference has to be handed the same floor, or its bounds could
    // differ.
    const velmora::stacking::NoiseFloor floor = velmora::stacking::rejectionNoiseFloors(frames, 3.0, 3.0).at(0);
    EXPECT_GT(floor.low, 0.0);
    std::vector<float> scratch;
    // The indices lie on both sides of the chunk edges at 262144 and 524288, and at the very end.
    // 97 * 77 is one of the NaN samples set above, so there a frame drops out together with its
    // weight.
    for (const std::size_t i : {std::size_t{0}, std::size_t{262143}, std::size_t{262144}, std::size_t{524287},
                                std::size_t{524288}, count - 1, std::size_t{97 * 77}}) {
        std::vector<float> samples;
        std::vector<double> sampleWeights;
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const float x = frames[k].image.pixels[i];
            if (!std::isfinite(x)) continue;
            samples.push_back(x);
            sampleWeights.push_back(weights[k]);
        }
        EXPECT_EQ(single.pixels[i], combineSamples(samples, sampleWeights, 2, 3.0, 3.0, scratch, floor).value) << i;
    }
}

// Pixels are combined many at a time, with or without missing samples; each
// index must still equal combineSamples of its own samples to the bit. Frame
// counts cover even and odd stacks, a sorting network padded to a power of
// two, and more than 32 frames; the values hold ties, outliers, a partial last
// group of pixels, NaN, infinities, and pixels with no or two samples.
TEST(Integrate, EveryIndexEqualsTheCombinationOfItsOwnSamples) {
    constexpr std::uint64_t kWidth = 150;
    constexpr std::uint64_t kHeight = 7;
    constexpr float kInfFloat = std::numeric_limits<float>::infinity();
    for (const std::size_t frameCount : {3U, 4U, 8U, 13U, 33U}) {
        velmora::fixtures::Random random(frameCount);
        std::vector<ImageBuffer> images;
        std::vector<double> weights;
        for (std::size_t k = 0; k < frameCount; ++k) {
            ImageBuffer image = monoFrame(kWidth, kHeight, 0.0F);
            for (std::size_t i = 0; i < image.pixels.size(); ++i) {
                double v = 0.1 + 0.01 * random.normal();
                // Row 2 holds indices 300 to 449. Steps of 1/256, about 0.004, against a noise of
                // 0.01 make equal samples common there.
                if (i / kWidth == 2) v = std::round(v * 256.0) / 256.0;  // many ties
                if (random.below(25) == 0) v += 0.5;
                image.pixels[i] = static_cast<float>(v);
            }
            // Each frame has a different weight, so a sample paired with its neighbour's weight
            // would change the result.
            weights.push_back(0.5 + 0.1 * static_cast<double>(k));
            images.push_back(std::move(image));
        }
        // These indices lie in the row of ties, so missing and equal samples meet in the same
        // pixels.
        for (std::size_t i = 300; i < 340; ++i) images[1].pixels[i] = kNaNf;
        images[0].pixels[500] = std::numeric_limits<float>::infinity();
        for (std::size_t k = 0; k < frameCount; ++k) images[k].pixels[700] = kNaNf;       // no sample
        for (std::size_t k = 2; k < frameCount; ++k) images[k].pixels[701] = -kInfFloat;  // two samples
        // The images are copied here, not moved, because the reference loop below reads their
        // pixels again.
        const std::vector<CalibrationFrame> frames = asFrames(images);
        const velmora::stacking::NoiseFloor floor = velmora::stacking::rejectionNoiseFloors(frames, 2.0, 2.5).at(0);
        std::vector<float> scratch;

        // Code 9 names no method. combineSamples clips the average for unknown codes, and
        // integrate() has to take the same fallback.
        for (const std::int32_t method : {1, 2, 9}) {
            Settings settings = withMethod(method, 1);
            // The two sigmas differ so that swapping the low and the high side cannot go
            // unnoticed.
            settings.sigmaLow = 2.0;
            settings.sigmaHigh = 2.5;
            const ImageBuffer stacked = integrate(frames, weights, settings, {});
            std::size_t mismatches = 0;
            for (std::size_t i = 0; i < stacked.pixels.size(); ++i) {
                std::vector<float> samples;
                std::vector<double> sampleWeights;
                for (std::size_t k = 0; k < frameCount; ++k) {
                    if (!std::isfinite(images[k].pixels[i])) continue;
                    samples.push_back(images[k].pixels[i]);
                    sampleWeights.push_back(weights[k]);
                }
                const CombinedSample expected =
                    combineSamples(samples, sampleWeights, method, 2.0, 2.5, scratch, floor);
                const float value = stacked.pixels[i];
                // Comparing bytes lets the NaN results at index 700 count as equal, which == would
                // deny, and it also tells 0 from -0.
                if (std::memcmp(&value, &expected.value, sizeof value) != 0) ++mismatches;
            }
            EXPECT_EQ(mismatches, 0U) << frameCount << " frames, method " << method;
        }
    }
}

// The cancel predicate runs on whichever thread combines, so it shows where
// the work ran.
TEST(Integrate, SmallImagesAndOneWorkerRunOnTheCallingThread) {
    // Integrates two flat frames and returns the ids of the threads that polled for cancellation.
    // The mutex is needed because several workers may poll at once, and returning false lets the
    // job run to its end.
    const auto threadsUsed = [](std::uint64_t width, std::uint64_t height, std::uint64_t maxThreads) {
        std::mutex mutex;
        std::set<std::thread::id> threads;
        const auto record = [&]() {
            const std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            return false;
        };
        const std::vector<CalibrationFrame> frames =
            asFrames({monoFrame(width, height, 1.0F), monoFrame(width, height, 2.0F)});
        integrate(frames, {}, withMethod(5, maxThreads), record);
        return threads;
    };
    const std::set<std::thread::id> self = {std::this_thread::get_id()};
    EXPECT_EQ(threadsUsed(512, 511, 0), self);   // 261632 samples
    EXPECT_EQ(threadsUsed(1024, 600, 1), self);  // a worker limit of 1
    // Exactly one chunk still goes to a worker of its own.
    const std::set<std::thread::id> oneChunk = threadsUsed(512, 512, 0);
    // The count is two because the calling thread polls as well, while the single chunk is
    // combined elsewhere.
    EXPECT_EQ(oneChunk.size(), 2U);
    EXPECT_TRUE(oneChunk.contains(std::this_thread::get_id()));
}

TEST(Integrate, CancellationLeavesWithoutAResult) {
    const std::vector<CalibrationFrame> frames =
        asFrames({monoFrame(1024, 600, 1.0F), monoFrame(1024, 600, 2.0F), monoFrame(1024, 600, 3.0F)});
    // The counter is atomic because the later runs poll it from several workers.
    std::atomic<int> calls{0};
    EXPECT_THROW(integrate(frames, {}, withMethod(1), [&] { return ++calls > 0; }), CancellationRequested);
    EXPECT_EQ(calls.load(), 1);  // before any sample was combined

    // Inside the workers, and inline with one worker.
    for (const std::uint64_t threads : {std::uint64_t{0}, std::uint64_t{1}}) {
        calls = 0;
        // The first 40 polls pass and the 41st cancels; the counter never falls, so every later
        // poll cancels too. The job has to poll at least 41 times over its 614400 samples, or
        // nothing would be thrown.
        EXPECT_THROW(integrate(frames, {}, withMethod(1, threads), [&] { return ++calls > 40; }),
                     CancellationRequested);
    }
}

TEST(Integrate, RefusesFramesItCannotCombine) {
    struct Case {
        const char* name;
        std::vector<ImageBuffer> images;
        const char* message;
    };
    ImageBuffer colour = monoFrame(8, 8, 1.0F);
    // Resizing to 8 * 8 * 3 = 192 samples keeps this frame valid by itself, so the channel count
    // is its one difference from the first.
    colour.channels = 3;
    colour.pixels.resize(8 * 8 * 3, 0.0F);
    // This buffer holds 10 of its 64 samples. The message depends on its place: as the first frame
    // it is reported as invalid, as a later one it gets the message about shared dimensions.
    ImageBuffer truncated = monoFrame(8, 8, 1.0F);
    truncated.pixels.resize(10, 0.0F);
    const std::vector<Case> cases = {
        {"no frame", {}, "At least one frame is required for integration."},
        {"first frame invalid", {truncated, monoFrame(8, 8, 1.0F)}, "Integration input must contain valid frames."},
        {"another size",
         {monoFrame(8, 8, 1.0F), monoFrame(8, 9, 1.0F)},
         "Integration frames must share dimensions and channel count."},
        {"another channel count",
         {monoFrame(8, 8, 1.0F), colour},
         "Integration frames must share dimensions and channel count."},
        {"a later frame invalid",
         {monoFrame(8, 8, 1.0F), truncated},
         "Integration frames must share dimensions and channel count."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_THROW would check the exception's type but not its text, so the message is
        // compared in the handler.
        try {
            integrate(asFrames(c.images), {}, withMethod(1), {});
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// Multiples that are not finite and positive would make every clipped index
// NaN; they are clamped instead.
TEST(Integrate, UnusableSigmasAreClampedNotTurnedIntoNaN) {
    velmora::fixtures::OutlierStackOptions options;
    options.width = 32;
    options.height = 24;
    options.frames = 6;
    const std::vector<CalibrationFrame> frames = asFrames(velmora::fixtures::renderOutlierStack(options).frames);
    struct Case {
        double given;
        double clamped;
    };
    // NaN becomes the usual 3, zero and anything below rise to 0.5, and positive infinity falls to
    // 6. Comparing with a run that was given the clamped value shows which value was really used.
    for (const Case c : {Case{kNaNf, 3.0}, Case{0.0, 0.5}, Case{-2.0, 0.5}, Case{-kInf, 0.5}, Case{kInf, 6.0}}) {
        SCOPED_TRACE(c.given);
        Settings given = withMethod(1);
        given.sigmaLow = c.given;
        given.sigmaHigh = c.given;
        Settings clamped = withMethod(1);
        clamped.sigmaLow = c.clamped;
        clamped.sigmaHigh = c.clamped;
        const ImageBuffer master = integrate(frames, {}, given, {});
        for (const float v : master.pixels) ASSERT_TRUE(std::isfinite(v));
        EXPECT_TRUE(bitIdentical(master, integrate(frames, {}, clamped, {})));
    }
}

TEST(Integrate, WeightsMethodChoiceAndRecord) {
    ImageBuffer first = monoFrame(4, 2, 1.0F);
    // The second frame has no metadata, so FILTER in the master has to come from this one, while
    // VLROLE must be replaced.
    first.metadata = {{"FILTER", "Ha"}, {"VLROLE", "LIGHT"}};
    first.pixels[5] = kNaNf;
    ImageBuffer second = monoFrame(4, 2, 3.0F);
    second.pixels[5] = kNaNf;
    const std::vector<CalibrationFrame> pair = asFrames({first, second});

    struct Case {
        const char* name;
        std::vector<double> weights;
        float value;
    };
    // The samples are 1 and 3, so weights {3} give (3 * 1 + 1 * 3) / 4 = 1.5 and {NaN, 3} give (1
    // + 9) / 4 = 2.5. That {-5, 0.01} gives 2 means both weights end up equal, so the floor is no
    // lower than 0.01.
    for (const Case& c :
         {Case{"a missing weight counts 1", {3.0}, 1.5F}, Case{"zero weights all floor", {0.0, 0.0}, 2.0F},
          Case{"a NaN weight counts 1", {kNaNf, 3.0}, 2.5F}, Case{"negative floors", {-5.0, 0.01}, 2.0F}}) {
        SCOPED_TRACE(c.name);
        const ImageBuffer master = integrate(pair, c.weights, withMethod(0), {});
        EXPECT_FLOAT_EQ(master.pixels[0], c.value);
        EXPECT_TRUE(std::isnan(master.pixels[5]));  // no frame covers it
        EXPECT_EQ(master.metadata.at("VLROLE"), "MASTER_LIGHT");
        EXPECT_EQ(master.metadata.at("VLCOUNT"), "2");
        EXPECT_EQ(master.metadata.at("FILTER"), "Ha");
    }

    // Automatic counts frames, not finite samples.
    velmora::fixtures::OutlierStackOptions options;
    options.width = 24;
    options.height = 16;
    // Each pair holds a frame count and the method that automatic has to resolve to: two frames
    // are averaged, three or more are clipped. Identical bits reveal the choice, since the method
    // itself is not read back here.
    for (const auto& [frameCount, resolved] :
         std::vector<std::pair<std::uint64_t, std::int32_t>>{{2, 5}, {3, 1}, {7, 1}, {8, 1}, {12, 1}}) {
        SCOPED_TRACE(frameCount);
        options.frames = frameCount;
        const std::vector<CalibrationFrame> frames = asFrames(velmora::fixtures::renderOutlierStack(options).frames);
        const ImageBuffer automatic = integrate(frames, {}, withMethod(0), {});
        EXPECT_TRUE(bitIdentical(automatic, integrate(frames, {}, withMethod(resolved), {})));
        EXPECT_EQ(automatic.metadata.at("VLCOUNT"), std::to_string(frameCount));
    }
}

TEST(ChooseIntegrationThreads, BoundedByWorkersAndMemory) {
    const auto frameOf = [](std::uint64_t width, std::uint64_t height) {
        CalibrationFrame frame;
        frame.image.width = width;  // only the geometry is read
        frame.image.height = height;
        return frame;
    };
    const std::uint64_t hardware = velmora::runtime::hardwareThreads();
    // With 8 hardware threads this is 6. On a machine with one thread, 3 / 4 rounds down to 0, and
    // the maximum lifts it back to 1.
    const std::uint64_t automatic = std::max<std::uint64_t>(hardware * 3 / 4, 1);
    // The big frame stands second, so a memory budget judged by the first frame alone would allow
    // too many workers.
    const std::vector<CalibrationFrame> large = {frameOf(100, 100), frameOf(6000, 4000)};
    const std::vector<CalibrationFrame> small = {frameOf(10, 10)};
    // Here 2^60 pixels still fit in 64 bits, but times 32 bytes they reach 2^65, and the answer is
    // one worker. In the next stack the pixel count itself is 2^66, which is treated differently.
    const std::vector<CalibrationFrame> huge = {frameOf(std::uint64_t{1} << 40, std::uint64_t{1} << 20)};
    const std::vector<CalibrationFrame> overflowing = {frameOf(std::uint64_t{1} << 33, std::uint64_t{1} << 33)};
    // 2 GiB / (24000000 * 32 + 32 MiB) = 2.
    EXPECT_EQ(chooseIntegrationThreads(0, 0, large), std::min<std::uint64_t>(2, automatic));
    EXPECT_EQ(chooseIntegrationThreads(1, 0, large), 1U);
    EXPECT_EQ(chooseIntegrationThreads(0, std::uint64_t{1} << 40, large), automatic);
    // An explicit request is capped by the number of hardware threads, not by the three-quarter
    // share used for automatic.
    EXPECT_EQ(chooseIntegrationThreads(3, std::uint64_t{1} << 40, small), std::min<std::uint64_t>(3, hardware));
    EXPECT_EQ(chooseIntegrationThreads(0, 0, huge), 1U);  // cost beyond 64 bits
    // An overflowing pixel count counts as 0, and the smallest job fits.
    EXPECT_EQ(chooseIntegrationThreads(0, 0, overflowing), automatic);
    EXPECT_EQ(chooseIntegrationThreads(0, 0, {}), automatic);
}

}  // namespace

// The record counts every sample the bounds left out (or clamped), whichever
// road its pixel took: a tile of complete columns, a tile with missing
// samples, a pixel left with fewer than three samples, the median clip's
// index-by-index road, and a stack too tall for the tiles.
TEST(Integrate, CountsTheSamplesRejectionRemoved) {
    constexpr std::uint64_t kPixels = 2 * 64 + 37;  // two whole tiles and a partial one
    for (const std::size_t frames : {std::size_t{5}, std::size_t{70}}) {
        // All samples start out equal, so nothing but the planted outliers can fall outside the
        // bounds.
        std::vector<ImageBuffer> images(frames, monoFrame(kPixels, 1, 0.5F));
        std::uint64_t planted = 0;
        // The loop visits 0, 3, ... 162 and plants 55 outliers, one per visited pixel, spread over
        // the frames by p % frames. Pixels 70 and 100 are not multiples of three, so the holes
        // made below take no planted outlier away.
        for (std::uint64_t p = 0; p < kPixels; p += 3) {
            images[p % frames].pixels[p] = 5.0F;  // an outlier every third pixel
            ++planted;
        }
        images[1].pixels[70] = kNaNf;                                            // a tile with a missing sample
        for (std::size_t k = 2; k < frames; ++k) images[k].pixels[100] = kNaNf;  // two samples left: averaged
        const std::vector<CalibrationFrame> stack = asFrames(images);
        for (const std::int32_t method : {1, 2, 3}) {
            SCOPED_TRACE(std::to_string(frames) + " frames, method " + std::to_string(method));
            const ImageBuffer out = integrate(stack, {}, withMethod(method), {});
            ASSERT_TRUE(out.metadata.contains("VLREJECT"));
            EXPECT_EQ(out.metadata.at("VLREJECT"), std::to_string(planted));
        }
    }
    // The plain average rejects nothing, not even the 9, so the key is left out altogether instead
    // of being written as 0.
    const ImageBuffer plain = integrate(asFrames({monoFrame(4, 1, 0.5F), monoFrame(4, 1, 0.5F), monoFrame(4, 1, 9.0F)}),
                                        {}, withMethod(5), {});
    EXPECT_FALSE(plain.metadata.contains("VLREJECT"));
}
