#pragma once
// Conversion between the job runners' OpenCV matrices (8 or 16 bits, BGR) and
// the engines' float image records (0..1, RGB), one-sample access to 8- and
// 16-bit matrices, and the one image writer of the job code.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "imaging/image_buffer.h"

// Fills `image` from an 8- or 16-bit matrix of 1 or 3 channels, scaled to 0..1
// and in RGB order; the metadata map is left as given. On a refusal the error
// text names it and the record is untouched. When `stop`, asked before every
// 64 rows from the conversion's threads, answers yes: false with the error
// "stopped" and the record's samples unfinished.
bool VL_matToEngineImage(const cv::Mat& mat, velmora::imaging::ImageBuffer& image, std::string& error,
                         const std::function<bool()>& stop = {});
// The one-channel luminance image the star trail engine makes of the record
// VL_matToEngineImage fills, sample for sample, without that record; the same
// refusals.
bool VL_matToEngineLuminance(const cv::Mat& mat, velmora::imaging::ImageBuffer& luminance, std::string& error);

// A matrix of the record in BGR order: for depth code CV_32F the samples as
// they are (non-finite ones as 0), otherwise clamped to 0..1 (NaN as 0) in
// 16 bits for CV_16U and 8 bits for any other code. Empty for an invalid
// record or one too large for a matrix, and when `stop`, asked every 64 rows
// of each band, answers yes (a job's cancel).
cv::Mat VL_engineImageToMat(const velmora::imaging::ImageBuffer& image, int depth,
                            const std::function<bool()>& stop = {});

// The sample in the matrix's own units for 8- and 16-bit matrices of 1, 3 or 4
// channels (the channel is ignored for one channel); 0.0 for anything else,
// including a position outside the matrix.
double VL_getPixelChannel(const cv::Mat& mat, std::int32_t row, std::int32_t column, std::int32_t channel);

// Stores the value saturated to the depth's range and rounded half up; NaN
// stores 0. Other matrices and positions outside the matrix are left alone.
void VL_setPixelChannelSaturated(cv::Mat& mat, std::int32_t row, std::int32_t column, std::int32_t channel,
                                 double value);

// After a write of `image` to `path` fell short: removes what it left under
// the output's name (a partial file would fill the disk and pass for a
// result) and answers the job's sentence for it, which says when the volume
// has no room left for the image.
std::string VL_failedImageWrite(const std::string& path, const cv::Mat& image);

// Writes `image` to `path` with OpenCV's writer. An extension OpenCV has no
// writer for (its exception), a write that fails (missing folder, no
// permission) and an empty image or path are all a false answer with a
// sentence in `error` that the job reports as its failure.
bool VL_writeImageFile(const std::string& path, const cv::Mat& image, std::string& error,
                       const std::vector<int>& params = {});
