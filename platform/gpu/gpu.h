#pragma once
// The GPU compute subset the add-on calls: adapter enumeration, device,
// compute queue, command allocator and list, root signature, compute
// pipeline, committed buffers on default, upload and read-back heaps, a
// shader-visible descriptor heap of structured buffer views, timestamp
// queries, fences and events, and a run-time HLSL compiler. The calls, their
// arguments and their result codes follow the Windows compute API one to one
// so that the GPU glue reads the same on every platform. The Windows build
// calls Direct3D 12 and DXGI themselves and the system's HLSL compiler; the
// Linux build runs them on Vulkan and compiles HLSL to SPIR-V.
//
// Error rule: every call that can fail answers an HResult (negative on
// failure) and leaves its out arguments untouched on failure. Objects are
// owning references (std::shared_ptr); as on the native API, a command list
// does not keep the objects it uses alive: the caller must until the GPU has
// finished with them.
//
// Shader mapping on Vulkan (how HLSL registers meet the root signature):
// register tN is binding N, uN is binding 16 + N, all in one descriptor set; a
// cbuffer at a b register holds the root constants (at most one per shader,
// 32 values).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora::gpu {

using HResult = std::int32_t;
inline bool failed(HResult hr) { return hr < 0; }
constexpr HResult code(std::uint32_t bits) { return static_cast<HResult>(bits); }

constexpr HResult kOk = 0;
constexpr HResult kNotImplemented = code(0x80004001u);
constexpr HResult kFail = code(0x80004005u);
constexpr HResult kOutOfMemory = code(0x8007000Eu);
constexpr HResult kInvalidArgument = code(0x80070057u);
constexpr HResult kErrorNotFound = code(0x887A0002u);
constexpr HResult kErrorUnsupported = code(0x887A0004u);
constexpr HResult kErrorDeviceRemoved = code(0x887A0005u);
constexpr HResult kErrorDeviceHung = code(0x887A0006u);
constexpr HResult kErrorDeviceReset = code(0x887A0007u);

constexpr std::uint32_t kFeatureLevel11_0 = 0xB000;
constexpr std::uint32_t kFeatureLevel11_1 = 0xB100;
constexpr std::uint32_t kFeatureLevel12_0 = 0xC000;
constexpr std::uint32_t kFeatureLevel12_1 = 0xC100;

// ---- adapters --------------------------------------------------------------

constexpr std::uint32_t kAdapterFlagSoftware = 2;

struct Luid {
    std::uint32_t lowPart = 0;
    std::int32_t highPart = 0;
};
inline bool operator==(const Luid& a, const Luid& b) { return a.lowPart == b.lowPart && a.highPart == b.highPart; }

struct AdapterDesc {
    wchar_t description[128] = {};
    std::uint32_t vendorId = 0;
    std::uint32_t deviceId = 0;
    std::uint32_t subSysId = 0;
    std::uint32_t revision = 0;
    std::uint64_t dedicatedVideoMemory = 0;
    std::uint64_t dedicatedSystemMemory = 0;
    std::uint64_t sharedSystemMemory = 0;
    Luid adapterLuid;
    std::uint32_t flags = 0;
};

class Adapter {
public:
    virtual ~Adapter() = default;
    virtual HResult GetDesc1(AdapterDesc* desc) = 0;
};

enum class GpuPreference : std::uint32_t { kUnspecified = 0, kMinimumPower = 1, kHighPerformance = 2 };

class Factory {
public:
    virtual ~Factory() = default;
    // kErrorNotFound once `index` is past the last adapter. Adapters come
    // discrete first, then integrated, virtual, other and CPU devices.
    virtual HResult EnumAdapterByGpuPreference(std::uint32_t index, GpuPreference preference,
                                               std::shared_ptr<Adapter>* adapter) = 0;
};

HResult CreateFactory(std::uint32_t flags, std::shared_ptr<Factory>* factory);

// True when software (CPU) adapters may serve the GPU paths: the one opt-in,
// the environment variable VELMORA_GPU_ALLOW_SOFTWARE set to 1, read once.
bool softwareAdaptersAdmitted();

// ---- blobs -------------------------------------------------------------------

class Blob {
public:
    explicit Blob(std::string bytes);
    const void* GetBufferPointer() const { return bytes_.data(); }
    std::size_t GetBufferSize() const { return bytes_.size(); }

private:
    std::string bytes_;
};

// ---- resources and views ---------------------------------------------------

enum class HeapType : std::uint32_t { kDefault = 1, kUpload = 2, kReadback = 3 };
struct HeapProperties {
    HeapType type = HeapType::kDefault;
    std::uint32_t creationNodeMask = 1;
    std::uint32_t visibleNodeMask = 1;
};
constexpr std::uint32_t kHeapFlagNone = 0;

