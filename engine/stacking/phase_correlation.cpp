/*
 * Estimates the translation between two images from the phases of their spectra. Both are sampled
 * on a coarse lattice laid over the reference, levelled to their sky, tapered at the edges and
 * transformed by a radix-2 FFT. The cross spectrum is reduced to its phases and transformed back,
 * which turns a common shift into a peak at that shift. Local maxima within the allowed range are
 * then sorted by strength and converted from cells to pixels. phaseCorrelate is the same run cut
 * to one peak.
 */
#include "stacking/phase_correlation.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "stacking/frame_statistics.h"
#include "runtime/counting.h"

namespace velmora::stacking {

namespace {

using Complex = std::complex<double>;

// Lattice step in pixels. The search radius below multiplies by 0.0625, which is 1/16, so the two
// must change together.
constexpr std::uint64_t kCell = 16;

// n & (n - 1) clears the lowest set bit, which leaves 0 only if it was the sole one: 8 & 7 is 0,
// while 6 & 5 is 4.
bool isPowerOfTwo(std::uint64_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

// Written out so that the hot loop avoids the library's NaN-recovering product.
Complex multiply(Complex p, Complex q) noexcept {
    return {p.real() * q.real() - p.imag() * q.imag(), p.real() * q.imag() + p.imag() * q.real()};
}

// Testing against n / 2 before doubling keeps p from overflowing. For n = 100 it ends at 64; n = 0
// also gives 1.
std::uint64_t largestPowerOfTwoAtMost(std::uint64_t n) noexcept {
    std::uint64_t p = 1;
    while (p <= n / 2) p *= 2;
    return p;
}

// Hann taper across `count` cells; 1 for a single cell.
double window(std::uint64_t index, std::uint64_t count) noexcept {
    if (count <= 1) return 1.0;
    // The FFT treats opposite edges as neighbours, so fading both ends to zero keeps the jump
    // between them out of the spectrum.
    return 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(index) / static_cast<double>(count - 1));
}

// Nearest source column (or row) to a reference one, when the sizes differ.
std::uint64_t scaledIndex(std::uint64_t referenceIndex, std::uint64_t referenceSize, std::uint64_t sourceSize) noexcept {
    // Maps first to first and last to last: column 16 of 101 lands on column 32 of 201.
    // referenceSize must be at least 2, or the divisor is zero.
    const double position = static_cast<double>(sourceSize - 1) * static_cast<double>(referenceIndex) /
                            static_cast<double>(referenceSize - 1);
    const double nearest = std::round(position);
    const double last = static_cast<double>(sourceSize - 1);
    return static_cast<std::uint64_t>(std::clamp(nearest, 0.0, last));
}

// Indexes past the middle stand for negative shifts. With count 8, index 7 means -1 and 5 means
// -3, while 4 stays 4.
std::int64_t signedShift(std::uint64_t index, std::uint64_t count) noexcept {
    return index > count / 2 ? static_cast<std::int64_t>(index) - static_cast<std::int64_t>(count)
                             : static_cast<std::int64_t>(index);
}

}  // namespace

void fft1d(Complex* values, std::uint64_t n, FftDirection direction) {
    if (!isPowerOfTwo(n)) throw std::invalid_argument("The transform length must be a power of two.");
    // Puts the values in bit-reversed order, which the in-place passes below rely on. j counts
    // along with i but carries from the top bit down: for n = 8, index 1 (001) swaps with 4 (100).
    // Testing i < j swaps each pair once instead of swapping it back.
    for (std::uint64_t i = 1, j = 0; i < n; ++i) {
        std::uint64_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(values[i], values[j]);
    }
    const double sign = direction == FftDirection::forward ? -1.0 : 1.0;
    // Each pass joins neighbouring transforms of half the length into one of length len, with w
    // stepping through the roots of unity. The direction only changes the sign of the angle.
    for (std::uint64_t len = 2; len <= n; len <<= 1) {
        const double theta = sign * 2.0 * std::numbers::pi / static_cast<double>(len);
        const Complex step(std::cos(theta), std::sin(theta));
        const std::uint64_t half = len / 2;
        for (std::uint64_t block = 0; block < n; block += len) {
            Complex w(1.0, 0.0);
            for (std::uint64_t k = 0; k < half; ++k) {
                const Complex u = values[block + k];
                const Complex v = multiply(values[block + k + half], w);
                values[block + k] = u + v;
                values[block + k + half] = u - v;
                w = multiply(w, step);
            }
        }
    }
    if (direction == FftDirection::inverse) {
        const double scale = 1.0 / static_cast<double>(n);
        for (std::uint64_t i = 0; i < n; ++i) values[i] *= scale;
    }
}

void fft2d(Complex* values, std::uint64_t width, std::uint64_t height, FftDirection direction) {
    if (!isPowerOfTwo(width) || !isPowerOfTwo(height)) {
        throw std::invalid_argument("The transform sizes must be powers of two.");
    }
    for (std::uint64_t y = 0; y < height; ++y) fft1d(values + y * width, width, direction);
    // A column is not contiguous in row-major storage, so it is copied out for fft1d and back. On
    // the inverse, rows divide by width and columns by height, width * height in all.
    std::vector<Complex> column(static_cast<std::size_t>(height));
    for (std::uint64_t x = 0; x < width; ++x) {
        for (std::uint64_t y = 0; y < height; ++y) column[static_cast<std::size_t>(y)] = values[y * width + x];
        fft1d(column.data(), height, direction);
        for (std::uint64_t y = 0; y < height; ++y) values[y * width + x] = column[static_cast<std::size_t>(y)];
    }
}

double pixelLuminance(const imaging::ImageBuffer& image, std::uint64_t x, std::uint64_t y) noexcept {
    const std::uint64_t channels = image.channels;
    const float* pixel = image.pixels.data() + (y * image.width + x) * channels;
    double sum = 0.0;
    for (std::uint64_t c = 0; c < channels; ++c) sum += static_cast<double>(pixel[c]);
    return sum / static_cast<double>(channels);
}

std::pair<double, double> phaseCorrelate(const imaging::ImageBuffer& reference, const imaging::ImageBuffer& source,
                                         double largestShift) {
    const std::vector<std::pair<double, double>> peaks = phaseCorrelationPeaks(reference, source, largestShift, 1);
    return peaks.empty() ? std::pair<double, double>{0.0, 0.0} : peaks.front();
}

std::vector<std::pair<double, double>> phaseCorrelationPeaks(const imaging::ImageBuffer& reference,
                                                             const imaging::ImageBuffer& source, double largestShift,
                                                             std::size_t count) {
    // A side of 1 pixel is refused because scaledIndex divides by the size minus one.
    const auto usable = [](const imaging::ImageBuffer& image) {
        return image.isValid() && image.width >= 2 && image.height >= 2;
    };
    if (count == 0) return {};
    if (!usable(reference) || !usable(source)) return {{0.0, 0.0}};
    // A width of 1000 makes 63 cells, cut to 32 for the transform, so the sampled columns run from
    // 0 to 496.
    const std::uint64_t nx = largestPowerOfTwoAtMost(runtime::ceilDiv(reference.width, kCell));
    const std::uint64_t ny = largestPowerOfTwoAtMost(runtime::ceilDiv(reference.height, kCell));
    const double referenceLocation = static_cast<double>(computeFrameStatistics(reference).location);
    const double sourceLocation = static_cast<double>(computeFrameStatistics(source).location);

    std::vector<Complex> a(static_cast<std::size_t>(nx * ny));
    std::vector<Complex> b(a.size());
    for (std::uint64_t gy = 0; gy < ny; ++gy) {
        const std::uint64_t ry = std::min(kCell * gy, reference.height - 1);
        const std::uint64_t sy = scaledIndex(ry, reference.height, source.height);
        const double wy = window(gy, ny);
        for (std::uint64_t gx = 0; gx < nx; ++gx) {
            const std::uint64_t rx = std::min(kCell * gx, reference.width - 1);
            const std::uint64_t sx = scaledIndex(rx, reference.width, source.width);
            const double w = window(gx, nx) * wy;
            // With the location subtracted, sky sits near zero and the taper fades towards sky
            // level instead of adding a bright dome of its own.
            const double ra = (pixelLuminance(reference, rx, ry) - referenceLocation) * w;
            const double sb = (pixelLuminance(source, sx, sy) - sourceLocation) * w;
            // One NaN cell would spread over the whole spectrum; an uncovered
            // or dead pixel counts as level sky instead.
            a[static_cast<std::size_t>(gy * nx + gx)] = std::isfinite(ra) ? ra : 0.0;
            b[static_cast<std::size_t>(gy * nx + gx)] = std::isfinite(sb) ? sb : 0.0;
        }
    }

    fft2d(a.data(), nx, ny, FftDirection::forward);
    fft2d(b.data(), nx, ny, FftDirection::forward);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Multiplying by the conjugate subtracts the source's phases from the reference's. A
        // reference showing the source's content moved by +d peaks at d; swapping a and b would
        // flip the sign.
        const Complex c = multiply(a[i], std::conj(b[i]));
        const double magnitude = std::abs(c);
        // Dividing by the magnitude gives every frequency equal say, however strong it is. Where
        // the magnitude is almost zero the phase means nothing, so the cell is dropped.
        a[i] = magnitude > 1e-20 ? c / magnitude : Complex(0.0, 0.0);
    }
    fft2d(a.data(), nx, ny, FftDirection::inverse);

