#pragma once
// Key-based reader of the small flat JSON texts written by the plugin: a value
// is looked up by its quoted key in the raw text, with a default for anything
// that cannot be read. Pure functions; nothing throws.

#include <cstdint>
#include <limits>
#include <string>

inline constexpr std::uint64_t VL_kJsonNotFound = std::numeric_limits<std::uint64_t>::max();

// Offset of the first non-blank character after the ':' that follows the first
// "key" in the text, or VL_kJsonNotFound.
std::uint64_t VL_jsonValueOffset(const std::string& text, const std::string& key);

std::string VL_jsonString(const std::string& text, const std::string& key, const std::string& fallback);
double VL_jsonNumber(const std::string& text, const std::string& key, double fallback);
bool VL_jsonBool(const std::string& text, const std::string& key, bool fallback);
