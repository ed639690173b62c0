#pragma once
// What the glue of the tone effects (Arcsinh, Dynamic Contrast, Milky Way,
// Orton) shares: request reading with its limits, the preview region and its
// plain or halo-padded scaling, the preview and chunk answers, the checks of a
// pixel block and its conversion to float and back, the band copied from the
// shared cache, and the message tables. Each effect adds only its settings,
// its engine calls and the steps that are its own.
//
// Failures are std::runtime_error with a message of the effect's table; a
// superseded preview throws velmora::runtime::OperationCancelled.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "caches/live_caches.h"
#include "effects/setting_rows.h"
#include "effects/tone_texts.h"
#include "runtime/cancellation.h"
#include "text/json_reader.h"

// ---- the effect descriptor ----------------------------------------------------

// What the glue knows of one tone effect: its texts, its settings table (from
// the engine) and the engine's normalisation. `quirks`, when set, reads what
// the table cannot say (a fallback key, a text setting) after the table rows;
// `otherKeys` names the keys the quirks and the effect's own requests read.
template <typename Settings>
struct VL_ToneDescriptor {
    const char* name;
    const VL_ToneTexts& texts;
    std::span<const velmora::effects::SettingRow<Settings>> settings;
    Settings (*normalise)(Settings);
    void (*quirks)(const VL_JsonKeys& keys, Settings& settings);
    std::span<const char* const> otherKeys = {};
};

// The keys of a pixel block's and a document band's requests, beside the
// preview's (VL_kPreviewRequestKeys).
inline constexpr const char* VL_kToneBlockRequestKeys[] = {
    "width", "height", "outputTop", "outputHeight", "componentSize", "sourceTop", "releaseSourceCache", "pixelsBase64"};

// A text of the table with "{cache}" replaced by `cacheName`.
std::string VL_toneText(const char* text, const std::string& cacheName = std::string());

// ---- request keys -------------------------------------------------------------

// The key's number; a missing, unreadable or non-finite value takes `fallback`.
double VL_toneNumber(const VL_JsonKeys& keys, const char* key, double fallback);
// Rounded half away from zero, saturated to the 32-bit range.
std::int32_t VL_toneRoundedInt(const VL_JsonKeys& keys, const char* key, std::int32_t fallback);
// A generation: negative counts as 0, the fraction is dropped.
std::uint64_t VL_toneGeneration(const VL_JsonKeys& keys, const char* key);

// Refuses an empty request or one that does not open with '{'.
void VL_checkTonePayload(const std::string& request, const char* message);

// A key that neither the effect nor its requests know is refused, naming the
// key and the effect's settings. A row the requests do not set (a preview's
// sampling scale) is still a known name: it is passed over, as before.
template <typename Settings>
void VL_refuseUnknownToneKeys(const VL_JsonKeys& keys, const VL_ToneDescriptor<Settings>& effect) {
    std::vector<const char*> settings;
    std::vector<const char*> unread;
    for (const auto& row : effect.settings) {
        auto& names = row.role == velmora::effects::SettingRole::requestAndReport ? settings : unread;
        names.push_back(row.key);
        if (row.alias != nullptr) names.push_back(row.alias);
    }
    settings.insert(settings.end(), effect.otherKeys.begin(), effect.otherKeys.end());
    VL_refuseUnknownKeys(keys.text(), std::string(effect.name) + " request",
                         {settings, unread, VL_kPreviewRequestKeys, VL_kToneBlockRequestKeys}, "its settings are",
                         settings);
}

// Every row the requests carry, then the quirks, then the engine's clamp.
template <typename Settings>
Settings VL_readToneSettings(const VL_JsonKeys& keys, const VL_ToneDescriptor<Settings>& effect) {
    VL_refuseUnknownToneKeys(keys, effect);
    Settings settings = velmora::effects::DefaultsOfRows(Settings{}, effect.settings);
    for (const auto& row : effect.settings) {
        if (row.role == velmora::effects::SettingRole::requestAndReport) {
            settings.*row.field = VL_toneNumber(keys, row.key, row.fallback);
        }
    }
    if (effect.quirks != nullptr) effect.quirks(keys, settings);
    return effect.normalise(settings);
}

// ---- previews -----------------------------------------------------------------

inline constexpr std::uint64_t VL_kTonePreviewMaxPixels = 100000000;
inline constexpr std::uint64_t VL_kToneChunkMaxPixels = 50000000;

// One preview request, read once at the edge.
struct VL_TonePreviewRequest {
    velmora::runtime::CancellationToken token;
    std::uint64_t generation = 0;
    std::int32_t regionLeft = 0;
    std::int32_t regionTop = 0;
    std::int32_t regionRight = 0;
    std::int32_t regionBottom = 0;
    std::int32_t targetWidth = 1;
    std::int32_t targetHeight = 1;
    std::string cacheName;  // the Arcsinh "sourceCache" text; names the cache in messages
};

