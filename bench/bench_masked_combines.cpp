// The landscape job's OpenCV road after registration: average and sigma
// combines of 10 RGB 16-bit frames of 6000 x 4000 (sky gradient, noise, hot
// pixels, a satellite trail in one frame) with and without per-frame coverage
// masks, and with and without a job's cancel predicate asked every row,
// against the same average written per sample through the checked pixel
// accessors; one frame's Lanczos warp onto the canvas and its residual
// correction's remap, as one OpenCV call and in bands that hear a cancel; and
// the sky-over-foreground blend with its coverage crop from TIFF files to a
// TIFF file. Wall time at OpenCV's thread count.
// VELMORA_BENCH_COMBINE_SIZE=WxH picks another frame size for a quick run.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "images/banded_warps.h"
#include "images/image_adapters.h"
#include "jobs/cancel_request.h"
#include "jobs/sky_blend_kit/masked_combines.h"
#include "jobs/sky_blend_kit/sky_blend.h"
#include "noisy_frame.h"

namespace {

constexpr int kFrames = 10;

cv::Size frameSize() {
    cv::Size size(6000, 4000);
    if (const char* text = std::getenv("VELMORA_BENCH_COMBINE_SIZE")) {
        int w = 0;
        int h = 0;
        if (std::sscanf(text, "%dx%d", &w, &h) == 2 && w >= 200 && h >= 200) size = {w, h};
    }
    return size;
}

struct Sequence {
    std::vector<cv::Mat> frames;
    std::vector<cv::Mat> masks;  // as warping leaves them: a border strip uncovered per frame
};

const Sequence& sequence() {
    static const Sequence s = [] {
        const cv::Size size = frameSize();
        const auto base = velmora::bench::makeNoisyFrame(static_cast<std::uint64_t>(size.width),
                                                         static_cast<std::uint64_t>(size.height));
        const cv::Mat mono = VL_engineImageToMat(base.image, CV_16U);
        cv::Mat colour;
        cv::merge(std::vector<cv::Mat>{mono * 0.8, mono, mono * 1.1}, colour);
        Sequence seq;
        cv::RNG rng(7);
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat noise(size, CV_16SC3);
            rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(38));
            cv::Mat frame;
            cv::add(colour, noise, frame, cv::noArray(), CV_16UC3);
            if (i == 3) {
                cv::line(frame, {0, size.height / 5}, {size.width - 1, size.height / 2}, cv::Scalar::all(52000), 3);
            }
            seq.frames.push_back(frame);
            cv::Mat mask(size, CV_8UC1, cv::Scalar(255));
            mask.colRange(0, 40 * i + 1).setTo(0);
            seq.masks.push_back(mask);
        }
        return seq;
    }();
    return s;
}

// A job's cancel predicate over a cancel file that is never written: what
// every question costs a job that runs to its end.
VL_CancelPredicate jobCancel() {
    return VL_makeCancelPredicate(
        (std::filesystem::temp_directory_path() / "velmora-bench-no-such-cancel-request.txt").string());
}

