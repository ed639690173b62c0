#include "images/temp_images.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "images/large_block_mats.h"
#include "images/memory_budget.h"
#include "images/tiff_bands.h"
#include "os.h"

namespace {

constexpr std::uint64_t kMaxDecodeBytes = 1610612736ull;  // 1.5 GiB

constexpr std::array<unsigned char, 8> kPngSignature = {137, 'P', 'N', 'G', 13, 10, 26, 10};

// Reads up to `count` bytes from the start (or the end); answers how many
// arrived, or nothing when the file cannot be opened or is not a regular file.
std::optional<std::size_t> readBytes(const std::string& path, unsigned char* out, std::size_t count,
                                     bool fromEnd = false) {
    std::string bytes;
    if (velmora::os::readRegularFileRange(path, fromEnd ? count : 0, count, fromEnd, bytes) !=
        velmora::os::FileRead::kRead) {
        return std::nullopt;
    }
    std::copy(bytes.begin(), bytes.end(), out);
    return bytes.size();
}

std::uint64_t readUnsigned(const unsigned char* bytes, std::size_t count, bool littleEndian) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t index = littleEndian ? count - 1 - i : i;
        value = (value << 8) | bytes[index];
    }
    return value;
}

thread_local const VL_ImageReadStop* innermostStop = nullptr;

// Sleeps `pause` in short steps, asking the thread's stop between them; true when it was asked.
bool sleepUnlessStopped(std::chrono::milliseconds pause) {
    constexpr std::chrono::milliseconds kStep{20};
    const auto end = std::chrono::steady_clock::now() + pause;
    for (;;) {
        if (VL_ImageReadStop::asked()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, end - now));
    }
}

// The file's first bytes, at most `size` of them; none, with `reason` said,
// when the file cannot be read or holds fewer than `least`.
std::optional<std::size_t> readHead(const std::string& path, unsigned char* head, std::size_t size, std::size_t least,
                                    const char* incomplete, std::string& reason) {
    const std::optional<std::size_t> got = readBytes(path, head, size);
    if (!got) {
        reason = "file is not readable yet";
        return std::nullopt;
    }
    if (*got < least) {
        reason = incomplete;
        return std::nullopt;
    }
    return got;
}

}  // namespace

VL_ImageReadStop::VL_ImageReadStop(std::function<bool()> stop) : stop_(std::move(stop)), outer_(innermostStop) {
    innermostStop = this;
}

VL_ImageReadStop::~VL_ImageReadStop() { innermostStop = outer_; }

bool VL_ImageReadStop::installed() { return innermostStop != nullptr; }

bool VL_ImageReadStop::asked() {
    for (const VL_ImageReadStop* scope = innermostStop; scope != nullptr; scope = scope->outer_) {
        if (scope->stop_ && scope->stop_()) return true;
    }
    return false;
}

bool VL_validateTemporaryImage(const std::string& path, std::uint64_t fileSize, std::string& container,
                               std::string& reason) {
    container.clear();
    reason.clear();
    unsigned char head[8] = {};
    if (!readHead(path, head, sizeof(head), sizeof(head), "image signature is incomplete", reason)) return false;
    if (std::equal(kPngSignature.begin(), kPngSignature.end(), head)) {
        container = "PNG";
        return VL_validatePngReadiness(path, fileSize, reason);
    }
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
    const std::optional<std::size_t> read =
        readHead(path, header, sizeof(header), 8, "TIFF header is incomplete", reason);
    if (!read) return false;
    const std::size_t got = *read;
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
    if (!readHead(path, header, sizeof(header), sizeof(header), "PNG header is incomplete", reason)) return false;
    if (!std::equal(kPngSignature.begin(), kPngSignature.end(), header)) {
        reason = "invalid PNG signature";
        return false;
    }
    static constexpr unsigned char kIhdr[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (!std::equal(std::begin(kIhdr), std::end(kIhdr), header + 8)) {
        reason = "PNG IHDR chunk is incomplete";
        return false;
    }
    if (readUnsigned(header + 16, 4, false) == 0 || readUnsigned(header + 20, 4, false) == 0) {
        reason = "PNG dimensions are invalid";
        return false;
    }
    unsigned char tail[12] = {};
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
        char pair[3] = {};
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned>(head[i]));
        if (i > 0) out.push_back(' ');
        out += pair;
    }
    return out;
}

