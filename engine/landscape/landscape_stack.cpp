/*
 * Stacks a night landscape sequence: the sky is averaged through per-frame star registrations, the
 * foreground without moving it, and the two are blended along the sky mask. runLandscapeStack
 * drives the stages over one shared LandscapeRun in a fixed order: reference stars, frame
 * registration, masks, sky, foreground, blend, where later stages read what earlier ones stored.
 * Frames and rows are spread over worker threads, and a loop body writes its own frame record or
 * its own output row. Cancellation is polled inside the bodies, which return early, and tested
 * again after the loop, so a half-filled output ends as an error. Failures land in result.error;
 * the report is written at the end of a full run.
 */
#include "landscape/landscape_stack.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <span>

#include "imaging/clip_statistics.h"
#include "landscape/index_loops.h"
#include "landscape/scaled_catalog.h"
#include "registration/affine_geometry.h"
#include "registration/pattern_cascade.h"
#include "registration/wide_field.h"
#include "runtime/counting.h"
#include "runtime/parallel.h"
#include "stacking/dense_stars.h"

namespace velmora::landscape {

namespace {

using imaging::ImageBuffer;
using stardetection::StarRecord;
using Clock = std::chrono::steady_clock;

constexpr const char* kCancelled = "Landscape stack cancelled.";
// Mask bytes of 128 and up are sky, 127 and below foreground. The sample test, the sky region and
// the blend distances share this threshold, so they agree on where the skyline runs.
constexpr std::uint8_t kSkyByte = 128;

// Everything the loop bodies of one run share. Bodies only read it, apart
// from their own frame record or their own row of the outputs.
struct LandscapeRun {
    // The result and the inputs are held by reference, so a run must not outlive the call that
    // built it.
    LandscapeResult& result;
    const std::vector<ImageBuffer>& skyFrames;
    const std::vector<ImageBuffer>& foregroundFrames;  // the sky frames when none were given
    const std::vector<std::uint8_t>& skyMask;
    std::uint64_t referenceIndex = 0;
    const LandscapeSettings& settings;
    const LandscapeProgress& progress;
    const LandscapeCancel& cancel;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t channels = 0;
    // At least 1 and at most the image height, set by takeGeometry; the index loops lower it
    // further when they have fewer indices.
    std::uint64_t workers = 1;
    std::vector<StarRecord> referenceStars{};
    // Built once before the frames register, then read by several threads at the same time, so it
    // must not change during that loop.
    registration::ProjectiveCatalog referenceCatalog{};
    registration::RegistrationOptions options{};
    std::vector<std::uint64_t> usable{};  // frame indices in the sky stack, in order
    // Entry `slot` belongs to frame usable[slot], not to frame `slot`: with frames 0, 2 and 3
    // usable, slot 1 is frame 2.
    std::vector<registration::Homography> inverses{};  // per usable frame
    std::vector<float> skyRegion{};     // the sky stack is integrated where above 0, width x height
    std::vector<float> blendMask{};     // the sky's weight in the blend, width x height

