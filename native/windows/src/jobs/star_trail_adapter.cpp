#include "jobs/star_trail_adapter.h"

#include <algorithm>
#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "jobs/landscape_adapter.h"
#include "images/image_adapters.h"
#include "images/parallel_for.h"
#include "images/tiff_writer.h"
#include "jobs/progress_file.h"
#include "jobs/star_trail_kit/star_trail_rejection.h"
#include "images/temp_images.h"
#include "os.h"
#include "runtime/parallel.h"
#include "startrail/streaming_run.h"

namespace {

const char* const kCancelled = "Star Trail cancelled.";
constexpr std::uint64_t kReservedMemory = 4294967296ull;  // left to the host and the system
// A frame's decode on one core takes about as long as the mask and merge of
// a frame on all of them: two decodes under way keep pace with the merge, and
// every further read ahead only holds its frame longer.
constexpr std::uint64_t kReadsAheadInPace = 2;

// Stores `image` under `path` as the most recent use. When the cache is full
// an entry already read twice goes first, the least recently used of those:
// the merge reads a frame once as a window neighbour, well ahead, and once more
// when it merges it, so plain least-recent-use would drop the frames read ahead
// (the next to be merged) before those already merged. Caller holds the lock.
void insertLocked(VLDecodedFrameCache& cache, const std::string& path, const cv::Mat& image) {
    if (cache.entries.find(path) == cache.entries.end() && cache.entries.size() >= cache.capacity) {
        const auto before = [](const auto& a, const auto& b) {
            const bool aDone = a.second.uses >= 2;
            const bool bDone = b.second.uses >= 2;
            return aDone != bDone ? aDone : a.second.lastUse < b.second.lastUse;
        };
        cache.entries.erase(std::min_element(cache.entries.begin(), cache.entries.end(), before));
    }
    cache.entries[path] = VLDecodedFrameCache::Entry{image, ++cache.tick, 1};
}

enum class LoadedAs { frame, luminance, analysis };

velmora::startrail::FrameLoader pathLoader(const VLStarTrailLoaderContext& context,
                                           const std::vector<std::string>& paths, const char* outOfRange,
                                           LoadedAs as = LoadedAs::frame) {
    return [&context, &paths, outOfRange, as](std::uint64_t index, velmora::imaging::ImageBuffer& frame,
                                              std::string& error) {
        if (index >= paths.size()) {
            error = outOfRange;
            return false;
        }
        const std::string& path = paths[static_cast<std::size_t>(index)];
        switch (as) {
            case LoadedAs::luminance:
                return VL_loadStarTrailEngineLuminance(context, path, frame, error);
            case LoadedAs::analysis:
                return VL_loadStarTrailAnalysisImage(context, path, frame, error);
            case LoadedAs::frame:
                break;
        }
        return VL_loadStarTrailEngineFrame(context, path, frame, error);
    };
}

}  // namespace

std::uint64_t VL_decodedFrameCacheCapacity(const VLStarTrailNativeJob& job) {
    if (job.windowIntegrationEnabled) return 1;
    const std::int64_t wanted = static_cast<std::int64_t>(job.temporalWindow) + 1;
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(wanted, 2, 10));
}

void VL_seedDecodedFrameCache(VLDecodedFrameCache& cache, const VLStarTrailNativeJob& job, const cv::Mat& firstFrame) {
    if (job.inputs.empty() || firstFrame.empty()) return;
    std::lock_guard<std::mutex> guard(cache.lock);
    insertLocked(cache, job.inputs.front(), firstFrame);
}

cv::Mat VL_getCachedDecodedFrame(VLDecodedFrameCache& cache, const std::string& path, bool keep) {
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        const auto found = cache.entries.find(path);
        if (found != cache.entries.end()) {
            if (!keep) return found->second.image;
            found->second.lastUse = ++cache.tick;
            ++found->second.uses;
            return found->second.image;
        }
    }
    cv::Mat image = VL_loadImageWithRetry(path, cv::IMREAD_UNCHANGED, VL_kStarTrailFloatCopies);
    if (image.empty() || !keep) return image;
    std::lock_guard<std::mutex> guard(cache.lock);
    insertLocked(cache, path, image);
    return image;
}

namespace {

// The decoded file, checked against the first frame; empty with the reason.
cv::Mat decodedFrame(const VLStarTrailLoaderContext& context, const std::string& path, std::string& error,
                     bool keep = true) {
    if (context.cancel && context.cancel()) {
        error = kCancelled;
        return {};
    }
    const VL_ImageReadStop stop([&context] { return context.cancel && context.cancel(); });
    const cv::Mat image = VL_getCachedDecodedFrame(*context.cache, path, keep);
    if (image.empty() && VL_ImageReadStop::asked()) {
        error = kCancelled;
        return {};
    }
    error = VL_sequenceFrameProblem(path, image, context.firstFrame);
    if (error.empty()) return image;
    if (context.inputRefused != nullptr) context.inputRefused->store(true);
    return {};
}

}  // namespace

