// Render statistics text and the two renderers' pipeline caches, built on the
// machine's GPU device (the software device admitted).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/render_stats.h"
#include "gpu_machine.h"
#include "gpu/gpu_adapters.h"
#include "gpu/gpu_pipeline_cache.h"
#include "gpu_testing.h"
#include "native/support.h"

namespace gpu = velmora::gpu;
using velmora::nativetest::messageOf;

namespace {

// Uses every register of the renderers' root signature.
std::string shaderWithConstants(int count) {
    std::string constants;
    // Declares c0 up to c(count - 1). The count must be at least 1, since the body reads c0 and
    // the last constant; with 12 the last is c11.
    for (int i = 0; i < count; ++i) constants += "uint c" + std::to_string(i) + "; ";
    return "StructuredBuffer<uint> s0 : register(t0);\n"
           "StructuredBuffer<uint> s1 : register(t1);\n"
           "StructuredBuffer<uint> s2 : register(t2);\n"
           "StructuredBuffer<uint> s3 : register(t3);\n"
           "RWStructuredBuffer<uint> o : register(u0);\n"
           "cbuffer Constants : register(b0) { " + constants + "};\n"
           "[numthreads(16, 16, 1)]\n"
           "void main(uint3 id : SV_DispatchThreadID) {\n"
           "    if (id.x >= c0) return;\n"
           "    o[id.x] = s0[id.x] + s1[0] + s2[0] + s3[0] + c" + std::to_string(count - 1) + ";\n"
           "}\n";
}

void clearCaches() {
    // One mutex covers both caches, and the guard holds it until both are empty. The caller must
    // not hold it already, because one thread cannot lock a std::mutex twice.
    std::lock_guard<std::mutex> guard(VL_gpuPipelineCacheMutex());
    VL_starGlowPipelineCache().clear();
    VL_starReductionPipelineCache().clear();
}

class GpuPipelineCache : public ::testing::Test {
protected:
    // Software adapters have to be admitted before the list is taken, or enumeration leaves them
    // out. The caches are emptied so that a context from an earlier test cannot count as a hit.
    void SetUp() override {
        gpu::testing::reset();
        gpu::testing::admitSoftwareAdapters(true);
        clearCaches();
        adapters = VL_enumerateD3D12Adapters();
    }
    void TearDown() override {
        clearCaches();
        gpu::testing::reset();
    }

