#pragma once
// Bias, Dark and Flat masters and the calibration of Lights with them; failures come back as text, never thrown.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imaging/calibration_frames.h"
#include "imaging/image_buffer.h"

namespace velmora::imaging {

// Switches of Flat preparation and Light calibration.
struct CalibrationOptions {
    bool scaleDarkByExposure = true;    // scale the bias-subtracted Dark by Light / Dark exposure
    bool normalizeFlat = true;          // divide the calibrated Flat by its median (per CFA phase on a mosaic)
    float minimumFlatResponse = 1e-6F;  // Flat values at or below it are dead
};

// The per-sample divisor of one calibration group, prepared once and shared.
struct FlatResponse {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t channels = 0;
    std::vector<float> response;  // indexed like the Light's samples

    // Prepared for a Light of this geometry.
    bool isValidFor(const ImageBuffer& light) const noexcept;
};

// A calibrated Light, or an empty image and the reason.
struct CalibratedLight {
    ImageBuffer image;
    std::string error;  // empty on success
};

// Masters from calibration frames and calibration of Lights with them. Bad
// input is reported through an error text and an empty result, never thrown;
// the inputs are never modified.
class CalibrationEngine {
public:
    // Per-sample median of frames sharing role, geometry and channel count,
    // over the finite samples (NaN where none is finite). Geometry, metadata,
    // role and exposure come from the first frame. threadLimit 0 = no limit.
    static std::optional<MasterFrame> buildMedianMaster(std::span<const CalibrationFrame> frames, std::string& error,
                                                        std::uint64_t threadLimit);

    // The Flat divisor for Lights like `light`: the Flat minus the Flat-dark
    // (else the Bias), divided by its median, or on a mono CFA Light by the
    // median of each Bayer phase so the colour response survives. An empty
    // result with an empty error means there is no Flat master.
    static std::optional<FlatResponse> prepareFlatResponse(const CalibrationFrame& light,
                                                           const CalibrationMasterView& masters,
                                                           const CalibrationOptions& options, std::string& error);

    // (Light - Bias - (Dark - Bias) * exposure ratio) / response, marked
    // VELMORA_CALIBRATED. Samples whose response is dead (not above the
    // minimum, or not finite) become NaN, which integration skips.
    static CalibratedLight calibrateLight(const CalibrationFrame& light, const CalibrationMasterView& masters,
                                          const FlatResponse* flatResponse, const CalibrationOptions& options);

    // The Light's CFA pattern ("RGGB", "GRBG", "GBRG" or "BGGR") with odd Bayer
    // offsets applied, or an empty text when the metadata names none.
    static std::string parseCfaPattern(const Metadata& metadata);
};

}  // namespace velmora::imaging
