#pragma once
// Key-based reader for the small flat JSON objects of requests, settings and
// job files. Values are looked up by key in the raw text, each with a default;
// nothing is parsed into a tree, and nothing here fails.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

inline constexpr std::uint64_t VL_kJsonNotFound = std::numeric_limits<std::uint64_t>::max();

// Offset of the first non-blank character after the ':' that follows the
// first "key" in the text (or the text's length when only blanks follow);
// VL_kJsonNotFound when there is none. Knows nothing of nesting or strings.
std::uint64_t VL_jsonValueOffset(const std::string& text, const std::string& key);

std::string VL_jsonString(const std::string& text, const std::string& key, const std::string& fallback);
double VL_jsonNumber(const std::string& text, const std::string& key, double fallback);
bool VL_jsonBool(const std::string& text, const std::string& key, bool fallback);

class VL_JsonKeys;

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
