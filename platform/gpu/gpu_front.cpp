/*
 * Puts a checking layer in front of the GPU devices: public calls are traced or counted, may be
 * failed on purpose by the fault state, have their arguments tested, and only then reach the
 * device's native* methods. A command list also keeps the bound heap, root signature, tables and
 * pipeline, so that Dispatch can turn them into slot and binding pairs. Bad commands can't return
 * an error, so they mark the list; Close reports the mark and ExecuteCommandLists skips such a
 * list. Signals can be held back in the shared fault state, and fences remember the highest value
 * held.
 */
#include "gpu_front.h"

#include <cstring>
#include <functional>

namespace velmora::gpu {

namespace detail {

namespace {

// ---- the argument rules ---------------------------------------------------------------
// The subset of the native API's rules both devices keep; a call that breaks
// one answers kInvalidArgument before it reaches the device.

// A committed buffer: the heap decides the states it may start in.
bool validBufferRequest(const HeapProperties& heap, std::uint32_t heapFlags, const ResourceDesc& desc,
                        ResourceStates initialState) {
    // A buffer is one row high with one layer, one mip level and one sample, and carries no format
    // of its own; a zero width is refused because it would leave nothing to allocate.
    if (heapFlags != kHeapFlagNone || desc.dimension != kResourceDimensionBuffer || desc.width == 0 ||
        desc.height != 1 || desc.depthOrArraySize != 1 || desc.mipLevels != 1 || desc.format != kFormatUnknown ||
        desc.sampleCount != 1 || desc.layout != kTextureLayoutRowMajor) {
        return false;
    }
    // Upload memory must start as generic read and readback memory as copy destination. For a
    // default heap this function accepts whatever state the caller gives.
    if ((heap.type == HeapType::kUpload && initialState != kStateGenericRead) ||
        (heap.type == HeapType::kReadback && initialState != kStateCopyDest)) {
        return false;
    }
    // Unordered access is accepted on the default heap only; on other heap types the flag refuses
    // the request.
    return heap.type == HeapType::kDefault || (desc.flags & kResourceFlagAllowUnorderedAccess) == 0;
}

bool validDescriptorHeap(const DescriptorHeapDesc& desc) {
    return desc.type == DescriptorHeapType::kCbvSrvUav && desc.numDescriptors != 0 && desc.numDescriptors <= 4096;
}

bool validQueryHeap(const QueryHeapDesc& desc) { return desc.type == QueryHeapType::kTimestamp && desc.count != 0; }

bool validCommandQueue(const CommandQueueDesc& desc) {
    return desc.type == CommandListType::kCompute && desc.flags == 0;
}

// The pipeline's own fields; the code's format is each device's to check.
bool validPipeline(const ComputePipelineStateDesc& desc) {
    return desc.cs.bytecode != nullptr && desc.cs.bytecodeLength >= 4 && desc.cachedPso.bytecodeLength == 0 &&
           desc.rootSignature != nullptr;
}

// A structured view of a buffer: its kind and format (shared by SRVs and UAVs).
bool structuredBufferView(std::uint32_t format, std::uint32_t viewDimension) {
    return format == kFormatUnknown && viewDimension == kViewDimensionBuffer;
}

// The elements lie inside a buffer of `bufferBytes`, and there is at least one.
bool viewInside(std::uint64_t bufferBytes, std::uint64_t firstElement, std::uint64_t count, std::uint64_t stride) {
    // The order matters: stride is tested before it divides, and firstElement is bounded before
    // the subtraction, which then can't go below zero. For 64 bytes and stride 16, first 4 passes
    // its own test but leaves 0 bytes, so a count of 1 fails.
    return stride != 0 && count != 0 && firstElement <= bufferBytes / stride &&
           count <= (bufferBytes - firstElement * stride) / stride;
}

}  // namespace

// ---- resources ------------------------------------------------------------------------

BufferBase* asBufferBase(Resource* resource) { return dynamic_cast<BufferBase*>(resource); }

// Used for trace text, which is built before arguments are checked, so a null or foreign resource
// must give a name here instead of failing.
std::string heapName(Resource* resource) {
    const BufferBase* buffer = asBufferBase(resource);
    if (buffer == nullptr) return "none";
    switch (buffer->heap) {
        case HeapType::kUpload:
            return "upload";
        case HeapType::kReadback:
            return "readback";
        default:
            return "default";
    }
}

// The hook is copied under the fault lock and called after the lock is gone, so a hook that takes
// that lock itself doesn't deadlock.
void corruptReadback(void* mapped, std::uint64_t size) {
    std::function<void(void*, std::size_t)> corrupt;
    {
        auto& f = faults();
        std::lock_guard<std::mutex> guard(f.lock);
        corrupt = f.corrupt;
    }
    if (corrupt) corrupt(mapped, static_cast<std::size_t>(size));
}

// Null stands for every refusal alike: wrong format or dimension, a resource that isn't a
// BufferBase, or elements outside the buffer. The null test comes before buffer->size is read.
BufferBase* viewedBuffer(Resource* resource, std::uint32_t format, std::uint32_t viewDimension,
                         std::uint64_t firstElement, std::uint64_t count, std::uint64_t stride) {
    BufferBase* buffer = asBufferBase(resource);
    if (!structuredBufferView(format, viewDimension) || buffer == nullptr ||
        !viewInside(buffer->size, firstElement, count, stride)) {
        return nullptr;
    }
    return buffer;
}

// ---- descriptor slots -----------------------------------------------------------------

std::optional<std::size_t> DescriptorHeapBase::slotOf(std::uint64_t handle, std::uint64_t start) const {
    // Maps a handle back to its slot. With start 1000 and step 32, handle 1064 gives slot 2, while
    // 1070 lies between slots and gives nothing. Testing handle < start first keeps the unsigned
    // subtraction from wrapping.
    if (handle < start || step == 0 || (handle - start) % step != 0) return std::nullopt;
    const std::uint64_t slot = (handle - start) / step;
    if (slot >= slotCount()) return std::nullopt;
    return static_cast<std::size_t>(slot);
}

// SRVs and UAVs number their registers separately, so UAVs get an offset to keep t1 and u1 apart.
// A range with baseRegister 1 and i 2 gives 3 for an SRV and kUavBindingBase + 3 for a UAV.
std::uint32_t bindingOf(const RootRange& range, std::uint32_t i) {
    return (range.type == DescriptorRangeType::kUav ? kUavBindingBase : 0) + range.baseRegister + i;
}

// ---- devices ---------------------------------------------------------------------------

HResult DeviceFront::CheckFeatureSupport(Feature feature, void* data, std::uint32_t dataSize) {
    // The injected result is asked for before the arguments are looked at, here and in the Create
    // calls that return an HResult. A planned failure therefore wins over kInvalidArgument, and
    // calls with bad arguments are counted too.
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    // The size must match exactly before data is cast to the struct below.
    if (feature != Feature::kFeatureLevels || data == nullptr || dataSize != sizeof(FeatureDataFeatureLevels)) {
        return kInvalidArgument;
    }
    auto& levels = *static_cast<FeatureDataFeatureLevels*>(data);
    if (levels.numFeatureLevels == 0 || levels.featureLevelsRequested == nullptr) return kInvalidArgument;
    return nativeFeatureLevels(levels);
}

HResult DeviceFront::CreateCommandQueue(const CommandQueueDesc* desc, std::shared_ptr<CommandQueue>* queue) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (desc == nullptr || queue == nullptr || !validCommandQueue(*desc)) return kInvalidArgument;
    return nativeQueue(*desc, *queue);
}

HResult DeviceFront::CreateCommandAllocator(CommandListType type, std::shared_ptr<CommandAllocator>* allocator) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (allocator == nullptr || type != CommandListType::kCompute) return kInvalidArgument;
    return nativeAllocator(*allocator);
}

