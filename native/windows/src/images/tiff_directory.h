#pragma once
// The first directory of a classic TIFF or BigTIFF, read through a
// bounds-checked view: what the size check, the frame check, the band reader
// and the band writer all parse, so that none of them can see another image
// than the others.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "images/byte_view.h"

struct VL_TiffEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::uint64_t valueAt = 0;  // where the values are in the file
    std::uint64_t valueBytes = 0;
};

// Why the tags that size and lay out the image cannot be read one way only.
enum class VL_TiffLayoutFault {
    kNone,
    // Listed twice, not of an unsigned integer type, or with several values
    // where one is meant: decoders differ on which value holds.
    kAmbiguous,
    // Values outside the bytes: the decoder refuses the directory (or the
    // file is still being written).
    kOutside,
};

struct VL_TiffDirectory {
    VL_ByteView file{nullptr, 0, true};
    bool big = false;
    std::vector<VL_TiffEntry> entries;
    VL_TiffLayoutFault layoutFault = VL_TiffLayoutFault::kNone;
    // The first faulty layout entry, named: "ImageLength (257) is listed twice".
    std::string layoutProblem;

    const VL_TiffEntry* find(std::uint16_t tag) const;
    // The integer values of a BYTE, SHORT, LONG or LONG8 entry (the types the
    // decoder takes for sizes and counts); empty for any other type.
    std::vector<std::uint64_t> values(const VL_TiffEntry& e) const;
    std::optional<std::uint64_t> first(std::uint16_t tag) const;
};

// The first directory, with every entry whose values lie within the bytes
// (the others are left out; a duplicate tag after its first entry too, as the
// decoder reads it); nothing when the header or the directory itself is not
// within them. Layout entries that are left out or that readers could take
// differently set layoutFault.
std::optional<VL_TiffDirectory> VL_readTiffDirectory(const unsigned char* bytes, std::size_t size);
