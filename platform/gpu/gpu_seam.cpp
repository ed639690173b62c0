// The GPU layer's test seam and what every backend shares: live-object
// counts, injected call failures, simulated adapters and their devices, held
// fence signals and the command trace.
#include <cstdlib>
#include <cstring>

#include "gpu_internal.h"

namespace velmora::gpu {
namespace detail {

// Keeps the process-wide state through which tests steer the GPU layer and watch it. The testing
// functions write that state under one lock, and countCall reads it on each counted call to decide
// whether to inject a failure. An injected removal is recorded in the device itself, which then
// answers later counted calls with its reason. The live-object count and the tracing switch are
// atomics, so they can be read without the lock. Simulated devices use the same counting and
// removal path.
std::atomic<std::int64_t> liveCount{0};
std::atomic<bool> tracing{false};

Faults& faults() {
    // Left allocated on purpose: objects released during static destruction may still need the
    // lock.
    static auto* state = new Faults;
    return *state;
}

Tracked::Tracked() { ++liveCount; }
Tracked::~Tracked() { --liveCount; }

// These codes mean the device is lost, where other failures concern a single call.
bool isRemovalCode(HResult hr) {
    return hr == kErrorDeviceRemoved || hr == kErrorDeviceHung || hr == kErrorDeviceReset;
}

// The injected code wins over an earlier removal; without one, a removed device answers its
// removal reason. With no device, a removal code is returned but marks nothing.
HResult countCall(DeviceBase* device) {
    HResult injected = kOk;
    {
        Faults& f = faults();
        std::lock_guard<std::mutex> guard(f.lock);
        ++f.calls;
        // Calls are numbered from 1 and 0 means no injection. Only the call whose number matches
        // fails; later ones have moved past it.
        if (f.failAt != 0 && f.calls == f.failAt) injected = f.failCode;
    }
    if (device != nullptr) {
        // Done after the lock is let go, as finishing the submitted work runs a device's own
        // override, which may need the seam's non-recursive lock.
        if (isRemovalCode(injected)) device->removeForTest(injected);
        if (injected == kOk && device->removed()) return device->GetDeviceRemovedReason();
    }
    return injected;
}

HResult DeviceBase::GetDeviceRemovedReason() { return removedReason_.load(); }
void DeviceBase::markRemoved(HResult reason) {
    // The exchange succeeds only while no reason is set, so the first removal reason stays and
    // later ones are ignored.
    HResult expected = kOk;
    removedReason_.compare_exchange_strong(expected, reason);
}

// A simulated adapter's device: it answers the feature-level query only.
namespace {

class SimulatedDevice final : public DeviceBase, Tracked {
public:
    explicit SimulatedDevice(testing::SimulatedAdapter adapter) : adapter_(std::move(adapter)) {}
    HResult CheckFeatureSupport(Feature feature, void* data, std::uint32_t dataSize) override {
        if (const HResult injected = countCall(this); failed(injected)) return injected;
        // The adapter's own query failure comes before the argument checks, so it is answered even
        // for a bad request.
        if (failed(adapter_.featureQuery)) return adapter_.featureQuery;
        if (feature != Feature::kFeatureLevels || data == nullptr || dataSize != sizeof(FeatureDataFeatureLevels)) {
            return kInvalidArgument;
        }
        static_cast<FeatureDataFeatureLevels*>(data)->maxSupportedFeatureLevel = adapter_.maxFeatureLevel;
        return kOk;
    }
    HResult CreateCommandQueue(const CommandQueueDesc*, std::shared_ptr<CommandQueue>*) override { return none(); }
    HResult CreateCommandAllocator(CommandListType, std::shared_ptr<CommandAllocator>*) override { return none(); }
    HResult CreateCommandList(std::uint32_t, CommandListType, CommandAllocator*, PipelineState*,
                              std::shared_ptr<CommandList>*) override {
        return none();
    }
    HResult CreateRootSignature(std::uint32_t, const void*, std::size_t, std::shared_ptr<RootSignature>*) override {
        return none();
    }
    HResult CreateComputePipelineState(const ComputePipelineStateDesc*, std::shared_ptr<PipelineState>*) override {
        return none();
    }
    HResult CreateCommittedResource(const HeapProperties*, std::uint32_t, const ResourceDesc*, ResourceStates,
                                    std::shared_ptr<Resource>*) override {
        return none();
    }
    HResult CreateDescriptorHeap(const DescriptorHeapDesc*, std::shared_ptr<DescriptorHeap>*) override {
        return none();
    }
    std::uint32_t GetDescriptorHandleIncrementSize(DescriptorHeapType) override { return 0; }
    void CreateShaderResourceView(Resource*, const ShaderResourceViewDesc*, CpuDescriptorHandle) override {}
    void CreateUnorderedAccessView(Resource*, Resource*, const UnorderedAccessViewDesc*,
                                   CpuDescriptorHandle) override {}
    HResult CreateQueryHeap(const QueryHeapDesc*, std::shared_ptr<QueryHeap>*) override { return none(); }
    HResult CreateFence(std::uint64_t, std::uint32_t, std::shared_ptr<Fence>*) override { return none(); }

private:
    // Refused creations are counted too, so an injected failure or a removal shows up here before
    // kNotImplemented does.
    HResult none() {
        const HResult injected = countCall(this);
        return failed(injected) ? injected : kNotImplemented;
    }
    testing::SimulatedAdapter adapter_;
};

}  // namespace

std::shared_ptr<Device> makeSimulatedDevice(const testing::SimulatedAdapter& adapter) {
    return std::make_shared<SimulatedDevice>(adapter);
}

}  // namespace detail


bool softwareAdaptersAdmitted() {
    {
        auto& f = detail::faults();
        std::lock_guard<std::mutex> guard(f.lock);
        // A test's choice, yes or no, wins over the environment.
        if (f.admitted) return *f.admitted;
    }
    // Read once, at the first call that has no override; later changes to the variable have no
    // effect. Only the exact text "1" admits.
    static const bool admitted = [] {
        const char* value = std::getenv("VELMORA_GPU_ALLOW_SOFTWARE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return admitted;
}

using detail::DeviceBase;

// ---- test seam ------------------------------------------------------------------------------

namespace testing {

void setAdapters(std::optional<std::vector<SimulatedAdapter>> adapters) {
    auto& f = detail::faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.adapters = std::move(adapters);
}

void admitSoftwareAdapters(std::optional<bool> admitted) {
    auto& f = detail::faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.admitted = admitted;
}

// Restarts the count, so `call` is relative to this point: 3 fails the third counted call from
// now, and 0 turns injection off.
void failCall(std::uint64_t call, HResult code) {
    auto& f = detail::faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.failAt = call;
    f.failCode = code;
    f.calls = 0;
}

std::uint64_t callsCounted() {
    auto& f = detail::faults();
    std::lock_guard<std::mutex> guard(f.lock);
    return f.calls;
}

// Changes the setting only: signals already held stay held until releaseHeldSignals.
void holdFenceSignals(SignalHold hold) {
    auto& f = detail::faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.hold = hold;
}

// Takes the list out under the lock and runs it after, in the order held, so a signal may use the
// seam itself; one held meanwhile lands in the emptied list and waits for the next release.
void releaseHeldSignals() {
    std::vector<std::function<HResult()>> held;
    {
        auto& f = detail::faults();
        std::lock_guard<std::mutex> guard(f.lock);
        held.swap(f.heldSignals);
    }
    for (auto& signal : held) signal();
}

void removeDevice(Device* device, HResult reason) {
    // A null device, or one not derived from DeviceBase, is left alone.
    if (auto* base = dynamic_cast<DeviceBase*>(device)) base->removeForTest(reason);
}

void corruptReadbacks(std::function<void(void* data, std::size_t bytes)> corrupt) {
    auto& f = detail::faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.corrupt = std::move(corrupt);
}

void useShaderCompiler(std::optional<std::wstring> library) {
    auto& f = detail::faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.compilerLibrary = std::move(library);
}

// Covers only objects that derive from Tracked. reset does not touch the count, so a leak stays
// visible after it.
std::int64_t liveObjects() { return detail::liveCount.load(); }

void reset() {
    // Must come before the lock below, which it takes itself; the other way round would deadlock.
    // Held signals are run rather than dropped, so their fences can still advance.
    releaseHeldSignals();
    auto& f = detail::faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.adapters.reset();
    f.admitted.reset();
    f.failAt = 0;
    f.failCode = kOk;
    f.calls = 0;
    f.hold = SignalHold::kNone;
    f.corrupt = nullptr;
    f.trace.clear();
    f.compilerLibrary.reset();
    detail::tracing.store(false);
}

// Clears the entries when switching off as well as on, so a test reads commandTrace before it
// stops tracing.
void traceCommands(bool on) {
    auto& f = detail::faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.trace.clear();
    detail::tracing.store(on);
}

std::vector<std::string> commandTrace() {
    auto& f = detail::faults();
    std::lock_guard<std::mutex> guard(f.lock);
    // Returns a copy made under the lock, so the caller can read it while other threads add
    // entries. The trace itself is kept.
    return f.trace;
}

}  // namespace testing
}  // namespace velmora::gpu
