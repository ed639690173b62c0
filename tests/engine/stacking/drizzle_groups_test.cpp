/*
 * These tests run `integrateDrizzleGrouped` on small uniform images and check how Lights are split
 * into groups, which metadata each stack carries, what the callbacks receive and how failures come
 * back. A run fills one `Result`: the first group lands in its main images, later ones in
 * `otherGroups`, and artifacts and progress go out through the callbacks on the way. Lights and
 * registrations are paired by index, so both vectors must keep the same length and order. The last
 * test builds rotated and shifted Lights and checks the crop written to the metadata by mapping
 * its pixels back into the individual frames.
 */
#include "stacking/drizzle_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/images.h"
#include "stacking/light_groups.h"
#include "stacking/resampling.h"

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

// Sets only a shift along x and leaves the other fields at their defaults. `moved` starts from
// this too, then overwrites the matrix and both offsets.
Registration kept(double dx) {
    Registration r;
    r.valid = true;
    r.accepted = true;
    r.dx = dx;
    return r;
}

// Returns a fresh copy each time, so a test can change the scale or pixfrac on its own settings
// without affecting another run.
Settings averageDrizzle(std::uint32_t groupingMode = 0) {
    Settings settings;
    settings.drizzle = true;
    settings.integrationMethod = 5;
    settings.groupingMode = groupingMode;
    return settings;
}

// Colour first, then mono, interleaved: groups must follow first appearance.
struct Mixed {
    // Entry i here belongs to entry i of `registrations`; the constructor pushes to both in the
    // same pass to keep them paired.
    std::vector<CalibrationFrame> lights;
    std::vector<Registration> registrations;

    explicit Mixed(const std::string& filter) {
        const Metadata metadata{{"VLFILTER", filter}};
        // Each pair is channel count, then exposure. Lights 0 and 2 form the colour group and
        // Lights 1 and 3 the mono group, while Light 4 is rejected below. The exposure of -5 is
        // there to show that a negative value is not subtracted from the total.
        const std::vector<std::pair<std::uint64_t, double>> shape{{3, 30.0}, {1, 60.0}, {3, 30.0}, {1, -5.0}, {1, 60.0}};
        for (std::size_t i = 0; i < shape.size(); ++i) {
            lights.push_back({filledImage(8, 6, shape[i].first, 20.0F, metadata), 0, shape[i].second});
            // Shifts grow by a quarter pixel: 0, 0.25, 0.5, 0.75 and 1.0. The frames therefore
            // overlap almost wholly but do not coincide.
            registrations.push_back(kept(0.25 * static_cast<double>(i)));
        }
        registrations[4].accepted = false;  // dropped by quality selection
    }
};

// Runs the same five Lights under both grouping modes. Colour and mono stay apart in either one;
// what changes is whether the key and filter label come from the filter name, as in
// "rgb_h_alpha_7nm", or read "all".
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
        // Records only kind and index, in call order, for the comparison with `order` below.
        // Returning true lets the run go on; the Failures test covers a refusal.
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
        // The 50 is expected back as VLKEEP. The 80 and 19 are base and span of the progress band,
        // so reports must stay within 80 to 99.
        ASSERT_TRUE(integrateDrizzleGrouped(result, mixed.lights, mixed.registrations, averageDrizzle(c.groupingMode),
                                            persist, error, {}, 50, progress, 80, 19, {}))
            << error;

        // The main images of the result belong to the group seen first, here the colour one,
        // because Light 0 has three channels.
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

        // Within a group the coverage map is handed over before the integrated image, and the
        // first group is finished before the second starts. The index is the group's position, not
        // a Light's.
        const std::vector<std::pair<std::string, std::size_t>> order{
            {"DrizzleCoverage", 0}, {"Integrated", 0}, {"DrizzleCoverage", 1}, {"Integrated", 1}};
        EXPECT_EQ(persisted, order);
        ASSERT_FALSE(reports.empty());
        // The two escaped bytes are the UTF-8 form of the middle dot. Checking the first and last
        // report shows that the suffix follows the group being worked on.
        EXPECT_TRUE(reports.front().second.ends_with(" \xC2\xB7 group 1 of 2")) << reports.front().second;
        EXPECT_TRUE(reports.back().second.ends_with(" \xC2\xB7 group 2 of 2")) << reports.back().second;
        for (const auto& [percent, message] : reports) {
            EXPECT_GE(percent, 80) << message;
            EXPECT_LE(percent, 99) << message;
        }
    }
}

