/*
 * Stores and looks up metadata values under a long key and its short alias, turns doubles into
 * text, and counts an image's pixels with a guard against overflow.
 */
#include "stacking/metadata.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

namespace velmora::stacking {

std::uint64_t pixelCount(const imaging::ImageBuffer& image) noexcept {
    if (image.width == 0 || image.height == 0) return 0;
    // Dividing the maximum by height tests the product without computing it; the zero check above
    // keeps the divisor nonzero.
    if (image.width > std::numeric_limits<std::uint64_t>::max() / image.height) return 0;
    return image.width * image.height;
}

void writeAliasedMetadata(imaging::Metadata& metadata, AliasedKey key, const std::string& value) {
    metadata[std::string(key.key)] = value;
    // VLQUALITY has 9 characters, so its value also goes under VLQUAL; a key of 8 characters or
    // fewer gets a single entry.
    if (key.key.size() > 8 && key.key.starts_with("VL") && !key.alias.empty()) {
        metadata[std::string(key.alias)] = value;
    }
}

std::string readAliasedMetadata(const imaging::Metadata& metadata, AliasedKey key) {
    return findMetadataValue(metadata, {key.key, key.alias});
}

std::string formatMetadataNumber(double value) {
    std::array<char, 512> text{};  // "%f" of the largest double needs 317 characters
    const int written = std::snprintf(text.data(), text.size(), "%f", value);
    return written > 0 ? std::string(text.data(), static_cast<std::size_t>(written)) : std::string();
}

std::string formatExactMetadataNumber(double value) {
    std::array<char, 64> text{};
    const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) return formatMetadataNumber(value);
    return std::string(text.data(), end);
}

}  // namespace velmora::stacking
