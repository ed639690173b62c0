// A stand-in for the host: a Node addon that fills the add-on's 97-entry
// function table on top of Node-API, loads the add-on library and calls its
// init entry. It implements the host's contract (type codes, scheduling) rather
// than Node-API's raw one.
#include <dlfcn.h>
#include <node_api.h>

#include <atomic>
#include <cstring>
#include <string>

#include "addon_api.h"

namespace {

// Lets an add-on written against its own host's function table run inside Node. JavaScript calls
// load(), which opens the library, creates the script queue on first use, fills the table and
// hands it to the library's init entry. From then on the add-on calls back through table entries
// that mostly cast the handles, forward to one Node-API call and translate the status. Work moves
// between threads through two scheduling functions, and creating or settling a promise adjusts a
// shared count that decides whether the queue keeps the process alive.
napi_env asNapi(addon_env env) { return reinterpret_cast<napi_env>(env); }
napi_value asNapi(addon_value v) { return reinterpret_cast<napi_value>(v); }
addon_value asAddon(napi_value v) { return reinterpret_cast<addon_value>(v); }
// Casting the pointer lets Node-API write straight into the add-on's own variables and argument
// arrays, with no copy; this holds only while both handle types have the same size and
// representation.
addon_value* asAddon(napi_value* v) { return reinterpret_cast<addon_value*>(v); }
napi_value* asNapi(addon_value* v) { return reinterpret_cast<napi_value*>(v); }
// Failures move up by one, so napi_invalid_arg (1) becomes 2. That leaves 1 free for refusals made
// by the shim itself, such as a null work function or an unsupported entry.
addon_status st(napi_status s) { return s == napi_ok ? 0 : static_cast<addon_status>(s) + 1; }

// ---- scheduling ---------------------------------------------------------------
// Completions on the script thread go through one thread-safe function; it is
// referenced only while promises are pending, so they keep the process alive
// until they settle and nothing else does.

napi_threadsafe_function g_scriptQueue = nullptr;
int g_pendingPromises = 0;  // touched on the script thread only

// One piece of work on its way to the script thread; `release`, which may be null, gets the same
// `data` once `run` is done with it.
struct Scheduled {
    addon_work_fn run;
    void* data;
    addon_work_fn release;
};

// Called by Node on the script thread for each queued item. It owns the item from here, and
// releases the data only after `run` has returned because both use it.
void runScheduled(napi_env, napi_value, void*, void* data) {
    auto* item = static_cast<Scheduled*>(data);
    item->run(item->data);
    if (item->release != nullptr) item->release(item->data);
    delete item;
}

// May be called from any thread once load() has created the queue; before that it answers 1. When
// it fails, neither `run` nor `release` has been called, so `data` is still the caller's.
addon_status runOnScriptThread(addon_env, addon_work_fn run, void* data, addon_work_fn release) {
    if (g_scriptQueue == nullptr || run == nullptr) return 1;
    auto* item = new Scheduled{run, data, release};
    // The queue is created without a size limit, so blocking mode has no full queue to wait for.
    // After napi_ok the item belongs to runScheduled and may already be deleted.
    napi_status s = napi_call_threadsafe_function(g_scriptQueue, item, napi_tsfn_blocking);
    if (s != napi_ok) delete item;
    return st(s);
}

// Keeps the Node-API work handle beside the item, because the completion callback receives only
// this pointer and has to delete both.
struct OffThreadWork {
    Scheduled item;
    napi_async_work work = nullptr;
};

// `run` executes on a worker thread, while `release` executes later on the script thread, in the
// completion callback. On failure neither is called and the caller keeps `data`.
addon_status runOffScriptThread(addon_env env, addon_work_fn run, void* data, addon_work_fn release) {
    if (run == nullptr) return 1;
    auto* w = new OffThreadWork{{run, data, release}};
    napi_value name;
    napi_create_string_utf8(asNapi(env), "velmora-task", NAPI_AUTO_LENGTH, &name);
    // The first callback runs off the script thread, so it ignores its env and makes no Node-API
    // call. The handle is stored in w->work before the work is queued, so the completion callback
    // can rely on it.
    napi_status s = napi_create_async_work(
        asNapi(env), nullptr, name, [](napi_env, void* d) { static_cast<OffThreadWork*>(d)->item.run(static_cast<OffThreadWork*>(d)->item.data); },
        [](napi_env e, napi_status, void* d) {
            auto* self = static_cast<OffThreadWork*>(d);
            // The status is ignored, so the data is released however the work ended.
            if (self->item.release != nullptr) self->item.release(self->item.data);
            napi_delete_async_work(e, self->work);
            delete self;
        },
        w, &w->work);
    // No handle exists yet at this point, so the wrapper is all there is to free.
    if (s != napi_ok) {
        delete w;
        return st(s);
    }
    // Once queued, `w` belongs to the completion callback and must not be touched here. If
    // queueing fails that callback will not run, so the handle and the wrapper are both freed
    // below.
    s = napi_queue_async_work(asNapi(env), w->work);
    if (s != napi_ok) {
        napi_delete_async_work(asNapi(env), w->work);
        delete w;
    }
    return st(s);
}

// Only the step from 0 to 1 references the queue. With two promises open the count goes 0, 1, 2,
// 1, 0: one reference at the start, one unreference at the end.
void promiseOpened(napi_env env) {
    if (g_pendingPromises++ == 0 && g_scriptQueue != nullptr) napi_ref_threadsafe_function(env, g_scriptQueue);
}
void promiseSettled(napi_env env) {
    // The first test keeps the count from going below zero, which would make the next
    // promiseOpened miss its step from 0.
    if (g_pendingPromises > 0 && --g_pendingPromises == 0 && g_scriptQueue != nullptr)
        napi_unref_threadsafe_function(env, g_scriptQueue);
}

// ---- the table entries --------------------------------------------------------

addon_status getCallbackInfo(addon_env env, addon_callback_info info, std::size_t* argc, addon_value* argv,
                             addon_value* thisArg, void** data) {
    return st(napi_get_cb_info(asNapi(env), reinterpret_cast<napi_callback_info>(info), argc, asNapi(argv),
                               asNapi(thisArg), data));
}
addon_status throwError(addon_env env, const char* code, const char* msg) {
    return st(napi_throw_error(asNapi(env), code, msg));
}

// Node calls this for each function the add-on made. It takes the real callback from the data slot
// and passes `info` on unchanged, so the callback can still read its arguments through
// getCallbackInfo.
napi_value trampoline(napi_env env, napi_callback_info info) {
    void* data = nullptr;
    napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data);
    auto callback = reinterpret_cast<addon_callback>(data);
    return asNapi(callback(reinterpret_cast<addon_env>(env), reinterpret_cast<addon_callback_info>(info)));
}

