/*
 * Finds bright star-like blobs in one frame, then fits and judges the homography that carries a
 * moving frame's stars onto a reference frame's. Detection removes a blurred background, stretches
 * the rest to 8 bits, thresholds it and flood-fills the mask, giving candidates sorted by peak;
 * the spread selection takes them in that order, so it needs the brightest first. Match lists hold
 * the reference star first and the moving star second, and the fits, errors and zone statistics
 * rely on that order. Every error comes from the same point mapping, and nothing is kept between
 * calls.
 */
#include "jobs/registration_kit/star_candidates.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "runtime/cancellation.h"

namespace {

constexpr std::int32_t kLargestBlob = 120;
// Wide compared with a star, so the blur follows glow and gradients while subtracting it leaves
// small bright spots standing.
constexpr double kBackgroundSigma = 12.0;
// Both bounds are grey levels of the stretched and smoothed 8-bit image, not of the source frame.
constexpr int kLowestThreshold = 18;
constexpr int kHighestThreshold = 180;
constexpr int kSpreadCells = 5;
constexpr int kPerCell = 180;
// Rows per look at the stop request: the wide background blur of a 6 MP frame
// takes about 0.2 s alone, longer while other frames are blurred beside it.
constexpr int kStopBandRows = 256;

// Checks shape and element type only, not the values: it guards the raw double row pointers used
// by the point mapping. Finiteness is tested separately with cv::checkRange.
bool finiteMatrix33(const cv::Mat& m) {
    return m.rows == 3 && m.cols == 3 && m.type() == CV_64F;
}

// std::sort is not stable, so candidates of equal peak come out in no defined order, and which of
// them survives a later cut is equally open.
void sortByPeak(std::vector<VLStarCandidate>& candidates) {
    std::sort(candidates.begin(), candidates.end(),
              [](const VLStarCandidate& a, const VLStarCandidate& b) { return a.peak > b.peak; });
}

// The mask threshold: mean + k * deviation truncated, within 18..180; NaN
// takes the lower bound before any cast.
int maskThreshold(double mean, double deviation, double k) {
    // Mean 4, deviation 6 and k 3 give 22; mean 2, deviation 3 and the same k give 11, which is
    // raised to 18.
    const double t = mean + k * deviation;
    // Written as a negated comparison because every comparison with NaN is false, so NaN ends here
    // and never reaches the cast to int.
    if (!(t >= kLowestThreshold)) return kLowestThreshold;
    if (t >= kHighestThreshold) return kHighestThreshold;
    return static_cast<int>(t);
}

void stopIfAsked(const std::function<bool()>& stop) {
    if (stop && stop()) throw velmora::runtime::OperationCancelled();
}

// The blur band by band when a stop can be asked: each band reads the rows
// beyond it from the whole image, so the result is the whole image's blur.
void backgroundBlur(const cv::Mat& residual, cv::Mat& background, const std::function<bool()>& stop) {
    if (!stop) {
        cv::GaussianBlur(residual, background, cv::Size(0, 0), kBackgroundSigma);
        return;
    }
    // Allocates the full output first, so that each band below is a view into it and the blur
    // writes its rows in place.
    background.create(residual.size(), residual.type());
    for (int top = 0; top < residual.rows; top += kStopBandRows) {
        stopIfAsked(stop);
        const cv::Range rows(top, std::min(top + kStopBandRows, residual.rows));
        cv::Mat band = background.rowRange(rows);
        cv::GaussianBlur(residual.rowRange(rows), band, cv::Size(0, 0), kBackgroundSigma);
    }
}

// Running totals of one flood-filled blob. The weighted sums divided by the weight give the
// centroid, so the weight must end above zero.
struct BlobSums {
    std::int32_t count = 0;
    double weight = 0.0;
    double weightX = 0.0;
    double weightY = 0.0;
    std::int32_t peak = 0;
};

}  // namespace

