// Temporary-image readiness: any file head gives a verdict with a reason
// exactly when it is not ready, a ready file is a PNG or TIFF of the
// documented minimum size, and a file size claimed larger or smaller than the
// file never makes a check read past it. The head description is the hex of
// the first 16 bytes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_check.h"
#include "images/temp_images.h"
#include "text/text_files.h"

namespace {

const std::string& scratchPath() {
    static const std::string path = "/tmp/velmora-fuzz-image-" + std::to_string(getpid()) + ".bin";
    return path;
}

std::string referenceHead(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(bytes[i]));
        out += (i > 0 ? " " : "") + std::string(pair);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::uint8_t claim = input.byte();
    const std::string bytes = input.rest();
    FUZZ_CHECK(VL_writeTextFile(scratchPath(), bytes));
    FUZZ_CHECK(VL_describeFileHead(scratchPath()) == referenceHead(bytes));

    // The true size, and a claimed one that is off in either direction.
    const std::uint64_t claims[] = {bytes.size(), bytes.size() + claim, claim <= bytes.size() ? bytes.size() - claim : 0};
    for (const std::uint64_t fileSize : claims) {
        std::string container = "unset";
        std::string reason = "unset";
        const bool ready = VL_validateTemporaryImage(scratchPath(), fileSize, container, reason);
        FUZZ_CHECK(reason != "unset");
        FUZZ_CHECK(ready == reason.empty());
        if (ready) {
            FUZZ_CHECK(container == "PNG" || container == "TIFF");
            FUZZ_CHECK(fileSize >= (container == "PNG" ? 45u : 16u));
        }
        std::string tiffReason;
        if (VL_validateTiffReadiness(scratchPath(), fileSize, tiffReason)) FUZZ_CHECK(tiffReason.empty());
        std::string pngReason;
        if (VL_validatePngReadiness(scratchPath(), fileSize, pngReason)) FUZZ_CHECK(pngReason.empty());
    }
    return 0;
}
