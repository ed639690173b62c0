/*
 * Draws a preview of an image with its stars shrunk, in one tiled Direct3D 12 compute pass. The
 * CPU turns each star into preview coordinates plus a box of pixels around it, and the boxes are
 * sorted into tiles so that a shader thread walks just its own tile's list. For each pixel the
 * shader keeps the two strongest candidate stars, works out how much light their contraction
 * removes, and limits that by a background floor. Records, boxes and constants are matched with
 * the shader by position, so any reordering must happen on both sides. Once the image is back, the
 * CPU compares it with the source to fill the diagnostics.
 */
#include "gpu/star_reduction_renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "gpu/gpu_tiled_pass.h"
#include "gpu/star_reduction_gpu_stars.h"
#include "runtime/counting.h"
#include "text/failure.h"

namespace {

// The constants and the star record, ahead of the bindings both passes share.
const char* const kShaderHead = R"hlsl(
cbuffer Constants : register(b0) {
    uint width;
    uint height;
    uint tileSize;
    uint tileCountX;
    uint starCount;
    uint debugMode;
    uint scaleXBits;  // preview pixels per document pixel, as float bits
    uint scaleYBits;
};

struct ReductionStar {
    float4 geometry;
    float4 profile;
    float4 evidence;
    float4 protection;
    float4 reduction;
    float4 backgroundColor;
};

)hlsl";