std::vector<VLStarCandidate> VL_detectStarCandidates(const cv::Mat& image, double detectionFactor,
                                                     std::int32_t cap, const std::function<bool()>& stop) {
    if (image.empty()) return {};
    stopIfAsked(stop);
    const int channels = image.channels();
    if (channels != 1 && channels != 3 && channels != 4) {
        throw std::invalid_argument("Star candidate detection needs an image of 1, 3 or 4 channels.");
    }
    cv::Mat gray;
    if (channels == 3) {
        cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    } else if (channels == 4) {
        cv::cvtColor(image, gray, cv::COLOR_BGRA2GRAY);
    } else {
        // Shares the caller's pixels instead of copying them; this is fine because the grey image
        // is only read from here on.
        gray = image;
    }
    double low = 0.0;
    double high = 0.0;
    cv::minMaxLoc(gray, &low, &high);
    if (!(low < high)) return {};

    cv::Mat residual;
    gray.convertTo(residual, CV_32F);
    cv::Mat background;
    backgroundBlur(residual, background, stop);
    stopIfAsked(stop);
    residual -= background;
    // Pixels darker than their surroundings become 0, so dark spots neither stretch the range nor
    // pull on a centroid.
    cv::threshold(residual, residual, 0.0, 0.0, cv::THRESH_TOZERO);

    cv::minMaxLoc(residual, &low, &high);
    // A frame with nothing brighter than its background ends here, which also keeps the division
    // for the scale away from zero.
    if (!(low < high)) return {};
    cv::Mat stretched;
    const double scale = 255.0 / (high - low);
    // Maps low to 0 and high to 255: with low 0 and high 510 the scale is 0.5, and a residual of
    // 100 becomes 50. The stretch depends on the brightest residual, so peaks are relative to
    // their own frame.
    residual.convertTo(stretched, CV_8U, scale, -low * scale);
    cv::Mat smooth;
    cv::GaussianBlur(stretched, smooth, cv::Size(3, 3), 0.0);
    cv::Scalar mean;
    cv::Scalar deviation;
    cv::meanStdDev(smooth, mean, deviation);
    const int threshold = maskThreshold(mean[0], deviation[0], detectionFactor);
    stopIfAsked(stop);

    const int rows = smooth.rows;
    const int cols = smooth.cols;
    std::vector<std::uint8_t> visited(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0);
    // Strictly above the threshold: at threshold 22 a pixel of 23 belongs to the mask and one of
    // 22 does not.
    auto inMask = [&](int x, int y) { return smooth.at<std::uint8_t>(y, x) > threshold; };
    // Returns a reference into the visited map, so the same helper both tests and marks a pixel.
    auto seen = [&](int x, int y) -> std::uint8_t& {
        return visited[static_cast<std::size_t>(y) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(x)];
    };
    constexpr std::array<std::array<int, 2>, 8> kNeighbours = {
        {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}};

    std::vector<VLStarCandidate> candidates;
    std::vector<cv::Point> queue;  // FIFO through a moving head
    for (int y = 0; y < rows; ++y) {
        // Row 0 and every 256th row after it ask for a stop; a blob already being filled is
        // finished first.
        if (y % kStopBandRows == 0) stopIfAsked(stop);
        for (int x = 0; x < cols; ++x) {
            if (seen(x, y) || !inMask(x, y)) continue;
            queue.clear();
            queue.emplace_back(x, y);
            seen(x, y) = 1;
            BlobSums sums;
            for (std::size_t head = 0; head < queue.size(); ++head) {
                // Copied by value, since the emplace_back below may reallocate the queue and would
                // leave a reference dangling.
                const cv::Point p = queue[head];
                float w = residual.at<float>(p.y, p.x);
                // Smoothing can lift a pixel into the mask although its own residual is 0. A
                // weight of 1 keeps such a pixel in the centroid and keeps the total weight
                // positive.
                if (!(std::isfinite(w) && w > 0.0f)) w = 1.0f;
                ++sums.count;
                sums.weight += w;
                sums.weightX += static_cast<double>(w) * p.x;
                sums.weightY += static_cast<double>(w) * p.y;
                // The peak comes from the smoothed 8-bit image, while the weights come from the
                // unsmoothed residual.
                sums.peak = std::max<std::int32_t>(sums.peak, smooth.at<std::uint8_t>(p.y, p.x));
                for (const auto& step : kNeighbours) {
                    const int nx = p.x + step[0];
                    const int ny = p.y + step[1];
                    if (nx < 0 || ny < 0 || nx >= cols || ny >= rows) continue;
                    if (seen(nx, ny) || !inMask(nx, ny)) continue;
                    // Marked when queued rather than when taken out; otherwise several neighbours
                    // could queue the same pixel and it would be counted more than once.
                    seen(nx, ny) = 1;
                    queue.emplace_back(nx, ny);
                }
            }
            // The size is tested only after the whole blob is filled. All its pixels are then
            // marked, so the scan can't start again on a remainder of a large object and report it
            // as a star.
            if (sums.count > kLargestBlob) continue;
            VLStarCandidate candidate;
            // Two pixels at columns 10 and 11 with weights 30 and 10 give (300 + 110) / 40 =
            // 10.25, so the integer column is 10.
            candidate.preciseX = sums.weightX / sums.weight;
            candidate.preciseY = sums.weightY / sums.weight;
            candidate.x = static_cast<std::int32_t>(std::round(candidate.preciseX));
            candidate.y = static_cast<std::int32_t>(std::round(candidate.preciseY));
            candidate.area = sums.count;
            candidate.peak = sums.peak;
            candidates.push_back(candidate);
        }
    }
    sortByPeak(candidates);
    // The cut follows the sort, so it drops the faintest candidates.
    if (cap > 0 && candidates.size() > static_cast<std::size_t>(cap)) {
        candidates.resize(static_cast<std::size_t>(cap));
    }
    return candidates;
}

