/*
 * Blends a sky image over a foreground image with a feathered mask, trims edges where too few
 * frames contributed to the sky, and writes the result. The mask is turned into an inset sky area,
 * each pixel's distance from that area's edge becomes a weight, and the weight mixes the two
 * images. The same inset area and the per-pixel frame counts then decide the crop, which trims
 * rows before columns. Weights and composite are computed in bands of rows on worker threads, and
 * the composite starts only after all the weights are finished.
 */
#include "jobs/sky_blend_kit/sky_blend.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <type_traits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "jobs/registration_kit/frame_quality_gate.h"
#include "images/image_adapters.h"
#include "images/tiff_writer.h"
#include "images/parallel_for.h"
#include "jobs/sky_blend_kit/sky_masks.h"

namespace {

// Distance from the edge of the inset sky, in pixels, at which the sky image takes over fully. The
// limit below it only decides which pixels the log counts as ramp and does not alter the blend.
constexpr float kFeatherPx = 18.0f;
constexpr float kRampLimit = 0.999f;

// The first ratio is the share of frames that must have contributed to a sky pixel, the second the
// share of badly covered sky a line may have, and the third the share of a line that must be sky
// before the line can be trimmed.
constexpr double kRequiredRatio = 0.6;
constexpr double kMaxBadSkyRatio = 0.1;
constexpr double kLeastLineSky = 0.03;
constexpr std::int32_t kPaddingPx = 4;

// Rows per piece of the per-pixel loops.
constexpr int kBandRows = 16;

constexpr const char* kCancelled = "Blend cancelled.";

// One weight serves all channels of a pixel, so the feather does not shift colours between them.
// With weight 0.25, a sky sample of 200 and a foreground sample of 100 give 125. The foreground
// must have the sky's size and type, as both are indexed with the sky's channel count.
template <typename T>
void compositeRow(const cv::Mat& sky, const cv::Mat& foreground, const cv::Mat& weight, cv::Mat& output, int y) {
    constexpr double top = std::is_same_v<T, std::uint8_t> ? 255.0 : 65535.0;
    const T* s = sky.ptr<T>(y);
    const T* f = foreground.ptr<T>(y);
    const float* w = weight.ptr<float>(y);
    T* out = output.ptr<T>(y);
    const int channels = sky.channels();
    for (int x = 0; x < sky.cols; ++x) {
        const double a = std::clamp(static_cast<double>(w[x]), 0.0, 1.0);
        for (int c = 0; c < channels; ++c) {
            const auto at = static_cast<std::size_t>(x) * static_cast<std::size_t>(channels) +
                            static_cast<std::size_t>(c);
            const double v = static_cast<double>(s[at]) * a + (1.0 - a) * static_cast<double>(f[at]);
            out[at] = static_cast<T>(static_cast<std::uint32_t>(std::clamp(v, 0.0, top) + 0.5));
        }
    }
}

bool isBlendable(const cv::Mat& image) {
    const int channels = image.channels();
    return image.dims == 2 && (image.depth() == CV_8U || image.depth() == CV_16U) &&
           (channels == 1 || channels == 3 || channels == 4);
}

// The rows in bands over the workers, `cancel` asked before each band; false
// once it answered yes.
bool forRowBands(int rows, const VL_CancelPredicate& cancel, const std::function<void(const cv::Range&)>& body) {
    return VL_parallelForUntil(cv::Range(0, rows), kBandRows, cancel, body);
}

std::string cropOff(const char* reason) { return std::string("autoCoverageCrop = off | reason=") + reason + "\n"; }

// Counts the sky and the badly covered sky of a run of pixels.
struct LineCount {
    std::int64_t sky = 0;
    std::int64_t bad = 0;
    // Foreground pixels are left out altogether, so thin coverage beneath the landscape never
    // counts against a line.
    void add(std::uint8_t mask, std::uint16_t frames, std::int32_t required) {
        if (mask == 0) return;
        ++sky;
        if (frames < required) ++bad;
    }
    // The test for some sky is needed because the minimum can round down to 0, and the ratio would
    // then divide by zero. The limit itself still passes: 10 bad of 100 sky pixels is kept, 11 is
    // poor.
    bool poor(std::int32_t minimumSky) const {
        return sky > 0 && sky >= minimumSky && static_cast<double>(bad) / static_cast<double>(sky) > kMaxBadSkyRatio;
    }
};

}  // namespace

