#pragma once
// JSON job files of the Zav Overe and Star Trail jobs, the escape-aware
// readers their texts, lists and nested objects are read with, the tests that
// tell the job kinds apart, and the choice of a free output name.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "effects/setting_rows.h"
#include "stacking/integration.h"
#include "text/json_reader.h"

// The keys a JSON job file may hold and the kind of value each takes.
struct VL_JobKey {
    std::string key;
    VL_JsonKind kind;
};
using VL_JobKeys = std::vector<VL_JobKey>;
const VL_JobKeys& VL_starTrailJobKeys();
const VL_JobKeys& VL_skyBlendJobKeys();

// The first key of a JSON job file that cannot be taken as written, as a
// sentence naming it: a key the job does not read (a typo would otherwise run
// with the default), a value of another kind ("temporalWindow": "7"), or a
// text holding a NUL byte (a path would be cut there). Empty when all are
// sound. Without `keys` (a job whose settings are read and checked elsewhere)
// only the NUL bytes are looked for.
std::string VL_jobKeyProblem(const std::string& text, const VL_JobKeys& keys);

struct VLSkyBlendNativeJob {
    std::vector<std::string> inputs;
    std::string referencePath;
    std::string skyMaskPath;
    std::string skyOutput;         // "outputs"."sky"
    std::string foregroundOutput;  // "outputs"."foreground"
    std::string blendOutput;       // "outputs"."blend"
    std::string progress;
    std::string resultLog;
    std::string cancelRequest;
    std::string stackMethod = "auto";
    double sigmaLow = velmora::stacking::kRejectionSigmaDefault;
    double sigmaHigh = velmora::stacking::kRejectionSigmaDefault;
    double expandPx = 0.0;
    double featherPx = 18.0;
    double blendOverlapPx = 4.0;
};

struct VLStarTrailNativeJob {
    std::vector<std::string> inputs;
    std::vector<std::string> foregroundInputs;
    std::string output;
    std::string skyOutput;
    std::string foregroundOutput;
    std::string maskInput;
    std::string progress;
    std::string resultLog;
    std::string cancelRequest;
    std::string rejectionMode = "medium";
    std::string foregroundMode = "none";
    std::int32_t temporalWindow = 5;
    std::int32_t registrationMaximumStars = 500;
    std::int32_t maskGrowPx = 0;
    double sigmaLow = velmora::stacking::kRejectionSigmaDefault;
    double sigmaHigh = velmora::stacking::kRejectionSigmaDefault;
    double rejectionThresholdPct = 220.0;
    double aircraftSensitivity = 35.0;
    bool windowIntegrationEnabled = false;
    bool cometEnabled = false;
    double cometStrength = 50.0;
    std::string cometDirection = "forward";
    bool blendingRefinementEnabled = true;
    std::string blendingRefinementStrength = "standard";
};

// Every key of a JSON job file, in the order the refusal of an unknown key
// lists them; the defaults are the record's. A row without a field is read
// beside the table ("type" tells the kinds apart, "outputs" holds three paths).
template <typename Job>
using VL_JobRow = velmora::effects::SettingRow<Job>;
using VL_SettingType = velmora::effects::SettingType;

// A rejection sigma: the stacking engine's default and range, logged under its key.
template <typename Job>
constexpr VL_JobRow<Job> VL_sigmaRow(const char* key, double Job::*field) {
    return velmora::effects::NumberRow(key, field, velmora::stacking::kRejectionSigmaFloor,
                                       velmora::stacking::kRejectionSigmaCeiling,
                                       velmora::stacking::kRejectionSigmaDefault, key);
}

