#include "stacking/drizzle_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/images.h"

namespace {

using velmora::fixtures::filledImage;
using velmora::imaging::CalibrationFrame;
using velmora::imaging::ImageBuffer;
using velmora::imaging::Metadata;
using velmora::stacking::CancellationRequested;
using velmora::stacking::drizzleGroupPercent;
using velmora::stacking::integrateDrizzleGrouped;
using velmora::stacking::LoadFrame;
using velmora::stacking::PersistArtifact;
using velmora::stacking::ProgressCallback;
using velmora::stacking::Registration;
using velmora::stacking::Result;
using velmora::stacking::Settings;

Registration kept(double dx) {
    Registration r;
    r.valid = true;
    r.accepted = true;
    r.dx = dx;
    return r;
}

Settings averageDrizzle(std::uint32_t groupingMode = 0) {
    Settings settings;
    settings.drizzle = true;
    settings.integrationMethod = 5;
    settings.groupingMode = groupingMode;
    return settings;
}

// Colour first, then mono, interleaved: groups must follow first appearance.
struct Mixed {
    std::vector<CalibrationFrame> lights;
    std::vector<Registration> registrations;

    explicit Mixed(const std::string& filter) {
        const Metadata metadata{{"VLFILTER", filter}};
        const std::vector<std::pair<std::uint64_t, double>> shape{{3, 30.0}, {1, 60.0}, {3, 30.0}, {1, -5.0}, {1, 60.0}};
        for (std::size_t i = 0; i < shape.size(); ++i) {
            lights.push_back({filledImage(8, 6, shape[i].first, 20.0F, metadata), 0, shape[i].second});
            registrations.push_back(kept(0.25 * static_cast<double>(i)));
        }
        registrations[4].accepted = false;  // dropped by quality selection
    }
};

TEST(GroupedDrizzle, GroupsInOrderOfAppearanceWithTheirKeys) {
    struct Case {
        std::uint32_t groupingMode;
        const char* firstKey;
        const char* secondKey;
        const char* filter;
    };
    for (const Case c : {Case{0, "rgb_all", "mono_all", "All"},
                         Case{1, "rgb_h_alpha_7nm", "mono_h_alpha_7nm", "H-alpha 7nm"}}) {
        Mixed mixed("H-alpha 7nm");
        Result result;
        std::string error;
        std::vector<std::pair<std::string, std::size_t>> persisted;
        const PersistArtifact persist = [&](const std::string& kind, std::size_t index, const ImageBuffer&,
                                            std::string&) {
            persisted.emplace_back(kind, index);
            return true;
        };
        std::mutex lock;  // the core reports from its workers
        std::vector<std::pair<int, std::string>> reports;
        const ProgressCallback progress = [&](int percent, const std::string&, const std::string& message) {
            const std::lock_guard guard(lock);
            reports.emplace_back(percent, message);
        };
        ASSERT_TRUE(integrateDrizzleGrouped(result, mixed.lights, mixed.registrations, averageDrizzle(c.groupingMode),
                                            persist, error, {}, 50, progress, 80, 19, {}))
            << error;

        const Metadata& first = result.integrated.metadata;
        EXPECT_EQ(result.integrated.channels, 3U);
        EXPECT_EQ(first.at("VLGROUP"), c.firstKey);
        EXPECT_EQ(first.at("VLGROUPLABEL"), "RGB");
        EXPECT_EQ(first.at("VLFILTER"), c.filter);
        EXPECT_EQ(first.at("VLKEEP"), "50");
        EXPECT_EQ(first.at("VLCROPMD"), "COVERAGE_GRID_LARGEST_RECT");
        EXPECT_EQ(result.coverage.metadata.at("VLGROUP"), c.firstKey);

        // The second group is not dropped, even without a persistence callback in use.
        ASSERT_EQ(result.otherGroups.size(), 1U);
        const ImageBuffer& mono = result.otherGroups[0].integrated;
        EXPECT_EQ(mono.channels, 1U);
        EXPECT_EQ(mono.metadata.at("VLGROUP"), c.secondKey);
        EXPECT_EQ(mono.metadata.at("VLCHFAM"), "Mono");
        EXPECT_EQ(mono.metadata.at("NCOMBINE"), "2");
        EXPECT_EQ(mono.metadata.at("EXPTIME"), "60.000000");  // the negative exposure adds nothing
        EXPECT_TRUE(result.otherGroups[0].coverage.isValid());
        EXPECT_EQ(result.otherGroups[0].coverage.metadata.at("NCOMBINE"), "2");

        const std::vector<std::pair<std::string, std::size_t>> order{
            {"DrizzleCoverage", 0}, {"Integrated", 0}, {"DrizzleCoverage", 1}, {"Integrated", 1}};
        EXPECT_EQ(persisted, order);
        ASSERT_FALSE(reports.empty());
        EXPECT_TRUE(reports.front().second.ends_with(" \xC2\xB7 group 1 of 2")) << reports.front().second;
        EXPECT_TRUE(reports.back().second.ends_with(" \xC2\xB7 group 2 of 2")) << reports.back().second;
        for (const auto& [percent, message] : reports) {
            EXPECT_GE(percent, 80) << message;
            EXPECT_LE(percent, 99) << message;
        }
    }
}

TEST(GroupedDrizzle, GroupPercentSplitsTheBand) {
    struct Case {
        int base, span;
        std::uint64_t group, groups;
        int core, expected;
    };
    for (const Case c : {Case{80, 19, 0, 2, 50, 84}, Case{80, 19, 1, 2, 100, 99}, Case{80, 19, 0, 2, 0, 80},
                         Case{72, 27, 0, 1, 150, 99}, Case{72, 27, 0, 1, -20, 72}, Case{72, 27, 0, 0, 100, 99}}) {
        EXPECT_EQ(drizzleGroupPercent(c.base, c.span, c.group, c.groups, c.core), c.expected)
            << c.group << "/" << c.groups << " at " << c.core;
    }
}

TEST(GroupedDrizzle, StreamedLightsAreLoadedByTheirIndexInTheRun) {
    Mixed mixed("L");
    std::vector<CalibrationFrame> resident = mixed.lights;
    for (CalibrationFrame& light : mixed.lights) light.image.pixels.clear();  // streamed: geometry only
    std::mutex lock;
    std::vector<std::size_t> requested;
    const LoadFrame load = [&](std::size_t index, CalibrationFrame& frame, std::string&) {
        const std::lock_guard guard(lock);
        requested.push_back(index);
        frame = resident.at(index);
        return true;
    };
    Result result;
    std::string error;
    ASSERT_TRUE(integrateDrizzleGrouped(result, mixed.lights, mixed.registrations, averageDrizzle(), {}, error, {}, 100,
                                        {}, 72, 27, load))
        << error;
    // Colour Lights 0 and 2, then mono Lights 1 and 3; Light 4 was not selected.
    std::sort(requested.begin(), requested.end());
    requested.erase(std::unique(requested.begin(), requested.end()), requested.end());
    EXPECT_EQ(requested, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_NEAR(result.integrated.pixels[3 * (3 * 8 + 4)], 20.0F, 1e-4);
}

TEST(GroupedDrizzle, Failures) {
    Mixed mixed("L");
    Settings settings = averageDrizzle();
    std::string error;
    Result result;

    std::vector<Registration> fewer(mixed.registrations.begin(), mixed.registrations.end() - 1);
    EXPECT_FALSE(integrateDrizzleGrouped(result, mixed.lights, fewer, settings, {}, error, {}, 100, {}, 80, 19, {}));
    EXPECT_EQ(error, "Drizzle grouping lost registration identity.");

    std::vector<Registration> none = mixed.registrations;
    for (Registration& r : none) r.accepted = false;
    EXPECT_FALSE(integrateDrizzleGrouped(result, mixed.lights, none, settings, {}, error, {}, 100, {}, 80, 19, {}));
    EXPECT_EQ(error, "No compatible registered Light group is available for Drizzle.");

    const PersistArtifact refuse = [](const std::string&, std::size_t, const ImageBuffer&, std::string& text) {
        text = "disk full";
        return false;
    };
    EXPECT_FALSE(integrateDrizzleGrouped(result, mixed.lights, mixed.registrations, settings, refuse, error, {}, 100,
                                         {}, 80, 19, {}));
    EXPECT_EQ(error, "disk full");

    settings.drizzlePixfrac = 0.0;  // the core's own refusal reaches the caller
    EXPECT_FALSE(integrateDrizzleGrouped(result, mixed.lights, mixed.registrations, settings, {}, error, {}, 100, {},
                                         80, 19, {}));
    EXPECT_EQ(error, "Drizzle pixfrac must be between 0.1 and 1.0.");

    EXPECT_THROW(integrateDrizzleGrouped(result, mixed.lights, mixed.registrations, averageDrizzle(), {}, error,
                                         [] { return true; }, 100, {}, 80, 19, {}),
                 CancellationRequested);
}

TEST(GroupedDrizzle, TheCanvasCapLeavesAWildRegistrationOut) {
    Mixed mixed("L");
    mixed.registrations[2].dx = 5000.0;  // the second colour Light
    Result result;
    std::string error;
    ASSERT_TRUE(integrateDrizzleGrouped(result, mixed.lights, mixed.registrations, averageDrizzle(), {}, error, {}, 100,
                                        {}, 80, 19, {}))
        << error;
    EXPECT_EQ(result.integrated.width, 9U);
    EXPECT_EQ(result.integrated.metadata.at("NCOMBINE"), "1");
}

}  // namespace
