#pragma once
// A bounds-checked view of an encoded image's bytes, read as unsigned fields
// in the file's byte order: what the header and band readers parse with.

#include <cstddef>
#include <cstdint>

struct VL_ByteView {
    const unsigned char* data;
    std::size_t size;
    bool little;

    bool has(std::uint64_t at, std::uint64_t count) const { return at <= size && count <= size - at; }
    // `count` bytes at `offset`; the caller has checked has(offset, count).
    std::uint64_t at(std::uint64_t offset, std::size_t count) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < count; ++i) value = (value << 8) | data[offset + (little ? count - 1 - i : i)];
        return value;
    }
};