constexpr std::uint32_t kResourceDimensionBuffer = 1;
constexpr std::uint32_t kTextureLayoutRowMajor = 1;
constexpr std::uint32_t kFormatUnknown = 0;
constexpr std::uint32_t kResourceFlagNone = 0;
constexpr std::uint32_t kResourceFlagAllowUnorderedAccess = 0x4;

struct ResourceDesc {
    std::uint32_t dimension = kResourceDimensionBuffer;
    std::uint64_t alignment = 0;
    std::uint64_t width = 0;
    std::uint32_t height = 1;
    std::uint16_t depthOrArraySize = 1;
    std::uint16_t mipLevels = 1;
    std::uint32_t format = kFormatUnknown;
    std::uint32_t sampleCount = 1;
    std::uint32_t sampleQuality = 0;
    std::uint32_t layout = kTextureLayoutRowMajor;
    std::uint32_t flags = kResourceFlagNone;
};

using ResourceStates = std::uint32_t;
constexpr ResourceStates kStateCommon = 0;
constexpr ResourceStates kStateUnorderedAccess = 0x8;
constexpr ResourceStates kStateNonPixelShaderResource = 0x40;
constexpr ResourceStates kStateCopyDest = 0x400;
constexpr ResourceStates kStateCopySource = 0x800;
constexpr ResourceStates kStateGenericRead = 0xAC3;

struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
};

class Resource {
public:
    virtual ~Resource() = default;
    // Upload and read-back buffers only. A null or empty read range reads nothing.
    virtual HResult Map(std::uint32_t subresource, const Range* readRange, void** data) = 0;
    virtual void Unmap(std::uint32_t subresource, const Range* writtenRange) = 0;
};

enum class DescriptorHeapType : std::uint32_t { kCbvSrvUav = 0 };
constexpr std::uint32_t kDescriptorHeapFlagShaderVisible = 1;
struct DescriptorHeapDesc {
    DescriptorHeapType type = DescriptorHeapType::kCbvSrvUav;
    std::uint32_t numDescriptors = 0;
    std::uint32_t flags = 0;
    std::uint32_t nodeMask = 0;
};
struct CpuDescriptorHandle {
    std::size_t ptr = 0;
};
struct GpuDescriptorHandle {
    std::uint64_t ptr = 0;
};

class DescriptorHeap {
public:
    virtual ~DescriptorHeap() = default;
    virtual CpuDescriptorHandle GetCPUDescriptorHandleForHeapStart() = 0;
    virtual GpuDescriptorHandle GetGPUDescriptorHandleForHeapStart() = 0;
};

constexpr std::uint32_t kViewDimensionBuffer = 1;
constexpr std::uint32_t kDefaultShader4ComponentMapping = 0x1688;
constexpr std::uint32_t kBufferViewFlagNone = 0;

struct ShaderResourceViewDesc {
    std::uint32_t format = kFormatUnknown;
    std::uint32_t viewDimension = kViewDimensionBuffer;
    std::uint32_t shader4ComponentMapping = kDefaultShader4ComponentMapping;
    struct {
        std::uint64_t firstElement = 0;
        std::uint32_t numElements = 0;
        std::uint32_t structureByteStride = 0;
        std::uint32_t flags = kBufferViewFlagNone;
    } buffer;
};

struct UnorderedAccessViewDesc {
    std::uint32_t format = kFormatUnknown;
    std::uint32_t viewDimension = kViewDimensionBuffer;
    struct {
        std::uint64_t firstElement = 0;
        std::uint32_t numElements = 0;
        std::uint32_t structureByteStride = 0;
        std::uint64_t counterOffsetInBytes = 0;
        std::uint32_t flags = kBufferViewFlagNone;
    } buffer;
};

enum class QueryHeapType : std::uint32_t { kTimestamp = 1 };
enum class QueryType : std::uint32_t { kTimestamp = 2 };
struct QueryHeapDesc {
    QueryHeapType type = QueryHeapType::kTimestamp;
    std::uint32_t count = 0;
    std::uint32_t nodeMask = 0;
};
class QueryHeap {
public:
    virtual ~QueryHeap() = default;
};

// ---- root signature and pipeline -------------------------------------------

enum class DescriptorRangeType : std::uint32_t { kSrv = 0, kUav = 1, kCbv = 2 };
constexpr std::uint32_t kDescriptorRangeOffsetAppend = 0xFFFFFFFFu;
struct DescriptorRange {
    DescriptorRangeType rangeType = DescriptorRangeType::kSrv;
    std::uint32_t numDescriptors = 0;
    std::uint32_t baseShaderRegister = 0;
    std::uint32_t registerSpace = 0;
    std::uint32_t offsetInDescriptorsFromTableStart = kDescriptorRangeOffsetAppend;
};

