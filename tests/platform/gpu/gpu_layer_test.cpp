// The GPU layer on the machine's device (Vulkan on Linux, Direct3D 12 on
// Windows; the software device is admitted here): adapters are listed, HLSL
// compiled at run time really runs, and the test seam reaches its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu.h"
#include "gpu_testing.h"

namespace gpu = velmora::gpu;

namespace {

// out[i] = a[i] * scale + b[i % bCount] for i < count; untouched beyond.
const char* kShader = R"(
StructuredBuffer<float> a : register(t0);
StructuredBuffer<float> b : register(t1);
RWStructuredBuffer<float> result : register(u0);
cbuffer Constants : register(b0) { uint count; float scale; uint bCount; };
[numthreads(64, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    if (id.x >= count) return;
    result[id.x] = a[id.x] * scale + b[id.x % bCount];
}
)";

// Runs nothing: enough for every call around a dispatch. Wine's compiler,
// which refuses kShader, compiles it.
const char* kEmptyShader = "[numthreads(64, 1, 1)] void main() {}";

// Takes exactly GetBufferSize() bytes and does not stop at a terminator, so tests that compare a
// whole message also require that the size counts no trailing null. A null blob gives an empty
// text.
std::string text(const std::shared_ptr<gpu::Blob>& blob) {
    return blob ? std::string(static_cast<const char*>(blob->GetBufferPointer()), blob->GetBufferSize()) : "";
}

// Every test starts from a reset test seam with software devices admitted and ends with another
// reset. Tests that look for leaked objects release all their handles and then compare the live
// count with baseline.
class GpuLayer : public ::testing::Test {
protected:
    void SetUp() override {
        // The hooks of the seam are free functions, so their state is shared by all tests. The
        // reset comes first, because it would undo the admission of software adapters made on the
        // next line.
        gpu::testing::reset();
        gpu::testing::admitSoftwareAdapters(true);
        // Counted before the test body makes anything, so it is the number to which the count must
        // return.
        baseline = gpu::testing::liveObjects();
    }
    // Also runs after a fatal assertion or a skip, so an injected failure or a held signal does
    // not reach the next test.
    void TearDown() override { gpu::testing::reset(); }

    // The first adapter that makes a device, or null.
    std::shared_ptr<gpu::Device> firstDevice() {
        // A missing factory and a list in which no adapter makes a device both give null, which
        // the callers turn into a skip. The factory and adapter pointers are local, so a caller
        // holds only the device.
        std::shared_ptr<gpu::Factory> factory;
        if (gpu::failed(gpu::CreateFactory(0, &factory))) return nullptr;
        std::shared_ptr<gpu::Adapter> adapter;
        // Any answer other than kOk ends the walk, the usual one being kErrorNotFound past the
        // last adapter.
        for (std::uint32_t i = 0;
             factory->EnumAdapterByGpuPreference(i, gpu::GpuPreference::kHighPerformance, &adapter) == gpu::kOk; ++i) {
            std::shared_ptr<gpu::Device> device;
            // An adapter that refuses is passed over and the next index is tried, so the result
            // need not come from the preferred adapter.
            if (gpu::CreateDevice(adapter.get(), gpu::kFeatureLevel11_0, &device) == gpu::kOk) return device;
        }
        return nullptr;
    }

    // Makes a buffer of the given size in bytes and leaves the other fields of the description at
    // their defaults. The state has to suit the heap: upload buffers start as kStateGenericRead
    // and readback buffers as kStateCopyDest, and other states are refused.
    std::shared_ptr<gpu::Resource> buffer(gpu::Device& device, gpu::HeapType heap, std::uint64_t bytes,
                                          gpu::ResourceStates state, std::uint32_t flags = gpu::kResourceFlagNone) {
        gpu::HeapProperties props;
        props.type = heap;
        gpu::ResourceDesc desc;
        desc.width = bytes;
        desc.flags = flags;
        std::shared_ptr<gpu::Resource> out;
        // An ASSERT macro returns without a value and so cannot stand in a function that returns
        // one. A failure here is recorded, the caller gets null and the test goes on.
        EXPECT_EQ(device.CreateCommittedResource(&props, gpu::kHeapFlagNone, &desc, state, &out), gpu::kOk);
        return out;
    }

