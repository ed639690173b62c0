/*
 * Turns bias, dark and flat frames into median masters, either one master per kind or, when the
 * run is grouped, one per key and kind. Both paths walk the same three-entry table of pointers, so
 * masters land directly in the run's result or its family maps. Errors go through run.fail, and
 * progress is reported after each kind. The input frames are used up: grouping moves them out, and
 * a successful build then releases the vectors.
 */
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "imaging/calibration_engine.h"
#include "stacking/grouping.h"
#include "stacking/run_stages.h"

namespace velmora::stacking {

namespace {

// One calibration kind: its frames, its slot in Result::masters and its words.
struct MasterKind {
    // Points into the caller's vectors and the run, so the table must not outlive the call that
    // fills it.
    std::vector<imaging::CalibrationFrame>* frames;
    std::optional<imaging::MasterFrame>* slot;
    MasterFamilies* families;
    int percent;
    const char* artifact;
    const char* name;  // "Bias", "Dark", "Flat"
    // Set when this run computed the master, which keeps a reused one from being persisted again.
    bool built = false;
};

// Moves each frame into the group of its key. The source vector keeps its length but holds
// moved-from frames, so its size no longer tells whether there is input.
template <typename KeyOf>
FrameGroups sortIntoGroups(std::vector<imaging::CalibrationFrame>& frames, const KeyOf& keyOf) {
    FrameGroups groups;
    for (imaging::CalibrationFrame& frame : frames) {
        std::string key = keyOf(frame);
        groups[std::move(key)].push_back(std::move(frame));
    }
    return groups;
}

// A slot that already holds a master wins over any frames given for that kind.
bool buildSingleMasters(RunContext& run, std::array<MasterKind, 3>& kinds) {
    for (MasterKind& kind : kinds) {
        const std::string name = kind.name;
        std::string message;
        if (kind.slot->has_value()) {
            message = "Reusing Master " + name;
        } else if (!kind.frames->empty()) {
            std::string error;
            std::optional<imaging::MasterFrame> master =
                imaging::CalibrationEngine::buildMedianMaster(*kind.frames, error, run.settings.maxThreads);
            if (!master) return run.fail(error);
            *kind.slot = std::move(master);
            kind.built = true;
            message = "Master " + name + " ready";
        } else {
            message = "No " + name + " frames assigned";
        }
        run.reportStage(kind.percent, kStageCalibrate, message);
    }
    // Persisting waits until the loop over the kinds has finished, so a failed flat build hands
    // over no bias or dark master either.
    if (!run.callbacks.persistArtifact) return true;
    for (const MasterKind& kind : kinds) {
        if (!kind.built) continue;
        std::string error;
        if (!run.callbacks.persistArtifact(kind.artifact, 0, (*kind.slot)->image, error)) return run.fail(error);
    }
    return true;
}

// The key functions are matched to the kinds by position: bias by setup, darks by exposure group,
// flats by filter. Preset master slots are not consulted here.
bool buildGroupedMasters(RunContext& run, std::array<MasterKind, 3>& kinds) {
    std::array<FrameGroups, 3> groups{
        sortIntoGroups(*kinds[0].frames, [](const imaging::CalibrationFrame& f) { return setupKey(f.image); }),
        sortIntoGroups(*kinds[1].frames, [](const imaging::CalibrationFrame& f) { return exposureGroupKey(f); }),
        sortIntoGroups(*kinds[2].frames, [](const imaging::CalibrationFrame& f) { return filterGroupKey(f.image); }),
    };
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        MasterKind& kind = kinds[k];
        if (!buildMasterFamilies(run, groups[k], *kind.families, kind.artifact)) return false;
        // Frees this kind's frames before the next kind is built, which lowers peak memory.
        groups[k].clear();
        const std::string name = kind.name;
        run.reportStage(kind.percent, kStageCalibrate,
                        kind.families->empty() ? "No grouped " + name + " frames assigned"
                                               : "Grouped Master " + name + " families ready");
    }
    return true;
}

// Swapping with an empty temporary gives the capacity back; clear() would keep it allocated.
void release(std::vector<imaging::CalibrationFrame>& frames) {
    std::vector<imaging::CalibrationFrame>().swap(frames);
}

}  // namespace

// Builds one master per group and offers each to the callback at once, numbered in map order:
// three dark groups arrive as MasterDark 0, 1 and 2. On failure, earlier masters may already be
// persisted and stay in families until the caller clears them.
bool buildMasterFamilies(RunContext& run, FrameGroups& groups, MasterFamilies& families, std::string_view kind) {
    std::size_t index = 0;
    for (auto& [key, frames] : groups) {
        std::string error;
        std::optional<imaging::MasterFrame> master =
            imaging::CalibrationEngine::buildMedianMaster(frames, error, run.settings.maxThreads);
        if (!master) return run.fail(error);
        imaging::Metadata& metadata = master->image.metadata;
        // Written before the callback runs, so the persisted image carries its group key.
        metadata["VLCALKEY"] = key;
        metadata["VLCALGROUP"] = "MULTISCOPE";
        metadata["VLCALGRP"] = "MULTISCOPE";
        if (run.callbacks.persistArtifact &&
            !run.callbacks.persistArtifact(std::string(kind), index, master->image, error)) {
            return run.fail(error);
        }
        // Must follow the callback, because the move empties the local master.
        families.insert_or_assign(key, std::move(*master));
        ++index;
    }
    return true;
}

// False does not always mean an error: a requested stop after calibration also returns false, with
// calibrationComplete set.
bool buildCalibrationMasters(RunContext& run, std::vector<imaging::CalibrationFrame>& bias,
                             std::vector<imaging::CalibrationFrame>& darks,
                             std::vector<imaging::CalibrationFrame>& flats) {
    run.reportStage(3, kStageCalibrate, "Building calibration masters");
    imaging::CalibrationMasters& masters = run.result.masters;
    std::array<MasterKind, 3> kinds{
        MasterKind{&bias, &masters.bias, &run.biasFamilies, 9, "MasterBias", "Bias"},
        MasterKind{&darks, &masters.dark, &run.darkFamilies, 17, "MasterDark", "Dark"},
        MasterKind{&flats, &masters.flat, &run.flatFamilies, 27, "MasterFlat", "Flat"},
    };
    const bool built = run.grouped ? buildGroupedMasters(run, kinds) : buildSingleMasters(run, kinds);
    if (!built) {
        // Drops partly filled families so that no later step matches Lights against an incomplete
        // set.
        run.biasFamilies.clear();
        run.darkFamilies.clear();
        run.flatFamilies.clear();
        return false;
    }
    release(bias);
    release(darks);
    release(flats);

    // Counts a flat-dark master too, although none is built here.
    const bool anyMaster = masters.bias || masters.dark || masters.flat || masters.flatDark ||
                           !run.biasFamilies.empty() || !run.darkFamilies.empty() || !run.flatFamilies.empty();
    run.reportStage(30, kStageCalibrate,
                    anyMaster ? "Calibration masters available"
                              : "No calibration masters assigned \u00B7 source-linear Lights continue unchanged");
    if (run.settings.stopAfterCalibration) {
        run.result.calibrationComplete = true;
        run.reportStage(100, kStageCalibrate, "Calibration masters complete");
        return false;
    }
    return true;
}

}  // namespace velmora::stacking
