#pragma once
// The glue's one way to fail: an exception carrying the sentence the user reads.

#include <stdexcept>
#include <string>

// Throws std::runtime_error with `sentence`, which reaches the script (or the
// job's log and progress file) unchanged. Callers let it pass: none catches
// it to throw it again in other words.
[[noreturn]] inline void VL_fail(const std::string& sentence) { throw std::runtime_error(sentence); }
