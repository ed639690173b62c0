#pragma once
// Standard base64 (RFC 4648 alphabet, '=' fill). The decoder is lenient: it
// skips bytes outside the alphabet and stops at the first '='.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::string VL_base64Encode(const std::vector<std::uint8_t>& bytes);
// Characters of the encoding of `length` bytes, '=' fill included.
std::size_t VL_base64EncodedSize(std::size_t length);
// Writes exactly VL_base64EncodedSize(length) characters at `out`.
void VL_base64EncodeInto(char* out, const std::uint8_t* bytes, std::size_t length);
std::string VL_base64Encode(const std::uint8_t* bytes, std::size_t length);
std::vector<std::uint8_t> VL_base64Decode(const std::string& text);
