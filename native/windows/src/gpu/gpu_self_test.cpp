/*
 * Times and checks a compute dispatch on one chosen D3D12 adapter and reports the outcome as JSON.
 * A request string is parsed and clamped, then runOnDevice takes one RunObjects set through
 * device, shader, pipeline, buffers, recording, submission and readback, gathering timings and
 * errors in a Measured. The steps depend on their order, since later ones use objects that earlier
 * ones stored. Failures are thrown; after submission the set first goes to the deferred-release
 * list, because the GPU may still be using it.
 */
#include "gpu/gpu_self_test.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "gpu/gpu_adapters.h"
#include "gpu/gpu_buffers.h"
#include "text/fields.h"
#include "gpu/gpu_deferred_release.h"
#include "runtime/counting.h"
#include "text/failure.h"

namespace gpu = velmora::gpu;

namespace {

constexpr const char* kProbeShaderName = "VelmoraGpuProbe.hlsl";
// A thread handles the element whose index is its dispatch id. The dispatch is rounded up to whole
// groups of 256 threads, so the index test stops surplus threads of the last group from touching
// anything past valueCount. The loop is the same recurrence that expectedValue runs on the CPU, so
// a changed constant here must change there too.
constexpr const char* kProbeShader = R"(RWStructuredBuffer<float> values : register(u0);

cbuffer TestParameters : register(b0)
{
    uint valueCount;
    uint iterationCount;
};

[numthreads(256, 1, 1)]
void main(uint3 dispatchThreadId : SV_DispatchThreadID)
{
    uint index = dispatchThreadId.x;
    if (index >= valueCount)
    {
        return;
    }
    float value = values[index];
    [loop]
    for (uint iteration = 0; iteration < iterationCount; ++iteration)
    {
        value = mad(value, 1.000001f, 0.000001f);
    }
    values[index] = value;
}
)";

// Counts of 4-byte floats: the default is 16 MiB, the minimum 1 MiB and the maximum 32 MiB. The
// maximum needs 8388608 / 256 = 32768 thread groups, below D3D12's limit of 65535 per dimension.
constexpr long long kDefaultElements = 4194304;
constexpr long long kMinElements = 262144;
constexpr long long kMaxElements = 8388608;
constexpr int kDefaultIterations = 64;
constexpr std::uint32_t kWaitMilliseconds = 15000;

using velmora::runtime::elapsedMs;

std::string blobText(const std::shared_ptr<gpu::Blob>& blob) {
    return std::string(static_cast<const char*>(blob->GetBufferPointer()), blob->GetBufferSize());
}

// Everything a run creates. Once the command list has been submitted, a
// failure hands the whole set to the deferred-release list instead of
// releasing what the GPU may still be using.
struct RunObjects : VL_GpuSubmissionObjects {
    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::CommandQueue> queue;
    std::shared_ptr<gpu::Blob> shader, shaderErrors, rootBlob, rootErrors;
    std::shared_ptr<gpu::RootSignature> rootSignature;
    std::shared_ptr<gpu::PipelineState> pipeline;
    std::shared_ptr<gpu::Resource> gpuBuffer, upload, readback, timestampReadback;
};

// The CPU's result for input position p: separate single-precision multiply and add.
float expectedValue(std::uint64_t p, int iterations) {
    // Repeats the input pattern of createValueBuffers, so both must change together. Multiples of
    // 1/1024 below 1 are exact in a float, so CPU and GPU start from the same value. Position
    // 4194303 gives 1023 / 1024 = 0.9990234375.
    float value = static_cast<float>(p % 1024) / 1024.0f;
    for (int i = 0; i < iterations; ++i) {
        // The product is rounded to a float before the addition. HLSL leaves open whether mad
        // rounds in between, so the last bits may differ and verifyResults compares with a
        // tolerance.
        const float product = value * 1.000001f;
        value = product + 0.000001f;
    }
    return value;
}

// Filled step by step during a run. The zero in gpuDispatchMs stays when the timestamps give no
// usable interval, and verified starts true because verifyResults can only clear it.
struct Measured {
    double compileMs = 0.0;
    double gpuDispatchMs = 0.0;
    double executeReadbackMs = 0.0;
    bool verified = true;
    double maxError = 0.0;
};

void createDevice(RunObjects& o, const VL_GpuAdapterInfo& adapter) {
    VL_throwIfFailed("D3D12CreateDevice", gpu::CreateDevice(adapter.adapter.get(), gpu::kFeatureLevel11_0, &o.device));
    gpu::CommandQueueDesc queueDesc;
    // The queue type has to agree with the type of the allocator and list made in recordCommands.
    queueDesc.type = gpu::CommandListType::kCompute;
    VL_throwIfFailed("CreateCommandQueue", o.device->CreateCommandQueue(&queueDesc, &o.queue));
}

