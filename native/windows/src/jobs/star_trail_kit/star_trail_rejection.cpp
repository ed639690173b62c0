/*
 * Finds the pixels of one source frame that something passing through has brightened, by comparing
 * it with neighbours warped onto it. The engine's test is tried first. If it yields no mask,
 * pixels well above the neighbours' median luminance are marked, and marks are kept where they
 * form long shapes or lie along straight lines, then widened. Registration and median depend on
 * each other: warping leaves black where a neighbour has no data, and the median ignores such
 * samples. The functions keep no state of their own between calls.
 */
#include "jobs/star_trail_kit/star_trail_rejection.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/image_buffer.h"
#include "images/image_adapters.h"
#include "jobs/registration_kit/pair_registration.h"
#include "images/parallel_for.h"
#include "startrail/rejection_mask.h"
#include "startrail/settings.h"

namespace {

// The weights belong to channels in B, G, R order and add up to 1, so luminance stays on the scale
// of the samples and can be compared with a threshold in sample units.
constexpr double kBlueWeight = 0.0722;
constexpr double kGreenWeight = 0.7152;
constexpr double kRedWeight = 0.2126;

// The channel count must be 1, 3 or 4, which the caller checks: with two channels `s[2]` would
// belong to the next pixel. A fourth channel is stepped over and has no part in the luminance.
template <typename T>
void luminanceRowOf(const cv::Mat& image, int row, std::vector<double>& out) {
    const T* p = image.ptr<T>(row);
    const int channels = image.channels();
    const auto columns = static_cast<std::size_t>(image.cols);
    out.resize(columns);
    if (channels == 1) {
        for (std::size_t x = 0; x < columns; ++x) out[x] = static_cast<double>(p[x]);
        return;
    }
    const auto step = static_cast<std::size_t>(channels);
    for (std::size_t x = 0; x < columns; ++x) {
        const T* s = p + x * step;
        out[x] = kBlueWeight * static_cast<double>(s[0]) + kGreenWeight * static_cast<double>(s[1]) +
                 kRedWeight * static_cast<double>(s[2]);
    }
}

}  // namespace

// Unsupported channel counts and depths give a row of zeros at full width, so callers can index it
// as usual. In the outlier test such a neighbour casts no votes, because zero counts as no data
// there.
void VL_starTrailLuminanceRow(const cv::Mat& image, int row, std::vector<double>& out) {
    const int channels = image.channels();
    if (channels != 1 && channels != 3 && channels != 4) {
        out.assign(static_cast<std::size_t>(image.cols), 0.0);
        return;
    }
    if (image.depth() == CV_8U) {
        luminanceRowOf<std::uint8_t>(image, row, out);
    } else if (image.depth() == CV_16U) {
        luminanceRowOf<std::uint16_t>(image, row, out);
    } else {
        out.assign(static_cast<std::size_t>(image.cols), 0.0);
    }
}

namespace {

// Sorts the caller's vector in place and needs at least one value, since an empty one would index
// out of range. An even count averages the middle pair: 10, 40, 20, 30 gives 25.
double medianOf(std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    const std::size_t half = values.size() / 2;
    if (values.size() % 2 == 1) return values[half];
    return 0.5 * (values[half - 1] + values[half]);
}

bool hasNonZero(const cv::Mat& mask) { return !mask.empty() && cv::countNonZero(mask) > 0; }

cv::Mat ellipse(int size) { return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(size, size)); }

