/*
 * Takes a run without usable registrations from star catalogs to the finished stack, and prepares
 * the plan its solving stages share. runFreshRegistrationRoad fixes the order: catalogs,
 * bookkeeping of setups and solves, solving and distortion work with the wide-field work beside
 * it, then acceptance and stacking. Results travel in the RegistrationPlan and in the run's
 * registration records. The catalogs must exist before planning, and planning must size the
 * per-Light lists before solving starts. A false from the catalog or acceptance stage ends the run
 * early.
 */
#include <algorithm>
#include <iterator>
#include <cmath>
#include <string>
#include <vector>

#include "runtime/large_blocks.h"
#include "stacking/frame_analysis.h"
#include "stacking/grouping.h"
#include "stacking/integration.h"
#include "stacking/metadata.h"
#include "stacking/registration_stage.h"
#include "stacking/registrations.h"
#include "stacking/run_stages.h"

namespace velmora::stacking {

namespace {

std::string setupLabel(const imaging::ImageBuffer& image) {
    const auto found = image.metadata.find("VLSETUP");
    return found == image.metadata.end() || found->second.empty() ? std::string("unassigned") : found->second;
}

// Saving is optional: without a callback this counts as success. When the callback fails, its
// error text becomes the run's failure.
bool persistRegistered(const RunContext& run, std::size_t index) {
    if (!run.callbacks.persistArtifact) return true;
    std::string error;
    if (run.callbacks.persistArtifact("Registered", index, run.lights[index].image, error)) return true;
    return run.fail(error);
}

}  // namespace

bool runFreshRegistrationRoad(RunContext& run) {
    // Each stage's threads leave their freed blocks in pools the next stage's
    // threads never draw from: handed back, they never add to its peak.
    runtime::releaseFreedMemory();
    RegistrationPlan plan(run);
    if (!buildReferenceCatalogs(plan)) return false;
    runtime::releaseFreedMemory();
    planRegistrationSolves(plan);
    {
        // The inner scope frees the wide-field work before acceptance and stacking begin.
        WideFieldWork wideField(run.lights.size());
        solveBesideWideField(plan, wideField, [&](WideFieldWork* ahead) {
            solveCrossSetupAnchors(plan);
            solveLightBatches(plan, ahead);
            // The pointer can be null, hence the test. Closing waits until solveLightBatches has
            // returned, the last step here that is handed the work.
            if (ahead != nullptr) closeWideField(*ahead);
            runSequentialPass(plan);
            learnGlobalDistortion(plan);
            keepGeneralisingGrids(plan);
            dropMisalignedLights(plan);
        });
        runtime::releaseFreedMemory();
        promoteWideFieldLights(plan, wideField);
        // Wide-field promotion can change records after the first call inside the solve, so
        // misaligned Lights are looked for again.
        dropMisalignedLights(plan);
    }
    if (!acceptRegistrations(plan)) return false;
    return finishStack(run, TailRoad::Fresh);
}

bool buildReferenceCatalogs(RegistrationPlan& plan) {
    RunContext& run = plan.run;
    const std::size_t n = run.lights.size();
    const bool stored = run.storedCatalogsUsable;
    run.reportStage(32, kStageAnalyze,
                    stored ? "Loading persisted compact star catalogs" : "Detecting reference stars");
    if (stored) {
        plan.catalogs = run.storedCatalogs;
    } else {
        // The list gets its full size now, so the analysis callback can store each catalog by
        // index.
        plan.catalogs.assign(n, AnalysisCatalog{});
    }
    // At least 1, because the progress test below divides by it.
    plan.jobs = std::max<std::uint64_t>(
        1, chooseIntegrationThreads(run.settings.maxThreads, run.settings.memoryBudgetBytes, run.lights));
    // A reference into the list, bound before detection fills the element. It stays good because
    // catalogs are moved into existing elements; resizing the list after this point would break
    // it.
    const AnalysisCatalog& reference = plan.catalogs[0];
    const auto reportReference = [&](const std::string& tail) {
        run.reportStage(33, kStageAnalyze,
                        "Reference catalog \xC2\xB7 " + std::to_string(reference.stars.size()) + " stars \xC2\xB7 " +
                            tail);
    };
    if (stored) {
        reportReference("persisted checkpoint");
    } else {
        // Large Lights one at a time on every thread, with one kept working
        // memory; small ones side by side, as many as the budget holds.
        std::vector<const imaging::ImageBuffer*> images;
        for (const imaging::CalibrationFrame& light : run.lights) images.push_back(&light.image);
        const auto jobs = static_cast<std::size_t>(plan.jobs);
        AnalysisWorkspace workspace;
        const std::uint64_t lanes = analysisLightsAtOnce(images, run.settings.maxThreads, analysisMemoryJobs(run));
        analyzeFrames(images, run.settings, run.settings.maxThreads, lanes, workspace,
                      [&](std::size_t i, AnalysisCatalog&& catalog) {
                          plan.catalogs[i] = std::move(catalog);
                          // Progress is reported in steps of `jobs`: with 4 jobs and 10 Lights, at
                          // 5, 9 and 10. Light 0 reports the reference catalog instead.
                          const std::size_t end = i + 1;
                          if (i == 0) {
                              reportReference(std::to_string(std::llround(reference.elapsedMs)) + " ms detection");
                          } else if ((end - 1) % jobs == 0 || end == n) {
                              run.reportStage(stagePercent(33, 17, end, n), kStageAnalyze,
                                              "Analyzed star catalogs " + std::to_string(end) + " of " +
                                                  std::to_string(n));
                          }
                      },
                      run.callbacks.cancel);
    }
    // An affine has six unknowns and each star pair gives two equations, so three pairs are the
    // fewest that can fix one.
    if (reference.stars.size() < 3) return run.fail("Too few stars were detected in the reference Light.");

    std::vector<Registration>& records = run.result.registrations;
    records.resize(n);
    const auto referenceCount = static_cast<std::uint64_t>(reference.stars.size());
    for (std::size_t i = 0; i < n; ++i) {
        recordAnalysis(records[i], plan.catalogs[i]);
        records[i].referenceStars = referenceCount;
    }
    // The reference is never solved against itself, so its record is filled in by hand as a
    // perfect match: full match fraction and all 24 cells.
    Registration& first = records[0];
    first.matchFraction = 1.0;
    first.occupiedCells = 24;
    first.mode = "reference";
    first.valid = true;
    imaging::Metadata& metadata = run.lights[0].image.metadata;
    for (const char* key : {"VLREGX", "VLREGY", "VLRESID"}) metadata[key] = "0";

    const std::vector<Registration> scored = buildRegistrations(run.lights, plan.catalogs, run.settings);
    // Only the four scores are copied; taking the whole record would overwrite the analysis
    // figures and the reference's entries set above.
    for (std::size_t i = 0; i < n && i < scored.size(); ++i) {
        records[i].quality = scored[i].quality;
        records[i].weight = scored[i].weight;
        records[i].transparency = scored[i].transparency;
        records[i].cloud = scored[i].cloud;
    }
    for (Registration& record : records) record.accepted = record.valid;
    run.announceRegistrations();
    return persistRegistered(run, 0);
}

void planRegistrationSolves(RegistrationPlan& plan) {
    RunContext& run = plan.run;
    const std::size_t n = run.lights.size();
    plan.clock = std::chrono::steady_clock::now();
    if (run.settings.ddcRefinement) {
        run.reportStage(35, kStageRegister,
                        "DDC diagnostics begin \xC2\xB7 reference Light 1 \xC2\xB7 setup " +
                            setupLabel(run.lights[0].image) + " \xC2\xB7 linear catalogs only \xC2\xB7 target " +
                            formatMetadataNumber(run.settings.ddcResidualLimitPx) + " px");
    }
    plan.referenceSetup = setupIdentity(run.lights[0].image);
    // Light 0 serves as the first anchor of its own setup.
    plan.anchors[plan.referenceSetup].push_back(0);
    plan.solutions.assign(n, registration::Solution{});
    plan.verified.assign(n, false);
    plan.pending.assign(n, false);
    plan.skyRetried.assign(n, false);
    for (std::size_t i = 1; i < n; ++i) {
        const std::string setup = setupIdentity(run.lights[i].image);
        if (setup == plan.referenceSetup) continue;
        // A list searched in order keeps the foreign setups in the order in which they first
        // appear among the Lights.
        auto found = std::find_if(plan.foreignSetups.begin(), plan.foreignSetups.end(),
                                  [&](const auto& entry) { return entry.first == setup; });
        if (found == plan.foreignSetups.end()) {
            plan.foreignSetups.push_back({setup, {}});
            // Adding an entry may move the list's storage, so the iterator is taken anew.
            found = std::prev(plan.foreignSetups.end());
        }
        found->second.push_back(i);
        // Only Lights of a foreign setup are marked as pending; those of the reference setup skip
        // this step.
        plan.pending[i] = true;
    }
}

}  // namespace velmora::stacking