void VL_checkDecodedImageSize(const std::string& path, const VL_ImageHeader& header,
                              const std::optional<std::uint64_t>& budget, std::uint64_t floatCopies) {
    const std::uint64_t decoded = VL_decodedImageBytes(header);
    const std::string declared = "The image " + path + " is refused: its header declares a " +
                                 std::to_string(header.width) + " x " + std::to_string(header.height) + " " +
                                 VL_describeImageKind(header) + " image, " + VL_formatByteCount(decoded) +
                                 " once decoded, ";
    if (header.width > VL_kLongestImageSide || header.height > VL_kLongestImageSide ||
        header.width * header.height > VL_kMostImagePixels) {  // each side below 2^20 here: no wrap
        throw VL_ImageRefused(declared + "more than the " + std::to_string(VL_kMostImagePixels) +
                              " pixels (sides up to " + std::to_string(VL_kLongestImageSide) +
                              ") an image may have.");
    }
    if (!budget) return;
    const std::string beyond = "more than the " + VL_formatByteCount(*budget) + " of memory available for it.";
    if (decoded > *budget) throw VL_ImageRefused(declared + beyond);
    // Each float copy is a sample's 4 bytes per decoded sample; in long double
    // so that no sample count of a hostile header can wrap the sum.
    const long double floatImage = static_cast<long double>(header.width * header.height) *
                                   static_cast<long double>(std::max<std::uint64_t>(header.samples, 1)) * 4.0L;
    const long double working = static_cast<long double>(decoded) + static_cast<long double>(floatCopies) * floatImage;
    if (working > static_cast<long double>(*budget)) {
        const std::uint64_t shown = working < 1.8e19L ? static_cast<std::uint64_t>(working) : UINT64_MAX;
        throw VL_ImageRefused(declared + "and " + VL_formatByteCount(shown) + " with the " +
                              std::to_string(floatCopies) + " 32-bit float working copies the job keeps of it, " +
                              beyond);
    }
}

void VL_checkTiffLayout(const std::string& path, const VL_ImageHeader& header) {
    if (header.layoutFault != VL_TiffLayoutFault::kAmbiguous) return;
    throw VL_ImageRefused("The image " + path + " is refused: in its TIFF directory " + header.layoutProblem +
                          ", so readers could take it for images of different sizes or layouts.");
}

namespace {

// The bytes one decode holds at its peak: the image (tiles whole), the
// decoder's own buffers and the job's float copies; saturating.
std::uint64_t decodePeakBytes(const VL_ImageHeader& header, std::uint64_t floatCopies) {
    const long double floatImage = static_cast<long double>(header.width) * static_cast<long double>(header.height) *
                                   static_cast<long double>(std::max<std::uint64_t>(header.samples, 1)) * 4.0L;
    const long double peak = static_cast<long double>(VL_decodedImageBytes(header)) +
                             static_cast<long double>(header.codecBytes) +
                             static_cast<long double>(floatCopies) * floatImage;
    return peak < 1.8e19L ? static_cast<std::uint64_t>(peak) : UINT64_MAX;
}

// A share of the process's decode reservation, returned when the decode is done.
class DecodeShare {
public:
    explicit DecodeShare(std::uint64_t bytes) : bytes_(bytes) {}
    ~DecodeShare() { VL_returnDecodeMemory(bytes_); }
    DecodeShare(const DecodeShare&) = delete;
    DecodeShare& operator=(const DecodeShare&) = delete;

private:
    std::uint64_t bytes_;
};

// One decode's file bytes and reservation share, held by the reader and by
// the thread that decodes the file whole: one abandoned on a cancel keeps
// both until the decoder returns, so the memory it uses stays counted.
struct DecodeWork {
    DecodeWork(velmora::os::FileBytes fileBytes, std::uint64_t peak) : bytes(std::move(fileBytes)), share(peak) {}
    velmora::os::FileBytes bytes;
    DecodeShare share;
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    cv::Mat image;
};

// The decoder over the whole file, into a matrix that may take no more than `allowed` bytes.
cv::Mat decodeWholeFile(const velmora::os::FileBytes& bytes, int readFlags, std::uint64_t allowed) {
    const VL_LargeBlockAllowance allowance(allowed);
    cv::Mat image = VL_largeBlockMat();
    try {
        // The decoder only reads its input; the header over the bytes needs a mutable pointer.
        const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8U, const_cast<unsigned char*>(bytes.data()));
        cv::imdecode(encoded, readFlags, &image);
    } catch (const cv::Exception&) {
        // Damaged data, or more image than the header declared; the decoder's
        // own text would name neither the file nor the fault.
        image.release();
    }
    return image;
}