void compileProbe(RunObjects& o, Measured& m) {
    const auto compileStart = std::chrono::steady_clock::now();
    const gpu::HResult compiled =
        gpu::CompileShader(kProbeShader, std::strlen(kProbeShader), kProbeShaderName, nullptr, nullptr, "main",
                           "cs_5_0", gpu::kCompileOptimizationLevel3, 0, &o.shader, &o.shaderErrors);
    m.compileMs = elapsedMs(compileStart);
    // The compiler may fail without producing an error blob, hence the fixed text for a null one.
    if (gpu::failed(compiled)) {
        VL_fail("D3DCompile failed: " +
                (o.shaderErrors ? blobText(o.shaderErrors) : std::string("No compiler details were returned.")));
    }
}

// One UAV table and two root constants (count, iterations).
void createPipeline(RunObjects& o) {
    gpu::DescriptorRange uavRange{gpu::DescriptorRangeType::kUav, 1, 0, 0, gpu::kDescriptorRangeOffsetAppend};
    gpu::RootParameter params[2];
    params[0].parameterType = gpu::RootParameterType::kDescriptorTable;
    params[0].descriptorTable = {1, &uavRange};
    params[1].parameterType = gpu::RootParameterType::k32BitConstants;
    // Register b0, space 0, two 32-bit values. recordCommands must pass them in the order of the
    // cbuffer: valueCount, then iterationCount.
    params[1].constants = {0, 0, 2};
    gpu::RootSignatureDesc rootDesc;
    rootDesc.numParameters = 2;
    rootDesc.parameters = params;
    // CreateRootSignature takes the serialized form, so the description becomes a blob first.
    // uavRange and params are locals read through pointers here and must still be alive at this
    // call.
    if (gpu::failed(gpu::SerializeRootSignature(&rootDesc, gpu::kRootSignatureVersion1, &o.rootBlob, &o.rootErrors))) {
        VL_fail("D3D12SerializeRootSignature failed: " +
                (o.rootErrors ? blobText(o.rootErrors) : std::string("No root-signature details were returned.")));
    }
    VL_throwIfFailed("CreateRootSignature", o.device->CreateRootSignature(0, o.rootBlob->GetBufferPointer(),
                                                                         o.rootBlob->GetBufferSize(), &o.rootSignature));
    gpu::ComputePipelineStateDesc pipelineDesc;
    pipelineDesc.rootSignature = o.rootSignature.get();
    pipelineDesc.cs = {o.shader->GetBufferPointer(), o.shader->GetBufferSize()};
    VL_throwIfFailed("CreateComputePipelineState", o.device->CreateComputePipelineState(&pipelineDesc, &o.pipeline));
}

// The values buffer, its upload (filled with the input pattern) and readback.
void createValueBuffers(RunObjects& o, std::uint32_t elements, std::uint64_t bytes) {
    const auto defaultHeap = VL_gpuHeap(gpu::HeapType::kDefault);
    const auto uploadHeap = VL_gpuHeap(gpu::HeapType::kUpload);
    const auto readbackHeap = VL_gpuHeap(gpu::HeapType::kReadback);
    // The unordered-access flag is required for the buffer that gets the UAV; upload and readback
    // only take part in copies and use the plain description.
    const auto uavDesc = VL_gpuBufferDesc(bytes, gpu::kResourceFlagAllowUnorderedAccess);
    const auto plainDesc = VL_gpuBufferDesc(bytes, gpu::kResourceFlagNone);
    VL_throwIfFailed("Create GPU buffer", o.device->CreateCommittedResource(&defaultHeap, gpu::kHeapFlagNone, &uavDesc,
                                                                           gpu::kStateCopyDest, &o.gpuBuffer));
    // D3D12 requires buffers on an upload heap to start in the generic-read state, and those on a
    // readback heap to start as copy destinations.
    VL_throwIfFailed("Create upload buffer", o.device->CreateCommittedResource(&uploadHeap, gpu::kHeapFlagNone,
                                                                              &plainDesc, gpu::kStateGenericRead,
                                                                              &o.upload));
    VL_throwIfFailed("Create result readback buffer",
                     o.device->CreateCommittedResource(&readbackHeap, gpu::kHeapFlagNone, &plainDesc,
                                                       gpu::kStateCopyDest, &o.readback));

    void* mapped = nullptr;
    const gpu::Range nothingRead{0, 0};
    VL_throwIfFailed("Map upload buffer", o.upload->Map(0, &nothingRead, &mapped));
    auto* input = static_cast<float*>(mapped);
    // The pattern repeats every 1024 elements: element 512 is 0.5 and element 1024 is 0 again.
    // expectedValue can therefore rebuild an input from its position alone.
    for (std::uint32_t i = 0; i < elements; ++i) input[i] = static_cast<float>(i % 1024) / 1024.0f;
    o.upload->Unmap(0, nullptr);
}