// Each group gets an equal share of the band and the result is cut to a whole number. Group 0 of 2
// at 50 percent gives 80 + 19 * 0.5 / 2 = 84.75, so 84; group 1 at 100 percent reaches 80 + 19 =
// 99. Core values outside 0 to 100 are clamped, so 150 gives 99 and -20 gives 72, and a group
// count of zero acts like one group.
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
    // The copy must be made before the pixels are cleared, since the loader below serves its
    // frames from it.
    std::vector<CalibrationFrame> resident = mixed.lights;
    for (CalibrationFrame& light : mixed.lights) light.image.pixels.clear();  // streamed: geometry only
    std::mutex lock;
    std::vector<std::size_t> requested;
    // The index counts Lights over the whole run. An index counted within each group would give
    // only 0 and 1 here, and the mono group would be handed colour frames. The lock guards
    // `requested` in case loads come from several threads.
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
    // Every source pixel is 20, so an average of the loaded frames must be 20 as well; the cleared
    // Lights themselves hold no pixels that could give it.
    EXPECT_NEAR(result.integrated.pixels[3 * (3 * 8 + 4)], 20.0F, 1e-4);
}

// Ordinary failures return false with a text in `error`, whereas cancellation is thrown. The same
// `result` and `error` are reused, so each expected text also shows that the previous one was
// replaced.
TEST(GroupedDrizzle, Failures) {
    Mixed mixed("L");
    Settings settings = averageDrizzle();
    std::string error;
    Result result;

    // Four registrations for five Lights: the pairing by index no longer holds, so the run must
    // refuse instead of guessing.
    std::vector<Registration> fewer(mixed.registrations.begin(), mixed.registrations.end() - 1);
    EXPECT_FALSE(integrateDrizzleGrouped(result, mixed.lights, fewer, settings, {}, error, {}, 100, {}, 80, 19, {}));
    EXPECT_EQ(error, "Drizzle grouping lost registration identity.");

    std::vector<Registration> none = mixed.registrations;
    for (Registration& r : none) r.accepted = false;
    EXPECT_FALSE(integrateDrizzleGrouped(result, mixed.lights, none, settings, {}, error, {}, 100, {}, 80, 19, {}));
    EXPECT_EQ(error, "No compatible registered Light group is available for Drizzle.");

    // The text set by the callback must reach the caller unchanged, with no wording added around
    // it.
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

    // Takes fresh settings because `settings` now holds a pixfrac of 0, which is itself a reason
    // to refuse.
    EXPECT_THROW(integrateDrizzleGrouped(result, mixed.lights, mixed.registrations, averageDrizzle(), {}, error,
                                         [] { return true; }, 100, {}, 80, 19, {}),
                 CancellationRequested);
}

// A shift of 5000 pixels would stretch the canvas far beyond the 8 pixel wide frames. The run
// still succeeds, but the colour stack combines only Light 0 and the canvas stays 9 wide.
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

// A Light moved by (dx, dy) and turned by `degrees` about the frame's centre.
Registration moved(double dx, double dy, double degrees, double width, double height) {
    const double t = degrees * 3.14159265358979323846 / 180.0;
    Registration r = kept(0.0);
    r.a = std::cos(t);
    r.b = -std::sin(t);
    r.c = std::sin(t);
    r.d = std::cos(t);
    const double cx = width / 2.0;
    const double cy = height / 2.0;
    r.dx = cx - (r.a * cx + r.b * cy) + dx;
    r.dy = cy - (r.c * cx + r.d * cy) + dy;
    return r;
}

// Whether the reference point (x, y) maps back inside the Light's frame.
bool insideLight(const Registration& r, double x, double y, double width, double height, double margin) {
    const double det = r.a * r.d - r.b * r.c;
    const double u = x - r.dx;
    const double v = y - r.dy;
    const double sx = (r.d * u - r.b * v) / det;
    const double sy = (-r.c * u + r.a * v) / det;
    return sx >= -margin && sy >= -margin && sx <= width - 1.0 + margin && sy <= height - 1.0 + margin;
}

// The crop is stored as text in the metadata. A missing key or a value that is not a number
// throws, which fails the test.
velmora::stacking::CropRect cropOf(const ImageBuffer& image) {
    const auto read = [&](const char* key) { return std::stoull(image.metadata.at(key)); };
    return {read("VLCROPX"), read("VLCROPY"), read("VLCROPW"), read("VLCROPH")};
}

