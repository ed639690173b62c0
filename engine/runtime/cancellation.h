#pragma once
// Stopping a running engine: the caller's token, the check at a checkpoint and the exception it throws;
// and the engines' one error rule.
//
// Errors, in every engine: bad input throws std::invalid_argument carrying
// the sentence the user reads; a cancel throws OperationCancelled (or a
// stacking run ends with its cancel sentence in Result::error); resource
// exhaustion is the standard library's own. Callers propagate: none catches an
// engine's exception to throw it again in other words.

#include <atomic>
#include <cstdint>
#include <exception>

namespace velmora::runtime {

// Handle through which a caller stops a running engine. It owns nothing: the
// flag and the counter belong to the requester and must outlive the call.
// A token with both pointers null never fires. Both are written by other
// threads while engines read them, hence atomics (the flag stays byte-sized).
struct CancellationToken {
    const std::atomic<bool>* cancelFlag = nullptr;
    const std::atomic<std::uint64_t>* generation = nullptr;
    std::uint64_t expectedGeneration = 0;
};

static_assert(sizeof(std::atomic<bool>) == 1 && std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Thrown by an engine at a checkpoint where its token has fired.
class OperationCancelled : public std::exception {
public:
    ~OperationCancelled() override = default;
    const char* what() const noexcept override { return "Velmora operation cancelled."; }
};

// Fired when the flag is set or the counter has moved. Only the flag's and the
// counter's own values matter, so relaxed loads suffice.
inline bool isCancelled(const CancellationToken& token) noexcept {
    if (token.cancelFlag != nullptr && token.cancelFlag->load(std::memory_order_relaxed)) return true;
    return token.generation != nullptr &&
           token.generation->load(std::memory_order_relaxed) != token.expectedGeneration;
}

inline void throwIfCancelled(const CancellationToken& token) {
    if (isCancelled(token)) throw OperationCancelled();
}

}  // namespace velmora::runtime
