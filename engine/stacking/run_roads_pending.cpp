#include "stacking/run_stages.h"

// Roads whose stages are not built yet. Each ends the run with a plain
// failure, so a caller falls back instead of trusting an unfinished stack.

namespace velmora::stacking {

bool runFreshRegistrationRoad(RunContext& run) {
    return run.fail("Registration and integration of developed Lights are not available yet.");
}

}  // namespace velmora::stacking
