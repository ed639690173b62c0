/*
 * Turns the run's Lights into analysed, calibrated or normalized frames, replacing their pixels in
 * place inside the run. Calibration needs the views and flat responses assigned beforehand, one
 * per Light. It works in batches: parallel jobs fill private results, then the calling thread
 * checks and stores them in Light order. Analysis fills the registrations with star data and
 * quality scores, while Drizzle preparation normalizes the Lights that take part in the stack.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "imaging/calibration_engine.h"
#include "runtime/parallel.h"
#include "stacking/frame_analysis.h"
#include "stacking/frame_statistics.h"
#include "stacking/grouping.h"
#include "stacking/integration.h"
#include "stacking/metadata.h"
#include "stacking/normalization.h"
#include "stacking/quality.h"
#include "stacking/registrations.h"
#include "stacking/run_stages.h"

namespace velmora::stacking {

namespace {

// Parallel Light jobs hold one full-size working copy each, so their number
// follows the memory budget as well as the worker limit.
std::uint64_t lightJobCount(const RunContext& run) {
    return chooseIntegrationThreads(run.settings.maxThreads, run.settings.memoryBudgetBytes, run.lights);
}

// Runs job(i) for every Light of [start, end) on at most `jobs` threads. The
// first exception of a job stops the batch; every job is joined before it
// reaches the caller.
template <typename Job>
void runLightBatch(std::size_t start, std::size_t end, std::uint64_t jobs, const Job& job) {
    runtime::parallelFor(end - start, jobs, [&](std::uint64_t k) { job(start + static_cast<std::size_t>(k)); });
}

// Outcome of one parallel job. Errors travel back as text, so the calling thread reports them and
// workers leave the run unchanged.
struct DevelopedLight {
    imaging::ImageBuffer image;
    std::string calibrationError;
    std::string conversionError;
    bool calibrated = false;
    bool converted = false;
};

// Calibrates into a separate image and leaves the Light itself untouched. Conversion follows a
// successful calibration, and having no converter counts as converted. Jobs run side by side, so
// the convertSource callback may be entered from several threads at once.
DevelopedLight developLight(const RunContext& run, std::size_t index) {
    DevelopedLight developed;
    const imaging::CalibrationMasterView& view = run.views[index];
    imaging::CalibratedLight calibrated = imaging::CalibrationEngine::calibrateLight(
        run.lights[index], view, run.flatResponses[index], run.options);
    developed.image = std::move(calibrated.image);
    developed.calibrationError = std::move(calibrated.error);
    developed.calibrated = developed.calibrationError.empty() && developed.image.isValid();
    if (!developed.calibrated) return developed;
    developed.converted = !run.callbacks.convertSource ||
                          run.callbacks.convertSource(index, developed.image, view, developed.conversionError);
    return developed;
}

std::string numberText(std::size_t value) { return std::to_string(value); }

// The pointers refer to the images inside run.lights, so that list must not be resized while they
// are in use.
std::vector<const imaging::ImageBuffer*> lightImages(const RunContext& run) {
    std::vector<const imaging::ImageBuffer*> images;
    images.reserve(run.lights.size());
    for (const imaging::CalibrationFrame& light : run.lights) images.push_back(&light.image);
    return images;
}

// Source-linear conversion of every Light on the calling thread, with no masters.
bool convertSources(RunContext& run) {
    // The callback must be set, as it is called here without a check. Messages count Lights from
    // 1, so index 0 is reported as Light 1.
    for (std::size_t i = 0; i < run.lights.size(); ++i) {
        std::string error;
        if (!run.callbacks.convertSource(i, run.lights[i].image, imaging::CalibrationMasterView{}, error)) {
            return run.fail("Source conversion failed for Light " + numberText(i + 1) + ": " + error);
        }
    }
    return true;
}

}  // namespace

// Returns false even when the analysis succeeds, so the run goes no further on this road. A
// finished analysis is told from a failed one by result.analysisComplete, which is set after the
// last scoring.
bool runAnalysisRoad(RunContext& run) {
    const std::size_t n = run.lights.size();
    run.result.registrations.assign(n, Registration{});
    run.reportStage(10, kStageAnalyze, "Preparing source-linear Light data");

    std::vector<AnalysisCatalog> catalogs(n);
    std::vector<bool> analysed(n, false);
    if (run.storedCatalogsUsable) {
        // The stored catalogs are moved out of the run and cannot be read from there again. There
        // must be one for each Light, since the loop reads them by Light index.
        catalogs = std::move(run.storedCatalogs);
        for (std::size_t i = 0; i < n; ++i) recordAnalysis(run.result.registrations[i], catalogs[i]);
        analysed.assign(n, true);
    } else if (run.callbacks.convertSource && !convertSources(run)) {
        return false;
    }

    std::set<std::string> groupKeys;
    for (const imaging::CalibrationFrame& light : run.lights) groupKeys.insert(analysisGroupKey(light.image));
    const std::string groups = numberText(groupKeys.size());
    run.reportStage(15, kStageAnalyze,
                    "Analyzing " + numberText(n) + " Lights in " + groups + " compatible setup/filter groups");

    const std::vector<const imaging::ImageBuffer*> images = lightImages(run);
    if (!run.storedCatalogsUsable) {
        // Large Lights one at a time on every thread, with one kept working
        // memory; small ones side by side, as many as the budget holds.
        // Progress and quality scores follow in batches of the Light jobs the
        // memory budget allows.
        AnalysisWorkspace workspace;
        // At least 1, because the callback below takes a remainder by it.
        const auto jobs = static_cast<std::size_t>(std::max<std::uint64_t>(lightJobCount(run), 1));
        // A cancel seen inside a Light's detection also announces what was analysed before it.
        std::size_t analysedCount = 0;
        std::size_t announcedCount = 0;
        // Scores again over all the Lights, with the analysed flags marking which catalogs are
        // filled, and then notes how many results the announcement covered.
        const auto announce = [&] {
            scoreFrameQualityByGroup(images, catalogs, analysed, run.settings, run.result.registrations);
            run.announceRegistrations();
            announcedCount = analysedCount;
        };
        try {
            analyzeFrames(images, run.settings, run.settings.maxThreads,
                          analysisLightsAtOnce(images, run.settings.maxThreads, analysisMemoryJobs(run)), workspace,
                          [&](std::size_t i, AnalysisCatalog&& catalog) {
                              catalogs[i] = std::move(catalog);
                              recordAnalysis(run.result.registrations[i], catalogs[i]);
                              analysed[i] = true;
                              ++analysedCount;
                              // Batch ends follow from the index: with 10 Lights and 4 jobs,
                              // results are announced after Lights 4, 8 and 10. The last Light
                              // always closes a batch, even a short one.
                              const std::size_t end = i + 1;
                              // Cancel is asked after every Light, not only with the batch's report: a batch of
                              // 24 MP Lights takes seconds. What was analysed is announced before the run stops.
                              if (end % jobs != 0 && end != n) {
                                  if (run.callbacks.cancel && run.callbacks.cancel()) {
                                      announce();
                                      throw CancellationRequested{};
                                  }
                                  return;
                              }
                              announce();
                              run.reportStage(stagePercent(15, 80, end, n), kStageAnalyze,
                                              "Analyzed Lights " + numberText(end) + " of " + numberText(n) + " across " +
                                                  groups + " groups");
                          },
                          run.callbacks.cancel);
        } catch (const CancellationRequested&) {
            // The callback may already have announced before it threw; equal counts then prevent a
            // second announcement. They differ when the cancel came from inside a detection with
            // results still waiting.
            if (announcedCount != analysedCount) announce();
            throw;
        }
    }

    // Stored catalogs skip the block above, so this is where their Lights get scored and
    // announced.
    scoreFrameQualityByGroup(images, catalogs, analysed, run.settings, run.result.registrations);
    run.announceRegistrations();
    run.result.analysisComplete = true;
    run.reportStage(100, kStageAnalyze, "Grouped Light star analysis complete");
    return false;
}

// Two cases leave the pixels alone: calibrated Lights streamed on demand for Drizzle, and Lights
// that are already calibrated or not needed because stored catalogs serve a run ending after
// registration. Both report 30, the end of the range that developing covers from 10 with a span of
// 20.
bool prepareLightsForRegistration(RunContext& run) {
    const Settings& settings = run.settings;
    if (run.callbacks.loadFrame && settings.drizzle && settings.storedRegistrations) {
        run.reportStage(30, kStageCalibrate, "Streaming calibrated Lights on demand for bounded Drizzle memory");
        return true;
    }
    if (settings.lightsCalibrated || (run.storedCatalogsUsable && settings.stopAfterRegistration)) {
        run.reportStage(30, kStageCalibrate, "Reusing in-memory calibrated Lights");
        return true;
    }
    // Calibrated Lights are handed out for saving unless the run works from stored registrations.
    return developLights(run, 10, 20, !settings.storedRegistrations);
}

// On failure, Lights before the failing one already hold their calibrated pixels, and those after
// it are unchanged. The error names the first failing Light of the batch in index order, whichever
// job finished first.
bool developLights(RunContext& run, int base, int span, bool persist) {
    const std::size_t n = run.lights.size();
    if (run.settings.lightsCalibrated || n == 0) return true;
    const std::uint64_t jobs = lightJobCount(run);
    // With 10 Lights and 4 jobs the batches are 0 to 3, 4 to 7 and 8 to 9. The step relies on the
    // job count being at least 1.
    for (std::size_t start = 0; start < n; start += jobs) {
        const std::size_t end = std::min<std::size_t>(n, start + jobs);
        // Cancel is asked between batches; a batch that has started runs to its end.
        throwIfCancelled(run.callbacks.cancel);
        // Each job writes its own slot, so no lock is needed. The results live for one batch,
        // which limits the extra full-size images to the number of jobs.
        std::vector<DevelopedLight> developed(end - start);
        runLightBatch(start, end, jobs, [&](std::size_t i) { developed[i - start] = developLight(run, i); });

        for (std::size_t i = start; i < end; ++i) {
            DevelopedLight& light = developed[i - start];
            const std::string number = numberText(i + 1);
            if (!light.calibrated) {
                return run.fail("Calibration failed for Light " + number + ": " + light.calibrationError);
            }
            // Error text left by the converter counts as a failure even when it returned true.
            if (!light.converted || !light.conversionError.empty()) {
                return run.fail("Post-calibration conversion failed for Light " + number + ": " +
                                light.conversionError);
            }
            // The converter works on the image itself, so the validity found after calibration has
            // to be checked again.
            if (!light.image.isValid()) {
                return run.fail("Post-calibration conversion failed for Light " + number +
                                ": the converted Light has no valid pixels.");
            }
            run.lights[i].image = std::move(light.image);
            imaging::Metadata& metadata = run.lights[i].image.metadata;
            metadata["VLROLE"] = "CAL_LIGHT";
            metadata["VLINDEX"] = number;
            // The keys are set before this call so that the artifact carries them. The callback
            // gets the index from 0, while VLINDEX counts from 1.
            if (persist && run.callbacks.persistArtifact) {
                std::string error;
                if (!run.callbacks.persistArtifact("Calibrated", i, run.lights[i].image, error)) {
                    return run.fail(error);
                }
            }
        }
        run.reportStage(stagePercent(base, span, end, n), kStageCalibrate,
                        "Developed Lights " + numberText(end) + " of " + numberText(n));
    }
    return true;
}

// Works in two passes: the references are measured from untouched pixels before the second pass
// normalizes any Light in place. Lights are taken one after another, with the thread limit passed
// on to the work within each.
bool prepareDrizzleLights(RunContext& run, int base, int span) {
    const Settings& settings = run.settings;
    std::vector<Registration>& registrations = run.result.registrations;
    // The registration list may be shorter than the Light list; a Light without an entry is left
    // out.
    const auto chosen = [&](std::size_t i) {
        return i < registrations.size() && takesPartInStack(registrations[i]);
    };

    std::unordered_map<std::string, PlaneStatistics> references;
    // Recorded normalization brings its own factors, so no references are measured and an empty
    // map is no error there.
    if (!settings.storedNormalization) {
        for (std::size_t i = 0; i < run.lights.size(); ++i) {
            if (!chosen(i)) continue;
            const imaging::ImageBuffer& image = run.lights[i].image;
            const std::string family = channelFamilyLabel(image, settings);
            // The first chosen Light of each channel family becomes its reference. Later ones of
            // that family are skipped before their statistics are computed.
            if (!references.contains(family)) {
                references.emplace(family, computePlaneStatistics(image, settings.maxThreads));
            }
        }
        if (references.empty()) return run.fail("Drizzle has no accepted registration reference.");
    }

    std::size_t m = 0;
    // Counting the chosen Lights first lets progress reach its end: with 10 Lights and 3 left out,
    // k runs from 1 to 7 of 7.
    for (std::size_t i = 0; i < run.lights.size(); ++i) m += chosen(i) ? 1 : 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < run.lights.size(); ++i) {
        if (!chosen(i)) continue;
        throwIfCancelled(run.callbacks.cancel);
        imaging::ImageBuffer& image = run.lights[i].image;
        Registration& registration = registrations[i];
        if (settings.storedNormalization) {
            applyRecordedNormalization(image, registration, settings.maxThreads);
        } else {
            const auto reference = references.find(channelFamilyLabel(image, settings));
            if (reference == references.end()) return run.fail("Drizzle normalization group has no reference Light.");
            const NormalizationResult normalized =
                normalizeFramePlanes(image, computePlaneStatistics(image, settings.maxThreads), reference->second,
                                     settings.normalizationMethod, settings.maxThreads);
            // Must come before the metadata below, which reads scale and offset from the
            // registration. On the stored road the registration is the source of the normalization
            // already applied.
            recordNormalization(registration, normalized);
        }
        image.metadata["VLNORM"] = "MEDIAN_MAD";
        image.metadata["VLNSCALE"] = formatExactMetadataNumber(registration.normScale);
        image.metadata["VLNOFF"] = formatExactMetadataNumber(registration.normOffset);
        writePlaneNormalizationKeys(image.metadata, registration);
        if (run.callbacks.persistArtifact) {
            std::string error;
            if (!run.callbacks.persistArtifact("Normalized", i, image, error)) return run.fail(error);
        }
        ++k;
        run.reportStage(stagePercent(base, span, k, m), kStageNormalize,
                        "Prepared source-linear Drizzle Light " + numberText(i + 1));
    }
    // Announced once after the last Light, when the registrations hold the normalization of all
    // that take part.
    run.announceRegistrations();
    return true;
}

}  // namespace velmora::stacking
