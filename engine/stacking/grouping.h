#pragma once
// Text keys that sort frames into calibration and integration groups.

#include <string>

#include "imaging/calibration_frames.h"
#include "imaging/image_buffer.h"
#include "stacking/settings.h"

namespace velmora::stacking {

// Text keys that sort frames into groups, fields joined by "|". Slug fields
// keep only ASCII letters (lower-cased), digits, '-', '.' and '_'; raw fields
// keep the metadata value exactly. Missing metadata takes a fallback text,
// so no key ever fails.

// The slug of `value`, or `fallback` when nothing of it survives.
std::string metadataSlug(std::string value, const char* fallback);

// Calibration setup: setup|WxHxC|cfa|gain, e.g. "mainscope|6000x4000x1|rggb|100".
std::string setupKey(const imaging::ImageBuffer& image);

// Flat grouping: the setup key and "|filter=" with the filter slug, "*" for
// an automatic, unknown or missing filter.
std::string filterGroupKey(const imaging::ImageBuffer& image);

// Dark grouping: the setup key and "|exposure=" with the exposure in seconds
// (at least 0) to 12 significant digits.
std::string exposureGroupKey(const imaging::CalibrationFrame& frame);

// Lights scored together: raw setup|raw filter|WxHxC.
std::string analysisGroupKey(const imaging::ImageBuffer& image);

// Integration family: "mono" or "rgb", then "|" and the raw filter when
// grouping by filter, else "|all".
std::string channelFamilyLabel(const imaging::ImageBuffer& image, const Settings& settings);

// Optical setup: raw setup|camera|optic|focal length|WxHxC|cfa. Two Lights
// share their optics when the texts are equal.
std::string setupIdentity(const imaging::ImageBuffer& image);

}  // namespace velmora::stacking
