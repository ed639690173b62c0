/*
 * Parses a stack job's text into a TestJobConfig, driven by the row table VL_kStackJobRows: each
 * row gives a key, its type, its range and the member it fills. The reader splits a line, finds
 * its row and hands the value to the parser for that type. Nothing here throws or stops on bad
 * input: the first fault goes into `problem` and parsing goes on, so paths on later lines, such as
 * resultLog, are still there for the job to report the refusal.
 */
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
    // Takes any finite number, fractions included: "2.5" and "1e2" pass, while "12px" fails
    // because strtod stops at the p. errno is cleared first, since strtod sets it on overflow but
    // never resets it.
    if (value.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(value.c_str(), &end);
    return end == value.c_str() + value.size() && errno != ERANGE && std::isfinite(out);
}

std::string notA(const std::string& key, const std::string& value, const std::string& what) {
    return key + " = " + value + " is not " + what + ".";
}

using velmora::effects::SettingType;

// A whole number in the key's range; a fraction or a word is refused.
void readWholeNumber(const VL_StackJobRow& row, const std::string& value, TestJobConfig& config) {
    double parsed = 0.0;
    // Judged by value, not spelling: "85.0" is taken as 85, "85.5" is refused.
    if (!wholeNumber(value, parsed) || parsed != std::floor(parsed)) {
        if (config.problem.empty()) {
            config.problem = notA(row.key, value,
                                  "a whole number (" + std::to_string(static_cast<int>(row.minimum)) + " to " +
                                      std::to_string(static_cast<int>(row.maximum)) + ")");
        }
        return;
    }
    // Clamped before the cast, as a double beyond the int32 range has no defined conversion; for
    // qualityKeepPercent, 30 becomes 50 and 1e12 becomes 100.
    config.*row.whole = static_cast<std::int32_t>(std::clamp(parsed, row.minimum, row.maximum));
}

void readNumber(const VL_StackJobRow& row, const std::string& value, TestJobConfig& config) {
    double parsed = 0.0;
    if (!wholeNumber(value, parsed)) {
        if (config.problem.empty()) config.problem = notA(row.key, value, "a number");
        return;
    }
    config.*row.field = std::clamp(parsed, row.minimum, row.maximum);
}

void readSwitch(const VL_StackJobRow& row, const std::string& value, TestJobConfig& config) {
    // The match is exact and case-sensitive, so "True" ends in `problem` and the field keeps what
    // it held.
    for (const char* on : {"1", "true", "on", "yes"}) {
        if (value == on) {
            config.*row.onOff = true;
            return;
        }
    }
    for (const char* off : {"0", "false", "off", "no"}) {
        if (value == off) {
            config.*row.onOff = false;
            return;
        }
    }
    if (config.problem.empty()) {
        config.problem = notA(row.key, value, "on or off (1, true, on, yes or 0, false, off, no)");
    }
}

void readValue(const VL_StackJobRow& row, const std::string& value, TestJobConfig& config) {
    switch (row.type) {
        case SettingType::text:
            config.*row.text = value;
            break;
        case SettingType::list:
            (config.*row.list).push_back(value);
            break;
        case SettingType::wholeNumber:
            readWholeNumber(row, value, config);
            break;
        case SettingType::number:
            readNumber(row, value, config);
            break;
        case SettingType::onOff:
            readSwitch(row, value, config);
            break;
        case SettingType::object:
            break;
    }
}

std::string unknownKey(const std::string& key) {
    std::string names;
    for (const VL_StackJobRow& row : VL_kStackJobRows) names += (names.empty() ? "" : ", ") + std::string(row.key);
    return "the key " + key + " is not one a stack job reads (" + names + ").";
}

}  // namespace

std::string VL_trimConfigToken(const std::string& text) {
    const char* blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    // A non-blank exists here, so the last one is found too: for "  a b " first is 2, last is 4
    // and the length 3.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool VL_isValidStackMethod(const std::string& method) { return VL_findStackMethod(method) != nullptr; }

std::string VL_stackMethodRefusal(const std::string& method) {
    // A job file without a method line leaves the text empty, which matches no row and shows as
    // "(none)".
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
        // Only the first '=' splits, so a path may hold more of them: "output = a=b.tif" gives
        // "a=b.tif".
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = VL_trimConfigToken(line.substr(0, equals));
        const std::string value = VL_trimConfigToken(line.substr(equals + 1));
        const VL_StackJobRow* row = nullptr;
        for (const VL_StackJobRow& candidate : VL_kStackJobRows) {
            if (key == candidate.key) row = &candidate;
        }
        if (row == nullptr) {
            if (config.problem.empty()) config.problem = unknownKey(key);
            continue;
        }
        readValue(*row, value, config);
        // Counted even when the value was refused, so the job reports that value instead of taking
        // the file for another format.
        ++config.keysRead;
    }
    return config;
}
