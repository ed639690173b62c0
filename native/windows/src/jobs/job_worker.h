#pragma once
// The background job worker: one detached thread per job runs a native job to
// its end; the plugin follows it through the job's progress file and result
// log only.

#include <string>

#include "jobs/job_kinds.h"

// Thread body. Waits for a job file that is named as a Star Trail or Star Glow
// job to be complete, reports the start of a Star Trail job, runs the job's
// runner and, when the runner lets an exception out, ends the job as failed.
// Never throws.
void VL_backgroundJobWorker(const std::string& jobPath) noexcept;

// Ends a job whose runner failed: progress 100 "Failed" with the message and a
// result log of the kind's failure sentence, "status=failed" and
// "error=<message>", at the paths that the job file names. A result log that
// already reports a failed or cancelled end was written by the runner and is
// left as it is, together with the progress file.
void VL_recordBackgroundJobFailure(VL_JobKind kind, const std::string& jobPath, const std::string& message);

// The value of `key` in a key=value stack job text: lines trimmed, blank and
// '#' lines skipped, the key and value trimmed; the last line with the key
// wins; empty when none has it.
std::string VL_stackJobValue(const std::string& text, const std::string& key);
