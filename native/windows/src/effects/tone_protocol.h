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
#include <string>
#include <vector>

#include "caches/live_caches.h"
#include "runtime/cancellation.h"

enum class VL_ToneEffect { kArcsinh, kDynamicContrast, kMilkyWay, kOrton };

// ---- message tables -----------------------------------------------------------

struct VL_TonePreviewMessages {
    std::string payload;
    std::string tooLarge;
    std::string openCv;  // the loader's error text follows it directly
    std::string noSource;
    std::string sourceChanged;
};

// Chunk applies exist for Arcsinh, Milky Way and Orton; outputRows is empty
// for an effect without banded output.
struct VL_ToneApplyMessages {
    std::string payload;
    std::string outputRows;
    std::string componentSize;
    std::string tooLarge;
    std::string byteCount;  // followed by expected, " bytes, received ", count, "."
};

// Bands from the shared cache (Dynamic Contrast apply, Orton band load); an
// empty text marks a check the effect does not make on its own.
struct VL_ToneBandMessages {
    std::string payload;
    std::string componentSize;
    std::string noSource;
    std::string generation;
    std::string bandMatch;
    std::string buffer;
};

// `cacheName` is the Arcsinh request's "sourceCache" text; the other effects ignore it.
VL_TonePreviewMessages VL_tonePreviewMessages(VL_ToneEffect effect, const std::string& cacheName = std::string());
// Throws std::logic_error for Dynamic Contrast, which has no chunk apply.
VL_ToneApplyMessages VL_toneApplyMessages(VL_ToneEffect effect);
// Throws std::logic_error for Arcsinh and Milky Way, which read no bands.
VL_ToneBandMessages VL_toneBandMessages(VL_ToneEffect effect);

// ---- request keys -------------------------------------------------------------

// The key's number; a missing, unreadable or non-finite value takes `fallback`.
double VL_toneNumber(const std::string& request, const char* key, double fallback);
// Rounded half away from zero, saturated to the 32-bit range.
std::int32_t VL_toneRoundedInt(const std::string& request, const char* key, std::int32_t fallback);
// A generation: negative counts as 0, the fraction is dropped.
std::uint64_t VL_toneGeneration(const std::string& request, const char* key);

// Refuses an empty request or one that does not open with '{'.
void VL_checkTonePayload(const std::string& request, const std::string& message);

// ---- previews -----------------------------------------------------------------

inline constexpr std::uint64_t VL_kTonePreviewMaxPixels = 100000000;
inline constexpr std::uint64_t VL_kToneChunkMaxPixels = 50000000;

struct VL_TonePreviewRequest {
    velmora::runtime::CancellationToken token;
    std::uint64_t generation = 0;
    std::int32_t regionLeft = 0;
    std::int32_t regionTop = 0;
    std::int32_t regionRight = 0;
    std::int32_t regionBottom = 0;
    std::int32_t targetWidth = 1;
    std::int32_t targetHeight = 1;
};

// The first steps of every preview: payload check, the token (which raises
// the preview generation; cancelled at once when already superseded), the
// common keys and the target-size limit.
VL_TonePreviewRequest VL_beginTonePreview(const std::string& request, const VL_TonePreviewMessages& messages);

// OpenCV must be loaded before any scaling.
void VL_requireToneOpenCv(const VL_TonePreviewMessages& messages);

// Columns x0 … x1 − 1 and rows y0 … y1 − 1 of the source; never empty. An
// empty or inverted request region means the whole image; a region outside
// the image shrinks to the nearest edge column or row.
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
VL_ToneImage VL_copyTonePlainRegion(VL_SharedLiveSourceCache& cache, const VL_TonePreviewRequest& request,
                                    const VL_TonePreviewMessages& messages);
VL_ToneImage VL_copyTonePlainRegion(VL_ArcsinhSourceCache& cache, const VL_TonePreviewRequest& request,
                                    const VL_TonePreviewMessages& messages);

// To the target size: unchanged when equal, area interpolation when either
// side shrinks, bilinear otherwise.
VL_ToneImage VL_scaleToneImage(VL_ToneImage image, std::int32_t targetWidth, std::int32_t targetHeight);

// A halo-padded crop: the region with up to `halo` source pixels of context
// on each side, and where the region lies inside it. After
// VL_scaleToneHaloBand the padded image, insets and inner sizes are those of
// the preview's scale and samplingScale is min(sx, sy) (1 when unscaled).
struct VL_ToneHaloBand {
    VL_ToneImage padded;
    std::int32_t leftInset = 0;
    std::int32_t topInset = 0;
    std::int32_t innerWidth = 0;
    std::int32_t innerHeight = 0;
    double samplingScale = 1.0;
};
VL_ToneHaloBand VL_copyToneHaloRegion(VL_SharedLiveSourceCache& cache, const VL_TonePreviewRequest& request,
                                      const VL_TonePreviewMessages& messages, std::int64_t halo);
// Shrinks the padded copy with area interpolation when the preview scale
// max(targetHeight / innerHeight, targetWidth / innerWidth) is below 0.95.
void VL_scaleToneHaloBand(VL_ToneHaloBand& band, std::int32_t targetWidth, std::int32_t targetHeight);
// The inner columns of the engine's innerHeight rows of the padded width,
// scaled to the target size. Throws std::logic_error when `rows` has another size.
VL_ToneImage VL_finishToneHaloPreview(const VL_ToneHaloBand& band, const std::vector<std::uint8_t>& rows,
                                      std::int32_t targetWidth, std::int32_t targetHeight);

// The last steps: the token is checked once more, then
// "width|height|base64 pixels|base64 diagnostics".
std::string VL_tonePreviewAnswer(const velmora::runtime::CancellationToken& token, const VL_ToneImage& image,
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
VL_ToneChunkRequest VL_readToneChunkRequest(const std::string& request, const VL_ToneApplyMessages& messages,
                                            bool banded, const std::uint8_t* bytes, std::size_t length);

// 8-bit v / 255 and 16-bit v / 65535 in single precision; 32-bit as stored.
std::unique_ptr<float[]> VL_toneComponentsToFloat(const std::uint8_t* bytes, std::uint64_t components,
                                                  std::int32_t componentSize);
// 8- and 16-bit lround(clamp(v, 0, 1) × max) with NaN as 0; 32-bit as computed.
std::vector<std::uint8_t> VL_toneFloatToComponents(const float* values, std::uint64_t components,
                                                   std::int32_t componentSize);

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
};

// With the shared cache's lock held by the caller: the band must match the
// document and lie inside its buffer; it is copied, and for 16- and 32-bit
// bands the full-precision samples are released when the request's
// "releaseSourceCache" is true.
std::vector<std::uint8_t> VL_copyToneBandLocked(VL_SharedLiveSourceCache& cache, const VL_ToneBandRequest& band,
                                                const std::string& request, const VL_ToneBandMessages& messages);
// Takes the lock, refuses a generation that is 0 or not the cache's revision,
// then copies as above.
std::vector<std::uint8_t> VL_copyToneBand(const VL_ToneBandRequest& band, const std::string& request,
                                          const VL_ToneBandMessages& messages);
