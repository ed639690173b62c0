/*
 * Looks up metadata text under several alternative keys and turns it into integers or CFA tokens.
 * Keys are tried in the order given, so callers list the preferred one first. Integer lookups go
 * through the text lookup, and a missing or unusable value becomes 0.
 */
#include "imaging/metadata_values.h"

#include <limits>

namespace velmora::imaging {
namespace {

bool isBlank(char ch) noexcept {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

bool isDigit(char ch) noexcept { return ch >= '0' && ch <= '9'; }

// Base-10 prefix of text as a 32-bit int; 0 when there is no digit or it overflows.
std::int32_t parseLeadingInteger(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Parsing stops at the first non-digit, so "12.5" gives 12, while "+ 5" gives 0.
    if (i >= text.size() || !isDigit(text[i])) return 0;

    // Accumulate the magnitude; anything past 2^31 cannot fit either sign.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Checking after each digit keeps the 64-bit magnitude from overflowing on long digit
        // strings.
        if (magnitude > kLimit) return 0;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // A magnitude of exactly 2^31 passes the loop but fits only as a negative value.
    if (value > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::string findMetadataValue(const imaging::Metadata& metadata, std::span<const std::string_view> keys) {
    for (const std::string_view key : keys) {
        const auto found = metadata.find(std::string(key));
        // An empty value counts as absent, so a later key can still supply one.
        if (found != metadata.end() && !found->second.empty()) return found->second;
    }
    return {};
}

std::string findMetadataValue(const imaging::Metadata& metadata, std::initializer_list<std::string_view> keys) {
    return findMetadataValue(metadata, std::span<const std::string_view>(keys.begin(), keys.size()));
}

std::int32_t metadataInteger(const imaging::Metadata& metadata, std::span<const std::string_view> keys) noexcept {
    try {
        return parseLeadingInteger(findMetadataValue(metadata, keys));
    } catch (...) {  // only allocation can fail; the documented fallback is 0
        return 0;
    }
}

std::int32_t metadataInteger(const imaging::Metadata& metadata, std::initializer_list<std::string_view> keys) noexcept {
    return metadataInteger(metadata, std::span<const std::string_view>(keys.begin(), keys.size()));
}

std::string normalizeCfaToken(std::string token) {
    std::size_t out = 0;
    for (const char ch : token) {
        if (isBlank(ch) || ch == '\'' || ch == '"') continue;
        // Compacts in place: out never passes the character being read. A quoted 'rggb ' becomes
        // RGGB.
        token[out++] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    token.resize(out);
    return token;
}

}  // namespace velmora::imaging
