/*
 * Rebuilds each Light's registration record from values an earlier run stored, then rejoins the
 * pipeline at the point those values allow. The normalized road takes every Light and integrates
 * at once, while the registered road selects by quality and normalizes before integrating. The
 * virtual road takes its records from the project instead of image metadata and hands over to
 * finishStack. Records stay parallel to run.lights by index, and frames and weights are parallel
 * to each other. Roads answer false on completion and on a requested early stop too, so false
 * alone does not mean failure.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "stacking/frame_statistics.h"
#include "stacking/grouping.h"
#include "stacking/light_groups.h"
#include "stacking/metadata.h"
#include "stacking/normalization.h"
#include "stacking/registrations.h"
#include "stacking/run_stages.h"

// Roads that resume from Lights an earlier run stored: normalized images,
// registered images, or calibrated sources with their project transforms.

namespace velmora::stacking {

namespace {

std::string numberText(std::size_t value) { return std::to_string(value); }

// Clamping comes before the cast because a negative setting would wrap to a huge unsigned value.
// So -5 and 0 give 1, and 250 gives 100.
std::uint32_t keepPercent(const Settings& settings) {
    return static_cast<std::uint32_t>(std::clamp(settings.qualityKeepPercent, 1, 100));
}

// A stored number, or the fallback when it is absent, unreadable or not
// finite: a NaN quality would break the ordering of the quality selection.
double storedNumber(const imaging::ImageBuffer& image, std::string_view key, double fallback) {
    const double value = metadataDouble(image, key, fallback);
    return std::isfinite(value) ? value : fallback;
}

// VLQUALITY, else its short alias, else the middle of the scale.
double storedQuality(const imaging::ImageBuffer& image) {
    return storedNumber(image, kQualityKey.key, storedNumber(image, kQualityKey.alias, 50.0));
}

// Fills the whole-frame fields from the key table first, because the per-plane values below fall
// back on them.
void readStoredNormalization(const imaging::ImageBuffer& image, Registration& record) {
    for (const StoredNormalizationKey& stored : kStoredNormalizationKeys) {
        record.*stored.field = storedNumber(image, stored.key, stored.fallback);
    }
    record.normPlaneScale.clear();
    record.normPlaneOffset.clear();
    // Plane keys count from 1, so three channels read VLNSCL1 to VLNSCL3. A plane without its own
    // key takes the whole-frame scale or offset. A mono image leaves both vectors empty; otherwise
    // each holds one entry per channel.
    for (std::uint64_t c = 1; image.channels > 1 && c <= image.channels; ++c) {
        const double scale = storedNumber(image, "VLNSCL" + std::to_string(c), record.normScale);
        record.normPlaneScale.push_back(scale);
        record.normPlaneOffset.push_back(storedNumber(image, "VLNOFF" + std::to_string(c), record.normOffset));
    }
}

// Missing numbers become a neutral transform: no shift, no rotation, scale 1. The score falls back
// to 50, and an absent or empty mode is labelled as cached.
void readStoredRegistration(const imaging::ImageBuffer& image, Registration& record) {
    record.dx = storedNumber(image, "VLREGX", 0.0);
    record.dy = storedNumber(image, "VLREGY", 0.0);
    record.rmsResidual = storedNumber(image, "VLRESID", 0.0);
    record.rotationDegrees = storedNumber(image, "VLROT", 0.0);
    record.scale = storedNumber(image, "VLSCALE", 1.0);
    record.registrationScore = storedNumber(image, "VLREGSCR", 50.0);
    const auto mode = image.metadata.find("VLREGMOD");
    record.mode = mode != image.metadata.end() && !mode->second.empty() ? mode->second : "cached-registered";
}

// Takes the frames by value so that callers can move them in; weights[k] must belong to frames[k].
bool integrate(RunContext& run, std::vector<imaging::CalibrationFrame> frames, const std::vector<double>& weights,
               std::string_view completion) {
    std::string error;
    if (!integrateLightGroups(run.result, std::move(frames), weights, run.settings, run.callbacks.persistArtifact,
                              error, run.callbacks.cancel, keepPercent(run.settings))) {
        return run.fail(error);
    }
    // Copies a setting, so a stack that succeeded can still leave this flag false.
    run.result.integrationComplete = run.settings.flagIntegrationComplete;
    run.reportStage(100, kStageIntegrate, std::string(completion));
    return false;
}

}  // namespace

// Every Light is marked valid and accepted with no quality selection here, so weights gets one
// entry per Light in the Lights' order.
bool runNormalizedCheckpointRoad(RunContext& run) {
    std::vector<Registration>& records = run.result.registrations;
    records.assign(run.lights.size(), Registration{});
    std::vector<double> weights;
    for (std::size_t i = 0; i < run.lights.size(); ++i) {
        const imaging::ImageBuffer& image = run.lights[i].image;
        Registration& record = records[i];
        record.valid = true;
        record.accepted = true;
        record.quality = storedQuality(image);
        record.weight = storedNumber(image, "VLWEIGHT", 1.0);
        readStoredNormalization(image, record);
        weights.push_back(record.weight);
    }
    run.announceRegistrations();
    run.reportStage(20, kStageIntegrate, "Reusing normalized Light artifacts");
    // Nothing reads the Lights after integration, so they are handed over, not copied.
    std::vector<imaging::CalibrationFrame> frames = std::move(run.lights);
    // Makes the moved-from vector definitely empty for whatever looks at run.lights later.
    run.lights.clear();
    return integrate(run, std::move(frames), weights, "Stack complete from normalized checkpoint");
}

bool runRegisteredCheckpointRoad(RunContext& run) {
    const Settings& settings = run.settings;
    std::vector<Registration>& records = run.result.registrations;
    records.assign(run.lights.size(), Registration{});
    for (std::size_t i = 0; i < run.lights.size(); ++i) {
        const imaging::ImageBuffer& image = run.lights[i].image;
        Registration& record = records[i];
        record.valid = true;
        // Acceptance is left open until the quality selection below, which needs every record's
        // quality filled in first.
        record.accepted = false;
        readStoredRegistration(image, record);
        record.quality = storedQuality(image);
        record.weight = storedNumber(image, "VLWEIGHT", 1.0);
    }
    // The answer serves below as the total for the progress report.
    const std::size_t s = selectLightsByQuality(run);

    // References are measured before any Light changes.
    std::unordered_map<std::string, PlaneStatistics> references;
    for (std::size_t i = 0; i < run.lights.size(); ++i) {
        if (!takesPartInStack(records[i])) continue;
        const imaging::ImageBuffer& image = run.lights[i].image;
        const std::string family = channelFamilyLabel(image, settings);
        // The first participating Light of each channel family becomes its reference. Testing
        // before emplacing keeps the statistics from being computed again for every later Light of
        // that family.
        if (!references.contains(family))
            references.emplace(family, computePlaneStatistics(image, settings.maxThreads));
    }

    std::vector<imaging::CalibrationFrame> frames;
    std::vector<double> weights;
    for (std::size_t i = 0; i < run.lights.size(); ++i) {
        imaging::ImageBuffer& image = run.lights[i].image;
        Registration& record = records[i];
        if (!takesPartInStack(record)) {
            // Swapping with an empty temporary frees the pixel memory now, which clear() would
            // not. The Light keeps its slot, so index i still matches records[i].
            imaging::PixelVector().swap(image.pixels);
            continue;
        }
        const auto reference = references.find(channelFamilyLabel(image, settings));
        if (reference == references.end()) return run.fail("Registered normalization group has no reference Light.");
        // Pixels change in place, and the Light's own statistics are taken just before that. The
        // reference Light goes through the same step against its own earlier measurement.
        recordNormalization(
            record, normalizeFramePlanes(image, computePlaneStatistics(image, settings.maxThreads), reference->second,
                                         settings.normalizationMethod, settings.maxThreads));
        // Written before the artifact is offered, so the callback receives the image with its
        // normalization keys.
        writeNormalizationKeys(image.metadata, record);
        std::string error;
        if (run.callbacks.persistArtifact && !run.callbacks.persistArtifact("Normalized", i, image, error)) {
            return run.fail(error);
        }
        weights.push_back(record.weight);
        // Moving comes after the last use of image, which refers into this Light. Frames and
        // weights grow together, so skipped Lights leave no gap: if only Lights 1 and 3 take part,
        // Light 3 becomes frames[1] with weights[1].
        frames.push_back(std::move(run.lights[i]));
        run.reportStage(stagePercent(0, 100, frames.size(), s), kStageNormalize,
                        "Normalized cached registered Light " + numberText(i + 1));
    }
    run.announceRegistrations();
    // The normalized frames are local and are dropped on this return, so only what persistArtifact
    // stored outlives the stop.
    if (settings.stopAfterNormalization) {
        run.result.normalizationComplete = true;
        run.reportStage(100, kStageNormalize, "Normalization complete");
        return false;
    }
    run.reportStage(10, kStageIntegrate, "Combining normalized checkpoint frames");
    return integrate(run, std::move(frames), weights, "Stack complete from registered checkpoint");
}

bool runVirtualCheckpointRoad(RunContext& run) {
    const std::size_t n = run.lights.size();
    // Records are matched to Lights purely by index, so a differing count would pair transforms
    // with the wrong Lights.
    if (run.storedRegistrations.size() != n) {
        return run.fail("Registration metadata does not match the enabled Light set.");
    }
    std::vector<Registration>& records = run.result.registrations;
    records = run.storedRegistrations;
    run.reportStage(32, kStageRegister, "Reconstructing registered Lights from project transforms");
    bool anyValid = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!records[i].valid) {
            // Overrides a stored acceptance, since a record without a valid transform must not
            // enter the stack.
            records[i].accepted = false;
            continue;
        }
        anyValid = true;
        run.reportStage(stagePercent(32, 12, i + 1, n), kStageRegister,
                        "Validated stored transform for Light " + numberText(i + 1));
    }
    if (!anyValid) return run.fail("The project contains no valid registered Light.");

    selectLightsByQuality(run);
    run.announceRegistrations();
    if (run.settings.stopAfterRegistration) {
        run.result.registrationComplete = true;
        run.reportStage(100, kStageRegister, "Registration restored from project metadata");
        return false;
    }
    return finishStack(run, TailRoad::VirtualCheckpoint);
}

}  // namespace velmora::stacking
