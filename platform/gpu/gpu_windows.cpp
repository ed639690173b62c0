// The GPU layer of the Windows build: each call goes to Direct3D 12 and DXGI
// one to one. What the native API leaves undefined (a dispatch through an
// empty descriptor, a copy past a buffer's end) is checked here first, so that
// a mistake fails as it does on the other builds instead of reaching the GPU.
#include "gpu_windows_com.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu_internal.h"
#include "gpu_testing.h"

namespace velmora::gpu {

using detail::countCall;
using detail::DeviceBase;
using detail::hex;
using detail::traceCall;
using detail::Tracked;
using detail::windows::Com;

namespace {

// ---- the system's DLLs ----------------------------------------------------------------

// DXGI and Direct3D 12 are loaded when the GPU is first asked for, from the
// system folder, and stay for the life of the process: the add-on loads on a
// system without them, and unloading the add-on never unloads them under
// threads they may have started.
struct SystemEntries {
    using CreateFactory2 = HRESULT(WINAPI*)(UINT, REFIID, void**);
    using SerializeRootSignature = HRESULT(WINAPI*)(const D3D12_ROOT_SIGNATURE_DESC*, D3D_ROOT_SIGNATURE_VERSION,
                                                    ID3DBlob**, ID3DBlob**);
    CreateFactory2 createFactory = nullptr;
    PFN_D3D12_CREATE_DEVICE createDevice = nullptr;
    SerializeRootSignature serializeRootSignature = nullptr;
    HRESULT loadError = S_OK;
};

const SystemEntries& systemEntries() {
    static const SystemEntries entries = [] {
        SystemEntries out;
        auto entry = [&](const wchar_t* library, const char* name) -> FARPROC {
            HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            FARPROC found = module != nullptr ? GetProcAddress(module, name) : nullptr;
            if (found == nullptr && SUCCEEDED(out.loadError)) {
                const DWORD error = GetLastError();
                out.loadError = error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
            }
            return found;
        };
        out.createFactory = reinterpret_cast<SystemEntries::CreateFactory2>(
            reinterpret_cast<void*>(entry(L"dxgi.dll", "CreateDXGIFactory2")));
        out.createDevice = reinterpret_cast<PFN_D3D12_CREATE_DEVICE>(
            reinterpret_cast<void*>(entry(L"d3d12.dll", "D3D12CreateDevice")));
        out.serializeRootSignature = reinterpret_cast<SystemEntries::SerializeRootSignature>(
            reinterpret_cast<void*>(entry(L"d3d12.dll", "D3D12SerializeRootSignature")));
        return out;
    }();
    return entries;
}

// ---- adapters -----------------------------------------------------------------------

class AdapterImpl final : public Adapter, Tracked {
public:
    explicit AdapterImpl(Com<IDXGIAdapter1> adapter) : adapter_(std::move(adapter)) {}
    explicit AdapterImpl(const testing::SimulatedAdapter& simulated) : simulated_(simulated) {}
    HResult GetDesc1(AdapterDesc* desc) override {
        if (const HResult injected = countCall(); failed(injected)) return injected;
        if (desc == nullptr) return kInvalidArgument;
        if (simulated_) {
            *desc = simulated_->desc;
            return kOk;
        }
        DXGI_ADAPTER_DESC1 native{};
        if (const HRESULT hr = adapter_->GetDesc1(&native); FAILED(hr)) return hr;
        AdapterDesc out;
        static_assert(sizeof out.description == sizeof native.Description);
        std::copy(std::begin(native.Description), std::end(native.Description), out.description);
        out.vendorId = native.VendorId;
        out.deviceId = native.DeviceId;
        out.subSysId = native.SubSysId;
        out.revision = native.Revision;
        out.dedicatedVideoMemory = native.DedicatedVideoMemory;
        out.dedicatedSystemMemory = native.DedicatedSystemMemory;
        out.sharedSystemMemory = native.SharedSystemMemory;
        out.adapterLuid.lowPart = native.AdapterLuid.LowPart;
        out.adapterLuid.highPart = native.AdapterLuid.HighPart;
        out.flags = native.Flags;
        *desc = out;
        return kOk;
    }
    IDXGIAdapter1* native() const { return adapter_.get(); }
    const std::optional<testing::SimulatedAdapter>& simulated() const { return simulated_; }

private:
    Com<IDXGIAdapter1> adapter_;
    std::optional<testing::SimulatedAdapter> simulated_;
};

class FactoryImpl final : public Factory, Tracked {
public:
    Com<IDXGIFactory6> factory;  // null while simulated adapters stand in
    std::vector<std::shared_ptr<AdapterImpl>> simulated;

    HResult EnumAdapterByGpuPreference(std::uint32_t index, GpuPreference preference,
                                       std::shared_ptr<Adapter>* adapter) override {
        if (const HResult injected = countCall(); failed(injected)) return injected;
        if (adapter == nullptr) return kInvalidArgument;
        if (!factory) {
            if (index >= simulated.size()) return kErrorNotFound;
            *adapter = simulated[index];
            return kOk;
        }
        Com<IDXGIAdapter1> found;
        const HRESULT hr = factory->EnumAdapterByGpuPreference(index, static_cast<DXGI_GPU_PREFERENCE>(preference),
                                                               __uuidof(IDXGIAdapter1), found.out());
        if (FAILED(hr)) return hr;
        *adapter = std::make_shared<AdapterImpl>(std::move(found));
        return kOk;
    }
};

// ---- devices --------------------------------------------------------------------------

class QueueImpl;
class DescriptorHeapImpl;

class D3DDevice final : public DeviceBase, public std::enable_shared_from_this<D3DDevice>, Tracked {
public:
    Com<ID3D12Device> device;
    std::uint32_t viewStep = 0;

