/*
 * Renders a preview as one compute dispatch over stars sorted into screen tiles. The CPU side
 * packs the source into one word per pixel and lists, for each tile, the boxes that touch it.
 * VL_runTiledPass then fetches a pipeline context, locks it and lets runOnContext upload four
 * inputs, record, submit, wait and unpack the result. The inputs keep one order throughout: source
 * pixels, stars, tile offsets, tile indices. Shader registers, descriptor slots and the arrays
 * here share that order, so a change must reach them together.
 */
#include "gpu/gpu_tiled_pass.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <opencv2/core/utility.hpp>

#include "gpu/gpu_adapters.h"
#include "gpu/gpu_buffers.h"
#include "gpu/gpu_deferred_release.h"
#include "images/parallel_for.h"
#include "runtime/counting.h"
#include "text/failure.h"

namespace gpu = velmora::gpu;

// Turns boxes into per-tile lists stored as one flat index array plus offsets. Tile t, counted row
// by row, owns the indices from offsets[t] up to but not including offsets[t + 1]. Boxes are taken
// in input order, so the indices within a tile ascend.
VL_TileLists VL_buildTileLists(const std::vector<VL_TileBox>& boxes, std::int32_t width, std::int32_t height) {
    VL_TileLists out;
    // Rounds up so that a partial tile at the right or bottom edge counts: with a tile size of 32,
    // a width of 100 would give 4 columns.
    out.tilesX = (width + VL_kTileSize - 1) / VL_kTileSize;
    out.tilesY = (height + VL_kTileSize - 1) / VL_kTileSize;
    const auto tileCount = static_cast<std::size_t>(out.tilesX) * static_cast<std::size_t>(out.tilesY);
    std::vector<std::vector<std::uint32_t>> lists(tileCount);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const VL_TileBox& b = boxes[i];
        const std::int32_t tx0 = std::max(0, b.x0 / VL_kTileSize);
        // x1 and y1 are exclusive, hence the minus one: with a tile size of 32, x0 = 30 and x1 =
        // 64 would cover columns 0 and 1 but not 2. The inner max keeps an empty box in the tile
        // of its start. A box that starts past the last column gets tx0 greater than tx1, so the
        // loop skips it.
        const std::int32_t tx1 = std::min(out.tilesX - 1, std::max(b.x0, b.x1 - 1) / VL_kTileSize);
        const std::int32_t ty0 = std::max(0, b.y0 / VL_kTileSize);
        const std::int32_t ty1 = std::min(out.tilesY - 1, std::max(b.y0, b.y1 - 1) / VL_kTileSize);
        for (std::int32_t ty = ty0; ty <= ty1; ++ty) {
            for (std::int32_t tx = tx0; tx <= tx1; ++tx) {
                lists[static_cast<std::size_t>(ty) * static_cast<std::size_t>(out.tilesX) +
                      static_cast<std::size_t>(tx)]
                    .push_back(static_cast<std::uint32_t>(i));
            }
        }
    }
    // Three tiles holding {0}, {} and {0, 1} give offsets 0, 1, 1, 3 and indices 0, 0, 1. An empty
    // tile shows up as two equal offsets in a row.
    out.offsets.reserve(tileCount + 1);
    for (const auto& list : lists) {
        out.offsets.push_back(static_cast<std::uint32_t>(out.indices.size()));
        out.indices.insert(out.indices.end(), list.begin(), list.end());
    }
    // The closing offset gives the last tile an end, so a reader can use offsets[t + 1] without a
    // special case.
    out.offsets.push_back(static_cast<std::uint32_t>(out.indices.size()));
    // Counted before the padding below, so a pass whose boxes touch no tile reports 0.
    out.references = out.indices.size();
    // Keeps the buffer made from this array from being empty. The offsets are already written, so
    // no tile's range includes the padding entry.
    if (out.indices.empty()) out.indices.push_back(0);
    return out;
}

