#pragma once
// The stacking run's registration stage: its shared plan and steps.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "registration/affine_geometry.h"
#include "registration/wide_field.h"
#include "stacking/analysis_catalog.h"
#include "stacking/dense_stars.h"
#include "stacking/registration_checks.h"
#include "stacking/residual_grid.h"
#include "stacking/run_context.h"
#include "stacking/sky_alignment.h"

namespace velmora::stacking {

// Fresh registration of a run's developed Lights onto Light 1: catalogs, the
// three solve phases, distortion grids, wide-field promotion and acceptance.
// Each step reads and writes the shared plan below; failures that end the run
// go through RunContext::fail.

// Anchor lists hold at most this many of the most recently accepted Lights.
inline constexpr std::size_t kMaxSetupAnchors = 8;

struct RegistrationPlan {
    explicit RegistrationPlan(RunContext& context) : run(context) {}

    RunContext& run;
    std::vector<AnalysisCatalog> catalogs;  // per Light; the first is the reference catalog
    std::uint64_t jobs = 1;                 // parallel Light jobs the memory budget allows
    std::string referenceSetup;
    // Accepted Lights a later Light of the same setup may chain through, oldest first.
    std::map<std::string, std::vector<std::size_t>> anchors;
    std::vector<registration::Solution> solutions;
    std::vector<bool> verified;  // solved as its setup's cross-setup anchor
    std::vector<bool> pending;   // waits for its setup's anchors
    // Setups other than the reference's, in order of first appearance, with their Lights.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> foreignSetups;
    std::map<std::string, ResidualGrid> setupGrids;
    std::chrono::steady_clock::time_point clock{};
    std::vector<bool> skyRetried;  // solved once more on the sky alone, set aside fixed detail
    // The last sky check each Light's registration passed (none: `checked` false).
    std::vector<SkyAlignment> skyChecks;