// The Zav Overe job. The sigmas are clamped on reading (not finite: the
// minimum). The radii are kept as written, which the log shows, and limited
// where the runner takes them (VL_limitJobNumber).
using VL_SkyBlendJobRow = VL_JobRow<VLSkyBlendNativeJob>;
inline constexpr VL_SkyBlendJobRow VL_kSkyBlendJobRows[] = {
    velmora::effects::ListRow("inputs", &VLSkyBlendNativeJob::inputs),
    {.key = "outputs", .type = VL_SettingType::object},
    velmora::effects::TextRow<VLSkyBlendNativeJob>("type"),
    velmora::effects::TextRow("referencePath", &VLSkyBlendNativeJob::referencePath),
    velmora::effects::TextRow("skyMaskPath", &VLSkyBlendNativeJob::skyMaskPath),
    velmora::effects::TextRow("progress", &VLSkyBlendNativeJob::progress),
    velmora::effects::TextRow("resultLog", &VLSkyBlendNativeJob::resultLog),
    velmora::effects::TextRow("cancelRequest", &VLSkyBlendNativeJob::cancelRequest),
    velmora::effects::TextRow("stackMethod", &VLSkyBlendNativeJob::stackMethod),
    VL_sigmaRow("sigmaLow", &VLSkyBlendNativeJob::sigmaLow),
    VL_sigmaRow("sigmaHigh", &VLSkyBlendNativeJob::sigmaHigh),
    velmora::effects::NumberRow("expandPx", &VLSkyBlendNativeJob::expandPx, 0.0, 100.0, 0.0, "maskExpandPx"),
    velmora::effects::NumberRow("featherPx", &VLSkyBlendNativeJob::featherPx, 0.0, 200.0, 18.0, nullptr),
    velmora::effects::NumberRow("blendOverlapPx", &VLSkyBlendNativeJob::blendOverlapPx, 0.0, 100.0, 4.0,
                                "blendOverlapPx"),
};

// The Star Trail job. Its numbers are all limited on reading: the whole
// numbers rounded half away from zero and clamped (not finite: the default),
// the others clamped (not finite: the minimum).
using VL_StarTrailJobRow = VL_JobRow<VLStarTrailNativeJob>;
inline constexpr VL_StarTrailJobRow VL_kStarTrailJobRows[] = {
    velmora::effects::ListRow("inputs", &VLStarTrailNativeJob::inputs),
    velmora::effects::ListRow("foregroundInputs", &VLStarTrailNativeJob::foregroundInputs),
    velmora::effects::TextRow<VLStarTrailNativeJob>("type"),
    velmora::effects::TextRow("output", &VLStarTrailNativeJob::output),
    velmora::effects::TextRow("skyOutput", &VLStarTrailNativeJob::skyOutput),
    velmora::effects::TextRow("foregroundOutput", &VLStarTrailNativeJob::foregroundOutput),
    velmora::effects::TextRow("maskInput", &VLStarTrailNativeJob::maskInput),
    velmora::effects::TextRow("progress", &VLStarTrailNativeJob::progress),
    velmora::effects::TextRow("resultLog", &VLStarTrailNativeJob::resultLog),
    velmora::effects::TextRow("cancelRequest", &VLStarTrailNativeJob::cancelRequest),
    velmora::effects::TextRow("rejectionMode", &VLStarTrailNativeJob::rejectionMode),
    velmora::effects::TextRow("foregroundMode", &VLStarTrailNativeJob::foregroundMode),
    velmora::effects::TextRow("cometDirection", &VLStarTrailNativeJob::cometDirection),
    velmora::effects::TextRow("blendingRefinementStrength", &VLStarTrailNativeJob::blendingRefinementStrength),
    velmora::effects::SwitchRow("windowIntegrationEnabled", &VLStarTrailNativeJob::windowIntegrationEnabled, false),
    velmora::effects::SwitchRow("cometEnabled", &VLStarTrailNativeJob::cometEnabled, false),
    velmora::effects::SwitchRow("blendingRefinementEnabled", &VLStarTrailNativeJob::blendingRefinementEnabled, true),
    velmora::effects::WholeRow("temporalWindow", &VLStarTrailNativeJob::temporalWindow, 3.0, 9.0, 5.0,
                               "temporalWindow"),
    velmora::effects::WholeRow("registrationMaximumStars", &VLStarTrailNativeJob::registrationMaximumStars, 100.0,
                               5000.0, 500.0, nullptr),
    velmora::effects::WholeRow("maskGrowPx", &VLStarTrailNativeJob::maskGrowPx, 0.0, 8.0, 0.0, "maskGrowPx"),
    VL_sigmaRow("sigmaLow", &VLStarTrailNativeJob::sigmaLow),
    VL_sigmaRow("sigmaHigh", &VLStarTrailNativeJob::sigmaHigh),
    velmora::effects::NumberRow("rejectionThresholdPct", &VLStarTrailNativeJob::rejectionThresholdPct, 50.0, 220.0,
                                220.0, nullptr),
    velmora::effects::NumberRow("aircraftSensitivity", &VLStarTrailNativeJob::aircraftSensitivity, 0.0, 100.0, 35.0,
                                nullptr),
    velmora::effects::NumberRow("cometStrength", &VLStarTrailNativeJob::cometStrength, 0.0, 100.0, 50.0,
                                "cometStrength"),
};
// The "high" rejection mode's own defaults.
inline constexpr double VL_kHighRejectionThresholdPct = 150.0;
inline constexpr double VL_kHighAircraftSensitivity = 70.0;