    // A native failure; a removal code marks the device with the reason the driver gives.
    HResult check(HRESULT hr) {
        if (SUCCEEDED(hr)) return kOk;
        if (detail::isRemovalCode(hr)) {
            const HRESULT reason = device->GetDeviceRemovedReason();
            markRemoved(FAILED(reason) ? reason : hr);
            return GetDeviceRemovedReason();
        }
        return hr;
    }

    HResult CheckFeatureSupport(Feature feature, void* data, std::uint32_t dataSize) override {
        if (const HResult injected = countCall(this); failed(injected)) return injected;
        if (feature != Feature::kFeatureLevels || data == nullptr || dataSize != sizeof(FeatureDataFeatureLevels)) {
            return kInvalidArgument;
        }
        auto* levels = static_cast<FeatureDataFeatureLevels*>(data);
        if (levels->numFeatureLevels == 0 || levels->featureLevelsRequested == nullptr) return kInvalidArgument;
        std::vector<D3D_FEATURE_LEVEL> requested;
        for (std::uint32_t i = 0; i < levels->numFeatureLevels; ++i) {
            requested.push_back(static_cast<D3D_FEATURE_LEVEL>(levels->featureLevelsRequested[i]));
        }
        D3D12_FEATURE_DATA_FEATURE_LEVELS native{};
        native.NumFeatureLevels = levels->numFeatureLevels;
        native.pFeatureLevelsRequested = requested.data();
        if (const HResult hr = check(device->CheckFeatureSupport(D3D12_FEATURE_FEATURE_LEVELS, &native, sizeof native));
            failed(hr)) {
            return hr;
        }
        levels->maxSupportedFeatureLevel = static_cast<std::uint32_t>(native.MaxSupportedFeatureLevel);
        return kOk;
    }

    HResult CreateCommandQueue(const CommandQueueDesc* desc, std::shared_ptr<CommandQueue>* queue) override;
    HResult CreateCommandAllocator(CommandListType type, std::shared_ptr<CommandAllocator>* allocator) override;
    HResult CreateCommandList(std::uint32_t nodeMask, CommandListType type, CommandAllocator* allocator,
                              PipelineState* initialState, std::shared_ptr<CommandList>* list) override;
    HResult CreateRootSignature(std::uint32_t nodeMask, const void* blob, std::size_t blobLength,
                                std::shared_ptr<RootSignature>* rootSignature) override;
    HResult CreateComputePipelineState(const ComputePipelineStateDesc* desc,
                                       std::shared_ptr<PipelineState>* pipelineState) override;
    HResult CreateCommittedResource(const HeapProperties* heap, std::uint32_t heapFlags, const ResourceDesc* desc,
                                    ResourceStates initialState, std::shared_ptr<Resource>* resource) override;
    HResult CreateDescriptorHeap(const DescriptorHeapDesc* desc, std::shared_ptr<DescriptorHeap>* heap) override;
    std::uint32_t GetDescriptorHandleIncrementSize(DescriptorHeapType) override { return viewStep; }
    void CreateShaderResourceView(Resource* resource, const ShaderResourceViewDesc* desc,
                                  CpuDescriptorHandle destination) override;
    void CreateUnorderedAccessView(Resource* resource, Resource* counter, const UnorderedAccessViewDesc* desc,
                                   CpuDescriptorHandle destination) override;
    HResult CreateQueryHeap(const QueryHeapDesc* desc, std::shared_ptr<QueryHeap>* heap) override;
    HResult CreateFence(std::uint64_t initialValue, std::uint32_t flags, std::shared_ptr<Fence>* fence) override;

    // The queues and descriptor heaps made here, for the simulated removal
    // and for the view checks; entries of released objects are skipped.
    std::mutex lock;
    std::vector<std::weak_ptr<QueueImpl>> queues;
    std::vector<std::weak_ptr<DescriptorHeapImpl>> heaps;

protected:
    void finishSubmittedWork() override;
};

// ---- resources ------------------------------------------------------------------------

class BufferResource final : public Resource, Tracked {
public:
    std::shared_ptr<D3DDevice> owner;
    Com<ID3D12Resource> resource;
    std::uint64_t size = 0;
    HeapType heap = HeapType::kDefault;

    HResult Map(std::uint32_t subresource, const Range* readRange, void** data) override {
        if (const HResult injected = countCall(owner.get()); failed(injected)) return injected;
        if (subresource != 0 || data == nullptr || heap == HeapType::kDefault) return kInvalidArgument;
        D3D12_RANGE range{0, 0};
        if (readRange != nullptr) range = {readRange->begin, readRange->end};
        void* mapped = nullptr;
        if (const HResult hr = owner->check(resource->Map(0, readRange != nullptr ? &range : nullptr, &mapped));
            failed(hr)) {
            return hr;
        }
        if (heap == HeapType::kReadback) {
            std::function<void(void*, std::size_t)> corrupt;
            {
                auto& f = detail::faults();
                std::lock_guard<std::mutex> guard(f.lock);
                corrupt = f.corrupt;
            }
            if (corrupt) corrupt(mapped, static_cast<std::size_t>(size));
        }
        *data = mapped;
        return kOk;
    }

