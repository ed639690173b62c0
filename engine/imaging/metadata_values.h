#pragma once
// Reading the image metadata's text values: keys tried in turn, integers, CFA pattern tokens.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "imaging/image_buffer.h"

namespace velmora::imaging {

// Keys match exactly (FITS keywords and the engine's own "VL" keys are upper
// case). An empty value counts as absent.

// The value of the first key, in list order, that is present with a non-empty
// value; an empty text when there is none.
std::string findMetadataValue(const Metadata& metadata, std::span<const std::string_view> keys);
std::string findMetadataValue(const Metadata& metadata, std::initializer_list<std::string_view> keys);

// The value found by findMetadataValue read as a base-10 int the way the
// standard library reads one (leading blanks, an optional sign, the longest
// run of digits; the rest ignored); 0 when there is no value, no digit, or the
// number does not fit in 32 bits. Never throws.
std::int32_t metadataInteger(const Metadata& metadata, std::span<const std::string_view> keys) noexcept;
std::int32_t metadataInteger(const Metadata& metadata, std::initializer_list<std::string_view> keys) noexcept;

// A CFA pattern token ready for comparison: blanks and single and double
// quotes removed, ASCII letters upper-cased ("'rg gb'" gives "RGGB").
std::string normalizeCfaToken(std::string token);

}  // namespace velmora::imaging
