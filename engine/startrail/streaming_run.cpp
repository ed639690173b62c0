#include "startrail/streaming_run.h"

#include <algorithm>
#include <future>
#include <limits>
#include <map>
#include <sstream>

#include "startrail/rejection_mask.h"
#include "startrail/slices.h"

namespace velmora::startrail {
namespace {

constexpr std::uint64_t kPixelGrain = 262144;
const char* const kCancelled = "Star Trail cancelled.";

bool sameGeometry(const imaging::ImageBuffer& frame, const imaging::ImageBuffer& reference) {
    return frame.isValid() && frame.width == reference.width && frame.height == reference.height &&
           frame.channels == reference.channels;
}

// What the trail holds at a pixel: nothing yet, only rejected samples (their
// darkest, so that a pixel every frame rejects still shows the scene), or
// the lighten of kept samples.
enum : std::uint8_t { kTrailEmpty = 0, kTrailFallback = 1, kTrailKept = 2 };

void accumulateLightenRange(imaging::PixelVector& trail, std::vector<std::uint8_t>& state,
                            const imaging::ImageBuffer& frame, const std::vector<std::uint8_t>& mask, bool comet,
                            float weight, std::uint64_t begin, std::uint64_t end) {
    const std::uint64_t channels = frame.channels;
    for (std::uint64_t p = begin; p < end; ++p) {
        float* t = &trail[p * channels];
        const float* f = &frame.pixels[p * channels];
        std::uint8_t& st = state[p];
        if (mask[p] != 0) {
            if (st == kTrailKept) continue;
            for (std::uint64_t c = 0; c < channels; ++c) {
                const float v = std::max(comet ? f[c] * weight : f[c], 0.0f);
                if (st == kTrailEmpty || v < t[c]) t[c] = v;
            }
            st = kTrailFallback;
            continue;
        }
        if (st == kTrailFallback)
            for (std::uint64_t c = 0; c < channels; ++c) t[c] = 0.0f;
        st = kTrailKept;
        for (std::uint64_t c = 0; c < channels; ++c) {
            const float v = comet ? f[c] * weight : f[c];
            if (v > t[c]) t[c] = v;
        }
    }
}

void integrateStarTrailForegroundRange(const std::vector<imaging::ImageBuffer>& frames, imaging::PixelVector& out,
                                       std::uint64_t begin, std::uint64_t end) {
    std::vector<float> values(frames.size());
    for (std::uint64_t s = begin; s < end; ++s) {
        for (std::size_t k = 0; k < frames.size(); ++k) values[k] = frames[k].pixels[s];
        if (values.size() >= 3) {
            const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
            std::nth_element(values.begin(), middle, values.end());
            out[s] = *middle;
        } else {
            float sum = 0.0f;
            for (const float v : values) sum += v;
            out[s] = sum / static_cast<float>(values.size());
        }
    }
}

// The feathered edge reaches only into the foreground: a sky pixel keeps its
// full trail, so the trail stays whole up to the silhouette.
void compositeSkyMaskRange(const std::vector<float>& weights, const std::vector<std::uint8_t>& skyMask,
                           const imaging::ImageBuffer& trail, const imaging::ImageBuffer& foreground,
                           imaging::PixelVector& out, std::uint64_t begin, std::uint64_t end) {
    const std::uint64_t channels = trail.channels;
    for (std::uint64_t p = begin; p < end; ++p) {
        const float m = std::max(weights[p], static_cast<float>(skyMask[p]) / 255.0f);
        for (std::uint64_t c = 0; c < channels; ++c) {
            const std::uint64_t s = p * channels + c;
            out[s] = (1.0f - m) * foreground.pixels[s] + m * trail.pixels[s];
        }
    }
}

std::string formatLog(std::uint64_t n, const Settings& s, const RegistrationPlan& plan, std::uint64_t peakFrames,
                      std::uint64_t cachedMasks, std::uint64_t rawRejected, std::uint64_t filteredRejected,
                      bool foreground) {
    std::ostringstream log;
    log << "Star Trail native core completed\n"
        << "frames=" << n << '\n'
        << "streaming=memory-bounded-temporal-luminance-v1\n"
        << "analysisAuthority=stacking-UniversalRegistrationCatalog\n"
        << "registrationAuthority=native-shared-forward-window-landscape-registration\n"
        << "registrationCatalogMaxDimension=6144\n"
        << "registrationCatalogMaximumStars=" << s.registrationCatalogMaximumStars << '\n'
        << "catalogAnalysisWorkers=" << plan.analysisJobs << "-memory-bounded\n"
        << "registeredWarpSampling=exact-widefield-plus-bilinear-pixels\n"
        << "cleanupMode=registered-exclusion\n"
        << "rejectedPixelAction=skip-current-original-pixel\n"
        << "starPreservation=original-rgb-only-no-registered-output\n"
        << "parallelPixelKernels=on\n"
        << "peakTemporalLuminanceFrames=" << peakFrames << '\n'
        << "cachedCatalogs=" << plan.cachedCatalogs << '\n'
        << "cachedTransforms=" << plan.cachedTransforms << '\n'
        << "cachedRejectionMasks=" << cachedMasks << '\n'
        << "rejection=" << (s.rejection ? "on" : "off") << '\n'
        << "temporalWindow=" << s.temporalWindow << '\n'
        << "maskGrowPx=" << s.maskGrowPx << '\n'
        << "sigmaLow=" << s.sigmaLow << '\n'
        << "sigmaHigh=" << s.sigmaHigh << '\n'
        << "rejectionThresholdPct=" << s.rejectionThresholdPct << '\n'
        << "aircraftSensitivity=" << s.aircraftSensitivity << '\n'
        << "rejectionAuthority=forward-window-registered-evidence-exclusion-v34\n"
        << "detectedFrames=" << plan.detectedFrames << '\n'
        << "windowNeighbors=" << plan.minWindowNeighbors << '-' << plan.maxWindowNeighbors << '\n'
        << "incompleteWindowFrames=" << plan.incompleteWindowFrames << '\n'
        << "registrationPairs=" << plan.registeredPairs << '/' << plan.attemptedPairs << '\n'
        << "rawRejectedPixels=" << rawRejected << '\n'
        << "filteredRejectedPixels=" << filteredRejected << '\n'
        << "comet=" << (s.comet ? "on" : "off") << '\n'
        << "foreground=" << (foreground ? "on" : "off") << '\n';
    return log.str();
}

// A frame read ahead on a task of its own while the run works on the frame
// before it: decoding a large file costs about as much as the frame's mask
// and merge together. With `luminanceOnly` the task keeps only the frame's
// luminance image, as the window needs of a neighbour.
struct Loaded {
    bool ok = false;
    std::string error;
    imaging::ImageBuffer image;
};

std::future<Loaded> loadAhead(const StreamingInput& input, const imaging::ImageBuffer& reference, std::uint64_t index,
                              bool luminanceOnly) {
    return std::async(std::launch::async, [&input, &reference, index, luminanceOnly] {
        Loaded loaded;
        loaded.ok = input.loadFrame(index, loaded.image, loaded.error) && sameGeometry(loaded.image, reference);
        if (loaded.ok && luminanceOnly) loaded.image = makeLuminanceImage(loaded.image);
        return loaded;
    });
}

StarTrailResult failed(std::string message) {
    StarTrailResult result;
    result.error = std::move(message);
    return result;
}

}  // namespace

StarTrailResult runStreamingStarTrail(const StreamingInput& input, const std::vector<std::uint8_t>& skyMask,
                                      const Settings& settings, const ProgressFunction& progress,
                                      const CancelFunction& cancel) {
    StarTrailResult result;
    const std::uint64_t n = input.frameCount;
    if (n < 2 || !input.loadFrame) return failed("at least two loadable Star Trail frames are required");
    if (progress) progress(1, "Loading Reference Frame", "Reading frame 1 of " + std::to_string(n) + ".");
    imaging::ImageBuffer reference;
    std::string error;
    if (!input.loadFrame(0, reference, error) || !reference.isValid())
        return failed(error.empty() ? "unsupported reference image" : error);
    const std::uint64_t pixels = reference.width * reference.height;  // valid: no overflow
    const std::uint64_t m = input.foregroundFrameCount;
    if (m > 0 && skyMask.size() != pixels) return failed("sky mask size does not match the sequence");
    const Settings s = clampStarTrailSettings(settings);

    RegistrationPlan plan;
    if (s.rejection) {
        plan = buildStreamingRegistrationPlan(input, reference, skyMask, s, progress, cancel, error);
        if (!error.empty()) return failed(error);
    }
    if (cancel && cancel()) return failed(kCancelled);

    result.trail.width = reference.width;
    result.trail.height = reference.height;
    result.trail.channels = reference.channels;
    result.trail.metadata = reference.metadata;
    result.trail.pixels.assign(reference.pixels.size(), 0.0f);
    result.rejectedPixelsPerFrame.assign(n, 0);
    std::vector<std::uint8_t> trailState(pixels, kTrailEmpty);
    std::map<std::uint64_t, imaging::ImageBuffer> luminance;
    std::uint64_t peakFrames = 0, cachedMasks = 0, rawRejected = 0;
    const std::string stage =
        s.rejection ? "Creating Star Trails and Removing Satellite and Plane Trails" : "Creating Star Trails";

    // The next frame and up to `readAhead` window neighbours are read ahead
    // on tasks of their own: decoding a large file costs about as much as a
    // frame's mask and merge together, so one reader at a time would leave
    // the cores idle. The run's own thread reads only what nothing read ahead.
    const std::uint64_t readAhead = std::max<std::uint64_t>(input.neighborReadAhead, 1);
    std::future<Loaded> nextFrame;
    std::map<std::uint64_t, std::future<Loaded>> neighborsAhead;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (cancel && cancel()) return failed(kCancelled);
        if (progress)
            progress(static_cast<int>(29 + 50 * i / n), stage,
                     "Processing frame " + std::to_string(i + 1) + " of " + std::to_string(n) + ".");
        error.clear();
        imaging::ImageBuffer frame;
        bool loaded = false;
        if (nextFrame.valid()) {
            Loaded ahead = nextFrame.get();
            loaded = ahead.ok;
            error = std::move(ahead.error);
            frame = std::move(ahead.image);
        } else {
            loaded = input.loadFrame(i, frame, error) && sameGeometry(frame, reference);
        }
        if (!loaded) return failed(error.empty() ? "Star Trail frame size or channel mismatch" : error);
        // With room for more than one read, the next frame is read while this
        // one is masked; else only once its mask is done, to hold one frame less.
        const bool nextEarly = readAhead > 1 && i + 1 < n;
        if (nextEarly) nextFrame = loadAhead(input, reference, i + 1, false);
        RejectionMaskResult mask;
        mask.mask.assign(pixels, 0);
        bool fromCache = false;
        if (s.rejection) {
            std::vector<std::uint8_t> bytes;
            if (input.lookupRejectionMaskWithEvidence) {
                std::vector<std::uint16_t> evidence;
                fromCache = input.lookupRejectionMaskWithEvidence(i, bytes, evidence) && bytes.size() == pixels;
                if (fromCache) mask.evidence.assign(pixels, 0);
            } else if (input.lookupRejectionMask) {
                fromCache = input.lookupRejectionMask(i, bytes) && bytes.size() == pixels;
            }
            if (fromCache) {
                mask.mask = std::move(bytes);
                ++cachedMasks;
            }
        }
        if (s.rejection && !fromCache) {
            if (luminance.count(i) == 0) luminance.emplace(i, makeLuminanceImage(frame));
            const FrameRange window = temporalWindowRange(i, n, s.temporalWindow);
            for (std::uint64_t j = window.begin; j < window.end && neighborsAhead.size() < readAhead; ++j)
                if (j != i && luminance.count(j) == 0 && neighborsAhead.count(j) == 0)
                    neighborsAhead.emplace(j, loadAhead(input, reference, j, true));
            for (std::uint64_t j = window.begin; j < window.end; ++j) {
                if (j == i || luminance.count(j) != 0) continue;
                error.clear();
                if (const auto ahead = neighborsAhead.find(j); ahead != neighborsAhead.end()) {
                    Loaded read = ahead->second.get();
                    neighborsAhead.erase(ahead);
                    if (!read.ok)
                        return failed(read.error.empty() ? "temporal Star Trail neighbor could not be loaded"
                                                         : read.error);
                    luminance.emplace(j, std::move(read.image));
                    continue;
                }
                imaging::ImageBuffer neighbor;
                if (!input.loadFrame(j, neighbor, error) || !sameGeometry(neighbor, reference))
                    return failed(error.empty() ? "temporal Star Trail neighbor could not be loaded" : error);
                luminance.emplace(j, makeLuminanceImage(neighbor));
            }
            for (auto it = luminance.begin(); it != luminance.end();)
                it = (it->first < window.begin || it->first >= window.end) ? luminance.erase(it) : std::next(it);
            peakFrames = std::max<std::uint64_t>(peakFrames, luminance.size());
            // A read that fell behind (its window's masks came from the cache)
            // is waited for and dropped; the frames after this window are read ahead.
            for (auto it = neighborsAhead.begin(); it != neighborsAhead.end();)
                it = it->first < window.end ? neighborsAhead.erase(it) : std::next(it);
            for (std::uint64_t j = window.end; j < n && neighborsAhead.size() < readAhead; ++j)
                if (neighborsAhead.count(j) == 0) neighborsAhead.emplace(j, loadAhead(input, reference, j, true));
            if (n >= 3 && !plan.frameUsable.empty()) {
                const TemporalWindowView view{window.begin, window.end, i, plan, luminance, &skyMask};
                mask = buildWindowRejectionMask(frame, s, view, cancel);
                if (!mask.error.empty()) return failed(mask.error);
                // Only masks that were evaluated go to the cache: an all-zero
                // placeholder stored there would later pass as a real result.
                if (input.storeRejectionMaskWithEvidence)
                    input.storeRejectionMaskWithEvidence(i, mask.mask, mask.evidence);
                else if (input.storeRejectionMask)
                    input.storeRejectionMask(i, mask.mask);
            }
        }
        if (!nextEarly && i + 1 < n) nextFrame = loadAhead(input, reference, i + 1, false);
        rawRejected += mask.rejectedPixels;
        result.rejectedPixelsPerFrame[i] = static_cast<std::uint64_t>(
            std::count_if(mask.mask.begin(), mask.mask.end(), [](std::uint8_t b) { return b != 0; }));
        const float weight = cometFrameWeight(i, n, s);
        parallelForSlices(
            pixels,
            [&](std::uint64_t b, std::uint64_t e) {
                accumulateLightenRange(result.trail.pixels, trailState, frame, mask.mask, s.comet, weight, b, e);
            },
            kPixelGrain);
    }
    luminance.clear();