// Expects an 8-bit mask and a 16-bit count map of equal size and a row inside them;
// VL_autoCoverageCrop checks this before it builds the lines.
bool VL_isPoorlyCoveredRow(const VLCoverageCropLines& lines, std::int32_t row, std::int32_t minimumSky) {
    const std::uint8_t* sky = lines.sky.ptr<std::uint8_t>(row);
    const std::uint16_t* frames = lines.coverage.ptr<std::uint16_t>(row);
    LineCount count;
    for (int x = 0; x < lines.sky.cols; ++x) count.add(sky[x], frames[x], lines.requiredFrames);
    return count.poor(minimumSky);
}

// Both row bounds are included, so the caller can leave out rows it has already trimmed.
bool VL_isPoorlyCoveredColumn(const VLCoverageCropLines& lines, std::int32_t column, std::int32_t firstRow,
                              std::int32_t lastRow, std::int32_t minimumSky) {
    LineCount count;
    for (int y = firstRow; y <= lastRow; ++y)
        count.add(lines.sky.ptr<std::uint8_t>(y)[column], lines.coverage.ptr<std::uint16_t>(y)[column],
                  lines.requiredFrames);
    return count.poor(minimumSky);
}

// Moves each edge inwards while its outermost line is poorly covered and stops at the first line
// that is not. A line with too little sky is never poor, so trimming also halts at a line that is
// mostly foreground. The returned rectangle is in the mask's coordinates.
cv::Rect VL_autoCoverageCrop(const cv::Mat& coverageMap, std::int32_t frameCount, const cv::Mat& skyMask,
                             std::string& log) {
    log.clear();
    const std::int32_t width = skyMask.cols;
    const std::int32_t height = skyMask.rows;
    const cv::Rect whole(0, 0, width, height);
    if (coverageMap.empty() || coverageMap.type() != CV_16UC1 || frameCount < 2 || skyMask.empty() ||
        skyMask.type() != CV_8UC1) {
        log = cropOff("no coverage map");
        return whole;
    }
    if (coverageMap.size() != skyMask.size()) {
        log = cropOff("coverage size mismatch");
        return whole;
    }
    // Rounded up and never below 2: with 8 frames a sky pixel needs 5, with 2 frames it needs
    // both.
    const auto required =
        std::max<std::int32_t>(static_cast<std::int32_t>(std::ceil(frameCount * kRequiredRatio)), 2);
    const VLCoverageCropLines lines{skyMask, coverageMap, required};

    // Each loop stops when the two edges meet, so at least one row survives even if all are poor.
    // A row 1010 pixels wide needs 30 sky pixels to be judged.
    std::int32_t top = 0;
    std::int32_t bottom = height - 1;
    const auto rowMinimum = static_cast<std::int32_t>(width * kLeastLineSky);
    while (top < bottom && VL_isPoorlyCoveredRow(lines, top, rowMinimum)) ++top;
    while (bottom > top && VL_isPoorlyCoveredRow(lines, bottom, rowMinimum)) --bottom;

    // Columns are judged only over the rows that were kept, and their minimum follows that smaller
    // height, so a ragged top or bottom does not cost columns as well.
    std::int32_t left = 0;
    std::int32_t right = width - 1;
    if (right >= 1) {
        const auto columnMinimum = static_cast<std::int32_t>((bottom - top + 1) * kLeastLineSky);
        while (left < right && VL_isPoorlyCoveredColumn(lines, left, top, bottom, columnMinimum)) ++left;
        while (right > left && VL_isPoorlyCoveredColumn(lines, right, top, bottom, columnMinimum)) --right;
    }

    // Padding moves inwards on trimmed sides only, past the ragged edge.
    const std::int32_t x = left == 0 ? 0 : std::min(left + kPaddingPx, width - 1);
    // A top edge trimmed to row 7 starts the crop at row 11, while an untrimmed edge stays at 0.
    const std::int32_t y = top == 0 ? 0 : std::min(top + kPaddingPx, height - 1);
    const std::int32_t r = std::min(right < width - 1 ? right - kPaddingPx : right, width - 1);
    const std::int32_t b = std::min(bottom < height - 1 ? bottom - kPaddingPx : bottom, height - 1);
    // After padding, the far edge can fall before the near one; taking the larger of the two keeps
    // the rectangle at least one pixel wide and high.
    const cv::Rect kept(x, y, std::max(r, x) - x + 1, std::max(b, y) - y + 1);
    const std::int32_t cutRight = width - kept.x - kept.width;
    const std::int32_t cutBottom = height - kept.y - kept.height;
    const bool on = kept.x > 0 || kept.y > 0 || cutRight > 0 || cutBottom > 0;

    log = std::string("autoCoverageCrop = ") + (on ? "on" : "off") +
          "\nautoCoverageCropMode = sky-stack contribution coverage\nautoCoverageCropFrames = " +
          std::to_string(frameCount) + "\nautoCoverageCropMinFrames = " + std::to_string(required) +
          "\nautoCoverageCropRequiredRatio = " + VL_formatFixed2(kRequiredRatio) +
          "\nautoCoverageCropMaxBadSkyRatio = " + VL_formatFixed2(kMaxBadSkyRatio) +
          "\nautoCoverageCropPaddingPx = " + std::to_string(kPaddingPx) + "\nautoCoverageCropRect = x=" +
          std::to_string(kept.x) + ", y=" + std::to_string(kept.y) + ", w=" + std::to_string(kept.width) +
          ", h=" + std::to_string(kept.height) + "\nautoCoverageCropPixels = left=" + std::to_string(kept.x) +
          ", top=" + std::to_string(kept.y) + ", right=" + std::to_string(cutRight) +
          ", bottom=" + std::to_string(cutBottom) + "\n";
    return kept;
}