    void Unmap(std::uint32_t subresource, const Range* writtenRange) override {
        D3D12_RANGE range{0, 0};
        if (writtenRange != nullptr) range = {writtenRange->begin, writtenRange->end};
        resource->Unmap(subresource, writtenRange != nullptr ? &range : nullptr);
    }
};

BufferResource* asBuffer(Resource* resource) { return dynamic_cast<BufferResource*>(resource); }

std::string heapName(Resource* resource) {
    const BufferResource* buffer = asBuffer(resource);
    if (buffer == nullptr) return "none";
    switch (buffer->heap) {
        case HeapType::kUpload: return "upload";
        case HeapType::kReadback: return "readback";
        default: return "default";
    }
}

HResult D3DDevice::CreateCommittedResource(const HeapProperties* heap, std::uint32_t heapFlags,
                                           const ResourceDesc* desc, ResourceStates initialState,
                                           std::shared_ptr<Resource>* resource) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (heap == nullptr || desc == nullptr || resource == nullptr ||
        !detail::validBufferRequest(*heap, heapFlags, *desc, initialState)) {
        return kInvalidArgument;
    }
    D3D12_HEAP_PROPERTIES props{};
    props.Type = static_cast<D3D12_HEAP_TYPE>(heap->type);
    props.CreationNodeMask = heap->creationNodeMask;
    props.VisibleNodeMask = heap->visibleNodeMask;
    D3D12_RESOURCE_DESC native{};
    native.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    native.Alignment = desc->alignment;
    native.Width = desc->width;
    native.Height = 1;
    native.DepthOrArraySize = 1;
    native.MipLevels = 1;
    native.Format = DXGI_FORMAT_UNKNOWN;
    native.SampleDesc.Count = 1;
    native.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    native.Flags = static_cast<D3D12_RESOURCE_FLAGS>(desc->flags);
    auto out = std::make_shared<BufferResource>();
    out->owner = shared_from_this();
    out->size = desc->width;
    out->heap = heap->type;
    if (const HResult hr = check(device->CreateCommittedResource(&props, D3D12_HEAP_FLAG_NONE, &native,
                                                                 static_cast<D3D12_RESOURCE_STATES>(initialState),
                                                                 nullptr, __uuidof(ID3D12Resource),
                                                                 out->resource.out()));
        failed(hr)) {
        return hr;
    }
    *resource = std::move(out);
    return kOk;
}

// A shadow of each slot's view kind: the native heap cannot be read back, and
// a dispatch through an empty or wrong slot must fail before it runs.
enum class ViewKind : std::uint8_t { kNone, kSrv, kUav };

class DescriptorHeapImpl final : public DescriptorHeap, Tracked {
public:
    Com<ID3D12DescriptorHeap> heap;
    D3D12_CPU_DESCRIPTOR_HANDLE cpuStart{};
    D3D12_GPU_DESCRIPTOR_HANDLE gpuStart{};
    std::uint32_t step = 0;
    std::mutex lock;
    std::vector<ViewKind> kinds;

    CpuDescriptorHandle GetCPUDescriptorHandleForHeapStart() override { return CpuDescriptorHandle{cpuStart.ptr}; }
    GpuDescriptorHandle GetGPUDescriptorHandleForHeapStart() override { return GpuDescriptorHandle{gpuStart.ptr}; }

    // The slot a handle names, or nothing when it lies outside the heap.
    std::optional<std::size_t> slotOf(std::uint64_t handle, std::uint64_t start) const {
        if (handle < start || step == 0 || (handle - start) % step != 0) return std::nullopt;
        const std::uint64_t slot = (handle - start) / step;
        if (slot >= kinds.size()) return std::nullopt;
        return static_cast<std::size_t>(slot);
    }
};

HResult D3DDevice::CreateDescriptorHeap(const DescriptorHeapDesc* desc, std::shared_ptr<DescriptorHeap>* heap) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (desc == nullptr || heap == nullptr || !detail::validDescriptorHeap(*desc)) return kInvalidArgument;
    D3D12_DESCRIPTOR_HEAP_DESC native{};
    native.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    native.NumDescriptors = desc->numDescriptors;
    native.Flags = static_cast<D3D12_DESCRIPTOR_HEAP_FLAGS>(desc->flags);
    native.NodeMask = desc->nodeMask;
    auto out = std::make_shared<DescriptorHeapImpl>();
    if (const HResult hr =
            check(device->CreateDescriptorHeap(&native, __uuidof(ID3D12DescriptorHeap), out->heap.out()));
        failed(hr)) {
        return hr;
    }
    out->cpuStart = out->heap->GetCPUDescriptorHandleForHeapStart();
    if ((desc->flags & kDescriptorHeapFlagShaderVisible) != 0) {
        out->gpuStart = out->heap->GetGPUDescriptorHandleForHeapStart();
    }
    out->step = viewStep;
    out->kinds.assign(desc->numDescriptors, ViewKind::kNone);
    {
        std::lock_guard<std::mutex> guard(lock);
        std::erase_if(heaps, [](const auto& entry) { return entry.expired(); });
        heaps.push_back(out);
    }
    *heap = std::move(out);
    return kOk;
}

// A structured-buffer view inside its buffer, or nothing.
bool viewFits(Resource* resource, std::uint64_t firstElement, std::uint64_t count, std::uint64_t stride) {
    const BufferResource* buffer = asBuffer(resource);
    return buffer != nullptr && detail::viewInside(buffer->size, firstElement, count, stride);
}

void D3DDevice::CreateShaderResourceView(Resource* resource, const ShaderResourceViewDesc* desc,
                                         CpuDescriptorHandle destination) {
    if (desc == nullptr || destination.ptr == 0) return;
    const bool fits = detail::structuredBufferView(desc->format, desc->viewDimension) &&
                      viewFits(resource, desc->buffer.firstElement, desc->buffer.numElements,
                               desc->buffer.structureByteStride);
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& entry : heaps) {
        auto heap = entry.lock();
        if (!heap) continue;
        std::lock_guard<std::mutex> slotGuard(heap->lock);
        const auto slot = heap->slotOf(destination.ptr, heap->cpuStart.ptr);
        if (!slot) continue;
        heap->kinds[*slot] = fits ? ViewKind::kSrv : ViewKind::kNone;
        if (!fits) return;
        D3D12_SHADER_RESOURCE_VIEW_DESC native{};
        native.Format = DXGI_FORMAT_UNKNOWN;
        native.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
        native.Shader4ComponentMapping = desc->shader4ComponentMapping;
        native.Buffer.FirstElement = desc->buffer.firstElement;
        native.Buffer.NumElements = desc->buffer.numElements;
        native.Buffer.StructureByteStride = desc->buffer.structureByteStride;
        native.Buffer.Flags = static_cast<D3D12_BUFFER_SRV_FLAGS>(desc->buffer.flags);
        device->CreateShaderResourceView(asBuffer(resource)->resource.get(), &native,
                                         D3D12_CPU_DESCRIPTOR_HANDLE{destination.ptr});
        return;
    }
}

