/*
 * Pins down, with GoogleTest, how native job files are recognised, read and checked, and how an
 * output path is chosen that does not collide with an existing file. Most cases write a small job
 * text into a TempDir, or pass the text straight to a reader, then compare the result with fixed
 * expectations, often from a table of rows. The parsers are lenient: a missing or unusable value
 * turns into a default, a limit or an empty string. The key check behind VL_jobKeyProblem is
 * strict and describes the same kind of value in a sentence, so a changed key or default may touch
 * both groups of tests.
 */
#include "jobs/job_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>

#include "jobs/stack_job_file.h"
#include "temp_dir.h"
#include "text/text_files.h"

namespace {

// Writes the text to one fixed name in the given directory and parses it at once. Repeated calls
// with the same TempDir reuse that name, so they rely on writeBytes replacing the earlier content;
// the job comes back by value and does not depend on the file afterwards.
VLStarTrailNativeJob starTrail(const TempDir& dir, const std::string& json) {
    const std::string path = dir.file("startrail_job_native.json");
    writeBytes(path, json);
    return VL_parseStarTrailJob(path);
}

using Strings = std::vector<std::string>;

}  // namespace

// An absent file is not an error to the parser: it yields a job with no inputs and every field
// below at its default. The numbers 220 and 35 belong to the "medium" mode, since "high" brings
// its own pair.
TEST(StarTrailJob, MissingFileGivesTheDefaults) {
    const VLStarTrailNativeJob job = VL_parseStarTrailJob("/nonexistent/startrail_job_native.json");
    EXPECT_TRUE(job.inputs.empty());
    EXPECT_EQ(job.output, "");
    EXPECT_EQ(job.rejectionMode, "medium");
    EXPECT_EQ(job.foregroundMode, "none");
    EXPECT_EQ(job.temporalWindow, 5);
    EXPECT_EQ(job.registrationMaximumStars, 500);
    EXPECT_EQ(job.maskGrowPx, 0);
    EXPECT_EQ(job.rejectionThresholdPct, 220.0);
    EXPECT_EQ(job.aircraftSensitivity, 35.0);
    EXPECT_EQ(job.cometStrength, 50.0);
    EXPECT_EQ(job.cometDirection, "forward");
    EXPECT_TRUE(job.blendingRefinementEnabled);
    EXPECT_EQ(job.blendingRefinementStrength, "standard");
}

// Each row holds one key, a getter for the field it sets and the expected integer. The getter is a
// std::function so that one table can cover three different fields.
TEST(StarTrailJob, IntegersAreRoundedAndClamped) {
    struct Case {
        const char* json;
        std::function<std::int32_t(const VLStarTrailNativeJob&)> field;
        std::int32_t expected;
    };
    const auto window = [](const VLStarTrailNativeJob& j) { return j.temporalWindow; };
    const auto stars = [](const VLStarTrailNativeJob& j) { return j.registrationMaximumStars; };
    const auto grow = [](const VLStarTrailNativeJob& j) { return j.maskGrowPx; };
    // The window ends up odd and within 3 to 9: 4 goes up to 5, 10 is cut to 9, and 6.5 rounds to
    // 7. Halves round up, as 2.5 giving 3 shows; rounding to even would give 2. Huge finite values
    // such as 1e308 hit the limit, but 1e999 does not fit a double and gives the default 500, as
    // the quoted "7" gives the default 5.
    const std::vector<Case> cases = {
        {R"({"temporalWindow": 4})", window, 5},
        {R"({"temporalWindow": 2})", window, 3},
        {R"({"temporalWindow": 10})", window, 9},
        {R"({"temporalWindow": 6.5})", window, 7},
        {R"({"temporalWindow": 7.4})", window, 7},
        {R"({"temporalWindow": "7"})", window, 5},
        {R"({"temporalWindow": -1e300})", window, 3},
        {R"({"registrationMaximumStars": 50})", stars, 100},
        {R"({"registrationMaximumStars": 10000})", stars, 5000},
        {R"({"registrationMaximumStars": 1e308})", stars, 5000},
        {R"({"registrationMaximumStars": 1e999})", stars, 500},
        {R"({"registrationMaximumStars": 2499.5})", stars, 2500},
        {R"({"maskGrowPx": -1})", grow, 0},
        {R"({"maskGrowPx": 9})", grow, 8},
        {R"({"maskGrowPx": 2.5})", grow, 3},
    };
    TempDir dir;
    for (const auto& c : cases) EXPECT_EQ(c.field(starTrail(dir, c.json)), c.expected) << c.json;
}

