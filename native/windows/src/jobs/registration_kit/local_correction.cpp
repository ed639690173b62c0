/*
 * Bends a homography-warped frame by a smooth grid of small shifts, estimated from the offsets
 * that remain between matched stars. VL_warpFrameWithLocalCorrection warps the frame and a
 * coverage mask onto the canvas and passes both to VL_applyLocalResidualCorrection. That one
 * decides whether a correction is worthwhile, asks VL_fitResidualMesh for a shift at each node,
 * interpolates between nodes for every pixel and resamples. Star positions and residuals stay in
 * reference coordinates, so canvas positions have the offset subtracted first. The optional stats
 * gather totals over successive frames and are updated without a lock.
 */
#include "jobs/registration_kit/local_correction.h"

#include "images/banded_warps.h"
#include "images/parallel_for.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// Frames with fewer matches keep the plain warp: 79 are too few, 80 are enough.
constexpr std::int32_t kLeastMatches = 80;
// Reaching any one of these three error levels is enough to start the mesh fit.
constexpr double kTriggerAverage = 0.22;
constexpr double kTriggerEdge = 0.75;
constexpr double kTriggerCorner = 1.0;
// 21 nodes per axis span 20 intervals, with the outer nodes on the first and last canvas pixels.
constexpr int kNodes = 21;
constexpr int kLastNode = kNodes - 1;
constexpr double kLargestResidual = 8.0;
// Confidence is samples / 18, so a strong cell needs at least 12 samples (0.667); 11 give 0.611.
constexpr double kStrongConfidence = 0.65;
constexpr double kLargestNodeShift = 4.0;
// If no node shift reaches this, the plain warp is kept and a second interpolation of the pixels
// is avoided.
constexpr double kLeastShiftToResample = 0.05;

struct NodeShift {
    double x = 0.0;
    double y = 0.0;
};

// Skipped frames also add their largest shift, mostly 0, to the sum, so the reported average
// covers all counted frames.
void countFrame(VLLocalCorrectionStats* stats, bool corrected, std::size_t matches, double largestShift) {
    if (stats == nullptr) return;
    stats->frames += 1;
    (corrected ? stats->corrected : stats->skipped) += 1;
    stats->residualMatches += static_cast<std::int32_t>(std::min<std::size_t>(matches, 0x7fffffff));
    stats->maxShiftPx = std::max(stats->maxShiftPx, largestShift);
    stats->sumMaxShiftPx += largestShift;
}

std::string fixed3(double value) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(3) << value;
    return out.str();
}

}  // namespace

// Estimates the shift at one node as a weighted mean of nearby star residuals, taken again without
// outliers and then damped. An unusable input or no surviving sample gives the default fit. The
// node must be in reference coordinates, like match.first.
VLResidualCellFit VL_fitResidualMesh(const VLMatchList& matches, const cv::Mat& homography, double nodeX,
                                     double nodeY, double largestResidual, double sigma) {
    VLResidualCellFit fit;
    if (matches.empty() || homography.empty() || !(sigma > 0.0)) return fit;
    struct Sample {
        double dx;
        double dy;
        double weight;
    };
    std::vector<Sample> samples;
    samples.reserve(64);
    const double sigma2 = sigma * sigma;
    double weightSum = 0.0;
    double meanX = 0.0;
    double meanY = 0.0;
    for (const VLStarMatch& match : matches) {
        const VLPoint ref = VL_candidatePosition(match.first);
        const VLPoint mapped = VL_applyHomographyToPoint(homography, VL_candidatePosition(match.second));
        // The residual points from the mapped star to its reference position, the direction in
        // which the image content has to move.
        const double dx = ref.x - mapped.x;
        const double dy = ref.y - mapped.y;
        const double d = std::hypot(dx, dy);
        // Exact zero residuals are left out as well, so they neither pull the mean towards zero
        // nor raise the sample count.
        if (!std::isfinite(d) || !(d > 0.0) || d > largestResidual) continue;
        const double q = (ref.x - nodeX) * (ref.x - nodeX) + (ref.y - nodeY) * (ref.y - nodeY);
        // Stars beyond three sigma of the node are ignored; the negated test also rejects NaN.
        if (!(q <= 9.0 * sigma2)) continue;
        // Weight falls with distance from the node and, above 1 px, with residual size. At the
        // node a 1 px residual weighs 1.0; at one sigma about 0.57. An 8 px residual has its
        // weight divided by 1.56.
        const double weight = (0.35 / (q / sigma2 + 1.0) + 0.65 * std::exp(-q / (2.0 * sigma2))) /
                              (1.0 + 0.08 * std::max(d - 1.0, 0.0));
        if (!std::isfinite(weight) || !(weight > 0.0001)) continue;
        samples.push_back({dx, dy, weight});
        weightSum += weight;
        meanX += weight * dx;
        meanY += weight * dy;
    }
    if (samples.empty() || !(weightSum > 0.0)) return fit;
    meanX /= weightSum;
    meanY /= weightSum;

    // The second pass keeps only residuals close to the first mean, which limits the pull of wrong
    // matches. A largestResidual of 8 gives a radius of 3.6 px.
    const double radius = std::max(0.45 * largestResidual, 2.0);
    double keptWeight = 0.0;
    double sumX = 0.0;
    double sumY = 0.0;
    std::int32_t count = 0;
    for (const Sample& s : samples) {
        if (!(std::hypot(s.dx - meanX, s.dy - meanY) <= radius)) continue;
        keptWeight += s.weight;
        sumX += s.weight * s.dx;
        sumY += s.weight * s.dy;
        ++count;
    }
    if (!(keptWeight > 0.0) || count == 0) return fit;
    // Few samples mean a weaker correction: 9 give confidence 0.5 and gain 0.475, while 18 or more
    // reach the top gain of 0.75. The measured residual is therefore never applied in full.
    fit.confidence = std::min(count / 18.0, 1.0);
    const double gain = 0.2 + 0.55 * fit.confidence;
    fit.shiftX = sumX / keptWeight * gain;
    fit.shiftY = sumY / keptWeight * gain;
    fit.samples = count;
    return fit;
}