    // May be empty on a machine without a device; the tests read adapters[0] only after the skip
    // check, which ends them in that case.
    std::vector<VL_GpuAdapterInfo> adapters;
    VL_GpuPipelineSpec glow = VL_starGlowPipelineSpec(shaderWithConstants(12));
    VL_GpuPipelineSpec reduction = VL_starReductionPipelineSpec(shaderWithConstants(8));
};

TEST(GpuRenderStats, JsonFollowsTheRecordAndBecomesTheLastText) {
    VL_GpuPreviewRenderStats s;
    s.backend = "D3D12";
    s.adapterName = "GPU \"one\"\tA\\B\n";
    s.adapterIndex = 2;
    s.requestId = 77;
    // Times are printed with three decimals, so 0.0004 becomes 0.000 and 12.3456 below becomes
    // 12.346. Fields left unset show their zero or false defaults.
    s.prepareMs = 0.0004;
    s.totalMs = 12.3456;
    s.fallback = true;  // without an error the status stays "ok"
    VL_renderStatsToJson(s);
    EXPECT_EQ(VL_lastRenderStatsText(),
              "{\"status\":\"ok\",\"backend\":\"D3D12\",\"adapterName\":\"GPU \\\"one\\\"\\tA\\\\B\\n\","
              "\"adapterIndex\":2,\"requestId\":77,\"cropPreparationMs\":0.000,\"prepareMs\":0.000,"
              "\"compileMs\":0.000,\"uploadMs\":0.000,\"gpuUploadMs\":0.000,\"gpuDispatchMs\":0.000,"
              "\"executeReadbackMs\":0.000,\"gpuReadbackMs\":0.000,\"imageEncodingMs\":0.000,\"totalMs\":12.346,"
              "\"outputWidth\":0,\"outputHeight\":0,\"internalWidth\":0,\"internalHeight\":0,\"preparedStars\":0,"
              "\"tileReferences\":0,\"pipelineCacheHit\":false,\"previewCacheHit\":false,\"fallback\":true,"
              "\"error\":\"\"}");
    s.fallback = false;
    s.error = "x";
    // The status follows the error text, not the fallback flag, which is false here. rfind with
    // position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(VL_renderStatsJsonText(s).rfind("{\"status\":\"fallback\",", 0), 0u);
}

TEST_F(GpuPipelineCache, BuildsOncePerRendererAndAdapterPosition) {
    if (const std::string why = velmora::nativetest::gpuShaderSkipReason(); !why.empty()) GTEST_SKIP() << why;
    const auto [first, firstHit] = VL_acquirePipelineContext(glow, adapters[0], 0);
    EXPECT_FALSE(firstHit);
    EXPECT_GT(first->compileMs, 0.0);
    EXPECT_EQ(first->adapterIndex, 0);
    EXPECT_EQ(first->adapterName, adapters[0].name);
    EXPECT_TRUE(first->device && first->commandQueue && first->rootSignature && first->pipelineState);

    const auto [second, secondHit] = VL_acquirePipelineContext(glow, adapters[0], 0);
    EXPECT_TRUE(secondHit);
    EXPECT_EQ(second, first);

    // Same adapter and position, yet a miss: each renderer has its own cache, so both end up with
    // one entry.
    const auto [other, otherHit] = VL_acquirePipelineContext(reduction, adapters[0], 0);
    EXPECT_FALSE(otherHit);
    EXPECT_NE(other, first);
    EXPECT_EQ(VL_starGlowPipelineCache().size(), 1u);
    EXPECT_EQ(VL_starReductionPipelineCache().size(), 1u);
}

TEST_F(GpuPipelineCache, AFailedBuildStoresNothingAndNamesItsStep) {
    if (const std::string why = velmora::nativetest::gpuShaderSkipReason(); !why.empty()) GTEST_SKIP() << why;
    const struct {
        const VL_GpuPipelineSpec* spec;
        // Which GPU call, counted from 1 after failCall, is made to fail. The numbers follow the
        // build order: device, queue, shader, root signature in two steps, pipeline. A call added
        // or moved in the build shifts them.
        std::uint64_t call;
        const char* text;
    } cases[] = {
        {&glow, 1, "D3D12CreateDevice for Star Glow failed with HRESULT 0x887A0004"},
        {&glow, 2, "Create Star Glow compute queue failed with HRESULT 0x887A0004"},
        {&glow, 3, "D3D12 Star Glow shader compilation failed: unknown shader error"},
        {&glow, 4, "D3D12 Star Glow root signature failed: unknown root signature error"},
        {&glow, 5, "Create Star Glow root signature failed with HRESULT 0x887A0004"},
        {&glow, 6, "Create Star Glow compute pipeline failed with HRESULT 0x887A0004"},
        {&reduction, 1, "D3D12CreateDevice for Star Reduction failed with HRESULT 0x887A0004"},
        {&reduction, 2, "Create Star Reduction compute queue failed with HRESULT 0x887A0004"},
        {&reduction, 3, "D3D12 Star Reduction shader compilation failed: unknown shader error"},
        {&reduction, 4, "Create Star Reduction root signature failed."},
        {&reduction, 5, "Create Star Reduction root signature failed with HRESULT 0x887A0004"},
        {&reduction, 6, "Create Star Reduction pipeline failed with HRESULT 0x887A0004"},
    };
    for (const auto& c : cases) {
        gpu::testing::failCall(c.call, gpu::kErrorUnsupported);
        EXPECT_EQ(messageOf([&] { VL_acquirePipelineContext(*c.spec, adapters[0], 0); }), c.text);
        // An entry left by one case would turn the next request for that renderer into a hit, and
        // the step meant to fail would not be reached.
        EXPECT_TRUE(c.spec->cache->empty()) << c.text;
    }
    // Counting starts at 1, so 0 matches no call and the build below runs through.
    gpu::testing::failCall(0, gpu::kOk);
    EXPECT_FALSE(VL_acquirePipelineContext(glow, adapters[0], 0).second);  // the next render builds again

    auto broken = VL_starGlowPipelineSpec("[numthreads(1,1,1)] void main() { missingName = 1; }");
    // Position 1 is asked for because position 0 now holds a good context, which could be returned
    // without compiling the broken text.
    const std::string text = messageOf([&] { VL_acquirePipelineContext(broken, adapters[0], 1); });
    EXPECT_EQ(text.rfind("D3D12 Star Glow shader compilation failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("missingName"), std::string::npos) << text;
    EXPECT_EQ(VL_starGlowPipelineCache().count(1), 0u);
}

TEST_F(GpuPipelineCache, ARemovedDeviceOrAnotherAdapterIsBuiltAgain) {
    if (const std::string why = velmora::nativetest::gpuShaderSkipReason(); !why.empty()) GTEST_SKIP() << why;
    const auto first = VL_acquirePipelineContext(glow, adapters[0], 0).first;
    gpu::testing::removeDevice(first->device.get(), gpu::kErrorDeviceHung);
    // The request is the same as before, so only the device's removal can cause this miss.
    const auto [rebuilt, hit] = VL_acquirePipelineContext(glow, adapters[0], 0);
    EXPECT_FALSE(hit);
    EXPECT_NE(rebuilt, first);
    EXPECT_EQ(rebuilt->device->GetDeviceRemovedReason(), gpu::kOk);

    VL_GpuAdapterInfo elsewhere = std::move(adapters[0]);
    // Flipping one bit gives a different LUID whatever the real one is, while name and position
    // stay the same, so the LUID alone decides the miss.
    elsewhere.luid.lowPart ^= 1u;  // the position now names another adapter
    const auto [moved, movedHit] = VL_acquirePipelineContext(glow, elsewhere, 0);
    EXPECT_FALSE(movedHit);
    EXPECT_NE(moved, rebuilt);
    // The new context has taken over position 0, so asking again hits.
    EXPECT_TRUE(VL_acquirePipelineContext(glow, elsewhere, 0).second);
}

}  // namespace
