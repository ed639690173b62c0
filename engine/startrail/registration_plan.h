#pragma once
// The star-trail registration plan: frame catalogs, temporal windows and the warps between window neighbours.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imaging/image_buffer.h"
#include "registration/homography.h"
#include "registration/projective_options.h"
#include "registration/warp_field.h"
#include "startrail/settings.h"

namespace velmora::startrail {

using ProgressFunction = std::function<void(int percent, const std::string& stage, const std::string& detail)>;
using CancelFunction = std::function<bool()>;

inline constexpr std::uint64_t kCatalogMaximumDimension = 6144;
inline constexpr std::uint64_t kUnbudgetedCatalogJobs = 2;

// The registration of one ordered frame pair. The warp maps points of the
// pair's later frame (its source) onto its earlier frame (its reference).
struct WindowPairRegistration {
    registration::WarpField warp;
    registration::Homography inverseHomography = registration::kIdentityHomography;
    bool forward = false;  // true when the owning frame is the warp's source
    bool valid = false;
};

// One window neighbour of a frame and the registration that maps the frame's
// pixels into it.
struct WindowNeighbor {
    std::uint64_t frame = 0;
    WindowPairRegistration registration;
};

// Per frame only its window neighbours are kept (an n x n table of warp fields
// would take gigabytes over thousands of frames).
struct RegistrationPlan {
    std::vector<std::uint8_t> frameUsable;
    std::vector<std::vector<WindowNeighbor>> neighbors;  // per frame, in frame order
    std::vector<std::vector<stardetection::StarRecord>> catalogs;
    std::uint64_t detectedFrames = 0;
    std::uint64_t attemptedPairs = 0;
    std::uint64_t registeredPairs = 0;
    std::uint64_t cachedCatalogs = 0;
    std::uint64_t cachedTransforms = 0;
    std::uint64_t minWindowNeighbors = 0;
    std::uint64_t maxWindowNeighbors = 0;
    std::uint64_t incompleteWindowFrames = 0;
    std::vector<std::uint64_t> windowNeighborCounts;
    std::uint64_t analysisJobs = 0;  // frames under star analysis at once
};

struct CatalogJob {
    bool ok = false;
    std::string error;
    std::vector<stardetection::StarRecord> stars;
};

struct FrameRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// Frame i's temporal window, window frames in all (at least 3, at most n),
// centred on frame i and slid inwards at the ends of the sequence so that it
// keeps its full length: every frame of 3 or more has at least two
// neighbours. Neighbours on both sides in time matter next to the still
// foreground: a star about to set behind a silhouette is hidden in the frames
// after it but seen in those before. [0, 0) when n = 0.
FrameRange temporalWindowRange(std::uint64_t index, std::uint64_t count, std::int32_t window);

// What one frame under star analysis holds: its float record, the finder's
// working images at the analysis scale and what the loader holds besides.
std::uint64_t catalogFrameWorkingBytes(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                                       std::uint64_t loaderBytes);

// Frames analysed at once: one per hardware thread as far as the budget
// holds their working sets (at least one), never more than are pending; two
// when the budget is unknown (0).
std::uint64_t catalogAnalysisJobs(std::uint64_t pending, std::uint64_t hardwareThreads,
                                  std::uint64_t frameWorkingBytes, std::uint64_t budget);

// Loads and analyses one frame; a loader failure or a frame whose geometry
// differs from the reference's is reported, never thrown. The analysis stops
// early, with no stars, once `cancel` answers true. With `storage`, the frame
// is read into its samples' storage and the storage is left there after.
CatalogJob runCatalogJob(const StreamingInput& input, std::uint64_t index, const imaging::ImageBuffer& reference,
                         std::uint64_t maxStars, std::uint64_t threads, const CancelFunction& cancel = {},
                         imaging::ImageBuffer* storage = nullptr);

// Star catalogs of every frame (cache first, then analysis of as many frames
// at a time as catalogAnalysisJobs allows), the sky filter, and the registration of every pair of
// frames that share a temporal window. `error` stays empty on success and on
// cancellation; the plan is then incomplete and the caller asks `cancel`.
RegistrationPlan buildStreamingRegistrationPlan(const StreamingInput& input, const imaging::ImageBuffer& reference,
                                                const std::vector<std::uint8_t>& skyMask, const Settings& settings,
                                                const ProgressFunction& progress, const CancelFunction& cancel,
                                                std::string& error);

}  // namespace velmora::startrail
