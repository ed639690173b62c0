/*
 * Corrects what an affine leaves over when a Light's stars are laid on the reference stars, using
 * residual grids learned from matched star pairs. refineLightDistortion works on a Light still
 * being solved: it learns or takes its setup's grid, refines that in increments and stores it as
 * text in the record. learnGlobalDistortion then pools the records of each setup and tries one
 * shared grid on its members. keepGeneralisingGrids comes after both and takes away grids that
 * fail to predict held-out matches. The stages hand their work on through plan.setupGrids and the
 * registration records, so their order matters.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "runtime/parallel.h"
#include "stacking/grouping.h"
#include "stacking/metadata.h"
#include "stacking/registration_stage.h"

namespace velmora::stacking {

namespace {

constexpr const char* kDot = " \xC2\xB7 ";

Affine affineOf(const Registration& record) noexcept {
    return {record.a, record.b, record.c, record.d, record.dx, record.dy};
}

// The pointer refers to the argument itself, so the grid must outlive the call it is passed to. An
// invalid grid becomes null, which makes a check measure the affine alone.
const ResidualGrid* gridOrNull(const ResidualGrid& grid) noexcept {
    return isResidualGridValid(grid) ? &grid : nullptr;
}

std::string setupLabel(const imaging::ImageBuffer& image) {
    const auto found = image.metadata.find("VLSETUP");
    return found == image.metadata.end() || found->second.empty() ? std::string("unassigned") : found->second;
}

// std::llround has no defined result for infinity or NaN, so those print as 0. A match fraction of
// 0.876 arrives as 87.6 and prints as 88.
std::string wholeNumber(double value) {
    return std::isfinite(value) ? std::to_string(std::llround(value)) : std::string("0");
}

// Reads the finished record, so the residuals must have been copied and the mode suffixes added
// before this is called.
std::string diagnosticLine(const RegistrationPlan& plan, const LightPass& pass, std::size_t index) {
    const Registration& r = pass.record;
    const auto px = [](double value) { return formatMetadataNumber(value) + " px"; };
    std::string line = "DDC diagnostic Light " + std::to_string(index + 1);
    line += kDot + std::string("setup ") + setupLabel(plan.run.lights[index].image);
    line += kDot + std::string("RMS ") + px(r.rmsResidual);
    line += kDot + std::string("median ") + px(r.medianResidual);
    line += kDot + std::string("P90 ") + px(r.p90Residual);
    line += kDot + std::string("P95 ") + px(r.p95Residual);
    line += kDot + std::string("P99 ") + px(r.p99Residual);
    line += kDot + std::string("robust max ") + px(r.robustMaxResidual);
    line += kDot + std::string("raw max ") + px(r.maxResidual);
    line += kDot + std::string("center ") + px(r.centerRms);
    line += kDot + std::string("edge ") + px(r.edgeRms);
    line += kDot + std::string("coverage ") + std::to_string(r.occupiedCells) + "/24";
    line += kDot + std::string("matches ") + std::to_string(r.matches) + " (" + wholeNumber(r.matchFraction * 100.0) +
            "%)";
    line += kDot + std::string("solver ") + wholeNumber(pass.solution.elapsedMs) + " ms";
    line += kDot + std::string("mode ") + r.mode;
    // The limit itself still counts as PASS. A NaN residual compares false and gives MISS.
    line += kDot + std::string("target ") + (r.rmsResidual <= plan.run.settings.ddcResidualLimitPx ? "PASS" : "MISS");
    line += kDot + std::string("nonlinear candidate ") + (r.edgeDistortion ? "YES" : "NO");
    return line;
}

// Held-out model of a foreign setup, learned once from its first accepted
// Light whose model beats the plain affine.
void learnSetupModel(RegistrationPlan& plan, LightPass& pass, std::size_t index) {
    const RunContext& run = plan.run;
    // The reference setup gets no model here, and the first model stored for a setup stays, so the
    // order in which Lights are processed decides which of them teaches it.
    if (pass.setup == plan.referenceSetup || plan.setupGrids.contains(pass.setup)) return;
    const imaging::ImageBuffer& image = run.lights[index].image;
    const imaging::ImageBuffer& reference = run.lights[0].image;
    ResidualGrid model =
        selectResidualModel(pass.solution, image.width, image.height, reference.width, reference.height);
    if (!isResidualGridValid(model)) return;
    Registration& record = pass.record;
    RegistrationCheck modelFit =
        verifyRegistrationOnStars(plan.referenceStars(), plan.catalogs[index].stars, affineOf(record), &model);
    // The factor asks for a real gain: against a passed affine check with an RMS of 1.00 px the
    // model must reach 0.98 px. A rejection stores nothing, so a later Light of the same setup can
    // try again.
    if (!acceptRegistration(modelFit, pass.fit, 0.98)) {
        tellPass(plan, pass, "Held-out DDC rejected for setup " + pass.setup + kDot + "affine solution retained");
        return;
    }
    // The shared map takes a copy before the pass takes the original by move; in the other order
    // the map would receive an emptied grid.
    plan.setupGrids[pass.setup] = model;
    pass.grid = std::move(model);
    copyCheckToRegistration(record, modelFit);
    // The check may have shifted the translation while measuring, and its residuals hold for that
    // shifted affine. The record therefore takes the affine along with the statistics. Affine
    // elements 0 to 3 are a to d, 4 and 5 the translation.
    record.dx = modelFit.affine[4];
    record.dy = modelFit.affine[5];
    record.a = modelFit.affine[0];
    record.b = modelFit.affine[1];
    record.c = modelFit.affine[2];
    record.d = modelFit.affine[3];
    pass.fit = std::move(modelFit);
    tellPass(plan, pass,
             "Held-out DDC accepted for setup " + pass.setup + kDot + "corrected RMS " +
                 formatMetadataNumber(record.rmsResidual) + " px");
}

// Pairs each star, mapped through the Light's affine, with the nearest
// reference star not yet taken, in catalog order.
void poolResidualSamples(const std::vector<stardetection::StarRecord>& reference,
                         const std::vector<stardetection::StarRecord>& stars, const Affine& affine,
                         std::vector<registration::ResidualSample>& samples) {
    // The cell side equals the search radius, so the 3 x 3 cells around a point hold every
    // reference star in reach. A point at x = 9 lies in cell 2 (8 to 12) and reaches from 5 to 13,
    // which cells 1 to 3 cover.
    constexpr double kRadius = 4.0;
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::size_t>> cells;
    const auto cellOf = [](double v) {
        // Converting a double outside the integer's range is undefined, so huge coordinates are
        // clamped first. The bound also leaves room for the cell - 1 and cell + 1 steps below.
        const double c = std::floor(v / kRadius);
        return static_cast<std::int64_t>(std::clamp(c, -1e15, 1e15));
    };
    for (std::size_t r = 0; r < reference.size(); ++r) {
        if (std::isfinite(reference[r].x) && std::isfinite(reference[r].y)) {
            cells[{cellOf(reference[r].x), cellOf(reference[r].y)}].push_back(r);
        }
    }
    std::vector<bool> taken(reference.size(), false);
    for (const stardetection::StarRecord& star : stars) {
        const registration::Point2 p = registration::applyAffine(affine, star.x, star.y);
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        const std::int64_t cx = cellOf(p.x);
        const std::int64_t cy = cellOf(p.y);
        std::size_t best = reference.size();
        // Starting at the radius with a strict comparison means a star exactly 4 px away is not
        // paired.
        double bestDistance = kRadius;
        for (std::int64_t y = cy - 1; y <= cy + 1; ++y) {
            for (std::int64_t x = cx - 1; x <= cx + 1; ++x) {
                const auto found = cells.find({x, y});
                if (found == cells.end()) continue;
                for (const std::size_t r : found->second) {
                    if (taken[r]) continue;
                    const double d = std::hypot(reference[r].x - p.x, reference[r].y - p.y);
                    // Strictly nearer, or as near and earlier in the reference list.
                    if (d < bestDistance || (d == bestDistance && d < kRadius && r < best)) {
                        bestDistance = d;
                        best = r;
                    }
                }
            }
        }
        if (best == reference.size()) continue;
        // A pairing is final: a later star that lies nearer to this reference star does not get it
        // back.
        taken[best] = true;
        registration::ResidualSample sample;
        sample.frameX = star.x;
        sample.frameY = star.y;
        sample.referenceX = reference[best].x;
        sample.referenceY = reference[best].y;
        // The offset is what a grid has to add to the affine's result, filed under the star's
        // position in the Light. A star mapped to x = 100.2 whose reference star is at 100.5 gives
        // dx = 0.3.
        sample.dx = reference[best].x - p.x;
        sample.dy = reference[best].y - p.y;
        sample.distance = bestDistance;
        samples.push_back(sample);
    }
}

// Fits one grid to the pooled residuals of a setup, keeps it only if it helps the members as a
// group, then lets each member refine its own copy and accept or refuse it. Needs a non-empty
// member list, since the first member sets the frame size.
void applyGlobalModel(RegistrationPlan& plan, const std::string& setup, const std::vector<std::size_t>& members) {
    RunContext& run = plan.run;
    const imaging::ImageBuffer& reference = run.lights[0].image;
    const imaging::ImageBuffer& first = run.lights[members.front()].image;
    const std::uint64_t width = first.width;
    const std::uint64_t height = first.height;
    auto& records = run.result.registrations;

    registration::Solution pooled;
    for (const std::size_t j : members) {
        const imaging::ImageBuffer& image = run.lights[j].image;
        // Samples are filed by position in the frame, so only frames of the first member's size
        // can be pooled into one grid.
        if (image.width != width || image.height != height) continue;
        poolResidualSamples(plan.referenceStars(), plan.catalogs[j].stars, affineOf(records[j]),
                            pooled.residualSamples);
    }
    const std::uint64_t threads = solverThreads(plan);
    const ResidualGrid global = selectResidualModel(pooled, width, height, reference.width, reference.height, threads);
    if (!isResidualGridValid(global)) return;

    // Each member's checks and refinement read the shared catalogs and write
    // only its own slot, record and Light; the sums run in member order.
    std::vector<RegistrationCheck> plainFits(members.size());
    std::vector<RegistrationCheck> globalFits(members.size());
    runtime::parallelFor(members.size(), threads, [&](std::uint64_t k) {
        const std::size_t j = members[static_cast<std::size_t>(k)];
        const auto& stars = plan.catalogs[j].stars;
        // Both checks start from the same recorded affine, so their difference shows the effect of
        // the shared grid and not that of another solution.
        plainFits[k] = verifyRegistrationOnStars(plan.referenceStars(), stars, affineOf(records[j]), nullptr);
        globalFits[k] = verifyRegistrationOnStars(plan.referenceStars(), stars, affineOf(records[j]), &global);
    });
    double plainSquares = 0.0;
    double globalSquares = 0.0;
    std::size_t counted = 0;
    for (std::size_t k = 0; k < members.size(); ++k) {
        // Only members that pass both checks are summed. The two sums thus cover the same Lights,
        // and the infinite residual of an early failure cannot get in.
        if (plainFits[k].passed && globalFits[k].passed) {
            plainSquares += plainFits[k].rmsResidual * plainFits[k].rmsResidual;
            globalSquares += globalFits[k].rmsResidual * globalFits[k].rmsResidual;
            ++counted;
        }
    }
    // The sums hold squares, so the factor is squared too: the combined RMS must fall by at least
    // 3 %. Two members at 1.00 px give 2.0, which allows at most 1.8818; 0.96 px each (1.8432) is
    // enough, 0.98 px each (1.9208) is not.
    if (counted < 2 || globalSquares > 0.97 * 0.97 * plainSquares) return;

    runtime::parallelFor(members.size(), threads, [&](std::uint64_t k) {
        if (!globalFits[k].passed) return;
        const std::size_t j = members[static_cast<std::size_t>(k)];
        Registration& record = records[j];
        const Affine affine = affineOf(record);
        // Refinement changes the grid in place, so each member works on a copy while other threads
        // still read the shared one.
        ResidualGrid local = global;
        RegistrationCheck fit = std::move(globalFits[k]);
        const std::uint64_t passes = refineGridIncrements(plan, j, affine, width, height, local, fit,
                                                          {3.25, 2.75, 2.25}, run.settings.ddcResidualLimitPx);
        const ResidualGrid existingGrid = parseResidualGrid(record.transformText);
        // The grid already in the record is measured afresh with the same affine, so old and new
        // are judged alike. A record without a valid grid is measured as a plain affine.
        const RegistrationCheck existing =
            verifyRegistrationOnStars(plan.referenceStars(), plan.catalogs[j].stars, affine, gridOrNull(existingGrid));
        // A factor of 1.0 asks for no further gain but allows no loss in RMS either, so a member
        // whose own grid does better keeps it.
        if (!acceptRegistration(fit, existing, 1.0)) return;
        record.transformText = serializeResidualGrid(local);
        copyCheckToRegistration(record, fit);
        record.mode += "+global-ddc";
        if (passes > 0) record.mode += "+residual" + std::to_string(passes);
        imaging::Metadata& metadata = run.lights[j].image.metadata;
        metadata["VLRESID"] = formatMetadataNumber(record.rmsResidual);
        metadata["VLREGMOD"] = record.mode;
    });
    run.reportStage(64, kStageRegister,
                    "Global DDC learned from " + std::to_string(members.size()) + " frames in setup " + setup);
}

// Whether a distortion grid would carry stars it was not fitted to nearer
// their reference stars than the affine alone. The Light's own grid was
// fitted to every matched star (and its increments judged on them), so it
// always looks better on them, noise or not: here each of kFolds shares of
// the matches is predicted by a grid fitted to the other shares, and the grid
// stays only when that lowers the held-out RMS by kHeldOutGain.
bool gridGeneralises(const RegistrationPlan& plan, std::size_t index, const Registration& record,
                     const ResidualGrid& grid) {
    constexpr std::size_t kFolds = 4;
    constexpr double kHeldOutGain = 0.97;
    const imaging::ImageBuffer& image = plan.run.lights[index].image;
    const imaging::ImageBuffer& reference = plan.run.lights[0].image;
    const auto& referenceStars = plan.referenceStars();
    const auto& stars = plan.catalogs[index].stars;
    const Affine affine = affineOf(record);
    // Pairs are found with the grid applied, but the offsets below are taken from the affine
    // alone. Both sums then judge the same pairs, and the offsets are what a new grid has to
    // predict.
    const std::vector<TransformMatch> matches = matchStarsUnderTransform(referenceStars, stars, affine, &grid, 3.5);
    std::vector<registration::ResidualSample> samples;
    samples.reserve(matches.size());
    for (const TransformMatch& match : matches) {
        const auto& r = referenceStars[static_cast<std::size_t>(match.referenceIndex)];
        const auto& s = stars[static_cast<std::size_t>(match.sourceIndex)];
        const registration::Point2 p = registration::applyAffine(affine, s.x, s.y);
        registration::ResidualSample sample{s.x, s.y, r.x, r.y, r.x - p.x, r.y - p.y, 0.0};
        sample.distance = std::hypot(sample.dx, sample.dy);
        // Unusable samples are dropped before the shares are dealt out, because a single NaN would
        // spoil both sums.
        if (std::isfinite(sample.distance)) samples.push_back(sample);
    }
    double plainSquares = 0.0;
    double gridSquares = 0.0;
    for (std::size_t fold = 0; fold < kFolds; ++fold) {
        registration::Solution training;
        for (std::size_t k = 0; k < samples.size(); ++k) {
            // Shares are dealt by index: with ten samples, fold 1 holds out 1, 5 and 9 and trains
            // on the other seven. Over the four folds each sample is held out exactly once.
            if (k % kFolds != fold) training.residualSamples.push_back(samples[k]);
        }
        const ResidualGrid model =
            selectResidualModel(training, image.width, image.height, reference.width, reference.height);
        for (std::size_t k = fold; k < samples.size(); k += kFolds) {
            const registration::ResidualSample& s = samples[k];
            const auto [gx, gy] = sampleResidualGrid(model, s.frameX, s.frameY);
            plainSquares += s.dx * s.dx + s.dy * s.dy;
            gridSquares += (s.dx - gx) * (s.dx - gx) + (s.dy - gy) * (s.dy - gy);
        }
    }
    // With no samples, or with no residual left to correct, the answer is false. Otherwise the
    // squared factor applies: a plain sum of 100 allows a grid sum of at most 94.09.
    return plainSquares > 0.0 && gridSquares <= kHeldOutGain * kHeldOutGain * plainSquares;
}

}  // namespace

void keepGeneralisingGrids(RegistrationPlan& plan) {
    RunContext& run = plan.run;
    std::vector<std::size_t> gridded;
    for (std::size_t i = 1; i < run.lights.size(); ++i) {
        const Registration& record = run.result.registrations[i];
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. Light 0 is the reference and is left out.
        if (record.valid && record.transformText.rfind("DDC1;", 0) == 0) gridded.push_back(i);
    }
    // Each Light reads the shared catalogs and writes only its own record.
    runtime::parallelFor(gridded.size(), solverThreads(plan), [&](std::uint64_t k) {
        const std::size_t i = gridded[static_cast<std::size_t>(k)];
        Registration& record = run.result.registrations[i];
        const ResidualGrid grid = parseResidualGrid(record.transformText);
        if (!isResidualGridValid(grid) || gridGeneralises(plan, i, record, grid)) return;
        const RegistrationCheck plain =
            verifyRegistrationOnStars(plan.referenceStars(), plan.catalogs[i].stars, affineOf(record), nullptr);
        // When the affine alone does not pass, the grid stays although it failed the held-out
        // test, since dropping it would leave the Light with a failed check.
        if (!plain.passed) return;
        setAffine(record, plain.affine);
        copyCheckToRegistration(record, plain);
        // The cleared text also tells the loop below which records changed: every Light in the
        // list had a non-empty text on entry.
        record.transformText.clear();
        record.mode += "+heldout-affine";
    });
    for (const std::size_t i : gridded) {
        const Registration& record = run.result.registrations[i];
        if (record.transformText.empty()) writeRegistrationKeys(run.lights[i].image.metadata, record);
    }
}

// Gives an empty grid when the setup has none. For a Light solved through an anchor, the setup's
// grid is first remapped through the anchor affine to this Light's frame size.
ResidualGrid setupGridForLight(const RegistrationPlan& plan, const LightPass& pass, std::size_t index) {
    const auto found = plan.setupGrids.find(pass.setup);
    if (found == plan.setupGrids.end()) return {};
    if (!pass.anchorUsed) return found->second;
    const imaging::ImageBuffer& image = plan.run.lights[index].image;
    return remapResidualGrid(found->second, pass.anchorAffine, image.width, image.height);
}

// On entry `fit` must be the check of `grid` under `affine`, because each candidate is compared
// with it. Grid and fit are replaced together, so they still match on return, and a refused
// increment leaves both as they were. Returns the number of accepted increments.
std::uint64_t refineGridIncrements(const RegistrationPlan& plan, std::size_t index, const Affine& affine,
                                   std::uint64_t sourceWidth, std::uint64_t sourceHeight, ResidualGrid& grid,
                                   RegistrationCheck& fit, const std::vector<double>& radii, double target) {
    const imaging::ImageBuffer& reference = plan.run.lights[0].image;
    const auto& stars = plan.catalogs[index].stars;
    std::uint64_t passes = 0;
    for (const double radius : radii) {
        // The increment is fitted with the current grid in place, so it describes only what that
        // grid leaves over and has to be added to it, not put in its stead.
        const ResidualGrid increment =
            fitResidualGridFromMatches(plan.referenceStars(), stars, affine, sourceWidth, sourceHeight,
                                       reference.width, reference.height, gridOrNull(grid), radius);
        if (!isResidualGridValid(increment)) break;
        ResidualGrid combined = addResidualGrids(grid, increment);
        RegistrationCheck candidate = verifyRegistrationOnStars(plan.referenceStars(), stars, affine, &combined);
        // An increment must lower the RMS of a passed fit by at least 0.5 %, for example from
        // 0.400 to 0.398 px. The first refusal ends the loop, and the smaller radii are not tried.
        if (!acceptRegistration(candidate, fit, 0.995)) break;
        grid = std::move(combined);
        fit = std::move(candidate);
        ++passes;
        // The target is tested only after an accepted increment, so the first radius is tried even
        // when the fit already meets it.
        if (fit.rmsResidual <= target) break;
    }
    return passes;
}

void refineLightDistortion(RegistrationPlan& plan, LightPass& pass, std::size_t index) {
    const RunContext& run = plan.run;
    Registration& record = pass.record;
    const imaging::ImageBuffer& image = run.lights[index].image;
    // Must come before the affine is read below, because an accepted model changes the record's
    // affine as well as the pass's grid.
    learnSetupModel(plan, pass, index);

    // A valid grid already in the pass goes first. Otherwise the Light borrows the one its setup
    // learned, which may come from an earlier Light.
    if (!isResidualGridValid(pass.grid)) {
        const auto found = plan.setupGrids.find(pass.setup);
        if (found != plan.setupGrids.end()) pass.grid = found->second;
    }
    const Affine affine = affineOf(record);
    RegistrationCheck base =
        verifyRegistrationOnStars(plan.referenceStars(), plan.catalogs[index].stars, affine, gridOrNull(pass.grid));
    const std::uint64_t passes = refineGridIncrements(plan, index, affine, image.width, image.height, pass.grid, base,
                                                      {4.0, 3.25, 2.75, 2.25}, run.settings.ddcResidualLimitPx);
    if (passes > 0) {
        copyCheckToRegistration(record, base);
        record.mode += "+iterative-ddc" + std::to_string(passes);
    }
    record.transformText = serializeResidualGrid(pass.grid);
    if (isResidualGridValid(pass.grid)) record.mode += "+ddc-grid";
    if (run.settings.ddcRefinement) tellPass(plan, pass, diagnosticLine(plan, pass, index));
}

// Light 0 is left out, but other Lights that share the reference's setup still form a group. The
// sorted map makes the order of the groups independent of the order of the Lights.
void learnGlobalDistortion(RegistrationPlan& plan) {
    const RunContext& run = plan.run;
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 1; i < run.lights.size(); ++i) {
        if (run.result.registrations[i].valid) groups[setupIdentity(run.lights[i].image)].push_back(i);
    }
    for (const auto& [setup, members] : groups) {
        // A single Light cannot show that a model is shared, and applyGlobalModel would turn it
        // away later because it needs two members that pass both checks.
        if (members.size() >= 2) applyGlobalModel(plan, setup, members);
    }
}

}  // namespace velmora::stacking