    // Compared as doubles, so a NaN or huge limit needs no integer conversion.
    const double radius = std::ceil(largestShift * 0.0625);
    // The radius is in cells and rounded up: a limit of 100 pixels gives 6.25, then 7, so a shift
    // may reach 112. A NaN limit fails every comparison and admits no cell.
    const auto inRange = [&](std::uint64_t gx, std::uint64_t gy) {
        return std::fabs(static_cast<double>(signedShift(gx, nx))) <= radius &&
               std::fabs(static_cast<double>(signedShift(gy, ny))) <= radius;
    };
    const auto valueAt = [&](std::uint64_t gx, std::uint64_t gy) {
        return a[static_cast<std::size_t>(gy * nx + gx)].real();
    };
    // A peak is a cell of the shift range that no neighbour in the range
    // exceeds (the lattice wraps): the strongest cell of the range always is one.
    struct Peak {
        double value;
        std::int64_t x;
        std::int64_t y;
    };
    std::vector<Peak> peaks;
    for (std::uint64_t gy = 0; gy < ny; ++gy) {
        for (std::uint64_t gx = 0; gx < nx; ++gx) {
            if (!inRange(gx, gy)) continue;
            const double value = valueAt(gx, gy);
            if (!(value > -1.0)) continue;  // NaN, or no correlation at all
            bool highest = true;
            // Starting at ny - 1 instead of -1 keeps the unsigned sums from wrapping below zero.
            // With nx = 8 and gx = 0, dx runs over 7, 8, 9 and visits columns 7, 0, 1.
            for (std::uint64_t dy = ny - 1; dy <= ny + 1 && highest; ++dy) {
                for (std::uint64_t dx = nx - 1; dx <= nx + 1 && highest; ++dx) {
                    const std::uint64_t qx = (gx + dx) % nx;
                    const std::uint64_t qy = (gy + dy) % ny;
                    // On a lattice one cell wide a neighbour can be the cell itself, which is
                    // skipped. An equal neighbour does not disqualify, so several cells of a flat
                    // top can be kept.
                    if ((qx != gx || qy != gy) && inRange(qx, qy) && valueAt(qx, qy) > value) highest = false;
                }
            }
            if (highest) peaks.push_back({value, signedShift(gx, nx), signedShift(gy, ny)});
        }
    }
    // Equal values keep the scan order, so the first peak is the first strongest cell.
    std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& l, const Peak& r) { return l.value > r.value; });
    std::vector<std::pair<double, double>> shifts;
    for (const Peak& peak : peaks) {
        if (shifts.size() == count) break;
        shifts.push_back({static_cast<double>(kCell) * static_cast<double>(peak.x),
                          static_cast<double>(kCell) * static_cast<double>(peak.y)});
    }
    // No cell qualifies when the limit is NaN or far below zero, or when the correlation is NaN
    // throughout; callers then get a zero shift.
    if (shifts.empty()) shifts.push_back({0.0, 0.0});
    return shifts;
}

}  // namespace velmora::stacking
