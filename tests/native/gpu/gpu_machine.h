#pragma once
// Whether the glue's GPU tests that run shaders can run on this machine.

#include <cstring>
#include <memory>
#include <string>

#include "gpu.h"
#include "gpu/gpu_adapters.h"

namespace velmora::nativetest {

// Why the machine's GPU cannot run the add-on's shaders, or "" when it can:
// no device, or (Windows build only) a system compiler that refuses compute
// shaders with resources, as Wine's does. Elsewhere the compiler is ours and
// a refusal is a failure of the test itself.
inline std::string gpuShaderSkipReason() {
    if (VL_enumerateD3D12Adapters().empty()) return "no GPU device on this machine";
#ifdef _WIN32
    const char* shader = "RWStructuredBuffer<uint> o : register(u0);\n"
                         "[numthreads(64, 1, 1)] void main(uint3 id : SV_DispatchThreadID) { o[id.x] = id.x; }\n";
    std::shared_ptr<gpu::Blob> code, errors;
    if (gpu::failed(gpu::CompileShader(shader, std::strlen(shader), "probe.hlsl", nullptr, nullptr, "main", "cs_5_0",
                                       0, 0, &code, &errors))) {
        const std::string text =
            errors ? std::string(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize()) : "";
        return "the system's HLSL compiler refuses compute shaders with resources: " + text;
    }
#endif
    return "";
}

}  // namespace velmora::nativetest