bool VL_loadStarTrailEngineFrame(const VLStarTrailLoaderContext& context, const std::string& path,
                                 velmora::imaging::ImageBuffer& frame, std::string& error) {
    const cv::Mat image = decodedFrame(context, path, error);
    return !image.empty() && VL_matToEngineImage(image, frame, error);
}

bool VL_loadStarTrailEngineLuminance(const VLStarTrailLoaderContext& context, const std::string& path,
                                     velmora::imaging::ImageBuffer& luminance, std::string& error) {
    const cv::Mat image = decodedFrame(context, path, error);
    return !image.empty() && VL_matToEngineLuminance(image, luminance, error);
}

namespace {

// The mean of each pixel's channels, summed in RGB order as the star finder
// sums them, so that it finds exactly the stars of the whole frame.
bool channelMeanImage(const cv::Mat& mat, velmora::imaging::ImageBuffer& mean, std::string& error) {
    velmora::imaging::ImageBuffer probe;
    if (mat.empty() || (mat.depth() != CV_8U && mat.depth() != CV_16U) ||
        (mat.channels() != 1 && mat.channels() != 3) || mat.dims != 2) {
        return VL_matToEngineImage(mat, probe, error);
    }
    if (mat.channels() == 1) return VL_matToEngineImage(mat, mean, error);
    velmora::imaging::resizeForOverwrite(mean.pixels, static_cast<std::size_t>(mat.total()));
    const double scale = mat.depth() == CV_16U ? 1.0 / 65535.0 : 1.0 / 255.0;
    const auto cols = static_cast<std::size_t>(mat.cols);
    VL_parallelFor(cv::Range(0, mat.rows), [&](const cv::Range& band) {
        std::vector<float> line(cols * 3);
        cv::Mat bgr(1, mat.cols, CV_32FC3, line.data());
        for (int y = band.start; y < band.end; ++y) {
            mat.row(y).convertTo(bgr, CV_32FC3, scale);
            float* out = mean.pixels.data() + static_cast<std::size_t>(y) * cols;
            for (std::size_t x = 0; x < cols; ++x) {
                float sum = 0.0f;
                for (int c = 2; c >= 0; --c) sum += line[x * 3 + static_cast<std::size_t>(c)];
                out[x] = sum / 3.0f;
            }
        }
    });
    mean.width = static_cast<std::uint64_t>(mat.cols);
    mean.height = static_cast<std::uint64_t>(mat.rows);
    mean.channels = 1;
    return mean.isValid();
}

}  // namespace

bool VL_loadStarTrailAnalysisImage(const VLStarTrailLoaderContext& context, const std::string& path,
                                   velmora::imaging::ImageBuffer& image, std::string& error) {
    // Read past the cache: the merge comes back to these files long after
    // the analysis, and holding them would only push out its own.
    const cv::Mat decoded = decodedFrame(context, path, error, false);
    return !decoded.empty() && channelMeanImage(decoded, image, error);
}

std::uint64_t VL_starTrailNeighborReadAhead(std::uint64_t availableBytes, const cv::Mat& firstFrame,
                                            std::uint64_t cacheCapacity, std::uint64_t hardwareThreads) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(firstFrame.total());
    const std::uint64_t decodedBytes = pixels * firstFrame.elemSize();
    const std::uint64_t floatFrame = pixels * static_cast<std::uint64_t>(firstFrame.channels()) * sizeof(float);
    const std::uint64_t luminanceBytes = pixels * sizeof(float);
    // The run keeps the trail, the current and the next frame and a window
    // of luminance images whatever it reads ahead.
    const std::uint64_t runBytes = 3 * floatFrame + cacheCapacity * (decodedBytes + luminanceBytes);
    // Each read ahead: its decoded frame stays cached until it is current,
    // its luminance, and the file's bytes while it decodes.
    const std::uint64_t perRead = 2 * decodedBytes + luminanceBytes;
    const std::uint64_t held = kReservedMemory + runBytes;
    if (availableBytes <= held || perRead == 0) return 1;
    const std::uint64_t most = std::min<std::uint64_t>(std::max<std::uint64_t>(hardwareThreads, 1), kReadsAheadInPace);
    return std::clamp<std::uint64_t>((availableBytes - held) / perRead, 1, most);
}

