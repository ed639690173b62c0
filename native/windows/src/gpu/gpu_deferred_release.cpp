/*
 * Parks GPU objects in one mutex-guarded list until their work has ended. Adding an entry also
 * sweeps the list, so finished entries go whenever new ones arrive or a caller sweeps directly.
 * Nothing here waits or runs in the background.
 */
#include "gpu/gpu_deferred_release.h"

#include <mutex>
#include <vector>

namespace gpu = velmora::gpu;

namespace {

struct Entry {
    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::Fence> fence;
    std::uint64_t value = 0;
    // Members are destroyed in reverse order, so the objects go before the fence and device they
    // were used with.
    std::shared_ptr<void> objects;

    bool finished() const {
        // Without a fence only device removal ends the entry; the device itself must not be null.
        return gpu::failed(device->GetDeviceRemovedReason()) || (fence && fence->GetCompletedValue() >= value);
    }
};

struct Pending {
    std::mutex lock;
    std::vector<Entry> entries;
};

Pending& pending() {
    static auto* list = new Pending;
    return *list;
}

}  // namespace

void VL_deferReleaseUntilFence(std::shared_ptr<gpu::Device> device, std::shared_ptr<gpu::Fence> fence,
                               std::uint64_t value, std::shared_ptr<void> objects) {
    {
        Pending& list = pending();
        std::lock_guard<std::mutex> guard(list.lock);
        list.entries.push_back(Entry{std::move(device), std::move(fence), value, std::move(objects)});
    }
    // The sweep takes the same non-recursive mutex, so the block above must have released it
    // first.
    VL_sweepDeferredReleases();
}

std::size_t VL_sweepDeferredReleases() {
    std::vector<Entry> done;
    std::size_t remaining = 0;
    {
        Pending& list = pending();
        std::lock_guard<std::mutex> guard(list.lock);
        for (auto it = list.entries.begin(); it != list.entries.end();) {
            if (it->finished()) {
                done.push_back(std::move(*it));
                it = list.entries.erase(it);
            } else {
                ++it;
            }
        }
        remaining = list.entries.size();
    }
    return remaining;  // `done` releases its objects here, outside the lock
}
