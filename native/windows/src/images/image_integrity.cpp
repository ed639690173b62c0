#include "images/image_integrity.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "images/byte_view.h"
#include "images/memory_budget.h"
#include "images/temp_images.h"
#include "images/tiff_bands.h"
#include "os.h"
#include "runtime/parallel.h"

namespace {

constexpr std::uint64_t kMaxFileBytes = 1610612736ull;  // what the loader reads at most: 1.5 GiB

// The head of a TIFF read first, for a directory that comes before the data.
constexpr std::uint64_t kTiffHeadBytes = std::uint64_t{1} << 20;

// The file bytes held at once by checks side by side.
constexpr std::uint64_t kCheckBudget = std::uint64_t{512} << 20;

// How long a file judged damaged is watched for a writer, as the loader does.
constexpr std::chrono::milliseconds kWriterSettle{100};

// Eight tables, one per byte of a 64-bit step: a frame's checksum at several
// GB/s, far below the cost of decoding it.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables makeCrcTables() {
    CrcTables t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (std::uint32_t n = 0; n < 256; ++n) {
        for (std::size_t k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xff];
    }
    return t;
}

constexpr CrcTables kCrcTables = makeCrcTables();

constexpr std::array<unsigned char, 8> kPngSignature = {137, 'P', 'N', 'G', 13, 10, 26, 10};

bool isChunkLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The checksum of a chunk's type and data, in pieces with a look at `stop`
// between them: a frame of a gigabyte takes a good part of a second. Nothing
// when it was stopped.
std::optional<std::uint32_t> chunkCrc(const unsigned char* from, std::size_t count, const std::function<bool()>& stop) {
    constexpr std::size_t kPiece = std::size_t{32} << 20;
    std::uint32_t crc = 0;
    for (std::size_t done = 0; done < count; done += kPiece) {
        if (done > 0 && stop && stop()) return std::nullopt;
        crc = VL_crc32(from + done, std::min(kPiece, count - done), crc);
    }
    return crc;
}

// A PNG whose container the loader takes as whole (its header and its end
// chunk at the tail are there), walked chunk by chunk.
VL_ImageIntegrity checkPng(const unsigned char* bytes, std::size_t size, const std::function<bool()>& stop) {
    const VL_ByteView file{bytes, size, false};
    // The loader's readiness rules: anything short of them may still be written.
    static constexpr unsigned char kIhdr[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (size < 45 || !std::equal(std::begin(kIhdr), std::end(kIhdr), bytes + 8) || file.at(16, 4) == 0 ||
        file.at(20, 4) == 0 || !std::equal(bytes + size - 8, bytes + size - 4, "IEND")) {
        return VL_ImageIntegrity::kUnsure;
    }
    bool plainKind = false;
    bool sawData = false;
    bool ancillaryFault = false;
    constexpr std::uint64_t kBetweenLooks = std::uint64_t{32} << 20;
    std::uint64_t lookedAt = 0;
    for (std::uint64_t at = 8;;) {
        if (at - lookedAt >= kBetweenLooks) {
            if (stop && stop()) return VL_ImageIntegrity::kUnsure;
            lookedAt = at;
        }
        if (!file.has(at, 12)) return VL_ImageIntegrity::kDamaged;  // the chunks run past the file
        const std::uint64_t length = file.at(at, 4);
        const unsigned char* type = bytes + at + 4;
        if (length > 0x7fffffffu || !file.has(at + 8, length + 4) || !std::all_of(type, type + 4, isChunkLetter)) {
            return VL_ImageIntegrity::kDamaged;
        }
        const bool critical = (type[0] & 0x20) == 0;
        const std::optional<std::uint32_t> crc = chunkCrc(type, static_cast<std::size_t>(length) + 4, stop);
        if (!crc) return VL_ImageIntegrity::kUnsure;
        if (*crc != file.at(at + 8 + length, 4)) {
            // The decoder stops at a critical chunk's fault and passes over an ancillary one's.
            if (critical) return VL_ImageIntegrity::kDamaged;
            ancillaryFault = true;
        }
        const std::string name(reinterpret_cast<const char*>(type), 4);
        if (at == 8) {
            const unsigned char* ihdr = bytes + at + 8;
            const unsigned depth = ihdr[8];
            const unsigned colour = ihdr[9];
            // Compression and filter method 0, no or Adam7 interlace: else the decoder refuses it.
            if (ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] > 1) return VL_ImageIntegrity::kDamaged;
            plainKind = (depth == 8 || depth == 16) && (colour == 0 || colour == 2);
        } else if (name == "IHDR") {
            return VL_ImageIntegrity::kDamaged;
        } else if (name == "IDAT") {
            sawData = true;
        } else if (name == "tRNS") {
            plainKind = false;  // read with an alpha channel added
        } else if (name == "IEND") {
            if (!sawData) return VL_ImageIntegrity::kDamaged;
            return plainKind && !ancillaryFault ? VL_ImageIntegrity::kSound : VL_ImageIntegrity::kUnsure;
        }
        at += 12 + length;
    }
}

