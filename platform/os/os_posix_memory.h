#pragma once
// How the POSIX build works out the available memory, from the text of the
// kernel's files, exposed so that tests can supply their own file trees.

#include <cstdint>
#include <string>

namespace velmora::os::posix {

// The "MemAvailable" figure of a meminfo text in bytes; nothing when absent.
bool memAvailableBytes(const std::string& meminfo, std::uint64_t& bytes);

// Available memory seen from the file trees at `procRoot` (normally "/proc")
// and `cgroupRoot` (normally "/sys/fs/cgroup"): MemAvailable, capped by the
// headroom (limit minus usage, reclaimable file cache counted as free) of the
// process's memory control group and each of its ancestors, in both the
// unified and the legacy hierarchy. `withoutMemAvailable` stands in for the
// system figure when meminfo lacks it (old kernels).
std::uint64_t availableMemoryFrom(const std::string& procRoot, const std::string& cgroupRoot,
                                  std::uint64_t withoutMemAvailable);

}  // namespace velmora::os::posix
