/*
 * Stacks frames by average, median or sigma clipping after registering them onto the first one.
 * The three public entries pick a Member record and share runLegacyStack, which checks the input
 * count and turns a StackFailure from any stage into the failure text. stackFrames runs the stages
 * in a fixed order: load, register, check homographies, size the canvas, warp, combine, write. The
 * average is summed while frames are warped, whereas median and sigma keep every warped frame and
 * its mask until the combine stage. Progress moves through one percentage band per stage.
 */
#include "jobs/registration_kit/homography_stacks.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "jobs/registration_kit/homography_transforms.h"
#include "images/image_adapters.h"
#include "jobs/registration_kit/local_correction.h"
#include "jobs/stack_methods.h"
#include "images/parallel_for.h"
#include "images/tiff_writer.h"
#include "runtime/counting.h"
#include "runtime/progress.h"

namespace {

using Clock = std::chrono::steady_clock;

// Everything that tells the three members apart.
struct Member {
    VL_LegacyCombine kind;
    const char* name;  // "Average", ... : the first word of every sentence
    // Must be at least 1 in every record, because the stages read frames[0] without checking.
    std::size_t fewestInputs;
    // Set for the members whose row loops read samples as 8-bit or 16-bit integers; the average
    // works on float copies and takes other depths.
    bool integerDepthsOnly;
    std::int32_t starLimit;
    double tolerance;
    // Warping reports from 60 to 60 + warpSpan and combining from combineBase to combineBase +
    // combineSpan. For the median that is 60..80 and 82..93, just below the 94 of the write stage;
    // new values must keep the bands apart.
    std::int32_t warpSpan;
    std::int32_t combineBase;
    std::int32_t combineSpan;
    const char* loadingDetail;
    const char* warpPiece;
    const char* combineDetail;
    const char* rowPiece;
    const char* writeDetail;
    const char* tooFewInputs;
};

// The values are positional, so a field added to or moved in Member has to be changed in all three
// records alike.
const Member kAverage{VL_LegacyCombine::Average, "Average", 2, false, 4500, 12.0, 22, 84, 9,
                      "Loading frames for average stack.", "Warping/accumulating frame ",
                      "Normalizing average stack rows.", "Normalized row ", "Writing average stack TIFF.",
                      "Average stack failed: at least two input files are required."};
const Member kMedian{VL_LegacyCombine::Median, "Median", 2, true, 3000, 16.0, 20, 82, 11,
                     "Loading frames for median stack.", "Warping frame ", "Computing median stack rows.",
                     "Computed median row ", "Writing median stack TIFF.",
                     "Median stack failed: at least two input files are required."};
const Member kSigma{VL_LegacyCombine::Sigma, "Sigma", 3, true, 4500, 12.0, 20, 82, 11,
                    "Loading frames for sigma stack.", "Warping frame ", "Computing sigma-clipped stack rows.",
                    "Computed sigma row ", "Writing sigma stack TIFF.",
                    "Sigma stack failed: at least three input files are required."};

const Member& memberOf(VL_LegacyCombine kind) {
    switch (kind) {
        case VL_LegacyCombine::Median: return kMedian;
        case VL_LegacyCombine::Sigma: return kSigma;
        case VL_LegacyCombine::Average: break;
    }
    return kAverage;
}

constexpr double kDetectionFactor = 2.5;
constexpr std::int32_t kMaxShift = 500;
constexpr double kSigmaLow = VL_kOpenCvSigmaClip;
constexpr double kSigmaHigh = VL_kOpenCvSigmaClip;
// Limits the canvas, because a single badly registered frame could otherwise stretch it, and every
// warped frame is allocated at canvas size.
constexpr std::int32_t kCanvasAreaFactor = 4;

std::string failure(const Member& m, const std::string& rest) { return std::string(m.name) + " stack failed: " + rest; }

std::string countOf(std::int64_t k, std::int64_t n) { return std::to_string(k) + " of " + std::to_string(n); }

// Gives about fifty reports per pass on large images and fewer on small ones: 4000 rows report
// every 80th row, while 600 rows use the floor of 16 instead of 12.
std::int32_t rowStep(std::int32_t rows) { return std::max(16, rows / 50); }

// Counts one combined row and reports every step-th row (and the last) in the
// member's combine band.
void rowCombined(const Member& m, velmora::runtime::ProgressCounter& finished, const VL_StageProgress& progress) {
    const auto rows = static_cast<std::int32_t>(finished.total());
    const std::int32_t step = rowStep(rows);
    finished.finishOne([&](std::uint64_t counted, std::uint64_t) {
        const auto done = static_cast<std::int32_t>(counted);
        // The second test lets the last row through when the row count is no multiple of the step,
        // so the band always ends at its top value.
        if (done % step != 0 && done != rows) return;
        progress(m.combineBase + VL_roundPercent(m.combineSpan * done / static_cast<double>(std::max(rows, 1))),
                 "Combining Loaded Images", m.rowPiece + countOf(done, rows) + ".");
    });
}

// Runs `row` over all rows in parallel and reports the thinned row progress
// of the member's combine band.
template <typename RowBody>
void combineRows(const Member& m, std::int32_t rows, const VL_StageProgress& progress, RowBody row) {
    progress(m.combineBase, "Combining Loaded Images", m.combineDetail);
    // The counter takes an unsigned total, so a negative row count is cut to 0 before the cast.
    velmora::runtime::ProgressCounter finished(static_cast<std::uint64_t>(std::max(rows, 0)));
    VL_parallelFor(cv::Range(0, rows), [&](const cv::Range& range) {
        for (int y = range.start; y < range.end; ++y) {
            row(y);
            rowCombined(m, finished, progress);
        }
    });
}

// T must match the depth of the frame's samples; ptr<T> only reinterprets the row, so a wrong type
// would read wrong values. The index counts samples and not pixels: x = 2, c = 1 in a 3-channel
// row is sample 7.
template <typename T>
T sampleAt(const cv::Mat& frame, int y, int x, int c) {
    return frame.ptr<T>(y)[x * frame.channels() + c];
}

// Adds the covered samples of one warped frame (converted to CV_32F) to the sum.
void accumulateAverage(cv::Mat& sum, cv::Mat& count, const cv::Mat& warpedFloat, const cv::Mat& mask,
                       const std::function<void(std::int32_t row)>& reportRow) {
    // `sum` and `warpedFloat` must have the same channel count and size, since one index serves
    // both.
    const int channels = sum.channels();
    for (int y = 0; y < sum.rows; ++y) {
        reportRow(y + 1);
        const auto* in = warpedFloat.ptr<float>(y);
        const auto* covered = mask.ptr<std::uint8_t>(y);
        auto* out = sum.ptr<float>(y);
        auto* n = count.ptr<float>(y);
        for (int x = 0; x < sum.cols; ++x) {
            // Uncovered pixels are black filler from the warp. Adding them would darken the edges
            // where only some frames reach.
            if (covered[x] == 0) continue;
            for (int c = 0; c < channels; ++c) out[x * channels + c] += in[x * channels + c];
            // Counts frames per pixel, once for all channels, which is why `count` needs just one
            // channel.
            n[x] += 1.0f;
        }
    }
}

cv::Mat normalizeAverage(const cv::Mat& sum, const cv::Mat& count, const VL_StageProgress& progress) {
    cv::Mat result(sum.size(), sum.type(), cv::Scalar::all(0));
    const int channels = sum.channels();
    combineRows(kAverage, sum.rows, progress, [&](int y) {
        const auto* s = sum.ptr<float>(y);
        const auto* n = count.ptr<float>(y);
        auto* out = result.ptr<float>(y);
        for (int x = 0; x < sum.cols; ++x) {
            // A pixel that no frame covers keeps the 0 it was created with, and the division by a
            // zero count is avoided.
            if (!(n[x] > 0.0f)) continue;
            const float inverse = 1.0f / n[x];
            for (int c = 0; c < channels; ++c) out[x * channels + c] = s[x * channels + c] * inverse;
        }
    });
    return result;
}

template <typename T>
void medianRows(const std::vector<cv::Mat>& warped, const std::vector<cv::Mat>& masks, cv::Mat& result,
                const VL_StageProgress& progress) {
    const int channels = result.channels();
    // One value list per worker stripe, allocated once per stripe.
    progress(kMedian.combineBase, "Combining Loaded Images", kMedian.combineDetail);
    // The loop is written out here instead of using combineRows, whose body is called per row and
    // has no place for a list that lives as long as the stripe.
    const std::int32_t rows = result.rows;
    velmora::runtime::ProgressCounter finished(static_cast<std::uint64_t>(std::max(rows, 0)));
    VL_parallelFor(cv::Range(0, rows), [&](const cv::Range& range) {
        std::vector<double> values;
        values.reserve(warped.size());
        for (int y = range.start; y < range.end; ++y) {
            T* out = result.ptr<T>(y);
            for (int x = 0; x < result.cols; ++x) {
                for (int c = 0; c < channels; ++c) {
                    values.clear();
                    for (std::size_t f = 0; f < warped.size(); ++f) {
                        // Only frames that cover this pixel vote, so the number of values changes
                        // from pixel to pixel, and an edge pixel may have a single one.
                        if (masks[f].ptr<std::uint8_t>(y)[x] != 0) values.push_back(sampleAt<T>(warped[f], y, x, c));
                    }
                    if (values.empty()) continue;
                    std::sort(values.begin(), values.end());
                    const std::size_t mid = values.size() / 2;
                    // With an even count the two middle values are averaged: 10 and 13 give 11.5,
                    // stored as 11.
                    const double value =
                        values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
                    out[x * channels + c] = static_cast<T>(value);  // truncated toward zero
                }
            }
            rowCombined(kMedian, finished, progress);
        }
    });
}

template <typename T>
void sigmaRows(const std::vector<cv::Mat>& warped, const std::vector<cv::Mat>& masks, cv::Mat& result,
               const VL_StageProgress& progress) {
    const int channels = result.channels();
    // The top of T's range, which the result is clamped to before the cast.
    const double highest = std::is_same_v<T, std::uint8_t> ? 255.0 : 65535.0;
    combineRows(kSigma, result.rows, progress, [&](int y) {
        T* out = result.ptr<T>(y);
        for (int x = 0; x < result.cols; ++x) {
            for (int c = 0; c < channels; ++c) {
                // The first pass needs nothing but count, sum and sum of squares, so no value list
                // is kept per pixel. The second pass reads the same samples again to apply the
                // limits.
                double count = 0.0;
                double sum = 0.0;
                double squares = 0.0;
                for (std::size_t f = 0; f < warped.size(); ++f) {
                    if (masks[f].ptr<std::uint8_t>(y)[x] == 0) continue;
                    const double v = sampleAt<T>(warped[f], y, x, c);
                    count += 1.0;
                    sum += v;
                    squares += v * v;
                }
                if (count == 0.0) continue;
                const double mean = sum / count;
                // This is the mean of the squares minus the square of the mean, divided by the
                // count and not by count - 1. For 10, 10, 16 the mean is 12, the variance 152 -
                // 144 = 8 and the deviation about 2.83. Rounding can push the difference slightly
                // below zero, where sqrt would return NaN, hence the max.
                const double sd = std::sqrt(std::max(squares / count - mean * mean, 0.0));
                const double low = mean - sd * kSigmaLow;
                const double high = mean + sd * kSigmaHigh;
                double kept = 0.0;
                double keptSum = 0.0;
                for (std::size_t f = 0; f < warped.size(); ++f) {
                    if (masks[f].ptr<std::uint8_t>(y)[x] == 0) continue;
                    const double v = sampleAt<T>(warped[f], y, x, c);
                    // Both limits are inclusive, so when all samples are equal and the deviation
                    // is 0 they are still kept.
                    if (low <= v && v <= high) {
                        kept += 1.0;
                        keptSum += v;
                    }
                }
                // Falls back to the unclipped mean when no sample lies within the limits, which
                // also avoids dividing by zero.
                const double value = kept > 0.0 ? keptSum / kept : mean;
                // The cast drops the fraction, so 99.9 is stored as 99. Clamping comes first
                // because converting a double outside T's range is undefined.
                out[x * channels + c] = static_cast<T>(std::clamp(value, 0.0, highest));
            }
        }
    });
}

std::string fixed6(double value) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(6) << value;
    return out.str();
}

