#pragma once
// Writes an image file byte for byte as VL_writeImageFile does, with a TIFF's
// strips compressed on several threads at once (OpenCV's writer compresses
// them one after another, one row per strip for wide images). The file's
// tags, strip layout and compression are OpenCV's: strips of at most 8 KiB
// of rows (at least one row), LZW with the horizontal predictor for 8- and
// 16-bit samples, 32-bit float uncompressed, samples in RGB order.
//
// What it does not lay out itself goes to VL_writeImageFile unchanged: other
// file types, other depths or channel counts, writer parameters other than
// the TIFF compression (none or LZW), three float channels without a
// compression given (OpenCV's lossy encoding), and every image where the
// build has no libtiff of its own (the Windows build: OpenCV's codecs live
// inside its DLLs). Failures read as VL_writeImageFile's.

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// `stop` is asked between rounds of strips (a few megabytes each); once it
// answers yes the partial file is removed and the write fails with `error`
// saying it was stopped. OpenCV's own writer is never interrupted; where it
// writes every image (the Windows build) `stop` is asked once it is done, and
// a yes removes the file all the same.
bool VL_writeImageFileInParallel(const std::string& path, const cv::Mat& image, std::string& error,
                                 const std::vector<int>& params = {}, const std::function<bool()>& stop = {});
