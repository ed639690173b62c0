/*
 * Splits '|'-separated text into fields and converts single fields to numbers, throwing an
 * exception that quotes the field when the text does not start with a number or the number does
 * not fit. The conversions rest on the C strto functions, which report through an end pointer and
 * errno, so each call clears errno first and checks both afterwards. The saturating functions work
 * on doubles instead and clamp rather than throw.
 */
#include "text/fields.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

// With maxFields 3, "a|b|c|d" gives "a", "b" and "c|d". Empty text gives one empty field, and a
// maxFields of 0 acts like 1.
std::vector<std::string> VL_splitPipeFields(const std::string& text, std::uint64_t maxFields) {
    std::vector<std::string> fields;
    // The cap keeps a huge maxFields from reserving memory the text may never need.
    fields.reserve(static_cast<std::size_t>(maxFields < 64 ? maxFields : 64));
    std::size_t position = 0;
    while (fields.size() + 1 < maxFields) {
        const std::size_t bar = text.find('|', position);
        if (bar == std::string::npos) break;
        fields.push_back(text.substr(position, bar - position));
        position = bar + 1;
    }
    fields.push_back(text.substr(position));
    return fields;
}

namespace {

[[noreturn]] void refuseField(const std::string& field, const char* name, const char* kind) {
    throw std::invalid_argument(std::string("The field \"") + name + "\" must be " + kind + ", not \"" + field + "\".");
}
[[noreturn]] void fieldOutOfRange(const std::string& field, const char* name) {
    throw std::out_of_range(std::string("The field \"") + name + "\" is out of range: \"" + field + "\".");
}

// An end pointer that has not moved means no digits were read, as for "" or "w". Text behind the
// digits is ignored, so "12px" gives 12.
std::int64_t wholeField(const std::string& field, const char* name, std::int64_t low, std::int64_t high) {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin) refuseField(field, name, "a whole number");
    // On overflow strtoll returns the nearest 64-bit limit, which passes the range test when low
    // and high are those limits; only errno tells then.
    if (errno == ERANGE || value < low || value > high) fieldOutOfRange(field, name);
    return value;
}

}  // namespace

std::int32_t VL_fieldToInt32(const std::string& field, const char* name) {
    return static_cast<std::int32_t>(
        wholeField(field, name, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int64_t VL_fieldToInt64(const std::string& field, const char* name) {
    return wholeField(field, name, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

std::uint64_t VL_fieldToUint64(const std::string& field, const char* name) {
    const char* begin = field.c_str();
    const char* p = begin;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // strtoull skips leading white space itself, so the sign is looked for behind it and " -1" is
    // refused as well.
    if (*p == '-') refuseField(field, name, "a whole number of 0 or more");
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin) refuseField(field, name, "a whole number of 0 or more");
    if (errno == ERANGE) fieldOutOfRange(field, name);
    return static_cast<std::uint64_t>(value);
}

double VL_fieldToDouble(const std::string& field, const char* name) {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin) refuseField(field, name, "a number");
    if (errno == ERANGE) fieldOutOfRange(field, name);
    return value;
}

// The bounds are tested before the cast because casting a double outside the target range is
// undefined. 3e9 gives 2147483647 and -7.9 gives -7.
std::int32_t VL_saturateToInt32(double value) noexcept {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::uint64_t VL_saturateToUint64(double value) noexcept {
    if (!(value > 0.0)) return 0;  // also NaN
    // The bound is 2^64 itself, since the largest uint64 has no exact double.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// Rounding leaves NaN and infinities as they are, so the saturating step still settles them.
std::int32_t VL_roundToInt32(double value) noexcept { return VL_saturateToInt32(std::round(value)); }
