#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "registration/pentagon_index.h"
#include "registration/warp_field.h"
#include "runtime/parallel.h"
#include "stacking/dense_stars.h"
#include "stacking/grouping.h"
#include "stacking/integration.h"
#include "stacking/metadata.h"
#include "stacking/registration_stage.h"
#include "stacking/registrations.h"
#include "stacking/run_stages.h"

namespace velmora::stacking {

namespace {

constexpr const char* kDot = " \xC2\xB7 ";
constexpr std::size_t kWideFieldMinStars = 16;
constexpr std::uint64_t kWideFieldDenseStars = 4500;
constexpr std::uint64_t kWideFieldMaxDimension = 6144;

// The Light's own catalog, or a dense re-detection when that finds enough stars.
std::vector<stardetection::StarRecord> wideFieldStars(const RegistrationPlan& plan, std::size_t index,
                                                      std::uint64_t threads, DenseStarWorkspace& workspace) {
    const imaging::ImageBuffer& image = plan.run.lights[index].image;
    std::vector<stardetection::StarRecord> stars = plan.catalogs[index].stars;
    if (image.isValid()) {
        AnalysisCatalog dense;
        detectDenseStars(dense, image, kWideFieldDenseStars, kWideFieldMaxDimension, threads, workspace);
        if (dense.stars.size() >= kWideFieldMinStars) stars = std::move(dense.stars);
    }
    return stars;
}

bool containsText(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

void promote(RegistrationPlan& plan, std::size_t index, const registration::WideFieldResult& result,
             std::string text, std::size_t referenceCount, std::size_t sourceCount) {
    RunContext& run = plan.run;
    Registration& record = run.result.registrations[index];
    const registration::Homography& h = result.field.homography;
    const registration::WarpResidualStatistics& audit = result.auditFinal;
    setAffine(record, {h[0], h[1], h[3], h[4], h[2], h[5]});
    record.transformText = std::move(text);
    record.mode = result.method + "+auto-promoted";
    record.referenceStars = referenceCount;
    record.frameStars = sourceCount;
    record.matches = result.matchedPairs;
    record.matchFraction = static_cast<double>(record.matches) /
                           static_cast<double>(std::max<std::uint64_t>(1, std::min(referenceCount, sourceCount)));
    record.rmsResidual = audit.rms;
    record.medianResidual = audit.median;
    record.p90Residual = audit.p95;
    record.p95Residual = audit.p95;
    record.robustMaxResidual = audit.p95;
    record.p99Residual = audit.max;
    record.maxResidual = audit.max;
    record.centerRms = audit.centerMean;
    record.edgeRms = audit.edgeMean;
    record.occupiedCells = 24;
    record.edgeDistortion = result.field.mesh.enabled;
    record.valid = true;

    imaging::Metadata& metadata = run.lights[index].image.metadata;
    metadata["VLREGX"] = formatMetadataNumber(record.dx);
    metadata["VLREGY"] = formatMetadataNumber(record.dy);
    metadata["VLRESID"] = formatMetadataNumber(record.rmsResidual);
    metadata["VLREGMOD"] = record.mode;
    run.reportStage(64, kStageRegister,
                    "Wide-Field registration promoted Light " + std::to_string(index + 1) + kDot + record.mode + kDot +
                        "audit RMS " + formatMetadataNumber(record.rmsResidual) + " px" + kDot + "edge " +
                        formatMetadataNumber(record.edgeRms) + " px");
}

// The detections run one after another, each over the whole machine (one
// frame-sized buffer at a time); the solves, which need only the star lists,
// run side by side with them. Messages and promotions then follow in Light order.
void evaluateWideField(RegistrationPlan& plan, const std::vector<std::size_t>& candidates) {
    const RunContext& run = plan.run;
    run.reportStage(64, kStageRegister,
                    "Evaluating shared Wide-Field registration for " + std::to_string(candidates.size()) +
                        " candidate frame(s)");
    const std::uint64_t threads = run.settings.maxThreads;
    // One frame's working memory, reused by every detection of the stage.
    DenseStarWorkspace workspace;
    const std::vector<stardetection::StarRecord> referenceStars = wideFieldStars(plan, 0, threads, workspace);
    if (referenceStars.size() < kWideFieldMinStars) return;
    const imaging::ImageBuffer& reference = run.lights[0].image;
    registration::RegistrationOptions options;
    // The solver's descriptor votes are per-slot and thread-count independent:
    // one slow candidate may then use the threads the others have finished with.
    options.threadCount = solverThreads(plan);
    options.maxProposalStars = 4000;
    const registration::UniversalProjectiveIndex referenceIndex = registration::buildUniversalProjectiveIndex(
        buildWideFieldCatalog(referenceStars, reference.width, reference.height), options);

    // The run's thread detects the candidates' stars in order (polling the
    // cancel predicate before each); the other workers solve each star list as
    // soon as it is ready, so a slow solve overlaps the later detections.
    std::vector<std::vector<stardetection::StarRecord>> sourceStars(candidates.size());
    std::vector<registration::WideFieldResult> results(candidates.size());
    std::mutex mutex;
    std::condition_variable readyChanged;
    std::size_t ready = 0;       // candidates whose star lists are final
    std::size_t claimed = 0;     // of those, handed to a solver
    bool detectionEnded = false;  // all detected, or detection stopped
    const auto endDetection = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        detectionEnded = true;
        readyChanged.notify_all();
    };
    const std::uint64_t solvers = std::min<std::uint64_t>(solverThreads(plan), candidates.size());
    runtime::runOnWorkerThreads(
        solvers + 1,
        [&](std::uint64_t worker, const std::atomic<bool>& stop) {
            if (worker == 0) {
                try {
                    for (std::size_t k = 0; k < candidates.size() && !stop.load(std::memory_order_relaxed); ++k) {
                        throwIfCancelled(run.callbacks.cancel);
                        std::vector<stardetection::StarRecord> stars =
                            wideFieldStars(plan, candidates[k], threads, workspace);
                        const std::lock_guard<std::mutex> lock(mutex);
                        sourceStars[k] = std::move(stars);
                        ready = k + 1;
                        readyChanged.notify_one();
                    }
                } catch (...) {
                    endDetection();
                    throw;
                }
                endDetection();
                return;
            }
            while (true) {
                std::size_t k = 0;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    // Also wakes on `stop`, which is raised without a notification
                    // (a failed worker, or a worker thread that never started).
                    while (!(claimed < ready || detectionEnded || stop.load(std::memory_order_relaxed))) {
                        readyChanged.wait_for(lock, std::chrono::milliseconds(20));
                    }
                    if (claimed >= ready || stop.load(std::memory_order_relaxed)) return;
                    k = claimed++;
                }
                if (sourceStars[k].size() < kWideFieldMinStars) continue;
                const imaging::ImageBuffer& image = run.lights[candidates[k]].image;
                results[k] = registration::registerWideField(
                    referenceIndex, buildWideFieldCatalog(sourceStars[k], image.width, image.height), options);
            }
        },
        runtime::CallerRole::runsWorkerZero);

    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (sourceStars[k].size() < kWideFieldMinStars) continue;
        const std::size_t i = candidates[k];
        const registration::WideFieldResult& result = results[k];
        if (!result.success) {
            run.reportStage(64, kStageRegister,
                            "Wide-Field candidate Light " + std::to_string(i + 1) + " rejected" + kDot + result.reason);
            continue;
        }
        if (!promotesWideField(run.result.registrations[i], result)) continue;
        std::string text = registration::serializeWarpField(result.field);
        if (text.empty()) continue;
        promote(plan, i, result, std::move(text), referenceStars.size(), sourceStars[k].size());
    }
}

}  // namespace

