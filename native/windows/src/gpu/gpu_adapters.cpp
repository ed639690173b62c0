/*
 * Lists the D3D12 adapters that can create a device and reports them as JSON. The probe times one
 * enumeration and then formats its result, so a factory, enumeration or description failure throws
 * before any JSON exists. Wide descriptions become UTF-8 during enumeration and are escaped only
 * when written out, so the list itself holds plain text. Nothing is cached here: each enumeration
 * makes a new factory and keeps the adapters it accepts, but not the devices it tested them with.
 */
#include "gpu/gpu_adapters.h"

#include <chrono>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "runtime/counting.h"
#include "text/failure.h"
#include "text/text_files.h"

namespace gpu = velmora::gpu;

void VL_throwIfFailed(const char* step, gpu::HResult hr) {
    if (!gpu::failed(hr)) return;
    // A failing HRESULT has its top bit set, so %X yields eight digits without padding, as in
    // 887A0005; with the terminator that fits the buffer.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(static_cast<std::uint32_t>(hr)));
    VL_fail(std::string(step) + " failed with HRESULT 0x" + hex);
}

std::string VL_gpuVendorName(std::uint32_t vendorId) {
    switch (vendorId) {
        case 0x1002: return "AMD";
        case 0x10DE: return "NVIDIA";
        case 0x1414: return "Microsoft";
        case 0x8086: return "Intel";
        default: break;
    }
    // Unlisted ids stay identifiable by number, without zero padding: 0xABC becomes "Vendor
    // 0xABC".
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", vendorId);
    return std::string("Vendor 0x") + hex;
}

std::string VL_featureLevelText(std::uint32_t featureLevel) {
    switch (featureLevel) {
        case gpu::kFeatureLevel11_0: return "11_0";
        case gpu::kFeatureLevel11_1: return "11_1";
        case gpu::kFeatureLevel12_0: return "12_0";
        case gpu::kFeatureLevel12_1: return "12_1";
        default: return "unknown";
    }
}


std::string VL_wideToUtf8(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    constexpr std::uint32_t kReplacement = 0xFFFD;
    for (const wchar_t* p = text; *p != 0; ++p) {
        auto cp = static_cast<std::uint32_t>(*p);
        // Only a two-byte wchar_t carries surrogate pairs; where it is wider, each element is a
        // whole code point. Reading p[1] stays inside the string, because at the last character it
        // is the terminator, which fails the low-half test.
        if (sizeof(wchar_t) == 2 && cp >= 0xD800 && cp <= 0xDBFF) {
            // UTF-16: a high surrogate needs its low half.
            const auto low = static_cast<std::uint32_t>(p[1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The extra step of p keeps the low half from being read again as a lone
                // surrogate.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++p;
            } else {
                cp = kReplacement;
            }
        } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            // Reached by a low half with no high half before it, and by wide elements that are no
            // valid code point.
            cp = kReplacement;
        }
        VL_appendUtf8(out, cp);
    }
    return out;
}

