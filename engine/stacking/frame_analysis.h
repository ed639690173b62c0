#pragma once
// Star analysis of Lights: the detector's rendered image, the ranked catalog and its working memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "imaging/image_buffer.h"
#include "imaging/pixel_vector.h"
#include "stacking/analysis_catalog.h"
#include "stacking/callbacks.h"
#include "stacking/records.h"
#include "stacking/settings.h"
#include "stardetection/workspace.h"

namespace velmora::stacking {

// The 8-bit RGB image the star detector takes: the frame stretched from
// location - 2.5 dispersion to location + 12 dispersion with a square-root
// curve; a mosaic is rendered through its CFA luminance, NaN renders black.
// Empty for an invalid image.
std::vector<std::uint8_t> renderDetectionImage(const imaging::ImageBuffer& image, std::uint64_t maxThreads);

// Star analysis of one Light: detection on the rendered image, photometry on
// the float data, stars ranked by their signal-to-noise ratio against the sky
// around them up to a level where a star is clear of the noise, then by
// confidence, then flux (then id, so runs repeat), and the catalog's median
// measures. Under the settings' cap the catalog holds at most that many stars
// and none that stands too little out of the local noise, so it may hold fewer.
// Stars cut by the frame border are left out: their centroids lie inward of
// the true centres, and registration would match them to the whole star.
// Positions are the stars' windowed centres on the float data
// (refineStarPositions, with a window as wide as the median star), and the
// local signal-to-noise ratio is measured there.
// maxThreads 0 means no limit. A frame that cannot be analysed (invalid, or
// too large for the detector) gives an empty catalog.
AnalysisCatalog analyzeFrame(const imaging::ImageBuffer& image, const Settings& settings, std::uint64_t maxThreads);

// The catalog's ranking (localSignalToNoise): a star at or above the first
// ratio is clear of the noise and ranks by confidence among its peers; under
// a cap, a star below the second is left out. Among the tens of thousands of
// 3 x 3 sums of a noisy frame's sky only a few reach 4.4 by chance.
inline constexpr double kCatalogClearSnr = 12.0;
inline constexpr double kCatalogMinimumSnr = 4.4;

// The detection image's bytes are all written by the parallel render, so
// its storage comes unwritten and, at frame size, on large pages: the first
// Light then faults it in on every thread, a few pages each.
using DetectionImage = std::vector<std::uint8_t, imaging::DefaultInitAllocator<std::uint8_t>>;

// The working memory of analyzeFrame: the detection image and the detector's
// planes. A caller that analyses frame after frame on one thread keeps one and
// passes it to every call, so this memory is not faulted in afresh per frame;
// the catalog is the same either way. One analysis at a time per workspace.
struct AnalysisWorkspace {
    DetectionImage detectionImage;
    stardetection::DetectionWorkspace detection;
};

AnalysisCatalog analyzeFrame(const imaging::ImageBuffer& image, const Settings& settings, std::uint64_t maxThreads,
                             AnalysisWorkspace& workspace);

// Takes each Light's index and catalog, in order, on the calling thread.
using AnalysedFrame = std::function<void(std::size_t, AnalysisCatalog&&)>;

// How many pixels of a Light one thread's share of its analysis is worth:
// below it, the thread starts and serial stretches of a parallel analysis
// cost more than they gain, and Lights are better analysed side by side.
inline constexpr std::uint64_t kAnalysisPixelsPerThread = std::uint64_t{4} << 20;

// How many Lights analyzeFrames should analyse at once: each takes one thread
// per kAnalysisPixelsPerThread of the largest Light, within `maxThreads` (0 =
// hardware), the Light count and `memoryJobs` (how many frame-sized working
// memories the budget holds). At least 1.
std::uint64_t analysisLightsAtOnce(std::uint64_t largestPixels, std::uint64_t lights, std::uint64_t maxThreads,
                                   std::uint64_t memoryJobs) noexcept;

// The threads analyzeFrames gives Light `index` of `lights` on `lanes` lanes
// and `threads` threads: an equal share in the whole rounds; the Lights of a
// last, partial round share all the threads (never fewer than that share).
std::uint64_t analysisThreadsForLight(std::size_t index, std::size_t lights, std::uint64_t lanes,
                                      std::uint64_t threads) noexcept;
std::uint64_t analysisLightsAtOnce(const std::vector<const imaging::ImageBuffer*>& images, std::uint64_t maxThreads,
                                   std::uint64_t memoryJobs) noexcept;

// analyzeFrame of every image, each catalog handed to `analysed` in order; an
// exception from it ends the run. With `lanes` 1 (or 0) the Lights take every
// thread one after another with `workspace`, and the measures on a Light's
// float data run beside the next Light's detection, so a catalog reaches
// `analysed` once that detection is done too. With more, that many Lights are
// analysed at once, each lane with a workspace of its own, each Light on
// analysisThreadsForLight's threads. The catalogs are analyzeFrame's either way.
// A cancel that answers yes stops a Light's detection within a few of the
// detector's checkpoints: CancellationRequested leaves the call, once the
// Lights analysed before it have reached `analysed`.
void analyzeFrames(const std::vector<const imaging::ImageBuffer*>& images, const Settings& settings,
                   std::uint64_t maxThreads, std::uint64_t lanes, AnalysisWorkspace& workspace,
                   const AnalysedFrame& analysed, const CancelPredicate& cancel = {});

// Copies FWHM, eccentricity, SNR, background and noise into the registration.
void copyAnalysisMeasures(Registration& registration, const AnalysisCatalog& catalog);

}  // namespace velmora::stacking
