/*
 * Builds the registration plan for a frame sequence in two stages. The first fills one star
 * catalog per frame, from the cache hook or by parallel analysis, then filters the lists by sky
 * mask and by detections that stay in place. The second lists each pair of frames that share a
 * temporal window once, solves the pairs in parallel or takes them from the cache, and copies each
 * result to the windows that hold it. Pair workers share one state object with atomic counters and
 * a stop flag, and write to separate slots. The filters need all catalogs, so pairing starts only
 * after the analysis lanes have ended.
 */
#include "startrail/registration_plan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "landscape/scaled_catalog.h"
#include "registration/affine_geometry.h"
#include "registration/pattern_cascade.h"
#include "registration/wide_field.h"
#include "runtime/ordered_lanes.h"
#include "runtime/parallel.h"
#include "runtime/progress.h"
#include "stacking/analysis_catalog.h"
#include "stacking/dense_stars.h"
#include "startrail/pair_refinement.h"
#include "startrail/slices.h"

namespace velmora::startrail {
namespace {

using registration::Homography;
using registration::WarpField;
using stardetection::StarRecord;

// Four stars are therefore the least that pass, the number of point matches that determines a
// homography.
constexpr std::uint64_t kUsableStars = 3;  // a frame needs more than this

bool isUsable(const std::vector<StarRecord>& stars) { return stars.size() > kUsableStars; }

// Four non-zero sizes, a finite homography, a valid mesh when it is enabled and
// an invertible homography; the inverse is written on success.
bool checkWarp(const WarpField& warp, Homography& inverse) {
    if (warp.sourceWidth == 0 || warp.sourceHeight == 0 || warp.referenceWidth == 0 || warp.referenceHeight == 0)
        return false;
    for (const double h : warp.homography)
        if (!std::isfinite(h)) return false;
    if (warp.mesh.enabled && !registration::isDdcGridValid(warp.mesh)) return false;
    return registration::invertHomography(warp.homography, inverse);
}

// Detections of one frame keyed by the 2 x 2 pixel cell they fall in.
class StarCells {
public:
    // The map holds indices into the caller's vector, and several detections in one cell are all
    // kept. Non-finite positions are left out, because converting such a value to an integer cell
    // is undefined.
    explicit StarCells(const std::vector<StarRecord>& stars) : stars_(stars) {
        for (std::size_t k = 0; k < stars.size(); ++k)
            if (std::isfinite(stars[k].x) && std::isfinite(stars[k].y)) cells_.emplace(key(cell(stars[k].x), cell(stars[k].y)), k);
    }
    // Whether a detection lies within `radius` (at most one cell) of (x, y).
    bool near(double x, double y, double radius) const {
        if (!std::isfinite(x) || !std::isfinite(y)) return false;
        const std::int64_t cx = cell(x), cy = cell(y);
        // The 3 x 3 block is enough while the radius does not exceed the cell size. With a radius
        // of 1.5, x = 3.9 lies in cell 1 and reaches to 5.4, which is cell 2. A larger radius
        // would need a wider block.
        for (std::int64_t dy = -1; dy <= 1; ++dy)
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                const auto [first, last] = cells_.equal_range(key(cx + dx, cy + dy));
                for (auto it = first; it != last; ++it) {
                    const StarRecord& s = stars_[it->second];
                    if ((s.x - x) * (s.x - x) + (s.y - y) * (s.y - y) <= radius * radius) return true;
                }
            }
        return false;
    }

private:
    static constexpr double kCell = 2.0;
    static std::int64_t cell(double v) { return static_cast<std::int64_t>(std::floor(v / kCell)); }
    static std::uint64_t key(std::int64_t x, std::int64_t y) {
        // The mask keeps y to its low 32 bits. A negative y, such as -1, would otherwise be
        // sign-extended and flip the upper half that carries x.
        return (static_cast<std::uint64_t>(x) << 32) ^ static_cast<std::uint64_t>(y & 0xffffffff);
    }
    // Held by reference, so the vector must outlive this object and keep its elements in place
    // while near() is in use.
    const std::vector<StarRecord>& stars_;
    std::unordered_multimap<std::uint64_t, std::size_t> cells_;
};

// A fixed camera sees the foreground (a lit window, a fence post, the tip of
// a tree) and hot pixels at the same place in every frame while the sky turns
// on. Without a sky mask such detections pull the pair warps towards the
// identity near the ground, and the stars there are then looked for where
// they no longer are. A detection that most of five frames spread over the
// sequence also hold within a pixel and a half did not move with the sky:
// a faint foreground feature is found in some frames only, so asking the
// first and the last frame alone let those pull a wide field's warps up to
// 3 px off. A frame where most detections stay put saw the sky barely move:
// its list is left whole.
void dropStillDetections(std::vector<std::vector<StarRecord>>& stars) {
    const std::uint64_t n = stars.size();
    if (n < 2) return;
    constexpr double kStillPx = 1.5;
    std::vector<std::uint64_t> probes;
    constexpr std::uint64_t kProbes = 5;
    // Integer division spreads the probes from the first frame to the last: n = 11 gives 0, 2, 5,
    // 7, 10. Short sequences repeat indices, as n = 3 gives 0, 0, 1, 1, 2. The values never
    // decrease, so std::unique alone removes the repeats and leaves 0, 1, 2.
    for (std::uint64_t k = 0; k < kProbes; ++k) probes.push_back(k * (n - 1) / (kProbes - 1));
    probes.erase(std::unique(probes.begin(), probes.end()), probes.end());
    std::vector<StarCells> cells;
    cells.reserve(probes.size());
    for (const std::uint64_t p : probes) cells.emplace_back(stars[p]);
    // Results are gathered apart from the input because the probe cells still read the original
    // lists. Shortening a list in place would change what later frames are compared with.
    std::vector<std::vector<StarRecord>> moving(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (const StarRecord& s : stars[i]) {
            std::uint64_t held = 0, asked = 0;
            for (std::size_t k = 0; k < probes.size(); ++k) {
                // A probe frame is not asked about itself, since each of its finite detections
                // would match itself and add a false vote.
                if (probes[k] == i) continue;
                ++asked;
                if (cells[k].near(s.x, s.y, kStillPx)) ++held;
            }
            // A strict majority is needed: 3 of 5 probes for an ordinary frame, and also 3 of 4
            // for a frame that is itself a probe, since 2 of 4 is a tie. With two frames the
            // single other frame decides.
            const bool still = asked > 0 && 2 * held > asked;
            if (!still) moving[i].push_back(s);
        }
    }
    // The shortened list is used when at least half of the detections remain. Of 10 detections, 5
    // moving ones replace the list, while 4 leave it whole.
    for (std::uint64_t i = 0; i < n; ++i)
        if (2 * moving[i].size() >= stars[i].size()) stars[i] = std::move(moving[i]);
}

// Solves the pair from the full-size star lists and serves as the fallback when the wide-field
// solver fails. The cancel function is passed on by pointer, so it must live until the call
// returns.
registration::Solution solveWindowPair(const std::vector<StarRecord>& a, const std::vector<StarRecord>& b,
                                       std::uint64_t width, std::uint64_t height,
                                       const std::function<bool()>* cancel = nullptr) {
    registration::RegistrationImageInfo info;
    info.width = width;
    info.height = height;
    info.cancel = cancel;
    return registration::registerSequenceFrame(a, b, info);
}

// Two frame indices with a < b, so a is the earlier frame and the warp's reference, and b is the
// later one and its source. Lookups and cache hooks rely on this order.
struct PairWork {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
};

// State shared by the pair workers of one planWindowPairs call. Most of it refers to that
// function's locals and arguments, so it must not outlive the call. The members are initialised by
// position there, so their order must match that list.
struct PairShared {
    const std::vector<std::vector<StarRecord>>& stars;
    std::uint64_t width;
    std::uint64_t height;
    std::uint64_t maxStars;
    const std::vector<PairWork>& pairs;
    std::vector<WindowPairRegistration>& solved;  // one slot per pair
    // One byte per pair instead of std::vector<bool>, whose packed bits would make workers that
    // write neighbouring slots race with each other.
    std::vector<std::uint8_t>& solvedOk;
    const CancelFunction& cancel;
    const ProgressFunction& progress;
    const StreamingInput& input;
    std::uint64_t progressStep;
    std::atomic<bool> stop{false};
    std::mutex cancelLock;
    runtime::ProgressCounter done;
    std::atomic<std::uint64_t> attempted{0};
    std::atomic<std::uint64_t> registered{0};
    std::atomic<std::uint64_t> cached{0};
};

// Asks the run's cancel function (one caller at a time); once it has said yes
// every pair worker stops.
bool askCancel(PairShared& s) {
    if (s.stop.load()) return true;
    if (!s.cancel) return false;
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> guard(s.cancelLock);
        cancelled = s.cancel();
    }
    if (cancelled) s.stop.store(true);
    return cancelled;
}

