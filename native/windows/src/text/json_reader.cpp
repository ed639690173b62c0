/*
 * Reads values out of a JSON text by key without building a tree. A key is first turned into the
 * offset where its value starts, and small readers then interpret the characters there or return
 * the caller's fallback. The free lookup functions search the text on each call, while VL_JsonKeys
 * scans it once and keeps the positions of quoted names. The kind checks use the same offsets to
 * refuse a value of the wrong type through VL_fail, in a sentence that describes what was found.
 * VL_jsonTopLevelMembers works differently: it walks the outermost object and respects nesting,
 * which the check for unknown keys relies on.
 */
#include "text/json_reader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <cstdlib>

#include "text/failure.h"

namespace {

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Names longer than this are not indexed; VL_JsonKeys looks them up directly.
constexpr std::size_t kIndexedNameLength = 64;

// The value offset once '"key"' has been found at `found`.
std::uint64_t valueOffsetAt(const std::string& text, std::size_t found, std::size_t keyLength) {
    if (found == std::string::npos) return VL_kJsonNotFound;
    // The 2 stands for the key's own quotes. In {"a": 5} the key is found at 1, the search for the
    // colon starts at 4 and the value offset is 6.
    const std::size_t after = found + keyLength + 2;
    if (after >= text.size()) return VL_kJsonNotFound;
    const std::size_t colon = text.find(':', after);
    if (colon == std::string::npos) return VL_kJsonNotFound;
    std::size_t p = colon + 1;
    while (p < text.size() && isJsonBlank(text[p])) ++p;
    // When only blanks follow the colon this equals text.size(), which the readers' bounds test
    // turns into the fallback.
    return p;
}

// The offset may be VL_kJsonNotFound, which callers pass on untested, so the bounds test has to
// come before the text is touched. A value that does not open with a quote gives the fallback.
std::string stringAt(const std::string& text, std::uint64_t offset, const std::string& fallback) {
    if (offset >= text.size() || text[offset] != '"') return fallback;
    std::string value;
    for (std::size_t p = offset + 1; p < text.size(); ++p) {
        const char c = text[p];
        if (c == '\\') {
            // The character behind a backslash is copied as it stands, so \" adds a quote and does
            // not end the string. A backslash at the very end leaves the loop and gives the
            // fallback.
            if (++p >= text.size()) break;
            value.push_back(text[p]);
        } else if (c == '"') {
            return value;
        } else {
            value.push_back(c);
        }
    }
    return fallback;  // unterminated: never a partial value
}

// Reads the longest number at the offset and ignores what follows, so 12px gives 12; numberEnd is
// the strict counterpart.
double numberAt(const std::string& text, std::uint64_t offset, double fallback) {
    if (offset >= text.size()) return fallback;
    std::size_t end = offset;
    while (end < text.size() && isNumberChar(text[end])) ++end;
    if (end == offset) return fallback;
    // Copying the run keeps strtod to plain decimal characters; on the full text it would also
    // accept forms such as 0x10 or inf.
    const std::string run = text.substr(offset, end - offset);
    char* stop = nullptr;
    errno = 0;
    const double value = std::strtod(run.c_str(), &stop);
    if (stop == run.c_str() || errno == ERANGE) return fallback;
    return value;
}

// Compares only the leading letters; startsWord also checks that the word ends there.
bool booleanAt(const std::string& text, std::uint64_t offset, bool fallback) {
    if (offset >= text.size()) return fallback;
    if (text.compare(offset, 4, "true") == 0) return true;
    if (text.compare(offset, 5, "false") == 0) return false;
    return fallback;
}

}  // namespace

// Searches for the key with its quotes, so "width" does not match inside "targetWidth". The first
// occurrence counts, at whatever depth it stands.
std::uint64_t VL_jsonValueOffset(const std::string& text, const std::string& key) {
    return valueOffsetAt(text, text.find("\"" + key + "\""), key.size());
}

std::string VL_jsonString(const std::string& text, const std::string& key, const std::string& fallback) {
    return stringAt(text, VL_jsonValueOffset(text, key), fallback);
}

double VL_jsonNumber(const std::string& text, const std::string& key, double fallback) {
    return numberAt(text, VL_jsonValueOffset(text, key), fallback);
}

