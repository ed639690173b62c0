#include "jobs/progress_file.h"

#include <algorithm>
#include <map>
#include <utility>

#include "os.h"
#include "text/kept_writes.h"
#include "text/text_files.h"

namespace {

struct ProgressState {
    std::mutex lock;
    std::map<std::string, std::int32_t> highest;  // by path; entries are never removed
    VL_ProgressWriteObserver observer;
};

ProgressState& progressState() {
    static auto* state = new ProgressState();
    return *state;
}

}  // namespace

void VL_writeProgressFile(const std::string& path, std::int32_t percent, const std::string& stage,
                          const std::string& detail) {
    if (path.empty()) return;
    try {
        ProgressState& state = progressState();
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.observer) state.observer(path, percent, stage);
        percent = std::clamp<std::int32_t>(percent, 0, 100);
        std::int32_t& stored = state.highest.try_emplace(path, 0).first->second;
        const bool finalStage = stage == "Completed" || stage == "Failed";
        if (percent <= 10 && stored >= 90 && !finalStage) {
            stored = percent;  // a new run on the same file starts over
        } else if (percent >= stored) {
            stored = percent;
        } else {
            percent = stored;
        }

        const std::string text = "percent=" + std::to_string(percent) + "\nstage=" + stage + "\ndetail=" + detail +
                           "\nwriter=module landscape-progress-monotonic-v2\n";
        // Written beside the file and renamed over it: there is never a moment
        // without a whole progress file, a short write (disk full) never
        // replaces a good one, and a pipe or device at either name is never
        // waited on. A write the disk refuses is tried again until a later one
        // replaces it: the job's final "100" lands once space is back.
        (void)VL_replaceFileOrKeepTrying(path, VL_textModeBytes(text));
    } catch (...) {
        // Progress is advisory; a job never fails because of it.
    }
}

void VL_observeProgressWrites(VL_ProgressWriteObserver observer) {
    ProgressState& state = progressState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.observer = std::move(observer);
}

VL_GlobalProgressPath& VL_globalProgressPath() {
    static auto* global = new VL_GlobalProgressPath();
    return *global;
}

void VL_reportGlobalProgress(std::int32_t percent, const std::string& stage, const std::string& detail) {
    VL_GlobalProgressPath& global = VL_globalProgressPath();
    std::lock_guard<std::mutex> guard(global.lock);
    if (!global.path.empty()) VL_writeProgressFile(global.path, percent, stage, detail);
}
