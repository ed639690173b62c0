#pragma once
// The operating-system services the add-on needs, behind one narrow
// interface so that a Windows build can supply its own implementation.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::os {

// The processor's raw 48-byte brand string (up to its first NUL), or nothing
// when the processor cannot report one.
std::optional<std::string> cpuBrandBytes();

// Folder holding the module that contains `address` (the add-on's own
// folder when given an address inside the add-on), without a trailing slash;
// empty when it cannot be found.
std::string moduleFolderOf(const void* address);

// Asks the system to back the fresh block [block, block + bytes) with large
// pages where it can; touches none of its pages. A hint: nothing when the
// system has no such service.
void adviseLargeBlock(void* block, std::size_t bytes) noexcept;

// Blocks of image size taken straight from the system and given straight
// back, where the C allocator would keep them: mapLargeBlock gives `bytes`
// aligned to 2 MiB with untouched pages, or nullptr; unmapLargeBlock takes
// back exactly what it gave. mapsLargeBlocks is false where the system has
// no such need (its allocator hands such blocks back by itself); there
// mapLargeBlock gives nullptr.
bool mapsLargeBlocks() noexcept;
void* mapLargeBlock(std::size_t bytes) noexcept;
void unmapLargeBlock(void* block, std::size_t bytes) noexcept;

// Returns to the system the whole pages of freed memory the allocator still
// holds; nothing where the allocator gives them back by itself.
void releaseFreedMemory() noexcept;

// Physical memory in bytes installed in the machine; 0 when unknown.
std::uint64_t totalPhysicalMemory();

// Bytes the process can still allocate without forcing the system to swap or
// to end processes: the memory the system reports available, capped by the
// headroom under any memory limit placed on the process (a job object or
// control group); 0 when that headroom is used up. Nothing when the system
// cannot say.
std::optional<std::uint64_t> availablePhysicalMemory();

// True when a library of that bare (unqualified) name is already loaded in the
// process. Asking does not load it.
bool isLibraryLoaded(const std::string& name);

// True when a regular file exists at `path`.
bool isRegularFile(const std::string& path);

// True when `path` can be opened for reading. Asking never waits, also for a
// pipe without a writer or a device.
bool canOpenForReading(const std::string& path);

// Size in bytes of the regular file at `path`; nothing for anything else or
// when it cannot be opened for reading.
std::optional<std::uint64_t> regularFileSize(const std::string& path);

enum class FileRead { kRead, kCannotOpen, kNotRegular, kTooLarge, kFailed, kStopped };

// Reads the whole regular file at `path` into `bytes` (emptied first, and left
// empty unless the answer is kRead). Pipes, devices and folders are refused
// without waiting or reading; so is a file of more than `maxBytes`, also one
// that grows past it while it is read.
FileRead readRegularFile(const std::string& path, std::uint64_t maxBytes, std::string& bytes);

// A frame's bytes are a mapped block where the system maps them: freed
// through the C allocator, they would raise the size from which it keeps
// freed memory for reuse, in every thread's pool.
struct FileBytesRelease {
    std::size_t mapped = 0;  // the length given to mapLargeBlock; 0 for new[]
    void operator()(unsigned char* block) const noexcept;
};

// A whole regular file's bytes held in memory, released with the object.
// A copy taken once: a file cut short or rewritten while it is read, or
// afterwards, can never fault its reader.
class FileBytes {
public:
    // Null for an empty file.
    const unsigned char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    friend FileRead readRegularFileBytes(const std::string&, std::uint64_t, FileBytes&, const std::function<bool()>&);

    std::unique_ptr<unsigned char[], FileBytesRelease> data_;
    std::size_t size_ = 0;
};

// Reads the whole regular file at `path` into `bytes` (emptied first, and
// left empty unless the answer is kRead) with one read into a block sized
// from the file, its bytes not cleared first. The same refusals as
// readRegularFile: pipes, devices and folders without waiting, a file of more
// than `maxBytes`, kCannotOpen for one that cannot be opened. A file cut short
// while it is read gives the bytes that were there; one that grows gives its
// size when the read began. The read goes in pieces of kStoppableReadBytes
// and asks `stop` (when given) before each: a slow disk reads a large frame
// for seconds. kStopped, with `bytes` empty, when it answered yes.
inline constexpr std::size_t kStoppableReadBytes = std::size_t{4} << 20;
FileRead readRegularFileBytes(const std::string& path, std::uint64_t maxBytes, FileBytes& bytes,
                              const std::function<bool()>& stop = {});

