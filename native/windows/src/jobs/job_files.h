#pragma once
// JSON job files of the Zav Overe and Star Trail jobs, the escape-aware
// readers their texts, lists and nested objects are read with, the tests that
// tell the job kinds apart, and the choice of a free output name.

#include <cstdint>
#include <string>
#include <vector>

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

// One number of a JSON job file: its key, default, range and the name the
// job's log gives it (null: not logged).
struct VL_JobNumberKey {
    const char* key;
    double fallback;
    double minimum;
    double maximum;
    const char* logName;
};

// A rejection sigma: the stacking engine's default and range, logged under its key.
constexpr VL_JobNumberKey VL_sigmaJobKey(const char* key) {
    return {key, velmora::stacking::kRejectionSigmaDefault, velmora::stacking::kRejectionSigmaFloor,
            velmora::stacking::kRejectionSigmaCeiling, key};
}

// The Zav Overe job's numbers. The sigmas are clamped on reading (not finite:
// the minimum). The radii are kept as written, which the log shows, and
// limited where the runner takes them (VL_limitJobNumber).
struct VL_SkyBlendNumberKeys {
    VL_JobNumberKey sigmaLow = VL_sigmaJobKey("sigmaLow");
    VL_JobNumberKey sigmaHigh = VL_sigmaJobKey("sigmaHigh");
    VL_JobNumberKey expandPx{"expandPx", 0.0, 0.0, 100.0, "maskExpandPx"};
    VL_JobNumberKey featherPx{"featherPx", 18.0, 0.0, 200.0, nullptr};
    VL_JobNumberKey blendOverlapPx{"blendOverlapPx", 4.0, 0.0, 100.0, "blendOverlapPx"};
};
inline constexpr VL_SkyBlendNumberKeys VL_kSkyBlendKeys{};

// The Star Trail job's numbers, all limited on reading: the whole numbers
// rounded half away from zero and clamped (not finite: the default), the
// others clamped (not finite: the minimum).
struct VL_StarTrailNumberKeys {
    VL_JobNumberKey temporalWindow{"temporalWindow", 5.0, 3.0, 9.0, "temporalWindow"};
    VL_JobNumberKey registrationMaximumStars{"registrationMaximumStars", 500.0, 100.0, 5000.0, nullptr};
    VL_JobNumberKey maskGrowPx{"maskGrowPx", 0.0, 0.0, 8.0, "maskGrowPx"};
    VL_JobNumberKey sigmaLow = VL_sigmaJobKey("sigmaLow");
    VL_JobNumberKey sigmaHigh = VL_sigmaJobKey("sigmaHigh");
    VL_JobNumberKey rejectionThresholdPct{"rejectionThresholdPct", 220.0, 50.0, 220.0, nullptr};
    VL_JobNumberKey aircraftSensitivity{"aircraftSensitivity", 35.0, 0.0, 100.0, nullptr};
    VL_JobNumberKey cometStrength{"cometStrength", 50.0, 0.0, 100.0, "cometStrength"};
};
inline constexpr VL_StarTrailNumberKeys VL_kStarTrailKeys{};
// The "high" rejection mode's own defaults.
inline constexpr double VL_kHighRejectionThresholdPct = 150.0;
inline constexpr double VL_kHighAircraftSensitivity = 70.0;

// A number kept as written, limited where it is used: not finite gives the
// key's default, then the clamp to its range.
double VL_limitJobNumber(double value, const VL_JobNumberKey& key);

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
    double sigmaLow = VL_kSkyBlendKeys.sigmaLow.fallback;
    double sigmaHigh = VL_kSkyBlendKeys.sigmaHigh.fallback;
    double expandPx = VL_kSkyBlendKeys.expandPx.fallback;
    double featherPx = VL_kSkyBlendKeys.featherPx.fallback;
    double blendOverlapPx = VL_kSkyBlendKeys.blendOverlapPx.fallback;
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
    std::int32_t temporalWindow = static_cast<std::int32_t>(VL_kStarTrailKeys.temporalWindow.fallback);
    std::int32_t registrationMaximumStars =
        static_cast<std::int32_t>(VL_kStarTrailKeys.registrationMaximumStars.fallback);
    std::int32_t maskGrowPx = static_cast<std::int32_t>(VL_kStarTrailKeys.maskGrowPx.fallback);
    double sigmaLow = VL_kStarTrailKeys.sigmaLow.fallback;
    double sigmaHigh = VL_kStarTrailKeys.sigmaHigh.fallback;
    double rejectionThresholdPct = VL_kStarTrailKeys.rejectionThresholdPct.fallback;
    double aircraftSensitivity = VL_kStarTrailKeys.aircraftSensitivity.fallback;
    bool windowIntegrationEnabled = false;
    bool cometEnabled = false;
    double cometStrength = VL_kStarTrailKeys.cometStrength.fallback;
    std::string cometDirection = "forward";
    bool blendingRefinementEnabled = true;
    std::string blendingRefinementStrength = "standard";
};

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
