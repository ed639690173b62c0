// Synchronous JavaScript functions of the live source caches.
#include <stdexcept>

#include "caches/live_caches.h"
#include "text/failure.h"

namespace {

// Bridges script calls to the live source caches: each callback reads its arguments, runs one
// cache operation before returning and answers that operation's text. An image arrives either
// whole in one call, or as a begin that answers a token, chunks in offset order that quote it, and
// a commit that publishes them. The shared cache and the two Arcsinh caches follow the same
// protocol. Failures of any type are caught here and become a script error, so no exception
// reaches the host.
template <typename Operation>
addon_value textCall(addon_env env, addon_callback_info info, const std::string& function, Operation operation) {
    try {
        auto args = VL_readArguments(env, info, 1);
        const std::string metadata = VL_requireString(env, args[0], function.c_str(), "its metadata as a text");
        return VL_makeString(env, operation(metadata));
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}

// Chunks from an ArrayBuffer are copied from the host's bytes in place.
template <typename Operation>
addon_value bufferCall(addon_env env, addon_callback_info info, const std::string& function, const std::string& missing,
                       const std::string& notBuffer, Operation operation) {
    try {
        std::size_t passed = 0;
        auto args = VL_readArguments(env, info, 2, &passed);
        // Checked before args[1] is used, so a call without the chunk gets this function's own
        // sentence. The buffer is then checked ahead of the metadata, so its error wins when both
        // are wrong.
        if (passed < 2) VL_fail(missing);
        const auto [data, length] = VL_requireArrayBuffer(env, args[1], notBuffer, function.c_str(), "the chunk");
        const std::string metadata = VL_requireString(env, args[0], function.c_str(), "its metadata as a text");
        return VL_makeString(env, operation(metadata, data, length));
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}

addon_value arcsinhBufferCall(addon_env env, addon_callback_info info, VL_ArcsinhSourceCache& cache,
                              const std::string& name) {
    return bufferCall(env, info, "arcsinh_" + name + "_cache_chunk_buffer",
                      "Arcsinh " + name + " binary cache transfer requires metadata and an ArrayBuffer.",
                      "Arcsinh " + name + " binary cache transfer requires an ArrayBuffer.",
                      [&](const std::string& metadata, const std::uint8_t* data, std::size_t length) {
                          // The reference captures hold because bufferCall runs the operation
                          // before it returns.
                          return VL_arcsinhCacheChunkBuffer(cache, name, metadata, data, length);
                      });
}

}  // namespace

// Takes "width|height|base64" and publishes at once as 8-bit RGB. It leaves the staging fields
// alone, so a chunked transfer already under way can still commit afterwards.
addon_value MyLiveCacheSource(addon_env env, addon_callback_info info) {
    return textCall(env, info, "live_cache_source (star_glow_cache_source)", VL_starGlowCacheSource);
}
// A new begin changes the token, so chunks still arriving for an earlier transfer are refused.
addon_value MyLiveCacheBegin(addon_env env, addon_callback_info info) {
    return textCall(env, info, "live_cache_begin (star_glow_cache_begin)", VL_sharedLiveCacheBegin);
}
addon_value MyLiveCacheChunk(addon_env env, addon_callback_info info) {
    return textCall(env, info, "live_cache_chunk (star_glow_cache_chunk)", VL_sharedLiveCacheChunk);
}
// Answers the total bytes received, which is the only offset the next chunk may use: after chunks
// of 1000 and 500 bytes, it is 1500.
addon_value MyLiveCacheChunkBuffer(addon_env env, addon_callback_info info) {
    return bufferCall(env, info, "live_cache_chunk_buffer (star_glow_cache_chunk_buffer)",
                      "Star Glow binary cache transfer requires metadata and an ArrayBuffer.",
                      "Star Glow binary cache transfer requires an ArrayBuffer.", VL_sharedLiveCacheChunkBuffer);
}
addon_value MyLiveCacheCommit(addon_env env, addon_callback_info info) {
    return textCall(env, info, "live_cache_commit (star_glow_cache_commit)", VL_sharedLiveCacheCommit);
}

namespace {

// Named arrays because a string literal cannot be a template argument.
constexpr char kOverview[] = "overview";
constexpr char kViewport[] = "viewport";

// The cache and name are template arguments, so each static member is a plain callback that needs
// no captured state.
template <VL_ArcsinhSourceCache& (*Cache)(), const char* Name>
struct ArcsinhCallbacks {
    static addon_value begin(addon_env env, addon_callback_info info) {
        return textCall(env, info, std::string("arcsinh_") + Name + "_cache_begin",
                        [](const std::string& m) { return VL_arcsinhCacheBegin(Cache(), Name, m); });
    }
    static addon_value chunk(addon_env env, addon_callback_info info) {
        return textCall(env, info, std::string("arcsinh_") + Name + "_cache_chunk",
                        [](const std::string& m) { return VL_arcsinhCacheChunk(Cache(), Name, m); });
    }
    static addon_value chunkBuffer(addon_env env, addon_callback_info info) {
        return arcsinhBufferCall(env, info, Cache(), Name);
    }
    static addon_value commit(addon_env env, addon_callback_info info) {
        return textCall(env, info, std::string("arcsinh_") + Name + "_cache_commit",
                        [](const std::string& m) { return VL_arcsinhCacheCommit(Cache(), Name, m); });
    }
};
using Overview = ArcsinhCallbacks<VL_arcsinhOverviewCache, kOverview>;
using Viewport = ArcsinhCallbacks<VL_arcsinhViewportCache, kViewport>;

}  // namespace

// The entries are matched by position and share one signature, so a swapped pair would still
// compile.
constinit const VL_ArcsinhCacheCallbacks VL_kArcsinhOverviewCallbacks{&Overview::begin, &Overview::chunk,
                                                                      &Overview::chunkBuffer, &Overview::commit};
constinit const VL_ArcsinhCacheCallbacks VL_kArcsinhViewportCallbacks{&Viewport::begin, &Viewport::chunk,
                                                                      &Viewport::chunkBuffer, &Viewport::commit};
