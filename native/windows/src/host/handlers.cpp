/*
 * Turns a script call into a native operation and carries its outcome back, either at once or
 * through a promise. The asynchronous bodies copy the request text, create a Task and return from
 * Task::start; the operation then runs inside the task body or on a detached thread, records a
 * result or failure text, and Task::finish schedules the completion that settles the promise.
 * State shared by worker and completion is held by shared pointers and is written before finish is
 * called. Failures met before the promise is handed out become the handler's returned error value.
 * Progress goes through process-wide atomics, apart from the promise.
 */
#include "host/handlers.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "os.h"
#include "runtime/cancellation.h"
#include "text/failure.h"

// Atomic because workers raise these while the script polls them. Values written through
// VL_raiseProgress stay within 0 to 1000.
std::atomic<std::uint32_t> VL_starReductionPreviewProgress{0};
std::atomic<std::uint32_t> VL_starReductionApplyProgress{0};
std::atomic<std::uint32_t> VL_dynamicContrastApplyProgress{0};
std::atomic<std::uint32_t> VL_ortonApplyProgress{0};

// Rounds to thousandths, so 0.4567 becomes 457. Clamping comes before the cast because converting
// NaN or an out-of-range double to an integer is undefined.
void VL_raiseProgress(std::atomic<std::uint32_t>& value, double fraction) {
    double scaled = std::round(fraction * 1000.0);  // halves away from zero
    if (!(scaled > 0.0)) scaled = 0.0;              // also takes NaN to 0
    if (scaled > 1000.0) scaled = 1000.0;
    const auto target = static_cast<std::int32_t>(scaled);
    auto current = value.load();
    // A failed exchange reloads `current`, so the comparison is repeated against the newest value.
    // With 457 as target, the loop stops without writing once another thread has stored 500;
    // progress therefore never moves backwards here.
    while (target > static_cast<std::int32_t>(current) &&
           !value.compare_exchange_weak(current, static_cast<std::uint32_t>(target))) {
    }
}

double VL_readProgress(const std::atomic<std::uint32_t>& value) {
    return static_cast<double>(static_cast<std::int32_t>(value.load())) / 1000.0;
}

void VL_throwUnbuilt(const char* feature) {
    std::string text = feature;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // "orton" would give "Orton is not available in this build."
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    VL_fail(text + " is not available in this build.");
}

// ---- task family --------------------------------------------------------------

