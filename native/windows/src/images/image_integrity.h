#pragma once
// Whether an image file is whole, judged from its bytes without decoding it:
// a damaged frame among many is found before the frames ahead of it have been
// decoded, and those frames' own checks tell that none of them fails first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "images/image_header.h"

enum class VL_ImageIntegrity {
    // A read gives an 8- or 16-bit unsigned gray or RGB image of the header's
    // size: a PNG whose chunks all pass their checksums, or an uncompressed
    // TIFF whose strips hold all their rows within the file.
    kSound,
    // No read gives an image: the container is whole but a critical PNG
    // chunk fails its checksum or the chunks run past the file, a TIFF's
    // directory lists no data or data past the end, or the file is no image
    // the add-on knows.
    kDamaged,
    // Anything else: only a decode tells (compressed TIFF data, JPEG, BMP,
    // PNM, other sample kinds), or the file may still be being written.
    kUnsure,
};

// CRC-32 as PNG and zlib compute it, continued from `crc` (0 to start).
std::uint32_t VL_crc32(const unsigned char* bytes, std::size_t size, std::uint32_t crc = 0);

// The judgement of an image file's bytes; `header` is filled from them.
// `stop` is asked every 32 MiB of checksums; a stopped check is kUnsure.
VL_ImageIntegrity VL_checkImageBytes(const unsigned char* bytes, std::size_t size, VL_ImageHeader& header,
                                     const std::function<bool()>& stop = {});

// The judgement of the file at `path`: a TIFF whose directory lies in its
// first megabyte from that part alone, any other file read into memory. A
// file that is missing, no regular file, above 1.5 GiB or not yet whole as a
// container is kUnsure, as the loader would wait for it. kDamaged only when the file is
// judged so twice, 100 ms apart, at the same size: a writer still appending
// (or rewriting the file) changes it within that time. `stop` is asked
// through the wait; a stopped check is kUnsure.
VL_ImageIntegrity VL_checkImageFile(const std::string& path, VL_ImageHeader& header, const std::function<bool()>& stop);

// The header of the TIFF at `path`, read as the frame check reads it: from
// its first megabyte when its directory lies there, else from the whole file
// (a read `stop` can end). Container empty for any other file or one that
// cannot be read.
VL_ImageHeader VL_readTiffFileHeader(const std::string& path, const std::function<bool()>& stop = {});

// The first of `paths`, in their order, that is kDamaged while every one
// before it is kSound, of the first one's size and kind and within the memory
// a read may take (`floatCopies` as for VL_checkDecodedImageSize): loading
// them in order would then fail first on it. Nothing when the checks cannot
// tell (the loads decide) or `stop` answered yes. The files are checked side
// by side, as many at once as memory for their bytes allows.
std::optional<std::size_t> VL_firstDamagedFrame(const std::vector<std::string>& paths, std::uint64_t floatCopies,
                                                const std::function<bool()>& stop);

// Throws VL_ImageRefused, in the load's own words, for the first of `paths`
// whose header (read from the file's head) a load with `floatCopies` would
// refuse: more than an image may have or the memory available for it, more
// than the file's bytes can unpack to, or a TIFF layout readers could take
// two ways. A job that reads its frames over its whole run refuses such a
// frame before it decodes any. A header not within the head is left to the load.
void VL_refuseFramesBeyondMemory(const std::vector<std::string>& paths, std::uint64_t floatCopies);
