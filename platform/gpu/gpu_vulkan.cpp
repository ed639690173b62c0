// The GPU layer on Vulkan: a process-wide instance, adapters from physical
// devices, and one device per CreateDevice with a single compute queue.
#include <vulkan/vulkan.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

namespace {

// ---- instance and adapters ------------------------------------------------------

VkInstance sharedInstance() {
    // The lock covers both the check and the creation, so two threads making factories at once
    // cannot create two instances. The instance is then shared by every factory.
    static std::mutex lock;
    static VkInstance instance = VK_NULL_HANDLE;
    std::lock_guard<std::mutex> guard(lock);
    if (instance == VK_NULL_HANDLE) {
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.pApplicationName = "Velmora";
        // The version asked for decides which core calls may be used: the properties-2 and
        // features-2 queries need 1.1, and timeline semaphores are core from 1.2.
        app.apiVersion = VK_API_VERSION_1_2;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &app;
        VkInstance created = VK_NULL_HANDLE;
        // The static is set on success alone. After a failure it stays null, so the caller sees no
        // instance and the next call tries again.
        if (vkCreateInstance(&info, nullptr, &created) == VK_SUCCESS) instance = created;
    }
    return instance;
}

// Decodes UTF-8 into one wchar_t per code point and ends the text with a zero. The bytes E2 84 A2
// start as 0x02, become 0x84 after the second byte and 0x2122 after the third. `capacity` counts
// the terminator and must be at least 1.
void utf8ToWide(const char* text, wchar_t* out, std::size_t capacity) {
    std::size_t n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // `n + 1` keeps one place free for the terminator: with a capacity of 128, at most 127
    // characters are written and longer names are cut.
    while (*p != 0 && n + 1 < capacity) {
        std::uint32_t cp = *p;
        int extra = 0;
        if (cp >= 0xF0) {
            cp &= 0x07;
            extra = 3;
        } else if (cp >= 0xE0) {
            cp &= 0x0F;
            extra = 2;
        } else if (cp >= 0xC0) {
            cp &= 0x1F;
            extra = 1;
        }
        ++p;
        // A byte that is not of the form 10xxxxxx ends the sequence early. The terminating zero is
        // such a byte, so a name cut in the middle of a character does not make the loop run past
        // its end.
        for (int i = 0; i < extra && (*p & 0xC0) == 0x80; ++i, ++p) cp = (cp << 6) | (*p & 0x3Fu);
        out[n++] = static_cast<wchar_t>(cp);
    }
    out[n] = 0;
}

// Lower ranks come first in the factory's list. A CPU implementation ranks behind even unknown
// device types, so it is met last when adapters are tried in order.
int preferenceRank(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
            return 0;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
            return 1;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
            return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU:
            return 4;
        default:
            return 3;
    }
}

AdapterDesc describe(VkPhysicalDevice physical) {
    VkPhysicalDeviceIDProperties ids{};
    ids.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    // The ID structure is chained before the query, so that one call fills both the general
    // properties and the LUID and UUID.
    props.pNext = &ids;
    vkGetPhysicalDeviceProperties2(physical, &props);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);

    AdapterDesc desc;
    utf8ToWide(props.properties.deviceName, desc.description, 128);
    desc.vendorId = props.properties.vendorID;
    desc.deviceId = props.properties.deviceID;
    const bool discrete = props.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    // Every heap is counted in exactly one of the two sums. Device-local heaps of a discrete GPU
    // are dedicated; all the rest is shared. An integrated GPU thus reports even its device-local
    // heaps as shared memory.
    for (std::uint32_t i = 0; i < memory.memoryHeapCount; ++i) {
        const VkMemoryHeap& heap = memory.memoryHeaps[i];
        if (discrete && (heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0) {
            desc.dedicatedVideoMemory += heap.size;
        } else {
            desc.sharedSystemMemory += heap.size;
        }
    }
    // The adapter's identity: its LUID where the driver has one, else its UUID folded to 8 bytes.
    std::uint8_t id[8] = {};
    // The LUID bytes mean something only when the driver sets the valid flag, so the flag decides
    // which identity is used.
    if (ids.deviceLUIDValid == VK_TRUE) {
        std::memcpy(id, ids.deviceLUID, 8);
    } else {
        // Folding combines byte i with byte i + 8, so all 16 bytes of the UUID take part: id[0] is
        // UUID byte 0 XOR byte 8, and id[7] is byte 7 XOR byte 15.
        for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(ids.deviceUUID[i] ^ ids.deviceUUID[i + 8]);
    }
    // Bytes 0 to 3 become the low part and bytes 4 to 7 the high part, copied as they lie in
    // memory.
    std::memcpy(&desc.adapterLuid.lowPart, id, 4);
    std::memcpy(&desc.adapterLuid.highPart, id + 4, 4);
    if (props.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) desc.flags |= kAdapterFlagSoftware;
    return desc;
}

// Wraps either a physical device or a simulated adapter. The simulated form leaves `physical_`
// null, so code must look at simulated() before it uses physical().
class AdapterImpl final : public Adapter, Tracked {
public:
    AdapterImpl(VkPhysicalDevice physical, AdapterDesc desc) : physical_(physical), desc_(desc) {}
    explicit AdapterImpl(const testing::SimulatedAdapter& simulated) : desc_(simulated.desc), simulated_(simulated) {}
    HResult GetDesc1(AdapterDesc* desc) override {
        // The call is counted before its arguments are checked, so a call with bad arguments also
        // uses up a number for failCall. The other counted entry points in this layer keep the
        // same order.
        if (const HResult injected = countCall(); failed(injected)) return injected;
        if (desc == nullptr) return kInvalidArgument;
        *desc = desc_;
        return kOk;
    }
    VkPhysicalDevice physical() const { return physical_; }
    const std::optional<testing::SimulatedAdapter>& simulated() const { return simulated_; }

private:
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    AdapterDesc desc_;
    std::optional<testing::SimulatedAdapter> simulated_;
};

class FactoryImpl final : public Factory, Tracked {
public:
    // Filled by CreateFactory, already in order of preference; the position here is the index that
    // callers enumerate with.
    std::vector<std::shared_ptr<AdapterImpl>> adapters;
    // The preference argument is ignored because the list was ranked when the factory was made.
    // Callers count up from 0 until they get kErrorNotFound, which an empty list gives at index 0.
    HResult EnumAdapterByGpuPreference(std::uint32_t index, GpuPreference, std::shared_ptr<Adapter>* adapter) override {
        if (const HResult injected = countCall(); failed(injected)) return injected;
        if (adapter == nullptr) return kInvalidArgument;
        if (index >= adapters.size()) return kErrorNotFound;
        *adapter = adapters[index];
        return kOk;
    }
};

