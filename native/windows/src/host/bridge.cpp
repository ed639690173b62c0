/*
 * Carries values between the script host and C++, and settles promises for work done off the
 * script thread. Script values are copied into owned JsValue trees under a shared budget, and
 * valueToJs builds script values back from such trees. A Task runs its body through start, stores
 * an outcome with setResult, and then calls finish, which queues the completion on the script
 * thread where the promise is settled. Each scheduled call carries its own heap-held shared
 * pointer, so the Task outlives the caller that started it. The remaining helpers check handler
 * arguments and word their refusals.
 */
#include "host/bridge.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "runtime/large_blocks.h"
#include "text/failure.h"

HostApiTable hostApi{};

// Throws the bare pointer, so the text must outlive the throw: pass a literal, not the contents of
// a local string. A handler for std::exception does not catch it; it needs one for const char* or
// a catch-all.
void VL_throwText(const char* text) { throw text; }

// ---- JsValue ---------------------------------------------------------------

JsValue::JsValue(JsValue&& other) noexcept : kind(other.kind), raw(other.raw) {
    // The raw bits carry whichever payload is live, owned pointers included. The source must be
    // turned to null, or both destructors would delete the same payload.
    other.kind = kNull;
    other.raw = 0;
}

// Frees the payload held so far before taking the new one. Without the self check, assigning a
// value to itself would delete the very payload it is about to keep.
JsValue& JsValue::operator=(JsValue&& other) noexcept {
    if (this != &other) {
        destroyJsValue(*this);
        kind = other.kind;
        raw = other.raw;
        other.kind = kNull;
        other.raw = 0;
    }
    return *this;
}

JsValue::~JsValue() { destroyJsValue(*this); }

JsValue JsValue::boolValue(bool value) {
    JsValue v;
    v.kind = kBoolean;
    v.boolean = value;
    return v;
}

JsValue JsValue::numberValue(double value) {
    JsValue v;
    v.kind = kNumber;
    v.number = value;
    return v;
}

// Text, array and object are the kinds that own heap memory. Deleting a container destroys its
// elements, which come back here, so the recursion is as deep as the nesting. Resetting to null
// makes a second call do nothing.
void destroyJsValue(JsValue& value) noexcept {
    switch (value.kind) {
        case JsValue::kString: delete value.text; break;
        case JsValue::kArray: delete value.array; break;
        case JsValue::kObject: delete value.object; break;
        default: break;
    }
    value.kind = JsValue::kNull;
    value.raw = 0;
}

JsValue makeStringValue(std::string text) {
    JsValue v;
    // Allocated before the kind is set: if the allocation throws, the value is still null and its
    // destructor has nothing to delete.
    v.text = new std::string(std::move(text));
    v.kind = JsValue::kString;
    return v;
}

// ---- script value -> JsValue -------------------------------------------------