// The kernel is anchored at its centre, and with OpenCV's default border value the area outside
// the image adds nothing to the maximum, so marks do not grow in from the edges.
void dilateOnce(const cv::Mat& in, cv::Mat& out, const cv::Mat& kernel) {
    cv::dilate(in, out, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
}

// Components of `mask` (8-connectivity) for which `keep` answers yes become 255 in `target`.
template <typename Keep>
void paintComponents(const cv::Mat& mask, cv::Mat& target, const Keep& keep) {
    // The target must have the mask's size. It is added to, never cleared, so two passes with
    // different rules can paint into the same image.
    cv::Mat labels;
    cv::Mat stats;
    cv::Mat centroids;
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    std::vector<std::uint8_t> kept(static_cast<std::size_t>(std::max(count, 1)), 0);
    bool any = false;
    // Label 0 is the background and is never offered to `keep`. The count includes it, so a mask
    // without marks gives 1 and the loop does not run.
    for (int label = 1; label < count; ++label) {
        if (keep(stats.row(label))) {
            kept[static_cast<std::size_t>(label)] = 1;
            any = true;
        }
    }
    if (!any) return;
    for (int y = 0; y < labels.rows; ++y) {
        const std::int32_t* l = labels.ptr<std::int32_t>(y);
        std::uint8_t* t = target.ptr<std::uint8_t>(y);
        for (int x = 0; x < labels.cols; ++x) {
            if (l[x] > 0 && kept[static_cast<std::size_t>(l[x])] != 0) t[x] = 255;
        }
    }
}

struct HoughFigures {
    int kernel = 5;
    int votes = 0;
    double minimumLength = 0.0;
    double maximumGap = 0.0;
};

// Higher sensitivity asks for fewer votes and shorter lines and bridges wider gaps. At 50, s is
// 0.5: "high" gives 10 votes, length 55 and gap 85, and other modes give 16 votes, length 92.5 and
// gap 100. Sensitivities outside 0 to 100 are clamped first.
HoughFigures houghFigures(const std::string& rejectionMode, double aircraftSensitivity) {
    const double s = std::clamp(aircraftSensitivity / 100.0, 0.0, 1.0);
    HoughFigures f;
    if (rejectionMode == "high") {
        f.kernel = 7;
        f.votes = static_cast<int>(std::lround(13.0 - 6.0 * s));
        f.minimumLength = 70.0 - 30.0 * s;
        f.maximumGap = 55.0 + 60.0 * s;
    } else {
        f.kernel = 5;
        f.votes = static_cast<int>(std::lround(20.0 - 8.0 * s));
        f.minimumLength = 115.0 - 45.0 * s;
        f.maximumGap = 65.0 + 70.0 * s;
    }
    return f;
}

// Marks of the raw mask that lie on long straight lines of its dilation.
void paintAircraftLines(const cv::Mat& raw, cv::Mat& streaks, const std::string& rejectionMode,
                        std::int32_t maskGrowPx, double aircraftSensitivity) {
    const HoughFigures f = houghFigures(rejectionMode, aircraftSensitivity);
    cv::Mat dilated;
    // Dilation joins broken marks so that the line search can follow them. It serves the search
    // alone: the pixels painted at the end come from the raw mask.
    dilateOnce(raw, dilated, ellipse(f.kernel));
    std::vector<cv::Vec4i> segments;
    cv::HoughLinesP(dilated, segments, 1.0, CV_PI / 180.0, f.votes, f.minimumLength, f.maximumGap);
    if (segments.empty()) return;
    cv::Mat lines = cv::Mat::zeros(raw.size(), CV_8UC1);
    // The drawn line is wider than the growth so that marks slightly off the fitted segment still
    // overlap it: a growth of 2 gives 9 pixels, and 0 or less gives 5.
    const int thickness = std::max(5, 2 * maskGrowPx + 5);
    for (const cv::Vec4i& s : segments) {
        const double length = std::hypot(static_cast<double>(s[2] - s[0]), static_cast<double>(s[3] - s[1]));
        // The segment's end-to-end distance is held against the unrounded minimum once more before
        // it is drawn.
        if (length < f.minimumLength) continue;
        cv::line(lines, cv::Point(s[0], s[1]), cv::Point(s[2], s[3]), cv::Scalar(255), thickness, cv::LINE_AA);
    }
    if (!hasNonZero(lines)) return;
    // Anti-aliased edges carry partial values: any non-zero byte of the line counts.
    cv::Mat overlap = (raw != 0) & (lines != 0);
    if (!hasNonZero(overlap)) return;
    // A lone pixel under a line is dropped as chance overlap; two connected ones are enough,
    // because the line itself already vouches for the shape.
    paintComponents(overlap, streaks, [](const cv::Mat& stat) { return stat.at<int>(0, cv::CC_STAT_AREA) >= 2; });
}

velmora::startrail::Settings sharedTestSettings(const VLStarTrailNativeJob& job) {
    velmora::startrail::Settings s;
    s.rejection = true;
    s.rejectionMode = VL_engineRejectionMode(job.rejectionMode);
    s.windowIntegrationEnabled = job.windowIntegrationEnabled;
    s.temporalWindow = job.temporalWindow;
    s.maskGrowPx = job.maskGrowPx;
    s.sigmaLow = static_cast<float>(job.sigmaLow);
    s.sigmaHigh = static_cast<float>(job.sigmaHigh);
    s.rejectionThresholdPct = static_cast<float>(job.rejectionThresholdPct);
    s.aircraftSensitivity = static_cast<float>(job.aircraftSensitivity);
    s.registrationCatalogMaximumStars = 500;
    // Fixed values from here on, whatever the job says. The job's comet fade is applied by the
    // host during the merge, not while the mask is made.
    s.comet = false;
    s.cometStrength = 50.0f;
    s.cometDirection = 0;
    s.blendingRefinementEnabled = true;
    s.blendingRefinementStrength = 4;
    return s;
}

// The engine's neighbour test; an empty matrix when it cannot be used here.
cv::Mat sharedNeighborMask(const cv::Mat& source, const std::vector<cv::Mat>& registered,
                           const VLStarTrailNativeJob& job) {
    std::string error;
    velmora::imaging::ImageBuffer current;
    // One image that cannot be converted abandons the engine's test for the whole frame. The error
    // text is not passed on; the empty matrix alone tells the caller to fall back.
    if (!VL_matToEngineImage(source, current, error)) return {};
    std::vector<velmora::imaging::ImageBuffer> neighbors(registered.size());
    for (std::size_t k = 0; k < registered.size(); ++k) {
        if (!VL_matToEngineImage(registered[k], neighbors[k], error)) return {};
    }
    const velmora::startrail::RejectionMaskResult result =
        velmora::startrail::buildNeighborRejectionMask(current, neighbors, sharedTestSettings(job));
    const auto pixels = static_cast<std::size_t>(source.rows) * static_cast<std::size_t>(source.cols);
    // The size must match exactly, because the copy below takes one byte per pixel. A freshly
    // created matrix has no gaps between rows, so a single copy fills it.
    if (!result.error.empty() || result.mask.size() != pixels) return {};
    cv::Mat mask(source.rows, source.cols, CV_8UC1);
    std::memcpy(mask.data, result.mask.data(), pixels);
    return mask;
}

}  // namespace

