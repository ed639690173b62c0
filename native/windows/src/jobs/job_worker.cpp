#include "jobs/job_worker.h"

#include <chrono>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <thread>

#include "jobs/job_files.h"
#include "jobs/job_paths.h"
#include "jobs/job_runners.h"
#include "jobs/star_trail_job.h"
#include "text/json_reader.h"
#include "jobs/progress_file.h"
#include "text/text_files.h"

namespace {

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

bool containsAll(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (!contains(text, word)) return false;
    }
    return true;
}

// The plugin may still be writing the job file: look again every 50 ms until
// it holds the keys the job needs, then go on whatever it holds.
void waitForJobFile(const std::string& jobPath, int looks, std::initializer_list<const char*> words) {
    for (int look = 0; look < looks; ++look) {
        if (containsAll(VL_readJobFileText(jobPath), words)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool reportsEnd(const std::string& log) {
    for (const char* status : {"status=failed", "status = failed", "status=cancelled", "status = cancelled"}) {
        if (contains(log, status)) return true;
    }
    return false;
}

void startStarTrailJob(const std::string& jobPath) {
    waitForJobFile(jobPath, 40, {"startrail-native-job", "\"progress\"", "\"resultLog\""});
    const VLStarTrailNativeJob job = VL_parseStarTrailJob(jobPath);
    // A job its checks refuse writes nothing before the runner says why: its
    // progress path or result log may name one of its inputs.
    if (!VL_jsonJobFileProblem(jobPath).empty() ||
        !VL_checkJobPaths(VL_starTrailJobPaths(jobPath, job)).problem.empty()) {
        (void)VL_runStarTrailNativeJob(jobPath);
        return;
    }
    VL_writeProgressFile(job.progress, 1, "Starting Background Processing",
                         "Native Star Trail background worker started.");
    if (!job.resultLog.empty()) {
        VL_writeTextFileIfPathSet(job.resultLog, "pending\nstatus=running\nstage=Starting Background Processing\n");
    }
    (void)VL_runStarTrailNativeJob(jobPath);
}

}  // namespace

std::string VL_stackJobValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    std::string value;
    while (std::getline(lines, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        if (trimmed(line.substr(0, equals)) == key) value = trimmed(line.substr(equals + 1));
    }
    return value;
}

void VL_recordBackgroundJobFailure(VL_JobKind kind, const std::string& jobPath, const std::string& message) {
    std::string progress;
    std::string resultLog;
    std::string sentence = std::string(VL_jobKindName(kind)) + " native job failed.";
    switch (kind) {
        case VL_JobKind::StarTrail: {
            const VLStarTrailNativeJob job = VL_parseStarTrailJob(jobPath);
            progress = job.progress;
            resultLog = job.resultLog;
            sentence = "Star Trail native background job failed.";
            break;
        }
        case VL_JobKind::StarGlow: {
            const std::string text = VL_readJobFileText(jobPath);
            progress = VL_jsonString(text, "progress", VL_jsonString(text, "progressPath", ""));
            resultLog = VL_jsonString(text, "resultLog", "");
            break;
        }
        case VL_JobKind::SkyBlend: {
            const VLSkyBlendNativeJob job = VL_parseSkyBlendJob(jobPath);
            progress = job.progress;
            resultLog = job.resultLog;
            break;
        }
        case VL_JobKind::Duskpile: {
            const std::string text = VL_readJobFileText(jobPath);
            progress = VL_stackJobValue(text, "progress");
            resultLog = VL_stackJobValue(text, "resultLog");
            // The runner owns the job-wide progress path while it runs; one that
            // left by an exception never cleared it.
            VL_GlobalProgressPath& global = VL_globalProgressPath();
            std::lock_guard<std::mutex> guard(global.lock);
            if (!progress.empty() && global.path == progress) global.path.clear();
            break;
        }
    }
    if (!resultLog.empty() && reportsEnd(VL_readTextFile(resultLog))) return;
    // The log first: the plugin reads it as soon as it sees 100.
    VL_writeTextFileIfPathSet(resultLog, sentence + "\nstatus=failed\nerror=" + message + "\n");
    VL_writeProgressFile(progress, 100, "Failed", message);
}

void VL_backgroundJobWorker(const std::string& jobPath) noexcept {
    // Until the kind is known a failure is traced as a stack job's, the kind
    // any unrecognised file is run as.
    VL_JobKind kind = VL_JobKind::Duskpile;
    try {
        VL_checkJobFile(jobPath);
        // A Star Trail job is known here by its file name only; a file that is
        // one by content alone is taken like any other file (unlike echo).
        if (contains(jobPath, "startrail_job_native")) {
            kind = VL_JobKind::StarTrail;
        } else if (contains(jobPath, "star_glow_job_native")) {
            kind = VL_JobKind::StarGlow;
        } else if (VL_isStarGlowJobFile(jobPath)) {
            kind = VL_JobKind::StarGlow;
        } else if (VL_isSkyBlendJobFile(jobPath)) {
            kind = VL_JobKind::SkyBlend;
        }

        switch (kind) {
            case VL_JobKind::StarTrail: startStarTrailJob(jobPath); break;
            case VL_JobKind::StarGlow:
                if (contains(jobPath, "star_glow_job_native")) {
                    waitForJobFile(jobPath, 60,
                                   {"star-glow-native-job", "\"inputPath\"", "\"progress\"", "\"resultLog\""});
                }
                (void)VL_runStarGlowNativeJob(jobPath);
                break;
            case VL_JobKind::SkyBlend: (void)VL_runSkyBlendNativeJob(jobPath); break;
            case VL_JobKind::Duskpile: (void)VL_runDuskpileJob(jobPath); break;
        }
    } catch (const VL_JobRefused&) {
        // Refused before it began: what could be written safely was.
    } catch (const std::exception& e) {
        try {
            VL_recordBackgroundJobFailure(kind, jobPath, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            VL_recordBackgroundJobFailure(kind, jobPath, VL_unknownBackgroundJobError(kind));
        } catch (...) {
        }
    }
}