// Counts one pair as finished, whatever its outcome, and reports on every progressStep-th pair and
// on the last. The percentage runs from 20 to 28: pair 50 of 100 gives 20 + 400 / 100 = 24.
void reportPairProgress(PairShared& s, const PairWork& pair) {
    s.done.finishOne([&](std::uint64_t k, std::uint64_t n) {
        if (!s.progress || (k != n && k % s.progressStep != 0)) return;
        s.progress(static_cast<int>(20 + 8 * k / std::max<std::uint64_t>(n, 1)), "Registering Star Trail Windows",
                   "Registered or checked pair " + std::to_string(k) + " of " + std::to_string(n) + " (frames " +
                       std::to_string(pair.a + 1) + " and " + std::to_string(pair.b + 1) + ").");
    });
}

// Accepts a stored warp only if it parses, passes checkWarp and was made for the present frame
// size. On any failure it answers false with `warp` untouched, and the caller solves the pair
// afresh. The inverse found here is dropped, because the caller computes it again for both sources
// of warps.
bool takeCachedWarp(PairShared& s, const PairWork& pair, WarpField& warp) {
    if (!s.input.lookupTransform) return false;
    std::string text;
    if (!s.input.lookupTransform(pair.a, pair.b, text)) return false;
    WarpField parsed;
    if (!registration::parseWarpField(text, parsed)) return false;
    Homography inverse{};
    if (!checkWarp(parsed, inverse)) return false;
    if (parsed.sourceWidth != s.width || parsed.referenceWidth != s.width || parsed.sourceHeight != s.height ||
        parsed.referenceHeight != s.height)
        return false;
    warp = std::move(parsed);
    return true;
}