// Expects three 8-bit channels per pixel and does not check for them. The first channel lands in
// the low byte: 10, 20, 30 becomes 0xFF1E140A. The words have no gaps between rows, so pixel (x,
// y) is word y * width + x even when the source rows are padded.
std::vector<std::uint32_t> VL_packRgb8(const cv::Mat& source) {
    const int width = source.cols;
    std::vector<std::uint32_t> words(static_cast<std::size_t>(source.rows) * static_cast<std::size_t>(width));
    // Rows write to separate parts of words, so the ranges can run in parallel without a lock.
    VL_parallelFor(cv::Range(0, source.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const auto* in = source.ptr<std::uint8_t>(y);
            std::uint32_t* out = words.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
            for (int x = 0; x < width; ++x, in += 3) {
                out[x] = std::uint32_t{in[0]} | (std::uint32_t{in[1]} << 8) | (std::uint32_t{in[2]} << 16) |
                         0xFF000000u;
            }
        }
    });
    return words;
}

// Reverses VL_packRgb8 for the three colour bytes and drops the top one. The caller allocates
// result, and words must hold rows * cols entries without gaps.
void VL_unpackRgb8(const std::uint32_t* words, cv::Mat& result) {
    const int width = result.cols;
    VL_parallelFor(cv::Range(0, result.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            auto* out = result.ptr<std::uint8_t>(y);
            const std::uint32_t* in = words + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
            for (int x = 0; x < width; ++x, out += 3) {
                out[0] = static_cast<std::uint8_t>(in[x] & 0xFFu);
                out[1] = static_cast<std::uint8_t>((in[x] >> 8) & 0xFFu);
                out[2] = static_cast<std::uint8_t>((in[x] >> 16) & 0xFFu);
            }
        }
    });
}

// Builds the two inputs derived on the CPU. prepareStart comes from the caller, so prepareMs also
// includes what the caller did since then, and starCount is reported as given rather than taken
// from the number of boxes.
VL_TiledPassSource VL_prepareTiledPass(const cv::Mat& source, const std::vector<VL_TileBox>& boxes,
                                       std::uint64_t starCount, std::chrono::steady_clock::time_point prepareStart,
                                       VL_GpuPreviewRenderStats& stats) {
    VL_TiledPassSource prepared{VL_buildTileLists(boxes, source.cols, source.rows), VL_packRgb8(source)};
    stats.prepareMs = velmora::runtime::elapsedMs(prepareStart);
    stats.preparedStars = starCount;
    stats.tileReferences = prepared.tiles.references;
    return prepared;
}

// Declares the bindings of a tiled shader. Registers t0 to t3 and u0 correspond to heap slots 0 to
// 4 as createViews fills them. starType must be declared in the shader before this text, and its
// size must equal the starStride of the pass. unpackRgb reads the bytes in the order VL_packRgb8
// wrote them and scales 0..255 to 0..1.
std::string VL_tiledPassShaderBindings(std::string_view starType) {
    std::string text = "StructuredBuffer<uint> sourcePixels : register(t0);\nStructuredBuffer<";
    text += starType;
    text += R"hlsl(> stars : register(t1);
StructuredBuffer<uint> tileOffsets : register(t2);
StructuredBuffer<uint> tileIndices : register(t3);
RWStructuredBuffer<uint> outputPixels : register(u0);

float3 unpackRgb(uint word) {
    return float3(float(word & 0xFFu), float((word >> 8) & 0xFFu), float((word >> 16) & 0xFFu)) / 255.0;
}
)hlsl";
    return text;
}

