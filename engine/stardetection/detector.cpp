#include "stardetection/detector.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "stardetection/detection_rows.h"

namespace velmora::stardetection {
namespace {

using runtime::CancellationToken;
using runtime::throwIfCancelled;

// Fewest rows (columns for the vertical box pass) worth a worker of their own.
constexpr std::uint64_t kLuminanceRows = 96;
constexpr std::uint64_t kBoxRows = 64;
constexpr std::uint64_t kBoxColumns = 64;
constexpr std::uint64_t kSubtractRows = 96;
constexpr std::uint64_t kSmoothRows = 96;
constexpr std::uint64_t kPeakRows = 72;

constexpr std::int64_t kMaxPixels = std::int64_t{1} << 31;  // indices are signed 32-bit
constexpr std::size_t kCheckEvery = 16384;                  // token test stride of the index walks
constexpr std::size_t kMaxRejected = 5000;
constexpr int kBuckets = 512;

// Per-peak sums over its footprint.
struct Accumulator {
    std::int32_t count = 0;      // footprint pixels
    std::int32_t core = 0;       // bright pixels next to the peak
    std::int32_t saturated = 0;  // pixels with a colour byte of 252 or more
    double sumW = 0.0;
    double sumXW = 0.0;
    double sumYW = 0.0;
    double sumXXW = 0.0;
    double sumYYW = 0.0;
    double sumXYW = 0.0;
    double sumR = 0.0;
};

// Geometry shared by the passes; every index fits in 32 bits, sizes in size_t.
struct Frame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::size_t w = 0;
    std::size_t n = 0;
};

// Channel weights of the luminance, pre-multiplied per byte value. The sum is
// formed in the same order as (0.7152 G + 0.2126 R + 0.0722 B) / 255.
struct LuminanceTable {
    std::array<double, 256> red{};
    std::array<double, 256> green{};
    std::array<double, 256> blue{};
    LuminanceTable() {
        for (int v = 0; v < 256; ++v) {
            red[static_cast<std::size_t>(v)] = 0.2126 * v;
            green[static_cast<std::size_t>(v)] = 0.7152 * v;
            blue[static_cast<std::size_t>(v)] = 0.0722 * v;
        }
    }
    float operator()(const std::uint8_t* rgb) const noexcept {
        return static_cast<float>((green[rgb[1]] + red[rgb[0]] + blue[rgb[2]]) / 255.0);
    }
};

const LuminanceTable& luminanceTable() {
    static const LuminanceTable table;
    return table;
}

double smoothStep(double t) noexcept {
    const double c = std::clamp(t, 0.0, 1.0);
    return c * c * (3.0 - 2.0 * c);
}

std::int32_t findComponentRoot(std::vector<std::int32_t>& parent, std::int32_t i) {
    std::int32_t root = i;
    while (parent[static_cast<std::size_t>(root)] != root) root = parent[static_cast<std::size_t>(root)];
    while (parent[static_cast<std::size_t>(i)] != root) {
        const std::int32_t next = parent[static_cast<std::size_t>(i)];
        parent[static_cast<std::size_t>(i)] = root;
        i = next;
    }
    return root;
}

// Mean over the clipped (2r+1)^2 window: rows first, then columns. The running
// sums are doubles; with samples in [0, 1] they stay exact.
std::uint64_t boxMean(const Frame& f, const std::vector<float>& src, std::vector<float>& tmp, std::vector<float>& dst,
                      std::int32_t r) {
    const std::int32_t width = f.width;
    const std::int32_t height = f.height;
    const std::uint64_t rowWorkers =
        parallelDetectionRows(static_cast<std::uint64_t>(height), kBoxRows, [&](std::uint64_t y0, std::uint64_t y1, std::uint64_t) {
            for (std::size_t y = y0; y < y1; ++y) {
                const float* in = src.data() + y * f.w;
                float* out = tmp.data() + y * f.w;
                double sum = 0.0;
                for (std::int32_t x = 0; x <= std::min(r, width - 1); ++x) sum += in[x];
                for (std::int32_t x = 0; x < width; ++x) {
                    const std::int32_t lo = std::max(0, x - r);
                    const std::int32_t hi = std::min(width - 1, x + r);
                    out[x] = static_cast<float>(sum / static_cast<double>(hi - lo + 1));
                    if (x + r + 1 < width) sum += in[x + r + 1];
                    if (x - r >= 0) sum -= in[x - r];
                }
            }
        });
    // Columns in bands, but walked row by row with one running sum per column,
    // so memory is read in order.
    const std::uint64_t columnWorkers =
        parallelDetectionRows(static_cast<std::uint64_t>(width), kBoxColumns, [&](std::uint64_t x0, std::uint64_t x1, std::uint64_t) {
            const std::size_t span = static_cast<std::size_t>(x1 - x0);
            std::vector<double> sums(span, 0.0);
            for (std::int32_t y = 0; y <= std::min(r, height - 1); ++y) {
                const float* in = tmp.data() + static_cast<std::size_t>(y) * f.w + x0;
                for (std::size_t k = 0; k < span; ++k) sums[k] += in[k];
            }
            for (std::int32_t y = 0; y < height; ++y) {
                const std::int32_t lo = std::max(0, y - r);
                const std::int32_t hi = std::min(height - 1, y + r);
                const double count = static_cast<double>(hi - lo + 1);
                float* out = dst.data() + static_cast<std::size_t>(y) * f.w + x0;
                for (std::size_t k = 0; k < span; ++k) out[k] = static_cast<float>(sums[k] / count);
                if (y + r + 1 < height) {
                    const float* add = tmp.data() + static_cast<std::size_t>(y + r + 1) * f.w + x0;
                    for (std::size_t k = 0; k < span; ++k) sums[k] += add[k];
                }
                if (y - r >= 0) {
                    const float* sub = tmp.data() + static_cast<std::size_t>(y - r) * f.w + x0;
                    for (std::size_t k = 0; k < span; ++k) sums[k] -= sub[k];
                }
            }
        });
    return std::max(rowWorkers, columnWorkers);
}

// (1, 2, 1) / 4 along rows into tmp, then along columns into dst; a border
// pixel stands in for its missing neighbour.
std::uint64_t smooth121(const Frame& f, const std::vector<float>& src, std::vector<float>& tmp,
                        std::vector<float>& dst) {
    const std::size_t w = f.w;
    const std::size_t h = static_cast<std::size_t>(f.height);
    const std::uint64_t a = parallelDetectionRows(h, kSmoothRows, [&](std::uint64_t y0, std::uint64_t y1, std::uint64_t) {
        for (std::size_t y = y0; y < y1; ++y) {
            const float* in = src.data() + y * w;
            float* out = tmp.data() + y * w;
            for (std::size_t x = 0; x < w; ++x) {
                const float left = in[x == 0 ? 0 : x - 1];
                const float right = in[x + 1 == w ? x : x + 1];
                out[x] = 0.25F * (left + 2.0F * in[x] + right);
            }
        }
    });
    const std::uint64_t b = parallelDetectionRows(h, kSmoothRows, [&](std::uint64_t y0, std::uint64_t y1, std::uint64_t) {
        for (std::size_t y = y0; y < y1; ++y) {
            const float* up = tmp.data() + (y == 0 ? 0 : y - 1) * w;
            const float* mid = tmp.data() + y * w;
            const float* down = tmp.data() + (y + 1 == h ? y : y + 1) * w;
            float* out = dst.data() + y * w;
            for (std::size_t x = 0; x < w; ++x) out[x] = 0.25F * (up[x] + 2.0F * mid[x] + down[x]);
        }
    });
    return std::max(a, b);
}

// Local maxima of S at or above the threshold. Of equal neighbours the one on
// the earlier row, or the earlier column of the same row, wins.
bool isPeak(const Frame& f, const float* s, std::int32_t x, std::int32_t y) noexcept {
    const float v = s[static_cast<std::size_t>(y) * f.w + static_cast<std::size_t>(x)];
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
        const std::int32_t ny = y + dy;
        if (ny < 0 || ny >= f.height) continue;
        for (std::int32_t dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            const std::int32_t nx = x + dx;
            if (nx < 0 || nx >= f.width) continue;
            const float other = s[static_cast<std::size_t>(ny) * f.w + static_cast<std::size_t>(nx)];
            if (other > v) return false;
            if (other == v && (dy < 0 || (dy == 0 && dx < 0))) return false;
        }
    }
    return true;
}

