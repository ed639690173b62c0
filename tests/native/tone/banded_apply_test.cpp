// A document applied band by band, as the script applies a large image, must
// equal one whole-image apply: for every effect and every style, bands taken
// from the shared cache or sent as bytes with their context rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "caches/live_caches.h"
#include "effects/dynamic_contrast_glue.h"
#include "effects/milky_way_glue.h"
#include "effects/orton_glue.h"
#include "effects/star_reduction_glue.h"
#include "fixtures/tone_sky.h"

#include "native/support.h"

namespace {

using velmora::nativetest::littleEndian16;
using velmora::nativetest::publishShared;

// One document row is 48 * 3 = 144 samples, which is 144 bytes at 8 bits and 288 bytes at 16 bits.
constexpr int kWidth = 48;
// The height is not a multiple of kBand on purpose of coverage: the bands are 250, 250 and 120
// rows, so a short last band is checked too.
constexpr int kHeight = 620;
constexpr int kBand = 250;  // band edges at rows 250 and 500

// The document as the host sends it: a skyline (the Milky Way's hardest case),
// stretched so that the glow has light to spread, at 8 or 16 bits.
std::vector<std::uint8_t> documentBytes(int bits) {
    std::vector<float> sky = velmora::fixtures::toneSkyline(kWidth, kHeight, 62);
    // The clamp comes first because the square root of a negative value would be NaN. The root
    // lifts dark values most: 0.04 becomes 0.2, while 1 stays 1.
    for (float& v : sky) v = std::sqrt(std::clamp(v, 0.0f, 1.0f));
    if (bits == 8) {
        std::vector<std::uint8_t> out(sky.size());
        for (std::size_t i = 0; i < sky.size(); ++i) {
            out[i] = static_cast<std::uint8_t>(std::lround(std::clamp(sky[i], 0.0f, 1.0f) * 255.0f));
        }
        return out;
    }
    std::vector<std::uint16_t> samples(sky.size());
    for (std::size_t i = 0; i < sky.size(); ++i) {
        samples[i] = static_cast<std::uint16_t>(std::lround(std::clamp(sky[i], 0.0f, 1.0f) * 65535.0f));
    }
    return littleEndian16(samples);
}

// Widens samples to int so that the differences taken later can go negative without wrapping. At
// 16 bits the low byte comes first: bytes 0x34, 0x12 give 0x1234, or 4660. The loop tests i + 1,
// so an odd last byte would be ignored and empty input gives an empty result.
std::vector<int> samplesOf(const std::vector<std::uint8_t>& bytes, int bits) {
    std::vector<int> out;
    if (bits == 8) return {bytes.begin(), bytes.end()};
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(bytes[i] | (bytes[i + 1] << 8));
    return out;
}

// Yields a JSON fragment without braces, so a caller can put the generation before it and the
// settings after it. The height key carries the rows of the band, not those of the document.
std::string rowsKeys(int top, int rows, int bits) {
    return "\"width\":" + std::to_string(kWidth) + ",\"sourceTop\":" + std::to_string(top) +
           ",\"height\":" + std::to_string(rows) + ",\"componentSize\":" + std::to_string(bits);
}

// Output rows [top, top + rows) of the document in the effect's style.
using Apply = std::function<std::vector<std::uint8_t>(std::uint64_t generation, const std::vector<std::uint8_t>& doc,
                                                      int top, int rows, int bits)>;

// Bytes of document rows [first, last).
std::vector<std::uint8_t> rowBytes(const std::vector<std::uint8_t>& doc, int first, int last, int bits) {
    const std::size_t row = static_cast<std::size_t>(bits / 8) * kWidth * 3;
    return {doc.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(first)),
            doc.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(last))};
}

// The caller of a buffer apply sends the context rows the effect reports.
std::vector<std::uint8_t> withContext(const std::vector<std::uint8_t>& doc, int top, int rows, int bits, int halo,
                                      const std::string& settings,
                                      const std::function<std::vector<std::uint8_t>(const std::string&,
                                                                                    const std::vector<std::uint8_t>&)>& run) {
    // The context is cut at the document's edges. With a halo of 40, the band at row 250 sends
    // rows 210 to 539, while the band at row 0 has nothing above it and starts at its own first
    // row.
    const int first = std::max(0, top - halo);
    const int last = std::min(kHeight, top + rows + halo);
    // outputTop counts from the first row sent, not from the top of the document. In the example
    // of a 40-row halo, the band at 250 asks for height 330, outputTop 40 and outputHeight 250;
    // the first band asks for outputTop 0.
    const std::string request = "{\"width\":" + std::to_string(kWidth) + ",\"height\":" +
                                std::to_string(last - first) + ",\"outputTop\":" + std::to_string(top - first) +
                                ",\"outputHeight\":" + std::to_string(rows) + ",\"componentSize\":" +
                                std::to_string(bits) + settings + "}";
    return run(request, rowBytes(doc, first, last, bits));
}

// The settings start with a comma so they can follow other keys in a request. Where they are
// parsed alone, substr(1) drops that comma before the braces are added.
const std::string kOrtonSettings = ",\"glowStrength\":60";
const std::string kMilkyWaySettings = ",\"enhancementStrength\":80,\"localContrast\":60";

