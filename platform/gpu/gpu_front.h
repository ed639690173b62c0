#pragma once
// The layer's front, shared by both backends: the argument checks, traces and
// fault counting of command lists, queues, fences and events, and the
// descriptor slots a dispatch reads. A backend derives from these records and
// supplies only its native calls.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu_internal.h"

namespace velmora::gpu::detail {

// ---- resources ------------------------------------------------------------------------

// A committed buffer: copies and views are checked against its size, and a
// trace names it by its heap.
class BufferBase : public Resource, Tracked {
public:
    std::uint64_t size = 0;
    HeapType heap = HeapType::kDefault;
};

BufferBase* asBufferBase(Resource* resource);
// "upload", "readback", "default", or "none" for anything but a buffer.
std::string heapName(Resource* resource);
// Hands mapped read-back memory to the test seam's corruption, when one is set.
void corruptReadback(void* mapped, std::uint64_t size);

// The buffer a structured-buffer view of `resource` may show: the view's kind
// and format are a structured buffer's and its elements lie inside; else null.
BufferBase* viewedBuffer(Resource* resource, std::uint32_t format, std::uint32_t viewDimension,
                         std::uint64_t firstElement, std::uint64_t count, std::uint64_t stride);

class QueryHeapBase : public QueryHeap, Tracked {
public:
    std::uint32_t count = 0;
};

class RootSignatureBase : public RootSignature, Tracked {
public:
    RootLayout layout;
};

class PipelineBase : public PipelineState, Tracked {
public:
    std::shared_ptr<RootSignatureBase> rootSignature;
};

// ---- descriptor slots -----------------------------------------------------------------

enum class ViewKind : std::uint8_t { kNone, kSrv, kUav };

// A heap of view slots: a handle names a slot by its distance from the start
// in steps. The kinds are what a dispatch checks before it runs.
class DescriptorHeapBase : public DescriptorHeap, Tracked {
public:
    std::uint64_t gpuStart = 0;  // 0 when shaders cannot see the heap
    std::uint64_t step = 0;
    std::mutex lock;  // held while slot kinds are written or read

