// The JavaScript callbacks that report on the add-on and its machine: version,
// processor brand and the last GPU render.
#include "addon.h"

#include "gpu/render_stats.h"
#include "os.h"

// Trims the ends first, then folds each inner run of white space into one blank: "  A \t B\r\n"
// becomes "A B". Text made up only of the trimmed characters gives "CPU".
std::string VL_tidyCpuBrand(const std::string& raw) {
    const auto first = raw.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "CPU";
    const auto last = raw.find_last_not_of(" \t\r\n");
    const std::string kept = raw.substr(first, last - first + 1);
    std::string out;
    bool inSpace = false;
    // inSpace remembers whether the previous character was white space, so just the first of a run
    // adds a blank.
    for (char c : kept) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        if (space) {
            if (!inSpace) out.push_back(' ');
        } else {
            out.push_back(c);
        }
        inSpace = space;
    }
    return out.empty() ? "CPU" : out;
}

// The bytes are tidied only when the lookup yields some; otherwise the answer is the same "CPU"
// that blank text gets.
std::string readCpuBrand() {
    const auto raw = velmora::os::cpuBrandBytes();
    return raw ? VL_tidyCpuBrand(*raw) : "CPU";
}

// The handler turns a C++ exception into an error value, so none leaves the callback. The
// conversion has to run inside the catch block, where the exception is still the current one.
addon_value MyFunction(addon_env env, addon_callback_info) {
    try {
        return VL_makeString(env, VL_kVersionText);
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}

addon_value MyCpuBrand(addon_env env, addon_callback_info) {
    try {
        return VL_makeString(env, readCpuBrand());
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}

addon_value MyGpuLastRenderStats(addon_env env, addon_callback_info) {
    try {
        return VL_makeString(env, VL_lastRenderStatsText());
    } catch (...) {
        return makeJsErrorFromCurrentException(env);
    }
}