void D3DDevice::CreateUnorderedAccessView(Resource* resource, Resource* counter, const UnorderedAccessViewDesc* desc,
                                          CpuDescriptorHandle destination) {
    if (desc == nullptr || destination.ptr == 0) return;
    const bool fits = counter == nullptr && detail::structuredBufferView(desc->format, desc->viewDimension) &&
                      viewFits(resource, desc->buffer.firstElement, desc->buffer.numElements,
                               desc->buffer.structureByteStride);
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& entry : heaps) {
        auto heap = entry.lock();
        if (!heap) continue;
        std::lock_guard<std::mutex> slotGuard(heap->lock);
        const auto slot = heap->slotOf(destination.ptr, heap->cpuStart.ptr);
        if (!slot) continue;
        heap->kinds[*slot] = fits ? ViewKind::kUav : ViewKind::kNone;
        if (!fits) return;
        D3D12_UNORDERED_ACCESS_VIEW_DESC native{};
        native.Format = DXGI_FORMAT_UNKNOWN;
        native.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
        native.Buffer.FirstElement = desc->buffer.firstElement;
        native.Buffer.NumElements = desc->buffer.numElements;
        native.Buffer.StructureByteStride = desc->buffer.structureByteStride;
        native.Buffer.CounterOffsetInBytes = desc->buffer.counterOffsetInBytes;
        native.Buffer.Flags = static_cast<D3D12_BUFFER_UAV_FLAGS>(desc->buffer.flags);
        device->CreateUnorderedAccessView(asBuffer(resource)->resource.get(), nullptr, &native,
                                          D3D12_CPU_DESCRIPTOR_HANDLE{destination.ptr});
        return;
    }
}

class QueryHeapImpl final : public QueryHeap, Tracked {
public:
    Com<ID3D12QueryHeap> heap;
    std::uint32_t count = 0;
};

HResult D3DDevice::CreateQueryHeap(const QueryHeapDesc* desc, std::shared_ptr<QueryHeap>* heap) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (desc == nullptr || heap == nullptr || !detail::validQueryHeap(*desc)) return kInvalidArgument;
    D3D12_QUERY_HEAP_DESC native{};
    native.Type = D3D12_QUERY_HEAP_TYPE_TIMESTAMP;
    native.Count = desc->count;
    native.NodeMask = desc->nodeMask;
    auto out = std::make_shared<QueryHeapImpl>();
    out->count = desc->count;
    if (const HResult hr = check(device->CreateQueryHeap(&native, __uuidof(ID3D12QueryHeap), out->heap.out()));
        failed(hr)) {
        return hr;
    }
    *heap = std::move(out);
    return kOk;
}

// ---- root signature and pipeline ------------------------------------------------------

class RootSignatureImpl final : public RootSignature, public std::enable_shared_from_this<RootSignatureImpl>, Tracked {
public:
    detail::RootLayout layout;
    Com<ID3D12RootSignature> root;
};

// The layer's encoding is checked against the subset on every build; the
// native root signature is made from the checked layout.
HResult D3DDevice::CreateRootSignature(std::uint32_t nodeMask, const void* blob, std::size_t blobLength,
                                       std::shared_ptr<RootSignature>* rootSignature) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (rootSignature == nullptr) return kInvalidArgument;
    auto out = std::make_shared<RootSignatureImpl>();
    if (!detail::decodeRootSignature(blob, blobLength, out->layout)) return kInvalidArgument;
    std::vector<std::vector<D3D12_DESCRIPTOR_RANGE>> ranges(out->layout.params.size());
    std::vector<D3D12_ROOT_PARAMETER> params(out->layout.params.size());
    for (std::size_t p = 0; p < out->layout.params.size(); ++p) {
        const auto& param = out->layout.params[p];
        params[p].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
        if (param.type == RootParameterType::k32BitConstants) {
            params[p].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
            params[p].Constants = {param.constantRegister, 0, param.constantCount};
            continue;
        }
        for (const auto& range : param.ranges) {
            ranges[p].push_back(D3D12_DESCRIPTOR_RANGE{range.type == DescriptorRangeType::kUav
                                                           ? D3D12_DESCRIPTOR_RANGE_TYPE_UAV
                                                           : D3D12_DESCRIPTOR_RANGE_TYPE_SRV,
                                                       range.count, range.baseRegister, 0, range.offset});
        }
        params[p].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        params[p].DescriptorTable = {static_cast<UINT>(ranges[p].size()), ranges[p].data()};
    }
    D3D12_ROOT_SIGNATURE_DESC native{};
    native.NumParameters = static_cast<UINT>(params.size());
    native.pParameters = params.data();
    Com<ID3DBlob> encoded, errors;
    if (const HRESULT hr = systemEntries().serializeRootSignature(&native, D3D_ROOT_SIGNATURE_VERSION_1,
                                                                  encoded.put(), errors.put());
        FAILED(hr)) {
        return hr;
    }
    if (const HResult hr = check(device->CreateRootSignature(nodeMask, encoded->GetBufferPointer(),
                                                             encoded->GetBufferSize(), __uuidof(ID3D12RootSignature),
                                                             out->root.out()));
        failed(hr)) {
        return hr;
    }
    *rootSignature = std::move(out);
    return kOk;
}

