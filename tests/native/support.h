#pragma once
// Helpers shared by the glue tests of the caches and tone areas.

#include <cstdint>
#include <string>
#include <vector>

#include "caches/live_caches.h"
#include "fixtures/exception_text.h"

namespace velmora::nativetest {

using fixtures::messageOf;

inline std::vector<std::uint8_t> littleEndian16(const std::vector<std::uint16_t>& values) {
    std::vector<std::uint8_t> out;
    for (const auto v : values) {
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return out;
}

// Publishes `bytes` to the shared live cache through begin, one chunk and
// commit; answers the revision.
inline std::uint64_t publishShared(const std::string& beginMetadata, const std::vector<std::uint8_t>& bytes) {
    const std::string token = VL_sharedLiveCacheBegin(beginMetadata);
    VL_sharedLiveCacheChunkBuffer(token + "|0", bytes.data(), bytes.size());
    return std::stoull(VL_sharedLiveCacheCommit(token));
}

}  // namespace velmora::nativetest