bool VL_jsonBool(const std::string& text, const std::string& key, bool fallback) {
    return booleanAt(text, VL_jsonValueOffset(text, key), fallback);
}

// '"' + key + '"' first occurs at the first quote whose next quote closes
// exactly the key (a key holds no quote), so recording the text between every
// quote and the next one, first occurrence kept, finds what text.find would.
VL_JsonKeys::VL_JsonKeys(const std::string& text) : text_(text) {
    std::size_t quote = text.find('"');
    while (quote != std::string::npos) {
        const std::size_t next = text.find('"', quote + 1);
        // A last quote without a partner encloses nothing, so the scan ends.
        if (next == std::string::npos) break;
        if (next - quote - 1 <= kIndexedNameLength) {
            first_.emplace(std::string_view(text).substr(quote + 1, next - quote - 1), quote);
        }
        // The closing quote also starts the next step, so the text between two strings is recorded
        // too. Stepping past it would assume quotes pair up neatly, and the index could then
        // differ from a direct search.
        quote = next;
    }
}

std::uint64_t VL_JsonKeys::valueOffset(const std::string& key) const {
    // Neither kind of key can be in the index: long names are left out, and recorded names hold no
    // quote. Searching directly for them means that a miss below really is an absent key.
    if (key.size() > kIndexedNameLength || key.find('"') != std::string::npos) {
        return VL_jsonValueOffset(text_, key);
    }
    const auto found = first_.find(std::string_view(key));
    return valueOffsetAt(text_, found == first_.end() ? std::string::npos : found->second, key.size());
}

std::string VL_JsonKeys::string(const std::string& key, const std::string& fallback) const {
    return stringAt(text_, valueOffset(key), fallback);
}

double VL_JsonKeys::number(const std::string& key, double fallback) const {
    return numberAt(text_, valueOffset(key), fallback);
}

bool VL_JsonKeys::boolean(const std::string& key, bool fallback) const {
    return booleanAt(text_, valueOffset(key), fallback);
}

// Checks presence only; a generation of the wrong kind passes here.
void VL_requirePreviewGeneration(const VL_JsonKeys& keys) {
    if (keys.valueOffset("generation") == VL_kJsonNotFound) {
        VL_fail("The preview request has no \"generation\": pass the generation the source cache's commit answered.");
    }
}

void VL_requirePreviewTargets(const VL_JsonKeys& keys) {
    for (const char* key : {"targetWidth", "targetHeight"}) {
        // NaN serves as the fallback because no number read from the text can be NaN. It therefore
        // marks a missing key, a number out of range and a quoted one such as "640" alike.
        if (std::isnan(keys.number(key, std::numeric_limits<double>::quiet_NaN()))) {
            VL_fail(std::string("The preview request needs \"") + key + "\" as a number of pixels (not a text).");
        }
    }
}

// ---- kinds ----------------------------------------------------------------------

namespace {

// End of the JSON number at `offset` when the whole token is one; npos otherwise.
std::size_t numberEnd(const std::string& text, std::size_t offset) {
    std::size_t end = offset;
    while (end < text.size() && isNumberChar(text[end])) ++end;
    if (end == offset) return std::string::npos;
    const std::string run = text.substr(offset, end - offset);
    char* stop = nullptr;
    errno = 0;
    (void)std::strtod(run.c_str(), &stop);  // out of range still is a number: the reader takes its default
    // The run may hold number characters in an order that is no number: for 1-2 strtod stops after
    // the 1, and the token is refused.
    if (stop != run.c_str() + run.size()) return std::string::npos;
    // A number must be followed by a blank, a comma, a closing bracket or the end of the text, so
    // 12px is refused.
    if (end < text.size() && !isJsonBlank(text[end]) && text[end] != ',' && text[end] != '}' && text[end] != ']') {
        return std::string::npos;
    }
    return end;
}

// Needs an offset within the text, since compare throws beyond its end; VL_jsonValueIs checks that
// first. "true," matches and "trueish" does not.
bool startsWord(const std::string& text, std::size_t offset, const char* word) {
    const std::size_t length = std::char_traits<char>::length(word);
    if (text.compare(offset, length, word) != 0) return false;
    const std::size_t after = offset + length;
    return after >= text.size() || isJsonBlank(text[after]) || text[after] == ',' || text[after] == '}' ||
           text[after] == ']';
}

}  // namespace

