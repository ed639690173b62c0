#include "stardetection/detector_footprints.h"

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <span>

#include "runtime/cancellation.h"
#include "runtime/counting.h"
#include "runtime/parallel.h"
#include "stardetection/detection_rows.h"

namespace velmora::stardetection::detail {
namespace {

constexpr int kBuckets = 512;

// Label image: kComponentMark + c marks the pixels of component c among those
// that cross a flood band boundary, until that component is flooded whole.
// Marks lie above every peak label (at most 500000) and below kBelowFootprint.
constexpr std::uint32_t kComponentMark = 0x80000000U;

constexpr std::uint64_t kGrowthRows = 96;

constexpr std::uint64_t kFloodRows = 128;  // rows of a flood band

// lround for a value in [0, 511], without the library call: the fraction of a
// non-negative double is exact, so comparing it with 0.5 rounds halves up.
int roundBucket(double level) noexcept {
    const auto whole = static_cast<int>(level);
    return level - whole >= 0.5 ? whole + 1 : whole;
}

// The footprint growth: a priority flood over the pixels above the footprint
// threshold, brightest bucket first, each bucket first in, first out.
//
// The flood of one 8-connected component of the above-threshold pixels
// depends only on that component's own seeds and pixels: an entry of it only
// ever looks at pixels of the same component, and the order of its entries in
// every bucket is the order its own processing gave them. So components can
// be flooded apart, in any order, and the labels come out exactly as from one
// flood over the whole image.
class Flood {
public:
    Flood(const Frame& f, const float* residual, std::uint32_t* labels, const PeakList& peaks,
          double footprintThreshold, double reach)
        : f_(f),
          residual_(residual),
          labels_(labels),
          peaks_(peaks),
          threshold_(footprintThreshold),
          scale_(511.0 / std::max(1.0 - footprintThreshold, 1e-6)),
          reach2_(reach * reach) {}

    // Seeds the given peaks (label indices: positions in `peaks`, taken in the
    // order of the strongest-first peak list) and grows them within rows [y0, y1).
    void run(std::span<const std::uint32_t> seeds, std::int32_t y0, std::int32_t y1) const {
        run(
            seeds.size(), [&](std::size_t s) { return seeds[s]; }, y0, y1);
    }
    // The same for the label indices [first, last).
    void run(std::uint32_t first, std::uint32_t last, std::int32_t y0, std::int32_t y1) const {
        run(
            last - first, [&](std::size_t s) { return first + static_cast<std::uint32_t>(s); }, y0, y1);
    }

private:
    template <typename SeedAt>
    void run(std::size_t seedCount, const SeedAt& seedAt, std::int32_t y0, std::int32_t y1) const {
        std::array<std::vector<std::uint32_t>, kBuckets> buckets;
        for (std::size_t s = 0; s < seedCount; ++s) {
            const std::uint32_t k = seedAt(s);
            const PeakCandidate& p = peaks_[k];
            const std::size_t i = static_cast<std::size_t>(p.y) * f_.w + static_cast<std::size_t>(p.x);
            if (static_cast<double>(p.residual) > threshold_ && labels_[i] == 0) {
                labels_[i] = k + 1;
                buckets[static_cast<std::size_t>(bucketOf(p.residual))].push_back(static_cast<std::uint32_t>(i));
            }
        }
        const auto width32 = static_cast<std::uint32_t>(f_.width);
        const std::size_t peakCount = peaks_.size();
        constexpr std::array<std::array<std::int32_t, 2>, 8> kNeighbours{
            {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}};
        for (int b = kBuckets - 1; b >= 0; --b) {
            std::vector<std::uint32_t>& bucket = buckets[static_cast<std::size_t>(b)];
            for (std::size_t e = 0; e < bucket.size(); ++e) {  // grows while it is worked
                const std::uint32_t entry = bucket[e];
                const std::uint32_t label = labels_[entry];
                if (label < 1 || label > peakCount) continue;
                const PeakCandidate& p = peaks_[label - 1];
                // Indices fit 31 bits: a 32-bit division is much cheaper than a 64-bit one.
                const auto y = static_cast<std::int32_t>(entry / width32);
                const auto x = static_cast<std::int32_t>(entry - static_cast<std::uint32_t>(y) * width32);
                for (const auto& d : kNeighbours) {
                    const std::int32_t nx = x + d[0];
                    const std::int32_t ny = y + d[1];
                    if (nx < 0 || ny < y0 || nx >= f_.width || ny >= y1) continue;
                    const std::size_t j = static_cast<std::size_t>(ny) * f_.w + static_cast<std::size_t>(nx);
                    if (labels_[j] != 0) continue;  // labelled, or not above the threshold
                    const double dx = nx - p.x;
                    const double dy = ny - p.y;
                    if (dx * dx + dy * dy > reach2_) continue;
                    labels_[j] = label;
                    const int target = std::min(bucketOf(residual_[j]), b);
                    buckets[static_cast<std::size_t>(target)].push_back(static_cast<std::uint32_t>(j));
                }
            }
            std::vector<std::uint32_t>().swap(bucket);
        }
    }