    std::int64_t baseline = 0;
};

// Everything one dispatch of kShader needs, in the order the glue makes it.
struct Dispatch {
    // Members a test does not need stay null. Assigning a fresh Dispatch{} drops all handles at
    // once, which the two full dispatch tests do before they count live objects.
    std::shared_ptr<gpu::CommandQueue> queue;
    std::shared_ptr<gpu::RootSignature> root;
    std::shared_ptr<gpu::PipelineState> pipeline;
    // The CPU writes upload, and the GPU copies from it into the inputs. Results come back through
    // readback, and stamps receives the two timestamps.
    std::shared_ptr<gpu::Resource> upload, inputA, inputB, output, readback, stamps;
    std::shared_ptr<gpu::DescriptorHeap> heap;
    std::shared_ptr<gpu::QueryHeap> queries;
    std::shared_ptr<gpu::CommandAllocator> allocator;
    std::shared_ptr<gpu::CommandList> list;
    std::shared_ptr<gpu::Fence> fence;
};

// Why kShader cannot run here, or "" when it can. Only the Windows build may
// meet a system compiler that refuses compute shaders (Wine's refuses every
// one with a resource in it); elsewhere the compiler is ours and must work.
std::string computeShaderRefusal() {
#ifdef _WIN32
    // Asked before buildPipeline, which would record the same refusal as a test failure. On other
    // systems nothing is tried here, so a compiler that fails there does fail the test.
    std::shared_ptr<gpu::Blob> code, errors;
    if (gpu::failed(gpu::CompileShader(kShader, std::strlen(kShader), "layer_test.hlsl", nullptr, nullptr, "main",
                                       "cs_5_0", 0, 0, &code, &errors))) {
        return "the system's HLSL compiler refuses compute shaders with resources: " + text(errors);
    }
#endif
    return "";
}

// Fills in the queue, the root signature and the pipeline of d, and returns the first failing
// code. What was made before a failure stays in d. Only a compile failure is reported here,
// because its text would be lost with the local blob; the other codes are left to the caller's
// assertion.
gpu::HResult buildPipeline(gpu::Device& device, Dispatch& d, const char* shader = kShader) {
    gpu::CommandQueueDesc queueDesc;
    if (auto hr = device.CreateCommandQueue(&queueDesc, &d.queue); gpu::failed(hr)) return hr;
    // The code blob has to live until the pipeline is made, since the description at the end only
    // borrows its pointer.
    std::shared_ptr<gpu::Blob> code, errors;
    if (auto hr = gpu::CompileShader(shader, std::strlen(shader), "layer_test.hlsl", nullptr, nullptr, "main",
                                     "cs_5_0", gpu::kCompileOptimizationLevel3, 0, &code, &errors);
        gpu::failed(hr)) {
        ADD_FAILURE() << text(errors);
        return hr;
    }
    // Two shader-resource descriptors from register 0 cover t0 and t1 of kShader, and one
    // unordered-access descriptor covers u0. The third number is the first register, the fourth
    // the register space.
    gpu::DescriptorRange srvs{gpu::DescriptorRangeType::kSrv, 2, 0, 0, 0};
    gpu::DescriptorRange uav{gpu::DescriptorRangeType::kUav, 1, 0, 0, 0};
    gpu::RootParameter params[3];
    // The first two parameters rely on the default parameter type, the descriptor table. They
    // point at the local ranges, which must outlive the serialisation below.
    params[0].descriptorTable = {1, &srvs};
    params[1].descriptorTable = {1, &uav};
    params[2].parameterType = gpu::RootParameterType::k32BitConstants;
    // Register b0, space 0, three 32-bit values: count, scale and bCount in the order of the
    // shader's cbuffer.
    params[2].constants = {0, 0, 3};
    gpu::RootSignatureDesc rootDesc;
    rootDesc.numParameters = 3;
    rootDesc.parameters = params;
    std::shared_ptr<gpu::Blob> encoded;
    if (auto hr = gpu::SerializeRootSignature(&rootDesc, gpu::kRootSignatureVersion1, &encoded, &errors);
        gpu::failed(hr)) {
        return hr;
    }
    // The device takes the serialised bytes, not the description, so the two steps cannot be
    // swapped.
    if (auto hr = device.CreateRootSignature(0, encoded->GetBufferPointer(), encoded->GetBufferSize(), &d.root);
        gpu::failed(hr)) {
        return hr;
    }
    gpu::ComputePipelineStateDesc pipelineDesc;
    // A borrowed pointer: d.root remains the owner.
    pipelineDesc.rootSignature = d.root.get();
    pipelineDesc.cs = {code->GetBufferPointer(), code->GetBufferSize()};
    return device.CreateComputePipelineState(&pipelineDesc, &d.pipeline);
}

// Follows real numbers through the whole path: the CPU fills the upload buffer, the GPU copies it
// to the inputs, the shader writes the output, and that is copied to a buffer the CPU can read.
// The fence separates the GPU's part from the reading.
TEST_F(GpuLayer, RunsAnHlslComputeShaderWithViewsRootConstantsAndTimestamps) {
    auto device = firstDevice();
    if (!device) GTEST_SKIP() << "no GPU device on this machine";
    if (const std::string refusal = computeShaderRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
    constexpr std::uint32_t kCount = 1000;  // not a multiple of the group size
    // The dispatch starts 16 groups of 64 threads, 1024 in all, so the output has one slot for
    // each thread. The last 24 threads return early in the shader.
    constexpr std::uint32_t kSlots = kCount + 24;
    Dispatch d;
    ASSERT_EQ(buildPipeline(*device, d), gpu::kOk);

    // One upload buffer feeds both inputs: a at offset 0, b (3 values) after it.
    d.upload = buffer(*device, gpu::HeapType::kUpload, (kCount + 3) * 4, gpu::kStateGenericRead);
    // Both inputs start as copy destinations because a copy is the first thing that happens to
    // them.
    d.inputA = buffer(*device, gpu::HeapType::kDefault, kCount * 4, gpu::kStateCopyDest);
    d.inputB = buffer(*device, gpu::HeapType::kDefault, 3 * 4, gpu::kStateCopyDest);
    // Starts in the state the shader writes in, so no barrier is needed before the dispatch. The
    // flag is what permits an unordered-access view on it.
    d.output = buffer(*device, gpu::HeapType::kDefault, kSlots * 4, gpu::kStateUnorderedAccess,
                      gpu::kResourceFlagAllowUnorderedAccess);
    d.readback = buffer(*device, gpu::HeapType::kReadback, kSlots * 4, gpu::kStateCopyDest);
    // Two timestamps of 8 bytes each.
    d.stamps = buffer(*device, gpu::HeapType::kReadback, 16, gpu::kStateCopyDest);
    void* mapped = nullptr;
    // An empty read range tells Map that the CPU will only write.
    gpu::Range nothing{0, 0};
    ASSERT_EQ(d.upload->Map(0, &nothing, &mapped), gpu::kOk);
    auto* values = static_cast<float*>(mapped);
    // Halves this small are exact in a float, so the expected results carry no rounding from the
    // input.
    for (std::uint32_t i = 0; i < kCount; ++i) values[i] = static_cast<float>(i) * 0.5f;
    values[kCount] = 1.0f;
    values[kCount + 1] = 2.0f;
    values[kCount + 2] = 3.0f;
    d.upload->Unmap(0, nullptr);

    // Slots 0 and 1 hold the views of a and b, slot 2 the view of the output. The heap must be
    // shader visible because the command list binds it.
    gpu::DescriptorHeapDesc heapDesc{gpu::DescriptorHeapType::kCbvSrvUav, 3, gpu::kDescriptorHeapFlagShaderVisible, 0};
    ASSERT_EQ(device->CreateDescriptorHeap(&heapDesc, &d.heap), gpu::kOk);
    // The distance between two descriptors is set by the device, so slot n is found at the start
    // plus n times this step.
    const std::uint32_t step = device->GetDescriptorHandleIncrementSize(gpu::DescriptorHeapType::kCbvSrvUav);
    gpu::CpuDescriptorHandle slot = d.heap->GetCPUDescriptorHandleForHeapStart();
    gpu::ShaderResourceViewDesc srv;
    srv.buffer.numElements = kCount;
    srv.buffer.structureByteStride = 4;
    device->CreateShaderResourceView(d.inputA.get(), &srv, slot);
    // The same description serves for b with only its length changed.
    srv.buffer.numElements = 3;
    device->CreateShaderResourceView(d.inputB.get(), &srv, {slot.ptr + step});
    gpu::UnorderedAccessViewDesc uav;
    uav.buffer.numElements = kSlots;
    uav.buffer.structureByteStride = 4;
    // The null argument means that the view has no counter buffer.
    device->CreateUnorderedAccessView(d.output.get(), nullptr, &uav, {slot.ptr + 2 * step});

    gpu::QueryHeapDesc queryDesc{gpu::QueryHeapType::kTimestamp, 2, 0};
    ASSERT_EQ(device->CreateQueryHeap(&queryDesc, &d.queries), gpu::kOk);
    ASSERT_EQ(device->CreateCommandAllocator(gpu::CommandListType::kCompute, &d.allocator), gpu::kOk);
    ASSERT_EQ(device->CreateCommandList(0, gpu::CommandListType::kCompute, d.allocator.get(), d.pipeline.get(),
                                        &d.list),
              gpu::kOk);

    auto& list = *d.list;
    list.CopyBufferRegion(d.inputA.get(), 0, d.upload.get(), 0, kCount * 4);
    // The three floats of b: 12 bytes from byte 4000 of the upload buffer.
    list.CopyBufferRegion(d.inputB.get(), 0, d.upload.get(), kCount * 4, 12);
    gpu::ResourceBarrier toRead;
    toRead.transition = {d.inputA.get(), gpu::kBarrierAllSubresources, gpu::kStateCopyDest,
                         gpu::kStateNonPixelShaderResource};
    list.ResourceBarrier(1, &toRead);
    gpu::DescriptorHeap* heaps[] = {d.heap.get()};
    // The heap is set before the tables that point into it, and the root signature before its
    // arguments, because setting a new root signature discards the arguments bound so far.
    list.SetDescriptorHeaps(1, heaps);
    list.SetComputeRootSignature(d.root.get());
    list.SetPipelineState(d.pipeline.get());
    const gpu::GpuDescriptorHandle start = d.heap->GetGPUDescriptorHandleForHeapStart();
    list.SetComputeRootDescriptorTable(0, start);
    // Parameter 1 is the unordered-access table, so it starts at the third slot; parameter 0
    // covers the two slots before it.
    list.SetComputeRootDescriptorTable(1, {start.ptr + 2 * step});
    const float scale = 4.0f;
    // Root constants are raw 32-bit words. The middle one is filled below with the bit pattern of
    // the float, since a conversion would store the integer 4 and the shader would read a tiny
    // number.
    std::uint32_t constants[3] = {kCount, 0, 3};
    std::memcpy(&constants[1], &scale, 4);
    list.SetComputeRoot32BitConstants(2, 3, constants, 0);
    list.EndQuery(d.queries.get(), gpu::QueryType::kTimestamp, 0);
    // Rounds up to whole groups: (1000 + 63) / 64 is 16. Plain division would give 15 and leave
    // the last 40 elements unwritten.
    list.Dispatch((kCount + 63) / 64, 1, 1);
    list.EndQuery(d.queries.get(), gpu::QueryType::kTimestamp, 1);
    gpu::ResourceBarrier done;
    done.type = gpu::ResourceBarrierType::kUav;
    done.uav.resource = d.output.get();
    list.ResourceBarrier(1, &done);
    list.CopyBufferRegion(d.readback.get(), 0, d.output.get(), 0, kSlots * 4);
    // Query results are not readable by the CPU until they are resolved into a buffer: two values,
    // from offset 0 of stamps.
    list.ResolveQueryData(d.queries.get(), gpu::QueryType::kTimestamp, 0, 2, d.stamps.get(), 0);
    // The recording calls above return no code; a mistake in them comes out here.
    ASSERT_EQ(list.Close(), gpu::kOk);

    // The fence starts at 0 and the queue sets it to 1 after the submitted work, so the value 1
    // means that the list has finished.
    ASSERT_EQ(device->CreateFence(0, 0, &d.fence), gpu::kOk);
    auto event = gpu::CreateEventObject(false, false);
    ASSERT_NE(event, nullptr);
    gpu::CommandList* lists[] = {d.list.get()};
    d.queue->ExecuteCommandLists(1, lists);
    ASSERT_EQ(d.queue->Signal(d.fence.get(), 1), gpu::kOk);
    // Waits only if the GPU is not done yet. The wait is bounded, so a hung device fails the test
    // instead of blocking it.
    if (d.fence->GetCompletedValue() < 1) {
        ASSERT_EQ(d.fence->SetEventOnCompletion(1, event.get()), gpu::kOk);
        ASSERT_EQ(gpu::WaitForSingleObject(event.get(), 15000), gpu::kWaitObject0);
    }
    EXPECT_EQ(d.fence->GetCompletedValue(), 1u);

    // Valid only after the fence has been reached; before that the copy into this buffer may still
    // be running.
    ASSERT_EQ(d.readback->Map(0, nullptr, &mapped), gpu::kOk);
    const auto* out = static_cast<const float*>(mapped);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        // For i = 5 the input is 2.5, times 4 is 10, plus b[2] = 3 gives 13. The term i % 3 + 1
        // repeats the values 1, 2, 3 written behind a.
        ASSERT_FLOAT_EQ(out[i], static_cast<float>(i) * 0.5f * 4.0f + static_cast<float>(i % 3 + 1)) << i;
    }
    d.readback->Unmap(0, nullptr);

    std::uint64_t frequency = 0;
    ASSERT_EQ(d.queue->GetTimestampFrequency(&frequency), gpu::kOk);
    // Ticks become seconds by division by this frequency, so zero would be useless to a caller.
    EXPECT_GT(frequency, 0u);
    ASSERT_EQ(d.stamps->Map(0, nullptr, &mapped), gpu::kOk);
    std::uint64_t ticks[2];
    std::memcpy(ticks, mapped, sizeof ticks);
    // Equal stamps are accepted, since a short dispatch can fall within one tick of the clock.
    EXPECT_GE(ticks[1], ticks[0]);
    EXPECT_GT(ticks[1], 0u);

    // Every handle has to go before the count is taken: the objects in d, the event, then the
    // device. A count above baseline means that something still holds an object.
    d = Dispatch{};
    event.reset();
    device.reset();
    EXPECT_EQ(gpu::testing::liveObjects(), baseline);
}

// Walks the adapter list by index until the end is announced, and checks each device that can be
// made. An adapter without a device is no failure in itself.
TEST_F(GpuLayer, ListsTheMachinesAdaptersAndMakesDevicesOnThem) {
    std::shared_ptr<gpu::Factory> factory;
    ASSERT_EQ(gpu::CreateFactory(0, &factory), gpu::kOk);
    std::uint32_t listed = 0;
    std::uint32_t devices = 0;
    for (;; ++listed) {
        std::shared_ptr<gpu::Adapter> adapter;
        const gpu::HResult hr = factory->EnumAdapterByGpuPreference(listed, gpu::GpuPreference::kHighPerformance,
                                                                    &adapter);
        if (hr == gpu::kErrorNotFound) {
            // The pointer is new on each turn, so null shows that the call past the end wrote
            // nothing to it.
            EXPECT_EQ(adapter, nullptr);
            break;
        }
        ASSERT_EQ(hr, gpu::kOk) << listed;
        gpu::AdapterDesc desc;
        ASSERT_EQ(adapter->GetDesc1(&desc), gpu::kOk);
        EXPECT_NE(desc.description[0], L'\0') << listed;
        std::shared_ptr<gpu::Device> device;
        // The loop header still advances, so this adapter counts as listed but not as a device.
        if (gpu::failed(gpu::CreateDevice(adapter.get(), gpu::kFeatureLevel11_0, &device))) continue;
        ++devices;
        // The device picks the highest level it supports from this list. It was made at
        // kFeatureLevel11_0, which is included, so the answer must be one of the four. The
        // description only points at the array, which therefore has to outlive the query.
        const std::uint32_t requested[] = {gpu::kFeatureLevel12_1, gpu::kFeatureLevel12_0, gpu::kFeatureLevel11_1,
                                           gpu::kFeatureLevel11_0};
        gpu::FeatureDataFeatureLevels levels;
        levels.numFeatureLevels = 4;
        levels.featureLevelsRequested = requested;
        ASSERT_EQ(device->CheckFeatureSupport(gpu::Feature::kFeatureLevels, &levels, sizeof levels), gpu::kOk);
        EXPECT_NE(std::find(std::begin(requested), std::end(requested), levels.maxSupportedFeatureLevel),
                  std::end(requested));
        // A level above the adapter's best makes no device and leaves the out argument alone.
        if (levels.maxSupportedFeatureLevel < gpu::kFeatureLevel12_1) {
            std::shared_ptr<gpu::Device> beyond;
            EXPECT_TRUE(gpu::failed(gpu::CreateDevice(adapter.get(), gpu::kFeatureLevel12_1, &beyond)));
            EXPECT_EQ(beyond, nullptr);
        }
        // The same call succeeded a moment ago on this adapter, so the refusal can only come from
        // the injected code.
        gpu::testing::failCall(1, gpu::kErrorUnsupported);
        std::shared_ptr<gpu::Device> refused;
        EXPECT_EQ(gpu::CreateDevice(adapter.get(), gpu::kFeatureLevel11_0, &refused), gpu::kErrorUnsupported);
        EXPECT_EQ(refused, nullptr);
        // Leaves nothing injected for the calls made on the next adapter.
        gpu::testing::failCall(0, gpu::kOk);
    }
    // The skip comes after the loop, so the checks of the listing itself have run even on a
    // machine where no device can be made.
    if (devices == 0) GTEST_SKIP() << listed << " adapters listed, none makes a device on this machine";
    // Adapters and devices were local to the loop, which leaves the factory as the last handle to
    // drop.
    factory.reset();
    EXPECT_EQ(gpu::testing::liveObjects(), baseline);
}

// Runs on every build, whatever its compiler accepts: copies, barriers, views,
// a dispatch, timestamps, the fence and the event around it.
TEST_F(GpuLayer, CopiesTimestampsAndFencesRunAroundADispatch) {
    auto device = firstDevice();
    if (!device) GTEST_SKIP() << "no GPU device on this machine";
    // 16396 bytes, three words more than 16 KiB, so the copies also have to carry an uneven tail.
    constexpr std::uint32_t kCount = 4099;
    Dispatch d;
    // The empty shader goes with the same root signature as kShader, so the bindings below have to
    // be complete although nothing reads them.
    ASSERT_EQ(buildPipeline(*device, d, kEmptyShader), gpu::kOk);
    d.upload = buffer(*device, gpu::HeapType::kUpload, kCount * 4, gpu::kStateGenericRead);
    d.inputA = buffer(*device, gpu::HeapType::kDefault, kCount * 4, gpu::kStateCopyDest);
    // A single element that the shader never writes; it exists to give the unordered-access table
    // a view.
    d.output = buffer(*device, gpu::HeapType::kDefault, 4, gpu::kStateUnorderedAccess,
                      gpu::kResourceFlagAllowUnorderedAccess);
    d.readback = buffer(*device, gpu::HeapType::kReadback, kCount * 4, gpu::kStateCopyDest);
    d.stamps = buffer(*device, gpu::HeapType::kReadback, 16, gpu::kStateCopyDest);
    void* mapped = nullptr;
    gpu::Range nothing{0, 0};
    ASSERT_EQ(d.upload->Map(0, &nothing, &mapped), gpu::kOk);
    // The product wraps modulo 2^32, so i = 2 gives 1013904226. As the multiplier is odd, no two
    // indices share a value, and a shifted or missing word is noticed.
    for (std::uint32_t i = 0; i < kCount; ++i) static_cast<std::uint32_t*>(mapped)[i] = i * 2654435761u;
    d.upload->Unmap(0, nullptr);

    gpu::DescriptorHeapDesc heapDesc{gpu::DescriptorHeapType::kCbvSrvUav, 3, gpu::kDescriptorHeapFlagShaderVisible, 0};
    ASSERT_EQ(device->CreateDescriptorHeap(&heapDesc, &d.heap), gpu::kOk);
    const std::uint32_t step = device->GetDescriptorHandleIncrementSize(gpu::DescriptorHeapType::kCbvSrvUav);
    const gpu::CpuDescriptorHandle slot = d.heap->GetCPUDescriptorHandleForHeapStart();
    gpu::ShaderResourceViewDesc srv;
    srv.buffer.numElements = kCount;
    srv.buffer.structureByteStride = 4;
    device->CreateShaderResourceView(d.inputA.get(), &srv, slot);
    // The table has two shader-resource slots and this test one input, so the same buffer fills
    // both.
    device->CreateShaderResourceView(d.inputA.get(), &srv, {slot.ptr + step});
    gpu::UnorderedAccessViewDesc uav;
    uav.buffer.numElements = 1;
    uav.buffer.structureByteStride = 4;
    device->CreateUnorderedAccessView(d.output.get(), nullptr, &uav, {slot.ptr + 2 * step});
    gpu::QueryHeapDesc queryDesc{gpu::QueryHeapType::kTimestamp, 2, 0};
    ASSERT_EQ(device->CreateQueryHeap(&queryDesc, &d.queries), gpu::kOk);
    ASSERT_EQ(device->CreateCommandAllocator(gpu::CommandListType::kCompute, &d.allocator), gpu::kOk);
    ASSERT_EQ(device->CreateCommandList(0, gpu::CommandListType::kCompute, d.allocator.get(), d.pipeline.get(),
                                        &d.list),
              gpu::kOk);

    auto& list = *d.list;
    list.CopyBufferRegion(d.inputA.get(), 0, d.upload.get(), 0, kCount * 4);
    gpu::ResourceBarrier toRead;
    // The state before must be the one the last step left. inputA goes from copy destination to
    // shader resource here, and on to copy source after the dispatch.
    toRead.transition = {d.inputA.get(), gpu::kBarrierAllSubresources, gpu::kStateCopyDest,
                         gpu::kStateNonPixelShaderResource};
    list.ResourceBarrier(1, &toRead);
    gpu::DescriptorHeap* heaps[] = {d.heap.get()};
    list.SetDescriptorHeaps(1, heaps);
    list.SetComputeRootSignature(d.root.get());
    list.SetPipelineState(d.pipeline.get());
    const gpu::GpuDescriptorHandle start = d.heap->GetGPUDescriptorHandleForHeapStart();
    list.SetComputeRootDescriptorTable(0, start);
    list.SetComputeRootDescriptorTable(1, {start.ptr + 2 * step});
    // The three words fill the whole root parameter; the empty shader looks at none of them.
    const std::uint32_t constants[3] = {kCount, 0, 1};
    list.SetComputeRoot32BitConstants(2, 3, constants, 0);
    list.EndQuery(d.queries.get(), gpu::QueryType::kTimestamp, 0);
    list.Dispatch(4, 1, 1);
    list.EndQuery(d.queries.get(), gpu::QueryType::kTimestamp, 1);
    gpu::ResourceBarrier toCopy;
    toCopy.transition = {d.inputA.get(), gpu::kBarrierAllSubresources, gpu::kStateNonPixelShaderResource,
                         gpu::kStateCopySource};
    list.ResourceBarrier(1, &toCopy);
    // Reads back the input, not the output: the data travels from upload to inputA to readback,
    // and since the shader writes nothing it must arrive unchanged.
    list.CopyBufferRegion(d.readback.get(), 0, d.inputA.get(), 0, kCount * 4);
    list.ResolveQueryData(d.queries.get(), gpu::QueryType::kTimestamp, 0, 2, d.stamps.get(), 0);
    ASSERT_EQ(list.Close(), gpu::kOk);

    ASSERT_EQ(device->CreateFence(0, 0, &d.fence), gpu::kOk);
    auto event = gpu::CreateEventObject(false, false);
    ASSERT_NE(event, nullptr);
    // Has to be set before Signal. Without it a fast device could reach the fence first, and the
    // check for 0 below would depend on timing.
    gpu::testing::holdFenceSignals(gpu::testing::SignalHold::kUntilWait);  // the wait path always runs
    gpu::CommandList* lists[] = {d.list.get()};
    d.queue->ExecuteCommandLists(1, lists);
    ASSERT_EQ(d.queue->Signal(d.fence.get(), 1), gpu::kOk);
    // The signal has been given but is held, so the fence still shows its starting value.
    EXPECT_EQ(d.fence->GetCompletedValue(), 0u);
    // Registered before the wait, since it is the fence that sets the event. The wait then lets
    // the held signal through.
    ASSERT_EQ(d.fence->SetEventOnCompletion(1, event.get()), gpu::kOk);
    ASSERT_EQ(gpu::WaitForSingleObject(event.get(), 15000), gpu::kWaitObject0);
    EXPECT_EQ(d.fence->GetCompletedValue(), 1u);

    ASSERT_EQ(d.readback->Map(0, nullptr, &mapped), gpu::kOk);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        // The same wrapping product as on the way in; i is printed to show where the first
        // difference lies.
        ASSERT_EQ(static_cast<const std::uint32_t*>(mapped)[i], i * 2654435761u) << i;
    }
    d.readback->Unmap(0, nullptr);
    std::uint64_t frequency = 0;
    ASSERT_EQ(d.queue->GetTimestampFrequency(&frequency), gpu::kOk);
    EXPECT_GT(frequency, 0u);
    ASSERT_EQ(d.stamps->Map(0, nullptr, &mapped), gpu::kOk);
    std::uint64_t ticks[2];
    std::memcpy(ticks, mapped, sizeof ticks);
    EXPECT_GE(ticks[1], ticks[0]);

