#pragma once
// Opt-in diagnostic lines of the registration, switched on by an environment variable.

#include <string>

namespace velmora::registration {

// True when VELMORA_REG_DEBUG exists in the environment (any value). Read at
// every call so a host can switch it on between registrations.
bool registrationDebugEnabled() noexcept;

// Writes one line to standard error in a single write, so lines of concurrent
// registrations interleave whole.
void writeRegistrationDebugLine(const std::string& line) noexcept;

}  // namespace velmora::registration
