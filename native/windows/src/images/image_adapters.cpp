#include "images/image_adapters.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "text/path_names.h"
#include "images/large_block_mats.h"
#include "images/parallel_for.h"
#include "os.h"
#include "startrail/slices.h"

bool VL_matToEngineImage(const cv::Mat& mat, velmora::imaging::ImageBuffer& image, std::string& error,
                         const std::function<bool()>& stop) {
    if (mat.empty()) {
        error = "empty input image";
        return false;
    }
    const int depth = mat.depth();
    if (depth != CV_8U && depth != CV_16U) {
        error = "shared StackingEngine supports 8-bit or 16-bit adapter inputs";
        return false;
    }
    const int channels = mat.channels();
    if (channels != 1 && channels != 3) {
        error = "shared StackingEngine adapter currently supports 1 or 3 channels";
        return false;
    }
    // Rows and columns are only meaningful for a plane; OpenCV reports -1 otherwise.
    if (mat.dims != 2) {
        error = "input image must be two-dimensional";
        return false;
    }
    // Converted straight into the record's samples, the one float copy of the
    // frame, in bands of rows side by side: most of the cost is faulting in
    // the record's fresh pages.
    const auto count = static_cast<std::size_t>(mat.total()) * static_cast<std::size_t>(channels);
    velmora::imaging::resizeForOverwrite(image.pixels, count);
    cv::Mat samples(mat.rows, mat.cols, CV_MAKETYPE(CV_32F, channels), image.pixels.data());
    const double scale = depth == CV_16U ? 1.0 / 65535.0 : 1.0 / 255.0;
    // Row by row, each swapped to RGB while it is still in the cache.
    const bool whole = VL_parallelForUntil(cv::Range(0, mat.rows), 64, stop, [&](const cv::Range& band) {
        for (int y = band.start; y < band.end; ++y) {
            cv::Mat out = samples.row(y);
            mat.row(y).convertTo(out, samples.type(), scale);
            if (channels != 3) continue;
            float* p = out.ptr<float>(0);
            const std::size_t rowCount = static_cast<std::size_t>(mat.cols) * 3;
            for (std::size_t i = 0; i < rowCount; i += 3) std::swap(p[i], p[i + 2]);
        }
    });
    if (!whole) {
        error = "stopped";
        return false;
    }
    image.width = static_cast<std::uint64_t>(mat.cols);
    image.height = static_cast<std::uint64_t>(mat.rows);
    image.channels = static_cast<std::uint64_t>(channels);
    return image.isValid();
}

bool VL_matToEngineLuminance(const cv::Mat& mat, velmora::imaging::ImageBuffer& luminance, std::string& error) {
    velmora::imaging::ImageBuffer probe;
    // The same checks as a whole frame, on a header without its samples.
    if (mat.empty() || (mat.depth() != CV_8U && mat.depth() != CV_16U) || (mat.channels() != 1 && mat.channels() != 3) ||
        mat.dims != 2) {
        return VL_matToEngineImage(mat, probe, error);
    }
    const int channels = mat.channels();
    velmora::imaging::resizeForOverwrite(luminance.pixels, static_cast<std::size_t>(mat.total()));
    const cv::Mat out(mat.rows, mat.cols, CV_32FC1, luminance.pixels.data());
    const double scale = mat.depth() == CV_16U ? 1.0 / 65535.0 : 1.0 / 255.0;
    // Each row converted as VL_matToEngineImage converts it, into one row of
    // floats, and reduced there: the frame's floats never exist whole.
    VL_parallelFor(cv::Range(0, mat.rows), [&](const cv::Range& band) {
        if (channels == 1) {
            cv::Mat target = out.rowRange(band.start, band.end);
            mat.rowRange(band.start, band.end).convertTo(target, CV_32F, scale);
            return;
        }
        std::vector<float> line(static_cast<std::size_t>(mat.cols) * 3);
        cv::Mat rgb(1, mat.cols, CV_32FC3, line.data());
        for (int y = band.start; y < band.end; ++y) {
            mat.row(y).convertTo(rgb, CV_32FC3, scale);
            for (std::size_t i = 0; i < line.size(); i += 3) std::swap(line[i], line[i + 2]);
            velmora::startrail::luminanceOfRgb(line.data(), luminance.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(mat.cols),
                                               static_cast<std::uint64_t>(mat.cols));
        }
    });
    luminance.width = static_cast<std::uint64_t>(mat.cols);
    luminance.height = static_cast<std::uint64_t>(mat.rows);
    luminance.channels = 1;
    return luminance.isValid();
}