// The smoothstep curve is flat at both ends, so no visible line forms where the feather starts or
// stops. A distance of 9 pixels gives 0.5, 4.5 gives about 0.16, and 18 or more gives 1. Only the
// given rows are written, so separate bands can run at the same time.
void VL_blendWeightRows(const cv::Mat& inset, const cv::Mat& distance, cv::Mat& weight, const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
        const std::uint8_t* sky = inset.ptr<std::uint8_t>(y);
        const float* d = distance.ptr<float>(y);
        float* w = weight.ptr<float>(y);
        for (int x = 0; x < inset.cols; ++x) {
            if (sky[x] == 0) {
                w[x] = 0.0f;
                continue;
            }
            const float t = std::clamp(d[x] / kFeatherPx, 0.0f, 1.0f);
            w[x] = t * t * (3.0f - 2.0f * t);
        }
    }
}

// For an image type it cannot blend it returns without touching `output`, which the caller has to
// initialise.
void VL_blendCompositeRows(const cv::Mat& sky, const cv::Mat& foreground, const cv::Mat& weight, cv::Mat& output,
                           const cv::Range& rows) {
    if (!isBlendable(sky)) return;
    for (int y = rows.start; y < rows.end; ++y) {
        if (sky.depth() == CV_8U) {
            compositeRow<std::uint8_t>(sky, foreground, weight, output, y);
        } else {
            compositeRow<std::uint16_t>(sky, foreground, weight, output, y);
        }
    }
}

