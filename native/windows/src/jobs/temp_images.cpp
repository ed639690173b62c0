/*
 * Judges from a file's first and last bytes whether a TIFF or PNG looks completely written, and
 * decodes image files through a memory mapping. The validators trust the caller's fileSize, read
 * small byte ranges through readBytes, and put a text in reason at the first test that fails.
 * Loading is a separate path that does not call the validators: VL_readImageFile makes one attempt
 * and names its outcome, and VL_loadImageWithRetryFor repeats it while that outcome can still
 * change. No state is kept between calls.
 */
#include "jobs/temp_images.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "jobs/opencv/large_block_mats.h"
#include "os.h"

namespace {

// Stays below 2147483647, so the file size still fits the int column count of the matrix header
// that VL_readImageFile puts over the mapping. A limit above that would break the cast there.
constexpr std::uint64_t kMaxDecodeBytes = 1610612736ull;  // 1.5 GiB

constexpr std::array<unsigned char, 8> kPngSignature = {137, 'P', 'N', 'G', 13, 10, 26, 10};

// Reads up to `count` bytes from the start (or the end); answers how many
// arrived, or nothing when the file cannot be opened or is not a regular file.
std::optional<std::size_t> readBytes(const std::string& path, unsigned char* out, std::size_t count,
                                     bool fromEnd = false) {
    // The caller's buffer must have room for count bytes. A shorter file is no error here: the
    // smaller number is returned, so callers have to compare it with what they need before they
    // use the bytes.
    std::string bytes;
    if (velmora::os::readRegularFileRange(path, fromEnd ? count : 0, count, fromEnd, bytes) !=
        velmora::os::FileRead::kRead) {
        return std::nullopt;
    }
    std::copy(bytes.begin(), bytes.end(), out);
    return bytes.size();
}

// Builds the value from the most significant byte down, so count may be at most 8. The bytes 2A 00
// read as little-endian take index 1 first, then index 0, and give 42; read as big-endian, 00 2A
// gives the same.
std::uint64_t readUnsigned(const unsigned char* bytes, std::size_t count, bool littleEndian) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t index = littleEndian ? count - 1 - i : i;
        value = (value << 8) | bytes[index];
    }
    return value;
}

}  // namespace

