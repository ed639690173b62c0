#pragma once
// The first directory of a classic TIFF or BigTIFF, read through a
// bounds-checked view: what the band reader and the band writer parse.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "images/byte_view.h"

struct VL_TiffEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::uint64_t valueAt = 0;  // where the values are in the file
    std::uint64_t valueBytes = 0;
};

struct VL_TiffDirectory {
    VL_ByteView file{nullptr, 0, true};
    bool big = false;
    std::vector<VL_TiffEntry> entries;

    const VL_TiffEntry* find(std::uint16_t tag) const;
    // The integer values of a SHORT, LONG or LONG8 entry; empty for any other type.
    std::vector<std::uint64_t> values(const VL_TiffEntry& e) const;
    std::optional<std::uint64_t> first(std::uint16_t tag) const;
};

// The first directory, with every entry whose values lie within the bytes
// (the others are left out); nothing when the header or the directory itself
// is not within them.
std::optional<VL_TiffDirectory> VL_readTiffDirectory(const unsigned char* bytes, std::size_t size);
