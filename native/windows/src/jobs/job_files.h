#pragma once
// JSON job files of the Zav Overe and Star Trail jobs, the escape-aware
// readers their texts, lists and nested objects are read with, the tests that
// tell the job kinds apart, and the choice of a free output name.

#include <cstdint>
#include <string>
#include <vector>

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
    double sigmaLow = 3.0;
    double sigmaHigh = 3.0;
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
    double sigmaLow = 3.0;
    double sigmaHigh = 3.0;
    double rejectionThresholdPct = 220.0;
    double aircraftSensitivity = 35.0;
    bool windowIntegrationEnabled = false;
    bool cometEnabled = false;
    double cometStrength = 50.0;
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
// ("The job file <path> is larger than 64 MiB."). A missing or unreadable file
// passes: the runners report it in their own words.
void VL_checkJobFile(const std::string& jobPath);

// Why a background job cannot start on `jobPath`, asked without reading or
// waiting: "The job file <path> does not exist.", "... is not a regular
// file.", "... is larger than 64 MiB." or "... cannot be read."; empty when it
// can. A job file still being written passes: the worker waits for it.
std::string VL_jobFileStartProblem(const std::string& jobPath);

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