    // As in the test above, all handles go before the live objects are counted.
    d = Dispatch{};
    event.reset();
    device.reset();
    EXPECT_EQ(gpu::testing::liveObjects(), baseline);
}

#ifdef _WIN32
TEST_F(GpuLayer, AMissingOrForeignCompilerLibraryFailsTheCompileWithTheReason) {
    // Two different ways to fail: a library that cannot be loaded, and one that loads but lacks
    // the needed entry point. Each has its own text, so a user can tell them apart.
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"velmora_no_such_compiler.dll",
         "the HLSL compiler velmora_no_such_compiler.dll could not be loaded (error 126)"},
        {L"kernel32.dll", "the HLSL compiler kernel32.dll has no D3DCompile entry"},
    };
    for (const auto& [library, reason] : cases) {
        // The choice stays in force until it is changed again.
        gpu::testing::useShaderCompiler(library);
        // New blobs on each turn, so a message from the first case cannot pass for the second.
        std::shared_ptr<gpu::Blob> code, errors;
        EXPECT_EQ(gpu::CompileShader(kEmptyShader, std::strlen(kEmptyShader), "x", nullptr, nullptr, "main", "cs_5_0",
                                     0, 0, &code, &errors),
                  gpu::kFail);
        EXPECT_EQ(code, nullptr);
        EXPECT_EQ(text(errors), reason);
    }
    // The system's compiler again: a shader with no resources compiles even under Wine.
    gpu::testing::useShaderCompiler(std::nullopt);
    std::shared_ptr<gpu::Blob> code, errors;
    EXPECT_EQ(gpu::CompileShader(kEmptyShader, std::strlen(kEmptyShader), "x", nullptr, nullptr, "main", "cs_5_0", 0,
                                 0, &code, &errors),
              gpu::kOk)
        << text(errors);
    ASSERT_NE(code, nullptr);
    EXPECT_GT(code->GetBufferSize(), 0u);
}
#endif

