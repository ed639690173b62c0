#include "stardetection/detector_peaks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "runtime/cancellation.h"
#include "runtime/parallel.h"
#include "stardetection/detection_rows.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace velmora::stardetection::detail {
namespace {

constexpr std::uint64_t kPeakRows = 72;

// S, the residual smoothed by (1, 2, 1) / 4 along rows, then along columns;
// a border pixel stands in for its missing neighbour. Rows of S are formed
// where the peak search needs them and are never stored as an image.
// out[i] = 0.25 (a[i] + 2 b[i] + c[i]), the operations in this order, so the
// four-lane form gives the same floats as the plain one.
void weigh121(const float* a, const float* b, const float* c, float* out, std::size_t count) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128 two = _mm_set1_ps(2.0F);
    const __m128 quarter = _mm_set1_ps(0.25F);
    for (; i + 4 <= count; i += 4) {
        const __m128 sum =
            _mm_add_ps(_mm_add_ps(_mm_loadu_ps(a + i), _mm_mul_ps(two, _mm_loadu_ps(b + i))), _mm_loadu_ps(c + i));
        _mm_storeu_ps(out + i, _mm_mul_ps(quarter, sum));
    }
#endif
    for (; i < count; ++i) out[i] = 0.25F * (a[i] + 2.0F * b[i] + c[i]);
}

// Local maximum test of S at x of a row, given the rows above and below (null
// beyond the frame). Of equal neighbours the one on the earlier row, or the
// earlier column of the same row, wins.
bool isPeak(const Frame& f, const float* up, const float* row, const float* down, std::int32_t x) noexcept {
    const float v = row[x];
    const float* lines[3] = {up, row, down};
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
        const float* line = lines[dy + 1];
        if (line == nullptr) continue;
        for (std::int32_t dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            const std::int32_t nx = x + dx;
            if (nx < 0 || nx >= f.width) continue;
            const float other = line[nx];
            if (other > v) return false;
            if (other == v && (dy < 0 || (dy == 0 && dx < 0))) return false;
        }
    }
    return true;
}

constexpr std::uint64_t kSortPeaks = 32768;  // fewest peaks worth a band of their own

// The sort key of a peak: every value is a positive finite float, whose bit
// pattern orders like the value, so the inverted bits order strongest first.
std::uint32_t sortKey(const PeakCandidate& p) noexcept { return ~std::bit_cast<std::uint32_t>(p.value); }

// The largest float at or below t: for a float v, v > it exactly when the
// double v > t.
float floatBelowOrAt(double t) noexcept {
    float below = static_cast<float>(t);
    if (static_cast<double>(below) > t) below = std::nextafter(below, -2.0F);
    return below;
}