// The shading, after the shared bindings.
const char* const kShaderBody = R"hlsl(
float luminance(float3 c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

float3 pixelAt(int x, int y) { return unpackRgb(sourcePixels[uint(y) * width + uint(x)]); }

float3 sampleSource(float2 p) {
    float2 maxPos = float2(float(width) - 1.0, float(height) - 1.0);
    p = clamp(p, float2(0.0, 0.0), maxPos);
    float2 a = floor(p);
    float2 b = min(a + 1.0, maxPos);
    float2 f = p - a;
    float3 top = lerp(pixelAt(int(a.x), int(a.y)), pixelAt(int(b.x), int(a.y)), f.x);
    float3 bottom = lerp(pixelAt(int(a.x), int(b.y)), pixelAt(int(b.x), int(b.y)), f.x);
    return lerp(top, bottom, f.y);
}

float smoothValue(float a, float b, float v) {
    float q = saturate((v - a) / max(1e-6, b - a));
    return q * q * (3.0 - 2.0 * q);
}

float moffat(float radial, float beta, float plateau) {
    float q = max(0.0, radial - max(0.0, plateau));
    return pow(1.0 + q * q, -clamp(beta, 1.25, 8.0));
}

float3 classColor(int c) {
    if (c == 3) return float3(1.0, 0.22, 0.12);
    if (c == 2) return float3(1.0, 0.65, 0.1);
    if (c == 1) return float3(0.18, 0.75, 1.0);
    return float3(0.3, 1.0, 0.42);
}

float contractedRatio(ReductionStar star, float radial) {
    float source = moffat(radial, star.profile.z, star.profile.w);
    float scale = max(0.25, star.reduction.y);  // the smallest contraction scale of any class
    float target = (1.0 - star.reduction.z) * moffat(radial / scale, star.profile.z, star.profile.w);
    float ratio = source > 1e-8 ? saturate(target / source) : 1.0;
    return star.backgroundColor.w >= 0.5 ? ratio : sqrt(ratio);
}

// The contraction as the star stands in the picture, as the CPU pass takes
// it: the smaller of the model's ratio and the star's own light 1/scale
// further out over its light here, counting as far as the support holds at
// the farther point, when the star stands 2 noise above its background.
float ownLightRatio(ReductionStar star, float radial, float2 pixelCentre, float here, float modelRatio) {
    float scale = max(0.05, star.reduction.y);
    float reach = 1.0 - smoothValue(max(0.0, star.profile.x - star.profile.y), star.profile.x + star.profile.y,
                                    radial / scale);
    float excessHere = here - star.protection.x;
    if (!(reach > 0.0) || !(excessHere > 2.0 * star.reduction.x)) return modelRatio;
    float2 there = star.geometry.xy + (pixelCentre - star.geometry.xy) / scale - 0.5;
    float excessThere = max(0.0, saturate(luminance(sampleSource(there))) - star.protection.x);
    float own = saturate(excessThere * (1.0 - star.reduction.z) / excessHere);
    if (star.backgroundColor.w < 0.5) own = sqrt(own);
    return modelRatio + (min(own, modelRatio) - modelRatio) * reach;
}

uint packRgb(float3 c) {
    uint3 v = uint3(floor(saturate(c) * 255.0 + 0.5));
    return v.x | (v.y << 8) | (v.z << 16) | 0xFF000000u;
}

ReductionStar emptyStar() {
    ReductionStar s;
    s.geometry = float4(0.0, 0.0, 0.0, 0.0);
    s.profile = s.geometry;
    s.evidence = s.geometry;
    s.protection = s.geometry;
    s.reduction = s.geometry;
    s.backgroundColor = s.geometry;
    return s;
}

[numthreads(16, 16, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    if (id.x >= width || id.y >= height) return;
    int x = int(id.x);
    int y = int(id.y);
    float3 inputColour = pixelAt(x, y);
    uint tile = (id.y / tileSize) * tileCountX + id.x / tileSize;

    float primaryCandidate = 0.0;
    float primaryOwnership = 0.0;
    float primaryRadial = 0.0;
    ReductionStar primary = emptyStar();
    float secondaryCandidate = 0.0;
    float secondaryOwnership = 0.0;
    float secondaryRadial = 0.0;
    ReductionStar secondary = emptyStar();
    float starMask = 0.0;
    float maskClass = 0.0;

    for (uint entry = tileOffsets[tile]; entry < tileOffsets[tile + 1u]; ++entry) {
        uint s = tileIndices[entry];
        if (s >= starCount) continue;
        ReductionStar star = stars[s];
        float2 d = float2(float(x) + 0.5 - star.geometry.x, float(y) + 0.5 - star.geometry.y);
        float radial = length(float2(d.x / max(0.35, star.geometry.z), d.y / max(0.35, star.geometry.w)));
        float supportGate = 1.0 - smoothValue(max(0.0, star.profile.x - star.profile.y),
                                              star.profile.x + star.profile.y, radial);
        if (supportGate <= 0.0) continue;
        float sourceProfile = moffat(radial, star.profile.z, star.profile.w);
        float modelSignal = star.evidence.x * sourceProfile;
        float signalEvidence = smoothValue(1.25 * star.reduction.x, 4.5 * star.reduction.x, modelSignal);
        float profileMask = sqrt(sourceProfile) * signalEvidence * supportGate;
        float mask = saturate(profileMask * star.evidence.y);
        if (mask > starMask) {
            starMask = mask;
            maskClass = star.protection.y;
        }
        float haloTransition = smoothValue(max(1.5, 0.48 * star.profile.x), star.profile.x, radial);
        float haloGate = 1.0 - haloTransition * star.protection.z * star.reduction.w * 0.65;
        float candidate = profileMask * haloGate * star.evidence.z * star.evidence.w;
        float ownership = max(1e-9, modelSignal * supportGate * haloGate * star.evidence.z * star.evidence.w);
        if (candidate > primaryCandidate) {
            secondaryCandidate = primaryCandidate;
            secondaryOwnership = primaryOwnership;
            secondaryRadial = primaryRadial;
            secondary = primary;
            primaryCandidate = candidate;
            primaryOwnership = ownership;
            primaryRadial = radial;
            primary = star;
        } else if (candidate > secondaryCandidate) {
            secondaryCandidate = candidate;
            secondaryOwnership = ownership;
            secondaryRadial = radial;
            secondary = star;
        }
    }

    uint outIndex = id.y * width + id.x;
    if (debugMode == 1u) {
        outputPixels[outIndex] = packRgb(float3(starMask, starMask, starMask));
        return;
    }
    if (debugMode == 2u) {
        float3 c = inputColour * 0.18;
        if (starMask > 0.0) {
            c = lerp(inputColour, classColor(int(round(maskClass))), saturate(0.35 + 0.65 * starMask));
        }
        outputPixels[outIndex] = packRgb(c);
        return;
    }
    if (primaryCandidate <= 1e-6) {
        outputPixels[outIndex] = packRgb(debugMode == 3u ? float3(0.0, 0.0, 0.0) : inputColour);
        return;
    }

    float current = luminance(inputColour);
    float2 pixelCentre = float2(float(x) + 0.5, float(y) + 0.5);
    float here = saturate(current);
    float primaryRatio = ownLightRatio(primary, primaryRadial, pixelCentre, here, contractedRatio(primary, primaryRadial));
    float secondaryRatio = secondaryCandidate > 1e-6
        ? ownLightRatio(secondary, secondaryRadial, pixelCentre, here, contractedRatio(secondary, secondaryRadial))
        : 1.0;
    float modeledDelta = primaryOwnership * (1.0 - primaryRatio) + secondaryOwnership * (1.0 - secondaryRatio);

    float localNoise = max(primary.reduction.x, 0.25 / 255.0);
    float textureResidual = 0.0;
    if (maskClass >= 2.0) {
        int xl = max(x - 1, 0);
        int xr = min(x + 1, int(width) - 1);
        int yu = max(y - 1, 0);
        int yd = min(y + 1, int(height) - 1);
        float average = 0.25 * (luminance(pixelAt(xl, y)) + luminance(pixelAt(xr, y)) +
                                luminance(pixelAt(x, yu)) + luminance(pixelAt(x, yd)));
        textureResidual = clamp((current - average) * 0.5, -1.5 * localNoise, 1.5 * localNoise);
    }

    float protectedFloor = saturate(primary.protection.x + primary.protection.w);
    float protectedDelta = min(max(0.0, modeledDelta), max(0.0, current - protectedFloor));
    float target = clamp(current - protectedDelta, min(primary.protection.x, current), current);
    float3 backgroundRgb = saturate(primary.backgroundColor.xyz);

    if (round(primary.protection.y) >= 2.0 && primaryRadial > 0.45) {
        float2 d = float2(float(x) + 0.5 - primary.geometry.x, float(y) + 0.5 - primary.geometry.y);
        float2 radii = max(float2(0.35, 0.35), primary.geometry.zw);
        float2 unit = float2(d.x / radii.x, d.y / radii.y) / max(1e-6, primaryRadial);
        // Steps of max(0.35 core, 0.75) document pixels, as the CPU pass takes
        // them: at a reduced scale a floor in preview pixels would sample
        // further out than the CPU does.
        float2 scale = float2(asfloat(scaleXBits), asfloat(scaleYBits));
        float2 stepOut = unit * max(0.35 * radii, 0.75 * scale);
        float2 here = float2(float(x), float(y));
        float3 nearColour = sampleSource(here + stepOut);
        float3 farColour = sampleSource(here + 2.0 * stepOut);
        float nearLum = luminance(nearColour);
        float farLum = luminance(farColour);
        float3 outward = nearLum <= farLum ? nearColour : farColour;
        float outwardLuminance = min(nearLum, farLum);
        float ringGuardFloor = max(primary.protection.x, outwardLuminance - 0.35 * localNoise);
        float ringGuardWeight = smoothValue(0.55, 1.25, primaryRadial) * (0.65 + 0.35 * primary.protection.z);
        if (ringGuardFloor > target) {
            target += (min(current, ringGuardFloor) - target) * saturate(ringGuardWeight);
        }
        float3 texturedBackground = saturate(outward + (ringGuardFloor - outwardLuminance));
        backgroundRgb = saturate(backgroundRgb + (texturedBackground - backgroundRgb) * ringGuardWeight);
    }

    float currentResidual = max(0.0, current - primary.protection.x);
    float targetResidual = max(0.0, target - primary.protection.x);
    float residualScale = currentResidual > 1e-7 ? saturate(targetResidual / currentResidual) : 1.0;
    float textureRestoration = textureResidual * (1.0 - residualScale);

    float3 reduced;
    if (maskClass >= 2.0) {
        // A large or saturated star dims by its own light above the background
        // colour, so its reduced halo keeps the sky's colour.
        float3 light = max(float3(0.0, 0.0, 0.0), inputColour - backgroundRgb);
        float remove = current - target;
        float lightLuminance = luminance(light);
        float share = remove > 0.0 && lightLuminance > 1e-7 ? saturate(remove / lightLuminance) : 0.0;
        reduced = inputColour - light * share;
    } else {
        reduced = backgroundRgb + (inputColour - backgroundRgb) * residualScale;
    }
    float3 result = min(inputColour, max(float3(0.0, 0.0, 0.0), reduced + textureRestoration));
    if (debugMode == 3u) {
        float3 diff = abs(result - inputColour);
        float delta = saturate(8.0 * max(diff.x, max(diff.y, diff.z)));
        result = float3(delta, 0.72 * delta, 0.18 * delta);
    }
    outputPixels[outIndex] = packRgb(result);
}
)hlsl";

// The shared bindings go between the two halves because they name ReductionStar, which the head
// declares, while the body uses the buffers they declare. The text is joined on the first call and
// kept in a static, so the returned reference stays valid for later calls.
const std::string& shaderText() {
    static const std::string text = kShaderHead + VL_tiledPassShaderBindings("ReductionStar") + kShaderBody;
    return text;
}

// Preview pixels per region pixel along one axis, as the star records use it.
float scaleOf(std::int32_t previewSize, std::int32_t first, std::int32_t last) {
    // The divisor is at least 1, so an empty or inverted span cannot divide by zero. An 800 pixel
    // preview of the span 100 to 1700 gives 800 / 1600 = 0.5.
    return static_cast<float>(previewSize / static_cast<double>(std::max(1, last - first)));
}

// The constants travel as a list of 32-bit unsigned integers, so a float is carried by its bit
// pattern and the shader undoes this with asfloat. Converting by value would turn 0.5 into 0;
// memcpy keeps the bits without breaking the aliasing rules. 1.0f becomes 0x3F800000.
std::uint32_t floatBits(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

// Hands out a copy of the very text the renderer gives to its pipeline, so both work from one
// source.
std::string VL_starReductionShaderText() { return shaderText(); }

// Appends one record and one box, or nothing when it answers false. The two vectors must grow in
// step, because the tile lists built from the boxes hold indices that the shader uses on the
// records.
bool VL_mapReductionStar(const velmora::starreduction::ReductionStarParameters& star,
                         const velmora::starreduction::Settings& settings, const VL_StarReductionRegion& region,
                         std::vector<VL_ReductionStarRecord>& records, std::vector<VL_TileBox>& boxes) {
    // The shader's support gate reaches zero at the radius plus the softness, so this is the
    // distance at which the star stops acting, in source pixels.
    const double extent = star.supportRadius + star.supportSoftness;
    // The region is half open, as the mixed comparisons show. With an extent of 10 and a region
    // from 100 to 200, a star at x = 90 just touches the left edge and is kept, while one at x =
    // 210 just touches the right edge and is dropped.
    if (region.left > star.x + extent || star.x - extent >= region.right || region.top > star.y + extent ||
        star.y - extent >= region.bottom) {
        return false;
    }
    // At least 1, so that the scales below stay finite for an empty region.
    const double regionWidth = std::max(1, region.right - region.left);
    const double regionHeight = std::max(1, region.bottom - region.top);
    // The two axes are scaled separately, since a preview rounded to whole pixels need not keep
    // the region's exact aspect ratio.
    const double scaleX = region.width / regionWidth;
    const double scaleY = region.height / regionHeight;
    // The centre keeps its fraction, and preview pixel i spans i to i + 1: the shader measures
    // from x + 0.5. With the region starting at 100 and a scale of 0.5, a star at 300 lands on
    // 100.0, half a pixel from the centres of pixels 99 and 100.
    const double cx = (star.x - region.left) * scaleX;
    const double cy = (star.y - region.top) * scaleY;
    // Bounded by the preview size first so a far-off star cannot overflow the casts.
    auto clampedInt = [](double v) { return static_cast<std::int32_t>(std::clamp(v, -1.0e9, 1.0e9)); };
    // The reach is rounded outward with one pixel to spare. An extent of 9.3 at a scale of 0.5
    // gives 4.65 + 1 = 5.65, so 6 pixels.
    const std::int32_t ex = clampedInt(std::ceil(extent * scaleX + 1.0));
    const std::int32_t ey = clampedInt(std::ceil(extent * scaleY + 1.0));
    VL_TileBox box;
    // The low edges are inclusive and the high edges exclusive. A centre at 100.0 with a reach of
    // 6 covers 94 up to, but not including, 107. Two clamped terms add up to 2,000,000,001 at
    // most, which still fits a signed 32-bit integer.
    box.x0 = std::max(0, clampedInt(std::floor(cx)) - ex);
    box.y0 = std::max(0, clampedInt(std::floor(cy)) - ey);
    box.x1 = std::min(region.width, clampedInt(std::ceil(cx)) + ex + 1);
    box.y1 = std::min(region.height, clampedInt(std::ceil(cy)) + ey + 1);
    // Nothing has been appended yet, so leaving here keeps records and boxes aligned.
    if (box.x1 <= box.x0 || box.y1 <= box.y0) return false;

    // The core radius is the unit for every length in the profile group, so it is floored before
    // it is used as a divisor. A core of 0.2 counts as 0.35, and a support radius of 7 then
    // becomes 20 core radii.
    const double r = std::max(star.coreRadius, 0.35);
    auto f = [](double v) { return static_cast<float>(v); };
    // The shader reads this as six float4 groups, 96 bytes, so the record's fields must match
    // ReductionStar in order and size.
    VL_ReductionStarRecord rec{};
    // Centre and core radii are in preview pixels. The shader divides the offset on each axis by
    // that axis's radius, so a star squeezed by unequal scales is still measured as a circle in
    // core radii.
    rec.geometry[0] = f(cx);
    rec.geometry[1] = f(cy);
    rec.geometry[2] = f(r * scaleX);
    rec.geometry[3] = f(r * scaleY);
    // Support, softness and plateau are divided by the core radius because the shader compares
    // them with a distance in core radii. They therefore need no preview scale: a support of 12
    // over a core of 2 is 6 at any zoom. The beta has no unit and is clamped to 1.25 to 8 in the
    // shader.
    rec.profile[0] = f(star.supportRadius / r);
    rec.profile[1] = f(star.supportSoftness / r);
    rec.profile[2] = f(star.moffatBeta);
    rec.profile[3] = f(star.plateauRadius / r);
    // The amplitude times the profile gives the modelled signal at a pixel. The confidence affects
    // just the displayed mask, while the next two factors scale the star's candidacy and its share
    // of the reduction, so a star with a zero weight can show in the mask view yet change no
    // pixel.
    rec.evidence[0] = f(star.modelAmplitude);
    rec.evidence[1] = f(star.maskConfidence);
    rec.evidence[2] = f(star.reductionWeight);
    rec.evidence[3] = f(star.haloFactor);
    // The level that counts as no star light: the shader measures the star above it and does not
    // lower a pixel beneath it.
    rec.protection[0] = f(star.background);
    // Stored as a float to fit the group. Classes from 2 up take the shader's ring guard and its
    // residual texture path, and they lose light above the background colour instead of being
    // blended toward it.
    rec.protection[1] = static_cast<float>(star.sizeClass);
    // A percentage turned into a fraction. At 50, with a halo value of 1, the gate at the support
    // edge is 1 - 0.5 * 0.65 = 0.675, so the outer halo is reduced less than the core.
    rec.protection[2] = f(settings.haloProtection / 100.0);
    // The protected floor's height above the background, counted in the noise
    // the CPU pass counts it in.
    const double floorNoise = star.floorNoise > 0.0 ? star.floorNoise : std::max(star.noise, 0.25 / 255.0);
    // A noise of 0.004 at 50 percent protection gives 1.5 * 0.004 * 0.5 = 0.003. The shader adds
    // this to the background and takes away no more light than stands above the sum.
    rec.protection[3] = f(1.5 * floorNoise * settings.backgroundProtection / 100.0);
    // Sets the shader's evidence ramp: a modelled signal below 1.25 times this noise counts for
    // nothing, and one above 4.5 times counts fully.
    rec.reduction[0] = f(star.noise);
    // A smaller scale pulls the profile in harder. The shader keeps its divisor at 0.25 or more
    // for the model and at 0.05 or more when it samples the star's own light.
    rec.reduction[1] = f(star.contractionScale);
    // The fraction of the contracted profile to remove. With 0.3 and a contraction scale of 1, the
    // ratio left is 0.7 when the profile flag below is set, and the square root of 0.7, about
    // 0.84, when it is not.
    rec.reduction[2] = f(star.coreReduction);
    rec.reduction[3] = f(star.halo);
    rec.backgroundColor[0] = f(star.backgroundR);
    rec.backgroundColor[1] = f(star.backgroundG);
    rec.backgroundColor[2] = f(star.backgroundB);
    // Used as a switch and tested against 0.5 in the shader: on applies the full ratio, off
    // applies its square root, which is the milder change.
    rec.backgroundColor[3] = settings.correctStarProfiles ? 1.0f : 0.0f;
    records.push_back(rec);
    boxes.push_back(box);
    return true;
}

// The path is check, build and map the stars, sort them into tiles, run the pass, then compare.
// The diagnostics are first written after the pass has returned, so a failure before that leaves
// them as the caller passed them, while the stats may already be partly filled.
cv::Mat VL_renderLiveStarReductionPreviewD3D12(const cv::Mat& source, const cv::Rect& region,
                                               const std::vector<velmora::starreduction::PreparedStar>& preparedStars,
                                               const velmora::stardetection::DetectionResult& detection,
                                               const velmora::starreduction::Settings& settings,
                                               std::int32_t adapterIndex, VL_GpuPreviewRenderStats& stats,
                                               velmora::starreduction::Diagnostics& diagnostics) {
    // The comparison loop below steps through rows as three 8-bit channels per pixel, so another
    // type must not get past this point.
    if (source.empty() || source.type() != CV_8UC3) {
        VL_fail("GPU Star Reduction requires an RGB 8-bit source.");
    }
    const auto totalStart = std::chrono::steady_clock::now();
    // Widened before multiplying: 50,000 by 50,000 pixels would overflow a 32-bit product before
    // the limit below could catch it.
    const std::int64_t pixels = std::int64_t{source.cols} * source.rows;
    if (pixels == 0 || pixels > 180'000'000) {
        VL_fail("GPU Star Reduction dimensions exceed the safety limit.");
    }
    const std::int32_t regionLeft = region.x;
    const std::int32_t regionTop = region.y;
    const std::int32_t regionRight = region.x + region.width;
    const std::int32_t regionBottom = region.y + region.height;
    // The edges are in full-resolution pixels and the last two values are the preview's size;
    // their ratio is the scale the mapping uses.
    const VL_StarReductionRegion reach{regionLeft, regionTop, regionRight, regionBottom, source.cols, source.rows};

    // Started ahead of the star building so that the preparation time includes it as well as the
    // mapping and the tiling.
    const auto prepStart = std::chrono::steady_clock::now();
    // Built for the whole detection and not just the region, with a fresh token that nothing here
    // cancels. The full list is needed again at the end for the kept saturated stars.
    const auto records =
        velmora::starreduction::BuildReductionStars(detection, settings, preparedStars, velmora::runtime::CancellationToken{});
    std::vector<VL_ReductionStarRecord> stars;
    std::vector<VL_TileBox> boxes;
    // The answer can be ignored, since a star outside the region adds nothing to either vector.
    for (const auto& record : records) VL_mapReductionStar(record, settings, reach, stars, boxes);
    // Stops before any GPU work when no star reaches the preview, so the pass is not given an
    // empty star list; the caller sees this as a failure and not as an unchanged image.
    if (stars.empty()) VL_fail("No Star Reduction stars intersect the GPU preview.");
    const VL_TiledPassSource prepared = VL_prepareTiledPass(source, boxes, stars.size(), prepStart, stats);
    stats.outputWidth = stats.internalWidth = source.cols;
    stats.outputHeight = stats.internalHeight = source.rows;

    // The eight numbers follow the order of the shader's constant block and are matched by
    // position alone, so a swapped pair would still compile. The last two let the shader hold its
    // outward step to 0.75 source pixels: at a scale of 0.5 that is 0.375 preview pixels.
    const VL_TiledPassInput input = VL_tiledPassInput(prepared, stars,
                                                      {static_cast<std::uint32_t>(source.cols),
                                                       static_cast<std::uint32_t>(source.rows),
                                                       static_cast<std::uint32_t>(VL_kTileSize),
                                                       static_cast<std::uint32_t>(prepared.tiles.tilesX),
                                                       static_cast<std::uint32_t>(stars.size()),
                                                       static_cast<std::uint32_t>(settings.debugView),
                                                       floatBits(scaleOf(source.cols, regionLeft, regionRight)),
                                                       floatBits(scaleOf(source.rows, regionTop, regionBottom))},
                                                      source.cols, source.rows);
    cv::Mat result = VL_runTiledPass(VL_starReductionPipelineSpec(shaderText()), VL_starReductionPassNames(), input,
                                     adapterIndex, stats);
    // Execution and readback are timed as one span. The whole span is reported as dispatch and
    // readback is set to zero, so adding the parts does not count it twice.
    stats.gpuDispatchMs = stats.executeReadbackMs;
    stats.gpuUploadMs = stats.uploadMs;
    stats.gpuReadbackMs = 0.0;

    // The other views return a mask, a class overlay or a difference image, and comparing those
    // with the source would not measure the reduction. For them these three fields keep the values
    // they came in with.
    if (settings.debugView == 0) {
        std::uint64_t affected = 0;
        double sum = 0.0;
        double maximum = 0.0;
        for (int y = 0; y < source.rows; ++y) {
            // Row pointers are fetched afresh because a matrix may pad its rows.
            const auto* a = source.ptr<std::uint8_t>(y);
            const auto* b = result.ptr<std::uint8_t>(y);
            for (int i = 0; i < source.cols * 3; i += 3) {
                // A pixel counts by its most changed channel. Going from 200, 180, 160 to 190,
                // 176, 159 gives 10, which adds 10 / 255, about 0.039, to the sum.
                const int d = std::max({std::abs(a[i] - b[i]), std::abs(a[i + 1] - b[i + 1]), std::abs(a[i + 2] - b[i + 2])});
                if (d > 0) ++affected;
                sum += d / 255.0;
                maximum = std::max(maximum, d / 255.0);
            }
        }
        diagnostics.affectedPixelCount = affected;
        // Averaged over every preview pixel, changed or not, so small stars on a wide sky give a
        // small mean.
        diagnostics.meanAbsoluteDelta = sum / static_cast<double>(pixels);
        diagnostics.maximumAbsoluteDelta = maximum;
    }
    // Read after the comparison, so the total covers it too.
    stats.totalMs = velmora::runtime::elapsedMs(totalStart);
    diagnostics.inputPixelCount = static_cast<std::uint64_t>(pixels);
    // Counts the stars that were mapped into this preview, not all those detected.
    diagnostics.selectedStarCount = stars.size();
    diagnostics.workerCount = 1;
    // The GPU timings are placed in the diagnostics' own stages: preparation as mask drawing,
    // execution with readback as blending.
    diagnostics.maskRasterMs = stats.prepareMs;
    diagnostics.blendMs = stats.executeReadbackMs;
    diagnostics.elapsedMs = stats.totalMs;
    // Takes the unmapped records with full-resolution edges, since the mapped stars are already in
    // preview pixels and lack those that were dropped.
    diagnostics.keptSaturatedStars = velmora::starreduction::KeptSaturatedStars(
        preparedStars, records, settings, detection.estimatedNoise, regionLeft, regionTop, regionRight, regionBottom);
    return result;
}