TEST(StarTrailJob, NumbersTextsAndSwitches) {
    TempDir dir;
    // Only the mode is given here, so the threshold and the sensitivity come from the mode: 150
    // and 70 in place of the 220 and 35 of an empty job.
    VLStarTrailNativeJob job = starTrail(dir, R"({"rejectionMode": "high"})");
    EXPECT_EQ(job.rejectionThresholdPct, 150.0);
    EXPECT_EQ(job.aircraftSensitivity, 70.0);

    // Explicit numbers outside their range move to the nearest limit instead of being dropped: 40
    // becomes 50, 101 becomes 100, and -3 becomes 0.
    job = starTrail(dir, R"({"rejectionMode": "HIGH", "rejectionThresholdPct": 40, "sigmaLow": 0.1,
                            "sigmaHigh": 9, "aircraftSensitivity": 101, "cometStrength": -3})");
    // The mode text is kept exactly as written, with no change of case and no return to "medium".
    EXPECT_EQ(job.rejectionMode, "HIGH");
    EXPECT_EQ(job.rejectionThresholdPct, 50.0);
    EXPECT_EQ(job.aircraftSensitivity, 100.0);
    EXPECT_EQ(job.sigmaLow, 0.5);
    EXPECT_EQ(job.sigmaHigh, 6.0);
    EXPECT_EQ(job.cometStrength, 0.0);
    EXPECT_EQ(starTrail(dir, R"({"rejectionThresholdPct": 300})").rejectionThresholdPct, 220.0);

    // Unknown or empty words fall back to the default, so "Reverse" reads as "forward" and an
    // empty foreground mode as "none". Switches accept a bare 1 or 0 as well as true and false.
    job = starTrail(dir, R"({"cometDirection": "Reverse", "blendingRefinementStrength": "strong",
                            "foregroundMode": "", "windowIntegrationEnabled": 1, "cometEnabled": "true",
                            "blendingRefinementEnabled": 0})");
    EXPECT_EQ(job.cometDirection, "forward");
    EXPECT_EQ(job.blendingRefinementStrength, "strong");
    EXPECT_EQ(job.foregroundMode, "none");
    EXPECT_TRUE(job.windowIntegrationEnabled);
    EXPECT_FALSE(job.cometEnabled);  // quoted: the default
    EXPECT_FALSE(job.blendingRefinementEnabled);

    job = starTrail(dir, R"({"cometDirection": "both", "cometEnabled":  true, "blendingRefinementEnabled": false,
                            "blendingRefinementStrength": "subtle"})");
    EXPECT_EQ(job.cometDirection, "both");
    EXPECT_TRUE(job.cometEnabled);
    EXPECT_FALSE(job.blendingRefinementEnabled);
    EXPECT_EQ(job.blendingRefinementStrength, "subtle");
}

// A number, null or list where a text belongs gives an empty string. The reader must stop at that
// value: if it searched on for the next quote, "output" would pick up the following key,
// "maskInput", as its path.
TEST(StarTrailJob, AValueThatIsNotAStringReadsEmpty) {
    TempDir dir;
    const VLStarTrailNativeJob job = starTrail(
        dir, R"({"output": 5, "maskInput": null, "skyOutput": "sky.tif", "progress": "p.txt", "resultLog": ["x"]})");
    EXPECT_EQ(job.output, "");
    EXPECT_EQ(job.maskInput, "");
    EXPECT_EQ(job.skyOutput, "sky.tif");
    EXPECT_EQ(job.progress, "p.txt");
    EXPECT_EQ(job.resultLog, "");
}

