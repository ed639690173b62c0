/*
 * Prepares the sky masks for the star trail merge, writes the foreground stack, and blends sky and
 * foreground from disk into the finished image. A mask is read as luminance between 0 and 1, and
 * one threshold makes each pixel either sky or ground. The only soft transition comes from the
 * bridge, a feathered band along the mask's edge where a second image is mixed in. Pixel work runs
 * over rows in parallel, each task writing only its own rows. Refusals come back as false or an
 * empty image, with the reason in the message.
 */
#include "jobs/star_trail_kit/star_trail_composite.h"

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "jobs/sky_blend_kit/fixed_foreground.h"
#include "images/image_adapters.h"
#include "images/parallel_for.h"
#include "jobs/star_trail_kit/star_trail_rejection.h"
#include "images/temp_images.h"

namespace {

// One strength of edge refinement: the word for the log, the reach in pixels to each side of the
// mask edge, the blur that feathers it, and the largest weight the bridge image may get.
struct BridgeSettings {
    const char* word;
    int radius;
    double sigma;
    double scale;
};

// Any other word, an empty one included, gets the standard settings.
BridgeSettings bridgeSettings(const std::string& strength) {
    if (strength == "subtle") return {"subtle", 18, 6.0, 0.65};
    if (strength == "strong") return {"strong", 31, 10.0, 0.95};
    return {"standard", 24, 8.0, 0.82};
}

// Keeps the file's own depth and channels. The type checks and the mask's full scale depend on
// them.
cv::Mat loadUnchanged(const std::string& path) { return VL_loadImageWithRetry(path, cv::IMREAD_UNCHANGED); }

// Every depth other than 16-bit is taken to run up to 255.
double maskFullScale(const cv::Mat& mask) { return mask.depth() == CV_16U ? 65535.0 : 255.0; }

// Normalised mask luminance of one row, limited to [0, 1].
void maskRow(const cv::Mat& mask, int y, std::vector<double>& out) {
    VL_starTrailLuminanceRow(mask, y, out);
    const double scale = maskFullScale(mask);
    for (double& v : out) v = std::clamp(v / scale, 0.0, 1.0);
}

// The middle counts as sky: in an 8-bit mask 128 (0.502) is sky and 127 (0.498) is ground.
bool isSky(double normalised) { return normalised >= 0.5; }

// Stored as the one-sample writer stores: saturated, rounded half up.
template <typename T>
T storeSample(double v) {
    constexpr double top = sizeof(T) == 1 ? 255.0 : 65535.0;
    // Written so that a NaN, which fails every comparison, becomes 0 before the cast. Examples:
    // 127.5 is stored as 128, and 300 as 255 in 8 bits.
    v = v > 0.0 ? v : 0.0;
    v = v < top ? v : top;
    return static_cast<T>(static_cast<std::uint32_t>(v + 0.5));
}

// Blends row by row through raw pointers without checks. The caller must see to it that T matches
// the images' depth, that all images have one size, and that comet and band are both given or both
// null. Only the mask may have a type of its own.
template <typename T>
void compositeRows(const cv::Mat& sky, const cv::Mat& foreground, const cv::Mat& mask, const cv::Mat* comet,
                   const cv::Mat* band, cv::Mat& output) {
    const int channels = sky.channels();
    VL_parallelFor(cv::Range(0, sky.rows), [&](const cv::Range& rows) {
        // Declared inside the task, so each thread has its own buffer and reuses it from row to
        // row.
        std::vector<double> weights;
        for (int y = rows.start; y < rows.end; ++y) {
            maskRow(mask, y, weights);
            const T* s = sky.ptr<T>(y);
            const T* f = foreground.ptr<T>(y);
            const T* c = comet != nullptr ? comet->ptr<T>(y) : nullptr;
            const std::uint8_t* b = band != nullptr ? band->ptr<std::uint8_t>(y) : nullptr;
            T* o = output.ptr<T>(y);
            for (int x = 0; x < sky.cols; ++x) {
                const double skyWeight = isSky(weights[static_cast<std::size_t>(x)]) ? 1.0 : 0.0;
                const double bridgeWeight = b != nullptr ? b[x] / 255.0 : 0.0;
                for (int ch = 0; ch < channels; ++ch) {
                    const std::size_t k = static_cast<std::size_t>(x) * static_cast<std::size_t>(channels) +
                                          static_cast<std::size_t>(ch);
                    // Alpha is not blended: the larger value wins, so a pixel opaque in either
                    // image stays opaque, and the bridge does not touch it.
                    if (channels == 4 && ch == 3) {
                        o[k] = std::max(s[k], f[k]);
                        continue;
                    }
                    const double base = (1.0 - skyWeight) * f[k] + skyWeight * s[k];
                    // With a sky value of 100, a bridge image value of 200 and a band byte of 51,
                    // the bridge weight is 0.2 and the result 0.8 * 100 + 0.2 * 200 = 120.
                    o[k] = storeSample<T>(c != nullptr ? (1.0 - bridgeWeight) * base + bridgeWeight * c[k] : base);
                }
            }
        }
    });
}

// The mask's sky weights as one byte a pixel, each through `toByte`.
template <typename ToByte>
cv::Mat maskBytes(const cv::Mat& mask, ToByte toByte) {
    cv::Mat bytes(mask.rows, mask.cols, CV_8UC1);
    VL_parallelFor(cv::Range(0, mask.rows), [&](const cv::Range& rows) {
        std::vector<double> weights;
        for (int y = rows.start; y < rows.end; ++y) {
            maskRow(mask, y, weights);
            std::uint8_t* out = bytes.ptr<std::uint8_t>(y);
            // `toByte` is called from several threads at once, so it must not change shared state.
            for (int x = 0; x < mask.cols; ++x) out[x] = toByte(weights[static_cast<std::size_t>(x)]);
        }
    });
    return bytes;
}

bool sameSize(const cv::Mat& a, const cv::Mat& b) { return a.rows == b.rows && a.cols == b.cols; }

}  // namespace