// A TIFF or BigTIFF whose first directory the loader's readiness rules find,
// from the file's first `size` bytes of `fileSize`.
VL_ImageIntegrity checkTiff(const unsigned char* bytes, std::size_t size, std::uint64_t fileSize,
                            const VL_ImageHeader& header) {
    const VL_ByteView file{bytes, size, bytes[0] == 'I'};
    if (size < 16) return VL_ImageIntegrity::kUnsure;
    const std::uint64_t version = file.at(2, 2);
    std::uint64_t directory = 0;
    if (version == 42) {
        directory = file.at(4, 4);
    } else if (version == 43 && file.at(4, 2) == 8 && file.at(6, 2) == 0) {
        directory = file.at(8, 8);
    } else {
        return VL_ImageIntegrity::kUnsure;
    }
    if (directory == 0 || directory > size - 2) return VL_ImageIntegrity::kUnsure;
    // The read refuses such a file in its own words, before any check of its data.
    if (header.layoutFault == VL_TiffLayoutFault::kAmbiguous) return VL_ImageIntegrity::kUnsure;
    if (header.layoutFault == VL_TiffLayoutFault::kOutside) return VL_ImageIntegrity::kDamaged;
    switch (VL_judgeTiffData(bytes, size, fileSize)) {
        case VL_TiffData::kWhole:
            return header.width > 0 && header.height > 0 ? VL_ImageIntegrity::kSound : VL_ImageIntegrity::kUnsure;
        case VL_TiffData::kMissing:
            return VL_ImageIntegrity::kDamaged;
        default:
            return VL_ImageIntegrity::kUnsure;
    }
}

bool sameKind(const VL_ImageHeader& a, const VL_ImageHeader& b) {
    return a.width == b.width && a.height == b.height && a.samples == b.samples && a.bytesPerSample == b.bytesPerSample;
}

// Sleeps `pause` in short steps; true when `stop` answered yes meanwhile.
bool sleepUnlessStopped(std::chrono::milliseconds pause, const std::function<bool()>& stop) {
    constexpr std::chrono::milliseconds kStep{20};
    const auto end = std::chrono::steady_clock::now() + pause;
    for (;;) {
        if (stop && stop()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, end - now));
    }
}

// Whether the file starts as a TIFF, with its first megabyte in `head`.
bool readTiffHead(const std::string& path, const std::optional<std::uint64_t>& fileSize, std::string& head) {
    return fileSize && *fileSize <= kMaxFileBytes &&
           velmora::os::readRegularFileRange(path, 0, kTiffHeadBytes, false, head) == velmora::os::FileRead::kRead &&
           head.size() >= 16 && (head.compare(0, 2, "II") == 0 || head.compare(0, 2, "MM") == 0);
}

