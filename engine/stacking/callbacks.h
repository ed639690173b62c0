#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "imaging/image_buffer.h"

namespace velmora::stacking {

// Answers true when the run should stop. Called from worker threads at once,
// so it must be safe to call concurrently. An empty predicate never cancels.
using CancelPredicate = std::function<bool()>;

// Offered every artifact of a run: kind ("Integrated", ...), index, image and
// an error text to fill. Answering false fails the run with that text.
using PersistArtifact = std::function<bool(const std::string& kind, std::size_t index,
                                           const imaging::ImageBuffer& image, std::string& error)>;

}  // namespace velmora::stacking