// Marks a row's pixels for the flood: 0 above the footprint floor, the
// below-footprint label otherwise.
void markFootprintRow(const float* in, std::uint32_t* out, std::size_t w, float footprintFloor) {
    std::size_t x = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128 floorLanes = _mm_set1_ps(footprintFloor);
    const __m128i below = _mm_set1_epi32(-1);
    for (; x + 4 <= w; x += 4) {
        const __m128i above = _mm_castps_si128(_mm_cmpgt_ps(_mm_loadu_ps(in + x), floorLanes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_andnot_si128(above, below));
    }
#endif
    for (; x < w; ++x) out[x] = in[x] > footprintFloor ? 0U : kBelowFootprint;
}

// A row filtered 1-2-1 along x, its ends mirrored onto themselves.
void smoothAlongRow(const float* in, float* out, std::size_t w) {
    out[0] = 0.25F * (in[0] + 2.0F * in[0] + in[w > 1 ? 1 : 0]);
    if (w == 1) return;
    weigh121(in, in + 1, in + 2, out + 1, w - 2);
    out[w - 1] = 0.25F * (in[w - 2] + 2.0F * in[w - 1] + in[w - 1]);
}

// The peaks of an interior smoothed row (rows above and below, w >= 3) by
// index, into `push`: a peak reaches the floor, is above every earlier
// neighbour and not below any later one. Interior pixels go without
// branches: roughly a third of the pixels of a noisy frame pass the floor,
// too many, too randomly placed for branches. `flags` holds w bytes.
template <typename PeakAt, typename Push>
void interiorRowPeaks(const float* up, const float* row, const float* down, std::size_t w, float peakFloor,
                      std::vector<std::uint8_t>& flags, const PeakAt& peakAt, const Push& push) {
    if (peakAt(0)) push(0);
    std::size_t x = 1;
#if defined(__SSE2__) || defined(_M_X64)
    // Four pixels at once. Samples are finite, so which of two equal values a
    // maximum returns cannot change a comparison.
    const __m128 floorLanes = _mm_set1_ps(peakFloor);
    for (; x + 4 < w; x += 4) {
        const auto at = [&](const float* line, std::size_t from) { return _mm_loadu_ps(line + from); };
        const __m128 v = at(row, x);
        const __m128 earlier =
            _mm_max_ps(_mm_max_ps(at(up, x - 1), at(up, x)), _mm_max_ps(at(up, x + 1), at(row, x - 1)));
        const __m128 later =
            _mm_max_ps(_mm_max_ps(at(row, x + 1), at(down, x - 1)), _mm_max_ps(at(down, x), at(down, x + 1)));
        const __m128 peak =
            _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(v, floorLanes), _mm_cmpgt_ps(v, earlier)), _mm_cmpge_ps(v, later));
        for (int bits = _mm_movemask_ps(peak); bits != 0; bits &= bits - 1)
            push(x + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(bits))));
    }
#endif
    const std::size_t rest = x;
    for (; x + 1 < w; ++x) {
        const float v = row[x];
        const float earlier = std::max(std::max(up[x - 1], up[x]), std::max(up[x + 1], row[x - 1]));
        const float later = std::max(std::max(row[x + 1], down[x - 1]), std::max(down[x], down[x + 1]));
        flags[x] = static_cast<std::uint8_t>((v >= peakFloor) & (v > earlier) & (v >= later));
    }
    for (std::size_t k = rest; k + 1 < w; ++k)
        if (flags[k] != 0) push(k);
    if (peakAt(w - 1)) push(w - 1);
}

// The smallest float at or above the threshold: comparing samples with it is
// the same as comparing them, widened, with the threshold.
float floatAtOrAbove(double threshold) {
    float value = static_cast<float>(threshold);
    if (static_cast<double>(value) < threshold) value = std::nextafter(value, 2.0F);
    return value;
}

}  // namespace

std::size_t peakCap(const Frame& f) noexcept {
    return std::min<std::size_t>(std::max<std::size_t>(f.n / 32, 60000), 500000);
}

void joinPeakBands(const std::vector<PeakList>& bands, PeakList& peaks) {
    std::size_t total = 0;
    for (const auto& list : bands) total += list.size();
    peaks.clear();
    peaks.reserve(total);
    for (const auto& list : bands) peaks.insert(peaks.end(), list.begin(), list.end());
}