// Tries the wide-field solver on scaled catalogs first, then an affine solution from the full
// lists, and passes whichever succeeds through refinePairWarp. Answers false when both fail or the
// run was cancelled.
bool solveWarp(PairShared& s, const PairWork& pair, WarpField& warp) {
    registration::RegistrationOptions options;
    // The pairs themselves already run in parallel, so each solver is held to one thread.
    options.threadCount = 1;
    options.maxProposalStars = s.maxStars;
    options.cancel = [&s] { return askCancel(s); };
    const registration::ProjectiveCatalog reference =
        landscape::buildScaledRegistrationCatalog(s.stars[pair.a], s.width, s.height, kCatalogMaximumDimension);
    const registration::ProjectiveCatalog source =
        landscape::buildScaledRegistrationCatalog(s.stars[pair.b], s.width, s.height, kCatalogMaximumDimension);
    registration::WideFieldResult wide = registration::registerWideField(reference, source, options);
    if (wide.success) {
        // A failed wide-field solve may only mean that its cancel callback said yes. The stop flag
        // tells the two apart, so a cancelled run does not go on to start the fallback solver.
        warp = std::move(wide.field);
    } else if (s.stop.load()) {
        return false;
    } else {
        const std::function<bool()> cancel = [&s] { return askCancel(s); };
        const registration::Solution solution =
            solveWindowPair(s.stars[pair.a], s.stars[pair.b], s.width, s.height, &cancel);
        if (!solution.valid) return false;
        warp = registration::affineWarpField(solution.affine, s.width, s.height);
    }
    warp = refinePairWarp(s.stars[pair.a], s.stars[pair.b], warp);
    return true;
}

