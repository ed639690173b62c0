/*
 * Splits the registered Lights into groups by colour family and, on request, by filter, then
 * drizzles the groups one after another onto one shared canvas. The canvas is computed from the
 * whole set first and travels to the group core as metadata keys on each Light, so the stacks of
 * different groups line up pixel for pixel. Frames are moved rather than copied: from the caller's
 * vector into their group, and destroyed once that group is stacked. Each stack is labelled,
 * offered to the persist callback and only then moved into the result.
 */
#include "stacking/drizzle_groups.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string_view>
#include <utility>

#include "stacking/drizzle.h"
#include "stacking/integration.h"
#include "stacking/light_groups.h"
#include "stacking/metadata.h"
#include "stacking/registrations.h"
#include "stacking/resampling.h"

namespace velmora::stacking {

namespace {

constexpr AliasedKey kGroupLabelKey{"VLGROUPLABEL", "VLGRPLBL"};
constexpr AliasedKey kChannelFamilyKey{"VLCHANNELFAMILY", "VLCHFAM"};

// The key alone decides membership. The label and filter come from the Light that opened the
// group, so filter names that reduce to the same slug share the first one's spelling.
struct DrizzleGroup {
    std::string key;     // "mono_all", "rgb_ha", ...
    std::string label;   // "Mono" or "RGB"
    std::string filter;  // filter name, or "All"
    std::vector<imaging::CalibrationFrame> lights;
    std::vector<Registration> registrations;  // parallel to lights
    std::vector<std::size_t> sourceIndices;   // into the caller's Lights
};

// Needs one registration per Light. Moves each accepted frame out of `lights`, leaving an emptied
// shell in its place so that indices still match, and returns the groups in order of first
// appearance.
std::vector<DrizzleGroup> groupLights(std::vector<imaging::CalibrationFrame>& lights,
                                      const std::vector<Registration>& registrations, const Settings& settings,
                                      const std::set<std::size_t>& refused) {
    // Mode 1 separates filters; any other value pools them under "_all".
    const bool perFilter = settings.groupingMode == 1;
    std::vector<DrizzleGroup> groups;
    for (std::size_t i = 0; i < lights.size(); ++i) {
        if (!takesPartInStack(registrations[i]) || refused.contains(i)) continue;
        imaging::CalibrationFrame& light = lights[i];
        // Bayer Drizzle turns a one-channel mosaic into colour.
        const bool mono = light.image.channels == 1 && !settings.bayerDrizzle;
        // Read before the frame is moved into its group below.
        const std::string filterName = filterDisplayName(light.image);
        std::string key = mono ? "mono" : "rgb";
        key += perFilter ? "_" + groupKeySlug(filterName) : std::string("_all");
        auto group = std::find_if(groups.begin(), groups.end(), [&](const DrizzleGroup& g) { return g.key == key; });
        if (group == groups.end()) {
            groups.push_back({std::move(key), mono ? "Mono" : "RGB", perFilter ? filterName : "All", {}, {}, {}});
            // push_back may reallocate and invalidate the iterator, so it is taken afresh.
            group = groups.end() - 1;
        }
        // The Lights were taken by value: moving spares a copy of every frame.
        group->lights.push_back(std::move(light));
        group->registrations.push_back(registrations[i]);
        group->sourceIndices.push_back(i);
    }
    return groups;
}

// Stamps the same canvas on every Light, refused ones included. It has to run before grouping,
// which moves the frames away.
void writeCanvasKeys(std::vector<imaging::CalibrationFrame>& lights, const UnionCanvas& canvas) {
    for (imaging::CalibrationFrame& light : lights) {
        imaging::Metadata& metadata = light.image.metadata;
        metadata["VLDRZCW"] = std::to_string(canvas.width);
        metadata["VLDRZCH"] = std::to_string(canvas.height);
        metadata["VLDRZCX"] = formatMetadataNumber(canvas.originX);
        metadata["VLDRZCY"] = formatMetadataNumber(canvas.originY);
    }
}

// Totals cover all Lights of the group: exposures of 300, 300 and NaN give an exposure of 600 with
// a count of 3.
void labelGroupImages(DrizzleGroupResult& stack, const DrizzleGroup& group, int keepPercent) {
    double exposure = 0.0;
    for (const imaging::CalibrationFrame& light : group.lights) {
        if (light.exposure > 0.0) exposure += light.exposure;  // NaN and negative count 0
    }
    const std::string exposureText = formatMetadataNumber(exposure);
    const std::string count = std::to_string(group.lights.size());

    imaging::Metadata& science = stack.science.metadata;
    science["VLKEEP"] = std::to_string(keepPercent);
    writeAliasedMetadata(science, kGroupLabelKey, group.label);
    science["VLEXPTOT"] = exposureText;
    writeAliasedMetadata(science, kChannelFamilyKey, group.label);
    for (imaging::Metadata* metadata : {&science, &stack.coverage.metadata}) {
        (*metadata)["VLGROUP"] = group.key;
        (*metadata)["VLFILTER"] = group.filter;
        (*metadata)["FILTER"] = group.filter;
        (*metadata)["EXPTIME"] = exposureText;
        (*metadata)["NCOMBINE"] = count;
    }
    // One crop, found from both images and the shared mask, goes to both so that science and
    // coverage are cut alike.
    const CropRect crop = findLargestFiniteRect(stack.science, &stack.coverage, 0, &stack.shared);
    writeCropMetadata(stack.science, crop, kCoverageCropMode);
    writeCropMetadata(stack.coverage, crop, kCoverageCropMode);
}

}  // namespace

// Maps a group's own progress onto the overall range, rounding down twice. With base 40, span 50,
// group 1 of 4 and core 50, the share is 150 / 4 = 37 and the result 40 + 18 = 58. The signed
// product keeps a negative span from wrapping.
int drizzleGroupPercent(int base, int span, std::uint64_t group, std::uint64_t groups, int corePercent) noexcept {
    const auto within = static_cast<std::uint64_t>(std::clamp(corePercent, 0, 100));
    const std::uint64_t share = (within + 100 * group) / std::max<std::uint64_t>(groups, 1);
    return base + static_cast<int>(static_cast<std::int64_t>(share) * span / 100);
}

// Returns false with `error` set when a step fails; groups finished before that stay in `result`
// and may already be persisted.
bool integrateDrizzleGrouped(Result& result, std::vector<imaging::CalibrationFrame> lights,
                             const std::vector<Registration>& registrations, const Settings& settings,
                             const PersistArtifact& persistArtifact, std::string& error, const CancelPredicate& cancel,
                             int keepPercent, const ProgressCallback& progress, int percentBase, int percentSpan,
                             const LoadFrame& loadFrame) {
    if (registrations.size() != lights.size()) {
        error = "Drizzle grouping lost registration identity.";
        return false;
    }
    // The cap of the resampling canvas holds here too: one wild registration
    // must not size the accumulators of every group.
    std::vector<CanvasRefusal> refusals;
    const UnionCanvas canvas = computeUnionCanvas(lights, registrations, &refusals);
    std::set<std::size_t> refused;
    for (const CanvasRefusal& refusal : refusals) refused.insert(static_cast<std::size_t>(refusal.index));
    writeCanvasKeys(lights, canvas);

    std::vector<DrizzleGroup> groups = groupLights(lights, registrations, settings, refused);
    // Also releases the pixels of Lights that joined no group.
    lights.clear();
    if (groups.empty()) {
        error = "No compatible registered Light group is available for Drizzle.";
        return false;
    }

    const std::uint64_t groupCount = groups.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // Polled between groups; a cancellation noticed inside the group core comes back through
        // `stack.error` instead.
        throwIfCancelled(cancel);
        const DrizzleGroup& group = groups[g];
        const std::string suffix = " \xC2\xB7 group " + std::to_string(g + 1) + " of " + std::to_string(groupCount);
        const ProgressCallback forward = [&](int percent, const std::string& stage, const std::string& message) {
            if (progress) {
                progress(drizzleGroupPercent(percentBase, percentSpan, g, groupCount, percent), stage,
                         message + suffix);
            }
        };
        LoadFrame load;
        if (loadFrame) {
            // The core counts Lights within the group, the caller's loader within the full list.
            // With source indices {0, 2, 5}, a request for Light 1 loads Light 2.
            load = [&](std::size_t index, imaging::CalibrationFrame& frame, std::string& loadError) {
                if (index >= group.sourceIndices.size()) {
                    loadError = "Drizzle group requested an invalid source index.";
                    return false;
                }
                return loadFrame(group.sourceIndices[index], frame, loadError);
            };
        }

        DrizzleGroupResult stack =
            drizzleIntegrateGroup(group.lights, group.registrations, settings, cancel, forward, load);
        // An invalid image without an error text is a failure too, so a message is made up for it.
        if (!stack.error.empty() || !stack.science.isValid() || !stack.coverage.isValid()) {
            error = stack.error.empty() ? "Drizzle produced no valid image for group " + group.key + "." : stack.error;
            return false;
        }
        labelGroupImages(stack, group, keepPercent);
        // Comes after labelling, so the artifacts carry the metadata, and before the moves below,
        // which empty `stack`.
        if (persistArtifact) {
            if (!persistArtifact("DrizzleCoverage", g, stack.coverage, error)) return false;
            if (!persistArtifact("Integrated", g, stack.science, error)) return false;
        }
        if (g == 0) {
            result.integrated = std::move(stack.science);
            result.coverage = std::move(stack.coverage);
        } else {
            result.otherGroups.push_back({std::move(stack.science), std::move(stack.coverage)});
        }
        // Done before the next group starts, so stacked frames don't add to its memory use.
        groups[g].lights = {};  // the group's pixels are no longer needed
    }
    return true;
}

}  // namespace velmora::stacking
