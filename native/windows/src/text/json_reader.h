#pragma once
// Key-based reader for the small flat JSON objects of requests, settings and
// job files. Values are looked up by key in the raw text, each with a default;
// nothing is parsed into a tree, and the lookups never fail. The kind checks
// below let a reader refuse a key written with a value of another kind.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

inline constexpr std::uint64_t VL_kJsonNotFound = std::numeric_limits<std::uint64_t>::max();

// Offset of the first non-blank character after the ':' that follows the
// first "key" in the text (or the text's length when only blanks follow);
// VL_kJsonNotFound when there is none. Knows nothing of nesting or strings.
std::uint64_t VL_jsonValueOffset(const std::string& text, const std::string& key);

std::string VL_jsonString(const std::string& text, const std::string& key, const std::string& fallback);
double VL_jsonNumber(const std::string& text, const std::string& key, double fallback);
bool VL_jsonBool(const std::string& text, const std::string& key, bool fallback);

class VL_JsonKeys;

// The kinds of value a setting or job key takes.
enum class VL_JsonKind { number, boolean, text, list, object };
// "a number", "true or false", "a text", "a list", "an object".
const char* VL_jsonKindName(VL_JsonKind kind);

// What the value starting at `offset` is, in the words an answer names it with
// ("the text \"7\"", "the number 7", "true", "null", "a list", ...), and
// whether it is of `kind`. A number must end where the JSON value ends
// ("12px" is not one).
bool VL_jsonValueIs(const std::string& text, std::uint64_t offset, VL_JsonKind kind);
std::string VL_jsonValueWords(const std::string& text, std::uint64_t offset);

// Where `key` is present with a value of another kind, the sentence naming
// both: "\"temporalWindow\" must be a number, not the text \"7\"."; empty
// when the key is absent or its value is of that kind. Readers that take a
// default for a missing key refuse a mistyped one instead of running with it.
std::string VL_jsonKindProblem(const VL_JsonKeys& keys, const std::string& key, VL_JsonKind kind);
// The same, thrown (std::runtime_error) for the first key of `keys` at fault.
void VL_requireJsonKinds(const VL_JsonKeys& keys, std::initializer_list<const char*> names, VL_JsonKind kind);

// The text of `key`: `fallback` when absent, else one of `choices`; any other
// value (or kind) is refused naming the key, the value and the choices.
std::string VL_jsonChoice(const VL_JsonKeys& keys, const char* key, const std::vector<std::string>& choices,
                          const std::string& fallback);

// One member of a JSON object: its key and where its raw value begins and ends.
struct VL_JsonMember {
    std::string key;
    std::size_t valueBegin = 0;
    std::size_t valueEnd = 0;
};
// The members of the outermost object of `text`, in order, read with strings,
// escapes and nesting respected; empty when the text is not an object.
std::vector<VL_JsonMember> VL_jsonTopLevelMembers(const std::string& text);

// The request keys every live preview reads (the shared source's, each
// effect's): its token, the source revision, the region and the target size.
inline constexpr const char* VL_kPreviewRequestKeys[] = {"cancelGeneration", "generation",  "regionLeft",
                                                         "regionTop",        "regionRight", "regionBottom",
                                                         "targetWidth",      "targetHeight"};

// Refuses (std::runtime_error) an object holding a key that none of
// `vocabularies` names, since a misspelt key would run with its default
// unseen: "The <what> holds the key \"k\", which it does not read;
// <listedAs> <listed, sorted>." A text that is not an object passes.
void VL_refuseUnknownKeys(const std::string& text, const std::string& what,
                          std::initializer_list<std::span<const char* const>> vocabularies, const char* listedAs,
                          std::span<const char* const> listed);

// A preview request must say how large an answer it wants and which source
// it means; defaults would answer a 1 x 1 image or "source changed" without
// naming the key. Each throws std::runtime_error naming the key: "targetWidth"
// or "targetHeight" absent or not a number (a quoted number included), or
// "generation" absent.
void VL_requirePreviewTargets(const VL_JsonKeys& keys);
void VL_requirePreviewGeneration(const VL_JsonKeys& keys);

// All keys of one request found in a single pass over its text, with the
// readers above answering exactly as the single-key functions would. A base64
// payload of many megabytes is then scanned once, not once per missing key.
// The text must outlive the index.
class VL_JsonKeys {
public:
    explicit VL_JsonKeys(const std::string& text);

    const std::string& text() const { return text_; }
    std::uint64_t valueOffset(const std::string& key) const;
    std::string string(const std::string& key, const std::string& fallback) const;
    double number(const std::string& key, double fallback) const;
    bool boolean(const std::string& key, bool fallback) const;

private:
    const std::string& text_;
    // First position of '"' + name + '"' for every short name between two quotes.
    std::unordered_map<std::string_view, std::size_t> first_;
};
