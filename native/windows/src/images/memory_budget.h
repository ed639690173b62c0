#pragma once
// The memory the live caches and image decodes may plan with.

#include <cstdint>
#include <functional>
#include <optional>

// A begin refuses a transfer whose staging plus commit needs exceed the
// memory available less this reserve, kept for the host and the previews.
constexpr std::uint64_t VL_kLiveCacheMemoryReserve = 512ull << 20;

// Where the begins learn the memory available (the platform's figure unless
// replaced); a null probe restores the platform's. For tests.
using VL_AvailableMemoryProbe = std::optional<std::uint64_t> (*)();
void VL_setAvailableMemoryProbe(VL_AvailableMemoryProbe probe);

// The memory a begin, or an image decode, may plan with: the available
// figure less the reserve; the machine's physical memory when the platform
// cannot say; nothing when neither is known.
std::optional<std::uint64_t> VL_liveMemoryBudget();

// One reservation every image decode in the process draws from: the jobs'
// loads, the previews' masks and loads side by side. Each check of a header
// against the budget above sees the memory free now, not the decodes that
// passed it a moment ago and have yet to allocate; the reservation holds
// their bytes until the decode is done, and a decode that does not fit
// beside them waits for them, in the order the decodes asked.
enum class VL_DecodeShare {
    kGranted,    // the bytes are reserved until the share is returned
    kNeverFits,  // more than the budget with no other decode under way
    kStopped,    // `stop` answered yes while waiting
};

// Reserves `bytes` for one decode; waits while other decodes hold too much,
// asking `stop` between looks. No budget known: granted at once.
VL_DecodeShare VL_reserveDecodeMemory(std::uint64_t bytes, const std::function<bool()>& stop);
// Returns bytes VL_reserveDecodeMemory granted.
void VL_returnDecodeMemory(std::uint64_t bytes);
// The bytes reserved now by decodes under way.
std::uint64_t VL_reservedDecodeMemory();
