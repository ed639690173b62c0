#pragma once
// Images that the host may still be writing: readiness checks for TIFF,
// BigTIFF and PNG files, a short description of a file's first bytes, and the
// retrying loader every job pipeline reads its images with. OpenCV must have
// been loaded by the caller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <opencv2/core/mat.hpp>

#include "images/image_header.h"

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

enum class VL_ImageRead { kDecoded, kMissing, kNotRegular, kTooLarge, kUndecodable, kStopped };

// While one lives, image reads on its thread ask `stop` between the bands of
// a large TIFF and through the retry loop's waits, and give up (kStopped, an
// empty image) once it answers yes: a decode of a large frame in one call
// takes longer than a job's cancel may wait. The jobs' loaders are functions
// of a path alone, passed through kits and tests, so the job that calls one
// puts its cancel check here. Scopes nest: an inner one adds its question.
class VL_ImageReadStop {
public:
    explicit VL_ImageReadStop(std::function<bool()> stop);
    ~VL_ImageReadStop();
    VL_ImageReadStop(const VL_ImageReadStop&) = delete;
    VL_ImageReadStop& operator=(const VL_ImageReadStop&) = delete;

    // Whether a live scope on this thread answers yes.
    static bool asked();
    // Whether a scope lives on this thread (a read that can be stopped).
    static bool installed();

private:
    std::function<bool()> stop_;
    const VL_ImageReadStop* outer_;
};

// An image refused for what its header declares: more pixels than any image
// may have, or more decoded bytes than the memory available for it. The
// sentence names the file and the size. Waiting never mends it.
class VL_ImageRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Largest decoded image, in pixels and along a side, that any read accepts.
constexpr std::uint64_t VL_kMostImagePixels = std::uint64_t{1} << 30;
constexpr std::uint64_t VL_kLongestImageSide = std::uint64_t{1} << 20;

// Throws VL_ImageRefused when the image the header declares could not be
// decoded within the limits above or, with `floatCopies` 32-bit float copies
// of all its samples beside the decoded image (what the reading job keeps of
// it while it works), within `budget` bytes (no budget: the limits alone).
void VL_checkDecodedImageSize(const std::string& path, const VL_ImageHeader& header,
                              const std::optional<std::uint64_t>& budget, std::uint64_t floatCopies = 0);

// Throws VL_ImageRefused when the header's TIFF directory gives a layout tag
// twice, in a type other than an unsigned integer or with a count it cannot
// have: the size checked here and the size a decoder allocates for could
// then differ. The sentence names the file and the tag.
void VL_checkTiffLayout(const std::string& path, const VL_ImageHeader& header);

// No honest compression packs more image than this into a byte of a file
// (deflate stops near 1032, JPEG's blocks need bits of their own); decodes
// up to the second figure are never refused for it.
inline constexpr std::uint64_t VL_kMostDecodedBytesPerFileByte = 4096;
inline constexpr std::uint64_t VL_kRatioFreeDecodedBytes = std::uint64_t{64} << 20;

// An image beyond the first figure below, counted with the decoder's own
// buffers, is held to the second: real pictures that large (photographs,
// stacks, their masks) pack under a tenth of it, while a file of zeros
// claiming gigabytes packs a thousand to one and would take the process past
// any memory it can spare.
inline constexpr std::uint64_t VL_kHugeDecodedBytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t VL_kMostHugeDecodedBytesPerFileByte = 256;

// Throws VL_ImageRefused when the header declares more decoded bytes for
// each byte of the file than the figures above allow: a small file claiming
// a huge image, refused before the decoder allocates for it.
void VL_checkCompressionRatio(const std::string& path, const VL_ImageHeader& header, std::uint64_t fileBytes);

// The 32-bit float copies of a frame each job kind keeps beside the decoded
// frame, for the size check above:
// a stack Light: the Light as the engine takes it and the integrated stack of its size;
inline constexpr std::uint64_t VL_kStackFloatCopies = 2;
// a Star Trail frame: the reference, the trail and the current and the next frame;
inline constexpr std::uint64_t VL_kStarTrailFloatCopies = 4;
// a Zav Overe frame: the frame as the engine takes it and the sky, foreground and blend of its size;
inline constexpr std::uint64_t VL_kLandscapeFloatCopies = 4;
// the Star Glow image: the float image, its RGB copy for the engine and the rendered result.
inline constexpr std::uint64_t VL_kStarGlowFloatCopies = 3;

// The whole regular file (at most 1.5 GiB) read into memory once and decoded
// with the flags; the file may change or be cut short meanwhile without
// harm. Its header is read first: anything but a TIFF, BigTIFF, PNG, JPEG,
// BMP or PNM image, and a TIFF of separate sample planes (which the decoder
// would misread), is kUndecodable without being decoded, and one whose
// decoded size is beyond the memory available (the live caches' budget), or
// beyond the compression ratio above, is refused with VL_ImageRefused. The
// decode then waits for its share of the process's decode reservation (the
// image, the decoder's buffers and the float copies), or is refused with
// VL_ImageRefused when that share could never fit. A pipe, device or folder is refused without
// being waited on; kMissing also for a file that cannot be opened. `image` is
// empty unless the answer is kDecoded. A decoder error is kUndecodable;
// kStopped when a VL_ImageReadStop asked it to stop.
// `floatCopies` as for VL_checkDecodedImageSize.
VL_ImageRead VL_readImageFile(const std::string& path, int readFlags, cv::Mat& image, std::uint64_t floatCopies = 0);

// The image of VL_readImageFile; empty for an empty file, one above 1.5 GiB,
// anything but a regular file or one that cannot be decoded.
cv::Mat VL_decodeImageFromFileBytes(const std::string& path, int readFlags);

// Reads and decodes the file (never through a call that could wait on a
// pipe), every 250 ms for up to 6 s while the file is missing or cut short
// before its container is whole (still being written); at once empty for a
// pipe, device, folder or a file above 1.5 GiB, which waiting cannot mend, and
// for a file that looks completely written but cannot be decoded: at once
// when all its image data is there (a TIFF's strips or tiles within the file,
// a PNG up to its end chunk), else once its size has stayed the same for
// 100 ms (a damaged file, not one still being appended to). Empty as soon as
// a VL_ImageReadStop asks. VL_ImageRefused reaches the caller; `floatCopies`
// as for VL_checkDecodedImageSize.
cv::Mat VL_loadImageWithRetry(const std::string& path, int readFlags, std::uint64_t floatCopies = 0);
// The same with the pause and the time limit given (the 100 ms watch for a
// writer is never longer than the pause).
cv::Mat VL_loadImageWithRetryFor(const std::string& path, int readFlags, std::chrono::milliseconds pause,
                                 std::chrono::milliseconds limit, std::uint64_t floatCopies = 0);

// Why the file at `path` gives no image, for a message that names it: it no
// longer exists, is not a regular file, is not an image of a kind the add-on
// reads (with its first bytes), is a planar TIFF, or is damaged.
std::string VL_unreadableImageReason(const std::string& path);

// The kind of a decoded image for a message: "32-bit float gray", "8-bit RGBA", ...
std::string VL_describeMatKind(const cv::Mat& image);

// What keeps the frame at `path`, decoded as `image` (empty when it gave
// none), out of a sequence whose frames must all have the size, depth and
// channels of `first`, in a sentence that names it: "could not load input:
// <path> (<why>)" or "the input <path> is a <size and kind> image; ...".
// Empty when the frame fits.
std::string VL_sequenceFrameProblem(const std::string& path, const cv::Mat& image, const cv::Mat& first);