TEST(SkyBlendJob, ReadsNestedOutputsAndDefaults) {
    TempDir dir;
    const std::string path = dir.file("skyblend_job_native.json");
    // The nested object and the "}" inside a quoted text come before "foreground" and "blend" on
    // purpose. A reader that ended "outputs" at the first closing brace would lose both paths.
    writeBytes(path, R"({"type": "skyblend-native-job", "inputs": ["a.tif", "b.tif"],
        "referencePath": "ref.tif", "skyMaskPath": "mask.png",
        "outputs": {"sky": "sky.tif", "nested": {"x": "}"}, "foreground": "fg.tif", "blend": "blend.tif"},
        "sigmaLow": 0.1, "sigmaHigh": 7, "featherPx": -2, "stackMethod": ""})");
    const VLSkyBlendNativeJob job = VL_parseSkyBlendJob(path);
    EXPECT_EQ(job.inputs, (Strings{"a.tif", "b.tif"}));
    EXPECT_EQ(job.referencePath, "ref.tif");
    EXPECT_EQ(job.skyMaskPath, "mask.png");
    EXPECT_EQ(job.skyOutput, "sky.tif");
    EXPECT_EQ(job.foregroundOutput, "fg.tif");
    EXPECT_EQ(job.blendOutput, "blend.tif");
    EXPECT_EQ(job.stackMethod, "auto");
    EXPECT_EQ(job.sigmaLow, 0.5);
    EXPECT_EQ(job.sigmaHigh, 6.0);
    // Unlike the two sigmas, which are held to 0.5 and 6, a negative feather passes through
    // unchanged.
    EXPECT_EQ(job.featherPx, -2.0);
    EXPECT_EQ(job.blendOverlapPx, 4.0);

    // "outputs" that is not an object does not borrow a later object's members.
    EXPECT_EQ(VL_jobJsonObjectString(R"({"outputs": "none", "other": {"sky": "wrong.tif"}})", "outputs", "sky"), "");
    // An object that is never closed yields nothing, even though the wanted member itself is
    // complete.
    EXPECT_EQ(VL_jobJsonObjectString(R"({"outputs": {"sky": "unclosed.tif")", "outputs", "sky"), "");
}

// A list may hold plain texts or objects with a "path" member. Once an object has that key, only
// its non-empty text values count, so an empty path gives an empty list. With no "path" key at
// all, every quoted text is taken, keys included, hence "name", "a", "name", "b". Brackets inside
// a quoted path do not end the list, but a list that is never closed gives nothing.
TEST(JobJson, PathLists) {
    struct Case {
        const char* json;
        Strings expected;
    };
    const std::vector<Case> cases = {
        {R"({"inputs": [{"path": "a.tif", "w": 1}, {"path": "b.tif"}]})", {"a.tif", "b.tif"}},
        {R"({"inputs": ["a.tif", "b.tif"]})", {"a.tif", "b.tif"}},
        {R"({"inputs": [{"name": "a"}, {"name": "b"}]})", {"name", "a", "name", "b"}},
        {R"({"inputs": [{"path": "a.tif"}, {"path": ""}, {"path": 3}, {"path": "d.tif"}]})", {"a.tif", "d.tif"}},
        {R"({"inputs": [{"path": ""}]})", {}},
        {R"({"inputs": ["C:\\shots [2024]\\a.tif", "b.tif"]})", {R"(C:\shots [2024]\a.tif)", "b.tif"}},
        {R"({"inputs": [{"path": "x [1].tif"}, {"path": "y.tif"}]})", {"x [1].tif", "y.tif"}},
        {R"({"inputs": [{"name": "path", "path": "a.tif"}]})", {"a.tif"}},
        {R"({"inputs": "a.tif", "other": ["b.tif"]})", {}},
        {R"({"inputs": ["a.tif")", {}},
        {R"({"other": 1})", {}},
    };
    // VL_readPathArray takes the key as an argument; the next check holds VL_readInputPaths to the
    // same answer for "inputs".
    for (const auto& c : cases) EXPECT_EQ(VL_readPathArray(c.json, "inputs"), c.expected) << c.json;
    EXPECT_EQ(VL_readInputPaths(cases[0].json), cases[0].expected);
    // Neither the escaped quote nor the bracket in "d]" may end the list early, and the texts of
    // the following "next" list must stay out.
    EXPECT_EQ(VL_jobJsonStringArray(R"({"list": ["a", "b\"c", "d]"], "next": ["e"]})", "list"),
              (Strings{"a", "b\"c", "d]"}));
}

