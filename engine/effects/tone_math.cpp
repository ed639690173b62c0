/*
 * Converts whole sample arrays between bytes and unit floats by applying the per-sample
 * conversions in runs. The vector overloads size their result first, then let the pointer
 * overloads fill its storage. Each index writes only its own output element, so the runs need no
 * order among themselves.
 */
#include "effects/tone_math.h"

#include <algorithm>
#include <vector>

#include "effects/parallel_rows.h"

namespace velmora::effects {

namespace {

// Runs of 16,384 samples spread over the row runner; a small block stays on the caller.
template <typename Body>
void forEachSampleRun(std::size_t count, const Body& body) {
    constexpr std::size_t kRun = 16384;
    // Rounding up gives a short tail its own run: 40,000 samples make 3 runs, and zero samples
    // make none.
    const std::size_t runs = (count + kRun - 1) / kRun;
    parallelRows(runs, count / 3, [&](std::uint64_t first, std::uint64_t last) {
        // The last run may reach past the array: of 3 × 16,384 = 49,152 only 40,000 exist.
        const auto end = std::min(static_cast<std::size_t>(last) * kRun, count);
        for (auto i = static_cast<std::size_t>(first) * kRun; i < end; ++i) body(i);
    });
}

}  // namespace

void BytesToUnitFloats(const std::uint8_t* bytes, std::size_t count, float* values) {
    forEachSampleRun(count, [&](std::size_t i) { values[i] = ByteToUnitFloat(bytes[i]); });
}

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

void UnitFloatsToBytes(const float* values, std::size_t count, std::uint8_t* out) {
    forEachSampleRun(count, [&](std::size_t i) { out[i] = UnitFloatToByte(values[i]); });
}

}  // namespace velmora::effects
