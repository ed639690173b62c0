#include "registration/debug_log.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::registration {

bool registrationDebugEnabled() noexcept {
    // The one environment variable the engine reads.
    return std::getenv("VELMORA_REG_DEBUG") != nullptr;
}

void writeRegistrationDebugLine(const std::string& line) noexcept {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace velmora::registration
