// The key-based JSON reader: the one-pass key index answers exactly as the
// single-key readers do, for keys found in the text and keys that are not;
// the outer object's members always lie inside the text, in order.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "text/json_reader.h"

namespace {

// A fallback no JSON string value equals by chance.
const std::string kFallback = std::string(1, '\x01') + "fallback";

bool sameNumber(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

void checkKey(const std::string& text, const VL_JsonKeys& keys, const std::string& key) {
    const std::uint64_t offset = VL_jsonValueOffset(text, key);
    FUZZ_CHECK(keys.valueOffset(key) == offset);
    FUZZ_CHECK(offset == VL_kJsonNotFound || offset <= text.size());
    const std::string string = VL_jsonString(text, key, kFallback);
    FUZZ_CHECK(keys.string(key, kFallback) == string);
    // A string value is read from a quote at the value's offset.
    FUZZ_CHECK(string == kFallback || (offset < text.size() && text[offset] == '"'));
    FUZZ_CHECK(sameNumber(keys.number(key, -7.25), VL_jsonNumber(text, key, -7.25)));
    FUZZ_CHECK(keys.boolean(key, true) == VL_jsonBool(text, key, true));
    FUZZ_CHECK(keys.boolean(key, false) == VL_jsonBool(text, key, false));
    // A number that is not its fallback came from a run of number characters.
    const double number = VL_jsonNumber(text, key, -7.25);
    FUZZ_CHECK(sameNumber(number, -7.25) || (offset < text.size() && std::strchr("0123456789+-.eE", text[offset])));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const VL_JsonKeys keys(text);
    FUZZ_CHECK(&keys.text() == &text);

    // Every quoted run of the text is a key some request may ask for, plus
    // keys that contain a quote, are empty or are longer than the index holds.
    std::vector<std::string> asked = {"", "\"", "generation", "a\"b", std::string(65, 'k'), std::string(64, 'k')};
    std::size_t quote = text.find('"');
    while (quote != std::string::npos && asked.size() < 64) {
        const std::size_t next = text.find('"', quote + 1);
        if (next == std::string::npos) break;
        asked.push_back(text.substr(quote + 1, next - quote - 1));
        quote = next;
    }
    for (const auto& key : asked) checkKey(text, keys, key);

    // The members of the outer object lie inside the text, in order, and
    // their kinds and words are read without leaving it.
    std::size_t previous = 0;
    for (const VL_JsonMember& member : VL_jsonTopLevelMembers(text)) {
        FUZZ_CHECK(previous <= member.valueBegin && member.valueBegin <= member.valueEnd &&
                   member.valueEnd <= text.size());
        previous = member.valueEnd;
        for (const VL_JsonKind kind :
             {VL_JsonKind::number, VL_JsonKind::boolean, VL_JsonKind::text, VL_JsonKind::list, VL_JsonKind::object}) {
            (void)VL_jsonValueIs(text, member.valueBegin, kind);
        }
        (void)VL_jsonValueWords(text, member.valueBegin);
    }
    return 0;
}
