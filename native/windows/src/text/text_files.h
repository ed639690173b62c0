#pragma once
// Whole-file helpers shared by every job: result logs, job files and sizes.
// None of them throws for a missing or unwritable file.

#include <cstdint>
#include <string>

// `text` as a text-mode write stores it: on Windows every line feed becomes a
// carriage return and a line feed, elsewhere it is unchanged.
std::string VL_textModeBytes(const std::string& text);

// Replaces `path` with `text` in text mode, through a scratch file and a
// rename like the progress file: a reader sees the old or the new whole log,
// and a write that falls short (a full disk) leaves the old one. Nothing when
// the path is empty. Failures are ignored. A path that holds anything but a
// regular file (a pipe, device or folder) is left alone without waiting.
void VL_writeTextFileIfPathSet(const std::string& path, const std::string& text);

// Replaces `path` with `text` as above, bytes unchanged. False when the path
// is empty, holds anything but a regular file, or the file cannot be written.
bool VL_writeTextFile(const std::string& path, const std::string& text);

// No text file the add-on reads (job files, result logs) comes near this.
constexpr std::uint64_t VL_kTextFileLimit = 64ull << 20;

// The file's bytes unchanged; empty when it cannot be opened, is not a
// regular file (a folder, pipe or device: never waited on) or is larger than
// VL_kTextFileLimit.
std::string VL_readTextFile(const std::string& path);
std::string VL_readWholeTextFile(const std::string& path);

// A job file's text as VL_readTextFile reads it, without a leading UTF-8 byte
// order mark (editors on Windows add one; no key may hide behind it); UTF-16
// with a byte order mark is read as the same text in UTF-8.
std::string VL_readJobFileText(const std::string& path);

// Appends one code point (below 0x110000) as UTF-8.
void VL_appendUtf8(std::string& out, std::uint32_t code);

// The text looks like UTF-16 without a byte order mark (exactly one of its
// first two bytes NUL), which no key reader can read.
bool VL_isUnmarkedUtf16(const std::string& text);

// Size in bytes of a regular file; 0 when unknown, unreadable or not a
// regular file.
std::uint64_t VL_fileSizeOf(const std::string& path);

// The file can be opened for reading (asked without waiting on a pipe).
bool VL_fileExists(const std::string& path);
