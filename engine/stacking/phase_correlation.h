#pragma once
// FFT phase correlation: the coarse translation between two frames and its peaks, to seed star solves.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "imaging/image_buffer.h"

namespace velmora::stacking {

enum class FftDirection { forward, inverse };

// In-place radix-2 transform of n values (n a power of two, else
// std::invalid_argument). The inverse divides by n, so forward then inverse
// returns the input.
void fft1d(std::complex<double>* values, std::uint64_t n, FftDirection direction);

// Row-major width x height values (powers of two): every row, then every column.
void fft2d(std::complex<double>* values, std::uint64_t width, std::uint64_t height, FftDirection direction);

// Mean of the pixel's channel samples. (x, y) must lie inside a valid image.
double pixelLuminance(const imaging::ImageBuffer& image, std::uint64_t x, std::uint64_t y) noexcept;

// The translation (dx, dy) that carries source coordinates onto reference
// coordinates, estimated on a 16-pixel lattice, so always a multiple of 16 and
// at most about `largestShift` each way. (0, 0) for images too small to tell.
std::pair<double, double> phaseCorrelate(const imaging::ImageBuffer& reference, const imaging::ImageBuffer& source,
                                         double largestShift);

// The same correlation's peaks, strongest first, at most `count` of them: the
// strongest may be false (a fixed pattern, a trail), and a solve seeded by it
// then fails where one seeded by a weaker peak succeeds. The first is what
// phaseCorrelate answers; images too small to tell give one peak at (0, 0).
std::vector<std::pair<double, double>> phaseCorrelationPeaks(const imaging::ImageBuffer& reference,
                                                             const imaging::ImageBuffer& source, double largestShift,
                                                             std::size_t count);

}  // namespace velmora::stacking
