/*
 * Works out an encoded image's size, sample layout and decoding memory from its leading bytes or
 * directory, without decoding a pixel. The entry point picks a reader by signature, and that
 * reader fills a shared header record, returning early with whatever it has set when the bytes run
 * out. Afterwards the padded sides are completed, which the byte estimate relies on, so a header
 * should pass through the entry point before it is measured. Sizes come from the file and may be
 * absurd, so products of them saturate instead of wrapping to a small number.
 */
#include "images/image_header.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <optional>

#include "images/byte_view.h"
#include "images/tiff_directory.h"

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    // Dividing first detects the overflow before it happens, and the zero test keeps the division
    // valid. With a = 2^40 the quotient is 16777215, so b = 16777216 saturates while 16777215 is
    // still multiplied exactly.
    if (a != 0 && b > kSaturated / a) return kSaturated;
    return a * b;
}

using Bytes = VL_ByteView;

// From the one directory reader the band reader and the frame check use too:
// the first of a duplicated tag, BYTE, SHORT, LONG or LONG8 values.
void readTiff(const unsigned char* bytes, std::size_t size, VL_ImageHeader& header) {
    // The caller has already matched the 16-bit version as 42 or 43, so 43 sits in byte 2 for
    // little-endian files and in byte 3 for big-endian ones. The container is named before the
    // directory is parsed, so it stays known when parsing fails.
    header.container = bytes[2] == 43 || bytes[3] == 43 ? "BigTIFF" : "TIFF";
    const std::optional<VL_TiffDirectory> d = VL_readTiffDirectory(bytes, size);
    if (!d) return;
    header.layoutFault = d->layoutFault;
    header.layoutProblem = d->layoutProblem;
    header.width = d->first(256).value_or(0);
    header.height = d->first(257).value_or(0);
    // An absent tag takes the TIFF default: one sample, one bit, unsigned integers, interleaved.
    // An absent side has no default and becomes 0.
    header.samples = d->first(277).value_or(1);
    const std::uint64_t bits = d->first(258).value_or(1);
    const std::uint64_t sampleFormat = d->first(339).value_or(1);
    const std::uint64_t tileWidth = d->first(322).value_or(0);
    const std::uint64_t tileHeight = d->first(323).value_or(0);
    header.planar = d->first(284).value_or(1) == 2;
    // Rounds up to whole bytes: 12 bits give (12 + 7) / 8 = 2, and a stored 0 is raised to 1.
    header.bytesPerSample = std::max<std::uint64_t>((bits + 7) / 8, 1);
    header.signedInteger = sampleFormat == 2;
    header.floating = sampleFormat == 3;
    header.paddedWidth = header.width;
    header.paddedHeight = header.height;
    // The decoder unpacks a strip or tile into a buffer of its own before the image.
    const std::uint64_t pixelBytes = saturatingProduct(header.samples, header.bytesPerSample);
    // Rows per strip is capped at the height, because a file may state a huge value to mean one
    // strip. At 6000 columns, 16 rows per strip and three 2-byte samples this is 6000 * 16 * 6 =
    // 576000 bytes.
    header.codecBytes =
        tileWidth != 0 && tileHeight != 0
            ? saturatingProduct(saturatingProduct(tileWidth, tileHeight), pixelBytes)
            : saturatingProduct(
                  saturatingProduct(header.width, std::min(d->first(278).value_or(header.height), header.height)),
                  pixelBytes);
    // Both tile sides must be nonzero, which also keeps the remainders below from dividing by
    // zero. A width of 1000 with 256-wide tiles leaves 232, so 24 columns are added to reach 1024;
    // an exact multiple adds none, thanks to the outer remainder.
    if (tileWidth != 0 && tileHeight != 0) {
        // Whole tiles; a subtraction first so that a huge side cannot wrap.
        header.paddedWidth = header.width + (tileWidth - header.width % tileWidth) % tileWidth;
        header.paddedHeight = header.height + (tileHeight - header.height % tileHeight) % tileHeight;
        // An unsigned sum that wrapped is smaller than what it started from, so this comparison is
        // enough to catch it.
        if (header.paddedWidth < header.width) header.paddedWidth = kSaturated;
        if (header.paddedHeight < header.height) header.paddedHeight = kSaturated;
    }
}

