/*
 * Turns a sky mask file into the two binary masks the sky steps work with. Both builders share one
 * path: candidate files are tried in turn, the first that loads becomes one 8-bit channel, is
 * resized to the target size, thresholded and eroded, and then has to keep a minimum share of sky.
 * The stack mask is handed out as it is, while the registration mask is applied to clones of the
 * frames. Failures come back as false plus log text, never as a partial result.
 */
#include "jobs/sky_blend_kit/sky_masks.h"

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "jobs/registration_kit/frame_quality_gate.h"
#include "os.h"

namespace {

constexpr double kStackThreshold = 128.0;
constexpr double kRegistrationThreshold = 24.0;
// 15 px across, so it reaches 7 px from its centre; the success log spells the same 15 out as
// text, so the two change together.
constexpr int kRegistrationKernel = 15;

bool isReadableFile(const std::string& path) {
    return velmora::os::pathKind(path) == velmora::os::PathKind::kRegular && velmora::os::canOpenForReading(path);
}

// One channel of 8 bits, or empty for a channel count a mask cannot have.
cv::Mat toEightBitGray(const cv::Mat& image, bool& converted) {
    cv::Mat gray;
    switch (image.channels()) {
        case 4: cv::cvtColor(image, gray, cv::COLOR_BGRA2GRAY); break;
        case 3: cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY); break;
        case 1: gray = image; break;
        default: return {};
    }
    converted = gray.depth() != CV_8U;
    // An 8-bit image with one channel comes back sharing its pixels with `image`, not as a copy,
    // so callers must not write into it.
    if (!converted) return gray;
    double largest = 0.0;
    cv::minMaxLoc(gray, nullptr, &largest);
    double scale = 1.0;
    // 16-bit keeps its fixed full scale, so a dim mask stays dim: 32768 becomes 128. Other depths
    // are stretched to their own maximum: with a largest value of 2.0, a 0.5 becomes 64. An
    // all-black mask keeps a scale of 1, which avoids dividing by zero.
    if (largest > 0.0) scale = gray.depth() == CV_16U ? 255.0 / 65535.0 : 255.0 / largest;
    cv::Mat eightBit;
    gray.convertTo(eightBit, CV_8U, scale);
    return eightBit;
}

// Binarised above `threshold` and eroded once by an elliptical kernel; the
// default morphology border keeps the image edge from eating into the sky.
cv::Mat binariseAndErode(const cv::Mat& mask, double threshold, int kernel) {
    cv::Mat binary;
    cv::threshold(mask, binary, threshold, 255.0, cv::THRESH_BINARY);
    cv::erode(binary, binary, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(kernel, kernel)));
    return binary;
}

// Runs before the erosion, so the inset is measured in canvas pixels and not in those of the mask
// file. Linear interpolation leaves greys along the edge, which the threshold that follows makes
// binary again.
cv::Mat resizedTo(const cv::Mat& mask, const cv::Size& size) {
    if (mask.size() == size) return mask;
    cv::Mat resized;
    cv::resize(mask, resized, size, 0.0, 0.0, cv::INTER_LINEAR);
    return resized;
}

std::string percentOf(std::int64_t count, std::int64_t total) {
    return VL_formatFixed2(total > 0 ? 100.0 * static_cast<double>(count) / static_cast<double>(total) : 0.0);
}

}  // namespace

std::string VL_replaceExtension(const std::string& path, const std::string& extension) {
    const std::size_t dot = path.find_last_of('.');
    const std::size_t separator = path.find_last_of("\\/");
    // The last dot counts only behind the last separator: `run.1/mask` with .tif gives
    // `run.1/mask.tif`, not `run.tif`.
    if (dot != std::string::npos && (separator == std::string::npos || dot > separator))
        return path.substr(0, dot) + extension;
    return path + extension;
}

cv::Mat VL_skyInsideEdge(const cv::Mat& mask) {
    // With an inset of 4 the kernel is 9 px wide, one centre pixel and 4 on either side.
    return binariseAndErode(mask, kStackThreshold, 2 * VL_kSkyEdgeInsetPx + 1);
}

std::vector<std::string> VL_skyMaskCandidates(const std::string& path) {
    if (path.empty()) return {};
    if (isReadableFile(path)) return {path};
    std::vector<std::string> variants;
    for (const char* extension : {".tif", ".tiff", ".png"}) {
        std::string variant = VL_replaceExtension(path, extension);
        if (variant != path && isReadableFile(variant)) variants.push_back(std::move(variant));
    }
    // In byte order .png comes before .tif and .tiff, so a missing mask.jpg is looked for as
    // mask.png first.
    std::sort(variants.begin(), variants.end());
    variants.erase(std::unique(variants.begin(), variants.end()), variants.end());
    if (variants.empty()) variants.push_back(path);
    return variants;
}

