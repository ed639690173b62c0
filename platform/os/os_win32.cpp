// The operating-system services on Windows. Paths arrive as UTF-8 and every
// file call takes them as wide text, so names outside the code page work.
#include "os.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

namespace velmora::os {

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr,
                            nullptr);
    }
    return text;
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A handle closed on scope exit.
class Handle {
public:
    Handle(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL)
        : handle_(path.empty() ? INVALID_HANDLE_VALUE
                               : CreateFileW(widen(path).c_str(), access,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             disposition, flags, nullptr)) {}
    ~Handle() {
        if (isOpen()) CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    // The handle, no longer closed by this object.
    HANDLE release() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    // Closes now; false when closing failed.
    bool close() {
        const bool closed = !isOpen() || CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE handle_;
};

// Opened for its metadata only: folders too, and nothing is read.
Handle openForMetadata(const std::string& path) { return Handle(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS); }

// A file on a disk that is not a folder: what POSIX calls a regular file.
bool isRegularHandle(const Handle& file) {
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(file.get(), &info) != 0 &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

FileRead openRegularForReading(const std::string& path, const Handle& file, std::uint64_t& size) {
    // A folder does not open for reading without backup semantics.
    if (!file.isOpen()) return pathKind(path) == PathKind::kDirectory ? FileRead::kNotRegular : FileRead::kCannotOpen;
    if (!isRegularHandle(file)) return FileRead::kNotRegular;
    LARGE_INTEGER length{};
    if (GetFileSizeEx(file.get(), &length) == 0 || length.QuadPart < 0) return FileRead::kFailed;
    size = static_cast<std::uint64_t>(length.QuadPart);
    return FileRead::kRead;
}

// Reads up to `count` bytes at `offset`; the number read, or nothing on an error.
std::optional<std::size_t> readAt(const Handle& file, std::uint64_t offset, char* into, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        OVERLAPPED at{};
        const std::uint64_t position = offset + filled;
        at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count - filled, 1u << 24));
        DWORD got = 0;
        if (ReadFile(file.get(), into + filled, chunk, &got, &at) == 0) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return std::nullopt;
        }
        if (got == 0) break;
        filled += got;
    }
    return filled;
}

}  // namespace

std::string moduleFolderOf(const void* address) {
    HMODULE module = nullptr;
    if (address == nullptr ||
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module) == 0) {
        return {};
    }
    wchar_t name[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(module, name, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};  // none, or cut short
    std::wstring path(name, length);
    const auto separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) return {};
    return narrow(path.substr(0, separator));
}

// Large pages on Windows need a privilege a host process does not hold.
void adviseLargeBlock(void* /*block*/, std::size_t /*bytes*/) noexcept {}

// The process heap maps blocks of image size apart and unmaps them when freed.
// The process heap hands blocks of this size back to the system when freed.
bool mapsLargeBlocks() noexcept { return false; }
void* mapLargeBlock(std::size_t /*bytes*/) noexcept { return nullptr; }
void unmapLargeBlock(void* /*block*/, std::size_t /*bytes*/) noexcept {}

void releaseFreedMemory() noexcept {}

std::uint64_t totalPhysicalMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    return GlobalMemoryStatusEx(&status) != 0 ? status.ullTotalPhys : 0;
}

std::optional<std::uint64_t> availablePhysicalMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (GlobalMemoryStatusEx(&status) == 0) return std::nullopt;
    std::uint64_t available = status.ullAvailPhys;
    // A job object may cap the process or the whole job below what the system has.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof(limits), nullptr) != 0) {
        const DWORD flags = limits.BasicLimitInformation.LimitFlags;
        if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) {
            PROCESS_MEMORY_COUNTERS_EX counters{};
            if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                     sizeof(counters)) != 0) {
                const std::uint64_t limit = limits.ProcessMemoryLimit;
                const std::uint64_t used = counters.PrivateUsage;
                available = std::min<std::uint64_t>(available, limit > used ? limit - used : 0);
            }
        }
        if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) {
            // The peak is what the job reports without newer calls; it never
            // understates the current use.
            const std::uint64_t limit = limits.JobMemoryLimit;
            const std::uint64_t used = limits.PeakJobMemoryUsed;
            available = std::min<std::uint64_t>(available, limit > used ? limit - used : 0);
        }
    }
    return available;
}

bool isLibraryLoaded(const std::string& name) { return GetModuleHandleW(widen(name).c_str()) != nullptr; }

bool isRegularFile(const std::string& path) { return pathKind(path) == PathKind::kRegular; }

bool canOpenForReading(const std::string& path) {
    // Folders open too, as they do on POSIX.
    return Handle(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS).isOpen();
}

