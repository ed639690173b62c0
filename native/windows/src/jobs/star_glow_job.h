#pragma once
// The Star Glow native job: waits for the exported image to be complete,
// renders Star Glow on the CPU with an optional sky mask, writes a 16-bit
// image, a progress file and a result log, and answers the log text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// The job's time source: a clock for the 60-second wait and a sleep; tests
// pass their own so the wait runs without real time.
struct VL_StarGlowJobClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
VL_StarGlowJobClock VL_realStarGlowJobClock();

// Never throws: every failure ends in the failed log and the "Failed" progress.
std::string VL_runStarGlowJobFile(const std::string& jobPath, const VL_StarGlowJobClock& clock);
