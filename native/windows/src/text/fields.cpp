#include "text/fields.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

std::vector<std::string> VL_splitPipeFields(const std::string& text, std::uint64_t maxFields) {
    std::vector<std::string> fields;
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

std::int32_t VL_fieldToInt32(const std::string& field) {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin) throw std::invalid_argument("invalid stoi argument");
    if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw std::out_of_range("stoi argument out of range");
    }
    return static_cast<std::int32_t>(value);
}

std::uint64_t VL_fieldToUint64(const std::string& field) {
    const char* begin = field.c_str();
    const char* p = begin;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '-') throw std::invalid_argument("invalid stoull argument");
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin) throw std::invalid_argument("invalid stoull argument");
    if (errno == ERANGE) throw std::out_of_range("stoull argument out of range");
    return static_cast<std::uint64_t>(value);
}

double VL_fieldToDouble(const std::string& field) {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin) throw std::invalid_argument("invalid stod argument");
    if (errno == ERANGE) throw std::out_of_range("stod argument out of range");
    return value;
}

std::int32_t VL_saturateToInt32(double value) noexcept {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::uint64_t VL_saturateToUint64(double value) noexcept {
    if (!(value > 0.0)) return 0;  // also NaN
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

std::int32_t VL_roundToInt32(double value) noexcept { return VL_saturateToInt32(std::round(value)); }
