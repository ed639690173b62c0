#pragma once
// The staged stacking run: its entry point and result.

#include <vector>

#include "imaging/calibration_frames.h"
#include "stacking/analysis_catalog.h"
#include "stacking/callbacks.h"
#include "stacking/records.h"
#include "stacking/result.h"
#include "stacking/settings.h"

namespace velmora::stacking {

// The staged stacking run. Ordinary failures and cancellation end the run with
// Result::error set ("Stack cancelled." for a cancel); masters and
// registrations filled by earlier stages stay in the Result. Only exceptions
// of the caller's callbacks and resource exhaustion leave it.
class StackingEngine {
public:
    // Lights and calibration frames are taken by value: the run releases the
    // calibration frames after the masters stage. progress, cancel,
    // persistArtifact and onRegistered are called on the calling thread only;
    // convertSource from several development jobs at once.
    static Result run(std::vector<imaging::CalibrationFrame> lights, std::vector<imaging::CalibrationFrame> bias,
                      std::vector<imaging::CalibrationFrame> darks, std::vector<imaging::CalibrationFrame> flats,
                      const Settings& settings, const ProgressCallback& progress,
                      const PersistArtifact& persistArtifact, const ConvertSource& convertSource,
                      const RegistrationsCallback& onRegistered, imaging::CalibrationMasters reusableMasters,
                      std::vector<Registration> storedRegistrations, const CancelPredicate& cancel,
                      std::vector<AnalysisCatalog> storedCatalogs, const LoadFrame& loadFrame);
};

}  // namespace velmora::stacking
