#pragma once
// Process-wide caches of the open document's pixels, filled in chunks from the
// script side and read by the previews and applies. A cache publishes a whole
// image at once under a new revision; a transfer is identified by a token so
// that chunks of a superseded transfer never reach a newer one.
//
// Every field of a cache is read or written only while its mutex is held. The
// three caches have separate mutexes and no code holds two of them at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "caches/derived_state.h"
#include "imaging/pixel_vector.h"
#include "images/memory_budget.h"
#include "host/bridge.h"
#include "gpu/render_stats.h"

namespace velmora::stardetection {
struct DetectionResult;
}
namespace velmora::starreduction {
struct PreparedStar;
}

// Catalog summary of the global Star Glow analysis; defined by the Star Glow glue.
struct VL_StarGlowCatalogState;

// A catalog star's position in full-resolution pixels.
struct VL_PortableGlowStar {
    double x = 0.0;
    double y = 0.0;
};

// `v` in [0, 255] to the nearest byte, halves away from zero, without a
// library call: the pyramid and the previews round alike.
inline std::uint8_t VL_roundByte(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    auto whole = static_cast<unsigned>(v);
    if (v - static_cast<double>(whole) >= 0.5) ++whole;
    return static_cast<std::uint8_t>(whole);
}

// One step of the preview pyramid: 8-bit RGB like the cache's pixels.
struct VL_LiveCacheLevel {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The global Star Glow analysis, keyed by its detection sensitivity.
struct VL_StarGlowAnalysis {
    std::vector<VL_PortableGlowStar> catalog;
    std::shared_ptr<VL_StarGlowCatalogState> catalogState;
    double analysisMs = 0.0;
    std::string log;
};

// The last Star Glow preview answer, keyed by the script's render signature.
struct VL_StarGlowPreviewAnswer {
    std::string answer;
    VL_GpuPreviewRenderStats stats;
};

// A Milky Way preview's padded crop and its scale decomposition; defined by the Milky Way glue.
struct VL_MilkyWayPreviewBasis;

// A Star Glow preview's padded crop and its floats; defined by the Star Glow glue.
struct VL_StarGlowPreviewCrop;

// State the effects derive from the cached source (rules in derived_state.h).
struct VL_LiveDerivedState {
    VL_DerivedEntry<VL_StarGlowAnalysis> starGlowAnalysis;
    VL_DerivedEntry<velmora::stardetection::DetectionResult> starReductionDetection;
    VL_DerivedEntry<std::vector<velmora::starreduction::PreparedStar>> starReductionPrepared;
    VL_DerivedEntry<VL_StarGlowPreviewAnswer> starGlowPreview;
    VL_DerivedEntry<VL_MilkyWayPreviewBasis> milkyWayPreview;
    // The whole source as the Star Reduction engine reads bytes (byte / 255):
    // a preview at 100 % would convert it again on every slider move.
    VL_DerivedEntry<const velmora::imaging::PixelVector> unitFloats;
    // Lent to one preview at a time, which returns it as it found it.
    VL_DerivedEntry<VL_StarGlowPreviewCrop> starGlowCrop;
};

struct VL_SharedLiveSourceCache {
    std::mutex mutex;
    std::uint64_t revision = 0;  // publications so far
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t componentBits = 0;     // of the transferred source: 8, 16 or 32
    std::vector<std::uint8_t> pixels;   // 8-bit RGB, width x height x 3
    std::vector<VL_LiveCacheLevel> levels;  // largest first
    // The transferred 16-bit integers or 32-bit floats (little-endian RGB);
    // empty for 8-bit sources. An apply may release it after its last band.
    std::vector<std::uint8_t> fullPrecision;
    VL_LiveDerivedState derived;

    std::uint64_t transferToken = 0;  // never 0 after the first begin
    std::int32_t stagingWidth = 0;
    std::int32_t stagingHeight = 0;
    std::int32_t stagingBits = 8;
    std::uint64_t received = 0;
    // Bytes the active transfer fills (0: none is active). The staging bytes
    // are reserved at the begin and grow chunk by chunk, never zero-filled.
    std::uint64_t stagingSize = 0;
    std::vector<std::uint8_t> staging;
};

struct VL_ArcsinhSourceCache {
    std::mutex mutex;
    std::uint64_t revision = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;  // 8-bit RGB

    std::uint64_t transferToken = 0;
    std::int32_t stagingWidth = 0;
    std::int32_t stagingHeight = 0;
    std::uint64_t received = 0;
    std::uint64_t stagingSize = 0;  // as in the shared cache
    std::vector<std::uint8_t> staging;
};

// Created on first use and never destroyed: detached preview threads may
// still hold them while the library unloads.
VL_SharedLiveSourceCache& VL_sharedLiveSourceCache();
VL_ArcsinhSourceCache& VL_arcsinhOverviewCache();
VL_ArcsinhSourceCache& VL_arcsinhViewportCache();

// Operations on the shared cache. Each answers a decimal text and throws a
// standard exception, leaving the cache as it was, when it refuses the call.
std::string VL_sharedLiveCacheBegin(const std::string& metadata);
std::string VL_sharedLiveCacheChunkBuffer(const std::string& metadata, const std::uint8_t* data, std::size_t length);
std::string VL_sharedLiveCacheChunk(const std::string& metadata);
std::string VL_sharedLiveCacheCommit(const std::string& token);
std::string VL_starGlowCacheSource(const std::string& metadata);

// Operations on an Arcsinh cache; `name` ("overview" or "viewport") appears in messages.
std::string VL_arcsinhCacheBegin(VL_ArcsinhSourceCache& cache, const std::string& name, const std::string& metadata);
std::string VL_arcsinhCacheChunkBuffer(VL_ArcsinhSourceCache& cache, const std::string& name,
                                       const std::string& metadata, const std::uint8_t* data, std::size_t length);
std::string VL_arcsinhCacheChunk(VL_ArcsinhSourceCache& cache, const std::string& name, const std::string& metadata);
std::string VL_arcsinhCacheCommit(VL_ArcsinhSourceCache& cache, const std::string& name, const std::string& token);

// The preview pyramid of an 8-bit RGB image: halved copies (rounded 2x2
// means) until both sides are at most 1024. Pure, so a publication can build
// it before it changes anything.
std::vector<VL_LiveCacheLevel> VL_buildLiveCachePyramid(std::int32_t width, std::int32_t height,
                                                        const std::vector<std::uint8_t>& pixels);

// JavaScript callbacks. Each shared one is registered under a live_cache_ and
// a star_glow_cache_ name.
addon_value MyLiveCacheSource(addon_env env, addon_callback_info info);
addon_value MyLiveCacheBegin(addon_env env, addon_callback_info info);
addon_value MyLiveCacheChunk(addon_env env, addon_callback_info info);
addon_value MyLiveCacheChunkBuffer(addon_env env, addon_callback_info info);
addon_value MyLiveCacheCommit(addon_env env, addon_callback_info info);

// The callbacks of one Arcsinh cache, registered as arcsinh_<cache>_cache_begin,
// _chunk, _chunk_buffer and _commit.
struct VL_ArcsinhCacheCallbacks {
    addon_callback begin;
    addon_callback chunk;
    addon_callback chunkBuffer;
    addon_callback commit;
};
extern const VL_ArcsinhCacheCallbacks VL_kArcsinhOverviewCallbacks;
extern const VL_ArcsinhCacheCallbacks VL_kArcsinhViewportCallbacks;
