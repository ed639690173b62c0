#pragma once
// Filters over one float plane (width x height samples, row-major) for the
// structure scales and star masks of the Milky Way engine; the Orton engine
// reuses the two box passes. Each pass is linear in the plane size whatever
// the radius, and runs its rows (or columns) through parallelRows.
//
// The worker report, when given, is raised to the largest worker count of any
// pass that was handed it; it is never lowered.

#include <cstdint>
#include <vector>

namespace velmora::milkyway {

// Box average along rows [rowBegin, rowEnd) of `source` into `destination`,
// window 2r + 1, samples beyond either end replaced by the edge sample.
void BoxBlurRows(const float* source, float* destination, int width, int radius, std::uint64_t rowBegin,
                 std::uint64_t rowEnd);
// The same along columns [columnBegin, columnEnd).
void BoxBlurColumns(const float* source, float* destination, int width, int height, int radius,
                    std::uint64_t columnBegin, std::uint64_t columnEnd);
// Sliding maximum over the window clipped to the row (or column).
void MaxFilterRows(const float* source, float* destination, int width, int radius, std::uint64_t rowBegin,
                   std::uint64_t rowEnd);
void MaxFilterColumns(const float* source, float* destination, int width, int height, int radius,
                      std::uint64_t columnBegin, std::uint64_t columnEnd);

// Separable box blur with replicated edges; `destination` is overwritten. A
// radius below 1 or a side below 2 copies the source. Throws
// std::invalid_argument when the plane does not hold width x height samples.
void BoxBlurPlane(const std::vector<float>& source, std::vector<float>& destination, int width, int height,
                  int radius, std::uint64_t* workerReport);

// BoxBlurPlane applied twice with the same radius.
std::vector<float> DoubleBoxBlur(const std::vector<float>& source, int width, int height, int radius,
                                 std::uint64_t* workerReport);

// Square dilation of side 2r + 1, clipped at the borders; same copy and size rules.
std::vector<float> MaxFilterPlane(const std::vector<float>& source, int width, int height, int radius,
                                  std::uint64_t* workerReport);

}  // namespace velmora::milkyway
