/*
 * Calls single steps of the run on a StageHarness and checks what they leave in it: chosen
 * masters, Flat responses, registrations, pixels, metadata, reports and error text. The grouped
 * calibration tests put masters into the context's family maps by hand, under keys from the
 * production key functions, and let assignLightCalibration pick for each Light. The Drizzle tests
 * feed ramps whose normalization can be worked out on paper, since prepareDrizzleLights rewrites
 * the Lights in place. Each case builds its own harness, because the steps store their outcome and
 * error there.
 */
#include "stacking/run_stages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "run_harness.h"
#include "runtime/parallel.h"
#include "stacking/grouping.h"
#include "stacking/integration.h"
#include "stacking/normalization.h"

namespace {

using velmora::imaging::CalibrationFrame;
using velmora::imaging::Metadata;
using velmora::stacking::assignLightCalibration;
using velmora::stacking::exposureGroupKey;
using velmora::stacking::filterGroupKey;
using velmora::stacking::metadataDouble;
using velmora::stacking::prepareDrizzleLights;
using velmora::stacking::setupKey;
using velmora::testing::frame;
using velmora::testing::master;
using velmora::testing::StageHarness;

constexpr std::uint32_t kLight = 0;
constexpr std::uint32_t kDark = 2;
constexpr std::uint32_t kFlat = 3;

// A grouped run's Dark families, keyed as the masters stage keys them.
void addDarkFamily(StageHarness& h, double exposure, float value) {
    // The Dark frame is built only to derive the key. The exposure goes into the master as well,
    // because the test recognises the chosen family by it.
    h.context.darkFamilies.emplace(exposureGroupKey(frame(kDark, value, exposure)), master(value, exposure));
}

void addFlatFamily(StageHarness& h, const char* filter, float value) {
    Metadata metadata;
    // A null filter leaves the keyword out altogether, which makes this the wildcard family that
    // serves Lights without a family of their own filter.
    if (filter != nullptr) metadata["VLFILTER"] = filter;
    h.context.flatFamilies.emplace(filterGroupKey(frame(kFlat, value, 1.0, metadata).image), master(value, 1.0));
}

TEST(LightCalibrationGroups, DarkFamilyMatchesTheLightExposure) {
    struct Case {
        const char* name;
        std::vector<double> darkExposures;
        bool biasFamily;
        // NaN compares unequal to everything, so the failing case must leave the loop before this
        // value is compared.
        double chosen;  // NaN: none
        bool fails;
    };
    constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    // The Light is 300 s long. In the first case 120 is 180 s away and 600 is 300 s away, so 120
    // wins. 300.0001 is off by about a third of a millionth of 300, so it is taken even without a
    // Bias. 200 and 400 are both 100 s away and the first stays. In the last case 250 is 50 s away
    // against 200 s for the 100 s Dark.
    const std::vector<Case> cases{
        {"nearest exposure with Bias", {120.0, 600.0}, true, 120.0, false},
        {"no stand-in without Bias", {120.0, 600.0}, false, kNone, true},
        {"a millionth counts as exact", {300.0001, 600.0}, false, 300.0001, false},
        {"equal distances keep the first key", {200.0, 400.0}, true, 200.0, false},
        {"the nearer of two shorter Darks", {100.0, 250.0}, true, 250.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StageHarness h;
        h.context.grouped = true;
        // The flag says that Darks were given, the family map says which ones there are. No
        // masters stage runs here, so the test has to set both.
        h.context.darkPresent = true;
        h.lights = {frame(kLight, 10.0F, 300.0)};
        // Needed without a Bias family too, since the expected error text names this key.
        const std::string setup = setupKey(h.lights[0].image);
        if (c.biasFamily) {
            h.context.biasPresent = true;
            h.context.biasFamilies.emplace(setup, master(1.0F, 0.0));
        }
        for (const double exposure : c.darkExposures) addDarkFamily(h, exposure, 2.0F);

        EXPECT_EQ(assignLightCalibration(h.context), !c.fails);
        if (c.fails) {
            EXPECT_EQ(h.result.error,
                      "No compatible Master Dark exists for Light calibration group " + setup + ".");
            // After a failure only the error is checked; the views are not looked at.
            continue;
        }
        ASSERT_NE(h.context.views[0].dark, nullptr);
        EXPECT_DOUBLE_EQ(h.context.views[0].dark->exposure, c.chosen);
    }
}

TEST(LightCalibrationGroups, OneFlatResponsePerFilterKeyWithTheWildcardFamily) {
    StageHarness h;
    h.context.grouped = true;
    h.context.biasPresent = true;
    h.context.flatPresent = true;
    // Two Lights share L, which has its own Flat; R and Ha have none and must fall back to the
    // family without a filter.
    h.lights = {frame(kLight, 10.0F, 60.0, {{"VLFILTER", "L"}}), frame(kLight, 11.0F, 60.0, {{"VLFILTER", "L"}}),
                frame(kLight, 12.0F, 60.0, {{"VLFILTER", "R"}}), frame(kLight, 13.0F, 60.0, {{"VLFILTER", "Ha"}})};
    h.context.biasFamilies.emplace(setupKey(h.lights[0].image), master(1.0F, 0.0));
    addFlatFamily(h, "L", 5.0F);
    addFlatFamily(h, nullptr, 9.0F);

    ASSERT_TRUE(assignLightCalibration(h.context)) << h.result.error;
    const auto& views = h.context.views;
    const auto& responses = h.context.flatResponses;
    EXPECT_EQ(views[0].flat->image.pixels.front(), 5.0F);
    EXPECT_EQ(views[2].flat->image.pixels.front(), 9.0F);  // no R family: the "*" one
    // Compares addresses: both Lights point at one stored master rather than at equal copies.
    EXPECT_EQ(views[3].flat, views[2].flat);
    // Responses are counted by the Light's filter, not by the Flat used. R and Ha share a master,
    // yet each gets its own response, so two Flat families give three responses.
    EXPECT_EQ(h.context.flatResponsesByFilter.size(), 3U);  // L, R and Ha
    EXPECT_EQ(responses[0], responses[1]);
    EXPECT_NE(responses[2], responses[3]);
    // The pointer comparisons above would also accept two nulls, so presence is checked
    // separately.
    for (const auto* response : responses) ASSERT_NE(response, nullptr);
    // One report covers the whole step, however many responses it prepared.
    ASSERT_EQ(h.reports.size(), 1U);
    EXPECT_EQ(h.reports[0].percent, 30);
    EXPECT_EQ(h.reports[0].message, "Prepared reusable Flat response per MultiScope calibration group");
}

TEST(LightCalibrationGroups, GroupedCompatibilityErrors) {
    const CalibrationFrame light = frame(kLight, 10.0F, 60.0, {{"VLFILTER", "R"}});
    const std::string setup = setupKey(light.image);
    struct Case {
        const char* name;
        bool biasPresent;
        bool biasFamily;
        bool flatFamily;  // an L family, which an R Light cannot use
        bool wildcardFlat;
        bool lightsCalibrated;
        std::string error;
    };
    // Each row gets as far as the error it expects. The first has neither a Bias nor a Flat family
    // and must name the Bias, which fixes the order of the checks. The third finds the wildcard
    // Flat for its R Light and fails only because no Bias goes with it. The last lacks a Bias
    // family and a fitting Flat but passes, because calibrated Lights skip the search.
    const std::vector<Case> cases{
        {"Bias given but none for this setup", true, false, false, false, false,
         "No compatible Master Bias exists for Light calibration group " + setup + "."},
        {"no Flat for the filter", true, true, true, false, false,
         "No compatible Master Flat exists for Light calibration group " + filterGroupKey(light.image) + "."},
        {"a Flat without Bias", false, false, true, true, false,
         "Grouped Flat calibration requires a matching Bias or Flat Dark for " + setup + "."},
        {"calibrated Lights need no masters", true, false, true, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StageHarness h;
        h.context.grouped = true;
        h.context.biasPresent = c.biasPresent;
        h.context.flatPresent = true;
        h.settings.lightsCalibrated = c.lightsCalibrated;
        h.lights = {light};
        if (c.biasFamily) h.context.biasFamilies.emplace(setup, master(1.0F, 0.0));
        if (c.flatFamily) addFlatFamily(h, "L", 5.0F);
        if (c.wildcardFlat) addFlatFamily(h, nullptr, 5.0F);
        EXPECT_EQ(assignLightCalibration(h.context), c.error.empty());
        EXPECT_EQ(h.result.error, c.error);
        if (c.error.empty()) {
            // Success alone would not show that the work was skipped, so the absent report and the
            // null response are checked too. The response list still has an entry for the Light.
            EXPECT_TRUE(h.reports.empty());
            EXPECT_EQ(h.context.flatResponses[0], nullptr);
        }
    }
}

TEST(LightCalibrationGroups, UngroupedRunSharesOneFlatResponse) {
    StageHarness h;
    h.lights = {frame(kLight, 10.0F), frame(kLight, 12.0F), frame(kLight, 14.0F)};
    // Without grouping the masters come from the result, not from the family maps. A Flat of 5
    // less a Bias of 1 leaves 4, a usable response.
    h.result.masters.bias = master(1.0F, 0.0);
    h.result.masters.flat = master(5.0F, 1.0);
    ASSERT_TRUE(assignLightCalibration(h.context));
    EXPECT_NE(h.context.flatResponses[0], nullptr);
    EXPECT_EQ(h.context.flatResponses[0], h.context.flatResponses[2]);
    // The view points into the result's own master, so that master must stay in place as long as
    // the views are used.
    EXPECT_EQ(h.context.views[1].bias, &*h.result.masters.bias);
    ASSERT_EQ(h.reports.size(), 1U);
    EXPECT_EQ(h.reports[0].message, "Prepared reusable Flat response");

    StageHarness dead;
    dead.lights = {frame(kLight, 10.0F)};
    // Bias and Flat are both 5, so the calibrated Flat is 0 everywhere and the step has to fail.
    dead.result.masters.bias = master(5.0F, 0.0);
    dead.result.masters.flat = master(5.0F, 1.0);
    EXPECT_FALSE(assignLightCalibration(dead.context));
    EXPECT_EQ(dead.result.error, "Flat preparation failed: The calibrated flat has no positive response.");
}

// A 16 x 16 mono ramp from `low` in steps of `step`.
CalibrationFrame ramp(float low, float step) {
    // 256 samples, so ramp(1.0F, 0.01F) runs from 1 to 3.55. A step of 0 gives a flat image, for
    // tests that need only a known value.
    CalibrationFrame light = frame(kLight, 0.0F, 60.0, {}, 16, 16);
    for (std::size_t i = 0; i < light.image.pixels.size(); ++i) {
        light.image.pixels[i] = low + step * static_cast<float>(i);
    }
    return light;
}

TEST(PrepareDrizzleLights, NormalizesChosenLightsAgainstTheFirstOfTheirFamily) {
    StageHarness h;
    h.settings.normalizationMethod = 2;  // multiply
    // The second ramp is exactly twice the first, so multiplying it by 0.5 lands it on the
    // reference: sample 100 goes from 4 to 2.
    h.lights = {ramp(1.0F, 0.01F), ramp(2.0F, 0.02F), ramp(5.0F, 0.0F)};
    h.result.registrations.resize(3);
    for (auto& r : h.result.registrations) r.valid = true;
    // It stays valid, so this shows that a valid registration alone does not get a Light prepared:
    // its samples and metadata must come out untouched.
    h.result.registrations[2].accepted = false;  // dropped by quality selection
    int announcements = 0;
    h.onRegistered = [&](const std::vector<velmora::stacking::Registration>&) { ++announcements; };

    // Progress starts at 65 and spans 13, shared among the chosen Lights only. With two of them
    // the first ends at 65 + 13 / 2, cut to 71, and the second at 78; counting the dropped Light
    // would give other numbers.
    ASSERT_TRUE(prepareDrizzleLights(h.context, 65, 13)) << h.result.error;
    const auto& second = h.result.registrations[1];
    EXPECT_NEAR(second.normScale, 0.5, 1e-6);
    EXPECT_NEAR(h.lights[1].image.pixels[100], h.lights[0].image.pixels[100], 1e-5);
    // The scale is kept in the registration and in the image's metadata, and the two must agree.
    EXPECT_DOUBLE_EQ(metadataDouble(h.lights[1].image, "VLNSCALE", 0.0), second.normScale);
    EXPECT_EQ(h.lights[1].image.metadata.at("VLNORM"), "MEDIAN_MAD");
    EXPECT_FALSE(h.lights[2].image.metadata.contains("VLNORM"));
    EXPECT_EQ(h.lights[2].image.pixels[0], 5.0F);
    ASSERT_EQ(h.reports.size(), 2U);
    EXPECT_EQ(h.reports[0].percent, 71);
    EXPECT_EQ(h.reports[1].percent, 78);
    EXPECT_EQ(h.reports[1].stage, "Normalize");
    // The message counts Lights from 1, while the persisted index below counts from 0.
    EXPECT_EQ(h.reports[1].message, "Prepared source-linear Drizzle Light 2");
    ASSERT_EQ(h.persisted.size(), 2U);
    EXPECT_EQ(h.persisted[1].kind, "Normalized");
    EXPECT_EQ(h.persisted[1].index, 1U);
    // The registrations are announced once for the whole step, not once per Light.
    EXPECT_EQ(announcements, 1);
}

TEST(PrepareDrizzleLights, StoredNormalizationAndMissingReference) {
    StageHarness h;
    h.settings.storedNormalization = true;
    h.lights = {ramp(3.0F, 0.0F)};
    // A sample that is not a number must come through as it is, without stopping the step.
    h.lights[0].image.pixels[1] = std::numeric_limits<float>::quiet_NaN();
    h.result.registrations.resize(1);
    h.result.registrations[0].valid = true;
    // The stored values are applied as scale first, then offset: 3 * 2 + 1 = 7.
    h.result.registrations[0].normScale = 2.0;
    h.result.registrations[0].normOffset = 1.0;
    ASSERT_TRUE(prepareDrizzleLights(h.context, 44, 24));
    EXPECT_EQ(h.lights[0].image.pixels[0], 7.0F);
    EXPECT_TRUE(std::isnan(h.lights[0].image.pixels[1]));
    EXPECT_EQ(h.lights[0].image.metadata.at("VLNOFF"), "1");
    // A single Light takes the whole span at once: 44 + 24 = 68.
    EXPECT_EQ(h.reports.at(0).percent, 68);

    StageHarness none;
    none.lights = {ramp(3.0F, 0.0F)};
    none.result.registrations.resize(1);  // registered, but not valid
    EXPECT_FALSE(prepareDrizzleLights(none.context, 65, 13));
    EXPECT_EQ(none.result.error, "Drizzle has no accepted registration reference.");
}

}  // namespace

// Without a memory budget, Lights worked on side by side hold no more working
// memory together than half of what the Lights' samples hold, one Light at
// least; a budget the caller gives rules alone.
TEST(SideBySideLights, WorkingMemoriesStayWithinHalfTheLightsWithoutABudget) {
    struct Case {
        std::uint64_t budget;
        std::uint64_t laneBytes;
        std::uint64_t heldBound;  // the bound the held samples set; 0: none
    };
    constexpr std::uint64_t kLights = 12;
    // 12 Lights of 64 x 64 floats hold 196608 bytes, so the lanes may fill 98304 together. A lane
    // of a sixth is 32768 bytes and fits three times, a quarter is 49152 and fits twice. A lane of
    // four times the total fits no time at all and is raised to one.
    constexpr std::uint64_t kHeld = kLights * 64 * 64 * sizeof(float);
    const Case cases[] = {
        {0, kHeld / 6, 3},  // three lanes of a sixth fill half
        {0, kHeld / 4, 2},  // two lanes of a quarter fill half
        {0, kHeld * 4, 1},  // a lane larger than every Light together: still one
        {std::uint64_t{1} << 30, kHeld * 4, 0},
    };
    for (const Case& c : cases) {
        StageHarness harness;
        harness.settings.memoryBudgetBytes = c.budget;
        for (std::uint64_t i = 0; i < kLights; ++i) harness.lights.push_back(frame(kLight, 0.5F, 60.0, {}, 64, 64));
        // The thread choice depends on the machine, so it is asked for here with the same inputs
        // instead of being written down as a number.
        const std::uint64_t jobs =
            velmora::stacking::chooseIntegrationThreads(velmora::runtime::hardwareThreads(), c.budget, harness.lights);
        // The smaller limit wins: where the machine allows only two jobs, the first case expects 2
        // and not 3. With a budget of its own the last case expects the thread choice unchanged,
        // although its lane is larger than all the Lights.
        const std::uint64_t expected = c.heldBound == 0 ? jobs : std::min(jobs, c.heldBound);
        EXPECT_EQ(velmora::stacking::sideBySideLights(harness.context, c.laneBytes), expected)
            << "budget " << c.budget << ", lane " << c.laneBytes;
    }
}