    int bucketOf(float v) const noexcept {
        return roundBucket(std::clamp((static_cast<double>(v) - threshold_) * scale_, 0.0, 511.0));
    }

    const Frame& f_;
    const float* residual_;
    std::uint32_t* labels_;
    const PeakList& peaks_;
    double threshold_;
    double scale_;
    double reach2_;
};

// Marks every above-threshold component that crosses from row `boundary` - 1
// into row `boundary` and is not marked yet: each gets the next component
// number and its pixels are listed. Works on the label image as the peak
// search left it (0 above the footprint threshold, kBelowFootprint below), so
// it runs before any flood.
void markCrossingComponents(const Frame& f, std::uint32_t* labels, std::int32_t boundary,
                            CrossingComponents& components) {
    std::vector<std::uint32_t> stack;
    // Lists the whole component of pixel i, unless i is already marked.
    const auto markFrom = [&](std::size_t i) {
        if (labels[i] != 0) return;
        const auto mark = kComponentMark + static_cast<std::uint32_t>(components.count());
        labels[i] = mark;
        components.pixels.push_back(static_cast<std::uint32_t>(i));
        stack.push_back(static_cast<std::uint32_t>(i));
        // Depth first; the order of a component's pixels is irrelevant.
        while (!stack.empty()) {
            const std::uint32_t at = stack.back();
            stack.pop_back();
            const std::int64_t y = at / f.w;
            const std::int64_t x = at - y * static_cast<std::int64_t>(f.w);
            for (std::int64_t ny = std::max<std::int64_t>(y - 1, 0); ny <= std::min<std::int64_t>(y + 1, f.height - 1);
                 ++ny) {
                for (std::int64_t nx = std::max<std::int64_t>(x - 1, 0);
                     nx <= std::min<std::int64_t>(x + 1, f.width - 1); ++nx) {
                    const auto j = static_cast<std::size_t>(ny * static_cast<std::int64_t>(f.w) + nx);
                    if (labels[j] != 0) continue;
                    labels[j] = mark;
                    components.pixels.push_back(static_cast<std::uint32_t>(j));
                    stack.push_back(static_cast<std::uint32_t>(j));
                }
            }
        }
        components.starts.push_back(components.pixels.size());
    };
    const std::size_t upper = static_cast<std::size_t>(boundary - 1) * f.w;
    const std::size_t lower = static_cast<std::size_t>(boundary) * f.w;
    for (std::size_t x = 0; x < f.w; ++x) {
        if (labels[upper + x] == kBelowFootprint) continue;
        const std::size_t from = x == 0 ? 0 : x - 1;
        const std::size_t to = std::min(x + 1, f.w - 1);
        for (std::size_t lx = from; lx <= to; ++lx) {
            if (labels[lower + lx] != kBelowFootprint) markFrom(upper + x);
        }
    }
}

// The flood's bands of rows: kFloodRows each, the last one shorter.
std::uint64_t floodBandCount(const Frame& f) noexcept {
    return runtime::ceilDiv(static_cast<std::uint64_t>(f.height), kFloodRows);
}

std::uint64_t floodBandBegin(const Frame& f, std::uint64_t band) noexcept {
    return std::min(band * kFloodRows, static_cast<std::uint64_t>(f.height));
}

void numberLabels(const Frame& f, const PeakList& peaks, LabelOrder& order, const CancellationToken& token) {
    const std::size_t peakCount = peaks.size();
    const auto bandOf = [](const PeakCandidate& p) {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(p.y) / kFloodRows);
    };
    order.starts.assign(static_cast<std::size_t>(floodBandCount(f)) + 1, 0);
    for (const PeakCandidate& p : peaks) ++order.starts[bandOf(p) + 1];
    std::partial_sum(order.starts.begin(), order.starts.end(), order.starts.begin());
    std::vector<std::uint32_t> next(order.starts.begin(), order.starts.end() - 1);
    order.labelOf.resize(peakCount);
    order.peakOf.resize(peakCount);
    order.peaks.resize(peakCount);
    for (std::size_t k = 0; k < peakCount; ++k) {
        if (k % kCheckEvery == 0) throwIfCancelled(token);
        const std::uint32_t j = next[bandOf(peaks[k])]++;
        order.labelOf[k] = j;
        order.peakOf[j] = static_cast<std::uint32_t>(k);
        order.peaks[j] = peaks[k];
    }
}

// Adds footprint pixels to their peaks' sums. A peak's sums must see its
// pixels in raster order (the sums are of doubles), whoever adds them.
// Peaks and sums are by label index.
struct FootprintSums {
    const Frame& f;
    const InputPixels& pixels;
    const float* residual;
    const std::uint32_t* labels;
    const PeakList& peaks;
    std::uint32_t peakCount;
    double footprintThreshold;
    Accumulator* acc;