// The shader-visible UAV of the values and the two dispatch timestamps with their readback.
void createViewAndTimestamps(RunObjects& o, std::uint32_t elements) {
    gpu::DescriptorHeapDesc heapDesc;
    heapDesc.type = gpu::DescriptorHeapType::kCbvSrvUav;
    heapDesc.numDescriptors = 1;
    heapDesc.flags = gpu::kDescriptorHeapFlagShaderVisible;
    VL_throwIfFailed("CreateDescriptorHeap", o.device->CreateDescriptorHeap(&heapDesc, &o.descriptors));
    gpu::UnorderedAccessViewDesc view;
    // An unknown format with a stride of 4 bytes describes a structured buffer of floats, as the
    // shader declares it.
    view.format = gpu::kFormatUnknown;
    view.viewDimension = gpu::kViewDimensionBuffer;
    view.buffer.firstElement = 0;
    view.buffer.numElements = elements;
    view.buffer.structureByteStride = 4;
    o.device->CreateUnorderedAccessView(o.gpuBuffer.get(), nullptr, &view,
                                        o.descriptors->GetCPUDescriptorHandleForHeapStart());

    const auto readbackHeap = VL_gpuHeap(gpu::HeapType::kReadback);
    gpu::QueryHeapDesc queryDesc{gpu::QueryHeapType::kTimestamp, 2, 0};
    VL_throwIfFailed("Create timestamp query heap", o.device->CreateQueryHeap(&queryDesc, &o.timestamps));
    const auto stampDesc = VL_gpuBufferDesc(16, gpu::kResourceFlagNone);
    VL_throwIfFailed("Create timestamp readback buffer",
                     o.device->CreateCommittedResource(&readbackHeap, gpu::kHeapFlagNone, &stampDesc,
                                                       gpu::kStateCopyDest, &o.timestampReadback));
}

// Upload, timed dispatch, copy out of values and timestamps; closed.
void recordCommands(RunObjects& o, std::uint32_t elements, std::uint32_t iterations, std::uint64_t bytes) {
    VL_throwIfFailed("CreateCommandAllocator",
                     o.device->CreateCommandAllocator(gpu::CommandListType::kCompute, &o.allocator));
    VL_throwIfFailed("CreateCommandList", o.device->CreateCommandList(0, gpu::CommandListType::kCompute,
                                                                     o.allocator.get(), o.pipeline.get(), &o.list));

    gpu::CommandList& list = *o.list;
    list.CopyBufferRegion(o.gpuBuffer.get(), 0, o.upload.get(), 0, bytes);
    // The shader may write the buffer only after it has left the copy state, so this barrier must
    // stand between the copy and the dispatch.
    const gpu::ResourceBarrier toUnordered =
        VL_gpuTransition(o.gpuBuffer.get(), gpu::kStateCopyDest, gpu::kStateUnorderedAccess);
    list.ResourceBarrier(1, &toUnordered);
    // The heap has to be set before a table that points into it, and the root signature before the
    // root arguments, since changing the signature invalidates them.
    gpu::DescriptorHeap* heaps[] = {o.descriptors.get()};
    list.SetDescriptorHeaps(1, heaps);
    list.SetComputeRootSignature(o.rootSignature.get());
    list.SetPipelineState(o.pipeline.get());
    list.SetComputeRootDescriptorTable(0, o.descriptors->GetGPUDescriptorHandleForHeapStart());
    const std::uint32_t constants[2] = {elements, iterations};
    list.SetComputeRoot32BitConstants(1, 2, constants, 0);
    // A timestamp has no begin call: EndQuery alone writes the tick. The two queries enclose just
    // the dispatch, leaving the copies outside the measured interval.
    list.EndQuery(o.timestamps.get(), gpu::QueryType::kTimestamp, 0);
    // Rounds up to whole groups: 262144 elements give 1024 groups, and 262145 give 1025, where a
    // single thread of the last group passes the shader's index test.
    list.Dispatch((elements + 255) >> 8, 1, 1);
    list.EndQuery(o.timestamps.get(), gpu::QueryType::kTimestamp, 1);
    VL_gpuCopyOutWritten(list, o.gpuBuffer.get(), o.readback.get(), bytes);
    list.ResolveQueryData(o.timestamps.get(), gpu::QueryType::kTimestamp, 0, 2, o.timestampReadback.get(), 0);
    VL_throwIfFailed("Close command list", list.Close());
}

