// Base64, '|' fields and their decimal conversions, and the key-based JSON reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "text/base64.h"
#include "text/fields.h"
#include "text/json_reader.h"

#include "native/support.h"
#include "fixtures/numbers.h"

namespace {

using velmora::nativetest::messageOf;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesWithFillOnlyAtTheEnd) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd\x01", "//79AQ=="},
    };
    // A short last group is filled up with '='. In the last case ff fe fd splits into the six-bit
    // values 63, 63, 59 and 61, giving "//79", and the lone 01 gives "AQ==".
    for (const auto& c : cases) EXPECT_EQ(VL_base64Encode(bytesOf(c.input)), c.expected) << c.input;
}

// Malformed text raises no error in these cases; decoding gives the whole bytes gathered so far.
// "Zm9vYg" holds 36 bits: the four bytes of "foob" and four spare bits that are dropped.
TEST(Base64, DecodesLeniently) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"Zm9vYmFy", "foobar"},
        {"Zm9v YmFy\r\n", "foobar"},   // blanks and line breaks are skipped
        {"Zm9vYg==", "foob"},
        {"Zm9vYg", "foob"},             // fill characters are not required
        {"Zm9vYg==Zm9v", "foob"},       // the first '=' ends decoding
        {"=Zm9v", ""},
        {"Z", ""},                      // six bits make no byte
        {"Zm9vY", "foo"},               // a dangling character adds nothing
        {"Zm-9_v", "foo"},              // URL-safe characters are skipped, not decoded
    };
    for (const auto& c : cases) EXPECT_EQ(VL_base64Decode(c.text), bytesOf(c.expected)) << c.text;
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(255 - i);
    // Lengths 256, 255, 254 and 253 leave 1, 0, 2 and 1 bytes over after groups of three, so each
    // possible tail is met.
    for (std::size_t cut = 0; cut < 4; ++cut) {
        const std::vector<std::uint8_t> bytes(all.begin(), all.end() - static_cast<std::ptrdiff_t>(cut));
        const std::string text = VL_base64Encode(bytes);
        // The division rounds up to whole groups and must come before the multiplication: 256
        // bytes give 258 / 3 * 4 = 344 characters, and 254 bytes give 256 / 3 * 4 = 340.
        EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        EXPECT_EQ(VL_base64Decode(text), bytes);
    }
}

// A document's pixels are encoded on several threads: the text is the same
// as the bytes' encoded piece by piece, at every tail length.
TEST(Base64, LargeBlocksEncodeAsTheirPiecesDo) {
    std::vector<std::uint8_t> all(3u << 20);
    // The fixed seed gives the same bytes on every run. The top byte is taken because the low bits
    // of such a wrapping generator repeat after short periods.
    std::uint32_t state = 12345;
    for (std::uint8_t& b : all) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    for (std::size_t cut = 0; cut < 3; ++cut) {
        SCOPED_TRACE(cut);
        const std::vector<std::uint8_t> bytes(all.begin(), all.end() - static_cast<std::ptrdiff_t>(cut));
        const std::string text = VL_base64Encode(bytes);
        // Asserted rather than expected: with a text too short, substr below could be given a
        // start past the end and throw.
        ASSERT_EQ(text.size(), VL_base64EncodedSize(bytes.size()));
        // Each start must be a multiple of three, since only there does a new group of four
        // characters begin: byte 393216 falls at character 393216 / 3 * 4 = 524288. A start inside
        // a group would encode to different text.
        for (const std::size_t at : {std::size_t{0}, std::size_t{393216}, std::size_t{1u << 20} * 3 - 99}) {
            // Pieces are 3000 bytes, whole groups that need no fill, except the last, which has
            // only 99, 98 or 97 bytes left and so ends just as the full text does.
            const std::size_t end = std::min(bytes.size(), at + 3 * 1000);
            const std::string piece = VL_base64Encode(bytes.data() + at, end - at);
            EXPECT_EQ(text.substr(at / 3 * 4, piece.size()), piece) << at;
        }
        EXPECT_EQ(VL_base64Decode(text), bytes);
    }
}

