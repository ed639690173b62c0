#include "startrail/streaming_run.h"

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>

#include "runtime/task_lanes.h"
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

const char* rejectionModeWord(const Settings& s) {
    if (!s.rejection) return "off";
    switch (s.rejectionMode) {
        case RejectionMode::low:
            return "low";
        case RejectionMode::high:
            return "high";
        case RejectionMode::medium:
            break;
    }
    return "medium";
}

// The mode's own figures decide the rejection here; the threshold and the
// aircraft sensitivity tune the job's fallback road only, as the log says.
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
        << "rejectionMode=" << rejectionModeWord(s) << '\n'
        << "temporalWindow=" << s.temporalWindow << '\n'
        << "maskGrowPx=" << s.maskGrowPx << '\n'
        << "sigmaLow=" << s.sigmaLow << '\n'
        << "sigmaHigh=" << s.sigmaHigh << '\n'
        << "rejectionThresholdPct=" << s.rejectionThresholdPct << '\n'
        << "aircraftSensitivity=" << s.aircraftSensitivity << '\n'
        << "rejectionThresholdPctAndAircraftSensitivity=fallback-road-only\n"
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

bool sameLuminanceGeometry(const imaging::ImageBuffer& luminance, const imaging::ImageBuffer& reference) {
    return luminance.isValid() && luminance.width == reference.width && luminance.height == reference.height &&
           luminance.channels == 1;
}

// A neighbour's luminance through the caller's own reader where it has one.
bool loadLuminance(const StreamingInput& input, const imaging::ImageBuffer& reference, std::uint64_t index,
                   imaging::ImageBuffer& luminance, std::string& error) {
    if (input.loadLuminance)
        return input.loadLuminance(index, luminance, error) && sameLuminanceGeometry(luminance, reference);
    imaging::ImageBuffer frame;
    if (!input.loadFrame(index, frame, error) || !sameGeometry(frame, reference)) return false;
    luminance = makeLuminanceImage(frame);
    return true;
}

using ReadLanes = runtime::TaskLanes<Loaded>;

runtime::LaneTask<Loaded> loadAhead(ReadLanes& lanes, const StreamingInput& input,
                                    const imaging::ImageBuffer& reference, std::uint64_t index, bool luminanceOnly,
                                    imaging::ImageBuffer storage = {}) {
    return lanes.start([&input, &reference, index, luminanceOnly, s = std::move(storage)]() mutable {
        Loaded loaded;
        loaded.image = std::move(s);
        if (luminanceOnly) {
            loaded.ok = loadLuminance(input, reference, index, loaded.image, loaded.error);
        } else {
            loaded.ok = input.loadFrame(index, loaded.image, loaded.error) && sameGeometry(loaded.image, reference);
        }
        return loaded;
    });
}

void zeroSamples(imaging::PixelVector& samples) {
    parallelForSlices(
        samples.size(), [&](std::uint64_t b, std::uint64_t e) { std::fill(&samples[b], &samples[b] + (e - b), 0.0f); },
        kPixelGrain);
}

StarTrailResult failed(std::string message) {
    StarTrailResult result;
    result.error = std::move(message);
    return result;
}

// Everything the steps of one run read once the reference and the plan are in.
struct TrailRun {
    const StreamingInput& input;
    const imaging::ImageBuffer& reference;
    const std::vector<std::uint8_t>& skyMask;
    const Settings& settings;
    const RegistrationPlan& plan;
    const ProgressFunction& progress;
    const CancelFunction& cancel;
    std::uint64_t frames = 0;
    std::uint64_t pixels = 0;

    bool cancelled() const { return cancel && cancel(); }
    void report(int percent, const std::string& stage, const std::string& detail) const {
        if (progress) progress(percent, stage, detail);
    }
};

struct MergeTotals {
    std::uint64_t peakFrames = 0;
    std::uint64_t cachedMasks = 0;
    std::uint64_t rawRejected = 0;
};

// The merge stage's state from one frame to the next: what the trail holds
// per pixel, the luminance images of the current window and the reads under way.
// Each step answers a failure text, empty when it succeeded.
class FrameMerger {
public:
    FrameMerger(const TrailRun& run, StarTrailResult& result, ReadLanes& lanes)
        : run_(run), result_(result), lanes_(lanes), trailState_(run.pixels, kTrailEmpty), readAhead_(readAhead(run)) {}

    // Window neighbours read ahead at once; with the next frame, the lanes the merge reads on.
    static std::uint64_t readAhead(const TrailRun& run) {
        return std::max<std::uint64_t>(run.input.neighborReadAhead, 1);
    }