void BM_Combine(benchmark::State& state) {
    const Sequence& seq = sequence();
    const bool sigma = state.range(0) == 1;
    const std::vector<cv::Mat> none;
    const std::vector<cv::Mat>& masks = state.range(1) == 1 ? seq.masks : none;
    const VL_CancelPredicate cancel = state.range(2) == 1 ? jobCancel() : VL_CancelPredicate{};
    cv::Mat result;
    std::string status;
    for (auto _ : state) {
        const bool ok =
            sigma ? VL_sigmaCombineImagesWithMasks(seq.frames, masks, result, status, {{}, 0, 100, "", "", cancel})
                  : VL_averageCombineImagesWithMasks(seq.frames, masks, result, status, {{}, 0, 100, "", "", cancel});
        if (!ok) state.SkipWithError(status.c_str());
        benchmark::DoNotOptimize(result.data);
    }
    state.SetLabel(std::string(sigma ? "sigma" : "average") + (masks.empty() ? "" : " with coverage masks") +
                   (cancel ? ", cancel asked every row" : ""));
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(seq.frames[0].total()) * kFrames / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Combine)->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame onto the canvas through a small turn and shift (Lanczos-4), as
// the sky stack warps each frame: OpenCV's one call, or bands of rows with a
// job's cancel asked before each (the same bytes).
void BM_FrameWarp(benchmark::State& state) {
    const cv::Mat& frame = sequence().frames[0];
    const double a = 0.08 * CV_PI / 180.0;
    const cv::Mat homography =
        (cv::Mat_<double>(3, 3) << std::cos(a), -std::sin(a), 3.4, std::sin(a), std::cos(a), -2.1, 1e-8, 0, 1);
    const bool banded = state.range(0) == 1;
    const VL_CancelPredicate cancel = jobCancel();
    cv::Mat warped;
    for (auto _ : state) {
        if (banded) {
            VL_warpPerspectiveInBands(frame, warped, homography, frame.size(), cv::INTER_LANCZOS4, cv::Scalar::all(0),
                                      cancel);
        } else {
            cv::warpPerspective(frame, warped, homography, frame.size(), cv::INTER_LANCZOS4, cv::BORDER_CONSTANT,
                                cv::Scalar::all(0));
        }
        benchmark::DoNotOptimize(warped.data);
    }
    state.SetLabel(banded ? "bands of 16 rows, cancel asked before each" : "one OpenCV call");
}
BENCHMARK(BM_FrameWarp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The residual correction's remap of one warped frame through a smooth field
// of shifts up to a few pixels: OpenCV's one call, or bands of rows.
void BM_CorrectionRemap(benchmark::State& state) {
    const cv::Mat& frame = sequence().frames[0];
    cv::Mat mapX(frame.size(), CV_32FC1);
    cv::Mat mapY(frame.size(), CV_32FC1);
    for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < frame.cols; ++x) {
            mapX.at<float>(y, x) = static_cast<float>(x - 1.5 * std::sin(y / 400.0));
            mapY.at<float>(y, x) = static_cast<float>(y + 1.1 * std::cos(x / 500.0));
        }
    }
    const bool banded = state.range(0) == 1;
    const VL_CancelPredicate cancel = jobCancel();
    cv::Mat out;
    for (auto _ : state) {
        if (banded) {
            VL_remapInBands(frame, out, mapX, mapY, cv::INTER_LANCZOS4, cv::Scalar::all(0), cancel);
        } else {
            cv::remap(frame, out, mapX, mapY, cv::INTER_LANCZOS4, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        }
        benchmark::DoNotOptimize(out.data);
    }
    state.SetLabel(banded ? "bands of 16 rows, cancel asked before each" : "one OpenCV call");
}
BENCHMARK(BM_CorrectionRemap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The average as one sample at a time through VL_getPixelChannel and
// VL_setPixelChannelSaturated, over the same rows in parallel: the baseline
// the typed row loops replace.
void BM_AccessorAverage(benchmark::State& state) {
    const Sequence& seq = sequence();
    const cv::Mat& first = seq.frames[0];
    cv::Mat result;
    for (auto _ : state) {
        result = cv::Mat::zeros(first.size(), first.type());
        cv::parallel_for_(cv::Range(0, first.rows), [&](const cv::Range& rows) {
            for (int y = rows.start; y < rows.end; ++y) {
                for (int x = 0; x < first.cols; ++x) {
                    for (int c = 0; c < 3; ++c) {
                        double sum = 0.0;
                        int count = 0;
                        for (int i = 0; i < kFrames; ++i) {
                            if (seq.masks[static_cast<std::size_t>(i)].at<std::uint8_t>(y, x) == 0) continue;
                            sum += VL_getPixelChannel(seq.frames[static_cast<std::size_t>(i)], y, x, c);
                            ++count;
                        }
                        if (count > 0) VL_setPixelChannelSaturated(result, y, x, c, sum / count);
                    }
                }
            }
        });
        benchmark::DoNotOptimize(result.data);
    }
    state.SetLabel("average with coverage masks, per-sample accessors");
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(first.total()) * kFrames / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AccessorAverage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sky and foreground stacks, a mask with a ragged skyline two thirds down,
// and a coverage map that leaves the left border short of frames.
void BM_Blend(benchmark::State& state) {
    const Sequence& seq = sequence();
    const cv::Size size = seq.frames[0].size();
    const std::string dir = (std::filesystem::temp_directory_path() / "velmora-bench-sky-blend").string();
    std::filesystem::create_directories(dir);
    const std::string sky = dir + "/sky.tif";
    const std::string foreground = dir + "/foreground.tif";
    const std::string mask = dir + "/mask.png";
    const std::string output = dir + "/blend.tif";
    cv::imwrite(sky, seq.frames[0]);
    cv::imwrite(foreground, seq.frames[1] * 0.5);
    cv::Mat skyMask(size, CV_8UC1, cv::Scalar(0));
    std::vector<cv::Point> outline{{0, 0}, {size.width - 1, 0}};
    for (int x = size.width - 1; x >= 0; x -= size.width / 40)
        outline.emplace_back(x, size.height * 2 / 3 + ((x / 97) % 7) * size.height / 60);
    outline.emplace_back(0, size.height * 2 / 3);
    cv::fillPoly(skyMask, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(255));
    cv::imwrite(mask, skyMask);
    VLSkyCoverage coverage{cv::Mat(size, CV_16UC1, cv::Scalar(kFrames)), kFrames};
    coverage.map.colRange(0, 200).setTo(3);

    std::string result;
    for (auto _ : state) {
        if (!VL_blendSkyForegroundWithMask(sky, foreground, "", mask, output, coverage, result))
            state.SkipWithError(result.c_str());
    }
    state.SetLabel("TIFF in, TIFF out, crop on");
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Blend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
