// Adapter enumeration and the probe JSON, on simulated adapters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/gpu_adapters.h"
#include "gpu_testing.h"
#include "native/support.h"

namespace gpu = velmora::gpu;
using velmora::nativetest::messageOf;

namespace {

gpu::testing::SimulatedAdapter adapter(const std::wstring& name, std::uint32_t vendor, std::uint32_t device) {
    gpu::testing::SimulatedAdapter a;
    // string::copy writes no terminating zero, so the name ends where it should only if the
    // characters after it are already zero. At most 127 characters are taken.
    name.copy(a.desc.description, 127);
    a.desc.vendorId = vendor;
    a.desc.deviceId = device;
    return a;
}

// The probe with its measured time replaced by a fixed text.
std::string probeWithoutTime() {
    std::string json = VL_probeGpuDevices();
    // The 10 is the length of the key with its quotes and colon, so start is the number's first
    // character.
    const std::size_t start = json.find("\"probeMs\":") + 10;
    const std::size_t point = json.find('.', start);
    // With three decimals the comma stands four places after the point: in "0.123," the point is
    // at 1 and the comma at 5.
    EXPECT_EQ(json.find(',', point), point + 4) << "three decimals: " << json;
    return json.replace(start, json.find(',', start) - start, "T");
}

class GpuProbe : public ::testing::Test {
protected:
    void SetUp() override {
        gpu::testing::reset();
        gpu::testing::admitSoftwareAdapters(false);
    }
    void TearDown() override { gpu::testing::reset(); }
};

TEST_F(GpuProbe, ListsUsableAdaptersInOrderWithoutGaps) {
    auto first = adapter(L"First GPU", 0x10DE, 0x2684);
    first.desc.dedicatedVideoMemory = 8589934592ull;
    // One byte short of a full megabyte of 1048576 bytes, so the JSON shows 0: sizes are cut down,
    // not rounded.
    first.desc.sharedSystemMemory = 1048575;
    first.maxFeatureLevel = gpu::kFeatureLevel12_1;
    auto software = adapter(L"Software Renderer", 0x1414, 0x8C);
    software.desc.flags = gpu::kAdapterFlagSoftware;
    auto noDevice = adapter(L"Old GPU", 0x8086, 0x0166);
    noDevice.createDevice = gpu::kErrorUnsupported;
    auto second = adapter(L"Quote\" Back\\ \x1F Caf\u00E9", 0x1AE0, 7);
    second.maxFeatureLevel = 0xC200;  // a level newer than the four known
    auto noLevels = adapter(L"Third", 0x1002, 9);
    noLevels.featureQuery = gpu::kFail;
    // The software adapter and the one whose device cannot be created drop out. The others are
    // numbered afresh, so the fourth and fifth here get index 1 and 2.
    gpu::testing::setAdapters(std::vector{first, software, noDevice, second, noLevels});

    const auto list = VL_enumerateD3D12Adapters();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].index, 1u);
    EXPECT_EQ(list[1].vendorId, 0x1AE0u);
    EXPECT_EQ(list[2].featureLevel, gpu::kFeatureLevel11_0);  // the query failed
    // Ids appear in decimal, 0x10DE as 4318, while the name made up for an unknown vendor uses
    // hex. A level that is not recognized still leaves the adapter in the list.
    EXPECT_EQ(probeWithoutTime(),
              "{\"status\":\"ok\",\"backend\":\"D3D12\",\"rendererActive\":true,\"probeMs\":T,\"devices\":["
              "{\"index\":0,\"name\":\"First GPU\",\"vendor\":\"NVIDIA\",\"vendorId\":4318,\"deviceId\":9860,"
              "\"dedicatedMemoryMB\":8192,\"sharedMemoryMB\":0,\"featureLevel\":\"12_1\"},"
              "{\"index\":1,\"name\":\"Quote\\\" Back\\\\ \\u001f Caf\xC3\xA9\",\"vendor\":\"Vendor 0x1AE0\","
              "\"vendorId\":6880,\"deviceId\":7,\"dedicatedMemoryMB\":0,\"sharedMemoryMB\":0,"
              "\"featureLevel\":\"unknown\"},"
              "{\"index\":2,\"name\":\"Third\",\"vendor\":\"AMD\",\"vendorId\":4098,\"deviceId\":9,"
              "\"dedicatedMemoryMB\":0,\"sharedMemoryMB\":0,\"featureLevel\":\"11_0\"}]}");
}