std::vector<VLStarCandidate> VL_selectSpreadStars(const std::vector<VLStarCandidate>& candidates,
                                                  std::int32_t width, std::int32_t height, std::int32_t limit) {
    std::vector<VLStarCandidate> selected;
    if (candidates.empty() || width < 1 || height < 1) return selected;
    std::array<int, kSpreadCells * kSpreadCells> counts{};
    // Column 4500 of a 6000 pixel wide frame gives 0.75 * 5 = 3.75, so cell 3. The clamp puts
    // positions at or beyond the border into the outermost cells, which keeps the index inside the
    // 25 counters.
    auto cellOf = [](std::int32_t position, std::int32_t extent) {
        const double cell = std::trunc(static_cast<double>(position) / extent * kSpreadCells);
        return static_cast<int>(std::clamp(cell, 0.0, static_cast<double>(kSpreadCells - 1)));
    };
    for (const auto& candidate : candidates) {
        int& count = counts[static_cast<std::size_t>(cellOf(candidate.y, height) * kSpreadCells +
                                                     cellOf(candidate.x, width))];
        // A full cell skips its further candidates, so a dense region can't crowd out sparse ones.
        // With 25 cells of 180, at most 4500 are selected even without a limit.
        if (count < kPerCell) {
            selected.push_back(candidate);
            ++count;
        }
        if (limit > 0 && selected.size() >= static_cast<std::size_t>(limit)) break;
    }
    sortByPeak(selected);
    return selected;
}

VLPoint VL_applyHomographyToPoint(const cv::Mat& homography, VLPoint point) {
    if (!finiteMatrix33(homography)) return {std::nan(""), std::nan("")};
    const double* h = homography.ptr<double>(0);
    const double* h1 = homography.ptr<double>(1);
    const double* h2 = homography.ptr<double>(2);
    const double X = h[0] * point.x + h[1] * point.y + h[2];
    const double Y = h1[0] * point.x + h1[1] * point.y + h1[2];
    const double W = h2[0] * point.x + h2[1] * point.y + h2[2];
    // Near a zero divisor the undivided values are returned instead of huge or infinite ones.
    // Normally X = 100 with W = 0.5 gives 200.
    if (std::abs(W) >= 1e-9) return {X / W, Y / W};
    return {X, Y};
}

cv::Mat VL_solveAffineLeastSquares(const VLPoint source[3], const VLPoint destination[3]) {
    // Six unknowns, two equations per point: the even rows solve the x line of the affine and the
    // odd rows its y line.
    cv::Mat a = cv::Mat::zeros(6, 6, CV_64F);
    cv::Mat b(6, 1, CV_64F);
    for (int i = 0; i < 3; ++i) {
        double* rowX = a.ptr<double>(2 * i);
        double* rowY = a.ptr<double>(2 * i + 1);
        rowX[0] = source[i].x;
        rowX[1] = source[i].y;
        rowX[2] = 1.0;
        rowY[3] = source[i].x;
        rowY[4] = source[i].y;
        rowY[5] = 1.0;
        b.at<double>(2 * i) = destination[i].x;
        b.at<double>(2 * i + 1) = destination[i].y;
    }
    cv::Mat p;
    // The SVD also yields a minimum-norm solution for a singular system, so a non-empty result
    // doesn't prove that the three source points span a triangle.
    if (!cv::solve(a, b, p, cv::DECOMP_SVD) || p.total() != 6) return {};
    // The six unknowns are solved in row order, so reshaping to two rows gives the 2 x 3 matrix
    // directly.
    return p.reshape(1, 2).clone();
}

