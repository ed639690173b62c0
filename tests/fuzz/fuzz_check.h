#pragma once
// What the fuzz targets share: a property check that stops the run (libFuzzer
// and the replay alike report an abort as a finding), and a reader that cuts
// an input into the small numbers and texts a structured target needs.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t number(std::uint32_t below) {  // in [0, below)
        std::uint32_t value = byte();
        value = (value << 8) | byte();
        return below == 0 ? 0 : value % below;
    }
    // A text of up to `maxLength` bytes, ended early by a NUL byte in the input.
    std::string text(std::size_t maxLength) {
        std::string out;
        while (out.size() < maxLength && at_ < size_) {
            const char c = static_cast<char>(data_[at_++]);
            if (c == '\0') break;
            out.push_back(c);
        }
        return out;
    }
    std::string rest() {
        std::string out(reinterpret_cast<const char*>(data_) + at_, size_ - at_);
        at_ = size_;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};
