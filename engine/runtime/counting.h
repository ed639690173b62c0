#pragma once
// Ceiling division and elapsed milliseconds: the small counting helpers every layer shares.

#include <chrono>
#include <cstdint>

namespace velmora::runtime {

// ceil(n / d) for d > 0, without the n + d - 1 that could overflow.
constexpr std::uint64_t ceilDiv(std::uint64_t n, std::uint64_t d) noexcept { return n / d + (n % d != 0 ? 1 : 0); }

using SteadyClock = std::chrono::steady_clock;

// Milliseconds from `since` to `now`, to the nanosecond.
inline double elapsedMs(SteadyClock::time_point since, SteadyClock::time_point now = SteadyClock::now()) noexcept {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count()) / 1e6;
}

// Whole milliseconds from `since` to `now`, the fraction dropped.
inline std::int64_t elapsedWholeMs(SteadyClock::time_point since,
                                   SteadyClock::time_point now = SteadyClock::now()) noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

}  // namespace velmora::runtime