// The decoder library fills its codec table on first use, and its lazy start
// is not visible to the race checker from two loads side by side: filled here
// once, before any decode.
void prepareCodecs() {
    static std::once_flag once;
    std::call_once(once, [] { (void)cv::haveImageWriter(".tif"); });
}

// Whole-file decodes left running by a stopped reader. On Linux a process
// that exits keeps its other threads running while static objects are torn
// down, so exit waits (bounded) for them before the decoder library's own
// tables go; on Windows those threads are already gone by then.
class AbandonableDecodes {
public:
    static AbandonableDecodes& instance() {
        static AbandonableDecodes decodes;
        return decodes;
    }
    void begin() {
        const std::lock_guard lock(mutex_);
        ++running_;
    }
    void end() {
        const std::lock_guard lock(mutex_);
        if (--running_ == 0) ended_.notify_all();
    }
    ~AbandonableDecodes() {
#if !defined(_WIN32)
        std::unique_lock lock(mutex_);
        ended_.wait_for(lock, std::chrono::seconds(60), [this] { return running_ == 0; });
#endif
    }
    AbandonableDecodes(const AbandonableDecodes&) = delete;
    AbandonableDecodes& operator=(const AbandonableDecodes&) = delete;

private:
    // Made after the decoder library's codec tables, so torn down before them.
    AbandonableDecodes() { prepareCodecs(); }
    std::mutex mutex_;
    std::condition_variable ended_;
    std::uint64_t running_ = 0;
};

// The whole-file decode on a thread of its own, watched for the reader's
// stop: one decoder call over a large PNG or a one-strip compressed TIFF
// takes longer than a cancel may wait, and cannot be interrupted, so a
// stopped reader leaves it to finish alone.
VL_ImageRead decodeWholeFileWatched(const std::shared_ptr<DecodeWork>& work, int readFlags, std::uint64_t allowed,
                                    cv::Mat& image) {
    AbandonableDecodes& running = AbandonableDecodes::instance();
    running.begin();
    try {
        std::thread([shared = work, readFlags, allowed, &running]() mutable {
            {
                cv::Mat decoded;
                try {
                    decoded = decodeWholeFile(shared->bytes, readFlags, allowed);
                } catch (...) {
                    decoded.release();  // no exception may leave the thread (an allocation refused)
                }
                const std::lock_guard lock(shared->mutex);
                shared->image = std::move(decoded);
                shared->finished = true;
                shared->ended.notify_all();
            }
            shared.reset();  // an abandoned work's last owner frees its image and share before exit may go on
            running.end();
        }).detach();
    } catch (const std::system_error&) {
        running.end();
        image = decodeWholeFile(work->bytes, readFlags, allowed);  // no thread to spare: decoded here
        return image.empty() ? VL_ImageRead::kUndecodable : VL_ImageRead::kDecoded;
    }
    std::unique_lock lock(work->mutex);
    while (!work->finished) {
        lock.unlock();
        const bool stopped = VL_ImageReadStop::asked();
        lock.lock();
        if (stopped && !work->finished) return VL_ImageRead::kStopped;
        work->ended.wait_for(lock, std::chrono::milliseconds(20), [&work] { return work->finished; });
    }
    image = std::move(work->image);
    return image.empty() ? VL_ImageRead::kUndecodable : VL_ImageRead::kDecoded;
}