// Covers two sources of error text: the compiler, for a shader that does not compile, and the
// layer, for a target it does not support.
TEST_F(GpuLayer, CompileFailuresAnswerTheCompilerText) {
    std::shared_ptr<gpu::Blob> code, errors;
    const std::string broken = "[numthreads(1,1,1)] void main() { undefinedName = 1; }";
    EXPECT_EQ(gpu::CompileShader(broken.data(), broken.size(), "broken.hlsl", nullptr, nullptr, "main", "cs_5_0", 0, 0,
                                 &code, &errors),
              gpu::kFail);
    EXPECT_EQ(code, nullptr);
    // Only the unknown name is looked for, because the wording around it depends on the compiler
    // in use.
    EXPECT_NE(text(errors).find("undefinedName"), std::string::npos) << text(errors);

    // Drops the first message so that the next check sees only what the second call wrote.
    errors.reset();
    // The shader itself is kShader, so the target is what is refused, and here the text is fixed
    // and compared whole.
    EXPECT_EQ(gpu::CompileShader(kShader, std::strlen(kShader), "x", nullptr, nullptr, "main", "ps_5_0", 0, 0, &code,
                                 &errors),
              gpu::kFail);
    EXPECT_EQ(text(errors), "unsupported target ps_5_0");
}

// Each case breaks one rule of the supported subset and must give its own reason, compared word
// for word, with no blob made.
TEST_F(GpuLayer, RootSignaturesOutsideTheSubsetAreRefusedWithAReason) {
    gpu::DescriptorRange cbv{gpu::DescriptorRangeType::kCbv, 1, 0, 0, 0};
    // Two descriptors from register 15 take 15 and 16, and 16 is one past the last register
    // allowed.
    gpu::DescriptorRange high{gpu::DescriptorRangeType::kSrv, 2, 15, 0, 0};
    // Both ranges claim u0. They differ only in their place within the table, which does not make
    // the double binding valid.
    gpu::DescriptorRange twice[2] = {{gpu::DescriptorRangeType::kUav, 1, 0, 0, 0},
                                     {gpu::DescriptorRangeType::kUav, 1, 0, 0, gpu::kDescriptorRangeOffsetAppend}};
    struct Case {
        const char* name;
        gpu::RootParameter param;
        std::uint32_t samplers;
        const char* reason;
    };
    // The parameter only borrows the pointer to the ranges, so these are declared outside the
    // lambda and outlive every use.
    auto table = [](std::uint32_t n, const gpu::DescriptorRange* r) {
        gpu::RootParameter p;
        p.descriptorTable = {n, r};
        return p;
    };
    gpu::RootParameter tooManyConstants;
    tooManyConstants.parameterType = gpu::RootParameterType::k32BitConstants;
    // One more than the 32 allowed.
    tooManyConstants.constants = {0, 0, 33};
    // The last case passes only the first entry of twice, which is a valid range on its own, so
    // the sampler count is the one thing left to refuse.
    const Case cases[] = {
        {"constant buffer range", table(1, &cbv), 0,
         "only shader-resource and unordered-access ranges are supported"},
        {"register 16", table(1, &high), 0, "descriptor ranges must lie in registers 0 to 15 of register space 0"},
        {"register bound twice", table(2, twice), 0, "a shader register is bound twice"},
        {"33 root constants", tooManyConstants, 0, "root constants must be 1 to 32 values in register space 0"},
        {"static sampler", table(1, twice), 1, "static samplers are not supported"},
    };
    for (const Case& c : cases) {
        gpu::RootSignatureDesc desc;
        desc.numParameters = 1;
        desc.parameters = &c.param;
        desc.numStaticSamplers = c.samplers;
        std::shared_ptr<gpu::Blob> blob, error;
        EXPECT_EQ(gpu::SerializeRootSignature(&desc, gpu::kRootSignatureVersion1, &blob, &error),
                  gpu::kInvalidArgument)
            << c.name;
        EXPECT_EQ(blob, nullptr) << c.name;
        EXPECT_EQ(text(error), c.reason) << c.name;
    }
}