class PipelineStateImpl final : public PipelineState, Tracked {
public:
    std::shared_ptr<RootSignatureImpl> rootSignature;
    Com<ID3D12PipelineState> pipeline;
};

HResult D3DDevice::CreateComputePipelineState(const ComputePipelineStateDesc* desc,
                                              std::shared_ptr<PipelineState>* pipelineState) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (desc == nullptr || pipelineState == nullptr || !detail::validPipeline(*desc)) return kInvalidArgument;
    auto* root = dynamic_cast<RootSignatureImpl*>(desc->rootSignature);
    if (root == nullptr) return kInvalidArgument;
    auto out = std::make_shared<PipelineStateImpl>();
    out->rootSignature = root->shared_from_this();
    D3D12_COMPUTE_PIPELINE_STATE_DESC native{};
    native.pRootSignature = root->root.get();
    native.CS = {desc->cs.bytecode, desc->cs.bytecodeLength};
    native.NodeMask = desc->nodeMask;
    native.Flags = static_cast<D3D12_PIPELINE_STATE_FLAGS>(desc->flags);
    if (const HResult hr = check(device->CreateComputePipelineState(&native, __uuidof(ID3D12PipelineState),
                                                                    out->pipeline.out()));
        failed(hr)) {
        return hr;
    }
    *pipelineState = std::move(out);
    return kOk;
}

// ---- commands --------------------------------------------------------------------------

class CommandAllocatorImpl final : public CommandAllocator, Tracked {
public:
    Com<ID3D12CommandAllocator> allocator;
};

HResult D3DDevice::CreateCommandAllocator(CommandListType type, std::shared_ptr<CommandAllocator>* allocator) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (allocator == nullptr || type != CommandListType::kCompute) return kInvalidArgument;
    auto out = std::make_shared<CommandAllocatorImpl>();
    if (const HResult hr = check(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_COMPUTE,
                                                                __uuidof(ID3D12CommandAllocator),
                                                                out->allocator.out()));
        failed(hr)) {
        return hr;
    }
    *allocator = std::move(out);
    return kOk;
}

class CommandListImpl final : public CommandList, Tracked {
public:
    std::shared_ptr<D3DDevice> owner;
    Com<ID3D12GraphicsCommandList> list;
    HResult error = kOk;
    bool closed = false;
    DescriptorHeapImpl* heap = nullptr;
    RootSignatureImpl* root = nullptr;
    PipelineStateImpl* pipeline = nullptr;
    std::vector<std::optional<std::uint64_t>> tables;

    bool recording() {
        if (closed) error = kFail;
        return !closed && error == kOk;
    }
    void fail() { error = kInvalidArgument; }

    void CopyBufferRegion(Resource* destination, std::uint64_t destinationOffset, Resource* source,
                          std::uint64_t sourceOffset, std::uint64_t bytes) override {
        traceCall([&] {
            return "copy " + heapName(source) + " -> " + heapName(destination) + " " + std::to_string(bytes);
        });
        if (!recording()) return;
        BufferResource* to = asBuffer(destination);
        BufferResource* from = asBuffer(source);
        if (to == nullptr || from == nullptr || bytes == 0 || sourceOffset > from->size ||
            bytes > from->size - sourceOffset || destinationOffset > to->size || bytes > to->size - destinationOffset) {
            return fail();
        }
        list->CopyBufferRegion(to->resource.get(), destinationOffset, from->resource.get(), sourceOffset, bytes);
    }

    void ResourceBarrier(std::uint32_t count, const struct ResourceBarrier* barriers) override {
        traceCall([&] {
            std::string entry = "barrier";
            for (std::uint32_t i = 0; barriers != nullptr && i < count; ++i) {
                const auto& b = barriers[i];
                entry += b.type == ResourceBarrierType::kUav
                             ? " uav " + heapName(b.uav.resource)
                             : " transition " + heapName(b.transition.resource) +
                                   (b.transition.subresource == kBarrierAllSubresources ? " all " : " one ") +
                                   hex(b.transition.stateBefore) + " -> " + hex(b.transition.stateAfter);
                if (i + 1 < count) entry += ";";
            }
            return entry;
        });
        if (!recording()) return;
        if (count == 0 || barriers == nullptr) return fail();
        std::vector<D3D12_RESOURCE_BARRIER> native(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto& b = barriers[i];
            native[i].Flags = static_cast<D3D12_RESOURCE_BARRIER_FLAGS>(b.flags);
            if (b.type == ResourceBarrierType::kUav) {
                BufferResource* buffer = asBuffer(b.uav.resource);
                if (b.uav.resource != nullptr && buffer == nullptr) return fail();
                native[i].Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
                native[i].UAV.pResource = buffer != nullptr ? buffer->resource.get() : nullptr;
            } else if (b.type == ResourceBarrierType::kTransition) {
                BufferResource* buffer = asBuffer(b.transition.resource);
                if (buffer == nullptr || b.transition.stateBefore == b.transition.stateAfter) return fail();
                native[i].Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
                native[i].Transition.pResource = buffer->resource.get();
                native[i].Transition.Subresource = b.transition.subresource;
                native[i].Transition.StateBefore = static_cast<D3D12_RESOURCE_STATES>(b.transition.stateBefore);
                native[i].Transition.StateAfter = static_cast<D3D12_RESOURCE_STATES>(b.transition.stateAfter);
            } else {
                return fail();
            }
        }
        list->ResourceBarrier(count, native.data());
    }

    void SetDescriptorHeaps(std::uint32_t count, DescriptorHeap* const* heaps) override {
        traceCall([&] { return "set descriptor heaps " + std::to_string(count); });
        if (!recording()) return;
        if (count != 1 || heaps == nullptr) return fail();
        heap = dynamic_cast<DescriptorHeapImpl*>(heaps[0]);
        if (heap == nullptr || heap->gpuStart.ptr == 0) return fail();
        ID3D12DescriptorHeap* native[] = {heap->heap.get()};
        list->SetDescriptorHeaps(1, native);
    }