bool VL_fitHomographyDlt(const VLMatchList& matches, cv::Mat& homography) {
    if (matches.size() < 4) return false;
    const int n = static_cast<int>(matches.size());
    // Multiplying u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1) by its divisor makes it linear in the
    // eight unknowns. Each match gives one row for u and one for v, so four matches fill the
    // system and more are solved by least squares.
    cv::Mat a = cv::Mat::zeros(2 * n, 8, CV_64F);
    cv::Mat b(2 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        const VLPoint moving = VL_candidatePosition(matches[static_cast<std::size_t>(i)].second);
        const VLPoint reference = VL_candidatePosition(matches[static_cast<std::size_t>(i)].first);
        double* rowU = a.ptr<double>(2 * i);
        double* rowV = a.ptr<double>(2 * i + 1);
        rowU[0] = moving.x;
        rowU[1] = moving.y;
        rowU[2] = 1.0;
        // For moving (100, 50) and reference (110, 48) this row reads 100, 50, 1, 0, 0, 0, -11000,
        // -5500 with right-hand side 110.
        rowU[6] = -reference.x * moving.x;
        rowU[7] = -reference.x * moving.y;
        rowV[3] = moving.x;
        rowV[4] = moving.y;
        rowV[5] = 1.0;
        rowV[6] = -reference.y * moving.x;
        rowV[7] = -reference.y * moving.y;
        b.at<double>(2 * i) = reference.x;
        b.at<double>(2 * i + 1) = reference.y;
    }
    cv::Mat h;
    if (!cv::solve(a, b, h, cv::DECOMP_SVD) || h.total() != 8) return false;
    // A non-finite solution is no fit; it would poison every later error.
    if (!cv::checkRange(h)) return false;
    cv::Mat out(3, 3, CV_64F);
    for (int i = 0; i < 8; ++i) out.at<double>(i / 3, i % 3) = h.at<double>(i);
    out.at<double>(2, 2) = 1.0;
    // Assigned only after every test has passed, which is what leaves the caller's matrix alone on
    // failure.
    homography = out;
    return true;
}

// A matrix of the wrong shape maps to NaN, so the distance is non-finite and callers have to
// filter it or compare so that NaN fails.
double VL_reprojectionError(const cv::Mat& homography, const VLStarMatch& match) {
    const VLPoint mapped = VL_applyHomographyToPoint(homography, VL_candidatePosition(match.second));
    const VLPoint reference = VL_candidatePosition(match.first);
    return std::hypot(mapped.x - reference.x, mapped.y - reference.y);
}

bool VL_fitHomographyWithInlierRefit(const VLMatchList& matches, cv::Mat& homography, double threshold,
                                     std::int32_t& inlierCount) {
    if (matches.size() < 4) return false;
    cv::Mat first;
    if (!VL_fitHomographyDlt(matches, first)) return false;
    VLMatchList inliers;
    for (const auto& match : matches) {
        // A NaN error fails this comparison, so such a match is left out of the refit.
        if (VL_reprojectionError(first, match) <= threshold) inliers.push_back(match);
    }
    // Counted against the first fit, not the refit, and left unset when fewer than four matches
    // came in or the first fit failed. With 10 matches and 7 within the threshold the count is 7
    // and the refit uses those 7; with 3 the first fit is returned and the count is 3.
    inlierCount = static_cast<std::int32_t>(inliers.size());
    if (inliers.size() < 4) {
        homography = first;
        return true;
    }
    return VL_fitHomographyDlt(inliers, homography);
}

double VL_meanReprojectionError(const cv::Mat& homography, const VLMatchList& matches) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const auto& match : matches) {
        const double error = VL_reprojectionError(homography, match);
        if (!std::isfinite(error)) continue;
        sum += error;
        ++count;
    }
    return count == 0 ? VL_kNoError : sum / static_cast<double>(count);
}

// Keeps the input order, and an error exactly at the threshold still counts as an inlier.
VLMatchList VL_selectInliersByError(const VLMatchList& matches, const cv::Mat& homography, double threshold) {
    VLMatchList inliers;
    if (homography.empty()) return inliers;
    for (const auto& match : matches) {
        const double error = VL_reprojectionError(homography, match);
        if (std::isfinite(error) && error <= threshold) inliers.push_back(match);
    }
    return inliers;
}

