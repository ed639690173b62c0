/*
 * Backs the add-on's host table with in-memory values, so a test can load and call the add-on
 * without a script engine. An env handle is the FakeHost pointer and a value handle is a Value
 * pointer into the arena, so plain functions reach the state by casting. Implemented entries pass
 * enter(), which logs the call and may fail it before an output is written. Script-thread work
 * waits in a queue until pump() or settle() runs it, while off-thread work gets its own thread.
 * Closing a scope marks values released but keeps them allocated, so a late use can be counted.
 */
#include "fake_host.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fakehost {
namespace {

// Set by the constructor and reset by the destructor, so it is non-null exactly while a host is
// alive.
FakeHost* g_current = nullptr;

FakeHost& H(addon_env env) { return *reinterpret_cast<FakeHost*>(env); }
Value* V(addon_value v) { return reinterpret_cast<Value*>(v); }
addon_value A(Value* v) { return reinterpret_cast<addon_value>(v); }

// Every entry checks its injected failure, logs itself and refuses values
// whose scope is closed: a use of such a value is a fault of the add-on.
#define ENTER(index)                          \
    if (!H(env).enter(index)) return 1;
// Null is refused without being counted, while a released value also raises releasedValueUses for
// the test to check. Reading the flag is valid after the scope has closed because the Value stays
// in the arena.
bool usable(addon_env env, addon_value v) {
    if (v == nullptr) return false;
    if (V(v)->released) {
        ++H(env).releasedValueUses;
        return false;
    }
    return true;
}

addon_status getCallbackInfo(addon_env env, addon_callback_info info, std::size_t* argc, addon_value* argv,
                             addon_value* thisArg, void** data) {
    ENTER(host::kGetCallbackInfo);
    auto* call = reinterpret_cast<FakeHost::CallInfo*>(info);
    // argc carries the capacity in and the real argument count out, so it must be read before it
    // is overwritten. With room for 4 and 2 arguments passed, slots 2 and 3 become undefined and
    // argc becomes 2; with room for 1 and 3 passed, one slot is filled and argc becomes 3.
    const std::size_t capacity = *argc;
    for (std::size_t i = 0; i < capacity; ++i) {
        argv[i] = i < call->args.size() ? A(call->args[i]) : H(env).undefinedValue();
    }
    *argc = call->args.size();
    if (thisArg != nullptr) *thisArg = H(env).undefinedValue();
    if (data != nullptr) *data = nullptr;
    return 0;
}

addon_status throwError(addon_env env, const char*, const char* message) {
    ENTER(host::kThrowError);
    // The message is recorded and nothing else changes: no pending exception is kept, so later
    // entries go on working after a throw.
    H(env).thrownErrors.emplace_back(message != nullptr ? message : "");
    return 0;
}

addon_status createFunction(addon_env env, const char*, std::size_t, addon_callback cb, void*, addon_value* out) {
    ENTER(host::kCreateFunction);
    // The name and the data pointer are dropped, which is why getCallbackInfo reports null data.
    Value* v = H(env).make(Type::Function);
    v->callback = cb;
    *out = A(v);
    return 0;
}

addon_status setNamedProperty(addon_env env, addon_value object, const char* name, addon_value value) {
    ENTER(host::kSetNamedProperty);
    if (!usable(env, object) || value == nullptr) return 1;
    auto& props = V(object)->properties;
    auto it = std::find_if(props.begin(), props.end(), [&](auto& p) { return p.first == name; });
    // Overwriting in place keeps the property's position, so names still come out in the order of
    // first insertion.
    if (it != props.end()) {
        it->second = V(value);
    } else {
        props.emplace_back(name, V(value));
    }
    // The pin spreads from the object to the value, so a function set on the pinned exports object
    // outlives the scope it was made in. The "or" keeps an already pinned value pinned when it is
    // set on an unpinned object.
    V(value)->pinned = V(value)->pinned || V(object)->pinned;
    return 0;
}

addon_status getNull(addon_env env, addon_value* out) {
    ENTER(host::kGetNull);
    *out = H(env).nullValue();
    return 0;
}
addon_status getBoolean(addon_env env, bool b, addon_value* out) {
    ENTER(host::kGetBoolean);
    *out = H(env).boolean(b);
    return 0;
}
addon_status createObject(addon_env env, addon_value* out) {
    ENTER(host::kCreateObject);
    *out = A(H(env).make(Type::Object));
    return 0;
}
addon_status createArray(addon_env env, addon_value* out) {
    ENTER(host::kCreateArray);
    *out = A(H(env).make(Type::Array));
    return 0;
}
addon_status createDouble(addon_env env, double d, addon_value* out) {
    ENTER(host::kCreateDouble);
    *out = H(env).number(d);
    return 0;
}
addon_status createString(addon_env env, const char* s, std::size_t n, addon_value* out) {
    ENTER(host::kCreateStringUtf8);
    *out = H(env).string(std::string(s, n));
    return 0;
}
addon_status createError(addon_env env, addon_value code, addon_value message, addon_value* out) {
    ENTER(host::kCreateError);
    if (!usable(env, code) || !usable(env, message)) return 1;
    Value* v = H(env).make(Type::Error);
    // The texts are copied, so the error stays readable after the scope holding the code and
    // message values has closed.
    v->code = V(code)->text;
    v->text = V(message)->text;
    *out = A(v);
    return 0;
}

// Arrays report a code of their own so that the add-on's array path runs.
constexpr std::uint32_t kArrayCode = 8;

addon_status typeOf(addon_env env, addon_value v, std::uint32_t* out) {
    ENTER(host::kTypeOf);
    if (!usable(env, v)) return 1;
    switch (V(v)->type) {
        // Undefined and null share one code, and errors, buffers and promises look like plain
        // objects. Code that has to recognise a buffer must ask isArrayBuffer.
        case Type::Undefined:
        case Type::Null: *out = host::kNull; break;
        case Type::Boolean: *out = host::kBoolean; break;
        case Type::Number: *out = host::kNumber; break;
        case Type::String: *out = host::kString; break;
        case Type::Object:
        case Type::Error:
        case Type::ArrayBuffer:
        case Type::Promise: *out = host::kObject; break;
        case Type::Array: *out = kArrayCode; break;
        case Type::Function: *out = 7; break;
        case Type::Symbol: *out = 5; break;
    }
    return 0;
}
addon_status getDouble(addon_env env, addon_value v, double* out) {
    ENTER(host::kGetDouble);
    // There is no coercion: a string or boolean fails with status 1 and leaves the output
    // untouched.
    if (!usable(env, v) || V(v)->type != Type::Number) return 1;
    *out = V(v)->number;
    return 0;
}
addon_status getBool(addon_env env, addon_value v, bool* out) {
    ENTER(host::kGetBool);
    if (!usable(env, v) || V(v)->type != Type::Boolean) return 1;
    *out = V(v)->boolean;
    return 0;
}
addon_status getString(addon_env env, addon_value v, char* buf, std::size_t size, std::size_t* out) {
    ENTER(host::kGetStringUtf8);
    if (!usable(env, v) || V(v)->type != Type::String) return 1;
    const std::string& s = V(v)->text;
    // A null buffer asks for the length in bytes, without the terminator. For "hello" that is 5,
    // so the caller needs a buffer of 6 for the second call.
    if (buf == nullptr) {
        *out = s.size();
        return 0;
    }
    // Without this case size - 1 would wrap around to a huge number and the copy would run past
    // the buffer.
    if (size == 0) {
        *out = 0;
        return 0;
    }
    // One byte is kept for the terminator and a longer text is cut: "hello" into a buffer of 4
    // gives "hel" and a count of 3. The cut counts bytes, not characters.
    const std::size_t n = std::min(s.size(), size - 1);
    std::memcpy(buf, s.data(), n);
    buf[n] = '\0';
    *out = n;
    return 0;
}
addon_status getPropertyNames(addon_env env, addon_value object, addon_value* out) {
    ENTER(host::kGetPropertyNames);
    if (!usable(env, object)) return 1;
    std::vector<addon_value> names;
    // The key strings are made directly on the host and not through the createString entry, so the
    // log shows one call and a failure injected for strings does not strike here.
    for (auto& [key, value] : V(object)->properties) names.push_back(H(env).string(key));
    *out = H(env).array(names);
    return 0;
}
addon_status setProperty(addon_env env, addon_value object, addon_value key, addon_value value) {
    ENTER(host::kSetProperty);
    if (!usable(env, object) || !usable(env, key) || !usable(env, value)) return 1;
    auto& props = V(object)->properties;
    const std::string name = V(key)->text;
    auto it = std::find_if(props.begin(), props.end(), [&](auto& p) { return p.first == name; });
    if (it != props.end()) {
        it->second = V(value);
    } else {
        props.emplace_back(name, V(value));
    }
    return 0;
}
addon_status getProperty(addon_env env, addon_value object, addon_value key, addon_value* out) {
    ENTER(host::kGetProperty);
    if (!usable(env, object) || !usable(env, key)) return 1;
    // A missing property is a success that yields undefined, not an error status.
    Value* found = H(env).property(object, V(key)->text);
    *out = found != nullptr ? A(found) : H(env).undefinedValue();
    return 0;
}
addon_status setElement(addon_env env, addon_value array, std::uint32_t index, addon_value value) {
    ENTER(host::kSetElement);
    if (!usable(env, array) || !usable(env, value)) return 1;
    auto& elements = V(array)->elements;
    // Writing past the end leaves null holes, which getElement reads as undefined. Setting index 3
    // on an empty array gives length 4 with holes at 0, 1 and 2.
    if (elements.size() <= index) elements.resize(index + 1, nullptr);
    elements[index] = V(value);
    return 0;
}
addon_status getElement(addon_env env, addon_value array, std::uint32_t index, addon_value* out) {
    ENTER(host::kGetElement);
    if (!usable(env, array)) return 1;
    auto& elements = V(array)->elements;
    *out = index < elements.size() && elements[index] != nullptr ? A(elements[index]) : H(env).undefinedValue();
    return 0;
}
addon_status isArray(addon_env env, addon_value v, bool* out) {
    ENTER(host::kIsArray);
    if (!usable(env, v)) return 1;
    *out = V(v)->type == Type::Array;
    return 0;
}
addon_status arrayLength(addon_env env, addon_value v, std::uint32_t* out) {
    ENTER(host::kGetArrayLength);
    if (!usable(env, v) || V(v)->type != Type::Array) return 1;
    *out = static_cast<std::uint32_t>(V(v)->elements.size());
    return 0;
}
addon_status openScope(addon_env env, addon_value_scope* out) {
    ENTER(host::kOpenScope);
    auto& h = H(env);
    // The mark is the arena size at opening, so whatever is made later lies at or beyond it. The
    // handle is the new depth, which starts at 1 and therefore differs from null.
    h.scopeMarks.push_back(h.arena.size());
    ++h.openScopes;
    *out = reinterpret_cast<addon_value_scope>(h.scopeMarks.size());
    return 0;
}
addon_status closeScope(addon_env env, addon_value_scope scope) {
    ENTER(host::kCloseScope);
    auto& h = H(env);
    // Scopes close innermost first. With two open, handle 1 is refused because the depth is 2.
    if (h.scopeMarks.empty() || reinterpret_cast<std::size_t>(scope) != h.scopeMarks.size()) return 1;
    const std::size_t mark = h.scopeMarks.back();
    h.scopeMarks.pop_back();
    --h.openScopes;
    // If the arena held 5 values at opening and holds 8 now, indexes 5 to 7 are released unless
    // pinned. Values already released by an inner scope are simply marked again.
    for (std::size_t i = mark; i < h.arena.size(); ++i) {
        if (!h.arena[i]->pinned) h.arena[i]->released = true;
    }
    return 0;
}
addon_status isArrayBuffer(addon_env env, addon_value v, bool* out) {
    ENTER(host::kIsArrayBuffer);
    if (!usable(env, v)) return 1;
    *out = V(v)->type == Type::ArrayBuffer;
    return 0;
}
addon_status createArrayBuffer(addon_env env, std::size_t n, void** data, addon_value* out) {
    ENTER(host::kCreateArrayBuffer);
    Value* v = H(env).make(Type::ArrayBuffer);
    // The add-on writes through the returned pointer, which holds for as long as this vector is
    // not resized. Growth of the arena does not move it, since the Value is allocated separately.
    v->bytes.assign(n, 0);
    *data = v->bytes.data();
    *out = A(v);
    return 0;
}
addon_status getArrayBufferInfo(addon_env env, addon_value v, void** data, std::size_t* n) {
    ENTER(host::kGetArrayBufferInfo);
    if (!usable(env, v) || V(v)->type != Type::ArrayBuffer) return 1;
    *data = V(v)->bytes.data();
    *n = V(v)->bytes.size();
    return 0;
}
addon_status createPromise(addon_env env, addon_deferred* deferred, addon_value* out) {
    ENTER(host::kCreatePromise);
    auto& h = H(env);
    Value* promise = h.make(Type::Promise);
    // A promise is usually settled after the scope that made it has closed, and the test reads its
    // state later still.
    promise->pinned = true;
    // The record stays in the host's list after settling, so a repeated settle finds it and can be
    // refused.
    h.deferreds.push_back(std::make_unique<FakeHost::Deferred>(FakeHost::Deferred{promise}));
    *deferred = reinterpret_cast<addon_deferred>(h.deferreds.back().get());
    *out = A(promise);
    return 0;
}
addon_status settle(addon_env env, addon_deferred deferred, addon_value v, PromiseState state) {
    if (deferred == nullptr || !usable(env, v)) return 1;
    auto* d = reinterpret_cast<FakeHost::Deferred*>(deferred);
    // A promise settles once: a second resolve or reject returns 1 and leaves the first state and
    // value in place.
    if (d->promise == nullptr || d->promise->state != PromiseState::Pending) return 1;
    d->promise->state = state;
    d->promise->settledWith = V(v);
    // Tests read settledWith after the add-on has closed its scopes, so the result must not be
    // released with them.
    V(v)->pinned = true;
    return 0;
}
addon_status resolveDeferred(addon_env env, addon_deferred d, addon_value v) {
    ENTER(host::kResolveDeferred);
    return settle(env, d, v, PromiseState::Resolved);
}
addon_status rejectDeferred(addon_env env, addon_deferred d, addon_value v) {
    ENTER(host::kRejectDeferred);
    return settle(env, d, v, PromiseState::Rejected);
}
addon_status runOnScriptThread(addon_env env, addon_work_fn fn, void* data, addon_work_fn release) {
    ENTER(host::kRunOnScriptThread);
    // Once the work is queued the script thread may finish with it and the
    // test end this host: nothing of the host is touched after that.
    const std::function<void()> after = H(env).afterScheduleOnScript;
    H(env).scheduleOnScript(fn, data, release);
    if (after) after();
    return 0;
}
addon_status runOffScriptThread(addon_env env, addon_work_fn fn, void* data, addon_work_fn release) {
    ENTER(host::kRunOffScriptThread);
    H(env).scheduleWorker(fn, data, release);
    return 0;
}
// Skips enter(), so a call that lands here leaves no trace in the log.
addon_status unsupported() { return 1; }

#undef ENTER

}  // namespace

