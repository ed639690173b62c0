// The GPU self-test: its request, its answer on the machine's GPU device
// (the software device admitted), and every named failure step.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <string>
#include <vector>

#include "gpu_machine.h"
#include "gpu/gpu_adapters.h"
#include "gpu/gpu_deferred_release.h"
#include "gpu/gpu_self_test.h"
#include "gpu_testing.h"
#include "native/support.h"

namespace gpu = velmora::gpu;
using velmora::nativetest::messageOf;

namespace {

// Gives each device test a clean start and a count to compare with. The hooks under gpu::testing
// are set through free functions and not held in the fixture, so they are reset both before and
// after a test; a held signal or a planned failure would otherwise reach the next one.
class GpuSelfTest : public ::testing::Test {
protected:
    void SetUp() override {
        gpu::testing::reset();
        gpu::testing::admitSoftwareAdapters(true);
        // The sweep comes before the count, so that objects an earlier test left waiting on a
        // fence are not taken into the baseline.
        VL_sweepDeferredReleases();
        baseline = gpu::testing::liveObjects();
    }
    void TearDown() override { gpu::testing::reset(); }

    // Live GPU objects before the test's own work; a run that has let go of everything brings the
    // count back to this value.
    std::int64_t baseline = 0;
};

// The value of a top-level member of a flat JSON object, as written.
std::string member(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "<missing>";
    // The 3 stands for the two quotes around the key and the colon after it.
    const std::size_t start = at + key.size() + 3;
    return json.substr(start, json.find_first_of(",}", start) - start);
}

// The request is adapter|elements|iterations. Left-out fields become 4194304 and 64, elements are
// held to 262144..8388608 and iterations to 1..256. Blanks around a number, text behind its digits
// and a fourth field are ignored. The adapter index is not clamped: -1 passes the parser and is
// refused only when the test runs.
TEST(GpuSelfTestRequest, FieldsAreParsedAndClamped) {
    const struct {
        const char* request;
        int adapter;
        long long elements;
        int iterations;
    } cases[] = {
        {"0", 0, 4194304, 64},
        {"0|1|0", 0, 262144, 1},
        {"0|99999999999|1000", 0, 8388608, 256},
        {" 2x|300000 |-5|ignored", 2, 300000, 1},
        {"-1|4194304|64", -1, 4194304, 64},
    };
    for (const auto& c : cases) {
        const auto r = VL_parseGpuSelfTestRequest(c.request);
        EXPECT_EQ(r.adapterIndex, c.adapter) << c.request;
        EXPECT_EQ(r.elements, c.elements) << c.request;
        EXPECT_EQ(r.iterations, c.iterations) << c.request;
    }
    // Empty parts are kept, also behind the last pipe. An empty request therefore still has one
    // field, which is why it fails below as an adapterIndex of "" and not as a request without
    // fields.
    EXPECT_EQ(VL_splitAtPipes("a||b|"), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(VL_splitAtPipes(""), std::vector<std::string>{""});
}

TEST_F(GpuSelfTest, RequestsItCannotServeFailWithTheirText) {
    // Two adapters make 0 and 1 the valid indexes, so 2 is the first one past the end.
    std::vector<gpu::testing::SimulatedAdapter> two(2);
    gpu::testing::setAdapters(two);
    const std::pair<const char*, const char*> cases[] = {
        {"", "The field \"adapterIndex\" must be a whole number, not \"\"."},
        {"0||8", "The field \"elements\" must be a whole number, not \"\"."},
        {"99999999999", "The field \"adapterIndex\" is out of range: \"99999999999\"."},
        {"0|999999999999999999999", "The field \"elements\" is out of range: \"999999999999999999999\"."},
        {"0|4194304|99999999999", "The field \"iterations\" is out of range: \"99999999999\"."},
        {"-1|4194304|64", "The requested GPU adapter index is not available."},
        {"2", "The requested GPU adapter index is not available."},
    };
    for (const auto& [request, text] : cases) EXPECT_EQ(messageOf([&] { VL_runGpuSelfTest(request); }), text) << request;
    // With no adapter at all the same request "2" gets another text: the empty list is reported
    // ahead of the bad index.
    gpu::testing::setAdapters(std::vector<gpu::testing::SimulatedAdapter>{});
    EXPECT_EQ(messageOf([] { VL_runGpuSelfTest("2"); }), "No compatible hardware D3D12 adapter was found.");
}

TEST_F(GpuSelfTest, RunsTheProbeShaderAndVerifiesIt) {
    if (const std::string why = velmora::nativetest::gpuShaderSkipReason(); !why.empty()) GTEST_SKIP() << why;
    const std::string json = VL_runGpuSelfTest("0|262144|8");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the adapter's name, which differs by machine, is left open.
    EXPECT_EQ(json.rfind("{\"status\":\"ok\",\"backend\":\"D3D12\",\"adapterIndex\":0,\"adapterName\":\"", 0), 0u)
        << json;
    EXPECT_EQ(member(json, "elements"), "262144");
    EXPECT_EQ(member(json, "iterations"), "8");
    // 262144 values of four bytes are 1,048,576 bytes, which is 1.00 MB.
    EXPECT_EQ(member(json, "bufferMB"), "1.00");
    EXPECT_EQ(member(json, "verified"), "true");
    EXPECT_EQ(member(json, "rendererActive"), "true");
    EXPECT_LT(std::stod(member(json, "maxError")), 1e-5);
    for (const char* key : {"compileMs", "gpuDispatchMs", "executeReadbackMs", "totalMs"}) {
        const std::string value = member(json, key);
        // Counts from the decimal point to the end: "1.234" has 5 characters with the point at 1,
        // and 5 - 1 = 4 means three decimals.
        EXPECT_EQ(value.size() - value.find('.'), 4u) << key << " " << value;
    }
    EXPECT_GT(std::stod(member(json, "compileMs")), 0.0);
    // The point and eight digits, so an error below the 1e-5 limit still shows in the text.
    EXPECT_EQ(member(json, "maxError").size() - member(json, "maxError").find('.'), 9u);
    EXPECT_EQ(gpu::testing::liveObjects(), baseline);
}

TEST_F(GpuSelfTest, ANonFiniteResultFailsVerificationWithoutAnError) {
    if (const std::string why = velmora::nativetest::gpuShaderSkipReason(); !why.empty()) GTEST_SKIP() << why;
    gpu::testing::corruptReadbacks([](void* data, std::size_t bytes) {
        // Two 64-bit timestamps take 16 bytes, so the size test leaves a readback of that size
        // alone and spoils only the larger result. NaN makes every ordered comparison false; a
        // verification that asked only whether the error is above a limit would let it pass.
        if (bytes > 16) static_cast<float*>(data)[0] = std::numeric_limits<float>::quiet_NaN();
    });
    const std::string json = VL_runGpuSelfTest("0|262144|1");
    // The bad result comes back as a status in the JSON, not as an exception. The inner quotes
    // belong to the value as member() returns it.
    EXPECT_EQ(member(json, "status"), "\"verification_failed\"");
    EXPECT_EQ(member(json, "verified"), "false");
}

// Each call of a run fails in turn: the run ends with that step's text, and
// nothing stays alive afterwards.
TEST_F(GpuSelfTest, EveryStepFailsWithItsOwnTextAndLeaksNothing) {
    if (const std::string why = velmora::nativetest::gpuShaderSkipReason(); !why.empty()) GTEST_SKIP() << why;
    // The order is that of the calls in a run, and it must stay so: the loop below pairs entry i
    // with a call by its position alone. A new GPU call among these steps needs its text at the
    // matching place.
    const char* steps[] = {
        "D3D12CreateDevice failed with HRESULT 0x887A0005",
        "CreateCommandQueue failed with HRESULT 0x887A0005",
        "D3DCompile failed: No compiler details were returned.",
        "D3D12SerializeRootSignature failed: No root-signature details were returned.",
        "CreateRootSignature failed with HRESULT 0x887A0005",
        "CreateComputePipelineState failed with HRESULT 0x887A0005",
        "Create GPU buffer failed with HRESULT 0x887A0005",
        "Create upload buffer failed with HRESULT 0x887A0005",
        "Create result readback buffer failed with HRESULT 0x887A0005",
        "Map upload buffer failed with HRESULT 0x887A0005",
        "CreateDescriptorHeap failed with HRESULT 0x887A0005",
        "Create timestamp query heap failed with HRESULT 0x887A0005",
        "Create timestamp readback buffer failed with HRESULT 0x887A0005",
        "CreateCommandAllocator failed with HRESULT 0x887A0005",
        "CreateCommandList failed with HRESULT 0x887A0005",
        "Close command list failed with HRESULT 0x887A0005",
        "CreateFence failed with HRESULT 0x887A0005",
        "CreateEvent failed for the D3D12 self-test.",
        "Signal GPU fence failed with HRESULT 0x887A0005",
        "SetEventOnCompletion failed with HRESULT 0x887A0005",
        "GetTimestampFrequency failed with HRESULT 0x887A0005",
        "Map timestamp readback failed with HRESULT 0x887A0005",
        "Map result readback failed with HRESULT 0x887A0005",
    };
    constexpr std::uint64_t kSteps = sizeof steps / sizeof steps[0];
    // Signals wait for the wait, so that every run takes the wait path.
    gpu::testing::holdFenceSignals(gpu::testing::SignalHold::kUntilWait);
    // Number 0 fails no call; this run succeeds and only counts how many calls a full run makes.
    gpu::testing::failCall(0, gpu::kOk);
    VL_runGpuSelfTest("0|262144|1");
    const std::uint64_t total = gpu::testing::callsCounted();
    // The subtraction below is unsigned, so a total smaller than the list would wrap round. Calls
    // ahead of the listed ones are not failed here.
    ASSERT_GT(total, kSteps);
    for (std::uint64_t i = 0; i < kSteps; ++i) {
        // Calls are numbered from 1 and the list covers the tail of the run. With 30 calls and 23
        // steps, i = 0 fails call 8 and i = 22 fails call 30, the last.
        gpu::testing::failCall(total - kSteps + 1 + i, gpu::kErrorDeviceRemoved);
        EXPECT_EQ(messageOf([] { VL_runGpuSelfTest("0|262144|1"); }), steps[i]);
        // A run that breaks off after its signal can leave objects waiting on the fence. The held
        // signal has to go first, or the sweep could not free them and would report them as still
        // waiting.
        gpu::testing::releaseHeldSignals();
        EXPECT_EQ(VL_sweepDeferredReleases(), 0u) << steps[i];
        EXPECT_EQ(gpu::testing::liveObjects(), baseline) << steps[i];
    }
}

// A wait that runs out keeps what the GPU may still use until its fence passes.
TEST_F(GpuSelfTest, ATimedOutWaitKeepsTheRunsObjectsUntilTheFencePasses) {
    if (const std::string why = velmora::nativetest::gpuShaderSkipReason(); !why.empty()) GTEST_SKIP() << why;
    gpu::testing::holdFenceSignals(gpu::testing::SignalHold::kForever);
    EXPECT_EQ(messageOf([] { VL_runGpuSelfTest("0|262144|1"); }),
              "The D3D12 self-test timed out while waiting for the GPU.");
    // The sweep returns how many releases are still waiting: the timed-out run left one, and its
    // objects still count as live.
    EXPECT_EQ(VL_sweepDeferredReleases(), 1u);
    EXPECT_GT(gpu::testing::liveObjects(), baseline);
    gpu::testing::releaseHeldSignals();
    gpu::testing::holdFenceSignals(gpu::testing::SignalHold::kNone);
    // The signal is on its way; the fence passes once the queue reaches it.
    for (int i = 0; i < 500 && VL_sweepDeferredReleases() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(VL_sweepDeferredReleases(), 0u);
    EXPECT_EQ(gpu::testing::liveObjects(), baseline);
}

}  // namespace
