#pragma once
// Shared by the files of the GPU layer only.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu.h"
#include "gpu_testing.h"

namespace velmora::gpu::detail {

// Counts the layer's live objects for the leak checks of the tests.
class Tracked {
public:
    Tracked();
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked();
};

class DeviceBase;

// Counts one HResult call; answers the injected failure for this call or kOk.
// A device-removal code marks `device` (when given) as removed.
HResult countCall(DeviceBase* device = nullptr);

// What a device of either kind shares: the removal state.
class DeviceBase : public Device {
public:
    HResult GetDeviceRemovedReason() override;
    void markRemoved(HResult reason);
    bool removed() const { return removedReason_.load() != kOk; }
    // A simulated removal: the device finishes what it was given, as a lost
    // device runs nothing more, so that releasing after it is safe.
    void removeForTest(HResult reason) {
        markRemoved(reason);
        finishSubmittedWork();
    }

protected:
    virtual void finishSubmittedWork() {}

private:
    std::atomic<HResult> removedReason_{kOk};
};

bool isRemovalCode(HResult hr);

// Test seam state: process-wide, created on first use, never destroyed.
struct Faults {
    std::mutex lock;
    std::optional<std::vector<testing::SimulatedAdapter>> adapters;
    std::optional<bool> admitted;
    std::uint64_t failAt = 0;
    HResult failCode = kOk;
    std::uint64_t calls = 0;
    testing::SignalHold hold = testing::SignalHold::kNone;
    std::vector<std::function<HResult()>> heldSignals;
    std::function<void(void*, std::size_t)> corrupt;
    std::vector<std::string> trace;
    std::optional<std::wstring> compilerLibrary;  // read by the Windows build only
};
Faults& faults();

// Read before anything else, so that an untraced call builds no entry.
extern std::atomic<bool> tracing;

template <typename Describe>
void traceCall(Describe&& describe) {
    if (!tracing.load(std::memory_order_relaxed)) return;
    std::string entry = describe();
    Faults& f = faults();
    std::lock_guard<std::mutex> guard(f.lock);
    f.trace.push_back(std::move(entry));
}

inline std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// The device of a simulated adapter: it answers the feature-level query only.
std::shared_ptr<Device> makeSimulatedDevice(const testing::SimulatedAdapter& adapter);

// Decoded root signature: what a pipeline layout and a dispatch need.
constexpr std::uint32_t kMaxRegisters = 16;  // per kind; UAV bindings start after the SRVs
constexpr std::uint32_t kUavBindingBase = 16;
constexpr std::uint32_t kMaxRootConstants = 32;

struct RootRange {
    DescriptorRangeType type = DescriptorRangeType::kSrv;
    std::uint32_t count = 0;
    std::uint32_t baseRegister = 0;
    std::uint32_t offset = 0;  // resolved: never "append"
};
struct RootParam {
    RootParameterType type = RootParameterType::kDescriptorTable;
    std::vector<RootRange> ranges;
    std::uint32_t constantRegister = 0;
    std::uint32_t constantCount = 0;
};
struct RootLayout {
    std::vector<RootParam> params;
};

// Checks and encodes a root signature; on failure answers the reason.
bool encodeRootSignature(const RootSignatureDesc& desc, std::string& bytes, std::string& error);
bool decodeRootSignature(const void* data, std::size_t length, RootLayout& layout);

}  // namespace velmora::gpu::detail