// True means the outputs hold newly resampled data. False has two meanings: either the outputs
// still share the inputs' pixels because no correction was applied, or they are empty because the
// banded remap did not complete. Callers must test for emptiness to tell these apart.
bool VL_applyLocalResidualCorrection(const cv::Mat& warped, const cv::Mat& warpedMask, const cv::Mat& homography,
                                     const VLMatchList& matches, std::int32_t offsetX, std::int32_t offsetY,
                                     cv::Mat& output, cv::Mat& outputMask, VLLocalCorrectionStats* stats,
                                     const std::function<bool()>& stop) {
    output = warped;
    outputMask = warpedMask;
    const std::size_t n = matches.size();
    const int width = warped.cols;
    const int height = warped.rows;
    if (warped.empty() || warpedMask.empty() || homography.empty() || n < static_cast<std::size_t>(kLeastMatches) ||
        width <= 0 || height <= 0) {
        countFrame(stats, false, n, 0.0);
        return false;
    }
    const VLAlignmentErrorStats errors = VL_computeAlignmentErrorStats(homography, matches, width, height);
    // Written as a negation so that NaN errors also lead to a skip.
    if (!(errors.averageError >= kTriggerAverage || errors.edgeError >= kTriggerEdge ||
          errors.cornerError >= kTriggerCorner)) {
        countFrame(stats, false, n, 0.0);
        return false;
    }

    // The reach of each node grows with the canvas: 6000 px on the longer side gives 600, and
    // anything up to 2200 px gives 220.
    const double sigma = std::max(std::max(width, height) / 10.0, 220.0);
    std::array<NodeShift, kNodes * kNodes> nodes{};
    double largest = 0.0;
    for (int gy = 0; gy < kNodes; ++gy) {
        for (int gx = 0; gx < kNodes; ++gx) {
            // Node positions are spread over the canvas, then moved into reference coordinates.
            // With width 4001 and offsetX 100, node 0 lies at -100 and node 10 at 1900.
            const double nx = static_cast<double>(gx) / kLastNode * (width - 1) - offsetX;
            const double ny = static_cast<double>(gy) / kLastNode * (height - 1) - offsetY;
            const VLResidualCellFit fit = VL_fitResidualMesh(matches, homography, nx, ny, kLargestResidual, sigma);
            double sx = fit.shiftX;
            double sy = fit.shiftY;
            const double length = std::hypot(sx, sy);
            // Scaling both parts by the same factor keeps the direction: (4.8, 3.6) has length 6
            // and becomes (3.2, 2.4).
            if (length > kLargestNodeShift) {
                sx *= kLargestNodeShift / length;
                sy *= kLargestNodeShift / length;
            }
            // Cells are counted before the decision to resample, so a frame that ends up skipped
            // below can still add to them.
            if (stats != nullptr) {
                if (fit.confidence >= kStrongConfidence) {
                    stats->strongCells += 1;
                } else if (fit.samples > 0) {
                    stats->weakCells += 1;
                }
            }
            nodes[static_cast<std::size_t>(gy * kNodes + gx)] = {sx, sy};
            largest = std::max(largest, std::hypot(sx, sy));
        }
    }
    if (largest < kLeastShiftToResample) {
        countFrame(stats, false, n, largest);
        return false;
    }

    cv::Mat mapX(height, width, CV_32F);
    cv::Mat mapY(height, width, CV_32F);
    // The lower bound of 1 avoids dividing by zero on a canvas one pixel wide or high.
    const double spanX = std::max(width - 1, 1);
    const double spanY = std::max(height - 1, 1);
    VL_parallelFor(cv::Range(0, height), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const double fy = std::clamp(y / spanY * kLastNode, 0.0, static_cast<double>(kLastNode));
            const int y0 = static_cast<int>(std::floor(fy));
            // On the last row fy is 20, so the lower neighbour is clamped to the same node and ty
            // is 0.
            const int y1 = std::min(y0 + 1, kLastNode);
            const double ty = fy - y0;
            auto* outX = mapX.ptr<float>(y);
            auto* outY = mapY.ptr<float>(y);
            for (int x = 0; x < width; ++x) {
                // Bilinear weights come from the pixel's place between nodes: with width 4001, x =
                // 300 gives fx = 1.5, halfway between nodes 1 and 2.
                const double fx = std::clamp(x / spanX * kLastNode, 0.0, static_cast<double>(kLastNode));
                const int x0 = static_cast<int>(std::floor(fx));
                const int x1 = std::min(x0 + 1, kLastNode);
                const double tx = fx - x0;
                const NodeShift& a = nodes[static_cast<std::size_t>(y0 * kNodes + x0)];
                const NodeShift& b = nodes[static_cast<std::size_t>(y0 * kNodes + x1)];
                const NodeShift& c = nodes[static_cast<std::size_t>(y1 * kNodes + x0)];
                const NodeShift& d = nodes[static_cast<std::size_t>(y1 * kNodes + x1)];
                const double shiftX = ((1 - tx) * a.x + tx * b.x) * (1 - ty) + ((1 - tx) * c.x + tx * d.x) * ty;
                const double shiftY = ((1 - tx) * a.y + tx * b.y) * (1 - ty) + ((1 - tx) * c.y + tx * d.y) * ty;
                // The maps name the source pixel for each output pixel, hence the minus: to move
                // content 2 px right, x = 300 reads from 298.
                outX[x] = static_cast<float>(x - shiftX);
                outY[x] = static_cast<float>(y - shiftY);
            }
        }
    });
    cv::Mat image;
    cv::Mat coverage;
    if (!VL_remapInBands(warped, image, mapX, mapY, cv::INTER_LANCZOS4, cv::Scalar::all(0), stop)) {
        output.release();
        outputMask.release();
        return false;
    }
    // The mask follows the same maps so that it stays aligned with the image. Nearest sampling
    // keeps its values unblended, and pixels drawn from outside become 0, uncovered.
    cv::remap(warpedMask, coverage, mapX, mapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    output = image;
    outputMask = coverage;
    countFrame(stats, true, n, largest);
    return true;
}

