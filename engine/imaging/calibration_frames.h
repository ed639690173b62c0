#pragma once
// The frames calibration works on: input frames by role and exposure, the masters and views over a master set.

#include <cstdint>
#include <optional>

#include "imaging/image_buffer.h"

namespace velmora::imaging {

// One input frame of the calibration and stacking engine. The engine only
// tells a Light (role 0) from a calibration frame (any other role); which
// non-zero code names Bias, Dark, Flat or Flat-dark is the caller's choice.
struct CalibrationFrame {
    ImageBuffer image;
    std::uint32_t role = 0;
    double exposure = 0.0;  // seconds; 0 when unknown
};

// A combined calibration master: geometry and metadata of its first input frame.
struct MasterFrame {
    ImageBuffer image;
    std::uint32_t role = 0;       // the common role of the combined frames
    double exposure = 0.0;        // exposure of the first input frame, seconds
    std::uint64_t frameCount = 0;  // frames combined
};

// The masters of one calibration group, each present or absent. Members are
// destroyed in reverse order: flatDark, flat, dark, bias.
struct CalibrationMasters {
    std::optional<MasterFrame> bias;
    std::optional<MasterFrame> dark;
    std::optional<MasterFrame> flat;
    std::optional<MasterFrame> flatDark;
};

// A non-owning view of up to four masters, so one master set can serve many
// Lights. The masters must outlive every call that holds the view.
struct CalibrationMasterView {
    const MasterFrame* bias = nullptr;
    const MasterFrame* dark = nullptr;
    const MasterFrame* flat = nullptr;
    const MasterFrame* flatDark = nullptr;
};

}  // namespace velmora::imaging