std::optional<std::uint64_t> regularFileSize(const std::string& path) {
    const Handle file(path, GENERIC_READ, OPEN_EXISTING);
    std::uint64_t size = 0;
    if (openRegularForReading(path, file, size) != FileRead::kRead) return std::nullopt;
    return size;
}

FileRead readRegularFile(const std::string& path, std::uint64_t maxBytes, std::string& bytes) {
    bytes.clear();
    const Handle file(path, GENERIC_READ, OPEN_EXISTING);
    std::uint64_t size = 0;
    if (const FileRead opened = openRegularForReading(path, file, size); opened != FileRead::kRead) return opened;
    if (size > maxBytes) return FileRead::kTooLarge;
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    // Read to its end, not to the size seen at the start: a file that grows
    // past the limit while it is read is refused.
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) == 0) return FileRead::kFailed;
        if (got == 0) break;
        if (got > maxBytes - text.size()) return FileRead::kTooLarge;
        text.append(buffer, got);
    }
    bytes.swap(text);
    return FileRead::kRead;
}

void FileBytesRelease::operator()(unsigned char* block) const noexcept { delete[] block; }

FileRead readRegularFileBytes(const std::string& path, std::uint64_t maxBytes, FileBytes& bytes,
                              const std::function<bool()>& stop) {
    bytes = FileBytes();
    const Handle file(path, GENERIC_READ, OPEN_EXISTING);
    std::uint64_t size = 0;
    if (const FileRead opened = openRegularForReading(path, file, size); opened != FileRead::kRead) return opened;
    if (size > maxBytes || size > (std::numeric_limits<std::size_t>::max)()) return FileRead::kTooLarge;
    if (size == 0) return FileRead::kRead;
    // Not value-initialised: clearing a large block first would cost a pass
    // over it that the read makes anyway.
    std::unique_ptr<unsigned char[], FileBytesRelease> block(new unsigned char[static_cast<std::size_t>(size)]);
    const auto whole = static_cast<std::size_t>(size);
    std::size_t filled = 0;
    while (filled < whole) {
        if (stop && stop()) return FileRead::kStopped;
        const std::size_t piece = (std::min)(whole - filled, kStoppableReadBytes);
        const std::optional<std::size_t> got =
            readAt(file, filled, reinterpret_cast<char*>(block.get()) + filled, piece);
        if (!got) return FileRead::kFailed;
        filled += *got;
        if (*got < piece) break;  // cut short while read
    }
    bytes.data_ = std::move(block);
    bytes.size_ = filled;
    return FileRead::kRead;
}

FileRead readRegularFileRange(const std::string& path, std::uint64_t offset, std::uint64_t count, bool fromEnd,
                              std::string& bytes) {
    bytes.clear();
    const Handle file(path, GENERIC_READ, OPEN_EXISTING);
    std::uint64_t size = 0;
    if (const FileRead opened = openRegularForReading(path, file, size); opened != FileRead::kRead) return opened;
    const std::uint64_t start = fromEnd ? (offset > size ? 0 : size - offset) : offset;
    if (fromEnd && offset > size) count -= std::min(count, offset - size);
    if (start >= size) return FileRead::kRead;
    count = std::min<std::uint64_t>(count, size - start);
    std::string text(static_cast<std::size_t>(count), '\0');
    const std::optional<std::size_t> got = readAt(file, start, text.data(), text.size());
    if (!got) return FileRead::kFailed;
    text.resize(*got);
    bytes.swap(text);
    return FileRead::kRead;
}

PathKind pathKind(const std::string& path) {
    if (path.empty()) return PathKind::kMissing;
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Devices (NUL, CON, named pipes) may have no attributes but open.
        const Handle file = openForMetadata(path);
        return file.isOpen() ? PathKind::kOther : PathKind::kMissing;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::kDirectory;
    const Handle file = openForMetadata(path);
    // A file another program holds without sharing is still a file.
    if (!file.isOpen()) return PathKind::kRegular;
    return GetFileType(file.get()) == FILE_TYPE_DISK ? PathKind::kRegular : PathKind::kOther;
}

std::string comparablePath(const std::string& path) {
    if (path.empty()) return {};
    const std::filesystem::path given(widen(path));
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(given, error);
    if (error) absolute = given;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    if (error || resolved.empty()) resolved = absolute.lexically_normal();
    std::wstring text = resolved.make_preferred().wstring();
    while (text.size() > 3 && isSeparator(text.back())) text.pop_back();
    // NTFS and FAT ignore letter case: two spellings name one file.
    if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return narrow(text);
}