// Text other than "low" and "high" means medium, "off" included, so whether to reject at all has
// to be decided before this is called.
velmora::startrail::RejectionMode VL_engineRejectionMode(const std::string& rejectionMode) {
    if (rejectionMode == "low") return velmora::startrail::RejectionMode::low;
    if (rejectionMode == "high") return velmora::startrail::RejectionMode::high;
    return velmora::startrail::RejectionMode::medium;
}

// In each position "high" has the smallest figure and "low" the largest, so "high" marks fainter
// and shorter trails and "low" keeps to the plain ones. Other text gets the middle set.
VLTrailRejectionPreset VL_trailRejectionPreset(const std::string& rejectionMode) {
    if (rejectionMode == "high") return {12, 16, 2.1, 0.055};
    if (rejectionMode == "low") return {36, 34, 3.4, 0.14};
    return {20, 24, 2.7, 0.09};
}

// Single-pixel form of the row luminance with the same weights. Unlike the row form it does not
// check the channel count: anything but one channel is read as B, G, R from channels 0 to 2.
double VL_starTrailPixelLuminance(const cv::Mat& image, std::int32_t row, std::int32_t column) {
    if (image.channels() == 1) return VL_getPixelChannel(image, row, column, 0);
    return kBlueWeight * VL_getPixelChannel(image, row, column, 0) +
           kGreenWeight * VL_getPixelChannel(image, row, column, 1) +
           kRedWeight * VL_getPixelChannel(image, row, column, 2);
}