TEST_F(GpuProbe, SoftwareAdaptersServeOnlyWhenAdmitted) {
    auto software = adapter(L"Software Renderer", 0x10005, 0);
    software.desc.flags = gpu::kAdapterFlagSoftware;
    gpu::testing::setAdapters(std::vector{software});
    EXPECT_TRUE(VL_enumerateD3D12Adapters().empty());
    // An empty list says why, and how to admit the adapter it left out.
    EXPECT_EQ(
        probeWithoutTime(),
        "{\"status\":\"ok\",\"backend\":\"D3D12\",\"rendererActive\":true,\"probeMs\":T,\"devices\":[],"
        "\"reason\":\"No D3D12 device with feature level 11_0 or above was found; 1 software adapter(s) were left "
        "out: set VELMORA_GPU_ALLOW_SOFTWARE=1 to use them.\"}");
    // The adapters stay as they were and only the admission changes, so enumeration must look
    // again instead of returning its first result.
    gpu::testing::admitSoftwareAdapters(true);
    const auto list = VL_enumerateD3D12Adapters();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].vendor, "Vendor 0x10005");
}

TEST_F(GpuProbe, NoAdapterGivesAnEmptyDeviceList) {
    // The element type is spelled out because an empty list gives nothing to deduce it from. With
    // no software adapter left out, the reason ends after its first clause.
    gpu::testing::setAdapters(std::vector<gpu::testing::SimulatedAdapter>{});
    EXPECT_EQ(probeWithoutTime(),
              "{\"status\":\"ok\",\"backend\":\"D3D12\",\"rendererActive\":true,\"probeMs\":T,\"devices\":[],"
              "\"reason\":\"No D3D12 device with feature level 11_0 or above was found.\"}");
}

TEST_F(GpuProbe, EnumerationFailuresNameTheirStep) {
    gpu::testing::setAdapters(std::vector{adapter(L"A", 0x10DE, 1)});
    const struct {
        std::uint64_t call;
        gpu::HResult code;
        const char* text;
    } cases[] = {
        {1, gpu::kFail, "CreateDXGIFactory2 failed with HRESULT 0x80004005"},
        {2, gpu::code(0x887A0001u), "EnumAdapterByGpuPreference failed with HRESULT 0x887A0001"},
        {3, gpu::kOutOfMemory, "IDXGIAdapter1::GetDesc1 failed with HRESULT 0x8007000E"},
    };
    for (const auto& c : cases) {
        // Counting starts again with each failCall: number 2 is the second call of this probe,
        // although the probe before it made a call too. The numbers follow the order factory,
        // adapter, description.
        gpu::testing::failCall(c.call, c.code);
        EXPECT_EQ(messageOf([] { VL_probeGpuDevices(); }), c.text);
    }
}

TEST(GpuText, VendorNames) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x1002, "AMD"}, {0x10DE, "NVIDIA"}, {0x1414, "Microsoft"}, {0x8086, "Intel"},
        {0x1AE0, "Vendor 0x1AE0"}, {0x10005, "Vendor 0x10005"}, {0, "Vendor 0x0"},
    };
    // Ids without a known name are shown in hex without padding, so 0 gives 0x0 and 0x10005 keeps
    // its five digits.
    for (const auto& [id, name] : cases) EXPECT_EQ(VL_gpuVendorName(id), name) << id;
}

TEST(GpuText, JsonEscapesAndWideText) {
    const std::pair<std::string, std::string> escapes[] = {
        {"plain", "plain"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"\"\\", "\\\"\\\\"},
        {std::string("\x01\x1F\x7F", 3), "\\u0001\\u001f\x7F"},
        {std::string("\0", 1), "\\u0000"},
        {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
    };
    for (const auto& [in, out] : escapes) EXPECT_EQ(VL_escapeJsonString(in), out) << in;

    EXPECT_EQ(VL_wideToUtf8(nullptr), "");
    EXPECT_EQ(VL_wideToUtf8(L""), "");
    // The last character is one wchar_t or a surrogate pair, depending on the platform's wchar_t
    // width; both must give the same four UTF-8 bytes.
    EXPECT_EQ(VL_wideToUtf8(L"GPU \u00E9\u20AC\U0001F680"), "GPU \xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x80");
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    // A surrogate without its partner becomes U+FFFD, and the b after it is kept. The literal is
    // split because b would otherwise be read as part of the hex escape.
    EXPECT_EQ(VL_wideToUtf8(lone), "a\xEF\xBF\xBD" "b");
}

TEST(GpuText, FailureTextShowsTheCodeInUpperCaseHex) {
    EXPECT_EQ(messageOf([] { VL_throwIfFailed("CreateFence", gpu::code(0x887A0005u)); }),
              "CreateFence failed with HRESULT 0x887A0005");
    // A success code throws nothing, and messageOf then returns this marker text.
    EXPECT_EQ(messageOf([] { VL_throwIfFailed("CreateFence", gpu::kOk); }), "<no exception>");
}

}  // namespace
