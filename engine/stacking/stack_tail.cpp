#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/large_blocks.h"
#include "runtime/parallel.h"
#include "stacking/drizzle_groups.h"
#include "stacking/frame_statistics.h"
#include "stacking/grouping.h"
#include "stacking/integration.h"
#include "stacking/light_groups.h"
#include "stacking/metadata.h"
#include "stacking/normalization.h"
#include "stacking/registrations.h"
#include "stacking/resampling.h"
#include "stacking/run_stages.h"

namespace velmora::stacking {

std::size_t selectLightsByQuality(RunContext& run) {
    auto& records = run.result.registrations;
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].accepted = false;
        if (records[i].valid && i < run.lights.size()) groups[analysisGroupKey(run.lights[i].image)].push_back(i);
    }
    const double keepPercent = std::clamp(run.settings.qualityKeepPercent, 1, 100);
    std::size_t kept = 0;
    for (auto& [key, members] : groups) {
        // Stable, so equal qualities keep Light order and the choice is repeatable.
        std::stable_sort(members.begin(), members.end(),
                         [&](std::size_t l, std::size_t r) { return records[l].quality > records[r].quality; });
        const auto wanted = static_cast<std::size_t>(std::ceil(static_cast<double>(members.size()) * keepPercent / 100.0));
        const std::size_t k = std::min(members.size(), std::max<std::size_t>(1, wanted));
        for (std::size_t j = 0; j < k; ++j) records[members[j]].accepted = true;
        kept += k;
    }
    return kept;
}

namespace {

// Where the two roads into the tail differ: percents, texts, and whether the
// tail writes normalization keys and artifacts (the virtual road's Lights
// belong to a project that already holds them).
struct TailPlan {
    int prepareBase, prepareSpan;    // source-linear Drizzle normalization
    int warningPercent, forwardPercent;
    int drizzleBase, drizzleSpan;    // the grouped Drizzle band
    int canvasPercent;
    int materializeBase, materializeSpan;
    int normalizeBase, normalizeSpan;
    bool writesKeys;
    bool requiresFrames;
    const char* missingReference;
    const char* normalizationEnd;
    const char* combineLine;
    const char* completionLine;
};

constexpr TailPlan kFreshTail{65, 13, 79, 80, 80, 19, 65, 65, 5, 66, 12, true, true,
                              "Registered normalization group has no reference Light.",
                              "Normalization complete",
                              "Combining quality-selected registered Lights",
                              "Stack complete"};
constexpr TailPlan kVirtualTail{44, 24, 70, 72, 72, 27, 44, 44, 12, 58, 20, false, false,
                                "Stored registration normalization group has no reference Light.",
                                "Normalization metadata saved in the project",
                                "Combining virtual registered and normalized Lights",
                                "Stack complete from virtual checkpoints"};

// Below this many Lights a Drizzle stack has holes its core interpolates.
constexpr std::size_t kDenseDrizzleLights = 20;

std::string numberText(std::size_t value) { return std::to_string(value); }

bool chosen(const RunContext& run, std::size_t i) {
    return i < run.result.registrations.size() && takesPartInStack(run.result.registrations[i]);
}

std::size_t chosenCount(const RunContext& run) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < run.lights.size(); ++i) count += chosen(run, i) ? 1 : 0;
    return count;
}

// The Light keeps its geometry and metadata; only the samples go.
void releasePixels(imaging::ImageBuffer& image) { imaging::PixelVector().swap(image.pixels); }

int keepPercent(const Settings& settings) { return std::clamp(settings.qualityKeepPercent, 1, 100); }

// The union canvas of the chosen Lights. A Light whose registration would
// stretch it beyond its cap is dropped from the stack, and said so.
UnionCanvas settleCanvas(RunContext& run, const TailPlan& plan) {
    std::vector<CanvasRefusal> refusals;
    const UnionCanvas canvas = computeUnionCanvas(run.lights, run.result.registrations, &refusals);
    for (const CanvasRefusal& refusal : refusals) {
        Registration& record = run.result.registrations[static_cast<std::size_t>(refusal.index)];
        record.accepted = false;
        run.reportStage(plan.canvasPercent, kStageRegister, refusal.message);
    }
    return canvas;
}

bool runDrizzleRoad(RunContext& run, const TailPlan& plan) {
    const Settings& settings = run.settings;
    if (!prepareDrizzleLights(run, plan.prepareBase, plan.prepareSpan)) return false;
    if (chosenCount(run) < kDenseDrizzleLights) {
        run.reportStage(plan.warningPercent, kStageDrizzle,
                        "Warning: fewer than 20 Lights; sparse Drizzle coverage will be interpolated and retained as "
                        "zero in the coverage map");
    }
    run.reportStage(plan.forwardPercent, kStageDrizzle,
                    settings.bayerDrizzle ? "Forward-mapping CFA samples into independent RGB coverage planes"
                                          : "Forward-mapping calibrated source pixels without a registered-image "
                                            "resample");
    std::string error;
    // Nothing follows Drizzle, so the Lights are handed over rather than copied.
    if (!integrateDrizzleGrouped(run.result, std::move(run.lights), run.result.registrations, settings,
                                 run.callbacks.persistArtifact, error, run.callbacks.cancel, keepPercent(settings),
                                 run.callbacks.progress, plan.drizzleBase, plan.drizzleSpan, run.callbacks.loadFrame)) {
        return run.fail(error);
    }
    run.lights.clear();
    run.result.integrationComplete = settings.flagIntegrationComplete;
    run.reportStage(100, kStageDrizzle, "Flux-scaled Drizzle stack and coverage map complete");
    return false;
}

