#pragma once
// The Star Trail job's road into the shared streaming engine: frames are
// decoded from disk one at a time, through a small least-recently-used cache
// of decoded files, the job's settings are mapped onto the engine's, and the
// engine's composite is written at the first frame's sample depth.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <opencv2/core/mat.hpp>

#include "imaging/image_buffer.h"
#include "jobs/cancel_request.h"
#include "jobs/job_files.h"
#include "jobs/registration_kit/gate_services.h"
#include "startrail/settings.h"

// Decoded files of one adapter call. The mutex is never held while a file is
// decoded: two threads missing the same path both decode it and the later
// insertion wins.
struct VLDecodedFrameCache {
    struct Entry {
        cv::Mat image;  // as read: the file's own depth and channels
        std::uint64_t lastUse = 0;
        std::uint64_t uses = 0;  // reads served, the one that decoded it included
    };
    std::mutex lock;
    std::unordered_map<std::string, Entry> entries;
    std::uint64_t tick = 0;
    std::uint64_t capacity = 2;
};

// 1 with Window Integration, which reads every frame once in order;
// otherwise the window and the frame being merged, within 2..10.
std::uint64_t VL_decodedFrameCacheCapacity(const VLStarTrailNativeJob& job);
// How many window neighbours the merge stage reads ahead at once: as many as
// the free memory holds beside the run's own frames, one a core, at most
// two (they keep pace with the merge), at least one.
std::uint64_t VL_starTrailNeighborReadAhead(std::uint64_t availableBytes, const cv::Mat& firstFrame,
                                            std::uint64_t cacheCapacity, std::uint64_t hardwareThreads);

// Puts the runner's already decoded first frame under the first input's
// path, so that the engine's first read of it costs nothing.
void VL_seedDecodedFrameCache(VLDecodedFrameCache& cache, const VLStarTrailNativeJob& job, const cv::Mat& firstFrame);

// The decoded file, shared with the cache (no pixel copy on a hit); empty
// when it cannot be read, which is not cached. Without `keep` a file the
// cache lacks is read and not kept, and a hit does not count as a use.
cv::Mat VL_getCachedDecodedFrame(VLDecodedFrameCache& cache, const std::string& path, bool keep = true);

struct VLStarTrailLoaderContext {
    VL_CancelPredicate cancel;
    VLDecodedFrameCache* cache = nullptr;
    cv::Mat firstFrame;  // rows, columns, depth and channels every frame must have
    // Set when a frame vanished, is damaged or does not match the first one:
    // no other road would stack it.
    std::atomic<bool>* inputRefused = nullptr;
};

// One frame as an engine image record (0..1, RGB); false with the reason,
// which names a frame that cannot be read or does not match the first.
bool VL_loadStarTrailEngineFrame(const VLStarTrailLoaderContext& context, const std::string& path,
                                 velmora::imaging::ImageBuffer& frame, std::string& error);
// The mean of its channels, one channel, as the star finder sees the frame;
// the file is not kept in the cache.
bool VL_loadStarTrailAnalysisImage(const VLStarTrailLoaderContext& context, const std::string& path,
                                   velmora::imaging::ImageBuffer& image, std::string& error);
// Its luminance image alone, as the engine would make it of that record.
bool VL_loadStarTrailEngineLuminance(const VLStarTrailLoaderContext& context, const std::string& path,
                                     velmora::imaging::ImageBuffer& luminance, std::string& error);

// The engine's settings for the job; the engine clamps its own copy. Only
// "off" switches the engine's rejection off.
velmora::startrail::Settings VL_starTrailEngineSettings(const VLStarTrailNativeJob& job);

// Runs the shared engine on the job. True: the composite is in the job's
// `output` and `text` holds the adapter's log. False: nothing usable was
// written and `text` holds the reason (possibly empty); the reason is exactly
// "Star Trail cancelled." for a cancelled run. Exceptions of the engine and the
// loaders are not caught here. Progress goes to `progress`, or to the job's
// progress file when it is empty. `freeMemory` (the operating system's figure
// when empty) sizes how many frames are analysed at once. `inputRefused`,
// when given, is set when the run failed on a frame of the job's.
bool VL_starTrailStandaloneCore(const VLStarTrailNativeJob& job, const cv::Mat& firstFrame, std::string& text,
                                const VL_CancelPredicate& cancel, const VL_StageProgress& progress = {},
                                const std::function<std::optional<std::uint64_t>()>& freeMemory = {},
                                bool* inputRefused = nullptr);
