/*
 * Checks the helpers that look a value up under several keys, parse it as an integer, clean a
 * Bayer pattern token, store a key together with its short alias and print numbers, plus the pixel
 * count of an image. Each test builds its own small map or image, so no state passes between them
 * and their order does not matter. The exact number format is judged by reading the text back with
 * strtod.
 */
#include "stacking/metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace {

using velmora::imaging::ImageBuffer;
using velmora::imaging::Metadata;
using velmora::stacking::AliasedKey;
using velmora::stacking::findMetadataValue;
using velmora::stacking::formatExactMetadataNumber;
using velmora::stacking::formatMetadataNumber;
using velmora::stacking::kQualityKey;
using velmora::stacking::metadataInteger;
using velmora::stacking::normalizeCfaToken;
using velmora::stacking::pixelCount;
using velmora::stacking::readAliasedMetadata;
using velmora::stacking::writeAliasedMetadata;

TEST(FindMetadataValue, FirstPresentNonEmptyKeyWins) {
    // An empty value counts as absent, so VLBAYER is skipped and BAYERPAT answers. Reversing the
    // list gives RGGB: the order of the keys asked for decides.
    const Metadata cfa = {{"VLBAYER", ""}, {"BAYERPAT", "GRBG"}, {"BAYERPATTERN", "RGGB"}};
    EXPECT_EQ(findMetadataValue(cfa, {"VLBAYER", "BAYERPAT", "BAYERPATTERN"}), "GRBG");
    EXPECT_EQ(findMetadataValue(cfa, {"BAYERPATTERN", "BAYERPAT"}), "RGGB");
    EXPECT_EQ(findMetadataValue(cfa, {"FILTER", "VLFILTER"}), "");
    EXPECT_EQ(findMetadataValue(cfa, {}), "");

    const Metadata lowerCase = {{"bayerpat", "RGGB"}};
    EXPECT_EQ(findMetadataValue(lowerCase, {"BAYERPAT"}), "");  // keys match exactly
}

TEST(MetadataInteger, ReadsTheLeadingDecimalNumber) {
    struct Case {
        std::string value;
        std::int32_t expected;
    };
    // One sign may precede the digits but must touch them, so "- 3" gives 0. A number outside the
    // 32-bit range also gives 0, not the nearest limit, hence the two limits and the values one
    // past them.
    const Case cases[] = {
        {" 7", 7},
        {"-3", -3},
        {"+5", 5},
        {"12abc", 12},
        {"\t\n 42 ", 42},
        {"00012", 12},
        {"0x1A", 0},  // base 10 only: the 0 before the x
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"abc", 0},
        {"", 0},
        {"- 3", 0},
        {"99999999999", 0},  // beyond 32 bits
        {"2147483648", 0},
        {"-2147483649", 0},
        {"123456789012345678901234567890", 0},
    };
    for (const Case& c : cases) {
        const Metadata metadata = {{"XBAYROFF", c.value}};
        EXPECT_EQ(metadataInteger(metadata, {"XBAYROFF"}), c.expected) << '"' << c.value << '"';
    }
    // The empty XBAYROFF is passed over and BAYOFFX supplies 1 before XOFFSET is reached. An
    // absent key gives 0, just as a stored 0 does.
    const Metadata offsets = {{"XBAYROFF", ""}, {"BAYOFFX", "1"}, {"XOFFSET", "0"}};
    EXPECT_EQ(metadataInteger(offsets, {"XBAYROFF", "BAYOFFX", "XOFFSET"}), 1);
    EXPECT_EQ(metadataInteger(offsets, {"YBAYROFF"}), 0);
}

