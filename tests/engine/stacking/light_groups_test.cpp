/*
 * Checks how Lights are split into groups, how each group's master is recorded, and how the usable
 * rectangle of a master is found. runGroups passes flat Lights through integrateLightGroups and
 * captures what the artifact callback receives, so the grouping tests judge the metadata and first
 * sample of each group. The crop tests call findLargestFiniteRect directly on images with NaN
 * regions laid out by hand. One of them also integrates four shifted frames and adds a coverage
 * image, which narrows the crop from the finite area to the part that all frames share.
 */
#include "stacking/light_groups.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/images.h"
#include "stacking/integration.h"
#include "stacking/records.h"
#include "fixtures/numbers.h"

namespace {

using velmora::fixtures::filledImage;
using velmora::imaging::CalibrationFrame;
using velmora::imaging::ImageBuffer;
using velmora::imaging::Metadata;
using velmora::stacking::CancellationRequested;
using velmora::stacking::CropRect;
using velmora::stacking::findLargestFiniteRect;
using velmora::stacking::groupKeySlug;
using velmora::stacking::integrate;
using velmora::stacking::integrateLightGroups;
using velmora::stacking::Result;
using velmora::stacking::Settings;

using velmora::fixtures::kNaNf;

// Builds a flat 12 x 10 Light, so any one sample tells the value of the whole image. A null filter
// leaves VLFILTER out entirely, which is not the same input as an empty string.
CalibrationFrame light(std::uint64_t channels, const char* filter, float value = 1.0F, double exposure = 60.0) {
    Metadata metadata;
    if (filter != nullptr) metadata["VLFILTER"] = filter;
    return {filledImage(12, 10, channels, value, metadata), 0, exposure};
}

// What the artifact callback saw of one group.
struct Seen {
    std::size_t index;
    Metadata metadata;
    float firstSample;
};

struct GroupRun {
    bool ok = false;
    std::string error;
    Result result;
    std::vector<Seen> seen;
};

// Runs the grouping with a callback that notes every group and can refuse it: returning false with
// a text in error stands for a failed save. The final argument, 80, comes back as VLKEEP in the
// record, and the empty argument before it means no cancel predicate.
GroupRun runGroups(std::vector<CalibrationFrame> lights, const Settings& settings, std::vector<double> weights = {},
                   bool acceptArtifacts = true) {
    GroupRun run;
    const velmora::stacking::PersistArtifact persist = [&](const std::string& kind, std::size_t index,
                                                           const ImageBuffer& image, std::string& error) {
        EXPECT_EQ(kind, "Integrated");
        // The metadata is copied because the image is only a reference here, while the tests read
        // the notes after the run has ended.
        run.seen.push_back({index, image.metadata, image.pixels.front()});
        if (!acceptArtifacts) error = "disk full";
        return acceptArtifacts;
    };
    run.ok = integrateLightGroups(run.result, std::move(lights), weights, settings, persist, run.error, {}, 80);
    return run;
}

// A run of other characters becomes a single underscore, and none is kept at either end, so "S
// II__3nm" gives "s_ii_3nm". Text with no usable character at all gives "unknown".
TEST(GroupKeySlug, LowerCaseWordsJoinedByUnderscores) {
    struct Case {
        const char* text;
        const char* slug;
    };
    for (const Case& c : {Case{"  H-alpha (7nm) ", "h_alpha_7nm"}, Case{"OIII", "oiii"}, Case{"--(!)--", "unknown"},
                          Case{"", "unknown"}, Case{"S II__3nm", "s_ii_3nm"}, Case{"\xC3\xA9t\xC3\xA9 1", "t_1"}}) {
        EXPECT_EQ(groupKeySlug(c.text), c.slug) << c.text;
    }
}

// The two mono Ha Lights are not neighbours in the input but still form one group, whose master is
// (1 + 3) / 2 = 2. The colour Ha Light gets a group of its own, and the Light without a filter
// goes under "unknown".
TEST(IntegrateLightGroups, GroupsByChannelFamilyAndFilterInOrderOfAppearance) {
    const std::vector<CalibrationFrame> lights = {light(1, "Ha", 1.0F), light(1, "OIII", 2.0F), light(1, "Ha", 3.0F),
                                                  light(3, "Ha", 4.0F), light(1, nullptr, 5.0F)};
    Settings perFilter;
    perFilter.groupingMode = 1;
    const GroupRun byFilter = runGroups(lights, perFilter);
    ASSERT_TRUE(byFilter.ok) << byFilter.error;
    struct Expected {
        const char* key;
        const char* channelLabel;
        const char* filterLabel;
        const char* count;
        float value;
    };
    const std::vector<Expected> filterGroups = {{"mono_ha", "Mono", "Ha", "2", 2.0F},
                                                {"mono_oiii", "Mono", "OIII", "1", 2.0F},
                                                {"rgb_ha", "RGB", "Ha", "1", 4.0F},
                                                {"mono_unknown", "Mono", "Unknown", "1", 5.0F}};
    ASSERT_EQ(byFilter.seen.size(), filterGroups.size());
    for (std::size_t j = 0; j < filterGroups.size(); ++j) {
        SCOPED_TRACE(filterGroups[j].key);
        const Metadata& metadata = byFilter.seen[j].metadata;
        EXPECT_EQ(byFilter.seen[j].index, j);
        EXPECT_EQ(metadata.at("VLGROUP"), filterGroups[j].key);
        EXPECT_EQ(metadata.at("VLGROUPLABEL"), filterGroups[j].channelLabel);
        // Some entries are written under a long and a short key; both have to carry the same
        // value.
        EXPECT_EQ(metadata.at("VLGRPLBL"), filterGroups[j].channelLabel);
        EXPECT_EQ(metadata.at("VLFILTER"), filterGroups[j].filterLabel);
        EXPECT_EQ(metadata.at("FILTER"), filterGroups[j].filterLabel);
        EXPECT_EQ(metadata.at("NCOMBINE"), filterGroups[j].count);
        EXPECT_EQ(byFilter.seen[j].firstSample, filterGroups[j].value);
    }
    // The first group's master is the run's integrated image.
    EXPECT_EQ(byFilter.result.integrated.metadata.at("VLGROUP"), "mono_ha");
    EXPECT_EQ(byFilter.result.integrated.pixels.front(), 2.0F);

    // With default settings the filter no longer separates Lights: the four mono ones share a
    // group despite Ha, OIII and no filter, and the colour Light remains apart.
    const GroupRun together = runGroups(lights, Settings{});
    ASSERT_TRUE(together.ok) << together.error;
    ASSERT_EQ(together.seen.size(), 2U);
    EXPECT_EQ(together.seen[0].metadata.at("VLGROUP"), "mono_all");
    EXPECT_EQ(together.seen[0].metadata.at("VLFILTER"), "All");
    EXPECT_EQ(together.seen[0].metadata.at("NCOMBINE"), "4");
    EXPECT_EQ(together.seen[1].metadata.at("VLGROUP"), "rgb_all");
    EXPECT_EQ(together.seen[1].metadata.at("VLCHANNELFAMILY"), "RGB");
    EXPECT_EQ(together.seen[1].metadata.at("VLCHFAM"), "RGB");
}

TEST(IntegrateLightGroups, IntegrationRecord) {
    struct Case {
        std::int32_t method;
        std::size_t lights;
        const char* name;
    };
    // The recorded name follows the automatic choice, so two Lights read "average" and five read
    // "average-sigma-clip". An explicit method keeps its own name even for two Lights, and an
    // unknown code is recorded as "invalid" although the run succeeds.
    for (const Case& c : {Case{0, 2, "average"}, Case{0, 5, "average-sigma-clip"}, Case{0, 8, "average-sigma-clip"},
                          Case{2, 8, "winsorized-sigma-clip"}, Case{3, 2, "median-sigma-clip"}, Case{4, 2, "median"},
                          Case{9, 2, "invalid"}}) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.integrationMethod = c.method;
        const GroupRun run = runGroups(std::vector<CalibrationFrame>(c.lights, light(1, "L")), settings);
        ASSERT_TRUE(run.ok) << run.error;
        EXPECT_EQ(run.seen.at(0).metadata.at("VLINTMTH"), c.name);
    }

