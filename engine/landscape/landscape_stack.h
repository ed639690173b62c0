#pragma once
// The landscape composite: sky registered on its stars and stacked, blended over a still foreground by a mask.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imaging/image_buffer.h"
#include "registration/warp_field.h"

namespace velmora::landscape {

// Errors: runLandscapeStack reports bad input, failed stages and cancellation
// in LandscapeResult::error and throws nothing of its own; only the caller's
// callbacks and resource exhaustion raise exceptions through it.

struct LandscapeSettings {
    std::uint32_t sigmaClipping = 0;  // clipped mean when non-zero, plain mean otherwise
    float sigmaLow = 3.0f;            // floored at 0.1 when used
    float sigmaHigh = 3.0f;
    std::int32_t searchRadiusPx = 0;  // fallback pattern solve; used when above 0
    std::uint64_t detectionStarBudget = 3000;
    std::uint64_t registrationStarBudget = 3000;  // clamped to [500, 20000] for the wide-field solver
    std::uint64_t catalogMaximumDimension = 6144;
    std::uint64_t workerLimit = 0;  // 0: the hardware thread count
    std::int32_t maskExpandPx = 0;   // how far the sky stack reaches under the skyline; below 0 counts as 0
    std::int32_t maskFeatherPx = 0;  // width of the blend's ramp inside the sky; below 0 counts as 0
};

// One sky frame's registration onto the reference.
struct LandscapeFrame {
    float tx = 0.0f;  // x' = a x + b y + tx, y' = c x + d y + ty
    float ty = 0.0f;
    double a = 1.0;
    double b = 0.0;
    double c = 0.0;
    double d = 1.0;
    double rotationDeg = 0.0;
    double scale = 1.0;
    double residual = 0.0;  // pixels, of the solve that was kept
    std::uint64_t matches = 0;
    std::uint64_t catalogStars = 0;  // stars that survived the sky mask
    std::string mode;
    registration::WarpField warp;  // frame -> reference
    bool projective = false;       // the wide-field solve succeeded
    bool accepted = false;         // takes part in the sky stack
};

struct LandscapeResult {
    imaging::ImageBuffer sky;         // reference geometry; zero where no frame contributed
    imaging::ImageBuffer foreground;  // unregistered mean of the foreground frames
    imaging::ImageBuffer blend;
    std::vector<LandscapeFrame> frames;
    std::vector<std::uint16_t> skyCoverage;  // contributing frames per reference pixel, saturated
    std::string report;
    std::string error;
};

// percent (absolute), stage title, detail. Called on the calling thread only.
using LandscapeProgress = std::function<void(int percent, const std::string& stage, const std::string& detail)>;
// Answers true to stop the run. Called from every worker thread at once, so it
// must be safe to call concurrently.
using LandscapeCancel = std::function<bool()>;

// Registers the sky of every frame onto the reference by its stars (inside the
// mask), integrates the registered sky and the unregistered foreground, and
// blends them through the sky mask (one byte per reference pixel, 128 or more
// is sky). Wherever the mask says foreground the blend is the foreground
// stack, whatever the settings, so that thin foreground survives; the
// transition lies inside the sky (skyBlendWeights). The sky is integrated over
// the sky dilated by maskExpandPx, so the sky stack also overlaps the
// foreground by that much; where no frame reaches a sky pixel, the blend takes
// the foreground. An empty foreground list uses the sky frames.
void runLandscapeStack(LandscapeResult& result, const std::vector<imaging::ImageBuffer>& skyFrames,
                       const std::vector<imaging::ImageBuffer>& foregroundFrames,
                       const std::vector<std::uint8_t>& skyMask, std::uint64_t referenceIndex,
                       const LandscapeSettings& settings, const LandscapeProgress& progress,
                       const LandscapeCancel& cancel);

// A valid image record with the reference's width, height and channel count.
bool matchesReferenceGeometry(const imaging::ImageBuffer& frame, const imaging::ImageBuffer& reference) noexcept;

// Mean of the values (0 for none). With clipping and at least 3 values, the
// mean of those inside the robust bounds (factors floored at 0.1); the plain
// mean stands when the statistics are invalid or nothing lies inside.
// `scratch` is overwritten.
float clippedMean(const std::vector<float>& values, std::vector<float>& scratch, bool clipping, float sigmaLow,
                  float sigmaHigh);

// Separable maximum (dilate) and box mean (feather) of a width x height mask
// over the window [i - radius, i + radius] cut to the image, rows then
// columns. A radius of 0 or less copies the mask.
void dilateMask(std::vector<float>& out, const std::vector<float>& in, std::uint64_t width, std::uint64_t height,
                std::int64_t radius, std::uint64_t workers);
void featherMask(std::vector<float>& out, const std::vector<float>& in, std::uint64_t width, std::uint64_t height,
                 std::int64_t radius, std::uint64_t workers);

// The sky's share of the blend per pixel of a width x height mask: 0 where
// the byte is below 128, else a smoothstep of the Euclidean distance to the
// nearest such pixel over featherPx + 1, so a sky pixel farther than that
// from the foreground is pure sky. A feather of 0 or less gives 0 and 1.
void skyBlendWeights(std::vector<float>& out, const std::vector<std::uint8_t>& skyMask, std::uint64_t width,
                     std::uint64_t height, std::int64_t featherPx, std::uint64_t workers);

}  // namespace velmora::landscape
