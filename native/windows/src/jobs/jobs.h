#pragma once
// The jobs' JavaScript entry points and the dispatch they share.

#include <string>

#include "host/bridge.h"

// Runs the job named by a job file to its end and answers its result log.
std::string VL_dispatchJob(const std::string& jobPath);

addon_value MyEcho(addon_env env, addon_callback_info info);
addon_value MyAsyncEcho(addon_env env, addon_callback_info info);
addon_value MyStartJobBackground(addon_env env, addon_callback_info info);
