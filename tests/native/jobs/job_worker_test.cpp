/*
 * Writes small job files into temporary folders, runs them, and compares the progress file and
 * result log left on disk with expected texts. The jobs are built to fail, because a background
 * job has no caller to tell: those two files are its whole answer. Most tests go through
 * VL_backgroundJobWorker; VL_dispatchJob is called directly where the answer text matters, and
 * VL_recordBackgroundJobFailure where an ending is already in place. Job templates hold
 * two-character tokens such as @P, which are replaced by real paths once the temporary folder is
 * known.
 */
#include "jobs/job_worker.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "addon.h"
#include "jobs/progress_file.h"
#include "temp_dir.h"
#include "text/text_files.h"

namespace {

// The count is 0 because the jobs compared with this text carry no "inputs" key at all. The same
// sentence is expected as the progress detail and, below, as the log's error.
constexpr const char* kNoZavOvereInputs =
    "Zav Overe failed: at least two input files are required. Parsed inputs=0. Check skyblend_job_native.json "
    "inputs[].path entries.";
// Repeats the sentence above in full instead of being built from it, so a change of wording has to
// be made in both.
constexpr const char* kNoZavOvereInputsLog =
    "Zav Overe native job failed.\nstatus=failed\nerror=Zav Overe failed: at least two input files are required. "
    "Parsed inputs=0. Check skyblend_job_native.json inputs[].path entries.\n";

// Builds the whole progress file, so that an extra, missing or reordered line fails the
// comparison. The newlines go through textModeBytes because the tests compare the progress file as
// it was read, without converting it back; the logs mostly take the other way, through
// fromTextMode.
std::string failedProgress(const std::string& detail) {
    return textModeBytes("percent=100\nstage=Failed\ndetail=" + detail + "\nwriter=module landscape-progress-monotonic-v2\n");
}

// A JSON path value: the folder may hold characters JSON escapes.
std::string jsonPath(const std::string& path) {
    // A path C:\t becomes C:\\t here; unescaped, a JSON reader would take \t for a tab and the job
    // would name another file.
    std::string out;
    for (char c : path) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// ASCII text as UTF-16 little-endian with its byte order mark, as editors on
// Windows save "Unicode".
std::string utf16(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    // The braces make a string of exactly two characters, so the zero byte is kept: 'A' becomes 41
    // 00, low byte first. The high byte is zero only for ASCII, which is why other text must not
    // be passed in.
    for (const char c : ascii) out += std::string{c, '\0'};
    return out;
}

}  // namespace

// Pins which runner each shape of job file reaches and what that runner leaves behind. Routing
// shows in the texts: the same "startrail-native-job" type ends as Star Trail under one file name,
// and as Zav Overe or Duskpile under others.
TEST(BackgroundJobWorker, EndsEveryKindOfFailedJobWithATrace) {
    // The last two members default to null so that a row can leave them out. ownLog is needed
    // where the log wraps the error in a heading and a status line, while the progress detail
    // holds the bare sentence.
    struct Case {
        const char* name;
        const char* fileName;
        std::string content;  // "@P" and "@L" stand for the progress and result-log paths
        const char* sentence;
        const char* runner;
        const char* ownEnding = nullptr;  // a runner that ends the job itself: its text
        const char* ownLog = nullptr;     // and its log, when that is not the same text
    };
    // The two Duskpile rows also show the order of that runner's checks: without a method the job
    // is refused for "(none)", and with method = auto it gets as far as the empty output. The last
    // row puts spaces around keys and values, so its progress file is found only if they are
    // trimmed.
    const std::vector<Case> cases = {
        {"star trail by name", "startrail_job_native_1.json",
         R"({"type": "startrail-native-job", "progress": "@P", "resultLog": "@L"})",
         "Star Trail native background job failed.", "Star Trail",
         "Star Trail failed: at least two input frames are required.",
         "Star Trail native job failed.\nstatus=failed\nerror=Star Trail failed: at least two input frames are "
         "required.\n"},
        // Without its name a Star Trail job file goes through the other tests.
        {"star trail by content only, with zav overe keys", "trail.json",
         R"({"type": "startrail-native-job", "referencePath": "r.tif", "progress": "@P", "resultLog": "@L"})",
         "Zav Overe native job failed.", "Zav Overe", kNoZavOvereInputs, kNoZavOvereInputsLog},
        {"star trail by content only, as a stack job", "trail.txt",
         "# startrail-native-job\nprogress=@P\nresultLog=@L\n", "Duskpile native job failed.", "Duskpile",
         "Duskpile Hybrid test does not accept method = (none); it accepts registered-average-homography, "
         "registered-median-homography, registered-sigma-homography or auto.",
         "Duskpile native job failed.\nstatus=failed\nerror=Duskpile Hybrid test does not accept method = (none); "
         "it accepts registered-average-homography, registered-median-homography, registered-sigma-homography or "
         "auto.\n"},
        {"zav overe by keys", "land.json", R"({"referencePath": "r.tif", "progress": "@P", "resultLog": "@L"})",
         "Zav Overe native job failed.", "Zav Overe", kNoZavOvereInputs, kNoZavOvereInputsLog},
        {"stack job", "stack.txt", "# stack\nmethod = auto\n progress = @P \nresultLog=@L\n",
         "Duskpile native job failed.", "Duskpile", "Duskpile Hybrid test failed: output is empty.",
         "Duskpile native job failed.\nstatus=failed\nerror=Duskpile Hybrid test failed: output is empty.\n"},
    };
    TempDir dir;
    int index = 0;
    for (const auto& c : cases) {
        // A folder for each row keeps one row's progress or log from being read as the next row's
        // result.
        const std::string folder = dir.file(std::to_string(index++));
        std::filesystem::create_directory(folder);
        const std::string progress = folder + "/progress.txt";
        const std::string log = folder + "/result.log";
        std::string content = c.content;
        // front() needs a non-empty template, which every row has. Only JSON text gets escaped
        // paths; a key = value job takes the path as it is.
        const bool json = content.front() == '{';
        for (auto [token, value] : {std::pair{"@P", progress}, std::pair{"@L", log}}) {
            // Each search starts again at the beginning, so the loop ends only if the inserted
            // path does not itself contain the token. The 2 is the length of every token.
            for (auto at = content.find(token); at != std::string::npos; at = content.find(token)) {
                content.replace(at, 2, json ? jsonPath(value) : value);
            }
        }
        writeBytes(folder + "/" + c.fileName, content);

        // The files are read straight after this call, so the worker must have finished writing
        // them when it returns.
        VL_backgroundJobWorker(folder + "/" + c.fileName);

        // With its own ending given, a row is checked against the runner's exact words, and the
        // text built further down is not used.
        if (c.ownEnding != nullptr) {
            EXPECT_EQ(VL_readTextFile(progress), failedProgress(c.ownEnding)) << c.name;
            EXPECT_EQ(fromTextMode(VL_readTextFile(log)), c.ownLog != nullptr ? c.ownLog : c.ownEnding) << c.name;
            continue;
        }
        const std::string message = std::string(c.runner) + " runner is not available in this build.";
        EXPECT_EQ(VL_readTextFile(progress), failedProgress(message)) << c.name;
        EXPECT_EQ(VL_readTextFile(log), std::string(c.sentence) + "\nstatus=failed\nerror=" + message + "\n")
            << c.name;
    }
}

// A Star Glow job, found by name or by content, ends with its runner's own
// log and progress; the runner answers the log instead of throwing.
TEST(BackgroundJobWorker, AStarGlowJobEndsWithItsOwnLog) {
    struct Case {
        const char* fileName;
        const char* content;  // "@P" and "@L" stand for the progress and result-log paths
        const char* error;
    };
    // The second row lacks both paths and is refused for inputPath, so the input is checked before
    // the output. It also names its progress file with "progressPath" where the first uses
    // "progress"; both keys must lead to the same file.
    const Case cases[] = {
        {"star_glow_job_native_1.json",
         R"({"type": "star-glow-native-job", "inputPath": "@I", "progress": "@P", "resultLog": "@L"})",
         "Missing outputPath."},
        {"glow.json", R"({"type": "star-glow-native-job", "progressPath": "@P", "resultLog": "@L"})",
         "Missing inputPath."},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string progress = dir.file("progress.txt");
        const std::string log = dir.file("result.log");
        // These bytes are no real image. The first row only needs the file to exist, since the job
        // has to stop at the absent outputPath before decoding anything.
        writeBytes(dir.file("in.tif"), "image");
        std::string content = c.content;
        for (auto [token, value] : {std::pair{"@P", progress}, std::pair{"@L", log}, std::pair{"@I", dir.file("in.tif")}}) {
            // A token occurs at most once in these templates, so one replacement is enough. The
            // test for npos is needed because the second row has no @I, and replace at npos would
            // throw std::out_of_range.
            if (content.find(token) != std::string::npos) content.replace(content.find(token), 2, jsonPath(value));
        }
        // Both rows use the same progress path, so the first row's file must be gone before the
        // second runs. On the first pass there is nothing to delete, and that failure is ignored.
        std::remove(progress.c_str());
        writeBytes(dir.file(c.fileName), content);
        VL_backgroundJobWorker(dir.file(c.fileName));
        EXPECT_EQ(VL_readTextFile(progress), failedProgress(c.error)) << c.fileName;
        const std::string text = fromTextMode(VL_readTextFile(log));
        // rfind with position 0 matches only at the very start, so this is a "starts with" test.
        // The job's path follows in the log, which is why the head and the status lines are
        // checked separately instead of comparing the whole text.
        EXPECT_EQ(text.rfind("Native Star Glow result.\njob = ", 0), 0U) << text;
        EXPECT_NE(text.find(std::string("status = failed\nerror = ") + c.error + "\n"), std::string::npos) << text;
        // Runs the same job a second time, now for the returned text, which must carry the same
        // error as the log on disk.
        const std::string answer = VL_dispatchJob(dir.file(c.fileName));
        EXPECT_NE(answer.find(std::string("error = ") + c.error), std::string::npos) << answer;
    }
}

// The job names a progress file but no "resultLog", so the progress file is the only trace to
// check. The job must still run and report its own error once the search for the log path has
// ended.
TEST(BackgroundJobWorker, RunsAStarTrailJobThatNeverCompletesAfterItsLooks) {
    TempDir dir;
    const std::string progress = dir.file("progress.txt");
    const std::string job = dir.file("startrail_job_native_2.json");
    writeBytes(job, R"({"type": "startrail-native-job", "progress": ")" + jsonPath(progress) + R"("})");
    VL_backgroundJobWorker(job);  // about 2 s of looking for "resultLog"
    EXPECT_EQ(VL_readTextFile(progress), failedProgress("Star Trail failed: at least two input frames are required."));
}

TEST(BackgroundJobWorker, AStackJobThatFailsGivesUpTheJobWideProgressPath) {
    TempDir dir;
    const std::string progress = dir.file("progress.txt");
    const std::string job = dir.file("stack.txt");
    writeBytes(job, "progress=" + progress + "\n");
    // A reference to state shared by the whole process, not a copy: the path set here is the one
    // the worker must clear.
    auto& global = VL_globalProgressPath();
    {
        // The inner block releases the lock before the worker is called. std::mutex is not
        // recursive, so holding it on this thread while the worker takes it would be undefined
        // behaviour, in practice usually a hang.
        std::lock_guard<std::mutex> guard(global.lock);
        global.path = progress;  // as the stack runner sets it when it starts
    }
    VL_backgroundJobWorker(job);
    std::lock_guard<std::mutex> guard(global.lock);
    // The path must be empty again after a failure; left set, it would still point at the finished
    // job's progress file when other code in the process reads it.
    EXPECT_EQ(global.path, "");
}

// Once a log holds a final status, a failure recorded later must change neither file. Otherwise a
// job the user cancelled could be shown as failed.
TEST(BackgroundJobWorker, ARunnersOwnEndingStands) {
    TempDir dir;
    const std::string progress = dir.file("progress.txt");
    const std::string log = dir.file("result.log");
    const std::string job = dir.file("land.json");
    writeBytes(job, R"({"referencePath": "r.tif", "progress": ")" + jsonPath(progress) + R"(", "resultLog": ")" +
                        jsonPath(log) + R"("})");
    // The two endings differ in spelling, "status=cancelled" and "status = failed", and both must
    // count as final. The second has a Star Glow heading although the job is recorded as SkyBlend,
    // so the heading need not fit the kind.
    for (const char* own : {"Landscape Stacking native job cancelled.\nstatus=cancelled\n",
                            "Native Star Glow result.\nstatus = failed\nerror = x\n"}) {
        writeBytes(log, own);
        VL_writeProgressFile(progress, 100, "Cancelled", "stopped");
        // Read back rather than built, so the later comparison covers every byte, including the
        // stage "Cancelled", which a recorded failure would have turned into "Failed".
        const std::string before = VL_readTextFile(progress);
        // Only the job file's path is passed, so the log and progress paths have to be found
        // through the keys written above.
        VL_recordBackgroundJobFailure(VL_JobKind::SkyBlend, job, "late error");
        EXPECT_EQ(VL_readTextFile(log), own);
        EXPECT_EQ(VL_readTextFile(progress), before);
    }
    // A provisional log is replaced.
    writeBytes(log, "pending\nstatus=running\nstage=Starting Background Processing\n");
    // "status=running" is not an ending, so this log must be overwritten. The error text is asked
    // for by kind, as for a failure that brought no message of its own.
    VL_recordBackgroundJobFailure(VL_JobKind::SkyBlend, job, VL_unknownBackgroundJobError(VL_JobKind::SkyBlend));
    EXPECT_EQ(fromTextMode(VL_readTextFile(log)),
              "Zav Overe native job failed.\nstatus=failed\nerror=Unknown native Zav Overe background error.\n");
}