// The limit caps the number of fields, and the last field allowed keeps the remaining text with
// its separators. A limit of 0 acts like 1, and empty text still gives one empty field.
TEST(PipeFields, SplitsIntoAtMostTheLimit) {
    const struct {
        std::string text;
        std::uint64_t limit;
        std::vector<std::string> expected;
    } cases[] = {
        {"a|b|c", 2, {"a", "b|c"}},
        {"a|b|c", 3, {"a", "b", "c"}},
        {"a|b|c", 9, {"a", "b", "c"}},
        {"a|b|c", 1, {"a|b|c"}},
        {"a|b|c", 0, {"a|b|c"}},
        {"|", 3, {"", ""}},
        {"", 3, {""}},
        {"a|", 3, {"a", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(VL_splitPipeFields(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
}

// Leading blanks and a '+' are accepted, and reading stops at the first character that cannot
// belong to the number, so "7|9" gives 7. The second argument is the field name that the error
// messages quote.
TEST(PipeFields, ConvertsLikeTheStandardDecimalConversions) {
    EXPECT_EQ(VL_fieldToInt32(" 42", "w"), 42);
    EXPECT_EQ(VL_fieldToInt32("16px", "w"), 16);
    EXPECT_EQ(VL_fieldToInt32("+7", "w"), 7);
    EXPECT_EQ(VL_fieldToInt32("-3", "w"), -3);
    EXPECT_EQ(VL_fieldToUint64("18446744073709551615", "w"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(VL_fieldToUint64("7|9", "w"), 7u);
    EXPECT_EQ(VL_fieldToDouble(" 0.5x", "w"), 0.5);
    EXPECT_TRUE(std::isnan(VL_fieldToDouble("nan", "w")));

    const struct {
        // A lambda without captures converts to this plain function pointer, so one table can hold
        // all three converters; to_string only gives them a common return type.
        std::string (*convert)(const std::string&);
        std::string field;
        std::string message;
    } failures[] = {
        {[](const std::string& f) { return std::to_string(VL_fieldToInt32(f, "w")); }, "px16",
         "The field \"w\" must be a whole number, not \"px16\"."},
        {[](const std::string& f) { return std::to_string(VL_fieldToInt32(f, "w")); }, "",
         "The field \"w\" must be a whole number, not \"\"."},
        {[](const std::string& f) { return std::to_string(VL_fieldToInt32(f, "w")); }, "2147483648",
         "The field \"w\" is out of range: \"2147483648\"."},
        {[](const std::string& f) { return std::to_string(VL_fieldToInt32(f, "w")); }, "-2147483649",
         "The field \"w\" is out of range: \"-2147483649\"."},
        {[](const std::string& f) { return std::to_string(VL_fieldToUint64(f, "w")); }, "x1",
         "The field \"w\" must be a whole number of 0 or more, not \"x1\"."},
        {[](const std::string& f) { return std::to_string(VL_fieldToUint64(f, "w")); }, "18446744073709551616",
         "The field \"w\" is out of range: \"18446744073709551616\"."},
        // A leading '-' is refused rather than wrapped to 2^64 - 1.
        {[](const std::string& f) { return std::to_string(VL_fieldToUint64(f, "w")); }, "-1",
         "The field \"w\" must be a whole number of 0 or more, not \"-1\"."},
        {[](const std::string& f) { return std::to_string(VL_fieldToUint64(f, "w")); }, "  -0",
         "The field \"w\" must be a whole number of 0 or more, not \"  -0\"."},
        {[](const std::string& f) { return std::to_string(VL_fieldToDouble(f, "w")); }, "amount",
         "The field \"w\" must be a number, not \"amount\"."},
        {[](const std::string& f) { return std::to_string(VL_fieldToDouble(f, "w")); }, "1e999",
         "The field \"w\" is out of range: \"1e999\"."},
    };
    // Text that does not start with a number and a number that does not fit get different
    // messages. The limits are tested one step outside, such as 2147483648 for int32. For uint64
    // the minus sign itself is refused, even before a zero.
    for (const auto& f : failures) EXPECT_EQ(messageOf([&] { f.convert(f.field); }), f.message) << f.field;
}

TEST(PipeFields, SaturatesDoublesThatLeaveTheIntegerRange) {
    using velmora::fixtures::kNaN;
    const struct {
        double value;
        std::int32_t toInt32;
        std::uint64_t toUint64;
        std::int32_t rounded;
    } cases[] = {
        {2.5, 2, 2, 3},
        {-2.5, -2, 0, -3},
        {2.49, 2, 2, 2},
        {1e12, std::numeric_limits<std::int32_t>::max(), 1000000000000u, std::numeric_limits<std::int32_t>::max()},
        {-1e12, std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::min()},
        {1e30, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint64_t>::max(),
         std::numeric_limits<std::int32_t>::max()},
        {kNaN, 0, 0, 0},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max(),
         std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int32_t>::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VL_saturateToInt32(c.value), c.toInt32) << c.value;
        EXPECT_EQ(VL_saturateToUint64(c.value), c.toUint64) << c.value;
        EXPECT_EQ(VL_roundToInt32(c.value), c.rounded) << c.value;
    }
}

TEST(JsonReader, FindsTheFirstQuotedKeyAndItsValue) {
    const struct {
        std::string text;
        std::string key;
        double expected;
    } cases[] = {
        {R"({"targetWidth":5,"width":7})", "width", 7},  // quotes keep a suffix from matching
        {R"({"width":1,"width":2})", "width", 1},
        {R"({"o":{"k":3},"k":4})", "k", 3},              // nesting is not understood
        {R"({"a":"k","b":1,"k":2})", "k", 1},            // a value equal to the key counts as the key
        {"{\"k\" :\t\n 7}", "k", 7},
        {R"({"k":-3.5e1})", "k", -35},
        {R"({"k":0x1A})", "k", 0},
        {R"({"k":1.2.3})", "k", 1.2},
        {R"({"k":"5"})", "k", -1},
        {R"({"k":null})", "k", -1},
        {R"({"k":true})", "k", -1},
        {R"({"k":Infinity})", "k", -1},
        {R"({"k":NaN})", "k", -1},
        {R"({"k":1e999})", "k", -1},
        {R"({"k":1e-400})", "k", -1},
        {R"({"x":1})", "k", -1},
        {R"({"k")", "k", -1},                           // the key is the last thing
        {R"({"k" 5})", "k", -1},                        // no ':' after it
        {R"({"k":)", "k", -1},
    };
    // The default -1 equals none of the numbers read in the table, so a fallback cannot pass for a
    // read value. The search for ':' runs on past other text: after the value "k" it skips ,"b"
    // and reads the 1.
    for (const auto& c : cases) EXPECT_EQ(VL_jsonNumber(c.text, c.key, -1), c.expected) << c.text;
    // The offset points past the blanks after ':' and may equal the text's length, here 7, so a
    // caller has to check it against the end before reading a character.
    EXPECT_EQ(VL_jsonValueOffset("{\"k\":  ", "k"), 7u);
    EXPECT_EQ(VL_jsonValueOffset("{\"k\"", "k"), VL_kJsonNotFound);
}

// A backslash is dropped and the character after it is kept as it is, so \n reads as n. An escaped
// quote does not close the string, and a string left open gives the default.
TEST(JsonReader, ReadsStringsAndTruthValues) {
    const struct {
        std::string text;
        std::string expected;
    } strings[] = {
        {R"({"s":"plain"})", "plain"},
        {R"({"s":"a\nb"})", "anb"},
        {R"({"s":"say \"hi\" \\ ok"})", R"(say "hi" \ ok)"},
        {R"({"s":"\u0041"})", "u0041"},
        {R"({"s":"open)", "<default>"},
        {R"({"s":"ends in \")", "<default>"},
        {R"({"s":5})", "<default>"},
        {R"({"s":"")", ""},
    };
    for (const auto& c : strings) EXPECT_EQ(VL_jsonString(c.text, "s", "<default>"), c.expected) << c.text;

    const struct {
        std::string value;
        bool whenDefaultFalse;
        bool whenDefaultTrue;
    } truths[] = {
        {"true", true, true},   {"false", false, false}, {"trueish", true, true}, {"falsey", false, false},
        {"1", false, true},     {"0", false, true},      {"True", false, true},   {"\"true\"", false, true},
        {"tru", false, true},
    };
    // Running both defaults tells a value that was read from one that fell back. Only the start of
    // the value is compared, so "trueish" is true, while "1", "True" and a quoted "true" return
    // the default.
    for (const auto& c : truths) {
        const std::string text = "{\"b\":" + c.value;
        EXPECT_EQ(VL_jsonBool(text, "b", false), c.whenDefaultFalse) << c.value;
        EXPECT_EQ(VL_jsonBool(text, "b", true), c.whenDefaultTrue) << c.value;
    }
}

}  // namespace