std::string VL_escapeJsonString(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the
        // control-character test below; as unsigned they are copied through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case 0x22: out += "\\\""; break;
            case 0x5C: out += "\\\\"; break;
            default:
                if (byte < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
                    out += escaped;
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

std::vector<VL_GpuAdapterInfo> VL_enumerateD3D12Adapters(std::uint32_t* skippedSoftware) {
    // Reset before anything can throw, so the caller never reads a count left from an earlier
    // call.
    if (skippedSoftware != nullptr) *skippedSoftware = 0;
    std::shared_ptr<gpu::Factory> factory;
    VL_throwIfFailed("CreateDXGIFactory2", gpu::CreateFactory(0, &factory));
    std::vector<VL_GpuAdapterInfo> adapters;
    for (std::uint32_t i = 0;; ++i) {
        std::shared_ptr<gpu::Adapter> adapter;
        const gpu::HResult found =
            factory->EnumAdapterByGpuPreference(i, gpu::GpuPreference::kHighPerformance, &adapter);
        // Running past the last adapter is the normal end of the loop, so it must be tested before
        // the failure check, which would throw on it.
        if (found == gpu::kErrorNotFound) break;
        VL_throwIfFailed("EnumAdapterByGpuPreference", found);
        gpu::AdapterDesc desc;
        VL_throwIfFailed("IDXGIAdapter1::GetDesc1", adapter->GetDesc1(&desc));
        // Software adapters serve only where the platform admits them (tests, CI, demo).
        if ((desc.flags & gpu::kAdapterFlagSoftware) != 0 && !gpu::softwareAdaptersAdmitted()) {
            if (skippedSoftware != nullptr) ++*skippedSoftware;
            continue;
        }
        std::shared_ptr<gpu::Device> device;
        // An adapter that cannot make an 11_0 device is dropped without an error or a count. The
        // device serves only this test and the level query, and is released at the end of the
        // iteration.
        if (gpu::failed(gpu::CreateDevice(adapter.get(), gpu::kFeatureLevel11_0, &device))) continue;
        const std::uint32_t requested[] = {gpu::kFeatureLevel12_1, gpu::kFeatureLevel12_0, gpu::kFeatureLevel11_1,
                                           gpu::kFeatureLevel11_0};
        gpu::FeatureDataFeatureLevels levels;
        // Must equal the length of the array above, which has to outlive the query because only
        // its address is passed.
        levels.numFeatureLevels = 4;
        levels.featureLevelsRequested = requested;
        const bool known = !gpu::failed(device->CheckFeatureSupport(gpu::Feature::kFeatureLevels, &levels,
                                                                    sizeof levels));
        VL_GpuAdapterInfo info;
        // Not the enumeration number i: if adapter 1 of 0, 1, 2 is skipped, adapter 2 gets index
        // 1.
        info.index = adapters.size();
        info.adapter = adapter;
        info.name = VL_wideToUtf8(desc.description);
        info.vendor = VL_gpuVendorName(desc.vendorId);
        info.vendorId = desc.vendorId;
        info.deviceId = desc.deviceId;
        info.dedicatedMemory = desc.dedicatedVideoMemory;
        info.sharedMemory = desc.sharedSystemMemory;
        // If the query fails, 11_0 still holds, since the device was created at that level.
        info.featureLevel = known ? levels.maxSupportedFeatureLevel : gpu::kFeatureLevel11_0;
        info.luid = desc.adapterLuid;
        adapters.push_back(std::move(info));
    }
    return adapters;
}

std::string VL_probeGpuDevices() {
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t skipped = 0;
    const auto adapters = VL_enumerateD3D12Adapters(&skipped);
    // Taken before formatting, so the figure covers enumeration and the device tests only.
    const double probeMs = velmora::runtime::elapsedMs(start);
    std::ostringstream json;
    json << "{\"status\":\"ok\",\"backend\":\"D3D12\",\"rendererActive\":true,\"probeMs\":" << std::fixed
         << std::setprecision(3) << probeMs << ",\"devices\":[";
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        const VL_GpuAdapterInfo& a = adapters[i];
        if (i > 0) json << ',';
        // Ids are written in decimal, so 0x10DE appears as 4318. Shifting by 20 turns bytes into
        // whole mebibytes, rounding down: 8589934592 becomes 8192.
        json << "{\"index\":" << a.index << ",\"name\":\"" << VL_escapeJsonString(a.name) << "\",\"vendor\":\""
             << VL_escapeJsonString(a.vendor) << "\",\"vendorId\":" << a.vendorId << ",\"deviceId\":" << a.deviceId
             << ",\"dedicatedMemoryMB\":" << (a.dedicatedMemory >> 20) << ",\"sharedMemoryMB\":"
             << (a.sharedMemory >> 20) << ",\"featureLevel\":\"" << VL_featureLevelText(a.featureLevel) << "\"}";
    }
    json << "]";
    // An empty list says why, so "ok" with nothing in it is never a puzzle.
    if (adapters.empty()) {
        json << ",\"reason\":\"No D3D12 device with feature level 11_0 or above was found";
        if (skipped > 0) {
            json << "; " << skipped
                 << " software adapter(s) were left out: set VELMORA_GPU_ALLOW_SOFTWARE=1 to use them";
        }
        json << ".\"";
    }
    json << "}";
    return json.str();
}