void sortStrongestPeaks(const std::vector<PeakList>& bands, std::size_t cap, SortScratch& scratch, PeakList& peaks) {
    std::size_t n = 0;
    for (const auto& list : bands) n += list.size();
    if (n < 2) {
        joinPeakBands(bands, peaks);
        return;
    }
    constexpr std::size_t kLevels = std::size_t{1} << 16;
    const auto level = [](const PeakCandidate& p) { return static_cast<std::size_t>(sortKey(p) >> 16); };
    const std::size_t bandCount = bands.size();
    const std::uint64_t workers = WorkerCount(n, kSortPeaks);
    std::vector<std::uint32_t>& counts = scratch.levels;  // peak counts, then write positions
    counts.resize(bandCount * kLevels);
    runtime::parallelFor(bandCount, workers, [&](std::uint64_t band) {
        std::uint32_t* c = counts.data() + band * kLevels;
        std::fill(c, c + kLevels, 0U);
        for (const PeakCandidate& p : bands[static_cast<std::size_t>(band)]) ++c[level(p)];
    });
    // Levels in order, each band's peaks after the earlier bands': the scatter
    // keeps raster order within a level. Levels past the cap-th strongest
    // peak's are left out.
    std::vector<std::uint32_t>& groups = scratch.keys;  // start of each non-empty level, then the end
    groups.clear();
    std::size_t kept = 0;
    std::size_t levelsTaken = 0;
    for (; levelsTaken < kLevels && kept < cap; ++levelsTaken) {
        const std::size_t levelStart = kept;
        for (std::size_t band = 0; band < bandCount; ++band)
            kept += std::exchange(counts[band * kLevels + levelsTaken], static_cast<std::uint32_t>(kept));
        if (kept != levelStart) groups.push_back(static_cast<std::uint32_t>(levelStart));
    }
    groups.push_back(static_cast<std::uint32_t>(kept));
    // The list and the radix passes' second buffer are kept from Light to
    // Light; first sized for every peak found, they take the next Lights'
    // slightly different counts without growing, since a list that grows is
    // copied and its fresh pages faulted in on this thread.
    PeakList& out = scratch.peaksOut;
    if (out.capacity() < kept) out.reserve(n);
    if (peaks.capacity() < kept) peaks.reserve(n);
    out.resize(kept);
    runtime::parallelFor(bandCount, workers, [&](std::uint64_t band) {
        std::uint32_t* at = counts.data() + band * kLevels;
        for (const PeakCandidate& p : bands[static_cast<std::size_t>(band)]) {
            const std::size_t l = level(p);
            if (l < levelsTaken) out[at[l]++] = p;
        }
    });
    // Each level by the low 16 bits, stably: two byte-wide counting passes
    // through the same stretch of `peaks`, or an insertion sort for a short
    // level.
    peaks.resize(kept);
    const std::size_t groupCount = groups.size() - 1;
    runtime::parallelFor(groupCount, WorkerCount(kept, kSortPeaks), [&](std::uint64_t g) {
        PeakCandidate* const first = out.data() + groups[g];
        const std::size_t size = groups[g + 1] - groups[g];
        if (size < 48) {
            for (std::size_t i = 1; i < size; ++i) {
                const PeakCandidate item = first[i];
                const std::uint32_t key = sortKey(item);
                std::size_t j = i;
                for (; j > 0 && sortKey(first[j - 1]) > key; --j) first[j] = first[j - 1];
                first[j] = item;
            }
            return;
        }
        PeakCandidate* const temp = peaks.data() + groups[g];
        const auto pass = [size](const PeakCandidate* from, PeakCandidate* to, int shift) {
            std::array<std::size_t, 256> at{};
            for (std::size_t i = 0; i < size; ++i) ++at[(sortKey(from[i]) >> shift) & 0xFFU];
            std::size_t start = 0;
            for (std::size_t& c : at) start += std::exchange(c, start);
            for (std::size_t i = 0; i < size; ++i) to[at[(sortKey(from[i]) >> shift) & 0xFFU]++] = from[i];
        };
        pass(first, temp, 0);
        pass(temp, first, 8);
    });
    peaks.swap(out);
}

