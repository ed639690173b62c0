/*
 * Moves whole files between disk and memory through velmora::os and brings job file text to UTF-8.
 * Of the two writers, one converts line ends and hands a failed write over for retries, while the
 * other stores the bytes as given, tries once and reports the outcome. Job file reading builds on
 * the plain reader, then picks a decoding by the leading byte order mark, with VL_appendUtf8
 * encoding each UTF-16 character.
 */
#include "text/text_files.h"

#include <cstdint>

#include "os.h"
#include "text/kept_writes.h"

std::string VL_textModeBytes(const std::string& text) {
#if defined(_WIN32)
    std::string stored;
    // Room for one line feed in 16 characters; with more the string just grows.
    stored.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        // A "\r\n" already in the text would become "\r\r\n", so callers pass bare line feeds.
        if (c == '\n') stored.push_back('\r');
        stored.push_back(c);
    }
    return stored;
#else
    return text;
#endif
}

void VL_writeTextFileIfPathSet(const std::string& path, const std::string& text) {
    if (path.empty()) return;
    (void)VL_replaceFileOrKeepTrying(path, VL_textModeBytes(text));
}

bool VL_writeTextFile(const std::string& path, const std::string& text) {
    if (path.empty()) return false;
    return velmora::os::replaceRegularFile(path, text) == velmora::os::FileWrite::kWritten;
}

std::string VL_readTextFile(const std::string& path) {
    std::string bytes;
    (void)velmora::os::readRegularFile(path, VL_kTextFileLimit, bytes);
    return bytes;
}

std::string VL_readWholeTextFile(const std::string& path) { return VL_readTextFile(path); }

void VL_appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        // For example 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

namespace {

// UTF-16 after its byte order mark, as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(const std::string& bytes, bool bigEndian) {
    std::string out;
    out.reserve(bytes.size() / 2);
    const auto unit = [&](std::size_t i) {
        // Without the unsigned cast, a byte above 0x7F could sign-extend and spoil the combined
        // unit.
        const auto hi = static_cast<std::uint8_t>(bytes[bigEndian ? i : i + 1]);
        const auto lo = static_cast<std::uint8_t>(bytes[bigEndian ? i + 1 : i]);
        return static_cast<std::uint32_t>((hi << 8) | lo);
    };
    // Starts past the two-byte mark; an odd last byte is dropped.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        std::uint32_t code = unit(i);
        if (code >= 0xD800 && code < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
            // For example D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
        }
        VL_appendUtf8(out, code);
    }
    return out;
}

}  // namespace

std::string VL_readJobFileText(const std::string& path) {
    std::string text = VL_readTextFile(path);
    // On a text shorter than the mark, compare reports a difference and does not throw.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    // Editors on Windows also save "Unicode" as UTF-16 with a mark: read it.
    if (text.compare(0, 2, "\xFF\xFE") == 0) return utf16ToUtf8(text, false);
    if (text.compare(0, 2, "\xFE\xFF") == 0) return utf16ToUtf8(text, true);
    return text;
}

// "{}" in UTF-16 starts 7B 00 or 00 7B and matches; two NULs do not.
bool VL_isUnmarkedUtf16(const std::string& text) {
    // One byte of the first character NUL and the other not: ASCII text saved as UTF-16.
    return text.size() >= 2 && ((text[0] == '\0') != (text[1] == '\0'));
}

// An empty file also gives 0, so 0 alone does not mean failure.
std::uint64_t VL_fileSizeOf(const std::string& path) { return velmora::os::regularFileSize(path).value_or(0); }

bool VL_fileExists(const std::string& path) { return velmora::os::canOpenForReading(path); }