    // An empty callback means the run cannot be cancelled. Loop bodies call it from several
    // threads at once, so a callback has to allow that.
    bool cancelled() const { return cancel && cancel(); }
    void stage(int percent, const std::string& title, const std::string& detail) const {
        if (progress) progress(percent, title, detail);
    }
};

// The larger of the two budgets, so detection is not capped below the number of stars the
// registration setting asks for: budgets of 2000 and 5000 give 5000.
std::uint64_t detectionStarCap(const LandscapeSettings& s) {
    return std::max(s.detectionStarBudget, s.registrationStarBudget);
}

// Reference and moving frames take this same path, which keeps their star lists comparable.
// Detection sees the whole frame and the mask filters its stars afterwards. `threads` is 1 inside
// the frame loop, where the workers are already busy with other frames.
std::vector<StarRecord> detectMaskedStars(const LandscapeRun& run, const ImageBuffer& frame, std::uint64_t threads) {
    stacking::AnalysisCatalog catalog;
    stacking::detectDenseStars(catalog, frame, detectionStarCap(run.settings), run.settings.catalogMaximumDimension,
                               threads, run.cancel);
    // The one mask is applied unwarped to whichever frame comes in, which relies on the foreground
    // staying in place through the sequence.
    return keepStarsClearOfForeground(catalog.stars, run.skyMask, run.width, run.height,
                                      run.settings.catalogMaximumDimension);
}

// Registers one frame against the reference, first by the wide-field solve on scaled catalogs,
// then, if that fails, by the sequence matcher on the star lists. It writes to its own record
// alone, so calls for different indices can overlap. The reference is skipped because
// recordReferenceFrame has already filled its record.
void registerLandscapeFrame(LandscapeRun& run, std::uint64_t index) {
    if (run.cancelled() || index == run.referenceIndex) return;
    LandscapeFrame& record = run.result.frames[static_cast<std::size_t>(index)];
    const std::vector<StarRecord> stars = detectMaskedStars(run, run.skyFrames[static_cast<std::size_t>(index)], 1);
    if (run.cancelled()) return;
    // Stored before the solve, so registrationFailure can show the star count of a frame that did
    // not match.
    record.catalogStars = stars.size();
    const registration::ProjectiveCatalog catalog =
        buildScaledRegistrationCatalog(stars, run.width, run.height, run.settings.catalogMaximumDimension);
    const registration::WideFieldResult wide = registration::registerWideField(run.referenceCatalog, catalog, run.options);

    bool patternValid = false;
    if (wide.success) {
        // The homography is row by row: h[2] and h[5] are the translation, h[0], h[1], h[3] and
        // h[4] the linear part. The numbers copied here summarise the transform; the sky stack
        // samples through record.warp, which keeps the whole field.
        const registration::Homography& h = wide.field.homography;
        record.tx = static_cast<float>(h[2]);
        record.ty = static_cast<float>(h[5]);
        record.a = h[0];
        record.b = h[1];
        record.c = h[3];
        record.d = h[4];
        // The angle of the first column (h[0], h[3]): (1, 0) gives 0 degrees, (0, 1) gives 90.
        record.rotationDeg = std::atan2(h[3], h[0]) * 180.0 / 3.141592653589793;
        // The square root of the area factor, so unequal axes give their geometric mean: a
        // diagonal of 1 and 1.21 gives 1.1. The absolute value keeps a mirrored transform from
        // producing a NaN.
        record.scale = std::sqrt(std::abs(h[4] * h[0] - h[3] * h[1]));
        record.residual = wide.auditFinal.rms;
        record.matches = wide.matchedPairs;
        record.mode = wide.method;
        record.warp = wide.field;
    } else if (run.cancelled()) {
        // A wide solve can come back unsuccessful because of the cancel itself, so the fallback is
        // not started then.
        return;
    } else {
        // The fallback takes the unscaled star lists and yields an affine. Turning that into a
        // warp field below lets the sky stack treat both kinds of registration alike.
        registration::RegistrationImageInfo info;
        info.width = run.width;
        info.height = run.height;
        info.explicitRadius = static_cast<double>(run.settings.searchRadiusPx);
        info.cancel = &run.cancel;
        const registration::Solution solution = registration::registerSequenceFrame(run.referenceStars, stars, info);
        // The affine is ordered a, b, c, d, tx, ty, unlike the homography above, whose translation
        // sits at 2 and 5.
        const registration::Affine& m = solution.affine;
        record.a = m[0];
        record.b = m[1];
        record.c = m[2];
        record.d = m[3];
        record.tx = static_cast<float>(m[4]);
        record.ty = static_cast<float>(m[5]);
        record.rotationDeg = solution.rotationDeg;
        record.scale = solution.scale;
        record.residual = solution.rmsResidual;
        record.matches = solution.matches;
        record.mode = solution.method;
        // Keeps both facts in the mode text: which method gave the transform and why the wide
        // field was turned down.
        if (!wide.reason.empty()) record.mode += "; wide-field-reject=" + wide.reason;
        // Filled even when the solution is not valid; collectUsableFrames looks at `accepted`
        // first, so such a warp is not sampled.
        record.warp = registration::affineWarpField(m, run.width, run.height);
        patternValid = solution.valid;
    }
    record.projective = wide.success;
    // The last cancel test matters because a solver interrupted midway may have returned an
    // incomplete answer.
    record.accepted = !run.cancelled() && (wide.success || patternValid);
}

// Maps done of total onto base to base + span. Multiplying before dividing keeps the whole-number
// steps: base 10, span 25 and 3 of 10 give 75 / 10 = 7, so 17 percent. An empty loop reports the
// base instead of dividing by zero.
void reportLoop(const LandscapeRun& run, int base, int span, std::uint64_t done, std::uint64_t total,
                const char* title, const char* detail) {
    const std::uint64_t share = total == 0 ? 0 : static_cast<std::uint64_t>(span) * done / total;
    run.stage(base + static_cast<int>(share), title, detail);
}

// The four loops cover 10 to 35, 40 to 65, 68 to 78 and 85 to 95 percent, so progress never runs
// backwards. The bases of the three row loops must equal the percentages their stages pass to
// rowPass.
void reportAlignSkyProgress(const LandscapeRun& run, std::uint64_t done) {
    reportLoop(run, 10, 25, done, run.skyFrames.size(), "Align sky",
               "Analyzing and registering Landscape frames in parallel.");
}
void reportStackSkyProgress(const LandscapeRun& run, std::uint64_t done) {
    reportLoop(run, 40, 25, done, run.height, "Stack sky", "Integrating sky rows in parallel.");
}
void reportStackForegroundProgress(const LandscapeRun& run, std::uint64_t done) {
    reportLoop(run, 68, 10, done, run.height, "Stack foreground", "Integrating foreground rows in parallel.");
}
void reportBlendProgress(const LandscapeRun& run, std::uint64_t done) {
    reportLoop(run, 85, 10, done, run.height, "Blend", "Blending output rows in parallel.");
}

// Needs finite coordinates with 0 <= sx <= width - 1 and 0 <= sy <= height - 1: converting a
// negative float to an unsigned integer is undefined. At the last column or row the neighbour
// index is clamped and its weight is 0. For sx = 2.25 and a whole sy, the result is 0.75 of column
// 2 plus 0.25 of column 3.
float bilinearSample(const ImageBuffer& frame, float sx, float sy, std::uint64_t channel) {
    const std::uint64_t w = frame.width;
    const std::uint64_t ch = frame.channels;
    const float fx0 = std::floor(sx);
    const float fy0 = std::floor(sy);
    const std::uint64_t x0 = static_cast<std::uint64_t>(fx0);
    const std::uint64_t y0 = static_cast<std::uint64_t>(fy0);
    const std::uint64_t x1 = std::min(x0 + 1, w - 1);
    const std::uint64_t y1 = std::min(y0 + 1, frame.height - 1);
    const float fx = sx - fx0;
    const float fy = sy - fy0;
    // Samples are interleaved by channel: with width 100 and 3 channels, pixel (2, 1) channel 1 is
    // at (100 + 2) * 3 + 1 = 307.
    const auto p = [&](std::uint64_t x, std::uint64_t y) {
        return frame.pixels[static_cast<std::size_t>((y * w + x) * ch + channel)];
    };
    return (1.0f - fy) * ((1.0f - fx) * p(x0, y0) + fx * p(x1, y0)) + fy * ((1.0f - fx) * p(x0, y1) + fx * p(x1, y1));
}

// Whether every pixel that carries weight in the bilinear sample at (sx, sy)
// (inside the frame) is sky: a sample that mixes in the foreground would
// darken the sky stack along the skyline. The nearest pixel always carries
// weight, so it is sky too.
bool samplesOnlySky(const std::vector<std::uint8_t>& mask, std::uint64_t w, std::uint64_t h, float sx, float sy) {
    // A neighbour weighing 1/1024 or less is ignored, so a position a hair off a pixel centre is
    // not lost to foreground next door. At sx = 10.0005 and a whole sy, column 11 weighs 0.0005
    // and is not looked at.
    constexpr float kNegligible = 1.0f / 1024.0f;
    const float fx0 = std::floor(sx);
    const float fy0 = std::floor(sy);
    const std::uint64_t x0 = static_cast<std::uint64_t>(fx0);
    const std::uint64_t y0 = static_cast<std::uint64_t>(fy0);
    const std::uint64_t x1 = std::min(x0 + 1, w - 1);
    const std::uint64_t y1 = std::min(y0 + 1, h - 1);
    const float fx = sx - fx0;
    const float fy = sy - fy0;
    // The weights are the ones bilinearSample applies. Halfway between pixels in both axes each of
    // the four weighs 0.25, so all four must be sky.
    const auto sky = [&](std::uint64_t x, std::uint64_t y, float weight) {
        return weight <= kNegligible || mask[static_cast<std::size_t>(y * w + x)] >= kSkyByte;
    };
    return sky(x0, y0, (1.0f - fx) * (1.0f - fy)) && sky(x1, y0, fx * (1.0f - fy)) &&
           sky(x0, y1, (1.0f - fx) * fy) && sky(x1, y1, fx * fy);
}

// Works backwards from the output: for each pixel of row y it finds where the usable frames saw
// that point, then averages those samples. Positions do not depend on the channel, so they are
// worked out once per pixel and reused for all channels.
void integrateSkyRows(LandscapeRun& run, std::uint64_t y) {
    if (run.cancelled()) return;
    const std::uint64_t w = run.width;
    const std::uint64_t h = run.height;
    const std::uint64_t ch = run.channels;
    const float lastX = static_cast<float>(w - 1);
    const float lastY = static_cast<float>(h - 1);
    // usableSlot indexes run.usable, which in turn gives the frame index.
    struct Contributor {
        std::size_t usableSlot;
        float sx;
        float sy;
    };
    // The three vectors are reserved for the largest possible count and reused along the row, so
    // the pixel loop does not allocate for them. They are local because rows run concurrently.
    std::vector<Contributor> contributors;
    contributors.reserve(run.usable.size());
    std::vector<float> values;
    values.reserve(run.usable.size());
    std::vector<float> scratch;
    scratch.reserve(run.usable.size());
    for (std::uint64_t x = 0; x < w; ++x) {
        const std::size_t pixel = static_cast<std::size_t>(y * w + x);
        // Pixels outside the region keep the zero sample and zero coverage from allocateOutputs,
        // and the blend then shows the foreground there.
        if (!(run.skyRegion[pixel] > 0.0f)) continue;
        contributors.clear();
        for (std::size_t slot = 0; slot < run.usable.size(); ++slot) {
            const LandscapeFrame& record = run.result.frames[static_cast<std::size_t>(run.usable[slot])];
            double mx = 0.0;
            double my = 0.0;
            // The record's warp and the inverse at the same slot must describe the same frame.
            // Where the point cannot be mapped, the frame just drops out of this pixel.
            if (!registration::warpPointInverse(record.warp, run.inverses[slot], static_cast<double>(x),
                                                static_cast<double>(y), mx, my)) {
                continue;
            }
            const float sx = static_cast<float>(mx);
            const float sy = static_cast<float>(my);
            if (!std::isfinite(sx) || !std::isfinite(sy)) continue;
            // Written as a negated range so that a NaN would fail it as well. Both helpers below
            // convert the coordinates to unsigned indices and rely on these bounds.
            if (!(sx >= 0.0f && sx <= lastX && sy >= 0.0f && sy <= lastY)) continue;
            if (!samplesOnlySky(run.skyMask, w, h, sx, sy)) continue;
            contributors.push_back({slot, sx, sy});
        }
        // Capped rather than wrapped: 65536 contributors would wrap to 0, which the blend reads as
        // no sky at all.
        run.result.skyCoverage[pixel] =
            static_cast<std::uint16_t>(std::min<std::size_t>(contributors.size(), 65535));
        for (std::uint64_t c = 0; c < ch; ++c) {
            values.clear();
            for (const Contributor& contributor : contributors) {
                const ImageBuffer& frame = run.skyFrames[static_cast<std::size_t>(run.usable[contributor.usableSlot])];
                values.push_back(bilinearSample(frame, contributor.sx, contributor.sy, c));
            }
            // With no contributors this stores 0; the coverage of 0 keeps that value out of the
            // blend.
            run.result.sky.pixels[pixel * ch + c] =
                clippedMean(values, scratch, run.settings.sigmaClipping != 0, run.settings.sigmaLow,
                            run.settings.sigmaHigh);
        }
    }
}

// Averages the same sample of each foreground frame with no warp. The shared index is valid since
// checkInputs required equal width, height and channels.
void integrateForegroundRows(LandscapeRun& run, std::uint64_t y) {
    if (run.cancelled()) return;
    const std::size_t rowSamples = static_cast<std::size_t>(run.width * run.channels);
    // Pixels and channels are walked as one run of samples: row 2 of an image 100 wide with 3
    // channels is samples 600 to 899.
    const std::size_t begin = static_cast<std::size_t>(y) * rowSamples;
    std::vector<float> values;
    values.reserve(run.foregroundFrames.size());
    std::vector<float> scratch;
    scratch.reserve(run.foregroundFrames.size());
    for (std::size_t i = begin; i < begin + rowSamples; ++i) {
        values.clear();
        for (const ImageBuffer& frame : run.foregroundFrames) values.push_back(frame.pixels[i]);
        run.result.foreground.pixels[i] = clippedMean(values, scratch, run.settings.sigmaClipping != 0,
                                                      run.settings.sigmaLow, run.settings.sigmaHigh);
    }
}

// Reads the finished sky, foreground and coverage, so it has to run after both stacks. Each
// channel mixes linearly: a weight of 0.25 with foreground 0.2 and sky 0.6 gives 0.15 + 0.15 =
// 0.3.
void blendLandscapeRows(LandscapeRun& run, std::uint64_t y) {
    if (run.cancelled()) return;
    const std::uint64_t w = run.width;
    const std::uint64_t ch = run.channels;
    for (std::uint64_t x = 0; x < w; ++x) {
        const std::size_t pixel = static_cast<std::size_t>(y * w + x);
        // Where no frame reached the sky the foreground stands, so an
        // uncovered part of the ramp never darkens the horizon.
        const float m = run.result.skyCoverage[pixel] == 0 ? 0.0f : std::clamp(run.blendMask[pixel], 0.0f, 1.0f);
        for (std::uint64_t c = 0; c < ch; ++c) {
            const std::size_t i = pixel * ch + c;
            run.result.blend.pixels[i] = (1.0f - m) * run.result.foreground.pixels[i] + m * run.result.sky.pixels[i];
        }
    }
}

std::int64_t elapsedMs(Clock::time_point from, Clock::time_point to) { return runtime::elapsedWholeMs(from, to); }

// Which check fails first, or nullptr.
const char* checkInputs(const std::vector<ImageBuffer>& skyFrames, const std::vector<ImageBuffer>& foregroundFrames,
                        const std::vector<std::uint8_t>& skyMask, std::uint64_t referenceIndex) {
    if (skyFrames.size() < 2) return "at least two sequence frames are required";
    if (referenceIndex >= skyFrames.size()) return "reference index is outside the sequence";
    // This index is not bounds-checked, so the test of referenceIndex has to come before it.
    const ImageBuffer& reference = skyFrames[static_cast<std::size_t>(referenceIndex)];
    if (!reference.isValid()) return "reference frame is invalid";
    for (const ImageBuffer& frame : skyFrames) {
        if (!matchesReferenceGeometry(frame, reference)) return "sequence dimensions or channels do not match";
    }
    // An empty foreground list passes: the run then uses the sky frames, checked just above.
    for (const ImageBuffer& frame : foregroundFrames) {
        if (!matchesReferenceGeometry(frame, reference)) return "foreground dimensions or channels do not match";
    }
    // The mask has one byte per pixel, whatever the number of channels.
    if (skyMask.size() != reference.width * reference.height) return "sky mask dimensions do not match the reference";
    return nullptr;
}

// Lists every frame, accepted or not, with its star count, matches and mode, so the error text
// shows which frames failed and how.
std::string registrationFailure(const LandscapeRun& run) {
    std::ostringstream text;
    text << "fewer than two frames could be registered; reference catalog = " << run.referenceStars.size();
    for (std::size_t i = 0; i < run.result.frames.size(); ++i) {
        const LandscapeFrame& f = run.result.frames[i];
        text << "; frame " << i << " catalog = " << f.catalogStars << ", matches = " << f.matches
             << ", mode = " << f.mode;
    }
    return text.str();
}

// Taken in this order by runLandscapeStack as the stages end; buildReport subtracts neighbouring
// entries, so they must all be set before it runs.
struct StageTimes {
    Clock::time_point start;
    Clock::time_point registered;
    Clock::time_point maskReady;
    Clock::time_point skyDone;
    Clock::time_point foregroundDone;
    Clock::time_point blendDone;
};

std::string buildReport(const LandscapeRun& run, std::uint64_t accepted, const StageTimes& t) {
    const LandscapeSettings& s = run.settings;
    std::ostringstream text;
    text << "Landscape stack success\n"
         << "analysisAuthority = stacking-AnalysisCatalog\n"
         << "registrationAuthority = native-shared-wide-field-registration\n"
         << "registrationProfile = landscape-masked-sky\n"
         << "frames = " << run.skyFrames.size() << "\n"
         << "accepted = " << accepted << "\n"
         << "reference = " << run.referenceIndex << "\n"
         << "stars = " << run.referenceStars.size() << "\n"
         << "catalogMaximumDimension = " << s.catalogMaximumDimension << "\n"
         << "sigmaLow = " << s.sigmaLow << "\n"
         << "sigmaHigh = " << s.sigmaHigh << "\n"
         << "workers = " << run.workers << "\n"
         << "timing.registrationMs = " << elapsedMs(t.start, t.registered) << "\n"
         << "timing.skyIntegrationMs = " << elapsedMs(t.maskReady, t.skyDone) << "\n"
         << "timing.foregroundIntegrationMs = " << elapsedMs(t.skyDone, t.foregroundDone) << "\n"
         // The masks are prepared before the sky stack, which runs inside one of them.
         << "timing.maskAndBlendMs = "
         << elapsedMs(t.registered, t.maskReady) + elapsedMs(t.foregroundDone, t.blendDone) << "\n"
         << "timing.totalCoreMs = " << elapsedMs(t.start, t.blendDone) << "\n";
    for (std::size_t i = 0; i < run.result.frames.size(); ++i) {
        const LandscapeFrame& f = run.result.frames[i];
        text << "frame " << i << " transform = " << f.a << ", " << f.b << ", " << f.c << ", " << f.d << ", " << f.tx
             << ", " << f.ty << " | mode = " << f.mode << " | matches = " << f.matches << " | residual = " << f.residual
             << " | warp = " << (f.projective ? "projective+reference-mesh" : "affine-fallback")
             << " | accepted = " << (f.accepted ? "yes" : "no") << "\n";
    }
    return text.str();
}

// Sets the error text and nothing else, so records and partly filled images stay in the result.
// Returning void lets runLandscapeStack write `return fail(...)`.
void fail(LandscapeResult& result, std::string error) { result.error = std::move(error); }

void takeGeometry(LandscapeRun& run, const ImageBuffer& reference) {
    run.width = reference.width;
    run.height = reference.height;
    run.channels = reference.channels;
    // A limit of 0 means as many workers as the hardware has threads.
    const std::uint64_t limit = run.settings.workerLimit == 0 ? runtime::hardwareThreads() : run.settings.workerLimit;
    // More workers than rows would be idle in the row loops: a limit of 16 on an image 10 rows
    // high gives 10.
    run.workers = std::max<std::uint64_t>(1, std::min(limit, run.height));
}

// Every frame gets a record; the reference's is the identity, registered by definition.
void recordReferenceFrame(LandscapeRun& run) {
    // Sized here, before the parallel loop, so the bodies write into elements that no longer move.
    run.result.frames.assign(run.skyFrames.size(), LandscapeFrame{});
    LandscapeFrame& record = run.result.frames[static_cast<std::size_t>(run.referenceIndex)];
    record.matches = run.referenceStars.size();
    record.catalogStars = run.referenceStars.size();
    record.mode = "reference";
    // An identity affine in the order a, b, c, d, tx, ty. With it the reference passes through the
    // same inverse mapping as the other frames and needs no special case in the sky stack.
    record.warp = registration::affineWarpField({1.0, 0.0, 0.0, 1.0, 0.0, 0.0}, run.width, run.height);
    record.accepted = true;
}

// Frames register in parallel, so each solve runs on one thread.
void prepareRegistration(LandscapeRun& run) {
    run.options = registration::RegistrationOptions{};
    run.options.threadCount = 1;
    // The setting is held between 500 and 20000: 200 becomes 500 and 50000 becomes 20000.
    run.options.maxProposalStars = std::clamp<std::uint64_t>(run.settings.registrationStarBudget, 500, 20000);
    run.options.cancel = run.cancel;
    // Uses the same width, height and maximum dimension as the catalogs in registerLandscapeFrame;
    // different values would put the two star sets on different scales. Needs run.referenceStars
    // to be filled.
    run.referenceCatalog = buildScaledRegistrationCatalog(run.referenceStars, run.width, run.height,
                                                          run.settings.catalogMaximumDimension);
}

void registerFrames(LandscapeRun& run) {
    // The reference index is handed out too and returns at once, so the progress count runs to the
    // full number of frames. The call returns after its threads have joined, so the records can
    // then be read without locks.
    parallelForIndicesWithProgress(
        run.skyFrames.size(), run.workers, [&](std::uint64_t i) { registerLandscapeFrame(run, i); },
        [&](std::uint64_t done) { reportAlignSkyProgress(run, done); });
}

std::uint64_t acceptedFrames(const std::vector<LandscapeFrame>& frames) {
    std::uint64_t accepted = 0;
    for (const LandscapeFrame& frame : frames) accepted += frame.accepted ? 1 : 0;
    return accepted;
}

// The zeros are relied on: sky pixels that are skipped are never written, and their coverage must
// read 0. Storage is fixed before the row loops start writing to it.
void allocateOutputs(LandscapeRun& run, const ImageBuffer& reference) {
    run.result.sky = imaging::zeroedLike(reference);
    run.result.foreground = imaging::zeroedLike(reference);
    run.result.blend = imaging::zeroedLike(reference);
    run.result.skyCoverage.assign(static_cast<std::size_t>(run.width * run.height), 0);
}

// The accepted frames whose warp can be run backwards from the reference.
void collectUsableFrames(LandscapeRun& run) {
    for (std::size_t i = 0; i < run.result.frames.size(); ++i) {
        const LandscapeFrame& frame = run.result.frames[i];
        registration::Homography inverse{};
        if (frame.accepted && registration::isWarpFieldValid(frame.warp) &&
            registration::invertHomography(frame.warp.homography, inverse)) {
            // The two lists grow together, which keeps inverses[slot] matched to usable[slot]. An
            // accepted frame without a usable inverse is left out here, so the sky may rest on
            // fewer frames than the accepted count.
            run.usable.push_back(i);
            run.inverses.push_back(inverse);
        }
    }
}

// Reduces the mask to 1 for sky and 0 for foreground, then grows the sky by maskExpandPx; a
// negative setting counts as 0. Pixels gained this way still need samples that fall on sky, since
// integrateSkyRows tests the source position.
void buildSkyRegion(LandscapeRun& run) {
    std::vector<float> sky(run.skyMask.size());
    for (std::size_t i = 0; i < run.skyMask.size(); ++i) sky[i] = run.skyMask[i] >= kSkyByte ? 1.0f : 0.0f;
    dilateMask(run.skyRegion, sky, run.width, run.height, std::max<std::int64_t>(run.settings.maskExpandPx, 0),
               run.workers);
}

// The masks come before the sky stack: it covers the whole ramp, so the blend
// never mixes zeros into the sky.
void prepareMasks(LandscapeRun& run) {
    buildSkyRegion(run);
    // Foreground pixels get weight 0, so a weight above 0 occurs on sky pixels only, and the
    // region built above contains those for any expansion.
    skyBlendWeights(run.blendMask, run.skyMask, run.width, run.height, run.settings.maskFeatherPx, run.workers);
}

// One pass over the output rows; false when the run was cancelled during it.
template <typename Rows, typename RowsDone>
bool rowPass(LandscapeRun& run, int percent, const char* title, const char* detail, const Rows& rows,
             const RowsDone& rowsDone) {
    run.stage(percent, title, detail);
    parallelForIndicesWithProgress(run.height, run.workers, rows, rowsDone);
    // Cancelled bodies return at once but the loop still runs to its end, so the rows may be
    // partly unwritten. This test turns that into an error; the caller just stops on false.
    if (!run.cancelled()) return true;
    fail(run.result, kCancelled);
    return false;
}

bool stackSky(LandscapeRun& run) {
    return rowPass(
        run, 40, "Stack sky", "Integrating registered sky frames.", [&](std::uint64_t y) { integrateSkyRows(run, y); },
        [&](std::uint64_t done) { reportStackSkyProgress(run, done); });
}

bool stackForeground(LandscapeRun& run) {
    return rowPass(
        run, 68, "Stack foreground", "Integrating fixed foreground frames.",
        [&](std::uint64_t y) { integrateForegroundRows(run, y); },
        [&](std::uint64_t done) { reportStackForegroundProgress(run, done); });
}

bool blendSkyAndForeground(LandscapeRun& run) {
    return rowPass(
        run, 85, "Blend", "Blending sky and foreground.", [&](std::uint64_t y) { blendLandscapeRows(run, y); },
        [&](std::uint64_t done) { reportBlendProgress(run, done); });
}

// The largest radius that changes anything; keeps padded buffers bounded.
std::uint64_t effectiveRadius(std::int64_t radius, std::uint64_t width, std::uint64_t height) {
    // Expects a radius above 0, as separableMaskPass ensures. A radius of 5000 on a 300 x 200 mask
    // becomes 300, which already spans any row or column.
    return std::min(static_cast<std::uint64_t>(radius), std::max(width, height));
}

// Sliding maximum over [i - r, i + r] cut to the line, by prefix and suffix
// maxima over blocks of 2r + 1 (the line padded with 0, below every mask value).
void dilateLine(const float* in, std::size_t stride, float* out, std::size_t n, std::size_t r,
                std::vector<float>& padded, std::vector<float>& g, std::vector<float>& hh) {
    const std::size_t k = 2 * r + 1;
    const std::size_t total = n + 2 * r;
    padded.assign(total, 0.0f);
    for (std::size_t i = 0; i < n; ++i) padded[r + i] = std::max(in[i * stride], 0.0f);
    g.resize(total);
    hh.resize(total);
    // Running maximum from the start of each block: for the padded line above, 0 0 0 1 1 1 0.
    for (std::size_t i = 0; i < total; ++i) g[i] = (i % k == 0) ? padded[i] : std::max(g[i - 1], padded[i]);
    // Running maximum from the end of each block backwards. The test with the decrement counts
    // down to 0 without the unsigned index wrapping.
    for (std::size_t j = total; j-- > 0;) {
        hh[j] = (j + 1 == total || (j + 1) % k == 0) ? padded[j] : std::max(hh[j + 1], padded[j]);
    }
    // In padded positions the window is i to i + 2r: hh[i] covers it up to the end of its first
    // block, g[i + 2r] the remainder from the start of the next.
    for (std::size_t i = 0; i < n; ++i) out[i * stride] = std::max(hh[i], g[i + 2 * r]);
}

void featherLine(const float* in, std::size_t stride, float* out, std::size_t n, std::size_t r,
                 std::vector<double>& prefix) {
    prefix.resize(n + 1);
    prefix[0] = 0.0;
    for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + static_cast<double>(in[i * stride]);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t lo = i >= r ? i - r : 0;
        const std::size_t hi = std::min(i + r, n - 1);
        out[i * stride] = static_cast<float>((prefix[hi + 1] - prefix[lo]) / static_cast<double>(hi - lo + 1));
    }
}

// Squared distance from each pixel of column x to the nearest foreground
// pixel of that column, capped at cap2 (exact integers in a float).
void columnEdgeDistances(float* out, const std::uint8_t* mask, std::size_t width, std::size_t height, float cap2) {
    // `out` and `mask` point at the top of the column and step by width. The downward pass
    // measures to the foreground above, the upward pass lowers that where foreground below is
    // nearer. With a cap of 9, the column sky, foreground, sky, sky holds 9 0 1 4 after the first
    // pass and 1 0 1 4 after the second.
    const auto square = [](std::size_t d) { return static_cast<float>(d) * static_cast<float>(d); };
    bool seen = false;
    std::size_t last = 0;
    for (std::size_t y = 0; y < height; ++y) {
        if (mask[y * width] < kSkyByte) {
            seen = true;
            last = y;
        }
        // Until a foreground pixel has been met, the distance is the cap.
        out[y * width] = seen ? std::min(cap2, square(y - last)) : cap2;
    }
    seen = false;
    for (std::size_t y = height; y-- > 0;) {
        if (mask[y * width] < kSkyByte) {
            seen = true;
            last = y;
        } else if (seen) {
            out[y * width] = std::min(out[y * width], square(last - y));
        }
    }
}

// Along one row, the lower envelope of the parabolas (x - q)^2 + f(q) over the
// column distances f (Felzenszwalb and Huttenlocher): exact squared Euclidean
// distances, still capped since every f is.
void rowEdgeDistances(float* row, std::size_t n, std::vector<double>& f, std::vector<std::size_t>& v,
                      std::vector<double>& z) {
    // A copy, because the last loop overwrites `row` while it still needs the original column
    // distances.
    f.assign(row, row + n);
    // v[k] is the column of the k-th parabola of the envelope, which is lowest from z[k] to z[k +
    // 1]. The zeros make column 0 the first one.
    v.assign(n, 0);
    z.assign(n + 1, 0.0);
    // Where the parabolas of columns q and p meet; q must be greater than p, or the divisor is 0
    // or negative. With f = 0 at both 0 and 4 they meet at 16 / 8 = 2.
    const auto crossing = [&f](std::size_t q, std::size_t p) {
        const double dq = static_cast<double>(q);
        const double dp = static_cast<double>(p);
        return ((f[q] + dq * dq) - (f[p] + dp * dp)) / (2.0 * (dq - dp));
    };
    std::size_t k = 0;
    z[0] = -std::numeric_limits<double>::infinity();
    z[1] = std::numeric_limits<double>::infinity();
    for (std::size_t q = 1; q < n; ++q) {
        // If the new parabola undercuts the last one before that one's range begins, the last one
        // is nowhere lowest and is dropped. For the row 0 9 9 9, columns 1 and 2 are dropped in
        // turn and columns 0 and 3 remain, meeting at 3.
        double s = crossing(q, v[k]);
        while (s <= z[k]) s = crossing(q, v[--k]);  // z[0] is below every crossing
        ++k;
        v[k] = q;
        z[k] = s;
        z[k + 1] = std::numeric_limits<double>::infinity();
    }
    // The columns are visited in rising order, so k just moves forward and the sweep is linear.
    // The row 0 9 9 9 becomes 0 1 4 9.
    k = 0;
    for (std::size_t q = 0; q < n; ++q) {
        while (z[k + 1] < static_cast<double>(q)) ++k;
        const double d = static_cast<double>(q) - static_cast<double>(v[k]);
        row[q] = static_cast<float>(d * d + f[v[k]]);
    }
}

// A separable filter over a mask: `line(in, stride, out, n, r)` along every
// row into a scratch image, then along every column of that into `out`. A
// radius of 0 or less copies the mask.
template <typename Line>
void separableMaskPass(std::vector<float>& out, const std::vector<float>& in, std::uint64_t width,
                       std::uint64_t height, std::int64_t radius, std::uint64_t workers, const Line& line) {
    // The copy also covers an empty mask, for which the line functions have nothing to work on.
    if (radius <= 0 || width == 0 || height == 0) {
        out = in;
        return;
    }
    const std::size_t r = static_cast<std::size_t>(effectiveRadius(radius, width, height));
    std::vector<float> pass(in.size());
    // Clears `out` before `in` is read, so with a radius above 0 the two must be different
    // vectors.
    out.assign(in.size(), 0.0f);
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    // This loop has joined before the column loop starts, as a column reads a value from every row
    // of `pass`. Rows, and then columns, write separate elements.
    parallelForIndices(height, workers, [&](std::uint64_t y) {
        const std::size_t offset = static_cast<std::size_t>(y * width);
        line(in.data() + offset, 1, pass.data() + offset, w, r);
    });
    parallelForIndices(width, workers, [&](std::uint64_t x) { line(pass.data() + x, w, out.data() + x, h, r); });
}

}  // namespace