    // Whether a label is a peak's: 1 to the peak count.
    bool isPeakLabel(std::uint32_t label) const noexcept { return label - 1U < peakCount; }

    // Pixel i = (x, y), labelled with a peak.
    void add(std::uint32_t label, std::size_t i, std::size_t x, std::int64_t yy) const noexcept {
        const PeakCandidate& p = peaks[label - 1];
        Accumulator& a = acc[label - 1];
        const double v = residual[i];
        const double w = std::max(v - footprintThreshold, 1e-8);
        const auto xd = static_cast<double>(x);
        const auto yd = static_cast<double>(yy);
        ++a.count;
        a.sumW += w;
        a.sumXW += xd * w;
        a.sumYW += yd * w;
        a.sumXXW += xd * xd * w;
        a.sumYYW += yd * yd * w;
        a.sumXYW += xd * yd * w;
        a.sumR += v;
        const std::int64_t ox = static_cast<std::int64_t>(x) - p.x;
        const std::int64_t oy = yy - p.y;
        if (ox >= -1 && ox <= 1 && oy >= -1 && oy <= 1 &&
            v > std::max(0.12 * static_cast<double>(p.residual), footprintThreshold))
            ++a.core;
        if (pixels.saturated(i)) ++a.saturated;
        const auto xi = static_cast<std::int32_t>(x);
        a.minX = std::min(a.minX, xi);
        a.maxX = std::max(a.maxX, xi);
        a.minY = std::min(a.minY, static_cast<std::int32_t>(yy));
        a.maxY = static_cast<std::int32_t>(yy);
    }

    // Every pixel of rows [y0, y1), in raster order.
    void addRows(std::int64_t y0, std::int64_t y1, const CancellationToken& token) const {
        for (std::int64_t yy = y0; yy < y1; ++yy) {
            const std::size_t rowStart = static_cast<std::size_t>(yy) * f.w;
            // The token is due at every index that is a multiple of
            // kCheckEvery; test it once for the row that holds one.
            if (rowStart % kCheckEvery == 0 || rowStart / kCheckEvery != (rowStart + f.w - 1) / kCheckEvery)
                throwIfCancelled(token);
            const std::uint32_t* row = labels + rowStart;
            for (std::size_t x = 0; x < f.w; ++x)
                if (isPeakLabel(row[x])) add(row[x], rowStart + x, x, yy);
        }
    }
};

}  // namespace