// The decode itself, banded where the layout allows; the image may take no
// more than `allowed` bytes, whatever the decoder makes of the file.
VL_ImageRead decodeBytes(const std::shared_ptr<DecodeWork>& work, const VL_ImageHeader& header, int readFlags,
                         cv::Mat& image, std::uint64_t allowed) {
    prepareCodecs();
    if (header.container == "TIFF") {
        const VL_LargeBlockAllowance allowance(allowed);
        image = VL_largeBlockMat();
        try {
            switch (VL_decodeTiffInBands(work->bytes.data(), work->bytes.size(), readFlags, image,
                                         VL_ImageReadStop::asked)) {
                case VL_TiffBands::kDecoded:
                    return VL_ImageRead::kDecoded;
                case VL_TiffBands::kStopped:
                    return VL_ImageRead::kStopped;
                default:
                    break;  // the decoder's own answer for the whole file
            }
        } catch (const cv::Exception&) {}
        image.release();
    }
    if (VL_ImageReadStop::asked()) return VL_ImageRead::kStopped;
    if (!VL_ImageReadStop::installed()) {
        image = decodeWholeFile(work->bytes, readFlags, allowed);
        return image.empty() ? VL_ImageRead::kUndecodable : VL_ImageRead::kDecoded;
    }
    return decodeWholeFileWatched(work, readFlags, allowed, image);
}

}  // namespace

void VL_checkCompressionRatio(const std::string& path, const VL_ImageHeader& header, std::uint64_t fileBytes) {
    const std::uint64_t decoded = VL_decodedImageBytes(header);
    const std::string declared = "The image " + path + " is refused: its header declares a " +
                                 std::to_string(header.width) + " x " + std::to_string(header.height) + " " +
                                 VL_describeImageKind(header) + " image, " + VL_formatByteCount(decoded) +
                                 " once decoded";
    const std::string file = ", from a file of " + VL_formatByteCount(fileBytes) + ": more than ";
    if (decoded > VL_kRatioFreeDecodedBytes && decoded / VL_kMostDecodedBytesPerFileByte > fileBytes) {
        throw VL_ImageRefused(declared + file + std::to_string(VL_kMostDecodedBytesPerFileByte) +
                              " decoded bytes for each byte of the file, which no image data unpacks to.");
    }
    const std::uint64_t withCodec = decoded > UINT64_MAX - header.codecBytes ? UINT64_MAX : decoded + header.codecBytes;
    if (withCodec <= VL_kHugeDecodedBytes || withCodec / VL_kMostHugeDecodedBytesPerFileByte <= fileBytes) return;
    const std::string buffers =
        header.codecBytes == 0 ? "" : " (" + VL_formatByteCount(withCodec) + " with the decoder's own buffers)";
    throw VL_ImageRefused(declared + buffers + file + std::to_string(VL_kMostHugeDecodedBytesPerFileByte) +
                          " decoded bytes for each byte of the file, which no picture of more than " +
                          VL_formatByteCount(VL_kHugeDecodedBytes) + " packs into.");
}

