/*
 * Vets a job's paths and reports a refusal to the files that can still carry it. Each path's own
 * state is tested first, then the written paths are compared with the read ones and with each
 * other. The outcome is the first problem found plus two flags, one for the progress file and one
 * for the result log, which the refusal functions obey before they write. Text helpers shape the
 * failure logs, and a test of the first characters of a JSON job file decides whether it is
 * refused before its keys are used.
 */
#include "jobs/job_paths.h"

#include "jobs/job_files.h"
#include "jobs/progress_file.h"
#include "os.h"
#include "text/text_files.h"

namespace {

using velmora::os::PathKind;

std::string imageProblem(const VL_JobPath& image) {
    switch (velmora::os::pathKind(image.path)) {
        case PathKind::kMissing: return image.key + " does not exist: " + image.path;
        case PathKind::kDirectory: return image.key + " is a folder, not an image file: " + image.path;
        case PathKind::kOther: return image.key + " is a pipe or device, not an image file: " + image.path;
        case PathKind::kRegular: break;
    }
    // Asked only of a regular file, so folders, pipes and devices get their own sentences and are
    // not opened here.
    if (!velmora::os::canOpenForReading(image.path)) return image.key + " cannot be read: " + image.path;
    return {};
}

std::string writeProblem(const VL_JobPath& written) {
    switch (velmora::os::pathKind(written.path)) {
        case PathKind::kDirectory: return written.key + " names a folder, not a file: " + written.path;
        case PathKind::kOther: return written.key + " names a pipe or device, not a file: " + written.path;
        // A missing path is fine here, since the job will create the file, and so is a regular
        // file.
        default: break;
    }
    if (!velmora::os::canCreateFileAt(written.path)) {
        return "the folder of " + written.key + " does not exist or cannot be written: " + written.path;
    }
    return {};
}

// Points into the caller's VL_JobPaths without owning anything, so that object must outlive it.
// The address also tells later which entry is the progress file or the result log.
struct Compared {
    const VL_JobPath* path;
    std::string form;
};

bool sameFile(const Compared& a, const Compared& b) {
    // Equal forms match even when neither file exists yet; the second test is for files already on
    // disk that are reached by differing names.
    return a.form == b.form || velmora::os::isSameExistingFile(a.path->path, b.path->path);
}

// The progress file and the result log are replaced through scratch files
// named "<path>.tmp" and a suffix: a file the job reads must not look like one.
bool namedLikeScratchOf(const Compared& written, const Compared& read) {
    const std::string prefix = velmora::os::scratchPrefixOf(written.form);
    const std::string rawPrefix = velmora::os::scratchPrefixOf(written.path->path);
    // A starts-with test on both spellings, either being enough: with the prefix "p.txt.tmp", a
    // read file "p.txt.tmp7" matches and "p.txt" does not.
    return read.form.compare(0, prefix.size(), prefix) == 0 ||
           read.path->path.compare(0, rawPrefix.size(), rawPrefix) == 0;
}

std::string collision(const VL_JobPath& a, const VL_JobPath& b) {
    if (a.path == b.path) return a.key + " and " + b.key + " name the same file: " + a.path;
    return a.key + " (" + a.path + ") and " + b.key + " (" + b.path + ") name the same file";
}

}  // namespace

void VL_addIndexedPaths(std::vector<VL_JobPath>& into, const std::string& key, const std::vector<std::string>& paths) {
    // Empty paths keep their place in the list, so the index agrees with the job file: the second
    // entry of "inputs" becomes "inputs[1]" even when the first is blank.
    for (std::size_t i = 0; i < paths.size(); ++i) into.push_back({key + "[" + std::to_string(i) + "]", paths[i]});
}

VL_JobPathCheck VL_checkJobPaths(const VL_JobPaths& paths) {
    VL_JobPathCheck check;
    // Keeps the first problem only. The checks still run to the end after one is found, because
    // the usable flags need every comparison.
    const auto note = [&check](std::string problem) {
        if (check.problem.empty()) check.problem = std::move(problem);
    };

    std::vector<Compared> read;
    for (const VL_JobPath& image : paths.images) {
        if (image.path.empty()) continue;
        note(imageProblem(image));
        read.push_back({&image, velmora::os::comparablePath(image.path)});
    }
    for (const VL_JobPath& other : paths.reads) {
        if (!other.path.empty()) read.push_back({&other, velmora::os::comparablePath(other.path)});
    }

    std::vector<Compared> written;
    // These two come before the outputs, and a failure here also clears the flag of the path
    // concerned, so the refusal is not written to it.
    for (const VL_JobPath* path : {&paths.progress, &paths.resultLog}) {
        if (path->path.empty()) continue;
        std::string problem = writeProblem(*path);
        if (!problem.empty()) {
            (path == &paths.progress ? check.progressUsable : check.resultLogUsable) = false;
            note(std::move(problem));
        }
    }
    for (const VL_JobPath& output : paths.outputs) {
        if (!output.path.empty()) note(writeProblem(output));
    }
    // The progress file enters the list before the result log, and both before the outputs. The
    // progressAndLog test below looks for that order only.
    for (const VL_JobPath* path : {&paths.progress, &paths.resultLog}) {
        if (!path->path.empty()) written.push_back({path, velmora::os::comparablePath(path->path)});
    }
    for (const VL_JobPath& output : paths.outputs) {
        if (!output.path.empty()) written.push_back({&output, velmora::os::comparablePath(output.path)});
    }

    // Identifies entries by address, so an output is ignored here: it has no flag. When progress
    // and log share one file, only the log loses its flag, and the refusal still reaches the
    // progress file.
    const auto markUnusable = [&check, &paths](const VL_JobPath* path, bool sharedWithLog) {
        if (path == &paths.progress && !sharedWithLog) check.progressUsable = false;
        if (path == &paths.resultLog) check.resultLogUsable = false;
    };
    for (std::size_t w = 0; w < written.size(); ++w) {
        const bool replaced = written[w].path == &paths.progress || written[w].path == &paths.resultLog;
        for (const Compared& r : read) {
            // Comes before the same-file test because this match refuses the job yet leaves both
            // flags as they are.
            if (replaced && namedLikeScratchOf(written[w], r)) {
                note(r.path->key + " (" + r.path->path + ") is named like a scratch file of " + written[w].path->key +
                     " (" + velmora::os::scratchPrefixOf(written[w].path->path) +
                     "...); rename it or choose another " + written[w].path->key + " path");
                continue;  // its scratch files are made under fresh names: writing it stays safe
            }
            if (!sameFile(written[w], r)) continue;
            note(collision(*written[w].path, *r.path));
            markUnusable(written[w].path, false);
        }
        // Starts at w + 1 so that each pair of written paths is compared once and no path with
        // itself.
        for (std::size_t other = w + 1; other < written.size(); ++other) {
            if (!sameFile(written[w], written[other])) continue;
            note(collision(*written[w].path, *written[other].path));
            const bool progressAndLog = written[w].path == &paths.progress && written[other].path == &paths.resultLog;
            markUnusable(written[w].path, progressAndLog);
            markUnusable(written[other].path, progressAndLog);
        }
    }
    return check;
}