// The add-on passes no callback data (its table says so), which frees the
// data slot to carry the add-on's callback through a Node-API trampoline.
addon_status createFunction(addon_env env, const char* name, std::size_t length, addon_callback cb, void*,
                            addon_value* out) {
    return st(napi_create_function(asNapi(env), name, length, &trampoline, reinterpret_cast<void*>(cb),
                                   asNapi(out)));
}
addon_status setNamedProperty(addon_env env, addon_value obj, const char* name, addon_value v) {
    return st(napi_set_named_property(asNapi(env), asNapi(obj), name, asNapi(v)));
}
addon_status getNull(addon_env env, addon_value* out) { return st(napi_get_null(asNapi(env), asNapi(out))); }
addon_status getBoolean(addon_env env, bool b, addon_value* out) {
    return st(napi_get_boolean(asNapi(env), b, asNapi(out)));
}
addon_status createObject(addon_env env, addon_value* out) { return st(napi_create_object(asNapi(env), asNapi(out))); }
addon_status createArray(addon_env env, addon_value* out) { return st(napi_create_array(asNapi(env), asNapi(out))); }
addon_status createDouble(addon_env env, double d, addon_value* out) {
    return st(napi_create_double(asNapi(env), d, asNapi(out)));
}
addon_status createString(addon_env env, const char* s, std::size_t n, addon_value* out) {
    return st(napi_create_string_utf8(asNapi(env), s, n, asNapi(out)));
}
addon_status createError(addon_env env, addon_value code, addon_value msg, addon_value* out) {
    return st(napi_create_error(asNapi(env), asNapi(code), asNapi(msg), asNapi(out)));
}