TEST_F(GpuLayer, ArgumentsOutsideTheSubsetAreRefusedBeforeTheDevice) {
    auto device = firstDevice();
    if (!device) GTEST_SKIP() << "no GPU device on this machine";
    // Taken with the device already alive, so it differs from baseline. It is the right reference
    // here because the device stays until the end of the test.
    const std::int64_t live = gpu::testing::liveObjects();  // a refusal leaves nothing behind
    struct BufferCase {
        const char* name;
        gpu::HeapType heap;
        std::uint32_t heapFlags;
        gpu::ResourceDesc desc;
        gpu::ResourceStates state;
    };
    gpu::ResourceDesc ok;
    // A description that is valid as it stands; with() copies it and changes one field, so each
    // case fails for a single reason.
    ok.width = 256;
    auto with = [&](auto change) {
        gpu::ResourceDesc d = ok;
        change(d);
        return d;
    };
    // The last three cases keep the description or the state valid and break the rule that ties a
    // heap type to its state or flags: upload must be readable, readback must be a copy target,
    // and an upload buffer cannot be written by shaders.
    const BufferCase buffers[] = {
        {"empty", gpu::HeapType::kDefault, 0, with([](auto& d) { d.width = 0; }), gpu::kStateCommon},
        {"texture", gpu::HeapType::kDefault, 0, with([](auto& d) { d.height = 2; }), gpu::kStateCommon},
        {"mips", gpu::HeapType::kDefault, 0, with([](auto& d) { d.mipLevels = 2; }), gpu::kStateCommon},
        {"typed", gpu::HeapType::kDefault, 0, with([](auto& d) { d.format = 2; }), gpu::kStateCommon},
        {"heap flags", gpu::HeapType::kDefault, 1, ok, gpu::kStateCommon},
        {"upload not readable", gpu::HeapType::kUpload, 0, ok, gpu::kStateCopyDest},
        {"readback not a copy target", gpu::HeapType::kReadback, 0, ok, gpu::kStateGenericRead},
        {"unordered upload", gpu::HeapType::kUpload, 0,
         with([](auto& d) { d.flags = gpu::kResourceFlagAllowUnorderedAccess; }), gpu::kStateGenericRead},
    };
    for (const BufferCase& c : buffers) {
        gpu::HeapProperties props;
        props.type = c.heap;
        std::shared_ptr<gpu::Resource> out;
        EXPECT_EQ(device->CreateCommittedResource(&props, c.heapFlags, &c.desc, c.state, &out), gpu::kInvalidArgument)
            << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
    }

    std::shared_ptr<gpu::DescriptorHeap> heap;
    // Both ends of the range: none at all, and one more than 4096.
    for (std::uint32_t count : {0u, 4097u}) {
        gpu::DescriptorHeapDesc desc{gpu::DescriptorHeapType::kCbvSrvUav, count, 0, 0};
        EXPECT_EQ(device->CreateDescriptorHeap(&desc, &heap), gpu::kInvalidArgument) << count << " descriptors";
    }
    std::shared_ptr<gpu::QueryHeap> queries;
    gpu::QueryHeapDesc noQueries;
    EXPECT_EQ(device->CreateQueryHeap(&noQueries, &queries), gpu::kInvalidArgument);
    std::shared_ptr<gpu::CommandQueue> queue;
    gpu::CommandQueueDesc flagged;
    flagged.flags = 1;
    EXPECT_EQ(device->CreateCommandQueue(&flagged, &queue), gpu::kInvalidArgument);
    // No pointer above received an object, so a higher count would mean that a refused call had
    // kept one.
    EXPECT_EQ(gpu::testing::liveObjects(), live);

    Dispatch d;
    // The pipeline cases need a real root signature, and compiled code that was accepted once, so
    // that neither of these is the cause of a refusal.
    ASSERT_EQ(buildPipeline(*device, d, kEmptyShader), gpu::kOk);
    std::shared_ptr<gpu::Blob> code, errors;
    ASSERT_EQ(gpu::CompileShader(kEmptyShader, std::strlen(kEmptyShader), "layer_test.hlsl", nullptr, nullptr, "main",
                                 "cs_5_0", 0, 0, &code, &errors),
              gpu::kOk);
    gpu::ComputePipelineStateDesc noRoot;
    noRoot.cs = {code->GetBufferPointer(), code->GetBufferSize()};
    // Copied before a root signature is set, so noRoot goes on lacking one. The copy gets it,
    // which leaves the cached pipeline data as its only fault.
    gpu::ComputePipelineStateDesc cached = noRoot;
    cached.rootSignature = d.root.get();
    cached.cachedPso = {code->GetBufferPointer(), code->GetBufferSize()};
    std::shared_ptr<gpu::PipelineState> pipeline;
    // Counted again, because the setup just above added objects that are still alive.
    const std::int64_t withRoot = gpu::testing::liveObjects();
    EXPECT_EQ(device->CreateComputePipelineState(&noRoot, &pipeline), gpu::kInvalidArgument);
    EXPECT_EQ(device->CreateComputePipelineState(&cached, &pipeline), gpu::kInvalidArgument);
    EXPECT_EQ(pipeline, nullptr);
    EXPECT_EQ(gpu::testing::liveObjects(), withRoot);
}

