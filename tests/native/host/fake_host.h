#pragma once
// A host stand-in for C++ tests: an arena of script values with scopes, the
// script-thread queue pumped by the test, worker threads for off-thread work,
// failure injection for any table entry and a log of the entries called.
// One instance at a time (the table's entries are plain functions).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "addon_api.h"

extern "C" addon_value uxp_addon_init(addon_env env, addon_value exports, const HostApiTable* table);

namespace fakehost {

enum class Type { Undefined, Null, Boolean, Number, String, Object, Array, ArrayBuffer, Function, Promise, Error, Symbol };
enum class PromiseState { Pending, Resolved, Rejected };

struct Value {
    Type type = Type::Undefined;
    bool boolean = false;
    double number = 0.0;
    std::string text;                                      // string, error message
    std::string code;                                      // error code
    std::vector<std::pair<std::string, Value*>> properties;  // object, in insertion order
    std::vector<Value*> elements;                          // array
    std::vector<std::uint8_t> bytes;                       // ArrayBuffer
    addon_callback callback = nullptr;                     // function
    PromiseState state = PromiseState::Pending;            // promise
    Value* settledWith = nullptr;
    bool released = false;  // its scope was closed
    bool pinned = false;    // survives scope closing (exports, settled values)
};

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    static FakeHost& current();

    const HostApiTable* table() const { return &table_; }
    addon_env env() const { return reinterpret_cast<addon_env>(const_cast<FakeHost*>(this)); }

    using AddonInit = addon_value (*)(addon_env env, addon_value exports, const HostApiTable* table);
    // Loads the add-on: calls its init entry (the linked one unless given)
    // with a fresh exports object.
    addon_value init() { return initWith(&uxp_addon_init); }
    addon_value initWith(AddonInit initFunction);
    addon_value exports() const { return handle(exports_); }

    addon_value undefinedValue();
    addon_value nullValue();
    addon_value boolean(bool b);
    addon_value number(double d);
    addon_value string(std::string s);
    addon_value symbol();
    addon_value arrayBuffer(std::vector<std::uint8_t> bytes);
    addon_value array(std::vector<addon_value> elements);
    addon_value object(std::vector<std::pair<std::string, addon_value>> properties);

    static Value& get(addon_value v) { return *reinterpret_cast<Value*>(v); }
    static addon_value handle(Value* v) { return reinterpret_cast<addon_value>(v); }
    Value* property(addon_value object, const std::string& name) const;

    // Calls an exported function (or any native callback) with arguments, on the test thread.
    addon_value call(const std::string& name, std::vector<addon_value> args);
    addon_value invoke(addon_callback callback, std::vector<addon_value> args);
    addon_value invoke(const std::function<addon_value(addon_env, addon_callback_info)>& fn,
                       std::vector<addon_value> args);

    // Runs what was scheduled on the script thread; answers how many ran.
    std::size_t pump();
    // Pumps until the promise settles or the timeout passes; answers its state.
    PromiseState settle(addon_value promise, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void joinWorkers();

    // Entry `index` fails (status 1) after `skip` successful calls, `times` times (-1: always).
    void failEntry(int index, int skip = 0, int times = -1);
    void clearFailures();
    std::vector<int> callLog() const;
    std::size_t callCount(int index) const;
    void clearLog();

    // Runs on the thread that scheduled work for the script thread, once the
    // work is queued (a test may hold that thread there).
    std::function<void()> afterScheduleOnScript;

    std::vector<std::string> thrownErrors;  // messages thrown with the throw entry
    std::size_t openScopes = 0;
    std::size_t releasedValueUses = 0;  // uses of values whose scope was closed

    // Hooks used by the table's entry functions.
    bool enter(int index);
    Value* make(Type type);
    void scheduleOnScript(addon_work_fn fn, void* data, addon_work_fn release);
    void scheduleWorker(addon_work_fn fn, void* data, addon_work_fn release);
    std::vector<std::size_t> scopeMarks;
    std::deque<std::unique_ptr<Value>> arena;
    struct Deferred {
        Value* promise;
    };
    std::deque<std::unique_ptr<Deferred>> deferreds;
    struct CallInfo {
        std::vector<Value*> args;
    };

private:
    struct Failure {
        int skip;
        int times;
    };
    HostApiTable table_{};
    Value* exports_ = nullptr;
    mutable std::mutex logLock_;
    std::vector<int> log_;
    std::map<int, Failure> failures_;
    std::mutex queueLock_;
    std::condition_variable queueSignal_;
    std::deque<std::tuple<addon_work_fn, void*, addon_work_fn>> queue_;
    std::mutex workersLock_;
    std::vector<std::thread> workers_;
};

}  // namespace fakehost