HResult DeviceFront::CreateCommandList(std::uint32_t nodeMask, CommandListType type, CommandAllocator* allocator,
                                       PipelineState* initialState, std::shared_ptr<CommandList>* list) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (list == nullptr || allocator == nullptr || type != CommandListType::kCompute) return kInvalidArgument;
    return nativeList(nodeMask, allocator, initialState, *list);
}

HResult DeviceFront::CreateRootSignature(std::uint32_t nodeMask, const void* blob, std::size_t blobLength,
                                         std::shared_ptr<RootSignature>* rootSignature) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    RootLayout layout;
    // The blob is decoded here and the device gets the finished layout, which the command list
    // later reads for its table and constant checks.
    if (rootSignature == nullptr || !decodeRootSignature(blob, blobLength, layout)) return kInvalidArgument;
    return nativeRootSignature(nodeMask, std::move(layout), *rootSignature);
}

HResult DeviceFront::CreateComputePipelineState(const ComputePipelineStateDesc* desc,
                                                std::shared_ptr<PipelineState>* pipelineState) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (desc == nullptr || pipelineState == nullptr || !validPipeline(*desc)) return kInvalidArgument;
    // validPipeline has already refused a null root signature, so a null result here means an
    // object of a foreign type.
    auto* root = dynamic_cast<RootSignatureBase*>(desc->rootSignature);
    if (root == nullptr) return kInvalidArgument;
    return nativePipeline(*desc, *root, *pipelineState);
}