// The texts are matched to the fields by position, so adding or moving a field needs the same
// change in both tables.
const VL_TiledPassNames& VL_starGlowPassNames() {
    static const VL_TiledPassNames names{"Create Star Glow upload buffer",
                                         "Create Star Glow GPU input buffer",
                                         "Map Star Glow upload buffer",
                                         "Create Star Glow output buffer",
                                         "Create Star Glow readback buffer",
                                         "Create Star Glow descriptor heap",
                                         "Create Star Glow timestamp heap",
                                         "Create Star Glow timestamp readback",
                                         "Create Star Glow command allocator",
                                         "Create Star Glow command list",
                                         "Close Star Glow command list",
                                         "Create Star Glow fence",
                                         "Signal Star Glow fence",
                                         "Wait for Star Glow GPU render",
                                         "Get Star Glow GPU timestamp frequency",
                                         "Map Star Glow timestamp readback",
                                         "Map Star Glow output readback",
                                         "CreateEvent failed for the Star Glow GPU renderer.",
                                         "The Star Glow GPU render timed out.",
                                         "The cached D3D12 Star Glow pipeline is incomplete."};
    return names;
}

// The null names switch features off. Without timestampHeap the pass takes no timestamps and so
// does not use the other timestamp names; without incompletePipeline the check of the cached
// context is skipped.
const VL_TiledPassNames& VL_starReductionPassNames() {
    static const VL_TiledPassNames names{"Create Star Reduction upload",
                                         "Create Star Reduction input",
                                         "Map Star Reduction upload",
                                         "Create Star Reduction output",
                                         "Create Star Reduction readback",
                                         "Create Star Reduction descriptor heap",
                                         nullptr,
                                         nullptr,
                                         "Create Star Reduction allocator",
                                         "Create Star Reduction list",
                                         "Close Star Reduction list",
                                         "Create Star Reduction fence",
                                         "Signal Star Reduction fence",
                                         "Wait for GPU Star Reduction",
                                         nullptr,
                                         nullptr,
                                         "Map Star Reduction result",
                                         "CreateEvent failed for GPU Star Reduction.",
                                         "GPU Star Reduction timed out.",
                                         nullptr};
    return names;
}

namespace {

// The render mutex is held during this wait, so another render on the same context may be blocked
// for about 30 seconds.
constexpr std::uint32_t kWaitMilliseconds = 30000;

// Everything one render creates; handed to the deferred-release list whole
// when the GPU may still be using it.
struct PassObjects : VL_GpuSubmissionObjects {
    // Keeps the device, queue, root signature and pipeline alive even if the cache drops this
    // context while the GPU is still working.
    std::shared_ptr<VL_GpuPreviewPipelineContext> context;
    // Indexed in the shared input order. The upload buffers must live until the fence has passed,
    // as the GPU copies from them when the list runs.
    std::shared_ptr<gpu::Resource> uploads[4], inputs[4];
    std::shared_ptr<gpu::Resource> output, readback, timestampReadback;
};

std::uint32_t groupsFor(std::int32_t pixels) {
    // One group covers 16 pixels along an axis, rounded up: 1920 gives 120 and 1921 gives 121. The
    // sum is done in 64 bits because adding 15 could overflow near the 32-bit limit.
    return static_cast<std::uint32_t>((static_cast<std::int64_t>(pixels) + 15) / 16);
}

}  // namespace

// Creates the pair of buffers for one input and fills the upload side. Nothing reaches the GPU
// buffer yet: record adds the copy, which is why that buffer starts as a copy destination.
void VL_uploadTiledInput(const VL_TiledPassNames& names, gpu::Device& device, const void* data,
                         std::uint64_t byteSize, std::shared_ptr<gpu::Resource>& upload,
                         std::shared_ptr<gpu::Resource>& gpuBuffer) {
    // A failure part way then cannot leave a buffer from an earlier call in the caller's pointers.
    upload.reset();
    gpuBuffer.reset();
    // D3D12 refuses buffers of zero size, so an empty input still gets one word. record repeats
    // this minimum for its copy size.
    const std::uint64_t bytes = std::max<std::uint64_t>(byteSize, 4);
    const auto desc = VL_gpuBufferDesc(bytes, gpu::kResourceFlagNone);
    const auto uploadHeap = VL_gpuHeap(gpu::HeapType::kUpload);
    const auto defaultHeap = VL_gpuHeap(gpu::HeapType::kDefault);
    VL_throwIfFailed(names.uploadBuffer, device.CreateCommittedResource(&uploadHeap, gpu::kHeapFlagNone, &desc,
                                                                        gpu::kStateGenericRead, &upload));
    VL_throwIfFailed(names.inputBuffer, device.CreateCommittedResource(&defaultHeap, gpu::kHeapFlagNone, &desc,
                                                                       gpu::kStateCopyDest, &gpuBuffer));
    void* mapped = nullptr;
    const gpu::Range nothingRead{0, 0};
    VL_throwIfFailed(names.mapUpload, upload->Map(0, &nothingRead, &mapped));
    if (data != nullptr) {
        std::memcpy(mapped, data, static_cast<std::size_t>(bytes));
    } else {
        std::memset(mapped, 0, static_cast<std::size_t>(bytes));
    }
    upload->Unmap(0, nullptr);
}

