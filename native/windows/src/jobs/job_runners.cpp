// Runner entry points while the job pipelines are not part of the build: each
// fails like a runner whose job could not start, and the callers report it.
#include "jobs/job_runners.h"

#include <stdexcept>

namespace {

[[noreturn]] void runnerUnavailable(const char* kind) {
    throw std::runtime_error(std::string(kind) + " runner is not available in this build.");
}

}  // namespace

std::string VL_runSkyBlendNativeJob(const std::string&) { runnerUnavailable("Zav Overe"); }