template <typename Settings>
struct VL_TonePreview : VL_TonePreviewRequest {
    Settings settings;
};

// The first steps of every preview: payload check, the token (which raises
// the preview generation; cancelled at once when already superseded), the
// common keys and the target-size limit.
VL_TonePreviewRequest VL_beginTonePreview(const VL_JsonKeys& keys, const VL_ToneTexts& texts);

// Refuses a target of more than VL_kTonePreviewMaxPixels pixels: `tooLarge`
// followed by "W x H is N pixels; a preview holds at most 100000000.".
void VL_requireTonePreviewBudget(std::int32_t targetWidth, std::int32_t targetHeight, const char* tooLarge);

// The same, then the effect's settings.
template <typename Settings>
VL_TonePreview<Settings> VL_readTonePreview(const VL_JsonKeys& keys, const VL_ToneDescriptor<Settings>& effect) {
    VL_TonePreview<Settings> preview;
    static_cast<VL_TonePreviewRequest&>(preview) = VL_beginTonePreview(keys, effect.texts);
    preview.settings = VL_readToneSettings(keys, effect);
    return preview;
}

// OpenCV must be loaded before any scaling.
void VL_requireToneOpenCv(const VL_ToneTexts& texts);

// Columns x0 … x1 − 1 and rows y0 … y1 − 1 of the source; never empty. An
// empty or inverted request region means the whole image; a region partly
// outside the image shrinks to the nearest edge column or row, one wholly
// outside it is refused naming the region and the image's size.
struct VL_ToneRegion {
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 1;
    std::int32_t y1 = 1;
};
VL_ToneRegion VL_resolveToneRegion(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                                   std::int32_t width, std::int32_t height);

// A contiguous 8-bit RGB image.
struct VL_ToneImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Under the cache's lock: the no-source and source-changed checks, then a
// deep copy of the resolved region. The lock is released before returning.
// Cache: VL_SharedLiveSourceCache or VL_ArcsinhSourceCache.
template <typename Cache>
VL_ToneImage VL_copyTonePlainRegion(Cache& cache, const VL_TonePreviewRequest& request, const VL_ToneTexts& texts);

// The same region already at the request's target size (the rule of
// VL_scaleToneImage), resampled straight out of the cache under its lock, so
// the full-resolution region is never copied. Equal to copy-then-scale.
template <typename Cache>
VL_ToneImage VL_copyToneScaledRegion(Cache& cache, const VL_TonePreviewRequest& request, const VL_ToneTexts& texts);
// For a caller that holds the cache's lock and has checked the source.
VL_ToneImage VL_copyToneScaledRegionLocked(const VL_SharedLiveSourceCache& cache, const VL_TonePreviewRequest& request);

// To the target size: unchanged when equal, area interpolation when either
// side shrinks, bilinear otherwise.
VL_ToneImage VL_scaleToneImage(VL_ToneImage image, std::int32_t targetWidth, std::int32_t targetHeight);

// The target no larger than the region on either axis: the engine never
// works on more pixels than the source has, so a huge request costs no more
// than the region itself (the answer is scaled to the target at the end).
void VL_capToneTarget(std::int32_t& targetWidth, std::int32_t& targetHeight, std::int32_t regionWidth,
                      std::int32_t regionHeight);

// A halo-padded crop: the region with up to `halo` source pixels of context
// on each side, and where the region lies inside it. After
// VL_scaleToneHaloBand the padded image, insets and inner sizes are those of
// the preview's scale and samplingScale is min(sx, sy) (1 when unscaled).
// The halo is clamped to the image's size first, so no bound can overflow.
struct VL_ToneHaloBand {
    VL_ToneImage padded;
    std::int32_t leftInset = 0;
    std::int32_t topInset = 0;
    std::int32_t innerWidth = 0;
    std::int32_t innerHeight = 0;
    double samplingScale = 1.0;
    std::int32_t regionWidth = 0;  // the inner region in source pixels; 0 when unknown
    std::int32_t regionHeight = 0;
};
VL_ToneHaloBand VL_copyToneHaloRegion(VL_SharedLiveSourceCache& cache, const VL_TonePreviewRequest& request,
                                      const VL_ToneTexts& texts, std::int64_t halo);