// Returns true whenever a warped image exists, corrected or not; otherwise both outputs are
// released.
bool VL_warpFrameWithLocalCorrection(const cv::Mat& frame, const cv::Mat& homography, const cv::Mat& canvasTranslation,
                                     std::int32_t canvasWidth, std::int32_t canvasHeight, const VLMatchList& matches,
                                     std::int32_t offsetX, std::int32_t offsetY, cv::Mat& warped, cv::Mat& mask,
                                     VLLocalCorrectionStats* stats, const std::function<bool()>& stop) {
    // The right-hand factor acts first: frame to reference, then reference to canvas. The
    // correction below still receives the plain homography, because it compares stars in reference
    // coordinates.
    const cv::Mat canvasHomography = canvasTranslation * homography;
    const cv::Size canvas(canvasWidth, canvasHeight);
    const auto stopped = [&] {
        warped.release();
        mask.release();
        return false;
    };
    cv::Mat plain;
    if (!VL_warpPerspectiveInBands(frame, plain, canvasHomography, canvas, cv::INTER_LANCZOS4, cv::Scalar::all(0),
                                   stop)) {
        return stopped();
    }
    // The mask is one byte a pixel by its nearest source: a single call is short.
    const cv::Mat full(frame.rows, frame.cols, CV_8UC1, cv::Scalar(255));
    cv::Mat plainMask;
    cv::warpPerspective(full, plainMask, canvasHomography, canvas, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
    // Asks once more before the mesh fit, which does not poll stop itself; an empty function means
    // the work cannot be stopped.
    if (stop && stop()) return stopped();
    const bool resampled = VL_applyLocalResidualCorrection(plain, plainMask, homography, matches, offsetX, offsetY,
                                                           warped, mask, stats, stop);
    // A skipped correction returns false but leaves the plain warp in place, which still counts as
    // success.
    return resampled || !warped.empty();
}

std::string VL_appendLocalCorrectionSummary(const VLLocalCorrectionStats& stats) {
    if (stats.frames <= 0) return "localCorrection = not used";
    // The mesh size is fixed text here and must be changed together with kNodes.
    std::string text = "localCorrection = on\nlocalCorrectionMode = adaptive\nmesh = 21 x 21\n";
    text += "localCorrectionFrames = " + std::to_string(stats.corrected) + " / " + std::to_string(stats.frames) + "\n";
    text += "localCorrectionSkipped = " + std::to_string(stats.skipped) + "\n";
    text += "localCorrectionResidualMatches = " + std::to_string(stats.residualMatches) + "\n";
    text += "localCorrectionStrongCells = " + std::to_string(stats.strongCells) + "\n";
    text += "localCorrectionWeakCells = " + std::to_string(stats.weakCells) + "\n";
    text += "localCorrectionMaxPx = " + fixed3(stats.maxShiftPx) + "\n";
    // The early return for zero frames also protects this division.
    text += "localCorrectionAvgMaxPx = " + fixed3(stats.sumMaxShiftPx / stats.frames);
    return text;
}
