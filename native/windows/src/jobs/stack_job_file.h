#pragma once
// The stack job's key=value job file.

#include <cstdint>
#include <string>
#include <vector>

#include "effects/setting_rows.h"

struct TestJobConfig {
    std::string method;
    std::string output;
    std::string progress;
    std::string resultLog;
    std::string cancelRequest;
    std::string coverageOutput;
    std::int32_t qualityKeepPercent = 100;
    bool drizzle = false;
    double drizzleScale = 1.0;
    double drizzlePixfrac = 1.0;
    bool bayerDrizzle = false;
    std::vector<std::string> inputs;  // one per "input" line, in file order
    std::int32_t keysRead = 0;        // lines with a known key: 0 for a file in another format
    // The first line that cannot be taken as written (an unknown key, a value
    // that is not a number or not on/off), naming it; empty when all can.
    std::string problem;
};

// Every key of the stack job file, in the order the refusal of an unknown key
// lists them; numbers are clamped to their range, the defaults are the
// record's. Each "input" line adds one Light.
using VL_StackJobRow = velmora::effects::SettingRow<TestJobConfig>;
inline constexpr VL_StackJobRow VL_kStackJobRows[] = {
    velmora::effects::TextRow("method", &TestJobConfig::method),
    velmora::effects::TextRow("output", &TestJobConfig::output),
    velmora::effects::TextRow("progress", &TestJobConfig::progress),
    velmora::effects::TextRow("resultLog", &TestJobConfig::resultLog),
    velmora::effects::TextRow("cancelRequest", &TestJobConfig::cancelRequest),
    velmora::effects::TextRow("coverageOutput", &TestJobConfig::coverageOutput, "coverageOutput"),
    velmora::effects::WholeRow("qualityKeepPercent", &TestJobConfig::qualityKeepPercent, 50.0, 100.0, 100.0,
                               "qualityKeepPercent"),
    velmora::effects::SwitchRow("drizzle", &TestJobConfig::drizzle, false),
    velmora::effects::NumberRow("drizzleScale", &TestJobConfig::drizzleScale, 1.0, 3.0, 1.0, "drizzleScale"),
    velmora::effects::NumberRow("drizzlePixfrac", &TestJobConfig::drizzlePixfrac, 0.1, 1.0, 1.0, "drizzlePixfrac"),
    velmora::effects::SwitchRow("bayerDrizzle", &TestJobConfig::bayerDrizzle, false),
    velmora::effects::ListRow("input", &TestJobConfig::inputs),
};

// Lines "key = value" (blanks around both allowed); empty lines, lines
// starting with '#' and lines without '=' are skipped, the last value of a
// key wins. A file that cannot be opened gives the defaults. An unknown key
// or a value that is not of its key's kind is named in `problem` (a typo must
// not quietly run with a default); the value is then left at its default.
TestJobConfig VL_readTestJobConfig(const std::string& path);

// Without leading and trailing space, tab, line feed, vertical tab, form feed
// and carriage return.
std::string VL_trimConfigToken(const std::string& text);

// The four method texts the job accepts.
bool VL_isValidStackMethod(const std::string& method);

// The job's answer to any other method text: it names the text it was given
// and lists exactly the four it accepts.
std::string VL_stackMethodRefusal(const std::string& method);
