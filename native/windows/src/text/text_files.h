#pragma once
// Whole-file helpers shared by every job: result logs, job files and sizes.
// None of them throws for a missing or unwritable file.

#include <cstdint>
#include <string>

// Creates or truncates `path` in text mode and writes `text`; nothing when the
// path is empty. Failures are ignored.
void VL_writeTextFileIfPathSet(const std::string& path, const std::string& text);

// Creates or truncates `path` in binary mode and writes `text`. False when the
// path is empty or the file cannot be opened or written.
bool VL_writeTextFile(const std::string& path, const std::string& text);

// The file's bytes unchanged; empty when it cannot be opened.
std::string VL_readTextFile(const std::string& path);
std::string VL_readWholeTextFile(const std::string& path);

// Size in bytes from the end position; 0 when unknown or unreadable.
std::uint64_t VL_fileSizeOf(const std::string& path);

// The file can be opened for reading.
bool VL_fileExists(const std::string& path);