// Shrinks the padded copy with area interpolation when the preview scale
// max(targetHeight / innerHeight, targetWidth / innerWidth) is below 0.95.
void VL_scaleToneHaloBand(VL_ToneHaloBand& band, std::int32_t targetWidth, std::int32_t targetHeight);
// Both steps at once for the request's target, the padded rectangle resampled
// straight out of the cache under its lock. Equal to copy-then-scale.
VL_ToneHaloBand VL_copyScaledToneHaloRegion(VL_SharedLiveSourceCache& cache, const VL_TonePreviewRequest& request,
                                            const VL_ToneTexts& texts, std::int64_t halo);
// For a caller that holds the cache's lock: the no-source and source-changed
// checks, and the padded rectangle resampled once they passed.
void VL_checkTonePreviewSourceLocked(const VL_SharedLiveSourceCache& cache, const VL_TonePreviewRequest& request,
                                     const VL_ToneTexts& texts);
VL_ToneHaloBand VL_copyScaledToneHaloRegionLocked(const VL_SharedLiveSourceCache& cache,
                                                  const VL_TonePreviewRequest& request, std::int64_t halo);
// The inner columns of the engine's innerHeight rows of the padded width,
// scaled to the target size. Throws std::logic_error when `rows` has another size.
VL_ToneImage VL_finishToneHaloPreview(const VL_ToneHaloBand& band, const std::vector<std::uint8_t>& rows,
                                      std::int32_t targetWidth, std::int32_t targetHeight);

// The road of a neighbourhood effect's preview after its request is read:
// OpenCV, the halo-padded crop of the shared cache, the preview scale (which
// becomes the settings' samplingScale), the engine's RGB8 band entry, the cut
// of the region back out and the answer with the engine's diagnostics JSON.
template <typename Settings, typename Diagnostics>
std::string VL_runToneHaloPreview(
    VL_TonePreview<Settings> preview, const VL_ToneTexts& texts, std::int64_t halo,
    std::vector<std::uint8_t> (*engine)(const std::uint8_t*, int, int, int, int, const Settings&, Diagnostics*,
                                        const velmora::runtime::CancellationToken&),
    std::string (*diagnosticsJson)(const Diagnostics&, const Settings&));

// The last steps: the token is checked once more, the processed image is
// scaled to the target (the engine never runs on more pixels than the region
// holds), then "width|height|base64 pixels|base64 diagnostics".
std::string VL_tonePreviewAnswer(const velmora::runtime::CancellationToken& token, const VL_ToneImage& processed,
                                 std::int32_t targetWidth, std::int32_t targetHeight,
                                 const std::string& diagnosticsJson);

// ---- chunk applies ------------------------------------------------------------

struct VL_ToneChunkRequest {
    std::int32_t width = 1;
    std::int32_t height = 1;
    std::int32_t outputTop = 0;
    std::int32_t outputHeight = 1;
    std::int32_t componentSize = 8;
    std::uint64_t pixels = 0;         // width × height
    std::uint64_t expectedBytes = 0;  // componentSize / 8 × pixels × 3
};

// The keys and checks of a chunk after its payload check, in their order:
// output rows (banded effects), component size, pixel count, byte count. A
// null pointer counts as no bytes.
VL_ToneChunkRequest VL_readToneChunkRequest(const VL_JsonKeys& keys, const VL_ToneTexts& texts, bool banded,
                                            const std::uint8_t* bytes, std::size_t length);

template <typename Settings>
struct VL_ToneChunk : VL_ToneChunkRequest {
    Settings settings;
};

// The chunk's keys and checks, then the effect's settings.
template <typename Settings>
VL_ToneChunk<Settings> VL_readToneChunk(const VL_JsonKeys& keys, const VL_ToneDescriptor<Settings>& effect,
                                        bool banded, const std::uint8_t* bytes, std::size_t length) {
    VL_ToneChunk<Settings> chunk;
    static_cast<VL_ToneChunkRequest&>(chunk) = VL_readToneChunkRequest(keys, effect.texts, banded, bytes, length);
    chunk.settings = VL_readToneSettings(keys, effect);
    return chunk;
}

// 8-bit v / 255 and 16-bit v / 65535 in single precision; 32-bit as stored.
std::unique_ptr<float[]> VL_toneComponentsToFloat(const std::uint8_t* bytes, std::uint64_t components,
                                                  std::int32_t componentSize);
// 8- and 16-bit lround(clamp(v, 0, 1) × max) with NaN as 0; 32-bit as computed.
std::vector<std::uint8_t> VL_toneFloatToComponents(const float* values, std::uint64_t components,
                                                   std::int32_t componentSize);

// What a banded chunk apply hands back.
template <typename Settings, typename Diagnostics>
struct VL_ToneBandResult {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t outputTop = 0;
    std::int32_t outputHeight = 0;
    std::int32_t componentSize = 0;
    Settings settings;  // normalised, samplingScale 1
    Diagnostics diagnostics;
    std::vector<std::uint8_t> output;  // the outputHeight rows
};

