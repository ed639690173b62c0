#pragma once
// Makes sure the OpenCV libraries are present before any image work and applies
// the process-wide OpenCV settings once. Library loading goes through the
// platform layer, by full path in the add-on's folder only: the process's
// library search path is never changed.

#include <string>
#include <vector>

// The folder of the add-on's own module file, without a trailing separator;
// empty when it cannot be found.
std::string VL_moduleFolderPath();

// The five OpenCV libraries in load order, as the platform names them.
const std::vector<std::string>& VL_openCvLibraryNames();

// True when OpenCV is ready (at once after the first success). On failure the
// error text names the library that could not be loaded, and the next call
// tries again.
bool VL_ensureOpenCvLoaded(std::string& error);

// Each library is skipped when already loaded, otherwise loaded by its full
// path in `folder`. False with the error text at the first that fails.
bool VL_loadOpenCvLibraries(const std::string& folder, const std::vector<std::string>& names, std::string& error);

// OpenCV's thread count: `hardwareThreads` (4 when 0), or the value of
// `VL_OPENCV_THREADS` when it reads as an integer of at least 1; at most 32.
int VL_openCvThreadCount(unsigned hardwareThreads, const char* environmentValue);
