// The GPU layer of the Windows build, before its Direct3D 12 backend: the
// machine's adapters are not listed yet, so every GPU path of the add-on
// takes its CPU fallback; the test seam's simulated adapters and faults work
// as on every build, so the glue's probe and failure paths are exercised.
#include <chrono>
#include <thread>

#include "gpu_internal.h"

namespace velmora::gpu {

using detail::countCall;
using detail::Tracked;

namespace {

class SimulatedAdapterImpl final : public Adapter, Tracked {
public:
    explicit SimulatedAdapterImpl(testing::SimulatedAdapter simulated) : simulated_(std::move(simulated)) {}
    HResult GetDesc1(AdapterDesc* desc) override {
        if (const HResult injected = countCall(); failed(injected)) return injected;
        if (desc == nullptr) return kInvalidArgument;
        *desc = simulated_.desc;
        return kOk;
    }
    const testing::SimulatedAdapter& simulated() const { return simulated_; }

private:
    testing::SimulatedAdapter simulated_;
};

class FactoryImpl final : public Factory, Tracked {
public:
    std::vector<std::shared_ptr<SimulatedAdapterImpl>> adapters;
    HResult EnumAdapterByGpuPreference(std::uint32_t index, GpuPreference, std::shared_ptr<Adapter>* adapter) override {
        if (const HResult injected = countCall(); failed(injected)) return injected;
        if (adapter == nullptr) return kInvalidArgument;
        if (index >= adapters.size()) return kErrorNotFound;
        *adapter = adapters[index];
        return kOk;
    }
};

// No fence of this build can set an event: a wait ends when its time runs out.
class EventImpl final : public Event, Tracked {
public:
    bool manualReset = false;
    std::atomic<bool> signalled{false};
};

}  // namespace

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
        for (const auto& adapter : *simulated) out->adapters.push_back(std::make_shared<SimulatedAdapterImpl>(adapter));
    }
    *factory = std::move(out);
    return kOk;
}

HResult CreateDevice(Adapter* adapter, std::uint32_t minimumFeatureLevel, std::shared_ptr<Device>* device) {
    if (const HResult injected = countCall(); failed(injected)) return injected;
    auto* source = dynamic_cast<SimulatedAdapterImpl*>(adapter);
    if (source == nullptr || device == nullptr) return kInvalidArgument;
    const auto& simulated = source->simulated();
    if (failed(simulated.createDevice)) return simulated.createDevice;
    if (minimumFeatureLevel > simulated.maxFeatureLevel) return kErrorUnsupported;
    *device = detail::makeSimulatedDevice(simulated);
    return kOk;
}

HResult CompileShader(const void* source, std::size_t, const char*, const void* defines, const void* include,
                      const char* entryPoint, const char* target, std::uint32_t, std::uint32_t flags2,
                      std::shared_ptr<Blob>* code, std::shared_ptr<Blob>* errors) {
    if (const HResult injected = countCall(); failed(injected)) return injected;
    if (source == nullptr || entryPoint == nullptr || target == nullptr || code == nullptr || defines != nullptr ||
        include != nullptr || flags2 != 0) {
        return kInvalidArgument;
    }
    if (errors != nullptr) *errors = std::make_shared<Blob>("this build has no shader compiler yet");
    return kFail;
}

std::shared_ptr<Event> CreateEventObject(bool manualReset, bool initialState) {
    if (failed(countCall())) return nullptr;
    auto event = std::make_shared<EventImpl>();
    event->manualReset = manualReset;
    event->signalled = initialState;
    return event;
}

std::uint32_t WaitForSingleObject(Event* event, std::uint32_t milliseconds) {
    detail::traceCall([&] { return "wait " + std::to_string(milliseconds); });
    auto* target = dynamic_cast<EventImpl*>(event);
    if (target == nullptr) return kWaitFailed;
    if (target->manualReset ? target->signalled.load() : target->signalled.exchange(false)) return kWaitObject0;
    if (milliseconds != 0xFFFFFFFFu) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return kWaitTimeout;
}

}  // namespace velmora::gpu