// Works through pairs [begin, end). A pair with too few stars or no solution is counted as
// finished and leaves its slot unset, while cancellation leaves the rest of the range unvisited.
void registerWindowPairsRange(PairShared& s, std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t p = begin; p < end; ++p) {
        if (s.stop.load() || askCancel(s)) return;
        const PairWork& pair = s.pairs[p];
        if (!isUsable(s.stars[pair.a]) || !isUsable(s.stars[pair.b])) {
            reportPairProgress(s, pair);
            continue;
        }
        // Counted before the cache lookup, so attempted pairs include those served from the cache
        // but not those with too few stars.
        s.attempted.fetch_add(1);
        WarpField warp;
        const bool fromCache = takeCachedWarp(s, pair, warp);
        if (!fromCache) {
            if (!solveWarp(s, pair, warp)) {
                reportPairProgress(s, pair);
                continue;
            }
            // Only freshly solved warps are stored. No lock is held here or around the lookup, so
            // both hooks must cope with calls from several workers.
            if (s.input.storeTransform) s.input.storeTransform(pair.a, pair.b, registration::serializeWarpField(warp));
        }
        WindowPairRegistration record;
        if (!checkWarp(warp, record.inverseHomography)) {
            reportPairProgress(s, pair);
            continue;
        }
        // The validity flag is set apart from solvedOk and does not decide whether the pair counts
        // as registered; the window counts look at this flag alone. It has to be read before the
        // warp is moved into the record.
        record.valid = registration::isWarpFieldValid(warp);
        record.warp = std::move(warp);
        s.solved[p] = std::move(record);
        s.solvedOk[p] = 1;
        s.registered.fetch_add(1);
        if (fromCache) s.cached.fetch_add(1);
        reportPairProgress(s, pair);
    }
}