const unsigned char* bytesOf(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

VL_ImageHeader VL_readTiffFileHeader(const std::string& path, const std::function<bool()>& stop) {
    const std::optional<std::uint64_t> fileSize = velmora::os::regularFileSize(path);
    std::string head;
    if (!readTiffHead(path, fileSize, head)) return {};
    if (head.size() == *fileSize || VL_tiffDirectoryWithin(bytesOf(head), head.size())) {
        return VL_readImageHeader(bytesOf(head), head.size());
    }
    velmora::os::FileBytes bytes;
    if (velmora::os::readRegularFileBytes(path, kMaxFileBytes, bytes, stop) != velmora::os::FileRead::kRead) return {};
    return VL_readImageHeader(bytes.data(), bytes.size());
}

std::uint32_t VL_crc32(const unsigned char* bytes, std::size_t size, std::uint32_t crc) {
    const CrcTables& t = kCrcTables;
    crc = ~crc;
    for (; size >= 8; size -= 8, bytes += 8) {
        const std::uint32_t low = crc ^ (std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                         std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24);
        crc = t[7][low & 0xff] ^ t[6][(low >> 8) & 0xff] ^ t[5][(low >> 16) & 0xff] ^ t[4][low >> 24] ^ t[3][bytes[4]] ^
              t[2][bytes[5]] ^ t[1][bytes[6]] ^ t[0][bytes[7]];
    }
    for (; size > 0; --size, ++bytes) crc = t[0][(crc ^ *bytes) & 0xff] ^ (crc >> 8);
    return ~crc;
}

VL_ImageIntegrity VL_checkImageBytes(const unsigned char* bytes, std::size_t size, VL_ImageHeader& header,
                                     const std::function<bool()>& stop) {
    header = VL_readImageHeader(bytes, size);
    if (bytes == nullptr || size < 8) return VL_ImageIntegrity::kUnsure;  // its signature may still come
    if (std::equal(kPngSignature.begin(), kPngSignature.end(), bytes)) return checkPng(bytes, size, stop);
    if ((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M')) {
        return checkTiff(bytes, size, size, header);
    }
    return header.container.empty() ? VL_ImageIntegrity::kDamaged : VL_ImageIntegrity::kUnsure;
}

VL_ImageIntegrity VL_checkImageFile(const std::string& path, VL_ImageHeader& header,
                                    const std::function<bool()>& stop) {
    const auto judge = [&path, &header, &stop](std::size_t& size) {
        // A TIFF whose directory comes first is judged from its head: its
        // image data need not be read to tell whether it is all there.
        const std::optional<std::uint64_t> fileSize = velmora::os::regularFileSize(path);
        std::string head;
        if (readTiffHead(path, fileSize, head) && head.size() < *fileSize &&
            VL_tiffDirectoryWithin(bytesOf(head), head.size())) {
            size = static_cast<std::size_t>(*fileSize);
            header = VL_readImageHeader(bytesOf(head), head.size());
            return checkTiff(bytesOf(head), head.size(), *fileSize, header);
        }
        velmora::os::FileBytes bytes;
        if (velmora::os::readRegularFileBytes(path, kMaxFileBytes, bytes, stop) != velmora::os::FileRead::kRead) {
            return VL_ImageIntegrity::kUnsure;
        }
        size = bytes.size();
        return VL_checkImageBytes(bytes.data(), bytes.size(), header, stop);
    };
    std::size_t size = 0;
    const VL_ImageIntegrity first = judge(size);
    if (first != VL_ImageIntegrity::kDamaged) return first;
    if (sleepUnlessStopped(kWriterSettle, stop)) return VL_ImageIntegrity::kUnsure;
    std::size_t later = 0;
    const VL_ImageIntegrity second = judge(later);
    return second == VL_ImageIntegrity::kDamaged && later == size ? second : VL_ImageIntegrity::kUnsure;
}

std::optional<std::size_t> VL_firstDamagedFrame(const std::vector<std::string>& paths, std::uint64_t floatCopies,
                                                const std::function<bool()>& stop) {
    const std::size_t count = paths.size();
    if (count == 0) return std::nullopt;
    std::vector<VL_ImageIntegrity> verdicts(count, VL_ImageIntegrity::kUnsure);
    std::vector<VL_ImageHeader> headers(count);
    // Past the first frame the checks cannot vouch for, no verdict counts.
    std::atomic<std::size_t> firstUnsound{count};
    // Sized by the largest file: a cut first frame must not let the others crowd in.
    std::uint64_t fileBytes = 0;
    for (const std::string& path : paths) {
        fileBytes = std::max(fileBytes, std::min(velmora::os::regularFileSize(path).value_or(0), kMaxFileBytes));
    }
    const velmora::runtime::SlicePolicy policy{.unitsPerWorker = std::max<std::uint64_t>(fileBytes, 1),
                                               .wholeUnitsOnly = true,
                                               .caller = velmora::runtime::CallerRole::runsWorkerZero,
                                               .dynamic = true};
    const std::uint64_t workers =
        velmora::runtime::workerCount(policy, kCheckBudget, velmora::runtime::hardwareThreads(), count);
    velmora::runtime::runSlices(policy, count, workers, [&](std::uint64_t slice) {
        const auto i = static_cast<std::size_t>(slice);
        if (i > firstUnsound.load(std::memory_order_relaxed) || (stop && stop())) return;
        verdicts[i] = VL_checkImageFile(paths[i], headers[i], stop);
        if (verdicts[i] == VL_ImageIntegrity::kSound) return;
        std::size_t seen = firstUnsound.load(std::memory_order_relaxed);
        while (i < seen && !firstUnsound.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {}
    });
    if (stop && stop()) return std::nullopt;
    const std::optional<std::uint64_t> budget = VL_liveMemoryBudget();
    for (std::size_t i = 0; i < count; ++i) {
        if (verdicts[i] == VL_ImageIntegrity::kUnsure) return std::nullopt;
        if (verdicts[i] == VL_ImageIntegrity::kSound && !sameKind(headers[i], headers.front())) return std::nullopt;
        // A header the load refuses for its size fails in those words, damaged or not.
        if (headers[i].width > 0 && headers[i].height > 0) {
            try {
                VL_checkDecodedImageSize(paths[i], headers[i], budget, floatCopies);
            } catch (const VL_ImageRefused&) {
                return std::nullopt;
            }
        }
        if (verdicts[i] == VL_ImageIntegrity::kDamaged) return i;
    }
    return std::nullopt;
}

void VL_refuseFramesBeyondMemory(const std::vector<std::string>& paths, std::uint64_t floatCopies) {
    const std::optional<std::uint64_t> budget = VL_liveMemoryBudget();
    for (const std::string& path : paths) {
        const std::optional<std::uint64_t> fileSize = velmora::os::regularFileSize(path);
        std::string head;
        if (!fileSize ||
            velmora::os::readRegularFileRange(path, 0, kTiffHeadBytes, false, head) != velmora::os::FileRead::kRead) {
            continue;  // the load says what became of it
        }
        const VL_ImageHeader header =
            VL_readImageHeader(reinterpret_cast<const unsigned char*>(head.data()), head.size());
        VL_checkTiffLayout(path, header);
        if (header.container.empty() || header.width == 0 || header.height == 0) continue;
        VL_checkDecodedImageSize(path, header, budget, floatCopies);
        VL_checkCompressionRatio(path, header, *fileSize);
    }
}
