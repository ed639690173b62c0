#pragma once
// Filling the per-Light records: analysis, normalization, quality grades and the keys a checkpoint run reads.

#include <span>
#include <vector>

#include "imaging/calibration_frames.h"
#include "stacking/analysis_catalog.h"
#include "stacking/normalization.h"
#include "stacking/records.h"
#include "stacking/settings.h"

namespace velmora::stacking {

// A Light goes on to normalization and integration only when its analysis or
// registration succeeded (`valid`) and quality selection kept it (`accepted`);
// a failed Light keeps its default identity transform, which must never be
// stacked.
inline bool takesPartInStack(const Registration& registration) noexcept {
    return registration.valid && registration.accepted;
}

// Records a Light's analysis: the five catalog measures, the star count as
// reference, frame and match count, and `valid` when the catalog holds a star.
void recordAnalysis(Registration& registration, const AnalysisCatalog& catalog);

// Stores the six figures of a normalization in the record.
void recordNormalization(Registration& registration, const NormalizationResult& normalized);

// The normalization the record holds applied again to the Light: plane by
// plane when it holds one pair per channel, else the one pair.
void applyRecordedNormalization(imaging::ImageBuffer& image, const Registration& registration,
                                std::uint64_t workerLimit);

// VLNSCLn and VLNOFFn (n from 1) of a colour Light's per-plane normalization.
void writePlaneNormalizationKeys(imaging::Metadata& metadata, const Registration& registration);

// The six normalization figures as a Light's keys, each with what a checkpoint
// run takes when the key is missing.
struct StoredNormalizationKey {
    const char* key;
    double Registration::*field;
    double fallback;
};
inline constexpr StoredNormalizationKey kStoredNormalizationKeys[] = {
    {"VLNSCALE", &Registration::normScale, 1.0},       {"VLNOFF", &Registration::normOffset, 0.0},
    {"VLNMED0", &Registration::normMedianBefore, 0.0}, {"VLNMAD0", &Registration::normMadBefore, 0.0},
    {"VLNMED1", &Registration::normMedianAfter, 0.0},  {"VLNMAD1", &Registration::normMadAfter, 0.0},
};

// The keys a normalized Light carries for a later checkpoint run: VLNORM, the
// six normalization figures (exact) and the planes', VLQUALITY with its alias and VLWEIGHT.
void writeNormalizationKeys(imaging::Metadata& metadata, const Registration& registration);

// One scored record per Light from its catalog (catalogs indexed like the
// Lights), graded within its analysis group by scoreFrameQualityByGroup.
// Catalogs that do not pair up with the Lights give default, unscored records.
std::vector<Registration> buildRegistrations(std::span<const imaging::CalibrationFrame> lights,
                                             const std::vector<AnalysisCatalog>& catalogs,
                                             const Settings& settings);

}  // namespace velmora::stacking