void sortPeaks(PeakList& peaks, SortScratch& scratch) {
    const std::size_t n = peaks.size();
    if (n < 2) return;
    constexpr int kDigitBits = 11;
    constexpr std::uint32_t kDigits = 1U << kDigitBits;
    const std::uint64_t bandCount = WorkerCount(n, kSortPeaks);
    std::vector<std::uint32_t>& keys = scratch.keys;
    keys.resize(n);
    std::vector<std::uint32_t>& keysOut = scratch.keysOut;
    keysOut.resize(n);
    PeakList& peaksOut = scratch.peaksOut;
    peaksOut.resize(n);
    std::vector<std::size_t>& counts = scratch.counts;
    counts.resize(static_cast<std::size_t>(bandCount) * kDigits);
    const auto bandCounts = [&](std::uint64_t band) { return counts.data() + band * kDigits; };
    parallelDetectionRows(n, kSortPeaks, [&](std::uint64_t i0, std::uint64_t i1, std::uint64_t) {
        for (std::size_t i = i0; i < i1; ++i) keys[i] = sortKey(peaks[i]);
    });
    for (int shift = 0; shift < 32; shift += kDigitBits) {
        const auto digit = [shift](std::uint32_t key) { return (key >> shift) & (kDigits - 1); };
        parallelDetectionRows(n, kSortPeaks, [&](std::uint64_t i0, std::uint64_t i1, std::uint64_t band) {
            std::size_t* c = bandCounts(band);
            std::fill(c, c + kDigits, std::size_t{0});
            for (std::size_t i = i0; i < i1; ++i) ++c[digit(keys[i])];
        });
        std::size_t first = 0;  // how many keys share the digit of the first
        for (std::uint64_t band = 0; band < bandCount; ++band) first += bandCounts(band)[digit(keys[0])];
        if (first == n) continue;  // one digit everywhere
        std::size_t start = 0;
        for (std::uint32_t d = 0; d < kDigits; ++d) {
            for (std::uint64_t band = 0; band < bandCount; ++band) start += std::exchange(bandCounts(band)[d], start);
        }
        parallelDetectionRows(n, kSortPeaks, [&](std::uint64_t i0, std::uint64_t i1, std::uint64_t band) {
            std::size_t* c = bandCounts(band);
            for (std::size_t i = i0; i < i1; ++i) {
                const std::size_t at = c[digit(keys[i])]++;
                keysOut[at] = keys[i];
                peaksOut[at] = peaks[i];
            }
        });
        keys.swap(keysOut);
        peaks.swap(peaksOut);
    }
}

PeakList dropClosePeaks(const PeakList& peaks) {
    PeakList kept;
    kept.reserve(peaks.size());
    std::unordered_map<std::int64_t, std::vector<std::size_t>> grid;
    const auto key = [](std::int64_t cx, std::int64_t cy) { return (cy << 32) ^ (cx & 0xFFFFFFFF); };
    for (const PeakCandidate& p : peaks) {
        const std::int64_t cx = p.x / 4;
        const std::int64_t cy = p.y / 4;
        bool close = false;
        for (std::int64_t gy = cy - 1; gy <= cy + 1 && !close; ++gy) {
            for (std::int64_t gx = cx - 1; gx <= cx + 1 && !close; ++gx) {
                const auto cell = grid.find(key(gx, gy));
                if (cell == grid.end()) continue;
                for (const std::size_t k : cell->second) {
                    const double dx = static_cast<double>(kept[k].x) - p.x;
                    const double dy = static_cast<double>(kept[k].y) - p.y;
                    if (dx * dx + dy * dy < 10.0) {
                        close = true;
                        break;
                    }
                }
            }
        }
        if (close) continue;
        grid[key(cx, cy)].push_back(kept.size());
        kept.push_back(p);
    }
    return kept;
}