// Submits the list and waits for its fence; `submitted` turns true the moment
// the GPU may use the objects.
void executeAndWait(RunObjects& o, Measured& m, bool& submitted) {
    // The fence starts at 0 and the queue sets it to 1 after the list, so a value of 1 means the
    // GPU is done with the objects.
    VL_throwIfFailed("CreateFence", o.device->CreateFence(0, 0, &o.fence));
    o.event = gpu::CreateEventObject(false, false);
    if (!o.event) VL_fail("CreateEvent failed for the D3D12 self-test.");

    const auto executeStart = std::chrono::steady_clock::now();
    gpu::CommandList* lists[] = {o.list.get()};
    o.queue->ExecuteCommandLists(1, lists);
    // Set before Signal, whose failure would also leave the list with the GPU.
    submitted = true;
    VL_throwIfFailed("Signal GPU fence", o.queue->Signal(o.fence.get(), 1));
    if (o.fence->GetCompletedValue() < 1) {
        VL_throwIfFailed("SetEventOnCompletion", o.fence->SetEventOnCompletion(1, o.event.get()));
        // A wait that ends in any way other than a signaled event is thrown as a timeout, and the
        // caller then defers the release.
        if (gpu::WaitForSingleObject(o.event.get(), kWaitMilliseconds) != gpu::kWaitObject0) {
            VL_fail("The D3D12 self-test timed out while waiting for the GPU.");
        }
    }
    // Covers the upload copy, the dispatch and the copy back on the GPU, but not the CPU's later
    // reading of the results.
    m.executeReadbackMs = elapsedMs(executeStart);
}

void readDispatchTime(RunObjects& o, Measured& m) {
    std::uint64_t frequency = 0;
    VL_throwIfFailed("GetTimestampFrequency", o.queue->GetTimestampFrequency(&frequency));
    void* mapped = nullptr;
    const gpu::Range stampRange{0, 16};
    VL_throwIfFailed("Map timestamp readback", o.timestampReadback->Map(0, &stampRange, &mapped));
    std::uint64_t ticks[2];
    std::memcpy(ticks, mapped, sizeof ticks);
    o.timestampReadback->Unmap(0, nullptr);
    // Prevents a division by zero and an unsigned wrap when the second tick is smaller;
    // gpuDispatchMs then stays 0. At 10000000 ticks per second, a difference of 50000 ticks gives
    // 5 ms.
    if (frequency != 0 && ticks[1] >= ticks[0]) {
        m.gpuDispatchMs = static_cast<double>(ticks[1] - ticks[0]) * 1000.0 / static_cast<double>(frequency);
    }
}

// The first, middle and last results against the CPU's.
void verifyResults(RunObjects& o, std::uint32_t elements, std::uint32_t iterations, std::uint64_t bytes, Measured& m) {
    void* mapped = nullptr;
    const gpu::Range resultRange{0, static_cast<std::size_t>(bytes)};
    VL_throwIfFailed("Map result readback", o.readback->Map(0, &resultRange, &mapped));
    const auto* results = static_cast<const float*>(mapped);
    // With the default 4194304 elements the positions are 0, 2097152 and 4194303, whose inputs are
    // 0, 0 and 0.9990234375.
    for (const std::uint64_t p : {std::uint64_t{0}, std::uint64_t{elements / 2}, std::uint64_t{elements - 1}}) {
        const float value = results[p];
        const double difference =
            std::fabs(static_cast<double>(value) - static_cast<double>(expectedValue(p, static_cast<int>(iterations))));
        m.maxError = std::max(m.maxError, difference);
        // The finite test is needed for NaN: a comparison with NaN is false, so the tolerance
        // alone would let it pass. std::max above keeps the old maxError in that case.
        if (!std::isfinite(value) || difference > 0.0005) m.verified = false;
    }
    o.readback->Unmap(0, nullptr);
}

// Runs the steps in the order their objects are needed. submitted goes by reference because a step
// may throw and the caller must still learn whether the GPU has the list.
void runOnDevice(RunObjects& o, const VL_GpuAdapterInfo& adapter, std::uint32_t elements, std::uint32_t iterations,
                 Measured& m, bool& submitted) {
    const std::uint64_t bytes = std::uint64_t{elements} * 4;
    createDevice(o, adapter);
    compileProbe(o, m);
    createPipeline(o);
    createValueBuffers(o, elements, bytes);
    createViewAndTimestamps(o, elements);
    recordCommands(o, elements, iterations, bytes);
    executeAndWait(o, m, submitted);
    readDispatchTime(o, m);
    verifyResults(o, elements, iterations, bytes, m);
}

}  // namespace

