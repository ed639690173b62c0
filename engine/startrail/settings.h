#pragma once
// A star-trail run's settings and their clamp, the hooks that feed it frames and caches, and its results.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imaging/image_buffer.h"
#include "stardetection/star_record.h"

namespace velmora::startrail {

// How readily a pixel is taken for a transient: `low` takes only clear,
// bright ones and keeps anything faint; `high` also takes faint streaks and
// glows a little above the sky.
enum class RejectionMode : std::uint8_t { low, medium, high };

// The settings of one Star Trail run. Defaults are those of a fresh job.
struct Settings {
    bool rejection = true;
    bool windowIntegrationEnabled = false;
    std::int32_t temporalWindow = 5;
    std::uint64_t registrationCatalogMaximumStars = 500;
    std::int32_t maskGrowPx = 0;
    float sigmaLow = 3.0f;
    float sigmaHigh = 3.0f;
    float rejectionThresholdPct = 220.0f;
    float aircraftSensitivity = 35.0f;
    bool comet = false;
    float cometStrength = 50.0f;
    std::int32_t cometDirection = 0;
    bool blendingRefinementEnabled = true;
    std::int32_t blendingRefinementStrength = 4;
    RejectionMode rejectionMode = RejectionMode::medium;
};

// Limits every field to its working range. A NaN in a floating-point field
// takes that field's default first: left as NaN it would pass every limit and
// silently disable the rejection test while the log still reports it on.
Settings clampStarTrailSettings(const Settings& settings);

using FrameLoader = std::function<bool(std::uint64_t index, imaging::ImageBuffer& frame, std::string& error)>;

// How the run receives its frames and reaches the caller's caches. Every hook
// may be empty; an empty hook is not called. Threads: loadFrame is called by
// as many background tasks at once as the plan analyses frames at once (two
// read-ahead tasks later) and by the run's thread; the transform
// hooks by several pair-registration threads at once; all others on the run's
// thread only. Hooks that share state must guard it themselves. The image
// a loader is handed may carry an earlier image's sample storage (stale
// samples, empty geometry), so that a frame-size block is reused rather than
// faulted in afresh: a loader sizes it and writes every sample.
struct StreamingInput {
    std::uint64_t frameCount = 0;
    FrameLoader loadFrame;
    // The frame's one-channel luminance image, as makeLuminanceImage makes it
    // of loadFrame's frame, without the whole frame in floats: when set, the
    // merge reads window neighbours through it. Called as loadFrame is.
    FrameLoader loadLuminance;
    // The frame as the star finder reads it: one channel, the mean of the
    // frame's channels, without the whole frame in floats. When set, the
    // plan's star analysis reads frames through it (a third of the memory
    // per frame under analysis). Called as loadFrame is.
    FrameLoader loadAnalysisImage;
    // Bytes the run may fill with frames under star analysis at once, and the
    // bytes loadFrame holds per frame while it runs besides the frame record
    // (a decoded file). A budget of 0 is unknown: two frames at a time.
    std::uint64_t analysisMemoryBudget = 0;
    std::uint64_t loaderBytesPerFrame = 0;
    // Window neighbours the merge stage may read ahead at once, each on a
    // task of its own (loadFrame then runs concurrently); 0 reads one.
    std::uint64_t neighborReadAhead = 0;
    std::uint64_t foregroundFrameCount = 0;
    FrameLoader loadForegroundFrame;
    std::function<bool(std::uint64_t index, std::vector<stardetection::StarRecord>& stars)> lookupCatalog;
    std::function<void(std::uint64_t index, const std::vector<stardetection::StarRecord>& stars)> storeCatalog;
    std::function<void()> spareHook1;
    std::function<void()> spareHook2;
    std::function<bool(std::uint64_t a, std::uint64_t b, std::string& warpText)> lookupTransform;
    std::function<void(std::uint64_t a, std::uint64_t b, const std::string& warpText)> storeTransform;
    std::function<bool(std::uint64_t index, std::vector<std::uint8_t>& mask)> lookupRejectionMask;
    std::function<void(std::uint64_t index, const std::vector<std::uint8_t>& mask)> storeRejectionMask;
    std::function<bool(std::uint64_t index, std::vector<std::uint8_t>& mask, std::vector<std::uint16_t>& evidence)>
        lookupRejectionMaskWithEvidence;
    std::function<void(std::uint64_t index, const std::vector<std::uint8_t>& mask,
                       const std::vector<std::uint16_t>& evidence)>
        storeRejectionMaskWithEvidence;
};

struct StarTrailResult {
    imaging::ImageBuffer trail;
    imaging::ImageBuffer foreground;
    imaging::ImageBuffer composite;
    std::vector<std::uint64_t> rejectedPixelsPerFrame;
    std::string log;
    std::string error;
};

// One frame's rejection mask: 0 keeps a pixel, 255 rejects it.
struct RejectionMaskResult {
    std::vector<std::uint8_t> mask;
    std::vector<std::uint16_t> evidence;
    std::uint64_t rejectedPixels = 0;
    std::string error;

    RejectionMaskResult() = default;
    RejectionMaskResult(RejectionMaskResult&&) noexcept = default;
    RejectionMaskResult& operator=(RejectionMaskResult&&) noexcept = default;
    RejectionMaskResult(const RejectionMaskResult&) = delete;
    RejectionMaskResult& operator=(const RejectionMaskResult&) = delete;
};

}  // namespace velmora::startrail