cv::Mat VL_engineImageToMat(const velmora::imaging::ImageBuffer& image, int depth, const std::function<bool()>& stop) {
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 31;
    if (!image.isValid() || image.width >= kLimit || image.height >= kLimit) return {};
    const int rows = static_cast<int>(image.height);
    const int cols = static_cast<int>(image.width);
    const int channels = static_cast<int>(image.channels);
    const int outDepth = depth == CV_32F || depth == CV_16U ? depth : CV_8U;
    cv::Mat result = VL_largeBlockMat();
    result.create(rows, cols, CV_MAKETYPE(outDepth, channels));
    const double scale = outDepth == CV_16U ? 65535.0 : 255.0;
    const auto rowSamples = static_cast<std::size_t>(cols) * static_cast<std::size_t>(channels);
    // Row by row in bands side by side, through one float row per band: the
    // samples each row gets are those a whole float matrix converted at once
    // would give, without faulting in that matrix.
    std::atomic<bool> stopped{false};
    VL_parallelFor(cv::Range(0, rows), [&](const cv::Range& band) {
        std::vector<float> line(outDepth == CV_32F ? 0 : rowSamples);
        for (int y = band.start; y < band.end; ++y) {
            if ((y - band.start) % 64 == 0 && (stopped.load(std::memory_order_relaxed) || (stop && stop()))) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            const float* in = image.pixels.data() + static_cast<std::size_t>(y) * rowSamples;
            float* out = outDepth == CV_32F ? result.ptr<float>(y) : line.data();
            if (outDepth == CV_32F) {
                for (std::size_t i = 0; i < rowSamples; ++i) out[i] = std::isfinite(in[i]) ? in[i] : 0.0f;
            } else {
                for (std::size_t i = 0; i < rowSamples; ++i) {
                    const float low = in[i] > 0.0f ? in[i] : 0.0f;  // NaN fails the test and becomes 0
                    out[i] = low < 1.0f ? low : 1.0f;
                }
            }
            if (channels == 3) {
                for (std::size_t i = 0; i < rowSamples; i += 3) std::swap(out[i], out[i + 2]);
            }
            if (outDepth == CV_32F) continue;
            cv::Mat target = result.row(y);
            cv::Mat(1, cols, CV_MAKETYPE(CV_32F, channels), out).convertTo(target, result.type(), scale);
        }
    });
    if (stopped.load()) return {};
    return result;
}

namespace {

// Byte offset of the sample, or -1 when the matrix is not one the accessors
// serve or the position lies outside it.
std::ptrdiff_t sampleOffset(const cv::Mat& mat, std::int32_t row, std::int32_t column, std::int32_t channel) {
    if (mat.empty() || mat.dims > 2) return -1;
    const int depth = mat.depth();
    const int channels = mat.channels();
    if (depth != CV_8U && depth != CV_16U) return -1;
    if (channels != 1 && channels != 3 && channels != 4) return -1;
    if (channels == 1) channel = 0;
    if (row < 0 || row >= mat.rows || column < 0 || column >= mat.cols || channel < 0 || channel >= channels)
        return -1;
    const auto elementSize = static_cast<std::ptrdiff_t>(mat.elemSize1());
    return static_cast<std::ptrdiff_t>(mat.step[0]) * row +
           (static_cast<std::ptrdiff_t>(column) * channels + channel) * elementSize;
}

}  // namespace

double VL_getPixelChannel(const cv::Mat& mat, std::int32_t row, std::int32_t column, std::int32_t channel) {
    const std::ptrdiff_t offset = sampleOffset(mat, row, column, channel);
    if (offset < 0) return 0.0;
    const std::uint8_t* at = mat.data + offset;
    if (mat.depth() == CV_8U) return static_cast<double>(*at);
    std::uint16_t sample = 0;
    std::memcpy(&sample, at, sizeof(sample));
    return static_cast<double>(sample);
}

void VL_setPixelChannelSaturated(cv::Mat& mat, std::int32_t row, std::int32_t column, std::int32_t channel,
                                 double value) {
    const std::ptrdiff_t offset = sampleOffset(mat, row, column, channel);
    if (offset < 0) return;
    const bool eightBit = mat.depth() == CV_8U;
    const double top = eightBit ? 255.0 : 65535.0;
    double v = value > 0.0 ? value : 0.0;  // NaN fails the test and stores 0
    v = v < top ? v : top;
    const auto stored = static_cast<std::uint32_t>(v + 0.5);
    std::uint8_t* at = mat.data + offset;
    if (eightBit) {
        *at = static_cast<std::uint8_t>(stored);
    } else {
        const auto sample = static_cast<std::uint16_t>(stored);
        std::memcpy(at, &sample, sizeof(sample));
    }
}

std::string VL_failedImageWrite(const std::string& path, const cv::Mat& image) {
    // The scratch file the write went to is already gone; `path` is as it was.
    const std::optional<std::uint64_t> free = velmora::os::freeBytesAt(path);
    const std::uint64_t needed = static_cast<std::uint64_t>(image.total()) * image.elemSize();
    if (free && *free < needed) {
        const auto megabytes = [](std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20); };
        return "Failed to write output image " + path + ": the disk is full (" + megabytes(*free) +
               " MB free, up to " + megabytes(needed) + " MB needed). The partial file was removed.";
    }
    return "Failed to write output image " + path + ": the folder does not exist or cannot be written.";
}

bool VL_writeImageFile(const std::string& path, const cv::Mat& image, std::string& error,
                       const std::vector<int>& params) {
    if (path.empty()) {
        error = "Failed to write output image: no output path was given.";
        return false;
    }
    if (image.empty()) {
        error = "Failed to write output image " + path + ": the image is empty.";
        return false;
    }
    try {
        // Encoded here and put in place through a scratch file: a link put at
        // `path` while the job runs is replaced, never written through, and
        // the wide name reaches the file on Windows.
        std::vector<unsigned char> encoded;
        if (cv::imencode(VL_fileExtensionOf(path), image, encoded, params) &&
            velmora::os::replaceRegularFile(
                path, std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size())) ==
                velmora::os::FileWrite::kWritten) {
            return true;
        }
        error = VL_failedImageWrite(path, image);
    } catch (const std::exception&) {
        error = "Failed to write output image " + path + ": the file type is not supported for this image.";
    }
    return false;
}
