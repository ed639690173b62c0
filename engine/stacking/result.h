#pragma once

#include "imaging/image_buffer.h"

namespace velmora::stacking {

// Result of a stacking run. Only the fields the integration code fills live
// here so far.
struct Result {
    imaging::ImageBuffer integrated;  // the master light of the first integration group
};

}  // namespace velmora::stacking