// ---- devices -----------------------------------------------------------------------

struct Descriptor {
    // A slot that has not been written, or whose view was refused by writeView, has kind none and
    // a null buffer.
    ViewKind kind = ViewKind::kNone;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    // Offset and range are in bytes, already multiplied out from elements and stride, as Vulkan's
    // buffer descriptors want them.
    VkDeviceSize range = 0;
};

class VulkanDevice;

HResult removedOr(VulkanDevice& device, VkResult result, HResult otherwise);

// Objects made by this device hold a shared pointer to it, taken with shared_from_this(). The
// VkDevice therefore outlives every buffer, pool, pipeline and semaphore made from it, and the
// device itself must be owned by a shared_ptr.
class VulkanDevice final : public detail::DeviceFront, public std::enable_shared_from_this<VulkanDevice>, Tracked {
public:
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queueFamily = 0;
    std::mutex queueLock;  // Vulkan queues are externally synchronised
    // Nanoseconds per timestamp tick, as given in the device limits.
    float timestampPeriod = 0.0f;
    // Zero means the queue family cannot write timestamps; query heaps and the timestamp frequency
    // are then refused.
    std::uint32_t timestampBits = 0;
    // Byte offsets of storage-buffer views must be a multiple of this. It is kept at 1 or more
    // because writeView divides by it.
    VkDeviceSize storageAlignment = 1;
    std::uint32_t featureLevel = kFeatureLevel12_0;
    // Copied once at creation, so that choosing memory for a buffer needs no further query.
    VkPhysicalDeviceMemoryProperties memory{};

    // The handle is null when vkCreateDevice failed. Otherwise the device must be idle before it
    // is destroyed. The queue belongs to the device and needs no call of its own.
    ~VulkanDevice() override {
        if (device != VK_NULL_HANDLE) {
            vkDeviceWaitIdle(device);
            vkDestroyDevice(device, nullptr);
        }
    }

    // Vulkan reports a lost device without a cause, so every loss seen by this backend is recorded
    // under the same removal code.
    void lost() { markRemoved(kErrorDeviceHung); }

protected:
    // Waiting on a queue needs the same exclusive access as submitting to it, so other threads
    // cannot submit until the wait is over.
    void finishSubmittedWork() override {
        std::lock_guard<std::mutex> guard(queueLock);
        vkQueueWaitIdle(queue);
    }

public:
    // Handles are addresses of Descriptor records, so stepping a handle by this size reaches the
    // next slot. It must equal the `step` set in nativeDescriptorHeap.
    std::uint32_t GetDescriptorHandleIncrementSize(DescriptorHeapType) override {
        return static_cast<std::uint32_t>(sizeof(Descriptor));
    }

    // A memory type with all of `required` (and `preferred` when there is one), or -1.
    int memoryType(std::uint32_t allowed, VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) const {
        // Holds the first type that meets `required` alone. It is returned only when the loop
        // finds no type that also has `preferred`.
        int fallback = -1;
        for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            // Bit i of `allowed` stands for memory type i, the form in which Vulkan gives a
            // buffer's memoryTypeBits.
            if ((allowed & (1u << i)) == 0) continue;
            const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
            if ((flags & required) != required) continue;
            // With `preferred` equal to 0 this test passes for every type that got here, so the
            // first type with the required flags wins.
            if ((flags & preferred) == preferred) return static_cast<int>(i);
            if (fallback < 0) fallback = static_cast<int>(i);
        }
        return fallback;
    }

protected:
    HResult nativeFeatureLevels(FeatureDataFeatureLevels& levels) override {
        // Finds the highest requested level that the device reaches, whatever the order of the
        // list. Asked for 12_0 and 12_1, a device at 12_0 answers 12_0.
        std::uint32_t best = 0;
        for (std::uint32_t i = 0; i < levels.numFeatureLevels; ++i) {
            const std::uint32_t level = levels.featureLevelsRequested[i];
            if (level <= featureLevel && level > best) best = level;
        }
        // None of the requested levels is within reach, or the list was empty; the output field is
        // left as it was.
        if (best == 0) return kInvalidArgument;
        levels.maxSupportedFeatureLevel = best;
        return kOk;
    }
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
};

// Turns a failed Vulkan call into the layer's code. A lost device is recorded first, so that later
// calls see it as removed, and its removal reason is returned. Out of memory keeps its own code,
// and every other result becomes `otherwise`, which the caller picks to suit the call.
HResult removedOr(VulkanDevice& device, VkResult result, HResult otherwise) {
    if (result == VK_ERROR_DEVICE_LOST) {
        device.lost();
        return device.GetDeviceRemovedReason();
    }
    if (result == VK_ERROR_OUT_OF_HOST_MEMORY || result == VK_ERROR_OUT_OF_DEVICE_MEMORY) return kOutOfMemory;
    return otherwise;
}

// ---- resources ------------------------------------------------------------------------

class BufferResource final : public BufferBase {
public:
    // Keeps the device alive until the destructor has used it to release the handles below.
    std::shared_ptr<VulkanDevice> owner;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // False when the chosen memory type is not host-coherent; Map and Unmap must then invalidate
    // and flush by hand.
    bool coherent = true;
    // Set once at creation for upload and read-back buffers and valid for the buffer's whole life.
    // It stays null on the default heap, which makes Map fail there.
    void* mapped = nullptr;

    // Each handle is tested because nativeBuffer can give up halfway and drop a buffer that has,
    // say, a VkBuffer but no memory yet. The buffer goes before the memory it is bound to.
    ~BufferResource() override {
        if (mapped != nullptr) vkUnmapMemory(owner->device, memory);
        if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(owner->device, buffer, nullptr);
        if (memory != VK_NULL_HANDLE) vkFreeMemory(owner->device, memory, nullptr);
    }

