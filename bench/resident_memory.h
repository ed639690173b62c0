// Resident memory of the benchmark process, for the memory counters.
#pragma once

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

namespace velmora::bench {

// The kernel's high-water mark of resident memory (VmHWM) in MiB, NaN when it
// cannot be read. resetResidentPeak restarts it.
inline double residentPeakMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return std::nan("");
}

// Restarts the high-water mark from the current resident size; false when the
// kernel refuses.
inline bool resetResidentPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// CPU seconds of every thread of the process so far: on a shared machine the
// work a run costs, where wall time also counts the waits for a core.
inline double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Page faults of the process so far (minor and major): each fresh page the
// system had to find and clear, a cost wall time hides under load.
inline double processPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

// The largest resident size over the whole life of the process in MiB; a reset
// does not lower it.
inline double lifetimePeakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace velmora::bench