HResult DeviceFront::CreateCommittedResource(const HeapProperties* heap, std::uint32_t heapFlags,
                                             const ResourceDesc* desc, ResourceStates initialState,
                                             std::shared_ptr<Resource>* resource) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (heap == nullptr || desc == nullptr || resource == nullptr ||
        !validBufferRequest(*heap, heapFlags, *desc, initialState)) {
        return kInvalidArgument;
    }
    return nativeBuffer(*heap, *desc, initialState, *resource);
}

HResult DeviceFront::CreateDescriptorHeap(const DescriptorHeapDesc* desc, std::shared_ptr<DescriptorHeap>* heap) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (desc == nullptr || heap == nullptr || !validDescriptorHeap(*desc)) return kInvalidArgument;
    return nativeDescriptorHeap(*desc, *heap);
}

void DeviceFront::CreateShaderResourceView(Resource* resource, const ShaderResourceViewDesc* desc,
                                           CpuDescriptorHandle destination) {
    // View creation returns nothing, so it has no injected failure and no error to report. Without
    // a description or a destination there is no slot to write, and the call ends here.
    if (desc == nullptr || destination.ptr == 0) return;
    const auto& b = desc->buffer;
    nativeSrv(
        viewedBuffer(resource, desc->format, desc->viewDimension, b.firstElement, b.numElements, b.structureByteStride),
        *desc, destination.ptr);
}

void DeviceFront::CreateUnorderedAccessView(Resource* resource, Resource* counter, const UnorderedAccessViewDesc* desc,
                                            CpuDescriptorHandle destination) {
    if (desc == nullptr || destination.ptr == 0) return;
    const auto& b = desc->buffer;
    // Counters are outside the subset: such a view is refused.
    BufferBase* viewed = counter != nullptr ? nullptr
                                            : viewedBuffer(resource, desc->format, desc->viewDimension, b.firstElement,
                                                           b.numElements, b.structureByteStride);
    // A refused view still reaches the device, as a null buffer together with the destination, so
    // the device handles the slot instead of the call being dropped here.
    nativeUav(viewed, *desc, destination.ptr);
}

HResult DeviceFront::CreateQueryHeap(const QueryHeapDesc* desc, std::shared_ptr<QueryHeap>* heap) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (desc == nullptr || heap == nullptr || !validQueryHeap(*desc)) return kInvalidArgument;
    return nativeQueryHeap(*desc, *heap);
}

HResult DeviceFront::CreateFence(std::uint64_t initialValue, std::uint32_t flags, std::shared_ptr<Fence>* fence) {
    if (const HResult injected = countCall(this); failed(injected)) return injected;
    if (fence == nullptr || flags != 0) return kInvalidArgument;
    return nativeFence(initialValue, *fence);
}

// ---- commands -------------------------------------------------------------------------

bool CommandListFront::recording() {
    // Gate for the recording commands. Once error is set, later commands are ignored. A command on
    // a closed list sets kFail even if Close returned kOk, and ExecuteCommandLists will then skip
    // the list.
    if (closed) error = kFail;
    return !closed && error == kOk;
}

