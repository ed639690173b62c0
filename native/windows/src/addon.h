#pragma once
// Internal header shared by the add-on's files, and the glue's one error rule.
//
// Errors, in all of the glue: a failure the user reads goes through VL_fail
// (text/failure.h), a std::runtime_error carrying the whole sentence; the
// engines' exceptions (std::invalid_argument with the user's sentence, the
// runtime's cancellations; the registration and Star Trail kits throw these
// too, as the engines they stand beside) pass through as they are. Callers propagate and
// never re-wrap: the bridge turns whatever reaches it into the script's error
// or rejection, a job runner into its log and progress file. The other forms
// the code uses, each kept to its place:
// - typed refusals that are runtime_errors, so they pass as VL_fail's do:
//   VL_JobRefused (a job file no job can trust: the worker writes nothing
//   more) and VL_ImageRefused (an image its header rules out);
// - exceptions private to one file, caught by its own runner: the homography
//   stacks' StackFailure (to answer with the member's failure sentence) and
//   the sky blend's JobCancelled (a cancel heard inside its image loader);
// - failed host calls throw plain text (VL_throwText, whose text the script
//   reads);
// - std::logic_error for a broken promise between the glue and an engine,
//   never for anything a user did;
// - the number readers of text/fields.cpp throw std::invalid_argument and
//   std::out_of_range as the standard library's readers do, for their callers
//   to catch;
// - the OpenCV roads' steps (loaders, writers, validators, the kits' stages)
//   answer false and put the sentence in a std::string& out-parameter, and the
//   ...Problem checks answer the sentence or an empty text; the step that
//   owns the answer hands that sentence to VL_fail or to the job's log.
// New code fails through VL_fail; the other forms are for the places above.

#include <string>

#include "host/bridge.h"
#include "host/handlers.h"
#include "jobs/jobs.h"

// The DLL's export list (addon.def) names the entry points on Windows.
#if defined(_WIN32)
#define VL_ENTRY_POINT
#else
#define VL_ENTRY_POINT __attribute__((visibility("default")))
#endif

extern "C" {
VL_ENTRY_POINT addon_value uxp_addon_init(addon_env env, addon_value exports, const HostApiTable* table);
VL_ENTRY_POINT void uxp_addon_terminate();
}

addon_value VL_registerExports(addon_env env, addon_value exports, const HostApiTable* table);

// The feature descriptor registered under a JavaScript name, or null.
const VL_TaskFeature* VL_findTaskFeature(const std::string& jsName);
const VL_PreviewThreadFeature* VL_findPreviewThreadFeature(const std::string& jsName);
const VL_ApplyThreadFeature* VL_findApplyThreadFeature(const std::string& jsName);

// Version and processor brand.
inline constexpr const char* VL_kVersionText = "Velmora Native Add-on v32.7";
std::string VL_tidyCpuBrand(const std::string& raw);
std::string readCpuBrand();

addon_value MyFunction(addon_env env, addon_callback_info info);
addon_value MyCpuBrand(addon_env env, addon_callback_info info);
addon_value MyGpuLastRenderStats(addon_env env, addon_callback_info info);
addon_value MyApplyOrtonBufferAsync(addon_env env, addon_callback_info info);
