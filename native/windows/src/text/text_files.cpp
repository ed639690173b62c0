#include "text/text_files.h"

#include <fstream>
#include <iterator>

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
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string VL_readWholeTextFile(const std::string& path) { return VL_readTextFile(path); }

std::uint64_t VL_fileSizeOf(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) return 0;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0) return 0;
    return static_cast<std::uint64_t>(end);
}

bool VL_fileExists(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    return static_cast<bool>(in);
}