std::uint64_t findPeaks(const Frame& f, const float* residual, const Thresholds& thresholds, std::uint32_t* labels,
                        std::vector<PeakList>& bands, const CancellationToken& token) {
    const auto rows = static_cast<std::uint64_t>(f.height);
    const std::size_t w = f.w;
    const std::size_t h = static_cast<std::size_t>(f.height);
    const float peakFloor = floatAtOrAbove(thresholds.peakThreshold);
    const float footprintFloor = floatBelowOrAt(thresholds.footprintThreshold);
    const std::uint64_t bandCount = WorkerCount(rows, kPeakRows);
    bands.resize(static_cast<std::size_t>(bandCount));
    const std::uint64_t workers =
        parallelDetectionRows(rows, kPeakRows, [&](std::uint64_t y0, std::uint64_t y1, std::uint64_t band) {
            PeakList& list = bands[static_cast<std::size_t>(band)];
            list.clear();
            // Room for a peak in every eighth pixel (a noisy frame has one in
            // thirty): a list that grows is copied onto fresh pages, while room
            // never written costs no memory.
            list.reserve(static_cast<std::size_t>(y1 - y0) * w / 8 + 32);
            std::vector<std::uint8_t> flags(w);
            // Three rows of R filtered along x, and three rows of S, each in
            // the slot of its row number modulo 3.
            std::vector<float> buffers(6 * w);
            const auto alongRowOf = [&](std::size_t y) { return buffers.data() + y % 3 * w; };
            const auto smoothedRow = [&](std::size_t y) { return buffers.data() + (3 + y % 3) * w; };
            std::size_t nextAlong = y0 >= 2 ? y0 - 2 : 0;  // the first row of S needed is y0 - 1
            const auto formSmoothedRow = [&](std::size_t y) {
                const std::size_t below = y + 1 == h ? y : y + 1;
                for (; nextAlong <= below; ++nextAlong) {
                    smoothAlongRow(residual + nextAlong * w, alongRowOf(nextAlong), w);
                    if (nextAlong >= y0 && nextAlong < y1) {
                        markFootprintRow(residual + nextAlong * w, labels + nextAlong * w, w, footprintFloor);
                    }
                }
                weigh121(alongRowOf(y == 0 ? 0 : y - 1), alongRowOf(y), alongRowOf(below), smoothedRow(y), w);
            };
            if (y0 > 0) formSmoothedRow(y0 - 1);
            formSmoothedRow(y0);
            for (std::size_t y = y0; y < y1; ++y) {
                throwIfCancelled(token);
                if (y + 1 < h) formSmoothedRow(y + 1);
                const float* row = smoothedRow(y);
                const float* up = y > 0 ? smoothedRow(y - 1) : nullptr;
                const float* down = y + 1 < h ? smoothedRow(y + 1) : nullptr;
                const auto yi = static_cast<std::int32_t>(y);
                const auto push = [&](std::size_t x) {
                    list.push_back({static_cast<std::int32_t>(x), yi, row[x], residual[y * w + x]});
                };
                const auto peakAt = [&](std::size_t x) {
                    return row[x] >= peakFloor && isPeak(f, up, row, down, static_cast<std::int32_t>(x));
                };
                if (up != nullptr && down != nullptr && w >= 3) {
                    interiorRowPeaks(up, row, down, w, peakFloor, flags, peakAt, push);
                } else {
                    for (std::size_t x = 0; x < w; ++x)
                        if (peakAt(x)) push(x);
                }
            }
        });
    return workers;
}

void dropSaturatedTwins(const Frame& f, const InputPixels& pixels, PeakList& peaks) {
    std::vector<std::uint8_t> claimed;  // saturated pixels a stronger peak's patch holds; made when first needed
    std::vector<std::size_t> stack;
    const auto claim = [&](std::size_t start) {
        claimed[start] = 1;
        stack.assign(1, start);
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            const auto x = static_cast<std::int32_t>(i % f.w);
            const auto y = static_cast<std::int32_t>(i / f.w);
            for (std::int32_t dy = -1; dy <= 1; ++dy) {
                for (std::int32_t dx = -1; dx <= 1; ++dx) {
                    const std::int32_t nx = x + dx;
                    const std::int32_t ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= f.width || ny >= f.height) continue;
                    const std::size_t j = static_cast<std::size_t>(ny) * f.w + static_cast<std::size_t>(nx);
                    if (claimed[j] != 0 || !pixels.saturated(j)) continue;
                    claimed[j] = 1;
                    stack.push_back(j);
                }
            }
        }
    };
    std::size_t kept = 0;
    for (const PeakCandidate& p : peaks) {
        const std::size_t i = static_cast<std::size_t>(p.y) * f.w + static_cast<std::size_t>(p.x);
        if (pixels.saturated(i)) {
            if (claimed.empty()) claimed.assign(f.n, 0);
            if (claimed[i] != 0) continue;
            claim(i);
        }
        peaks[kept++] = p;
    }
    peaks.resize(kept);
}

namespace {

// L smoothed as the peak search smooths R, L being R + B (the border pixel
// stands in for a missing neighbour).
float smoothedLight(const Frame& f, const float* residual, const float* background, std::int32_t x, std::int32_t y) {
    float sum = 0.0F;
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
        const std::size_t row = static_cast<std::size_t>(std::clamp(y + dy, 0, f.height - 1)) * f.w;
        for (std::int32_t dx = -1; dx <= 1; ++dx) {
            const std::size_t i = row + static_cast<std::size_t>(std::clamp(x + dx, 0, f.width - 1));
            sum += static_cast<float>((2 - std::abs(dx)) * (2 - std::abs(dy))) * (residual[i] + background[i]);
        }
    }
    return sum / 16.0F;
}

}  // namespace

