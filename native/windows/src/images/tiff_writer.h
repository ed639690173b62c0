#pragma once
// Writes an image file byte for byte as VL_writeImageFile does, with a TIFF's
// strips compressed on several threads at once (OpenCV's writer compresses
// them one after another, one row per strip for wide images) and a stop
// heard between rounds of strips. The file's tags, strip layout and
// compression are OpenCV's: strips of at most 8 KiB of rows (at least one
// row), LZW with the horizontal predictor for 8- and 16-bit samples, 32-bit
// float uncompressed, samples in RGB order.
//
// What it does not lay out itself goes to VL_writeImageFile unchanged: other
// file types, other depths or channel counts, writer parameters other than
// the TIFF compression (none or LZW), and three float channels without a
// compression given (OpenCV's lossy encoding). Failures read as
// VL_writeImageFile's.

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// `stop` is asked between rounds of strips (a few megabytes each); once it
// answers yes the partial file is removed and the write fails with `error`
// saying it was stopped. Where OpenCV's own writer writes the whole image
// (what is not laid out here) it is never interrupted: `stop` is asked once
// it is done, and a yes removes the file all the same.
//
// Where the build has a libtiff of its own (Linux) the strips are encoded
// and the file is written through it; elsewhere (the Windows build, whose
// libtiff lives inside OpenCV's DLLs) as by VL_writeTiffFromEncodedBands.
bool VL_writeImageFileInParallel(const std::string& path, const cv::Mat& image, std::string& error,
                                 const std::vector<int>& params = {}, const std::function<bool()>& stop = {});

// The same promise, the same bytes, without a libtiff of our own: each band
// of strips is encoded in memory by OpenCV's TIFF encoder, its strips are
// taken out of that small file, and the header, strips and directory are
// written here. A band whose directory is not the layout's (another
// OpenCV's strip policy), and a file that would pass classic TIFF's 4 GiB,
// go to OpenCV's writer for the whole image.
bool VL_writeTiffFromEncodedBands(const std::string& path, const cv::Mat& image, std::string& error,
                                  const std::vector<int>& params = {}, const std::function<bool()>& stop = {});
