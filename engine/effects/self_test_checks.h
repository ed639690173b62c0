#pragma once
// What the tone engines' built-in self-tests share.

#include <cmath>
#include <exception>
#include <string>

namespace velmora::effects {

// |a - b| <= tolerance in double; NaN never passes.
inline bool within(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

// Runs `checks`, which answer the empty text when all pass and else what
// failed. The report is `passed`, the failure, or the message of whatever
// the checks threw; never lets an exception out.
template <typename Checks>
bool reportSelfTest(std::string& report, const Checks& checks, const char* passed) {
    try {
        report = checks();
    } catch (const std::exception& e) {
        report = e.what();
        return false;
    } catch (...) {
        report = "unknown self-test failure";
        return false;
    }
    if (!report.empty()) return false;
    report = passed;
    return true;
}

}  // namespace velmora::effects
