#pragma once
// The sky mask the plugin writes for a landscape sequence (bright over the
// sky, dark over the foreground), loaded robustly as one 8-bit channel, and
// the two masks built from it: the registration mask, which blanks the
// foreground of every frame so that star matching sees the sky alone, and
// the stack mask, which keeps the sky stack off the skyline. The builders
// answer false with their failure lines when the mask is unusable; the sky
// stack then goes on without it.

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "jobs/cancel_request.h"
#include "jobs/registration_kit/gate_services.h"

// The path with its extension (given with its dot) replaced, or appended when
// the path has none or its last dot belongs to a folder name.
std::string VL_replaceExtension(const std::string& path, const std::string& extension);

// The files to try for a mask path: the path itself when it exists; when it
// is missing, those of its .tif, .tiff and .png variants that exist, in byte
// order; when none exists, the path itself, so that the retrying loader can
// wait for a file the host is still writing.
std::vector<std::string> VL_skyMaskCandidates(const std::string& path);

// The mask as 8-bit gray (16-bit masks scaled by 255 / 65535, other depths by
// their own maximum), empty when no candidate gave one. `loadText` says which
// file was loaded, or lists those tried.
cv::Mat VL_loadSkyMask(const std::string& path, std::string& loadText, const VL_ImageLoader& load = VL_loadJobImage);

// How far inside the sky's edge the sky stack begins: the frames are warped
// with a kernel that reaches 4 px, so a sample taken farther in never mixes
// in the foreground. The blend's ramp starts on the same line, so it never
// blends in sky the stack does not hold.
inline constexpr int VL_kSkyEdgeInsetPx = 4;

// The sky of a mask (above 128), eroded by VL_kSkyEdgeInsetPx with an
// elliptical kernel; the image border does not erode it. 255 or 0.
cv::Mat VL_skyInsideEdge(const cv::Mat& mask);

// The usable sky of the stack canvas: VL_skyInsideEdge of the mask at the
// canvas size, at least 1 % of the canvas. `log` holds the result-log lines
// either way.
bool VL_buildSkyStackMask(const std::string& maskPath, const cv::Size& canvas, cv::Mat& mask, std::string& log,
                          const VL_ImageLoader& load = VL_loadJobImage);

// Copies of the frames with every channel zeroed outside the sky (above 24,
// eroded by a 15 px kernel, at least 2 % of the frame). The mask follows the
// first frame's size; all frames are expected to share it. A cancelled job
// stops between frames with no copies and a false answer.
bool VL_buildSkyRegistrationMask(const std::vector<cv::Mat>& frames, const std::string& maskPath,
                                 std::vector<cv::Mat>& maskedFrames, std::string& log,
                                 const VL_ImageLoader& load = VL_loadJobImage,
                                 const VL_CancelPredicate& cancel = {});
