#include "os.h"
#include "os_posix_memory.h"

#include <dlfcn.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::os {

std::string moduleFolderOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash);
}

void adviseLargeBlock(void* block, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
    // Only whole large pages inside the block; the system may ignore the advice.
    constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kLargePage - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

namespace {

constexpr std::uintptr_t kMappedAlignment = std::uintptr_t{2} << 20;
// Files from this size on are read into a mapped block.
constexpr std::size_t kLargeFileBytes = std::size_t{1} << 20;

// The whole pages of a block, or 0 when they cannot be counted.
std::size_t mappedLength(std::size_t bytes) noexcept {
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t size = page > 0 ? static_cast<std::size_t>(page) : 4096;
    if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() - size - kMappedAlignment) return 0;
    return (bytes + size - 1) / size * size;
}

}  // namespace

bool mapsLargeBlocks() noexcept { return true; }

void* mapLargeBlock(std::size_t bytes) noexcept {
    const std::size_t length = mappedLength(bytes);
    if (length == 0) return nullptr;
    // Mapped with an alignment's worth to spare, then cut to the aligned part.
    void* raw = mmap(nullptr, length + kMappedAlignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kMappedAlignment - 1) & ~(kMappedAlignment - 1);
    const std::uintptr_t end = aligned + length;
    if (aligned > start) munmap(raw, aligned - start);
    if (start + length + kMappedAlignment > end)
        munmap(reinterpret_cast<void*>(end), start + length + kMappedAlignment - end);
    return reinterpret_cast<void*>(aligned);
}

void unmapLargeBlock(void* block, std::size_t bytes) noexcept {
    if (block != nullptr) munmap(block, mappedLength(bytes));
}

void releaseFreedMemory() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::uint64_t totalPhysicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

namespace posix {
namespace {

// The whole of a small kernel file; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool parseUint(const std::string& text, std::uint64_t& value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin != end && (*begin == ' ' || *begin == '\t')) ++begin;
    const auto result = std::from_chars(begin, end, value);
    return result.ec == std::errc() && result.ptr != begin;
}

// The value after "<key> " on its own line of a flat-keyed file (memory.stat).
std::uint64_t statValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ' ') {
            std::uint64_t value = 0;
            if (parseUint(line.substr(key.size() + 1), value)) return value;
        }
    }
    return 0;
}

struct GroupFiles {
    const char* limit;
    const char* usage;
    const char* inactiveFile;  // key in memory.stat
};

// The smallest headroom of the group at `root` + `path` and its ancestors up
// to `root`; `cap` when none of them sets a limit. A group path missing under
// `root` (a namespaced mount shows the process's group as its root) is read
// at `root` itself.
std::uint64_t groupHeadroom(const std::string& root, std::string path, const GroupFiles& files,
                            std::uint64_t cap) {
    struct stat info {};
    if (stat((root + path).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) path.clear();
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (;;) {
        const std::string dir = root + path + "/";
        std::uint64_t limit = 0;
        std::uint64_t usage = 0;
        // "max" (no limit) fails to parse and leaves the level unlimited.
        if (parseUint(readSmallFile(dir + files.limit), limit) && parseUint(readSmallFile(dir + files.usage), usage)) {
            const std::string statText = readSmallFile(dir + "memory.stat");
            usage -= std::min(usage, statValue(statText, files.inactiveFile));
            cap = std::min(cap, limit > usage ? limit - usage : 0);
        }
        if (path.empty()) break;
        const auto slash = path.find_last_of('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
    return cap;
}

}  // namespace

bool memAvailableBytes(const std::string& meminfo, std::uint64_t& bytes) {
    static const std::string key = "MemAvailable:";
    std::istringstream lines(meminfo);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::uint64_t kib = 0;
        if (!parseUint(line.substr(key.size()), kib) || kib > UINT64_MAX / 1024) return false;
        bytes = kib * 1024;
        return true;
    }
    return false;
}

std::uint64_t availableMemoryFrom(const std::string& procRoot, const std::string& cgroupRoot,
                                  std::uint64_t withoutMemAvailable) {
    std::uint64_t available = 0;
    if (!memAvailableBytes(readSmallFile(procRoot + "/meminfo"), available)) available = withoutMemAvailable;

    // Lines of /proc/self/cgroup: "<id>:<controllers>:<path>"; the unified
    // hierarchy is id 0 with no controllers, the legacy memory controller
    // names "memory" among its comma-separated controllers.
    std::istringstream lines(readSmallFile(procRoot + "/self/cgroup"));
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            static const GroupFiles unified{"memory.max", "memory.current", "inactive_file"};
            // A hybrid layout mounts the unified tree below the legacy ones.
            for (const std::string& root : {cgroupRoot, cgroupRoot + "/unified"}) {
                available = groupHeadroom(root, path, unified, available);
            }
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            static const GroupFiles legacy{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};
            available = groupHeadroom(cgroupRoot + "/memory", path, legacy, available);
        }
    }
    return available;
}

}  // namespace posix