    void SetComputeRootSignature(RootSignature* rootSignature) override {
        traceCall([] { return std::string("set compute root signature"); });
        if (!recording()) return;
        root = dynamic_cast<RootSignatureImpl*>(rootSignature);
        if (root == nullptr) return fail();
        tables.assign(root->layout.params.size(), std::nullopt);
        list->SetComputeRootSignature(root->root.get());
    }

    void SetPipelineState(PipelineState* pipelineState) override {
        traceCall([] { return std::string("set pipeline state"); });
        bindPipeline(pipelineState);
        if (pipeline != nullptr && error == kOk) list->SetPipelineState(pipeline->pipeline.get());
    }
    void bindPipeline(PipelineState* pipelineState) {
        if (!recording()) return;
        pipeline = dynamic_cast<PipelineStateImpl*>(pipelineState);
        if (pipeline == nullptr) fail();
    }

    void SetComputeRootDescriptorTable(std::uint32_t parameterIndex, GpuDescriptorHandle baseDescriptor) override {
        traceCall([&] {
            std::string slot = "?";
            if (heap != nullptr && heap->step != 0 && baseDescriptor.ptr >= heap->gpuStart.ptr) {
                slot = std::to_string((baseDescriptor.ptr - heap->gpuStart.ptr) / heap->step);
            }
            return "root table " + std::to_string(parameterIndex) + " slot " + slot;
        });
        if (!recording()) return;
        if (root == nullptr || heap == nullptr || parameterIndex >= tables.size() ||
            root->layout.params[parameterIndex].type != RootParameterType::kDescriptorTable ||
            !heap->slotOf(baseDescriptor.ptr, heap->gpuStart.ptr)) {
            return fail();
        }
        tables[parameterIndex] = baseDescriptor.ptr;
        list->SetComputeRootDescriptorTable(parameterIndex, D3D12_GPU_DESCRIPTOR_HANDLE{baseDescriptor.ptr});
    }

    void SetComputeRoot32BitConstants(std::uint32_t parameterIndex, std::uint32_t count, const void* data,
                                      std::uint32_t destinationOffset) override {
        traceCall([&] {
            return "root constants " + std::to_string(parameterIndex) + " count " + std::to_string(count) +
                   " offset " + std::to_string(destinationOffset);
        });
        if (!recording()) return;
        if (root == nullptr || parameterIndex >= root->layout.params.size() || data == nullptr) return fail();
        const auto& param = root->layout.params[parameterIndex];
        if (param.type != RootParameterType::k32BitConstants || destinationOffset > param.constantCount ||
            count > param.constantCount - destinationOffset) {
            return fail();
        }
        list->SetComputeRoot32BitConstants(parameterIndex, count, data, destinationOffset);
    }

    void EndQuery(QueryHeap* queryHeap, QueryType type, std::uint32_t index) override {
        traceCall([&] { return "end query " + std::to_string(index); });
        if (!recording()) return;
        auto* queries = dynamic_cast<QueryHeapImpl*>(queryHeap);
        if (queries == nullptr || type != QueryType::kTimestamp || index >= queries->count) return fail();
        list->EndQuery(queries->heap.get(), D3D12_QUERY_TYPE_TIMESTAMP, index);
    }

    // Every table the root signature declares must name views of the kinds
    // its ranges declare, inside the bound heap.
    bool tablesHoldTheirViews() {
        std::lock_guard<std::mutex> guard(heap->lock);
        for (std::size_t p = 0; p < root->layout.params.size(); ++p) {
            const auto& param = root->layout.params[p];
            if (param.type != RootParameterType::kDescriptorTable) continue;
            if (!tables[p]) return false;
            const auto base = heap->slotOf(*tables[p], heap->gpuStart.ptr);
            if (!base) return false;
            for (const auto& range : param.ranges) {
                for (std::uint32_t i = 0; i < range.count; ++i) {
                    const std::uint64_t slot = *base + range.offset + i;
                    const ViewKind wanted = range.type == DescriptorRangeType::kUav ? ViewKind::kUav : ViewKind::kSrv;
                    if (slot >= heap->kinds.size() || heap->kinds[static_cast<std::size_t>(slot)] != wanted) {
                        return false;
                    }
                }
            }
        }
        return true;
    }

    void Dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) override {
        traceCall([&] {
            return "dispatch " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z);
        });
        if (!recording()) return;
        if (root == nullptr || pipeline == nullptr || pipeline->rootSignature.get() != root) return fail();
        const bool needsHeap = std::any_of(root->layout.params.begin(), root->layout.params.end(), [](const auto& p) {
            return p.type == RootParameterType::kDescriptorTable;
        });
        if (needsHeap && (heap == nullptr || !tablesHoldTheirViews())) return fail();
        list->Dispatch(x, y, z);
    }

    void ResolveQueryData(QueryHeap* queryHeap, QueryType type, std::uint32_t startIndex, std::uint32_t count,
                          Resource* destination, std::uint64_t destinationOffset) override {
        traceCall([&] {
            return "resolve queries " + std::to_string(startIndex) + " count " + std::to_string(count) + " -> " +
                   heapName(destination) + " offset " + std::to_string(destinationOffset);
        });
        if (!recording()) return;
        auto* queries = dynamic_cast<QueryHeapImpl*>(queryHeap);
        BufferResource* to = asBuffer(destination);
        if (queries == nullptr || to == nullptr || type != QueryType::kTimestamp || count == 0 ||
            startIndex > queries->count || count > queries->count - startIndex || destinationOffset % 8 != 0 ||
            destinationOffset > to->size || std::uint64_t{count} * 8 > to->size - destinationOffset) {
            return fail();
        }
        list->ResolveQueryData(queries->heap.get(), D3D12_QUERY_TYPE_TIMESTAMP, startIndex, count,
                               to->resource.get(), destinationOffset);
    }

    HResult Close() override {
        traceCall([] { return std::string("close"); });
        if (const HResult injected = countCall(owner.get()); failed(injected)) return injected;
        if (closed) return kFail;
        closed = true;
        if (const HResult hr = owner->check(list->Close()); failed(hr) && error == kOk) error = hr;
        return error;
    }
};