    // Hands out the pointer mapped at creation, so repeated calls give the same address and no
    // Vulkan mapping takes place here. The pointer is to the start of the buffer, even when
    // `readRange` begins later.
    HResult Map(std::uint32_t subresource, const Range* readRange, void** data) override {
        if (const HResult injected = countCall(owner.get()); failed(injected)) return injected;
        if (subresource != 0 || data == nullptr || mapped == nullptr) return kInvalidArgument;
        // A null range means the caller may read everything. A range whose end is not past its
        // begin, such as 0 to 0, means it reads nothing, and the invalidate is skipped.
        const bool reads = readRange == nullptr || readRange->end > readRange->begin;
        if (reads && !coherent) {
            VkMappedMemoryRange range{};
            range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
            range.memory = memory;
            // The whole mapping is taken instead of the caller's range, because a partial range
            // would have to be aligned to the device's non-coherent atom size.
            range.size = VK_WHOLE_SIZE;
            vkInvalidateMappedMemoryRanges(owner->device, 1, &range);
        }
        // The test hook runs after the invalidate; before it, the changed bytes could be thrown
        // away again on non-coherent memory.
        if (heap == HeapType::kReadback) detail::corruptReadback(mapped, size);
        *data = mapped;
        return kOk;
    }

    // The memory stays mapped; what this call does is make host writes visible to the device when
    // the memory is not coherent.
    void Unmap(std::uint32_t, const Range* writtenRange) override {
        // Mirrors Map: a null range means everything may have been written, and an empty one means
        // nothing was, so no flush is needed.
        const bool wrote = writtenRange == nullptr || writtenRange->end > writtenRange->begin;
        if (wrote && !coherent && mapped != nullptr) {
            VkMappedMemoryRange range{};
            range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
            range.memory = memory;
            range.size = VK_WHOLE_SIZE;
            vkFlushMappedMemoryRanges(owner->device, 1, &range);
        }
    }
};

