/*
 * Drives whole stacking runs through the StackRun harness and checks the outcome from outside: the
 * returned error, the masters and registrations, the ordered progress reports and the artifacts
 * offered for persistence. A test fills the harness with frames, reusable masters, stored
 * catalogs, settings and hooks, calls run(), then compares the Result with what the harness
 * recorded during the run. Flat-valued Lights hold no stars, so many tests expect the
 * reference-star refusal and read it as proof that everything before registration went through.
 * Settings that stop the run after calibration, analysis or registration give an empty error
 * instead. The convert and cancel hooks are called in the middle of a run, and a convert hook may
 * run on several threads at once.
 */
#include "stacking/stacking_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/star_field.h"
#include "run_harness.h"
#include "runtime/parallel.h"
#include "stacking/integration.h"

namespace {

using velmora::imaging::CalibrationFrame;
using velmora::imaging::CalibrationMasterView;
using velmora::imaging::ImageBuffer;
using velmora::stacking::AnalysisCatalog;
using velmora::stacking::Registration;
using velmora::stacking::Result;
using velmora::testing::frame;
using velmora::testing::master;
using velmora::testing::StackRun;

// Role numbers given to frame(). A frame placed in a list of another role makes the run fail,
// which LightChecks and MasterFailuresKeepEarlierMasters rely on.
constexpr std::uint32_t kLight = 0;
constexpr std::uint32_t kBias = 1;
constexpr std::uint32_t kDark = 2;
constexpr std::uint32_t kFlat = 3;

// These texts are compared in full with the engine's errors and messages, so rewording one there
// means changing it here as well.
const std::string kNoLights = "At least one Light frame is required.";
const std::string kFlatPrecondition =
    "Flat calibration requires Bias frames, a reusable Master Bias, or a calibrated Flat Dark.";
const std::string kBadLights =
    "All Light frames must provide valid pixels, a valid persisted analysis catalog, or an admitted Drizzle source "
    "descriptor.";
const std::string kNormalizedDrizzle =
    "Drizzle cannot consume normalized registered images because that would resample the data twice.";
const std::string kRegisteredDrizzle =
    "Drizzle requires original calibrated Lights and verified subpixel transforms; pre-registered image inputs are "
    "not accepted.";
// What each road ends with on plain Lights: its completion line, or its first refusal.
const std::string kNormalizedRoad = "Stack complete from normalized checkpoint";
const std::string kRegisteredRoad = "Stack complete from registered checkpoint";
const std::string kVirtualRoad = "Registration metadata does not match the enabled Light set.";
// The featureless Lights of these tests reach registration and stop at the reference check.
const std::string kNoReferenceStars = "Too few stars were detected in the reference Light.";

// Gives `count` copies of one frame, all of the same size and value. A count of 0 gives an empty
// list, which the no-Lights cases need.
std::vector<CalibrationFrame> lights(std::size_t count, float value = 10.0F) {
    return std::vector<CalibrationFrame>(count, frame(kLight, value));
}

// Matches the stage name exactly and gives false when nothing was reported, so a run refused
// before its first report counts as not having reached the stage.
bool reported(const StackRun& run, const std::string& stage) {
    for (const auto& report : run.reports) {
        if (report.stage == stage) return true;
    }
    return false;
}

// A catalog with `stars` stars and recognisable measures.
AnalysisCatalog catalogWith(std::size_t stars, double fwhm) {
    AnalysisCatalog catalog;
    // Only the number of stars is set; the entries keep their default values. Tests using this
    // catalog depend on the count and on the measures below.
    catalog.stars.resize(stars);
    catalog.fwhm = fwhm;
    catalog.eccentricity = 0.2;
    catalog.snr = 40.0;
    catalog.background = 0.1;
    catalog.noise = 0.01;
    return catalog;
}

// Each row switches on a mix of checkpoint, Drizzle and stored-registration settings and states
// where the run must end. The Lights are marked as calibrated, so no row spends time developing
// them.
TEST(StackingRun, RoadSelection) {
    struct Case {
        const char* name;
        std::size_t lightCount;
        bool normalized;
        bool registered;
        bool drizzle;
        bool storedRegistrations;
        // Holds the expected error or, for a run that succeeds, its last progress message. The two
        // checkpoint completion lines are of the second kind.
        std::string error;
        // Whether a "Calibrate" report is expected. It is false for the checkpoint rows, which
        // finish or refuse without building masters.
        bool mastersStage;
    };
    // The rows fix the order of precedence. With both checkpoints set the normalized one wins,
    // also when Drizzle is on, where its refusal is given and not that of the registered
    // checkpoint. The two rows without Lights share one error but differ in when it comes: after
    // the masters stage on the ordinary road, before it on a checkpoint road.
    const std::vector<Case> cases{
        {"both checkpoints take the normalized road", 2, true, true, false, false, kNormalizedRoad, false},
        {"normalized checkpoint refuses Drizzle", 2, true, false, true, false, kNormalizedDrizzle, false},
        {"both checkpoints with Drizzle", 2, true, true, true, false, kNormalizedDrizzle, false},
        {"registered checkpoint refuses Drizzle", 2, false, true, true, false, kRegisteredDrizzle, false},
        {"registered checkpoint", 2, false, true, false, false, kRegisteredRoad, false},
        {"stored registrations", 2, false, false, false, true, kVirtualRoad, true},
        {"fresh registration", 2, false, false, false, false, kNoReferenceStars, true},
        {"no Lights after the masters stage", 0, false, false, false, false, kNoLights, true},
        {"no Lights on a checkpoint road", 0, true, false, false, false, kNoLights, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StackRun run;
        run.lights = lights(c.lightCount);
        run.settings.lightsCalibrated = true;
        run.settings.normalizedCheckpoint = c.normalized;
        run.settings.registeredCheckpoint = c.registered;
        run.settings.drizzle = c.drizzle;
        run.settings.storedRegistrations = c.storedRegistrations;
        const Result result = run.run();
        // A successful run has an empty error, so its last message is compared instead. back()
        // needs at least one report, and it is evaluated only on that successful branch.
        EXPECT_EQ(result.error.empty() ? run.messages().back() : result.error, c.error);
        EXPECT_EQ(reported(run, "Calibrate"), c.mastersStage);
    }
}

// With Lights already calibrated and no calibration frames, the masters stage still reports each
// kind as unassigned, and the development step shrinks to a single report that repeats 30 percent.
TEST(StackingRun, AddOnCallReusesCalibratedLights) {
    StackRun run;
    run.lights = lights(3);
    run.settings.lightsCalibrated = true;
    const Result result = run.run();
    EXPECT_EQ(result.error, kNoReferenceStars);
    const std::vector<int> percents{3, 9, 17, 27, 30, 30};
    // Fatal on purpose: the begin() + 6 ranges below would run past the end if fewer reports had
    // come in.
    ASSERT_GE(run.reports.size(), percents.size());
    // One local vector supplies both iterators, since two separate calls to percents() could yield
    // two different vectors.
    const std::vector<int> reportedPercents = run.percents();
    EXPECT_EQ(std::vector<int>(reportedPercents.begin(), reportedPercents.begin() + 6), percents);
    const std::vector<std::string> messages{
        "Building calibration masters",
        "No Bias frames assigned",
        "No Dark frames assigned",
        "No Flat frames assigned",
        "No calibration masters assigned \u00B7 source-linear Lights continue unchanged",
        "Reusing in-memory calibrated Lights"};
    const std::vector<std::string> reportedMessages = run.messages();
    EXPECT_EQ(std::vector<std::string>(reportedMessages.begin(), reportedMessages.begin() + 6), messages);
    // No master was built and no Light was developed, so there is nothing to offer for
    // persistence.
    EXPECT_TRUE(run.persisted.empty());
}

TEST(StackingRun, FlatPreconditionComesBeforeAnyStage) {
    StackRun run;
    run.lights = lights(1);
    run.flats = {frame(kFlat, 5.0F)};
    run.settings.stopAfterCalibration = true;
    const Result result = run.run();
    EXPECT_EQ(result.error, kFlatPrecondition);
    // An empty report list proves that the precondition is checked before the first progress
    // report, and so before any master is built.
    EXPECT_TRUE(run.reports.empty());
    EXPECT_FALSE(result.calibrationComplete);

    // A reusable master Flat asks for Flat calibration too; a Flat-dark satisfies it.
    StackRun reusedFlat;
    reusedFlat.lights = lights(1);
    // No Flat frames are assigned here; the reusable master alone is enough to trigger the
    // precondition.
    reusedFlat.reusable.flat = master(5.0F, 1.0);
    EXPECT_EQ(reusedFlat.run().error, kFlatPrecondition);

    StackRun withFlatDark;
    withFlatDark.lights = lights(1);
    withFlatDark.flats = {frame(kFlat, 5.0F)};
    withFlatDark.reusable.flatDark = master(1.0F, 1.0);
    withFlatDark.settings.stopAfterCalibration = true;
    const Result passed = withFlatDark.run();
    EXPECT_EQ(passed.error, "");
    EXPECT_TRUE(passed.calibrationComplete);
}

// Follows the three master kinds from their frames to the result, the progress reports and the
// persisted artifacts, all in the order Bias, Dark, Flat. No Flat-dark was given, so that master
// stays unset.
TEST(StackingRun, MastersBuiltPersistedAndStopAfterCalibration) {
    StackRun run;
    run.lights = lights(2);
    run.bias = {frame(kBias, 1.0F), frame(kBias, 9.0F), frame(kBias, 2.0F)};
    run.darks = {frame(kDark, 4.0F), frame(kDark, 6.0F)};
    run.flats = {frame(kFlat, 7.0F)};
    run.settings.stopAfterCalibration = true;
    const Result result = run.run();

    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(result.calibrationComplete);
    EXPECT_TRUE(result.registrations.empty());
    // The optional masters are dereferenced below, so the test has to stop here if one is absent.
    ASSERT_TRUE(result.masters.bias && result.masters.dark && result.masters.flat);
    EXPECT_FALSE(result.masters.flatDark);
    EXPECT_EQ(result.masters.bias->image.pixels.front(), 2.0F);  // the median of 1, 9, 2
    EXPECT_EQ(result.masters.bias->frameCount, 3U);
    // Two frames give the midpoint, (4 + 6) / 2 = 5. The master Bias of 2 is not taken off the
    // Dark, which would have given 3.
    EXPECT_EQ(result.masters.dark->image.pixels.front(), 5.0F);
    const std::vector<std::string> messages{"Building calibration masters", "Master Bias ready",
                                            "Master Dark ready",            "Master Flat ready",
                                            "Calibration masters available", "Calibration masters complete"};
    EXPECT_EQ(run.messages(), messages);
    // The first five values match those of a run that goes on; stopping after calibration makes
    // the last report jump from 30 to 100.
    const std::vector<int> percents{3, 9, 17, 27, 30, 100};
    EXPECT_EQ(run.percents(), percents);
    EXPECT_EQ(run.reports.back().stage, "Calibrate");
    const std::vector<std::string> kinds{"MasterBias", "MasterDark", "MasterFlat"};
    EXPECT_EQ(run.persistedKinds(), kinds);
    // Single masters carry index 0 whatever their kind. Grouped families count upwards instead, as
    // GroupedMastersFormOneFamilyPerKey shows.
    for (const auto& p : run.persisted) EXPECT_EQ(p.index, 0U);
}

// Supplies both a reusable master Bias of 100 and a Bias frame of 1, so the pixel value tells
// which one was used. The Dark has no reusable master and is still built and persisted in the same
// run.
TEST(StackingRun, ReusableMastersAreNeitherRebuiltNorPersisted) {
    StackRun run;
    run.lights = lights(1);
    run.reusable.bias = master(100.0F, 0.0);
    run.bias = {frame(kBias, 1.0F)};
    run.darks = {frame(kDark, 4.0F)};
    run.settings.stopAfterCalibration = true;
    const Result result = run.run();
    ASSERT_TRUE(result.masters.bias);
    EXPECT_EQ(result.masters.bias->image.pixels.front(), 100.0F);
    // Entry 0 is the "Building calibration masters" line, so the Bias report is entry 1 and the
    // Dark report entry 2.
    EXPECT_EQ(run.messages().at(1), "Reusing Master Bias");
    EXPECT_EQ(run.messages().at(2), "Master Dark ready");
    const std::vector<std::string> kinds{"MasterDark"};
    EXPECT_EQ(run.persistedKinds(), kinds);
}

TEST(StackingRun, MasterFailuresKeepEarlierMasters) {
    StackRun mismatched;
    mismatched.lights = lights(1);
    mismatched.bias = {frame(kBias, 1.0F)};
    // 8 by 6 is also the size of the default frames, as the "8x6x1" keys in the grouped test show.
    // Size therefore does not cause the refusal; the role set on the next line does.
    mismatched.darks = {frame(kDark, 4.0F), frame(kDark, 4.0F, 60.0, {}, 8, 6)};
    mismatched.darks[1].role = 9;  // a Dark of another role cannot join the median
    const Result failed = mismatched.run();
    EXPECT_EQ(failed.error, "Master frames must share role, dimensions and channel count.");
    // The Bias is built before the Dark, and the later failure does not remove it from the result.
    EXPECT_TRUE(failed.masters.bias);
    EXPECT_FALSE(failed.masters.dark);

    StackRun refused;
    refused.lights = lights(1);
    refused.bias = {frame(kBias, 1.0F)};
    // Makes the harness refuse the artifact with this text. The run must return the text unchanged
    // as its error, while the finished master Bias stays in the result.
    refused.persistFailure = "disk full";
    const Result notPersisted = refused.run();
    EXPECT_EQ(notPersisted.error, "disk full");
    EXPECT_TRUE(notPersisted.masters.bias);
}

// Differing VLSETUP values turn the run into a grouped one. Frames are gathered by key, and each
// family gets its own median and its own persisted artifact.
TEST(StackingRun, GroupedMastersFormOneFamilyPerKey) {
    StackRun run;
    run.lights = lights(1);
    // The Refractor frames are given first and apart from each other, so the checks below also
    // cover gathering and ordering. The families come out by key, newton before refractor, and not
    // in input order.
    run.bias = {frame(kBias, 3.0F, 0.0, {{"VLSETUP", "Refractor"}}), frame(kBias, 1.0F, 0.0, {{"VLSETUP", "Newton"}}),
                frame(kBias, 5.0F, 0.0, {{"VLSETUP", "Refractor"}})};
    run.settings.stopAfterCalibration = true;
    const Result result = run.run();
    EXPECT_EQ(result.error, "");
    EXPECT_FALSE(result.masters.bias);  // families live beside the single masters
    // Guards the indexing of persisted[0] and persisted[1] below.
    ASSERT_EQ(run.persisted.size(), 2U);
    EXPECT_EQ(run.persisted[0].index, 0U);
    EXPECT_EQ(run.persisted[0].metadata.at("VLCALKEY"), "newton|8x6x1|mono|unknown-gain");
    EXPECT_EQ(run.persisted[0].firstSample, 1.0F);
    EXPECT_EQ(run.persisted[1].index, 1U);
    EXPECT_EQ(run.persisted[1].metadata.at("VLCALKEY"), "refractor|8x6x1|mono|unknown-gain");
    EXPECT_EQ(run.persisted[1].metadata.at("VLCALGRP"), "MULTISCOPE");
    // The refractor family holds 3 and 5, so its median is 4. The Newton frame of 1 would have
    // pulled the median of all three down to 3.
    EXPECT_EQ(run.persisted[1].firstSample, 4.0F);
    EXPECT_EQ(run.messages().at(1), "Grouped Master Bias families ready");
    EXPECT_EQ(run.messages().at(2), "No grouped Dark frames assigned");
    EXPECT_EQ(run.messages().at(4), "Calibration masters available");

    // Lights of two sizes alone make a grouped run with nothing assigned.
    StackRun sizes;
    // The second Light is 10 pixels wide against the default 8; no metadata sets the two apart.
    sizes.lights = {frame(kLight, 1.0F), frame(kLight, 1.0F, 60.0, {}, 10, 6)};
    sizes.settings.stopAfterCalibration = true;
    sizes.run();
    const std::vector<std::string> seen = sizes.messages();
    const std::vector<std::string> messages{"Building calibration masters", "No grouped Bias frames assigned",
                                            "No grouped Dark frames assigned", "No grouped Flat frames assigned"};
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), messages);
}

