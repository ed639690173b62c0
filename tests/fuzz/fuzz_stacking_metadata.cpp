// Stacking metadata helpers: integers read as the standard conversion reads
// them (0 where it would fail), slugs and CFA tokens keep only what they
// promise and are stable when applied again, exact numbers read back to the
// same double, and aliased keys read back what was written.
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "stacking/grouping.h"
#include "stacking/metadata.h"
#include "stacking/normalization.h"

namespace vs = velmora::stacking;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::string first = input.text(40);
    const std::string second = input.text(40);
    double number = 0.0;
    const std::string raw = input.text(8) + std::string(8, '\0');
    std::memcpy(&number, raw.data(), sizeof number);

    velmora::imaging::ImageBuffer image;
    image.metadata["FIRST"] = first;
    image.metadata["SECOND"] = second;

    // The first key with a non-empty value wins; a missing key is skipped.
    const std::string found = vs::findMetadataValue(image.metadata, {"MISSING", "FIRST", "SECOND"});
    FUZZ_CHECK(found == (!first.empty() ? first : second));

    int expected = 0;
    try {
        expected = std::stoi(found);
    } catch (const std::logic_error&) {
        expected = 0;
    }
    FUZZ_CHECK(vs::metadataInteger(image.metadata, {"MISSING", "FIRST", "SECOND"}) == expected);

    const std::string slug = vs::metadataSlug(first, "fallback");
    if (slug != "fallback") {
        for (const char c : slug) {
            FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
        }
        FUZZ_CHECK(vs::metadataSlug(slug, "fallback") == slug);
    }

    const std::string cfa = vs::normalizeCfaToken(second);
    FUZZ_CHECK(cfa.find_first_of("'\" abcdefghijklmnopqrstuvwxyz") == std::string::npos);
    FUZZ_CHECK(vs::normalizeCfaToken(cfa) == cfa);

    if (std::isfinite(number)) {
        const std::string exact = vs::formatExactMetadataNumber(number);
        image.metadata["VALUE"] = exact;
        const double back = vs::metadataDouble(image, "VALUE", std::nan(""));
        FUZZ_CHECK(std::memcmp(&back, &number, sizeof back) == 0);
    }
    FUZZ_CHECK(vs::metadataDouble(image, "MISSING", 1.5) == 1.5);

    vs::writeAliasedMetadata(image.metadata, vs::kQualityKey, first);
    FUZZ_CHECK(vs::readAliasedMetadata(image.metadata, vs::kQualityKey) == first);
    FUZZ_CHECK(image.metadata[std::string(vs::kQualityKey.alias)] == first);
    return 0;
}