// Fixes the step names that a failure will report; the upload itself is the shared one.
void VL_uploadStarGlowInput(gpu::Device& device, const void* data, std::uint64_t byteSize,
                            std::shared_ptr<gpu::Resource>& upload, std::shared_ptr<gpu::Resource>& gpuBuffer) {
    VL_uploadTiledInput(VL_starGlowPassNames(), device, data, byteSize, upload, gpuBuffer);
}

void VL_uploadStarReductionInput(gpu::Device& device, const void* data, std::uint64_t byteSize,
                                 std::shared_ptr<gpu::Resource>& upload, std::shared_ptr<gpu::Resource>& gpuBuffer) {
    VL_uploadTiledInput(VL_starReductionPassNames(), device, data, byteSize, upload, gpuBuffer);
}

namespace {

// Fills the list, which is open from its creation, and closes it. The inputs are copied and made
// readable before the dispatch, and the output is copied to its readback buffer after it.
void record(const VL_TiledPassNames& names, const VL_TiledPassInput& input, PassObjects& o, std::uint64_t outputBytes,
            const std::uint64_t (&inputBytes)[4]) {
    gpu::CommandList& list = *o.list;
    for (int i = 0; i < 4; ++i) {
        // Must match the size VL_uploadTiledInput allocated, including its minimum of 4 bytes.
        list.CopyBufferRegion(o.inputs[i].get(), 0, o.uploads[i].get(), 0, std::max<std::uint64_t>(inputBytes[i], 4));
        const gpu::ResourceBarrier toRead =
            VL_gpuTransition(o.inputs[i].get(), gpu::kStateCopyDest, gpu::kStateNonPixelShaderResource);
        list.ResourceBarrier(1, &toRead);
    }
    gpu::DescriptorHeap* heaps[] = {o.descriptors.get()};
    // Set before the tables below, which are addresses inside this heap.
    list.SetDescriptorHeaps(1, heaps);
    list.SetComputeRootSignature(o.context->rootSignature.get());
    list.SetPipelineState(o.context->pipelineState.get());
    const gpu::GpuDescriptorHandle start = o.descriptors->GetGPUDescriptorHandleForHeapStart();
    const std::uint32_t increment = o.context->device->GetDescriptorHandleIncrementSize(gpu::DescriptorHeapType::kCbvSrvUav);
    list.SetComputeRootDescriptorTable(0, start);
    // Table 0 starts at slot 0 with the four inputs, table 1 at slot 4 with the output. The
    // distance between slots depends on the device and is therefore queried: an increment of 32
    // bytes would put the output 128 bytes in.
    list.SetComputeRootDescriptorTable(1, gpu::GpuDescriptorHandle{start.ptr + 4ull * increment});
    // The number of values must fit the rootConstants of the spec the pipeline was built from.
    list.SetComputeRoot32BitConstants(2, static_cast<std::uint32_t>(input.constants.size()), input.constants.data(), 0);
    const bool timed = names.timestampHeap != nullptr;
    // The two queries enclose the dispatch alone, leaving the copies out of gpuDispatchMs.
    if (timed) list.EndQuery(o.timestamps.get(), gpu::QueryType::kTimestamp, 0);
    list.Dispatch(groupsFor(input.outputWidth), groupsFor(input.outputHeight), 1);
    if (timed) list.EndQuery(o.timestamps.get(), gpu::QueryType::kTimestamp, 1);
    VL_gpuCopyOutWritten(list, o.output.get(), o.readback.get(), outputBytes);
    if (timed) {
        list.ResolveQueryData(o.timestamps.get(), gpu::QueryType::kTimestamp, 0, 2, o.timestampReadback.get(), 0);
    }
    VL_throwIfFailed(names.close, list.Close());
}

// Writes the five descriptors in the slot order that record binds. The buffers and the heap must
// exist by now.
void createViews(const VL_TiledPassInput& input, PassObjects& o, std::uint64_t outputPixels) {
    gpu::Device& device = *o.context->device;
    const std::uint32_t increment = device.GetDescriptorHandleIncrementSize(gpu::DescriptorHeapType::kCbvSrvUav);
    const gpu::CpuDescriptorHandle start = o.descriptors->GetCPUDescriptorHandleForHeapStart();
    const std::uint64_t counts[4] = {input.packedSource->size(), input.starCount, input.tiles->offsets.size(),
                                     input.tiles->indices.size()};
    // Bytes per element: single words except for the stars, whose stride must agree with the
    // structure in the shader.
    const std::uint32_t strides[4] = {4, input.starStride, 4, 4};
    for (std::size_t i = 0; i < 4; ++i) {
        gpu::ShaderResourceViewDesc view;
        view.buffer.numElements = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, counts[i]));
        view.buffer.structureByteStride = strides[i];
        device.CreateShaderResourceView(o.inputs[i].get(), &view,
                                        gpu::CpuDescriptorHandle{start.ptr + i * std::size_t{increment}});
    }
    gpu::UnorderedAccessViewDesc uav;
    // One word per output pixel, the layout that VL_unpackRgb8 reads after the copy back.
    uav.buffer.numElements = static_cast<std::uint32_t>(outputPixels);
    uav.buffer.structureByteStride = 4;
    device.CreateUnorderedAccessView(o.output.get(), nullptr, &uav,
                                     gpu::CpuDescriptorHandle{start.ptr + 4 * std::size_t{increment}});
}