struct Style {
    const char* name;
    Apply apply;
};

// The styles share one signature, so each lambda leaves unnamed the argument it has no use for:
// cache styles find the pixels through the generation, the others slice them from doc.
const Style kStyles[] = {
    {"Orton, bands of the cache",
     [](std::uint64_t generation, const std::vector<std::uint8_t>&, int top, int rows, int bits) {
         const std::string request =
             "{\"generation\":" + std::to_string(generation) + "," + rowsKeys(top, rows, bits) + kOrtonSettings + "}";
         // One request string drives both the load and the apply, so the two agree on the rows and
         // on the settings.
         return VL_applyOrtonSourceBandWithProgress(request, VL_loadOrtonSourceBandWithContext(request), {});
     }},
    {"Orton, bands sent with their context",
     [](std::uint64_t, const std::vector<std::uint8_t>& doc, int top, int rows, int bits) {
         // The halo is worked out from the same settings string that the request carries. Were the
         // two to differ, the context sent could be too short for the blur and the band edges
         // would show it.
         velmora::orton::Settings s = VL_readOrtonSettings("{" + kOrtonSettings.substr(1) + "}");
         const int halo = velmora::orton::HaloRowsForRadius(velmora::orton::BlurRadius(s));
         return withContext(doc, top, rows, bits, halo, kOrtonSettings,
                            [](const std::string& request, const std::vector<std::uint8_t>& bytes) {
                                return VL_applyOrtonBuffer(request, bytes.data(), bytes.size());
                            });
     }},
    {"Milky Way, bands sent with their context",
     [](std::uint64_t, const std::vector<std::uint8_t>& doc, int top, int rows, int bits) {
         const int halo = velmora::milkyway::HaloRows(VL_readMilkyWaySettings("{" + kMilkyWaySettings.substr(1) + "}"));
         return withContext(doc, top, rows, bits, halo, kMilkyWaySettings,
                            [](const std::string& request, const std::vector<std::uint8_t>& bytes) {
                                return VL_applyMilkyWayBuffer(request, bytes.data(), bytes.size());
                            });
     }},
    {"Dynamic Contrast, bands of the cache",
     [](std::uint64_t generation, const std::vector<std::uint8_t>&, int top, int rows, int bits) {
         VL_DynamicContrastChunkResult result;
         VL_applyDynamicContrastChunk(
             result, "{\"generation\":" + std::to_string(generation) + "," + rowsKeys(top, rows, bits) + ",\"strength\":90}",
             {});
         return result.output;
     }},
    {"Star Reduction, bands of the cache",
     [](std::uint64_t generation, const std::vector<std::uint8_t>&, int top, int rows, int bits) {
         return VL_applyStarReductionBuffer("{\"generation\":" + std::to_string(generation) + "," +
                                                rowsKeys(top, rows, bits) + ",\"reduction\":90,\"smallReduction\":90}",
                                            {});
     }},
};

TEST(BandedApply, EveryBandEqualsTheWholeApplyAtEveryBandEdge) {
    for (const int bits : {8, 16}) {
        const std::vector<std::uint8_t> doc = documentBytes(bits);
        // Published once per bit depth; the cache styles then read this same document through its
        // generation, for the whole apply and for every band.
        const std::uint64_t generation =
            publishShared(std::to_string(kWidth) + "|" + std::to_string(kHeight) + "|" + std::to_string(bits), doc);
        // 65535 / 255 = 257, so the tolerance is the same fraction of full range at both depths.
        const int level = bits == 8 ? 1 : 257;  // one 8-bit level
        for (const Style& style : kStyles) {
            // The reference takes the same route as the bands, as a single band of all 620 rows. A
            // difference can then only come from the cutting, not from another entry point.
            const std::vector<int> whole = samplesOf(style.apply(generation, doc, 0, kHeight, bits), bits);
            ASSERT_EQ(whole.size(), static_cast<std::size_t>(kWidth) * kHeight * 3) << style.name;
            std::vector<int> banded;
            for (int top = 0; top < kHeight; top += kBand) {
                const std::vector<int> part =
                    samplesOf(style.apply(generation, doc, top, std::min(kBand, kHeight - top), bits), bits);
                banded.insert(banded.end(), part.begin(), part.end());
            }
            // This must stop the test, because the loop below indexes banded by the size of whole.
            ASSERT_EQ(banded.size(), whole.size()) << style.name;
            int worst = 0;
            int worstRow = 0;
            for (std::size_t i = 0; i < whole.size(); ++i) {
                const int d = std::abs(banded[i] - whole[i]);
                if (d > worst) {
                    worst = d;
                    // There are 144 samples to a row, so sample 36000 is the first of row 250,
                    // just after a band edge. The strict comparison above keeps the first row that
                    // reaches the worst difference, which tells a seam from an error spread
                    // elsewhere.
                    worstRow = static_cast<int>(i / (static_cast<std::size_t>(kWidth) * 3));
                }
            }
            EXPECT_LE(worst, level) << style.name << ", " << bits << " bits: row " << worstRow;
            // The effect did act on the document, so equality is not that of an identity.
            EXPECT_NE(whole, samplesOf(doc, bits)) << style.name;
        }
    }
}

}  // namespace
