// The processor's brand string, read the same way on every system.
#include "os.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace velmora::os {

// Reads the brand string with the x86 cpuid instruction, and answers nothing on other processors
// or when the highest extended leaf is too low.
std::optional<std::string> cpuBrandBytes() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0x80000000u, eax, ebx, ecx, edx);
    if (eax < 0x80000004u) return std::nullopt;
    // Three leaves of 16 bytes fill positions 0 to 47; position 48 stays zero and ends the string.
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

}  // namespace velmora::os