HResult D3DDevice::CreateCommandList(std::uint32_t nodeMask, CommandListType type, CommandAllocator* allocator,
                                     PipelineState* initialState, std::shared_ptr<CommandList>* list) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    auto* pool = dynamic_cast<CommandAllocatorImpl*>(allocator);
    if (list == nullptr || pool == nullptr || type != CommandListType::kCompute) return kInvalidArgument;
    auto* initial = dynamic_cast<PipelineStateImpl*>(initialState);
    if (initialState != nullptr && initial == nullptr) return kInvalidArgument;
    auto out = std::make_shared<CommandListImpl>();
    out->owner = shared_from_this();
    if (const HResult hr = check(device->CreateCommandList(
            nodeMask, D3D12_COMMAND_LIST_TYPE_COMPUTE, pool->allocator.get(),
            initial != nullptr ? initial->pipeline.get() : nullptr, __uuidof(ID3D12GraphicsCommandList),
            out->list.out()));
        failed(hr)) {
        return hr;
    }
    out->pipeline = initial;
    *list = std::move(out);
    return kOk;
}

// ---- fences, events and the queue ----------------------------------------------------

class FenceImpl final : public Fence, public std::enable_shared_from_this<FenceImpl>, Tracked {
public:
    std::shared_ptr<D3DDevice> owner;
    Com<ID3D12Fence> fence;
    std::atomic<std::uint64_t> heldValue{0};  // highest signal kept back by the test seam

    std::uint64_t GetCompletedValue() override {
        if (owner->removed()) return UINT64_MAX;
        const std::uint64_t value = fence->GetCompletedValue();
        // The native fence reads all ones once its device is gone.
        if (value == UINT64_MAX) owner->check(owner->device->GetDeviceRemovedReason());
        return value;
    }
    HResult SetEventOnCompletion(std::uint64_t value, Event* event) override;
};

HResult D3DDevice::CreateFence(std::uint64_t initialValue, std::uint32_t flags, std::shared_ptr<Fence>* fence) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (fence == nullptr || flags != 0) return kInvalidArgument;
    auto out = std::make_shared<FenceImpl>();
    out->owner = shared_from_this();
    if (const HResult hr = check(device->CreateFence(initialValue, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                                                     out->fence.out()));
        failed(hr)) {
        return hr;
    }
    *fence = std::move(out);
    return kOk;
}

class EventImpl final : public Event, Tracked {
public:
    HANDLE handle = nullptr;
    std::mutex lock;
    std::shared_ptr<FenceImpl> fence;  // armed by SetEventOnCompletion, for the held signals
    std::uint64_t value = 0;
    ~EventImpl() override {
        if (handle != nullptr) CloseHandle(handle);
    }
};

HResult FenceImpl::SetEventOnCompletion(std::uint64_t value, Event* event) {
    traceCall([&] { return "set event on completion " + std::to_string(value); });
    if (const HResult injected = countCall(owner.get()); failed(injected)) return injected;
    auto* target = dynamic_cast<EventImpl*>(event);
    if (target == nullptr) return kInvalidArgument;
    {
        std::lock_guard<std::mutex> guard(target->lock);
        target->fence = shared_from_this();
        target->value = value;
    }
    return owner->check(fence->SetEventOnCompletion(value, target->handle));
}

class QueueImpl final : public CommandQueue, public std::enable_shared_from_this<QueueImpl>, Tracked {
public:
    std::shared_ptr<D3DDevice> owner;
    Com<ID3D12CommandQueue> queue;

    void ExecuteCommandLists(std::uint32_t count, CommandList* const* lists) override {
        traceCall([&] { return "execute " + std::to_string(count); });
        if (lists == nullptr || owner->removed()) return;
        std::vector<ID3D12CommandList*> native;
        for (std::uint32_t i = 0; i < count; ++i) {
            auto* list = dynamic_cast<CommandListImpl*>(lists[i]);
            // A list that was not closed cleanly is not run, as a debug runtime would refuse it.
            if (list != nullptr && list->closed && list->error == kOk) native.push_back(list->list.get());
        }
        if (native.empty()) return;
        queue->ExecuteCommandLists(static_cast<UINT>(native.size()), native.data());
    }

    HResult Signal(Fence* fence, std::uint64_t value) override {
        traceCall([&] { return "signal " + std::to_string(value); });
        if (const HResult injected = countCall(owner.get()); failed(injected)) return injected;
        auto* target = dynamic_cast<FenceImpl*>(fence);
        if (target == nullptr || target->owner != owner) return kInvalidArgument;
        {
            auto& f = detail::faults();
            std::lock_guard<std::mutex> guard(f.lock);
            if (f.hold != testing::SignalHold::kNone) {
                std::uint64_t held = target->heldValue.load();
                while (held < value && !target->heldValue.compare_exchange_weak(held, value)) {
                }
                f.heldSignals.push_back([self = shared_from_this(), kept = target->shared_from_this(), value] {
                    kept->heldValue.store(0);
                    return self->owner->check(self->queue->Signal(kept->fence.get(), value));
                });
                return kOk;
            }
        }
        return owner->check(queue->Signal(target->fence.get(), value));
    }

    HResult GetTimestampFrequency(std::uint64_t* frequency) override {
        if (const HResult injected = countCall(owner.get()); failed(injected)) return injected;
        if (frequency == nullptr) return kInvalidArgument;
        UINT64 ticks = 0;
        if (const HResult hr = owner->check(queue->GetTimestampFrequency(&ticks)); failed(hr)) return hr;
        *frequency = ticks;
        return kOk;
    }

