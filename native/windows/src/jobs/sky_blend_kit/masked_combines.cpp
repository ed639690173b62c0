/*
 * Loads frames of one size and type and merges them into one image, sample by sample, either by
 * plain mean or by a mean with outliers clipped. Both combines first pass through a shared check
 * that also allocates the zeroed result; rows are then handed to worker threads, each reading all
 * frames and masks through its own row view and writing only its own row of the result. The first
 * frame's depth picks the 8-bit or 16-bit version of the row code. Frames and masks are only read
 * during a combine, so the workers need no lock on them.
 */
#include "jobs/sky_blend_kit/masked_combines.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include <opencv2/core.hpp>

#include "images/parallel_for.h"
#include "jobs/stack_methods.h"
#include "runtime/progress.h"

namespace {

constexpr double kSigmaLow = VL_kOpenCvSigmaClip;
constexpr double kSigmaHigh = VL_kOpenCvSigmaClip;

// The row code exists only for 8-bit and 16-bit samples in two-dimensional matrices, so a combine
// asks this before it picks a sample type.
bool isCombinable(const cv::Mat& frame) {
    const int depth = frame.depth();
    const int channels = frame.channels();
    return frame.dims == 2 && (depth == CV_8U || depth == CV_16U) && (channels == 1 || channels == 3 || channels == 4);
}

std::int32_t clampPercent(std::int32_t value) { return std::clamp<std::int32_t>(value, 0, 100); }

// The same rounding and saturation as VL_setPixelChannelSaturated, without
// its per-sample checks.
template <typename T>
T saturated(double value) {
    constexpr double top = std::is_same_v<T, std::uint8_t> ? 255.0 : 65535.0;
    // The comparison is written so that a NaN also becomes 0, since converting a NaN to an integer
    // is undefined. Adding 0.5 before the truncation rounds half up: 127.5 gives 128, while 300 in
    // 8 bits is first held at 255 and 255.5 truncates to 255.
    double v = value > 0.0 ? value : 0.0;
    v = v < top ? v : top;
    return static_cast<T>(static_cast<std::uint32_t>(v + 0.5));
}

// Refuses no frames, and frames and masks that the row loops could not index
// safely; otherwise starts the result at zero and reports the start.
bool startCombine(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& masks, const char* kind,
                  cv::Mat& result, std::string& status, const VL_CombineReport& report) {
    if (frames.empty()) {
        status = std::string(kind) + " combine failed: no images.";
        return false;
    }
    const cv::Mat& first = frames.front();
    for (const cv::Mat& frame : frames) {
        if (frame.size() != first.size() || frame.type() != first.type() || frame.dims != first.dims) {
            status = std::string(kind) + " combine failed: frame size/type mismatch.";
            return false;
        }
    }
    // Masks beyond the number of frames are neither checked here nor read later; frames beyond the
    // number of masks count as unmasked.
    const std::size_t used = std::min(masks.size(), frames.size());
    for (std::size_t i = 0; i < used; ++i) {
        const cv::Mat& mask = masks[i];
        if (!mask.empty() && (mask.type() != CV_8UC1 || mask.size() != first.size() || mask.dims != 2)) {
            status = std::string(kind) + " combine failed: mask size/type mismatch.";
            return false;
        }
    }
    // The zeros matter beyond allocation: the average leaves a sample untouched where no frame is
    // admitted, and both combines return this image as it is for a type they cannot combine.
    result = cv::Mat::zeros(first.size(), first.type());
    if (report.progress) report.progress(report.startPercent, report.stage, report.detailPrefix + ".");
    return true;
}

// Row pointers of every frame and of its mask (null: every sample admitted).
template <typename T>
struct RowView {
    // Borrowed pointers into the matrices, valid only while the frames and masks stay alive and
    // are not reallocated.
    std::vector<const T*> samples;
    std::vector<const std::uint8_t*> admitted;

    RowView(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& masks, int row)
        : samples(frames.size()), admitted(frames.size(), nullptr) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            samples[i] = frames[i].ptr<T>(row);
            if (i < masks.size() && !masks[i].empty()) admitted[i] = masks[i].ptr<std::uint8_t>(row);
        }
    }
    // Masks have one byte per pixel, so they are indexed by column, while samples are indexed by
    // column times channels plus channel. In a three-channel frame, column 5 and channel 2 read
    // mask byte 5 and sample 17.
    bool admits(std::size_t frame, int column) const {
        return admitted[frame] == nullptr || admitted[frame][column] != 0;
    }
    // Each admitted frame's sample `at` (in column `column`), in frame order.
    template <typename Visit>
    void eachAdmitted(int column, std::size_t at, Visit visit) const {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (admits(i, column)) visit(static_cast<double>(samples[i][at]));
        }
    }
};