CrossingComponents markBandCrossings(const Frame& f, std::uint32_t* labels, const CancellationToken& token) {
    CrossingComponents components;
    for (std::uint64_t band = 1; band < floodBandCount(f); ++band) {
        throwIfCancelled(token);
        markCrossingComponents(f, labels, static_cast<std::int32_t>(floodBandBegin(f, band)), components);
    }
    return components;
}

Accumulator* measureFootprints(const Frame& f, const InputPixels& pixels, const float* residual, std::uint32_t* labels,
                               const PeakList& peaks, CrossingComponents& components, double footprintThreshold,
                               const Settings& s, LabelOrder& order, Plane& storage, const CancellationToken& token) {
    const auto rows = static_cast<std::uint64_t>(f.height);
    const std::size_t peakCount = peaks.size();
    auto* const acc =
        static_cast<Accumulator*>(storage.reserveBytes(std::max<std::size_t>(peakCount, 1) * sizeof(Accumulator)));
    numberLabels(f, peaks, order, token);
    const Flood flood(f, residual, labels, order.peaks, footprintThreshold, std::max(1.15 * s.maximumStarSize, 3.0));
    const FootprintSums sums{
        f, pixels, residual, labels, order.peaks, static_cast<std::uint32_t>(peakCount), footprintThreshold, acc};
    // Short bands, several per worker: a flood visits its pixels in priority
    // order, all over its band, so a band that stays in cache floods much
    // faster, and the workers take bands as they free up. Shorter still would
    // leave more components crossing a boundary. The boundaries do not depend
    // on the worker count.
    const std::uint64_t bandCount = floodBandCount(f);
    const auto bandBegin = [&](std::uint64_t band) { return floodBandBegin(f, band); };
    // Per band, the peaks (list places) that lie on a crossing component, with its number.
    std::vector<std::vector<std::array<std::uint32_t, 2>>> componentSeeds(static_cast<std::size_t>(bandCount));
    runtime::parallelFor(bandCount, WorkerCount(rows, kGrowthRows), [&](std::uint64_t band) {
        const std::uint32_t first = order.starts[static_cast<std::size_t>(band)];
        const std::uint32_t last = order.starts[static_cast<std::size_t>(band) + 1];
        // The band's accumulators are first touched by the worker that fills them.
        std::uninitialized_default_construct(acc + first, acc + last);
        for (std::uint32_t j = first; j < last; ++j) {
            const PeakCandidate& p = order.peaks[j];
            const std::uint32_t label = labels[static_cast<std::size_t>(p.y) * f.w + static_cast<std::size_t>(p.x)];
            if (label >= kComponentMark && label != kBelowFootprint)
                componentSeeds[static_cast<std::size_t>(band)].push_back({label - kComponentMark, order.peakOf[j]});
        }
        const std::uint64_t y0 = bandBegin(band);
        const std::uint64_t y1 = bandBegin(band + 1);
        flood.run(first, last, static_cast<std::int32_t>(y0), static_cast<std::int32_t>(y1));
        sums.addRows(static_cast<std::int64_t>(y0), static_cast<std::int64_t>(y1), token);
    });
    const std::size_t componentCount = components.count();
    if (componentCount == 0) return acc;
    // The components in groups of consecutive numbers with about equal pixel
    // counts, a few per worker: a flood has a fixed cost, and thousands of
    // small components flooded one by one would pay it thousands of times.
    const std::uint64_t workers = WorkerCount(componentCount, 1);
    const std::size_t groupPixels =
        std::max<std::size_t>(components.pixels.size() / (4 * static_cast<std::size_t>(workers)), 1);
    std::vector<std::size_t> groupStarts{0};  // first component of each group, then componentCount
    for (std::size_t c = 0; c < componentCount; ++c) {
        if (components.starts[c + 1] - components.starts[groupStarts.back()] >= groupPixels)
            groupStarts.push_back(c + 1);
    }
    if (groupStarts.back() != componentCount) groupStarts.push_back(componentCount);
    std::vector<std::uint32_t> groupOf(componentCount);
    for (std::size_t g = 0; g + 1 < groupStarts.size(); ++g)
        std::fill(groupOf.begin() + static_cast<std::ptrdiff_t>(groupStarts[g]),
                  groupOf.begin() + static_cast<std::ptrdiff_t>(groupStarts[g + 1]), static_cast<std::uint32_t>(g));
    const std::size_t groupCount = groupStarts.size() - 1;
    std::vector<std::vector<std::uint32_t>> groupSeeds(groupCount);
    for (const auto& list : componentSeeds)
        for (const auto& seed : list) groupSeeds[groupOf[seed[0]]].push_back(seed[1]);
    runtime::parallelFor(groupCount, workers, [&](std::uint64_t g) {
        throwIfCancelled(token);
        // The flood takes its seeds in the peak list's order.
        std::vector<std::uint32_t>& own = groupSeeds[static_cast<std::size_t>(g)];
        std::sort(own.begin(), own.end());
        for (std::uint32_t& k : own) k = order.labelOf[k];
        const auto pixelAt = [&](std::size_t component) {
            return components.pixels.begin() + static_cast<std::ptrdiff_t>(components.starts[component]);
        };
        const auto first = pixelAt(groupStarts[g]);
        const auto last = pixelAt(groupStarts[g + 1]);
        for (auto it = first; it != last; ++it) labels[*it] = 0;
        flood.run(own, 0, f.height);
        std::sort(first, last);
        for (auto it = first; it != last; ++it) {
            const std::int64_t y = *it / f.w;
            if (sums.isPeakLabel(labels[*it]))
                sums.add(labels[*it], *it, static_cast<std::size_t>(*it - static_cast<std::size_t>(y) * f.w), y);
        }
    });
    return acc;
}