// A stage's failure: the member's "<Name> stack failed: " sentence ends with it.
struct StackFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Marked noreturn so that callers can use it as the end of a branch; the text passed in is only
// the part after "stack failed: ".
[[noreturn]] void failStack(const std::string& rest) { throw StackFailure(rest); }

// The milliseconds each stage took, for the Sigma member's log.
struct StageTimes {
    std::int64_t loadMs = 0;
    std::int64_t transformMs = 0;
    std::int64_t warpMs = 0;
    std::int64_t combineMs = 0;
    std::int64_t writeMs = 0;
};

// All frames, one size and type; reports within 35..40.
std::vector<cv::Mat> loadFrames(const Member& m, const std::vector<std::string>& inputs,
                                const VL_LegacyStackServices& services) {
    const VL_StageProgress& progress = services.progress;
    const auto n = static_cast<std::int32_t>(inputs.size());
    progress(35, "Loading Images", m.loadingDetail);
    std::vector<cv::Mat> frames;
    frames.reserve(inputs.size());
    // k counts from 1 for the messages and the percentage, so the vector index is k - 1. The
    // report comes before the load, so the text names the frame being read.
    for (std::int32_t k = 1; k <= n; ++k) {
        const std::string& path = inputs[static_cast<std::size_t>(k - 1)];
        progress(35 + VL_roundPercent(5.0 * k / n), "Loading Images", "Loading frame " + countOf(k, n) + ".");
        cv::Mat frame = services.load(path);
        if (frame.empty()) failStack("could not load input: " + path);
        // Every frame is compared with the first. The later stages rely on this: they take canvas
        // type, channel count and sample type from frames[0] alone.
        if (!frames.empty() && (frame.size() != frames[0].size() || frame.type() != frames[0].type())) {
            failStack("input image size/type mismatch: " + path);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// The average sums 1, 3 or 4 channels only: any other frame would count as
// covering while adding nothing, so it is refused too.
void checkFrameType(const Member& m, const cv::Mat& first) {
    const int depth = first.depth();
    // VL_combineLegacyFrames reads everything that is not 8-bit as 16-bit unsigned, so a float or
    // signed frame has to be stopped here.
    if (m.integerDepthsOnly && depth != CV_8U && depth != CV_16U) {
        failStack("only 8-bit and 16-bit images are currently supported.");
    }
    const int channels = first.channels();
    if (channels != 1 && channels != 3 && channels != 4) {
        failStack("only 1, 3 or 4 channel images are currently supported.");
    }
}

// Every frame's homography onto the first, their star matches and the
// bounding box of all frames on the first frame's plane.
struct Registration {
    // Indexed like the frames. Entry 0 stands for the reference and is neither checked nor used
    // for warping.
    std::vector<cv::Mat> homographies;
    std::vector<VLMatchList> matches;
    double minX = 0.0;
    double minY = 0.0;
    double maxX = 0.0;
    double maxY = 0.0;
};

Registration registerFrames(const Member& m, const std::vector<cv::Mat>& frames, const VL_StageProgress& progress) {
    if (m.kind == VL_LegacyCombine::Average) progress(41, "Aligning Frames", "Starting frame registration.");
    Registration r;
    std::string error;
    // Fills the lists and the box in `r` directly; when it returns false `r` is abandoned and its
    // error text becomes the failure.
    if (!VL_computeHomographyTransformsParallel(frames, kDetectionFactor, m.starLimit, kMaxShift, m.tolerance,
                                                r.homographies, r.matches, r.minX, r.minY, r.maxX, r.maxY, error,
                                                progress)) {
        failStack(error);
    }
    return r;
}

void checkHomographies(const std::vector<cv::Mat>& frames, const Registration& registration) {
    // Starts at 1 because the first frame is placed without a homography. The message adds 1, so
    // index 1 is reported as input 2.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        std::string reason;
        if (!VL_validateHomography(registration.homographies[i], frames[i].cols, frames[i].rows, reason)) {
            failStack("homography of input index " + std::to_string(i + 1) + " is unusable: " + reason);
        }
    }
}

VLLegacyCanvas canvasOf(const Registration& r, const cv::Mat& first) {
    VLLegacyCanvas canvas;
    std::string error;
    if (!VL_legacyCanvasFromBox(r.minX, r.minY, r.maxX, r.maxY, first.cols, first.rows, canvas, error)) {
        failStack(error);
    }
    return canvas;
}

// Frames on the canvas: for the average, summed as they are warped (sum and
// count); for the others, kept with their coverage masks.
struct WarpedFrames {
    // `sum` and `count` are filled for the average, `frames` and `masks` for the other two; the
    // unused pair stays empty. `frames` and `masks` share their indices.
    cv::Mat sum;
    cv::Mat count;
    std::vector<cv::Mat> frames;
    std::vector<cv::Mat> masks;
    VLLocalCorrectionStats stats;
};

// The first frame placed by the canvas offset, every other one warped with
// local correction; reports within 60..60 + warpSpan.
WarpedFrames warpFrames(const Member& m, const std::vector<cv::Mat>& frames, const Registration& registration,
                        const VLLegacyCanvas& canvas, const VL_StageProgress& progress) {
    const auto n = static_cast<std::int32_t>(frames.size());
    const std::int32_t rows = canvas.height;
    const std::int32_t step = rowStep(rows);
    WarpedFrames out;
    // Both start at zero because accumulateAverage only adds to them.
    if (m.kind == VL_LegacyCombine::Average) {
        out.sum = cv::Mat(rows, canvas.width, CV_32FC(frames[0].channels()), cv::Scalar::all(0));
        out.count = cv::Mat(rows, canvas.width, CV_32FC1, cv::Scalar::all(0));
    }
    for (std::int32_t k = 1; k <= n; ++k) {
        const auto index = static_cast<std::size_t>(k - 1);
        progress(60 + VL_roundPercent(static_cast<double>(m.warpSpan) * k / n), "Warping frames",
                 m.warpPiece + countOf(k, n) + ".");
        cv::Mat warped;
        cv::Mat mask;
        if (k == 1) {
            // The reference is copied pixel for pixel, without interpolation. The rectangle must
            // lie inside the canvas or OpenCV throws; VL_legacyCanvasFromBox sizes the canvas so
            // that it does.
            const cv::Rect place(canvas.offsetX, canvas.offsetY, frames[0].cols, frames[0].rows);
            warped = cv::Mat(rows, canvas.width, frames[0].type(), cv::Scalar::all(0));
            frames[0].copyTo(warped(place));
            mask = cv::Mat(rows, canvas.width, CV_8UC1, cv::Scalar::all(0));
            // Marks just the reference's own area as covered; the black border around it must not
            // count in the combine stage.
            mask(place).setTo(255);
        } else {
            // The translation and the offsets must come from the same canvas as the placement
            // above, or the warped frames would be shifted against the reference.
            VL_warpFrameWithLocalCorrection(frames[index], registration.homographies[index], canvas.translation,
                                            canvas.width, rows, registration.matches[index], canvas.offsetX,
                                            canvas.offsetY, warped, mask, &out.stats);
        }
        if (m.kind == VL_LegacyCombine::Average) {
            // The average needs just this one warped frame at a time, so its memory use does not
            // grow by a canvas per input as it does for median and sigma.
            cv::Mat warpedFloat;
            warped.convertTo(warpedFloat, CV_32F);
            accumulateAverage(out.sum, out.count, warpedFloat, mask, [&](std::int32_t r) {
                if (r % step != 0 && r != rows) return;
                // Combines the finished frames with the part of the current one: frame 2 of 4 at
                // half its rows gives (1 + 0.5) * 22 / 4 = 8.25 on top of 60. The 22 equals
                // kAverage's warpSpan and has to change with it.
                progress(60 + VL_roundPercent((k - 1 + static_cast<double>(r) / rows) * 22.0 / n), "Warping frames",
                         "Accumulating frame " + countOf(k, n) + ", row " + countOf(r, rows) + ".");
            });
        } else {
            // Moved and not copied, since a warped frame is as large as the canvas. Frame and mask
            // are pushed together to keep their indices paired.
            out.frames.push_back(std::move(warped));
            out.masks.push_back(std::move(mask));
        }
    }
    return out;
}

// The stack in the frames' own type.
cv::Mat combineFrames(const Member& m, const WarpedFrames& warped, int type, const VL_StageProgress& progress) {
    cv::Mat stacked;
    if (m.kind == VL_LegacyCombine::Average) {
        // convertTo rounds to the nearest value and saturates at the type's limits, unlike the
        // median and sigma loops, which cut the fraction off.
        normalizeAverage(warped.sum, warped.count, progress).convertTo(stacked, type);
    } else {
        stacked = VL_combineLegacyFrames(m.kind, warped.frames, warped.masks, progress);
    }
    return stacked;
}

std::string successLog(const Member& m, std::size_t inputs, const std::string& output, const VLLegacyCanvas& canvas,
                       const VLLocalCorrectionStats& stats, const StageTimes& times) {
    std::string text = std::string(m.name) + " stack success.\n";
    text += "output = " + output + "\n";
    text += "inputs = " + std::to_string(inputs) + "\n";
    text += "canvas = " + std::to_string(canvas.width) + " x " + std::to_string(canvas.height) + "\n";
    text += "performance = OpenCV parallel quality/alignment/transforms/rows, threads=" +
            std::to_string(cv::getNumThreads()) + "\n";
    // The stage times are measured for every member but written for Sigma alone.
    if (m.kind == VL_LegacyCombine::Sigma) {
        text += "performanceSigma = parallel transforms + no per-pixel value vector, streaming two-pass clip\n";
        text += "timingSigmaLoadMs = " + std::to_string(times.loadMs) + "\n";
        text += "timingSigmaTransformMs = " + std::to_string(times.transformMs) + "\n";
        text += "timingSigmaWarpMs = " + std::to_string(times.warpMs) + "\n";
        text += "timingSigmaCombineMs = " + std::to_string(times.combineMs) + "\n";
        text += "timingSigmaWriteMs = " + std::to_string(times.writeMs) + "\n";
        text += VL_appendLocalCorrectionSummary(stats) + "\n";
        text += "sigmaLow = " + fixed6(kSigmaLow) + "\n";
        text += "sigmaHigh = " + fixed6(kSigmaHigh);
    } else {
        text += VL_appendLocalCorrectionSummary(stats);
    }
    return text;
}

// Stages that fail throw StackFailure; runLegacyStack turns it into the
// member's failure sentence.
std::string stackFrames(const Member& m, const std::vector<std::string>& inputs, const std::string& output,
                        const VL_LegacyStackServices& services) {
    const VL_StageProgress& progress = services.progress;
    StageTimes times;
    Clock::time_point start = Clock::now();
    // runLegacyStack has already checked the input count, so frames[0] exists once this returns.
    const std::vector<cv::Mat> frames = loadFrames(m, inputs, services);
    times.loadMs = VL_elapsedMilliseconds(start);
    // All frames share the first one's type by now, so checking one is enough, and it happens
    // before the costly registration.
    checkFrameType(m, frames[0]);

    start = Clock::now();
    const Registration registration = registerFrames(m, frames, progress);
    times.transformMs = VL_elapsedMilliseconds(start);
    // Has to come before the warp, which uses these homographies unchecked.
    checkHomographies(frames, registration);
    const VLLegacyCanvas canvas = canvasOf(registration, frames[0]);

    start = Clock::now();
    const WarpedFrames warped = warpFrames(m, frames, registration, canvas, progress);
    times.warpMs = VL_elapsedMilliseconds(start);

    start = Clock::now();
    const cv::Mat stacked = combineFrames(m, warped, frames[0].type(), progress);
    times.combineMs = VL_elapsedMilliseconds(start);

    // `start` is reset before each timed stage; the checks and the canvas sizing between them are
    // counted in none of the times.
    start = Clock::now();
    progress(94, "Writing Final Result", m.writeDetail);
    std::string writeError;
    if (!VL_writeImageFileInParallel(output, stacked, writeError)) failStack("could not write output: " + output);
    times.writeMs = VL_elapsedMilliseconds(start);
    return successLog(m, inputs.size(), output, canvas, warped.stats, times);
}

bool runLegacyStack(const Member& m, const std::vector<std::string>& inputs, const std::string& output,
                    std::string& result, const VL_LegacyStackServices& services) {
    if (inputs.size() < m.fewestInputs) {
        result = m.tooFewInputs;
        return false;
    }
    // Only StackFailure becomes a failure sentence. Other exceptions, such as a cv::Exception or
    // std::bad_alloc, pass on to the caller, and `result` is then not assigned.
    try {
        result = stackFrames(m, inputs, output, services);
        return true;
    } catch (const StackFailure& e) {
        result = failure(m, e.what());
        return false;
    }
}

}  // namespace

std::int64_t VL_elapsedMilliseconds(std::chrono::steady_clock::time_point start) {
    return velmora::runtime::elapsedWholeMs(start);
}

bool VL_legacyCanvasFromBox(double minX, double minY, double maxX, double maxY, std::int32_t referenceWidth,
                            std::int32_t referenceHeight, VLLegacyCanvas& canvas, std::string& reason) {
    // The box must contain the whole reference, from 0,0 to its width and height, because the
    // reference is copied in at the offset. Infinite and NaN bounds are refused first, as NaN
    // would slip through the comparisons.
    if (!std::isfinite(minX) || !std::isfinite(minY) || !std::isfinite(maxX) || !std::isfinite(maxY) ||
        minX > 0.0 || minY > 0.0 || maxX < referenceWidth || maxY < referenceHeight || referenceWidth <= 0 ||
        referenceHeight <= 0) {
        reason = "the registered frames give no usable canvas.";
        return false;
    }
    // With minX = -10.3, maxX = 6005.2 and a reference 6000 wide, the width is ceil(6015.5) = 6016
    // and the offset ceil(10.3) = 11. The reference then ends at 6011, inside the canvas. Rounding
    // both up keeps this true for every accepted box.
    const double width = std::ceil(maxX - minX);
    const double height = std::ceil(maxY - minY);
    // Computed in double, so large sides cannot overflow 32-bit arithmetic. A 6000 x 4000
    // reference allows 96 million pixels, and a canvas of exactly that area still passes.
    const double limit = static_cast<double>(kCanvasAreaFactor) * referenceWidth * referenceHeight;
    if (width * height > limit) {
        std::ostringstream text;
        text << std::fixed << std::setprecision(0) << "the registered frames span a canvas of " << width << " x "
             << height << ", more than four times the reference frame's area.";
        reason = text.str();
        return false;
    }
    // Both sides are below 4 x the reference's area, far inside 32 bits.
    canvas.offsetX = static_cast<std::int32_t>(std::ceil(-minX));
    // Rounded up, so the box's negative edge lands at 0 or above on the canvas.
    canvas.offsetY = static_cast<std::int32_t>(std::ceil(-minY));
    canvas.width = static_cast<std::int32_t>(width);
    canvas.height = static_cast<std::int32_t>(height);
    // Moves points from the reference's plane onto the canvas by the same whole-pixel offset used
    // to place the reference, so both stay aligned.
    canvas.translation = cv::Mat::eye(3, 3, CV_64F);
    canvas.translation.at<double>(0, 2) = canvas.offsetX;
    canvas.translation.at<double>(1, 2) = canvas.offsetY;
    return true;
}

// `masks` must hold one 8-bit mask per warped frame, in the same order and size. An empty frame
// list gives an empty image.
cv::Mat VL_combineLegacyFrames(VL_LegacyCombine kind, const std::vector<cv::Mat>& warped,
                               const std::vector<cv::Mat>& masks, const VL_StageProgress& progress) {
    if (warped.empty()) return {};
    const cv::Mat& first = warped[0];
    // This branch returns 32-bit float samples, while median and sigma return the frames' own
    // type; a caller that needs integers has to convert.
    if (kind == VL_LegacyCombine::Average) {
        cv::Mat sum(first.size(), CV_32FC(first.channels()), cv::Scalar::all(0));
        cv::Mat count(first.size(), CV_32FC1, cv::Scalar::all(0));
        for (std::size_t f = 0; f < warped.size(); ++f) {
            cv::Mat asFloat;
            warped[f].convertTo(asFloat, CV_32F);
            accumulateAverage(sum, count, asFloat, masks[f], [](std::int32_t) {});
        }
        return normalizeAverage(sum, count, progress);
    }
    // Starts black, because the row loops leave pixels without coverage untouched.
    cv::Mat result(first.size(), first.type(), cv::Scalar::all(0));
    const bool eightBit = first.depth() == CV_8U;
    if (kind == VL_LegacyCombine::Median) {
        eightBit ? medianRows<std::uint8_t>(warped, masks, result, progress)
                 : medianRows<std::uint16_t>(warped, masks, result, progress);
    } else {
        eightBit ? sigmaRows<std::uint8_t>(warped, masks, result, progress)
                 : sigmaRows<std::uint16_t>(warped, masks, result, progress);
    }
    return result;
}

// Returns true with the success log in `result`, or false with the failure sentence; nothing is
// written to `output` before all frames are combined.
bool VL_registeredAverageHomography(const std::vector<std::string>& inputs, const std::string& output,
                                    std::string& result, const VL_LegacyStackServices& services) {
    return runLegacyStack(memberOf(VL_LegacyCombine::Average), inputs, output, result, services);
}

bool VL_registeredMedianHomography(const std::vector<std::string>& inputs, const std::string& output,
                                   std::string& result, const VL_LegacyStackServices& services) {
    return runLegacyStack(memberOf(VL_LegacyCombine::Median), inputs, output, result, services);
}

// Differs from the other two in needing three inputs, and its log adds stage times and clip
// limits.
bool VL_registeredSigmaHomography(const std::vector<std::string>& inputs, const std::string& output,
                                  std::string& result, const VL_LegacyStackServices& services) {
    return runLegacyStack(memberOf(VL_LegacyCombine::Sigma), inputs, output, result, services);
}
