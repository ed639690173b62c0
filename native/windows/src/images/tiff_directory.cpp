#include "images/tiff_directory.h"

#include <limits>

namespace {

std::size_t typeSize(std::uint64_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
        case 3: case 8: return 2;                  // SHORT, SSHORT
        case 4: case 9: case 11: case 13: return 4;  // LONG, SLONG, FLOAT, IFD
        case 5: case 10: case 12: case 16: case 17: case 18: return 8;  // RATIONAL, SRATIONAL, DOUBLE, LONG8, SLONG8, IFD8
        default: return 0;
    }
}

}  // namespace

const VL_TiffEntry* VL_TiffDirectory::find(std::uint16_t tag) const {
    for (const VL_TiffEntry& e : entries) {
        if (e.tag == tag) return &e;
    }
    return nullptr;
}

std::vector<std::uint64_t> VL_TiffDirectory::values(const VL_TiffEntry& e) const {
    std::vector<std::uint64_t> out;
    if (e.type != 3 && e.type != 4 && e.type != 16) return out;
    const std::size_t width = typeSize(e.type);
    out.reserve(static_cast<std::size_t>(e.count));
    for (std::uint64_t i = 0; i < e.count; ++i) out.push_back(file.at(e.valueAt + i * width, width));
    return out;
}

std::optional<std::uint64_t> VL_TiffDirectory::first(std::uint16_t tag) const {
    const VL_TiffEntry* e = find(tag);
    if (e == nullptr) return std::nullopt;
    const std::vector<std::uint64_t> v = values(*e);
    if (v.empty()) return std::nullopt;
    return v.front();
}

std::optional<VL_TiffDirectory> VL_readTiffDirectory(const unsigned char* bytes, std::size_t size) {
    if (bytes == nullptr || size < 8) return std::nullopt;
    VL_TiffDirectory d;
    const bool little = bytes[0] == 'I' && bytes[1] == 'I';
    if (!little && !(bytes[0] == 'M' && bytes[1] == 'M')) return std::nullopt;
    d.file = VL_ByteView{bytes, size, little};
    const std::uint64_t version = d.file.at(2, 2);
    if (version != 42 && version != 43) return std::nullopt;
    d.big = version == 43;
    if (d.big && (!d.file.has(8, 8) || d.file.at(4, 2) != 8)) return std::nullopt;
    const std::size_t offsetSize = d.big ? 8 : 4;
    const std::size_t countSize = d.big ? 8 : 2;
    const std::uint64_t entrySize = d.big ? 20 : 12;
    const std::uint64_t directory = d.big ? d.file.at(8, 8) : d.file.at(4, 4);
    if (directory == 0 || !d.file.has(directory, countSize)) return std::nullopt;
    const std::uint64_t count = d.file.at(directory, countSize);
    const std::uint64_t firstEntry = directory + countSize;
    if (count > (size - firstEntry) / entrySize) return std::nullopt;  // the directory is cut short
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = firstEntry + i * entrySize;
        VL_TiffEntry e;
        e.tag = static_cast<std::uint16_t>(d.file.at(at, 2));
        e.type = static_cast<std::uint16_t>(d.file.at(at + 2, 2));
        e.count = d.file.at(at + 4, offsetSize);
        const std::size_t width = typeSize(e.type);
        if (width == 0 || e.count > std::numeric_limits<std::uint64_t>::max() / width) continue;
        e.valueBytes = e.count * width;
        e.valueAt = e.valueBytes <= offsetSize ? at + 4 + offsetSize : d.file.at(at + 4 + offsetSize, offsetSize);
        if (!d.file.has(e.valueAt, e.valueBytes)) continue;
        d.entries.push_back(e);
    }
    return d;
}
