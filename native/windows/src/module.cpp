// Entry points and the registration catalogue of the JavaScript functions.
#include <stdexcept>

#include "addon.h"
#include "os.h"
#include "runtime/large_blocks.h"
#include "effects/arcsinh_glue.h"
#include "effects/dynamic_contrast_glue.h"
#include "effects/milky_way_glue.h"
#include "effects/orton_glue.h"
#include "effects/star_glow_glue.h"
#include "effects/star_reduction_glue.h"
#include "caches/live_caches.h"
#include "caches/preview.h"
#include "gpu/gpu_adapters.h"
#include "gpu/gpu_self_test.h"
#include "stardetection/diagnostics.h"
#include "text/failure.h"

namespace {

// Gives the star detection self-test the same form as the other self-test functions, so that
// kAnalyzeStarsSelfTest can hold its address.
bool VL_analyzeStarsSelfTest(std::string& report) { return velmora::stardetection::SelfTest(report); }

// ---- feature descriptors --------------------------------------------------
// A null operation marks a feature this build does not have yet.

constexpr VL_TaskFeature kLiveCachePreview{"Live cache preview", "shared live cache preview", true,
                                           &VL_renderSharedLiveSourcePreview};
// The descriptors are constants at namespace scope because the catalogue helpers take them as
// template reference arguments, which must name objects with static storage. Their addresses also
// serve as their identity: VL_functionNameOf compares pointers, so a copy with the same texts
// would not be found.
constexpr VL_TaskFeature kPreviewArcsinh{"Live Arcsinh", "Arcsinh preview", true, &VL_runArcsinhPreview};
// The third field is false here, on the other chunk applies, on the Star Glow analysis and on the
// GPU self-test; the previews of this type set it to true.
constexpr VL_TaskFeature kApplyArcsinhChunk{"Arcsinh apply chunk", "Arcsinh apply chunk", false,
                                            &VL_applyArcsinhChunkBase64};
constexpr VL_TaskFeature kPreviewMilkyWay{"Live Milky Way", "Milky Way preview", true, &VL_runMilkyWayPreview};
constexpr VL_TaskFeature kApplyMilkyWayChunk{"Milky Way Apply", "Milky Way apply", false,
                                             &VL_applyMilkyWayChunkBase64};
constexpr VL_TaskFeature kPreviewOrton{"Live Orton", "Orton preview", true, &VL_runOrtonPreview};
constexpr VL_TaskFeature kApplyOrtonChunk{"Orton Apply", "Orton apply", false, &VL_applyOrtonChunkBase64};
constexpr VL_TaskFeature kGpuSelfTest{"GPU self-test", "GPU self-test", false, &VL_runGpuSelfTest};
constexpr VL_TaskFeature kAnalyzeStarGlow{"Global Star Glow analysis", "Star Glow analysis", false,
                                          &VL_analyzeStarGlowCatalog};
constexpr VL_TaskFeature kPreviewStarGlow{"Live Star Glow", "Star Glow preview", true, &VL_runStarGlowPreview};

// The third field points to the feature's progress counter and is null for a preview without one,
// as here. The counter of Star Reduction is also the template argument of the
// star_reduction_preview_progress row in the catalogue, so exchanging it means changing both
// places.
constexpr VL_PreviewThreadFeature kPreviewAnalyzeStars{"Analyze Stars", "Analyze Stars preview", nullptr,
                                                       &VL_runAnalyzeStarsPreview};
constexpr VL_PreviewThreadFeature kPreviewStarReduction{"Star Reduction", "Star Reduction preview",
                                                        &VL_starReductionPreviewProgress, &VL_runStarReductionPreview};
constexpr VL_PreviewThreadFeature kPreviewDynamicContrast{"Live Dynamic Contrast", "Dynamic Contrast preview",
                                                          nullptr, &VL_runDynamicContrastPreview};
// Only Star Reduction gives a fifth value. The Dynamic Contrast descriptor stops after four and
// gets that member's default.
constexpr VL_ApplyThreadFeature kApplyStarReduction{"Star Reduction Apply", "Star Reduction apply",
                                                    &VL_starReductionApplyProgress, &VL_applyStarReductionBuffer,
                                                    &VL_starReductionBandStartsApply};
constexpr VL_ApplyThreadFeature kApplyDynamicContrast{"Dynamic Contrast Apply", "Dynamic Contrast apply",
                                                      &VL_dynamicContrastApplyProgress, &VL_applyDynamicContrastBuffer};

constexpr VL_SelfTestFeature kArcsinhSelfTest{"Arcsinh self-test", &velmora::arcsinh::SelfTest};
constexpr VL_SelfTestFeature kMilkyWaySelfTest{"Milky Way self-test", &velmora::milkyway::SelfTest};
constexpr VL_SelfTestFeature kAnalyzeStarsSelfTest{"Analyze Stars self-test", &VL_analyzeStarsSelfTest};
constexpr VL_SelfTestFeature kStarReductionSelfTest{"Star Reduction self-test", &VL_starReductionSelfTest};
constexpr VL_SelfTestFeature kDynamicContrastSelfTest{"Dynamic Contrast self-test",
                                                      &velmora::dynamiccontrast::SelfTest};
constexpr VL_SelfTestFeature kOrtonSelfTest{"Orton self-test", &velmora::orton::SelfTest};

constexpr VL_BufferApplyFeature kApplyArcsinhBuffer{"Arcsinh buffer apply",
                                                    "Arcsinh buffer apply requires settings and an ArrayBuffer.",
                                                    "Arcsinh buffer apply requires an ArrayBuffer.", &VL_applyArcsinhBuffer};
constexpr VL_BufferApplyFeature kApplyMilkyWayBuffer{"Milky Way buffer apply",
                                                     "Milky Way buffer apply requires settings and an ArrayBuffer.",
                                                     "Milky Way buffer apply requires an ArrayBuffer.",
                                                     &VL_applyMilkyWayBuffer};
constexpr VL_BufferApplyFeature kApplyOrtonBuffer{"Orton buffer apply",
                                                  "Orton buffer apply requires settings and an ArrayBuffer.",
                                                  "Orton buffer apply requires an ArrayBuffer.", &VL_applyOrtonBuffer};

constexpr VL_SyncTextFeature kPreviewInvert{"preview invert", &VL_previewInvert};
constexpr VL_NoArgTextFeature kGpuProbe{"GPU device probe", &VL_probeGpuDevices};

// One row for each JavaScript name. Rows are filled by position, both in the helpers and in the
// table, so a new member belongs at the end; put anywhere else, it would shift the values after
// it. A row sets at most one of the four descriptor pointers, and the null ones are how
// findFeature tells the families apart.
struct CatalogueEntry {
    const char* name;
    const char* label;  // null for the four native entries
    // Registered without user data, so a handler-family callback knows its feature only through
    // the template argument it was instantiated with.
    addon_callback callback;
    // The descriptor behind a handler-family callback, for the lookups by name.
    const VL_TaskFeature* task = nullptr;
    const VL_PreviewThreadFeature* previewThread = nullptr;
    const VL_ApplyThreadFeature* applyThread = nullptr;
    const void* descriptor = nullptr;  // any other family's descriptor, for VL_functionNameOf
};

// The descriptor is a template argument, so VL_featureCallback<F> is a function of its own for
// each feature, and the row's pointer comes from the same F. Written by hand, the two could name
// different features, and a lookup by name would then disagree with what the script runs.
template <const VL_TaskFeature& F>
constexpr CatalogueEntry task(const char* name, const char* label) {
    return {name, label, &VL_featureCallback<F>, &F, nullptr, nullptr};
}
// Fills the second descriptor slot and leaves the first null. VL_findTaskFeature therefore answers
// null for these names although they are in the catalogue.
template <const VL_PreviewThreadFeature& F>
constexpr CatalogueEntry previewThread(const char* name, const char* label) {
    return {name, label, &VL_featureCallback<F>, nullptr, &F, nullptr};
}
// The descriptor goes into the third slot, the one VL_findApplyThreadFeature reads.
template <const VL_ApplyThreadFeature& F>
constexpr CatalogueEntry applyThread(const char* name, const char* label) {
    return {name, label, &VL_featureCallback<F>, nullptr, nullptr, &F};
}

// The last value lands in the untyped descriptor member. Buffer applies and synchronous text
// features have no lookup by name, so their address is kept only for finding the name from the
// descriptor.
template <const VL_BufferApplyFeature& F>
constexpr CatalogueEntry bufferApply(const char* name, const char* label) {
    return {name, label, &VL_featureCallback<F>, nullptr, nullptr, nullptr, &F};
}
template <const VL_SyncTextFeature& F>
constexpr CatalogueEntry syncText(const char* name, const char* label) {
    return {name, label, &VL_featureCallback<F>, nullptr, nullptr, nullptr, &F};
}

// One shared callback serves both the live_cache_* and star_glow_cache_* names.
const CatalogueEntry kCatalogue[] = {
    {"my_function", nullptr, &MyFunction},
    syncText<kPreviewInvert>("preview_invert", "preview"),
    {"star_glow_cache_source", "Star Glow cache", &MyLiveCacheSource},
    {"star_glow_cache_begin", "Star Glow cache begin", &MyLiveCacheBegin},
    {"star_glow_cache_chunk", "Star Glow cache chunk", &MyLiveCacheChunk},
    {"star_glow_cache_chunk_buffer", "Star Glow binary cache chunk", &MyLiveCacheChunkBuffer},
    {"star_glow_cache_commit", "Star Glow cache commit", &MyLiveCacheCommit},
    {"live_set_preview_generation", "live preview cancellation", &MyLiveSetPreviewGeneration},
    {"live_cache_source", "shared live cache", &MyLiveCacheSource},
    {"live_cache_begin", "shared live cache begin", &MyLiveCacheBegin},
    {"live_cache_chunk", "shared live cache chunk", &MyLiveCacheChunk},
    {"live_cache_chunk_buffer", "shared binary live cache chunk", &MyLiveCacheChunkBuffer},
    {"live_cache_commit", "shared live cache commit", &MyLiveCacheCommit},
    task<kLiveCachePreview>("live_cache_preview_async", "shared live cache preview"),
    {"arcsinh_overview_cache_begin", "Arcsinh overview cache begin", VL_kArcsinhOverviewCallbacks.begin},
    {"arcsinh_overview_cache_chunk", "Arcsinh overview cache chunk", VL_kArcsinhOverviewCallbacks.chunk},
    {"arcsinh_overview_cache_chunk_buffer", "Arcsinh overview binary cache chunk",
     VL_kArcsinhOverviewCallbacks.chunkBuffer},
    {"arcsinh_overview_cache_commit", "Arcsinh overview cache commit", VL_kArcsinhOverviewCallbacks.commit},
    {"arcsinh_viewport_cache_begin", "Arcsinh viewport cache begin", VL_kArcsinhViewportCallbacks.begin},
    {"arcsinh_viewport_cache_chunk", "Arcsinh viewport cache chunk", VL_kArcsinhViewportCallbacks.chunk},
    {"arcsinh_viewport_cache_chunk_buffer", "Arcsinh viewport binary cache chunk",
     VL_kArcsinhViewportCallbacks.chunkBuffer},
    {"arcsinh_viewport_cache_commit", "Arcsinh viewport cache commit", VL_kArcsinhViewportCallbacks.commit},
    {"cpu_brand", "CPU brand", &MyCpuBrand},
    {"arcsinh_self_test", "Arcsinh self-test", &VL_featureCallback<kArcsinhSelfTest>},
    task<kPreviewArcsinh>("preview_arcsinh_async", "Arcsinh preview"),
    task<kApplyArcsinhChunk>("apply_arcsinh_chunk_async", "Arcsinh apply chunk"),
    bufferApply<kApplyArcsinhBuffer>("apply_arcsinh_buffer", "Arcsinh ArrayBuffer apply"),
    {"milky_way_self_test", "Milky Way self-test", &VL_featureCallback<kMilkyWaySelfTest>},
    task<kPreviewMilkyWay>("preview_milky_way_async", "Milky Way preview"),
    task<kApplyMilkyWayChunk>("apply_milky_way_chunk_async", "Milky Way Apply"),
    bufferApply<kApplyMilkyWayBuffer>("apply_milky_way_buffer", "Milky Way ArrayBuffer apply"),
    {"analyze_stars_self_test", "Analyze Stars self-test", &VL_featureCallback<kAnalyzeStarsSelfTest>},
    previewThread<kPreviewAnalyzeStars>("preview_analyze_stars_async", "Analyze Stars preview"),
    {"star_reduction_self_test", "Star Reduction self-test", &VL_featureCallback<kStarReductionSelfTest>},
    previewThread<kPreviewStarReduction>("preview_star_reduction_async", "Star Reduction preview"),
    {"star_reduction_preview_progress", "Star Reduction preview progress",
     &VL_featureCallback<VL_starReductionPreviewProgress>},
    applyThread<kApplyStarReduction>("apply_star_reduction_buffer_async", "Star Reduction Apply"),
    {"star_reduction_apply_progress", "Star Reduction Apply progress",
     &VL_featureCallback<VL_starReductionApplyProgress>},
    {"dynamic_contrast_self_test", "Dynamic Contrast self-test", &VL_featureCallback<kDynamicContrastSelfTest>},
    previewThread<kPreviewDynamicContrast>("preview_dynamic_contrast_async", "Dynamic Contrast preview"),
    applyThread<kApplyDynamicContrast>("apply_dynamic_contrast_buffer_async", "Dynamic Contrast Apply"),
    {"dynamic_contrast_apply_progress", "Dynamic Contrast Apply progress",
     &VL_featureCallback<VL_dynamicContrastApplyProgress>},
    {"orton_self_test", "Orton self-test", &VL_featureCallback<kOrtonSelfTest>},
    task<kPreviewOrton>("preview_orton_async", "Orton preview"),
    task<kApplyOrtonChunk>("apply_orton_chunk_async", "Orton Apply"),
    bufferApply<kApplyOrtonBuffer>("apply_orton_buffer", "Orton ArrayBuffer apply"),
    {"apply_orton_buffer_async", "asynchronous Orton ArrayBuffer apply", &MyApplyOrtonBufferAsync},
    {"orton_apply_progress", "Orton Apply progress", &VL_featureCallback<VL_ortonApplyProgress>},
    {"gpu_probe_devices", "GPU device probe", &VL_featureCallback<kGpuProbe>},
    task<kGpuSelfTest>("gpu_self_test_async", "GPU self-test"),
    {"gpu_last_render_stats", "GPU render stats", &MyGpuLastRenderStats},
    task<kAnalyzeStarGlow>("analyze_star_glow_async", "Star Glow analysis"),
    task<kPreviewStarGlow>("preview_star_glow_async", "Star Glow preview"),
    {"my_echo", nullptr, &MyEcho},
    {"my_start_job_background", nullptr, &MyStartJobBackground},
    {"my_echo_async", nullptr, &MyAsyncEcho},
};
// Checked at compile time, so a row added or lost by accident stops the build. Change the number
// together with the table.
static_assert(sizeof(kCatalogue) / sizeof(kCatalogue[0]) == 56, "the add-on registers 56 functions");

// The pointer to member selects which descriptor slot is searched, so one loop serves three
// families. With the task slot, "preview_arcsinh_async" gives kPreviewArcsinh, while
// "preview_star_reduction_async" gives null, because that row keeps its descriptor in
// previewThread.
template <typename Feature>
const Feature* findFeature(const Feature* CatalogueEntry::*field, const std::string& jsName) {
    for (const CatalogueEntry& entry : kCatalogue) {
        // The slot is tested first, so names are compared only in rows of the wanted family. The
        // result points to a constant, which the caller must not free.
        if (entry.*field != nullptr && jsName == entry.name) return entry.*field;
    }
    return nullptr;
}

// Works from the table it is handed and does nothing when the host offers no such function. It
// returns normally after raising the script error, so the caller decides whether to go on.
void throwScriptError(const HostApiTable* table, addon_env env, const std::string& message) {
    auto fn = reinterpret_cast<host::ThrowErrorFn>(table->entries[host::kThrowError]);
    if (fn != nullptr) fn(env, nullptr, message.c_str());
}

}  // namespace

