#include "text/text_files.h"

#include "os.h"
#include "text/kept_writes.h"

std::string VL_textModeBytes(const std::string& text) {
#if defined(_WIN32)
    std::string stored;
    stored.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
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

std::string VL_readJobFileText(const std::string& path) {
    std::string text = VL_readTextFile(path);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    return text;
}

std::uint64_t VL_fileSizeOf(const std::string& path) { return velmora::os::regularFileSize(path).value_or(0); }

bool VL_fileExists(const std::string& path) { return velmora::os::canOpenForReading(path); }
