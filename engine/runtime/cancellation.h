#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

namespace velmora::runtime {

// Handle through which a caller stops a running engine. It owns nothing: the
// flag and the counter belong to the requester and must outlive the call.
// A token with both pointers null never fires.
struct CancellationToken {
    const bool* cancelFlag = nullptr;
    const std::uint64_t* generation = nullptr;
    std::uint64_t expectedGeneration = 0;
};

// Thrown by an engine at a checkpoint where its token has fired.
class OperationCancelled : public std::exception {
public:
    ~OperationCancelled() override = default;
    const char* what() const noexcept override { return "Velmora operation cancelled."; }
};

// The flag and the counter are written by other threads; read them atomically
// (a load never writes, so viewing the const objects through atomic_ref is sound).
inline bool isCancelled(const CancellationToken& token) noexcept {
    if (token.cancelFlag != nullptr &&
        std::atomic_ref<bool>(const_cast<bool&>(*token.cancelFlag)).load(std::memory_order_relaxed)) {
        return true;
    }
    return token.generation != nullptr &&
           std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(*token.generation)).load(std::memory_order_relaxed) !=
               token.expectedGeneration;
}

inline void throwIfCancelled(const CancellationToken& token) {
    if (isCancelled(token)) throw OperationCancelled();
}

}  // namespace velmora::runtime
