/*
 * Draws the Star Glow preview on the GPU. The star catalog becomes two parallel lists, shader
 * records and pixel boxes; the boxes are binned into tiles, and the shared tiled pass runs the
 * shader below over the core region at the core's own size. The image read back is then
 * area-reduced to the preview size. Statistics and log lines are filled along the way, so a
 * failure part-way leaves those written so far. The star record and the constants are laid out
 * twice, in C++ and in the shader text, and both sides must change together.
 */
#include "gpu/star_glow_renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "gpu/gpu_tiled_pass.h"
#include "gpu/star_glow_sizes.h"
#include "runtime/counting.h"
#include "text/failure.h"

namespace {

// Matches the shader's GlowStar, 64 bytes.
struct GlowStar {
    float center[2];
    float supportRadiusSquared;
    float sigmaSquared;
    float haloScale;
    float amplitude;
    // The padding is declared on both sides and puts colorRgb at byte 32, after 24 bytes of fields
    // and these 8.
    float padding0[2];
    float colorRgb[3];
    float padding1;
    float padding2[4];
};
// VL_tiledPassInput passes this size on as the record stride. The check covers the size only: two
// swapped fields would still compile and be misread by the shader.
static_assert(sizeof(GlowStar) == 64);

// The constants and the star record, ahead of the bindings both passes share.
const char* const kShaderHead = R"hlsl(
cbuffer RenderConstants : register(b0) {
    uint sourceWidth;
    uint sourceHeight;
    uint outputWidth;
    uint outputHeight;
    uint coreLeft;
    uint coreTop;
    uint coreWidth;
    uint coreHeight;
    uint tileSize;
    uint tileCountX;
    uint starCount;
    uint reserved0;
};

struct GlowStar {
    float2 center;
    float supportRadiusSquared;
    float sigmaSquared;
    float haloScale;
    float amplitude;
    float2 padding0;
    float3 colorRgb;
    float padding1;
    float4 padding2;
};

)hlsl";

// The shading, after the shared bindings.
const char* const kShaderBody = R"hlsl(
float3 sourceAt(int x, int y) {
    return unpackRgb(sourcePixels[uint(y) * sourceWidth + uint(x)]);
}

[numthreads(16, 16, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    if (id.x >= outputWidth || id.y >= outputHeight) return;
    float2 p = float2(float(coreLeft) + (float(id.x) + 0.5) * float(coreWidth) / float(outputWidth) - 0.5,
                      float(coreTop) + (float(id.y) + 0.5) * float(coreHeight) / float(outputHeight) - 0.5);

    int tileCountY = int((sourceHeight + tileSize - 1u) / tileSize);
    int tileX = min(int(tileCountX) - 1, max(0, int(floor(p.x / float(tileSize)))));
    int tileY = min(tileCountY - 1, max(0, int(floor(p.y / float(tileSize)))));
    uint tile = uint(tileY) * tileCountX + uint(tileX);

    float3 glow = float3(0.0, 0.0, 0.0);
    for (uint entry = tileOffsets[tile]; entry < tileOffsets[tile + 1u]; ++entry) {
        uint s = tileIndices[entry];
        if (s >= starCount) continue;
        GlowStar star = stars[s];
        float2 d = p - star.center;
        float d2 = dot(d, d);
        if (d2 > star.supportRadiusSquared) continue;
        float core = exp(-d2 / max(2.0 * star.sigmaSquared, 1e-6));
        float halo = exp(-sqrt(d2) / max(star.haloScale, 1e-6));
        float t = clamp(1.0 - d2 / max(star.supportRadiusSquared, 1e-6), 0.0, 1.0);
        float falloff = t * t * (3.0 - 2.0 * t);
        float value = star.amplitude * (0.58 * core + 0.42 * halo) * falloff;
        glow += value * star.colorRgb;
    }

    float2 maxPos = float2(float(sourceWidth) - 1.0, float(sourceHeight) - 1.0);
    float2 q = clamp(p, float2(0.0, 0.0), maxPos);
    float2 a = floor(q);
    float2 b = min(a + 1.0, maxPos);
    float2 f = q - a;
    float3 top = lerp(sourceAt(int(a.x), int(a.y)), sourceAt(int(b.x), int(a.y)), f.x);
    float3 bottom = lerp(sourceAt(int(a.x), int(b.y)), sourceAt(int(b.x), int(b.y)), f.x);
    float3 base = saturate(lerp(top, bottom, f.y));

    // The CPU renderer's composition (ComposeGlow): the glow eased by one
    // factor toward 90 % of the headroom, so no channel clips and the hue holds.
    float3 headroom = max(1.0 - base, 1e-6);
    float3 share = glow / headroom;
    float reach = max(share.x, max(share.y, share.z));
    float scale = 1.0;
    if (reach > 0.5) {
        float x = (reach - 0.5) / 0.4;
        scale = (0.5 + 0.4 * x / (1.0 + x)) / reach;
    }
    uint3 c = uint3(floor(saturate(base + scale * glow) * 255.0 + 0.5));
    outputPixels[id.y * outputWidth + id.x] = c.x | (c.y << 8) | (c.z << 16) | 0xFF000000u;
}
)hlsl";