std::string readJsString(addon_env env, addon_value value) {
    std::size_t length = 0;
    // The first call passes no buffer and just asks for the length in bytes; the second one
    // copies.
    hostCheck<host::GetStringFn>(host::kGetStringUtf8, env, value, static_cast<char*>(nullptr), std::size_t{0},
                                 &length);
    if (length == 0) return {};
    // Read straight into the answer, whose pages fault in large steps: a
    // request carrying base64 pixels is tens of megabytes, and the script
    // thread waits for every pass over it.
    auto text = velmora::runtime::freshLargeContainer<std::string>(length + 1);
    // The extra byte is room for the terminator. For "abc" the length is 3, the buffer 4 and the
    // copied count 3, and the resize then drops the terminator.
    std::size_t copied = 0;
    hostCheck<host::GetStringFn>(host::kGetStringUtf8, env, value, text.data(), length + 1, &copied);
    text.resize(std::min(copied, length));
    const std::size_t nul = text.find('\0');  // an embedded NUL cuts the text there
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

namespace {

// Bounds of one conversion. A script value is a graph, not a tree: a cycle is
// infinitely deep and shared children multiply, so both the depth and the
// number of values are capped, and a container is measured before it is walked.
constexpr int kMaxConvertedDepth = 64;
// 262,144 values, counted over the whole conversion and not for each container.
constexpr std::uint32_t kMaxConvertedValues = 1u << 18;

// One budget is passed by reference through the whole recursion. The depth rises and falls with
// the nesting, while the number of values left just shrinks, so many small siblings use it up as
// surely as one large array.
struct ConversionBudget {
    int depth = 0;
    std::uint32_t values = kMaxConvertedValues;

    void take(std::uint32_t count) {
        // Compared before subtracting, because the unsigned count would wrap round. After an array
        // of 200,000 elements 62,144 are left: a second array of that size still fits, one element
        // more is refused.
        if (count > values) VL_throwText("value too large");
        values -= count;
    }
};

// Holds one nesting level for as long as it lives, so the level is given back on a return and on
// an exception alike.
class DepthGuard {
public:
    explicit DepthGuard(ConversionBudget& budget) : budget_(budget) {
        // Level 64 is accepted and level 65 throws. The destructor does not run for a constructor
        // that throws, so the count stays raised, which does no harm because the budget is dropped
        // with the failed conversion.
        if (++budget_.depth > kMaxConvertedDepth) VL_throwText("value nested too deeply");
    }
    ~DepthGuard() { --budget_.depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    // A reference, so the guard must not outlive the budget it counts in.
    ConversionBudget& budget_;
};

// Declared ahead because objects and values convert each other in turn.
JsValue convertValue(addon_env env, addon_value value, ConversionBudget& budget);

// The caller must already hold a depth guard, since this function counts values but not levels.
// The target is emptied first, and a failure part way leaves it with the entries read so far.
void convertObject(addon_env env, addon_value object, JsObject& target, ConversionBudget& budget) {
    target.clear();
    addon_value names = nullptr;
    hostCheck<host::GetPropertyNamesFn>(host::kGetPropertyNames, env, object, &names);
    std::uint32_t count = 0;
    hostCheck<host::GetArrayLengthFn>(host::kGetArrayLength, env, names, &count);
    // Charged before the loop, so an oversized object is refused before any of its properties is
    // read.
    budget.take(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        addon_value name = nullptr;
        hostCheck<host::GetElementFn>(host::kGetElement, env, names, i, &name);
        // The key is cut at an embedded NUL like any other text, so two different names can end up
        // as the same key.
        std::string key = readJsString(env, name);
        addon_value property = nullptr;
        // Looked up by the host's own name value and not by the converted key, so a name that was
        // cut still finds its property.
        hostCheck<host::GetPropertyFn>(host::kGetProperty, env, object, name, &property);
        JsValue converted = convertValue(env, property, budget);
        target.emplace(std::move(key), std::move(converted));  // the first value of a key stays
    }
}

JsValue convertValue(addon_env env, addon_value value, ConversionBudget& budget) {
    std::uint32_t type = 0;
    hostCheck<host::TypeOfFn>(host::kTypeOf, env, value, &type);
    JsValue out;
    switch (type) {
        // The host reports undefined with this code as well, so both become null.
        case host::kNull: return out;
        case host::kBoolean: {
            bool b = false;
            hostCheck<host::GetBoolFn>(host::kGetBool, env, value, &b);
            return JsValue::boolValue(b);
        }
        case host::kNumber: {
            double d = 0.0;
            hostCheck<host::GetDoubleFn>(host::kGetDouble, env, value, &d);
            return JsValue::numberValue(d);
        }
        case host::kString: return makeStringValue(readJsString(env, value));
        case host::kObject: {
            DepthGuard level(budget);
            // Taken before the object is walked, so a cycle ends at the depth limit instead of
            // exhausting the stack.
            auto object = std::make_unique<JsObject>();
            convertObject(env, value, *object, budget);
            // Until this point the unique pointer owns the object, so an exception in the walk
            // frees what was built. The pointer is stored before the kind, so the value does not
            // claim a payload it lacks.
            out.object = object.release();
            out.kind = JsValue::kObject;
            return out;
        }
        default: break;
    }
    // Arrays arrive with a type code that the switch does not handle, so they are recognised by
    // this test. Anything else that gets here, such as a symbol or a function, is refused.
    bool isArray = false;
    hostCheck<host::TestValueFn>(host::kIsArray, env, value, &isArray);
    if (!isArray) VL_throwText("unsupported type");
    DepthGuard level(budget);
    std::uint32_t length = 0;
    hostCheck<host::GetArrayLengthFn>(host::kGetArrayLength, env, value, &length);
    // Must come before the reserve: the length is the script's word, and charging it first caps
    // the memory that one array can ask for.
    budget.take(length);
    auto array = std::make_unique<JsArray>();
    array->reserve(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        addon_value element = nullptr;
        hostCheck<host::GetElementFn>(host::kGetElement, env, value, i, &element);
        array->push_back(convertValue(env, element, budget));
    }
    out.array = array.release();
    out.kind = JsValue::kArray;
    return out;
}

}  // namespace

void readJsObject(addon_env env, addon_value object, JsObject& target) {
    // The outer object skips convertValue, so its level is taken here. That gives the same depth
    // limit as reading it through jsToValue.
    ConversionBudget budget;
    DepthGuard level(budget);
    convertObject(env, object, target, budget);
}

JsValue jsToValue(addon_env env, addon_value value) {
    ConversionBudget budget;
    return convertValue(env, value, budget);
}

// ---- JsValue -> script value -------------------------------------------------

addon_value valueToJs(addon_env env, const JsValue& value) {
    addon_value out = nullptr;
    // Recurses with no budget: a JsValue owns its children, so it is a finite tree without cycles.
    switch (value.kind) {
        case JsValue::kNull: hostCheck<host::GetValueFn>(host::kGetNull, env, &out); break;
        case JsValue::kBoolean: hostCheck<host::GetBooleanFn>(host::kGetBoolean, env, value.boolean, &out); break;
        case JsValue::kNumber: hostCheck<host::CreateDoubleFn>(host::kCreateDouble, env, value.number, &out); break;
        case JsValue::kString:
            hostCheck<host::CreateStringFn>(host::kCreateStringUtf8, env, value.text->data(), value.text->size(),
                                            &out);
            break;
        case JsValue::kArray: {
            hostCheck<host::GetValueFn>(host::kCreateArray, env, &out);
            std::uint32_t index = 0;
            for (const JsValue& element : *value.array) {
                addon_value converted = valueToJs(env, element);
                hostCheck<host::SetElementFn>(host::kSetElement, env, out, index++, converted);
            }
            break;
        }
        case JsValue::kObject: {
            hostCheck<host::GetValueFn>(host::kCreateObject, env, &out);
            for (const auto& [key, element] : *value.object) {
                addon_value name = nullptr;
                hostCheck<host::CreateStringFn>(host::kCreateStringUtf8, env, key.data(), key.size(), &name);
                addon_value converted = valueToJs(env, element);
                hostCheck<host::SetPropertyFn>(host::kSetProperty, env, out, name, converted);
            }
            break;
        }
        // An unknown kind gives a null handle, which is not the same as the script value null made
        // above.
        default: return nullptr;
    }
    return out;
}

// ---- errors ------------------------------------------------------------------

addon_value makeJsErrorFromCurrentException(addon_env env) {
    std::string message;
    try {
        // Rethrows the exception being handled to learn its type. This must run inside a catch
        // block; with no exception active, a bare throw ends the process.
        throw;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (const char* text) {
        message = text;
    } catch (...) {
        message = "The add-on failed with an error it cannot describe.";
    }
    addon_value code = nullptr;
    addon_value text = nullptr;
    addon_value error = nullptr;
    // These calls report by status, and the statuses are not read, since this already runs while
    // another failure is being handled. The handles start out null, so the caller must be ready
    // for a null answer.
    hostCall<host::CreateStringFn>(host::kCreateStringUtf8, env, "-1", std::size_t{2}, &code);
    hostCall<host::CreateStringFn>(host::kCreateStringUtf8, env, message.data(), message.size(), &text);
    hostCall<host::CreateErrorFn>(host::kCreateError, env, code, text, &error);
    return error;
}

// ---- Task --------------------------------------------------------------------

std::shared_ptr<Task> Task::create(std::string feature) {
    auto task = std::make_shared<Task>();
    // Kept so that start and finish can make further owners from a plain Task reference. It is a
    // weak link, because a strong one would make the Task own itself and never be freed.
    task->self = task;
    task->feature = std::move(feature);
    return task;
}

addon_value Task::start(const std::shared_ptr<Task>& task, addon_env env, const Execute& execute) {
    // The deferred is set from here until the completion takes it out, so a second start in
    // between would overwrite a promise that is still waiting.
    if (task->deferred != nullptr) VL_throwText("Tasks can only be used to schedule one operation");
    task->execute = execute;
    addon_value promise = nullptr;
    hostCheck<host::CreatePromiseFn>(host::kCreatePromise, env, &task->deferred, &promise);
    auto* handle = new std::shared_ptr<Task>(task->self);  // bad_weak_ptr if nothing owns it
    // Written before scheduling, because the body may begin on another thread at once and finish
    // reads this field there.
    task->env = env;
    if (hostCall<host::ScheduleFn>(host::kRunOffScriptThread, env, &Task::runExecute, static_cast<void*>(handle),
                                   &Task::releaseHandle) != 0) {
        // The host will never run the body: settle the promise now rather than
        // leave it pending.
        delete handle;
        Task::setResult(*task, makeStringValue(task->failureText("the host could not schedule the work.")), true);
        // Emptied before settling, so the same promise cannot be settled again through the Task.
        addon_deferred deferred = std::exchange(task->deferred, nullptr);
        settleTaskPromise(*task, env, deferred);
    }
    // Returned in both cases; when scheduling failed, the script receives a promise that has
    // already been dealt with.
    return promise;
}

// Only stores the outcome; the promise is settled later by the completion. It must therefore come
// before finish, and a later call replaces an earlier result.
void Task::setResult(Task& task, JsValue value, bool reject) {
    task.result = std::make_unique<JsValue>(std::move(value));
    task.reject = reject;
}

// Asks the host to run the completion on the script thread and answers its status, 0 for success.
// The completion is stored first because it may run before this function returns.
addon_status Task::finish(Task& task, const Complete& complete) {
    task.complete = complete;
    std::shared_ptr<Task> strong = task.self.lock();
    // Nobody owns the Task any more, so there is nothing left to hand to the host.
    if (!strong) return 1;
    auto* handle = new std::shared_ptr<Task>(std::move(strong));
    addon_status status = hostCall<host::ScheduleFn>(host::kRunOnScriptThread, task.env, &Task::runComplete,
                                                     static_cast<void*>(handle), &Task::releaseHandle);
    // A refused handle stays ours and is freed here; an accepted one is freed through
    // releaseHandle.
    if (status != 0) delete handle;
    return status;
}

void Task::runExecute(void* data) {
    Task& task = **static_cast<std::shared_ptr<Task>*>(data);
    try {
        // Runs from a copy, so replacing the Task's stored body meanwhile does not destroy the one
        // being executed. When the body returns normally nothing more happens here: it has to
        // store its result and call finish itself.
        Execute body = task.execute;
        body(task);
    } catch (...) {
        // A body that lets an exception out never finished its Task: finish it
        // here so the promise is rejected instead of left pending.
        try {
            std::string text;
            try {
                throw;
            } catch (const std::exception& e) {
                text = task.failureText(e.what());
            } catch (...) {
                text = task.unknownFailureText();
            }
            // Replaces any result the body had stored, so a failure after a partial success still
            // rejects. The handler around these lines swallows a second failure, which keeps
            // exceptions from crossing into the host.
            Task::setResult(task, makeStringValue(std::move(text)), true);
            Task::finish(task, &settleTaskPromise);
        } catch (...) {
        }
    }
}

void Task::runComplete(void* data) {
    Task& task = **static_cast<std::shared_ptr<Task>*>(data);
    // Taken out before the completion runs, so the Task no longer holds it even if the completion
    // throws.
    addon_deferred deferred = std::exchange(task.deferred, nullptr);
    try {
        Complete completion = task.complete;
        completion(task, task.env, deferred);
    } catch (...) {
    }
}

// Drops one owner. If it was the last one, the Task and its stored result are destroyed here.
void Task::releaseHandle(void* data) { delete static_cast<std::shared_ptr<Task>*>(data); }

std::string Task::failureText(const std::string& message) const { return feature + " failed: " + message; }

std::string Task::unknownFailureText() const { return feature + " failed with an unknown native error."; }

addon_status closeHostScope::close() {
    // Lets an early close and a later one coexist: the scope is emptied before the host call, and
    // a second call answers 0 without reaching the host.
    if (scope_ == nullptr) return 0;
    addon_value_scope scope = std::exchange(scope_, nullptr);
    return hostCall<host::CloseScopeFn>(host::kCloseScope, env_, scope);
}

// Rejects with a plain text value, not an Error object. It works by status codes, so it can be
// used inside the catch blocks that handle a failed settlement.
void VL_rejectWithText(addon_env env, addon_deferred deferred, const std::string& text) {
    addon_value message = nullptr;
    if (hostCall<host::CreateStringFn>(host::kCreateStringUtf8, env, text.data(), text.size(), &message) == 0) {
        hostCall<host::SettleDeferredFn>(host::kRejectDeferred, env, deferred, message);
    }
}

// When this answers false the promise has already been dealt with, so the caller must return
// without settling it again.
bool VL_openSettleScope(Task& task, addon_env env, addon_deferred deferred, addon_value_scope& scope) {
    scope = nullptr;
    if (hostCall<host::OpenScopeFn>(host::kOpenScope, env, &scope) == 0) return true;
    VL_rejectWithText(env, deferred, task.failureText("the host could not open a value scope."));
    return false;
}

void settleTaskPromise(Task& task, addon_env env, addon_deferred deferred) {
    addon_value_scope scope = nullptr;
    if (!VL_openSettleScope(task, env, deferred, scope)) return;
    // Closes the scope on every way out, including the rejections in the handlers below, which
    // still create their text inside it.
    closeHostScope guard(env, scope);
    try {
        if (!task.result) VL_throwText("No result was set");
        addon_value value = valueToJs(env, *task.result);
        // The stored flag picks between the two host calls; the value is converted in the same way
        // for both.
        hostCheck<host::SettleDeferredFn>(task.reject ? host::kRejectDeferred : host::kResolveDeferred, env, deferred,
                                          value);
    } catch (const char* text) {
        // "No result was set" or a failed conversion: reject rather than leave
        // the promise pending.
        VL_rejectWithText(env, deferred, task.failureText(std::string(text) + "."));
    } catch (const std::exception& e) {
        VL_rejectWithText(env, deferred, task.failureText(e.what()));
    }
}

// ---- handler helpers ---------------------------------------------------------

std::vector<addon_value> VL_readArguments(addon_env env, addon_callback_info info, std::size_t capacity,
                                          std::size_t* passed) {
    std::vector<addon_value> args(capacity, nullptr);
    // Goes in as the room available and comes out as the host's own count. Slots start as null
    // handles, so one the host leaves untouched can be told apart.
    std::size_t count = capacity;
    hostCheck<host::GetCallbackInfoFn>(host::kGetCallbackInfo, env, info, &count, args.data(),
                                       static_cast<addon_value*>(nullptr), static_cast<void**>(nullptr));
    if (passed != nullptr) *passed = count;
    return args;
}

namespace {

// What a script passed, in the words of the script side.
std::string passedKind(addon_env env, addon_value value, std::uint32_t type) {
    switch (type) {
        case host::kNull:
            return "undefined or null";  // the host gives both one code
        case host::kBoolean:
            return "a boolean";
        case host::kNumber:
            return "a number";
        case host::kString:
            return "a text";
        case 5:
            return "a symbol";
        case 7:
            return "a function";
        default:
            break;
    }
    bool isArray = false;
    // Probes by status and not by exception, so that a failing probe cannot replace the refusal
    // being worded. The flag then stays false and the text becomes less exact.
    hostCall<host::TestValueFn>(host::kIsArray, env, value, &isArray);
    if (isArray) return "an array";
    // Tested after the array check, because an array does not carry the object code and would
    // otherwise be described as an unknown kind.
    if (type != host::kObject) return "a value of another kind";
    bool isBuffer = false;
    hostCall<host::TestValueFn>(host::kIsArrayBuffer, env, value, &isBuffer);
    return isBuffer ? "an ArrayBuffer" : "an object";
}

std::uint32_t typeOf(addon_env env, addon_value value) {
    std::uint32_t type = 0;
    hostCheck<host::TypeOfFn>(host::kTypeOf, env, value, &type);
    return type;
}

}  // namespace

std::string VL_requireString(addon_env env, addon_value value, const char* function, const char* argument) {
    // The kind is asked before anything is read: a typed array, a huge array
    // or an object with getters is refused without walking it (or running
    // script code), exactly as any other value that is not a string.
    const std::uint32_t type = typeOf(env, value);
    if (type != host::kString) {
        VL_fail(std::string(function) + " expects " + argument + ", not " + passedKind(env, value, type) + ".");
    }
    return readJsString(env, value);
}

std::string VL_requireRequestText(addon_env env, addon_value value, const char* function) {
    const std::uint32_t type = typeOf(env, value);
    if (type != host::kString) {
        // An object is most likely a request not yet turned into its text.
        VL_fail(std::string(function) + " expects its request as a JSON text, not " + passedKind(env, value, type) +
                (type == host::kObject ? ": pass JSON.stringify(request)." : "."));
    }
    return readJsString(env, value);
}

std::pair<const std::uint8_t*, std::size_t> VL_requireArrayBuffer(addon_env env, addon_value value,
                                                                  const std::string& refusal, const char* function,
                                                                  const char* argument) {
    // Asks for exactly an ArrayBuffer, so a typed array that views one is refused too. The
    // caller's own sentence opens the message and the detail follows it.
    bool isBuffer = false;
    hostCheck<host::TestValueFn>(host::kIsArrayBuffer, env, value, &isBuffer);
    if (!isBuffer) {
        VL_fail(refusal + " " + function + " expects " + argument + " as an ArrayBuffer, not " +
                passedKind(env, value, typeOf(env, value)) + ".");
    }
    void* data = nullptr;
    std::size_t length = 0;
    hostCheck<host::GetArrayBufferInfoFn>(host::kGetArrayBufferInfo, env, value, &data, &length);
    // Points into the script's buffer without copying. The caller must keep that buffer alive for
    // as long as it reads the bytes.
    return {static_cast<const std::uint8_t*>(data), length};
}

addon_value VL_makeString(addon_env env, const std::string& text) {
    addon_value out = nullptr;
    hostCheck<host::CreateStringFn>(host::kCreateStringUtf8, env, text.data(), text.size(), &out);
    return out;
}

addon_value VL_makeNumber(addon_env env, double number) {
    addon_value out = nullptr;
    hostCheck<host::CreateDoubleFn>(host::kCreateDouble, env, number, &out);
    return out;
}

addon_value VL_makeBoolean(addon_env env, bool value) {
    addon_value out = nullptr;
    hostCheck<host::GetBooleanFn>(host::kGetBoolean, env, value, &out);
    return out;
}

// Copies the bytes into memory the host allocated, so the caller keeps its own buffer and may free
// it afterwards.
addon_value VL_makeArrayBuffer(addon_env env, const std::uint8_t* bytes, std::size_t length) {
    void* data = nullptr;
    addon_value out = nullptr;
    hostCheck<host::CreateArrayBufferFn>(host::kCreateArrayBuffer, env, length, &data, &out);
    // Skipped for an empty buffer, where either pointer may be null: memcpy does not allow null
    // even for zero bytes.
    if (length > 0) std::memcpy(data, bytes, length);
    return out;
}

VL_RenderStatsText& VL_lastRenderStatsJson() {
    // Made on first use and never deleted, so the reference remains usable while other static
    // objects are being destroyed at exit. The starting text is valid JSON, so a reader that asks
    // before anything has been recorded can still parse it.
    static auto* stats = new VL_RenderStatsText{{}, "{\"backend\":\"CPU\",\"status\":\"not_run\"}"};
    return *stats;
}
