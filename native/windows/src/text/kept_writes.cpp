#include "text/kept_writes.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "os.h"

namespace {

struct Kept {
    std::string bytes;
    std::chrono::steady_clock::time_point until;
};

// Process-wide and never destroyed: its thread outlives any job.
struct KeptWrites {
    std::mutex lock;  // held through every write, so two writes to one file keep their order
    std::condition_variable more;
    std::map<std::string, Kept> kept;
    bool retrying = false;
};

KeptWrites& keptWrites() {
    static auto* writes = new KeptWrites();
    return *writes;
}

bool written(const std::string& path, const std::string& bytes) {
    return velmora::os::replaceRegularFile(path, bytes) == velmora::os::FileWrite::kWritten;
}

void retryForever() {
    KeptWrites& w = keptWrites();
    std::unique_lock guard(w.lock);
    for (;;) {
        w.more.wait_for(guard, std::chrono::milliseconds(250));
        const auto now = std::chrono::steady_clock::now();
        for (auto it = w.kept.begin(); it != w.kept.end();) {
            if (written(it->first, it->second.bytes) || now >= it->second.until) {
                it = w.kept.erase(it);
            } else {
                ++it;
            }
        }
        if (w.kept.empty()) w.more.wait(guard, [&w] { return !w.kept.empty(); });
    }
}

}  // namespace

bool VL_replaceFileOrKeepTrying(const std::string& path, const std::string& bytes) {
    try {
        KeptWrites& w = keptWrites();
        const std::lock_guard guard(w.lock);
        if (written(path, bytes)) {
            w.kept.erase(path);
            return true;
        }
        w.kept[path] = Kept{bytes, std::chrono::steady_clock::now() + VL_kKeptWriteSpan};
        if (!w.retrying) {
            w.retrying = true;
            velmora::os::startDetachedThread(retryForever);
        }
        w.more.notify_all();
    } catch (...) {
        // Out of memory for the copy or the thread: the write is lost, as it was before.
    }
    return false;
}

std::size_t VL_keptWriteCount() {
    KeptWrites& w = keptWrites();
    const std::lock_guard guard(w.lock);
    return w.kept.size();
}