    // The slot a handle names, or nothing when it lies outside the heap.
    std::optional<std::size_t> slotOf(std::uint64_t handle, std::uint64_t start) const;
    virtual std::size_t slotCount() const = 0;
    virtual ViewKind kindAt(std::size_t slot) const = 0;
};

// One slot a dispatch reads, with the binding its register maps to.
struct BoundView {
    std::size_t slot = 0;
    std::uint32_t binding = 0;
};

// UAV bindings follow the SRVs' registers.
std::uint32_t bindingOf(const RootRange& range, std::uint32_t i);

// ---- devices ---------------------------------------------------------------------------

// A device: every creation is counted by the test seam and its arguments
// checked here, before the backend makes the native object.
class DeviceFront : public DeviceBase {
public:
    HResult CheckFeatureSupport(Feature feature, void* data, std::uint32_t dataSize) final;
    HResult CreateCommandQueue(const CommandQueueDesc* desc, std::shared_ptr<CommandQueue>* queue) final;
    HResult CreateCommandAllocator(CommandListType type, std::shared_ptr<CommandAllocator>* allocator) final;
    HResult CreateCommandList(std::uint32_t nodeMask, CommandListType type, CommandAllocator* allocator,
                              PipelineState* initialState, std::shared_ptr<CommandList>* list) final;
    HResult CreateRootSignature(std::uint32_t nodeMask, const void* blob, std::size_t blobLength,
                                std::shared_ptr<RootSignature>* rootSignature) final;
    HResult CreateComputePipelineState(const ComputePipelineStateDesc* desc,
                                       std::shared_ptr<PipelineState>* pipelineState) final;
    HResult CreateCommittedResource(const HeapProperties* heap, std::uint32_t heapFlags, const ResourceDesc* desc,
                                    ResourceStates initialState, std::shared_ptr<Resource>* resource) final;
    HResult CreateDescriptorHeap(const DescriptorHeapDesc* desc, std::shared_ptr<DescriptorHeap>* heap) final;
    void CreateShaderResourceView(Resource* resource, const ShaderResourceViewDesc* desc,
                                  CpuDescriptorHandle destination) final;
    void CreateUnorderedAccessView(Resource* resource, Resource* counter, const UnorderedAccessViewDesc* desc,
                                   CpuDescriptorHandle destination) final;
    HResult CreateQueryHeap(const QueryHeapDesc* desc, std::shared_ptr<QueryHeap>* heap) final;
    HResult CreateFence(std::uint64_t initialValue, std::uint32_t flags, std::shared_ptr<Fence>* fence) final;

protected:
    // The native calls, reached with checked arguments and an output to fill.
    virtual HResult nativeFeatureLevels(FeatureDataFeatureLevels& levels) = 0;
    virtual HResult nativeQueue(const CommandQueueDesc& desc, std::shared_ptr<CommandQueue>& queue) = 0;
    virtual HResult nativeAllocator(std::shared_ptr<CommandAllocator>& allocator) = 0;
    // The allocator and initial state as the caller gave them: their kinds are the backend's to check.
    virtual HResult nativeList(std::uint32_t nodeMask, CommandAllocator* allocator, PipelineState* initialState,
                               std::shared_ptr<CommandList>& list) = 0;
    virtual HResult nativeRootSignature(std::uint32_t nodeMask, RootLayout&& layout,
                                        std::shared_ptr<RootSignature>& rootSignature) = 0;
    virtual HResult nativePipeline(const ComputePipelineStateDesc& desc, RootSignatureBase& root,
                                   std::shared_ptr<PipelineState>& pipelineState) = 0;
    virtual HResult nativeBuffer(const HeapProperties& heap, const ResourceDesc& desc, ResourceStates initialState,
                                 std::shared_ptr<Resource>& resource) = 0;
    virtual HResult nativeDescriptorHeap(const DescriptorHeapDesc& desc, std::shared_ptr<DescriptorHeap>& heap) = 0;
    // Writes the slot at `destination`; `viewed` is null for a view the checks
    // refused, which leaves the slot without a usable view.
    virtual void nativeSrv(BufferBase* viewed, const ShaderResourceViewDesc& desc, std::uint64_t destination) = 0;
    virtual void nativeUav(BufferBase* viewed, const UnorderedAccessViewDesc& desc, std::uint64_t destination) = 0;
    virtual HResult nativeQueryHeap(const QueryHeapDesc& desc, std::shared_ptr<QueryHeap>& heap) = 0;
    virtual HResult nativeFence(std::uint64_t initialValue, std::shared_ptr<Fence>& fence) = 0;
};

// ---- commands -------------------------------------------------------------------------

// A command list: records the state and the checks; the backend records the
// native commands. A list whose recording failed answers the failure at Close.
class CommandListFront : public CommandList, Tracked {
public:
    HResult error = kOk;
    bool closed = false;
    DescriptorHeapBase* heap = nullptr;
    RootSignatureBase* root = nullptr;
    PipelineBase* pipeline = nullptr;
    std::vector<std::optional<std::uint64_t>> tables;

    void CopyBufferRegion(Resource* destination, std::uint64_t destinationOffset, Resource* source,
                          std::uint64_t sourceOffset, std::uint64_t bytes) final;
    void ResourceBarrier(std::uint32_t count, const struct ResourceBarrier* barriers) final;
    void SetDescriptorHeaps(std::uint32_t count, DescriptorHeap* const* heaps) final;
    void SetComputeRootSignature(RootSignature* rootSignature) final;
    void SetPipelineState(PipelineState* pipelineState) final;
    void SetComputeRootDescriptorTable(std::uint32_t parameterIndex, GpuDescriptorHandle baseDescriptor) final;
    void SetComputeRoot32BitConstants(std::uint32_t parameterIndex, std::uint32_t count, const void* data,
                                      std::uint32_t destinationOffset) final;
    void EndQuery(QueryHeap* queryHeap, QueryType type, std::uint32_t index) final;
    void Dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) final;
    void ResolveQueryData(QueryHeap* queryHeap, QueryType type, std::uint32_t startIndex, std::uint32_t count,
                          Resource* destination, std::uint64_t destinationOffset) final;
    HResult Close() final;

    // Binds a pipeline without a trace entry, as creation with an initial state does.
    void bindPipeline(PipelineState* pipelineState);

protected:
    bool recording();
    void fail() { error = kInvalidArgument; }

