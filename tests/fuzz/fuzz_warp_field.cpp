// Warp-field texts: a text is either refused, leaving the identity record, or
// read into a valid field whose own text reads back to the same text; a
// valid field's text never grows on a second round trip.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "registration/warp_field.h"

namespace reg = velmora::registration;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    reg::WarpField field;
    field.sourceWidth = 7;  // a half-read record would keep or mix such values
    if (!reg::parseWarpField(text, field)) {
        const reg::WarpField identity;
        FUZZ_CHECK(field.sourceWidth == 0 && field.sourceHeight == 0 && field.referenceWidth == 0 &&
                   field.referenceHeight == 0);
        FUZZ_CHECK(field.homography == identity.homography);
        FUZZ_CHECK(!field.mesh.enabled && field.mesh.dx.empty() && field.mesh.dy.empty());
        FUZZ_CHECK(reg::serializeWarpField(field).empty());
        return 0;
    }
    FUZZ_CHECK(reg::isWarpFieldValid(field));
    const std::string once = reg::serializeWarpField(field);
    FUZZ_CHECK(!once.empty());
    reg::WarpField again;
    FUZZ_CHECK(reg::parseWarpField(once, again));
    FUZZ_CHECK(reg::serializeWarpField(again) == once);
    FUZZ_CHECK(again.sourceWidth == field.sourceWidth && again.referenceHeight == field.referenceHeight);
    FUZZ_CHECK(again.mesh.dx.size() == field.mesh.dx.size() && again.mesh.enabled == field.mesh.enabled);
    return 0;
}