// Three files that pass successively fewer kind tests: one decided by its name, one by its JSON
// keys, and one left for the stack runner. A test moved ahead of another would change one of the
// answers.
TEST(JobDispatch, FollowsTheKindTestsInOrder) {
    TempDir dir;
    const std::string trail = dir.file("startrail_job_native_3.json");
    writeBytes(trail, R"({"type": "star-glow-native-job", "output": "r.tif"})");  // the name decides
    EXPECT_EQ(VL_dispatchJob(trail),
              "Star Trail native job failed.\nstatus=failed\nerror=Star Trail failed: at least two input frames are "
              "required.\n");
    // The Zav Overe and stack runners answer their result texts.
    const std::string land = dir.file("land.json");
    // An "outputs" object alone, without a type or a referencePath, is enough to make this a Zav
    // Overe job.
    writeBytes(land, R"({"outputs": {"sky": "s.tif"}})");
    EXPECT_EQ(VL_dispatchJob(land), kNoZavOvereInputsLog);
    const std::string stack = dir.file("stack.txt");
    // With method = auto the job passes the method check and fails at the next thing it lacks, the
    // output.
    writeBytes(stack, "method=auto\n");
    EXPECT_EQ(VL_dispatchJob(stack),
              "Duskpile native job failed.\nstatus=failed\nerror=Duskpile Hybrid test failed: output is empty.\n");
}

