/*
 * Measures each input's stars, ranks the frames by median star area and returns the paths of the
 * best ones. VL_filterInputsByFrameQuality runs VL_measureFrameQuality in parallel, one result per
 * input index, then hands the whole list to VL_rankFrameQuality on the calling thread. Ranking
 * sets the `used` flags and returns indices best first, so the returned paths are in rank order,
 * while the log walks the metrics in input order. Frames that fail to load or measure stay in the
 * list as invalid entries and can still be kept when too few valid ones exist.
 */
#include "jobs/registration_kit/frame_quality_gate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <numbers>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "images/parallel_for.h"
#include "runtime/progress.h"

namespace {

constexpr double kDetectionFactor = 2.5;
constexpr std::int32_t kDetectionCap = 5000;
constexpr std::int32_t kLeastStars = 80;
constexpr std::int32_t kMostSkipped = 20;
constexpr std::int32_t kMostSampled = 1500;
constexpr double kLargeStars = 48.0;
constexpr double kVeryLargeStars = 58.0;
constexpr const char* kStage = "Checking Frame Quality";

// The area test matters besides the star count: a median area of 0 would otherwise rank as the
// sharpest frame.
bool isValidFrame(const VLFrameQualityMetrics& m) { return m.stars >= kLeastStars && m.medianArea > 0.0; }

}  // namespace

cv::Mat VL_toGrayFloat(const cv::Mat& image) {
    cv::Mat gray;
    if (image.channels() == 3) {
        cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    } else if (image.channels() == 4) {
        cv::cvtColor(image, gray, cv::COLOR_BGRA2GRAY);
    } else {
        // This shares the caller's pixels instead of copying them. The conversion below writes
        // into a separate `result`, so the input image stays untouched.
        gray = image;
    }
    cv::Mat result;
    gray.convertTo(result, CV_32F);
    return result;
}

std::string VL_formatFixed2(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f", value);
    return text;
}

void VL_summarizeFrameStars(VLFrameQualityMetrics& metrics, const std::vector<VLStarCandidate>& candidates) {
    // Limits the count before narrowing, so a huge candidate list cannot turn into a negative star
    // count.
    metrics.stars = static_cast<std::int32_t>(std::min<std::size_t>(candidates.size(), INT32_MAX));
    if (metrics.stars == 0) {
        metrics.reason = "no stars detected";
        metrics.score = 0.0;
        return;
    }
    // One star in twenty is skipped, at most 20, and none at 80 stars or fewer. With 200 stars 10
    // are skipped and 190 sampled; with 5000 stars 20 are skipped and the sample stops at 1500.
    // The skipped ones come off the front, so the candidates must arrive brightest first.
    const std::int32_t skipped = metrics.stars > kLeastStars ? std::min(metrics.stars / 20, kMostSkipped) : 0;
    metrics.sampled = std::min(metrics.stars - skipped, kMostSampled);
    std::vector<double> areas;
    double peakSum = 0.0;
    for (std::int32_t i = 0; i < metrics.sampled; ++i) {
        const auto& c = candidates[static_cast<std::size_t>(skipped + i)];
        areas.push_back(c.area);
        peakSum += c.peak;
    }
    if (!areas.empty()) {
        std::sort(areas.begin(), areas.end());
        const std::size_t n = areas.size();
        // An even count takes the mean of the two middle areas: 10, 12, 20, 30 gives 16.
        metrics.medianArea = n % 2 == 1 ? areas[n / 2] : 0.5 * (areas[n / 2 - 1] + areas[n / 2]);
        metrics.avgBrightness = peakSum / static_cast<double>(n);
    }
    // Solves area = pi * r * r for r, so a median area of 50 gives a radius of about 3.99.
    metrics.medianRadius = metrics.medianArea > 0.0 ? std::sqrt(metrics.medianArea / std::numbers::pi) : 0.0;
    // Areas and radius are still filled in for such a frame; the log shows them and the ranking
    // orders invalid frames by them.
    if (metrics.stars < kLeastStars) {
        metrics.score = 0.0;
        metrics.reason = "very few stars";
    } else {
        // A median area of 30 scores 70, and 100 or more scores 0. The ranking compares areas and
        // not scores, so frames beyond 100 still have an order among themselves.
        metrics.score = std::clamp(100.0 - metrics.medianArea, 0.0, 100.0);
        // The larger limit is tested first; the other way round an area of 60 would be reported as
        // merely "large/soft stars".
        metrics.reason = metrics.medianArea >= kVeryLargeStars ? "very large/soft stars"
                         : metrics.medianArea >= kLargeStars   ? "large/soft stars"
                                                               : "ok";
    }
    metrics.compact = metrics.score;
    metrics.count = 0.0;
    metrics.brightness = 0.0;
    metrics.background = 0.0;
}

VLFrameQualityMetrics VL_measureFrameQuality(const std::string& path, std::int32_t index, const VL_ImageLoader& load) {
    VLFrameQualityMetrics metrics;
    metrics.path = path;
    metrics.index = index;
    try {
        const cv::Mat image = load(path);
        if (image.empty()) {
            metrics.reason = "could not load image";
            return metrics;
        }
        cv::Scalar mean;
        cv::Scalar deviation;
        cv::meanStdDev(VL_toGrayFloat(image), mean, deviation);
        metrics.backgroundMean = mean[0];
        metrics.backgroundStdDev = deviation[0];
        VL_summarizeFrameStars(metrics, VL_detectStarCandidates(image, kDetectionFactor, kDetectionCap));
    } catch (const std::exception& e) {
        // An image the detector refuses stays in the ranking as an invalid frame.
        metrics = VLFrameQualityMetrics{};
        // The reset above wipes half-filled measures along with the identity, which has to be put
        // back: the ranking breaks ties by index and the log prints it.
        metrics.path = path;
        metrics.index = index;
        metrics.reason = std::string("could not measure frame: ") + e.what();
    }
    return metrics;
}

