#include "text/json_reader.h"

#include <cerrno>
#include <cstdlib>

namespace {

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

std::uint64_t VL_jsonValueOffset(const std::string& text, const std::string& key) {
    const std::string pattern = "\"" + key + "\"";
    const std::size_t found = text.find(pattern);
    if (found == std::string::npos) return VL_kJsonNotFound;
    const std::size_t after = found + pattern.size();
    if (after >= text.size()) return VL_kJsonNotFound;
    const std::size_t colon = text.find(':', after);
    if (colon == std::string::npos) return VL_kJsonNotFound;
    std::size_t p = colon + 1;
    while (p < text.size() && isJsonBlank(text[p])) ++p;
    return p;
}

std::string VL_jsonString(const std::string& text, const std::string& key, const std::string& fallback) {
    const std::uint64_t offset = VL_jsonValueOffset(text, key);
    if (offset >= text.size() || text[offset] != '"') return fallback;
    std::string value;
    for (std::size_t p = offset + 1; p < text.size(); ++p) {
        const char c = text[p];
        if (c == '\\') {
            if (++p >= text.size()) break;
            value.push_back(text[p]);
        } else if (c == '"') {
            return value;
        } else {
            value.push_back(c);
        }
    }
    return fallback;  // unterminated: never a partial value
}

double VL_jsonNumber(const std::string& text, const std::string& key, double fallback) {
    const std::uint64_t offset = VL_jsonValueOffset(text, key);
    if (offset >= text.size()) return fallback;
    std::size_t end = offset;
    while (end < text.size() && isNumberChar(text[end])) ++end;
    if (end == offset) return fallback;
    const std::string run = text.substr(offset, end - offset);
    char* stop = nullptr;
    errno = 0;
    const double value = std::strtod(run.c_str(), &stop);
    if (stop == run.c_str() || errno == ERANGE) return fallback;
    return value;
}

bool VL_jsonBool(const std::string& text, const std::string& key, bool fallback) {
    const std::uint64_t offset = VL_jsonValueOffset(text, key);
    if (offset >= text.size()) return fallback;
    if (text.compare(offset, 4, "true") == 0) return true;
    if (text.compare(offset, 5, "false") == 0) return false;
    return fallback;
}