// Both results are cleared first, so a refusal because of shape or a failed registration leaves no
// image from an earlier call. The shapes must agree because the outlier test later reads source
// and neighbour at the same positions.
bool VL_registerLocalWindowNeighbor(const cv::Mat& source, const cv::Mat& neighbor, cv::Mat& registered,
                                    std::string& method) {
    registered.release();
    method.clear();
    if (source.empty() || neighbor.empty() || source.rows != neighbor.rows || source.cols != neighbor.cols ||
        source.type() != neighbor.type())
        return false;
    // A third of the shorter side, but at least 160 pixels: 6000 x 4000 allows 1333, while 400 x
    // 300 would give 100 and is raised to 160.
    const std::int32_t maxShift = std::max(160, std::min(source.rows, source.cols) / 3);
    cv::Mat homography;
    if (!VL_registerFramePair(source, neighbor, 3.2, 3200, maxShift, 18.0, homography, nullptr) ||
        homography.empty())
        return false;
    // Without the inverse flag OpenCV takes the matrix as leading from neighbour to source
    // positions. Areas the neighbour does not cover become 0, which the outlier test relies on to
    // recognise missing data.
    cv::warpPerspective(neighbor, registered, homography, source.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
    method = "registered-local-window";
    return !registered.empty();
}

// The threshold is in sample units, not a fraction. Take a source of 200, neighbours of 0, 90 and
// 110 and a threshold of 23: the 0 is left out, the median is 100, and 200 is above 123, so the
// pixel is marked. The median keeps one neighbour with a streak of its own from hiding the
// source's: 90, 95 and 250 give 95.
cv::Mat VL_buildRawOutlierMask(const cv::Mat& source, const std::vector<cv::Mat>& registered, double threshold) {
    cv::Mat raw = cv::Mat::zeros(source.size(), CV_8UC1);
    VL_parallelFor(cv::Range(0, source.rows), [&](const cv::Range& rows) {
        // The buffers belong to one range of rows and are reused from row to row. Ranges write to
        // separate rows of the mask, so they need no lock.
        std::vector<double> sourceRow;
        std::vector<std::vector<double>> neighborRows(registered.size());
        std::vector<double> votes;
        votes.reserve(registered.size());
        for (int y = rows.start; y < rows.end; ++y) {
            VL_starTrailLuminanceRow(source, y, sourceRow);
            for (std::size_t k = 0; k < registered.size(); ++k) VL_starTrailLuminanceRow(registered[k], y, neighborRows[k]);
            std::uint8_t* out = raw.ptr<std::uint8_t>(y);
            for (std::size_t x = 0; x < sourceRow.size(); ++x) {
                votes.clear();
                for (const std::vector<double>& n : neighborRows) {
                    // Zero stands for the black border left by warping. A truly black sample is
                    // left out as well, and a pixel without any vote stays unmarked.
                    if (n[x] > 0.0) votes.push_back(n[x]);
                }
                if (votes.empty()) continue;
                if (sourceRow[x] > medianOf(votes) + threshold) out[x] = 255;
            }
        }
    });
    return raw;
}

// Checks that the neighbours fit, turns the percentage into a threshold, and passes the raw marks
// on to the streak filter. A neighbour of another size or type raises an OpenCV exception instead
// of being skipped, since the row loops index neighbours by the source's width.
cv::Mat VL_starTrailBuildRegisteredOutlierMask(const cv::Mat& source, const std::vector<cv::Mat>& registered,
                                               const std::string& rejectionMode, std::int32_t maskGrowPx,
                                               double rejectionThresholdPct, double aircraftSensitivity) {
    if (rejectionMode == "off" || registered.empty()) return {};
    for (const cv::Mat& r : registered) {
        if (r.rows != source.rows || r.cols != source.cols || r.type() != source.type())
            CV_Error(cv::Error::StsUnmatchedSizes, "registered neighbour differs from the source frame");
    }
    const double fullScale = source.depth() == CV_16U ? 65535.0 : 255.0;
    // 100 percent leaves the preset's fraction as it is; 10 is raised to a factor of 0.5 and 300
    // is cut to 2.2. With a fraction of 0.09 and 8-bit samples, 100 percent gives a threshold of
    // 22.95.
    const double factor = std::clamp(rejectionThresholdPct / 100.0, 0.5, 2.2);
    const double threshold = fullScale * VL_trailRejectionPreset(rejectionMode).baseFraction * factor;
    return VL_detectTrailStreaks(VL_buildRawOutlierMask(source, registered, threshold), rejectionMode, maskGrowPx,
                                 aircraftSensitivity);
}

// Without raw marks the result is an empty matrix; with marks that all fail the shape tests it is
// a full-size mask of zeros. Both let the merge accept every pixel as far as rejection goes.
cv::Mat VL_detectTrailStreaks(const cv::Mat& rawMask, const std::string& rejectionMode, std::int32_t maskGrowPx,
                              double aircraftSensitivity) {
    if (!hasNonZero(rawMask)) return {};
    const VLTrailRejectionPreset preset = VL_trailRejectionPreset(rejectionMode);
    cv::Mat streaks = cv::Mat::zeros(rawMask.size(), CV_8UC1);
    paintComponents(rawMask, streaks, [&](const cv::Mat& stat) {
        const int w = stat.at<int>(0, cv::CC_STAT_WIDTH);
        const int h = stat.at<int>(0, cv::CC_STAT_HEIGHT);
        const int area = stat.at<int>(0, cv::CC_STAT_AREA);
        const int longSide = std::max(w, h);
        const int shortSide = std::max(1, std::min(w, h));
        const bool elongated = area >= preset.minimumArea && longSide >= preset.minimumLength &&
                               static_cast<double>(longSide) / shortSide >= preset.minimumElongation;
        // A thin diagonal streak has a nearly square bounding box, so its side ratio is about 1
        // and it fails the elongation test. This second rule takes it by length, once the box
        // reaches twice the minimum length, with half the minimum area but no fewer than 6 pixels.
        const bool long_ = longSide >= 2 * preset.minimumLength && area >= std::max(6, preset.minimumArea / 2);
        return elongated || long_;
    });
    // The line search works on the raw marks, not on the shapes kept so far, so it can recover
    // short dashes that failed on their own.
    if (rejectionMode != "low" && aircraftSensitivity > 0.0)
        paintAircraftLines(rawMask, streaks, rejectionMode, maskGrowPx, aircraftSensitivity);
    // Growth comes last so that shapes and line marks are widened alike. A growth of 2 gives a 5 x
    // 5 ellipse, which adds up to 2 pixels on each side.
    if (maskGrowPx > 0 && hasNonZero(streaks)) {
        cv::Mat grown;
        dilateOnce(streaks, grown, ellipse(2 * maskGrowPx + 1));
        streaks = grown;
    }
    return streaks;
}

// The answer also names the road taken, which the host counts per frame. The fallback is named
// even when its mask is empty, so that count tells which test ran, not whether anything was
// rejected.
VLRejectionMaskChoice VL_starTrailChooseRejectionMask(const cv::Mat& source, const std::vector<cv::Mat>& registered,
                                                      const VLStarTrailNativeJob& job) {
    VLRejectionMaskChoice choice;
    // With a single neighbour the median would be that one frame, and any trail or error in it
    // would decide alone. The empty mask lets the source merge without rejection.
    if (registered.size() < 2) return choice;
    choice.mask = sharedNeighborMask(source, registered, job);
    // This asks whether a mask exists, not whether it marks anything: an all-zero mask from the
    // engine is a valid answer and does not start the fallback.
    if (!choice.mask.empty()) {
        choice.source = VLRejectionMaskSource::Shared;
        return choice;
    }
    choice.mask = VL_starTrailBuildRegisteredOutlierMask(source, registered, job.rejectionMode, job.maskGrowPx,
                                                         job.rejectionThresholdPct, job.aircraftSensitivity);
    choice.source = VLRejectionMaskSource::HostFallback;
    return choice;
}
