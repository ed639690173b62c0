#pragma once
// The lane operations whose intrinsics differ between register widths only in
// their prefix (_mm_, _mm256_, _mm512_), written once for every width's
// `Lanes`; each width adds by hand only the operations that differ in more
// than the prefix. ATTR is the width's target attribute where the file does
// not set one by pragma (empty otherwise); the struct names `Floats` and
// `Doubles` first.

// Opens and closes a region whose functions are compiled for one instruction
// set (`isa` as the target attribute spells it, quoted), with GCC or clang.
#define VELMORA_LANE_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define VELMORA_TARGET_BEGIN(isa) \
    VELMORA_LANE_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define VELMORA_TARGET_END _Pragma("clang attribute pop")
#else
#define VELMORA_TARGET_BEGIN(isa) _Pragma("GCC push_options") VELMORA_LANE_PRAGMA(GCC target(isa))
#define VELMORA_TARGET_END _Pragma("GCC pop_options")
#endif

// Zero, add, subtract and multiply on doubles.
#define VELMORA_LANE_DOUBLE_OPS(ATTR, P)                                               \
    ATTR static Doubles zero() noexcept { return P##setzero_pd(); }                    \
    ATTR static Doubles add(Doubles a, Doubles b) noexcept { return P##add_pd(a, b); } \
    ATTR static Doubles sub(Doubles a, Doubles b) noexcept { return P##sub_pd(a, b); } \
    ATTR static Doubles mul(Doubles a, Doubles b) noexcept { return P##mul_pd(a, b); }

// Broadcast, unaligned load and store, subtract and multiply on floats.
#define VELMORA_LANE_FLOAT_OPS(ATTR, P)                                             \
    ATTR static Floats set1(float v) noexcept { return P##set1_ps(v); }             \
    ATTR static Floats load(const float* p) noexcept { return P##loadu_ps(p); }     \
    ATTR static void store(float* p, Floats v) noexcept { P##storeu_ps(p, v); }     \
    ATTR static Floats sub(Floats a, Floats b) noexcept { return P##sub_ps(a, b); } \
    ATTR static Floats mul(Floats a, Floats b) noexcept { return P##mul_ps(a, b); }
