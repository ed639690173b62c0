#pragma once
// Key-based reader for the small flat JSON objects of requests, settings and
// job files. Values are looked up by key in the raw text, each with a default;
// nothing is parsed into a tree, and nothing here fails.

#include <cstdint>
#include <limits>
#include <string>

inline constexpr std::uint64_t VL_kJsonNotFound = std::numeric_limits<std::uint64_t>::max();

// Offset of the first non-blank character after the ':' that follows the
// first "key" in the text (or the text's length when only blanks follow);
// VL_kJsonNotFound when there is none. Knows nothing of nesting or strings.
std::uint64_t VL_jsonValueOffset(const std::string& text, const std::string& key);

std::string VL_jsonString(const std::string& text, const std::string& key, const std::string& fallback);
double VL_jsonNumber(const std::string& text, const std::string& key, double fallback);
bool VL_jsonBool(const std::string& text, const std::string& key, bool fallback);