    // Thread limit of a per-Light routine: one thread while jobs run side by side.
    std::uint64_t innerThreads() const noexcept { return jobs > 1 ? 1 : run.settings.maxThreads; }
    const std::vector<stardetection::StarRecord>& referenceStars() const { return catalogs.front().stars; }
};

// The wide-field stage's work on star lists: the reference's dense stars and
// index, and for each Light asked for its dense stars and its solve. Each is
// the same pure function of the frames whenever it runs, so the Lights the
// batched solves mark as likely candidates are worked out beside the
// sequential pass, and the stage itself works out only what is missing.
// Detectors (a workspace each, every thread) take the reference first and
// then the Lights asked for, lowest first; solvers take each star list as
// soon as it and the reference index are ready.
struct WideFieldWork {
    struct Entry {
        bool claimed = false;  // by a detector
        bool detected = false;
        std::vector<stardetection::StarRecord> stars;
        registration::WideFieldResult result;
    };
    explicit WideFieldWork(std::size_t lights) : wanted(lights, false), entries(lights) {}

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> wanted;  // written under the mutex
    bool closed = false;       // nothing more will be asked for
    bool referenceClaimed = false;
    bool referenceDone = false;
    std::vector<stardetection::StarRecord> referenceStars;
    registration::UniversalProjectiveIndex referenceIndex;
    std::vector<Entry> entries;
    std::deque<std::size_t> ready;  // detected, not yet taken by a solver
    std::size_t solving = 0;
    std::size_t detecting = 0;  // detectors still running
    // Taken on the run's thread before any work starts: detectors read no metadata.
    std::vector<bool> cfa;
    std::vector<DenseStarWorkspace> workspaces;  // one per detector
};

// Asks for Light `index` (under the work's mutex), or closes the list.
void askWideField(WideFieldWork& work, std::size_t index);
void closeWideField(WideFieldWork& work);

// The stages in run order; each false ends the run (its error already set).
bool buildReferenceCatalogs(RegistrationPlan& plan);
void planRegistrationSolves(RegistrationPlan& plan);
void solveCrossSetupAnchors(RegistrationPlan& plan);
// With `ahead`, every Light whose solve leaves it a likely wide-field
// candidate is asked for there as soon as it is solved.
void solveLightBatches(RegistrationPlan& plan, WideFieldWork* ahead = nullptr);
void runSequentialPass(RegistrationPlan& plan);
void learnGlobalDistortion(RegistrationPlan& plan);
// Drops each Light's distortion grid that does not lower the error on stars
// held out of its fit, going back to the Light's plain affine.
void keepGeneralisingGrids(RegistrationPlan& plan);
// Runs `solves` (the cross-setup anchors, batched solves, sequential pass and
// global distortion) on the run's thread while the wide-field work asked for
// meanwhile runs beside it, then waits for that work, polling cancel.
void solveBesideWideField(RegistrationPlan& plan, WideFieldWork& work, const std::function<void(WideFieldWork*)>& solves);
void promoteWideFieldLights(RegistrationPlan& plan, WideFieldWork& work);
// Excludes, naming the reason, every registered Light whose stars do not land
// on the reference's over the field (checkSkyAlignment).
void dropMisalignedLights(RegistrationPlan& plan);
bool acceptRegistrations(RegistrationPlan& plan);

// Light i against the reference catalog, with the search of its setup
// (same optics: mode 0, else 1) over the whole reference frame.
registration::Solution solveLightRegistration(const RegistrationPlan& plan, std::size_t index, bool expanded);
// The same search on given star lists of the reference and of Light i; a
// `cancel` that answers yes ends it with an invalid solution.
registration::Solution solveLightStars(const RegistrationPlan& plan, std::size_t index, bool expanded,
                                       const std::vector<stardetection::StarRecord>& referenceStars,
                                       const std::vector<stardetection::StarRecord>& frameStars,
                                       const CancelPredicate* cancel = nullptr);

// A solution the catalog check could not confirm is still trusted when the
// solver itself is sure: at least 8 matches within 1 px RMS, and a plausible
// displacement (or a chain through an anchor, which may move it far).
bool isSolverVerified(const registration::Solution& solution, bool anchorUsed, const Affine& affine,
                      std::uint64_t width, std::uint64_t height, double maxShiftPx) noexcept;

// Appends an accepted Light to its setup's anchors, keeping the newest kMaxSetupAnchors.
void addSetupAnchor(std::vector<std::size_t>& anchors, std::size_t index);

// Threads for work that holds star lists only: the settings' limit, or the machine.
std::uint64_t solverThreads(const RegistrationPlan& plan) noexcept;

// One Light's working state in the sequential pass.
struct LightPass {
    registration::Solution solution;
    std::string setup;
    Affine anchorAffine{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};  // Light -> the anchor it chained through
    bool anchorUsed = false;
    registration::RegistrationProfile profile;
    ResidualGrid grid;
    RegistrationCheck fit;
    Registration record;  // becomes the run's record when the Light is settled
    int percent = 0;      // of every message of this Light
    // A pass running beside others holds its messages until the Light is settled in order.
    bool holdMessages = false;
    std::vector<std::string> heldMessages;
};

// Reports a message of the pass now, or holds it (see LightPass).
void tellPass(const RegistrationPlan& plan, LightPass& pass, const std::string& message);

// The setup's learned grid, re-expressed for a Light that chained through an anchor.
ResidualGrid setupGridForLight(const RegistrationPlan& plan, const LightPass& pass, std::size_t index);
// Held-out model, iterative refinement, stored grid text and diagnostic line,
// on the pass's record of an accepted Light.
void refineLightDistortion(RegistrationPlan& plan, LightPass& pass, std::size_t index);

// Refines `grid` (may be invalid) on Light `index` through the given radii
// while each pass keeps acceptRegistration(pass, base, 0.995); stops after a
// pass at or below `target`. Answers the number of admitted passes; `fit`
// starts as the base fit and ends as the last admitted one.
std::uint64_t refineGridIncrements(const RegistrationPlan& plan, std::size_t index, const Affine& affine,
                                   std::uint64_t sourceWidth, std::uint64_t sourceHeight, ResidualGrid& grid,
                                   RegistrationCheck& fit, const std::vector<double>& radii, double target);

// Writes an affine into the record with the rotation and scale it implies.
void setAffine(Registration& record, const Affine& affine) noexcept;

// The registration keys of a record: shift, residual, mode, rotation, scale.
void writeRegistrationKeys(imaging::Metadata& metadata, const Registration& record);

// Score of an accepted registration, 0 to 100: residual and matched share.
double registrationScore(const Registration& registration) noexcept;

// A batched solve that is invalid, or flagged edge-distorted where its sky
// is, leaves its Light a likely wide-field candidate: the sequential pass
// keeps the flag unless it replaces the solve.
bool isLikelyWideFieldCandidate(const RegistrationPlan& plan, std::size_t index);

// Whether a Light's registration should be retried by the wide-field solver.
// With the sky check its registration passed, the fit is judged on the sky
// pairs alone: a fixed camera's foreground, matched under a transform that
// turns the sky, is no distortion.
bool isWideFieldCandidate(const Registration& registration, std::uint64_t width, std::uint64_t height,
                          std::size_t catalogStars, const SkyAlignment* sky = nullptr) noexcept;

// A successful wide-field result replaces a Light's record when the Light has
// no accepted registration, or when the result is truly nonlinear and its
// audit RMS is below the current fit's RMS: a projective result must not
// displace a better distortion-grid fit.
bool promotesWideField(const Registration& current, const registration::WideFieldResult& result) noexcept;

}  // namespace velmora::stacking