// Drops every peak closer than sqrt(10) px to a stronger peak already kept.
std::vector<PeakCandidate> dropClosePeaks(const std::vector<PeakCandidate>& peaks) {
    std::vector<PeakCandidate> kept;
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

// Clusters of stars by union-find over a 24-px hash grid; returns the number
// of clusters with two or more members.
std::uint64_t assignClusters(std::vector<StarRecord>& stars) {
    const std::size_t n = stars.size();
    std::vector<std::int32_t> parent(n);
    for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<std::int32_t>(i);
    std::unordered_map<std::int64_t, std::vector<std::int32_t>> grid;
    const auto key = [](std::int64_t cx, std::int64_t cy) { return (cy << 32) ^ (cx & 0xFFFFFFFF); };
    // Centroids lie inside the image, so the cell numbers are small and exact.
    const auto cellOf = [](double v) { return static_cast<std::int64_t>(std::floor(v / 24.0)); };
    for (std::size_t i = 0; i < n; ++i) {
        const StarRecord& star = stars[i];
        const std::int64_t cx = cellOf(star.x);
        const std::int64_t cy = cellOf(star.y);
        const double size = std::max(star.majorAxis, star.minorAxis);
        for (std::int64_t gy = cy - 1; gy <= cy + 1; ++gy) {
            for (std::int64_t gx = cx - 1; gx <= cx + 1; ++gx) {
                const auto cell = grid.find(key(gx, gy));
                if (cell == grid.end()) continue;
                for (const std::int32_t j : cell->second) {
                    const StarRecord& other = stars[static_cast<std::size_t>(j)];
                    const double link =
                        std::max(2.2 * (size + std::max(other.majorAxis, other.minorAxis)), 10.0);
                    const double dx = star.x - other.x;
                    const double dy = star.y - other.y;
                    if (dx * dx + dy * dy > link * link) continue;
                    const std::int32_t a = findComponentRoot(parent, static_cast<std::int32_t>(i));
                    const std::int32_t b = findComponentRoot(parent, j);
                    if (a != b) parent[static_cast<std::size_t>(b)] = a;
                }
            }
        }
        grid[key(cx, cy)].push_back(static_cast<std::int32_t>(i));
    }

    std::vector<std::int32_t> members(n, 0);
    for (std::size_t i = 0; i < n; ++i) ++members[static_cast<std::size_t>(findComponentRoot(parent, static_cast<std::int32_t>(i)))];
    std::vector<std::int32_t> clusterOfRoot(n, -1);
    std::int32_t clusters = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto root = static_cast<std::size_t>(findComponentRoot(parent, static_cast<std::int32_t>(i)));
        if (members[root] < 2) {
            stars[i].clusterId = -1;
            continue;
        }
        if (clusterOfRoot[root] < 0) clusterOfRoot[root] = clusters++;
        stars[i].clusterId = clusterOfRoot[root];
    }
    return static_cast<std::uint64_t>(clusters);
}

}  // namespace

