/*
 * Reads single values out of JSON text by searching for the quoted key, without building a tree.
 * The typed readers start from the offset that VL_jsonValueOffset finds and return the caller's
 * fallback when the value is absent or has another form.
 */
#include "json_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

std::uint64_t VL_jsonValueOffset(const std::string& text, const std::string& key) {
    // The quotes are part of the search, so "size" does not match inside "maxsize".
    const std::string pattern = "\"" + key + "\"";
    const auto at = text.find(pattern);
    if (at == std::string::npos) return VL_kJsonNotFound;
    const auto after = at + pattern.size();
    if (after >= text.size()) return VL_kJsonNotFound;
    const auto colon = text.find(':', after);
    if (colon == std::string::npos) return VL_kJsonNotFound;
    std::size_t value = colon + 1;
    while (value < text.size() && isJsonSpace(text[value])) ++value;
    // In {"size" : 12} this is 10. It equals text.size() when nothing follows the colon; the
    // readers' test against the size covers that and VL_kJsonNotFound.
    return value;
}

std::string VL_jsonString(const std::string& text, const std::string& key, const std::string& fallback) {
    const std::uint64_t offset = VL_jsonValueOffset(text, key);
    if (offset >= text.size() || text[offset] != '"') return fallback;
    std::string value;
    for (std::size_t i = offset + 1; i < text.size(); ++i) {
        const char c = text[i];
        // The escaped character is taken here, so \" does not end the value.
        if (c == '\\') {
            if (++i >= text.size()) break;
            value.push_back(text[i]);
        } else if (c == '"') {
            return value;
        } else {
            value.push_back(c);
        }
    }
    return fallback;  // unterminated
}

double VL_jsonNumber(const std::string& text, const std::string& key, double fallback) {
    const std::uint64_t offset = VL_jsonValueOffset(text, key);
    if (offset >= text.size()) return fallback;
    std::size_t end = offset;
    while (end < text.size() && isNumberChar(text[end])) ++end;
    if (end == offset) return fallback;
    // from_chars is locale-independent but takes no leading '+'.
    const char* first = text.data() + offset;
    const char* last = text.data() + end;
    if (*first == '+') {
        ++first;
        // Without this, "+-5" would be read as -5.
        if (first == last || *first == '+' || *first == '-') return fallback;
    }
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    (void)ptr;
    // A number too large for a double, such as 1e999, gives the fallback.
    if (ec != std::errc() || !std::isfinite(value)) return fallback;
    return value;
}

bool VL_jsonBool(const std::string& text, const std::string& key, bool fallback) {
    const std::uint64_t offset = VL_jsonValueOffset(text, key);
    if (offset >= text.size()) return fallback;
    // compare stops at the end of the text, so a cut-off word simply differs.
    if (text.compare(offset, 4, "true") == 0) return true;
    if (text.compare(offset, 5, "false") == 0) return false;
    return fallback;
}
