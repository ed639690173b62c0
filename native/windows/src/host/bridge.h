#pragma once
// The layer between the host's function table and the add-on: host calls,
// the add-on's own variant value, promise-backed tasks and error conversion.
// No host value is touched off the script thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "addon_api.h"

// Process-wide copy of the host's table: zeros until uxp_addon_init, then never written.
extern HostApiTable hostApi;

// Bridge failures are plain-text exceptions (not std::exception); the script
// side reads their text as the error's message.
[[noreturn]] void VL_throwText(const char* text);

// Calls entry `index` of hostApi as `Fn`; a missing entry is a failure status.
template <typename Fn, typename... Args>
addon_status hostCall(int index, Args... args) {
    void* entry = hostApi.entries[index];
    if (entry == nullptr) return 1;
    return reinterpret_cast<Fn>(entry)(args...);
}

// Same, raising "error" on a non-zero status.
template <typename Fn, typename... Args>
void hostCheck(int index, Args... args) {
    if (hostCall<Fn>(index, args...) != 0) VL_throwText("error");
}

struct JsValue;
using JsArray = std::vector<JsValue>;
using JsObject = std::map<std::string, JsValue>;  // keys unique, ascending byte order

// The add-on's own variant: a kind and one 8-byte payload that it owns.
struct JsValue {
    enum Kind : std::uint32_t { kNull = 0, kBoolean = 1, kNumber = 2, kString = 3, kArray = 4, kObject = 5 };

    std::uint32_t kind = kNull;
    union {
        bool boolean;
        double number;
        std::string* text;
        JsArray* array;
        JsObject* object;
        std::uint64_t raw = 0;
    };

    JsValue() = default;
    JsValue(JsValue&& other) noexcept;
    JsValue& operator=(JsValue&& other) noexcept;
    JsValue(const JsValue&) = delete;
    JsValue& operator=(const JsValue&) = delete;
    ~JsValue();

    static JsValue boolValue(bool value);
    static JsValue numberValue(double value);
};

void destroyJsValue(JsValue& value) noexcept;
JsValue makeStringValue(std::string text);

std::string readJsString(addon_env env, addon_value value);
// Script values are converted at most 64 containers deep and 2^18 values in
// all (so a cyclic value is refused); a container is measured before its
// contents are read. Beyond either bound the text exception "value nested too
// deeply" or "value too large" is raised.
void readJsObject(addon_env env, addon_value object, JsObject& target);
JsValue jsToValue(addon_env env, addon_value value);
addon_value valueToJs(addon_env env, const JsValue& value);

// The script-side error value for the exception being handled: code "-1" and
// the message (of a standard exception or a plain text). Call only inside a
// catch block.
addon_value makeJsErrorFromCurrentException(addon_env env);

// One asynchronous operation with its promise, always owned by a shared pointer.
struct Task {
    using Execute = std::function<void(Task&)>;
    using Complete = std::function<void(Task&, addon_env, addon_deferred)>;

    std::weak_ptr<Task> self;
    Execute execute;
    Complete complete;
    addon_deferred deferred = nullptr;
    std::unique_ptr<JsValue> result;
    bool reject = false;
    addon_env env = nullptr;
    // Names the feature in the rejection that settles a promise whose body or
    // completion failed on its own ("<feature> failed: ..."): no promise is
    // left pending.
    std::string feature;

    static std::shared_ptr<Task> create(std::string feature = "Native operation");
    static addon_value start(const std::shared_ptr<Task>& task, addon_env env, const Execute& execute);
    static void setResult(Task& task, JsValue value, bool reject);
    static addon_status finish(Task& task, const Complete& complete);

    static void runExecute(void* data);
    static void runComplete(void* data);
    static void releaseHandle(void* data);

    std::string failureText(const std::string& message) const;
    std::string unknownFailureText() const;
};

// Closes a value scope when a completion is left by an exception.
class closeHostScope {
public:
    closeHostScope(addon_env env, addon_value_scope scope) : env_(env), scope_(scope) {}
    ~closeHostScope() { close(); }
    addon_status close();
    closeHostScope(const closeHostScope&) = delete;
    closeHostScope& operator=(const closeHostScope&) = delete;

private:
    addon_env env_;
    addon_value_scope scope_;
};

// Opens the value scope a completion settles `deferred` in. When the host
// cannot open one, rejects the promise with the task's text (a plain
// rejection may still get through) and answers false.
bool VL_openSettleScope(Task& task, addon_env env, addon_deferred deferred, addon_value_scope& scope);

// The standard completion: resolves or rejects with the converted result.
void settleTaskPromise(Task& task, addon_env env, addon_deferred deferred);

// Last-resort settlement of a promise whose completion could not produce its
// value: rejects with a string, ignoring statuses (nothing more can be done).
void VL_rejectWithText(addon_env env, addon_deferred deferred, const std::string& text);

// Helpers for handlers: read arguments, make answers.
std::vector<addon_value> VL_readArguments(addon_env env, addon_callback_info info, std::size_t capacity,
                                          std::size_t* passed = nullptr);
// The argument's text. Anything else is refused before any of its contents is
// read, naming the function, the argument and what was passed: "<function>
// expects <argument>, not a number." (`argument` says what it must be: "the
// job file path as a text").
std::string VL_requireString(addon_env env, addon_value value, const char* function, const char* argument);

// A request text: as VL_requireString for "its request as a JSON text"; an
// object (a request not yet turned into JSON text) is told to pass
// JSON.stringify(request).
std::string VL_requireRequestText(addon_env env, addon_value value, const char* function);

// The bytes of an ArrayBuffer argument; anything else is refused with
// `refusal` followed by "<function> expects <argument> as an ArrayBuffer, not
// a text."
std::pair<const std::uint8_t*, std::size_t> VL_requireArrayBuffer(addon_env env, addon_value value,
                                                                  const std::string& refusal, const char* function,
                                                                  const char* argument);
addon_value VL_makeString(addon_env env, const std::string& text);
addon_value VL_makeNumber(addon_env env, double number);
addon_value VL_makeBoolean(addon_env env, bool value);
addon_value VL_makeArrayBuffer(addon_env env, const std::uint8_t* bytes, std::size_t length);

// Process-wide text of the last preview render's statistics, with its lock.
// Created on first use and never destroyed: detached threads may outlive unload.
struct VL_RenderStatsText {
    std::mutex lock;
    std::string json;
};
VL_RenderStatsText& VL_lastRenderStatsJson();
