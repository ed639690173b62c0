#include "text/text_files.h"

#include <fstream>

#include "os.h"

void VL_writeTextFileIfPathSet(const std::string& path, const std::string& text) {
    if (path.empty()) return;
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) return;
    out << text;
}

bool VL_writeTextFile(const std::string& path, const std::string& text) {
    if (path.empty()) return false;
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return !out.fail();
}

std::string VL_readTextFile(const std::string& path) {
    std::string bytes;
    (void)velmora::os::readRegularFile(path, VL_kTextFileLimit, bytes);
    return bytes;
}

std::string VL_readWholeTextFile(const std::string& path) { return VL_readTextFile(path); }

std::uint64_t VL_fileSizeOf(const std::string& path) { return velmora::os::regularFileSize(path).value_or(0); }

bool VL_fileExists(const std::string& path) { return velmora::os::canOpenForReading(path); }