// Adapters set through the seam hide the real ones, so the results are the same on any machine and
// no device is needed.
TEST_F(GpuLayer, SimulatedAdaptersReplaceTheMachinesAndAnEmptyListHasNone) {
    gpu::testing::SimulatedAdapter broken;
    // A recognisable id, to show that the adapter listed is the simulated one.
    broken.desc.vendorId = 0x1234;
    // The adapter can be listed and described, but making a device on it answers this code.
    broken.createDevice = gpu::kErrorUnsupported;
    gpu::testing::setAdapters(std::vector<gpu::testing::SimulatedAdapter>{broken});
    std::shared_ptr<gpu::Factory> factory;
    ASSERT_EQ(gpu::CreateFactory(0, &factory), gpu::kOk);
    std::shared_ptr<gpu::Adapter> adapter;
    ASSERT_EQ(factory->EnumAdapterByGpuPreference(0, gpu::GpuPreference::kHighPerformance, &adapter), gpu::kOk);
    gpu::AdapterDesc desc;
    ASSERT_EQ(adapter->GetDesc1(&desc), gpu::kOk);
    EXPECT_EQ(desc.vendorId, 0x1234u);
    std::shared_ptr<gpu::Device> device;
    EXPECT_EQ(gpu::CreateDevice(adapter.get(), gpu::kFeatureLevel11_0, &device), gpu::kErrorUnsupported);
    // One simulated adapter means that index 1 is already past the end; nothing from the machine
    // follows it.
    EXPECT_EQ(factory->EnumAdapterByGpuPreference(1, gpu::GpuPreference::kHighPerformance, &adapter),
              gpu::kErrorNotFound);

    // An empty list is not the same as no list: it stands for a machine without adapters. A new
    // factory is made after the change.
    gpu::testing::setAdapters(std::vector<gpu::testing::SimulatedAdapter>{});
    ASSERT_EQ(gpu::CreateFactory(0, &factory), gpu::kOk);
    EXPECT_EQ(factory->EnumAdapterByGpuPreference(0, gpu::GpuPreference::kHighPerformance, &adapter),
              gpu::kErrorNotFound);

    // No factory at all (Wine without a display answers this): the out argument stays as it was.
    gpu::testing::failCall(1, gpu::kErrorUnsupported);
    // The factory from the step before is still held, so an unchanged address shows that the
    // failed call did not touch the argument.
    const auto* before = factory.get();
    EXPECT_EQ(gpu::CreateFactory(0, &factory), gpu::kErrorUnsupported);
    EXPECT_EQ(factory.get(), before);
}