bool isWideFieldCandidate(const Registration& registration, std::uint64_t width, std::uint64_t height,
                          std::size_t catalogStars) noexcept {
    if (width == 0 || height == 0 || catalogStars < kWideFieldMinStars) return false;
    const bool outerBiased =
        registration.valid && registration.edgeRms > std::max(0.75, 1.35 * registration.centerRms + 0.1);
    return !registration.valid || registration.edgeDistortion || outerBiased || registration.rmsResidual > 0.55;
}

bool promotesWideField(const Registration& current, const registration::WideFieldResult& result) noexcept {
    if (!result.success) return false;
    if (!current.valid) return true;
    const bool nonlinear = containsText(result.method, "projective") || result.field.mesh.enabled;
    return nonlinear && std::isfinite(result.auditFinal.rms) && result.auditFinal.rms < current.rmsResidual;
}

void promoteWideFieldLights(RegistrationPlan& plan) {
    const RunContext& run = plan.run;
    std::vector<std::size_t> candidates;
    for (std::size_t i = 1; i < run.lights.size(); ++i) {
        const imaging::ImageBuffer& image = run.lights[i].image;
        if (isWideFieldCandidate(run.result.registrations[i], image.width, image.height,
                                 plan.catalogs[i].stars.size())) {
            candidates.push_back(i);
        }
    }
    const imaging::ImageBuffer& reference = run.lights[0].image;
    if (!candidates.empty() && reference.width > 0 && reference.height > 0 &&
        plan.referenceStars().size() >= kWideFieldMinStars) {
        evaluateWideField(plan, candidates);
    }
    if (run.settings.ddcRefinement) {
        std::size_t nonlinear = 0;
        for (const Registration& r : run.result.registrations) nonlinear += r.valid && r.edgeDistortion ? 1 : 0;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - plan.clock);
        run.reportStage(65, kStageRegister,
                        "DDC diagnostic summary \xC2\xB7 " + std::to_string(nonlinear) +
                            " nonlinear candidate(s) \xC2\xB7 registration stage " + std::to_string(elapsed.count()) +
                            " ms");
    }
}