// Fills each frame's neighbour list, reduces the lists to unique pairs, solves them, and copies
// the results back. Expects the filtered catalogs and a plan whose incompleteWindowFrames still
// starts at zero.
void planWindowPairs(const std::vector<std::vector<StarRecord>>& stars, std::uint64_t width, std::uint64_t height,
                     std::int32_t window, std::uint64_t maxStars, RegistrationPlan& plan, const CancelFunction& cancel,
                     const ProgressFunction& progress, const StreamingInput& input) {
    const std::uint64_t n = stars.size();
    plan.frameUsable.assign(n, 0);
    plan.neighbors.assign(n, {});
    std::vector<PairWork> pairs;
    // Pairs in order of their first frame, then their second; each once.
    std::vector<std::vector<std::uint64_t>> pairIndexOf(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        plan.frameUsable[i] = isUsable(stars[i]) ? 1 : 0;
        const FrameRange range = temporalWindowRange(i, n, window);
        for (std::uint64_t j = range.begin; j < range.end; ++j) {
            if (j == i) continue;
            plan.neighbors[i].push_back(WindowNeighbor{j, {}});
        }
    }
    // A pair (a, b) is solved once for both frames whose windows hold it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
    // Both frames' windows must be gone through, because sharing is not mutual at the ends. With
    // 10 frames and a window of 5, frame 0 holds frame 4, but frame 4's window is [2, 7) and does
    // not hold frame 0.
    for (std::uint64_t i = 0; i < n; ++i)
        for (const WindowNeighbor& neighbor : plan.neighbors[i])
            keys.emplace_back(std::min(i, neighbor.frame), std::max(i, neighbor.frame));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    pairs.reserve(keys.size());
    for (const auto& [a, b] : keys) pairs.push_back(PairWork{a, b});

    const std::uint64_t count = pairs.size();
    std::vector<WindowPairRegistration> solved(count);
    std::vector<std::uint8_t> solvedOk(count, 0);
    // The progress step is the pair count divided by 100, rounded up and at least 1, which limits
    // reports to about a hundred: 250 pairs give a step of 3.
    PairShared shared{stars,    width,    height, maxStars, pairs,
                      solved,   solvedOk, cancel, progress, input,
                      std::max<std::uint64_t>((count + 99) / 100, 1),
                      {false},  {},       runtime::ProgressCounter(count),
                      {0},      {0},      {0}};
    parallelForSlices(
        count, [&](std::uint64_t b, std::uint64_t e) { registerWindowPairsRange(shared, b, e); }, 1);
    plan.attemptedPairs = shared.attempted.load();
    plan.registeredPairs = shared.registered.load();
    plan.cachedTransforms = shared.cached.load();

    // Hand each solved pair to the frames whose windows hold it.
    for (std::uint64_t i = 0; i < n; ++i)
        for (WindowNeighbor& neighbor : plan.neighbors[i]) {
            const PairWork key{std::min(i, neighbor.frame), std::max(i, neighbor.frame)};
            // The binary search depends on the pairs still being in the sorted order of `keys`,
            // first frame before second.
            const auto it = std::lower_bound(pairs.begin(), pairs.end(), key, [](const PairWork& x, const PairWork& y) {
                return x.a != y.a ? x.a < y.a : x.b < y.b;
            });
            const auto p = static_cast<std::size_t>(it - pairs.begin());
            // An unsolved pair keeps the neighbour in the list with its default registration,
            // whose valid flag is false, so neighbour lists keep their full window length.
            if (it == pairs.end() || it->a != key.a || it->b != key.b || !solvedOk[p]) continue;
            neighbor.registration = solved[p];
            // Both frames of a pair may receive a copy, and only this flag differs. For pair (4,
            // 6), frame 6 gets true as the warp's source, and frame 4 gets false.
            neighbor.registration.forward = i == key.b;
        }

    plan.windowNeighborCounts.assign(n, 0);
    // The largest value lets the first frame set the minimum; without frames the loop never runs,
    // so zero is set directly.
    plan.minWindowNeighbors = n == 0 ? 0 : std::numeric_limits<std::uint64_t>::max();
    plan.maxWindowNeighbors = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t valid = 0;
        for (const WindowNeighbor& neighbor : plan.neighbors[i])
            if (neighbor.registration.valid) ++valid;
        plan.windowNeighborCounts[i] = valid;
        plan.minWindowNeighbors = std::min(plan.minWindowNeighbors, valid);
        plan.maxWindowNeighbors = std::max(plan.maxWindowNeighbors, valid);
        if (valid < plan.neighbors[i].size()) ++plan.incompleteWindowFrames;
    }
}

}  // namespace

FrameRange temporalWindowRange(std::uint64_t index, std::uint64_t count, std::int32_t window) {
    if (count == 0) return {};
    // The window is raised to 3 while still signed, since a negative setting cast to unsigned
    // would become huge and select the whole sequence.
    const std::uint64_t length = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(window, 3)), count);
    const std::uint64_t half = (length - 1) / 2;
    // The inner test avoids unsigned wrap-around near the start, and the upper limit slides the
    // window back at the end. With 10 frames and a window of 5, frame 1 gives [0, 5) and frame 9
    // gives min(7, 5) = 5, so [5, 10). An even window of 4 has one frame before and two after.
    const std::uint64_t begin = std::min(index > half ? index - half : 0, count - length);
    return {begin, begin + length};
}

// A 12288 x 8192 frame is analysed at scale 0.5, that is 6144 x 4096 or 25165824 pixels. The
// finder then takes two float images and the lattice samples, 207618048 bytes, on top of the
// full-size samples and the loader's share.
std::uint64_t catalogFrameWorkingBytes(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                                       std::uint64_t loaderBytes) {
    const double longest = static_cast<double>(std::max(width, height));
    const double scale = longest > 0.0 ? std::min(1.0, static_cast<double>(kCatalogMaximumDimension) / longest) : 1.0;
    // Rounded as the finder rounds its reduced size.
    const auto analysed = static_cast<std::uint64_t>(std::round(static_cast<double>(width) * scale) *
                                                     std::round(static_cast<double>(height) * scale));
    // The finder's residual image, a second one when it reduces the frame,
    // and its level samples on a 4-pixel lattice.
    const std::uint64_t finder = analysed * sizeof(float) * (scale < 1.0 ? 2 : 1) + analysed / 16 * sizeof(float);
    return width * height * channels * sizeof(float) + finder + loaderBytes;
}

