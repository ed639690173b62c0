/*
 * Carries one stacking run from its inputs to a Result. The entry point binds inputs, callbacks
 * and Result into a RunContext, then takes it through the flat check, the calibration masters, the
 * Light checks and finally one road picked from the settings. A stage that fails stores its text
 * in the shared Result and returns false, which stops the stages after it, while a cancel travels
 * as an exception up to the entry point. The job-count helpers turn the memory budget, or the
 * memory the Lights hold, into a number of parallel jobs.
 */
#include "stacking/stacking_engine.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "runtime/parallel.h"
#include "stacking/grouping.h"
#include "stacking/integration.h"
#include "stacking/metadata.h"
#include "stacking/run_context.h"
#include "stacking/run_stages.h"

namespace velmora::stacking {

// The cancel check comes first, so a cancelled run throws here and its progress callback never
// hears of a stage that will not start.
void RunContext::reportStage(int percent, std::string_view stage, const std::string& message) const {
    throwIfCancelled(callbacks.cancel);
    if (callbacks.progress) callbacks.progress(percent, std::string(stage), message);
}

// Returns false in every case, so a stage can store its error and stop in one statement. The
// method can be const because it writes through to the caller's Result, not to the context.
bool RunContext::fail(std::string message) const {
    result.error = std::move(message);
    return false;
}

void RunContext::announceRegistrations() const {
    if (callbacks.onRegistered) callbacks.onRegistered(result.registrations);
}

// Stored catalogs replace the pixels only when the run ends at analysis or registration; a run
// that goes on to integrate still needs calibrated pixels.
bool RunContext::catalogRoad() const noexcept {
    return storedCatalogsUsable && (settings.stopAfterAnalysis || settings.stopAfterRegistration);
}

bool RunContext::streamedDrizzleRoad() const noexcept {
    return static_cast<bool>(callbacks.loadFrame) && settings.drizzle && settings.storedRegistrations &&
           settings.storedNormalization;
}

bool RunContext::needsPixelCalibration() const noexcept {
    return !(catalogRoad() || settings.lightsCalibrated || settings.registeredCheckpoint ||
             settings.normalizedCheckpoint);
}

// Multiplies before dividing, since k / n alone would stay 0 until the last item: base 20, span
// 30, k 1, n 4 gives 20 + 30 / 4 = 27. With k equal to n it reaches base + span. A negative span
// would wrap in the unsigned product.
int stagePercent(int base, int span, std::size_t k, std::size_t n) noexcept {
    const std::size_t divisor = n == 0 ? 1 : n;
    return base + static_cast<int>(k * static_cast<std::size_t>(span) / divisor);
}

namespace {

// The working memories the memory budget alone holds, up to the thread limit.
std::uint64_t budgetMemoryJobs(const RunContext& run) noexcept {
    const std::uint64_t threads =
        run.settings.maxThreads == 0 ? runtime::hardwareThreads() : run.settings.maxThreads;
    return chooseIntegrationThreads(threads, run.settings.memoryBudgetBytes, run.lights);
}

}  // namespace

std::uint64_t sideBySideLights(const RunContext& run, std::uint64_t laneBytes) noexcept {
    const std::uint64_t memoryJobs = budgetMemoryJobs(run);
    // A set budget decides alone; laneBytes counts only when there is none.
    if (run.settings.memoryBudgetBytes != 0) return memoryJobs;
    std::uint64_t held = 0;
    for (const imaging::CalibrationFrame& light : run.lights) held += light.image.pixels.size() * sizeof(float);
    // Without a budget, the side-by-side jobs may together take half of what the Lights' pixels
    // already occupy: 1200 MB held and 200 MB a lane give 600 / 200 = 3 jobs, if memoryJobs allows
    // as many. Lights with no pixels in memory add nothing, and the inner maximum still leaves one
    // job.
    return std::min(memoryJobs, std::max<std::uint64_t>(held / 2 / std::max<std::uint64_t>(laneBytes, 1), 1));
}

std::uint64_t analysisMemoryJobs(const RunContext& run) noexcept {
    // Charged as the job count charges a working memory, without its fixed part.
    constexpr std::uint64_t kWorkingBytesPerPixel = 32;
    // Sized by the largest Light, so whichever Light a job picks fits its share. Starting at 1
    // keeps the lane size above zero for an empty list.
    std::uint64_t largest = 1;
    for (const imaging::CalibrationFrame& light : run.lights) largest = std::max(largest, pixelCount(light.image));
    return sideBySideLights(run, largest * kWorkingBytesPerPixel);
}

namespace {

// All or nothing: a single catalog without stars rejects the whole set, as does a count that
// differs from the Lights.
bool storedCatalogsUsable(const std::vector<AnalysisCatalog>& catalogs, std::size_t lightCount) {
    if (catalogs.size() != lightCount) return false;
    for (const AnalysisCatalog& catalog : catalogs) {
        if (catalog.stars.empty()) return false;
    }
    return true;
}

// "MULTISCOPE" calibration: frames of two setups, Darks of two exposures or
// Flats of two filters.
bool isGroupedRun(const std::vector<imaging::CalibrationFrame>& lights,
                  const std::vector<imaging::CalibrationFrame>& bias,
                  const std::vector<imaging::CalibrationFrame>& darks,
                  const std::vector<imaging::CalibrationFrame>& flats) {
    std::set<std::string> setups;
    std::set<std::string> exposures;
    std::set<std::string> filters;
    for (const auto* frames : {&lights, &bias, &darks, &flats}) {
        // Setup keys of all four kinds share one set, so Lights of one setup with Darks of another
        // already make the run grouped.
        for (const imaging::CalibrationFrame& frame : *frames) setups.insert(setupKey(frame.image));
    }
    for (const imaging::CalibrationFrame& dark : darks) exposures.insert(exposureGroupKey(dark));
    for (const imaging::CalibrationFrame& flat : flats) filters.insert(filterGroupKey(flat.image));
    return setups.size() >= 2 || exposures.size() >= 2 || filters.size() >= 2;
}

bool checkFlatPrecondition(const RunContext& run) {
    if (run.grouped) return true;
    const imaging::CalibrationMasters& masters = run.result.masters;
    // A reusable master Flat counts as a request just as Flat frames do.
    const bool flatRequested = run.flatPresent || masters.flat.has_value();
    const bool flatCanBeCalibrated = run.biasPresent || masters.bias.has_value() || masters.flatDark.has_value();
    if (flatRequested && !flatCanBeCalibrated) {
        return run.fail(
            "Flat calibration requires Bias frames, a reusable Master Bias, or a calibrated Flat Dark.");
    }
    return true;
}

// Drizzle needs the original pixels: image roads that were resampled before refuse it.
bool selectRoad(RunContext& run) {
    const Settings& settings = run.settings;
    // Tested before the registered checkpoint, so the normalized one wins when both are set.
    if (settings.normalizedCheckpoint) {
        if (settings.drizzle) {
            return run.fail(
                "Drizzle cannot consume normalized registered images because that would resample the data twice.");
        }
        return runNormalizedCheckpointRoad(run);
    }
    if (settings.registeredCheckpoint) {
        if (settings.drizzle) {
            return run.fail(
                "Drizzle requires original calibrated Lights and verified subpixel transforms; pre-registered image "
                "inputs are not accepted.");
        }
        return runRegisteredCheckpointRoad(run);
    }
    // Must stay ahead of the preparation below, which an analysis-only run does not need.
    if (settings.stopAfterAnalysis) return runAnalysisRoad(run);
    if (!prepareLightsForRegistration(run)) return false;
    return settings.storedRegistrations ? runVirtualCheckpointRoad(run) : runFreshRegistrationRoad(run);
}

void runStages(RunContext& run, std::vector<imaging::CalibrationFrame>& bias,
               std::vector<imaging::CalibrationFrame>& darks, std::vector<imaging::CalibrationFrame>& flats) {
    if (!checkFlatPrecondition(run)) return;
    const bool checkpoint = run.settings.registeredCheckpoint || run.settings.normalizedCheckpoint;
    // Checkpoint runs build no masters from the calibration frames.
    if (!checkpoint && !buildCalibrationMasters(run, bias, darks, flats)) return;
    if (!checkLights(run)) return;
    if (!assignLightCalibration(run)) return;
    // The returned flag can be dropped: no stage follows, and a refusal has already left its text
    // in the Result.
    selectRoad(run);
}

}  // namespace

Result StackingEngine::run(std::vector<imaging::CalibrationFrame> lights, std::vector<imaging::CalibrationFrame> bias,
                           std::vector<imaging::CalibrationFrame> darks, std::vector<imaging::CalibrationFrame> flats,
                           const Settings& settings, const ProgressCallback& progress,
                           const PersistArtifact& persistArtifact, const ConvertSource& convertSource,
                           const RegistrationsCallback& onRegistered, imaging::CalibrationMasters reusableMasters,
                           std::vector<Registration> storedRegistrations, const CancelPredicate& cancel,
                           std::vector<AnalysisCatalog> storedCatalogs, const LoadFrame& loadFrame) {
    Result result;
    result.masters = std::move(reusableMasters);
    RunContext context{settings,
                       RunCallbacks{progress, persistArtifact, convertSource, onRegistered, cancel, loadFrame},
                       result,
                       lights,
                       storedRegistrations,
                       storedCatalogs};
    context.grouped = isGroupedRun(lights, bias, darks, flats);
    // The presence flags are taken before the stages run, because the masters stage releases these
    // vectors and a later look would find them empty.
    context.biasPresent = !bias.empty();
    context.darkPresent = !darks.empty();
    context.flatPresent = !flats.empty();
    context.storedCatalogsUsable = storedCatalogsUsable(storedCatalogs, lights.size());

    // Only a cancel is turned into an error text; other exceptions pass through to the caller. The
    // Result is declared outside the block, so what finished stages wrote survives.
    try {
        runStages(context, bias, darks, flats);
    } catch (const CancellationRequested&) {
        result.error = "Stack cancelled.";
    }
    return result;
}

}  // namespace velmora::stacking