bool isSameExistingFile(const std::string& first, const std::string& second) {
    const Handle a = openForMetadata(first);
    const Handle b = openForMetadata(second);
    BY_HANDLE_FILE_INFORMATION infoA{};
    BY_HANDLE_FILE_INFORMATION infoB{};
    if (!a.isOpen() || !b.isOpen() || GetFileInformationByHandle(a.get(), &infoA) == 0 ||
        GetFileInformationByHandle(b.get(), &infoB) == 0) {
        return false;
    }
    return infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber && infoA.nFileIndexHigh == infoB.nFileIndexHigh &&
           infoA.nFileIndexLow == infoB.nFileIndexLow;
}

bool canCreateFileAt(const std::string& path) {
    if (path.empty()) return false;
    const auto separator = path.find_last_of("\\/");
    std::string folder = separator == std::string::npos ? "." : path.substr(0, separator + 1);
    if (folder.size() == 2 && folder[1] == ':') folder += "\\";  // "C:" alone is the drive's current folder
    const DWORD attributes = GetFileAttributesW(widen(folder).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FileWrite writeRegularFile(const std::string& path, const std::string& bytes) {
    if (path.empty()) return FileWrite::kCannotOpen;
    const PathKind kind = pathKind(path);
    if (kind != PathKind::kMissing && kind != PathKind::kRegular) return FileWrite::kNotRegular;
    Handle file(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (!file.isOpen()) return FileWrite::kCannotOpen;
    if (!isRegularHandle(file)) return FileWrite::kNotRegular;
    FileWrite result = FileWrite::kWritten;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 24));
        DWORD put = 0;
        if (WriteFile(file.get(), bytes.data() + written, chunk, &put, nullptr) == 0 || put == 0) {
            result = FileWrite::kFailed;
            break;
        }
        written += put;
    }
    if (!file.close() && result == FileWrite::kWritten) result = FileWrite::kFailed;
    return result;
}

namespace {

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace


bool OutputFile::append(const void* data, std::size_t size) {
    if (status_ != FileWrite::kWritten) return false;
    const auto* bytes = static_cast<const char*>(data);
    std::size_t written = 0;
    while (written < size) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - written, 1u << 24));
        DWORD put = 0;
        if (WriteFile(handleOf(handle_), bytes + written, chunk, &put, nullptr) == 0 || put == 0) {
            status_ = FileWrite::kFailed;
            return false;
        }
        written += put;
    }
    return true;
}

bool OutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
    if (status_ != FileWrite::kWritten) return false;
    const auto* bytes = static_cast<const char*>(data);
    std::size_t written = 0;
    bool ok = true;
    while (ok && written < size) {
        const std::uint64_t at = offset + written;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xffffffffu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - written, 1u << 24));
        DWORD put = 0;
        ok = WriteFile(handleOf(handle_), bytes + written, chunk, &put, &where) != 0 && put != 0;
        written += put;
    }
    // A positioned write moves a synchronous handle's file pointer: appends
    // go on from the end.
    LARGE_INTEGER none{};
    ok = SetFilePointerEx(handleOf(handle_), none, nullptr, FILE_END) != 0 && ok;
    if (!ok) status_ = FileWrite::kFailed;
    return ok;
}

namespace {

std::atomic<std::uint64_t> scratchSerial{0};

// A fresh file of our own beside `path`: CREATE_NEW, so nothing already at
// the name (a leftover, another writer's scratch file, a link to an input)
// is ever opened, truncated or followed.
std::unique_ptr<Handle> createScratchFile(const std::string& path, std::string& name) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        name = scratchPrefixOf(path) + "." + std::to_string(GetCurrentProcessId()) + "." +
               std::to_string(scratchSerial++);
        auto file = std::make_unique<Handle>(name, GENERIC_WRITE, CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
        if (file->isOpen()) return file;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return nullptr;
    }
    return nullptr;
}

// Renames the scratch file over `path`; the name at `path`, a link too, is
// replaced and never written through.
bool moveIntoPlace(const std::string& temporary, const std::string& path) {
    // A reader holding the old file open (the host polling progress) makes
    // the replace fail while it reads, for a millisecond or so; given up on,
    // that write would be lost, and it can be a job's final "100".
    const std::wstring from = widen(temporary);
    const std::wstring to = widen(path);
    const ULONGLONG deadline = GetTickCount64() + 250;
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || GetTickCount64() >= deadline)
            return false;
        Sleep(attempt < 8 ? 0 : 1);
    }
}

}  // namespace

std::string scratchPrefixOf(const std::string& path) { return path + ".tmp"; }

OutputFile::OutputFile(const std::string& path)
    : handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)), status_(FileWrite::kCannotOpen), path_(path) {
    if (path.empty()) return;
    const PathKind kind = pathKind(path);
    if (kind != PathKind::kMissing && kind != PathKind::kRegular) {
        status_ = FileWrite::kNotRegular;
        return;
    }
    std::unique_ptr<Handle> file = createScratchFile(path, scratch_);
    if (!file) return;
    handle_ = reinterpret_cast<std::intptr_t>(file->release());
    status_ = FileWrite::kWritten;
}

