#pragma once
// The three handler families (synchronous, task, thread) that every JavaScript
// function is built from, the process-wide progress values, and the feature
// descriptors the registration catalogue instantiates them with. A descriptor
// whose operation is null names a feature this build does not have: its
// handler fails the way the feature fails, with "<feature> is not available in
// this build."

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/bridge.h"

using VL_ProgressCallback = std::function<void(double)>;
using VL_TextOperation = std::string (*)(const std::string& request);
using VL_NoArgTextOperation = std::string (*)();
using VL_BytesOperation = std::vector<std::uint8_t> (*)(const std::string& request, const VL_ProgressCallback&);
using VL_BufferOperation = std::vector<std::uint8_t> (*)(const std::string& settings, const std::uint8_t* bytes,
                                                         std::size_t length);
using VL_SelfTestOperation = bool (*)(std::string& report);

// Progress values in thousandths; reset by their handler, otherwise only raised.
extern std::atomic<std::uint32_t> VL_starReductionPreviewProgress;
extern std::atomic<std::uint32_t> VL_starReductionApplyProgress;
extern std::atomic<std::uint32_t> VL_dynamicContrastApplyProgress;
extern std::atomic<std::uint32_t> VL_ortonApplyProgress;

void VL_raiseProgress(std::atomic<std::uint32_t>& value, double fraction);
double VL_readProgress(const std::atomic<std::uint32_t>& value);

[[noreturn]] void VL_throwUnbuilt(const char* feature);

// The JavaScript name a descriptor is registered under, for the answers that
// name the function a script called.
const char* VL_functionNameOf(const void* descriptor);

// Task family: the body runs on a host worker; `preview` features resolve a
// superseded request with true.
struct VL_TaskFeature {
    const char* name;     // failure prefix without " failed: "
    const char* feature;  // names the feature while it is not built
    bool preview;
    VL_TextOperation operation;
};

// Thread family, preview form.
struct VL_PreviewThreadFeature {
    const char* name;
    const char* feature;
    std::atomic<std::uint32_t>* progress;  // reset by the handler when set
    VL_TextOperation operation;
};

// Thread family, apply form. A feature whose document is applied band by band
// reports progress over the whole apply: `startsAnApply` says which request
// begins one (its progress is reset then, and only then, so that it never
// falls back between bands); without it every call starts afresh.
struct VL_ApplyThreadFeature {
    const char* name;
    const char* feature;
    std::atomic<std::uint32_t>* progress;
    VL_BytesOperation operation;
    bool (*startsAnApply)(const std::string& request) = nullptr;
};

struct VL_SelfTestFeature {
    const char* feature;
    VL_SelfTestOperation operation;
};

struct VL_BufferApplyFeature {
    const char* feature;
    const char* missingArguments;
    const char* notArrayBuffer;
    VL_BufferOperation operation;
};

struct VL_SyncTextFeature {
    const char* feature;
    VL_TextOperation operation;
};

struct VL_NoArgTextFeature {
    const char* feature;
    VL_NoArgTextOperation operation;
};

// Shared bodies, one per family, told apart by the descriptor's type; the
// families that read no arguments ignore `info`.
addon_value VL_handleFeature(addon_env env, addon_callback_info info, const VL_TaskFeature& feature);
addon_value VL_handleFeature(addon_env env, addon_callback_info info, const VL_PreviewThreadFeature& feature);
addon_value VL_handleFeature(addon_env env, addon_callback_info info, const VL_ApplyThreadFeature& feature);
addon_value VL_handleFeature(addon_env env, addon_callback_info info, const VL_SelfTestFeature& feature);
addon_value VL_handleFeature(addon_env env, addon_callback_info info, const VL_BufferApplyFeature& feature);
addon_value VL_handleFeature(addon_env env, addon_callback_info info, const VL_SyncTextFeature& feature);
addon_value VL_handleFeature(addon_env env, addon_callback_info info, const VL_NoArgTextFeature& feature);
// A progress value read as a number.
addon_value VL_handleFeature(addon_env env, addon_callback_info info, const std::atomic<std::uint32_t>& value);

// The host callback of a descriptor (or progress value): binds it to its
// family's body.
template <const auto& F>
addon_value VL_featureCallback(addon_env env, addon_callback_info info) {
    return VL_handleFeature(env, info, F);
}

// Thread-family apply state, shared with the custom Orton handler.
struct VL_ApplyState {
    std::string request;
    std::vector<std::uint8_t> source;  // only for the buffer form
    std::vector<std::uint8_t> result;
    std::string error;
};
void VL_completeApply(const std::shared_ptr<VL_ApplyState>& state, Task& task, addon_env env,
                      addon_deferred deferred);

// Starts an apply of the thread family on a prepared state: a detached thread
// runs `run`, keeps its bytes or the failure text named after `name`, and the
// promise settles with an ArrayBuffer or that text.
using VL_ApplyWork = std::function<std::vector<std::uint8_t>(VL_ApplyState&)>;
addon_value VL_startApplyThread(addon_env env, const std::shared_ptr<VL_ApplyState>& state, const char* name,
                                const VL_ApplyWork& run);