std::uint64_t catalogAnalysisJobs(std::uint64_t pending, std::uint64_t hardwareThreads,
                                  std::uint64_t frameWorkingBytes, std::uint64_t budget) {
    const std::uint64_t cap = std::max<std::uint64_t>(pending, 1);
    const std::uint64_t threads = std::max<std::uint64_t>(hardwareThreads, 1);
    if (budget == 0) return std::min({cap, kUnbudgetedCatalogJobs, threads});
    // A budget below one working set still allows one job. With room for 5 sets, 8 threads and 100
    // pending frames the answer is 5.
    const std::uint64_t fit = frameWorkingBytes == 0 ? threads : std::max<std::uint64_t>(budget / frameWorkingBytes, 1);
    return std::min({cap, threads, fit});
}

CatalogJob runCatalogJob(const StreamingInput& input, std::uint64_t index, const imaging::ImageBuffer& reference,
                         std::uint64_t maxStars, std::uint64_t threads, const CancelFunction& cancel,
                         imaging::ImageBuffer* storage) {
    CatalogJob job;
    imaging::ImageBuffer frame = storage != nullptr ? sampleStorageOf(std::move(*storage)) : imaging::ImageBuffer{};
    // Hands the sample storage back to the lane on the failure path as well as on success, so the
    // next frame can reuse it.
    const auto keepStorage = [&] {
        if (storage != nullptr) *storage = sampleStorageOf(std::move(frame));
    };
    // The analysis loader is preferred when given and must deliver a single channel; otherwise the
    // full frame is loaded and must match the reference's channel count.
    const bool mean = static_cast<bool>(input.loadAnalysisImage);
    const FrameLoader& load = mean ? input.loadAnalysisImage : input.loadFrame;
    const bool loaded = load && load(index, frame, job.error);
    if (!loaded || !frame.isValid() || frame.width != reference.width || frame.height != reference.height ||
        frame.channels != (mean ? 1 : reference.channels)) {
        // A message from the loader takes precedence over the general one.
        if (job.error.empty()) job.error = "Star Trail frame size or channel mismatch";
        keepStorage();
        return job;
    }
    stacking::AnalysisCatalog catalog;
    stacking::detectDenseStars(catalog, frame, maxStars, kCatalogMaximumDimension, threads, cancel);
    job.stars = std::move(catalog.stars);
    // Also set when cancellation cut the detection short and left no stars, so the caller must ask
    // `cancel` before it trusts or stores the list.
    job.ok = true;
    keepStorage();
    return job;
}

