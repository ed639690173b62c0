#include "startrail/rejection_mask.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <tuple>
#include <utility>

#include "imaging/clip_statistics.h"
#include "startrail/slices.h"

namespace velmora::startrail {
namespace {

constexpr std::uint64_t kRowGrain = 8;
constexpr std::uint64_t kCancelEveryRows = 32;
constexpr std::uint8_t kForegroundBelow = 128;  // a sky-mask byte below this is foreground

std::uint64_t pixelCount(std::uint64_t width, std::uint64_t height) {
    if (height != 0 && width > std::numeric_limits<std::uint64_t>::max() / height) return 0;
    return width * height;
}

float luminanceAt(const imaging::ImageBuffer& image, std::uint64_t x, std::uint64_t y) {
    const float* p = image.pixels.data() + (y * image.width + x) * image.channels;
    if (image.channels == 1) return p[0];
    return (0.7152f * p[1] + 0.2126f * p[0]) + 0.0722f * p[2];
}

// The peak a pixel must stand above: the largest, or with `confirmations` 2
// the second largest (one neighbour alone cannot keep a pixel). Where the
// frame's edge leaves only two neighbours that see the place, the second is
// often a star cut off by the edge, and one neighbour keeps the pixel.
float boundingPeak(const std::vector<float>& samples, int confirmations) {
    float first = samples[0], second = -std::numeric_limits<float>::infinity();
    for (std::size_t k = 1; k < samples.size(); ++k) {
        if (samples[k] > first) {
            second = first;
            first = samples[k];
        } else if (samples[k] > second) {
            second = samples[k];
        }
    }
    return confirmations >= 2 && samples.size() >= 3 ? second : first;
}

// Drops the peaks of neighbours that could not see the place (given as NaN)
// and answers whether there were any.
bool dropUnseen(std::vector<float>& samples) {
    const auto unseen = std::remove_if(samples.begin(), samples.end(), [](float v) { return std::isnan(v); });
    const bool any = unseen != samples.end();
    samples.erase(unseen, samples.end());
    return any;
}

// What the rejection mode asks of a transient pixel: the share of it the
// bounding neighbour peak must stay below, the multiple of `sigmaHigh` x
// pixel noise its excess must pass, and the least excess (full scale 1).
struct ModeFigures {
    float brightShare = 0.85f;
    float noiseMultiple = 1.0f;
    float minimumExcess = 0.0f;
};

ModeFigures modeFigures(RejectionMode mode) {
    switch (mode) {
        case RejectionMode::low:
            return {0.7f, 2.0f, 0.04f};
        case RejectionMode::high:
            return {0.92f, 0.6f, 0.0f};
        case RejectionMode::medium:
            break;
    }
    return {};
}

// How the builders judge pixels: the noise figure (0 for none), the
// neighbours that must reach a pixel to keep it, the band along the frame's
// edge judged more cautiously, and the mode's figures.
struct PixelTest {
    float noise = 0.0f;
    int confirmations = 1;
    std::uint64_t edgeBand = 0;
    ModeFigures mode;
};

// The pixel is rejected when it stands clearly above the bounding neighbour peak
// (`share` of the pixel above it), by the mode's least excess, and that
// excess is significant:
// above the robust upper bound of the peaks and itself, or more than
// `sigmaHigh` times the frame's pixel noise above it. The
// second form matters where a streak crosses a star trail: half the
// neighbours see the star and half do not, and the spread of five values
// then lifts the robust bound above any streak. `noise` 0 leaves only the
// first form.
bool rejectPixel(float current, std::vector<float>& samples, std::vector<float>& scratch, const Settings& settings,
                 const PixelTest& test, float share) {
    const float noise = test.noise;
    const float significant = test.mode.noiseMultiple * settings.sigmaHigh * noise;
    const bool someUnseen = dropUnseen(samples);
    if (samples.empty()) return false;
    const float largest = boundingPeak(samples, test.confirmations);
    if (!(current - largest > test.mode.minimumExcess)) return false;
    // Where the other neighbours could not see the place behind the
    // foreground, the one that did decides alone, by the noise test only: a
    // streak grazing a silhouette in a window of 3. A place past the frame's
    // edge is no such case: there a star cut off by the edge is often all
    // that neighbour shows.
    if (samples.size() < 2)
        return someUnseen && noise > 0.0f && share * current > largest && current - largest > 2.0f * significant;
    if (!(share * current > largest)) return false;
    scratch.assign(samples.begin(), samples.end());
    scratch.push_back(current);
    const imaging::ClipStatistics stats =
        imaging::computeClipStatistics(scratch, static_cast<double>(settings.sigmaLow),
                                       static_cast<double>(settings.sigmaHigh));
    if (!stats.valid || stats.count < 3) return false;
    if (static_cast<double>(current) > stats.high) return true;
    return noise > 0.0f && current - largest > significant;
}

// Pixel noise of a one-channel image: the robust spread of differences
// between horizontal neighbours on every 8th row (stars barely touch it).
float pixelNoise(const imaging::ImageBuffer& luminance) {
    std::vector<float> differences;
    const std::uint64_t w = luminance.width, h = luminance.height;
    if (w < 2) return 0.0f;
    for (std::uint64_t y = 0; y < h; y += 8) {
        const float* row = luminance.pixels.data() + y * w;
        for (std::uint64_t x = 0; x + 1 < w; x += 2) {
            const float d = std::fabs(row[x + 1] - row[x]);
            if (std::isfinite(d)) differences.push_back(d);
        }
    }
    if (differences.empty()) return 0.0f;
    const auto middle = differences.begin() + static_cast<std::ptrdiff_t>(differences.size() / 2);
    std::nth_element(differences.begin(), middle, differences.end());
    // The median absolute difference of two samples is 0.954 sigma.
    return *middle / 0.954f;
}

}  // namespace

void growMaskByDisc(std::vector<std::uint8_t>& mask, std::uint64_t width, std::uint64_t height, std::int32_t radius) {
    if (radius < 1 || mask.size() != pixelCount(width, height) || mask.empty()) return;
    const std::vector<std::uint8_t> source = mask;
    const auto r = static_cast<std::int64_t>(radius);
    const auto w = static_cast<std::int64_t>(width);
    const auto h = static_cast<std::int64_t>(height);
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            if (source[static_cast<std::size_t>(y * w + x)] == 0) continue;
            for (std::int64_t dy = -r; dy <= r; ++dy)
                for (std::int64_t dx = -r; dx <= r; ++dx) {
                    if (dx * dx + dy * dy > r * r) continue;
                    const std::int64_t tx = x + dx, ty = y + dy;
                    if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
                    mask[static_cast<std::size_t>(ty * w + tx)] = 255;
                }
        }
}