bool VL_validateTemporaryImage(const std::string& path, std::uint64_t fileSize, std::string& container,
                               std::string& reason) {
    container.clear();
    reason.clear();
    unsigned char head[8] = {};
    const std::optional<std::size_t> got = readBytes(path, head, sizeof(head));
    if (!got) {
        reason = "file is not readable yet";
        return false;
    }
    if (*got < sizeof(head)) {
        reason = "image signature is incomplete";
        return false;
    }
    if (std::equal(kPngSignature.begin(), kPngSignature.end(), head)) {
        container = "PNG";
        return VL_validatePngReadiness(path, fileSize, reason);
    }
    // Two letters are enough to choose the TIFF check, which reads the header again and tests the
    // version. The container is set before that check, so the caller learns the kind of file even
    // when it is not ready.
    if ((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M')) {
        container = "TIFF";
        return VL_validateTiffReadiness(path, fileSize, reason);
    }
    container = "unknown";
    reason = "unsupported temporary image signature";
    return false;
}

bool VL_validateTiffReadiness(const std::string& path, std::uint64_t fileSize, std::string& reason) {
    reason.clear();
    if (fileSize < 16) {
        reason = "file is smaller than a TIFF header";
        return false;
    }
    unsigned char header[16] = {};
    const std::optional<std::size_t> read = readBytes(path, header, sizeof(header));
    if (!read) {
        reason = "file is not readable yet";
        return false;
    }
    const std::size_t got = *read;
    if (got < 8) {
        reason = "TIFF header is incomplete";
        return false;
    }
    const bool little = header[0] == 'I' && header[1] == 'I';
    const bool big = header[0] == 'M' && header[1] == 'M';
    if (!little && !big) {
        reason = "invalid TIFF byte order marker";
        return false;
    }
    const std::uint64_t version = readUnsigned(header + 2, 2, little);
    std::uint64_t offset = 0;
    if (version == 42) {
        offset = readUnsigned(header + 4, 4, little);
    } else if (version == 43) {
        // In BigTIFF the first offset takes 8 bytes and starts at byte 8, so all 16 header bytes
        // must have arrived. The two fields before it are fixed by the format: an offset size of 8
        // and a zero.
        if (got < 16 || readUnsigned(header + 4, 2, little) != 8 || readUnsigned(header + 6, 2, little) != 0) {
            reason = "invalid BigTIFF header";
            return false;
        }
        offset = readUnsigned(header + 8, 8, little);
    } else {
        reason = "unsupported TIFF header version";
        return false;
    }
    // The directory's two-byte entry count must be there. Written as a
    // subtraction: a 64-bit offset near the top would wrap on addition.
    if (offset == 0 || offset > fileSize - 2) {
        // The size test at the top keeps fileSize - 2 from wrapping below zero. For a file of 1000
        // bytes the last accepted offset is 998, where the entry count fills bytes 998 and 999.
        reason = "first TIFF directory is not fully present yet";
        return false;
    }
    return true;
}

bool VL_validatePngReadiness(const std::string& path, std::uint64_t fileSize, std::string& reason) {
    reason.clear();
    if (fileSize < 45) {  // signature 8, IHDR chunk 25, IEND chunk 12
        reason = "file is smaller than a complete PNG container";
        return false;
    }
    unsigned char header[33] = {};
    const std::optional<std::size_t> got = readBytes(path, header, sizeof(header));
    if (!got) {
        reason = "file is not readable yet";
        return false;
    }
    if (*got < sizeof(header)) {
        reason = "PNG header is incomplete";
        return false;
    }
    if (!std::equal(kPngSignature.begin(), kPngSignature.end(), header)) {
        reason = "invalid PNG signature";
        return false;
    }
    static constexpr unsigned char kIhdr[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (!std::equal(std::begin(kIhdr), std::end(kIhdr), header + 8)) {
        reason = "PNG IHDR chunk is incomplete";
        return false;
    }
    // Width and height follow the chunk's length and type, at bytes 16 and 20, and PNG stores them
    // big-endian.
    if (readUnsigned(header + 16, 4, false) == 0 || readUnsigned(header + 20, 4, false) == 0) {
        reason = "PNG dimensions are invalid";
        return false;
    }
    unsigned char tail[12] = {};
    // IEND is the last chunk of a PNG, so finding it in the final 12 bytes shows that the writer
    // got to the end. Its type follows the four length bytes, hence indexes 4 to 7. The chunks in
    // between are not walked.
    if (readBytes(path, tail, sizeof(tail), true).value_or(0) < sizeof(tail) || tail[4] != 'I' || tail[5] != 'E' || tail[6] != 'N' || tail[7] != 'D') {
        reason = "PNG IEND chunk is not present yet";
        return false;
    }
    return true;
}

std::string VL_describeFileHead(const std::string& path) {
    unsigned char head[16] = {};
    const std::optional<std::size_t> read = readBytes(path, head, sizeof(head));
    if (!read) return "unavailable";
    const std::size_t got = *read;
    std::string out;
    for (std::size_t i = 0; i < got; ++i) {
        // Two digits and the terminating zero that snprintf writes.
        char pair[3] = {};
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned>(head[i]));
        if (i > 0) out.push_back(' ');
        out += pair;
    }
    return out;
}

VL_ImageRead VL_readImageFile(const std::string& path, int readFlags, cv::Mat& image) {
    image.release();
    // Decoded from the file's own bytes: a copy of a whole large file first
    // would cost as much as a good part of its decode.
    velmora::os::MappedFile bytes;
    switch (velmora::os::mapRegularFile(path, kMaxDecodeBytes, bytes)) {
        case velmora::os::FileRead::kRead: break;
        case velmora::os::FileRead::kNotRegular: return VL_ImageRead::kNotRegular;
        case velmora::os::FileRead::kTooLarge: return VL_ImageRead::kTooLarge;
        default: return VL_ImageRead::kMissing;
    }
    // A file that was just created can still be empty. Reporting it as undecodable, not as
    // missing, still lets the retry loop wait for its content.
    if (bytes.size() == 0) return VL_ImageRead::kUndecodable;
    // The decoder only reads its input; the header over the view needs a mutable pointer.
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8U, const_cast<unsigned char*>(bytes.data()));
    // This form of imdecode creates the pixels in the matrix it is given, so what VL_largeBlockMat
    // prepared is used. Assigning the result of the form without a destination would replace it.
    image = VL_largeBlockMat();
    cv::imdecode(encoded, readFlags, &image);
    return image.empty() ? VL_ImageRead::kUndecodable : VL_ImageRead::kDecoded;
}

cv::Mat VL_decodeImageFromFileBytes(const std::string& path, int readFlags) {
    // The outcome can be dropped because the image stays empty unless decoding succeeded.
    cv::Mat image;
    (void)VL_readImageFile(path, readFlags, image);
    return image;
}

cv::Mat VL_loadImageWithRetry(const std::string& path, int readFlags) {
    return VL_loadImageWithRetryFor(path, readFlags, std::chrono::milliseconds(250), std::chrono::seconds(6));
}

cv::Mat VL_loadImageWithRetryFor(const std::string& path, int readFlags, std::chrono::milliseconds pause,
                                 std::chrono::milliseconds limit) {
    // A steady clock keeps the limit right when the system time is changed during the wait.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        cv::Mat image;
        switch (VL_readImageFile(path, readFlags, image)) {
            case VL_ImageRead::kDecoded: return image;
            // Waiting never turns a pipe, device, folder or huge file into an image.
            case VL_ImageRead::kNotRegular:
            case VL_ImageRead::kTooLarge: return {};
            default: break;
        }
        std::this_thread::sleep_for(pause);
        // Tested after the pause, so there is at least one attempt even with a limit of 0, and
        // none follows once the limit is reached. With 250 ms and 6 s that makes at most 24
        // attempts, the last at about 5.75 s.
        if (std::chrono::steady_clock::now() - start >= limit) return {};
    }
}