TEST(NormalizeCfaToken, StripsBlanksAndQuotesAndUpperCases) {
    // Quotes and blanks are dropped inside the token as well as around it, while other punctuation
    // stays, as the hyphen of X-TRANS shows.
    const std::pair<std::string, std::string> cases[] = {
        {" 'rg gb' ", "RGGB"}, {"\"bggr\"", "BGGR"}, {" \t\r\n\v\f", ""}, {"GRBG", "GRBG"}, {"g'r\"b g", "GRBG"},
        {"x-trans", "X-TRANS"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalizeCfaToken(in), out) << '"' << in << '"';
}

TEST(PixelCount, ZeroForEmptyOrOverflowingGeometry) {
    struct Case {
        std::uint64_t width, height, count;
    };
    // 2^33 x 2^33 is 2^66 and 2^32 x 2^32 is 2^64, both past 64 bits, so the count is 0. The last
    // case is 2^64 - 2^32, which still fits and must come back whole.
    const Case cases[] = {
        {0, 7, 0}, {7, 0, 0}, {3, 4, 12}, {1ULL << 33, 1ULL << 33, 0}, {1ULL << 32, 1ULL << 32, 0},
        {1ULL << 32, (1ULL << 32) - 1, (1ULL << 32) * ((1ULL << 32) - 1)},
    };
    for (const Case& c : cases) {
        ImageBuffer image;
        image.width = c.width;
        image.height = c.height;
        EXPECT_EQ(pixelCount(image), c.count) << c.width << " x " << c.height;
    }
}

TEST(AliasedMetadata, LongVlKeysAreWrittenTwiceAndTheLongKeyWinsOnRead) {
    Metadata metadata;
    writeAliasedMetadata(metadata, kQualityKey, "81.500000");
    EXPECT_EQ(metadata.at("VLQUALITY"), "81.500000");
    EXPECT_EQ(metadata.at("VLQUAL"), "81.500000");

    // Keys of 8 characters or fewer, or outside the VL family, have no alias.
    writeAliasedMetadata(metadata, AliasedKey{"VLWEIGHT", "VLWGT"}, "1");
    writeAliasedMetadata(metadata, AliasedKey{"FOCALLENGTH", "FOCALLEN"}, "200");
    EXPECT_EQ(metadata.count("VLWGT"), 0U);
    EXPECT_EQ(metadata.count("FOCALLEN"), 0U);

    struct Case {
        const char* longValue;  // nullptr: key absent
        const char* aliasValue;
        std::string expected;
    };
    // The third case has the long key present but empty: the alias must answer as if the key were
    // absent.
    const Case cases[] = {
        {"90", "80", "90"}, {nullptr, "80", "80"}, {"", "80", "80"}, {"90", nullptr, "90"}, {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        Metadata m;
        // A std::string must not be assigned a null pointer, so an absent key is left out of the
        // map.
        if (c.longValue != nullptr) m["VLQUALITY"] = c.longValue;
        if (c.aliasValue != nullptr) m["VLQUAL"] = c.aliasValue;
        EXPECT_EQ(readAliasedMetadata(m, kQualityKey), c.expected);
    }
}

TEST(MetadataNumbers, FixedFormForDisplayExactFormRoundTrips) {
    EXPECT_EQ(formatMetadataNumber(0.5), "0.500000");
    EXPECT_EQ(formatMetadataNumber(-12.0), "-12.000000");
    EXPECT_EQ(formatMetadataNumber(2.0000004), "2.000000");

    // A MAD of a normalized frame is easily below 1e-6: six decimals would read back as 0.
    EXPECT_EQ(formatMetadataNumber(3.2e-7), "0.000000");
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    for (int i = 0; i < 2000; ++i) {
        // Scaling by 2^-30 to 2^30 spreads the samples from below 1e-9 to about 1e9 in size, with
        // both signs. The comparison is exact, so the text must carry enough digits to give back
        // the same double.
        const double value = std::ldexp(mantissa(random), exponent(random));
        const std::string text = formatExactMetadataNumber(value);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }
    EXPECT_EQ(std::strtod(formatExactMetadataNumber(3.2e-7).c_str(), nullptr), 3.2e-7);
    EXPECT_EQ(formatExactMetadataNumber(1.0), "1");
}

}  // namespace