// Does one render on the context's device and queue. The caller holds the render mutex, and
// submitted tells it after an exception whether the GPU may still be using the objects in o.
cv::Mat runOnContext(const VL_TiledPassNames& names, const VL_TiledPassInput& input, PassObjects& o,
                     VL_GpuPreviewRenderStats& stats, bool& submitted) {
    gpu::Device& device = *o.context->device;
    // Widened before multiplying, because the pixel count and the byte size derived from it can
    // exceed 32 bits.
    const std::uint64_t outputPixels =
        static_cast<std::uint64_t>(input.outputWidth) * static_cast<std::uint64_t>(input.outputHeight);
    const std::uint64_t outputBytes = outputPixels * 4;
    const void* data[4] = {input.packedSource->data(), input.stars, input.tiles->offsets.data(),
                           input.tiles->indices.data()};
    const std::uint64_t inputBytes[4] = {input.packedSource->size() * 4, input.starCount * input.starStride,
                                         input.tiles->offsets.size() * 4, input.tiles->indices.size() * 4};
    for (int i = 0; i < 4; ++i) VL_uploadTiledInput(names, device, data[i], inputBytes[i], o.uploads[i], o.inputs[i]);

    const auto defaultHeap = VL_gpuHeap(gpu::HeapType::kDefault);
    const auto readbackHeap = VL_gpuHeap(gpu::HeapType::kReadback);
    const auto outputDesc = VL_gpuBufferDesc(outputBytes, gpu::kResourceFlagAllowUnorderedAccess);
    const auto readbackDesc = VL_gpuBufferDesc(outputBytes, gpu::kResourceFlagNone);
    // Created ready for unordered access, so the dispatch needs no barrier for it first.
    VL_throwIfFailed(names.outputBuffer, device.CreateCommittedResource(&defaultHeap, gpu::kHeapFlagNone, &outputDesc,
                                                                        gpu::kStateUnorderedAccess, &o.output));
    VL_throwIfFailed(names.readbackBuffer, device.CreateCommittedResource(&readbackHeap, gpu::kHeapFlagNone,
                                                                          &readbackDesc, gpu::kStateCopyDest,
                                                                          &o.readback));
    gpu::DescriptorHeapDesc heapDesc;
    heapDesc.type = gpu::DescriptorHeapType::kCbvSrvUav;
    // Four inputs and one output; createViews writes exactly these slots.
    heapDesc.numDescriptors = 5;
    heapDesc.flags = gpu::kDescriptorHeapFlagShaderVisible;
    heapDesc.nodeMask = 0;
    VL_throwIfFailed(names.descriptorHeap, device.CreateDescriptorHeap(&heapDesc, &o.descriptors));
    createViews(input, o, outputPixels);
    const bool timed = names.timestampHeap != nullptr;
    if (timed) {
        gpu::QueryHeapDesc queryDesc{gpu::QueryHeapType::kTimestamp, 2, 0};
        VL_throwIfFailed(names.timestampHeap, device.CreateQueryHeap(&queryDesc, &o.timestamps));
        const auto stampDesc = VL_gpuBufferDesc(16, gpu::kResourceFlagNone);
        VL_throwIfFailed(names.timestampReadback,
                         device.CreateCommittedResource(&readbackHeap, gpu::kHeapFlagNone, &stampDesc,
                                                        gpu::kStateCopyDest, &o.timestampReadback));
    }
    VL_throwIfFailed(names.allocator, device.CreateCommandAllocator(gpu::CommandListType::kCompute, &o.allocator));
    VL_throwIfFailed(names.commandList,
                     device.CreateCommandList(0, gpu::CommandListType::kCompute, o.allocator.get(),
                                              o.context->pipelineState.get(), &o.list));

    // uploadMs covers the recording of the list. The CPU filled the upload buffers before this
    // point, and the GPU's copies count towards executeReadbackMs.
    const auto recordStart = std::chrono::steady_clock::now();
    record(names, input, o, outputBytes, inputBytes);
    stats.uploadMs = velmora::runtime::elapsedMs(recordStart);

    VL_throwIfFailed(names.fence, device.CreateFence(0, 0, &o.fence));
    o.event = gpu::CreateEventObject(false, false);
    if (!o.event) VL_fail(names.eventFailure);
    const auto executeStart = std::chrono::steady_clock::now();
    gpu::CommandList* lists[] = {o.list.get()};
    o.context->commandQueue->ExecuteCommandLists(1, lists);
    // Set before Signal can throw, because the queue has the list from here on.
    submitted = true;
    VL_throwIfFailed(names.signal, o.context->commandQueue->Signal(o.fence.get(), 1));
    // The fence reads 1 once the list has finished, and then no wait is needed. Otherwise the
    // event fires at 1, and a wait that ends in another way is thrown as a timeout.
    if (o.fence->GetCompletedValue() < 1) {
        VL_throwIfFailed(names.wait, o.fence->SetEventOnCompletion(1, o.event.get()));
        if (gpu::WaitForSingleObject(o.event.get(), kWaitMilliseconds) != gpu::kWaitObject0) {
            VL_fail(names.timeout);
        }
    }
    stats.executeReadbackMs = velmora::runtime::elapsedMs(executeStart);

    void* mapped = nullptr;
    if (timed) {
        std::uint64_t frequency = 0;
        VL_throwIfFailed(names.timestampFrequency, o.context->commandQueue->GetTimestampFrequency(&frequency));
        const gpu::Range stampRange{0, 16};
        VL_throwIfFailed(names.mapTimestamps, o.timestampReadback->Map(0, &stampRange, &mapped));
        std::uint64_t ticks[2];
        std::memcpy(ticks, mapped, sizeof ticks);
        o.timestampReadback->Unmap(0, nullptr);
        // A smaller second tick would wrap in the unsigned subtraction, and a zero frequency would
        // divide by zero; gpuDispatchMs is then left as it was. At 25000000 ticks per second,
        // 100000 ticks are 4 ms.
        if (frequency != 0 && ticks[0] <= ticks[1]) {
            stats.gpuDispatchMs = static_cast<double>(ticks[1] - ticks[0]) * 1000.0 / static_cast<double>(frequency);
        }
    }

    cv::Mat result(input.outputHeight, input.outputWidth, CV_8UC3);
    const gpu::Range outputRange{0, static_cast<std::size_t>(outputBytes)};
    // Mapped after the wait, as the copy into this buffer is part of the submitted list.
    VL_throwIfFailed(names.mapOutput, o.readback->Map(0, &outputRange, &mapped));
    // Copies the pixels out, so result does not depend on the mapping that ends on the next line.
    VL_unpackRgb8(static_cast<const std::uint32_t*>(mapped), result);
    o.readback->Unmap(0, nullptr);
    return result;
}

}  // namespace