void samplePeakLuminanceWindow(const NeighborWindowView& view, std::uint64_t x, std::uint64_t y,
                               std::vector<float>& peaks) {
    const std::uint64_t w = view.current->width, h = view.current->height;
    const std::uint64_t x0 = x > 2 ? x - 2 : 0, x1 = std::min(x + 2, w - 1);
    const std::uint64_t y0 = y > 2 ? y - 2 : 0, y1 = std::min(y + 2, h - 1);
    for (const imaging::ImageBuffer& neighbor : *view.neighbors) {
        float peak = 0.0f;
        for (std::uint64_t yy = y0; yy <= y1; ++yy)
            for (std::uint64_t xx = x0; xx <= x1; ++xx) peak = std::max(peak, luminanceAt(neighbor, xx, yy));
        peaks.push_back(peak);
    }
}

namespace {

// A streak fades at its edges and where it crosses a star trail it adds less
// than the 15 % the seed test asks for. Pixels within two pixels of a
// rejected one are rejected too when they stand significantly (more than
// `sigmaHigh` times the pixel noise and 5 % of their value) above the
// neighbours' values at their registered places: the seed
// test finds the transient, this weaker test follows it out to its edges,
// twice, so that it also crosses the stretch beside a post where the seed
// test has too few neighbours that saw the place.
//
// After those passes the transient's faint rim and fading tail are traced
// as far as they go, pixel by touching pixel: one joins while it stands
// more than twice the pixel noise above the neighbours (in bare sky one
// pixel in twenty does, too few of a pixel's eight to carry the trace away
// from the transient) and the transient is most of its light above its own
// sky. Left behind, a rim of a few times the noise outlines the removed
// transient, since the other frames fill its core with bare sky. A star
// under a cloud's edge is kept: its light would leave a gap in its trail,
// while the cloud's share of it is small; unless the other frames hold the
// same light at its own place to within the noise (the flank of a trail,
// which the next frames' copies of the star cover), as then its loss costs
// nothing. Light there well above it may be another transient, to be
// removed in turn. A still light the trace reaches loses only this frame's
// copy, which the other frames hold too.
//
// Near the frame's edge too few neighbours may judge a pixel (`follow` then
// answers the sky at the pixel's own place as `edgeSky`, else NaN): there a
// transient is followed against that sky and what those few saw, as far as
// it goes, so that it runs out to the edge.
constexpr float kNoEdgeSky = std::numeric_limits<float>::quiet_NaN();
struct FollowedPlace {
    float edgeSky = kNoEdgeSky;
    // The darkest and the brightest the window's other frames hold at the
    // pixel's own place (rim passes only).
    float ownSky = kNoEdgeSky;
    float ownBrightest = kNoEdgeSky;
};
constexpr float kExtensionShare = 0.05f;
constexpr float kRimNoiseMultiple = 2.0f;
constexpr float kRimShare = 0.5f;
constexpr float kCoveredNoiseMultiple = 3.0f;

// Whether pixel `value` with the neighbour `samples` follows a rejected one
// beside it: by the edge sky where `place` has one, else by the near test or
// with `rim` by the rim test.
bool followsTransient(float value, std::vector<float>& samples, const FollowedPlace& place, const Settings& settings,
                      const PixelTest& test, bool near, bool rim) {
    const float noise = test.noise;
    const auto stands = [&](float below) {
        return value - below > std::max(test.mode.noiseMultiple * settings.sigmaHigh * noise, kExtensionShare * value);
    };
    if (!std::isnan(place.edgeSky)) {
        float below = place.edgeSky;
        for (const float v : samples)
            if (!std::isnan(v)) below = std::max(below, v);
        return stands(below);
    }
    if (noise <= 0.0f) return false;
    const bool someUnseen = dropUnseen(samples);
    if (samples.empty() || (samples.size() < 2 && !someUnseen)) return false;
    const float below = boundingPeak(samples, test.confirmations);
    if (near) return stands(below);
    if (!rim || std::isnan(place.ownSky)) return false;
    const float lift = value - below;
    if (!(lift > kRimNoiseMultiple * noise)) return false;
    return lift > kRimShare * (value - place.ownSky) ||
           std::fabs(below - place.ownBrightest) < kCoveredNoiseMultiple * noise;
}

template <typename Sampler>
void extendAlongTransients(const imaging::ImageBuffer& current, const Settings& settings, const PixelTest& test,
                           const Sampler& sample, std::vector<std::uint8_t>& mask) {
    const std::uint64_t w = current.width, h = current.height;
    if (w < 3 || h < 3) return;
    constexpr std::uint64_t kReach = 2;
    // Without a noise figure only the edge is followed.
    const int passes = test.noise > 0.0f ? 2 : 0;
    std::vector<float> samples;
    std::vector<std::uint64_t> sources, added;
    for (std::uint64_t p = 0; p < mask.size(); ++p)
        if (mask[p] != 0) sources.push_back(p);
    for (int pass = 0; !sources.empty(); ++pass) {
        added.clear();
        const bool rim = test.noise > 0.0f && pass >= passes;
        for (const std::uint64_t p : sources) {
            const std::uint64_t px = p % w, py = p / w;
            for (std::uint64_t y = std::max<std::uint64_t>(py, kReach + 1) - kReach; y <= std::min(py + kReach, h - 2);
                 ++y)
                for (std::uint64_t x = std::max<std::uint64_t>(px, kReach + 1) - kReach;
                     x <= std::min(px + kReach, w - 2); ++x) {
                    std::uint8_t& byte = mask[y * w + x];
                    if (byte != 0) continue;
                    // The rim is traced to touching pixels only.
                    const bool touching = x + 1 >= px && x <= px + 1 && y + 1 >= py && y <= py + 1;
                    samples.clear();
                    const FollowedPlace place = sample(x, y, samples, rim && touching);
                    if (!followsTransient(luminanceAt(current, x, y), samples, place, settings, test, pass < passes,
                                          rim && touching))
                        continue;
                    byte = 255;
                    added.push_back(y * w + x);
                }
        }
        sources.swap(added);
    }
}

// The row loop both builders share. `sample(x, y, reach, samples)` collects
// the neighbour peaks of one pixel and answers false as soon as enough peaks
// reach `reach` (0.85 x the pixel): such a pixel is kept whatever the
// statistics say, so most pixels need only a few reads. `follow(x, y,
// samples, rim)` collects all of them for the extension.
//
// Within `edgeBand` pixels of the frame's edge a pixel must stand twice as
// high as the bounding peak: there a star's light is cut or mirrored by the
// edge in one frame and not in the next, and the pair warps, fitted to the
// stars inside, are least sure.
constexpr float kEdgeBrightShare = 0.5f;
template <typename Sampler, typename Follower>
RejectionMaskResult buildMaskRows(const imaging::ImageBuffer& current, const Settings& settings, const PixelTest& test,
                                  const std::function<bool()>& cancel, const Sampler& sample, const Follower& follow) {
    const std::uint64_t band = test.edgeBand;
    const float openShare = test.mode.brightShare, edgeShare = std::min(openShare, kEdgeBrightShare);
    RejectionMaskResult result;
    const std::uint64_t w = current.width, h = current.height;
    const std::uint64_t pixels = pixelCount(w, h);
    result.mask.assign(pixels, 0);
    if (!settings.rejection) return result;
    result.evidence.assign(pixels, 0);
    std::atomic<bool> stop{false};
    std::mutex cancelLock;
    const std::uint64_t rows = h < 3 ? 0 : h - 2;
    parallelForSlices(
        rows,
        [&](std::uint64_t lo, std::uint64_t hi) {
            std::vector<float> samples;
            std::vector<float> scratch;
            samples.reserve(static_cast<std::size_t>(settings.temporalWindow) + 1);
            scratch.reserve(static_cast<std::size_t>(settings.temporalWindow) + 2);
            for (std::uint64_t y = lo + 1; y <= hi; ++y) {
                if (stop.load()) return;
                if (y % kCancelEveryRows == 0 && cancel) {
                    bool cancelled = false;
                    {
                        std::lock_guard<std::mutex> guard(cancelLock);
                        cancelled = cancel();
                    }
                    if (cancelled) {
                        stop.store(true);
                        return;
                    }
                }
                for (std::uint64_t x = 1; x + 1 < w; ++x) {
                    const float current_ = luminanceAt(current, x, y);
                    const bool edge = x < band || y < band || x + band >= w || y + band >= h;
                    const float share = edge ? edgeShare : openShare;
                    const float reach = share * current_;
                    if (!(reach > 0.0f)) continue;  // every peak is at least 0
                    samples.clear();
                    if (!sample(x, y, reach, samples)) continue;
                    if (rejectPixel(current_, samples, scratch, settings, test, share)) result.mask[y * w + x] = 255;
                }
            }
        },
        kRowGrain);
    if (stop.load()) {
        result.error = "Star Trail cancelled.";
        return result;
    }
    extendAlongTransients(current, settings, test, follow, result.mask);
    result.rejectedPixels = static_cast<std::uint64_t>(
        std::count_if(result.mask.begin(), result.mask.end(), [](std::uint8_t b) { return b != 0; }));
    growMaskByDisc(result.mask, w, h, settings.maskGrowPx);
    return result;
}

// Peak luminance of a one-channel image over the 4 x 4 block from 1 before
// to 2 after (fx, fy), cut at the border: a star's core still finds itself
// through a pair warp up to a pixel off, while a wider block lets the trails
// beside a streak vouch for it where trails lie close together (stars
// trailed through each exposure). Stops early once the peak reaches `reach`.
constexpr std::uint64_t kBlockReach = 1;
float blockPeak(const imaging::ImageBuffer& image, std::uint64_t fx, std::uint64_t fy, float reach) {
    const std::uint64_t w = image.width, h = image.height;
    const std::uint64_t x0 = fx > kBlockReach ? fx - kBlockReach : 0, x1 = std::min(fx + kBlockReach + 1, w - 1);
    const std::uint64_t y0 = fy > kBlockReach ? fy - kBlockReach : 0, y1 = std::min(fy + kBlockReach + 1, h - 1);
    float best = 0.0f;
    for (std::uint64_t yy = y0; yy <= y1; ++yy) {
        const float* row = image.pixels.data() + yy * w;
        for (std::uint64_t xx = x0; xx <= x1; ++xx) best = std::max(best, row[xx]);
        if (best >= reach) return best;
    }
    return best;
}

// Whether any pixel of the 3 x 3 block centred on (x, y) reaches `reach`: a
// still pixel of a fixed camera finds itself there; a wider block would let
// a star two pixels away speak for a streak. The pixel itself is read first,
// as on open sky it nearly always answers alone.
bool stillReaches(const imaging::ImageBuffer& image, std::uint64_t x, std::uint64_t y, float reach) {
    const std::uint64_t w = image.width;
    if (image.pixels[y * w + x] >= reach) return true;
    const std::uint64_t x0 = x > 0 ? x - 1 : 0, x1 = std::min(x + 1, w - 1);
    const std::uint64_t y0 = y > 0 ? y - 1 : 0, y1 = std::min(y + 1, image.height - 1);
    for (std::uint64_t yy = y0; yy <= y1; ++yy) {
        const float* row = image.pixels.data() + yy * w;
        for (std::uint64_t xx = x0; xx <= x1; ++xx)
            if (row[xx] >= reach) return true;
    }
    return false;
}

// Whether a mapped place lies behind the foreground: any of the 2 x 2 pixels
// that hold it (from (fx, fy)) is foreground. Only the place itself counts:
// a block that merely reaches the foreground still saw the sky there.
bool behindForeground(const std::vector<std::uint8_t>& sky, std::uint64_t width, std::uint64_t height, std::uint64_t fx,
                      std::uint64_t fy) {
    const std::uint64_t x1 = std::min(fx + 1, width - 1), y1 = std::min(fy + 1, height - 1);
    return sky[fy * width + fx] < kForegroundBelow || sky[fy * width + x1] < kForegroundBelow ||
           sky[y1 * width + fx] < kForegroundBelow || sky[y1 * width + x1] < kForegroundBelow;
}

// The middle value of the 3 x 3 block centred on (x, y), cut at the border.
float stillMiddle(const imaging::ImageBuffer& image, std::uint64_t x, std::uint64_t y) {
    const std::uint64_t w = image.width;
    const std::uint64_t x0 = x > 0 ? x - 1 : 0, x1 = std::min(x + 1, w - 1);
    const std::uint64_t y0 = y > 0 ? y - 1 : 0, y1 = std::min(y + 1, image.height - 1);
    float values[9] = {};
    std::size_t count = 0;
    for (std::uint64_t yy = y0; yy <= y1; ++yy) {
        const float* row = image.pixels.data() + yy * w;
        for (std::uint64_t xx = x0; xx <= x1; ++xx) values[count++] = row[xx];
    }
    std::nth_element(values, values + count / 2, values + count);
    return values[count / 2];
}

// Without a sky mask: whether the place a pixel's sky moved to in a
// neighbour is clearly darker there than the sky at the pixel's own place in
// that same neighbour, as a silhouette is against the sky beside it. The
// place counts as dark when any of the 2 x 2 pixels that hold it is (a star
// only ever brightens a place). The pixel's own sky is the brighter of the
// middle value of its 3 x 3 block (a star on the pixel in this neighbour
// does not lift it) and `ownSky`, the pixel's darkest value over the window:
// in a notch of the silhouette most of the 3 x 3 block is foreground, while
// the pixel itself, sky in every frame, carries a star in few of them. The
// sky's own gradient over a few frames of motion stays well inside a
// quarter of it.
bool placeDarkerThanSky(const imaging::ImageBuffer& neighbor, std::uint64_t x, std::uint64_t y, std::uint64_t fx,
                        std::uint64_t fy, float ownSky, float noise) {
    const float sky = std::max(stillMiddle(neighbor, x, y), ownSky);
    const std::uint64_t x1 = std::min(fx + 1, neighbor.width - 1), y1 = std::min(fy + 1, neighbor.height - 1);
    const float* row0 = neighbor.pixels.data() + fy * neighbor.width;
    const float* row1 = neighbor.pixels.data() + y1 * neighbor.width;
    const float place = std::min({row0[fx], row0[x1], row1[fx], row1[x1]});
    return sky - place > 0.25f * std::max(sky, 0.0f) + 4.0f * noise;
}

const WindowPairRegistration* pairRecord(const RegistrationPlan& plan, std::uint64_t i, std::uint64_t j) {
    if (i >= plan.frameUsable.size() || j >= plan.frameUsable.size() || !plan.frameUsable[i] ||
        !plan.frameUsable[j] || i >= plan.neighbors.size())
        return nullptr;
    for (const WindowNeighbor& n : plan.neighbors[i])
        if (n.frame == j) return n.registration.valid ? &n.registration : nullptr;
    return nullptr;
}

// Where pixel (x, y) lies in a neighbour: the pixel (fx, fy) that holds it
// and the offsets (tx, ty) in [0, 1) within it.
struct MappedPlace {
    std::uint64_t fx = 0, fy = 0;
    float tx = 0.0f, ty = 0.0f;
};

bool mapIntoNeighbor(const WindowPairRegistration& r, const imaging::ImageBuffer& neighbor, std::uint64_t x,
                     std::uint64_t y, MappedPlace& place) {
    double mx = 0.0, my = 0.0;
    const double px = static_cast<double>(x), py = static_cast<double>(y);
    const bool mapped = r.forward ? registration::warpPoint(r.warp, px, py, mx, my)
                                  : registration::warpPointInverse(r.warp, r.inverseHomography, px, py, mx, my);
    if (!mapped || !std::isfinite(mx) || !std::isfinite(my) || mx < 0.0 || my < 0.0 ||
        mx >= static_cast<double>(neighbor.width) || my >= static_cast<double>(neighbor.height))
        return false;
    const double floorX = std::floor(mx), floorY = std::floor(my);
    place.fx = static_cast<std::uint64_t>(floorX);
    place.fy = static_cast<std::uint64_t>(floorY);
    place.tx = static_cast<float>(mx - floorX);
    place.ty = static_cast<float>(my - floorY);
    return true;
}

// Whether a mapped place lies within a star's reach of the neighbour's edge.
// The light of the pixel may then come from a star whose centre lies just
// past that edge, which the neighbour shows dark or cut off: the place gives
// no evidence, like a place outside. Eight pixels hold the glow of a bright
// star (about three of its widths) beside the block blockPeak reads.
constexpr std::uint64_t kEdgeMargin = 8;
bool nearNeighborEdge(const imaging::ImageBuffer& neighbor, const MappedPlace& place) {
    return place.fx < kEdgeMargin || place.fy < kEdgeMargin || place.fx + kEdgeMargin >= neighbor.width ||
           place.fy + kEdgeMargin >= neighbor.height;
}

// The neighbour's luminance at the mapped place itself, bilinear.
float bilinearAt(const imaging::ImageBuffer& image, const MappedPlace& place) {
    const std::uint64_t w = image.width;
    const std::uint64_t x1 = std::min(place.fx + 1, w - 1), y1 = std::min(place.fy + 1, image.height - 1);
    const float* row0 = image.pixels.data() + place.fy * w;
    const float* row1 = image.pixels.data() + y1 * w;
    const float top = row0[place.fx] + place.tx * (row0[x1] - row0[place.fx]);
    const float bottom = row1[place.fx] + place.tx * (row1[x1] - row1[place.fx]);
    return top + place.ty * (bottom - top);
}

struct WindowNeighborImage {
    const imaging::ImageBuffer* luminance;
    const WindowPairRegistration* pair;
};

// The window's neighbours of the current frame that are registered to it
// and whose luminance image fits.
std::vector<WindowNeighborImage> windowNeighborImages(const imaging::ImageBuffer& current,
                                                      const TemporalWindowView& view) {
    std::vector<WindowNeighborImage> neighbors;
    const std::uint64_t i = view.index;
    for (std::uint64_t j = view.start; j < view.end; ++j) {
        if (j == i) continue;
        const auto it = view.luminance.find(j);
        const WindowPairRegistration* pair = pairRecord(view.plan, i, j);
        if (it == view.luminance.end() || pair == nullptr || !it->second.isValid() || it->second.channels != 1 ||
            it->second.width != current.width || it->second.height != current.height)
            continue;
        neighbors.push_back({&it->second, pair});
    }
    return neighbors;
}

}  // namespace

