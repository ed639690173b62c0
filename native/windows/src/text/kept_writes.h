#pragma once
// A job's progress and log written so that a full disk cannot lose its last
// words: a write that fails is kept and tried again until it goes through or
// a later write to the same file replaces it.

#include <chrono>
#include <string>

// How long a failed write is tried again.
inline constexpr std::chrono::seconds VL_kKeptWriteSpan{60};

// Replaces the file at `path` with `bytes` as velmora::os::replaceRegularFile
// does. When that fails (a full disk), the bytes are kept and written every
// 250 ms on a thread of their own for VL_kKeptWriteSpan, unless a later call
// for the same path comes first. True when written at once. Never throws.
bool VL_replaceFileOrKeepTrying(const std::string& path, const std::string& bytes);

// The writes kept for another try now. For tests.
std::size_t VL_keptWriteCount();
