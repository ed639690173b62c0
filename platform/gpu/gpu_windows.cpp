// The GPU layer of the Windows build: each call goes to Direct3D 12 and DXGI
// one to one. What the native API leaves undefined (a dispatch through an
// empty descriptor, a copy past a buffer's end) is checked here first, so that
// a mistake fails as it does on the other builds instead of reaching the GPU.
#include "gpu_windows_com.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu_front.h"
#include "gpu_testing.h"

namespace velmora::gpu {

using detail::asBufferBase;
using detail::BoundView;
using detail::BufferBase;
using detail::countCall;
using detail::DeviceBase;
using detail::traceCall;
using detail::Tracked;
using detail::ViewKind;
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
    // The three pointers stay null until systemEntries fills them. Callers go by loadError and do
    // not test them one by one.
    CreateFactory2 createFactory = nullptr;
    PFN_D3D12_CREATE_DEVICE createDevice = nullptr;
    SerializeRootSignature serializeRootSignature = nullptr;
    // Keeps the first failure among the three lookups. While it is S_OK, each of the three
    // pointers is set.
    HRESULT loadError = S_OK;
};

// The function-local static is filled once, and C++ makes other threads that arrive meanwhile wait
// for it. A failed load is remembered too: later calls see the same loadError and do not try
// again.
const SystemEntries& systemEntries() {
    static const SystemEntries entries = [] {
        SystemEntries out;
        // Returns null if either the DLL or the export is missing. The two lookups in d3d12.dll
        // each call LoadLibraryExW, which for a loaded DLL just raises its reference count; no
        // matching FreeLibrary follows, and that keeps it loaded.
        auto entry = [&](const wchar_t* library, const char* name) -> FARPROC {
            HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            FARPROC found = module != nullptr ? GetProcAddress(module, name) : nullptr;
            // GetLastError has to be read before another system call can overwrite it. A missing
            // DLL gives error 126, stored as 0x8007007E. If the system left no code, E_FAIL stands
            // in, so that a null pointer cannot go together with a successful loadError.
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
    // An adapter is either native or simulated, depending on the constructor. The other member
    // stays empty, so code has to look at simulated() before it uses native().
    explicit AdapterImpl(Com<IDXGIAdapter1> adapter) : adapter_(std::move(adapter)) {}
    explicit AdapterImpl(const testing::SimulatedAdapter& simulated) : simulated_(simulated) {}
    HResult GetDesc1(AdapterDesc* desc) override {
        if (const HResult injected = countCall(); failed(injected)) return injected;
        if (desc == nullptr) return kInvalidArgument;
        // Must come before the native path, because adapter_ is null for a simulated adapter.
        if (simulated_) {
            *desc = simulated_->desc;
            return kOk;
        }
        DXGI_ADAPTER_DESC1 native{};
        if (const HRESULT hr = adapter_->GetDesc1(&native); FAILED(hr)) return hr;
        // The answer is put together in a local and copied out at the end, so a failed native call
        // leaves the caller's struct as it was.
        AdapterDesc out;
        // The copy below takes its length from the native array. Equal sizes in bytes guarantee
        // that it neither overruns the layer's array nor leaves a tail of it unset.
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
    // CreateDevice reads this to choose between a simulated device and a Direct3D one.
    const std::optional<testing::SimulatedAdapter>& simulated() const { return simulated_; }

private:
    Com<IDXGIAdapter1> adapter_;
    std::optional<testing::SimulatedAdapter> simulated_;
};

// Enumerates from one of two sources, set up by CreateFactory: the DXGI factory if there is one,
// otherwise the simulated list.
class FactoryImpl final : public Factory, Tracked {
public:
    Com<IDXGIFactory6> factory;  // null while simulated adapters stand in
    // Enumerating the same index twice hands out the same object from this list, whereas the
    // native path wraps the adapter in a new AdapterImpl on each call.
    std::vector<std::shared_ptr<AdapterImpl>> simulated;

    HResult EnumAdapterByGpuPreference(std::uint32_t index, GpuPreference preference,
                                       std::shared_ptr<Adapter>* adapter) override {
        if (const HResult injected = countCall(); failed(injected)) return injected;
        if (adapter == nullptr) return kInvalidArgument;
        if (!factory) {
            // Running past the end is how a caller learns that the list is finished: with two
            // simulated adapters, indexes 0 and 1 succeed and 2 gives kErrorNotFound. The
            // preference has no effect here; the list order stands.
            if (index >= simulated.size()) return kErrorNotFound;
            *adapter = simulated[index];
            return kOk;
        }
        Com<IDXGIAdapter1> found;
        // The preference is cast by value, so the layer's enumerators have to keep the numbers
        // DXGI uses. DXGI's own not-found code ends a native enumeration and is returned
        // unchanged.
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

// Wraps the native device and makes the other objects. Queues, lists, buffers and fences hold a
// shared pointer back to it, so it outlives them; shared_from_this supplies that pointer, which
// means the device itself must be owned by a shared_ptr.
class D3DDevice final : public detail::DeviceFront, public std::enable_shared_from_this<D3DDevice>, Tracked {
public:
    Com<ID3D12Device> device;
    // Distance between neighbouring descriptors in a heap. CreateDevice sets it before the device
    // is handed out, and each descriptor heap copies it when it is made.
    std::uint32_t viewStep = 0;

    // A native failure; a removal code marks the device with the reason the driver gives.
    HResult check(HRESULT hr) {
        // Successes collapse to kOk, so other success codes of the native API do not reach the
        // caller. Failures that are not removals pass through unchanged and leave the device
        // usable.
        if (SUCCEEDED(hr)) return kOk;
        if (detail::isRemovalCode(hr)) {
            // The failing call often says just that the device is gone, while the driver's reason
            // says why. If the driver reports no failure of its own, the original code is
            // recorded, so the device is still marked with an error. The return value is then read
            // back from the front, not taken from this call.
            const HRESULT reason = device->GetDeviceRemovedReason();
            markRemoved(FAILED(reason) ? reason : hr);
            return GetDeviceRemovedReason();
        }
        return hr;
    }

    // One step serves whatever heap type is asked for, since the heaps made here are all of the
    // CBV/SRV/UAV type.
    std::uint32_t GetDescriptorHandleIncrementSize(DescriptorHeapType) override { return viewStep; }

    // The queues and descriptor heaps made here, for the simulated removal
    // and for the view checks; entries of released objects are skipped.
    std::mutex lock;
    // Weak entries, because a queue owns its device: strong ones would form a cycle that frees
    // neither. The mutex above guards this list and the next one.
    std::vector<std::weak_ptr<QueueImpl>> queues;
    std::vector<std::weak_ptr<DescriptorHeapImpl>> heaps;

protected:
    void finishSubmittedWork() override;

    HResult nativeFeatureLevels(FeatureDataFeatureLevels& levels) override {
        // The native query wants an array of its own enum type. This vector must stay alive until
        // CheckFeatureSupport returns, because the query struct holds a bare pointer into it.
        std::vector<D3D_FEATURE_LEVEL> requested;
        for (std::uint32_t i = 0; i < levels.numFeatureLevels; ++i) {
            requested.push_back(static_cast<D3D_FEATURE_LEVEL>(levels.featureLevelsRequested[i]));
        }
        D3D12_FEATURE_DATA_FEATURE_LEVELS native{};
        native.NumFeatureLevels = levels.numFeatureLevels;
        native.pFeatureLevelsRequested = requested.data();
        if (const HResult hr = check(device->CheckFeatureSupport(D3D12_FEATURE_FEATURE_LEVELS, &native, sizeof native));
            failed(hr)) {
            return hr;
        }
        levels.maxSupportedFeatureLevel = static_cast<std::uint32_t>(native.MaxSupportedFeatureLevel);
        return kOk;
    }
    // The creators declared from here on share one rule: they assign their out parameter last,
    // after the native object exists, so a failure leaves the caller's pointer untouched.
    HResult nativeQueue(const CommandQueueDesc& desc, std::shared_ptr<CommandQueue>& queue) override;
    HResult nativeAllocator(std::shared_ptr<CommandAllocator>& allocator) override;
    HResult nativeList(std::uint32_t nodeMask, CommandAllocator* allocator, PipelineState* initialState,
                       std::shared_ptr<CommandList>& list) override;
    HResult nativeRootSignature(std::uint32_t nodeMask, detail::RootLayout&& layout,
                                std::shared_ptr<RootSignature>& rootSignature) override;
    HResult nativePipeline(const ComputePipelineStateDesc& desc, detail::RootSignatureBase& root,
                           std::shared_ptr<PipelineState>& pipelineState) override;
    HResult nativeBuffer(const HeapProperties& heap, const ResourceDesc& desc, ResourceStates initialState,
                         std::shared_ptr<Resource>& resource) override;
    HResult nativeDescriptorHeap(const DescriptorHeapDesc& desc, std::shared_ptr<DescriptorHeap>& heap) override;
    void nativeSrv(BufferBase* viewed, const ShaderResourceViewDesc& desc, std::uint64_t destination) override;
    void nativeUav(BufferBase* viewed, const UnorderedAccessViewDesc& desc, std::uint64_t destination) override;
    HResult nativeQueryHeap(const QueryHeapDesc& desc, std::shared_ptr<QueryHeap>& heap) override;
    HResult nativeFence(std::uint64_t initialValue, std::shared_ptr<Fence>& fence) override;

private:
    // Finds the heap that holds `destination`, records the slot's view kind
    // and, for a view the checks passed, writes the native view there.
    template <typename Write>
    void recordView(std::uint64_t destination, ViewKind kind, BufferBase* viewed, Write&& write);
};

// ---- resources ------------------------------------------------------------------------

class BufferResource final : public BufferBase {
public:
    // Declared before the native resource on purpose of order: members are destroyed in reverse,
    // so the resource is released while the device is still held.
    std::shared_ptr<D3DDevice> owner;
    Com<ID3D12Resource> resource;

    // Returns a CPU pointer to the whole buffer. The caller's pointer is written only on success.
    HResult Map(std::uint32_t subresource, const Range* readRange, void** data) override {
        if (const HResult injected = countCall(owner.get()); failed(injected)) return injected;
        // A buffer has a single subresource, number 0, and memory in a default heap cannot be
        // mapped by the CPU.
        if (subresource != 0 || data == nullptr || heap == HeapType::kDefault) return kInvalidArgument;
        D3D12_RANGE range{0, 0};
        // Null and empty ranges mean different things to Direct3D: null says the CPU may read the
        // whole buffer, while begin equal to end says it will read nothing. So null is passed on
        // as null and not turned into {0, 0}.
        if (readRange != nullptr) range = {readRange->begin, readRange->end};
        void* mapped = nullptr;
        if (const HResult hr = owner->check(resource->Map(0, readRange != nullptr ? &range : nullptr, &mapped));
            failed(hr)) {
            return hr;
        }
        // This hook gets the mapped bytes before the caller sees them, and just for readback
        // memory, where results from the GPU arrive.
        if (heap == HeapType::kReadback) detail::corruptReadback(mapped, size);
        *data = mapped;
        return kOk;
    }

    void Unmap(std::uint32_t subresource, const Range* writtenRange) override {
        D3D12_RANGE range{0, 0};
        // As in Map, null is kept apart from an empty range: null means any byte may have been
        // written, {0, 0} means none was.
        if (writtenRange != nullptr) range = {writtenRange->begin, writtenRange->end};
        resource->Unmap(subresource, writtenRange != nullptr ? &range : nullptr);
    }
};

// The cast is unchecked, so the buffer must be one made by D3DDevice::nativeBuffer. A buffer of
// another kind would be undefined behaviour here.
ID3D12Resource* nativeOf(BufferBase& buffer) { return static_cast<BufferResource&>(buffer).resource.get(); }

HResult D3DDevice::nativeBuffer(const HeapProperties& heap, const ResourceDesc& desc, ResourceStates initialState,
                                std::shared_ptr<Resource>& resource) {
    D3D12_HEAP_PROPERTIES props{};
    // The page property and memory pool stay zero, meaning unknown, as Direct3D demands for the
    // standard heap types. Type and flags are cast by value, so the layer's enumerators must match
    // the native ones.
    props.Type = static_cast<D3D12_HEAP_TYPE>(heap.type);
    props.CreationNodeMask = heap.creationNodeMask;
    props.VisibleNodeMask = heap.visibleNodeMask;
    D3D12_RESOURCE_DESC native{};
    // Direct3D accepts a buffer only in this shape: height, depth and mip count 1, unknown format,
    // one sample, row-major layout. Width, which is the size in bytes, alignment and flags are
    // what the caller decides.
    native.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    native.Alignment = desc.alignment;
    native.Width = desc.width;
    native.Height = 1;
    native.DepthOrArraySize = 1;
    native.MipLevels = 1;
    native.Format = DXGI_FORMAT_UNKNOWN;
    native.SampleDesc.Count = 1;
    native.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    native.Flags = static_cast<D3D12_RESOURCE_FLAGS>(desc.flags);
    auto out = std::make_shared<BufferResource>();
    out->owner = shared_from_this();
    // Size and heap type are kept on the layer's side because Map needs them later without asking
    // the native resource.
    out->size = desc.width;
    out->heap = heap.type;
    // A committed resource brings its own memory, so no separate heap object has to be kept alive.
    // The null argument is the clear value, which buffers may not have.
    if (const HResult hr = check(device->CreateCommittedResource(
            &props, D3D12_HEAP_FLAG_NONE, &native, static_cast<D3D12_RESOURCE_STATES>(initialState), nullptr,
            __uuidof(ID3D12Resource), out->resource.out()));
        failed(hr)) {
        return hr;
    }
    resource = std::move(out);
    return kOk;
}

// A shadow of each slot's view kind: the native heap cannot be read back, and
// a dispatch through an empty or wrong slot must fail before it runs.
class DescriptorHeapImpl final : public detail::DescriptorHeapBase {
public:
    Com<ID3D12DescriptorHeap> heap;
    // Address of slot 0, cached at creation since it does not change during the life of the heap.
    // recordView uses it to turn a destination handle back into a slot.
    std::uint64_t cpuStart = 0;
    // One entry per slot. recordView changes entries while it holds this heap's lock, so a reader
    // that may run beside it needs the same lock.
    std::vector<ViewKind> kinds;

    CpuDescriptorHandle GetCPUDescriptorHandleForHeapStart() override {
        return CpuDescriptorHandle{static_cast<std::size_t>(cpuStart)};
    }
    GpuDescriptorHandle GetGPUDescriptorHandleForHeapStart() override { return GpuDescriptorHandle{gpuStart}; }
    std::size_t slotCount() const override { return kinds.size(); }
    // There is no range check and no locking here: the slot must be below slotCount().
    ViewKind kindAt(std::size_t slot) const override { return kinds[slot]; }
};

HResult D3DDevice::nativeDescriptorHeap(const DescriptorHeapDesc& desc, std::shared_ptr<DescriptorHeap>& heap) {
    D3D12_DESCRIPTOR_HEAP_DESC native{};
    native.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    native.NumDescriptors = desc.numDescriptors;
    native.Flags = static_cast<D3D12_DESCRIPTOR_HEAP_FLAGS>(desc.flags);
    native.NodeMask = desc.nodeMask;
    auto out = std::make_shared<DescriptorHeapImpl>();
    if (const HResult hr =
            check(device->CreateDescriptorHeap(&native, __uuidof(ID3D12DescriptorHeap), out->heap.out()));
        failed(hr)) {
        return hr;
    }
    out->cpuStart = out->heap->GetCPUDescriptorHandleForHeapStart().ptr;
    // A heap that shaders cannot see has no GPU address to ask for, so gpuStart keeps its initial
    // value in that case.
    if ((desc.flags & kDescriptorHeapFlagShaderVisible) != 0) {
        out->gpuStart = out->heap->GetGPUDescriptorHandleForHeapStart().ptr;
    }
    out->step = viewStep;
    // Slots start out as empty, so a dispatch that reaches a slot nobody wrote can be told apart
    // from a valid one.
    out->kinds.assign(desc.numDescriptors, ViewKind::kNone);
    {
        std::lock_guard<std::mutex> guard(lock);
        // Dead entries are swept each time a heap is made, which keeps the list from growing in a
        // program that creates and releases many heaps.
        std::erase_if(heaps, [](const auto& entry) { return entry.expired(); });
        // The heap must be listed before the caller receives it. recordView searches this list,
        // and a view written to an unlisted heap would be dropped.
        heaps.push_back(out);
    }
    heap = std::move(out);
    return kOk;
}

template <typename Write>
void D3DDevice::recordView(std::uint64_t destination, ViewKind kind, BufferBase* viewed, Write&& write) {
    // Locks are taken in the order device, then heap. Code that needs both must keep that order,
    // or two threads could block each other.
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& entry : heaps) {
        auto heap = entry.lock();
        if (!heap) continue;
        std::lock_guard<std::mutex> slotGuard(heap->lock);
        // Direct3D puts slot n at start + n * step: with start 4096 and step 32, handle 4160 is
        // slot 2. A handle outside this heap gives no slot and the search goes on; if no live heap
        // matches, nothing is written.
        const auto slot = heap->slotOf(destination, heap->cpuStart);
        if (!slot) continue;
        // A null buffer marks the slot as empty. The native descriptor keeps its old content then,
        // so the shadow is what tells that the slot must not be used.
        heap->kinds[*slot] = viewed != nullptr ? kind : ViewKind::kNone;
        // Runs with both locks held, so the recorded kind and the native descriptor change
        // together as seen by anyone who takes the heap's lock.
        if (viewed != nullptr) write(nativeOf(*viewed), D3D12_CPU_DESCRIPTOR_HANDLE{static_cast<SIZE_T>(destination)});
        return;
    }
}

void D3DDevice::nativeSrv(BufferBase* viewed, const ShaderResourceViewDesc& desc, std::uint64_t destination) {
    D3D12_SHADER_RESOURCE_VIEW_DESC native{};
    native.Format = DXGI_FORMAT_UNKNOWN;
    native.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    native.Shader4ComponentMapping = desc.shader4ComponentMapping;
    // The window is given in elements, not bytes: first element 4 with a stride of 16 starts at
    // byte 64. The unknown format above is what a structured view requires.
    native.Buffer.FirstElement = desc.buffer.firstElement;
    native.Buffer.NumElements = desc.buffer.numElements;
    native.Buffer.StructureByteStride = desc.buffer.structureByteStride;
    native.Buffer.Flags = static_cast<D3D12_BUFFER_SRV_FLAGS>(desc.buffer.flags);
    // The lambda holds native by reference. That works because recordView calls it before
    // returning and does not store it.
    recordView(destination, ViewKind::kSrv, viewed, [&](ID3D12Resource* buffer, D3D12_CPU_DESCRIPTOR_HANDLE slot) {
        device->CreateShaderResourceView(buffer, &native, slot);
    });
}

void D3DDevice::nativeUav(BufferBase* viewed, const UnorderedAccessViewDesc& desc, std::uint64_t destination) {
    D3D12_UNORDERED_ACCESS_VIEW_DESC native{};
    native.Format = DXGI_FORMAT_UNKNOWN;
    native.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
    native.Buffer.FirstElement = desc.buffer.firstElement;
    native.Buffer.NumElements = desc.buffer.numElements;
    native.Buffer.StructureByteStride = desc.buffer.structureByteStride;
    // The native call below gets a null counter resource, and Direct3D then requires this offset
    // to be 0.
    native.Buffer.CounterOffsetInBytes = desc.buffer.counterOffsetInBytes;
    native.Buffer.Flags = static_cast<D3D12_BUFFER_UAV_FLAGS>(desc.buffer.flags);
    recordView(destination, ViewKind::kUav, viewed, [&](ID3D12Resource* buffer, D3D12_CPU_DESCRIPTOR_HANDLE slot) {
        device->CreateUnorderedAccessView(buffer, nullptr, &native, slot);
    });
}

class QueryHeapImpl final : public detail::QueryHeapBase {
public:
    Com<ID3D12QueryHeap> heap;
};

HResult D3DDevice::nativeQueryHeap(const QueryHeapDesc& desc, std::shared_ptr<QueryHeap>& heap) {
    D3D12_QUERY_HEAP_DESC native{};
    // Only timestamp heaps are made, which is why the end-query and resolve calls of the command
    // list can name the timestamp type without asking the heap.
    native.Type = D3D12_QUERY_HEAP_TYPE_TIMESTAMP;
    native.Count = desc.count;
    native.NodeMask = desc.nodeMask;
    auto out = std::make_shared<QueryHeapImpl>();
    out->count = desc.count;
    if (const HResult hr = check(device->CreateQueryHeap(&native, __uuidof(ID3D12QueryHeap), out->heap.out()));
        failed(hr)) {
        return hr;
    }
    heap = std::move(out);
    return kOk;
}

// ---- root signature and pipeline ------------------------------------------------------

class RootSignatureImpl final : public detail::RootSignatureBase,
                                public std::enable_shared_from_this<RootSignatureImpl> {
public:
    Com<ID3D12RootSignature> root;
};

// The layer's encoding is checked against the subset on every build; the
// native root signature is made from the checked layout.
HResult D3DDevice::nativeRootSignature(std::uint32_t nodeMask, detail::RootLayout&& layout,
                                       std::shared_ptr<RootSignature>& rootSignature) {
    auto out = std::make_shared<RootSignatureImpl>();
    // The parameter is empty after this move, so the rest of the method reads out->layout.
    out->layout = std::move(layout);
    // The native structs hold bare pointers into these two vectors. Both must live until
    // serialization is done, and the descriptor ranges of a parameter must be complete before
    // their address is taken.
    std::vector<std::vector<D3D12_DESCRIPTOR_RANGE>> ranges(out->layout.params.size());
    std::vector<D3D12_ROOT_PARAMETER> params(out->layout.params.size());
    // Parameters keep their position, so a parameter index used when recording commands means the
    // same entry in the layout and in the native signature.
    for (std::size_t p = 0; p < out->layout.params.size(); ++p) {
        const auto& param = out->layout.params[p];
        params[p].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
        if (param.type == RootParameterType::k32BitConstants) {
            params[p].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
            // The fields are register, register space and number of 32-bit values. The space is 0
            // here and for the ranges below.
            params[p].Constants = {param.constantRegister, 0, param.constantCount};
            continue;
        }
        for (const auto& range : param.ranges) {
            // Any range type other than kUav becomes an SRV range, so a new type in the layer
            // needs its own case here.
            ranges[p].push_back(D3D12_DESCRIPTOR_RANGE{range.type == DescriptorRangeType::kUav
                                                           ? D3D12_DESCRIPTOR_RANGE_TYPE_UAV
                                                           : D3D12_DESCRIPTOR_RANGE_TYPE_SRV,
                                                       range.count, range.baseRegister, 0, range.offset});
        }
        params[p].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        // Taken after the loop has added the last range, because growing the vector could move its
        // storage and leave this pointer dangling.
        params[p].DescriptorTable = {static_cast<UINT>(ranges[p].size()), ranges[p].data()};
    }
    D3D12_ROOT_SIGNATURE_DESC native{};
    native.NumParameters = static_cast<UINT>(params.size());
    native.pParameters = params.data();
    Com<ID3DBlob> encoded, errors;
    // The entry point is known to be loaded: a D3DDevice comes from a native adapter, which comes
    // from a factory that CreateFactory made after testing loadError. Serializing does not involve
    // the device, so the result bypasses check. The error text is released with its blob; the
    // caller gets the code.
    if (const HRESULT hr =
            systemEntries().serializeRootSignature(&native, D3D_ROOT_SIGNATURE_VERSION_1, encoded.put(), errors.put());
        FAILED(hr)) {
        return hr;
    }
    if (const HResult hr =
            check(device->CreateRootSignature(nodeMask, encoded->GetBufferPointer(), encoded->GetBufferSize(),
                                              __uuidof(ID3D12RootSignature), out->root.out()));
        failed(hr)) {
        return hr;
    }
    rootSignature = std::move(out);
    return kOk;
}

class PipelineStateImpl final : public detail::PipelineBase {
public:
    Com<ID3D12PipelineState> pipeline;
};

HResult D3DDevice::nativePipeline(const ComputePipelineStateDesc& desc, detail::RootSignatureBase& root,
                                  std::shared_ptr<PipelineState>& pipelineState) {
    auto& signature = static_cast<RootSignatureImpl&>(root);
    auto out = std::make_shared<PipelineStateImpl>();
    // The pipeline shares ownership of its root signature, so the caller may release the signature
    // first.
    out->rootSignature = signature.shared_from_this();
    D3D12_COMPUTE_PIPELINE_STATE_DESC native{};
    // The cast above relies on the front passing a root signature that nativeRootSignature made.
    native.pRootSignature = signature.root.get();
    native.CS = {desc.cs.bytecode, desc.cs.bytecodeLength};
    native.NodeMask = desc.nodeMask;
    native.Flags = static_cast<D3D12_PIPELINE_STATE_FLAGS>(desc.flags);
    if (const HResult hr =
            check(device->CreateComputePipelineState(&native, __uuidof(ID3D12PipelineState), out->pipeline.out()));
        failed(hr)) {
        return hr;
    }
    pipelineState = std::move(out);
    return kOk;
}

// ---- commands --------------------------------------------------------------------------

class CommandAllocatorImpl final : public CommandAllocator, Tracked {
public:
    Com<ID3D12CommandAllocator> allocator;
};

HResult D3DDevice::nativeAllocator(std::shared_ptr<CommandAllocator>& allocator) {
    auto out = std::make_shared<CommandAllocatorImpl>();
    // Allocator, list and queue all use the compute type. Direct3D refuses a list whose type
    // differs from its allocator or queue, so the three must change together.
    if (const HResult hr = check(device->CreateCommandAllocator(
            D3D12_COMMAND_LIST_TYPE_COMPUTE, __uuidof(ID3D12CommandAllocator), out->allocator.out()));
        failed(hr)) {
        return hr;
    }
    allocator = std::move(out);
    return kOk;
}

// Turns the front's recording hooks into native calls. The hooks cast layer objects without a
// check, so those must come from this build's own classes.
class CommandListImpl final : public detail::CommandListFront {
public:
    std::shared_ptr<D3DDevice> owner;
    Com<ID3D12GraphicsCommandList> list;

protected:
    DeviceBase& device() override { return *owner; }

    void nativeCopy(BufferBase& to, std::uint64_t toOffset, BufferBase& from, std::uint64_t fromOffset,
                    std::uint64_t bytes) override {
        list->CopyBufferRegion(nativeOf(to), toOffset, nativeOf(from), fromOffset, bytes);
    }

    bool nativeBarrier(std::uint32_t count, const struct ResourceBarrier* barriers) override {
        // The whole array is translated before anything is recorded. A bad entry in the middle
        // returns false with the native list unchanged, not with half of the barriers applied.
        std::vector<D3D12_RESOURCE_BARRIER> native(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto& b = barriers[i];
            native[i].Flags = static_cast<D3D12_RESOURCE_BARRIER_FLAGS>(b.flags);
            if (b.type == ResourceBarrierType::kUav) {
                BufferBase* buffer = asBufferBase(b.uav.resource);
                // A UAV barrier without a resource is legal and covers all UAV accesses. A
                // resource that is not one of the layer's buffers is something else and is
                // refused, since it would otherwise turn into that wide barrier.
                if (b.uav.resource != nullptr && buffer == nullptr) return false;
                native[i].Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
                native[i].UAV.pResource = buffer != nullptr ? nativeOf(*buffer) : nullptr;
            } else if (b.type == ResourceBarrierType::kTransition) {
                BufferBase* buffer = asBufferBase(b.transition.resource);
                // A transition needs a real buffer and two different states; Direct3D treats equal
                // states as an error.
                if (buffer == nullptr || b.transition.stateBefore == b.transition.stateAfter) return false;
                native[i].Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
                native[i].Transition.pResource = nativeOf(*buffer);
                native[i].Transition.Subresource = b.transition.subresource;
                native[i].Transition.StateBefore = static_cast<D3D12_RESOURCE_STATES>(b.transition.stateBefore);
                native[i].Transition.StateAfter = static_cast<D3D12_RESOURCE_STATES>(b.transition.stateAfter);
            } else {
                return false;
            }
        }
        list->ResourceBarrier(count, native.data());
        return true;
    }

    void nativeSetHeap(detail::DescriptorHeapBase& bound) override {
        // The API takes an array, of which one element is used. Binding a heap replaces the one
        // bound before, so tables set against the old heap have to be set again.
        ID3D12DescriptorHeap* native[] = {static_cast<DescriptorHeapImpl&>(bound).heap.get()};
        list->SetDescriptorHeaps(1, native);
    }

    void nativeSetRoot(detail::RootSignatureBase& bound) override {
        list->SetComputeRootSignature(static_cast<RootSignatureImpl&>(bound).root.get());
    }

    void nativeSetPipeline(detail::PipelineBase& bound) override {
        list->SetPipelineState(static_cast<PipelineStateImpl&>(bound).pipeline.get());
    }

    // The native call takes the handle at once: it must name a slot of the bound heap now.
    bool nativeSetTable(std::uint32_t parameterIndex, std::uint64_t handle) override {
        // Without a bound heap, or with a handle outside it, nothing is recorded and the caller
        // gets false. Hence the heap must be set before its tables.
        if (heap == nullptr || !heap->slotOf(handle, heap->gpuStart)) return false;
        list->SetComputeRootDescriptorTable(parameterIndex, D3D12_GPU_DESCRIPTOR_HANDLE{handle});
        return true;
    }

    void nativeSetConstants(std::uint32_t parameterIndex, std::uint32_t count, const void* data,
                            std::uint32_t offset) override {
        // Count and offset are in 32-bit values, not bytes: offset 2 starts at byte 8 of the
        // parameter.
        list->SetComputeRoot32BitConstants(parameterIndex, count, data, offset);
    }

    void nativeEndQuery(detail::QueryHeapBase& queries, std::uint32_t index) override {
        // A timestamp is a single moment, so Direct3D has just an end call for it and no matching
        // begin.
        list->EndQuery(static_cast<QueryHeapImpl&>(queries).heap.get(), D3D12_QUERY_TYPE_TIMESTAMP, index);
    }

    void nativeDispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z, const std::vector<BoundView>&) override {
        // The list of bound views goes unused, because the GPU reads the descriptors from the
        // bound native heap.
        list->Dispatch(x, y, z);
    }

    void nativeResolve(detail::QueryHeapBase& queries, std::uint32_t startIndex, std::uint32_t count, BufferBase& to,
                       std::uint64_t toOffset) override {
        // Each timestamp resolves to 8 bytes, so 4 queries fill 32 bytes from toOffset, which
        // Direct3D wants to be a multiple of 8.
        list->ResolveQueryData(static_cast<QueryHeapImpl&>(queries).heap.get(), D3D12_QUERY_TYPE_TIMESTAMP, startIndex,
                               count, nativeOf(to), toOffset);
    }

    // The native recording calls return nothing; an error made while recording shows up here, when
    // the list is closed.
    HResult nativeClose() override { return owner->check(list->Close()); }
};

HResult D3DDevice::nativeList(std::uint32_t nodeMask, CommandAllocator* allocator, PipelineState* initialState,
                              std::shared_ptr<CommandList>& list) {
    // The cast gives null both for a null allocator and for one of a foreign type, so one test
    // covers the two.
    auto* pool = dynamic_cast<CommandAllocatorImpl*>(allocator);
    if (pool == nullptr) return kInvalidArgument;
    // Null is allowed here and means no initial pipeline. Comparing with the original pointer
    // tells that apart from an object of the wrong type.
    auto* initial = dynamic_cast<PipelineStateImpl*>(initialState);
    if (initialState != nullptr && initial == nullptr) return kInvalidArgument;
    auto out = std::make_shared<CommandListImpl>();
    out->owner = shared_from_this();
    if (const HResult hr =
            check(device->CreateCommandList(nodeMask, D3D12_COMMAND_LIST_TYPE_COMPUTE, pool->allocator.get(),
                                            initial != nullptr ? initial->pipeline.get() : nullptr,
                                            __uuidof(ID3D12GraphicsCommandList), out->list.out()));
        failed(hr)) {
        return hr;
    }
    // The native list starts with this pipeline already set, so the front's record of the current
    // pipeline has to start with it as well.
    out->pipeline = initial;
    list = std::move(out);
    return kOk;
}

// ---- fences, events and the queue ----------------------------------------------------

class FenceImpl final : public detail::FenceFront {
public:
    std::shared_ptr<D3DDevice> owner;
    Com<ID3D12Fence> fence;

    std::uint64_t GetCompletedValue() override {
        // All ones is at least as large as any value a caller waits for, so polling loops end once
        // the device is removed.
        if (owner->removed()) return UINT64_MAX;
        // When this reads all ones, the driver's reason goes through check. On a lost device that
        // marks the removal; on a healthy device whose fence was really signalled to this value
        // the reason is a success, and nothing is marked.
        const std::uint64_t value = fence->GetCompletedValue();
        // The native fence reads all ones once its device is gone.
        if (value == UINT64_MAX) owner->check(owner->device->GetDeviceRemovedReason());
        return value;
    }
    DeviceBase& device() override { return *owner; }

protected:
    HResult nativeSetEvent(std::uint64_t value, detail::EventFront& event) override;
};

HResult D3DDevice::nativeFence(std::uint64_t initialValue, std::shared_ptr<Fence>& fence) {
    auto out = std::make_shared<FenceImpl>();
    out->owner = shared_from_this();
    if (const HResult hr =
            check(device->CreateFence(initialValue, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), out->fence.out()));
        failed(hr)) {
        return hr;
    }
    fence = std::move(out);
    return kOk;
}

class EventImpl final : public detail::EventFront {
public:
    // Owned by this object and closed with it. It can be null if CreateEventW failed, hence the
    // test in the destructor.
    HANDLE handle = nullptr;
    ~EventImpl() override {
        if (handle != nullptr) CloseHandle(handle);
    }
};

HResult FenceImpl::nativeSetEvent(std::uint64_t value, detail::EventFront& event) {
    // If the fence has already reached the value, Direct3D signals the event at once, so arming
    // late does not lose the wake-up.
    return owner->check(fence->SetEventOnCompletion(value, static_cast<EventImpl&>(event).handle));
}

class QueueImpl final : public detail::QueueFront {
public:
    std::shared_ptr<D3DDevice> owner;
    Com<ID3D12CommandQueue> queue;

    // Blocks until everything submitted so far has run (or the device is gone).
    void drain() {
        // A private fence leaves the callers' fences and values alone. The queue works in order,
        // so once this fence reads 1, the work submitted before the signal is done.
        Com<ID3D12Fence> fence;
        // Waiting is given up quietly if the fence or the event cannot be made; drain reports no
        // error.
        if (FAILED(owner->device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), fence.out()))) return;
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) return;
        // The order matters: signal first, then skip the wait if the value is already there. A
        // lost device makes the fence read all ones, which is not below 1, so the endless wait is
        // not entered in that case.
        if (SUCCEEDED(queue->Signal(fence.get(), 1)) && fence->GetCompletedValue() < 1 &&
            SUCCEEDED(fence->SetEventOnCompletion(1, event))) {
            ::WaitForSingleObject(event, INFINITE);
        }
        CloseHandle(event);
    }

