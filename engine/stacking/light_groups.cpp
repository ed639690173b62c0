#include "stacking/light_groups.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "runtime/parallel.h"
#include "stacking/integration.h"
#include "stacking/metadata.h"

namespace velmora::stacking {

namespace {

constexpr AliasedKey kGroupLabelKey{"VLGROUPLABEL", "VLGRPLBL"};
constexpr AliasedKey kChannelFamilyKey{"VLCHANNELFAMILY", "VLCHFAM"};
constexpr AliasedKey kNormalizationMethodKey{"VLNORMMTH", "VLNRMMTH"};
constexpr AliasedKey kSigmaHighKey{"VLSIGHIGH", "VLSIGHI"};
constexpr AliasedKey kQualityWeightKey{"VLQWEIGHT", "VLQWGHT"};

// The crop grid has at most this many cells a side.
constexpr std::uint64_t kCropGridCells = 512;
// Images narrower or lower than this are not cropped.
constexpr std::uint64_t kCropMinimumSide = 8;
// Pixels of the crop grid's goodness pass worth a thread of their own.
constexpr std::uint64_t kCropSliceSamples = 262144;
// About this many central pixels set the typical coverage level.
constexpr std::uint64_t kCoverageLevelSamples = 131072;

// Lights integrated together, in input order.
struct LightGroup {
    std::string key;           // "mono_all", "rgb_ha", ...
    std::string channelLabel;  // "Mono" or "RGB"
    std::string filterLabel;   // filter name, or "All"
    std::vector<imaging::CalibrationFrame> frames;
    std::vector<double> weights;  // parallel to frames
};

// floor(size * index / cells) without forming the product; index <= cells.
std::uint64_t gridEdge(std::uint64_t size, std::uint64_t index, std::uint64_t cells) noexcept {
    return index * (size / cells) + index * (size % cells) / cells;
}

std::vector<LightGroup> groupLights(std::vector<imaging::CalibrationFrame>& lights, std::span<const double> weights,
                                    const Settings& settings) {
    const bool perFilter = settings.groupingMode == 1;
    std::vector<LightGroup> groups;
    for (std::size_t i = 0; i < lights.size(); ++i) {
        imaging::CalibrationFrame& light = lights[i];
        const bool mono = light.image.channels == 1;
        const std::string filter = perFilter ? filterDisplayName(light.image) : std::string();
        std::string key = mono ? "mono" : "rgb";
        key += perFilter ? "_" + groupKeySlug(filter) : std::string("_all");
        auto group = std::find_if(groups.begin(), groups.end(), [&](const LightGroup& g) { return g.key == key; });
        if (group == groups.end()) {
            LightGroup created;
            created.key = std::move(key);
            created.channelLabel = mono ? "Mono" : "RGB";
            created.filterLabel = perFilter ? filter : std::string("All");
            groups.push_back(std::move(created));
            group = groups.end() - 1;
        }
        group->weights.push_back(i < weights.size() ? weights[i] : 1.0);
        // The Lights were taken by value for this: moving saves a copy of every frame.
        group->frames.push_back(std::move(light));
    }
    return groups;
}

void writeIntegrationRecord(imaging::ImageBuffer& master, const LightGroup& group, const Settings& settings,
                            std::uint32_t keepPercent) {
    imaging::Metadata& metadata = master.metadata;
    double exposure = 0.0;
    for (const imaging::CalibrationFrame& frame : group.frames) {
        if (frame.exposure > 0.0) exposure += frame.exposure;  // NaN and negative count 0
    }
    const std::string exposureText = formatMetadataNumber(exposure);
    metadata["VLKEEP"] = std::to_string(keepPercent);
    metadata["VLGROUP"] = group.key;
    writeAliasedMetadata(metadata, kGroupLabelKey, group.channelLabel);
    metadata["VLFILTER"] = group.filterLabel;
    metadata["VLEXPTOT"] = exposureText;
    metadata["FILTER"] = group.filterLabel;
    metadata["EXPTIME"] = exposureText;
    metadata["NCOMBINE"] = std::to_string(group.frames.size());
    writeAliasedMetadata(metadata, kChannelFamilyKey, group.channelLabel);
    metadata["VLINTMTH"] = std::string(integrationMethodName(settings.integrationMethod, group.frames.size()));
    writeAliasedMetadata(metadata, kNormalizationMethodKey,
                         std::string(normalizationMethodName(settings.normalizationMethod)));
    // The multiples the integration actually used, after clamping.
    metadata["VLSIGLOW"] = formatMetadataNumber(clampRejectionSigma(settings.sigmaLow));
    writeAliasedMetadata(metadata, kSigmaHighKey, formatMetadataNumber(clampRejectionSigma(settings.sigmaHigh)));
    writeAliasedMetadata(metadata, kQualityWeightKey, settings.qualityWeighting ? "1" : "0");
    if (!settings.runId.empty()) metadata["VLRUNID"] = settings.runId;
}

// 1 where every frame holds a finite sample in every channel: the pixels that
// every stacked Light covers.
std::vector<std::uint8_t> sharedByEveryFrame(const std::vector<imaging::CalibrationFrame>& frames, std::uint64_t pixels,
                                             std::uint64_t channels, std::uint64_t maxThreads) {
    std::vector<std::uint8_t> shared(static_cast<std::size_t>(pixels), 1);
    runtime::parallelForRange(
        pixels, kCropSliceSamples,
        [&](std::uint64_t begin, std::uint64_t end) {
            for (const imaging::CalibrationFrame& frame : frames) {
                if (frame.image.pixels.size() != pixels * channels) continue;
                const float* samples = frame.image.pixels.data();
                for (std::uint64_t p = begin; p < end; ++p) {
                    for (std::uint64_t c = 0; c < channels; ++c) {
                        if (!std::isfinite(samples[p * channels + c])) shared[static_cast<std::size_t>(p)] = 0;
                    }
                }
            }
        },
        maxThreads);
    return shared;
}

void releaseSamples(std::vector<imaging::CalibrationFrame>& frames, std::uint64_t maxThreads) {
    runtime::parallelFor(frames.size(), maxThreads == 0 ? runtime::hardwareThreads() : maxThreads,
                         [&](std::uint64_t k) { imaging::PixelVector().swap(frames[k].image.pixels); });
}

}  // namespace

std::string filterDisplayName(const imaging::ImageBuffer& image) {
    std::string filter = findMetadataValue(image.metadata, {"VLFILTER"});
    return filter.empty() ? std::string("Unknown") : filter;
}

std::string groupKeySlug(std::string_view text) {
    std::string slug;
    slug.reserve(text.size());
    for (const char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug.push_back(c);
        } else if (c >= 'A' && c <= 'Z') {
            slug.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (!slug.empty() && slug.back() != '_') {
            slug.push_back('_');
        }
    }
    while (!slug.empty() && slug.back() == '_') slug.pop_back();
    return slug.empty() ? std::string("unknown") : slug;
}

std::string_view integrationMethodName(std::int32_t method, std::uint64_t frameCount) noexcept {
    switch (resolveIntegrationMethod(method, frameCount)) {
        case kIntegrateAverageSigmaClip:
            return "average-sigma-clip";
        case kIntegrateWinsorizedSigmaClip:
            return "winsorized-sigma-clip";
        case kIntegrateMedianSigmaClip:
            return "median-sigma-clip";
        case kIntegrateMedian:
            return "median";
        case kIntegrateAverage:
            return "average";
        default:
            return "invalid";
    }
}

std::string_view normalizationMethodName(std::uint32_t method) noexcept {
    switch (method) {
        case 0:
            return "automatic-median-mad";
        case 1:
            return "add-scale";
        case 2:
            return "multiply";
        case 3:
            return "none";
        default:
            return "invalid";
    }
}

namespace {

// Typical coverage per channel: the upper median of the positive values of a
// subsample of the central region, where every frame usually overlaps.
std::array<double, 3> typicalCoverage(const imaging::ImageBuffer& coverage) {
    std::array<double, 3> levels{1.0, 1.0, 1.0};
    const std::uint64_t width = coverage.width;
    const std::uint64_t height = coverage.height;
    const std::uint64_t channels = coverage.channels;
    const std::uint64_t x0 = width / 4;
    const std::uint64_t x1 = width - width / 4;
    const std::uint64_t y0 = height / 4;
    const std::uint64_t y1 = height - height / 4;
    const std::uint64_t stride = std::max<std::uint64_t>((x1 - x0) * (y1 - y0) / kCoverageLevelSamples, 1);
    std::vector<float> values;
    for (std::uint64_t c = 0; c < channels; ++c) {
        values.clear();
        std::uint64_t counter = 0;
        for (std::uint64_t y = y0; y < y1; ++y) {
            for (std::uint64_t x = x0; x < x1; ++x, ++counter) {
                if (counter % stride != 0) continue;
                const float v = coverage.pixels[(y * width + x) * channels + c];
                if (std::isfinite(v) && v > 0.0F) values.push_back(v);
            }
        }
        if (values.empty()) continue;
        const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
        std::nth_element(values.begin(), middle, values.end());
        levels[c] = std::max(static_cast<double>(*middle), 1e-12);
    }
    return levels;
}

std::uint64_t cellStart(std::uint64_t size, std::uint64_t index, std::uint64_t cells) {
    return gridEdge(size, index, cells);
}
std::uint64_t cellEnd(std::uint64_t size, std::uint64_t index, std::uint64_t cells) {
    return std::max(gridEdge(size, index, cells) + 1, gridEdge(size, index + 1, cells));
}

// One byte per grid cell, 1 where at least 90 % of its pixels are good and
// every one is shared; grid rows in parallel, each reading its own pixel rows.
template <typename GoodPixel, typename SharedPixel>
std::vector<std::uint8_t> goodGridCells(std::uint64_t width, std::uint64_t height, std::uint64_t gridWidth,
                                        std::uint64_t gridHeight, const GoodPixel& goodPixel,
                                        const SharedPixel& sharedPixel, std::uint64_t maxThreads) {
    std::vector<std::uint8_t> goodCells(static_cast<std::size_t>(gridWidth * gridHeight), 0);
    const std::uint64_t pixelsPerGridRow = width * std::max<std::uint64_t>(height / gridHeight, 1);
    const std::uint64_t gridRowsPerSlice = std::max<std::uint64_t>(kCropSliceSamples / pixelsPerGridRow, 1);
    runtime::parallelForRange(
        gridHeight, gridRowsPerSlice,
        [&](std::uint64_t firstRow, std::uint64_t lastRow) {
            std::vector<std::uint64_t> goodCount(static_cast<std::size_t>(gridWidth));
            std::vector<std::uint8_t> unshared(static_cast<std::size_t>(gridWidth));
            for (std::uint64_t gy = firstRow; gy < lastRow; ++gy) {
                const std::uint64_t rowBegin = cellStart(height, gy, gridHeight);
                const std::uint64_t rowEnd = cellEnd(height, gy, gridHeight);
                std::fill(goodCount.begin(), goodCount.end(), 0);
                std::fill(unshared.begin(), unshared.end(), 0);
                for (std::uint64_t y = rowBegin; y < rowEnd; ++y) {
                    for (std::uint64_t gx = 0; gx < gridWidth; ++gx) {
                        const std::uint64_t columnEnd = cellEnd(width, gx, gridWidth);
                        for (std::uint64_t x = cellStart(width, gx, gridWidth); x < columnEnd; ++x) {
                            if (!sharedPixel(y * width + x)) unshared[gx] = 1;
                            if (goodPixel(y * width + x)) ++goodCount[gx];
                        }
                    }
                }
                for (std::uint64_t gx = 0; gx < gridWidth; ++gx) {
                    const std::uint64_t cellPixels =
                        (cellEnd(width, gx, gridWidth) - cellStart(width, gx, gridWidth)) * (rowEnd - rowBegin);
                    goodCells[gy * gridWidth + gx] = unshared[gx] == 0 && goodCount[gx] * 10 >= cellPixels * 9 ? 1 : 0;
                }
            }
        },
        maxThreads);
    return goodCells;
}

// The largest rectangle of good cells, in cells, by the histogram method:
// heights of good-cell runs ending on the current row. Ties keep the one found
// first; width 0 when there is no good cell.
CropRect largestGoodRectangle(const std::vector<std::uint8_t>& goodCells, std::uint64_t gridWidth,
                              std::uint64_t gridHeight) {
    std::vector<std::uint64_t> heights(static_cast<std::size_t>(gridWidth), 0);
    std::vector<std::uint64_t> stack;
    stack.reserve(static_cast<std::size_t>(gridWidth) + 1);
    std::uint64_t bestArea = 0;
    CropRect bestCells{0, 0, 0, 0};
    for (std::uint64_t gy = 0; gy < gridHeight; ++gy) {
        for (std::uint64_t gx = 0; gx < gridWidth; ++gx) {
            heights[gx] = goodCells[gy * gridWidth + gx] != 0 ? heights[gx] + 1 : 0;
        }
        stack.clear();
        for (std::uint64_t position = 0; position <= gridWidth; ++position) {
            const std::uint64_t current = position == gridWidth ? 0 : heights[position];
            while (!stack.empty() && heights[stack.back()] > current) {
                const std::uint64_t runHeight = heights[stack.back()];
                stack.pop_back();
                const std::uint64_t left = stack.empty() ? 0 : stack.back() + 1;
                const std::uint64_t area = (position - left) * runHeight;
                if (area > bestArea) {
                    bestArea = area;
                    bestCells = {left, gy + 1 - runHeight, position - left, runHeight};
                }
            }
            if (position < gridWidth) stack.push_back(position);
        }
    }
    return bestCells;
}

}  // namespace

CropRect findLargestFiniteRect(const imaging::ImageBuffer& image, const imaging::ImageBuffer* coverage,
                               std::uint64_t maxThreads, const std::vector<std::uint8_t>* shared) {
    const std::uint64_t width = image.width;
    const std::uint64_t height = image.height;
    const std::uint64_t channels = image.channels;
    const CropRect full{0, 0, width, height};
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (width == 0 || height == 0 || (channels != 1 && channels != 3)) return full;
    if (width > kMax / height || width * height > kMax / channels) return full;
    if (image.pixels.size() != width * height * channels) return full;
    if (width < kCropMinimumSide || height < kCropMinimumSide) return full;

    const bool useCoverage = coverage != nullptr && coverage->isValid() && coverage->width == width &&
                             coverage->height == height && coverage->channels == channels;
    const std::array<double, 3> levels = useCoverage ? typicalCoverage(*coverage) : std::array<double, 3>{1.0, 1.0, 1.0};
    const bool useShared = shared != nullptr && shared->size() == width * height;
    // Without coverage a pixel is good when finite; with it, when every channel
    // is covered and the mean relative coverage reaches 80 %. Where the mask
    // already says every Light covers the pixel, its coverage need only be
    // positive: a Drizzle's coverage swings from pixel to pixel with the
    // Lights' sub-pixel offsets (pixfrac below 1, scale above 1), and the 80 %
    // rule then leaves too few cells and the whole canvas with its black edges.
    const double relativeFloor = useShared ? 0.0 : 0.8;
    const auto goodPixel = [&](std::uint64_t pixel) {
        const std::uint64_t base = pixel * channels;
        if (!useCoverage) {
            for (std::uint64_t c = 0; c < channels; ++c) {
                if (!std::isfinite(image.pixels[base + c])) return false;
            }
            return true;
        }
        double relative = 0.0;
        for (std::uint64_t c = 0; c < channels; ++c) {
            const float v = coverage->pixels[base + c];
            if (!std::isfinite(v) || !(v > 0.0F)) return false;
            relative += static_cast<double>(v) / levels[c];
        }
        return relative / static_cast<double>(channels) >= relativeFloor;
    };

    const std::uint64_t gridWidth = std::min(width, kCropGridCells);
    const std::uint64_t gridHeight = std::min(height, kCropGridCells);
    const auto sharedPixel = [&](std::uint64_t pixel) { return !useShared || (*shared)[pixel] != 0; };
    const std::vector<std::uint8_t> goodCells =
        goodGridCells(width, height, gridWidth, gridHeight, goodPixel, sharedPixel, maxThreads);
    const CropRect bestCells = largestGoodRectangle(goodCells, gridWidth, gridHeight);
    const std::uint64_t bestArea = bestCells.width * bestCells.height;
    if (bestArea == 0 || bestArea * 4 < gridWidth * gridHeight) return full;
    const std::uint64_t x = gridEdge(width, bestCells.x, gridWidth);
    const std::uint64_t y = gridEdge(height, bestCells.y, gridHeight);
    const std::uint64_t x1 = std::min(gridEdge(width, bestCells.x + bestCells.width, gridWidth), width);
    const std::uint64_t y1 = std::min(gridEdge(height, bestCells.y + bestCells.height, gridHeight), height);
    return {x, y, std::max<std::uint64_t>(x1 - x, 1), std::max<std::uint64_t>(y1 - y, 1)};
}

void writeCropMetadata(imaging::ImageBuffer& image, const CropRect& crop, std::string_view mode) {
    imaging::Metadata& metadata = image.metadata;
    metadata["VLCROPX"] = std::to_string(crop.x);
    metadata["VLCROPY"] = std::to_string(crop.y);
    metadata["VLCROPW"] = std::to_string(crop.width);
    metadata["VLCROPH"] = std::to_string(crop.height);
    metadata["VLCROPMD"] = std::string(mode);
    metadata["VLCROPAP"] = "PREVIEW_ONLY_FULL_FRAME_SAVED";
}

bool integrateLightGroups(Result& result, std::vector<imaging::CalibrationFrame> lights,
                          std::span<const double> weights, const Settings& settings,
                          const PersistArtifact& persistArtifact, std::string& error, const CancelPredicate& cancel,
                          std::uint32_t keepPercent) {
    std::vector<LightGroup> groups = groupLights(lights, weights, settings);
    lights.clear();
    if (groups.empty()) {
        error = "No compatible Light group is available for integration.";
        return false;
    }
    for (std::size_t j = 0; j < groups.size(); ++j) {
        LightGroup& group = groups[j];
        throwIfCancelled(cancel);
        imaging::ImageBuffer master;
        try {
            master = integrate(group.frames, group.weights, settings, cancel);
        } catch (const std::invalid_argument& refused) {
            // Groups are not told apart by size: Lights of other geometry land
            // in one group when the run did not register them onto one canvas.
            error = refused.what();
            return false;
        }
        // The crop holds only pixels that every Light covers: a border that a
        // few Lights reach is finite in the master but noisier and coloured.
        const std::vector<std::uint8_t> shared =
            sharedByEveryFrame(group.frames, master.width * master.height, master.channels, settings.maxThreads);
        // The group's samples are no longer needed. Handing back a stack's
        // worth of pages costs milliseconds per Light on one thread, so they
        // go on several, beside the search for the crop, which reads only the
        // master and the mask; the Lights' records stay for the integration record.
        CropRect crop;
        runtime::runBeside(
            settings.maxThreads != 1,
            [&] { crop = findLargestFiniteRect(master, nullptr, settings.maxThreads, &shared); },
            [&] { releaseSamples(group.frames, settings.maxThreads); });
        writeCropMetadata(master, crop, kFiniteCropMode);
        writeIntegrationRecord(master, group, settings, keepPercent);
        group.frames = {};
        if (persistArtifact && !persistArtifact("Integrated", j, master, error)) return false;
        if (j == 0) {
            result.integrated = std::move(master);
        } else {
            result.otherGroups.push_back({std::move(master), {}});
        }
    }
    return true;
}

}  // namespace velmora::stacking