// Creates the buffer, picks memory for its heap type, binds it, and maps it when the host needs
// access. The initial state is ignored, since Vulkan buffers carry no state.
HResult VulkanDevice::nativeBuffer(const HeapProperties& heap, const ResourceDesc& desc, ResourceStates,
                                   std::shared_ptr<Resource>& resource) {
    // The object owns each handle as soon as it is created, so every early return below releases
    // what exists so far.
    auto out = std::make_shared<BufferResource>();
    out->owner = shared_from_this();
    out->size = desc.width;
    out->heap = heap.type;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = desc.width;
    // Every buffer gets the same usages, so any of them can be a copy source, a copy target or a
    // shader view, whatever its heap.
    info.usage =
        VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult r = vkCreateBuffer(device, &info, nullptr, &out->buffer); r != VK_SUCCESS) {
        return removedOr(*this, r, kOutOfMemory);
    }
    // The memory requirements can ask for more bytes than `desc.width`, so the allocation uses
    // needs.size while `size` keeps the width asked for.
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(device, out->buffer, &needs);
    int type = -1;
    switch (heap.type) {
        case HeapType::kDefault:
            // Nothing is required here, so a type the buffer allows is found even without
            // device-local memory; device-local is merely preferred.
            type = memoryType(needs.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
            break;
        case HeapType::kUpload:
            // Coherence is required for uploads, so host writes reach the device without a flush.
            type = memoryType(needs.memoryTypeBits,
                              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0);
            break;
        case HeapType::kReadback:
            // Cached memory makes host reads fast but may not be coherent. That is accepted here,
            // and Map invalidates when needed.
            type = memoryType(needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                              VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
            break;
    }
    // No allowed memory type has the required flags.
    if (type < 0) return kInvalidArgument;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = static_cast<std::uint32_t>(type);
    if (VkResult r = vkAllocateMemory(device, &alloc, nullptr, &out->memory); r != VK_SUCCESS) {
        return removedOr(*this, r, kOutOfMemory);
    }
    if (VkResult r = vkBindBufferMemory(device, out->buffer, out->memory, 0); r != VK_SUCCESS) {
        return removedOr(*this, r, kFail);
    }
    if (heap.type != HeapType::kDefault) {
        // Must be known before the first Map, which uses it to decide whether to invalidate.
        out->coherent = (memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
        // Mapped once for the buffer's life. Vulkan does not allow a memory object to be mapped
        // twice at the same time, so nested Map calls share this one pointer.
        if (VkResult r = vkMapMemory(device, out->memory, 0, VK_WHOLE_SIZE, 0, &out->mapped); r != VK_SUCCESS) {
            return removedOr(*this, r, kOutOfMemory);
        }
    }
    resource = std::move(out);
    return kOk;
}

// Descriptor handles are addresses of descriptor records, as on the native API.
class DescriptorHeapImpl final : public detail::DescriptorHeapBase {
public:
    std::vector<Descriptor> slots;  // sized once: handles point into it
    std::size_t slotCount() const override { return slots.size(); }
    ViewKind kindAt(std::size_t slot) const override { return slots[slot].kind; }
    CpuDescriptorHandle GetCPUDescriptorHandleForHeapStart() override {
        return CpuDescriptorHandle{reinterpret_cast<std::size_t>(slots.data())};
    }
    GpuDescriptorHandle GetGPUDescriptorHandleForHeapStart() override {
        return GpuDescriptorHandle{reinterpret_cast<std::uint64_t>(slots.data())};
    }
};

HResult VulkanDevice::nativeDescriptorHeap(const DescriptorHeapDesc& desc, std::shared_ptr<DescriptorHeap>& heap) {
    auto out = std::make_shared<DescriptorHeapImpl>();
    // New slots are value-initialised, so each starts with kind none until a view is written to
    // it.
    out->slots.resize(desc.numDescriptors);
    // The CPU and GPU start handles are the same address here, so a view written through a CPU
    // handle is found at the same distance from the GPU start.
    out->gpuStart = reinterpret_cast<std::uint64_t>(out->slots.data());
    out->step = sizeof(Descriptor);
    heap = std::move(out);
    return kOk;
}

// An unusable view (kind none) where the checks fail: a dispatch that reads it fails.
void writeView(std::uint64_t destination, BufferBase* viewed, std::uint64_t firstElement, std::uint64_t count,
               std::uint64_t stride, VkDeviceSize alignment, ViewKind kind) {
    // For example, first element 16 with a stride of 4 gives byte offset 64. That passes an
    // alignment of 16 or 64, but with an alignment of 256 the remainder is 64 and the slot keeps
    // kind none.
    const std::uint64_t offset = firstElement * stride;
    Descriptor view{};
    // A null buffer also ends up as kind none, and the slot is still overwritten, so an older view
    // does not linger there.
    if (viewed != nullptr && offset % alignment == 0) {
        view = Descriptor{kind, static_cast<BufferResource*>(viewed)->buffer, offset, count * stride};
    }
    *reinterpret_cast<Descriptor*>(static_cast<std::uintptr_t>(destination)) = view;
}

void VulkanDevice::nativeSrv(BufferBase* viewed, const ShaderResourceViewDesc& desc, std::uint64_t destination) {
    const auto& b = desc.buffer;
    writeView(destination, viewed, b.firstElement, b.numElements, b.structureByteStride, storageAlignment,
              ViewKind::kSrv);
}

// Both view types become storage buffers in Vulkan. The kind is recorded so that a read-only view
// can be told from a writable one.
void VulkanDevice::nativeUav(BufferBase* viewed, const UnorderedAccessViewDesc& desc, std::uint64_t destination) {
    const auto& b = desc.buffer;
    writeView(destination, viewed, b.firstElement, b.numElements, b.structureByteStride, storageAlignment,
              ViewKind::kUav);
}

class QueryHeapImpl final : public detail::QueryHeapBase {
public:
    std::shared_ptr<VulkanDevice> owner;
    VkQueryPool pool = VK_NULL_HANDLE;
    ~QueryHeapImpl() override {
        if (pool != VK_NULL_HANDLE) vkDestroyQueryPool(owner->device, pool, nullptr);
    }
};

HResult VulkanDevice::nativeQueryHeap(const QueryHeapDesc& desc, std::shared_ptr<QueryHeap>& heap) {
    // A queue family without timestamp bits cannot write the queries this pool would hold.
    if (timestampBits == 0) return kNotImplemented;
    auto out = std::make_shared<QueryHeapImpl>();
    out->owner = shared_from_this();
    out->count = desc.count;
    VkQueryPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = desc.count;
    if (VkResult r = vkCreateQueryPool(device, &info, nullptr, &out->pool); r != VK_SUCCESS) {
        return removedOr(*this, r, kOutOfMemory);
    }
    heap = std::move(out);
    return kOk;
}

// ---- root signature and pipeline ------------------------------------------------------

class RootSignatureImpl final : public detail::RootSignatureBase,
                                public std::enable_shared_from_this<RootSignatureImpl> {
public:
    // As with the other objects, holding the device lets the destructor destroy its handles
    // through a live VkDevice.
    std::shared_ptr<VulkanDevice> owner;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    // Counted in 32-bit values; Vulkan wants bytes, hence the factor 4 wherever it is used.
    std::uint32_t constantCount = 0;
    // The descriptors needed for one set of this layout. Each dispatch with views creates a pool
    // of exactly this size.
    std::vector<VkDescriptorPoolSize> poolSizes;
    // Either handle can be null when creation stopped early, so each is tested on its own.
    ~RootSignatureImpl() override {
        if (pipelineLayout != VK_NULL_HANDLE) vkDestroyPipelineLayout(owner->device, pipelineLayout, nullptr);
        if (setLayout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(owner->device, setLayout, nullptr);
    }
};

HResult VulkanDevice::nativeRootSignature(std::uint32_t, detail::RootLayout&& layout,
                                          std::shared_ptr<RootSignature>& rootSignature) {
    auto out = std::make_shared<RootSignatureImpl>();
    out->owner = shared_from_this();
    // The layout is moved into the new object first, and the loop then reads it from there; the
    // parameter is empty of content from here on.
    out->layout = std::move(layout);
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const auto& param : out->layout.params) {
        if (param.type == RootParameterType::k32BitConstants) out->constantCount = param.constantCount;
        for (const auto& range : param.ranges) {
            // Each descriptor of a range gets a binding number of its own instead of one arrayed
            // binding: a range of 3 yields three bindings with a count of 1. nativeDispatch relies
            // on this when it writes one descriptor per view.
            for (std::uint32_t i = 0; i < range.count; ++i) {
                VkDescriptorSetLayoutBinding binding{};
                binding.binding = detail::bindingOf(range, i);
                binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
                binding.descriptorCount = 1;
                binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
                bindings.push_back(binding);
            }
        }
    }
    // Vulkan does not accept a pool size with zero descriptors, so a signature without views
    // leaves the list empty.
    if (!bindings.empty()) {
        out->poolSizes.push_back(
            VkDescriptorPoolSize{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, static_cast<std::uint32_t>(bindings.size())});
    }
    VkDescriptorSetLayoutCreateInfo setInfo{};
    setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    setInfo.bindingCount = static_cast<std::uint32_t>(bindings.size());
    setInfo.pBindings = bindings.data();
    // A set layout is created even with no bindings, so the pipeline layout can name one set in
    // every case.
    if (VkResult r = vkCreateDescriptorSetLayout(device, &setInfo, nullptr, &out->setLayout); r != VK_SUCCESS) {
        return removedOr(*this, r, kOutOfMemory);
    }
    VkPushConstantRange constants{VK_SHADER_STAGE_COMPUTE_BIT, 0, out->constantCount * 4};
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &out->setLayout;
    // A push-constant range of size 0 is not valid, so without constants the range is left out.
    // With 8 constants it covers bytes 0 to 31.
    layoutInfo.pushConstantRangeCount = out->constantCount > 0 ? 1 : 0;
    layoutInfo.pPushConstantRanges = &constants;
    if (VkResult r = vkCreatePipelineLayout(device, &layoutInfo, nullptr, &out->pipelineLayout); r != VK_SUCCESS) {
        return removedOr(*this, r, kOutOfMemory);
    }
    rootSignature = std::move(out);
    return kOk;
}

class PipelineStateImpl final : public detail::PipelineBase {
public:
    std::shared_ptr<VulkanDevice> owner;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ~PipelineStateImpl() override {
        if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(owner->device, pipeline, nullptr);
    }
};

HResult VulkanDevice::nativePipeline(const ComputePipelineStateDesc& desc, detail::RootSignatureBase& root,
                                     std::shared_ptr<PipelineState>& pipelineState) {
    // SPIR-V: whole words, a five-word header.
    if (desc.cs.bytecodeLength < 20 || desc.cs.bytecodeLength % 4 != 0) return kInvalidArgument;
    // The first word of SPIR-V identifies the format and its byte order. A module in the other
    // byte order, or bytecode of another kind, fails the comparison and is refused before the
    // driver sees it.
    std::uint32_t magic = 0;
    std::memcpy(&magic, desc.cs.bytecode, 4);
    if (magic != 0x07230203u) return kInvalidArgument;
    auto& signature = static_cast<RootSignatureImpl&>(root);
    auto out = std::make_shared<PipelineStateImpl>();
    out->owner = shared_from_this();
    // The pipeline keeps its root signature alive, so the caller may drop its own reference.
    out->rootSignature = signature.shared_from_this();
    VkShaderModuleCreateInfo moduleInfo{};
    moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    moduleInfo.codeSize = desc.cs.bytecodeLength;
    moduleInfo.pCode = static_cast<const std::uint32_t*>(desc.cs.bytecode);
    VkShaderModule module = VK_NULL_HANDLE;
    if (VkResult r = vkCreateShaderModule(device, &moduleInfo, nullptr, &module); r != VK_SUCCESS) {
        return removedOr(*this, r, kInvalidArgument);
    }
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    // The shader's entry point must be called main; under any other name, pipeline creation has
    // nothing to start from.
    info.stage.pName = "main";
    info.layout = signature.pipelineLayout;
    const VkResult r = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &out->pipeline);
    // The module is needed only while the pipeline is being built, so it goes here, before the
    // result is checked, and a failure does not leak it.
    vkDestroyShaderModule(device, module, nullptr);
    // Apart from device loss and lack of memory, a failure is put down to the shader passed in.
    if (r != VK_SUCCESS) return removedOr(*this, r, kInvalidArgument);
    pipelineState = std::move(out);
    return kOk;
}

// ---- commands --------------------------------------------------------------------------

class CommandAllocatorImpl final : public CommandAllocator,
                                   public std::enable_shared_from_this<CommandAllocatorImpl>,
                                   Tracked {
public:
    std::shared_ptr<VulkanDevice> owner;
    VkCommandPool pool = VK_NULL_HANDLE;
    // Destroying a pool frees its command buffers too. Lists hold a shared pointer to their
    // allocator, so the pool goes after the last list made from it.
    ~CommandAllocatorImpl() override {
        if (pool != VK_NULL_HANDLE) vkDestroyCommandPool(owner->device, pool, nullptr);
    }
};

HResult VulkanDevice::nativeAllocator(std::shared_ptr<CommandAllocator>& allocator) {
    auto out = std::make_shared<CommandAllocatorImpl>();
    out->owner = shared_from_this();
    VkCommandPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Marks the command buffers as short-lived. The pool does not allow single buffers to be
    // reset; each list gets a fresh one from nativeList.
    info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    // Command buffers can be submitted only to queues of the family their pool was made for, so
    // this must be the family of the device's queue.
    info.queueFamilyIndex = queueFamily;
    if (VkResult r = vkCreateCommandPool(device, &info, nullptr, &out->pool); r != VK_SUCCESS) {
        return removedOr(*this, r, kOutOfMemory);
    }
    allocator = std::move(out);
    return kOk;
}

// Makes all earlier writes, from any stage, available and visible to `access` in stage `after`.
// The two must fit together: host reads, for instance, need the host stage.
void fullBarrier(VkCommandBuffer commands, VkPipelineStageFlags after, VkAccessFlags access) {
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = access;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, after, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

class CommandListImpl final : public detail::CommandListFront {
public:
    std::shared_ptr<VulkanDevice> owner;
    // Shared, because freeing the command buffer needs its pool to be alive still.
    std::shared_ptr<CommandAllocatorImpl> allocator;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    // One pool for each dispatch that has views. They stay until the list is destroyed, since the
    // GPU reads the descriptor sets while the list executes.
    std::vector<VkDescriptorPool> pools;
    // The host's copy of the root constants. Values last from one dispatch to the next until they
    // are set again, and are zero before that.
    std::uint32_t constants[detail::kMaxRootConstants] = {};

    // Nothing here waits for the GPU, so a list must have finished executing before its last
    // reference is dropped.
    ~CommandListImpl() override {
        for (VkDescriptorPool pool : pools) vkDestroyDescriptorPool(owner->device, pool, nullptr);
        if (commands != VK_NULL_HANDLE) vkFreeCommandBuffers(owner->device, allocator->pool, 1, &commands);
    }

protected:
    DeviceBase& device() override { return *owner; }

    void nativeCopy(BufferBase& to, std::uint64_t toOffset, BufferBase& from, std::uint64_t fromOffset,
                    std::uint64_t bytes) override {
        // VkBufferCopy takes the source offset first, whereas this method's parameters name the
        // destination first.
        const VkBufferCopy region{fromOffset, toOffset, bytes};
        vkCmdCopyBuffer(commands, static_cast<BufferResource&>(from).buffer, static_cast<BufferResource&>(to).buffer, 1,
                        &region);
    }

    // Buffers only: every barrier orders all earlier work before all later work.
    bool nativeBarrier(std::uint32_t, const struct ResourceBarrier*) override {
        fullBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                    VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
        return true;
    }

    // Root constants are pushed when a dispatch is recorded.
    void nativeSetConstants(std::uint32_t, std::uint32_t count, const void* data, std::uint32_t offset) override {
        // `offset` counts 32-bit values, not bytes: offset 2 with count 3 writes 12 bytes into
        // constants[2] to constants[4]. The sum of offset and count must not exceed
        // kMaxRootConstants.
        std::memcpy(constants + offset, data, count * sizeof(std::uint32_t));
    }

    void nativeEndQuery(detail::QueryHeapBase& queries, std::uint32_t index) override {
        const VkQueryPool pool = static_cast<QueryHeapImpl&>(queries).pool;
        // Vulkan requires a query to be reset before it is written. Resetting it here lets the
        // caller reuse an index without a step of its own.
        vkCmdResetQueryPool(commands, pool, index, 1);
        // At the bottom of the pipe the time is taken once the commands recorded before it have
        // finished, so two such queries bracket the work between them.
        vkCmdWriteTimestamp(commands, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool, index);
    }

    // Descriptors are read when the dispatch is recorded.
    void nativeDispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                        const std::vector<BoundView>& views) override {
        // Root signature, descriptor heap and pipeline are the ones bound to the list at this
        // moment; changing the bindings later does not affect a dispatch already recorded.
        auto& layout = static_cast<RootSignatureImpl&>(*root);
        VkDescriptorSet set = VK_NULL_HANDLE;
        // Without views there is no descriptor set to allocate, and `set` stays null, which skips
        // the bind below.
        if (!views.empty()) {
            const auto& slots = static_cast<DescriptorHeapImpl&>(*heap).slots;
            // Filled completely before `writes` takes pointers into it; adding entries afterwards
            // could move the storage and leave those pointers dangling.
            std::vector<VkDescriptorBufferInfo> infos;
            for (const BoundView& view : views) {
                const Descriptor& d = slots[view.slot];
                infos.push_back(VkDescriptorBufferInfo{d.buffer, d.offset, d.range});
            }
            // Each dispatch gets a pool and set of its own, because a set already bound in this
            // command buffer may not be updated for the next dispatch.
            VkDescriptorPoolCreateInfo poolInfo{};
            poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
            poolInfo.maxSets = 1;
            poolInfo.poolSizeCount = static_cast<std::uint32_t>(layout.poolSizes.size());
            poolInfo.pPoolSizes = layout.poolSizes.data();
            VkDescriptorPool pool = VK_NULL_HANDLE;
            if (vkCreateDescriptorPool(owner->device, &poolInfo, nullptr, &pool) != VK_SUCCESS) {
                // Recording methods return nothing, so the failure is stored in `error` and the
                // dispatch is left out.
                error = kOutOfMemory;
                return;
            }
            // Stored before the set is allocated, so the destructor releases the pool even when
            // that allocation fails.
            pools.push_back(pool);
            VkDescriptorSetAllocateInfo allocInfo{};
            allocInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
            allocInfo.descriptorPool = pool;
            allocInfo.descriptorSetCount = 1;
            allocInfo.pSetLayouts = &layout.setLayout;
            if (vkAllocateDescriptorSets(owner->device, &allocInfo, &set) != VK_SUCCESS) {
                error = kOutOfMemory;
                return;
            }
            std::vector<VkWriteDescriptorSet> writes(infos.size());
            for (std::size_t i = 0; i < infos.size(); ++i) {
                writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                writes[i].dstSet = set;
                // `infos` was built in the order of `views`, so index i names the same view in
                // both.
                writes[i].dstBinding = views[i].binding;
                writes[i].descriptorCount = 1;
                writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
                writes[i].pBufferInfo = &infos[i];
            }
            vkUpdateDescriptorSets(owner->device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
        }
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE,
                          static_cast<PipelineStateImpl&>(*pipeline).pipeline);
        if (set != VK_NULL_HANDLE) {
            vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout.pipelineLayout, 0, 1, &set, 0,
                                    nullptr);
        }
        // The whole block is pushed for each dispatch, including values that did not change, so
        // the pipeline sees every constant of its layout.
        if (layout.constantCount > 0) {
            vkCmdPushConstants(commands, layout.pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                               layout.constantCount * 4, constants);
        }
        vkCmdDispatch(commands, x, y, z);
    }

    void nativeResolve(detail::QueryHeapBase& queries, std::uint32_t startIndex, std::uint32_t count, BufferBase& to,
                       std::uint64_t toOffset) override {
        // Each result takes 8 bytes: start 2 and count 2 at offset 16 put query 2 at byte 16 and
        // query 3 at byte 24. The wait flag holds the copy until the results are available;
        // without it, unfinished queries would leave their bytes unwritten.
        vkCmdCopyQueryPoolResults(commands, static_cast<QueryHeapImpl&>(queries).pool, startIndex, count,
                                  static_cast<BufferResource&>(to).buffer, toOffset, 8,
                                  VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    }

    HResult nativeClose() override {
        // Read-back memory is read by the host once the fence has passed.
        fullBarrier(commands, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
        // The buffer is ended in every case, but its failure is returned only when no earlier
        // error was recorded. Otherwise the first error stands in `error`.
        if (VkResult r = vkEndCommandBuffer(commands); r != VK_SUCCESS && error == kOk) {
            return removedOr(*owner, r, kOutOfMemory);
        }
        return kOk;
    }
};

HResult VulkanDevice::nativeList(std::uint32_t, CommandAllocator* allocator, PipelineState* initialState,
                                 std::shared_ptr<CommandList>& list) {
    // The cast gives null both for a null allocator and for one that is not of this backend.
    auto* pool = dynamic_cast<CommandAllocatorImpl*>(allocator);
    if (pool == nullptr) return kInvalidArgument;
    auto out = std::make_shared<CommandListImpl>();
    out->owner = shared_from_this();
    // Taking shared ownership here is what lets the caller release the allocator before the list.
    out->allocator = pool->shared_from_this();
    VkCommandBufferAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    info.commandPool = pool->pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    if (VkResult r = vkAllocateCommandBuffers(device, &info, &out->commands); r != VK_SUCCESS) {
        // Makes sure the destructor does not try to free a command buffer that was not allocated.
        out->commands = VK_NULL_HANDLE;
        return removedOr(*this, r, kOutOfMemory);
    }
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // Promises the driver that this recording is submitted once; running the same work again takes
    // a new list.
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult r = vkBeginCommandBuffer(out->commands, &begin); r != VK_SUCCESS) {
        return removedOr(*this, r, kOutOfMemory);
    }
    if (initialState != nullptr) out->bindPipeline(initialState);  // part of creation: not traced
    list = std::move(out);
    return kOk;
}

// ---- fences, events and the queue ----------------------------------------------------

class FenceImpl final : public detail::FenceFront {
public:
    std::shared_ptr<VulkanDevice> owner;
    // A timeline semaphore, whose 64-bit counter serves directly as the fence's value.
    VkSemaphore semaphore = VK_NULL_HANDLE;
    ~FenceImpl() override {
        // Creation failed, so no signal can be pending and there is nothing to wait for or
        // destroy.
        if (semaphore == VK_NULL_HANDLE) return;
        {
            // The native API lets a fence go with a signal still queued; Vulkan
            // needs the signal to have happened first.
            std::lock_guard<std::mutex> guard(owner->queueLock);
            vkQueueWaitIdle(owner->queue);
        }
        vkDestroySemaphore(owner->device, semaphore, nullptr);
    }
    std::uint64_t GetCompletedValue() override {
        // A removed device reports the largest value, so any comparison with an awaited value
        // finds the fence complete and callers do not wait for work that cannot finish.
        if (owner->removed()) return UINT64_MAX;
        std::uint64_t value = 0;
        if (VkResult r = vkGetSemaphoreCounterValue(owner->device, semaphore, &value); r != VK_SUCCESS) {
            if (r == VK_ERROR_DEVICE_LOST) owner->lost();
            // A counter that cannot be read is answered in the same way as a removed device.
            return UINT64_MAX;
        }
        return value;
    }
    DeviceBase& device() override { return *owner; }

protected:
    // The wait polls the semaphore: nothing native to arm.
    HResult nativeSetEvent(std::uint64_t, detail::EventFront&) override { return kOk; }
};

HResult VulkanDevice::nativeFence(std::uint64_t initialValue, std::shared_ptr<Fence>& fence) {
    auto out = std::make_shared<FenceImpl>();
    out->owner = shared_from_this();
    VkSemaphoreTypeCreateInfo type{};
    type.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    // Vulkan's default semaphore is binary and has no counter; the type structure chained below
    // asks for a timeline.
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    type.initialValue = initialValue;
    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    info.pNext = &type;
    if (VkResult r = vkCreateSemaphore(device, &info, nullptr, &out->semaphore); r != VK_SUCCESS) {
        return removedOr(*this, r, kOutOfMemory);
    }
    fence = std::move(out);
    return kOk;
}

// Adds the event's own state to the fence, value and lock that WaitForSingleObject reads from it.
// An event is either signalled already or armed with a fence value to wait for.
class EventImpl final : public detail::EventFront {
public:
    // When true, the event stays signalled after a wait; when false, one successful wait uses the
    // signal up.
    bool manualReset = false;
    // Read and changed under the event's lock once the event has been handed out.
    bool signalled = false;
};

class QueueImpl final : public detail::QueueFront {
public:
    std::shared_ptr<VulkanDevice> owner;

protected:
    DeviceBase& device() override { return *owner; }

    // Puts all lists into one submission, where they start in the order of the vector. A barrier
    // in one list also orders its work against lists before it.
    void nativeExecute(const std::vector<detail::CommandListFront*>& lists) override {
        std::vector<VkCommandBuffer> buffers;
        for (detail::CommandListFront* list : lists) buffers.push_back(static_cast<CommandListImpl*>(list)->commands);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = static_cast<std::uint32_t>(buffers.size());
        submit.pCommandBuffers = buffers.data();
        std::lock_guard<std::mutex> guard(owner->queueLock);
        // The method has no result to return, so a loss is recorded on the device, where later
        // calls find it.
        if (vkQueueSubmit(owner->queue, 1, &submit, VK_NULL_HANDLE) == VK_ERROR_DEVICE_LOST) owner->lost();
    }

    // A submission without command buffers that does nothing but raise the counter to `value`. A
    // semaphore signal waits for all work submitted earlier to the same queue, so once the value
    // is reached, that work is done.
    HResult nativeSignal(detail::FenceFront& fence, std::uint64_t value) override {
        VkTimelineSemaphoreSubmitInfo timeline{};
        timeline.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
        timeline.signalSemaphoreValueCount = 1;
        timeline.pSignalSemaphoreValues = &value;
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.pNext = &timeline;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &static_cast<FenceImpl&>(fence).semaphore;
        std::lock_guard<std::mutex> guard(owner->queueLock);
        const VkResult r = vkQueueSubmit(owner->queue, 1, &submit, VK_NULL_HANDLE);
        return r == VK_SUCCESS ? kOk : removedOr(*owner, r, kFail);
    }

    HResult nativeTimestampFrequency(std::uint64_t& frequency) override {
        // Written as a negated comparison so that a period that is not a number is refused along
        // with zero and negative ones; the division below needs a positive period.
        if (owner->timestampBits == 0 || !(owner->timestampPeriod > 0.0f)) return kFail;
        // The period is in nanoseconds per tick, so ticks per second are 1e9 divided by it: a
        // period of 40 gives 25000000, a period of 1 gives 1000000000.
        frequency = static_cast<std::uint64_t>(std::llround(1.0e9 / static_cast<double>(owner->timestampPeriod)));
        return kOk;
    }
};

// Every queue object shares the device's single VkQueue, which is why the lock lives in the device
// and not here. The description is ignored.
HResult VulkanDevice::nativeQueue(const CommandQueueDesc&, std::shared_ptr<CommandQueue>& queueOut) {
    auto out = std::make_shared<QueueImpl>();
    out->owner = shared_from_this();
    queueOut = std::move(out);
    return kOk;
}

// Creates the Vulkan device behind a Device: Vulkan 1.2 with timeline
// semaphores and a compute queue, or the adapter has no device here.
HResult createVulkanDevice(VkPhysicalDevice physical, std::shared_ptr<Device>* out) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(physical, &props);
    // Checked before the feature query, because the Vulkan 1.2 feature structure may be used only
    // with a device of that version or later.
    if (props.apiVersion < VK_API_VERSION_1_2) return kErrorUnsupported;
    VkPhysicalDeviceVulkan12Features features12{};
    features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &features12;
    vkGetPhysicalDeviceFeatures2(physical, &features);
    if (features12.timelineSemaphore != VK_TRUE) return kErrorUnsupported;

    std::uint32_t familyCount = 0;
    // The first call asks for the number of families, the second fills the array.
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &familyCount, families.data());
    int family = -1;
    // Takes the first family that can compute, even if it does graphics too; the whole layer runs
    // on this one queue.
    for (std::uint32_t i = 0; i < familyCount; ++i) {
        if ((families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0 && families[i].queueCount > 0) {
            family = static_cast<int>(i);
            break;
        }
    }
    if (family < 0) return kErrorUnsupported;

    auto device = std::make_shared<VulkanDevice>();
    device->physical = physical;
    device->queueFamily = static_cast<std::uint32_t>(family);
    device->timestampBits = families[static_cast<std::size_t>(family)].timestampValidBits;
    device->timestampPeriod = props.limits.timestampPeriod;
    // Guards the remainder in writeView against an alignment of zero.
    device->storageAlignment = std::max<VkDeviceSize>(1, props.limits.minStorageBufferOffsetAlignment);
    // Vulkan has no such feature levels, so the device's API version stands in: 1.3 or later
    // counts as 12_1, and 1.2 as 12_0.
    device->featureLevel = props.apiVersion >= VK_API_VERSION_1_3 ? kFeatureLevel12_1 : kFeatureLevel12_0;
    vkGetPhysicalDeviceMemoryProperties(physical, &device->memory);

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{};
    queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queueInfo.queueFamilyIndex = device->queueFamily;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    // A fresh structure and not the queried one, so that timeline semaphores are the single 1.2
    // feature switched on, not everything the device offers.
    VkPhysicalDeviceVulkan12Features enabled12{};
    enabled12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    enabled12.timelineSemaphore = VK_TRUE;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.pNext = &enabled12;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queueInfo;
    if (VkResult r = vkCreateDevice(physical, &info, nullptr, &device->device); r != VK_SUCCESS) {
        // Leaves the handle null so that the destructor, which runs on this return, neither waits
        // on nor destroys it.
        device->device = VK_NULL_HANDLE;
        return r == VK_ERROR_OUT_OF_HOST_MEMORY || r == VK_ERROR_OUT_OF_DEVICE_MEMORY ? kOutOfMemory
                                                                                      : kErrorUnsupported;
    }
    // Index 0 is the one queue requested above.
    vkGetDeviceQueue(device->device, device->queueFamily, 0, &device->queue);
    *out = std::move(device);
    return kOk;
}

}  // namespace