// Tests the validity of `frame` but not of `reference`; checkInputs tests the reference
// beforehand.
bool matchesReferenceGeometry(const ImageBuffer& frame, const ImageBuffer& reference) noexcept {
    return frame.isValid() && frame.width == reference.width && frame.height == reference.height &&
           frame.channels == reference.channels;
}

float clippedMean(const std::vector<float>& values, std::vector<float>& scratch, bool clipping, float sigmaLow,
                  float sigmaHigh) {
    // An empty list gives 0 rather than a division by zero.
    if (values.empty()) return 0.0f;
    float sum = 0.0f;
    for (const float v : values) sum += v;
    // The plain mean is also the answer when clipping is off, when there are fewer than three
    // values, when the statistics are invalid or when no value lies within the limits.
    const float plain = sum / static_cast<float>(values.size());
    if (!clipping || values.size() < 3) return plain;
    // The statistics take a mutable span, so they work on a copy, and the loop below reads the
    // values as they came. Both sigma factors are raised to at least 0.1, so a setting of 0 does
    // not shrink the limits to nothing.
    scratch.assign(values.begin(), values.end());
    // std::max keeps a NaN factor, which makes the statistics invalid.
    const imaging::ClipStatistics stats = imaging::computeClipStatistics(
        std::span<float>(scratch), static_cast<double>(std::max(sigmaLow, 0.1f)),
        static_cast<double>(std::max(sigmaHigh, 0.1f)));
    if (!stats.valid) return plain;
    double kept = 0.0;
    std::size_t count = 0;
    // One pass with the limits themselves included. If they came out as 0.5 and 1.5, the values 1,
    // 1, 1, 9 would average 1 instead of 3.
    for (const float v : values) {
        const double value = static_cast<double>(v);
        if (stats.low <= value && value <= stats.high) {
            kept += value;
            ++count;
        }
    }
    return count == 0 ? plain : static_cast<float>(kept / static_cast<double>(count));
}