// The phrases include their article because they are placed straight after "must be" in a refusal.
const char* VL_jsonKindName(VL_JsonKind kind) {
    switch (kind) {
        case VL_JsonKind::number:
            return "a number";
        case VL_JsonKind::boolean:
            return "true or false";
        case VL_JsonKind::text:
            return "a text";
        case VL_JsonKind::list:
            return "a list";
        case VL_JsonKind::object:
            return "an object";
    }
    return "a value";
}

namespace {

// The raw token at `offset`, cut short for an answer.
std::string tokenAt(const std::string& text, std::size_t offset) {
    std::size_t end = offset;
    while (end < text.size() && end - offset < 40 && !isJsonBlank(text[end]) && text[end] != ',' && text[end] != '}' &&
           text[end] != ']') {
        ++end;
    }
    return text.substr(offset, end - offset);
}

}  // namespace

// Numbers and booleans are checked to the end of their token, but a text, list or object is
// recognised by its first character alone, so a match does not prove that the value is complete.
bool VL_jsonValueIs(const std::string& text, std::uint64_t offset, VL_JsonKind kind) {
    if (offset >= text.size()) return false;
    const auto at = static_cast<std::size_t>(offset);
    switch (kind) {
        case VL_JsonKind::number:
            return numberEnd(text, at) != std::string::npos;
        case VL_JsonKind::boolean:
            return startsWord(text, at, "true") || startsWord(text, at, "false");
        case VL_JsonKind::text:
            return text[at] == '"';
        case VL_JsonKind::list:
            return text[at] == '[';
        case VL_JsonKind::object:
            return text[at] == '{';
    }
    return false;
}

std::string VL_jsonValueWords(const std::string& text, std::uint64_t offset) {
    if (offset >= text.size()) return "nothing";
    const auto at = static_cast<std::size_t>(offset);
    if (text[at] == '"') {
        // The fallback is a lone NUL character rather than an empty string, so that a proper empty
        // text "" can be told from an unterminated one.
        const std::string value = stringAt(text, offset, std::string(1, '\0'));
        if (value == std::string(1, '\0')) return "an unterminated text";
        std::string words = "the text \"";  // appended: GCC 12 misreads a chain of + here (-Warray-bounds)
        words.append(value, 0, 40);
        if (value.size() > 40) words.append("...");
        return words.append("\"");
    }
    if (text[at] == '[') return "a list";
    if (text[at] == '{') return "an object";
    // Quotes and brackets have been dealt with above; what is neither those nor a number, such as
    // null or true, is quoted bare.
    if (numberEnd(text, at) != std::string::npos) return "the number " + tokenAt(text, at);
    return tokenAt(text, at);
}

// Returns an empty string when there is nothing to report, which includes a missing key. A null
// value is reported, since it matches no kind. For {"width": "w"} and the number kind the answer
// is: "width" must be a number, not the text "w".
std::string VL_jsonKindProblem(const VL_JsonKeys& keys, const std::string& key, VL_JsonKind kind) {
    const std::uint64_t offset = keys.valueOffset(key);
    if (offset == VL_kJsonNotFound || VL_jsonValueIs(keys.text(), offset, kind)) return {};
    return "\"" + key + "\" must be " + VL_jsonKindName(kind) + ", not " + VL_jsonValueWords(keys.text(), offset) + ".";
}

// Throws at the first problem in the order of the names, so later ones are not reported in the
// same call.
void VL_requireJsonKinds(const VL_JsonKeys& keys, std::initializer_list<const char*> names, VL_JsonKind kind) {
    for (const char* name : names) {
        if (std::string problem = VL_jsonKindProblem(keys, name, kind); !problem.empty()) VL_fail(problem);
    }
}

