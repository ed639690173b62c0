/*
 * Drives the last part of a stacking run (quality choice, canvas, normalization, then integration
 * or Drizzle) on small synthetic Lights with hand-made registrations, so expected shifts, levels
 * and sizes are known in advance. Each test fills a StageHarness with Lights and registrations,
 * index for index, sets its options and passes h.context to a stage. What the stage did is then
 * read from h.result, the progress reports and the persisted artifacts. Where the quality choice
 * matters, selectLightsByQuality has to run before finishStack, which works on the Lights marked
 * accepted; other tests set that mark by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/images.h"
#include "run_harness.h"
#include "stacking/drizzle_groups.h"
#include "stacking/normalization.h"
#include "stacking/run_stages.h"

namespace {

using velmora::fixtures::filledImage;
using velmora::imaging::CalibrationFrame;
using velmora::imaging::ImageBuffer;
using velmora::imaging::Metadata;
using velmora::stacking::finishStack;
using velmora::stacking::Registration;
using velmora::stacking::selectLightsByQuality;
using velmora::stacking::TailRoad;
using velmora::testing::Report;
using velmora::testing::StageHarness;

struct Artifact {
    std::string kind;
    // Zero-based position of the Light, which the canvas test uses to look its shift up again;
    // report messages count Lights from 1.
    std::size_t index;
    ImageBuffer image;
};

// Keeps every artifact whole, pixels included.
void keepArtifacts(StageHarness& h, std::vector<Artifact>& artifacts) {
    // Holds the vector by reference, so it must outlive every stage call made on the harness. The
    // image is stored by value, because the checks read its pixels and keys after the stage has
    // returned.
    h.persist = [&artifacts](const std::string& kind, std::size_t index, const ImageBuffer& image, std::string&) {
        artifacts.push_back({kind, index, image});
        return true;
    };
}

// A registration that already counts as valid and accepted, so finishStack can be tested without
// the quality choice. Tests that need a failed or dropped Light clear the flag afterwards.
Registration kept(double dx = 0.0, double dy = 0.0, double quality = 50.0) {
    Registration r;
    r.valid = true;
    r.accepted = true;
    r.dx = dx;
    r.dy = dy;
    r.quality = quality;
    return r;
}

// Compares the whole text, so the Light numbers, canvas sizes and wording in a message are all
// part of what the tests pin down.
bool reported(const StageHarness& h, const std::string& message) {
    for (const Report& report : h.reports) {
        if (report.message == message) return true;
    }
    return false;
}

// Needs at least one report: back() on an empty vector is undefined, so call it only after a stage
// has reported.
const Report& last(const StageHarness& h) { return h.reports.back(); }

// A scene with structure on every pixel, defined on the whole plane.
float scene(std::int64_t x, std::int64_t y) {
    // The second "+ 17) % 17" keeps the remainder in 0 to 16 for negative points too, which a
    // Light shifted up or left reaches. At (-4, -2), -54 % 17 is -3 and becomes 14; -10 & 3 is 2
    // and adds 0.5, giving 114.5. Every value is a multiple of 0.25 below 117, exact in a float,
    // so tests may compare with ==.
    return 100.0F + static_cast<float>(((x * 7 + y * 13) % 17 + 17) % 17) + 0.25F * static_cast<float>((x + 3 * y) & 3);
}

// A Light whose pixel (x, y) shows the scene at reference point (x + dx, y + dy).
CalibrationFrame shiftedLight(std::int64_t dx, std::int64_t dy, std::uint64_t width = 24, std::uint64_t height = 16) {
    ImageBuffer image = filledImage(width, height, 1, 0.0F);
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            image.pixels[y * width + x] = scene(static_cast<std::int64_t>(x) + dx, static_cast<std::int64_t>(y) + dy);
        }
    }
    return {std::move(image), 0, 60.0};
}

// Pixels lie row by row with the channels of one pixel side by side; nothing checks the bounds.
float at(const ImageBuffer& image, std::uint64_t x, std::uint64_t y, std::uint64_t c = 0) {
    return image.pixels[(y * image.width + x) * image.channels + c];
}

// Scores are a permutation of 0 to n - 1, so exactly the top `kept` of them must be accepted. The
// cases pin the edges: 50 percent of 7 is 3.5 and keeps 4, 0 and 1 percent still keep one Light,
// and 150 percent keeps all 7 and no more.
TEST(QualitySelection, KeepsTheBestShareOfEachGroup) {
    struct Case {
        std::size_t groupSize;
        int keepPercent;
        std::size_t kept;
    };
    for (const Case c : {Case{7, 50, 4}, Case{1, 1, 1}, Case{7, 0, 1}, Case{7, 150, 7}, Case{7, 1, 1}}) {
        StageHarness h;
        h.settings.qualityKeepPercent = c.keepPercent;
        for (std::size_t i = 0; i < c.groupSize; ++i) {
            // Qualities out of Light order, so the choice must follow the score.
            const double quality = static_cast<double>((i * 3) % c.groupSize);
            h.lights.push_back(shiftedLight(0, 0));
            h.result.registrations.push_back(kept(0, 0, quality));
            // Starts from false, so an accepted Light can only come from the selection itself.
            h.result.registrations.back().accepted = false;
        }
        EXPECT_EQ(selectLightsByQuality(h.context), c.kept) << c.groupSize << " at " << c.keepPercent;
        for (const Registration& r : h.result.registrations) {
            // With 7 Lights and 4 kept the threshold is 3: scores 3, 4, 5 and 6 stay, 0, 1 and 2
            // go.
            EXPECT_EQ(r.accepted, r.quality >= static_cast<double>(c.groupSize - c.kept)) << r.quality;
        }
    }
}

// Here the Lights start out accepted, so the selection also has to clear the flag of those it
// drops, the invalid one included.
TEST(QualitySelection, GroupsApartAndOnlyValidLights) {
    StageHarness h;
    h.settings.qualityKeepPercent = 50;
    Metadata red{{"VLFILTER", "Red"}};
    for (int i = 0; i < 4; ++i) {
        h.lights.push_back(shiftedLight(0, 0));
        h.result.registrations.push_back(kept(0, 0, 10.0 * i));
    }
    // A group of its own: an odd size, and a filter of its own.
    h.lights.push_back({filledImage(8, 6, 1, 1.0F), 0, 60.0});
    h.result.registrations.push_back(kept(0, 0, 5.0));
    h.lights.push_back({filledImage(24, 16, 1, 1.0F, red), 0, 60.0});
    h.result.registrations.push_back(kept(0, 0, 1.0));
    h.result.registrations[3].valid = false;  // best quality, but its registration failed

    // The first group has three valid Lights scoring 0, 10 and 20, and half of three keeps two.
    // The other two groups hold one Light each and keep it despite low scores: ranked all
    // together, the Light with score 1 would have been dropped.
    EXPECT_EQ(selectLightsByQuality(h.context), 4U);
    const std::vector<bool> expected{false, true, true, false, true, true};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(h.result.registrations[i].accepted, expected[i]) << i;
}

TEST(ResamplingRoad, WholePixelShiftsGiveAnExactCanvasAndStack) {
    StageHarness h;
    // No normalization, so the resampled pixels can be compared with the scene exactly.
    h.settings.normalizationMethod = velmora::stacking::kNormalizeNone;
    h.settings.integrationMethod = 5;
    h.settings.flagIntegrationComplete = true;
    std::vector<Artifact> artifacts;
    keepArtifacts(h, artifacts);
    const std::vector<std::pair<std::int64_t, std::int64_t>> shifts{{0, 0}, {3, -2}, {-4, 1}};
    for (const auto& [dx, dy] : shifts) {
        h.lights.push_back(shiftedLight(dx, dy));
        h.result.registrations.push_back(kept(static_cast<double>(dx), static_cast<double>(dy)));
    }

    // False comes back from a stack that finished, so failure is looked for in the error text on
    // the next line.
    EXPECT_FALSE(finishStack(h.context, TailRoad::Fresh));
    ASSERT_EQ(h.result.error, "");
    // x spans -4 .. 23 + 3, y spans -2 .. 15 + 1 in reference pixels.
    EXPECT_TRUE(reported(h, "Union canvas 31x19 preserves every registered field of view"));
    // The canvas begins at the smallest shift on each axis, -4 and -2, so reference pixel (0, 0)
    // lies at canvas (4, 2).
    constexpr std::int64_t kOriginX = 4;
    constexpr std::int64_t kOriginY = 2;

    std::size_t normalized = 0;
    for (const Artifact& artifact : artifacts) {
        if (artifact.kind != "Normalized") continue;
        const ImageBuffer& image = artifact.image;
        ASSERT_EQ(image.width, 31U);
        ASSERT_EQ(image.height, 19U);
        EXPECT_EQ(image.metadata.at("VLCANVAS"), "UNION");
        EXPECT_EQ(image.metadata.at("VLCANVX"), "4.000000");
        const auto [dx, dy] = shifts[artifact.index];
        for (std::int64_t y = 0; y < 19; ++y) {
            for (std::int64_t x = 0; x < 31; ++x) {
                // Goes back from the canvas to the Light's own pixel to tell whether the Light
                // covers this point. For shift (3, -2), canvas (7, 0) is its pixel (0, 0) and
                // shows reference point (3, -2).
                const std::int64_t sx = x - kOriginX - dx;
                const std::int64_t sy = y - kOriginY - dy;
                const float value = at(image, static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y));
                if (sx >= 0 && sx < 24 && sy >= 0 && sy < 16) {
                    ASSERT_EQ(value, scene(x - kOriginX, y - kOriginY)) << artifact.index << " at " << x << "," << y;
                } else {
                    // Points outside a Light's frame must be NaN, not zero: a zero would count as
                    // a dark measurement and pull the average down.
                    ASSERT_TRUE(std::isnan(value)) << artifact.index << " at " << x << "," << y;
                }
            }
        }
        ++normalized;
    }
    // Without this count the checks in the loop would pass even if no normalized Light had been
    // persisted.
    EXPECT_EQ(normalized, 3U);

    const ImageBuffer& stack = h.result.integrated;
    ASSERT_EQ(stack.width, 31U);
    // The reference frame lies inside every Light's coverage or next to it: where
    // all three overlap the stack is the scene.
    for (std::int64_t y = kOriginY + 1; y < kOriginY + 15; ++y) {
        // Reference columns 3 to 19: the Light shifted by 3 starts at 3, and the one shifted by -4
        // ends at 23 - 4 = 19.
        for (std::int64_t x = kOriginX + 3; x < kOriginX + 20; ++x) {
            EXPECT_NEAR(at(stack, static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y)),
                        scene(x - kOriginX, y - kOriginY), 1e-4);
        }
    }
    EXPECT_TRUE(h.result.integrationComplete);
    EXPECT_EQ(last(h).percent, 100);
    EXPECT_EQ(last(h).stage, "Integrate");
    EXPECT_EQ(last(h).message, "Stack complete");
}

// Ten flat Lights at levels 10 to 19 with scores rising in the same order, so half of them means
// the last five and the reference is Light 6 at level 15.
TEST(ResamplingRoad, FreshPercentsKeysAndStopAfterNormalization) {
    StageHarness h;
    h.settings.qualityKeepPercent = 50;
    h.settings.stopAfterNormalization = true;
    std::vector<Artifact> artifacts;
    keepArtifacts(h, artifacts);
    for (int i = 0; i < 10; ++i) {
        h.lights.push_back({filledImage(8, 6, 1, 10.0F + static_cast<float>(i)), 0, 60.0});
        h.result.registrations.push_back(kept(0, 0, static_cast<double>(i)));
        h.result.registrations.back().fwhm = 2.5;
    }
    ASSERT_EQ(selectLightsByQuality(h.context), 5U);  // Lights 6 to 10
    EXPECT_FALSE(finishStack(h.context, TailRoad::Fresh));
    ASSERT_EQ(h.result.error, "");

    std::vector<int> materialized;
    std::vector<int> normalizedPercents;
    for (const Report& report : h.reports) {
        if (report.message.starts_with("Materialized accepted registered Light ")) materialized.push_back(report.percent);
        if (report.stage == "Normalize" && report.percent < 100) normalizedPercents.push_back(report.percent);
    }
    // Progress follows the Light's place among all ten, not among the five kept, in whole-number
    // division: Light 6 gives 65 + 30 / 10 = 68 and Light 7 gives 65 + 35 / 10 = 68 again.
    EXPECT_EQ(materialized, (std::vector<int>{68, 68, 69, 69, 70}));  // 65 + 5 (i + 1) / 10
    EXPECT_EQ(normalizedPercents, (std::vector<int>{68, 70, 73, 75, 78}));
    EXPECT_TRUE(reported(h, "Normalized accepted Light 6"));
    EXPECT_TRUE(h.result.normalizationComplete);
    EXPECT_EQ(last(h).message, "Normalization complete");
    // Stopping after normalization leaves no stack behind, although the run ends without an error.
    EXPECT_FALSE(h.result.integrated.isValid());

    ASSERT_EQ(artifacts.size(), 5U);
    for (const Artifact& artifact : artifacts) {
        EXPECT_EQ(artifact.kind, "Normalized");
        EXPECT_EQ(artifact.image.pixels.front(), 15.0F);  // brought to Light 6's level
        const Metadata& keys = artifact.image.metadata;
        EXPECT_EQ(keys.at("VLNORM"), "MEDIAN_MAD");
        // The score is written under two keys, which have to agree.
        EXPECT_EQ(keys.at("VLQUALITY"), keys.at("VLQUAL"));
        EXPECT_EQ(keys.at("VLFWHM"), "2.500000");
        for (const char* key : {"VLNSCALE", "VLNOFF", "VLNMED0", "VLNMAD0", "VLNMED1", "VLNMAD1", "VLWEIGHT",
                                "VLECC", "VLSNR", "VLBG", "VLNOISE", "VLTRANS", "VLCLOUD"}) {
            EXPECT_TRUE(keys.contains(key)) << key;
        }
    }
    // Each kept Light's own level, measured and moved, whichever thread normalized it.
    for (std::size_t i = 5; i < 10; ++i) {
        const double level = 10.0 + static_cast<double>(i);
        EXPECT_DOUBLE_EQ(h.result.registrations[i].normMedianBefore, level) << i;
        // A flat frame has no spread to match, so the whole correction sits in the offset: Light
        // 10, at 19, moves by -4 to 15.
        EXPECT_DOUBLE_EQ(h.result.registrations[i].normOffset, 15.0 - level) << i;
        EXPECT_DOUBLE_EQ(h.result.registrations[i].normMedianAfter, 15.0) << i;
    }
    // Lights the selection dropped keep their geometry but not their pixels.
    EXPECT_TRUE(h.lights[0].image.pixels.empty());
    EXPECT_EQ(h.lights[0].image.width, 8U);
}

// Each filter's Lights are brought to the level of that filter's first Light
// in the stack, not of Light 1 or of the first Light of any filter; Light 1
// here takes no part, so its filter's reference is the next of that filter.
TEST(ResamplingRoad, EachFamilyIsNormalizedOntoItsFirstStackedLight) {
    StageHarness h;
    h.settings.groupingMode = 1;  // filters are families of their own
    h.settings.stopAfterNormalization = true;
    const std::vector<const char*> filters{"R", "G", "R", "G", "R", "B", "G"};
    for (std::size_t i = 0; i < filters.size(); ++i) {
        CalibrationFrame light{filledImage(8, 6, 1, 10.0F + static_cast<float>(i)), 0, 60.0};
        light.image.metadata["VLFILTER"] = filters[i];
        h.lights.push_back(std::move(light));
        h.result.registrations.push_back(kept());
    }
    // Takes the first R Light out, so the R family has to fall back on Light 3 at level 12.
    h.result.registrations[0].accepted = false;
    EXPECT_FALSE(finishStack(h.context, TailRoad::Fresh));
    ASSERT_EQ(h.result.error, "");

    // Light index -> the level of its family's reference (R: Light 3, G: Light 2, B: Light 6).
    const std::vector<std::pair<std::size_t, double>> expected{{1, 11.0}, {2, 12.0}, {3, 11.0},
                                                               {4, 12.0}, {5, 15.0}, {6, 11.0}};
    // If the families were not kept apart, every Light would end at 11, the level of Light 2, the
    // first one stacked.
    for (const auto& [i, reference] : expected) {
        const Registration& record = h.result.registrations[i];
        EXPECT_DOUBLE_EQ(record.normMedianBefore, 10.0 + static_cast<double>(i)) << i;
        EXPECT_DOUBLE_EQ(record.normMedianAfter, reference) << i;
    }
}

// A valid registration that was not accepted leaves nothing to stack. Both roads must end in an
// error, but each with its own wording, since only the fresh one speaks of a quality selection.
TEST(ResamplingRoad, EndsWithoutFramesAsEachRoadSays) {
    for (const TailRoad road : {TailRoad::Fresh, TailRoad::VirtualCheckpoint}) {
        StageHarness h;
        h.lights.push_back(shiftedLight(0, 0));
        h.result.registrations.push_back(kept());
        h.result.registrations.back().accepted = false;
        finishStack(h.context, road);
        EXPECT_EQ(h.result.error, road == TailRoad::Fresh ? "No registered Light passed the quality selection."
                                                          : "No compatible Light group is available for integration.");
    }
}

TEST(ResamplingRoad, ALightBeyondTheCanvasCapIsLeftOut) {
    StageHarness h;
    h.settings.integrationMethod = 5;
    // A shift of 200 would need a canvas 24 + 200 = 224 wide, beyond 4 * 24 = 96. Only that Light
    // may go; the one after it must still be stacked.
    h.lights = {shiftedLight(0, 0), shiftedLight(200, 0), shiftedLight(1, 1)};
    h.result.registrations = {kept(), kept(200, 0), kept(1, 1)};
    finishStack(h.context, TailRoad::Fresh);
    ASSERT_EQ(h.result.error, "");
    EXPECT_FALSE(h.result.registrations[1].accepted);
    EXPECT_TRUE(reported(h, "Light 2 was excluded: its registration would make the stacking canvas more than 4 "
                            "times as wide or as high as the reference frame."));
    // The width shows that the canvas was laid out without the excluded Light: 24 pixels plus the
    // shift of 1.
    EXPECT_EQ(h.result.integrated.width, 25U);
    EXPECT_EQ(h.result.integrated.metadata.at("NCOMBINE"), "2");
}

TEST(VirtualRoad, StoredNormalizationIsAppliedAndNothingIsPersisted) {
    StageHarness h;
    h.settings.storedNormalization = true;
    h.settings.integrationMethod = 5;
    for (int i = 0; i < 2; ++i) {
        h.lights.push_back({filledImage(8, 6, 1, 4.0F), 0, 60.0});
        Registration r = kept();
        r.normScale = 2.0 + i;
        r.normOffset = -1.0;
        // The registrations go into h.stored, not into h.result, as input for the virtual
        // checkpoint road.
        h.stored.push_back(r);
    }
    EXPECT_FALSE(velmora::stacking::runVirtualCheckpointRoad(h.context));
    ASSERT_EQ(h.result.error, "");
    EXPECT_TRUE(reported(h, "Applied stored normalization to Light 2"));
    EXPECT_EQ(last(h).message, "Stack complete from virtual checkpoints");
    // (4 * 2 - 1 + 4 * 3 - 1) / 2
    EXPECT_NEAR(h.result.integrated.pixels.front(), 9.0F, 1e-5);
    // The final stack is the one artifact: the Lights normalized on the way are not persisted on
    // this road.
    ASSERT_EQ(h.persisted.size(), 1U);
    EXPECT_EQ(h.persisted[0].kind, "Integrated");
}

// Runs on both sides of the limit, as 20 Lights must already be enough to silence the warning.
TEST(DrizzleRoad, WarnsOfSparseCoverageBelowTwentyLights) {
    for (const std::size_t count : {19U, 20U}) {
        StageHarness h;
        h.settings.drizzle = true;
        h.settings.integrationMethod = 5;
        h.settings.flagIntegrationComplete = true;
        for (std::size_t i = 0; i < count; ++i) {
            h.lights.push_back({filledImage(8, 6, 1, 50.0F), 0, 30.0});
            // Shifts cycle through 0, 0.05, 0.1, 0.15 and 0.2 pixels, so the Lights do not all
            // fall on the same output grid.
            h.result.registrations.push_back(kept(0.05 * static_cast<double>(i % 5), 0.0));
        }
        EXPECT_FALSE(finishStack(h.context, TailRoad::Fresh));
        ASSERT_EQ(h.result.error, "");
        const bool warned = reported(h, "Warning: fewer than 20 Lights; sparse Drizzle coverage will be interpolated "
                                        "and retained as zero in the coverage map");
        EXPECT_EQ(warned, count == 19) << count;
        EXPECT_TRUE(reported(h, "Forward-mapping calibrated source pixels without a registered-image resample"));
        EXPECT_EQ(last(h).message, "Flux-scaled Drizzle stack and coverage map complete");
        EXPECT_EQ(last(h).percent, 100);
        EXPECT_TRUE(h.result.integrationComplete);
        EXPECT_TRUE(h.result.coverage.isValid());
        EXPECT_EQ(h.result.integrated.metadata.at("NCOMBINE"), std::to_string(count));
        for (const Report& report : h.reports) {
            // Keeps progress before completion inside the band 79 to 99, so that 100 is left for
            // the end.
            if (report.stage == "Drizzle" && report.percent < 100) {
                EXPECT_GE(report.percent, 79) << report.message;
                EXPECT_LE(report.percent, 99) << report.message;
            }
        }
    }
}

TEST(DrizzleRoad, ConstantFieldKeepsItsSurfaceBrightnessAtScaleTwo) {
    StageHarness h;
    h.settings.drizzle = true;
    h.settings.drizzleScale = 2.0;
    h.settings.integrationMethod = 5;
    constexpr float kSky = 80.0F;
    for (int i = 0; i < 6; ++i) {
        h.lights.push_back({filledImage(32, 24, 1, kSky), 0, 60.0});
        // The largest shifts are 0.5 across and 1.25 down, so 32 x 24 grows to 32.5 x 25.25 and is
        // rounded up to whole pixels, 33 x 26.
        h.result.registrations.push_back(kept(0.5 * (i % 2), 0.25 * i));
    }
    finishStack(h.context, TailRoad::VirtualCheckpoint);
    ASSERT_EQ(h.result.error, "");
    const ImageBuffer& science = h.result.integrated;
    ASSERT_EQ(science.width, 66U);  // the 33 x 26 canvas doubled
    ASSERT_EQ(science.height, 52U);
    // A flux-conserving stack: each output pixel covers a quarter of an input
    // pixel, so brightness per input-pixel area stays the sky level.
    for (std::uint64_t y = 8; y < 44; ++y) {
        // Each output pixel should hold 80 / 4 = 20. Eight pixels are left out on every side,
        // because near the border not every Light covers the canvas.
        for (std::uint64_t x = 8; x < 58; ++x) ASSERT_NEAR(at(science, x, y) * 4.0F, kSky, 1e-3) << x << "," << y;
    }
    EXPECT_TRUE(reported(h, "Flux-scaled Drizzle stack and coverage map complete"));
    EXPECT_EQ(h.reports.front().percent, 44 + 24 / 6);  // Drizzle preparation on the virtual road's band
}

}  // namespace