// Joined once, on the first call, and the order matters: the bindings name GlowStar from the head,
// and the body uses the bound buffers and unpackRgb. In the body's composition a glow that would
// just fill the headroom has reach 1.0, so x is 1.25 and the result is 0.5 + 0.4 * 1.25 / 2.25,
// about 72 % of the headroom; up to reach 0.5 the glow is added unchanged.
const std::string& shaderText() {
    static const std::string text = kShaderHead + VL_tiledPassShaderBindings("GlowStar") + kShaderBody;
    return text;
}

}  // namespace

// Fits the core into the target with its aspect ratio kept. Targets below 1 count as 1.
VL_StarGlowGpuSizes VL_starGlowGpuSizes(std::int32_t coreWidth, std::int32_t coreHeight, std::int32_t targetWidth,
                                        std::int32_t targetHeight) {
    VL_StarGlowGpuSizes s;
    const double cw = coreWidth;
    const double ch = coreHeight;
    // The tighter side decides, and the cap at 1.0 means a small core is not enlarged. A 4000 x
    // 3000 core in an 800 x 800 target gives min(0.2, 0.267) = 0.2, so 800 x 600.
    s.scale = std::min(1.0, std::min(std::max(1, targetWidth) / cw, std::max(1, targetHeight) / ch));
    s.outputWidth = std::max(1, static_cast<std::int32_t>(std::round(cw * s.scale)));
    // A very flat core can round to zero: height 1 at scale 0.025 would give 0, and the floor of 1
    // keeps the image valid.
    s.outputHeight = std::max(1, static_cast<std::int32_t>(std::round(ch * s.scale)));
    // The glow is drawn at the core's own size and then area-reduced, as the
    // CPU renderer does: supersampling at twice the preview scale instead
    // leaves thin glows brighter or fainter than the CPU preview shows them.
    s.internalScale = 1.0;
    s.internalWidth = std::max(1, static_cast<std::int32_t>(std::round(cw * s.internalScale)));
    s.internalHeight = std::max(1, static_cast<std::int32_t>(std::round(ch * s.internalScale)));
    return s;
}

// The same text the render passes to its pipeline spec, returned as a copy.
std::string VL_starGlowShaderText() { return shaderText(); }

