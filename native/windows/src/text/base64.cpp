/*
 * Turns bytes into base64 text and back. Encoding sizes the output up front, handles the whole
 * three-byte groups through parallelForRange and then writes the one or two bytes left over with
 * '=' fill. Decoding is a single sequential pass through a lookup table built at compile time from
 * the same alphabet, because skipped characters make the output position of a later character
 * unknown in advance.
 */
#include "text/base64.h"

#include <array>

#include "runtime/large_blocks.h"
#include "runtime/parallel.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kOutside = 0xFF;

// Entries start as kOutside rather than 0, since 0 is the valid value of 'A'. Real values stop at
// 63, so 0xFF cannot collide with one.
constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kOutside;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

// Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and 0 bytes give 0.
std::size_t VL_base64EncodedSize(std::size_t length) { return (length + 2) / 3 * 4; }

void VL_base64EncodeInto(char* out, const std::uint8_t* bytes, std::size_t length) {
    // Whole groups of three bytes map to four characters each, so the groups
    // split between threads without touching each other's output; an answer
    // of a whole document is tens of megabytes.
    constexpr std::uint64_t kGroupsPerSlice = std::uint64_t{1} << 17;
    const std::size_t groups = length / 3;
    velmora::runtime::parallelForRange(
        groups, kGroupsPerSlice,
        [&](std::uint64_t first, std::uint64_t last) {
            char* o = out + 4 * first;
            for (auto g = static_cast<std::size_t>(first); g < last; ++g) {
                const std::uint8_t* b = bytes + 3 * g;
                // The bytes of "Man", 77, 97 and 110, join into 24 bits that split into 19, 22, 5
                // and 46, written as "TWFu".
                const std::uint32_t group = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
                *o++ = kAlphabet[(group >> 18) & 63];
                *o++ = kAlphabet[(group >> 12) & 63];
                *o++ = kAlphabet[(group >> 6) & 63];
                *o++ = kAlphabet[group & 63];
            }
        },
        0);
    const std::size_t i = 3 * groups;
    char* o = out + 4 * groups;
    const std::size_t rest = length - i;
    // One byte fills two characters, the second padded with zero bits: "M" becomes "TQ==". Two
    // bytes fill three, so "Ma" becomes "TWE=". With no rest nothing more is written.
    if (rest == 1) {
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        o[0] = kAlphabet[(group >> 18) & 63];
        o[1] = kAlphabet[(group >> 12) & 63];
        o[2] = '=';
        o[3] = '=';
    } else if (rest == 2) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        o[0] = kAlphabet[(group >> 18) & 63];
        o[1] = kAlphabet[(group >> 12) & 63];
        o[2] = kAlphabet[(group >> 6) & 63];
        o[3] = '=';
    }
}

std::string VL_base64Encode(const std::uint8_t* bytes, std::size_t length) {
    // Every character is written; an answer's storage is advised before that.
    auto out = velmora::runtime::freshLargeContainer<std::string>(VL_base64EncodedSize(length));
    VL_base64EncodeInto(out.data(), bytes, length);
    return out;
}

std::string VL_base64Encode(const std::vector<std::uint8_t>& bytes) {
    return VL_base64Encode(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> VL_base64Decode(const std::string& text) {
    std::vector<std::uint8_t> out;
    // This is the most the text can decode to: 7 characters give 3 + 2 = 5 bytes. The loop
    // therefore never outgrows the storage advised on the next line.
    out.reserve(text.size() / 4 * 3 + (text.size() % 4) * 3 / 4);
    velmora::runtime::adviseFreshStorage(out.data(), out.capacity());
    std::uint32_t accumulator = 0;
    int pending = 0;
    for (const char c : text) {
        // The table marks '=' as outside, so without this test it would be skipped and the text
        // behind it decoded too.
        if (c == '=') break;
        const std::uint8_t value = kDecode[static_cast<unsigned char>(c)];
        if (value == kOutside) continue;
        accumulator = ((accumulator << 6) | value) & 0xFFFFFFu;
        pending += 6;
        // At most 12 bits are pending here, so one byte per character is enough. For "TW" the
        // accumulator is 19 * 64 + 22 = 1238, and 1238 >> 4 gives 77, 'M'. Bits still pending at
        // the end are dropped.
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<std::uint8_t>((accumulator >> pending) & 0xFFu));
        }
    }
    return out;
}
