/*
 * Parses the header and first directory of a TIFF held in memory into a list of entries whose
 * values can be read. VL_readTiffDirectory settles byte order and field widths, then walks the
 * entries in file order and passes each to admit, which decides whether it joins the list and
 * records the first layout fault. A fault does not end the parse, so callers must look at
 * layoutFault as well as at the returned optional. The lookups afterwards read through the stored
 * view, so the caller's bytes must outlive the directory.
 */
#include "images/tiff_directory.h"

#include <limits>

namespace {

std::size_t typeSize(std::uint64_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
        case 3: case 8: return 2;                  // SHORT, SSHORT
        case 4: case 9: case 11: case 13: return 4;  // LONG, SLONG, FLOAT, IFD
        case 5: case 10: case 12: case 16: case 17: case 18: return 8;  // RATIONAL, SRATIONAL, DOUBLE, LONG8, SLONG8, IFD8
        // Zero marks an unknown type: its values cannot be measured, so the reader treats them as
        // not within the file.
        default: return 0;
    }
}

bool unsignedInteger(std::uint16_t type) { return type == 1 || type == 3 || type == 4 || type == 16; }

// The tags that size the image or say where and how its samples lie.
const char* layoutTagName(std::uint16_t tag) {
    switch (tag) {
        case 256:
            return "ImageWidth";
        case 257:
            return "ImageLength";
        case 258:
            return "BitsPerSample";
        case 259:
            return "Compression";
        case 262:
            return "PhotometricInterpretation";
        case 273:
            return "StripOffsets";
        case 277:
            return "SamplesPerPixel";
        case 278:
            return "RowsPerStrip";
        case 279:
            return "StripByteCounts";
        case 284:
            return "PlanarConfiguration";
        case 317:
            return "Predictor";
        case 322:
            return "TileWidth";
        case 323:
            return "TileLength";
        case 324:
            return "TileOffsets";
        case 325:
            return "TileByteCounts";
        case 338:
            return "ExtraSamples";
        case 339:
            return "SampleFormat";
        default:
            return nullptr;
    }
}

// Layout tags of one value: the decoder refuses a count of any other size.
bool singleValued(std::uint16_t tag) {
    switch (tag) {
        case 256:
        case 257:
        case 259:
        case 262:
        case 277:
        case 278:
        case 284:
        case 317:
        case 322:
        case 323:
            return true;
        default:
            return false;
    }
}

// Keeps only the first fault, so layoutProblem always matches layoutFault. The tag must be one
// layoutTagName knows, since a null name cannot become a string.
void noteFault(VL_TiffDirectory& d, VL_TiffLayoutFault fault, const VL_TiffEntry& e, const std::string& why) {
    if (d.layoutFault != VL_TiffLayoutFault::kNone) return;
    d.layoutFault = fault;
    d.layoutProblem = std::string(layoutTagName(e.tag)) + " (" + std::to_string(e.tag) + ") " + why;
}

// Whether the entry joins the directory; notes a fault of a layout entry.
// `listed` holds the tags met so far, admitted or not.
bool admit(VL_TiffDirectory& d, const VL_TiffEntry& e, bool within, std::vector<bool>& listed) {
    const bool layout = layoutTagName(e.tag) != nullptr;
    const bool again = listed[e.tag];
    // Marked before any check, so a first entry that is left out still blocks a later one with the
    // same tag.
    listed[e.tag] = true;
    if (again) {
        if (layout) noteFault(d, VL_TiffLayoutFault::kAmbiguous, e, "is listed twice");
        return false;
    }
    if (!layout) return within;
    // Type and count are judged before position: a layout entry of unknown type is kAmbiguous, not
    // kOutside.
    if (!unsignedInteger(e.type)) {
        noteFault(d, VL_TiffLayoutFault::kAmbiguous, e,
                  "is of type " + std::to_string(e.type) + ", not an unsigned integer");
    } else if (e.count == 0 || (singleValued(e.tag) && e.count != 1)) {
        noteFault(d, VL_TiffLayoutFault::kAmbiguous, e, "holds " + std::to_string(e.count) + " values");
    } else if (!within) {
        noteFault(d, VL_TiffLayoutFault::kOutside, e, "points outside the file");
    }
    // An ambiguous entry still joins when its values are within the bytes; only layoutFault tells
    // it from a sound one.
    return within;
}

}  // namespace

const VL_TiffEntry* VL_TiffDirectory::find(std::uint16_t tag) const {
    for (const VL_TiffEntry& e : entries) {
        if (e.tag == tag) return &e;
    }
    return nullptr;
}

// Expects an entry this directory admitted: its count was checked against the file's size, which
// bounds the reservation and the reads.
std::vector<std::uint64_t> VL_TiffDirectory::values(const VL_TiffEntry& e) const {
    std::vector<std::uint64_t> out;
    if (!unsignedInteger(e.type)) return out;
    const std::size_t width = typeSize(e.type);
    out.reserve(static_cast<std::size_t>(e.count));
    for (std::uint64_t i = 0; i < e.count; ++i) out.push_back(file.at(e.valueAt + i * width, width));
    return out;
}

std::optional<std::uint64_t> VL_TiffDirectory::first(std::uint16_t tag) const {
    const VL_TiffEntry* e = find(tag);
    if (e == nullptr) return std::nullopt;
    const std::vector<std::uint64_t> v = values(*e);
    // An entry with a count of zero can be listed, yet has no first value.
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
    // Dividing the room left avoids overflow from a huge count. In a classic file of 100 bytes
    // with its directory at 8, entries start at 10 and at most 90 / 12 = 7 fit.
    if (count > (size - firstEntry) / entrySize) return std::nullopt;  // the directory is cut short
    std::vector<bool> listed(std::size_t{1} << 16, false);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = firstEntry + i * entrySize;
        VL_TiffEntry e;
        e.tag = static_cast<std::uint16_t>(d.file.at(at, 2));
        e.type = static_cast<std::uint16_t>(d.file.at(at + 2, 2));
        e.count = d.file.at(at + 4, offsetSize);
        const std::size_t width = typeSize(e.type);
        // Rules out a count whose byte length would wrap around and pass the bounds check as a
        // small one.
        bool within = width != 0 && e.count <= std::numeric_limits<std::uint64_t>::max() / width;
        if (within) {
            e.valueBytes = e.count * width;
            // Values that fit the offset field sit in the entry itself. In a classic file two
            // SHORTs take 4 bytes and are read at `at` + 8; three take 6, so those 4 bytes hold
            // their offset instead.
            e.valueAt = e.valueBytes <= offsetSize ? at + 4 + offsetSize : d.file.at(at + 4 + offsetSize, offsetSize);
            within = d.file.has(e.valueAt, e.valueBytes);
        }
        if (admit(d, e, within, listed)) d.entries.push_back(e);
    }
    return d;
}
