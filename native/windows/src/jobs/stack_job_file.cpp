#include "jobs/stack_job_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "text/text_files.h"

namespace {

// The leading decimal integer (0 when there is none), saturated far outside
// the clamp so that no digit string can overflow.
std::int32_t leadingInteger(const std::string& value) {
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(value.c_str(), &end, 10);
    if (end == value.c_str()) return 0;
    return static_cast<std::int32_t>(std::clamp<long long>(parsed, -1000000, 1000000));
}

// The decimal number of the value (0 when there is none); a finite number is
// clamped, an infinite or NaN one leaves the field as it is.
void readClampedDouble(const std::string& value, double low, double high, double& field) {
    char* end = nullptr;
    double parsed = std::strtod(value.c_str(), &end);
    if (end == value.c_str()) parsed = 0.0;
    if (std::isfinite(parsed)) field = std::clamp(parsed, low, high);
}

bool isOn(const std::string& value) { return value == "1" || value == "true" || value == "on" || value == "yes"; }

}  // namespace

std::string VL_trimConfigToken(const std::string& text) {
    const char* blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool VL_isValidStackMethod(const std::string& method) {
    return method == "registered-average-homography" || method == "registered-median-homography" ||
           method == "registered-sigma-homography" || method == "auto";
}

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
            config.qualityKeepPercent = std::clamp(leadingInteger(value), 50, 100);
        } else if (key == "drizzle") {
            config.drizzle = isOn(value);
        } else if (key == "drizzleScale") {
            readClampedDouble(value, 1.0, 3.0, config.drizzleScale);
        } else if (key == "drizzlePixfrac") {
            readClampedDouble(value, 0.1, 1.0, config.drizzlePixfrac);
        } else if (key == "bayerDrizzle") {
            config.bayerDrizzle = isOn(value);
        } else if (key == "input") {
            config.inputs.push_back(value);
        } else {
            continue;
        }
        ++config.keysRead;
    }
    return config;
}
