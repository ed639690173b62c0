#pragma once
// The callbacks of a stacking run: cancel, artifacts, progress, sources and frames.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "imaging/calibration_frames.h"
#include "imaging/image_buffer.h"
#include "stacking/records.h"

namespace velmora::stacking {

// Callbacks of a stacking run. An empty function object is skipped.

// Answers true when the run should stop. Called from worker threads at once,
// so it must be safe to call concurrently. An empty predicate never cancels.
using CancelPredicate = std::function<bool()>;

// Offered every artifact of a run: kind ("Integrated", ...), index, image and
// an error text to fill. Answering false fails the run with that text.
using PersistArtifact = std::function<bool(const std::string& kind, std::size_t index,
                                           const imaging::ImageBuffer& image, std::string& error)>;

// Told the absolute percent, the stage title and a message. Calling thread only.
using ProgressCallback = std::function<void(int percent, const std::string& stage, const std::string& message)>;

// Converts Light `index` to source-linear data in place. Called from several
// development jobs at once for different Lights, so it must accept concurrent
// calls. False (with the error text) fails the run.
using ConvertSource = std::function<bool(std::size_t index, imaging::ImageBuffer& image,
                                         const imaging::CalibrationMasterView& masters, std::string& error)>;

// Told the registrations whenever a road has settled them. Calling thread only.
using RegistrationsCallback = std::function<void(const std::vector<Registration>& registrations)>;

// Loads Light `index` on demand for streamed Drizzle. False fails the run.
using LoadFrame = std::function<bool(std::size_t index, imaging::CalibrationFrame& frame, std::string& error)>;

}  // namespace velmora::stacking