void readPng(const Bytes& b, VL_ImageHeader& header) {
    header.container = "PNG";
    // The 8-byte signature and the first chunk's length and type fill bytes 0 to 15; the fields
    // read here end at byte 25.
    if (!b.has(16, 10)) return;
    header.width = b.at(16, 4);
    header.height = b.at(20, 4);
    header.bytesPerSample = b.at(24, 1) == 16 ? 2 : 1;
    switch (b.at(25, 1)) {
        case 0: header.samples = 1; break;
        // A palette image counts as three samples because its entries are RGB colours.
        case 2: case 3: header.samples = 3; break;
        default: header.samples = 4; break;  // alpha: gray with alpha is decoded as four samples
    }
}

void readJpeg(const Bytes& b, VL_ImageHeader& header) {
    header.container = "JPEG";
    std::uint64_t at = 2;
    while (b.has(at, 4)) {
        if (b.at(at, 1) != 0xFF) return;
        const std::uint64_t marker = b.at(at + 1, 1);
        if (marker == 0xFF) {  // fill byte
            // Moves one byte only, since the second 0xFF may itself begin the marker.
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return;  // scan or end before any frame header
        const std::uint64_t length = b.at(at + 2, 2);
        // 0xC4, 0xC8 and 0xCC lie within the frame range but are not frame headers: tables, a
        // reserved code and arithmetic coding conditions.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (!b.has(at + 4, 6)) return;
            header.bytesPerSample = b.at(at + 4, 1) > 8 ? 2 : 1;
            header.height = b.at(at + 5, 2);
            header.width = b.at(at + 7, 2);
            header.samples = b.at(at + 9, 1);
            // A progressive frame is decoded scan by scan into 16-bit coefficients of the whole image.
            const bool progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            // Coefficients come in 8 by 8 blocks, so both sides round up: 1001 by 701 with three
            // samples gives 1008 * 704 * 6 = 4257792 bytes.
            if (progressive) {
                header.codecBytes =
                    saturatingProduct(saturatingProduct((header.width + 7) / 8 * 8, (header.height + 7) / 8 * 8),
                                      saturatingProduct(header.samples, 2));
            }
            return;
        }
        // The length counts its own two bytes but not the marker's two. Even a length of 0 moves
        // forward, so the loop ends.
        at += 2 + length;
    }
}

void readBmp(const Bytes& b, VL_ImageHeader& header) {
    header.container = "BMP";
    if (!b.has(18, 12)) return;
    const auto width = static_cast<std::int32_t>(static_cast<std::uint32_t>(b.at(18, 4)));
    const auto height = static_cast<std::int32_t>(static_cast<std::uint32_t>(b.at(22, 4)));
    // The height is negative for rows stored top down; the magnitude in 64 bits so INT32_MIN cannot overflow.
    header.width = width > 0 ? static_cast<std::uint64_t>(width) : 0;
    header.height = static_cast<std::uint64_t>(height < 0 ? -static_cast<std::int64_t>(height) : height);
    header.samples = b.at(28, 2) == 32 ? 4 : 3;
    header.bytesPerSample = 1;
}

// Reads the numbers as the decoder does: a comment runs to a line end of
// either kind, and the byte ending a number is consumed with it, so a '#'
// right after a number is not a comment.
bool pnmNumber(const Bytes& b, std::uint64_t& at, std::uint64_t& value) {
    const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    for (;;) {
        if (at >= b.size) return false;
        const unsigned char c = b.data[at];
        if (c == '#') {
            while (at < b.size && b.data[at] != '\n' && b.data[at] != '\r') ++at;
            // May step one past the end after an unterminated comment, so positions are compared
            // with the size before each read.
            ++at;
        } else if (space(c)) {
            ++at;
        } else if (c < '0' || c > '9') {
            return false;
        } else {
            break;
        }
    }
    value = 0;
    while (at < b.size && b.data[at] >= '0' && b.data[at] <= '9') {
        // Capping at every digit keeps the next multiplication by ten far inside 64 bits, however
        // long the number is.
        value = std::min<std::uint64_t>(value * 10 + (b.data[at] - '0'), std::uint64_t{1} << 40);
        ++at;
    }
    ++at;
    return true;
}

