#pragma once
// The stacking engine's metadata keys and how they are read.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "imaging/image_buffer.h"
#include "imaging/metadata_values.h"

namespace velmora::stacking {

// Metadata conventions of the stacking engine: its values are read as the
// image record's (imaging/metadata_values.h).
using imaging::findMetadataValue;
using imaging::metadataInteger;
using imaging::normalizeCfaToken;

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