void dilateMask(std::vector<float>& out, const std::vector<float>& in, std::uint64_t width, std::uint64_t height,
                std::int64_t radius, std::uint64_t workers) {
    // Row maxima followed by column maxima give the maximum over a square of side 2r + 1, so the
    // sky grows by a square, not a disc.
    separableMaskPass(out, in, width, height, radius, workers,
                      [](const float* line, std::size_t stride, float* result, std::size_t n, std::size_t r) {
                          // Buffers local to the call, since several lines are processed at the
                          // same time.
                          std::vector<float> padded, g, hh;
                          dilateLine(line, stride, result, n, r, padded, g, hh);
                      });
}

void featherMask(std::vector<float>& out, const std::vector<float>& in, std::uint64_t width, std::uint64_t height,
                 std::int64_t radius, std::uint64_t workers) {
    // Averaging rows and then columns gives the mean over the same square, cut at the image
    // borders.
    separableMaskPass(out, in, width, height, radius, workers,
                      [](const float* line, std::size_t stride, float* result, std::size_t n, std::size_t r) {
                          std::vector<double> prefix;
                          featherLine(line, stride, result, n, r, prefix);
                      });
}

void skyBlendWeights(std::vector<float>& out, const std::vector<std::uint8_t>& skyMask, std::uint64_t width,
                     std::uint64_t height, std::int64_t featherPx, std::uint64_t workers) {
    // Filled before the size check, so a mask that does not fit the dimensions yields weight 0
    // throughout, which means foreground.
    out.assign(skyMask.size(), 0.0f);
    if (width == 0 || height == 0 || skyMask.size() != width * height) return;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    // Without feathering the edge is hard: 1 on sky, 0 on foreground.
    if (featherPx <= 0) {
        for (std::size_t i = 0; i < skyMask.size(); ++i) out[i] = skyMask[i] >= kSkyByte ? 1.0f : 0.0f;
        return;
    }
    // Beyond featherPx + 1 every weight is 1, so the distances stop there.
    const double ramp = static_cast<double>(featherPx) + 1.0;
    // For featherPx = 2 the ramp is 3 and the cap 9.
    const float cap2 = static_cast<float>(ramp * ramp);
    // Column distances go straight into `out`, and the row loop then turns them into full
    // distances in place. The rows need the finished values of every column, so the two loops
    // cannot be merged or swapped.
    parallelForIndices(width, workers, [&](std::uint64_t x) {
        columnEdgeDistances(out.data() + x, skyMask.data() + x, w, h, cap2);
    });
    parallelForIndices(height, workers, [&](std::uint64_t y) {
        float* row = out.data() + static_cast<std::size_t>(y) * w;
        std::vector<double> f;
        std::vector<std::size_t> v;
        std::vector<double> z;
        rowEdgeDistances(row, w, f, v, z);
        for (std::size_t x = 0; x < w; ++x) {
            // A smooth step from 0 at the foreground to 1 at the ramp's end, flat at both. With
            // featherPx = 3 the ramp is 4: a distance of 1 gives 0.15625, 2 gives 0.5, and 4 or
            // more gives 1.
            const double t = std::min(1.0, std::sqrt(static_cast<double>(row[x])) / ramp);
            row[x] = static_cast<float>(t * t * (3.0 - 2.0 * t));
        }
    });
}