RegistrationPlan buildStreamingRegistrationPlan(const StreamingInput& input, const imaging::ImageBuffer& reference,
                                                const std::vector<std::uint8_t>& skyMask, const Settings& settings,
                                                const ProgressFunction& progress, const CancelFunction& cancel,
                                                std::string& error) {
    RegistrationPlan plan;
    const std::uint64_t n = input.frameCount;
    const std::uint64_t width = reference.width;
    const std::uint64_t height = reference.height;
    std::vector<std::vector<StarRecord>> stars(n);
    std::vector<std::uint64_t> pending;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (input.lookupCatalog && input.lookupCatalog(i, stars[i]))
            ++plan.cachedCatalogs;
        else
            pending.push_back(i);
    }
    const std::uint64_t hw = runtime::hardwareThreads();
    // The reference frame stays loaded beside the frames under analysis.
    const std::uint64_t referenceBytes = reference.pixels.size() * sizeof(float);
    std::uint64_t budget = input.analysisMemoryBudget;  // 0 stays unknown; a spent budget leaves 1 byte
    // A spent budget must not become 0, which catalogAnalysisJobs reads as unknown and answers
    // with up to two jobs instead of one.
    if (budget != 0) budget = budget > referenceBytes ? budget - referenceBytes : 1;
    const std::uint64_t jobs =
        catalogAnalysisJobs(pending.size(), hw,
                            catalogFrameWorkingBytes(width, height, input.loadAnalysisImage ? 1 : reference.channels,
                                                     input.loaderBytesPerFrame),
                            budget);
    plan.analysisJobs = jobs;
    // Hardware threads are divided among the jobs, rounded down: 16 threads and 5 jobs give 3
    // each. A single job passes 0 instead of a count.
    const std::uint64_t threadsPerJob = jobs < 2 ? 0 : std::max<std::uint64_t>(hw / jobs, 1);
    if (progress && plan.cachedCatalogs > 0)
        progress(static_cast<int>(2 + 16 * plan.cachedCatalogs / n), "Loading Star Analysis Cache",
                 "Reused " + std::to_string(plan.cachedCatalogs) + " of " + std::to_string(n) +
                     " dense star catalogs.");
    std::uint64_t analysed = plan.cachedCatalogs;
    // `jobs` analyses at once: a new frame starts as soon as a lane is free,
    // so one slow frame does not idle the others. Results are taken in frame
    // order, and no loader is still running when the plan returns or throws.
    if (!pending.empty() && cancel && cancel()) return plan;
    bool stopped = false;
    // Each lane reads its frames into one image's storage.
    std::vector<imaging::ImageBuffer> laneStorage(static_cast<std::size_t>(std::max<std::uint64_t>(jobs, 1)));
    runtime::runLanesInOrder(
        pending.size(), jobs,
        [&](std::uint64_t taken, std::uint64_t lane) {
            return runCatalogJob(input, pending[taken], reference, settings.registrationCatalogMaximumStars,
                                 threadsPerJob, cancel, &laneStorage[static_cast<std::size_t>(lane)]);
        },
        [&](std::uint64_t taken, CatalogJob job) {
            // Asked before the result is used: a cancelled analysis returns ok with an empty list,
            // which would otherwise be stored in the cache as the frame's catalog.
            if (cancel && cancel()) {
                stopped = true;
                return false;
            }
            if (!job.ok) {
                error = job.error;
                stopped = true;
                return false;
            }
            const std::uint64_t index = pending[taken];
            stars[index] = std::move(job.stars);
            // Stored before the mask and stillness filters, so the cache holds raw detections.
            // Both filters run anew on cached and fresh lists alike, and a changed mask needs no
            // new analysis.
            if (input.storeCatalog) input.storeCatalog(index, stars[index]);
            ++analysed;
            if (progress)
                progress(
                    static_cast<int>(2 + 16 * analysed / n), "Analyzing Star Trail Frames",
                    "Detected dense stars in frame " + std::to_string(index + 1) + " of " + std::to_string(n) + ".");
            return true;
        });
    if (stopped) return plan;
    // The division test ensures that width * height cannot wrap before it is compared. A mask of
    // any other size is ignored and the lists stay unmasked.
    const bool maskFits = height != 0 && width <= std::numeric_limits<std::uint64_t>::max() / height &&
                          skyMask.size() == width * height;
    if (maskFits)
        for (auto& list : stars)
            list = landscape::keepStarsClearOfForeground(list, skyMask, width, height, kCatalogMaximumDimension);
    dropStillDetections(stars);
    // Counted after both filters, so a frame that lost too many stars to them is not included.
    for (const auto& list : stars)
        if (isUsable(list)) ++plan.detectedFrames;
    if (progress)
        progress(20, "Registering Star Trail Windows",
                 "Loading or solving direct pair registrations for each forward temporal window.");
    planWindowPairs(stars, width, height, settings.temporalWindow, settings.registrationCatalogMaximumStars, plan,
                    cancel, progress, input);
    // The lists are moved only now, because the pair workers read them by reference until
    // planWindowPairs returns.
    plan.catalogs = std::move(stars);
    return plan;
}

}  // namespace velmora::startrail