// `cell(view, column, at, out)` for every sample of the row, `out` the result's.
template <typename T, typename Cell>
void forEachSample(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& masks, cv::Mat& result, int row,
                   Cell cell) {
    // The view is built once per row, so the inner loops only index pointers instead of looking up
    // matrix rows for each sample.
    const RowView<T> view(frames, masks, row);
    T* out = result.ptr<T>(row);
    const int channels = result.channels();
    for (int x = 0; x < result.cols; ++x) {
        for (int c = 0; c < channels; ++c) {
            const std::size_t at = static_cast<std::size_t>(x) * static_cast<std::size_t>(channels) +
                                   static_cast<std::size_t>(c);
            cell(view, x, at, out[at]);
        }
    }
}

template <typename T>
void averageRow(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& masks, cv::Mat& result, int row) {
    forEachSample<T>(frames, masks, result, row, [](const RowView<T>& view, int x, std::size_t at, T& out) {
        double sum = 0.0;
        std::int64_t count = 0;
        view.eachAdmitted(x, at, [&](double v) {
            sum += v;
            ++count;
        });
        if (count > 0) out = saturated<T>(sum / static_cast<double>(count));
    });
}

// Works in two passes over the admitted samples: the first finds mean and deviation, the second
// averages what lies within the bounds. With nine samples of 100 and one of 200 the mean is 110
// and the deviation 30, so the bounds are 50 and 170, the 200 is dropped and the result is 100.
// With four samples or fewer none can lie more than two deviations from the mean, so the plain
// mean comes out.
template <typename T>
void sigmaRow(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& masks, cv::Mat& result, int row) {
    forEachSample<T>(frames, masks, result, row, [](const RowView<T>& view, int x, std::size_t at, T& out) {
        double sum = 0.0;
        double squares = 0.0;
        std::int64_t count = 0;
        view.eachAdmitted(x, at, [&](double v) {
            sum += v;
            squares += v * v;
            ++count;
        });
        if (count == 0) {
            // Only masks can exclude every frame; the first frame stands in.
            out = view.samples[0][at];
            return;
        }
        const double mean = sum / static_cast<double>(count);
        // For nearly equal samples, rounding can push the difference slightly below zero, and the
        // square root would then be NaN; the floor of 0 prevents that.
        const double deviation = std::sqrt(std::max(squares / static_cast<double>(count) - mean * mean, 0.0));
        const double low = mean - kSigmaLow * deviation;
        const double high = mean + kSigmaHigh * deviation;
        double keptSum = 0.0;
        std::int64_t kept = 0;
        view.eachAdmitted(x, at, [&](double v) {
            if (v < low || v > high) return;
            keptSum += v;
            ++kept;
        });
        // If no sample passed the bounds, the unclipped mean is used, which also avoids dividing
        // by zero.
        out = saturated<T>(kept > 0 ? keptSum / static_cast<double>(kept) : mean);
    });
}

// False once `cancel` answered yes; rows already started are finished.
template <typename Body>
bool forEachRow(int rows, const VL_CancelPredicate& cancel, Body body) {
    // The body is given only the first row of its range, so the piece size must stay 1; with
    // larger pieces the other rows would be left out.
    return VL_parallelForUntil(cv::Range(0, rows), 1, cancel, [&](const cv::Range& row) { body(row.start); });
}

// Returns false so that a combine can set the status and return in one expression.
bool cancelledCombine(const char* kind, std::string& status) {
    status = std::string(kind) + " combine cancelled.";
    return false;
}

}  // namespace

