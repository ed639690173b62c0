#pragma once
// Test seam of the GPU layer: simulated adapters and injected faults, so that
// every failure path of the GPU glue can be reached without a failing GPU.
// Nothing here reads the environment; only tests call it. Settings are
// process-wide and stay until reset().

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gpu.h"

namespace velmora::gpu::testing {

// An adapter that exists only in the layer. Its device answers the
// feature-level query and nothing else (every other creation fails).
struct SimulatedAdapter {
    AdapterDesc desc;
    HResult createDevice = kOk;
    HResult featureQuery = kOk;
    std::uint32_t maxFeatureLevel = kFeatureLevel12_0;
};

// Replaces the machine's adapters with `adapters` (an empty list means no
// adapter at all); std::nullopt goes back to the real ones.
void setAdapters(std::optional<std::vector<SimulatedAdapter>> adapters);

// Overrides the software-adapter opt-in; std::nullopt goes back to the
// environment.
void admitSoftwareAdapters(std::optional<bool> admitted);

// Every layer call that answers an HResult (GetDeviceRemovedReason excepted)
// counts as one call. The call
// numbered `call` (from 1, counted from this setting) fails with `code`;
// a device-removal code also marks that call's device as removed.
void failCall(std::uint64_t call, HResult code);
// Calls counted since the last failCall or reset.
std::uint64_t callsCounted();

// Fence signals kept back by the queue. kUntilWait: sent when a wait on the
// fence begins, so that a fence is never complete before its wait (the wait
// path always runs). kForever: never sent, and a wait on one ends at once as
// timed out, until releaseHeldSignals().
enum class SignalHold { kNone, kUntilWait, kForever };
void holdFenceSignals(SignalHold hold);
void releaseHeldSignals();

// Marks a device as removed with `reason` (a device-removal code).
void removeDevice(Device* device, HResult reason);

// Called with the mapped bytes whenever a read-back buffer is mapped.
void corruptReadbacks(std::function<void(void* data, std::size_t bytes)> corrupt);

// Windows build: the HLSL compiler is loaded from `library` instead of the
// system's d3dcompiler_47.dll (std::nullopt goes back to it), so that a
// missing compiler, or a library without its entry, can be reached. Other
// builds link their compiler and ignore this.
void useShaderCompiler(std::optional<std::wstring> library);

// Objects of the layer alive now (devices, queues, lists, resources, ...).
std::int64_t liveObjects();

// While on, every command-list call, execution, fence signal, set-event and
// event wait appends one short entry (barriers with their states), in call
// order. Turning it on or off clears the entries. Off, calls build nothing.
void traceCommands(bool on);
std::vector<std::string> commandTrace();

// Back to the machine's adapters, the environment's opt-in and no faults.
void reset();

}  // namespace velmora::gpu::testing