// The hook answers true from the start, so the run must end before a report is recorded and before
// the assigned Bias frame becomes a master.
TEST(StackingRun, CancelAtFirstReportBuildsNothing) {
    StackRun run;
    run.lights = lights(2);
    run.bias = {frame(kBias, 1.0F)};
    run.cancel = [] { return true; };
    const Result result = run.run();
    EXPECT_EQ(result.error, "Stack cancelled.");
    EXPECT_FALSE(result.masters.bias);
    EXPECT_TRUE(run.reports.empty());
    EXPECT_TRUE(run.persisted.empty());
}

TEST(StackingRun, LightChecks) {
    StackRun wrongRole;
    // One frame of the wrong role among good Lights is enough to refuse the whole run.
    wrongRole.lights = {frame(kLight, 1.0F), frame(kBias, 1.0F)};
    wrongRole.settings.lightsCalibrated = true;
    EXPECT_EQ(wrongRole.run().error, kBadLights);

    // A Light of geometry only stands on the catalog road, when every stored catalog holds stars.
    for (const std::size_t stars : {std::size_t{5}, std::size_t{0}}) {
        SCOPED_TRACE(stars);
        StackRun descriptor;
        CalibrationFrame light;
        // Only the geometry is filled in and the pixel vector stays empty, so the stored catalog
        // is the one thing that can make this Light acceptable.
        light.image.width = 100;
        light.image.height = 100;
        light.image.channels = 1;
        descriptor.lights = {light};
        descriptor.catalogs = {catalogWith(stars, 2.0)};
        descriptor.settings.stopAfterRegistration = true;
        // With 5 stars the single Light passes through registration without an error; with 0 stars
        // the catalog counts as invalid and the Light is refused like any other without pixels.
        EXPECT_EQ(descriptor.run().error, stars > 0 ? "" : kBadLights);
    }
}