OutputFile::~OutputFile() {
    if (handleOf(handle_) == INVALID_HANDLE_VALUE) return;
    (void)closeHandle();
    (void)removeFile(scratch_);
}

bool OutputFile::closeHandle() {
    const bool closed = CloseHandle(handleOf(handle_)) != 0;
    handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
    return closed;
}

bool OutputFile::close() {
    if (handleOf(handle_) == INVALID_HANDLE_VALUE) return status_ == FileWrite::kWritten;
    if (!closeHandle() && status_ == FileWrite::kWritten) status_ = FileWrite::kFailed;
    if (status_ == FileWrite::kWritten && !moveIntoPlace(scratch_, path_)) status_ = FileWrite::kFailed;
    if (status_ != FileWrite::kWritten) (void)removeFile(scratch_);
    return status_ == FileWrite::kWritten;
}

FileWrite replaceRegularFile(const std::string& path, std::string_view bytes) {
    if (path.empty()) return FileWrite::kCannotOpen;
    const PathKind kind = pathKind(path);
    if (kind != PathKind::kMissing && kind != PathKind::kRegular) return FileWrite::kNotRegular;
    std::string temporary;
    const std::unique_ptr<Handle> file = createScratchFile(path, temporary);
    if (!file) return FileWrite::kCannotOpen;
    bool ok = true;
    std::size_t written = 0;
    while (ok && written < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 24));
        DWORD put = 0;
        ok = WriteFile(file->get(), bytes.data() + written, chunk, &put, nullptr) != 0 && put != 0;
        written += put;
    }
    ok = file->close() && ok;
    // A short write (a full disk) never replaces a good file, and its scratch
    // file does not stay behind to fill the disk further.
    if (!ok) {
        (void)removeFile(temporary);
        return FileWrite::kFailed;
    }
    if (moveIntoPlace(temporary, path)) return FileWrite::kWritten;
    (void)removeFile(temporary);
    return FileWrite::kFailed;
}

std::optional<std::uint64_t> freeBytesAt(const std::string& path) {
    std::wstring folder = std::filesystem::path(widen(path)).parent_path().wstring();
    if (folder.empty()) folder = L".";
    ULARGE_INTEGER available{};
    if (GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr) == 0) return std::nullopt;
    return static_cast<std::uint64_t>(available.QuadPart);
}

bool removeFile(const std::string& path) { return !path.empty() && DeleteFileW(widen(path).c_str()) != 0; }

int loadLibraryByPath(const std::string& fullPath) {
    // A bare name would make the loader search the system's path.
    if (fullPath.find_first_of("\\/") == std::string::npos) return ERROR_INVALID_PARAMETER;
    std::wstring path = widen(fullPath);
    // The altered search order takes backslashes only.
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD missing = GetLastError();
        return missing != 0 ? static_cast<int>(missing) : ERROR_FILE_NOT_FOUND;
    }
    // The library's own dependencies are found in its folder first, without
    // changing the process's search path.
    if (LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) != nullptr) return 0;
    const DWORD code = GetLastError();
    return code != 0 ? static_cast<int>(code) : ERROR_BAD_EXE_FORMAT;
}

namespace {

struct DetachedWork {
    std::function<void()> work;
    HMODULE module;
};

DWORD WINAPI runDetached(void* raw) {
    HMODULE module = nullptr;
    {
        std::unique_ptr<DetachedWork> detached(static_cast<DetachedWork*>(raw));
        module = detached->module;
        try {
            detached->work();
        } catch (...) {
        }
    }
    // Unpins the module and ends the thread in the system's code, not in the
    // module's: when this was the last reference the module is unmapped here.
    FreeLibraryAndExitThread(module, 0);
}

}  // namespace

void startDetachedThread(std::function<void()> work) {
    auto detached = std::make_unique<DetachedWork>(DetachedWork{std::move(work), nullptr});
    // A reference of the thread's own to the module holding runDetached.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&runDetached)),
                           &detached->module) == 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "the add-on module could not be pinned");
    }
    // A plain system thread: the runtime's own thread start would expect to
    // end the thread itself, and FreeLibraryAndExitThread ends it first.
    HANDLE thread = CreateThread(nullptr, 0, &runDetached, detached.get(), 0, nullptr);
    if (thread == nullptr) {
        const DWORD code = GetLastError();
        FreeLibrary(detached->module);
        throw std::system_error(static_cast<int>(code), std::system_category(), "the thread could not be started");
    }
    detached.release();
    CloseHandle(thread);
}

}  // namespace velmora::os
