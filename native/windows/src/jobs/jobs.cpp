/*
 * Lets JavaScript run the native job named by a job file in three ways: on the calling thread, as
 * a task behind a promise, or on a detached thread that nobody waits for. The first two share one
 * dispatch, which checks the file, picks the runner and lets its exceptions out to the entry
 * point. The detached way goes through the background worker, which picks the kind by its own
 * rules, so a new job kind has to be added in both places.
 */
#include "jobs/jobs.h"

#include <stdexcept>

#include "jobs/job_files.h"
#include "jobs/job_runners.h"
#include "jobs/job_worker.h"
#include "os.h"
#include "text/failure.h"

std::string VL_dispatchJob(const std::string& jobPath) {
    VL_checkJobFile(jobPath);
    // The first match wins, so the order matters for a file that more than one check accepts; what
    // none of them accepts runs as a stack job.
    if (VL_isStarTrailJobFile(jobPath)) return VL_runStarTrailNativeJob(jobPath);
    if (VL_isStarGlowJobFile(jobPath)) return VL_runStarGlowNativeJob(jobPath);
    if (VL_isSkyBlendJobFile(jobPath)) return VL_runSkyBlendNativeJob(jobPath);
    return VL_runDuskpileJob(jobPath);
}

addon_value MyEcho(addon_env env, addon_callback_info info) {
    try {
        auto args = VL_readArguments(env, info, 1);
        const std::string path = VL_requireString(env, args[0], "my_echo", "the job file path as a text");
        return VL_makeString(env, VL_dispatchJob(path));
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}

static void VL_asyncEchoBody(Task& task, const std::shared_ptr<std::string>& path) {
    try {
        (void)VL_dispatchJob(*path);
        Task::setResult(task, JsValue::boolValue(true), false);
    } catch (const std::exception& e) {
        Task::setResult(task, makeStringValue(std::string("Duskpile Hybrid async stack failed:\n") + e.what()), true);
    } catch (const char* text) {
        Task::setResult(task, makeStringValue(std::string("Duskpile Hybrid async stack failed:\n") + text), true);
    } catch (...) {
        Task::setResult(task, JsValue::boolValue(true), true);
    }
    // Reached on every path, as each catch above sets a result first; without it the promise would
    // stay unsettled.
    Task::finish(task, &settleTaskPromise);
}

addon_value MyAsyncEcho(addon_env env, addon_callback_info info) {
    try {
        auto args = VL_readArguments(env, info, 1);
        auto path = std::make_shared<std::string>(
            VL_requireString(env, args[0], "my_echo_async", "the job file path as a text"));
        auto task = Task::create("Duskpile Hybrid async stack");
        return Task::start(task, env, [path](Task& t) { VL_asyncEchoBody(t, path); });
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}

addon_value MyStartJobBackground(addon_env env, addon_callback_info info) {
    try {
        auto args = VL_readArguments(env, info, 1);
        std::string path = VL_requireString(env, args[0], "my_start_job_background", "the job file path as a text");
        // A job that cannot start would leave the plugin waiting on files
        // nobody writes: it hears why now instead.
        if (std::string problem = VL_jobFileStartProblem(path); !problem.empty()) VL_fail(problem);
        // The thread outlives this call, so it takes the path by move; the check above has to read
        // it first.
        velmora::os::startDetachedThread([path = std::move(path)]() { VL_backgroundJobWorker(path); });
        return VL_makeBoolean(env, true);
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}
