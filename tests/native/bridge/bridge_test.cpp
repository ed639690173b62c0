/*
 * Drives the bridge between script values and C++ through a fake host and checks what the script
 * would get back: converted values, error values, registered exports and settled promises. Each
 * fixture test starts with a freshly initialised host, calls a function by name or through a
 * descriptor, and inspects what the host recorded. The asynchronous tests copy a registered
 * descriptor, swap in an operation steered by a global mode, and settle the promise before reading
 * it. Host failures are armed right before the step meant to meet them, after the workers are
 * joined where a worker might otherwise run into them. The mode and the progress counters are
 * global, so tests that depend on their value store it first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "addon.h"
#include "fake_host.h"
#include "runtime/cancellation.h"

using fakehost::FakeHost;
using fakehost::PromiseState;
using fakehost::Type;

namespace {

// GoogleTest builds a new fixture for each test, so the exports, the call log and armed failures
// start afresh. Globals such as the progress counters do not.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override { host.init(); }
    FakeHost host;
};

// Expects the call to have returned an error object as its value. The ASSERT leaves this helper
// alone, so on a wrong type the calling test still runs on.
void expectScriptError(addon_value result, const std::string& message) {
    const auto& v = FakeHost::get(result);
    ASSERT_EQ(v.type, Type::Error);
    EXPECT_EQ(v.code, "-1");
    EXPECT_EQ(v.text, message);
}

}  // namespace

TEST_F(Bridge, ValuesConvertBothWays) {
    // Object keys come back in ascending byte order whatever order they were read in.
    addon_value source = host.object({{"zeta", host.number(2.5)},
                                      {"Alpha", host.boolean(true)},
                                      {"list", host.array({host.string("a"), host.nullValue(), host.number(-1)})},
                                      {"gone", host.undefinedValue()},
                                      {"nested", host.object({{"k", host.string("v")}})}});
    JsValue value = jsToValue(host.env(), source);
    ASSERT_EQ(value.kind, JsValue::kObject);
    EXPECT_EQ(value.object->at("gone").kind, JsValue::kNull);  // undefined reads as null
    ASSERT_EQ(value.object->at("list").kind, JsValue::kArray);
    EXPECT_EQ(value.object->at("list").array->size(), 3u);

    // Undefined was already read as null, so the way back cannot restore it: "gone" leaves as a
    // null property instead of vanishing.
    const auto& out = FakeHost::get(valueToJs(host.env(), value));
    ASSERT_EQ(out.type, Type::Object);
    std::vector<std::string> keys;
    for (auto& [k, v] : out.properties) keys.push_back(k);
    // Byte order puts the upper-case "Alpha" before every lower-case key, although it was read
    // second.
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "gone", "list", "nested", "zeta"}));
    // The indices below follow the sorted keys: 0 is Alpha, 1 gone, 2 list, 3 nested and 4 zeta.
    EXPECT_EQ(out.properties[0].second->type, Type::Boolean);
    EXPECT_EQ(out.properties[1].second->type, Type::Null);
    EXPECT_EQ(out.properties[2].second->elements[0]->text, "a");
    EXPECT_EQ(out.properties[2].second->elements[2]->number, -1.0);
    EXPECT_EQ(out.properties[3].second->properties[0].second->text, "v");
    EXPECT_EQ(out.properties[4].second->number, 2.5);
}

TEST_F(Bridge, StringsKeepTheirBytesOnTheWayOutAndStopAtNulOnTheWayIn) {
    // The explicit length of 5 keeps the NUL and the "cd" behind it; built from the literal alone,
    // the string would end at "ab".
    const std::string withNul("ab\0cd", 5);
    EXPECT_EQ(readJsString(host.env(), host.string(withNul)), "ab");
    const auto& written = FakeHost::get(valueToJs(host.env(), makeStringValue(withNul)));
    EXPECT_EQ(written.text, withNul);

    // Drops the reads made above, so that the count below covers the empty string alone.
    host.clearLog();
    EXPECT_EQ(readJsString(host.env(), host.string("")), "");
    // One host call settles an empty string; a second call to fetch zero bytes would make this 2.
    EXPECT_EQ(host.callCount(host::kGetStringUtf8), 1u);
}

TEST_F(Bridge, HostFailuresReachTheScriptInTheirOwnWords) {
    // A failing host read is the bridge's plain "error", not an anonymous failure.
    host.failEntry(host::kGetStringUtf8, 0, 1);
    // The read that fails is that of the request argument, so the script gets an error value
    // straight from the call and not a promise that rejects later.
    expectScriptError(host.call("preview_orton_async", {host.string("{}")}), "error");
}

// Text of the plain exception a conversion raised; empty when it converted.
std::string conversionRefusal(addon_env env, addon_value value) {
    // Refusals are thrown as plain C strings, not as std::exception objects. An exception of
    // another type passes through this helper and fails the calling test.
    try {
        (void)jsToValue(env, value);
    } catch (const char* text) {
        return text;
    }
    return {};
}

TEST_F(Bridge, ConversionRefusesCyclesDeepNestingAndHugeValues) {
    // An object holding itself, and 40 levels that each hold the next twice:
    // shallow, but 2^40 values to read without a budget.
    addon_value cycle = host.object({{"a", host.number(1)}});
    // The loop is closed by editing the fake host's own record, because host.object takes values
    // that already exist and so cannot name itself.
    FakeHost::get(cycle).properties.push_back({"self", &FakeHost::get(cycle)});
    addon_value doubling = host.nullValue();
    // Both properties hold the same child, so building this takes 40 objects, while reading it
    // doubles the work at each level. At depth 40 it stays under the nesting limit of 64, which
    // leaves the size budget to refuse it.
    for (int level = 0; level < 40; ++level) doubling = host.object({{"l", doubling}, {"r", doubling}});
    EXPECT_EQ(conversionRefusal(host.env(), cycle), "value nested too deeply");
    EXPECT_EQ(conversionRefusal(host.env(), doubling), "value too large");

    // Arrays nested 64 deep convert; one more level is refused, as are arrays
    // that nest objects, and neither depends on recursion the stack cannot hold.
    auto nested = [&](int depth, bool objects) {
        addon_value v = host.number(7);
        // The condition groups as (objects and odd i). With objects set, even steps wrap in an
        // array and odd ones in an object: depth 4 gives an object holding an array holding an
        // object holding [7].
        for (int i = 0; i < depth; ++i) v = objects && i % 2 ? host.object({{"k", v}}) : host.array({v});
        return v;
    };
    // The number in the middle is not counted as a level: 64 containers around it pass and 65 do
    // not.
    EXPECT_EQ(conversionRefusal(host.env(), nested(64, false)), "");
    EXPECT_EQ(conversionRefusal(host.env(), nested(64, true)), "");
    EXPECT_EQ(conversionRefusal(host.env(), nested(65, false)), "value nested too deeply");
    EXPECT_EQ(conversionRefusal(host.env(), nested(10000, true)), "value nested too deeply");

    // A container is measured before it is read: no element of an array past
    // the budget is fetched.
    std::vector<addon_value> many(300000, host.nullValue());
    addon_value huge = host.array(many);
    // The conversions above fetched elements too; without clearing the log, the zero below could
    // not hold.
    host.clearLog();
    EXPECT_EQ(conversionRefusal(host.env(), huge), "value too large");
    EXPECT_EQ(host.callCount(host::kGetElement), 0u);

    // A handler refuses such a value by its kind before converting anything.
    expectScriptError(host.call("my_echo", {cycle}), "my_echo expects the job file path as a text, not an object.");
}

TEST_F(Bridge, AStringArgumentOfAnotherKindIsRefusedUnread) {
    // The object row poses as an array with a length of 1e9 and a "0" property. It has to be
    // refused as an object before either property is looked at.
    const std::vector<std::pair<std::string, addon_value>> wrongKinds = {
        {"an array", host.array(std::vector<addon_value>(1000, host.number(1)))},
        {"an object", host.object({{"length", host.number(1e9)}, {"0", host.string("x")}})},
        {"a number", host.number(5)},
        {"undefined or null", host.undefinedValue()},
        {"an ArrayBuffer", host.arrayBuffer(std::vector<std::uint8_t>(64, 1))},
    };
    for (const auto& [kind, value] : wrongKinds) {
        SCOPED_TRACE(kind);
        // Cleared once per kind, so the zero counts at the end cover all four calls made for it.
        host.clearLog();
        // A synchronous, a task and a thread-family function alike; a request
        // given as an object is told how to pass it.
        const bool object = kind == "an object" || kind == "an ArrayBuffer";
        expectScriptError(host.call("my_echo", {value}),
                          "my_echo expects the job file path as a text, not " + kind + ".");
        // The asynchronous functions answer a wrong kind with an error value as well, not with a
        // rejected promise.
        expectScriptError(host.call("my_echo_async", {value}),
                          "my_echo_async expects the job file path as a text, not " + kind + ".");
        // Objects and ArrayBuffers get the JSON.stringify hint; an array, a number or undefined
        // gets the plain sentence.
        expectScriptError(host.call("preview_orton_async", {value}),
                          "preview_orton_async expects its request as a JSON text, not " + kind +
                              (object ? ": pass JSON.stringify(request)." : "."));
        expectScriptError(host.call("live_cache_begin", {value}),
                          "live_cache_begin (star_glow_cache_begin) expects its metadata as a text, not " + kind + ".");
        // These are the entries that would read a value's content. Asking for its type is left out
        // of the list, since the message has to name the kind.
        for (int entry : {host::kGetPropertyNames, host::kGetProperty, host::kGetElement, host::kGetArrayLength,
                          host::kGetStringUtf8}) {
            EXPECT_EQ(host.callCount(entry), 0u) << "entry " << entry;
        }
    }
}

// One row per handler family (and per hand-written handler): each names the
// function the script called, the argument and what it was given, never the
// C++ words of a failed conversion.
TEST_F(Bridge, IllTypedArgumentsAreNamedByFunctionAndArgument) {
    struct Case {
        const char* function;
        std::vector<addon_value> args;
        std::string message;
    };
    // Arguments are checked in order, and the first wrong one is named. Rows aimed at the buffer
    // therefore pass a proper text first, while apply_arcsinh_buffer gets a real ArrayBuffer
    // behind its wrong settings. Functions exported under two names give both in the message:
    // star_glow_cache_commit is called here, yet live_cache_commit comes first in the text.
    const std::vector<Case> cases = {
        {"preview_milky_way_async",
         {host.boolean(true)},
         "preview_milky_way_async expects its request as a JSON text, not a boolean."},
        {"preview_star_reduction_async",
         {host.number(2)},
         "preview_star_reduction_async expects its request as a JSON text, not a number."},
        {"apply_dynamic_contrast_buffer_async",
         {host.undefinedValue()},
         "apply_dynamic_contrast_buffer_async expects its request as a JSON text, not undefined or null."},
        {"apply_arcsinh_buffer",
         {host.number(1), host.arrayBuffer({1, 2, 3})},
         "apply_arcsinh_buffer expects its settings as a JSON text, not a number."},
        {"apply_milky_way_buffer",
         {host.string("{}"), host.string("AAAA")},
         "Milky Way buffer apply requires an ArrayBuffer. apply_milky_way_buffer expects the pixels as an "
         "ArrayBuffer, not a text."},
        {"preview_invert", {host.array({})}, "preview_invert expects its payload as a text, not an array."},
        {"star_glow_cache_commit",
         {host.symbol()},
         "live_cache_commit (star_glow_cache_commit) expects its metadata as a text, not a symbol."},
        {"live_cache_chunk_buffer",
         {host.string("1|0"), host.number(3)},
         "Star Glow binary cache transfer requires an ArrayBuffer. live_cache_chunk_buffer "
         "(star_glow_cache_chunk_buffer) expects the chunk as an ArrayBuffer, not a number."},
        {"arcsinh_viewport_cache_chunk_buffer",
         {host.number(1), host.arrayBuffer({1})},
         "arcsinh_viewport_cache_chunk_buffer expects its metadata as a text, not a number."},
        {"live_set_preview_generation",
         {host.number(3)},
         "live_set_preview_generation expects the generation as a text, not a number."},
        {"my_start_job_background",
         {host.number(1)},
         "my_start_job_background expects the job file path as a text, not a number."},
        {"apply_orton_buffer_async",
         {host.string("{}"), host.object({})},
         "Asynchronous Orton Apply source must be an ArrayBuffer. apply_orton_buffer_async expects the source "
         "pixels as an ArrayBuffer, not an object."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        expectScriptError(host.call(c.function, c.args), c.message);
    }
}

TEST_F(Bridge, StandardExceptionKeepsItsMessageEvenWhenEmpty) {
    try {
        throw std::runtime_error("");
    } catch (...) {
        // The helper reads the exception being handled, so it has to be called inside a catch
        // block. An empty what() must stay empty and not be swapped for a fallback text.
        expectScriptError(makeJsErrorFromCurrentException(host.env()), "");
    }
}

TEST_F(Bridge, RegistersEveryFunctionAndReportsRegistrationFailures) {
    // Adding or removing an export changes this number, the 55 further down and the count in the
    // add-on DLL test.
    EXPECT_EQ(FakeHost::get(host.exports()).properties.size(), 56u);
    EXPECT_TRUE(host.thrownErrors.empty());

    struct Case {
        int entry;
        int skip;  // which registration fails (catalogue index)
        const char* name;
        const char* message;
    };
    // The skip value lets that many calls of the entry pass first, so it equals the index of the
    // export that fails: 0 is the first one and 55 the last of the 56.
    const Case cases[] = {
        {host::kCreateFunction, 0, "my_function", "Unable to wrap native function"},
        {host::kCreateFunction, 1, "preview_invert", "Unable to wrap preview function"},
        {host::kCreateFunction, 22, "cpu_brand", "Unable to wrap CPU brand function"},
        {host::kSetNamedProperty, 13, "live_cache_preview_async", "Unable to populate shared live cache preview export"},
        {host::kSetNamedProperty, 55, "my_echo_async", "Unable to populate exports"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // SetUp has already registered everything once. Without emptying the exports, the function
        // under test would still be there from that first round.
        FakeHost::get(host.exports()).properties.clear();
        host.thrownErrors.clear();
        host.failEntry(c.entry, c.skip, 1);
        host.init();
        // Ends the injected failure before the lookups below, so they see the host working
        // normally.
        host.clearFailures();
        // One failed entry raises exactly one error, with the wording of its own group of exports.
        ASSERT_EQ(host.thrownErrors, std::vector<std::string>{c.message});
        // Registration goes on, and a failed entry is never bound to another function.
        EXPECT_EQ(FakeHost::get(host.exports()).properties.size(), 55u);
        EXPECT_EQ(host.property(host.exports(), c.name), nullptr);
    }
}

TEST_F(Bridge, VersionAndBrandAnswerText) {
    EXPECT_EQ(FakeHost::get(host.call("my_function", {})).text, "Velmora Native Add-on v32.7");
    EXPECT_FALSE(FakeHost::get(host.call("cpu_brand", {})).text.empty());
    // The failure is armed for a single string creation, which the version text meets; the error
    // value made afterwards can still carry its own text.
    host.failEntry(host::kCreateStringUtf8, 0, 1);
    expectScriptError(host.call("my_function", {}), "error");
}

TEST(CpuBrand, IsTidied) {
    // Runs of white space shrink to one space and the ends are trimmed: "A\v\fB" holds two such
    // bytes and yields "A B". Text with nothing left after that becomes "CPU".
    const std::pair<std::string, std::string> cases[] = {
        {std::string(48, ' '), "CPU"},
        {"", "CPU"},
        {"  Fast  Core\t\tX1 \r\n", "Fast Core X1"},
        {"Plain", "Plain"},
        {"A\v\fB", "A B"},
    };
    for (const auto& [raw, tidy] : cases) EXPECT_EQ(VL_tidyCpuBrand(raw), tidy) << raw;
}

TEST(Progress, IsOnlyRaisedAndClamped) {
    // Progress is held in thousandths. The steps run on one counter: 0.5 stores 500, 0.3 would be
    // 300 and is ignored, 1.7 is cut to 1000, and -0.2 changes nothing.
    std::atomic<std::uint32_t> value{0};
    const struct {
        double fraction;
        std::uint32_t expected;
    } steps[] = {{0.5, 500}, {0.3, 500}, {1.7, 1000}, {-0.2, 1000}};
    for (const auto& s : steps) {
        VL_raiseProgress(value, s.fraction);
        EXPECT_EQ(value.load(), s.expected) << s.fraction;
    }
    // Starting from zero shows the lower clamp by itself: -0.2 must count as 0, not turn into a
    // huge unsigned number that would win as the larger value.
    value.store(0);
    VL_raiseProgress(value, -0.2);
    EXPECT_EQ(value.load(), 0u);
    // NaN compares false with every number, so a clamp built from comparisons alone can let it
    // through; the counter has to stay as it was.
    VL_raiseProgress(value, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(value.load(), 0u);
    // 0.0005 is half a thousandth. Rounding half to even would give 0 here and the counter would
    // not move.
    VL_raiseProgress(value, 0.0005);  // rounds half away from zero
    EXPECT_EQ(value.load(), 1u);
    EXPECT_DOUBLE_EQ(VL_readProgress(value), 0.001);
}

// ---- the asynchronous outcomes ------------------------------------------------

namespace {

// The four ways an operation can end: a result, a standard exception, a cancellation, and a thrown
// value that is no exception class.
enum class Mode { Success, StandardError, Cancelled, Unknown };
// The operations below are plain functions without captures, so the test steers them through this
// global. It is atomic because the test sets it while the operations may read it on a worker
// thread.
std::atomic<Mode> g_mode{Mode::Success};

std::string textOperation(const std::string& request) {
    switch (g_mode.load()) {
        case Mode::Success: return "done:" + request;
        case Mode::StandardError: throw std::runtime_error("bad input");
        case Mode::Cancelled: throw velmora::runtime::OperationCancelled();
        // An int does not derive from std::exception, so only a catch-all handler can turn it into
        // an outcome.
        case Mode::Unknown: throw 42;
    }
    return {};
}

// Reports a quarter done before it succeeds or throws, which leaves 250 in the feature's progress
// counter.
std::vector<std::uint8_t> bytesOperation(const std::string& request, const VL_ProgressCallback& progress) {
    progress(0.25);
    const std::string text = textOperation(request);
    return {text.begin(), text.end()};
}

struct Outcome {
    PromiseState state;
    Type type;
    std::string text;  // string outcome, or the bytes of an ArrayBuffer
};

// The promise must have settled, because settledWith is followed without a check; callers assert
// that first.
Outcome outcomeOf(const fakehost::Value& promise) {
    const auto& v = *promise.settledWith;
    std::string text = v.type == Type::ArrayBuffer ? std::string(v.bytes.begin(), v.bytes.end()) : v.text;
    return {promise.state, v.type, text};
}

constexpr PromiseState kRes = PromiseState::Resolved;
constexpr PromiseState kRej = PromiseState::Rejected;

// The outcomes stand in the order of the modes: result, standard exception, cancellation, unknown
// throw.
struct AsyncRow {
    const char* name;
    Outcome success, standard, cancelled, unknown;
};

}  // namespace

TEST_F(Bridge, AsynchronousOutcomes) {
    const Outcome trueResolved{kRes, Type::Boolean, ""};
    const Outcome trueRejected{kRej, Type::Boolean, ""};
    auto str = [](PromiseState s, std::string t) { return Outcome{s, Type::String, std::move(t)}; };
    auto buf = [](std::string t) { return Outcome{kRes, Type::ArrayBuffer, std::move(t)}; };
    const std::string cancelMessage = "Velmora operation cancelled.";
    // In the task family a cancelled preview resolves with a boolean, while other cancelled tasks
    // reject with a text. An unknown throw rejects with a boolean and no text.
    auto task = [&](const char* name, const char* prefix, bool preview) {
        return AsyncRow{name, str(kRes, "done:req"), str(kRej, std::string(prefix) + " failed: bad input"),
                        preview ? trueResolved : str(kRej, std::string(prefix) + " failed: " + cancelMessage),
                        trueRejected};
    };
    // In this family a cancelled preview also resolves, but with a marker text the script can
    // compare. An unknown throw gets a sentence naming the feature.
    auto previewThread = [&](const char* name, const char* prefix) {
        return AsyncRow{name, str(kRes, "done:req"), str(kRej, std::string(prefix) + " failed: bad input"),
                        str(kRes, "VL_LIVE_PREVIEW_CANCELLED"),
                        str(kRej, std::string(prefix) + " failed with an unknown native error.")};
    };
    // An apply resolves with an ArrayBuffer of the operation's bytes, and its cancellation is a
    // rejection like other failures.
    auto applyThread = [&](const char* name, const char* prefix) {
        return AsyncRow{name, buf("done:req"), str(kRej, std::string(prefix) + " failed: bad input"),
                        str(kRej, std::string(prefix) + " failed: " + cancelMessage),
                        str(kRej, std::string(prefix) + " failed with an unknown native error.")};
    };
    // The prefixes are what the registered descriptors must put in front of a failure, so a row
    // also fails when a function is registered with another feature's name.
    const AsyncRow rows[] = {
        previewThread("preview_analyze_stars_async", "Analyze Stars"),
        previewThread("preview_star_reduction_async", "Star Reduction"),
        previewThread("preview_dynamic_contrast_async", "Live Dynamic Contrast"),
        applyThread("apply_star_reduction_buffer_async", "Star Reduction Apply"),
        applyThread("apply_dynamic_contrast_buffer_async", "Dynamic Contrast Apply"),
        task("preview_arcsinh_async", "Live Arcsinh", true),
        task("preview_milky_way_async", "Live Milky Way", true),
        task("preview_orton_async", "Live Orton", true),
        task("preview_star_glow_async", "Live Star Glow", true),
        task("live_cache_preview_async", "Live cache preview", true),
        task("apply_arcsinh_chunk_async", "Arcsinh apply chunk", false),
        task("apply_milky_way_chunk_async", "Milky Way Apply", false),
        task("apply_orton_chunk_async", "Orton Apply", false),
        task("gpu_self_test_async", "GPU self-test", false),
        task("analyze_star_glow_async", "Global Star Glow analysis", false),
    };
    for (const AsyncRow& row : rows) {
        // Run the registered descriptor with an operation the test controls.
        std::function<addon_value(addon_env, addon_callback_info)> handler;
        // The copies are declared outside the branches because the handlers capture them by
        // reference and run later. Working on copies leaves the registered descriptors unchanged
        // for other tests.
        VL_TaskFeature taskFeature{};
        VL_PreviewThreadFeature previewFeature{};
        VL_ApplyThreadFeature applyFeature{};
        // A name is looked up in the three descriptor tables in turn. Replacing the operation
        // alone keeps the registered failure prefix and cancellation handling under test.
        if (const auto* f = VL_findTaskFeature(row.name)) {
            taskFeature = *f;
            taskFeature.operation = &textOperation;
            handler = [&](addon_env e, addon_callback_info i) { return VL_handleFeature(e, i, taskFeature); };
        } else if (const auto* p = VL_findPreviewThreadFeature(row.name)) {
            previewFeature = *p;
            previewFeature.operation = &textOperation;
            handler = [&](addon_env e, addon_callback_info i) { return VL_handleFeature(e, i, previewFeature); };
        } else if (const auto* a = VL_findApplyThreadFeature(row.name)) {
            applyFeature = *a;
            applyFeature.operation = &bytesOperation;
            handler = [&](addon_env e, addon_callback_info i) { return VL_handleFeature(e, i, applyFeature); };
        }
        // An empty handler means that none of the three tables knows the name.
        ASSERT_TRUE(handler) << row.name;
        const std::pair<Mode, const Outcome*> modes[] = {{Mode::Success, &row.success},
                                                         {Mode::StandardError, &row.standard},
                                                         {Mode::Cancelled, &row.cancelled},
                                                         {Mode::Unknown, &row.unknown}};
        for (const auto& [mode, expected] : modes) {
            SCOPED_TRACE(std::string(row.name) + " mode " + std::to_string(static_cast<int>(mode)));
            // Set before the call and left alone until the promise has settled, since the
            // operation reads it when it runs.
            g_mode = mode;
            addon_value promise = host.invoke(handler, {host.string("req")});
            ASSERT_EQ(FakeHost::get(promise).type, Type::Promise);
            ASSERT_NE(host.settle(promise), PromiseState::Pending);
            const Outcome got = outcomeOf(FakeHost::get(promise));
            EXPECT_EQ(got.state, expected->state);
            EXPECT_EQ(got.type, expected->type);
            EXPECT_EQ(got.text, expected->text);
        }
    }
    // Workers are joined first, so that whatever they still do with the host is counted in the two
    // checks below.
    host.joinWorkers();
    EXPECT_EQ(host.openScopes, 0u);
    EXPECT_EQ(host.releasedValueUses, 0u);
}

// A Star Reduction apply runs band by band: the first band starts its
// progress over, a later one carries on from where the earlier bands left it.
TEST_F(Bridge, ApplyProgressIsResetByTheFirstBandAndRaisedByTheWork) {
    VL_ApplyThreadFeature feature = *VL_findApplyThreadFeature("apply_star_reduction_buffer_async");
    feature.operation = &bytesOperation;
    g_mode = Mode::Success;
    const struct {
        const char* request;
        std::uint32_t before;
        std::uint32_t after;
    } cases[] = {
        {"r", 900, 250},                   // not a band request: starts over
        {"{\"sourceTop\":0}", 900, 250},   // the first band
        {"{\"width\":8}", 900, 250},       // no sourceTop: the first band
        {"{\"sourceTop\":37}", 100, 250},  // a later band raises
        {"{\"sourceTop\":37}", 900, 900},  // and never lowers
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Plays the part of what earlier bands left behind. From 900, a first band resets to 0 and
        // is raised to 250; with sourceTop 37 there is no reset, and 250 is too low to replace
        // 900.
        VL_starReductionApplyProgress.store(c.before);
        addon_value promise =
            host.invoke([&](addon_env e, addon_callback_info i) { return VL_handleFeature(e, i, feature); },
                        {host.string(c.request)});
        ASSERT_EQ(host.settle(promise), PromiseState::Resolved);
        EXPECT_EQ(VL_starReductionApplyProgress.load(), c.after);
    }
    // Relies on the last row above, which leaves 900 in the counter; the script reads it as the
    // fraction 0.9.
    EXPECT_DOUBLE_EQ(FakeHost::get(host.call("star_reduction_apply_progress", {})).number, 0.9);
}

TEST_F(Bridge, NoPromiseIsLeftPending) {
    // A body that sets no result.
    {
        auto task = Task::create("Probe");
        // The body finishes without setting a result, so the settling step has to supply the
        // rejection itself.
        addon_value promise = Task::start(task, host.env(), [](Task& t) { Task::finish(t, &settleTaskPromise); });
        ASSERT_EQ(host.settle(promise), PromiseState::Rejected);
        EXPECT_EQ(FakeHost::get(promise).settledWith->text, "Probe failed: No result was set.");
    }
    // A body that throws past its own handling.
    {
        auto task = Task::create("Probe");
        // This body throws before it reaches finish, so the rejection has to come from the code
        // that runs the body.
        addon_value promise = Task::start(task, host.env(), [](Task&) { throw std::runtime_error("boom"); });
        ASSERT_EQ(host.settle(promise), PromiseState::Rejected);
        EXPECT_EQ(FakeHost::get(promise).settledWith->text, "Probe failed: boom");
    }
    // A result that cannot be converted (the host refuses to make the number).
    {
        auto task = Task::create("Probe");
        addon_value promise = Task::start(task, host.env(), [](Task& t) {
            Task::setResult(t, JsValue::numberValue(1.0), false);
            Task::finish(t, &settleTaskPromise);
        });
        // The body must be over before the failure is armed; it is then met while the stored
        // number is turned into a script value during settling.
        host.joinWorkers();
        host.failEntry(host::kCreateDouble, 0, 1);
        ASSERT_EQ(host.settle(promise), PromiseState::Rejected);
        EXPECT_EQ(FakeHost::get(promise).settledWith->text, "Probe failed: error.");
    }
    // The host cannot open the scope the result is settled in: a plain
    // rejection still gets through, for both kinds of completion.
    {
        auto task = Task::create("Probe");
        addon_value promise = Task::start(task, host.env(), [](Task& t) {
            Task::setResult(t, JsValue::boolValue(true), false);
            Task::finish(t, &settleTaskPromise);
        });
        host.joinWorkers();
        // Armed after the join for the same reason: the first scope opened from here on is the one
        // the result is settled in.
        host.failEntry(host::kOpenScope, 0, 1);
        ASSERT_EQ(host.settle(promise), PromiseState::Rejected);
        EXPECT_EQ(FakeHost::get(promise).settledWith->text, "Probe failed: the host could not open a value scope.");
    }
    {
        // The thread family completes along its own path, so the same failure is tried there with
        // its own feature name in the text.
        VL_ApplyThreadFeature feature = *VL_findApplyThreadFeature("apply_star_reduction_buffer_async");
        feature.operation = &bytesOperation;
        g_mode = Mode::Success;
        addon_value promise = host.invoke(
            [&](addon_env e, addon_callback_info i) { return VL_handleFeature(e, i, feature); }, {host.string("r")});
        host.joinWorkers();
        host.failEntry(host::kOpenScope, 0, 1);
        ASSERT_EQ(host.settle(promise), PromiseState::Rejected);
        EXPECT_EQ(FakeHost::get(promise).settledWith->text,
                  "Star Reduction Apply failed: the host could not open a value scope.");
    }
    // The host cannot schedule the body at all.
    {
        // Armed before the start this time, because scheduling happens inside it. The promise
        // comes back already rejected, and no settling is needed.
        host.failEntry(host::kRunOffScriptThread, 0, 1);
        auto task = Task::create("Probe");
        addon_value promise = Task::start(task, host.env(), [](Task&) {});
        EXPECT_EQ(FakeHost::get(promise).state, PromiseState::Rejected);
    }
    host.joinWorkers();
    // A scope the host refused to open must not be counted as open, and those that did open must
    // be closed on the failure paths too.
    EXPECT_EQ(host.openScopes, 0u);
}

TEST_F(Bridge, ATaskSchedulesOneOperation) {
    auto task = Task::create("Probe");
    addon_value promise = Task::start(task, host.env(), [](Task& t) {
        Task::setResult(t, JsValue::boolValue(true), false);
        Task::finish(t, &settleTaskPromise);
    });
    try {
        // The second start has to throw at once, as a plain C string, without disturbing the
        // operation already scheduled.
        Task::start(task, host.env(), [](Task&) {});
        FAIL() << "a second start was accepted";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Tasks can only be used to schedule one operation");
    }
    // The first operation still settles with its own result after the refused second start.
    ASSERT_EQ(host.settle(promise), PromiseState::Resolved);
    EXPECT_TRUE(FakeHost::get(promise).settledWith->boolean);
}

TEST_F(Bridge, TaskFailuresRejectWithTheFeatureName) {
    // "{}" is a text and so passes the kind check. The refusal comes from the operation itself and
    // therefore arrives as a rejection with the feature's prefix, not as an error value.
    addon_value promise = host.call("gpu_self_test_async", {host.string("{}")});
    ASSERT_EQ(host.settle(promise), PromiseState::Rejected);
    EXPECT_EQ(FakeHost::get(promise).settledWith->text,
              "GPU self-test failed: The field \"adapterIndex\" must be a whole number, not \"{}\".");
}

TEST_F(Bridge, OrtonBufferApplyReadsItsArgumentsItsOwnWay) {
    expectScriptError(host.call("apply_orton_buffer_async", {}), "Asynchronous Orton Apply requires settings.");
    // A value other than zero makes the reset visible even though the call itself is refused.
    VL_ortonApplyProgress.store(700);
    expectScriptError(host.call("apply_orton_buffer_async", {host.number(1)}),
                      "apply_orton_buffer_async expects its settings as a JSON text, not a number.");
    EXPECT_EQ(VL_ortonApplyProgress.load(), 0u);  // reset before the argument is checked
    expectScriptError(host.call("apply_orton_buffer_async", {host.string("{}"), host.number(1)}),
                      "Asynchronous Orton Apply source must be an ArrayBuffer. apply_orton_buffer_async expects the "
                      "source pixels as an ArrayBuffer, not a number.");
    // A refused apply fails through the thread family's own texts; a good one
    // settles with the output bytes.
    addon_value promise =
        host.call("apply_orton_buffer_async", {host.string("{\"width\":2}"), host.arrayBuffer({1, 2, 3})});
    // The arguments have the right kinds, so a promise is made and the length check rejects it: a
    // width of 2 with no height given needs 2 pixels of 3 bytes, which is 6, and 3 were passed.
    ASSERT_EQ(host.settle(promise), PromiseState::Rejected);
    EXPECT_EQ(FakeHost::get(promise).settledWith->text,
              "Orton Apply failed: Invalid Orton chunk length. Expected 6 bytes, received 3.");
    // With neither width nor height given, three bytes are accepted as a single pixel. A black
    // pixel comes back black.
    addon_value applied = host.call("apply_orton_buffer_async", {host.string("{}"), host.arrayBuffer({0, 0, 0})});
    ASSERT_NE(host.settle(applied), PromiseState::Rejected);
    EXPECT_EQ(FakeHost::get(applied).settledWith->bytes, (std::vector<std::uint8_t>{0, 0, 0}));
    // A finished apply leaves its counter at the full 1000, which reads as 1.0.
    EXPECT_EQ(VL_ortonApplyProgress.load(), 1000u);
    // The synchronous apply checks the number of arguments before their kinds: a missing buffer
    // gets the general sentence, and a wrong one in the next call is named by its kind.
    expectScriptError(host.call("apply_orton_buffer", {host.string("{}")}),
                      "Orton buffer apply requires settings and an ArrayBuffer.");
    expectScriptError(host.call("apply_orton_buffer", {host.string("{}"), host.number(1)}),
                      "Orton buffer apply requires an ArrayBuffer. apply_orton_buffer expects the pixels as an "
                      "ArrayBuffer, not a number.");
}
