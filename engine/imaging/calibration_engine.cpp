/*
 * Combines calibration frames into median masters, turns a Flat master into a per-sample divisor,
 * and applies masters and divisor to Lights. The divisor is prepared apart from the Light loop, so
 * one can serve many Lights of the same geometry. Each entry point checks roles and geometry
 * before it touches samples, because the loops index every buffer with one shared sample index.
 * The CFA pattern read from the metadata decides whether the Flat is normalized as a whole or by
 * Bayer phase.
 */
#include "imaging/calibration_engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "imaging/medians.h"
#include "imaging/metadata_values.h"
#include "runtime/parallel.h"

namespace velmora::imaging {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

bool sameGeometry(const ImageBuffer& a, const ImageBuffer& b) noexcept {
    return a.width == b.width && a.height == b.height && a.channels == b.channels;
}

// A present master must be a valid image of the Light's geometry.
bool matchesLight(const MasterFrame* master, const ImageBuffer& light) noexcept {
    // isValid ties the sample count to the geometry, so a master that passes can be read at every
    // sample index of the Light.
    return master == nullptr || (master->image.isValid() && sameGeometry(master->image, light));
}

// Bayer phase of sample i of a one-channel image: (x mod 2) + 2 (y mod 2).
std::size_t bayerPhase(std::uint64_t index, std::uint64_t width) noexcept {
    // With one channel the sample index is also the pixel index. At width 5, index 7 is x = 2, y =
    // 1, which gives phase 2. The width must not be zero.
    const std::uint64_t x = index % width;
    const std::uint64_t y = index / width;
    return static_cast<std::size_t>((x & 1U) + 2 * (y & 1U));
}

}  // namespace

bool FlatResponse::isValidFor(const ImageBuffer& light) const noexcept {
    // A default-constructed response has zero geometry and must not pass as prepared.
    if (width == 0 || height == 0 || channels == 0) return false;
    if (width != light.width || height != light.height || channels != light.channels) return false;
    return response.size() == light.pixels.size() && light.isValid();
}

std::optional<MasterFrame> CalibrationEngine::buildMedianMaster(std::span<const CalibrationFrame> frames,
                                                                std::string& error, std::uint64_t threadLimit) {
    error.clear();
    if (frames.empty()) {
        error = "At least one calibration frame is required.";
        return std::nullopt;
    }
    const CalibrationFrame& first = frames.front();
    // Role 0 marks a Light, which may not enter a master. The first frame sets the role and
    // geometry the others are held to.
    if (!first.image.isValid() || first.role == 0) {
        error = "Master input must contain valid calibration frames.";
        return std::nullopt;
    }
    for (const CalibrationFrame& frame : frames) {
        if (!frame.image.isValid() || frame.role != first.role || !sameGeometry(frame.image, first.image)) {
            error = "Master frames must share role, dimensions and channel count.";
            return std::nullopt;
        }
    }

    MasterFrame master;
    // The copy supplies geometry, metadata and storage of the right size; every sample in it is
    // overwritten below.
    master.image = first.image;
    master.role = first.role;
    master.exposure = first.exposure;
    master.frameCount = frames.size();

    // One contiguous chunk per thread; each writes only its own samples.
    const auto samples = static_cast<std::uint64_t>(master.image.pixels.size());
    const runtime::SlicePolicy policy{.maxWorkers = threadLimit};
    const std::uint64_t wanted = runtime::workerCount(policy, samples, runtime::hardwareThreads());
    // Rounding the length up can leave fewer chunks than workers wanted, so the count is derived
    // again from the length. With 10 samples for 6 workers the length is 2 and there are 5 chunks,
    // none of them empty.
    const std::uint64_t chunkLength = runtime::ceilDiv(samples, wanted);
    const std::uint64_t chunks = runtime::ceilDiv(samples, chunkLength);

    float* const output = master.image.pixels.data();
    runtime::runSlices(policy, chunks, chunks, [&](std::uint64_t chunk) {
        // Each chunk owns its stack, so threads share only the read-only frames. It is refilled
        // for each sample because the median reorders it and removes values; clear keeps the
        // capacity.
        std::vector<float> stack;
        stack.reserve(frames.size());
        const std::uint64_t end = std::min(chunk * chunkLength + chunkLength, samples);
        for (std::uint64_t i = chunk * chunkLength; i < end; ++i) {
            stack.clear();
            for (const CalibrationFrame& frame : frames) stack.push_back(frame.image.pixels[i]);
            // Non-finite samples (dead or saturated-to-inf pixels) have no place
            // in an ordering; the median is taken over the rest.
            output[i] = medianOfFinite(stack);
        }
    });
    return master;
}

