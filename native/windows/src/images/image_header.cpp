#include "images/image_header.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "images/byte_view.h"

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kSaturated / a) return kSaturated;
    return a * b;
}

using Bytes = VL_ByteView;

std::size_t tiffTypeSize(std::uint64_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
        case 3: case 8: return 2;                  // SHORT, SSHORT
        case 4: case 9: case 13: return 4;         // LONG, SLONG, IFD
        case 16: case 17: case 18: return 8;       // LONG8, SLONG8, IFD8
        default: return 0;
    }
}

void readTiff(const Bytes& b, VL_ImageHeader& header) {
    const bool big = b.at(2, 2) == 43;
    header.container = big ? "BigTIFF" : "TIFF";
    const std::size_t offsetSize = big ? 8 : 4;
    const std::uint64_t entrySize = big ? 20 : 12;
    const std::uint64_t directory = big ? (b.has(8, 8) ? b.at(8, 8) : 0) : b.at(4, 4);
    const std::size_t countSize = big ? 8 : 2;
    if (directory == 0 || !b.has(directory, countSize)) return;
    const std::uint64_t declared = b.at(directory, countSize);
    const std::uint64_t first = directory + countSize;
    const std::uint64_t entries = std::min<std::uint64_t>(declared, (b.size - first) / entrySize);

    std::uint64_t bits = 1;
    std::uint64_t sampleFormat = 1;
    std::uint64_t tileWidth = 0;
    std::uint64_t tileHeight = 0;
    header.samples = 1;  // the fields' defaults
    for (std::uint64_t e = 0; e < entries; ++e) {
        const std::uint64_t entry = first + e * entrySize;
        const std::uint64_t tag = b.at(entry, 2);
        const std::size_t typeSize = tiffTypeSize(b.at(entry + 2, 2));
        const std::uint64_t count = b.at(entry + 4, offsetSize);
        if (typeSize == 0 || typeSize == 1 || count == 0) continue;
        // The first value: in the entry when all values fit there, else at the offset it holds.
        std::uint64_t where = entry + 4 + offsetSize;
        if (count > offsetSize / typeSize) {
            where = b.at(where, offsetSize);
            if (!b.has(where, typeSize)) continue;
        }
        const std::uint64_t value = b.at(where, typeSize);
        switch (tag) {
            case 256: header.width = value; break;
            case 257: header.height = value; break;
            case 258: bits = value; break;
            case 277: header.samples = value; break;
            case 284: header.planar = value == 2; break;
            case 322: tileWidth = value; break;
            case 323: tileHeight = value; break;
            case 339: sampleFormat = value; break;
            default: break;
        }
    }
    header.bytesPerSample = std::max<std::uint64_t>((bits + 7) / 8, 1);
    header.signedInteger = sampleFormat == 2;
    header.floating = sampleFormat == 3;
    header.paddedWidth = header.width;
    header.paddedHeight = header.height;
    if (tileWidth != 0 && tileHeight != 0) {
        // Whole tiles; a subtraction first so that a huge side cannot wrap.
        header.paddedWidth = header.width + (tileWidth - header.width % tileWidth) % tileWidth;
        header.paddedHeight = header.height + (tileHeight - header.height % tileHeight) % tileHeight;
        if (header.paddedWidth < header.width) header.paddedWidth = kSaturated;
        if (header.paddedHeight < header.height) header.paddedHeight = kSaturated;
    }
}

void readPng(const Bytes& b, VL_ImageHeader& header) {
    header.container = "PNG";
    if (!b.has(16, 10)) return;
    header.width = b.at(16, 4);
    header.height = b.at(20, 4);
    header.bytesPerSample = b.at(24, 1) == 16 ? 2 : 1;
    switch (b.at(25, 1)) {
        case 0: header.samples = 1; break;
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
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return;  // scan or end before any frame header
        const std::uint64_t length = b.at(at + 2, 2);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (!b.has(at + 4, 6)) return;
            header.bytesPerSample = b.at(at + 4, 1) > 8 ? 2 : 1;
            header.height = b.at(at + 5, 2);
            header.width = b.at(at + 7, 2);
            header.samples = b.at(at + 9, 1);
            return;
        }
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

void readPnm(const Bytes& b, VL_ImageHeader& header) {
    header.container = "PNM";
    const char kind = static_cast<char>(b.data[1]);
    const int fields = kind == '1' || kind == '4' ? 2 : 3;
    std::array<std::uint64_t, 3> values{};
    std::uint64_t at = 2;
    for (int f = 0; f < fields; ++f) {
        // Whitespace and comments up to the next number.
        for (;;) {
            if (at >= b.size) return;
            const unsigned char c = b.data[at];
            if (c == '#') {
                while (at < b.size && b.data[at] != '\n') ++at;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++at;
            } else {
                break;
            }
        }
        std::uint64_t value = 0;
        bool digits = false;
        while (at < b.size && b.data[at] >= '0' && b.data[at] <= '9') {
            value = std::min<std::uint64_t>(value * 10 + (b.data[at] - '0'), std::uint64_t{1} << 40);
            digits = true;
            ++at;
        }
        if (!digits) return;
        values[static_cast<std::size_t>(f)] = value;
    }
    header.width = values[0];
    header.height = values[1];
    header.samples = kind == '3' || kind == '6' ? 3 : 1;
    header.bytesPerSample = fields == 3 && values[2] > 255 ? 2 : 1;
}

}  // namespace

VL_ImageHeader VL_readImageHeader(const unsigned char* bytes, std::size_t size) {
    VL_ImageHeader header;
    if (bytes == nullptr || size < 4) return header;
    const Bytes big{bytes, size, false};
    static constexpr std::array<unsigned char, 8> kPng = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    if ((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M')) {
        const Bytes tiff{bytes, size, bytes[0] == 'I'};
        if (size >= 8 && (tiff.at(2, 2) == 42 || tiff.at(2, 2) == 43)) readTiff(tiff, header);
    } else if (size >= kPng.size() && std::equal(kPng.begin(), kPng.end(), bytes)) {
        readPng(big, header);
    } else if (bytes[0] == 0xFF && bytes[1] == 0xD8) {
        readJpeg(big, header);
    } else if (bytes[0] == 'B' && bytes[1] == 'M') {
        readBmp(Bytes{bytes, size, true}, header);
    } else if (bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6') {
        readPnm(big, header);
    }
    if (header.paddedWidth == 0) header.paddedWidth = header.width;
    if (header.paddedHeight == 0) header.paddedHeight = header.height;
    return header;
}

std::uint64_t VL_decodedImageBytes(const VL_ImageHeader& header) {
    return saturatingProduct(saturatingProduct(header.paddedWidth, header.paddedHeight),
                             saturatingProduct(std::max<std::uint64_t>(header.samples, 1),
                                               std::max<std::uint64_t>(header.bytesPerSample, 1)));
}

std::string VL_describeImageKind(const VL_ImageHeader& header) {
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
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    if (unit == 0) return std::to_string(bytes) + " bytes";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit]);
    return text;
}
