// The tone request reader and protocol: a chunk request either fails with a
// message of the effect's table or describes a block that matches the bytes
// sent; every setting lands inside its row's range; previews keep their
// target limit; regions resolve inside the image or are refused in words; a
// key of the wrong kind or unknown is refused naming it; 8- and 16-bit components
// survive the float round trip.
#include <cmath>
#include <stdexcept>
#include <string>

#include "effects/arcsinh_glue.h"
#include "effects/dynamic_contrast_glue.h"
#include "effects/milky_way_glue.h"
#include "effects/tone_protocol.h"
#include "fuzz_check.h"

namespace {

// A refusal of a key that is present with a value of another kind or outside
// its list names the key first; one the effect does not read is named after
// the request's name.
bool namesAKey(const std::string& message) {
    return message.rfind('"', 0) == 0 ||
           (message.rfind("The ", 0) == 0 && message.find(" request holds the key \"") != std::string::npos);
}

template <typename Settings>
void checkChunk(const VL_JsonKeys& keys, const VL_ToneDescriptor<Settings>& effect, bool banded,
                const std::string& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    try {
        const VL_ToneChunk<Settings> chunk = VL_readToneChunk(keys, effect, banded, data, bytes.size());
        FUZZ_CHECK(chunk.width >= 1 && chunk.height >= 1);
        FUZZ_CHECK(chunk.pixels == static_cast<std::uint64_t>(chunk.width) * static_cast<std::uint64_t>(chunk.height));
        FUZZ_CHECK(chunk.pixels <= VL_kToneChunkMaxPixels);
        FUZZ_CHECK(chunk.componentSize == 8 || chunk.componentSize == 16 || chunk.componentSize == 32);
        FUZZ_CHECK(chunk.expectedBytes == bytes.size());
        FUZZ_CHECK(chunk.expectedBytes == chunk.pixels * 3 * static_cast<std::uint64_t>(chunk.componentSize / 8));
        FUZZ_CHECK(chunk.outputTop >= 0 && chunk.outputHeight >= 1);
        FUZZ_CHECK(std::int64_t{chunk.outputTop} + chunk.outputHeight <= chunk.height);
        for (const auto& row : effect.settings) {
            const double value = chunk.settings.*row.field;
            FUZZ_CHECK(value >= row.minimum && value <= row.maximum);
        }
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        const VL_ToneTexts& t = effect.texts;
        auto is = [&](const char* text) { return text != nullptr && message == text; };
        FUZZ_CHECK(is(t.chunkOutputRows) || is(t.chunkComponentSize) || is(t.chunkTooLarge) ||
                   (t.chunkByteCount != nullptr && message.rfind(t.chunkByteCount, 0) == 0) || namesAKey(message));
    }
}

void checkRoundTrip(const std::string& bytes, std::int32_t componentSize) {
    const std::uint64_t components = bytes.size() / static_cast<std::size_t>(componentSize / 8);
    if (components == 0) return;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto values = VL_toneComponentsToFloat(data, components, componentSize);
    for (std::uint64_t i = 0; i < components; ++i) FUZZ_CHECK(values[i] >= 0.0f && values[i] <= 1.0f);
    const auto back = VL_toneFloatToComponents(values.get(), components, componentSize);
    FUZZ_CHECK(back.size() == components * static_cast<std::uint64_t>(componentSize / 8));
    FUZZ_CHECK(std::equal(back.begin(), back.end(), data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::uint8_t flags = input.byte();
    const std::string request = input.text(4096);
    const std::string bytes = input.rest();
    const VL_JsonKeys keys(request);

    // Each effect reads its chunks the way its glue does: Arcsinh whole,
    // Milky Way in output bands; Dynamic Contrast takes bands of the cache.
    checkChunk(keys, VL_kArcsinhTone, false, bytes);
    checkChunk(keys, VL_kMilkyWayTone, true, bytes);
    try {
        const VL_ToneBandRequest band = VL_readToneBandRequest(keys);
        FUZZ_CHECK(band.width >= 1 && band.height >= 1 && band.sourceTop >= 0);
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        FUZZ_CHECK(namesAKey(message) || message.rfind("The band request has no \"generation\"", 0) == 0);
    }
    try {
        const auto contrast = VL_readToneSettings(keys, VL_kDynamicContrastTone);
        for (const auto& row : VL_kDynamicContrastTone.settings) {
            FUZZ_CHECK(contrast.*row.field >= row.minimum && contrast.*row.field <= row.maximum);
        }
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(namesAKey(e.what()));
    }

    // A preview request without a cancel generation never touches the
    // process's generation; one with it only raises it.
    if (request.find("cancelGeneration") == std::string::npos) {
        try {
            const VL_TonePreviewRequest preview = VL_beginTonePreview(keys, VL_kArcsinhTexts);
            FUZZ_CHECK(preview.targetWidth >= 1 && preview.targetHeight >= 1);
            FUZZ_CHECK(static_cast<std::uint64_t>(preview.targetWidth) * static_cast<std::uint64_t>(preview.targetHeight) <=
                       VL_kTonePreviewMaxPixels);
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            // A refusal for a missing key names that key.
            const bool namesKey = message.rfind("The preview request needs \"target", 0) == 0 ||
                                  message.rfind("The preview request has no \"generation\"", 0) == 0;
            FUZZ_CHECK(message == VL_kArcsinhTexts.previewPayload ||
                       message.rfind(VL_kArcsinhTexts.previewTooLarge, 0) == 0 || namesKey || namesAKey(message));
        }
    }

    const std::int32_t width = static_cast<std::int32_t>(input.number(5000)) + 1;
    const std::int32_t height = static_cast<std::int32_t>(flags >> 1) + 1;
    try {
        const VL_ToneRegion region = VL_resolveToneRegion(
            VL_toneRoundedInt(keys, "regionLeft", 0), VL_toneRoundedInt(keys, "regionTop", 0),
            VL_toneRoundedInt(keys, "regionRight", 0), VL_toneRoundedInt(keys, "regionBottom", 0), width, height);
        FUZZ_CHECK(0 <= region.x0 && region.x0 < region.x1 && region.x1 <= width);
        FUZZ_CHECK(0 <= region.y0 && region.y0 < region.y1 && region.y1 <= height);
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        FUZZ_CHECK(namesAKey(message) || message.find(" lies wholly outside the ") != std::string::npos);
    }

    checkRoundTrip(bytes, 8);
    checkRoundTrip(bytes, 16);
    return 0;
}