// The engine's output rows in the chunk's component size, beside the chunk's
// geometry and settings; the diagnostics are the engine's to fill.
template <typename Settings, typename Diagnostics>
void VL_keepToneBand(VL_ToneBandResult<Settings, Diagnostics>& result, const VL_ToneChunk<Settings>& chunk,
                     const std::vector<float>& output) {
    result.output = VL_toneFloatToComponents(output.data(), output.size(), chunk.componentSize);
    result.width = chunk.width;
    result.height = chunk.height;
    result.outputTop = chunk.outputTop;
    result.outputHeight = chunk.outputHeight;
    result.componentSize = chunk.componentSize;
    result.settings = chunk.settings;
}

// "width|rows|componentSize|base64 output|base64 diagnostics".
std::string VL_toneChunkAnswer(std::int32_t width, std::int32_t rows, std::int32_t componentSize,
                               const std::vector<std::uint8_t>& output, const std::string& diagnosticsJson);

// ---- bands from the shared cache ---------------------------------------------

struct VL_ToneBandRequest {
    std::uint64_t generation = 0;
    std::int32_t width = 1;
    std::int32_t height = 1;
    std::int32_t sourceTop = 0;
    std::int32_t componentSize = 8;
    bool releaseSourceCache = false;  // honoured for 16- and 32-bit bands only
};

// "generation", "width" and "height" (at least 1), "sourceTop" (at least 0),
// "componentSize" and "releaseSourceCache". Checks nothing.
VL_ToneBandRequest VL_readToneBandRequest(const VL_JsonKeys& keys);

// With the shared cache's lock held by the caller: throws `bandMatch`, ending
// with the field that differs from the document and both values, when the
// band's width or componentSize is not the document's or its rows run past
// the document's height.
void VL_checkToneBandMatchLocked(const VL_SharedLiveSourceCache& cache, const VL_ToneBandRequest& band,
                                 const char* bandMatch);

// With the shared cache's lock held by the caller: the band must match the
// document and lie inside its buffer; it is copied, and for 16- and 32-bit
// bands the full-precision samples are released when the request asks.
std::vector<std::uint8_t> VL_copyToneBandLocked(VL_SharedLiveSourceCache& cache, const VL_ToneBandRequest& band,
                                                const VL_ToneTexts& texts);
// Takes the lock; refuses an empty cache when the effect has a no-source
// text, then a generation that is 0 or not the cache's revision; then copies
// as above.
std::vector<std::uint8_t> VL_copyToneBand(const VL_ToneBandRequest& band, const VL_ToneTexts& texts);

// A band of the cache with up to `context` more document rows above and below
// it, as far as the document has them: what a neighbourhood effect needs so
// that bands stitch into the whole-image result.
struct VL_ToneContextBand {
    std::vector<std::uint8_t> bytes;  // rowsAbove + the band's rows + rowsBelow rows
    std::int32_t rowsAbove = 0;
    std::int32_t rowsBelow = 0;
    std::size_t rowBytes = 0;
};
// The checks and the release of VL_copyToneBand, made on the band as asked.
VL_ToneContextBand VL_copyToneBandWithContext(const VL_ToneBandRequest& band, const VL_ToneTexts& texts,
                                              std::int32_t context);

// ---- template definitions ------------------------------------------------------

template <typename Settings, typename Diagnostics>
std::string VL_runToneHaloPreview(
    VL_TonePreview<Settings> preview, const VL_ToneTexts& texts, std::int64_t halo,
    std::vector<std::uint8_t> (*engine)(const std::uint8_t*, int, int, int, int, const Settings&, Diagnostics*,
                                        const velmora::runtime::CancellationToken&),
    std::string (*diagnosticsJson)(const Diagnostics&, const Settings&)) {
    VL_requireToneOpenCv(texts);
    const VL_ToneHaloBand band = VL_copyScaledToneHaloRegion(VL_sharedLiveSourceCache(), preview, texts, halo);
    preview.settings.samplingScale = band.samplingScale;
    Diagnostics diagnostics;
    const std::vector<std::uint8_t> rows = engine(band.padded.pixels.data(), band.padded.width, band.padded.height,
                                                  band.topInset, band.innerHeight, preview.settings, &diagnostics,
                                                  preview.token);
    const VL_ToneImage image = VL_finishToneHaloPreview(band, rows, preview.targetWidth, preview.targetHeight);
    return VL_tonePreviewAnswer(preview.token, image, preview.targetWidth, preview.targetHeight,
                                diagnosticsJson(diagnostics, preview.settings));
}