// Follows each Light through development: calibration first, then the convert hook, which edits
// the pixels in place, then persistence of the edited image.
TEST(StackingRun, DevelopmentCalibratesConvertsAndPersistsEachLight) {
    StackRun run;
    run.lights = lights(3, 10.0F);
    run.bias = {frame(kBias, 1.0F)};
    // Atomic because the hook may be called from several development jobs at once.
    std::atomic<int> calls{0};
    run.convert = [&](std::size_t index, ImageBuffer& image, const CalibrationMasterView& view, std::string&) {
        EXPECT_NE(view.bias, nullptr);
        // The tag is already set when the hook is entered, which shows that calibration comes
        // before conversion.
        EXPECT_EQ(image.metadata.at("VELMORA_CALIBRATED"), "true");
        for (float& sample : image.pixels) sample += static_cast<float>(index);
        ++calls;
        return true;
    };
    const Result result = run.run();
    EXPECT_EQ(result.error, kNoReferenceStars);
    EXPECT_EQ(calls.load(), 3);
    ASSERT_EQ(run.persisted.size(), 4U);  // the master Bias, then the developed Lights
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& developed = run.persisted[i + 1];
        EXPECT_EQ(developed.kind, "Calibrated");
        // The artifact index counts from 0 while the VLINDEX text counts from 1. Lights are
        // persisted in input order, although their conversions may overlap.
        EXPECT_EQ(developed.index, i);
        EXPECT_EQ(developed.metadata.at("VLROLE"), "CAL_LIGHT");
        EXPECT_EQ(developed.metadata.at("VLINDEX"), std::to_string(i + 1));
        // For the third Light, i = 2: 10 - 1 = 9 after calibration, plus 2 from the hook, gives
        // 11.
        EXPECT_EQ(developed.firstSample, 9.0F + static_cast<float>(i));  // 10 - bias 1, then converted
    }

    // With stored registrations the developed Lights are not offered as artifacts.
    StackRun stored;
    stored.lights = lights(2);
    stored.settings.storedRegistrations = true;
    // The refusal over registration metadata comes after development, which is why the last
    // message still reports both Lights as developed.
    EXPECT_EQ(stored.run().error, kVirtualRoad);
    EXPECT_TRUE(stored.persisted.empty());
    EXPECT_EQ(stored.messages().back(), "Developed Lights 2 of 2");
}