void listFootprints(const Frame& f, const std::uint32_t* labels, const Accumulator* acc,
                    const std::vector<std::uint32_t>& labelOf, const std::vector<std::int32_t>& starOfPeak,
                    std::vector<StarRecord>& stars, const CancellationToken& token) {
    for (std::size_t k = 0; k < starOfPeak.size(); ++k) {
        if (starOfPeak[k] < 0) continue;
        StarRecord& star = stars[static_cast<std::size_t>(starOfPeak[k])];
        const Accumulator& a = acc[labelOf[k]];
        const std::uint32_t label = labelOf[k] + 1;
        for (std::int32_t y = a.minY; y <= a.maxY; ++y) {
            throwIfCancelled(token);
            const std::uint32_t* row = labels + static_cast<std::size_t>(y) * f.w;
            for (std::int32_t x = a.minX; x <= a.maxX; ++x) {
                if (row[x] != label) continue;
                std::int32_t end = x;
                while (end + 1 <= a.maxX && row[end + 1] == label) ++end;
                star.runs.push_back({y, x, end});
                x = end;
            }
        }
        for (std::int32_t y = a.minY; y <= a.maxY; ++y) {
            throwIfCancelled(token);
            const std::size_t base = static_cast<std::size_t>(y) * f.w;
            for (std::int32_t x = a.minX; x <= a.maxX; ++x) {
                const std::size_t i = base + static_cast<std::size_t>(x);
                if (labels[i] != label) continue;
                const bool outline = x == 0 || y == 0 || x == f.width - 1 || y == f.height - 1 ||
                                     labels[i - 1] != label || labels[i + 1] != label || labels[i - f.w] != label ||
                                     labels[i + f.w] != label;
                if (outline) star.edges.push_back({x, y});
            }
        }
    }
}

}  // namespace velmora::stardetection::detail