// The host's type codes: null and undefined are both 0.
addon_status typeOf(addon_env env, addon_value v, std::uint32_t* out) {
    napi_valuetype t;
    napi_status s = napi_typeof(asNapi(env), asNapi(v), &t);
    // `t` is not set when the query fails, so this must come before the switch.
    if (s != napi_ok) return st(s);
    switch (t) {
        case napi_undefined:
        case napi_null: *out = host::kNull; break;
        case napi_boolean: *out = host::kBoolean; break;
        case napi_number: *out = host::kNumber; break;
        case napi_string: *out = host::kString; break;
        // Arrays and array buffers land here too; isArray and isArrayBuffer tell them apart.
        case napi_object: *out = host::kObject; break;
        case napi_function: *out = 7; break;
        case napi_symbol: *out = 5; break;
        case napi_external: *out = 8; break;
        // Whatever has no case above, bigint among them.
        default: *out = 9; break;
    }
    return 0;
}
addon_status getDouble(addon_env env, addon_value v, double* out) {
    return st(napi_get_value_double(asNapi(env), asNapi(v), out));
}
addon_status getBool(addon_env env, addon_value v, bool* out) {
    return st(napi_get_value_bool(asNapi(env), asNapi(v), out));
}
addon_status getString(addon_env env, addon_value v, char* buf, std::size_t size, std::size_t* out) {
    return st(napi_get_value_string_utf8(asNapi(env), asNapi(v), buf, size, out));
}
addon_status getPropertyNames(addon_env env, addon_value obj, addon_value* out) {
    return st(napi_get_property_names(asNapi(env), asNapi(obj), asNapi(out)));
}
addon_status setProperty(addon_env env, addon_value obj, addon_value key, addon_value v) {
    return st(napi_set_property(asNapi(env), asNapi(obj), asNapi(key), asNapi(v)));
}
addon_status getProperty(addon_env env, addon_value obj, addon_value key, addon_value* out) {
    return st(napi_get_property(asNapi(env), asNapi(obj), asNapi(key), asNapi(out)));
}
addon_status setElement(addon_env env, addon_value arr, std::uint32_t i, addon_value v) {
    return st(napi_set_element(asNapi(env), asNapi(arr), i, asNapi(v)));
}
addon_status getElement(addon_env env, addon_value arr, std::uint32_t i, addon_value* out) {
    return st(napi_get_element(asNapi(env), asNapi(arr), i, asNapi(out)));
}
addon_status isArray(addon_env env, addon_value v, bool* out) {
    return st(napi_is_array(asNapi(env), asNapi(v), out));
}
addon_status arrayLength(addon_env env, addon_value v, std::uint32_t* out) {
    return st(napi_get_array_length(asNapi(env), asNapi(v), out));
}
addon_status openScope(addon_env env, addon_value_scope* out) {
    return st(napi_open_handle_scope(asNapi(env), reinterpret_cast<napi_handle_scope*>(out)));
}
addon_status closeScope(addon_env env, addon_value_scope scope) {
    return st(napi_close_handle_scope(asNapi(env), reinterpret_cast<napi_handle_scope>(scope)));
}
addon_status isArrayBuffer(addon_env env, addon_value v, bool* out) {
    return st(napi_is_arraybuffer(asNapi(env), asNapi(v), out));
}
addon_status createArrayBuffer(addon_env env, std::size_t n, void** data, addon_value* out) {
    return st(napi_create_arraybuffer(asNapi(env), n, data, asNapi(out)));
}
addon_status getArrayBufferInfo(addon_env env, addon_value v, void** data, std::size_t* n) {
    return st(napi_get_arraybuffer_info(asNapi(env), asNapi(v), data, n));
}
addon_status createPromise(addon_env env, addon_deferred* deferred, addon_value* out) {
    napi_status s = napi_create_promise(asNapi(env), reinterpret_cast<napi_deferred*>(deferred), asNapi(out));
    // Only a promise that was really created is counted, and only a successful resolve or reject
    // takes it off again, so the count matches the promises still pending.
    if (s == napi_ok) promiseOpened(asNapi(env));
    return st(s);
}
addon_status resolveDeferred(addon_env env, addon_deferred d, addon_value v) {
    napi_status s = napi_resolve_deferred(asNapi(env), reinterpret_cast<napi_deferred>(d), asNapi(v));
    if (s == napi_ok) promiseSettled(asNapi(env));
    return st(s);
}
addon_status rejectDeferred(addon_env env, addon_deferred d, addon_value v) {
    napi_status s = napi_reject_deferred(asNapi(env), reinterpret_cast<napi_deferred>(d), asNapi(v));
    if (s == napi_ok) promiseSettled(asNapi(env));
    return st(s);
}

