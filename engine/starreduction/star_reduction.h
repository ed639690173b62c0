#pragma once
// Star Reduction: makes the stars of an image smaller and dimmer while the sky
// around them stays. The steps, each a function of its own:
//   PrepareStars         detection result -> prepared stars (bright-core knots
//                        consolidated, visual masks regularised)
//   MeasureStarProfiles  prepared stars measured on the 8-bit source (anchoring,
//                        background colour, isolation, halo, Moffat profile)
//   BuildReductionStars  prepared stars + settings -> per-star reduction records
//   ProcessFloat3        claim raster and row-parallel pixel pass
//
// Error rule: bad input throws std::invalid_argument with the user's sentence;
// a fired token throws runtime::OperationCancelled. Worker exceptions reach
// the caller after every worker has been joined.
//
// Coordinates: star positions and radii are in detection (document) pixels.
// Detection records are centred at integer coordinates; the pixel pass and
// the anchoring scan evaluate pixel (i, j) at (i + 0.5, j + 0.5).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "effects/setting_rows.h"
#include "imaging/pixel_vector.h"
#include "runtime/cancellation.h"
#include "stardetection/detection_result.h"

namespace velmora::starreduction {

// ---- settings -------------------------------------------------------------

// The member initialisers equal the table's request defaults below.
struct Settings {
    double reduction = 30.0;           // 0 switches the contraction off
    double smallReduction = 30.0;      // per size class, 0 … 100
    double mediumReduction = 30.0;
    double largeReduction = 30.0;
    double saturatedReduction = 30.0;
    double maskExpansion = 0.8;        // pixels added to each star's support, 0 … 6
    double maskSoftness = 55.0;
    double edgeProtection = 35.0;
    double haloProtection = 70.0;
    double backgroundProtection = 75.0;
    double confidenceThreshold = 80.0;  // percent of detector confidence a star needs
    double snrThreshold = 5.0;          // 1 … 20
    bool correctStarProfiles = true;
    std::int32_t debugView = 0;  // 0 result, 1 starMask, 2 sizeClasses, 3 effectDelta
};

// The numbers of the settings: request key, range and request default. The
// request readers, the clamp, the defaults and the tests all walk this table.
using SettingRow = effects::SettingRow<Settings>;
inline constexpr SettingRow kSettingRows[] = {
    {"reduction", &Settings::reduction, 0.0, 100.0, 30.0},
    {"smallReduction", &Settings::smallReduction, 0.0, 100.0, 30.0},
    {"mediumReduction", &Settings::mediumReduction, 0.0, 100.0, 30.0},
    {"largeReduction", &Settings::largeReduction, 0.0, 100.0, 30.0},
    {"saturatedReduction", &Settings::saturatedReduction, 0.0, 100.0, 30.0},
    {"maskExpansion", &Settings::maskExpansion, 0.0, 6.0, 0.8},
    {"maskSoftness", &Settings::maskSoftness, 0.0, 100.0, 55.0},
    {"edgeProtection", &Settings::edgeProtection, 0.0, 100.0, 35.0},
    {"haloProtection", &Settings::haloProtection, 0.0, 100.0, 70.0},
    {"backgroundProtection", &Settings::backgroundProtection, 0.0, 100.0, 75.0},
    {"confidenceThreshold", &Settings::confidenceThreshold, 0.0, 100.0, 80.0},
    {"snrThreshold", &Settings::snrThreshold, 1.0, 20.0, 5.0},
};

// Debug view names, as requests and diagnostics spell them; index = view.
inline constexpr const char* kDebugViewNames[] = {"result", "starMask", "sizeClasses", "effectDelta"};

// The view's name; "result" for any value outside 1..3.
const char* DebugViewName(std::int32_t view) noexcept;
// The view a name selects by exact comparison; 0 for any other text.
std::int32_t DebugViewFromName(const std::string& name) noexcept;

// Each number clamped to its row's range, upper bound first, so a NaN
// becomes the upper bound (unlike the tone effects, where it takes the
// default). The flag and the view are copied.
Settings NormalizeSettings(const Settings& settings) noexcept;

// min(v, 1) then max(…, 0); NaN gives 1.
double Clamp01(double value) noexcept;

// ---- prepared stars ---------------------------------------------------------

// One star as the engine sees it. Defaults are those of a star that the
// profile measurement has not visited.
struct PreparedStar {
    double x = 0.0;
    double y = 0.0;
    double maskMajor = 1.0;  // visual-mask semi-axes and orientation (degrees)
    double maskMinor = 1.0;
    double maskOrientation = 0.0;
    double sigmaX = 1.0;  // measured widths, larger first
    double sigmaY = 1.0;
    double orientation = 0.0;
    double relativeRadius = 1.0;  // size against the median star
    double shape = 0.6;
    double peak = 0.0;
    double flux = 0.0;
    double background = 0.0;
    double backgroundR = 0.0;
    double backgroundG = 0.0;
    double backgroundB = 0.0;
    double skyNoise = 0.0;  // spread of the sky beneath the star; 0 when not measured
    double snr = 0.0;
    double ellipticity = 0.0;
    double detectorConfidence = 0.0;
    // Written by MeasureStarProfiles.
    double coreRadius = 1.0;  // Moffat alpha
    double moffatBeta = 2.5;
    double plateauRadius = 0.0;
    double supportRadius = 3.0;
    double modelAmplitude = 0.0;
    double modelConfidence = 1.0;
    double modelResidual = 0.0;
    double monotonicity = 1.0;
    double colorRatioR = 1.0;
    double colorRatioG = 1.0;
    double colorRatioB = 1.0;
    bool modelValid = true;
    double isolation = 1.0;
    double halo = 0.0;
    std::uint32_t sizeClass = 0;  // 0 small, 1 medium, 2 large, 3 saturated
};

// The records to prepare: every detected star not absorbed by a bright-core
// consolidation (detection order), then the consolidated records. `stars`
// points into the detection and into `merged`; moving keeps both buffers, a
// copy would not, so the record is move-only.
struct StarComponents {
    std::vector<const stardetection::StarRecord*> stars;
    std::vector<stardetection::StarRecord> merged;