void CommandListFront::CopyBufferRegion(Resource* destination, std::uint64_t destinationOffset, Resource* source,
                                        std::uint64_t sourceOffset, std::uint64_t bytes) {
    // Tracing comes before the checks in these commands, so a refused or ignored call is traced as
    // well.
    traceCall(
        [&] { return "copy " + heapName(source) + " -> " + heapName(destination) + " " + std::to_string(bytes); });
    if (!recording()) return;
    BufferBase* to = asBufferBase(destination);
    BufferBase* from = asBufferBase(source);
    // Each offset is bounded first, then the bytes are compared with what is left, since offset +
    // bytes could wrap. In a 100-byte source, offset 90 leaves 10, so 20 bytes are refused.
    if (to == nullptr || from == nullptr || bytes == 0 || sourceOffset > from->size ||
        bytes > from->size - sourceOffset || destinationOffset > to->size || bytes > to->size - destinationOffset) {
        return fail();
    }
    nativeCopy(*to, destinationOffset, *from, sourceOffset, bytes);
}

void CommandListFront::ResourceBarrier(std::uint32_t count, const struct ResourceBarrier* barriers) {
    traceCall([&] {
        std::string entry = "barrier";
        // The null test belongs here because the trace runs before count and barriers are checked.
        // Two UAV barriers read "barrier uav default; uav readback", with the semicolon only
        // between entries.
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
    // Only the array itself is checked here; the states and resources are the device's to judge,
    // and its refusal marks the list like any other bad command.
    if (!nativeBarrier(count, barriers)) fail();
}

void CommandListFront::SetDescriptorHeaps(std::uint32_t count, DescriptorHeap* const* heaps) {
    traceCall([&] { return "set descriptor heaps " + std::to_string(count); });
    if (!recording()) return;
    if (count != 1 || heaps == nullptr) return fail();
    // Tables already set are kept as raw handles and not cleared; boundViews resolves them against
    // whichever heap is bound at Dispatch. A heap whose gpuStart is 0 can't be bound.
    heap = dynamic_cast<DescriptorHeapBase*>(heaps[0]);
    if (heap == nullptr || heap->gpuStart == 0) return fail();
    nativeSetHeap(*heap);
}

void CommandListFront::SetComputeRootSignature(RootSignature* rootSignature) {
    traceCall([] { return std::string("set compute root signature"); });
    if (!recording()) return;
    root = dynamic_cast<RootSignatureBase*>(rootSignature);
    if (root == nullptr) return fail();
    // Gives one empty entry per root parameter, so tables and params have the same length and
    // share an index. Setting a root signature, even the same one again, drops the earlier tables,
    // and they must be set again before Dispatch.
    tables.assign(root->layout.params.size(), std::nullopt);
    nativeSetRoot(*root);
}

void CommandListFront::SetPipelineState(PipelineState* pipelineState) {
    traceCall([] { return std::string("set pipeline state"); });
    bindPipeline(pipelineState);
    // A pipeline from an earlier call may still be stored when bindPipeline refuses this one, so
    // error is tested too. On a closed list recording() has set it, and the device isn't called.
    if (pipeline != nullptr && error == kOk) nativeSetPipeline(*pipeline);
}

// Updates only the list's own state and makes no native call; SetPipelineState adds that.
void CommandListFront::bindPipeline(PipelineState* pipelineState) {
    if (!recording()) return;
    pipeline = dynamic_cast<PipelineBase*>(pipelineState);
    if (pipeline == nullptr) fail();
}

void CommandListFront::SetComputeRootDescriptorTable(std::uint32_t parameterIndex, GpuDescriptorHandle baseDescriptor) {
    traceCall([&] {
        std::string slot = "?";
        // The tests keep the division from a zero step and the subtraction from wrapping. With
        // gpuStart 4096 and step 32, handle 4192 shows as slot 3. A remainder or a slot past the
        // end isn't noticed, as this is only trace text.
        if (heap != nullptr && heap->step != 0 && baseDescriptor.ptr >= heap->gpuStart) {
            slot = std::to_string((baseDescriptor.ptr - heap->gpuStart) / heap->step);
        }
        return "root table " + std::to_string(parameterIndex) + " slot " + slot;
    });
    if (!recording()) return;
    // The index is tested before params is read with it; that is enough because tables was sized
    // from params. The native call comes last, so the device sees only indexes that name a table.
    if (root == nullptr || parameterIndex >= tables.size() ||
        root->layout.params[parameterIndex].type != RootParameterType::kDescriptorTable ||
        !nativeSetTable(parameterIndex, baseDescriptor.ptr)) {
        return fail();
    }
    // Stored only once the device has accepted it; an empty entry makes boundViews refuse the
    // Dispatch.
    tables[parameterIndex] = baseDescriptor.ptr;
}

void CommandListFront::SetComputeRoot32BitConstants(std::uint32_t parameterIndex, std::uint32_t count, const void* data,
                                                    std::uint32_t destinationOffset) {
    traceCall([&] {
        return "root constants " + std::to_string(parameterIndex) + " count " + std::to_string(count) + " offset " +
               std::to_string(destinationOffset);
    });
    if (!recording()) return;
    if (root == nullptr || parameterIndex >= root->layout.params.size() || data == nullptr) return fail();
    const auto& param = root->layout.params[parameterIndex];
    // Counts are in 32-bit values, not bytes. With constantCount 8 and offset 6, count 2 fits and
    // 3 is refused; bounding the offset first keeps the subtraction from wrapping.
    if (param.type != RootParameterType::k32BitConstants || destinationOffset > param.constantCount ||
        count > param.constantCount - destinationOffset) {
        return fail();
    }
    nativeSetConstants(parameterIndex, count, data, destinationOffset);
}

void CommandListFront::EndQuery(QueryHeap* queryHeap, QueryType type, std::uint32_t index) {
    traceCall([&] { return "end query " + std::to_string(index); });
    if (!recording()) return;
    auto* queries = dynamic_cast<QueryHeapBase*>(queryHeap);
    if (queries == nullptr || type != QueryType::kTimestamp || index >= queries->count) return fail();
    nativeEndQuery(*queries, index);
}

// Flattens the bound tables into slot and binding pairs, in the order of parameters, ranges and
// elements. root must not be null, which Dispatch tests first. On false, views may be partly
// filled and must not be used.
bool CommandListFront::boundViews(std::vector<BoundView>& views) {
    // The lock spans the whole walk, so the slot kinds are all read under one hold. A root
    // signature without tables needs no heap: nothing is locked, and the result is true with no
    // views.
    std::unique_lock<std::mutex> guard;
    if (heap != nullptr) guard = std::unique_lock<std::mutex>(heap->lock);
    for (std::size_t p = 0; p < root->layout.params.size(); ++p) {
        const auto& param = root->layout.params[p];
        if (param.type != RootParameterType::kDescriptorTable) continue;
        if (!tables[p] || heap == nullptr) return false;
        const auto base = heap->slotOf(*tables[p], heap->gpuStart);
        if (!base) return false;
        for (const auto& range : param.ranges) {
            const ViewKind wanted = range.type == DescriptorRangeType::kUav ? ViewKind::kUav : ViewKind::kSrv;
            for (std::uint32_t i = 0; i < range.count; ++i) {
                // With the table at slot 4, range.offset 2 and i 1, the view is slot 7; its
                // binding comes from the register instead. The slot is bounded before kindAt reads
                // it, and a UAV range over an SRV slot, or the reverse, fails.
                const std::uint64_t slot = *base + range.offset + i;
                if (slot >= heap->slotCount() || heap->kindAt(static_cast<std::size_t>(slot)) != wanted) return false;
                views.push_back(BoundView{static_cast<std::size_t>(slot), bindingOf(range, i)});
            }
        }
    }
    return true;
}

void CommandListFront::Dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    traceCall([&] { return "dispatch " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z); });
    if (!recording()) return;
    // Compares the objects, not their contents: a pipeline built with another root signature is
    // refused even if its layout is equal. SetComputeRootSignature and SetPipelineState may come
    // in either order, as the match is tested only here.
    if (root == nullptr || pipeline == nullptr || pipeline->rootSignature.get() != root) return fail();
    std::vector<BoundView> views;
    if (!boundViews(views)) return fail();
    nativeDispatch(x, y, z, views);
}