// The keys of a table, each followed by its older key, with the JSON kind
// each takes, for VL_jobKeyProblem.
template <typename Rows>
VL_JobKeys VL_jobKeysOf(const Rows& rows) {
    VL_JobKeys keys;
    for (const auto& row : rows) {
        // In the order of SettingType's values.
        constexpr VL_JsonKind kKinds[] = {VL_JsonKind::number, VL_JsonKind::number, VL_JsonKind::boolean,
                                          VL_JsonKind::text,   VL_JsonKind::list,   VL_JsonKind::object};
        const VL_JsonKind kind = kKinds[static_cast<int>(row.type)];
        keys.push_back({row.key, kind});
        if (row.alias != nullptr) keys.push_back({row.alias, kind});
    }
    return keys;
}

// A number kept as written, limited where it is used: not finite gives the
// row's default, then the clamp to its range.
template <typename Job>
double VL_limitJobNumber(double value, const VL_JobRow<Job>& row) {
    return std::clamp(std::isfinite(value) ? value : row.fallback, row.minimum, row.maximum);
}

// Read the whole file and apply every default and clamp; a missing file gives
// the defaults.
VLSkyBlendNativeJob VL_parseSkyBlendJob(const std::string& jobPath);
VLStarTrailNativeJob VL_parseStarTrailJob(const std::string& jobPath);

// Refuses a job file that cannot be a job: a folder, pipe or device ("The job
// file <path> is not a regular file.") or one larger than VL_kTextFileLimit
// ("The job file <path> is larger than 64 MiB."), and one VL_jobFileTextProblem
// refuses. A missing or unreadable file passes: the runners report it in
// their own words.
void VL_checkJobFile(const std::string& jobPath);

// Why a background job cannot start on `jobPath`, asked without reading or
// waiting: "The job file <path> does not exist.", "... is not a regular
// file.", "... is larger than 64 MiB.", "... cannot be read." or what
// VL_jobFileTextProblem says; empty when it can.
std::string VL_jobFileStartProblem(const std::string& jobPath);

// An empty job file, or UTF-16 text without a byte order mark, as the
// sentence naming it; empty otherwise (UTF-16 with a mark is read). An empty
// file of a kind the worker waits for (named for Star Trail or Star Glow)
// passes: it may still be being written.
std::string VL_jobFileTextProblem(const std::string& jobPath);

// Kind tests: by file name first, by content when the name does not decide.
bool VL_isStarTrailJobFile(const std::string& jobPath);
bool VL_isStarGlowJobFile(const std::string& jobPath);
bool VL_isSkyBlendJobFile(const std::string& jobPath);

// Escape-aware readers. A key whose value is not of the asked type reads as
// empty (or the default), never as a later value of the file.
std::string VL_jobJsonString(const std::string& text, const std::string& key);
std::string VL_jobJsonObjectString(const std::string& text, const std::string& objectKey,
                                   const std::string& memberKey);
std::vector<std::string> VL_jobJsonStringArray(const std::string& text, const std::string& key);
// A list of plain strings, or of objects whose "path" members are taken in
// order; objects with an empty "path" are skipped.
std::vector<std::string> VL_readPathArray(const std::string& text, const std::string& key);
std::vector<std::string> VL_readInputPaths(const std::string& text);
bool VL_jobJsonBool(const std::string& text, const std::string& key, bool fallback);
std::string VL_unescapeJsonString(const std::string& raw);

// `path` itself when nothing exists there; otherwise "<stem>_<n><ext>" for the
// first free n in 1..999, then a time-stamped name. Every answer is checked to
// be free; empty when no free name can be found.
std::string VL_makeUniqueOutputPath(const std::string& path);
