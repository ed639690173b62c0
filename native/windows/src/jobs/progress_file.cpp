#include "jobs/progress_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace {

struct ProgressState {
    std::mutex lock;
    std::map<std::string, std::int32_t> highest;  // by path; entries are never removed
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
        percent = std::clamp<std::int32_t>(percent, 0, 100);
        ProgressState& state = progressState();
        std::lock_guard<std::mutex> guard(state.lock);
        std::int32_t& stored = state.highest.try_emplace(path, 0).first->second;
        const bool finalStage = stage == "Completed" || stage == "Failed";
        if (percent <= 10 && stored >= 90 && !finalStage) {
            stored = percent;  // a new run on the same file starts over
        } else if (percent >= stored) {
            stored = percent;
        } else {
            percent = stored;
        }

        const std::string temporary = path + ".tmp";
        bool written = false;
        {
            std::ofstream out(temporary, std::ios::out | std::ios::trunc);
            if (!out) return;
            out << "percent=" << percent << '\n'
                << "stage=" << stage << '\n'
                << "detail=" << detail << '\n'
                << "writer=module landscape-progress-monotonic-v2\n";
            out.close();
            written = !out.fail();
        }
        std::error_code ignored;
        if (!written) {
            // A short write (disk full) must not replace a good file.
            std::filesystem::remove(temporary, ignored);
            return;
        }
        // rename replaces the old file in one step: there is never a moment
        // without a progress file.
        std::filesystem::rename(temporary, path, ignored);
    } catch (...) {
        // Progress is advisory; a job never fails because of it.
    }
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