FakeHost::FakeHost() {
    // This check has to come before the assignment. A constructor that throws gets no destructor
    // call, so the host already alive stays registered.
    if (g_current != nullptr) throw std::logic_error("one fake host at a time");
    g_current = this;
    VELMORA_FILL_HOST_TABLE(table_, unsupported);
    exports_ = make(Type::Object);
    // Pinned before the add-on sees it, so that setNamedProperty passes the pin on to every
    // function registered there.
    exports_->pinned = true;
}

FakeHost::~FakeHost() {
    // Workers may queue script-thread work until they end, so they are joined first and the queue
    // is drained after. The current host is cleared last because that work may still use it.
    joinWorkers();
    pump();
    g_current = nullptr;
}

// Needs a live host, since the pointer is dereferenced unchecked.
FakeHost& FakeHost::current() { return *g_current; }

addon_value FakeHost::initWith(AddonInit initFunction) { return initFunction(env(), handle(exports_), &table_); }

bool FakeHost::enter(int index) {
    // Worker threads may call entries too, so the log and the failure counters change under one
    // lock.
    std::lock_guard<std::mutex> lock(logLock_);
    // Logged before the failure is decided, so callCount includes the calls that were made to
    // fail.
    log_.push_back(index);
    auto it = failures_.find(index);
    if (it == failures_.end()) return true;
    // With skip 2 and times 1, calls one and two pass, the third fails and later ones pass again.
    // A negative times is not counted down, so the failure lasts until it is cleared or replaced.
    if (it->second.skip > 0) {
        --it->second.skip;
        return true;
    }
    if (it->second.times == 0) return true;
    if (it->second.times > 0) --it->second.times;
    return false;
}

