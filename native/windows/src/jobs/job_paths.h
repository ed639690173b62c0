#pragma once
// The one check every job runs on its paths before it reads or writes any
// image: the images it reads must be regular files, the files it writes must
// be creatable files, and nothing it writes may name a file it reads or
// another file it writes.

#include <stdexcept>
#include <string>
#include <vector>

#include "jobs/job_files.h"

struct VL_JobPath {
    std::string key;  // as the job file names it: "inputs[2]", "outputs.sky", "resultLog"
    std::string path;
};

struct VL_JobPaths {
    std::vector<VL_JobPath> images;  // read: must exist as readable regular files
    std::vector<VL_JobPath> reads;   // read when present (the job file, a cancel file): compared only
    std::vector<VL_JobPath> outputs; // written images
    VL_JobPath progress{"progress", {}};
    VL_JobPath resultLog{"resultLog", {}};
};

struct VL_JobPathCheck {
    std::string problem;          // the user's sentence without the job's prefix; empty when all is well
    bool progressUsable = true;   // the failure may be written to the progress path
    bool resultLogUsable = true;  // ... and to the result log
};

// Empty paths are skipped. The first problem found is reported: an image that
// is missing, not a regular file or unreadable; a written path that is a
// folder, pipe or device or whose folder does not exist or cannot be written;
// then two paths that name one file (after "..", links and, where the file
// system ignores it, letter case), naming both keys, or a file read that is
// named like a scratch file of the progress file or the result log
// (scratchPrefixOf either). A progress path or result
// log is usable for the failure only when it passed its own check and names no
// other path, except that a progress path shared with the result log keeps
// the progress file.
VL_JobPathCheck VL_checkJobPaths(const VL_JobPaths& paths);

// `key[index]` for each path of a list.
void VL_addIndexedPaths(std::vector<VL_JobPath>& into, const std::string& key, const std::vector<std::string>& paths);

// A job file that names nothing a job can trust (missing, or in another
// format): the caller hears the message, and the worker writes nothing more.
struct VL_JobRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ends a job its path check refused: progress 100 "Failed" with `message`
// and `log` as its result log, each only where the check allows.
void VL_endRefusedJob(const VL_JobPaths& paths, const VL_JobPathCheck& check, const std::string& message,
                      const std::string& log);

// For the jobs whose failed log reads "<name> native job failed.": checks the
// paths and, on a problem, ends the job as refused and answers its log;
// answers nothing when every path is sound.
std::string VL_refuseJobOnPathProblem(const VL_JobPaths& paths, const std::string& name);

// The one shape of a failed job's result log: "<name> native job failed.",
// "status=failed", "error=<sentence>" (line breaks in the sentence become
// blanks, so a script reads the whole sentence from one line), then `details`.
std::string VL_failedJobLog(const std::string& name, const std::string& sentence, const std::string& details = {});
// The sentence as that line holds it.
std::string VL_oneLine(const std::string& sentence);

// The first line of a step's log that says anything: the reason a step's own
// sentence ("Stacking failed.") is followed by.
std::string VL_firstLogLine(const std::string& log);

// Why a JSON job file names nothing a job can trust (missing, empty, or not a
// JSON object: a comment before it, a list around it), saying what to fix;
// empty when it reads as one. A leading byte order mark is skipped.
// With `keys`, also the first key that cannot be taken as written
// (VL_jobKeyProblem).
std::string VL_jsonJobFileProblem(const std::string& jobPath, const VL_JobKeys* keys = nullptr);

// Ends a job whose JSON job file VL_jsonJobFileProblem refused: `message` as
// progress 100 "Failed" and `log` as the result log, at the paths the key
// reader finds in the file ("progress" or "progressPath", "resultLog"), each
// only where the path check allows (never over a file the job names to
// read); then throws VL_JobRefused with `message`.
[[noreturn]] void VL_refuseJsonJobFile(const std::string& jobPath, const std::string& message, const std::string& log);
