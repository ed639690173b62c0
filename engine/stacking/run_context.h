#pragma once
// The state the stages of one stacking run share, and its stage names.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/calibration_engine.h"
#include "imaging/calibration_frames.h"
#include "stacking/analysis_catalog.h"
#include "stacking/callbacks.h"
#include "stacking/records.h"
#include "stacking/result.h"
#include "stacking/settings.h"

namespace velmora::stacking {

// State the stages of one stacking run share. Stages report failure by
// writing Result::error through fail() and answering false; they end the run
// early (a stop switch) by answering false with the error left empty.

inline constexpr std::string_view kStageCalibrate = "Calibrate";
inline constexpr std::string_view kStageAnalyze = "Analyze";
inline constexpr std::string_view kStageRegister = "Register";
inline constexpr std::string_view kStageNormalize = "Normalize";
inline constexpr std::string_view kStageIntegrate = "Integrate";
inline constexpr std::string_view kStageDrizzle = "Drizzle";

// Master families of a grouped run, by calibration key in ascending order.
using MasterFamilies = std::map<std::string, imaging::MasterFrame>;

struct RunCallbacks {
    const ProgressCallback& progress;
    const PersistArtifact& persistArtifact;
    const ConvertSource& convertSource;
    const RegistrationsCallback& onRegistered;
    const CancelPredicate& cancel;
    const LoadFrame& loadFrame;
};

struct RunContext {
    const Settings& settings;
    RunCallbacks callbacks;
    Result& result;
    std::vector<imaging::CalibrationFrame>& lights;
    std::vector<Registration>& storedRegistrations;
    std::vector<AnalysisCatalog>& storedCatalogs;

    // Fixed when the run begins.
    bool grouped = false;  // "MULTISCOPE" calibration
    bool biasPresent = false;
    bool darkPresent = false;
    bool flatPresent = false;
    bool storedCatalogsUsable = false;  // one catalog per Light, each with a star
    imaging::CalibrationOptions options{true, true, 0.000001F};

    // Filled by the masters stage of a grouped run.
    MasterFamilies biasFamilies{};
    MasterFamilies darkFamilies{};
    MasterFamilies flatFamilies{};

    // Per Light, filled by the Light calibration groups; they point into
    // result.masters, the families and the responses below.
    std::vector<imaging::CalibrationMasterView> views{};
    std::vector<const imaging::FlatResponse*> flatResponses{};
    std::optional<imaging::FlatResponse> sharedFlatResponse{};
    std::map<std::string, imaging::FlatResponse> flatResponsesByFilter{};

    // The run's one progress path and so a cancellation point: asks cancel
    // first (throwing CancellationRequested), then tells progress.
    void reportStage(int percent, std::string_view stage, const std::string& message) const;

    // Ends the run with `message` as its error; always false.
    bool fail(std::string message) const;

    // Calls onRegistered with the run's registrations, when set.
    void announceRegistrations() const;

    // Light stored catalogs can stand in for pixels: the catalog road.
    bool catalogRoad() const noexcept;
    // Lights are loaded on demand by the Drizzle core: the streamed road.
    bool streamedDrizzleRoad() const noexcept;
    // Lights are calibrated and developed by this run.
    bool needsPixelCalibration() const noexcept;
};

// Percent base + k * span / n in the run's unsigned arithmetic (n at least 1).
int stagePercent(int base, int span, std::size_t k, std::size_t n) noexcept;

// How many Lights a stage may work on side by side, each with a working
// memory of `laneBytes`: as many as the memory budget holds frame-sized
// working memories of the run's Lights, up to its thread limit; without a
// budget also no more than fit in half of what the Lights' samples hold (one
// at least), so that the stage adds no more than that to the run's peak.
std::uint64_t sideBySideLights(const RunContext& run, std::uint64_t laneBytes) noexcept;

// sideBySideLights of the Lights' analysis working memories: the bound on
// Lights analysed side by side.
std::uint64_t analysisMemoryJobs(const RunContext& run) noexcept;

}  // namespace velmora::stacking