addon_value VL_handleFeature(addon_env env, addon_callback_info info, const VL_TaskFeature& feature) {
    try {
        auto args = VL_readArguments(env, info, 1);
        // The text is copied into shared storage because the body runs later on a worker, where
        // host values must not be touched. The name is looked up by the descriptor's address, so
        // `feature` must be the registered object and not a copy.
        auto request = std::make_shared<std::string>(VL_requireRequestText(env, args[0], VL_functionNameOf(&feature)));
        auto task = Task::create(feature.name);
        // Only a pointer is kept, so the descriptor must outlive the task. Descriptors bound
        // through VL_featureCallback do, since a reference template argument needs static storage.
        const VL_TaskFeature* f = &feature;
        return Task::start(task, env, [request, f](Task& t) {
            try {
                if (f->operation == nullptr) VL_throwUnbuilt(f->feature);
                // A cancellation is caught ahead of std::exception because the first matching
                // clause wins, and a preview must not report it as a failure.
                Task::setResult(t, makeStringValue(f->operation(*request)), false);
            } catch (const velmora::runtime::OperationCancelled& e) {
                if (f->preview) {
                    Task::setResult(t, JsValue::boolValue(true), false);
                } else {
                    Task::setResult(t, makeStringValue(t.failureText(e.what())), true);
                }
            } catch (const std::exception& e) {
                Task::setResult(t, makeStringValue(t.failureText(e.what())), true);
            } catch (...) {
                // Nothing is known about the exception here, so the rejection carries a bare true
                // instead of a text.
                Task::setResult(t, JsValue::boolValue(true), true);
            }
            Task::finish(t, &settleTaskPromise);
        });
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}

// ---- thread family ------------------------------------------------------------

namespace {

// `error` decides the outcome: empty resolves with `result`, anything else rejects.
struct PreviewState {
    std::string request;
    std::string result;
    std::string error;
};

// The fixed wording keeps the text non-empty even for an empty message, which settleWith relies on
// to recognise a failure.
std::string failureOf(const char* name, const std::string& message) {
    return std::string(name) + " failed: " + message;
}
std::string unknownOf(const char* name) { return std::string(name) + " failed with an unknown native error."; }

// Settles a thread-family promise with a string (preview) or ArrayBuffer
// (apply). A failed host call rejects with the feature's text rather than
// leaving the promise pending.
template <typename MakeValue>
void settleWith(Task& task, addon_env env, addon_deferred deferred, const std::string& error, MakeValue makeValue) {
    addon_value_scope scope = nullptr;
    if (!VL_openSettleScope(task, env, deferred, scope)) return;
    // Declared outside the try so that the scope is still open while the catch block makes its
    // rejection.
    closeHostScope guard(env, scope);
    try {
        if (error.empty()) {
            // `makeValue` is called only on success and inside the try, so a value that cannot be
            // created also ends in a rejection.
            hostCheck<host::SettleDeferredFn>(host::kResolveDeferred, env, deferred, makeValue());
        } else {
            hostCheck<host::SettleDeferredFn>(host::kRejectDeferred, env, deferred, VL_makeString(env, error));
        }
    } catch (...) {
        VL_rejectWithText(env, deferred, task.failureText("the result could not be handed to the script."));
    }
}

// Starts the detached worker; a thread that cannot start finishes the Task at
// once. The worker keeps the add-on loaded until it has ended, since the host
// may unload it as soon as the completion has settled the promise.
template <typename Work, typename State>
void startDetached(Task& task, const std::shared_ptr<State>& state, const char* name, Work work,
                   const Task::Complete& complete) {
    // The thread needs a strong reference of its own, because `task` is only borrowed and may
    // otherwise be gone before finish is called.
    std::shared_ptr<Task> self = task.self.lock();
    try {
        // Nothing may leave a detached thread: `work` records its own failures,
        // but recording one (or scheduling the completion) can still run out
        // of memory.
        velmora::os::startDetachedThread([self, state, name, work, complete]() noexcept {
            try {
                work();
            } catch (...) {
                try {
                    state->error = unknownOf(name);
                } catch (...) {
                }
            }
            // Kept apart from the block above so that the completion is scheduled whether or not
            // the work failed.
            try {
                Task::finish(*self, complete);
            } catch (...) {
            }
        });
    } catch (const std::exception& e) {
        state->error = failureOf(name, e.what());
        Task::finish(task, complete);
    } catch (...) {
        state->error = unknownOf(name);
        Task::finish(task, complete);
    }
}

}  // namespace

addon_value VL_handleFeature(addon_env env, addon_callback_info info, const VL_PreviewThreadFeature& feature) {
    try {
        auto args = VL_readArguments(env, info, 1);
        auto state = std::make_shared<PreviewState>();
        state->request = VL_requireRequestText(env, args[0], VL_functionNameOf(&feature));
        // Reset only after the request was accepted, so a refused call leaves the shown progress
        // alone. A null pointer means there is nothing to reset.
        if (feature.progress != nullptr) feature.progress->store(0);
        const VL_PreviewThreadFeature* f = &feature;
        auto task = Task::create(feature.name);
        Task::Complete complete = [state](Task& t, addon_env e, addon_deferred d) {
            settleWith(t, e, d, state->error, [&] { return VL_makeString(e, state->result); });
        };
        // The task body only launches the thread and returns; the promise stays open until that
        // thread calls finish.
        return Task::start(task, env, [state, f, complete](Task& t) {
            auto work = [state, f]() {
                try {
                    if (f->operation == nullptr) VL_throwUnbuilt(f->feature);
                    state->result = f->operation(state->request);
                } catch (const velmora::runtime::OperationCancelled&) {
                    // A cancelled preview resolves with this marker text, since `error` stays
                    // empty. The task family answers true instead.
                    state->result = "VL_LIVE_PREVIEW_CANCELLED";
                } catch (const std::exception& e) {
                    state->error = failureOf(f->name, e.what());
                } catch (...) {
                    state->error = unknownOf(f->name);
                }
            };
            startDetached(t, state, f->name, work, complete);
        });
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}

void VL_completeApply(const std::shared_ptr<VL_ApplyState>& state, Task& task, addon_env env,
                      addon_deferred deferred) {
    settleWith(task, env, deferred, state->error,
               [&] { return VL_makeArrayBuffer(env, state->result.data(), state->result.size()); });
}

// Has no catch of its own, so callers must convert exceptions as VL_handleFeature does. `state`
// must be filled in beforehand, and `name` must outlive the thread because only the pointer is
// captured.
addon_value VL_startApplyThread(addon_env env, const std::shared_ptr<VL_ApplyState>& state, const char* name,
                                const VL_ApplyWork& run) {
    auto task = Task::create(name);
    Task::Complete complete = [state](Task& t, addon_env e, addon_deferred d) { VL_completeApply(state, t, e, d); };
    return Task::start(task, env, [state, name, run, complete](Task& t) {
        auto work = [state, name, run]() {
            try {
                state->result = run(*state);
            } catch (const std::exception& e) {
                state->error = failureOf(name, e.what());
            } catch (...) {
                state->error = unknownOf(name);
            }
        };
        startDetached(t, state, name, work, complete);
    });
}

addon_value VL_handleFeature(addon_env env, addon_callback_info info, const VL_ApplyThreadFeature& feature) {
    try {
        auto args = VL_readArguments(env, info, 1);
        auto state = std::make_shared<VL_ApplyState>();
        state->request = VL_requireRequestText(env, args[0], VL_functionNameOf(&feature));
        // Unlike the preview form, `progress` must not be null here. Without `startsAnApply`, the
        // short-circuit resets it on each accepted call.
        if (feature.startsAnApply == nullptr || feature.startsAnApply(state->request)) feature.progress->store(0);
        const VL_ApplyThreadFeature* f = &feature;
        return VL_startApplyThread(env, state, f->name, [f](VL_ApplyState& s) {
            if (f->operation == nullptr) VL_throwUnbuilt(f->feature);
            return f->operation(s.request, [f](double p) { VL_raiseProgress(*f->progress, p); });
        });
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}

// ---- synchronous family -------------------------------------------------------

addon_value VL_handleFeature(addon_env env, addon_callback_info, const VL_SelfTestFeature& feature) {
    try {
        // A self-test that is not built answers in the same "FAIL|" form as one that ran and
        // failed, rather than as an error.
        if (feature.operation == nullptr) return VL_makeString(env, "FAIL|not available in this build");
        std::string report;
        const bool passed = feature.operation(report);
        return VL_makeString(env, (passed ? "PASS|" : "FAIL|") + report);
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}

addon_value VL_handleFeature(addon_env env, addon_callback_info info, const VL_BufferApplyFeature& feature) {
    try {
        std::size_t passed = 0;
        auto args = VL_readArguments(env, info, 2, &passed);
        // Checked before either argument is converted, so a short call gets the descriptor's own
        // text instead of a complaint about a type.
        if (passed < 2) VL_fail(feature.missingArguments);
        const char* function = VL_functionNameOf(&feature);
        const std::string settings = VL_requireString(env, args[0], function, "its settings as a JSON text");
        const auto [data, length] = VL_requireArrayBuffer(env, args[1], feature.notArrayBuffer, function, "the pixels");
        // Comes after the argument checks, so a wrong call is reported as such even when the
        // feature is not built.
        if (feature.operation == nullptr) VL_throwUnbuilt(feature.feature);
        // Runs on the calling thread and ends before the handler returns, so `data` is needed only
        // for the length of this call.
        const auto out = feature.operation(settings, data, length);
        return VL_makeArrayBuffer(env, out.data(), out.size());
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}

addon_value VL_handleFeature(addon_env env, addon_callback_info info, const VL_SyncTextFeature& feature) {
    try {
        auto args = VL_readArguments(env, info, 1);
        const std::string request =
            VL_requireString(env, args[0], VL_functionNameOf(&feature), "its payload as a text");
        if (feature.operation == nullptr) VL_throwUnbuilt(feature.feature);
        // The operation finishes before the script continues, and its exceptions take the same
        // path as a refused argument.
        return VL_makeString(env, feature.operation(request));
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}

addon_value VL_handleFeature(addon_env env, addon_callback_info, const VL_NoArgTextFeature& feature) {
    try {
        if (feature.operation == nullptr) VL_throwUnbuilt(feature.feature);
        return VL_makeString(env, feature.operation());
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}

addon_value VL_handleFeature(addon_env env, addon_callback_info, const std::atomic<std::uint32_t>& value) {
    try {
        // Converts thousandths back to a fraction, so a stored 457 reads as 0.457.
        return VL_makeNumber(env, VL_readProgress(value));
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}
