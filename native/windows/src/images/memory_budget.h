#pragma once
// The memory the live caches and image decodes may plan with.

#include <cstdint>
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