bool sampleRegisteredPeakLuminance(const imaging::ImageBuffer& neighbor, const RegistrationPlan& plan,
                                   std::uint64_t i, std::uint64_t j, std::uint64_t x, std::uint64_t y, float& peak) {
    if (!neighbor.isValid() || neighbor.channels != 1) return false;
    const WindowPairRegistration* r = pairRecord(plan, i, j);
    MappedPlace place;
    if (r == nullptr || !mapIntoNeighbor(*r, neighbor, x, y, place)) return false;
    const float best = blockPeak(neighbor, place.fx, place.fy, std::numeric_limits<float>::infinity());
    if (!std::isfinite(best)) return false;
    peak = best;
    return true;
}

RejectionMaskResult buildWindowRejectionMask(const imaging::ImageBuffer& current, const Settings& settings,
                                             const TemporalWindowView& view, const std::function<bool()>& cancel) {
    if (!current.isValid()) {
        RejectionMaskResult refused;
        refused.error = "unsupported current Star Trail image";
        return refused;
    }
    const std::vector<WindowNeighborImage> neighbors = windowNeighborImages(current, view);
    // A neighbour's evidence is the brighter of where the pixel's sky moved
    // to and the pixel's own place: the foreground does not turn with the
    // sky, so a still pixel (a lit window, a post) finds itself at its own
    // place, while a streak finds neither.
    const std::vector<std::uint8_t>* sky =
        view.skyMask != nullptr && view.skyMask->size() == pixelCount(current.width, current.height) ? view.skyMask
                                                                                                   : nullptr;
    const auto own = view.luminance.find(view.index);
    const float noise = own != view.luminance.end() && own->second.channels == 1 ? pixelNoise(own->second) : 0.0f;
    // Two neighbours must vouch for a pixel: a satellite crossing two
    // exposures leaves the end of one streak where the next begins, and one
    // neighbour would keep both.
    constexpr int kConfirmations = 2;
    // `seen` leaves out a neighbour behind whose foreground the place lay.
    // A still pixel (a lit window, a post) finds itself at its own place in
    // every neighbour, so only then does the own place vouch for it: one
    // neighbour's star that happens to lie where a streak crosses it is no
    // still light.
    const auto stillEverywhere = [&](std::uint64_t x, std::uint64_t y, float reach) {
        if (neighbors.empty()) return false;
        for (const WindowNeighborImage& n : neighbors)
            if (!stillReaches(*n.luminance, x, y, reach)) return false;
        return true;
    };
    // The peaks where the pixel's sky lies in each neighbour. A neighbour
    // whose view of the place was blocked (a star that sets behind a ridge,
    // passes a post) gives no evidence against the pixel: the sky mask tells
    // where, and without one a place clearly darker than the sky beside the
    // pixel. With `early` the collection stops once enough peaks reach.
    //
    // With `exact` (the extension) the value at the place itself is taken,
    // not the peak around it: where a streak crosses a bright trail, the
    // trail's flank beside the place outshines the streak's faint edge.
    // The darkest and the brightest the neighbours hold at the pixel's own place.
    const auto ownRange = [&](std::uint64_t x, std::uint64_t y) {
        std::pair<float, float> range{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
        for (const WindowNeighborImage& n : neighbors) {
            const float v = n.luminance->pixels[y * current.width + x];
            range = {std::min(range.first, v), std::max(range.second, v)};
        }
        return range;
    };
    const auto darkestOwn = [&](std::uint64_t x, std::uint64_t y) { return ownRange(x, y).first; };
    const auto collect = [&](std::uint64_t x, std::uint64_t y, float reach, bool exact, std::vector<float>& out,
                             bool& edgeCut) {
        int reached = 0;
        float ownSky = std::numeric_limits<float>::quiet_NaN();  // found on first need
        for (const WindowNeighborImage& n : neighbors) {
            MappedPlace place;
            if (!mapIntoNeighbor(*n.pair, *n.luminance, x, y, place)) continue;
            if (nearNeighborEdge(*n.luminance, place)) {
                edgeCut = true;
                continue;
            }
            const float peak = exact ? bilinearAt(*n.luminance, place) : blockPeak(*n.luminance, place.fx, place.fy, reach);
            if (!std::isfinite(peak)) continue;
            if (peak < reach && sky == nullptr && std::isnan(ownSky)) ownSky = darkestOwn(x, y);
            if (peak < reach && (sky != nullptr ? behindForeground(*sky, current.width, current.height, place.fx, place.fy)
                                                : placeDarkerThanSky(*n.luminance, x, y, place.fx, place.fy, ownSky, noise))) {
                out.push_back(std::numeric_limits<float>::quiet_NaN());
                continue;
            }
            if (!exact && peak >= reach && ++reached >= kConfirmations) return false;
            out.push_back(peak);
        }
        return true;
    };
    return buildMaskRows(
        current, settings, PixelTest{noise, kConfirmations, kEdgeMargin, modeFigures(settings.rejectionMode)}, cancel,
        [&](std::uint64_t x, std::uint64_t y, float reach, std::vector<float>& out) {
            bool edgeCut = false;
            if (stillEverywhere(x, y, reach)) return false;
            return collect(x, y, reach, false, out, edgeCut);
        },
        [&](std::uint64_t x, std::uint64_t y, std::vector<float>& out, bool rim) {
            const float reach = 0.85f * luminanceAt(current, x, y);
            bool edgeCut = false;
            FollowedPlace place;
            if (!(reach > 0.0f) || (!rim && stillEverywhere(x, y, reach))) return place;
            collect(x, y, reach, true, out, edgeCut);
            if (edgeCut && out.size() < 2) place.edgeSky = darkestOwn(x, y);
            if (rim) std::tie(place.ownSky, place.ownBrightest) = ownRange(x, y);
            return place;
        });
}

RejectionMaskResult buildRejectionMask(const imaging::ImageBuffer& current, const Settings& settings,
                                       const NeighborWindowView& view, const std::function<bool()>& cancel) {
    return buildMaskRows(
        current, settings, PixelTest{0.0f, 1, 0, modeFigures(settings.rejectionMode)}, cancel,
        [&](std::uint64_t x, std::uint64_t y, float, std::vector<float>& out) {
            samplePeakLuminanceWindow(view, x, y, out);
            return true;
        },
        [&](std::uint64_t x, std::uint64_t y, std::vector<float>& out, bool) {
            samplePeakLuminanceWindow(view, x, y, out);
            return FollowedPlace{};
        });
}

RejectionMaskResult buildNeighborRejectionMask(const imaging::ImageBuffer& current,
                                               const std::vector<imaging::ImageBuffer>& neighbors,
                                               Settings settings) {
    RejectionMaskResult result;
    if (!current.isValid()) {
        result.error = "unsupported current Star Trail image";
        return result;
    }
    for (const imaging::ImageBuffer& neighbor : neighbors)
        if (!neighbor.isValid() || neighbor.width != current.width || neighbor.height != current.height ||
            neighbor.channels != current.channels) {
            result.error = "registered Star Trail neighbor size or channel mismatch";
            return result;
        }
    const Settings clamped = clampStarTrailSettings(settings);
    return buildRejectionMask(current, clamped, NeighborWindowView{&current, &neighbors}, nullptr);
}

}  // namespace velmora::startrail