velmora::startrail::Settings VL_starTrailEngineSettings(const VLStarTrailNativeJob& job) {
    velmora::startrail::Settings s;
    s.rejection = job.rejectionMode != "off";
    s.rejectionMode = VL_engineRejectionMode(job.rejectionMode);
    s.windowIntegrationEnabled = job.windowIntegrationEnabled;
    s.temporalWindow = job.temporalWindow;
    // The job reader has clamped it to 100..5000; a negative value never reaches the cast.
    s.registrationCatalogMaximumStars = static_cast<std::uint64_t>(std::max(job.registrationMaximumStars, 0));
    s.maskGrowPx = job.maskGrowPx;
    s.sigmaLow = static_cast<float>(job.sigmaLow);
    s.sigmaHigh = static_cast<float>(job.sigmaHigh);
    s.rejectionThresholdPct = static_cast<float>(job.rejectionThresholdPct);
    s.aircraftSensitivity = static_cast<float>(job.aircraftSensitivity);
    s.comet = job.cometEnabled;
    s.cometStrength = static_cast<float>(job.cometStrength);
    s.cometDirection = job.cometDirection == "reverse" ? 1 : job.cometDirection == "both" ? 2 : 0;
    s.blendingRefinementEnabled = job.blendingRefinementEnabled;
    s.blendingRefinementStrength =
        job.blendingRefinementStrength == "subtle" ? 2 : job.blendingRefinementStrength == "strong" ? 8 : 4;
    return s;
}

namespace {

velmora::startrail::StreamingInput streamingInput(const VLStarTrailLoaderContext& context,
                                                  const VLStarTrailNativeJob& job) {
    velmora::startrail::StreamingInput input;
    input.frameCount = job.inputs.size();
    input.loadFrame = pathLoader(context, job.inputs, "Star Trail frame index is out of range");
    input.loadLuminance =
        pathLoader(context, job.inputs, "Star Trail frame index is out of range", LoadedAs::luminance);
    input.loadAnalysisImage =
        pathLoader(context, job.inputs, "Star Trail frame index is out of range", LoadedAs::analysis);
    input.foregroundFrameCount = job.foregroundInputs.size();
    input.loadForegroundFrame =
        pathLoader(context, job.foregroundInputs, "Star Trail foreground index is out of range");
    return input;
}

// The decoded-frame cache and a 4 GiB reserve for the host and the system
// come off the free memory first; the rest may hold frames under analysis.
void sizeToFreeMemory(velmora::startrail::StreamingInput& input, VLDecodedFrameCache& cache,
                      const VLStarTrailNativeJob& job, const cv::Mat& firstFrame, bool rejection,
                      const std::function<std::optional<std::uint64_t>()>& freeMemory) {
    const std::uint64_t decodedBytes = static_cast<std::uint64_t>(firstFrame.total()) * firstFrame.elemSize();
    // A load holds the file's bytes (about the decoded size, uncompressed) while it decodes them.
    input.loaderBytesPerFrame = 2 * decodedBytes;
    const std::optional<std::uint64_t> available = freeMemory ? freeMemory() : velmora::os::availablePhysicalMemory();
    if (!available) return;
    if (rejection && !job.windowIntegrationEnabled) {
        input.neighborReadAhead =
            VL_starTrailNeighborReadAhead(*available, firstFrame, cache.capacity, velmora::runtime::hardwareThreads());
        // A neighbour read further ahead is the current frame that much later.
        cache.capacity += input.neighborReadAhead - 1;
    }
    const std::uint64_t held = kReservedMemory + cache.capacity * decodedBytes;
    input.analysisMemoryBudget = *available > held ? *available - held : 1;
}

// Without foreground frames the mask is not needed for a composite, but
// it still tells the engine where the sky is: stars beside the foreground
// stay out of the registrations, and a place hidden behind the foreground
// in a neighbour is not taken as evidence against a star. A mask that
// cannot be used then only leaves that out. False (with the reason) only
// when the composite needs the mask.
bool engineSkyMask(const VLStarTrailNativeJob& job, const cv::Mat& firstFrame, std::vector<std::uint8_t>& skyMask,
                   std::string& text) {
    if (job.foregroundInputs.empty() && job.maskInput.empty()) return true;
    const cv::Mat mask = job.maskInput.empty() ? cv::Mat() : VL_loadImageWithRetry(job.maskInput, cv::IMREAD_UNCHANGED);
    std::string maskError;
    if (VL_validateSkyMask(mask, firstFrame.cols, firstFrame.rows, skyMask, maskError)) return true;
    if (!job.foregroundInputs.empty()) {
        text = maskError;
        return false;
    }
    skyMask.clear();
    return true;
}

using ProgressForward = std::function<void(std::int32_t, const std::string&, const std::string&)>;

// Converts the engine's composite to the first frame's depth and writes it;
// false with the reason in `text`.
bool writeEngineComposite(const VLStarTrailNativeJob& job, const velmora::imaging::ImageBuffer& composite,
                          const cv::Mat& firstFrame, const VL_CancelPredicate& cancel, const ProgressForward& forward,
                          std::string& text) {
    const auto cancelled = [&cancel] { return cancel && cancel(); };
    const cv::Mat converted = VL_engineImageToMat(composite, firstFrame.depth(), cancelled);
    if (converted.empty() && cancelled()) {
        text = kCancelled;
        return false;
    }
    forward(97, "Writing Star Trail Result", "Writing the final Star Trail TIFF.");
    std::string writeError;
    if (converted.empty() || !VL_writeImageFileInParallel(job.output, converted, writeError, {}, cancelled)) {
        text = cancelled() ? kCancelled : "shared StarTrailEngine could not write output: " + job.output;
        return false;
    }
    return true;
}

std::string adapterLog(const VLStarTrailNativeJob& job, const VLDecodedFrameCache& cache,
                       const velmora::startrail::StreamingInput& input, const velmora::startrail::Settings& settings,
                       const velmora::startrail::StarTrailResult& result) {
    std::uint64_t rejectedPixels = 0;
    for (const std::uint64_t count : result.rejectedPixelsPerFrame) rejectedPixels += count;
    std::string log = "starTrailAuthority = standalone_StarTrailEngine\n";
    const auto line = [&log](const char* key, const std::string& value) { log += key + value + "\n"; };
    line("output=", job.output);
    log += "sharedAdapter = memory-bounded streaming OpenCV transport\n";
    line("decodedFrameCache = bounded-lru;capacity=", std::to_string(cache.capacity));
    line("frames = ", std::to_string(input.frameCount));
    line("foregroundFrames = ", std::to_string(input.foregroundFrameCount));
    line("registrationMaximumStars = ", std::to_string(settings.registrationCatalogMaximumStars));
    line("rejectedPixels = ", std::to_string(rejectedPixels));
    return log + result.log;
}

}  // namespace

