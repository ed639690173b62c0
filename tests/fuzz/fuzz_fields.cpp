// Pipe fields and decimal conversions: a split gives back its text when
// joined and never more fields than asked; each conversion answers what the
// standard conversion it mirrors answers (value or exception kind); the
// saturating rules stay inside the type for every double.
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "text/fields.h"

namespace {

// Outcome of a conversion: its value as text, or the kind of its exception.
template <typename Convert>
std::string outcome(Convert convert) {
    try {
        return "value " + convert();
    } catch (const std::invalid_argument&) {
        return "invalid";
    } catch (const std::out_of_range&) {
        return "range";
    }
}

std::string bitsOf(double value) {
    if (std::isnan(value)) return "nan";
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return std::to_string(bits);
}

double referenceSaturate(double value, double low, double high) {
    if (std::isnan(value)) return 0.0;
    if (value <= low) return low;
    if (value >= high) return high;
    return std::trunc(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::uint32_t maxFields = input.number(6);
    const std::string text = input.rest();

    const auto fields = VL_splitPipeFields(text, maxFields);
    FUZZ_CHECK(!fields.empty() && fields.size() <= std::max<std::uint32_t>(maxFields, 1));
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i + 1 < fields.size()) FUZZ_CHECK(fields[i].find('|') == std::string::npos);
        joined += (i > 0 ? "|" : "") + fields[i];
    }
    FUZZ_CHECK(joined == text);
    if (fields.size() < std::max<std::uint32_t>(maxFields, 1)) FUZZ_CHECK(fields.back().find('|') == std::string::npos);

    for (const auto& field : fields) {
        FUZZ_CHECK(outcome([&] { return std::to_string(VL_fieldToInt32(field, "f")); }) ==
                   outcome([&] { return std::to_string(std::stoi(field)); }));
        const std::size_t first = field.find_first_not_of(" \t\n\v\f\r");
        const bool negative = first != std::string::npos && field[first] == '-';
        FUZZ_CHECK(outcome([&] { return std::to_string(VL_fieldToUint64(field, "f")); }) ==
                   (negative ? "invalid" : outcome([&] { return std::to_string(std::stoull(field)); })));
        FUZZ_CHECK(outcome([&] { return bitsOf(VL_fieldToDouble(field, "f")); }) ==
                   outcome([&] { return bitsOf(std::stod(field)); }));
    }

    // Every 8-byte window of the text read as a double, NaNs and infinities included.
    for (std::size_t at = 0; at + 8 <= text.size() && at < 64; at += 8) {
        double value = 0.0;
        std::memcpy(&value, text.data() + at, sizeof value);
        const double i32 = referenceSaturate(value, -2147483648.0, 2147483647.0);
        FUZZ_CHECK(static_cast<double>(VL_saturateToInt32(value)) == i32);
        FUZZ_CHECK(static_cast<double>(VL_roundToInt32(value)) ==
                   referenceSaturate(std::isnan(value) ? value : std::round(value), -2147483648.0, 2147483647.0));
        const std::uint64_t u64 = VL_saturateToUint64(value);
        if (std::isnan(value) || value <= 0.0) {
            FUZZ_CHECK(u64 == 0);
        } else if (value >= 18446744073709551616.0) {
            FUZZ_CHECK(u64 == std::numeric_limits<std::uint64_t>::max());
        } else {
            FUZZ_CHECK(u64 == static_cast<std::uint64_t>(value));
        }
    }
    return 0;
}
