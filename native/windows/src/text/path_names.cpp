#include "text/path_names.h"

std::string VL_fileNameOf(const std::string& path) {
    // Worked out on the text: a UTF-8 name never passes through a code page.
#if defined(_WIN32)
    const auto separator = path.find_last_of("\\/");
#else
    const auto separator = path.find_last_of('/');
#endif
    const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
    return name.empty() ? path : name;
}

std::string VL_fileExtensionOf(const std::string& path) {
    const std::string name = VL_fileNameOf(path);
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot);
}
