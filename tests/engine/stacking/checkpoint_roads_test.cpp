/*
 * Runs the stacker from three kinds of saved state: normalized Lights, registered Lights, and
 * transforms stored apart from the pixels. Each test fills a StackRun with settings and Lights,
 * calls run() once per StackRun, then checks the returned result together with what the run
 * recorded: its reports, announcements and persisted frames. The expected pixel levels and
 * percents are small sums that can be redone by hand, so a changed weight, reference frame or
 * progress step shows up as a different number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_harness.h"

namespace {

using velmora::imaging::Metadata;
using velmora::stacking::Registration;
using velmora::testing::frame;
using velmora::testing::Report;
using velmora::testing::StackRun;

// All three fields must match exactly, but neither the position nor the number of matching reports
// is checked; use percentsOf() where order or repeats matter.
bool reported(const StackRun& run, int percent, const std::string& stage, const std::string& message) {
    for (const Report& report : run.reports) {
        if (report.percent == percent && report.stage == stage && report.message == message) return true;
    }
    return false;
}

// Percents of the reports whose message starts with `prefix`.
std::vector<int> percentsOf(const StackRun& run, const std::string& prefix) {
    // Filled in report order, so comparing the whole vector also catches missing, repeated or
    // reordered reports.
    std::vector<int> percents;
    for (const Report& report : run.reports) {
        if (report.message.starts_with(prefix)) percents.push_back(report.percent);
    }
    return percents;
}

TEST(NormalizedCheckpoint, ReadsStoredValuesWithTheirDefaults) {
    struct Case {
        Metadata metadata;
        double quality, weight, normScale, normOffset;
    };
    // Each row is one Light, and its index matters below: row 2 has the only weight other than 1
    // and shows that VLQUALITY wins over VLQUAL, while row 3 has the only stored scale, offset and
    // MAD.
    const std::vector<Case> cases{
        {{}, 50.0, 1.0, 1.0, 0.0},
        {{{"VLQUAL", "80"}}, 80.0, 1.0, 1.0, 0.0},
        {{{"VLQUALITY", "70"}, {"VLQUAL", "80"}, {"VLWEIGHT", "0.5"}}, 70.0, 0.5, 1.0, 0.0},
        {{{"VLNSCALE", "2.5"}, {"VLNOFF", "-3"}, {"VLNMAD1", "0.125"}}, 50.0, 1.0, 2.5, -3.0},
        {{{"VLQUALITY", "nan"}, {"VLWEIGHT", "inf"}}, 50.0, 1.0, 1.0, 0.0},  // unusable numbers are absent
    };
    StackRun run;
    run.settings.normalizedCheckpoint = true;
    run.settings.drizzle = false;
    run.settings.integrationMethod = 5;
    run.settings.flagIntegrationComplete = true;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Light 2 gets a different level because it also has the odd weight: the weighted mean is
        // 60 / 4.5 = 13.33, while ignoring the weights would give 80 / 5 = 16. With equal levels
        // the two could not be told apart.
        run.lights.push_back(frame(0, i == 2 ? 40.0F : 10.0F, 60.0, cases[i].metadata));
    }
    const auto result = run.run();
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.registrations.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Registration& r = result.registrations[i];
        EXPECT_TRUE(r.valid && r.accepted) << i;
        EXPECT_EQ(r.quality, cases[i].quality) << i;
        EXPECT_EQ(r.weight, cases[i].weight) << i;
        // Scale and offset are read back but not applied to the pixels again: the mean below
        // counts Light 3 as 10, not as 2.5 x 10 - 3 = 22.
        EXPECT_EQ(r.normScale, cases[i].normScale) << i;
        EXPECT_EQ(r.normOffset, cases[i].normOffset) << i;
    }
    EXPECT_EQ(result.registrations[3].normMadAfter, 0.125);
    // The stored weights reach the integration: four 10s at 1 and one 40 at 0.5.
    EXPECT_NEAR(result.integrated.pixels.front(), (4 * 10.0 + 0.5 * 40.0) / 4.5, 1e-4);
    EXPECT_TRUE(result.integrationComplete);
    EXPECT_EQ(run.announced.size(), 1U);
    EXPECT_TRUE(reported(run, 20, "Integrate", "Reusing normalized Light artifacts"));
    EXPECT_TRUE(reported(run, 100, "Integrate", "Stack complete from normalized checkpoint"));
}

// Seven registered Lights of one group; Light 4 carries only the short quality key.
StackRun registeredCheckpoint(int keepPercent) {
    StackRun run;
    run.settings.registeredCheckpoint = true;
    run.settings.qualityKeepPercent = keepPercent;
    run.settings.integrationMethod = 5;
    // nullptr marks the Light that gets no VLQUALITY, so its 80 has to come from VLQUAL.
    const std::vector<const char*> qualities{"10", "60", "30", nullptr, "90", "20", "40"};
    for (std::size_t i = 0; i < qualities.size(); ++i) {
        Metadata metadata{{"VLREGX", "1.5"}, {"VLSCALE", "1.01"}};
        if (qualities[i] != nullptr) {
            metadata["VLQUALITY"] = qualities[i];
        } else {
            metadata["VLQUAL"] = "80";
        }
        // Levels rise by one per Light, from 10 to 16, so the level after normalization tells
        // which Light served as the reference.
        run.lights.push_back(frame(0, 10.0F + static_cast<float>(i), 60.0, metadata));
    }
    return run;
}

TEST(RegisteredCheckpoint, SelectsNormalizesAndIntegrates) {
    StackRun run = registeredCheckpoint(50);
    const auto result = run.run();
    ASSERT_EQ(result.error, "");
    // ceil(7 x 50 %) = 4: qualities 90, 80 (short key), 60 and 40.
    std::vector<bool> selected;
    // Results stay in input order and include the rejected Lights, so the flags line up with the
    // quality list: 40 is the lowest quality kept, 30 the highest dropped.
    for (const Registration& r : result.registrations) selected.push_back(r.accepted);
    EXPECT_EQ(selected, (std::vector<bool>{false, true, false, true, true, false, true}));
    EXPECT_EQ(result.registrations[3].quality, 80.0);
    EXPECT_EQ(result.registrations[0].dx, 1.5);
    EXPECT_EQ(result.registrations[0].scale, 1.01);
    EXPECT_EQ(result.registrations[0].registrationScore, 50.0);
    EXPECT_EQ(result.registrations[0].mode, "cached-registered");

    // Progress is shared among the four selected Lights, 25 points each, not among all seven.
    EXPECT_EQ(percentsOf(run, "Normalized cached registered Light "), (std::vector<int>{25, 50, 75, 100}));
    // Messages number Lights from 1 by their place in the input: the first one selected has index
    // 1 and is called Light 2.
    EXPECT_TRUE(reported(run, 25, "Normalize", "Normalized cached registered Light 2"));
    EXPECT_TRUE(reported(run, 10, "Integrate", "Combining normalized checkpoint frames"));
    EXPECT_TRUE(reported(run, 100, "Integrate", "Stack complete from registered checkpoint"));
    // Brought to the level of Light 2, the first selected one.
    EXPECT_NEAR(result.integrated.pixels.front(), 11.0F, 1e-5);
    EXPECT_EQ(result.integrated.metadata.at("NCOMBINE"), "4");

    ASSERT_EQ(run.persistedKinds(), (std::vector<std::string>{"Normalized", "Normalized", "Normalized", "Normalized",
                                                              "Integrated"}));
    // The second frame persisted is the second one selected, index 3. Its level of 13 is brought
    // to the reference's 11, hence the offset of -2 and a first sample of 11.
    const Metadata& keys = run.persisted[1].metadata;
    EXPECT_EQ(run.persisted[1].index, 3U);
    EXPECT_EQ(keys.at("VLNORM"), "MEDIAN_MAD");
    // This Light came in with VLQUAL alone; the persisted frame carries its quality under both
    // keys.
    EXPECT_EQ(keys.at("VLQUALITY"), "80.000000");
    EXPECT_EQ(keys.at("VLQUAL"), "80.000000");
    EXPECT_EQ(keys.at("VLNOFF"), "-2");
    EXPECT_EQ(run.persisted[1].firstSample, 11.0F);
}

TEST(RegisteredCheckpoint, KeepPercentZeroKeepsOneAndStopAfterNormalization) {
    // ceil(7 x 0 %) is 0, yet one Light must remain: index 4, with the highest quality, 90.
    StackRun run = registeredCheckpoint(0);
    run.settings.stopAfterNormalization = true;
    const auto result = run.run();
    ASSERT_EQ(result.error, "");
    std::size_t selected = 0;
    for (const Registration& r : result.registrations) selected += r.accepted ? 1 : 0;
    EXPECT_EQ(selected, 1U);
    EXPECT_TRUE(result.registrations[4].accepted);
    EXPECT_TRUE(result.normalizationComplete);
    EXPECT_FALSE(result.integrated.isValid());
    EXPECT_EQ(run.persistedKinds(), std::vector<std::string>{"Normalized"});
    EXPECT_TRUE(reported(run, 100, "Normalize", "Normalization complete"));
}

// Lights and stored registrations are counted separately so that a test can make them disagree.
StackRun virtualRun(std::size_t lights, std::size_t stored) {
    StackRun run;
    run.settings.storedRegistrations = true;
    run.settings.lightsCalibrated = true;
    run.settings.integrationMethod = 5;
    for (std::size_t i = 0; i < lights; ++i) run.lights.push_back(frame(0, 10.0F + static_cast<float>(i)));
    for (std::size_t i = 0; i < stored; ++i) {
        Registration r;
        r.valid = true;
        r.quality = 50.0;
        run.stored.push_back(r);
    }
    return run;
}

TEST(VirtualCheckpoint, RefusesStoredStateThatDoesNotFit) {
    StackRun mismatched = virtualRun(5, 4);
    EXPECT_EQ(mismatched.run().error, "Registration metadata does not match the enabled Light set.");

    // The counts agree here, so the run gets past the mismatch check and fails because no
    // registration is valid.
    StackRun invalid = virtualRun(2, 2);
    for (Registration& r : invalid.stored) r.valid = false;
    EXPECT_EQ(invalid.run().error, "The project contains no valid registered Light.");
}

TEST(VirtualCheckpoint, RestoresTransformsAndStopsAfterRegistration) {
    StackRun run = virtualRun(3, 3);
    run.settings.stopAfterRegistration = true;
    run.stored[1].valid = false;
    run.stored[1].accepted = true;  // a failed transform is never stacked, whatever its flag says
    const auto result = run.run();
    ASSERT_EQ(result.error, "");
    EXPECT_TRUE(result.registrationComplete);
    EXPECT_FALSE(result.registrations[1].accepted);
    EXPECT_TRUE(result.registrations[2].accepted);
    EXPECT_TRUE(reported(run, 32, "Register", "Reconstructing registered Lights from project transforms"));
    // Three Lights share the 12 points from 32 to 44, 4 each. Light 2 is invalid and reports
    // nothing, but its step still counts, so 40 is skipped and Light 3 reports 44.
    EXPECT_EQ(percentsOf(run, "Validated stored transform for Light "), (std::vector<int>{36, 44}));
    EXPECT_TRUE(reported(run, 44, "Register", "Validated stored transform for Light 3"));
    EXPECT_TRUE(reported(run, 100, "Register", "Registration restored from project metadata"));
    ASSERT_EQ(run.announced.size(), 1U);
    // The announcement covers all three registrations, including the failed one.
    EXPECT_EQ(run.announced[0].size(), 3U);
    EXPECT_TRUE(run.persisted.empty());
}

TEST(VirtualCheckpoint, RebuildsAndIntegratesOnItsOwnPercents) {
    StackRun run = virtualRun(3, 3);
    const auto result = run.run();
    ASSERT_EQ(result.error, "");
    EXPECT_TRUE(reported(run, 44, "Register", "Union canvas 8x6 preserves every registered field of view"));
    // Again 12 points over three Lights, now from 44 to 56; normalization then moves in steps of
    // 7.
    EXPECT_EQ(percentsOf(run, "Materialized accepted registered Light "), (std::vector<int>{48, 52, 56}));
    EXPECT_EQ(percentsOf(run, "Normalized registered Light "), (std::vector<int>{64, 71, 78}));
    EXPECT_TRUE(reported(run, 80, "Integrate", "Combining virtual registered and normalized Lights"));
    EXPECT_TRUE(reported(run, 100, "Integrate", "Stack complete from virtual checkpoints"));
    // The levels 10, 11 and 12 are brought to the first Light's 10; without normalization their
    // plain mean would be 11.
    EXPECT_NEAR(result.integrated.pixels.front(), 10.0F, 1e-5);
    // Unlike the registered checkpoint, this road persists no normalized frames, only the final
    // stack.
    EXPECT_EQ(run.persistedKinds(), std::vector<std::string>{"Integrated"});
}

}  // namespace