    if (m == 0) {
        result.composite = result.trail;
    } else {
        if (!input.loadForegroundFrame) return failed("foreground frame loader is missing");
        std::vector<imaging::ImageBuffer> frames;
        frames.reserve(m);
        for (std::uint64_t k = 0; k < m; ++k) {
            if (cancel && cancel()) return failed(kCancelled);
            if (progress)
                progress(static_cast<int>(80 + 7 * (k + 1) / std::max<std::uint64_t>(m, 1)), "Building Foreground",
                         "Loading foreground frame " + std::to_string(k + 1) + " of " + std::to_string(m) + ".");
            error.clear();
            imaging::ImageBuffer frame;
            if (!input.loadForegroundFrame(k, frame, error) || !sameGeometry(frame, reference))
                return failed(error.empty() ? "foreground frame size or channel mismatch" : error);
            frames.push_back(std::move(frame));
        }
        if (progress) progress(88, "Building Foreground", "Integrating fixed foreground frames.");
        result.foreground.width = reference.width;
        result.foreground.height = reference.height;
        result.foreground.channels = reference.channels;
        result.foreground.metadata = reference.metadata;
        result.foreground.pixels.assign(reference.pixels.size(), 0.0f);
        parallelForSlices(
            reference.pixels.size(),
            [&](std::uint64_t b, std::uint64_t e) {
                integrateStarTrailForegroundRange(frames, result.foreground.pixels, b, e);
            },
            kPixelGrain);
        frames.clear();
        frames.shrink_to_fit();
        if (progress) progress(93, "Blending Star Trails with Foreground", "Applying the sky-mask composite.");
        const std::int32_t radius = s.blendingRefinementEnabled ? s.blendingRefinementStrength : 0;
        const std::vector<float> weights = buildSkyMaskWeights(skyMask, reference.width, reference.height, radius);
        result.composite.width = reference.width;
        result.composite.height = reference.height;
        result.composite.channels = reference.channels;
        result.composite.metadata = reference.metadata;
        result.composite.pixels.assign(reference.pixels.size(), 0.0f);
        parallelForSlices(
            pixels,
            [&](std::uint64_t b, std::uint64_t e) {
                compositeSkyMaskRange(weights, skyMask, result.trail, result.foreground, result.composite.pixels, b, e);
            },
            kPixelGrain);
    }

    std::uint64_t filtered = 0;
    for (const std::uint64_t c : result.rejectedPixelsPerFrame) filtered += c;
    result.log = formatLog(n, s, plan, peakFrames, cachedMasks, rawRejected, filtered, m > 0);
    if (progress) progress(100, "Completed", "Native Star Trail workflow finished.");
    return result;
}

}  // namespace velmora::startrail
