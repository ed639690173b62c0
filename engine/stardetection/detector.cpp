#include "stardetection/detector.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "imaging/rank_select.h"
#include "runtime/counting.h"
#include "runtime/parallel.h"
#include "stardetection/detection_rows.h"
#include "stardetection/detector_admission.h"
#include "stardetection/detector_background.h"
#include "stardetection/detector_clusters.h"
#include "stardetection/detector_footprints.h"
#include "stardetection/detector_frame.h"
#include "stardetection/detector_grain.h"
#include "stardetection/detector_noise.h"
#include "stardetection/detector_peaks.h"
#include "stardetection/workspace.h"

namespace velmora::stardetection {

using namespace detail;

// The workspace's memory: the three planes (L then R; B; the labels), the
// accumulators and the peak lists with their sort scratch.
struct DetectionWorkspace::Storage {
    Plane residual;
    Plane background;
    Plane labels;
    Plane accumulators;
    std::vector<PeakList> peakBands;
    PeakList peaks;
    SortScratch sort;
    std::vector<std::int32_t> starOfPeak;
    std::vector<SamplePixel> sample;
    NoiseScratch noise;
    LabelOrder labelOrder;
};

DetectionWorkspace::DetectionWorkspace() : storage_(std::make_unique<Storage>()) {}
DetectionWorkspace::~DetectionWorkspace() = default;
DetectionWorkspace::DetectionWorkspace(DetectionWorkspace&&) noexcept = default;
DetectionWorkspace& DetectionWorkspace::operator=(DetectionWorkspace&&) noexcept = default;

std::size_t DetectionWorkspace::heldBytes() const noexcept {
    if (!storage_) return 0;
    const Storage& s = *storage_;
    std::size_t bytes = s.residual.bytes() + s.background.bytes() + s.labels.bytes() + s.accumulators.bytes();
    for (const auto& band : s.peakBands) bytes += band.capacity() * sizeof(PeakCandidate);
    bytes += (s.peaks.capacity() + s.sort.peaksOut.capacity()) * sizeof(PeakCandidate);
    bytes += (s.sort.keys.capacity() + s.sort.keysOut.capacity()) * sizeof(std::uint32_t);
    bytes += s.sort.counts.capacity() * sizeof(std::size_t) + s.starOfPeak.capacity() * sizeof(std::int32_t);
    bytes += s.sort.levels.capacity() * sizeof(std::uint32_t);
    bytes += s.sample.capacity() * sizeof(SamplePixel) + s.noise.pairs.capacity() * sizeof(NoisePair);
    bytes += (s.noise.values.capacity() + s.noise.unclipped.capacity() + s.noise.chosen.capacity()) * sizeof(float);
    const LabelOrder& order = s.labelOrder;
    bytes += (order.starts.capacity() + order.labelOf.capacity() + order.peakOf.capacity()) * sizeof(std::uint32_t);
    bytes += order.peaks.capacity() * sizeof(PeakCandidate);
    return bytes;
}

void DetectionWorkspace::release() noexcept { storage_ = std::make_unique<Storage>(); }

double Median(std::vector<float> values) { return medianInPlace(values); }

void DetectStars(DetectionResult& out, const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                 const Settings& settings, const CancellationToken& token) {
    DetectionWorkspace workspace;
    DetectStars(out, pixels, width, height, settings, token, workspace);
}

struct WorkspaceAccess {
    using Storage = DetectionWorkspace::Storage;
    static Storage& storage(DetectionWorkspace& workspace) {
        if (!workspace.storage_) workspace.storage_ = std::make_unique<DetectionWorkspace::Storage>();
        return *workspace.storage_;
    }
};

namespace {

using Storage = WorkspaceAccess::Storage;

constexpr std::int64_t kMaxPixels = std::int64_t{1} << 31;  // indices are signed 32-bit

// The largest worker count of the passes so far.
struct PassWorkers {
    std::uint64_t most = 1;
    void used(std::uint64_t n) noexcept { most = std::max(most, n); }
};

// One call's inputs and the records every step reads.
struct Detection {
    const Frame& f;
    const InputPixels& pixels;
    const Settings& s;
    const CancellationToken& token;
    Storage& ws;
    PassWorkers& workers;
};

// The working images: R (over L for an RGB input), B, and the labels once the peak search marks them.
struct Planes {
    float* residual = nullptr;
    float* background = nullptr;
    std::uint32_t* labels = nullptr;
};

// L (RGB input only), then B and R over it, with the background level and
// the pixel noise into `result`. The noise estimate works on its own sample,
// serially; B and R do not need it, so it runs beside their parallel passes.
// The label image is free until the peak search: its memory holds the
// estimate's keys.
Planes luminanceAndBackground(const Detection& d, DetectionResult& result) {
    const Frame& f = d.f;
    Storage& ws = d.ws;
    float* const residual = ws.residual.startAs<float>(f.n);
    const LuminanceRows lum{d.pixels, d.pixels.grey ? nullptr : residual};
    if (!d.pixels.grey) d.workers.used(computeLuminance(f, d.pixels, residual, d.token));
    const bool grey = gatherSample(f, d.pixels, lum, ws.sample, d.token);
    const std::size_t keyCount = std::max(f.n, 2 * ws.sample.size() + imaging::kMiddleCounters);
    ws.noise.keys = {ws.labels.startAs<std::uint32_t>(keyCount), keyCount};
    const auto estimate = [&] {
        result.estimatedBackground = estimateBackgroundLevel(ws.sample, ws.noise);
        result.estimatedNoise = estimateNoise(ws.sample, result.estimatedBackground, grey, ws.noise, d.token);
    };
    float* const background = ws.background.startAs<float>(f.n);
    const auto backgroundAndResidual = [&] {
        d.workers.used(computeBackgroundAndResidual(f, lum, background, residual, d.s, d.token));
    };
    // The calling thread holds the worker cap, so the passes of the main part keep to it.
    runtime::runBeside(WorkerCount(2, 1) >= 2, backgroundAndResidual, estimate);
    ws.noise.keys = {};
    return {residual, background, nullptr};
}

// The peaks strongest first, capped, with the footprint marks in the label
// image and the components that cross a flood band listed. Without
// deblending, close peaks go first and the cap counts what is left.
CrossingComponents findOrderedPeaks(const Detection& d, Planes& planes, const Thresholds& thresholds) {
    const Frame& f = d.f;
    Storage& ws = d.ws;
    PeakList& peaks = ws.peaks;
    std::uint32_t* const labels = planes.labels = ws.labels.startAs<std::uint32_t>(f.n);
    d.workers.used(findPeaks(f, planes.residual, thresholds, labels, ws.peakBands, d.token));
    const auto orderPeaks = [&] {
        if (d.s.deblendCloseStars) {
            sortStrongestPeaks(ws.peakBands, peakCap(f), ws.sort, peaks);
        } else {
            joinPeakBands(ws.peakBands, peaks);
            sortPeaks(peaks, ws.sort);
            peaks = dropClosePeaks(peaks);
        }
        capPeaks(f, peaks);
        if (!d.s.catalogOnly) {
            dropSaturatedTwins(f, d.pixels, peaks);
            const auto grain = static_cast<float>(thresholds.minimumPeak);
            dropFlatTopTwins(f, planes.residual, planes.background, grain, flatTopReach(d.s), peaks);
        }
    };
    // The marking is serial and touches only the label image, which the sort does not.
    CrossingComponents crossings;
    runtime::runBeside(WorkerCount(2, 1) >= 2, orderPeaks, [&] { crossings = markBandCrossings(f, labels, d.token); });
    return crossings;
}

// What the admission judges a peak's height against beyond the frame's noise.
struct PlaceGrain {
    NoLight noLight;
    LocalNoise localNoise;
    ChannelGrain channelGrain;
    GrainFloor floor;
    double skyScatter = 0.0;
};

// Catalogs for stacking keep their own road: they rank their stars by their
// local signal-to-noise ratio and keep the strongest, so grain that passes
// ranks below them, and they are judged with the no-Light margin. The stars
// a user is shown are counted and drawn one by one, so their grain's tails
// and colour channels are measured as well.
PlaceGrain measurePlaceGrain(const Detection& d, const float* background, const Thresholds& thresholds) {
    PlaceGrain out;
    out.noLight = d.s.catalogOnly ? NoLight{} : findNoLight(d.f, d.pixels);
    out.localNoise = measureLocalNoise(d.f, d.pixels, background, thresholds.smoothedNoise, out.noLight, d.token);
    if (d.s.catalogOnly) return out;
    const double k = thresholds.minimumPeak / thresholds.smoothedNoise;
    std::vector<std::uint8_t> skyTiles;
    out.localNoise.tail =
        grainTailFactors(d.f, d.pixels, background, thresholds.smoothedNoise, k, out.localNoise, skyTiles, d.token);
    out.channelGrain = measureChannelGrain(d.f, d.pixels, out.localNoise, out.noLight, skyTiles, k, d.token);
    out.floor =
        measureGrainFloor(d.f, d.pixels, background, thresholds.smoothedNoise, k, out.localNoise, out.noLight, d.token);
    out.skyScatter = measureSkyScatter(d.f, d.pixels, out.noLight, d.token);
    return out;
}

void detect(DetectionResult& out, const InputPixels& pixels, std::int32_t width, std::int32_t height,
            const Settings& settings, const CancellationToken& token, Storage& ws) {
    throwIfCancelled(token);
    if (pixels.bytes == nullptr || width < 1 || height < 1)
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
    const Frame f{width, height, static_cast<std::size_t>(width),
                  static_cast<std::size_t>(width) * static_cast<std::size_t>(height)};
    PassWorkers workers;
    const Detection d{f, pixels, s, token, ws, workers};

    Planes planes = luminanceAndBackground(d, result);
    const Thresholds thresholds =
        thresholdsFor(result.estimatedNoise, measureQuietGrain(f, pixels, planes.background, token), s);
    CrossingComponents crossings = findOrderedPeaks(d, planes, thresholds);
    const Accumulator* const acc =
        measureFootprints(f, pixels, planes.residual, planes.labels, ws.peaks, crossings, thresholds.footprintThreshold,
                          s, ws.labelOrder, ws.accumulators, token);
    const PlaceGrain grain = measurePlaceGrain(d, planes.background, thresholds);
    const AdmissionInputs admission{f,
                                    pixels,
                                    planes.residual,
                                    planes.background,
                                    thresholds,
                                    grain.localNoise,
                                    grain.channelGrain,
                                    grain.floor,
                                    grain.noLight,
                                    result.estimatedNoise,
                                    grain.skyScatter,
                                    s};
    admitStars(admission, ws.peaks, acc, ws.labelOrder.labelOf, result, ws.starOfPeak, token);
    if (!s.catalogOnly)
        listFootprints(f, planes.labels, acc, ws.labelOrder.labelOf, ws.starOfPeak, result.stars, token);
    orderStars(result.stars, f);
    if (!s.catalogOnly) result.clusterCount = assignClusters(result.stars);

    summarize(result);
    result.workerCount = workers.most;
    result.elapsedMs = runtime::elapsedMs(started);
    out = std::move(result);
}

}  // namespace

void DetectStars(DetectionResult& out, const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                 const Settings& settings, const CancellationToken& token, DetectionWorkspace& workspace) {
    detect(out, InputPixels{pixels, false}, width, height, settings, token, WorkspaceAccess::storage(workspace));
}

void DetectGreyStars(DetectionResult& out, const std::uint8_t* grey, std::int32_t width, std::int32_t height,
                     const Settings& settings, const CancellationToken& token, DetectionWorkspace& workspace) {
    detect(out, InputPixels{grey, true}, width, height, settings, token, WorkspaceAccess::storage(workspace));
}

}  // namespace velmora::stardetection