// Gives 255 for sky and 0 for ground. The message is also set on success, so callers must judge by
// whether the image is empty. An empty path gives an empty image and leaves the message alone.
cv::Mat VL_starTrailLoadBinarySkyMask(const std::string& path, int width, int height, std::string& message) {
    if (path.empty()) return {};
    const cv::Mat mask = loadUnchanged(path);
    if (mask.empty()) {
        message = "could not load sky mask: " + path;
        return {};
    }
    if (mask.cols != width || mask.rows != height) {
        message = "sky mask size mismatch.";
        return {};
    }
    cv::Mat binary = maskBytes(mask, [](double weight) -> std::uint8_t { return isSky(weight) ? 255 : 0; });
    message = "sky mask loaded as binary processing mask.";
    return binary;
}

// Marks the zone around the mask edge between pure sky and pure ground, as weights of 0 to 255
// that fall off to both sides. It adds to the message and does not replace it, and an empty image
// means the refinement is skipped.
cv::Mat VL_starTrailBuildThreeZoneBridgeMask(const std::string& path, int width, int height,
                                             const std::string& strength, std::string& message) {
    const cv::Mat mask = loadUnchanged(path);
    if (mask.empty() || mask.cols != width || mask.rows != height) {
        message += "\nedgeBandBridgeMask=skipped-mask-load-or-size-mismatch";
        return {};
    }
    const BridgeSettings settings = bridgeSettings(strength);
    const cv::Mat luminance = maskBytes(mask, [](double weight) { return storeSample<std::uint8_t>(weight * 255.0); });
    cv::Mat binary;
    // Agrees with isSky: a weight of exactly 0.5 becomes 127.5, is stored as 128 and passes the
    // test for more than 127.
    cv::threshold(luminance, binary, 127, 255, cv::THRESH_BINARY);
    // An odd size gives the kernel a centre pixel; radius 24 makes it 49 wide.
    const int size = 2 * settings.radius + 1;
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(size, size));
    cv::Mat dilated;
    cv::Mat eroded;
    // The default border value neither grows nor eats the mask at the image edge,
    // so an all-sky mask has no band.
    cv::dilate(binary, dilated, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    cv::erode(binary, eroded, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    cv::Mat band;
    // Growing the sky and shrinking it differ only near its edge, so the difference is a band of
    // about one radius to each side.
    cv::subtract(dilated, eroded, band);
    cv::threshold(band, band, 1, 255, cv::THRESH_BINARY);
    // Feathers the hard band. The zero size lets OpenCV derive the kernel from sigma.
    cv::GaussianBlur(band, band, cv::Size(0, 0), settings.sigma, settings.sigma, cv::BORDER_REFLECT_101);
    cv::Mat scaled;
    // Caps the weight: at 0.82 a full 255 becomes 209, so the base image still shows through in
    // the middle of the band.
    band.convertTo(scaled, CV_8U, settings.scale);
    message += std::string("\nedgeBandBridgeMask=v80-blending-refinement-") + settings.word;
    return scaled;
}

// Having nothing to do counts as success and leaves the message as it was.
bool VL_starTrailForegroundStep(const std::vector<std::string>& paths, const std::string& outputPath,
                                std::string& message) {
    if (paths.empty() || outputPath.empty()) return true;
    // A single frame cannot be stacked, so it is written out again with its pixels unchanged.
    if (paths.size() == 1) {
        const cv::Mat frame = loadUnchanged(paths.front());
        if (frame.empty()) {
            message = "Foreground failed: could not load input: " + paths.front();
            return false;
        }
        std::string error;
        if (!VL_writeImageFile(outputPath, frame, error)) {
            message = "Foreground failed: could not write output: " + outputPath;
            return false;
        }
        message = "Foreground stack success. method=single-frame-no-brightness-match";
        return true;
    }
    std::string log;
    if (VL_createFixedForegroundStack(paths, outputPath, log, {}, "sigma")) {
        message = "Foreground stack success. method=landscape-fixed-sigma-stack-no-startrail-rejection-no-brightness-remap\n" + log;
        return true;
    }
    message = "Foreground failed: Landscape fixed foreground stack failed.\n" + log;
    return false;
}

// Loads sky, foreground and mask completely before it writes, which is why the output path may be
// the sky path. The two bridge images are optional.
bool VL_starTrailCompositeSkyForeground(const std::string& skyPath, const std::string& foregroundPath,
                                        const std::string& maskPath, const std::string& outputPath,
                                        std::string& message, const cv::Mat* cometBridge, const cv::Mat* bridgeMask) {
    if (skyPath.empty() || foregroundPath.empty() || maskPath.empty() || outputPath.empty()) {
        message = "Composite failed: missing sky, foreground, mask or output path.";
        return false;
    }
    const cv::Mat sky = loadUnchanged(skyPath);
    if (sky.empty()) {
        message = "Composite failed: could not load sky stack: " + skyPath;
        return false;
    }
    const cv::Mat foreground = loadUnchanged(foregroundPath);
    if (foreground.empty()) {
        message = "Composite failed: could not load foreground stack: " + foregroundPath;
        return false;
    }
    const cv::Mat mask = loadUnchanged(maskPath);
    if (mask.empty()) {
        message = "Composite failed: could not load mask: " + maskPath;
        return false;
    }
    // Samples are mixed one to one without conversion, so depth and channels must match as well as
    // size.
    if (!sameSize(sky, foreground) || sky.type() != foreground.type()) {
        message = "Composite failed: sky and foreground size/type mismatch.";
        return false;
    }
    if (!sameSize(mask, sky)) {
        message = "Composite failed: mask size mismatch.";
        return false;
    }
    const int channels = sky.channels();
    if ((sky.depth() != CV_8U && sky.depth() != CV_16U) || (channels != 1 && channels != 3 && channels != 4)) {
        // Refused by name rather than read as zeros, which would write a black composite as a success.
        message = "Composite failed: only 8-bit and 16-bit images with 1, 3 or 4 channels are supported.";
        return false;
    }
    // Refinement is all or nothing: if either image is absent or does not fit the sky, the plain
    // blend is written and the message says "off".
    const bool refine = cometBridge != nullptr && bridgeMask != nullptr && !cometBridge->empty() &&
                        !bridgeMask->empty() && sameSize(*cometBridge, sky) && cometBridge->type() == sky.type() &&
                        sameSize(*bridgeMask, sky) && bridgeMask->type() == CV_8UC1;
    cv::Mat output = cv::Mat::zeros(sky.size(), sky.type());
    const cv::Mat* comet = refine ? cometBridge : nullptr;
    const cv::Mat* band = refine ? bridgeMask : nullptr;
    // The check above let only two depths through, so the other branch is sure to be 16-bit.
    if (sky.depth() == CV_8U) {
        compositeRows<std::uint8_t>(sky, foreground, mask, comet, band, output);
    } else {
        compositeRows<std::uint16_t>(sky, foreground, mask, comet, band, output);
    }
    std::string error;
    if (!VL_writeImageFile(outputPath, output, error)) {
        message = "Composite failed: could not write output: " + outputPath;
        return false;
    }
    message = std::string("Composite success. edgeBandBridge=v79;enabled=") + (refine ? "on" : "off");
    return true;
}
