#pragma once
// The GPU self-test behind gpu_self_test_async: compiles and runs a
// multiply-add compute shader on one adapter and checks three results.

#include <string>
#include <vector>

struct VL_GpuSelfTestRequest {
    int adapterIndex = 0;
    long long elements = 4194304;  // clamped to 262,144 .. 8,388,608
    int iterations = 64;           // clamped to 1 .. 256
};

// Reads and clamps a request; the conversions' failures name stoi or stoll.
VL_GpuSelfTestRequest VL_parseGpuSelfTestRequest(const std::string& request);

// The text cut at every '|': always one field more than there are '|'.
std::vector<std::string> VL_splitAtPipes(const std::string& text);

// Request "adapterIndex[|elements[|iterations]]"; answers the result JSON.
// Throws std::runtime_error on every failure; a wrong result is an answer
// with "status" "verification_failed".
std::string VL_runGpuSelfTest(const std::string& request);
