#pragma once
// The foreground of a fixed-camera sequence: the frames stacked as they are,
// without registration, since the landscape does not move between them.

#include <string>
#include <vector>

#include "jobs/cancel_request.h"
#include "jobs/registration_kit/gate_services.h"

// Loads the frames, combines them ("average" exactly gives the mean, any
// other method the two-sigma clipped mean) and writes the result, its format
// following the output's extension. Reports 0..100 of its own under the
// stage "Creating Optional Foreground Stack"; an empty callback is never
// called. True once the output is written, with the result-log lines in
// `result`; otherwise `result` holds the one failure sentence. `cancel` is
// asked between the steps, before every row of the combine (from its worker
// threads too) and between the write's rounds of strips; once it answers yes
// the call ends with "Fixed foreground stack cancelled." and no output file.
bool VL_createFixedForegroundStack(const std::vector<std::string>& inputs, const std::string& output,
                                   std::string& result, const VL_StageProgress& progress,
                                   const std::string& stackMethod, const VL_ImageLoader& load = VL_loadJobImage,
                                   const VL_CancelPredicate& cancel = {});
