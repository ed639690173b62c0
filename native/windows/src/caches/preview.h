#pragma once
// The live preview generation, the cancellation token built from a request,
// and the two previews of the add-on frame: a resampled region of the shared
// live source cache, and the self-contained invert preview.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/bridge.h"
#include "caches/live_caches.h"
#include "runtime/cancellation.h"

// Generation of the newest live preview; only ever raised. Cancellation tokens
// of live previews point at it.
extern std::atomic<std::uint64_t> VL_livePreviewGeneration;

// Raises the generation to `value` unless it is already there or beyond;
// answers the generation after the raise.
std::uint64_t VL_raisePreviewGeneration(std::uint64_t value);
std::uint64_t VL_currentPreviewGeneration();

// The token of a request: watches the generation from the request's
// "cancelGeneration" (raising the generation to it), or never fires when the
// request carries none.
velmora::runtime::CancellationToken VL_previewCancelToken(const std::string& request);
// The same for a "cancelGeneration" already read (0: a token that never fires).
velmora::runtime::CancellationToken VL_previewCancelTokenFor(std::uint64_t cancelGeneration);

// The level a preview samples: the index in `levels`, or -1 for the
// full-resolution pixels. Walks from the largest level and stops at the first
// that would sample the region below the target's resolution.
int VL_selectLiveCacheLevel(const std::vector<VL_LiveCacheLevel>& levels, std::int32_t width, std::int32_t height,
                            std::int32_t regionWidth, std::int32_t regionHeight, std::int32_t targetWidth,
                            std::int32_t targetHeight);

// "width|height|base64 RGB" of the requested region of the shared cache
// stretched to the target size. Throws OperationCancelled when superseded.
std::string VL_renderSharedLiveSourcePreview(const std::string& request);

// "amount|base64 RGBA" to the base64 of the pixels inverted by that amount.
std::string VL_previewInvert(const std::string& payload);

// `live_set_preview_generation`: raises the generation to the decimal text
// (an empty text raises nothing) and answers the generation.
std::string VL_setPreviewGeneration(const std::string& text);

addon_value MyLiveSetPreviewGeneration(addon_env env, addon_callback_info info);
