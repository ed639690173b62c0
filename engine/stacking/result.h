#pragma once
// What a stacking run hands back: masters, registrations, the group stacks and how far the run got.

#include <string>
#include <vector>

#include "imaging/calibration_frames.h"
#include "imaging/image_buffer.h"
#include "stacking/records.h"

namespace velmora::stacking {

// The stack of one integration group after the first, told apart by its
// VLGROUP key.
struct GroupStack {
    imaging::ImageBuffer integrated;
    imaging::ImageBuffer coverage;  // Drizzle coverage; empty otherwise
};

// Result of a stacking run. A failed or cancelled run keeps what its earlier
// stages filled (masters, registrations) beside the error text.
struct Result {
    imaging::CalibrationMasters masters;        // the reusable masters plus every single master built
    std::vector<Registration> registrations;    // one per Light, in Light order, once analysed or registered
    imaging::ImageBuffer integrated;            // the master light of the first integration group
    imaging::ImageBuffer coverage;              // Drizzle coverage; empty otherwise
    std::string error;                          // empty on success
    bool analysisComplete = false;              // the analysis-only road ended
    bool calibrationComplete = false;           // the run stopped after the masters
    bool registrationComplete = false;          // the run stopped after registration
    bool normalizationComplete = false;         // the run stopped after normalization
    bool integrationComplete = false;           // Settings::flagIntegrationComplete of a complete stack
    // Every further integration group, in group order: a caller that persists
    // no artifacts still receives each group's stack.
    std::vector<GroupStack> otherGroups;
};

}  // namespace velmora::stacking