// Takes one render from the choice of adapter to the finished image. stats is filled along the
// way, so after a failure it may hold just part of the values.
cv::Mat VL_runTiledPass(const VL_GpuPipelineSpec& spec, const VL_TiledPassNames& names,
                        const VL_TiledPassInput& input, std::int32_t adapterIndex, VL_GpuPreviewRenderStats& stats) {
    // Real hardware refuses larger dispatches; refusing here lets the preview fall back.
    if (static_cast<std::uint64_t>(groupsFor(input.outputWidth)) > VL_kMaxDispatchGroups ||
        static_cast<std::uint64_t>(groupsFor(input.outputHeight)) > VL_kMaxDispatchGroups) {
        VL_fail("The GPU preview needs more thread groups than one dispatch allows.");
    }
    VL_sweepDeferredReleases();
    const auto adapters = VL_enumerateD3D12Adapters();
    if (adapters.empty()) VL_fail(VL_kNoCompatibleAdapter);
    std::int32_t position = adapterIndex;
    // An index outside the list falls back to the first adapter, unlike the self-test, which
    // refuses it.
    if (position < 0 || static_cast<std::size_t>(position) >= adapters.size()) position = 0;
    const VL_GpuAdapterInfo& adapter = adapters[static_cast<std::size_t>(position)];
    stats.backend = "D3D12";
    stats.adapterName = adapter.name;
    // Reports the adapter's own index, while position is what selects the cached context.
    stats.adapterIndex = static_cast<std::int32_t>(adapter.index);

    auto objects = std::make_shared<PassObjects>();
    auto [context, hit] = VL_acquirePipelineContext(spec, adapter, position);
    // Stored before anything is submitted, so a deferred release keeps the context together with
    // the buffers.
    objects->context = context;
    if (names.incompletePipeline != nullptr &&
        (!context->device || !context->commandQueue || !context->rootSignature || !context->pipelineState)) {
        VL_fail(names.incompletePipeline);
    }
    // Renders on one context run one after another; the lock covers the wait and the readback too.
    // context is declared before the lock, so the mutex outlives it even if the cache lets go of
    // the context meanwhile.
    std::lock_guard<std::mutex> renderLock(context->renderMutex);
    stats.pipelineCacheHit = hit;
    // A cached pipeline cost this render no compile time, so 0 is reported instead of the time of
    // its original build.
    stats.compileMs = hit ? 0.0 : context->compileMs;
    bool submitted = false;
    try {
        return runOnContext(names, input, *objects, stats, submitted);
    } catch (...) {
        // The GPU may still run the submitted list: keep what it uses until its fence has passed.
        if (submitted) VL_deferReleaseUntilFence(context->device, objects->fence, 1, objects);
        // When nothing was submitted, the objects are simply released as the exception leaves.
        throw;
    }
}