// The reference image is not loaded here; its path only goes into the log. `result` receives the
// log on success and the reason otherwise.
bool VL_blendSkyForegroundWithMask(const std::string& skyPath, const std::string& foregroundPath,
                                   const std::string& referencePath, const std::string& maskPath,
                                   const std::string& outputPath, const VLSkyCoverage& coverage, std::string& result,
                                   const VL_ImageLoader& load, const VL_CancelPredicate& cancel) {
    const auto cancelled = [&cancel, &result] {
        if (!cancel || !cancel()) return false;
        result = kCancelled;
        return true;
    };
    // Each input is checked as soon as it is read, so that a missing one does
    // not also cost the others' retry time.
    const cv::Mat sky = load(skyPath);
    // The cancel is asked before the empty check, so a load that came back empty after a cancel is
    // reported as cancelled, not as a missing file.
    if (cancelled()) return false;
    if (sky.empty()) {
        result = "Blend failed: could not load sky stack: " + skyPath;
        return false;
    }
    const cv::Mat foreground = load(foregroundPath);
    if (cancelled()) return false;
    if (foreground.empty()) {
        result = "Blend failed: could not load foreground stack: " + foregroundPath;
        return false;
    }
    std::string maskLoad;
    cv::Mat mask = VL_loadSkyMask(maskPath, maskLoad, load);
    if (cancelled()) return false;
    if (mask.empty()) {
        result = "Blend failed: could not load sky mask: " + maskPath + "\n" + maskLoad;
        return false;
    }
    // The composite reads the foreground with the sky's sample type and channel count, so a
    // mismatch must be refused before any row is touched.
    if (sky.size() != foreground.size() || sky.type() != foreground.type() || sky.dims != foreground.dims) {
        result = "Blend failed: sky and foreground size/type mismatch.";
        return false;
    }
    if (mask.size() != sky.size()) cv::resize(mask, mask, sky.size(), 0.0, 0.0, cv::INTER_LINEAR);

    // The ramp lies wholly inside the sky, where the sky stack's own coverage
    // begins: whatever the mask calls foreground, however thin, stays the
    // foreground stack.
    const cv::Mat inset = VL_skyInsideEdge(mask);
    cv::Mat distance;
    // Gives each nonzero pixel its distance to the nearest zero pixel, so the weight grows from
    // the edge into the sky.
    cv::distanceTransform(inset, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
    if (cancelled()) return false;
    cv::Mat weight(inset.size(), CV_32FC1);
    cv::Mat output = cv::Mat::zeros(sky.size(), sky.type());
    // The order of the two calls matters: the composite reads the weights, and the `||` skips it
    // if the first pass was cancelled. A false from either can only mean a cancel, so `result` is
    // set directly.
    if (!forRowBands(inset.rows, cancel,
                     [&](const cv::Range& rows) { VL_blendWeightRows(inset, distance, weight, rows); }) ||
        !forRowBands(sky.rows, cancel,
                     [&](const cv::Range& rows) { VL_blendCompositeRows(sky, foreground, weight, output, rows); })) {
        result = kCancelled;
        return false;
    }

    std::string cropLog;
    // The crop is measured on the inset sky, so pixels near the edge that take no sky weight do
    // not count as badly covered.
    const cv::Rect kept = VL_autoCoverageCrop(coverage.map, coverage.frameCount, inset, cropLog);
    // The clone gives the crop its own continuous pixels instead of a view into the full canvas.
    if (kept.width > 0 && kept.height > 0 && kept != cv::Rect(0, 0, output.cols, output.rows))
        output = output(kept).clone();

    if (cancelled()) return false;
    std::string error;
    // The write also returns false when cancelled, hence the second question before the failure is
    // reported.
    if (!VL_writeImageFileInParallel(outputPath, output, error, {}, cancel)) {
        if (cancelled()) return false;
        result = "Blend failed: could not write output: " + outputPath;
        return false;
    }

    // These counts come from the full canvas, because the crop changed only `output`; they can
    // therefore exceed the number of pixels in the written image.
    const std::int64_t skyPixels = cv::countNonZero(inset);
    const std::int64_t total = static_cast<std::int64_t>(inset.cols) * inset.rows;
    const std::int64_t rampPixels = cv::countNonZero((inset != 0) & (weight < kRampLimit));
    const double skyPercent = total > 0 ? 100.0 * static_cast<double>(skyPixels) / static_cast<double>(total) : 0.0;
    result = "Blend preview success.\noutput = " + outputPath + "\nmask = " + maskPath + "\nmaskLoad = " + maskLoad +
             "\nblendMaskMode = foreground stack base + registered sky stack + inset smoothstep feather"
             "\nreference = " +
             referencePath +
             "\nreferenceUsage = alignment only, not mixed into final composite"
             "\nblendMaskThreshold = 128\nblendMaskHoleClosePx = 0\nblendMaskInsetPx = " +
             std::to_string(VL_kSkyEdgeInsetPx) +
             "\nblendMaskFeatherPx = " + std::to_string(static_cast<int>(kFeatherPx)) +
             "\nblendMaskSkyPixels = " + std::to_string(skyPixels) + " / " + std::to_string(total) +
             "\nblendMaskSkyPercent = " + VL_formatFixed2(skyPercent) +
             "\nblendMaskEdgeRampPixels = " + std::to_string(rampPixels) + "\n" + cropLog +
             "foregroundProtection = no-reference final composite + inset sky edge + smoothstep feather + auto "
             "coverage crop\n";
    return true;
}