cv::Mat VL_loadSkyMask(const std::string& path, std::string& loadText, const VL_ImageLoader& load) {
    std::string tried;
    for (const std::string& candidate : VL_skyMaskCandidates(path)) {
        tried += candidate + " exists=" + (isReadableFile(candidate) ? "yes" : "no") + "; ";
        const cv::Mat image = load(candidate);
        if (image.empty()) continue;
        bool converted = false;
        cv::Mat mask = toEightBitGray(image, converted);
        if (mask.empty()) continue;
        loadText = "loaded sky mask: " + candidate + (converted ? " converted to 8-bit" : "");
        return mask;
    }
    loadText = "could not load sky mask. Tried: " + tried;
    return {};
}

bool VL_buildSkyStackMask(const std::string& maskPath, const cv::Size& canvas, cv::Mat& mask, std::string& log,
                          const VL_ImageLoader& load) {
    mask.release();
    log.clear();
    std::string loadText;
    const cv::Mat loaded = VL_loadSkyMask(maskPath, loadText, load);
    if (loaded.empty()) {
        log = "skyStackMask = failed\nskyStackMaskReason = " + loadText + "\n";
        return false;
    }
    mask = VL_skyInsideEdge(resizedTo(loaded, canvas));
    const std::int64_t count = cv::countNonZero(mask);
    const std::int64_t total = static_cast<std::int64_t>(mask.cols) * mask.rows;
    // Whole-number division: a canvas of 6000 x 4000 has to keep 240000 sky pixels of its 24
    // million.
    if (count < total / 100) {
        log = "skyStackMask = failed\n"
              "skyStackMaskReason = too few usable sky pixels after edge protection erosion\n";
        mask.release();
        return false;
    }
    log = "skyStackMask = on\nskyStackMaskSource = " + maskPath + "\nskyStackMaskLoad = " + loadText +
          "\nskyStackMaskThreshold = 128\nskyStackMaskErosion = " + std::to_string(VL_kSkyEdgeInsetPx) +
          " px\nskyStackMaskPixels = " + std::to_string(count) + " / " + std::to_string(total) +
          "\nskyStackMaskPercent = " + percentOf(count, total) + "\n";
    return true;
}

bool VL_buildSkyRegistrationMask(const std::vector<cv::Mat>& frames, const std::string& maskPath,
                                 std::vector<cv::Mat>& maskedFrames, std::string& log, const VL_ImageLoader& load,
                                 const VL_CancelPredicate& cancel) {
    maskedFrames.clear();
    log.clear();
    if (frames.empty()) {
        log = "skyRegistrationMask = skipped | no source images\n";
        return false;
    }
    std::string loadText;
    const cv::Mat loaded = VL_loadSkyMask(maskPath, loadText, load);
    if (loaded.empty()) {
        log = "skyRegistrationMask = failed\nskyRegistrationMaskReason = " + loadText + "\n";
        return false;
    }
    // Dimmer sky passes here than in the stack mask (from 25 instead of 129 upwards), but the
    // wider kernel takes 7 px off the edge instead of 4.
    const cv::Mat sky =
        binariseAndErode(resizedTo(loaded, frames.front().size()), kRegistrationThreshold, kRegistrationKernel);
    const std::int64_t count = cv::countNonZero(sky);
    const std::int64_t total = static_cast<std::int64_t>(sky.cols) * sky.rows;
    if (count < total / 50) {
        log = "skyRegistrationMask = failed\n"
              "skyRegistrationMaskReason = too few usable sky pixels after mask erosion\n";
        return false;
    }
    const cv::Mat foreground = sky == 0;
    maskedFrames.reserve(frames.size());
    for (const cv::Mat& frame : frames) {
        if (cancel && cancel()) {
            maskedFrames.clear();
            log = "skyRegistrationMask = cancelled\n";
            return false;
        }
        // Assigning a cv::Mat shares its pixels, so without the clone the blanking would reach the
        // caller's frames. setTo needs the mask at the frame's size, hence one common size for all
        // frames.
        cv::Mat copy = frame.clone();
        copy.setTo(cv::Scalar::all(0), foreground);
        maskedFrames.push_back(std::move(copy));
    }
    log = "skyRegistrationMask = on\nskyRegistrationMaskSource = " + maskPath +
          "\nskyRegistrationMaskLoad = " + loadText + "\nskyRegistrationMaskPixels = " + std::to_string(count) +
          " / " + std::to_string(total) + "\nskyRegistrationMaskPercent = " + percentOf(count, total) +
          "\nskyRegistrationMaskErosion = 15 px\n";
    return true;
}
