/*
 * Works out how many bytes image decodes may plan with and grants them in the order asked.
 * VL_reserveDecodeMemory queues a ticket, and only the front ticket weighs its bytes plus those
 * already reserved against a fresh budget. A ticket leaves the queue when it is granted, refused
 * or stopped. Granted bytes stay counted until VL_returnDecodeMemory is called with the same
 * number. One mutex guards the count and the queue.
 */
#include "images/memory_budget.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "os.h"

namespace {

std::atomic<VL_AvailableMemoryProbe> availableMemoryProbe{nullptr};

// Process-wide and never destroyed: a detached job thread may return a share late.
struct Reservation {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t reserved = 0;
    std::uint64_t nextTicket = 0;
    std::deque<std::uint64_t> waiting;  // tickets in the order they asked
};

Reservation& reservation() {
    static auto* r = new Reservation();
    return *r;
}

// Needs r.mutex held. A stopped waiter may stand anywhere in the queue, hence the search; the
// wake-up lets a new front ticket look at once.
void leaveQueue(Reservation& r, std::uint64_t ticket) {
    for (auto it = r.waiting.begin(); it != r.waiting.end(); ++it) {
        if (*it == ticket) {
            r.waiting.erase(it);
            break;
        }
    }
    r.changed.notify_all();
}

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
    // 700 MiB available leaves 188 MiB; 400 MiB leaves 0, where a plain subtraction would wrap to
    // a huge budget.
    return *available > VL_kLiveCacheMemoryReserve ? *available - VL_kLiveCacheMemoryReserve : 0;
}

VL_DecodeShare VL_reserveDecodeMemory(std::uint64_t bytes, const std::function<bool()>& stop) {
    Reservation& r = reservation();
    std::unique_lock lock(r.mutex);
    const std::uint64_t ticket = r.nextTicket++;
    r.waiting.push_back(ticket);
    for (;;) {
        // A small request behind a large one waits even if it would fit, so the large one is not
        // overtaken forever.
        if (r.waiting.front() == ticket) {
            // Asked afresh each time: the decodes that finished meanwhile have freed their memory.
            const std::optional<std::uint64_t> budget = VL_liveMemoryBudget();
            if (!budget || r.reserved + bytes <= *budget) {
                r.reserved += bytes;
                leaveQueue(r, ticket);
                return VL_DecodeShare::kGranted;
            }
            // With nothing reserved, no other decode's return could make room.
            if (r.reserved == 0) {
                leaveQueue(r, ticket);
                return VL_DecodeShare::kNeverFits;
            }
        }
        // The callback runs without the mutex, so a slow one does not hold up other decodes and
        // one that calls back in here does not deadlock.
        lock.unlock();
        const bool stopped = stop && stop();
        lock.lock();
        if (stopped) {
            leaveQueue(r, ticket);
            return VL_DecodeShare::kStopped;
        }
        // A timed wait: the stop is a question, not an event that wakes us.
        r.changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void VL_returnDecodeMemory(std::uint64_t bytes) {
    Reservation& r = reservation();
    const std::lock_guard lock(r.mutex);
    // Clamped so that returning too much leaves 0 instead of wrapping.
    r.reserved -= std::min(bytes, r.reserved);
    r.changed.notify_all();
}

std::uint64_t VL_reservedDecodeMemory() {
    Reservation& r = reservation();
    const std::lock_guard lock(r.mutex);
    return r.reserved;
}
