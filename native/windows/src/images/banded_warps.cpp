#include "images/banded_warps.h"

#include <algorithm>
#include <climits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "images/parallel_for.h"

namespace {

// Rows of a remap band: a cancel waits for at most one band per worker, a
// few milliseconds at 6 MP.
constexpr int kBandRows = 16;

// OpenCV's warp block: 16 rows by 64 columns on frames of at least that size.
constexpr int kWarpBlock = 32;
struct WarpBlocks {
    int rows;
    int cols;
};

WarpBlocks warpBlocks(cv::Size dst) {
    int rows = std::min(kWarpBlock / 2, dst.height);
    const int cols = std::min(kWarpBlock * kWarpBlock / rows, dst.width);
    rows = std::min(kWarpBlock * kWarpBlock / cols, dst.height);
    return {rows, cols};
}

// The destination block at (x, y): its source coordinates in OpenCV's fixed
// point (whole pixels and a 5-bit fraction per axis), in the order and
// arithmetic of OpenCV's warp, then its remap of the block.
void warpBlock(const cv::Mat& src, cv::Mat& dst, const double* M, int interpolation, const cv::Scalar& border, int x,
               int y, int bw, int bh) {
    short xy[kWarpBlock * kWarpBlock * 2];
    short alpha[kWarpBlock * kWarpBlock];
    const bool nearest = interpolation == cv::INTER_NEAREST;
    for (int y1 = 0; y1 < bh; ++y1) {
        short* row = xy + y1 * bw * 2;
        short* fraction = alpha + y1 * bw;
        const double X0 = M[0] * x + M[1] * (y + y1) + M[2];
        const double Y0 = M[3] * x + M[4] * (y + y1) + M[5];
        const double W0 = M[6] * x + M[7] * (y + y1) + M[8];
        for (int x1 = 0; x1 < bw; ++x1) {
            double W = W0 + M[6] * x1;
            if (nearest) {
                W = W != 0.0 ? 1. / W : 0;
            } else {
                W = W != 0.0 ? static_cast<double>(cv::INTER_TAB_SIZE) / W : 0;
            }
            const double fX =
                std::max(static_cast<double>(INT_MIN), std::min(static_cast<double>(INT_MAX), (X0 + M[0] * x1) * W));
            const double fY =
                std::max(static_cast<double>(INT_MIN), std::min(static_cast<double>(INT_MAX), (Y0 + M[3] * x1) * W));
            const int X = cv::saturate_cast<int>(fX);
            const int Y = cv::saturate_cast<int>(fY);
            if (nearest) {
                row[x1 * 2] = cv::saturate_cast<short>(X);
                row[x1 * 2 + 1] = cv::saturate_cast<short>(Y);
            } else {
                row[x1 * 2] = cv::saturate_cast<short>(X >> cv::INTER_BITS);
                row[x1 * 2 + 1] = cv::saturate_cast<short>(Y >> cv::INTER_BITS);
                fraction[x1] = static_cast<short>((Y & (cv::INTER_TAB_SIZE - 1)) * cv::INTER_TAB_SIZE +
                                                  (X & (cv::INTER_TAB_SIZE - 1)));
            }
        }
    }
    cv::Mat part(dst, cv::Rect(x, y, bw, bh));
    const cv::Mat coordinates(bh, bw, CV_16SC2, xy);
    if (nearest) {
        cv::remap(src, part, coordinates, cv::Mat(), interpolation, cv::BORDER_CONSTANT, border);
    } else {
        cv::remap(src, part, coordinates, cv::Mat(bh, bw, CV_16UC1, alpha), interpolation, cv::BORDER_CONSTANT, border);
    }
}

}  // namespace

bool VL_warpPerspectiveInBands(const cv::Mat& src, cv::Mat& dst, const cv::Mat& homography, cv::Size size,
                               int interpolation, const cv::Scalar& border, const std::function<bool()>& stop) {
    CV_Assert(!src.empty() && homography.rows == 3 && homography.cols == 3 &&
              (homography.type() == CV_32F || homography.type() == CV_64F));
    const cv::Mat source = dst.data == src.data ? src.clone() : src;
    dst.create(size.empty() ? source.size() : size, source.type());
    if (interpolation == cv::INTER_AREA) interpolation = cv::INTER_LINEAR;
    // The destination-to-source matrix, inverted in place as OpenCV inverts it.
    double M[9];
    cv::Mat inverse(3, 3, CV_64F, M);
    homography.convertTo(inverse, inverse.type());
    cv::invert(inverse, inverse);

    // A band is one row of OpenCV's blocks, warped block by block as it does.
    const WarpBlocks blocks = warpBlocks(dst.size());
    return VL_parallelForUntil(cv::Range(0, dst.rows), blocks.rows, stop, [&](const cv::Range& band) {
        for (int x = 0; x < dst.cols; x += blocks.cols) {
            warpBlock(source, dst, M, interpolation, border, x, band.start, std::min(blocks.cols, dst.cols - x),
                      band.end - band.start);
        }
    });
}

bool VL_remapInBands(const cv::Mat& src, cv::Mat& dst, const cv::Mat& mapX, const cv::Mat& mapY, int interpolation,
                     const cv::Scalar& border, const std::function<bool()>& stop) {
    CV_Assert(mapX.type() == CV_32FC1 && mapY.type() == CV_32FC1 && mapX.size() == mapY.size());
    const cv::Mat source = dst.data == src.data ? src.clone() : src;
    dst.create(mapX.size(), source.type());
    // Inside a worker OpenCV runs the remap of a band on that thread.
    return VL_parallelForUntil(cv::Range(0, dst.rows), kBandRows, stop, [&](const cv::Range& band) {
        cv::Mat part = dst.rowRange(band.start, band.end);
        cv::remap(source, part, mapX.rowRange(band.start, band.end), mapY.rowRange(band.start, band.end), interpolation,
                  cv::BORDER_CONSTANT, border);
    });
}
