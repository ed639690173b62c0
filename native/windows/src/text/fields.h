#pragma once
// Metadata texts that travel with pixel transfers: '|'-separated fields and
// the decimal conversions every caller applies to them, plus the explicit
// saturating rules by which doubles from requests become integers.

#include <cstdint>
#include <string>
#include <vector>

// Cuts `text` at '|' into at most max(maxFields, 1) fields; the last field
// keeps the rest of the text, further '|' included.
std::vector<std::string> VL_splitPipeFields(const std::string& text, std::uint64_t maxFields);

// Decimal conversions: leading white space skipped, an optional sign, stop at
// the first character that cannot continue the number. A failure names the
// field and its text, so a caller learns which of several fields to mend:
// std::invalid_argument ("The field \"width\" must be a whole number, not
// \"w\".") or std::out_of_range ("The field \"width\" is out of range: ...").
std::int32_t VL_fieldToInt32(const std::string& field, const char* name);
std::int64_t VL_fieldToInt64(const std::string& field, const char* name);
// Refuses a leading '-' instead of wrapping it modulo 2^64, so no request can
// ask for a token or generation near the top.
std::uint64_t VL_fieldToUint64(const std::string& field, const char* name);
double VL_fieldToDouble(const std::string& field, const char* name);

// Truncation toward zero that saturates at the type's bounds; NaN gives 0.
std::int32_t VL_saturateToInt32(double value) noexcept;
std::uint64_t VL_saturateToUint64(double value) noexcept;

// Nearest integer, halves away from zero, then the saturating rule above.
std::int32_t VL_roundToInt32(double value) noexcept;