    virtual DeviceBase& device() = 0;
    // The native commands, reached only with arguments the checks above passed.
    virtual void nativeCopy(BufferBase& to, std::uint64_t toOffset, BufferBase& from, std::uint64_t fromOffset,
                            std::uint64_t bytes) = 0;
    // False fails the list: a barrier the native API cannot express.
    virtual bool nativeBarrier(std::uint32_t count, const struct ResourceBarrier* barriers) = 0;
    virtual void nativeSetHeap(DescriptorHeapBase&) {}
    virtual void nativeSetRoot(RootSignatureBase&) {}
    virtual void nativeSetPipeline(PipelineBase&) {}
    // False fails the list: a table the native call cannot take yet.
    virtual bool nativeSetTable(std::uint32_t, std::uint64_t) { return true; }
    virtual void nativeSetConstants(std::uint32_t parameterIndex, std::uint32_t count, const void* data,
                                    std::uint32_t offset) = 0;
    virtual void nativeEndQuery(QueryHeapBase& queries, std::uint32_t index) = 0;
    virtual void nativeDispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                                const std::vector<BoundView>& views) = 0;
    virtual void nativeResolve(QueryHeapBase& queries, std::uint32_t startIndex, std::uint32_t count, BufferBase& to,
                               std::uint64_t toOffset) = 0;
    // Ends the native recording; answers its failure.
    virtual HResult nativeClose() = 0;

private:
    // Every slot the root signature's tables name, in order; false when a
    // table is unset or a slot lies outside the bound heap or holds another kind.
    bool boundViews(std::vector<BoundView>& views);
};

// ---- fences, events and the queue -------------------------------------------------------

class EventFront;

class FenceFront : public Fence, public std::enable_shared_from_this<FenceFront>, Tracked {
public:
    std::atomic<std::uint64_t> heldValue{0};  // highest signal kept back by the test seam

    HResult SetEventOnCompletion(std::uint64_t value, Event* event) final;
    virtual DeviceBase& device() = 0;

protected:
    virtual HResult nativeSetEvent(std::uint64_t value, EventFront& event) = 0;
};

class EventFront : public Event, Tracked {
public:
    std::mutex lock;
    std::shared_ptr<FenceFront> fence;  // armed by SetEventOnCompletion
    std::uint64_t value = 0;
};

// Before a wait for `fence` to reach `value`: a signal the test seam keeps back
// is let go, unless it is kept for good; false then, as the wait can only run out.
bool releaseHeldSignalsFor(FenceFront& fence, std::uint64_t value);

class QueueFront : public CommandQueue, public std::enable_shared_from_this<QueueFront>, Tracked {
public:
    void ExecuteCommandLists(std::uint32_t count, CommandList* const* lists) final;
    HResult Signal(Fence* fence, std::uint64_t value) final;
    HResult GetTimestampFrequency(std::uint64_t* frequency) final;

protected:
    virtual DeviceBase& device() = 0;
    // The lists that closed cleanly, at least one: a list that did not is not
    // run, as a debug runtime would refuse it.
    virtual void nativeExecute(const std::vector<CommandListFront*>& lists) = 0;
    virtual HResult nativeSignal(FenceFront& fence, std::uint64_t value) = 0;
    virtual HResult nativeTimestampFrequency(std::uint64_t& frequency) = 0;
};

// ---- entry points -----------------------------------------------------------------------

// The adapters the test seam stands in with, when it does.
std::optional<std::vector<testing::SimulatedAdapter>> simulatedAdapters();
// CreateDevice on a simulated adapter.
HResult createSimulatedDevice(const testing::SimulatedAdapter& adapter, std::uint32_t minimumFeatureLevel,
                              std::shared_ptr<Device>* device);

// The backend's HLSL compiler behind CompileShader, reached with the arguments
// and target checked; a failure it explains goes to `errors` as text.
HResult compileNative(const void* source, std::size_t sourceLength, const char* sourceName, const char* entryPoint,
                      const char* target, std::uint32_t flags1, std::uint32_t flags2, std::shared_ptr<Blob>* code,
                      std::shared_ptr<Blob>* errors);
// A compilation that failed for `reason`: the text goes to `errors` when asked for.
HResult compileFailure(std::shared_ptr<Blob>* errors, const std::string& reason);

}  // namespace velmora::gpu::detail
