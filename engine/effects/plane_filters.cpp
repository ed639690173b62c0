/*
 * Filters a float plane in two separable passes, rows into an intermediate plane and then columns
 * into the result. Box averages come from prefix sums and running extremes from a monotonic queue,
 * which keeps the cost per sample independent of the radius. The slices of a pass write disjoint
 * rows or columns and own their scratch, so they need no locking. The column pass may start only
 * once the row pass is complete, which holds because parallelRows joins its threads before
 * returning.
 */
#include "effects/plane_filters.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "effects/parallel_rows.h"

namespace velmora::milkyway {

namespace {

using Index = std::int64_t;

// One line of a box pass; `prefix` holds n + 1 doubles and is reused by the
// caller for every line of its slice.
void boxLine(const float* source, std::size_t stride, float* destination, Index n, Index radius,
             std::vector<double>& prefix) {
    // prefix[i] is the sum of the first i samples, so samples lo to hi sum to prefix[hi + 1] -
    // prefix[lo]. Only entry 0 needs setting here; the others are overwritten for this line before
    // they are read. Doubles keep the difference of two long sums accurate.
    prefix[0] = 0.0;
    for (Index i = 0; i < n; ++i) {
        prefix[static_cast<std::size_t>(i + 1)] =
            prefix[static_cast<std::size_t>(i)] + static_cast<double>(source[static_cast<std::size_t>(i) * stride]);
    }
    const double first = source[0];
    const double last = source[static_cast<std::size_t>(n - 1) * stride];
    const double window = 2.0 * static_cast<double>(radius) + 1.0;
    for (Index x = 0; x < n; ++x) {
        const Index lo = std::max<Index>(x - radius, 0);
        const Index hi = std::min<Index>(x + radius, n - 1);
        double sum = prefix[static_cast<std::size_t>(hi + 1)] - prefix[static_cast<std::size_t>(lo)];
        // Samples beyond the ends count as the edge sample, once per missing position.
        if (lo == 0) sum += static_cast<double>(radius - x) * first;
        // Both ends apply at once when the window outgrows the line. Samples a, b with radius 3
        // give at x = 0 the sum a + b, plus 3 a before the line and 2 b after it: seven samples
        // for a window of 7.
        if (hi == n - 1) sum += static_cast<double>(x + radius - (n - 1)) * last;
        destination[static_cast<std::size_t>(x) * stride] = static_cast<float>(sum / window);
    }
}

// One line of a maximum pass (minimum when `minimum`): a monotonic queue of
// indices in `queue` (n entries, reused); every index enters once, so no
// wrap-around is needed. The minimum keeps the index the maximum of the
// negated line keeps, so the two agree to the sign of a zero.
template <bool minimum>
void extremeLine(const float* source, std::size_t stride, float* destination, Index n, Index radius,
                 std::vector<Index>& queue) {
    const auto at = [&](Index i) { return source[static_cast<std::size_t>(i) * stride]; };
    // A tie counts, so of equal samples the newest stays, the one that remains in the window
    // longest.
    const auto supersedes = [](float a, float b) { return minimum ? a <= b : a >= b; };
    std::size_t head = 0;
    std::size_t tail = 0;
    Index next = 0;
    for (Index x = 0; x < n; ++x) {
        const Index reach = std::min<Index>(x + radius, n - 1);
        // Maxima of 3, 1, 2 with radius 1: at x = 0 the queue holds indices 0 and 1. At x = 1 the
        // sample 2 removes index 1, and index 0 still answers 3. At x = 2 index 0 has left the
        // window and index 2 answers, so the output is 3, 3, 2.
        while (next <= reach) {
            while (tail > head && supersedes(at(next), at(queue[tail - 1]))) --tail;
            queue[tail++] = next;
            ++next;
        }
        // The head loop needs no test for an empty queue: the newest index is reach, which for a
        // radius of 0 or more is never below lo.
        const Index lo = std::max<Index>(x - radius, 0);
        while (queue[head] < lo) ++head;
        // Samples are read through the queue after earlier outputs are written, so source and
        // destination must not share storage.
        destination[static_cast<std::size_t>(x) * stride] = at(queue[head]);
    }
}

// The plane passes test this before the size check, so a copy does not depend on matching
// dimensions, and past it both sides are at least 2. A 1 x 100 plane is copied, not filtered along
// its long side.
bool copiesOnly(int width, int height, int radius) { return radius < 1 || width < 2 || height < 2; }

std::uint64_t planeSamples(std::size_t size, int width, int height) {
    // Widened before multiplying, since 50000 x 50000 does not fit a 32-bit int. The count also
    // tells parallelRows how much work there is.
    const std::uint64_t samples = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (size != samples) throw std::invalid_argument("Milky Way plane size does not match its dimensions.");
    return samples;
}

// Needs no atomic: it runs on the calling thread after parallelRows has returned.
void raiseReport(std::uint64_t* report, std::uint64_t workers) {
    if (report != nullptr && *report < workers) *report = workers;
}

template <bool minimum>
void extremeRows(const float* source, float* destination, int width, int radius, std::uint64_t rowBegin,
                 std::uint64_t rowEnd) {
    std::vector<Index> queue(static_cast<std::size_t>(width));
    for (std::uint64_t y = rowBegin; y < rowEnd; ++y) {
        const std::size_t offset = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        extremeLine<minimum>(source + offset, 1, destination + offset, width, radius, queue);
    }
}

template <bool minimum>
void extremeColumns(const float* source, float* destination, int width, int height, int radius,
                    std::uint64_t columnBegin, std::uint64_t columnEnd) {
    std::vector<Index> queue(static_cast<std::size_t>(height));
    for (std::uint64_t x = columnBegin; x < columnEnd; ++x) {
        extremeLine<minimum>(source + x, static_cast<std::size_t>(width), destination + x, height, radius, queue);
    }
}

// The maximum over a square is the maximum down a column of the row maxima, and likewise for
// minima, so two line passes suffice.
template <bool minimum, typename Samples>
Samples extremePlane(const Samples& source, int width, int height, int radius, std::uint64_t* workerReport) {
    if (copiesOnly(width, height, radius)) return source;
    const std::uint64_t samples = planeSamples(source.size(), width, height);
    // Every sample of both is written by its pass before it is read.
    Plane intermediate(source.size());
    raiseReport(
        workerReport,
        effects::parallelRows(static_cast<std::uint64_t>(height), samples, [&](std::uint64_t begin, std::uint64_t end) {
            extremeRows<minimum>(source.data(), intermediate.data(), width, radius, begin, end);
        }));
    Samples result(source.size());
    raiseReport(
        workerReport,
        effects::parallelRows(static_cast<std::uint64_t>(width), samples, [&](std::uint64_t begin, std::uint64_t end) {
            extremeColumns<minimum>(intermediate.data(), result.data(), width, height, radius, begin, end);
        }));
    return result;
}

}  // namespace

void BoxBlurRows(const float* source, float* destination, int width, int radius, std::uint64_t rowBegin,
                 std::uint64_t rowEnd) {
    std::vector<double> prefix(static_cast<std::size_t>(width) + 1);
    for (std::uint64_t y = rowBegin; y < rowEnd; ++y) {
        const std::size_t offset = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        boxLine(source + offset, 1, destination + offset, width, radius, prefix);
    }
}

void BoxBlurColumns(const float* source, float* destination, int width, int height, int radius,
                    std::uint64_t columnBegin, std::uint64_t columnEnd) {
    // Prefix sums of a block of columns at once, row by row, so the plane is
    // read and written in memory order; each column's arithmetic is that of
    // boxLine. One small prefix block serves every block of the slice: a
    // prefix of the whole slice would cost a fresh, zero-filled allocation
    // twice the plane's size on every pass.
    constexpr std::size_t kBlockColumns = 32;
    const auto w = static_cast<std::size_t>(width);
    const Index n = height;
    const auto columns = static_cast<std::size_t>(columnEnd - columnBegin);
    std::vector<double> prefix((static_cast<std::size_t>(n) + 1) * std::min(kBlockColumns, columns), 0.0);
    const double window = 2.0 * static_cast<double>(radius) + 1.0;
    for (std::size_t block = 0; block < columns; block += kBlockColumns) {
        // Row 0 of the prefix is never written: it stays zero for every block.
        const std::size_t span = std::min(kBlockColumns, columns - block);
        const float* first = source + columnBegin + block;
        for (Index y = 0; y < n; ++y) {
            // Prefix rows lie span apart, so a narrower last block packs them closer. Of 40
            // columns the blocks take 32 and then 8; row 0 then needs entries 0 to 7, which are
            // still zero because the first block wrote only from entry 32 on.
            const double* above = prefix.data() + static_cast<std::size_t>(y) * span;
            double* row = prefix.data() + static_cast<std::size_t>(y + 1) * span;
            const float* in = first + static_cast<std::size_t>(y) * w;
            for (std::size_t j = 0; j < span; ++j) row[j] = above[j] + static_cast<double>(in[j]);
        }
        // The edge rows are read from the source while outputs are being written, so this pass
        // cannot run in place: the output of row 0 would replace the top samples that later rows
        // still add.
        const float* top = first;
        const float* bottom = first + static_cast<std::size_t>(n - 1) * w;
        for (Index y = 0; y < n; ++y) {
            const Index lo = std::max<Index>(y - radius, 0);
            const Index hi = std::min<Index>(y + radius, n - 1);
            const double* upper = prefix.data() + static_cast<std::size_t>(hi + 1) * span;
            const double* lower = prefix.data() + static_cast<std::size_t>(lo) * span;
            // Turns negative further down the plane, but is used only when lo is 0, that is for y
            // up to radius. In the same way, beyond is used only from y = n - 1 - radius on.
            const double below = static_cast<double>(radius - y);
            const double beyond = static_cast<double>(y + radius - (n - 1));
            float* out = destination + columnBegin + block + static_cast<std::size_t>(y) * w;
            for (std::size_t j = 0; j < span; ++j) {
                double sum = upper[j] - lower[j];
                if (lo == 0) sum += below * static_cast<double>(top[j]);
                if (hi == n - 1) sum += beyond * static_cast<double>(bottom[j]);
                out[j] = static_cast<float>(sum / window);
            }
        }
    }
}

void MaxFilterRows(const float* source, float* destination, int width, int radius, std::uint64_t rowBegin,
                   std::uint64_t rowEnd) {
    extremeRows<false>(source, destination, width, radius, rowBegin, rowEnd);
}

void MaxFilterColumns(const float* source, float* destination, int width, int height, int radius,
                      std::uint64_t columnBegin, std::uint64_t columnEnd) {
    extremeColumns<false>(source, destination, width, height, radius, columnBegin, columnEnd);
}

template <typename Samples>
void BoxBlurPlane(const Samples& source, Samples& destination, int width, int height, int radius,
                  std::uint64_t* workerReport) {
    if (copiesOnly(width, height, radius)) {
        destination = source;
        return;
    }
    const std::uint64_t samples = planeSamples(source.size(), width, height);
    // Every sample of both is written by its pass before it is read.
    Plane intermediate(source.size());
    raiseReport(workerReport,
                effects::parallelRows(static_cast<std::uint64_t>(height), samples,
                                      [&](std::uint64_t begin, std::uint64_t end) {
                                          BoxBlurRows(source.data(), intermediate.data(), width, radius, begin, end);
                                      }));
    // Apart from its size, the source is no longer needed once the row pass is done, so
    // destination may be the same object as source.
    destination.resize(source.size());
    raiseReport(workerReport, effects::parallelRows(static_cast<std::uint64_t>(width), samples,
                                                    [&](std::uint64_t begin, std::uint64_t end) {
                                                        BoxBlurColumns(intermediate.data(), destination.data(), width,
                                                                       height, radius, begin, end);
                                                    }));
}

template <typename Samples>
Samples DoubleBoxBlur(const Samples& source, int width, int height, int radius, std::uint64_t* workerReport) {
    // Two equal boxes make a triangular weighting that reaches 2 * radius: along one axis, radius
    // 1 gives weights 1, 2, 3, 2, 1 over 9. The second pass replicates the edges of the blurred
    // plane, not those of the source.
    Samples once;
    BoxBlurPlane(source, once, width, height, radius, workerReport);
    Samples twice;
    BoxBlurPlane(once, twice, width, height, radius, workerReport);
    return twice;
}

template <typename Samples>
Samples MaxFilterPlane(const Samples& source, int width, int height, int radius, std::uint64_t* workerReport) {
    return extremePlane<false>(source, width, height, radius, workerReport);
}

template <typename Samples>
Samples MinFilterPlane(const Samples& source, int width, int height, int radius, std::uint64_t* workerReport) {
    return extremePlane<true>(source, width, height, radius, workerReport);
}

// The header only declares these templates, so callers in other translation units link against the
// instantiations listed here. Another sample type needs its own lines, and its storage must
// provide size, data, resize and construction from a count.
template void BoxBlurPlane(const Plane&, Plane&, int, int, int, std::uint64_t*);
template Plane DoubleBoxBlur(const Plane&, int, int, int, std::uint64_t*);
template Plane MaxFilterPlane(const Plane&, int, int, int, std::uint64_t*);
template Plane MinFilterPlane(const Plane&, int, int, int, std::uint64_t*);
template void BoxBlurPlane(const std::vector<float>&, std::vector<float>&, int, int, int, std::uint64_t*);
template std::vector<float> DoubleBoxBlur(const std::vector<float>&, int, int, int, std::uint64_t*);
template std::vector<float> MaxFilterPlane(const std::vector<float>&, int, int, int, std::uint64_t*);
template std::vector<float> MinFilterPlane(const std::vector<float>&, int, int, int, std::uint64_t*);

}  // namespace velmora::milkyway