// Up to `count` bytes of the regular file at `path`, starting `offset` bytes
// from its start, or from its end when `fromEnd` (fewer near the end). Same
// refusals as readRegularFile; kRead with fewer bytes when the file is short.
FileRead readRegularFileRange(const std::string& path, std::uint64_t offset, std::uint64_t count, bool fromEnd,
                              std::string& bytes);

enum class PathKind { kMissing, kRegular, kDirectory, kOther };

// What is at `path` after following links (kOther: a pipe, device or socket;
// kMissing also when it cannot be asked). Asking never opens it.
PathKind pathKind(const std::string& path);

// The form in which two names of one file compare equal: absolute, with "."
// and ".." and links resolved as far as the path exists, and letter case
// folded where the file system ignores it. Empty for an empty path.
std::string comparablePath(const std::string& path);

// True when both paths name one existing file, also through hard links.
bool isSameExistingFile(const std::string& first, const std::string& second);

// True when the folder that would hold `path` exists and files can be
// created in it.
bool canCreateFileAt(const std::string& path);

enum class FileWrite { kWritten, kNotRegular, kCannotOpen, kFailed };

// Creates or truncates the regular file at `path` and writes `bytes`.
// Anything else there (a pipe, device or folder) is refused without waiting
// or writing.
FileWrite writeRegularFile(const std::string& path, const std::string& bytes);

// A regular file written in pieces, for an output produced a part at a time
// (a writer that can stop between parts). The pieces go to a scratch file
// created exclusively beside `path` (as replaceRegularFile makes its own),
// renamed over `path` by close() once every write went through: a link put
// at `path` meanwhile is replaced, never followed, so no input it names can
// be written into, and a reader never sees a partial file. Anything but a
// regular file at `path` is refused without waiting or writing. Destroyed
// without a close(), or after a failed write, the scratch file is removed
// and `path` is left as it was.
class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // kWritten while the file is open and every write so far went through;
    // after a refusal or a failed write, what went wrong.
    FileWrite status() const { return status_; }
    // Appends `size` bytes after the last byte written.
    bool append(const void* data, std::size_t size);
    // Writes over bytes already written, `offset` bytes from the start; later
    // appends still go after the last byte.
    bool writeAt(std::uint64_t offset, const void* data, std::size_t size);
    // Puts the file in place; false when a write, the close or the rename
    // failed (a full disk), and `path` is then left as it was.
    bool close();

private:
    // Closes the scratch file; true when that went through.
    bool closeHandle();

    std::intptr_t handle_;
    FileWrite status_;
    std::string path_;
    std::string scratch_;
};

// Replaces the file at `path` with `bytes` through a scratch file and a
// rename, so a reader sees the old or the new whole file. The scratch file is
// created exclusively under a name of its own (scratchPrefixOf(path) and a
// suffix unique to the process and the call): a file or link already at any
// such name is never opened, truncated or followed. Refused like
// writeRegularFile when `path` holds anything but a regular file; the
// scratch file is removed when the write falls short (a full disk), and the
// file at `path` is then left as it was.
FileWrite replaceRegularFile(const std::string& path, std::string_view bytes);

// "<path>.tmp": every scratch name of replaceRegularFile(path) starts with it.
std::string scratchPrefixOf(const std::string& path);

// Bytes free to this process on the volume that holds (or would hold) the
// file at `path`; nothing when the system cannot say.
std::optional<std::uint64_t> freeBytesAt(const std::string& path);

// Removes the file at `path`; false when nothing was removed.
bool removeFile(const std::string& path);

// Loads the library at `fullPath` (an absolute or folder-qualified path, never
// a bare name, so no search path is consulted) and keeps it loaded for the
// life of the process. Answers 0 on success, otherwise the system error code.
int loadLibraryByPath(const std::string& fullPath);

// Runs `work` on a thread of its own that nobody joins, then destroys it. The
// module holding this code (the add-on) stays loaded until `work` is
// destroyed and the thread has left the module's code, so a host may unload
// the add-on as soon as the work has reported its end. Throws
// std::system_error when no thread can be started; `work` has then not run.
// `work` must not throw.
void startDetachedThread(std::function<void()> work);

}  // namespace velmora::os