// Orton's asynchronous buffer apply reads its arguments its own way: the
// source comes from the call or, with settings alone, from the live cache.
addon_value MyApplyOrtonBufferAsync(addon_env env, addon_callback_info info) {
    // The host calls this through a plain function pointer, so no C++ exception may leave it. The
    // argument checks and the loading of the source report failure by throwing, and the handler at
    // the end turns that into the value returned to the script.
    try {
        std::size_t passed = 0;
        auto args = VL_readArguments(env, info, 2, &passed);
        if (passed == 0) VL_fail("Asynchronous Orton Apply requires settings.");
        // Shared ownership lets the request and the pixels outlive this call while the apply
        // thread still reads them.
        auto state = std::make_shared<VL_ApplyState>();
        // Reset before the thread starts, so that a script polling orton_apply_progress does not
        // see the end value of an earlier run. A call without arguments has failed by now and
        // leaves the counter alone.
        VL_ortonApplyProgress.store(0);
        state->request = VL_requireString(env, args[0], "apply_orton_buffer_async", "its settings as a JSON text");
        if (passed == 1) {
            // Loaded here and not in the thread, so a source that cannot be loaded is reported by
            // this call's own handler and no thread is started. The lambda holds its own
            // reference, which keeps the band alive until the work is done.
            auto band = std::make_shared<VL_ToneContextBand>(VL_loadOrtonSourceBandWithContext(state->request));
            return VL_startApplyThread(env, state, "Orton Apply", [band](VL_ApplyState& s) {
                return VL_applyOrtonSourceBandWithProgress(
                    s.request, *band, [](double p) { VL_raiseProgress(VL_ortonApplyProgress, p); });
            });
        }
        const auto [bytes, length] =
            VL_requireArrayBuffer(env, args[1], "Asynchronous Orton Apply source must be an ArrayBuffer.",
                                  "apply_orton_buffer_async", "the source pixels");
        // Copied before the thread starts, because the buffer belongs to the script, which may
        // change or release it while the apply runs. An empty buffer leaves the source empty and
        // its pointer untouched, since that pointer may be null.
        if (length > 0) state->source.assign(bytes, bytes + length);
        // Captures nothing: both the request and the copied pixels come from the state that is
        // passed in, so no reference to this call's local variables reaches the thread.
        return VL_startApplyThread(env, state, "Orton Apply", [](VL_ApplyState& s) {
            return VL_applyOrtonBufferWithProgress(s.request, s.source.data(), s.source.size(),
                                                   [](double p) { VL_raiseProgress(VL_ortonApplyProgress, p); });
        });
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}

// Goes from a descriptor's address back to the JavaScript name, testing all four slots because the
// caller's pointer carries no family. Rows that store no descriptor, such as the self-tests, the
// progress readers and the GPU probe, cannot be found this way, and their descriptors give the
// general text.
const char* VL_functionNameOf(const void* descriptor) {
    for (const CatalogueEntry& entry : kCatalogue) {
        if (descriptor == entry.task || descriptor == entry.previewThread || descriptor == entry.applyThread ||
            descriptor == entry.descriptor) {
            return entry.name;
        }
    }
    return "This function";
}

// Null means either an unknown name or a name of another family; the same holds for the two
// lookups that follow.
const VL_TaskFeature* VL_findTaskFeature(const std::string& jsName) {
    return findFeature(&CatalogueEntry::task, jsName);
}
const VL_PreviewThreadFeature* VL_findPreviewThreadFeature(const std::string& jsName) {
    return findFeature(&CatalogueEntry::previewThread, jsName);
}
const VL_ApplyThreadFeature* VL_findApplyThreadFeature(const std::string& jsName) {
    return findFeature(&CatalogueEntry::applyThread, jsName);
}

// Creates a function for each row and sets it on exports under the row's name. Both host functions
// come from the given table by slot, and an empty slot counts as a failed call. A failure raises a
// script error for that row, the loop moves on to the next one, and exports is returned in either
// case.
addon_value VL_registerExports(addon_env env, addon_value exports, const HostApiTable* table) {
    auto createFunction = reinterpret_cast<host::CreateFunctionFn>(table->entries[host::kCreateFunction]);
    auto setNamed = reinterpret_cast<host::SetNamedPropertyFn>(table->entries[host::kSetNamedProperty]);
    for (const CatalogueEntry& entry : kCatalogue) {
        addon_value function = nullptr;
        // A std::string must not be built from a null pointer, and the native entries have no
        // label. The messages below test entry.label again and use a general text for those.
        const std::string label = entry.label != nullptr ? entry.label : "";
        // No name is passed for the function itself; the script reaches it only through the
        // property set below. A status other than 0 means failure.
        if (createFunction == nullptr || createFunction(env, nullptr, 0, entry.callback, nullptr, &function) != 0) {
            throwScriptError(table, env,
                             entry.label != nullptr ? "Unable to wrap " + label + " function"
                                                    : std::string("Unable to wrap native function"));
            continue;  // never bind the name to another entry's function
        }
        if (setNamed == nullptr || setNamed(env, exports, entry.name, function) != 0) {
            throwScriptError(table, env,
                             entry.label != nullptr ? "Unable to populate " + label + " export"
                                                    : std::string("Unable to populate exports"));
        }
    }
    return exports;
}

// From the moment the add-on loads, image-size blocks are mapped apart and
// ask for large pages, and a stack hands back at its stage boundaries the
// pages its threads freed.
const bool largeBlockAdviceInstalled = [] {
    // Both functions are handed over together, because a block obtained from one has to be given
    // back through the other. Where the platform does not map large blocks, neither is installed.
    if (velmora::os::mapsLargeBlocks()) {
        velmora::runtime::setLargeBlockMapping({&velmora::os::mapLargeBlock, &velmora::os::unmapLargeBlock});
    }
    // These two hooks do not depend on the answer above and are installed in either case.
    velmora::runtime::setLargeBlockAdvice(&velmora::os::adviseLargeBlock);
    velmora::runtime::setFreedMemoryRelease(&velmora::os::releaseFreedMemory);
    // Gives the constant a value, so that the lambda runs as its initialiser while the add-on is
    // being loaded, ahead of the host's call to uxp_addon_init.
    return true;
}();

// C linkage keeps the name unmangled, so the host can find it. The host gets exports back on
// success, or null together with a script error when registration throws.
extern "C" addon_value uxp_addon_init(addon_env env, addon_value exports, const HostApiTable* table) {
    // Copied before anything else, since the hostCall uses in the handlers below are given no
    // table of their own. The copy also does not depend on how long the host keeps its table.
    hostApi = *table;
    try {
        return VL_registerExports(env, exports, table);
    } catch (const std::exception& e) {
        // The text is passed on by pointer, so the joined string is kept in a variable that lives
        // through the call.
        const std::string message = std::string("Error occured while addon initialize : ") + e.what();
        hostCall<host::ThrowErrorFn>(host::kThrowError, env, static_cast<const char*>(nullptr), message.c_str());
        return nullptr;
    } catch (...) {
        // Catches what is not derived from std::exception, so that nothing of any type crosses the
        // C boundary.
        hostCall<host::ThrowErrorFn>(host::kThrowError, env, static_cast<const char*>(nullptr),
                                     "Error occured while addon initialize : unknown exception");
        return nullptr;
    }
}

// Does nothing on unload: the memory hooks set at load and the copied host table stay as they are.
extern "C" void uxp_addon_terminate() {}