Value* FakeHost::make(Type type) {
    // Values are held by pointer, so handles stay valid as the arena grows. No lock is taken here,
    // so values must be made by one thread at a time.
    arena.push_back(std::make_unique<Value>());
    arena.back()->type = type;
    return arena.back().get();
}

// Each call makes a new value, so two undefined handles differ; compare their types, not the
// handles.
addon_value FakeHost::undefinedValue() { return handle(make(Type::Undefined)); }
addon_value FakeHost::nullValue() { return handle(make(Type::Null)); }
addon_value FakeHost::boolean(bool b) {
    Value* v = make(Type::Boolean);
    v->boolean = b;
    return handle(v);
}
addon_value FakeHost::number(double d) {
    Value* v = make(Type::Number);
    v->number = d;
    return handle(v);
}
addon_value FakeHost::string(std::string s) {
    Value* v = make(Type::String);
    v->text = std::move(s);
    return handle(v);
}
addon_value FakeHost::symbol() { return handle(make(Type::Symbol)); }
addon_value FakeHost::arrayBuffer(std::vector<std::uint8_t> bytes) {
    Value* v = make(Type::ArrayBuffer);
    v->bytes = std::move(bytes);
    return handle(v);
}
addon_value FakeHost::array(std::vector<addon_value> elements) {
    Value* v = make(Type::Array);
    // Elements are shared with the array, not copied, so a later change to one shows through both.
    for (addon_value e : elements) v->elements.push_back(V(e));
    return handle(v);
}
addon_value FakeHost::object(std::vector<std::pair<std::string, addon_value>> properties) {
    Value* v = make(Type::Object);
    for (auto& [k, e] : properties) v->properties.emplace_back(k, V(e));
    return handle(v);
}