// ---- entry points -----------------------------------------------------------------------

HResult CreateFactory(std::uint32_t flags, std::shared_ptr<Factory>* factory) {
    if (const HResult injected = countCall(); failed(injected)) return injected;
    if (factory == nullptr || flags != 0) return kInvalidArgument;
    auto out = std::make_shared<FactoryImpl>();
    // Simulated adapters take the place of the real ones entirely and keep the order given by the
    // test. An empty list still counts as set, and gives a factory with no adapters.
    if (const auto simulated = detail::simulatedAdapters()) {
        for (const auto& adapter : *simulated) out->adapters.push_back(std::make_shared<AdapterImpl>(adapter));
    } else if (VkInstance instance = sharedInstance(); instance != VK_NULL_HANDLE) {
        // No Vulkan driver at all leaves the instance null: a factory without adapters.
        std::uint32_t count = 0;
        vkEnumeratePhysicalDevices(instance, &count, nullptr);
        std::vector<VkPhysicalDevice> physical(count);
        // Vulkan's errors are negative. A positive result means the list was cut short, and the
        // entries that were written are kept; a real error counts as no devices.
        if (count > 0 && vkEnumeratePhysicalDevices(instance, &count, physical.data()) < 0) count = 0;
        // Drops the places the second call did not fill, since `count` now holds the number
        // written.
        physical.resize(count);
        std::vector<std::pair<int, std::shared_ptr<AdapterImpl>>> ranked;
        for (VkPhysicalDevice device : physical) {
            VkPhysicalDeviceProperties props{};
            vkGetPhysicalDeviceProperties(device, &props);
            ranked.emplace_back(preferenceRank(props.deviceType),
                                std::make_shared<AdapterImpl>(device, describe(device)));
        }
        // A stable sort by rank alone keeps the driver's order among devices of one type.
        // Integrated, discrete and CPU devices with ranks 1, 0 and 4 come out as discrete,
        // integrated, CPU.
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& entry : ranked) out->adapters.push_back(std::move(entry.second));
    }
    *factory = std::move(out);
    return kOk;
}