VL_ImageRead VL_readImageFile(const std::string& path, int readFlags, cv::Mat& image, std::uint64_t floatCopies) {
    image.release();
    // A copy in memory, not a view of the file: another program may cut the
    // file short while it is decoded, and a view would then fault the host.
    velmora::os::FileBytes bytes;
    switch (velmora::os::readRegularFileBytes(path, kMaxDecodeBytes, bytes, VL_ImageReadStop::asked)) {
        case velmora::os::FileRead::kRead: break;
        case velmora::os::FileRead::kNotRegular: return VL_ImageRead::kNotRegular;
        case velmora::os::FileRead::kTooLarge: return VL_ImageRead::kTooLarge;
        case velmora::os::FileRead::kStopped:
            return VL_ImageRead::kStopped;
        default: return VL_ImageRead::kMissing;
    }
    const VL_ImageHeader header = VL_readImageHeader(bytes.data(), bytes.size());
    VL_checkTiffLayout(path, header);
    if (header.container.empty() || header.width == 0 || header.height == 0) return VL_ImageRead::kUndecodable;
    // Values the decoder would refuse; the file may yet be written whole.
    if (header.layoutFault == VL_TiffLayoutFault::kOutside) return VL_ImageRead::kUndecodable;
    VL_checkDecodedImageSize(path, header, VL_liveMemoryBudget(), floatCopies);
    VL_checkCompressionRatio(path, header, bytes.size());
    // The decoder reads a TIFF of separate sample planes as if its samples
    // were interleaved: a wrong image, never an error. Refused unread.
    if (header.planar && header.samples > 1) return VL_ImageRead::kUndecodable;
    const std::uint64_t peak = decodePeakBytes(header, floatCopies);
    switch (VL_reserveDecodeMemory(peak, VL_ImageReadStop::asked)) {
        case VL_DecodeShare::kGranted:
            break;
        case VL_DecodeShare::kStopped:
            return VL_ImageRead::kStopped;
        case VL_DecodeShare::kNeverFits:
            throw VL_ImageRefused("The image " + path + " is refused: decoding it takes " + VL_formatByteCount(peak) +
                                  " (the image, the decoder's own buffers and the " + std::to_string(floatCopies) +
                                  " 32-bit float working copies the job keeps of it), more than the " +
                                  VL_formatByteCount(VL_liveMemoryBudget().value_or(0)) +
                                  " of memory available for it.");
    }
    const auto work = std::make_shared<DecodeWork>(std::move(bytes), peak);
    // The image may differ from the header's own figure by its kind (a
    // palette read with alpha), never by its size.
    return decodeBytes(work, header, readFlags, image, 2 * VL_decodedImageBytes(header) + (1u << 20));
}

cv::Mat VL_decodeImageFromFileBytes(const std::string& path, int readFlags) {
    cv::Mat image;
    (void)VL_readImageFile(path, readFlags, image);
    return image;
}

cv::Mat VL_loadImageWithRetry(const std::string& path, int readFlags, std::uint64_t floatCopies) {
    return VL_loadImageWithRetryFor(path, readFlags, std::chrono::milliseconds(250), std::chrono::seconds(6),
                                    floatCopies);
}

namespace {

// Whether nothing shows that the file is still being written: a TIFF or PNG
// that passes the readiness checks, or a file of another kind whose head is
// all there.
bool looksWritten(const std::string& path, std::uint64_t size) {
    std::string container;
    std::string reason;
    return VL_validateTemporaryImage(path, size, container, reason) || container == "unknown";
}

// Whether all of the file's image data is there, so that no writer can still
// be adding to it: a PNG that reaches its end chunk (looksWritten checks it),
// a TIFF whose directory lists strips or tiles that all lie within the file.
// A TIFF writer that puts its directory first shows a whole container before
// its data; one whose data does not fit may still be written.
bool dataAllThere(const std::string& path, std::uint64_t size) {
    unsigned char head[8] = {};
    if (readBytes(path, head, sizeof(head)).value_or(0) < sizeof(head)) return false;
    if (std::equal(kPngSignature.begin(), kPngSignature.end(), head)) return true;
    if (!((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))) return false;
    velmora::os::FileBytes bytes;
    if (velmora::os::readRegularFileBytes(path, kMaxDecodeBytes, bytes, VL_ImageReadStop::asked) !=
            velmora::os::FileRead::kRead ||
        bytes.size() != size) {
        return false;
    }
    const std::optional<std::uint64_t> end = VL_tiffDataEnd(bytes.data(), bytes.size());
    return end && *end <= size;
}

// How long a file that looks complete but does not decode is watched for a
// writer still appending to it: a writer that puts its directory first shows
// a whole container before its data, and a live writer grows the file within
// this time. One that does not is damaged, and waiting would only delay the
// job's failure.
constexpr std::chrono::milliseconds kWriterSettle{100};

}  // namespace