bool VL_starTrailStandaloneCore(const VLStarTrailNativeJob& job, const cv::Mat& firstFrame, std::string& text,
                                const VL_CancelPredicate& cancel, const VL_StageProgress& report,
                                const std::function<std::optional<std::uint64_t>()>& freeMemory,
                                bool* inputRefused) {
    if (firstFrame.channels() != 1 && firstFrame.channels() != 3) {
        text = "shared StarTrailEngine streaming adapter currently supports 1 or 3 channels";
        return false;
    }
    VLDecodedFrameCache cache;
    cache.capacity = VL_decodedFrameCacheCapacity(job);
    VL_seedDecodedFrameCache(cache, job, firstFrame);
    std::atomic<bool> refused{false};
    const VLStarTrailLoaderContext context{cancel, &cache, firstFrame, &refused};
    velmora::startrail::StreamingInput input = streamingInput(context, job);
    const velmora::startrail::Settings settings = VL_starTrailEngineSettings(job);
    sizeToFreeMemory(input, cache, job, firstFrame, settings.rejection, freeMemory);
    std::vector<std::uint8_t> skyMask;
    if (!engineSkyMask(job, firstFrame, skyMask, text)) return false;

    // The engine reports "Completed" at 100 when its composite is ready, before
    // it is converted and written here; the plugin opens the output on that
    // report, so only the runner's, after the write, is passed on.
    const std::string progressPath = job.progress;
    const ProgressForward forward = [&report, &progressPath](std::int32_t percent, const std::string& stage,
                                                             const std::string& detail) {
        if (report) {
            report(percent, stage, detail);
        } else {
            VL_writeProgressFile(progressPath, percent, stage, detail);
        }
    };
    const velmora::startrail::ProgressFunction progress = [&forward](int percent, const std::string& stage,
                                                                     const std::string& detail) {
        if (percent >= 100) return;
        forward(std::max(percent, 0), stage, detail);
    };
    const velmora::startrail::StarTrailResult result =
        velmora::startrail::runStreamingStarTrail(input, skyMask, settings, progress, cancel);

    if (!result.error.empty() || !result.composite.isValid()) {
        text = result.error;
        if (inputRefused != nullptr) *inputRefused = refused.load();
        return false;
    }
    if (!writeEngineComposite(job, result.composite, firstFrame, cancel, forward, text)) return false;
    text = adapterLog(job, cache, input, settings, result);
    return true;
}