std::optional<std::uint64_t> availablePhysicalMemory() {
    // Free pages are the closest figure a kernel without MemAvailable gives.
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0) return std::nullopt;
    const std::uint64_t free = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
    return posix::availableMemoryFrom("/proc", "/sys/fs/cgroup", free);
}

bool isLibraryLoaded(const std::string& name) {
    void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);  // RTLD_NOLOAD took a reference; give it back
    return true;
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

namespace {

// A descriptor opened for reading without waiting (a pipe without a writer or
// a device would otherwise block the open), closed on scope exit.
class ReadDescriptor {
public:
    explicit ReadDescriptor(const std::string& path)
        : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {}
    ~ReadDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    ReadDescriptor(const ReadDescriptor&) = delete;
    ReadDescriptor& operator=(const ReadDescriptor&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_;
};

// kRead when `file` opened and is a regular file, with `info` filled.
FileRead statRegular(const ReadDescriptor& file, struct stat& info) {
    if (!file.isOpen()) return FileRead::kCannotOpen;
    if (fstat(file.fd(), &info) != 0) return FileRead::kFailed;
    return S_ISREG(info.st_mode) ? FileRead::kRead : FileRead::kNotRegular;
}

}  // namespace

bool canOpenForReading(const std::string& path) { return ReadDescriptor(path).isOpen(); }

std::optional<std::uint64_t> regularFileSize(const std::string& path) {
    const ReadDescriptor file(path);
    struct stat info {};
    if (statRegular(file, info) != FileRead::kRead || info.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

FileRead readRegularFile(const std::string& path, std::uint64_t maxBytes, std::string& bytes) {
    bytes.clear();
    const ReadDescriptor file(path);
    struct stat info {};
    if (const FileRead opened = statRegular(file, info); opened != FileRead::kRead) return opened;
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maxBytes) return FileRead::kTooLarge;
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(file.fd(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return FileRead::kFailed;
        if (got == 0) break;
        if (static_cast<std::uint64_t>(got) > maxBytes - text.size()) return FileRead::kTooLarge;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    bytes.swap(text);
    return FileRead::kRead;
}

void FileBytesRelease::operator()(unsigned char* block) const noexcept {
    if (mapped != 0) {
        unmapLargeBlock(block, mapped);
    } else {
        delete[] block;
    }
}

FileRead readRegularFileBytes(const std::string& path, std::uint64_t maxBytes, FileBytes& bytes,
                              const std::function<bool()>& stop) {
    bytes = FileBytes();
    const ReadDescriptor file(path);
    struct stat info {};
    if (const FileRead opened = statRegular(file, info); opened != FileRead::kRead) return opened;
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maxBytes ||
        static_cast<std::uint64_t>(info.st_size) > std::numeric_limits<std::size_t>::max()) {
        return FileRead::kTooLarge;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0) return FileRead::kRead;
    // Not value-initialised: clearing a large block first would cost a pass
    // over it that the read makes anyway.
    std::unique_ptr<unsigned char[], FileBytesRelease> block;
    if (size >= kLargeFileBytes) {
        block = {static_cast<unsigned char*>(mapLargeBlock(size)), FileBytesRelease{size}};
    }
    if (!block) block = {new unsigned char[size], FileBytesRelease{}};
    std::size_t filled = 0;
    while (filled < size) {
        if (stop && stop()) return FileRead::kStopped;
        const ssize_t got = read(file.fd(), block.get() + filled, std::min(size - filled, kStoppableReadBytes));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return FileRead::kFailed;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.data_ = std::move(block);
    bytes.size_ = filled;
    return FileRead::kRead;
}

FileRead readRegularFileRange(const std::string& path, std::uint64_t offset, std::uint64_t count, bool fromEnd,
                              std::string& bytes) {
    bytes.clear();
    const ReadDescriptor file(path);
    struct stat info {};
    if (const FileRead opened = statRegular(file, info); opened != FileRead::kRead) return opened;
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    std::uint64_t start = fromEnd ? (offset > size ? 0 : size - offset) : offset;
    if (fromEnd && offset > size) count -= std::min(count, offset - size);
    if (start >= size) return FileRead::kRead;
    count = std::min<std::uint64_t>(count, size - start);
    std::string text(static_cast<std::size_t>(count), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = pread(file.fd(), text.data() + filled, text.size() - filled,
                                  static_cast<off_t>(start + filled));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return FileRead::kFailed;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    bytes.swap(text);
    return FileRead::kRead;
}

PathKind pathKind(const std::string& path) {
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0) return PathKind::kMissing;
    if (S_ISREG(info.st_mode)) return PathKind::kRegular;
    if (S_ISDIR(info.st_mode)) return PathKind::kDirectory;
    return PathKind::kOther;
}

std::string comparablePath(const std::string& path) {
    if (path.empty()) return {};
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    // The part that exists has its links and ".." resolved by the system; the
    // rest, not yet created, is normalised by its text.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    if (error || resolved.empty()) resolved = absolute.lexically_normal();
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
#if defined(_PC_CASE_SENSITIVE)
    // Where a volume ignores letter case, two spellings name one file.
    const std::string folder = resolved.parent_path().string();
    if (pathconf(folder.empty() ? "/" : folder.c_str(), _PC_CASE_SENSITIVE) == 0) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
#endif
    return text;
}

bool isSameExistingFile(const std::string& first, const std::string& second) {
    struct stat a {};
    struct stat b {};
    if (first.empty() || second.empty() || stat(first.c_str(), &a) != 0 || stat(second.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool canCreateFileAt(const std::string& path) {
    if (path.empty()) return false;
    const auto slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    if (folder.empty()) folder = "/";
    struct stat info {};
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && access(folder.c_str(), W_OK | X_OK) == 0;
}

namespace {

// False on the first failed or empty write (a full disk among them).
bool writeAll(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        written += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

FileWrite writeRegularFile(const std::string& path, const std::string& bytes) {
    if (path.empty()) return FileWrite::kCannotOpen;
    const PathKind kind = pathKind(path);
    if (kind != PathKind::kMissing && kind != PathKind::kRegular) return FileWrite::kNotRegular;
    // Non-blocking, so a pipe that appears here meanwhile is never waited on;
    // the type is checked again on the descriptor before a byte is written.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return errno == ENXIO ? FileWrite::kNotRegular : FileWrite::kCannotOpen;
    struct stat info {};
    FileWrite result = FileWrite::kWritten;
    if (fstat(fd, &info) != 0) {
        result = FileWrite::kFailed;
    } else if (!S_ISREG(info.st_mode)) {
        result = FileWrite::kNotRegular;
    } else if (!writeAll(fd, bytes)) {
        result = FileWrite::kFailed;
    }
    if (close(fd) != 0 && result == FileWrite::kWritten) result = FileWrite::kFailed;
    return result;
}

bool OutputFile::append(const void* data, std::size_t size) {
    if (status_ != FileWrite::kWritten) return false;
    if (!writeAll(static_cast<int>(handle_), std::string_view(static_cast<const char*>(data), size))) {
        status_ = FileWrite::kFailed;
    }
    return status_ == FileWrite::kWritten;
}

bool OutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
    if (status_ != FileWrite::kWritten) return false;
    const auto* bytes = static_cast<const char*>(data);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t put =
            pwrite(static_cast<int>(handle_), bytes + written, size - written, static_cast<off_t>(offset + written));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            status_ = FileWrite::kFailed;
            return false;
        }
        written += static_cast<std::size_t>(put);
    }
    return true;
}

namespace {

std::atomic<std::uint64_t> scratchSerial{0};

// A fresh file of our own beside `path`: created exclusively, so nothing
// already at the name (a leftover, another writer's scratch file, a link to
// an input) is ever opened, truncated or followed. -1 when none can be made.
int createScratchFile(const std::string& path, std::string& name) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        name = scratchPrefixOf(path) + "." + std::to_string(getpid()) + "." + std::to_string(scratchSerial++);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST && errno != EINTR) return -1;
    }
    return -1;
}

}  // namespace

std::string scratchPrefixOf(const std::string& path) { return path + ".tmp"; }

OutputFile::OutputFile(const std::string& path) : handle_(-1), status_(FileWrite::kCannotOpen), path_(path) {
    if (path.empty()) return;
    const PathKind kind = pathKind(path);
    if (kind != PathKind::kMissing && kind != PathKind::kRegular) {
        status_ = FileWrite::kNotRegular;
        return;
    }
    const int fd = createScratchFile(path, scratch_);
    if (fd < 0) return;
    handle_ = fd;
    status_ = FileWrite::kWritten;
}

OutputFile::~OutputFile() {
    if (handle_ < 0) return;
    (void)closeHandle();
    (void)unlink(scratch_.c_str());
}

bool OutputFile::closeHandle() {
    const bool closed = ::close(static_cast<int>(handle_)) == 0;
    handle_ = -1;
    return closed;
}

bool OutputFile::close() {
    if (handle_ < 0) return status_ == FileWrite::kWritten;
    if (!closeHandle() && status_ == FileWrite::kWritten) status_ = FileWrite::kFailed;
    // rename() replaces whatever name is at `path`, a link too, and never writes through it.
    if (status_ == FileWrite::kWritten && std::rename(scratch_.c_str(), path_.c_str()) != 0)
        status_ = FileWrite::kFailed;
    if (status_ != FileWrite::kWritten) (void)unlink(scratch_.c_str());
    return status_ == FileWrite::kWritten;
}

FileWrite replaceRegularFile(const std::string& path, std::string_view bytes) {
    if (path.empty()) return FileWrite::kCannotOpen;
    const PathKind kind = pathKind(path);
    if (kind != PathKind::kMissing && kind != PathKind::kRegular) return FileWrite::kNotRegular;
    std::string temporary;
    const int fd = createScratchFile(path, temporary);
    if (fd < 0) return FileWrite::kCannotOpen;
    FileWrite result = writeAll(fd, bytes) ? FileWrite::kWritten : FileWrite::kFailed;
    if (close(fd) != 0) result = FileWrite::kFailed;
    // A short write (a full disk) never replaces a good file, and its scratch
    // file does not stay behind to fill the disk further.
    if (result == FileWrite::kWritten && std::rename(temporary.c_str(), path.c_str()) != 0) result = FileWrite::kFailed;
    if (result != FileWrite::kWritten) (void)unlink(temporary.c_str());
    return result;
}

std::optional<std::uint64_t> freeBytesAt(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    struct statvfs info {};
    if (statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

bool removeFile(const std::string& path) { return !path.empty() && unlink(path.c_str()) == 0; }

int loadLibraryByPath(const std::string& fullPath) {
    // A name without a slash would make dlopen search the library path.
    if (fullPath.find('/') == std::string::npos) return EINVAL;
    struct stat info {};
    if (stat(fullPath.c_str(), &info) != 0) return errno != 0 ? errno : ENOENT;
    errno = 0;
    if (dlopen(fullPath.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr) return 0;
    // dlopen reports through dlerror(); errno is only a hint, so a failure
    // that left it unset is reported as an unusable executable format.
    const int code = errno;
    (void)dlerror();
    return code != 0 ? code : ENOEXEC;
}

// A shared object cannot end the thread that unloads it, as a Windows DLL can:
// here the host keeps the add-on loaded while its threads may run.
void startDetachedThread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

}  // namespace velmora::os