void floodFlatTop(const Frame& f, const float* residual, const float* background, const PeakCandidate& p, float grain,
                  std::int32_t reach, FlatTop& top) {
    // p may stand at the top's rim: the window reaches a whole top's width.
    const std::int32_t wide = 2 * reach;
    const std::int32_t side = 2 * wide + 1;
    const auto cells = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
    if (top.stamps.size() != cells) top.stamps.assign(cells, 0U);
    if (++top.stamp == 0) {  // the stamps wrapped: none may look visited
        std::fill(top.stamps.begin(), top.stamps.end(), 0U);
        top.stamp = 1;
    }
    top.pixels.clear();
    const std::size_t centre = static_cast<std::size_t>(p.y) * f.w + static_cast<std::size_t>(p.x);
    const float peak = smoothedLight(f, residual, background, p.x, p.y);
    const float level = peak - std::max((1.0F - FlatTop::kShare) * (peak - background[centre]), grain);
    if (!(peak > background[centre])) return;
    const auto cellOf = [&](std::int32_t x, std::int32_t y) {
        return static_cast<std::size_t>(y - p.y + wide) * static_cast<std::size_t>(side) +
               static_cast<std::size_t>(x - p.x + wide);
    };
    std::array<std::int32_t, 4> box{p.x, p.x, p.y, p.y};  // left, right, top, bottom
    top.stamps[cellOf(p.x, p.y)] = top.stamp;
    top.stack.assign(1, centre);
    while (!top.stack.empty()) {
        const std::size_t i = top.stack.back();
        top.stack.pop_back();
        top.pixels.push_back(i);
        const auto x = static_cast<std::int32_t>(i % f.w);
        const auto y = static_cast<std::int32_t>(i / f.w);
        box = {std::min(box[0], x), std::max(box[1], x), std::min(box[2], y), std::max(box[3], y)};
        if (box[1] - box[0] >= wide || box[3] - box[2] >= wide) {
            top.pixels.clear();  // no star's top is so wide: extended light
            return;
        }
        for (const auto [dx, dy] : {std::array{1, 0}, std::array{-1, 0}, std::array{0, 1}, std::array{0, -1}}) {
            const std::int32_t nx = x + dx;
            const std::int32_t ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= f.width || ny >= f.height) continue;
            std::uint32_t& seen = top.stamps[cellOf(nx, ny)];
            if (seen == top.stamp) continue;
            seen = top.stamp;
            const float light = smoothedLight(f, residual, background, nx, ny);
            if (light < level) continue;
            if (light > peak + grain) {
                top.pixels.clear();  // p stands on the slope of something brighter
                return;
            }
            top.stack.push_back(static_cast<std::size_t>(ny) * f.w + static_cast<std::size_t>(nx));
        }
    }
}

void dropFlatTopTwins(const Frame& f, const float* residual, const float* background, float grain, std::int32_t reach,
                      PeakList& peaks) {
    const float brightest = static_cast<float>(FlatTop::kBrightest) * grain;
    std::vector<std::uint8_t> claimed;  // pixels of a stronger peak's flat top; made when first needed
    FlatTop top;
    std::size_t kept = 0;
    for (const PeakCandidate& p : peaks) {
        const std::size_t i = static_cast<std::size_t>(p.y) * f.w + static_cast<std::size_t>(p.x);
        if (!claimed.empty() && claimed[i] != 0) continue;
        if (p.residual < brightest) {
            peaks[kept++] = p;
            continue;
        }
        floodFlatTop(f, residual, background, p, grain, reach, top);
        if (top.flat()) {
            if (claimed.empty()) claimed.assign(f.n, 0);
            for (const std::size_t j : top.pixels) claimed[j] = 1;
        }
        peaks[kept++] = p;
    }
    peaks.resize(kept);
}

void capPeaks(const Frame& f, PeakList& peaks) {
    if (peaks.size() > peakCap(f)) peaks.resize(peakCap(f));
}

}  // namespace velmora::stardetection::detail