    std::string mergeFrame(std::uint64_t i) {
        imaging::ImageBuffer frame;
        if (std::string failure = takeFrame(i, frame); !failure.empty()) return failure;
        RejectionMaskResult mask;
        mask.mask.assign(run_.pixels, 0);
        const bool fromCache = run_.settings.rejection && takeCachedMask(i, mask);
        if (run_.settings.rejection && !fromCache) {
            if (std::string failure = evaluateMask(i, frame, mask); !failure.empty()) return failure;
        }
        accumulate(i, frame, mask);
        // The next frame is read into this one's storage once it is merged,
        // so that two float frames are never held: with rejection on it was
        // decoded as a window neighbour already, and what remains is its
        // conversion.
        if (i + 1 < run_.frames)
            nextFrame_ = loadAhead(lanes_, run_.input, run_.reference, i + 1, false, sampleStorageOf(std::move(frame)));
        return {};
    }

    const MergeTotals& totals() const { return totals_; }

private:
    std::string takeFrame(std::uint64_t i, imaging::ImageBuffer& frame) {
        std::string error;
        bool loaded = false;
        if (nextFrame_.valid()) {
            Loaded ahead = nextFrame_.get();
            loaded = ahead.ok;
            error = std::move(ahead.error);
            frame = std::move(ahead.image);
        } else {
            loaded = run_.input.loadFrame(i, frame, error) && sameGeometry(frame, run_.reference);
        }
        if (!loaded) return error.empty() ? "Star Trail frame size or channel mismatch" : error;
        return {};
    }

    bool takeCachedMask(std::uint64_t i, RejectionMaskResult& mask) {
        const StreamingInput& input = run_.input;
        std::vector<std::uint8_t> bytes;
        bool found = false;
        if (input.lookupRejectionMaskWithEvidence) {
            std::vector<std::uint16_t> evidence;
            found = input.lookupRejectionMaskWithEvidence(i, bytes, evidence) && bytes.size() == run_.pixels;
            if (found) mask.evidence.assign(run_.pixels, 0);
        } else if (input.lookupRejectionMask) {
            found = input.lookupRejectionMask(i, bytes) && bytes.size() == run_.pixels;
        }
        if (found) {
            mask.mask = std::move(bytes);
            ++totals_.cachedMasks;
        }
        return found;
    }

    std::string evaluateMask(std::uint64_t i, const imaging::ImageBuffer& frame, RejectionMaskResult& mask) {
        if (luminance_.count(i) == 0) luminance_.emplace(i, makeLuminanceImage(frame));
        const FrameRange window = temporalWindowRange(i, run_.frames, run_.settings.temporalWindow);
        if (std::string failure = loadWindow(i, window); !failure.empty()) return failure;
        readAheadPast(window);
        if (run_.frames < 3 || run_.plan.frameUsable.empty()) return {};
        const TemporalWindowView view{window.begin, window.end, i, run_.plan, luminance_, &run_.skyMask};
        mask = buildWindowRejectionMask(frame, run_.settings, view, run_.cancel);
        if (!mask.error.empty()) return mask.error;
        // Only masks that were evaluated go to the cache: an all-zero
        // placeholder stored there would later pass as a real result.
        if (run_.input.storeRejectionMaskWithEvidence)
            run_.input.storeRejectionMaskWithEvidence(i, mask.mask, mask.evidence);
        else if (run_.input.storeRejectionMask)
            run_.input.storeRejectionMask(i, mask.mask);
        return {};
    }

    // Brings the luminance of every neighbour in the window in, from a read
    // ahead where one was started, and drops the images outside the window.
    std::string loadWindow(std::uint64_t i, const FrameRange& window) {
        for (auto it = luminance_.begin(); it != luminance_.end();) {
            if (it->first >= window.begin && it->first < window.end) {
                ++it;
                continue;
            }
            if (spareLuminance_.size() <= readAhead_) spareLuminance_.push_back(sampleStorageOf(std::move(it->second)));
            it = luminance_.erase(it);
        }
        for (std::uint64_t j = window.begin; j < window.end && neighborsAhead_.size() < readAhead_; ++j)
            if (j != i && luminance_.count(j) == 0 && neighborsAhead_.count(j) == 0) startNeighborRead(j);
        for (std::uint64_t j = window.begin; j < window.end; ++j) {
            if (j == i || luminance_.count(j) != 0) continue;
            if (std::string failure = loadNeighbor(j); !failure.empty()) return failure;
        }
        totals_.peakFrames = std::max<std::uint64_t>(totals_.peakFrames, luminance_.size());
        return {};
    }