// The fresh road's Lights also carry their analysis and quality measures.
void writeFreshKeys(imaging::Metadata& metadata, const Registration& record) {
    writeNormalizationKeys(metadata, record);
    metadata["VLFWHM"] = formatMetadataNumber(record.fwhm);
    metadata["VLECC"] = formatMetadataNumber(record.eccentricity);
    metadata["VLSNR"] = formatMetadataNumber(record.snr);
    metadata["VLBG"] = formatMetadataNumber(record.background);
    metadata["VLNOISE"] = formatExactMetadataNumber(record.noise);
    metadata["VLTRANS"] = formatMetadataNumber(record.transparency);
    metadata["VLCLOUD"] = formatMetadataNumber(record.cloud);
}

// Every chosen Light resampled onto the canvas; the others lose their samples.
// Each one's channel statistics are measured first, in `measured` at its
// index: resampling between pixels smooths the noise, so a MAD measured after
// it would scale a shifted Light's signal up against the reference's.
// Lights go side by side, as many as sideBySideLights holds canvases for,
// each on its share of the threads: a small Light's resampling is over
// before the threads it starts are all busy. Messages follow in order, up to
// the first Light that could not be resampled.
bool materializeChosenLights(RunContext& run, const TailPlan& plan, const UnionCanvas& canvas,
                             std::vector<PlaneStatistics>& measured) {
    const std::size_t n = run.lights.size();
    std::vector<std::size_t> lights;
    for (std::size_t i = 0; i < n; ++i) {
        if (chosen(run, i)) {
            lights.push_back(i);
        } else {
            releasePixels(run.lights[i].image);
        }
    }
    const std::uint64_t machine = runtime::hardwareThreads();
    const std::uint64_t threads =
        run.settings.maxThreads == 0 ? machine : std::min(run.settings.maxThreads, machine);
    const std::uint64_t channels = n == 0 ? 1 : run.lights.front().image.channels;
    const std::uint64_t canvasBytes = canvas.width * canvas.height * channels * sizeof(float);
    const std::uint64_t lanes =
        std::clamp<std::uint64_t>(sideBySideLights(run, canvasBytes), 1, std::max<std::size_t>(lights.size(), 1));
    const std::uint64_t share = std::max<std::uint64_t>(threads / lanes, 1);
    std::vector<std::string> refusals(n);
    measured.assign(n, PlaneStatistics{});
    runtime::parallelFor(lights.size(), lanes, [&](std::uint64_t k) {
        const std::size_t i = lights[static_cast<std::size_t>(k)];
        imaging::ImageBuffer& image = run.lights[i].image;
        const Registration& record = run.result.registrations[i];
        measured[i] = computePlaneStatistics(image, share);
        try {
            imaging::ImageBuffer resampled =
                materializeRegistration(image, canvasAffine(record, canvas), record.transformText, canvas.width,
                                        canvas.height, canvas.originX, canvas.originY, share, &run.callbacks.cancel);
            image = std::move(resampled);
        } catch (const std::invalid_argument& refused) {
            refusals[i] = refused.what();
            return;
        }
        image.metadata["VLCANVAS"] = "UNION";
        image.metadata["VLCANVX"] = formatMetadataNumber(canvas.originX);
        image.metadata["VLCANVY"] = formatMetadataNumber(canvas.originY);
    });
    for (const std::size_t i : lights) {
        if (!refusals[i].empty()) {
            return run.fail("Light " + numberText(i + 1) + " could not be resampled: " + refusals[i]);
        }
        run.reportStage(stagePercent(plan.materializeBase, plan.materializeSpan, i + 1, n), kStageRegister,
                        "Materialized accepted registered Light " + numberText(i + 1));
    }
    return true;
}