Value* FakeHost::property(addon_value object, const std::string& name) const {
    // The first match wins. That matters for object(), which accepts repeated names without
    // merging them.
    for (auto& [k, v] : V(object)->properties) {
        if (k == name) return v;
    }
    return nullptr;
}

addon_value FakeHost::call(const std::string& name, std::vector<addon_value> args) {
    Value* fn = property(exports(), name);
    if (fn == nullptr || fn->type != Type::Function) throw std::logic_error("no exported function " + name);
    return invoke(fn->callback, std::move(args));
}

addon_value FakeHost::invoke(addon_callback callback, std::vector<addon_value> args) {
    // The argument record lives on this stack frame, so the callback must not keep its info handle
    // after returning.
    CallInfo info;
    for (addon_value a : args) info.args.push_back(V(a));
    return callback(env(), reinterpret_cast<addon_callback_info>(&info));
}

addon_value FakeHost::invoke(const std::function<addon_value(addon_env, addon_callback_info)>& fn,
                             std::vector<addon_value> args) {
    CallInfo info;
    for (addon_value a : args) info.args.push_back(V(a));
    return fn(env(), reinterpret_cast<addon_callback_info>(&info));
}

void FakeHost::scheduleOnScript(addon_work_fn fn, void* data, addon_work_fn release) {
    {
        // Signalled under the lock: once it is released the script thread
        // may run the work and end this host.
        std::lock_guard<std::mutex> lock(queueLock_);
        queue_.emplace_back(fn, data, release);
        queueSignal_.notify_all();
    }
}

