#pragma once
// A large TIFF decoded band by band, so that the job reading it can stop
// between bands: one decoder call over a frame of tens of megabytes takes
// longer than a cancel may wait. Each band is a small TIFF of its own built
// from the file's first directory and the band's strips (uncompressed data is
// cut at any row), decoded by OpenCV's decoder exactly as the whole file would
// be. Also where a TIFF's image data ends, which tells a file cut short (a
// writer may still be appending) from one whose data is all there.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <opencv2/core/mat.hpp>

// The end of the first image's strips or tiles (the largest offset + byte
// count) in a classic TIFF or BigTIFF; nothing when the directory does not
// list them all within `size` bytes.
std::optional<std::uint64_t> VL_tiffDataEnd(const unsigned char* bytes, std::size_t size);

enum class VL_TiffData {
    kWhole,     // uncompressed rows of an image every read takes, all within the file
    kMissing,   // the directory lists no strips or tiles, or data the decoder needs lies past the end
    kUnjudged,  // within the file, but only a decode can tell (compressed, tiled, or another kind of image)
};

// Whether the first image's data is there, from its directory alone.
// kWhole only for 8- or 16-bit unsigned gray (black is zero) or RGB samples,
// interleaved, without extra samples, in uncompressed strips each holding
// all its rows' bytes. A raw strip is judged by the rows it must hold, not by
// a byte count that overstates them. `bytes` may be the file's first `size`
// bytes of `fileSize` when they hold the whole directory (below).
VL_TiffData VL_judgeTiffData(const unsigned char* bytes, std::size_t size, std::uint64_t fileSize);

// Whether the first directory and every value its entries point at lie within
// the `size` bytes: a file's head that holds them tells all VL_judgeTiffData
// and the header reader need, without its image data.
bool VL_tiffDirectoryWithin(const unsigned char* bytes, std::size_t size);

enum class VL_TiffBands {
    kNotBanded,  // not a layout decoded in bands here: decode the file whole
    kDecoded,    // `image` holds the whole image
    kFailed,     // a band would not decode: decode the file whole for the decoder's own answer
    kStopped,    // `stop` answered yes between two bands
};

// Decodes an 8- or 16-bit unsigned gray or RGB(A) TIFF of interleaved
// samples in strips (compressed without a shared state: none, LZW, deflate or
// PackBits) with IMREAD_UNCHANGED, about `bandBytes` decoded bytes at a time,
// asking `stop` before each band. Anything else, or an image smaller than two
// bands, is kNotBanded. `image` is allocated by the caller's allocator (its
// allocator is kept) and is empty unless the answer is kDecoded.
VL_TiffBands VL_decodeTiffInBands(const unsigned char* bytes, std::size_t size, int readFlags, cv::Mat& image,
                                  const std::function<bool()>& stop, std::size_t bandBytes = std::size_t{1} << 20);