void runLandscapeStack(LandscapeResult& result, const std::vector<ImageBuffer>& skyFrames,
                       const std::vector<ImageBuffer>& foregroundFrames, const std::vector<std::uint8_t>& skyMask,
                       std::uint64_t referenceIndex, const LandscapeSettings& settings,
                       const LandscapeProgress& progress, const LandscapeCancel& cancel) {
    // Clears what an earlier run left, so an error or report seen afterwards belongs to this call.
    result = LandscapeResult{};
    // Binds to whichever list applies without copying any frames. The initialisers follow the
    // order in which the members are declared.
    LandscapeRun run{result, skyFrames, foregroundFrames.empty() ? skyFrames : foregroundFrames, skyMask,
                     referenceIndex, settings, progress, cancel};
    if (run.cancelled()) return fail(result, kCancelled);
    if (const char* failure = checkInputs(skyFrames, foregroundFrames, skyMask, referenceIndex))
        return fail(result, failure);
    const ImageBuffer& reference = skyFrames[static_cast<std::size_t>(referenceIndex)];
    // Has to precede star detection, which filters by run.width and run.height.
    takeGeometry(run, reference);
    StageTimes times;
    times.start = Clock::now();

    run.stage(5, "Analyze stars", "Building shared masked-sky catalogs.");
    // No frame loop is running yet, so this detection gets the configured worker limit instead of
    // one thread.
    run.referenceStars = detectMaskedStars(run, reference, settings.workerLimit);
    if (run.cancelled()) return fail(result, kCancelled);
    // A projective transform has eight unknowns and a star pair settles two, so fewer than four
    // stars cannot determine one.
    if (run.referenceStars.size() < 4) return fail(result, "not enough stars were detected in the masked reference");
    recordReferenceFrame(run);
    prepareRegistration(run);
    registerFrames(run);
    // Tested before the count: frames skipped by a cancel are not accepted and would otherwise be
    // reported as failed registrations.
    if (run.cancelled()) return fail(result, kCancelled);
    const std::uint64_t accepted = acceptedFrames(result.frames);
    // The reference counts as accepted, so 2 means at least one other frame was registered.
    if (accepted < 2) return fail(result, registrationFailure(run));
    times.registered = Clock::now();

    allocateOutputs(run, reference);
    collectUsableFrames(run);
    prepareMasks(run);
    times.maskReady = Clock::now();
    // On false, rowPass has already set the error.
    if (!stackSky(run)) return;
    times.skyDone = Clock::now();
    if (!stackForeground(run)) return;
    times.foregroundDone = Clock::now();
    if (!blendSkyAndForeground(run)) return;
    times.blendDone = Clock::now();

    // Reached when all stages have finished, so a failed or cancelled run leaves the report empty.
    result.report = buildReport(run, accepted, times);
    run.stage(100, "Output", "Landscape stack is complete.");
}

}  // namespace velmora::landscape