// Every chosen Light put on its family's reference scale (the first chosen
// Light of the family), plane by plane, from the statistics `measured` before
// resampling; its result in `normalized` at its index; false, with no Light
// touched, when one has no reference. Lights go side by side, each on its
// share of the threads: one Light's pass over its samples is short beside the
// threads it starts, so one Light after another leaves most threads idle.
bool normalizeChosenLights(RunContext& run, const std::vector<PlaneStatistics>& measured,
                           std::vector<NormalizationResult>& normalized) {
    const Settings& settings = run.settings;
    std::vector<std::size_t> lights;
    std::vector<std::string> families;
    for (std::size_t i = 0; i < run.lights.size(); ++i) {
        if (!chosen(run, i)) continue;
        lights.push_back(i);
        families.push_back(channelFamilyLabel(run.lights[i].image, settings));
    }
    throwIfCancelled(run.callbacks.cancel);
    const std::uint64_t machine = runtime::hardwareThreads();
    const std::uint64_t threads = settings.maxThreads == 0 ? machine : std::min(settings.maxThreads, machine);
    const std::uint64_t share = std::max<std::uint64_t>(threads / std::max<std::size_t>(lights.size(), 1), 1);
    std::unordered_map<std::string, std::size_t> firstOfFamily;
    for (std::size_t k = 0; k < lights.size(); ++k) firstOfFamily.try_emplace(families[k], lights[k]);
    std::vector<const PlaneStatistics*> referenceOf;
    for (const std::string& family : families) {
        const auto reference = firstOfFamily.find(family);
        if (reference == firstOfFamily.end()) return false;
        referenceOf.push_back(&measured[reference->second]);
    }
    runtime::parallelFor(lights.size(), threads, [&](std::uint64_t k) {
        const std::size_t i = lights[static_cast<std::size_t>(k)];
        normalized[i] =
            normalizeFramePlanes(run.lights[i].image, measured[i], *referenceOf[static_cast<std::size_t>(k)],
                                 settings.normalizationMethod, share);
    });
    return true;
}

bool runResamplingRoad(RunContext& run, const TailPlan& plan, const UnionCanvas& canvas) {
    const Settings& settings = run.settings;
    std::vector<Registration>& records = run.result.registrations;
    run.reportStage(plan.canvasPercent, kStageRegister,
                    "Union canvas " + numberText(canvas.width) + "x" + numberText(canvas.height) +
                        " preserves every registered field of view");
    std::vector<PlaneStatistics> measured;
    if (!materializeChosenLights(run, plan, canvas, measured)) return false;
    runtime::releaseFreedMemory();

    // Stored normalization needs no reference: each Light carries its own.
    const bool stored = !plan.writesKeys && settings.storedNormalization;
    std::vector<NormalizationResult> normalized(stored ? 0 : run.lights.size());
    if (!stored && !normalizeChosenLights(run, measured, normalized)) return run.fail(plan.missingReference);

    const std::size_t s = chosenCount(run);
    std::vector<imaging::CalibrationFrame> frames;
    std::vector<double> weights;
    frames.reserve(s);
    weights.reserve(s);
    for (std::size_t i = 0; i < run.lights.size(); ++i) {
        if (!chosen(run, i)) continue;
        imaging::ImageBuffer& image = run.lights[i].image;
        Registration& record = records[i];
        std::string line;
        if (stored) {
            applyRecordedNormalization(image, record, settings.maxThreads);
            line = "Applied stored normalization to Light ";
        } else {
            recordNormalization(record, normalized[i]);
            line = plan.writesKeys ? "Normalized accepted Light " : "Normalized registered Light ";
        }
        if (plan.writesKeys) {
            writeFreshKeys(image.metadata, record);
            std::string error;
            if (run.callbacks.persistArtifact && !run.callbacks.persistArtifact("Normalized", i, image, error)) {
                return run.fail(error);
            }
        }
        weights.push_back(record.weight);
        frames.push_back(std::move(run.lights[i]));
        run.reportStage(stagePercent(plan.normalizeBase, plan.normalizeSpan, frames.size(), s), kStageNormalize,
                        line + numberText(i + 1));
    }
    if (plan.requiresFrames && frames.empty()) return run.fail("No registered Light passed the quality selection.");
    run.announceRegistrations();

    if (settings.stopAfterNormalization) {
        run.result.normalizationComplete = true;
        run.reportStage(100, kStageNormalize, plan.normalizationEnd);
        return false;
    }
    run.reportStage(80, kStageIntegrate, plan.combineLine);
    std::string error;
    // Moved, not copied: a copy would double the peak memory of the stack.
    if (!integrateLightGroups(run.result, std::move(frames), weights, settings, run.callbacks.persistArtifact, error,
                              run.callbacks.cancel, static_cast<std::uint32_t>(keepPercent(settings)))) {
        return run.fail(error);
    }
    run.result.integrationComplete = settings.flagIntegrationComplete;
    run.reportStage(100, kStageIntegrate, plan.completionLine);
    return false;
}

}  // namespace

bool finishStack(RunContext& run, TailRoad road) {
    const TailPlan& plan = road == TailRoad::Fresh ? kFreshTail : kVirtualTail;
    runtime::releaseFreedMemory();
    const UnionCanvas canvas = settleCanvas(run, plan);
    if (run.settings.drizzle) return runDrizzleRoad(run, plan);
    return runResamplingRoad(run, plan, canvas);
}

}  // namespace velmora::stacking
