#pragma once
// The GPU adapter list every GPU path picks from, its probe JSON, and the
// failure rule of all GPU calls: a failed step throws std::runtime_error
// "<step> failed with HRESULT 0x<8 upper-case hex digits>".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu.h"

struct VL_GpuAdapterInfo {
    std::uint64_t index = 0;  // position in the list; skipped adapters leave no gap
    std::shared_ptr<velmora::gpu::Adapter> adapter;
    std::string name;  // UTF-8 of the adapter's description
    std::string vendor;
    std::uint32_t vendorId = 0;
    std::uint32_t deviceId = 0;
    std::uint64_t dedicatedMemory = 0;  // bytes
    std::uint64_t sharedMemory = 0;     // bytes
    std::uint32_t featureLevel = velmora::gpu::kFeatureLevel11_0;
    // Identity of the adapter across enumerations; a cached pipeline is only
    // reused on the adapter it was built for.
    velmora::gpu::Luid luid;
};

// Throws the failure text of `step` when `hr` is a failure.
void VL_throwIfFailed(const char* step, velmora::gpu::HResult hr);

// Hardware adapters (and software ones where admitted) that make a device, in
// high-performance order. Throws on factory, enumeration and description failures.
// `skippedSoftware`, when given, counts the software adapters left out
// because the platform does not admit them.
std::vector<VL_GpuAdapterInfo> VL_enumerateD3D12Adapters(std::uint32_t* skippedSoftware = nullptr);

std::string VL_gpuVendorName(std::uint32_t vendorId);
// "11_0", "11_1", "12_0", "12_1" or "unknown".
std::string VL_featureLevelText(std::uint32_t featureLevel);
// UTF-8 of a NUL-terminated wide string; "" for null or empty. Invalid code
// points become U+FFFD.
std::string VL_wideToUtf8(const wchar_t* text);
// The text made safe for the inside of a JSON string value.
std::string VL_escapeJsonString(const std::string& text);

// The probe JSON behind gpu_probe_devices.
std::string VL_probeGpuDevices();

inline constexpr const char* VL_kNoCompatibleAdapter = "No compatible hardware D3D12 adapter was found.";