double registrationScore(const Registration& registration) noexcept {
    const std::uint64_t smaller = std::min(registration.referenceStars, registration.frameStars);
    const double fraction = std::clamp(static_cast<double>(registration.matches) /
                                           static_cast<double>(std::max<std::uint64_t>(1, smaller)),
                                       0.0, 1.0);
    const double score = (0.65 * std::exp(-registration.rmsResidual / 0.75) + 0.35 * fraction) * 100.0;
    return std::isfinite(score) ? std::clamp(score, 0.0, 100.0) : 0.0;
}

bool acceptRegistrations(RegistrationPlan& plan) {
    RunContext& run = plan.run;
    std::vector<Registration>& records = run.result.registrations;
    for (Registration& record : records) {
        if (!record.valid) {
            record.weight = 0.0;
            record.accepted = false;
            continue;
        }
        record.registrationScore = registrationScore(record);
        record.accepted = false;
    }
    const std::vector<Registration> scored = buildRegistrations(run.lights, plan.catalogs, run.settings);
    for (std::size_t i = 0; i < records.size() && i < scored.size(); ++i) {
        Registration& record = records[i];
        record.quality = scored[i].quality;
        record.transparency = scored[i].transparency;
        record.cloud = scored[i].cloud;
        record.weight = !record.valid                      ? 0.0
                        : !run.settings.qualityWeighting ? 1.0
                                                         : 0.25 + 0.75 * record.quality / 100.0;
        record.accepted = false;
    }
    if (std::none_of(records.begin(), records.end(), [](const Registration& r) { return r.valid; })) {
        return run.fail("No Light frame could be registered.");
    }
    selectLightsByQuality(run);

    for (std::size_t i = 0; i < records.size() && i < run.lights.size(); ++i) {
        const Registration& record = records[i];
        if (!record.valid) continue;
        imaging::Metadata& metadata = run.lights[i].image.metadata;
        writeRegistrationKeys(metadata, record);
        metadata["VLREGSCR"] = formatMetadataNumber(record.registrationScore);
        writeAliasedMetadata(metadata, kQualityKey, formatMetadataNumber(record.quality));
        metadata["VLWEIGHT"] = formatMetadataNumber(record.weight);
        metadata["VLACCEPT"] = record.accepted ? "1" : "0";
        if (run.callbacks.persistArtifact) {
            std::string error;
            if (!run.callbacks.persistArtifact("Registered", i, run.lights[i].image, error)) return run.fail(error);
        }
    }
    run.announceRegistrations();
    if (run.settings.stopAfterRegistration) {
        run.result.registrationComplete = true;
        run.reportStage(100, kStageRegister, "Light registration complete");
        return false;
    }
    return true;
}

}  // namespace velmora::stacking