cv::Mat VL_loadImageWithRetryFor(const std::string& path, int readFlags, std::chrono::milliseconds pause,
                                 std::chrono::milliseconds limit, std::uint64_t floatCopies) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        cv::Mat image;
        switch (VL_readImageFile(path, readFlags, image, floatCopies)) {
            case VL_ImageRead::kDecoded: return image;
            // Waiting never turns a pipe, device, folder or huge file into an image.
            case VL_ImageRead::kNotRegular:
            case VL_ImageRead::kTooLarge:
            case VL_ImageRead::kStopped: return {};
            case VL_ImageRead::kUndecodable: {
                // A file cut short before its container is whole is still
                // being written: it is waited for like a missing one.
                const std::optional<std::uint64_t> size = velmora::os::regularFileSize(path);
                if (!size || !looksWritten(path, *size)) break;
                if (dataAllThere(path, *size)) return {};
                if (sleepUnlessStopped(std::min(kWriterSettle, pause))) return {};
                if (velmora::os::regularFileSize(path) == size) return {};
                break;
            }
            default: break;
        }
        if (sleepUnlessStopped(pause)) return {};
        if (std::chrono::steady_clock::now() - start >= limit) return {};
    }
}

std::string VL_unreadableImageReason(const std::string& path) {
    switch (velmora::os::pathKind(path)) {
        case velmora::os::PathKind::kMissing: return "the file no longer exists";
        case velmora::os::PathKind::kRegular: break;
        default: return "it is not a regular file";
    }
    velmora::os::FileBytes bytes;
    if (velmora::os::readRegularFileBytes(path, kMaxDecodeBytes, bytes) != velmora::os::FileRead::kRead) {
        return "it cannot be read (larger than 1.5 GiB, or not open to reading)";
    }
    const VL_ImageHeader header = VL_readImageHeader(bytes.data(), bytes.size());
    if (header.container.empty()) {
        return "it is not a TIFF, PNG, JPEG, BMP or PNM image (first bytes: " + VL_describeFileHead(path) + ")";
    }
    if (header.layoutFault != VL_TiffLayoutFault::kNone) {
        return "in its TIFF directory " + header.layoutProblem;
    }
    if (header.width == 0 || header.height == 0) return "its " + header.container + " header is damaged or cut short";
    const std::string kind = std::to_string(header.width) + " x " + std::to_string(header.height) + " " +
                             VL_describeImageKind(header) + " " + header.container;
    if (header.planar) return "it is a " + kind + ", and samples stored as separate planes cannot be read";
    return "it is a " + kind + " whose image data is damaged or cut short";
}

std::string VL_describeMatKind(const cv::Mat& image) {
    std::string depth;
    switch (image.depth()) {
        case CV_8U: depth = "8-bit"; break;
        case CV_8S: depth = "8-bit signed"; break;
        case CV_16U: depth = "16-bit"; break;
        case CV_16S: depth = "16-bit signed"; break;
        case CV_32S: depth = "32-bit signed"; break;
        case CV_32F: depth = "32-bit float"; break;
        case CV_64F: depth = "64-bit float"; break;
        default: depth = "16-bit float"; break;
    }
    VL_ImageHeader layout;
    layout.samples = static_cast<std::uint64_t>(image.channels());
    const std::string described = VL_describeImageKind(layout);  // "0-bit <layout>"
    return depth + described.substr(described.find(' '));
}

std::string VL_sequenceFrameProblem(const std::string& path, const cv::Mat& image, const cv::Mat& first) {
    if (image.empty()) return "could not load input: " + path + " (" + VL_unreadableImageReason(path) + ")";
    if (image.size() == first.size() && image.type() == first.type()) return {};
    const auto described = [](const cv::Mat& m) {
        return std::to_string(m.cols) + " x " + std::to_string(m.rows) + " " + VL_describeMatKind(m);
    };
    return "the input " + path + " is a " + described(image) + " image; every frame must be a " + described(first) +
           " image like the first";
}
