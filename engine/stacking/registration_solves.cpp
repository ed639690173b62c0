#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "registration/pattern_cascade.h"
#include "runtime/parallel.h"
#include "stacking/frame_analysis.h"
#include "stacking/grouping.h"
#include "stacking/integration.h"
#include "stacking/metadata.h"
#include "stacking/phase_correlation.h"
#include "stacking/registration_stage.h"

namespace velmora::stacking {

namespace {

constexpr const char* kDot = " \xC2\xB7 ";

std::string lightNumber(std::size_t index) { return std::to_string(index + 1); }

std::uint32_t setupMode(const RegistrationPlan& plan, const std::string& setup) {
    return setup == plan.referenceSetup ? 0U : 1U;
}

// The search of the sequential pass: around the expected place, within maxShiftPx.
registration::RegistrationProfile passProfile(const RegistrationPlan& plan, std::uint32_t mode) {
    const imaging::ImageBuffer& reference = plan.run.lights[0].image;
    return registration::makeRegistrationProfile(
        mode, {reference.width, reference.height, plan.run.settings.maxShiftPx, false});
}

Affine affineOf(const Registration& record) noexcept {
    return {record.a, record.b, record.c, record.d, record.dx, record.dy};
}


void fillFromSolution(Registration& record, const registration::Solution& solution, const AnalysisCatalog& catalog) {
    setAffine(record, solution.affine);
    record.rotationDegrees = solution.rotationDeg;  // the solver's own, not the matrix's
    record.scale = solution.scale;
    record.mode = solution.method;
    record.referenceStars = solution.referenceStars;
    record.frameStars = solution.frameStars;
    record.matches = solution.matches;
    record.rmsResidual = solution.rmsResidual;
    record.medianResidual = solution.medianResidual;
    record.maxResidual = solution.maxResidual;
    record.centerRms = solution.innerMeanResidual;
    record.edgeRms = solution.outerMeanResidual;
    record.occupiedCells = solution.occupiedCells;
    record.edgeDistortion = solution.edgeDistortion;
    record.valid = solution.valid;
    copyAnalysisMeasures(record, catalog);
}

// Walks the Light's setup anchors, newest first, for an accepted earlier
// Light it can be solved against; the anchor's own registration then carries
// it onto the reference.
void chainThroughAnchors(const RegistrationPlan& plan, std::size_t index, LightPass& pass) {
    const RunContext& run = plan.run;
    const auto found = plan.anchors.find(pass.setup);
    if (found == plan.anchors.end()) return;
    const std::vector<std::size_t> anchors = found->second;
    for (auto it = anchors.rbegin(); it != anchors.rend(); ++it) {
        const std::size_t j = *it;
        if (j >= index || !run.result.registrations[j].valid) continue;
        const imaging::ImageBuffer& anchorImage = run.lights[j].image;
        const registration::RegistrationProfile profile = registration::makeRegistrationProfile(
            0, {anchorImage.width, anchorImage.height, run.settings.maxShiftPx, false});
        registration::Solution solution =
            registration::registerStarPatterns(plan.catalogs[j].stars, plan.catalogs[index].stars, profile);
        if (!solution.valid) continue;
        pass.anchorAffine = solution.affine;
        pass.anchorUsed = true;
        solution.affine = composeAffine(affineOf(run.result.registrations[j]), solution.affine);
        const Affine& m = solution.affine;
        solution.rotationDeg = std::atan2(m[2], m[0]) * 180.0 / 3.141592653589793;
        solution.scale = std::sqrt(std::fabs(m[0] * m[3] - m[1] * m[2]));
        solution.method = "setup-anchor-" + solution.method;
        pass.solution = std::move(solution);
        tellPass(plan, pass, "Reused global-bound setup anchor Light " + lightNumber(j));
        return;
    }
}

// The correlation peaks a Light's seeded solves try, strongest first.
constexpr std::size_t kSeedPeaks = 4;

registration::Solution solveWithSeed(const RegistrationPlan& plan, std::size_t index, const LightPass& pass,
                                     std::pair<double, double> seed) {
    registration::RegistrationProfile seeded = pass.profile;
    seeded.useSeed = true;
    seeded.seedDx = seed.first;
    seeded.seedDy = seed.second;
    return registration::registerStarPatterns(plan.referenceStars(), plan.catalogs[index].stars, seeded);
}

std::vector<std::pair<double, double>> correlationSeeds(const RegistrationPlan& plan, std::size_t index) {
    const RunContext& run = plan.run;
    return phaseCorrelationPeaks(run.lights[0].image, run.lights[index].image, run.settings.maxShiftPx, kSeedPeaks);
}

// Whether a solution carries the Light's catalog onto the reference well
// enough for the pass to keep it.
bool confirmedSolution(const RegistrationPlan& plan, std::size_t index, const LightPass& pass,
                       const registration::Solution& solution) {
    if (!solution.valid) return false;
    const imaging::ImageBuffer& image = plan.run.lights[index].image;
    return verifyRegistrationOnStars(plan.referenceStars(), plan.catalogs[index].stars, solution.affine, nullptr)
               .passed ||
           isSolverVerified(solution, pass.anchorUsed, solution.affine, image.width, image.height,
                            plan.run.settings.maxShiftPx);
}

// The solve of a Light that nothing found from its star patterns alone. The
// strongest correlation peak can be false (a fixed pattern, a trail), so each
// peak seeds a solve in turn until one is confirmed on the catalogs, and a
// search without a seed over the whole frame comes last. With nothing
// confirmed, the first valid solution goes on to the pass's own checks.
registration::Solution solveFromCorrelationPeaks(const RegistrationPlan& plan, std::size_t index, LightPass& pass) {
    registration::Solution firstValid;
    for (const auto& seed : correlationSeeds(plan, index)) {
        tellPass(plan, pass,
                 "Image-correlation seed for Light " + lightNumber(index) + kDot + formatMetadataNumber(seed.first) +
                     ", " + formatMetadataNumber(seed.second));
        registration::Solution solution = solveWithSeed(plan, index, pass, seed);
        if (confirmedSolution(plan, index, pass, solution)) return solution;
        if (solution.valid && !firstValid.valid) firstValid = std::move(solution);
    }
    // A Light of another setup has just been searched without a seed.
    if (pass.setup != plan.referenceSetup) return firstValid;
    registration::Solution searched = solveLightRegistration(plan, index, true);
    if (confirmedSolution(plan, index, pass, searched) || !firstValid.valid) return searched;
    return firstValid;
}

// A retry's solution replaces the pass's when its catalog fit (with the
// pass's grid, if any) is accepted over the current one; the fit then becomes
// the current fit.
bool retryAccepted(const RegistrationPlan& plan, std::size_t index, LightPass& pass,
                   const registration::Solution& solution) {
    if (!solution.valid) return false;
    RegistrationCheck fit = verifyRegistrationOnStars(plan.referenceStars(), plan.catalogs[index].stars,
                                                      solution.affine,
                                                      isResidualGridValid(pass.grid) ? &pass.grid : nullptr);
    if (!acceptRegistration(fit, pass.fit, 1.0)) return false;
    pass.fit = std::move(fit);
    return true;
}

// The pass of one Light up to its settled record. It writes only `pass` and
// reads the plan, except that a Light of a foreign setup may learn its
// setup's grid; the record, the anchor list and the keys are written by
// settleLightPass.
void passLight(RegistrationPlan& plan, std::size_t index, LightPass& pass) {
    const RunContext& run = plan.run;
    const std::string number = lightNumber(index);
    const imaging::ImageBuffer& reference = run.lights[0].image;
    const imaging::ImageBuffer& image = run.lights[index].image;
    const AnalysisCatalog& catalog = plan.catalogs[index];
    const auto report = [&](const std::string& message) { tellPass(plan, pass, message); };

    pass.record = run.result.registrations[index];
    pass.setup = setupIdentity(image);
    pass.profile = passProfile(plan, setupMode(plan, pass.setup));
    pass.solution = plan.solutions[index];

    if (!pass.solution.valid) chainThroughAnchors(plan, index, pass);
    if (!pass.solution.valid && pass.setup != plan.referenceSetup) {
        report("Local setup-anchor solve failed for Light " + number + " \xC2\xB7 retrying full global catalog solve");
        pass.solution = solveLightRegistration(plan, index, true);
    }
    const bool imagesLoaded = reference.isValid() && image.isValid();
    if (!pass.solution.valid && imagesLoaded && reference.width == image.width && reference.height == image.height) {
        pass.solution = solveFromCorrelationPeaks(plan, index, pass);
    }

    Registration& record = pass.record;
    fillFromSolution(record, pass.solution, catalog);
    if (!pass.solution.valid) {
        record.accepted = false;
        record.exclusionReason = "no star pattern of the Light matched the reference's, directly, chained or seeded";
        report("Excluded Light " + number + " \xC2\xB7 registration failed (" + std::to_string(catalog.stars.size()) +
               " stars detected)");
        return;
    }

    // Catalog validation: the solver's affine must carry the catalog onto the reference stars.
    const Affine affine = affineOf(record);
    pass.grid = setupGridForLight(plan, pass, index);
    pass.fit = verifyRegistrationOnStars(plan.referenceStars(), catalog.stars, affine, nullptr);
    if (isResidualGridValid(pass.grid)) {
        RegistrationCheck gridFit = verifyRegistrationOnStars(plan.referenceStars(), catalog.stars, affine, &pass.grid);
        if (acceptRegistration(gridFit, pass.fit, 0.98)) {
            pass.fit = std::move(gridFit);
        } else {
            pass.grid = ResidualGrid{};
        }
    }
    if (!pass.fit.passed) {
        if (isSolverVerified(pass.solution, pass.anchorUsed, affine, image.width, image.height,
                             run.settings.maxShiftPx)) {
            pass.fit.passed = true;
            pass.fit.affine = affine;
            pass.fit.matches = pass.solution.matches;
            pass.fit.rmsResidual = pass.solution.rmsResidual;
            record.mode += "+solver-verified";
        } else {
            if (imagesLoaded) {
                report("Image-domain phase fallback requested for Light " + number);
                // Each correlation peak in turn, as for the first solve, then a search without a seed.
                bool replaced = false;
                for (const auto& seed : correlationSeeds(plan, index)) {
                    registration::Solution phase = solveWithSeed(plan, index, pass, seed);
                    if (!retryAccepted(plan, index, pass, phase)) continue;
                    record.mode = "phase-retry-" + phase.method;
                    pass.solution = std::move(phase);
                    replaced = true;
                    break;
                }
                if (!replaced) {
                    registration::Solution searched = solveLightRegistration(plan, index, true);
                    if (retryAccepted(plan, index, pass, searched)) {
                        record.mode = "search-retry-" + searched.method;
                        pass.solution = std::move(searched);
                    }
                }
            }
            if (!pass.fit.passed) {
                if (!imagesLoaded) {
                    report("Catalog-only retries exhausted for Light " + number +
                           " \xC2\xB7 image-domain fallback not loaded");
                }
                record.valid = false;
                record.accepted = false;
                record.exclusionReason =
                    "its transform did not carry its stars onto the reference's after direct, chained and phase "
                    "retries";
                pass.grid = ResidualGrid{};
                report("Excluded Light " + number +
                       " \xC2\xB7 catalog validation failed after direct, chained and phase retries");
                return;
            }
        }
    }

    setAffine(record, pass.fit.affine);
    copyCheckToRegistration(record, pass.fit);
    record.edgeDistortion = pass.solution.edgeDistortion;
    record.mode += "+catalog-verified";
    refineLightDistortion(plan, pass, index);
    report("Registered Light " + number);
}

// Writes the Light's outcome into the run: the record, its anchor entry and
// keys when accepted, and the messages the pass held back.
void settleLightPass(RegistrationPlan& plan, std::size_t index, LightPass& pass) {
    RunContext& run = plan.run;
    Registration& record = run.result.registrations[index];
    record = std::move(pass.record);
    if (record.valid) {
        addSetupAnchor(plan.anchors[pass.setup], index);
        writeRegistrationKeys(run.lights[index].image.metadata, record);
    }
    for (const std::string& message : pass.heldMessages) run.reportStage(pass.percent, kStageRegister, message);
    pass.heldMessages.clear();
}

}  // namespace

void writeRegistrationKeys(imaging::Metadata& metadata, const Registration& record) {
    metadata["VLREGX"] = formatMetadataNumber(record.dx);
    metadata["VLREGY"] = formatMetadataNumber(record.dy);
    metadata["VLRESID"] = formatMetadataNumber(record.rmsResidual);
    metadata["VLREGMOD"] = record.mode;
    metadata["VLROT"] = formatMetadataNumber(record.rotationDegrees);
    metadata["VLSCALE"] = formatMetadataNumber(record.scale);
}

void setAffine(Registration& record, const Affine& affine) noexcept {
    record.a = affine[0];
    record.b = affine[1];
    record.c = affine[2];
    record.d = affine[3];
    record.dx = affine[4];
    record.dy = affine[5];
    record.rotationDegrees = std::atan2(affine[2], affine[0]) * 180.0 / 3.141592653589793;
    record.scale = std::sqrt(std::fabs(affine[0] * affine[3] - affine[2] * affine[1]));
}

bool isSolverVerified(const registration::Solution& solution, bool anchorUsed, const Affine& affine,
                      std::uint64_t width, std::uint64_t height, double maxShiftPx) noexcept {
    if (!solution.valid || solution.matches < 8 || !std::isfinite(solution.rmsResidual) ||
        solution.rmsResidual > 1.0) {
        return false;
    }
    return anchorUsed ||
           maxAffineDisplacement(affine, static_cast<double>(width), static_cast<double>(height)) <= 1.5 * maxShiftPx;
}

void addSetupAnchor(std::vector<std::size_t>& anchors, std::size_t index) {
    if (std::find(anchors.begin(), anchors.end(), index) != anchors.end()) return;
    anchors.push_back(index);
    if (anchors.size() > kMaxSetupAnchors) anchors.erase(anchors.begin());
}

registration::Solution solveLightRegistration(const RegistrationPlan& plan, std::size_t index, bool expanded) {
    return solveLightStars(plan, index, expanded, plan.referenceStars(), plan.catalogs[index].stars);
}

registration::Solution solveLightStars(const RegistrationPlan& plan, std::size_t index, bool expanded,
                                       const std::vector<stardetection::StarRecord>& referenceStars,
                                       const std::vector<stardetection::StarRecord>& frameStars,
                                       const CancelPredicate* cancel) {
    const imaging::ImageBuffer& reference = plan.run.lights[0].image;
    const std::uint32_t mode = setupMode(plan, setupIdentity(plan.run.lights[index].image));
    const double radius =
        std::max(static_cast<double>(std::max(reference.width, reference.height)), plan.run.settings.maxShiftPx);
    registration::RegistrationProfile profile =
        registration::makeRegistrationProfile(mode, {reference.width, reference.height, radius, expanded});
    profile.cancel = cancel;
    if (profile.maxAngleDeg >= 180.0) {
        return registration::registerStarPatterns(referenceStars, frameStars, profile);
    }
    // The same optics can still see the field turned by any angle (a meridian
    // flip, another night on an alt-az mount). The pattern descriptors do not
    // depend on rotation, so only the angle limit stands in the way: the
    // patterns alone are matched without it, skipping the brute rotation
    // search that the limit keeps cheap. That match comes first, because a
    // turned field sends the limited solve through its whole cascade before
    // it fails. Where it finds the field turned past the limit, or settles
    // on the shift seed (as the limited solve then does too), the limited
    // solve could give nothing else. Where a pattern match within the limit
    // was good enough to end the cascade, the limited solve would spend most
    // of its time in the brute rotation search to settle on that sky again.
    // Otherwise it decides, as before, taking the pattern proposals the first
    // match found instead of searching again.
    registration::RegistrationProfile turnedProfile = profile;
    turnedProfile.maxAngleDeg = 180.0;
    turnedProfile.patternsOnly = true;
    registration::CascadeMemo memo;
    registration::Solution turned = registration::registerStarPatterns(referenceStars, frameStars, turnedProfile, memo);
    if (memo.settledEarly || (turned.valid && !(std::abs(turned.rotationDeg) <= profile.maxAngleDeg))) return turned;
    registration::Solution solution = registration::registerStarPatterns(referenceStars, frameStars, profile, memo);
    return solution.valid || !turned.valid ? solution : turned;
}

void solveCrossSetupAnchors(RegistrationPlan& plan) {
    const RunContext& run = plan.run;
    for (const auto& [setup, members] : plan.foreignSetups) {
        bool found = false;
        for (const std::size_t i : members) {
            throwIfCancelled(run.callbacks.cancel);
            const std::string number = lightNumber(i);
            run.reportStage(35, kStageRegister, "Solving global cross-setup anchor Light " + number + kDot + setup);
            plan.solutions[i] = solveLightRegistration(plan, i, true);
            if (plan.solutions[i].valid) {
                plan.verified[i] = true;
                plan.pending[i] = false;
                run.reportStage(35, kStageRegister, "Verified global cross-setup anchor Light " + number);
                found = true;
                break;
            }
            run.reportStage(35, kStageRegister, "Global cross-setup anchor retry required after Light " + number);
        }
        if (found) continue;
        for (const std::size_t i : members) plan.pending[i] = false;
        run.reportStage(35, kStageRegister,
                        "No dedicated anchor verified for setup " + setup +
                            " \xC2\xB7 continuing with independent staged solves");
    }
}

std::uint64_t solverThreads(const RegistrationPlan& plan) noexcept {
    return plan.run.settings.maxThreads == 0 ? runtime::hardwareThreads() : plan.run.settings.maxThreads;
}

// The job count bounds how many frame-sized analyses run at once; a solve
// holds only star lists, so each round takes as many batches as there are
// threads and solves their Lights side by side. The batch lines follow in
// order once their round is done.
void solveLightBatches(RegistrationPlan& plan, WideFieldWork* ahead) {
    const RunContext& run = plan.run;
    const std::size_t n = run.lights.size();
    const auto jobs = static_cast<std::size_t>(plan.jobs);
    const std::uint64_t threads = solverThreads(plan);
    for (std::size_t start = 1; start < n;) {
        throwIfCancelled(run.callbacks.cancel);
        std::vector<std::size_t> work;
        std::vector<std::size_t> batchEnds;
        for (std::size_t batch = start; batch < n && (batchEnds.empty() || work.size() < threads); batch += jobs) {
            const std::size_t end = std::min(batch + jobs, n);
            for (std::size_t i = batch; i < end; ++i) {
                if (!plan.verified[i] && !plan.pending[i]) work.push_back(i);
            }
            batchEnds.push_back(end);
        }
        runtime::parallelFor(work.size(), threads, [&](std::uint64_t k) {
            const std::size_t i = work[static_cast<std::size_t>(k)];
            plan.solutions[i] = solveLightRegistration(plan, i, false);
            if (ahead != nullptr && isLikelyWideFieldCandidate(plan, i)) {
                askWideField(*ahead, i);
            }
        });
        for (const std::size_t end : batchEnds) {
            run.reportStage(stagePercent(35, 10, end, n), kStageRegister,
                            "Solved reference patterns " + std::to_string(end) + " of " + std::to_string(n));
        }
        start = batchEnds.back();
    }
}

void tellPass(const RegistrationPlan& plan, LightPass& pass, const std::string& message) {
    if (pass.holdMessages) {
        pass.heldMessages.push_back(message);
    } else {
        plan.run.reportStage(pass.percent, kStageRegister, message);
    }
}

// Lights of the reference's optics whose batched solve succeeded neither
// chain through anchors nor use a setup grid (only foreign setups learn one):
// their passes depend on nothing earlier Lights write, so they run side by
// side first, holding their messages. Every Light is then settled in order,
// the others passing one after another as before.
void runSequentialPass(RegistrationPlan& plan) {
    const RunContext& run = plan.run;
    const std::size_t n = run.lights.size();
    std::vector<LightPass> passes(n);
    std::vector<std::size_t> independent;
    for (std::size_t i = 1; i < n; ++i) {
        passes[i].percent = 35 + static_cast<int>((30 * i + 30) / n);
        if (plan.solutions[i].valid && setupIdentity(run.lights[i].image) == plan.referenceSetup) {
            passes[i].holdMessages = true;
            independent.push_back(i);
        }
    }
    throwIfCancelled(run.callbacks.cancel);
    runtime::parallelFor(independent.size(), solverThreads(plan), [&](std::uint64_t k) {
        const std::size_t i = independent[static_cast<std::size_t>(k)];
        passLight(plan, i, passes[i]);
    });
    for (std::size_t i = 1; i < n; ++i) {
        throwIfCancelled(run.callbacks.cancel);
        if (!passes[i].holdMessages) passLight(plan, i, passes[i]);
        settleLightPass(plan, i, passes[i]);
    }
}

}  // namespace velmora::stacking
