#pragma once
// What an encoded image will cost once decoded, read from its header alone,
// so that a small file declaring a huge image is refused before the decoder
// allocates for it. Knows the containers the add-on reads: TIFF and BigTIFF
// (first directory), PNG, JPEG, BMP and PNM.

#include <cstddef>
#include <cstdint>
#include <string>

#include "images/tiff_directory.h"

struct VL_ImageHeader {
    std::string container;  // "TIFF", "BigTIFF", "PNG", "JPEG", "BMP", "PNM"; empty when not recognised
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t samples = 0;         // per pixel, as decoded
    std::uint64_t bytesPerSample = 0;  // 1, 2, 4 or 8
    bool floating = false;             // TIFF sample format
    bool signedInteger = false;        // TIFF sample format
    bool planar = false;               // TIFF samples stored as separate planes
    // Decoded pixels counted by whole tiles: a tiled TIFF is decoded tile by
    // tile, and a tile larger than the image costs its whole size.
    std::uint64_t paddedWidth = 0;
    std::uint64_t paddedHeight = 0;
    // What the decoder holds beside the image while it decodes: a progressive
    // JPEG's coefficients of the whole image, a TIFF's decoded strip or tile.
    std::uint64_t codecBytes = 0;
    // TIFF: a layout tag that readers could take differently, or whose values
    // lie outside the bytes; such a file is never decoded.
    VL_TiffLayoutFault layoutFault = VL_TiffLayoutFault::kNone;
    std::string layoutProblem;  // "ImageLength (257) is listed twice"
};

// The header of the encoded bytes; container empty when they are not one of
// the known containers, width or height 0 when the header is cut short or
// names no size.
VL_ImageHeader VL_readImageHeader(const unsigned char* bytes, std::size_t size);

// Width x height x samples x bytes per sample (tiles counted whole),
// saturating instead of wrapping.
std::uint64_t VL_decodedImageBytes(const VL_ImageHeader& header);

// "8-bit", "16-bit float", ... and the channel layout, for messages:
// e.g. "16-bit RGB", "32-bit float gray", "8-bit RGBA", "16-bit signed RGB, planar".
std::string VL_describeImageKind(const VL_ImageHeader& header);

// A byte count for a message, in the largest unit that keeps it above 1: "1.00 GiB".
std::string VL_formatByteCount(std::uint64_t bytes);