// Fallback handed to the table filler; its 1 cannot be mistaken for a translated Node-API status,
// which is 0 or at least 2.
addon_status unsupported() { return 1; }

// Has static lifetime, so the pointer given to init stays valid after load() returns.
HostApiTable g_table{};

void fillTable() { VELMORA_FILL_HOST_TABLE(g_table, unsupported); }

using InitFn = addon_value (*)(addon_env, addon_value, const HostApiTable*);

// load(path): loads the add-on library at `path` (given by the test or demo,
// which chose it) and answers the exports object its init entry filled.
napi_value load(napi_env env, napi_callback_info info) {
    // Capacity going in, number of arguments actually passed coming out.
    std::size_t argc = 1;
    napi_value argv[1];
    napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
    char path[4096] = {};
    std::size_t len = 0;
    if (argc < 1 || napi_get_value_string_utf8(env, argv[0], path, sizeof(path), &len) != napi_ok) {
        napi_throw_type_error(env, nullptr, "load(path) needs the add-on library path");
        return nullptr;
    }
    // RTLD_NOW makes a missing symbol fail here rather than in the middle of a later call. After a
    // successful load the library is left open, since functions made by createFunction point into
    // its code.
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        napi_throw_error(env, nullptr, dlerror());
        return nullptr;
    }
    auto init = reinterpret_cast<InitFn>(dlsym(library, "uxp_addon_init"));
    // The terminate entry is only checked for presence.
    if (init == nullptr || dlsym(library, "uxp_addon_terminate") == nullptr) {
        napi_throw_error(env, nullptr, "the library does not export the add-on entry points");
        return nullptr;
    }
    // Created once and shared by later loads. It has to exist before init runs, or work scheduled
    // from there would be refused.
    if (g_scriptQueue == nullptr) {
        napi_value name;
        napi_create_string_utf8(env, "velmora-script-queue", NAPI_AUTO_LENGTH, &name);
        napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, nullptr, &runScheduled,
                                        &g_scriptQueue);
        // A new thread-safe function starts out referenced and would keep the process from
        // exiting; promiseOpened references it again when needed.
        napi_unref_threadsafe_function(env, g_scriptQueue);
    }
    fillTable();
    napi_value exports;
    napi_create_object(env, &exports);
    // JavaScript receives whatever init returns, not necessarily the object passed to it.
    return asNapi(init(reinterpret_cast<addon_env>(env), asAddon(exports), &g_table));
}

napi_value Init(napi_env env, napi_value exports) {
    napi_value fn;
    napi_create_function(env, "load", NAPI_AUTO_LENGTH, &load, nullptr, &fn);
    napi_set_named_property(env, exports, "load", fn);
    return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