enum class RootParameterType : std::uint32_t { kDescriptorTable = 0, k32BitConstants = 1 };
enum class ShaderVisibility : std::uint32_t { kAll = 0 };
struct RootParameter {
    RootParameterType parameterType = RootParameterType::kDescriptorTable;
    struct {
        std::uint32_t numDescriptorRanges = 0;
        const DescriptorRange* descriptorRanges = nullptr;
    } descriptorTable;
    struct {
        std::uint32_t shaderRegister = 0;
        std::uint32_t registerSpace = 0;
        std::uint32_t num32BitValues = 0;
    } constants;
    ShaderVisibility shaderVisibility = ShaderVisibility::kAll;
};

constexpr std::uint32_t kRootSignatureVersion1 = 1;
constexpr std::uint32_t kRootSignatureFlagNone = 0;
struct RootSignatureDesc {
    std::uint32_t numParameters = 0;
    const RootParameter* parameters = nullptr;
    std::uint32_t numStaticSamplers = 0;
    const void* staticSamplers = nullptr;
    std::uint32_t flags = kRootSignatureFlagNone;
};

// Encodes a root signature; on failure `error` may hold a text.
HResult SerializeRootSignature(const RootSignatureDesc* desc, std::uint32_t version, std::shared_ptr<Blob>* blob,
                               std::shared_ptr<Blob>* error);

class RootSignature {
public:
    virtual ~RootSignature() = default;
};

struct ShaderBytecode {
    const void* bytecode = nullptr;
    std::size_t bytecodeLength = 0;
};
constexpr std::uint32_t kPipelineStateFlagNone = 0;
struct ComputePipelineStateDesc {
    RootSignature* rootSignature = nullptr;
    ShaderBytecode cs;
    std::uint32_t nodeMask = 0;
    ShaderBytecode cachedPso;
    std::uint32_t flags = kPipelineStateFlagNone;
};
class PipelineState {
public:
    virtual ~PipelineState() = default;
};

// Compiles HLSL text (`target` "cs_5_0" or another cs_ profile) to the code
// blob a pipeline takes; a failure answers kFail with the compiler's text in
// `errors`. `defines` and `include` must be null.
constexpr std::uint32_t kCompileSkipOptimization = 1u << 2;
constexpr std::uint32_t kCompileOptimizationLevel3 = 1u << 15;
HResult CompileShader(const void* source, std::size_t sourceLength, const char* sourceName, const void* defines,
                      const void* include, const char* entryPoint, const char* target, std::uint32_t flags1,
                      std::uint32_t flags2, std::shared_ptr<Blob>* code, std::shared_ptr<Blob>* errors);

// ---- commands ----------------------------------------------------------------

enum class CommandListType : std::uint32_t { kDirect = 0, kCompute = 2 };
constexpr std::int32_t kCommandQueuePriorityNormal = 0;
constexpr std::uint32_t kCommandQueueFlagNone = 0;
struct CommandQueueDesc {
    CommandListType type = CommandListType::kCompute;
    std::int32_t priority = kCommandQueuePriorityNormal;
    std::uint32_t flags = kCommandQueueFlagNone;
    std::uint32_t nodeMask = 0;
};

class CommandAllocator {
public:
    virtual ~CommandAllocator() = default;
};

enum class ResourceBarrierType : std::uint32_t { kTransition = 0, kUav = 2 };
constexpr std::uint32_t kBarrierAllSubresources = 0xFFFFFFFFu;
struct ResourceBarrier {
    ResourceBarrierType type = ResourceBarrierType::kTransition;
    std::uint32_t flags = 0;
    struct {
        Resource* resource = nullptr;
        std::uint32_t subresource = kBarrierAllSubresources;
        ResourceStates stateBefore = kStateCommon;
        ResourceStates stateAfter = kStateCommon;
    } transition;
    struct {
        Resource* resource = nullptr;
    } uav;
};

