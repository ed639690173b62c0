/*
 * Fixes the binary contract between the add-on and its host. A call takes the slot named by an Op
 * value, casts its untyped pointer to the matching function type in namespace host and passes the
 * environment first. Results come back through pointer parameters, since the return value is only
 * a status. The slots hold plain void pointers, so the compiler cannot check that an index, a
 * function type and the function stored there belong together. Those three must be changed in
 * step.
 */
#pragma once
// The host's add-on function table as the add-on sees it: opaque handles, a
// 97-slot table of host functions each returning 0 on success, and the indices
// of the entries the add-on calls. A host (the real one or a stand-in) fills
// the table; the add-on only calls through it.

#include <cstddef>
#include <cstdint>

extern "C" {

// The handle structs are declared but not defined here, so a handle can only be passed back to the
// host. Giving each its own struct makes the compiler reject, say, a scope passed where a value is
// expected.
typedef struct addon_env_t* addon_env;
typedef struct addon_value_t* addon_value;
typedef struct addon_callback_info_t* addon_callback_info;
// Produced together with the promise value by kCreatePromise, then handed to kResolveDeferred or
// kRejectDeferred to settle that promise.
typedef struct addon_deferred_t* addon_deferred;
typedef struct addon_value_scope_t* addon_value_scope;
// Check this before reading a call's output parameters, because a failed call may not have written
// them.
typedef std::int32_t addon_status;

// Arguments are not passed directly: the function hands `info` to kGetCallbackInfo to fetch them.
typedef addon_value (*addon_callback)(addon_env env, addon_callback_info info);
// Receives no environment, so whatever the work needs must be reachable through `data`. ScheduleFn
// takes two of these with one shared pointer.
typedef void (*addon_work_fn)(void* data);

// The slot number alone decides the position: on a 64-bit build kTypeOf, slot 24, sits at byte
// 192.
struct HostApiTable {
    void* entries[97];
};

}  // extern "C"

// Stops a build with another pointer size: 4-byte pointers would give 388 bytes and shift every
// slot after the first.
static_assert(sizeof(HostApiTable) == 776, "the host table is 97 entries of 8 bytes");

namespace host {

// Type codes answered by the type-of entry.
enum TypeCode : std::uint32_t { kNull = 0, kBoolean = 2, kNumber = 3, kString = 4, kObject = 6 };

// The values are table positions, so the gaps matter and renumbering would call a different
// function through the wrong signature. The enum is unscoped so that a name can index the array
// directly. A new entry also needs a row in VELMORA_HOST_ENTRIES, or the fill macro leaves the
// failing function in its slot.
enum Op : int {
    kGetCallbackInfo = 1,
    kThrowError = 2,
    kCreateFunction = 4,
    kSetNamedProperty = 5,
    kGetNull = 7,
    kGetBoolean = 10,
    kCreateObject = 11,
    kCreateArray = 12,
    kCreateDouble = 14,
    kCreateStringUtf8 = 18,
    kCreateError = 21,
    // TypeCode has no code for arrays or ArrayBuffers, so those are told apart with kIsArray and
    // kIsArrayBuffer.
    kTypeOf = 24,
    kGetDouble = 25,
    kGetBool = 28,
    kGetStringUtf8 = 30,
    kGetPropertyNames = 37,
    kSetProperty = 38,
    kGetProperty = 40,
    kSetElement = 45,
    kGetElement = 47,
    kIsArray = 50,
    kGetArrayLength = 51,
    kOpenScope = 67,
    kCloseScope = 68,
    kIsArrayBuffer = 78,
    kCreateArrayBuffer = 79,
    kGetArrayBufferInfo = 81,
    kCreatePromise = 87,
    kResolveDeferred = 88,
    kRejectDeferred = 89,
    // Shares the ScheduleFn signature with the next entry, so swapping the two would compile and
    // go unnoticed until the work ran.
    kRunOnScriptThread = 91,
    kRunOffScriptThread = 92,
};

using GetCallbackInfoFn = addon_status (*)(addon_env, addon_callback_info, std::size_t*, addon_value*, addon_value*,
                                           void**);
using ThrowErrorFn = addon_status (*)(addon_env, const char*, const char*);
using CreateFunctionFn = addon_status (*)(addon_env, const char*, std::size_t, addon_callback, void*, addon_value*);
using SetNamedPropertyFn = addon_status (*)(addon_env, addon_value, const char*, addon_value);
using GetValueFn = addon_status (*)(addon_env, addon_value*);  // null, object, array
using GetBooleanFn = addon_status (*)(addon_env, bool, addon_value*);
using CreateDoubleFn = addon_status (*)(addon_env, double, addon_value*);
using CreateStringFn = addon_status (*)(addon_env, const char*, std::size_t, addon_value*);
using CreateErrorFn = addon_status (*)(addon_env, addon_value, addon_value, addon_value*);
using TypeOfFn = addon_status (*)(addon_env, addon_value, std::uint32_t*);
using GetDoubleFn = addon_status (*)(addon_env, addon_value, double*);
using GetBoolFn = addon_status (*)(addon_env, addon_value, bool*);
using GetStringFn = addon_status (*)(addon_env, addon_value, char*, std::size_t, std::size_t*);
using GetPropertyNamesFn = addon_status (*)(addon_env, addon_value, addon_value*);
using SetPropertyFn = addon_status (*)(addon_env, addon_value, addon_value, addon_value);
using GetPropertyFn = addon_status (*)(addon_env, addon_value, addon_value, addon_value*);
using SetElementFn = addon_status (*)(addon_env, addon_value, std::uint32_t, addon_value);
using GetElementFn = addon_status (*)(addon_env, addon_value, std::uint32_t, addon_value*);
using TestValueFn = addon_status (*)(addon_env, addon_value, bool*);  // is array, is ArrayBuffer
using GetArrayLengthFn = addon_status (*)(addon_env, addon_value, std::uint32_t*);
using OpenScopeFn = addon_status (*)(addon_env, addon_value_scope*);
using CloseScopeFn = addon_status (*)(addon_env, addon_value_scope);
using CreateArrayBufferFn = addon_status (*)(addon_env, std::size_t, void**, addon_value*);
using GetArrayBufferInfoFn = addon_status (*)(addon_env, addon_value, void**, std::size_t*);
using CreatePromiseFn = addon_status (*)(addon_env, addon_deferred*, addon_value*);
using SettleDeferredFn = addon_status (*)(addon_env, addon_deferred, addon_value);
using ScheduleFn = addon_status (*)(addon_env, addon_work_fn, void*, addon_work_fn);

}  // namespace host

