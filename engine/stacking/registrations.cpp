/*
 * Fills the Registration record of each Light and turns it into metadata keys or a repeated
 * normalization. buildRegistrations makes the records from the star catalogs and has them graded
 * as a set. recordNormalization later stores a normalization's figures in such a record, from
 * which writeNormalizationKeys writes them out and applyRecordedNormalization applies them to an
 * image. The record is the only state these functions share.
 */
#include "stacking/registrations.h"

#include "stacking/frame_analysis.h"
#include "stacking/metadata.h"
#include "stacking/quality.h"

namespace velmora::stacking {

void recordAnalysis(Registration& registration, const AnalysisCatalog& catalog) {
    copyAnalysisMeasures(registration, catalog);
    const auto stars = static_cast<std::uint64_t>(catalog.stars.size());
    // One catalog supplies all three counts: 40 stars give 40 of 40 matched, while an empty
    // catalog leaves the record invalid and takesPartInStack then rejects it.
    registration.referenceStars = stars;
    registration.frameStars = stars;
    registration.matches = stars;
    registration.valid = stars > 0;
}

void recordNormalization(Registration& registration, const NormalizationResult& normalized) {
    registration.normScale = normalized.scale;
    registration.normOffset = normalized.offset;
    registration.normMedianBefore = normalized.medianBefore;
    registration.normMadBefore = normalized.madBefore;
    registration.normMedianAfter = normalized.medianAfter;
    registration.normMadAfter = normalized.madAfter;
    // A single plane is already covered by normScale and normOffset. Assigning empty vectors also
    // clears pairs left in the record by an earlier normalization.
    const bool planes = normalized.planeScale.size() > 1;
    registration.normPlaneScale = planes ? normalized.planeScale : std::vector<double>{};
    registration.normPlaneOffset = planes ? normalized.planeOffset : std::vector<double>{};
}

void applyRecordedNormalization(imaging::ImageBuffer& image, const Registration& registration,
                                std::uint64_t workerLimit) {
    // Three stored pairs against a one-channel image fail this test and fall back to the single
    // pair.
    if (registration.normPlaneScale.size() > 1 && registration.normPlaneScale.size() == image.channels &&
        registration.normPlaneOffset.size() == image.channels) {
        applyStoredNormalization(image, registration.normPlaneScale, registration.normPlaneOffset, workerLimit);
    } else {
        applyStoredNormalization(image, registration.normScale, registration.normOffset, workerLimit);
    }
}

void writePlaneNormalizationKeys(imaging::Metadata& metadata, const Registration& registration) {
    // Stops at the shorter vector, so a scale without its offset is not written; empty vectors
    // write nothing.
    for (std::size_t c = 0; c < registration.normPlaneScale.size() && c < registration.normPlaneOffset.size(); ++c) {
        const std::string n = std::to_string(c + 1);
        metadata["VLNSCL" + n] = formatExactMetadataNumber(registration.normPlaneScale[c]);
        metadata["VLNOFF" + n] = formatExactMetadataNumber(registration.normPlaneOffset[c]);
    }
}

void writeNormalizationKeys(imaging::Metadata& metadata, const Registration& registration) {
    metadata["VLNORM"] = "MEDIAN_MAD";
    // Read back by later runs: six decimals would lose most of a small MAD.
    for (const StoredNormalizationKey& stored : kStoredNormalizationKeys) {
        metadata[stored.key] = formatExactMetadataNumber(registration.*stored.field);
    }
    writePlaneNormalizationKeys(metadata, registration);
    writeAliasedMetadata(metadata, kQualityKey, formatMetadataNumber(registration.quality));
    metadata["VLWEIGHT"] = formatMetadataNumber(registration.weight);
}

std::vector<Registration> buildRegistrations(std::span<const imaging::CalibrationFrame> lights,
                                             const std::vector<AnalysisCatalog>& catalogs,
                                             const Settings& settings) {
    std::vector<Registration> registrations(lights.size());
    // The caller still gets one default record per Light, so indexing by Light stays valid.
    if (catalogs.size() != lights.size()) return registrations;

    std::vector<const imaging::ImageBuffer*> frames;
    frames.reserve(lights.size());
    for (std::size_t i = 0; i < lights.size(); ++i) {
        recordAnalysis(registrations[i], catalogs[i]);
        // Borrowed pointers: the images must outlive the scoring call below.
        frames.push_back(&lights[i].image);
    }
    // Scoring waits until every record is filled, since it takes them all together.
    scoreFrameQualityByGroup(frames, catalogs, std::vector<bool>(lights.size(), true), settings, registrations);
    return registrations;
}

}  // namespace velmora::stacking
