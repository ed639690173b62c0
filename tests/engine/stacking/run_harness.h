/*
 * Gives tests two ways into the stacking code: StackRun holds the inputs of a whole engine run,
 * while StageHarness owns everything a RunContext refers to, so that one stage can be called
 * alone. Their recording callbacks append to vectors of the same Report and Persisted records, so
 * both kinds of test assert alike. Uniform frames and masters come from two small builders. A test
 * fills the inputs, makes the call and then reads the vectors, which nothing here clears between
 * calls.
 */
#pragma once
// A recording harness for the stacking run and a bare run context for its stages.

// Drives StackingEngine::run with recording callbacks, and builds a bare
// RunContext for the stages that are easier to reach one at a time.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/images.h"
#include "imaging/calibration_frames.h"
#include "stacking/run_context.h"
#include "stacking/stacking_engine.h"

namespace velmora::testing {

struct Report {
    int percent;
    // The callbacks fill this struct by brace initialisation, so swapping the two strings would
    // still compile and mix them up.
    std::string stage;
    std::string message;
};

// Copies the metadata and one sample out of the image, so a record does not depend on what happens
// to the buffer after the callback returns.
struct Persisted {
    std::string kind;
    std::size_t index;
    imaging::Metadata metadata;
    // 0 also stands for an image without pixels, so a 0 alone does not tell an empty image from a
    // black one.
    float firstSample;
};

// Inputs of one run; every callback that is not set here records.
struct StackRun {
    std::vector<imaging::CalibrationFrame> lights;
    std::vector<imaging::CalibrationFrame> bias;
    std::vector<imaging::CalibrationFrame> darks;
    std::vector<imaging::CalibrationFrame> flats;
    stacking::Settings settings;
    imaging::CalibrationMasters reusable;
    std::vector<stacking::Registration> stored;
    std::vector<stacking::AnalysisCatalog> catalogs;
    stacking::ConvertSource convert;
    stacking::CancelPredicate cancel;
    stacking::LoadFrame load;
    std::string persistFailure;  // when set, persistArtifact answers false with it

    std::vector<Report> reports;
    std::vector<Persisted> persisted;
    std::vector<std::vector<stacking::Registration>> announced;

    // The frame lists are passed with std::move, so fill them again before a second call. The
    // settings, stored registrations and catalogs are passed without it. The recording lambdas
    // capture this object and are built anew for each call.
    stacking::Result run() {
        const stacking::ProgressCallback progress = [this](int percent, const std::string& stage,
                                                           const std::string& message) {
            reports.push_back({percent, stage, message});
        };
        const stacking::PersistArtifact persist = [this](const std::string& kind, std::size_t index,
                                                         const imaging::ImageBuffer& image, std::string& error) {
            // Recorded before the answer is given, so an artifact that is refused still shows up
            // in the list.
            persisted.push_back({kind, index, image.metadata, image.pixels.empty() ? 0.0F : image.pixels.front()});
            // One string carries both outcomes: empty clears the error and answers true, any other
            // text becomes the error and answers false.
            error = persistFailure;
            return persistFailure.empty();
        };
        const stacking::RegistrationsCallback onRegistered = [this](const std::vector<stacking::Registration>& r) {
            announced.push_back(r);
        };
        return stacking::StackingEngine::run(std::move(lights), std::move(bias), std::move(darks), std::move(flats),
                                             settings, progress, persist, convert, onRegistered, reusable, stored,
                                             cancel, catalogs, load);
    }

    // This and the two lists below keep call order and duplicates, so a test can compare a whole
    // sequence at once.
    std::vector<std::string> messages() const {
        std::vector<std::string> texts;
        for (const Report& report : reports) texts.push_back(report.message);
        return texts;
    }
    std::vector<int> percents() const {
        std::vector<int> values;
        for (const Report& report : reports) values.push_back(report.percent);
        return values;
    }
    std::vector<std::string> persistedKinds() const {
        std::vector<std::string> kinds;
        for (const Persisted& p : persisted) kinds.push_back(p.kind);
        return kinds;
    }
};

// A Light, Bias, Dark or Flat frame: width x height mono samples of one value.
inline imaging::CalibrationFrame frame(std::uint32_t role, float value, double exposure = 60.0,
                                       imaging::Metadata metadata = {}, std::uint64_t width = 8,
                                       std::uint64_t height = 6) {
    return {fixtures::filledImage(width, height, 1, value, std::move(metadata)), role, exposure};
}

inline imaging::MasterFrame master(float value, double exposure, imaging::Metadata metadata = {},
                                   std::uint64_t width = 8, std::uint64_t height = 6) {
    // The default 8 x 6 size equals that of frame(), so a master fits a Light unless a test passes
    // sizes to one of them.
    return {fixtures::filledImage(width, height, 1, value, std::move(metadata)), 1, exposure, 1};
}

// A RunContext over its own inputs, with recording progress and persistence.
struct StageHarness {
    StageHarness() = default;
    // Copying is ruled out because the lambdas capture this object and the context refers to its
    // members: a copy would go on recording into the original.
    StageHarness(const StageHarness&) = delete;
    StageHarness& operator=(const StageHarness&) = delete;

    stacking::Settings settings;
    stacking::ProgressCallback progress = [this](int percent, const std::string& stage, const std::string& message) {
        reports.push_back({percent, stage, message});
    };
    // Unlike the one in StackRun, this callback cannot refuse: it leaves the error text alone and
    // answers true.
    stacking::PersistArtifact persist = [this](const std::string& kind, std::size_t index,
                                               const imaging::ImageBuffer& image, std::string&) {
        persisted.push_back({kind, index, image.metadata, image.pixels.empty() ? 0.0F : image.pixels.front()});
        return true;
    };
    stacking::ConvertSource convert;
    stacking::RegistrationsCallback onRegistered;
    stacking::CancelPredicate cancel;
    stacking::LoadFrame load;
    stacking::Result result;
    std::vector<imaging::CalibrationFrame> lights;
    std::vector<stacking::Registration> stored;
    std::vector<stacking::AnalysisCatalog> catalogs;
    std::vector<Report> reports;
    std::vector<Persisted> persisted;
    // Declared last because members are initialised in declaration order and this one is built
    // from those above. It sees later changes to them, which is why tests can fill the lights,
    // settings or callbacks after construction and then call a stage.
    stacking::RunContext context{settings,
                                 stacking::RunCallbacks{progress, persist, convert, onRegistered, cancel, load},
                                 result,
                                 lights,
                                 stored,
                                 catalogs};
};

}  // namespace velmora::testing
