#pragma once
// Parts of a path worked out on its UTF-8 text: file name and extension.

#include <string>

// The last part of a path, for progress details.
std::string VL_fileNameOf(const std::string& path);

// The file name's extension with its dot (".tif"); empty when it has none or
// the name starts with its only dot.
std::string VL_fileExtensionOf(const std::string& path);