protected:
    DeviceBase& device() override { return *owner; }

    void nativeExecute(const std::vector<detail::CommandListFront*>& lists) override {
        std::vector<ID3D12CommandList*> native;
        // The order of the lists is kept, since it is the order in which the queue starts them.
        for (detail::CommandListFront* list : lists) native.push_back(static_cast<CommandListImpl*>(list)->list.get());
        queue->ExecuteCommandLists(static_cast<UINT>(native.size()), native.data());
    }

    HResult nativeSignal(detail::FenceFront& fence, std::uint64_t value) override {
        // The signal is queued behind the lists submitted so far and happens on the GPU's
        // timeline; this call does not wait for it.
        return owner->check(queue->Signal(static_cast<FenceImpl&>(fence).fence.get(), value));
    }

    HResult nativeTimestampFrequency(std::uint64_t& frequency) override {
        UINT64 ticks = 0;
        // The frequency is in ticks per second: at 10,000,000, a difference of 25,000 ticks is 2.5
        // ms.
        if (const HResult hr = owner->check(queue->GetTimestampFrequency(&ticks)); failed(hr)) return hr;
        frequency = ticks;
        return kOk;
    }
};

HResult D3DDevice::nativeQueue(const CommandQueueDesc& desc, std::shared_ptr<CommandQueue>& queueOut) {
    D3D12_COMMAND_QUEUE_DESC native{};
    native.Type = D3D12_COMMAND_LIST_TYPE_COMPUTE;
    native.Priority = desc.priority;
    native.Flags = D3D12_COMMAND_QUEUE_FLAG_NONE;
    native.NodeMask = desc.nodeMask;
    auto out = std::make_shared<QueueImpl>();
    // Keeps the device alive as long as the queue. The device lists the queue weakly in return, so
    // there is no cycle.
    out->owner = shared_from_this();
    if (const HResult hr = check(device->CreateCommandQueue(&native, __uuidof(ID3D12CommandQueue), out->queue.out()));
        failed(hr)) {
        return hr;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        std::erase_if(queues, [](const auto& entry) { return entry.expired(); });
        // Has to happen before the queue is handed out, or finishSubmittedWork would miss work
        // submitted to it.
        queues.push_back(out);
    }
    queueOut = std::move(out);
    return kOk;
}