std::vector<std::int32_t> VL_rankFrameQuality(std::vector<VLFrameQualityMetrics>& metrics, std::int32_t keepPercent,
                                              std::int32_t minimumFrames) {
    const auto n = static_cast<std::int64_t>(metrics.size());
    if (n == 0) return {};
    const std::int32_t percent = std::clamp(keepPercent, 50, 100);
    // Rounded up, so a share never loses a frame to the fraction: 7 frames at 70 percent give 4.9,
    // hence 5. A minimum of 6 raises that to 6, and a minimum of 10 is cut back to the 7 that
    // exist.
    auto keep = static_cast<std::int64_t>(std::ceil(static_cast<double>(n) * (percent / 100.0)));
    keep = std::min<std::int64_t>(std::max<std::int64_t>(keep, minimumFrames), n);

    std::vector<std::int32_t> order(metrics.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int32_t>(i);
    // Sorts indices and leaves `metrics` in input order. Valid frames come first, then smaller
    // areas, and equal areas fall back to the input index, so the result is the same on every run.
    std::sort(order.begin(), order.end(), [&metrics](std::int32_t a, std::int32_t b) {
        const auto& x = metrics[static_cast<std::size_t>(a)];
        const auto& y = metrics[static_cast<std::size_t>(b)];
        const bool validX = isValidFrame(x);
        const bool validY = isValidFrame(y);
        if (validX != validY) return validX;
        if (x.medianArea != y.medianArea) return x.medianArea < y.medianArea;
        return x.index < y.index;
    });
    // Clears flags from an earlier ranking, so the same list can be ranked again with another
    // percentage.
    for (auto& m : metrics) m.used = false;
    order.resize(static_cast<std::size_t>(keep));
    for (const std::int32_t i : order) metrics[static_cast<std::size_t>(i)].used = true;
    return order;
}

std::vector<std::string> VL_filterInputsByFrameQuality(const std::vector<std::string>& inputs,
                                                       std::int32_t keepPercent, std::int32_t minimumFrames,
                                                       std::string& log, const VL_ImageLoader& load,
                                                       const VL_StageProgress& progress) {
    log.clear();
    if (inputs.empty()) return {};
    const std::int32_t percent = std::clamp(keepPercent, 50, 100);
    const auto n = static_cast<std::int32_t>(inputs.size());
    progress(10, kStage, "Measuring frame quality.");

    std::vector<VLFrameQualityMetrics> metrics(inputs.size());
    velmora::runtime::ProgressCounter done(static_cast<std::uint64_t>(n));
    VL_parallelFor(cv::Range(0, n), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            // Each iteration assigns its own, already allocated element, so no lock is needed.
            // `load` is called from several workers at once.
            metrics[static_cast<std::size_t>(i)] = VL_measureFrameQuality(inputs[static_cast<std::size_t>(i)], i, load);
            done.finishOne([&](std::uint64_t finished, std::uint64_t) {
                progress(10 + VL_roundPercent(12.0 * static_cast<double>(finished) / std::max(n, 1)), kStage,
                         "Analyzed frame " + std::to_string(finished) + " of " + std::to_string(n) + ".");
            });
        }
    });

    const std::vector<std::int32_t> kept = VL_rankFrameQuality(metrics, percent, minimumFrames);
    std::vector<std::string> result;
    for (const std::int32_t i : kept) result.push_back(inputs[static_cast<std::size_t>(i)]);

    std::ostringstream out;
    // `kept` cannot be empty here: there is at least one input, and half of one frame rounds up to
    // 1.
    const auto& best = metrics[static_cast<std::size_t>(kept.front())];
    out << "Frame quality filter:\n"
        << "qualityKeepPercent = " << percent << "\n"
        << "Ranking method = smaller median star area is better\n"
        << "Quality reference frame = original frame " << best.index + 1
        << " | medianArea=" << VL_formatFixed2(best.medianArea) << "\n";
    for (const auto& m : metrics) {
        out << "Frame " << m.index + 1 << (m.used ? ": used" : ": skipped") << " | score=" << VL_formatFixed2(m.score)
            << " | stars=" << m.stars << " | sampled=" << m.sampled << " | medianArea=" << VL_formatFixed2(m.medianArea)
            << " | medianRadius=" << VL_formatFixed2(m.medianRadius)
            << " | avgBrightness=" << VL_formatFixed2(m.avgBrightness)
            << " | backgroundMean=" << VL_formatFixed2(m.backgroundMean)
            << " | backgroundStdDev=" << VL_formatFixed2(m.backgroundStdDev)
            << " | compact=" << VL_formatFixed2(m.compact) << " | count=" << VL_formatFixed2(m.count)
            << " | brightness=" << VL_formatFixed2(m.brightness) << " | background=" << VL_formatFixed2(m.background)
            << " | reason=" << m.reason << "\n";
    }
    out << "Used frames after quality filter: " << kept.size() << " / " << n << "\n"
        << "Skipped by quality filter: " << (inputs.size() - kept.size()) << "\n";
    log = out.str();
    return result;
}