void FakeHost::scheduleWorker(addon_work_fn fn, void* data, addon_work_fn release) {
    std::lock_guard<std::mutex> lock(workersLock_);
    workers_.emplace_back([fn, data, release] {
        // The release function runs on the same worker, after the work has finished with its data.
        fn(data);
        if (release != nullptr) release(data);
    });
}

std::size_t FakeHost::pump() {
    std::size_t ran = 0;
    for (;;) {
        std::tuple<addon_work_fn, void*, addon_work_fn> item;
        {
            // The lock covers taking the item and not running it, so work may queue more work
            // without deadlock. Such follow-up items run in this same call and are counted.
            std::lock_guard<std::mutex> lock(queueLock_);
            if (queue_.empty()) return ran;
            item = queue_.front();
            queue_.pop_front();
        }
        auto [fn, data, release] = item;
        fn(data);
        if (release != nullptr) release(data);
        ++ran;
    }
}

PromiseState FakeHost::settle(addon_value promise, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so repeated wake-ups do not stretch the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump();
        if (get(promise).state != PromiseState::Pending) return get(promise).state;
        std::unique_lock<std::mutex> lock(queueLock_);
        // The queue is checked under its lock before waiting, so an item added just after pump()
        // returned is not missed.
        if (queueSignal_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) continue;
        // pump() takes the same non-recursive mutex, so the lock must be given up first. After a
        // timeout the promise may still be pending, and that is what is returned.
        lock.unlock();
        pump();
        return get(promise).state;
    }
}

void FakeHost::joinWorkers() {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(workersLock_);
        // The threads are moved out and joined without the lock, because a worker that schedules
        // another would otherwise wait for it forever.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

void FakeHost::failEntry(int index, int skip, int times) {
    std::lock_guard<std::mutex> lock(logLock_);
    // Replaces an earlier setting for this entry, with both counters starting afresh.
    failures_[index] = Failure{skip, times};
}

void FakeHost::clearFailures() {
    std::lock_guard<std::mutex> lock(logLock_);
    failures_.clear();
}

std::vector<int> FakeHost::callLog() const {
    std::lock_guard<std::mutex> lock(logLock_);
    return log_;
}

std::size_t FakeHost::callCount(int index) const {
    std::lock_guard<std::mutex> lock(logLock_);
    return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), index));
}

void FakeHost::clearLog() {
    std::lock_guard<std::mutex> lock(logLock_);
    log_.clear();
}

}  // namespace fakehost
