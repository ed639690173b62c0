/*
 * Settles which Lights keep a registration: hard ones get a second, wide-field solve, valid
 * transforms are checked against the sky, and the survivors are scored, selected and written to
 * metadata. Light 0 is the reference throughout. Detector threads turn wanted Lights into star
 * lists and solver threads turn those lists into results; they meet in one WideFieldWork, whose
 * mutex guards its queue, flags and counters while they run. solveBesideWideField starts that work
 * beside the ordinary solves, and promoteWideFieldLights later adds what is still lacking. The
 * candidate choice there reads the sky checks stored by dropMisalignedLights, and
 * acceptRegistrations relies on final records.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "registration/pentagon_index.h"
#include "registration/warp_field.h"
#include "runtime/counting.h"
#include "runtime/parallel.h"
#include "stacking/dense_stars.h"
#include "stacking/frame_statistics.h"
#include "stacking/grouping.h"
#include "stacking/integration.h"
#include "stacking/metadata.h"
#include "stacking/registration_stage.h"
#include "stacking/registrations.h"
#include "stacking/run_stages.h"
#include "stacking/sky_alignment.h"

namespace velmora::stacking {

namespace {

constexpr const char* kDot = " \xC2\xB7 ";
// One floor for the whole wide-field path: the reference, a dense re-detection and a candidate's
// own catalog are each held to it, so a Light below it is not solved here.
constexpr std::size_t kWideFieldMinStars = 16;
constexpr std::uint64_t kWideFieldDenseStars = 4500;
constexpr std::uint64_t kWideFieldMaxDimension = 6144;

// The Light's own catalog, or a dense re-detection when that finds enough stars.
std::vector<stardetection::StarRecord> wideFieldStars(const RegistrationPlan& plan, std::size_t index,
                                                      const WideFieldWork& work, DenseStarWorkspace& workspace,
                                                      const CancelPredicate& stopped) {
    const imaging::ImageBuffer& image = plan.run.lights[index].image;
    // Starts as a copy of the catalog, so an image without pixels or a poor re-detection still
    // returns something usable.
    std::vector<stardetection::StarRecord> stars = plan.catalogs[index].stars;
    if (image.isValid()) {
        AnalysisCatalog dense;
        // work.cfa must already hold this Light's verdict, which is why takeCfaVerdicts runs
        // before the worker threads start.
        detectDenseStars(dense, image, work.cfa[index], kWideFieldDenseStars, kWideFieldMaxDimension,
                         plan.run.settings.maxThreads, workspace, stopped);
        // The floor alone decides, not which list is longer: 15 dense stars leave the catalog in
        // place, while 16 replace even a catalog of 300.
        if (dense.stars.size() >= kWideFieldMinStars) stars = std::move(dense.stars);
    }
    return stars;
}

registration::RegistrationOptions wideFieldOptions(const RegistrationPlan& plan, const CancelPredicate& stopped) {
    registration::RegistrationOptions options;
    options.cancel = stopped;
    // The solver's descriptor votes are per-slot and thread-count independent:
    // one slow candidate may then use the threads the others have finished with.
    options.threadCount = solverThreads(plan);
    options.maxProposalStars = 4000;
    return options;
}

// Fills one verdict per Light, in Light order, before the workers exist; they can then read the
// vector without the mutex. A second call finds it filled and returns, so the run-ahead and the
// later stage share the same verdicts.
void takeCfaVerdicts(const RegistrationPlan& plan, WideFieldWork& work) {
    if (!work.cfa.empty()) return;
    for (const imaging::CalibrationFrame& light : plan.run.lights) work.cfa.push_back(hasCfaPattern(light.image));
}

// Two detectors where the memory budget allows two frame-sized jobs (a
// workspace holds one frame-sized plane at full size): one detection does not
// keep every core busy, and the detections set the pace of the stage.
std::uint64_t wideFieldDetectors(const RegistrationPlan& plan, std::uint64_t frames) {
    // With 4 jobs and a single frame this gives min(4, 2, 1) = 1 detector; the outer max keeps one
    // even where jobs is 0.
    return std::max<std::uint64_t>(1, std::min<std::uint64_t>({plan.jobs, 2, frames}));
}

// Reads referenceStars without locking, so call it with the mutex held, after seeing referenceDone
// under the mutex, or while no worker runs. Before the detection it answers false, which is not
// yet a verdict.
bool referenceUsable(const WideFieldWork& work) { return work.referenceStars.size() >= kWideFieldMinStars; }

// What a detector takes next: 0 for the reference, a Light asked for and not
// yet claimed, or nothing yet (false). The reference comes first, once
// anything is asked for; no Light is taken once the reference proved unusable.
bool claimDetection(WideFieldWork& work, std::size_t& claimed) {
    // The caller must hold the mutex. Zero can stand for "no Light found" because index 0 is the
    // reference, which the search skips; the lowest wanted and unclaimed Light wins.
    std::size_t next = 0;
    for (std::size_t i = 1; i < work.wanted.size() && next == 0; ++i) {
        if (work.wanted[i] && !work.entries[i].claimed) next = i;
    }
    if (!work.referenceClaimed) {
        if (next == 0) return false;
        // The Light that prompted this stays unclaimed, so the next call, perhaps from the second
        // detector, picks it up.
        work.referenceClaimed = true;
        claimed = 0;
        return true;
    }
    // While the reference is still being detected, Lights may already be taken; only a finished
    // and unusable reference stops the claims.
    if (next == 0 || (work.referenceDone && !referenceUsable(work))) return false;
    work.entries[next].claimed = true;
    claimed = next;
    return true;
}

// Ends when the list is closed and nothing is left to claim.
void detectWideFieldStars(const RegistrationPlan& plan, WideFieldWork& work, DenseStarWorkspace& workspace,
                          const std::atomic<bool>& stop) {
    // Counts this detector out on every way out, an exception included. Solvers and worker 0 wait
    // for `detecting` to reach 0 and would otherwise wait on until the stop. The lock of the
    // waiting loop lives in an inner block, so it is released before this destructor takes the
    // same mutex.
    struct EndGuard {
        WideFieldWork& work;
        ~EndGuard() {
            const std::lock_guard<std::mutex> lock(work.mutex);
            --work.detecting;
            work.changed.notify_all();
        }
    } guard{work};
    const RunContext& run = plan.run;
    const imaging::ImageBuffer& reference = run.lights[0].image;
    while (true) {
        std::size_t next = 0;
        {
            std::unique_lock<std::mutex> lock(work.mutex);
            bool found = false;
            // Also wakes on `stop`, which is raised without a notification.
            while (!stop.load(std::memory_order_relaxed) && !(found = claimDetection(work, next)) && !work.closed) {
                work.changed.wait_for(lock, std::chrono::milliseconds(20));
            }
            if (!found || stop.load(std::memory_order_relaxed)) return;
        }
        const CancelPredicate stopped = [&stop] { return stop.load(std::memory_order_relaxed); };
        // Runs without the mutex, since a detection can take seconds and the other workers need
        // the queue meanwhile.
        std::vector<stardetection::StarRecord> stars = wideFieldStars(plan, next, work, workspace, stopped);
        if (next == 0) {
            registration::UniversalProjectiveIndex index;
            // A thin reference leaves the index empty; solvers test referenceUsable before they
            // touch it.
            if (stars.size() >= kWideFieldMinStars) {
                index = registration::buildUniversalProjectiveIndex(
                    buildWideFieldCatalog(stars, reference.width, reference.height), wideFieldOptions(plan, {}));
            }
            // Stars and index are stored in the same locked section that sets referenceDone, so a
            // thread that sees the flag also sees both complete.
            const std::lock_guard<std::mutex> lock(work.mutex);
            work.referenceStars = std::move(stars);
            work.referenceIndex = std::move(index);
            work.referenceDone = true;
            work.changed.notify_all();
            // The reference never enters the ready queue, so it is not solved against itself.
            continue;
        }
        const std::lock_guard<std::mutex> lock(work.mutex);
        work.entries[next].stars = std::move(stars);
        work.entries[next].detected = true;
        // Queued only after its stars are in place: from here on the entry belongs to the solver
        // that pops it.
        work.ready.push_back(next);
        work.changed.notify_all();
    }
}

void solveWideFieldLights(const RegistrationPlan& plan, WideFieldWork& work, const std::atomic<bool>& stop) {
    const registration::RegistrationOptions options =
        wideFieldOptions(plan, [&stop] { return stop.load(std::memory_order_relaxed); });
    while (true) {
        std::size_t i = 0;
        {
            std::unique_lock<std::mutex> lock(work.mutex);
            // A queued Light alone is not enough, because the solve reads the reference index;
            // Lights detected early wait here for it.
            const auto startable = [&] { return !work.ready.empty() && work.referenceDone; };
            // Once no detector is left, nothing can be added to the queue, so waiting longer would
            // be pointless.
            while (!startable() && work.detecting > 0 && !stop.load(std::memory_order_relaxed)) {
                work.changed.wait_for(lock, std::chrono::milliseconds(20));
            }
            // Tested again because the loop also ends when the detectors have gone: Lights still
            // queued are solved before the solver leaves.
            if (!startable() || stop.load(std::memory_order_relaxed)) return;
            i = work.ready.front();
            work.ready.pop_front();
            // Raised in the same locked section as the pop. Otherwise worker 0 could see an empty
            // queue and no running solve, and finish while this Light is still in hand.
            ++work.solving;
        }
        registration::WideFieldResult result;
        // Read without the mutex: the detector is done with this entry and the pop gave it to one
        // solver alone.
        const std::vector<stardetection::StarRecord>& stars = work.entries[i].stars;
        // When either side has too few stars the default result is stored; evaluateWideField
        // passes over such a Light by its star count and does not look at the result.
        if (referenceUsable(work) && stars.size() >= kWideFieldMinStars) {
            const imaging::ImageBuffer& image = plan.run.lights[i].image;
            result = registration::registerWideField(work.referenceIndex,
                                                     buildWideFieldCatalog(stars, image.width, image.height), options);
        }
        const std::lock_guard<std::mutex> lock(work.mutex);
        work.entries[i].result = std::move(result);
        --work.solving;
        work.changed.notify_all();
    }
}

// Worker 0 is the run's thread: it runs `solves` (if any) and then waits for
// the wide-field work, polling cancel, which is only ever called from the
// run's thread. A cancel it throws raises `stop`, which the detections and
// solves hear between their bands and steps: one of them takes seconds.
void runWideFieldWork(const RegistrationPlan& plan, WideFieldWork& work, const std::function<void()>* solves,
                      std::uint64_t detectors, std::uint64_t solvers) {
    const RunContext& run = plan.run;
    // Detector n uses workspace n - 1 and no other, so the workspaces need no lock. They are kept
    // between runs and released in promoteWideFieldLights.
    if (work.workspaces.size() < detectors) work.workspaces.resize(static_cast<std::size_t>(detectors));
    {
        const std::lock_guard<std::mutex> lock(work.mutex);
        // Set before the threads start: a solver that came first and saw 0 with an empty queue
        // would leave at once.
        work.detecting = static_cast<std::size_t>(detectors);
    }
    runtime::runOnWorkerThreads(
        1 + detectors + solvers,
        [&](std::uint64_t worker, const std::atomic<bool>& stop) {
            if (worker == 0) {
                if (solves != nullptr) (*solves)();
                // Closing has to wait for the solves, since they may still ask for Lights; without
                // it the detectors would never leave their loop.
                closeWideField(work);
                std::unique_lock<std::mutex> lock(work.mutex);
                while (!stop.load(std::memory_order_relaxed) &&
                       !(work.detecting == 0 && work.ready.empty() && work.solving == 0)) {
                    work.changed.wait_for(lock, std::chrono::milliseconds(20));
                    // The cancel callback runs without the mutex, so a slow one does not hold up
                    // the workers, and a throw leaves with the mutex free.
                    lock.unlock();
                    throwIfCancelled(run.callbacks.cancel);
                    lock.lock();
                }
            } else if (worker <= detectors) {
                detectWideFieldStars(plan, work, work.workspaces[static_cast<std::size_t>(worker - 1)], stop);
            } else {
                solveWideFieldLights(plan, work, stop);
            }
        },
        runtime::CallerRole::runsWorkerZero);
}

bool containsText(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

void promote(RegistrationPlan& plan, std::size_t index, const registration::WideFieldResult& result,
             std::string text, std::size_t referenceCount, std::size_t sourceCount) {
    RunContext& run = plan.run;
    Registration& record = run.result.registrations[index];
    const registration::Homography& h = result.field.homography;
    const registration::WarpResidualStatistics& audit = result.auditFinal;
    // Puts the homography's entries in the order a, b, c, d, dx, dy. The terms h[6] and h[7] have
    // no place in an affine, so the record's affine is only part of the transform and the
    // serialized text carries the whole field.
    setAffine(record, {h[0], h[1], h[3], h[4], h[2], h[5]});
    record.transformText = std::move(text);
    record.mode = result.method + "+auto-promoted";
    record.exclusionReason.clear();
    record.referenceStars = referenceCount;
    record.frameStars = sourceCount;
    record.matches = result.matchedPairs;
    // The max with 1 keeps the division defined if a star count is 0.
    record.matchFraction = static_cast<double>(record.matches) /
                           static_cast<double>(std::max<std::uint64_t>(1, std::min(referenceCount, sourceCount)));
    record.rmsResidual = audit.rms;
    record.medianResidual = audit.median;
    // The audit's figures are fitted to the record's fields: p90 and the robust maximum take its
    // p95, p99 takes its maximum, and the center and edge fields take means. Compare them with
    // care to records filled by copyCheckToRegistration.
    record.p90Residual = audit.p95;
    record.p95Residual = audit.p95;
    record.robustMaxResidual = audit.p95;
    record.p99Residual = audit.max;
    record.maxResidual = audit.max;
    record.centerRms = audit.centerMean;
    record.edgeRms = audit.edgeMean;
    // The full count of the 6 x 4 grid, set here rather than measured.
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

// Messages and promotions follow in candidate order, whichever Lights were
// worked out ahead.
void evaluateWideField(RegistrationPlan& plan, WideFieldWork& work, const std::vector<std::size_t>& candidates) {
    const RunContext& run = plan.run;
    run.reportStage(64, kStageRegister,
                    "Evaluating shared Wide-Field registration for " + std::to_string(candidates.size()) +
                        " candidate frame(s)");
    takeCfaVerdicts(plan, work);
    std::uint64_t missing = 0;
    for (const std::size_t i : candidates) {
        // A Light detected by the run-ahead also has its result, because that run, unless stopped,
        // ends only with the queue empty and no solve running.
        if (work.entries[i].detected) continue;
        work.wanted[i] = true;
        ++missing;
    }
    // Written without the mutex, as no worker is running at this point.
    work.closed = true;
    // If the run-ahead covered all candidates, missing is 0 and no thread is started. With an
    // unusable reference, further detections could not lead to a solve, so they are skipped too.
    if (!work.referenceDone || (missing > 0 && referenceUsable(work))) {
        runWideFieldWork(plan, work, nullptr, wideFieldDetectors(plan, missing + 1),
                         std::min<std::uint64_t>(solverThreads(plan), std::max<std::uint64_t>(missing, 1)));
    }
    work.workspaces.clear();
    if (!referenceUsable(work)) return;

    for (const std::size_t i : candidates) {
        const WideFieldWork::Entry& entry = work.entries[i];
        if (entry.stars.size() < kWideFieldMinStars) continue;
        const registration::WideFieldResult& result = entry.result;
        if (!result.success) {
            run.reportStage(64, kStageRegister,
                            "Wide-Field candidate Light " + std::to_string(i + 1) + " rejected" + kDot + result.reason);
            Registration& record = run.result.registrations[i];
            // Only a Light that was already invalid gets the extra reason. A valid one keeps its
            // earlier registration, and its exclusionReason has to stay empty.
            if (!record.valid) record.exclusionReason += "; the wide-field solve failed too (" + result.reason + ")";
            continue;
        }
        if (!promotesWideField(run.result.registrations[i], result)) continue;
        std::string text = registration::serializeWarpField(result.field);
        // Without the text the record would have lost its warp and kept only the affine part, so
        // the earlier registration stays.
        if (text.empty()) continue;
        promote(plan, i, result, std::move(text), work.referenceStars.size(), entry.stars.size());
    }
}

// What one worker finds out about one Light. Workers only fill these; dropMisalignedLights applies
// them afterwards in Light order. The retry fields carry meaning only when the first alignment did
// not pass.
struct SkyVerdict {
    SkyAlignment alignment;
    bool retried = false;
    Registration retry;  // valid when a solve on the sky alone aligns the Light
    SkyAlignment retryAlignment;
    std::size_t fixedStars = 0;
};

// A fixed camera shows the reference its foreground at the very same pixels:
// a solve may align that and leave the turning sky behind. The Light is
// solved once more on the stars the two frames do not share pixel for pixel.
Registration solveOnSkyAlone(const RegistrationPlan& plan, std::size_t index, std::size_t& fixedStars,
                             const CancelPredicate& cancel) {
    const std::vector<stardetection::StarRecord>& frame = plan.catalogs[index].stars;
    // Both lists are filtered, each against the other, so a foreground point is missing on both
    // sides and cannot pair up again.
    const std::vector<stardetection::StarRecord> referenceSky = withoutSharedPixels(plan.referenceStars(), frame);
    const std::vector<stardetection::StarRecord> frameSky = withoutSharedPixels(frame, plan.referenceStars());
    fixedStars = frame.size() - frameSky.size();
    // The copy keeps the Light's star analysis, such as fwhm and noise; it stays invalid until the
    // new solve has passed each test below.
    Registration record = plan.run.result.registrations[index];
    record.valid = false;
    // With no fixed stars the solve would see the same lists again, and an affine with six
    // unknowns needs three star pairs.
    if (fixedStars == 0 || frameSky.size() < 3 || referenceSky.size() < 3) return record;
    const registration::Solution solution = solveLightStars(plan, index, true, referenceSky, frameSky, &cancel);
    if (!solution.valid) return record;
    const RegistrationCheck fit = verifyRegistrationOnStars(referenceSky, frameSky, solution.affine, nullptr);
    if (!fit.passed) return record;
    // Takes the affine from the check, not from the solver, because the check has shifted it onto
    // the matched stars and its residuals belong to that shifted version.
    setAffine(record, fit.affine);
    copyCheckToRegistration(record, fit);
    record.referenceStars = referenceSky.size();
    record.frameStars = frameSky.size();
    // The old warp or grid belonged to the rejected transform and would bend the new one.
    record.transformText.clear();
    record.edgeDistortion = false;
    record.mode = "sky-retry-" + solution.method + "+catalog-verified";
    record.valid = true;
    return record;
}

SkyVerdict judgeSky(const RegistrationPlan& plan, std::size_t index, bool retried, const CancelPredicate& cancel) {
    const imaging::ImageBuffer& reference = plan.run.lights[0].image;
    const auto width = static_cast<double>(reference.width);
    const auto height = static_cast<double>(reference.height);
    const std::vector<stardetection::StarRecord>& frame = plan.catalogs[index].stars;
    SkyVerdict verdict;
    verdict.alignment = checkSkyAlignment(plan.referenceStars(), frame,
                                          registrationPointMap(plan.run.result.registrations[index]), width, height);
    // A Light gets one retry: when the caller says it has had it, the failed alignment is final.
    if (verdict.alignment.passed || retried) return verdict;
    verdict.retried = true;
    Registration retry = solveOnSkyAlone(plan, index, verdict.fixedStars, cancel);
    if (!retry.valid || cancel()) return verdict;
    // The retry was solved on the filtered stars but is judged on the full catalogs, by the same
    // test its predecessor failed.
    const SkyAlignment again =
        checkSkyAlignment(plan.referenceStars(), frame, registrationPointMap(retry), width, height);
    // The verdict keeps the first alignment, so the exclusion text describes the transform that is
    // on record.
    if (!again.passed) return verdict;
    verdict.retry = std::move(retry);
    verdict.retryAlignment = again;
    return verdict;
}

}  // namespace

bool isWideFieldCandidate(const Registration& registration, std::uint64_t width, std::uint64_t height,
                          std::size_t catalogStars, const SkyAlignment* sky) noexcept {
    if (width == 0 || height == 0 || catalogStars < kWideFieldMinStars) return false;
    if (!registration.valid) return true;
    // With a center of 0.6 the limit is 1.35 * 0.6 + 0.1 = 0.91, so an edge of 0.95 counts as
    // biased. With a center of 0.3 the formula gives 0.505 and the floor of 0.75 applies, which
    // keeps small residuals from triggering a solve.
    const auto outerBiased = [](double edge, double center) { return edge > std::max(0.75, 1.35 * center + 0.1); };
    // The solver's nonlinear flag weighs the foreground's matches too: on the
    // sky, a bent field shows in its edge pairs.
    if (sky != nullptr && sky->checked && sky->passed) {
        return outerBiased(sky->skyEdgeRms, sky->skyCenterRms) || sky->skyRms > 0.55;
    }
    return registration.edgeDistortion || outerBiased(registration.edgeRms, registration.centerRms) ||
           registration.rmsResidual > 0.55;
}

bool promotesWideField(const Registration& current, const registration::WideFieldResult& result) noexcept {
    if (!result.success) return false;
    // An unregistered Light has nothing to lose, so any successful solve is taken, whatever its
    // residual.
    if (!current.valid) return true;
    const bool nonlinear = containsText(result.method, "projective") || result.field.mesh.enabled;
    // A registered Light changes only for a nonlinear model with a strictly smaller RMS: against
    // 0.60, an audit of 0.58 wins and 0.60 does not. A plain affine result does not replace it.
    return nonlinear && std::isfinite(result.auditFinal.rms) && result.auditFinal.rms < current.rmsResidual;
}

// Asking twice is harmless, since a claimed Light is not claimed again. The index must be 1 or
// more; claimDetection does not look at 0.
void askWideField(WideFieldWork& work, std::size_t index) {
    const std::lock_guard<std::mutex> lock(work.mutex);
    work.wanted[index] = true;
    work.changed.notify_all();
}

void closeWideField(WideFieldWork& work) {
    const std::lock_guard<std::mutex> lock(work.mutex);
    work.closed = true;
    work.changed.notify_all();
}

// A guess made from the solution, before the final record exists. A wrong yes costs only computing
// time and a wrong no is made up for later, because promoteWideFieldLights draws its own list.
bool isLikelyWideFieldCandidate(const RegistrationPlan& plan, std::size_t index) {
    const registration::Solution& solution = plan.solutions[index];
    if (plan.catalogs[index].stars.size() < kWideFieldMinStars) return false;
    // An invalid solution is a likely candidate, a valid one without edge distortion is not; only
    // a valid one with the flag goes on to the sky check.
    if (!solution.valid || !solution.edgeDistortion) return !solution.valid;
    // The flag weighs a fixed camera's foreground too: the sky decides, as it
    // will for the candidate list.
    const imaging::ImageBuffer& reference = plan.run.lights[0].image;
    // Its residuals stay 0, so when the sky check gives no passing answer the flag alone makes the
    // Light a candidate.
    Registration record;
    record.valid = true;
    record.edgeDistortion = true;
    setAffine(record, solution.affine);
    const SkyAlignment sky =
        checkSkyAlignment(plan.referenceStars(), plan.catalogs[index].stars, registrationPointMap(record),
                          static_cast<double>(reference.width), static_cast<double>(reference.height));
    return isWideFieldCandidate(record, reference.width, reference.height, plan.catalogs[index].stars.size(), &sky);
}

void solveBesideWideField(RegistrationPlan& plan, WideFieldWork& work,
                          const std::function<void(WideFieldWork*)>& solves) {
    const RunContext& run = plan.run;
    const imaging::ImageBuffer& reference = run.lights[0].image;
    // With one thread the work waits for the stage, where it would run anyway.
    const bool ahead = run.settings.maxThreads != 1 && run.lights.size() > 1 && reference.width > 0 &&
                       reference.height > 0 && plan.referenceStars().size() >= kWideFieldMinStars;
    if (!ahead) {
        // Null tells the callback that no work runs beside it and there is nobody to ask.
        solves(nullptr);
        return;
    }
    takeCfaVerdicts(plan, work);
    const std::function<void()> main = [&] { solves(&work); };
    // The reference is detected but not solved, hence one solver fewer than there are Lights at
    // most; `ahead` has made sure there are at least two.
    runWideFieldWork(plan, work, &main, wideFieldDetectors(plan, run.lights.size()),
                     std::min<std::uint64_t>(solverThreads(plan), run.lights.size() - 1));
}

void promoteWideFieldLights(RegistrationPlan& plan, WideFieldWork& work) {
    const RunContext& run = plan.run;
    std::vector<std::size_t> candidates;
    for (std::size_t i = 1; i < run.lights.size(); ++i) {
        const imaging::ImageBuffer& image = run.lights[i].image;
        // Without a stored check the record's own residuals decide.
        const SkyAlignment* sky = i < plan.skyChecks.size() ? &plan.skyChecks[i] : nullptr;
        if (isWideFieldCandidate(run.result.registrations[i], image.width, image.height, plan.catalogs[i].stars.size(),
                                 sky)) {
            candidates.push_back(i);
        }
    }
    const imaging::ImageBuffer& reference = run.lights[0].image;
    // The size test matters because buildWideFieldCatalog throws on a zero side; the candidates'
    // own sizes were tested by isWideFieldCandidate.
    if (!candidates.empty() && reference.width > 0 && reference.height > 0 &&
        plan.referenceStars().size() >= kWideFieldMinStars) {
        evaluateWideField(plan, work, candidates);
    }
    work.workspaces.clear();
    if (run.settings.ddcRefinement) {
        std::size_t nonlinear = 0;
        // Counted after the promotions, so a Light promoted with a mesh is included.
        for (const Registration& r : run.result.registrations) nonlinear += r.valid && r.edgeDistortion ? 1 : 0;
        const std::int64_t elapsed = runtime::elapsedWholeMs(plan.clock);
        run.reportStage(65, kStageRegister,
                        "DDC diagnostic summary \xC2\xB7 " + std::to_string(nonlinear) +
                            " nonlinear candidate(s) \xC2\xB7 registration stage " + std::to_string(elapsed) + " ms");
    }
}

void dropMisalignedLights(RegistrationPlan& plan) {
    RunContext& run = plan.run;
    std::vector<std::size_t> checked;
    for (std::size_t i = 1; i < run.result.registrations.size() && i < plan.catalogs.size(); ++i) {
        if (run.result.registrations[i].valid) checked.push_back(i);
    }
    // resize keeps the flags of an earlier call, so the single sky retry stays spent, while the
    // checks are cleared because the transforms may have changed.
    plan.skyRetried.resize(run.result.registrations.size(), false);
    plan.skyChecks.assign(run.result.registrations.size(), SkyAlignment{});
    std::vector<SkyVerdict> verdicts(checked.size());
    throwIfCancelled(run.callbacks.cancel);
    // The retries' solves can take seconds: they hear the cancel too, and
    // once it has said yes no verdict (cut short by it) is taken.
    std::atomic<bool> heard{false};
    // Remembers the first yes, so a callback that answers yes only once still ends all workers.
    const CancelPredicate cancel = [&] {
        if (!heard.load() && run.callbacks.cancel && run.callbacks.cancel()) heard.store(true);
        return heard.load();
    };
    runtime::parallelFor(checked.size(), solverThreads(plan), [&](std::uint64_t k) {
        if (cancel()) return;
        const std::size_t i = checked[static_cast<std::size_t>(k)];
        // Each worker writes its own slot and only reads the records, so no lock is needed.
        verdicts[k] = judgeSky(plan, i, plan.skyRetried[i], cancel);
    });
    if (heard.load()) throw CancellationRequested{};
    for (std::size_t k = 0; k < checked.size(); ++k) {
        const std::size_t i = checked[k];
        SkyVerdict& verdict = verdicts[k];
        if (verdict.alignment.passed) {
            plan.skyChecks[i] = verdict.alignment;
            continue;
        }
        Registration& record = run.result.registrations[i];
        const std::string number = std::to_string(i + 1);
        plan.skyRetried[i] = plan.skyRetried[i] || verdict.retried;
        if (verdict.retry.valid) {
            record = std::move(verdict.retry);
            plan.skyChecks[i] = verdict.retryAlignment;
            writeRegistrationKeys(run.lights[i].image.metadata, record);
            run.reportStage(64, kStageRegister,
                            "Registered Light " + number + " again on its sky alone" + kDot +
                                std::to_string(verdict.fixedStars) + " fixed stars set aside");
            continue;
        }
        // The Light can still come back: being invalid makes it a wide-field candidate, and
        // promote sets valid again and clears the reason.
        record.valid = false;
        record.accepted = false;
        const std::string why = describeSkyAlignment(verdict.alignment);
        record.exclusionReason = "its transform does not carry its sky onto the reference's: " + why;
        run.reportStage(64, kStageRegister, "Excluded Light " + number + kDot + why);
    }
}

double registrationScore(const Registration& registration) noexcept {
    const std::uint64_t smaller = std::min(registration.referenceStars, registration.frameStars);
    const double fraction = std::clamp(static_cast<double>(registration.matches) /
                                           static_cast<double>(std::max<std::uint64_t>(1, smaller)),
                                       0.0, 1.0);
    // An RMS of 0.75 with 60 matches of 100 possible gives 0.65 * 0.368 + 0.35 * 0.6 = 0.449, a
    // score of about 44.9. A NaN residual ends as 0.
    const double score = (0.65 * std::exp(-registration.rmsResidual / 0.75) + 0.35 * fraction) * 100.0;
    return std::isfinite(score) ? std::clamp(score, 0.0, 100.0) : 0.0;
}

// A false return does not always mean failure: a run that is to stop after registration also ends
// here with false, with registrationComplete set.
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
        // Only the three scores are taken over; the rest of each scored record is dropped, so the
        // registration found above stays untouched.
        record.quality = scored[i].quality;
        record.transparency = scored[i].transparency;
        record.cloud = scored[i].cloud;
        // With weighting on, a quality of 80 gives 0.25 + 0.6 = 0.85, and a quality of 0 still
        // leaves 0.25, so a poor but valid Light is not silenced by its weight.
        record.weight = !record.valid                      ? 0.0
                        : !run.settings.qualityWeighting ? 1.0
                                                         : 0.25 + 0.75 * record.quality / 100.0;
        record.accepted = false;
    }
    if (std::none_of(records.begin(), records.end(), [](const Registration& r) { return r.valid; })) {
        return run.fail("No Light frame could be registered.");
    }
    // The loops above cleared every accepted flag, so VLACCEPT below shows what this selection
    // leaves.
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
            // The first failed write ends the loop; Lights before it have already been handed
            // over.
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
