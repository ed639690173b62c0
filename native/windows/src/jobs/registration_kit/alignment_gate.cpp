/*
 * Registers each later input onto the first one and drops the frames whose figures miss the gate's
 * limits. VL_filterInputsByAlignmentQuality loads the reference once, then workers load, register
 * and judge the other frames, sharing that reference read-only. VL_alignmentGateRejection turns a
 * registration result into a verdict, where an empty string means the frame is kept. Verdicts are
 * collected in slots by input index, and the log and the kept list are built from them after the
 * parallel loop, so their order doesn't depend on which worker finishes first.
 */
#include "jobs/registration_kit/alignment_gate.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <opencv2/core.hpp>

#include "images/parallel_for.h"
#include "runtime/progress.h"

namespace {

// The three limits are inclusive: an average error of exactly 0.35, a ratio of exactly 0.65 and
// exactly 900 inliers all pass.
constexpr double kLargestError = 0.35;
constexpr double kSmallestRatio = 0.65;
constexpr std::int32_t kLeastInliers = 900;
constexpr const char* kStage = "Checking Frame Alignment";

std::string fixed6(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.6f", value);
    return text;
}

// Shared by the "used" and "skipped" lines, so both list the same figures in the same order.
std::string figures(const VLRegistrationDiagnostics& d) {
    return " | ratio=" + fixed6(d.inlierRatio) + " | avgError=" + fixed6(d.averageError) +
           " | medianError=" + fixed6(d.medianError) + " | maxError=" + fixed6(d.maxError) +
           " | centerError=" + fixed6(d.centerError) + " | edgeError=" + fixed6(d.edgeError) +
           " | cornerError=" + fixed6(d.cornerError);
}

// One worker's verdict on one frame. A slot is written by the single iteration that owns its
// index, so the workers need no lock; slot 0 belongs to the reference and stays unused.
struct FrameSlot {
    bool used = false;
    std::string line;
};

}  // namespace

bool VL_registerForAlignmentGate(const cv::Mat& reference, const cv::Mat& moving, cv::Mat& homography,
                                 VLRegistrationDiagnostics& diagnostics) {
    return VL_registerWithDiagnostics(reference, moving, 2.5, 4500, 500, 12.0, homography, diagnostics, nullptr);
}

std::string VL_alignmentGateRejection(bool registered, const VLRegistrationDiagnostics& diagnostics) {
    if (!registered) return diagnostics.reason;
    // The comparison is negated on purpose: with a NaN error `<=` is false, so the frame is
    // rejected, while a plain `>` test would let it through. The ratio test below works the same
    // way.
    if (!(diagnostics.averageError <= kLargestError)) return "alignment error too high for high precision gate";
    if (!(diagnostics.inlierRatio >= kSmallestRatio)) return "inlier ratio too low for high precision gate";
    if (diagnostics.inliers < kLeastInliers) return "not enough reliable inliers for high precision gate";
    return {};
}

std::vector<std::string> VL_filterInputsByAlignmentQuality(const std::vector<std::string>& inputs,
                                                           std::int32_t minimumFrames, std::string& log,
                                                           const VL_ImageLoader& load,
                                                           const VL_StageProgress& progress,
                                                           const VL_DiagnosedRegistration& registration) {
    log.clear();
    // With fewer than two inputs there is nothing to compare, so the list goes back unchanged with
    // an empty log.
    if (inputs.size() < 2) return inputs;
    const cv::Mat reference = load(inputs[0]);
    // Without a reference no frame can be judged, so all inputs are returned ungated and the log
    // is the one sign of it.
    if (reference.empty()) {
        log = "Alignment quality gate failed: could not load reference frame.\n";
        return inputs;
    }
    log = "Alignment quality gate:\nFrame 1: reference | used\n";
    progress(25, kStage, "Validating frame alignment.");

    const auto n = static_cast<std::int32_t>(inputs.size());
    const std::int32_t total = std::max(n - 1, 1);
    std::vector<FrameSlot> slots(inputs.size());
    velmora::runtime::ProgressCounter done(static_cast<std::uint64_t>(total));
    // The range starts at 1 because the reference is not registered onto itself. `load` and
    // `registration` are called from several workers at once, so replacements passed in must allow
    // that.
    VL_parallelFor(cv::Range(1, n), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            FrameSlot& slot = slots[static_cast<std::size_t>(i)];
            const std::string prefix = "Frame " + std::to_string(i + 1) + ": ";
            try {
                const cv::Mat frame = load(inputs[static_cast<std::size_t>(i)]);
                if (frame.empty()) {
                    slot.line = prefix + "skipped | could not load image\n";
                } else if (frame.rows != reference.rows || frame.cols != reference.cols ||
                           frame.type() != reference.type()) {
                    slot.line = prefix + "skipped | size/type mismatch\n";
                } else {
                    cv::Mat homography;
                    VLRegistrationDiagnostics d;
                    const bool registered = registration(reference, frame, homography, d);
                    // `d` is read even when registration failed, since its reason and counts go
                    // into the skipped line.
                    const std::string rejection = VL_alignmentGateRejection(registered, d);
                    slot.used = rejection.empty();
                    if (slot.used) {
                        slot.line = prefix + "used | mode=" + d.method + " | matches=" + std::to_string(d.matches) +
                                    " | inliers=" + std::to_string(d.inliers) + figures(d) + "\n";
                    } else {
                        slot.line = prefix + "skipped | " + rejection + " | mode=" + d.method +
                                    " | stars=" + std::to_string(d.movingStars) +
                                    " | matches=" + std::to_string(d.matches) +
                                    " | inliers=" + std::to_string(d.inliers) + figures(d) + "\n";
                    }
                }
            } catch (const std::exception& e) {
                // No exception may leave an OpenCV worker; the frame is dropped with the cause.
                slot.used = false;
                slot.line = prefix + "skipped | registration failed: " + e.what() + "\n";
            }
            // Stands after the try block so that skipped and failed frames count too; otherwise
            // the stage would not reach its end. With 5 inputs the total is 4, and the last frame
            // reports 25 + 8 = 33.
            done.finishOne([&](std::uint64_t finished, std::uint64_t) {
                progress(25 + VL_roundPercent(8.0 * static_cast<double>(finished) / total), kStage,
                         "Checked alignment " + std::to_string(finished) + " of " + std::to_string(total) + ".");
            });
        }
    });

    std::vector<std::string> kept = {inputs[0]};
    // Runs on the calling thread once the loop is done, which gives the log and the kept list
    // input order.
    for (std::size_t i = 1; i < slots.size(); ++i) {
        log += slots[i].line;
        if (slots[i].used) kept.push_back(inputs[i]);
    }
    log += "Used frames after alignment gate: " + std::to_string(kept.size()) + " / " + std::to_string(n) + "\n";
    log += "Skipped by alignment gate: " + std::to_string(inputs.size() - kept.size()) + "\n";
    // Compared as signed 64-bit values, so a zero or negative minimum simply never warns.
    if (static_cast<std::int64_t>(kept.size()) < minimumFrames) {
        log += "Warning: alignment gate left too few frames for selected method.\n";
    }
    log += "performanceAlignment = parallel frames, threads=" + std::to_string(cv::getNumThreads()) + "\n";
    return kept;
}
