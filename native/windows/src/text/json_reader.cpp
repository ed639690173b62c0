#include "text/json_reader.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <cstdlib>

#include "text/failure.h"

namespace {

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Names longer than this are not indexed; VL_JsonKeys looks them up directly.
constexpr std::size_t kIndexedNameLength = 64;

// The value offset once '"key"' has been found at `found`.
std::uint64_t valueOffsetAt(const std::string& text, std::size_t found, std::size_t keyLength) {
    if (found == std::string::npos) return VL_kJsonNotFound;
    const std::size_t after = found + keyLength + 2;
    if (after >= text.size()) return VL_kJsonNotFound;
    const std::size_t colon = text.find(':', after);
    if (colon == std::string::npos) return VL_kJsonNotFound;
    std::size_t p = colon + 1;
    while (p < text.size() && isJsonBlank(text[p])) ++p;
    return p;
}

std::string stringAt(const std::string& text, std::uint64_t offset, const std::string& fallback) {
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

double numberAt(const std::string& text, std::uint64_t offset, double fallback) {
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

bool booleanAt(const std::string& text, std::uint64_t offset, bool fallback) {
    if (offset >= text.size()) return fallback;
    if (text.compare(offset, 4, "true") == 0) return true;
    if (text.compare(offset, 5, "false") == 0) return false;
    return fallback;
}

}  // namespace

std::uint64_t VL_jsonValueOffset(const std::string& text, const std::string& key) {
    return valueOffsetAt(text, text.find("\"" + key + "\""), key.size());
}

std::string VL_jsonString(const std::string& text, const std::string& key, const std::string& fallback) {
    return stringAt(text, VL_jsonValueOffset(text, key), fallback);
}

double VL_jsonNumber(const std::string& text, const std::string& key, double fallback) {
    return numberAt(text, VL_jsonValueOffset(text, key), fallback);
}

bool VL_jsonBool(const std::string& text, const std::string& key, bool fallback) {
    return booleanAt(text, VL_jsonValueOffset(text, key), fallback);
}

// '"' + key + '"' first occurs at the first quote whose next quote closes
// exactly the key (a key holds no quote), so recording the text between every
// quote and the next one, first occurrence kept, finds what text.find would.
VL_JsonKeys::VL_JsonKeys(const std::string& text) : text_(text) {
    std::size_t quote = text.find('"');
    while (quote != std::string::npos) {
        const std::size_t next = text.find('"', quote + 1);
        if (next == std::string::npos) break;
        if (next - quote - 1 <= kIndexedNameLength) {
            first_.emplace(std::string_view(text).substr(quote + 1, next - quote - 1), quote);
        }
        quote = next;
    }
}

std::uint64_t VL_JsonKeys::valueOffset(const std::string& key) const {
    if (key.size() > kIndexedNameLength || key.find('"') != std::string::npos) {
        return VL_jsonValueOffset(text_, key);
    }
    const auto found = first_.find(std::string_view(key));
    return valueOffsetAt(text_, found == first_.end() ? std::string::npos : found->second, key.size());
}

std::string VL_JsonKeys::string(const std::string& key, const std::string& fallback) const {
    return stringAt(text_, valueOffset(key), fallback);
}

double VL_JsonKeys::number(const std::string& key, double fallback) const {
    return numberAt(text_, valueOffset(key), fallback);
}

bool VL_JsonKeys::boolean(const std::string& key, bool fallback) const {
    return booleanAt(text_, valueOffset(key), fallback);
}

void VL_requirePreviewGeneration(const VL_JsonKeys& keys) {
    if (keys.valueOffset("generation") == VL_kJsonNotFound) {
        VL_fail("The preview request has no \"generation\": pass the generation the source cache's commit answered.");
    }
}

void VL_requirePreviewTargets(const VL_JsonKeys& keys) {
    for (const char* key : {"targetWidth", "targetHeight"}) {
        if (std::isnan(keys.number(key, std::numeric_limits<double>::quiet_NaN()))) {
            VL_fail(std::string("The preview request needs \"") + key + "\" as a number of pixels (not a text).");
        }
    }
}