// Stops at the first path that fails, leaving the frames loaded before it in `frames`; the caller
// should use the vector only after a true result.
bool VL_loadFramesForCombine(const std::vector<std::string>& inputs, std::vector<cv::Mat>& frames,
                             std::string& error, const VL_StageProgress& progress, std::int32_t percentSpan,
                             const std::string& stage, const VL_ImageLoader& load) {
    frames.clear();
    frames.reserve(inputs.size());
    const std::size_t n = inputs.size();
    for (std::size_t k = 1; k <= n; ++k) {
        const std::string& path = inputs[k - 1];
        cv::Mat frame = load(path);
        if (frame.empty()) {
            error = "could not load input: " + path;
            return false;
        }
        if (!frames.empty() && (frame.size() != frames.front().size() || frame.type() != frames.front().type())) {
            error = "input image size/type mismatch: " + path;
            return false;
        }
        frames.push_back(std::move(frame));
        if (progress) {
            // The percent is rounded twice, first over the frames and then into the span: frame 1
            // of 3 with a span of 25 gives 33, then 8.25, reported as 8.
            const std::int32_t p =
                clampPercent(VL_roundPercent(100.0 * static_cast<double>(k) / static_cast<double>(n)));
            progress(VL_roundPercent(static_cast<double>(percentSpan) * p / 100.0), stage,
                     "Loaded frame " + std::to_string(k) + " of " + std::to_string(n) + ".");
        }
    }
    // Counting after the loop means an unreadable single input is reported as a load error, not as
    // too few images. An empty list skips the loop and ends here.
    if (frames.size() < 2) {
        error = "at least two input images are required.";
        return false;
    }
    // Checking the first frame is enough for depth and channels, because the loop has already
    // refused a frame of another type.
    const int depth = frames.front().depth();
    if (depth != CV_8U && depth != CV_16U) {
        error = "only 8-bit and 16-bit images are supported.";
        return false;
    }
    const int channels = frames.front().channels();
    if (channels != 1 && channels != 3 && channels != 4) {
        error = "only 1, 3 or 4 channel images are supported.";
        return false;
    }
    return true;
}

bool VL_averageCombineImagesWithMasks(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& masks,
                                      cv::Mat& result, std::string& status, const VL_CombineReport& report) {
    if (!startCombine(frames, masks, "Average", result, status, report)) return false;
    const cv::Mat& first = frames.front();
    if (isCombinable(first)) {
        const VL_CancelPredicate& cancel = report.cancel;
        const bool done =
            first.depth() == CV_8U
                ? forEachRow(result.rows, cancel, [&](int y) { averageRow<std::uint8_t>(frames, masks, result, y); })
                : forEachRow(result.rows, cancel, [&](int y) { averageRow<std::uint16_t>(frames, masks, result, y); });
        if (!done) return cancelledCombine("Average", status);
    }
    if (report.progress) report.progress(report.endPercent, report.stage, report.detailPrefix + " complete.");
    return true;
}

bool VL_sigmaCombineImagesWithMasks(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& masks,
                                    cv::Mat& result, std::string& status, const VL_CombineReport& report) {
    if (!startCombine(frames, masks, "Sigma", result, status, report)) return false;
    const cv::Mat& first = frames.front();
    // For such a type the call succeeds with the zero image and sends no report after the opening
    // one.
    if (!isCombinable(first)) return true;

    const VL_StageProgress& progress = report.progress;
    const std::int32_t startPercent = report.startPercent;
    const std::int32_t endPercent = report.endPercent;

    const int rows = result.rows;
    // Limits the reports to about fifty, and to no more than one per 16 rows: 4000 rows report
    // every 80, while 600 rows report every 16 and once more at the end.
    const int step = std::max(rows / 50, 16);
    velmora::runtime::ProgressCounter finished(static_cast<std::uint64_t>(std::max(rows, 0)));
    // Runs on the worker threads. It goes by the number of rows finished, not by the row index,
    // because rows can finish in any order. In a band of 30 to 90, half the rows done gives 60.
    const auto rowDone = [&]() {
        finished.finishOne([&](std::uint64_t counted, std::uint64_t) {
            const auto d = static_cast<int>(counted);
            if (!progress || (d % step != 0 && d != rows)) return;
            const std::int32_t q = clampPercent(VL_roundPercent(100.0 * d / rows));
            progress(startPercent + VL_roundPercent(static_cast<double>(endPercent - startPercent) * q / 100.0),
                     report.stage,
                     report.detailPrefix + " row " + std::to_string(d) + " of " + std::to_string(rows) + ".");
        });
    };
    // Only the type of the argument is used, to choose the sample type; its value is ignored.
    const auto combineRows = [&](auto sample) {
        using T = decltype(sample);
        return forEachRow(rows, report.cancel, [&](int y) {
            sigmaRow<T>(frames, masks, result, y);
            rowDone();
        });
    };
    const bool done = first.depth() == CV_8U ? combineRows(std::uint8_t{}) : combineRows(std::uint16_t{});
    return done || cancelledCombine("Sigma", status);
}

bool VL_combineImagesWithMasks(const std::string& method, const std::vector<cv::Mat>& frames,
                               const std::vector<cv::Mat>& masks, cv::Mat& result, std::string& status,
                               VL_CombineReport report) {
    const bool average = method == "average";
    // The report was taken by value, so the caller's prefix stays as it was.
    report.detailPrefix = (average ? "Average " : "Sigma ") + report.detailPrefix;
    return average ? VL_averageCombineImagesWithMasks(frames, masks, result, status, report)
                   : VL_sigmaCombineImagesWithMasks(frames, masks, result, status, report);
}