// The first half shows that an ordinary failure hits one call and leaves the device usable, the
// second that a removal code spoils the device for good.
TEST_F(GpuLayer, InjectedFailuresHitTheNumberedCallAndRemovalCodesMarkTheDevice) {
    auto device = firstDevice();
    if (!device) GTEST_SKIP() << "no GPU device on this machine";
    // Counting starts here, so the first fence is call 1 and succeeds, the second gets the error
    // and the third succeeds again.
    gpu::testing::failCall(2, gpu::kOutOfMemory);
    std::shared_ptr<gpu::Fence> first, second, third;
    EXPECT_EQ(device->CreateFence(0, 0, &first), gpu::kOk);
    EXPECT_EQ(device->CreateFence(0, 0, &second), gpu::kOutOfMemory);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(device->CreateFence(0, 0, &third), gpu::kOk);
    // The failed call counts too.
    EXPECT_EQ(gpu::testing::callsCounted(), 3u);
    // Running out of memory is not a removal code, so the device reports nothing wrong.
    EXPECT_EQ(device->GetDeviceRemovedReason(), gpu::kOk);

    // The count starts afresh, so the very next call fails.
    gpu::testing::failCall(1, gpu::kErrorDeviceHung);
    EXPECT_EQ(device->CreateFence(0, 0, &second), gpu::kErrorDeviceHung);
    EXPECT_EQ(device->GetDeviceRemovedReason(), gpu::kErrorDeviceHung);
    // A removed device fails every later call and completes every fence.
    EXPECT_EQ(device->CreateFence(0, 0, &second), gpu::kErrorDeviceHung);
    // The largest value satisfies any wait, so nobody is left waiting on a device that is gone.
    EXPECT_EQ(first->GetCompletedValue(), UINT64_MAX);
}

