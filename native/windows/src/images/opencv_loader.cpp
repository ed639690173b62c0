#include "images/opencv_loader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/core/version.hpp>

#include "os.h"

namespace {

#if defined(_WIN32)
// DLL of an OpenCV module of the version built against: "libopencv_core460.dll"
// for 4.6.0, as OpenCV names its DLLs under mingw.
std::string openCvSoname(const char* module) {
    return std::string("libopencv_") + module + std::to_string(CV_VERSION_MAJOR) + std::to_string(CV_VERSION_MINOR) +
           std::to_string(CV_VERSION_REVISION) + ".dll";
}
constexpr char kSeparator = '\\';
#else
// Soname of an OpenCV module of the installed version: "libopencv_core.so.406"
// for 4.6 (major, then the minor in two digits).
std::string openCvSoname(const char* module) {
    const std::string minor = std::to_string(CV_VERSION_MINOR);
    return std::string("libopencv_") + module + ".so." + std::to_string(CV_VERSION_MAJOR) +
           (minor.size() < 2 ? "0" : "") + minor;
}
constexpr char kSeparator = '/';
#endif

std::atomic<bool> openCvLoaded{false};

std::mutex& loadLock() {
    static auto* lock = new std::mutex();
    return *lock;
}

const char kModuleAnchor = 0;  // an address inside this module

}  // namespace

std::string VL_moduleFolderPath() { return velmora::os::moduleFolderOf(&kModuleAnchor); }

const std::vector<std::string>& VL_openCvLibraryNames() {
    // OpenCV 4 keeps homography estimation, which later versions moved to their
    // geometry module, in calib3d: calib3d stands in the geometry module's place.
    static const auto* names = new std::vector<std::string>{openCvSoname("core"), openCvSoname("flann"),
                                                            openCvSoname("calib3d"), openCvSoname("imgcodecs"),
                                                            openCvSoname("imgproc")};
    return *names;
}

bool VL_loadOpenCvLibraries(const std::string& folder, const std::vector<std::string>& names, std::string& error) {
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '/' && prefix.back() != '\\') prefix.push_back(kSeparator);
    for (const std::string& name : names) {
        if (velmora::os::isLibraryLoaded(name)) continue;
        // Only a copy in the add-on's own folder is ever loaded; without one the
        // library is missing rather than searched for elsewhere.
        int code = ENOENT;
        if (!prefix.empty() && velmora::os::isRegularFile(prefix + name)) {
            code = velmora::os::loadLibraryByPath(prefix + name);
            if (code == 0) continue;
        }
        error = "Failed to load OpenCV DLL from addon folder. Error code = " + std::to_string(code) + ". DLL = " +
                name + "\nAddon DLL folder = " + prefix;
        return false;
    }
    return true;
}

int VL_openCvThreadCount(unsigned hardwareThreads, const char* environmentValue) {
    long count = hardwareThreads == 0 ? 4 : static_cast<long>(std::min(hardwareThreads, 1024u));
    if (environmentValue != nullptr) {
        char* end = nullptr;
        // strtol saturates on overflow, so a huge value still meets the cap.
        const long requested = std::strtol(environmentValue, &end, 10);
        if (end != environmentValue && requested >= 1) count = requested;
    }
    return static_cast<int>(std::min(count, 32L));
}

bool VL_ensureOpenCvLoaded(std::string& error) {
    if (openCvLoaded.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> guard(loadLock());
    if (openCvLoaded.load(std::memory_order_relaxed)) return true;

    std::string failure;
    if (!VL_loadOpenCvLibraries(VL_moduleFolderPath(), VL_openCvLibraryNames(), failure)) {
        error = failure;
        return false;
    }
    const int threads = VL_openCvThreadCount(std::thread::hardware_concurrency(), std::getenv("VL_OPENCV_THREADS"));
    try {
        cv::setUseOptimized(true);
        cv::setNumThreads(threads);
    } catch (...) {
        // Tuning only: OpenCV works with its own defaults.
    }
    openCvLoaded.store(true, std::memory_order_release);
    return true;
}
