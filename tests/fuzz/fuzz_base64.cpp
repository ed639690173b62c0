// Base64: encoding round-trips every byte string, and decoding any text
// agrees with a reference decoder written from the documented leniency
// (bytes outside the alphabet skipped, stop at the first '=').
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "text/base64.h"

namespace {

std::vector<std::uint8_t> referenceDecode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<int> sextets;
    for (const char c : text) {
        if (c == '=') break;
        const auto at = alphabet.find(c);
        if (c != '\0' && at != std::string::npos) sextets.push_back(static_cast<int>(at));
    }
    std::vector<std::uint8_t> out;
    // Each full byte of the concatenated 6-bit groups, most significant first.
    const std::size_t bits = sextets.size() * 6;
    for (std::size_t bit = 0; bit + 8 <= bits; bit += 8) {
        int value = 0;
        for (std::size_t b = bit; b < bit + 8; ++b) value = (value << 1) | ((sextets[b / 6] >> (5 - b % 6)) & 1);
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const std::string encoded = VL_base64Encode(bytes);
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    FUZZ_CHECK(encoded.find('=') == std::string::npos || encoded.find('=') >= encoded.size() - 2);
    FUZZ_CHECK(VL_base64Decode(encoded) == bytes);
    FUZZ_CHECK(VL_base64Encode(data, size) == encoded);

    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(VL_base64Decode(text) == referenceDecode(text));
    return 0;
}