void D3DDevice::finishSubmittedWork() {
    // Strong references are collected under the lock and drained after it is released. Draining
    // can take as long as the GPU work does, and holding the lock meanwhile would block view
    // writes and the making of queues and heaps. The references also keep a queue alive if its
    // owner drops it during the wait.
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
    // Counted before the arguments are looked at, so an injected failure wins over
    // kInvalidArgument and an invalid call still counts.
    if (const HResult injected = countCall(); failed(injected)) return injected;
    if (factory == nullptr || flags != 0) return kInvalidArgument;
    auto out = std::make_shared<FactoryImpl>();
    // When a simulated list is set, even an empty one, it replaces the real adapters, and this
    // call does not load the system DLLs.
    if (const auto simulated = detail::simulatedAdapters()) {
        for (const auto& adapter : *simulated) out->simulated.push_back(std::make_shared<AdapterImpl>(adapter));
    } else {
        const SystemEntries& system = systemEntries();
        // Covers all three entry points, including the two this function does not use. Later code
        // relies on that and calls them without a test.
        if (FAILED(system.loadError)) return system.loadError;
        // Version 6 of the interface is the one that can enumerate by GPU preference, so a system
        // without it fails here and not at the first enumeration.
        if (const HRESULT hr = system.createFactory(0, __uuidof(IDXGIFactory6), out->factory.out()); FAILED(hr)) {
            return hr;
        }
    }
    *factory = std::move(out);
    return kOk;
}