// A byte order mark is read past; a comment before the JSON object or a list
// around it is refused in words at the progress and log paths the keys name,
// whichever kind of job it is, and the job's input is left as it was.
TEST(BackgroundJobWorker, EveryShapeOfJobFileEndsVisibly) {
    const std::string bom = "\xEF\xBB\xBF";
    // The templates for all kinds name a missing input, @M, ahead of any real one, so a job that
    // is parsed correctly fails in a predictable place. An error about inputs[0] therefore proves
    // that the file was read past its mark.
    const std::string trail =
        R"({"type": "startrail-native-job", "inputs": ["@M", "@I"], "output": "@O", "progress": "@P", "resultLog": "@L"})";
    const std::string land = R"({"inputs": [{"path": "@M"}, {"path": "@I"}], "referencePath": "@I", )"
                             R"("outputs": {"blend": "@O"}, "progress": "@P", "resultLog": "@L"})";
    const std::string glow =
        R"({"type": "star-glow-native-job", "inputPath": "@M", "outputPath": "@O", "progress": "@P", "resultLog": "@L"})";
    // The stack runner's own format repeats the key "input", and the first one counts as input[0]
    // in the error text.
    const std::string stack = "method=auto\ninput=@M\ninput=@I\noutput=@O\nprogress=@P\nresultLog=@L\n";
    const std::string stackJson = R"({"inputs": ["@I"], "output": "@O", "progress": "@P", "resultLog": "@L"})";
    // Returns a function that wraps a message in the named runner's log. The inner lambda keeps
    // only the pointer, which is sound because the names passed are string literals and live for
    // the whole program.
    const auto failedLog = [](const char* name) {
        return [name](const std::string& m) { return std::string(name) + " native job failed.\nstatus=failed\nerror=" + m + "\n"; };
    };
    // Gives just the last lines, because a Star Glow log begins with lines of its own; this is why
    // the check below uses ends_with.
    const auto glowLog = [](const std::string& m) { return "status = failed\nerror = " + m + "\n"; };
    const std::string comment = "the job file must be one JSON object, { ... }, without comments (JSON has none): @J";
    const std::string list = "the job file must be one JSON object, { ... }, not a list [ ... ]: @J";
    const std::string stackIsJson = "Duskpile failed: the job file @J is JSON; a stack job file holds key = value lines "
                                    "(input = <frame>, output = <file>, progress = <file>, resultLog = <file>).";
    struct Case {
        std::string name;
        std::string fileName;
        std::string text;
        std::string message;  // "@J" and "@M" stand for the job file and the missing input
        std::function<std::string(const std::string&)> log;  // the log's end for the message
    };
    // The row with "temporalWindow" cuts the template's closing brace and appends a key and a new
    // brace, so {"a": 1} would become {"a": 1, "temporalWindow": "7"}. Its inputs[0] is still
    // missing, so getting the type error instead shows which check comes first.
    const std::vector<Case> cases = {
        {"star trail, byte order mark", "startrail_job_native_1.json", bom + trail,
         "Star Trail failed: inputs[0] does not exist: @M", failedLog("Star Trail")},
        {"star trail, comment", "startrail_job_native_1.json", "// plugin job\n" + trail,
         "Star Trail failed: " + comment, failedLog("Star Trail")},
        {"star trail, list", "startrail_job_native_1.json", "[" + trail + "]", "Star Trail failed: " + list,
         failedLog("Star Trail")},
        // Read past the mark, the job reaches its first check of the keys.
        {"zav overe, byte order mark", "skyblend_job_native.json", bom + land,
         "Zav Overe failed: skyMaskPath is empty.", failedLog("Zav Overe")},
        // UTF-16 with its mark reads as the same text.
        {"star trail, UTF-16", "startrail_job_native_1.json", trail, "Star Trail failed: inputs[0] does not exist: @M",
         failedLog("Star Trail")},
        {"zav overe, comment", "skyblend_job_native.json", "/* plugin job */" + land, "Zav Overe failed: " + comment,
         failedLog("Zav Overe")},
        {"zav overe, list", "skyblend_job_native.json", " [" + land + "]\n", "Zav Overe failed: " + list,
         failedLog("Zav Overe")},
        {"star glow, byte order mark", "star_glow_job_native_1.json", bom + glow,
         "Star Glow failed: inputPath does not exist: @M", glowLog},
        {"star glow, comment", "star_glow_job_native_1.json", "// plugin job\n" + glow, "Star Glow failed: " + comment,
         glowLog},
        {"star glow, list", "star_glow_job_native_1.json", "[" + glow + "]", "Star Glow failed: " + list, glowLog},
        {"stack, byte order mark", "stack.txt", bom + stack, "Duskpile failed: input[0] does not exist: @M",
         failedLog("Duskpile")},
        {"stack, JSON after a comment", "stack.txt", "// plugin job\n" + stackJson, stackIsJson, failedLog("Duskpile")},
        {"stack, JSON list", "stack.txt", "[" + stackJson + "]", stackIsJson, failedLog("Duskpile")},
        // A typo is refused naming its key and value, before any input is read.
        {"star trail, number as a text", "startrail_job_native_1.json",
         trail.substr(0, trail.size() - 1) + R"(, "temporalWindow": "7"})",
         "Star Trail failed: \"temporalWindow\" must be a number, not the text \"7\".", failedLog("Star Trail")},
        // Without its name's marker a Star Trail job reaches the stack job, which says so.
        {"star trail without its marker", "trail.json", trail,
         "Duskpile failed: the job file @J is a Star Trail job file (type startrail-native-job), not a stack job: "
         "my_start_job_background recognises a Star Trail job by a file name containing \"startrail_job_native\"; "
         "rename the file, or run it with my_echo.",
         failedLog("Duskpile")},
    };
    int index = 0;
    TempDir dir;
    for (const Case& c : cases) {
        // Several rows share a file name, since the name decides the runner; separate folders keep
        // them apart.
        const std::string folder = dir.file(std::to_string(index++));
        std::filesystem::create_directory(folder);
        const std::string job = folder + "/" + c.fileName;
        const std::string input = folder + "/in.tif";
        const std::string missing = folder + "/gone.tif";
        writeBytes(input, "frame bytes");
        // Takes the text by value and returns the filled copy, leaving the row's template
        // unchanged. It serves both the job file, with escaping where needed, and the expected
        // message, where paths appear as plain text.
        const auto fill = [&](std::string text, bool json) {
            for (auto [token, value] : {std::pair{"@P", folder + "/progress.txt"}, std::pair{"@L", folder + "/result.log"},
                                        std::pair{"@I", input}, std::pair{"@M", missing}, std::pair{"@J", job},
                                        std::pair{"@O", folder + "/out.tif"}}) {
                for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
                    text.replace(at, 2, json ? jsonPath(value) : value);
                }
            }
            return text;
        };
        // The file name alone does not settle the escaping: two stack.txt rows contain JSON, and
        // the brace reveals them. The plain stack row has no brace and gets raw paths.
        std::string text = fill(c.text, c.fileName.ends_with(".json") || c.text.find('{') != std::string::npos);
        // The row's name switches the encoding on, so renaming that row would silently turn it
        // into a plain text case. Encoding comes after the tokens are filled, because they could
        // not be found between zero bytes.
        if (c.name.ends_with("UTF-16")) text = utf16(text);
        writeBytes(job, text);

        VL_backgroundJobWorker(job);

        const std::string message = fill(c.message, false);
        EXPECT_EQ(VL_readTextFile(folder + "/progress.txt"), failedProgress(message)) << c.name;
        const std::string log = fromTextMode(VL_readTextFile(folder + "/result.log"));
        EXPECT_TRUE(log.ends_with(c.log(message))) << c.name << ": " << log;
        EXPECT_EQ(VL_readTextFile(input), "frame bytes") << c.name;
        // For the UTF-16 row, text holds the encoded bytes, so this also shows that the job file
        // was not rewritten in another encoding.
        EXPECT_EQ(VL_readTextFile(job), text) << c.name;
        // A refused job must not leave even an empty output, which could be taken for a result.
        EXPECT_FALSE(std::filesystem::exists(folder + "/out.tif")) << c.name;
    }
}