// Checks that the number of simultaneous conversions respects the thread limit, the hardware and
// the memory budget together. The hook measures the highest number of conversions seen at once.
TEST(StackingRun, DevelopmentNeverRunsMoreConversionsThanJobs) {
    struct Case {
        std::uint64_t maxThreads;
        std::uint64_t memoryBudget;
        std::uint64_t expectedJobs;
    };
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const std::uint64_t hardware = velmora::runtime::hardwareThreads();
    // The row with budget 0 is bound by threads alone. At a little over 32 MiB a job, 40 MiB holds
    // one job, and 100 MiB holds three (a little over 96) but not a fourth, although 8 threads are
    // allowed. The hardware thread count can lower the result further.
    const std::vector<Case> cases{
        {3, 0, std::min<std::uint64_t>(3, hardware)},
        {8, 40 * kMiB, 1},  // one 8 x 6 job is charged a little over 32 MiB
        {8, 100 * kMiB, std::min<std::uint64_t>(3, hardware)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memoryBudget);
        StackRun run;
        run.lights = lights(9);
        run.settings.maxThreads = c.maxThreads;
        run.settings.memoryBudgetBytes = c.memoryBudget;
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        std::atomic<int> calls{0};
        run.convert = [&](std::size_t, ImageBuffer&, const CalibrationMasterView&, std::string&) {
            const int now = ++running;
            int seen = most.load();
            // Raises the recorded maximum without a lock. A failed exchange reloads `seen`, so the
            // loop either tries again or ends because another thread has stored a value at least
            // as high.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Keeps each conversion open long enough to overlap with others, so that a surplus job
            // would show up in the count.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            --running;
            ++calls;
            return true;
        };
        EXPECT_EQ(run.run().error, kNoReferenceStars);
        EXPECT_EQ(calls.load(), 9);
        // An upper bound and not an equality, because the scheduler may run fewer conversions at
        // once than the limit allows.
        EXPECT_LE(static_cast<std::uint64_t>(most.load()), c.expectedJobs);
        // The full sequence is compared just for the single-job case, where Lights are developed
        // one after another and each gets its own report.
        if (c.expectedJobs == 1) {
            // After the five master reports the percentage drops back from 30 to 12, so progress
            // does not rise steadily. The next nine values, one for each Light, fit 10 + 20 * k /
            // 9 rounded down: k = 1 gives 12, k = 5 gives 21 and k = 9 gives 30.
            const std::vector<int> percents{3,  9,  17, 27, 30, 12, 14, 16, 18, 21, 23, 25, 27,
                                            30, 32, 33, 36, 38, 40, 42, 44, 46, 48, 50};
            EXPECT_EQ(run.percents(), percents);
        }
    }
}

