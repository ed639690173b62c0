#include "images/memory_budget.h"

#include <atomic>

#include "os.h"

namespace {

std::atomic<VL_AvailableMemoryProbe> availableMemoryProbe{nullptr};

}  // namespace

void VL_setAvailableMemoryProbe(VL_AvailableMemoryProbe probe) { availableMemoryProbe.store(probe); }

std::optional<std::uint64_t> VL_liveMemoryBudget() {
    const VL_AvailableMemoryProbe probe = availableMemoryProbe.load();
    std::optional<std::uint64_t> available = probe != nullptr ? probe() : velmora::os::availablePhysicalMemory();
    if (!available) {
        const std::uint64_t physical = velmora::os::totalPhysicalMemory();
        if (physical == 0) return std::nullopt;
        available = physical;
    }
    return *available > VL_kLiveCacheMemoryReserve ? *available - VL_kLiveCacheMemoryReserve : 0;
}
