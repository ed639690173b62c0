/*
 * Checks which paths a job may use, and which files may still be written once a job is refused.
 * The tests build a small folder on disk, take a set of valid paths into it and spoil one or more
 * of them. VL_checkJobPaths turns those paths into a problem text and two flags, and
 * VL_endRefusedJob takes that result together with the same paths. The last test skips the check
 * and calls the text and progress writers directly on a pipe and a folder.
 */
#include "jobs/job_paths.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "jobs/progress_file.h"
#include "temp_dir.h"
#include "text/text_files.h"

namespace {

// The member order matters: dir is built first because the initializers of input and jobFile call
// it.
struct PathScene {
    TempDir dir;
    std::string input = dir.file("a.tif");
    std::string jobFile = dir.file("job.json");
    PathScene() {
        writeBytes(input, "frame");
        writeBytes(jobFile, "{}");
        // Gives "/sub/../a.tif" a real folder to pass through, so that it leads back to the input.
        std::filesystem::create_directory(dir.file("sub"));
        std::filesystem::create_directory(dir.file("folder"));
#if !defined(_WIN32)
        // Windows keeps pipes out of the file system, and its links need a privilege.
        mkfifo(dir.file("pipe").c_str(), 0600);
        std::filesystem::create_symlink(input, dir.file("link.tif"));
#endif
        // A hard link is a second name for the same file, so tidying up the path text cannot
        // reveal the match. The input must already exist here, or creating the link throws.
        std::filesystem::create_hard_link(input, dir.file("hard.tif"));
    }
    // The output, progress and log files named here are not created by the scene, so an unedited
    // copy passes the check with an empty problem.
    VL_JobPaths paths() const {
        VL_JobPaths p;
        p.images = {{"inputs[0]", input}};
        p.reads = {{"the job file", jobFile}};
        p.outputs = {{"output", dir.file("out.tif")}};
        p.progress.path = dir.file("progress.txt");
        p.resultLog.path = dir.file("result.log");
        return p;
    }
};

TEST(JobPaths, EachMistakeIsNamedWithItsKeyAndTheUsablePathsAreKept) {
    PathScene s;
    const std::string& d = s.dir.path();
    struct Case {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, which is why the folder
        // is passed in as an argument.
        void (*edit)(VL_JobPaths&, const std::string& dir);
        std::string problem;
        // Whether each file may still be written despite the problem. A bad input or output leaves
        // both true. When progress and log share one path, progress keeps it and only the log is
        // lost.
        bool progressUsable, logUsable;
    };
    // The expected texts follow the spelling: two names for one file are both shown in brackets if
    // they differ, and the path appears once if they are identical. The kPathSeparator cases need
    // the same spelling as dir.file() to get the short form.
    std::vector<Case> cases = {
        {"all well", [](VL_JobPaths&, const std::string&) {}, "", true, true},
        {"missing input", [](VL_JobPaths& p, const std::string& dir) { p.images[0].path = dir + "/none.tif"; },
         "inputs[0] does not exist: " + d + "/none.tif", true, true},
        {"input folder", [](VL_JobPaths& p, const std::string& dir) { p.images[0].path = dir + "/folder"; },
         "inputs[0] is a folder, not an image file: " + d + "/folder", true, true},
        {"output in a missing folder", [](VL_JobPaths& p, const std::string& dir) { p.outputs[0].path = dir + "/no/o.tif"; },
         "the folder of output does not exist or cannot be written: " + d + "/no/o.tif", true, true},
        {"output over the input through ..",
         [](VL_JobPaths& p, const std::string& dir) { p.outputs[0].path = dir + "/sub/../a.tif"; },
         "output (" + d + "/sub/../a.tif) and inputs[0] (" + s.input + ") name the same file", true, true},
        {"log over the input through a hard link",
         [](VL_JobPaths& p, const std::string& dir) { p.resultLog.path = dir + "/hard.tif"; },
         "resultLog (" + d + "/hard.tif) and inputs[0] (" + s.input + ") name the same file", true, false},
        {"progress over the job file",
         [](VL_JobPaths& p, const std::string& dir) { p.progress.path = dir + kPathSeparator + "job.json"; },
         "progress and the job file name the same file: " + s.jobFile, false, true},
        {"progress shared with the log",
         [](VL_JobPaths& p, const std::string& dir) { p.progress.path = dir + kPathSeparator + "result.log"; },
         "progress and resultLog name the same file: " + s.dir.file("result.log"), true, false},
        {"log shared with an output",
         [](VL_JobPaths& p, const std::string& dir) { p.resultLog.path = dir + "/./out.tif"; },
         "resultLog (" + d + "/./out.tif) and output (" + s.dir.file("out.tif") + ") name the same file", true, false},
    };
#if !defined(_WIN32)
    const std::vector<Case> platformCases = {
        {"input pipe", [](VL_JobPaths& p, const std::string& dir) { p.images[0].path = dir + "/pipe"; },
         "inputs[0] is a pipe or device, not an image file: " + d + "/pipe", true, true},
        {"output device", [](VL_JobPaths& p, const std::string&) { p.outputs[0].path = "/dev/null"; },
         "output names a pipe or device, not a file: /dev/null", true, true},
        {"log is a pipe", [](VL_JobPaths& p, const std::string& dir) { p.resultLog.path = dir + "/pipe"; },
         "resultLog names a pipe or device, not a file: " + d + "/pipe", true, false},
        {"progress over the input through a link",
         [](VL_JobPaths& p, const std::string& dir) { p.progress.path = dir + "/link.tif"; },
         "progress (" + d + "/link.tif) and inputs[0] (" + s.input + ") name the same file", false, true},
    };
#else
    const std::vector<Case> platformCases = {
        {"output device", [](VL_JobPaths& p, const std::string&) { p.outputs[0].path = "NUL"; },
         "output names a pipe or device, not a file: NUL", true, true},
        // The file system ignores letter case.
        {"output over the input by another letter case",
         [](VL_JobPaths& p, const std::string& dir) { p.outputs[0].path = dir + "\\A.TIF"; },
         "output (" + d + "\\A.TIF) and inputs[0] (" + s.input + ") name the same file", true, true},
    };
#endif
    cases.insert(cases.end(), platformCases.begin(), platformCases.end());
    for (const Case& c : cases) {
        // Each case edits a fresh copy, so one mistake cannot carry over into the next. The folder
        // on disk is shared by all cases.
        VL_JobPaths paths = s.paths();
        c.edit(paths, d);
        const VL_JobPathCheck check = VL_checkJobPaths(paths);
        EXPECT_EQ(check.problem, c.problem) << c.name;
        EXPECT_EQ(check.progressUsable, c.progressUsable) << c.name;
        EXPECT_EQ(check.resultLogUsable, c.logUsable) << c.name;
    }
}

TEST(JobPaths, ARefusedJobWritesOnlyWhereItMay) {
    PathScene s;
    VL_JobPaths paths = s.paths();
    paths.progress.path = s.input;  // would replace the frame
    // Only progress is spoiled here, so the log must still be written while the input keeps its
    // bytes.
    const VL_JobPathCheck check = VL_checkJobPaths(paths);
    VL_endRefusedJob(paths, check, "bad", "the log\n");
    EXPECT_EQ(VL_readTextFile(s.input), "frame");
    EXPECT_EQ(VL_readTextFile(paths.resultLog.path), textModeBytes("the log\n"));

    paths.resultLog.path = s.jobFile;
    // The paths have changed, so they are checked again: the earlier result still calls the log
    // usable. Now progress points at the input and the log at the job file, and neither may be
    // touched.
    VL_endRefusedJob(paths, VL_checkJobPaths(paths), "bad", "the log\n");
    EXPECT_EQ(VL_readTextFile(s.input), "frame");
    EXPECT_EQ(VL_readTextFile(s.jobFile), "{}");
}

TEST(JobPaths, TextAndProgressWritesLeavePipesAndFoldersAlone) {
#if defined(_WIN32)
    // The skip returns from the test at once, so on Windows the rest is compiled but never run.
    GTEST_SKIP() << "Windows keeps pipes out of the file system";
#endif
    PathScene s;
    // Each would block for ever on a pipe without a reader if it opened it plainly.
    VL_writeTextFileIfPathSet(s.dir.file("pipe"), "log");
    EXPECT_FALSE(VL_writeTextFile(s.dir.file("pipe"), "log"));
    EXPECT_FALSE(VL_writeTextFile(s.dir.file("folder"), "log"));
    VL_writeProgressFile(s.dir.file("pipe"), 50, "S", "D");
#if !defined(_WIN32)
    // The struct keyword is needed because stat also names the function. The pipe must still be a
    // pipe afterwards, which would fail if a writer had replaced it with an ordinary file.
    struct stat info {};
    ASSERT_EQ(stat(s.dir.file("pipe").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
#endif
    EXPECT_FALSE(std::filesystem::exists(s.dir.file("pipe.tmp")));
    // An ordinary path succeeds, which shows that the refusals above come from the kind of target
    // and not from a writer that always fails.
    EXPECT_TRUE(VL_writeTextFile(s.dir.file("log.txt"), "log"));
    EXPECT_EQ(VL_readTextFile(s.dir.file("log.txt")), "log");
}

}  // namespace
