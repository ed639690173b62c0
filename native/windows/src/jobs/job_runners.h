#pragma once
// The native job runners. Each takes the job file's path, writes its outputs,
// progress file and result log itself, and answers the result-log text.

#include <string>

std::string VL_runStarTrailNativeJob(const std::string& jobPath);
std::string VL_runStarGlowNativeJob(const std::string& jobPath);
std::string VL_runSkyBlendNativeJob(const std::string& jobPath);
std::string VL_runDuskpileJob(const std::string& jobPath);
