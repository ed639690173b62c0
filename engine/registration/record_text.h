#pragma once
// Reading back the one-line record texts registrations are stored as
// ("WFR1;..." warp fields, "DDC1;..." residual grids): the numbers are read
// as the C library conversions read them, so a text written by an older
// writer or edited by hand reads the same everywhere.

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::registration {

// Fields between separators, as repeated line reading with `separator` as the
// delimiter would give them: empty fields are kept, one final separator adds none.
std::vector<std::string_view> splitRecordFields(std::string_view text, char separator);

// Leading white space and one '+' skipped, the longest valid prefix converted,
// the rest of the field ignored. No convertible prefix or a value out of range
// is a failure; so is a '-' on an unsigned field (the C conversion would wrap
// it round to a huge size). A double may read as an infinity or NaN.
bool readRecordNumber(std::string_view field, std::uint64_t& out) noexcept;
bool readRecordNumber(std::string_view field, std::int32_t& out) noexcept;
bool readRecordNumber(std::string_view field, double& out) noexcept;

// One "dx,dy" mesh node. False without a comma or when either number fails.
bool readRecordNode(std::string_view node, double& dx, double& dy) noexcept;

}  // namespace velmora::registration
