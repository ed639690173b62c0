#include "effects/tone_math.h"

#include <vector>

#include "effects/parallel_rows.h"

namespace velmora::effects {

std::vector<float> BytesToUnitFloats(const std::uint8_t* bytes, std::size_t count) {
    std::vector<float> values(count);
    BytesToUnitFloats(bytes, count, values.data());
    return values;
}

std::vector<std::uint8_t> UnitFloatsToBytes(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size());
    UnitFloatsToBytes(values.data(), values.size(), bytes.data());
    return bytes;
}

void BytesToUnitFloats(const std::uint8_t* bytes, std::size_t count, float* out) {
    parallelRows(count, count, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::size_t i = begin; i < end; ++i) out[i] = static_cast<float>(bytes[i]) / 255.0f;
    });
}

void UnitFloatsToBytes(const float* values, std::size_t count, std::uint8_t* out) {
    parallelRows(count, count, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            // lround of a non-negative value: a float times 255 has at most 32
            // significant bits, so adding one half is exact and truncation rounds
            // halves up as lround does.
            out[i] = static_cast<std::uint8_t>(clamp01(values[i]) * 255.0 + 0.5);
        }
    });
}

}  // namespace velmora::effects
