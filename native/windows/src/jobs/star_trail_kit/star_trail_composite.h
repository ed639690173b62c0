#pragma once
// The composite road of the Star Trail host path: the binary sky mask that
// keeps the trail merge off the foreground, the soft edge band in which the
// composite mixes in the comet bridge image so that trails reach the horizon
// cleanly, the optional foreground stack, and the composite of the written
// sky result over the foreground stack through the plugin's sky mask.
//
// A mask pixel is sky when its luminance (the sample for one channel, Rec. 709
// weights over B, G, R for 3 or 4 channels), divided by the mask's full scale,
// is at least 0.5: 128 of 255 is sky, 127 is not. Failures are a false answer
// (or an empty mask) with the message; nothing is thrown for bad files.

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

// 8-bit, 255 sky, 0 foreground, at `width` x `height`. Empty when `path` is
// empty (message untouched), when the mask cannot be loaded or has another size.
cv::Mat VL_starTrailLoadBinarySkyMask(const std::string& path, int width, int height, std::string& message);

// The edge band between sky and foreground, blurred, up to 255 x the strength's
// scale ("subtle", "strong", anything else is "standard"). Appends one line to
// `message` either way; empty when the mask cannot be loaded or has another size.
cv::Mat VL_starTrailBuildThreeZoneBridgeMask(const std::string& path, int width, int height,
                                             const std::string& strength, std::string& message);

// Foreground stack of `paths` written to `outputPath`: one frame is copied
// unchanged, more are sigma-stacked; the frames keep their levels either way.
// True and nothing done without paths or without an output path.
bool VL_starTrailForegroundStep(const std::vector<std::string>& paths, const std::string& outputPath,
                                std::string& message);

// Sky over foreground through the mask, the comet bridge blended in by the
// bridge band's weight when both are given and match the sky; the alpha of
// 4-channel images is the larger of the two. Writes `outputPath`.
bool VL_starTrailCompositeSkyForeground(const std::string& skyPath, const std::string& foregroundPath,
                                        const std::string& maskPath, const std::string& outputPath,
                                        std::string& message, const cv::Mat* cometBridge, const cv::Mat* bridgeMask);
