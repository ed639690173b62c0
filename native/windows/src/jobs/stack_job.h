#pragma once
// The stack job runner: the shared stacking engine first, then, when it
// declines or fails (never for Drizzle), the add-on's own OpenCV road of a
// frame-quality gate, an alignment gate and a registered homography stack.
// VL_runDuskpileJob (job_runners.h) runs it with the job's own services.

#include <string>

#include "jobs/stacking_adapter.h"

std::string VL_runDuskpileJobWith(const std::string& jobPath, const VL_StackJobServices& services);