    // Blocks until everything submitted so far has run (or the device is gone).
    void drain() {
        Com<ID3D12Fence> fence;
        if (FAILED(owner->device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), fence.out()))) return;
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) return;
        if (SUCCEEDED(queue->Signal(fence.get(), 1)) && fence->GetCompletedValue() < 1 &&
            SUCCEEDED(fence->SetEventOnCompletion(1, event))) {
            ::WaitForSingleObject(event, INFINITE);
        }
        CloseHandle(event);
    }
};

HResult D3DDevice::CreateCommandQueue(const CommandQueueDesc* desc, std::shared_ptr<CommandQueue>* queueOut) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (desc == nullptr || queueOut == nullptr || !detail::validCommandQueue(*desc)) return kInvalidArgument;
    D3D12_COMMAND_QUEUE_DESC native{};
    native.Type = D3D12_COMMAND_LIST_TYPE_COMPUTE;
    native.Priority = desc->priority;
    native.Flags = D3D12_COMMAND_QUEUE_FLAG_NONE;
    native.NodeMask = desc->nodeMask;
    auto out = std::make_shared<QueueImpl>();
    out->owner = shared_from_this();
    if (const HResult hr = check(device->CreateCommandQueue(&native, __uuidof(ID3D12CommandQueue), out->queue.out()));
        failed(hr)) {
        return hr;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        std::erase_if(queues, [](const auto& entry) { return entry.expired(); });
        queues.push_back(out);
    }
    *queueOut = std::move(out);
    return kOk;
}

void D3DDevice::finishSubmittedWork() {
    std::vector<std::shared_ptr<QueueImpl>> live;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& entry : queues) {
            if (auto queue = entry.lock()) live.push_back(std::move(queue));
        }
    }
    for (const auto& queue : live) queue->drain();
}

}  // namespace

// ---- entry points -----------------------------------------------------------------------

HResult CreateFactory(std::uint32_t flags, std::shared_ptr<Factory>* factory) {
    if (const HResult injected = countCall(); failed(injected)) return injected;
    if (factory == nullptr || flags != 0) return kInvalidArgument;
    auto out = std::make_shared<FactoryImpl>();
    std::optional<std::vector<testing::SimulatedAdapter>> simulated;
    {
        auto& f = detail::faults();
        std::lock_guard<std::mutex> guard(f.lock);
        simulated = f.adapters;
    }
    if (simulated) {
        for (const auto& adapter : *simulated) out->simulated.push_back(std::make_shared<AdapterImpl>(adapter));
    } else {
        const SystemEntries& system = systemEntries();
        if (FAILED(system.loadError)) return system.loadError;
        if (const HRESULT hr = system.createFactory(0, __uuidof(IDXGIFactory6), out->factory.out()); FAILED(hr)) {
            return hr;
        }
    }
    *factory = std::move(out);
    return kOk;
}

HResult CreateDevice(Adapter* adapter, std::uint32_t minimumFeatureLevel, std::shared_ptr<Device>* device) {
    if (const HResult injected = countCall(); failed(injected)) return injected;
    auto* source = dynamic_cast<AdapterImpl*>(adapter);
    if (source == nullptr || device == nullptr) return kInvalidArgument;
    if (source->simulated()) {
        const auto& simulated = *source->simulated();
        if (failed(simulated.createDevice)) return simulated.createDevice;
        if (minimumFeatureLevel > simulated.maxFeatureLevel) return kErrorUnsupported;
        *device = detail::makeSimulatedDevice(simulated);
        return kOk;
    }
    auto out = std::make_shared<D3DDevice>();
    if (const HRESULT hr = systemEntries().createDevice(
            source->native(), static_cast<D3D_FEATURE_LEVEL>(minimumFeatureLevel), __uuidof(ID3D12Device),
            out->device.out());
        FAILED(hr)) {
        return hr;
    }
    out->viewStep = out->device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    *device = std::move(out);
    return kOk;
}

std::shared_ptr<Event> CreateEventObject(bool manualReset, bool initialState) {
    if (failed(countCall())) return nullptr;
    auto event = std::make_shared<EventImpl>();
    event->handle = CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
    if (event->handle == nullptr) return nullptr;
    return event;
}

std::uint32_t WaitForSingleObject(Event* event, std::uint32_t milliseconds) {
    traceCall([&] { return "wait " + std::to_string(milliseconds); });
    auto* target = dynamic_cast<EventImpl*>(event);
    if (target == nullptr) return kWaitFailed;
    std::shared_ptr<FenceImpl> fence;
    std::uint64_t value = 0;
    {
        std::lock_guard<std::mutex> guard(target->lock);
        fence = target->fence;
        value = target->value;
    }
    if (fence) {
        // A lost device completes every fence.
        if (fence->owner->removed()) {
            std::lock_guard<std::mutex> guard(target->lock);
            target->fence.reset();
            return kWaitObject0;
        }
        if (fence->heldValue.load() >= value && fence->GetCompletedValue() < value) {
            bool forever = false;
            {
                auto& f = detail::faults();
                std::lock_guard<std::mutex> guard(f.lock);
                forever = f.hold == testing::SignalHold::kForever;
            }
            // A signal kept back for good would never come: the wait has run out.
            if (forever) return kWaitTimeout;
            testing::releaseHeldSignals();
        }
    }
    switch (::WaitForSingleObject(target->handle, milliseconds)) {
        case WAIT_OBJECT_0: {
            std::lock_guard<std::mutex> guard(target->lock);
            target->fence.reset();
            return kWaitObject0;
        }
        case WAIT_TIMEOUT: return kWaitTimeout;
        default: return kWaitFailed;
    }
}

}  // namespace velmora::gpu