std::optional<FlatResponse> CalibrationEngine::prepareFlatResponse(const CalibrationFrame& light,
                                                                   const CalibrationMasterView& masters,
                                                                   const CalibrationOptions& options,
                                                                   std::string& error) {
    // Cleared before the early return below, since a stale text would make an absent Flat look
    // like a failure.
    error.clear();
    if (masters.flat == nullptr) return std::nullopt;
    const ImageBuffer& image = light.image;
    if (!image.isValid() || light.role != 0) {
        error = "A valid light frame is required to prepare the Flat response.";
        return std::nullopt;
    }
    // The Dark is not checked because the divisor does not use it.
    if (!matchesLight(masters.bias, image) || !matchesLight(masters.flat, image) ||
        !matchesLight(masters.flatDark, image)) {
        error = "Every Flat calibration master must match the light geometry.";
        return std::nullopt;
    }

    // The Flat-dark matches the Flat's exposure, so it replaces the Bias.
    const std::size_t n = image.pixels.size();
    const float* const flat = masters.flat->image.pixels.data();
    const float* const offset = masters.flatDark != nullptr ? masters.flatDark->image.pixels.data()
                                : masters.bias != nullptr   ? masters.bias->image.pixels.data()
                                                            : nullptr;
    FlatResponse prepared;
    prepared.width = image.width;
    prepared.height = image.height;
    prepared.channels = image.channels;
    std::vector<float>& response = prepared.response;
    response.resize(n);
    const float minimum = options.minimumFlatResponse;
    std::size_t positive = 0;
    // Dead values are stored too, so that indices stay aligned with the Light; they are only left
    // out of the count and the medians.
    for (std::size_t i = 0; i < n; ++i) {
        const float c = offset != nullptr ? flat[i] - offset[i] : flat[i];
        response[i] = c;
        if (std::isfinite(c) && c > minimum) ++positive;
    }
    if (positive == 0) {
        error = "The calibrated flat has no positive response.";
        return std::nullopt;
    }

    // On a mosaic each Bayer phase is normalized on its own, so the Flat
    // removes vignetting and dust but keeps the sensor's colour response.
    const bool cfa = image.channels == 1 && !parseCfaPattern(image.metadata).empty();
    float globalDivisor = 1.0F;
    std::array<float, 4> phaseDivisors = {1.0F, 1.0F, 1.0F, 1.0F};
    const auto usable = [minimum](float c) { return std::isfinite(c) && c > minimum; };
    if (options.normalizeFlat && !cfa) {
        // A separate list, because the median reorders its input while the response must keep its
        // sample order.
        std::vector<float> values;
        values.reserve(positive);
        for (const float c : response) {
            if (usable(c)) values.push_back(c);
        }
        globalDivisor = medianOfFinite(values);
    } else if (options.normalizeFlat) {
        std::array<std::vector<float>, 4> phases;
        // The reserve is only a hint: a 3 by 3 mosaic has four samples in phase 0 against three
        // reserved, and the vector then grows.
        for (std::vector<float>& phase : phases) phase.reserve(n / 4 + 1);
        for (std::size_t i = 0; i < n; ++i) {
            if (usable(response[i])) phases[bayerPhase(i, image.width)].push_back(response[i]);
        }
        for (std::size_t p = 0; p < phases.size(); ++p) {
            // Without this check the median of an empty phase would be NaN and spoil every
            // response in it. A mosaic one pixel wide also ends here, as it has no odd columns.
            if (phases[p].empty()) {
                error = "The calibrated CFA flat has an empty Bayer phase.";
                return std::nullopt;
            }
            phaseDivisors[p] = medianOfFinite(phases[p]);
        }
    }
    // A Flat value of 30,000 over a median of 20,000 becomes 1.5. With normalization off the
    // divisors are still 1 and the values stay as they are. The Light loop later compares the
    // minimum with these divided values.
    for (std::size_t i = 0; i < n; ++i) {
        response[i] /= cfa ? phaseDivisors[bayerPhase(i, image.width)] : globalDivisor;
    }
    return prepared;
}