// The entries a host fills, each with the name of the function that serves it,
// listed once for every host stand-in: a stand-in defines a function of each
// name and fills its table with VELMORA_FILL_HOST_TABLE.
#define VELMORA_HOST_ENTRIES(ENTRY)                \
    ENTRY(kGetCallbackInfo, getCallbackInfo)       \
    ENTRY(kThrowError, throwError)                 \
    ENTRY(kCreateFunction, createFunction)         \
    ENTRY(kSetNamedProperty, setNamedProperty)     \
    ENTRY(kGetNull, getNull)                       \
    ENTRY(kGetBoolean, getBoolean)                 \
    ENTRY(kCreateObject, createObject)             \
    ENTRY(kCreateArray, createArray)               \
    ENTRY(kCreateDouble, createDouble)             \
    ENTRY(kCreateStringUtf8, createString)         \
    ENTRY(kCreateError, createError)               \
    ENTRY(kTypeOf, typeOf)                         \
    ENTRY(kGetDouble, getDouble)                   \
    ENTRY(kGetBool, getBool)                       \
    ENTRY(kGetStringUtf8, getString)               \
    ENTRY(kGetPropertyNames, getPropertyNames)     \
    ENTRY(kSetProperty, setProperty)               \
    ENTRY(kGetProperty, getProperty)               \
    ENTRY(kSetElement, setElement)                 \
    ENTRY(kGetElement, getElement)                 \
    ENTRY(kIsArray, isArray)                       \
    ENTRY(kGetArrayLength, arrayLength)            \
    ENTRY(kOpenScope, openScope)                   \
    ENTRY(kCloseScope, closeScope)                 \
    ENTRY(kIsArrayBuffer, isArrayBuffer)           \
    ENTRY(kCreateArrayBuffer, createArrayBuffer)   \
    ENTRY(kGetArrayBufferInfo, getArrayBufferInfo) \
    ENTRY(kCreatePromise, createPromise)           \
    ENTRY(kResolveDeferred, resolveDeferred)       \
    ENTRY(kRejectDeferred, rejectDeferred)         \
    ENTRY(kRunOnScriptThread, runOnScriptThread)   \
    ENTRY(kRunOffScriptThread, runOffScriptThread)

// Fills `table` with the listed functions as the stand-in names them, and every
// other entry with `unsupported`, which answers a failure status.
#define VELMORA_SET_HOST_ENTRY(index, function) velmoraTable.entries[host::index] = reinterpret_cast<void*>(&function);
// The default goes into all 97 slots first and the listed functions then overwrite theirs; the
// reverse order would wipe them out. For example, the kTypeOf row becomes an assignment of &typeOf
// to entries[24]. Function names are looked up where the macro is used, so a missing one fails to
// compile, but the cast hides a wrong signature. The local reference evaluates `table` once and
// gives the row macro a fixed name to write to.
#define VELMORA_FILL_HOST_TABLE(table, unsupported)                                                           \
    do {                                                                                                      \
        HostApiTable& velmoraTable = (table);                                                                 \
        for (auto& velmoraEntry : velmoraTable.entries) velmoraEntry = reinterpret_cast<void*>(&unsupported); \
        VELMORA_HOST_ENTRIES(VELMORA_SET_HOST_ENTRY)                                                          \
    } while (false)
