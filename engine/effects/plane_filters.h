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

#include "imaging/pixel_vector.h"

namespace velmora::milkyway {

// The engine's own planes: new samples are left unwritten and image-size
// storage comes as a large block, so a fresh plane costs no pass over memory
// (nor one page fault per small page) before its first writer.
using Plane = imaging::PixelVector;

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

// The plane passes below take either a Plane or a std::vector<float>.

// Separable box blur with replicated edges; `destination` is overwritten. A
// radius below 1 or a side below 2 copies the source. Throws
// std::invalid_argument when the plane does not hold width x height samples.
template <typename Samples>
void BoxBlurPlane(const Samples& source, Samples& destination, int width, int height, int radius,
                  std::uint64_t* workerReport);

// BoxBlurPlane applied twice with the same radius.
template <typename Samples>
Samples DoubleBoxBlur(const Samples& source, int width, int height, int radius, std::uint64_t* workerReport);

// Square dilation of side 2r + 1, clipped at the borders; same copy and size rules.
template <typename Samples>
Samples MaxFilterPlane(const Samples& source, int width, int height, int radius, std::uint64_t* workerReport);
// Square erosion, the same way: the dilation of the negated plane, negated, bit for bit.
template <typename Samples>
Samples MinFilterPlane(const Samples& source, int width, int height, int radius, std::uint64_t* workerReport);

}  // namespace velmora::milkyway