    Settings settings;
    settings.normalizationMethod = 2;
    settings.sigmaLow = 2.5;
    settings.sigmaHigh = std::numeric_limits<double>::quiet_NaN();  // integrated with 3
    settings.qualityWeighting = true;
    settings.runId = "run-42";
    const GroupRun run =
        runGroups({light(1, "L", 1.0F, 120.0), light(1, "L", 1.0F, -30.0), light(1, "L", 1.0F, 45.5)}, settings);
    ASSERT_TRUE(run.ok) << run.error;
    const Metadata& metadata = run.seen.at(0).metadata;
    const std::vector<std::pair<const char*, const char*>> expected = {{"VLROLE", "MASTER_LIGHT"},
                                                                       {"VLCOUNT", "3"},
                                                                       {"VLKEEP", "80"},
                                                                       {"VLEXPTOT", "165.500000"},
                                                                       {"EXPTIME", "165.500000"},
                                                                       {"NCOMBINE", "3"},
                                                                       {"VLNORMMTH", "multiply"},
                                                                       {"VLNRMMTH", "multiply"},
                                                                       {"VLSIGLOW", "2.500000"},
                                                                       {"VLSIGHIGH", "3.000000"},
                                                                       {"VLSIGHI", "3.000000"},
                                                                       {"VLQWEIGHT", "1"},
                                                                       {"VLQWGHT", "1"},
                                                                       {"VLRUNID", "run-42"},
                                                                       {"VLCROPX", "0"},
                                                                       {"VLCROPY", "0"},
                                                                       {"VLCROPW", "12"},
                                                                       {"VLCROPH", "10"},
                                                                       {"VLCROPMD", "FINITE_GRID_LARGEST_RECT"},
                                                                       {"VLCROPAP", "PREVIEW_ONLY_FULL_FRAME_SAVED"}};
    for (const auto& [key, value] : expected) EXPECT_EQ(metadata.at(key), value) << key;

