#pragma once
// Objects that a GPU may still be using after a failed or timed-out wait are
// kept here instead of being released: each entry lives until its fence
// reaches the value it waits for, or its device reports removal. Process-wide,
// created on first use and never destroyed.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "gpu.h"

// Keeps `objects` alive until `fence` reaches `value` or `device` is removed.
void VL_deferReleaseUntilFence(std::shared_ptr<velmora::gpu::Device> device,
                               std::shared_ptr<velmora::gpu::Fence> fence, std::uint64_t value,
                               std::shared_ptr<void> objects);

// Releases the entries whose GPU work has ended; answers how many remain.
std::size_t VL_sweepDeferredReleases();