namespace {

// An empty zone reports 9999, which reads as a very large error rather than a perfect one.
double meanOf(const std::vector<double>& values) {
    if (values.empty()) return VL_kNoError;
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

}  // namespace

VLAlignmentErrorStats VL_computeAlignmentErrorStats(const cv::Mat& homography, const VLMatchList& matches,
                                                    std::int32_t width, std::int32_t height) {
    VLAlignmentErrorStats stats;
    if (matches.empty() || homography.empty() || width < 1 || height < 1) return stats;
    const double w = width;
    const double h = height;
    const double halfDiagonal = std::sqrt((w / 2) * (w / 2) + (h / 2) * (h / 2));
    std::vector<double> all;
    std::vector<double> centre;
    std::vector<double> edge;
    std::vector<double> corner;
    for (const auto& match : matches) {
        const double error = VL_reprojectionError(homography, match);
        if (!std::isfinite(error)) continue;
        all.push_back(error);
        const VLPoint p = VL_candidatePosition(match.first);
        const double u = p.x / w;
        const double v = p.y / h;
        // Distance from the frame centre as a share of the half diagonal: 0 at the centre, 1 at a
        // corner.
        const double r = halfDiagonal > 0.0 ? std::hypot(p.x - w / 2, p.y - h / 2) / halfDiagonal : 0.0;
        // On a 6000 x 4000 frame (5000, 3500) has u 0.83 and v 0.875, so it is a corner star.
        // (5000, 2000) has v 0.5 and r 0.55, so it counts as edge, and (3500, 2300) with r 0.16 as
        // centre.
        if ((u < 0.25 || u > 0.75) && (v < 0.25 || v > 0.75)) {
            corner.push_back(error);
        } else if (r < 0.4) {
            centre.push_back(error);
        } else {
            edge.push_back(error);
        }
    }
    if (all.empty()) return stats;
    stats.averageError = meanOf(all);
    std::sort(all.begin(), all.end());
    const std::size_t n = all.size();
    // Needs the sorted list. Four errors 0.4, 0.6, 1.0 and 2.0 give 0.5 * (0.6 + 1.0) = 0.8.
    stats.medianError = n % 2 == 1 ? all[n / 2] : 0.5 * (all[n / 2 - 1] + all[n / 2]);
    stats.maxError = all.back();
    stats.centerError = meanOf(centre);
    stats.edgeError = meanOf(edge);
    stats.cornerError = meanOf(corner);
    return stats;
}

bool VL_validateHomography(const cv::Mat& homography, std::int32_t width, std::int32_t height,
                           std::string& reason) {
    if (homography.empty() || !finiteMatrix33(homography)) {
        reason = "invalid homography matrix";
        return false;
    }
    if (!cv::checkRange(homography)) {
        reason = "homography contains non-finite value";
        return false;
    }
    const double w = width;
    const double h = height;
    const VLPoint corners[4] = {{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}};
    double minX = 0.0, maxX = 0.0, minY = 0.0, maxY = 0.0;
    for (int i = 0; i < 4; ++i) {
        const VLPoint p = VL_applyHomographyToPoint(homography, corners[i]);
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            reason = "homography maps corners to invalid coordinates";
            return false;
        }
        // The first corner seeds the extremes; starting from zero would wrongly stretch the box to
        // the origin when the frame is shifted away from it.
        if (i == 0) {
            minX = maxX = p.x;
            minY = maxY = p.y;
        }
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const double spanX = maxX - minX;
    const double spanY = maxY - minY;
    // The negated form also rejects a NaN span, and a zero width or height ends here before the
    // division by the frame area.
    if (!(spanX > 0.0) || !(spanY > 0.0)) {
        reason = "homography collapsed image area";
        return false;
    }
    // Compares the bounding box of the mapped corners with the frame, not the exact mapped area.
    // Halving both sides gives 0.25 and is refused, while a square turned by 45 degrees gives 2.0
    // and passes.
    const double ratio = spanX * spanY / (w * h);
    if (!(ratio >= 0.35 && ratio <= 3.0)) {
        reason = "homography area ratio out of range";
        return false;
    }
    reason = "ok";
    return true;
}