HResult CreateDevice(Adapter* adapter, std::uint32_t minimumFeatureLevel, std::shared_ptr<Device>* device) {
    if (const HResult injected = countCall(); failed(injected)) return injected;
    // Gives null for a null adapter and for one that is not of this backend, so both are refused
    // below.
    auto* source = dynamic_cast<AdapterImpl*>(adapter);
    if (source == nullptr || device == nullptr) return kInvalidArgument;
    // Must come before any Vulkan call, since a simulated adapter has no physical device behind
    // it.
    if (source->simulated()) return detail::createSimulatedDevice(*source->simulated(), minimumFeatureLevel, device);
    if (minimumFeatureLevel > kFeatureLevel12_1) return kErrorUnsupported;
    return createVulkanDevice(source->physical(), device);
}

std::shared_ptr<Event> CreateEventObject(bool manualReset, bool initialState) {
    // There is no error code to return from here, so an injected failure shows up as a null event.
    if (failed(countCall())) return nullptr;
    auto event = std::make_shared<EventImpl>();
    event->manualReset = manualReset;
    event->signalled = initialState;
    return event;
}

// Returns at once if the event is signalled; otherwise it waits on the timeline semaphore of the
// fence the event was armed with. The event is settled afterwards from the result, so no thread
// has to set it in the background.
std::uint32_t WaitForSingleObject(Event* event, std::uint32_t milliseconds) {
    // The text is built inside the lambda so that it costs nothing while tracing is off.
    traceCall([&] { return "wait " + std::to_string(milliseconds); });
    auto* target = dynamic_cast<EventImpl*>(event);
    if (target == nullptr) return kWaitFailed;
    std::shared_ptr<detail::FenceFront> armed;
    std::uint64_t value = 0;
    {
        // The lock covers only reading the state. The wait itself runs without it, so other
        // threads can still use the event meanwhile.
        std::lock_guard<std::mutex> guard(target->lock);
        if (target->signalled) {
            // An auto-reset event lets one wait through for each signal, so this wait takes the
            // signal with it.
            if (!target->manualReset) target->signalled = false;
            return kWaitObject0;
        }
        // The copied shared pointer keeps the fence, and through it the semaphore and device,
        // alive during the wait.
        armed = target->fence;
        value = target->value;
    }
    auto* fence = static_cast<FenceImpl*>(armed.get());
    // Milliseconds become the nanoseconds Vulkan expects, and the all-ones value means no limit.
    // The product must be 64-bit: 5000 ms is 5000000000 ns, which does not fit in 32 bits.
    const std::uint64_t timeout = milliseconds == 0xFFFFFFFFu ? UINT64_MAX : std::uint64_t{milliseconds} * 1000000u;
    if (!fence) {
        // Nothing will set this event: the wait can only run out.
        if (milliseconds != 0xFFFFFFFFu) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return kWaitTimeout;
    }
    // Stays at success when the device is already removed, so that case skips the wait and ends as
    // a satisfied one.
    VkResult result = VK_SUCCESS;
    if (!fence->owner->removed()) {
        // Signals held back until a wait are sent now, before blocking, or the semaphore would not
        // reach its value. A false answer means the signal is held for good, and the wait counts
        // as timed out at once.
        if (!detail::releaseHeldSignalsFor(*fence, value)) return kWaitTimeout;
        VkSemaphoreWaitInfo wait{};
        wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        wait.semaphoreCount = 1;
        wait.pSemaphores = &fence->semaphore;
        wait.pValues = &value;
        result = vkWaitSemaphores(fence->owner->device, &wait, timeout);
    }
    // The event stays armed after a timeout, so a later call can wait for the same value again.
    if (result == VK_TIMEOUT) return kWaitTimeout;
    if (result == VK_ERROR_DEVICE_LOST)
        fence->owner->lost();
    else if (result != VK_SUCCESS)
        return kWaitFailed;
    // Reached, or the device is gone: a lost device completes every fence.
    std::lock_guard<std::mutex> guard(target->lock);
    // A manual-reset event remembers the signal for later waits. For an auto-reset event this wait
    // has used it up, so nothing is stored.
    if (target->manualReset) target->signalled = true;
    // The event is no longer tied to the fence. Until it is armed or signalled again, a wait on an
    // auto-reset event can only time out.
    target->fence.reset();
    return kWaitObject0;
}

}  // namespace velmora::gpu
