#pragma once
// The stacking engine's metadata keys and how they are read.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "imaging/image_buffer.h"

namespace velmora::stacking {

// Metadata conventions of the stacking engine. Keys match exactly (FITS
// keywords and the engine's own "VL" keys are upper case). An empty value
// counts as absent.

// The value of the first key, in list order, that is present with a non-empty
// value; an empty text when there is none.
std::string findMetadataValue(const imaging::Metadata& metadata, std::span<const std::string_view> keys);
std::string findMetadataValue(const imaging::Metadata& metadata, std::initializer_list<std::string_view> keys);

// The value found by findMetadataValue read as a base-10 int the way the
// standard library reads one (leading blanks, an optional sign, the longest
// run of digits; the rest ignored); 0 when there is no value, no digit, or the
// number does not fit in 32 bits. Never throws.
std::int32_t metadataInteger(const imaging::Metadata& metadata, std::span<const std::string_view> keys) noexcept;
std::int32_t metadataInteger(const imaging::Metadata& metadata,
                             std::initializer_list<std::string_view> keys) noexcept;

// A CFA pattern token ready for comparison: blanks and single and double
// quotes removed, ASCII letters upper-cased ("'rg gb'" gives "RGGB").
std::string normalizeCfaToken(std::string token);

// width x height, or 0 when either is 0 or the product overflows 64 bits.
std::uint64_t pixelCount(const imaging::ImageBuffer& image) noexcept;

// A "VL" key longer than 8 characters is also written under an alias of at
// most 8 characters, for readers limited to FITS-length keys.
struct AliasedKey {
    std::string_view key;
    std::string_view alias;
};

inline constexpr AliasedKey kQualityKey{"VLQUALITY", "VLQUAL"};

// Writes the value under the key and, when the key is a "VL" key longer than
// 8 characters, the same value under its alias.
void writeAliasedMetadata(imaging::Metadata& metadata, AliasedKey key, const std::string& value);

// The long key's value when present, else the alias's, else an empty text:
// the alias is read first and the long key overrides it.
std::string readAliasedMetadata(const imaging::Metadata& metadata, AliasedKey key);

// Number texts. The fixed "%f" form (six decimals) is for values that are only
// displayed; values the engine reads back (normalization scales, offsets,
// medians, MADs, noise) take the exact form, the shortest text that parses
// back to the same double, since six decimals would lose most of a small MAD.
std::string formatMetadataNumber(double value);
std::string formatExactMetadataNumber(double value);

}  // namespace velmora::stacking