HResult CreateDevice(Adapter* adapter, std::uint32_t minimumFeatureLevel, std::shared_ptr<Device>* device) {
    if (const HResult injected = countCall(); failed(injected)) return injected;
    // Null and foreign adapters both come out as null and are rejected together.
    auto* source = dynamic_cast<AdapterImpl*>(adapter);
    if (source == nullptr || device == nullptr) return kInvalidArgument;
    // Must come before the Direct3D path, since a simulated adapter has no native adapter to pass
    // on.
    if (source->simulated()) return detail::createSimulatedDevice(*source->simulated(), minimumFeatureLevel, device);
    auto out = std::make_shared<D3DDevice>();
    if (const HRESULT hr =
            systemEntries().createDevice(source->native(), static_cast<D3D_FEATURE_LEVEL>(minimumFeatureLevel),
                                         __uuidof(ID3D12Device), out->device.out());
        FAILED(hr)) {
        // Returned without check, which would ask the native device for a removal reason, and here
        // there is none yet.
        return hr;
    }
    // The step is fixed for the life of a device, so it is read once, before anyone can make a
    // heap.
    out->viewStep = out->device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    *device = std::move(out);
    return kOk;
}

std::shared_ptr<Event> CreateEventObject(bool manualReset, bool initialState) {
    // This function has no way to return a code, so an injected failure and a failed creation both
    // appear as null.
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
    // Fence and value are copied under the lock and used after it is released, so the event can be
    // armed again from another thread during a long wait. The shared pointer keeps the fence alive
    // until then.
    std::shared_ptr<detail::FenceFront> fence;
    std::uint64_t value = 0;
    {
        std::lock_guard<std::mutex> guard(target->lock);
        fence = target->fence;
        value = target->value;
    }
    // An event that is not tied to a fence skips this part and goes straight to the system wait.
    if (fence) {
        // A lost device completes every fence.
        if (fence->device().removed()) {
            std::lock_guard<std::mutex> guard(target->lock);
            target->fence.reset();
            return kWaitObject0;
        }
        // A false result is reported as a timeout at once, without spending the caller's
        // milliseconds.
        if (!detail::releaseHeldSignalsFor(*fence, value)) return kWaitTimeout;
    }
    // The leading colons select the Win32 function; the plain name would find the layer's function
    // of the same name. The milliseconds go through unchanged, so the system's infinite value
    // works here too.
    switch (::WaitForSingleObject(target->handle, milliseconds)) {
        case WAIT_OBJECT_0: {
            std::lock_guard<std::mutex> guard(target->lock);
            // A finished wait drops the tie to the fence. After a timeout the tie stays, so the
            // next wait checks for a removed device again.
            target->fence.reset();
            return kWaitObject0;
        }
        case WAIT_TIMEOUT:
            return kWaitTimeout;
        default:
            return kWaitFailed;
    }
}

}  // namespace velmora::gpu