cv::Mat VL_renderLivePreviewD3D12(const cv::Mat& source, const cv::Rect& core,
                                  const velmora::starglow::StarCatalog& catalog,
                                  const velmora::starglow::Settings& settings, std::int32_t originX,
                                  std::int32_t originY, std::int32_t targetWidth, std::int32_t targetHeight,
                                  std::int32_t adapterIndex, VL_GpuPreviewRenderStats& stats, std::ostringstream& log) {
    // Packing builds each word from three 8-bit channels. The type says nothing about channel
    // order, so the caller must supply RGB.
    if (source.empty() || source.type() != CV_8UC3) {
        VL_fail("GPU preview requires an RGB 8-bit source.");
    }
    // Checked before the sizes are computed, because they divide by the core's width and height.
    if (core.width < 1 || core.height < 1) VL_fail("GPU preview received an invalid core region.");
    const auto totalStart = std::chrono::steady_clock::now();
    const VL_StarGlowGpuSizes sizes = VL_starGlowGpuSizes(core.width, core.height, targetWidth, targetHeight);
    constexpr std::int64_t kLimit = 180'000'000;
    // Widened to 64 bits before multiplying: 50,000 x 50,000 is 2.5 billion, which would overflow
    // 32 bits instead of failing the limit. A count of exactly kLimit still passes.
    const std::int64_t sourcePixels = std::int64_t{source.cols} * source.rows;
    const std::int64_t internalPixels = std::int64_t{sizes.internalWidth} * sizes.internalHeight;
    if (sourcePixels == 0 || sourcePixels > kLimit || internalPixels == 0 || internalPixels > kLimit) {
        VL_fail("GPU preview dimensions exceed the safety limit.");
    }

    // Started before the primitives are built, so that their cost counts as preparation time.
    const auto prepStart = std::chrono::steady_clock::now();
    // Built for the whole source, not just the core, because the shader compares star centers with
    // positions in source pixels.
    const auto primitives =
        velmora::starglow::BuildGlowPrimitives(catalog, source.cols, source.rows, settings, originX, originY);
    // No stars is treated as a failure, not as a preview without glow.
    if (primitives.empty()) VL_fail("No prepared glow stars were available for GPU rendering.");
    std::vector<GlowStar> stars;
    std::vector<VL_TileBox> boxes;
    stars.reserve(primitives.size());
    boxes.reserve(primitives.size());
    // One record and one box are appended per primitive. The tile lists hold positions in `boxes`,
    // which the shader uses as indices into `stars`, so skipping an entry in one list would pair
    // later boxes with the wrong stars.
    for (const auto& p : primitives) {
        // Value initialization also zeroes the padding.
        GlowStar g{};
        g.center[0] = static_cast<float>(p.x);
        g.center[1] = static_cast<float>(p.y);
        g.supportRadiusSquared = static_cast<float>(p.supportRadiusSquared);
        g.sigmaSquared = static_cast<float>(p.sigmaSquared);
        g.haloScale = static_cast<float>(p.haloScale);
        g.amplitude = static_cast<float>(p.amplitude);
        g.colorRgb[0] = static_cast<float>(p.red);
        g.colorRgb[1] = static_cast<float>(p.green);
        g.colorRgb[2] = static_cast<float>(p.blue);
        stars.push_back(g);
        // The shader looks only at the tile a pixel falls in, so the box has to cover the star's
        // reach. Columns 30 to 33 (x0 = 30, x1 = 34) touch tiles 0 and 1; a box that is too small
        // would cut the glow off at a tile edge.
        boxes.push_back({p.x0, p.y0, p.x1, p.y1});
    }
    const VL_TiledPassSource prepared = VL_prepareTiledPass(source, boxes, stars.size(), prepStart, stats);
    // Set before the pass runs, so the sizes are already in `stats` if it throws.
    stats.outputWidth = sizes.outputWidth;
    stats.outputHeight = sizes.outputHeight;
    stats.internalWidth = sizes.internalWidth;
    stats.internalHeight = sizes.internalHeight;
    log << "gpuStarGlowAuthority = standalone_prepared_stars\n";

    // The twelve words follow the order of RenderConstants, ending with reserved0. The shader's
    // outputWidth and outputHeight receive the internal size, not the preview size. With core.x =
    // 100 and both widths 400, column 5 maps to 100 + 5.5 * 400 / 400 - 0.5 = 105, exactly on a
    // source pixel. The input only points into `prepared` and `stars`, so both must stay alive and
    // unchanged until the pass returns.
    const VL_TiledPassInput input = VL_tiledPassInput(prepared, stars,
                                                      {static_cast<std::uint32_t>(source.cols),
                                                       static_cast<std::uint32_t>(source.rows),
                                                       static_cast<std::uint32_t>(sizes.internalWidth),
                                                       static_cast<std::uint32_t>(sizes.internalHeight),
                                                       static_cast<std::uint32_t>(core.x),
                                                       static_cast<std::uint32_t>(core.y),
                                                       static_cast<std::uint32_t>(core.width),
                                                       static_cast<std::uint32_t>(core.height),
                                                       static_cast<std::uint32_t>(VL_kTileSize),
                                                       static_cast<std::uint32_t>(prepared.tiles.tilesX),
                                                       static_cast<std::uint32_t>(stars.size()),
                                                       0u},
                                                      sizes.internalWidth, sizes.internalHeight);
    cv::Mat internal =
        VL_runTiledPass(VL_starGlowPipelineSpec(shaderText()), VL_starGlowPassNames(), input, adapterIndex, stats);
    cv::Mat result;
    // The sizes match when the target is at least as large as the core. The assignment then shares
    // the pixels without copying them.
    if (sizes.internalWidth == sizes.outputWidth && sizes.internalHeight == sizes.outputHeight) {
        result = internal;
    } else {
        // Area reduction averages the pixels each output pixel covers, 5 x 5 of them when going
        // from 4000 x 3000 to 800 x 600.
        cv::resize(internal, result, cv::Size(sizes.outputWidth, sizes.outputHeight), 0, 0, cv::INTER_AREA);
    }
    // Taken after the reduction so that it is included, and before the log lines that print it.
    stats.totalMs = velmora::runtime::elapsedMs(totalStart);

    log << "previewRenderer = D3D12 GPU\n"
        << "gpuAdapter = " << stats.adapterName << "\n"
        << "gpuCompileMs = " << stats.compileMs << "\n"
        << "gpuPipelineCache = " << (stats.pipelineCacheHit ? "hit" : "miss") << "\n"
        << "gpuPrepareMs = " << stats.prepareMs << "\n"
        << "gpuDispatchMs = " << stats.gpuDispatchMs << "\n"
        << "gpuExecuteReadbackMs = " << stats.executeReadbackMs << "\n"
        << "gpuTotalMs = " << stats.totalMs << "\n"
        << "gpuPreparedStars = " << stats.preparedStars << "\n"
        << "gpuTileReferences = " << stats.tileReferences << "\n";
    return result;
}