// The crop holds only pixels every stacked Light covers, on the resampling
// road (each Light resampled onto the union canvas) and on Drizzle's, and it
// is not needlessly small: it keeps the overlap less a pixel or two.
TEST(StackCrop, HoldsOnlyPixelsEveryLightCovers) {
    constexpr double kWidth = 96.0;
    constexpr double kHeight = 64.0;
    struct Case {
        const char* name;
        std::vector<Registration> registrations;
        double drizzleScale;  // 0: the resampling road
        // Lower bound in output pixels. For "shifted", x offsets from -2.4 to 5.3 leave 96 - 7.7 =
        // 88.3 columns and y offsets from -3.7 to 6.1 leave 64 - 9.8 = 54.2 rows, hence 86 * 52.
        // At Drizzle scale 2 the area grows fourfold, hence the factor 4.
        std::uint64_t smallestArea;
    };
    const std::vector<Case> cases = {
        {"aligned",
         {moved(0, 0, 0, kWidth, kHeight), moved(0.01, -0.02, 0, kWidth, kHeight),
          moved(-0.03, 0.01, 0, kWidth, kHeight)},
         0.0,
         94 * 62},
        {"shifted",
         {moved(0, 0, 0, kWidth, kHeight), moved(5.3, -3.7, 0, kWidth, kHeight), moved(-2.4, 6.1, 0, kWidth, kHeight)},
         0.0,
         86 * 52},
        {"turned",
         {moved(0, 0, 0, kWidth, kHeight), moved(1.5, 0.5, 4.0, kWidth, kHeight),
          moved(-1.0, 2.0, -3.0, kWidth, kHeight)},
         0.0,
         60 * 40},
        {"drizzle shifted",
         {moved(0, 0, 0, kWidth, kHeight), moved(5.3, -3.7, 0, kWidth, kHeight), moved(-2.4, 6.1, 0, kWidth, kHeight)},
         2.0,
         4 * 84 * 50},
        {"drizzle turned",
         {moved(0, 0, 0, kWidth, kHeight), moved(1.5, 0.5, 4.0, kWidth, kHeight),
          moved(-1.0, 2.0, -3.0, kWidth, kHeight)},
         1.0,
         60 * 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CalibrationFrame> lights;
        for (std::size_t i = 0; i < c.registrations.size(); ++i)
            lights.push_back({filledImage(96, 64, 1, 0.5F), 0, 60.0});
        // Both roads are checked against this canvas: its origin is needed later to turn output
        // pixels back into reference coordinates.
        const velmora::stacking::UnionCanvas canvas = velmora::stacking::computeUnionCanvas(lights, c.registrations);
        Settings settings = averageDrizzle();
        Result result;
        std::string error;
        double scale = 1.0;
        // A Drizzle drop reaches half a pixel past the Light; resampling needs
        // both bilinear neighbours inside it.
        double margin = 0.0;
        if (c.drizzleScale > 0.0) {
            settings.drizzleScale = scale = c.drizzleScale;
            settings.drizzlePixfrac = 0.7;  // a coverage that swings from pixel to pixel
            ASSERT_TRUE(
                integrateDrizzleGrouped(result, lights, c.registrations, settings, {}, error, {}, 100, {}, 80, 19, {}))
                << error;
            margin = 0.5;
        } else {
            std::vector<CalibrationFrame> frames;
            // The frames come out already aligned on the union canvas, so the integration below
            // gets an empty registration list.
            for (std::size_t i = 0; i < lights.size(); ++i) {
                frames.push_back({velmora::stacking::materializeRegistration(
                                      lights[i].image, velmora::stacking::canvasAffine(c.registrations[i], canvas), "",
                                      canvas.width, canvas.height, canvas.originX, canvas.originY, 1),
                                  0, 60.0});
            }
            settings.drizzle = false;
            ASSERT_TRUE(velmora::stacking::integrateLightGroups(result, frames, {}, settings, {}, error, {}, 100))
                << error;
        }
        if (std::string(c.name) == "aligned") {
            EXPECT_EQ(canvas.width, 96U);  // coinciding Lights do not grow the canvas
            EXPECT_EQ(canvas.height, 64U);
        }
        const velmora::stacking::CropRect crop = cropOf(result.integrated);
        // This floor also keeps the loop below meaningful, as an empty crop would visit no pixel
        // and count nothing uncovered.
        EXPECT_GE(crop.width * crop.height, c.smallestArea);
        std::uint64_t uncovered = 0;
        for (std::uint64_t y = crop.y; y < crop.y + crop.height; ++y) {
            for (std::uint64_t x = crop.x; x < crop.x + crop.width; ++x) {
                // Goes from an output pixel's centre back to reference coordinates. At scale 2,
                // pixels 0 and 1 land at -0.25 and 0.25 before the origin is taken off, the two
                // halves of canvas pixel 0; at scale 1 the half pixels cancel out.
                const double rx = (static_cast<double>(x) + 0.5) / scale - 0.5 - canvas.originX;
                const double ry = (static_cast<double>(y) + 0.5) / scale - 0.5 - canvas.originY;
                const bool finite = std::isfinite(result.integrated.pixels[y * result.integrated.width + x]);
                const bool everyLight =
                    std::all_of(c.registrations.begin(), c.registrations.end(),
                                [&](const Registration& r) { return insideLight(r, rx, ry, kWidth, kHeight, margin); });
                // Failures are counted over the whole crop, so a bad one gives a single message
                // with its rectangle instead of one per pixel.
                uncovered += finite && everyLight ? 0 : 1;
            }
        }
        EXPECT_EQ(uncovered, 0U) << crop.x << "," << crop.y << "," << crop.width << "," << crop.height;
    }
}

}  // namespace
