#include "os.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace velmora::os {

std::optional<std::string> cpuBrandBytes() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0x80000000u, eax, ebx, ecx, edx);
    if (eax < 0x80000004u) return std::nullopt;
    char brand[49] = {};
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
        __cpuid(0x80000002u + leaf, eax, ebx, ecx, edx);
        const unsigned int regs[4] = {eax, ebx, ecx, edx};
        std::memcpy(brand + leaf * 16, regs, sizeof(regs));
    }
    return std::string(brand);
#else
    return std::nullopt;
#endif
}

std::string moduleFolderOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash);
}

std::uint64_t totalPhysicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

std::uint64_t availablePhysicalMemory() {
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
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

}  // namespace velmora::os