// Needs no command list: a signal on an otherwise idle queue is enough to drive the fence.
TEST_F(GpuLayer, HeldSignalsTimeOutAtOnceAndCompleteWhenReleased) {
    auto device = firstDevice();
    if (!device) GTEST_SKIP() << "no GPU device on this machine";
    std::shared_ptr<gpu::CommandQueue> queue;
    gpu::CommandQueueDesc queueDesc;
    ASSERT_EQ(device->CreateCommandQueue(&queueDesc, &queue), gpu::kOk);
    std::shared_ptr<gpu::Fence> fence;
    ASSERT_EQ(device->CreateFence(0, 0, &fence), gpu::kOk);
    auto event = gpu::CreateEventObject(false, false);

    // Unlike kUntilWait, this hold is not lifted by waiting, so the wait below has to end in a
    // timeout.
    gpu::testing::holdFenceSignals(gpu::testing::SignalHold::kForever);
    ASSERT_EQ(queue->Signal(fence.get(), 1), gpu::kOk);
    ASSERT_EQ(fence->SetEventOnCompletion(1, event.get()), gpu::kOk);
    EXPECT_EQ(gpu::WaitForSingleObject(event.get(), 15000), gpu::kWaitTimeout);
    EXPECT_EQ(fence->GetCompletedValue(), 0u);

    // The event registered earlier is still attached to the fence, so the second wait needs no new
    // SetEventOnCompletion.
    gpu::testing::releaseHeldSignals();
    EXPECT_EQ(gpu::WaitForSingleObject(event.get(), 15000), gpu::kWaitObject0);
    EXPECT_EQ(fence->GetCompletedValue(), 1u);
}

// The list is set up correctly except that no view is ever written into the heap. Dispatch returns
// no code, so Close has to deliver the error.
TEST_F(GpuLayer, RecordingMistakesAreReportedByClose) {
    auto device = firstDevice();
    if (!device) GTEST_SKIP() << "no GPU device on this machine";
    Dispatch d;
    ASSERT_EQ(buildPipeline(*device, d, kEmptyShader), gpu::kOk);
    gpu::DescriptorHeapDesc heapDesc{gpu::DescriptorHeapType::kCbvSrvUav, 3, gpu::kDescriptorHeapFlagShaderVisible, 0};
    ASSERT_EQ(device->CreateDescriptorHeap(&heapDesc, &d.heap), gpu::kOk);
    ASSERT_EQ(device->CreateCommandAllocator(gpu::CommandListType::kCompute, &d.allocator), gpu::kOk);
    ASSERT_EQ(device->CreateCommandList(0, gpu::CommandListType::kCompute, d.allocator.get(), d.pipeline.get(),
                                        &d.list),
              gpu::kOk);
    gpu::DescriptorHeap* heaps[] = {d.heap.get()};
    d.list->SetDescriptorHeaps(1, heaps);
    d.list->SetComputeRootSignature(d.root.get());
    d.list->SetComputeRootDescriptorTable(0, d.heap->GetGPUDescriptorHandleForHeapStart());
    // Both tables may start at slot 0 here, as no slot has a view in any case.
    d.list->SetComputeRootDescriptorTable(1, d.heap->GetGPUDescriptorHandleForHeapStart());
    d.list->Dispatch(1, 1, 1);  // the heap's slots hold no views
    // Refused although kEmptyShader uses no resource: an empty shader does not excuse missing
    // views.
    EXPECT_EQ(d.list->Close(), gpu::kInvalidArgument);
}

}  // namespace