TEST(JobJson, StringsAndEscapes) {
    struct Case {
        const char* raw;
        const char* expected;
    };
    const std::vector<Case> escapes = {
        {R"(a\"b)", "a\"b"}, {R"(a\/b)", "a/b"},      {R"(a\\b)", "a\\b"},        {R"(a\nb\rc\td)", "a\nb\rc\td"},
        {R"(a\bb)", "a\\bb"}, {R"(\u00e9)", "\\u00e9"}, {R"(end\)", "end\\"},       {R"(\\\")", "\\\""},
    };
    for (const auto& c : escapes) EXPECT_EQ(VL_unescapeJsonString(c.raw), c.expected) << c.raw;

    EXPECT_EQ(VL_jobJsonString(R"({"path": "C:\\dir\\a.tif"})", "path"), "C:\\dir\\a.tif");
    EXPECT_EQ(VL_jobJsonString(R"({"a": "say \"hi\"", "b": 1})", "a"), "say \"hi\"");
    // A text without its closing quote runs to the end of the input, whereas an unclosed list or
    // object gives an empty result.
    EXPECT_EQ(VL_jobJsonString(R"({"a": "runs to the end)", "a"), "runs to the end");
    EXPECT_EQ(VL_jobJsonString(R"({"a": "x"})", "b"), "");
    EXPECT_EQ(VL_jobJsonString(R"({"a")", "a"), "");
    EXPECT_EQ(VL_jobJsonString(R"({"a":)", "a"), "");
    EXPECT_EQ(VL_jobJsonString(R"({"a": true, "b": "next"})", "a"), "");
    // The first matching key in the text wins, whatever its depth. Where the enclosing object
    // matters, as with "outputs", VL_jobJsonObjectString is the reader to use.
    EXPECT_EQ(VL_jobJsonString(R"({"outer": {"a": "inner"}, "a": "outer"})", "a"), "inner");

    // The first four checks pass a default opposite to the stored value, so they succeed only if
    // the value is really read. The last four expect the default itself, for a quoted word, null,
    // a missing value and a missing key.
    EXPECT_TRUE(VL_jobJsonBool(R"({"k":   true})", "k", false));
    EXPECT_FALSE(VL_jobJsonBool(R"({"k": false})", "k", true));
    EXPECT_TRUE(VL_jobJsonBool(R"({"k": 1})", "k", false));
    EXPECT_FALSE(VL_jobJsonBool(R"({"k": 0})", "k", true));
    EXPECT_TRUE(VL_jobJsonBool(R"({"k": "false"})", "k", true));
    EXPECT_FALSE(VL_jobJsonBool(R"({"k": null})", "k", false));
    EXPECT_TRUE(VL_jobJsonBool(R"({"k":   )", "k", true));
    EXPECT_TRUE(VL_jobJsonBool(R"({"other": 0})", "k", true));
}

// The file name decides first: the three specially named rows are recognised with content that is
// empty or no JSON at all. For a neutral name the content decides, through its "type" or through
// keys found in sky blend jobs. The plain key=value rows must match none of the three kinds, even
// with a line starting "outputs=".
TEST(JobKinds, ByNameThenByContent) {
    struct Case {
        const char* name;
        const char* content;
        bool starTrail, starGlow, skyBlend;
    };
    const std::vector<Case> cases = {
        {"startrail_job_native_1.json", "anything", true, false, false},
        {"star_glow_job_native_1.json", "", false, true, false},
        {"skyblend_job_native_1.json", "", false, false, true},
        {"job.json", R"({"type": "startrail-native-job"})", true, false, false},
        {"job.json", R"({"type": "star-glow-native-job"})", false, true, false},
        {"job.json", R"({"type": "skyblend-native-job"})", false, false, true},
        {"job.json", R"({"referencePath": "r.tif"})", false, false, true},
        {"job.json", R"({"skyMaskPath": "m.png"})", false, false, true},
        {"job.json", R"({"outputs": {}})", false, false, true},
        {"job.txt", "method=auto\noutputs=x\n", false, false, false},
        {"job.txt", "method=auto\ninput=a.tif\n", false, false, false},
    };
    TempDir dir;
    int index = 0;
    for (const auto& c : cases) {
        // Many rows share the name job.json and the name itself is under test, so each row gets
        // its own numbered folder rather than a changed file name.
        const std::string folder = dir.file(std::to_string(index++));
        std::filesystem::create_directory(folder);
        const std::string path = folder + "/" + c.name;
        writeBytes(path, c.content);
        EXPECT_EQ(VL_isStarTrailJobFile(path), c.starTrail) << c.name << " " << c.content;
        EXPECT_EQ(VL_isStarGlowJobFile(path), c.starGlow) << c.name << " " << c.content;
        EXPECT_EQ(VL_isSkyBlendJobFile(path), c.skyBlend) << c.name << " " << c.content;
    }
}