    std::string loadNeighbor(std::uint64_t j) {
        if (const auto ahead = neighborsAhead_.find(j); ahead != neighborsAhead_.end()) {
            Loaded read = ahead->second.get();
            neighborsAhead_.erase(ahead);
            if (!read.ok) return read.error.empty() ? "temporal Star Trail neighbor could not be loaded" : read.error;
            luminance_.emplace(j, std::move(read.image));
            return {};
        }
        std::string error;
        imaging::ImageBuffer luminance = takeSpareLuminance();
        if (!loadLuminance(run_.input, run_.reference, j, luminance, error))
            return error.empty() ? "temporal Star Trail neighbor could not be loaded" : error;
        luminance_.emplace(j, std::move(luminance));
        return {};
    }

    // A read that fell behind (its window's masks came from the cache) is
    // waited for and dropped; the frames after this window are read ahead.
    void readAheadPast(const FrameRange& window) {
        for (auto it = neighborsAhead_.begin(); it != neighborsAhead_.end();) {
            if (it->first >= window.end) {
                ++it;
                continue;
            }
            it->second.discard();
            it = neighborsAhead_.erase(it);
        }
        for (std::uint64_t j = window.end; j < run_.frames && neighborsAhead_.size() < readAhead_; ++j)
            if (neighborsAhead_.count(j) == 0) startNeighborRead(j);
    }

    void startNeighborRead(std::uint64_t j) {
        neighborsAhead_.emplace(j, loadAhead(lanes_, run_.input, run_.reference, j, true, takeSpareLuminance()));
    }

    imaging::ImageBuffer takeSpareLuminance() {
        if (spareLuminance_.empty()) return {};
        imaging::ImageBuffer storage = std::move(spareLuminance_.back());
        spareLuminance_.pop_back();
        return storage;
    }

    void accumulate(std::uint64_t i, const imaging::ImageBuffer& frame, const RejectionMaskResult& mask) {
        totals_.rawRejected += mask.rejectedPixels;
        result_.rejectedPixelsPerFrame[i] = static_cast<std::uint64_t>(
            std::count_if(mask.mask.begin(), mask.mask.end(), [](std::uint8_t b) { return b != 0; }));
        const float weight = cometFrameWeight(i, run_.frames, run_.settings);
        parallelForSlices(
            run_.pixels,
            [&](std::uint64_t b, std::uint64_t e) {
                accumulateLightenRange(result_.trail.pixels, trailState_, frame, mask.mask, run_.settings.comet,
                                       weight, b, e);
            },
            kPixelGrain);
    }

    const TrailRun& run_;
    StarTrailResult& result_;
    ReadLanes& lanes_;
    std::vector<std::uint8_t> trailState_;
    std::map<std::uint64_t, imaging::ImageBuffer> luminance_;
    std::vector<imaging::ImageBuffer> spareLuminance_;  // storage of images that left the window
    // The next frame and up to `readAhead_` window neighbours are read ahead
    // on lanes of their own: one reader at a time would leave the cores idle.
    // The run's own thread reads only what nothing read ahead, or what no
    // lane has begun when it is needed. Reads under way when a merge fails
    // are finished by their lanes before the merge stage returns.
    const std::uint64_t readAhead_;
    runtime::LaneTask<Loaded> nextFrame_;
    std::map<std::uint64_t, runtime::LaneTask<Loaded>> neighborsAhead_;
    MergeTotals totals_;
};

// The lighten merge of every frame under its rejection mask, into result.trail.
std::string mergeFrames(const TrailRun& run, StarTrailResult& result, MergeTotals& totals) {
    result.rejectedPixelsPerFrame.assign(run.frames, 0);
    const std::string stage = run.settings.rejection ? "Creating Star Trails and Removing Satellite and Plane Trails"
                                                     : "Creating Star Trails";
    std::string failure;
    runtime::runWithTaskLanes<Loaded>(FrameMerger::readAhead(run) + 1, [&](ReadLanes& lanes) {
        FrameMerger merger(run, result, lanes);
        for (std::uint64_t i = 0; i < run.frames; ++i) {
            if (run.cancelled()) {
                failure = kCancelled;
                return;
            }
            run.report(static_cast<int>(29 + 50 * i / run.frames), stage,
                       "Processing frame " + std::to_string(i + 1) + " of " + std::to_string(run.frames) + ".");
            failure = merger.mergeFrame(i);
            if (!failure.empty()) return;
        }
        totals = merger.totals();
    });
    return failure;
}