void CommandListFront::ResolveQueryData(QueryHeap* queryHeap, QueryType type, std::uint32_t startIndex,
                                        std::uint32_t count, Resource* destination, std::uint64_t destinationOffset) {
    traceCall([&] {
        return "resolve queries " + std::to_string(startIndex) + " count " + std::to_string(count) + " -> " +
               heapName(destination) + " offset " + std::to_string(destinationOffset);
    });
    if (!recording()) return;
    auto* queries = dynamic_cast<QueryHeapBase*>(queryHeap);
    BufferBase* to = asBufferBase(destination);
    // A timestamp takes 8 bytes, so count 4 at offset 16 needs a destination of at least 48. The
    // count is widened before multiplying, because 536870912 * 8 would wrap to 0 in 32 bits.
    if (queries == nullptr || to == nullptr || type != QueryType::kTimestamp || count == 0 ||
        startIndex > queries->count || count > queries->count - startIndex || destinationOffset % 8 != 0 ||
        destinationOffset > to->size || std::uint64_t{count} * 8 > to->size - destinationOffset) {
        return fail();
    }
    nativeResolve(*queries, startIndex, count, *to, destinationOffset);
}

HResult CommandListFront::Close() {
    traceCall([] { return std::string("close"); });
    // An injected failure returns before closed is set, so the list stays open and Close can be
    // called again.
    if (const HResult injected = countCall(&device()); failed(injected)) return injected;
    // A second Close fails but leaves error as it was, so a list that closed well can still be
    // executed.
    if (closed) return kFail;
    closed = true;
    // An open list is closed natively even after a bad command. The first error is kept: a failure
    // of nativeClose is stored only if recording had none.
    if (const HResult hr = nativeClose(); failed(hr) && error == kOk) error = hr;
    return error;
}

