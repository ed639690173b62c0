#pragma once
// Star Glow: a soft glow around the stars of an image. The steps:
//   AnalyzeRgb8          detection, Star Reduction preparation and profile
//                        measurement, admission per candidate, colour, ranks
//   BuildGlowPrimitives  which catalog stars glow and how (ranked passes)
//   RenderGlowLayer      the glows added to a copy of the image
// The catalog is built once per source and reused by every render.
//
// Error rule: invalid sizes or missing buffers give empty results, never an
// exception; exceptions of the detector and the measurement pass through.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/cancellation.h"
#include "stardetection/detection_result.h"

namespace velmora::starglow {

enum class GlowMode : std::uint32_t { automatic = 0, manual = 1 };

struct Settings {
    double amount = 30.0;                // 0 … 100; also drives how many stars glow
    double focus = 50.0;                 // 0 … 100, 50 neutral
    std::uint32_t mode = 0;              // GlowMode, not clamped
    double detectionSensitivity = 85.0;  // 0 … 100
    double glowStrength = 0.6;           // 0 … 3
    double glowSize = 9.0;               // 0.5 … 160 pixels
    double largeStarEmphasis = 40.0;     // 0 … 100
    double colorSaturation = 100.0;      // 0 … 400 percent, 100 the measured colour
    double softness = 30.0;              // 0 … 100
    double outputOpacity = 100.0;        // 0 … 100
};

// Each number clamped, upper bound first, so a NaN becomes the upper bound.
Settings NormalizeSettings(const Settings& settings) noexcept;

enum class RejectionReason : std::uint32_t {
    accepted = 0,
    masked = 1,
    low_isolation = 2,
    invalid_profile = 3,
    low_stellar_evidence = 4,
};

struct DetectedStar {
    double x = 0.0;
    double y = 0.0;
    double sigmaX = 1.0;
    double sigmaY = 1.0;
    double confidence = 0.0;
    std::uint32_t sizeClass = 0;
};

// The measured fields of one prepared star.
struct CharacterizedStar {
    double x = 0.0;
    double y = 0.0;
    double sigmaX = 1.0;
    double sigmaY = 1.0;
    double orientation = 0.0;
    double relativeRadius = 1.0;
    double peak = 0.0;
    double flux = 0.0;
    double background = 0.0;
    double backgroundR = 0.0;
    double backgroundG = 0.0;
    double backgroundB = 0.0;
    double snr = 0.0;
    double ellipticity = 0.0;
    double detectorConfidence = 0.0;
    double coreRadius = 1.0;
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
    double isolation = 1.0;
    double halo = 0.0;
    std::uint8_t modelValid = 1;
    std::uint32_t sizeClass = 0;
};

struct CharacterizationResult {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t detectedCount = 0;
    double noise = 0.0;
    std::vector<CharacterizedStar> stars;
};

struct CandidateRecord {
    double x = 0.0;
    double y = 0.0;
    double radius = 0.0;
    double relativeRadius = 0.0;
    double peak = 0.0;
    double flux = 0.0;
    double snr = 0.0;
    double detectorConfidence = 0.0;
    double isolation = 0.0;
    double modelConfidence = 0.0;
    double monotonicity = 0.0;
    double halo = 0.0;
    std::uint8_t modelValid = 0;
    std::uint8_t fallback = 0;
    std::uint32_t reason = 0;  // RejectionReason
    std::uint32_t sizeClass = 0;
};

struct CatalogStar {
    double x = 0.0;
    double y = 0.0;
    double peak = 0.0;
    double flux = 0.0;
    double radius = 0.0;
    double relativeRadius = 0.0;
    double coreRadius = 0.0;
    double moffatBeta = 0.0;
    double plateauRadius = 0.0;
    double supportRadius = 0.0;
    double modelAmplitude = 0.0;
    double modelConfidence = 0.0;
    double background = 0.0;
    double snr = 0.0;
    double detectorConfidence = 0.0;
    double isolation = 0.0;
    double evidence = 0.0;
    double halo = 0.0;
    double brightnessRank = 0.0;
    double sizeRank = 0.0;
    std::uint8_t fallback = 0;
    std::int32_t sizeClass = 0;
    float colorGainR = 1.0F;
    float colorGainG = 1.0F;
    float colorGainB = 1.0F;
    double colorWeight = 0.0;
};

struct StarCatalog {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t detectedStars = 0;
    std::uint64_t characterizedStars = 0;
    std::uint64_t rejectedCandidates = 0;  // masked ones included
    std::uint64_t rescuedStars = 0;        // admitted through the bright-star test
    std::vector<DetectedStar> detections;
    std::vector<CandidateRecord> candidates;
    std::vector<CatalogStar> stars;  // admitted, in catalog order
    double toneCurveA = 0.0;         // the ToneCurve the colours were measured through
    double toneCurvePole = 0.0;
};

struct AdmissionDecision {
    bool admitted = false;
    bool fallback = false;
    double evidence = 0.0;
    double modelConfidence = 0.0;
    std::uint32_t reason = 0;
};

struct StarColour {
    float red = 1.0F;
    float green = 1.0F;
    float blue = 1.0F;
    double weight = 0.0;
};

// Levels of a stretched image brought back in proportion to light, up to a
// scale: g(y) = G(y) / G(1), G(y) the integral over [0, y] of
// exp(a t) / (1 - pole t)^2. Sky and starlight add in light, not in stretched
// levels, so a star's colour is its excess over the sky only after g.
// a = pole = 0 is the identity, for an image that is still linear; pole alone
// undoes a midtones transfer exactly, a alone about an arcsinh stretch.
struct ToneCurve {
    double a = 0.0;     // >= 0
    double pole = 0.0;  // in [0, 1)
    std::vector<double> table;  // g at y = k / 255, k = 0 … 255; empty: the identity
};
ToneCurve MakeToneCurve(double a, double pole);
// y clamped to [0, 1], the table interpolated linearly.
double ApplyToneCurve(const ToneCurve& curve, double y) noexcept;

// ---- analysis -----------------------------------------------------------------

// skyMask: null, or one byte per pixel, 0 outside the sky.
StarCatalog AnalyzeRgb8(const std::uint8_t* rgb, std::int32_t width, std::int32_t height, const Settings& settings,
                        const std::uint8_t* skyMask);
// Samples to bytes (lround(clamp(v, 0, 1) x 255), NaN as 255), then AnalyzeRgb8.
StarCatalog AnalyzeFloat3(const float* rgb, std::int32_t width, std::int32_t height, const Settings& settings,
                          const std::uint8_t* skyMask);

CharacterizationResult CharacterizeCandidates(const stardetection::DetectionResult& detection,
                                              const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                                              double confidenceThreshold, const runtime::CancellationToken& token);

AdmissionDecision AdmitCandidate(const CharacterizedStar& star, double noise, double flooredNoise);

// The star's colour from its unclipped samples, each taken against the sky
// around it after `curve`; a clipped sample counts as white.
StarColour SampleStarColour(const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                            const CharacterizedStar& star, double noise, const ToneCurve& curve = {});

// The curve of the family above under which the brightest given stars keep
// one colour from core to wing, as starlight does; the identity when too few
// stars stand clear of the noise. One curve per image: the stretch is one.
ToneCurve FitToneCurve(const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                       const std::vector<const CharacterizedStar*>& stars, double noise);

// Mid-rank percentile of `value` in an ascending list; 1 for fewer than two values.
double MidRankPercentile(const std::vector<double>& ascending, double value);

// ---- planner --------------------------------------------------------------------

struct StarGlowPrimitive {
    std::uint64_t catalogIndex = 0;
    double selectionScore = 0.0;
    double focusResponse = 0.0;
    double x = 0.0;  // star centre minus the render origin
    double y = 0.0;
    std::int32_t x0 = 0;  // half-open pixel box inside the render area
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    double supportRadiusSquared = 0.0;
    double sigmaSquared = 0.0;
    double haloScale = 1.0;
    double amplitude = 0.0;
    double red = 1.0;
    double green = 1.0;
    double blue = 1.0;
};

struct ScoredStar {
    const CatalogStar* star = nullptr;
    std::uint64_t index = 0;
    double score = 0.0;
    double weight = 0.0;
};

struct SelectionBudget {
    std::uint64_t primary = 0;
    std::uint64_t total = 0;
};

SelectionBudget ComputeSelectionBudget(std::uint64_t starCount, const Settings& settings);
// sizeBias in [-1, 1]: positive favours large stars, negative small bright ones.
ScoredStar ScoreStar(const CatalogStar& star, std::uint64_t index, double sizeBias);
double FocusResponse(const CatalogStar& star, double focusBias);

// The glows of the area [originX, originX + width) x [originY, originY + height)
// of the catalog's frame, in selection order.
std::vector<StarGlowPrimitive> BuildGlowPrimitives(const StarCatalog& catalog, std::int32_t width,
                                                   std::int32_t height, const Settings& settings,
                                                   std::int32_t originX, std::int32_t originY);

// ---- renderer ---------------------------------------------------------------------

struct GlowRenderResult {
    std::vector<float> image;      // input and glow composed by ComposeGlow
    std::vector<float> glowLayer;  // the summed glow alone
    std::uint64_t detectedStars = 0;
    std::uint64_t characterizedStars = 0;
    std::uint64_t rejectedCandidates = 0;
    std::uint64_t rescuedStars = 0;
    std::uint64_t renderedStars = 0;
    double elapsedMs = 0.0;
};

// The glows added to the rows [rowBegin, rowEnd) of `image` (RGB floats of
// `width` columns, composed by ComposeGlow) and of `glowLayer` unless it is
// null; `rendered`, unless null, gets 1 for each glow that reached a pixel. A
// pixel sums its glows in their order whatever the rows asked, so disjoint row
// ranges may run on separate threads and give the same bits.
// One pixel's summed glow added to it, eased toward the ceiling with the hue
// kept; the result in [0, 1]. The GPU preview shader does the same.
void ComposeGlow(float* pixel, const float* glow) noexcept;

void AddGlowRows(float* image, float* glowLayer, std::int32_t width, const std::vector<StarGlowPrimitive>& glows,
                 const std::uint8_t* skyMask, std::int32_t rowBegin, std::int32_t rowEnd, std::uint8_t* rendered);

enum class OverlayView : std::uint32_t { detection = 0, catalog = 1, selection = 2 };

GlowRenderResult RenderGlowLayer(const float* rgb, std::int32_t width, std::int32_t height,
                                 const StarCatalog& catalog, const Settings& settings, const std::uint8_t* skyMask,
                                 std::int32_t originX, std::int32_t originY);

// Analyse, plan and render a whole image.
GlowRenderResult ProcessFloat3(const float* rgb, std::int32_t width, std::int32_t height, const Settings& settings,
                               const std::uint8_t* skyMask);

std::vector<float> RenderDebugOverlay(const float* rgb, std::int32_t width, std::int32_t height,
                                      const StarCatalog& catalog, const Settings& settings, std::uint32_t view,
                                      std::int32_t originX, std::int32_t originY);

void DrawRing(std::vector<float>& image, std::int32_t width, std::int32_t height, double cx, double cy, double radius,
              const float colour[3], std::int32_t thickness);

// ---- diagnostics ---------------------------------------------------------------------

// Settings, stage and rejection counts, and three tables of at most 40 rows.
std::string DiagnosticsText(const StarCatalog& catalog, const Settings& settings);

}  // namespace velmora::starglow