double Median(std::vector<float> values) {
    if (values.empty()) return 0.0;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    const double upper = values[mid];
    if (values.size() % 2 != 0) return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2.0;
}

void DetectStars(DetectionResult& out, const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                 const Settings& settings, const CancellationToken& token) {
    // ---- 1. entry
    throwIfCancelled(token);
    if (pixels == nullptr || width < 1 || height < 1)
        throw std::invalid_argument("Star detection requires a valid RGB image.");
    if (static_cast<std::int64_t>(width) * height >= kMaxPixels)
        throw std::invalid_argument("Star detection requires an image of fewer than 2147483648 pixels.");
    const auto started = std::chrono::steady_clock::now();

    DetectionResult result;
    result.width = width;
    result.height = height;
    result.settings = NormalizeSettings(settings);
    const Settings& s = result.settings;
    const WorkerCapScope capScope(s.workerCap);

    Frame f;
    f.width = width;
    f.height = height;
    f.w = static_cast<std::size_t>(width);
    f.n = f.w * static_cast<std::size_t>(height);
    const std::size_t n = f.n;
    const std::uint64_t rows = static_cast<std::uint64_t>(height);
    std::uint64_t workers = 1;

    // ---- 2. luminance
    std::vector<float> lum(n);  // becomes the residual R in step 6
    const LuminanceTable& table = luminanceTable();
    workers = std::max(workers, parallelDetectionRows(rows, kLuminanceRows, [&](std::uint64_t y0, std::uint64_t y1, std::uint64_t) {
                  for (std::size_t y = y0; y < y1; ++y) {
                      throwIfCancelled(token);
                      const std::uint8_t* in = pixels + y * f.w * 3;
                      float* row = lum.data() + y * f.w;
                      for (std::size_t x = 0; x < f.w; ++x) row[x] = table(in + 3 * x);
                  }
              }));

    // ---- 3. background level from a regular sample
    const std::size_t stride = std::max<std::size_t>(1, n / 160000);
    {
        std::vector<float> samples;
        samples.reserve(n / stride + 1);
        for (std::size_t i = 0; i < n; i += stride) {
            if (i % kCheckEvery == 0) throwIfCancelled(token);
            samples.push_back(lum[i]);
        }
        result.estimatedBackground = Median(std::move(samples));
    }

    // ---- 4. noise from neighbour differences, preferring background pixels
    {
        const double ceiling = result.estimatedBackground + 0.047058823529411764;
        std::vector<float> diffs;
        const auto walk = [&](bool backgroundOnly) {
            diffs.clear();
            for (std::size_t i = 0; i < n; i += stride) {
                if (i % kCheckEvery == 0) throwIfCancelled(token);
                const std::size_t x = i % f.w;
                const std::size_t y = i / f.w;
                const float v = lum[i];
                if (x + 1 < f.w) {
                    const float r = lum[i + 1];
                    if (!backgroundOnly || (v <= ceiling && r <= ceiling)) diffs.push_back(std::fabs(r - v));
                }
                if (y + 1 < static_cast<std::size_t>(height)) {
                    const float d = lum[i + f.w];
                    if (!backgroundOnly || (v <= ceiling && d <= ceiling)) diffs.push_back(std::fabs(d - v));
                }
            }
        };
        walk(true);
        if (diffs.size() < 256) walk(false);
        const double spread = Median(std::move(diffs)) / (std::numbers::sqrt2 * 0.67448975);
        result.estimatedNoise = std::max(spread, 0.35 / 255.0);
    }
    const double noise = result.estimatedNoise;

    // ---- 5. background: box mean of L
    std::vector<float> background(n);
    std::vector<float> tmp(n);
    {
        const double radius = std::max(0.85 * s.maximumStarSize, 7.0) + 0.12 * s.backgroundProtection;
        const auto r = static_cast<std::int32_t>(std::clamp(std::lround(radius), 7L, 48L));
        workers = std::max(workers, boxMean(f, lum, tmp, background, r));
    }

    // ---- 6. residual, in place of L
    std::vector<float>& residual = lum;
    workers = std::max(workers, parallelDetectionRows(rows, kSubtractRows, [&](std::uint64_t y0, std::uint64_t y1, std::uint64_t) {
                  for (std::size_t y = y0; y < y1; ++y) {
                      throwIfCancelled(token);
                      float* row = residual.data() + y * f.w;
                      const float* bg = background.data() + y * f.w;
                      for (std::size_t x = 0; x < f.w; ++x) row[x] = std::max(row[x] - bg[x], 0.0F);
                  }
              }));

    // ---- 7. smoothing
    std::vector<float> smoothed(n);
    workers = std::max(workers, smooth121(f, residual, tmp, smoothed));
    std::vector<float>().swap(tmp);

    // ---- 8. thresholds
    const double smoothedNoise = std::max(0.4 * noise, 0.16 / 255.0);
    const double peakThreshold =
        std::max((1.32 + 0.0015 * s.noiseRejection) * smoothedNoise, 0.32 / 255.0);

    // ---- 9. peak search, one list per band, joined in band order
    std::vector<PeakCandidate> peaks;
    {
        const std::uint64_t bandCount = WorkerCount(rows, kPeakRows);
        std::vector<std::vector<PeakCandidate>> bands(static_cast<std::size_t>(bandCount));
        workers = std::max(workers, parallelDetectionRows(rows, kPeakRows, [&](std::uint64_t y0, std::uint64_t y1, std::uint64_t band) {
                      std::vector<PeakCandidate>& list = bands[static_cast<std::size_t>(band)];
                      list.reserve(static_cast<std::size_t>(y1 - y0) * f.w / 220 + 32);
                      for (std::size_t y = y0; y < y1; ++y) {
                          throwIfCancelled(token);
                          const float* row = smoothed.data() + y * f.w;
                          for (std::size_t x = 0; x < f.w; ++x) {
                              if (static_cast<double>(row[x]) < peakThreshold) continue;
                              const auto xi = static_cast<std::int32_t>(x);
                              const auto yi = static_cast<std::int32_t>(y);
                              if (!isPeak(f, smoothed.data(), xi, yi)) continue;
                              list.push_back({xi, yi, row[x], residual[y * f.w + x]});
                          }
                      }
                  }));
        std::size_t total = 0;
        for (const auto& list : bands) total += list.size();
        peaks.reserve(total);
        for (const auto& list : bands) peaks.insert(peaks.end(), list.begin(), list.end());
    }

    // ---- 10. strongest first; (y, x) makes the order total
    std::sort(peaks.begin(), peaks.end(), [](const PeakCandidate& a, const PeakCandidate& b) {
        if (a.value != b.value) return a.value > b.value;
        if (a.y != b.y) return a.y < b.y;
        return a.x < b.x;
    });

    // ---- 11. close peaks
    if (!s.deblendCloseStars) peaks = dropClosePeaks(peaks);

    // ---- 12. cap
    const std::size_t peakCap = std::min<std::size_t>(std::max<std::size_t>(n / 32, 60000), 500000);
    if (peaks.size() > peakCap) peaks.resize(peakCap);
    const std::size_t peakCount = peaks.size();

    // ---- 13. footprints by a bucketed priority flood
    const double footprintThreshold =
        std::max((0.95 + 0.005 * s.backgroundProtection) * noise, 0.3 / 255.0);
    const double bucketScale = 511.0 / std::max(1.0 - footprintThreshold, 1e-6);
    const auto bucketOf = [&](float v) {
        const double level = std::clamp((static_cast<double>(v) - footprintThreshold) * bucketScale, 0.0, 511.0);
        return static_cast<int>(std::lround(level));
    };
    std::vector<std::uint32_t> labels(n, 0);
    {
        std::array<std::vector<std::int32_t>, kBuckets> buckets;
        for (std::size_t k = 0; k < peakCount; ++k) {
            if (k % 1024 == 0) throwIfCancelled(token);
            const PeakCandidate& p = peaks[k];
            const std::size_t i = static_cast<std::size_t>(p.y) * f.w + static_cast<std::size_t>(p.x);
            if (static_cast<double>(residual[i]) > footprintThreshold && labels[i] == 0) {
                labels[i] = static_cast<std::uint32_t>(k + 1);
                buckets[static_cast<std::size_t>(bucketOf(residual[i]))].push_back(static_cast<std::int32_t>(i));
            }
        }
        const double reach = std::max(1.15 * s.maximumStarSize, 3.0);
        const double reach2 = reach * reach;
        constexpr std::array<std::array<std::int32_t, 2>, 8> kNeighbours{
            {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}};
        for (int b = kBuckets - 1; b >= 0; --b) {
            std::vector<std::int32_t>& bucket = buckets[static_cast<std::size_t>(b)];
            for (std::size_t e = 0; e < bucket.size(); ++e) {  // grows while it is worked
                const auto i = static_cast<std::size_t>(bucket[e]);
                const std::uint32_t label = labels[i];
                if (label < 1 || label > peakCount) continue;
                const PeakCandidate& p = peaks[label - 1];
                const auto x = static_cast<std::int32_t>(i % f.w);
                const auto y = static_cast<std::int32_t>(i / f.w);
                for (const auto& d : kNeighbours) {
                    const std::int32_t nx = x + d[0];
                    const std::int32_t ny = y + d[1];
                    if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                    const std::size_t j = static_cast<std::size_t>(ny) * f.w + static_cast<std::size_t>(nx);
                    if (labels[j] != 0) continue;
                    const float v = residual[j];
                    if (static_cast<double>(v) <= footprintThreshold) continue;
                    const double dx = nx - p.x;
                    const double dy = ny - p.y;
                    if (dx * dx + dy * dy > reach2) continue;
                    labels[j] = label;
                    buckets[static_cast<std::size_t>(std::min(bucketOf(v), b))].push_back(static_cast<std::int32_t>(j));
                }
            }
            std::vector<std::int32_t>().swap(bucket);
        }
    }
    std::vector<float>().swap(smoothed);

    // ---- 14. accumulation over the footprints, in raster order
    std::vector<Accumulator> acc(peakCount);
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
        for (std::size_t x = 0; x < f.w; ++x) {
            const std::size_t i = y * f.w + x;
            if (i % kCheckEvery == 0) throwIfCancelled(token);
            const std::uint32_t label = labels[i];
            if (label < 1 || label > peakCount) continue;
            const PeakCandidate& p = peaks[label - 1];
            Accumulator& a = acc[label - 1];
            const double v = residual[i];
            const double w = std::max(v - footprintThreshold, 1e-8);
            const auto xd = static_cast<double>(x);
            const auto yd = static_cast<double>(y);
            ++a.count;
            a.sumW += w;
            a.sumXW += xd * w;
            a.sumYW += yd * w;
            a.sumXXW += xd * xd * w;
            a.sumYYW += yd * yd * w;
            a.sumXYW += xd * yd * w;
            a.sumR += v;
            const std::int64_t ox = static_cast<std::int64_t>(x) - p.x;
            const std::int64_t oy = static_cast<std::int64_t>(y) - p.y;
            if (ox >= -1 && ox <= 1 && oy >= -1 && oy <= 1 &&
                v > std::max(0.12 * static_cast<double>(p.residual), footprintThreshold))
                ++a.core;
            const std::uint8_t* rgb = pixels + 3 * i;
            if (rgb[0] >= 252 || rgb[1] >= 252 || rgb[2] >= 252) ++a.saturated;
        }
    }

    // ---- 15. preparation
    if (!s.catalogOnly) result.rejected.reserve(std::min(peakCount, kMaxRejected));
    result.stars.reserve(std::min<std::size_t>(peakCount, 100000));
    const double minimumPeak = std::max((5.2 - 0.028 * s.detectionSensitivity) * smoothedNoise, peakThreshold);
    const double admission = 0.36 + 0.0008 * s.noiseRejection;
    const double ellipticityLimit = s.detectEllipticalStars ? 0.92 : 0.48;
    const double axisRatioLimit = s.detectEllipticalStars ? 2.15 : 1.25;
    const double contrastNeeded = 1.18 + 0.002 * s.structureRejection;
    const double excessNeeded = 1.8 + 0.012 * s.structureRejection;
    std::vector<std::int32_t> starOfPeak(peakCount, -1);

    // ---- 16. gates
    const auto reject = [&](const PeakCandidate& p, double size, RejectionReason reason) {
        if (s.catalogOnly || result.rejected.size() >= kMaxRejected) return;
        RejectedCandidate c;
        c.x = p.x;
        c.y = p.y;
        c.size = size;
        c.strength = std::clamp(static_cast<double>(p.value) / std::max(peakThreshold, 1e-6), 0.0, 25.0) / 25.0;
        c.reason = reason;
        result.rejected.push_back(c);
    };
    for (std::size_t k = 0; k < peakCount; ++k) {
        const PeakCandidate& p = peaks[k];
        const Accumulator& a = acc[k];
        if (a.count < 1 || a.sumW <= 0.0) {
            reject(p, 1.0, RejectionReason::Weak);
            continue;
        }
        const std::size_t pi = static_cast<std::size_t>(p.y) * f.w + static_cast<std::size_t>(p.x);

        StarRecord star;
        const double cx = a.sumXW / a.sumW;
        const double cy = a.sumYW / a.sumW;
        const double vxx = std::max(a.sumXXW / a.sumW - cx * cx, 0.0);
        const double vyy = std::max(a.sumYYW / a.sumW - cy * cy, 0.0);
        const double vxy = a.sumXYW / a.sumW - cx * cy;
        const double disc = std::sqrt(std::max((vxx - vyy) * (vxx - vyy) + 4.0 * vxy * vxy, 0.0));
        const double lambda1 = std::max((vxx + vyy + disc) / 2.0, 0.04);
        const double lambda2 = std::max((vxx + vyy - disc) / 2.0, 0.04);
        star.x = cx;
        star.y = cy;
        star.majorAxis = 2.0 * std::sqrt(lambda1);
        star.minorAxis = 2.0 * std::sqrt(lambda2);
        star.angle = std::atan2(2.0 * vxy, vxx - vyy) * 0.5 * 180.0 / std::numbers::pi;
        star.ellipticity = std::clamp(1.0 - star.minorAxis / std::max(star.majorAxis, 0.001), 0.0, 1.0);
        star.peak = static_cast<double>(table(pixels + 3 * pi));
        star.flux = a.sumR;
        star.background = background[pi];
        star.snr = static_cast<double>(p.value) / smoothedNoise;
        star.id = 0;
        star.clusterId = -1;

        const double count = a.count;
        const double rho = std::sqrt(count / std::numbers::pi);
        const double q = std::clamp(star.majorAxis / std::max(star.minorAxis, 0.001), 1.0, axisRatioLimit);
        const double stretch = std::sqrt((q - 1.0) * smoothStep((count - 8.0) / 24.0) + 1.0);
        star.radiusMajor = 1.04 * rho * stretch;
        star.radiusMinor = 1.04 * rho / stretch;
        star.footprintAngle = star.angle;
        star.edgeSoftness = std::clamp(0.52 + 0.055 * rho, 0.55, 1.35);

        double ringSum = 0.0;
        int ringCount = 0;
        for (std::int32_t dy = -5; dy <= 5; ++dy) {
            const std::int32_t y = p.y + dy;
            if (y < 0 || y >= height) continue;
            for (std::int32_t dx = -5; dx <= 5; ++dx) {
                const std::int32_t x = p.x + dx;
                if (x < 0 || x >= width) continue;
                const std::int32_t d2 = dx * dx + dy * dy;
                if (d2 < 9 || d2 > 25) continue;
                ringSum += residual[static_cast<std::size_t>(y) * f.w + static_cast<std::size_t>(x)];
                ++ringCount;
            }
        }
        const double ring = ringCount > 0 ? ringSum / ringCount : 0.0;
        const bool saturated = a.saturated >= 2 || star.peak >= 0.992;
        const double size = std::max(rho, 1.0);

        if (static_cast<double>(p.value) < minimumPeak || a.core < 3 || (a.count < 3 && !saturated) ||
            std::max(star.majorAxis, star.minorAxis) < 0.45) {
            reject(p, size, RejectionReason::Weak);
            continue;
        }
        if (rho < s.minimumStarSize || rho > s.maximumStarSize) {
            reject(p, size, RejectionReason::Size);
            continue;
        }
        if (star.ellipticity > ellipticityLimit) {
            reject(p, size, RejectionReason::Shape);
            continue;
        }
        const double peakResidual = p.residual;
        const double contrast = peakResidual / std::max(ring, footprintThreshold);
        if (rho > 1.5 && !saturated) {
            const bool passes = contrast >= contrastNeeded &&
                                (peakResidual - ring) / std::max(noise, 0.25 / 255.0) >= excessNeeded;
            if (!passes) {
                reject(p, size, RejectionReason::Structure);
                continue;
            }
        }
        if (saturated && !s.handleSaturatedStars) {
            reject(p, size, RejectionReason::Shape);
            continue;
        }
        const double confidence = std::clamp(0.46 * smoothStep((star.snr - 2.0) / 7.0) +
                                                 0.18 * smoothStep((count - 3.0) / 13.0) +
                                                 0.18 * (1.0 - smoothStep((star.ellipticity - 0.6) / (0.94 - 0.6))) +
                                                 0.18 * smoothStep((contrast - 1.05) / 1.45),
                                             0.0, 1.0);
        if (confidence < admission && !saturated) {
            reject(p, size, RejectionReason::Weak);
            continue;
        }
        star.confidence = confidence;
        star.sizeClass = saturated ? 3U : (rho < 2.4 ? 0U : (rho >= 5.0 ? 2U : 1U));
        starOfPeak[k] = static_cast<std::int32_t>(result.stars.size());
        result.stars.push_back(std::move(star));
    }
    std::vector<Accumulator>().swap(acc);

    // ---- 17. footprint runs and outline pixels, in raster order
    if (!s.catalogOnly) {
        const auto starAt = [&](std::uint32_t label) -> StarRecord* {
            if (label < 1 || label > peakCount) return nullptr;
            const std::int32_t index = starOfPeak[label - 1];
            return index < 0 ? nullptr : &result.stars[static_cast<std::size_t>(index)];
        };
        for (std::int32_t y = 0; y < height; ++y) {
            throwIfCancelled(token);
            const std::uint32_t* row = labels.data() + static_cast<std::size_t>(y) * f.w;
            std::int32_t x = 0;
            while (x < width) {
                const std::uint32_t label = row[x];
                std::int32_t end = x;
                while (end + 1 < width && row[end + 1] == label) ++end;
                if (StarRecord* star = starAt(label)) star->runs.push_back({y, x, end});
                x = end + 1;
            }
        }
        for (std::int32_t y = 0; y < height; ++y) {
            throwIfCancelled(token);
            const std::size_t base = static_cast<std::size_t>(y) * f.w;
            for (std::int32_t x = 0; x < width; ++x) {
                const std::uint32_t label = labels[base + static_cast<std::size_t>(x)];
                StarRecord* star = starAt(label);
                if (star == nullptr) continue;
                const bool outline = x == 0 || y == 0 || x == width - 1 || y == height - 1 ||
                                     labels[base + static_cast<std::size_t>(x) - 1] != label ||
                                     labels[base + static_cast<std::size_t>(x) + 1] != label ||
                                     labels[base - f.w + static_cast<std::size_t>(x)] != label ||
                                     labels[base + f.w + static_cast<std::size_t>(x)] != label;
                if (outline) star->edges.push_back({x, y});
            }
        }
    }

    // ---- 18. raster order of the centroids; stable, so ties keep admission order
    std::stable_sort(result.stars.begin(), result.stars.end(), [](const StarRecord& a, const StarRecord& b) {
        if (a.y != b.y) return a.y < b.y;
        return a.x < b.x;
    });
    for (std::size_t i = 0; i < result.stars.size(); ++i) result.stars[i].id = i + 1;

    // ---- 19. clusters
    if (!s.catalogOnly) result.clusterCount = assignClusters(result.stars);

    // ---- 20. statistics
    result.totalStars = result.stars.size();
    result.rejectedCandidates = result.rejected.size();
    result.workerCount = workers;
    if (!result.stars.empty()) {
        double peakSum = 0.0;
        double radiusSum = 0.0;
        double ellipticitySum = 0.0;
        double confidenceSum = 0.0;
        for (const StarRecord& star : result.stars) {
            switch (star.sizeClass) {
                case 0: ++result.smallStars; break;
                case 1: ++result.mediumStars; break;
                case 2: ++result.largeStars; break;
                default: ++result.saturatedStars; break;
            }
            peakSum += star.peak;
            radiusSum += (star.majorAxis + star.minorAxis) / 2.0;
            ellipticitySum += star.ellipticity;
            confidenceSum += star.confidence;
        }
        const auto count = static_cast<double>(result.stars.size());
        result.averagePeak = peakSum / count;
        result.averageRadius = radiusSum / count;
        result.averageEllipticity = ellipticitySum / count;
        result.averageConfidence = confidenceSum / count;
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    result.elapsedMs =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e6;
    out = std::move(result);
}

}  // namespace velmora::stardetection