// ---- fences, events and the queue -------------------------------------------------------

HResult FenceFront::SetEventOnCompletion(std::uint64_t value, Event* event) {
    traceCall([&] { return "set event on completion " + std::to_string(value); });
    if (const HResult injected = countCall(&device()); failed(injected)) return injected;
    auto* target = dynamic_cast<EventFront*>(event);
    if (target == nullptr) return kInvalidArgument;
    {
        // The event names its fence and value before the device is asked to set it, so both are in
        // place whenever it fires. The lock is dropped before the native call.
        std::lock_guard<std::mutex> guard(target->lock);
        target->fence = shared_from_this();
        target->value = value;
    }
    return nativeSetEvent(value, *target);
}

// Lets a wait for value go on. With 5 held and 2 completed, a wait for 3 releases the held
// signals; a wait for 7 returns true at once, as releasing them wouldn't reach it. False means
// that signals are held forever and the value won't come from them.
bool releaseHeldSignalsFor(FenceFront& fence, std::uint64_t value) {
    if (fence.heldValue.load() < value || fence.GetCompletedValue() >= value) return true;
    {
        // The scope ends the lock before releaseHeldSignals is called, since a std::mutex can't be
        // taken twice by one thread and that call works on the same fault state.
        auto& f = faults();
        std::lock_guard<std::mutex> guard(f.lock);
        if (f.hold == testing::SignalHold::kForever) return false;
    }
    testing::releaseHeldSignals();
    return true;
}

void QueueFront::ExecuteCommandLists(std::uint32_t count, CommandList* const* lists) {
    traceCall([&] { return "execute " + std::to_string(count); });
    if (lists == nullptr || device().removed()) return;
    std::vector<CommandListFront*> closed;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto* list = dynamic_cast<CommandListFront*>(lists[i]);
        // Null, foreign, open or failed lists are left out without an error, and the rest keep
        // their order: if the second of three is still open, the first and third run.
        if (list != nullptr && list->closed && list->error == kOk) closed.push_back(list);
    }
    if (closed.empty()) return;
    nativeExecute(closed);
}