// Only a missing key gives the fallback. A value that is present must equal one of the choices
// exactly, case included. With choices png and jpeg, the value 5 ends in "must be one of png,
// jpeg; not the number 5."
std::string VL_jsonChoice(const VL_JsonKeys& keys, const char* key, const std::vector<std::string>& choices,
                          const std::string& fallback) {
    const std::uint64_t offset = keys.valueOffset(key);
    if (offset == VL_kJsonNotFound) return fallback;
    if (VL_jsonValueIs(keys.text(), offset, VL_JsonKind::text)) {
        const std::string value = keys.string(key, fallback);
        for (const std::string& choice : choices) {
            if (value == choice) return value;
        }
    }
    std::string list;
    for (const std::string& choice : choices) list += (list.empty() ? "" : ", ") + choice;
    // VL_fail is declared noreturn, which is why no return statement follows.
    VL_fail("\"" + std::string(key) + "\" must be one of " + list + "; not " + VL_jsonValueWords(keys.text(), offset) +
            ".");
}

namespace {

// Index just past the JSON value that starts at `at` (strings and nesting
// respected); the text's length when it never ends.
std::size_t skipValue(const std::string& text, std::size_t at) {
    int depth = 0;
    bool inString = false;
    for (std::size_t p = at; p < text.size(); ++p) {
        const char c = text[p];
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped character, so that \" does not close the string and shift
                // the count of brackets after it.
                ++p;
            } else if (c == '"') {
                inString = false;
                if (depth == 0) return p + 1;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // A closing bracket at depth 0 belongs to the enclosing container, so it is left for
            // the caller: in {"a":1} the value ends at the '}'.
            if (depth == 0) return p;
            // Only the bracket that brings the depth back to 0 ends the value; in [1,[2]] the
            // inner one lowers it from 2 to 1.
            if (--depth == 0) return p + 1;
        } else if (depth == 0 && (c == ',' || isJsonBlank(c))) {
            return p;
        }
    }
    return text.size();
}

std::size_t skipBlanks(const std::string& text, std::size_t p) {
    while (p < text.size() && isJsonBlank(text[p])) ++p;
    return p;
}

}  // namespace

// Lists the outermost object's members in text order, duplicates included. For {"a": 1, "b": [2,
// 3]} the value ranges are 6 to 7 and 14 to 20, the end being exclusive. Text that does not start
// with an object gives an empty list, and a malformed spot ends the walk with the members gathered
// so far, without an error.
std::vector<VL_JsonMember> VL_jsonTopLevelMembers(const std::string& text) {
    std::vector<VL_JsonMember> members;
    std::size_t p = skipBlanks(text, 0);
    if (p >= text.size() || text[p] != '{') return members;
    p = skipBlanks(text, p + 1);
    while (p < text.size() && text[p] == '"') {
        const std::size_t keyEnd = skipValue(text, p);
        VL_JsonMember member;
        // The key goes through stringAt like a value does, so its quotes are gone and a backslash
        // is removed in the same way.
        member.key = stringAt(text, p, {});
        p = skipBlanks(text, keyEnd);
        if (p >= text.size() || text[p] != ':') break;
        member.valueBegin = skipBlanks(text, p + 1);
        member.valueEnd = skipValue(text, member.valueBegin);
        p = skipBlanks(text, member.valueEnd);
        members.push_back(std::move(member));
        if (p >= text.size() || text[p] != ',') break;
        p = skipBlanks(text, p + 1);
    }
    return members;
}

// Refuses the first top-level key found in none of the vocabularies; keys inside nested values are
// not looked at. The names in the message come from listed alone, so a key can be accepted without
// being advertised there.
void VL_refuseUnknownKeys(const std::string& text, const std::string& what,
                          std::initializer_list<std::span<const char* const>> vocabularies, const char* listedAs,
                          std::span<const char* const> listed) {
    const auto known = [&vocabularies](const std::string& key) {
        for (const std::span<const char* const> vocabulary : vocabularies) {
            for (const char* name : vocabulary) {
                if (key == name) return true;
            }
        }
        return false;
    };
    for (const VL_JsonMember& member : VL_jsonTopLevelMembers(text)) {
        if (known(member.key)) continue;
        std::vector<std::string> names(listed.begin(), listed.end());
        // unique drops only neighbouring duplicates, so the names have to be sorted first.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        std::string list;
        for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
        VL_fail("The " + what + " holds the key \"" + member.key + "\", which it does not read; " + listedAs + " " +
                list + ".");
    }
}