void readPnm(const Bytes& b, VL_ImageHeader& header) {
    header.container = "PNM";
    const char kind = static_cast<char>(b.data[1]);
    // Bitmaps (kinds 1 and 4) carry no maximum value after their sides.
    const int fields = kind == '1' || kind == '4' ? 2 : 3;
    std::array<std::uint64_t, 3> values{};
    std::uint64_t at = 2;
    for (int f = 0; f < fields; ++f) {
        // Nothing is stored until all fields parse, so a cut header reports no half-read size.
        if (!pnmNumber(b, at, values[static_cast<std::size_t>(f)])) return;
    }
    header.width = values[0];
    header.height = values[1];
    header.samples = kind == '3' || kind == '6' ? 3 : 1;
    header.bytesPerSample = fields == 3 && values[2] > 255 ? 2 : 1;
}

}  // namespace

VL_ImageHeader VL_readImageHeader(const unsigned char* bytes, std::size_t size) {
    VL_ImageHeader header;
    // Four bytes are the least the signature tests and the TIFF version lookup index directly.
    if (bytes == nullptr || size < 4) return header;
    const Bytes big{bytes, size, false};
    static constexpr std::array<unsigned char, 8> kPng = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    if ((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M')) {
        const Bytes tiff{bytes, size, bytes[0] == 'I'};
        if (size >= 8 && (tiff.at(2, 2) == 42 || tiff.at(2, 2) == 43)) readTiff(bytes, size, header);
    } else if (size >= kPng.size() && std::equal(kPng.begin(), kPng.end(), bytes)) {
        readPng(big, header);
    } else if (bytes[0] == 0xFF && bytes[1] == 0xD8) {
        readJpeg(big, header);
    } else if (bytes[0] == 'B' && bytes[1] == 'M') {
        readBmp(Bytes{bytes, size, true}, header);
    } else if (bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6') {
        readPnm(big, header);
    }
    // Formats without tiles leave the padded sides unset, so they take the plain ones.
    if (header.paddedWidth == 0) header.paddedWidth = header.width;
    if (header.paddedHeight == 0) header.paddedHeight = header.height;
    return header;
}

std::uint64_t VL_decodedImageBytes(const VL_ImageHeader& header) {
    // A zero side gives 0 even when another factor is saturated.
    return saturatingProduct(saturatingProduct(header.paddedWidth, header.paddedHeight),
                             saturatingProduct(std::max<std::uint64_t>(header.samples, 1),
                                               std::max<std::uint64_t>(header.bytesPerSample, 1)));
}

std::string VL_describeImageKind(const VL_ImageHeader& header) {
    // The depth is that of the storage, so a 12-bit TIFF reads as "16-bit".
    std::string text = std::to_string(header.bytesPerSample * 8) + "-bit ";
    if (header.floating) text += "float ";
    if (header.signedInteger) text += "signed ";
    switch (header.samples) {
        case 1: text += "gray"; break;
        case 2: text += "gray with alpha"; break;
        case 3: text += "RGB"; break;
        case 4: text += "RGBA"; break;
        default: text += std::to_string(header.samples) + "-sample"; break;
    }
    if (header.planar) text += ", planar";
    return text;
}

std::string VL_formatByteCount(std::uint64_t bytes) {
    static constexpr std::array<const char*, 5> kUnits = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Stops at the last unit, so larger counts stay in TiB; 1536 bytes become "1.50 KiB".
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    if (unit == 0) return std::to_string(bytes) + " bytes";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit]);
    return text;
}
