#include "effects/tone_math.h"

#include <vector>

namespace velmora::effects {

std::vector<float> BytesToUnitFloats(const std::uint8_t* bytes, std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(bytes[i]) / 255.0f;
    return values;
}

std::vector<std::uint8_t> UnitFloatsToBytes(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // lround of a non-negative value: a float times 255 has at most 32
        // significant bits, so adding one half is exact and truncation rounds
        // halves up as lround does.
        bytes[i] = static_cast<std::uint8_t>(clamp01(values[i]) * 255.0 + 0.5);
    }
    return bytes;
}

}  // namespace velmora::effects