HResult QueueFront::Signal(Fence* fence, std::uint64_t value) {
    traceCall([&] { return "signal " + std::to_string(value); });
    if (const HResult injected = countCall(&device()); failed(injected)) return injected;
    auto* target = dynamic_cast<FenceFront*>(fence);
    // A fence from another device is refused, even though its type is right.
    if (target == nullptr || &target->device() != &device()) return kInvalidArgument;
    {
        auto& f = faults();
        std::lock_guard<std::mutex> guard(f.lock);
        if (f.hold != testing::SignalHold::kNone) {
            std::uint64_t held = target->heldValue.load();
            // Raises heldValue to the highest value held and never lowers it: 3 becomes 5 for
            // value 5 and stays 3 for value 2. A failed exchange reloads held, so the loop also
            // ends when another thread has stored a higher one.
            while (held < value && !target->heldValue.compare_exchange_weak(held, value)) {}
            // The caller gets kOk now and the signal is sent when this function is run. It holds
            // shared pointers to the queue and the fence, so both outlive the caller's own
            // references until then.
            f.heldSignals.push_back([self = shared_from_this(), kept = target->shared_from_this(), value] {
                kept->heldValue.store(0);
                return self->nativeSignal(*kept, value);
            });
            return kOk;
        }
    }
    // Reached with the fault lock already released, so the device isn't called under it.
    return nativeSignal(*target, value);
}

HResult QueueFront::GetTimestampFrequency(std::uint64_t* frequency) {
    if (const HResult injected = countCall(&device()); failed(injected)) return injected;
    if (frequency == nullptr) return kInvalidArgument;
    return nativeTimestampFrequency(*frequency);
}

// ---- entry points -----------------------------------------------------------------------

std::optional<std::vector<testing::SimulatedAdapter>> simulatedAdapters() {
    auto& f = faults();
    std::lock_guard<std::mutex> guard(f.lock);
    // The list is copied while the lock is held, so the caller can walk it freely. An empty
    // optional differs from a list with no adapters.
    return f.adapters;
}

HResult createSimulatedDevice(const testing::SimulatedAdapter& adapter, std::uint32_t minimumFeatureLevel,
                              std::shared_ptr<Device>* device) {
    // The adapter's preset failure comes before the feature level test, so it is returned whatever
    // level is asked for. device must not be null, and it is written only on success.
    if (failed(adapter.createDevice)) return adapter.createDevice;
    if (minimumFeatureLevel > adapter.maxFeatureLevel) return kErrorUnsupported;
    *device = makeSimulatedDevice(adapter);
    return kOk;
}

// errors is optional: with null the reason is dropped and the result is still kFail.
HResult compileFailure(std::shared_ptr<Blob>* errors, const std::string& reason) {
    if (errors != nullptr) *errors = std::make_shared<Blob>(reason);
    return kFail;
}

}  // namespace detail

HResult CompileShader(const void* source, std::size_t sourceLength, const char* sourceName, const void* defines,
                      const void* include, const char* entryPoint, const char* target, std::uint32_t flags1,
                      std::uint32_t flags2, std::shared_ptr<Blob>* code, std::shared_ptr<Blob>* errors) {
    if (const HResult injected = detail::countCall(); failed(injected)) return injected;
    // Defines, includes and flags2 are refused when given, as compileNative doesn't apply them and
    // ignoring them would compile something else. sourceName may be null, and errors may be too.
    if (source == nullptr || entryPoint == nullptr || target == nullptr || code == nullptr || defines != nullptr ||
        include != nullptr || flags2 != 0) {
        return kInvalidArgument;
    }
    // Only the prefix counts: "cs_5_0" passes, while "ps_5_0" is answered as a failed compilation
    // with a message, not as kInvalidArgument.
    if (std::strncmp(target, "cs_", 3) != 0) {
        return detail::compileFailure(errors, std::string("unsupported target ") + target);
    }
    return detail::compileNative(source, sourceLength, sourceName, entryPoint, target, flags1, flags2, code, errors);
}

}  // namespace velmora::gpu