    // Without a run id the key is missing rather than empty, while the weighting flag is written
    // as "0" when it is off.
    const GroupRun anonymous = runGroups({light(1, "L")}, Settings{});
    EXPECT_FALSE(anonymous.seen.at(0).metadata.contains("VLRUNID"));
    EXPECT_EQ(anonymous.seen.at(0).metadata.at("VLQWEIGHT"), "0");
    EXPECT_EQ(anonymous.seen.at(0).metadata.at("VLNORMMTH"), "automatic-median-mad");
}

TEST(IntegrateLightGroups, WeightsFollowTheirLightsIntoGroups) {
    // The second OIII Light has no weight and counts 1, so that group gives (10 + 20) / 2 = 15. If
    // weights were taken by position inside the group, it would use 3 and 1 and give 12.5.
    Settings perFilter;
    perFilter.groupingMode = 1;
    perFilter.integrationMethod = 5;
    // Weights are indexed by input Light; the last Light has none and counts 1.
    const GroupRun run =
        runGroups({light(1, "Ha", 1.0F), light(1, "OIII", 10.0F), light(1, "Ha", 4.0F), light(1, "OIII", 20.0F)},
                  perFilter, {3.0, 1.0, 1.0});
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_FLOAT_EQ(run.seen.at(0).firstSample, (3.0F * 1.0F + 4.0F) / 4.0F);
    EXPECT_FLOAT_EQ(run.seen.at(1).firstSample, 15.0F);
}

