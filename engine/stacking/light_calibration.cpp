/*
 * Checks the Lights of a run and gives each one pointers to the masters and the flat response it
 * is calibrated with. Ungrouped runs share one set of masters; grouped runs look them up for each
 * Light by setup, exposure and filter keys. The pointers lead into containers held by the run, so
 * those must stay in place while the Lights are developed. A failed check ends the work through
 * the run's fail call.
 */
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "imaging/calibration_engine.h"
#include "stacking/grouping.h"
#include "stacking/run_stages.h"

namespace velmora::stacking {

namespace {

// A Light without pixels that still names its geometry.
bool isSourceDescriptor(const imaging::ImageBuffer& image) {
    return image.width != 0 && image.height != 0 && image.channels != 0;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The Dark family of the Light's setup whose exposure matches: an exact
// exposure (to a millionth) wins at once; with a Bias family to remove the
// bias, the nearest exposure may stand in, the first of equal distances
// (key order) staying.
const imaging::MasterFrame* matchDarkFamily(const MasterFamilies& darks, const std::string& setup,
                                            double lightExposure, bool hasBias) {
    // Families are ordered by key, so those sharing this prefix lie next to each other and the
    // loop can stop at the first key without it.
    const std::string prefix = setup + "|exposure=";
    const imaging::MasterFrame* best = nullptr;
    double bestDistance = 0.0;
    for (auto it = darks.lower_bound(prefix); it != darks.end() && startsWith(it->first, prefix); ++it) {
        const imaging::MasterFrame& master = it->second;
        const double distance = std::abs(master.exposure - lightExposure);
        // The tolerance grows with the longer exposure but never falls below 0.000001: at 300 it
        // is 0.0003, at 0.5 it stays 0.000001.
        const double tolerance =
            0.000001 * std::max({1.0, std::abs(master.exposure), std::abs(lightExposure)});
        if (distance <= tolerance) return &master;
        // With a Bias, a Light of 100 between Darks of 60 and 120 takes the 120, at distance 20
        // against 40. Without one, best stays null and an inexact exposure finds nothing.
        if (hasBias && (best == nullptr || distance < bestDistance)) {
            best = &master;
            bestDistance = distance;
        }
    }
    return best;
}

const imaging::MasterFrame* findFamily(const MasterFamilies& families, const std::string& key) {
    const auto it = families.find(key);
    return it == families.end() ? nullptr : &it->second;
}

bool assignUngrouped(RunContext& run) {
    const imaging::CalibrationMasters& masters = run.result.masters;
    // An absent master becomes a null pointer in the view.
    const imaging::CalibrationMasterView view{masters.bias ? &*masters.bias : nullptr,
                                              masters.dark ? &*masters.dark : nullptr,
                                              masters.flat ? &*masters.flat : nullptr,
                                              masters.flatDark ? &*masters.flatDark : nullptr};
    run.views.assign(run.lights.size(), view);
    if (!run.needsPixelCalibration() || !masters.flat) return true;

    std::string error;
    // The first Light stands for all of them here. No response and no error is not a failure: the
    // Lights then keep their null flat responses.
    std::optional<imaging::FlatResponse> response =
        imaging::CalibrationEngine::prepareFlatResponse(run.lights.front(), view, run.options, error);
    if (!error.empty()) return run.fail("Flat preparation failed: " + error);
    if (!response) return true;
    // The response moves into the run before its address is taken, because the local one ends with
    // this function.
    run.sharedFlatResponse = std::move(response);
    run.reportStage(30, kStageCalibrate, "Prepared reusable Flat response");
    run.flatResponses.assign(run.lights.size(), &*run.sharedFlatResponse);
    return true;
}

bool assignGrouped(RunContext& run) {
    bool prepared = false;
    for (std::size_t i = 0; i < run.lights.size(); ++i) {
        const imaging::CalibrationFrame& light = run.lights[i];
        const std::string setup = setupKey(light.image);
        const std::string filter = filterGroupKey(light.image);
        imaging::CalibrationMasterView& view = run.views[i];
        view.bias = findFamily(run.biasFamilies, setup);
        // The Bias has to be looked up first, since having one decides whether a Dark of another
        // exposure is accepted.
        view.dark = matchDarkFamily(run.darkFamilies, setup, light.exposure, view.bias != nullptr);
        view.flat = findFamily(run.flatFamilies, filter);
        // A Flat of the Light's own filter group wins; the setup's wildcard family is the
        // fallback.
        if (view.flat == nullptr) view.flat = findFamily(run.flatFamilies, setup + "|filter=*");
        if (!run.needsPixelCalibration()) continue;

        // A missing match is an error when the run has Bias frames at all; a run without them goes
        // on with a null Bias. The Dark check works the same way.
        if (run.biasPresent && view.bias == nullptr) {
            return run.fail("No compatible Master Bias exists for Light calibration group " + setup + ".");
        }
        if (run.darkPresent && view.dark == nullptr) {
            return run.fail("No compatible Master Dark exists for Light calibration group " + setup + ".");
        }
        if (view.flat == nullptr) {
            if (run.flatPresent) {
                return run.fail("No compatible Master Flat exists for Light calibration group " + filter + ".");
            }
            continue;
        }
        if (view.bias == nullptr) {
            return run.fail("Grouped Flat calibration requires a matching Bias or Flat Dark for " + setup + ".");
        }
        // The first Light of a filter group prepares the response and later ones reuse it. Lights
        // keep its address while further groups are added, so the container must not move its
        // elements.
        auto response = run.flatResponsesByFilter.find(filter);
        if (response == run.flatResponsesByFilter.end()) {
            std::string error;
            std::optional<imaging::FlatResponse> made =
                imaging::CalibrationEngine::prepareFlatResponse(light, view, run.options, error);
            if (!error.empty()) return run.fail("Grouped Flat preparation failed: " + error);
            if (made) {
                response = run.flatResponsesByFilter.emplace(filter, std::move(*made)).first;
                prepared = true;
            }
        }
        if (response != run.flatResponsesByFilter.end()) run.flatResponses[i] = &response->second;
    }
    if (prepared) {
        run.reportStage(30, kStageCalibrate, "Prepared reusable Flat response per MultiScope calibration group");
    }
    return true;
}

}  // namespace

bool checkLights(RunContext& run) {
    if (run.lights.empty()) return run.fail("At least one Light frame is required.");
    const bool descriptorsAllowed = run.catalogRoad() || run.streamedDrizzleRoad();
    for (const imaging::CalibrationFrame& light : run.lights) {
        const bool hasPixels = light.image.isValid() || (descriptorsAllowed && isSourceDescriptor(light.image));
        if (light.role != 0 || !hasPixels) {
            return run.fail(
                "All Light frames must provide valid pixels, a valid persisted analysis catalog, or an admitted "
                "Drizzle source descriptor.");
        }
    }
    return true;
}

// Both lists are reset to one entry per Light first, so a Light that gets no master or flat
// response reads null instead of a stale pointer.
bool assignLightCalibration(RunContext& run) {
    run.views.assign(run.lights.size(), imaging::CalibrationMasterView{});
    run.flatResponses.assign(run.lights.size(), nullptr);
    return run.grouped ? assignGrouped(run) : assignUngrouped(run);
}

}  // namespace velmora::stacking