void VL_endRefusedJob(const VL_JobPaths& paths, const VL_JobPathCheck& check, const std::string& message,
                      const std::string& log) {
    // The log goes first: the plugin reads it as soon as it sees 100, so progress written earlier
    // could lead it to a missing or stale log.
    if (check.resultLogUsable) VL_writeTextFileIfPathSet(paths.resultLog.path, log);
    if (check.progressUsable) VL_writeProgressFile(paths.progress.path, 100, "Failed", message);
}

// An empty answer means the job may go on. Otherwise the caller gets the log text even when
// neither file could be written.
std::string VL_refuseJobOnPathProblem(const VL_JobPaths& paths, const std::string& name) {
    const VL_JobPathCheck check = VL_checkJobPaths(paths);
    if (check.problem.empty()) return {};
    const std::string message = name + " failed: " + check.problem;
    const std::string log = VL_failedJobLog(name, message);
    VL_endRefusedJob(paths, check, message, log);
    return log;
}

// Trailing breaks are dropped before inner ones become blanks, so the line has no blank tail from
// them. "Disk full\nretry\n" becomes "Disk full retry", while an inner "\r\n" leaves two blanks.
std::string VL_oneLine(const std::string& sentence) {
    std::string line = sentence;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

std::string VL_failedJobLog(const std::string& name, const std::string& sentence, const std::string& details) {
    return name + " native job failed.\nstatus=failed\nerror=" + VL_oneLine(sentence) + "\n" + details;
}

std::string VL_firstLogLine(const std::string& log) {
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos) return line;
        // Steps past the line break. After a last line without one, start exceeds the size and the
        // loop ends.
        start = end + 1;
    }
    return {};
}

std::string VL_jsonJobFileProblem(const std::string& jobPath, const VL_JobKeys* keys) {
    // Asked before reading, so that a missing file gets its own sentence instead of the one for
    // empty or unreadable text.
    if (velmora::os::pathKind(jobPath) == PathKind::kMissing) return "the job file does not exist: " + jobPath;
    const std::string text = VL_readJobFileText(jobPath);
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "the job file is empty or cannot be read: " + jobPath;
    // Only the first character that is not blank is judged here; the text is not parsed as a
    // whole. Without keys, an opening brace is enough to pass.
    if (text[first] == '{') return keys == nullptr ? std::string() : VL_jobKeyProblem(text, *keys);
    const std::string what = "the job file must be one JSON object, { ... }, ";
    if (text.compare(first, 2, "//") == 0 || text.compare(first, 2, "/*") == 0) {
        return what + "without comments (JSON has none): " + jobPath;
    }
    if (text[first] == '[') return what + "not a list [ ... ]: " + jobPath;
    return what + "and it does not start with '{': " + jobPath;
}

void VL_refuseJsonJobFile(const std::string& jobPath, const std::string& message, const std::string& log) {
    // The key reader finds keys wherever they stand, also past a comment or
    // inside a list: the plugin follows the job through these two files, so
    // the refusal is written there, unless they name a file the job reads.
    const std::string text = VL_readJobFileText(jobPath);
    VL_JobPaths paths;
    // The job file counts as a file read, so a progress or log path that names it is found
    // unusable and the job file is not overwritten.
    paths.reads = {{"the job file", jobPath}};
    // Inputs go into reads, not images: they need not exist for the refusal to be written, they
    // only must not be overwritten by it. Keys without a value give empty paths, which the check
    // skips.
    for (const char* key : {"inputs", "foregroundInputs"}) VL_addIndexedPaths(paths.reads, key, VL_readPathArray(text, key));
    for (const char* key : {"inputPath", "referencePath", "skyMaskPath", "maskInput", "cancelRequest"}) {
        paths.reads.push_back({key, VL_jobJsonString(text, key)});
    }
    paths.progress.path = VL_jobJsonString(text, "progress");
    if (paths.progress.path.empty()) paths.progress.path = VL_jobJsonString(text, "progressPath");
    paths.resultLog.path = VL_jobJsonString(text, "resultLog");
    // Only the check's flags matter here. Its own problem is dropped, since the caller's message
    // already says why the job is refused.
    VL_endRefusedJob(paths, VL_checkJobPaths(paths), message, log);
    throw VL_JobRefused(message);
}