// Covers three ways development can fail. Error texts count Lights from 1, and where all the
// Lights fail, the first one is named.
TEST(StackingRun, DevelopmentFailuresNameTheLight) {
    // The reusable master Bias does not fit the Lights.
    StackRun calibration;
    calibration.lights = lights(3);
    // A master 10 pixels wide cannot be applied to Lights that are 8 wide.
    calibration.reusable.bias = master(1.0F, 0.0, {}, 10, 6);
    EXPECT_EQ(calibration.run().error,
              "Calibration failed for Light 1: Every calibration master must match the light geometry.");

    StackRun conversion;
    conversion.lights = lights(3);
    conversion.convert = [](std::size_t index, ImageBuffer&, const CalibrationMasterView&, std::string&) {
        // Index 1 is reported as Light 2. The hook leaves its error text empty, so the message
        // ends right after the colon and space.
        return index != 1;
    };
    EXPECT_EQ(conversion.run().error, "Post-calibration conversion failed for Light 2: ");

    StackRun emptied;
    emptied.lights = lights(2);
    emptied.convert = [](std::size_t, ImageBuffer& image, const CalibrationMasterView&, std::string&) {
        // The hook reports success here, so the failure has to come from the engine's own look at
        // the converted pixels.
        image.pixels.clear();
        return true;
    };
    EXPECT_EQ(emptied.run().error,
              "Post-calibration conversion failed for Light 1: the converted Light has no valid pixels.");
}