// A free path comes back unchanged and an empty one stays empty. For a taken path the lowest free
// number goes before the extension: with out.tif, out_1.tif and out_2.tif present, the answer is
// out_3.tif.
TEST(UniqueOutputPath, NumbersAnExistingOutput) {
    TempDir dir;
    EXPECT_EQ(VL_makeUniqueOutputPath(""), "");
    EXPECT_EQ(VL_makeUniqueOutputPath(dir.file("free.tif")), dir.file("free.tif"));

    writeBytes(dir.file("out.tif"), "x");
    EXPECT_EQ(VL_makeUniqueOutputPath(dir.file("out.tif")), dir.file("out_1.tif"));
    writeBytes(dir.file("out_1.tif"), "x");
    writeBytes(dir.file("out_2.tif"), "x");
    EXPECT_EQ(VL_makeUniqueOutputPath(dir.file("out.tif")), dir.file("out_3.tif"));

    writeBytes(dir.file("trail"), "x");
    // A taken name without an extension gains .tif along with its number. The dot in the folder
    // v1.2 below must not be mistaken for the start of an extension, or the number would land
    // inside the folder name.
    EXPECT_EQ(VL_makeUniqueOutputPath(dir.file("trail")), dir.file("trail_1.tif"));

    std::filesystem::create_directory(dir.file("v1.2"));
    writeBytes(dir.file("v1.2/trail"), "x");
    EXPECT_EQ(VL_makeUniqueOutputPath(dir.file("v1.2/trail")), dir.file("v1.2/trail_1.tif"));
}

TEST(UniqueOutputPath, NeverAnswersAnExistingFileWhenAllNumbersAreTaken) {
    TempDir dir;
    std::set<std::string> taken;
    const auto take = [&](const std::string& path) {
        writeBytes(path, "x");
        taken.insert(path);
    };
    // Fills the plain name and the numbers 1 to 999, so that counting alone cannot find a free
    // name.
    take(dir.file("out.tif"));
    for (int n = 1; n <= 999; ++n) take(dir.file("out_" + std::to_string(n) + ".tif"));
    // Also the time-stamped names of the next few seconds.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The clock is read after the slow loop above, so the five seconds blocked here start close to
    // the call under test.
    for (long long s = now; s < now + 5; ++s) take(dir.file("out_" + std::to_string(s) + ".tif"));

    const std::string chosen = VL_makeUniqueOutputPath(dir.file("out.tif"));
    // This must be an ASSERT, which leaves the test: on an empty string, size() - 4 below would
    // wrap around and substr would throw.
    ASSERT_FALSE(chosen.empty());
    EXPECT_FALSE(VL_fileExists(chosen)) << chosen;
    EXPECT_EQ(taken.count(chosen), 0u);
    EXPECT_EQ(chosen.rfind(dir.file("out_"), 0), 0u);
    EXPECT_EQ(chosen.substr(chosen.size() - 4), ".tif");
}