// Recording calls have no result, as on the native API; a recording mistake
// (a table outside the bound heap, a dispatch without a pipeline) is kept and
// reported by Close.
class CommandList {
public:
    virtual ~CommandList() = default;
    virtual void CopyBufferRegion(Resource* destination, std::uint64_t destinationOffset, Resource* source,
                                  std::uint64_t sourceOffset, std::uint64_t bytes) = 0;
    virtual void ResourceBarrier(std::uint32_t count, const struct ResourceBarrier* barriers) = 0;
    virtual void SetDescriptorHeaps(std::uint32_t count, DescriptorHeap* const* heaps) = 0;
    virtual void SetComputeRootSignature(RootSignature* rootSignature) = 0;
    virtual void SetPipelineState(PipelineState* pipelineState) = 0;
    virtual void SetComputeRootDescriptorTable(std::uint32_t parameterIndex, GpuDescriptorHandle baseDescriptor) = 0;
    virtual void SetComputeRoot32BitConstants(std::uint32_t parameterIndex, std::uint32_t count, const void* data,
                                              std::uint32_t destinationOffset) = 0;
    virtual void EndQuery(QueryHeap* heap, QueryType type, std::uint32_t index) = 0;
    virtual void Dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) = 0;
    virtual void ResolveQueryData(QueryHeap* heap, QueryType type, std::uint32_t startIndex, std::uint32_t count,
                                  Resource* destination, std::uint64_t destinationOffset) = 0;
    virtual HResult Close() = 0;
};

class Event;

class Fence {
public:
    virtual ~Fence() = default;
    // UINT64_MAX once the device is lost.
    virtual std::uint64_t GetCompletedValue() = 0;
    virtual HResult SetEventOnCompletion(std::uint64_t value, Event* event) = 0;
};

class CommandQueue {
public:
    virtual ~CommandQueue() = default;
    virtual void ExecuteCommandLists(std::uint32_t count, CommandList* const* lists) = 0;
    virtual HResult Signal(Fence* fence, std::uint64_t value) = 0;
    virtual HResult GetTimestampFrequency(std::uint64_t* frequency) = 0;
};

enum class Feature : std::uint32_t { kFeatureLevels = 2 };
struct FeatureDataFeatureLevels {
    std::uint32_t numFeatureLevels = 0;
    const std::uint32_t* featureLevelsRequested = nullptr;
    std::uint32_t maxSupportedFeatureLevel = 0;
};

class Device {
public:
    virtual ~Device() = default;
    virtual HResult CheckFeatureSupport(Feature feature, void* data, std::uint32_t dataSize) = 0;
    virtual HResult GetDeviceRemovedReason() = 0;
    virtual HResult CreateCommandQueue(const CommandQueueDesc* desc, std::shared_ptr<CommandQueue>* queue) = 0;
    virtual HResult CreateCommandAllocator(CommandListType type, std::shared_ptr<CommandAllocator>* allocator) = 0;
    virtual HResult CreateCommandList(std::uint32_t nodeMask, CommandListType type, CommandAllocator* allocator,
                                      PipelineState* initialState, std::shared_ptr<CommandList>* list) = 0;
    virtual HResult CreateRootSignature(std::uint32_t nodeMask, const void* blob, std::size_t blobLength,
                                        std::shared_ptr<RootSignature>* rootSignature) = 0;
    virtual HResult CreateComputePipelineState(const ComputePipelineStateDesc* desc,
                                               std::shared_ptr<PipelineState>* pipelineState) = 0;
    virtual HResult CreateCommittedResource(const HeapProperties* heap, std::uint32_t heapFlags,
                                            const ResourceDesc* desc, ResourceStates initialState,
                                            std::shared_ptr<Resource>* resource) = 0;
    virtual HResult CreateDescriptorHeap(const DescriptorHeapDesc* desc, std::shared_ptr<DescriptorHeap>* heap) = 0;
    virtual std::uint32_t GetDescriptorHandleIncrementSize(DescriptorHeapType type) = 0;
    virtual void CreateShaderResourceView(Resource* resource, const ShaderResourceViewDesc* desc,
                                          CpuDescriptorHandle destination) = 0;
    virtual void CreateUnorderedAccessView(Resource* resource, Resource* counter, const UnorderedAccessViewDesc* desc,
                                           CpuDescriptorHandle destination) = 0;
    virtual HResult CreateQueryHeap(const QueryHeapDesc* desc, std::shared_ptr<QueryHeap>* heap) = 0;
    virtual HResult CreateFence(std::uint64_t initialValue, std::uint32_t flags, std::shared_ptr<Fence>* fence) = 0;
};

// Creates a device on `adapter` when it supports `minimumFeatureLevel`.
HResult CreateDevice(Adapter* adapter, std::uint32_t minimumFeatureLevel, std::shared_ptr<Device>* device);

// ---- events --------------------------------------------------------------------

constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kWaitTimeout = 0x102;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;

// A wait object that a fence sets; null when it cannot be made.
class Event {
public:
    virtual ~Event() = default;
};
std::shared_ptr<Event> CreateEventObject(bool manualReset, bool initialState);
std::uint32_t WaitForSingleObject(Event* event, std::uint32_t milliseconds);

}  // namespace velmora::gpu