// Starts with one empty field, so even an empty text gives one field and a caller may read
// fields[0] untested. Empty parts are kept: "1||64" gives "1", "" and "64".
std::vector<std::string> VL_splitAtPipes(const std::string& text) {
    std::vector<std::string> fields(1);
    for (const char c : text) {
        if (c == '|') {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

// Missing trailing fields take the defaults, while a field that is present but empty still goes to
// the conversion. Fields after the third are ignored. The adapter index is checked later, because
// its range depends on the adapters found.
VL_GpuSelfTestRequest VL_parseGpuSelfTestRequest(const std::string& request) {
    const auto fields = VL_splitAtPipes(request);
    VL_GpuSelfTestRequest out;
    out.adapterIndex = VL_fieldToInt32(fields[0], "adapterIndex");
    out.elements = fields.size() > 1 ? VL_fieldToInt64(fields[1], "elements") : kDefaultElements;
    // Counts outside the limits move to the nearest one: 1000 becomes 262144. This also makes the
    // later cast to 32 bits lossless.
    out.elements = std::max(std::min(out.elements, kMaxElements), kMinElements);
    out.iterations = fields.size() > 2 ? VL_fieldToInt32(fields[2], "iterations") : kDefaultIterations;
    out.iterations = std::clamp(out.iterations, 1, 256);
    return out;
}

std::string VL_runGpuSelfTest(const std::string& request) {
    const VL_GpuSelfTestRequest parsed = VL_parseGpuSelfTestRequest(request);
    const int adapterIndex = parsed.adapterIndex;
    const long long elements = parsed.elements;
    const int iterations = parsed.iterations;

    VL_sweepDeferredReleases();
    const auto adapters = VL_enumerateD3D12Adapters();
    if (adapters.empty()) VL_fail(VL_kNoCompatibleAdapter);
    // A bad index is an error here rather than a fallback, so the report cannot describe another
    // adapter than the one asked for.
    if (adapterIndex < 0 || static_cast<std::size_t>(adapterIndex) >= adapters.size()) {
        VL_fail("The requested GPU adapter index is not available.");
    }
    const VL_GpuAdapterInfo& adapter = adapters[static_cast<std::size_t>(adapterIndex)];

    // Starts after the adapters were listed, so totalMs leaves that time out.
    const auto start = std::chrono::steady_clock::now();
    // Shared ownership lets the deferred-release list keep the whole set after this function has
    // thrown.
    auto objects = std::make_shared<RunObjects>();
    Measured m;
    bool submitted = false;
    try {
        runOnDevice(*objects, adapter, static_cast<std::uint32_t>(elements), static_cast<std::uint32_t>(iterations),
                    m, submitted);
    } catch (...) {
        // The GPU may still run the submitted list: keep what it uses until its fence has passed.
        if (submitted) VL_deferReleaseUntilFence(objects->device, objects->fence, 1, objects);
        throw;
    }
    const double totalMs = elapsedMs(start);

    // std::fixed and a precision stay in force until changed, so the field order matters: two
    // decimals for bufferMB (4194304 elements give 16.00), three for the times, eight for
    // maxError.
    std::ostringstream json;
    json << "{\"status\":\"" << (m.verified ? "ok" : "verification_failed") << "\",\"backend\":\"D3D12\""
         << ",\"adapterIndex\":" << adapter.index << ",\"adapterName\":\"" << VL_escapeJsonString(adapter.name)
         << "\",\"vendor\":\"" << VL_escapeJsonString(adapter.vendor) << "\",\"featureLevel\":\""
         << VL_featureLevelText(adapter.featureLevel) << "\",\"elements\":" << elements
         << ",\"iterations\":" << iterations << std::fixed << std::setprecision(2)
         << ",\"bufferMB\":" << static_cast<double>(elements) * 4.0 / 1048576.0 << std::setprecision(3)
         << ",\"compileMs\":" << m.compileMs << ",\"gpuDispatchMs\":" << m.gpuDispatchMs
         << ",\"executeReadbackMs\":" << m.executeReadbackMs << ",\"totalMs\":" << totalMs
         << ",\"verified\":" << (m.verified ? "true" : "false") << std::setprecision(8)
         << ",\"maxError\":" << m.maxError << ",\"rendererActive\":true}";
    return json.str();
}