// A typo in a job file must never run with a default in its place: each one
// is named with its key and value before the job reads an image.
TEST(JobFileTypos, AreNamedWithTheirKeyAndValue) {
    // The explicit length of 21 keeps the whole text. Built from the pointer alone, the string
    // would end at the NUL and the case would test a cut-off file.
    const std::string nul("{\"output\": \"a\0b.tif\"}", 21);
    const struct {
        const char* name;
        const VL_JobKeys& keys;
        std::string text;
        std::string problem;  // the whole sentence, or its beginning when it ends in "..."
    } json[] = {
        {"number as a text", VL_starTrailJobKeys(), R"({"temporalWindow": "7"})",
         "\"temporalWindow\" must be a number, not the text \"7\"."},
        {"number with a unit", VL_starTrailJobKeys(), R"({"maskGrowPx": 3px})",
         "\"maskGrowPx\" must be a number, not 3px."},
        {"switch as a number", VL_starTrailJobKeys(), R"({"inputs": [], "cometEnabled": 1})",
         "\"cometEnabled\" must be true or false, not the number 1."},
        {"misspelt key", VL_starTrailJobKeys(), R"({"type": "startrail-native-job", "temporalWindw": 7})",
         "the job file holds the key \"temporalWindw\", which this job does not read; it reads inputs, ..."},
        {"NUL inside a path", VL_starTrailJobKeys(), nul,
         "the value of \"output\" holds a NUL byte; a path cannot hold one."},
        {"list as a text", VL_starTrailJobKeys(), R"({"inputs": "a.tif"})",
         "\"inputs\" must be a list, not the text \"a.tif\"."},
        {"outputs as a text", VL_skyBlendJobKeys(), R"({"outputs": "blend.tif"})",
         "\"outputs\" must be an object, not the text \"blend.tif\"."},
        {"null number", VL_skyBlendJobKeys(), R"({"featherPx": null})", "\"featherPx\" must be a number, not null."},
        {"sound file", VL_skyBlendJobKeys(),
         R"({"type": "skyblend-native-job", "inputs": [{"path": "a"}], "outputs": {"sky": "s"}, "featherPx": -2.5e1})",
         ""},
    };
    for (const auto& c : json) {
        const std::string problem = VL_jobKeyProblem(c.text, c.keys);
        // A trailing "..." marks an expected beginning: the three dots are removed and the rest
        // must stand at position 0 of the message. Other rows must match in full, and an empty
        // expectation means that no problem is reported.
        if (c.problem.ends_with("...")) {
            EXPECT_EQ(problem.rfind(c.problem.substr(0, c.problem.size() - 3), 0), 0u) << c.name << ": " << problem;
        } else {
            EXPECT_EQ(problem, c.problem) << c.name;
        }
    }

    // Stack jobs are lines of "key = value", and their problem text comes back in the parsed
    // config. Values must fit completely, so 80.5 is no whole number, 2x is no number, and the
    // capitals of TRUE are refused. The message for an unknown key lists the accepted keys in
    // order, so adding a key changes this expectation.
    const struct {
        const char* line;
        const char* problem;
    } stack[] = {
        {"qualityKeepPercent = abc", "qualityKeepPercent = abc is not a whole number (50 to 100)."},
        {"qualityKeepPercent = 80.5", "qualityKeepPercent = 80.5 is not a whole number (50 to 100)."},
        {"drizzleScale = 2x", "drizzleScale = 2x is not a number."},
        {"drizzle = TRUE", "drizzle = TRUE is not on or off (1, true, on, yes or 0, false, off, no)."},
        {"qualityKeepPrecent = 80",
         "the key qualityKeepPrecent is not one a stack job reads (method, output, progress, resultLog, "
         "cancelRequest, coverageOutput, qualityKeepPercent, drizzle, drizzleScale, drizzlePixfrac, bayerDrizzle, "
         "input)."},
        {"qualityKeepPercent = 80", ""},
        {"drizzle = off", ""},
    };
    TempDir dir;
    for (const auto& c : stack) {
        const std::string path = dir.file("stack.txt");
        // The sound method line comes first, so a reported problem can only stem from the line
        // under test. The two sound rows also show that a missing input is not reported here.
        writeBytes(path, std::string("method = auto\n") + c.line + "\n");
        EXPECT_EQ(VL_readTestJobConfig(path).problem, c.problem) << c.line;
    }
}
