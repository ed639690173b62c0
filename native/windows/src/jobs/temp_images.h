#pragma once
// Images that the host may still be writing: readiness checks for TIFF,
// BigTIFF and PNG files, a short description of a file's first bytes, and the
// retrying loader every job pipeline reads its images with. OpenCV must have
// been loaded by the caller.

#include <chrono>
#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

// Whether the file looks completely written. `container` is "PNG", "TIFF",
// "unknown", or empty when the file could not be read; `reason` is empty when
// the file is ready.
bool VL_validateTemporaryImage(const std::string& path, std::uint64_t fileSize, std::string& container,
                               std::string& reason);
bool VL_validateTiffReadiness(const std::string& path, std::uint64_t fileSize, std::string& reason);
bool VL_validatePngReadiness(const std::string& path, std::uint64_t fileSize, std::string& reason);

// Up to 16 bytes as lower-case hex pairs separated by spaces; "unavailable"
// when the file cannot be opened.
std::string VL_describeFileHead(const std::string& path);

enum class VL_ImageRead { kDecoded, kMissing, kNotRegular, kTooLarge, kUndecodable };

// The whole regular file (at most 1.5 GiB) mapped, not copied, and decoded with
// the flags. A pipe, device or folder is refused without being waited on;
// kMissing also for a file that cannot be opened. `image` is empty unless the
// answer is kDecoded. OpenCV exceptions reach the caller.
VL_ImageRead VL_readImageFile(const std::string& path, int readFlags, cv::Mat& image);

// The image of VL_readImageFile; empty for an empty file, one above 1.5 GiB,
// anything but a regular file or one that cannot be decoded.
cv::Mat VL_decodeImageFromFileBytes(const std::string& path, int readFlags);

// Maps the file and decodes it (never through a call that could
// wait on a pipe), every 250 ms for up to 6 s while the file is missing or
// cannot be decoded yet; at once empty for a pipe, device, folder or a file
// above 1.5 GiB, which waiting cannot mend. OpenCV exceptions reach the caller.
cv::Mat VL_loadImageWithRetry(const std::string& path, int readFlags);
// The same with the pause and the time limit given.
cv::Mat VL_loadImageWithRetryFor(const std::string& path, int readFlags, std::chrono::milliseconds pause,
                                 std::chrono::milliseconds limit);
