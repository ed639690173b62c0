#include "jobs/stack_job_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "jobs/stack_methods.h"
#include "text/text_files.h"

namespace {

// The value as a whole decimal number; false when anything else is written.
bool wholeNumber(const std::string& value, double& out) {
    if (value.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(value.c_str(), &end);
    return end == value.c_str() + value.size() && errno != ERANGE && std::isfinite(out);
}

std::string notA(const std::string& key, const std::string& value, const char* what) {
    return key + " = " + value + " is not " + what + ".";
}

void readPercent(const std::string& key, const std::string& value, TestJobConfig& config) {
    double parsed = 0.0;
    if (!wholeNumber(value, parsed) || parsed != std::floor(parsed)) {
        if (config.problem.empty()) config.problem = notA(key, value, "a whole number (50 to 100)");
        return;
    }
    config.qualityKeepPercent = static_cast<std::int32_t>(std::clamp(parsed, 50.0, 100.0));
}

void readClampedDouble(const std::string& key, const std::string& value, double low, double high, double& field,
                       std::string& problem) {
    double parsed = 0.0;
    if (!wholeNumber(value, parsed)) {
        if (problem.empty()) problem = notA(key, value, "a number");
        return;
    }
    field = std::clamp(parsed, low, high);
}

void readSwitch(const std::string& key, const std::string& value, bool& field, std::string& problem) {
    for (const char* on : {"1", "true", "on", "yes"}) {
        if (value == on) {
            field = true;
            return;
        }
    }
    for (const char* off : {"0", "false", "off", "no"}) {
        if (value == off) {
            field = false;
            return;
        }
    }
    if (problem.empty()) problem = notA(key, value, "on or off (1, true, on, yes or 0, false, off, no)");
}

}  // namespace

std::string VL_trimConfigToken(const std::string& text) {
    const char* blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool VL_isValidStackMethod(const std::string& method) { return VL_findStackMethod(method) != nullptr; }

std::string VL_stackMethodRefusal(const std::string& method) {
    return "Duskpile Hybrid test does not accept method = " + (method.empty() ? std::string("(none)") : method) +
           "; it accepts registered-average-homography, registered-median-homography, registered-sigma-homography "
           "or auto.";
}

TestJobConfig VL_readTestJobConfig(const std::string& path) {
    TestJobConfig config;
    std::istringstream in(VL_readJobFileText(path));
    std::string line;
    while (std::getline(in, line)) {
        line = VL_trimConfigToken(line);
        if (line.empty() || line[0] == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = VL_trimConfigToken(line.substr(0, equals));
        const std::string value = VL_trimConfigToken(line.substr(equals + 1));
        if (key == "method") {
            config.method = value;
        } else if (key == "output") {
            config.output = value;
        } else if (key == "progress") {
            config.progress = value;
        } else if (key == "resultLog") {
            config.resultLog = value;
        } else if (key == "cancelRequest") {
            config.cancelRequest = value;
        } else if (key == "coverageOutput") {
            config.coverageOutput = value;
        } else if (key == "qualityKeepPercent") {
            readPercent(key, value, config);
        } else if (key == "drizzle") {
            readSwitch(key, value, config.drizzle, config.problem);
        } else if (key == "drizzleScale") {
            readClampedDouble(key, value, 1.0, 3.0, config.drizzleScale, config.problem);
        } else if (key == "drizzlePixfrac") {
            readClampedDouble(key, value, 0.1, 1.0, config.drizzlePixfrac, config.problem);
        } else if (key == "bayerDrizzle") {
            readSwitch(key, value, config.bayerDrizzle, config.problem);
        } else if (key == "input") {
            config.inputs.push_back(value);
        } else {
            if (config.problem.empty()) {
                config.problem = "the key " + key +
                                 " is not one a stack job reads (method, output, progress, resultLog, "
                                 "cancelRequest, coverageOutput, qualityKeepPercent, drizzle, drizzleScale, "
                                 "drizzlePixfrac, bayerDrizzle, input).";
            }
            continue;
        }
        ++config.keysRead;
    }
    return config;
}
