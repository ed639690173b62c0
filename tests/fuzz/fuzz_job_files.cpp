// Job files: any text read as a Star Trail or Zav Overe job gives settings
// inside their documented ranges and choices; the escape-aware readers and
// the key=value stack-job records never run past their text, and the last
// line of a key in a stack job wins.
#include <unistd.h>

#include <set>
#include <string>

#include "fuzz_check.h"
#include "jobs/job_files.h"
#include "jobs/job_worker.h"
#include "text/text_files.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

const std::string& scratchPath() {
    static const std::string path = "/tmp/velmora-fuzz-job-" + std::to_string(getpid()) + ".json";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::string key = input.text(24);
    const std::string last = input.text(24);
    const std::string text = input.rest();

    FUZZ_CHECK(VL_writeTextFile(scratchPath(), text));
    const VLStarTrailNativeJob trail = VL_parseStarTrailJob(scratchPath());
    FUZZ_CHECK(trail.temporalWindow >= 3 && trail.temporalWindow <= 9 && trail.temporalWindow % 2 == 1);
    FUZZ_CHECK(trail.registrationMaximumStars >= 100 && trail.registrationMaximumStars <= 5000);
    FUZZ_CHECK(trail.maskGrowPx >= 0 && trail.maskGrowPx <= 8);
    FUZZ_CHECK(trail.sigmaLow >= 0.5 && trail.sigmaLow <= 6.0 && trail.sigmaHigh >= 0.5 && trail.sigmaHigh <= 6.0);
    FUZZ_CHECK(trail.rejectionThresholdPct >= 50.0 && trail.rejectionThresholdPct <= 220.0);
    FUZZ_CHECK(trail.aircraftSensitivity >= 0.0 && trail.aircraftSensitivity <= 100.0);
    FUZZ_CHECK(trail.cometStrength >= 0.0 && trail.cometStrength <= 100.0);
    FUZZ_CHECK((std::set<std::string>{"forward", "reverse", "both"}.count(trail.cometDirection)) == 1);
    FUZZ_CHECK((std::set<std::string>{"standard", "subtle", "strong"}.count(trail.blendingRefinementStrength)) == 1);
    FUZZ_CHECK(!trail.rejectionMode.empty() && !trail.foregroundMode.empty());

    const VLSkyBlendNativeJob blend = VL_parseSkyBlendJob(scratchPath());
    FUZZ_CHECK(blend.sigmaLow >= 0.5 && blend.sigmaLow <= 6.0 && blend.sigmaHigh >= 0.5 && blend.sigmaHigh <= 6.0);
    FUZZ_CHECK(!blend.stackMethod.empty());
    for (const auto& path : VL_readPathArray(text, key)) FUZZ_CHECK(path.size() <= text.size());
    FUZZ_CHECK(VL_jobJsonString(text, key).size() <= text.size());
    FUZZ_CHECK(VL_jobJsonObjectString(text, key, last).size() <= text.size());
    (void)VL_jobJsonBool(text, key, true);
    (void)VL_isStarGlowJobFile(scratchPath());
    (void)VL_isSkyBlendJobFile(scratchPath());

    // Stack-job records: a value is trimmed and one line long, and a line
    // appended with the key decides it.
    const std::string value = VL_stackJobValue(text, key);
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    FUZZ_CHECK(value.empty() || (!isBlank(value.front()) && !isBlank(value.back())));
    std::string trimmedKey = key;
    while (!trimmedKey.empty() && isBlank(trimmedKey.back())) trimmedKey.pop_back();
    while (!trimmedKey.empty() && isBlank(trimmedKey.front())) trimmedKey.erase(trimmedKey.begin());
    if (!trimmedKey.empty() && trimmedKey[0] != '#' && trimmedKey.find_first_of("=\n\r") == std::string::npos &&
        last.find_first_of("\n\r") == std::string::npos) {
        std::string expected = last;
        while (!expected.empty() && isBlank(expected.back())) expected.pop_back();
        while (!expected.empty() && isBlank(expected.front())) expected.erase(expected.begin());
        FUZZ_CHECK(VL_stackJobValue(text + "\n" + trimmedKey + " = " + last + "\n", trimmedKey) == expected);
    }
    return 0;
}