TEST(IntegrateLightGroups, Failures) {
    const GroupRun none = runGroups({}, Settings{});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, "No compatible Light group is available for integration.");

    // A refused artifact ends the run: the callback's text is passed on as the error, and the
    // integrated image stays empty although the group had already been combined.
    const GroupRun refused = runGroups({light(1, "L", 1.0F), light(1, "L", 2.0F)}, Settings{}, {}, false);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "disk full");
    EXPECT_EQ(refused.seen.size(), 1U);
    EXPECT_TRUE(refused.result.integrated.pixels.empty());

    // Lights that were not put on one canvas land in one group all the same.
    CalibrationFrame other = light(1, "L");
    other.image = filledImage(13, 10, 1, 1.0F);
    // Size is not part of the grouping, so integrate() receives both Lights and refuses them. The
    // caller sees that as a false return with the message, not as an exception.
    const GroupRun mismatched = runGroups({light(1, "L"), other}, Settings{});
    EXPECT_FALSE(mismatched.ok);
    EXPECT_EQ(mismatched.error, "Integration frames must share dimensions and channel count.");

    Result result;
    std::string error;
    // Cancellation is the exception to that rule: it leaves the function as a throw and is not
    // turned into an error text.
    EXPECT_THROW(integrateLightGroups(
                     result, {light(1, "L")}, {}, Settings{}, {}, error, [] { return true; }, 100),
                 CancellationRequested);
}

// An image with NaN where its frame did not reach. Cells are one pixel below
// 512 pixels a side.
ImageBuffer withFinite(std::uint64_t width, std::uint64_t height, std::uint64_t x0, std::uint64_t y0, std::uint64_t x1,
                       std::uint64_t y1) {
    // Everything starts as NaN and the half-open range from (x0, y0) to (x1, y1) is filled, so the
    // finite width is x1 - x0.
    ImageBuffer image = filledImage(width, height, 1, kNaNf);
    for (std::uint64_t y = y0; y < y1; ++y) {
        for (std::uint64_t x = x0; x < x1; ++x) image.pixels[y * width + x] = 0.5F;
    }
    return image;
}

void expectRect(const CropRect& crop, std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height) {
    EXPECT_EQ(crop.x, x);
    EXPECT_EQ(crop.y, y);
    EXPECT_EQ(crop.width, width);
    EXPECT_EQ(crop.height, height);
}

TEST(FindLargestFiniteRect, GridCases) {
    expectRect(findLargestFiniteRect(filledImage(7, 100, 1, kNaNf)), 0, 0, 7, 100);  // too narrow to judge
    // The finite area starts at x = 32 and ends at 64, which makes it exactly the right half.
    expectRect(findLargestFiniteRect(withFinite(64, 48, 32, 0, 64, 48)), 32, 0, 32, 48);
    // NaN over more than three quarters of the grid: the full frame.
    expectRect(findLargestFiniteRect(withFinite(64, 48, 50, 0, 64, 48)), 0, 0, 64, 48);
    // Here 16 of 64 columns are finite, one quarter, and the crop is kept. The case before has 14
    // of 64, about 22 %, and falls back to the full frame.
    expectRect(findLargestFiniteRect(withFinite(64, 48, 48, 0, 64, 48)), 48, 0, 16, 48);  // exactly a quarter
    // Equal halves either side of a NaN column, or above and below a NaN row:
    // the one completed first in the scan wins.
    ImageBuffer columnSplit = filledImage(65, 32, 1, 0.5F);
    // Column 32 of 65 is blanked, which leaves columns 0 to 31 and 33 to 64, both 32 wide.
    for (std::uint64_t y = 0; y < 32; ++y) columnSplit.pixels[y * 65 + 32] = kNaNf;
    expectRect(findLargestFiniteRect(columnSplit), 0, 0, 32, 32);
    ImageBuffer rowSplit = filledImage(32, 65, 1, 0.5F);
    for (std::uint64_t x = 0; x < 32; ++x) rowSplit.pixels[32 * 32 + x] = kNaNf;
    expectRect(findLargestFiniteRect(rowSplit), 0, 0, 32, 32);
    // One bad sample makes a colour pixel bad; a truncated image is not judged.
    ImageBuffer colour = filledImage(16, 16, 3, 0.5F);
    // Only the third channel of column 3 is NaN, yet the whole column is lost. That leaves 3
    // columns on its left and 12 on its right, so the crop starts at x = 4.
    for (std::uint64_t y = 0; y < 16; ++y) colour.pixels[(y * 16 + 3) * 3 + 2] = kNaNf;
    expectRect(findLargestFiniteRect(colour), 4, 0, 12, 16);
    // With one sample fewer than the geometry needs, the answer is the full frame, although the
    // NaN column is still there.
    colour.pixels.pop_back();
    expectRect(findLargestFiniteRect(colour), 0, 0, 16, 16);
}

