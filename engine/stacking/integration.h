#pragma once
// Pixel integration of registered frames: method codes, the per-sample combiner and its rejection, the stack.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "imaging/calibration_frames.h"
#include "imaging/image_buffer.h"
#include "stacking/callbacks.h"
#include "stacking/settings.h"

namespace velmora::stacking {

// Integration method codes (Settings::integrationMethod). Codes outside 0..5
// combine as average-sigma-clip.
inline constexpr std::int32_t kIntegrateAutomatic = 0;
inline constexpr std::int32_t kIntegrateAverageSigmaClip = 1;
inline constexpr std::int32_t kIntegrateWinsorizedSigmaClip = 2;
inline constexpr std::int32_t kIntegrateMedianSigmaClip = 3;
inline constexpr std::int32_t kIntegrateMedian = 4;
inline constexpr std::int32_t kIntegrateAverage = 5;

// Below this many samples an integration runs on the calling thread; above,
// it earns one task per this many samples, up to the worker count.
inline constexpr std::uint64_t kIntegrationChunk = 262144;

// Samples a worker claims at a time, a multiple of the combine's tile. Much
// smaller than the threshold: a frame of a few times kIntegrationChunk would
// otherwise leave most workers idle through a last, half-filled round.
inline constexpr std::uint64_t kIntegrationClaim = 16384;

// The value of one output sample.
struct CombinedSample {
    float value = std::numeric_limits<float>::quiet_NaN();
    bool valid = false;                                     // false: nothing to combine, or no usable clip bounds
    double low = -std::numeric_limits<double>::infinity();  // clip bounds used; infinite when none
    double high = std::numeric_limits<double>::infinity();
};

// Automatic (0) picks by frame count: average below 3 frames, average sigma
// clip from 3 on. Other codes stay.
std::int32_t resolveIntegrationMethod(std::int32_t method, std::uint64_t frameCount) noexcept;

// A rejection multiple's floor, ceiling and default: the job files clamp to
// them, the clip statistics fall back on them.
inline constexpr double kRejectionSigmaFloor = 0.5;
inline constexpr double kRejectionSigmaCeiling = 6.0;
inline constexpr double kRejectionSigmaDefault = 3.0;

// A rejection multiple usable by the clip statistics: finite positive values
// pass unchanged; NaN takes the default, zero or below the floor, and
// +infinity the ceiling.
double clampRejectionSigma(double sigma) noexcept;

// Combines the finite samples of one output index (frame order) with their
// weights (same order) by a resolved method code. Rejection is a single pass
// against median -/+ sigma * robust sigma of all the samples; below three
// samples the clipping methods fall back to the weighted mean.
CombinedSample combineSamples(std::span<const float> samples, std::span<const double> weights, std::int32_t method,
                              double sigmaLow, double sigmaHigh);
// How close to the median the bounds may come, below and above (0: no floor).
struct NoiseFloor {
    double low = 0.0;
    double high = 0.0;
};

// The clipping methods keep every sample within this many times the Lights'
// own noise of the median (or sigma times it, when sigma is larger).
inline constexpr double kNoiseFloorSigmas = 3.5;

// Per channel of the frames: the floor of the clipping methods' bounds, the
// larger of sigma and kNoiseFloorSigmas times the median over the frames of
// their noise (from differences of samples two columns apart, so gradients
// and a resampling's smoothing do not count). `integrate` applies it.
std::vector<NoiseFloor> rejectionNoiseFloors(std::span<const imaging::CalibrationFrame> frames, double sigmaLow,
                                             double sigmaHigh, std::uint64_t maxThreads = 0);

// One image's noise per channel, as the floors measure it.
std::vector<double> lightNoise(const imaging::ImageBuffer& image);

// The floors from each Light's noise per channel (Lights of another channel
// count are left out), for callers that see their Lights one at a time.
std::vector<NoiseFloor> noiseFloorsFrom(std::span<const std::vector<double>> noise, double sigmaLow, double sigmaHigh);

// The same with caller-owned scratch space, reused across indexes, and bounds
// widened to the floor.
CombinedSample combineSamples(std::span<const float> samples, std::span<const double> weights, std::int32_t method,
                              double sigmaLow, double sigmaHigh, std::vector<float>& scratch, NoiseFloor floor = {});

// Throws CancellationRequested when the predicate is set and answers yes.
void throwIfCancelled(const CancelPredicate& cancel);

// How many frames the run's parallel stages hold at once: the worker limit (or
// three quarters of the hardware threads) bounded by the memory budget at
// 32 bytes per pixel of the largest frame plus 32 MiB per job. At least 1.
std::uint64_t chooseIntegrationThreads(std::uint64_t maxWorkerThreads, std::uint64_t memoryBudgetBytes,
                                       std::span<const imaging::CalibrationFrame> frames);

// Combines registered, normalized frames of equal geometry into a master light
// (geometry and metadata of the first frame, VLROLE "MASTER_LIGHT", VLCOUNT,
// and for a rejecting method VLREJECT: the samples its bounds left out or clamped).
// A missing or non-finite weight counts as 1, others as at least 0.01; only
// finite samples take part, and an index without one is NaN. The output does
// not depend on the thread count. Throws std::invalid_argument for an empty
// frame list or a frame whose geometry differs from the first, and
// CancellationRequested when the predicate answers yes.
imaging::ImageBuffer integrate(std::span<const imaging::CalibrationFrame> frames, std::span<const double> weights,
                               const Settings& settings, const CancelPredicate& cancel);

}  // namespace velmora::stacking