    StarComponents() = default;
    StarComponents(const StarComponents&) = delete;
    StarComponents& operator=(const StarComponents&) = delete;
    StarComponents(StarComponents&&) noexcept = default;
    StarComponents& operator=(StarComponents&&) noexcept = default;
};

// Local bright-core consolidation: a knot of at least three small fragments of
// one detector cluster around a bright core becomes one round record of
// bounded radius; chains and groups of separate large stars stay. The
// fraction is the confidence a star needs, already in [0, 1].
StarComponents CollectStarComponents(const stardetection::DetectionResult& detection, double confidenceFraction);

// Builds one prepared star from a record and appends it. With profile
// correction the mask takes the footprint radii, and masks of large and
// saturated stars are limited to an axis ratio of 1.45 and 1.28.
void AppendPreparedStar(bool correctStarProfiles, std::vector<PreparedStar>& out,
                        const stardetection::StarRecord& star);

// Consolidates, prepares every record and sets each star's relative radius.
// No star is dropped here. Throws OperationCancelled.
std::vector<PreparedStar> PrepareStars(const stardetection::DetectionResult& detection, double confidenceFraction,
                                       bool correctStarProfiles, const runtime::CancellationToken& token);

// ---- profile measurement ----------------------------------------------------

// Bilinear sample of an 8-bit RGB image at (x, y), integer coordinates being
// pixel centres, coordinates clamped to the image; channels in [0, 1].
struct Rgb {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
};
Rgb SampleRgb8Bilinear(const std::uint8_t* rgb, std::int32_t width, std::int32_t height, double x, double y) noexcept;

// The pixel cell every bilinear sample of a width x height image reads at
// (x, y): the point clamped to the pixel centres, its top-left pixel, the
// right and lower neighbours (the same pixel on the last column or row) and
// the fractions towards them. Each sampler mixes the four pixels its own way.
struct BilinearCell {
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    double fx = 0.0;
    double fy = 0.0;
};
inline BilinearCell BilinearCellAt(std::int32_t width, std::int32_t height, double x, double y) noexcept {
    x = std::max(std::min(x, static_cast<double>(width - 1)), 0.0);
    y = std::max(std::min(y, static_cast<double>(height - 1)), 0.0);
    BilinearCell cell;
    cell.x0 = static_cast<std::int32_t>(std::floor(x));
    cell.y0 = static_cast<std::int32_t>(std::floor(y));
    cell.x1 = std::min(cell.x0 + 1, width - 1);
    cell.y1 = std::min(cell.y0 + 1, height - 1);
    cell.fx = x - cell.x0;
    cell.fy = y - cell.y0;
    return cell;
}

// Measures every star in place on the image the detection ran on. A null or
// smaller than 2 x 2 image leaves the stars unchanged. Throws
// OperationCancelled (the stars are then partly measured) and
// std::runtime_error for more than 2^31 - 1 stars.
void MeasureStarProfiles(std::vector<PreparedStar>& stars, const std::uint8_t* rgb, std::int32_t width,
                         std::int32_t height, double noise, const runtime::CancellationToken& token);

// ---- reduction records -------------------------------------------------------

// What the pixel pass (and later the GPU renderer) needs of one reduced star.
struct ReductionStarParameters {
    double x = 0.0;
    double y = 0.0;
    double coreRadius = 1.0;
    double moffatBeta = 2.5;
    double plateauRadius = 0.0;
    double supportRadius = 1.0;    // centre of the mask's fade-out
    double supportSoftness = 0.35;  // half-width of that fade
    double modelAmplitude = 0.0;
    double maskConfidence = 0.0;
    double reductionWeight = 0.0;
    double contractionScale = 1.0;
    double coreReduction = 0.0;
    double haloFactor = 1.0;
    double background = 0.0;
    double backgroundR = 0.0;
    double backgroundG = 0.0;
    double backgroundB = 0.0;
    double noise = 0.0;
    double floorNoise = 0.0;  // the noise the background protection counts in
    double halo = 0.0;
    std::uint32_t sizeClass = 0;
};

// Contraction of a star's radii for a size class at a strength in [0, 1];
// 1 at strength 0, falling to 0.3 (small, medium), 0.58 (large), 0.69 (saturated).
double ContractionScale(std::uint32_t sizeClass, double strength) noexcept;

// Why a prepared star gets no reduction record, as the diagnostics name it.
inline constexpr char kSkipConfidence[] = "below the confidence threshold";
inline constexpr char kSkipIsolation[] = "not isolated from its surroundings";
inline constexpr char kSkipModel[] = "its profile does not fit a star";
inline constexpr char kSkipWeight[] = "too little evidence of a star";

// The gate that keeps a star, or null when it is reduced (then its reduction
// weight is written to `weight` when given). `noise` is the detection's.
const char* ReductionSkipReason(const PreparedStar& star, const Settings& settings, double noise,
                                double* weight = nullptr) noexcept;

// The confidence, SNR and edge gates and the per-star parameters; accepted
// stars in prepared order. Throws OperationCancelled.
std::vector<ReductionStarParameters> BuildReductionStars(const stardetection::DetectionResult& detection,
                                                         const Settings& settings,
                                                         const std::vector<PreparedStar>& stars,
                                                         const runtime::CancellationToken& token);

// ---- pixel pass ---------------------------------------------------------------

// A saturated star in the region that no record reduces, and why.
struct KeptStar {
    double x = 0.0;
    double y = 0.0;
    const char* reason = "";
};

struct Diagnostics {
    std::uint64_t inputPixelCount = 0;
    std::uint64_t affectedPixelCount = 0;
    std::uint64_t selectedStarCount = 0;  // records whose reach overlaps the region
    std::uint64_t workerCount = 1;
    double meanMaskWeight = 0.0;
    double meanAbsoluteDelta = 0.0;
    double maximumAbsoluteDelta = 0.0;
    double catalogPreparationMs = 0.0;
    double maskRasterMs = 0.0;
    double neighborhoodMs = 0.0;
    double blendMs = 0.0;
    double elapsedMs = 0.0;
    std::vector<KeptStar> keptSaturatedStars;
};

// The saturated prepared stars inside the document region that no record
// reduces, with their gate's reason. Pieces of a reduced saturated star (within
// its core) are not named.
std::vector<KeptStar> KeptSaturatedStars(const std::vector<PreparedStar>& stars,
                                         const std::vector<ReductionStarParameters>& records, const Settings& settings,
                                         double noise, std::int32_t regionLeft, std::int32_t regionTop,
                                         std::int32_t regionRight, std::int32_t regionBottom);

using ProgressCallback = std::function<void(double)>;

// One star's claim on a pixel, and the two strongest claims a pixel keeps.
struct StarClaim {
    double candidate = 0.0;  // claim strength
    double ownership = 0.0;  // modelled star signal the claim owns
    double ratio = 1.0;      // contracted over original profile
};
struct ClaimPair {
    StarClaim primary;
    StarClaim secondary;
};
// Offers a claim: it displaces the weaker slot only when strictly stronger, so
// of two equal claims the first offered wins.
void OfferClaim(ClaimPair& pair, const StarClaim& claim) noexcept;
// The luminance the two claims want removed.
double ModeledDelta(const ClaimPair& pair) noexcept;

// The claim of one record at document distance d from its centre, by its
// model alone (the pixel pass may lower the ratio by the star's own light);
// candidate 0 outside the star's mask. `settings` must be normalised.
StarClaim ClaimAtDistance(const ReductionStarParameters& star, double d, const Settings& settings) noexcept;

// Bilinear sample of interleaved RGB floats, integer coordinates being pixel
// centres, coordinates clamped to the image.
Rgb SampleFloat3Bilinear(const float* source, std::int32_t width, std::int32_t height, double x, double y) noexcept;

// Source rows beyond a band that the pixel pass of `records` reads at scale 1:
// the dark-ring guard's farther sample and the contraction's sample of the
// star's own light, each with its bilinear cell, and the texture residual's
// neighbours. A band given that many rows of context on each side
// (clipped to the document) comes out as the same rows of a whole-image run.
std::int32_t ContextRows(const std::vector<ReductionStarParameters>& records) noexcept;

// Reduces the stars of an RGB float image that shows the document rectangle
// [regionLeft, regionRight) x [regionTop, regionBottom), scaled independently
// in x and y. Without `prepared`, the stars are prepared here (unmeasured).
// Never brightens a channel; unclaimed pixels of the result view are copied.
std::vector<float> ProcessFloat3(const float* source, std::int32_t width, std::int32_t height,
                                 std::int32_t regionLeft, std::int32_t regionTop, std::int32_t regionRight,
                                 std::int32_t regionBottom, const stardetection::DetectionResult& detection,
                                 const Settings& settings, Diagnostics* diagnostics, const ProgressCallback& progress,
                                 const std::vector<PreparedStar>* prepared, const runtime::CancellationToken& token);

// ProcessFloat3 on bytes (v / 255 in, nearest integer of clamp01(v) x 255 out).
std::vector<std::uint8_t> ProcessRgb8(const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                                      std::int32_t regionLeft, std::int32_t regionTop, std::int32_t regionRight,
                                      std::int32_t regionBottom, const stardetection::DetectionResult& detection,
                                      const Settings& settings, Diagnostics* diagnostics,
                                      const std::vector<PreparedStar>* prepared,
                                      const runtime::CancellationToken& token);

// The bytes of an 8-bit RGB image as the 8-bit entry reads them: each
// static_cast<float>(v / 255.0). On all threads.
imaging::PixelVector UnitFloats(const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                                const runtime::CancellationToken& token);

// An image already in UnitFloats form, and the document rectangle it shows.
struct UnitImage {
    const float* values = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
};
struct DocumentRegion {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

// ProcessRgb8 without its conversion: the same bytes for the UnitFloats of
// the same image, so a caller may keep the conversion between passes.
std::vector<std::uint8_t> ProcessUnitRgb8(const UnitImage& image, const DocumentRegion& region,
                                          const stardetection::DetectionResult& detection, const Settings& settings,
                                          Diagnostics* diagnostics, const std::vector<PreparedStar>* prepared,
                                          const runtime::CancellationToken& token);

// One compact JSON line: the statistics, then reduction, snrThreshold,
// correctStarProfiles and the debug view's name; then, only when there are
// any, "keptSaturatedStars": [{"x", "y", "reason"}, ...].
std::string DiagnosticsJson(const Diagnostics& diagnostics, const Settings& settings);

// ---- self-test ------------------------------------------------------------------

// Deterministic checks of consolidation, preparation, masks, anchoring and the
// pixel pass. Never throws: true with the success text, or false with the
// first failing check's text (or the exception's).
bool SelfTest(std::string& message);

}  // namespace velmora::starreduction