// The median (mean below three frames) of the fixed foreground frames, into
// result.foreground.
std::string stackForeground(const TrailRun& run, StarTrailResult& result) {
    if (!run.input.loadForegroundFrame) return "foreground frame loader is missing";
    const std::uint64_t m = run.input.foregroundFrameCount;
    std::vector<imaging::ImageBuffer> frames;
    frames.reserve(m);
    for (std::uint64_t k = 0; k < m; ++k) {
        if (run.cancelled()) return kCancelled;
        run.report(static_cast<int>(80 + 7 * (k + 1) / std::max<std::uint64_t>(m, 1)), "Building Foreground",
                   "Loading foreground frame " + std::to_string(k + 1) + " of " + std::to_string(m) + ".");
        std::string error;
        imaging::ImageBuffer frame;
        if (!run.input.loadForegroundFrame(k, frame, error) || !sameGeometry(frame, run.reference))
            return error.empty() ? "foreground frame size or channel mismatch" : error;
        frames.push_back(std::move(frame));
    }
    run.report(88, "Building Foreground", "Integrating fixed foreground frames.");
    result.foreground = imaging::zeroedLike(result.trail);
    parallelForSlices(
        result.trail.pixels.size(),
        [&](std::uint64_t b, std::uint64_t e) {
            integrateStarTrailForegroundRange(frames, result.foreground.pixels, b, e);
        },
        kPixelGrain);
    return {};
}

void compositeOverForeground(const TrailRun& run, StarTrailResult& result) {
    run.report(93, "Blending Star Trails with Foreground", "Applying the sky-mask composite.");
    const Settings& s = run.settings;
    const std::int32_t radius = s.blendingRefinementEnabled ? s.blendingRefinementStrength : 0;
    const std::vector<float> weights =
        buildSkyMaskWeights(run.skyMask, run.reference.width, run.reference.height, radius);
    result.composite = imaging::zeroedLike(result.trail);
    parallelForSlices(
        run.pixels,
        [&](std::uint64_t b, std::uint64_t e) {
            compositeSkyMaskRange(weights, run.skyMask, result.trail, result.foreground, result.composite.pixels, b,
                                  e);
        },
        kPixelGrain);
}

}  // namespace

StarTrailResult runStreamingStarTrail(const StreamingInput& input, const std::vector<std::uint8_t>& skyMask,
                                      const Settings& settings, const ProgressFunction& progress,
                                      const CancelFunction& cancel) {
    const std::uint64_t n = input.frameCount;
    if (n < 2 || !input.loadFrame) return failed("at least two loadable Star Trail frames are required");
    if (progress) progress(1, "Loading Reference Frame", "Reading frame 1 of " + std::to_string(n) + ".");
    imaging::ImageBuffer reference;
    std::string error;
    if (!input.loadFrame(0, reference, error) || !reference.isValid())
        return failed(error.empty() ? "unsupported reference image" : error);
    const std::uint64_t pixels = reference.width * reference.height;  // valid: no overflow
    const bool withForeground = input.foregroundFrameCount > 0;
    if (withForeground && skyMask.size() != pixels) return failed("sky mask size does not match the sequence");
    const Settings s = clampStarTrailSettings(settings);

    RegistrationPlan plan;
    if (s.rejection) {
        // The plan only ever sets the text, so a note the loader left on the
        // reference ends the run here too.
        plan = buildStreamingRegistrationPlan(input, reference, skyMask, s, progress, cancel, error);
        if (!error.empty()) return failed(error);
    }
    if (cancel && cancel()) return failed(kCancelled);

    // The plan was the last reader of the reference's samples: they become
    // the trail's, and the run keeps only the reference's geometry.
    StarTrailResult result;
    imaging::ImageBuffer geometry;
    geometry.width = reference.width;
    geometry.height = reference.height;
    geometry.channels = reference.channels;
    geometry.metadata = reference.metadata;
    result.trail = std::move(reference);
    zeroSamples(result.trail.pixels);
    const TrailRun run{input, geometry, skyMask, s, plan, progress, cancel, n, pixels};
    MergeTotals totals;
    if (std::string failure = mergeFrames(run, result, totals); !failure.empty()) return failed(failure);
    if (!withForeground) {
        result.composite = result.trail;
    } else {
        if (std::string failure = stackForeground(run, result); !failure.empty()) return failed(failure);
        compositeOverForeground(run, result);
    }

    std::uint64_t filtered = 0;
    for (const std::uint64_t c : result.rejectedPixelsPerFrame) filtered += c;
    result.log =
        formatLog(n, s, plan, totals.peakFrames, totals.cachedMasks, totals.rawRejected, filtered, withForeground);
    run.report(100, "Completed", "Native Star Trail workflow finished.");
    return result;
}

}  // namespace velmora::startrail
