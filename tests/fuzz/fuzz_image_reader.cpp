// The image reader on any file: its header is sized without reading past
// the bytes, a file is refused only when its header declares more than the
// limits, the memory budget (fixed small here, so a bomb is refused rather
// than decoded) or the compression ratio allows, or its TIFF directory gives
// a layout tag readers could take two ways; an image that decodes has the
// size its header declared,
// and an unreadable file always gets a reason. The check of a file's bytes
// before any decode agrees with the read: a file it calls sound reads as its
// header says, one it calls damaged never reads.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "caches/live_caches.h"
#include "fuzz_check.h"
#include "images/image_header.h"
#include "images/image_integrity.h"
#include "images/opencv_loader.h"
#include "images/temp_images.h"
#include "text/text_files.h"

namespace {

constexpr std::uint64_t kBudget = 64ull << 20;

const std::string& scratchPath() {
    static const std::string path = "/tmp/velmora-fuzz-reader-" + std::to_string(getpid()) + ".img";
    return path;
}

bool prepared() {
    std::string error;
    FUZZ_CHECK(VL_ensureOpenCvLoaded(error));
    VL_setAvailableMemoryProbe([]() -> std::optional<std::uint64_t> { return kBudget + VL_kLiveCacheMemoryReserve; });
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = prepared();
    (void)ready;
    FuzzInput input(data, size);
    const bool gray = (input.byte() & 1) != 0;
    const std::string bytes = input.rest();
    const VL_ImageHeader header =
        VL_readImageHeader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    const std::uint64_t decoded = VL_decodedImageBytes(header);
    const bool beyond =
        header.width > VL_kLongestImageSide || header.height > VL_kLongestImageSide ||
        header.width * header.height > VL_kMostImagePixels || decoded > kBudget ||
        (decoded > VL_kRatioFreeDecodedBytes && decoded / VL_kMostDecodedBytesPerFileByte > bytes.size()) ||
        header.codecBytes > kBudget - std::min(decoded, kBudget) ||
        header.layoutFault == VL_TiffLayoutFault::kAmbiguous;

    FUZZ_CHECK(VL_writeTextFile(scratchPath(), bytes));
    cv::Mat image;
    VL_ImageRead answer = VL_ImageRead::kUndecodable;
    try {
        answer = VL_readImageFile(scratchPath(), gray ? cv::IMREAD_GRAYSCALE : cv::IMREAD_UNCHANGED, image);
    } catch (const VL_ImageRefused& refused) {
        FUZZ_CHECK(beyond);
        FUZZ_CHECK(std::string(refused.what()).find(scratchPath()) != std::string::npos);
        return 0;
    }
    VL_ImageHeader checked;
    const VL_ImageIntegrity verdict =
        VL_checkImageBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), checked);
    if (verdict == VL_ImageIntegrity::kDamaged) FUZZ_CHECK(answer != VL_ImageRead::kDecoded);
    if (verdict == VL_ImageIntegrity::kSound && !gray) {
        FUZZ_CHECK(answer == VL_ImageRead::kDecoded);
        FUZZ_CHECK(static_cast<std::uint64_t>(image.channels()) == checked.samples &&
                   image.elemSize1() == checked.bytesPerSample);
    }
    if (answer == VL_ImageRead::kDecoded) {
        FUZZ_CHECK(!header.container.empty() && !beyond);
        // A gray read turns a JPEG by its orientation tag: the sides may swap.
        FUZZ_CHECK(static_cast<std::uint64_t>(image.cols) * static_cast<std::uint64_t>(image.rows) ==
                   header.width * header.height);
    } else {
        FUZZ_CHECK(image.empty());
        FUZZ_CHECK(!VL_unreadableImageReason(scratchPath()).empty());
    }
    return 0;
}