// Four frames registered onto their union canvas, NaN outside each footprint.
// The master is finite wherever one frame reached; its coverage image (frames
// per pixel) crops it to the frames' intersection, to within one grid cell.
TEST(FindLargestFiniteRect, UnionCanvasCropsToTheFramesIntersection) {
    constexpr std::uint64_t kWidth = 1030;  // cells of about 2 x 1.4 pixels
    constexpr std::uint64_t kHeight = 700;
    struct Footprint {
        std::uint64_t x;
        std::uint64_t y;
    };
    // Each footprint is 900 x 600. Their intersection starts at the largest offsets, x = 130 and y
    // = 100, and ends at the smallest far edges, 900 and 600, so the expected crop is 770 x 500.
    const std::vector<Footprint> offsets = {{0, 0}, {130, 40}, {60, 100}, {100, 10}};
    std::vector<CalibrationFrame> frames;
    ImageBuffer coverage = filledImage(kWidth, kHeight, 1, 0.0F);
    for (const Footprint& offset : offsets) {
        frames.push_back({withFinite(kWidth, kHeight, offset.x, offset.y, offset.x + 900, offset.y + 600), 0, 60.0});
        for (std::uint64_t i = 0; i < coverage.pixels.size(); ++i) {
            // Coverage is counted before the scattered holes are made in frame 1, so it describes
            // the footprints alone.
            if (std::isfinite(frames.back().image.pixels[i])) coverage.pixels[i] += 1.0F;
        }
    }
    // A few uncovered samples inside do not spoil a cell.
    for (std::uint64_t i = 0; i < 40; ++i) frames[1].image.pixels[(300 + i) * kWidth + 400 + 3 * i] = kNaNf;
    Settings settings;
    settings.integrationMethod = 5;
    const ImageBuffer master = integrate(frames, {}, settings, {});

    const CropRect crop = findLargestFiniteRect(master, &coverage);
    // The search works on at most 512 cells a side, so an edge can be off by one cell, about 2.01
    // pixels across and 1.37 down.
    const double cellWidth = static_cast<double>(kWidth) / 512.0;
    const double cellHeight = static_cast<double>(kHeight) / 512.0;
    EXPECT_NEAR(static_cast<double>(crop.x), 130.0, cellWidth);
    EXPECT_NEAR(static_cast<double>(crop.y), 100.0, cellHeight);
    EXPECT_NEAR(static_cast<double>(crop.x + crop.width), 900.0, cellWidth);
    EXPECT_NEAR(static_cast<double>(crop.y + crop.height), 600.0, cellHeight);

    // A single frame on the canvas crops to its own footprint without coverage.
    const CropRect footprint = findLargestFiniteRect(frames[2].image);
    // Frame 2 sits at (60, 100), so its own 900 x 600 footprint is the expected rectangle.
    EXPECT_NEAR(static_cast<double>(footprint.x), 60.0, cellWidth);
    EXPECT_NEAR(static_cast<double>(footprint.y), 100.0, cellHeight);
    EXPECT_NEAR(static_cast<double>(footprint.width), 900.0, cellWidth);
    EXPECT_NEAR(static_cast<double>(footprint.height), 600.0, cellHeight);

    // Coverage of another geometry is ignored: the master's finite samples
    // decide, and they reach well beyond the intersection.
    const ImageBuffer smallCoverage = filledImage(10, 10, 1, 1.0F);
    const CropRect finite = findLargestFiniteRect(master);
    expectRect(findLargestFiniteRect(master, &smallCoverage), finite.x, finite.y, finite.width, finite.height);
    // The factor is 1.5. The intersection covers 770 * 500 = 385000 pixels, which makes the limit
    // about 577500. Frames 0 and 3 alone fill 1000 x 590 = 590000 between them, so the finite area
    // passes, whereas a crop wrongly cut to the intersection would not.
    EXPECT_GT(2 * finite.width * finite.height, 3 * crop.width * crop.height);
}

}  // namespace
