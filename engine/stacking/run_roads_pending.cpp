#include "stacking/run_stages.h"

// Roads whose stages are not built yet. Each ends the run with a plain
// failure, so a caller falls back instead of trusting an unfinished stack.

namespace velmora::stacking {

bool runNormalizedCheckpointRoad(RunContext& run) {
    return run.fail("Stacking from normalized checkpoint Lights is not available yet.");
}

bool runRegisteredCheckpointRoad(RunContext& run) {
    return run.fail("Stacking from registered checkpoint Lights is not available yet.");
}

bool runVirtualCheckpointRoad(RunContext& run) {
    return run.fail("Stacking from stored registrations is not available yet.");
}

bool finishStack(RunContext& run, TailRoad /*road*/) {
    return run.fail("Integration of registered Lights is not available yet.");
}

}  // namespace velmora::stacking
