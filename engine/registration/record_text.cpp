/*
 * Splits stored record texts into views and converts fields with std::from_chars, after stripping
 * the leading characters that function refuses. The node reader builds on the number reader, and
 * failures come back as false, not as exceptions.
 */
#include "registration/record_text.h"

#include <charconv>

namespace velmora::registration {

namespace {

std::string_view skipBlanksAndPlus(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\v' || s[i] == '\f' || s[i] == '\r')) {
        ++i;
    }
    s.remove_prefix(i);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return s;
}

template <typename Integer>
bool readInteger(std::string_view field, Integer& out) noexcept {
    const std::string_view s = skipBlanksAndPlus(field);
    // On failure from_chars leaves the output unmodified, so the caller's earlier value survives.
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
    return error == std::errc{} && end != s.data();
}

}  // namespace

// The views point into the text, which must outlive them. "a;;b;" gives "a", "" and "b": after the
// last separator begin equals the size and the loop ends. An empty text gives no fields.
std::vector<std::string_view> splitRecordFields(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find(separator, begin);
        if (end == std::string_view::npos) {
            fields.push_back(text.substr(begin));
            break;
        }
        fields.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return fields;
}

bool readRecordNumber(std::string_view field, std::uint64_t& out) noexcept { return readInteger(field, out); }

bool readRecordNumber(std::string_view field, std::int32_t& out) noexcept { return readInteger(field, out); }

bool readRecordNumber(std::string_view field, double& out) noexcept {
    const std::string_view s = skipBlanksAndPlus(field);
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    return error == std::errc{} && end != s.data();
}

bool readRecordNode(std::string_view node, double& dx, double& dy) noexcept {
    const std::size_t comma = node.find(',');
    if (comma == std::string_view::npos) return false;
    // dx may already be overwritten when dy fails, so neither value should be used after false.
    return readRecordNumber(node.substr(0, comma), dx) && readRecordNumber(node.substr(comma + 1), dy);
}

}  // namespace velmora::registration