// An exception from the hook must leave run() with its type intact, and not before the other jobs
// have finished. The hook refers to locals of this test, so a job still running later could touch
// variables that no longer exist.
TEST(StackingRun, ThrowingConversionReachesTheCallerAfterEveryJobEnds) {
    StackRun run;
    run.lights = lights(6);
    run.settings.maxThreads = 3;
    std::atomic<int> running{0};
    // Starts at -1 so that a handler that was never reached cannot be mistaken for a count of 0.
    std::atomic<int> runningAtThrow{-1};
    run.convert = [&](std::size_t index, ImageBuffer&, const CalibrationMasterView&, std::string&) -> bool {
        ++running;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Counted down before the throw, so the failing job does not count itself as still
        // running.
        --running;
        if (index == 1) throw std::runtime_error("converter crashed");
        return true;
    };
    EXPECT_THROW(
        {
            try {
                run.run();
            } catch (const std::runtime_error&) {
                // Read as soon as run() has been left, before a late job could finish unnoticed.
                // The rethrow then lets EXPECT_THROW see the exception.
                runningAtThrow = running.load();
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(runningAtThrow.load(), 0);  // no job outlives the run
}

TEST(StackingRun, AnalysisRoadWithStoredCatalogs) {
    StackRun run;
    // The second Light is 10 by 6 while the others are 8 by 6, which makes the two groups named in
    // the expected message.
    run.lights = {frame(kLight, 1.0F), frame(kLight, 1.0F, 60.0, {}, 10, 6), frame(kLight, 1.0F)};
    run.catalogs = {catalogWith(12, 2.0), catalogWith(12, 3.0), catalogWith(6, 4.0)};
    run.settings.stopAfterAnalysis = true;
    int conversions = 0;
    run.convert = [&](std::size_t, ImageBuffer&, const CalibrationMasterView&, std::string&) {
        ++conversions;
        return true;
    };
    const Result result = run.run();
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(result.analysisComplete);
    // Stored catalogs replace the analysis of pixels, so no Light needs converting.
    EXPECT_EQ(conversions, 0);
    const std::vector<std::string> analyze{"Preparing source-linear Light data",
                                           "Analyzing 3 Lights in 2 compatible setup/filter groups",
                                           "Grouped Light star analysis complete"};
    const std::vector<std::string> messages = run.messages();
    const std::vector<int> percents = run.percents();
    // Takes the last three entries, because the masters stage reports first. Analysis then begins
    // again at 10 percent.
    EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()), analyze);
    EXPECT_EQ(std::vector<int>(percents.end() - 3, percents.end()), (std::vector<int>{10, 15, 100}));
    ASSERT_EQ(result.registrations.size(), 3U);
    EXPECT_DOUBLE_EQ(result.registrations[1].fwhm, 3.0);
    // In an analysis-only run the match count is the number of stars in the catalog; the third one
    // has 6, and that is enough to be valid.
    EXPECT_EQ(result.registrations[2].matches, 6U);
    EXPECT_TRUE(result.registrations[2].valid);
    // Lights 1 and 3 share a group: the sharper one scores higher.
    EXPECT_GT(result.registrations[0].quality, result.registrations[2].quality);
    ASSERT_EQ(run.announced.size(), 1U);
}

TEST(StackingRun, AnalysisRoadAnalysesInBatchesAndCancelKeepsWhatWasAnalysed) {
    velmora::fixtures::FieldOptions field;
    field.width = 96;
    field.height = 96;
    field.channels = 1;
    velmora::fixtures::ScatterOptions scatter;
    scatter.count = 12;
    std::vector<CalibrationFrame> stars;
    // Separate seeds for the field and for the star positions give each of the four Lights its own
    // image.
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        field.seed = seed;
        scatter.seed = seed + 10;
        stars.push_back({velmora::fixtures::makeStarField(field, scatter).image, kLight, 30.0});
    }

    StackRun run;
    run.lights = stars;
    run.settings.stopAfterAnalysis = true;
    run.settings.memoryBudgetBytes = 40ULL * 1024 * 1024;  // one job at a time
    // Answers true once the newest report is the one for Light 1. The second Light is still
    // analysed before the run stops, so the results below hold two valid entries and not one.
    run.cancel = [&run] {
        return !run.reports.empty() && run.reports.back().message == "Analyzed Lights 1 of 4 across 1 groups";
    };
    // A plain vector is enough because the budget admits one job at a time, which also fixes the
    // order of the indices.
    std::vector<std::size_t> converted;
    run.convert = [&](std::size_t index, ImageBuffer&, const CalibrationMasterView& view, std::string&) {
        EXPECT_EQ(view.bias, nullptr);
        converted.push_back(index);
        return true;
    };
    const Result result = run.run();
    EXPECT_EQ(result.error, "Stack cancelled.");
    // All four Lights were converted although two were analysed, so a converted Light does not
    // imply a valid registration.
    EXPECT_EQ(converted, (std::vector<std::size_t>{0, 1, 2, 3}));
    ASSERT_EQ(result.registrations.size(), 4U);
    EXPECT_TRUE(result.registrations[0].valid);
    EXPECT_TRUE(result.registrations[1].valid);
    EXPECT_GT(result.registrations[0].fwhm, 1.0);
    EXPECT_GT(result.registrations[0].matches, 5U);
    // Lights that were not analysed keep their place in the list, marked invalid and with zero
    // matches, so positions still line up with the input.
    EXPECT_FALSE(result.registrations[2].valid);
    EXPECT_EQ(result.registrations[2].matches, 0U);
    EXPECT_EQ(run.announced.size(), 2U);
    EXPECT_FALSE(result.analysisComplete);

    StackRun failing;
    // The first run took a copy of the Lights, and `stars` is not used again after this move.
    failing.lights = std::move(stars);
    failing.settings.stopAfterAnalysis = true;
    failing.convert = [](std::size_t index, ImageBuffer&, const CalibrationMasterView&, std::string& error) {
        error = "unsupported mosaic";
        // The return value decides, not the text: Lights 1 and 2 also set an error but return true
        // and pass. The analysis road words its prefix as "Source conversion", unlike the
        // "Post-calibration conversion" of development.
        return index != 2;
    };
    EXPECT_EQ(failing.run().error, "Source conversion failed for Light 3: unsupported mosaic");
}

}  // namespace