CalibratedLight CalibrationEngine::calibrateLight(const CalibrationFrame& light, const CalibrationMasterView& masters,
                                                  const FlatResponse* flatResponse, const CalibrationOptions& options) {
    CalibratedLight result;
    const ImageBuffer& image = light.image;
    if (!image.isValid() || light.role != 0) {
        result.error = "A valid light frame is required.";
        return result;
    }
    if (!matchesLight(masters.bias, image) || !matchesLight(masters.dark, image) ||
        !matchesLight(masters.flat, image) || !matchesLight(masters.flatDark, image)) {
        result.error = "Every calibration master must match the light geometry.";
        return result;
    }
    // A response is applied whenever one is given, so it must fit even
    // without a Flat master.
    if ((masters.flat != nullptr && flatResponse == nullptr) ||
        (flatResponse != nullptr && !flatResponse->isValidFor(image))) {
        result.error = "A prepared Flat response matching the Light is required.";
        return result;
    }

    // Scaling needs a Bias, because only the signal left after subtracting it grows with exposure.
    // Otherwise the factor stays 1 and the Bias cancels out, leaving Light minus Dark. A 300 s
    // Light with a 100 s Dark gives 3.
    float darkScale = 1.0F;
    if (masters.bias != nullptr && masters.dark != nullptr && options.scaleDarkByExposure &&
        masters.dark->exposure > 0.0 && light.exposure > 0.0) {
        const double ratio = light.exposure / masters.dark->exposure;
        // Stored as a float: a ratio beyond the float range scales by infinity,
        // as rounding it would, without converting an out-of-range double.
        darkScale = ratio <= static_cast<double>(std::numeric_limits<float>::max())
                        ? static_cast<float>(ratio)
                        : std::numeric_limits<float>::infinity();
    }

    // Copied only after all checks, so a failure returns an empty image. The loop reads each Light
    // sample from this copy and overwrites it.
    result.image = image;
    result.image.metadata["VELMORA_CALIBRATED"] = "true";
    const std::size_t n = image.pixels.size();
    float* const out = result.image.pixels.data();
    const float* const bias = masters.bias != nullptr ? masters.bias->image.pixels.data() : nullptr;
    const float* const dark = masters.dark != nullptr ? masters.dark->image.pixels.data() : nullptr;
    const float* const response = flatResponse != nullptr ? flatResponse->response.data() : nullptr;
    const float minimum = options.minimumFlatResponse;
    for (std::size_t i = 0; i < n; ++i) {
        const float b = bias != nullptr ? bias[i] : 0.0F;
        float v = out[i] - b;
        // With Light 1000, Bias 100, Dark 130 and scale 3 this gives 900 - 30 × 3 = 810. Without a
        // Bias, b is 0 and the whole Dark is subtracted.
        if (dark != nullptr) v -= (dark[i] - b) * darkScale;
        if (response != nullptr) {
            const float r = response[i];
            // A dead Flat pixel carries no signal: NaN lets integration skip it
            // instead of averaging in a black sample.
            v = std::isfinite(r) && r > minimum ? v / r : kNaN;
        }
        out[i] = v;
    }
    return result;
}

std::string CalibrationEngine::parseCfaPattern(const Metadata& metadata) {
    std::string token = normalizeCfaToken(findMetadataValue(metadata, {"BAYERPAT", "COLORTYP", "CFAPAT", "CFA"}));
    // Only the first four characters after normalization name the pattern; a longer text may
    // follow them.
    if (token.size() > 4) token.resize(4);
    if (token != "RGGB" && token != "GRBG" && token != "GBRG" && token != "BGGR") return {};
    // Only the parity of an offset matters; the low bit also reads -1 as odd.
    const auto xo = static_cast<std::uint32_t>(metadataInteger(metadata, {"XBAYROFF", "BAYOFFX", "XOFFSET"})) & 1U;
    const auto yo = static_cast<std::uint32_t>(metadataInteger(metadata, {"YBAYROFF", "BAYOFFY", "YOFFSET"})) & 1U;
    if (xo == 0 && yo == 0) return token;
    std::string shifted = token;
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 2; ++x) {
            // Letters sit at x + 2y, and the offset wraps within the 2 by 2 cell. RGGB with xo = 1
            // and yo = 0 swaps the columns and becomes GRBG. Reading from the unshifted token
            // keeps earlier writes from feeding later ones.
            shifted[x + 2 * y] = token[((x + xo) & 1U) + 2 * ((y + yo) & 1U)];
        }
    }
    return shifted;
}

}  // namespace velmora::imaging
