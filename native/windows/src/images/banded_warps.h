#pragma once
// OpenCV's perspective warp and remap done a band of rows at a time, so that
// a job's cancel is heard while a large frame is resampled (one call of
// OpenCV's takes a few tenths of a second on a 6 MP frame). The bytes are
// those of the single OpenCV call: a remap is per pixel, and the warp's
// coordinates are computed here exactly as OpenCV 4.6's warp computes them
// (in its blocks, from the same inverted matrix) and handed to its remap as
// it hands them. The tests hold both against the single call.

#include <functional>

#include <opencv2/core/mat.hpp>

// cv::warpPerspective(src, dst, homography, size, interpolation,
// cv::BORDER_CONSTANT, border), in bands of 16 rows over the workers. `stop`
// is asked by the workers before each band (it must be safe from any
// thread); once it has answered yes no band starts and the call returns false
// with `dst` partly written.
bool VL_warpPerspectiveInBands(const cv::Mat& src, cv::Mat& dst, const cv::Mat& homography, cv::Size size,
                               int interpolation, const cv::Scalar& border, const std::function<bool()>& stop);

// cv::remap(src, dst, mapX, mapY, interpolation, cv::BORDER_CONSTANT, border)
// with 32-bit float maps of one channel each, in bands of 16 rows; `stop` as
// above.
bool VL_remapInBands(const cv::Mat& src, cv::Mat& dst, const cv::Mat& mapX, const cv::Mat& mapY, int interpolation,
                     const cv::Scalar& border, const std::function<bool()>& stop);
